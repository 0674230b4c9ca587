// The Control Panel applet driven by the stand-in Control Panel: its item, and the panel program it
// starts through CreateProcessW from the stored path.

#include <ostream>
#include <string>

#include "cpl.h"
#include "as_administrator.h"
#include "machine_test.h"
#include "registry_text.h"
#include "standin/control_panel.h"
#include "standin/machine.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

// Applet module path; SetUp maps it to the built applet, and the tests load it by this path.
constexpr const char16_t *kApplet = u"C:\\Windows\\System32\\zelasio.cpl";
// The installed panel path; SetUp maps it to the fake panel, so starting it releases the start
// semaphore and writes this path to the debug output.
constexpr const char16_t *kPanel = u"C:\\Program Files (x86)\\QMB\\KESTRAVO N-2\\kestravo_n2_asiocpl.exe";

// Builds a path of exactly n characters, not counting the terminator: the 5-character prefix, then
// 'x' filler, then the 24-character file name. For n = 127 the filler is 127 - 5 - 24 = 98
// characters. n must be at least 29, or the filler count wraps around.
std::u16string PathOfLength(size_t n)
{
    std::u16string p = u"C:\\P\\";
    std::u16string tail = u"\\kestravo_n2_asiocpl.exe";
    p.append(n - p.size() - tail.size(), u'x');
    return p + tail;
}

