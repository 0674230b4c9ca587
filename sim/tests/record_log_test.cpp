// What a simulated device keeps of its data: every byte in order however it was appended, and
// nothing it already holds moves while more comes in (a transfer never pays for copying the past).
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_device.h"

namespace {

TEST(RecordLog, KeepsEveryElementInOrderAndNeverMovesWhatItHolds)
{
    sim::RecordLog<uint8_t> bytes;
    std::vector<uint8_t> expected;
    const uint8_t *first = nullptr;
    // Appends of many sizes, some longer than the log's chunks, up to 9 MB.
    const size_t sizes[] = {1, 47, 3, 1024, 65536, 3 * 1048576 + 5, 777};
    uint32_t x = 1;
    for (int round = 0; expected.size() < 9u * 1048576; ++round) {
        std::vector<uint8_t> piece(sizes[round % std::size(sizes)]);
        for (auto &b : piece) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
        bytes.Append(piece.data(), piece.size());
        expected.insert(expected.end(), piece.begin(), piece.end());
        if (!first) first = bytes.At(0);
        ASSERT_EQ(bytes.At(0), first) << "what the log held moved after " << expected.size() << " bytes";
    }
    EXPECT_EQ(bytes.Size(), expected.size());
    EXPECT_EQ(bytes.ToVector(), expected);

    sim::RecordLog<uint32_t> words;
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 700000; ++i) {
        words.Push(i * 2654435761u);
        want.push_back(i * 2654435761u);
    }
    EXPECT_EQ(words.ToVector(), want);
    words.Clear();
    EXPECT_EQ(words.Size(), 0u);
    EXPECT_TRUE(words.ToVector().empty());
}

}  // namespace
