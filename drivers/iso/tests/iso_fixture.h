// A machine with the isochronous driver installed as the package installs it, helpers to plug
// simulated N-2 functions and reach the driver's adapter through its device object, and a teardown
// that checks nothing of the driver is left behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine_test.h"
#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/registry.h"
#include "standin/usbsim.h"

#include "adapter.h"

namespace isotest {

struct Plugged {
    std::shared_ptr<sim::N2Device> device;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instancePath;
};

class IsoDriverTest : public standin::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;
    void Reinstall(const sim::install::IsoOptions &options);

    // Device-key values are written before the plug when given.
    Plugged &Plug(const sim::N2Profile &profile, std::vector<std::pair<std::u16string, ULONG>> deviceKey = {});
    void Unplug(Plugged &p);
    PDEVICE_OBJECT Fdo(const Plugged &p);
    // The adapter object inside the loaded module (null before a successful start).
    CUSBAudioAdapter *Adapter(const Plugged &p);
    bool Started(const Plugged &p);
    NTSTATUS Problem(const Plugged &p);
    // Runs the body on a machine thread, as the kernel calls the adapter.
    void Kernel(const std::function<void()> &body) { RunOnThread("kernel", body); }
    // Lets the machine run for the given virtual time.
    void Run(ULONG ms)
    {
        Kernel([&] {
            LARGE_INTEGER t;
            t.QuadPart = -LONGLONG(ms) * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        });
    }

    static std::u16string DeviceKey(const std::u16string &instancePath);
    static std::u16string InstancePathOf(const sim::N2Profile &profile);
    ULONG DeviceKeyValue(const Plugged &p, const char16_t *name, ULONG missing = 0xDEADBEEF);
    std::vector<std::u16string> AudioReferences(const Plugged &p);
    std::u16string AudioInterfacePath(const Plugged &p);
    NTSTATUS OpenFile(const Plugged &p, const std::u16string &suffix, PFILE_OBJECT *file);
    static void Close(PFILE_OBJECT file);
    std::vector<sim::ControlRecord> Requests(const Plugged &p, int bmRequestType, int bRequest);

private:
    std::vector<std::unique_ptr<Plugged>> plugged_;
};

}  // namespace isotest
