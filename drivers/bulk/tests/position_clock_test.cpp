// The position clock on a machine clock moved by hand: outliers, a restart without a rate, reads
// between completions and a stopped clock.
#include <gtest/gtest.h>

#include "machine_test.h"
#include "positionclock.h"
#include "standin/machine.h"

using namespace standin;

namespace {

class PositionClockTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        LARGE_INTEGER f;
        KeQueryPerformanceCounter(&f);
        frequency = f.QuadPart;
    }
    // Moves the performance counter by `ticks`.
    void Pass(LONGLONG ticks) { Machine::Get().AdvanceBy(ticks * 10000000 / frequency); }
    LONGLONG frequency = 0;
};

}  // namespace

TEST_F(PositionClockTest, ARestartWithoutARateLeavesTheClockStopped)
{
    PositionClock clock;
    clock.Restart(0, 2048);
    EXPECT_TRUE(clock.Stopped());
    Pass(frequency / 10);
    clock.Update(2048);
    EXPECT_EQ(clock.Read(), 0);
    EXPECT_EQ(clock.MeasuredRate(), 0);
}

// With a mean interval of 1000 ticks, 1030 ticks are taken as they are and 1031 replaced by the mean
// (after a first completion on time).
TEST_F(PositionClockTest, IntervalsMoreThanThreePercentOffTheMeanAreReplacedByIt)
{
    ASSERT_EQ(frequency % 1000, 0);
    const ULONG frames = 48;
    const ULONG rate = ULONG(frequency * frames / 1000);  // one period = 1000 ticks
    struct Row {
        LONGLONG ticks;
        LONGLONG position;  // right after the update
    } rows[] = {{1000, 96}, {1030, 48 + LONGLONG(1030) * rate / frequency}, {1031, 96}, {960, 96}};
    for (const Row &r : rows) {
        PositionClock clock;
        clock.Restart(rate, frames);
        Pass(1000);
        clock.Update(frames);
        Pass(r.ticks);
        clock.Update(frames);
        EXPECT_EQ(clock.Read(), r.position) << r.ticks;
        EXPECT_EQ(clock.MeasuredRate(), LONGLONG(rate)) << r.ticks;
    }
}

// The first completion after a start comes early (the device's buffer takes the first block at
// once), 4 percent early here, an outlier: the position goes on from where it was read, for no
// more can have played since the start; it does not jump ahead by the time it came early.
TEST_F(PositionClockTest, AnEarlyFirstCompletionMovesThePositionNoFurtherThanItsTime)
{
    ASSERT_EQ(frequency % 1000, 0);
    const ULONG frames = 4800;
    const ULONG rate = ULONG(frequency * frames / 1000);  // one period = 1000 ticks
    PositionClock clock;
    clock.Restart(rate, frames);
    Pass(960);
    const LONGLONG before = clock.Read();
    EXPECT_EQ(before, LONGLONG(960) * rate / frequency);
    clock.Update(frames);
    EXPECT_EQ(clock.Read(), before) << "no jump at the completion";
    Pass(100);
    EXPECT_EQ(clock.Read(), before + LONGLONG(100) * rate / frequency) << "the time since then, at the rate";
}

// Reads never move back: after a completion late by 8 percent (an outlier: the estimate goes back
// to one period past the last one) the position told stands until the estimate passes it, also
// for reads between which no time passes.
TEST_F(PositionClockTest, ThePositionReadNeverMovesBackAfterALateCompletion)
{
    ASSERT_EQ(frequency % 1000, 0);
    const ULONG frames = 4800;
    const ULONG rate = ULONG(frequency * frames / 1000);  // one period = 1000 ticks
    PositionClock clock;
    clock.Restart(rate, frames);
    for (int i = 0; i < 5; ++i) {
        Pass(1000);
        clock.Update(frames);
    }
    Pass(1080);
    LONGLONG last = clock.Read();
    EXPECT_GT(last, LONGLONG(6 * frames));
    clock.Update(frames);
    for (int step = 0; step < 40; ++step) {
        LONGLONG now = clock.Read();
        EXPECT_GE(now, last) << "after " << step * 5 << " ticks";
        last = now;
        Pass(5);
    }
    EXPECT_GT(last, LONGLONG(6 * frames + frames / 10)) << "and goes on";
}

