// Audio-class entities: terminals, units, clock sources and selectors.
#include <ntstrsafe.h>

#include "usbaudio.h"
#include "usbatrace.h"

using namespace usba;

namespace {

// Formats an entity's display name into the caller's buffer and rejects a null or zero-sized
// buffer before formatting. The id is widened to long to match the %ld in every format string, and
// a name that does not fit is truncated with an error status from RtlStringCbPrintfA.
NTSTATUS BoundedName(PCHAR buffer, ULONG size, const char *format, LONG id)
{
    if (!buffer || size == 0) return STATUS_INVALID_PARAMETER;
    return RtlStringCbPrintfA(buffer, size, format, static_cast<long>(id));  // the names use %ld
}

// A zeroed reply buffer that counts only what the device transferred.
NTSTATUS GetFixed(CUSBAudioCL *owner, UCHAR request, UCHAR selector, UCHAR channel, UCHAR entity, USHORT length,
                  PVOID data)
{
    // Zeroing first means any bytes the device does not send read as zero. A short reply is still
    // rejected below, so callers never act on a partly filled value.
    RtlZeroMemory(data, length);
    ULONG transferred = 0;
    NTSTATUS status = owner->ClassRequest(kReqTypeGetInterface, request, selector, channel, entity, length, data,
                                          &transferred);
    if (!NT_SUCCESS(status)) return status;
    // For example, a 4-byte rate read that delivers only 2 bytes fails with
    // STATUS_DEVICE_DATA_ERROR instead of returning half a rate.
    if (transferred < length) {
        USBA_TRACE_ERROR("entity %u: reply of %u bytes, %u expected", entity, transferred, length);
        return STATUS_DEVICE_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

// Scopes one EnterClockChain call. LeaveClockChain runs at destruction only if entering succeeded.
// Every clock-selector method that walks its inputs builds one of these and returns early when
// Entered() is false.
class ClockChainGuard {
public:
    explicit ClockChainGuard(CUSBAudioCL *owner) : owner_(owner), entered_(owner->EnterClockChain()) {}
    ~ClockChainGuard()
    {
        if (entered_) owner_->LeaveClockChain();
    }
    bool Entered() const { return entered_; }

private:
    CUSBAudioCL *owner_;
    bool entered_;
};

}  // namespace

// ---- entity base ----

void *CUSBAudioEntity::operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept
{
    // Memory comes from the caller's pool with the caller's tag and is zeroed, so members the
    // constructor leaves alone start as 0 or null. Failure returns null; because this new is
    // noexcept, the new-expression then yields null and runs no constructor.
    void *p = ExAllocatePoolWithTag(pool, size, tag);
    if (p) RtlZeroMemory(p, size);
    return p;
}
void CUSBAudioEntity::operator delete(void *p) noexcept
{
    if (p) ExFreePoolWithTag(p, USBA_POOL_TAG);
}
void CUSBAudioEntity::operator delete(void *p, POOL_TYPE, ULONG) noexcept
{
    if (p) ExFreePoolWithTag(p, USBA_POOL_TAG);
}

VOID CUSBAudioEntity::DumpDescriptor()
{
    // Without a descriptor there is nothing to trace. Bytes 0 to 3 are the header that every
    // entity descriptor starts with.
    if (!m_Descriptor) return;
    USBA_TRACE_VERBOSE("bLength %u bDescriptorType 0x%02x bDescriptorSubtype %u id %u", m_Descriptor[0],
                       m_Descriptor[1], m_Descriptor[2], m_Descriptor[3]);
}

// The entity ID is byte 3 of its descriptor, or -1 when there is no descriptor. Callers narrow it
// to UCHAR for the entity field of class requests.
LONG CUSBAudioEntity::GetID() { return m_Descriptor ? m_Descriptor[3] : -1; }

// Source and selector subtypes count only when the owner is audio class 2.0, so a 1.0 descriptor
// with the same subtype value never counts as a clock.
bool CUSBAudioEntity::IsClock() const { return IsClockSource() || IsClockSelector(); }
bool CUSBAudioEntity::IsClockSource() const
{
    return m_Owner->IsAudioClass20() && Subtype() == kAc2ClockSource;
}
bool CUSBAudioEntity::IsClockSelector() const
{
    return m_Owner->IsAudioClass20() && Subtype() == kAc2ClockSelector;
}
bool CUSBAudioEntity::IsTerminal() const
{
    return Subtype() == kAcInputTerminal || Subtype() == kAcOutputTerminal;
}
bool CUSBAudioEntity::IsFeatureUnit() const { return Subtype() == kAcFeatureUnit; }

// ---- clock source ----

CUSBAudioClockSource::CUSBAudioClockSource(CUSBAudioCL *owner, const UCHAR *descriptor)
    : CUSBAudioClock(owner, descriptor)
{
    USBA_TRACE_VERBOSE("ClockSource(%u) bmAttributes 0x%02x bmControls 0x%02x", descriptor[3],
                       DescByte(descriptor, 4), DescByte(descriptor, 5));
}

NTSTATUS CUSBAudioClockSource::Resolve()
{
    // Clock entities resolve only on a 2.0 device, and they need no links to be resolved.
    return m_Owner->IsAudioClass20() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBAudioClockSource::GetName(PCHAR buffer, ULONG size)
{
    return BoundedName(buffer, size, "ClockSource(%ld)", GetID());
}

// The bulk flavour serves the rate from m_CachedRate, which is filled by the last successful read
// or set. The iso flavour asks the device every time. A cached 0 means unknown and forces a read.
NTSTATUS CUSBAudioClockSource::GetSampleRate(PULONG rate)
{
    if (!rate) return STATUS_INVALID_PARAMETER;
    if (!m_Owner->IsIso() && m_CachedRate != 0) {
        *rate = m_CachedRate;
        return STATUS_SUCCESS;
    }
    UCHAR reply[4];
    // GET CUR on control selector 1 of this clock; the 4 reply bytes are decoded little-endian.
    NTSTATUS status = GetFixed(m_Owner, kReqCur, 1, 0, (UCHAR)GetID(), sizeof(reply), reply);
    if (!NT_SUCCESS(status)) return status;
    *rate = Le32(reply);
    if (!m_Owner->IsIso()) m_CachedRate = *rate;
    return STATUS_SUCCESS;
}

// Reads the RANGE reply in two steps. A 16-byte read learns the subrange count from its first two
// bytes, then a second read is sized to 2 + 12 bytes per subrange. On success *ranges is one pool
// block (tag USBA) that the caller frees. It is null when there are no subranges.
NTSTATUS CUSBAudioClockSource::ReadRanges(SampleRateSubrange **ranges, PULONG count)
{
    *ranges = nullptr;
    *count = 0;
    UCHAR head[16];
    RtlZeroMemory(head, sizeof(head));
    ULONG transferred = 0;
    NTSTATUS status = m_Owner->ClassRequest(kReqTypeGetInterface, kReqRange, 1, 0, (UCHAR)GetID(), sizeof(head), head,
                                            &transferred);
    if (!NT_SUCCESS(status)) return status;
    // Fewer than two bytes leaves the subrange count itself unread.
    if (transferred < 2) {
        USBA_TRACE_ERROR("ClockSource(%ld): RANGE reply of %u bytes", GetID(), transferred);
        return STATUS_DEVICE_DATA_ERROR;
    }
    ULONG announced = Le16(head);
    // The cap bounds the second request. For example, 3 announced subranges need a length of 2 +
    // 36 = 38 bytes.
    if (announced > kMaxSampleRateSubranges) {
        USBA_TRACE_ERROR("ClockSource(%ld): %u subranges announced", GetID(), announced);
        return STATUS_UNSUCCESSFUL;
    }
    // No subranges is success with a null list and a count of 0.
    if (announced == 0) return STATUS_SUCCESS;
    ULONG length = 2 + 12 * announced;
    PUCHAR reply = (PUCHAR)ExAllocatePoolWithTag(UsbaNonPagedPool(), length, USBA_POOL_TAG);
    if (!reply) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(reply, length);
    transferred = 0;
    status = m_Owner->ClassRequest(kReqTypeGetInterface, kReqRange, 1, 0, (UCHAR)GetID(), (USHORT)length, reply,
                                   &transferred);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(reply, USBA_POOL_TAG);
        return status;
    }
    // Only the subranges that were both announced (again) and transferred count.
    ULONG present = transferred >= 2 ? (transferred - 2) / 12 : 0;
    ULONG n = announced;
    // If the second reply announces fewer subranges than the first, the smaller count wins.
    if (transferred >= 2 && Le16(reply) < n) n = Le16(reply);
    if (present < n) {
        USBA_TRACE_WARN("ClockSource(%ld): %u of %u subranges transferred", GetID(), present, n);
        n = present;
    }
    // Reuse the reply buffer: move the triples to its front.
    SampleRateSubrange *out = (SampleRateSubrange *)reply;
    for (ULONG i = 0; i < n; i++) {
        const UCHAR *p = reply + 2 + 12 * i;
        SampleRateSubrange r{Le32(p), Le32(p + 4), Le32(p + 8)};
        out[i] = r;
    }
    *ranges = out;
    *count = n;
    return STATUS_SUCCESS;
}

// Gives the smallest dMIN not below lowerBound and the largest dMAX not above upperBound. Bulk
// starts the minimum at 0xFFFFFFFF, so no match leaves minimum above maximum; iso leaves 0, 0. For
// example, subranges 44100..48000 and 88200..96000 with bounds 0..50000 give 44100..48000.
NTSTATUS CUSBAudioClockSource::GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound,
                                                  ULONG upperBound)
{
    if (!minimum || !maximum) return STATUS_INVALID_PARAMETER;
    bool iso = m_Owner->IsIso();
    *minimum = iso ? 0 : 0xFFFFFFFFu;
    *maximum = 0;
    SampleRateSubrange *ranges;
    ULONG count;
    NTSTATUS status = ReadRanges(&ranges, &count);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count; i++) {
        // In the iso flavour a minimum still at its starting 0 is replaced by the first dMIN that
        // passes the lower bound, which a plain less-than test could never do.
        if (ranges[i].dMIN >= lowerBound && (ranges[i].dMIN < *minimum || (iso && *minimum == 0)))
            *minimum = ranges[i].dMIN;
        if (ranges[i].dMAX <= upperBound && ranges[i].dMAX > *maximum) *maximum = ranges[i].dMAX;
    }
    if (ranges) ExFreePoolWithTag(ranges, USBA_POOL_TAG);
    return STATUS_SUCCESS;
}

