// Format matching and alternate-setting selection.
#include "usbaudio.h"
#include "usbatrace.h"

using namespace usba;

namespace {

// WAVEFORMATEX tags the callers pass.
constexpr USHORT kTagPcm = 1;
constexpr USHORT kTagFloat = 3;
constexpr USHORT kTagAlaw = 6;
constexpr USHORT kTagMulaw = 7;

// Tests a UAC2 format bitmap against a caller tag: each tag checks one bit, and an unknown tag
// never matches. For example, PCM at 16 bits needs bit 0x1, while PCM at 8 bits needs 0x2.
bool Uac2FormatAgrees(ULONG bmFormats, USHORT tag, ULONG bitResolution)
{
    switch (tag) {
    case kTagPcm:
        // Only PCM distinguishes 8-bit (PCM8) from wider samples.
        return bitResolution == 8 ? (bmFormats & 0x2) != 0 : (bmFormats & 0x1) != 0;
    case kTagFloat: return (bmFormats & 0x4) != 0;
    case kTagAlaw: return (bmFormats & 0x8) != 0;
    case kTagMulaw: return (bmFormats & 0x10) != 0;
    default: return false;
    }
}

// UAC1 variant: the single format code in the AS general descriptor uses its own numbering, so PCM
// maps to 1 or 2 depending on resolution, float to 3, A-law to 4 and mu-law to 5.
bool Uac1FormatAgrees(USHORT formatTag, USHORT tag, ULONG bitResolution)
{
    switch (tag) {
    case kTagPcm:
        if (formatTag != 1 && formatTag != 2) return false;
        return bitResolution == 8 ? formatTag == 2 : formatTag == 1;
    case kTagFloat: return formatTag == 3;
    case kTagAlaw: return formatTag == 4;
    case kTagMulaw: return formatTag == 5;
    default: return false;
    }
}

}  // namespace

// Returns bytes per service interval for a data endpoint, or 0 for a null or short descriptor.
// Example: on high speed, an endpoint of type 1 or 3 with wMaxPacketSize 0x1400 has size 0x400 and
// an extra count of 2, giving 1024 * 3 = 3072.
ULONG CUSBAudioCL::EndpointBytesPerInterval(const UCHAR *endpoint)
{
    if (!endpoint || endpoint[0] < kEndpointDescLength) return 0;
    ULONG wMaxPacketSize = Le16(endpoint + 4);
    ULONG type = endpoint[3] & 3;
    if (IsHighSpeed() && (type == 1 || type == 3)) {
        // High-bandwidth endpoints carry up to three transactions per microframe.
        ULONG extra = (wMaxPacketSize >> 11) & 3;
        // Clamped so the multiplier never exceeds three.
        if (extra > 2) extra = 2;
        return (wMaxPacketSize & 0x7FF) * (extra + 1);
    }
    return wMaxPacketSize & 0x7FF;
}

