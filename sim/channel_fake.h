// A scripted stand-in for the kernel drivers' private channels: a small driver that registers audio
// interfaces with the drivers' reference strings and answers each control request on a device with
// the reply a test scripted for it. Tests of the user-mode side use it until they run against the
// real kernel drivers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standin/machine.h"

namespace sim {

struct FakeChannelDevice {
    std::u16string serial;  // becomes the instance id's last part
    std::u16string service = u"KESTRAVO_N2";
    std::vector<std::u16string> references = {u"zelwave"};
    std::u16string description = u"KESTRAVO N-2 USB Audio";
    // The device's own hardware id (its instance id starts with it); empty: one per service. The
    // service's id stays a compatible id, so the service's driver still takes the device.
    std::u16string hardwareId = {};
};

struct FakeReply {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<uint8_t> data;  // copied into the output buffer, cut at its length
    // The byte count reported; by default what was copied.
    int64_t information = -1;
};

struct FakeRequest {
    ULONG code;
    std::vector<uint8_t> input;
    ULONG outputLength;
};

FakeReply Word(ULONG value, NTSTATUS status = STATUS_SUCCESS);
FakeReply BytesReply(std::vector<uint8_t> data, int64_t information = -1);
FakeReply Failure(NTSTATUS status);

// The streaming side of a bulk device's channel, when a test switches it on.
struct BulkStreamOptions {
    bool dsdNative = false;   // the device switches to native DSD (and claims follow its rules)
    bool failStart = false;   // the start request is refused
    ULONG recordSlots = 8;    // slots of every played frame carried to the device (at least 1)
    bool keepPlayed = true;   // the played samples are kept for the test
    // The range records of each direction, answered by direction (else the scripted replies count).
    bool ranges = false;
    std::vector<std::vector<uint8_t>> renderRanges, captureRanges;
};

struct BulkStreamState {
    ULONG rate = 0;            // last rate sent
    ULONG bufferFrames = 32768;
    USHORT dsdNative = 0;      // last value sent
    ULONG captureClaims = 0, renderClaims = 0;
    bool dsdClaim = false;
    int starts = 0, stops = 0, startedClients = 0, handles = 0;
    int pendingReads = 0, pendingWrites = 0, pendingStopNotifications = 0;
    int writes = 0;                     // write requests received
    uint64_t capturedFrames = 0;        // frames the device has produced
    uint64_t playedFrames = 0;          // frames played from writes
    uint64_t underrunFrames = 0;        // frames the device had to play without data, after the first write
    std::vector<int32_t> played;        // recordSlots samples per played frame, in order
    std::vector<ULONG> bufferSizesSent;
    std::vector<std::vector<uint8_t>> claimsSent;
};

// A device's own answers beside the scripted ones: it sees every control, read, write, cleanup and
// close request of the device first and returns true when it took one (completed it or marked it
// pending, with *status what the dispatch routine returns). Runs in the driver's dispatch routines.
class FakeChannelHandler {
public:
    virtual ~FakeChannelHandler() = default;
    virtual bool Dispatch(PDEVICE_OBJECT device, PIRP irp, NTSTATUS *status) = 0;
};

class ChannelFake {
public:
    // Registers the fake driver under the package's two services and one service of another maker
    // ("OTHER_AUDIO") and the package's names in lower case, with a driver node per service.
    ChannelFake();
    ~ChannelFake();
    ChannelFake(const ChannelFake &) = delete;
    ChannelFake &operator=(const ChannelFake &) = delete;

    // Plugs a device; its interfaces are enabled once it started. Returns the instance id.
    std::u16string Plug(const FakeChannelDevice &device);
    void Unplug(const std::u16string &serial);
    void UnplugAll();

    // The reply of every later request with this code on the device's channel.
    void Script(const std::u16string &serial, ULONG code, const FakeReply &reply);
    std::vector<FakeRequest> Requests(const std::u16string &serial);
    // Control requests are still recorded; reads and writes without a handler are refused.
    void SetHandler(const std::u16string &serial, std::shared_ptr<FakeChannelHandler> handler);
    // File names the device's creates arrived with ("\asio").
    std::vector<std::u16string> Opens(const std::u16string &serial);

    // A device's rate range and DSD answers as each driver gives them.
    void ScriptIsoDevice(const std::u16string &serial, ULONG minRate, ULONG maxRate, ULONG dsd);
    void ScriptBulkDevice(const std::u16string &serial, const std::vector<std::pair<ULONG, ULONG>> &ranges, ULONG dsd);

    static std::u16string HardwareIdOf(const std::u16string &service);

    // Switches a device's channel to the streaming side (before it is opened).
    void EnableBulkStreaming(const std::u16string &serial, const BulkStreamOptions &options = {});
    BulkStreamState BulkStream(const std::u16string &serial);
    // Reads and writes fail from now on (the device answers them with an error).
    void FailBulkTransfers(const std::u16string &serial, bool fail);
    // The device stops answering: reads and writes stay pending (cancellable), nothing is captured.
    void StallBulkTransfers(const std::u16string &serial, bool stall);
    // The next `count` writes are taken into the render stream no sooner than `hundredNs` after they
    // arrive, and complete after that; every write behind one of them waits for it, as behind a
    // kernel tick that runs late. Reads go on.
    void DelayBulkWrites(const std::u16string &serial, LONGLONG hundredNs, int count = 1);
    // A streaming request the device refuses from now on (STATUS_SUCCESS takes the refusal back).
    void RefuseBulkRequest(const std::u16string &serial, ULONG code, NTSTATUS status);
    // The sample the device captures in a slot of a frame.
    static int32_t CaptureSample(uint64_t frame, ULONG slot);
    PDEVICE_OBJECT Pdo(const std::u16string &serial);
};

// A KSDATARANGE_AUDIO record as the bulk channel sends it: channels at byte 64, bits at 68 and 72,
// the rate bounds at 76 and 80.
std::vector<uint8_t> BulkRangeRecord(ULONG minRate, ULONG maxRate, ULONG channels = 0, ULONG minBits = 0,
                                     ULONG maxBits = 0);

}  // namespace sim
