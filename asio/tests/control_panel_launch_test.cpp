// controlPanel of a registered mode driver starts the program the installation named under
// "ControlPanel" as a new process of the machine, and starts nothing for a value it cannot use.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <iasiodrv.h>
#include <objbase.h>

#include "machine_test.h"
#include "mode_registration.h"
#include "standin/registry.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

// The path the host loads. SetUp maps it to the built isochronous module, so LoadLibraryW and the
// CLSID registration both lead there.
constexpr char16_t kIsoWindowsPath[] = u"C:\\Windows\\SysWOW64\\kestravo_n2_asio_iso.dll";
// The key that controlPanel reads. Each case writes its "ControlPanel" value here before the host
// process exists.
constexpr char16_t kSetupKey[] = u"\\Registry\\Machine\\SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio Setup";
// {3EE94DBE-2A02-4137-B151-1F736AEB8F65}
const CLSID kIsoClsid = {0x3ee94dbe, 0x2a02, 0x4137, {0xb1, 0x51, 0x1f, 0x73, 0x6a, 0xeb, 0x8f, 0x65}};

// A Windows path of exactly `chars` characters ending in the panel's file name.
std::u16string PathOfLength(size_t chars)
{
    // The tail is 24 characters and the prefix 4, so the loop pads with 'x' up to the requested
    // length. For example, 127 takes 99 'x'. Below 28 nothing is padded and the path comes out
    // longer than asked.
    const std::u16string tail = u"\\kestravo_n2_asiocpl.exe";
    std::u16string path = u"C:\\P";
    while (path.size() + tail.size() < chars) path += u'x';
    return path + tail;
}

// One launch scenario: the registry value to write, its type, whether the path is mapped to the
// panel program, and whether a start is expected.
struct LaunchCase {
    const char *name;
    std::u16string value;  // empty: no value
    ULONG type;
    bool mapped;  // the path leads to the (fake) panel program
    bool starts;
};
void PrintTo(const LaunchCase &c, std::ostream *os) { *os << c.name; }

class ControlPanelLaunch : public MachineTest, public ::testing::WithParamInterface<LaunchCase> {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        MapModule(kIsoWindowsPath, ISO_ASIO_MODULE_PATH);
        const LaunchCase &c = GetParam();
        // Only a mapped path reaches the panel program, so "MissingFile" names a path with nothing
        // behind it.
        if (c.mapped) MapModule(c.value, FAKE_PANEL_PATH);
        KeyRef key;
        ASSERT_TRUE(NT_SUCCESS(TheRegistry().CreateKey(kSetupKey, false, &key)));
        // An empty value writes nothing, which is the "NoValue" case.
        if (!c.value.empty()) {
            // The size counts the terminator: (characters + 1) × 2 bytes.
            TheRegistry().SetValue(key, u"ControlPanel", c.type, c.value.c_str(),
                                   (ULONG)((c.value.size() + 1) * sizeof(char16_t)));
        }
        // A 32-bit, elevated host that lives under the 32-bit program folder.
        ProcessOptions o;
        o.wow64 = true;
        o.imagePath = u"C:\\Program Files (x86)\\Host\\host.exe";
        o.admin = true;
        host_ = CreateUserProcess(o);
    }
    void TearDown() override
    {
        EndUserProcess(host_);
        MachineTest::TearDown();
    }
    // Runs body in the host process with the panel's start counter.
    void InHost(const std::function<void(HANDLE starts)> &body)
    {
        RunOnThread("host", [&] {
            ProcessScope scope(host_);
            // The panel counts its starts on this named semaphore. It is created at zero, so a
            // wait that times out means nothing started.
            HANDLE starts = CreateSemaphoreW(nullptr, 0, 100, TEXT("Global\\FakePanelStarts"));
            ASSERT_NE(starts, nullptr);
            body(starts);
            // Lets a started panel finish before the semaphore handle closes.
            Sleep(100);  // a started panel ends on its own
            CloseHandle(starts);
        });
    }
    Process *host_ = nullptr;
};

