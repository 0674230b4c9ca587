// The audio engine on its own machine thread beside another client of the device (an ASIO host):
// it waits until Go(), then opens the wave filter of one device (picked by its instance path, as
// two drivers may name their filters alike), streams for a while and closes.
//
//   sim::EngineBeside engine(instance, KSPIN_DATAFLOW_IN, {48000, 2, 16}, 10, 1500);
//   ... host.onSwitch = [&](LONG, uint64_t n) { if (n == 20) engine.Go(); };
//   ... run the host ...
//   const sim::EngineBesideRun &run = engine.Join();
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "sim/engine/audio_engine.h"

namespace sim {

struct EngineBesideRun {
    std::u16string reference;  // the filter's reference string when it was opened
    NTSTATUS openStatus = STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;  // the first failure on the road, or success
    EngineStreamStats stats;
    uint64_t framesWritten = 0;
    std::vector<int32_t> captured;
    uint32_t captureBits = 0;  // what captureBits() answered while the engine still streamed
    bool startedBeforeJoin = false;  // Go() came before Join(): the engine ran beside the other client
};

class EngineBeside {
public:
    // `captureBits`, when given, is asked once the engine has streamed (the device's capture width).
    EngineBeside(std::u16string instance, KSPIN_DATAFLOW flow, EngineFormat format, ULONG periodMs, ULONG ms,
                 std::function<uint32_t()> captureBits = {});
    ~EngineBeside();
    EngineBeside(const EngineBeside &) = delete;
    EngineBeside &operator=(const EngineBeside &) = delete;

    void Go() { go_ = true; }
    bool Going() const { return go_.load(); }
    // Waits for the engine's whole road (starting it now when Go() never came).
    const EngineBesideRun &Join();

    // The wave filter ("zelwave...") among the interfaces of the device with that instance path.
    static std::u16string WaveReference(const std::u16string &instance);

private:
    void Run();

    std::u16string instance_;
    KSPIN_DATAFLOW flow_;
    EngineFormat format_;
    ULONG periodMs_, ms_;
    std::function<uint32_t()> captureBits_;
    std::atomic<bool> go_{false}, joining_{false};
    PKTHREAD thread_ = nullptr;
    EngineBesideRun run_;
};

}  // namespace sim
