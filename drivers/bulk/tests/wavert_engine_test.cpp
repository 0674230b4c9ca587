// The simulated Windows audio engine on the bulk driver's wave endpoint: sessions that stop and
// start again, a format change between sessions, a rate re-registration while a pin is open and
// removal mid-stream, each ending with nothing left behind.
#include <algorithm>
#include <memory>
#include <string>

#include "bulk_fixture.h"
#include "minwavert.h"
#include "sim/engine/audio_engine.h"
#include "standin/ks_client.h"
#include "standin/usbsim.h"

using namespace standin;
using sim::AudioEngine;
using sim::EngineFormat;
using sim::EngineStreamStats;

namespace blktest {
namespace {

// A sample of `bits` as a device sample of `deviceBits` (Windows data mixed into silence).
int32_t AsDeviceSample(int32_t v, ULONG bits, ULONG deviceBits)
{
    if (deviceBits >= bits) return (int32_t)((uint32_t)v << (deviceBits - bits));
    return v >> (bits - deviceBits);
}

// How a stream of frames follows a known sequence: locked on its first non-silent frame, then frame
// after frame; silent frames in between are gaps (a pause, a wake-up), anything else a mismatch.
struct SequenceCheck {
    ULONGLONG first = ~0ull;  // sequence index of the first frame seen
    ULONGLONG matched = 0;
    ULONGLONG mismatched = 0;
    ULONGLONG gaps = 0;
    ULONGLONG matchedAfterLastGap = 0;
};

template <class Expected>
SequenceCheck FollowSequence(const std::vector<int32_t> &samples, ULONG channels, Expected expected)
{
    SequenceCheck c;
    ULONGLONG next = 0;
    bool locked = false, silent = false;
    for (size_t i = 0; i + channels <= samples.size(); i += channels) {
        bool zero = std::all_of(samples.begin() + i, samples.begin() + i + channels, [](int32_t v) { return v == 0; });
        if (zero) {
            silent = true;
            continue;
        }
        if (!locked) {
            for (ULONGLONG k = 0; k < 2000000 && !locked; ++k) {
                bool same = true;
                for (ULONG ch = 0; ch < channels && same; ++ch) same = expected(k, ch) == samples[i + ch];
                if (same) {
                    locked = true;
                    next = k;
                    c.first = k;
                }
            }
            if (!locked) {
                c.mismatched++;
                continue;
            }
        } else if (silent) {
            c.gaps++;
            c.matchedAfterLastGap = 0;
        }
        silent = false;
        bool same = true;
        for (ULONG ch = 0; ch < channels && same; ++ch) same = expected(next, ch) == samples[i + ch];
        if (same) {
            c.matched++;
            c.matchedAfterLastGap++;
        } else {
            c.mismatched++;
        }
        next++;
    }
    return c;
}

// Stretches of frames that each follow a known sequence frame after frame (a capture that loses
// frames at the device goes on later in the sequence): where each begins in the sequence and how
// long it is. A frame that fits nowhere is a stretch of its own with `first` = ~0.
struct SignalRun {
    ULONGLONG first = ~0ull;
    ULONGLONG frames = 0;
};

template <class Expected>
std::vector<SignalRun> FollowRuns(const std::vector<int32_t> &samples, ULONG channels, Expected expected,
                                  size_t maxRuns = 16)
{
    std::vector<SignalRun> runs;
    auto fits = [&](size_t i, ULONGLONG k) {
        for (ULONG ch = 0; ch < channels; ++ch)
            if (expected(k, ch) != samples[i + ch]) return false;
        return true;
    };
    for (size_t i = 0; i + channels <= samples.size(); i += channels) {
        if (!runs.empty() && runs.back().first != ~0ull && fits(i, runs.back().first + runs.back().frames)) {
            runs.back().frames++;
            continue;
        }
        if (runs.size() >= maxRuns) {  // broken past telling apart: the rest counts as one
            runs.back().frames++;
            continue;
        }
        SignalRun run;
        for (ULONGLONG k = runs.empty() || runs.back().first == ~0ull ? 0 : runs.back().first; k < 2000000; ++k) {
            if (fits(i, k)) {
                run.first = k;
                break;
            }
        }
        run.frames = 1;
        runs.push_back(run);
    }
    return runs;
}


// Where each frame of a known sequence sits in a stream: the first non-silent frame fixes the
// distance between stream and sequence, and every later non-silent frame must be the sequence's
// frame at that same distance. Silent frames between the first and the last placed one are gaps.
struct Placement {
    ULONGLONG first = ~0ull;      // sequence index of the first non-silent frame
    ULONGLONG placed = 0;         // frames at their place
    ULONGLONG misplaced = 0;      // non-silent frames that are not the sequence's frame at their place
    LONGLONG firstShift = 0;      // how far the first misplaced frame lies from its place (0: none found)
    ULONGLONG silentInside = 0;   // silent frames between the first and the last placed frame
    ULONGLONG lastPlaced = 0;     // sequence index of the last placed frame
};

template <class Expected>
Placement PlaceSequence(const std::vector<int32_t> &samples, ULONG channels, Expected expected)
{
    Placement p;
    auto fits = [&](size_t i, ULONGLONG k) {
        for (ULONG ch = 0; ch < channels; ++ch)
            if (expected(k, ch) != samples[i + ch]) return false;
        return true;
    };
    const size_t frames = samples.size() / channels;
    LONGLONG distance = 0;  // stream frame index less sequence index
    bool locked = false;
    int tries = 0;          // frames that fit nowhere are not searched for without end
    ULONGLONG silentRun = 0;
    for (size_t f = 0; f < frames; ++f) {
        size_t i = f * channels;
        if (std::all_of(samples.begin() + i, samples.begin() + i + channels, [](int32_t v) { return v == 0; })) {
            silentRun++;
            continue;
        }
        if (!locked) {
            for (ULONGLONG k = 0; k < 2000000 && !locked && tries < 16; ++k) {
                if (fits(i, k)) {
                    locked = true;
                    distance = (LONGLONG)f - (LONGLONG)k;
                    p.first = k;
                }
            }
            if (!locked) {
                tries++;
                p.misplaced++;
                continue;
            }
            silentRun = 0;
        }
        LONGLONG k = (LONGLONG)f - distance;
        if (k >= 0 && fits(i, (ULONGLONG)k)) {
            p.placed++;
            p.silentInside += silentRun;
            p.lastPlaced = (ULONGLONG)k;
        } else {
            if (!p.misplaced && !p.firstShift) {
                for (LONGLONG d = 1; d < 100000 && !p.firstShift; ++d) {
                    if (k + d >= 0 && fits(i, (ULONGLONG)(k + d))) p.firstShift = d;
                    else if (k - d >= 0 && fits(i, (ULONGLONG)(k - d))) p.firstShift = -d;
                }
            }
            p.misplaced++;
        }
        silentRun = 0;
    }
    return p;
}

class WaveEngineTest : public BulkDriverTest {
protected:
    // The device's render FIFO is shorter than the Windows margin (4 ms), so Windows data is ahead
    // of what the device takes from the first frame on.
    static sim::N2Profile DataProfile()
    {
        sim::N2Profile p = sim::N2Profile::BulkSuperSpeed();
        p.fifoMs = 2;
        p.primeMs = 1;
        return p;
    }

    // What the device received, decoded, as frames of its channels (segments of other widths are
    // left out: they belong to no Windows stream).
    static std::vector<int32_t> RenderedSamples(const sim::N2Device &device, ULONG *deviceBits)
    {
        std::vector<int32_t> all;
        for (const auto &seg : device.DecodeRender()) {
            *deviceBits = seg.format.bits;
            all.insert(all.end(), seg.samples.begin(), seg.samples.end());
        }
        return all;
    }

    // The engine's stereo render pattern of `bits` as the device of `deviceBits` plays it.
    static auto RenderPattern(ULONG bits, ULONG deviceBits)
    {
        return [=](ULONGLONG k, ULONG ch) {
            return ch < 2 ? AsDeviceSample(AudioEngine::PatternSample(k, ch, bits), bits, deviceBits) : 0;
        };
    }

