// What a simulated N-2 received, checked against the ASIO host's test signal sample by sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/n2_device.h"

namespace sim {

struct PlayedCheck {
    uint32_t channels = 0, bits = 0, rate = 0;  // the format the signal arrived in
    uint64_t framesReceived = 0;  // in that format's segment(s)
    uint64_t silentBefore = 0;    // silent frames before the signal's first frame
    uint64_t firstSignalFrame = 0;  // the signal frame that arrived first (the start lost the ones before)
    uint64_t framesVerified = 0;  // frames equal to the signal in order, from the first that arrived
    uint64_t silentAfter = 0;     // silent frames after the signal ended
    uint64_t dropouts = 0;        // silent stretches inside the stream after which the signal went on
    uint64_t framesLost = 0;      // signal frames those stretches replaced (a late host, in real time)
    uint64_t wrongFrames = 0;     // frames neither the signal in order nor the closing silence
    // Each dropout (the first 1,000): the frames it lost and the machine time the device received
    // the frame after it, worked out from when its segment began at the segment's rate.
    struct Dropout {
        uint64_t framesLost = 0;
        LONGLONG at = 0;
    };
    std::vector<Dropout> dropoutList;
    bool found = false;           // the signal's first frame arrived
    std::string firstError;
    bool ok() const { return found && wrongFrames == 0 && dropouts == 0; }
};

// Looks for the host's test signal (output channels 0..outputs-1, the others silent) in what the
// device received and checks every sample from the first signal frame that arrived on, each frame
// the next one of the signal; silence may close the stream. Frames lost before the first that
// arrived are reported in firstSignalFrame; silence inside the stream after which the signal goes on
// (in time, or where it stopped) is a dropout, not a wrong frame.
PlayedCheck CheckPlayedSignal(const N2Device &device, uint32_t outputs);
// The same check of segments as N2Device::DecodeRender gives them.
PlayedCheck CheckPlayedSegments(const std::vector<N2Device::Decoded> &segments, uint32_t outputs);

}  // namespace sim
