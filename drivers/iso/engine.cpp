// The streaming engine of the adapter: one system thread per direction starts transfer chains, each
// chain holding one slot of its direction's semaphore and resubmitting itself from its completion
// DPC; explicit feedback requests pace render; resets drain a direction, reset its pipes and start
// it again.
#include "adapter.h"
#include "isotrace.h"

namespace {

constexpr ULONG kRender = 0;
constexpr ULONG kCapture = 1;
constexpr ULONG kFeedback = 2;
constexpr LONG kFeedbackSlots = 8;

LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

bool DeviceGone(NTSTATUS status)
{
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DELETE_PENDING;
}

bool Signalled(KEVENT *event) { return KeReadStateEvent(event) != 0; }

// Lines of 16 bytes to the trace.
VOID DumpBytes(const char *what, const UCHAR *p, ULONG bytes)
{
    for (ULONG i = 0; i + 16 <= bytes; i += 16) {
        const UCHAR *b = p + i;
        ISO_TRACE_VALUE("%s %04x: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x", what,
                        i, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                        b[14], b[15]);
    }
}

// Frames between two completions, and how many make an error: the playing time of all transfers
// in flight, counted as at least two so that one late completion is never an error by itself.
bool GapCheck(ULONG gap, ULONG inFlight, ULONG ms, ULONG direction)
{
    ULONG transfers = inFlight < 2 ? 2 : inFlight;
    if (gap >= transfers * ms) {
        ISO_TRACE_ERROR("direction %u: %u frames since the previous completion", direction, gap);
        return false;
    }
    if (gap > ms) ISO_TRACE_WARN("direction %u: completion %u frames after the previous", direction, gap);
    return true;
}

}  // namespace

// ---- set-up ----

NTSTATUS CUSBAudioAdapter::InitEngine()
{
    for (ULONG d = 0; d < 2; d++) {
        KeInitializeEvent(&m_StopEvent[d], NotificationEvent, TRUE);
        KeInitializeEvent(&m_ResetEvent[d], NotificationEvent, FALSE);
        KeInitializeEvent(&m_RunEvent[d], NotificationEvent, FALSE);
        KeInitializeEvent(&m_FirstCompletion[d], NotificationEvent, FALSE);
        InitializeListHead(&m_CompletionList[d]);
        KeInitializeSpinLock(&m_CompletionLock[d]);
    }
    for (ULONG i = 0; i < 3; i++) {
        KeInitializeEvent(&m_IdleEvent[i], NotificationEvent, TRUE);
        KeInitializeSpinLock(&m_PendingLock[i]);
    }
    KeInitializeSpinLock(&m_CaptureStartLock);
    KeInitializeEvent(&m_FeedbackRunEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_CountDone, NotificationEvent, FALSE);
    InitializeListHead(&m_RenderFree);
    KeInitializeDpc(&m_Dpc[kRender], RenderDpc, this);
    KeInitializeDpc(&m_Dpc[kCapture], CaptureDpc, this);
    ExInitializeNPagedLookasideList(&m_TransferLookaside, nullptr, nullptr,
                                    g_IsoNonPagedPool == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0,
                                    sizeof(StreamTransfer), USBA_POOL_TAG, 0);
    m_EngineReady = TRUE;
    return STATUS_SUCCESS;
}

// Sized from the tuning values, so called once they are read.
VOID CUSBAudioAdapter::InitEngineSlots()
{
    KeInitializeSemaphore(&m_RenderSlots, 0, (LONG)m_Tuning.RenderInFlight);
    KeInitializeSemaphore(&m_CaptureSlots, (LONG)m_Tuning.CaptureInFlight, (LONG)m_Tuning.CaptureInFlight);
    KeInitializeSemaphore(&m_FeedbackSlots, kFeedbackSlots, kFeedbackSlots);
}

VOID CUSBAudioAdapter::FreeEngine()
{
    if (!m_EngineReady) return;
    StopStreamThread(kRender);
    StopStreamThread(kCapture);
    // A completion DPC may still be returning from its last call into the adapter.
    KeFlushQueuedDpcs();
    m_AsioTap.Stop();
    m_WaveRTTap.Stop();
    ExDeleteNPagedLookasideList(&m_TransferLookaside);
    m_EngineReady = FALSE;
}

StreamTransfer *CUSBAudioAdapter::NewTransferRecord()
{
    auto *record = (StreamTransfer *)ExAllocateFromNPagedLookasideList(&m_TransferLookaside);
    if (!record) return nullptr;
    RtlZeroMemory(record, sizeof(*record));
    record->Adapter = this;
    InitializeListHead(&record->Link);
    InitializeListHead(&record->AsioTapLink);
    InitializeListHead(&record->WaveRTTapLink);
    return record;
}

VOID CUSBAudioAdapter::FreeTransferRecord(StreamTransfer *record)
{
    if (record) ExFreeToNPagedLookasideList(&m_TransferLookaside, record);
}

BOOLEAN CUSBAudioAdapter::ExplicitFeedback()
{
    StreamingInterface *si = m_Model->GetStreamingInterface(kIsoRender);
    return m_Model->GetFeedbackPipe(si, nullptr) && !m_Model->SharedClock() && !m_CapturePaced ? TRUE : FALSE;
}

VOID CUSBAudioAdapter::BeginChain(ULONG which)
{
    // Only the direction's own thread starts chains, so the count cannot rise behind its back. The
    // first chain waits for the idle signal of the last one's end, which may still be on its way.
    KIRQL irql;
    KeAcquireSpinLock(&m_PendingLock[which], &irql);
    if (m_Pending[which] == 0) {
        KeReleaseSpinLock(&m_PendingLock[which], irql);
        KeWaitForSingleObject(&m_IdleEvent[which], Executive, KernelMode, FALSE, nullptr);
        KeClearEvent(&m_IdleEvent[which]);
        KeAcquireSpinLock(&m_PendingLock[which], &irql);
    }
    m_Pending[which]++;
    KeReleaseSpinLock(&m_PendingLock[which], irql);
}

VOID CUSBAudioAdapter::EndChain(ULONG which)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_PendingLock[which], &irql);
    LONG left = --m_Pending[which];
    KeReleaseSpinLock(&m_PendingLock[which], irql);
    if (left < 0) ISO_TRACE_ERROR("chain count %u below zero", which);
    // The signal comes last: its waiter may let the adapter go at once, and a chain that ends in a
    // work item is not held back by the DPC flush that comes before the adapter goes.
    if (left == 0) KeSetEvent(&m_IdleEvent[which], IO_NO_INCREMENT, FALSE);
}

