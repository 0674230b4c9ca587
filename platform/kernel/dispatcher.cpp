// The dispatcher: dispatcher objects each under their own lock, machine threads that block on their
// own wait block, the machine clock in real or virtual mode, timers, DPCs and spin locks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "internal.h"

namespace standin {

void WakeWaitersLocked(DISPATCHER_HEADER *h);

namespace {

struct ThreadExit {
    NTSTATUS status;
    std::function<void()> afterUnwind;
};

struct Dispatcher {
    std::mutex lock;
    ClockMode mode = ClockMode::Virtual;
    std::atomic<LONGLONG> virtualNow{0};
    std::chrono::steady_clock::time_point realBase;
    LONGLONG systemBase = 0;
    // Machine threads not blocked. A blocking thread counts itself out and its waker counts it back
    // in, in either order, so the count never reads zero while a thread can still run; in virtual
    // mode it is raised from zero only under the lock (a thread coming back from outside).
    std::atomic<int> running{0};
    int outsideWaits = 0; // threads blocked outside the dispatcher
    std::multimap<LONGLONG, PKTIMER> timers;
    std::multimap<LONGLONG, ThreadImpl *> deadlines;
    std::vector<ThreadImpl *> threads;
    std::multiset<ULONG> resolutionRequests;
    // Timers on a device's own clock: their period, and whether they also fire with any other expiry.
    struct DeviceTimer {
        LONGLONG period;
        bool rideAlong;
    };
    std::map<PKTIMER, DeviceTimer> deviceTimers;
    LONGLONG rideAlongUpTo = -1;  // ride-along timers went for the expiries due up to this time
    std::vector<ULONG> kernelResolutionRequests;
    // DPCs
    LIST_ENTRY dpcQueue;
    std::vector<ThreadImpl *> idleDpcThreads;
    std::vector<ThreadImpl *> flushWaiters;
    int dpcsRunning = 0;
    bool stopping = false;
    std::vector<PKTHREAD> dpcThreads;
    // Seeded lateness: DPCs held back until their late start, by that time.
    Lateness lateness;
    // Written under `lock`; the USB schedule asks for it on every pass without taking it.
    std::atomic<bool> latenessOn{false};
    std::mt19937_64 lateRng;
    LateDpcCount lateCount;
    std::multimap<LONGLONG, PKDPC> lateDpcs;
    // real mode
    std::thread clockThread;
    std::condition_variable clockCv;
    bool clockStop = false;
    // The time the clock thread sleeps until (kNever: until told), and whether it sleeps at all: an
    // awake clock thread looks at the timers again before it sleeps, so it needs no word.
    bool clockSleeping = false;
    LONGLONG clockUntil = 0;
    // Real mode: the DPC thread that keeps time. Idle, it sleeps until the earliest timer or time-out
    // (keeperUntil) and expires what is due; busy, it expires between DPCs. The clock thread then only
    // watches, every kWatchPeriod at most: it takes over when an expiry is overdue by more than
    // kKeeperGrace (a long DPC).
    ThreadImpl *keeper = nullptr;
    bool keeperWaiting = false;
    LONGLONG keeperUntil = 0;
    bool keeperExpiring = false;  // the DPCs it queues now it runs itself: nobody is woken for them
    // host threads that ended and wait to be joined
    std::vector<std::thread> finished;
    std::map<ThreadImpl *, std::thread> hosts;
    std::set<ThreadImpl *> endedEarly;
    std::set<ThreadImpl *> parkedEarly;  // ended in place before their host thread was recorded
    std::vector<std::function<void(PKTHREAD)>> exitHooks;
    std::shared_ptr<const std::function<void()>> releaseHook;  // under lock; read through hasReleaseHook
    std::atomic<bool> hasReleaseHook{false};
    std::shared_ptr<const std::function<void(PKDPC, PVOID, bool)>> dpcHook;  // under lock
    std::atomic<ULONG> nextThreadId{8};
    bool booted = false;
    // watchdog on the host clock
    std::thread watchdog;
    std::condition_variable watchdogCv;
    bool watchdogStop = false;
    std::atomic<LONGLONG> lastWake{0};  // virtual time a thread other than the machine's own last woke
    LONGLONG idleLimit = 0;
    std::atomic<uint64_t> wakes{0};
    // Real mode: the longest a machine thread waited on the host to run after its wake, its time-out
    // or a timer fell due.
    std::atomic<LONGLONG> worstWakeLateness{0};
    std::mutex lateWakesLock;  // taken last
    std::vector<Machine::LateWake> lateWakes;
    // Real mode: how long before its due time the time keeper stops sleeping and stays awake; it
    // follows the host's worst timed-sleep overshoot seen and shrinks slowly after it.
    std::atomic<LONGLONG> punctualWindow{0};
    bool punctual = false;
};

Dispatcher g_d;

// Dispatcher objects are guarded by a table of locks hashed by the object's address: an object's
// state and wait list change only under its lock, and a wait on several objects takes their locks
// in ascending table order.
struct alignas(64) ObjectLock {
    std::mutex m;
};
constexpr unsigned kObjectLockBits = 8;
ObjectLock g_objectLocks[1u << kObjectLockBits];

inline unsigned ObjectLockIndex(const void *o)
{
    return (unsigned)((((uintptr_t)o >> 3) * 0x9E3779B97F4A7C15ull) >> (64 - kObjectLockBits));
}
inline std::mutex &ObjectLockOf(const void *o) { return g_objectLocks[ObjectLockIndex(o)].m; }

// The locks of a wait's objects, each once, in ascending order.
struct ObjectLockSet {
    unsigned index[MAXIMUM_WAIT_OBJECTS];
    unsigned n = 0;
    void Add(const void *o)
    {
        unsigned x = ObjectLockIndex(o), i = 0;
        while (i < n && index[i] < x) ++i;
        if (i < n && index[i] == x) return;
        for (unsigned j = n; j > i; --j) index[j] = index[j - 1];
        index[i] = x;
        ++n;
    }
    void LockAll()
    {
        for (unsigned i = 0; i < n; ++i) g_objectLocks[index[i]].m.lock();
    }
    void UnlockAll()
    {
        for (unsigned i = n; i-- > 0;) g_objectLocks[index[i]].m.unlock();
    }
};

// A WaitAll waiter whose other objects' locks were busy when one of its objects was signalled: it
// looks at all of them again itself.
constexpr NTSTATUS kWaitRecheck = (NTSTATUS)0x7E570001;

void ResetLockOrder();  // a booting machine starts with no lock order recorded
// Initial-exec: the platform library is loaded with the program, and every kernel call reads these.
thread_local ThreadImpl *t_current __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local unsigned t_generation __attribute__((tls_model("initial-exec"))) = 0;
thread_local bool t_inDpc = false;  // a DPC thread inside a DPC routine
std::atomic<unsigned> g_generation{1};
// Logical processors the machine reports (a test may change it until the next boot).
constexpr ULONG kDefaultProcessors = 2;
std::atomic<ULONG> g_activeProcessors{kDefaultProcessors};

constexpr ULONG kMaxResolution = 156250;  // 15.625 ms
constexpr ULONG kMinResolution = 5000;    // 0.5 ms

POBJECT_TYPE ThreadObjectType();

void DecRunningLocked();

LONGLONG NowLocked()
{
    if (g_d.mode == ClockMode::Virtual) return g_d.virtualNow.load();
    auto d = std::chrono::steady_clock::now() - g_d.realBase;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

constexpr LONGLONG kLateWakeLogged = 10000;  // 1 ms
constexpr size_t kLateWakesKept = 100000;

void ListLateWake(Machine::LateWake w)
{
    std::lock_guard<std::mutex> g(g_d.lateWakesLock);
    if (g_d.lateWakes.size() < kLateWakesKept) g_d.lateWakes.push_back(std::move(w));
}

// Real mode: `who` (a thread; null: a timer) ran `late` after it should have (the host scheduled
// it late).
void NoteWakeLateness(LONGLONG late, const ThreadImpl *who)
{
    if (g_d.mode != ClockMode::Real) return;
    LONGLONG worst = g_d.worstWakeLateness.load(std::memory_order_relaxed);
    while (late > worst && !g_d.worstWakeLateness.compare_exchange_weak(worst, late, std::memory_order_relaxed)) {
    }
    if (late < kLateWakeLogged) return;
    std::string name = "a timer";
    if (who) {
        name = who->name;
        Process *process = who->process;
        if (process && process != SystemProcess()) name += " of " + process->name;
    }
    ListLateWake({NowLocked(), late, std::move(name), false});
}

// Real mode: a DPC routine on `who` took `took` (a millisecond or more is listed beside the late
// wakes: whatever the host held up it for, everything queued behind it waited as long).
void NoteLongDpc(LONGLONG took, const ThreadImpl *who)
{
    if (took >= kLateWakeLogged) ListLateWake({NowLocked(), took, who->name, true});
}

// Real mode: a woken thread runs; how long after its wake.
void NoteRunAfterWake(ThreadImpl *t)
{
    if (g_d.mode == ClockMode::Real) NoteWakeLateness(NowLocked() - t->wokenAt, t);
}

ULONG ResolutionLocked()
{
    ULONG r = kMaxResolution;
    if (!g_d.resolutionRequests.empty()) r = std::min(r, *g_d.resolutionRequests.begin());
    return std::max(r, kMinResolution);
}

// The clock interrupt fires on multiples of the resolution: expiries wait for the next tick.
LONGLONG Quantize(LONGLONG due)
{
    LONGLONG r = ResolutionLocked();
    return ((due + r - 1) / r) * r;
}

constexpr LONGLONG kNever = LLONG_MAX;
constexpr LONGLONG kPunctualStart = 40000;   // 4 ms, until the host shows otherwise
constexpr LONGLONG kPunctualMargin = 5000;   // 0.5 ms beyond the worst overshoot seen
constexpr LONGLONG kPunctualFloor = 5000;
constexpr LONGLONG kPunctualCeiling = 200000;  // a host that oversleeps longer is not waited out awake

// The keeper's timed sleep ended `overshoot` after it was asked to.
void AdaptPunctualWindow(LONGLONG overshoot)
{
    LONGLONG w = g_d.punctualWindow.load();
    if (overshoot + kPunctualMargin > w)
        w = std::min(overshoot + kPunctualMargin, kPunctualCeiling);
    else
        w = std::max(kPunctualFloor, w - 1);  // 0.1 ms less per 1,000 sleeps that kept within it
    g_d.punctualWindow.store(w);
}
constexpr LONGLONG kKeeperGrace = 100000;  // 10 ms
// While a DPC thread keeps time the clock thread looks no more often than this: a timer that keeps
// falling due (a stream's) would otherwise wake it once a period just to find all well.
constexpr LONGLONG kWatchPeriod = 500000;  // 50 ms

// The earliest timer or wait time-out (kNever: none).
LONGLONG NextDueLocked()
{
    LONGLONG next = kNever;
    if (!g_d.timers.empty()) next = g_d.timers.begin()->first;
    if (!g_d.deadlines.empty()) next = std::min(next, g_d.deadlines.begin()->first);
    if (!g_d.lateDpcs.empty()) next = std::min(next, g_d.lateDpcs.begin()->first);
    return next;
}

bool IsRideAlongLocked(PKTIMER t)
{
    auto it = g_d.deviceTimers.find(t);
    return it != g_d.deviceTimers.end() && it->second.rideAlong;
}

void RemoveIdleDpcThreadLocked(ThreadImpl *t);

// Real mode: something falls due at `due`. Whoever keeps time is woken only when it sleeps past it;
// the clock thread, while a DPC thread keeps time, only when it would look more than a grace late.
void NotifyClockThreadLocked(LONGLONG due)
{
    if (g_d.mode != ClockMode::Real) return;
    LONGLONG watch = due;
    if (g_d.keeper) {
        if (g_d.keeperWaiting && due < g_d.keeperUntil) {
            g_d.keeperUntil = due;
            RemoveIdleDpcThreadLocked(g_d.keeper);
            Unwait(g_d.keeper, STATUS_TIMEOUT);
        }
        watch = due + kKeeperGrace;
        if (watch + kWatchPeriod >= g_d.clockUntil) return;  // it looks soon enough
    }
    if (!g_d.clockSleeping || watch >= g_d.clockUntil) return;
    g_d.clockUntil = watch;
    g_d.clockCv.notify_one();
}

bool IsSignaledFor(DISPATCHER_HEADER *h, ThreadImpl *t)
{
    if (h->Type == MutantObject) {
        auto *m = reinterpret_cast<PKMUTANT>(h);
        return h->SignalState > 0 || m->OwnerThread == t->k;
    }
    return h->SignalState > 0;
}

// Takes the object for the thread (object lock and t->wm held); returns true when the thread got
// an abandoned mutex.
bool Consume(DISPATCHER_HEADER *h, ThreadImpl *t)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        return false;
    case SemaphoreObject:
        h->SignalState--;
        return false;
    case MutantObject: {
        auto *m = reinterpret_cast<PKMUTANT>(h);
        if (m->OwnerThread == t->k) {
            h->SignalState--;
            return false;
        }
        bool abandoned = m->Abandoned;
        m->Abandoned = FALSE;
        m->OwnerThread = t->k;
        h->SignalState--;
        InsertTailList(&t->ownedMutants, &m->MutantListEntry);
        return abandoned;
    }
    default:
        return false;
    }
}

// With the object's lock held.
inline void UnlinkEntry(WaitEntry *we)
{
    RemoveEntryList(&we->link);
    we->link.Flink = we->link.Blink = nullptr;
}

// A woken waiter (its objects' locks held) leaves the lists its waker did not take it off. Only
// the waker and the waiter itself unlink a waiter's entries, and the waker did so before the
// hand-over.
void UnlinkRemainingLocked(ThreadImpl *t)
{
    for (ULONG i = 0; i < t->waitCount; ++i)
        if (t->waits[i].link.Flink) UnlinkEntry(&t->waits[i]);
}

// With t->wm held: hands the thread its wake status if it still waits. The hand-over happens
// under wm, so the woken thread cannot go on (and end) before its waker is done with it.
bool ClaimLocked(ThreadImpl *t, NTSTATUS status)
{
    if (t->waitPhase != ThreadImpl::Phase::Waiting) return false;
    t->waitPhase = ThreadImpl::Phase::Woken;
    t->claimed.store(true, std::memory_order_release);
    t->wakeStatus = status;
    if (g_d.mode == ClockMode::Real) t->wokenAt = NowLocked();
    g_d.running.fetch_add(1);
    if (!t->machineService) g_d.lastWake.store(g_d.virtualNow.load(), std::memory_order_relaxed);
    g_d.wakes.fetch_add(1, std::memory_order_relaxed);
    t->cv.notify_one();
    return true;
}

bool AllSignaled(ThreadImpl *t)
{
    for (ULONG i = 0; i < t->waitCount; ++i)
        if (!IsSignaledFor(t->waits[i].object, t)) return false;
    return true;
}

void FireTimerLocked(PKTIMER timer, LONGLONG now);
void QueueDpcLocked(PKDPC dpc, PVOID a1, PVOID a2, bool tick = false);
void EnqueueDpcLocked(PKDPC dpc);

// Fires everything due at or before now.
bool ExpireLocked(LONGLONG now)
{
    bool any = false;
    if (!g_d.deviceTimers.empty()) {
        // Ride-along timers go first, alone: their devices look at memory before the code that the
        // other expiries run changes it. The others fire at the next look, after those DPCs (in
        // virtual time when the machine is idle again).
        auto fresh = [&](LONGLONG due) { return due <= now && due > g_d.rideAlongUpTo; };
        bool others = !g_d.deadlines.empty() && fresh(g_d.deadlines.begin()->first);
        others = others || (!g_d.lateDpcs.empty() && fresh(g_d.lateDpcs.begin()->first));
        for (auto it = g_d.timers.begin(); !others && it != g_d.timers.end() && it->first <= now; ++it)
            others = !IsRideAlongLocked(it->second) && fresh(it->first);
        if (others) {
            g_d.rideAlongUpTo = now;
            bool fired = false;
            for (auto &[t, device] : g_d.deviceTimers)
                if (device.rideAlong && t->Header.Inserted && t->Dpc) FireTimerLocked(t, now), fired = true;
            if (fired) return true;
        }
    }
    // Late DPCs first: they were queued before what falls due with them.
    while (!g_d.lateDpcs.empty() && g_d.lateDpcs.begin()->first <= now) {
        PKDPC dpc = g_d.lateDpcs.begin()->second;
        g_d.lateDpcs.erase(g_d.lateDpcs.begin());
        EnqueueDpcLocked(dpc);
        any = true;
    }
    while (!g_d.timers.empty() && g_d.timers.begin()->first <= now) {
        PKTIMER t = g_d.timers.begin()->second;
        NoteWakeLateness(now - g_d.timers.begin()->first, nullptr);
        FireTimerLocked(t, now);
        any = true;
    }
    while (!g_d.deadlines.empty() && g_d.deadlines.begin()->first <= now) {
        ThreadImpl *t = g_d.deadlines.begin()->second;
        NoteWakeLateness(now - g_d.deadlines.begin()->first, t);
        g_d.deadlines.erase(g_d.deadlines.begin());
        t->hasDeadline = false;
        Unwait(t, STATUS_TIMEOUT);  // a thread already woken takes its result instead
        any = true;
    }
    return any;
}

std::string DescribeLocked(ThreadImpl *t)
{
    std::ostringstream o;
    Process *process = t->process;
    o << "  thread " << t->id << " \"" << t->name << "\" (process " << (process ? process->id : 0) << "): ";
    switch (t->state) {
    case ThreadImpl::State::Running:
        o << "running";
        break;
    case ThreadImpl::State::Terminated:
        o << "terminated";
        break;
    case ThreadImpl::State::Waiting: {
        std::lock_guard<std::mutex> g(t->wm);
        o << "waiting on " << (t->waitWhat ? t->waitWhat : "?");
        if (t->waitCount && t->waitPhase == ThreadImpl::Phase::Waiting) {
            o << " [" << (t->waitType == WaitAll ? "all of" : "any of");
            for (ULONG i = 0; i < t->waitCount; ++i) {
                static const char *names[] = {"notification event", "synchronization event", "mutex", "process",
                                              "queue", "semaphore", "thread", "gate", "notification timer",
                                              "synchronization timer"};
                UCHAR ty = t->waits[i].type;
                o << " " << (ty < 10 ? names[ty] : "object") << "@" << (void *)t->waits[i].object;
            }
            o << "]";
        }
        if (t->hasDeadline) o << " until " << t->deadlineIt->first;
        break;
    }
    }
    return o.str();
}

// What keeps queued work items from running, when that is the worker limit.
void DescribeWorkQueueLocked(std::ostringstream &o)
{
    std::string starved = WorkQueueStarvedLocked();
    if (!starved.empty()) o << "*** " << starved << "\n";
}

[[noreturn]] void StuckLocked(const char *why)
{
    std::ostringstream o;
    o << "*** " << why << " (virtual time " << g_d.virtualNow.load() << ", last wake at " << g_d.lastWake.load()
      << ")\n";
    DescribeWorkQueueLocked(o);
    for (ThreadImpl *t : g_d.threads) o << DescribeLocked(t) << "\n";
    std::fputs(o.str().c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] void DeadlockLocked()
{
    std::ostringstream o;
    o << "*** deadlock: every machine thread is blocked and nothing is due (virtual time "
      << g_d.virtualNow.load() << ")\n";
    DescribeWorkQueueLocked(o);
    for (ThreadImpl *t : g_d.threads) o << DescribeLocked(t) << "\n";
    std::fputs(o.str().c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

// Virtual mode: with every thread blocked, move the clock to the next deadline and fire it.
void AdvanceVirtualLocked()
{
    long idleSteps = 0;
    while (g_d.running == 0 && g_d.booted) {
        LONGLONG next = NextDueLocked();
        if (next == kNever) {
            if (g_d.outsideWaits > 0) return;  // something outside may still wake us
            bool anyWork = false;
            for (ThreadImpl *t : g_d.threads)
                if (t->state == ThreadImpl::State::Waiting && !t->idleService) anyWork = true;
            if (!anyWork) return;  // an idle machine, not a deadlock
            DeadlockLocked();
        }
        // Only timers keep the clock going and no thread of the machine's work has woken for long, nor
        // has a time-out to wake it: a wait that can never end while something periodic ticks.
        if (g_d.idleLimit > 0 && g_d.outsideWaits == 0 && next - g_d.lastWake > g_d.idleLimit) {
            bool waiting = false, timed = false;
            for (ThreadImpl *t : g_d.threads) {
                if (t->state != ThreadImpl::State::Waiting || t->idleService || t->machineService) continue;
                waiting = true;
                timed = timed || t->hasDeadline;
            }
            if (waiting && !timed) StuckLocked("virtual time ran ahead without any thread of the machine's work waking");
        }
        if (next > g_d.virtualNow.load()) g_d.virtualNow.store(next);
        ExpireLocked(g_d.virtualNow.load());
        if (g_d.running == 0 && ++idleSteps > 1000000) DeadlockLocked();
    }
}

void DecRunningLocked()
{
    int left = g_d.running.fetch_sub(1) - 1;
    if (left < 0) Fatal("dispatcher: running thread count below zero");
    if (left == 0 && g_d.mode == ClockMode::Virtual) AdvanceVirtualLocked();
}

// Without the dispatcher lock: only the thread that leaves the machine idle takes it.
void DecRunning()
{
    int left = g_d.running.fetch_sub(1) - 1;
    if (left < 0) Fatal("dispatcher: running thread count below zero");
    if (left == 0 && g_d.mode == ClockMode::Virtual) {
        std::lock_guard<std::mutex> g(g_d.lock);
        AdvanceVirtualLocked();
    }
}

// ---- timers ----
void InsertTimerLocked(PKTIMER timer, LONGLONG due)
{
    if (!g_d.deviceTimers.count(timer)) due = Quantize(due);
    timer->DueTime.QuadPart = (ULONGLONG)due;
    timer->Header.Inserted = TRUE;
    g_d.timers.emplace(due, timer);
    NotifyClockThreadLocked(due);
}

bool RemoveTimerLocked(PKTIMER timer)
{
    if (!timer->Header.Inserted) return false;
    auto range = g_d.timers.equal_range((LONGLONG)timer->DueTime.QuadPart);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == timer) {
            g_d.timers.erase(it);
            break;
        }
    }
    timer->Header.Inserted = FALSE;
    return true;
}

void FireTimerLocked(PKTIMER timer, LONGLONG now)
{
    LONGLONG due = (LONGLONG)timer->DueTime.QuadPart;
    RemoveTimerLocked(timer);
    auto device = g_d.deviceTimers.find(timer);
    if (timer->Period || device != g_d.deviceTimers.end()) {
        LONGLONG period = device != g_d.deviceTimers.end() ? device->second.period : (LONGLONG)timer->Period * 10000;
        LONGLONG nextDue = due + period;
        if (nextDue <= now) nextDue = now + period;  // missed periods coalesce into one expiry
        InsertTimerLocked(timer, nextDue);
    }
    if (timer->Dpc) {
        LARGE_INTEGER sys;
        sys.QuadPart = g_d.systemBase + now;
        QueueDpcLocked(timer->Dpc, (PVOID)(ULONG_PTR)sys.LowPart, (PVOID)(ULONG_PTR)(ULONG)sys.HighPart,
                       device == g_d.deviceTimers.end());
    }
    // Last: a thread it wakes may let a one-shot timer go at once.
    SignalObject(&timer->Header, 1);
}

// ---- DPCs ----
void RemoveIdleDpcThreadLocked(ThreadImpl *t)
{
    auto &idle = g_d.idleDpcThreads;
    idle.erase(std::remove(idle.begin(), idle.end(), t), idle.end());
}

// Wakes an idle DPC thread, one that does not keep time first (that one keeps sleeping on its
// time-out); the time keeper only when `orKeeper` and no other is idle.
void WakeIdleDpcThreadLocked(bool orKeeper)
{
    auto &idle = g_d.idleDpcThreads;
    for (size_t i = idle.size(); i-- > 0;) {
        ThreadImpl *t = idle[i];
        if (t == g_d.keeper && !orKeeper) continue;
        if (t == g_d.keeper && i > 0) continue;  // another one is idle
        idle.erase(idle.begin() + (std::ptrdiff_t)i);
        Unwait(t, STATUS_SUCCESS);
        return;
    }
}

// KDPC.Type of a DPC that stands for hardware, and of a host controller's completion pass.
constexpr UCHAR kDpcType = 19, kDeviceDpcType = 0xD0, kCompletionDpcType = 0xD1;
// DpcData of a DPC on the queue, and of one held back to start late.
PVOID const kDpcQueued = (PVOID)1;
PVOID const kDpcLate = (PVOID)2;

// How late the DPC starts by the seeded lateness (0: on time).
LONGLONG DrawLatenessLocked(PKDPC dpc, bool tick)
{
    if (!g_d.latenessOn || dpc->Type == kDeviceDpcType) return 0;
    const Lateness &l = g_d.lateness;
    const double share = dpc->Type == kCompletionDpcType ? l.completions : tick ? l.ticks : l.dpcs;
    if (share <= 0) return 0;
    if (std::uniform_real_distribution<double>(0.0, 1.0)(g_d.lateRng) >= share) return 0;
    const LONGLONG late = l.from + (LONGLONG)(g_d.lateRng() % (uint64_t)(l.upTo - l.from + 1));
    if (late <= 0) return 0;
    LateDpcCount &c = g_d.lateCount;
    (dpc->Type == kCompletionDpcType ? c.completions : tick ? c.ticks : c.dpcs)++;
    c.worst = std::max(c.worst, late);
    return late;
}

void QueueDpcLocked(PKDPC dpc, PVOID a1, PVOID a2, bool tick)
{
    if (dpc->DpcData) return;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    if (LONGLONG late = DrawLatenessLocked(dpc, tick)) {
        const LONGLONG at = NowLocked() + late;
        dpc->DpcData = kDpcLate;
        g_d.lateDpcs.emplace(at, dpc);
        NotifyClockThreadLocked(at);
        return;
    }
    EnqueueDpcLocked(dpc);
}

void EnqueueDpcLocked(PKDPC dpc)
{
    dpc->DpcData = kDpcQueued;
    if (dpc->Importance == HighImportance)
        InsertHeadList(&g_d.dpcQueue, &dpc->DpcListEntry);
    else
        InsertTailList(&g_d.dpcQueue, &dpc->DpcListEntry);
    if (g_d.keeperExpiring) return;  // the time keeper runs it next
    // Real mode: queued from a DPC, it runs on the same thread when that DPC returns, as on its
    // processor; waking another thread for it would cost more than the wait.
    if (t_inDpc && g_d.mode == ClockMode::Real) return;
    WakeIdleDpcThreadLocked(true);
}

NTSTATUS BlockCurrentUntil(std::unique_lock<std::mutex> &lk, ThreadImpl *t, const char *what, LONGLONG until,
                           bool punctual = false);

void DpcThreadBody()
{
    ThreadImpl *self = CurrentThreadImpl();
    bool real = g_d.mode == ClockMode::Real;
    std::unique_lock<std::mutex> lk(g_d.lock);
    for (;;) {
        if (real && g_d.keeper == self) {
            // Between DPCs too: timers are not held up by the queue.
            g_d.keeperExpiring = true;
            ExpireLocked(NowLocked());
            g_d.keeperExpiring = false;
        }
        if (!IsListEmpty(&g_d.dpcQueue)) {
            PLIST_ENTRY e = RemoveHeadList(&g_d.dpcQueue);
            PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
            dpc->DpcData = nullptr;
            // More than this thread takes (timers due together): another one helps.
            if (real && !IsListEmpty(&g_d.dpcQueue)) WakeIdleDpcThreadLocked(false);
            PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
            PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
            std::shared_ptr<const std::function<void(PKDPC, PVOID, bool)>> hook = g_d.dpcHook;
            g_d.dpcsRunning++;
            lk.unlock();
            self->irql = DISPATCH_LEVEL;
            t_inDpc = true;
            if (hook) (*hook)(dpc, ctx, true);
            const LONGLONG began = real ? NowLocked() : 0;
            routine(dpc, ctx, a1, a2);
            // A DPC held up while it ran (its host thread preempted) holds up all behind it.
            if (real) NoteLongDpc(NowLocked() - began, self);
            if (hook) (*hook)(dpc, ctx, false);
            t_inDpc = false;
            if (self->irql != DISPATCH_LEVEL)
                Fatal("IRQL_NOT_LESS_OR_EQUAL: a DPC routine returned at IRQL %d", self->irql);
            self->irql = PASSIVE_LEVEL;
            lk.lock();
            g_d.dpcsRunning--;
            continue;
        }
        if (g_d.dpcsRunning == 0) {
            for (ThreadImpl *w : g_d.flushWaiters) Unwait(w, STATUS_SUCCESS);
            g_d.flushWaiters.clear();
        }
        if (g_d.stopping) break;
        g_d.idleDpcThreads.push_back(self);
        self->idleService = true;
        if (real && (!g_d.keeper || g_d.keeper == self)) {
            g_d.keeper = self;
            LONGLONG next = NextDueLocked();
            g_d.keeperUntil = next;
            g_d.keeperWaiting = true;
            // Punctual: on hardware the clock interrupt and the DPCs it queues do not wait for a
            // sleeping host thread's timer.
            BlockCurrentUntil(lk, self, "the DPC queue and the clock (idle)", next, g_d.punctual);
            if (g_d.keeper == self) g_d.keeperWaiting = false;
            RemoveIdleDpcThreadLocked(self);  // its own time-out: nobody took it off
        } else {
            BlockCurrent(lk, self, "the DPC queue (idle)");
        }
        self->idleService = false;
    }
    if (g_d.keeper == self) {
        g_d.keeper = nullptr;
        g_d.keeperWaiting = false;
    }
}

// ---- threads ----
void ThreadObjectDelete(void *body)
{
    auto *k = static_cast<PKTHREAD>(body);
    delete k->impl;
    k->impl = nullptr;
}

_OBJECT_TYPE g_threadType = {{"Thread", ThreadObjectDelete, nullptr}};
POBJECT_TYPE g_threadTypePtr = &g_threadType;

POBJECT_TYPE ThreadObjectType() { return &g_threadType; }

ThreadImpl *NewThreadImpl(Process *process, const std::string &name, bool system)
{
    auto *k = static_cast<PKTHREAD>(ObCreateObject(ThreadObjectType(), sizeof(KTHREAD)));
    auto *t = new ThreadImpl;
    k->impl = t;
    k->Header.Type = ThreadObject;
    k->Header.SignalState = 0;
    InitializeListHead(&k->Header.WaitListHead);
    t->k = k;
    t->name = name;
    t->process = process ? process : SystemProcess();
    t->system = system;
    t->id = g_d.nextThreadId.fetch_add(4);
    InitializeListHead(&t->ownedMutants);
    return t;
}

bool ListHolds(LIST_ENTRY *head, LIST_ENTRY *entry)
{
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink)
        if (e == entry) return true;
    return false;
}

// On the ending thread: each mutex it still owns is abandoned. The mutex's lock comes before the
// thread's wm, so the list is looked at again under both (a mutex being deleted may leave it).
void AbandonMutants(ThreadImpl *t)
{
    for (;;) {
        PKMUTANT m;
        {
            std::lock_guard<std::mutex> g(t->wm);
            if (IsListEmpty(&t->ownedMutants)) return;
            m = CONTAINING_RECORD(t->ownedMutants.Flink, KMUTANT, MutantListEntry);
        }
        std::lock_guard<std::mutex> g(ObjectLockOf(m));
        {
            std::lock_guard<std::mutex> w(t->wm);
            if (!ListHolds(&t->ownedMutants, &m->MutantListEntry)) continue;
            RemoveEntryList(&m->MutantListEntry);
        }
        m->OwnerThread = nullptr;
        m->Abandoned = TRUE;
        m->Header.SignalState = 1;
        WakeWaitersLocked(&m->Header);
    }
}

// With the lock held: the thread ends; its mutexes are abandoned and its object signalled.
void EndThreadLocked(ThreadImpl *t)
{
    AbandonMutants(t);
    t->state = ThreadImpl::State::Terminated;
    SignalObject(&t->k->Header, 1);
    g_d.threads.erase(std::remove(g_d.threads.begin(), g_d.threads.end(), t), g_d.threads.end());
    DecRunningLocked();
}

void RunExitHooks(ThreadImpl *t)
{
    std::vector<std::function<void(PKTHREAD)>> hooks;
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        hooks = g_d.exitHooks;
    }
    for (auto &h : hooks) h(t->k);
}

