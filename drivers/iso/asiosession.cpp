// The ASIO session behind the private channel: the request table with its per-handle states and one
// owner, PREPARE/START/STOP/UNPREPARE, the queue of pending reads (or render-only writes) with
// cancellation, the render worker, and the sample position.
#include "asiosession.h"
#include "adapter.h"
#include "isotrace.h"

namespace {

constexpr USHORT kTagPcm = 1;

// Per queued request: bytes already moved, and the session (for the cancel routine).
inline ULONG_PTR &Delivered(PIRP irp) { return *reinterpret_cast<ULONG_PTR *>(&irp->Tail.Overlay.DriverContext[0]); }
inline AsioSession *&QueuedSession(PIRP irp)
{
    return *reinterpret_cast<AsioSession **>(&irp->Tail.Overlay.DriverContext[1]);
}

ULONG RequestLength(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
}

VOID CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

VOID AsioSession::Init(CUSBAudioAdapter *adapter, PDEVICE_OBJECT deviceObject)
{
    m_Adapter = adapter;
    m_DeviceObject = deviceObject;
    m_CaptureRing.Init(TRUE);
    m_RenderRing.Init(FALSE);
    m_Owner = 0;
    InitializeListHead(&m_Queue);
    KeInitializeSpinLock(&m_QueueLock);
    KeInitializeSpinLock(&m_RunningLock);
    m_Running = 0;
    m_Rate = m_Format = 0;
    m_ResetFlag = 0;
    m_PositionStartPending = 1;
    m_StartTime = 0;
    m_LastPosition = 0;
    m_WorkerThread = nullptr;
    KeInitializeEvent(&m_WorkerStop, NotificationEvent, FALSE);
    KeInitializeEvent(&m_WorkerWake, SynchronizationEvent, FALSE);
}

// ---- request buffers ----

PUCHAR AsioSession::RequestBuffer(PIRP irp)
{
    if (m_DeviceObject && (m_DeviceObject->Flags & DO_BUFFERED_IO)) return (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    if (!irp->MdlAddress) return nullptr;
    return (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress, (MM_PAGE_PRIORITY)g_IsoPagePriority);
}

// ---- the queue ----

VOID AsioSession::CancelQueued(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    AsioSession *session = QueuedSession(irp);
    KIRQL irql;
    KeAcquireSpinLock(&session->m_QueueLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&session->m_QueueLock, irql);
    CompleteWith(irp, STATUS_CANCELLED, 0);
}

// Called under the queue lock with the request marked pending.
NTSTATUS AsioSession::QueueRequest(PIRP irp)
{
    Delivered(irp) = 0;
    QueuedSession(irp) = this;
    InsertTailList(&m_Queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelQueued);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before the routine was in place: the caller completes it.
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        return STATUS_CANCELLED;
    }
    return STATUS_PENDING;
}

// Takes the head request for completion; FALSE when its cancel routine already owns it.
static BOOLEAN TakeHead(PLIST_ENTRY queue, PIRP irp)
{
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr)) return TRUE;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    (void)queue;
    return FALSE;
}

BOOLEAN AsioSession::CompleteReads()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock, &irql);
    if (IsListEmpty(&m_Queue) || !m_CaptureRing.Armed()) {
        KeReleaseSpinLock(&m_QueueLock, irql);
        return FALSE;
    }
    PIRP irp = CONTAINING_RECORD(m_Queue.Flink, IRP, Tail.Overlay.ListEntry);
    ULONG length = RequestLength(irp);
    PUCHAR buffer = RequestBuffer(irp);
    if (!buffer) {
        BOOLEAN mine = TakeHead(&m_Queue, irp);
        KeReleaseSpinLock(&m_QueueLock, irql);
        if (mine) CompleteWith(irp, STATUS_UNSUCCESSFUL, 0);
        return TRUE;
    }
    ULONG_PTR &delivered = Delivered(irp);
    delivered += m_CaptureRing.Read(buffer + delivered, length - (ULONG)delivered, TRUE);
    if (delivered < length) {
        KeReleaseSpinLock(&m_QueueLock, irql);
        return FALSE;
    }
    BOOLEAN mine = TakeHead(&m_Queue, irp);
    if (m_PositionStartPending) {
        m_StartTime = KeQueryPerformanceCounter(nullptr).QuadPart;
        m_PositionStartPending = 0;
    }
    KeReleaseSpinLock(&m_QueueLock, irql);
    // The render side begins with the first delivered read.
    if (m_RenderRing.HasBuffer() && !m_RenderRing.Armed()) m_RenderRing.Arm();
    if (mine) CompleteWith(irp, STATUS_SUCCESS, length);
    return TRUE;
}

