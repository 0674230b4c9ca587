// The per-handle state of the private channel ("\asio").
#pragma once

#include <wdm.h>

#include "blkinterfaces.h"

constexpr ULONG kAsioClientSignature = 0x6173696F;  // the bytes o, i, s, a in memory order

// The claim a handle made (the channel's 12-byte record).
struct BlkClaimParams {
    ULONG captureOn;
    ULONG renderOn;
    USHORT format;  // 1 native DSD, 0 PCM
    USHORT pad;
};
static_assert(sizeof(BlkClaimParams) == 12, "BlkClaimParams layout");

struct AsioClientContext {
    PUNKNOWN Adapter;
    PASIOCLIENTPORT Port;  // referenced
    ULONG CaptureReadOffset;
    KSPIN_LOCK ReadQueueLock;
    LIST_ENTRY ReadQueue;
    ULONG RenderWriteOffset;
    LIST_ENTRY WriteQueue;  // guarded by the engine's ring lock
    LIST_ENTRY ClientLink;
    ULONG64 FramesWritten;
    ULONG Signature;
    BOOLEAN Suspended;
    BOOLEAN Started;
    ULONG64 CaptureStamp;
    KSPIN_LOCK ClientLock;
    PIRP StopNotification;       // the pending stop notification, or null
    PULONG StopNotificationCount;
    PFILE_OBJECT FileObject;
    BlkClaimParams Claim;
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
