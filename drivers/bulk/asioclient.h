// The per-handle state of the private channel ("\asio").
#pragma once

#include <wdm.h>

#include "blkinterfaces.h"
#include "blkchannel.h"

constexpr ULONG kAsioClientSignature = 0x6173696F;  // the bytes o, i, s, a in memory order

// Start states of a client: a start runs between idle and started, so a stop pairs with exactly one
// successful start.
constexpr LONG kClientIdle = 0;
constexpr LONG kClientStarting = 1;
constexpr LONG kClientStarted = 2;

struct AsioClientContext {
    PUNKNOWN Adapter;
    PASIOCLIENTPORT Port;  // referenced
    ULONG CaptureReadOffset;
    KSPIN_LOCK ReadQueueLock;
    LIST_ENTRY ReadQueue;
    ULONG RenderWriteOffset;
    // The render frame the next written frame is for, and whether the last write came after some of
    // its frames' places had been read; both with the offset, under the engine's ring lock.
    LONGLONG RenderWriteFrame;
    BOOLEAN RenderLate;
    LIST_ENTRY WriteQueue;  // guarded by the engine's ring lock
    LIST_ENTRY ClientLink;
    ULONG64 FramesWritten;
    ULONG64 FramesRead;  // whole frames of the READs completed since it started (under the client-list lock)
    ULONG Signature;
    BOOLEAN volatile Suspended;
    LONG volatile Started;  // kClientIdle, kClientStarting or kClientStarted
    ULONG64 volatile CaptureStamp;
    KSPIN_LOCK ClientLock;  // the stop notification and the kept claim
    PIRP StopNotification;  // the pending stop notification, or null
    PULONG StopNotificationCount;
    PFILE_OBJECT FileObject;
    BOOLEAN HasClaim;
    BlkClaimParams Claim;
    LONG volatile ClaimReadsCapture;  // whether the kept claim reads capture, for the tick outside the client lock
};

// Allocates a zeroed context (nonpaged, "USBA") with its lists and locks set up; null without memory.
AsioClientContext *AllocateClientContext();
VOID FreeClientContext(AsioClientContext *context);
// The client context of a file object, or null when the file is not a channel client.
AsioClientContext *ClientOfFile(PFILE_OBJECT file);

// The stop notification: kept pending on the context until a stop, cleanup, close, a driver-wide
// stop of the clients or cancellation completes it.
NTSTATUS PendStopNotification(AsioClientContext *context, PIRP irp);
VOID CompleteStopNotification(AsioClientContext *context);

// The cancel routine of a queued READ (the engine puts a READ it could not fill back on its queue).
PDRIVER_CANCEL CancelQueuedReadRoutine();

// Start and stop of a client: a second start of a started client succeeds without starting again,
// and only the caller that moves a started client back to idle stops it.
NTSTATUS StartClient(AsioClientContext *context);
NTSTATUS StopClient(AsioClientContext *context);
BOOLEAN ClientStarted(const AsioClientContext *context);

// The handle's claim: a new claim replaces the kept one; a release gives back only what the handle
// holds, once.
NTSTATUS ClaimForClient(AsioClientContext *context, const BlkClaimParams &claim);
VOID ReleaseForClient(AsioClientContext *context);
// Whether the handle holds a claim of this direction (kRender or kCapture).
BOOLEAN ClientHoldsDirection(AsioClientContext *context, ULONG direction);