void ReapFinishedLocked(std::vector<std::thread> &out)
{
    out.swap(g_d.finished);
}

void JoinAll(std::vector<std::thread> &v)
{
    for (auto &th : v)
        if (th.joinable()) th.join();
    v.clear();
}

// Foreign host threads that call into the machine are adopted for their lifetime.
struct AdoptionGuard {
    ThreadImpl *t = nullptr;
    unsigned generation = 0;
    ~AdoptionGuard()
    {
        if (!t || generation != g_generation.load()) return;
        RunExitHooks(t);
        std::unique_lock<std::mutex> lk(g_d.lock);
        if (t->state != ThreadImpl::State::Terminated) EndThreadLocked(t);
        PKTHREAD k = t->k;
        lk.unlock();
        ObfDereferenceObject(k);
        t_current = nullptr;
    }
};
thread_local AdoptionGuard t_adoption;

ThreadImpl *AdoptCurrent(const std::string &name, Process *process)
{
    ThreadImpl *t = NewThreadImpl(process, name, false);
    t->adopted = true;
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        g_d.threads.push_back(t);
        g_d.running++;
    }
    t_current = t;
    t_generation = g_generation.load();
    return t;
}

}  // namespace

// ---- shared internals ----
std::mutex &DispatcherLock() { return g_d.lock; }

