// The adapter: start-up with the tuning values and device settings, direction claims, stream
// formats, opening and closing of directions, the fixed rate, the PCM/DSD mode, power and stop.
#include "adapter.h"
#include "deviceids.h"
#include "minwavert.h"
#include "isotrace.h"

namespace {

// Used both when the SampleRate value is absent and when the stored rate fails validation; in both
// cases it is written back to the device key.
constexpr ULONG kDefaultFixedRate = 44100;
// The only format tag that SelectDirectionFormat asks the model for when it picks a format by
// itself.
constexpr USHORT kTagPcm = 1;

// Bounds for one performance value: a value read as 0 takes defaultValue, and any other value is
// clamped into [smallest, largest].
struct TuningRow {
    ULONG defaultValue;
    ULONG smallest;
    ULONG largest;
};
// Transfers in flight are at least two, so one can complete while the next is queued.
constexpr TuningRow kTuning[4] = {{8, 1, 8}, {8, 2, 8}, {1, 1, 1}, {8, 2, 8}};

// One registry value of the performance key; absent or 0 takes the default, then it is bounded.
ULONG TuningValue(ULONG raw, const TuningRow &row)
{
    // Zero stands for both an absent value and an explicit 0, because ReadTuningPair's default is
    // 0. Example with the row {8, 2, 8}: raw 0 gives 8, raw 1 gives 2, raw 5 stays 5 and raw 20
    // gives 8.
    if (raw == 0) return row.defaultValue;
    if (raw < row.smallest) return row.smallest;
    return raw > row.largest ? row.largest : raw;
}

// Reads a pair of values with one query; on any failure both keep their defaults.
VOID ReadTuningPair(PCWSTR first, PCWSTR second, ULONG *a, ULONG *b)
{
    ULONG va = 0, vb = 0;
    // Two query entries plus a third entry left zeroed, which ends the table for
    // RtlQueryRegistryValues.
    RTL_QUERY_REGISTRY_TABLE table[3];
    RtlZeroMemory(table, sizeof(table));
    const ULONG flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    // The type check makes a value stored with another registry type fail the query rather than be
    // copied into a ULONG. The default entry yields 0 when a value is absent.
    const ULONG type = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    ULONG zero = 0;
    table[0] = {nullptr, flags, const_cast<PWSTR>(first), &va, type, &zero, sizeof(zero)};
    table[1] = {nullptr, flags, const_cast<PWSTR>(second), &vb, type, &zero, sizeof(zero)};
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE,
                                             TEXT("\\Registry\\Machine\\SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio Performance"),
                                             table, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        // Both are reset because the query can fail after the first entry has already written va.
        va = vb = 0;
        ISO_TRACE_WARN("performance values %ws, %ws not read %!STATUS!", first, second, status);
    }
    *a = va;
    *b = vb;
}

}  // namespace

// The adapter is returned with one reference already taken, which the caller owns; if allocation
// fails, *adapter is left null.
NTSTATUS CreateUSBAudioAdapter(CUSBAudioAdapter **adapter)
{
    *adapter = new (g_IsoNonPagedPool, PCCR_POOL_TAG) CUSBAudioAdapter(nullptr);
    if (!*adapter) return STATUS_INSUFFICIENT_RESOURCES;
    (*adapter)->AddRef();
    return STATUS_SUCCESS;
}

// m_GateIdle starts signaled, so Stop does not wait when no channel call has entered. The session
// is bound to a null device here and bound again to the real device object in Init.
CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN outer) : CUnknown(outer)
{
    InitializeListHead(&m_RenderChunks);
    InitializeListHead(&m_CaptureChunks);
    KeInitializeEvent(&m_StoppingEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_GateIdle, NotificationEvent, TRUE);
    KeInitializeMutex(&m_FormatMutex, 0);
    KeInitializeMutex(&m_IoctlMutex, 0);
    m_Session.Init(this, nullptr);
    InitEngine();
}

// The engine and the filter are torn down before the model is deleted, because FreeFilter calls
// into the model. Chunks go back to the lookaside list before that list is deleted. The
// extension's back pointer is cleared only if it still names this adapter.
CUSBAudioAdapter::~CUSBAudioAdapter()
{
    FreeEngine();
    FreeFilter();
    FlushRenderChunks();
    FlushCaptureChunks();
    if (m_LookasideReady) ExDeleteNPagedLookasideList(&m_ChunkLookaside);
    IsoDeviceExtension *ext = IsoExtension(m_DeviceObject);
    if (ext && ext->Adapter == this) ext->Adapter = nullptr;
    if (m_Model) delete m_Model;
}

// Each supported interface is returned with a reference added. The DSD control interface is handed
// out only when m_DsdNativeCapable is set; otherwise it is refused, like any unknown IID, with
// STATUS_INVALID_PARAMETER.
NTSTATUS CUSBAudioAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown))
        *object = PVOID(PUNKNOWN(static_cast<IIsoAudioAdapter *>(this)));
    else if (IsEqualGUID(iid, IID_IIsoAudioAdapter))
        *object = PVOID(static_cast<IIsoAudioAdapter *>(this));
    else if (IsEqualGUID(iid, IID_IAdapterPowerManagement))
        *object = PVOID(static_cast<IAdapterPowerManagement *>(this));
    else if (IsEqualGUID(iid, IID_IIsoDsdNativeControl) && m_DsdNativeCapable)
        *object = PVOID(static_cast<IIsoDsdNativeControl *>(this));
    if (!*object) return STATUS_INVALID_PARAMETER;
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

// ---- start-up ----