BOOLEAN AsioSession::ServiceWrites()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock, &irql);
    if (IsListEmpty(&m_Queue)) {
        KeReleaseSpinLock(&m_QueueLock, irql);
        return FALSE;
    }
    PIRP irp = CONTAINING_RECORD(m_Queue.Flink, IRP, Tail.Overlay.ListEntry);
    ULONG length = RequestLength(irp);
    PUCHAR buffer = RequestBuffer(irp);
    if (!buffer) {
        BOOLEAN mine = TakeHead(&m_Queue, irp);
        KeReleaseSpinLock(&m_QueueLock, irql);
        if (mine) CompleteWith(irp, STATUS_UNSUCCESSFUL, 0);
        return TRUE;
    }
    ULONG_PTR &delivered = Delivered(irp);
    delivered += m_RenderRing.Write(buffer + delivered, length - (ULONG)delivered, TRUE);
    if (delivered < length) {
        KeReleaseSpinLock(&m_QueueLock, irql);
        // A full ring starts the device side.
        if (!m_RenderRing.Armed()) m_RenderRing.Arm();
        return FALSE;
    }
    BOOLEAN mine = TakeHead(&m_Queue, irp);
    KeReleaseSpinLock(&m_QueueLock, irql);
    if (mine) CompleteWith(irp, STATUS_SUCCESS, length);
    return TRUE;
}

VOID AsioSession::CancelMatching(PFILE_OBJECT file)
{
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock, &irql);
    PLIST_ENTRY e = m_Queue.Flink;
    while (e != &m_Queue) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        e = e->Flink;
        if (file && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
        if (TakeHead(&m_Queue, irp)) InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&m_QueueLock, irql);
    while (!IsListEmpty(&done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        CompleteWith(irp, STATUS_CANCELLED, 0);
    }
}

VOID AsioSession::CancelReads() { CancelMatching(nullptr); }

VOID AsioSession::MarkResetAndCancel()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock, &irql);
    m_ResetFlag = 1;
    KeReleaseSpinLock(&m_QueueLock, irql);
    InterlockedIncrement(&m_ResetsTold);
    CancelReads();
}

VOID AsioSession::WakeWorker() { KeSetEvent(&m_WorkerWake, IO_NO_INCREMENT, FALSE); }

BOOLEAN AsioSession::RenderArmedLocked()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock, &irql);
    BOOLEAN armed = m_RenderRing.Armed();
    KeReleaseSpinLock(&m_QueueLock, irql);
    return armed;
}

// ---- the worker of render-only sessions ----

VOID AsioSession::WorkerMain(PVOID context)
{
    auto *session = static_cast<AsioSession *>(context);
    PVOID objects[2] = {&session->m_WorkerStop, &session->m_WorkerWake};
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (status != STATUS_WAIT_0 + 1) break;
        while (session->ServiceWrites()) {
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS AsioSession::StartWorker()
{
    if (m_WorkerThread) return STATUS_SUCCESS;
    KeClearEvent(&m_WorkerStop);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerMain, this);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &m_WorkerThread, nullptr);
    if (!NT_SUCCESS(status)) {
        // The thread runs without a reference to wait on: stop it and let it go.
        KeSetEvent(&m_WorkerStop, IO_NO_INCREMENT, FALSE);
        m_WorkerThread = nullptr;
    }
    ZwClose(handle);
    return status;
}

