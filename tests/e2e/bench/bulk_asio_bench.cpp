// What an ASIO host streaming through the bulk mode driver costs on a real-time machine: the package
// installed, the simulated SuperSpeed bulk N-2 (32 channels of 32 bits) on the real bulk kernel
// driver, a 64-bit host process that activates every input and output at 768 kHz and streams for a
// fixed wall time. Prints process CPU per second of audio beside the same machine idle (booted,
// device plugged, no stream) for the same time, and every glitch seen: late or missing buffer
// switches, sample positions that do not move by one buffer, the device running dry or refusing
// data, frames lost, repeated or wrong at the device and on the host's inputs (the device loops its
// output back). The same window by thread: the package's own threads apart from the machine's DPC
// threads (bus schedule, simulated device, completions) and its clock; bulk_asio_profile.py beside
// this file splits a perf profile of the window by module. Not part of the test run.
//
//   bulk_asio_bench [--seconds N] [--idle-seconds N] [--index I] [--rate R] [--full-check]
//                   [--no-output-ready] [--virtual] [--inputs N] [--outputs N] [--channels N]
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <windows.h>
#include <objbase.h>
#include <iasiodrv.h>
#include <wpptrace.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/asio_host/asio_host.h"
#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "standin/machine.h"
#include "standin/pnp.h"
#include "standin/usbsim.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

constexpr char16_t kBulkAsioName[] = u"KESTRAVO N-2 USB Audio (Bulk)";
constexpr char16_t kBulkAsioPath[] = u"C:\\Program Files\\QMB\\KESTRAVO N-2 USB Audio\\kestravo_n2_asio_blk.dll";
constexpr CLSID kBulkAsioClsid = {0x809fc08c, 0xd4d9, 0x4b1c, {0xa1, 0x33, 0xaa, 0x41, 0x13, 0x0d, 0x88, 0x0d}};
constexpr char16_t kSettingsKey[] = u"SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio";
constexpr GUID kBlkAsioTrace = {0xdd357f1d, 0x6963, 0x4ed9, {0x84, 0xb2, 0x95, 0xc0, 0x32, 0x0a, 0xe4, 0x4f}};
constexpr GUID kBlkKernelTrace = {0x4e4a5398, 0xbcd0, 0x49ab, {0x8c, 0x2c, 0xde, 0xf5, 0x8b, 0x88, 0xe7, 0x07}};

