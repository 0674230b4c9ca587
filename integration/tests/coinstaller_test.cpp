// The device co-installer, loaded as device installation loads it, over driver-node lists of a
// simulated device: which nodes it demotes, what it answers, what it traces, and the driver that
// device installation then chooses.

#include <functional>
#include <ostream>

#include "coinstaller.h"
#include "machine_test.h"
#include "setupapi.h"
#include "standin/pnp.h"
#include "standin/registry.h"
#include "standin/usermode.h"
#include "wpptrace.h"

using namespace standin;

namespace {

// {4d36e96c-e325-11ce-bfc1-08002be10318}
DEFINE_GUID(GUID_MEDIA_CLASS, 0x4d36e96c, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);
// {36fc9e60-c465-11cf-8056-444553540000}
DEFINE_GUID(GUID_USB_CLASS, 0x36fc9e60, 0xc465, 0x11cf, 0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
// Provider the trace test enables and filters records by.
const GUID kCoInstallerTrace = {0x32A34D30, 0x846B, 0x451B, {0xAF, 0x39, 0xD8, 0x26, 0x8B, 0x04, 0xD9, 0xC3}};

constexpr const char16_t *kDeviceId = u"USB\\VID_2A39&PID_0001";
// The device id and instance id joined; it must agree with what Plug registers.
constexpr const char16_t *kInstance = u"USB\\VID_2A39&PID_0001\\N2SN0001";
constexpr const char16_t *kOwnDescription = u"KESTRAVO N-2 USB Audio (Bulk)";
// Same text as OWN_DRIVER_MANUFACTURER, so nodes built with it match the package's maker.
constexpr const char16_t *kOwnMaker = u"QMB,Inc.";

// An empty bus device, passed to Plug.
class TestBus : public BusDevice {};

// Builds a driver node. Only the media and USB classes are named, and the provider is set to the
// manufacturer.
DriverNode Node(const char16_t *hardwareId, const char16_t *service, const char16_t *description,
                const char16_t *manufacturer, const GUID &cls = GUID_MEDIA_CLASS)
{
    DriverNode n;
    n.hardwareId = hardwareId;
    n.service = service;
    n.classGuid = cls;
    n.className = cls == GUID_MEDIA_CLASS ? u"MEDIA" : u"USB";
    n.description = description;
    n.manufacturer = manufacturer;
    n.provider = manufacturer;
    return n;
}

// The package's bulk node, the package's isochronous node and a generic class driver.
DriverNode OwnBulk(const char16_t *id = u"USB\\VID_2A39&PID_0001") { return Node(id, u"KESTRAVO_N2_BLK", kOwnDescription, kOwnMaker); }
// Matches the device's first, more specific hardware id, so it is listed and ranked ahead of
// OwnBulk.
DriverNode OwnIso(const char16_t *id = u"USB\\VID_2A39&PID_0001&REV_0100")
{
    return Node(id, u"KESTRAVO_N2", u"KESTRAVO N-2 USB Audio (Isoch)", kOwnMaker);
}
// Matches only a compatible id of the device, so it ranks behind both of the package's nodes.
DriverNode Generic() { return Node(u"USB\\Class_01", u"usbaudio", u"USB Audio Device", u"Microsoft"); }

class CoInstaller : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // Maps the built co-installer to the System32 path that device installation loads from.
        MapModule(u"C:\\Windows\\System32\\kestravo_n2_blk_coinst.dll", COINSTALLER_PATH);
        ProcessOptions o;
        // A drvinst.exe process in session 0, running as LocalSystem with administrator rights,
        // hosts each Run.
        o.imagePath = u"C:\\Windows\\System32\\drvinst.exe";
        o.sessionId = 0;
        o.userSid = kLocalSystem;
        o.admin = true;
        process_ = CreateUserProcess(o);
    }
    void TearDown() override
    {
        // Each plugged device is unplugged, and its notifications are drained before the process
        // ends.
        for (PDEVICE_OBJECT pdo : pdos_) ThePnpManager().Unplug(pdo);
        ThePnpManager().WaitForNotifications();
        EndUserProcess(process_);
        MachineTest::TearDown();
    }
    void Plug()
    {
        DeviceDescription d;
        d.deviceId = kDeviceId;
        d.instanceId = u"N2SN0001";
        // Hardware ids are given most specific first; the compatible-list order and the ranks
        // follow this order.
        d.hardwareIds = {u"USB\\VID_2A39&PID_0001&REV_0100", u"USB\\VID_2A39&PID_0001"};
        d.compatibleIds = {u"USB\\Class_01&SubClass_01&Prot_20", u"USB\\Class_01"};
        d.description = u"KESTRAVO N-2";
        PDEVICE_OBJECT pdo = nullptr;
        ASSERT_EQ(ThePnpManager().Plug(d, std::make_shared<TestBus>(), &pdo), STATUS_SUCCESS);
        pdos_.push_back(pdo);
    }
    void Install(const std::vector<DriverNode> &nodes)
    {
        // Nodes are added before Plug, so the driver choice made when the device arrives already
        // sees them.
        for (auto &n : nodes) ThePnpManager().AddDriverNode(n);
    }
    // Calls the co-installer's entry point, loaded from its module, on the device's compatible list
    // (or the class list of a set without an element); returns the ranks afterwards by description
    // and manufacturer.
    struct Ranked {
        std::u16string description;
        std::u16string manufacturer;
        DWORD rank;
        bool operator==(const Ranked &) const = default;
    };
    std::vector<Ranked> Run(DI_FUNCTION dif, DWORD *answer, bool withElement = true)
    {
        ProcessScope scope(process_);
        // Without an element, the set is made for the media class, so the class driver list holds
        // only media-class nodes.
        HDEVINFO set = SetupDiCreateDeviceInfoList(withElement ? nullptr : &GUID_MEDIA_CLASS, nullptr);
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        PSP_DEVINFO_DATA element = withElement ? &dev : nullptr;
        if (withElement) {
            EXPECT_TRUE(SetupDiOpenDeviceInfoW(set, kInstance, nullptr, 0, &dev));
        }
        // The list type must match the one enumerated afterwards.
        EXPECT_TRUE(SetupDiBuildDriverInfoList(set, element, withElement ? SPDIT_COMPATDRIVER : SPDIT_CLASSDRIVER));
        // Loaded by name; SetUp mapped the module to its System32 path.
        HMODULE m = LoadLibraryW(TEXT("kestravo_n2_blk_coinst.dll"));
        EXPECT_NE(m, nullptr);
        auto entry = (PCOINSTALLER_PROC)GetProcAddress(m, "CoInstallerEntryPoint");
        EXPECT_NE(entry, nullptr);
        // A zeroed context, so the entry point is called as in a first pass with no
        // post-processing data.
        COINSTALLER_CONTEXT_DATA context{};
        *answer = entry ? entry(dif, set, element, &context) : 0xFFFFFFFF;
        // The ranks live in the device info set, which outlives the module, so they are read after
        // unloading it.
        FreeLibrary(m);
        std::vector<Ranked> out;
        DWORD type = withElement ? SPDIT_COMPATDRIVER : SPDIT_CLASSDRIVER;
        // Enumerates by index until SetupDiEnumDriverInfoW fails at the end of the list.
        for (DWORD i = 0;; ++i) {
            SP_DRVINFO_DATA_V2_W info{};
            info.cbSize = sizeof info;
            if (!SetupDiEnumDriverInfoW(set, element, type, i, &info)) break;
            SP_DRVINSTALL_PARAMS p{};
            p.cbSize = sizeof p;
            EXPECT_TRUE(SetupDiGetDriverInstallParamsW(set, element, &info, &p));
            out.push_back({info.Description, info.MfgName, p.Rank});
        }
        SetupDiDestroyDeviceInfoList(set);
        return out;
    }
    // The service of the driver that device installation chose for the plugged device.
    std::u16string ChosenService()
    {
        DeviceNodeInfo info;
        EXPECT_TRUE(ThePnpManager().FindDevice(kInstance, &info));
        return info.service;
    }
    Process *process_ = nullptr;
    std::vector<PDEVICE_OBJECT> pdos_;
};

