// The isochronous streaming engine's CPU time per second of audio on the simulated high-speed
// device: 192 kHz with 8 channels of 32 bits (duplex, render paced by capture) and native DSD256
// (the device at 352.8 kHz, 32-bit DSD words, render paced by explicit feedback), beside the same
// machine with the device plugged but not streaming. The streaming figure includes the stand-in's
// per-microframe USB schedule and the simulated device. Process CPU time, one virtual second per
// iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "adapter.h"
#include "iso.h"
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

enum class Load { Pcm192k8, Dsd256 };

struct Rig {
    std::shared_ptr<sim::N2Device> dev;
    PDEVICE_OBJECT pdo = nullptr;
    CUSBAudioAdapter *adapter = nullptr;
    bool streaming = false;

    Rig(Load load, bool stream)
    {
        Machine::Boot();
        sim::install::InstallIsoDriver();
        sim::N2Profile p = load == Load::Pcm192k8 ? sim::N2Profile::IsoDuplex() : sim::N2Profile::IsoRenderOnly();
        if (load == Load::Pcm192k8) p.renderChannels = p.captureChannels = 8;
        p.dsdNative = load == Load::Dsd256;
        dev = sim::N2Device::Create(p);
        dev->SetRecordData(false);
        pdo = dev->Plug();
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        ObDereferenceObject(top);
        adapter = static_cast<CUSBAudioAdapter *>(IsoExtension(top)->Adapter);
        if (!stream) return;
        const ULONG rate = load == Load::Pcm192k8 ? 192000 : 11289600 / 32;
        const ULONG channels = load == Load::Pcm192k8 ? 8 : 2;
        if (load == Load::Dsd256) adapter->SetDsdNative(1);
        adapter->SetStreamFormat(kIsoRender, WAVE_FORMAT_PCM, channels, 32, rate);
        if (load == Load::Pcm192k8) adapter->SetStreamFormat(kIsoCapture, WAVE_FORMAT_PCM, channels, 32, rate);
        streaming = NT_SUCCESS(adapter->OpenDirection(kIsoRender));
        if (!streaming) std::fprintf(stderr, "the device did not start streaming\n");
        SleepMs(200);
    }
    ~Rig()
    {
        if (streaming) adapter->CloseDirection(kIsoRender);
        adapter->SetDsdNative(0);
        UsbUnplug(pdo);
        UsbWaitForRemovals();
        sim::install::UninstallIsoDriver();
        Machine::Shutdown();
    }
};

void Run(benchmark::State &state, Load load, bool stream)
{
    Rig rig(load, stream);
    const uint64_t before = rig.dev->RenderStats().framesConsumed;
    for (auto _ : state) SleepMs(1000);
    state.counters["audio_seconds"] = double(state.iterations());
    // The device's own count: proof that the engine kept it playing at the rate.
    state.counters["frames_per_s"] =
        double(rig.dev->RenderStats().framesConsumed - before) / double(state.iterations() ? state.iterations() : 1);
    state.counters["underruns"] = double(rig.dev->RenderStats().underruns);
    state.counters["resets"] = double(rig.adapter->RenderResets() + rig.adapter->CaptureResets());
}
}  // namespace

BENCHMARK_CAPTURE(Run, engine_192k_8ch, Load::Pcm192k8, true)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Run, idle_192k_8ch, Load::Pcm192k8, false)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Run, engine_dsd256, Load::Dsd256, true)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Run, idle_dsd256, Load::Dsd256, false)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    return sim::RunEngineBenchmarks(argc, argv, {"192k_8ch", "dsd256"});
}
