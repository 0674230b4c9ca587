// The dispatcher's semantics: waits, events, semaphores, mutexes, timers, DPCs, IRQL, virtual time.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/internal.h"
#include "standin/iomgr.h"
#include "machine_test.h"

using namespace standin;

namespace {

// Each test runs on a MachineTest machine. M().Now() is compared against counts of 10000 per
// millisecond, so machine time is in 100 ns units, the same unit as the time-outs given to waits.
class Dispatcher : public MachineTest {};

// A thread that is not a system thread (a user process's thread as the kernel sees it).
PKTHREAD UserThread(const std::string &name, std::function<void()> body)
{
    // The false argument is what the mutex tests rely on. A thread made this way may end while
    // owning a mutex, and the mutex is then abandoned; a system thread ending that way is caught
    // instead.
    return CreateThread(SystemProcess(), name, std::move(body), false);
}

// One case: the events set before a zero time-out WaitAny on four events, and the status that wait
// must return.
struct WaitAnyCase {
    std::vector<int> signalled;  // indexes set before the wait
    NTSTATUS expected;
};

TEST_F(Dispatcher, WaitAnyReturnsTheLowestSignalledIndex)
{
    // Trace {3, 1}: events 3 and 1 are both signalled, and the wait returns STATUS_WAIT_0 + 1. The
    // lowest index wins, not the one set first. With {} nothing is signalled, and the zero
    // time-out gives STATUS_TIMEOUT at once.
    const WaitAnyCase cases[] = {
        {{0}, STATUS_WAIT_0},
        {{2}, STATUS_WAIT_0 + 2},
        {{3, 1}, STATUS_WAIT_0 + 1},
        {{1, 2, 3}, STATUS_WAIT_0 + 1},
        {{}, STATUS_TIMEOUT},
    };
    for (const auto &c : cases) {
        // Fresh events are made for every case, so a set from one case cannot leak into the next.
        // Notification events stay signalled after the wait, which does not matter for a single
        // poll.
        KEVENT ev[4];
        for (auto &e : ev) KeInitializeEvent(&e, NotificationEvent, FALSE);
        for (int i : c.signalled) KeSetEvent(&ev[i], 0, FALSE);
        PVOID objs[4] = {&ev[0], &ev[1], &ev[2], &ev[3]};
        KWAIT_BLOCK blocks[4];
        // A zero relative time-out makes the wait a poll: it reports the current state without
        // blocking.
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForMultipleObjects(4, objs, WaitAny, Executive, KernelMode, FALSE, &zero, blocks), c.expected);
    }
}

TEST_F(Dispatcher, WaitAnyWokenLaterReportsTheIndexThatWasSignalled)
{
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    NTSTATUS got = -1;
    // The waiter has no time-out, so it can only return through the set of b below.
    PKTHREAD t = StartThread("waiter", [&] {
        PVOID objs[2] = {&a, &b};
        got = KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    // The delay lets the waiter reach its wait before b is set, so this checks the index reported
    // by a wake-up rather than by a poll.
    LARGE_INTEGER d = RelativeMs(5);
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    KeSetEvent(&b, 0, FALSE);
    JoinThread(t);
    // b sits at index 1 of objs, hence STATUS_WAIT_0 + 1.
    EXPECT_EQ(got, STATUS_WAIT_0 + 1);
    EXPECT_EQ(KeReadStateEvent(&b), 0) << "a synchronization event resets when it satisfies a wait";
}

TEST_F(Dispatcher, WaitAllNeedsEveryObjectAtOnce)
{
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objs[2] = {&a, &b};
    LARGE_INTEGER zero{};
    KeSetEvent(&a, 0, FALSE);
    // Only a is signalled, so the all-or-nothing rule makes the poll time out.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "a failed WaitAll consumes nothing";
    KeSetEvent(&b, 0, FALSE);
    // With both events set the WaitAll is satisfied. Both synchronization events are consumed
    // together, so their states sum to 0.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&a) + KeReadStateEvent(&b), 0);
}

// A case gives the event type, the number of threads that wait on it, and how many of them one set
// must release.
struct EventCase {
    EVENT_TYPE type;
    int waiters;
    int expectedReleased;
};

TEST_F(Dispatcher, EventReleasesOneOrAllWaiters)
{
    const EventCase cases[] = {{SynchronizationEvent, 3, 1}, {NotificationEvent, 3, 3}};
    for (const auto &c : cases) {
        KEVENT ev, done;
        KeInitializeEvent(&ev, c.type, FALSE);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        std::atomic<int> released{0};
        std::vector<PKTHREAD> threads;
        for (int i = 0; i < c.waiters; ++i)
            threads.push_back(StartThread("waiter", [&] {
                PVOID objs[2] = {&ev, &done};
                if (KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
                    STATUS_WAIT_0)
                    released++;
            }));
        LARGE_INTEGER d = RelativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &d);  // every waiter is now blocked
        KeSetEvent(&ev, 0, FALSE);
        // The second delay gives the released waiters time to count themselves before released is
        // read.
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        EXPECT_EQ(released.load(), c.expectedReleased) << "event type " << c.type;
        // Setting done releases every waiter still blocked, so the joins below can complete.
        KeSetEvent(&done, 0, FALSE);
        for (PKTHREAD t : threads) JoinThread(t);
    }
}

TEST_F(Dispatcher, SemaphoreCountsAndLimit)
{
    KSEMAPHORE s;
    // The semaphore starts at 0 with a limit of 2.
    KeInitializeSemaphore(&s, 0, 2);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // KeReleaseSemaphore returns the count before the release, which is 0 here.
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeReleaseSemaphore(&s, 0, 2, FALSE);
    // The count is already at its limit of 2, so one more unit exceeds it. The death test runs the
    // statement in a child process, so in this process the count is still 2.
    EXPECT_DEATH(KeReleaseSemaphore(&s, 0, 1, FALSE), "SEMAPHORE_LIMIT_EXCEEDED");
    // These two polls drain the two units, leaving the semaphore at zero.
    KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero);
    KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero);
}