TEST_P(ControlPanelLaunch, TheRegisteredDriversControlPanelStartsOnlyAUsablePath)
{
    const LaunchCase &c = GetParam();
    InHost([&](HANDLE starts) {
        HMODULE m = LoadLibraryW(kIsoWindowsPath);
        ASSERT_NE(m, nullptr);
        // Registration runs first, so CoCreateInstance below finds the class only through what
        // DllRegisterServer wrote.
        auto reg = (HRESULT(STDAPICALLTYPE *)(void))GetProcAddress(m, "DllRegisterServer");
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(m);

        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        IASIO *asio = nullptr;
        ASSERT_EQ(CoCreateInstance(kIsoClsid, nullptr, CLSCTX_INPROC_SERVER, kIsoClsid, (void **)&asio), S_OK)
            << "created through the registration just written";
        // ASE_OK comes back in every case, even when nothing starts. Only the semaphore tells the
        // cases apart.
        EXPECT_EQ(asio->controlPanel(), ASE_OK);
        EXPECT_EQ(WaitForSingleObject(starts, 5000), c.starts ? WAIT_OBJECT_0 : (DWORD)WAIT_TIMEOUT);
        // A second, zero-time wait catches a duplicate start.
        EXPECT_EQ(WaitForSingleObject(starts, 0), (DWORD)WAIT_TIMEOUT) << "one start at most";
        asio->Release();
        CoUninitialize();
    });
}

// 127 characters start and 128 do not, so the length bound lies between them. REG_EXPAND_SZ is
// refused even for the installed path.
INSTANTIATE_TEST_SUITE_P(
    Values, ControlPanelLaunch,
    ::testing::Values(
        LaunchCase{"InstalledPath", u"C:\\Program Files\\QMB\\KESTRAVO N-2 USB Audio\\kestravo_n2_asiocpl.exe", REG_SZ,
                   true, true},
        LaunchCase{"LongestThatFits", PathOfLength(127), REG_SZ, true, true},
        LaunchCase{"LongerThanTheBuffer", PathOfLength(128), REG_SZ, true, false},
        LaunchCase{"MissingFile", u"C:\\Program Files\\QMB\\gone.exe", REG_SZ, false, false},
        LaunchCase{"NotRegSz", u"C:\\Program Files\\QMB\\KESTRAVO N-2 USB Audio\\kestravo_n2_asiocpl.exe",
                   REG_EXPAND_SZ, true, false},
        LaunchCase{"NoValue", u"", REG_SZ, false, false}),
    [](const ::testing::TestParamInfo<LaunchCase> &i) { return std::string(i.param.name); });

class ControlPanelWait : public MachineTest {};

// With wait the launch returns once the panel has ended; without a readable path it answers FALSE.
TEST_F(ControlPanelWait, LaunchWithWaitReturnsAfterThePanelEnded)
{
    const std::u16string panel = u"C:\\Program Files\\QMB\\KESTRAVO N-2 USB Audio\\kestravo_n2_asiocpl.exe";
    MapModule(panel, FAKE_PANEL_PATH);
    ProcessOptions o;
    o.wow64 = true;
    // Unlike the fixture's host, this one is neither elevated nor given an image path.
    Process *host = CreateUserProcess(o);
    RunOnThread("host", [&] {
        ProcessScope scope(host);
        HANDLE starts = CreateSemaphoreW(nullptr, 0, 100, TEXT("Global\\FakePanelStarts"));
        // The setup key does not exist yet, so there is nothing to launch.
        EXPECT_FALSE(LaunchControlPanel(TRUE)) << "no setup key";
        TheRegistry().SetString(kSetupKey, u"ControlPanel", panel);
        EXPECT_TRUE(LaunchControlPanel(TRUE));
        // A zero-time wait can only succeed if the panel had already counted its start when
        // LaunchControlPanel(TRUE) returned.
        EXPECT_EQ(WaitForSingleObject(starts, 0), WAIT_OBJECT_0) << "the panel ran before the launch returned";
        CloseHandle(starts);
    });
    EndUserProcess(host);
}

}  // namespace
