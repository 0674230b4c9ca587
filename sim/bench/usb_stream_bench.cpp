// What the stand-in's USB path costs while audio streams in real time: a kernel client keeps three
// bulk render transfers in flight to a simulated SuperSpeed N-2 on a real-clock machine (resubmitting
// each from its completion routine, as a kernel driver's transfer chain does; for comparison also
// from a thread that waits for each transfer), for a fixed
// wall duration after a warm-up. Each run first measures the same machine idle for the same duration
// (booted, device plugged, alternate selected, nothing streaming), so the figures are the cost the
// stream adds: process CPU seconds per audio second, split by thread group (the DPC threads run the
// host controller's schedule, the simulated device and the completions; the client thread submits
// or, with the chain, only sleeps through the phase),
// underruns the device saw and how late completions came against the stream's steady cadence.
// A sweep over transfer size and channel count fits a cost per transfer and per byte. Beside them,
// the cost of a bare 1 ms host tick: the floor on this host for a schedule that runs every frame.
//
//   sim_bench [--duration=SECONDS] [--benchmark_repetitions=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/n2_device.h"
#include "standin/machine.h"
#include "usbdlib.h"
#include "usbioctl.h"
#include "wdm.h"

using namespace standin;

namespace {

double g_seconds = 2.0;        // measured wall time of each phase
double g_warmupSeconds = 0.5;  // streaming before the measurement starts

using Clock = std::chrono::steady_clock;

double ProcessCpu()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU seconds per thread group, from each host thread's CPU clock. Machine threads carry their
// machine names ("DPC 0", "worker 1", ...); the client is this benchmark's own thread.
std::map<std::string, double> GroupCpu()
{
    std::map<std::string, double> out;
    pid_t self = pid_t(gettid());
    DIR *d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        pid_t tid = pid_t(std::atoi(e->d_name));
        std::string comm;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::getline(in, comm);
        // The thread's CPU clock, as pthread_getcpuclockid builds it from a thread id.
        clockid_t clock = clockid_t((~unsigned(tid) << 3) | 6);
        timespec ts;
        if (clock_gettime(clock, &ts) != 0) continue;
        // The rest is the machine's clock thread (it watches for timers that an idle DPC thread,
        // which normally expires them, has let fall overdue) and the host threads the machine keeps
        // unnamed.
        std::string group = tid == self                   ? "client"
                            : comm.rfind("DPC", 0) == 0    ? "dpc"
                            : comm.rfind("worker", 0) == 0 ? "worker"
                                                           : "clock";
        out[group] += double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
    closedir(d);
    return out;
}

struct StreamState;

struct Xfer {
    StreamState *stream = nullptr;
    KEVENT done;
    PIRP irp = nullptr;
    URB urb{};
    std::vector<uint8_t> data;
    Clock::time_point completed;
};

// What the transfers share with the client. A client that resubmits from its completion routine (as
// a kernel driver's transfer chain does) counts its transfers there; a client thread counts them
// after its waits.
struct StreamState {
    PDEVICE_OBJECT pdo = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;
    ULONG bytes = 0;
    bool chain = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> measuring{false};
    std::atomic<int> inFlight{0};
    KEVENT drained;
    std::atomic<uint64_t> bytesDone{0}, transfers{0};
    std::vector<Clock::time_point> times;  // reserved ahead: filled at DISPATCH_LEVEL
    std::atomic<size_t> timeCount{0};

