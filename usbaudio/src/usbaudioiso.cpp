// The isochronous driver's device model: packet sizing at format selection, format and rate
// queries, one data range per alternate setting, and the capture packet-length check.
#include "usbaudioiso.h"
#include "usbatrace.h"

using namespace usba;

namespace {

// Only this tag passes FindFormatForRate's first check; every other tag, including the other
// values SubFormatFromTag knows, gets STATUS_NOT_SUPPORTED there.
constexpr USHORT kTagPcm = 1;

// The signal-processing mode attribute that follows the last range on Windows 8.1 and later.
KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE g_IsoRawMode = {
    {sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
    AUDIO_SIGNALPROCESSINGMODE_RAW};
// BuildDataRanges puts this list in the pointer slot right after the last range, and that range's
// Flags then say attributes follow. The list's count of 1 matches the single entry in the array.
PKSATTRIBUTE g_IsoRawModeAttributes[1] = {&g_IsoRawMode.AttributeHeader};
KSATTRIBUTE_LIST g_IsoAttributeList = {1, g_IsoRawModeAttributes};

// A UAC1 Type I FORMAT_TYPE's sample frequencies. A discrete list counts only the entries the
// descriptor actually holds.
struct Uac1Rates {
    // When continuous is true, only lower and upper carry meaning; otherwise count and list do.
    // ReadUac1Rates zeroes the unused half, so a caller that ignores the flag reads 0 rather than
    // leftovers.
    bool continuous;
    ULONG count;  // discrete entries
    // Points at byte 8 of the descriptor, where the three-byte rates start, so it is usable only
    // while that descriptor stays in memory.
    const UCHAR *list;
    ULONG lower, upper;  // continuous bounds
};

bool ReadUac1Rates(const UCHAR *format, Uac1Rates *r)
{
    r->continuous = false;
    r->count = 0;
    r->list = format + 8;
    r->lower = r->upper = 0;
    // Eight bytes are needed before byte 7 can be read, so a null descriptor or a shorter one
    // fails.
    if (!format || format[0] < 8) return false;
    ULONG announced = format[7];
    if (announced == 0) {
        // A continuous range needs two three-byte bounds after byte 8, so the length must be at
        // least 14. Bounds that come out inverted also fail.
        if (format[0] < 14) return false;
        r->continuous = true;
        r->lower = Le24(format + 8);
        r->upper = Le24(format + 11);
        return r->lower <= r->upper;
    }
    // A descriptor that announces more rates than its length holds is cut to what fits. Example:
    // length 14 with 3 announced gives room (14 − 8) / 3 = 2, so count is 2; length 10 gives room
    // 0 and the call fails.
    ULONG room = (format[0] - 8u) / 3u;
    r->count = announced < room ? announced : room;
    return r->count > 0;
}

// True when the rate lies inside a continuous range, bounds included, or equals one of the
// discrete entries. Any parse failure counts as not carried.
bool Uac1Carries(const UCHAR *format, ULONG rate)
{
    Uac1Rates r;
    if (!ReadUac1Rates(format, &r)) return false;
    if (r.continuous) return r.lower <= rate && rate <= r.upper;
    for (ULONG i = 0; i < r.count; i++)
        if (Le24(r.list + 3 * i) == rate) return true;
    return false;
}

// Maps the class 2 bmFormats bits to a subformat. The bits are tested in a fixed order, so the
// lowest recognised bit wins: 0x6 has bit 1 set and gives PCM, not IEEE float. Either bit 0 or bit
// 1 means PCM. No recognised bit gives null, which leaves the range's SubFormat zeroed.
const GUID *SubFormatFromBmFormats(ULONG bmFormats)
{
    if (bmFormats & 0x3) return &KSDATAFORMAT_SUBTYPE_PCM;
    if (bmFormats & 0x4) return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    if (bmFormats & 0x8) return &KSDATAFORMAT_SUBTYPE_ALAW;
    if (bmFormats & 0x10) return &KSDATAFORMAT_SUBTYPE_MULAW;
    return nullptr;
}

// Maps the class 1 format tag to a subformat. Tags 1 and 2 both give PCM, and any unlisted tag
// returns null.
const GUID *SubFormatFromTag(USHORT tag)
{
    switch (tag) {
    case 1:
    case 2: return &KSDATAFORMAT_SUBTYPE_PCM;
    case 3: return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    case 4: return &KSDATAFORMAT_SUBTYPE_ALAW;
    case 5: return &KSDATAFORMAT_SUBTYPE_MULAW;
    default: return nullptr;
    }
}

// Zeroes the whole record before filling the header, so unset fields, padding and an unmatched
// SubFormat are all zero. BuildDataRanges relies on this when it compares finished records byte by
// byte.
VOID RangeHeader(KSDATARANGE_AUDIO *r, const GUID *subFormat)
{
    RtlZeroMemory(r, sizeof(*r));
    r->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    if (subFormat) r->DataRange.SubFormat = *subFormat;
    r->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
}

// Both tests need the general and the format descriptor present. The class 2 test reads the format
// type from byte 5 of the general descriptor; the class 1 test reads it from byte 3 of the format
// descriptor.
bool IsTypeIUac2(const AlternateSettingEntry &e) { return e.AsGeneral && e.FormatType && e.AsGeneral[5] == kFormatTypeI; }
bool IsTypeIUac1(const AlternateSettingEntry &e) { return e.AsGeneral && e.FormatType && e.FormatType[3] == kFormatTypeI; }

}  // namespace

CUSBAudioIsoCL::CUSBAudioIsoCL() : CUSBAudioCL(UsbAudioFlavour::Iso) {}

CUSBAudioIsoCL::~CUSBAudioIsoCL() = default;

// Looks only at alternate 1 of the capture interface. It reads bits 4 and 5 of the data endpoint's
// bmAttributes byte, the usage type, where 2 is the implicit-feedback data endpoint value in the
// USB 2.0 encoding. No capture interface, fewer than two alternates or no endpoint gives FALSE.
BOOLEAN CUSBAudioIsoCL::HasImplicitFeedback()
{
    StreamingInterface *si = m_CaptureInterface;
    if (!si || si->AlternateCount < 2) return FALSE;
    const UCHAR *ep = si->Alternates[1].DataEndpoint;
    return ep && ((ep[3] >> 4) & 3) == 2 ? TRUE : FALSE;
}

// Capture paces the stream when SharedClock reports TRUE or the capture endpoint is an
// implicit-feedback one; either condition alone is enough.
BOOLEAN CUSBAudioIsoCL::IsCapturePaced() { return SharedClock() || HasImplicitFeedback() ? TRUE : FALSE; }

// Turns the endpoint's bInterval at byte 6 into a packet interval of 2^(bInterval−1) service
// periods. Values 0 and 1 both give 1, and values above 16 are clamped to 16. Example: bInterval 4
// gives 1 << 3 = 8. A null endpoint counts as bInterval 1.
ULONG CUSBAudioIsoCL::PacketIntervalOf(const UCHAR *endpoint) const
{
    ULONG bInterval = endpoint ? endpoint[6] : 1;
    if (bInterval <= 1) return 1;
    if (bInterval > 16) bInterval = 16;
    return 1u << (bInterval - 1);
}

// Passes capturePaced false, so SelectFormat looks up the render frame pattern and updates the
// render pacing state. The nominal, removable and addable outputs are left untouched.
NTSTATUS CUSBAudioIsoCL::SelectStreamingFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits,
                                               ULONG rate, ULONG ms, PULONG outChannels, PULONG outBits,
                                               PULONG outMaxTransferBytes)
{
    return SelectFormat(direction, formatTag, channels, bits, rate, ms, false, outChannels, outBits,
                        outMaxTransferBytes, nullptr, nullptr, nullptr);
}

