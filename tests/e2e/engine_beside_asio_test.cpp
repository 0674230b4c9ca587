// The Windows audio engine on a WaveRT endpoint while an ASIO host streams: an isochronous session
// holds every direction of its device, so Windows is refused there and the host goes on; the bulk
// driver shares capture on a device without native DSD (both record bit-exact); with a device for
// each, both play bit-exact.
#include "e2e_fixture.h"
#include "sim/engine/audio_engine.h"
#include "sim/engine/engine_beside.h"
#include "sim/engine/frame_follow.h"
#include "standin/machine.h"
#include "standin/pnp.h"
#include "standin/wide.h"

namespace e2e {
namespace {

using sim::AudioEngine;

using EngineRun = sim::EngineBesideRun;

class EngineBesideAsio : public EndToEnd {
protected:
    std::u16string InstanceOf(const std::shared_ptr<sim::N2Device> &device)
    {
        standin::DeviceNodeInfo info;
        for (size_t i = 0; i < devices_.size(); ++i)
            if (devices_[i] == device && standin::ThePnpManager().DeviceOf(pdos_[i], &info)) return info.instancePath;
        return {};
    }

    // Runs the host; after its 20th buffer switch the engine opens the wave filter of `device`
    // (16-bit stereo at 48 kHz, event-driven) in `flow` and streams for `ms`.
    sim::AsioHostReport PlayBoth(const std::shared_ptr<sim::N2Device> &device, sim::AsioHostOptions o,
                                 KSPIN_DATAFLOW flow, ULONG ms, EngineRun *run, ULONG periodMs = 10)
    {
        sim::EngineBeside engine(InstanceOf(device), flow, sim::EngineFormat{48000, 2, 16, false}, periodMs, ms,
                                 [device] { return uint32_t(device->CaptureFormat().bits); });
        auto previous = o.onSwitch;
        o.onSwitch = [&](LONG half, uint64_t n) {
            if (n == 20) engine.Go();
            if (previous) previous(half, n);
        };
        sim::AsioHostReport r = Play(o);
        *run = engine.Join();
        return r;
    }
};

// The device's capture test signal as the host receives it, left-justified in 32 bits.
std::function<uint32_t(uint64_t, LONG)> HostCapture(const sim::N2Device &device)
{
    return [&device](uint64_t frame, LONG c) {
        uint32_t bits = device.CaptureFormat().bits;
        if (bits < 16 || bits > 32) bits = device.Profile().formats.back().bits;
        return uint32_t(sim::N2Device::TestSample(frame, uint32_t(c), bits)) << (32 - bits);
    };
}

// What the device received, interleaved, and its width.
std::vector<int32_t> Received(const sim::N2Device &device, uint32_t *bits)
{
    std::vector<int32_t> all;
    for (const auto &seg : device.DecodeRender()) {
        if (seg.format.bits) *bits = seg.format.bits;
        all.insert(all.end(), seg.samples.begin(), seg.samples.end());
    }
    return all;
}

// The engine's 16-bit pattern as the device received it.
sim::FrameFollow EngineRenderAtDevice(const sim::N2Device &device)
{
    uint32_t bits = 16;
    std::vector<int32_t> got = Received(device, &bits);
    return sim::FollowFrames(got, device.Profile().renderChannels, [&](uint64_t k, uint32_t ch) {
        return ch < 2 ? int32_t(uint32_t(AudioEngine::PatternSample(k, ch, 16)) << (bits - 16)) : 0;
    });
}

// The device's test signal as the engine recorded it (16 bits from the device's width).
sim::FrameFollow EngineCaptureOfTheDeviceSignal(const EngineRun &e)
{
    return sim::FollowFrames(e.captured, 2, [&](uint64_t k, uint32_t ch) {
        return sim::N2Device::TestSample(k, ch, e.captureBits) >> (e.captureBits - 16);
    });
}

// The isochronous ASIO session holds every direction the device has, whichever channels the host
// activated: a Windows stream in either direction is refused as busy and the host streams on.
TEST_F(EngineBesideAsio, IsochronousDeviceRefusesWindowsStreamsWhileAnAsioSessionHoldsIt)
{
    struct Case {
        const char *name;
        LONG outputs, inputs;
        KSPIN_DATAFLOW flow;
    } cases[] = {
        {"duplex host, Windows render", -1, -1, KSPIN_DATAFLOW_IN},
        {"duplex host, Windows capture", -1, -1, KSPIN_DATAFLOW_OUT},
        {"host plays only, Windows capture", -1, 0, KSPIN_DATAFLOW_OUT},
        {"host records only, Windows render", 0, -1, KSPIN_DATAFLOW_IN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, 3);
        auto device = Plug(sim::N2Profile::IsoDuplex());
        sim::AsioHostOptions o;
        o.driverName = kIsoAsioName;
        o.seconds = 1;
        o.outputs = c.outputs;
        o.inputs = c.inputs;
        o.capture = c.inputs ? sim::AsioCaptureCheck::Custom : sim::AsioCaptureCheck::None;
        o.expectedInput = HostCapture(*device);
        EngineRun e;
        sim::AsioHostReport r = PlayBoth(device, o, c.flow, 300, &e);
        EXPECT_TRUE(e.startedBeforeJoin);
        EXPECT_EQ(e.openStatus, STATUS_DEVICE_BUSY);
        EXPECT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.Glitches(), 0u) << r.Describe();
        EXPECT_EQ(r.captureErrors, 0u);
        if (c.outputs) {
            sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
            EXPECT_TRUE(played.ok()) << played.firstError;
            EXPECT_GE(played.firstSignalFrame + played.framesVerified + uint64_t(r.bufferSize) * 8, r.outputFrames);
        }
        Unplug(device);
    }
}

// The bulk driver shares its directions between ASIO clients and Windows streams; only a device
// that can switch to native DSD keeps them apart while an ASIO client is started.
TEST_F(EngineBesideAsio, BulkDeviceSharesItsCaptureWithWindowsUnlessItCanSwitchToNativeDsd)
{
    const ULONG engineMs = 1200;
    const uint64_t engineFrames = 48000ull * engineMs / 1000;
    struct Case {
        const char *name;
        bool dsdNative;
        KSPIN_DATAFLOW flow;
        NTSTATUS expected;
    } cases[] = {
        {"PCM-only device, Windows capture", false, KSPIN_DATAFLOW_OUT, STATUS_SUCCESS},
        {"DSD-capable device, Windows capture", true, KSPIN_DATAFLOW_OUT, STATUS_DEVICE_BUSY},
        {"DSD-capable device, Windows render", true, KSPIN_DATAFLOW_IN, STATUS_DEVICE_BUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, 3);
        sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
        profile.dsdNative = c.dsdNative;
        auto device = Plug(profile);
        sim::AsioHostOptions o;
        o.driverName = kBulkAsioName;
        o.seconds = 2;
        o.capture = sim::AsioCaptureCheck::Custom;
        o.expectedInput = HostCapture(*device);
        // Bulk capture reaches Windows a whole transfer (16 ms) at a time: periods longer than that.
        EngineRun e;
        sim::AsioHostReport r = PlayBoth(device, o, c.flow, engineMs, &e, 30);
        EXPECT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.Glitches(), 0u) << r.Describe();
        EXPECT_EQ(r.activeInputs, 2);
        EXPECT_EQ(r.captureErrors, 0u) << r.Describe();
        EXPECT_GE(r.inputFramesChecked + uint64_t(r.bufferSize) * 4, r.inputFrames);
        EXPECT_TRUE(e.startedBeforeJoin);
        EXPECT_EQ(e.status, c.expected);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(e.stats.glitches, 0u);
            ASSERT_GE(e.captureBits, 16u);
            sim::FrameFollow f = EngineCaptureOfTheDeviceSignal(e);
            EXPECT_EQ(f.mismatched, 0u) << f.Describe();
            EXPECT_EQ(f.gaps, 0u) << f.Describe();
            EXPECT_GE(f.matched + 3 * 480, engineFrames) << f.Describe();
        }
        Unplug(device);
    }
}