    void Count(Xfer &t)
    {
        if (!measuring.load(std::memory_order_relaxed)) return;
        bytesDone += t.urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
        transfers++;
        size_t i = timeCount++;
        if (i < times.size()) times[i] = t.completed;
    }
};

void StartTransfer(Xfer &t);

NTSTATUS OnDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto *x = static_cast<Xfer *>(context);
    StreamState &s = *x->stream;
    x->completed = Clock::now();
    if (!s.chain) {
        KeSetEvent(&x->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    s.Count(*x);
    if (!s.stopping.load() && NT_SUCCESS(x->irp->IoStatus.Status)) {
        StartTransfer(*x);
    } else if (--s.inFlight == 0) {
        KeSetEvent(&s.drained, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void StartTransfer(Xfer &t)
{
    StreamState &s = *t.stream;
    IoReuseIrp(t.irp, STATUS_SUCCESS);
    KeClearEvent(&t.done);
    UsbBuildInterruptOrBulkTransferRequest(&t.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), s.pipe,
                                           t.data.data(), nullptr, s.bytes, 0, nullptr);
    PIO_STACK_LOCATION st = IoGetNextIrpStackLocation(t.irp);
    st->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    st->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    st->Parameters.Others.Argument1 = &t.urb;
    IoSetCompletionRoutine(t.irp, OnDone, &t, TRUE, TRUE, TRUE);
    IoCallDriver(s.pdo, t.irp);
}

NTSTATUS SubmitSync(PDEVICE_OBJECT pdo, PURB urb)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS s = IoCallDriver(pdo, irp);
    if (s == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        s = iosb.Status;
    }
    return s;
}

void SleepFor(double seconds)
{
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(seconds * 1e7);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

struct Phase {
    double wall = 0, cpu = 0;
    std::map<std::string, double> groups;
};

struct Meter {
    Clock::time_point t0;
    double cpu0;
    std::map<std::string, double> g0;
    Meter() : t0(Clock::now()), cpu0(ProcessCpu()), g0(GroupCpu()) {}
    Phase Stop() const
    {
        Phase p;
        p.cpu = ProcessCpu() - cpu0;
        p.wall = std::chrono::duration<double>(Clock::now() - t0).count();
        for (auto &[g, v] : GroupCpu()) p.groups[g] = v - (g0.count(g) ? g0.at(g) : 0.0);
        return p;
    }
};

// A real-clock machine with a bulk SuperSpeed N-2 whose 32-bit render alternate is selected.
struct Rig {
    std::shared_ptr<sim::N2Device> dev;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;
    std::vector<uint8_t> config;

    Rig(uint8_t channels, uint32_t rate)
    {
        MachineOptions o;
        o.clock = ClockMode::Real;
        Machine::Boot(o);
        sim::N2Profile p = sim::N2Profile::BulkSuperSpeed();
        p.renderChannels = channels;
        dev = sim::N2Device::Create(p);
        dev->SetRecordData(false);
        pdo = dev->Plug();
        config = dev->ConfigurationDescriptor();
        auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (UCHAR i = 0; i < cd->bNumInterfaces; ++i)
            list.push_back({USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1), nullptr});
        list.push_back({nullptr, nullptr});
        PURB sc = USBD_CreateConfigurationRequestEx(cd, list.data());
        SubmitSync(pdo, sc);
        USBD_CONFIGURATION_HANDLE handle = sc->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(sc);

        URB req{};
        uint8_t r[4] = {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24)};
        UsbBuildVendorRequest(&req, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0,
                              0, 1, 0x0100, USHORT(dev->StreamingClock() << 8), r, nullptr, 4, nullptr);
        SubmitSync(pdo, &req);

        std::vector<uint8_t> si(sizeof(URB) + 64, 0);
        auto *u = reinterpret_cast<PURB>(si.data());
        USHORT size = USHORT(sizeof(struct _URB_HEADER) + sizeof(PVOID) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                             sizeof(USBD_PIPE_INFORMATION));
        UsbBuildSelectInterfaceRequest(u, size, handle, dev->RenderInterface(), 3);
        SubmitSync(pdo, u);
        pipe = u->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    }
    ~Rig()
    {
        UsbUnplug(pdo);
        UsbWaitForRemovals();
        dev.reset();
        Machine::Shutdown();
    }

    struct Result {
        Phase phase;
        uint64_t bytes = 0, transfers = 0, underruns = 0;
        std::vector<double> lateness;  // seconds behind the steady cadence, per completion
    };

    // Three transfers of `bytes` in flight: `warmup` seconds, then `seconds` measured. chain: the
    // completion routine resubmits; otherwise a client thread waits for each transfer in turn.
    Result Stream(ULONG bytes, double warmup, double seconds, bool chain)
    {
        Result res;
        sim::StreamFormat f = dev->RenderFormat();
        double bytesPerSecond = double(f.rate) * f.FrameBytes();
        double period = double(bytes) / bytesPerSecond;
        StreamState s;
        s.pdo = pdo;
        s.pipe = pipe;
        s.bytes = bytes;
        s.chain = chain;
        s.times.resize(size_t(2 * seconds / period) + 16);
        KeInitializeEvent(&s.drained, NotificationEvent, FALSE);
        Xfer x[3];
        for (auto &t : x) {
            t.stream = &s;
            t.irp = IoAllocateIrp(pdo->StackSize, FALSE);
            t.data.resize(bytes, 0x5A);
            KeInitializeEvent(&t.done, NotificationEvent, FALSE);
        }
        s.inFlight = 3;
        for (auto &t : x) StartTransfer(t);
        auto wait = [&](Xfer &t) { KeWaitForSingleObject(&t.done, Executive, KernelMode, FALSE, nullptr); };
        // The client thread's loop, until `end`.
        size_t i = 0;
        auto serve = [&](Clock::time_point end) {
            for (; Clock::now() < end; ++i) {
                Xfer &t = x[i % 3];
                wait(t);
                s.Count(t);
                StartTransfer(t);
            }
        };
        auto phase = [&](double length) {
            if (chain)
                SleepFor(length);
            else
                serve(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(length)));
        };
        phase(warmup);
        uint64_t underruns0 = dev->RenderStats().underruns;
        Meter meter;
        s.measuring = true;
        phase(seconds);
        s.measuring = false;
        res.phase = meter.Stop();
        res.underruns = dev->RenderStats().underruns - underruns0;
        res.bytes = s.bytesDone;
        res.transfers = s.transfers;
        if (chain) {
            s.stopping = true;
            KeWaitForSingleObject(&s.drained, Executive, KernelMode, FALSE, nullptr);
        } else {
            for (auto &t : x) wait(t);
        }
        for (auto &t : x) IoFreeIrp(t.irp);
        // Completion k is due k transfers' worth of audio after the first; lateness is measured
        // against the earliest-running such cadence.
        std::vector<Clock::time_point> times(s.times.begin(), s.times.begin() + std::min(s.timeCount.load(), s.times.size()));
        std::sort(times.begin(), times.end());
        for (size_t k = 0; k < times.size(); ++k)
            res.lateness.push_back(std::chrono::duration<double>(times[k] - times[0]).count() - double(k) * period);
        if (!res.lateness.empty()) {
            double lo = *std::min_element(res.lateness.begin(), res.lateness.end());
            for (double &l : res.lateness) l -= lo;
        }
        return res;
    }
};

double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(q * double(v.size() - 1))];
}

