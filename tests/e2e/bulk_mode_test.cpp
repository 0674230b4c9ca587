// The bulk mode ASIO driver on the real bulk kernel driver and the simulated bulk N-2: the device
// receives the host's signal sample for sample with and without inputs, at both bus speeds, up to
// the host's stop; a device with the MIDI function offers no ASIO channel and is refused cleanly.
#include "e2e_fixture.h"

namespace e2e {
namespace {

struct BulkPlayCase {
    const char *name;
    sim::N2Profile profile;
    DWORD index;     // buffer-size index at 48 kHz
    LONG inputs;     // 0: output only (write completions pace the host), -1: every input
    bool outputReady;
};

TEST_F(EndToEnd, BulkModeDriverPlaysBitExactAtTheDeviceUpToTheStop)
{
    BulkPlayCase cases[] = {
        {"SuperSpeed, output only", sim::N2Profile::BulkSuperSpeed(), 3, 0, true},
        {"high speed, output only", sim::N2Profile::BulkHighSpeed(), 3, 0, false},
        {"SuperSpeed, output only, small buffers", sim::N2Profile::BulkSuperSpeed(), 0, 0, false},
        {"high speed, output only, large buffers", sim::N2Profile::BulkHighSpeed(), 7, 0, true},
        {"SuperSpeed, duplex, large buffers", sim::N2Profile::BulkSuperSpeed(), 7, -1, false},
        {"high speed, duplex, large buffers", sim::N2Profile::BulkHighSpeed(), 7, -1, true},
    };
    for (BulkPlayCase &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, c.index);
        auto device = Plug(c.profile);
        sim::AsioHostOptions o;
        o.driverName = kBulkAsioName;
        o.seconds = 2;
        o.inputs = c.inputs;
        o.outputReady = c.outputReady;
        // The device's count of frames it had nothing to play for, every half second and at the stop.
        std::vector<uint64_t> dry;
        o.progressSeconds = 0.5;
        o.progress = [&](double, uint64_t) { dry.push_back(device->RenderStats().underruns); };
        sim::AsioHostReport r = Play(o);
        EXPECT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.activeOutputs, 2);
        EXPECT_EQ(r.activeInputs, c.inputs ? 2 : 0);
        EXPECT_EQ(r.stopResult, ASE_OK);
        EXPECT_EQ(r.resetRequests, 0u);
        EXPECT_NEAR(double(r.switches), 2 * 48000.0 / r.bufferSize, 8) << "the device's clock paces the host";
        ASSERT_EQ(dry.size(), 4u);
        EXPECT_EQ(dry.back(), dry.front()) << "the device never ran dry while the host streamed";
        sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
        EXPECT_TRUE(played.ok()) << played.firstError << "\n" << r.Describe();
        EXPECT_EQ(played.firstSignalFrame, 0u) << "the first written frame is played";
        EXPECT_EQ(played.framesVerified, r.outputFrames) << "every frame written before the stop is played, in order";
        Unplug(device);
    }
}

TEST_F(EndToEnd, BulkModeDriverRefusesADeviceWithTheMidiFunctionWithoutAnErrorText)
{
    StoreSettings(48000, 3);
    auto midi = Plug(sim::N2Profile::BulkMidi());
    sim::AsioHostOptions o;
    o.driverName = kBulkAsioName;
    o.seconds = 0.2;
    sim::AsioHostReport r = Play(o);
    EXPECT_EQ(r.initResult, ASIOFalse) << "the MIDI function has no ASIO channel";
    EXPECT_EQ(r.errorMessage, "") << "as with no device at all, so the front driver can try the other mode";
    EXPECT_EQ(r.switches, 0u);
    // Nothing of the refused driver stays in the way of a bulk audio device plugged beside it.
    sim::N2Profile second = sim::N2Profile::BulkSuperSpeed();
    second.serial = u"N2SIM0002";
    auto audio = Plug(second);
    o.inputs = 0;
    r = Play(o);
    EXPECT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.initResult, ASIOTrue);
    EXPECT_GT(r.switches, 0u);
    Unplug(audio);
    Unplug(midi);
}

}  // namespace
}  // namespace e2e