// The host's output signal: sample of host frame n on channel c. Invertible on every channel
// (K is odd), so a 32-bit receiver can tell which frame it got.
constexpr uint32_t kStep = 0x9E3779B1u;
constexpr uint32_t Inverse(uint32_t a)
{
    uint32_t x = a;  // Newton: each step doubles the correct low bits (an odd a is its own inverse mod 8)
    for (int i = 0; i < 5; ++i) x *= 2u - a * x;
    return x;
}
constexpr uint32_t kStepInverse = Inverse(kStep);
static_assert(kStep * kStepInverse == 1u);
inline uint32_t ChannelKey(uint32_t c) { return c * 0x01000193u; }
inline uint32_t Signal(uint64_t n, uint32_t c) { return uint32_t(n + 1) * kStep ^ ChannelKey(c); }
inline uint64_t FrameOf(uint32_t v, uint32_t c) { return uint64_t(uint32_t((v ^ ChannelKey(c)) * kStepInverse) - 1u); }

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Any thread's CPU clock in this process, by its kernel thread id (what pthread_getcpuclockid builds).
double TidCpuSeconds(pid_t tid)
{
    const clockid_t id = clockid_t((~unsigned(tid) << 3) | 6u);
    timespec t{};
    if (clock_gettime(id, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Every thread of the process with its name (the machine threads carry theirs) and CPU so far.
struct ThreadCpu {
    std::string name;
    double cpu = 0;
};
std::map<pid_t, ThreadCpu> ThreadsNow()
{
    std::map<pid_t, ThreadCpu> all;
    DIR *d = opendir("/proc/self/task");
    if (!d) return all;
    while (dirent *e = readdir(d)) {
        const pid_t tid = pid_t(std::atoi(e->d_name));
        if (tid <= 0) continue;
        ThreadCpu t;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::getline(comm, t.name);
        t.cpu = TidCpuSeconds(tid);
        all[tid] = t;
    }
    closedir(d);
    return all;
}

double WallSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A follower of a stream of frames carrying Signal(): silence until the first frame, then each frame
// the next one; silence afterwards is fine when nothing follows it.
struct SignalFollower {
    bool started = false;
    uint64_t next = 0;           // the signal frame expected next
    uint64_t firstFrame = 0;     // the signal frame that came first
    uint64_t verified = 0;       // frames that were the expected one
    uint64_t lost = 0;           // signal frames skipped
    uint64_t repeated = 0;       // frames that went back in the signal
    uint64_t wrong = 0;          // frames that were no signal frame (or a channel disagreed)
    uint64_t silentRun = 0;      // silent frames since the last signal frame
    uint64_t gaps = 0;           // silent frames inside the stream (a signal frame came after them)
    uint32_t mask = 0xFFFFFFFFu; // the bits the receiver keeps

    // v: channel 0 of a frame; others(n): whether the frame's other checked channels carry frame n.
    template <class Others>
    void Frame(uint32_t v, bool silent, Others others)
    {
        if (silent) {
            if (started) ++silentRun;
            return;
        }
        uint64_t n = next;
        if (((Signal(n, 0) ^ v) & mask) != 0) {
            if (mask != 0xFFFFFFFFu) {
                if (started) ++wrong, ++next;
                gaps += started ? silentRun : 0;
                silentRun = 0;
                return;
            }
            // Where channel 0 says the stream is, taken near the frame expected.
            const uint32_t d = uint32_t(FrameOf(v, 0));
            const int64_t off = int32_t(d - uint32_t(next));
            n = !started ? d : off < 0 && uint64_t(-off) > next ? ~0ull : next + uint64_t(off);
        }
        // A frame whose channels disagree is torn or foreign: it counts as wrong and the follow does
        // not move to it (it takes the place of the frame expected).
        if (n == ~0ull || !others(n)) {
            ++wrong;
            if (started) ++next, gaps += silentRun, silentRun = 0;
            return;
        }
        if (!started) firstFrame = n;
        else if (n > next) lost += n - next;
        else if (n < next) repeated += next - n;
        started = true;
        gaps += silentRun;
        silentRun = 0;
        ++verified;
        next = n + 1;
    }
};

// The simulated N-2 that follows the host's signal on the way in, a few channels of every frame
// (all of them with fullCheck), without keeping what it received.
class CheckingN2 : public sim::N2Device {
public:
    explicit CheckingN2(const sim::N2Profile &p, bool fullCheck) : sim::N2Device(p), fullCheck_(fullCheck)
    {
        SetRecordData(false);
    }

    struct Result {
        SignalFollower follow;
        sim::StreamFormat format;
        double checkCpu = 0;
        // The first wrong frame: the frame expected then and each channel's sample.
        uint64_t wrongExpected = 0;
        std::vector<uint64_t> wrongFrame;
    };
    Result Take() const
    {
        std::lock_guard<std::mutex> g(checkLock_);
        return {follow_, format_, checkCpu_, wrongExpected_, wrongFrame_};
    }
    // The simulated device's own work on the bus's calls (with the check, which Take() gives apart).
    // Timed by the monotonic clock (a thread CPU clock is a system call, as dear as a short call
    // itself): a call the scheduler interrupts counts its wait too.
    double DeviceCpu() const { return double(deviceNs_.load()) / 1e9; }

    USBD_STATUS BulkOut(UCHAR endpoint, const UCHAR *data, ULONG length, ULONG &taken, LONGLONG now) override
    {
        const double t0 = WallSeconds();
        USBD_STATUS st = sim::N2Device::BulkOut(endpoint, data, length, taken, now);
        deviceNs_ += uint64_t((WallSeconds() - t0) * 1e9);
        return st;
    }
    USBD_STATUS BulkIn(UCHAR endpoint, UCHAR *data, ULONG length, ULONG &given, LONGLONG now) override
    {
        const double t0 = WallSeconds();
        USBD_STATUS st = sim::N2Device::BulkIn(endpoint, data, length, given, now);
        deviceNs_ += uint64_t((WallSeconds() - t0) * 1e9);
        return st;
    }

protected:
    USBD_STATUS OnBulkOut(uint8_t endpoint, const UCHAR *data, ULONG length, ULONG &taken, LONGLONG now) override
    {
        USBD_STATUS st = sim::N2Device::OnBulkOut(endpoint, data, length, taken, now);
        if (endpoint != sim::n2::kRenderEndpoint || !taken) return st;
        double t0 = WallSeconds();
        sim::StreamFormat f = RenderFormat();
        std::lock_guard<std::mutex> g(checkLock_);
        if (f.channels != format_.channels || f.subslotBytes != format_.subslotBytes || f.bits != format_.bits) {
            format_ = f;
            carry_.clear();
            follow_.mask = f.bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - f.bits)) - 1u);
        }
        const uint32_t fb = f.FrameBytes();
        if (!fb) return st;
        const UCHAR *p = data;
        ULONG left = taken;
        if (!carry_.empty()) {
            ULONG need = std::min<ULONG>(left, fb - ULONG(carry_.size()));
            carry_.insert(carry_.end(), p, p + need);
            p += need, left -= need;
            if (carry_.size() == fb) {
                Check(carry_.data(), f, true);
                carry_.clear();
            }
        }
        bool first = true;
        for (; left >= fb; p += fb, left -= fb, first = false) Check(p, f, first || fullCheck_);
        if (left) carry_.assign(p, p + left);
        checkCpu_ += WallSeconds() - t0;
        return st;
    }

private:
    uint32_t Sample(const UCHAR *frame, const sim::StreamFormat &f, uint32_t c) const
    {
        const UCHAR *s = frame + size_t(c) * f.subslotBytes;
        uint32_t v = 0;
        for (int b = 0; b < f.subslotBytes; ++b) v |= uint32_t(s[b]) << (8 * b);
        return v << (8 * (4 - f.subslotBytes));
    }
    void Check(const UCHAR *frame, const sim::StreamFormat &f, bool all)
    {
        static const UCHAR zeros[32 * 4] = {};
        const bool silent = std::memcmp(frame, zeros, std::min<size_t>(f.FrameBytes(), sizeof zeros)) == 0;
        uint32_t last = f.channels - 1;
        const uint64_t expected = follow_.next, wrongBefore = follow_.wrong;
        follow_.Frame(Sample(frame, f, 0), silent, [&](uint64_t n) {
            const uint32_t m = follow_.mask;
            if (((Sample(frame, f, last) ^ Signal(n, last)) & m) != 0) return false;
            if (all)
                for (uint32_t c = 1; c < last; ++c)
                    if (((Sample(frame, f, c) ^ Signal(n, c)) & m) != 0) return false;
            return true;
        });
        if (follow_.wrong != wrongBefore && wrongFrame_.empty() && !silent) {
            wrongExpected_ = expected;
            for (uint32_t c = 0; c < f.channels; ++c) wrongFrame_.push_back(Sample(frame, f, c));
        }
    }

    const bool fullCheck_;
    mutable std::mutex checkLock_;
    sim::StreamFormat format_;
    std::vector<UCHAR> carry_;
    SignalFollower follow_;
    double checkCpu_ = 0;
    uint64_t wrongExpected_ = 0;
    std::vector<uint64_t> wrongFrame_;
    std::atomic<uint64_t> deviceNs_{0};
};

