// The package installed in one step as the runner installs it: the co-installer takes part in
// choosing the bulk N-2's driver where Windows asks it, the Control Panel finds the applet, and the
// applet starts the program the "ControlPanel" value names.
#include <memory>
#include <ostream>
#include <string>

#include "machine_test.h"
#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "standin/control_panel.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/registry.h"
#include "standin/usbsim.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

struct OsCase {
    const char *name;
    OsVersion os;
    bool coInstallerAsked;
};
// Test names and failure messages show the case by its name.
void PrintTo(const OsCase &c, std::ostream *os) { *os << c.name; }

class PackageInstall : public MachineTest, public ::testing::WithParamInterface<OsCase> {
protected:
    MachineOptions Options() override
    {
        MachineOptions o;
        o.os = GetParam().os;
        return o;
    }
    void TearDown() override
    {
        for (PDEVICE_OBJECT pdo : pdos_) UsbUnplug(pdo);
        UsbWaitForRemovals();
        ThePnpManager().WaitForNotifications();
        IoWaitForDeferredWork();
        EXPECT_EQ(IoLeakReport(), "");
        MachineTest::TearDown();
    }
    DeviceNodeInfo Plug(const sim::N2Profile &profile)
    {
        devices_.push_back(sim::N2Device::Create(profile));
        PDEVICE_OBJECT pdo = devices_.back()->Plug();
        DeviceNodeInfo info;
        EXPECT_NE(pdo, nullptr);
        if (pdo) {
            pdos_.push_back(pdo);
            ThePnpManager().DeviceOf(pdo, &info);
        }
        return info;
    }
    std::vector<std::shared_ptr<sim::N2Device>> devices_;
    std::vector<PDEVICE_OBJECT> pdos_;
};

// Another package's node for the bulk N-2's most specific id outranks the bulk driver's node; the
// co-installer gives it the worst rank where it is asked, so the bulk driver is installed there.
TEST_P(PackageInstall, BulkDriverWinsAgainstABetterMatchWhereTheCoInstallerIsAsked)
{
    ASSERT_EQ(sim::install::InstallPackage(), STATUS_SUCCESS);
    sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
    DeviceNodeInfo before = Plug(profile);
    ASSERT_FALSE(before.hardwareIds.empty());
    ASSERT_EQ(before.service, sim::install::kBulkService);  // the only candidate
    UsbUnplug(pdos_.back());
    pdos_.pop_back();
    UsbWaitForRemovals();

    DriverNode other;
    other.hardwareId = before.hardwareIds.front();
    other.service = u"othersvc";
    other.classGuid = sim::install::kMediaClass;
    other.className = u"MEDIA";
    other.description = u"USB Audio Device";
    other.manufacturer = u"Other, Ltd.";
    ThePnpManager().AddDriverNode(other);
    DeviceNodeInfo after = Plug(profile);
    if (GetParam().coInstallerAsked) {
        EXPECT_EQ(after.service, sim::install::kBulkService);
        EXPECT_TRUE(after.started);
    } else {
        EXPECT_EQ(after.service, u"othersvc");
        EXPECT_FALSE(after.started);
    }
}

// With the whole package installed every function gets the driver for its transport: the UAC1
// function is isochronous and must not fall to the bulk driver's node.
TEST_P(PackageInstall, EachFunctionIsDrivenByTheDriverForItsTransport)
{
    ASSERT_EQ(sim::install::InstallPackage(), STATUS_SUCCESS);
    struct Case {
        const char *name;
        sim::N2Profile profile;
        const char16_t *service;
    } cases[] = {
        {"iso duplex", sim::N2Profile::IsoDuplex(), sim::install::kIsoService},
        {"uac1", sim::N2Profile::Uac1(false), sim::install::kIsoService},
        {"uac1 continuous", sim::N2Profile::Uac1(true), sim::install::kIsoService},
        {"bulk", sim::N2Profile::BulkSuperSpeed(), sim::install::kBulkService},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceNodeInfo info = Plug(c.profile);
        EXPECT_EQ(info.service, std::u16string(c.service));
        EXPECT_TRUE(info.started);
        UsbUnplug(pdos_.back());
        pdos_.pop_back();
        UsbWaitForRemovals();
    }
}

INSTANTIATE_TEST_SUITE_P(OsVersions, PackageInstall,
                         ::testing::Values(OsCase{"Windows10_1607", OsVersion{10, 0, 14393}, true},
                                           OsCase{"Windows10_22H2", OsVersion{10, 0, 19045}, false}),
                         [](const ::testing::TestParamInfo<OsCase> &i) { return std::string(i.param.name); });

class IntegrationInstall : public MachineTest {};

TEST_F(IntegrationInstall, ControlPanelFindsTheAppletWhichStartsTheInstalledPanelPath)
{
    ASSERT_EQ(sim::install::InstallIntegration(), STATUS_SUCCESS);
    ASSERT_EQ(sim::install::InstallIntegration(), STATUS_SUCCESS);  // twice: one registration
    // A stand-in program where the installation put the control panel: it tells when it starts.
    MapModule(sim::install::kPanelPath, FAKE_PANEL_PATH);
    EXPECT_TRUE(TheRegistry().Exists(sim::install::kTransferModeKey));
    ProcessOptions o;
    o.imagePath = u"C:\\Windows\\System32\\control.exe";
    Process *shell = CreateUserProcess(o);
    int started = 0;
    RunOnThread("control panel", [&] {
        ProcessScope scope(shell);
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers"), 0,
                                KEY_READ, &key),
                  ERROR_SUCCESS);
        WCHAR list[256] = {};
        DWORD size = sizeof(list) - 2 * sizeof(WCHAR), type = 0;
        EXPECT_EQ(RegQueryValueExW(key, TEXT("{4d36e96c-e325-11ce-bfc1-08002be10318}"), nullptr, &type, (LPBYTE)list,
                                   &size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
        EXPECT_EQ(std::u16string(list), u"kestravo_n2_blk_coinst.dll,CoInstallerEntryPoint");
        EXPECT_EQ(list[wcslen(list) + 1], 0);  // one entry

        HANDLE starts = CreateSemaphoreW(nullptr, 0, 100, TEXT("Global\\FakePanelStarts"));
        ControlPanel panel;
        EXPECT_EQ(panel.LoadRegistered(), 1);
        auto items = panel.Items();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].name, u"KESTRAVO N-2 USB Audio Control Panel");
        EXPECT_EQ(panel.Open(0), 0);
        EXPECT_EQ(WaitForSingleObject(starts, 10000), WAIT_OBJECT_0);
        started = 1;
        panel.Close();
        Sleep(100);
        CloseHandle(starts);
    });
    EXPECT_EQ(started, 1);
    sim::install::UninstallIntegration();
    EXPECT_FALSE(TheRegistry().Exists(sim::install::kSetupKey));
    RunOnThread("control panel", [&] {
        ProcessScope scope(shell);
        ControlPanel panel;
        EXPECT_EQ(panel.LoadRegistered(), 0);
    });
    EndUserProcess(shell);
}

}  // namespace
