// The adapter's KS queries: node volume and mute, pin formats and modes, filter, data ranges,
// serial string, positions and pipe information.
#include "adapter.h"
#include "minwavert.h"
#include "blktrace.h"

namespace {

// The most negative LONG, treated here as silence. The device's -0x8000 maps to it and back, so
// silence survives a round trip through both conversions.
constexpr LONG kKsSilence = (LONG)0x80000000;

// Converts device 8.8 dB to KS 16.16 dB by scaling by 256. For example, 0x0180 (1.5 dB) becomes
// 0x18000. The device's lowest code -0x8000 is mapped to silence instead of -0x800000.
LONG DeviceToKsVolume(SHORT v)
{
    if (v == -0x8000) return kKsSilence;
    return (LONG)v * 256;
}

// 16.16 dB to the device's 8.8: nearest, ties up (floor of c/256 + 1/2), so a value the device can
// hold comes back unchanged.
SHORT KsToDeviceVolume(LONG c)
{
    if (c == kKsSilence) return -0x8000;
    // The sum is taken in 64 bits so values near the LONG maximum don't overflow. The arithmetic
    // shift floors, so c = 0x18080 gives 0x181 and c = -384 (-1.5 device steps) gives (-256)>>8 =
    // -1.
    LONGLONG v = ((LONGLONG)c + 128) >> 8;
    // Out-of-range results saturate instead of wrapping. Any KS value below about -128 dB
    // collapses to -0x8000, the code the device reads as silence.
    if (v > 0x7FFF) v = 0x7FFF;
    if (v < -0x8000) v = -0x8000;
    return (SHORT)v;
}

// Nearest multiple of the resolution, halves away from zero, in 64 bits.
LONGLONG RoundToResolution(LONGLONG c, LONGLONG r)
{
    // Integer division truncates toward zero, so adding half a step in the value's own sign rounds
    // halves away from zero. With r = 256, c = 384 gives 512 and c = -384 gives -512.
    // KsToDeviceVolume, by contrast, would give -256 here.
    if (c >= 0) return (c + r / 2) / r * r;
    return (c - r / 2) / r * r;
}

}  // namespace

// Entries are PinSize bytes apart, so indexing uses that stride rather than the size of
// FilterPinEntry. The result is null when there is no miniport, the description fails or has no
// pins, or pin is out of range.
const FilterPinEntry *StreamingAdapter::FindPin(ULONG pin)
{
    PUSBMINIPORTWAVERT miniport = m_Miniport;
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (!miniport || !NT_SUCCESS(miniport->GetDescription(&filter)) || !filter || !filter->Pins) return nullptr;
    if (pin >= filter->PinCount) return nullptr;
    return (const FilterPinEntry *)((const UCHAR *)filter->Pins + (SIZE_T)pin * filter->PinSize);
}

// Nodes follow the same pattern as FindPin, using NodeSize as the stride and NodeCount as the
// bound.
const FilterNodeEntry *StreamingAdapter::FindNode(ULONG node)
{
    PUSBMINIPORTWAVERT miniport = m_Miniport;
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (!miniport || !NT_SUCCESS(miniport->GetDescription(&filter)) || !filter || !filter->Nodes) return nullptr;
    if (node >= filter->NodeCount) return nullptr;
    return (const FilterNodeEntry *)((const UCHAR *)filter->Nodes + (SIZE_T)node * filter->NodeSize);
}

// Walks the circular path list from the pin's own element and decides on the first terminal of
// type 0x0101. An input terminal of that type gives render, an output terminal gives capture. An
// unknown pin, a path with no such terminal, or a null link all default to render.
ULONG StreamingAdapter::PinToDirection(ULONG pin)
{
    const FilterPinEntry *entry = FindPin(pin);
    if (!entry) return kRender;
    const LIST_ENTRY *start = &entry->Element.Path;
    const LIST_ENTRY *e = start;
    do {
        const FilterPathElement *element = CONTAINING_RECORD(e, FilterPathElement, Path);
        CUSBAudioEntity *entity = element->Entity;
        if (entity && entity->IsTerminal()) {
            auto *terminal = static_cast<CUSBAudioTerminal *>(entity);
            if (terminal->GetTerminalType() == 0x0101) return terminal->IsInputTerminal() ? kRender : kCapture;
        }
        e = e->Flink;
    } while (e && e != start);
    return kRender;
}

