// One WaveRT stream: format check, the cyclic buffer, KS states one step at a time, spans handed to
// the adapter, the byte position and the notification events at the buffer's end and middle.
#include "minwavestream.h"
#include "minwavert.h"
#include "adapter.h"
#include "iso.h"
#include "isotrace.h"

namespace {

// KSDATAFORMAT_SUBTYPE_* of the wave format tags: {0000000X-0000-0010-8000-00AA00389B71}.
BOOLEAN TagFromSubFormat(const GUID &sub, USHORT *tag)
{
    // The GUID must match the base in the comment above, Data2, Data3 and the eight Data4 bytes,
    // and then Data1 must be one of the four tags `PlainTag` accepts.
    static const UCHAR tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (sub.Data2 != 0x0000 || sub.Data3 != 0x0010 || RtlCompareMemory(sub.Data4, tail, 8) != 8) return FALSE;
    if (sub.Data1 != 1 && sub.Data1 != 3 && sub.Data1 != 6 && sub.Data1 != 7) return FALSE;
    *tag = (USHORT)sub.Data1;
    return TRUE;
}

// The same four tags are accepted directly in `wFormatTag`; any other plain tag is refused.
BOOLEAN PlainTag(USHORT tag) { return tag == 1 || tag == 3 || tag == 6 || tag == 7; }

}  // namespace

CIsoMiniportWaveRTStream::CIsoMiniportWaveRTStream(PUNKNOWN outer) : CUnknown(outer)
{
    KeInitializeSpinLock(&m_AccessLock);
    // `Idle` starts signaled, so the `CloseAccess` at the top of `Init` returns without waiting.
    KeInitializeEvent(&m_AccessIdle, NotificationEvent, TRUE);
    KeInitializeSpinLock(&m_EventLock);
    InitializeListHead(&m_Events);
}

CIsoMiniportWaveRTStream::~CIsoMiniportWaveRTStream()
{
    // Back to STOP one step at a time from wherever the stream is.
    if (m_State == KSSTATE_RUN) SetState(KSSTATE_PAUSE);
    // `SetState` refuses any jump, so the stream walks down one state per call.
    if (m_State == KSSTATE_PAUSE) SetState(KSSTATE_ACQUIRE);
    if (m_State == KSSTATE_ACQUIRE) SetState(KSSTATE_STOP);
    // The adapter is looked up while the miniport reference is still held; that reference is
    // released last.
    IIsoAudioAdapter *adapter = m_Miniport ? m_Miniport->Adapter() : nullptr;
    // The format is cleared only if `Init` got as far as setting it.
    if (adapter && m_FormatSet) adapter->ClearStreamFormat(Direction());
    // The slot closes, waiting for engine calls already inside, before the claim is returned and
    // the events are freed. After this, `AdvancePosition` can no longer reach the event list.
    if (m_Miniport) m_Miniport->CloseStreamSlot(Direction(), this);
    // Returns exactly the claim `NewStream` made: capture alone or render alone.
    if (adapter && m_Claimed) adapter->ReleaseDirections(m_Capture ? TRUE : FALSE, m_Capture ? FALSE : TRUE);
    FreeEvents();
    if (m_Miniport) m_Miniport->Release();
}