// Steady completions: reads between them stay within one period of the frames reported, and the
// rate estimate follows a device that runs one percent fast.
TEST_F(PositionClockTest, ReadsFollowTheCompletionsWithinOnePeriod)
{
    for (double speed : {1.0, 1.01}) {
        const ULONG frames = 2048, rate = 48000;
        PositionClock clock;
        clock.Restart(rate, frames);
        LONGLONG period = LONGLONG(double(frequency) * frames / rate / speed);
        LONGLONG reported = 0;
        for (int i = 0; i < 300; ++i) {
            Pass(period / 2);
            LONGLONG mid = clock.Read();
            EXPECT_NEAR(double(mid), double(reported) + frames / 2.0, frames) << speed << " at " << i;
            Pass(period - period / 2);
            clock.Update(frames);
            reported += frames;
        }
        EXPECT_NEAR(double(clock.Read()), double(reported), frames / 8.0) << speed;
    }
}

TEST_F(PositionClockTest, AStoppedClockIgnoresUpdatesAndKeepsInterpolating)
{
    PositionClock clock;
    clock.Restart(48000, 480);
    LONGLONG period = frequency / 100;
    for (int i = 0; i < 10; ++i) {
        Pass(period);
        clock.Update(480);
    }
    clock.Stop();
    LONGLONG before = clock.Read();
    clock.Update(480);
    EXPECT_EQ(clock.Read(), before);
    Pass(period);
    EXPECT_NEAR(double(clock.Read()), double(before + 480), 2.0);
}

TEST_F(PositionClockTest, ProgressCountersCountFramesAndRenderPositionsComeFromTheClock)
{
    ProgressCounter capture;
    EXPECT_TRUE(capture.Start(48000, 768));
    capture.Advance(768);
    capture.Advance(10);
    EXPECT_EQ(capture.GetPosition(), 778);
    EXPECT_EQ(capture.GetFrames(), 778);
    EXPECT_TRUE(capture.Start(48000, 768));
    EXPECT_EQ(capture.GetFrames(), 0);

    RenderProgressCounter render;
    EXPECT_TRUE(render.Start(48000, 480));
    Pass(frequency / 100);
    EXPECT_EQ(render.Advance(480), 48000);
    EXPECT_EQ(render.GetFrames(), 480);
    Pass(frequency / 200);
    EXPECT_NEAR(double(render.GetPosition()), 720.0, 2.0);
    render.Stop();
    EXPECT_TRUE(render.Clock().Stopped());
}

// Render blocks are whole packets: 262144 bytes are 2730 2/3 frames of 96 bytes. Each block counts
// the frames that end in it, so three blocks are 8192 frames exactly, and a new start counts afresh.
TEST_F(PositionClockTest, BlocksOfNoWholeFramesCountEveryFrame)
{
    RenderProgressCounter render;
    ASSERT_TRUE(render.Start(44100, 2730));
    const ULONG perBlock[] = {2730, 2731, 2731};
    for (ULONG frames : perBlock) EXPECT_EQ(render.FramesOfBytes(262144, 96), frames);
    EXPECT_EQ(render.FramesOfBytes(48, 96), 0u);
    EXPECT_EQ(render.FramesOfBytes(48, 96), 1u);
    EXPECT_EQ(render.FramesOfBytes(1000, 0), 0u);
    ASSERT_TRUE(render.Start(44100, 2730));
    EXPECT_EQ(render.FramesOfBytes(262144, 96), 2730u) << "a part frame of the last run is not carried on";
    EXPECT_EQ(render.FramesOfBytes(262144, 96), 2731u);
}

// While the device is powered down the position stands; after it the clock goes on as if the held
// time had not passed, so the next completion is an ordinary one (no outlier, the rate kept).
TEST_F(PositionClockTest, AHeldClockStandsAndTheHeldTimeCountsForNothing)
{
    ASSERT_EQ(frequency % 1000, 0);
    const ULONG frames = 48;
    const ULONG rate = ULONG(frequency * frames / 1000);  // one period = 1000 ticks
    PositionClock clock;
    clock.Restart(rate, frames);
    Pass(400);
    clock.Hold();
    const LONGLONG held = clock.Read();
    EXPECT_EQ(held, LONGLONG(400) * rate / frequency);
    Pass(50000);
    EXPECT_EQ(clock.Read(), held) << "no frames play while the device is down";
    clock.Continue();
    EXPECT_EQ(clock.Read(), held);
    Pass(600);
    EXPECT_EQ(clock.Read(), LONGLONG(frames));
    clock.Update(frames);
    EXPECT_EQ(clock.Read(), LONGLONG(frames));
    EXPECT_EQ(clock.MeasuredRate(), LONGLONG(rate));
    Pass(1000);
    clock.Update(frames);
    EXPECT_EQ(clock.Read(), LONGLONG(2 * frames)) << "the mean interval is still one period";
}
