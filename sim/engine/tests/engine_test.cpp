// The simulated audio engine against the port class library's test miniport.
#include <windows.h>

#include "portcls_fixture.h"
#include "sim/engine/audio_engine.h"
#include "standin/usermode.h"

using namespace pctest;
using sim::AudioEngine;
using sim::EngineFormat;
using sim::EngineStreamStats;

namespace {

// Every test below except the pattern test uses the fixture's Plug, Run, Log and Config.
class EngineTest : public PortClassFixture {};

// Streamed bytes and position movement agree with the running time, within a period.
void ExpectInTime(const EngineStreamStats &s, ULONG rate, ULONG blockAlign, ULONG periodMs)
{
    // elapsed is in 100 ns units. For 200 ms, 2,000,000 * 48000 / 10^7 = 9600 frames, and 9600 * 4
    // = 38400 bytes. The division truncates before the multiplication by blockAlign, so expected
    // is always a whole number of frames.
    ULONGLONG expected = (ULONGLONG)s.elapsed * rate / 10000000 * blockAlign;
    // One period plus one frame. For 10 ms at 48 kHz with 4-byte frames: 480 * 4 + 4 = 1924 bytes.
    ULONGLONG slack = (ULONGLONG)rate * periodMs / 1000 * blockAlign + blockAlign;
    EXPECT_NEAR((double)s.positionBytes, (double)expected, (double)slack);
    EXPECT_NEAR((double)s.bytesStreamed, (double)expected, (double)slack);
    EXPECT_EQ(s.backwardMoves, 0u);
}

TEST_F(EngineTest, RenderWithNotificationMakesTheWindowsCallSequence)
{
    Plug();
    EngineStreamStats stats;
    Run([&] {
        AudioEngine engine;
        Log().Clear();
        ASSERT_EQ(engine.Play(KSPIN_DATAFLOW_IN, EngineFormat{48000, 2, 16, false}, 10, true, 200, &stats),
                  STATUS_SUCCESS);
    });
    // 3840 bytes is two 10 ms periods: 480 frames of 4 bytes is 1920 bytes per period. The
    // comparison is exact, so the states must go up one step at a time and come back down the same
    // way, and the event must be unregistered before the buffer is freed.
    std::vector<std::string> expected = {
        "Miniport::DataRangeIntersection size",
        "Miniport::DataRangeIntersection data pin 0",
        "Miniport::NewStream pin 0 render",
        "Stream::AllocateBufferWithNotification 2",
        "Stream::AllocateAudioBuffer 3840",
        "Stream::RegisterNotificationEvent",
        "Stream::GetHWLatency",
        "Stream::SetState ACQUIRE",
        "Stream::SetState PAUSE",
        "Stream::SetState RUN",
        "Stream::SetState PAUSE",
        "Stream::SetState ACQUIRE",
        "Stream::SetState STOP",
        "Stream::UnregisterNotificationEvent",
        "Stream::FreeAudioBuffer 3840",
        "Stream::~",
    };
    EXPECT_EQ(Log().Entries(), expected);
    EXPECT_EQ(stats.glitches, 0u);
    // A 200 ms run of 10 ms periods gives 20 wake-ups; asking for 19 leaves room for one period at
    // the edges of the run.
    EXPECT_GE(stats.wakeups, 19u) << "one wake-up per 10 ms period";
    ExpectInTime(stats, 48000, 4, 10);
}

TEST_F(EngineTest, PortInitRunsBeforeTheEngineArrives)
{
    Plug();
    // Find returns an entry's index, or -1 when there is none. With a second argument it searches
    // from that index, so these checks fix the order of the entries.
    int init = Log().Find("Miniport::Init resources 0");
    ASSERT_GE(init, 0) << "an empty resource list for a USB adapter";
    EXPECT_GT(Log().Find("Miniport::GetDescription", init), init);
    EXPECT_LT(Log().Find("StartDevice"), init);
    EXPECT_GE(Log().Find("Adapter::QueryDeviceCapabilities"), 0) << "capabilities pass through the adapter";
}

TEST_F(EngineTest, FormatsNegotiateAndStream)
{
    struct Case {
        EngineFormat format;
        KSPIN_DATAFLOW flow;
        bool notify;
        // channels * bits / 8. For example, 2 * 24 / 8 = 6; 32-bit float samples take 8 bytes per
        // frame.
        ULONG blockAlign;
    } cases[] = {
        {{48000, 2, 16, false}, KSPIN_DATAFLOW_IN, false, 4},
        {{44100, 2, 24, false}, KSPIN_DATAFLOW_IN, true, 6},
        {{48000, 2, 32, false}, KSPIN_DATAFLOW_IN, true, 8},
        {{44100, 2, 32, true}, KSPIN_DATAFLOW_IN, false, 8},
        {{48000, 2, 24, false}, KSPIN_DATAFLOW_OUT, false, 6},
        {{48000, 2, 16, false}, KSPIN_DATAFLOW_OUT, true, 4},
    };
    Plug();
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.format.rate << " Hz " << k.format.bits << " bits"
                                        << (k.format.isFloat ? " float" : "") << (k.flow == KSPIN_DATAFLOW_OUT ? " capture" : " render")
                                        << (k.notify ? " events" : " polled"));
        EngineStreamStats stats;
        Run([&] {
            AudioEngine engine;
            ASSERT_EQ(engine.Play(k.flow, k.format, 10, k.notify, 100, &stats), STATUS_SUCCESS);
        });
        EXPECT_EQ(stats.glitches, 0u);
        ExpectInTime(stats, k.format.rate, k.blockAlign, 10);
    }
}

