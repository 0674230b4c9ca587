// Where ASIO client data meets the engine: queued WRITEs go into the render ring at each client's
// write offset on every tick, captured packets become 128-byte frames in the ASIO capture ring, and
// queued READs are filled from it after each captured transfer.
#include "adapter.h"
#include "blktrace.h"
#include "sample_tables.h"

namespace {

ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

// The data of a READ or WRITE: the system buffer on a buffered device, else its MDL mapped.
PUCHAR RequestData(PIRP irp)
{
    if (irp->MdlAddress)
        return (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress,
                                                    (MM_PAGE_PRIORITY)(NormalPagePriority | g_BlkMdlMappingFlag));
    return (PUCHAR)irp->AssociatedIrp.SystemBuffer;
}

VOID CompleteList(LIST_ENTRY *list)
{
    while (!IsListEmpty(list)) {
        PLIST_ENTRY e = RemoveHeadList(list);
        InitializeListHead(e);
        IoCompleteRequest(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry), IO_SOUND_INCREMENT);
    }
}

}  // namespace

// ---- render: client WRITEs into the render ring ----

VOID StreamingAdapter::ServiceClientWrites(LONGLONG renderPosition)
{
    LONGLONG limit = renderPosition + (LONGLONG)m_Requested[kRender].Rate * (LONGLONG)g_RenderStopCopyMilliSec / 1000;
    ULONG frameBytes = m_Current[kRender].FrameBytes;
    KLOCK_QUEUE_HANDLE list;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_ClientListLock, &list);
    for (PLIST_ENTRY e = m_ClientList.Flink; e != &m_ClientList; e = e->Flink) {
        auto *c = CONTAINING_RECORD(e, AsioClientContext, ClientLink);
        ULONG64 stamp = (ULONG64)InterlockedCompareExchange64((LONG64 volatile *)&c->CaptureStamp, 0, 0);
        if (!IsListEmpty(&c->WriteQueue) && (c->RenderWriteOffset >= m_Ring.Size || m_Resync) && m_Ring.Size) {
            // A latency margin of frames after the read this write answers: what the client last
            // read, less the reads it has not answered yet. A capture transfer that holds both
            // halves of a small buffer completes two reads before the first write comes.
            PIRP head = CONTAINING_RECORD(c->WriteQueue.Flink, IRP, Tail.Overlay.ListEntry);
            ULONG length = IoGetCurrentIrpStackLocation(head)->Parameters.Write.Length;
            ULONG done = (ULONG)head->IoStatus.Information;
            ULONG64 answered = c->FramesWritten + (length > done ? length - done : 0) / BLK_FRAME_BYTES;
            ULONG64 unanswered = c->FramesRead > answered ? c->FramesRead - answered : 0;
            stamp -= unanswered < stamp ? unanswered : stamp;
            c->RenderWriteFrame = (LONGLONG)((ULONG64)m_AsioMargin + stamp);
            c->RenderWriteOffset = (ULONG)(((ULONG64)c->RenderWriteFrame * frameBytes) % m_Ring.Size);
            m_Resync = FALSE;
        }
        CopyClientWrites(c, limit, &list);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&list);
}