VOID CUSBAudioAdapter::SetRestart(ULONG d)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(d == kRender ? &m_RenderLock : &m_CaptureStartLock, &lock);
    m_Restart[d] = 1;
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CUSBAudioAdapter::MarkRemoved()
{
    IsoDeviceExtension *ext = IsoExtension(m_DeviceObject);
    if (ext) InterlockedExchange(&ext->Removed, 1);
}

// ---- render records ----

NTSTATUS CUSBAudioAdapter::BuildRenderRecords()
{
    const ULONG want = m_Tuning.RenderInFlight;
    const ULONG size = m_MaxTransferBytes[kRender];
    m_RenderRecords = 0;
    for (ULONG i = 0; i < want && size; i++) {
        StreamTransfer *record = NewTransferRecord();
        if (!record) break;
        record->Buffer = (PUCHAR)ExAllocatePoolWithTag(g_IsoNonPagedPool, size, USBA_POOL_TAG);
        record->Mdl = record->Buffer ? IoAllocateMdl(record->Buffer, size, FALSE, FALSE, nullptr) : nullptr;
        if (!record->Mdl) {
            if (record->Buffer) ExFreePoolWithTag(record->Buffer, USBA_POOL_TAG);
            FreeTransferRecord(record);
            continue;
        }
        MmBuildMdlForNonPagedPool(record->Mdl);
        InsertTailList(&m_RenderFree, &record->Link);
        m_RenderRecords++;
    }
    if (m_RenderRecords == 0) {
        ISO_TRACE_ERROR("no render transfer record could be built");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_RenderRecords < want) ISO_TRACE_WARN("%u of %u render transfer records", m_RenderRecords, want);
    // The slots are the records there are: a slot without a record would end its chain at once.
    if (ExplicitFeedback()) {
        KeInitializeSemaphore(&m_RenderSlots, 0, (LONG)m_RenderRecords);
    } else {
        KeInitializeSemaphore(&m_RenderSlots, (LONG)m_RenderRecords, (LONG)m_RenderRecords);
    }
    return STATUS_SUCCESS;
}

VOID CUSBAudioAdapter::FreeRenderRecords()
{
    while (!IsListEmpty(&m_RenderFree)) {
        auto *record = CONTAINING_RECORD(RemoveHeadList(&m_RenderFree), StreamTransfer, Link);
        IoFreeMdl(record->Mdl);
        ExFreePoolWithTag(record->Buffer, USBA_POOL_TAG);
        FreeTransferRecord(record);
    }
    m_RenderRecords = 0;
}

VOID CUSBAudioAdapter::PrepareRenderSlots()
{
    if (ExplicitFeedback()) {
        KeInitializeSemaphore(&m_FeedbackSlots, kFeedbackSlots, kFeedbackSlots);
        KeInitializeSemaphore(&m_RenderSlots, 0, (LONG)m_Tuning.RenderInFlight);
        m_SlotsGranted = 0;
    } else {
        KeInitializeSemaphore(&m_FeedbackSlots, 0, kFeedbackSlots);
        KeInitializeSemaphore(&m_RenderSlots, (LONG)m_Tuning.RenderInFlight, (LONG)m_Tuning.RenderInFlight);
        m_SlotsGranted = 1;
    }
}

// ---- threads ----

BOOLEAN CUSBAudioAdapter::WaitClockStable(ULONG timeoutMs, ULONG direction)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(timeoutMs), nullptr);
    BOOLEAN valid = FALSE;
    for (;;) {
        if (m_Model->IsClockStable(direction)) {
            valid = TRUE;
            break;
        }
        if (KeReadStateTimer(&timer)) break;
        LARGE_INTEGER ms = RelativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &ms);
    }
    KeCancelTimer(&timer);
    if (!valid) ISO_TRACE_ERROR("direction %u: clock not valid within %u ms", direction, timeoutMs);
    return valid;
}

NTSTATUS CUSBAudioAdapter::StartStreamThread(ULONG direction)
{
    ULONG d = direction ? kCapture : kRender;
    KeClearEvent(&m_StopEvent[d]);
    if (!WaitClockStable(100, d)) {
        KeSetEvent(&m_StopEvent[d], IO_NO_INCREMENT, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (d == kRender) status = BuildRenderRecords();
    HANDLE handle = nullptr;
    if (NT_SUCCESS(status))
        status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                      d == kRender ? RenderThread : CaptureThread, this);
    if (NT_SUCCESS(status)) {
        PVOID object = nullptr;
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
        ZwClose(handle);
        if (NT_SUCCESS(status)) {
            m_Thread[d] = (PKTHREAD)object;
            return STATUS_SUCCESS;
        }
        // The thread runs but cannot be waited for: stop it by its event and let it go.
        KeSetEvent(&m_StopEvent[d], IO_NO_INCREMENT, FALSE);
        ISO_TRACE_ERROR("direction %u: thread not referenced %!STATUS!", d, status);
        return status;
    }
    if (d == kRender) FreeRenderRecords();
    KeSetEvent(&m_StopEvent[d], IO_NO_INCREMENT, FALSE);
    ISO_TRACE_ERROR("direction %u: thread not started %!STATUS!", d, status);
    return status;
}

VOID CUSBAudioAdapter::SignalStreamStop(ULONG direction)
{
    KeSetEvent(&m_StopEvent[direction ? kCapture : kRender], IO_NO_INCREMENT, FALSE);
}

VOID CUSBAudioAdapter::StopStreamThread(ULONG direction)
{
    ULONG d = direction ? kCapture : kRender;
    auto *thread = (PKTHREAD)InterlockedExchangePointer((PVOID volatile *)&m_Thread[d], nullptr);
    if (!thread) return;
    KeSetEvent(&m_StopEvent[d], IO_NO_INCREMENT, FALSE);
    PauseDirection(d);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    KeClearEvent(&m_FirstCompletion[d]);
}

VOID CUSBAudioAdapter::RunDirection(ULONG direction)
{
    ULONG d = direction ? kCapture : kRender;
    KeClearEvent(&m_FirstCompletion[d]);
    SetRestart(d);
    if (d == kRender) {
        KeSetEvent(&m_RunEvent[d], 8, FALSE);
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_SurplusLock, &lock);
        m_RenderSurplus = 0;
        KeReleaseInStackQueuedSpinLock(&lock);
    } else {
        KeSetEvent(&m_RunEvent[d], IO_NO_INCREMENT, FALSE);
    }
}

