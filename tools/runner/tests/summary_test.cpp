// What the runner says about a real-time stream's losses: where each dropout lies on the machine's
// clock and what the host ran late around it. Checked without booting a machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/asio_host/asio_host.h"
#include "sim/asio_host/device_check.h"
#include "summary.h"

namespace {

constexpr LONGLONG kSecond = 10000000;

// A 24-bit stereo segment at 48 kHz whose first byte arrived at `firstAt`: `silence` leading silent
// frames, then the signal from frame `from` on, with the frames of `holes` ({frame index in the
// segment, length}) silent instead of the signal they replace.
sim::N2Device::Decoded Segment(LONGLONG firstAt, uint64_t silence, uint64_t from, uint64_t frames,
                               std::vector<std::pair<uint64_t, uint64_t>> holes = {})
{
    sim::N2Device::Decoded d;
    d.format.channels = 2;
    d.format.subslotBytes = 4;
    d.format.bits = 24;
    d.format.rate = 48000;
    d.firstAt = firstAt;
    for (uint64_t f = 0; f < frames; ++f) {
        bool hole = f < silence;
        for (auto [at, n] : holes) hole = hole || (f >= at && f < at + n);
        for (LONG c = 0; c < 2; ++c)
            d.samples.push_back(hole ? 0 : sim::AsioTestSignalAtDevice(from + f - silence, c, 24));
    }
    return d;
}

TEST(RunnerSummary, EachDropoutIsPlacedOnTheMachineClockFromItsSegmentsStart)
{
    // Segment one: signal 0.. with 100 frames silenced at 1000 (lost); segment two (the stream
    // restarted 4 s later): 480 silent frames, then the signal 300 frames past where the first ended.
    std::vector<sim::N2Device::Decoded> segments = {Segment(1 * kSecond, 0, 0, 2000, {{1000, 100}}),
                                                    Segment(5 * kSecond, 480, 2300, 1480)};
    sim::PlayedCheck c = sim::CheckPlayedSegments(segments, 2);
    EXPECT_EQ(c.dropouts, 2u);
    EXPECT_EQ(c.framesLost, 400u);
    ASSERT_EQ(c.dropoutList.size(), 2u);
    EXPECT_EQ(c.dropoutList[0].framesLost, 100u);
    EXPECT_EQ(c.dropoutList[0].at, 1 * kSecond + 1100 * kSecond / 48000);
    EXPECT_EQ(c.dropoutList[1].framesLost, 300u);
    EXPECT_EQ(c.dropoutList[1].at, 5 * kSecond + 480 * kSecond / 48000);
    EXPECT_EQ(c.wrongFrames, 0u);
}

TEST(RunnerSummary, GlitchesComeInTimeOrderDropoutsAndLateSwitchesAlike)
{
    sim::PlayedCheck played;
    played.dropoutList = {{37, 2 * kSecond}, {5, 7 * kSecond}};
    sim::AsioHostReport host;
    host.lateSwitchList = {{kSecond / 2, 12.5}, {3 * kSecond, 11.0}};
    std::vector<std::string> what;
    for (const runner::Glitch &g : runner::StreamGlitches(played, host)) what.push_back(g.what);
    EXPECT_EQ(what, (std::vector<std::string>{"late buffer switch at 0.500 s, 12.50 ms after the one before",
                                              "dropout at 2.000 s, 37 frames lost",
                                              "late buffer switch at 3.000 s, 11.00 ms after the one before",
                                              "dropout at 7.000 s, 5 frames lost"}));
}

struct NearCase {
    const char *name;
    std::vector<standin::Machine::LateWake> wakes;
    std::vector<std::string> lines;
};

TEST(RunnerSummary, EachGlitchNamesTheLatestHostWakeAroundIt)
{
    const LONGLONG ms = 10000;
    const std::vector<runner::Glitch> one = {{kSecond, "dropout at 1.000 s, 37 frames lost"}};
    const std::string none = "                0 of 1 glitches (dropouts, late switches) came while the host ran a "
                             "machine thread or timer 2 ms or more late or one DPC took as long (from 50 ms "
                             "before to 10 ms after)";
    const std::string counted = "                1 of 1 glitches (dropouts, late switches) came while the host ran "
                                "a machine thread or timer 2 ms or more late or one DPC took as long (from 50 ms "
                                "before to 10 ms after)";
    const NearCase cases[] = {
        {"nothing late", {}, {none, "  dropout at 1.000 s, 37 frames lost: the host ran nothing 1 ms or more late around it"}},
        {"only outside the span",
         {{kSecond - 60 * ms, 30 * ms, "DPC 1"}, {kSecond + 11 * ms, 9 * ms, "DPC 0"}},
         {none, "  dropout at 1.000 s, 37 frames lost: the host ran nothing 1 ms or more late around it"}},
        {"the latest wins, after it too",
         {{kSecond - 30 * ms, 15000, "a timer"}, {kSecond + 5 * ms, 25000, "user thread of asiohost.exe"}},
         {counted, "  dropout at 1.000 s, 37 frames lost: user thread of asiohost.exe ran 2.50 ms late 5 ms after"}},
        {"a DPC held up while it ran",
         {{kSecond - 30 * ms, 15000, "a timer"}, {kSecond - 3 * ms, 82000, "DPC 0", true}},
         {counted, "  dropout at 1.000 s, 37 frames lost: DPC 0 ran one DPC for 8.20 ms ending 3 ms before"}},
        {"late but short of the mark",
         {{kSecond - 20 * ms, 15000, "a timer"}},
         {none, "  dropout at 1.000 s, 37 frames lost: a timer ran 1.50 ms late 20 ms before"}},
    };
    for (const NearCase &c : cases)
        EXPECT_EQ(runner::GlitchesBesideHostLateness(one, c.wakes, 5), c.lines) << c.name;

    // Only the first glitches get a line each; every one is counted.
    std::vector<runner::Glitch> many;
    std::vector<standin::Machine::LateWake> wakes;
    for (int i = 1; i <= 4; ++i) {
        many.push_back({i * kSecond, "dropout " + std::to_string(i)});
        wakes.push_back({i * kSecond - ms, 30000, "DPC 0"});
    }
    std::vector<std::string> lines = runner::GlitchesBesideHostLateness(many, wakes, 2);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(16, 7), "4 of 4 ");
    EXPECT_EQ(lines[2], "  dropout 2: DPC 0 ran 3.00 ms late 1 ms before");
}

}  // namespace
