// Volume and mute of the feature-unit nodes, between KS units (1/65536 dB) and the device's
// (1/256 dB), and the jack properties nothing routes to.
#include "adapter.h"
#include "minwavert.h"
#include "isotrace.h"

namespace {

// The KS silence sentinel is the most negative LONG. ToKs and ToDevice map it to and from the
// device's silence value directly, without scaling it.
constexpr LONG kKsSilence = (LONG)0x80000000;
constexpr SHORT kDeviceSilence = (SHORT)0x8000;
constexpr ULONG kTypeLong = 3;   // VT_I4
constexpr ULONG kTypeBool = 11;  // VT_BOOL
// This is the only answer when the caller's buffer holds just a ULONG.
constexpr ULONG kNodeAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// Scales 1/256 dB to 1/65536 dB by multiplying by 256. For example, device 0x0100 (1 dB) gives
// 65536 and device -256 gives -65536.
LONG ToKs(SHORT device) { return device == kDeviceSilence ? kKsSilence : (LONG)device * 256; }
// The division truncates toward zero, so -65537 becomes -256. VolumeProperty clamps to bounds
// built from SHORTs, so its results fit the cast.
SHORT ToDevice(LONG ks) { return ks == kKsSilence ? kDeviceSilence : (SHORT)(ks / 256); }

// Logical channels are numbered from 1 by the callers. A unit count of 0 gives 0 rather than
// wrapping.
ULONG LogicalChannels(CUSBAudioFeatureUnit *unit)
{
    ULONG count = unit->GetChannelCount();
    return count > 0 ? count - 1 : 0;
}

// Basic support of a per-channel property: access flags, the description, then one stepped range per channel.
template <class Range>
NTSTATUS ChannelBasicSupport(PPCPROPERTY_REQUEST request, ULONG typeId, ULONG channels, Range range)
{
    // There are four answer sizes. Under a ULONG the call fails. Under a description only the
    // access flags are returned. Under the full size the description alone is returned, whose
    // DescriptionSize tells the caller what to resend with. Only the full size also carries the
    // per-channel ranges.
    ULONG size = request->ValueSize;
    if (size < sizeof(ULONG) || !request->Value) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (size < sizeof(KSPROPERTY_DESCRIPTION)) {
        *(PULONG)request->Value = kNodeAccess;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // Example: with 2 channels, full is the description, plus one members header, plus two
    // stepping entries.
    ULONG full = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                 channels * sizeof(KSPROPERTY_STEPPING_LONG);
    auto *d = (PKSPROPERTY_DESCRIPTION)request->Value;
    RtlZeroMemory(d, sizeof(*d));
    d->AccessFlags = kNodeAccess;
    d->DescriptionSize = full;
    d->PropTypeSet.Set = KSPROPTYPESETID_General;
    d->PropTypeSet.Id = typeId;
    d->PropTypeSet.Flags = 0;
    d->MembersListCount = 1;
    if (size < full) {
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    // The members header follows the description directly, and the stepping array follows the
    // header.
    auto *members = (PKSPROPERTY_MEMBERSHEADER)(d + 1);
    members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    members->MembersCount = channels;
    members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    auto *steps = (PKSPROPERTY_STEPPING_LONG)(members + 1);
    // Each entry is zeroed first, so a range callback that leaves a field untouched reports 0.
    for (ULONG c = 0; c < channels; c++) {
        RtlZeroMemory(&steps[c], sizeof(steps[c]));
        NTSTATUS status = range(c, &steps[c]);
        if (!NT_SUCCESS(status)) {
            // The list ends at the failing channel; the answer still has the description's size.
            request->ValueSize = full;
            return status;
        }
    }
    request->ValueSize = full;
    return STATUS_SUCCESS;
}

}  // namespace

// The node items' handler: port class names the miniport as the major target.
NTSTATUS IsoNodePropertyHandler(PPCPROPERTY_REQUEST request)
{
    if (!request || !request->MajorTarget) return STATUS_INVALID_PARAMETER;
    IIsoMiniportWaveRT *miniport = nullptr;
    // A successful QueryInterface holds a reference that is released once the adapter's handler
    // returns.
    if (!NT_SUCCESS(request->MajorTarget->QueryInterface(IID_IIsoMiniportWaveRT, (PVOID *)&miniport)))
        return STATUS_INVALID_PARAMETER;
    IIsoAudioAdapter *adapter = static_cast<CIsoMiniportWaveRT *>(miniport)->Adapter();
    // A miniport with no adapter answers STATUS_UNSUCCESSFUL.
    NTSTATUS status = adapter ? adapter->NodePropertyHandler(request) : STATUS_UNSUCCESSFUL;
    miniport->Release();
    return status;
}

CUSBAudioFeatureUnit *CUSBAudioAdapter::NodeFeatureUnit(ULONG node)
{
    // Returns null when the filter is not built, the node index is out of range, or the node's
    // entity is missing or not a feature unit.
    if (!m_FilterBuilt || node >= m_Filter.NodeCount || !m_Filter.Nodes) return nullptr;
    const auto *nodes = (const FilterNodeEntry *)m_Filter.Nodes;
    CUSBAudioEntity *e = nodes[node].Element.Entity;
    return e && e->IsFeatureUnit() ? static_cast<CUSBAudioFeatureUnit *>(e) : nullptr;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::NodePropertyHandler(PPCPROPERTY_REQUEST Request)
{
    // A node of ULONG(-1) means the request is not aimed at a node, so it is refused.
    if (!Request || !Request->PropertyItem || Request->Node == ULONG(-1)) return STATUS_UNSUCCESSFUL;
    ULONG id = Request->PropertyItem->Id;
    // Only volume and mute are answered here; every other id fails.
    if (id != KSPROPERTY_AUDIO_VOLUMELEVEL && id != KSPROPERTY_AUDIO_MUTE) return STATUS_UNSUCCESSFUL;
    CUSBAudioFeatureUnit *unit = NodeFeatureUnit(Request->Node);
    if (!unit) return STATUS_UNSUCCESSFUL;
    return id == KSPROPERTY_AUDIO_VOLUMELEVEL ? VolumeProperty(Request, unit) : MuteProperty(Request, unit);
}

NTSTATUS CUSBAudioAdapter::VolumeProperty(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit *unit)
{
    ULONG channels = LogicalChannels(unit);
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // Entry c of the list describes logical channel c + 1, converted to KS units. For example,
        // a resolution of 0x0100 becomes a step of 65536.
        return ChannelBasicSupport(request, kTypeLong, channels, [&](ULONG c, PKSPROPERTY_STEPPING_LONG step) {
            SHORT lo, hi, res;
            NTSTATUS status = m_Model->GetVolumeRange(unit, c + 1, &lo, &hi, &res);
            if (!NT_SUCCESS(status)) return status;
            step->SteppingDelta = (ULONG)ToKs(res);
            step->Bounds.SignedMinimum = ToKs(lo);
            step->Bounds.SignedMaximum = ToKs(hi);
            return STATUS_SUCCESS;
        });
    }
    NTSTATUS status = PropertyValidateSize(request, sizeof(LONG), sizeof(LONG), UsbAudioFlavour::Iso);
    if (!NT_SUCCESS(status)) return status;
    LONG c = *(const LONG *)request->Instance;
    // The instance is a zero-based channel index. Volume rejects -1, unlike mute.
    if (c < 0 || (ULONG)c >= channels) return STATUS_INVALID_PARAMETER;
    ULONG channel = (ULONG)c + 1;  // the range, GET and SET all name this logical channel
    SHORT lo, hi, res;
    status = m_Model->GetVolumeRange(unit, channel, &lo, &hi, &res);
    if (!NT_SUCCESS(status)) return status;
    // Held in 64 bits so that the modulo and rounding arithmetic below cannot overflow.
    LONGLONG minimum = ToKs(lo), maximum = ToKs(hi), step = ToKs(res);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        SHORT value = 0;
        status = m_Model->GetVolume(unit, channel, &value);
        if (!NT_SUCCESS(status)) return status;
        LONG ks = ToKs(value);
        // A device value outside the range or off the step grid is only traced and is still
        // returned. Silence is exempt from the grid check.
        if (ks < minimum || ks > maximum || (step > 0 && ks != kKsSilence && (ks - minimum) % step))
            ISO_TRACE_ERROR("volume %d outside %lld..%lld step %lld", ks, minimum, maximum, step);
        *(PLONG)request->Value = ks;
        request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_DEVICE_REQUEST;
    LONG asked = *(const LONG *)request->Value;
    SHORT device;
    if (asked == kKsSilence) {
        device = kDeviceSilence;
    } else {
        // Rounded half away from zero to the step, in 64 bits so values near the ends cannot wrap.
        LONGLONG v = asked;
        // A step of zero or less cannot be rounded to, so the minimum is sent instead.
        if (step <= 0) {
            ISO_TRACE_ERROR("volume step %lld: the minimum is sent", step);
            v = minimum;
        } else if (v % step) {
            // Example with a step of 65536: 100000 gives (132768 / 65536) * 65536 = 131072, and
            // -100000 gives (-132768 / 65536) * 65536 = -131072. ToDevice then turns 131072 into
            // 512.
            v = v < 0 ? step * ((v - step / 2) / step) : step * ((v + step / 2) / step);
        }
        // Clamping happens after rounding, so a value rounded past either end is pulled back to
        // that end.
        if (v < minimum) v = minimum;
        if (v > maximum) v = maximum;
        device = ToDevice((LONG)v);
    }
    ISO_TRACE_PROPERTY("volume channel %u: %d -> 0x%04x", channel, asked, (USHORT)device);
    return m_Model->SetVolume(unit, channel, device);
}

NTSTATUS CUSBAudioAdapter::MuteProperty(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit *unit)
{
    ULONG channels = LogicalChannels(unit);
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return ChannelBasicSupport(request, kTypeBool, channels, [](ULONG, PKSPROPERTY_STEPPING_LONG step) {
            step->SteppingDelta = 1;
            step->Bounds.SignedMinimum = 0;
            step->Bounds.SignedMaximum = 1;
            return STATUS_SUCCESS;
        });
    }
    NTSTATUS status = PropertyValidateSize(request, sizeof(ULONG), sizeof(LONG), UsbAudioFlavour::Iso);
    if (!NT_SUCCESS(status)) return status;
    LONG c = *(const LONG *)request->Instance;
    // Mute accepts -1 as well as every index below the channel count.
    if (c < -1 || c >= (LONG)channels) return STATUS_INVALID_PARAMETER;
    // Mute is the unit's master control whichever channel is named.
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        UCHAR value = 0;
        status = m_Model->GetMute(unit, 0, &value);
        if (!NT_SUCCESS(status)) return status;
        *(PULONG)request->Value = value ? 1 : 0;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_DEVICE_REQUEST;
    // Any nonzero value mutes and is sent as 1.
    status = m_Model->SetMute(unit, 0, *(const ULONG *)request->Value ? 1 : 0);
    // A failure is traced and still returned to the caller.
    if (!NT_SUCCESS(status)) ISO_TRACE_ERROR("mute not set %!STATUS!", status);
    return status;
}

// Nothing routes the jack properties to the adapter; they are not answered.
STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::JackPropertyHandler(PPCPROPERTY_REQUEST) { return STATUS_NOT_SUPPORTED; }
