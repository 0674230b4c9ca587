/*
 * Runs one AudioEngine on a machine thread started by the constructor. The thread polls every
 * millisecond of machine time until Go() or Join() sets go_, then looks up the device's wave
 * filter and takes the engine through Open, Start, Stream, Stop and Close, recording each status
 * and the streamed data in run_. run_ is complete only once Join has returned.
 */
#include "sim/engine/engine_beside.h"

#include "standin/machine.h"
#include "standin/pnp.h"
#include "standin/wide.h"

namespace sim {

EngineBeside::EngineBeside(std::u16string instance, KSPIN_DATAFLOW flow, EngineFormat format, ULONG periodMs, ULONG ms,
                           std::function<uint32_t()> captureBits)
    : instance_(std::move(instance)), flow_(flow), format_(format), periodMs_(periodMs), ms_(ms),
      captureBits_(std::move(captureBits))
{
    thread_ = standin::StartThread("audio engine", [this] { Run(); });
}

EngineBeside::~EngineBeside()
{
    Join();
}

const EngineBesideRun &EngineBeside::Join()
{
    if (thread_) {
        // Set before go_, so a thread that first sees go_ because of Join reads joining_ as true
        // and records that it did not run beside the other client.
        joining_ = true;
        go_ = true;
        standin::JoinThread(thread_);
        thread_ = nullptr;
    }
    return run_;
}

std::u16string EngineBeside::WaveReference(const std::u16string &instance)
{
    for (const standin::InterfaceInfo &i : standin::ThePnpManager().Interfaces(KSCATEGORY_AUDIO))
        if (i.reference.rfind(u"zelwave", 0) == 0 && _wcsicmp(i.instancePath.c_str(), instance.c_str()) == 0)
            return i.reference;
    return {};
}

void EngineBeside::Run()
{
    while (!go_.load()) {
        LARGE_INTEGER t;
        t.QuadPart = -10000;  // 1 ms of machine time
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    run_.startedBeforeJoin = !joining_.load();
    // Looked up only now: a rate the other client set may have renamed the filter.
    run_.reference = WaveReference(instance_);
    AudioEngine engine;
    run_.openStatus = engine.Open(flow_, format_, periodMs_, true, run_.reference, instance_);
    run_.status = run_.openStatus;
    if (NT_SUCCESS(run_.status)) run_.status = engine.Start();
    if (NT_SUCCESS(run_.status)) run_.status = engine.Stream(ms_, &run_.stats);
    if (captureBits_) run_.captureBits = captureBits_();
    // Stop runs even when an earlier step failed, and its status is kept only when every earlier
    // step succeeded.
    NTSTATUS stopped = engine.Stop();
    if (NT_SUCCESS(run_.status)) run_.status = stopped;
    engine.Close();
    run_.framesWritten = engine.FramesWritten();
    run_.captured = engine.Captured();
}

}  // namespace sim