// The rate is the fixed rate when the clock is shared, otherwise the remembered rate. Channels and
// bits come from the device's largest format at that rate. When no range holds the rate, the
// failure is only traced, Channels and Bits keep what the caller passed in, and success is still
// returned.
NTSTATUS StreamingAdapter::GetPinDefaultFormat(ULONG Pin, PULONG Channels, PULONG Bits, PULONG Rate)
{
    if (!Channels || !Bits || !Rate) return STATUS_INVALID_PARAMETER;
    ULONG direction = PinToDirection(Pin);
    *Rate = HasSharedClock() ? m_FixedRate : m_RememberedRate;
    ULONG channels = 0, bits = 0;
    NTSTATUS status = m_Device->GetMaxFormatForRate(direction, *Rate, &channels, &bits);
    if (NT_SUCCESS(status)) {
        *Channels = channels;
        *Bits = bits;
    } else {
        BLK_TRACE_ERROR("pin %u: no range holds %u Hz", Pin, *Rate);
    }
    // The default is at most stereo, so a device whose largest format at the rate has 6 channels
    // reports 2.
    if (*Channels > 2) *Channels = 2;
    return STATUS_SUCCESS;
}

NTSTATUS StreamingAdapter::IntersectPinFormat(ULONG Pin, PULONG Channels, PULONG MinimumBits, PULONG MaximumBits,
                                              PULONG MinimumRate, PULONG MaximumRate)
{
    if (!Channels || !MinimumBits || !MaximumBits || !MinimumRate || !MaximumRate) return STATUS_INVALID_PARAMETER;
    // The range lookup and the fixed-rate check run under the adapter mutex, so both see the same
    // m_FixedRate.
    AcquireMutex();
    ULONG direction = PinToDirection(Pin);
    NTSTATUS status = m_Device->FindDataRange(direction, Channels, MinimumBits, MaximumBits, MinimumRate, MaximumRate);
    // A nonzero fixed rate narrows the found range to that one rate. For example, 44100..96000
    // with a fixed 48000 becomes 48000..48000, while a fixed 32000 fails with STATUS_NO_MATCH and
    // leaves the found range in place.
    if (NT_SUCCESS(status) && m_FixedRate) {
        if (m_FixedRate < *MinimumRate || m_FixedRate > *MaximumRate) {
            BLK_TRACE_ERROR("fixed rate %u outside %u..%u", m_FixedRate, *MinimumRate, *MaximumRate);
            status = STATUS_NO_MATCH;
        } else {
            *MinimumRate = *MaximumRate = m_FixedRate;
        }
    }
    ReleaseMutex();
    return status;
}

// Uses a two-call size protocol. With Modes null, only the count of 1 is returned. With Modes set
// and *Count of 0, that same count comes back with STATUS_BUFFER_TOO_SMALL. Unknown pins and
// bridge pins report zero modes, and the one mode offered is raw.
NTSTATUS StreamingAdapter::GetPinModes(ULONG Pin, GUID *Modes, PULONG Count)
{
    if (!Count) return STATUS_INVALID_PARAMETER;
    const FilterPinEntry *entry = FindPin(Pin);
    if (!entry) {
        *Count = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (entry->Descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
        *Count = 0;
        return STATUS_NOT_SUPPORTED;
    }
    if (Modes) {
        if (*Count == 0) {
            *Count = 1;
            return STATUS_BUFFER_TOO_SMALL;
        }
        Modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    }
    *Count = 1;
    return STATUS_SUCCESS;
}

NTSTATUS StreamingAdapter::GetSampleRateRange(PULONG Minimum, PULONG Maximum)
{
    return m_Device->GetSampleRateRange(Minimum, Maximum);
}

// Zeroes the caller's descriptor, installs the miniport's filter automation and node handler on
// the device, and builds before choosing categories. The category arrays are static because the
// descriptor keeps pointing at them after return. Without a render interface the capture set is
// used.
NTSTATUS StreamingAdapter::BuildFilter(PPCFILTER_DESCRIPTOR Filter)
{
    if (!Filter) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(Filter, sizeof *Filter);
    m_Device->SetFilterAutomation(&CUSBMiniportWaveRT::FilterAutomation, CUSBMiniportWaveRT::NodePropertyHandler);
    NTSTATUS status = m_Device->BuildFilter(Filter);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("BuildFilter failed %!STATUS!", status);
        return status;
    }
    // The categories the wave filter is published under (the model leaves them to its user).
    static const GUID duplex[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE, KSCATEGORY_REALTIME};
    static const GUID render[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_REALTIME};
    static const GUID capture[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, KSCATEGORY_REALTIME};
    if (HasInterface(kRender) && HasInterface(kCapture)) {
        Filter->Categories = duplex;
        Filter->CategoryCount = SIZEOF_ARRAY(duplex);
    } else if (HasInterface(kRender)) {
        Filter->Categories = render;
        Filter->CategoryCount = SIZEOF_ARRAY(render);
    } else {
        Filter->Categories = capture;
        Filter->CategoryCount = SIZEOF_ARRAY(capture);
    }
    return status;
}

