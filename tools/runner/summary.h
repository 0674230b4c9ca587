// What the runner makes of a stream once it ended: the audio the device received, joined for the WAV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/asio_host/asio_host.h"
#include "sim/asio_host/device_check.h"
#include "sim/n2_device.h"
#include "standin/machine.h"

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

// Real time: what went wrong in a stream and when (machine time).
struct Glitch {
    LONGLONG at = 0;
    std::string what;  // "dropout at 1.234 s, 37 frames lost"
};
std::vector<Glitch> StreamGlitches(const sim::PlayedCheck &played, const sim::AsioHostReport &host);

// The lines that set each glitch beside the host's lateness around it: the latest wake (a machine
// thread or a timer), or the longest DPC, from kLatenessBefore before the glitch to kLatenessAfter
// after it (a dropout's time is worked out from the device's frames, a few milliseconds either way).
// The first line counts the glitches with kHostLate or more there; one line follows for each of the
// first `detailed` glitches.
constexpr LONGLONG kLatenessBefore = 500000;  // 50 ms: more than the package buffers at 256 frames
constexpr LONGLONG kLatenessAfter = 100000;
constexpr LONGLONG kHostLate = 20000;  // 2 ms
std::vector<std::string> GlitchesBesideHostLateness(const std::vector<Glitch> &glitches,
                                                    const std::vector<standin::Machine::LateWake> &wakes,
                                                    size_t detailed);

}  // namespace runner
