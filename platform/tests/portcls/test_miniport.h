// A small adapter driver for exercising the port class library: an adapter with power management,
// a WaveRT miniport (render and capture pins, a DAC and a volume node) whose streams advance with
// the machine clock and signal their notification events, and a MIDI miniport that echoes bytes.
// Every call the port makes is written to a call log.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "portcls.h"

namespace pctest {

// The log of calls into the test driver, in order.
class CallLog {
public:
    void Add(const std::string &entry);
    std::vector<std::string> Entries();
    void Clear();
    // Index of the first entry starting with prefix at or after from, or -1.
    int Find(const std::string &prefix, int from = 0);

private:
    std::mutex lock_;
    std::vector<std::string> entries_;
};
CallLog &Log();

struct DriverConfig {
    bool midi = false;                 // register a MIDI port "Midi" instead of the wave subdevice
    bool midiCategories = true;        // the MIDI filter names its categories (else the port's defaults)
    std::u16string waveName = u"wave";  // reference string of the wave subdevice
    // The miniport's buffer allocation reports the requested size, whatever the port delivered.
    bool reportRequestedSize = false;
    ULONG maxObjects = 2;
    // The stream signals its events at every n-th period boundary only (1: every one).
    ULONG notifyEvery = 1;
    // Every third position read answers the previous answer moved back by this many bytes.
    ULONG positionStepBack = 0;
    // The filter names no categories (the port's defaults apply).
    bool noCategories = false;
    // Render pins across all filter instances (each filter instance allows one).
    ULONG renderGlobalInstances = 1;
    // When set, a stream going to RUN sets `running` and waits for `holdRun` first.
    PKEVENT holdRun = nullptr;
    PKEVENT running = nullptr;
};
DriverConfig &Config();

// The driver's entry (registered as a built-in driver by the tests).
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
inline constexpr char16_t kService[] = u"pctest";
inline constexpr char16_t kHardwareId[] = u"USB\\VID_1234&PID_0001";

// Driver-side state the tests read.
struct DriverState {
    PDEVICE_OBJECT fdo = nullptr;
    PUNKNOWN adapter = nullptr;  // held by port and power registration only
    // Requests come on several threads at once (the engine's position reader beside its streaming).
    std::atomic<int> asioOpens{0};     // creates of "\asio" the hook kept
    std::atomic<int> forwarded{0};     // requests the hooks passed to PcDispatchIrp
    std::atomic<int> maxHookDepth{0};  // hooks nested on one thread while forwarding
    void Reset()
    {
        fdo = nullptr;
        adapter = nullptr;
        asioOpens = forwarded = maxHookDepth = 0;
    }
};
DriverState &State();

// The system mapping of the last cyclic buffer a stream allocated (null once freed).
PVOID LastBufferMapping();

// Re-registers the wave subdevice under a new name, as a driver does after a rate change.
NTSTATUS ReregisterWave(const std::u16string &newName);

// Node handler observations
struct NodeCall {
    ULONG node;
    LONG channel;
    ULONG verb;
};
std::vector<NodeCall> NodeCalls();

}  // namespace pctest
