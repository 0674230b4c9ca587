// A scripted stand-in for the kernel drivers' private channels: a small driver that registers audio
// interfaces with the drivers' reference strings and answers each control request on a device with
// the reply a test scripted for it. Tests of the user-mode side use it until they run against the
// real kernel drivers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standin/machine.h"

namespace sim {

struct FakeChannelDevice {
    std::u16string serial;  // becomes the instance id's last part
    std::u16string service = u"KESTRAVO_N2";
    std::vector<std::u16string> references = {u"zelwave"};
    std::u16string description = u"KESTRAVO N-2 USB Audio";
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
FakeReply Bytes(std::vector<uint8_t> data, int64_t information = -1);
FakeReply Failure(NTSTATUS status);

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
    // File names the device's creates arrived with ("\asio").
    std::vector<std::u16string> Opens(const std::u16string &serial);

    // A device's rate range and DSD answers as each driver gives them.
    void ScriptIsoDevice(const std::u16string &serial, ULONG minRate, ULONG maxRate, ULONG dsd);
    void ScriptBulkDevice(const std::u16string &serial, const std::vector<std::pair<ULONG, ULONG>> &ranges, ULONG dsd);

    static std::u16string HardwareIdOf(const std::u16string &service);
};

// A KSDATARANGE_AUDIO record as the bulk channel sends it: channels at byte 64, bits at 68 and 72,
// the rate bounds at 76 and 80.
std::vector<uint8_t> BulkRangeRecord(ULONG minRate, ULONG maxRate, ULONG channels = 0, ULONG minBits = 0,
                                     ULONG maxBits = 0);

}  // namespace sim
