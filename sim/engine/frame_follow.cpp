/*
 * Scans interleaved samples one frame at a time against an expected sequence and counts matches,
 * mismatches and silent gaps. Until it locks, each sounding frame is tried against sequence frames
 * 0 to search-1. The first hit sets first and next, and from then on next advances by one for each
 * sounding frame.
 */
#include "sim/engine/frame_follow.h"

#include <algorithm>

namespace sim {

std::string FrameFollow::Describe() const
{
    return "first " + (first == ~0ull ? std::string("none") : std::to_string(first)) + ", matched " +
           std::to_string(matched) + ", mismatched " + std::to_string(mismatched) +
           (mismatched ? " (first at frame " + std::to_string(firstMismatch) + ")" : std::string()) + ", gaps " +
           std::to_string(gaps);
}

FrameFollow FollowFrames(const std::vector<int32_t> &samples, uint32_t channels,
                         const std::function<int32_t(uint64_t, uint32_t)> &expected, uint64_t search)
{
    FrameFollow f;
    // Zero channels returns the empty result with first still ~0, so ok() is false.
    if (!channels) return f;
    uint64_t next = 0;
    bool locked = false, silent = false;
    auto same = [&](size_t i, uint64_t k) {
        for (uint32_t c = 0; c < channels; ++c)
            if (expected(k, c) != samples[i + c]) return false;
        return true;
    };
    auto miss = [&](size_t i) {
        if (!f.mismatched++) f.firstMismatch = i / channels;
    };
    for (size_t i = 0; i + channels <= samples.size(); i += channels) {
        if (std::all_of(samples.begin() + long(i), samples.begin() + long(i + channels), [](int32_t v) { return !v; })) {
            // silent can only become true after the lock, so silence before it is never a gap.
            // Trailing silence sets silent, but no later sounding frame turns it into a gap.
            silent = locked;
            continue;
        }
        if (!locked) {
            for (uint64_t k = 0; k < search && !locked; ++k)
                if (same(i, k)) locked = true, next = f.first = k;
            // A sounding frame that matches none of the searched sequence frames counts as a
            // mismatch, and the search is tried again on the next frame.
            if (!locked) {
                miss(i);
                continue;
            }
        } else if (silent) {
            f.gaps++;
        }
        silent = false;
        if (same(i, next)) f.matched++;
        else miss(i);
        next++;
    }
    return f;
}

}  // namespace sim
