// Windows streams: regions of the WaveRT buffers mixed into the render ring by the tick and filled
// from captured packets, converted through the sample tables.
#include "adapter.h"
#include "blktrace.h"
#include "sample_tables.h"
#include "streammath.h"

ULONG StreamingAdapter::WdmFrameBytes(ULONG direction) const
{
    const StreamFormat &f = m_Requested[direction];
    return f.BitsPerSample * f.Channels / 8;
}

ULONG StreamingAdapter::WdmToRingBytes(ULONG bytes)
{
    ULONG windows = WdmFrameBytes(kRender);
    if (!windows) {
        BLK_TRACE_ERROR("Windows render format without frame bytes");
        return 0;
    }
    ULONG device = GetFrameBytes(kRender);
    ULONG64 ring = (ULONG64)(bytes / windows) * device;
    return ring <= 0xFFFFFFFFull ? (ULONG)ring : 0xFFFFFFFFu - 0xFFFFFFFFu % (device ? device : 1);
}

NTSTATUS StreamingAdapter::PrepareWdmStream(BOOLEAN Capture, PUSBMINIPORTWAVERT Miniport)
{
    if (m_DsdNativeCapable && AnyClientStarted()) return STATUS_DEVICE_BUSY;
    // Under the mutex: a forced rate change either finds the feed active and is refused, or has
    // released the stream's subdevice before the feed starts and the stream is refused here.
    AcquireMutex();
    NTSTATUS status = STATUS_SUCCESS;
    if (!Miniport || Miniport != m_Miniport) {
        // A rate change under the paused stream released its subdevice, maybe coming back to the
        // stream's rate on a new one: the engine feeds the new endpoint's streams, never this one.
        // Refused, rather than run on silent and standing still.
        BLK_TRACE_ERROR("stream of a released subdevice not fed (the device runs at %u Hz)", m_FixedRate);
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (Capture) {
        WriteRelease(&m_WdmActive[kCapture], TRUE);
    } else {
        FeedWdmRender();
    }
    ReleaseMutex();
    return status;
}

VOID StreamingAdapter::FeedWdmRender()
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RingLock, &lock);
    LONGLONG pos = m_RenderProgress.GetPosition();
    ULONG speed = 0;
    GetUsbSpeed(&speed);
    LONG ms = speed == blk::kSpeedSuper ? m_WdmMarginMs[2] : speed == blk::kSpeedHigh ? m_WdmMarginMs[1] : m_WdmMarginMs[0];
    const ULONG rate = m_Requested[kRender].Rate;
    LONGLONG margin = ((LONGLONG)rate * ms + 999) / 1000 + WaveLateCompletionFrames(rate);
    ULONG size = m_Ring.Size;
    if (size) {
        LONGLONG next = margin + pos;
        LONGLONG ahead = m_WdmWriteFrame - next;
        ULONG frameBytes = GetFrameBytes(kRender);
        // Data the stream mixed before it last left RUN may not have been played yet (a short
        // pause, or the device was powered down under it): the stream goes on after it rather than
        // mixing over it, so the frames keep the order the client wrote them in.
        if (ahead > 0 && frameBytes && ahead < (LONGLONG)(size / frameBytes / 2)) next = m_WdmWriteFrame;
        m_WdmWriteFrame = next;
        LONGLONG at = (next * (LONGLONG)frameBytes) % (LONGLONG)size;
        if (at < 0) at += size;
        m_Ring.WdmWritePosition = (ULONG)at;
        // The stream queues its buffer and has it mixed (MixRenderSpan).
        PUSBMINIPORTWAVERT miniport = m_Miniport;
        if (miniport) miniport->QueueAhead(FALSE);
    }
    WriteRelease(&m_WdmActive[kRender], TRUE);
    KeReleaseInStackQueuedSpinLock(&lock);
}

NTSTATUS StreamingAdapter::EndWdmStream(BOOLEAN Capture)
{
    ULONG d = Capture ? kCapture : kRender;
    WriteRelease(&m_WdmActive[d], FALSE);
    // A tick that saw the stream active calls it under the ring lock: once that lock has been free
    // after the flag fell, no tick reaches the stream or its buffer again.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RingLock, &lock);
    KeReleaseInStackQueuedSpinLock(&lock);
    // No entry may point into the stream's buffer once it is gone.
    EmptyWdmList(d);
    return STATUS_SUCCESS;
}

NTSTATUS StreamingAdapter::ResetRenderAndSetFormat(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                                   ULONG Rate)
{
    EmptyWdmList(kRender);
    return SetStreamFormat(Direction, FormatTag, Channels, Bits, Rate);
}

