/*
 * Simulates bulk audio streaming devices, one Dev per serial in g_devs, with every Dev guarded by
 * the single mutex g. Control answers the stream IOCTLs: claims, start and stop, buffer size,
 * rate, DSD, ranges and a stop-notification wait. ReadWrite queues reads and writes on handles
 * that are started and claimed. The first Start arms a 1 ms timer whose DPC advances a frame count
 * from interrupt time, moves writes into a render FIFO and plays them, and fills reads from
 * CaptureSample. IRPs are gathered as Done entries under the lock and completed only after it is
 * released; Cleanup, Gone and ResetAll tear state down, while the ChannelFake members configure
 * devices and inject faults.
 */
#include "bulk_stream_fake.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "channel_fake.h"
#include "standin/iomgr.h"

namespace sim {
namespace bulkstream {
namespace {

// Control claims only these codes and returns false for any other; it claims the two range codes
// only when options.ranges is set.
constexpr ULONG kStart = 0x222000, kStop = 0x222004, kBufferSize = 0x222008, kRate = 0x22200C,
                kWaitStop = 0x222022, kDsd = 0x222028, kClaim = 0x222038, kRelease = 0x22203C, kRangeCount = 0x22202C,
                kRanges = 0x222030;
// A frame on the wire is always 32 int32 samples; writes keep only the first recordSlots of each
// frame, while reads fill all 32.
constexpr ULONG kFrameBytes = 128;

// Per-client state keyed by file object; the first Control on a file object creates it, and
// Cleanup erases it.
struct Handle {
    bool started = false;
    // The claim request's 12 bytes as sent: capture flag at offset 0, render flag at 4, format at
    // 8; ReleaseClaim and ClaimHolds read the flags back from here.
    uint8_t claim[12] = {};
    bool claimed = false;
    // At most one pending stop-notification IRP per handle; a second one gets
    // STATUS_DELETE_PENDING-free STATUS_DEVICE_BUSY.
    PIRP waitStop = nullptr;
    // Word mapped from the waitStop IRP's MDL, incremented on every tick while that IRP waits, and
    // cleared together with waitStop.
    volatile LONG *counter = nullptr;
    // Absolute capture frame that this handle's next read starts at; Start sets it to
    // capturedFrames.
    uint64_t captureNext = 0;
    std::deque<PIRP> reads;
};

struct PendingWrite {
    PIRP irp;
    PFILE_OBJECT file;
    uint64_t start;   // first frame of the write in the device's render stream, once taken
    LONGLONG takeAt;  // interrupt time from which the device takes the write's frames
    // start is meaningful only once taken is true; TakeWrites sets both at the same time.
    bool taken;
};

struct Dev {
    BulkStreamOptions options;
    BulkStreamState state;
    // Set once by Gone; from then on every request on the device fails with STATUS_DELETE_PENDING.
    bool gone = false;
    bool failTransfers = false;
    bool stalled = false;  // the device answers nothing: no capture, no playing, nothing completes
    LONGLONG writeDelay = 0;  // how late the next delayedWrites writes are taken
    int delayedWrites = 0;
    // IOCTL codes answered with the stored failure status before any other handling;
    // RefuseBulkRequest adds and removes them.
    std::map<ULONG, NTSTATUS> refused;
    std::map<PFILE_OBJECT, Handle> handles;
    // Writes in arrival order; completion only ever pops from the front, so a write never
    // completes before an earlier one.
    std::deque<PendingWrite> writes;
    std::deque<int32_t> fifo;  // recordSlots samples per frame not yet played
    uint64_t appended = 0;     // frames written into the render stream
    // Until some write has been taken, an empty FIFO while playing does not count as an underrun.
    bool anyWrite = false;
    bool playing = false;  // primed with two buffers' worth, the device plays
    ULONGLONG tickedSince = 0;  // interrupt time the device's frame count is measured from
    uint64_t framesSince = 0;   // frames produced since then
    KTIMER timer;
    KDPC dpc;
    // True while the periodic timer is armed; the first Start sets it and StopTicking clears it.
    bool ticking = false;
};

// Guards g_devs and every Dev field, including from TickDpc and CancelRoutine.
std::mutex g;
std::map<std::u16string, std::unique_ptr<Dev>> g_devs;

// An IRP's final status and byte count, collected under g so that CompleteAll can run after the
// lock is left.
struct Done {
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR info;
};

// Every caller runs this outside the scope of g, so completion never happens with the mutex held.
void CompleteAll(const std::vector<Done> &done)
{
    for (const Done &d : done) {
        d.irp->IoStatus.Status = d.status;
        d.irp->IoStatus.Information = d.info;
        IoCompleteRequest(d.irp, IO_NO_INCREMENT);
    }
}

// Returns null for an unknown serial; the caller must hold g.
Dev *Find(const std::u16string &serial)
{
    auto it = g_devs.find(serial);
    return it == g_devs.end() ? nullptr : it->second.get();
}

// Takes an IRP off a queue for completion; false while its cancellation runs (the cancel routine
// takes it then).
bool Claimable(PIRP irp) { return IoSetCancelRoutine(irp, nullptr) != nullptr; }

VOID CancelRoutine(PDEVICE_OBJECT, PIRP irp);

// Arms the cancel routine before checking Cancel; if the IRP was already cancelled and the routine
// can still be taken back, the IRP is refused with STATUS_CANCELLED instead of being queued.
NTSTATUS Queue(PIRP irp)
{
    IoSetCancelRoutine(irp, CancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) return STATUS_CANCELLED;
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

// Clears the FIFO and playing state, then drops the lock to flush any queued DPC, because TickDpc
// takes g. Callers must look up map entries again afterwards, since other threads may have run in
// the meantime.
void StopTicking(Dev *dev, std::unique_lock<std::mutex> &lock)
{
    if (!dev->ticking) return;
    dev->ticking = false;
    KeCancelTimer(&dev->timer);
    ExSetTimerResolution(0, FALSE);
    // What was not played when the last client stopped is gone with the stream.
    dev->fifo.clear();
    dev->playing = false;
    dev->anyWrite = false;
    lock.unlock();
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
    lock.lock();
}

// Recomputes all the pending and started counters from scratch, so every path that changes a queue
// calls it before leaving the lock.
void CountPending(Dev *dev)
{
    int reads = 0, stops = 0;
    for (auto &h : dev->handles) {
        reads += (int)h.second.reads.size();
        stops += h.second.waitStop ? 1 : 0;
    }
    dev->state.pendingReads = reads;
    dev->state.pendingStopNotifications = stops;
    dev->state.pendingWrites = (int)dev->writes.size();
    int started = 0;
    for (auto &h : dev->handles) started += h.second.started ? 1 : 0;
    dev->state.startedClients = started;
}

// The writes whose time has come go into the render stream, oldest first; a write still held keeps
// every later one behind it, as a client's queue does.
void TakeWrites(Dev *dev, LONGLONG now)
{
    const ULONG slots = dev->options.recordSlots;
    for (PendingWrite &w : dev->writes) {
        if (w.taken) continue;
        // Stopping at the first write that is still held keeps the FIFO in arrival order, even
        // though later writes may already be due.
        if (w.takeAt > now) break;
        // For example, 256 bytes make 2 frames; with recordSlots 2 this pushes data[0], data[1],
        // data[32] and data[33]. Bytes beyond the last whole frame are ignored.
        uint64_t frames = IoGetCurrentIrpStackLocation(w.irp)->Parameters.Write.Length / kFrameBytes;
        const auto *data = static_cast<const int32_t *>(w.irp->AssociatedIrp.SystemBuffer);
        for (uint64_t k = 0; k < frames; ++k)
            for (ULONG slot = 0; slot < slots; ++slot) dev->fifo.push_back(data[k * 32 + slot]);
        // Records where the write's first frame sits in the render stream; TickDpc compares it
        // with the play position to decide completion.
        w.start = dev->appended;
        w.taken = true;
        dev->appended += frames;
        dev->anyWrite = true;
    }
}

// Serves reads and plays writes; called by the tick with the lock held.
void Serve(Dev *dev, std::vector<Done> &done)
{
    for (auto &entry : dev->handles) {
        Handle &h = entry.second;
        while (!h.reads.empty()) {
            PIRP irp = h.reads.front();
            ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
            uint64_t frames = length / kFrameBytes;
            // While failTransfers is set, every queued read fails at once, whatever capture data
            // is available.
            if (dev->failTransfers) {
                // Once the cancel routine owns the front IRP, that routine removes it, so serving
                // this handle stops here.
                if (!Claimable(irp)) break;
                h.reads.pop_front();
                done.push_back({irp, STATUS_UNSUCCESSFUL, 0});
                continue;
            }
            // A read waits until enough frames exist past captureNext: with 512 bytes it needs 4
            // frames beyond captureNext.
            if (dev->state.capturedFrames - h.captureNext < frames) break;
            if (!Claimable(irp)) break;
            h.reads.pop_front();
            auto *out = static_cast<int32_t *>(irp->AssociatedIrp.SystemBuffer);
            for (uint64_t k = 0; k < frames; ++k)
                for (ULONG s = 0; s < 32; ++s) out[k * 32 + s] = ChannelFake::CaptureSample(h.captureNext + k, s);
            h.captureNext += frames;
            done.push_back({irp, STATUS_SUCCESS, (ULONG_PTR)(frames * kFrameBytes)});
        }
    }
}

// Runs every millisecond while ticking is set: it counts new frames, bumps the stop-notification
// words, plays the FIFO, completes writes and reads, and then completes IRPs after releasing g.
VOID TickDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *dev = static_cast<Dev *>(context);
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> lock(g);
        if (!dev->ticking || dev->gone) return;
        // Restarts the measurement from now, so the frames that a stall skipped are never produced
        // once it ends.
        if (dev->stalled) {
            dev->tickedSince = KeQueryInterruptTime();
            dev->framesSince = 0;
            return;
        }
        // As many frames as the time since the start holds at the rate, whatever the tick's period.
        ULONG rate = dev->state.rate ? dev->state.rate : 48000;
        ULONGLONG elapsed = KeQueryInterruptTime() - dev->tickedSince;
        // Interrupt time is in 100 ns units: an elapsed time of 10000 at 48000 Hz gives 48 frames.
        // The 128-bit product keeps long runs from overflowing.
        uint64_t due = (uint64_t)((unsigned __int128)elapsed * rate / 10000000u);
        ULONG n = (ULONG)(due - dev->framesSince);
        dev->framesSince = due;
        dev->state.capturedFrames += n;
        // Every capture transfer counts up the stop notifications that wait.
        for (auto &h : dev->handles)
            if (h.second.waitStop && h.second.counter) InterlockedIncrement(h.second.counter);
        TakeWrites(dev, (LONGLONG)KeQueryInterruptTime());
        // Render: the device starts once it holds two buffers; then n frames leave the stream at every
        // tick, and a write completes once it lies within two buffers of the playing position (taken
        // into the device's ring, as the kernel copies a client's frames ahead of the position).
        const ULONG slots = dev->options.recordSlots;
        const uint64_t buffer = dev->state.bufferFrames;
        // With bufferFrames 64 and 2 slots, playing starts once the FIFO holds 256 samples, which
        // is 128 frames.
        if (!dev->playing && dev->fifo.size() >= 2 * buffer * slots) dev->playing = true;
        for (ULONG i = 0; i < n && dev->playing; ++i) {
            if (dev->fifo.size() >= slots) {
                for (ULONG s = 0; s < slots; ++s) {
                    if (dev->options.keepPlayed) dev->state.played.push_back(dev->fifo.front());
                    dev->fifo.pop_front();
                }
                ++dev->state.playedFrames;
            } else if (dev->anyWrite) {
                ++dev->state.underrunFrames;
            }
        }
        // playedAbs is the render-stream frame now playing: if appended is 300 and the FIFO holds
        // 100 frames, it is 200. With a buffer of 64, writes starting at frame 328 or earlier then
        // complete.
        uint64_t playedAbs = dev->appended - dev->fifo.size() / (slots ? slots : 1);
        while (!dev->writes.empty() && dev->writes.front().taken &&
               dev->writes.front().start <= playedAbs + 2 * buffer) {
            PendingWrite w = dev->writes.front();
            if (!Claimable(w.irp)) break;
            dev->writes.pop_front();
            // With failTransfers set, a write still leaves the FIFO normally, but its IRP
            // completes as a failure with no bytes.
            done.push_back({w.irp, dev->failTransfers ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
                            dev->failTransfers ? 0 : IoGetCurrentIrpStackLocation(w.irp)->Parameters.Write.Length});
        }
        Serve(dev, done);
        CountPending(dev);
    }
    CompleteAll(done);
}

// Releases the system cancel spin lock first, then searches every device's read, stop-wait and
// write queues under g; the IRP is completed only if some queue still held it.
VOID CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(g);
        for (auto &d : g_devs) {
            Dev *dev = d.second.get();
            for (auto &h : dev->handles) {
                auto &q = h.second.reads;
                for (auto it = q.begin(); it != q.end(); ++it)
                    if (*it == irp) {
                        q.erase(it);
                        found = true;
                        break;
                    }
                if (h.second.waitStop == irp) {
                    h.second.waitStop = nullptr;
                    h.second.counter = nullptr;
                    found = true;
                }
            }
            for (auto it = dev->writes.begin(); it != dev->writes.end(); ++it)
                if (it->irp == irp) {
                    dev->writes.erase(it);
                    found = true;
                    break;
                }
            if (found) {
                CountPending(dev);
                break;
            }
        }
    }
    if (found) CompleteAll({{irp, STATUS_CANCELLED, 0}});
}