VOID CUSBAudioAdapter::PauseDirection(ULONG direction)
{
    ULONG d = direction ? kCapture : kRender;
    KeClearEvent(&m_RunEvent[d]);
    if (d == kRender && KeGetCurrentIrql() <= APC_LEVEL) {
        LARGE_INTEGER timeout = RelativeMs(1000);
        if (KeWaitForSingleObject(&m_IdleEvent[kRender], Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            ISO_TRACE_WARN("render chains still active after 1 s");
    }
}

NTSTATUS CUSBAudioAdapter::WaitFirstCompletion(ULONG direction, ULONG timeoutMs)
{
    ULONG d = direction ? kCapture : kRender;
    PVOID objects[2] = {&m_FirstCompletion[d], &m_StopEvent[d]};
    LARGE_INTEGER timeout = RelativeMs(timeoutMs);
    NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
    if (status == STATUS_WAIT_0) return STATUS_SUCCESS;
    if (status == STATUS_WAIT_0 + 1) return STATUS_CANCELLED;
    ISO_TRACE_ERROR("direction %u: no first completion within %u ms", d, timeoutMs);
    return STATUS_UNSUCCESSFUL;
}

VOID CUSBAudioAdapter::RenderThread(PVOID context)
{
    static_cast<CUSBAudioAdapter *>(context)->RenderThreadBody();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CUSBAudioAdapter::CaptureThread(PVOID context)
{
    static_cast<CUSBAudioAdapter *>(context)->CaptureThreadBody();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CUSBAudioAdapter::RenderThreadBody()
{
    KeClearEvent(&m_ResetEvent[kRender]);
    // A capture reset's tell belongs to the session it was told to.
    InterlockedExchange(&m_RenderResetTold, 0);
    m_FeedbackPaced = ExplicitFeedback();
    if (m_CapturePaced)
        WaitCaptureCount();
    else if (m_FeedbackPaced)
        KeSetEvent(&m_FeedbackRunEvent, IO_NO_INCREMENT, FALSE);
    // 0: a render slot, 1: a feedback slot, 2: stop (no slot taken).
    LONG taken = -1;
    for (;;) {
        PVOID slots[3] = {&m_RenderSlots, &m_FeedbackSlots, &m_StopEvent[kRender]};
        NTSTATUS status = KeWaitForMultipleObjects(3, slots, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        taken = (LONG)(status - STATUS_WAIT_0);
        if (taken == 2) {
            taken = -1;
            break;
        }
        PVOID events[3] = {&m_StopEvent[kRender], &m_ResetEvent[kRender], &m_RunEvent[kRender]};
        status = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (status == STATUS_WAIT_0) break;
        if (status == STATUS_WAIT_0 + 2) {
            if (taken == 0) {
                BeginChain(kRender);
                SubmitRenderTransfer(nullptr);
            } else {
                BeginChain(kFeedback);
                SubmitFeedbackTransfer(nullptr, nullptr);
            }
            taken = -1;
            continue;
        }
        KeReleaseSemaphore(taken == 0 ? &m_RenderSlots : &m_FeedbackSlots, IO_NO_INCREMENT, 1, FALSE);
        taken = -1;
        ResetRender();
    }
    if (taken == 0 || taken == 1) KeReleaseSemaphore(taken == 0 ? &m_RenderSlots : &m_FeedbackSlots, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(&m_IdleEvent[kRender], Executive, KernelMode, FALSE, nullptr);
    if (m_FeedbackPaced) {
        KeClearEvent(&m_FeedbackRunEvent);
        KeWaitForSingleObject(&m_IdleEvent[kFeedback], Executive, KernelMode, FALSE, nullptr);
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RenderLock, &lock);
    LIST_ENTRY records;
    InitializeListHead(&records);
    while (!IsListEmpty(&m_RenderFree)) InsertTailList(&records, RemoveHeadList(&m_RenderFree));
    KeReleaseInStackQueuedSpinLock(&lock);
    while (!IsListEmpty(&records)) {
        auto *record = CONTAINING_RECORD(RemoveHeadList(&records), StreamTransfer, Link);
        IoFreeMdl(record->Mdl);
        ExFreePoolWithTag(record->Buffer, USBA_POOL_TAG);
        FreeTransferRecord(record);
    }
    m_RenderRecords = 0;
}

VOID CUSBAudioAdapter::ResetRender()
{
    InterlockedIncrement(&m_ResetCount[kRender]);
    ISO_TRACE_WARN("render reset");
    KeWaitForSingleObject(&m_IdleEvent[kRender], Executive, KernelMode, FALSE, nullptr);
    // Unprimed as the reset begins: a tap still primed while no transfer is queued would count every
    // capture completion of the rest below as lost frames, and set the reset event that this reset
    // clears, asking for a second reset and a second tell for the one loss.
    m_AsioTap.Reset();
    m_WaveRTTap.Reset();
    StreamingInterface *si = m_Model->GetStreamingInterface(kIsoRender);
    const BOOLEAN feedback = m_FeedbackPaced;
    if (feedback) {
        KeClearEvent(&m_FeedbackRunEvent);
        KeWaitForSingleObject(&m_IdleEvent[kFeedback], Executive, KernelMode, FALSE, nullptr);
    }
    USBD_PIPE_INFORMATION pipe;
    if (!m_Model->GetDataPipe(si, &pipe))
        ISO_TRACE_ERROR("render reset without a data pipe %!STATUS!", STATUS_INVALID_PARAMETER);
    else
        m_Model->ResetPipe(&pipe);
    if (feedback) {
        if (m_Model->GetFeedbackPipe(si, &pipe)) m_Model->ResetPipe(&pipe);
        // The slots come back with the next accepted feedback.
        if (InterlockedCompareExchange(&m_SlotsGranted, 0, 1) == 1)
            for (ULONG i = 0; i < m_RenderRecords; i++)
                KeWaitForSingleObject(&m_RenderSlots, Executive, KernelMode, FALSE, nullptr);
    }
    KeClearEvent(&m_ResetEvent[kRender]);
    LARGE_INTEGER pause = RelativeMs(25);
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_RenderLock, &lock);
        m_Restart[kRender] = 1;
        KeClearEvent(&m_FirstCompletion[kRender]);
        m_AsioTap.Reset();
        m_WaveRTTap.Reset();
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    if (m_CapturePaced)
        WaitCaptureCount();
    else if (feedback)
        KeSetEvent(&m_FeedbackRunEvent, IO_NO_INCREMENT, FALSE);
    const BOOLEAN told = InterlockedExchange(&m_RenderResetTold, 0) != 0;
    if (m_AsioTap.Duplex() && !told) ResetAsioSession();
}

VOID CUSBAudioAdapter::CaptureThreadBody()
{
    KeClearEvent(&m_ResetEvent[kCapture]);
    StreamingInterface *si = m_Model->GetStreamingInterface(kIsoCapture);
    for (;;) {
        PVOID slots[2] = {&m_CaptureSlots, &m_StopEvent[kCapture]};
        NTSTATUS status = KeWaitForMultipleObjects(2, slots, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (status != STATUS_WAIT_0) break;
        PVOID events[3] = {&m_StopEvent[kCapture], &m_ResetEvent[kCapture], &m_RunEvent[kCapture]};
        status = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (status == STATUS_WAIT_0) {
            KeReleaseSemaphore(&m_CaptureSlots, IO_NO_INCREMENT, 1, FALSE);
            break;
        }
        if (status == STATUS_WAIT_0 + 2) {
            BeginChain(kCapture);
            SubmitCaptureTransfer(nullptr, nullptr);
            continue;
        }
        InterlockedIncrement(&m_ResetCount[kCapture]);
        ISO_TRACE_WARN("capture reset");
        KeReleaseSemaphore(&m_CaptureSlots, IO_NO_INCREMENT, 1, FALSE);
        USBD_PIPE_INFORMATION pipe;
        if (m_Model->GetDataPipe(si, &pipe)) m_Model->AbortPipe(&pipe);
        KeWaitForSingleObject(&m_IdleEvent[kCapture], Executive, KernelMode, FALSE, nullptr);
        if (m_Model->GetDataPipe(si, &pipe)) m_Model->ResetPipe(&pipe);
        // Rest as render does (a stop ends the rest): a transfer that fails at once, such as on an
        // interface put back to zero bandwidth, must not turn the thread into a loop of resets.
        LARGE_INTEGER rest;
        rest.QuadPart = -250000;
        KeWaitForSingleObject(&m_StopEvent[kCapture], Executive, KernelMode, FALSE, &rest);
        SetRestart(kCapture);
        KeClearEvent(&m_FirstCompletion[kCapture]);
        KeClearEvent(&m_ResetEvent[kCapture]);
        // The session is told now, once: the render reset this asks for does not tell it again.
        const BOOLEAN tell = m_AsioTap.Duplex();
        if (tell) InterlockedExchange(&m_RenderResetTold, 1);
        if (tell || m_CapturePaced) KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
        if (tell) ResetAsioSession();
    }
    KeWaitForSingleObject(&m_IdleEvent[kCapture], Executive, KernelMode, FALSE, nullptr);
    USBD_PIPE_INFORMATION pipe;
    if (m_Model->GetDataPipe(si, &pipe)) m_Model->ResetPipe(&pipe);
}

// ---- render chains ----

VOID CUSBAudioAdapter::SubmitRenderTransfer(StreamTransfer *given)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RenderLock, &lock);
    if (given) {
        given->Bytes = 0;
        InsertTailList(&m_RenderFree, &given->Link);
    }
    StreamTransfer *record = nullptr;
    bool chunksEmpty;
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_RenderChunkLock, &irql);
        chunksEmpty = IsListEmpty(&m_RenderChunks) != FALSE;
        KeReleaseSpinLock(&m_RenderChunkLock, irql);
    }
    if (!Signalled(&m_RunEvent[kRender]) || (chunksEmpty && Signalled(&m_StopEvent[kRender])) ||
        Signalled(&m_ResetEvent[kRender]) || IsListEmpty(&m_RenderFree))
        goto end;
    record = CONTAINING_RECORD(RemoveHeadList(&m_RenderFree), StreamTransfer, Link);
    if (m_CapturePaced) {
        if (Signalled(&m_FirstCompletion[kRender])) {
            const ULONG F = m_Current[kRender].FrameBytes;
            // A transfer carries at most the frames its time plays, and one more for a fast clock.
            // A resubmission that comes late finds the surplus of its lateness too: the transfers
            // resubmitted with it share that out. Taken by one, it would make that transfer longer
            // than its time, and the taps' render offset would fall behind what was already sent.
            LONG most = (LONG)m_AddableFrames[kRender];
            if (F) {
                LONG fits = (LONG)(((ULONGLONG)m_Current[kRender].Rate * m_Tuning.RenderMs + 999) / 1000) + 1 -
                            (LONG)(m_NominalTransferBytes[kRender] / F);
                if (fits < most) most = fits > 0 ? fits : 0;
            }
            LONG amount;
            KLOCK_QUEUE_HANDLE surplus;
            KeAcquireInStackQueuedSpinLock(&m_SurplusLock, &surplus);
            amount = m_RenderSurplus;
            if (amount < -(LONG)m_RemovableFrames[kRender]) amount = -(LONG)m_RemovableFrames[kRender];
            if (amount > most) amount = most;
            m_RenderSurplus -= amount;
            KeReleaseInStackQueuedSpinLock(&surplus);
            record->Bytes = (ULONG)((LONG)m_NominalTransferBytes[kRender] + amount * (LONG)F);
        }
        if (record->Bytes == 0) {
            KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
            InsertHeadList(&m_RenderFree, &record->Link);
            goto end;
        }
    } else {
        ULONG feedback = 0;
        StreamingInterface *si = m_Model->GetStreamingInterface(kIsoRender);
        if (m_Model->GetFeedbackPipe(si, nullptr)) {
            KLOCK_QUEUE_HANDLE fb;
            KeAcquireInStackQueuedSpinLock(&si->FeedbackLock, &fb);
            si->FeedbackInUse = si->LatestFeedback;
            feedback = si->FeedbackInUse;
            KeReleaseInStackQueuedSpinLock(&fb);
        }
        record->FeedbackInUse = feedback;
        record->Bytes = m_Model->GetTransferSize(feedback);
    }
    if (record->Bytes > m_MaxTransferBytes[kRender] || record->Bytes == 0) {
        ISO_TRACE_ERROR("render transfer of %u bytes (buffer %u)", record->Bytes, m_MaxTransferBytes[kRender]);
        // The chain ends: the reset brings it back rather than leaving one slot fewer in flight.
        KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
        InsertHeadList(&m_RenderFree, &record->Link);
        goto end;
    }
    RtlFillMemory(record->Buffer, record->Bytes, RenderSilence());
    if (given) {
        if (!m_AsioTap.Duplex()) m_AsioTap.FillRender(record->Bytes, record->Buffer);
        if (!m_WaveRTTap.Duplex()) m_WaveRTTap.FillRender(record->Bytes, record->Buffer);
    }
    if (g_DumpCapture == -2) DumpBytes("render", record->Buffer, record->Bytes);
    {
        ULONG start = 0;
        if (m_Duplex) {
            ULONG current = 0;
            m_Model->QueryBusTime(&current);
            if (m_Restart[kRender]) {
                m_Restart[kRender] = 0;
                m_NextStartFrame[kRender] = current + 1;
            } else {
                m_NextStartFrame[kRender] += m_Tuning.RenderMs;
            }
            start = m_NextStartFrame[kRender];
        }
        // The taps place client frames by where the queued transfers start and where each of their
        // frames ends, read under their locks: both are in the record before it is queued there.
        // It is queued once the stack took it, still under the render lock, which its completion
        // takes before it looks for the record on the taps.
        const ULONG known = m_Duplex && m_Tuning.RenderMs <= kIsoMaxRenderMs ? m_Tuning.RenderMs : 0;
        NTSTATUS status = m_Duplex ? m_Model->SendIsochData(record->Mdl, record->Bytes, OnRenderTransferDone, record,
                                                            &start, record->FrameEnds, known)
                                   : m_Model->SendIsochData(record->Mdl, record->Bytes, OnRenderTransferDone, record);
        if (NT_SUCCESS(status)) {
            record->StartFrame = start;
            record->FramesKnown = known;
            m_AsioTap.QueueTransfer(record);
            m_WaveRTTap.QueueTransfer(record);
            KeReleaseInStackQueuedSpinLock(&lock);
            return;
        }
        ISO_TRACE_ERROR("render submission failed %!STATUS!", status);
        KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
        InsertHeadList(&m_RenderFree, &record->Link);
    }
end:
    KeReleaseSemaphore(&m_RenderSlots, IO_NO_INCREMENT, 1, FALSE);
    KeReleaseInStackQueuedSpinLock(&lock);
    EndChain(kRender);
}

VOID CUSBAudioAdapter::QueueCompletion(ULONG d, StreamTransfer *record)
{
    m_Model->QueryBusTime(&record->CompletionFrame);
    KIRQL irql;
    KeAcquireSpinLock(&m_CompletionLock[d], &irql);
    // A drain at work takes this record before it returns: queueing the DPC again would start a
    // second drain on another processor, handling records beside the first and out of their order.
    bool queue = IsListEmpty(&m_CompletionList[d]) && !m_Draining[d];
    InsertTailList(&m_CompletionList[d], &record->Link);
    KeReleaseSpinLock(&m_CompletionLock[d], irql);
    if (queue) KeInsertQueueDpc(&m_Dpc[d], nullptr, nullptr);
}

// One drain per direction: records are handled one at a time in the order they completed. A DPC that
// finds another drain at work leaves its records to it; the drain ends only with the list empty.
VOID CUSBAudioAdapter::DrainCompletions(ULONG d)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_CompletionLock[d], &irql);
    if (m_Draining[d]) {
        KeReleaseSpinLock(&m_CompletionLock[d], irql);
        return;
    }
    m_Draining[d] = TRUE;
    while (!IsListEmpty(&m_CompletionList[d])) {
        auto *record = CONTAINING_RECORD(RemoveHeadList(&m_CompletionList[d]), StreamTransfer, Link);
        KeReleaseSpinLock(&m_CompletionLock[d], irql);
        if (d == kRender)
            CompleteRenderTransfer(record);
        else
            CompleteCaptureTransfer(record);
        KeAcquireSpinLock(&m_CompletionLock[d], &irql);
    }
    m_Draining[d] = FALSE;
    KeReleaseSpinLock(&m_CompletionLock[d], irql);
}

