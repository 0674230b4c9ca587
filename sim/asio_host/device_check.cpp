/*
 * Checks what the simulated device played against the host's test signal, segment by decoded
 * segment. CheckPlayedSegments keeps one PlayedCheck across all segments: the first segment with
 * sound fixes the format and the starting signal frame, and every later frame must be the next
 * signal frame. Silence the signal resumes after is a dropout, silence it never resumes after is
 * trailing silence, and the first mismatch ends the in-order check.
 */
#include "sim/asio_host/device_check.h"

#include <cstdio>

#include "sim/asio_host/asio_host.h"

namespace sim {

PlayedCheck CheckPlayedSignal(const N2Device &device, uint32_t outputs)
{
    return CheckPlayedSegments(device.DecodeRender(), outputs);
}

PlayedCheck CheckPlayedSegments(const std::vector<N2Device::Decoded> &segments, uint32_t outputs)
{
    PlayedCheck r;
    for (const N2Device::Decoded &d : segments) {
        const uint32_t ch = d.format.channels;
        // Segments without channels or below 16 bits cannot hold the signal; they are skipped and
        // not counted.
        if (!ch || d.format.bits < 16) continue;
        const uint64_t frames = d.samples.size() / ch;
        auto at = [&](uint64_t f, uint32_t c) { return d.samples[size_t(f * ch + c)]; };
        auto silent = [&](uint64_t f) {
            for (uint32_t c = 0; c < ch; ++c)
                if (at(f, c)) return false;
            return true;
        };
        uint64_t first = 0;
        if (!r.found) {
            while (first < frames && silent(first)) ++first;
            // An all-silent segment before any sound adds nothing, not even to framesReceived.
            if (first == frames) continue;
            r.found = true;
            r.channels = ch;
            r.bits = d.format.bits;
            r.rate = d.format.rate;
            r.silentBefore = first;
            // Which signal frame arrived first: frames the stream's start lost are counted, not failed.
            for (uint64_t k = 0; k < (1u << 20); ++k) {
                bool match = true;
                for (uint64_t f = first; f < first + 2 && f < frames && match; ++f)
                    for (uint32_t c = 0; c < ch && c < outputs && match; ++c)
                        match = at(f, c) == AsioTestSignalAtDevice(k + (f - first), LONG(c), r.bits);
                if (match) {
                    r.firstSignalFrame = k;
                    break;
                }
            }
        } else if (ch != r.channels || d.format.bits != r.bits) {
            // A format change costs one wrong frame per segment, and none of that segment's frames
            // are checked.
            ++r.wrongFrames;
            if (r.firstError.empty()) r.firstError = "the format changed while the signal played";
            continue;
        }
        r.framesReceived += frames;
        auto signalAt = [&](uint64_t f, uint64_t n) {
            for (uint32_t c = 0; c < ch; ++c)
                if (at(f, c) != (c < outputs ? AsioTestSignalAtDevice(n, LONG(c), r.bits) : 0)) return false;
            return true;
        };
        // Silence inside the stream is a dropout when the signal comes back after it: in time (the
        // silent frames replaced signal frames) or where it stopped (the signal was only delayed).
        uint64_t silentRun = 0;
        bool ended = false;
        // A later segment (the alternate setting selected again) starts after time the device did
        // not record: its first sound may be any later signal frame.
        bool restart = r.framesVerified + r.framesLost > 0;
        for (uint64_t f = first; f < frames; ++f) {
            // Each verified and each lost frame moves the expected signal frame on by one.
            uint64_t n = r.firstSignalFrame + r.framesVerified + r.framesLost;
            const bool inOrder = !ended && signalAt(f, n);
            if (silent(f) && !inOrder) {
                ++silentRun;
                continue;
            }
            const bool segmentStart = restart;
            restart = false;
            if (inOrder && !silentRun) {
                ++r.framesVerified;
                continue;
            }
            uint64_t later = n;  // the signal frame this one is
            // With n = 100 and 5 silent frames, a frame matching signal frame 105 gives 5 frames
            // lost; one matching 100 was only delayed.
            if (!ended && silentRun && signalAt(f, n + silentRun)) {
                later = n + silentRun;
            } else if (!ended && segmentStart && !inOrder) {
                // At a later segment's first sound, the matching signal frame is confirmed by the
                // next frame being silent, absent or the following signal frame.
                for (uint64_t k = n + 1; k < n + (1u << 20); ++k)
                    if (signalAt(f, k) && (f + 1 >= frames || silent(f + 1) || signalAt(f + 1, k + 1))) {
                        later = k;
                        break;
                    }
            }
            if (!ended && (silentRun || segmentStart) && (later != n || inOrder)) {
                const bool lost = later != n;
                if (!r.dropouts++ && r.firstError.empty()) {
                    char text[200];
                    std::snprintf(text, sizeof text,
                                  "dropout before device frame %llu: the signal went on %llu frames later (%s)",
                                  (unsigned long long)f, (unsigned long long)(later - n),
                                  lost ? "those frames were lost" : "delayed, nothing lost");
                    r.firstError = text;
                }
                r.framesLost += later - n;
                if (r.dropoutList.size() < 1000) {
                    // In 100 ns units from the segment's start: at 48000 Hz, frame 48000 lies
                    // 10,000,000 units after firstAt.
                    const LONGLONG since = LONGLONG(f * 10000000 / (d.format.rate ? d.format.rate : 1));
                    r.dropoutList.push_back({later - n, d.firstAt + since});
                }
                silentRun = 0;
                ++r.framesVerified;
                continue;
            }
            ++r.wrongFrames;
            if (r.firstError.empty()) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "device frame %llu (signal frame %llu): channel 0 holds %d, expected %d",
                              (unsigned long long)f, (unsigned long long)n, at(f, 0),
                              AsioTestSignalAtDevice(n, 0, r.bits));
                r.firstError = text;
            }
            // From here on no frame is in order: silent frames gather as closing silence and any
            // sound is another wrong frame.
            ended = true;
        }
        // Silence still pending at a segment's end counts as silence after the signal.
        r.silentAfter += silentRun;
    }
    if (!r.found && r.firstError.empty()) r.firstError = "the signal never reached the device";
    return r;
}

}  // namespace sim
