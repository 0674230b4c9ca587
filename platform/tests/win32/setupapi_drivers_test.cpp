// SetupAPI driver lists, install parameters and selection, the co-installer chain, and the device
// installer that runs it when a device is installed.

#include <algorithm>
#include <ostream>

#include "device_driver.h"
#include "setupapi.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/registry.h"
#include "standin/usermode.h"
#include "win32_test.h"

using namespace standin;
using namespace win32test;

namespace {

// A bus with no behaviour of its own, enough for ThePnpManager().Plug to take a device.
class TestBus : public BusDevice {};

// Every plugged instance shares this device id; an instance path is the id, a backslash and the
// serial.
constexpr const char16_t *kDeviceId = u"USB\\VID_1234&PID_5678";
// Class co-installers are listed here, one multi-string value per class, named by the class GUID
// string.
constexpr const char16_t *kClassCoInstallers = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers";

// Every node belongs to the test class and to provider "Provider". Date and version default to 0,
// so nodes that differ only there tie.
DriverNode Node(const char16_t *hardwareId, const char16_t *service, const char16_t *description,
                const char16_t *manufacturer, ULONGLONG date = 0, ULONGLONG version = 0)
{
    DriverNode n;
    n.hardwareId = hardwareId;
    n.service = service;
    n.classGuid = GUID_WIN32TEST_CLASS;
    n.className = u"MEDIA";
    n.description = description;
    n.manufacturer = manufacturer;
    n.provider = u"Provider";
    n.driverDate = date;
    n.driverVersion = version;
    return n;
}

class DriverNodes : public Win32Test {
protected:
    // The order matters: the base SetUp comes first; "win32test" is registered so nodes naming
    // that service can start; testcoinst.dll is mapped to its System32 path so the class list can
    // load it; debug output is cleared so CoInstallerCalls sees only this test's lines.
    void SetUp() override
    {
        Win32Test::SetUp();
        ResetDriver(false);
        RegisterBuiltinDriver(u"win32test", TestDriverEntry);
        process_ = Track(NewProcess(1));
        MapModule(u"C:\\Windows\\System32\\testcoinst.dll", WIN32_TEST_COINSTALLER_PATH);
        ClearDebugOutput();
    }
    void TearDown() override
    {
        // Each device is unplugged and pending notifications are drained before the leak report,
        // so the report runs after their teardown has finished.
        for (PDEVICE_OBJECT pdo : pdos_) ThePnpManager().Unplug(pdo);
        ThePnpManager().WaitForNotifications();
        EXPECT_EQ(IoLeakReport(), "");
        Win32Test::TearDown();
    }
    PDEVICE_OBJECT Plug(const char16_t *serial)
    {
        DeviceDescription d;
        d.deviceId = kDeviceId;
        d.instanceId = serial;
        // Hardware ids go most specific first and are followed by compatible ids; a node's rank
        // depends on which list it matches and at what position.
        d.hardwareIds = {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"};
        d.compatibleIds = {u"USB\\Class_01&SubClass_01", u"USB\\Class_01"};
        d.description = u"Test audio device";
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(ThePnpManager().Plug(d, std::make_shared<TestBus>(), &pdo), STATUS_SUCCESS);
        // Recorded so that TearDown unplugs it.
        pdos_.push_back(pdo);
        return pdo;
    }
    std::u16string ServiceOf(const char16_t *serial)
    {
        DeviceNodeInfo info;
        EXPECT_TRUE(ThePnpManager().FindDevice(std::u16string(kDeviceId) + u"\\" + serial, &info));
        return info.service;
    }
    // Registers class co-installers for the test class ("module,entry" items).
    void RegisterCoInstallers(std::vector<std::u16string> items)
    {
        // Replaces the class's whole list; each item is "module" or "module,entry".
        TheRegistry().SetMultiString(kClassCoInstallers, GuidToString(GUID_WIN32TEST_CLASS), items);
    }
    void Configure(const char16_t *name, const char16_t *value, DWORD data)
    {
        // A DWORD under SOFTWARE\StandinTest\<name>; the names match the co-installer names in the
        // log lines (First, Second), and the values set their answers.
        TheRegistry().SetDword(std::u16string(u"\\Registry\\Machine\\SOFTWARE\\StandinTest\\") + name, value, data);
    }
    std::vector<std::string> CoInstallerCalls()
    {
        std::vector<std::string> out;
        // rfind at position 0 tests for the prefix, and the line is cut after its last character
        // that is not CR or LF, so "coinst First dif 23 post 0 result 0\r\n" compares without its
        // line break.
        for (auto &l : DebugOutput())
            if (l.rfind("coinst ", 0) == 0) out.push_back(l.substr(0, l.find_last_not_of("\r\n") + 1));
        return out;
    }
    // A set holding the device, with its compatible list built.
    HDEVINFO OpenDevice(const char16_t *serial, SP_DEVINFO_DATA *dev)
    {
        // An empty set with no class; the caller owns it and must destroy it.
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        *dev = {};
        dev->cbSize = sizeof *dev;
        EXPECT_TRUE(SetupDiOpenDeviceInfoW(set, (std::u16string(kDeviceId) + u"\\" + serial).c_str(), nullptr, 0, dev));
        // The Enum, Select and Get calls made later work on this compatible list.
        EXPECT_TRUE(SetupDiBuildDriverInfoList(set, dev, SPDIT_COMPATDRIVER));
        return set;
    }
    struct Listed {
        std::u16string description;
        DWORD rank;
        DWORD flags;
    };
    std::vector<Listed> List(HDEVINFO set, SP_DEVINFO_DATA *dev)
    {
        std::vector<Listed> out;
        // Indexes until enumeration fails, and that failure must be ERROR_NO_MORE_ITEMS; any other
        // error is a fault, not the end of the list.
        for (DWORD i = 0;; ++i) {
            SP_DRVINFO_DATA_V2_W info{};
            info.cbSize = sizeof info;
            if (!SetupDiEnumDriverInfoW(set, dev, SPDIT_COMPATDRIVER, i, &info)) {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
                break;
            }
            SP_DRVINSTALL_PARAMS p{};
            p.cbSize = sizeof p;
            // Rank and flags come from the install parameters, not from the driver info.
            EXPECT_TRUE(SetupDiGetDriverInstallParamsW(set, dev, &info, &p));
            out.push_back({info.Description, p.Rank, p.Flags});
        }
        return out;
    }
    Process *process_;
    std::vector<PDEVICE_OBJECT> pdos_;
};

TEST_F(DriverNodes, CompatibleListRanksHardwareIdMatchesBeforeCompatibleOnesAndEarlierIdsFirst)
{
    auto &pnp = ThePnpManager();
    pnp.AddDriverNode(Node(u"USB\\Class_01", u"generic", u"Generic audio", u"Microsoft"));
    pnp.AddDriverNode(Node(u"USB\\VID_1234&PID_5678", u"win32test", u"Vendor driver", u"Vendor"));
    pnp.AddDriverNode(Node(u"USB\\VID_1234&PID_5678&REV_0100", u"win32test", u"Revision driver", u"Vendor"));
    // This node matches none of the device's ids, so it stays out of the compatible list.
    pnp.AddDriverNode(Node(u"USB\\VID_9999&PID_0001", u"other", u"Unrelated", u"Other"));
    Plug(u"SN1");
    // Plugging installed the best node, the revision match, whose service is win32test.
    EXPECT_EQ(ServiceOf(u"SN1"), u"win32test");
    ProcessScope scope(process_);
    SP_DEVINFO_DATA dev;
    HDEVINFO set = OpenDevice(u"SN1", &dev);
    auto list = List(set, &dev);
    // Ranks traced: a hardware id match costs 0x0100 per position, so REV_0100 at position 0 gives
    // 0x0000 and the plain id at position 1 gives 0x0100; a compatible id adds 0x2000, so
    // USB\Class_01 at position 1 gives 0x2000 + 0x0100 = 0x2100. The lowest rank is listed first.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].description, u"Revision driver");
    EXPECT_EQ(list[0].rank, 0x0000u);
    EXPECT_EQ(list[1].description, u"Vendor driver");
    EXPECT_EQ(list[1].rank, 0x0100u);
    EXPECT_EQ(list[2].description, u"Generic audio");
    EXPECT_EQ(list[2].rank, 0x2100u);
    for (auto &l : list) EXPECT_EQ(l.flags, (DWORD)DNF_COMPATIBLE_DRIVER);
    // The class list holds every node of the class, the unrelated one too.
    SetupDiBuildDriverInfoList(set, nullptr, SPDIT_CLASSDRIVER);
    SP_DRVINFO_DATA_V2_W info{};
    info.cbSize = sizeof info;
    DWORD n = 0;
    while (SetupDiEnumDriverInfoW(set, nullptr, SPDIT_CLASSDRIVER, n, &info)) ++n;
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(info.DriverType, (DWORD)SPDIT_CLASSDRIVER);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DriverNodes, EveryStructureWithAWrongSizeIsRefused)
{
    ThePnpManager().AddDriverNode(Node(u"USB\\VID_1234&PID_5678", u"win32test", u"Vendor driver", u"Vendor"));
    Plug(u"SN1");
    ProcessScope scope(process_);
    SP_DEVINFO_DATA dev;
    HDEVINFO set = OpenDevice(u"SN1", &dev);
    SP_DRVINFO_DATA_V2_W good{};
    good.cbSize = sizeof good;
    ASSERT_TRUE(SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, 0, &good));