    static SequenceCheck CheckRender(const sim::N2Device &device, ULONG bits)
    {
        ULONG deviceBits = bits;
        std::vector<int32_t> samples = RenderedSamples(device, &deviceBits);
        return FollowSequence(samples, device.Profile().renderChannels, RenderPattern(bits, deviceBits));
    }

    // The device's capture signal as a Windows stream of `bits` records it from `deviceBits`.
    static auto CaptureSignal(ULONG bits, ULONG deviceBits)
    {
        return [=](ULONGLONG k, ULONG ch) {
            return AsDeviceSample(sim::N2Device::TestSample(k, ch, deviceBits), deviceBits, bits);
        };
    }

    static SequenceCheck CheckCapture(const AudioEngine &engine, ULONG bits, ULONG deviceBits)
    {
        return FollowSequence(engine.Captured(), 2, CaptureSignal(bits, deviceBits));
    }

    // Frames in order from the first on without a gap, as many as ran in `elapsed` (100 ns) less
    // `slack` frames.
    static void ExpectUnbroken(const SequenceCheck &check, LONGLONG elapsed, ULONG rate, ULONGLONG slack)
    {
        EXPECT_EQ(check.mismatched, 0u);
        EXPECT_EQ(check.gaps, 0u);
        EXPECT_GE(check.matched + slack, (ULONGLONG)elapsed * rate / 10000000) << "frames missing";
    }

    Plugged &PlugBulk(const sim::N2Profile &profile = sim::N2Profile::BulkSuperSpeed())
    {
        Plugged &p = Plug(profile);
        EXPECT_TRUE(Started(p));
        return p;
    }

