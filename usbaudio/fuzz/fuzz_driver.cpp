// A plain driver for the model's fuzz target when libFuzzer is not available: it runs built-in
// seeds (the simulated N-2 profiles and small audio-class functions), any corpus files or
// directories given, and then a number of random mutations of them. An input that ends the process
// (a sanitizer report, an abort) is saved first as crash-<hash> under the artifact prefix (default:
// the current directory), named as libFuzzer names its own, so either binary replays it.
//
//   usbaudio_fuzz_driver [--mutations N] [--seed S] [--seeds-out DIR] [--artifact-prefix P] [FILE|DIR]...
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz_model.h"
#include "sim/n2_device.h"
#include "sim/usb_descriptors.h"

// Present only in sanitized builds: called when a sanitizer ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, for the handlers that save it when the process dies.
const uint8_t *volatile g_current = nullptr;
volatile size_t g_currentSize = 0;
char g_artifactPrefix[512] = "./";

// Only async-signal-safe calls from here on: this runs inside a signal handler or a sanitizer's death.
void SaveCurrentInput()
{
    static volatile sig_atomic_t saved = 0;
    const uint8_t *data = g_current;
    size_t size = g_currentSize;
    if (!data || saved) return;
    saved = 1;
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 0x100000001B3ull;
    char path[600];
    size_t n = 0;
    for (const char *p = g_artifactPrefix; *p && n < 520; p++) path[n++] = *p;
    for (const char *p = "crash-"; *p; p++) path[n++] = *p;
    for (int i = 15; i >= 0; i--) path[n++] = "0123456789abcdef"[(h >> (4 * i)) & 15];
    path[n] = 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    for (size_t done = 0; done < size;) {
        ssize_t w = write(fd, data + done, size - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    close(fd);
    const char msg[] = "usbaudio fuzz driver: input saved as ";
    (void)!write(2, msg, sizeof msg - 1);
    (void)!write(2, path, n);
    (void)!write(2, "\n", 1);
}

void OnFatalSignal(int sig)
{
    SaveCurrentInput();
    signal(sig, SIG_DFL);
    raise(sig);
}

void SaveInputsThatEndTheProcess()
{
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(SaveCurrentInput);
    // The sanitizers report faults through their own handlers; only an abort comes here under them.
    signal(SIGABRT, OnFatalSignal);
    if (!__sanitizer_set_death_callback)
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, OnFatalSignal);
}

void RunOne(const Bytes &b)
{
    g_current = b.data();
    g_currentSize = b.size();
    FuzzModelOnce(b.data(), b.size());
    g_current = nullptr;
}

Bytes Input(uint8_t flags, const Bytes &configuration, const Bytes &replies)
{
    Bytes b{flags, uint8_t(configuration.size()), uint8_t(configuration.size() >> 8)};
    b.insert(b.end(), configuration.begin(), configuration.end());
    b.insert(b.end(), replies.begin(), replies.end());
    return b;
}

std::vector<Bytes> BuiltInSeeds()
{
    // Replies: a one-subrange RANGE at 48000 Hz, a two-subrange one, a 4-byte rate, a pin, a stall.
    Bytes replies{14, 1, 0, 0x80, 0xBB, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 0, 0,
                  26, 2, 0, 0x44, 0xAC, 0, 0, 0x80, 0xBB, 0, 0, 0x3C, 0x0F, 0, 0, 0, 0x77, 1, 0, 0, 0xEE, 2, 0, 0, 0, 0, 0, 0,
                  4,  0x80, 0xBB, 0, 0, 1, 1, 0xFF, 3, 0x80, 0xBB, 0};
    std::vector<Bytes> seeds;
    struct P {
        sim::N2Profile profile;
        uint8_t flags;
    } profiles[] = {
        {sim::N2Profile::BulkHighSpeed(), 0x02},      {sim::N2Profile::BulkSuperSpeed(), 0x04},
        {sim::N2Profile::BulkMidi(), 0x02},           {sim::N2Profile::IsoDuplex(), 0x03},
        {sim::N2Profile::IsoRenderOnly(), 0x03},      {sim::N2Profile::IsoImplicitFeedback(), 0x03},
        {sim::N2Profile::Uac1(false), 0x09},          {sim::N2Profile::Uac1(true), 0x09},
    };
    for (const P &p : profiles) seeds.push_back(Input(p.flags, sim::BuildConfigurationDescriptor(p.profile), replies));
    return seeds;
}

bool ReadFile(const std::filesystem::path &path, Bytes &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

struct Rng {
    uint64_t s;
    uint64_t Next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t Below(size_t n) { return n ? size_t(Next() % n) : 0; }
};

Bytes Mutate(const Bytes &seed, Rng &rng)
{
    Bytes b = seed;
    int edits = 1 + int(rng.Below(8));
    for (int i = 0; i < edits; i++) {
        switch (rng.Below(6)) {
        case 0:
            if (!b.empty()) b[rng.Below(b.size())] ^= uint8_t(1u << rng.Below(8));
            break;
        case 1:
            if (!b.empty()) b[rng.Below(b.size())] = uint8_t(rng.Next());
            break;
        case 2:  // interesting values
            if (!b.empty()) {
                static const uint8_t values[] = {0, 1, 2, 3, 4, 0x7F, 0x80, 0xFE, 0xFF};
                b[rng.Below(b.size())] = values[rng.Below(sizeof(values))];
            }
            break;
        case 3:
            if (b.size() > 4) {
                size_t at = rng.Below(b.size()), n = std::min(b.size() - at, 1 + rng.Below(16));
                b.erase(b.begin() + at, b.begin() + at + n);
            }
            break;
        case 4: {
            size_t at = rng.Below(b.size() + 1), n = 1 + rng.Below(16);
            for (size_t k = 0; k < n; k++) b.insert(b.begin() + at, uint8_t(rng.Next()));
            break;
        }
        default:
            if (b.size() > 8) {
                size_t from = rng.Below(b.size()), to = rng.Below(b.size()), n = 1 + rng.Below(12);
                for (size_t k = 0; k < n && from + k < b.size() && to + k < b.size(); k++) b[to + k] = b[from + k];
            }
            break;
        }
    }
    return b;
}

}  // namespace

int main(int argc, char **argv)
{
    int64_t mutations = 0;
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    std::string seedsOut;
    std::vector<Bytes> corpus = BuiltInSeeds();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--mutations" && i + 1 < argc) {
            mutations = atol(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = strtoull(argv[++i], nullptr, 0) | 1;
        } else if (a == "--seeds-out" && i + 1 < argc) {
            seedsOut = argv[++i];
        } else if (a == "--artifact-prefix" && i + 1 < argc) {
            snprintf(g_artifactPrefix, sizeof g_artifactPrefix, "%s", argv[++i]);
        } else if (std::filesystem::is_directory(a)) {
            for (const auto &e : std::filesystem::directory_iterator(a)) {
                Bytes b;
                if (e.is_regular_file() && ReadFile(e.path(), b)) corpus.push_back(b);
            }
        } else {
            Bytes b;
            if (!ReadFile(a, b)) {
                fprintf(stderr, "cannot read %s\n", a.c_str());
                return 2;
            }
            corpus.push_back(b);
        }
    }
    if (!seedsOut.empty()) {
        std::filesystem::create_directories(seedsOut);
        int n = 0;
        for (const Bytes &b : BuiltInSeeds()) {
            std::ofstream f(seedsOut + "/seed-" + std::to_string(n++), std::ios::binary);
            f.write((const char *)b.data(), (std::streamsize)b.size());
        }
        return 0;
    }
    SaveInputsThatEndTheProcess();
    FuzzModelBoot();
    for (const Bytes &b : corpus) RunOne(b);
    Rng rng{seed};
    for (int64_t i = 0; i < mutations; i++) {
        Bytes b = Mutate(corpus[rng.Below(corpus.size())], rng);
        RunOne(b);
    }
    FuzzModelStats stats = FuzzModelCounters();
    FuzzModelShutdown();
    printf("usbaudio fuzz driver: %zu corpus inputs, %ld mutations, %lu runs, %lu started, %lu configured, no fault\n",
           corpus.size(), mutations, stats.runs, stats.started, stats.configured);
    return 0;
}
