// Rules of the kernel that catch driver bugs at the point they happen: timers and DPCs in memory
// being freed, paged pool at DISPATCH_LEVEL, mutexes held past a thread or a work item, and the
// watchdogs that turn a spinning thread or an endless wait into a report instead of a hang.
#include <chrono>
#include <functional>
#include <thread>

#include "kernel/internal.h"
#include "machine_test.h"
#include "standin/iomgr.h"

using namespace standin;

namespace {

class KernelRules : public MachineTest {};

VOID NothingDpc(PKDPC, PVOID, PVOID, PVOID) {}

TEST_F(KernelRules, FreeingMemoryThatHoldsASetTimerOrItsDpcIsFatal)
{
    struct Holder {
        KTIMER timer;
        KDPC dpc;
    };
    struct Case {
        const char *name;
        bool timerInside;
        const char *message;
    } cases[] = {
        {"timer in the block", true, "TIMER_OR_DPC_INVALID: a pool free frees memory holding a set timer"},
        {"its DPC in the block", false, "TIMER_OR_DPC_INVALID: a pool free frees memory holding the DPC"},
    };
    for (auto &c : cases) {
        EXPECT_DEATH({
            auto *h = static_cast<Holder *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Holder), 'tseT'));
            static KTIMER outside;
            PKTIMER t = c.timerInside ? &h->timer : &outside;
            KeInitializeTimer(t);
            KeInitializeDpc(&h->dpc, NothingDpc, nullptr);
            KeSetTimer(t, RelativeMs(1000), &h->dpc);
            ExFreePoolWithTag(h, 'tseT');
        }, c.message) << c.name;
    }
}

TEST_F(KernelRules, FreeingMemoryAfterCancellingItsTimerIsFine)
{
    struct Holder {
        KTIMER timer;
        KDPC dpc;
    };
    auto *h = static_cast<Holder *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Holder), 'tseT'));
    KeInitializeTimer(&h->timer);
    KeInitializeDpc(&h->dpc, NothingDpc, nullptr);
    KeSetTimer(&h->timer, RelativeMs(1000), &h->dpc);
    EXPECT_TRUE(KeCancelTimer(&h->timer));
    ExFreePoolWithTag(h, 'tseT');
}

TEST_F(KernelRules, DeletingADeviceWhoseExtensionHoldsASetTimerIsFatal)
{
    EXPECT_DEATH({
        PDRIVER_OBJECT driver = IoCreatePlatformDriver(u"timers");
        PDEVICE_OBJECT dev;
        IoCreateDevice(driver, sizeof(KTIMER), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
        auto *t = static_cast<PKTIMER>(dev->DeviceExtension);
        KeInitializeTimer(t);
        KeSetTimer(t, RelativeMs(1000), nullptr);
        IoDeleteDevice(dev);
    }, "TIMER_OR_DPC_INVALID: IoDeleteDevice frees memory holding a set timer");
}

TEST_F(KernelRules, AnIoWorkItemNotAllocatedForItsDriversObjectIsFatalWhenQueued)
{
    // The system keeps the item's object referenced while the routine runs: IoQueueWorkItem needs a
    // device object, IoQueueWorkItemEx a device or a driver object.
    struct Case {
        const char *name;
        bool driverObject;  // else no object
        bool ex;
        const char *message;
    } cases[] = {
        {"no object", false, false, "IoQueueWorkItem on a work item allocated for .*, which is not a device object"},
        {"driver object", true, false, "IoQueueWorkItem on a work item allocated for .*, which is not a device object"},
        {"no object, Ex", false, true,
         "IoQueueWorkItemEx on a work item allocated for .*, which is not a device or driver object"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH({
            PVOID object = c.driverObject ? IoCreatePlatformDriver(u"workitems") : nullptr;
            PIO_WORKITEM w = IoAllocateWorkItem(static_cast<PDEVICE_OBJECT>(object));
            if (c.ex)
                IoQueueWorkItemEx(w, [](PVOID, PVOID, PIO_WORKITEM) {}, DelayedWorkQueue, nullptr);
            else
                IoQueueWorkItem(w, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
        }, c.message);
    }
}

TEST_F(KernelRules, PagedPoolFreedAtDispatchLevelIsFatal)
{
    void *p = ExAllocatePoolWithTag(PagedPool, 16, 'tseT');
    EXPECT_DEATH({
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExFreePoolWithTag(p, 'tseT');
    }, "IRQL_NOT_LESS_OR_EQUAL: paged pool free at IRQL 2");
    ExFreePoolWithTag(p, 'tseT');
}

TEST_F(KernelRules, ASystemThreadThatEndsOwningAMutexIsFatal)
{
    EXPECT_DEATH({
        static KMUTEX m;
        KeInitializeMutex(&m, 0);
        RunOnThread("owner", [] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr); });
    }, "THREAD_TERMINATE_HELD_MUTEX: system thread \"owner\" ended while it owns a mutex");
}

TEST_F(KernelRules, AWorkItemThatReturnsOwningAMutexIsFatal)
{
    EXPECT_DEATH({
        static KMUTEX m;
        static WORK_QUEUE_ITEM item;
        KeInitializeMutex(&m, 0);
        ExInitializeWorkItem(&item, [](PVOID) { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr); }, nullptr);
        ExQueueWorkItem(&item, DelayedWorkQueue);
        LARGE_INTEGER t = RelativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }, "a work item returned while it owns a mutex");
}