TEST_F(Dispatcher, MutexIsRecursiveForItsOwner)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // The second acquire by the owner succeeds at once: the mutex is recursive for its owner, and
    // the owner must release it once for each acquire.
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    NTSTATUS other = 0;
    // The poll comes from another thread, so recursion does not apply to it, and it times out
    // while the mutex is held.
    RunOnThread("other", [&] { other = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero); });
    EXPECT_EQ(other, STATUS_TIMEOUT);
    KeReleaseMutex(&m, FALSE);
    RunOnThread("other", [&] { other = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero); });
    EXPECT_EQ(other, STATUS_TIMEOUT) << "still held once";
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    // After the two releases this thread no longer owns the mutex, so a third release is caught as
    // a release by a non-owner.
    EXPECT_DEATH(KeReleaseMutex(&m, FALSE), "THREAD_NOT_MUTEX_OWNER");
}

TEST_F(Dispatcher, MutexIsAbandonedWhenItsOwnerEnds)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    // A system thread may not end owning a mutex; any other thread's is abandoned.
    JoinThread(UserThread("owner", [&] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr); }));
    // The next owner gets the mutex with STATUS_ABANDONED_WAIT_0 and still owns it. The status is
    // the only sign that the previous owner ended while holding it.
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_ABANDONED_WAIT_0);
    EXPECT_FALSE(m.Abandoned) << "the new owner clears the abandoned state";
    KeReleaseMutex(&m, FALSE);
    // Once the new owner has released the mutex, a later acquire is an ordinary STATUS_SUCCESS.
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeReleaseMutex(&m, FALSE);
}