class Applet : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        MapModule(kApplet, APPLET_PATH);
        MapModule(kPanel, FAKE_PANEL_PATH);
        ProcessOptions o;
        o.imagePath = u"C:\\Windows\\System32\\control.exe";
        shell_ = CreateUserProcess(o);
        // Clearing the debug output here means PanelStartsSeen reports only the starts made by
        // this test.
        ClearDebugOutput();
    }
    void TearDown() override
    {
        // Ends the shell process before the machine is torn down.
        EndUserProcess(shell_);
        MachineTest::TearDown();
    }
    // Runs the body inside the Control Panel's process, with the count of panel starts at hand.
    void InShell(std::function<void()> body)
    {
        // ProcessScope makes the body's calls act inside the Control Panel process, so the applet
        // and the programs it starts run there.
        RunOnThread("control panel", [&] {
            ProcessScope scope(shell_);
            // Starts at 0 with room for 100 releases; each panel start releases it once. The
            // handle is valid only during this InShell call.
            starts_ = CreateSemaphoreW(nullptr, 0, 100, TEXT("Global\\FakePanelStarts"));
            body();
            // Whatever was started has run to its end before the count is taken.
            Sleep(100);
            while (WaitForSingleObject(starts_, 0) == WAIT_OBJECT_0) ++started_;
            // Any release a test consumed by waiting is not counted here, so such a test sets
            // started_ itself.
            CloseHandle(starts_);
        });
    }
    // The control-panel path is the installation's (administrators write it).
    void StorePath(const std::u16string &path, DWORD type = REG_SZ)
    {
        // The value is under HKLM, so it is written with administrator rights.
        AsAdministrator([&] { StorePathAsInstaller(path, type); });
    }
    void StorePathAsInstaller(const std::u16string &path, DWORD type)
    {
        HKEY key = nullptr;
        // KEY_WOW64_64KEY writes to the 64-bit registry view whatever the bitness of the test
        // process.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SETUP_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size includes the terminator: a 127-character path stores (127 + 1) * 2 = 256 bytes.
        // The type is passed through unchanged, so the ExpandString case stores the same bytes as
        // REG_EXPAND_SZ.
        ASSERT_EQ(RegSetValueExW(key, CONTROL_PANEL_VALUE, 0, type, reinterpret_cast<const BYTE *>(path.c_str()),
                                 (DWORD)((path.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    std::vector<std::string> PanelStartsSeen()
    {
        std::vector<std::string> out;
        // Keeps lines that start with the 12-character "fake panel: " and cuts trailing CR/LF. The
        // length is the last kept index minus 11, which is that index minus 12 plus 1.
        for (auto &l : DebugOutput())
            if (l.rfind("fake panel: ", 0) == 0) out.push_back(l.substr(12, l.find_last_not_of("\r\n") - 11));
        return out;
    }
    Process *shell_ = nullptr;
    HANDLE starts_ = nullptr;
    // The panel starts counted by InShell. A test that waits on starts_ sets it directly.
    int started_ = 0;
};

TEST_F(Applet, ControlPanelListsOneItemWithIconNameAndDescription)
{
    // Registers the applet under the Control Panel's Cpls key, which LoadRegistered reads.
    AsAdministrator([&] {
        HKEY cpls = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cpls"),
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &cpls, nullptr),
                  ERROR_SUCCESS);
        std::u16string path = kApplet;
        RegSetValueExW(cpls, TEXT("zelasio"), 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                       (DWORD)((path.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(cpls);
    });
    InShell([&] {
        ControlPanel panel;
        EXPECT_EQ(panel.LoadRegistered(), 1);
        auto items = panel.Items();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].module, kApplet);
        EXPECT_EQ(items[0].info.idIcon, 101);
        EXPECT_EQ(items[0].info.idName, 102);
        EXPECT_EQ(items[0].info.idInfo, 103);
        LONG_PTR data = items[0].info.lData;  // packed: read it by value
        EXPECT_EQ(data, 0);
        EXPECT_EQ(items[0].name, u"KESTRAVO N-2 USB Audio Control Panel");
        EXPECT_EQ(items[0].description, u"KESTRAVO N-2 USB Audio Control Panel");
        EXPECT_NE(items[0].icon, nullptr);
        // After Close, the applet module must be fully unloaded.
        panel.Close();
        EXPECT_EQ(ModuleLoadCount(kApplet), 0);
    });
    // Listing items never starts the panel.
    EXPECT_EQ(started_, 0);
}

TEST_F(Applet, AnswersEachMessageAsTheContractSays)
{
    InShell([&] {
        HMODULE m = LoadLibraryW(kApplet);
        ASSERT_NE(m, nullptr);
        auto applet = (APPLET_PROC)GetProcAddress(m, "CPlApplet");
        ASSERT_NE(applet, nullptr);
        EXPECT_EQ(applet(nullptr, CPL_INIT, 0, 0), 1);
        EXPECT_EQ(applet(nullptr, CPL_GETCOUNT, 0, 0), 1);
        // Fields are prefilled with values the applet must overwrite; lData starts at 77 so that a
        // result of 0 shows it was written.
        CPLINFO info{-1, -1, -1, 77};
        EXPECT_EQ(applet(nullptr, CPL_INQUIRE, 0, (LPARAM)&info), 0);
        LONG_PTR data = info.lData;  // packed: read it by value
        EXPECT_EQ(data, 0);
        EXPECT_NE(applet(nullptr, CPL_INQUIRE, 0, 0), 0);  // nowhere to write: refused, not a crash
        EXPECT_EQ(applet(nullptr, CPL_SELECT, 0, 0), 0);
        EXPECT_EQ(applet(nullptr, CPL_STOP, 0, 0), 0);
        EXPECT_EQ(applet(nullptr, CPL_EXIT, 0, 0), 0);
        EXPECT_EQ(applet(nullptr, CPL_NEWINQUIRE, 0, 0), 0);
        // A message the applet does not know still gets 0.
        EXPECT_EQ(applet(nullptr, 0x4321, 0, 0), 0);
        FreeLibrary(m);
    });
    EXPECT_EQ(started_, 0);
}

TEST_F(Applet, OpeningTheItemStartsThePanelEachTime)
{
    InShell([&] {
        // The path is stored before Open, so the applet finds it when the item is opened.
        StorePath(kPanel);
        ControlPanel panel;
        ASSERT_TRUE(panel.Load(kApplet));
        EXPECT_EQ(panel.Open(0), 0);
        // Each wait consumes one release, so the drain after the body finds none left.
        EXPECT_EQ(WaitForSingleObject(starts_, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(panel.Open(0), 0);
        EXPECT_EQ(WaitForSingleObject(starts_, 10000), WAIT_OBJECT_0);
        // Both releases were taken by the waits above, so the count is set here.
        started_ = 2;
        // The applet has only item 0.
        EXPECT_EQ(panel.Open(1), -1);  // no second item
    });
    EXPECT_EQ(started_, 2);
    std::string panel = "C:\\Program Files (x86)\\QMB\\KESTRAVO N-2\\kestravo_n2_asiocpl.exe";
    EXPECT_EQ(PanelStartsSeen(), (std::vector<std::string>{panel, panel}));
}

struct StoredPath {
    const char *name;
    std::u16string path;  // empty: no value stored
    DWORD type;
    int starts;
};
// Test names and failure messages show the case by its name.
void PrintTo(const StoredPath &c, std::ostream *os) { *os << c.name; }

// Runs each StoredPath case on the Applet fixture.
class AppletPath : public Applet, public ::testing::WithParamInterface<StoredPath> {};

TEST_P(AppletPath, StartsThePanelOnlyFromAStoredPathThatFits)
{
    const StoredPath &c = GetParam();
    // Both lengths are mapped to the fake panel, so a start from either path would be counted;
    // only the case's own stored path decides whether one happens.
    MapModule(PathOfLength(127), FAKE_PANEL_PATH);
    MapModule(PathOfLength(128), FAKE_PANEL_PATH);
    InShell([&] {
        // An empty path leaves the value absent, which is the Missing case.
        if (!c.path.empty()) StorePath(c.path, c.type);
        ControlPanel panel;
        ASSERT_TRUE(panel.Load(kApplet));
        EXPECT_EQ(panel.Open(0), 0);  // the applet answers 0 whatever happened
    });
    EXPECT_EQ(started_, c.starts);
}

// The cases expect a start at 127 characters but none at 128, none for REG_EXPAND_SZ, and none
// when the program does not exist.
INSTANTIATE_TEST_SUITE_P(
    Values, AppletPath,
    ::testing::Values(StoredPath{"Missing", u"", REG_SZ, 0},
                      StoredPath{"Longest", PathOfLength(127), REG_SZ, 1},
                      StoredPath{"OneTooLong", PathOfLength(128), REG_SZ, 0},
                      StoredPath{"ExpandString", kPanel, REG_EXPAND_SZ, 0},
                      StoredPath{"NoSuchProgram", u"C:\\Program Files\\QMB\\gone.exe", REG_SZ, 0}),
    [](const ::testing::TestParamInfo<StoredPath> &i) { return std::string(i.param.name); });

}  // namespace