    struct Case {
        const char *what;
        std::function<BOOL()> call;
    };
    // Too small (0 and 8) and 8 bytes too large are all refused; only an exact known size passes.
    const DWORD wrongSizes[] = {0, 8, sizeof(SP_DRVINFO_DATA_V2_W) + 8};
    std::vector<Case> cases;
    // The lambdas hold set, dev and good by reference and size by value, so each of the 7 calls
    // runs with each of the 3 sizes: 21 cases.
    for (DWORD size : wrongSizes) {
        cases.push_back({"SP_DRVINFO_DATA to SetupDiEnumDriverInfoW", [&, size] {
                             SP_DRVINFO_DATA_V2_W d{};
                             d.cbSize = size;
                             return SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, 0, &d);
                         }});
        cases.push_back({"SP_DRVINFO_DATA to SetupDiGetDriverInstallParamsW", [&, size] {
                             // A copy of a valid structure, so its size is the only thing wrong.
                             SP_DRVINFO_DATA_V2_W d = good;
                             d.cbSize = size;
                             SP_DRVINSTALL_PARAMS p{};
                             p.cbSize = sizeof p;
                             return SetupDiGetDriverInstallParamsW(set, &dev, &d, &p);
                         }});
        cases.push_back({"SP_DRVINSTALL_PARAMS to SetupDiGetDriverInstallParamsW", [&, size] {
                             SP_DRVINSTALL_PARAMS p{};
                             p.cbSize = size;
                             return SetupDiGetDriverInstallParamsW(set, &dev, &good, &p);
                         }});
        cases.push_back({"SP_DRVINSTALL_PARAMS to SetupDiSetDriverInstallParamsW", [&, size] {
                             SP_DRVINSTALL_PARAMS p{};
                             p.cbSize = size;
                             return SetupDiSetDriverInstallParamsW(set, &dev, &good, &p);
                         }});
        cases.push_back({"SP_DEVINSTALL_PARAMS to SetupDiGetDeviceInstallParamsW", [&, size] {
                             SP_DEVINSTALL_PARAMS_W p{};
                             p.cbSize = size;
                             return SetupDiGetDeviceInstallParamsW(set, &dev, &p);
                         }});
        cases.push_back({"SP_DEVINFO_DATA to SetupDiGetDeviceInstallParamsW", [&, size] {
                             SP_DEVINFO_DATA d = dev;
                             d.cbSize = size;
                             SP_DEVINSTALL_PARAMS_W p{};
                             p.cbSize = sizeof p;
                             return SetupDiGetDeviceInstallParamsW(set, &d, &p);
                         }});
        cases.push_back({"SP_DRVINFO_DATA to SetupDiGetSelectedDriverW", [&, size] {
                             SP_DRVINFO_DATA_V2_W d{};
                             d.cbSize = size;
                             return SetupDiGetSelectedDriverW(set, &dev, &d);
                         }});
    }
    for (auto &c : cases) {
        // Cleared first, so a stale ERROR_INVALID_USER_BUFFER cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER) << c.what;
    }
    // The first version of the driver information is taken, without date and version.
    SP_DRVINFO_DATA_V1_W v1{};
    v1.cbSize = sizeof v1;
    // The V1 structure is accepted at its own size and passed through the newer pointer type.
    EXPECT_TRUE(SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, 0, (PSP_DRVINFO_DATA_W)&v1));
    EXPECT_EQ(std::u16string(v1.Description), u"Vendor driver");
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DriverNodes, InstallParamsWrittenBackAreWhatTheBestDriverChoiceSees)
{
    auto &pnp = ThePnpManager();
    pnp.AddDriverNode(Node(u"USB\\VID_1234&PID_5678", u"win32test", u"Vendor driver", u"Vendor"));
    pnp.AddDriverNode(Node(u"USB\\Class_01", u"generic", u"Old generic", u"Microsoft", 100, 1));
    pnp.AddDriverNode(Node(u"USB\\Class_01", u"generic", u"New generic", u"Microsoft", 200, 1));
    Plug(u"SN1");
    ProcessScope scope(process_);
    SP_DEVINFO_DATA dev;
    HDEVINFO set = OpenDevice(u"SN1", &dev);
    SP_DRVINFO_DATA_V2_W sel{};
    sel.cbSize = sizeof sel;
    // A freshly built list has no selection yet.
    EXPECT_FALSE(SetupDiGetSelectedDriverW(set, &dev, &sel));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DRIVER_SELECTED);

    // The vendor node wins on rank, because its hardware id match (0x0100) beats the compatible
    // matches (0x2100).
    ASSERT_TRUE(SetupDiSelectBestCompatDrv(set, &dev));
    ASSERT_TRUE(SetupDiGetSelectedDriverW(set, &dev, &sel));
    EXPECT_EQ(std::u16string(sel.Description), u"Vendor driver");

    // The vendor node marked bad: of the two tied generic ones, the newer wins.
    SP_DRVINFO_DATA_V2_W info{};
    info.cbSize = sizeof info;
    // Index 0 is the vendor node, since the lowest rank is listed first.
    ASSERT_TRUE(SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, 0, &info));
    SP_DRVINSTALL_PARAMS p{};
    p.cbSize = sizeof p;
    ASSERT_TRUE(SetupDiGetDriverInstallParamsW(set, &dev, &info, &p));
    // Get, add the flag, write back: the other fields stay as they were read, and the next
    // selection skips the node.
    p.Flags |= DNF_BAD_DRIVER;
    ASSERT_TRUE(SetupDiSetDriverInstallParamsW(set, &dev, &info, &p));
    ASSERT_TRUE(SetupDiSelectBestCompatDrv(set, &dev));
    ASSERT_TRUE(SetupDiGetSelectedDriverW(set, &dev, &sel));
    // Both generic nodes rank 0x2100, and the driver date breaks the tie, 200 over 100.
    EXPECT_EQ(std::u16string(sel.Description), u"New generic");

    // A structure the caller filled itself is found by its texts.
    SP_DRVINFO_DATA_V2_W byText{};
    byText.cbSize = sizeof byText;
    byText.DriverType = SPDIT_COMPATDRIVER;
    std::u16string d = u"Old generic", m = u"Microsoft", pr = u"Provider";
    // The texts are copied without terminators; the zero-initialised fields supply them. Together,
    // type, description, manufacturer and provider name the Old generic node.
    std::copy(d.begin(), d.end(), byText.Description);
    std::copy(m.begin(), m.end(), byText.MfgName);
    std::copy(pr.begin(), pr.end(), byText.ProviderName);
    ASSERT_TRUE(SetupDiSetSelectedDriverW(set, &dev, &byText));
    ASSERT_TRUE(SetupDiGetSelectedDriverW(set, &dev, &sel));
    EXPECT_EQ(std::u16string(sel.Description), u"Old generic");
    byText.DriverType = SPDIT_CLASSDRIVER;  // not built
    EXPECT_FALSE(SetupDiSetSelectedDriverW(set, &dev, &byText));

    // Every node excluded: nothing to choose.
    for (DWORD i = 0; SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, i, &info); ++i) {
        ASSERT_TRUE(SetupDiGetDriverInstallParamsW(set, &dev, &info, &p));
        p.Flags |= DNF_BAD_DRIVER;
        ASSERT_TRUE(SetupDiSetDriverInstallParamsW(set, &dev, &info, &p));
    }
    EXPECT_FALSE(SetupDiSelectBestCompatDrv(set, &dev));
    // With every node marked bad, selection fails and gives the reason through the last error.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_COMPAT_DRIVERS);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DriverNodes, ClassInstallerCallsCoInstallersInOrderThenTheirPostProcessingInReverse)
{
    ThePnpManager().AddDriverNode(Node(u"USB\\VID_1234&PID_5678", u"win32test", u"Vendor driver", u"Vendor"));
    Plug(u"SN1");
    // Three entries: testcoinst.dll with no entry name, that module's SecondEntry, and a module
    // that cannot be loaded; the log shows only First and Second, so the chain passes over the
    // unloadable one.
    RegisterCoInstallers({u"testcoinst.dll", u"testcoinst.dll,SecondEntry", u"missing.dll,CoInstallerEntryPoint"});
    // Both co-installers ask for post-processing, and Second's post-processing answers
    // ERROR_ACCESS_DENIED (5).
    Configure(u"First", u"Answer", ERROR_DI_POSTPROCESSING_REQUIRED);
    Configure(u"Second", u"Answer", ERROR_DI_POSTPROCESSING_REQUIRED);
    Configure(u"Second", u"PostAnswer", ERROR_ACCESS_DENIED);
    ProcessScope scope(process_);
    SP_DEVINFO_DATA dev;
    HDEVINFO set = OpenDevice(u"SN1", &dev);
    // Cleared after OpenDevice, so only the calls made for this request are compared.
    ClearDebugOutput();
    // The second co-installer's post-processing turns the result into a failure; the first one,
    // called after it, is told so and answers NO_ERROR, which stands.
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &dev));
    // dif 23 is DIF_SELECTBESTCOMPATDRV. Pre-processing runs First then Second, the default
    // handler runs, then post-processing runs Second then First; First's post line shows result 5,
    // Second's error.
    EXPECT_EQ(CoInstallerCalls(), (std::vector<std::string>{"coinst First dif 23 post 0 result 0",
                                                            "coinst Second dif 23 post 0 result 0",
                                                            "coinst Second dif 23 post 1 result 0",
                                                            "coinst First dif 23 post 1 result 5"}));
    // The default handler selected the best driver.
    SP_DRVINFO_DATA_V2_W sel{};
    sel.cbSize = sizeof sel;
    EXPECT_TRUE(SetupDiGetSelectedDriverW(set, &dev, &sel));

    // A co-installer's error ends the chain and is the request's result.
    Configure(u"First", u"Answer", ERROR_ACCESS_DENIED);
    ClearDebugOutput();
    // dif 2 is DIF_INSTALLDEVICE; First's refusal stops the chain before Second and before the
    // default handler.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &dev));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(CoInstallerCalls(), (std::vector<std::string>{"coinst First dif 2 post 0 result 0"}));
    // The co-installer module is not left loaded once the calls return.
    EXPECT_EQ(ModuleLoadCount(u"C:\\Windows\\System32\\testcoinst.dll"), 0);
    SetupDiDestroyDeviceInfoList(set);
}