VOID StreamingAdapter::QueueRenderBuffer(PVOID Pointer, ULONG Bytes)
{
    if (!Pointer || !Bytes) {
        BLK_TRACE_ERROR("render region without data");
        return;
    }
    auto *entry = (WdmBufferEntry *)ExAllocateFromNPagedLookasideList(&m_EntryLookaside);
    if (!entry) {
        BLK_TRACE_ERROR("no entry for a render region");
        return;
    }
    entry->Start = entry->Current = (PUCHAR)Pointer;
    entry->Remaining = Bytes;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_WdmListLock[kRender], &lock);
    InsertTailList(&m_WdmList[kRender], &entry->Link);
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID StreamingAdapter::QueueCaptureBuffer(PVOID Pointer, ULONG Bytes)
{
    // The capture delivery holds the capture list lock while the stream calls this.
    if (!Pointer || !Bytes) {
        BLK_TRACE_ERROR("capture region without data");
        return;
    }
    auto *entry = (WdmBufferEntry *)ExAllocateFromNPagedLookasideList(&m_EntryLookaside);
    if (!entry) {
        BLK_TRACE_ERROR("no entry for a capture region");
        return;
    }
    entry->Start = entry->Current = (PUCHAR)Pointer;
    entry->Remaining = Bytes;
    InsertTailList(&m_WdmList[kCapture], &entry->Link);
}

VOID StreamingAdapter::MixRenderSpan(ULONG Skip, ULONG Bytes)
{
    MixWdmRenderWrapped(WdmToRingBytes(Skip), WdmToRingBytes(Bytes));
}

ULONG StreamingAdapter::QueuedWdmRenderBytes()
{
    ULONG bytes = 0;
    KLOCK_QUEUE_HANDLE list;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_WdmListLock[kRender], &list);
    for (PLIST_ENTRY e = m_WdmList[kRender].Flink; e != &m_WdmList[kRender]; e = e->Flink)
        bytes += CONTAINING_RECORD(e, WdmBufferEntry, Link)->Remaining;
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&list);
    return bytes;
}

VOID StreamingAdapter::MixWdmRenderWrapped(ULONG ringSkip, ULONG ringBytes)
{
    ULONG size = m_Ring.Size;
    ULONG frameBytes = GetFrameBytes(kRender);
    if (!size || !frameBytes || !ringBytes) return;
    ULONG start = m_Ring.WdmWritePosition % size;
    // The queued regions lie `ringSkip` bytes into the span: what the stream did not queue (a late
    // tick, the client has written it again or not yet) stays silent, the rest lands where it belongs.
    ULONG skipped = ringSkip < ringBytes ? ringSkip : ringBytes;
    ULONG queued = WdmToRingBytes(QueuedWdmRenderBytes());
    ULONG length = ringBytes - skipped < queued ? ringBytes - skipped : queued;
    ULONG at = (ULONG)(((ULONG64)start + skipped) % size);
    ULONG first = length < size - at ? length : size - at;
    first -= first % frameBytes;
    ULONG mixed = MixWdmRender(at, first);
    // Once round the ring at most: the rest of a longer span would land on what this call just
    // mixed, or past the ring's end.
    ULONG second = length - first < at ? length - first : at;
    if (mixed == first && second) MixWdmRender(0, second);
    m_Ring.WdmWritePosition = (ULONG)(((ULONG64)start + ringBytes) % size);
    m_WdmWriteFrame += ringBytes / frameBytes;
}

ULONG StreamingAdapter::MixWdmRender(ULONG ringOffset, ULONG ringBytes)
{
    const DeviceFormat &device = m_Current[kRender];
    const StreamFormat &windows = m_Requested[kRender];
    ULONG deviceFrame = GetFrameBytes(kRender);
    ULONG windowsFrame = WdmFrameBytes(kRender);
    ULONG deviceBytes = device.BitsPerSample / 8;
    ULONG windowsBytes = windows.BitsPerSample / 8;
    if (!deviceFrame || !windowsFrame || deviceBytes > 4 || windowsBytes > 4) return 0;
    ULONG frames = ringBytes / deviceFrame;
    UCHAR silence = SilenceByte();
    PUCHAR ring = m_Ring.Data + ringOffset;
    ULONG written = 0;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_WdmListLock[kRender], &lock);
    while (frames && !IsListEmpty(&m_WdmList[kRender])) {
        auto *entry = CONTAINING_RECORD(m_WdmList[kRender].Flink, WdmBufferEntry, Link);
        if (entry->Remaining % windowsFrame) {
            BLK_TRACE_ERROR("render region of %u bytes for %u-byte frames dropped", entry->Remaining, windowsFrame);
            RemoveEntryList(&entry->Link);
            ExFreeToNPagedLookasideList(&m_EntryLookaside, entry);
            break;
        }
        PUCHAR passStart = entry->Current;
        ULONG passBytes = entry->Remaining;
        ULONG n = entry->Remaining / windowsFrame;
        if (n > frames) n = frames;
        // Frames land linearly, as the ASIO path writes them: frame k at k times the frame bytes.
        blk::MixFrames(ring + written, device.Channels, deviceBytes, deviceFrame, entry->Current, windows.Channels,
                       windowsBytes, windowsFrame, n);
        entry->Current += n * windowsFrame;
        entry->Remaining -= n * windowsFrame;
        written += n * deviceFrame;
        frames -= n;
        if (!entry->Remaining) {
            RtlFillMemory(passStart, passBytes, silence);
            RemoveEntryList(&entry->Link);
            ExFreeToNPagedLookasideList(&m_EntryLookaside, entry);
        }
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
    if (g_DumpCapture == -2 && written) BLK_TRACE_VALUE("mixed %u ring bytes at %u", written, ringOffset);
    return written;
}