struct WalkCase {
    const char *name;
    std::vector<DriverNode> nodes;
    // Expected ranks after the call, one per candidate in list order.
    std::vector<DWORD> ranksAfter;  // in list order
};
// Test names and failure messages show the case by its name.
void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

class CoInstallerWalk : public CoInstaller, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(CoInstallerWalk, DemotesEveryOtherNodeOnlyWhenThePackagesBulkNodeIsACandidate)
{
    Install(GetParam().nodes);
    Plug();
    // Preset so that an answer the entry point never wrote would show as a failure.
    DWORD answer = 0xDEAD;
    auto ranks = Run(DIF_SELECTBESTCOMPATDRV, &answer);
    EXPECT_EQ(answer, (DWORD)NO_ERROR);
    ASSERT_EQ(ranks.size(), GetParam().ranksAfter.size());
    for (size_t i = 0; i < ranks.size(); ++i)
        EXPECT_EQ(ranks[i].rank, GetParam().ranksAfter[i]) << "node " << i;
}

// The value of WORST_DRIVER_RANK.
constexpr DWORD kWorst = 0xFFFFFFFF;

INSTANTIATE_TEST_SUITE_P(
    DriverNodeLists, CoInstallerWalk,
    ::testing::Values(
        // List order: the device's ids in turn (hardware ids first), nodes in installation order.
        WalkCase{"OwnAndTwoForeign", {OwnIso(), OwnBulk(), Generic()}, {kWorst, 0x0100, kWorst}},
        WalkCase{"OwnListedFirst", {OwnBulk(u"USB\\VID_2A39&PID_0001&REV_0100"), Generic()}, {0x0000, kWorst}},
        WalkCase{"OnlyForeign", {OwnIso(), Generic()}, {0x0000, 0x2100}},
        WalkCase{"OnlyOwn", {OwnBulk()}, {0x0100}},
        WalkCase{"MakerWithASpace",
                 {OwnIso(), Node(u"USB\\VID_2A39&PID_0001", u"KESTRAVO_N2_BLK", kOwnDescription, u"QMB, Inc.")},
                 {0x0000, 0x0100}},
        WalkCase{"MakerInOtherCase",
                 {OwnIso(), Node(u"USB\\VID_2A39&PID_0001", u"KESTRAVO_N2_BLK", kOwnDescription, u"qmb,inc.")},
                 {0x0000, 0x0100}},
        WalkCase{"DescriptionInOtherCase",
                 {OwnIso(), Node(u"USB\\VID_2A39&PID_0001", u"KESTRAVO_N2_BLK", u"Kestravo N-2 USB Audio (Bulk)", kOwnMaker)},
                 {0x0000, 0x0100}},
        WalkCase{"DescriptionWithTrailingText",
                 {OwnIso(), Node(u"USB\\VID_2A39&PID_0001", u"KESTRAVO_N2_BLK", u"KESTRAVO N-2 USB Audio (Bulk) 2", kOwnMaker)},
                 {0x0000, 0x0100}},
        WalkCase{"NoCandidates", {}, {}}),
    [](const ::testing::TestParamInfo<WalkCase> &i) { return std::string(i.param.name); });