// One OS version per case: whether installation asks the co-installer and which service the device
// ends up with.
struct InstallCase {
    const char *name;
    OsVersion os;
    bool coInstallerAsked;
    const char16_t *service;
};
// Test names and failure messages show the case by its name.
void PrintTo(const InstallCase &c, std::ostream *os) { *os << c.name; }

// Options() builds each machine with the case's OS version; the rest is the DriverNodes fixture.
class DeviceInstallation : public DriverNodes, public ::testing::WithParamInterface<InstallCase> {
protected:
    MachineOptions Options() override
    {
        MachineOptions o;
        o.os = GetParam().os;
        return o;
    }
};

// A co-installer that demotes the vendor's node changes the choice only where Windows asks it.
TEST_P(DeviceInstallation, CoInstallersChooseOnlyWhereWindowsSendsTheRequest)
{
    auto &pnp = ThePnpManager();
    // The vendor node matches a hardware id and wins on rank unless demoted; the generic node,
    // service win32test, is what remains when it is.
    pnp.AddDriverNode(Node(u"USB\\VID_1234&PID_5678", u"vendorsvc", u"Vendor driver", u"Vendor"));
    pnp.AddDriverNode(Node(u"USB\\Class_01", u"win32test", u"Generic audio", u"Microsoft"));
    RegisterCoInstallers({u"testcoinst.dll"});
    // A string value for First that names the manufacturer to demote.
    TheRegistry().SetString(u"\\Registry\\Machine\\SOFTWARE\\StandinTest\\First", u"Demote", u"Vendor");
    Plug(u"SN1");
    EXPECT_EQ(ServiceOf(u"SN1"), GetParam().service);
    auto calls = CoInstallerCalls();
    // Where asked, the co-installer takes part in the choice (dif 23) and then in the installation
    // (dif 2), and its demotion makes win32test the service.
    if (GetParam().coInstallerAsked) {
        EXPECT_EQ(calls, (std::vector<std::string>{"coinst First dif 23 post 0 result 0", "coinst First dif 2 post 0 result 0"}));
    } else {
        EXPECT_TRUE(calls.empty());
    }
    // Plugged again with the same candidates: the installed choice stands, nobody is asked.
    ThePnpManager().Unplug(pdos_.back());
    pdos_.pop_back();
    ClearDebugOutput();
    Plug(u"SN1");
    EXPECT_EQ(ServiceOf(u"SN1"), GetParam().service);
    EXPECT_TRUE(CoInstallerCalls().empty());
    // The module is not even loaded, because the stored choice needs no co-installer.
    EXPECT_EQ(ModuleLoadCount(u"C:\\Windows\\System32\\testcoinst.dll"), 0);
}