VOID StreamingAdapter::CopyClientWrites(AsioClientContext *c, LONGLONG limit, PKLOCK_QUEUE_HANDLE clientList)
{
    if (IsListEmpty(&c->WriteQueue)) return;
    // A client that reads capture is paced by its reads; one that reads none only by the return of
    // its WRITEs, so those are held at the limit whatever the device has.
    BOOLEAN readPaced = HasInterface(kCapture) && ReadAcquire(&c->ClaimReadsCapture);
    if (!readPaced && (LONGLONG)c->FramesWritten >= limit) return;
    ULONG frameBytes = m_Current[kRender].FrameBytes;
    while (!IsListEmpty(&c->WriteQueue)) {
        PIRP irp = CONTAINING_RECORD(c->WriteQueue.Flink, IRP, Tail.Overlay.ListEntry);
        // A request whose cancel routine already runs is that routine's to complete.
        if (!IoSetCancelRoutine(irp, nullptr)) break;
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
        ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        PUCHAR data = nullptr;
        if (RenderInError() || m_Ring.Size == 0 || c->RenderWriteOffset >= m_Ring.Size) {
            irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        } else if (!(data = RequestData(irp))) {
            irp->IoStatus.Information = 0;
            irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            ULONG done = (ULONG)irp->IoStatus.Information;
            ULONG remaining = length > done ? length - done : 0;
            ULONG frames = remaining / BLK_FRAME_BYTES;
            // Frames whose place the device has already read are lost: they are not written (behind
            // the read position they would only play a ring later, or be cleared) and the rest lands
            // at its place. Each run of late writes counts once in the error count the client reads;
            // the request itself succeeds, for a host that ran late in its own callback is not
            // stopped for it.
            LONGLONG read = frameBytes ? m_Ring.ReadBytes / (LONGLONG)frameBytes : c->RenderWriteFrame;
            ULONG late = 0;
            if (c->RenderWriteFrame < read)
                late = read - c->RenderWriteFrame < (LONGLONG)frames ? (ULONG)(read - c->RenderWriteFrame) : frames;
            if (late) {
                if (!c->RenderLate) {
                    BLK_TRACE_ERROR("client write %u frames late: lost", late);
                    InterlockedIncrement(&m_ErrorCount);
                }
                c->RenderLate = TRUE;
            } else if (frames) {
                c->RenderLate = FALSE;
            }
            ULONG64 skip = (ULONG64)frameBytes * late;
            ULONG at = (ULONG)(((ULONG64)c->RenderWriteOffset + skip) % m_Ring.Size);
            // A whole buffer of frames is copied without the client-list lock, which every capture
            // completion takes: the ring lock still guards the ring and this client's queue, and the
            // request taken off it keeps the client's handle, and so its context, from closing.
            KeReleaseInStackQueuedSpinLockFromDpcLevel(clientList);
            ULONG taken = CopyWriteToRing(data + done + late * BLK_FRAME_BYTES, remaining - late * BLK_FRAME_BYTES, at);
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_ClientListLock, clientList);
            c->FramesWritten += late + taken / BLK_FRAME_BYTES;
            // Whole frames only: a partial frame at the end is accepted and not played.
            ULONG64 advance = (ULONG64)frameBytes * frames;
            c->RenderWriteOffset = (ULONG)(((ULONG64)c->RenderWriteOffset + advance) % m_Ring.Size);
            c->RenderWriteFrame += frames;
            irp->IoStatus.Information = done + remaining;
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        IoCompleteRequest(irp, IO_SOUND_INCREMENT);
        if ((LONGLONG)c->FramesWritten >= limit) break;
    }
}

ULONG StreamingAdapter::CopyWriteToRing(const UCHAR *data, ULONG length, ULONG offset)
{
    ULONG frames = length / BLK_FRAME_BYTES;
    ULONG frameBytes = m_Current[kRender].FrameBytes;
    ULONG size = m_Ring.Size;
    if (!frames || !frameBytes || !size || offset >= size) return 0;
    ULONG clear = m_Ring.ClearPosition;
    ULONG t, u = 0;
    if (clear >= offset) {
        t = Smaller(frames, (clear - offset) / frameBytes);
        WriteRingFrames(offset, data, t);
    } else {
        t = Smaller(frames, (size - offset) / frameBytes);
        WriteRingFrames(offset, data, t);
        u = Smaller(frames - t, clear / frameBytes);
        WriteRingFrames(0, data + (SIZE_T)t * BLK_FRAME_BYTES, u);
    }
    return (t + u) * BLK_FRAME_BYTES;
}

VOID StreamingAdapter::WriteRingFrames(ULONG offset, const UCHAR *frames, ULONG count)
{
    if (!count) return;
    const DeviceFormat &f = m_Current[kRender];
    ULONG channels = Smaller(f.Channels, BLK_FRAME_SLOTS);
    ULONG sampleBytes = f.Channels ? f.FrameBytes / f.Channels : 0;
    // A DSD-capable device takes the client's samples as they are; otherwise they mix with the ring.
    if (m_DsdNativeCapable) {
        blk::ConvertFrames(m_Ring.Data + offset, channels, sampleBytes, f.FrameBytes, frames, BLK_FRAME_SLOTS, 4,
                           BLK_FRAME_BYTES, count);
    } else {
        blk::MixFrames(m_Ring.Data + offset, channels, sampleBytes, f.FrameBytes, frames, BLK_FRAME_SLOTS, 4,
                       BLK_FRAME_BYTES, count);
    }
}

// ---- capture: packets into the ASIO capture ring, READs out of it ----

VOID StreamingAdapter::PutCaptureFrames(PUCHAR data, ULONG channels, ULONG bytesPerSample, ULONG frames)
{
    AsioCaptureRing &r = m_CaptureRing;
    if (!data || bytesPerSample < 1 || bytesPerSample > 4 || channels > BLK_FRAME_SLOTS || !r.Buffer || !frames)
        return;
    if ((ULONG64)channels * bytesPerSample * frames > r.Size) return;
    // A packet never covers more than the whole ring: the wrap below writes each frame once.
    if ((ULONG64)frames * BLK_FRAME_BYTES > r.Size) return;
    ULONG sourceFrameBytes = channels * bytesPerSample;
    ULONG first = Smaller(frames, (r.Size - r.WriteOffset) / BLK_FRAME_BYTES);
    PutRingFrames(r.Buffer + r.WriteOffset, data, channels, bytesPerSample, first);
    PutRingFrames(r.Buffer, data + (SIZE_T)first * sourceFrameBytes, channels, bytesPerSample, frames - first);
    r.WriteOffset = (ULONG)(((ULONG64)r.WriteOffset + (ULONG64)frames * BLK_FRAME_BYTES) % r.Size);
}

