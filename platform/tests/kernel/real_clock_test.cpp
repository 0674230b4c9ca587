// Timers and time-outs on the real clock: every expiry comes, never early and in due order, however
// the timers are set (later or earlier than one pending, from a DPC, cancelled and set again) and
// while every DPC thread is busy; one that comes late shows in the machine's worst wake lateness. No
// lateness bound: the host may be loaded.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/internal.h"
#include "machine_test.h"

using namespace standin;

namespace {

// Each case with the clock trusting the host's timed sleeps and with the punctual clock (its time
// keeper awake for the last stretch before each due time).
class RealClock : public MachineTest, public ::testing::WithParamInterface<bool> {
protected:
    MachineOptions Options() override
    {
        MachineOptions o;
        o.clock = ClockMode::Real;
        o.punctualClock = GetParam();
        return o;
    }
};

// Generous enough for a loaded host; a wake-up that got lost waits for the hour-long guard instead.
constexpr LONGLONG kEventuallyMs = 60000;

LONGLONG InterruptTime() { return (LONGLONG)KeQueryInterruptTime(); }

// A timer whose DPC stamps when it ran and may set another timer from the DPC.
struct Shot {
    KTIMER timer;
    KDPC dpc;
    KEVENT fired;
    LONGLONG due = 0;  // interrupt time it was set for
    std::atomic<LONGLONG> ranAt{0};
    std::atomic<int> runs{0};
    Shot *then = nullptr;  // set from this one's DPC
    LONGLONG thenMs = 0;
    const Shot *earlier = nullptr;  // due before this one: expired when this one's DPC runs
    std::atomic<bool> earlierHadExpired{false};

