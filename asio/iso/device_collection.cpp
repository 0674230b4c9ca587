/*
 * Holds the opened device handles in a vector guarded by one critical section, and runs each
 * driver step over all of them in opening order. Steps that can half succeed (acquire, prepare,
 * start) undo the devices already done, in reverse order, before failing. Their opposites
 * (release, unprepare, stop) go on past failures and only trace them. Queries merge the per-device
 * answers: the overlap of the rate ranges, the smallest sample width, summed channel counts and
 * the largest latencies. Every method takes the lock except WaitAll, which holds it only to fetch
 * each handle.
 */
#include "device_collection.h"

#include <stdexcept>

#include "asio_rules.h"
#include "iso_asio_trace.h"

DeviceCollection::DeviceCollection()
{
    InitializeCriticalSection(&lock_);
    // Room for five handles up front, so the first five opens do not reallocate.
    handles_.reserve(5);
}

DeviceCollection::~DeviceCollection()
{
    // CloseAll takes the lock, so it must run before the critical section is deleted.
    CloseAll();
    DeleteCriticalSection(&lock_);
}

BOOL DeviceCollection::Open(const WCHAR *path, const WCHAR *id, const WCHAR *name)
{
    CollectionLock g(lock_);
    // The vector owns the handle only once push_back succeeds; each failure path before that
    // deletes it here.
    AsioDeviceHandle *h = new (std::nothrow) AsioDeviceHandle();
    if (!h) return FALSE;
    if (!h->Open(path, id, name)) {
        delete h;
        return FALSE;
    }
    try {
        // push_back leaves the vector unchanged when it throws, so deleting h leaves no dangling
        // entry behind.
        handles_.push_back(h);
    } catch (const std::bad_alloc &) {
        delete h;
        return FALSE;
    }
    return TRUE;
}

void DeviceCollection::CloseAll()
{
    CollectionLock g(lock_);
    for (AsioDeviceHandle *h : handles_) {
        h->Close();
        delete h;
    }
    handles_.clear();
}

BOOL DeviceCollection::AcquireAll()
{
    CollectionLock g(lock_);
    if (handles_.empty()) return FALSE;
    for (size_t i = 0; i < handles_.size(); ++i) {
        // On the first refusal the devices before i are released in reverse order, so a failed
        // AcquireAll leaves none acquired by this call; an empty collection fails outright.
        if (!handles_[i]->Acquire()) {
            while (i-- > 0) handles_[i]->Release();
            return FALSE;
        }
    }
    return TRUE;
}

BOOL DeviceCollection::ReleaseAll()
{
    CollectionLock g(lock_);
    // Release failures are only traced: every device gets its release, and the result is always
    // TRUE.
    for (AsioDeviceHandle *h : handles_)
        if (!h->Release()) DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "release failed: %u", GetLastError());
    return TRUE;
}

