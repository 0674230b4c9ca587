// The ASIO session of the private channel: one direction's sample ring, and the session with its
// two rings, its queue of pending reads or writes, its render worker and its position.
#pragma once

#include <wdm.h>

#include "isochannel.h"

class CUSBAudioAdapter;
struct IsoClientContext;

// One direction's ring of frames between the ASIO client and the engine. Every operation takes the
// ring's own lock; none allocates but Allocate.
class SampleRing {
public:
    VOID Init(BOOLEAN capture);
    NTSTATUS Allocate(ULONG frameBytes, ULONG frames, UCHAR silence);
    VOID Free();
    VOID Prefill(ULONG bytes);
    VOID Reset();
    VOID Arm();
    // Copies out (none: discards); returns the bytes given, silence for a positive deficit included.
    ULONG Read(PVOID destination, ULONG length, BOOLEAN partialOk);
    // Stores (none: silence); returns the bytes taken, those dropped for a negative deficit included.
    ULONG Write(const VOID *source, ULONG length, BOOLEAN partialOk);
    // Bytes a reader wanted and did not get, as a read that could not be partial counts them: the
    // writer's next bytes are dropped for them.
    VOID AddShortfall(ULONG bytes);
    // Skips frames: a capture ring discards them, a render ring stores silence. Bounded by the size.
    ULONG Skip(ULONGLONG frames);
    // Folds the smaller of two opposite deficits into the other ring once one outgrew its ring.
    static VOID Balance(SampleRing &capture, SampleRing &render);

    BOOLEAN HasBuffer();
    BOOLEAN Armed();
    ULONG Size();
    ULONG Filled();
    ULONG FrameBytes();
    LONG Deficit();

private:
    KSPIN_LOCK m_Lock;
    ULONG m_Size;
    ULONG m_Filled;
    ULONG m_FrameBytes;
    LONG m_Deficit;
    ULONG m_WritePosition;
    ULONG m_ReadPosition;
    PUCHAR m_Buffer;
    ULONG m_Prefill;
    LONG m_Armed;
    UCHAR m_Silence;
    LONG m_Capture;

    ULONG ReadLocked(PVOID destination, ULONG length, BOOLEAN partialOk);
    ULONG WriteLocked(const VOID *source, ULONG length, BOOLEAN partialOk);
    VOID AddDeficit(LONGLONG bytes);
};

class AsioSession {
public:
    VOID Init(CUSBAudioAdapter *adapter, PDEVICE_OBJECT deviceObject);

    // ---- the engine's and the taps' side ----
    SampleRing &CaptureRing() { return m_CaptureRing; }
    SampleRing &RenderRing() { return m_RenderRing; }
    // After captured bytes went into the capture ring; the caller repeats while it returns TRUE.
    BOOLEAN CompleteReads();
    // An engine reset while the ASIO tap runs: reads answer "reinitialise" until STOP and START.
    VOID MarkResetAndCancel();
    // Render-only sessions: the tap took data, queued writes may move into the ring.
    VOID WakeWorker();
    USHORT Format() const { return (USHORT)m_Format; }
    ULONG Rate() const { return m_Rate; }
    // The render ring is armed, read under the queue lock (the ASIO tap's readiness).
    BOOLEAN RenderArmedLocked();
    BOOLEAN Running() const { return m_Running != 0; }

    // ---- the channel's side ----
    NTSTATUS DeviceControl(IsoClientContext *context, PIRP irp);
    NTSTATUS ReadRequest(IsoClientContext *context, PIRP irp);
    NTSTATUS WriteRequest(IsoClientContext *context, PIRP irp);
    NTSTATUS Cleanup(IsoClientContext *context, PFILE_OBJECT file);
    NTSTATUS Stop();
    VOID Unprepare();
    // Completes every queued request with STATUS_CANCELLED.
    VOID CancelReads();

    // Views for the tests.
    LONG Owner() const { return m_Owner; }
    ULONG LastPosition() const { return m_LastPosition; }
    ULONG ResetFlag() const { return (ULONG)m_ResetFlag; }
    // Times the session was told to reinitialise since the driver started.
    ULONG ResetsTold() const { return (ULONG)m_ResetsTold; }

private:
    NTSTATUS Prepare(const IsoPrepareParams &params);
    NTSTATUS Start();
    NTSTATUS QueryFormat(ULONG rate, IsoFormatInfo *info);
    NTSTATUS SetSampleRate(ULONG rate);
    // `owner`: the reading handle owns the session, so its read becomes the base of its next sync.
    ULONG GetPosition(BOOLEAN owner);
    VOID SyncPosition(ULONG value);
    VOID ClearPositionState();
    NTSTATUS StartWorker();
    VOID StopWorker();
    BOOLEAN ServiceWrites();
    NTSTATUS QueueRequest(PIRP irp);
    VOID CancelMatching(PFILE_OBJECT file);
    PUCHAR RequestBuffer(PIRP irp);
    static VOID WorkerMain(PVOID context);
    static VOID CancelQueued(PDEVICE_OBJECT deviceObject, PIRP irp);

    SampleRing m_CaptureRing;
    SampleRing m_RenderRing;
    PDEVICE_OBJECT m_DeviceObject = nullptr;
    volatile LONG m_Owner = 0;
    LIST_ENTRY m_Queue;
    KSPIN_LOCK m_QueueLock = 0;
    ULONG m_Rate = 0;
    ULONG m_Format = 0;
    LONG m_ResetFlag = 0;
    LONG m_ResetsTold = 0;
    LONG m_PositionStartPending = 1;
    LONGLONG m_StartTime = 0;
    ULONG m_LastPosition = 0;
    PVOID m_WorkerThread = nullptr;
    KEVENT m_WorkerStop;
    KEVENT m_WorkerWake;
    // Beside the session: the running lock and flag.
    KSPIN_LOCK m_RunningLock = 0;
    LONG m_Running = 0;
    CUSBAudioAdapter *m_Adapter = nullptr;
};