TEST_F(CoInstaller, AnswersEveryOtherRequestWithNoErrorAndChangesNothing)
{
    Install({OwnIso(), OwnBulk(), Generic()});
    Plug();
    // Includes an unknown code. Each Run builds a fresh set, so every code is checked against the
    // original ranks.
    const DI_FUNCTION codes[] = {DIF_INSTALLDEVICE, DIF_ALLOW_INSTALL,      DIF_INSTALLDEVICEFILES,
                                 DIF_REGISTER_COINSTALLERS, DIF_INSTALLINTERFACES, DIF_REMOVE,
                                 DIF_PROPERTYCHANGE, DIF_SELECTDEVICE,       0x7777};
    for (DI_FUNCTION dif : codes) {
        DWORD answer = 0xDEAD;
        auto ranks = Run(dif, &answer);
        EXPECT_EQ(answer, (DWORD)NO_ERROR) << dif;
        ASSERT_EQ(ranks.size(), 3u);
        EXPECT_EQ(ranks[0].rank, 0x0000u) << dif;
        EXPECT_EQ(ranks[1].rank, 0x0100u) << dif;
        EXPECT_EQ(ranks[2].rank, 0x2100u) << dif;
    }
}

TEST_F(CoInstaller, WithoutAnElementWalksTheClassList)
{
    // The root hub is a USB-class node, so it is left out of the media class list.
    Install({OwnIso(), OwnBulk(), Node(u"USB\\ROOT_HUB30", u"usbhub3", u"USB Root Hub", u"Microsoft", GUID_USB_CLASS)});
    DWORD answer = 0xDEAD;
    auto ranks = Run(DIF_SELECTBESTCOMPATDRV, &answer, false);
    EXPECT_EQ(answer, (DWORD)NO_ERROR);
    // The class list of the media class: the package's two nodes, the isochronous one demoted.
    ASSERT_EQ(ranks.size(), 2u);
    EXPECT_EQ(ranks[0], (Ranked{u"KESTRAVO N-2 USB Audio (Isoch)", kOwnMaker, kWorst}));
    EXPECT_EQ(ranks[1], (Ranked{kOwnDescription, kOwnMaker, 0}));
}