// Repeats only the first RANGE read. It returns 0 for a failed request, a short reply or a count
// over the cap, so 0 cannot be told apart from a device with no subranges.
ULONG CUSBAudioClockSource::GetRangeCount()
{
    UCHAR head[16];
    RtlZeroMemory(head, sizeof(head));
    ULONG transferred = 0;
    NTSTATUS status = m_Owner->ClassRequest(kReqTypeGetInterface, kReqRange, 1, 0, (UCHAR)GetID(), sizeof(head), head,
                                            &transferred);
    if (!NT_SUCCESS(status) || transferred < 2) return 0;
    ULONG n = Le16(head);
    if (n > kMaxSampleRateSubranges) {
        USBA_TRACE_ERROR("ClockSource(%ld): %u subranges announced", GetID(), n);
        return 0;
    }
    return n;
}

// *copied is cleared first, so every failure path reports 0. A count over the cap is refused
// before any request, and at most count subranges from a fresh read are copied.
NTSTATUS CUSBAudioClockSource::GetRanges(SampleRateSubrange *array, ULONG count, PULONG copied)
{
    if (copied) *copied = 0;
    if (!array && count) return STATUS_INVALID_PARAMETER;
    if (count > kMaxSampleRateSubranges) {
        USBA_TRACE_ERROR("ClockSource(%ld): %u subranges asked", GetID(), count);
        return STATUS_UNSUCCESSFUL;
    }
    SampleRateSubrange *ranges;
    ULONG available;
    NTSTATUS status = ReadRanges(&ranges, &available);
    if (!NT_SUCCESS(status)) return status;
    ULONG n = available < count ? available : count;
    if (n) RtlCopyMemory(array, ranges, n * sizeof(SampleRateSubrange));
    if (ranges) ExFreePoolWithTag(ranges, USBA_POOL_TAG);
    if (copied) *copied = n;
    return STATUS_SUCCESS;
}