bool OwnsKernelMutex(ThreadImpl *t)
{
    std::lock_guard<std::mutex> g(t->wm);
    for (PLIST_ENTRY e = t->ownedMutants.Flink; e != &t->ownedMutants; e = e->Flink)
        if (CONTAINING_RECORD(e, KMUTANT, MutantListEntry)->ApcDisable) return true;  // KeInitializeMutex's
    return false;
}

ThreadImpl *CurrentThreadImpl()
{
    ThreadImpl *t0 = t_current;
    if (t0 && t_generation == g_generation.load(std::memory_order_acquire)) return t0;
    if (!g_d.booted) Fatal("a kernel routine was called with no machine booted");
    ThreadImpl *t = AdoptCurrent("host thread", SystemProcess());
    t_adoption.t = t;
    t_adoption.generation = t_generation;
    return t;
}

ThreadImpl *ImplOf(PKTHREAD t) { return t ? t->impl : nullptr; }

namespace {
// The thread starts a wait on no object, for nothing but its own wake-up; the dispatcher lock goes.
void BeginBareWaitLocked(std::unique_lock<std::mutex> &lk, ThreadImpl *t, const char *what)
{
    {
        std::lock_guard<std::mutex> g(t->wm);
        t->waitCount = 0;
        t->alertable = false;
        t->waitMode = KernelMode;
        t->waitWhat = what;
        t->claimed.store(false, std::memory_order_relaxed);
        t->waitPhase = ThreadImpl::Phase::Waiting;
        t->state = ThreadImpl::State::Waiting;
    }
    DecRunningLocked();
    lk.unlock();
}
}  // namespace