TEST_F(Dispatcher, AbandonedMutexWakesAWaiterWithTheAbandonedStatus)
{
    KMUTEX m;
    KEVENT taken, release;
    KeInitializeMutex(&m, 0);
    KeInitializeEvent(&taken, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    // The owner takes the mutex, says so through taken, and then holds it until release is set.
    // Ending after that wait abandons the mutex.
    PKTHREAD owner = UserThread("owner", [&] {
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&taken, 0, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    });
    KeWaitForSingleObject(&taken, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS got = 0;
    // never is never set, so the waiter can only be satisfied by the mutex at index 1. The waiter
    // gives the mutex back before it ends.
    PKTHREAD waiter = StartThread("waiter", [&] {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        PVOID objs[2] = {&never, &m};
        got = KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        KeReleaseMutex(&m, FALSE);
    });
    KeSetEvent(&release, 0, FALSE);
    JoinThread(owner);
    JoinThread(waiter);
    // The abandoned status carries the index the same way STATUS_WAIT_0 does: index 1 gives
    // STATUS_ABANDONED_WAIT_0 + 1.
    EXPECT_EQ(got, STATUS_ABANDONED_WAIT_0 + 1);
}

// A test's routine runs on a thread that has let go of the last mutex it held, outside the
// machine's locks: while it waits there, another thread takes that mutex.
TEST_F(Dispatcher, TheReleaseRoutineRunsOnceTheThreadHoldsNoMutex)
{
    KMUTEX outer, inner;
    KEVENT otherDone;
    KeInitializeMutex(&outer, 0);
    KeInitializeMutex(&inner, 0);
    KeInitializeEvent(&otherDone, NotificationEvent, FALSE);
    PKTHREAD self = KeGetCurrentThread();
    int runs = 0;
    // The routine checks the thread because the other thread's own release of outer also ends that
    // thread's last mutex. Only this thread's call is counted and waits.
    OnLastMutantReleased([&] {
        if (KeGetCurrentThread() != self) return;
        runs++;
        // The other thread can take outer only if outer has really been released and no machine
        // lock is held while the routine runs. Otherwise the wait on otherDone would never finish.
        PKTHREAD other = StartThread("other", [&] {
            KeWaitForSingleObject(&outer, Executive, KernelMode, FALSE, nullptr);
            KeReleaseMutex(&outer, FALSE);
            KeSetEvent(&otherDone, 0, FALSE);
        });
        KeWaitForSingleObject(&otherDone, Executive, KernelMode, FALSE, nullptr);
        JoinThread(other);
    });
    KeWaitForSingleObject(&outer, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&inner, Executive, KernelMode, FALSE, nullptr);
    // inner is taken twice, so it must be released twice before this thread stops holding it.
    KeWaitForSingleObject(&inner, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&inner, FALSE);
    KeReleaseMutex(&inner, FALSE);
    // After both releases of inner this thread still holds outer, so it still holds a mutex and
    // the routine has not run.
    EXPECT_EQ(runs, 0) << "the outer mutex is still held";
    KeReleaseMutex(&outer, FALSE);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(KeReadStateMutex(&outer), 1) << "taken and given back meanwhile";
    // Clearing the routine keeps it from running in later tests.
    OnLastMutantReleased(nullptr);
}

TEST_F(Dispatcher, PeriodicTimerFiresOncePerPeriodOverAVirtualSecond)
{
    struct Case {
        // The resolution is in 100 ns units: 10000 is 1 ms and 156250 is 15.625 ms.
        ULONG resolution;  // 100 ns
        LONG periodMs;
        int expected;
    };
    // The expected count is 1000 ms divided by the period: 1000/1 = 1000 and 1000/10 = 100. With
    // the coarse 15.625 ms clock, 1000/125 = 8.
    const Case cases[] = {{10000, 1, 1000}, {10000, 10, 100}, {156250, 125, 8}};
    for (const auto &c : cases) {
        ExSetTimerResolution(c.resolution, TRUE);
        KTIMER timer;
        KDPC dpc;
        std::atomic<int> fired{0};
        KeInitializeTimerEx(&timer, NotificationTimer);
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { (*static_cast<std::atomic<int> *>(ctx))++; }, &fired);
        LONGLONG start = M().Now();
        LARGE_INTEGER due;
        // The first expiry comes one period after the set, and KeSetTimerEx then repeats it every
        // periodMs milliseconds.
        due.QuadPart = -(LONGLONG)c.periodMs * 10000;
        KeSetTimerEx(&timer, due, c.periodMs, &dpc);
        LARGE_INTEGER second = RelativeMs(1000);
        second.QuadPart += 1;  // just past the last expiry
        KeDelayExecutionThread(KernelMode, FALSE, &second);
        KeCancelTimer(&timer);
        // The flush lets every DPC already queued run before fired is read, so late runs are
        // counted.
        KeFlushQueuedDpcs();
        // A tolerance of 1 allows for an expiry that falls on either side of the one-second mark.
        EXPECT_NEAR(fired.load(), c.expected, 1) << "period " << c.periodMs << " ms";
        EXPECT_GE(M().Now() - start, 10000000);
        // This gives back the resolution request, so each case, and the next test, starts from the
        // default clock.
        ExSetTimerResolution(0, FALSE);
    }
}

// A held periodic timer: its next expiry comes late by the hold and the period goes on from there;
// timers of other periods, and one-shot timers, keep their times.
TEST_F(Dispatcher, AHeldPeriodicTimerFiresLateOnceAndKeepsItsPeriodFromThere)
{
    ExSetTimerResolution(10000, TRUE);
    struct Fired {
        LONGLONG start = 0;
        std::mutex lock;
        std::vector<LONGLONG> ms;
    };
    auto record = [](PKDPC, PVOID ctx, PVOID, PVOID) {
        auto *f = static_cast<Fired *>(ctx);
        std::lock_guard<std::mutex> g(f->lock);
        // The time is recorded in whole milliseconds since the start; the division rounds down.
        f->ms.push_back((LONGLONG(KeQueryInterruptTime()) - f->start) / 10000);
    };
    Fired held, other, once;
    held.start = other.start = once.start = LONGLONG(KeQueryInterruptTime());
    KTIMER heldTimer, otherTimer, onceTimer;
    KDPC heldDpc, otherDpc, onceDpc;
    KeInitializeTimerEx(&heldTimer, NotificationTimer);
    KeInitializeTimerEx(&otherTimer, NotificationTimer);
    KeInitializeTimerEx(&onceTimer, NotificationTimer);
    KeInitializeDpc(&heldDpc, record, &held);
    KeInitializeDpc(&otherDpc, record, &other);
    KeInitializeDpc(&onceDpc, record, &once);
    // The held timer is due at 1 ms with a 1 ms period, and the other timer at 2 ms with a 2 ms
    // period.
    KeSetTimerEx(&heldTimer, RelativeMs(1), 1, &heldDpc);
    KeSetTimerEx(&otherTimer, RelativeMs(2), 2, &otherDpc);
    LARGE_INTEGER t = RelativeMs(4);  // the 1 ms timer has fired at 4 ms and is due at 5
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    // Set at 4 ms, the one-shot timer is due at 6 ms; the hold below must not move it.
    KeSetTimer(&onceTimer, RelativeMs(2), &onceDpc);
    // Only heldTimer has a 1 ms period, so one timer is held, for 5 ms (5 * 10000 in 100 ns
    // units). Its expiry due at 5 ms moves to 10 ms, and it fires every 1 ms from there.
    EXPECT_EQ(HoldPeriodicTimers(1, 5 * 10000), 1u);
    t = RelativeMs(9);
    KeDelayExecutionThread(KernelMode, FALSE, &t);  // to 13 ms, with the expiries due then
    KeCancelTimer(&heldTimer);
    KeCancelTimer(&otherTimer);
    KeFlushQueuedDpcs();
    // The held timer fires at 1 to 4 ms, then nothing until 10 ms after the 5 ms hold, then 11, 12
    // and 13. The 2 ms timer keeps its even times and the one-shot timer keeps 6.
    EXPECT_EQ(held.ms, (std::vector<LONGLONG>{1, 2, 3, 4, 10, 11, 12, 13}));
    EXPECT_EQ(other.ms, (std::vector<LONGLONG>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(once.ms, (std::vector<LONGLONG>{6}));
    // Once cancelled, heldTimer is no longer queued, so the same hold finds nothing to hold.
    EXPECT_EQ(HoldPeriodicTimers(1, 10000), 0u) << "a cancelled timer is not held";
    ExSetTimerResolution(0, FALSE);
}

// A ride-along device timer fires at its own time, or with the first other timer or wait time-out
// that expires before it (its DPC queued ahead of that timer's), and never by itself early.
TEST_F(Dispatcher, RideAlongDeviceTimerFiresWithTheFirstOtherExpiry)
{
    enum class Other { None, Timer, TimeOut, LaterTimer };
    struct Case {
        Other other;
        bool rideAlong;
        // A case gives the other expiry (if any), whether the device timer rides along, and when
        // the device DPC is expected to run.
        LONGLONG expectedMs;  // when the device timer's DPC ran
    };
    // Traces: with nothing else, the device timer runs at its own 10 ms. An other timer or wait
    // time-out at 3 ms carries a ride-along device timer along at 3 ms. An other timer due at 20
    // ms comes after 10, so 10 stands. Without ride-along it is always 10.
    const Case cases[] = {
        {Other::None, true, 10},   {Other::Timer, true, 3},       {Other::TimeOut, true, 3},
        {Other::LaterTimer, true, 10}, {Other::Timer, false, 10}, {Other::TimeOut, false, 10},
    };
    ExSetTimerResolution(10000, TRUE);  // the other expiries at 3 ms, not at the next 15.6 ms tick
    for (const auto &c : cases) {
        struct Seen {
            std::atomic<LONGLONG> device{-1};
            std::atomic<int> order{0}, deviceOrder{0}, otherOrder{0};
        } seen;
        KTIMER device, other;
        KDPC deviceDpc, otherDpc;
        KeInitializeTimerEx(&device, NotificationTimer);
        KeInitializeTimerEx(&other, NotificationTimer);
        KeInitializeDpc(
            &deviceDpc,
            [](PKDPC, PVOID ctx, PVOID, PVOID) {
                auto *s = static_cast<Seen *>(ctx);
                // Only the first run is recorded. order gives the sequence in which the two DPCs
                // ran.
                if (s->device.load() < 0) {
                    s->device = LONGLONG(KeQueryInterruptTime());
                    s->deviceOrder = ++s->order;
                }
            },
            &seen);
        KeInitializeDpc(
            &otherDpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { static_cast<Seen *>(ctx)->otherOrder = ++static_cast<Seen *>(ctx)->order; },
            &seen);
        LONGLONG start = LONGLONG(KeQueryInterruptTime());
        // The device timer is due at 10 ms, and c.rideAlong decides whether an earlier expiry may
        // carry it along.
        SetDeviceTimer(&device, 10 * 10000, &deviceDpc, c.rideAlong);
        if (c.other == Other::Timer) KeSetTimer(&other, RelativeMs(3), &otherDpc);
        if (c.other == Other::LaterTimer) KeSetTimer(&other, RelativeMs(20), &otherDpc);
        if (c.other == Other::TimeOut) {
            LARGE_INTEGER t = RelativeMs(3);
            // This wait's own 3 ms time-out is the other expiry in the TimeOut cases.
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
        // The 12 ms reaches past the device timer's 10 ms, so the device DPC has run in every case
        // before the timers are cancelled.
        LARGE_INTEGER rest = RelativeMs(12);
        KeDelayExecutionThread(KernelMode, FALSE, &rest);
        KeCancelTimer(&device);
        KeCancelTimer(&other);
        KeFlushQueuedDpcs();
        // This label for failure messages is built from the case's fields: {Other::Timer, false}
        // gives 1 * 2 + 1 = 3.
        const int at = int(c.other) * 2 + (c.rideAlong ? 0 : 1);
        ASSERT_GE(seen.device.load(), 0) << "case " << at;
        EXPECT_EQ((seen.device.load() - start) / 10000, c.expectedMs) << "case " << at;
        if (c.other == Other::Timer && c.rideAlong) {
            // When the device timer rides along with the other timer, its DPC is queued ahead of
            // the other timer's, so its order number is lower.
            EXPECT_LT(seen.deviceOrder.load(), seen.otherOrder.load()) << "the device looks before the other DPC runs";
        }
    }
    ExSetTimerResolution(0, FALSE);
}

TEST_F(Dispatcher, TimerWithoutDpcIsWaitableAndKeepsItsState)
{
    KTIMER t;
    KeInitializeTimerEx(&t, NotificationTimer);
    LARGE_INTEGER due = RelativeMs(50);
    // KeSetTimer returns whether the timer was already queued: FALSE the first time, TRUE when the
    // timer is set again before it expires.
    EXPECT_FALSE(KeSetTimer(&t, due, nullptr));
    EXPECT_TRUE(KeSetTimer(&t, due, nullptr)) << "re-setting reports it was queued";
    LONGLONG start = M().Now();
    // With no DPC the timer is used only as a waitable object. The wait ends when its 50 ms due
    // time passes.
    EXPECT_EQ(KeWaitForSingleObject(&t, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_GE(M().Now() - start, 50 * 10000);
    // A notification timer stays signalled after the wait it satisfied.
    EXPECT_TRUE(KeReadStateTimer(&t));
    // An expired timer is no longer queued, so cancelling it returns FALSE.
    EXPECT_FALSE(KeCancelTimer(&t));
}

TEST_F(Dispatcher, DpcQueuedTwiceRunsOnce)
{
    KDPC dpc;
    std::atomic<int> runs{0};
    KeInitializeDpc(&dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { (*static_cast<std::atomic<int> *>(ctx))++; }, &runs);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // nothing runs until we lower again? DPC threads are separate
    // A DPC queued from DISPATCH_LEVEL may already run on a DPC thread, so the check also accepts
    // a DPC that has already run once.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr) || runs.load() == 1);
    KeLowerIrql(old);
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs.load(), 1);

    // Hold the DPC threads busy so the second insert meets the DPC still queued.
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    struct Ctx {
        KSPIN_LOCK *lock;
    } ctx{&lock};
    // Two blockers are queued, one for each DPC thread. Each spins on the lock this thread holds,
    // so no DPC thread reaches dpc until the lock is released.
    KDPC blockers[2];
    for (auto &b : blockers)
        KeInitializeDpc(
            &b,
            [](PKDPC, PVOID c, PVOID, PVOID) {
                auto *x = static_cast<Ctx *>(c);
                KeAcquireSpinLockAtDpcLevel(x->lock);
                KeReleaseSpinLockFromDpcLevel(x->lock);
            },
            &ctx);
    KeAcquireSpinLock(&lock, &old);
    KeInsertQueueDpc(&blockers[0], nullptr, nullptr);
    KeInsertQueueDpc(&blockers[1], nullptr, nullptr);
    // The first insert queues dpc behind the blockers. The second finds it still queued, returns
    // FALSE, and adds no run.
    bool first = KeInsertQueueDpc(&dpc, nullptr, nullptr);
    bool second = KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeReleaseSpinLock(&lock, old);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second) << "a queued DPC is not queued again";
    // 2 is the run from the first half plus the single run from the two inserts.
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(Dispatcher, RemoveQueueDpcTakesItBack)
{
    KDPC dpc;
    std::atomic<int> runs{0};
    KeInitializeDpc(&dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { (*static_cast<std::atomic<int> *>(ctx))++; }, &runs);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KDPC blockers[2];
    for (auto &b : blockers)
        KeInitializeDpc(
            &b,
            [](PKDPC, PVOID c, PVOID, PVOID) {
                KeAcquireSpinLockAtDpcLevel(static_cast<KSPIN_LOCK *>(c));
                KeReleaseSpinLockFromDpcLevel(static_cast<KSPIN_LOCK *>(c));
            },
            &lock);
    KIRQL old;
    // While the lock is held both DPC threads are stuck in the blockers, so dpc stays queued and
    // can be taken back.
    KeAcquireSpinLock(&lock, &old);
    KeInsertQueueDpc(&blockers[0], nullptr, nullptr);
    KeInsertQueueDpc(&blockers[1], nullptr, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The first remove takes the DPC off the queue. The second finds it gone and returns FALSE, so
    // the routine never runs.
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KeReleaseSpinLock(&lock, old);
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(Dispatcher, DpcRunsAtDispatchLevel)
{
    KDPC dpc;
    std::atomic<int> irql{-1};
    KeInitializeDpc(&dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { *static_cast<std::atomic<int> *>(ctx) = KeGetCurrentIrql(); },
                    &irql);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(irql.load(), DISPATCH_LEVEL);
}

// A test's watching routine brackets each DPC routine on its DPC thread, at DISPATCH_LEVEL and
// outside the machine's locks: while it waits before one DPC, another DPC runs on the other thread.
TEST_F(Dispatcher, TheWatchingRoutineBracketsEachDpcAndMayWaitThere)
{
    struct Ctx {
        std::mutex m;
        std::vector<std::string> seen;
        void Note(const std::string &s)
        {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(s);
        }
        KDPC first, second;
        std::atomic<bool> secondDone{false};
    } ctx;
    // Both DPCs share ctx as their context, so the watcher can recognise them and ignore other
    // DPCs.
    KeInitializeDpc(&ctx.first, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Ctx *>(c)->Note("first runs"); }, &ctx);
    KeInitializeDpc(&ctx.second, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Ctx *>(c)->Note("second runs"); }, &ctx);
    OnDpcRoutine([&ctx](PKDPC dpc, PVOID context, bool entering) {
        // The watcher sees every DPC, so it acts only on these two.
        if (context != &ctx) return;
        const char *name = dpc == &ctx.first ? "first" : "second";
        ctx.Note(std::string(entering ? "enter " : "leave ") + name +
                 (KeGetCurrentIrql() == DISPATCH_LEVEL ? "" : " below DISPATCH_LEVEL"));
        if (dpc == &ctx.second && !entering) ctx.secondDone = true;
        // Entering the first DPC, the watcher queues the second one and then spins. The second can
        // finish only on the other DPC thread, which shows the watcher runs outside the machine's
        // locks.
        if (dpc == &ctx.first && entering) {
            KeInsertQueueDpc(&ctx.second, nullptr, nullptr);
            // Machine time stands still while this DPC thread waits: the bound is the host's, short of the
            // machine's watchdog.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!ctx.secondDone && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
            if (!ctx.secondDone) ADD_FAILURE() << "the second DPC did not run while the first one's watcher waited";
        }
    });
    KeInsertQueueDpc(&ctx.first, nullptr, nullptr);
    KeFlushQueuedDpcs();
    // Once the watcher is removed, the first DPC runs again with no brackets around it, which
    // accounts for the final "first runs" in want.
    OnDpcRoutine(nullptr);
    KeInsertQueueDpc(&ctx.first, nullptr, nullptr);
    KeFlushQueuedDpcs();
    const std::vector<std::string> want = {"enter first", "enter second", "second runs", "leave second",
                                           "first runs", "leave first", "first runs"};
    EXPECT_EQ(ctx.seen, want);
}

TEST_F(Dispatcher, IllegalCallsAtDispatchLevelAreCaught)
{
    struct Case {
        const char *name;
        std::function<void()> call;
    };
    // Each case is a call that is not allowed at DISPATCH_LEVEL: a blocking wait, a sleep, paged
    // pool, and paged code.
    const Case cases[] = {
        {"wait", [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, FALSE);
             KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
         }},
        {"sleep", [] {
             LARGE_INTEGER d = RelativeMs(1);
             KeDelayExecutionThread(KernelMode, FALSE, &d);
         }},
        {"paged pool", [] { ExAllocatePoolWithTag(PagedPool, 16, 'tseT'); }},
        {"paged code", [] { PAGED_CODE(); }},
    };
    for (const auto &c : cases) {
        // The IRQL is raised inside the death-test statement, so only the child process runs at
        // DISPATCH_LEVEL, and this process stays at PASSIVE_LEVEL for the next case.
        EXPECT_DEATH(
            {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                c.call();
            },
            "IRQL_NOT_LESS_OR_EQUAL")
            << c.name;
    }
    // A zero time-out poll is allowed at DISPATCH_LEVEL.
    KEVENT e;
    // The event starts signalled (TRUE), so the zero time-out poll below succeeds rather than
    // timing out.
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeLowerIrql(old);
}

TEST_F(Dispatcher, SpinLockRaisesIrqlAndCatchesAForeignRelease)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The level returned through old is the one the release must restore. This thread ran at
    // PASSIVE_LEVEL.
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&lock, &h);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&h);

    // A holder thread takes the lock and spins forever. This thread then releases a lock it does
    // not own, and that foreign release is what the death message names.
    EXPECT_DEATH(
        {
            std::atomic<bool> held{false};
            StartThread("holder", [&] {
                KIRQL o;
                KeAcquireSpinLock(&lock, &o);
                held = true;
                for (;;) YieldProcessor();
            });
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!held && std::chrono::steady_clock::now() < giveUp) YieldProcessor();
            if (!held) Fatal("the holder thread never took the spin lock");
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeReleaseSpinLockFromDpcLevel(&lock);
        },
        "SPIN_LOCK_NOT_OWNED");
}

