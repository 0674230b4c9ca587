// What the runner makes of a stream once it ended: the audio the device received, joined for the WAV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/n2_device.h"

namespace runner {

// The samples the device received in one format, interleaved: every streaming period of that format
// (the alternate setting selected again, as a driver that restarts its stream does) in order.
struct Received {
    std::vector<int32_t> samples;
    uint32_t channels = 0, bits = 0, rate = 0;
    size_t periods = 0;
    uint64_t Frames() const { return channels ? samples.size() / channels : 0; }
};
Received JoinReceived(const std::vector<sim::N2Device::Decoded> &segments, uint32_t channels, uint32_t bits);

// Writes the WAV; false with the reason (the system's error text) in `error`.
bool WriteReceivedWav(const std::string &path, const Received &received, std::string *error);

}  // namespace runner