    static NTSTATUS SetFixedRate(std::u16string_view reference, ULONG rate)
    {
        KsClient ks;
        NTSTATUS status = ks.OpenFilter(reference);
        if (!NT_SUCCESS(status)) return status;
        KSPROPERTY p{};
        p.Set = kDocumentedDacControl;
        p.Id = KSPROPERTY_DACCONTROL_SAMPLE_RATE;
        p.Flags = KSPROPERTY_TYPE_SET;
        status = ks.Property(false, &p, sizeof p, &rate, sizeof rate);
        ks.CloseFilter();
        return status;
    }
};

TEST_F(WaveEngineTest, SessionsStopAndStartAgainWithAnotherFormat)
{
    PlugBulk();
    struct Session {
        EngineFormat format;
        KSPIN_DATAFLOW flow;
        bool notify;
    } sessions[] = {
        {{44100, 2, 16, false}, KSPIN_DATAFLOW_IN, false},
        {{44100, 2, 24, false}, KSPIN_DATAFLOW_IN, false},
        {{44100, 2, 32, false}, KSPIN_DATAFLOW_OUT, false},
        {{44100, 2, 16, false}, KSPIN_DATAFLOW_IN, false},
    };
    for (const auto &s : sessions) {
        SCOPED_TRACE(testing::Message() << s.format.bits << " bits " << (s.flow == KSPIN_DATAFLOW_OUT ? "capture" : "render"));
        AudioEngine engine;
        ASSERT_EQ(engine.Open(s.flow, s.format, 10, s.notify, u"zelwave_44100"), STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats stats;
        EXPECT_EQ(engine.Stream(50, &stats), STATUS_SUCCESS);
        EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
        // And once more on the same pin.
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EXPECT_EQ(engine.Stream(20, &stats), STATUS_SUCCESS);
        EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();
    }
}

TEST_F(WaveEngineTest, ARateReRegistrationWhileAPinIsOpen)
{
    PlugBulk();
    AudioEngine engine;
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 10, false, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    // While the pin runs the engine, the rate stays.
    EXPECT_EQ(SetFixedRate(u"zelwave_44100", 48000), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
    // Stopped, the rate moves and the subdevice is registered again under the new name; the open
    // pin belongs to the old filter and can no longer take its format.
    ASSERT_EQ(SetFixedRate(u"zelwave_44100", 48000), STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(engine.Start()));
    EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();
    // The engine comes back on the new endpoint.
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{48000, 2, 24, false}, 10, false, u"zelwave_48000"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    EngineStreamStats stats;
    EXPECT_EQ(engine.Stream(30, &stats), STATUS_SUCCESS);
    EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();
}

TEST_F(WaveEngineTest, SurpriseRemovalMidStreamEndsCleanly)
{
    for (KSPIN_DATAFLOW flow : {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT}) {
        SCOPED_TRACE(flow == KSPIN_DATAFLOW_OUT ? "capture" : "render");
        Plugged &dev = PlugBulk();
        AudioEngine engine;
        ASSERT_EQ(engine.Open(flow, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"), STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(engine.StartPositionReader(), STATUS_SUCCESS);
        EngineStreamStats stats;
        engine.Stream(30, &stats);
        UsbUnplug(dev.pdo);
        dev.pdo = nullptr;
        // The engine notices at its own pace and closes; nothing waits forever.
        engine.Stream(30, &stats);
        engine.StopPositionReader();
        engine.Stop();
        engine.Close();
        UsbWaitForRemovals();
    }
}

struct DataCase {
    ULONG bits;
    bool notify;
    ULONG ms;
};

TEST_F(WaveEngineTest, RenderReachesTheDeviceBitExactAndThePositionFollowsIt)
{
    // Each row turns the driver's ring (65536 frames, 1.5 s); the long one shows the position keeps
    // to the data within a period over 350 000 frames.
    const DataCase cases[] = {{16, true, 2000}, {24, false, 2000}, {32, true, 2000}, {24, true, 8000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits " << (c.notify ? "events" : "polled") << " " << c.ms << " ms");
        Plugged &dev = PlugBulk(DataProfile());
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, (USHORT)c.bits, false}, 10, c.notify,
                              u"zelwave_44100"),
                  STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(engine.StartPositionReader(), STATUS_SUCCESS);
        EngineStreamStats stats;
        ASSERT_EQ(engine.Stream(c.ms, &stats), STATUS_SUCCESS);
        sim::PositionReadStats reads = engine.StopPositionReader();
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();

        const ULONG blockAlign = 2 * c.bits / 8, periodFrames = 441;
        EXPECT_EQ(stats.glitches, 0u);
        EXPECT_EQ(stats.backwardMoves, 0u);
        EXPECT_EQ(reads.backwardMoves, 0u);
        EXPECT_EQ(reads.failures, 0u);
        if (c.notify) {
            EXPECT_GE(stats.wakeups, c.ms / 10 - 1) << "a notification every period";
        }
        ULONGLONG elapsedFrames = (ULONGLONG)stats.elapsed * 44100 / 10000000;
        EXPECT_NEAR((double)stats.positionBytes, (double)elapsedFrames * blockAlign, (double)(periodFrames + 1) * blockAlign);

        SequenceCheck check = CheckRender(*dev.device, c.bits);
        EXPECT_EQ(check.first, 0u) << "the first frame the engine wrote is the first the device plays";
        EXPECT_EQ(check.mismatched, 0u);
        EXPECT_EQ(check.gaps, 0u);
        EXPECT_GE(check.matched + 2 * periodFrames, elapsedFrames) << "the data moved follows the position";
        EXPECT_LE(check.matched, engine.FramesWritten());
        EXPECT_EQ(dev.device->RenderStats().malformed, 0u);
        Unplug(dev);
    }
}

// Capture moves in whole transfers (17 ms at 16-bit stereo); an event can come up to two transfers
// after the last, so the engine's period is 30 ms.
TEST_F(WaveEngineTest, CaptureDeliversTheDeviceSignalBitExact)
{
    const DataCase cases[] = {{16, true, 2000}, {16, false, 2000}, {24, true, 2000}, {24, false, 10000},
                              {32, true, 2000}, {32, false, 10000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits " << (c.notify ? "events" : "polled"));
        Plugged &dev = PlugBulk();  // a capture backlog that holds whole packets
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_OUT, EngineFormat{44100, 2, (USHORT)c.bits, false}, 30, c.notify,
                              u"zelwave_44100"),
                  STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats stats;
        ASSERT_EQ(engine.Stream(c.ms, &stats), STATUS_SUCCESS);
        ULONG deviceBits = dev.device->CaptureFormat().bits;
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        EXPECT_EQ(stats.glitches, 0u);
        EXPECT_EQ(stats.backwardMoves, 0u);
        SequenceCheck check = CheckCapture(engine, c.bits, deviceBits);
        ULONGLONG elapsedFrames = (ULONGLONG)stats.elapsed * 44100 / 10000000;
        EXPECT_EQ(check.mismatched, 0u);
        EXPECT_EQ(check.gaps, 0u);
        EXPECT_GE(check.matched + 2 * 1323, elapsedFrames);
        engine.Close();
        Unplug(dev);
    }
}

TEST_F(WaveEngineTest, PauseAndResumeContinueWhereTheStreamStood)
{
    Plugged &dev = PlugBulk(DataProfile());
    AudioEngine engine;
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    EngineStreamStats first, second;
    ASSERT_EQ(engine.Stream(500, &first), STATUS_SUCCESS);
    ASSERT_EQ(engine.Pause(), STATUS_SUCCESS);
    KSAUDIO_POSITION held{}, later{}, resumed{};
    ASSERT_EQ(engine.GetPosition(&held), STATUS_SUCCESS);
    LARGE_INTEGER t = RelativeMs(100);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    ASSERT_EQ(engine.GetPosition(&later), STATUS_SUCCESS);
    EXPECT_EQ(later.PlayOffset, held.PlayOffset) << "the position rests while paused";
    ASSERT_EQ(engine.Resume(), STATUS_SUCCESS);
    ASSERT_EQ(engine.GetPosition(&resumed), STATUS_SUCCESS);
    ULONG size = engine.BufferSize();
    ULONG moved = (ULONG)((resumed.PlayOffset + size - held.PlayOffset) % size);
    EXPECT_LT(moved, 6u * 60) << "the offset goes on from where it stood";
    ASSERT_EQ(engine.Stream(500, &second), STATUS_SUCCESS);
    ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();
    EXPECT_EQ(first.glitches + second.glitches, 0u);
    SequenceCheck check = CheckRender(*dev.device, 24);
    EXPECT_EQ(check.mismatched, 0u) << "after the pause the data goes on with the next frame";
    EXPECT_LE(check.gaps, 1u);
    EXPECT_GE(check.matched + 4 * 441, 44100u);
}

// A pause shorter than the margin: the frames mixed before it have not played yet when the stream
// runs again, and the data after it goes on behind them instead of being mixed over them.
TEST_F(WaveEngineTest, APauseShorterThanTheMarginMixesNothingTwice)
{
    Plugged &dev = PlugBulk(DataProfile());
    AudioEngine engine;
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    EngineStreamStats first, second;
    ASSERT_EQ(engine.Stream(300, &first), STATUS_SUCCESS);
    ASSERT_EQ(engine.Pause(), STATUS_SUCCESS);
    ASSERT_EQ(engine.Resume(), STATUS_SUCCESS);
    ASSERT_EQ(engine.Stream(300, &second), STATUS_SUCCESS);
    ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();
    SequenceCheck check = CheckRender(*dev.device, 24);
    EXPECT_EQ(check.first, 0u);
    EXPECT_EQ(check.mismatched, 0u);
    EXPECT_EQ(check.gaps, 0u);
    EXPECT_GE(check.matched + 4 * 441, 44100u * 6 / 10);
}

TEST_F(WaveEngineTest, SleepAndWakeMidStreamLeaveNoSilentStream)
{
    for (bool systemSleep : {false, true}) {
        SCOPED_TRACE(systemSleep ? "system sleep" : "device power");
        Plugged &dev = PlugBulk(DataProfile());
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"),
                  STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats before, after;
        ASSERT_EQ(engine.Stream(300, &before), STATUS_SUCCESS);
        if (systemSleep) {
            ASSERT_EQ(ThePnpManager().Suspend(), STATUS_SUCCESS);
            ASSERT_EQ(ThePnpManager().Resume(), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(ThePnpManager().SetDevicePower(dev.pdo, PowerDeviceD3), STATUS_SUCCESS);
            ASSERT_EQ(ThePnpManager().SetDevicePower(dev.pdo, PowerDeviceD0), STATUS_SUCCESS);
        }
        ASSERT_EQ(engine.Stream(500, &after), STATUS_SUCCESS);
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();
        SequenceCheck check = CheckRender(*dev.device, 24);
        EXPECT_EQ(check.mismatched, 0u);
        EXPECT_GE(check.matchedAfterLastGap + 4 * 441, 44100u / 2) << "the stream plays on after the wake-up";
        Unplug(dev);
    }
}

// The machine sleeps and wakes while the engine's thread streams (the position reader running too):
// nothing fails or hangs, no position steps back, render plays on after the wake-up from the next
// frame, and capture goes on with what the device records after it (what it made while suspended
// never reached the bus). The device is the N2 as it is, with its 32-byte render FIFO. Windows may
// ask the driver about the sleep a while before it powers the device down (other devices are asked
// too): transfers that end meanwhile are not sent again, and none in flight is thrown away.
TEST_F(WaveEngineTest, TheMachineSleepingWhileTheEngineStreamsLeavesAStreamThatPlaysOn)
{
    struct Case {
        KSPIN_DATAFLOW flow;
        bool askedBefore;
    } cases[] = {{KSPIN_DATAFLOW_IN, false}, {KSPIN_DATAFLOW_OUT, false}, {KSPIN_DATAFLOW_IN, true},
                 {KSPIN_DATAFLOW_OUT, true}};
    for (const Case &c : cases) {
        const bool capture = c.flow == KSPIN_DATAFLOW_OUT;
        SCOPED_TRACE(testing::Message() << (capture ? "capture" : "render")
                                        << (c.askedBefore ? ", asked 100 ms before" : ""));
        const KSPIN_DATAFLOW flow = c.flow;
        Plugged &dev = PlugBulk();
        AudioEngine engine;
        ASSERT_EQ(engine.Open(flow, EngineFormat{44100, 2, 24, false}, capture ? 30 : 10, true, u"zelwave_44100"),
                  STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(engine.StartPositionReader(), STATUS_SUCCESS);
        ASSERT_EQ(engine.StartStreaming(1500), STATUS_SUCCESS);
        LARGE_INTEGER t = RelativeMs(c.askedBefore ? 200 : 300);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        if (c.askedBefore) {
            auto power = Ask<IAdapterPowerManagement>(dev, IID_IAdapterPowerManagement);
            ASSERT_TRUE(power);
            POWER_STATE d3;
            d3.DeviceState = PowerDeviceD3;
            EXPECT_EQ(power->QueryPowerChangeState(d3), STATUS_SUCCESS);
            t = RelativeMs(100);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
        ASSERT_EQ(ThePnpManager().Sleep(), STATUS_SUCCESS);
        t = RelativeMs(200);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        ASSERT_EQ(ThePnpManager().Wake(), STATUS_SUCCESS);
        EngineStreamStats stats;
        EXPECT_EQ(engine.WaitStreaming(&stats), STATUS_SUCCESS);
        sim::PositionReadStats reads = engine.StopPositionReader();
        ULONG deviceBits = dev.device->CaptureFormat().bits;
        EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
        EXPECT_EQ(reads.failures, 0u);
        EXPECT_EQ(reads.backwardMoves, 0u);
        EXPECT_EQ(stats.backwardMoves, 0u);
        const ULONGLONG afterWake = 44100;  // the last second of the stream
        if (!capture) {
            SequenceCheck check = CheckRender(*dev.device, 24);
            EXPECT_EQ(check.first, 0u);
            EXPECT_EQ(check.mismatched, 0u);
            EXPECT_GE(check.matchedAfterLastGap + 4 * 441, afterWake * 8 / 10) << "the stream plays on after the wake-up";
        } else {
            std::vector<SignalRun> runs = FollowRuns(engine.Captured(), 2, CaptureSignal(24, deviceBits));
            ASSERT_EQ(runs.size(), 2u) << "one stretch before the sleep, one after";
            EXPECT_GE(runs[1].first, runs[0].first + runs[0].frames) << "the device's signal went on, nothing repeated";
            EXPECT_GE(runs[1].frames + 2 * 1323, afterWake) << "every frame recorded after the wake-up is read";
        }
        engine.Close();
        Unplug(dev);
    }
}

// A render buffer shorter than two queue leads of 1.2 ms (106 frames at 44.1 kHz): a polled engine
// asks for 104 frames, 2.36 ms, is answered the shortest buffer, whose halves each hold a lead, a tick
// and a late tick's 2 ms (374 frames), and every frame reaches the device.
TEST_F(WaveEngineTest, ARenderBufferShorterThanTwoLeadsPlays)
{
    Plugged &dev = PlugBulk(DataProfile());
    AudioEngine engine;
    engine.SetPeriodFrames(52);
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 1, false, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.BufferSize(), 374u * 6);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    EngineStreamStats stats;
    ASSERT_EQ(engine.Stream(1000, &stats), STATUS_SUCCESS);
    ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();
    SequenceCheck check = CheckRender(*dev.device, 24);
    EXPECT_EQ(check.first, 0u);
    ExpectUnbroken(check, stats.elapsed, 44100, 4 * 441);
}

// A direct KS client may ask for a buffer that is no whole number of frames (2500 bytes of 6-byte
// frames). The driver answers the whole frames below it, and the client, streaming in that size,
// hears every frame it wrote (or reads every frame the device recorded), in order.
TEST_F(WaveEngineTest, ABufferOfNoWholeFramesIsAnsweredInWholeFramesAndStreamsFrameByFrame)
{
    struct Case {
        KSPIN_DATAFLOW flow;
        bool notify;
        ULONG asked;
        ULONG answered;
    } cases[] = {
        {KSPIN_DATAFLOW_IN, false, 2500, 2496},
        {KSPIN_DATAFLOW_IN, true, 2503, 2502},  // 417 frames: its middle falls inside a frame
        {KSPIN_DATAFLOW_OUT, true, 15880, 15876},  // room for a whole capture transfer (768 frames)
    };
    for (const Case &c : cases) {
        const bool capture = c.flow == KSPIN_DATAFLOW_OUT;
        SCOPED_TRACE(testing::Message() << (capture ? "capture " : "render ") << c.asked << " bytes"
                                        << (c.notify ? ", events" : ", polled"));
        Plugged &dev = PlugBulk(DataProfile());
        AudioEngine engine;
        engine.SetBufferBytes(c.asked);
        ASSERT_EQ(engine.Open(c.flow, EngineFormat{44100, 2, 24, false}, 10, c.notify, u"zelwave_44100"),
                  STATUS_SUCCESS);
        EXPECT_EQ(engine.BufferSize(), c.answered);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats stats;
        ASSERT_EQ(engine.Stream(2000, &stats), STATUS_SUCCESS);
        ULONG deviceBits = dev.device->CaptureFormat().bits;
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();
        if (capture) {
            ExpectUnbroken(CheckCapture(engine, 24, deviceBits), stats.elapsed, 44100, 2 * 768);
        } else {
            SequenceCheck check = CheckRender(*dev.device, 24);
            EXPECT_EQ(check.first, 0u);
            ExpectUnbroken(check, stats.elapsed, 44100, 4 * 441);
        }
        Unplug(dev);
    }
}

// A device that fills every capture transfer (no zero-length packet ends a burst) moves the capture
// position by 768 frames at a time, 17 ms, more than half the 24 ms buffer of a 12 ms period: each
// transfer passes a notification point and signals it.
TEST_F(WaveEngineTest, FullCaptureTransfersLongerThanHalfTheBufferNotifyEveryPeriod)
{
    sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
    profile.captureBurstEnds = false;
    Plugged &dev = PlugBulk(profile);
    AudioEngine engine;
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_OUT, EngineFormat{44100, 2, 16, false}, 12, true, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    EngineStreamStats stats;
    ASSERT_EQ(engine.Stream(3000, &stats), STATUS_SUCCESS);
    ULONG deviceBits = dev.device->CaptureFormat().bits;
    ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();
    EXPECT_EQ(stats.glitches, 0u) << "a period passed without its notification";
    EXPECT_GE(stats.wakeups, 3000u / 18) << "one notification per transfer at least";
    ExpectUnbroken(CheckCapture(engine, 16, deviceBits), stats.elapsed, 44100, 3 * 768);
    Unplug(dev);
}

// Capture transfers longer than the engine's whole buffer: a device that fills every transfer (768
// frames of 16-bit stereo, 17 ms) under 5 and 8 ms periods, and one that ends its bursts early (a
// transfer of a packet or more, 256 frames at least) under a 2 ms period. Each transfer leaves its
// newest buffer's worth of frames in the buffer, and the engine, which sees the position move by the
// transfer modulo its buffer, records the newest of them: every frame it records is the device's
// signal, in order, none twice; with full transfers the newest (768 modulo the buffer) of each one.
TEST_F(WaveEngineTest, CaptureTransfersLongerThanTheBufferRecordTheirNewestFrames)
{
    struct Case {
        ULONG periodMs;
        bool notify;
        bool fullTransfers;
    } cases[] = {{5, true, true}, {5, false, true}, {8, true, true}, {8, false, true}, {2, true, false}, {2, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.periodMs << " ms period, " << (c.notify ? "events" : "polled")
                                        << (c.fullTransfers ? ", full transfers" : ", bursts end early"));
        sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
        profile.captureBurstEnds = !c.fullTransfers;
        Plugged &dev = PlugBulk(profile);
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_OUT, EngineFormat{44100, 2, 16, false}, c.periodMs, c.notify,
                              u"zelwave_44100"),
                  STATUS_SUCCESS);
        const ULONG bufferFrames = engine.BufferSize() / 4;
        ASSERT_LT(bufferFrames, c.fullTransfers ? 768u : 256u);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats stats;
        ASSERT_EQ(engine.Stream(2000, &stats), STATUS_SUCCESS);
        ULONG deviceBits = dev.device->CaptureFormat().bits;
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();
        std::vector<SignalRun> runs = FollowRuns(engine.Captured(), 2, CaptureSignal(16, deviceBits), 400);
        ASSERT_GE(runs.size(), 3u) << "the device's signal is recorded";
        const ULONGLONG newest = 768 % bufferFrames;
        ULONGLONG recorded = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "stretch " << i << " of " << runs.size());
            ASSERT_NE(runs[i].first, ~0ull) << "a frame that is not the device's";
            recorded += runs[i].frames;
            if (i) {
                EXPECT_GE(runs[i].first, runs[i - 1].first + runs[i - 1].frames) << "in order, none twice";
            }
            if (c.fullTransfers && i && i + 1 < runs.size()) {
                EXPECT_EQ(runs[i].frames, newest);
                EXPECT_EQ(runs[i].first + runs[i].frames, runs[i - 1].first + runs[i - 1].frames + 768)
                    << "each stretch ends with its transfer";
            }
        }
        if (c.fullTransfers) {
            EXPECT_GE(recorded + 2 * newest, (ULONGLONG)stats.elapsed * 44100 / 10000000 / 768 * newest);
        }
        Unplug(dev);
    }
}

// One render completion 60 % late on a 32-channel device at 48 kHz (2048-frame render blocks, a
// ring that keeps 1024 frames behind its read position before clearing): the position clock steps
// back by 1229 frames and forward again when the next completion comes on time. With a Windows
// margin wider than that step (40 ms) the data mixed ahead of the read position stays, nothing is
// queued twice while the clock is behind, and the device plays every frame once.
TEST_F(WaveEngineTest, ALateRenderCompletionLosesNoWindowsFrame)
{
    sim::N2Profile profile = DataProfile();
    profile.renderChannels = profile.captureChannels = 32;
    KeyRef key;
    ASSERT_EQ(TheRegistry().CreateKey(DeviceKey(InstancePathOf(profile)), false, &key), STATUS_SUCCESS);
    ULONG margin = 40;
    ASSERT_EQ(TheRegistry().SetValue(key, u"WdmAudioMargin.SS", REG_DWORD, &margin, sizeof margin), STATUS_SUCCESS);
    Plugged &dev = PlugBulk(profile);
    SetFixedRate(u"zelwave_44100", 48000);
    AudioEngine engine;
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{48000, 2, 32, false}, 100, true, u"zelwave_48000"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    EngineStreamStats before, after;
    ASSERT_EQ(engine.Stream(1000, &before), STATUS_SUCCESS);
    ASSERT_EQ(dev.device->RenderFormat().FrameBytes(), 128u);
    dev.device->LagNext(sim::n2::kRenderEndpoint, 256000);
    ASSERT_EQ(engine.Stream(1000, &after), STATUS_SUCCESS);
    ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();
    SequenceCheck check = CheckRender(*dev.device, 32);
    EXPECT_EQ(check.first, 0u);
    // What the 40 ms margin and the 2 ms kept for a late completion still hold at the stop is not played.
    ExpectUnbroken(check, before.elapsed + after.elapsed, 48000, 4 * 480 + 96);
}

// A device of 32 channels of 24 bits (96-byte frames) at SuperSpeed: each 262144-byte render block
// holds 2730 2/3 frames. The Windows stream's position stays with what the device took (it is the
// clock that places the Windows data and tells the engine what to write): for a minute, looked at
// every 10 s; and over its first 15 s, looked at every 2 s, the device plays every frame the engine
// wrote, in order. The two are cases of their own that run side by side: the minute's keeps no record
// of the data (250 MB of it, and the check of every frame, would make it the heaviest test by far).
struct NoWholeFramesCase {
    const char *name;
    ULONG intervalMs;  // the position is compared after the first second and then this often
    ULONG intervals;
    bool everyFrame;   // the device keeps what it received and every frame is checked
};

void PrintTo(const NoWholeFramesCase &c, std::ostream *os) { *os << c.name; }

class RenderBlocksOfNoWholeFrames : public WaveEngineTest,
                                    public ::testing::WithParamInterface<NoWholeFramesCase> {};

TEST_P(RenderBlocksOfNoWholeFrames, KeepThePositionWithTheDevice)
{
    const NoWholeFramesCase &c = GetParam();
    sim::N2Profile profile = DataProfile();
    profile.renderChannels = profile.captureChannels = 32;
    Plugged &dev = PlugBulk(profile);
    dev.device->SetRecordData(c.everyFrame);
    AudioEngine engine;
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    const ULONG frameBytes = 96;
    ASSERT_EQ(dev.device->RenderFormat().FrameBytes(), frameBytes);
    // The position less the frames the device received, after the first second and then every interval.
    std::vector<LONGLONG> lead;
    LONGLONG elapsed = 0, received = 0;
    {
        auto adapter = Ask<IUsbAudioAdapter>(dev, IID_IUsbAudioAdapter);
        ASSERT_TRUE(adapter);
        for (ULONG i = 0; i <= c.intervals; ++i) {
            EngineStreamStats stats;
            ASSERT_EQ(engine.Stream(i ? c.intervalMs : 1000, &stats), STATUS_SUCCESS);
            EXPECT_EQ(stats.glitches, 0u);
            EXPECT_EQ(stats.backwardMoves, 0u);
            elapsed += stats.elapsed;
            received = (LONGLONG)(dev.device->ReceivedCount(sim::n2::kRenderEndpoint) / frameBytes);
            lead.push_back(adapter->GetStreamPosition(kRender) - received);
        }
    }
    ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();
    for (size_t i = 1; i < lead.size(); ++i)
        EXPECT_NEAR((double)lead[i], (double)lead[0], 22.0)
            << "after " << 1 + i * c.intervalMs / 1000 << " s (0.5 ms at most)";
    EXPECT_GE(received + 4 * 441, elapsed * 44100 / 10000000) << "the device took the stream's frames";
    if (c.everyFrame) {
        SequenceCheck check = CheckRender(*dev.device, 24);
        EXPECT_EQ(check.first, 0u);
        ExpectUnbroken(check, elapsed, 44100, 4 * 441);
    }
    Unplug(dev);
}

INSTANTIATE_TEST_SUITE_P(WaveEngineTest, RenderBlocksOfNoWholeFrames,
                         ::testing::Values(NoWholeFramesCase{"PositionForAMinute", 10000, 6, false},
                                           NoWholeFramesCase{"EveryFrameInOrder", 2000, 7, true}),
                         [](const ::testing::TestParamInfo<NoWholeFramesCase> &i) { return std::string(i.param.name); });

// A Windows stream from PAUSE on holds the device's streaming even while nothing feeds it: a
// DSD-native switch then (the bulk ASIO driver's init switches every device to PCM) is refused as
// busy, through the private channel and through the DacControl property alike, and the stream plays
// on when it runs again; stopped, the switch goes through.
TEST_F(WaveEngineTest, ADsdSwitchUnderAPausedWindowsStreamIsBusyAndTheStreamPlaysOn)
{
    Plugged &dev = PlugBulk(DataProfile());
    PFILE_OBJECT channel = nullptr;
    ASSERT_EQ(OpenChannel(dev, &channel), STATUS_SUCCESS);
    AudioEngine engine;
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    EngineStreamStats before, after;
    ASSERT_EQ(engine.Stream(200, &before), STATUS_SUCCESS);
    ASSERT_EQ(engine.Pause(), STATUS_SUCCESS);

    const USHORT native = 1;
    EXPECT_EQ(Control(channel, IOCTL_BLK_SET_DSD_NATIVE, &native, sizeof native, nullptr, 0), STATUS_DEVICE_BUSY);
    {
        KsClient ks;
        ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
        KSPROPERTY p{};
        p.Set = kDocumentedDacControl;
        p.Id = KSPROPERTY_DACCONTROL_DSD_NATIVE;
        p.Flags = KSPROPERTY_TYPE_SET;
        USHORT value = native;
        EXPECT_EQ(ks.Property(false, &p, sizeof p, &value, sizeof value), STATUS_DEVICE_BUSY);
        ks.CloseFilter();
    }
    EXPECT_FALSE(dev.device->DsdNative(dev.device->RenderInterface()));

    ASSERT_EQ(engine.Resume(), STATUS_SUCCESS);
    ULONGLONG receivedBefore = dev.device->ReceivedCount(sim::n2::kRenderEndpoint);
    ASSERT_EQ(engine.Stream(300, &after), STATUS_SUCCESS);
    EXPECT_GT(dev.device->ReceivedCount(sim::n2::kRenderEndpoint), receivedBefore) << "the device takes data again";
    ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();
    SequenceCheck check = CheckRender(*dev.device, 24);
    EXPECT_EQ(check.mismatched, 0u);
    EXPECT_GE(check.matchedAfterLastGap + 4 * 441, (ULONGLONG)after.elapsed * 44100 / 10000000)
        << "the stream plays on after the pause";

    EXPECT_EQ(Control(channel, IOCTL_BLK_SET_DSD_NATIVE, &native, sizeof native, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(dev.device->DsdNative(dev.device->RenderInterface()));
    Close(channel);
    Unplug(dev);
}

// The render tick is held up once (its DPC comes 3 to 20 ms late) while the engine polls a 10 ms
// buffer every 3 ms and keeps it written a buffer ahead of the position it reads. What the engine
// was told has played before the late tick queued it, it has written again for its next pass: that
// is lost, and nothing else. Every frame that plays plays at its place, and the silence the stall
// leaves is the stall's length less what the engine had not yet been told had played (at most its
// poll interval and the 1.2 ms queue lead) and less the 2 ms the margin keeps for a late render
// completion. An engine that did not look at the position during a
// stall (polling a 20 ms buffer) still has every frame there, and with a Windows margin wider than
// the stall nothing is lost.
TEST_F(WaveEngineTest, AHeldRenderTickCostsItsOwnLengthInSilenceWithEveryFrameInItsPlace)
{
    struct Case {
        ULONG stallMs;
        ULONG periodMs;
        bool told;      // the engine polls the position during the stall
        ULONG marginMs; // "WdmAudioMargin.SS" (0: the default 4 ms)
    } cases[] = {{3, 5, true, 0},   {5, 5, true, 0},   {8, 5, true, 0},    {12, 5, true, 0},
                 {16, 5, true, 0},  {20, 5, true, 0},  {5, 10, false, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tick held " << c.stallMs << " ms" << (c.told ? "" : ", engine not polling"));
        if (c.marginMs) {
            KeyRef key;
            ASSERT_EQ(TheRegistry().CreateKey(DeviceKey(InstancePathOf(DataProfile())), false, &key), STATUS_SUCCESS);
            ASSERT_EQ(TheRegistry().SetValue(key, u"WdmAudioMargin.SS", REG_DWORD, &c.marginMs, sizeof c.marginMs),
                      STATUS_SUCCESS);
        }
        Plugged &dev = PlugBulk(DataProfile());
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, c.periodMs, false,
                              u"zelwave_44100"),
                  STATUS_SUCCESS);
        ASSERT_EQ(engine.BufferSize(), 2 * (44100 * c.periodMs / 1000) * 6);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats before, after;
        ASSERT_EQ(engine.Stream(200, &before), STATUS_SUCCESS);
        ASSERT_EQ(HoldPeriodicTimers(1, (LONGLONG)c.stallMs * 10000), 1u) << "the 1 ms tick is the one periodic timer";
        if (!c.told) {
            LARGE_INTEGER t = RelativeMs(c.stallMs + 2);  // past the late tick
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
        ASSERT_EQ(engine.Stream(200, &after), STATUS_SUCCESS);
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();

        ULONG deviceBits = 24;
        std::vector<int32_t> samples = RenderedSamples(*dev.device, &deviceBits);
        Placement p = PlaceSequence(samples, dev.device->Profile().renderChannels, RenderPattern(24, deviceBits));
        EXPECT_EQ(p.first, 0u);
        EXPECT_EQ(p.misplaced, 0u) << "the first misplaced frame holds the frame " << p.firstShift << " from its place";
        // The engine polls every half period, at whole milliseconds.
        const ULONGLONG stall = c.stallMs * 44100ull / 1000, poll = (c.periodMs + 1) / 2 * 44, lead = 53, late = 89;
        const ULONGLONG lost = p.lastPlaced + 1 - p.placed;
        EXPECT_EQ(p.silentInside, lost) << "the silence is the frames lost, nothing more";
        if (c.told) {
            EXPECT_LE(p.silentInside, stall);
            EXPECT_GE(p.silentInside + poll + lead + late, stall);
        } else {
            EXPECT_EQ(p.silentInside, 0u);
        }
        EXPECT_GE(p.lastPlaced + 4 * 441, (ULONGLONG)(before.elapsed + after.elapsed) * 44100 / 10000000)
            << "the stream plays on to its end";
        Unplug(dev);
    }
}

// Windows' engine streams render and capture of one device at once, from its own process; each
// direction is checked sample for sample.
TEST_F(WaveEngineTest, RenderAndCaptureAtOnceAreBothBitExact)
{
    Plugged &dev = PlugBulk(DataProfile());
    AudioEngine render, capture;
    ASSERT_EQ(render.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(capture.Open(KSPIN_DATAFLOW_OUT, EngineFormat{44100, 2, 24, false}, 30, true, u"zelwave_44100"),
              STATUS_SUCCESS);
    EXPECT_TRUE(render.Facts().unexpected.empty());
    EXPECT_TRUE(capture.Facts().unexpected.empty());
    ASSERT_EQ(render.Start(), STATUS_SUCCESS);
    ASSERT_EQ(capture.Start(), STATUS_SUCCESS);
    ASSERT_EQ(render.StartPositionReader(), STATUS_SUCCESS);
    ASSERT_EQ(capture.StartStreaming(2000), STATUS_SUCCESS);
    EngineStreamStats out, in;
    EXPECT_EQ(render.Stream(2000, &out), STATUS_SUCCESS);
    EXPECT_EQ(capture.WaitStreaming(&in), STATUS_SUCCESS);
    ULONG deviceBits = dev.device->CaptureFormat().bits;
    sim::PositionReadStats reads = render.StopPositionReader();
    EXPECT_EQ(render.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(capture.Stop(), STATUS_SUCCESS);
    render.Close();
    capture.Close();
    EXPECT_EQ(out.glitches, 0u);
    EXPECT_EQ(in.glitches, 0u);
    EXPECT_EQ(reads.failures, 0u);
    EXPECT_EQ(reads.backwardMoves, 0u);
    SequenceCheck played = CheckRender(*dev.device, 24);
    EXPECT_EQ(played.first, 0u);
    EXPECT_EQ(played.mismatched, 0u);
    EXPECT_EQ(played.gaps, 0u);
    EXPECT_GE(played.matched + 2 * 441, (ULONGLONG)out.elapsed * 44100 / 10000000);
    SequenceCheck recorded = CheckCapture(capture, 24, deviceBits);
    EXPECT_EQ(recorded.mismatched, 0u);
    EXPECT_EQ(recorded.gaps, 0u);
    EXPECT_GE(recorded.matched + 2 * 1323, (ULONGLONG)in.elapsed * 44100 / 10000000);
    Unplug(dev);
}

// The engine's process ends while it streams: the kernel closes its handles, the driver lets the
// pin and its buffer go, and the next engine gets the endpoint.
TEST_F(WaveEngineTest, TheEngineProcessEndingMidStreamFreesThePinForTheNextEngine)
{
    for (KSPIN_DATAFLOW flow : {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT}) {
        SCOPED_TRACE(flow == KSPIN_DATAFLOW_OUT ? "capture" : "render");
        Plugged &dev = PlugBulk(DataProfile());
        const ULONG period = flow == KSPIN_DATAFLOW_OUT ? 30 : 10;
        const int64_t mappings = IoLiveCounts().mappings;
        {
            AudioEngine engine;
            ASSERT_EQ(engine.Open(flow, EngineFormat{44100, 2, 24, false}, period, true, u"zelwave_44100"),
                      STATUS_SUCCESS);
            ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
            ASSERT_EQ(engine.StartPositionReader(), STATUS_SUCCESS);
            ASSERT_EQ(engine.StartStreaming(5000), STATUS_SUCCESS);
            LARGE_INTEGER t = RelativeMs(300);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            engine.EndProcess();
            EXPECT_EQ(engine.WaitStreaming(nullptr), STATUS_PROCESS_IS_TERMINATING);
            EXPECT_EQ(IoLiveCounts().mappings, mappings) << "the buffer's view and mapping are gone";
            engine.StopPositionReader();
            engine.Close();
        }
        AudioEngine next;
        ASSERT_EQ(next.Open(flow, EngineFormat{44100, 2, 24, false}, period, true, u"zelwave_44100"), STATUS_SUCCESS);
        ASSERT_EQ(next.Start(), STATUS_SUCCESS);
        EngineStreamStats stats;
        EXPECT_EQ(next.Stream(300, &stats), STATUS_SUCCESS);
        EXPECT_GT(stats.positionBytes, 0u);
        EXPECT_EQ(next.Stop(), STATUS_SUCCESS);
        next.Close();
        Unplug(dev);
    }
}

// The wave filter's reference string at a fixed rate.
std::u16string WaveName(ULONG rate)
{
    const std::string digits = std::to_string(rate);
    return u"zelwave_" + std::u16string(digits.begin(), digits.end());
}

// The device's latest render session (since its last format selection), decoded.
sim::N2Device::Decoded LastSession(const sim::N2Device &device)
{
    std::vector<sim::N2Device::Decoded> sessions = device.DecodeRender();
    return sessions.empty() ? sim::N2Device::Decoded{} : sessions.back();
}

// Frames a session took before the first that is not silent (all of them when none is).
ULONGLONG LeadIn(const sim::N2Device::Decoded &session)
{
    const ULONG channels = session.format.channels;
    if (!channels) return 0;
    size_t i = 0;
    while (i + channels <= session.samples.size() &&
           std::all_of(session.samples.begin() + i, session.samples.begin() + i + channels,
                       [](int32_t v) { return v == 0; }))
        i += channels;
    return i / channels;
}

// A 44.1 kHz Windows render session after one at a higher rate, on the same device or while another
// device started a faster stream, starts at its own margin: the device plays its first frame as
// many frames after the start as in the session before, which had nothing faster before it.
TEST_F(WaveEngineTest, ASessionAfterOneAtAHigherRateStartsAtItsOwnMargin)
{
    struct Case {
        ULONG fasterRate;
        bool otherDevice;
    } cases[] = {{192000, false}, {768000, false}, {192000, true}, {768000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fasterRate << " Hz " << (c.otherDevice ? "on another device" : "before"));
        Plugged &dev = PlugBulk(DataProfile());
        std::unique_ptr<AudioEngine> faster;
        Plugged *other = nullptr;
        if (c.otherDevice) {
            sim::N2Profile profile = DataProfile();
            profile.serial = u"N2SIM0002";
            KeyRef key;
            ASSERT_EQ(TheRegistry().CreateKey(DeviceKey(InstancePathOf(profile)), false, &key), STATUS_SUCCESS);
            ASSERT_EQ(TheRegistry().SetValue(key, u"InitialSampleRate", REG_DWORD, &c.fasterRate, sizeof c.fasterRate),
                      STATUS_SUCCESS);
            other = &PlugBulk(profile);
        }
        const std::u16string fasterName = WaveName(c.fasterRate);
        AudioEngine first;
        ASSERT_EQ(first.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"),
                  STATUS_SUCCESS);
        ASSERT_EQ(first.Start(), STATUS_SUCCESS);
        EngineStreamStats stats;
        ASSERT_EQ(first.Stream(100, &stats), STATUS_SUCCESS);
        if (c.otherDevice) {
            // The other device's faster stream starts while this one plays, and plays on past its end.
            faster = std::make_unique<AudioEngine>();
            ASSERT_EQ(faster->Open(KSPIN_DATAFLOW_IN, EngineFormat{c.fasterRate, 2, 24, false}, 10, true, fasterName),
                      STATUS_SUCCESS);
            ASSERT_EQ(faster->Start(), STATUS_SUCCESS);
            ASSERT_EQ(faster->StartStreaming(400), STATUS_SUCCESS);
        }
        ASSERT_EQ(first.Stream(100, &stats), STATUS_SUCCESS);
        ASSERT_EQ(first.Stop(), STATUS_SUCCESS);
        first.Close();
        const ULONGLONG reference = LeadIn(LastSession(*dev.device));
        if (!c.otherDevice) {
            ASSERT_EQ(SetFixedRate(u"zelwave_44100", c.fasterRate), STATUS_SUCCESS);
            AudioEngine between;
            ASSERT_EQ(between.Play(KSPIN_DATAFLOW_IN, EngineFormat{c.fasterRate, 2, 24, false}, 10, true, 100, &stats,
                                   fasterName),
                      STATUS_SUCCESS);
            ASSERT_EQ(SetFixedRate(fasterName, 44100), STATUS_SUCCESS);
        }
        AudioEngine next;
        ASSERT_EQ(next.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"),
                  STATUS_SUCCESS);
        ASSERT_EQ(next.Start(), STATUS_SUCCESS);
        EngineStreamStats after;
        ASSERT_EQ(next.Stream(200, &after), STATUS_SUCCESS);
        ASSERT_EQ(next.Stop(), STATUS_SUCCESS);
        next.Close();
        sim::N2Device::Decoded session = LastSession(*dev.device);
        EXPECT_NEAR((double)LeadIn(session), (double)reference, 45.0) << "frames before the first (1 ms = 44 frames)";
        SequenceCheck check = FollowSequence(session.samples, session.format.channels, RenderPattern(24, session.format.bits));
        EXPECT_EQ(check.first, 0u);
        ExpectUnbroken(check, after.elapsed, 44100, 4 * 441);
        if (faster) {
            EXPECT_EQ(faster->WaitStreaming(&stats), STATUS_SUCCESS);
            EXPECT_EQ(faster->Stop(), STATUS_SUCCESS);
            faster->Close();
        }
        if (other) Unplug(*other);
        Unplug(dev);
    }
}

// A program that opens the private channel, without starting a client, asks for another rate with
// force while a Windows stream runs: the rate stays, as it does for a started client, and the
// stream plays on (render) or records on (capture) frame after frame. Stopped, the rate moves.
TEST_F(WaveEngineTest, AForcedRateUnderARunningWindowsStreamIsRefusedAndTheStreamPlaysOn)
{
    for (KSPIN_DATAFLOW flow : {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT}) {
        const bool capture = flow == KSPIN_DATAFLOW_OUT;
        SCOPED_TRACE(capture ? "capture" : "render");
        Plugged &dev = PlugBulk(DataProfile());
        PFILE_OBJECT channel = nullptr;
        ASSERT_EQ(OpenChannel(dev, &channel), STATUS_SUCCESS);
        AudioEngine engine;
        ASSERT_EQ(engine.Open(flow, EngineFormat{44100, 2, 24, false}, capture ? 30 : 10, true, u"zelwave_44100"),
                  STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats before, after;
        ASSERT_EQ(engine.Stream(300, &before), STATUS_SUCCESS);
        const ULONG rate = 48000;
        EXPECT_EQ(Control(channel, IOCTL_BLK_SET_SAMPLE_RATE_FORCED, &rate, sizeof rate, nullptr, 0),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Control(channel, IOCTL_BLK_SET_SAMPLE_RATE, &rate, sizeof rate, nullptr, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(dev.device->SampleRate(), 44100u);
        ASSERT_EQ(engine.Stream(300, &after), STATUS_SUCCESS);
        ULONG deviceBits = dev.device->CaptureFormat().bits;
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        EXPECT_GE(after.positionBytes, 6u * 44100 * 25 / 100) << "the position moves on";
        if (capture) {
            ExpectUnbroken(CheckCapture(engine, 24, deviceBits), before.elapsed + after.elapsed, 44100, 2 * 1323);
        } else {
            SequenceCheck check = CheckRender(*dev.device, 24);
            EXPECT_EQ(check.first, 0u);
            ExpectUnbroken(check, before.elapsed + after.elapsed, 44100, 4 * 441);
        }
        engine.Close();
        EXPECT_EQ(Control(channel, IOCTL_BLK_SET_SAMPLE_RATE_FORCED, &rate, sizeof rate, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(AudioReferences(dev), std::vector<std::u16string>{u"zelwave_48000"});
        const ULONG back = 44100;  // where the next case's device starts
        EXPECT_EQ(Control(channel, IOCTL_BLK_SET_SAMPLE_RATE, &back, sizeof back, nullptr, 0), STATUS_SUCCESS);
        Close(channel);
        Unplug(dev);
    }
}

// The same program forces another rate while a Windows stream is paused and so holds the engine
// idle: the rate moves, as forcing is for, and the paused stream, whose endpoint and format went
// with the old rate, is refused when it runs again instead of running silent with its position
// standing. The endpoint of the new rate then streams frame-exact.
TEST_F(WaveEngineTest, AStreamPausedUnderAForcedRateIsRefusedWhenItRunsAgain)
{
    struct Case {
        KSPIN_DATAFLOW flow;
        std::vector<ULONG> forced;  // in turn; the last is the device's rate after them
    } cases[] = {
        {KSPIN_DATAFLOW_IN, {48000}},
        {KSPIN_DATAFLOW_OUT, {48000}},
        {KSPIN_DATAFLOW_IN, {48000, 44100}},  // back at the stream's rate, on a new endpoint
    };
    for (const Case &c : cases) {
        const KSPIN_DATAFLOW flow = c.flow;
        const bool capture = flow == KSPIN_DATAFLOW_OUT;
        SCOPED_TRACE(testing::Message() << (capture ? "capture" : "render") << ", forced " << c.forced.size());
        Plugged &dev = PlugBulk(DataProfile());
        PFILE_OBJECT channel = nullptr;
        ASSERT_EQ(OpenChannel(dev, &channel), STATUS_SUCCESS);
        const ULONG rate = c.forced.back();
        {
            AudioEngine engine;
            ASSERT_EQ(engine.Open(flow, EngineFormat{44100, 2, 24, false}, 10, true, u"zelwave_44100"),
                      STATUS_SUCCESS);
            ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
            EngineStreamStats stats;
            ASSERT_EQ(engine.Stream(100, &stats), STATUS_SUCCESS);
            ASSERT_EQ(engine.Pause(), STATUS_SUCCESS);
            for (ULONG forced : c.forced) {
                EXPECT_EQ(Control(channel, IOCTL_BLK_SET_SAMPLE_RATE_FORCED, &forced, sizeof forced, nullptr, 0),
                          STATUS_SUCCESS);
            }
            EXPECT_EQ(AudioReferences(dev), std::vector<std::u16string>{WaveName(rate)});
            EXPECT_EQ(engine.Resume(), STATUS_INVALID_DEVICE_STATE);
            EXPECT_EQ(engine.State(), KSSTATE_PAUSE);
            EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
            engine.Close();
        }
        AudioEngine engine;
        ASSERT_EQ(engine.Open(flow, EngineFormat{rate, 2, 24, false}, 10, true, WaveName(rate)), STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats stats;
        ASSERT_EQ(engine.Stream(300, &stats), STATUS_SUCCESS);
        EXPECT_EQ(dev.device->SampleRate(), rate);
        ULONG deviceBits = dev.device->CaptureFormat().bits;
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        if (capture) {
            ExpectUnbroken(CheckCapture(engine, 24, deviceBits), stats.elapsed, rate, 3 * rate / 100);
        } else {
            auto segments = dev.device->DecodeRender();
            ASSERT_FALSE(segments.empty());
            ASSERT_EQ(segments.back().format.rate, rate);
            SequenceCheck check = FollowSequence(segments.back().samples, dev.device->Profile().renderChannels,
                                                 RenderPattern(24, segments.back().format.bits));
            EXPECT_EQ(check.first, 0u);
            ExpectUnbroken(check, stats.elapsed, rate, 4 * rate / 100);
        }
        engine.Close();
        const ULONG back = 44100;  // where the next case's device starts
        EXPECT_EQ(Control(channel, IOCTL_BLK_SET_SAMPLE_RATE, &back, sizeof back, nullptr, 0), STATUS_SUCCESS);
        Close(channel);
        Unplug(dev);
    }
}

// The smallest render buffers the engine may ask for, at several rates, periods and wake-ups: the
// driver answers the shortest buffer it plays from, two halves of a lead, a tick and a late tick's
// 2 ms (or the buffer asked for, when it is longer), and what it answers plays every frame, in
// order, from the first.
TEST_F(WaveEngineTest, TheSmallestRenderBuffersPlayEveryFrameOrAreAnsweredLonger)
{
    struct Case {
        ULONG rate;
        ULONG periodFrames;  // the engine asks for two periods
        bool notify;
        ULONG answered;      // frames
    } cases[] = {
        {44100, 44, true, 374},      {44100, 44, false, 374},     {44100, 64, true, 374},
        {44100, 48, false, 374},     {44100, 72, true, 374},      {44100, 110, true, 374},
        {44100, 200, true, 400},     {48000, 48, true, 404},      {48000, 48, false, 404},
        {96000, 96, true, 808},      {192000, 192, true, 1614},   {192000, 192, false, 1614},
        {768000, 768, true, 6452},   {768000, 768, false, 6452},  {768000, 1920, true, 6452},
        {768000, 7680, true, 15360}, {705600, 706, false, 5930},  {705600, 1764, true, 5930},
        {705600, 3000, false, 6000}, {384000, 384, false, 3226},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, buffer of " << 2 * c.periodFrames << " frames, "
                                        << (c.notify ? "events" : "polled"));
        Plugged &dev = PlugBulk(DataProfile());
        const std::u16string name = WaveName(c.rate);
        if (c.rate != 44100) {
            ASSERT_EQ(SetFixedRate(u"zelwave_44100", c.rate), STATUS_SUCCESS);
        }
        AudioEngine engine;
        engine.SetPeriodFrames(c.periodFrames);
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{c.rate, 2, 24, false}, 1, c.notify, name),
                  STATUS_SUCCESS);
        EXPECT_EQ(engine.BufferSize(), c.answered * 6);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats stats;
        ASSERT_EQ(engine.Stream(300, &stats), STATUS_SUCCESS);  // 15 turns of the largest buffer
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        SequenceCheck check = CheckRender(*dev.device, 24);
        EXPECT_EQ(check.first, 0u);
        ExpectUnbroken(check, stats.elapsed, c.rate, 4 * c.rate / 100);
        engine.Close();
        // The next case's device starts at 44.1 kHz again.
        if (c.rate != 44100) {
            EXPECT_EQ(SetFixedRate(name, 44100), STATUS_SUCCESS);
        }
        Unplug(dev);
    }
}

// On a loaded machine a share of the 1 ms ticks and of the driver's DPCs (and in some rows of the USB
// completions) start up to 2 ms late. Render at the shortest buffer the driver answers (the engine
// asks for less and is told by events, or polls it every half buffer) and capture at a 10 ms period
// still carry every frame, in order, at the device and at the client.
TEST_F(WaveEngineTest, TheShortestBuffersCarryEveryFrameWithTicksAndDpcsUpTo2MsLate)
{
    struct Case {
        KSPIN_DATAFLOW flow;
        ULONG rate;
        bool notify;
        double completions;  // share of late USB completions
        ULONG ms;
    } cases[] = {
        {KSPIN_DATAFLOW_IN, 44100, true, 0, 1000},    {KSPIN_DATAFLOW_IN, 48000, true, 0, 1000},
        {KSPIN_DATAFLOW_IN, 96000, true, 0, 1000},    {KSPIN_DATAFLOW_IN, 768000, true, 0, 1000},
        {KSPIN_DATAFLOW_IN, 44100, false, 0, 500},    {KSPIN_DATAFLOW_IN, 48000, false, 0, 500},
        {KSPIN_DATAFLOW_IN, 96000, false, 0, 500},    {KSPIN_DATAFLOW_IN, 768000, false, 0, 500},
        {KSPIN_DATAFLOW_IN, 44100, false, 0.25, 500}, {KSPIN_DATAFLOW_IN, 768000, true, 0.25, 500},
        {KSPIN_DATAFLOW_OUT, 44100, true, 0, 1000},   {KSPIN_DATAFLOW_OUT, 48000, true, 0, 1000},
        {KSPIN_DATAFLOW_OUT, 96000, true, 0, 1000},   {KSPIN_DATAFLOW_OUT, 768000, true, 0, 1000},
    };
    for (const Case &c : cases) {
        const bool capture = c.flow == KSPIN_DATAFLOW_OUT;
        SCOPED_TRACE(testing::Message() << (capture ? "capture " : "render ") << c.rate << " Hz, "
                                        << (c.notify ? "events" : "polled")
                                        << (c.completions ? ", late completions" : ""));
        Plugged &dev = PlugBulk(DataProfile());
        const std::u16string name = WaveName(c.rate);
        if (c.rate != 44100) {
            ASSERT_EQ(SetFixedRate(u"zelwave_44100", c.rate), STATUS_SUCCESS);
        }
        AudioEngine engine;
        if (!capture) engine.SetPeriodFrames(1);
        ASSERT_EQ(engine.Open(c.flow, EngineFormat{c.rate, 2, 24, false}, 10, c.notify, name), STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        SetLateness({.seed = c.rate + (capture ? 1u : 0u) + (c.notify ? 0u : 2u),
                     .dpcs = 0.25,
                     .ticks = 0.25,
                     .completions = c.completions,
                     .upTo = 2 * 10000});
        EngineStreamStats stats;
        ASSERT_EQ(engine.Stream(c.ms, &stats), STATUS_SUCCESS);
        const LateDpcCount late = LateDpcs();
        SetLateness({});
        ULONG deviceBits = dev.device->CaptureFormat().bits;
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        // The driver's own DPCs are few here (a render completion now and then): the capture and the
        // write-kick are served in the completions and requests that bring them.
        EXPECT_GT(late.ticks, c.ms / 10);
        EXPECT_EQ(stats.backwardMoves, 0u);
        if (capture) {
            ExpectUnbroken(CheckCapture(engine, 24, deviceBits), stats.elapsed, c.rate, 3 * c.rate / 100);
        } else {
            SequenceCheck check = CheckRender(*dev.device, 24);
            EXPECT_EQ(check.first, 0u);
            ExpectUnbroken(check, stats.elapsed, c.rate, 4 * c.rate / 100);
            // The client was told the frames played as they went and wrote each one once.
            EXPECT_GE(engine.FramesWritten() * 6, stats.positionBytes);
            EXPECT_GE(stats.positionBytes / 6 + 4 * c.rate / 100, (ULONGLONG)stats.elapsed * c.rate / 10000000);
        }
        engine.Close();
        if (c.rate != 44100) {
            EXPECT_EQ(SetFixedRate(name, 44100), STATUS_SUCCESS);
        }
        Unplug(dev);
    }
}

}  // namespace
}  // namespace blktest