VOID StreamingAdapter::DeliverWdmCapture(PUCHAR data, ULONG bytes)
{
    const DeviceFormat &device = m_Current[kCapture];
    const StreamFormat &windows = m_Requested[kCapture];
    ULONG packet = m_Device->GetBulkMaxPacketSize();
    ULONG deviceFrame = GetFrameBytes(kCapture);
    ULONG deviceBytes = device.BitsPerSample / 8;
    ULONG windowsBytes = windows.BitsPerSample / 8;
    ULONG windowsFrame = WdmFrameBytes(kCapture);
    if (!windows.Channels || !windowsBytes || !deviceFrame || !packet || deviceFrame > packet) {
        BLK_TRACE_ERROR("capture delivery without a usable format");
        return;
    }
    ULONG perPacket = packet / deviceFrame;
    // Exactly the whole frames received, so the stream is asked for no more than is filled.
    ULONG frames = CaptureFramesIn(bytes);
    if (!frames) return;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_WdmListLock[kCapture], &lock);
    PUSBMINIPORTWAVERT miniport = m_Miniport;
    if (miniport) miniport->QueueBytes(TRUE, frames * windowsFrame);
    // A transfer longer than the stream's buffer: the stream queued its newest whole buffer, so the
    // oldest frames of the transfer are passed over and the rest lands where it was queued.
    ULONG queued = 0;
    for (PLIST_ENTRY e = m_WdmList[kCapture].Flink; e != &m_WdmList[kCapture]; e = e->Flink)
        queued += CONTAINING_RECORD(e, WdmBufferEntry, Link)->Remaining / windowsFrame;
    ULONG skipped = frames > queued ? frames - queued : 0;
    frames -= skipped;
    ULONG inPacket = skipped % perPacket;
    PUCHAR packetStart = data + (skipped / perPacket) * packet;
    PUCHAR src = packetStart + inPacket * deviceFrame;
    while (frames && !IsListEmpty(&m_WdmList[kCapture])) {
        auto *entry = CONTAINING_RECORD(m_WdmList[kCapture].Flink, WdmBufferEntry, Link);
        if (!entry->Remaining || entry->Remaining % windowsFrame) {
            BLK_TRACE_ERROR("capture region of %u bytes for %u-byte frames dropped", entry->Remaining, windowsFrame);
            RemoveEntryList(&entry->Link);
            ExFreeToNPagedLookasideList(&m_EntryLookaside, entry);
            break;
        }
        while (frames && entry->Remaining) {
            PUCHAR dst = entry->Current;
            PUCHAR s = src;
            for (ULONG ch = 0; ch < windows.Channels; ++ch) {
                BOOLEAN present = ch < device.Channels;
                if (present && deviceBytes > windowsBytes) s += deviceBytes - windowsBytes;
                for (ULONG b = 0; b < windowsBytes; ++b) {
                    LONG shift = (LONG)deviceBytes - (LONG)windowsBytes;  // device byte for Windows byte b
                    LONG k = (LONG)b + (shift < 0 ? shift : 0);
                    UCHAR v;
                    if (!present) {
                        v = windowsBytes == 1 ? 0x80 : 0;
                    } else if (k < 0) {
                        v = 0;  // a narrower device sample leaves the low bytes empty
                    } else {
                        v = s[k];
                        if ((windowsBytes == 1) != (deviceBytes == 1)) v ^= 0x80;
                    }
                    dst[b] = v;
                }
                if (present) s += deviceBytes < windowsBytes ? deviceBytes : windowsBytes;
                dst += windowsBytes;
            }
            entry->Current += windowsFrame;
            entry->Remaining -= windowsFrame;
            src += deviceFrame;
            --frames;
            if (++inPacket == perPacket) {
                inPacket = 0;
                packetStart += packet;
                src = packetStart;
            }
        }
        if (!entry->Remaining) {
            if (g_DumpCapture == 2) BLK_TRACE_VALUE("capture region of %u bytes filled", (ULONG)(entry->Current - entry->Start));
            RemoveEntryList(&entry->Link);
            ExFreeToNPagedLookasideList(&m_EntryLookaside, entry);
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}
