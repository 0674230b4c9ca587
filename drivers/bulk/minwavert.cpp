// CUSBMiniportWaveRT: describes the filter the device model built, forwards node properties and
// signal-processing modes to the adapter, and releases its subdevice for a rate change.
#include "minwavert.h"
#include "minwavertstream.h"
#include "blk.h"
#include "blktrace.h"

namespace {

// The component id of the wave filter.
const KSCOMPONENTID kComponentId = {
    {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    {0x93177D3E, 0xBDA0, 0x4C0C, {0x90, 0x01, 0x77, 0xCC, 0x30, 0x38, 0x39, 0x97}},
    {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
    {0xB8BECB75, 0xED1B, 0x487E, {0xA8, 0xE0, 0xE7, 0x59, 0xD4, 0xAE, 0xB0, 0x5E}},
    1,
    0};

// Three property items in all: the component id (get and basic support), the DSD-native switch
// (set and basic support) and the sample rate (get and set). Both DacControl items go to
// DacControlHandler, which picks the work by the item's id.
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CUSBMiniportWaveRT::ComponentIdHandler},
    {&KSPROPSETID_DacControl, KSPROPERTY_DACCONTROL_DSD_NATIVE,
     PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, CUSBMiniportWaveRT::DacControlHandler},
    {&KSPROPSETID_DacControl, KSPROPERTY_DACCONTROL_SAMPLE_RATE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     CUSBMiniportWaveRT::DacControlHandler},
};

// Used by the intersection to narrow the client's range against the pin's own: the smaller of the
// two maximums and the larger of the two minimums.
inline ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }
inline ULONG Larger(ULONG a, ULONG b) { return a > b ? a : b; }

// The intersection's answer: the data format header and an extensible wave format.
struct WaveFormatExtensibleFormat {
    // The header and the wave format sit back to back, so the caller's output buffer is filled as
    // one block of kIntersectionBytes.
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};
// 64 bytes of KSDATAFORMAT followed at once by 40 bytes of WAVEFORMATEXTENSIBLE, with no padding
// between them.
static_assert(sizeof(WaveFormatExtensibleFormat) == 104, "intersection answer layout");
constexpr ULONG kIntersectionBytes = sizeof(WaveFormatExtensibleFormat);

}  // namespace