BOOL DeviceCollection::PrepareAll(ULONG frames, ULONG bytes, BOOL captureOn, BOOL renderOn, ULONG percent, BOOL dsd)
{
    CollectionLock g(lock_);
    for (size_t i = 0; i < handles_.size(); ++i) {
        if (!handles_[i]->Prepare(frames, bytes, captureOn, renderOn, percent, dsd)) {
            // The error is saved before the rollback, whose Unprepare calls may overwrite it, and
            // restored for the caller.
            DWORD error = GetLastError();
            while (i-- > 0) handles_[i]->Unprepare();
            SetLastError(error);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL DeviceCollection::UnprepareAll()
{
    CollectionLock g(lock_);
    for (AsioDeviceHandle *h : handles_)
        if (!h->Unprepare()) DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "unprepare failed: %u", GetLastError());
    return TRUE;
}

BOOL DeviceCollection::StartAll()
{
    CollectionLock g(lock_);
    for (size_t i = 0; i < handles_.size(); ++i) {
        // Same rollback as AcquireAll: the devices already started are stopped in reverse order.
        if (!handles_[i]->Start()) {
            while (i-- > 0) handles_[i]->Stop();
            return FALSE;
        }
    }
    return TRUE;
}

BOOL DeviceCollection::StopAll()
{
    CollectionLock g(lock_);
    for (AsioDeviceHandle *h : handles_)
        if (!h->Stop()) DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "stop failed: %u", GetLastError());
    return TRUE;
}

BOOL DeviceCollection::PingAll()
{
    CollectionLock g(lock_);
    // Stops at the first device that fails; an empty collection counts as a failure.
    if (handles_.empty()) return FALSE;
    for (AsioDeviceHandle *h : handles_)
        if (!h->Ping()) return FALSE;
    return TRUE;
}

BOOL DeviceCollection::ArmCaptureAll()
{
    CollectionLock g(lock_);
    if (handles_.empty()) return FALSE;
    for (AsioDeviceHandle *h : handles_)
        if (!h->ArmCapture()) return FALSE;
    return TRUE;
}

BOOL DeviceCollection::SetRateAll(ULONG rate)
{
    CollectionLock g(lock_);
    if (handles_.empty()) return FALSE;
    for (AsioDeviceHandle *h : handles_)
        if (!h->SetRate(rate)) return FALSE;
    return TRUE;
}

// Reads every position before changing any, so one failed read leaves every device as it was; then
// moves them all to the smallest. Example: positions 900, 640 and 700 sync all three to 640. With
// no devices nothing is sent and the result is TRUE.
BOOL DeviceCollection::SyncPositions()
{
    CollectionLock g(lock_);
    ULONG smallest = 0xFFFFFFFF;
    for (AsioDeviceHandle *h : handles_) {
        ULONG p;
        if (!h->GetPosition(&p)) return FALSE;
        if (p < smallest) smallest = p;
    }
    for (AsioDeviceHandle *h : handles_)
        if (!h->SyncPosition(smallest)) return FALSE;
    return TRUE;
}

// A failed query returns FALSE even when an earlier device had the flag set, so FALSE means either
// no reset or no answer.
BOOL DeviceCollection::AnyResetFlag()
{
    CollectionLock g(lock_);
    BOOL any = FALSE;
    for (AsioDeviceHandle *h : handles_) {
        ULONG flag;
        if (!h->GetResetFlag(&flag)) return FALSE;
        if (flag) any = TRUE;
    }
    return any;
}

// Stops at the first failed query or the first device that reports off, so *on holds that device's
// answer; with no devices the result is FALSE and *on is not written.
BOOL DeviceCollection::GetPowerState(BOOL *on)
{
    CollectionLock g(lock_);
    BOOL ok = FALSE;
    for (AsioDeviceHandle *h : handles_) {
        ok = h->GetPowerState(on);
        if (!ok || !*on) break;
    }
    return ok;
}

BOOL DeviceCollection::CancelAll()
{
    CollectionLock g(lock_);
    for (AsioDeviceHandle *h : handles_) h->CancelIo();
    return TRUE;
}

void DeviceCollection::SilenceAll()
{
    CollectionLock g(lock_);
    for (AsioDeviceHandle *h : handles_) h->FillSilence();
}

// Intersects the ranges by taking the highest minimum and the lowest maximum. Example:
// 44100–192000 and 32000–96000 give 44100–96000. An empty collection, disjoint ranges or an
// overlap of a single rate all give 0 and 0.
void DeviceCollection::GetRateRange(ULONG *minRate, ULONG *maxRate)
{
    CollectionLock g(lock_);
    ULONG lo = 0, hi = 0xFFFFFFFF;
    for (AsioDeviceHandle *h : handles_) {
        if (h->rateRange.minRate > lo) lo = h->rateRange.minRate;
        if (h->rateRange.maxRate < hi) hi = h->rateRange.maxRate;
    }
    if (handles_.empty() || lo >= hi) lo = hi = 0;
    *minRate = lo;
    *maxRate = hi;
}

BOOL DeviceCollection::OffersRate(ULONG rate)
{
    CollectionLock g(lock_);
    if (handles_.empty()) return FALSE;
    for (AsioDeviceHandle *h : handles_)
        if (!h->FormatAt(rate)) return FALSE;
    return TRUE;
}

void DeviceCollection::GetPcmRateSpan(ULONG *lowest, ULONG *highest)
{
    CollectionLock g(lock_);
    ULONG lo = 0, hi = 0;
    // OffersRate takes the same lock again, which a critical section allows its owning thread. lo
    // keeps the first rate, in table order, that all devices offer, and hi keeps the last.
    for (DWORD r : kPcmRates) {
        if (!OffersRate(r)) continue;
        if (!lo) lo = r;
        hi = r;
    }
    // When no rate is offered, both outputs are left unwritten.
    if (!lo) return;
    *lowest = lo;
    *highest = hi;
}

ULONG DeviceCollection::InputChannelCount()
{
    CollectionLock g(lock_);
    ULONG n = 0;
    for (AsioDeviceHandle *h : handles_) n += h->captureChannels;
    return n;
}

ULONG DeviceCollection::OutputChannelCount()
{
    CollectionLock g(lock_);
    ULONG n = 0;
    for (AsioDeviceHandle *h : handles_) n += h->renderChannels;
    return n;
}

ULONG DeviceCollection::SampleBits()
{
    CollectionLock g(lock_);
    // The first device replaces the starting 32, so 32 is the result only for an empty collection;
    // after that the smallest width wins.
    ULONG bits = 32;
    bool first = true;
    for (AsioDeviceHandle *h : handles_) {
        if (first || h->sampleBits < bits) bits = h->sampleBits;
        first = false;
    }
    return bits;
}

BOOL DeviceCollection::DsdSupported()
{
    CollectionLock g(lock_);
    if (handles_.empty()) return FALSE;
    for (AsioDeviceHandle *h : handles_)
        if (!h->dsdSupported) return FALSE;
    return TRUE;
}

std::pair<ULONG, ULONG> DeviceCollection::MapChannel(BOOL input, ULONG channel)
{
    CollectionLock g(lock_);
    ULONG before = 0;
    for (size_t i = 0; i < handles_.size(); ++i) {
        ULONG n = input ? handles_[i]->captureChannels : handles_[i]->renderChannels;
        // Channels are numbered across devices in opening order. Example: capture counts 2 and 4,
        // channel 3: the first device covers 0–1, before becomes 2, and 2 + 4 > 3 gives {1, 1}.
        if (before + n > channel) return {(ULONG)i, channel - before};
        before += n;
    }
    throw std::out_of_range("");
}

void DeviceCollection::ChannelName(BOOL input, ULONG channel, char *name)
{
    CollectionLock g(lock_);
    // MapChannel throws before any device is touched; the exception passes on, and the guard still
    // leaves the critical section.
    std::pair<ULONG, ULONG> where = MapChannel(input, channel);
    handles_[where.first]->ChannelName(input, where.second, name);
}

BOOL DeviceCollection::GetLatencies(ULONG frames, ULONG percent, ULONG *input, ULONG *output)
{
    CollectionLock g(lock_);
    *input = *output = 0;
    for (AsioDeviceHandle *h : handles_) {
        ULONG in = 0, out = 0;
        // Each direction keeps the largest latency of any device. A failing device returns FALSE,
        // with the outputs holding the maxima found so far.
        if (!h->GetLatencies(frames, percent, &in, &out)) return FALSE;
        if (in > *input) *input = in;
        if (out > *output) *output = out;
    }
    return TRUE;
}

BOOL DeviceCollection::ReadAll(ULONG half)
{
    CollectionLock g(lock_);
    // Without a device no request could pace the streaming thread.
    if (handles_.empty()) return FALSE;
    for (AsioDeviceHandle *h : handles_) {
        if (!h->Read(half)) {
            // The error is saved around the trace call, so the caller sees the failing read's own
            // error.
            DWORD error = GetLastError();
            DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "read of half %u failed: %u", half, error);
            SetLastError(error);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL DeviceCollection::WriteAll(ULONG half)
{
    CollectionLock g(lock_);
    if (handles_.empty()) return FALSE;
    for (AsioDeviceHandle *h : handles_) {
        // Same pattern as ReadAll: stops at the first failing device, traced, with its error kept.
        if (!h->Write(half)) {
            DWORD error = GetLastError();
            DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "write of half %u failed: %u", half, error);
            SetLastError(error);
            return FALSE;
        }
    }
    return TRUE;
}

LONG DeviceCollection::WaitAll(ULONG half, HANDLE stopEvent)
{
    for (ULONG i = 0;; ++i) {
        AsioDeviceHandle *h;
        {
            CollectionLock g(lock_);
            // The size is checked under the lock on each round; having passed every device returns
            // 0, and an empty collection returns -1.
            if (i >= handles_.size()) return handles_.empty() ? -1 : 0;
            h = handles_[i];
        }
        LONG r;
        do {
            // WAIT_IO_COMPLETION means the wait ended for a queued completion routine and not for
            // this half, so it waits again on the same device.
            r = h->Wait(half, stopEvent);
        } while (r == (LONG)WAIT_IO_COMPLETION);
        if (r != 0) {
            // A stop (1) is returned untraced; any other nonzero result is traced and returned,
            // and the remaining devices are skipped.
            if (r != 1) DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "wait on half %u ended with %d", half, r);
            return r;
        }
    }
}

ULONG DeviceCollection::Count()
{
    CollectionLock g(lock_);
    return (ULONG)handles_.size();
}

AsioDeviceHandle *DeviceCollection::At(ULONG index)
{
    CollectionLock g(lock_);
    // nullptr for an index past the end.
    return index < handles_.size() ? handles_[index] : nullptr;
}