// One point of the fit: what the stream cost above the idle machine, per wall second.
struct Sample {
    double transfersPerSecond, bytesPerSecond, cpuPerSecond;
};
std::vector<Sample> g_samples;

// args: channels, rate, transfer length in microseconds of audio, client (0: the completion routine
// resubmits, 1: a client thread waits for each transfer)
void BM_BulkRenderRealTime(benchmark::State &state)
{
    uint8_t channels = uint8_t(state.range(0));
    bool chain = state.range(3) == 0;
    uint32_t rate = uint32_t(state.range(1));
    double transferSeconds = double(state.range(2)) * 1e-6;
    Rig rig(channels, rate);
    sim::StreamFormat f = rig.dev->RenderFormat();
    ULONG frameBytes = f.FrameBytes();
    ULONG bytes = ULONG(std::llround(transferSeconds * f.rate)) * frameBytes;
    for (auto _ : state) {
        Meter idleMeter;
        SleepFor(g_seconds);
        Phase idle = idleMeter.Stop();
        Rig::Result s = rig.Stream(bytes, g_warmupSeconds, g_seconds, chain);
        double audio = double(s.bytes) / (double(f.rate) * frameBytes);
        state.SetIterationTime(s.phase.wall);
        double above = s.phase.cpu / s.phase.wall - idle.cpu / idle.wall;  // share of one core
        auto &c = state.counters;
        c["audio_s"] = audio;
        c["stream_ms_per_audio_s"] = 1e3 * s.phase.cpu / audio;
        c["idle_ms_per_s"] = 1e3 * idle.cpu / idle.wall;
        c["share_pct"] = 100.0 * above * s.phase.wall / audio;
        for (auto &[g, v] : s.phase.groups) {
            double idleG = idle.groups.count(g) ? idle.groups.at(g) / idle.wall : 0.0;
            c[g + "_ms_per_audio_s"] = 1e3 * (v / s.phase.wall - idleG) * s.phase.wall / audio;
        }
        c["transfers_per_s"] = double(s.transfers) / s.phase.wall;
        c["bytes_per_s"] = double(s.bytes) / s.phase.wall;
        c["above_idle_pct_core"] = 100.0 * above;
        c["underruns"] = double(s.underruns);
        c["late_p50_us"] = 1e6 * Percentile(s.lateness, 0.5);
        c["late_max_us"] = 1e6 * Percentile(s.lateness, 1.0);
        if (chain) g_samples.push_back({double(s.transfers) / s.phase.wall, double(s.bytes) / s.phase.wall, above});
    }
}

