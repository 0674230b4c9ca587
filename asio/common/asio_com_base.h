// User-mode COM base of the ASIO drivers: an object with an outer unknown, module-wide object and lock
// counts for DllCanUnloadNow, and a class factory over the module's table of creatable classes. The
// names are their own, apart from the kernel-mode non-delegating unknown of port class.
#pragma once

#include <windows.h>
#include <objbase.h>

// The unknown of an object that may be aggregated: reached only by its owner.
interface IAsioNonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
    ~IAsioNonDelegatingUnknown() = default;
};

// Counts the module's live objects; the module may unload when none is left and no lock is held.
class CAsioBaseObject {
public:
    explicit CAsioBaseObject(const char *name);
    virtual ~CAsioBaseObject();
    CAsioBaseObject(const CAsioBaseObject &) = delete;
    CAsioBaseObject &operator=(const CAsioBaseObject &) = delete;
    const char *Name() const { return name_; }
    static LONG ObjectsActive();

private:
    const char *name_;
};

class CAsioUnknown : public IAsioNonDelegatingUnknown, public CAsioBaseObject {
public:
    // Without an outer unknown the object is its own owner.
    CAsioUnknown(const char *name, IUnknown *outer);
    ~CAsioUnknown() override = default;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    IUnknown *GetOwner() const { return owner_; }

protected:
    // Hands out an interface of this object with a reference added.
    static HRESULT GetInterface(IUnknown *unknown, void **ppv);
    volatile LONG refCount_ = 0;

private:
    // The IUnknown face of the non-delegating unknown (the owner of an object that is not aggregated).
    struct Inner final : IUnknown {
        CAsioUnknown *self;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
        {
            return self->NonDelegatingQueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return self->NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return self->NonDelegatingRelease(); }
    } inner_;
    IUnknown *owner_;
};

// A creatable class of the module: its name, its CLSID and its creation function.
typedef CAsioUnknown *(*AsioCreateFunction)(IUnknown *outer, HRESULT *hr);
struct CAsioFactoryTemplate {
    const WCHAR *name;
    const CLSID *clsid;
    AsioCreateFunction create;
};

// Each driver module defines its table.
extern const CAsioFactoryTemplate g_AsioTemplates[];
extern const int g_cAsioTemplates;

class CAsioClassFactory final : public IClassFactory, public CAsioBaseObject {
public:
    explicit CAsioClassFactory(const CAsioFactoryTemplate *entry);
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
    static LONG Locks();

private:
    ~CAsioClassFactory() override = default;
    volatile LONG refCount_ = 0;
    const CAsioFactoryTemplate *entry_;
};

// The module's own handle, recorded by its DllMain (none where the drivers are linked into a program).
extern HMODULE g_asioModule;

// A thread of the module that may outlive every object of it (DllCanUnloadNow answers yes while it
// still runs) holds the module from before it starts: the module is not unloaded under its code.
// The routine ends with `return EndModuleThread(code);`, which gives the module back as the thread
// ends.
HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags, DWORD *id);
DWORD EndModuleThread(DWORD code);

// The bodies of the module's DllGetClassObject and DllCanUnloadNow.
HRESULT AsioDllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv);
HRESULT AsioDllCanUnloadNow();