struct Options {
    double seconds = 20;
    double idleSeconds = -1;  // <0: as long as the stream
    DWORD index = 7;
    DWORD rate = 768000;
    bool fullCheck = false;
    bool outputReady = true;
    bool virtualClock = false;
    LONG inputs = -1, outputs = -1;  // channels the host activates; -1: all
    int channels = 32;               // the device's channels each way
    double warmup = 1.0;  // seconds after start before counting
};

// What the host saw, filled in by its callbacks (all on the driver's streaming thread).
struct HostCounts {
    uint64_t switches = 0, countedSwitches = 0, outputFrames = 0;
    uint64_t lateSwitches = 0, positionGlitches = 0;
    double maxGapMs = 0;
    LONGLONG lastTick = 0;
    bool havePosition = false;
    uint64_t lastPosition = 0;
    double callbackCpu = 0;     // the host's own work inside the switches it counted
    pid_t streamTid = 0;         // the driver's streaming thread, which calls the host
    SignalFollower input;        // input 0 (the device's loopback of output 0)
};
struct HostState {
    IASIO *asio = nullptr;
    std::vector<ASIOBufferInfo> infos;
    LONG frames = 0;
    double rate = 0;
    bool callOutputReady = false;
    double ticksPerSecond = 1;
    // Counting window: switches from `counting` on until `stopping`.
    std::atomic<bool> counting{false}, stopping{false};
    std::atomic<uint64_t> resets{0}, resyncs{0}, overloads{0}, otherMessages{0};
    std::mutex lock;  // guards c; read while the stream still runs
    HostCounts c;
    HostCounts Counts()
    {
        std::lock_guard<std::mutex> g(lock);
        return c;
    }
};
HostState *g_host = nullptr;