// Completes a waiting stop notification with success; if its cancellation is already running, the
// IRP is left to the cancel routine.
void EndStopNotification(Handle &h, std::vector<Done> &done)
{
    if (h.waitStop && Claimable(h.waitStop)) {
        done.push_back({h.waitStop, STATUS_SUCCESS, 0});
        h.waitStop = nullptr;
        h.counter = nullptr;
    }
}

// Counts are decremented only while above zero, so releasing more claims than were made cannot
// wrap them.
void ReleaseClaim(Dev *dev, Handle &h)
{
    ULONG capture, render;
    std::memcpy(&capture, h.claim, 4);
    std::memcpy(&render, h.claim + 4, 4);
    if (capture && dev->state.captureClaims) --dev->state.captureClaims;
    if (render && dev->state.renderClaims) --dev->state.renderClaims;
    dev->state.dsdClaim = false;
}

// Reads the capture flag at offset 0 or the render flag at offset 4 of the stored claim.
bool ClaimHolds(const Handle &h, bool capture)
{
    ULONG on;
    std::memcpy(&on, h.claim + (capture ? 0 : 4), 4);
    return on != 0;
}

// Counts a stop only for a handle that was started; once no handle remains started, ticking stops
// and the lock is dropped meanwhile.
void StopClient(Dev *dev, Handle &h, std::unique_lock<std::mutex> &lock)
{
    if (h.started) {
        h.started = false;
        ++dev->state.stops;
    }
    bool any = false;
    for (auto &other : dev->handles) any = any || other.second.started;
    if (!any) StopTicking(dev, lock);
}

}  // namespace