TEST_F(Dispatcher, SpinLockExcludesAcrossThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    int counter = 0;
    std::vector<PKTHREAD> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(StartThread("adder", [&] {
            for (int n = 0; n < 20000; ++n) {
                KIRQL o;
                KeAcquireSpinLock(&lock, &o);
                counter++;
                KeReleaseSpinLock(&lock, o);
            }
        }));
    for (PKTHREAD t : threads) JoinThread(t);
    EXPECT_EQ(counter, 80000);
}

TEST_F(Dispatcher, VirtualTimeRunsTenSecondsWithoutWaitingForThem)
{
    auto wallStart = std::chrono::steady_clock::now();
    LONGLONG start = M().Now();
    KTIMER t;
    KeInitializeTimer(&t);
    LARGE_INTEGER due = RelativeMs(10000);
    // The timer is due 10000 ms from now, so machine time must move ten virtual seconds before the
    // wait returns.
    KeSetTimer(&t, due, nullptr);
    KeWaitForSingleObject(&t, Executive, KernelMode, FALSE, nullptr);
    auto wall = std::chrono::steady_clock::now() - wallStart;
    // 10000 ms is 10000 * 10000 units of 100 ns.
    EXPECT_GE(M().Now() - start, 10000LL * 10000);
    // A clock that waited would take the whole ten seconds; how much less it takes is the host's
    // business (a busy host may hold this thread for a while), so only half is asked for here.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count(), 5000);
}