NTSTATUS CIsoMiniportWaveRTStream::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    // `IMiniportWaveRTStream` and `IUnknown` share the notification interface's pointer, because
    // that interface derives from `IMiniportWaveRTStream`.
    if (IsEqualGUID(iid, IID_IUnknown))
        *object = PVOID(PUNKNOWN(static_cast<IMiniportWaveRTStreamNotification *>(this)));
    else if (IsEqualGUID(iid, IID_IMiniportWaveRTStream) || IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification))
        *object = PVOID(static_cast<IMiniportWaveRTStreamNotification *>(this));
    else if (IsEqualGUID(iid, IID_IDrmAudioStream))
        *object = PVOID(static_cast<IDrmAudioStream *>(this));
    if (!*object) return STATUS_INVALID_PARAMETER;
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CIsoMiniportWaveRTStream::Init(CIsoMiniportWaveRT *Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                        BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    // The access gate starts closed, so `HoldStream` and `HandOverSpan` are refused until the
    // stream reaches RUN.
    CloseAccess();
    m_PortStream = PortStream;
    m_State = KSSTATE_STOP;
    m_Buffer = nullptr;
    m_BufferSize = 0;
    m_CaptureSpanOffset = m_RenderSpanOffset = 0;
    m_Miniport = Miniport;
    if (m_Miniport) m_Miniport->AddRef();
    m_Pin = Pin;
    m_Capture = Capture ? 1 : 0;
    // Set before any check, so destroying the stream after a failed `Init` still returns
    // `NewStream`'s claim.
    m_Claimed = TRUE;
    if (!m_Miniport || !m_Miniport->Adapter()) return STATUS_INVALID_DEVICE_STATE;

    // Each part of the format is read only once the format is known to hold it.
    if (!DataFormat || DataFormat->FormatSize < sizeof(KSDATAFORMAT) ||
        !IsEqualGUID(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return STATUS_INVALID_DEVICE_REQUEST;
    ULONG offset;
    // The wave format follows the 64-byte header directly, or for DirectSound after the two ULONG
    // fields of its buffer description. That puts the wave format at offset 64 or 72, so
    // `FormatSize` must be at least 82 or 90.
    if (IsEqualGUID(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        offset = sizeof(KSDATAFORMAT);
    else if (IsEqualGUID(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        offset = sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG);
    else
        return STATUS_INVALID_DEVICE_REQUEST;
    if (DataFormat->FormatSize < offset + sizeof(WAVEFORMATEX)) return STATUS_INVALID_DEVICE_REQUEST;
    auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(reinterpret_cast<const UCHAR *>(DataFormat) + offset);
    USHORT tag = 0;
    if (PlainTag(wfx->wFormatTag)) {
        tag = wfx->wFormatTag;
    } else if (wfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // An extensible format needs its full 40 bytes, for example 64 + 40 = 104 after a plain
        // header.
        if (DataFormat->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE)) return STATUS_INVALID_DEVICE_REQUEST;
        auto *ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(wfx);
        if (!TagFromSubFormat(ext->SubFormat, &tag)) return STATUS_INVALID_DEVICE_REQUEST;
    } else {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The adapter takes the format first. If it refuses, `m_FormatSet` stays 0 and the destructor
    // skips `ClearStreamFormat`.
    NTSTATUS status = m_Miniport->Adapter()->SetStreamFormat(Direction(), tag, wfx->nChannels, wfx->wBitsPerSample,
                                                             wfx->nSamplesPerSec);
    if (!NT_SUCCESS(status)) return status;
    m_FormatTag = tag;
    m_Channels = wfx->nChannels;
    m_BitsPerSample = wfx->wBitsPerSample;
    m_Rate = wfx->nSamplesPerSec;
    // `nBlockAlign` is taken as the client sent it, not recomputed from bits and channels.
    m_BlockAlign = wfx->nBlockAlign;
    m_FormatSet = 1;
    m_Position = {m_Capture, 0, 0, 0};
    return STATUS_SUCCESS;
}

// ---- the access gate ----

BOOLEAN CIsoMiniportWaveRTStream::EnterAccess()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_AccessLock, &irql);
    BOOLEAN admitted = !m_AccessClosed;
    // Refused while closed. The first user admitted clears `m_AccessIdle`, so `CloseAccess` then
    // waits.
    if (admitted && m_AccessUsers++ == 0) KeClearEvent(&m_AccessIdle);
    KeReleaseSpinLock(&m_AccessLock, irql);
    return admitted;
}

VOID CIsoMiniportWaveRTStream::LeaveAccess()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_AccessLock, &irql);
    // The count never drops below zero; the last user out signals the waiter in `CloseAccess`.
    if (m_AccessUsers > 0 && --m_AccessUsers == 0) KeSetEvent(&m_AccessIdle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_AccessLock, irql);
}

VOID CIsoMiniportWaveRTStream::OpenAccess()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_AccessLock, &irql);
    // Only reopens the gate; users who left while it was closed are already counted out.
    m_AccessClosed = 0;
    KeReleaseSpinLock(&m_AccessLock, irql);
}

VOID CIsoMiniportWaveRTStream::CloseAccess()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_AccessLock, &irql);
    m_AccessClosed = 1;
    KeReleaseSpinLock(&m_AccessLock, irql);
    // Closes the gate to new users, then waits with no timeout for those inside to leave, so
    // callers must be below `DISPATCH_LEVEL`.
    KeWaitForSingleObject(&m_AccessIdle, Executive, KernelMode, FALSE, nullptr);
}

