// What streaming through the bulk mode driver costs: a host with 32 inputs and 32 outputs at 768 kHz
// on a real-time machine for a given number of seconds (default 10; 600 for the ten-minute run),
// through the driver and the channel stand-in's device. Prints process CPU per second of audio and the
// frames the device had to play without data. Not part of the test run.
//
//   blk_asio_bench [seconds] [virtual]
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "blk_asio_driver.h"
#include "blk_channel_codes.h"
#include "settings_store.h"
#include "sim/channel_fake.h"
#include "standin/machine.h"
#include "standin/usermode.h"
#include "blk_asio_trace.h"

using namespace standin;

namespace {

std::vector<ASIOBufferInfo> g_infos;
DWORD g_words = 0;
std::atomic<int> g_switches{0}, g_resets{0};

void Switch(LONG index, ASIOBool)
{
    for (auto &info : g_infos) {
        auto *b = static_cast<int32_t *>(info.buffers[index]);
        if (info.isInput) continue;
        for (DWORD k = 0; k < g_words; ++k) b[k] = (int32_t)(k * 7 + info.channelNum);
    }
    ++g_switches;
}
LONG Message(LONG selector, LONG, void *, double *)
{
    if (selector == kAsioEngineVersion) return 2;
    if (selector == kAsioResetRequest) ++g_resets;
    return 0;
}
ASIOTime *SwitchTime(ASIOTime *, LONG index, ASIOBool d)
{
    Switch(index, d);
    return nullptr;
}
void RateChanged(ASIOSampleRate) {}

double ProcessCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    MachineOptions options;
    options.clock = argc > 2 && std::string(argv[2]) == "virtual" ? ClockMode::Virtual : ClockMode::Real;
    Machine::Boot(options);
    const GUID provider = {0xdd357f1d, 0x6963, 0x4ed9, {0x84, 0xb2, 0x95, 0xc0, 0x32, 0x0a, 0xe4, 0x4f}};
    WPP_INIT_TRACING(nullptr);  // as the module's DllMain does
    trace::EnableProvider(provider, 1, TRACE_LEVEL_WARNING);
    int status = 0;
    {
        sim::ChannelFake fake;
        std::vector<uint8_t> serial = {'B', 0, '1', 0};
        fake.Script(u"BENCH", IOCTL_BLK_GET_USB_SPEED, sim::Word(3));
        fake.Script(u"BENCH", IOCTL_BLK_GET_SERIAL_STRING, sim::BytesReply(serial));
        sim::BulkStreamOptions o;
        o.ranges = true;
        o.recordSlots = 1;
        o.keepPlayed = false;
        o.renderRanges.push_back(sim::BulkRangeRecord(44100, 768000, 32, 32, 32));
        o.captureRanges.push_back(sim::BulkRangeRecord(44100, 768000, 32, 32, 32));
        fake.EnableBulkStreaming(u"BENCH", o);
        fake.Plug({u"BENCH", u"KESTRAVO_N2_BLK", {u"zelwave"}, u"bench"});
        Process *process = CreateUserProcess();
        PKTHREAD host = StartThread("host", [&] {
            ProcessScope scope(process);
            CmnRegUtil store;
            store.CreateKeyWithDefaults();
            store.WriteSamplingRate(768000);
            store.WriteBufferSizeIndex(7);
            HRESULT hr;
            CAsioUnknown *unknown = CZelAsioDriver::CreateInstance(nullptr, &hr);
            IASIO *asio = nullptr;
            unknown->NonDelegatingAddRef();
            unknown->NonDelegatingQueryInterface(CLSID_BlkZelAsioDriver, (void **)&asio);
            unknown->NonDelegatingRelease();
            if (!asio || asio->init(nullptr) != ASIOTrue) {
                std::printf("init failed\n");
                status = 1;
                return;
            }
            LONG mn, mx, pref, gran;
            asio->getBufferSize(&mn, &mx, &pref, &gran);
            for (LONG c = 0; c < 32; ++c) g_infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
            for (LONG c = 0; c < 32; ++c) g_infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
            static ASIOCallbacks callbacks = {Switch, RateChanged, Message, SwitchTime};
            if (asio->createBuffers(g_infos.data(), (LONG)g_infos.size(), pref, &callbacks) != ASE_OK) {
                std::printf("createBuffers failed\n");
                status = 1;
                asio->Release();
                return;
            }
            g_words = (DWORD)pref;
            double cpu0 = ProcessCpuSeconds();
            asio->start();
            Sleep((DWORD)seconds * 1000);
            sim::BulkStreamState s = fake.BulkStream(u"BENCH");
            double cpu = ProcessCpuSeconds() - cpu0;
            asio->stop();
            double audio = (double)s.capturedFrames / 768000.0;
            std::printf("768 kHz, 32 in + 32 out, %ld frames per half, %d s\n", (long)pref, seconds);
            std::printf("buffer switches: %d, resets: %d, loop end %u\n", g_switches.load(), g_resets.load(),
                        static_cast<CZelAsioDriver *>(asio)->LastLoopExit());
            std::printf("audio seconds: %.2f, process CPU: %.3f s, %.2f %% of one core per second of audio\n", audio,
                        cpu, audio > 0 ? 100.0 * cpu / audio : 0.0);
            std::printf("glitches (frames played without data while streaming): %llu\n",
                        (unsigned long long)s.underrunFrames);
            asio->disposeBuffers();
            asio->Release();
            // What went wrong on the way, if anything.
            for (size_t i = 0; i < trace::RecordCount() && i < 20; ++i)
                std::printf("trace: %s\n", trace::RecordAt(i).text);
        });
        JoinThread(host);
        EndUserProcess(process);
    }
    Machine::Shutdown();
    return status;
}