NTSTATUS BlockCurrent(std::unique_lock<std::mutex> &lk, ThreadImpl *t, const char *what)
{
    BeginBareWaitLocked(lk, t, what);
    NTSTATUS st;
    {
        std::unique_lock<std::mutex> w(t->wm);
        while (t->waitPhase != ThreadImpl::Phase::Woken) t->cv.wait(w);
        NoteRunAfterWake(t);
        t->waitPhase = ThreadImpl::Phase::Idle;
        t->state = ThreadImpl::State::Running;
        t->waitWhat = nullptr;
        st = t->wakeStatus;
    }
    lk.lock();
    return st;
}

void Unwait(ThreadImpl *t, NTSTATUS status)
{
    std::lock_guard<std::mutex> g(t->wm);
    ClaimLocked(t, status);
}

namespace {

// Real mode: BlockCurrent that also ends by itself at `until` (kNever: no time-out), with
// STATUS_TIMEOUT when nobody woke the thread first.
NTSTATUS BlockCurrentUntil(std::unique_lock<std::mutex> &lk, ThreadImpl *t, const char *what, LONGLONG until,
                           bool punctual)
{
    if (until == kNever) return BlockCurrent(lk, t, what);
    BeginBareWaitLocked(lk, t, what);
    auto at = g_d.realBase + std::chrono::nanoseconds(until * 100);
    {
        std::unique_lock<std::mutex> w(t->wm);
        auto sleepUntil = at;
        if (punctual) sleepUntil -= std::chrono::nanoseconds(g_d.punctualWindow.load() * 100);
        while (t->waitPhase != ThreadImpl::Phase::Woken)
            if (t->cv.wait_until(w, sleepUntil) == std::cv_status::timeout) break;
        if (punctual && t->waitPhase != ThreadImpl::Phase::Woken) {
            auto woke = std::chrono::steady_clock::now();
            AdaptPunctualWindow((woke - sleepUntil).count() / 100);
            // The rest of the way awake: a timed sleep on the host may end milliseconds late. Without
            // the wait block's lock: a waker takes it with the dispatcher lock held, and a spinner
            // that kept taking it back would starve the waker and with it the whole machine.
            w.unlock();
            while (!t->claimed.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < at)
                std::this_thread::yield();
            w.lock();
        }
    }
    // A waker takes the dispatcher lock before wm: the thread ends its own wait under both.
    lk.lock();
    std::lock_guard<std::mutex> w(t->wm);
    NTSTATUS st;
    if (t->waitPhase == ThreadImpl::Phase::Woken) {
        st = t->wakeStatus;
        NoteRunAfterWake(t);
    } else {
        g_d.running.fetch_add(1);
        st = STATUS_TIMEOUT;
        NoteWakeLateness(NowLocked() - until, t);
    }
    t->waitPhase = ThreadImpl::Phase::Idle;
    t->state = ThreadImpl::State::Running;
    t->waitWhat = nullptr;
    return st;
}

}  // namespace

namespace {

// A WaitAll waiter one of whose objects is signalled (that object's lock and t->wm held): the
// others' locks are only tried, as they may come before the held one. Returns true when the
// waiter was woken, satisfied or sent to look again.
bool SatisfyAllLocked(ThreadImpl *t, DISPATCHER_HEADER *signalled)
{
    unsigned mine = ObjectLockIndex(signalled);
    unsigned taken[MAXIMUM_WAIT_OBJECTS];
    unsigned n = 0;
    bool locked = true;
    for (ULONG i = 0; i < t->waitCount && locked; ++i) {
        unsigned x = ObjectLockIndex(t->waits[i].object);
        if (x == mine || std::find(taken, taken + n, x) != taken + n) continue;
        if (g_objectLocks[x].m.try_lock())
            taken[n++] = x;
        else
            locked = false;
    }
    bool woken = false;
    if (!locked) {
        woken = ClaimLocked(t, kWaitRecheck);
    } else if (AllSignaled(t)) {
        bool abandoned = false;
        for (ULONG i = 0; i < t->waitCount; ++i) abandoned |= Consume(t->waits[i].object, t);
        for (ULONG i = 0; i < t->waitCount; ++i) UnlinkEntry(&t->waits[i]);
        woken = ClaimLocked(t, abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0);
    }
    while (n > 0) g_objectLocks[taken[--n]].m.unlock();
    return woken;
}

}  // namespace

// With the object's lock held: waiters in list order take what the object gives.
void WakeWaitersLocked(DISPATCHER_HEADER *h)
{
    bool progress = true;
    while (progress && h->SignalState > 0) {
        progress = false;
        for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
            WaitEntry *we = CONTAINING_RECORD(e, WaitEntry, link);
            ThreadImpl *t = we->thread;
            std::lock_guard<std::mutex> g(t->wm);
            if (t->waitPhase != ThreadImpl::Phase::Waiting || !IsSignaledFor(h, t)) continue;
            if (t->waitType == WaitAny) {
                bool abandoned = Consume(h, t);
                USHORT key = we->key;
                UnlinkEntry(we);
                ClaimLocked(t, (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + key);
            } else if (!SatisfyAllLocked(t, h)) {
                continue;
            }
            progress = true;
            break;  // the list changed: start over
        }
    }
}

void SignalObject(DISPATCHER_HEADER *h, LONG state)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(h));
    h->SignalState = state;
    WakeWaitersLocked(h);
}

void TakeMutantOwnership(PKMUTANT m, ThreadImpl *t)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(m));
    std::lock_guard<std::mutex> w(t->wm);
    m->OwnerThread = t->k;
    m->Header.SignalState = 0;
    InsertTailList(&t->ownedMutants, &m->MutantListEntry);
}

void ForgetMutantOwner(PKMUTANT m)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(m));
    if (!m->OwnerThread) return;
    // An owner still on record has not ended yet (it abandons under this lock), so it is alive.
    ThreadImpl *owner = m->OwnerThread->impl;
    std::lock_guard<std::mutex> w(owner->wm);
    RemoveEntryList(&m->MutantListEntry);
    m->OwnerThread = nullptr;
}

PKTHREAD MutantOwner(PKMUTANT m)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(m));
    return m->OwnerThread;
}

ULONG TimerResolution()
{
    std::lock_guard<std::mutex> g(g_d.lock);
    return ResolutionLocked();
}

void RequestTimerResolution(ULONG hundredNs, bool set)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    if (set) {
        g_d.resolutionRequests.insert(hundredNs);
    } else {
        auto it = g_d.resolutionRequests.find(hundredNs);
        if (it != g_d.resolutionRequests.end()) g_d.resolutionRequests.erase(it);
    }
}

LONGLONG SystemTimeBase() { return g_d.systemBase; }

void SetDeviceTimer(PKTIMER timer, LONGLONG period, PKDPC dpc, bool rideAlong)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    RemoveTimerLocked(timer);
    g_d.deviceTimers[timer] = {period, rideAlong};
    {
        std::lock_guard<std::mutex> o(ObjectLockOf(timer));
        timer->Header.SignalState = 0;
    }
    timer->Dpc = dpc;
    timer->Period = 0;
    InsertTimerLocked(timer, NowLocked() + period);
}

size_t KernelTimerResolutionRequests()
{
    std::lock_guard<std::mutex> g(g_d.lock);
    return g_d.kernelResolutionRequests.size();
}

void SetActiveProcessorCount(ULONG count)
{
    if (count < 1 || count > 64) Fatal("SetActiveProcessorCount(%u): a machine has 1 to 64 processors", count);
    g_activeProcessors.store(count);
}

void SetVirtualIdleLimit(LONGLONG hundredNs)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    g_d.idleLimit = hundredNs;
}

size_t HoldPeriodicTimers(LONG periodMs, LONGLONG by)
{
    if (periodMs <= 0 || by < 0) Fatal("HoldPeriodicTimers(%d, %lld)", (int)periodMs, (long long)by);
    std::lock_guard<std::mutex> g(g_d.lock);
    std::vector<PKTIMER> held;
    for (const auto &[due, timer] : g_d.timers)
        if (timer->Period == (ULONG)periodMs && timer->Dpc && !g_d.deviceTimers.count(timer)) held.push_back(timer);
    for (PKTIMER timer : held) {
        LONGLONG due = (LONGLONG)timer->DueTime.QuadPart;
        RemoveTimerLocked(timer);
        InsertTimerLocked(timer, due + by);
    }
    return held.size();
}

void SetLateness(const Lateness &l)
{
    auto share = [](double x) { return x >= 0 && x <= 1; };
    if (!share(l.dpcs) || !share(l.ticks) || !share(l.completions) || l.from < 0 || l.upTo < l.from)
        Fatal("SetLateness: shares lie in [0, 1] and 0 <= from <= upTo");
    std::lock_guard<std::mutex> g(g_d.lock);
    g_d.lateness = l;
    g_d.latenessOn = l.upTo > 0 && (l.dpcs > 0 || l.ticks > 0 || l.completions > 0);
    g_d.lateRng.seed(l.seed);
    g_d.lateCount = LateDpcCount{};
}

LateDpcCount LateDpcs()
{
    std::lock_guard<std::mutex> g(g_d.lock);
    return g_d.lateCount;
}

bool LatenessOn() { return g_d.latenessOn.load(std::memory_order_acquire); }

void MarkDeviceDpc(PKDPC dpc) { dpc->Type = kDeviceDpcType; }
void MarkCompletionDpc(PKDPC dpc) { dpc->Type = kCompletionDpcType; }

namespace {
bool Within(const void *p, uintptr_t lo, uintptr_t hi) { return (uintptr_t)p >= lo && (uintptr_t)p < hi; }
}  // namespace

void CheckNoTimersOrDpcsIn(const void *base, size_t size, const char *what)
{
    uintptr_t lo = (uintptr_t)base, hi = lo + size;
    std::lock_guard<std::mutex> g(g_d.lock);
    for (auto &kv : g_d.timers) {
        PKTIMER t = kv.second;
        if (Within(t, lo, hi)) Fatal("TIMER_OR_DPC_INVALID: %s frees memory holding a set timer (%p)", what, (void *)t);
        if (t->Dpc && Within(t->Dpc, lo, hi))
            Fatal("TIMER_OR_DPC_INVALID: %s frees memory holding the DPC (%p) of a set timer", what, (void *)t->Dpc);
    }
    for (PLIST_ENTRY e = g_d.dpcQueue.Flink; e != &g_d.dpcQueue; e = e->Flink) {
        PKDPC d = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        if (Within(d, lo, hi)) Fatal("TIMER_OR_DPC_INVALID: %s frees memory holding a queued DPC (%p)", what, (void *)d);
    }
    for (auto &kv : g_d.lateDpcs)
        if (Within(kv.second, lo, hi))
            Fatal("TIMER_OR_DPC_INVALID: %s frees memory holding a queued DPC (%p)", what, (void *)kv.second);
}