VOID CUSBAudioAdapter::ReadPerformanceValues()
{
    // raw[0] to raw[3] map in order to RenderMs, RenderInFlight, CaptureMs and CaptureInFlight,
    // and each is bounded by the kTuning row of the same index.
    ULONG raw[4];
    ReadTuningPair(TEXT("param1"), TEXT("param2"), &raw[0], &raw[1]);
    ReadTuningPair(TEXT("param3"), TEXT("param4"), &raw[2], &raw[3]);
    m_Tuning.RenderMs = TuningValue(raw[0], kTuning[0]);
    m_Tuning.RenderInFlight = TuningValue(raw[1], kTuning[1]);
    m_Tuning.CaptureMs = TuningValue(raw[2], kTuning[2]);
    m_Tuning.CaptureInFlight = TuningValue(raw[3], kTuning[3]);
    ISO_TRACE_VALUE("tuning %u %u %u %u", m_Tuning.RenderMs, m_Tuning.RenderInFlight, m_Tuning.CaptureMs,
                    m_Tuning.CaptureInFlight);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT DeviceObject)
{
    // m_Initialized is set before any step that can fail, so a second call is refused even after a
    // failed first one.
    if (m_Initialized) return STATUS_INVALID_DEVICE_STATE;
    m_Initialized = TRUE;
    m_PhysicalDevice = PhysicalDeviceObject;
    m_DeviceObject = DeviceObject;
    m_Session.Init(this, DeviceObject);
    // Clearing the stopping event and reopening the gate let an adapter that was stopped accept
    // format, open, queue and channel calls again.
    KeClearEvent(&m_StoppingEvent);
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_GateLock, &irql);
        m_GateClosed = FALSE;
        KeReleaseSpinLock(&m_GateLock, irql);
    }
    ReadPerformanceValues();
    InitEngineSlots();

    // The lookaside list hands out the StreamChunk records that QueueChunk uses. NX allocation is
    // requested when the driver's pool is the no-execute pool. QueueChunk, FlushChunks and the
    // destructor check m_LookasideReady before they touch the list.
    ExInitializeNPagedLookasideList(&m_ChunkLookaside, nullptr, nullptr,
                                    g_IsoNonPagedPool == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0,
                                    sizeof(StreamChunk), USBA_POOL_TAG, 0);
    m_LookasideReady = TRUE;

    m_Model = new (g_IsoNonPagedPool, USBA_POOL_TAG) CUSBAudioIsoCL();
    if (!m_Model) return STATUS_INSUFFICIENT_RESOURCES;
    m_Model->SetVendorClassModels(kVendorClassModels, sizeof(kVendorClassModels) / sizeof(kVendorClassModels[0]));
    m_Model->SetAllInterfaceModels(kAllInterfaceModels, sizeof(kAllInterfaceModels) / sizeof(kAllInterfaceModels[0]));
    // Initialize and Configure must both succeed. If either fails, Init ends with that status and
    // leaves the model allocated for the destructor to delete.
    NTSTATUS status = m_Model->Initialize(PhysicalDeviceObject, 16, nullptr);
    if (NT_SUCCESS(status)) status = m_Model->Configure();
    if (!NT_SUCCESS(status)) {
        ISO_TRACE_ERROR("device model not started %!STATUS!", status);
        return status;
    }
    status = m_Model->InitializeIsoUrbLookaside(kMaxIsoPackets);
    if (!NT_SUCCESS(status)) return status;
    const USB_DEVICE_DESCRIPTOR &dd = m_Model->DeviceDescriptor();
    // The packet header setting is turned on only for the device whose vendor and product IDs
    // match kDeviceVendorA and kDeviceModelD.
    m_Model->SetPacketHeader(dd.idVendor == kDeviceVendorA && dd.idProduct == kDeviceModelD);
    m_CapturePaced = m_Model->IsCapturePaced();

    // A DSDNativeModeSupported value in the device key decides the capability outright. Without
    // that value, the device is probed by setting mode 0, and success counts as capable.
    ULONG capable = 0;
    if (NT_SUCCESS(ReadDeviceKeyDword(PhysicalDeviceObject, TEXT("DSDNativeModeSupported"), &capable)))
        m_DsdNativeCapable = capable != 0;
    else
        m_DsdNativeCapable = NT_SUCCESS(m_Model->SetDsdNativeMode(0));
    ULONG dump = 0;
    // gDumpCapture is copied into the global only when the value is present; otherwise the global
    // keeps its current value.
    if (NT_SUCCESS(ReadDeviceKeyDword(PhysicalDeviceObject, TEXT("gDumpCapture"), &dump))) g_DumpCapture = (LONG)dump;

    // A render-only device has RenderMs capped at 4, so the default 8 becomes 4 while values from
    // 1 to 4 stay as they are.
    StreamingInterface *render = m_Model->GetStreamingInterface(kIsoRender);
    StreamingInterface *capture = m_Model->GetStreamingInterface(kIsoCapture);
    // Worked example for the loop below: with RenderMs 1, CaptureMs 1 and RenderInFlight 2, the
    // check gives (2-1)*1 = 1 < 3, so the count rises to 3, then to 4, and stops at 3*1 = 3. With
    // the defaults 8, 1 and 8 the product is 56 and nothing changes. The loop also stops at the
    // row's largest value, 8.
    m_Duplex = render && capture;
    // The device's own copy: another device's start leaves it as it is.
    if (render && !capture && m_Tuning.RenderMs > 4) m_Tuning.RenderMs = 4;
    // Capture-clocked render mixes each capture transfer's frames a capture transfer ahead into
    // transfers already queued; the queue beyond the one on the wire must hold that, the frames
    // themselves and a capture transfer of margin, or frames are lost. Fewer transfers in flight
    // leave the render offset's window empty, so they are raised until it is not.
    if (m_Duplex)
        while ((m_Tuning.RenderInFlight - 1) * m_Tuning.RenderMs < 3 * m_Tuning.CaptureMs &&
               m_Tuning.RenderInFlight < kTuning[1].largest)
            m_Tuning.RenderInFlight++;
    // With exclusive directions, AcquireDirections grants at most one claim per direction.
    m_ExclusiveDirections = TRUE;

    // Only a shared-clock device gets a fixed rate. Otherwise m_FixedRate is 0, which turns off
    // the rate pinning in GetFormatCaps and CheckDataRange.
    if (m_Model->SharedClock()) {
        ULONG rate = 0;
        status = ReadDeviceKeyDword(PhysicalDeviceObject, TEXT("SampleRate"), &rate);
        // A missing value is created as 44100, and Init fails only if that write fails; any other
        // read error ends Init.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            rate = kDefaultFixedRate;
            status = WriteDeviceKeyDword(PhysicalDeviceObject, TEXT("SampleRate"), rate);
            if (!NT_SUCCESS(status)) return status;
        } else if (!NT_SUCCESS(status)) {
            ISO_TRACE_ERROR("SampleRate not read %!STATUS!", status);
            return status;
        }
        status = m_Model->ValidateSampleRate(rate);
        // An unsupported stored rate falls back to 44100, and a failed write-back is only traced;
        // any other validation failure ends Init.
        if (status == STATUS_INVALID_PARAMETER) {
            ISO_TRACE_WARN("SampleRate %u not supported; 44100", rate);
            rate = kDefaultFixedRate;
            if (!NT_SUCCESS(WriteDeviceKeyDword(PhysicalDeviceObject, TEXT("SampleRate"), rate)))
                ISO_TRACE_WARN("SampleRate not written back");
        } else if (!NT_SUCCESS(status)) {
            return status;
        }
        m_FixedRate = rate;
        // If the device refuses the rate, m_FixedRate keeps it anyway and Init does not fail.
        if (!NT_SUCCESS(m_Model->SetSampleRate(rate))) ISO_TRACE_WARN("rate %u not set on the device", rate);
    } else {
        m_FixedRate = 0;
    }

    // The transfer mode stored by the panel; 0 when it cannot be read.
    ULONG mode = 0, zero = 0;
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    // This is the same direct, type-checked read as in ReadTuningPair: the zeroed second entry
    // ends the table, and an absent value reads as 0.
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, const_cast<PWSTR>(TEXT("xfermode")),
                &mode, (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD, &zero, sizeof(zero)};
    if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE,
                                           TEXT("\\Registry\\Machine\\SYSTEM\\SOFTWARE\\QMB\\{16F83A1D-521B-4D0D-BD32-B1AB9F78D682}"),
                                           table, nullptr, nullptr)))
        mode = 0;
    // A stored mode the device does not know is refused as the channel refuses it, not cut to 16 bits.
    if (mode > ISO_TRANSFER_MODE_MAX)
        m_StartupModeStatus = FALSE;
    else
        m_StartupModeStatus = NT_SUCCESS(m_Model->SetTransferMode((USHORT)mode)) ? TRUE : FALSE;
    // A refused mode is recorded in m_StartupModeStatus and traced, but Init still returns
    // success.
    if (!m_StartupModeStatus) ISO_TRACE_WARN("transfer mode %u refused", mode);
    return STATUS_SUCCESS;
}

