// COM: apartments per thread, in-process activation through HKCR\CLSID\{clsid}\InprocServer32,
// unloading of servers that agree to go, GUID text and task memory.
#include <cstdlib>

#include "objbase.h"
#include "win32/win32_internal.h"

using namespace standin;
using namespace standin::win32;

namespace {

// True when the thread has joined an apartment, or when some thread of the process has joined the
// multithreaded one, so an MTA in the process also covers threads that never initialized.
bool Initialized(ProcessRec &pr, ThreadRec &t)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return t.comInits > 0 || pr.comInits > 0;
}

// Reads the default value of HKCR\CLSID\{clsid}\InprocServer32 as the server path and hands back
// the module for it, loading it only when the process has no server with that path recorded yet.
HRESULT ServerFor(REFCLSID clsid, Module **module)
{
    WCHAR text[40];
    StringFromGUID2(clsid, text, 40);
    std::u16string sub = std::u16string(u"CLSID\\") + text + u"\\InprocServer32";
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
    WCHAR path[MAX_PATH + 1] = {};
    // One character short of the buffer, so the zero-filled last WCHAR stays a terminator even
    // when the stored string has none.
    DWORD size = sizeof(path) - sizeof(WCHAR);
    DWORD type = 0;
    LONG r = RegQueryValueExW(key, nullptr, nullptr, &type, (LPBYTE)path, &size);
    RegCloseKey(key);
    // A missing, non-string or empty default value counts as an unregistered class.
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || !path[0]) return REGDB_E_CLASSNOTREG;
    ProcessRec &pr = Proc();
    DWORD error = 0;
    // One load per process for as long as COM keeps the server.
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // Paths compare without case, so two spellings that differ only in case share one load.
        for (Module *m : pr.comServers)
            if (_wcsicmp(m->windowsPath.c_str(), path) == 0) {
                *module = m;
                return S_OK;
            }
    }
    // Loading happens outside the lock; a failed load's Win32 error is returned as an HRESULT.
    Module *m = LoadModule(path, &error);
    if (!m) return HRESULT_FROM_WIN32(error);
    std::lock_guard<std::recursive_mutex> g(S().lock);
    pr.comServers.push_back(m);
    *module = m;
    return S_OK;
}

// Works on a copy of the server list, so the lock is not held while servers are asked or released.
// With onlyUnused set, a server without DllCanUnloadNow, or one answering anything but S_OK, stays
// loaded.
void FreeServers(bool onlyUnused)
{
    ProcessRec &pr = Proc();
    std::vector<Module *> servers;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        servers = pr.comServers;
    }
    for (Module *m : servers) {
        if (onlyUnused) {
            auto canUnload = (LPFNCANUNLOADNOW)GetProcAddress((HMODULE)m, "DllCanUnloadNow");
            if (!canUnload || canUnload() != S_OK) continue;
        }
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            auto &v = pr.comServers;
            // Taken off the list before release, so a later ServerFor loads it afresh rather than
            // finding it here.
            v.erase(std::remove(v.begin(), v.end(), m), v.end());
        }
        ReleaseModule(pr, m, true);
    }
}

// Value of one hex digit in either case; -1 for anything else.
int Hex(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    ProcessRec &pr = Proc();
    ThreadRec &t = Thread();
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Without the apartment-threaded bit the thread joins the multithreaded apartment, which is
    // also counted for the whole process.
    bool sta = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
    bool first = t.comInits == 0;
    // A thread stays in the apartment it joined first; asking for another fails and counts nothing.
    if (!first && t.comSta != sta) return RPC_E_CHANGED_MODE;
    t.comSta = sta;
    t.comInits++;
    if (!sta) pr.comInits++;
    // S_FALSE tells a nested call that the thread was already initialized; each success still
    // needs its own CoUninitialize.
    return first ? S_OK : S_FALSE;
}

HRESULT STDAPICALLTYPE CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void STDAPICALLTYPE CoUninitialize(void)
{
    ProcessRec &pr = Proc();
    ThreadRec &t = Thread();
    bool last = false;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // Calls beyond the matching initializations do nothing.
        if (t.comInits == 0) return;
        t.comInits--;
        if (!t.comSta && pr.comInits > 0) pr.comInits--;
        // It is the last only when no other thread of this process still holds an initialization.
        last = t.comInits == 0 && pr.comInits == 0;
        if (last)
            for (auto &kv : S().threads)
                if (kv.second->impl->process == pr.proc && kv.second->comInits > 0) last = false;
    }
    // The last apartment of the process unloads every server.
    if (last) FreeServers(false);
}

HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID *ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!Initialized(Proc(), Thread())) return CO_E_NOTINITIALIZED;
    // Only in-process contexts are served; a request for only local or remote servers reports the
    // class as not registered.
    if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
    Module *m = nullptr;
    HRESULT hr = ServerFor(rclsid, &m);
    if (FAILED(hr)) return hr;
    auto getClassObject = (LPFNGETCLASSOBJECT)GetProcAddress((HMODULE)m, "DllGetClassObject");
    if (!getClassObject) return CO_E_ERRORINDLL;
    // The module stays loaded after this call; only the final CoUninitialize or
    // CoFreeUnusedLibraries releases it.
    return getClassObject(rclsid, riid, ppv);
}

HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                        LPVOID *ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory *factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, (LPVOID *)&factory);
    if (FAILED(hr)) return hr;
    // The factory reference is dropped whether or not creation succeeds.
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

void STDAPICALLTYPE CoFreeUnusedLibraries(void) { FreeServers(true); }

// A zero-byte request still gets a real one-byte block instead of whatever malloc(0) returns.
LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
void STDAPICALLTYPE CoTaskMemFree(LPVOID pv) { std::free(pv); }

int STDAPICALLTYPE StringFromGUID2(REFGUID g, LPOLESTR lpsz, int cchMax)
{
    // Braces, 32 digits, four hyphens and the NUL need 39 characters.
    if (!lpsz || cchMax < 39) return 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    // Copies the NUL at index 38 too; the digits come out upper case.
    for (int i = 0; i < 39; ++i) lpsz[i] = (WCHAR)buf[i];
    return 39;
}

HRESULT STDAPICALLTYPE StringFromCLSID(REFCLSID rclsid, LPOLESTR *lplpsz)
{
    if (!lplpsz) return E_INVALIDARG;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(WCHAR)));
    if (!*lplpsz) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, *lplpsz, 39);
    return S_OK;
}

HRESULT STDAPICALLTYPE StringFromIID(REFIID rclsid, LPOLESTR *lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

HRESULT STDAPICALLTYPE CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (!pclsid) return E_INVALIDARG;
    *pclsid = GUID_NULL;
    // A null string yields GUID_NULL and success.
    if (!lpsz) return S_OK;
    static const char *const layout = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    // Only the braced form of exactly 38 characters is accepted; each X position must be a hex
    // digit and every other character must match the layout.
    if (wcslen(lpsz) != 38) return CO_E_CLASSSTRING;
    uint8_t nibbles[32];
    int n = 0;
    for (int i = 0; i < 38; ++i) {
        if (layout[i] == 'X') {
            int v = Hex(lpsz[i]);
            if (v < 0) return CO_E_CLASSSTRING;
            nibbles[n++] = (uint8_t)v;
        } else if (lpsz[i] != (WCHAR)layout[i]) {
            return CO_E_CLASSSTRING;
        }
    }
    // Joins count nibbles from index from, most significant first; for example take(8, 4) over
    // nibbles 1, 2, 3, 4 gives 0x1234.
    auto take = [&](int from, int count) {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
        return v;
    };
    GUID g;
    g.Data1 = (uint32_t)take(0, 8);
    g.Data2 = (uint16_t)take(8, 4);
    g.Data3 = (uint16_t)take(12, 4);
    // Data4 takes the last 16 nibbles two at a time, across the hyphen between the fourth and
    // fifth groups.
    for (int i = 0; i < 8; ++i) g.Data4[i] = (uint8_t)take(16 + 2 * i, 2);
    *pclsid = g;
    return S_OK;
}

HRESULT STDAPICALLTYPE IIDFromString(LPCOLESTR lpsz, LPIID lpiid)
{
    HRESULT hr = CLSIDFromString(lpsz, lpiid);
    // Bad text is reported as E_INVALIDARG instead of CO_E_CLASSSTRING; other results pass
    // through.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

}  // extern "C"