// Returns false when the serial is unknown or the code is not one handled here. Otherwise it
// completes the IRP unless it was left pending, and stores the status.
bool Control(const std::u16string &serial, PIRP irp, NTSTATUS *status)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    auto *buffer = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    std::vector<Done> done;
    NTSTATUS st = STATUS_SUCCESS;
    ULONG_PTR info = 0;
    {
        std::unique_lock<std::mutex> lock(g);
        Dev *dev = Find(serial);
        if (!dev) return false;
        bool rangeCode = (code == kRangeCount || code == kRanges) && dev->options.ranges;
        if (code != kStart && code != kStop && code != kBufferSize && code != kRate && code != kWaitStop &&
            code != kDsd && code != kClaim && code != kRelease && !rangeCode)
            return false;
        // operator[] creates a Handle for a new file object, so even refused requests register the
        // client.
        Handle &h = dev->handles[s->FileObject];
        auto refusal = dev->refused.find(code);
        // A removed device takes precedence over injected refusals, and refusals take precedence
        // over normal handling.
        if (dev->gone) {
            st = STATUS_DELETE_PENDING;
        } else if (refusal != dev->refused.end()) {
            st = refusal->second;
        } else if (code == kStart) {
            if (!h.claimed) {
                st = STATUS_INVALID_DEVICE_STATE;  // a claim comes first
            } else if (dev->options.failStart) {
                st = STATUS_UNSUCCESSFUL;
            } else {
                if (!h.started) ++dev->state.starts;
                h.started = true;
                h.captureNext = dev->state.capturedFrames;  // joins at the newest data
                if (!dev->ticking) {
                    dev->ticking = true;
                    // A millisecond tick, as the device's transfers come.
                    ExSetTimerResolution(10000, TRUE);
                    dev->tickedSince = KeQueryInterruptTime();
                    dev->framesSince = 0;
                    LARGE_INTEGER due;
                    // A negative due time is relative: the first tick comes 1 ms from now, then
                    // once every 1 ms.
                    due.QuadPart = -10000;
                    KeSetTimerEx(&dev->timer, due, 1, &dev->dpc);
                }
            }
        } else if (code == kStop) {
            StopClient(dev, h, lock);
            // Looks the handle up again because StopClient may have released the lock.
            EndStopNotification(dev->handles[s->FileObject], done);
        } else if (code == kBufferSize) {
            ULONG v = 0;
            if (in < 4 || !buffer) {
                st = STATUS_INVALID_PARAMETER;
            } else {
                std::memcpy(&v, buffer, 4);
                dev->state.bufferSizesSent.push_back(v);
                bool running = false;
                for (auto &o : dev->handles) running = running || o.second.started;
                // Accepts values from 32 to 32768; while any handle is started, only the current
                // size is accepted. Every sent value is recorded, even a refused one.
                if (v < 32 || v > 32768) st = STATUS_INVALID_PARAMETER;
                else if (running && v != dev->state.bufferFrames) st = STATUS_UNSUCCESSFUL;
                else dev->state.bufferFrames = v;
            }
        } else if (code == kRate) {
            if (in < 4 || !buffer) st = STATUS_INVALID_PARAMETER;
            else std::memcpy(&dev->state.rate, buffer, 4);
        } else if (code == kDsd) {
            if (in < 2 || !buffer) st = STATUS_INVALID_PARAMETER;
            else if (!dev->options.dsdNative) st = STATUS_NOT_SUPPORTED;
            else std::memcpy(&dev->state.dsdNative, buffer, 2);
        } else if (code == kClaim) {
            if (in < 12 || !buffer) {
                st = STATUS_INVALID_PARAMETER;
            } else {
                // The claim is recorded as sent even when it is refused, and the handle's old
                // claim is already gone by then.
                dev->state.claimsSent.emplace_back(buffer, buffer + 12);
                // A new claim replaces the handle's old one.
                if (h.claimed) {
                    ReleaseClaim(dev, h);
                    h.claimed = false;
                }
                ULONG capture, render;
                USHORT format;
                std::memcpy(&capture, buffer, 4);
                std::memcpy(&render, buffer + 4, 4);
                std::memcpy(&format, buffer + 8, 2);
                bool dsd = format == 1;
                // A DSD claim excludes all others. For example, with dsdNative on and one capture
                // claim held, a PCM claim asking for capture gets busy, while one asking only for
                // render succeeds.
                if (dev->state.dsdClaim) st = STATUS_DEVICE_BUSY;
                else if (dsd && (dev->state.captureClaims || dev->state.renderClaims)) st = STATUS_DEVICE_BUSY;
                else if (!dsd && dev->options.dsdNative &&
                         ((capture && dev->state.captureClaims) || (render && dev->state.renderClaims)))
                    st = STATUS_DEVICE_BUSY;
                if (NT_SUCCESS(st)) {
                    if (capture) ++dev->state.captureClaims;
                    if (render) ++dev->state.renderClaims;
                    dev->state.dsdClaim = dsd;
                    std::memcpy(h.claim, buffer, 12);
                    h.claimed = true;
                }
            }
        } else if (code == kRelease) {
            if (h.claimed) ReleaseClaim(dev, h);
            h.claimed = false;
        } else if (rangeCode) {
            // A first input byte of 1 selects the capture ranges; anything else selects the render
            // ranges. Each range is copied as 88 bytes.
            const auto &list = buffer && in >= 4 && buffer[0] == 1 ? dev->options.captureRanges : dev->options.renderRanges;
            ULONG count = (ULONG)list.size();
            if (in < 4 || !buffer || out < 4) {
                st = STATUS_INVALID_PARAMETER;
            } else if (code == kRangeCount) {
                std::memcpy(buffer, &count, 4);
                info = 4;
            } else if (count == 0) {
                st = STATUS_UNSUCCESSFUL;
            } else if (out < 88 * count) {
                st = STATUS_BUFFER_TOO_SMALL;
            } else {
                for (ULONG i = 0; i < count; ++i) std::memcpy(buffer + 88 * i, list[i].data(), 88);
                info = 88 * count;
            }
        } else if (code == kWaitStop) {
            // The notification word lives in the caller's buffer described by the MDL, so an MDL
            // is required.
            if (out < 4 || !irp->MdlAddress) {
                st = STATUS_INVALID_PARAMETER;
            } else if (h.waitStop) {
                st = STATUS_DEVICE_BUSY;
            } else {
                auto *word = static_cast<volatile LONG *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
                if (!word) {
                    st = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    st = Queue(irp);
                    if (st == STATUS_PENDING) {
                        h.waitStop = irp;
                        h.counter = word;
                    }
                }
            }
        }
        CountPending(dev);
    }
    CompleteAll(done);
    // Information is reported only on success; a failed request always completes with 0 bytes.
    if (st != STATUS_PENDING) CompleteAll({{irp, st, NT_SUCCESS(st) ? info : 0}});
    *status = st;
    return true;
}

