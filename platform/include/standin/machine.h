// The simulated machine: boot and shutdown, the machine clock, machine threads, pool accounting,
// the debugger log and the trace controller. This is the face the stand-in shows to tests, the
// runner and its own components; system code never includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "../wdm.h"

namespace standin {

enum class ClockMode { Real, Virtual };

struct OsVersion {
    ULONG major = 10;
    ULONG minor = 0;
    ULONG build = 19045;
};

struct MachineOptions {
    ClockMode clock = ClockMode::Virtual;
    unsigned dpcThreads = 2;     // DPCs may run on two threads at once
    unsigned workerThreads = 2;  // system worker threads for work items
    OsVersion os;
    // Virtual mode: a machine thread that runs while virtual time stands still and no thread wakes for
    // this many seconds of host time is taken for a spinning thread: every thread is reported and the
    // process aborts (0: off). A thread the machine created counts whenever it runs, so host work on
    // one may not last this long. A thread the machine adopted (a test's own) counts only while it
    // polls: it reads the machine clock a hundred times in a tenth of a second or more often, with
    // no other work the machine sees (a registry write is such work); slow host work on it that
    // stamps the time less often runs on unreported.
    unsigned watchdogSeconds = 30;
    // Virtual mode: time that may pass on timers alone, with no thread outside the machine's own
    // waking, before the machine reports a wait that can never end and aborts (0: no limit).
    LONGLONG virtualIdleLimit = 36000000000LL;  // one hour
    // Real mode: the clock interrupt is punctual as on hardware: the DPC thread that keeps time stays
    // awake for the last stretch before a timer or time-out falls due (as long as the host's timed
    // sleeps have been seen to overshoot, at most 20 ms) instead of trusting a host sleep to end on
    // time. Costs up to a processor while timers keep falling due (a stream). The machine's threads
    // then run on as many host processors as the machine has (the last ones the booting thread may
    // use), so a woken thread finds a processor the time keeper keeps awake.
    bool punctualClock = false;
};

// Printed and then the process aborts: the stand-in's bug check.
[[noreturn]] void Fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A component of the machine that lives from the first use after boot until shutdown.
class Service {
public:
    virtual ~Service() = default;
    // Called at shutdown, before any service is destroyed, in reverse order of creation.
    virtual void Stop() {}
};

class Machine {
public:
    static Machine &Boot(const MachineOptions &options = {});
    static void Shutdown();
    static Machine *Current();
    static Machine &Get();

    const MachineOptions &Options() const { return options_; }
    ClockMode Clock() const { return options_.clock; }

    // Machine time: interrupt time in 100 ns units since boot.
    LONGLONG Now() const;
    // Real mode: the longest any machine thread has waited since boot for the host to run it after
    // its wake, its time-out or a timer fell due (100 ns units; 0 in virtual mode). A stream that loses
    // data while this stays small lost it inside the machine, not to a late host.
    LONGLONG WorstWakeLateness() const;
    void ClearWorstWakeLateness();  // measure from now on (the list below too)
    // Real mode: every such wait of a millisecond or more since the last clear, in order (the first
    // 100,000): when it ended, how long it was and whose it was (a thread's name, or "a timer"); and
    // beside them every DPC routine that took a millisecond or more (dpc: `late` is how long it
    // took, `at` when it returned, `who` the DPC thread).
    struct LateWake {
        LONGLONG at = 0;
        LONGLONG late = 0;
        std::string who;
        bool dpc = false;
    };
    std::vector<LateWake> LateWakes() const;
    // Virtual mode only: the clock can be moved forward by hand (timers due on the way fire).
    void AdvanceBy(LONGLONG hundredNs);

    void SetOsVersion(const OsVersion &v) { options_.os = v; }

    // Per-machine components, created on first use, stopped and destroyed at shutdown.
    template <class T>
    T &GetService()
    {
        std::lock_guard<std::mutex> g(servicesLock_);
        auto it = services_.find(std::type_index(typeid(T)));
        if (it != services_.end()) return static_cast<T &>(*it->second);
        auto svc = std::make_unique<T>();
        T &ref = *svc;
        services_.emplace(std::type_index(typeid(T)), std::move(svc));
        serviceOrder_.push_back(&ref);
        return ref;
    }
    template <class T>
    T *FindService()
    {
        std::lock_guard<std::mutex> g(servicesLock_);
        auto it = services_.find(std::type_index(typeid(T)));
        return it == services_.end() ? nullptr : static_cast<T *>(it->second.get());
    }

    // One line per machine thread: name, state and what it waits on.
    std::vector<std::string> DescribeThreads() const;
    // Machine threads other than the machine's own (DPC, worker) and the adopted boot thread.
    size_t LiveThreadCount() const;