TEST_F(Dispatcher, TimeOutsRelativeAndAbsolute)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    // At a 1 ms resolution the 30 ms and 20 ms time-outs end exactly on time, not at the next
    // 15.625 ms tick.
    ExSetTimerResolution(10000, TRUE);
    LONGLONG start = M().Now();
    LARGE_INTEGER rel = RelativeMs(30);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &rel), STATUS_TIMEOUT);
    // A relative (negative) time-out of 30 ms advances machine time by exactly 30 * 10000.
    EXPECT_EQ(M().Now() - start, 30 * 10000);

    LARGE_INTEGER sys;
    KeQuerySystemTime(&sys);
    LARGE_INTEGER abs;
    // A positive time-out is an absolute system time; 20 ms past the current time lasts exactly 20
    // ms of machine time.
    abs.QuadPart = sys.QuadPart + 20 * 10000;
    start = M().Now();
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &abs), STATUS_TIMEOUT);
    EXPECT_EQ(M().Now() - start, 20 * 10000);
    ExSetTimerResolution(0, FALSE);
}

TEST_F(Dispatcher, DefaultClockResolutionDelaysShortSleeps)
{
    LONGLONG start = M().Now();
    LARGE_INTEGER d = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    // 156250 units of 100 ns is the 15.625 ms tick.
    EXPECT_EQ(M().Now() - start, 156250) << "a 1 ms sleep lasts one 15.625 ms clock tick";
    ExSetTimerResolution(10000, TRUE);
    start = M().Now();
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    // After the 1 ms resolution request, the same sleep lasts at most 2 ms (20000 units).
    EXPECT_LE(M().Now() - start, 20000);
    ExSetTimerResolution(0, FALSE);
}

