// Waits and signals racing on real host threads: what a lock per object must keep (all-or-nothing
// WaitAll, no lost or doubled wake-ups, mutex ownership across abandonment).
#include <atomic>
#include <vector>

#include "kernel/internal.h"
#include "machine_test.h"

using namespace standin;

namespace {

class ContendedWaits : public MachineTest {};

LARGE_INTEGER InMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// One WaitAll consumer on {a, b} and WaitAny consumers on {a} alone race for the units two producers
// release. A WaitAll that took one unit without the other, or a unit handed to two waiters, breaks
// the books; a WaitAll waiter that slept through a state that satisfied it leaves units in both.
TEST_F(ContendedWaits, WaitAllTakesAllOrNothingWhileOthersTakeASubset)
{
    constexpr LONG kUnits = 3000, kQuota = kUnits / 4;
    KSEMAPHORE a, b;
    KeInitializeSemaphore(&a, 0, kUnits);
    KeInitializeSemaphore(&b, 0, kUnits);
    std::atomic<bool> producing{true};
    std::atomic<LONG> takenAll{0}, takenAny{0};
    std::vector<PKTHREAD> threads;
    threads.push_back(StartThread("all of a and b", [&] {
        PVOID objs[2] = {&a, &b};
        KWAIT_BLOCK blocks[2];
        for (;;) {
            // Time passes only when every thread waits: a time-out means nothing satisfied the wait.
            LARGE_INTEGER t = InMs(50);
            NTSTATUS st = KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &t, blocks);
            if (st == STATUS_WAIT_0)
                takenAll++;
            else if (!producing)
                return;
        }
    }));
    for (int i = 0; i < 2; ++i)
        threads.push_back(StartThread("any of a", [&] {
            for (LONG n = 0; n < kQuota;) {
                LARGE_INTEGER t = InMs(50);
                NTSTATUS st = KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, &t);
                if (st == STATUS_WAIT_0) {
                    takenAny++;
                    ++n;
                } else if (!producing) {
                    return;
                }
            }
        }));
    PKTHREAD pa = StartThread("releases a", [&] {
        for (LONG i = 0; i < kUnits; ++i) KeReleaseSemaphore(&a, 0, 1, FALSE);
    });
    PKTHREAD pb = StartThread("releases b", [&] {
        for (LONG i = 0; i < kUnits; ++i) KeReleaseSemaphore(&b, 0, 1, FALSE);
    });
    JoinThread(pa);
    JoinThread(pb);
    producing = false;
    for (PKTHREAD t : threads) JoinThread(t);
    EXPECT_EQ(KeReadStateSemaphore(&a) + takenAll + takenAny, kUnits);
    EXPECT_EQ(KeReadStateSemaphore(&b) + takenAll, kUnits);
    EXPECT_EQ(KeReadStateSemaphore(&a), 0) << "the WaitAll waiter slept through units of both";
    EXPECT_EQ(KeReadStateSemaphore(&b), takenAny.load());
}

// Pairs of threads bounce a token over synchronization events; every set must wake exactly one
// wait, so each pair ends after exactly its rounds with both events reset.
TEST_F(ContendedWaits, EventPairsLoseNoWakeUps)
{
    constexpr int kPairs = 4, kRounds = 2000;
    struct Pair {
        KEVENT ping, pong;
        int echoed = 0;
    };
    std::vector<Pair> pairs(kPairs);
    std::vector<PKTHREAD> threads;
    for (auto &p : pairs) {
        KeInitializeEvent(&p.ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&p.pong, SynchronizationEvent, FALSE);
        threads.push_back(StartThread("echo", [&p] {
            for (int i = 0; i < kRounds; ++i) {
                KeWaitForSingleObject(&p.ping, Executive, KernelMode, FALSE, nullptr);
                p.echoed++;
                KeSetEvent(&p.pong, 0, FALSE);
            }
        }));
        threads.push_back(StartThread("ping", [&p] {
            for (int i = 0; i < kRounds; ++i) {
                KeSetEvent(&p.ping, 0, FALSE);
                KeWaitForSingleObject(&p.pong, Executive, KernelMode, FALSE, nullptr);
            }
        }));
    }
    for (PKTHREAD t : threads) JoinThread(t);
    for (auto &p : pairs) {
        EXPECT_EQ(p.echoed, kRounds);
        EXPECT_EQ(KeReadStateEvent(&p.ping) + KeReadStateEvent(&p.pong), 0);
    }
}

// A set that lands at the very time a waiter's time-out expires either satisfies the wait or stays
// in the event: never both, never neither.
TEST_F(ContendedWaits, SetAtTheTimeOutIsNeitherLostNorDoubled)
{
    for (LONGLONG offset = -2; offset <= 2; ++offset) {
        for (int round = 0; round < 40; ++round) {
            KEVENT ev;
            KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
            NTSTATUS got = -1;
            PKTHREAD waiter = StartThread("waiter", [&] {
                LARGE_INTEGER t = InMs(32);
                got = KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t);
            });
            PKTHREAD setter = StartThread("setter", [&] {
                LARGE_INTEGER t = InMs(32 + offset * 16);
                KeDelayExecutionThread(KernelMode, FALSE, &t);
                KeSetEvent(&ev, 0, FALSE);
            });
            JoinThread(waiter);
            JoinThread(setter);
            if (got == STATUS_WAIT_0)
                EXPECT_EQ(KeReadStateEvent(&ev), 0) << "offset " << offset;
            else
                EXPECT_TRUE(got == STATUS_TIMEOUT && KeReadStateEvent(&ev) == 1)
                    << "offset " << offset << ": status " << std::hex << got;
        }
    }
}