VOID AsioSession::StopWorker()
{
    if (!m_WorkerThread) return;
    KeSetEvent(&m_WorkerStop, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(m_WorkerThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_WorkerThread);
    m_WorkerThread = nullptr;
}

// ---- session steps ----

NTSTATUS AsioSession::QueryFormat(ULONG rate, IsoFormatInfo *info)
{
    CUSBAudioIsoCL &model = m_Adapter->Model();
    info->rate = rate;
    info->renderChannels = info->renderBits = info->captureChannels = info->captureBits = 0;
    if (model.GetStreamingInterface(kIsoRender) &&
        !NT_SUCCESS(model.FindFormatForRate(kIsoRender, kTagPcm, rate, &info->renderChannels, &info->renderBits)))
        info->renderChannels = info->renderBits = 0;
    if (model.GetStreamingInterface(kIsoCapture) &&
        !NT_SUCCESS(model.FindFormatForRate(kIsoCapture, kTagPcm, rate, &info->captureChannels, &info->captureBits)))
        info->captureChannels = info->captureBits = 0;
    return STATUS_SUCCESS;
}

NTSTATUS AsioSession::Prepare(const IsoPrepareParams &params)
{
    CUSBAudioIsoCL &model = m_Adapter->Model();
    BOOLEAN capture = params.captureOn != 0, render = params.renderOn != 0;
    if (params.frames == 0 || params.frames > ISO_PREPARE_MAX_FRAMES) return STATUS_INVALID_PARAMETER;
    if (capture && !model.GetStreamingInterface(kIsoCapture)) return STATUS_INVALID_DEVICE_REQUEST;
    if (render && !model.GetStreamingInterface(kIsoRender)) return STATUS_INVALID_DEVICE_REQUEST;
    if (!capture && !render) return STATUS_INVALID_PARAMETER;
    if (params.format > 1) return STATUS_INVALID_PARAMETER;
    if (params.format == 1 && !m_Adapter->DsdCapable()) return STATUS_INVALID_DEVICE_REQUEST;

    NTSTATUS status = m_Adapter->AcquireDirections(capture, render, params.format == 1);
    if (!NT_SUCCESS(status)) return status;
    status = m_Adapter->SetDsdNative(params.format);
    if (!NT_SUCCESS(status)) {
        m_Adapter->ReleaseDirections(capture, render);
        return status;
    }

    ULONG rate = m_Adapter->FixedRate() ? m_Adapter->FixedRate() : m_Adapter->RememberedRate();
    IsoFormatInfo info;
    QueryFormat(rate, &info);
    ULONG captureFrameBytes = info.captureChannels * (info.captureBits / 8);
    ULONG renderFrameBytes = info.renderChannels * (info.renderBits / 8);
    ULONGLONG captureFrames = 0, renderFrames = 0;
    if ((capture && captureFrameBytes == 0) || (render && renderFrameBytes == 0)) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (capture) {
        captureFrames = 3ULL * params.frames;
        if (render) renderFrames = 3ULL * params.frames;
    } else {
        ULONGLONG perTransfer = (((ULONGLONG)rate + 999) / 1000) * m_Adapter->Tuning().RenderMs;
        renderFrames = 3ULL * (params.frames > perTransfer ? params.frames : perTransfer);
    }
    if (NT_SUCCESS(status) && (captureFrames > 0xFFFFFFFFULL || renderFrames > 0xFFFFFFFFULL))
        status = STATUS_INVALID_PARAMETER;

    if (NT_SUCCESS(status)) {
        m_Rate = rate;
        m_Format = params.format;
        UCHAR silence = params.format == 1 ? 0x96 : 0;
        if (captureFrames) status = m_CaptureRing.Allocate(captureFrameBytes, (ULONG)captureFrames, silence);
        if (NT_SUCCESS(status) && renderFrames)
            status = m_RenderRing.Allocate(renderFrameBytes, (ULONG)renderFrames, silence);
        if (!NT_SUCCESS(status)) {
            m_CaptureRing.Free();
            m_RenderRing.Free();
        }
    }
    if (NT_SUCCESS(status) && captureFrames && renderFrames) {
        m_RenderRing.Prefill(params.frames * renderFrameBytes);
        m_Adapter->SetAsioTapPercent(params.percent > 100 ? 100 : params.percent);
    }
    if (!NT_SUCCESS(status)) {
        m_Rate = m_Format = 0;
        m_Adapter->SetDsdNative(0);
        m_Adapter->ReleaseDirections(capture, render);
        ISO_TRACE_ERROR("session not prepared %!STATUS!", status);
    }
    return status;
}

VOID AsioSession::ClearPositionState()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock, &irql);
    m_ResetFlag = 0;
    m_LastPosition = 0;
    m_PositionStartPending = 1;
    KeReleaseSpinLock(&m_QueueLock, irql);
}