// Passes capturePaced true, which skips the frame pattern and render pacing and fills the three
// extra outputs from the packet sizes.
NTSTATUS CUSBAudioIsoCL::SelectStreamingFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits,
                                               ULONG rate, ULONG ms, PULONG outChannels, PULONG outBits,
                                               PULONG outMaxTransferBytes, PULONG outNominalTransferBytes,
                                               PULONG outRemovableFrames, PULONG outAddableFrames)
{
    return SelectFormat(direction, formatTag, channels, bits, rate, ms, true, outChannels, outBits,
                        outMaxTransferBytes, outNominalTransferBytes, outRemovableFrames, outAddableFrames);
}

// Picks the alternate setting for a format, programs the rate, switches and opens the pipes, then
// records the packet sizes the rest of the driver streams with. Nonzero channels, bits and rate
// mean a stream is being opened. If any of them is zero, the closing path runs: it still selects
// an alternate and opens its pipes, but stores zero packet sizes. A failure part-way leaves in
// place any feedback reset, clock rate or alternate switch already made.
NTSTATUS CUSBAudioIsoCL::SelectFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                      ULONG ms, bool capturePaced, PULONG outChannels, PULONG outBits,
                                      PULONG outMaxTransferBytes, PULONG outNominalTransferBytes,
                                      PULONG outRemovableFrames, PULONG outAddableFrames)
{
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si) return STATUS_INVALID_PARAMETER;
    bool opening = channels && bits && rate;
    bool render = direction == 0;

    // The feedback state is cleared under the same lock that later publishes the new nominal
    // value, so nothing measured for the previous format carries into the new one.
    const BOOLEAN feedback = GetFeedbackPipe(si, nullptr);
    if (render && feedback) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&si->FeedbackLock, &lock);
        si->LatestFeedback = 0;
        si->FeedbackInUse = 0;
        si->LastParsedFeedback = 0;
        si->FractionAccumulator = 0;
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    const FramePatternRow *pattern = nullptr;
    // The pattern is needed only when render opens without capture pacing. An unlisted rate fails
    // here, before any alternate is touched.
    if (!capturePaced && render && opening) {
        pattern = FindFramePatternRow(rate);
        if (!pattern) {
            USBA_TRACE_ERROR("no frame pattern for %u Hz", rate);
            return STATUS_NOT_SUPPORTED;
        }
    }

    ULONG chosenChannels = 0, chosenBits = 0, alt = 0;
    NTSTATUS status = FindAlternateSetting(si, formatTag, channels, bits, rate, &chosenChannels, &chosenBits, &alt);
    if (!NT_SUCCESS(status)) {
        USBA_TRACE_ERROR("interface %u: no alternate setting %!STATUS!", si->InterfaceNumber, status);
        return status;
    }
    const AlternateSettingEntry &entry = si->Alternates[alt];
    // D is the packet interval in service periods: microframes at high speed, frames at full
    // speed. That is why the full-speed case is scaled by 8 to compare in microframes; for
    // example, full speed with D 2 gives 16 microframes. Closing uses D 1.
    ULONG D = opening ? PacketIntervalOf(entry.DataEndpoint) : 1;
    // An interval past 8 microframes leaves no whole packet per millisecond to size or to pace.
    ULONG intervalMicroframes = IsHighSpeed() ? D : 8 * D;
    if (opening && intervalMicroframes > kMaxIsoIntervalMicroframes) {
        USBA_TRACE_ERROR("interface %u alternate %u: packet interval of %u microframes", si->InterfaceNumber, alt,
                         intervalMicroframes);
        return STATUS_NOT_SUPPORTED;
    }
    // divisor is the number of service periods per second, so rate × D / divisor is the whole
    // frames in one packet. Example: 48000 Hz at high speed with D 1 gives 48000 / 8000 = 6
    // frames; at full speed it gives 48000 / 1000 = 48.
    ULONG divisor = IsHighSpeed() ? 8000 : 1000;
    // F is bytes per audio frame: 2 channels of 24 bits give 2 × 3 = 6. Widths under 8 bits give
    // 0, which the check below refuses when opening.
    ULONG F = chosenChannels * (chosenBits / 8);
    ULONGLONG perPacket = (ULONGLONG)rate * D;
    // Example: 44100 Hz at full speed gives 44 whole frames with 100 left over. A rate below 1000
    // Hz at full speed, or below 8000 Hz at high speed with D 1, gives 0 and is refused.
    ULONG framesPerPacket = (ULONG)(perPacket / divisor);
    if (opening && (F == 0 || framesPerPacket == 0)) {
        USBA_TRACE_ERROR("interface %u: %u Hz gives no whole frame per packet", si->InterfaceNumber, rate);
        return STATUS_NOT_SUPPORTED;
    }

    // A class 2 device gets its rate from the clock entity before the alternate is switched; a
    // missing clock fails the call.
    if (m_Uac2 && opening) {
        CUSBAudioClock *clock = GetInterfaceClock(si);
        status = clock ? clock->SetSampleRate(rate, FALSE) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) return status;
    }
    // The alternate is selected only when it differs from the current one, and CurrentAlternate
    // changes only after the request succeeds.
    if (alt != si->CurrentAlternate) {
        status = SelectAlternate(si->InterfaceNumber, (UCHAR)alt);
        if (!NT_SUCCESS(status)) return status;
        si->CurrentAlternate = alt;
    }
    status = OpenInterfacePipes(si);
    if (!NT_SUCCESS(status)) return status;
    // A class 1 device gets its rate through a request to the data endpoint after the pipes are
    // open. This happens only when bit 0 of byte 3 of the class-specific endpoint descriptor is
    // set.
    if (!m_Uac2 && opening && entry.CsEndpoint && (entry.CsEndpoint[3] & 1) && entry.DataEndpoint) {
        // The rate goes out as three little-endian bytes: 44100 (0x00AC44) is sent as 0x44, 0xAC,
        // 0x00.
        UCHAR data[3] = {(UCHAR)rate, (UCHAR)(rate >> 8), (UCHAR)(rate >> 16)};
        // ControlRequest decodes bmRequestType 0x22 as a class request to an endpoint, host to
        // device. wIndex is the endpoint address from byte 2 of the endpoint descriptor.
        status = ControlRequest(0x22, 1, 0x0100, entry.DataEndpoint[2], sizeof(data), data);
        if (!NT_SUCCESS(status)) {
            USBA_TRACE_ERROR("endpoint 0x%02x: rate %u refused %!STATUS!", entry.DataEndpoint[2], rate, status);
            return status;
        }
    }

    ULONG nominal = 0, minimum = 0, maximum = 0, C = 0;
    if (opening) {
        // Packet sizes are in bytes. At high speed with D 1, 48000 Hz and F 6: nominal is 36 and
        // maximum 42, and since the rate divides evenly, minimum is 30. At 44100 Hz full speed
        // with F 4: nominal is 176, minimum stays 176 and maximum is 180.
        nominal = F * framesPerPacket;
        minimum = perPacket % divisor == 0 ? nominal - F : nominal;
        maximum = nominal + F;
        ULONG wMax = entry.DataEndpoint ? Le16(entry.DataEndpoint + 4) : 0;
        // C is the most bytes the endpoint can move in one millisecond. At high speed, the low 11
        // bits of wMaxPacketSize are the packet size and bits 11–12 add extra transactions.
        // Packets per millisecond are 8 / D, or 1 once D reaches 8. Example: wMax 0x0400 with D 1
        // gives 8 × 1 × 1024 = 8192. At full speed, C is wMaxPacketSize as read.
        if (IsHighSpeed())
            C = (D > 7 ? 1 : 8 / D) * (((wMax >> 11) & 3) + 1) * (wMax & 0x7FF);
        else
            C = wMax;
    } else {
        D = 1;
    }
    // OnTransferComplete checks capture packets against these sizes. A closed stream stores zeros,
    // so any nonempty capture packet then falls outside the range.
    si->FrameBytes = opening ? F : 0;
    si->NominalPacketBytes = nominal;
    si->MinimumPacketBytes = minimum;
    si->MaximumPacketBytes = maximum;
    // WholeFrames is TRUE exactly when packets may run one frame short, that is, when the rate
    // divides evenly into packets.
    si->WholeFrames = minimum != nominal ? TRUE : FALSE;
    si->CurrentRate = rate;

    // The buffer length in milliseconds is kept per direction, whether opening or closing.
    if (render)
        m_RenderMs = ms;
    else
        m_CaptureMs = ms;
    // Render pacing state is replaced only on the non-paced render path. The pattern index
    // restarts at 0, so a new stream begins at the start of its pattern.
    if (render && !capturePaced) {
        m_FramePattern = pattern;
        m_PatternIndex = 0;
        m_RenderPacketInterval = D;
        if (GetFeedbackPipe(si, nullptr) && opening) {
            // 16.16 frames per packet interval, in 64 bits: rate x 65536 overflows 32 bits from 65536 Hz.
            ULONGLONG nominalFeedback = (ULONGLONG)rate * 65536u * intervalMicroframes / 8000u;
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&si->FeedbackLock, &lock);
            // The nominal feedback is 16.16 frames per packet interval. Example: 48000 Hz at high
            // speed with D 1 gives 48000 × 65536 × 1 / 8000 = 393216, six frames. At full speed
            // with D 1 the interval is 8 microframes, giving 48 × 65536.
            si->LatestFeedback = (ULONG)nominalFeedback;
            KeReleaseInStackQueuedSpinLock(&lock);
        }
    }

    if (outChannels) *outChannels = chosenChannels;
    if (outBits) *outBits = chosenBits;
    // ms × C bounds the transfer for the whole buffer. On the closing path C is 0, so 0 is
    // reported.
    if (outMaxTransferBytes) *outMaxTransferBytes = ms * C;
    if (capturePaced) {
        // P is the number of packets in ms milliseconds: ms × 8 / D at high speed, ms at full
        // speed. Example: 10 ms at high speed with D 1 gives 80.
        ULONG P = IsHighSpeed() ? ms * (8 / D) : ms;
        if (outNominalTransferBytes) *outNominalTransferBytes = P * nominal;
        if (F == 0) {
            if (opening) return STATUS_INVALID_PARAMETER;
            if (outRemovableFrames) *outRemovableFrames = 0;
            if (outAddableFrames) *outAddableFrames = 0;
        } else {
            // These are the frames a buffer can shed or gain against nominal. With P 80, F 6,
            // nominal 36, minimum 30 and maximum 42: 80 × 6 / 6 = 80 removable and 80 addable. At
            // 44100 Hz full speed minimum equals nominal, so removable is 0.
            if (outRemovableFrames) *outRemovableFrames = P * (nominal - minimum) / F;
            if (outAddableFrames) *outAddableFrames = P * (maximum - nominal) / F;
        }
    }
    USBA_TRACE_VERBOSE("interface %u alternate %u: %u Hz F %u nominal %u min %u max %u", si->InterfaceNumber, alt,
                       rate, F, nominal, minimum, maximum);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioIsoCL::GetFormatCaps(ULONG direction, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                                       PULONG minRate, PULONG maxRate)
{
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si || !maxChannels || !minBits || !maxBits || !minRate || !maxRate) return STATUS_INVALID_PARAMETER;
    *maxChannels = *minBits = *maxBits = *minRate = *maxRate = 0;
    if (m_Uac2) {
        CUSBAudioClock *clock = GetInterfaceClock(si);
        if (!clock) return STATUS_INVALID_DEVICE_REQUEST;
        NTSTATUS status = clock->GetSampleRateRange(minRate, maxRate, 0, 0xFFFFFFFFu);
        if (!NT_SUCCESS(status)) return status;
    }
    // Alternate 0 is never examined, here or in the other walks below.
    for (ULONG alt = 1; alt < si->AlternateCount; alt++) {
        const AlternateSettingEntry &e = si->Alternates[alt];
        ULONG ch, width;
        if (m_Uac2) {
            if (!IsTypeIUac2(e)) continue;
            ch = e.AsGeneral[10];
            width = e.FormatType[4] * 8u;
        } else {
            if (!IsTypeIUac1(e)) continue;
            ch = e.FormatType[4];
            width = e.FormatType[5] * 8u;
            Uac1Rates r;
            if (ReadUac1Rates(e.FormatType, &r)) {
                ULONG lo = r.lower, hi = r.upper;
                if (!r.continuous) {
                    lo = 0xFFFFFFFFu;
                    hi = 0;
                    for (ULONG i = 0; i < r.count; i++) {
                        ULONG rate = Le24(r.list + 3 * i);
                        if (rate < lo) lo = rate;
                        if (rate > hi) hi = rate;
                    }
                }
                // A minimum of 0 marks "nothing seen yet", so the first alternate sets it and
                // later ones may only lower it. minBits follows the same rule.
                if (*minRate == 0 || lo < *minRate) *minRate = lo;
                if (hi > *maxRate) *maxRate = hi;
            }
        }
        if (ch > *maxChannels) *maxChannels = ch;
        if (*minBits == 0 || width < *minBits) *minBits = width;
        if (width > *maxBits) *maxBits = width;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioIsoCL::FindFormatForRate(ULONG direction, USHORT formatTag, ULONG rate, PULONG channels,
                                           PULONG bits)
{
    if (formatTag != kTagPcm) return STATUS_NOT_SUPPORTED;
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si) return STATUS_INVALID_DEVICE_REQUEST;
    if (!channels || !bits) return STATUS_INVALID_PARAMETER;
    if (m_Uac2) {
        CUSBAudioClock *clock = GetInterfaceClock(si);
        ULONG lo = 0, hi = 0;
        if (!clock || !NT_SUCCESS(clock->GetSampleRateRange(&lo, &hi, 0, 0xFFFFFFFFu)) || rate < lo || rate > hi)
            return STATUS_NO_MATCH;
    }
    bool found = false;
    ULONG bestWidth = 0, bestChannels = 0;
    for (ULONG alt = 1; alt < si->AlternateCount; alt++) {
        const AlternateSettingEntry &e = si->Alternates[alt];
        ULONG width, ch;
        if (m_Uac2) {
            if (!IsTypeIUac2(e)) continue;
            width = e.FormatType[4];
            ch = e.AsGeneral[10];
        } else {
            // The widest alternate that lists (or spans) the rate.
            if (!IsTypeIUac1(e) || !Uac1Carries(e.FormatType, rate)) continue;
            width = e.FormatType[5];
            ch = e.FormatType[4];
        }
        // Only a strictly wider alternate replaces the choice, so among equal widths the
        // lowest-numbered alternate wins, channel count included.
        if (!found || width > bestWidth) {
            found = true;
            // Widths are held in bytes and turned into bits at the end, so 3 is returned as 24.
            bestWidth = width;
            bestChannels = ch;
        }
    }
    if (!found) return STATUS_NO_MATCH;
    *channels = bestChannels;
    *bits = bestWidth * 8;
    return STATUS_SUCCESS;
}