void CheckNoTimersOrDpcsInto(uintptr_t lo, uintptr_t hi, const char *module)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    for (auto &kv : g_d.timers) {
        PKTIMER t = kv.second;
        if (Within(t, lo, hi) || (t->Dpc && (Within(t->Dpc, lo, hi) || Within((const void *)t->Dpc->DeferredRoutine, lo, hi))))
            Fatal("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: %s unloaded with a timer (%p) set that "
                  "points into it", module, (void *)t);
    }
    for (PLIST_ENTRY e = g_d.dpcQueue.Flink; e != &g_d.dpcQueue; e = e->Flink) {
        PKDPC d = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        if (Within(d, lo, hi) || Within((const void *)d->DeferredRoutine, lo, hi))
            Fatal("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: %s unloaded with a DPC (%p) queued that "
                  "points into it", module, (void *)d);
    }
    for (auto &kv : g_d.lateDpcs) {
        PKDPC d = kv.second;
        if (Within(d, lo, hi) || Within((const void *)d->DeferredRoutine, lo, hi))
            Fatal("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: %s unloaded with a DPC (%p) queued that "
                  "points into it", module, (void *)d);
    }
}

void RequireIrqlAtMost(KIRQL max, const char *what)
{
    KIRQL irql = CurrentThreadImpl()->irql;
    if (irql > max) Fatal("IRQL_NOT_LESS_OR_EQUAL: %s at IRQL %d (at most %d allowed)", what, irql, max);
}

PKTHREAD CreateThread(Process *process, const std::string &name, std::function<void()> body, bool system)
{
    ThreadImpl *t = NewThreadImpl(process, name, system);
    ObfReferenceObject(t->k);  // the thread's own reference, dropped when it ends
    unsigned generation = g_generation.load();
    std::vector<std::thread> reap;
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        g_d.threads.push_back(t);
        g_d.running++;  // running from creation, so time cannot pass before it starts
        ReapFinishedLocked(reap);
    }
    JoinAll(reap);
    std::thread host([t, generation, body = std::move(body)]() {
        // The host thread carries the machine thread's name, so profilers and per-thread CPU clocks tell them apart.
        pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
        t_current = t;
        t_generation = generation;
        try {
            body();
        } catch (const ThreadExit &e) {
            t->exitStatus = e.status;
            if (e.afterUnwind) e.afterUnwind();
        }
        if (t->irql != PASSIVE_LEVEL) Fatal("thread \"%s\" ended at IRQL %d", t->name.c_str(), t->irql);
        if (t->system && OwnsKernelMutex(t))
            Fatal("THREAD_TERMINATE_HELD_MUTEX: system thread \"%s\" ended while it owns a mutex", t->name.c_str());
        RunExitHooks(t);
        PKTHREAD k = t->k;
        {
            std::lock_guard<std::mutex> g(g_d.lock);
            // Hand our host thread to the reaper; it is joined at the next thread start or shutdown.
            auto it = g_d.hosts.find(t);
            if (it != g_d.hosts.end()) {
                g_d.finished.push_back(std::move(it->second));
                g_d.hosts.erase(it);
            } else {
                g_d.endedEarly.insert(t);
            }
            EndThreadLocked(t);
        }
        t_current = nullptr;
        ObfDereferenceObject(k);
    });
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        if (g_d.endedEarly.erase(t))
            g_d.finished.push_back(std::move(host));
        else if (g_d.parkedEarly.erase(t))
            host.detach();
        else
            g_d.hosts.emplace(t, std::move(host));
    }
    return t->k;
}

void RequestThreadTermination(PKTHREAD thread, NTSTATUS status)
{
    ThreadImpl *t = thread->impl;
    std::lock_guard<std::mutex> g(t->wm);
    if (t->state == ThreadImpl::State::Terminated || t->terminating) return;
    t->terminateStatus = status;
    t->terminating.store(true, std::memory_order_release);
    if (t->waitMode == UserMode) ClaimLocked(t, STATUS_KERNEL_APC);
}

void PushEndRelease(EndRelease *r)
{
    ThreadImpl *t = CurrentThreadImpl();
    r->next = t->releases;
    t->releases = r;
}

void PopEndRelease(EndRelease *r)
{
    ThreadImpl *t = CurrentThreadImpl();
    if (t->releases != r) Fatal("stand-in frame records released out of order");
    t->releases = r->next;
}

void EndCurrentThreadInPlace(NTSTATUS status)
{
    ThreadImpl *t = CurrentThreadImpl();
    if (t->adopted) Fatal("a thread the machine did not create (\"%s\") cannot be ended in place", t->name.c_str());
    if (t->irql != PASSIVE_LEVEL) Fatal("thread \"%s\" ended at IRQL %d", t->name.c_str(), t->irql);
    t->ending = true;
    t->exitStatus = status;
    while (EndRelease *r = t->releases) {
        t->releases = r->next;
        r->release(r);
    }
    RunExitHooks(t);
    PKTHREAD k = t->k;
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        auto it = g_d.hosts.find(t);
        if (it != g_d.hosts.end()) {
            it->second.detach();
            g_d.hosts.erase(it);
        } else {
            g_d.parkedEarly.insert(t);
        }
        EndThreadLocked(t);
    }
    t_current = nullptr;
    ObfDereferenceObject(k);
    // The host thread keeps its stack (what its frames own stays reachable) and never runs again.
    for (;;) pause();
}

void EndCurrentThreadUnwinding(NTSTATUS status, std::function<void()> afterUnwind)
{
    ThreadImpl *t = CurrentThreadImpl();
    if (t->adopted) Fatal("a thread the machine did not create (\"%s\") cannot be ended in place", t->name.c_str());
    if (t->irql != PASSIVE_LEVEL) Fatal("thread \"%s\" ended at IRQL %d", t->name.c_str(), t->irql);
    throw ThreadExit{status, std::move(afterUnwind)};
}

PKTHREAD CreateServiceThread(const std::string &name, std::function<void()> body)
{
    PKTHREAD t = CreateThread(SystemProcess(), name, std::move(body), true);
    std::lock_guard<std::mutex> g(g_d.lock);
    t->impl->machineService = true;
    return t;
}

// ---- machine start and stop ----
namespace {

void ClockThreadBody()
{
    std::unique_lock<std::mutex> lk(g_d.lock);
    while (!g_d.clockStop) {
        g_d.clockSleeping = false;
        LONGLONG now = NowLocked();
        LONGLONG next = NextDueLocked();
        if (g_d.keeper && next != kNever && next <= now - kKeeperGrace) {
            // The time keeper is held up (a long DPC): time is kept here until a DPC thread is idle.
            g_d.keeper = nullptr;
            g_d.keeperWaiting = false;
        }
        if (!g_d.keeper) {
            ExpireLocked(now);
            next = NextDueLocked();
        } else if (next != kNever) {
            next = std::max(next + kKeeperGrace, now + kWatchPeriod);
        }
        g_d.clockUntil = next;
        g_d.clockSleeping = true;
        if (next == kNever) {
            g_d.clockCv.wait(lk);
        } else {
            auto at = g_d.realBase + std::chrono::nanoseconds(next * 100);
            g_d.clockCv.wait_until(lk, at);
        }
    }
    g_d.clockSleeping = false;
}

// Virtual mode: time stands still only while threads run; when it has not moved and no thread has
// woken for a while on the host clock, some thread spins (a polling loop, a spin-lock deadlock).
// A thread the machine created counts whenever it runs. An adopted host thread (a test's own thread)
// may be running host code that is no poll (slow work with a time stamp now and then, waiting for a
// death-test child): it counts only while it polls, reading the machine clock again and again
// (kPollReads times a look or more) with no other work the machine sees, as a driver polling the
// clock inside a request made from that thread does.
constexpr uint64_t kPollReads = 100;  // a read a millisecond or more often

void WatchdogBody(unsigned seconds)
{
    std::unique_lock<std::mutex> lk(g_d.lock);
    LONGLONG lastNow = -1;
    uint64_t lastWakes = 0;
    struct Seen {
        uint64_t reads, progress;
    };
    std::map<ThreadImpl *, Seen> adoptedSeen;
    auto since = std::chrono::steady_clock::now();
    while (!g_d.watchdogStop) {
        g_d.watchdogCv.wait_for(lk, std::chrono::milliseconds(100));
        if (g_d.watchdogStop) break;
        LONGLONG now = g_d.virtualNow.load();
        uint64_t wakes = g_d.wakes.load();
        auto wall = std::chrono::steady_clock::now();
        bool spinning = false;
        std::map<ThreadImpl *, Seen> adopted;
        for (ThreadImpl *t : g_d.threads) {
            if (t->state != ThreadImpl::State::Running) continue;
            if (!t->adopted) {
                spinning = true;
                continue;
            }
            Seen n = adopted[t] = {t->clockReads.load(std::memory_order_relaxed),
                                   t->progress.load(std::memory_order_relaxed)};
            auto seen = adoptedSeen.find(t);
            if (seen != adoptedSeen.end() && n.reads - seen->second.reads >= kPollReads &&
                n.progress == seen->second.progress)
                spinning = true;
        }
        adoptedSeen.swap(adopted);
        if (now != lastNow || wakes != lastWakes || !spinning || g_d.running == 0) {
            lastNow = now;
            lastWakes = wakes;
            since = wall;
            continue;
        }
        if (wall - since >= std::chrono::seconds(seconds)) {
            char why[160];
            std::snprintf(why, sizeof why,
                          "virtual time has not moved for %u wall seconds while a machine thread runs "
                          "(a polling loop or a spin-lock deadlock)", seconds);
            StuckLocked(why);
        }
    }
}

}  // namespace

// Real mode with the punctual clock: the machine's threads run on as many host processors as the
// machine has, the last ones the process may use. The time keeper keeps one of them awake, so a
// woken thread runs there at once instead of waiting for the host to wake an idle processor (on a
// virtual host that takes milliseconds).
struct HostProcessors {
    bool confined = false;
    pthread_t thread{};
    cpu_set_t before;
} g_hostProcessors;

void ConfineToMachineProcessors(unsigned processors)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) <= int(processors)) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    unsigned taken = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < processors; --cpu)
        if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &chosen), ++taken;
    if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) return;
    g_hostProcessors.confined = true;
    g_hostProcessors.thread = pthread_self();
    g_hostProcessors.before = allowed;
}

void ReleaseMachineProcessors()
{
    if (!g_hostProcessors.confined) return;
    g_hostProcessors.confined = false;
    if (pthread_equal(g_hostProcessors.thread, pthread_self()))
        sched_setaffinity(0, sizeof g_hostProcessors.before, &g_hostProcessors.before);
}

void StartKernel(Machine &m)
{
    std::unique_lock<std::mutex> lk(g_d.lock);
    if (g_d.booted) Fatal("a machine is already booted in this process");
    g_generation.fetch_add(1);
    g_activeProcessors.store(kDefaultProcessors);
    g_d.mode = m.Options().clock;
    g_d.punctual = g_d.mode == ClockMode::Real && m.Options().punctualClock;
    g_d.punctualWindow.store(kPunctualStart);
    g_d.virtualNow.store(0);
    g_d.realBase = std::chrono::steady_clock::now();
    if (g_d.mode == ClockMode::Virtual) {
        // 2026-01-01 00:00:00 UTC, in 100 ns units since 1601.
        g_d.systemBase = 134116992000000000LL;
    } else {
        auto since1970 = std::chrono::system_clock::now().time_since_epoch();
        g_d.systemBase = 116444736000000000LL +
                         std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
    }
    g_d.running = 0;
    g_d.outsideWaits = 0;
    g_d.timers.clear();
    g_d.deadlines.clear();
    g_d.threads.clear();
    g_d.resolutionRequests.clear();
    g_d.deviceTimers.clear();
    g_d.rideAlongUpTo = -1;
    g_d.kernelResolutionRequests.clear();
    InitializeListHead(&g_d.dpcQueue);
    g_d.lateDpcs.clear();
    g_d.latenessOn = false;
    g_d.lateness = Lateness{};
    g_d.lateCount = LateDpcCount{};
    g_d.idleDpcThreads.clear();
    g_d.flushWaiters.clear();
    g_d.dpcsRunning = 0;
    g_d.stopping = false;
    g_d.clockStop = false;
    g_d.clockSleeping = false;
    g_d.keeper = nullptr;
    g_d.keeperWaiting = false;
    g_d.keeperExpiring = false;
    g_d.exitHooks.clear();
    g_d.releaseHook.reset();
    g_d.hasReleaseHook = false;
    g_d.dpcHook.reset();
    g_d.lastWake = 0;
    g_d.worstWakeLateness = 0;
    g_d.idleLimit = m.Options().virtualIdleLimit;
    g_d.watchdogStop = false;
    g_d.booted = true;
    lk.unlock();
    ResetLockOrder();
    if (g_d.mode == ClockMode::Virtual && m.Options().watchdogSeconds)
        g_d.watchdog = std::thread(WatchdogBody, m.Options().watchdogSeconds);

    // The booting thread becomes the machine's first thread.
    AdoptCurrent("main", SystemProcess());
    if (g_d.punctual) ConfineToMachineProcessors(kDefaultProcessors);  // every later thread inherits it

    if (g_d.mode == ClockMode::Real) g_d.clockThread = std::thread(ClockThreadBody);
    for (unsigned i = 0; i < m.Options().dpcThreads; ++i) {
        g_d.dpcThreads.push_back(CreateServiceThread("DPC " + std::to_string(i), DpcThreadBody));
    }
}