// A rate is supported when it lies inside a subrange and the subrange is either a single rate or
// the rate sits on its dRES grid from dMIN. For example, with 8000..48000 step 8000, 32000 passes
// because (32000 - 8000) % 8000 is 0, while 44100 fails. A dRES of 0 on a wider span matches
// nothing.
NTSTATUS CUSBAudioClockSource::IsSampleRateSupported(ULONG rate)
{
    SampleRateSubrange *ranges;
    ULONG count;
    NTSTATUS status = ReadRanges(&ranges, &count);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < count; i++) {
        const SampleRateSubrange &r = ranges[i];
        if (r.dMIN <= rate && rate <= r.dMAX &&
            (r.dMIN == r.dMAX || (r.dRES != 0 && (rate - r.dMIN) % r.dRES == 0))) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (ranges) ExFreePoolWithTag(ranges, USBA_POOL_TAG);
    return status;
}

// The bulk flavour skips the request when the rate equals a nonzero cached rate, unless force is
// set. The rate goes out little-endian as SET CUR on selector 1. The cache changes only after
// success, and only in the bulk flavour.
NTSTATUS CUSBAudioClockSource::SetSampleRate(ULONG rate, BOOLEAN force)
{
    bool iso = m_Owner->IsIso();
    if (!iso && !force && rate == m_CachedRate && rate != 0) return STATUS_SUCCESS;
    UCHAR data[4] = {(UCHAR)rate, (UCHAR)(rate >> 8), (UCHAR)(rate >> 16), (UCHAR)(rate >> 24)};
    NTSTATUS status = m_Owner->ClassRequest(kReqTypeSetInterface, kReqCur, 1, 0, (UCHAR)GetID(), sizeof(data), data);
    if (NT_SUCCESS(status) && !iso) m_CachedRate = rate;
    return status;
}

