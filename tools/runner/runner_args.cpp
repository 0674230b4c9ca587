#include "runner_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner_usage.h"

namespace runner {

namespace {

struct ScenarioFlag {
    const char *flag;
    Scenario scenario;
};
constexpr ScenarioFlag kScenarios[] = {{"--bulk", Scenario::Bulk},
                                       {"--both", Scenario::Both},
                                       {"--uac1", Scenario::Uac1},
                                       {"--midi", Scenario::Midi}};

bool ParseSeconds(const char *text, double *seconds)
{
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || *end || errno || !std::isfinite(v)) return false;
    *seconds = v;
    return true;
}

// A file the run will write: writable where it is, or a new name in a directory that takes files.
bool CheckWritable(const char *option, const std::string &path, std::string *error)
{
    struct stat st {};
    if (path.empty() || path.back() == '/') {
        *error = std::string(option) + ": '" + path + "' names no file";
        return false;
    }
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = std::string(option) + ": '" + path + "' is a directory";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *error = std::string(option) + ": cannot write '" + path + "': " + std::strerror(errno);
            return false;
        }
        return true;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(dir.c_str(), W_OK) != 0) {
        *error = std::string(option) + ": cannot write '" + path + "': directory '" + dir + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool ParseArgs(int argc, const char *const *argv, Args *args, std::string *error)
{
    const char *scenarioFlag = nullptr;
    bool wavGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        auto value = [&](const char **v) {
            if (i + 1 >= argc) {
                *error = std::string(a) + " needs a value";
                return false;
            }
            *v = argv[++i];
            return true;
        };
        const char *v = nullptr;
        bool known = false;
        for (const ScenarioFlag &s : kScenarios) {
            if (std::strcmp(a, s.flag)) continue;
            known = true;
            if (scenarioFlag && std::strcmp(scenarioFlag, a)) {
                *error = std::string(scenarioFlag) + " and " + a + " choose different devices: give one of them";
                return false;
            }
            scenarioFlag = a;
            args->scenario = s.scenario;
        }
        if (known) continue;
        if (!std::strcmp(a, "--real-time")) {
            args->realTime = true;
        } else if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            args->help = true;
        } else if (!std::strcmp(a, "--seconds")) {
            if (!value(&v)) return false;
            if (!ParseSeconds(v, &args->seconds) || args->seconds < kMinSeconds || args->seconds > kMaxSeconds) {
                char text[160];
                std::snprintf(text, sizeof text, "--seconds: '%s' is not a number of seconds from %g to %g", v,
                              kMinSeconds, kMaxSeconds);
                *error = text;
                return false;
            }
        } else if (!std::strcmp(a, "--wav")) {
            if (!value(&v)) return false;
            args->wav = v;
            wavGiven = true;
        } else if (!std::strcmp(a, "--snapshot")) {
            if (!value(&v)) return false;
            args->snapshot = v;
            if (args->snapshot.empty()) {
                *error = "--snapshot: an empty name";
                return false;
            }
        } else {
            *error = std::string("unknown option '") + a + "'";
            return false;
        }
    }
    if (wavGiven && args->scenario == Scenario::Midi) {
        *error = "--wav with --midi: the MIDI function receives no audio, so there is no WAV to write";
        return false;
    }
    return true;
}

bool CheckOutputs(const Args &args, std::string *error)
{
    if (args.scenario != Scenario::Midi && !CheckWritable("--wav", args.wav, error)) return false;
    if (!args.snapshot.empty() && !CheckWritable("--snapshot", args.snapshot, error)) return false;
    return true;
}

std::string Usage(const std::string &program)
{
    std::string text = kUsageText;
    const std::string name = "@PROGRAM@";
    size_t at = text.find(name);
    if (at != std::string::npos) text.replace(at, name.size(), program);
    return text;
}

}  // namespace runner
