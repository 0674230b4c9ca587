// The conversion and mix tables against a straightforward reference on random data, saturation
// and 24-bit sign extension.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sample_tables.h"

namespace {

int64_t Read(const uint8_t *p, int bytes)
{
    int64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    int shift = 64 - 8 * bytes;
    return (int64_t)((uint64_t)v << shift) >> shift;  // sign-extended
}
void Write(uint8_t *p, int bytes, int64_t v)
{
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}
// The source sample scaled to the destination width, as the tables define it.
int64_t Scale(int64_t s, int sourceBytes, int destinationBytes)
{
    int shift = 8 * (destinationBytes - sourceBytes);
    return shift >= 0 ? s * (int64_t(1) << shift) : s >> -shift;
}

struct Cell {
    int destination, source;
};

// Every instruction-set level the processor offers; the full set is restored afterwards.
class SampleTables : public testing::Test {
protected:
    void TearDown() override { blk::LimitSampleTableLevel(blk::kSampleLevelSse41); }
    template <typename F>
    void ForEachLevel(F check)
    {
        blk::LimitSampleTableLevel(blk::kSampleLevelSse41);
        const int top = blk::SampleTableLevel();
        for (int level = blk::kSampleLevelPlain; level <= top; ++level) {
            SCOPED_TRACE(testing::Message() << "level " << level);
            blk::LimitSampleTableLevel(level);
            ASSERT_EQ(blk::SampleTableLevel(), level);
            check();
        }
    }
};

// Counts around the vector blocks (4, 8 and 16 samples) and a long run with a tail.
const int kCounts[] = {1, 3, 7, 8, 15, 16, 17, 31, 33, 4093};

TEST_F(SampleTables, MixCellsMatchTheReferenceOnRandomDataWithSaturation)
{
    const Cell cells[] = {{2, 2}, {2, 3}, {2, 4}, {3, 2}, {3, 3}, {3, 4}, {4, 2}, {4, 3}, {4, 4}};
    ForEachLevel([&] {
        std::mt19937 rng(1234);
        for (const auto &c : cells) {
            for (int n : kCounts) {
                SCOPED_TRACE(testing::Message() << c.destination << " <- " << c.source << ", " << n << " samples");
                // One spare sample on each side: nothing past the count is read into the result or written.
                std::vector<uint8_t> dst((n + 1) * c.destination), src((n + 1) * c.source);
                for (auto &b : dst) b = uint8_t(rng());
                for (auto &b : src) b = uint8_t(rng());
                // Full-scale corners that force both clamps, at the start, inside and at the end of the run.
                const int corners[] = {0, n / 2, n - 1};
                for (int at : corners) {
                    bool positive = rng() & 1;
                    int64_t dFull = int64_t(1) << (8 * c.destination - 1), sFull = int64_t(1) << (8 * c.source - 1);
                    Write(&dst[at * c.destination], c.destination, positive ? dFull - 1 : -dFull);
                    Write(&src[at * c.source], c.source, positive ? sFull - 1 : -sFull);
                }
                std::vector<uint8_t> expected = dst;
                int64_t max = (int64_t(1) << (8 * c.destination - 1)) - 1;
                for (int i = 0; i < n; ++i) {
                    int64_t sum = Read(&dst[i * c.destination], c.destination) +
                                  Scale(Read(&src[i * c.source], c.source), c.source, c.destination);
                    if (sum > max) sum = max;
                    if (sum < -max) sum = -max - 1;
                    Write(&expected[i * c.destination], c.destination, sum);
                }
                blk::kMixTable[blk::SampleCell(c.destination, c.source)](dst.data(), src.data(), n);
                ASSERT_EQ(dst, expected);
            }
        }
    });
}

TEST_F(SampleTables, CopyCellsPutTheSourceInTheUpperBytes)
{
    const Cell cells[] = {{4, 2}, {4, 3}, {4, 4}};
    ForEachLevel([&] {
        std::mt19937 rng(99);
        for (const auto &c : cells) {
            for (int n : kCounts) {
                SCOPED_TRACE(testing::Message() << c.destination << " <- " << c.source << ", " << n << " samples");
                std::vector<uint8_t> src(n * c.source), dst((n + 1) * 4, 0xAB), expected((n + 1) * 4, 0xAB);
                for (auto &b : src) b = uint8_t(rng());
                for (int i = 0; i < n; ++i)
                    Write(&expected[i * 4], 4, Scale(Read(&src[i * c.source], c.source), c.source, 4));
                blk::kCopyTable[blk::SampleCell(c.destination, c.source)](dst.data(), src.data(), n);
                ASSERT_EQ(dst, expected);
            }
        }
    });
}

TEST_F(SampleTables, DocumentedCornersAndEmptyCells)
{
    // Two full-scale positive 16-bit sources into a 32-bit device sample.
    int32_t d32 = 0;
    int16_t s16 = 32767;
    blk::kMixTable[blk::SampleCell(4, 2)](&d32, &s16, 1);
    blk::kMixTable[blk::SampleCell(4, 2)](&d32, &s16, 1);
    EXPECT_EQ(d32, 2147483647);
    // 24-bit ring: -8388608 + (-1) stays at the minimum; sign extension of packed samples.
    uint8_t d24[3] = {0x00, 0x00, 0x80}, s24[3] = {0xFF, 0xFF, 0xFF};
    blk::kMixTable[blk::SampleCell(3, 3)](d24, s24, 1);
    EXPECT_EQ(d24[0], 0x00);
    EXPECT_EQ(d24[1], 0x00);
    EXPECT_EQ(d24[2], 0x80);
    // A cell without an operation writes nothing and reports.
    static int reported;
    reported = 0;
    blk::SetSampleTableErrorHook([](uint32_t, uint32_t) { ++reported; });
    uint8_t ring[4] = {1, 2, 3, 4}, in[4] = {9, 9, 9, 9};
    blk::kCopyTable[blk::SampleCell(3, 4)](ring, in, 1);
    blk::SetSampleTableErrorHook(nullptr);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(ring[0], 1);
}

TEST_F(SampleTables, FrameLoopsStepEachSideByItsOwnFrameAndTakeTheCommonChannels)
{
    // 2-channel 16-bit source (4-byte frames) into a 32-slot 32-bit ring (128-byte frames).
    std::vector<int16_t> src = {1, -1, 2, -2, 3, -3};
    std::vector<int32_t> ring(32 * 3, 7);
    blk::ConvertFrames(ring.data(), 32, 4, 128, src.data(), 2, 2, 4, 3);
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(ring[f * 32 + 0], src[f * 2] * 65536);
        EXPECT_EQ(ring[f * 32 + 1], src[f * 2 + 1] * 65536);
        EXPECT_EQ(ring[f * 32 + 2], 7);  // slots past the source's channels untouched
    }
    // 6-byte frames (2 x 24-bit) mixed into 6-byte frames: no gaps between frames.
    std::vector<uint8_t> dst(12, 0), in = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
    blk::MixFrames(dst.data(), 2, 3, 6, in.data(), 2, 3, 6, 2);
    EXPECT_EQ(dst, in);
}

}  // namespace
