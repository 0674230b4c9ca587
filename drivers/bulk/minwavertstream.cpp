// CUSBMiniportWaveRTStream: the cyclic buffer, the KS states, the position and the Windows feed of
// one wave stream. The stream never copies audio: the adapter mixes and delivers through the regions
// the stream queues.
#include "minwavertstream.h"
#include "minwavert.h"
#include "streammath.h"
#include "blk.h"
#include "blktrace.h"

namespace {

constexpr ULONG kKsDataFormatBytes = sizeof(KSDATAFORMAT);  // 64
constexpr ULONG kDsoundDescriptionBytes = 8;               // the DirectSound buffer description before the format

BOOLEAN IsAudioSubtype(const GUID &subFormat, USHORT *tag)
{
    static const GUID *const known[] = {&KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT,
                                        &KSDATAFORMAT_SUBTYPE_ALAW, &KSDATAFORMAT_SUBTYPE_MULAW};
    for (const GUID *g : known) {
        if (IsEqualGUID(subFormat, *g)) {
            *tag = (USHORT)g->Data1;
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

CUSBMiniportWaveRTStream::CUSBMiniportWaveRTStream(PUNKNOWN outer) : CUnknown(outer)
{
    InitializeListHead(&m_Events);
    KeInitializeSpinLock(&m_EventLock);
    KeInitializeSpinLock(&m_ReportLock);
}

CUSBMiniportWaveRTStream::~CUSBMiniportWaveRTStream()
{
    if (m_Miniport) {
        // The miniport stops handing engine calls to this stream before anything here goes.
        m_Miniport->StreamClosing(this, m_Capture);
        PUSBAUDIOADAPTER adapter = m_Miniport->Adapter();
        if (adapter) {
            if (m_FormatSet) adapter->ClearStreamFormat(Direction());
            adapter->ReleaseAsio(m_Capture, !m_Capture);
        }
        m_Miniport = nullptr;
    }
    FreeNotificationNodes();
}

NTSTATUS CUSBMiniportWaveRTStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniportWaveRTStream) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWaveRTStreamNotification)) {
        *Interface = PVOID(static_cast<IMiniportWaveRTStreamNotification *>(this));
    } else if (IsEqualGUID(InterfaceId, IID_IDrmAudioStream)) {
        *Interface = PVOID(static_cast<IDrmAudioStream *>(this));
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown *>(static_cast<IMiniportWaveRTStreamNotification *>(this))->AddRef();
    return STATUS_SUCCESS;
}

PUSBAUDIOADAPTER CUSBMiniportWaveRTStream::Adapter() const
{
    return m_Miniport ? m_Miniport->Adapter() : nullptr;
}

LONGLONG CUSBMiniportWaveRTStream::Position() const
{
    PUSBAUDIOADAPTER adapter = Adapter();
    return adapter ? adapter->GetStreamPosition(Direction()) : 0;
}

ULONG CUSBMiniportWaveRTStream::BufferOffset(LONGLONG position) const
{
    if (!m_BufferSize) {
        BLK_TRACE_ERROR("offset asked without a buffer");
        return 0;
    }
    return WaveBufferOffset(position, m_StartPosition, m_BlockAlign, m_BufferSize);
}

LONGLONG CUSBMiniportWaveRTStream::StreamBytes(LONGLONG position) const
{
    return WaveStreamBytes(position, m_StartPosition, m_BlockAlign);
}

// The position to tell the client for `bytes` played, under the report lock: a render client is
// told no further than the queue-ahead has taken, and no more than a tick and a late tick behind.
LONGLONG CUSBMiniportWaveRTStream::ToldBytes(LONGLONG bytes) const
{
    if (m_Capture) return bytes;
    const LONGLONG slack = (LONGLONG)(WaveTickFrames(m_SampleRate) + WaveTickLatenessFrames(m_SampleRate)) * m_BlockAlign;
    return WaveRenderToldBytes(bytes, m_QueuedBytes, slack);
}

// Under the report lock, which the queue-ahead holds until what it queued is mixed: a position
// told to the client is either seen by the next queue-ahead or told only once the regions behind it
// have been read.
VOID CUSBMiniportWaveRTStream::NoteReported(LONGLONG bytes)
{
    if (bytes > m_ReportedBytes) m_ReportedBytes = bytes;
}

// ---- creation ----

NTSTATUS CUSBMiniportWaveRTStream::Init(CUSBMiniportWaveRT *Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                        BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    m_State = KSSTATE_STOP;
    m_Buffer = nullptr;
    m_QueuedBytes = 0;
    m_NotifiedBytes = 0;
    m_ReportedBytes = 0;
    m_Miniport = Miniport;
    m_PortStream = PortStream;
    m_Pin = Pin;
    m_Capture = Capture ? TRUE : FALSE;

    if (!DataFormat || DataFormat->FormatSize < kKsDataFormatBytes ||
        !IsEqualGUID(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        BLK_TRACE_ERROR("stream format is not audio");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG offset;
    if (IsEqualGUID(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        offset = kKsDataFormatBytes;
    } else if (IsEqualGUID(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        offset = kKsDataFormatBytes + kDsoundDescriptionBytes;
    } else {
        BLK_TRACE_ERROR("stream format specifier not supported");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Only what the format really carries is read.
    if (DataFormat->FormatSize < offset + sizeof(WAVEFORMATEX)) {
        BLK_TRACE_ERROR("stream format of %u bytes is short", DataFormat->FormatSize);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(reinterpret_cast<const UCHAR *>(DataFormat) + offset);
    USHORT tag = wfx->wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        auto *ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(wfx);
        if (DataFormat->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE) ||
            wfx->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
            !IsAudioSubtype(ext->SubFormat, &tag)) {
            BLK_TRACE_ERROR("extensible format not supported");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    } else if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_IEEE_FLOAT && tag != WAVE_FORMAT_ALAW &&
               tag != WAVE_FORMAT_MULAW) {
        BLK_TRACE_ERROR("format tag %u not supported", tag);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!wfx->nBlockAlign) {
        BLK_TRACE_ERROR("format without a frame size");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PUSBAUDIOADAPTER adapter = Adapter();
    if (!adapter) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = adapter->SetStreamFormat(Direction(), tag, wfx->nChannels, wfx->wBitsPerSample,
                                               wfx->nSamplesPerSec);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("stream format refused %!STATUS!", status);
        return status;
    }
    m_FormatSet = TRUE;
    m_FormatTag = tag;
    m_Channels = wfx->nChannels;
    m_BitsPerSample = wfx->wBitsPerSample;
    m_SampleRate = wfx->nSamplesPerSec;
    m_BlockAlign = wfx->nBlockAlign;
    return STATUS_SUCCESS;
}

// ---- states ----

NTSTATUS CUSBMiniportWaveRTStream::SetFormat(PKSDATAFORMAT)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBMiniportWaveRTStream::SetState(KSSTATE State)
{
    if (State == m_State) return STATUS_SUCCESS;
    PUSBAUDIOADAPTER adapter = Adapter();
    if (!adapter) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // A failed step leaves the state where it was, so the same request applies it later.
    switch (m_State) {
    case KSSTATE_STOP:
        if (State == KSSTATE_ACQUIRE) {
            status = adapter->SetStreamFormat(Direction(), m_FormatTag, m_Channels, m_BitsPerSample, m_SampleRate);
            if (NT_SUCCESS(status)) m_State = KSSTATE_ACQUIRE;
        }
        break;
    case KSSTATE_ACQUIRE:
        if (State == KSSTATE_STOP) {
            status = STATUS_SUCCESS;
            m_State = KSSTATE_STOP;
            m_FrozenBytes = 0;
            m_HasRun = FALSE;
        } else if (State == KSSTATE_PAUSE) {
            status = adapter->StartStreaming();
            if (NT_SUCCESS(status)) {
                m_QueuedBytes = 0;
                m_NotifiedBytes = 0;
                m_ReportedBytes = 0;
                m_FrozenBytes = 0;
                m_HasRun = FALSE;
                m_State = KSSTATE_PAUSE;
            }
        }
        break;
    case KSSTATE_PAUSE:
        if (State == KSSTATE_ACQUIRE) {
            status = adapter->StopStreaming();
            if (NT_SUCCESS(status)) m_State = KSSTATE_ACQUIRE;
        } else if (State == KSSTATE_RUN) {
            // The stream goes on from where it stood when it last left RUN: the queue and the
            // notification check keep counting in the same stream bytes.
            LONGLONG frozenFrames = m_BlockAlign ? m_FrozenBytes / m_BlockAlign : 0;
            m_StartPosition = adapter->GetStreamPosition(Direction()) - frozenFrames;
            m_State = KSSTATE_RUN;
            status = adapter->PrepareWdmStream(m_Capture, m_Miniport);
            if (!NT_SUCCESS(status)) {
                BLK_TRACE_ERROR("Windows feed not prepared %!STATUS!", status);
                m_State = KSSTATE_PAUSE;
            } else {
                m_HasRun = TRUE;
            }
        }
        break;
    case KSSTATE_RUN:
        if (State == KSSTATE_PAUSE) {
            status = adapter->EndWdmStream(m_Capture);
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&m_ReportLock, &lock);
            m_FrozenBytes = ToldBytes(StreamBytes(Position()));
            KeReleaseInStackQueuedSpinLock(&lock);
            m_State = KSSTATE_PAUSE;
        }
        break;
    }
    if (status == STATUS_INVALID_PARAMETER) BLK_TRACE_ERROR("state %u -> %u refused", m_State, State);
    return status;
}

NTSTATUS CUSBMiniportWaveRTStream::GetPosition(PKSAUDIO_POSITION Position)
{
    if (!Position) return STATUS_INVALID_PARAMETER;
    ULONG reported = 0;
    if (m_BufferSize && (m_State == KSSTATE_RUN || m_HasRun)) {
        LONGLONG bytes = m_FrozenBytes;
        if (m_State == KSSTATE_RUN) {
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&m_ReportLock, &lock);
            bytes = ToldBytes(StreamBytes(this->Position()));
            NoteReported(bytes);
            KeReleaseInStackQueuedSpinLock(&lock);
        }
        reported = WaveReportedOffset(WaveOffsetOf(bytes, m_BufferSize), m_Capture, m_BlockAlign, m_BufferSize);
    }
    Position->PlayOffset = reported;
    Position->WriteOffset = reported;
    return STATUS_SUCCESS;
}

// ---- the cyclic buffer ----

NTSTATUS CUSBMiniportWaveRTStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL *AudioBufferMdl, ULONG *ActualSize,
                                                       ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType)
{
    if (!AudioBufferMdl || !ActualSize || !OffsetFromFirstPage || !CacheType || !m_PortStream || !m_BlockAlign)
        return STATUS_INVALID_PARAMETER;
    // The buffer holds whole frames: every region queued between its wraps is then whole frames too.
    // A client may ask for any size; it is told the size it got. A render request shorter than a
    // frame is a short request like any other, answered below; a capture buffer is as asked.
    ULONG size = RequestedSize - RequestedSize % m_BlockAlign;
    if (!RequestedSize || (!size && m_Capture)) {
        BLK_TRACE_ERROR("a buffer of %u bytes holds no %u-byte frame", RequestedSize, m_BlockAlign);
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Capture) {
        // Shorter than what the engine reads ahead of the position it would play the client's
        // previous pass: the client gets the shortest buffer that plays instead.
        ULONG64 least = (ULONG64)WaveMinRenderFrames(m_SampleRate) * m_BlockAlign;
        if (least > 0xFFFFFFFFull) {
            BLK_TRACE_ERROR("no render buffer of %u-byte frames at %u Hz fits", m_BlockAlign, m_SampleRate);
            return STATUS_INVALID_PARAMETER;
        }
        if (size < least) {
            BLK_TRACE_VERBOSE("render buffer of %u bytes answered with %u", size, (ULONG)least);
            size = (ULONG)least;
        }
    }
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    PMDL mdl = m_PortStream->AllocatePagesForMdl(highest, size);
    if (!mdl) {
        BLK_TRACE_ERROR("no pages for %u bytes", size);
        return STATUS_UNSUCCESSFUL;
    }
    // The allocator may give fewer pages than asked: the buffer is only what the MDL covers.
    if (MmGetMdlByteCount(mdl) < size) {
        BLK_TRACE_ERROR("pages cover %u of %u bytes", MmGetMdlByteCount(mdl), size);
        m_PortStream->FreePagesFromMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID address = m_PortStream->MapAllocatedPages(mdl, MmCached);
    if (!address) {
        BLK_TRACE_ERROR("buffer not mapped");
        m_PortStream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    m_Buffer = static_cast<PUCHAR>(address);
    m_QueuedBytes = 0;
    m_ReportedBytes = 0;
    m_BufferSize = size;
    *AudioBufferMdl = mdl;
    *ActualSize = size;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
}

VOID CUSBMiniportWaveRTStream::FreeAudioBuffer(PMDL AudioBufferMdl, ULONG)
{
    if (!AudioBufferMdl || !m_PortStream) return;
    if (m_Buffer) {
        m_PortStream->UnmapAllocatedPages(m_Buffer, AudioBufferMdl);
        m_Buffer = nullptr;
        m_BufferSize = 0;
        m_QueuedBytes = 0;
        m_NotifiedBytes = 0;
        m_ReportedBytes = 0;
    }
    m_PortStream->FreePagesFromMdl(AudioBufferMdl);
}

VOID CUSBMiniportWaveRTStream::GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency)
{
    if (!hwLatency) return;
    hwLatency->FifoSize = 32;
    hwLatency->ChipsetDelay = 0;
    hwLatency->CodecDelay = 4;
}

NTSTATUS CUSBMiniportWaveRTStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBMiniportWaveRTStream::GetClockRegister(PKSRTAUDIO_HWREGISTER)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBMiniportWaveRTStream::AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,
                                                                  PMDL *AudioBufferMdl, ULONG *ActualSize,
                                                                  ULONG *OffsetFromFirstPage,
                                                                  MEMORY_CACHING_TYPE *CacheType)
{
    m_NotificationCount = NotificationCount;
    return AllocateAudioBuffer(RequestedSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
}

VOID CUSBMiniportWaveRTStream::FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize)
{
    FreeAudioBuffer(AudioBufferMdl, BufferSize);
}

// ---- notification events ----

NTSTATUS CUSBMiniportWaveRTStream::RegisterNotificationEvent(PKEVENT NotificationEvent)
{
    if (!NotificationEvent) return STATUS_INVALID_PARAMETER;
    auto *node = static_cast<NotificationNode *>(
        ExAllocatePoolWithTag(g_BlkNonPagedPool, sizeof(NotificationNode), USBA_POOL_TAG));
    if (!node) return STATUS_INSUFFICIENT_RESOURCES;
    node->Event = NotificationEvent;
    NTSTATUS status = STATUS_SUCCESS;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_EventLock, &lock);
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink) {
        if (CONTAINING_RECORD(e, NotificationNode, Link)->Event == NotificationEvent) {
            // Registered already: the earlier registration stays, this one is refused.
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    if (NT_SUCCESS(status)) InsertTailList(&m_Events, &node->Link);
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!NT_SUCCESS(status)) ExFreePoolWithTag(node, USBA_POOL_TAG);
    return status;
}

NTSTATUS CUSBMiniportWaveRTStream::UnregisterNotificationEvent(PKEVENT NotificationEvent)
{
    NotificationNode *found = nullptr;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_EventLock, &lock);
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink) {
        auto *node = CONTAINING_RECORD(e, NotificationNode, Link);
        if (node->Event == NotificationEvent) {
            RemoveEntryList(e);
            found = node;
            break;
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!found) return STATUS_NOT_FOUND;
    ExFreePoolWithTag(found, USBA_POOL_TAG);
    return STATUS_SUCCESS;
}

