// The wave subdevice's miniport: binds to the adapter, describes the filter the adapter built,
// intersects data ranges, makes one stream per direction, lets the engine reach the open streams
// and unregisters the subdevice when the adapter changes its fixed rate.
#include "minwavert.h"
#include "minwavestream.h"
#include "adapter.h"
#include "iso.h"
#include "isotrace.h"

namespace {

// Copied out unchanged by `ComponentIdHandler`. In `KSCOMPONENTID` order these are the
// manufacturer, product, component and name ids, then the version and revision numbers.
const KSCOMPONENTID kComponentId = {
    {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    {0xF0A9DD19, 0xB6DC, 0x4D8A, {0xAA, 0xE4, 0x5E, 0xD5, 0x4D, 0x9B, 0x28, 0x66}},
    {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
    {0x7A6568A6, 0x5DF0, 0x44F1, {0x81, 0x1F, 0xA0, 0x19, 0x4C, 0x87, 0xBE, 0x53}},
    1,
    0};

// The filter's single property: GET and basic support for the general component id, reached
// through `IsoFilterAutomation`.
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CIsoMiniportWaveRT::ComponentIdHandler},
};

// The intersection's answer: the data format header and an extensible wave format.
struct IsoIntersectionFormat {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};
// The 104 bytes are a 64-byte `KSDATAFORMAT` followed by a 40-byte `WAVEFORMATEXTENSIBLE`; the
// intersection reports this size and writes exactly this much.
static_assert(sizeof(IsoIntersectionFormat) == 104, "intersection answer layout");

inline ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }
inline ULONG Larger(ULONG a, ULONG b) { return a > b ? a : b; }
// Any nonzero direction maps to slot 1, so a stray value cannot index past the two-entry stream
// and gate arrays.
inline ULONG Slot(ULONG direction) { return direction ? 1 : 0; }

}  // namespace

// A table of properties only: its count comes from `kFilterProperties`, and there are no methods
// or events.
const PCAUTOMATION_TABLE IsoFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), SIZEOF_ARRAY(kFilterProperties), kFilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

NTSTATUS CreateIsoMiniportWaveRT(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    // Checked before `STD_CREATE_BODY_` writes the new object through this pointer.
    if (!Unknown) return STATUS_INVALID_PARAMETER;
    STD_CREATE_BODY_(CIsoMiniportWaveRT, Unknown, UnknownOuter, PoolType, PMINIPORTWAVERT);
}

CIsoMiniportWaveRT::CIsoMiniportWaveRT(PUNKNOWN outer) : CUnknown(outer)
{
    // Each gate starts closed, with no users and `Idle` signaled. Engine calls therefore get no
    // stream until `NewStream` opens the gate, and a wait on an untouched gate returns at once.
    for (StreamSlotGate &g : m_Gate) {
        KeInitializeSpinLock(&g.Lock);
        KeInitializeEvent(&g.Idle, NotificationEvent, TRUE);
        g.Users = 0;
        g.Closed = 1;
    }
}

CIsoMiniportWaveRT::~CIsoMiniportWaveRT()
{
    // The adapter forgets this miniport before the last port reference is released.
    ForgetAdapter();
    if (m_Port) m_Port->Release();
}

// Only this miniport is forgotten: a newer registration may already have set its own.
VOID CIsoMiniportWaveRT::ForgetAdapter()
{
    if (!m_Adapter) return;
    // `ClearMiniport` is not part of `IIsoAudioAdapter`, so the interface pointer is cast to the
    // adapter class to reach it.
    static_cast<CUSBAudioAdapter *>(m_Adapter)->ClearMiniport(this);
    m_Adapter->Release();
    m_Adapter = nullptr;
}

