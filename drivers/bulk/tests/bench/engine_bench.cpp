// The streaming engine's CPU time per second of audio on the simulated SuperSpeed device: render
// (the 1 ms tick, the ring sent in place) and capture (packets converted and delivered) running at
// 768 kHz stereo 32-bit and at 192 kHz with 32 slots, beside the same machine with the device plugged
// but not streaming. The streaming figure includes the stand-in's USB schedule and the simulated
// device. Process CPU time, one virtual second per iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "blk.h"
#include "blkinterfaces.h"
#include "sim/bench/cpu_reporter.h"
#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "standin/machine.h"
#include "standin/usbsim.h"

using namespace standin;

namespace {

void SleepMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

struct Rig {
    std::shared_ptr<sim::N2Device> dev;
    PDEVICE_OBJECT pdo = nullptr;
    PUSBAUDIOADAPTER adapter = nullptr;

    Rig(ULONG channels, ULONG rate, bool stream)
    {
        Machine::Boot();
        sim::install::InstallBulkDriver();
        sim::N2Profile p = sim::N2Profile::BulkSuperSpeed();
        p.renderChannels = p.captureChannels = uint8_t(channels);
        p.fifoMs = 2;
        p.primeMs = 1;
        dev = sim::N2Device::Create(p);
        dev->SetRecordData(false);
        pdo = dev->Plug();
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        ObDereferenceObject(top);
        PUNKNOWN unknown = BlkExtension(top)->Adapter;
        unknown->QueryInterface(IID_IUsbAudioAdapter, (PVOID *)&adapter);
        adapter->SetFixedSampleRate(rate, FALSE);
        if (!stream) return;
        adapter->SetStreamFormat(kRender, WAVE_FORMAT_PCM, channels, 32, rate);
        adapter->SetStreamFormat(kCapture, WAVE_FORMAT_PCM, channels, 32, rate);
        adapter->StartStreaming();
        SleepMs(200);
    }
    ~Rig()
    {
        adapter->StopStreaming();
        adapter->Release();
        UsbUnplug(pdo);
        UsbWaitForRemovals();
        sim::install::UninstallBulkDriver();
        Machine::Shutdown();
    }
};

void Run(benchmark::State &state, ULONG channels, ULONG rate, bool stream)
{
    Rig rig(channels, rate, stream);
    for (auto _ : state) SleepMs(1000);
    state.counters["audio_seconds"] = double(state.iterations());
    state.counters["underruns"] = double(rig.dev->RenderStats().underruns);
}
}  // namespace

BENCHMARK_CAPTURE(Run, engine_768k_stereo_32, 2, 768000, true)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Run, idle_768k_stereo_32, 2, 768000, false)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Run, engine_192k_32_slots, 32, 192000, true)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Run, idle_192k_32_slots, 32, 192000, false)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    return sim::RunEngineBenchmarks(argc, argv, {"768k_stereo_32", "192k_32_slots"});
}