NTSTATUS AsioSession::Start()
{
    if (m_Running) return STATUS_SUCCESS;
    BOOLEAN capture = m_CaptureRing.HasBuffer(), render = m_RenderRing.HasBuffer();
    if (!capture && !render) return STATUS_INVALID_DEVICE_REQUEST;
    // A rate changed since PREPARE: the rings no longer fit what the device would stream.
    ULONG rate = m_Adapter->FixedRate() ? m_Adapter->FixedRate() : m_Adapter->RememberedRate();
    if (rate != m_Rate) return STATUS_REINITIALIZATION_NEEDED;

    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN openedCapture = FALSE, openedRender = FALSE;
    ClearPositionState();
    if (!capture) status = StartWorker();
    if (NT_SUCCESS(status) && capture) {
        status = m_Adapter->OpenDirection(kIsoCapture);
        openedCapture = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status) && render) {
        status = m_Adapter->OpenDirection(kIsoRender);
        openedRender = NT_SUCCESS(status);
        if (NT_SUCCESS(status)) status = m_Adapter->StartAsioTap();
    }
    if (NT_SUCCESS(status)) {
        KIRQL irql;
        KeAcquireSpinLock(&m_RunningLock, &irql);
        m_Running = 1;
        KeReleaseSpinLock(&m_RunningLock, irql);
        return STATUS_SUCCESS;
    }
    m_Adapter->StopAsioTap();
    if (openedRender) m_Adapter->CloseDirection(kIsoRender);
    if (openedCapture) m_Adapter->CloseDirection(kIsoCapture);
    StopWorker();
    ClearPositionState();
    ISO_TRACE_ERROR("session not started %!STATUS!", status);
    return status;
}

NTSTATUS AsioSession::Stop()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_RunningLock, &irql);
    LONG running = m_Running;
    m_Running = 0;
    KeReleaseSpinLock(&m_RunningLock, irql);
    if (!running) return STATUS_SUCCESS;
    StopWorker();
    ClearPositionState();
    CancelReads();
    m_Adapter->StopAsioTap();
    if (m_CaptureRing.HasBuffer()) {
        m_Adapter->CloseDirection(kIsoCapture);
        m_CaptureRing.Reset();
    }
    if (m_RenderRing.HasBuffer()) {
        m_Adapter->CloseDirection(kIsoRender);
        m_RenderRing.Reset();
    }
    return STATUS_SUCCESS;
}

VOID AsioSession::Unprepare()
{
    StopWorker();
    BOOLEAN capture = m_CaptureRing.HasBuffer(), render = m_RenderRing.HasBuffer();
    if (!capture && !render) return;
    m_RenderRing.Free();
    m_CaptureRing.Free();
    m_Rate = m_Format = 0;
    if (!NT_SUCCESS(m_Adapter->SetDsdNative(0))) ISO_TRACE_WARN("PCM not restored");
    m_Adapter->ReleaseDirections(capture, render);
}

ULONG AsioSession::GetPosition(BOOLEAN owner)
{
    LARGE_INTEGER frequency;
    LONGLONG t = KeQueryPerformanceCounter(&frequency).QuadPart;
    LONGLONG f = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock, &irql);
    LONGLONG delta = t - m_StartTime;
    KeReleaseSpinLock(&m_QueueLock, irql);
    if (delta < 0) delta = 0;
    // Split at whole seconds so neither product can overflow however long the session runs.
    LONGLONG us = (delta / f) * 1000000 + ((delta % f) * 1000000 + f / 2) / f;
    LONGLONG position = (us / 1000000) * (LONGLONG)m_Rate + ((us % 1000000) * (LONGLONG)m_Rate + 500000) / 1000000;
    // Only the owner's reads move its sync base: another handle asking must not make the owner skip.
    if (owner) m_LastPosition = (ULONG)position;
    return (ULONG)position;
}

VOID AsioSession::SyncPosition(ULONG value)
{
    ULONGLONG behind = value < m_LastPosition ? (ULONGLONG)(m_LastPosition - value) : 0;
    if (!behind) return;
    m_CaptureRing.Skip(behind);
    m_RenderRing.Skip(behind);
}

