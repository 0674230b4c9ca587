/*
 * Turns what a finished stream left behind into the runner's outputs. The audio received is joined
 * into one buffer and written as a WAV, and glitches are listed in time order and set beside the
 * host's late wakes. JoinReceived feeds WriteReceivedWav, and StreamGlitches produces the list
 * that GlitchesBesideHostLateness reads. Times are in 100 ns units: divide by 1e7 for seconds and
 * by 1e4 for milliseconds.
 */
#include "summary.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace runner {

Received JoinReceived(const std::vector<sim::N2Device::Decoded> &segments, uint32_t channels, uint32_t bits)
{
    Received r;
    r.channels = channels;
    r.bits = bits;
    // With no channels there is no whole frame to keep, and the modulo below would divide by zero.
    if (!channels) return r;
    for (const sim::N2Device::Decoded &d : segments) {
        // Periods in another format, and empty ones, neither set the rate nor count as periods.
        if (d.format.channels != channels || d.format.bits != bits || d.samples.empty()) continue;
        if (r.periods && d.format.rate != r.rate) continue;  // a WAV has one rate: the first period's
        r.rate = d.format.rate;
        // Drops a trailing partial frame so the joined samples stay frame-aligned: 5 stereo
        // samples keep 4.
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
    // Cleared first so that a failure which sets no errno is not reported with an older error.
    errno = 0;
    if (sim::WriteWav(path, received.samples, received.channels, received.rate, received.bits)) return true;
    *error = std::string("cannot write '") + path + "': " + (errno ? std::strerror(errno) : "write failed");
    return false;
}

std::vector<Glitch> StreamGlitches(const sim::PlayedCheck &played, const sim::AsioHostReport &host)
{
    std::vector<Glitch> out;
    char text[160];
    for (const sim::PlayedCheck::Dropout &d : played.dropoutList) {
        std::snprintf(text, sizeof text, "dropout at %.3f s, %llu frames lost", d.at / 1e7,
                      (unsigned long long)d.framesLost);
        out.push_back({d.at, text});
    }
    for (const sim::AsioHostReport::LateSwitch &l : host.lateSwitchList) {
        std::snprintf(text, sizeof text, "late buffer switch at %.3f s, %.2f ms after the one before", l.at / 1e7,
                      l.gapMs);
        out.push_back({l.at, text});
    }
    // Stable sort: a dropout and a late switch at the same time keep the dropout first, as it was
    // added first.
    std::stable_sort(out.begin(), out.end(), [](const Glitch &a, const Glitch &b) { return a.at < b.at; });
    return out;
}

std::vector<std::string> GlitchesBesideHostLateness(const std::vector<Glitch> &glitches,
                                                    const std::vector<standin::Machine::LateWake> &wakes,
                                                    size_t detailed)
{
    std::vector<std::string> lines;
    // With no glitches there are no lines at all, not even the count.
    if (glitches.empty()) return lines;
    size_t explained = 0;
    std::vector<std::string> details;
    for (const Glitch &g : glitches) {
        // The wakes are in time order.
        auto from = std::lower_bound(wakes.begin(), wakes.end(), g.at - kLatenessBefore,
                                     [](const standin::Machine::LateWake &w, LONGLONG t) { return w.at < t; });
        const standin::Machine::LateWake *worst = nullptr;
        // The window runs from 50 ms before the glitch to 10 ms after it; worst is the wake with
        // the largest lateness, the earliest one among equals.
        for (auto it = from; it != wakes.end() && it->at <= g.at + kLatenessAfter; ++it)
            if (!worst || it->late > worst->late) worst = &*it;
        // Every glitch is counted, including those past the detailed limit, so the head line
        // covers all of them.
        if (worst && worst->late >= kHostLate) ++explained;
        if (details.size() >= detailed) continue;
        // Example: a DPC wake 3 ms before the glitch with late 82000 reads "DPC 0 ran one DPC for
        // 8.20 ms ending 3 ms before".
        char text[320];
        if (!worst)
            std::snprintf(text, sizeof text, "  %s: the host ran nothing 1 ms or more late around it", g.what.c_str());
        else
            std::snprintf(text, sizeof text, "  %s: %s ran %s%.2f ms %s %.0f ms %s", g.what.c_str(), worst->who.c_str(),
                          worst->dpc ? "one DPC for " : "", worst->late / 1e4, worst->dpc ? "ending" : "late",
                          std::abs(double(g.at - worst->at)) / 1e4, worst->at <= g.at ? "before" : "after");
        details.push_back(text);
    }
    char head[240];
    std::snprintf(head, sizeof head,
                  "                %zu of %zu glitches (dropouts, late switches) came while the host ran a machine "
                  "thread or timer %.0f ms or more late or one DPC took as long (from %.0f ms before to %.0f ms after)",
                  explained, glitches.size(), kHostLate / 1e4, kLatenessBefore / 1e4, kLatenessAfter / 1e4);
    lines.push_back(head);
    lines.insert(lines.end(), details.begin(), details.end());
    return lines;
}

}  // namespace runner
