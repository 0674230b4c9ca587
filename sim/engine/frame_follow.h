// Follows a known frame sequence through interleaved samples, as a device or a recorder received
// it: locks on the first sounding frame (found among the first `search` frames of the sequence),
// then expects every next frame in order. Silence before the lock and after the end is no fault;
// silence between sounding frames is a gap. The sequence must never be silent in all channels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct FrameFollow {
    uint64_t first = ~0ull;  // sequence frame the samples locked on (~0: never)
    uint64_t matched = 0;
    uint64_t mismatched = 0;
    uint64_t gaps = 0;
    uint64_t firstMismatch = ~0ull;  // frame index in the samples
    bool ok() const { return first != ~0ull && !mismatched && !gaps; }
    std::string Describe() const;
};

FrameFollow FollowFrames(const std::vector<int32_t> &samples, uint32_t channels,
                         const std::function<int32_t(uint64_t frame, uint32_t channel)> &expected,
                         uint64_t search = 4 * 48000);

}  // namespace sim