// Hands a descriptor filled by BuildFilter back to the device.
VOID StreamingAdapter::FreeFilter(PPCFILTER_DESCRIPTOR Filter)
{
    m_Device->FreeFilter(Filter);
}

// An iSerialNumber of zero means the device has no serial string, so the request fails with
// STATUS_NOT_FOUND without asking the device.
NTSTATUS StreamingAdapter::GetSerialString(USHORT Language, PVOID Buffer, ULONG Length)
{
    UCHAR index = m_Device->DeviceDescriptor().iSerialNumber;
    if (!index) return STATUS_NOT_FOUND;
    return m_Device->GetStringDescriptor(Language, Buffer, Length);
}

LONGLONG StreamingAdapter::GetStreamPosition(ULONG Direction)
{
    // Any nonzero Direction reads the capture progress; zero reads render.
    return Direction ? m_CaptureProgress.GetPosition() : m_RenderProgress.GetPosition();
}

NTSTATUS StreamingAdapter::GetDataRanges(ULONG Direction, PKSDATARANGE_AUDIO Ranges, PULONG Count)
{
    if (!Count) return STATUS_INVALID_PARAMETER;
    // With Ranges null, the device writes the needed count straight into *Count. With Ranges set,
    // *Count is the capacity going in and the number written coming out, passed through a local.
    // The device call's own status isn't looked at, so success is always returned.
    ULONG n = Ranges ? *Count : 0;
    m_Device->GetDataRanges(Direction, Ranges, Ranges ? &n : Count);
    if (Ranges) *Count = n;
    return STATUS_SUCCESS;
}

NTSTATUS StreamingAdapter::OpenPipeInfo(ULONG Direction, StreamPipeInfo *Info)
{
    if (!Info) return STATUS_INVALID_PARAMETER;
    // While no render stream runs (run count zero), render's format is selected first. A failed
    // selection is returned without reading Direction's pipe information.
    AcquireMutex();
    NTSTATUS status = STATUS_SUCCESS;
    // A running render direction already has its format: selecting it again would disturb it.
    if (m_RunCount[kRender] == 0) status = SelectDirectionFormat(kRender);
    if (NT_SUCCESS(status)) status = m_Device->GetPipeInfo(Direction, Info);
    ReleaseMutex();
    return status;
}

// ---- node properties ----