// Only properties are listed: the method and event counts are zero with null tables, and the
// property count follows the array.
const PCAUTOMATION_TABLE CUSBMiniportWaveRT::FilterAutomation = {
    sizeof(PCPROPERTY_ITEM), SIZEOF_ARRAY(kFilterProperties), kFilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

// The per-direction spin locks and the stream mutex are ready before NewStream can publish a
// stream or any engine or power call can read one.
CUSBMiniportWaveRT::CUSBMiniportWaveRT(PUNKNOWN outer) : CUnknown(outer)
{
    KeInitializeSpinLock(&m_StreamLock[kRender]);
    KeInitializeSpinLock(&m_StreamLock[kCapture]);
    KeInitializeMutex(&m_StreamMutex, 0);
}

// A null output pointer is refused before anything is allocated; on every other path *Unknown is
// cleared first, so a failed call leaves it null.
NTSTATUS CreateMiniportWaveRT(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    if (!Unknown) return STATUS_INVALID_PARAMETER;
    *Unknown = nullptr;
    // The placement new returns null when the pool allocation fails.
    auto *miniport = new (PoolType, PCCR_POOL_TAG) CUSBMiniportWaveRT(UnknownOuter);
    if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = PUNKNOWN(static_cast<IMiniportWaveRT *>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

// The filter is freed only if Init built it, and the miniport is unset from the adapter before the
// adapter reference is dropped. This is the same order Init's failure path uses.
CUSBMiniportWaveRT::~CUSBMiniportWaveRT()
{
    if (m_Adapter) {
        if (m_FilterBuilt) m_Adapter->FreeFilter(&m_Filter);
        m_Adapter->UnsetMiniport(this);
        m_Adapter->Release();
        m_Adapter = nullptr;
    }
    if (m_DrmPort) m_DrmPort->Release();
    if (m_Port) m_Port->Release();
}

// IUnknown, IMiniport, IMiniportWaveRT and the driver's own interface are all answered with the
// same IUsbMiniportWaveRT pointer.
NTSTATUS CUSBMiniportWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWaveRT) || IsEqualGUID(InterfaceId, IID_IUsbMiniportWaveRT)) {
        *Interface = PVOID(static_cast<IUsbMiniportWaveRT *>(this));
    } else if (IsEqualGUID(InterfaceId, IID_IPowerNotify)) {
        *Interface = PVOID(static_cast<IPowerNotify *>(this));
    } else if (IsEqualGUID(InterfaceId, IID_IMiniportAudioSignalProcessing)) {
        *Interface = PVOID(static_cast<IMiniportAudioSignalProcessing *>(this));
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The AddRef goes through one fixed base, so the shared count rises once whichever face was
    // returned.
    static_cast<IUnknown *>(static_cast<IUsbMiniportWaveRT *>(this))->AddRef();
    return STATUS_SUCCESS;
}

// The order is: reference the port, get the adapter, register with it, build the filter, then try
// for the optional DRM face. Each failure undoes the earlier steps in reverse, so a failed Init
// leaves no references and no registration behind.
NTSTATUS CUSBMiniportWaveRT::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVERT Port)
{
    if (!Port || !UnknownAdapter) return STATUS_INVALID_PARAMETER;
    m_Port = Port;
    m_Port->AddRef();
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IUsbAudioAdapter, (PVOID *)&m_Adapter);
    if (!NT_SUCCESS(status) || !m_Adapter) {
        m_Adapter = nullptr;
        m_Port->Release();
        m_Port = nullptr;
        // A success status that came with a null adapter becomes STATUS_UNSUCCESSFUL, so the
        // caller never sees success here.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_StreamSupport = 1;
    m_Adapter->SetMiniport(this);
    status = m_Adapter->BuildFilter(&m_Filter);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("filter not built %!STATUS!", status);
        // FreeFilter runs even though the build failed, and before UnsetMiniport, matching the
        // destructor's order.
        m_Adapter->FreeFilter(&m_Filter);
        m_Adapter->UnsetMiniport(this);
        m_Adapter->Release();
        m_Adapter = nullptr;
        m_Port->Release();
        m_Port = nullptr;
        return status;
    }
    // This flag tells the destructor that m_Filter needs FreeFilter.
    m_FilterBuilt = TRUE;
    // The DRM face is optional. When it is null, a stream's SetContentId returns
    // STATUS_UNSUCCESSFUL.
    if (!NT_SUCCESS(m_Port->QueryInterface(IID_IDrmPort2, (PVOID *)&m_DrmPort))) m_DrmPort = nullptr;
    return STATUS_SUCCESS;
}