// The floor on this host for anything that wakes every frame: a plain host thread sleeping to each
// 1 ms boundary, and the same thread handing each tick to a second thread (as a timer interrupt
// hands its DPC to a DPC thread). No machine is booted.
void BM_HostFrameTick(benchmark::State &state)
{
    bool hop = state.range(0) != 0;
    std::mutex m;
    std::condition_variable cv;
    uint64_t seq = 0, seen = 0;
    bool stop = false;
    std::thread second;
    if (hop)
        second = std::thread([&] {
            std::unique_lock l(m);
            while (!stop) {
                cv.wait(l, [&] { return seq != seen || stop; });
                seen = seq;
            }
        });
    for (auto _ : state) {
        double cpu0 = ProcessCpu();
        auto t0 = Clock::now(), next = t0;
        for (auto end = t0 + std::chrono::duration<double>(g_seconds); next < end;) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            if (hop) {
                std::lock_guard g(m);
                ++seq;
                cv.notify_one();
            }
        }
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["ms_per_s"] = 1e3 * (ProcessCpu() - cpu0) / wall;
    }
    if (hop) {
        {
            std::lock_guard g(m);
            stop = true;
        }
        cv.notify_one();
        second.join();
    }
}

double Min(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void Register()
{
    auto *b = benchmark::RegisterBenchmark("BM_BulkRenderRealTime", BM_BulkRenderRealTime);
    b->ArgNames({"channels", "rate", "transfer_us", "thread_client"});
    // The two streams the goals name, with the 8 ms transfers of the old measurement, resubmitted
    // from the completion routine as a kernel driver's chain does; stereo also with a client thread
    // that waits for each transfer (its wake-ups show beside)...
    b->Args({2, 768000, 8000, 0});
    b->Args({32, 768000, 8000, 0});
    b->Args({2, 768000, 8000, 1});
    // ...and the sweep over transfer size that the fit uses.
    for (int us : {1000, 2000, 4000, 16000}) {
        b->Args({2, 768000, us, 0});
        b->Args({32, 768000, us, 0});
    }
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    b->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
    auto *tick = benchmark::RegisterBenchmark("BM_HostFrameTick", BM_HostFrameTick);
    tick->ArgName("hop")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    tick->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
}

// Least squares: cost per wall second = fixed + perTransfer * transfers/s + perByte * bytes/s.
void PrintFit()
{
    if (g_samples.size() < 3) return;
    double a[3][4] = {};
    for (auto &s : g_samples) {
        double x[3] = {1.0, s.transfersPerSecond, s.bytesPerSecond};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) a[i][j] += x[i] * x[j];
            a[i][3] += x[i] * s.cpuPerSecond;
        }
    }
    for (int i = 0; i < 3; ++i) {
        int p = i;
        for (int r = i + 1; r < 3; ++r)
            if (std::fabs(a[r][i]) > std::fabs(a[p][i])) p = r;
        std::swap(a[i], a[p]);
        if (std::fabs(a[i][i]) < 1e-30) return;
        for (int r = 0; r < 3; ++r) {
            if (r == i) continue;
            double k = a[r][i] / a[i][i];
            for (int c = i; c < 4; ++c) a[r][c] -= k * a[i][c];
        }
    }
    double fixed = a[0][3] / a[0][0], perTransfer = a[1][3] / a[1][1], perByte = a[2][3] / a[2][2];
    std::printf("\nFitted stream cost above idle (%zu runs): %.2f ms/s while streaming, %.2f us per transfer, %.3f us per KiB\n",
                g_samples.size(), 1e3 * fixed, 1e6 * perTransfer, 1e6 * perByte * 1024);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--duration=", 11) == 0)
            g_seconds = std::atof(argv[i] + 11);
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    Register();
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    PrintFit();
    benchmark::Shutdown();
    return 0;
}