TEST_F(Dispatcher, DeadlockIsReportedNotHung)
{
    // The only thread waits with no time-out on an event that is never set. The machine must
    // report a deadlock, naming the thread and the kind of object it waits on, instead of hanging.
    EXPECT_DEATH(
        {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            SetThreadName(KeGetCurrentThread(), "stuck main");
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "deadlock(.|\n)*stuck main(.|\n)*notification event");
}

// Past the worker limit an item queued behind items that all wait never runs: the deadlock report
// says that, not only which threads wait.
TEST_F(Dispatcher, DeadlockBehindTheWorkerLimitNamesTheQueuedItem)
{
    // The statics let the capture-less work routines reach the event. Sixteen items wait on
    // release, and the seventeenth, which would set it, is queued behind them once every worker is
    // held.
    EXPECT_DEATH(
        {
            static KEVENT release;
            static WORK_QUEUE_ITEM items[17];
            KeInitializeEvent(&release, NotificationEvent, FALSE);
            for (WORK_QUEUE_ITEM &item : items) {
                if (&item == &items[16]) {
                    ExInitializeWorkItem(&item, [](PVOID) { KeSetEvent(&release, IO_NO_INCREMENT, FALSE); }, nullptr);
                } else {
                    ExInitializeWorkItem(
                        &item, [](PVOID) { KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr); },
                        nullptr);
                }
                ExQueueWorkItem(&item, DelayedWorkQueue);
            }
            KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        },
        "deadlock(.|\n)*1 work item\\(s\\) queued and the worker limit reached: all 16 workers wait");
}