VOID CUSBAudioAdapter::OnRenderTransferDone(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG)
{
    auto *record = (StreamTransfer *)context;
    if (!record || !record->Adapter) {
        ISO_TRACE_ERROR("render completion without its adapter");
        return;
    }
    record->Status = status;
    record->BytesDone = bytes;
    // Not StartFrame: the taps read that under their lock while the record is queued on them.
    record->DoneFrame = startFrame;
    record->Adapter->QueueCompletion(kRender, record);
}

VOID CUSBAudioAdapter::RenderDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<CUSBAudioAdapter *>(context)->DrainCompletions(kRender);
}

VOID CUSBAudioAdapter::CompleteRenderTransfer(StreamTransfer *record)
{
    NTSTATUS status = record->Status;
    const ULONG ms = m_Tuning.RenderMs;
    if (!Signalled(&m_FirstCompletion[kRender])) {
        KeSetEvent(&m_FirstCompletion[kRender], IO_NO_INCREMENT, FALSE);
    } else if (!GapCheck(record->CompletionFrame - m_LastCompletionFrame[kRender], m_Tuning.RenderInFlight, ms,
                         kRender) &&
               NT_SUCCESS(status)) {
        status = STATUS_UNEXPECTED_IO_ERROR;
    }
    m_LastCompletionFrame[kRender] = record->CompletionFrame;
    {
        // A completion that came while its submission still held the render lock waits here until
        // the record is queued on the taps.
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_RenderLock, &lock);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    m_AsioTap.OnRenderComplete(record->BytesDone, record->DoneFrame + ms);
    m_WaveRTTap.OnRenderComplete(record->BytesDone, record->DoneFrame + ms);
    if (!NT_SUCCESS(status)) {
        if (DeviceGone(status)) {
            KeSetEvent(&m_StopEvent[kRender], IO_NO_INCREMENT, FALSE);
            MarkRemoved();
        }
        ISO_TRACE_ERROR("render transfer failed %!STATUS!", status);
        SetRestart(kRender);
        KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
    } else if (record->BytesDone != record->Bytes) {
        ISO_TRACE_WARN("render transfer moved %u of %u bytes", record->BytesDone, record->Bytes);
        SetRestart(kRender);
        KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
    }
    if (NT_SUCCESS(status)) {
        SubmitRenderTransfer(record);
        return;
    }
    record->WorkItem = IoAllocateWorkItem(m_DeviceObject);
    if (record->WorkItem) {
        IoQueueWorkItem(record->WorkItem, RenderRetryWork, DelayedWorkQueue, record);
        return;
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RenderLock, &lock);
    InsertHeadList(&m_RenderFree, &record->Link);
    KeReleaseInStackQueuedSpinLock(&lock);
    KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
    KeReleaseSemaphore(&m_RenderSlots, IO_NO_INCREMENT, 1, FALSE);
    EndChain(kRender);
}