// Periods of a number of frames that is no whole millisecond: the buffer holds two of them and the
// engine streams in time at that pace.
TEST_F(EngineTest, APeriodOfFramesSetsTheBuffer)
{
    Plug();
    EngineStreamStats stats;
    ULONG bufferSize = 0;
    Run([&] {
        AudioEngine engine;
        // At 48 kHz, 276 frames is 5.75 ms. It overrides the 10 ms passed to Open, so the buffer
        // is 2 * 276 * 4 = 2208 bytes.
        engine.SetPeriodFrames(276);  // 5.75 ms
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{48000, 2, 16, false}, 10, true), STATUS_SUCCESS);
        bufferSize = engine.BufferSize();
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(engine.Stream(200, &stats), STATUS_SUCCESS);
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();
    });
    EXPECT_EQ(bufferSize, 2u * 276 * 4);
    EXPECT_EQ(stats.glitches, 0u);
    // A periodMs of 6 gives a slack of 288 * 4 + 4 = 1156 bytes, which covers one 276-frame
    // period.
    ExpectInTime(stats, 48000, 4, 6);
}

TEST_F(EngineTest, UnsupportedFormatIsRefusedAtIntersection)
{
    Plug();
    Run([&] {
        AudioEngine engine;
        EngineStreamStats stats;
        EXPECT_EQ(engine.Play(KSPIN_DATAFLOW_IN, EngineFormat{96000, 2, 16, false}, 10, true, 50, &stats),
                  STATUS_NO_MATCH);
    });
    // The refusal comes at the intersection, so no stream is ever created.
    EXPECT_EQ(Log().Find("Miniport::NewStream"), -1);
}

TEST_F(EngineTest, PauseHoldsThePositionAndRunResumes)
{
    Plug();
    Run([&] {
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{}, 10, true), STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        EngineStreamStats first;
        ASSERT_EQ(engine.Stream(50, &first), STATUS_SUCCESS);
        ASSERT_EQ(engine.Pause(), STATUS_SUCCESS);
        KSAUDIO_POSITION held{}, later{};
        ASSERT_EQ(engine.GetPosition(&held), STATUS_SUCCESS);
        // During 30 ms of machine time in PAUSE, the play position must not move at all.
        LARGE_INTEGER t = standin::RelativeMs(30);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        ASSERT_EQ(engine.GetPosition(&later), STATUS_SUCCESS);
        EXPECT_EQ(later.PlayOffset, held.PlayOffset);
        ASSERT_EQ(engine.Resume(), STATUS_SUCCESS);
        EngineStreamStats second;
        ASSERT_EQ(engine.Stream(50, &second), STATUS_SUCCESS);
        EXPECT_EQ(second.glitches, 0u);
        ExpectInTime(second, 48000, 4, 10);
        ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
        EXPECT_EQ(engine.State(), KSSTATE_STOP);
        engine.Close();
    });
}

