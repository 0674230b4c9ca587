// The mode drivers registered as regsvr32 registers them (module loaded into a process, export
// called), in a 32-bit and in a 64-bit process: what lands in which registry view, byte for byte, what
// a second registration keeps, what a stale entry loses, and what unregistration removes.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include <objbase.h>

#include "machine_test.h"
#include "mode_registration.h"
#include "sim/install/package_install.h"
#include <iasiodrv.h>
#include "standin/registry.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

// One mode driver as the tests see it. The name is written both as the CLSID's default value and
// as the subkey under the maker's key.
struct ModeDriver {
    const char *label;
    const char16_t *windowsPath;
    const char *hostPath;
    const char16_t *clsidText;
    const char16_t *name;
};

// The isochronous path is upper case. The checks compare InprocServer32 with Lower(windowsPath),
// so they show the registration writes the path lower-cased whatever case the module was loaded
// by.
const ModeDriver kIso = {"iso", u"C:\\Windows\\SysWOW64\\KESTRAVO_N2_ASIO_ISO.dll", ISO_ASIO_MODULE_PATH,
                         u"{3EE94DBE-2A02-4137-B151-1F736AEB8F65}", u"KESTRAVO N-2 USB Audio (Isoch)"};
const ModeDriver kBulk = {"bulk", u"C:\\Windows\\SysWOW64\\kestravo_n2_asio_blk.dll", BLK_ASIO_MODULE_PATH,
                          u"{809FC08C-D4D9-4B1C-A133-AA41130D880D}", u"KESTRAVO N-2 USB Audio (Bulk)"};

// A registry view. wow64 picks the 32-bit regsvr32 and the WOW6432Node keys; the other* fields
// name the keys of the opposite view, which must stay absent.
struct View {
    const char *label;
    bool wow64;
    const char16_t *classes;  // where HKEY_CLASSES_ROOT\CLSID lands
    const char16_t *maker;    // where HKEY_LOCAL_MACHINE\SOFTWARE\QMB lands
    const char16_t *otherClasses;
    const char16_t *otherMaker;
};

const View k32 = {"32bit", true, u"\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID\\",
                  u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\QMB", u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\",
                  u"\\Registry\\Machine\\SOFTWARE\\QMB"};
const View k64 = {"64bit", false, u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\",
                  u"\\Registry\\Machine\\SOFTWARE\\QMB", u"\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID\\",
                  u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\QMB"};

void PrintTo(const View &v, std::ostream *os) { *os << v.label; }

// One pairing of driver and view. It holds copies, so name pointers stay those of kIso or kBulk.
struct Case {
    ModeDriver driver;
    View view;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.driver.label << "_" << c.view.label; }

// The bytes a REG_SZ holds when written with its terminator.
std::vector<uint8_t> SzBytes(const std::u16string &text)
{
    // UTF-16 text takes two bytes per character plus a zero character. For example, "abcd" gives
    // 10 bytes, the last two zero.
    std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}

// Lower-cases ASCII letters only; other characters pass through.
std::u16string Lower(std::u16string s)
{
    for (auto &c : s)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return s;
}

class ModeRegistration : public MachineTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // Both modules are mapped in every test, so the tests that register the other driver can
        // load it too.
        MapModule(kIso.windowsPath, kIso.hostPath);
        MapModule(kBulk.windowsPath, kBulk.hostPath);
    }

    // Runs body on a thread of a new process of the view's bitness, as an elevated installer.
    void InProcess(bool wow64, const std::function<void()> &body)
    {
        // Each body runs in a new process whose bitness decides which registry view its writes
        // land in.
        ProcessOptions o;
        o.imagePath = wow64 ? u"C:\\Windows\\SysWOW64\\regsvr32.exe" : u"C:\\Windows\\System32\\regsvr32.exe";
        o.wow64 = wow64;
        o.admin = true;
        Process *p = CreateUserProcess(o);
        RunOnThread("regsvr32", [&] {
            ProcessScope scope(p);
            body();
        });
        EndUserProcess(p);
    }

    // Loads the module, calls the export and unloads it.
    HRESULT CallExport(const ModeDriver &d, bool wow64, const char *exportName)
    {
        // Stays E_UNEXPECTED when an ASSERT inside the lambda fails, since that returns only from
        // the lambda.
        HRESULT hr = E_UNEXPECTED;
        InProcess(wow64, [&] {
            HMODULE m = LoadLibraryW(d.windowsPath);
            ASSERT_NE(m, nullptr);
            auto fn = (HRESULT(STDAPICALLTYPE *)(void))GetProcAddress(m, exportName);
            ASSERT_NE(fn, nullptr) << exportName;
            hr = fn();
            FreeLibrary(m);
        });
        return hr;
    }

    // With the key missing, an empty RegistryValue comes back, so ExpectSz fails on its type
    // rather than crashing.
    static RegistryValue Value(const std::u16string &key, const std::u16string &name)
    {
        RegistryValue v;
        KeyRef k;
        if (NT_SUCCESS(TheRegistry().OpenKey(key, &k))) TheRegistry().QueryValue(k, name, &v);
        return v;
    }

    static void ExpectSz(const std::u16string &key, const std::u16string &name, const std::u16string &text)
    {
        RegistryValue v = Value(key, name);
        EXPECT_EQ(v.type, (ULONG)REG_SZ) << StandinNarrow(key.c_str()) << " " << StandinNarrow(name.c_str());
        // The data is compared byte for byte, so a value written without its terminator fails
        // here.
        EXPECT_EQ(v.data, SzBytes(text)) << StandinNarrow(key.c_str()) << " " << StandinNarrow(name.c_str())
                                         << ": written with its terminator";
    }
};