VOID CUSBMiniportWaveRTStream::FreeNotificationNodes()
{
    while (!IsListEmpty(&m_Events)) {
        PLIST_ENTRY e = RemoveHeadList(&m_Events);
        ExFreePoolWithTag(CONTAINING_RECORD(e, NotificationNode, Link), USBA_POOL_TAG);
    }
}

// ---- content protection ----

NTSTATUS CUSBMiniportWaveRTStream::SetContentId(ULONG ContentId, PCDRMRIGHTS)
{
    PUSBAUDIOADAPTER adapter = Adapter();
    PDRMPORT2 drm = m_Miniport ? m_Miniport->DrmPort() : nullptr;
    if (!adapter || !drm) return STATUS_UNSUCCESSFUL;
    StreamPipeInfo info = {};
    NTSTATUS status = adapter->OpenPipeInfo(Direction(), &info);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("no pipe to forward content to %!STATUS!", status);
        return status;
    }
    DRMFORWARD forward = {};
    forward.Flags = 0;
    forward.DeviceObject = info.LowerDeviceObject;
    forward.FileObject = nullptr;
    forward.Context = info.PipeHandle;
    status = drm->ForwardContentToDeviceObject(ContentId, nullptr, &forward);
    if (!NT_SUCCESS(status)) BLK_TRACE_ERROR("content not forwarded %!STATUS!", status);
    return status;
}

