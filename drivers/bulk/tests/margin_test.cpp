// The latency-margin tables: defaults, stored values and the arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "margin_formula.h"

namespace {

using blk::ComputeMarginFrom;

uint32_t Margin(uint32_t speed, uint32_t rate, uint32_t frames)
{
    return ComputeMarginFrom(
        blk::FormulaForSpeed(speed, blk::DefaultSuperSpeedFormula(), blk::DefaultHighSpeedFormula()), rate, frames);
}

TEST(MarginFormula, DefaultsGiveTheDocumentedMargins)
{
    struct Case {
        uint32_t speed, rate, frames, margin;
    } cases[] = {
        {blk::kSpeedHigh, 44100, 48, 44},     {blk::kSpeedHigh, 44100, 256, 272},
        {blk::kSpeedHigh, 44100, 8192, 0},    {blk::kSpeedHigh, 96000, 1024, 896},
        {blk::kSpeedHigh, 192000, 352, 184},  {blk::kSpeedSuper, 44100, 512, 512},
        {blk::kSpeedSuper, 768000, 512, 512}, {blk::kSpeedHigh, 48000, 64, 48},
        {blk::kSpeedHigh, 48000, 65, 64},     {blk::kSpeedHigh, 48000, 224, 144},
        {blk::kSpeedHigh, 48000, 225, 248},   {blk::kSpeedFull, 48000, 64, 48},
        {blk::kSpeedHigh, 48000, 4097, 0},    {blk::kSpeedSuper, 48000, 4097, 0},
        // The buffers above 4096 frames (352.8 kHz and up) keep a margin, up to the mode driver's
        // largest of 32768 frames; past that none.
        {blk::kSpeedSuper, 768000, 4096, 4096},   {blk::kSpeedSuper, 768000, 5120, 1280},
        {blk::kSpeedSuper, 705600, 8192, 2048},   {blk::kSpeedSuper, 352800, 16384, 4096},
        {blk::kSpeedSuper, 768000, 32768, 8192},  {blk::kSpeedSuper, 768000, 32769, 0},
        {blk::kSpeedHigh, 768000, 4096, 3396},    {blk::kSpeedHigh, 768000, 5120, 4164},
        {blk::kSpeedHigh, 768000, 6144, 4932},    {blk::kSpeedHigh, 768000, 7168, 1792},
        {blk::kSpeedHigh, 705600, 8192, 2048},    {blk::kSpeedHigh, 384000, 16384, 4096},
        {blk::kSpeedHigh, 705600, 32768, 8192},   {blk::kSpeedHigh, 768000, 32769, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Margin(c.speed, c.rate, c.frames), c.margin) << c.speed << " " << c.rate << " " << c.frames;
}

TEST(MarginFormula, BandsSplitAt50And100Kilohertz)
{
    EXPECT_EQ(blk::MarginBand(49999), 0u);
    EXPECT_EQ(blk::MarginBand(50000), 1u);
    EXPECT_EQ(blk::MarginBand(99999), 1u);
    EXPECT_EQ(blk::MarginBand(100000), 2u);
}

TEST(MarginFormula, AShortValueZeroFillsAndALongOneIsRefused)
{
    blk::MarginFormula table = blk::DefaultHighSpeedFormula();
    std::vector<uint32_t> band0 = {100, 1, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(blk::MarginFormulaFromValue(band0.data(), 64, &table));
    EXPECT_EQ(ComputeMarginFrom(table, 44100, 10), 15u);
    EXPECT_EQ(ComputeMarginFrom(table, 50000, 10), 0u);  // bands 1 and 2 are zeros now
    EXPECT_EQ(ComputeMarginFrom(table, 192000, 10), 0u);

    blk::MarginFormula kept = blk::DefaultHighSpeedFormula();
    std::vector<uint8_t> tooLong(200, 1);
    EXPECT_FALSE(blk::MarginFormulaFromValue(tooLong.data(), tooLong.size(), &kept));
    EXPECT_EQ(ComputeMarginFrom(kept, 44100, 48), 44u);
}

TEST(MarginFormula, TheResultIsCappedAtTheLargestSettableMargin)
{
    blk::MarginFormula table = {};
    table.bands[0][0] = {0xFFFFFFFF, 1, 1, 100000};
    EXPECT_EQ(ComputeMarginFrom(table, 44100, 1000), blk::kMaxMarginFrames);
    // The product wraps in 32 bits as the stored tables define it, then the cap applies.
    table.bands[0][0] = {0xFFFFFFFF, 0x10000, 1, 0};
    EXPECT_EQ(ComputeMarginFrom(table, 44100, 0x10000), 0u);
}

}  // namespace
