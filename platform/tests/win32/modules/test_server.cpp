// A tiny in-process COM server: one class whose objects count; the module reports attach and detach
// on the debugger output so tests can see when it is loaded and unloaded.
#include "windows.h"
#include "strsafe.h"
#include "test_server.h"
#include "server_state.h"

namespace {

LONG g_objects = 0;
LONG g_locks = 0;
LONG g_loads = 0;  // module state: back to zero when the module is unloaded and loaded again

class Counter final : public ITestCounter {
public:
    Counter() { InterlockedIncrement(&g_objects); }
    ~Counter() { InterlockedDecrement(&g_objects); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITestCounter) {
            *ppv = static_cast<ITestCounter *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG r = InterlockedDecrement(&refs_);
        if (r == 0) delete this;
        return (ULONG)r;
    }
    LONG STDMETHODCALLTYPE Next() override { return ++value_; }

private:
    LONG refs_ = 1;
    LONG value_ = 0;
};

class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
    {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto *c = new Counter;
        HRESULT hr = c->QueryInterface(riid, ppv);
        c->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            InterlockedIncrement(&g_locks);
        else
            InterlockedDecrement(&g_locks);
        return S_OK;
    }
};

Factory g_factory;

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        WCHAR line[64];
        int loads = (int)++g_loads;
        StringCchPrintfW(line, ARRAYSIZE(line), TEXT("test server: attach %d (library %d)"), loads,
                         (int)ServerLibraryAttach());
        OutputDebugStringW(line);
    } else if (reason == DLL_PROCESS_DETACH) {
        OutputDebugStringW(TEXT("test server: detach"));
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TestCounter) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow(void) { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

// A thread routine of the server's. Given the module, which the thread holds, it gives it back as it
// ends; given none, it returns through the server's code.
extern "C" __attribute__((visibility("default"))) DWORD WINAPI TestServerWorker(LPVOID module)
{
    if (module) FreeLibraryAndExitThread(static_cast<HMODULE>(module), 7);
    return 5;
}

// Not an entry point: GetProcAddress must not find it.
extern "C" int TestServerHidden(void) { return 1; }
