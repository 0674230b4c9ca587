// The stream taps' arithmetic: the mixer table (client samples added into device samples with
// saturation) and the WaveRT tap's percent and render offset on a running adapter.
#include "iso_fixture.h"

#include <cstring>

namespace isotest {
namespace {

// A little-endian signed sample of `bytes` bytes.
void Put(UCHAR *p, ULONG bytes, int64_t v)
{
    for (ULONG i = 0; i < bytes; i++) p[i] = UCHAR(uint64_t(v) >> (8 * i));
}
int64_t Get(const UCHAR *p, ULONG bytes)
{
    uint64_t v = 0;
    for (ULONG i = 0; i < bytes; i++) v |= uint64_t(p[i]) << (8 * i);
    int shift = 64 - 8 * int(bytes);
    return int64_t(v << shift) >> shift;
}

TEST(IsoMixers, ClientSamplesAreAddedIntoTheDeviceWidthWithSaturation)
{
    struct Case {
        ULONG client, device;
        int64_t d, s, expected;
    } cases[] = {
        {16, 16, 1000, 2000, 3000},
        {16, 16, 30000, 10000, 32767},
        {16, 16, -30000, -10000, -32768},
        // A 16-bit client lands in the upper 16 bits of a 24-bit sample, added to what is there.
        {16, 24, 0x000012, 0x0100, 0x010012},
        {16, 24, 0x7FFF00, 0x0100, 0x7FFFFF},
        {16, 24, -0x800000 + 5, -1, -0x800000},
        {16, 32, 7, 1, 0x10007},
        {24, 24, 0x100000, 0x200000, 0x300000},
        {24, 32, 0x10, 0x000001, 0x110},
        {24, 32, 0x7FFFFFFF, 0x000001, 0x7FFFFFFF},
        {32, 32, -0x7FFFFFFF, -5, -0x80000000LL},
        {32, 32, 123456789, -123456789, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.client << " -> " << c.device << ": " << c.d << " + " << c.s);
        IsoMixFunction mix = IsoFindMixer(c.client, c.device);
        ASSERT_NE(mix, nullptr);
        UCHAR d[8] = {}, s[8] = {};
        // Two samples: the second is untouched when only one is mixed.
        Put(d, c.device / 8, c.d);
        Put(d + c.device / 8, c.device / 8, 0x55);
        Put(s, c.client / 8, c.s);
        Put(s + c.client / 8, c.client / 8, 1);
        mix(d, s, 1);
        EXPECT_EQ(Get(d, c.device / 8), c.expected);
        EXPECT_EQ(Get(d + c.device / 8, c.device / 8), 0x55);
    }
}

TEST(IsoMixers, EightBitWidthsAndClientsWiderThanTheDeviceHaveNoMixer)
{
    for (ULONG client : {8u, 16u, 24u, 32u})
        for (ULONG device : {8u, 16u, 24u, 32u}) {
            bool exists = client > 8 && device > 8 && client <= device;
            EXPECT_EQ(IsoFindMixer(client, device) != nullptr, exists) << client << " -> " << device;
        }
    EXPECT_EQ(IsoFindMixer(20, 24), nullptr);
    EXPECT_EQ(IsoFindMixer(16, 40), nullptr);
    EXPECT_EQ(IsoFindMixer(0, 0), nullptr);
    // Native DSD: 32-bit words copied as they are.
    UCHAR d[8] = {1, 2, 3, 4, 5, 6, 7, 8}, s[8] = {0x96, 0x69, 0xAA, 0x55, 9, 9, 9, 9};
    IsoCopyDsd(d, s, 1);
    const UCHAR want[8] = {0x96, 0x69, 0xAA, 0x55, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(d, want, 8), 0);
}

class WaveRTTapTest : public IsoDriverTest {};

TEST_F(WaveRTTapTest, PercentFollowsTheBufferAndPlacesTheRenderOffsetBetweenItsBounds)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    Kernel([&] {
        // Defaults (8 ms per render transfer, 8 in flight, 1 ms per capture transfer), 48 kHz stereo 32-bit.
        ASSERT_EQ(a->Tuning().RenderMs, 8u);
        ASSERT_EQ(a->Tuning().RenderInFlight, 8u);
        ASSERT_EQ(a->Tuning().CaptureMs, 1u);
        ASSERT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 32, 48000), STATUS_SUCCESS);
        ASSERT_EQ(a->SetStreamFormat(kIsoCapture, 1, 2, 32, 48000), STATUS_SUCCESS);
        ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS);
        ASSERT_EQ(a->DeviceFormat(kIsoRender)->FrameBytes, 8u);
        struct {
            ULONG bufferBytes, percent;
            LONG offset;
        } cases[] = {
            // The lower bound: a capture transfer (48 frames) and 3 ms for late completion DPCs.
            {48000 * 8 / 100, 10, 8 * ((4 + 1536 + (6144 - 1536) * 10 / 100) / 8)},  // a 10 ms buffer
            {0, 0, 1536},
            {48000 * 8, 100, 6144},  // a second: capped at 100
            {0xFFFFFFFF, 100, 6144},  // no overflow on the way
        };
        for (const auto &c : cases) {
            EXPECT_EQ(a->StartWaveRTTap(kIsoRender, c.bufferBytes), STATUS_SUCCESS);
            EXPECT_EQ(a->WaveRTTap().Percent(), c.percent) << c.bufferBytes;
            EXPECT_EQ(a->WaveRTTap().RenderOffset(), c.offset) << c.bufferBytes;
            EXPECT_EQ(a->StopWaveRTTap(kIsoRender), STATUS_SUCCESS);
        }
        // Capture has no tap.
        EXPECT_EQ(a->StartWaveRTTap(kIsoCapture, 3840), STATUS_SUCCESS);
        EXPECT_FALSE(a->WaveRTTap().Started());
        EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS);
        // Without a stream format there is nothing to divide by.
        a->ClearStreamFormat(kIsoRender);
        EXPECT_EQ(a->StartWaveRTTap(kIsoRender, 3840), STATUS_INVALID_DEVICE_STATE);
        EXPECT_FALSE(a->WaveRTTap().Started());
    });
}

