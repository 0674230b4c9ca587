// Render packets as the device receives them, checked packet by packet against the layout rules
// computed here on their own: the frame pattern's ceiling rule, the explicit feedback's fraction
// carry, and capture-paced transfers that vary by at most one frame per packet.
#include "iso_fixture.h"

#include <cmath>

namespace isotest {
namespace {

class EnginePacketTest : public IsoDriverTest {
protected:
    // Streams render (and capture on a duplex device) for `ms`, then closes; returns the device's
    // packets in frames.
    std::vector<uint32_t> Stream(Plugged &p, ULONG rate, ULONG bits, ULONG ms, ULONG *frameBytes)
    {
        CUSBAudioAdapter *a = Adapter(p);
        bool duplex = p.device->CaptureInterface() != 0xFF;
        Kernel([&] {
            ASSERT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, bits, rate), STATUS_SUCCESS);
            if (duplex) {
                ASSERT_EQ(a->SetStreamFormat(kIsoCapture, 1, 2, bits, rate), STATUS_SUCCESS);
            }
            ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS);
        });
        Run(ms);
        *frameBytes = p.device->RenderFormat().FrameBytes();
        Kernel([&] { EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS); });
        EXPECT_EQ(a->RenderResets(), 0u);
        std::vector<uint32_t> frames;
        for (uint32_t bytes : p.device->RenderPackets()) {
            EXPECT_EQ(bytes % *frameBytes, 0u) << "a packet carries whole frames";
            frames.push_back(bytes / *frameBytes);
        }
        return frames;
    }
};

TEST_F(EnginePacketTest, PatternPacedPacketsFollowTheCeilingRuleAcrossTransfers)
{
    struct Case {
        const char *name;
        sim::N2Profile profile;
        ULONG rate, bits;
        uint64_t num, den;  // frames per (micro)frame as a fraction
    } cases[] = {
        {"packet header hs 44.1k", sim::N2Profile::IsoPacketHeader(), 44100, 24, 44100, 8000},
        {"packet header hs 48k", sim::N2Profile::IsoPacketHeader(), 48000, 16, 48000, 8000},
        {"packet header hs 88.2k", sim::N2Profile::IsoPacketHeader(), 88200, 32, 88200, 8000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Plugged &p = Plug(c.profile);
        ASSERT_TRUE(Started(p));
        ULONG F = 0;
        std::vector<uint32_t> got = Stream(p, c.rate, c.bits, 1000, &F);
        ASSERT_GT(got.size(), 4000u);
        // Entry k (1-based) of the cycle is ceil(k r) - ceil((k - 1) r); the index starts at 0 when
        // the format is selected and runs on across transfers.
        auto ceilDiv = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
        size_t wrong = 0, first = 0;
        for (size_t i = 0; i < got.size(); i++) {
            uint64_t k = i + 1;
            uint64_t want = ceilDiv(k * c.num, c.den) - ceilDiv((k - 1) * c.num, c.den);
            if (got[i] != want && !wrong++) first = i;
        }
        EXPECT_EQ(wrong, 0u) << "first at packet " << first << ": " << got[first];
        Unplug(p);
    }
}

TEST_F(EnginePacketTest, FeedbackPacedPacketsCarryTheFractionFromPacketToPacket)
{
    // The device reports its drifted rate; from its first accepted value on, the frames of any run of
    // packets stay within a frame of that value times the packets (one microframe per packet here).
    struct Case {
        const char *name;
        double ppm;
        ULONG rate;
    } cases[] = {{"48k +100 ppm", 100, 48000}, {"44.1k -100 ppm", -100, 44100}, {"96k +100 ppm", 100, 96000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::N2Profile profile = sim::N2Profile::IsoRenderOnly();
        profile.driftPpm = c.ppm;
        Plugged &p = Plug(profile);
        ASSERT_TRUE(Started(p));
        ULONG F = 0;
        std::vector<uint32_t> got = Stream(p, c.rate, 24, 1500, &F);
        ASSERT_GT(got.size(), 8000u);
        // The value as the device sends it (16.16 per microframe).
        const double f = std::llround(double(c.rate) * (1.0 + c.ppm * 1e-6) / 8000.0 * 65536.0) / 65536.0;
        // Skip the first half second: the nominal value sizes the transfers before the first feedback.
        const size_t from = 4000;
        uint64_t sum = 0;
        double worst = 0;
        for (size_t n = 1; from + n <= got.size(); n++) {
            sum += got[from + n - 1];
            double d = double(sum) - double(n) * f;
            if (std::abs(d) > std::abs(worst)) worst = d;
            ASSERT_LT(std::abs(d), 1.0) << "after " << n << " packets";
            ASSERT_TRUE(got[from + n - 1] == uint32_t(f) || got[from + n - 1] == uint32_t(f) + 1);
        }
        Unplug(p);
    }
}

TEST_F(EnginePacketTest, CapturePacedTransfersVaryByAtMostOneFramePerPacket)
{
    // One clock for both directions: each render transfer carries what capture delivered, 64 packets
    // of 8 ms, long packets first, then normal, then short, never long and short together.
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    ULONG F = 0;
    std::vector<uint32_t> got = Stream(p, 48000, 24, 1000, &F);
    const size_t P = 64;
    ASSERT_GT(got.size(), 10 * P);
    uint64_t total = 0;
    for (size_t t = 0; t + P <= got.size(); t += P) {
        SCOPED_TRACE(testing::Message() << "transfer " << t / P);
        bool longs = false, shorts = false;
        for (size_t i = t; i < t + P; i++) {
            ASSERT_GE(got[i], 5u);
            ASSERT_LE(got[i], 7u);
            if (i > t) {
                ASSERT_LE(got[i], got[i - 1]) << "long, then normal, then short";
            }
            longs |= got[i] == 7;
            shorts |= got[i] == 5;
            total += got[i];
        }
        EXPECT_FALSE(longs && shorts);
    }
    // Over the run render followed capture: 48 frames per ms within a transfer's worth.
    EXPECT_NEAR(double(total), double(got.size() / P * P) / 8 * 48, 64.0);
}

}  // namespace
}  // namespace isotest