BOOLEAN CUSBAudioClockSource::IsValid()
{
    // When bit 0x04 of the descriptor's byte 5 is clear, validity is not read and the source
    // counts as valid. Otherwise a 1-byte read on selector 2 decides, and a failed read counts as
    // invalid.
    if (!(DescByte(m_Descriptor, 5) & 0x04)) return TRUE;
    UCHAR valid = 0;
    NTSTATUS status = GetFixed(m_Owner, kReqCur, 2, 0, (UCHAR)GetID(), 1, &valid);
    if (!NT_SUCCESS(status)) {
        USBA_TRACE_ERROR("ClockSource(%ld): validity read failed %!STATUS!", GetID(), status);
        return FALSE;
    }
    return valid != 0;
}

// ---- clock selector ----

CUSBAudioClockSelector::CUSBAudioClockSelector(CUSBAudioCL *owner, const UCHAR *descriptor)
    : CUSBAudioClock(owner, descriptor)
{
    USBA_TRACE_VERBOSE("ClockSelector(%u) bNrInPins %u", descriptor[3], DescByte(descriptor, 4));
}

NTSTATUS CUSBAudioClockSelector::Resolve()
{
    return m_Owner->IsAudioClass20() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBAudioClockSelector::GetName(PCHAR buffer, ULONG size)
{
    return BoundedName(buffer, size, "ClockSelector(%ld)", GetID());
}

// position is 0-based, and the source IDs start at descriptor byte 5. Input() takes 1-based pins,
// so pin 2 reads byte 6.
LONG CUSBAudioClockSelector::GetSourceID(ULONG position)
{
    return position < GetInputCount() ? m_Descriptor[5 + position] : -1;
}

CUSBAudioClock *CUSBAudioClockSelector::Input(ULONG pin)
{
    if (pin < 1 || pin > GetInputCount()) return nullptr;
    CUSBAudioEntity *e = m_Owner->FindEntity(m_Descriptor[5 + pin - 1]);
    // A missing entity, the selector itself or a non-clock entity is refused, so the static_cast
    // only ever applies to clock entities.
    if (!e || e == this || !e->IsClock()) return nullptr;
    return static_cast<CUSBAudioClock *>(e);
}

// The bulk flavour returns the cached pin when it is nonzero. A single-input selector is answered
// as pin 1 without a request. The device's pin is not range-checked here; Input() returns null for
// an out-of-range pin.
NTSTATUS CUSBAudioClockSelector::GetSelectedInput(PUCHAR pin)
{
    if (!pin) return STATUS_INVALID_PARAMETER;
    bool iso = m_Owner->IsIso();
    if (!iso && m_CachedPin != 0) {
        *pin = m_CachedPin;
        return STATUS_SUCCESS;
    }
    UCHAR n = GetInputCount();
    if (n == 0) return STATUS_UNSUCCESSFUL;
    if (n == 1) {
        *pin = 1;
        if (!iso) m_CachedPin = 1;
        return STATUS_SUCCESS;
    }
    UCHAR reply = 0;
    NTSTATUS status = GetFixed(m_Owner, kReqCur, 1, 0, (UCHAR)GetID(), 1, &reply);
    if (!NT_SUCCESS(status)) return status;
    *pin = reply;
    if (!iso) m_CachedPin = reply;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSelector::GetSampleRate(PULONG rate)
{
    if (!rate) return STATUS_INVALID_PARAMETER;
    // The guard is entered before reading the selection, and the chosen input's own GetSampleRate
    // runs inside it.
    ClockChainGuard guard(m_Owner);
    if (!guard.Entered()) return STATUS_NOT_SUPPORTED;
    UCHAR pin = 0;
    NTSTATUS status = GetSelectedInput(&pin);
    if (!NT_SUCCESS(status)) return status;
    CUSBAudioClock *input = Input(pin);
    if (!input) return STATUS_NOT_SUPPORTED;
    return input->GetSampleRate(rate);
}

NTSTATUS CUSBAudioClockSelector::GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound,
                                                    ULONG upperBound)
{
    if (!minimum || !maximum) return STATUS_INVALID_PARAMETER;
    // With no input inside the bounds the answer is a clock source's "no rate within the bounds":
    // minimum above maximum (the isochronous flavour's source says 0, 0).
    bool iso = m_Owner->IsIso();
    *minimum = iso ? 0 : 0xFFFFFFFFu;
    *maximum = 0;
    ClockChainGuard guard(m_Owner);
    if (!guard.Entered()) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    bool any = false, answered = false;
    ULONG noneLo = *minimum, noneHi = *maximum;
    // For example, if input 1 answers "nothing" (min above max) and input 2 answers 44100..48000,
    // the result is 44100..48000. If no input is in bounds, the result is input 1's "nothing".
    for (ULONG pin = 1; pin <= GetInputCount(); pin++) {
        CUSBAudioClock *input = Input(pin);
        if (!input) {
            status = STATUS_NOT_SUPPORTED;
            continue;
        }
        ULONG lo = 0, hi = 0;
        // status is overwritten for each pin, so the method returns the last input's result, not
        // whether any input succeeded.
        status = input->GetSampleRateRange(&lo, &hi, lowerBound, upperBound);
        if (!NT_SUCCESS(status)) continue;
        // Only an input with a subrange inside the bounds takes part; the first input's own
        // "nothing" is kept in case none does.
        if (lo > hi || (iso && hi == 0)) {
            if (!answered) noneLo = lo, noneHi = hi;
            answered = true;
            continue;
        }
        if (!any || lo < *minimum) *minimum = lo;
        if (!any || hi > *maximum) *maximum = hi;
        any = true;
    }
    if (!any) {
        *minimum = noneLo;
        *maximum = noneHi;
    }
    return status;
}

// Sums the subrange counts of the inputs, stops at the first input that does not resolve to a
// clock, and clamps the total to the cap.
ULONG CUSBAudioClockSelector::GetRangeCount()
{
    ClockChainGuard guard(m_Owner);
    if (!guard.Entered()) return 0;
    ULONG total = 0;
    for (ULONG pin = 1; pin <= GetInputCount(); pin++) {
        CUSBAudioClock *input = Input(pin);
        if (!input) break;
        total += input->GetRangeCount();
        if (total > kMaxSampleRateSubranges) return kMaxSampleRateSubranges;
    }
    return total;
}

// Fills array back to back from each input in pin order. The returned status is that of the last
// input tried.
NTSTATUS CUSBAudioClockSelector::GetRanges(SampleRateSubrange *array, ULONG capacity, PULONG copied)
{
    if (copied) *copied = 0;
    if (!array && capacity) return STATUS_INVALID_PARAMETER;
    if (capacity > kMaxSampleRateSubranges) return STATUS_UNSUCCESSFUL;
    ClockChainGuard guard(m_Owner);
    if (!guard.Entered()) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    ULONG position = 0;
    for (ULONG pin = 1; pin <= GetInputCount() && position < capacity; pin++) {
        CUSBAudioClock *input = Input(pin);
        if (!input) {
            status = STATUS_NOT_SUPPORTED;
            continue;
        }
        ULONG n = input->GetRangeCount();
        // For example, with capacity 4 and input 1 yielding 3 subranges, input 2 may add only 1.
        if (n > capacity - position) n = capacity - position;
        ULONG got = 0;
        status = input->GetRanges(array + position, n, &got);
        if (NT_SUCCESS(status)) position += got;  // a failed input adds nothing
    }
    if (copied) *copied = position;
    return status;
}

// Any input that supports the rate is enough; the current selection is not consulted.
NTSTATUS CUSBAudioClockSelector::IsSampleRateSupported(ULONG rate)
{
    ClockChainGuard guard(m_Owner);
    if (!guard.Entered()) return STATUS_NOT_SUPPORTED;
    for (ULONG pin = 1; pin <= GetInputCount(); pin++) {
        CUSBAudioClock *input = Input(pin);
        if (input && NT_SUCCESS(input->IsSampleRateSupported(rate))) return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBAudioClockSelector::SetSampleRate(ULONG rate, BOOLEAN force)
{
    ClockChainGuard guard(m_Owner);
    if (!guard.Entered()) return STATUS_NOT_SUPPORTED;
    // The iso flavour moves the selection to the first input that accepts the rate. The bulk
    // flavour sets the rate only on the selected input and leaves the selection alone.
    if (m_Owner->IsIso()) {
        // Try the inputs in order; the first that takes the rate becomes the selected one.
        NTSTATUS status = STATUS_NOT_SUPPORTED;
        for (ULONG pin = 1; pin <= GetInputCount(); pin++) {
            CUSBAudioClock *input = Input(pin);
            if (!input) {
                status = STATUS_NOT_SUPPORTED;
                continue;
            }
            status = input->IsSampleRateSupported(rate);
            if (NT_SUCCESS(status)) status = input->SetSampleRate(rate, force);
            if (!NT_SUCCESS(status)) continue;
            UCHAR p = (UCHAR)pin;
            // This request sends the pin number as SET CUR on selector 1 directly, bypassing
            // SetSelectedInput, so m_CachedPin is not updated here.
            return m_Owner->ClassRequest(kReqTypeSetInterface, kReqCur, 1, 0, (UCHAR)GetID(), 1, &p);
        }
        return status;
    }
    UCHAR pin = 0;
    NTSTATUS status = GetSelectedInput(&pin);
    if (!NT_SUCCESS(status)) {
        USBA_TRACE_ERROR("ClockSelector(%ld): selection read failed %!STATUS!", GetID(), status);
        return status;
    }
    CUSBAudioClock *input = Input(pin);
    if (!input) return STATUS_NOT_SUPPORTED;
    return input->SetSampleRate(rate, force);
}

// Validity follows the current selection. FALSE results when the guard, the selection read or the
// input lookup fails.
BOOLEAN CUSBAudioClockSelector::IsValid()
{
    ClockChainGuard guard(m_Owner);
    if (!guard.Entered()) return FALSE;
    UCHAR pin = 0;
    if (!NT_SUCCESS(GetSelectedInput(&pin))) return FALSE;
    CUSBAudioClock *input = Input(pin);
    return input ? input->IsValid() : FALSE;
}

// Maps a clock entity ID to its 1-based pin. For example, inputs {3, 7} with clockId 7 select pin
// 2.
NTSTATUS CUSBAudioClockSelector::SelectInput(UCHAR clockId, BOOLEAN force)
{
    for (ULONG i = 0; i < GetInputCount(); i++) {
        if (m_Descriptor[5 + i] == clockId) return SetSelectedInput((UCHAR)(i + 1), force);
    }
    USBA_TRACE_ERROR("ClockSelector(%ld): clock %u is not an input", GetID(), clockId);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudioClockSelector::SetSelectedInput(UCHAR pin, BOOLEAN force)
{
    // Unless force is set, a nonzero pin equal to the cached one sends nothing. The cache is
    // written only after the device accepts the pin.
    if (!force && pin == m_CachedPin && pin != 0) return STATUS_SUCCESS;
    NTSTATUS status = m_Owner->ClassRequest(kReqTypeSetInterface, kReqCur, 1, 0, (UCHAR)GetID(), 1, &pin);
    if (NT_SUCCESS(status)) m_CachedPin = pin;
    return status;
}

// ---- terminals ----

USHORT CUSBAudioTerminal::GetTerminalType() const
{
    return m_Descriptor ? DescWord(m_Descriptor, 4) : (USHORT)0x0100;
}

// Only input terminals report channels. The count sits at byte 8 in 2.0 descriptors and at byte 7
// in 1.0 descriptors.
ULONG CUSBAudioTerminal::GetChannelCount() const
{
    if (!IsInputTerminal()) return 0;
    return DescByte(m_Descriptor, m_Owner->IsAudioClass20() ? 8 : 7);
}

LONG CUSBAudioTerminal::GetClockSourceID()
{
    // Only 2.0 terminals name a clock. -1 elsewhere never reaches FindEntity, because ResolveClock
    // returns before the lookup.
    return m_Owner->IsAudioClass20() ? DescByte(m_Descriptor, ClockOffset()) : -1;
}

USHORT CUSBAudioTerminal::GetControls()
{
    return m_Owner->IsAudioClass20() ? DescWord(m_Descriptor, ControlsOffset()) : 0;
}

// Each control has a 2-bit field in bmControls, with index 0 in bits 0 and 1. Field 0 means
// absent, 1 or 3 means present, and 2 is refused. For example, controls 0x0004 and index 1 give
// field 1, so the control is present.
BOOLEAN CUSBAudioTerminal::HasControl(ULONG index)
{
    if (index >= ControlCount()) {
        USBA_TRACE_ERROR("terminal %ld: control %u out of range", GetID(), index);
        return FALSE;
    }
    ULONG field = (GetControls() >> (2 * index)) & 3;
    if (field == 2) {
        USBA_TRACE_ERROR("terminal %ld: control %u has the invalid field 10b", GetID(), index);
        return FALSE;
    }
    return field != 0;
}

LONG CUSBAudioTerminal::GetAssocTerminalID() { return DescByte(m_Descriptor, 6); }

// Returns -1 when control 1 is absent or the read fails, otherwise 1 or 0 from the first byte of
// the 6-byte reply on selector 2.
LONG CUSBAudioTerminal::IsConnected()
{
    if (!HasControl(1)) return -1;
    UCHAR reply[6];
    NTSTATUS status = GetFixed(m_Owner, kReqCur, 2, 0, (UCHAR)GetID(), sizeof(reply), reply);
    if (!NT_SUCCESS(status)) return -1;
    return reply[0] != 0 ? 1 : 0;
}

// m_Clock is cleared first, so a failed lookup leaves no stale link. On 1.0 devices it stays null
// and resolution succeeds.
NTSTATUS CUSBAudioTerminal::ResolveClock()
{
    m_Clock = nullptr;
    if (!m_Owner->IsAudioClass20()) return STATUS_SUCCESS;
    CUSBAudioEntity *e = m_Owner->FindEntity(GetClockSourceID());
    if (!e || !e->IsClock()) {
        USBA_TRACE_ERROR("terminal %ld: clock %ld is absent", GetID(), GetClockSourceID());
        return STATUS_NOT_SUPPORTED;
    }
    m_Clock = static_cast<CUSBAudioClock *>(e);
    return STATUS_SUCCESS;
}

CUSBAudioInputTerminal::CUSBAudioInputTerminal(CUSBAudioCL *owner, const UCHAR *descriptor)
    : CUSBAudioTerminal(owner, descriptor)
{
    USBA_TRACE_VERBOSE("IT(%u) wTerminalType 0x%04x bAssocTerminal %u channels %u", descriptor[3],
                       GetTerminalType(), DescByte(descriptor, 6), GetChannelCount());
}

NTSTATUS CUSBAudioInputTerminal::Resolve() { return ResolveClock(); }

NTSTATUS CUSBAudioInputTerminal::GetName(PCHAR buffer, ULONG size)
{
    return BoundedName(buffer, size, "IT(%ld)", GetID());
}

CUSBAudioOutputTerminal::CUSBAudioOutputTerminal(CUSBAudioCL *owner, const UCHAR *descriptor)
    : CUSBAudioTerminal(owner, descriptor)
{
    USBA_TRACE_VERBOSE("OT(%u) wTerminalType 0x%04x bSourceID %u", descriptor[3], GetTerminalType(),
                       DescByte(descriptor, 7));
}

LONG CUSBAudioOutputTerminal::GetSourceID() { return DescByte(m_Descriptor, 7); }

NTSTATUS CUSBAudioOutputTerminal::Resolve()
{
    m_Source = nullptr;
    CUSBAudioEntity *e = m_Owner->FindEntity(GetSourceID());
    // The source must be an entity other than this terminal and not a clock. Resolution also needs
    // the clock, so either link being absent fails it.
    if (!e || e == this || e->IsClock()) {
        USBA_TRACE_ERROR("OT(%ld): source %ld is absent", GetID(), GetSourceID());
        return STATUS_NOT_SUPPORTED;
    }
    m_Source = e;
    return ResolveClock();
}

NTSTATUS CUSBAudioOutputTerminal::GetName(PCHAR buffer, ULONG size)
{
    return BoundedName(buffer, size, "OT(%ld)", GetID());
}

// ---- feature unit ----

CUSBAudioFeatureUnit::CUSBAudioFeatureUnit(CUSBAudioCL *owner, const UCHAR *descriptor)
    : CUSBAudioEntity(owner, descriptor)
{
    USBA_TRACE_VERBOSE("Feature(%u) bSourceID %u channels %u", descriptor[3], DescByte(descriptor, 4),
                       GetChannelCount());
}

LONG CUSBAudioFeatureUnit::GetSourceID() { return DescByte(m_Descriptor, 4); }

NTSTATUS CUSBAudioFeatureUnit::Resolve()
{
    m_Source = nullptr;
    CUSBAudioEntity *e = m_Owner->FindEntity(GetSourceID());
    // The same source rule as the output terminal applies, but a feature unit has no clock to
    // resolve.
    if (!e || e == this || e->IsClock()) {
        USBA_TRACE_ERROR("Feature(%ld): source %ld is absent", GetID(), GetSourceID());
        return STATUS_NOT_SUPPORTED;
    }
    m_Source = e;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioFeatureUnit::GetName(PCHAR buffer, ULONG size)
{
    return BoundedName(buffer, size, "Feature(%ld)", GetID());
}

// In 2.0, each channel has 4 bytes after a 6-byte fixed part, so length 14 gives 2 channels. In
// 1.0, bControlSize at byte 5 divides what follows 7 bytes, so length 13 with size 2 gives 3
// channels. A control size of 0 gives 0 channels instead of dividing by zero.
ULONG CUSBAudioFeatureUnit::GetChannelCount() const
{
    ULONG length = DescriptorLength();
    if (m_Owner->IsAudioClass20()) return length >= 6 ? (length - 6) / 4 : 0;
    ULONG controlSize = DescByte(m_Descriptor, 5);
    if (length < 7 || controlSize == 0) return 0;
    return (length - 7) / controlSize;
}

BOOLEAN CUSBAudioFeatureUnit::HasControl(ULONG channel, ULONG controlIndex, ULONG access) const
{
    if (channel >= GetChannelCount()) return FALSE;
    if (m_Owner->IsAudioClass20()) {
        if (controlIndex >= 16) return FALSE;
        // The 2.0 controls word is 32 bits at 5 + 4 * channel, with 2 bits per control. access is
        // a mask, 1 for read and 2 for write, and every asked bit must be set. For example, a
        // field of 3 allows both.
        ULONG controls = Le32(m_Descriptor + 5 + 4 * channel);
        ULONG field = (controls >> (2 * controlIndex)) & 3;
        return access != 0 && (field & access) == access;
    }
    ULONG controlSize = m_Descriptor[5];
    // In 1.0 each control is one bit, and at most the first 4 bytes of each channel's bmaControls
    // are read. A controlIndex of 8 * bytes or more is never present.
    ULONG bytes = controlSize < 4 ? controlSize : 4;
    const UCHAR *p = m_Descriptor + 6 + controlSize * channel;
    ULONG controls = 0;
    for (ULONG i = 0; i < bytes; i++) controls |= (ULONG)p[i] << (8 * i);
    return controlIndex < 8 * bytes && (controls & (1u << controlIndex)) != 0;
}

BOOLEAN CUSBAudioFeatureUnit::HasControlOnAnyChannel(ULONG controlIndex) const
{
    ULONG count = GetChannelCount();
    // The limit matches ControlRequest, which refuses channels above 0xFF because the channel
    // travels in one byte.
    if (count > 255) count = 255;
    for (ULONG ch = 0; ch < count; ch++) {
        if (HasControl(ch, controlIndex, 1)) return TRUE;
    }
    return FALSE;
}

// Only mute and volume are served, with fixed sizes. The control must be advertised for read on a
// get (bit 0x80 of direction) or for write on a set. The selector is controlIndex + 1. Gets go
// through GetFixed, so short replies fail.
NTSTATUS CUSBAudioFeatureUnit::ControlRequest(ULONG channel, ULONG controlIndex, UCHAR direction, UCHAR request,
                                              PVOID data, USHORT length)
{
    bool uac2 = m_Owner->IsAudioClass20();
    bool get = (direction & 0x80) != 0;
    bool served = false;
    if (controlIndex == FeatureMute) {
        served = request == kReqCur && length == 1;
    } else if (controlIndex == FeatureVolume) {
        // 2.0 volume allows a 2-byte CUR, or a RANGE get of 8 bytes. 1.0 allows requests 1 to 4
        // with 2 bytes, where sets are limited to CUR.
        if (uac2)
            served = (request == kReqCur && length == 2) || (request == kReqRange && get && length == 8);
        else
            served = request >= 1 && request <= 4 && length == 2 && (get || request == kReqCur);
    }
    if (!served || !data || channel > 0xFF) return STATUS_NOT_SUPPORTED;
    if (!HasControl(channel, controlIndex, get ? 1 : 2)) return STATUS_NOT_SUPPORTED;
    // A 1.0 request code carries the get bit itself, so a 1.0 get of request 2 goes out as 0x82.
    // 2.0 codes are sent unchanged.
    UCHAR bRequest = uac2 ? request : (UCHAR)((get ? 0x80 : 0x00) | request);
    if (get) return GetFixed(m_Owner, bRequest, (UCHAR)(controlIndex + 1), (UCHAR)channel, (UCHAR)GetID(), length, data);
    return m_Owner->ClassRequest(kReqTypeSetInterface, bRequest, (UCHAR)(controlIndex + 1), (UCHAR)channel,
                                 (UCHAR)GetID(), length, data);
}

// ---- processing and unknown units ----

NTSTATUS CUSBAudioProcessingUnit::GetName(PCHAR buffer, ULONG size)
{
    // For example, unit 9 is named "Processing(9)".
    return BoundedName(buffer, size, "Processing(%ld)", GetID());
}

NTSTATUS CUSBAudioUnknownEntity::GetName(PCHAR buffer, ULONG size)
{
    // Entities of no recognised kind are named "Dummy(id)".
    return BoundedName(buffer, size, "Dummy(%ld)", GetID());
}