// Takes the locks in the given order on a thread of its own and lets them go again.
void TakeInOrder(std::initializer_list<PKSPIN_LOCK> locks)
{
    std::vector<PKSPIN_LOCK> order(locks);
    JoinThread(StartThread("nester", [order] {
        KIRQL old;
        KeAcquireSpinLock(order[0], &old);
        for (size_t i = 1; i < order.size(); ++i) KeAcquireSpinLockAtDpcLevel(order[i]);
        for (size_t i = order.size(); i-- > 1;) KeReleaseSpinLockFromDpcLevel(order[i]);
        KeReleaseSpinLock(order[0], old);
    }));
}

TEST_F(KernelRules, SpinLocksTakenInOppositeOrdersAreReported)
{
    struct Case {
        const char *name;
        int before[2][3];  // earlier nestings (indexes into the locks; -1 ends one)
        int now[3];
    } cases[] = {
        {"A then B, later B then A", {{0, 1, -1}, {-1}}, {1, 0, -1}},
        {"through a third lock: A then B, B then C, later C then A", {{0, 1, -1}, {1, 2, -1}}, {2, 0, -1}},
        {"inside a longer nesting: A, B, C, later C then B", {{0, 1, 2}, {-1}}, {2, 1, -1}},
    };
    for (auto &c : cases) {
        EXPECT_DEATH(
            {
                KSPIN_LOCK locks[3];
                for (auto &l : locks) KeInitializeSpinLock(&l);
                auto take = [&](const int *seq) {
                    std::vector<PKSPIN_LOCK> order;
                    for (int i = 0; i < 3 && seq[i] >= 0; ++i) order.push_back(&locks[seq[i]]);
                    if (order.size() == 2) TakeInOrder({order[0], order[1]});
                    if (order.size() == 3) TakeInOrder({order[0], order[1], order[2]});
                };
                for (auto &b : c.before)
                    if (b[0] >= 0) take(b);
                take(c.now);
            },
            "lock-order inversion")
            << c.name;
    }
}

TEST_F(KernelRules, ConsistentSpinLockOrdersTriesAndReinitialisedLocksAreNotReported)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    TakeInOrder({&a, &b});
    TakeInOrder({&a, &b});
    TakeInOrder({&b});
    // A try never waits: holding B while trying A cannot deadlock.
    KIRQL old;
    KeAcquireSpinLock(&b, &old);
    ASSERT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&a));
    KeReleaseSpinLockFromDpcLevel(&a);
    KeReleaseSpinLock(&b, old);
    // The same memory initialised again is a new lock, with no order yet.
    KeInitializeSpinLock(&a);
    TakeInOrder({&b, &a});
    // Released out of order (allowed): the lock still held is the one that orders the next.
    KSPIN_LOCK d, e, f;
    for (PKSPIN_LOCK l : {&d, &e, &f}) KeInitializeSpinLock(l);
    KeAcquireSpinLock(&d, &old);
    KeAcquireSpinLockAtDpcLevel(&e);
    KeReleaseSpinLockFromDpcLevel(&d);
    KeAcquireSpinLockAtDpcLevel(&f);
    KeReleaseSpinLockFromDpcLevel(&f);
    KeReleaseSpinLock(&e, old);
    EXPECT_DEATH(TakeInOrder({&f, &e}), "lock-order inversion");
}