void StopKernel(Machine &)
{
    ThreadImpl *self = CurrentThreadImpl();
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        g_d.stopping = true;
        for (ThreadImpl *t : g_d.idleDpcThreads) Unwait(t, STATUS_SUCCESS);
        g_d.idleDpcThreads.clear();
    }
    for (PKTHREAD t : g_d.dpcThreads) {
        KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
        ObfDereferenceObject(t);
    }
    g_d.dpcThreads.clear();

    std::vector<std::thread> hosts;
    std::vector<std::string> left;
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        for (ThreadImpl *t : g_d.threads)
            if (t != self) left.push_back(DescribeLocked(t));
    }
    if (!left.empty()) {
        std::string all;
        for (auto &l : left) all += l + "\n";
        Fatal("machine shutdown with machine threads still running:\n%s", all.c_str());
    }
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        self->state = ThreadImpl::State::Terminated;
        g_d.threads.clear();
        g_d.running = 0;
        g_d.booted = false;
        g_d.clockStop = true;
        g_d.clockCv.notify_all();
        hosts.swap(g_d.finished);
        for (auto &kv : g_d.hosts) hosts.push_back(std::move(kv.second));
        g_d.hosts.clear();
        g_d.endedEarly.clear();
        g_d.parkedEarly.clear();
        g_d.timers.clear();
        g_d.deadlines.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        g_d.watchdogStop = true;
        g_d.watchdogCv.notify_all();
    }
    if (g_d.watchdog.joinable()) g_d.watchdog.join();
    if (g_d.clockThread.joinable()) g_d.clockThread.join();
    JoinAll(hosts);
    ReleaseMachineProcessors();
    PKTHREAD k = self->k;
    t_current = nullptr;
    t_adoption.t = nullptr;
    g_generation.fetch_add(1);
    ObfDereferenceObject(k);
}

void NoteThreadProgress()
{
    ThreadImpl *t = t_current;
    if (g_d.mode == ClockMode::Virtual && t && t->adopted &&
        t_generation == g_generation.load(std::memory_order_relaxed))
        t->progress.fetch_add(1, std::memory_order_relaxed);
}

LONGLONG Machine::Now() const
{
    if (g_d.mode == ClockMode::Virtual) {
        ThreadImpl *t = t_current;
        if (t && t->adopted && t_generation == g_generation.load(std::memory_order_relaxed))
            t->clockReads.fetch_add(1, std::memory_order_relaxed);
        return g_d.virtualNow.load();
    }
    std::lock_guard<std::mutex> g(g_d.lock);
    return NowLocked();
}

LONGLONG Machine::WorstWakeLateness() const { return g_d.worstWakeLateness.load(); }

void Machine::ClearWorstWakeLateness()
{
    g_d.worstWakeLateness = 0;
    std::lock_guard<std::mutex> g(g_d.lateWakesLock);
    g_d.lateWakes.clear();
}

std::vector<Machine::LateWake> Machine::LateWakes() const
{
    std::lock_guard<std::mutex> g(g_d.lateWakesLock);
    return g_d.lateWakes;
}

void Machine::AdvanceBy(LONGLONG hundredNs)
{
    if (g_d.mode != ClockMode::Virtual) Fatal("AdvanceBy needs a virtual clock");
    std::lock_guard<std::mutex> g(g_d.lock);
    LONGLONG target = g_d.virtualNow.load() + hundredNs;
    for (;;) {
        LONGLONG next = std::min(target, NextDueLocked());
        if (next > g_d.virtualNow.load()) g_d.virtualNow.store(next);
        ExpireLocked(g_d.virtualNow.load());
        if (g_d.virtualNow.load() >= target) break;
    }
}

std::vector<std::string> Machine::DescribeThreads() const
{
    std::lock_guard<std::mutex> g(g_d.lock);
    std::vector<std::string> out;
    for (ThreadImpl *t : g_d.threads) out.push_back(DescribeLocked(t));
    return out;
}

size_t Machine::LiveThreadCount() const
{
    std::lock_guard<std::mutex> g(g_d.lock);
    size_t n = 0;
    for (ThreadImpl *t : g_d.threads)
        if (!t->adopted && !t->machineService) ++n;
    return n;
}

// ---- public helpers ----
PKTHREAD StartThread(const std::string &name, std::function<void()> body)
{
    return CreateThread(SystemProcess(), name, std::move(body), true);
}

void JoinThread(PKTHREAD thread)
{
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(thread);
}

void SetThreadName(PKTHREAD thread, const std::string &name)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    thread->impl->name = name;
}

std::string ThreadName(PKTHREAD thread)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    return thread->impl->name;
}

void QueueApc(PKTHREAD thread, ApcKind kind, std::function<void()> routine)
{
    ThreadImpl *t = thread->impl;
    std::lock_guard<std::mutex> g(t->wm);
    if (t->state == ThreadImpl::State::Terminated) return;
    // A thread still getting ready to wait looks at its queues under wm before it blocks.
    if (kind == ApcKind::Kernel) {
        t->kernelApcs.push_back(std::move(routine));
        if (t->irql == PASSIVE_LEVEL && !t->idleService) ClaimLocked(t, STATUS_KERNEL_APC);
    } else {
        t->userApcs.push_back(std::move(routine));
        if (t->alertable && t->waitMode == UserMode) ClaimLocked(t, STATUS_USER_APC);
    }
}

bool UserApcPending(PKTHREAD thread)
{
    std::lock_guard<std::mutex> g(thread->impl->wm);
    return !thread->impl->userApcs.empty();
}

void OnThreadExit(std::function<void(PKTHREAD)> hook)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    g_d.exitHooks.push_back(std::move(hook));
}

void OnLastMutantReleased(std::function<void()> hook)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    g_d.releaseHook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    g_d.hasReleaseHook = g_d.releaseHook != nullptr;
}

void OnDpcRoutine(std::function<void(PKDPC, PVOID, bool)> hook)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    g_d.dpcHook = hook ? std::make_shared<const std::function<void(PKDPC, PVOID, bool)>>(std::move(hook)) : nullptr;
}

NTSTATUS ReleaseMutant(PKMUTANT m, LONG *previous)
{
    ThreadImpl *self = CurrentThreadImpl();
    bool holdsNone = false;
    {
        std::lock_guard<std::mutex> g(ObjectLockOf(m));
        if (m->OwnerThread != self->k) return STATUS_MUTANT_NOT_OWNED;
        if (previous) *previous = m->Header.SignalState;
        m->Header.SignalState++;
        if (m->Header.SignalState == 1) {
            m->OwnerThread = nullptr;
            {
                std::lock_guard<std::mutex> w(self->wm);
                RemoveEntryList(&m->MutantListEntry);
                holdsNone = IsListEmpty(&self->ownedMutants);
            }
            WakeWaitersLocked(&m->Header);
        }
    }
    if (holdsNone && g_d.hasReleaseHook) {
        std::shared_ptr<const std::function<void()>> hook;
        {
            std::lock_guard<std::mutex> g(g_d.lock);
            hook = g_d.releaseHook;
        }
        if (hook) (*hook)();
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseSemaphoreChecked(PKSEMAPHORE s, LONG count, LONG *previous)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(s));
    LONG prev = s->Header.SignalState;
    if (count <= 0 || (LONGLONG)prev + count > s->Limit) return STATUS_SEMAPHORE_LIMIT_EXCEEDED;
    if (previous) *previous = prev;
    s->Header.SignalState += count;
    WakeWaitersLocked(&s->Header);
    return STATUS_SUCCESS;
}

OutsideWait::OutsideWait()
{
    CurrentThreadImpl();
    std::lock_guard<std::mutex> g(g_d.lock);
    g_d.outsideWaits++;
    DecRunningLocked();
}

OutsideWait::~OutsideWait()
{
    std::lock_guard<std::mutex> g(g_d.lock);
    g_d.outsideWaits--;
    g_d.running++;
}

}  // namespace standin

using namespace standin;

// ---- waits ----
namespace {

LONGLONG DeadlineFromTimeout(const LARGE_INTEGER *timeout, LONGLONG now)
{
    if (timeout->QuadPart < 0) return now - timeout->QuadPart;
    return timeout->QuadPart - g_d.systemBase;  // absolute system time
}

void RunApcs(ThreadImpl *t, std::deque<std::function<void()>> &queue)
{
    for (;;) {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> g(t->wm);
            if (queue.empty()) return;
            f = std::move(queue.front());
            queue.pop_front();
        }
        f();
    }
}

bool HasApcs(ThreadImpl *t, std::deque<std::function<void()>> &queue)
{
    std::lock_guard<std::mutex> g(t->wm);
    return !queue.empty();
}

// With the objects' locks held: takes what satisfies the wait now, as its status, or returns -1.
NTSTATUS TakeIfSatisfied(ULONG count, DISPATCHER_HEADER **objects, WAIT_TYPE type, ThreadImpl *self)
{
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            if (IsSignaledFor(objects[i], self)) {
                bool abandoned = Consume(objects[i], self);
                return (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + (NTSTATUS)i;
            }
        }
    } else if (count > 0) {
        for (ULONG i = 0; i < count; ++i)
            if (!IsSignaledFor(objects[i], self)) return -1;
        bool abandoned = false;
        for (ULONG i = 0; i < count; ++i) abandoned |= Consume(objects[i], self);
        return abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0;
    }
    return -1;
}