NTSTATUS StreamingAdapter::HandleNodeProperty(PPCPROPERTY_REQUEST Request)
{
    // ULONG(-1) names no node, so filter-level requests are refused. A node whose entity is not a
    // feature unit leaves unit null, and the volume and mute handlers then fail.
    if (!Request || !Request->PropertyItem) return STATUS_INVALID_PARAMETER;
    if (Request->Node == ULONG(-1)) return STATUS_UNSUCCESSFUL;
    const FilterNodeEntry *node = FindNode(Request->Node);
    CUSBAudioEntity *entity = node ? node->Element.Entity : nullptr;
    CUSBAudioFeatureUnit *unit =
        entity && entity->IsFeatureUnit() ? static_cast<CUSBAudioFeatureUnit *>(entity) : nullptr;
    // Only volume level and mute are handled; every other id fails.
    switch (Request->PropertyItem->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
        return VolumeProperty(Request, unit);
    case KSPROPERTY_AUDIO_MUTE:
        return MuteProperty(Request, unit);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

namespace {

ULONG LogicalChannels(CUSBAudioFeatureUnit *unit)
{
    // Logical channel i is device channel i+1, as the handlers pass i + 1. So a count of 3 gives 2
    // logical channels (device channels 1 and 2), and a count of 0 gives 0 instead of wrapping.
    ULONG count = unit->GetChannelCount();
    return count ? count - 1 : 0;
}

// The basic-support answer both node properties share; `member` fills one channel's stepping.
template <class Member>
NTSTATUS BasicSupport(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit *unit, ULONG vt, Member member)
{
    if (!unit) return STATUS_UNSUCCESSFUL;
    // The answer depends on the buffer size. Below a ULONG, the request fails with size 0. Below a
    // description, only the access flags are returned. Below the full size, the description alone
    // is returned, with DescriptionSize telling the caller how much to ask for.
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *(PULONG)request->Value = access;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    ULONG channels = LogicalChannels(unit);
    // With 2 logical channels, the full answer is one description, one members header and two
    // steppings laid out back to back.
    ULONG size = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                 channels * sizeof(KSPROPERTY_STEPPING_LONG);
    auto *description = (PKSPROPERTY_DESCRIPTION)request->Value;
    description->AccessFlags = access;
    description->DescriptionSize = size;
    description->PropTypeSet.Set = KSPROPTYPESETID_General;
    description->PropTypeSet.Id = vt;
    description->PropTypeSet.Flags = 0;
    description->MembersListCount = 1;
    description->Reserved = 0;
    if (request->ValueSize < size) {
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    auto *header = (PKSPROPERTY_MEMBERSHEADER)(description + 1);
    header->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    header->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    header->MembersCount = channels;
    // The multichannel flag makes steps[i] describe logical channel i. The first failing channel
    // aborts the answer with its status and leaves ValueSize as the caller passed it.
    header->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    auto *steps = (PKSPROPERTY_STEPPING_LONG)(header + 1);
    for (ULONG i = 0; i < channels; ++i) {
        NTSTATUS status = member(i, &steps[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    request->ValueSize = size;
    return STATUS_SUCCESS;
}

// The channel of a GET or SET: the instance's first LONG, which must name a logical channel
// (mute also takes -1, the master).
NTSTATUS RequestChannel(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit *unit, BOOLEAN allowMaster, PLONG channel)
{
    NTSTATUS status = PropertyValidateSize(request, sizeof(LONG), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    if (!unit || !request->Instance || request->InstanceSize < sizeof(LONG)) return STATUS_INVALID_PARAMETER;
    LONG c = *(const LONG *)request->Instance;
    LONG channels = (LONG)LogicalChannels(unit);
    // With 2 logical channels, volume accepts 0 and 1, and mute also accepts -1. A channel of 2
    // fails for both.
    if (c >= channels || c < (allowMaster ? -1 : 0)) return STATUS_INVALID_PARAMETER;
    *channel = c;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS StreamingAdapter::VolumeProperty(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit *unit)
{
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // Converts each logical channel's range and step into KS units. For example, a device
        // resolution of 0x0100 (1 dB) gives a SteppingDelta of 0x10000.
        return BasicSupport(request, unit, VT_I4, [&](ULONG i, PKSPROPERTY_STEPPING_LONG step) {
            SHORT minimum, maximum, resolution;
            NTSTATUS status = m_Device->GetVolumeRange(unit, i + 1, &minimum, &maximum, &resolution);
            if (!NT_SUCCESS(status)) return status;
            step->SteppingDelta = (ULONG)((LONG)resolution * 256);
            step->Reserved = 0;
            step->Bounds.SignedMinimum = DeviceToKsVolume(minimum);
            step->Bounds.SignedMaximum = DeviceToKsVolume(maximum);
            DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, BLK_MEMBER, "volume channel %u: %d..%d step %d", i,
                                step->Bounds.SignedMinimum, step->Bounds.SignedMaximum, (LONG)step->SteppingDelta);
            return STATUS_SUCCESS;
        });
    }
    // The channel is checked before anything is asked of the device.
    LONG channel = 0;
    NTSTATUS status = RequestChannel(request, unit, FALSE, &channel);
    if (!NT_SUCCESS(status)) return status;
    SHORT minimum, maximum, resolution;
    status = m_Device->GetVolumeRange(unit, (ULONG)channel + 1, &minimum, &maximum, &resolution);
    if (!NT_SUCCESS(status)) return status;
    LONG ksMin = DeviceToKsVolume(minimum), ksMax = DeviceToKsVolume(maximum);
    // A 64-bit step keeps the later modulo and rounding free of overflow.
    LONGLONG ksRes = (LONGLONG)resolution * 256;
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        SHORT value = 0;
        status = m_Device->GetVolume(unit, (ULONG)channel + 1, &value);
        LONG ks = DeviceToKsVolume(value);
        // A value that is off range or off the step grid is only traced and still returned. The
        // GetVolume status is returned after the value has been written.
        if (ks < ksMin || ks > ksMax || (ksRes && ks % ksRes)) BLK_TRACE_INFO("volume %d off the device's grid", ks);
        *(PLONG)request->Value = ks;
        request->ValueSize = sizeof(LONG);
        return status;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        // Rounding comes before clamping, so the clamp leaves the bounds exact. For example, with
        // a 0.5 dB step (ksRes 0x8000), a request of 0x12345 rounds to 0x10000 and reaches the
        // device as 0x100. Silence skips rounding but is still clamped, so it becomes ksMin unless
        // the device's minimum is -0x8000. With no resolution, every value becomes silence and
        // then ksMin.
        LONGLONG c = *(const LONG *)request->Value;
        if (c != kKsSilence) {
            if (ksRes == 0) {
                BLK_TRACE_INFO("volume without resolution: silence");
                c = kKsSilence;
            } else if (c % ksRes) {
                c = RoundToResolution(c, ksRes);
            }
        }
        if (c < ksMin) c = ksMin;
        if (c > ksMax) c = ksMax;
        return m_Device->SetVolume(unit, (ULONG)channel + 1, KsToDeviceVolume((LONG)c));
    }
    // Any verb other than basic support, GET or SET fails here.
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS StreamingAdapter::MuteProperty(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit *unit)
{
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // Each logical channel is reported as a boolean from 0 to 1 with step 1, without asking
        // the device.
        return BasicSupport(request, unit, VT_BOOL, [](ULONG, PKSPROPERTY_STEPPING_LONG step) {
            step->SteppingDelta = 1;
            step->Reserved = 0;
            step->Bounds.SignedMinimum = 0;
            step->Bounds.SignedMaximum = 1;
            return STATUS_SUCCESS;
        });
    }
    LONG channel = 0;
    NTSTATUS status = RequestChannel(request, unit, TRUE, &channel);
    if (!NT_SUCCESS(status)) return status;
    // Once the instance channel has passed the check, GET and SET both address device channel 0.
    // GET reports any nonzero device mute as 1, and SET mutes for any nonzero ULONG.
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        UCHAR muted = 0;
        status = m_Device->GetMute(unit, 0, &muted);
        *(PULONG)request->Value = muted ? 1 : 0;
        request->ValueSize = sizeof(ULONG);
        return status;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) return m_Device->SetMute(unit, 0, *(const ULONG *)request->Value != 0);
    return STATUS_INVALID_DEVICE_REQUEST;
}

ULONG StreamingAdapter::WdmBytesPerTransfer(BOOLEAN Capture)
{
    ULONG d = Capture ? kCapture : kRender;
    // Converts the transfer length to whole frames in the device's format, then to bytes of the
    // requested format. For example, 480 frames at 2 channels of 16 bits gives 480 × 4 = 1920.
    // Render uses m_RenderTransferSize and capture uses m_CaptureTransferLength.
    ULONG frames = BytesToFrames(d, Capture ? m_CaptureTransferLength : m_RenderTransferSize);
    return frames * (m_Requested[d].Channels * m_Requested[d].BitsPerSample / 8);
}