// Two devices, one for each: the host plays through the front driver to the isochronous device
// while the engine plays through the bulk device's wave filter, picked by its device although both
// drivers name their filters alike. Both arrive bit-exact.
TEST_F(EngineBesideAsio, HostOnTheIsochronousDeviceAndWindowsOnTheBulkDevicePlayBitExactTogether)
{
    const ULONG engineMs = 1500;
    StoreSettings(48000, 3);
    auto iso = Plug(sim::N2Profile::IsoDuplex());
    sim::N2Profile bulkProfile = sim::N2Profile::BulkSuperSpeed();
    bulkProfile.serial = u"N2SIM0002";
    auto bulk = Plug(bulkProfile);
    iso->SetCaptureSource(sim::CaptureSource::Loopback);
    sim::AsioHostOptions o = FrontLoopback();
    EngineRun e;
    sim::AsioHostReport r = PlayBoth(bulk, o, KSPIN_DATAFLOW_IN, engineMs, &e);
    EXPECT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.driverName, "KESTRAVO N-2 USB Audio (Isoch)");
    EXPECT_EQ(r.Glitches(), 0u);
    EXPECT_EQ(r.captureErrors, 0u);
    sim::PlayedCheck played = sim::CheckPlayedSignal(*iso, 2);
    EXPECT_TRUE(played.ok()) << played.firstError;
    EXPECT_GE(played.firstSignalFrame + played.framesVerified + uint64_t(r.bufferSize) * 8, r.outputFrames);

    EXPECT_TRUE(e.startedBeforeJoin);
    ASSERT_EQ(e.status, STATUS_SUCCESS);
    EXPECT_EQ(e.stats.glitches, 0u);
    EXPECT_EQ(e.stats.backwardMoves, 0u);
    sim::FrameFollow f = EngineRenderAtDevice(*bulk);
    EXPECT_EQ(f.first, 0u) << "the device plays from the engine's first frame";
    EXPECT_EQ(f.mismatched, 0u) << f.Describe();
    EXPECT_EQ(f.gaps, 0u) << f.Describe();
    EXPECT_GE(f.matched + 3 * 480, 48000ull * engineMs / 1000) << f.Describe();
    EXPECT_LE(f.matched, e.framesWritten);
    EXPECT_TRUE(bulk->DecodeRender().size() > 0);
    EXPECT_EQ(CheckPlayedSignal(*bulk, 2).framesVerified, 0u) << "the host's signal went to the other device only";
}

}  // namespace
}  // namespace e2e