TEST_P(ModeRegistration, RegisterWritesTheViewOfTheProcessWithTerminatedStringsAndUnregisterRemovesThem)
{
    const ModeDriver &d = GetParam().driver;
    const View &v = GetParam().view;
    // The classes prefix already ends in a backslash; the maker key needs one added before the
    // name.
    const std::u16string clsidKey = std::u16string(v.classes) + d.clsidText;
    const std::u16string driverKey = std::u16string(v.maker) + u"\\" + d.name;

    ASSERT_EQ(CallExport(d, v.wow64, "DllRegisterServer"), S_OK);
    ExpectSz(clsidKey, u"", d.name);
    ExpectSz(clsidKey + u"\\InprocServer32", u"", Lower(d.windowsPath));
    ExpectSz(clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment");
    ExpectSz(driverKey, u"CLSID", d.clsidText);
    ExpectSz(driverKey, u"Description", d.name);
    // Registering in one view must leave both keys of the other view absent.
    EXPECT_FALSE(TheRegistry().Exists(std::u16string(v.otherClasses) + d.clsidText)) << "the other view is untouched";
    EXPECT_FALSE(TheRegistry().Exists(std::u16string(v.otherMaker) + u"\\" + d.name));

    ASSERT_EQ(CallExport(d, v.wow64, "DllUnregisterServer"), S_OK);
    EXPECT_FALSE(TheRegistry().Exists(clsidKey));
    EXPECT_FALSE(TheRegistry().Exists(driverKey));
    // Unregistration removes only the driver's own subkey, not the maker's key above it.
    EXPECT_TRUE(TheRegistry().Exists(v.maker)) << "the maker's key stays";
    // A second unregistration, with nothing left, still answers S_OK.
    EXPECT_EQ(CallExport(d, v.wow64, "DllUnregisterServer"), S_OK) << "nothing left to remove";
}

TEST_P(ModeRegistration, SecondRegistrationKeepsTheComEntriesAndRewritesTheDriverKey)
{
    const ModeDriver &d = GetParam().driver;
    const View &v = GetParam().view;
    const std::u16string clsidKey = std::u16string(v.classes) + d.clsidText;
    const std::u16string driverKey = std::u16string(v.maker) + u"\\" + d.name;
    ASSERT_EQ(CallExport(d, v.wow64, "DllRegisterServer"), S_OK);
    // The marker under the CLSID survives re-registration, while the subkey planted under the
    // driver key must disappear.
    TheRegistry().SetString(clsidKey, u"Marker", u"kept");
    TheRegistry().SetString(driverKey + u"\\Old", u"Marker", u"dropped");
    ASSERT_EQ(CallExport(d, v.wow64, "DllRegisterServer"), S_OK);
    EXPECT_EQ(Value(clsidKey, u"Marker").type, (ULONG)REG_SZ) << "COM entries of this module are left alone";
    EXPECT_FALSE(TheRegistry().Exists(driverKey + u"\\Old")) << "the driver key is written anew";
    ExpectSz(driverKey, u"CLSID", d.clsidText);
    ExpectSz(driverKey, u"Description", d.name);
}

TEST_P(ModeRegistration, AStaleEntryForAnotherFileIsReplacedWithAllItsSubkeys)
{
    const ModeDriver &d = GetParam().driver;
    const View &v = GetParam().view;
    const std::u16string clsidKey = std::u16string(v.classes) + d.clsidText;
    // An InprocServer32 naming a different file marks the entry as stale. Registration then
    // removes the CLSID key with every level below, including "Extra\Deeper\Deepest", and writes
    // it fresh.
    TheRegistry().SetString(clsidKey + u"\\InprocServer32", u"", u"c:\\old\\place\\driver.dll");
    TheRegistry().SetString(clsidKey + u"\\Extra\\Deeper\\Deepest", u"x", u"y");
    TheRegistry().SetString(clsidKey + u"\\Extra\\Second", u"x", u"y");
    ASSERT_EQ(CallExport(d, v.wow64, "DllRegisterServer"), S_OK);
    EXPECT_FALSE(TheRegistry().Exists(clsidKey + u"\\Extra"));
    ExpectSz(clsidKey + u"\\InprocServer32", u"", Lower(d.windowsPath));
    ExpectSz(clsidKey, u"", d.name);
}

TEST_P(ModeRegistration, UnregisteringOneDriverLeavesTheOthersKey)
{
    const ModeDriver &d = GetParam().driver;
    // Names are compared as pointers, which works because each Case copies kIso's or kBulk's
    // pointer.
    const ModeDriver &other = d.name == kIso.name ? kBulk : kIso;
    const View &v = GetParam().view;
    // The other driver registers first, so the unregistration below must remove only its own
    // entries.
    ASSERT_EQ(CallExport(other, v.wow64, "DllRegisterServer"), S_OK);
    ASSERT_EQ(CallExport(d, v.wow64, "DllRegisterServer"), S_OK);
    ASSERT_EQ(CallExport(d, v.wow64, "DllUnregisterServer"), S_OK);
    ExpectSz(std::u16string(v.maker) + u"\\" + other.name, u"CLSID", other.clsidText);
    EXPECT_TRUE(TheRegistry().Exists(std::u16string(v.classes) + other.clsidText));
    EXPECT_FALSE(TheRegistry().Exists(std::u16string(v.classes) + d.clsidText));
}

// Each driver in each view: four runs, named like "iso_32bit".
INSTANTIATE_TEST_SUITE_P(DriversAndViews, ModeRegistration,
                         ::testing::Values(Case{kIso, k32}, Case{kIso, k64}, Case{kBulk, k32}, Case{kBulk, k64}),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.driver.label) + "_" + i.param.view.label;
                         });