// The port receives a pointer into this miniport, so the description stays valid only while the
// miniport lives.
NTSTATUS CUSBMiniportWaveRT::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    if (!Description) return STATUS_INVALID_PARAMETER;
    *Description = &m_Filter;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBMiniportWaveRT::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange,
                                                   PKSDATARANGE MyDataRange, ULONG OutputBufferLength,
                                                   PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    if (!ClientDataRange || !MyDataRange || !ResultantFormatLength) return STATUS_INVALID_PARAMETER;
    if (ClientDataRange->FormatSize < sizeof(KSDATARANGE)) return STATUS_NO_MATCH;
    // A DirectSound client range gets STATUS_NOT_SUPPORTED rather than STATUS_NO_MATCH.
    if (IsEqualGUID(ClientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
    // Only an audio range of full size carries the fields read below.
    if (ClientDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        !IsEqualGUID(ClientDataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !(IsEqualGUID(ClientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
          IsEqualGUID(ClientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD)) ||
        MyDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        BLK_TRACE_ERROR("client range is not a wave range");
        return STATUS_NO_MATCH;
    }
    // A size query (zero length or no buffer) is answered with the 104-byte size and
    // STATUS_BUFFER_OVERFLOW. It is answered only after the range checks, so a range that cannot
    // match reports no size.
    if (OutputBufferLength == 0 || !ResultantFormat) {
        *ResultantFormatLength = kIntersectionBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    // A buffer that is given but holds fewer than 104 bytes is refused with its own status, and
    // nothing is written.
    if (OutputBufferLength < kIntersectionBytes) return STATUS_BUFFER_TOO_SMALL;
    if (!m_Adapter) return STATUS_NO_MATCH;
    auto *client = reinterpret_cast<const KSDATARANGE_AUDIO *>(ClientDataRange);
    auto *own = reinterpret_cast<const KSDATARANGE_AUDIO *>(MyDataRange);
    // A client range of at most one channel never matches.
    if (client->MaximumChannels <= 1) return STATUS_NO_MATCH;

    // Example: client 8 channels, 44100–192000 Hz, 16–32 bits; pin 2 channels, 8000–96000 Hz,
    // 16–24 bits. The result is 2 channels, 44100–96000 Hz and 16–24 bits, which the adapter may
    // narrow further in place.
    ULONG channels = Smaller(client->MaximumChannels, own->MaximumChannels);
    ULONG maxRate = Smaller(client->MaximumSampleFrequency, own->MaximumSampleFrequency);
    ULONG minRate = Larger(client->MinimumSampleFrequency, own->MinimumSampleFrequency);
    ULONG maxBits = Smaller(client->MaximumBitsPerSample, own->MaximumBitsPerSample);
    ULONG minBits = Larger(client->MinimumBitsPerSample, own->MinimumBitsPerSample);
    NTSTATUS status = m_Adapter->IntersectPinFormat(PinId, &channels, &minBits, &maxBits, &minRate, &maxRate);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("pin %u: no device format %!STATUS!", PinId, status);
        return STATUS_NO_MATCH;
    }
    // Narrowing can leave an empty range, or the adapter can set the channel count to zero. Either
    // case is no match.
    if (maxRate < minRate || maxBits < minBits || channels == 0) return STATUS_NO_MATCH;

    auto *result = static_cast<WaveFormatExtensibleFormat *>(ResultantFormat);
    RtlZeroMemory(result, kIntersectionBytes);
    // The header is copied from the pin's own range, so the major format, subformat and specifier
    // come from the pin. The range's FormatSize and SampleSize are overwritten below.
    RtlCopyMemory(&result->DataFormat, MyDataRange, sizeof(KSDATAFORMAT));
    WAVEFORMATEXTENSIBLE &w = result->WaveFormatExt;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = (WORD)channels;
    // The answer takes the top of each narrowed range: the highest rate and the widest sample.
    w.Format.nSamplesPerSec = maxRate;
    w.Format.wBitsPerSample = (WORD)maxBits;
    // Continuing the example: 24 bits × 2 channels / 8 gives a 6-byte frame, and 96000 × 6 gives
    // 576000 bytes per second.
    w.Format.nBlockAlign = (WORD)(maxBits * channels / 8);
    w.Format.nAvgBytesPerSec = maxRate * w.Format.nBlockAlign;
    // 40 − 18 = 22 bytes of extension follow the base WAVEFORMATEX.
    w.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    w.Samples.wValidBitsPerSample = (WORD)maxBits;
    // Only stereo gets a speaker mask; every other channel count gets a mask of zero.
    w.dwChannelMask = channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT) : 0;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    result->DataFormat.FormatSize = kIntersectionBytes;
    result->DataFormat.SampleSize = w.Format.nBlockAlign;
    *ResultantFormatLength = kIntersectionBytes;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBMiniportWaveRT::NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                       BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    if (!Stream) return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    if (!m_Adapter) return STATUS_INVALID_DEVICE_STATE;
    ULONG direction = Capture ? kCapture : kRender;
    // One stream per direction. A second open in the same direction is refused until the first
    // stream's destruction clears the slot.
    if (m_Stream[direction]) {
        BLK_TRACE_ERROR("a %s stream exists already", Capture ? "capture" : "render");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The direction is claimed against ASIO before anything is allocated. If the allocation fails,
    // the claim is given back by hand just below.
    NTSTATUS status = m_Adapter->ClaimAsio(Capture, !Capture, FALSE);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("direction claimed by an ASIO client %!STATUS!", status);
        return status;
    }
    auto *stream = new (g_BlkNonPagedPool, USBA_POOL_TAG) CUSBMiniportWaveRTStream(nullptr);
    if (!stream) {
        m_Adapter->ReleaseAsio(Capture, !Capture);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference is the one handed to the caller. If Init fails, the Release destroys the
    // stream, and its destructor returns the ASIO claim.
    stream->AddRef();
    // From here the stream owns the claim: its destruction gives it back, once.
    status = stream->Init(this, PortStream, Pin, Capture, DataFormat);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("stream not initialised %!STATUS!", status);
        stream->Release();
        return status;
    }
    KLOCK_QUEUE_HANDLE lock;
    // The stream is published only after Init succeeded, so engine calls never reach a
    // half-initialised stream.
    KeAcquireInStackQueuedSpinLock(&m_StreamLock[direction], &lock);
    m_Stream[direction] = stream;
    KeReleaseInStackQueuedSpinLock(&lock);
    *Stream = static_cast<PMINIPORTWAVERTSTREAM>(static_cast<IMiniportWaveRTStreamNotification *>(stream));
    return STATUS_SUCCESS;
}

// The mutex waits out a power-up loop that may be calling this stream, and the spin lock waits out
// an engine call in progress. The slot is cleared only if it still holds this stream, so a stream
// that never got published leaves the slot alone.
VOID CUSBMiniportWaveRT::StreamClosing(CUSBMiniportWaveRTStream *Stream, BOOLEAN Capture)
{
    ULONG direction = Capture ? kCapture : kRender;
    KeWaitForSingleObject(&m_StreamMutex, Executive, KernelMode, FALSE, nullptr);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_StreamLock[direction], &lock);
    if (m_Stream[direction] == Stream) m_Stream[direction] = nullptr;
    KeReleaseInStackQueuedSpinLock(&lock);
    KeReleaseMutex(&m_StreamMutex, FALSE);
}

NTSTATUS CUSBMiniportWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    if (!DeviceDescription) {
        BLK_TRACE_ERROR("no device description buffer");
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(DeviceDescription, sizeof *DeviceDescription);
    // The description is a 32-bit scatter-gather bus master whose transfer length is limited only
    // by the ULONG maximum.
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

// The engine's calls, at DISPATCH_LEVEL: each runs under its direction's lock, so a stream being
// destroyed is either still whole or no longer reachable.
VOID CUSBMiniportWaveRT::Progressed(BOOLEAN Capture)
{
    // Each engine call does nothing when no stream is open in its direction.
    ULONG direction = Capture ? kCapture : kRender;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_StreamLock[direction], &lock);
    if (m_Stream[direction]) m_Stream[direction]->Progressed();
    KeReleaseInStackQueuedSpinLock(&lock);
}

ULONG CUSBMiniportWaveRT::QueueAhead(BOOLEAN Capture)
{
    ULONG direction = Capture ? kCapture : kRender;
    ULONG bytes = 0;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_StreamLock[direction], &lock);
    // With no stream in this direction, nothing is queued and 0 is returned.
    if (m_Stream[direction]) bytes = m_Stream[direction]->QueueAhead();
    KeReleaseInStackQueuedSpinLock(&lock);
    return bytes;
}