// Returns false for an unknown serial. A read needs a claim on capture and a write a claim on
// render, both on a started handle.
bool ReadWrite(const std::u16string &serial, PIRP irp, NTSTATUS *status)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS st;
    {
        std::lock_guard<std::mutex> lock(g);
        Dev *dev = Find(serial);
        if (!dev) return false;
        auto it = dev->handles.find(s->FileObject);
        if (dev->gone) {
            st = STATUS_DELETE_PENDING;
        } else if (it == dev->handles.end() || !it->second.started || !it->second.claimed ||
                   !ClaimHolds(it->second, s->MajorFunction == IRP_MJ_READ)) {
            st = STATUS_UNSUCCESSFUL;  // not started, or the direction is not claimed
        } else if (s->MajorFunction == IRP_MJ_READ) {
            st = Queue(irp);
            if (st == STATUS_PENDING) it->second.reads.push_back(irp);
        } else {
            st = Queue(irp);
            if (st == STATUS_PENDING) {
                const LONGLONG now = (LONGLONG)KeQueryInterruptTime();
                PendingWrite w = {irp, s->FileObject, 0, 0, false};
                // Only the next delayedWrites writes are held back, each until writeDelay after
                // its arrival; the others are due at once.
                if (dev->delayedWrites > 0) {
                    --dev->delayedWrites;
                    w.takeAt = now + dev->writeDelay;
                }
                dev->writes.push_back(w);
                ++dev->state.writes;
                // Due writes enter the FIFO right away, so the data is in place before the next
                // tick plays.
                TakeWrites(dev, now);
            }
        }
        CountPending(dev);
    }
    if (st != STATUS_PENDING) CompleteAll({{irp, st, 0}});
    *status = st;
    return true;
}