// ---- the Windows feed ----

ULONG CUSBMiniportWaveRTStream::QueueAhead()
{
    PUSBAUDIOADAPTER adapter = Adapter();
    if (!m_Buffer || !m_BufferSize || !m_BlockAlign || !adapter) return 0;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ReportLock, &lock);
    LONGLONG played = StreamBytes(Position());
    ULONG lead = WaveQueueLeadFrames(m_SampleRate) * m_BlockAlign;
    LONGLONG amount = WaveQueueAheadBytes(played, lead, m_QueuedBytes);
    if (amount > 0xFFFFFFFFLL) amount = 0xFFFFFFFFLL - 0xFFFFFFFFLL % m_BlockAlign;
    // A late tick: what the client was told has played it has written again for its next pass,
    // and it has written no further than a buffer past that. Only what lies between is queued, but
    // the span is mixed whole, the queued part at its place in it, so the adapter's write position
    // keeps its distance to the play position.
    ULONG whole = m_BufferSize - m_BufferSize % m_BlockAlign;
    LONGLONG skip = 0, take = 0;
    WaveQueueFreshSpan(m_QueuedBytes, amount, m_ReportedBytes, whole, &skip, &take);
    m_QueuedBytes += skip;
    QueueBytes((ULONG)take);
    m_QueuedBytes += amount - skip - take;
    if (amount) adapter->MixRenderSpan((ULONG)skip, (ULONG)amount);
    KeReleaseInStackQueuedSpinLock(&lock);
    return (ULONG)amount;
}

