// A machine with the I/O manager, the PnP manager and the test driver; at teardown nothing of the
// I/O manager may be left (IRPs, device, driver and file objects, MDLs, mappings).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "machine_test.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/registry.h"
#include "test_driver.h"

namespace iotest {

// {4d36e96c-e325-11ce-bfc1-08002be10318}
DEFINE_GUID(GUID_TEST_CLASS_MEDIA, 0x4d36e96c, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

constexpr char16_t kDeviceId[] = u"USB\\VID_1234&PID_5678";

class TestBus : public standin::BusDevice {
public:
    NTSTATUS Start(PDEVICE_OBJECT) override
    {
        TheState().Record("bus start");
        return STATUS_SUCCESS;
    }
    void SurpriseRemoved(PDEVICE_OBJECT) override { TheState().Record("bus surprise removal"); }
    void Removed(PDEVICE_OBJECT) override { TheState().Record("bus remove"); }
};

inline standin::DeviceDescription IoTestDescription(const char16_t *serial = u"SN0001")
{
    standin::DeviceDescription d;
    d.deviceId = kDeviceId;
    d.instanceId = serial;
    d.hardwareIds = {u"USB\\VID_1234&PID_5678&REV_0100", kDeviceId};
    d.compatibleIds = {u"USB\\Class_FF&SubClass_00", u"USB\\Class_FF"};
    d.description = u"Test audio device";
    d.location = u"Port_#0001.Hub_#0001";
    d.address = 1;
    return d;
}

class IoTest : public standin::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Reset();
        standin::RegisterBuiltinDriver(u"iotest", TestDriverEntry);
    }

    void TearDown() override
    {
        standin::IoWaitForDeferredWork();
        if (auto *p = standin::Machine::Get().FindService<standin::PnpManager>()) p->WaitForNotifications();
        EXPECT_EQ(standin::IoLeakReport(), "") << "I/O objects left at teardown";
        MachineTest::TearDown();
    }

    standin::PnpManager &Pnp() { return standin::ThePnpManager(); }

    void InstallDriverNode(const char16_t *service = u"iotest")
    {
        Pnp().AddDriverNode({kDeviceId, service, GUID_TEST_CLASS_MEDIA, u"MEDIA", u"", 0});
    }

    static standin::DeviceDescription Description(const char16_t *serial = u"SN0001") { return IoTestDescription(serial); }

    PDEVICE_OBJECT Plug(const char16_t *serial = u"SN0001")
    {
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(Pnp().Plug(Description(serial), std::make_shared<TestBus>(), &pdo), STATUS_SUCCESS);
        return pdo;
    }

    // The user-form path of the enabled test interface; with a suffix, the path a client builds for
    // another name on the device: the reference string cut, the suffix appended.
    std::u16string InterfacePath(const std::u16string &suffix = u"")
    {
        auto ifs = Pnp().Interfaces(GUID_IOTEST_INTERFACE);
        EXPECT_EQ(ifs.size(), 1u);
        if (ifs.empty()) return std::u16string();
        std::u16string path = ifs[0].userPath;
        if (suffix.empty()) return path;
        return path.substr(0, path.rfind(u'\\')) + suffix;
    }

    static bool HasEvent(const std::string &e)
    {
        auto ev = TheState().Events();
        return std::find(ev.begin(), ev.end(), e) != ev.end();
    }

    static ptrdiff_t IndexOf(const std::string &e)
    {
        auto ev = TheState().Events();
        auto it = std::find(ev.begin(), ev.end(), e);
        return it == ev.end() ? -1 : it - ev.begin();
    }

    // Lets virtual time run (worker threads deliver deferred work) until the event shows up.
    static bool WaitForEvent(const std::string &e)
    {
        for (int i = 0; i < 100 && !HasEvent(e); ++i) {
            LARGE_INTEGER t = standin::RelativeMs(1);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
        return HasEvent(e);
    }
};

}  // namespace iotest