// Stops the client, ends its stop wait, releases its claim and cancels its reads and its writes
// before forgetting the handle.
void Cleanup(const std::u16string &serial, PFILE_OBJECT file)
{
    std::vector<Done> done;
    {
        std::unique_lock<std::mutex> lock(g);
        Dev *dev = Find(serial);
        if (!dev) return;
        auto it = dev->handles.find(file);
        if (it == dev->handles.end()) return;
        Handle &h = it->second;
        StopClient(dev, h, lock);
        // StopClient may have released the lock, so the handle is looked up again.
        Handle &again = dev->handles[file];
        EndStopNotification(again, done);
        if (again.claimed) ReleaseClaim(dev, again);
        for (PIRP irp : again.reads)
            if (Claimable(irp)) done.push_back({irp, STATUS_CANCELLED, 0});
        for (auto w = dev->writes.begin(); w != dev->writes.end();) {
            if (w->file == file && Claimable(w->irp)) {
                done.push_back({w->irp, STATUS_CANCELLED, 0});
                w = dev->writes.erase(w);
            } else {
                ++w;
            }
        }
        dev->handles.erase(file);
        CountPending(dev);
    }
    CompleteAll(done);
}

// Marks the device gone and fails every queued IRP with STATUS_DELETE_PENDING; handles remain
// until Cleanup. A second call does nothing.
void Gone(const std::u16string &serial)
{
    std::vector<Done> done;
    {
        std::unique_lock<std::mutex> lock(g);
        Dev *dev = Find(serial);
        if (!dev || dev->gone) return;
        dev->gone = true;
        StopTicking(dev, lock);
        for (auto &e : dev->handles) {
            Handle &h = e.second;
            EndStopNotification(h, done);
            for (PIRP irp : h.reads)
                if (Claimable(irp)) done.push_back({irp, STATUS_DELETE_PENDING, 0});
            h.reads.clear();
            h.started = false;
        }
        for (auto &w : dev->writes)
            if (Claimable(w.irp)) done.push_back({w.irp, STATUS_DELETE_PENDING, 0});
        dev->writes.clear();
        CountPending(dev);
    }
    CompleteAll(done);
}

