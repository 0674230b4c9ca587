// Modules and processes: LoadLibraryW by Windows path with DllMain, GetProcAddress limited to the
// module's exports, CreateProcessW running a program module in a new process.
#include <dlfcn.h>

#include "win32_test.h"
#include "processor_count.h"

using namespace standin;

namespace {

constexpr const char16_t *kProcessServerPath = u"C:\\Program Files\\Test\\TestServer.dll";
constexpr const char16_t *kProgramPath = u"C:\\Program Files\\Test\\TestProgram.exe";

class Modules : public Win32Test {
protected:
    void SetUp() override
    {
        Win32Test::SetUp();
        MapModule(kProcessServerPath, WIN32_TEST_SERVER_PATH);
        MapModule(kProgramPath, WIN32_TEST_PROGRAM_PATH);
        ClearDebugOutput();
    }
    int Count(const std::string &line)
    {
        int n = 0;
        for (const std::string &l : DebugOutput()) n += l.find(line) != std::string::npos;
        return n;
    }
};

TEST_F(Modules, LoadLibraryAttachesOncePerProcessAndFreeLibraryDetaches)
{
    Process *a = Track(NewProcess(1));
    Process *b = Track(NewProcess(1));
    HMODULE ha, ha2, hb;
    RunIn(a, [&] {
        ha = LoadLibraryW(TEXT("c:\\program files\\test\\testserver.dll"));
        ASSERT_NE(ha, nullptr);
        ha2 = LoadLibraryW(TEXT("TestServer.dll"));
        EXPECT_EQ(ha2, ha);
        EXPECT_NE(GetProcAddress(ha, "DllGetClassObject"), nullptr);
        EXPECT_EQ(GetProcAddress(ha, "TestServerHidden"), nullptr) << "hidden symbols are not exports";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
        EXPECT_EQ(GetProcAddress(ha, "CreateEventW"), nullptr) << "only the module's own exports";
        WCHAR path[MAX_PATH];
        EXPECT_EQ(GetModuleFileNameW(ha, path, MAX_PATH), wcslen(kProcessServerPath));
        EXPECT_EQ(std::u16string(path), kProcessServerPath);
        WCHAR small[8];
        EXPECT_EQ(GetModuleFileNameW(ha, small, 8), 8u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(std::u16string(small), u"C:\\Prog");
        EXPECT_EQ(GetModuleHandleW(TEXT("testserver")), ha);
    });
    RunIn(b, [&] { hb = LoadLibraryW(kProcessServerPath); });
    EXPECT_EQ(Count("test server: attach"), 2);
    EXPECT_EQ(ModuleLoadCount(kProcessServerPath), 2);
    RunIn(a, [&] {
        EXPECT_TRUE(FreeLibrary(ha));
        EXPECT_TRUE(FreeLibrary(ha2));
    });
    EXPECT_EQ(Count("test server: detach"), 1);
    EXPECT_EQ(ModuleLoadCount(kProcessServerPath), 1);
    RunIn(b, [&] { FreeLibrary(hb); });
    EXPECT_EQ(ModuleLoadCount(kProcessServerPath), 0);
    // Unloaded for good: its state starts again.
    RunIn(a, [&] {
        ha = LoadLibraryW(kProcessServerPath);
        FreeLibrary(ha);
    });
    EXPECT_EQ(Count("test server: attach 1 (library 1)"), 2) << "a and the reload after both freed it";
    RunIn(a, [&] {
        HMODULE direct = LoadLibraryW(StandinWiden(WIN32_TEST_SERVER_PATH).c_str());
        EXPECT_NE(direct, nullptr) << "a host path loads as it is";
        FreeLibrary(direct);
        EXPECT_EQ(LoadLibraryW(TEXT("C:\\Nowhere\\missing.dll")), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
        HMODULE k32 = GetModuleHandleW(TEXT("kernel32.dll"));
        ASSERT_NE(k32, nullptr);
        EXPECT_NE(GetProcAddress(k32, "GetLogicalProcessorInformation"), nullptr);
    });
}

// A name that is not there leaves no host loader error on the thread: a thread that ends in place
// never exits to give it back, and the leak checker may then report it.
TEST_F(Modules, AMissingExportLeavesTheThreadNoLoaderError)
{
    Process *a = Track(NewProcess(1));
    RunIn(a, [&] {
        HMODULE h = LoadLibraryW(kProcessServerPath);
        ASSERT_NE(h, nullptr);
        dlerror();  // whatever came before
        EXPECT_EQ(GetProcAddress(h, "TestServerHidden"), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
        EXPECT_EQ(dlerror(), nullptr);
        EXPECT_EQ(FindResourceW(h, MAKEINTRESOURCEW(1), RT_STRING), nullptr);
        EXPECT_EQ(dlerror(), nullptr);
        FreeLibrary(h);
    });
}

TEST_F(Modules, AModuleTheHostCannotUnloadIsFatalAtItsLastFreeLibrary)
{
    MapModule(u"C:\\Program Files\\Test\\Pinned.dll", WIN32_TEST_PINNED_SERVER_PATH);
    Process *a = Track(NewProcess(1));
    EXPECT_DEATH(RunIn(a, [] { FreeLibrary(LoadLibraryW(TEXT("C:\\Program Files\\Test\\Pinned.dll"))); }),
                 "module .* stays loaded after its last unload");
}

TEST_F(Modules, CreateProcessRunsTheProgramInANewProcessOfTheSameUserAndSession)
{
    Process *parent = Track(NewProcess(1));
    ProcessScope scope(parent);
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, TEXT("TestProgramStarted"));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    WCHAR cmd[] = u"17";
    ASSERT_TRUE(CreateProcessW(kProgramPath, cmd, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                               nullptr, nullptr, &si, &pi));
    EXPECT_NE(pi.dwProcessId, GetCurrentProcessId());
    EXPECT_EQ(WaitForSingleObject(started, 10000), (DWORD)WAIT_OBJECT_0) << "same session: it found our event";
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 17u);
    DWORD session = 0;
    EXPECT_TRUE(ProcessIdToSessionId(pi.dwProcessId, &session));
    EXPECT_EQ(session, 1u);
    WCHAR image[MAX_PATH];
    EXPECT_GT(GetProcessImageFileNameW(pi.hProcess, image, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(image), u"\\Device\\HarddiskVolume2\\Program Files\\Test\\TestProgram.exe");
    EXPECT_EQ(Count("test program: C:\\Program Files\\Test\\TestProgram.exe pid " + std::to_string(pi.dwProcessId)), 1);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, TEXT("TestProgramLeftOpen")), nullptr) << "its handles closed at exit";
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(started);

    EXPECT_FALSE(CreateProcessW(TEXT("C:\\Nowhere\\none.exe"), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &pi));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(CreateProcessW(kProcessServerPath, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_FORMAT) << "a module without wWinMain is no program";
}

TEST_F(Modules, EveryProcessHasAMainModuleNamedByItsImage)
{
    ProcessOptions o;
    o.imagePath = u"C:\\Program Files\\Host\\AudioHost.exe";
    Process *p = Track(CreateUserProcess(o));
    ProcessScope scope(p);
    HMODULE main = GetModuleHandleW(nullptr);
    ASSERT_NE(main, nullptr);
    WCHAR path[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(main, path, MAX_PATH), wcslen(o.imagePath.c_str()));
    EXPECT_EQ(std::u16string(path), o.imagePath);
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, MAX_PATH), wcslen(o.imagePath.c_str()));
    EXPECT_NE(LoadCursorW(nullptr, IDC_ARROW), nullptr);
}

TEST_F(Modules, ProcessorInformationSizeQueryThenRecords)
{
    auto logicalProcessors = [] {
        DWORD size = 0;
        EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &size));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(size % sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION), 0u);
        std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> recs(size / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
        EXPECT_TRUE(GetLogicalProcessorInformation(recs.data(), &size));
        int logical = 0;
        for (auto &r : recs)
            if (r.Relationship == RelationProcessorCore) logical += __builtin_popcountll(r.ProcessorMask);
        return logical;
    };
    EXPECT_EQ(logicalProcessors(), 2);
    // A test may give the machine another count; the kernel's view agrees.
    for (ULONG n : {1u, 4u, 16u}) {
        SetActiveProcessorCount(n);
        EXPECT_EQ(logicalProcessors(), (int)n);
        KAFFINITY mask = 0;
        EXPECT_EQ(KeQueryActiveProcessorCount(&mask), n);
        EXPECT_EQ(__builtin_popcountll(mask), (int)n);
    }
}

}  // namespace