VOID CUSBAudioAdapter::RenderRetryWork(PDEVICE_OBJECT, PVOID context)
{
    auto *record = (StreamTransfer *)context;
    PIO_WORKITEM item = record->WorkItem;
    record->WorkItem = nullptr;
    IoFreeWorkItem(item);
    record->Adapter->SubmitRenderTransfer(record);
}

// ---- capture-counted start of capture-paced render ----

VOID CUSBAudioAdapter::WaitCaptureCount()
{
    {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_RenderLock, &lock);
        for (PLIST_ENTRY e = m_RenderFree.Flink; e != &m_RenderFree; e = e->Flink)
            CONTAINING_RECORD(e, StreamTransfer, Link)->Bytes = 0;
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_CountLock, &lock);
        m_CountIndex = 0;
        m_CountTransfers = 0;
        m_Counting = TRUE;
        KeClearEvent(&m_CountDone);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    PVOID objects[3] = {&m_CountDone, &m_StopEvent[kCapture], &m_StopEvent[kRender]};
    NTSTATUS status = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (status == STATUS_WAIT_0) return;
    if (status == STATUS_WAIT_0 + 1) SignalStreamStop(kRender);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_CountLock, &lock);
    m_Counting = FALSE;
    m_CountIndex = 0;
    m_CountTransfers = 0;
    KeClearEvent(&m_CountDone);
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CUSBAudioAdapter::CountCaptureBytes(ULONG bytes)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_CountLock, &lock);
    if (!m_Counting) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return;
    }
    const ULONG cF = m_Current[kCapture].FrameBytes, rF = m_Current[kRender].FrameBytes;
    const ULONG perRecord = m_Tuning.CaptureMs ? m_Tuning.RenderMs / m_Tuning.CaptureMs : 1;
    // The records are the render free list's; it does not change while counting runs.
    PLIST_ENTRY e = m_RenderFree.Flink;
    for (ULONG i = 0; i < m_CountIndex && e != &m_RenderFree; i++) e = e->Flink;
    if (e == &m_RenderFree || cF == 0 || rF == 0) {
        ISO_TRACE_ERROR("capture count past the %u render records", m_CountIndex);
        m_Counting = FALSE;
        KeSetEvent(&m_CountDone, IO_NO_INCREMENT, FALSE);
        KeReleaseInStackQueuedSpinLock(&lock);
        return;
    }
    StreamTransfer *record = CONTAINING_RECORD(e, StreamTransfer, Link);
    record->Bytes += (bytes / cF) * rF;
    if (++m_CountTransfers >= (perRecord ? perRecord : 1)) {
        m_CountTransfers = 0;
        m_CountIndex++;
        if (e->Flink == &m_RenderFree) {
            LONG surplus = ((LONG)record->Bytes - (LONG)m_NominalTransferBytes[kRender]) / (LONG)rF;
            KLOCK_QUEUE_HANDLE s;
            KeAcquireInStackQueuedSpinLock(&m_SurplusLock, &s);
            m_RenderSurplus = surplus;
            KeReleaseInStackQueuedSpinLock(&s);
            m_Counting = FALSE;
            KeSetEvent(&m_CountDone, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

// ---- explicit feedback ----

VOID CUSBAudioAdapter::EndFeedbackChain(PUCHAR buffer, StreamTransfer *record)
{
    FreeTransferRecord(record);
    if (buffer) ExFreePoolWithTag(buffer, USBA_POOL_TAG);
    KeReleaseSemaphore(&m_FeedbackSlots, IO_NO_INCREMENT, 1, FALSE);
    EndChain(kFeedback);
}

VOID CUSBAudioAdapter::SubmitFeedbackTransfer(PUCHAR buffer, StreamTransfer *record)
{
    if (Signalled(&m_ResetEvent[kRender]) || !Signalled(&m_FeedbackRunEvent)) {
        EndFeedbackChain(buffer, record);
        return;
    }
    ULONG size = m_Model->GetFeedbackPacketSize();
    if (!buffer && size) buffer = (PUCHAR)ExAllocatePoolWithTag(g_IsoNonPagedPool, size, USBA_POOL_TAG);
    if (!record) record = NewTransferRecord();
    if (!buffer || !record) {
        // No request can be made (no memory, or no feedback pipe: zero bandwidth after a wake). Render
        // is unpaced without it, and ending the chain quietly would hand the slot straight back to the
        // thread, which would take it again at once: reset render, whose rest paces the retries.
        ISO_TRACE_ERROR("no feedback request");
        KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
        EndFeedbackChain(buffer, record);
        return;
    }
    record->Buffer = buffer;
    record->Bytes = size;
    NTSTATUS status = m_Model->RecvFeedback(buffer, size, OnFeedbackDone, record);
    if (NT_SUCCESS(status)) return;
    ISO_TRACE_ERROR("feedback submission failed %!STATUS!", status);
    // A feedback request that cannot be sent leaves render without pacing: reset render.
    KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
    EndFeedbackChain(buffer, record);
}

VOID CUSBAudioAdapter::OnFeedbackDone(NTSTATUS status, ULONG value, ULONG, PVOID context, ULONG)
{
    auto *record = (StreamTransfer *)context;
    if (!record || !record->Adapter) {
        ISO_TRACE_ERROR("feedback completion without its adapter");
        return;
    }
    CUSBAudioAdapter *self = record->Adapter;
    StreamingInterface *si = self->m_Model->GetStreamingInterface(kIsoRender);
    if (!NT_SUCCESS(status)) {
        if (DeviceGone(status)) self->MarkRemoved();
        KeSetEvent(&self->m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
    } else if (si) {
        ULONGLONG nominal = (ULONGLONG)self->m_Current[kRender].Rate * 65536u / 1000u;
        if (self->m_Model->IsHighSpeed()) {
            ULONG D = self->m_Model->RenderPacketInterval();
            ULONG perFrame = D && D < 8 ? 8 / D : 1;
            nominal /= perFrame;
        }
        ULONGLONG v = value;
        if (v == 0) {
            v = nominal;
        } else if (v < 0x10000 || v + 0x10000 < nominal || v > nominal + 0x10000) {
            ISO_TRACE_WARN("feedback 0x%x outside nominal 0x%x", value, (ULONG)nominal);
            v = nominal;
        }
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&si->FeedbackLock, &lock);
        si->LatestFeedback = (ULONG)v;
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    if (!NT_SUCCESS(status)) {
        record->WorkItem = IoAllocateWorkItem(self->m_DeviceObject);
        if (record->WorkItem) {
            IoQueueWorkItem(record->WorkItem, FeedbackRetryWork, DelayedWorkQueue, record);
            return;
        }
        KeSetEvent(&self->m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
        self->EndFeedbackChain(record->Buffer, record);
        return;
    }
    // Only the first accepted feedback after a start or reset grants the render slots.
    if (InterlockedCompareExchange(&self->m_SlotsGranted, 1, 0) == 0 && self->m_RenderRecords)
        KeReleaseSemaphore(&self->m_RenderSlots, IO_NO_INCREMENT, (LONG)self->m_RenderRecords, FALSE);
    self->SubmitFeedbackTransfer(record->Buffer, record);
}

VOID CUSBAudioAdapter::FeedbackRetryWork(PDEVICE_OBJECT, PVOID context)
{
    auto *record = (StreamTransfer *)context;
    PIO_WORKITEM item = record->WorkItem;
    record->WorkItem = nullptr;
    IoFreeWorkItem(item);
    record->Adapter->SubmitFeedbackTransfer(record->Buffer, record);
}

// ---- capture chains ----

VOID CUSBAudioAdapter::SubmitCaptureTransfer(PUCHAR buffer, StreamTransfer *record)
{
    const ULONG size = m_MaxTransferBytes[kCapture];
    if (Signalled(&m_StopEvent[kCapture]) || (!m_CapturePaced && !Signalled(&m_RunEvent[kCapture])) ||
        Signalled(&m_ResetEvent[kCapture]))
        goto release;
    if (!buffer && size) buffer = (PUCHAR)ExAllocatePoolWithTag(g_IsoNonPagedPool, size, USBA_POOL_TAG);
    if (!record && buffer) record = NewTransferRecord();
    if (!buffer || !record) {
        // The slot would come straight back to the thread, which would take it again at once: the
        // reset's rest paces the retries until memory is there again.
        ISO_TRACE_ERROR("no capture request");
        KeSetEvent(&m_ResetEvent[kCapture], IO_NO_INCREMENT, FALSE);
        goto release;
    }
    record->Buffer = buffer;
    record->Adapter = this;
    record->Bytes = size;
    {
        ULONG current = 0;
        m_Model->QueryBusTime(&current);
        // The thread starting a chain and the DPC resubmitting another one step the same start frame:
        // the step and the submission go as one, so that no two transfers get one frame and the stack
        // receives them in the order of their frames.
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_CaptureStartLock, &lock);
        if (m_Restart[kCapture]) {
            m_Restart[kCapture] = 0;
            m_NextStartFrame[kCapture] = current + 7;
        } else {
            ULONG next = m_NextStartFrame[kCapture] + m_Tuning.CaptureMs;
            // Frame numbers wrap: only the signed difference tells late from early.
            if ((LONG)(next - current) < 0) {
                ISO_TRACE_ERROR("capture start frame %u behind the bus frame %u", next, current);
                next = current + 7;
            }
            m_NextStartFrame[kCapture] = next;
        }
        NTSTATUS status =
            m_Model->RecvIsochData(buffer, size, OnCaptureTransferDone, record, m_NextStartFrame[kCapture]);
        KeReleaseInStackQueuedSpinLock(&lock);
        if (NT_SUCCESS(status)) return;
        ISO_TRACE_ERROR("capture submission failed %!STATUS!", status);
        KeSetEvent(&m_ResetEvent[kCapture], IO_NO_INCREMENT, FALSE);
    }
release:
    KeReleaseSemaphore(&m_CaptureSlots, IO_NO_INCREMENT, 1, FALSE);
    FreeTransferRecord(record);
    if (buffer) ExFreePoolWithTag(buffer, USBA_POOL_TAG);
    EndChain(kCapture);
}

VOID CUSBAudioAdapter::OnCaptureTransferDone(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG)
{
    auto *record = (StreamTransfer *)context;
    if (!record || !record->Adapter) {
        ISO_TRACE_ERROR("capture completion without its adapter");
        return;
    }
    record->Status = status;
    record->BytesDone = bytes;
    record->StartFrame = startFrame;
    record->Adapter->QueueCompletion(kCapture, record);
}

VOID CUSBAudioAdapter::CaptureDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<CUSBAudioAdapter *>(context)->DrainCompletions(kCapture);
}

VOID CUSBAudioAdapter::CompleteCaptureTransfer(StreamTransfer *record)
{
    NTSTATUS status = record->Status;
    const ULONG ms = m_Tuning.CaptureMs;
    const ULONG bytes = record->BytesDone;
    if (!Signalled(&m_FirstCompletion[kCapture])) {
        KeSetEvent(&m_FirstCompletion[kCapture], IO_NO_INCREMENT, FALSE);
    } else if (!GapCheck(record->CompletionFrame - m_LastCompletionFrame[kCapture], m_Tuning.CaptureInFlight, ms,
                         kCapture) &&
               NT_SUCCESS(status)) {
        status = STATUS_UNEXPECTED_IO_ERROR;
    }
    m_LastCompletionFrame[kCapture] = record->CompletionFrame;
    if (!NT_SUCCESS(status)) {
        ISO_TRACE_ERROR("capture transfer failed %!STATUS!", status);
        if (DeviceGone(status)) {
            KeSetEvent(&m_StopEvent[kCapture], IO_NO_INCREMENT, FALSE);
            MarkRemoved();
        }
        KeSetEvent(&m_ResetEvent[kCapture], IO_NO_INCREMENT, FALSE);
    } else {
        if (bytes == 0) ISO_TRACE_WARN("capture transfer of 0 bytes");
        // Client frames, ASIO or WaveRT, that the render transfers could not take are lost: render
        // is reset (which tells an ASIO session, and stills a WaveRT stream's position for the reset)
        // rather than play on with a hole nobody knows of.
        const ULONG lost = m_AsioTap.OnCaptureComplete(bytes, record->StartFrame + ms) +
                           m_WaveRTTap.OnCaptureComplete(bytes, record->StartFrame + ms);
        if (lost) KeSetEvent(&m_ResetEvent[kRender], IO_NO_INCREMENT, FALSE);
        CountCaptureBytes(bytes);
        const ULONG cF = m_Current[kCapture].FrameBytes;
        if (m_CapturePaced && Signalled(&m_FirstCompletion[kRender]) && cF) {
            LONG d = ((LONG)bytes - (LONG)m_NominalTransferBytes[kCapture]) / (LONG)cF;
            if (-(LONG)m_RemovableFrames[kCapture] <= d && d <= (LONG)m_AddableFrames[kCapture]) {
                KLOCK_QUEUE_HANDLE lock;
                KeAcquireInStackQueuedSpinLock(&m_SurplusLock, &lock);
                m_RenderSurplus += d;
                KeReleaseInStackQueuedSpinLock(&lock);
            }
        }
        if (Signalled(&m_RunEvent[kCapture])) {
            DeliverAsioCapture(record->Buffer, bytes);
            DeliverWdmCapture(record->Buffer, bytes);
        }
    }
    SubmitCaptureTransfer(record->Buffer, record);
}

// ---- capture delivery ----

VOID CUSBAudioAdapter::DeliverWdmCapture(const UCHAR *data, ULONG bytes)
{
    IIsoMiniportWaveRT *miniport = m_Miniport;
    if (!miniport || !miniport->HoldStream(kIsoCapture)) return;
    const StreamFormat &dev = m_Current[kCapture];
    const StreamFormat &cli = m_Requested[kCapture];
    const ULONG C = dev.Channels, S = dev.BitsPerSample / 8, c = cli.Channels, s = cli.BitsPerSample / 8;
    if (C == 0 || S == 0 || c == 0 || s == 0) {
        miniport->ReleaseStream(kIsoCapture);
        return;
    }
    const ULONG deviceFrame = C * S, clientFrame = c * s;
    ULONG toDeliver = (bytes / deviceFrame) * clientFrame;
    // The span and the position move by the client bytes delivered.
    miniport->HandOverSpan(kIsoCapture, toDeliver);
    ULONG delivered = 0;
    const bool same = C == c && S == s;
    const bool flipTop = (s == 1) != (S == 1);
    ULONG frameAt = 0, channelAt = 0, byteAt = 0;  // position in the client stream
    KIRQL irql;
    KeAcquireSpinLock(&m_CaptureChunkLock, &irql);
    if (IsListEmpty(&m_CaptureChunks)) {
        KeReleaseSpinLock(&m_CaptureChunkLock, irql);
        ISO_TRACE_WARN("capture: no WDM segment queued");
        miniport->TouchStream(kIsoCapture);
        miniport->ReleaseStream(kIsoCapture);
        return;
    }
    while (delivered < toDeliver && !IsListEmpty(&m_CaptureChunks)) {
        auto *chunk = CONTAINING_RECORD(m_CaptureChunks.Flink, StreamChunk, Link);
        ULONG n = chunk->BytesLeft < toDeliver - delivered ? chunk->BytesLeft : toDeliver - delivered;
        if (same) {
            CopyBounded(chunk->Current, chunk->BytesLeft, data + delivered, n);
        } else {
            for (ULONG i = 0; i < n; i++) {
                UCHAR out;
                if (channelAt < C) {
                    const UCHAR *sample = data + frameAt * deviceFrame + channelAt * S;
                    if (s <= S) {
                        out = sample[S - s + byteAt];
                    } else {
                        out = byteAt < s - S ? 0 : sample[byteAt - (s - S)];
                    }
                    if (flipTop && !(s > S && byteAt < s - S)) out ^= 0x80;
                } else {
                    out = s == 1 ? 0x80 : 0;
                }
                chunk->Current[i] = out;
                if (++byteAt == s) {
                    byteAt = 0;
                    if (++channelAt == c) {
                        channelAt = 0;
                        frameAt++;
                    }
                }
            }
        }
        if (g_DumpCapture == 2) DumpBytes("capture", chunk->Current, n);
        chunk->Current += n;
        chunk->BytesLeft -= n;
        delivered += n;
        if (chunk->BytesLeft == 0) {
            RemoveEntryList(&chunk->Link);
            ExFreeToNPagedLookasideList(&m_ChunkLookaside, chunk);
        }
    }
    KeReleaseSpinLock(&m_CaptureChunkLock, irql);
    miniport->AdvancePosition(kIsoCapture, delivered);
    miniport->ReleaseStream(kIsoCapture);
}

ULONG CUSBAudioAdapter::TakeRenderChunks(PUCHAR buffer, ULONG bytes)
{
    // The pieces taken are silenced in the WaveRT buffer, so that they are never played twice;
    // that goes through the miniport's gate, which is taken before the chunk lock, so it happens
    // after the lock is dropped.
    struct Piece {
        PUCHAR at;
        ULONG length;
    } pieces[16];
    ULONG count = 0, copied = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderChunkLock, &irql);
    while (copied < bytes && count < 16 && !IsListEmpty(&m_RenderChunks)) {
        auto *chunk = CONTAINING_RECORD(m_RenderChunks.Flink, StreamChunk, Link);
        ULONG n = chunk->BytesLeft < bytes - copied ? chunk->BytesLeft : bytes - copied;
        CopyBounded(buffer + copied, bytes - copied, chunk->Current, n);
        pieces[count++] = {chunk->Current, n};
        chunk->Current += n;
        chunk->BytesLeft -= n;
        copied += n;
        if (chunk->BytesLeft == 0) {
            RemoveEntryList(&chunk->Link);
            ExFreeToNPagedLookasideList(&m_ChunkLookaside, chunk);
        }
    }
    KeReleaseSpinLock(&m_RenderChunkLock, irql);
    IIsoMiniportWaveRT *miniport = m_Miniport;
    if (miniport)
        for (ULONG i = 0; i < count; i++) miniport->FillSilence(kIsoRender, pieces[i].at, pieces[i].length);
    return copied;
}