    Machine(const MachineOptions &options);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

private:
    MachineOptions options_;
    std::mutex servicesLock_;
    std::map<std::type_index, std::unique_ptr<Service>> services_;
    std::vector<Service *> serviceOrder_;
    friend void StopServices(Machine &);
};

// ---- machine threads ----
// Starts a machine thread (PASSIVE_LEVEL) in the system process; returns its referenced thread object.
PKTHREAD StartThread(const std::string &name, std::function<void()> body);
// Waits for the thread to end and drops the reference StartThread returned.
void JoinThread(PKTHREAD thread);
void SetThreadName(PKTHREAD thread, const std::string &name);
std::string ThreadName(PKTHREAD thread);
// Queues a routine to run on the thread: kernel APCs run at its next wait (any wait at PASSIVE_LEVEL),
// user APCs only in an alertable user-mode wait, which then returns STATUS_USER_APC.
enum class ApcKind { Kernel, User };
void QueueApc(PKTHREAD thread, ApcKind kind, std::function<void()> routine);
bool UserApcPending(PKTHREAD thread);
// Runs each routine when a machine thread ends (after its mutexes are abandoned).
void OnThreadExit(std::function<void(PKTHREAD)> hook);

// ---- dispatcher helpers for the user-mode side ----
// Releases a mutex; returns STATUS_MUTANT_NOT_OWNED instead of a bug check when not owned.
NTSTATUS ReleaseMutant(PKMUTANT mutex, LONG *previous);
// For tests that make two threads interleave at a lock: the routine runs on every thread that has
// just released the last mutex it owned (a critical section's leave, ReleaseMutex, KeReleaseMutex),
// after the release and outside every lock of the machine, so it may wait; empty: none.
void OnLastMutantReleased(std::function<void()> hook);
// For tests that watch DPCs run: the routine runs on the DPC thread at DISPATCH_LEVEL just before a
// DPC routine is called (entering) and just after it returned, with the DPC and its context as taken
// off the queue, outside every lock of the machine, so it may wait; after the call the DPC may be
// gone (compare it, do not read it). Empty: none.
void OnDpcRoutine(std::function<void(PKDPC dpc, PVOID context, bool entering)> hook);
// Releases a semaphore; returns STATUS_SEMAPHORE_LIMIT_EXCEEDED instead of a bug check.
NTSTATUS ReleaseSemaphoreChecked(PKSEMAPHORE semaphore, LONG count, LONG *previous);
// Marks the calling thread as blocked outside the dispatcher (for example while it joins a host
// thread), so that virtual time may advance.
class OutsideWait {
public:
    OutsideWait();
    ~OutsideWait();
    OutsideWait(const OutsideWait &) = delete;
    OutsideWait &operator=(const OutsideWait &) = delete;
};

// Handles open in the kernel's handle table (thread handles, Zw handles); tests expect none left.
size_t KernelHandleCount();
// ExSetTimerResolution(.., TRUE) calls not yet balanced by a call with FALSE; tests expect none left.
size_t KernelTimerResolutionRequests();
// Changes the machine's virtualIdleLimit while it runs.
void SetVirtualIdleLimit(LONGLONG hundredNs);
// A test means: the next expiry of every set periodic timer of `periodMs` that queues a DPC comes
// `by` (100 ns) late, as when the processor that runs its DPC is held up; the period goes on from
// that late expiry. Returns how many timers were held.
size_t HoldPeriodicTimers(LONG periodMs, LONGLONG by);

// Seeded lateness, as on a loaded Windows machine where another driver's DPC or an interrupt holds
// up a processor: a share of DPCs start late, by a draw in [from, upTo] (100 ns), in machine time.
// `dpcs` is the share of DPCs a driver queues (KeInsertQueueDpc), `ticks` of timer expiries whose DPC
// runs late (the timer keeps its period; a tick that comes while its DPC still waits queues nothing,
// as on Windows), `completions` of the USB host controller's completion passes (its requests still
// complete in order per pipe; the schedule itself stays on the device's clock). A late DPC counts as
// queued (KeInsertQueueDpc returns FALSE for it, KeRemoveQueueDpc takes it back, KeFlushQueuedDpcs
// waits for it). Meant for virtual time: a test turns it on after boot with a fixed seed, streams,
// and may read LateDpcs() to see the lateness happened; boot turns it off.
struct Lateness {
    uint64_t seed = 1;
    double dpcs = 0;
    double ticks = 0;
    double completions = 0;
    LONGLONG from = 0;
    LONGLONG upTo = 0;
};
void SetLateness(const Lateness &lateness);
// DPCs made late since lateness was last set, and the latest start among them (100 ns).
struct LateDpcCount {
    uint64_t dpcs = 0;
    uint64_t ticks = 0;
    uint64_t completions = 0;
    LONGLONG worst = 0;
};
LateDpcCount LateDpcs();

// ---- deadlock handling ----
// When every machine thread is blocked and nothing is due (virtual mode), the machine prints a
// report of every thread and what it waits on, and aborts.

// ---- pool ----
struct PoolTagStats {
    int64_t allocations = 0;  // outstanding
    int64_t bytes = 0;        // outstanding
    int64_t total = 0;        // ever allocated
};
std::string TagName(ULONG tag);
PoolTagStats PoolStats(ULONG tag);
std::map<ULONG, PoolTagStats> PoolStatsAll();
int64_t PoolOutstanding();
// Failure injection: fail the nth allocation from now (1 = the next), or every allocation of a tag.
void PoolFailNth(int64_t n);
void PoolFailTag(ULONG tag, bool fail);
void PoolFailReset();
// Empty when nothing is outstanding, else one line per tag still held.
std::string PoolLeakReport();

// ---- debugger output and tracing ----
std::vector<std::string> DebugOutput();
void ClearDebugOutput();
void SetDebugEcho(bool echo);  // also print debugger output to stderr

}  // namespace standin
