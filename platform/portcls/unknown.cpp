// CUnknown: reference counting and aggregation for port-class objects.
#include "stdunk.h"

CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_lRefCount(0)
{
    m_inner.owner = this;
    // Without an outer unknown the object is its own outer through m_inner, so delegating calls
    // from the outer land back on this object's non-delegating methods.
    m_pUnknownOuter = pUnknownOuter ? pUnknownOuter : static_cast<PUNKNOWN>(&m_inner);
}

CUnknown::~CUnknown() = default;

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<PUNKNOWN>(&m_inner);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef()
{
    return (ULONG)InterlockedIncrement(&m_lRefCount);
}

ULONG CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        // Guard against a re-entrant release from the destructor.
        m_lRefCount = 1;
        delete this;
    }
    // Returns the decremented count; 0 means the object has already been deleted and must not be
    // touched again.
    return (ULONG)count;
}

void *CUnknown::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    // Pool memory comes back zeroed, so members that no constructor sets start at zero. A null
    // result is passed on, and because this allocator is noexcept, the new-expression then yields
    // null without running the constructor.
    return ExAllocatePoolZero(poolType, size, tag);
}

void *CUnknown::operator new(size_t size, POOL_TYPE poolType) noexcept
{
    return operator new(size, poolType, 'wNcP');
}

void CUnknown::operator delete(void *p)
{
    if (p) ExFreePool(p);
}

// The placement forms of delete run only when a constructor throws during the matching placement
// new; they free the block in the same way.
void CUnknown::operator delete(void *p, POOL_TYPE, ULONG)
{
    if (p) ExFreePool(p);
}

void CUnknown::operator delete(void *p, POOL_TYPE)
{
    if (p) ExFreePool(p);
}