TEST_F(EngineTest, ASecondThreadReadsThePositionWhileTheEngineStreams)
{
    Plug();
    Run([&] {
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{}, 10, true), STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(engine.StartPositionReader(), STATUS_SUCCESS);
        EngineStreamStats stats;
        ASSERT_EQ(engine.Stream(100, &stats), STATUS_SUCCESS);
        sim::PositionReadStats reads = engine.StopPositionReader();
        // Reading every millisecond over 100 ms of streaming would give about 100 reads; at least
        // 50 are required.
        EXPECT_GE(reads.reads, 50u);
        EXPECT_EQ(reads.failures, 0u);
        EXPECT_EQ(reads.backwardMoves, 0u);
        EXPECT_EQ(stats.glitches, 0u);
        EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();
    });
}

TEST(EnginePattern, SamplesFitTheirWidthAndAreNeverSilent)
{
    for (ULONG bits : {16u, 24u, 32u}) {
        // The signed range of the width. For 16 bits this is -32768 to 32767.
        int64_t lo = -(int64_t(1) << (bits - 1)), hi = (int64_t(1) << (bits - 1)) - 1;
        bool differ = false;
        for (ULONGLONG f = 0; f < 2000; ++f) {
            for (ULONG ch = 0; ch < 2; ++ch) {
                int32_t v = AudioEngine::PatternSample(f, ch, bits);
                ASSERT_NE(v, 0);
                ASSERT_GE(v, lo);
                ASSERT_LE(v, hi);
            }
            // The pattern must change from frame to frame, or following the frames could not
            // detect a skipped or repeated frame.
            if (AudioEngine::PatternSample(f, 0, bits) != AudioEngine::PatternSample(f + 1, 0, bits)) differ = true;
        }
        EXPECT_TRUE(differ);
    }
}

TEST_F(EngineTest, MissedNotificationsAreReportedAsGlitches)
{
    // With only every third notification signalled, wake-ups come 30 ms apart. That is more than a
    // period and a half (15 ms), so each one counts as a glitch; 200 ms gives about six of them.
    Config().notifyEvery = 3;  // two of three period notifications never come
    Plug();
    EngineStreamStats stats;
    Run([&] {
        AudioEngine engine;
        ASSERT_EQ(engine.Play(KSPIN_DATAFLOW_IN, EngineFormat{}, 10, true, 200, &stats), STATUS_SUCCESS);
    });
    EXPECT_GE(stats.glitches, 5u);
}

TEST_F(EngineTest, PositionsMovingBackMoreThanAFrameAreCounted)
{
    struct Case {
        ULONG stepBack;
        bool counted;
    } cases[] = {{1, false}, {4, false}, {12, true}};
    Plug();
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "back by " << k.stepBack << " bytes, 4-byte frames");
        Config().positionStepBack = k.stepBack;
        EngineStreamStats stats;
        Run([&] {
            AudioEngine engine;
            ASSERT_EQ(engine.Play(KSPIN_DATAFLOW_IN, EngineFormat{}, 10, true, 100, &stats), STATUS_SUCCESS);
        });
        if (k.counted) {
            EXPECT_GE(stats.backwardMoves, 2u);
        } else {
            EXPECT_EQ(stats.backwardMoves, 0u);
        }
    }
}