VOID CUSBMiniportWaveRT::QueueBytes(BOOLEAN Capture, ULONG Bytes)
{
    ULONG direction = Capture ? kCapture : kRender;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_StreamLock[direction], &lock);
    if (m_Stream[direction]) m_Stream[direction]->QueueBytes(Bytes);
    KeReleaseInStackQueuedSpinLock(&lock);
}

NTSTATUS CUSBMiniportWaveRT::ReleaseWaveSubdevice(PDEVICE_OBJECT DeviceObject)
{
    // After a successful release m_Port is null, so a second call returns STATUS_DEVICE_NOT_READY
    // instead of unregistering again.
    if (!m_Port) return STATUS_DEVICE_NOT_READY;
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = m_Port->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister);
    if (!NT_SUCCESS(status) || !unregister) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    status = unregister->UnregisterSubdevice(DeviceObject, m_Port);
    unregister->Release();
    if (NT_SUCCESS(status)) {
        // The DRM face is the same port: holding it would keep the retired port (and with it
        // this miniport and the adapter) alive.
        if (m_DrmPort) {
            m_DrmPort->Release();
            m_DrmPort = nullptr;
        }
        // m_Port is cleared before the Release. If that Release is the last reference and runs the
        // destructor, the destructor finds no port to release twice.
        PPORTWAVERT port = m_Port;
        m_Port = nullptr;
        port->Release();
    }
    return status;
}

