// Cost of the dispatcher's primitives beside their native host equivalents.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "standin/machine.h"

using namespace standin;

namespace {

struct MachineScope {
    MachineScope()
    {
        MachineOptions o;
        o.clock = ClockMode::Real;
        Machine::Boot(o);
    }
    ~MachineScope() { Machine::Shutdown(); }
};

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
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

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
        pong = false;
    }
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    cv.notify_all();
    echo.join();
}
BENCHMARK(BM_NativeConditionRoundTrip)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();
