// The runner's command line: parsed and checked before anything is built or booted, so that a
// mistyped option costs nothing (scripts/run.sh checks it before building the tree).
#pragma once

#include <string>

namespace runner {

enum class Scenario { Iso, Bulk, Both, Uac1, Midi };

struct Args {
    Scenario scenario = Scenario::Iso;
    double seconds = 3;
    std::string wav = "kestravo_n2_received.wav";
    std::string snapshot;  // empty: no picture
    bool realTime = false;
    bool help = false;
};

constexpr double kMinSeconds = 0.5;
constexpr double kMaxSeconds = 3600;

// Fills `args` from the command line; false with the reason in `error` for an unknown option, a
// missing or malformed value, or options that contradict each other.
bool ParseArgs(int argc, const char *const *argv, Args *args, std::string *error);
// The outputs can be created where they are asked for: their directories exist and take files.
bool CheckOutputs(const Args &args, std::string *error);
// The usage text, naming the program as `program`.
std::string Usage(const std::string &program);

}  // namespace runner
