// CUnknown: the non-delegating unknown base of port-class objects. An object created with an outer
// unknown forwards its IUnknown methods there (aggregation); without one, the object is its own
// outer unknown. Objects derived from CUnknown live in pool: create them with
// new(PoolType, Tag) and let the last Release delete them.
#pragma once

#include <new>

#include "punknown.h"

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN pUnknownOuter);
    virtual ~CUnknown();

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // Pool-backed allocation; the memory is zeroed, as port class drivers expect.
    static void *operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    static void *operator new(size_t size, POOL_TYPE poolType) noexcept;
    static void operator delete(void *p);
    static void operator delete(void *p, POOL_TYPE, ULONG);
    static void operator delete(void *p, POOL_TYPE);

protected:
    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;

private:
    // The IUnknown face of the non-delegating unknown, the outer unknown of an object that is
    // not aggregated.
    struct InnerUnknown final : IUnknown {
        CUnknown *owner;
        STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
        {
            return owner->NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner->NonDelegatingRelease(); }
    } m_inner;
};
typedef CUnknown *PCUNKNOWN;

// Declares NonDelegatingQueryInterface and the IUnknown methods that forward to the outer unknown.
#define DECLARE_STD_UNKNOWN()                                                              \
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface) override;   \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID riid, void **ppv) override               \
    {                                                                                      \
        return GetOuterUnknown()->QueryInterface(riid, ppv);                               \
    }                                                                                      \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }        \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    Class(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}

#define QICAST(Type) PVOID((Type)(this))
#define QICASTUNKNOWN(Type) PVOID(PUNKNOWN((Type)(this)))

// Standard factory body: allocate from pool, hold one reference, ask for the wanted interface.
#define STD_CREATE_BODY_(Class, ppUnknown, UnknownOuter, PoolType, Base)                       \
    NTSTATUS ntStatus;                                                                         \
    Class *p = new (PoolType, 'rCcP') Class(UnknownOuter);                                     \
    if (p) {                                                                                   \
        *ppUnknown = PUNKNOWN((Base)(p));                                                      \
        (*ppUnknown)->AddRef();                                                                \
        ntStatus = STATUS_SUCCESS;                                                             \
    } else {                                                                                   \
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;                                              \
    }                                                                                          \
    return ntStatus
#define STD_CREATE_BODY(Class, ppUnknown, UnknownOuter, PoolType) \
    STD_CREATE_BODY_(Class, ppUnknown, UnknownOuter, PoolType, PUNKNOWN)