TEST_F(CoInstaller, TracesEachNodeWithItsDateAndVersionAndNoFailure)
{
    DriverNode own = OwnBulk();
    SYSTEMTIME when{};
    when.wYear = 2024;
    when.wMonth = 3;
    when.wDay = 5;
    when.wHour = 22;
    when.wMinute = 30;
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&when, &ft));
    // The FILETIME halves are joined with the high half first, forming the 64-bit driver date.
    own.driverDate = ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    // Four 16-bit parts, with the first part in the top bits, are read back in the trace as
    // 6.2.9200.16384.
    own.driverVersion = (6ULL << 48) | (2ULL << 32) | (9200ULL << 16) | 16384;
    Install({OwnIso(), own});
    Plug();
    // Enabled at verbose level before the records are cleared, so only this run's records remain.
    trace::EnableProvider(kCoInstallerTrace, 0x1, TRACE_LEVEL_VERBOSE);
    trace::ClearRecords();
    DWORD answer;
    Run(DIF_SELECTBESTCOMPATDRV, &answer);
    std::vector<std::string> texts;
    for (size_t i = 0; i < trace::RecordCount(); ++i) {
        trace::Record r = trace::RecordAt(i);
        // Records from other providers are skipped.
        if (!IsEqualGUID(r.provider, kCoInstallerTrace)) continue;
        EXPECT_NE(r.level, TRACE_LEVEL_ERROR) << r.text;  // a wrong structure size would show here
        texts.push_back(r.text);
    }
    auto has = [&](const std::string &part) {
        for (auto &t : texts)
            if (t.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("description \"KESTRAVO N-2 USB Audio (Bulk)\" manufacturer \"QMB,Inc.\""));
    EXPECT_TRUE(has("date Tuesday, March 5, 2024 10:30:00 PM version 6.2.9200.16384"));
    EXPECT_TRUE(has("rank 0x00000100"));
    EXPECT_TRUE(has("demoted \"KESTRAVO N-2 USB Audio (Isoch)\""));
    trace::DisableProvider(kCoInstallerTrace);
}