TEST_F(KernelRules, StallingTheProcessorMovesTheClockWithoutSpinning)
{
    ULONGLONG before = KeQueryInterruptTime();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // allowed at any IRQL
    KeStallExecutionProcessor(50);
    KeLowerIrql(old);
    EXPECT_EQ(KeQueryInterruptTime() - before, 500u);
    // A timer that falls due while the processor stalls fires.
    KTIMER t;
    KeInitializeTimer(&t);
    KeSetTimer(&t, RelativeMs(20), nullptr);
    for (int i = 0; i < 40 && !KeReadStateTimer(&t); ++i) KeStallExecutionProcessor(1000);
    EXPECT_TRUE(KeReadStateTimer(&t));
}

TEST_F(KernelRules, TimerResolutionRequestsAreCountedUntilBalanced)
{
    ExSetTimerResolution(10000, TRUE);
    ExSetTimerResolution(20000, TRUE);
    EXPECT_EQ(KernelTimerResolutionRequests(), 2u);
    ExSetTimerResolution(0, FALSE);
    ExSetTimerResolution(0, FALSE);
    EXPECT_EQ(KernelTimerResolutionRequests(), 0u);
}

class Watchdog : public MachineTest {
protected:
    MachineOptions Options() override
    {
        MachineOptions o;
        o.watchdogSeconds = 1;
        o.virtualIdleLimit = 10 * 10000000LL;  // ten virtual seconds
        return o;
    }
};

TEST_F(Watchdog, AThreadThatSpinsWhileTimeStandsStillIsReported)
{
    EXPECT_DEATH({
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        // Polls instead of waiting: virtual time cannot move while it runs.
        RunOnThread("poller", [] {
            while (!KeReadStateEvent(&never)) {
            }
        });
    }, "virtual time has not moved for 1 wall seconds while a machine thread runs(.|\n)*poller");
}

TEST_F(Watchdog, AWaitThatCanNeverEndWhileATimerTicksIsReported)
{
    EXPECT_DEATH({
        static KTIMER tick;
        static KDPC dpc;
        static KEVENT never;
        KeInitializeTimer(&tick);
        KeInitializeDpc(&dpc, NothingDpc, nullptr);
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeSetTimerEx(&tick, RelativeMs(100), 100, &dpc);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    }, "virtual time ran ahead without any thread of the machine's work waking");
}

TEST_F(Watchdog, ALongWaitWithATimeOutIsNotAStuckMachine)
{
    // Two virtual minutes of ticking, but the waiter's own time-out ends it.
    KTIMER tick;
    KDPC dpc;
    KEVENT never;
    KeInitializeTimer(&tick);
    KeInitializeDpc(&dpc, NothingDpc, nullptr);
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeSetTimerEx(&tick, RelativeMs(100), 100, &dpc);
    LARGE_INTEGER t = RelativeMs(120000);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    KeCancelTimer(&tick);
    KeFlushQueuedDpcs();
}

// Host work on the test's own thread (which the machine adopted) holds virtual time still as a poll
// does, and only a poll is reported: the clock read again and again with nothing else the machine
// sees. Host work that stamps the time now and then, or writes the registry (each write stamps its
// key with the time), runs on past the watchdog's time. (The poll comes first: a death test's child
// runs the test again up to it.)
TEST_F(Watchdog, OnTheTestsOwnThreadOnlyAPollIsReported)
{
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, (PWSTR)u"watchdogtest"), STATUS_SUCCESS);
    struct Case {
        const char *name;
        bool poll;
        std::function<void(int)> step;  // the i-th step of the work
    } cases[] = {
        {"a poll of the clock", true, [](int) { KeQueryInterruptTime(); }},
        {"host work with a time stamp every 20 to 90 ms", false,
         [](int i) {
             std::this_thread::sleep_for(std::chrono::milliseconds(20 + i * 37 % 71));
             LARGE_INTEGER now;
             KeQuerySystemTime(&now);
         }},
        {"a run of registry writes", false,
         [](int i) {
             ULONG v = ULONG(i);
             ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"watchdogtest", u"Step", REG_DWORD, &v, sizeof v),
                       STATUS_SUCCESS);
         }},
    };
    auto work = [](const Case &c, std::chrono::seconds wall) {
        const auto until = std::chrono::steady_clock::now() + wall;
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) c.step(i);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.poll) {
            EXPECT_DEATH(work(c, std::chrono::seconds(60)),
                         "virtual time has not moved for 1 wall seconds while a machine thread runs(.|\n)*"
                         "\"main\" \\(process [0-9]+\\): running");
            continue;
        }
        const LONGLONG before = M().Now();
        work(c, std::chrono::seconds(2));  // twice the watchdog's time
        EXPECT_EQ(M().Now(), before) << "virtual time stood still while the work ran";
    }
}

}  // namespace