VOID CUSBMiniportWaveRT::PowerChangeNotify(POWER_STATE PowerState)
{
    ULONG state = PowerState.DeviceState;
    // A repeat of the current state, or a value outside D0–D3, is ignored.
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3) return;
    // Only on a return to D0 are the open streams reprogrammed, capture first and then render,
    // before the adapter resumes its clients.
    if (state == PowerDeviceD0) {
        KeWaitForSingleObject(&m_StreamMutex, Executive, KernelMode, FALSE, nullptr);
        for (ULONG d : kCaptureThenRender)
            if (m_Stream[d]) m_Stream[d]->PowerUp();
        KeReleaseMutex(&m_StreamMutex, FALSE);
    }
    if (m_Adapter) m_Adapter->SuspendOrResumeClients(state);
    // The state is recorded last, after the adapter was told, so the repeat check compares against
    // the state that was handled.
    m_PowerState = state;
}

NTSTATUS CUSBMiniportWaveRT::GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes)
{
    if (!m_Adapter) return STATUS_INVALID_DEVICE_STATE;
    // The adapter fills the mode array and its count for the pin.
    return m_Adapter->GetPinModes(Pin, SignalProcessingMode, NumSignalProcessingModes);
}

NTSTATUS CUSBMiniportWaveRT::NodePropertyHandler(PPCPROPERTY_REQUEST request)
{
    if (!request || !request->MajorTarget) return STATUS_INVALID_PARAMETER;
    PUSBMINIPORTWAVERT self = nullptr;
    // The handler is static, so the miniport is found from the request's target. The reference
    // taken here is dropped once the adapter has handled the property.
    NTSTATUS status = request->MajorTarget->QueryInterface(IID_IUsbMiniportWaveRT, (PVOID *)&self);
    if (!NT_SUCCESS(status) || !self) return STATUS_INVALID_PARAMETER;
    auto *miniport = static_cast<CUSBMiniportWaveRT *>(self);
    status = miniport->m_Adapter ? miniport->m_Adapter->HandleNodeProperty(request) : STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(status)) BLK_TRACE_ERROR("node property %u failed %!STATUS!", request->PropertyItem->Id, status);
    self->Release();
    return status;
}

// ---- filter properties ----

CUSBMiniportWaveRT *CUSBMiniportWaveRT::FromRequest(PPCPROPERTY_REQUEST request)
{
    // A request with no property item also yields null, so the handlers below can read
    // PropertyItem after this check.
    if (!request || !request->MajorTarget || !request->PropertyItem) return nullptr;
    PUSBMINIPORTWAVERT self = nullptr;
    NTSTATUS status = request->MajorTarget->QueryInterface(IID_IUsbMiniportWaveRT, (PVOID *)&self);
    if (!NT_SUCCESS(status) || !self) return nullptr;
    // The port holds the miniport for the request's whole life.
    self->Release();
    // The pointer comes without a reference of its own, so callers must not Release it.
    return static_cast<CUSBMiniportWaveRT *>(self);
}