// ---- states ----

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::SetState(KSSTATE State)
{
    // Only neighbouring states are accepted; moving between STOP and ACQUIRE needs no work.
    if (State == m_State) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (m_State == KSSTATE_STOP && State == KSSTATE_ACQUIRE) {
    } else if (m_State == KSSTATE_ACQUIRE && State == KSSTATE_STOP) {
    } else if (m_State == KSSTATE_ACQUIRE && State == KSSTATE_PAUSE) {
        status = StartStreaming();
    } else if (m_State == KSSTATE_PAUSE && State == KSSTATE_RUN) {
        OpenAccess();
    } else if (m_State == KSSTATE_RUN && State == KSSTATE_PAUSE) {
        CloseAccess();
    } else if (m_State == KSSTATE_PAUSE && State == KSSTATE_ACQUIRE) {
        // The failure is traced and dropped, so the stream still reaches ACQUIRE and the
        // destructor can go on to STOP.
        status = StopStreaming();
        if (!NT_SUCCESS(status)) ISO_TRACE_WARN("direction close %!STATUS!", status);
        status = STATUS_SUCCESS;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // A failed `StartStreaming` leaves the stream in ACQUIRE.
    if (NT_SUCCESS(status)) m_State = State;
    return status;
}

NTSTATUS CIsoMiniportWaveRTStream::StartStreaming()
{
    IIsoAudioAdapter *adapter = m_Miniport->Adapter();
    if (!adapter) return STATUS_INVALID_DEVICE_STATE;
    m_CaptureSpanOffset = m_RenderSpanOffset = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    // The first advance after a start moves away from position 0; this flag keeps
    // `AdvancePosition` from treating that 0 as a wrap.
    m_FirstAdvance = TRUE;
    m_Position = {m_Capture, m_BufferSize, 0, 0};
    KeReleaseSpinLock(&m_EventLock, irql);
    NTSTATUS status = adapter->OpenDirection(Direction());
    if (!NT_SUCCESS(status)) return status;
    status = adapter->StartWaveRTTap(Direction(), m_BufferSize);
    // A tap that fails to start is stopped and the direction closed, the reverse of the order they
    // were opened.
    if (!NT_SUCCESS(status)) {
        adapter->StopWaveRTTap(Direction());
        adapter->CloseDirection(Direction());
    }
    return status;
}

NTSTATUS CIsoMiniportWaveRTStream::StopStreaming()
{
    IIsoAudioAdapter *adapter = m_Miniport->Adapter();
    if (!adapter) return STATUS_INVALID_DEVICE_STATE;
    // The tap stops before the direction closes, and only this direction's queued chunks are
    // flushed afterwards.
    adapter->StopWaveRTTap(Direction());
    NTSTATUS status = adapter->CloseDirection(Direction());
    if (m_Capture)
        adapter->FlushCaptureChunks();
    else
        adapter->FlushRenderChunks();
    return status;
}

// The format is fixed once `Init` has set it.
STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::SetFormat(PKSDATAFORMAT) { return STATUS_NOT_SUPPORTED; }

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::GetPosition(PKSAUDIO_POSITION Position)
{
    if (!Position) return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    // The reported offset is the last byte reached. A position of 0 counts as the buffer's end:
    // with 3840 bytes, position 0 gives 3839 and position 960 gives 959.
    ULONG p = m_Position.Position ? m_Position.Position : m_BufferSize;
    KeReleaseSpinLock(&m_EventLock, irql);
    Position->PlayOffset = Position->WriteOffset = (ULONG)(p - 1);
    return STATUS_SUCCESS;
}

// ---- the buffer ----

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL *AudioBufferMdl,
                                                                      ULONG *ActualSize, ULONG *OffsetFromFirstPage,
                                                                      MEMORY_CACHING_TYPE *CacheType)
{
    if (!AudioBufferMdl || !ActualSize || !OffsetFromFirstPage || !CacheType || !m_PortStream)
        return STATUS_INVALID_PARAMETER;
    PHYSICAL_ADDRESS high;
    // Pages are limited to physical addresses below 4 GB, matching the 32-bit addressing in the
    // device description.
    high.QuadPart = 0xFFFFFFFF;
    PMDL mdl = m_PortStream->AllocatePagesForMdl(high, RequestedSize);
    if (!mdl) return STATUS_UNSUCCESSFUL;
    // Fewer pages than asked would leave the position walking past the buffer's end.
    if (MmGetMdlByteCount(mdl) < RequestedSize) {
        ISO_TRACE_ERROR("buffer of %u bytes got %u", RequestedSize, (ULONG)MmGetMdlByteCount(mdl));
        m_PortStream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID address = m_PortStream->MapAllocatedPages(mdl, MmCached);
    if (!address) {
        m_PortStream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    m_Buffer = (PUCHAR)address;
    // The ring size is the requested size, not the MDL's byte count, which may be larger.
    m_BufferSize = RequestedSize;
    m_CaptureSpanOffset = m_RenderSpanOffset = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    // The position is reset under the event lock because `AdvancePosition` reads it under that
    // lock.
    m_Position.Size = RequestedSize;
    m_Position.Position = m_Position.Previous = 0;
    KeReleaseSpinLock(&m_EventLock, irql);
    *AudioBufferMdl = mdl;
    *ActualSize = RequestedSize;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(VOID) CIsoMiniportWaveRTStream::FreeAudioBuffer(PMDL AudioBufferMdl, ULONG)
{
    if (!AudioBufferMdl || !m_PortStream) return;
    // The pages are unmapped only if they were mapped, but they are freed whenever an MDL is
    // given.
    if (m_Buffer) {
        m_PortStream->UnmapAllocatedPages(m_Buffer, AudioBufferMdl);
        m_Buffer = nullptr;
        m_BufferSize = 0;
        m_CaptureSpanOffset = m_RenderSpanOffset = 0;
        KIRQL irql;
        KeAcquireSpinLock(&m_EventLock, &irql);
        m_Position.Size = 0;
        m_Position.Position = m_Position.Previous = 0;
        KeReleaseSpinLock(&m_EventLock, irql);
    }
    m_PortStream->FreePagesFromMdl(AudioBufferMdl);
}

STDMETHODIMP_(VOID) CIsoMiniportWaveRTStream::GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency)
{
    if (!hwLatency) return;
    hwLatency->FifoSize = 32;
    hwLatency->ChipsetDelay = 0;
    hwLatency->CodecDelay = 4;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER)
{
    // Only the returned position and notification events report progress; there are no registers
    // to map.
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::GetClockRegister(PKSRTAUDIO_HWREGISTER)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::AllocateBufferWithNotification(
    ULONG NotificationCount, ULONG RequestedSize, PMDL *AudioBufferMdl, ULONG *ActualSize, ULONG *OffsetFromFirstPage,
    MEMORY_CACHING_TYPE *CacheType)
{
    NTSTATUS status = AllocateAudioBuffer(RequestedSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
    // The count is kept only if allocation succeeds. `AdvancePosition` signals only for counts 1
    // and 2.
    if (NT_SUCCESS(status)) m_NotificationCount = NotificationCount;
    return status;
}

STDMETHODIMP_(VOID) CIsoMiniportWaveRTStream::FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize)
{
    FreeAudioBuffer(AudioBufferMdl, BufferSize);
}

// ---- notification events ----

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::RegisterNotificationEvent(PKEVENT NotificationEvent)
{
    if (!NotificationEvent) return STATUS_INVALID_PARAMETER;
    // The entry is allocated before the spin lock is taken and freed after it is released, so the
    // lock covers only the list work.
    auto *entry = (NotificationEntry *)ExAllocatePoolWithTag(g_IsoNonPagedPool, sizeof(NotificationEntry), USBA_POOL_TAG);
    if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
    entry->Event = NotificationEvent;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    // The duplicate check covers the whole list, and a match refuses the new entry.
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink)
        if (CONTAINING_RECORD(e, NotificationEntry, Link)->Event == NotificationEvent) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) InsertTailList(&m_Events, &entry->Link);
    KeReleaseSpinLock(&m_EventLock, irql);
    // A second registration leaves the first in place.
    if (!NT_SUCCESS(status)) ExFreePoolWithTag(entry, USBA_POOL_TAG);
    return status;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::UnregisterNotificationEvent(PKEVENT NotificationEvent)
{
    NotificationEntry *found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink) {
        auto *entry = CONTAINING_RECORD(e, NotificationEntry, Link);
        if (entry->Event == NotificationEvent) {
            RemoveEntryList(e);
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&m_EventLock, irql);
    // An event that was never registered gives `STATUS_NOT_FOUND`.
    if (!found) return STATUS_NOT_FOUND;
    ExFreePoolWithTag(found, USBA_POOL_TAG);
    return STATUS_SUCCESS;
}

VOID CIsoMiniportWaveRTStream::FreeEvents()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    LIST_ENTRY left;
    InitializeListHead(&left);
    while (!IsListEmpty(&m_Events)) InsertTailList(&left, RemoveHeadList(&m_Events));
    KeReleaseSpinLock(&m_EventLock, irql);
    while (!IsListEmpty(&left))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&left), NotificationEntry, Link), USBA_POOL_TAG);
}

