/*
 * Turns the runner's command line into an Args and checks, before any run, that the requested
 * output files can be written. ParseArgs walks argv once. It matches device flags against a table
 * and the other options by name, and stops at the first problem with a message in error. It writes
 * only the fields it is given, so Args keeps its defaults for anything absent. CheckOutputs then
 * tests the WAV and snapshot paths with stat and access, and Usage fills the program's name into
 * the usage text.
 */
#include "runner_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner_usage.h"

namespace runner {

namespace {

// Pairs a device flag with the scenario it selects; ParseArgs searches the whole table for each
// argument.
struct ScenarioFlag {
    const char *flag;
    Scenario scenario;
};
constexpr ScenarioFlag kScenarios[] = {{"--bulk", Scenario::Bulk},
                                       {"--both", Scenario::Both},
                                       {"--uac1", Scenario::Uac1},
                                       {"--midi", Scenario::Midi}};

// Digits with at most one point between digits ("3", "2.5"): what strtod takes beyond that (an
// exponent, hexadecimal, a sign, "inf", leading blanks) is no plain number of seconds.
bool IsPlainDecimal(const char *text)
{
    const char *p = text;
    // Consumes a run of digits and reports whether there was at least one, so ".5" fails at the
    // first call and "5." at the second.
    auto digits = [&p] {
        const char *from = p;
        while (*p >= '0' && *p <= '9') ++p;
        return p != from;
    };
    if (!digits()) return false;
    if (*p == '.') {
        ++p;
        if (!digits()) return false;
    }
    // Anything left after the number, as in "5abc" or "2.5.1", keeps p off the terminator.
    return *p == 0;
}

// A file the run will write: writable where it is, or a new name in a directory that takes files.
bool CheckWritable(const char *option, const std::string &path, std::string *error)
{
    struct stat st {};
    // An empty path, or one ending in a slash, can only name a directory, so it is refused before
    // stat is asked.
    if (path.empty() || path.back() == '/') {
        *error = std::string(option) + ": '" + path + "' names no file";
        return false;
    }
    // An existing path must be a non-directory the process may write. When stat fails, as it does
    // for a new name, the parent directory is checked instead.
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
    // Parent of the path: "w.wav" gives ".", "/w.wav" gives "/", "out/a/w.wav" gives "out/a".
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
    // Remembers the first device flag so that a different one later is refused; the same flag
    // repeated is accepted.
    const char *scenarioFlag = nullptr;
    // Records which valued options appeared, so once() can refuse a repeat and the --midi check
    // can tell a given WAV from the default.
    bool secondsGiven = false, wavGiven = false, snapshotGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // A value given twice would leave one of them unused without a word: the user meant one.
        auto once = [&](bool *given) {
            if (*given) {
                *error = std::string(a) + " is given twice: give it once";
                return false;
            }
            *given = true;
            return true;
        };
        // Takes the next argument as the value whatever it looks like, even one starting with
        // "--", and advances i past it so the loop does not read it as an option.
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
        // --real-time and --help take no value and may be repeated freely.
        if (!std::strcmp(a, "--real-time")) {
            args->realTime = true;
        } else if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            args->help = true;
        } else if (!std::strcmp(a, "--seconds")) {
            // once runs before value, so a repeated --seconds is reported even when its second
            // value is missing.
            if (!once(&secondsGiven) || !value(&v)) return false;
            if (!IsPlainDecimal(v)) {
                *error = std::string("--seconds: '") + v + "' is not a plain decimal number (digits, at most one point: 2.5)";
                return false;
            }
            // The text already passed IsPlainDecimal, so strtod reads all of it. The range test
            // below is inclusive: "0.5" and "3600" pass, while "0.1" and "3600.5" are refused.
            args->seconds = std::strtod(v, nullptr);
            if (args->seconds < kMinSeconds || args->seconds > kMaxSeconds) {
                char text[160];
                std::snprintf(text, sizeof text, "--seconds: '%s' is not a number of seconds from %g to %g", v,
                              kMinSeconds, kMaxSeconds);
                *error = text;
                return false;
            }
        } else if (!std::strcmp(a, "--wav")) {
            if (!once(&wavGiven) || !value(&v)) return false;
            args->wav = v;
        } else if (!std::strcmp(a, "--snapshot")) {
            if (!once(&snapshotGiven) || !value(&v)) return false;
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
    // Checked after the loop, so "--midi --wav x" and "--wav x --midi" are refused alike.
    if (wavGiven && args->scenario == Scenario::Midi) {
        *error = "--wav with --midi: the MIDI function receives no audio, so there is no WAV to write";
        return false;
    }
    return true;
}

bool CheckOutputs(const Args &args, std::string *error)
{
    // The WAV path is checked even when left at its default, except with --midi, which writes
    // none. The snapshot is checked only when named.
    if (args.scenario != Scenario::Midi && !CheckWritable("--wav", args.wav, error)) return false;
    if (!args.snapshot.empty() && !CheckWritable("--snapshot", args.snapshot, error)) return false;
    return true;
}

std::string Usage(const std::string &program)
{
    std::string text = kUsageText;
    const std::string name = "@PROGRAM@";
    size_t at = text.find(name);
    // Only the first @PROGRAM@ is replaced; text without it is returned unchanged.
    if (at != std::string::npos) text.replace(at, name.size(), program);
    return text;
}

}  // namespace runner