NTSTATUS CIsoMiniportWaveRT::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    // `IUnknown` is always answered through the `IMiniportWaveRT` base, so repeated queries give
    // the same pointer. `IMiniport`, `IMiniportWaveRT` and the private interface share one pointer
    // because `IIsoMiniportWaveRT` derives from `IMiniportWaveRT`.
    if (IsEqualGUID(iid, IID_IUnknown))
        *object = PVOID(PUNKNOWN(static_cast<PMINIPORTWAVERT>(this)));
    else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT) ||
             IsEqualGUID(iid, IID_IIsoMiniportWaveRT))
        *object = PVOID(static_cast<IIsoMiniportWaveRT *>(this));
    else if (IsEqualGUID(iid, IID_IPowerNotify))
        *object = PVOID(static_cast<IPowerNotify *>(this));
    else if (IsEqualGUID(iid, IID_IMiniportAudioSignalProcessing))
        *object = PVOID(static_cast<IMiniportAudioSignalProcessing *>(this));
    else if (IsEqualGUID(iid, IID_IPinCount))
        ISO_TRACE_CALL("pin count interface not offered");
    // Any interface not listed, `IPinCount` included, fails with `STATUS_INVALID_PARAMETER`, and
    // `*object` stays null.
    if (!*object) return STATUS_INVALID_PARAMETER;
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVERT Port)
{
    if (!UnknownAdapter || !Port) return STATUS_INVALID_PARAMETER;
    m_Port = Port;
    m_Port->AddRef();
    // This reference to the adapter is the one `ForgetAdapter` later releases; on failure the
    // pointer is reset so the destructor finds nothing to release.
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IIsoAudioAdapter, (PVOID *)&m_Adapter);
    if (!NT_SUCCESS(status)) {
        m_Adapter = nullptr;
        m_Port->Release();
        m_Port = nullptr;
        return status;
    }
    m_Stream[0] = m_Stream[1] = nullptr;
    m_PowerState = PowerDeviceD0;
    // The adapter learns this miniport before it builds the filter. If the build fails,
    // `ForgetAdapter` takes the miniport back and drops the adapter reference.
    m_Adapter->SetMiniport(this);
    status = m_Adapter->BuildFilter();
    if (!NT_SUCCESS(status)) {
        // What was released here is forgotten, so destruction does not release it again.
        ISO_TRACE_ERROR("filter not built %!STATUS!", status);
        ForgetAdapter();
        m_Port->Release();
        m_Port = nullptr;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    // With no adapter the description is null, yet the call still succeeds.
    if (!Description) return STATUS_INVALID_PARAMETER;
    *Description = m_Adapter ? m_Adapter->GetFilterDescriptor() : nullptr;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientRange,
                                                                  PKSDATARANGE OwnRange, ULONG OutputBufferLength,
                                                                  PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    if (!ClientRange || !OwnRange || !ResultantFormatLength) return STATUS_INVALID_PARAMETER;
    // Ranges with the DirectSound specifier are refused before any size handling.
    if (IsEqualGUID(ClientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
    // A zero length or null buffer is a size query. It reports 104 bytes and returns
    // `STATUS_BUFFER_OVERFLOW`, as KS expects.
    if (OutputBufferLength == 0 || !ResultantFormat) {
        *ResultantFormatLength = sizeof(IsoIntersectionFormat);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < sizeof(IsoIntersectionFormat)) return STATUS_BUFFER_TOO_SMALL;
    // The audio fields exist only in a whole wave-format audio range.
    if (ClientRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        !IsEqualGUID(ClientRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        OwnRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_NO_MATCH;
    auto *client = reinterpret_cast<PKSDATARANGE_AUDIO>(ClientRange);
    auto *own = reinterpret_cast<PKSDATARANGE_AUDIO>(OwnRange);
    ISO_TRACE_PROPERTY("client range %u ch %u-%u bits %u-%u Hz", client->MaximumChannels,
                       client->MinimumBitsPerSample, client->MaximumBitsPerSample, client->MinimumSampleFrequency,
                       client->MaximumSampleFrequency);
    ISO_TRACE_PROPERTY("own range %u ch %u-%u bits %u-%u Hz", own->MaximumChannels, own->MinimumBitsPerSample,
                       own->MaximumBitsPerSample, own->MinimumSampleFrequency, own->MaximumSampleFrequency);
    // Mono client ranges and ranges without channels never match.
    if (client->MaximumChannels <= 1) return STATUS_NO_MATCH;
    // Each bound is intersected. For example, a client range of 44100–192000 Hz against this
    // driver's 32000–96000 Hz leaves 44100–96000 Hz, and channels take the smaller maximum.
    ULONG channels = Smaller(client->MaximumChannels, own->MaximumChannels);
    ULONG maxRate = Smaller(client->MaximumSampleFrequency, own->MaximumSampleFrequency);
    ULONG minRate = Larger(client->MinimumSampleFrequency, own->MinimumSampleFrequency);
    ULONG maxBits = Smaller(client->MaximumBitsPerSample, own->MaximumBitsPerSample);
    ULONG minBits = Larger(client->MinimumBitsPerSample, own->MinimumBitsPerSample);
    // The adapter may narrow the values further for this pin; a failure from it, or no adapter at
    // all, is reported as no match.
    if (!m_Adapter || !NT_SUCCESS(m_Adapter->CheckDataRange(PinId, &channels, &minBits, &maxBits, &minRate, &maxRate)))
        return STATUS_NO_MATCH;
    // An empty range, whether from the intersection or after the adapter narrows it, is no match.
    if (maxRate < minRate || maxBits < minBits) return STATUS_NO_MATCH;

    auto *result = static_cast<IsoIntersectionFormat *>(ResultantFormat);
    RtlZeroMemory(result, sizeof(*result));
    // The major format, subformat and specifier come from this driver's range; only `FormatSize`
    // is replaced.
    result->DataFormat = own->DataRange;
    result->DataFormat.FormatSize = sizeof(IsoIntersectionFormat);
    WAVEFORMATEXTENSIBLE &w = result->WaveFormatExt;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = (WORD)channels;
    // The answer takes the highest rate and the widest sample in the intersection. For 2 channels
    // of 24 bits at 96000 Hz, `nBlockAlign` is 24·2/8 = 6 and `nAvgBytesPerSec` is 96000·6 =
    // 576000.
    w.Format.nSamplesPerSec = maxRate;
    w.Format.wBitsPerSample = (WORD)maxBits;
    w.Format.nBlockAlign = (WORD)((WORD)maxBits * (WORD)channels / 8);
    w.Format.nAvgBytesPerSec = maxRate * w.Format.nBlockAlign;
    // 22 is the number of extension bytes that follow `WAVEFORMATEX` inside
    // `WAVEFORMATEXTENSIBLE`.
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = (WORD)maxBits;
    // Only two channels get a speaker mask; any other count is left unassigned as 0.
    w.dwChannelMask = channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    result->DataFormat.SampleSize = w.Format.nBlockAlign;
    *ResultantFormatLength = sizeof(IsoIntersectionFormat);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM PortStream,
                                                      ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    if (!Stream) return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    if (!m_Adapter) return STATUS_INVALID_DEVICE_STATE;
    ULONG d = Capture ? kIsoCapture : kIsoRender;
    // Only one stream may exist per direction; a second request fails while the first is still
    // published.
    if (m_Stream[d]) return STATUS_INSUFFICIENT_RESOURCES;
    // The direction is claimed before the stream exists, and a failed allocation gives the claim
    // straight back.
    NTSTATUS status = m_Adapter->AcquireDirections(Capture, !Capture, FALSE);
    if (!NT_SUCCESS(status)) return status;
    auto *stream = new (g_IsoNonPagedPool, USBA_POOL_TAG) CIsoMiniportWaveRTStream(nullptr);
    if (!stream) {
        m_Adapter->ReleaseDirections(Capture, !Capture);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference keeps the stream alive through `Init`. Releasing it on failure runs the
    // destructor, which returns the claim because `Init` records it first.
    stream->AddRef();
    // From here the stream's destruction gives the claim back.
    status = stream->Init(this, PortStream, Pin, Capture, DataFormat);
    if (!NT_SUCCESS(status)) {
        stream->Release();
        return status;
    }
    KIRQL irql;
    // The pointer is published and the gate opened under one lock, so `EnterSlot` never sees an
    // open gate with a stale pointer.
    KeAcquireSpinLock(&m_Gate[d].Lock, &irql);
    m_Stream[d] = stream;
    m_Gate[d].Closed = 0;
    KeReleaseSpinLock(&m_Gate[d].Lock, irql);
    *Stream = static_cast<PMINIPORTWAVERTSTREAM>(stream);
    (*Stream)->AddRef();
    // The caller keeps its own reference; the local one taken for `Init` is dropped.
    stream->Release();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    // A missing buffer is traced but still answered with success.
    if (!DeviceDescription) {
        ISO_TRACE_WARN("no device description buffer");
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(DeviceDescription, sizeof(*DeviceDescription));
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    // All ones sets no limit on a transfer's length; the other flags describe a 32-bit
    // scatter-gather bus master.
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

// ---- the stream slots ----

CIsoMiniportWaveRTStream *CIsoMiniportWaveRT::EnterSlot(ULONG direction)
{
    // A user is counted only while the gate is open; the first user clears `Idle` so
    // `CloseStreamSlot` waits. Callers call `LeaveSlot` whether or not a stream came back.
    StreamSlotGate &g = m_Gate[Slot(direction)];
    CIsoMiniportWaveRTStream *stream = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&g.Lock, &irql);
    if (!g.Closed) {
        if (g.Users++ == 0) KeClearEvent(&g.Idle);
        stream = m_Stream[Slot(direction)];
    }
    KeReleaseSpinLock(&g.Lock, irql);
    return stream;
}

VOID CIsoMiniportWaveRT::LeaveSlot(ULONG direction)
{
    StreamSlotGate &g = m_Gate[Slot(direction)];
    KIRQL irql;
    KeAcquireSpinLock(&g.Lock, &irql);
    // The count never drops below zero, and the last one out signals `Idle`.
    if (g.Users > 0 && --g.Users == 0) KeSetEvent(&g.Idle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&g.Lock, irql);
}

VOID CIsoMiniportWaveRT::CloseStreamSlot(ULONG Direction, CIsoMiniportWaveRTStream *Stream)
{
    ULONG d = Slot(Direction);
    StreamSlotGate &g = m_Gate[d];
    KIRQL irql;
    KeAcquireSpinLock(&g.Lock, &irql);
    // Only the stream still published here closes the slot; any other stream returns without
    // waiting.
    BOOLEAN mine = m_Stream[d] == Stream;
    if (mine) g.Closed = 1;
    KeReleaseSpinLock(&g.Lock, irql);
    if (!mine) return;
    // Waits with no timeout until every engine call inside has left, so this must run below
    // `DISPATCH_LEVEL`.
    KeWaitForSingleObject(&g.Idle, Executive, KernelMode, FALSE, nullptr);
    // The gate stays closed after the pointer is cleared, so engine calls find no stream until
    // `NewStream` opens it again.
    m_Stream[d] = nullptr;
}

STDMETHODIMP_(VOID) CIsoMiniportWaveRT::FillSilence(ULONG Direction, PVOID Buffer, ULONG Bytes)
{
    CIsoMiniportWaveRTStream *stream = EnterSlot(Direction);
    // The fill byte comes from the stream's format.
    if (stream && Buffer && Bytes) RtlFillMemory(Buffer, Bytes, stream->SilenceByte());
    LeaveSlot(Direction);
}

STDMETHODIMP_(VOID) CIsoMiniportWaveRT::AdvancePosition(ULONG Direction, ULONG Bytes)
{
    CIsoMiniportWaveRTStream *stream = EnterSlot(Direction);
    if (stream) stream->AdvancePosition(Bytes);
    LeaveSlot(Direction);
}

STDMETHODIMP_(BOOLEAN) CIsoMiniportWaveRT::HoldStream(ULONG Direction)
{
    CIsoMiniportWaveRTStream *stream = EnterSlot(Direction);
    // `TRUE` only while a stream is published and its own access gate is open. The slot is left at
    // once, and the held access gate keeps the stream's `CloseAccess` waiting until
    // `ReleaseStream`.
    BOOLEAN held = stream ? stream->EnterAccess() : FALSE;
    LeaveSlot(Direction);
    return held;
}

STDMETHODIMP_(VOID) CIsoMiniportWaveRT::ReleaseStream(ULONG Direction)
{
    CIsoMiniportWaveRTStream *stream = EnterSlot(Direction);
    if (stream) stream->LeaveAccess();
    LeaveSlot(Direction);
}

STDMETHODIMP_(VOID) CIsoMiniportWaveRT::HandOverSpan(ULONG Direction, ULONG Bytes)
{
    CIsoMiniportWaveRTStream *stream = EnterSlot(Direction);
    if (stream) stream->HandOverSpan(Bytes);
    LeaveSlot(Direction);
}

STDMETHODIMP_(VOID) CIsoMiniportWaveRT::TouchStream(ULONG Direction)
{
    CIsoMiniportWaveRTStream *stream = EnterSlot(Direction);
    // Passes through the stream's access gate without holding it.
    if (stream && stream->EnterAccess()) stream->LeaveAccess();
    LeaveSlot(Direction);
}

// ---- registration, power, modes, component id ----

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::UnregisterWaveSubdevice(PDEVICE_OBJECT DeviceObject)
{
    // The port is the subdevice being unregistered. The miniport's reference to it is dropped only
    // after success, so a failed attempt leaves `m_Port` in place for another try.
    if (!m_Port) return STATUS_UNSUCCESSFUL;
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = m_Port->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister);
    if (!NT_SUCCESS(status)) return status;
    PPORTWAVERT port = m_Port;
    status = unregister->UnregisterSubdevice(DeviceObject, port);
    unregister->Release();
    if (NT_SUCCESS(status)) {
        m_Port = nullptr;
        port->Release();
    }
    return status;
}

VOID CIsoMiniportWaveRT::DropPort()
{
    // The adapter forgets this miniport, but the adapter reference is kept until `ForgetAdapter`
    // runs in the destructor.
    if (m_Adapter) static_cast<CUSBAudioAdapter *>(m_Adapter)->ClearMiniport(this);
    if (m_Port) {
        PPORTWAVERT port = m_Port;
        m_Port = nullptr;
        port->Release();
    }
}

STDMETHODIMP_(void) CIsoMiniportWaveRT::PowerChangeNotify(POWER_STATE PowerState)
{
    // A repeat of the current state does nothing.
    if ((ULONG)PowerState.DeviceState == m_PowerState) return;
    // Values outside D0–D3 are traced and leave `m_PowerState` unchanged.
    if (PowerState.DeviceState < PowerDeviceD0 || PowerState.DeviceState > PowerDeviceD3) {
        ISO_TRACE_ERROR("power state %u", (ULONG)PowerState.DeviceState);
        return;
    }
    // Calls in progress on either stream have left once each gate was passed.
    for (ULONG d = 0; d < 2; d++) {
        EnterSlot(d);
        LeaveSlot(d);
    }
    // `PowerDeviceD0` is 1 in `DEVICE_POWER_STATE`, so subtracting one traces D0 as "D0" and D3 as
    // "D3".
    ISO_TRACE_POWER("wave D%u", (ULONG)PowerState.DeviceState - 1);
    m_PowerState = PowerState.DeviceState;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::GetModes(ULONG Pin, GUID *SignalProcessingMode,
                                                     ULONG *NumSignalProcessingModes)
{
    // Signal processing modes come entirely from the adapter; with no adapter the call fails.
    if (!m_Adapter) return STATUS_INVALID_DEVICE_STATE;
    return m_Adapter->GetSignalProcessingModes(Pin, SignalProcessingMode, NumSignalProcessingModes);
}

NTSTATUS CIsoMiniportWaveRT::ComponentIdHandler(PPCPROPERTY_REQUEST Request)
{
    if (!Request || !Request->PropertyItem) return STATUS_INVALID_PARAMETER;
    if (Request->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID) return STATUS_INVALID_DEVICE_REQUEST;
    // Basic support goes to the shared helper, which reports GET and basic support.
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return PropertyBasicSupport(Request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, 0xFFFF,
                                    UsbAudioFlavour::Iso);
    // The size is checked before the verb, so a SET with a big enough buffer succeeds without
    // changing anything.
    if (!Request->Value || Request->ValueSize < sizeof(KSCOMPONENTID)) return STATUS_INVALID_PARAMETER;
    if (!(Request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_SUCCESS;
    RtlCopyMemory(Request->Value, &kComponentId, sizeof(KSCOMPONENTID));
    // Tells the caller how many bytes were written.
    Request->ValueSize = sizeof(KSCOMPONENTID);
    return STATUS_SUCCESS;
}