    Shot()
    {
        KeInitializeTimerEx(&timer, NotificationTimer);
        KeInitializeDpc(&dpc, Ran, this);
        KeInitializeEvent(&fired, NotificationEvent, FALSE);
    }
    void Set(LONGLONG ms)
    {
        due = InterruptTime() + ms * 10000;
        KeSetTimer(&timer, RelativeMs(ms), &dpc);
    }
    // Due `ms` after the interrupt time `from`, as an absolute time: timers set one after the other
    // keep the order of their due times however late the host runs the setting thread.
    void SetAt(LONGLONG from, LONGLONG ms)
    {
        due = from + ms * 10000;
        LARGE_INTEGER at;
        at.QuadPart = SystemTimeBase() + due;
        KeSetTimer(&timer, at, &dpc);
    }
    static VOID Ran(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *s = static_cast<Shot *>(context);
        s->ranAt = InterruptTime();
        s->runs++;
        if (s->earlier) s->earlierHadExpired = KeReadStateTimer(const_cast<PKTIMER>(&s->earlier->timer)) != FALSE;
        if (s->then) s->then->Set(s->thenMs);
        KeSetEvent(&s->fired, IO_NO_INCREMENT, FALSE);
    }
    bool Wait()
    {
        LARGE_INTEGER t = RelativeMs(kEventuallyMs);
        return KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
    }
};

struct SetCase {
    const char *name;
    std::function<void(Shot &, Shot &)> set;  // sets a and b (b may come from a's DPC)
};

// Expiry order is checked by the later timer's DPC finding the earlier timer expired: two DPC threads
// may run the two DPCs at once, in either order, when both fell due before the host ran the clock.
// A timer set after one due later is set from the same moment as that one (absolute times), so a
// host that runs the test late cannot swap their due times.
TEST_P(RealClock, EveryTimerFiresNeverEarlyAndInDueOrder)
{
    const SetCase cases[] = {
        {"b later than a pending a", [](Shot &a, Shot &b) { a.Set(10); b.Set(40); }},
        {"b earlier than a pending a", [](Shot &a, Shot &b) {
             LONGLONG from = InterruptTime();
             b.SetAt(from, 40);
             a.SetAt(from, 10);
         }},
        {"a cancelled and set again earlier", [](Shot &a, Shot &b) {
             LONGLONG from = InterruptTime();
             a.SetAt(from, 60);
             b.SetAt(from, 40);
             KeCancelTimer(&a.timer);
             a.SetAt(from, 5);
         }},
        {"a cancelled and set again later", [](Shot &a, Shot &b) {
             a.Set(5);
             KeCancelTimer(&a.timer);
             a.Set(20);
             b.Set(50);
         }},
        {"b set from a's DPC", [](Shot &a, Shot &b) {
             a.then = &b;
             a.thenMs = 20;
             a.Set(10);
         }},
        {"b set again from a's DPC, earlier than before", [](Shot &a, Shot &b) {
             b.Set(3600 * 1000);
             a.then = &b;
             a.thenMs = 20;
             a.Set(10);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A far timer keeps the clock asleep for an hour unless it is told of the nearer ones.
        Shot guard, a, b;
        b.earlier = &a;
        guard.Set(3600 * 1000);
        c.set(a, b);
        ASSERT_TRUE(a.Wait());
        ASSERT_TRUE(b.Wait());
        KeCancelTimer(&guard.timer);
        KeFlushQueuedDpcs();
        EXPECT_EQ(a.runs.load(), 1);
        EXPECT_EQ(b.runs.load(), 1);
        EXPECT_EQ(guard.runs.load(), 0);
        EXPECT_GE(a.ranAt.load(), a.due);
        EXPECT_GE(b.ranAt.load(), b.due);
        EXPECT_LT(a.due, b.due);
        EXPECT_TRUE(b.earlierHadExpired.load()) << "b expired before a";
    }
}

TEST_P(RealClock, PeriodicTimerAndThreadTimeOutsKeepComing)
{
    Shot guard;
    guard.Set(3600 * 1000);
    KTIMER periodic;
    KDPC dpc;
    struct Count {
        std::atomic<int> n{0};
        KEVENT tenth;
    } count;
    KeInitializeEvent(&count.tenth, NotificationEvent, FALSE);
    KeInitializeTimerEx(&periodic, NotificationTimer);
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID ctx, PVOID, PVOID) {
            auto *c = static_cast<Count *>(ctx);
            if (++c->n == 10) KeSetEvent(&c->tenth, IO_NO_INCREMENT, FALSE);
        },
        &count);
    LONGLONG start = InterruptTime();
    LARGE_INTEGER first = RelativeMs(2);
    KeSetTimerEx(&periodic, first, 2, &dpc);
    // Time-outs of waits that nothing ends, beside the periodic timer.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    for (int i = 0; i < 5; ++i) {
        LONGLONG before = InterruptTime();
        LARGE_INTEGER t = RelativeMs(7);
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
        EXPECT_GE(InterruptTime() - before, 7 * 10000);
    }
    LARGE_INTEGER t = RelativeMs(kEventuallyMs);
    EXPECT_EQ(KeWaitForSingleObject(&count.tenth, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    KeCancelTimer(&periodic);
    KeCancelTimer(&guard.timer);
    KeFlushQueuedDpcs();
    EXPECT_GE(InterruptTime() - start, 10 * 2 * 10000) << "ten periods cannot come early";
}

// Both DPC threads spin in DPCs that end only when a timer has expired and a thread's time-out has
// ended its wait: time must keep moving with no DPC thread free.
TEST_P(RealClock, TimersExpireWhileEveryDpcThreadRunsALongDpc)
{
    ASSERT_EQ(M().Options().dpcThreads, 2u);
    struct Busy {
        KTIMER timer;  // no DPC: only its state is read
        std::atomic<bool> waitEnded{false};
        std::atomic<int> spinning{0};
        std::atomic<bool> gaveUp{false};
        KDPC dpcs[2];
    } busy;
    KeInitializeTimerEx(&busy.timer, NotificationTimer);
    auto spin = [](PKDPC dpc, PVOID ctx, PVOID, PVOID) {
        auto *b = static_cast<Busy *>(ctx);
        bool waitsForTimer = dpc == &b->dpcs[0];
        b->spinning++;
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventuallyMs);
        while (waitsForTimer ? !KeReadStateTimer(&b->timer) : !b->waitEnded.load()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                b->gaveUp = true;
                break;
            }
            std::this_thread::yield();
        }
    };
    for (auto &d : busy.dpcs) KeInitializeDpc(&d, spin, &busy);
    Shot late;  // its DPC can run only once a DPC thread is free again
    KeInsertQueueDpc(&busy.dpcs[0], nullptr, nullptr);
    KeInsertQueueDpc(&busy.dpcs[1], nullptr, nullptr);
    const LONGLONG bothBusyBy = InterruptTime() + kEventuallyMs * 10000;
    while (busy.spinning.load() < 2 && InterruptTime() < bothBusyBy) std::this_thread::yield();
    EXPECT_EQ(busy.spinning.load(), 2) << "both DPC threads took their long DPC";
    LONGLONG set = InterruptTime();
    KeSetTimer(&busy.timer, RelativeMs(5), nullptr);
    late.Set(5);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER t = RelativeMs(10);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    busy.waitEnded = true;
    EXPECT_TRUE(late.Wait());
    KeFlushQueuedDpcs();
    EXPECT_FALSE(busy.gaveUp.load());
    EXPECT_TRUE(KeReadStateTimer(&busy.timer));
    EXPECT_GE(InterruptTime() - set, 10 * 10000);
    EXPECT_GE(late.ranAt.load(), late.due);
    EXPECT_EQ(late.runs.load(), 1);
}