// ---- claims ----

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::AcquireDirections(BOOLEAN Capture, BOOLEAN Render, BOOLEAN Dsd)
{
    KIRQL irql;
    // The checks and the count updates happen under one spin lock, so two callers cannot both pass
    // the checks for the same direction.
    KeAcquireSpinLock(&m_ClaimLock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    // A held DSD claim blocks every request. A DSD request needs both directions to be unclaimed.
    // With exclusive directions, each requested direction must be unclaimed. Example: while one
    // render claim is held, a render-only request is refused and a capture-only request is
    // granted.
    if (m_DsdClaim)
        status = STATUS_DEVICE_BUSY;
    else if (Dsd && (m_CaptureClaims > 0 || m_RenderClaims > 0))
        status = STATUS_DEVICE_BUSY;
    else if (m_ExclusiveDirections && ((Capture && m_CaptureClaims > 0) || (Render && m_RenderClaims > 0)))
        status = STATUS_DEVICE_BUSY;
    if (NT_SUCCESS(status)) {
        if (Capture) m_CaptureClaims++;
        if (Render) m_RenderClaims++;
        m_DsdClaim = Dsd ? 1 : 0;
    }
    KeReleaseSpinLock(&m_ClaimLock, irql);
    return status;
}

// Counts never go below zero; releasing a direction with no claim is only traced. The DSD flag is
// cleared on every call, whatever directions are passed.
STDMETHODIMP_(VOID) CUSBAudioAdapter::ReleaseDirections(BOOLEAN Capture, BOOLEAN Render)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_ClaimLock, &irql);
    if (Capture) {
        if (m_CaptureClaims > 0) m_CaptureClaims--;
        else ISO_TRACE_ERROR("capture claim released twice");
    }
    if (Render) {
        if (m_RenderClaims > 0) m_RenderClaims--;
        else ISO_TRACE_ERROR("render claim released twice");
    }
    if (m_DsdClaim && (m_CaptureClaims || m_RenderClaims)) ISO_TRACE_WARN("DSD claim cleared with claims left");
    m_DsdClaim = 0;
    KeReleaseSpinLock(&m_ClaimLock, irql);
}

STDMETHODIMP_(VOID) CUSBAudioAdapter::SetMiniport(IIsoMiniportWaveRT *Miniport) { m_Miniport = Miniport; }

// ---- formats ----

BOOLEAN CUSBAudioAdapter::Stopping() const
{
    // This is true from Stop until the next Init clears the event; the format, open and queue
    // paths test it to refuse work.
    return KeReadStateEvent(const_cast<PKEVENT>(&m_StoppingEvent)) != 0;
}

VOID CUSBAudioAdapter::AcquireFormatMutex()
{
    // This is a kernel mutex, so the thread that owns it may acquire it again. OpenDirection and
    // CloseDirection rely on this when they call themselves for capture while holding it. Each
    // acquire needs a matching ReleaseFormatMutex.
    KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, nullptr);
}

VOID CUSBAudioAdapter::ReleaseFormatMutex() { KeReleaseMutex(&m_FormatMutex, FALSE); }