void ResetAll()
{
    std::unique_lock<std::mutex> lock(g);
    // Stops each device's timer before the Dev holding the timer and DPC is destroyed.
    for (auto &d : g_devs) StopTicking(d.second.get(), lock);
    g_devs.clear();
}

}  // namespace bulkstream

// Clamps recordSlots to the range 1 to 32 and replaces any device already registered under the
// serial.
void ChannelFake::EnableBulkStreaming(const std::u16string &serial, const BulkStreamOptions &options)
{
    std::lock_guard<std::mutex> lock(bulkstream::g);
    auto dev = std::make_unique<bulkstream::Dev>();
    dev->options = options;
    if (dev->options.recordSlots > 32) dev->options.recordSlots = 32;
    if (dev->options.recordSlots == 0) dev->options.recordSlots = 1;
    KeInitializeTimer(&dev->timer);
    KeInitializeDpc(&dev->dpc, bulkstream::TickDpc, dev.get());
    bulkstream::g_devs[serial] = std::move(dev);
}

// Returns a copy of the state; an unknown serial gives a default-constructed state.
BulkStreamState ChannelFake::BulkStream(const std::u16string &serial)
{
    std::lock_guard<std::mutex> lock(bulkstream::g);
    bulkstream::Dev *dev = bulkstream::Find(serial);
    return dev ? dev->state : BulkStreamState{};
}

