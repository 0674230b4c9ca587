// COM activation of an in-process server through the registry, and its unloading.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "as_administrator.h"
#include "win32_test.h"
#include "modules/test_server.h"

using namespace standin;

namespace {

constexpr const char16_t *kServerPath = u"C:\\Program Files\\Test\\TestServer.dll";

class Com : public Win32Test {
protected:
    void SetUp() override
    {
        Win32Test::SetUp();
        MapModule(kServerPath, WIN32_TEST_SERVER_PATH);
        ClearDebugOutput();
    }
    // As the installation: an administrator registers the class.
    void Register()
    {
        AsAdministrator([this] { RegisterAsInstaller(); });
    }
    void RegisterAsInstaller()
    {
        WCHAR clsid[40];
        StringFromGUID2(CLSID_TestCounter, clsid, 40);
        std::u16string sub = std::u16string(u"CLSID\\") + clsid + u"\\InprocServer32";
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE *)kServerPath, (DWORD)(wcslen(kServerPath) + 1) * 2);
        RegCloseKey(key);
    }
    int Count(const std::string &line)
    {
        int n = 0;
        for (const std::string &l : DebugOutput()) n += l.find(line) != std::string::npos;
        return n;
    }
};

TEST_F(Com, CreateInstanceLoadsTheRegisteredServerAndUnusedServersUnload)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    ITestCounter *counter = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, (void **)&counter),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, (void **)&counter),
              REGDB_E_CLASSNOTREG);
    Register();
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, (void **)&counter),
              S_OK);
    EXPECT_EQ(counter->Next(), 1);
    EXPECT_EQ(counter->Next(), 2);
    IUnknown *unknown = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, (void **)&unknown),
              E_NOINTERFACE);
    EXPECT_EQ(ModuleLoadCount(kServerPath), 1);
    CoFreeUnusedLibraries();
    EXPECT_EQ(ModuleLoadCount(kServerPath), 1) << "an object is alive: DllCanUnloadNow says no";
    counter->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(ModuleLoadCount(kServerPath), 0);
    EXPECT_EQ(Count("test server: attach"), 1);
    EXPECT_EQ(Count("test server: detach"), 1);
    // Again after the unload, and CoUninitialize unloads whatever is left.
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, (void **)&counter),
              S_OK);
    counter->Release();
    CoUninitialize();
    EXPECT_EQ(ModuleLoadCount(kServerPath), 0);
    EXPECT_EQ(Count("test server: detach"), 2);
}

// A thread whose routine is the server's and that may outlive its objects holds the module and ends
// with FreeLibraryAndExitThread: the module goes as the thread ends, not before. Returning through
// the server's code instead, while COM alone holds a server that says it may go, stops the machine.
TEST_F(Com, AServerThreadHoldsTheModuleToItsEndOrStops)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    Register();
    ITestCounter *counter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, (void **)&counter),
              S_OK);
    auto worker = (LPTHREAD_START_ROUTINE)GetProcAddress(GetModuleHandleW(kServerPath), "TestServerWorker");
    ASSERT_NE(worker, nullptr);
    HMODULE held = LoadLibraryW(kServerPath);
    ASSERT_NE(held, nullptr);
    HANDLE t = CreateThread(nullptr, 0, worker, held, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    counter->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(ModuleLoadCount(kServerPath), 1) << "the thread's reference keeps the server";
    EXPECT_EQ(Count("test server: detach"), 0);
    ResumeThread(t);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    EXPECT_EQ(ModuleLoadCount(kServerPath), 0) << "the thread gave the last reference back as it ended";
    EXPECT_EQ(Count("test server: detach"), 1);

    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, (void **)&counter),
              S_OK);
    worker = (LPTHREAD_START_ROUTINE)GetProcAddress(GetModuleHandleW(kServerPath), "TestServerWorker");
    ASSERT_NE(worker, nullptr);
    counter->Release();
    EXPECT_DEATH(
        {
            HANDLE loose = CreateThread(nullptr, 0, worker, nullptr, 0, nullptr);
            WaitForSingleObject(loose, INFINITE);
        },
        "TestServer.dll returned through its code while the module could be unloaded");
    CoUninitialize();
}

// Host threads of the process that run a user-mode thread: each machine thread runs on a host thread
// that carries its name, and CreateThread's are all "user thread". Threads that other parts of the
// process start meanwhile do not count.
static size_t UserThreadsOnTheHost()
{
    size_t n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream comm(it->path() / "comm");  // gone if the thread has just ended
        std::string name;
        if (std::getline(comm, name) && name == "user thread") n++;
    }
    return n;
}

TEST_F(Com, ThreadsThatEndThroughTheirModuleEndForGood)
{
    // A driver that starts and stops streams for hours ends a thread each time: none may linger.
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HMODULE module = LoadLibraryW(kServerPath);
    ASSERT_NE(module, nullptr);
    auto worker = (LPTHREAD_START_ROUTINE)GetProcAddress(module, "TestServerWorker");
    ASSERT_NE(worker, nullptr);
    const size_t before = UserThreadsOnTheHost();
    for (int i = 0; i < 64; i++) {
        ASSERT_NE(LoadLibraryW(kServerPath), nullptr);
        HANDLE t = CreateThread(nullptr, 0, worker, module, 0, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 7u);
        CloseHandle(t);
    }
    EXPECT_EQ(ModuleLoadCount(kServerPath), 1) << "each thread gave back the reference it was given";
    // The last one's host thread may still be on its way out: it gets a while of host time.
    size_t left = UserThreadsOnTheHost();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (left > before && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = UserThreadsOnTheHost();
    }
    EXPECT_LE(left, before) << "ended threads are gone, not parked";
    FreeLibrary(module);
}

TEST_F(Com, GuidTextRoundTrips)
{
    WCHAR text[39];
    EXPECT_EQ(StringFromGUID2(CLSID_TestCounter, text, 38), 0);
    ASSERT_EQ(StringFromGUID2(CLSID_TestCounter, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}");
    CLSID back;
    EXPECT_EQ(CLSIDFromString(TEXT("{6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"), &back), S_OK);
    EXPECT_TRUE(back == CLSID_TestCounter);
    for (const char16_t *bad : {u"6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", u"{6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4G}",
                                u"{6A1B2C3D-4E5F-4A6B-8C7D9E0F1A2B3C4D1}", u""})
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << StandinNarrow(bad);
    LPOLESTR s = nullptr;
    EXPECT_EQ(StringFromCLSID(CLSID_TestCounter, &s), S_OK);
    EXPECT_EQ(std::u16string(s), u"{6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}");
    CoTaskMemFree(s);
}

}  // namespace

namespace {

DWORD WINAPI JoinApartments(LPVOID p)
{
    auto *r = static_cast<HRESULT *>(p);
    r[0] = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    r[1] = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    r[2] = CoInitialize(nullptr);
    CoUninitialize();
    CoUninitialize();
    r[3] = CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // left its apartment: any model again
    CoUninitialize();
    return 0;
}

TEST_F(Com, AThreadStaysInItsApartmentAndAnotherModelIsRefused)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HRESULT r[4] = {};
    HANDLE t = CreateThread(nullptr, 0, JoinApartments, r, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(r[0], S_OK);
    EXPECT_EQ(r[1], RPC_E_CHANGED_MODE) << "the failed call is not counted";
    EXPECT_EQ(r[2], S_FALSE);
    EXPECT_EQ(r[3], S_OK);
}

}  // namespace