VOID CUSBMiniportWaveRTStream::QueueBytes(ULONG Bytes)
{
    if (!m_Buffer || !Bytes || !m_BufferSize) {
        BLK_TRACE_VERBOSE("nothing to queue (%u bytes)", Bytes);
        return;
    }
    PUSBAUDIOADAPTER adapter = Adapter();
    if (!adapter) return;
    // More than the buffer holds (a capture transfer longer than it): the oldest part would only
    // be overwritten by the newest, so it is passed over and the newest whole buffer is queued.
    ULONG whole = m_BlockAlign ? m_BufferSize - m_BufferSize % m_BlockAlign : m_BufferSize;
    if (Bytes > whole) {
        BLK_TRACE_VERBOSE("%u bytes asked of a %u-byte buffer: the newest %u queued", Bytes, m_BufferSize, whole);
        m_QueuedBytes += Bytes - whole;
        Bytes = whole;
        if (!Bytes) return;
    }
    ULONG queued = WaveOffsetOf(m_QueuedBytes, m_BufferSize);
    ULONG first = m_BufferSize - queued;
    if (first > Bytes) first = Bytes;
    PVOID start = m_Buffer + queued;
    if (m_Capture) {
        adapter->QueueCaptureBuffer(start, first);
        if (Bytes > first) adapter->QueueCaptureBuffer(m_Buffer, Bytes - first);
    } else {
        adapter->QueueRenderBuffer(start, first);
        if (Bytes > first) adapter->QueueRenderBuffer(m_Buffer, Bytes - first);
    }
    m_QueuedBytes += Bytes;
}