VOID StreamingAdapter::PutRingFrames(PUCHAR ring, const UCHAR *source, ULONG channels, ULONG bytesPerSample,
                                     ULONG frames)
{
    if (!frames) return;
    // Slots above the device's channels stay 0. A device that fills every slot with a sample the
    // copy converts overwrites whole frames: nothing to clear first.
    if (channels < BLK_FRAME_SLOTS || bytesPerSample < 2) RtlZeroMemory(ring, (SIZE_T)frames * BLK_FRAME_BYTES);
    blk::ConvertFrames(ring, BLK_FRAME_SLOTS, 4, BLK_FRAME_BYTES, source, channels, bytesPerSample,
                       channels * bytesPerSample, frames);
}

ULONG StreamingAdapter::ReadCaptureRing(PUCHAR destination, PULONG offset, ULONG length)
{
    AsioCaptureRing &r = m_CaptureRing;
    if (!destination || !offset || !length || !r.Buffer) return 0;
    ULONG size = r.Size;
    ULONG write = r.WriteOffset;
    if (size < length || *offset >= size) {
        // A client joins at the newest data.
        *offset = write;
        return 0;
    }
    if (*offset == write) return 0;
    if (*offset < write) {
        ULONG n = Smaller(length, write - *offset);
        RtlCopyMemory(destination, r.Buffer + *offset, n);
        *offset += n;
        return n;
    }
    ULONG first = size - *offset;
    if (length <= first) {
        RtlCopyMemory(destination, r.Buffer + *offset, length);
        *offset = (*offset + length) % size;
        return length;
    }
    RtlCopyMemory(destination, r.Buffer + *offset, first);
    ULONG second = Smaller(write, length - first);
    RtlCopyMemory(destination + first, r.Buffer, second);
    *offset = second % size;
    return first + second;
}

VOID StreamingAdapter::ServeReads()
{
    if (!m_Current[kCapture].FrameBytes) return;
    LIST_ENTRY done;
    InitializeListHead(&done);
    KLOCK_QUEUE_HANDLE list, queue;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &list);
    for (PLIST_ENTRY e = m_ClientList.Flink; e != &m_ClientList; e = e->Flink) {
        auto *c = CONTAINING_RECORD(e, AsioClientContext, ClientLink);
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&c->ReadQueueLock, &queue);
        while (!IsListEmpty(&c->ReadQueue)) {
            PIRP irp = CONTAINING_RECORD(c->ReadQueue.Flink, IRP, Tail.Overlay.ListEntry);
            if (!IoSetCancelRoutine(irp, nullptr)) break;  // its cancel routine takes it
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            InitializeListHead(&irp->Tail.Overlay.ListEntry);
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            PUCHAR buffer = stack ? RequestData(irp) : nullptr;
            if (!buffer) {
                irp->IoStatus.Information = 0;
                irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
                InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
                continue;
            }
            // Whole frames only.
            ULONG length = stack->Parameters.Read.Length / BLK_FRAME_BYTES * BLK_FRAME_BYTES;
            ULONG got = (ULONG)irp->IoStatus.Information;
            ULONG remaining = length > got ? length - got : 0;
            ULONG n = ReadCaptureRing(buffer + got, &c->CaptureReadOffset, remaining);
            irp->IoStatus.Information = got + n;
            if (n == remaining) {
                irp->IoStatus.Status = STATUS_SUCCESS;
                InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
                InterlockedExchange64((LONG64 volatile *)&c->CaptureStamp,
                                      (LONG64)(m_CaptureRing.FrameBase + c->CaptureReadOffset / BLK_FRAME_BYTES));
                c->FramesRead += length / BLK_FRAME_BYTES;
                continue;
            }
            // Not filled yet: back to the head, cancellable again.
            InsertHeadList(&c->ReadQueue, &irp->Tail.Overlay.ListEntry);
            IoSetCancelRoutine(irp, CancelQueuedReadRoutine());
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
                RemoveEntryList(&irp->Tail.Overlay.ListEntry);
                irp->IoStatus.Information = 0;
                irp->IoStatus.Status = STATUS_CANCELLED;
                InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
            }
            break;
        }
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&queue);
    }
    KeReleaseInStackQueuedSpinLock(&list);
    CompleteList(&done);
}
