// Seeded lateness: a share of DPCs and timer ticks start late, in virtual time, and the rules Windows
// keeps for them still hold.
#include <algorithm>
#include <mutex>
#include <vector>

#include "kernel/internal.h"
#include "machine_test.h"

using namespace standin;

namespace {

class SeededLateness : public MachineTest {};

constexpr LONGLONG kUs = 10;  // 100 ns units in a microsecond

struct Starts {
    LONGLONG origin = 0;
    std::mutex lock;
    std::vector<LONGLONG> us;  // when each run started, from origin
    static VOID Routine(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *s = static_cast<Starts *>(context);
        std::lock_guard<std::mutex> g(s->lock);
        s->us.push_back((LONGLONG(KeQueryInterruptTime()) - s->origin) / kUs);
    }
};

// A periodic 1 ms timer's DPC under lateness: the timer keeps its period whatever its DPC does; a
// tick that comes while the DPC still waits queues nothing more, so the DPC never runs twice at once.
TEST_F(SeededLateness, TimerTicksStartLateAndKeepTheirPeriod)
{
    struct Case {
        const char *name;
        standin::Lateness lateness;
        std::vector<LONGLONG> starts;  // us
    };
    const Case cases[] = {
        {"off", {}, {1000, 2000, 3000, 4000, 5000, 6000}},
        {"every tick 0.4 ms late", {.ticks = 1, .from = 400 * kUs, .upTo = 400 * kUs},
         {1400, 2400, 3400, 4400, 5400, 6400}},
        {"every tick 1.5 ms late: the next tick finds its DPC waiting", {.ticks = 1, .from = 15000, .upTo = 15000},
         {2500, 4500, 6500}},
        {"driver DPCs late, ticks on time", {.dpcs = 1, .from = 15000, .upTo = 15000},
         {1000, 2000, 3000, 4000, 5000, 6000}},
    };
    ExSetTimerResolution(10000, TRUE);
    for (const auto &c : cases) {
        SetLateness(c.lateness);
        Starts s;
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimerEx(&timer, NotificationTimer);
        KeInitializeDpc(&dpc, Starts::Routine, &s);
        // The first expiry comes at the first clock tick 1 ms from now: times count from 1 ms before it.
        const LONGLONG now = LONGLONG(KeQueryInterruptTime());
        s.origin = (now + 2 * 10000 - 1) / 10000 * 10000 - 10000;
        KeSetTimerEx(&timer, RelativeMs(1), 1, &dpc);
        LARGE_INTEGER until;
        until.QuadPart = -(s.origin + 6 * 10000 - now);
        KeDelayExecutionThread(KernelMode, FALSE, &until);
        KeCancelTimer(&timer);
        KeFlushQueuedDpcs();  // waits for a late one too
        std::vector<LONGLONG> upTo = s.us;
        upTo.erase(std::remove_if(upTo.begin(), upTo.end(), [](LONGLONG us) { return us > 6500; }), upTo.end());
        EXPECT_EQ(upTo, c.starts) << c.name;
    }
    SetLateness({});
    ExSetTimerResolution(0, FALSE);
}

// A late DPC counts as queued until it starts: queued again it is not queued twice, it can be taken
// back, and a flush waits for it.
TEST_F(SeededLateness, ALateDpcIsQueuedOnceUntilItStarts)
{
    SetLateness({.dpcs = 1, .from = 2000 * kUs, .upTo = 2000 * kUs});
    Starts s;
    KDPC dpc;
    KeInitializeDpc(&dpc, Starts::Routine, &s);
    s.origin = LONGLONG(KeQueryInterruptTime());
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "it waits to start, as queued";
    KeFlushQueuedDpcs();
    EXPECT_EQ(s.us, (std::vector<LONGLONG>{2000}));

    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KeFlushQueuedDpcs();
    LARGE_INTEGER later = RelativeMs(5);
    KeDelayExecutionThread(KernelMode, FALSE, &later);
    EXPECT_EQ(s.us.size(), 1u) << "a DPC taken back before its late start never runs";
    EXPECT_EQ(LateDpcs().dpcs, 2u);
    SetLateness({});
}

// A share of DPCs start late by a draw up to the bound, the same draws for the same seed; each
// queued DPC runs once.
TEST_F(SeededLateness, AShareOfDpcsStartLateUpToTheBoundAsTheSeedDraws)
{
    auto run = [](uint64_t seed) {
        SetLateness({.seed = seed, .dpcs = 0.3, .upTo = 2000 * kUs});
        Starts s;
        KDPC dpc;
        KeInitializeDpc(&dpc, Starts::Routine, &s);
        std::vector<LONGLONG> late;
        for (int i = 0; i < 400; ++i) {
            s.origin = LONGLONG(KeQueryInterruptTime());
            EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
            KeFlushQueuedDpcs();
            EXPECT_EQ(s.us.size(), 1u);
            late.push_back(s.us.empty() ? -1 : s.us[0]);
            s.us.clear();
        }
        LateDpcCount count = LateDpcs();
        SetLateness({});
        size_t lateOnes = 0;
        for (LONGLONG us : late) {
            EXPECT_GE(us, 0);
            EXPECT_LE(us, 2000);
            lateOnes += us > 0;
        }
        EXPECT_EQ(count.dpcs, lateOnes);
        EXPECT_GT(lateOnes, 80u);
        EXPECT_LT(lateOnes, 160u);
        EXPECT_LE(count.worst, 2000 * kUs);
        EXPECT_GT(count.worst, 1500 * kUs);
        return late;
    };
    const std::vector<LONGLONG> first = run(7);
    EXPECT_EQ(run(7), first);
    EXPECT_NE(run(8), first);
}

}  // namespace