// Each entry is followed by "; ", which makes a one-line failure message.
std::string Joined(const std::vector<std::string> &v)
{
    std::string all;
    for (auto &x : v) all += x + "; ";
    return all;
}

TEST_F(EngineTest, TheEngineRunsInAProcessOfItsOwnAndAsksWhatWindowsAsks)
{
    Plug();
    Run([&] {
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{}, 10, true), STATUS_SUCCESS);
        EXPECT_FALSE(engine.ProcessEnded());
        const sim::EndpointFacts &f = engine.Facts();
        EXPECT_TRUE(f.unexpected.empty()) << Joined(f.unexpected);
        EXPECT_EQ(f.componentIdStatus, STATUS_SUCCESS);
        EXPECT_EQ(f.componentId.Version, 1u);
        EXPECT_EQ(f.pinNameStatus, STATUS_SUCCESS);
        // The jack description is asked on the bridge pin; the second jack query is expected to
        // answer not-supported.
        EXPECT_EQ(f.jackStatus, STATUS_SUCCESS) << "asked on the bridge pin";
        ASSERT_EQ(f.jacks.size(), 1u);
        EXPECT_TRUE(f.jacks[0].IsConnected);
        EXPECT_TRUE(sim::IsNotSupported(f.jack2Status));
        EXPECT_EQ(f.modesStatus, STATUS_SUCCESS);
        ASSERT_EQ(f.modes.size(), 1u);
        EXPECT_EQ(f.modes[0], AUDIO_SIGNALPROCESSINGMODE_RAW);
        EXPECT_EQ(f.nodeTypes.size(), 2u);
        EXPECT_EQ(f.nodeNames.size(), 2u);
        EXPECT_EQ(f.notificationSupportStatus, STATUS_SUCCESS);
        EXPECT_TRUE(f.notificationSupport);
        // The miniport offers no position or clock register, so the engine has to rely on reading
        // the position through the pin.
        EXPECT_TRUE(sim::IsNotSupported(f.positionRegisterStatus)) << std::hex << f.positionRegisterStatus;
        EXPECT_TRUE(sim::IsNotSupported(f.clockRegisterStatus));
        EXPECT_EQ(f.latencyStatus, STATUS_SUCCESS);
        // The cyclic buffer is a view in the engine's process, not the driver's mapping of it.
        ASSERT_NE(engine.Buffer(), nullptr);
        // The engine's view and the driver's mapping address the same buffer at different places;
        // equal pointers would mean the engine was given the driver's mapping.
        EXPECT_NE(engine.Buffer(), LastBufferMapping());
        engine.Close();
    });
}

TEST_F(EngineTest, RenderAndCaptureStreamAtOnce)
{
    Plug();
    EngineStreamStats render, capture;
    NTSTATUS captureStatus = STATUS_PENDING;
    Run([&] {
        AudioEngine out, in;
        ASSERT_EQ(out.Open(KSPIN_DATAFLOW_IN, EngineFormat{}, 10, true), STATUS_SUCCESS);
        // Both pins are opened and started before either one streams, so both run at the same time
        // on the device.
        ASSERT_EQ(in.Open(KSPIN_DATAFLOW_OUT, EngineFormat{}, 10, true), STATUS_SUCCESS);
        ASSERT_EQ(out.Start(), STATUS_SUCCESS);
        ASSERT_EQ(in.Start(), STATUS_SUCCESS);
        // Capture streams on a second machine thread while render streams on this one; JoinThread
        // makes captureStatus safe to read afterwards.
        PKTHREAD t = standin::StartThread("capture", [&] { captureStatus = in.Stream(200, &capture); });
        EXPECT_EQ(out.Stream(200, &render), STATUS_SUCCESS);
        standin::JoinThread(t);
        EXPECT_EQ(out.Stop(), STATUS_SUCCESS);
        EXPECT_EQ(in.Stop(), STATUS_SUCCESS);
        out.Close();
        in.Close();
    });
    EXPECT_EQ(captureStatus, STATUS_SUCCESS);
    EXPECT_EQ(render.glitches, 0u);
    EXPECT_EQ(capture.glitches, 0u);
    ExpectInTime(render, 48000, 4, 10);
    ExpectInTime(capture, 48000, 4, 10);
}