// The offset's upper bound is the render queued beyond the transfer on the wire, less two capture
// transfers; when there is none left it is 0 (and the offset stays at the lower bound), not 16 ms.
// The lower bound is a capture transfer, and a margin for late completion DPCs as far as the upper
// bound leaves room for it.
TEST_F(WaveRTTapTest, TheRenderOffsetsUpperBoundCountsANegativeDifferenceAsNothing)
{
    struct Case {
        ULONG renderMs, inFlight;
        ULONG upperFrames, lowerFrames;  // at 48 kHz
    } cases[] = {
        {1, 2, 48, 48},  // 1 x 1 - 2 < 0
        {2, 2, 48, 48},  // 0
        {3, 2, 48, 48},  // 1 ms: below the capture transfer, which wins
        {4, 2, 96, 96},  // 2 ms: the margin takes the one left
        {4, 8, 768, 192},  // 26 ms, capped at 16; a margin of 3 ms
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "param1 " << c.renderMs << ", param2 " << c.inFlight);
        sim::install::IsoOptions options;
        options.tuning[0] = c.renderMs;
        options.tuning[1] = c.inFlight;
        Reinstall(options);
        Plugged &p = Plug(sim::N2Profile::IsoRenderOnly());
        ASSERT_TRUE(Started(p));
        CUSBAudioAdapter *a = Adapter(p);
        Kernel([&] {
            ASSERT_EQ(a->Tuning().RenderMs, c.renderMs);
            ASSERT_EQ(a->Tuning().RenderInFlight, c.inFlight);
            ASSERT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 16, 48000), STATUS_SUCCESS);
            ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS);
            const ULONG F = a->DeviceFormat(kIsoRender)->FrameBytes;
            ASSERT_NE(F, 0u);
            // A second's buffer puts the offset at its upper bound, an empty one at its lower.
            EXPECT_EQ(a->StartWaveRTTap(kIsoRender, 48000 * 4), STATUS_SUCCESS);
            EXPECT_EQ(a->WaveRTTap().Percent(), 100u);
            EXPECT_EQ(a->WaveRTTap().RenderOffset(), LONG(c.upperFrames * F));
            EXPECT_EQ(a->StopWaveRTTap(kIsoRender), STATUS_SUCCESS);
            EXPECT_EQ(a->StartWaveRTTap(kIsoRender, 0), STATUS_SUCCESS);
            EXPECT_EQ(a->WaveRTTap().RenderOffset(), LONG(c.lowerFrames * F));
            EXPECT_EQ(a->StopWaveRTTap(kIsoRender), STATUS_SUCCESS);
            EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS);
        });
        Unplug(p);
    }
}

// A device mixes at the render offset of the tuning values its own start read: a device started
// after it, render only (which keeps "param2" as the key has it) or after the key changed, leaves
// the first device's offset where it was.
TEST_F(WaveRTTapTest, EachDeviceKeepsTheRenderOffsetOfItsOwnTuning)
{
    struct Case {
        const char *name;
        ULONG firstKey[2];   // "param1", "param2" at the first device's start
        ULONG secondKey[2];  // ... at the second device's start
        bool secondDuplex;
        ULONG upperFrames;  // the first device's upper bound at 48 kHz; the lower bound is 48 frames
    } cases[] = {
        // The duplex device raises "param2" to 3: 2 x 2 - 2 = 2 ms.
        {"render only after it", {2, 2}, {2, 2}, false, 96},
        {"duplex after the key changed", {8, 8}, {2, 2}, true, 768},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::install::IsoOptions options;
        options.tuning[0] = c.firstKey[0];
        options.tuning[1] = c.firstKey[1];
        Reinstall(options);
        Plugged &first = Plug(sim::N2Profile::IsoDuplex());
        ASSERT_TRUE(Started(first));
        standin::TheRegistry().SetDword(sim::install::kIsoPerformanceKey, u"param1", c.secondKey[0]);
        standin::TheRegistry().SetDword(sim::install::kIsoPerformanceKey, u"param2", c.secondKey[1]);
        sim::N2Profile profile = c.secondDuplex ? sim::N2Profile::IsoDuplex() : sim::N2Profile::IsoRenderOnly();
        profile.serial = u"N2SIM0002";
        Plugged &second = Plug(profile);
        ASSERT_TRUE(Started(second));
        CUSBAudioAdapter *a = Adapter(first);
        Kernel([&] {
            ASSERT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 32, 48000), STATUS_SUCCESS);
            ASSERT_EQ(a->SetStreamFormat(kIsoCapture, 1, 2, 32, 48000), STATUS_SUCCESS);
            ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS);
            const ULONG F = a->DeviceFormat(kIsoRender)->FrameBytes;
            ASSERT_EQ(F, 8u);
            EXPECT_EQ(a->StartWaveRTTap(kIsoRender, 48000 * F), STATUS_SUCCESS);
            EXPECT_EQ(a->WaveRTTap().RenderOffset(), LONG(c.upperFrames * F));
            EXPECT_EQ(a->StopWaveRTTap(kIsoRender), STATUS_SUCCESS);
            EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS);
        });
        Unplug(first);
        Unplug(second);
    }
}

}  // namespace
}  // namespace isotest
