// Kernel Streaming helpers: data-range matching and listing, the size-query convention and the
// dispatch of a property to an automation table.
#include "portcls/pcinternal.h"

namespace standin::ks {

namespace {

ULONG Align8(ULONG n) { return (n + 7) & ~7u; }

ULONG AttributeListSize(const KSATTRIBUTE_LIST *attrs)
{
    ULONG size = sizeof(KSMULTIPLE_ITEM);
    if (!attrs) return size;
    for (ULONG i = 0; i < attrs->Count; ++i)
        if (attrs->Attributes[i]) size += Align8(attrs->Attributes[i]->Size);
    return size;
}

bool IsAudioRange(const KSDATARANGE &r)
{
    return IsEqualGUID(r.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
           (IsEqualGUID(r.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
            IsEqualGUID(r.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) &&
           r.FormatSize >= sizeof(KSDATARANGE_AUDIO);
}

}  // namespace

bool GuidMatches(const GUID &a, const GUID &b)
{
    return IsEqualGUID(a, GUID_NULL) || IsEqualGUID(b, GUID_NULL) || IsEqualGUID(a, b);
}

bool RangeMatchesRange(const KSDATARANGE &a, const KSDATARANGE &b)
{
    return GuidMatches(a.MajorFormat, b.MajorFormat) && GuidMatches(a.SubFormat, b.SubFormat) &&
           GuidMatches(a.Specifier, b.Specifier);
}

bool FormatInRange(const KSDATAFORMAT &format, ULONG formatSize, const KSDATARANGE &range)
{
    if (formatSize < sizeof(KSDATAFORMAT) || format.FormatSize > formatSize) return false;
    if (!RangeMatchesRange(format, range)) return false;
    if (!IsAudioRange(range)) return true;
    const WAVEFORMATEX *wfx = nullptr;
    if (IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        if (format.FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return false;
        wfx = reinterpret_cast<const WAVEFORMATEX *>(&format + 1);
    } else if (IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        if (format.FormatSize < sizeof(KSDATAFORMAT_DSOUND)) return false;
        wfx = &reinterpret_cast<const KSDATAFORMAT_DSOUND *>(&format)->BufferDesc.WaveFormatEx;
    } else {
        return false;
    }
    auto &a = reinterpret_cast<const KSDATARANGE_AUDIO &>(range);
    return wfx->nChannels >= 1 && wfx->nChannels <= a.MaximumChannels &&
           wfx->wBitsPerSample >= a.MinimumBitsPerSample && wfx->wBitsPerSample <= a.MaximumBitsPerSample &&
           wfx->nSamplesPerSec >= a.MinimumSampleFrequency && wfx->nSamplesPerSec <= a.MaximumSampleFrequency;
}

ULONG DataRangesSize(const KSPIN_DESCRIPTOR &pin)
{
    ULONG size = sizeof(KSMULTIPLE_ITEM);
    ForEachRange(pin, [&](const KSDATARANGE *range, const KSATTRIBUTE_LIST *attrs) {
        size += Align8(range->FormatSize);
        if (range->Flags & KSDATARANGE_ATTRIBUTES) size += Align8(AttributeListSize(attrs));
        return true;
    });
    return size;
}

// KSMULTIPLE_ITEM, then each range (8-byte aligned); a range flagged with attributes is followed by
// a KSMULTIPLE_ITEM of its attributes. Count counts the ranges.
void WriteDataRanges(const KSPIN_DESCRIPTOR &pin, PVOID out)
{
    auto *header = static_cast<KSMULTIPLE_ITEM *>(out);
    auto *p = reinterpret_cast<PUCHAR>(header + 1);
    ULONG count = 0;
    ForEachRange(pin, [&](const KSDATARANGE *range, const KSATTRIBUTE_LIST *attrs) {
        memcpy(p, range, range->FormatSize);
        p += Align8(range->FormatSize);
        ++count;
        if (range->Flags & KSDATARANGE_ATTRIBUTES) {
            auto *item = reinterpret_cast<KSMULTIPLE_ITEM *>(p);
            item->Size = AttributeListSize(attrs);
            item->Count = attrs ? attrs->Count : 0;
            PUCHAR q = p + sizeof(KSMULTIPLE_ITEM);
            for (ULONG i = 0; attrs && i < attrs->Count; ++i) {
                if (!attrs->Attributes[i]) continue;
                memcpy(q, attrs->Attributes[i], attrs->Attributes[i]->Size);
                q += Align8(attrs->Attributes[i]->Size);
            }
            p += Align8(item->Size);
        }
        return true;
    });
    header->Count = count;
    header->Size = (ULONG)(p - static_cast<PUCHAR>(out));
}

NTSTATUS CheckValueSize(ULONG outputLength, ULONG needed, ULONG_PTR *information)
{
    if (outputLength == 0) {
        *information = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < needed) {
        *information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DispatchAutomation(const PCAUTOMATION_TABLE *table, PUNKNOWN major, PUNKNOWN minor, ULONG node, PIRP irp,
                            const KSPROPERTY *property, ULONG inputLength, PVOID output, ULONG outputLength,
                            ULONG_PTR *information)
{
    *information = 0;
    if (!table || !table->Properties || table->PropertyCount == 0) return STATUS_NOT_FOUND;
    ULONG itemSize = table->PropertyItemSize ? table->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
    const PCPROPERTY_ITEM *item = nullptr;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        auto *candidate = reinterpret_cast<const PCPROPERTY_ITEM *>(
            reinterpret_cast<const UCHAR *>(table->Properties) + (size_t)i * itemSize);
        if (candidate->Set && IsEqualGUID(*candidate->Set, property->Set) && candidate->Id == property->Id) {
            item = candidate;
            break;
        }
    }
    if (!item) return STATUS_NOT_FOUND;

    ULONG verb = property->Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    ULONG verbs = verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    if (verbs == 0) return STATUS_INVALID_DEVICE_REQUEST;
    if (verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // Without a handler of its own for basic support, the port answers with the item's verbs.
        if (!(item->Flags & PCPROPERTY_ITEM_FLAG_BASICSUPPORT) || !item->Handler) {
            ULONG access = item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
            if (outputLength >= sizeof(KSPROPERTY_DESCRIPTION)) {
                auto *d = static_cast<KSPROPERTY_DESCRIPTION *>(output);
                RtlZeroMemory(d, sizeof(*d));
                d->AccessFlags = access | KSPROPERTY_TYPE_BASICSUPPORT;
                d->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
                *information = sizeof(KSPROPERTY_DESCRIPTION);
                return STATUS_SUCCESS;
            }
            if (outputLength >= sizeof(ULONG)) {
                *static_cast<ULONG *>(output) = access | KSPROPERTY_TYPE_BASICSUPPORT;
                *information = sizeof(ULONG);
                return STATUS_SUCCESS;
            }
            if (outputLength == 0) {
                *information = sizeof(ULONG);
                return STATUS_BUFFER_OVERFLOW;
            }
            return STATUS_BUFFER_TOO_SMALL;
        }
    } else if ((verbs & item->Flags) != verbs || !item->Handler) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    ULONG headerSize = (property->Flags & KSPROPERTY_TYPE_TOPOLOGY) ? sizeof(KSNODEPROPERTY) : sizeof(KSPROPERTY);
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = major;
    request.MinorTarget = minor;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = inputLength > headerSize ? inputLength - headerSize : 0;
    request.Instance = request.InstanceSize ? (PVOID)(reinterpret_cast<const UCHAR *>(property) + headerSize) : nullptr;
    request.ValueSize = outputLength;
    request.Value = outputLength ? output : nullptr;
    request.Irp = irp;
    NTSTATUS status = item->Handler(&request);
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
        // A handler may not claim more than the caller's buffer, except to answer a size query.
        if (request.ValueSize > outputLength && status != STATUS_BUFFER_OVERFLOW) request.ValueSize = outputLength;
        *information = request.ValueSize;
    }
    return status;
}

}  // namespace standin::ks
