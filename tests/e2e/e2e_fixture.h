// The package on a simulated machine as a user has it: installed in one step, the ASIO drivers
// registered, simulated N-2 devices on the real kernel drivers, and ASIO hosts in their own
// processes playing through them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machine_test.h"
#include "sim/asio_host/asio_host.h"
#include "sim/asio_host/device_check.h"
#include "sim/n2_device.h"

namespace e2e {

// The mode drivers' registrations (the names their keys carry under SOFTWARE\ASIO in these tests).
inline constexpr char16_t kIsoAsioName[] = u"KESTRAVO N-2 USB Audio (Isochronous)";
inline constexpr char16_t kBulkAsioName[] = u"KESTRAVO N-2 USB Audio (Bulk)";
// The front driver's key under SOFTWARE\ASIO (32-bit view: the ASIO drivers are 32-bit modules).
inline constexpr char16_t kFrontAsioName[] = u"KESTRAVO N-2 USB Audio";
inline constexpr CLSID kIsoAsioClsid = {0x3ee94dbe, 0x2a02, 0x4137, {0xb1, 0x51, 0x1f, 0x73, 0x6a, 0xeb, 0x8f, 0x65}};
inline constexpr CLSID kBulkAsioClsid = {0x809fc08c, 0xd4d9, 0x4b1c, {0xa1, 0x33, 0xaa, 0x41, 0x13, 0x0d, 0x88, 0x0d}};
// The front driver's class, as hosts create it.
inline constexpr CLSID kFrontClsid = {0x9105881a, 0xc47c, 0x4ec4, {0xb2, 0x96, 0xe2, 0x69, 0x39, 0xbb, 0xd5, 0x65}};

// A 32-bit host through the front driver, as hosts find it under the ASIO key.
sim::AsioHostOptions FrontHost(double seconds);

class EndToEnd : public standin::MachineTest {
protected:
    standin::MachineOptions Options() override
    {
        standin::MachineOptions o;
        o.virtualIdleLimit = 600000000LL;  // a minute of machine time with nothing but timers: a hang
        return o;
    }
    void SetUp() override;
    void TearDown() override;

    // Plugs the profile's device and expects its driver started.
    std::shared_ptr<sim::N2Device> Plug(const sim::N2Profile &profile);
    void Unplug(const std::shared_ptr<sim::N2Device> &device);
    // The ASIO settings of the host's user: rate and buffer-size index.
    void StoreSettings(DWORD rate, DWORD index);
    // The stored "sampling_rate" of the host's user (0 when it cannot be read).
    DWORD StoredRate();
    // The instance path of a plugged device.
    std::u16string InstanceOf(const std::shared_ptr<sim::N2Device> &device);
    // The control panel's choices as its dialog makes them, with its own settings store and device
    // client, in a process of the hosts' user and logon session (callable from a host's hooks): a rate
    // stored and sent to every device under the settings lock (with `mayBeRefused`, a device may
    // refuse it and the choice stays stored, as the panel keeps a rate it retries); a buffer-size
    // index stored.
    void PanelChoosesRate(DWORD rate, bool mayBeRefused = false);
    void PanelChoosesBufferIndex(DWORD index);
    // Runs an ASIO host in a new process.
    sim::AsioHostReport Play(const sim::AsioHostOptions &options);
    // Runs the body on a machine thread inside an administrator's process (32-bit with wow64).
    void AsAdmin(std::function<void()> body, bool wow64 = false);

    std::vector<std::shared_ptr<sim::N2Device>> devices_;
    std::vector<PDEVICE_OBJECT> pdos_;
};

// A 32-bit host through the front driver for two seconds, checking the device's loop back.
inline sim::AsioHostOptions FrontLoopback()
{
    sim::AsioHostOptions o;
    o.wow64 = true;
    o.driverName = kFrontAsioName;
    o.seconds = 2;
    o.capture = sim::AsioCaptureCheck::Loopback;
    return o;
}

}  // namespace e2e