// ---- requests ----

NTSTATUS AsioSession::ReadRequest(IsoClientContext *context, PIRP irp)
{
    if (context->State != 4) return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_RunningLock, &irql);
    NTSTATUS status;
    if (!m_Running) {
        status = STATUS_UNSUCCESSFUL;
    } else if (!m_CaptureRing.HasBuffer()) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (RequestLength(irp) == 0) {
        status = STATUS_SUCCESS;
    } else {
        KIRQL q;
        KeAcquireSpinLock(&m_QueueLock, &q);
        if (m_ResetFlag) {
            status = STATUS_REINITIALIZATION_NEEDED;
        } else {
            IoMarkIrpPending(irp);
            status = QueueRequest(irp);
        }
        KeReleaseSpinLock(&m_QueueLock, q);
    }
    KeReleaseSpinLock(&m_RunningLock, irql);
    if (status == STATUS_CANCELLED) {
        CompleteWith(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    return status;
}

NTSTATUS AsioSession::WriteRequest(IsoClientContext *context, PIRP irp)
{
    if (context->State != 4) return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_RunningLock, &irql);
    NTSTATUS status;
    BOOLEAN wake = FALSE;
    ULONG length = RequestLength(irp);
    if (!m_Running) {
        status = STATUS_UNSUCCESSFUL;
    } else if (!m_RenderRing.HasBuffer()) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (length == 0) {
        status = STATUS_SUCCESS;
    } else if (m_CaptureRing.HasBuffer()) {
        KIRQL q;
        KeAcquireSpinLock(&m_QueueLock, &q);
        LONG reset = m_ResetFlag;
        KeReleaseSpinLock(&m_QueueLock, q);
        PUCHAR buffer = reset ? nullptr : RequestBuffer(irp);
        if (reset) {
            status = STATUS_REINITIALIZATION_NEEDED;
        } else if (!buffer) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            ULONG taken = m_RenderRing.Write(buffer, length, FALSE);
            if (taken < length) ISO_TRACE_WARN("write took %u of %u bytes", taken, length);
            irp->IoStatus.Information = taken;
            status = STATUS_SUCCESS;
        }
    } else {
        KIRQL q;
        KeAcquireSpinLock(&m_QueueLock, &q);
        IoMarkIrpPending(irp);
        status = QueueRequest(irp);
        KeReleaseSpinLock(&m_QueueLock, q);
        wake = status == STATUS_PENDING;
    }
    KeReleaseSpinLock(&m_RunningLock, irql);
    if (wake) WakeWorker();
    if (status == STATUS_CANCELLED) {
        CompleteWith(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    return status;
}

NTSTATUS AsioSession::SetSampleRate(ULONG rate)
{
    if (!NT_SUCCESS(Stop())) ISO_TRACE_WARN("session not stopped");
    if (m_Adapter->FixedRate()) return m_Adapter->SetFixedRate(rate);
    NTSTATUS status = m_Adapter->Model().ValidateSampleRate(rate);
    if (NT_SUCCESS(status)) m_Adapter->SetRememberedRate(rate);
    return status;
}

NTSTATUS AsioSession::DeviceControl(IsoClientContext *context, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG_PTR information = 0;
    NTSTATUS status;
    LONG &state = context->State;
    auto word = [&](ULONG value) {
        *(ULONG *)buffer = value;
        information = sizeof(ULONG);
        return STATUS_SUCCESS;
    };

    m_Adapter->AcquireIoctlMutex();
    switch (code) {
    case IOCTL_ISO_GET_RATE_RANGE: {
        if (out < sizeof(IsoRateRange)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        IsoRateRange range = {};
        status = m_Adapter->GetRateRange(&range.minRate, &range.maxRate);
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(buffer, &range, sizeof(range));
            information = sizeof(range);
        }
        break;
    }
    case IOCTL_ISO_QUERY_FORMAT: {
        if (in < sizeof(IsoFormatInfo) || out < sizeof(IsoFormatInfo)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        IsoFormatInfo info;
        RtlCopyMemory(&info, buffer, sizeof(info));
        status = m_Adapter->Model().ValidateSampleRate(info.rate);
        if (NT_SUCCESS(status)) {
            QueryFormat(info.rate, &info);
            RtlCopyMemory(buffer, &info, sizeof(info));
            information = sizeof(info);
        }
        break;
    }
    case IOCTL_ISO_GET_SAMPLE_RATE:
        status = out < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : word(m_Adapter->FixedRate());
        break;
    case IOCTL_ISO_SET_SAMPLE_RATE:
        status = in < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : SetSampleRate(*(ULONG *)buffer);
        break;
    case IOCTL_ISO_GET_DSD_SUPPORT:
        status = out < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : word(m_Adapter->DsdCapable() ? 1 : 0);
        break;
    case IOCTL_ISO_ACQUIRE:
        if (state != 1) {
            status = STATUS_UNSUCCESSFUL;
        } else if (InterlockedCompareExchange(&m_Owner, 1, 0) != 0) {
            status = STATUS_DEVICE_BUSY;
        } else {
            state = 2;
            m_Adapter->SetAsioOwns(TRUE);
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_ISO_PREPARE:
        if (state != 2) {
            status = STATUS_UNSUCCESSFUL;
        } else if (in < sizeof(IsoPrepareParams)) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            IsoPrepareParams params;
            RtlCopyMemory(&params, buffer, sizeof(params));
            status = Prepare(params);
            if (NT_SUCCESS(status)) state = 3;
        }
        break;
    case IOCTL_ISO_START:
        if (state != 3) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            status = Start();
            if (NT_SUCCESS(status)) state = 4;
        }
        break;
    case IOCTL_ISO_STOP:
        if (state != 4) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            if (!NT_SUCCESS(Stop())) ISO_TRACE_WARN("stop failed");
            state = 3;
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_ISO_UNPREPARE:
        if (state != 3) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            Unprepare();
            state = 2;
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_ISO_RELEASE:
        if (state != 2) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            if (InterlockedCompareExchange(&m_Owner, 0, 1) != 1) ISO_TRACE_WARN("release without owner");
            state = 1;
            m_Adapter->SetAsioOwns(FALSE);
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_ISO_GET_IN_TRANSFER_MS:
        status = out < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : word(m_Adapter->Tuning().CaptureMs);
        break;
    case IOCTL_ISO_PING:
        status = STATUS_SUCCESS;
        break;
    case IOCTL_ISO_GET_RESET_FLAG:
        status = out < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : word((ULONG)m_ResetFlag);
        break;
    case IOCTL_ISO_ARM_CAPTURE:
        // Only the running owner may touch the rings.
        if (state != 4) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            m_CaptureRing.Arm();
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_ISO_GET_POSITION:
        // Only the owning handle gets past state 1.
        status = out < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : word(GetPosition(state >= 2 ? TRUE : FALSE));
        break;
    case IOCTL_ISO_SYNC_POSITION:
        if (state != 4) {
            status = STATUS_UNSUCCESSFUL;
        } else if (in < sizeof(ULONG)) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            SyncPosition(*(ULONG *)buffer);
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_ISO_SET_TRANSFER_MODE:
        if (in < sizeof(ULONG)) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            ULONG mode = *(ULONG *)buffer;
            // The request's value field is 16 bits and the device knows four modes: nothing else is sent.
            status = mode > ISO_TRANSFER_MODE_MAX ? STATUS_INVALID_PARAMETER
                                                  : m_Adapter->Model().SetTransferMode((USHORT)mode);
        }
        break;
    case IOCTL_ISO_MODE_SWITCH_STATUS:
        status = m_Adapter->StartupModeStatus() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    m_Adapter->ReleaseIoctlMutex();
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    return status;
}

NTSTATUS AsioSession::Cleanup(IsoClientContext *context, PFILE_OBJECT file)
{
    m_Adapter->AcquireIoctlMutex();
    LONG &state = context->State;
    if (state == 4) {
        Stop();
        state = 3;
    }
    if (state == 3) {
        Unprepare();
        state = 2;
    }
    if (state == 2) {
        InterlockedCompareExchange(&m_Owner, 0, 1);
        state = 1;
        m_Adapter->SetAsioOwns(FALSE);
    }
    m_Adapter->ReleaseIoctlMutex();
    // Whatever this handle still has queued goes with it.
    CancelMatching(file);
    return STATUS_SUCCESS;
}