NTSTATUS CUSBMiniportWaveRT::ComponentIdHandler(PPCPROPERTY_REQUEST request)
{
    if (!FromRequest(request)) return STATUS_INVALID_PARAMETER;
    if (request->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID) return STATUS_INVALID_DEVICE_REQUEST;
    // Basic support is answered before the value checks, so it needs no buffer the size of a
    // KSCOMPONENTID.
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return PropertyBasicSupport(request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, 0xFFFF);
    // The size is checked before the verb, so a short buffer gets STATUS_INVALID_PARAMETER even
    // for a verb that is not a get.
    if (!request->Value || request->ValueSize < sizeof(KSCOMPONENTID)) {
        BLK_TRACE_ERROR("component id needs %u bytes, has %u", (ULONG)sizeof(KSCOMPONENTID), request->ValueSize);
        return STATUS_INVALID_PARAMETER;
    }
    if (!(request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
    RtlCopyMemory(request->Value, &kComponentId, sizeof(KSCOMPONENTID));
    request->ValueSize = sizeof(KSCOMPONENTID);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBMiniportWaveRT::DacControlHandler(PPCPROPERTY_REQUEST request)
{
    // Both DacControl items arrive here. A missing adapter fails before the item id is looked at.
    CUSBMiniportWaveRT *miniport = FromRequest(request);
    if (!miniport) return STATUS_INVALID_PARAMETER;
    if (!miniport->m_Adapter) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status;
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_DACCONTROL_SAMPLE_RATE:
        status = miniport->SampleRateProperty(request);
        break;
    case KSPROPERTY_DACCONTROL_DSD_NATIVE:
        status = miniport->DsdNativeProperty(request);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    if (!NT_SUCCESS(status)) BLK_TRACE_ERROR("DacControl %u failed %!STATUS!", request->PropertyItem->Id, status);
    return status;
}

NTSTATUS CUSBMiniportWaveRT::SampleRateProperty(PPCPROPERTY_REQUEST request)
{
    // A get is checked first, so a verb with both the get and set bits is handled as a get.
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        if (!request->Value || request->ValueSize < sizeof(DacControlSampleRate)) return STATUS_INVALID_PARAMETER;
        DacControlSampleRate value = {};
        NTSTATUS status = m_Adapter->GetFixedSampleRate(&value.CurrentRate);
        if (!NT_SUCCESS(status)) return status;
        status = m_Adapter->GetSampleRateRange(&value.MinimumRate, &value.MaximumRate);
        if (!NT_SUCCESS(status)) return status;
        PDSDNATIVECONTROL dsd = nullptr;
        // DsdNativeCapable stays 0 when the adapter does not offer the DSD-native interface.
        if (NT_SUCCESS(m_Adapter->QueryInterface(IID_IDsdNativeControl, (PVOID *)&dsd)) && dsd) {
            value.DsdNativeCapable = dsd->IsDsdNativeCapable() ? 1 : 0;
            dsd->Release();
        }
        // All four ULONGs (16 bytes) are written, and ValueSize reports exactly that.
        RtlCopyMemory(request->Value, &value, sizeof value);
        request->ValueSize = sizeof value;
        return STATUS_SUCCESS;
    }
    // A set reads only the first ULONG of the value. Any other verb, or a value shorter than a
    // ULONG, gets STATUS_INVALID_DEVICE_REQUEST.
    if ((request->Verb & KSPROPERTY_TYPE_SET) && request->Value && request->ValueSize >= sizeof(ULONG)) {
        ULONG rate = *static_cast<const ULONG *>(request->Value);
        return m_Adapter->SetFixedSampleRate(rate, FALSE);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CUSBMiniportWaveRT::DsdNativeProperty(PPCPROPERTY_REQUEST request)
{
    PDSDNATIVECONTROL dsd = nullptr;
    NTSTATUS query = m_Adapter->QueryInterface(IID_IDsdNativeControl, (PVOID *)&dsd);
    // A failed query leaves dsd null, so the paths below test only the pointer and the saved
    // status.
    if (!NT_SUCCESS(query)) dsd = nullptr;
    NTSTATUS status;
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // Without native DSD there is nothing to set.
        status = dsd ? PropertyBasicSupport(request, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, 0xFFFF)
                     : STATUS_NOT_IMPLEMENTED;
    } else if (!(request->Verb & KSPROPERTY_TYPE_SET)) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (!request->Value || request->ValueSize < sizeof(USHORT)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        USHORT value = *static_cast<const USHORT *>(request->Value);
        // Values of 2 and above are traced and answered with success, with no change made.
        if (value >= 2) {
            BLK_TRACE_ERROR("DSD-native value %u ignored", value);
            status = STATUS_SUCCESS;
        } else if (!dsd) {
            // A query that claimed success but gave no pointer becomes STATUS_NOT_SUPPORTED. A
            // failed query passes on its own status.
            status = NT_SUCCESS(query) ? STATUS_NOT_SUPPORTED : query;
        } else {
            status = dsd->SetDsdNative(value);
        }
    }
    // The interface reference taken above is released on every path, including the basic-support
    // answer.
    if (dsd) dsd->Release();
    return status;
}