// Switches to the probed alternate if needed, reads three bytes from the data endpoint with a
// class GET_CUR, then switches back. It returns failure only when the interface cannot be
// restored; otherwise *confirmed carries the outcome.
NTSTATUS CUSBAudioCL::ConfirmCaptureRate(StreamingInterface *si, ULONG alternate, ULONG rate, PBOOLEAN confirmed)
{
    *confirmed = FALSE;
    // Precondition: DataEndpoint is non-null, which FindAlternateSetting checks before calling.
    const UCHAR *ep = si->Alternates[alternate].DataEndpoint;
    ULONG previous = si->CurrentAlternate;
    // A refused probe switch leaves the device where it was: the rate is just not confirmed.
    if (alternate != previous && !NT_SUCCESS(SelectAlternate(si->InterfaceNumber, (UCHAR)alternate)))
        return STATUS_SUCCESS;
    UCHAR reply[3] = {0, 0, 0};
    ULONG transferred = 0;
    NTSTATUS status = ControlRequest(0xA2, kReqGetCur1, 0x0100, ep[2], sizeof(reply), reply, &transferred);
    if (alternate != previous) {
        NTSTATUS back = SelectAlternate(si->InterfaceNumber, (UCHAR)previous);
        // One retry before treating the interface as left on the probed alternate.
        if (!NT_SUCCESS(back)) back = SelectAlternate(si->InterfaceNumber, (UCHAR)previous);
        if (!NT_SUCCESS(back)) {
            // The device stays on the probed alternate: record it so the next selection sends
            // what is needed, and keep the stored pipes those of that alternate.
            USBA_TRACE_ERROR("interface %u: return to alternate %u failed %!STATUS!, now on %u", si->InterfaceNumber,
                             previous, back, alternate);
            si->CurrentAlternate = alternate;
            OpenInterfacePipes(si);
            return back;
        }
        // The reselection gave the interface new pipe handles: refresh the stored ones.
        OpenInterfacePipes(si);
    }
    *confirmed = NT_SUCCESS(status) && transferred == sizeof(reply) && Le24(reply) == rate;
    USBA_TRACE_INFO("interface %u alternate %u: capture rate %u %s", si->InterfaceNumber, alternate, rate,
                    *confirmed ? "confirmed" : "refused");
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::FindAlternateSetting(StreamingInterface *si, USHORT formatTag, ULONG channels, ULONG bits,
                                           ULONG rate, PULONG outChannels, PULONG outBits, PULONG outAlternate)
{
    if (!si || !outChannels || !outBits || !outAlternate) return STATUS_INVALID_PARAMETER;
    // On close, alternate 0 is reported, and SelectStreamingFormat then selects it.
    if (channels == 0 || bits == 0 || rate == 0) {
        *outChannels = channels;
        *outBits = 0;
        *outAlternate = 0;
        return STATUS_SUCCESS;
    }
    if (m_Uac2) {
        NTSTATUS status;
        if (IsIso()) {
            CUSBAudioClock *clock = GetInterfaceClock(si);
            status = clock ? clock->IsSampleRateSupported(rate) : STATUS_NOT_SUPPORTED;
        } else {
            status = IsSampleRateSupported(si->Direction, rate);
        }
        if (!NT_SUCCESS(status)) {
            USBA_TRACE_WARN("interface %u: rate %u not supported", si->InterfaceNumber, rate);
            return status;
        }
    }
    bool haveBest = false;
    ULONG bestChannels = 0, bestBits = 0, bestAlt = 0;
    for (ULONG alt = 1; alt < si->AlternateCount; alt++) {
        const AlternateSettingEntry &entry = si->Alternates[alt];
        if (!entry.DataEndpoint || !entry.AsGeneral || !entry.FormatType) continue;
        ULONG altChannels, altBits, slotBits;
        if (m_Uac2) {
            // AsGeneral[10] gives the channel count, FormatType[4] the slot size in bytes and
            // FormatType[5] the resolution.
            if (entry.AsGeneral[5] != kFormatTypeI) continue;
            altBits = entry.FormatType[5];
            if (!Uac2FormatAgrees(Le32(entry.AsGeneral + 6), formatTag, altBits)) continue;
            altChannels = entry.AsGeneral[10];
            slotBits = entry.FormatType[4] * 8u;
            // Outside iso, a stereo request also matches a wider alternate. Example: 16 bits and 2
            // channels against a 4-channel 16-bit alternate returns 2 channels.
            bool exact = bits == altBits &&
                         (channels == altChannels || (!IsIso() && channels == 2 && altChannels > 2));
            if (exact) {
                *outChannels = channels;
                *outBits = slotBits;
                *outAlternate = alt;
                return STATUS_SUCCESS;
            }
        } else {
            const UCHAR *format = entry.FormatType;
            if (format[3] != kFormatTypeI) {
                USBA_TRACE_WARN("interface %u alternate %u: format type %u", si->InterfaceNumber, alt, format[3]);
                continue;
            }
            // UAC1 layout: byte 4 is channels, byte 5 is slot bytes, byte 6 is resolution, and
            // byte 7 is the count of discrete rates, where 0 means a range held in bytes 8 to 13.
            altChannels = format[4];
            altBits = format[6];
            slotBits = format[5] * 8u;
            if (!Uac1FormatAgrees(Le16(entry.AsGeneral + 5), formatTag, altBits)) continue;
            ULONG n = format[7];
            bool rateOk = false;
            if (n == 0) {
                // The range needs a descriptor of at least 14 bytes so both 3-byte limits lie
                // inside it; both bounds are inclusive. Example: 8000 to 48000 accepts 44100.
                rateOk = format[0] >= 14 && Le24(format + 8) <= rate && rate <= Le24(format + 11);
            } else {
                // The rate count is clamped to what fits in the descriptor length, so no entry is
                // read past its end. Example: a length of 17 gives room for 3.
                ULONG room = (format[0] - 8) / 3;
                if (n > room) n = room;
                if (n == 1) {
                    rateOk = Le24(format + 8) == rate;
                } else {
                    for (ULONG i = 0; i < n && !rateOk; i++) rateOk = Le24(format + 8 + 3 * i) == rate;
                    bool frequencyControl = entry.CsEndpoint && (entry.CsEndpoint[3] & 1);
                    // Capture with several listed rates and no frequency-control bit on the
                    // class-specific endpoint: the rate counts only if the device reports it after
                    // the switch.
                    if (rateOk && si->Direction == 1 && !frequencyControl) {
                        BOOLEAN confirmed = FALSE;
                        NTSTATUS status = ConfirmCaptureRate(si, alt, rate, &confirmed);
                        // Failure means the interface could not be restored, so the search stops.
                        if (!NT_SUCCESS(status)) return status;
                        rateOk = confirmed != FALSE;
                    }
                }
            }
            if (!rateOk) continue;
            if (channels == altChannels && bits == altBits) {
                *outChannels = channels;
                *outBits = slotBits;
                *outAlternate = alt;
                return STATUS_SUCCESS;
            }
        }
        // The UAC1 path reaches this point only with an accepted rate; UAC2 rates were checked
        // before the loop.
        if (!haveBest || (altChannels >= bestChannels && slotBits >= bestBits)) {
            haveBest = true;
            bestChannels = altChannels;
            bestBits = slotBits;
            bestAlt = alt;
        }
    }
    if (!haveBest) {
        USBA_TRACE_WARN("interface %u: no alternate for tag %u, %u ch, %u bits, %u Hz", si->InterfaceNumber,
                        formatTag, channels, bits, rate);
        return STATUS_NOT_SUPPORTED;
    }
    *outChannels = bestChannels;
    *outBits = bestBits;
    *outAlternate = bestAlt;
    return STATUS_SUCCESS;
}

// Searches without keeping the chosen alternate, though a UAC1 capture probe may still switch
// alternates briefly.
NTSTATUS CUSBAudioCL::QueryStreamingFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                           PULONG outChannels, PULONG outBits)
{
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si) return STATUS_INVALID_PARAMETER;
    ULONG alt = 0;
    return FindAlternateSetting(si, formatTag, channels, bits, rate, outChannels, outBits, &alt);
}