TEST_F(CoInstaller, WalkHelpersReportBadArgumentsAndTheErrorThatEndedTheWalk)
{
    SP_DRVINFO_DATA_V2_W own{};
    own.cbSize = sizeof own;
    std::u16string d = kOwnDescription, m = kOwnMaker;
    // Copied without a terminator; the struct was zeroed, so both strings are still ended.
    std::copy(d.begin(), d.end(), own.Description);
    std::copy(m.begin(), m.end(), own.MfgName);
    SP_DRVINSTALL_PARAMS p{};
    // A null context is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(MarkOwnDriverPresent(nullptr, nullptr, &own, &p, nullptr), (DWORD)ERROR_INVALID_PARAMETER);
    DWORD flag = 0;
    // With a flag to set, the flag becomes 1 and the call returns 0.
    EXPECT_EQ(MarkOwnDriverPresent(nullptr, nullptr, &own, &p, &flag), 0u);
    EXPECT_EQ(flag, 1u);
    // EnumDriverNodes makes its SetupAPI calls inside the installer process.
    ProcessScope scope(process_);
    int calls = 0;
    auto count = [](HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_V2_W, PSP_DRVINSTALL_PARAMS, PVOID c) -> DWORD {
        ++*static_cast<int *>(c);
        return 0;
    };
    // An address that is not a device info set ends the walk with ERROR_INVALID_HANDLE before any
    // callback runs.
    EXPECT_EQ(EnumDriverNodes((HDEVINFO)&calls, nullptr, count, &calls), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(calls, 0);
}

struct ChoiceCase {
    const char *name;
    OsVersion os;
    const char16_t *service;
};
// Test names and failure messages show the case by its name.
void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << c.name; }

// Runs the co-installer fixture on a machine with the case's OS version.
class DriverChoice : public CoInstaller, public ::testing::WithParamInterface<ChoiceCase> {
protected:
    MachineOptions Options() override
    {
        MachineOptions o;
        o.os = GetParam().os;
        return o;
    }
};

// A device offered both of the package's drivers (the isochronous node matches its more specific id)
// gets the bulk-mode driver where Windows asks the co-installer; from Windows 10 1703 on, ranking
// alone decides.
TEST_P(DriverChoice, BulkDriverChosenWhereWindowsAsksTheCoInstaller)
{
    // Registers the co-installer for the media class, so device installation calls it when the
    // device is plugged.
    TheRegistry().SetMultiString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers",
                                 GuidToString(GUID_MEDIA_CLASS), {u"kestravo_n2_blk_coinst.dll,CoInstallerEntryPoint"});
    Install({OwnIso(), OwnBulk(), Generic()});
    Plug();
    EXPECT_EQ(ChosenService(), GetParam().service);
    // Device installation has unloaded the module once the device is installed.
    EXPECT_EQ(ModuleLoadCount(u"C:\\Windows\\System32\\kestravo_n2_blk_coinst.dll"), 0);
}

// Windows 8.1 and Windows 10 1607 choose the bulk service; Windows 10 1703 and later choose the
// isochronous one.
INSTANTIATE_TEST_SUITE_P(OsVersions, DriverChoice,
                         ::testing::Values(ChoiceCase{"Windows8_1", OsVersion{6, 3, 9600}, u"KESTRAVO_N2_BLK"},
                                           ChoiceCase{"Windows10_1607", OsVersion{10, 0, 14393}, u"KESTRAVO_N2_BLK"},
                                           ChoiceCase{"Windows10_1703", OsVersion{10, 0, 15063}, u"KESTRAVO_N2"},
                                           ChoiceCase{"Windows10_22H2", OsVersion{10, 0, 19045}, u"KESTRAVO_N2"}),
                         [](const ::testing::TestParamInfo<ChoiceCase> &i) { return std::string(i.param.name); });

}  // namespace