// Threads take a mutex over and over while some of them end holding it: it is never held by two at
// once, and each abandonment is reported to exactly one next owner.
TEST_F(ContendedWaits, MutexOwnershipHoldsWhileOwnersAbandonIt)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    std::atomic<int> inside{0}, abandoned{0}, overlaps{0};
    constexpr int kThreads = 6, kTakes = 150;
    std::vector<PKTHREAD> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Not system threads: ending while owning a mutex abandons it instead of stopping the machine.
        threads.push_back(CreateThread(SystemProcess(), "taker", [&, i] {
            for (int n = 0; n < kTakes; ++n) {
                NTSTATUS st = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
                if (st == STATUS_ABANDONED_WAIT_0) abandoned++;
                if (inside.fetch_add(1) != 0) overlaps++;
                inside.fetch_sub(1);
                KeReleaseMutex(&m, FALSE);
            }
            if (i % 2 == 0 &&  // ends owning it
                KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr) == STATUS_ABANDONED_WAIT_0)
                abandoned++;
        }, false));
    }
    for (PKTHREAD t : threads) JoinThread(t);
    if (KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr) == STATUS_ABANDONED_WAIT_0) abandoned++;
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(abandoned.load(), kThreads / 2);
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
}

// A WaitAll on a mutex and an event completes when the mutex's owner ends: all of it at once, with
// the abandoned status.
TEST_F(ContendedWaits, WaitAllGetsAnAbandonedMutexTogetherWithTheRest)
{
    KMUTEX m;
    KEVENT ev, taken;
    KeInitializeMutex(&m, 0);
    KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
    KeInitializeEvent(&taken, NotificationEvent, FALSE);
    PKTHREAD owner = CreateThread(SystemProcess(), "owner", [&] {
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&taken, 0, FALSE);
        LARGE_INTEGER t = InMs(20);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }, false);
    KeWaitForSingleObject(&taken, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS got = -1;
    PKTHREAD waiter = StartThread("waiter", [&] {
        PVOID objs[2] = {&ev, &m};
        got = KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
        KeReleaseMutex(&m, FALSE);
    });
    KeSetEvent(&ev, 0, FALSE);
    JoinThread(owner);
    JoinThread(waiter);
    EXPECT_EQ(got, STATUS_ABANDONED_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&ev), 0);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
}

// Many threads wait on one notification event with their own time-outs; one set releases every
// thread still waiting, and a thread that timed out first is not woken twice.
TEST_F(ContendedWaits, NotificationEventReleasesEveryWaiterOnce)
{
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    constexpr int kWaiters = 12;
    std::atomic<int> satisfied{0}, timedOut{0};
    std::vector<PKTHREAD> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.push_back(StartThread("waiter", [&, i] {
            LARGE_INTEGER t = InMs(16 * (i + 1));
            NTSTATUS st = KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t);
            (st == STATUS_WAIT_0 ? satisfied : timedOut)++;
        }));
    LARGE_INTEGER half = InMs(16 * kWaiters / 2);
    KeDelayExecutionThread(KernelMode, FALSE, &half);
    KeSetEvent(&ev, 0, FALSE);
    for (PKTHREAD t : threads) JoinThread(t);
    EXPECT_EQ(satisfied + timedOut, kWaiters);
    EXPECT_GT(satisfied.load(), 0);
    EXPECT_GT(timedOut.load(), 0);
    EXPECT_EQ(KeReadStateEvent(&ev), 1);
}

// The usual synchronous-request pattern: the waiter lets its event go as soon as the wait returns,
// while the thread that set it may still be inside KeSetEvent. (Under the address sanitizer a set
// that touches the event after waking its waiter is reported here.)
TEST_F(ContendedWaits, EventMayGoAsSoonAsItsWaitReturns)
{
    KSEMAPHORE go;
    KeInitializeSemaphore(&go, 0, 1);
    std::atomic<KEVENT *> current{nullptr};
    constexpr int kRounds = 2000;
    PKTHREAD setter = StartThread("setter", [&] {
        for (int i = 0; i < kRounds; ++i) {
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(current.load(), 0, FALSE);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        auto *ev = new KEVENT;
        KeInitializeEvent(ev, i % 2 ? SynchronizationEvent : NotificationEvent, FALSE);
        current = ev;
        KeReleaseSemaphore(&go, 0, 1, FALSE);
        ASSERT_EQ(KeWaitForSingleObject(ev, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        delete ev;
    }
    JoinThread(setter);
}

}  // namespace