// The cases split between build 14393, where co-installers are asked, and 15063, where they are
// not; the name generator makes each case's name the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    OsVersions, DeviceInstallation,
    ::testing::Values(InstallCase{"Windows7", OsVersion{6, 1, 7601}, true, u"win32test"},
                      InstallCase{"Windows10_1607", OsVersion{10, 0, 14393}, true, u"win32test"},
                      InstallCase{"Windows10_1703", OsVersion{10, 0, 15063}, false, u"vendorsvc"},
                      InstallCase{"Windows11", OsVersion{10, 0, 22631}, false, u"vendorsvc"}),
    [](const ::testing::TestParamInfo<InstallCase> &i) { return std::string(i.param.name); });

TEST_F(DriverNodes, AFailingCoInstallerLeavesTheDeviceWithoutDriver)
{
    // Build 14393 is a version whose installations ask co-installers, as the parameterised cases
    // show.
    M().SetOsVersion(OsVersion{10, 0, 14393});
    ThePnpManager().AddDriverNode(Node(u"USB\\VID_1234&PID_5678", u"win32test", u"Vendor driver", u"Vendor"));
    RegisterCoInstallers({u"testcoinst.dll"});
    // The co-installer refuses the request, so the installation fails.
    Configure(u"First", u"Answer", ERROR_ACCESS_DENIED);
    Plug(u"SN1");
    DeviceNodeInfo info;
    ASSERT_TRUE(ThePnpManager().FindDevice(std::u16string(kDeviceId) + u"\\SN1", &info));
    // The device is present but neither started nor given a service.
    EXPECT_FALSE(info.started);
    EXPECT_TRUE(info.service.empty());
    // Once the co-installer lets it through, a restart installs the device.
    Configure(u"First", u"Answer", NO_ERROR);
    // Restart runs the installation again, and the co-installer now answers NO_ERROR.
    EXPECT_EQ(ThePnpManager().Restart(pdos_.back()), STATUS_SUCCESS);
    EXPECT_EQ(ServiceOf(u"SN1"), u"win32test");
}

}  // namespace