void Switch(LONG half, ASIOTime *time)
{
    HostState &st = *g_host;
    double c0 = ThreadCpuSeconds();
    std::unique_lock<std::mutex> g(st.lock);
    HostCounts &h = st.c;
    h.streamTid = gettid();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    bool counting = st.counting.load() && !st.stopping.load();
    if (h.switches > 0 && counting) {
        double gapMs = double(now.QuadPart - h.lastTick) * 1000.0 / st.ticksPerSecond;
        h.maxGapMs = std::max(h.maxGapMs, gapMs);
        if (gapMs > 2000.0 * st.frames / st.rate) ++h.lateSwitches;
    }
    h.lastTick = now.QuadPart;
    if (time && (time->timeInfo.flags & kSamplePositionValid)) {
        uint64_t position = (uint64_t(time->timeInfo.samplePosition.hi) << 32) | time->timeInfo.samplePosition.lo;
        if (h.havePosition && counting && position != h.lastPosition + uint64_t(st.frames)) ++h.positionGlitches;
        h.lastPosition = position;
        h.havePosition = true;
    }
    // Input 0 frame by frame (the other inputs carry the same frames).
    for (const ASIOBufferInfo &b : st.infos) {
        if (!b.isInput || b.channelNum != 0) continue;
        const auto *in = static_cast<const uint32_t *>(b.buffers[half]);
        for (LONG f = 0; f < st.frames; ++f) h.input.Frame(in[f], in[f] == 0, [](uint64_t) { return true; });
    }
    // Every output: the next frames of the signal.
    const uint64_t n0 = h.outputFrames;
    for (const ASIOBufferInfo &b : st.infos) {
        if (b.isInput) continue;
        auto *out = static_cast<uint32_t *>(b.buffers[half]);
        const uint32_t key = ChannelKey(uint32_t(b.channelNum));
        uint32_t v = uint32_t(n0 + 1) * kStep;
        for (LONG f = 0; f < st.frames; ++f, v += kStep) out[f] = v ^ key;
    }
    h.outputFrames += uint64_t(st.frames);
    ++h.switches;
    g.unlock();
    // The driver's work inside outputReady (it writes the half) is the driver's, not the host's.
    double c1 = ThreadCpuSeconds();
    if (st.callOutputReady) st.asio->outputReady();
    if (counting) {
        g.lock();
        h.callbackCpu += c1 - c0;
        ++h.countedSwitches;
    }
}

void BufferSwitch(LONG half, ASIOBool) { Switch(half, nullptr); }
ASIOTime *BufferSwitchTimeInfo(ASIOTime *time, LONG half, ASIOBool)
{
    Switch(half, time);
    return time;
}
void SampleRateDidChange(ASIOSampleRate) { ++g_host->otherMessages; }
LONG AsioMessage(LONG selector, LONG value, void *, double *)
{
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioResyncRequest ||
                       value == kAsioSupportsTimeInfo || value == kAsioOverload
                   ? 1
                   : 0;
    case kAsioEngineVersion: return 2;
    case kAsioSupportsTimeInfo: return 1;
    case kAsioResetRequest: ++g_host->resets; return 1;
    case kAsioResyncRequest: ++g_host->resyncs; return 1;
    case kAsioOverload: ++g_host->overloads; return 1;
    default: ++g_host->otherMessages; return 0;
    }
}

// Runs the body on a machine thread inside a new process and ends the process.
void InProcess(const ProcessOptions &options, const std::function<void()> &body)
{
    Process *p = CreateUserProcess(options);
    PKTHREAD t = StartThread("bench", [&] {
        ProcessScope scope(p);
        body();
    });
    JoinThread(t);
    EndUserProcess(p);
}