TEST_F(Dispatcher, ThreadObjectsAreWaitableThroughTheirHandles)
{
    HANDLE h = nullptr;
    // The thread routine is a capture-less lambda, so the flag it sets is static and reset before
    // each run.
    static std::atomic<int> ran;
    ran = 0;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID) {
                                       ran = 1;
                                       PsTerminateSystemThread(STATUS_SUCCESS);
                                   },
                                   nullptr),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    // The reference is taken before the handle is closed. The wait and ObDereferenceObject below
    // use the object after the handle is gone.
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // A handle that has been closed is no longer valid, so a second close fails.
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    // A thread object is signalled when the thread ends, so this wait returns once the routine has
    // terminated.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ran.load(), 1);
    ObDereferenceObject(thread);
}

TEST_F(Dispatcher, KernelApcRunsAtTheTargetsNextWait)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    std::atomic<int> apcRanOn{0};
    PKTHREAD t = StartThread("target", [&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); });
    LARGE_INTEGER d = RelativeMs(1);
    // The delay lets the target block in its wait before the APC is queued.
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    // The APC records 1 if it ran on the target thread and 2 if it ran anywhere else.
    QueueApc(t, ApcKind::Kernel, [&] { apcRanOn = KeGetCurrentThread() == t ? 1 : 2; });
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    EXPECT_EQ(apcRanOn.load(), 1);
    KeSetEvent(&e, 0, FALSE);
    JoinThread(t);
}

TEST_F(Dispatcher, UserApcEndsOnlyAnAlertableUserModeWait)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    NTSTATUS alertable = 0, plain = 0;
    std::atomic<int> ran{0};
    PKTHREAD a = StartThread("alertable", [&] { alertable = KeWaitForSingleObject(&e, UserRequest, UserMode, TRUE, nullptr); });
    PKTHREAD b = StartThread("plain", [&] { plain = KeWaitForSingleObject(&e, UserRequest, UserMode, FALSE, nullptr); });
    LARGE_INTEGER d = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    // The two APCs add different amounts, so ran shows which of them ran: 1 means only the
    // alertable thread's APC, 11 means both.
    QueueApc(a, ApcKind::User, [&] { ran++; });
    QueueApc(b, ApcKind::User, [&] { ran += 10; });
    // The alertable user-mode wait ends because of the user APC, with STATUS_USER_APC and without
    // the event being set.
    JoinThread(a);
    EXPECT_EQ(alertable, STATUS_USER_APC);
    EXPECT_EQ(ran.load(), 1);
    KeSetEvent(&e, 0, FALSE);
    // The plain wait ends only once the event is set, and its queued APC never runs.
    JoinThread(b);
    EXPECT_EQ(plain, STATUS_SUCCESS);
    EXPECT_EQ(ran.load(), 1) << "a non-alertable wait does not run user APCs";
}