void ChannelFake::FailBulkTransfers(const std::u16string &serial, bool fail)
{
    std::lock_guard<std::mutex> lock(bulkstream::g);
    if (bulkstream::Dev *dev = bulkstream::Find(serial)) dev->failTransfers = fail;
}

void ChannelFake::StallBulkTransfers(const std::u16string &serial, bool stall)
{
    std::lock_guard<std::mutex> lock(bulkstream::g);
    if (bulkstream::Dev *dev = bulkstream::Find(serial)) dev->stalled = stall;
}

// hundredNs is in interrupt-time units; the next count writes are each taken that long after they
// arrive.
void ChannelFake::DelayBulkWrites(const std::u16string &serial, LONGLONG hundredNs, int count)
{
    std::lock_guard<std::mutex> lock(bulkstream::g);
    if (bulkstream::Dev *dev = bulkstream::Find(serial)) {
        dev->writeDelay = hundredNs;
        dev->delayedWrites = count;
    }
}

// A success status removes the refusal; any failure status is returned for this code from then on.
void ChannelFake::RefuseBulkRequest(const std::u16string &serial, ULONG code, NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(bulkstream::g);
    bulkstream::Dev *dev = bulkstream::Find(serial);
    if (!dev) return;
    if (NT_SUCCESS(status)) dev->refused.erase(code);
    else dev->refused[code] = status;
}

// Depends only on frame and slot, so a read's contents can be checked from its frame index alone:
// frame 0, slot 1 gives 0x01000001.
int32_t ChannelFake::CaptureSample(uint64_t frame, ULONG slot)
{
    return (int32_t)(((uint32_t)frame * 2654435761u) ^ (slot << 24) ^ slot);
}

}  // namespace sim