NTSTATUS WaitCore(ULONG count, DISPATCHER_HEADER **objects, WAIT_TYPE type, KPROCESSOR_MODE mode, BOOLEAN alertable,
                  PLARGE_INTEGER timeout, const char *what)
{
    ThreadImpl *self = CurrentThreadImpl();
    bool poll = timeout && timeout->QuadPart == 0;
    if (self->irql >= DISPATCH_LEVEL && !poll)
        Fatal("IRQL_NOT_LESS_OR_EQUAL: %s at DISPATCH_LEVEL with a non-zero time-out", what);
    if (count > MAXIMUM_WAIT_OBJECTS) Fatal("wait on %u objects (at most %d)", count, MAXIMUM_WAIT_OBJECTS);
    ObjectLockSet locks;
    for (ULONG i = 0; i < count; ++i) {
        if (!objects[i]) Fatal("wait on a null object");
        locks.Add(objects[i]);
    }
    LONGLONG deadline = -1;
    bool first = true;
    for (;;) {
        if (self->irql == PASSIVE_LEVEL) RunApcs(self, self->kernelApcs);
        if (mode == UserMode && self->terminating && !self->ending && self->irql == PASSIVE_LEVEL)
            EndCurrentThreadInPlace(self->terminateStatus);
        if (first && timeout && !poll) deadline = DeadlineFromTimeout(timeout, NowLocked());
        first = false;
        if (alertable && mode == UserMode && HasApcs(self, self->userApcs)) {
            RunApcs(self, self->userApcs);
            return STATUS_USER_APC;
        }
        locks.LockAll();
        {
            std::unique_lock<std::mutex> w(self->wm);
            NTSTATUS got = TakeIfSatisfied(count, objects, type, self);
            bool timedOut = poll || (deadline >= 0 && deadline <= NowLocked());
            // What arrived while the thread was getting ready: the senders saw no waiting thread.
            bool interrupted = (self->irql == PASSIVE_LEVEL && !self->kernelApcs.empty()) ||
                               (alertable && mode == UserMode && !self->userApcs.empty()) ||
                               (mode == UserMode && self->terminating && !self->ending &&
                                self->irql == PASSIVE_LEVEL);
            if (got >= 0 || timedOut || interrupted) {
                w.unlock();
                locks.UnlockAll();
                if (got >= 0) return got;
                if (timedOut) return STATUS_TIMEOUT;
                continue;
            }
            self->waitType = type;
            self->waitCount = count;
            for (ULONG i = 0; i < count; ++i) {
                WaitEntry &we = self->waits[i];
                we.object = objects[i];
                we.thread = self;
                we.key = (USHORT)i;
                we.type = objects[i]->Type;
                InsertTailList(&objects[i]->WaitListHead, &we.link);
            }
            self->alertable = alertable;
            self->waitMode = mode;
            self->waitWhat = what;
            self->waitPhase = ThreadImpl::Phase::Waiting;
            self->state = ThreadImpl::State::Waiting;
        }
        locks.UnlockAll();
        // Before this thread stops counting as running, so virtual time waits for a worker it starts.
        WorkerMayBlock();
        if (deadline >= 0) {
            std::lock_guard<std::mutex> g(g_d.lock);
            self->hasDeadline = true;
            self->deadlineIt = g_d.deadlines.emplace(Quantize(deadline), self);
            NotifyClockThreadLocked(self->deadlineIt->first);
            DecRunningLocked();
        } else {
            DecRunning();
        }
        NTSTATUS st;
        {
            std::unique_lock<std::mutex> w(self->wm);
            while (self->waitPhase != ThreadImpl::Phase::Woken) self->cv.wait(w);
            NoteRunAfterWake(self);
            self->waitPhase = ThreadImpl::Phase::Idle;
            self->state = ThreadImpl::State::Running;
            self->waitWhat = nullptr;
            self->alertable = false;
            st = self->wakeStatus;
        }
        if (deadline >= 0) {
            std::lock_guard<std::mutex> g(g_d.lock);
            if (self->hasDeadline) {
                g_d.deadlines.erase(self->deadlineIt);
                self->hasDeadline = false;
            }
        }
        // Taking the objects' locks once more also waits for the signaller to be done with them:
        // an event on this thread's stack may go as soon as the wait returns.
        locks.LockAll();
        UnlinkRemainingLocked(self);
        locks.UnlockAll();
        if (st == STATUS_KERNEL_APC || st == kWaitRecheck) continue;
        if (st == STATUS_USER_APC) {
            RunApcs(self, self->userApcs);
            return STATUS_USER_APC;
        }
        return st;
    }
}

void CheckDispatcherObject(const void *o)
{
    auto *h = static_cast<const DISPATCHER_HEADER *>(o);
    // Waits and signals relink the wait list under the object's lock: read its head under it too.
    bool initialised;
    {
        std::lock_guard<std::mutex> g(ObjectLockOf(o));
        initialised = h->Type <= TimerSynchronizationObject && h->WaitListHead.Flink;
    }
    if (!initialised) Fatal("wait on an object that is not an initialised dispatcher object (%p)", o);
}

}  // namespace

extern "C" {

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    if (!Object) Fatal("KeWaitForSingleObject on a null object");
    CheckDispatcherObject(Object);
    DISPATCHER_HEADER *h = static_cast<DISPATCHER_HEADER *>(Object);
    return WaitCore(1, &h, WaitAny, WaitMode, Alertable, Timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    if (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray)
        Fatal("MAXIMUM_WAIT_OBJECTS_EXCEEDED: %u objects need a wait block array", Count);
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) Fatal("KeWaitForMultipleObjects with %u objects", Count);
    DISPATCHER_HEADER *objs[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; ++i) {
        if (!Object[i]) Fatal("KeWaitForMultipleObjects on a null object");
        CheckDispatcherObject(Object[i]);
        objs[i] = static_cast<DISPATCHER_HEADER *>(Object[i]);
    }
    return WaitCore(Count, objs, WaitType, WaitMode, Alertable, Timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    if (!Interval) Fatal("KeDelayExecutionThread without an interval");
    ThreadImpl *self = CurrentThreadImpl();
    if (self->irql >= DISPATCH_LEVEL) Fatal("IRQL_NOT_LESS_OR_EQUAL: KeDelayExecutionThread at DISPATCH_LEVEL");
    if (Interval->QuadPart == 0) {
        if (WaitMode == UserMode && self->terminating && !self->ending && self->irql == PASSIVE_LEVEL)
            EndCurrentThreadInPlace(self->terminateStatus);
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    NTSTATUS st = WaitCore(0, nullptr, WaitAny, WaitMode, Alertable, Interval, "KeDelayExecutionThread");
    return st == STATUS_TIMEOUT ? STATUS_SUCCESS : st;
}

// ---- IRQL ----
KIRQL KeGetCurrentIrql(void) { return CurrentThreadImpl()->irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    ThreadImpl *t = CurrentThreadImpl();
    if (NewIrql < t->irql) Fatal("IRQL_NOT_GREATER_OR_EQUAL: KeRaiseIrql from %d to %d", t->irql, NewIrql);
    *OldIrql = t->irql;
    t->irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    ThreadImpl *t = CurrentThreadImpl();
    if (NewIrql > t->irql) Fatal("IRQL_NOT_LESS_OR_EQUAL: KeLowerIrql from %d to %d", t->irql, NewIrql);
    t->irql = NewIrql;
    if (NewIrql == PASSIVE_LEVEL && !t->kernelApcs.empty()) RunApcs(t, t->kernelApcs);
}

KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---- events ----
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Signalling = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(Event));
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    WakeWaitersLocked(&Event->Header);
    return prev;
}

LONG KeResetEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(Event));
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return prev;
}

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(Event));
    return Event->Header.SignalState;
}

LONG KePulseEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(Event));
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    WakeWaitersLocked(&Event->Header);
    Event->Header.SignalState = 0;
    return prev;
}

// ---- semaphores ----
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    if (Count < 0 || Limit <= 0 || Count > Limit) Fatal("KeInitializeSemaphore(count %d, limit %d)", Count, Limit);
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
    Semaphore->Header.Inserted = 0;
    Semaphore->Header.SignalState = Count;
    InitializeListHead(&Semaphore->Header.WaitListHead);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN)
{
    LONG prev = 0;
    if (ReleaseSemaphoreChecked(Semaphore, Adjustment, &prev) != STATUS_SUCCESS)
        Fatal("STATUS_SEMAPHORE_LIMIT_EXCEEDED: releasing %d past the limit %d (count %d)", Adjustment,
              Semaphore->Limit, Semaphore->Header.SignalState);
    return prev;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(Semaphore));
    return Semaphore->Header.SignalState;
}

// ---- mutexes ----
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.Inserted = 0;
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    Mutex->MutantListEntry.Flink = Mutex->MutantListEntry.Blink = nullptr;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN)
{
    LONG prev = 0;
    if (ReleaseMutant(Mutex, &prev) != STATUS_SUCCESS)
        Fatal("THREAD_NOT_MUTEX_OWNER: KeReleaseMutex by a thread that does not own the mutex");
    return prev;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(Mutex));
    return Mutex->Header.SignalState;
}

// ---- spin locks ----
}  // extern "C"

namespace {

// Lock order across threads, as Driver Verifier's deadlock detection keeps it: every pair "B taken
// while A is held" is an edge A -> B; a new edge that closes a cycle is a lock-order inversion, a
// deadlock waiting for the wrong interleaving. Only nested acquisitions pay for it, and a thread
// remembers the pairs it has already recorded.
struct LockOrder {
    std::mutex lock;
    std::unordered_map<const void *, std::vector<const void *>> after;  // A -> the locks taken under A
    std::atomic<unsigned> epoch{1};  // bumps when a lock is forgotten, so per-thread memories reset
    std::atomic<bool> any{false};
};
LockOrder g_order;

bool ReachesLocked(const void *from, const void *to, std::vector<const void *> &seen)
{
    if (from == to) return true;
    if (std::find(seen.begin(), seen.end(), from) != seen.end()) return false;
    seen.push_back(from);
    auto it = g_order.after.find(from);
    if (it == g_order.after.end()) return false;
    for (const void *next : it->second)
        if (ReachesLocked(next, to, seen)) return true;
    return false;
}

void RecordOrder(ThreadImpl *t, PKSPIN_LOCK held, PKSPIN_LOCK taken)
{
    unsigned epoch = g_order.epoch.load(std::memory_order_acquire);
    if (t->orderEpoch != epoch) {
        std::memset(t->orderSeen, 0, sizeof t->orderSeen);
        t->orderEpoch = epoch;
    }
    uintptr_t key = (uintptr_t)held * 31 + (uintptr_t)taken;
    auto &slot = t->orderSeen[(key >> 3) % ThreadImpl::kOrderSeen];
    if (slot[0] == (uintptr_t)held && slot[1] == (uintptr_t)taken) return;
    {
        std::lock_guard<std::mutex> g(g_order.lock);
        auto &next = g_order.after[held];
        if (std::find(next.begin(), next.end(), (const void *)taken) == next.end()) {
            std::vector<const void *> seen;
            if (ReachesLocked(taken, held, seen))
                Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION: lock-order inversion: thread \"%s\" takes spin lock %p "
                      "while holding %p, and %p has been taken while holding %p before (a deadlock when two threads "
                      "meet)", t->name.c_str(), (void *)taken, (void *)held, (void *)held, (void *)taken);
            next.push_back(taken);
            g_order.any.store(true, std::memory_order_relaxed);
        }
    }
    slot[0] = (uintptr_t)held;
    slot[1] = (uintptr_t)taken;
}

}  // namespace

namespace standin {
namespace {
void ResetLockOrder()
{
    std::lock_guard<std::mutex> g(g_order.lock);
    g_order.after.clear();
    g_order.any.store(false, std::memory_order_relaxed);
    g_order.epoch.fetch_add(1, std::memory_order_acq_rel);
}
}  // namespace
}  // namespace standin

