// The USB MIDI 1.0 streaming interface of a bulk-flavour function: its jacks (cables) and its two
// endpoints. Every descriptor is read only after its bLength was checked, inside the
// configuration's wTotalLength.
#include "usbaudio.h"
#include "usbatrace.h"

using namespace usba;

namespace {

constexpr UCHAR kSubclassMidiStreaming = 3;
constexpr UCHAR kMsHeader = 0x01;
constexpr UCHAR kMsInJack = 0x02;
constexpr UCHAR kMsOutJack = 0x03;
constexpr UCHAR kMsGeneral = 0x01;
constexpr UCHAR kJackEmbedded = 1;
constexpr UCHAR kDescSsEndpointCompanion = 0x30;
constexpr ULONG kMaxMidiCables = 16;

// The descriptor at p, or null with *bad set when it is shorter than two bytes or crosses the end.
const UCHAR *DescriptorAt(const UCHAR *p, const UCHAR *end, bool *bad)
{
    if (p >= end) return nullptr;
    if ((ULONG_PTR)(end - p) < 2 || p[0] < 2 || (ULONG_PTR)(end - p) < p[0]) {
        *bad = true;
        return nullptr;
    }
    return p;
}

bool IsMidiStreamingInterface(const UCHAR *d)
{
    return d[1] == kDescInterface && d[0] >= kInterfaceDescLength && d[5] == kClassAudio &&
           d[6] == kSubclassMidiStreaming && d[7] == 0;
}

struct MidiScan {
    const UCHAR *in;
    const UCHAR *out;
    ULONG renderCables;   // embedded MIDI IN jacks
    ULONG captureCables;  // embedded MIDI OUT jacks
};

// One alternate setting of the MIDI streaming interface (with at least two endpoints).
NTSTATUS ScanAlternate(const UCHAR *iface, const UCHAR *end, MidiScan *scan)
{
    bool bad = false;
    const UCHAR *header = DescriptorAt(iface + iface[0], end, &bad);
    if (!header || header[0] < 7 || header[1] != kCsInterface || header[2] != kMsHeader || Le16(header + 3) != 0x0100) {
        USBA_TRACE_ERROR("MIDI interface %u: no MS_HEADER of version 1.0", iface[2]);
        return STATUS_NOT_SUPPORTED;
    }
    ULONG total = Le16(header + 5);
    if (total < header[0] || (ULONG_PTR)(end - header) < total) {
        USBA_TRACE_ERROR("MIDI interface %u: class-specific block of %u bytes does not fit", iface[2], total);
        return STATUS_NOT_SUPPORTED;
    }
    const UCHAR *blockEnd = header + total;
    for (const UCHAR *d = DescriptorAt(header + header[0], blockEnd, &bad); d;
         d = DescriptorAt(d + d[0], blockEnd, &bad)) {
        if (d[1] == kDescInterface) break;
        if (d[1] != kCsInterface) continue;
        if (d[0] < 4 || (d[2] != kMsInJack && d[2] != kMsOutJack)) {
            USBA_TRACE_ERROR("MIDI interface %u: class-specific descriptor other than a jack", iface[2]);
            return STATUS_NOT_SUPPORTED;
        }
        if (d[3] != kJackEmbedded) continue;
        if (d[2] == kMsInJack) scan->renderCables++;
        else scan->captureCables++;
    }
    if (bad) return STATUS_NOT_SUPPORTED;

    // Only this interface's own endpoints: up to the next interface descriptor or its bNumEndpoints.
    // The scan starts after the header, since a block that counts the endpoints in its length
    // (as the class definition's example does) still has them.
    ULONG endpoints = 0;
    for (const UCHAR *d = DescriptorAt(header + header[0], end, &bad); d && endpoints < iface[4];
         d = DescriptorAt(d + d[0], end, &bad)) {
        if (d[1] == kDescInterface) break;
        if (d[1] != kDescEndpoint) continue;
        if (d[0] < kEndpointDescLength) return STATUS_NOT_SUPPORTED;
        endpoints++;
        const UCHAR *general = DescriptorAt(d + d[0], end, &bad);
        if (general && general[1] == kDescSsEndpointCompanion) general = DescriptorAt(general + general[0], end, &bad);
        if (!general || general[0] < 4 || general[1] != kCsEndpoint || general[2] != kMsGeneral) {
            USBA_TRACE_ERROR("MIDI endpoint 0x%02x without MS_GENERAL", d[2]);
            return STATUS_NOT_SUPPORTED;
        }
        if (d[2] & 0x80) scan->in = d;
        else scan->out = d;
    }
    return bad ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CUSBAudioCL::FindMidiInterface()
{
    m_MidiInterface = m_MidiInEndpoint = m_MidiOutEndpoint = nullptr;
    m_MidiRenderCables = m_MidiCaptureCables = 0;
    const UCHAR *begin = ConfigurationDescriptor();
    ULONG length = ConfigurationLength();
    if (!begin || length < 4) return STATUS_NOT_SUPPORTED;
    ULONG total = Le16(begin + 2);
    const UCHAR *end = begin + (total < length ? total : length);

    bool bad = false;
    const UCHAR *candidate = nullptr;
    for (const UCHAR *d = DescriptorAt(begin, end, &bad); d && !candidate; d = DescriptorAt(d + d[0], end, &bad))
        if (IsMidiStreamingInterface(d) && d[3] == 0) candidate = d;
    if (bad) return STATUS_NOT_SUPPORTED;

    bool anyWithEndpoints = false;
    const UCHAR *taken = nullptr;
    MidiScan scan = {};
    while (candidate) {
        scan = MidiScan{};
        if (candidate[4] >= 2) {
            anyWithEndpoints = true;
            NTSTATUS status = ScanAlternate(candidate, end, &scan);
            if (!NT_SUCCESS(status)) return status;
            if (scan.in && scan.out) {
                taken = candidate;
                break;
            }
        }
        if (!anyWithEndpoints) break;
        // The next alternate setting of the same interface.
        const UCHAR *next = nullptr;
        for (const UCHAR *d = DescriptorAt(candidate + candidate[0], end, &bad); d && !next;
             d = DescriptorAt(d + d[0], end, &bad))
            if (IsMidiStreamingInterface(d) && d[2] == candidate[2] && d[3] == candidate[3] + 1) next = d;
        if (bad) return STATUS_NOT_SUPPORTED;
        candidate = next;
    }
    if (!taken || scan.renderCables > kMaxMidiCables || scan.captureCables > kMaxMidiCables) return STATUS_NOT_SUPPORTED;
    m_MidiInterface = taken;
    m_MidiInEndpoint = scan.in;
    m_MidiOutEndpoint = scan.out;
    m_MidiRenderCables = scan.renderCables;
    m_MidiCaptureCables = scan.captureCables;
    return STATUS_SUCCESS;
}
