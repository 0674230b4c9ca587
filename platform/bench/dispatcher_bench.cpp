// Cost of the dispatcher's primitives beside their native host equivalents.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "standin/machine.h"

using namespace standin;

namespace {

// Boots a Machine on the real clock for the life of one benchmark and shuts it down when the scope
// ends. Each dispatcher benchmark opens one before its first event, spin lock or timer call.
// punctual only feeds punctualClock, and only the timer benchmark turns it on.
struct MachineScope {
    explicit MachineScope(bool punctual = false)
    {
        MachineOptions o;
        o.clock = ClockMode::Real;
        o.punctualClock = punctual;
        Machine::Boot(o);
    }
    ~MachineScope() { Machine::Shutdown(); }
};

// One iteration is a full round trip. The main thread sets ping, the echo thread wakes and sets
// pong, and the main thread wakes again. Synchronization events reset on the wake they cause, so
// each set is used up by exactly one wait.
void BM_EventRoundTrip(benchmark::State &state)
{
    MachineScope scope;
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    volatile bool stop = false;
    PKTHREAD echo = StartThread("echo", [&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            // stop is read only after a wake on ping. Shutdown therefore sets stop first and ping
            // second. In the other order echo would answer once more, then block on ping forever,
            // and JoinThread would never return.
            if (stop) return;
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    for (auto _ : state) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    stop = true;
    KeSetEvent(&ping, 0, FALSE);
    JoinThread(echo);
}
// Wall time is measured because the main thread spends most of each iteration blocked, and its CPU
// time alone would understate the round trip.
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

// The native counterpart puts both flags and stop under one mutex and one condition variable. Both
// threads wait on the same cv, so notify_all is needed to be sure the right one wakes.
void BM_NativeConditionRoundTrip(benchmark::State &state)
{
    std::mutex m;
    std::condition_variable cv;
    bool ping = false, pong = false, stop = false;
    std::thread echo([&] {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            cv.wait(lk, [&] { return ping || stop; });
            if (stop) return;
            ping = false;
            pong = true;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(m);
        ping = true;
        cv.notify_all();
        cv.wait(lk, [&] { return pong; });
        // pong is cleared under the lock before the next iteration, so the next wait cannot return
        // at once on a stale true.
        pong = false;
    }
    {
        // stop is written under the lock, so echo cannot test its predicate, miss the change, and
        // then sleep through the notify below.
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    cv.notify_all();
    echo.join();
}
BENCHMARK(BM_NativeConditionRoundTrip)->UseRealTime();

// N pairs of threads, each pair bouncing a token over two synchronization events: every wait and
// set of every pair goes through the dispatcher at once. One iteration is kRounds round trips per pair.
constexpr int kRounds = 1000;

// Each pair has an echo thread and a pinger thread. The main thread releases every pinger through
// go and then collects each done, so one iteration ends only when all pairs have finished their
// kRounds.
void BM_ContendedEventPairs(benchmark::State &state)
{
    MachineScope scope;
    const int pairs = int(state.range(0));
    struct Pair {
        KEVENT ping, pong, go, done;
    };
    // The threads capture &x into this vector, so it is sized once here and must never grow or
    // reallocate while they run.
    std::vector<Pair> p(pairs);
    // stop is atomic because every echo and pinger thread reads it while the main thread writes
    // it.
    std::atomic<bool> stop{false};
    std::vector<PKTHREAD> threads;
    for (auto &x : p) {
        KeInitializeEvent(&x.ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&x.pong, SynchronizationEvent, FALSE);
        KeInitializeEvent(&x.go, SynchronizationEvent, FALSE);
        KeInitializeEvent(&x.done, SynchronizationEvent, FALSE);
        threads.push_back(StartThread("echo", [&x, &stop] {
            for (;;) {
                KeWaitForSingleObject(&x.ping, Executive, KernelMode, FALSE, nullptr);
                if (stop) return;
                KeSetEvent(&x.pong, 0, FALSE);
            }
        }));
        threads.push_back(StartThread("pinger", [&x, &stop] {
            for (;;) {
                KeWaitForSingleObject(&x.go, Executive, KernelMode, FALSE, nullptr);
                if (stop) return;
                for (int i = 0; i < kRounds; ++i) {
                    KeSetEvent(&x.ping, 0, FALSE);
                    KeWaitForSingleObject(&x.pong, Executive, KernelMode, FALSE, nullptr);
                }
                KeSetEvent(&x.done, 0, FALSE);
            }
        }));
    }
    for (auto _ : state) {
        for (auto &x : p) KeSetEvent(&x.go, 0, FALSE);
        for (auto &x : p) KeWaitForSingleObject(&x.done, Executive, KernelMode, FALSE, nullptr);
    }
    stop = true;
    // Each echo thread sleeps on ping and each pinger sleeps on go, so both events are set after
    // stop to wake every thread to see it before the joins.
    for (auto &x : p) {
        KeSetEvent(&x.ping, 0, FALSE);
        KeSetEvent(&x.go, 0, FALSE);
    }
    for (PKTHREAD t : threads) JoinThread(t);
    // Items are round trips. For example, 3 iterations with 4 pairs give 3 * 4 * 1000 = 12000.
    state.SetItemsProcessed(state.iterations() * pairs * kRounds);
}
BENCHMARK(BM_ContendedEventPairs)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Flag acts like an auto-reset event. Set latches set and wakes one waiter, and Wait blocks until
// set, then clears it so each Set is consumed once. Each flag has its own mutex and cv, unlike the
// single pair above.
void BM_NativeContendedConditionPairs(benchmark::State &state)
{
    const int pairs = int(state.range(0));
    struct Flag {
        std::mutex m;
        std::condition_variable cv;
        bool set = false;
        void Set()
        {
            {
                std::lock_guard<std::mutex> g(m);
                set = true;
            }
            // notify_one is enough because only one thread ever waits on a given flag.
            cv.notify_one();
        }
        void Wait()
        {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return set; });
            set = false;
        }
    };
    struct Pair {
        Flag ping, pong, go, done;
    };
    std::vector<Pair> p(pairs);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto &x : p) {
        threads.emplace_back([&x, &stop] {
            for (;;) {
                x.ping.Wait();
                if (stop) return;
                x.pong.Set();
            }
        });
        threads.emplace_back([&x, &stop] {
            for (;;) {
                x.go.Wait();
                if (stop) return;
                for (int i = 0; i < kRounds; ++i) {
                    x.ping.Set();
                    x.pong.Wait();
                }
                x.done.Set();
            }
        });
    }
    for (auto _ : state) {
        for (auto &x : p) x.go.Set();
        for (auto &x : p) x.done.Wait();
    }
    stop = true;
    for (auto &x : p) {
        x.ping.Set();
        x.go.Set();
    }
    for (auto &t : threads) t.join();
    state.SetItemsProcessed(state.iterations() * pairs * kRounds);
}
BENCHMARK(BM_NativeContendedConditionPairs)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// This is a single thread with no contention, so it measures only the bare acquire and release
// path.
void BM_SpinLockAcquireRelease(benchmark::State &state)
{
    MachineScope scope;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(BM_SpinLockAcquireRelease);

void BM_NativeMutexLockUnlock(benchmark::State &state)
{
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_NativeMutexLockUnlock);

// A 1 ms periodic timer for two seconds, as a stream's: how late its DPC runs after each due time,
// with the host's timed sleep alone (0) and with the punctual clock (1), and the process CPU it costs.
void BM_PeriodicTimerLateness(benchmark::State &state)
{
    const bool punctual = state.range(0) != 0;
    // Tick is the DPC's context. late and due are touched only by the DPC until the timer is
    // cancelled and flushed. runs is atomic because the main thread polls it.
    struct Tick {
        KTIMER timer;
        KDPC dpc;
        LONGLONG due = 0;  // the next due time
        std::atomic<int> runs{0};
        std::vector<LONGLONG> late;
    };
    for (auto _ : state) {
        // Each iteration boots a fresh machine with the chosen clock mode. Iterations(1) below
        // makes this exactly one run.
        MachineScope scope(punctual);
        // Requests a 1 ms timer resolution, given in 100 ns units (10000 x 100 ns). The FALSE call
        // at the end releases the request.
        ExSetTimerResolution(10000, TRUE);
        Tick t;
        // The reserve is well above kTicks. The main thread only polls every 20 ms, so the DPC
        // runs some extra times before the cancel, and push_back inside it should not reallocate.
        t.late.reserve(4000);
        KeInitializeTimerEx(&t.timer, NotificationTimer);
        KeInitializeDpc(
            &t.dpc,
            [](PKDPC, PVOID ctx, PVOID, PVOID) {
                auto *k = static_cast<Tick *>(ctx);
                // Against the due time the timer held before this expiry (missed periods coalesce).
                k->late.push_back(LONGLONG(KeQueryInterruptTime()) - k->due);
                // The timer's current due time becomes the reference the next run is measured
                // against.
                k->due = k->timer.DueTime.QuadPart;
                k->runs.fetch_add(1);
            },
            &t);
        constexpr int kTicks = 2000;
        timespec c0, c1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
        // Due in 1 ms, on the clock interrupt's 1 ms grid, then every 1 ms.
        t.due = (LONGLONG(KeQueryInterruptTime()) + 10000 + 9999) / 10000 * 10000;
        // The line above rounds up to the next 1 ms boundary at least 1 ms away. For example, an
        // interrupt time of 123456 gives (123456 + 19999) / 10000 * 10000 = 140000.
        LARGE_INTEGER due;
        // A negative due time is relative: 1 ms from now. The 1 passed to KeSetTimerEx is the 1 ms
        // period.
        due.QuadPart = -10000;
        KeSetTimerEx(&t.timer, due, 1, &t.dpc);
        while (t.runs.load() < kTicks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Cancelling and then flushing queued DPCs ensures no DPC still holds &t when t leaves
        // scope at the end of the iteration.
        KeCancelTimer(&t.timer);
        KeFlushQueuedDpcs();
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
        // Only the first kTicks samples are kept. The extras run before the cancel are dropped, so
        // the percentiles are always over exactly 2000.
        std::vector<LONGLONG> late(t.late.begin(), t.late.begin() + kTicks);
        std::sort(late.begin(), late.end());
        // Manual time is the nominal 2 s span, kTicks periods of 1 ms.
        state.SetIterationTime(kTicks / 1000.0);
        // The index is 2000 * 0.99 = 1980. Dividing by 1e4 turns 100 ns units into milliseconds.
        state.counters["late_p99_ms"] = late[size_t(kTicks * 0.99)] / 1e4;
        state.counters["late_max_ms"] = late.back() / 1e4;
        state.counters["over_1ms"] = double(std::count_if(late.begin(), late.end(), [](LONGLONG l) { return l > 10000; }));
        // This is the CPU seconds used by every thread of the process over the 2 s span, as a
        // percent. For example, 0.1 s of CPU gives 5.
        state.counters["cpu_pct"] = ((c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9) / (kTicks / 1000.0) * 100;
        ExSetTimerResolution(10000, FALSE);
    }
}
// One iteration only, timed by the manual time set above, once on the host sleep alone and once on
// the punctual clock.
BENCHMARK(BM_PeriodicTimerLateness)->ArgName("punctual")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