namespace {

// A (re)initialised lock is a new lock: what was recorded for its address belongs to an old one.
void ForgetLockOrder(PKSPIN_LOCK lock)
{
    if (!g_order.any.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(g_order.lock);
    bool known = g_order.after.erase(lock) > 0;
    for (auto &kv : g_order.after) {
        auto &v = kv.second;
        auto it = std::find(v.begin(), v.end(), (const void *)lock);
        if (it != v.end()) {
            v.erase(it);
            known = true;
        }
    }
    if (known) g_order.epoch.fetch_add(1, std::memory_order_acq_rel);
}

// The calling machine thread, without a call in the common case.
inline ThreadImpl *Self()
{
    ThreadImpl *t = t_current;
    if (__builtin_expect(t != nullptr && t_generation == g_generation.load(std::memory_order_acquire), 1)) return t;
    return CurrentThreadImpl();
}

inline void NoteHeld(ThreadImpl *t, PKSPIN_LOCK lock, bool ordered)
{
    if (ordered)
        for (unsigned i = 0; i < t->heldCount && i < ThreadImpl::kHeldMax; ++i) RecordOrder(t, t->held[i], lock);
    if (t->heldCount < ThreadImpl::kHeldMax) t->held[t->heldCount] = lock;
    t->heldCount++;
}

inline void NoteReleased(ThreadImpl *t, PKSPIN_LOCK lock)
{
    unsigned n = t->heldCount < ThreadImpl::kHeldMax ? t->heldCount : ThreadImpl::kHeldMax;
    for (unsigned i = n; i-- > 0;) {
        if (t->held[i] != lock) continue;
        for (unsigned j = i + 1; j < n; ++j) t->held[j - 1] = t->held[j];
        break;
    }
    if (t->heldCount) t->heldCount--;
}

inline void SpinAcquire(PKSPIN_LOCK lock, ThreadImpl *t)
{
    auto me = (ULONG_PTR)t->k;
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me) Fatal("spin lock %p acquired again by its owner", (void *)lock);
    if (t->heldCount) NoteHeld(t, lock, true);
    else {
        t->held[0] = lock;
        t->heldCount = 1;
    }
    for (unsigned spins = 0;; ++spins) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        if (spins < 64)
            __builtin_ia32_pause();
        else
            std::this_thread::yield();
    }
}

inline void SpinRelease(PKSPIN_LOCK lock, ThreadImpl *t)
{
    auto me = (ULONG_PTR)t->k;
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (owner != me)
        Fatal("SPIN_LOCK_NOT_OWNED: spin lock %p released by a thread that does not hold it", (void *)lock);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    NoteReleased(t, lock);
}

inline void RequireDispatch(ThreadImpl *t, const char *what)
{
    if (t->irql < DISPATCH_LEVEL) Fatal("IRQL_NOT_GREATER_OR_EQUAL: %s below DISPATCH_LEVEL", what);
}

inline KIRQL RaiseToDispatch(ThreadImpl *t)
{
    KIRQL old = t->irql;
    if (old > DISPATCH_LEVEL) Fatal("IRQL_NOT_GREATER_OR_EQUAL: KeRaiseIrql from %d to %d", old, DISPATCH_LEVEL);
    t->irql = DISPATCH_LEVEL;
    return old;
}

inline void LowerFromDispatch(ThreadImpl *t, KIRQL irql)
{
    if (irql > t->irql) Fatal("IRQL_NOT_LESS_OR_EQUAL: KeLowerIrql from %d to %d", t->irql, irql);
    t->irql = irql;
    if (irql == PASSIVE_LEVEL && !t->kernelApcs.empty()) RunApcs(t, t->kernelApcs);
}

}  // namespace

extern "C" {

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
    ForgetLockOrder(SpinLock);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    ThreadImpl *t = Self();
    *OldIrql = RaiseToDispatch(t);
    SpinAcquire(SpinLock, t);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    ThreadImpl *t = Self();
    KIRQL old = RaiseToDispatch(t);
    SpinAcquire(SpinLock, t);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    ThreadImpl *t = Self();
    SpinRelease(SpinLock, t);
    LowerFromDispatch(t, NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    ThreadImpl *t = Self();
    RequireDispatch(t, "KeAcquireSpinLockAtDpcLevel");
    SpinAcquire(SpinLock, t);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    ThreadImpl *t = Self();
    RequireDispatch(t, "KeReleaseSpinLockFromDpcLevel");
    SpinRelease(SpinLock, t);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    ThreadImpl *t = Self();
    RequireDispatch(t, "KeTryToAcquireSpinLockAtDpcLevel");
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(SpinLock, &expected, (ULONG_PTR)t->k, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return FALSE;
    NoteHeld(t, SpinLock, false);  // a try never waits, so it orders nothing
    return TRUE;
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    ThreadImpl *t = Self();
    LockHandle->OldIrql = RaiseToDispatch(t);
    SpinAcquire(SpinLock, t);
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->LockQueue.Next = nullptr;
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    ThreadImpl *t = Self();
    SpinRelease(LockHandle->LockQueue.Lock, t);
    LowerFromDispatch(t, LockHandle->OldIrql);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    ThreadImpl *t = Self();
    RequireDispatch(t, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    SpinAcquire(SpinLock, t);
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->LockQueue.Next = nullptr;
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    ThreadImpl *t = Self();
    RequireDispatch(t, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
    SpinRelease(LockHandle->LockQueue.Lock, t);
}

// ---- DPCs ----
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    std::memset(Dpc, 0, sizeof(*Dpc));
    Dpc->Type = kDpcType;
    Dpc->Importance = MediumImportance;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

VOID KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    if (Dpc->DpcData) return FALSE;
    QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    if (!Dpc->DpcData) return FALSE;
    if (Dpc->DpcData == kDpcLate) {
        for (auto it = g_d.lateDpcs.begin(); it != g_d.lateDpcs.end(); ++it)
            if (it->second == Dpc) {
                g_d.lateDpcs.erase(it);
                break;
            }
        // A flush that waited for it alone is done.
        if (g_d.lateDpcs.empty() && IsListEmpty(&g_d.dpcQueue) && g_d.dpcsRunning == 0) {
            for (ThreadImpl *w : g_d.flushWaiters) Unwait(w, STATUS_SUCCESS);
            g_d.flushWaiters.clear();
        }
    } else {
        RemoveEntryList(&Dpc->DpcListEntry);
    }
    Dpc->DpcData = nullptr;
    return TRUE;
}

VOID KeFlushQueuedDpcs(void)
{
    ThreadImpl *self = CurrentThreadImpl();
    if (self->irql != PASSIVE_LEVEL) Fatal("IRQL_NOT_LESS_OR_EQUAL: KeFlushQueuedDpcs above PASSIVE_LEVEL");
    std::unique_lock<std::mutex> lk(g_d.lock);
    while (!IsListEmpty(&g_d.dpcQueue) || g_d.dpcsRunning > 0 || !g_d.lateDpcs.empty()) {
        g_d.flushWaiters.push_back(self);
        BlockCurrent(lk, self, "KeFlushQueuedDpcs");
    }
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = (UCHAR)Importance; }
VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) { Dpc->Number = (USHORT)Number; }

// ---- timers ----
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    {
        std::lock_guard<std::mutex> g(g_d.lock);
        g_d.deviceTimers.erase(Timer);
    }
    std::memset(Timer, 0, sizeof(*Timer));
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    InitializeListHead(&Timer->Header.WaitListHead);
    InitializeListHead(&Timer->TimerListEntry);
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    if (Period < 0) Fatal("KeSetTimerEx with a negative period");
    std::lock_guard<std::mutex> g(g_d.lock);
    BOOLEAN was = RemoveTimerLocked(Timer) ? TRUE : FALSE;
    g_d.deviceTimers.erase(Timer);
    {
        std::lock_guard<std::mutex> o(ObjectLockOf(Timer));
        Timer->Header.SignalState = 0;
    }
    Timer->Dpc = Dpc;
    Timer->Period = (ULONG)Period;
    LONGLONG now = NowLocked();
    LONGLONG due = DueTime.QuadPart < 0 ? now - DueTime.QuadPart : DueTime.QuadPart - g_d.systemBase;
    if (due < now) due = now;
    InsertTimerLocked(Timer, due);
    if (g_d.mode == ClockMode::Virtual && due <= now) ExpireLocked(now);
    return was;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetCoalescableTimer(PKTIMER Timer, LARGE_INTEGER DueTime, ULONG Period, ULONG, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, (LONG)Period, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    g_d.deviceTimers.erase(Timer);
    return RemoveTimerLocked(Timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    std::lock_guard<std::mutex> g(ObjectLockOf(Timer));
    return Timer->Header.SignalState ? TRUE : FALSE;
}

// ---- time ----
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER v;
    v.QuadPart = Machine::Get().Now();
    return v;
}

ULONGLONG KeQueryInterruptTime(void) { return (ULONGLONG)Machine::Get().Now(); }

ULONGLONG KeQueryInterruptTimePrecise(PULONGLONG QpcTimeStamp)
{
    ULONGLONG now = (ULONGLONG)Machine::Get().Now();
    if (QpcTimeStamp) *QpcTimeStamp = now;
    return now;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = g_d.systemBase + Machine::Get().Now(); }
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = Machine::Get().Now() / kMaxResolution; }

ULONG KeQueryTimeIncrement(void) { return kMaxResolution; }

VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    CurrentThreadImpl();
    if (g_d.mode == ClockMode::Virtual) {
        // The processor is busy for that long: the clock moves on, and what falls due fires.
        std::lock_guard<std::mutex> g(g_d.lock);
        g_d.virtualNow.store(g_d.virtualNow.load() + (LONGLONG)MicroSeconds * 10);
        ExpireLocked(g_d.virtualNow.load());
        return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < until) __builtin_ia32_pause();
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    if (SetResolution) {
        ULONG want = std::max(DesiredTime, kMinResolution);
        g_d.kernelResolutionRequests.push_back(want);
        g_d.resolutionRequests.insert(want);
    } else if (!g_d.kernelResolutionRequests.empty()) {
        ULONG last = g_d.kernelResolutionRequests.back();
        g_d.kernelResolutionRequests.pop_back();
        auto it = g_d.resolutionRequests.find(last);
        if (it != g_d.resolutionRequests.end()) g_d.resolutionRequests.erase(it);
    }
    return ResolutionLocked();
}

// ---- threads ----
PKTHREAD KeGetCurrentThread(void) { return CurrentThreadImpl()->k; }
PETHREAD PsGetCurrentThread(void) { return CurrentThreadImpl()->k; }
HANDLE PsGetCurrentThreadId(void) { return (HANDLE)(ULONG_PTR)CurrentThreadImpl()->id; }
HANDLE PsGetCurrentProcessId(void) { return (HANDLE)(ULONG_PTR)CurrentProcess()->id; }
PEPROCESS PsGetCurrentProcess(void) { return CurrentProcess()->object; }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    KPRIORITY old = Thread->impl->priority;
    Thread->impl->priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    std::lock_guard<std::mutex> g(g_d.lock);
    return Thread->impl->priority;
}

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (!ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
    PKTHREAD t = CreateThread(SystemProcess(), "system thread",
                              [StartRoutine, StartContext]() { StartRoutine(StartContext); }, true);
    *ThreadHandle = KernelHandles().Insert(t, DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS);
    if (ClientId) {
        ClientId->UniqueProcess = (HANDLE)(ULONG_PTR)SystemProcess()->id;
        ClientId->UniqueThread = (HANDLE)(ULONG_PTR)t->impl->id;
    }
    ObfDereferenceObject(t);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    ThreadImpl *t = CurrentThreadImpl();
    if (t->adopted) Fatal("PsTerminateSystemThread on a thread the system did not create");
    if (t->irql != PASSIVE_LEVEL) Fatal("PsTerminateSystemThread at IRQL %d", t->irql);
    throw ThreadExit{ExitStatus, {}};
}

BOOLEAN PsIsSystemThread(PETHREAD Thread) { return Thread->impl->system ? TRUE : FALSE; }

VOID KeEnterCriticalRegion(void) {}
VOID KeLeaveCriticalRegion(void) {}
ULONG KeGetCurrentProcessorNumber(void) { return 0; }
ULONG KeQueryActiveProcessorCount(KAFFINITY *ActiveProcessors)
{
    ULONG count = standin::g_activeProcessors.load();
    if (ActiveProcessors) *ActiveProcessors = count >= 64 ? ~(KAFFINITY)0 : ((KAFFINITY)1 << count) - 1;
    return count;
}

POBJECT_TYPE *PsThreadType = &g_threadTypePtr;

}  // extern "C"
