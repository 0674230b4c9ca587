// KS data ranges and the port-class filter built from the descriptors, and the KS property helpers.
#include "usbaudio.h"
#include "usbatrace.h"

using namespace usba;

namespace {

// The RAW signal-processing mode attached to the last range of a streaming pin. Size covers the
// attribute header and the mode GUID that follows it.
KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE g_RawModeAttribute = {
    {sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
    AUDIO_SIGNALPROCESSINGMODE_RAW};
PKSATTRIBUTE g_RawModeAttributes[1] = {&g_RawModeAttribute.AttributeHeader};
KSATTRIBUTE_LIST g_AttributeList = {1, g_RawModeAttributes};

KSDATARANGE g_AnalogRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                              KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE g_BridgeRanges[1] = {&g_AnalogRange};

bool AttributesAvailable() { return RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE) != FALSE; }

const GUID *SubFormatFromBmFormats(ULONG bmFormats)
{
    if (bmFormats & 0x3) return &KSDATAFORMAT_SUBTYPE_PCM;
    if (bmFormats & 0x4) return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    if (bmFormats & 0x8) return &KSDATAFORMAT_SUBTYPE_ALAW;
    if (bmFormats & 0x10) return &KSDATAFORMAT_SUBTYPE_MULAW;
    return nullptr;
}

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

KSDATARANGE_AUDIO RangeTemplate(const GUID &subFormat, ULONG channels, ULONG bits)
{
    KSDATARANGE_AUDIO r;
    RtlZeroMemory(&r, sizeof(r));  // zeroed, so equal ranges compare equal byte for byte
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = subFormat;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = bits;
    r.MaximumBitsPerSample = bits;
    return r;
}

// Terminal types with a KS node type: {DFF21AE0 + 0x100 * (high - 1) + low, F70F-11D0-B917-00A0C9223196}.
struct TerminalTypeBlock {
    USHORT first;
    USHORT last;
};
constexpr TerminalTypeBlock kTerminalBlocks[] = {{0x0201, 0x0206}, {0x0301, 0x0307}, {0x0401, 0x0405},
                                                 {0x0501, 0x0503}, {0x0601, 0x0607}, {0x0701, 0x0713}};
constexpr ULONG kTerminalTypeCount = 6 + 7 + 5 + 3 + 7 + 19;

constexpr GUID TerminalGuid(USHORT type)
{
    return GUID{0xDFF21AE0u + 0x100u * (ULONG)((type >> 8) - 1) + (ULONG)(type & 0xFF), 0xF70F, 0x11D0,
                {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
}

struct TerminalGuidTable {
    GUID guids[kTerminalTypeCount];
    constexpr TerminalGuidTable() : guids()
    {
        ULONG i = 0;
        for (const auto &b : kTerminalBlocks)
            for (ULONG t = b.first; t <= b.last; t++) guids[i++] = TerminalGuid((USHORT)t);
    }
};
constexpr TerminalGuidTable kTerminalGuids;

}  // namespace

const GUID *TerminalTypeToNodeType(USHORT type)
{
    ULONG i = 0;
    for (const auto &b : kTerminalBlocks) {
        if (type >= b.first && type <= b.last) return &kTerminalGuids.guids[i + (type - b.first)];
        i += b.last - b.first + 1;
    }
    return nullptr;
}

// ---- data ranges ----

VOID CUSBAudioCL::FreeDataRanges(StreamingInterface *si)
{
    if (!si) return;
    while (!IsListEmpty(&si->DataRangeList)) {
        PLIST_ENTRY e = RemoveHeadList(&si->DataRangeList);
        ExFreeToNPagedLookasideList(&m_RangeLookaside, CONTAINING_RECORD(e, DataRangeEntry, Link));
    }
    if (si->DataRanges) ExFreePoolWithTag(si->DataRanges, USBA_POOL_TAG);
    si->DataRanges = nullptr;
    si->DataRangeCount = 0;
    si->HasAttributeSlot = FALSE;
}

NTSTATUS CUSBAudioCL::AddRange(LIST_ENTRY *list, PULONG count, const KSDATARANGE_AUDIO &range, BOOLEAN flag)
{
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
        if (RtlEqualMemory(&CONTAINING_RECORD(e, DataRangeEntry, Link)->Range, &range, sizeof(range)))
            return STATUS_SUCCESS;
    }
    if (*count >= kMaxDataRangesPerInterface) return STATUS_BUFFER_OVERFLOW;
    auto *entry = (DataRangeEntry *)ExAllocateFromNPagedLookasideList(&m_RangeLookaside);
    if (!entry) {
        USBA_TRACE_ERROR("data range not allocated");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(entry, sizeof(*entry));
    entry->Range = range;
    entry->Supported = flag;
    InsertTailList(list, &entry->Link);
    (*count)++;
    USBA_TRACE_VERBOSE("range %u ch %u bits %u..%u Hz %s", range.MaximumChannels, range.MinimumBitsPerSample,
                       range.MinimumSampleFrequency, range.MaximumSampleFrequency,
                       flag ? "supported" : "unsupported");
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::BuildDataRangesUac2(StreamingInterface *si, ULONG alt, LIST_ENTRY *list, PULONG count)
{
    const AlternateSettingEntry &entry = si->Alternates[alt];
    if (entry.AsGeneral[5] != kFormatTypeI) {
        USBA_TRACE_WARN("interface %u alternate %u: format type %u skipped", si->InterfaceNumber, alt,
                        entry.AsGeneral[5]);
        return STATUS_SUCCESS;
    }
    const GUID *sub = SubFormatFromBmFormats(Le32(entry.AsGeneral + 6));
    if (!sub) USBA_TRACE_WARN("interface %u alternate %u: no known format bit", si->InterfaceNumber, alt);
    KSDATARANGE_AUDIO range =
        RangeTemplate(sub ? *sub : GUID_NULL, GetTerminalChannelCount(si, alt), entry.FormatType[5]);

    CUSBAudioTerminal *terminal = GetStreamingTerminal(si, alt);
    CUSBAudioEntity *e = terminal ? FindEntity(terminal->GetClockSourceID()) : nullptr;
    CUSBAudioClock *clock = (e && e->IsClock()) ? static_cast<CUSBAudioClock *>(e) : nullptr;
    ULONG n = clock ? clock->GetRangeCount() : 0;
    if (n == 0) {
        USBA_TRACE_ERROR("interface %u alternate %u: no clock ranges", si->InterfaceNumber, alt);
        return STATUS_UNSUCCESSFUL;
    }
    auto *subranges =
        (SampleRateSubrange *)ExAllocatePoolWithTag(UsbaNonPagedPool(), n * sizeof(SampleRateSubrange), USBA_POOL_TAG);
    if (!subranges) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(subranges, n * sizeof(SampleRateSubrange));
    ULONG got = 0;
    NTSTATUS status = clock->GetRanges(subranges, n, &got);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(subranges, USBA_POOL_TAG);
        return status;
    }
    bool truncated = false;
    for (ULONG i = 0; i < got && !truncated; i++) {
        const SampleRateSubrange &sr = subranges[i];
        // 64-bit walk: a maximum near 2^32 cannot wrap the rate back to the start.
        for (ULONGLONG rate = sr.dMIN; rate <= sr.dMAX; rate += sr.dRES) {
            range.MinimumSampleFrequency = range.MaximumSampleFrequency = (ULONG)rate;
            BOOLEAN flag = m_CurrentSampleRate == 0 || rate == m_CurrentSampleRate;
            NTSTATUS added = AddRange(list, count, range, flag);
            if (added == STATUS_BUFFER_OVERFLOW) {
                truncated = true;
                break;
            }
            if (!NT_SUCCESS(added) || sr.dRES == 0) break;  // a failed entry abandons the subrange
        }
    }
    if (truncated)
        USBA_TRACE_WARN("interface %u: ranges truncated at %u", si->InterfaceNumber, kMaxDataRangesPerInterface);
    ExFreePoolWithTag(subranges, USBA_POOL_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::BuildDataRangesUac1(StreamingInterface *si, ULONG alt, LIST_ENTRY *list, PULONG count)
{
    const AlternateSettingEntry &entry = si->Alternates[alt];
    const UCHAR *format = entry.FormatType;
    if (format[3] != kFormatTypeI) {
        USBA_TRACE_WARN("interface %u alternate %u: format type %u skipped", si->InterfaceNumber, alt, format[3]);
        return STATUS_SUCCESS;
    }
    const GUID *sub = SubFormatFromTag(Le16(entry.AsGeneral + 5));
    if (!sub) {
        // An unknown format has no sub-format to advertise: the alternate adds nothing.
        USBA_TRACE_WARN("interface %u alternate %u: format tag 0x%04x skipped", si->InterfaceNumber, alt,
                        Le16(entry.AsGeneral + 5));
        return STATUS_SUCCESS;
    }
    KSDATARANGE_AUDIO range = RangeTemplate(*sub, GetTerminalChannelCount(si, alt), format[6]);
    ULONG n = format[7];
    if (n >= 1) {
        ULONG room = (format[0] - 8) / 3;  // the list is bounded by the descriptor
        if (n > room) {
            USBA_TRACE_WARN("interface %u alternate %u: %u rates announced, %u present", si->InterfaceNumber, alt, n,
                            room);
            n = room;
        }
        for (ULONG i = 0; i < n; i++) {
            ULONG rate = Le24(format + 8 + 3 * i);
            range.MinimumSampleFrequency = range.MaximumSampleFrequency = rate;
            BOOLEAN flag = m_CurrentSampleRate == 0 || rate == m_CurrentSampleRate;
            if (!NT_SUCCESS(AddRange(list, count, range, flag))) break;
        }
        return STATUS_SUCCESS;
    }
    if (format[0] < 14) {
        USBA_TRACE_WARN("interface %u alternate %u: continuous range cut short", si->InterfaceNumber, alt);
        return STATUS_SUCCESS;
    }
    ULONG lower = Le24(format + 8), upper = Le24(format + 11);
    BOOLEAN flag = TRUE;
    if (m_CurrentSampleRate != 0 && lower <= m_CurrentSampleRate && m_CurrentSampleRate <= upper) {
        range.MinimumSampleFrequency = range.MaximumSampleFrequency = m_CurrentSampleRate;
    } else {
        range.MinimumSampleFrequency = lower;
        range.MaximumSampleFrequency = upper;
        flag = m_CurrentSampleRate == 0;
    }
    AddRange(list, count, range, flag);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::BuildDataRanges(StreamingInterface *si)
{
    if (!si) return STATUS_INVALID_PARAMETER;
    FreeDataRanges(si);
    ULONG count = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG alt = 1; alt < si->AlternateCount && NT_SUCCESS(status); alt++) {
        const AlternateSettingEntry &entry = si->Alternates[alt];
        if (!entry.AsGeneral || !entry.FormatType) continue;
        status = m_Uac2 ? BuildDataRangesUac2(si, alt, &si->DataRangeList, &count)
                        : BuildDataRangesUac1(si, alt, &si->DataRangeList, &count);
    }
    if (NT_SUCCESS(status) && count == 0) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        bool attributes = AttributesAvailable();
        ULONG slots = count + (attributes ? 1 : 0);
        si->DataRanges = (PKSDATARANGE *)ExAllocatePoolWithTag(UsbaNonPagedPool(), sizeof(PKSDATARANGE) * slots,
                                                               USBA_POOL_TAG);
        if (!si->DataRanges) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            ULONG i = 0;
            DataRangeEntry *last = nullptr;
            for (PLIST_ENTRY e = si->DataRangeList.Flink; e != &si->DataRangeList; e = e->Flink) {
                last = CONTAINING_RECORD(e, DataRangeEntry, Link);
                si->DataRanges[i++] = &last->Range.DataRange;
            }
            if (attributes) {
                last->Range.DataRange.Flags |= KSDATARANGE_ATTRIBUTES;
                si->DataRanges[i++] = (PKSDATARANGE)&g_AttributeList;
                si->HasAttributeSlot = TRUE;
            }
            si->DataRangeCount = slots;
        }
    }
    if (!NT_SUCCESS(status)) {
        USBA_TRACE_ERROR("interface %u: data ranges not built %!STATUS!", si->InterfaceNumber, status);
        FreeDataRanges(si);
    }
    return status;
}

// ---- queries over a direction's ranges ----

NTSTATUS CUSBAudioCL::IsSampleRateSupported(ULONG direction, ULONG rate)
{
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si) return STATUS_UNSUCCESSFUL;
    for (PLIST_ENTRY e = si->DataRangeList.Flink; e != &si->DataRangeList; e = e->Flink) {
        const KSDATARANGE_AUDIO &r = CONTAINING_RECORD(e, DataRangeEntry, Link)->Range;
        if (r.MinimumSampleFrequency <= rate && rate <= r.MaximumSampleFrequency) return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudioCL::GetSampleRateRange(PULONG minimum, PULONG maximum)
{
    if (!minimum || !maximum) return STATUS_INVALID_PARAMETER;
    StreamingInterface *si = m_RenderInterface ? m_RenderInterface : m_CaptureInterface;
    if (!si) return STATUS_INVALID_DEVICE_REQUEST;
    *minimum = 0xFFFFFFFFu;
    *maximum = 0;
    for (PLIST_ENTRY e = si->DataRangeList.Flink; e != &si->DataRangeList; e = e->Flink) {
        const KSDATARANGE_AUDIO &r = CONTAINING_RECORD(e, DataRangeEntry, Link)->Range;
        if (r.MinimumSampleFrequency < *minimum) *minimum = r.MinimumSampleFrequency;
        if (r.MaximumSampleFrequency > *maximum) *maximum = r.MaximumSampleFrequency;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetMaxFormatForRate(ULONG direction, ULONG rate, PULONG channels, PULONG bits)
{
    if (!channels || !bits) return STATUS_INVALID_PARAMETER;
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si) return STATUS_UNSUCCESSFUL;
    bool found = false;
    *channels = 0;
    *bits = 0;
    for (PLIST_ENTRY e = si->DataRangeList.Flink; e != &si->DataRangeList; e = e->Flink) {
        const KSDATARANGE_AUDIO &r = CONTAINING_RECORD(e, DataRangeEntry, Link)->Range;
        if (r.MinimumSampleFrequency > rate || rate > r.MaximumSampleFrequency) continue;
        found = true;
        if (r.MaximumChannels > *channels) *channels = r.MaximumChannels;
        if (r.MaximumBitsPerSample > *bits) *bits = r.MaximumBitsPerSample;
    }
    return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudioCL::GetDataRanges(ULONG direction, PKSDATARANGE_AUDIO ranges, PULONG count)
{
    if (!count) return STATUS_INVALID_PARAMETER;
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si) {
        *count = 0;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG n = 0;
    for (PLIST_ENTRY e = si->DataRangeList.Flink; e != &si->DataRangeList; e = e->Flink) {
        if (ranges) {
            if (n >= *count) break;
            ranges[n] = CONTAINING_RECORD(e, DataRangeEntry, Link)->Range;
            USBA_TRACE_VERBOSE("range %u: %u ch, %u bits, %u Hz", n, ranges[n].MaximumChannels,
                               ranges[n].MaximumBitsPerSample, ranges[n].MinimumSampleFrequency);
        }
        n++;
    }
    *count = n;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::FindDataRange(ULONG direction, ULONG *channels, ULONG *bitsA, ULONG *bitsB, ULONG *rateA,
                                    ULONG *rateB)
{
    if (!channels || !bitsA || !bitsB || !rateA || !rateB) return STATUS_INVALID_PARAMETER;
    StreamingInterface *si = GetStreamingInterface(direction);
    if (!si || !si->DataRanges) return STATUS_NO_MATCH;
    ULONG ranges = si->DataRangeCount - (si->HasAttributeSlot ? 1 : 0);
    for (ULONG i = 0; i < ranges; i++) {
        auto *r = (const KSDATARANGE_AUDIO *)si->DataRanges[i];
        bool channelsMatch = r->MaximumChannels == *channels || (*channels == 2 && r->MaximumChannels > 2);
        if (channelsMatch && r->MinimumBitsPerSample <= *bitsA && *bitsB <= r->MaximumBitsPerSample &&
            r->MinimumSampleFrequency <= *rateA && *rateB <= r->MaximumSampleFrequency)
            return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

// ---- the filter ----

VOID CUSBAudioCL::SetFilterAutomation(const PCAUTOMATION_TABLE *filterTable, PCPFNPROPERTY_HANDLER nodeHandler)
{
    m_FilterAutomation = filterTable;
    m_MuteProperty = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                      nodeHandler};
    m_VolumeProperty = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                        PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                        nodeHandler};
    m_MuteTable = {sizeof(PCPROPERTY_ITEM), 1, &m_MuteProperty, 0, 0, nullptr, 0, 0, nullptr, 0};
    m_VolumeTable = {sizeof(PCPROPERTY_ITEM), 1, &m_VolumeProperty, 0, 0, nullptr, 0, 0, nullptr, 0};
}

namespace {

// A streaming pin's own copy of its interface's ranges: pointers, then the 88-byte records (tag "datr").
PKSDATARANGE *CopyRanges(const StreamingInterface *si, PULONG count)
{
    *count = 0;
    if (!si || !si->DataRanges || si->DataRangeCount == 0) return nullptr;
    ULONG real = si->DataRangeCount - (si->HasAttributeSlot ? 1 : 0);
    SIZE_T size = sizeof(PKSDATARANGE) * si->DataRangeCount + sizeof(KSDATARANGE_AUDIO) * real;
    auto *block = (PKSDATARANGE *)ExAllocatePoolWithTag(UsbaNonPagedPool(), size, DATR_POOL_TAG);
    if (!block) return nullptr;
    auto *records = (KSDATARANGE_AUDIO *)(block + si->DataRangeCount);
    for (ULONG i = 0; i < real; i++) {
        records[i] = *(const KSDATARANGE_AUDIO *)si->DataRanges[i];
        block[i] = &records[i].DataRange;
    }
    if (si->HasAttributeSlot) block[real] = si->DataRanges[real];
    *count = si->DataRangeCount;
    return block;
}

VOID AppendAfter(PLIST_ENTRY where, PLIST_ENTRY entry)
{
    entry->Flink = where->Flink;
    entry->Blink = where;
    where->Flink->Blink = entry;
    where->Flink = entry;
}

VOID Unlink(PLIST_ENTRY entry)
{
    if (entry->Flink != entry) RemoveEntryList(entry);
    entry->Flink = entry->Blink = entry;
}

ULONG ListLength(const LIST_ENTRY *head)
{
    ULONG n = 0;
    for (const LIST_ENTRY *e = head->Flink; e != head; e = e->Flink) n++;
    return n;
}

const char *NodeTypeName(const GUID *type)
{
    if (!type) return "?";
    if (*type == KSNODETYPE_ADC) return "ADC ";
    if (*type == KSNODETYPE_DAC) return "DAC ";
    if (*type == KSNODETYPE_MUTE) return "MUTE ";
    if (*type == KSNODETYPE_VOLUME) return "VOLUME ";
    if (*type == KSNODETYPE_TONE) return "TONE ";
    if (*type == KSNODETYPE_EQUALIZER) return "EQUALIZER ";
    if (*type == KSNODETYPE_AGC) return "AGC ";
    if (*type == KSNODETYPE_DELAY) return "DELAY ";
    if (*type == KSNODETYPE_LOUDNESS) return "LOUDNESS ";
    return "DEV_SPECIFIC ";
}

}  // namespace

NTSTATUS CUSBAudioCL::BuildFilter(PPCFILTER_DESCRIPTOR filter)
{
    if (!filter) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(filter, sizeof(*filter));
    NTSTATUS status = STATUS_SUCCESS;
    if (m_RenderInterface) status = BuildDataRanges(m_RenderInterface);
    if (m_CaptureInterface) status = BuildDataRanges(m_CaptureInterface);

    filter->AutomationTable = m_FilterAutomation;
    filter->PinSize = sizeof(FilterPinEntry);
    filter->NodeSize = sizeof(FilterNodeEntry);
    m_LiveFilters++;  // FreeFilter, on any path, takes it back
    POOL_TYPE pool = UsbaNonPagedPool();

    LIST_ENTRY render, capture;
    InitializeListHead(&render);
    InitializeListHead(&capture);
    PLIST_ENTRY const paths[2] = {&capture, &render};  // capture first

    // Pins: one per terminal, in entity order.
    ULONG pinCount = 0;
    for (CUSBAudioEntity *e = m_Entities; e; e = e->m_Next)
        if (e->IsTerminal()) pinCount++;
    FilterPinEntry *pins = nullptr;
    if (pinCount) {
        pins = (FilterPinEntry *)ExAllocatePoolWithTag(pool, sizeof(FilterPinEntry) * pinCount, USBA_POOL_TAG);
        if (!pins) {
            FreeFilter(filter);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(pins, sizeof(FilterPinEntry) * pinCount);
    }
    if (pins) {
        filter->Pins = &pins[0].Descriptor;
        filter->PinCount = pinCount;
    }

    ULONG index = 0;
    for (CUSBAudioEntity *e = m_Entities; e; e = e->m_Next) {
        if (!e->IsTerminal()) continue;
        auto *terminal = static_cast<CUSBAudioTerminal *>(e);
        FilterPinEntry &pin = pins[index];
        pin.Element.Entity = terminal;
        pin.Element.Index = index;
        pin.Element.IsPin = TRUE;
        InitializeListHead(&pin.Element.Path);
        KSPIN_DESCRIPTOR &ks = pin.Descriptor.KsPinDescriptor;
        bool input = terminal->IsInputTerminal();
        ks.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        if (terminal->GetTerminalType() == 0x0101) {
            pin.Streaming = TRUE;
            pin.Descriptor.MaxGlobalInstanceCount = 1;
            pin.Descriptor.MaxFilterInstanceCount = 1;
            ks.Communication = KSPIN_COMMUNICATION_SINK;
            ks.Category = &KSCATEGORY_AUDIO;
            ULONG n = 0;
            PKSDATARANGE *copy = CopyRanges(input ? m_RenderInterface : m_CaptureInterface, &n);
            if (!copy) status = STATUS_UNSUCCESSFUL;
            ks.DataRanges = copy;
            ks.DataRangesCount = n;
            if (input)
                InsertHeadList(&render, &pin.Element.Path);
            else
                InsertTailList(&capture, &pin.Element.Path);
        } else {
            ks.Communication = KSPIN_COMMUNICATION_BRIDGE;
            ks.DataRangesCount = 1;
            ks.DataRanges = g_BridgeRanges;
            ks.Category = TerminalTypeToNodeType(terminal->GetTerminalType());
            if (input)
                InsertHeadList(&capture, &pin.Element.Path);
            else
                InsertTailList(&render, &pin.Element.Path);
        }
        index++;
    }

    // Nodes: ADC and DAC, then the units' controls.
    bool hasAdc = !IsListEmpty(&capture), hasDac = !IsListEmpty(&render);
    static const ULONG kGroupOf[15] = {0, 1, 2, 2, 2, 3, 4, 5, 2, 6, 7, 8, 9, 10, 11};
    static const GUID *const kGroupType[12] = {&KSNODETYPE_MUTE,         &KSNODETYPE_VOLUME,
                                               &KSNODETYPE_TONE,         &KSNODETYPE_EQUALIZER,
                                               &KSNODETYPE_AGC,          &KSNODETYPE_DELAY,
                                               &KSNODETYPE_LOUDNESS,     &KSNODETYPE_DEV_SPECIFIC,
                                               &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC,
                                               &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC};
    auto unitGroups = [&](CUSBAudioEntity *e, bool groups[12]) {
        ULONG n = 0;
        for (ULONG g = 0; g < 12; g++) groups[g] = false;
        if (!e->IsFeatureUnit()) return (ULONG)1;
        auto *fu = static_cast<CUSBAudioFeatureUnit *>(e);
        for (ULONG c = 0; c < 15; c++) {
            if (!groups[kGroupOf[c]] && fu->HasControlOnAnyChannel(c)) {
                groups[kGroupOf[c]] = true;
                n++;
            }
        }
        return n;
    };
    ULONG nodeCount = (hasAdc ? 1 : 0) + (hasDac ? 1 : 0);
    for (CUSBAudioEntity *e = m_Entities; e; e = e->m_Next) {
        if (e->IsTerminal() || e->IsClock()) continue;
        bool groups[12];
        nodeCount += unitGroups(e, groups);
    }
    FilterNodeEntry *nodes = nullptr;
    if (nodeCount) {
        nodes = (FilterNodeEntry *)ExAllocatePoolWithTag(pool, sizeof(FilterNodeEntry) * nodeCount, USBA_POOL_TAG);
        if (!nodes) {
            FreeFilter(filter);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(nodes, sizeof(FilterNodeEntry) * nodeCount);
        filter->Nodes = &nodes[0].Descriptor;
        filter->NodeCount = nodeCount;
    }
    ULONG ni = 0;
    FilterNodeEntry *adc = nullptr, *dac = nullptr;
    auto newNode = [&](const GUID *type, CUSBAudioEntity *unit, const PCAUTOMATION_TABLE *table) {
        FilterNodeEntry &node = nodes[ni];
        node.Descriptor.Type = type;
        node.Descriptor.AutomationTable = table;
        node.Element.Entity = unit;
        node.Element.Index = ni;
        node.Element.IsPin = FALSE;
        InitializeListHead(&node.Element.Path);
        ni++;
        return &node;
    };
    bool haveTables = m_MuteTable.PropertyCount != 0;
    if (hasAdc) adc = newNode(&KSNODETYPE_ADC, nullptr, nullptr);
    if (hasDac) dac = newNode(&KSNODETYPE_DAC, nullptr, nullptr);
    for (CUSBAudioEntity *e = m_Entities; e; e = e->m_Next) {
        if (e->IsTerminal() || e->IsClock()) continue;
        bool groups[12];
        if (unitGroups(e, groups) == 1 && !e->IsFeatureUnit()) {
            newNode(&KSNODETYPE_DEV_SPECIFIC, e, nullptr);
            continue;
        }
        for (ULONG g = 0; g < 12; g++) {
            if (!groups[g]) continue;
            const PCAUTOMATION_TABLE *table = nullptr;
            if (haveTables && g == 0) table = &m_MuteTable;
            if (haveTables && g == 1) table = &m_VolumeTable;
            newNode(kGroupType[g], e, table);
        }
    }

    // Placement: after the unit's source, found among the elements that have a successor.
    for (ULONG i = 0; i < ni; i++) {
        FilterNodeEntry &node = nodes[i];
        if (!node.Element.Entity) continue;
        LONG source = node.Element.Entity->GetSourceID();
        PLIST_ENTRY where = nullptr;
        for (PLIST_ENTRY head : paths) {
            for (PLIST_ENTRY e = head->Flink; e != head && e->Flink != head && !where; e = e->Flink) {
                FilterPathElement *el = CONTAINING_RECORD(e, FilterPathElement, Path);
                if (el->Entity && el->Entity->GetID() == source) where = e;
            }
            if (where) break;
        }
        if (where) AppendAfter(where, &node.Element.Path);
    }

    // Converters next to each bridge pin; a converter already placed is moved, not linked twice.
    for (ULONG i = 0; i < pinCount; i++) {
        FilterPinEntry &pin = pins[i];
        if (pin.Streaming) continue;
        auto *terminal = static_cast<CUSBAudioTerminal *>(pin.Element.Entity);
        if (terminal->IsInputTerminal() && adc) {
            Unlink(&adc->Element.Path);
            AppendAfter(&pin.Element.Path, &adc->Element.Path);
        } else if (!terminal->IsInputTerminal() && dac) {
            Unlink(&dac->Element.Path);
            AppendAfter(pin.Element.Path.Blink, &dac->Element.Path);
        }
    }

    // Connections between neighbours of each path, capture first.
    ULONG lengths[2] = {ListLength(&capture), ListLength(&render)};
    ULONG connectionCount = (lengths[0] ? lengths[0] - 1 : 0) + (lengths[1] ? lengths[1] - 1 : 0);
    if (connectionCount) {
        auto *connections = (PCCONNECTION_DESCRIPTOR *)ExAllocatePoolWithTag(
            pool, sizeof(PCCONNECTION_DESCRIPTOR) * connectionCount, USBA_POOL_TAG);
        if (!connections) {
            Unlink(&capture);
            Unlink(&render);
            FreeFilter(filter);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG c = 0;
        for (PLIST_ENTRY head : paths) {
            for (PLIST_ENTRY e = head->Flink; e != head && e->Flink != head; e = e->Flink) {
                FilterPathElement *from = CONTAINING_RECORD(e, FilterPathElement, Path);
                FilterPathElement *to = CONTAINING_RECORD(e->Flink, FilterPathElement, Path);
                PCCONNECTION_DESCRIPTOR &pc = connections[c++];
                pc.FromNode = from->IsPin ? PCFILTER_NODE : from->Index;
                pc.FromNodePin = from->IsPin ? from->Index : 0;
                pc.ToNode = to->IsPin ? PCFILTER_NODE : to->Index;
                pc.ToNodePin = to->IsPin ? to->Index : 1;
            }
        }
        filter->Connections = connections;
        filter->ConnectionCount = connectionCount;
    }

    // Trace the chains, then drop the heads so each path stays a ring of its elements.
    const char *chainNames[2] = {"capture", "render"};
    int chain = 0;
    for (PLIST_ENTRY head : paths) {
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
            FilterPathElement *el = CONTAINING_RECORD(e, FilterPathElement, Path);
            char name[32] = "";
            if (el->IsPin)
                el->Entity->GetName(name, sizeof(name));
            USBA_TRACE_VERBOSE("%s chain: %s %u %s", chainNames[chain], el->IsPin ? "pin" : "node", el->Index,
                               el->IsPin ? name : NodeTypeName(nodes[el->Index].Descriptor.Type));
        }
        chain++;
        Unlink(head);
    }

    if (!NT_SUCCESS(status)) FreeFilter(filter);
    return status;
}

VOID CUSBAudioCL::FreeFilter(PPCFILTER_DESCRIPTOR filter)
{
    if (!filter) return;
    auto *pins = (FilterPinEntry *)filter->Pins;
    for (ULONG i = 0; pins && i < filter->PinCount; i++) {
        if (pins[i].Streaming && pins[i].Descriptor.KsPinDescriptor.DataRanges)
            ExFreePoolWithTag((PVOID)pins[i].Descriptor.KsPinDescriptor.DataRanges, DATR_POOL_TAG);
    }
    if (pins) ExFreePoolWithTag(pins, USBA_POOL_TAG);
    if (filter->PinSize && m_LiveFilters > 0) m_LiveFilters--;
    if (filter->Nodes) ExFreePoolWithTag((PVOID)filter->Nodes, USBA_POOL_TAG);
    if (filter->Connections) ExFreePoolWithTag((PVOID)filter->Connections, USBA_POOL_TAG);
    RtlZeroMemory(filter, sizeof(*filter));
}

// ---- KS property helpers ----

NTSTATUS PropertyBasicSupport(PPCPROPERTY_REQUEST request, ULONG access, ULONG typeId, UsbAudioFlavour flavour)
{
    if (!request) return STATUS_INVALID_PARAMETER;
    bool iso = flavour == UsbAudioFlavour::Iso;
    if (iso) access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    if (request->ValueSize < sizeof(ULONG) || !request->Value) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *(PULONG)request->Value = access;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto *d = (PKSPROPERTY_DESCRIPTION)request->Value;
    RtlZeroMemory(d, sizeof(*d));
    d->AccessFlags = access;
    d->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    if (!iso && typeId != 0xFFFF) {
        d->PropTypeSet.Set = KSPROPTYPESETID_General;
        d->PropTypeSet.Id = typeId;
        d->PropTypeSet.Flags = 0;
    }
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

NTSTATUS PropertyValidateSize(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize,
                              UsbAudioFlavour flavour)
{
    if (!request) return STATUS_INVALID_PARAMETER;
    if (valueSize == 0 && flavour != UsbAudioFlavour::Iso) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (request->ValueSize == 0) {
        request->ValueSize = valueSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    NTSTATUS status;
    if (request->ValueSize < valueSize || request->InstanceSize < instanceSize)
        status = STATUS_BUFFER_TOO_SMALL;
    else if (request->ValueSize == valueSize && request->Value)
        return STATUS_SUCCESS;
    else
        status = STATUS_UNSUCCESSFUL;
    request->ValueSize = 0;
    return status;
}