// The registry helpers on their own, in the calling process's view.
class RegistryHelpers : public MachineTest {};

// DeleteRegKeyTree answers 0 after removing a subtree of any depth. It answers -1 when the subkey
// or its parent is missing, and it leaves sibling keys alone.
TEST_F(RegistryHelpers, SubtreeDeletionTakesEveryKeyBelowAndReportsAMissingName)
{
    const std::u16string base = u"\\Registry\\Machine\\SOFTWARE\\QMB";
    for (const char16_t *sub : {u"\\Tree\\A\\A1", u"\\Tree\\A\\A2\\A21", u"\\Tree\\B", u"\\Tree\\C\\C1\\C11\\C111"})
        TheRegistry().SetString(base + sub, u"v", u"x");
    TheRegistry().SetString(base + u"\\Neighbour", u"v", u"x");
    RunOnThread("helpers", [&] {
        EXPECT_EQ(DeleteRegKeyTree(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QMB"), TEXT("Tree")), 0);
        EXPECT_EQ(DeleteRegKeyTree(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QMB"), TEXT("Tree")), -1) << "gone";
        EXPECT_EQ(DeleteRegKeyTree(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Missing"), TEXT("Tree")), -1);
        // A null subkey path answers -1; an existing key answers 1.
        EXPECT_EQ(RegKeyExists(HKEY_LOCAL_MACHINE, nullptr), -1);
        EXPECT_EQ(RegKeyExists(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QMB\\Neighbour")), 1);
    });
    EXPECT_FALSE(TheRegistry().Exists(base + u"\\Tree"));
    EXPECT_TRUE(TheRegistry().Exists(base + u"\\Neighbour"));
}

TEST_F(RegistryHelpers, PathsWritesAndReadsKeepTheTerminatorAndTheBufferBound)
{
    RunOnThread("helpers", [&] {
        // createRegPath answers 0 also when the key already exists, and -1 when the parent is
        // missing.
        EXPECT_EQ(createRegPath(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), TEXT("QMB")), 0);
        EXPECT_EQ(createRegPath(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), TEXT("QMB")), 0) << "exists already";
        EXPECT_EQ(createRegPath(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Nowhere"), TEXT("X")), -1) << "no parent";
        EXPECT_EQ(WriteRegString(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Nowhere"), TEXT("v"), TEXT("x")), -1);
        EXPECT_EQ(WriteRegString(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QMB"), TEXT("Text"), TEXT("abcd")), 0);
        // Five WCHARs are 10 bytes: exactly "abcd" plus its terminator.
        WCHAR fits[5];
        EXPECT_EQ(ReadRegValue(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QMB"), TEXT("Text"), fits, sizeof(fits)), 0);
        EXPECT_EQ(std::u16string(fits), u"abcd");
        // Four WCHARs are 8 bytes, with no room for the terminator. The buffer is filled with
        // 0xFFFF first, so tight[0] == 0 shows the failed read still leaves an empty string.
        WCHAR tight[4];
        for (auto &c : tight) c = 0xFFFF;
        EXPECT_EQ(ReadRegValue(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QMB"), TEXT("Text"), tight, sizeof(tight)), -1)
            << "no room for the terminator";
        EXPECT_EQ(tight[0], 0);
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QMB"), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        DWORD number = 7;
        // A REG_DWORD under the same key must be refused by the string reader.
        RegSetValueExW(key, TEXT("Number"), 0, REG_DWORD, (const BYTE *)&number, sizeof number);
        RegCloseKey(key);
        EXPECT_EQ(ReadRegValue(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QMB"), TEXT("Number"), fits, sizeof(fits)), -1)
            << "not a string";
    });
    RegistryValue v;
    KeyRef k;
    ASSERT_TRUE(NT_SUCCESS(TheRegistry().OpenKey(u"\\Registry\\Machine\\SOFTWARE\\QMB", &k)));
    TheRegistry().QueryValue(k, u"Text", &v);
    // Stored with its terminator, exactly as SzBytes would give it.
    EXPECT_EQ(v.data.size(), 10u) << "(4 + 1) x 2 bytes";
}

TEST_F(RegistryHelpers, RegistrationWithoutTheModuleLoadedAnswersItsCode)
{
    RunOnThread("helpers", [&] {
        // With the named module not loaded, both calls answer this code and write nothing, so the
        // maker key is never created.
        EXPECT_EQ(RegisterModeDriver(GUID_NULL, TEXT("not_loaded.dll"), TEXT("X"), TEXT("X"), TEXT("Apartment")),
                  MODE_REG_MODULE_NOT_LOADED);
        EXPECT_EQ(UnregisterModeDriver(GUID_NULL, TEXT("not_loaded.dll"), TEXT("X")), MODE_REG_MODULE_NOT_LOADED);
    });
    EXPECT_FALSE(TheRegistry().Exists(u"\\Registry\\Machine\\SOFTWARE\\QMB"));
}

// The installation registers both mode drivers as regsvr32 would; a host of the drivers' bitness
// finds each under the maker's key and creates it by the CLSID written there; the uninstallation
// removes them.
class AsioInstall : public MachineTest, public ::testing::WithParamInterface<View> {};

TEST_P(AsioInstall, InstalledModeDriversAreFoundUnderTheMakersKeyAndCreatedByTheirClsid)
{
    const View &v = GetParam();
    sim::install::AsioOptions options;
    options.wow64 = v.wow64;
    // The installation registers both drivers in the chosen view before any host runs.
    ASSERT_EQ(sim::install::InstallAsioDrivers(options), STATUS_SUCCESS);
    ProcessOptions o;
    o.wow64 = v.wow64;
    Process *host = CreateUserProcess(o);
    RunOnThread("host", [&] {
        ProcessScope scope(host);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        for (const ModeDriver &d : {kIso, kBulk}) {
            SCOPED_TRACE(d.label);
            std::u16string key = std::u16string(u"SOFTWARE\\QMB\\") + d.name;
            WCHAR text[64];
            // The host finds each driver only through the CLSID text under the maker's key, read
            // into 64 WCHARs.
            ASSERT_EQ(ReadRegValue(HKEY_LOCAL_MACHINE, key.c_str(), TEXT("CLSID"), text, sizeof(text)), 0);
            CLSID clsid;
            ASSERT_EQ(CLSIDFromString(text, &clsid), S_OK);
            IASIO *asio = nullptr;
            ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, (void **)&asio), S_OK);
            // getDriverName must give back the registered name, narrowed to 8-bit characters.
            char name[32] = {};
            asio->getDriverName(name);
            EXPECT_EQ(std::string(name), StandinNarrow(d.name));
            asio->Release();
        }
        CoUninitialize();
    });
    EndUserProcess(host);
    // After uninstallation neither the CLSID key nor the driver key of either driver may remain in
    // that view.
    sim::install::UninstallAsioDrivers(options);
    for (const ModeDriver &d : {kIso, kBulk}) {
        EXPECT_FALSE(TheRegistry().Exists(std::u16string(v.classes) + d.clsidText)) << d.label;
        EXPECT_FALSE(TheRegistry().Exists(std::u16string(v.maker) + u"\\" + d.name)) << d.label;
    }
}

INSTANTIATE_TEST_SUITE_P(Views, AsioInstall, ::testing::Values(k32, k64),
                         [](const ::testing::TestParamInfo<View> &i) { return std::string(i.param.label); });

}  // namespace