// A time-out that falls due while nothing can expire it (the dispatcher is held up past its due time)
// ends late, and the machine's worst wake lateness and its list of late wakes show it. The dispatcher
// lock is taken before the time-out falls due and held 60 ms past the latest it can fall due, so the
// wait ends at least 40 ms late on any host; when the host ran this thread too late to take the lock
// in time (or the sleeper's wait already ended), a fresh sleeper waits longer.
TEST_P(RealClock, ATimeOutEndedLateShowsInTheWorstWakeLateness)
{
    using Steady = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    bool heldAcross = false;
    for (LONGLONG timeoutMs = 20; !heldAcross; timeoutMs = std::min<LONGLONG>(timeoutMs * 2, 2000)) {
        std::atomic<Steady::time_point> asked{Steady::time_point{}};
        std::atomic<NTSTATUS> waited{STATUS_PENDING};
        PKTHREAD sleeper = StartThread("late sleeper", [&] {
            LARGE_INTEGER t = RelativeMs(timeoutMs);
            asked = Steady::now();  // the wait's due time is no earlier than this plus the time-out
            waited = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
        });
        auto waiting = [&] {
            for (const std::string &line : M().DescribeThreads())
                if (line.find("late sleeper") != std::string::npos && line.find("waiting") != std::string::npos)
                    return true;
            return false;
        };
        const LONGLONG waitingBy = InterruptTime() + kEventuallyMs * 10000;
        while (waited.load() == STATUS_PENDING && !waiting() && InterruptTime() < waitingBy)
            std::this_thread::yield();
        const bool began = waited.load() != STATUS_PENDING || waiting();
        EXPECT_TRUE(began) << "the sleeper never began its wait";
        M().ClearWorstWakeLateness();
        {
            std::lock_guard<std::mutex> held(DispatcherLock());
            const Steady::time_point taken = Steady::now();
            // Its wait began before `taken`, so it falls due before taken + time-out + the clock's
            // resolution (at most 15.625 ms).
            heldAcross = taken < asked.load() + milliseconds(timeoutMs);
            if (heldAcross) std::this_thread::sleep_until(taken + milliseconds(timeoutMs + 60));
        }
        JoinThread(sleeper);
        EXPECT_EQ(waited.load(), STATUS_TIMEOUT);
        if (!began) break;
    }
    EXPECT_GE(M().WorstWakeLateness(), 40 * 10000) << "the time-out ended 44 ms late or more";
    // The list names the thread and when its wait ended.
    bool listed = false;
    for (const Machine::LateWake &w : M().LateWakes())
        listed = listed || (w.who == "late sleeper" && w.late >= 40 * 10000 && w.at - w.late >= 0);
    EXPECT_TRUE(listed);
    M().ClearWorstWakeLateness();
    EXPECT_TRUE(M().LateWakes().empty());
}