// Called under the event lock.
VOID CIsoMiniportWaveRTStream::SignalEvents()
{
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink)
        KeSetEvent(CONTAINING_RECORD(e, NotificationEntry, Link)->Event, 8, FALSE);
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRTStream::SetContentId(ULONG ContentId, PCDRMRIGHTS)
{
    // The rights argument is not kept.
    m_ContentId = ContentId;
    return STATUS_SUCCESS;
}

// ---- the engine's side (through the miniport) ----

VOID CIsoMiniportWaveRTStream::AdvancePosition(ULONG Bytes)
{
    // Zero bytes changes nothing, and the first-advance flag stays set.
    if (Bytes == 0) return;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    if (m_Position.Size) {
        m_Position.Previous = m_Position.Position;
        // The sum is taken in 64 bits so it cannot overflow before the modulo. With a 1000-byte
        // buffer, 900 + 300 gives 200.
        m_Position.Position = (ULONG)(((ULONGLONG)m_Position.Position + Bytes) % m_Position.Size);
        ULONG c = m_Position.Previous, d = m_Position.Position, half = m_Position.Size / 2;
        // With 1000 bytes, 900 → 200 wraps. Landing exactly on 0 is not counted at once but on the
        // next advance, which starts from 0; the first advance after a start is skipped.
        BOOLEAN wrap = (d != 0 && d < c) || (c == 0 && !m_FirstAdvance);
        // Crossing the midpoint: with 1000 bytes, half is 500, and 400 → 600 counts, but 500 → 600
        // does not.
        BOOLEAN middle = c <= half && half < d;
        // Count 1 signals at the end only; count 2 signals at the end and the middle; any other
        // count never signals.
        if ((m_NotificationCount == 1 && wrap) || (m_NotificationCount == 2 && (wrap || middle))) SignalEvents();
    }
    // The flag clears even when no buffer exists and the position cannot move.
    m_FirstAdvance = FALSE;
    KeReleaseSpinLock(&m_EventLock, irql);
}