// Sets the rate on both directions' interfaces, keeps going after a failure, and reports
// STATUS_UNSUCCESSFUL if any failed. A class 1 interface always counts as failed, because its rate
// is sent during SelectFormat instead.
NTSTATUS CUSBAudioIsoCL::SetSampleRate(ULONG rate)
{
    bool failed = false;
    StreamingInterface *const directions[2] = {m_RenderInterface, m_CaptureInterface};
    for (StreamingInterface *si : directions) {
        if (!si) continue;
        NTSTATUS status;
        if (m_Uac2) {
            CUSBAudioClock *clock = GetInterfaceClock(si);
            status = clock ? clock->SetSampleRate(rate, FALSE) : STATUS_NOT_SUPPORTED;
        } else {
            status = STATUS_NOT_IMPLEMENTED;
            USBA_TRACE_INFO("interface %u: a class 1.0 device sets its rate with the format", si->InterfaceNumber);
        }
        if (!NT_SUCCESS(status)) failed = true;
    }
    // The rate is recorded even when the call fails. BuildRangeUac1 and BuildDataRanges then
    // narrow their ranges to it.
    m_CurrentSampleRate = rate;
    return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS CUSBAudioIsoCL::ValidateSampleRate(ULONG rate)
{
    StreamingInterface *si = m_CaptureInterface ? m_CaptureInterface : m_RenderInterface;
    if (!si) return STATUS_INVALID_DEVICE_REQUEST;
    if (m_Uac2) {
        CUSBAudioClock *clock = GetInterfaceClock(si);
        return clock && NT_SUCCESS(clock->IsSampleRateSupported(rate)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    // An interface with only alternate 0 rejects every rate.
    if (si->AlternateCount < 2) return STATUS_INVALID_PARAMETER;
    for (ULONG alt = 1; alt < si->AlternateCount; alt++) {
        const AlternateSettingEntry &e = si->Alternates[alt];
        if (IsTypeIUac1(e) && Uac1Carries(e.FormatType, rate)) return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// Finds the first built data range whose channels match and whose bits and rates enclose the
// request, then narrows the rate pair in place. Bits are checked but never written back.
NTSTATUS CUSBAudioIsoCL::FindDataRange(ULONG direction, PULONG channels, PULONG minBits, PULONG maxBits,
                                       PULONG minRate, PULONG maxRate)
{
    if (!channels || !minBits || !maxBits || !minRate || !maxRate) return STATUS_INVALID_PARAMETER;
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si || !si->DataRanges) return STATUS_NO_MATCH;
    // The attribute list pointer counted in DataRangeCount is not a range record, so it is left
    // out of the walk.
    ULONG ranges = si->DataRangeCount - (si->HasAttributeSlot ? 1 : 0);
    for (ULONG i = 0; i < ranges; i++) {
        auto *r = (const KSDATARANGE_AUDIO *)si->DataRanges[i];
        // Example: a request for 2 channels matches a 2-channel range and also any range of 6 or 8
        // channels; a request for 6 matches only exactly 6.
        bool channelsMatch = r->MaximumChannels == *channels || (*channels == 2 && r->MaximumChannels > 2);
        if (!channelsMatch || *minBits < r->MinimumBitsPerSample || *maxBits > r->MaximumBitsPerSample ||
            *minRate < r->MinimumSampleFrequency || *maxRate > r->MaximumSampleFrequency)
            continue;
        if (m_Uac2) {
            CUSBAudioClock *clock = GetInterfaceClock(si);
            ULONG lo = 0, hi = 0;
            // Class 2 narrows to what the clock reports inside the request. A missing clock, a
            // failed query, a zero lower bound or an inverted pair leaves the request as it was,
            // and success is returned either way.
            if (clock && NT_SUCCESS(clock->GetSampleRateRange(&lo, &hi, *minRate, *maxRate)) && lo != 0 &&
                lo <= hi) {
                *minRate = lo;
                *maxRate = hi;
            }
            return STATUS_SUCCESS;
        }
        // Class 1 narrows through the alternates' own rate lists. The status is dropped, so when
        // nothing falls inside the request the rates come back unchanged.
        GetFormatRateLimits(si, minRate, maxRate);
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CUSBAudioIsoCL::GetFormatRateLimits(StreamingInterface *si, PULONG lowest, PULONG highest)
{
    if (!si || !lowest || !highest) return STATUS_INVALID_PARAMETER;
    ULONG requestLow = *lowest, requestHigh = *highest;
    bool found = false;
    ULONG newLow = 0, newHigh = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG alt = 1; alt < si->AlternateCount; alt++) {
        const AlternateSettingEntry &e = si->Alternates[alt];
        if (!e.FormatType || !e.AsGeneral) continue;
        if (e.FormatType[3] != kFormatTypeI) {
            status = STATUS_INVALID_PARAMETER;
            continue;
        }
        Uac1Rates r;
        if (!ReadUac1Rates(e.FormatType, &r)) continue;
        // Each alternate contributes its overlap with the request; the result spans the overlaps.
        ULONG lo, hi;
        // Example: with a request of 44100..96000, a continuous 8000..192000 alternate contributes
        // 44100..96000. A discrete {32000, 44100, 48000} alternate contributes 44100..48000, so
        // the combined result is 44100..96000.
        if (r.continuous) {
            lo = r.lower > requestLow ? r.lower : requestLow;
            hi = r.upper < requestHigh ? r.upper : requestHigh;
            if (lo > hi) continue;
        } else {
            lo = 0xFFFFFFFFu;
            hi = 0;
            for (ULONG i = 0; i < r.count; i++) {
                ULONG rate = Le24(r.list + 3 * i);
                if (rate < requestLow || rate > requestHigh) continue;
                if (rate < lo) lo = rate;
                if (rate > hi) hi = rate;
            }
            // If no listed rate falls inside the request, lo stays above hi and the alternate adds
            // nothing.
            if (lo > hi) continue;
        }
        if (!found || lo < newLow) newLow = lo;
        if (!found || hi > newHigh) newHigh = hi;
        found = true;
    }
    // Nothing inside the request: the request stays as it was rather than turning inside out.
    if (!found) return NT_SUCCESS(status) ? STATUS_NO_MATCH : status;
    *lowest = newLow;
    *highest = newHigh;
    return status;
}

// Builds the data range for one class 2 alternate. The subformat comes from the bmFormats field at
// byte 6 of the general descriptor and the channel count from byte 10. One bit depth, from byte 5
// of the format descriptor, serves as both minimum and maximum. Rates come from the clock of the
// terminal this alternate connects to; no terminal or clock gives STATUS_NOT_FOUND, and
// BuildDataRanges drops the alternate.
NTSTATUS CUSBAudioIsoCL::BuildRangeUac2(StreamingInterface *si, ULONG alt, KSDATARANGE_AUDIO *range)
{
    const AlternateSettingEntry &e = si->Alternates[alt];
    const GUID *sub = SubFormatFromBmFormats(Le32(e.AsGeneral + 6));
    // An unknown format still yields a range, with SubFormat left zeroed.
    if (!sub) USBA_TRACE_WARN("interface %u alternate %u: no known format bit", si->InterfaceNumber, alt);
    RangeHeader(range, sub);
    range->MaximumChannels = e.AsGeneral[10];
    range->MinimumBitsPerSample = range->MaximumBitsPerSample = e.FormatType[5];
    CUSBAudioTerminal *terminal = GetStreamingTerminal(si, alt);
    CUSBAudioClock *clock = terminal ? terminal->Clock() : nullptr;
    if (!clock) return STATUS_NOT_FOUND;
    ULONG lo = 0, hi = 0;
    NTSTATUS status = clock->GetSampleRateRange(&lo, &hi, 0, 0xFFFFFFFFu);
    if (!NT_SUCCESS(status)) return status;
    range->MinimumSampleFrequency = lo;
    range->MaximumSampleFrequency = hi;
    return STATUS_SUCCESS;
}

// Builds the data range for one class 1 alternate. The tag comes from byte 5 of the general
// descriptor; channels and bit depth come from bytes 4 and 6 of the format descriptor. A
// continuous rate range is copied as it is; a discrete list becomes its lowest and highest
// entries.
NTSTATUS CUSBAudioIsoCL::BuildRangeUac1(StreamingInterface *si, ULONG alt, KSDATARANGE_AUDIO *range)
{
    const AlternateSettingEntry &e = si->Alternates[alt];
    USHORT tag = Le16(e.AsGeneral + 5);
    // A byte 5 value of 1 with tag 1 is refused before any field is written, so this alternate
    // never reaches the table.
    if (e.FormatType[5] == 1 && tag == 1) return STATUS_NOT_SUPPORTED;  // 8-bit PCM is not offered
    const GUID *sub = SubFormatFromTag(tag);
    if (!sub) USBA_TRACE_WARN("interface %u alternate %u: format tag 0x%04x", si->InterfaceNumber, alt, tag);
    RangeHeader(range, sub);
    range->MaximumChannels = e.FormatType[4];
    range->MinimumBitsPerSample = range->MaximumBitsPerSample = e.FormatType[6];
    Uac1Rates r;
    if (!ReadUac1Rates(e.FormatType, &r)) return STATUS_NOT_FOUND;
    if (r.continuous) {
        range->MinimumSampleFrequency = r.lower;
        range->MaximumSampleFrequency = r.upper;
        return STATUS_SUCCESS;
    }
    ULONG lo = 0xFFFFFFFFu, hi = 0;
    for (ULONG i = 0; i < r.count; i++) {
        ULONG rate = Le24(r.list + 3 * i);
        // Once a current rate is recorded, only an entry equal to it counts, so the range
        // collapses to that single rate. A list without it leaves lo above hi, and the alternate
        // is dropped.
        if (m_CurrentSampleRate != 0 && rate != m_CurrentSampleRate) continue;
        if (rate < lo) lo = rate;
        if (rate > hi) hi = rate;
    }
    if (lo > hi) return STATUS_NOT_FOUND;
    range->MinimumSampleFrequency = lo;
    range->MaximumSampleFrequency = hi;
    return STATUS_SUCCESS;
}

// Rebuilds the interface's data range table, freeing the old one first and keeping each alternate
// that yields a range. On success, si->DataRanges owns one pool block holding the pointer table
// and the records it points into. With a current sample rate recorded, ranges are limited to that
// rate and repeats are dropped.
NTSTATUS CUSBAudioIsoCL::BuildDataRanges(StreamingInterface *si)
{
    if (!si) return STATUS_INVALID_PARAMETER;
    FreeDataRanges(si);
    ULONG A = si->AlternateCount;
    if (A == 0) return STATUS_INSUFFICIENT_RESOURCES;
    // One block: a pointer per alternate and one for the attribute list, then the records.
    SIZE_T size = sizeof(PKSDATARANGE) * (A + 1) + sizeof(KSDATARANGE_AUDIO) * A;
    // Example: 4 alternates give 5 pointers followed by 4 records. At most 3 records are filled,
    // since alternate 0 is skipped, so a pointer slot is always free after the last record for the
    // attribute list.
    auto *block = (PKSDATARANGE *)ExAllocatePoolWithTag(UsbaNonPagedPool(), size, USBA_POOL_TAG);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, size);
    // Records start right after the A + 1 pointers. Each table entry points at a record's
    // DataRange header, which begins the record.
    auto *records = (KSDATARANGE_AUDIO *)(block + A + 1);
    ULONG count = 0;
    for (ULONG alt = 1; alt < A; alt++) {
        const AlternateSettingEntry &e = si->Alternates[alt];
        KSDATARANGE_AUDIO range;
        NTSTATUS status;
        if (m_Uac2) {
            if (!IsTypeIUac2(e)) continue;
            status = BuildRangeUac2(si, alt, &range);
        } else {
            if (!IsTypeIUac1(e)) continue;
            status = BuildRangeUac1(si, alt, &range);
        }
        if (!NT_SUCCESS(status)) continue;
        // A range that does not reach the current rate is dropped, and so is one identical to a
        // record already kept. Survivors are narrowed to that single rate.
        if (m_CurrentSampleRate != 0) {
            if (range.MinimumSampleFrequency > m_CurrentSampleRate ||
                range.MaximumSampleFrequency < m_CurrentSampleRate)
                continue;
            bool duplicate = false;
            // The byte comparison is meaningful because RangeHeader zeroed every record before
            // filling it.
            for (ULONG i = 0; i < count && !duplicate; i++)
                duplicate = RtlEqualMemory(&records[i], &range, sizeof(range)) != FALSE;
            if (duplicate) continue;
            range.MinimumSampleFrequency = range.MaximumSampleFrequency = m_CurrentSampleRate;
        }
        records[count] = range;
        block[count] = &records[count].DataRange;
        count++;
    }
    si->DataRanges = block;
    si->DataRangeCount = count;
    // On Windows 8.1 or later, the last range is flagged as followed by attributes and the list
    // pointer takes the next slot. DataRangeCount then counts it, and HasAttributeSlot tells
    // FindDataRange to leave it out. With no ranges, nothing is added and the count stays 0.
    if (count && RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE)) {
        records[count - 1].DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        block[count] = (PKSDATARANGE)&g_IsoAttributeList;
        si->DataRangeCount = count + 1;
        si->HasAttributeSlot = TRUE;
    }
    return STATUS_SUCCESS;
}

// Checks each successful isochronous IN transfer on the capture data pipe against the packet sizes
// SelectFormat stored. Any other transfer gets its status back unchanged. One packet outside
// MinimumPacketBytes..MaximumPacketBytes turns the whole transfer into STATUS_UNEXPECTED_IO_ERROR,
// which the completion routine passes to the isochronous callback.
NTSTATUS CUSBAudioIsoCL::OnTransferComplete(NTSTATUS status, PURB urb, TransferContext *context)
{
    if (!NT_SUCCESS(status) || !urb || urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) return status;
    auto &iso = urb->UrbIsochronousTransfer;
    if (!(iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN)) return status;
    StreamingInterface *si = m_CaptureInterface;
    if (!si) return status;
    // Only capture data is held to the packet sizes; feedback packets are a few bytes.
    USBD_PIPE_INFORMATION data;
    // Without a context or a known data pipe, the check goes ahead anyway.
    if (context && GetDataPipe(si, &data) && context->Pipe.EndpointAddress != data.EndpointAddress) return status;
    for (ULONG i = 0; i < iso.NumberOfPackets; i++) {
        ULONG length = iso.IsoPacket[i].Length;
        // Example: at 48000 Hz high speed with 2 channels of 24 bits, the accepted lengths are 30
        // to 42 bytes, so a 24-byte packet fails the transfer.
        if (length < si->MinimumPacketBytes || length > si->MaximumPacketBytes) {
            USBA_TRACE_ERROR("capture packet %u of %u bytes outside %u..%u", i, length, si->MinimumPacketBytes,
                             si->MaximumPacketBytes);
            return STATUS_UNEXPECTED_IO_ERROR;
        }
    }
    return status;
}

// Sends each streaming interface's stored DsdMode in list order and stops at the first failure;
// interfaces after it get no request.
NTSTATUS CUSBAudioIsoCL::RestoreDsdNativeMode()
{
    for (StreamingInterface *si = m_StreamingInterfaces; si; si = si->Next) {
        // ControlRequest decodes 0x41 as a vendor request to an interface, host to device, with no
        // data stage. wValue carries the mode and wIndex the interface number.
        NTSTATUS status = ControlRequest(0x41, 0, si->DsdMode, si->InterfaceNumber, 0, nullptr);
        if (!NT_SUCCESS(status)) {
            USBA_TRACE_ERROR("PCM/DSD mode %u on interface %u not restored %!STATUS!", si->DsdMode,
                             si->InterfaceNumber, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}
