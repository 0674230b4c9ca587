// An ASIO host plays through each mode driver, the kernel driver and the simulated N-2: the device
// receives the host's signal sample for sample, and the host receives the device's capture.
#include "e2e_fixture.h"

namespace e2e {
namespace {

struct ProfileCase {
    const char *name;
    sim::N2Profile profile;
};

// The device's capture test signal as a host receives it, left-justified in 32 bits.
std::function<uint32_t(uint64_t, LONG)> DeviceCapture(const sim::N2Device &device)
{
    uint32_t bits = device.Profile().formats.back().bits;
    return [bits](uint64_t frame, LONG c) {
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

}  // namespace
}  // namespace e2e