TEST_F(EngineTest, SleepAndWakeMidStreamHoldTheStreamAndItGoesOnAfterwards)
{
    Plug();
    EngineStreamStats across, after;
    sim::PositionReadStats reads;
    Run([&] {
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{}, 10, true), STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(engine.StartPositionReader(), STATUS_SUCCESS);
        // The machine sleeps 50 ms into the 300 ms stream and wakes 100 ms later, so the whole
        // sleep falls inside the first Stream call.
        PKTHREAD sleeper = standin::StartThread("sleep", [&] {
            LARGE_INTEGER t = standin::RelativeMs(50);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            EXPECT_EQ(standin::ThePnpManager().Sleep(), STATUS_SUCCESS);
            t = standin::RelativeMs(100);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            EXPECT_EQ(standin::ThePnpManager().Wake(), STATUS_SUCCESS);
        });
        EXPECT_EQ(engine.Stream(300, &across), STATUS_SUCCESS) << "nothing fails while the machine sleeps";
        standin::JoinThread(sleeper);
        EXPECT_EQ(engine.Stream(100, &after), STATUS_SUCCESS);
        reads = engine.StopPositionReader();
        KSSTATE state = KSSTATE_STOP;
        EXPECT_EQ(engine.GetState(&state), STATUS_SUCCESS);
        EXPECT_EQ(state, KSSTATE_RUN) << "the port ran the pin again on waking";
        EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();
    });
    // 100 ms asleep is far longer than 15 ms, so at least one wake-up comes late enough to be a
    // glitch.
    EXPECT_GE(across.glitches, 1u) << "the time asleep shows as a missed period";
    EXPECT_EQ(after.glitches, 0u);
    ExpectInTime(after, 48000, 4, 10);
    EXPECT_EQ(reads.failures, 0u);
    // A PAUSE followed later by a RUN shows the pin was stepped down for sleep and back up after
    // waking.
    int down = Log().Find("Stream::SetState PAUSE");
    ASSERT_GE(down, 0);
    EXPECT_GT(Log().Find("Stream::SetState RUN", down), down);
}

TEST_F(EngineTest, TheProcessEndingMidStreamTakesThePinAndTheBufferWithIt)
{
    Plug();
    // The number of live mappings before the engine runs; it must be back to this number once the
    // process has ended.
    const int64_t mappings = standin::IoLiveCounts().mappings;
    Run([&] {
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{}, 10, true), STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(engine.StartPositionReader(), STATUS_SUCCESS);
        // The stream is asked for 10 s, but the process is ended after 60 ms, so the streaming
        // thread must stop early.
        ASSERT_EQ(engine.StartStreaming(10000), STATUS_SUCCESS);
        LARGE_INTEGER t = standin::RelativeMs(60);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        engine.EndProcess();
        EXPECT_TRUE(engine.ProcessEnded());
        EngineStreamStats stats;
        EXPECT_EQ(engine.WaitStreaming(&stats), STATUS_PROCESS_IS_TERMINATING) << "its thread ended where it stood";
        EXPECT_EQ(standin::IoLiveCounts().mappings, mappings) << "the view and the driver's mapping are gone";
        // With the process gone the pin is gone too, so stepping it down has to fail.
        EXPECT_FALSE(NT_SUCCESS(engine.Stop()));
        engine.StopPositionReader();
        engine.Close();
    });
    // The port stepped the pin down to STOP itself, and it freed the buffer only after that.
    int stop = Log().Find("Stream::SetState STOP");
    ASSERT_GE(stop, 0) << "the port stepped the running pin down";
    EXPECT_GT(Log().Find("Stream::FreeAudioBuffer", stop), stop);
    EXPECT_GE(Log().Find("Stream::~"), 0);
}

}  // namespace