// A DPC that takes long (here it stalls 15 ms) is listed beside the late wakes: everything queued
// behind it waited as long. Only a lower bound: a loaded host adds to it.
TEST_P(RealClock, ADpcThatTookLongIsListedBesideTheLateWakes)
{
    struct Long {
        KDPC dpc;
        KEVENT done;
    } l;
    KeInitializeEvent(&l.done, NotificationEvent, FALSE);
    KeInitializeDpc(
        &l.dpc,
        [](PKDPC, PVOID ctx, PVOID, PVOID) {
            KeStallExecutionProcessor(15000);
            KeSetEvent(&static_cast<Long *>(ctx)->done, 0, FALSE);
        },
        &l);
    M().ClearWorstWakeLateness();
    const LONGLONG queued = InterruptTime();
    KeInsertQueueDpc(&l.dpc, nullptr, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&l.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    bool listed = false;
    for (const Machine::LateWake &w : M().LateWakes())
        listed = listed || (w.dpc && w.late >= 15 * 10000 && w.who.rfind("DPC", 0) == 0 && w.at - w.late >= queued);
    EXPECT_TRUE(listed);
}

// Two timers due at the same moment: their DPCs run at once on the two DPC threads (each waits until
// the other has started), whichever thread expired them.
TEST_P(RealClock, TimersDueTogetherRunTheirDpcsOnBothThreads)
{
    struct Pair {
        KTIMER timers[2];
        KDPC dpcs[2];
        std::atomic<int> started{0};
        std::atomic<bool> gaveUp{false};
        KEVENT done;
        std::atomic<int> finished{0};
    } pair;
    KeInitializeEvent(&pair.done, NotificationEvent, FALSE);
    auto meet = [](PKDPC, PVOID ctx, PVOID, PVOID) {
        auto *p = static_cast<Pair *>(ctx);
        p->started++;
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventuallyMs);
        while (p->started.load() < 2) {
            if (std::chrono::steady_clock::now() > giveUp) {
                p->gaveUp = true;
                break;
            }
            std::this_thread::yield();
        }
        if (++p->finished == 2) KeSetEvent(&p->done, IO_NO_INCREMENT, FALSE);
    };
    LARGE_INTEGER at;
    KeQuerySystemTime(&at);
    at.QuadPart += 20 * 10000;  // absolute: the same due time for both
    for (int i = 0; i < 2; ++i) {
        KeInitializeTimerEx(&pair.timers[i], NotificationTimer);
        KeInitializeDpc(&pair.dpcs[i], meet, &pair);
        KeSetTimer(&pair.timers[i], at, &pair.dpcs[i]);
    }
    LARGE_INTEGER t = RelativeMs(2 * kEventuallyMs);
    EXPECT_EQ(KeWaitForSingleObject(&pair.done, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    EXPECT_FALSE(pair.gaveUp.load()) << "the second DPC waited for the first to end";
}

// DPCs that each queue the next one from their routine, with nothing else running to wake a DPC
// thread: every one runs, once, in order.
TEST_P(RealClock, DpcsQueuedFromDpcsAllRun)
{
    constexpr int kLinks = 200;
    struct Chain {
        KDPC dpcs[kLinks];
        std::atomic<int> ran{0};
        std::atomic<bool> outOfOrder{false};
        KEVENT done;
    } chain;
    KeInitializeEvent(&chain.done, NotificationEvent, FALSE);
    auto link = [](PKDPC dpc, PVOID ctx, PVOID, PVOID) {
        auto *c = static_cast<Chain *>(ctx);
        int i = int(dpc - c->dpcs);
        if (c->ran++ != i) c->outOfOrder = true;
        if (i + 1 < kLinks)
            KeInsertQueueDpc(&c->dpcs[i + 1], nullptr, nullptr);
        else
            KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
    };
    for (auto &d : chain.dpcs) KeInitializeDpc(&d, link, &chain);
    KeInsertQueueDpc(&chain.dpcs[0], nullptr, nullptr);
    LARGE_INTEGER t = RelativeMs(kEventuallyMs);
    EXPECT_EQ(KeWaitForSingleObject(&chain.done, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    EXPECT_EQ(chain.ran.load(), kLinks);
    EXPECT_FALSE(chain.outOfOrder.load());
}

// The punctual machine's threads run on as many host processors as the machine has (two), the
// last ones the process may use, where its time keeper keeps one awake; the booting thread gets its
// own processors back at shutdown.
TEST(PunctualMachine, ItsThreadsRunOnTwoHostProcessorsAndTheBootingThreadGetsItsOwnBack)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    MachineOptions o;
    o.clock = ClockMode::Real;
    o.punctualClock = true;
    Machine::Boot(o);
    cpu_set_t inside;
    CPU_ZERO(&inside);
    JoinThread(StartThread("where", [&] { sched_getaffinity(0, sizeof inside, &inside); }));
    Machine::Shutdown();
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
    cpu_set_t last;
    CPU_ZERO(&last);
    int n = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && n < 2; --cpu)
        if (CPU_ISSET(cpu, &before)) CPU_SET(cpu, &last), ++n;
    if (CPU_COUNT(&before) <= 2) last = before;  // nothing to choose from
    EXPECT_TRUE(CPU_EQUAL(&inside, &last));
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Clock, RealClock, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Punctual" : "HostSleeps"; });
