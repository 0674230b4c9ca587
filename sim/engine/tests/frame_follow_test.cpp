// The frame follower that end-to-end checks compare received audio with.
#include <gtest/gtest.h>

#include "sim/engine/frame_follow.h"

namespace {

// Sample c of frame k in the test's sequence: frame 5 holds 11 and 12, so no two frames share a
// sample and, for the frame numbers used here, no sample is zero.
int32_t Seq(uint64_t k, uint32_t c) { return int32_t(k * 2 + c + 1); }

// Builds interleaved two-sample frames from frame numbers; a negative number gives a frame of
// zeros, that is, silence.
std::vector<int32_t> Frames(std::initializer_list<int64_t> ks)
{
    std::vector<int32_t> s;
    for (int64_t k : ks)
        for (uint32_t c = 0; c < 2; ++c) s.push_back(k < 0 ? 0 : Seq(uint64_t(k), c));
    return s;
}

TEST(FrameFollow, LocksOnTheFirstSoundingFrameAndCountsGapsAndMismatches)
{
    // first is the frame number the follower locks on, or ~0ull where no frame sounded; the other
    // fields are expected frame counts.
    struct Case {
        const char *name;
        std::vector<int32_t> samples;
        uint64_t first, matched, mismatched, gaps;
    } cases[] = {
        {"silence around a run", Frames({-1, -1, 5, 6, 7, -1}), 5, 3, 0, 0},
        {"a gap inside", Frames({0, 1, -1, 2, 3}), 0, 4, 0, 1},
        {"a frame lost", Frames({0, 1, 3, 4}), 0, 2, 2, 0},
        {"nothing but silence", Frames({-1, -1}), ~0ull, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::FrameFollow f = sim::FollowFrames(c.samples, 2, Seq, 100);
        EXPECT_EQ(f.first, c.first);
        EXPECT_EQ(f.matched, c.matched);
        EXPECT_EQ(f.mismatched, c.mismatched);
        EXPECT_EQ(f.gaps, c.gaps);
        // ok() is expected only when a frame locked and nothing mismatched or went missing.
        EXPECT_EQ(f.ok(), c.first != ~0ull && !c.mismatched && !c.gaps) << f.Describe();
    }
    // Two frames of 7, 7: no frame of Seq holds two equal samples, so both count as mismatches and
    // the first mismatch is at index 0.
    std::vector<int32_t> foreign = {7, 7, 7, 7};
    sim::FrameFollow f = sim::FollowFrames(foreign, 2, Seq, 100);
    EXPECT_EQ(f.mismatched, 2u) << "frames not in the sequence never lock";
    EXPECT_EQ(f.firstMismatch, 0u);
}

}  // namespace
