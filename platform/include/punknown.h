// Kernel-mode IUnknown and the non-delegating unknown used by port-class objects.
#pragma once

#include "wdm.h"
#include "unknwnbase.h"

typedef IUnknown *PUNKNOWN;

// Declares the three IUnknown methods of an interface that derives from IUnknown.
#define DEFINE_ABSTRACT_UNKNOWN()                                                \
    STDMETHOD_(NTSTATUS, QueryInterface)(REFIID InterfaceId, PVOID * Interface) = 0; \
    STDMETHOD_(ULONG, AddRef)() = 0;                                             \
    STDMETHOD_(ULONG, Release)() = 0;

// The unknown of an aggregate's inner object: reached only through its owner.
DECLARE_INTERFACE(INonDelegatingUnknown) {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;
protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown *PNONDELEGATINGUNKNOWN;

// Factory signature used by PcNewMiniport-style creation functions.
typedef NTSTATUS (*PFNCREATEINSTANCE)(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType);