void SleepSeconds(double s)
{
    // Machine time: wall time in real mode.
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(s * 1e7);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

bool Parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto number = [&](double &v) {
            if (i + 1 >= argc) return false;
            v = std::atof(argv[++i]);
            return true;
        };
        double v = 0;
        if (a == "--seconds" && number(v) && v >= 2 && v <= 7200) o.seconds = v;
        else if (a == "--idle-seconds" && number(v) && v >= 0 && v <= 7200) o.idleSeconds = v;
        else if (a == "--index" && number(v) && v >= 0 && v <= 7) o.index = DWORD(v);
        else if (a == "--rate" && number(v) && v > 0) o.rate = DWORD(v);
        else if (a == "--inputs" && number(v) && v >= 0) o.inputs = LONG(v);
        else if (a == "--outputs" && number(v) && v >= 1) o.outputs = LONG(v);
        else if (a == "--channels" && number(v) && v >= 1 && v <= 32) o.channels = int(v);
        else if (a == "--full-check") o.fullCheck = true;
        else if (a == "--no-output-ready") o.outputReady = false;
        else if (a == "--virtual") o.virtualClock = true;
        else {
            std::fprintf(stderr,
                         "usage: bulk_asio_bench [--seconds N (2..7200, default 20)] [--idle-seconds N (default: as "
                         "--seconds)]\n"
                         "                       [--index 0..7 (default 7)] [--rate HZ (default 768000)] "
                         "[--full-check] [--no-output-ready] [--virtual]\n"
                         "                       [--inputs N] [--outputs N] [--channels N (the device's, 1..32)]\n");
            return false;
        }
    }
    if (o.idleSeconds < 0) o.idleSeconds = o.seconds;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (!Parse(argc, argv, opt)) return 2;
    MachineOptions mo;
    mo.clock = opt.virtualClock ? ClockMode::Virtual : ClockMode::Real;
    Machine::Boot(mo);
    trace::EnableProvider(kBlkAsioTrace, 1, TRACE_LEVEL_WARNING);
    trace::EnableProvider(kBlkKernelTrace, 1, TRACE_LEVEL_ERROR);

    int status = 0;
    bool ok = NT_SUCCESS(sim::install::InstallPackage());
    MapModule(kBulkAsioPath, BULK_ASIO_BENCH_MODULE);
    ProcessOptions admin;
    admin.admin = true;
    admin.sessionId = 0;
    admin.userSid = kLocalSystem;
    InProcess(admin, [&] { ok = ok && sim::RegisterAsioDriverKey(kBulkAsioName, kBulkAsioClsid, kBulkAsioName, kBulkAsioPath); });
    InProcess({}, [&] {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            ok = false;
            return;
        }
        RegSetValueExW(key, TEXT("sampling_rate"), 0, REG_DWORD, (const BYTE *)&opt.rate, 4);
        RegSetValueExW(key, TEXT("buffer_size_index"), 0, REG_DWORD, (const BYTE *)&opt.index, 4);
        RegCloseKey(key);
    });
    if (!ok) {
        std::printf("installation failed\n");
        Machine::Shutdown();
        return 1;
    }

    // The largest the bulk N-2 offers at SuperSpeed: 32 channels of 32 bits each way.
    sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
    profile.renderChannels = profile.captureChannels = uint8_t(opt.channels);
    auto device = std::make_shared<CheckingN2>(profile, opt.fullCheck);
    device->SetCaptureSource(sim::CaptureSource::Loopback);
    PDEVICE_OBJECT pdo = device->Plug();
    DeviceNodeInfo node;
    if (!pdo || !ThePnpManager().DeviceOf(pdo, &node) || !node.started) {
        std::printf("the device's driver did not start\n");
        Machine::Shutdown();
        return 1;
    }

    std::printf("bulk mode ASIO driver -> KESTRAVO_N2_BLK -> simulated SuperSpeed bulk N-2, %s clock\n",
                opt.virtualClock ? "virtual" : "real");
    // The same machine with the device plugged and nothing streaming.
    double idleCpu = 0, idleWall = 0;
    if (opt.idleSeconds > 0) {
        JoinThread(StartThread("idle", [&] {
            double c0 = ProcessCpuSeconds(), w0 = WallSeconds();
            LONGLONG m0 = Machine::Get().Now();
            SleepSeconds(opt.idleSeconds);
            idleCpu = ProcessCpuSeconds() - c0;
            idleWall = opt.virtualClock ? double(Machine::Get().Now() - m0) / 1e7 : WallSeconds() - w0;
            (void)w0;
        }));
    }

    HostState host;
    g_host = &host;
    double streamCpu = 0, streamWall = 0;
    uint64_t dryFrom = 0, dryTo = 0, droppedFrom = 0, droppedTo = 0;
    std::vector<std::string> errors;
    ASIOSampleType outType = -1;
    LONG inLatency = 0, outLatency = 0, inputs = 0, outputs = 0;
    bool reported = false;
    std::map<pid_t, ThreadCpu> threadsFrom, threadsTo;
    double deviceFrom = 0, deviceTo = 0, checkFrom = 0, checkTo = 0;
    double windowFrom = 0, windowTo = 0;  // CLOCK_MONOTONIC, for a profile of the same window

    // The streaming window's figures, printed while the stream still runs: a fault at the stop must
    // not lose them.
    auto report = [&] {
        reported = true;
        const HostCounts hc = host.Counts();
        const CheckingN2::Result dev = device->Take();
        const double audio = host.rate > 0 ? double(hc.countedSwitches) * host.frames / host.rate : 0;
        const double expectedSwitches = host.frames > 0 ? streamWall * host.rate / host.frames : 0;
        const double streamPerAudio = audio > 0 ? streamCpu / audio : 0;
        const double idlePerSecond = idleWall > 0 ? idleCpu / idleWall : 0;
        const double hostPerAudio = audio > 0 ? hc.callbackCpu / audio : 0;
        const double checkPerAudio = audio > 0 ? (checkTo - checkFrom) / audio : 0;
        const double rest = streamPerAudio - idlePerSecond - hostPerAudio - checkPerAudio;

        std::printf("format:   %.0f Hz, %d in / %d out of 32-bit, %d-frame halves (index %u), device %u ch x %u bits in %u "
                    "bytes, latencies %d in / %d out, outputReady %s\n",
                    host.rate, (int)inputs, (int)outputs, (int)host.frames, (unsigned)opt.index, dev.format.channels,
                    dev.format.bits, dev.format.subslotBytes, (int)inLatency, (int)outLatency,
                    host.callOutputReady ? "called" : "not called");
        std::printf("window:   monotonic clock %.6f .. %.6f s\n", windowFrom, windowTo);
        std::printf("stream:   %.2f s wall after %.1f s warm-up, %llu switches counted (%.1f expected), %.2f s of audio\n",
                    streamWall, opt.warmup, (unsigned long long)hc.countedSwitches, expectedSwitches, audio);
        std::printf("CPU (process, seconds per second of audio; idle: per wall second, %.1f s)\n", idleWall);
        std::printf("  streaming           %.4f  (goal < 0.05)\n", streamPerAudio);
        std::printf("  idle machine        %.4f\n", idlePerSecond);
        std::printf("  host's callbacks    %.4f  (filling %d outputs, reading input 0)\n", hostPerAudio, (int)outputs);
        std::printf("  device's check      %.4f  (%s)\n", checkPerAudio, opt.fullCheck ? "every sample" : "two channels a frame");
        std::printf("  all the rest        %.4f  (streaming - idle - host - check: drivers, stand-in, simulated device)\n",
                    rest);

        // The same window by thread. The package has threads of its own (the mode driver's, the
        // kernel driver's system thread); its completion routines and DPCs run on the machine's DPC
        // threads beside the bus schedule and the simulated device, which only a profile splits.
        double stream = 0, user = 0, system = 0, dpc = 0, worker = 0, others = 0;
        for (const auto &[tid, t] : threadsTo) {
            auto from = threadsFrom.find(tid);
            const double cpu = t.cpu - (from != threadsFrom.end() ? from->second.cpu : 0);
            if (tid == hc.streamTid) stream += cpu;
            else if (t.name == "user thread") user += cpu;
            else if (t.name == "system thread") system += cpu;
            else if (t.name.rfind("DPC ", 0) == 0) dpc += cpu;
            else if (t.name.rfind("worker ", 0) == 0) worker += cpu;
            else others += cpu;
        }
        const double ended = streamCpu - (stream + user + system + dpc + worker + others);
        const double deviceCpu = (deviceTo - deviceFrom) - (checkTo - checkFrom);
        auto per = [&](double v) { return audio > 0 ? v / audio : 0; };
        std::printf("CPU by thread (seconds per second of audio)\n");
        std::printf("  mode driver's streaming thread  %.4f  (host's callbacks %.4f; the driver with its requests %.4f)\n",
                    per(stream), hostPerAudio, per(stream) - hostPerAudio);
        std::printf("  other user-mode threads         %.4f  (the mode driver's window, settings and stop watchers)\n", per(user));
        std::printf("  system threads                  %.4f  (the kernel driver's render thread)\n", per(system));
        std::printf("  DPC threads                     %.4f  (simulated device %.4f, device's check %.4f; the rest: bus "
                    "schedule, completions, the kernel driver's DPCs %.4f)\n",
                    per(dpc), per(deviceCpu), checkPerAudio, per(dpc - deviceCpu) - checkPerAudio);
        std::printf("  work-item threads               %.4f\n", per(worker));
        std::printf("  machine clock and the rest      %.4f  (timer interrupts, the bench's waiting threads)\n", per(others));
        std::printf("  threads that ended meanwhile    %.4f\n", per(ended));
        const double ownThreads = per(stream) - hostPerAudio + per(user) + per(system);
        std::printf("  package's own threads           %.4f of one core = %.2f %%  (streaming thread less the host, the "
                    "other user-mode and the system threads:\n"
                    "                                  the mode and kernel drivers' code there with the I/O manager calls "
                    "and waits it makes)\n",
                    ownThreads, 100.0 * ownThreads);
        std::printf("  stand-in, simulated device      %.4f  (DPC threads less device and check, work items, clock) + "
                    "%.4f (device)\n",
                    per(dpc - deviceCpu + worker + others) - checkPerAudio, per(deviceCpu));
        // A device whose capture nobody reads drops it: a glitch only when the host records.
        const uint64_t dry = dryTo - dryFrom, dropped = inputs > 0 ? droppedTo - droppedFrom : 0;
        const int64_t missing = int64_t(expectedSwitches + 0.5) - int64_t(hc.countedSwitches);
        std::printf("glitches: late switches %llu (max gap %.2f ms, a half is %.2f ms), position jumps %llu, switches "
                    "missing %lld,\n"
                    "          device dry %llu frames, capture dropped %llu frames,\n"
                    "          resets %llu, resyncs %llu, overloads %llu\n",
                    (unsigned long long)hc.lateSwitches, hc.maxGapMs, 1000.0 * host.frames / std::max(host.rate, 1.0),
                    (unsigned long long)hc.positionGlitches, (long long)missing, (unsigned long long)dry,
                    (unsigned long long)dropped, (unsigned long long)host.resets.load(),
                    (unsigned long long)host.resyncs.load(), (unsigned long long)host.overloads.load());
        const SignalFollower &o = dev.follow;
        std::printf("device:   %llu frames verified from signal frame %llu, lost %llu, repeated %llu, wrong %llu, silent "
                    "gaps %llu frames (of %llu written)\n",
                    (unsigned long long)o.verified, (unsigned long long)o.firstFrame, (unsigned long long)o.lost,
                    (unsigned long long)o.repeated, (unsigned long long)o.wrong, (unsigned long long)o.gaps,
                    (unsigned long long)hc.outputFrames);
        if (!dev.wrongFrame.empty()) {
            // Per channel: its signal frame less the one expected, "0" for a silent sample, "?" for neither.
            std::printf("          first wrong frame (signal frame %llu expected), by channel:",
                        (unsigned long long)dev.wrongExpected);
            for (size_t c = 0; c < dev.wrongFrame.size(); ++c) {
                const uint32_t v = uint32_t(dev.wrongFrame[c]);
                const int32_t off = int32_t(uint32_t(FrameOf(v, uint32_t(c))) - uint32_t(dev.wrongExpected));
                if (v == 0) std::printf(" 0");
                else if (off > -(1 << 24) && off < (1 << 24)) std::printf(" %+d", off);
                else std::printf(" ?");
            }
            std::printf("\n");
        }
        const SignalFollower &i = hc.input;
        std::printf("input 0:  %llu frames in order from signal frame %llu, lost %llu, repeated %llu, wrong %llu, silent "
                    "gaps %llu\n",
                    (unsigned long long)i.verified, (unsigned long long)i.firstFrame, (unsigned long long)i.lost,
                    (unsigned long long)i.repeated, (unsigned long long)i.wrong, (unsigned long long)i.gaps);
        const uint64_t glitches = hc.lateSwitches + hc.positionGlitches + uint64_t(missing > 1 ? missing - 1 : 0) + dry +
                                  dropped + host.resets + host.overloads + o.lost + o.repeated + o.wrong + o.gaps +
                                  i.lost + i.repeated + i.wrong + i.gaps;
        std::printf("result:   process %.2f %% of one core per second of audio (goal < 5 %%), package's own threads %.2f %%, "
                    "%llu glitch%s\n",
                    100.0 * streamPerAudio, 100.0 * ownThreads, (unsigned long long)glitches, glitches == 1 ? "" : "es");
        std::fflush(stdout);
        if (o.verified == 0) status = 1;
    };

    ProcessOptions hp;
    hp.imagePath = u"C:\\Program Files\\Host\\asiohost.exe";
    InProcess(hp, [&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IASIO *asio = nullptr;
        if (FAILED(CoCreateInstance(kBulkAsioClsid, nullptr, CLSCTX_INPROC_SERVER, kBulkAsioClsid, (void **)&asio)) ||
            !asio) {
            errors.push_back("CoCreateInstance failed");
            CoUninitialize();
            return;
        }
        host.asio = asio;
        LONG mn = 0, mx = 0, pref = 0, gran = 0;
        ASIOSampleRate rate = 0;
        if (asio->init(nullptr) != ASIOTrue) {
            char text[128] = {};
            asio->getErrorMessage(text);
            errors.push_back(std::string("init failed: ") + text);
        } else if (asio->getChannels(&inputs, &outputs) != ASE_OK ||
                   asio->getBufferSize(&mn, &mx, &pref, &gran) != ASE_OK || asio->getSampleRate(&rate) != ASE_OK) {
            errors.push_back("channels, buffer size or rate refused");
        } else {
            if (opt.inputs >= 0) inputs = std::min(inputs, opt.inputs);
            if (opt.outputs >= 0) outputs = std::min(outputs, opt.outputs);
            for (LONG c = 0; c < inputs; ++c) host.infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
            for (LONG c = 0; c < outputs; ++c) host.infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
            ASIOChannelInfo ci = {};
            ci.channel = 0;
            ci.isInput = ASIOFalse;
            asio->getChannelInfo(&ci);
            outType = ci.type;
            host.frames = pref;
            host.rate = rate;
            LARGE_INTEGER f;
            QueryPerformanceFrequency(&f);
            host.ticksPerSecond = double(f.QuadPart);
            static ASIOCallbacks callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};
            ASIOError e = ASE_OK;
            if (outType != ASIOSTInt32LSB) {
                errors.push_back("outputs are not 32-bit integers (type " + std::to_string(outType) + ")");
            } else if ((e = asio->createBuffers(host.infos.data(), LONG(host.infos.size()), pref, &callbacks)) != ASE_OK) {
                errors.push_back("createBuffers answered " + std::to_string(e));
            } else {
                asio->getLatencies(&inLatency, &outLatency);
                host.callOutputReady = opt.outputReady && asio->outputReady() == ASE_OK;
                if ((e = asio->start()) != ASE_OK) {
                    errors.push_back("start answered " + std::to_string(e));
                } else {
                    SleepSeconds(opt.warmup);
                    dryFrom = device->RenderStats().underruns;
                    droppedFrom = device->CaptureStats().overruns;
                    threadsFrom = ThreadsNow();
                    deviceFrom = device->DeviceCpu();
                    checkFrom = device->Take().checkCpu;
                    double c0 = ProcessCpuSeconds(), w0 = WallSeconds();
                    LONGLONG m0 = Machine::Get().Now();
                    host.counting = true;
                    double left = opt.seconds;
                    while (left > 0) {
                        double chunk = std::min(left, 60.0);
                        SleepSeconds(chunk);
                        left -= chunk;
                        if (opt.seconds >= 120) {
                            std::printf("  ... %.0f of %.0f s\n", opt.seconds - left, opt.seconds);
                            std::fflush(stdout);
                        }
                    }
                    host.stopping = true;
                    streamCpu = ProcessCpuSeconds() - c0;
                    threadsTo = ThreadsNow();
                    deviceTo = device->DeviceCpu();
                    checkTo = device->Take().checkCpu;
                    windowFrom = w0, windowTo = WallSeconds();
                    streamWall = opt.virtualClock ? double(Machine::Get().Now() - m0) / 1e7 : windowTo - w0;
                    dryTo = device->RenderStats().underruns;
                    droppedTo = device->CaptureStats().overruns;
                    report();
                    if ((e = asio->stop()) != ASE_OK) errors.push_back("stop answered " + std::to_string(e));
                }
                if ((e = asio->disposeBuffers()) != ASE_OK) errors.push_back("disposeBuffers answered " + std::to_string(e));
            }
        }
        if (ULONG left = asio->Release()) errors.push_back("Release left " + std::to_string(left) + " references");
        CoUninitialize();
    });
    if (!reported) status = 1;
    else
        std::printf("stopped:  the device heard silence after the last signal frame for %llu frames\n",
                    (unsigned long long)device->Take().follow.silentRun);
    for (const std::string &e : errors) std::printf("error:    %s\n", e.c_str());
    // The drivers' warnings and errors, the first of them.
    for (size_t k = 0; k < trace::RecordCount() && k < 12; ++k) std::printf("trace:    %s\n", trace::RecordAt(k).text);
    if (trace::RecordCount() > 12) std::printf("trace:    ... %zu in all\n", trace::RecordCount());
    if (!errors.empty()) status = 1;

    UsbUnplug(pdo);
    UsbWaitForRemovals();
    Machine::Shutdown();
    return status;
}