// Only the search status matters; the proposed channels and bits are discarded.
NTSTATUS CUSBAudioCL::IsStreamingFormatSupported(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits,
                                                 ULONG rate)
{
    ULONG c = 0, b = 0;
    return QueryStreamingFormat(direction, formatTag, channels, bits, rate, &c, &b);
}

NTSTATUS CUSBAudioCL::SelectStreamingFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG packetsPerTransfer, PULONG outChannels, PULONG outBits,
                                            PULONG outTransferBytes)
{
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si) return STATUS_INVALID_PARAMETER;
    ULONG chosenChannels = 0, chosenBits = 0, alt = 0;
    NTSTATUS status = FindAlternateSetting(si, formatTag, channels, bits, rate, &chosenChannels, &chosenBits, &alt);
    if (!NT_SUCCESS(status)) {
        USBA_TRACE_ERROR("interface %u: no alternate setting %!STATUS!", si->InterfaceNumber, status);
        return status;
    }
    // Same test FindAlternateSetting uses for closing; when false, the alternate is 0 and the
    // transfer size is 0.
    bool opening = channels && bits && rate;
    // A new rate must reach the clock even when the alternate stays; the clock's cache drops repeats.
    if (m_Uac2 && opening) {
        CUSBAudioClock *clock = GetInterfaceClock(si);
        status = clock ? clock->SetSampleRate(rate, FALSE) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) return status;
    }
    // Runs after the clock rate is set. CurrentAlternate changes only once the device accepts the
    // switch, so it matches the device even if opening the pipes fails.
    if (alt != si->CurrentAlternate) {
        status = SelectAlternate(si->InterfaceNumber, (UCHAR)alt);
        if (!NT_SUCCESS(status)) return status;
        si->CurrentAlternate = alt;
        status = OpenInterfacePipes(si);
        if (!NT_SUCCESS(status)) return status;
    }
    // Example: 8 packets per transfer with 192 bytes per interval gives 1536.
    ULONG bytes = opening ? EndpointBytesPerInterval(si->Alternates[alt].DataEndpoint) : 0;
    if (outTransferBytes) *outTransferBytes = packetsPerTransfer * bytes;
    si->CurrentRate = rate;
    // Taken from the alternate itself, so it can exceed the stereo request accepted by an exact
    // match.
    if (outChannels) *outChannels = GetChannelCount(si, alt);
    if (outBits) *outBits = chosenBits;
    return STATUS_SUCCESS;
}