VOID CIsoMiniportWaveRTStream::HandOverSpan(ULONG Bytes)
{
    if (!EnterAccess()) return;
    IIsoAudioAdapter *adapter = m_Miniport->Adapter();
    ULONG size = m_BufferSize;
    if (adapter && m_Buffer && size && Bytes) {
        // A span longer than the buffer is cut to one full buffer.
        if (Bytes > size) {
            ISO_TRACE_WARN("span of %u bytes cut to the buffer's %u", Bytes, size);
            Bytes = size;
        }
        // Render and capture keep separate offsets; each stream uses only its own direction's.
        ULONG &o = m_Capture ? m_CaptureSpanOffset : m_RenderSpanOffset;
        auto queue = [&](PUCHAR at, ULONG length) {
            if (m_Capture)
                adapter->QueueCaptureChunk(at, length);
            else
                adapter->QueueRenderChunk(at, length);
        };
        // A span that crosses the end is split. With 1000 bytes, offset 900 and 300 bytes, it
        // queues 100 at 900 and then 200 at 0, leaving the offset at 200.
        if (size - o < Bytes) {
            queue(m_Buffer + o, size - o);
            queue(m_Buffer, Bytes - (size - o));
        } else {
            queue(m_Buffer + o, Bytes);
        }
        o += Bytes;
        if (o >= size) o -= size;
    }
    LeaveAccess();
}
