// The buffer-size, rate and sample-format rules, as tables.
#include <gtest/gtest.h>

#include "asio_rules.h"

namespace {

// One row per rate and format. The index 0, 7 and 31 columns cover the first, the default and the
// last buffer index.
struct SizeCase {
    DWORD rate;
    BOOL dsd;
    DWORD multiplier;
    DWORD frames0, frames7, frames31;  // device frames at index 0, 7, 31
    DWORD host0, host7, host31;        // what the host is told
};

// Host sizes equal device frames for PCM and are 32 times them for DSD. For example, 2822400 DSD
// at index 7 gives device rate 88200, multiplier 2, 1024 frames and 32768 host samples. 2822400
// read as PCM divides by 44100 to give 64.
const SizeCase kSizes[] = {
    {32000, FALSE, 1, 64, 512, 2048, 64, 512, 2048},
    {44100, FALSE, 1, 64, 512, 2048, 64, 512, 2048},
    {48000, FALSE, 1, 64, 512, 2048, 64, 512, 2048},
    {88200, FALSE, 2, 128, 1024, 4096, 128, 1024, 4096},
    {96000, FALSE, 2, 128, 1024, 4096, 128, 1024, 4096},
    {176400, FALSE, 4, 256, 2048, 8192, 256, 2048, 8192},
    {192000, FALSE, 4, 256, 2048, 8192, 256, 2048, 8192},
    {352800, FALSE, 8, 512, 4096, 16384, 512, 4096, 16384},
    {384000, FALSE, 8, 512, 4096, 16384, 512, 4096, 16384},
    {705600, FALSE, 16, 1024, 8192, 32768, 1024, 8192, 32768},
    {768000, FALSE, 16, 1024, 8192, 32768, 1024, 8192, 32768},
    {2822400, TRUE, 2, 128, 1024, 4096, 4096, 32768, 131072},
    {5644800, TRUE, 4, 256, 2048, 8192, 8192, 65536, 262144},
    {11289600, TRUE, 8, 512, 4096, 16384, 16384, 131072, 524288},
    {22579200, TRUE, 16, 1024, 8192, 32768, 32768, 262144, 1048576},
    {50000, FALSE, 0, 0, 0, 0, 0, 0, 0},      // 44100 or more, neither divides
    {22050, FALSE, 1, 64, 512, 2048, 64, 512, 2048},  // below 44100: 1
    {2822400, FALSE, 64, 4096, 32768, 131072, 4096, 32768, 131072},  // a DSD rate read as PCM
    {1000000, TRUE, 1, 64, 512, 2048, 2048, 16384, 65536},           // 31250 after the shift
    {1600000, TRUE, 0, 0, 0, 0, 0, 0, 0},                             // 50000 after the shift
};

TEST(AsioRules, BufferSizesByRateAndIndexAndTheirInverse)
{
    for (const SizeCase &c : kSizes) {
        SCOPED_TRACE(testing::Message() << c.rate << (c.dsd ? " DSD" : " PCM"));
        EXPECT_EQ(RateMultiplier(c.rate, c.dsd), c.multiplier);
        EXPECT_EQ(BufferSizeFromIndex(0, c.rate, c.dsd), c.frames0);
        EXPECT_EQ(BufferSizeFromIndex(7, c.rate, c.dsd), c.frames7);
        EXPECT_EQ(BufferSizeFromIndex(31, c.rate, c.dsd), c.frames31);
        EXPECT_EQ(HostBufferSize(0, c.rate, c.dsd), c.host0);
        EXPECT_EQ(HostBufferSize(7, c.rate, c.dsd), c.host7);
        EXPECT_EQ(HostBufferSize(31, c.rate, c.dsd), c.host31);
        // The index limit holds even for the largest DWORD; there is no wrap into a valid index.
        EXPECT_EQ(BufferSizeFromIndex(32, c.rate, c.dsd), 0u) << "index 32 gives no size";
        EXPECT_EQ(BufferSizeFromIndex(0xFFFFFFFF, c.rate, c.dsd), 0u);
        // A round trip over all 32 indices. With multiplier 0 every size is 0, and the inverse
        // rejects it as -1.
        for (DWORD index = 0; index < 32; ++index) {
            DWORD frames = BufferSizeFromIndex(index, c.rate, c.dsd);
            EXPECT_EQ(BufferIndexFromSize(c.rate, c.dsd, frames), c.multiplier ? (LONG)index : -1) << index;
        }
    }
}

TEST(AsioRules, SizesThatNoIndexGives)
{
    struct Case {
        DWORD rate;
        BOOL dsd;
        DWORD frames;
    };
    // 0 and 32 fall under the 64 step, and 100 is no multiple of 64. 2112 is 64 x 33, past index
    // 31. At 96000, 64 gives base 32, 129 is odd and 192 gives base 96. 50000 has no multiplier.
    // For DSD, 32768 is a host size, whose base of 16384 exceeds 2048. 33792 / 16 gives 2112, over
    // 2048.
    const Case cases[] = {
        {44100, FALSE, 0},     {44100, FALSE, 32},    {44100, FALSE, 100},   {44100, FALSE, 2112},
        {96000, FALSE, 64},    {96000, FALSE, 129},   {96000, FALSE, 192},   {50000, FALSE, 512},
        {2822400, TRUE, 32768}, {2822400, TRUE, 64},  {768000, FALSE, 33792},
    };
    for (const Case &c : cases) EXPECT_EQ(BufferIndexFromSize(c.rate, c.dsd, c.frames), -1) << c.rate << " " << c.frames;
    // 384 frames at 96000: base 192, index 2.
    EXPECT_EQ(BufferIndexFromSize(96000, FALSE, 192 * 2), 2);
}

TEST(AsioRules, RateTestByFormatTablesAndDeviceRange)
{
    struct Case {
        double rate;
        BOOL dsd;
        DWORD min, max;
        BOOL supported;
    };
    const Case cases[] = {
        {44100, FALSE, 32000, 192000, TRUE},
        {32000, FALSE, 32000, 192000, TRUE},     // the range is inclusive
        {192000, FALSE, 32000, 192000, TRUE},
        {384000, FALSE, 32000, 192000, FALSE},   // above the device's range
        {32000, FALSE, 44100, 192000, FALSE},    // below it
        {50000, FALSE, 32000, 192000, FALSE},    // in the range, in no table
        {44100.5, FALSE, 32000, 192000, FALSE},  // fractions are in no table
        {2822400, FALSE, 0, 0xFFFFFFFF, FALSE},  // DSD rate in PCM format
        {2822400, TRUE, 0, 0, TRUE},             // DSD format: no range test
        {22579200, TRUE, 44100, 48000, TRUE},
        {44100, TRUE, 32000, 192000, FALSE},     // PCM rate in DSD format
        {0, FALSE, 0, 0, FALSE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsRateSupported(c.rate, c.dsd, c.min, c.max), c.supported) << c.rate << (c.dsd ? " DSD" : " PCM");
    // Every table rate is a member of its own table, and no DSD rate is also a PCM table rate.
    for (DWORD r : kPcmRates) EXPECT_TRUE(IsPcmTableRate(r));
    for (DWORD r : kDsdRates) {
        EXPECT_TRUE(IsDsdTableRate(r));
        EXPECT_FALSE(IsPcmTableRate(r));
    }
}

TEST(AsioRules, DeviceRatesLabelsAndStoredRateNormalisation)
{
    // Each DSD rate shifted right by 5: 2822400 / 32 = 88200, doubling up to 705600.
    const DWORD deviceRates[] = {88200, 176400, 352800, 705600};
    for (int i = 0; i < ASIO_DSD_RATE_COUNT; ++i) {
        EXPECT_EQ(DeviceRate(kDsdRates[i], TRUE), deviceRates[i]);
        EXPECT_EQ(NormalizeStoredRate(kDsdRates[i]), deviceRates[i]);
    }
    EXPECT_EQ(DeviceRate(44100, FALSE), 44100u);
    for (DWORD r : kPcmRates) EXPECT_EQ(NormalizeStoredRate(r), r);
    // 22050 is a real PCM rate but outside the table, and 2822401 misses the DSD table by one.
    // Both normalise to 44100.
    for (DWORD r : {0u, 50000u, 22050u, 2822401u, 0xFFFFFFFFu}) EXPECT_EQ(NormalizeStoredRate(r), 44100u) << r;
    EXPECT_EQ(std::u16string(kPcmRateLabels[0]), u"32000 Hz");
    EXPECT_EQ(std::u16string(kPcmRateLabels[10]), u"768000 Hz");
    EXPECT_EQ(std::u16string(kDsdRateLabels[0]), u"2.8224MHz");
    EXPECT_EQ(std::u16string(kDsdRateLabels[3]), u"22.5792MHz");
}

TEST(AsioRules, SampleTypesByFormatAndWidth)
{
    struct Case {
        LONG format;
        DWORD bits;
        LONG type;
    };
    // PCM takes only 16, 24 or 32 bits and DSD only 32. Formats 2 and -1 match neither branch.
    const Case cases[] = {{0, 16, 16}, {0, 24, 17}, {0, 32, 18}, {1, 32, 33}, {1, 16, -1}, {1, 24, -1},
                          {0, 8, -1},  {0, 0, -1},  {2, 32, -1}, {-1, 32, -1}};
    for (const Case &c : cases) EXPECT_EQ(SampleTypeFor(c.format, c.bits), c.type) << c.format << " " << c.bits;
}

TEST(AsioRules, SamplePositionSplitsIntoHalvesAndBufferDurationRoundsUp)
{
    struct Split {
        double value;
        ULONG hi, lo;
    };
    // 2^32 - 1 still fits in lo, while 2^32 is the first value that moves into hi.
    const Split splits[] = {{0, 0, 0},
                            {4294967295.0, 0, 0xFFFFFFFF},
                            {4294967296.0, 1, 0},
                            {4294967296.0 * 3 + 512, 3, 512},
                            {12345.0, 0, 12345}};
    for (const Split &s : splits) {
        // Seeded with 99 so that a half the call fails to write shows up as a mismatch.
        ULONG hi = 99, lo = 99;
        SplitSamplePosition(s.value, &hi, &lo);
        EXPECT_EQ(hi, s.hi) << s.value;
        EXPECT_EQ(lo, s.lo) << s.value;
    }
    EXPECT_EQ(BufferDurationMs(512, 44100), 12u) << "11.6 ms rounds up";
    EXPECT_EQ(BufferDurationMs(480, 48000), 10u) << "exact stays";
    // The largest DSD host size (index 31 at 22579200): 1048576000 / 22579200 is 46.4, rounded up
    // to 47.
    EXPECT_EQ(BufferDurationMs(1048576, 22579200), 47u);
    EXPECT_EQ(BufferDurationMs(0, 44100), 0u);
    EXPECT_EQ(BufferDurationMs(512, 0), 0u);
}

}  // namespace
