// An ASIO host plays through each mode driver, the kernel driver and the simulated N-2: the device
// receives the host's signal sample for sample, and the host receives the device's capture.
#include <algorithm>
#include <cstring>
#include <memory>

#include "e2e_fixture.h"

#include "sim/install/package_install.h"

namespace e2e {
namespace {

struct ProfileCase {
    const char *name;
    sim::N2Profile profile;
};

// A loop-back host whose first `frames` output frames go out as silence: to the loop back, a stream
// whose start lost them. The host's Int32LSB output buffers are silenced after it filled them.
sim::AsioHostOptions LoopbackSilencingItsStart(uint64_t frames)
{
    struct Buffers {
        ASIOBufferInfo *infos = nullptr;
        LONG count = 0, size = 0;
    };
    auto buffers = std::make_shared<Buffers>();
    sim::AsioHostOptions o = FrontLoopback();
    o.beforeCreateBuffers = [buffers](IASIO *, ASIOBufferInfo *infos, LONG count, LONG size) {
        *buffers = {infos, count, size};
    };
    o.onSwitch = [buffers, frames](LONG half, uint64_t n) {
        const uint64_t first = n * uint64_t(buffers->size);
        if (first >= frames) return;
        const size_t silenced = size_t(std::min<uint64_t>(frames - first, uint64_t(buffers->size)));
        for (LONG i = 0; i < buffers->count; ++i)
            if (!buffers->infos[i].isInput && buffers->infos[i].buffers[half])
                std::memset(buffers->infos[i].buffers[half], 0, silenced * sizeof(int32_t));
    };
    return o;
}

// The device's capture test signal as a host receives it, left-justified in 32 bits, in the format
// the device captures in at the time.
std::function<uint32_t(uint64_t, LONG)> DeviceCapture(const sim::N2Device &device)
{
    return [&device](uint64_t frame, LONG c) {
        uint32_t bits = device.CaptureFormat().bits;
        if (bits < 16 || bits > 32) bits = device.Profile().formats.back().bits;
        return uint32_t(sim::N2Device::TestSample(frame, uint32_t(c), bits)) << (32 - bits);
    };
}

TEST_F(EndToEnd, BulkModeDriverDeliversTheDeviceCaptureBitExactToTheHost)
{
    ProfileCase cases[] = {{"SuperSpeed", sim::N2Profile::BulkSuperSpeed()},
                           {"high speed", sim::N2Profile::BulkHighSpeed()}};
    for (ProfileCase &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, 3);
        auto device = Plug(c.profile);
        sim::AsioHostOptions o;
        o.driverName = kBulkAsioName;
        o.seconds = 2;
        o.capture = sim::AsioCaptureCheck::Custom;
        o.expectedInput = DeviceCapture(*device);
        sim::AsioHostReport r = Play(o);
        EXPECT_EQ(r.driverName, "KESTRAVO N-2 USB Audio (Bulk)");
        EXPECT_EQ(r.initResult, ASIOTrue);
        EXPECT_EQ(r.bufferSize, 256) << "index 3 at 48 kHz";
        EXPECT_EQ(r.sampleRate, 48000);
        EXPECT_EQ(r.activeInputs, 2);
        EXPECT_EQ(r.inputType, ASIOSTInt32LSB);
        EXPECT_EQ(r.inputLatency, 256);
        EXPECT_GT(r.outputLatency, 256);
        EXPECT_EQ(r.stopResult, ASE_OK);
        EXPECT_EQ(r.releaseCount, 0u);
        EXPECT_NEAR(double(r.switches), 2 * 48000 / 256.0, 8) << "the device's clock paces the switches";
        EXPECT_EQ(r.Glitches(), 0u) << r.Describe();
        EXPECT_TRUE(r.captureAligned) << r.Describe();
        EXPECT_EQ(r.captureErrors, 0u) << r.Describe();
        EXPECT_GE(r.inputFramesChecked + 256 * 4, r.inputFrames) << "every buffer after the first few is checked";
        EXPECT_EQ(r.resetRequests, 0u);
        Unplug(device);
    }
}

TEST_F(EndToEnd, IsoModeDriverPlaysBitExactAtTheDeviceAndDeliversItsCapture)
{
    ProfileCase cases[] = {{"duplex, explicit feedback", sim::N2Profile::IsoDuplex()},
                           {"implicit feedback", sim::N2Profile::IsoImplicitFeedback()},
                           {"render only", sim::N2Profile::IsoRenderOnly()}};
    for (ProfileCase &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, 3);
        auto device = Plug(c.profile);
        sim::AsioHostOptions o;
        o.driverName = kIsoAsioName;
        o.seconds = 2;
        o.capture = c.profile.capture ? sim::AsioCaptureCheck::Custom : sim::AsioCaptureCheck::None;
        o.expectedInput = DeviceCapture(*device);
        // The device's count of frames it had nothing to play for, at 0.5 s and when the host stops.
        std::vector<uint64_t> dry;
        o.progressSeconds = 0.5;
        o.progress = [&](double, uint64_t) { dry.push_back(device->RenderStats().underruns); };
        sim::AsioHostReport r = Play(o);
        EXPECT_TRUE(r.ok()) << r.Describe();
        ASSERT_EQ(dry.size(), 4u);
        EXPECT_EQ(dry.back(), dry.front()) << "the device never ran dry while the host streamed";
        EXPECT_EQ(r.initResult, ASIOTrue);
        EXPECT_EQ(r.sampleRate, 48000);
        EXPECT_EQ(r.activeOutputs, 2);
        EXPECT_EQ(r.activeInputs, c.profile.capture ? 2 : 0);
        EXPECT_NEAR(double(r.switches), 2 * 48000.0 / r.bufferSize, 8) << r.Describe();
        EXPECT_EQ(r.Glitches(), 0u) << r.Describe();
        if (c.profile.capture) {
            EXPECT_EQ(r.captureErrors, 0u);
            EXPECT_GE(r.inputFramesChecked + uint64_t(r.bufferSize) * 4, r.inputFrames);
        }
        sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
        EXPECT_TRUE(played.ok()) << played.firstError;
        EXPECT_LE(played.firstSignalFrame, uint64_t(r.bufferSize)) << "at most the first buffer is lost at the start";
        EXPECT_GE(played.firstSignalFrame + played.framesVerified + uint64_t(r.bufferSize) * 8, r.outputFrames)
            << r.Describe();
        Unplug(device);
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A 32-bit host finds the front driver under the ASIO key; the front loads the mode driver of the
// device plugged, and the host's signal reaches the device bit-exact through it.
TEST_F(EndToEnd, FrontDriverPlaysBitExactThroughTheIsochronousModeDriver)
{
    StoreSettings(48000, 3);
    auto device = Plug(sim::N2Profile::IsoDuplex());
    device->SetCaptureSource(sim::CaptureSource::Loopback);
    sim::AsioHostOptions o = FrontLoopback();
    sim::AsioHostReport r = Play(o);
    EXPECT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.driverName, "KESTRAVO N-2 USB Audio (Isoch)") << "the front answers with the mode driver's name";
    EXPECT_EQ(r.captureErrors, 0u);
    EXPECT_GT(r.inputFramesChecked, 48000u);
    EXPECT_GT(r.measuredRoundTrip, r.bufferSize) << "the loop back takes at least a buffer";
    EXPECT_LE(r.measuredRoundTrip, r.inputLatency + r.outputLatency) << "no later than the reported latencies";
    sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
    EXPECT_TRUE(played.ok()) << played.firstError;
    EXPECT_EQ(played.firstSignalFrame, 0u);
    EXPECT_GE(played.framesVerified + uint64_t(r.bufferSize) * 8, r.outputFrames) << r.Describe();
}

// Capture transfers that fail mid-stream for a while cost the loop back frames, and the signal comes
// back shifted: the host's check counts the place the looped-back signal jumped and follows it from
// there, instead of counting every sample after it as wrong.
TEST_F(EndToEnd, ALoopedBackSignalThatJumpsIsOneSlipNotEverySampleAfterIt)
{
    StoreSettings(48000, 3);
    auto device = Plug(sim::N2Profile::IsoDuplex());
    device->SetCaptureSource(sim::CaptureSource::Loopback);
    sim::AsioHostOptions o = FrontLoopback();
    o.onSwitch = [&](LONG, uint64_t n) {
        if (n == 100) device->FailTransfers(sim::n2::kCaptureEndpoint, USBD_STATUS_XACT_ERROR, 30);
    };
    sim::AsioHostReport r = Play(o);
    EXPECT_GE(r.captureSlips, 1u) << r.Describe();
    EXPECT_LE(r.captureSlips, 4u) << r.Describe();
    EXPECT_LE(r.captureErrors, 2u * 256) << "at most a buffer of wrong frames around the jump\n" << r.Describe();
    EXPECT_GT(r.inputFramesChecked, 48000u);
    EXPECT_FALSE(r.ok()) << "a slip is still a failure of the stream";
}

// A stream whose start lost some of the host's first output frames (here the host silences them)
// loops back from a later signal frame. Within the first buffer that is the start: the host checks
// every frame after it and measures the round trip from that frame's own output frame.
TEST_F(EndToEnd, ALoopBackWhoseStartLostOutputFramesIsCheckedFromTheSignalFrameThatCameBackFirst)
{
    const struct {
        const char *name;
        ULONG renderMs;  // "param1"; 0: the driver's default
        uint64_t lost;   // output frames the start loses
    } cases[] = {{"default tuning, one frame", 0, 1}, {"param1 7, a buffer less one", 7, 127}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::install::UninstallIsoDriver();
        sim::install::IsoOptions iso;
        iso.tuning[0] = c.renderMs;
        ASSERT_EQ(sim::install::InstallIsoDriver(iso), STATUS_SUCCESS);
        StoreSettings(48000, 1);
        auto device = Plug(sim::N2Profile::IsoDuplex());
        device->SetCaptureSource(sim::CaptureSource::Loopback);
        sim::AsioHostReport r = Play(LoopbackSilencingItsStart(c.lost));
        ASSERT_EQ(r.bufferSize, 128);
        sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
        EXPECT_TRUE(played.ok()) << played.firstError;
        ASSERT_EQ(played.firstSignalFrame, c.lost) << "the start lost output frames";
        EXPECT_TRUE(r.ok()) << r.Describe();
        ASSERT_TRUE(r.captureAligned) << r.Describe();
        EXPECT_EQ(r.captureFirstSignalFrame, played.firstSignalFrame)
            << "the loop back starts with the frame the device played first";
        EXPECT_EQ(r.captureErrors, 0u);
        EXPECT_EQ(r.captureSlips, 0u);
        EXPECT_EQ(r.captureDropoutFrames, 0u);
        EXPECT_GT(r.inputFrames, 90000u);
        EXPECT_EQ(r.inputFramesChecked, r.inputFrames - r.captureStartFrame) << "every frame from the first sound on";
        EXPECT_EQ(r.measuredRoundTrip, int64_t(r.captureStartFrame) - int64_t(played.firstSignalFrame));
        EXPECT_GT(r.measuredRoundTrip, r.bufferSize) << "the loop back takes at least a buffer";
        EXPECT_LE(r.measuredRoundTrip, r.inputLatency + r.outputLatency) << "no later than the reported latencies";
        Unplug(device);
    }
}

// A loop back whose first sound is not one of the signal's frames within the first buffer is not
// the host's signal from its start: the device's own capture signal, or the signal after a start
// that lost more than a buffer.
TEST_F(EndToEnd, ALoopBackThatStartsPastTheFirstBufferOrWithAnotherSignalIsAnError)
{
    const struct {
        const char *name;
        DWORD index;  // buffer-size index: 64 frames times one more
        sim::CaptureSource source;
    } cases[] = {{"the device's own signal", 3, sim::CaptureSource::TestSignal},
                 {"64-frame buffers, 100 frames lost", 0, sim::CaptureSource::Loopback}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, c.index);
        auto device = Plug(sim::N2Profile::IsoDuplex());
        device->SetCaptureSource(c.source);
        sim::AsioHostReport r = Play(LoopbackSilencingItsStart(c.source == sim::CaptureSource::Loopback ? 100 : 0));
        sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
        EXPECT_TRUE(played.ok()) << played.firstError;
        if (c.source == sim::CaptureSource::Loopback) {
            ASSERT_GT(played.firstSignalFrame, uint64_t(r.bufferSize)) << "the start lost more than a buffer";
        }
        EXPECT_FALSE(r.captureAligned) << r.Describe();
        EXPECT_EQ(r.inputFramesChecked, 0u);
        EXPECT_EQ(r.measuredRoundTrip, -1);
        EXPECT_GT(r.inputFrames, 90000u);
        ASSERT_EQ(r.errors.size(), 1u) << r.Describe();
        const std::string sought = "is not the expected signal (no signal frame from 0 to " +
                                   std::to_string(r.bufferSize) + ")";
        EXPECT_EQ(r.errors[0].rfind("capture: first sound at input frame ", 0), 0u) << r.errors[0];
        EXPECT_NE(r.errors[0].find(sought), std::string::npos) << r.errors[0];
        Unplug(device);
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The same through the bulk mode driver: a 32-bit host through the front driver on a bulk-only N-2,
// duplex (the device loops its output back) and output only, at SuperSpeed and high speed; the
// host's signal reaches the device bit-exact from its first frame.
TEST_F(EndToEnd, FrontDriverPlaysBitExactThroughTheBulkModeDriver)
{
    struct Case {
        const char *name;
        sim::N2Profile profile;
        bool duplex;
    } cases[] = {{"SuperSpeed, duplex", sim::N2Profile::BulkSuperSpeed(), true},
                 {"SuperSpeed, output only", sim::N2Profile::BulkSuperSpeed(), false},
                 {"high speed, duplex", sim::N2Profile::BulkHighSpeed(), true},
                 {"high speed, output only", sim::N2Profile::BulkHighSpeed(), false}};
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, 3);
        auto device = Plug(c.profile);
        device->SetCaptureSource(sim::CaptureSource::Loopback);
        sim::AsioHostOptions o;
        o.wow64 = true;
        o.driverName = kFrontAsioName;
        o.seconds = 2;
        o.inputs = c.duplex ? -1 : 0;
        o.capture = c.duplex ? sim::AsioCaptureCheck::Loopback : sim::AsioCaptureCheck::None;
        sim::AsioHostReport r = Play(o);
        EXPECT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.driverName, "KESTRAVO N-2 USB Audio (Bulk)") << "the front answers with the mode driver's name";
        EXPECT_EQ(r.activeOutputs, 2);
        EXPECT_EQ(r.Glitches(), 0u) << r.Describe();
        EXPECT_NEAR(double(r.switches), 2 * 48000 / 256.0, 8) << "the device's clock paces the switches";
        if (c.duplex) {
            EXPECT_EQ(r.captureErrors, 0u);
            EXPECT_GT(r.inputFramesChecked, 48000u);
            EXPECT_GT(r.measuredRoundTrip, r.bufferSize) << "the loop back takes at least a buffer";
            EXPECT_LE(r.measuredRoundTrip, r.inputLatency + r.outputLatency) << "no later than the reported latencies";
        }
        sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
        EXPECT_TRUE(played.ok()) << played.firstError;
        EXPECT_EQ(played.firstSignalFrame, 0u) << "the device plays from the host's first frame";
        EXPECT_GE(played.framesVerified + uint64_t(r.bufferSize) * 8, r.outputFrames) << r.Describe();
        EXPECT_EQ(device->RenderStats().malformed, 0u);
        Unplug(device);
    }
}

}  // namespace
}  // namespace e2e