VOID CUSBMiniportWaveRTStream::Progressed()
{
    if (m_State != KSSTATE_RUN || !m_BufferSize) return;
    LONGLONG previous = m_NotifiedBytes;
    LONGLONG current = StreamBytes(Position());
    // A clock that stepped back leaves the last check where it was, so the same point is not passed twice.
    if (current <= previous) return;
    m_NotifiedBytes = current;
    if (!WaveNotificationDue(previous, current, m_BufferSize, m_NotificationCount)) return;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ReportLock, &lock);
    NoteReported(ToldBytes(current));
    KeReleaseInStackQueuedSpinLock(&lock);
    KeAcquireInStackQueuedSpinLock(&m_EventLock, &lock);
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink)
        KeSetEvent(CONTAINING_RECORD(e, NotificationNode, Link)->Event, 8, FALSE);
    KeReleaseInStackQueuedSpinLock(&lock);
}

// ---- power ----

VOID CUSBMiniportWaveRTStream::PowerUp()
{
    PUSBAUDIOADAPTER adapter = Adapter();
    if (!adapter || !m_FormatSet) return;
    NTSTATUS status = adapter->SetStreamFormat(Direction(), m_FormatTag, m_Channels, m_BitsPerSample, m_SampleRate);
    if (!NT_SUCCESS(status)) BLK_TRACE_ERROR("format not set again after power-up %!STATUS!", status);
    // The engine was started for this stream before the transition: its directions go on.
    if (m_State == KSSTATE_PAUSE || m_State == KSSTATE_RUN) {
        status = adapter->ResumeStreaming();
        if (!NT_SUCCESS(status)) BLK_TRACE_ERROR("streaming not resumed %!STATUS!", status);
    }
}