TEST_F(Dispatcher, WorkItemsRunAtPassiveLevelOnWorkerThreads)
{
    // Two worker threads take items from one queue, so items may run at once and in any order.
    static std::atomic<int> ran, atPassive, onCaller;
    // The work routines are capture-less, so the counters, the caller and the semaphore they use
    // are static.
    static PKTHREAD caller;
    ran = atPassive = onCaller = 0;
    caller = KeGetCurrentThread();
    static KSEMAPHORE done;
    // One semaphore unit per item. Waiting for three units means all three routines have finished
    // their checks.
    KeInitializeSemaphore(&done, 0, 3);
    WORK_QUEUE_ITEM items[3];
    for (auto &item : items)
        ExInitializeWorkItem(
            &item,
            [](PVOID) {
                ran++;
                if (KeGetCurrentIrql() == PASSIVE_LEVEL) atPassive++;
                if (KeGetCurrentThread() == caller) onCaller++;
                KeReleaseSemaphore(&done, 0, 1, FALSE);
            },
            nullptr);
    for (auto &item : items) ExQueueWorkItem(&item, DelayedWorkQueue);
    for (int i = 0; i < 3; ++i) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(atPassive.load(), 3);
    EXPECT_EQ(onCaller.load(), 0);

    // An I/O work item belongs to a device object.
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(IoCreatePlatformDriver(u"workitems"), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    PIO_WORKITEM w = IoAllocateWorkItem(device);
    ASSERT_NE(w, nullptr);
    IoQueueWorkItem(
        w, [](PDEVICE_OBJECT, PVOID) { KeReleaseSemaphore(&done, 0, 1, FALSE); }, DelayedWorkQueue, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Here the routine has already released the semaphore, so it has been entered and the work
    // item may be freed.
    IoFreeWorkItem(w);  // a work item may be freed as soon as its routine has been entered
    IoDeleteDevice(device);
}

// Items that keep every worker waiting do not starve an item queued behind them, which would end
// their waits: as Windows' worker queues, the system starts another worker for it, whether a
// waiting item queued it before the workers were all held or the item came after.
TEST_F(Dispatcher, WorkersHeldInWaitsDoNotStarveAQueuedItem)
{
    static KEVENT release;
    static KSEMAPHORE waiting, left;
    static WORK_QUEUE_ITEM last;
    static std::atomic<bool> queueFromItem;
    // This is the default number of workers; exactly that many held items occupy every worker.
    const unsigned workers = MachineOptions{}.workerThreads;
    for (bool fromItem : {true, false}) {
        SCOPED_TRACE(fromItem ? "queued by a waiting item" : "queued after the workers were all held");
        queueFromItem = fromItem;
        KeInitializeEvent(&release, NotificationEvent, FALSE);
        // The semaphore limit of 64 caps how many worker units can be counted, so the default
        // worker count must not exceed it.
        KeInitializeSemaphore(&waiting, 0, 64);
        KeInitializeSemaphore(&left, 0, 64);
        ExInitializeWorkItem(&last, [](PVOID) { KeSetEvent(&release, IO_NO_INCREMENT, FALSE); }, nullptr);
        std::vector<WORK_QUEUE_ITEM> held(workers);
        for (WORK_QUEUE_ITEM &item : held) {
            ExInitializeWorkItem(
                &item,
                [](PVOID first) {
                    // Only held[0] gets a non-null context, so only the first item queues last,
                    // and only in the fromItem pass. It does so before it waits, while some
                    // workers may still be free.
                    if (first && queueFromItem) ExQueueWorkItem(&last, DelayedWorkQueue);
                    KeReleaseSemaphore(&waiting, 0, 1, FALSE);
                    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
                    KeReleaseSemaphore(&left, 0, 1, FALSE);
                },
                &item == &held[0] ? &item : nullptr);
            ExQueueWorkItem(&item, DelayedWorkQueue);
        }
        // Each held item releases waiting before it waits, so after these waits every worker is
        // running a held item.
        for (unsigned i = 0; i < workers; ++i)
            KeWaitForSingleObject(&waiting, Executive, KernelMode, FALSE, nullptr);
        if (!fromItem) {
            LARGE_INTEGER ms;
            ms.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE, &ms);  // every worker is in its wait by now
            // In this pass last is queued only after every worker is in its wait, so it can run
            // only on a worker started for it.
            ExQueueWorkItem(&last, DelayedWorkQueue);
        }
        LARGE_INTEGER limit;
        // The limit is ten seconds as a relative time: -10 * 10000000 units of 100 ns.
        limit.QuadPart = -10LL * 10000000;
        NTSTATUS st = KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, &limit);
        EXPECT_EQ(st, STATUS_SUCCESS) << "the queued item did not run within ten seconds";
        // On failure release is set here, so the held items still finish and the pass can drain
        // left.
        if (st != STATUS_SUCCESS) KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
        // Every held item releases left after its wait ends, so once these waits return no worker
        // still holds the event or the semaphores before they are set up again.
        for (unsigned i = 0; i < workers; ++i) KeWaitForSingleObject(&left, Executive, KernelMode, FALSE, nullptr);
        if (st != STATUS_SUCCESS) {
            // The item still queued runs now that the workers are free; let it finish before its event is set up again.
            LARGE_INTEGER ms;
            ms.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE, &ms);
        }
    }
}

}  // namespace
