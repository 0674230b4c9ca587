#include "summary.h"

#include <cerrno>
#include <cstring>

namespace runner {

Received JoinReceived(const std::vector<sim::N2Device::Decoded> &segments, uint32_t channels, uint32_t bits)
{
    Received r;
    r.channels = channels;
    r.bits = bits;
    if (!channels) return r;
    for (const sim::N2Device::Decoded &d : segments) {
        if (d.format.channels != channels || d.format.bits != bits || d.samples.empty()) continue;
        if (r.periods && d.format.rate != r.rate) continue;  // a WAV has one rate: the first period's
        r.rate = d.format.rate;
        r.samples.insert(r.samples.end(), d.samples.begin(), d.samples.end() - d.samples.size() % channels);
        ++r.periods;
    }
    return r;
}

bool WriteReceivedWav(const std::string &path, const Received &received, std::string *error)
{
    if (received.samples.empty()) {
        *error = "the device received no audio in the format played";
        return false;
    }
    errno = 0;
    if (sim::WriteWav(path, received.samples, received.channels, received.rate, received.bits)) return true;
    *error = std::string("cannot write '") + path + "': " + (errno ? std::strerror(errno) : "write failed");
    return false;
}

}  // namespace runner