ULONG CUSBAudioAdapter::PinDirection(ULONG pin)
{
    // The first USB streaming terminal along the pin's path: an input terminal means render.
    const auto *pins = (const FilterPinEntry *)m_Filter.Pins;
    // A missing pin table or an out-of-range index counts as render.
    if (!pins || pin >= m_Filter.PinCount) return kIsoRender;
    PLIST_ENTRY start = const_cast<PLIST_ENTRY>(&pins[pin].Element.Path);
    PLIST_ENTRY e = start;
    // The path is a circular list, so the walk ends when it comes back to the pin's own element. A
    // path with no matching terminal also falls back to render.
    do {
        FilterPathElement *el = CONTAINING_RECORD(e, FilterPathElement, Path);
        if (el->IsPin && el->Entity && el->Entity->IsTerminal()) {
            auto *t = static_cast<CUSBAudioTerminal *>(el->Entity);
            if (t->GetTerminalType() == 0x0101) return t->IsInputTerminal() ? kIsoRender : kIsoCapture;
        }
        e = e->Flink;
    } while (e != start);
    return kIsoRender;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetPinFormatCaps(ULONG Pin, PULONG MaxChannels, PULONG MinBits,
                                                           PULONG MaxBits, PULONG MinRate, PULONG MaxRate)
{
    // The index is checked here because PinDirection indexes the pin table.
    if (Pin >= m_Filter.PinCount) return STATUS_INVALID_PARAMETER;
    return GetFormatCaps(PinDirection(Pin), MaxChannels, MinBits, MaxBits, MinRate, MaxRate);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetFormatCaps(ULONG Direction, PULONG MaxChannels, PULONG MinBits,
                                                        PULONG MaxBits, PULONG MinRate, PULONG MaxRate)
{
    if (Stopping()) return STATUS_DELETE_PENDING;
    NTSTATUS status = m_Model->GetFormatCaps(Direction, MaxChannels, MinBits, MaxBits, MinRate, MaxRate);
    if (!NT_SUCCESS(status)) return status;
    // MinBits is lowered to 8 whatever the model reports; for example, a device whose formats
    // start at 16 bits reports 8. A nonzero fixed rate replaces only MinRate.
    if (*MinBits > 8) *MinBits = 8;
    if (m_FixedRate) *MinRate = m_FixedRate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetStreamFormat(ULONG Direction, USHORT FormatTag, ULONG Channels,
                                                          ULONG Bits, ULONG Rate)
{
    if (Stopping()) return STATUS_DELETE_PENDING;
    // Any nonzero Direction is folded to 1; d indexes m_Requested and m_FormatSet.
    ULONG d = Direction ? 1 : 0;
    // The direction's queued chunks are freed before the mutex is taken, so chunks queued under
    // the old format are gone before the format changes.
    if (d == kIsoRender)
        FlushRenderChunks();
    else
        FlushCaptureChunks();
    AcquireFormatMutex();
    NTSTATUS status = STATUS_SUCCESS;
    StreamFormat &req = m_Requested[d];
    // An unchanged request skips the checks and the model query, yet it still succeeds and marks
    // the direction as set.
    if (FormatTag != req.FormatTag || Channels != req.Channels || Bits != req.BitsPerSample || Rate != req.Rate) {
        // While ASIO owns the device, only the fixed rate is accepted. On a shared clock, a rate
        // that differs from the other direction's set format is refused; for example, capture set
        // at 48000 makes render at 44100 return STATUS_NO_MATCH.
        if (m_AsioOwns && Rate != m_FixedRate) {
            status = STATUS_NO_MATCH;
        } else if (SharedClock() && m_FormatSet[1 - d] && m_Requested[1 - d].Rate != Rate) {
            status = STATUS_NO_MATCH;
        } else {
            status = m_Model->IsStreamingFormatSupported(d, FormatTag, Channels, Bits, Rate);
            if (NT_SUCCESS(status)) {
                req.FormatTag = FormatTag;
                req.Channels = Channels;
                req.BitsPerSample = Bits;
                req.Rate = Rate;
                // For example, 2 channels of 24 bits give 2 * 3 = 6 bytes per frame. A bit count
                // that is not a multiple of 8 is rounded down by the division.
                req.FrameBytes = Channels * (Bits / 8);
            }
        }
    }
    // The remembered rate and the format-set flag change under the same hold as the format.
    if (NT_SUCCESS(status)) {
        // Only a rate that differs from the fixed one is remembered. When SelectDirectionFormat
        // picks a format itself, it prefers this rate to the fixed rate.
        if (Rate != m_FixedRate) m_RememberedRate = Rate;
        m_FormatSet[d] = TRUE;
    }
    ReleaseFormatMutex();
    if (!NT_SUCCESS(status)) ISO_TRACE_WARN("format %u/%u/%u/%u refused %!STATUS!", FormatTag, Channels, Bits, Rate, status);
    return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::ResetStreamFormat(ULONG Direction, USHORT FormatTag, ULONG Channels,
                                                            ULONG Bits, ULONG Rate)
{
    // Clearing first drops the set flag and, unless implicit feedback keeps it, the stored
    // request, so the new format goes through SetStreamFormat's checks.
    ClearStreamFormat(Direction);
    return SetStreamFormat(Direction, FormatTag, Channels, Bits, Rate);
}

STDMETHODIMP_(VOID) CUSBAudioAdapter::ClearStreamFormat(ULONG Direction)
{
    ULONG d = Direction ? 1 : 0;
    AcquireFormatMutex();
    m_FormatSet[d] = FALSE;
    // With implicit feedback, both requested formats survive until neither direction is set, and
    // then both are zeroed; otherwise only this direction's format is zeroed.
    if (m_Model->HasImplicitFeedback()) {
        if (!m_FormatSet[0] && !m_FormatSet[1]) {
            RtlZeroMemory(&m_Requested[0], sizeof(StreamFormat));
            RtlZeroMemory(&m_Requested[1], sizeof(StreamFormat));
        }
    } else {
        RtlZeroMemory(&m_Requested[d], sizeof(StreamFormat));
    }
    // The remembered rate lasts only while at least one direction has a format set.
    if (!m_FormatSet[0] && !m_FormatSet[1]) m_RememberedRate = 0;
    ReleaseFormatMutex();
}

NTSTATUS CUSBAudioAdapter::SelectDirectionFormat(ULONG direction)
{
    ULONG d = direction ? 1 : 0;
    StreamFormat want = m_Requested[d];
    // The model picks a PCM format when the direction has no set format, and always for capture on
    // an implicit-feedback device. The rate it uses is the remembered one if there is one, else
    // the fixed rate.
    if (!m_FormatSet[d] || (d == kIsoCapture && m_Model->HasImplicitFeedback())) {
        ULONG rate = m_RememberedRate ? m_RememberedRate : m_FixedRate;
        ULONG ch = 0, bits = 0;
        NTSTATUS status = m_Model->FindFormatForRate(d, kTagPcm, rate, &ch, &bits);
        if (!NT_SUCCESS(status)) return status;
        want = {kTagPcm, ch, bits, rate, ch * (bits / 8)};
    }
    ULONG ms = d == kIsoRender ? m_Tuning.RenderMs : m_Tuning.CaptureMs;
    ULONG ch = 0, bits = 0, maxBytes = 0, nominal = 0, removable = 0, addable = 0;
    NTSTATUS status;
    // Only the capture-paced form reports nominal bytes and removable and addable frames;
    // otherwise those three are stored as 0.
    if (m_Model->IsCapturePaced()) {
        status = m_Model->SelectStreamingFormat(d, want.FormatTag, want.Channels, want.BitsPerSample, want.Rate, ms,
                                                &ch, &bits, &maxBytes, &nominal, &removable, &addable);
    } else {
        status = m_Model->SelectStreamingFormat(d, want.FormatTag, want.Channels, want.BitsPerSample, want.Rate, ms,
                                                &ch, &bits, &maxBytes);
    }
    if (!NT_SUCCESS(status)) return status;
    // m_Current keeps the wanted tag and rate but takes the channels and bits the model actually
    // chose, so it can differ from the request; frame bytes are recomputed from the chosen values.
    m_Current[d] = {want.FormatTag, ch, bits, want.Rate, ch * (bits / 8)};
    m_MaxTransferBytes[d] = maxBytes;
    m_NominalTransferBytes[d] = nominal;
    m_RemovableFrames[d] = removable;
    m_AddableFrames[d] = addable;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::ResetDirectionFormat(ULONG direction)
{
    ULONG ch, bits, bytes;
    return m_Model->SelectStreamingFormat(direction ? 1 : 0, 0, 0, 0, 0, 0, &ch, &bits, &bytes);
}

// ---- opening and closing directions ----
// Opening a direction puts its interface on its streaming alternate setting and starts the engine
// for it; closing stops the engine and returns the interface to zero bandwidth.

NTSTATUS CUSBAudioAdapter::StartDirection(ULONG d)
{
    // The stream thread is started before the direction is run, and what the open reports is the
    // result of WaitFirstCompletion.
    NTSTATUS status = StartStreamThread(d);
    if (!NT_SUCCESS(status)) return status;
    RunDirection(d);
    return WaitFirstCompletion(d, 10000);
}

NTSTATUS CUSBAudioAdapter::OpenOneDirection(ULONG d)
{
    // Any earlier stream thread of the direction is stopped before the stopping check and the
    // format selection, so the selection happens with the engine stopped.
    StopStreamThread(d);
    if (Stopping()) return STATUS_DELETE_PENDING;
    NTSTATUS status = STATUS_SUCCESS;
    // Render is selected again even when its interface still streams: the selection also sizes the render
    // transfers from this start's tuning values and sets the format the taps convert to.
    if (m_Model->GetAlternateSetting(d) == 0 || d == kIsoRender) status = SelectDirectionFormat(d);
    if (!NT_SUCCESS(status)) return status;
    // Render slots are prepared after the format is selected and before the direction starts.
    if (d == kIsoRender) PrepareRenderSlots();
    status = StartDirection(d);
    // A failed start stops the thread again; OpenDirection then resets the format.
    if (!NT_SUCCESS(status)) StopStreamThread(d);
    return status;
}

VOID CUSBAudioAdapter::CloseOneDirection(ULONG d)
{
    // The thread is stopped first; only then is the interface format reset and the direction's
    // queued chunks freed.
    StopStreamThread(d);
    ResetDirectionFormat(d);
    if (d == kIsoRender)
        FlushRenderChunks();
    else
        FlushCaptureChunks();
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::OpenDirection(ULONG Direction)
{
    ULONG d = Direction ? 1 : 0;
    // The format mutex serializes opens and closes with format changes, and it stays held across
    // the whole stream start-up.
    AcquireFormatMutex();
    NTSTATUS status = STATUS_SUCCESS;
    // On a duplex device, the two open counts move together and must be equal; if they differ, the
    // call fails with STATUS_UNSUCCESSFUL. Any open after the first only raises both counts.
    if (m_Duplex) {
        if (m_CaptureOpen != m_RenderOpen) {
            status = STATUS_UNSUCCESSFUL;
        } else if (m_CaptureOpen > 0) {
            m_CaptureOpen++;
            m_RenderOpen++;
        } else {
            StopStreamThread(kIsoRender);
            StopStreamThread(kIsoCapture);
            if (Stopping()) {
                status = STATUS_DELETE_PENDING;
            } else {
                // Capture's format is selected before render's. Capture is run and waited on for
                // its first completion before render is run, in line with the capture-clocked
                // render described in Init.
                status = SelectDirectionFormat(kIsoCapture);
                if (NT_SUCCESS(status)) status = SelectDirectionFormat(kIsoRender);
                if (NT_SUCCESS(status)) {
                    PrepareRenderSlots();
                    status = StartStreamThread(kIsoCapture);
                    if (NT_SUCCESS(status)) status = StartStreamThread(kIsoRender);
                }
                if (NT_SUCCESS(status)) {
                    RunDirection(kIsoCapture);
                    status = WaitFirstCompletion(kIsoCapture, 10000);
                }
                if (NT_SUCCESS(status)) {
                    RunDirection(kIsoRender);
                    status = WaitFirstCompletion(kIsoRender, 10000);
                }
            }
            if (NT_SUCCESS(status)) {
                m_CaptureOpen++;
                m_RenderOpen++;
            } else if (status != STATUS_DELETE_PENDING) {
                StopStreamThread(kIsoRender);
                StopStreamThread(kIsoCapture);
                ResetDirectionFormat(kIsoRender);
                ResetDirectionFormat(kIsoCapture);
            }
        }
    } else {
        // A nonzero d picks the capture count. Further opens of a direction that is already open
        // only count.
        LONG &count = d ? m_CaptureOpen : m_RenderOpen;
        if (count > 0) {
            count++;
        } else {
            bool openedCapture = false;
            // On an implicit-feedback device, render's first open first opens capture through
            // OpenDirection itself, re-entering the held format mutex; capture's own open count is
            // raised by that call.
            if (d == kIsoRender && m_Model->HasImplicitFeedback()) {
                status = OpenDirection(kIsoCapture);
                openedCapture = NT_SUCCESS(status);
            }
            if (NT_SUCCESS(status)) status = OpenOneDirection(d);
            if (NT_SUCCESS(status)) {
                count++;
            } else {
                // On failure, the direction's format is reset, and a capture opened here is closed
                // again, which lowers its count back.
                ResetDirectionFormat(d);
                if (openedCapture) CloseDirection(kIsoCapture);
            }
        }
    }
    ReleaseFormatMutex();
    if (!NT_SUCCESS(status)) ISO_TRACE_ERROR("direction %u not opened %!STATUS!", d, status);
    return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::CloseDirection(ULONG Direction)
{
    ULONG d = Direction ? 1 : 0;
    AcquireFormatMutex();
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Duplex) {
        if (m_CaptureOpen != m_RenderOpen) {
            status = STATUS_UNSUCCESSFUL;
        } else if (m_CaptureOpen == 0) {
            ISO_TRACE_WARN("closing a closed duplex device");
        } else if (--m_CaptureOpen, --m_RenderOpen == 0) {
            StopStreamThread(kIsoRender);
            StopStreamThread(kIsoCapture);
            ResetDirectionFormat(kIsoRender);
            ResetDirectionFormat(kIsoCapture);
            FlushCaptureChunks();
            FlushRenderChunks();
        }
    } else {
        LONG &count = d ? m_CaptureOpen : m_RenderOpen;
        // Closing a direction that is already closed does nothing. On an implicit-feedback device,
        // the last render close also drops the capture open that OpenDirection took for it.
        if (count > 0 && --count == 0) {
            CloseOneDirection(d);
            if (d == kIsoRender && m_Model->HasImplicitFeedback()) CloseDirection(kIsoCapture);
        }
    }
    ReleaseFormatMutex();
    return status;
}

// ---- WDM buffer queues ----

VOID CUSBAudioAdapter::QueueChunk(LIST_ENTRY *queue, KSPIN_LOCK *lock, PVOID address, ULONG length)
{
    // While stopping, or before the lookaside list exists, chunks are dropped without a trace.
    if (Stopping() || !m_LookasideReady) return;
    auto *chunk = (StreamChunk *)ExAllocateFromNPagedLookasideList(&m_ChunkLookaside);
    if (!chunk) {
        ISO_TRACE_ERROR("chunk of %u bytes dropped", length);
        return;
    }
    // Only the caller's address is recorded: Start and Current both begin there, with the full
    // length left.
    chunk->Start = chunk->Current = (PUCHAR)address;
    chunk->BytesLeft = length;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    // Chunks are appended at the tail under the queue's own lock, so each queue keeps the order of
    // arrival.
    InsertTailList(queue, &chunk->Link);
    KeReleaseSpinLock(lock, irql);
}

VOID CUSBAudioAdapter::FlushChunks(LIST_ENTRY *queue, KSPIN_LOCK *lock)
{
    // Only the chunk records are freed; the buffers they point at are not touched.
    if (!m_LookasideReady) return;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    while (!IsListEmpty(queue)) {
        PLIST_ENTRY e = RemoveHeadList(queue);
        ExFreeToNPagedLookasideList(&m_ChunkLookaside, CONTAINING_RECORD(e, StreamChunk, Link));
    }
    KeReleaseSpinLock(lock, irql);
}

STDMETHODIMP_(VOID) CUSBAudioAdapter::QueueRenderChunk(PVOID Address, ULONG Length)
{
    QueueChunk(&m_RenderChunks, &m_RenderChunkLock, Address, Length);
}
STDMETHODIMP_(VOID) CUSBAudioAdapter::QueueCaptureChunk(PVOID Address, ULONG Length)
{
    QueueChunk(&m_CaptureChunks, &m_CaptureChunkLock, Address, Length);
}
STDMETHODIMP_(VOID) CUSBAudioAdapter::FlushRenderChunks() { FlushChunks(&m_RenderChunks, &m_RenderChunkLock); }
STDMETHODIMP_(VOID) CUSBAudioAdapter::FlushCaptureChunks() { FlushChunks(&m_CaptureChunks, &m_CaptureChunkLock); }

// ---- the channel gate ----

BOOLEAN CUSBAudioAdapter::EnterChannel()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_GateLock, &irql);
    BOOLEAN admitted = !m_GateClosed;
    // m_GateCalls counts the channel calls inside the gate. The first caller to enter clears
    // m_GateIdle and the last to leave sets it, which is what Stop waits on. Once Stop closes the
    // gate, entry returns FALSE while calls already inside finish.
    if (admitted && m_GateCalls++ == 0) KeClearEvent(&m_GateIdle);
    KeReleaseSpinLock(&m_GateLock, irql);
    return admitted;
}

VOID CUSBAudioAdapter::LeaveChannel()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_GateLock, &irql);
    // The zero check keeps a leave without a matching entry from wrapping the count.
    if (m_GateCalls > 0 && --m_GateCalls == 0) KeSetEvent(&m_GateIdle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_GateLock, irql);
}

NTSTATUS CUSBAudioAdapter::AsioOpen(IsoClientContext *context)
{
    if (!context) return STATUS_INVALID_PARAMETER;
    // A refused entry means Stop has closed the gate.
    if (!EnterChannel()) return STATUS_DELETE_PENDING;
    // The state change happens inside the gate, so Stop's wait cannot return in the middle of it.
    context->State = 1;
    LeaveChannel();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::AsioClose(IsoClientContext *context)
{
    // AsioClose does not enter the gate and accepts a null context.
    if (context) context->State = 0;
    return STATUS_SUCCESS;
}

// ---- stop ----

STDMETHODIMP_(VOID) CUSBAudioAdapter::Stop()
{
    // The stopping event is set first, so format, open and queue calls refuse work at once.
    // Closing the gate then refuses new channel calls, and the wait returns once the calls already
    // inside have left.
    KeSetEvent(&m_StoppingEvent, IO_NO_INCREMENT, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&m_GateLock, &irql);
    m_GateClosed = TRUE;
    KeReleaseSpinLock(&m_GateLock, irql);
    KeWaitForSingleObject(&m_GateIdle, Executive, KernelMode, FALSE, nullptr);
    // Handle states and the owner flag stay; the session lets go of the device.
    AcquireIoctlMutex();
    m_Session.Stop();
    m_Session.Unprepare();
    ReleaseIoctlMutex();
    // Each close lowers a count; the loops are bounded by the counts seen at the start.
    for (LONG n = m_RenderOpen; n > 0 && m_RenderOpen > 0; n--) CloseDirection(kIsoRender);
    for (LONG n = m_CaptureOpen; n > 0 && m_CaptureOpen > 0; n--) CloseDirection(kIsoCapture);
}

// ---- filter, data ranges, modes ----

STDMETHODIMP_(PPCFILTER_DESCRIPTOR) CUSBAudioAdapter::GetFilterDescriptor()
{
    // The result stays null until a build has succeeded.
    return m_FilterBuilt ? &m_Filter : nullptr;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::BuildFilter()
{
    // A rebuild frees any earlier filter first, and the automation table is handed to the model
    // before it builds.
    FreeFilter();
    m_Model->SetFilterAutomation(&IsoFilterAutomation, IsoNodePropertyHandler);
    NTSTATUS status = m_Model->BuildFilter(&m_Filter);
    m_FilterBuilt = NT_SUCCESS(status);
    if (!m_FilterBuilt) return status;
    // The categories the wave filter is published under; the model leaves them to its user.
    static const GUID duplex[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE, KSCATEGORY_REALTIME};
    static const GUID render[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_REALTIME};
    static const GUID capture[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, KSCATEGORY_REALTIME};
    bool hasRender = m_Model->GetStreamingInterface(kIsoRender) != nullptr;
    bool hasCapture = m_Model->GetStreamingInterface(kIsoCapture) != nullptr;
    // The list is chosen by which streaming interfaces exist, and a device with neither gets the
    // capture list. CategoryCount must match the chosen list's length.
    const GUID *list = hasRender && hasCapture ? duplex : hasRender ? render : capture;
    m_Filter.Categories = list;
    m_Filter.CategoryCount = list == duplex ? 4 : 3;
    return status;
}

STDMETHODIMP_(VOID) CUSBAudioAdapter::FreeFilter()
{
    if (!m_Model) return;
    // Pins and nodes are checked too, so whatever m_Filter holds is freed even when no build
    // succeeded.
    if (m_FilterBuilt || m_Filter.Pins || m_Filter.Nodes) m_Model->FreeFilter(&m_Filter);
    m_FilterBuilt = FALSE;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::CheckDataRange(ULONG Pin, PULONG Channels, PULONG MinBits, PULONG MaxBits,
                                                         PULONG MinRate, PULONG MaxRate)
{
    // Every output pointer is required, and the pin index is checked before PinDirection uses it.
    if (Pin >= m_Filter.PinCount || !Channels || !MinBits || !MaxBits || !MinRate || !MaxRate)
        return STATUS_INVALID_PARAMETER;
    ULONG d = PinDirection(Pin);
    AcquireFormatMutex();
    NTSTATUS status;
    // With a fixed rate, both ends of the range must equal it; for example, a fixed 48000 refuses
    // 44100–48000 and passes 48000–48000 on to the model.
    if (m_FixedRate && (*MinRate != m_FixedRate || *MaxRate != m_FixedRate))
        status = STATUS_NO_MATCH;
    else
        status = m_Model->FindDataRange(d, Channels, MinBits, MaxBits, MinRate, MaxRate);
    ReleaseFormatMutex();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetSignalProcessingModes(ULONG Pin, GUID *Modes, PULONG Count)
{
    if (!Count) return STATUS_INVALID_PARAMETER;
    // Count is set to 0 on refusal, so the caller reads no modes.
    if (Pin >= m_Filter.PinCount) {
        *Count = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (m_Filter.Pins[Pin].KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
        *Count = 0;
        return STATUS_NOT_SUPPORTED;
    }
    // A non-null Modes with Count 0 is a size query, answered with 1 and STATUS_BUFFER_TOO_SMALL.
    // A null Modes only reports the count. The raw mode is the only one returned.
    if (Modes && *Count == 0) {
        *Count = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Modes) *Modes = AUDIO_SIGNALPROCESSINGMODE_RAW;
    *Count = 1;
    return STATUS_SUCCESS;
}

// ---- rates and the PCM/DSD mode ----

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetDsdNative(USHORT Value)
{
    // A device without native DSD accepts only 0, and does nothing for it.
    if (!m_DsdNativeCapable) return Value ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    if (Value > 1) return STATUS_INVALID_PARAMETER;
    // An unchanged value returns without taking the mutex or checking for open directions.
    if (Value == m_Model->GetDsdNativeMode()) return STATUS_SUCCESS;
    AcquireFormatMutex();
    // The mode changes only when no direction is open. The check runs under the format mutex, so
    // no open can start in between.
    NTSTATUS status = (m_RenderOpen > 0 || m_CaptureOpen > 0) ? STATUS_DEVICE_BUSY : m_Model->SetDsdNativeMode(Value);
    ReleaseFormatMutex();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetFixedRate(PULONG Rate)
{
    if (!Rate) return STATUS_INVALID_PARAMETER;
    *Rate = m_FixedRate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetFixedRate(ULONG Rate)
{
    if (!SharedClock()) return STATUS_INVALID_DEVICE_REQUEST;
    // There is nothing to do when the rate is already the fixed rate and no different rate is
    // remembered.
    if (Rate == m_FixedRate && (m_RememberedRate == 0 || m_RememberedRate == Rate)) return STATUS_SUCCESS;
    if (!NT_SUCCESS(m_Model->ValidateSampleRate(Rate))) return STATUS_INVALID_PARAMETER;
    // A rate without a subdevice name would leave the device with no endpoint at all.
    if (!WaveSubdeviceName(Rate)) return STATUS_INVALID_PARAMETER;
    // All checks run before the unregister, so a refused rate leaves the current subdevice
    // registered.
    if (!m_Miniport) return STATUS_DEVICE_NOT_READY;
    NTSTATUS status = m_Miniport->UnregisterWaveSubdevice(m_DeviceObject);
    if (!NT_SUCCESS(status)) {
        ISO_TRACE_ERROR("wave subdevice not unregistered %!STATUS!", status);
        return status;
    }
    // From here on the subdevice is unregistered, so the failure path below registers one again.
    m_Miniport = nullptr;

    AcquireFormatMutex();
    ULONG oldRate = m_FixedRate, oldRemembered = m_RememberedRate;
    // The remembered rate is cleared along with the switch, so formats that SelectDirectionFormat
    // picks later use the new fixed rate.
    m_RememberedRate = 0;
    m_FixedRate = Rate;
    // Failures to set the device rate or to store it in the key are only traced.
    if (!NT_SUCCESS(m_Model->SetSampleRate(Rate))) ISO_TRACE_WARN("rate %u not set on the device", Rate);
    if (!NT_SUCCESS(WriteDeviceKeyDword(m_PhysicalDevice, TEXT("SampleRate"), Rate)))
        ISO_TRACE_WARN("SampleRate not written");
    ReleaseFormatMutex();

    status = InstallWaveSubdevice(m_DeviceObject, this);
    if (!NT_SUCCESS(status)) {
        // The endpoint comes back under its old name rather than not at all.
        ISO_TRACE_ERROR("subdevice for %u not registered %!STATUS!", Rate, status);
        AcquireFormatMutex();
        m_FixedRate = oldRate;
        m_RememberedRate = oldRemembered;
        m_Model->SetSampleRate(oldRate);
        WriteDeviceKeyDword(m_PhysicalDevice, TEXT("SampleRate"), oldRate);
        ReleaseFormatMutex();
        if (!NT_SUCCESS(InstallWaveSubdevice(m_DeviceObject, this)))
            ISO_TRACE_ERROR("subdevice for %u not registered again", oldRate);
    }
    // On failure, the install's status is returned even when the old rate's subdevice was
    // registered again.
    return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetRateRange(PULONG Minimum, PULONG Maximum)
{
    if (!Minimum || !Maximum) return STATUS_INVALID_PARAMETER;
    // The range comes from render's interface when there is one, else from capture's; the channel
    // and bit bounds are discarded.
    ULONG d = m_Model->GetStreamingInterface(kIsoRender) ? kIsoRender : kIsoCapture;
    if (!m_Model->GetStreamingInterface(d)) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG ch, lo, hi;
    return m_Model->GetFormatCaps(d, &ch, &lo, &hi, Minimum, Maximum);
}


// ---- power ----

STDMETHODIMP_(void) CUSBAudioAdapter::PowerChangeState(POWER_STATE NewState)
{
    // Only a change of state does anything. The trace subtracts 1 from the DEVICE_POWER_STATE
    // value, in which PowerDeviceD0 is 1, so PowerDeviceD3 prints as D3.
    if (NewState.DeviceState == m_PowerState) return;
    m_PowerState = NewState.DeviceState;
    ISO_TRACE_POWER("device power D%u", (ULONG)NewState.DeviceState - 1);
    // Work is done only on the return to D0: both directions' formats are reset, and on capable
    // devices the DSD mode is restored. Other states are only recorded.
    if (NewState.DeviceState != PowerDeviceD0 || !m_Model) return;
    ResetDirectionFormat(kIsoRender);
    ResetDirectionFormat(kIsoCapture);
    if (m_DsdNativeCapable && !NT_SUCCESS(m_Model->RestoreDsdNativeMode()))
        ISO_TRACE_ERROR("PCM/DSD mode not restored");
}

// Every proposed power change is accepted.
STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::QueryPowerChangeState(POWER_STATE) { return STATUS_SUCCESS; }

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps)
{
    if (caps) {
        // Surprise removal is marked as acceptable; the reported latencies are only traced.
        caps->SurpriseRemovalOK = TRUE;
        ISO_TRACE_POWER("latencies D1 %u D2 %u D3 %u", caps->D1Latency, caps->D2Latency, caps->D3Latency);
    }
    return STATUS_SUCCESS;
}
