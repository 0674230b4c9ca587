/*
 * Implements the COM plumbing declared in the header. Every CAsioBaseObject adds to a module-wide
 * object count for its lifetime, LockServer keeps a separate lock count, and AsioDllCanUnloadNow
 * answers S_OK only when both counts are zero. AsioDllGetClassObject finds the table entry by
 * CLSID and hands out a new factory holding one reference. That factory's CreateInstance builds
 * the object through the entry and asks its non-delegating unknown for the interface.
 * CreateModuleThread and EndModuleThread pin the module with an extra library reference for the
 * life of a thread.
 */
#include "asio_com_base.h"

#include <new>

#ifndef CLASS_E_CLASSNOTAVAILABLE
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#endif

static volatile LONG g_objects = 0;
static volatile LONG g_locks = 0;

CAsioBaseObject::CAsioBaseObject(const char *name) : name_(name) { InterlockedIncrement(&g_objects); }
CAsioBaseObject::~CAsioBaseObject() { InterlockedDecrement(&g_objects); }
LONG CAsioBaseObject::ObjectsActive() { return InterlockedCompareExchange(&g_objects, 0, 0); }

CAsioUnknown::CAsioUnknown(const char *name, IUnknown *outer) : CAsioBaseObject(name)
{
    inner_.self = this;
    // GetOwner is never null: it is the outer unknown when aggregated, otherwise inner_, which
    // routes every IUnknown call to the non-delegating methods.
    owner_ = outer ? outer : &inner_;
}

HRESULT CAsioUnknown::GetInterface(IUnknown *unknown, void **ppv)
{
    *ppv = unknown;
    unknown->AddRef();
    return S_OK;
}

// Only IID_IUnknown is answered at this level, and with inner_ rather than the owner, so an
// aggregating owner receives the non-delegating face; derived classes test their own interfaces
// first and fall back here.
HRESULT CAsioUnknown::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppv = &inner_;
        NonDelegatingAddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CAsioUnknown::NonDelegatingAddRef() { return (ULONG)InterlockedIncrement(&refCount_); }

ULONG CAsioUnknown::NonDelegatingRelease()
{
    LONG r = InterlockedDecrement(&refCount_);
    if (r == 0) {
        // Guard against a release from inside the destructor running it twice.
        refCount_ = 1;
        delete this;
        return 0;
    }
    return (ULONG)r;
}

CAsioClassFactory::CAsioClassFactory(const CAsioFactoryTemplate *entry) : CAsioBaseObject("CAsioClassFactory"), entry_(entry)
{
}

HRESULT CAsioClassFactory::QueryInterface(REFIID riid, void **ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CAsioClassFactory::AddRef() { return (ULONG)InterlockedIncrement(&refCount_); }

ULONG CAsioClassFactory::Release()
{
    LONG r = InterlockedDecrement(&refCount_);
    if (r == 0) delete this;
    return (ULONG)r;
}

HRESULT CAsioClassFactory::CreateInstance(IUnknown *outer, REFIID riid, void **ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object hands its owner only its non-delegating unknown.
    if (outer && !IsEqualGUID(riid, IID_IUnknown)) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    // The create function reports failure through hr; a null object with a success code in hr is
    // answered as E_OUTOFMEMORY.
    CAsioUnknown *object = entry_->create(outer, &hr);
    if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // refCount_ starts at 0, so this temporary reference keeps the object alive across the query:
    // if the query fails, the release takes the count back to 0 and deletes the object; if it
    // succeeds, the caller holds the only reference.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

HRESULT CAsioClassFactory::LockServer(BOOL lock)
{
    if (lock) InterlockedIncrement(&g_locks);
    else InterlockedDecrement(&g_locks);
    return S_OK;
}

LONG CAsioClassFactory::Locks() { return InterlockedCompareExchange(&g_locks, 0, 0); }

HRESULT AsioDllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only the two factory interfaces are handed out; a CLSID that matches no table entry gives
    // CLASS_E_CLASSNOTAVAILABLE.
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    for (int i = 0; i < g_cAsioTemplates; ++i) {
        if (!IsEqualGUID(*g_AsioTemplates[i].clsid, rclsid)) continue;
        auto *factory = new (std::nothrow) CAsioClassFactory(&g_AsioTemplates[i]);
        if (!factory) return E_OUTOFMEMORY;
        factory->AddRef();
        *ppv = static_cast<IClassFactory *>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HMODULE g_asioModule = nullptr;

// LoadLibraryW on the module's own path adds a reference to the already loaded module, which keeps
// it mapped while the thread runs; a path that fills all MAX_PATH characters counts as truncated
// and fails with no thread created.
HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags, DWORD *id)
{
    HMODULE held = nullptr;
    if (g_asioModule) {
        WCHAR path[MAX_PATH];
        DWORD n = GetModuleFileNameW(g_asioModule, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return nullptr;
        held = LoadLibraryW(path);
        if (!held) return nullptr;
    }
    HANDLE thread = CreateThread(nullptr, 0, routine, parameter, flags, id);
    // On failure the library reference is dropped again, and the last error is restored so that
    // the caller sees CreateThread's error rather than FreeLibrary's.
    if (!thread && held) {
        DWORD error = GetLastError();
        FreeLibrary(held);
        SetLastError(error);
    }
    return thread;
}

DWORD EndModuleThread(DWORD code)
{
    // FreeLibraryAndExitThread does not return; where no module handle is recorded, the code comes
    // back for the routine to return itself.
    if (g_asioModule) FreeLibraryAndExitThread(g_asioModule, code);
    return code;
}

HRESULT AsioDllCanUnloadNow()
{
    return CAsioBaseObject::ObjectsActive() == 0 && CAsioClassFactory::Locks() == 0 ? S_OK : S_FALSE;
}
