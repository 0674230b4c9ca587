// Pool: allocations accounted by tag, with failure injection and checks for double and wrong-tag frees.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unordered_map>

#include "internal.h"
#include "kernel/fresh.h"

namespace standin {
namespace {

// The fill of a block just allocated. The race checker counts the allocation as the allocating
// thread's write of the whole block already, so the fill is not checked again byte by byte (a pass
// through the checked memset costs many times the fill itself).
#if defined(__x86_64__)
void FillFresh(void *p, size_t n, unsigned char value)
{
    asm volatile("rep stosb" : "+D"(p), "+c"(n) : "a"(value) : "memory");
}
#else
void FillFresh(void *p, size_t n, unsigned char value) { std::memset(p, value, n); }
#endif

// Large blocks ask for huge pages before their first touch: on a virtual machine a page fault costs
// tens of microseconds, and a sanitized program faults in the shadow of each page as well, so a
// multi-megabyte ring touched 4 KiB at a time costs a large part of a short test.
constexpr size_t kHugePage = size_t(2) << 20;

bool HugePagesOnRequest()
{
    static const bool usable = [] {
        std::FILE *f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
        if (!f) return false;
        char mode[128] = {};
        size_t n = std::fread(mode, 1, sizeof(mode) - 1, f);
        std::fclose(f);
        mode[n] = 0;
        return std::strstr(mode, "[never]") == nullptr && n > 0;
    }();
    return usable;
}

void AdviseHuge(void *p, size_t bytes)
{
    if (bytes < kHugePage || !HugePagesOnRequest()) return;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(uintptr_t(kHugePage) - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(uintptr_t(kHugePage) - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);  // a hint only
}

struct Block {
    ULONG tag;
    SIZE_T size;
    POOL_TYPE type;
};

struct Pool {
    std::mutex lock;
    std::unordered_map<void *, Block> live;
    std::map<ULONG, PoolTagStats> stats;
    int64_t failCountdown = 0;  // 0: off; n: the nth allocation from now fails
    std::map<ULONG, bool> failTags;
};

Pool g_pool;

bool IsPaged(POOL_TYPE t) { return (t & 1) != 0; }

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool zero)
{
    if (IsPaged(type)) RequireIrqlAtMost(APC_LEVEL, "paged pool allocation");
    else RequireIrqlAtMost(DISPATCH_LEVEL, "nonpaged pool allocation");
    if (tag == 0) Fatal("BAD_POOL_CALLER: pool allocation with tag 0");
    {
        std::lock_guard<std::mutex> g(g_pool.lock);
        if (g_pool.failCountdown > 0 && --g_pool.failCountdown == 0) return nullptr;
        auto ft = g_pool.failTags.find(tag);
        if (ft != g_pool.failTags.end() && ft->second) return nullptr;
    }
    if (bytes == 0) bytes = 1;
    // Made and filled outside the pool's lock, which every allocation and free takes. Fresh pool is
    // not zero, as on Windows.
    void *p = zero ? AllocateZeroed(bytes) : AllocateFresh(bytes, 0xCD);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> g(g_pool.lock);
    g_pool.live[p] = Block{tag, bytes, type};
    PoolTagStats &s = g_pool.stats[tag];
    s.allocations++;
    s.bytes += (int64_t)bytes;
    s.total++;
    return p;
}

void Free(PVOID p, ULONG tag, bool checkTag)
{
    if (!p) Fatal("BAD_POOL_CALLER: freeing a null pool pointer");
    RequireIrqlAtMost(DISPATCH_LEVEL, "pool free");
    SIZE_T size;
    {
        std::lock_guard<std::mutex> g(g_pool.lock);
        auto it = g_pool.live.find(p);
        if (it == g_pool.live.end()) Fatal("BAD_POOL_CALLER: %p freed twice or never allocated from pool", p);
        if (IsPaged(it->second.type)) RequireIrqlAtMost(APC_LEVEL, "paged pool free");
        size = it->second.size;
    }
    CheckNoTimersOrDpcsIn(p, size, "a pool free");
    std::unique_lock<std::mutex> g(g_pool.lock);
    auto it = g_pool.live.find(p);
    if (it == g_pool.live.end())
        Fatal("BAD_POOL_CALLER: %p freed twice or never allocated from pool", p);
    if (checkTag && it->second.tag != tag)
        Fatal("BAD_POOL_CALLER: %p allocated with tag '%s' freed with tag '%s'", p, TagName(it->second.tag).c_str(),
              TagName(tag).c_str());
    PoolTagStats &s = g_pool.stats[it->second.tag];
    s.allocations--;
    s.bytes -= (int64_t)it->second.size;
    // Off the live list first: once freed, the address may come back from another allocation.
    g_pool.live.erase(it);
    g.unlock();
    std::free(p);
}

}  // namespace

void *AllocateFresh(size_t bytes, unsigned char fill)
{
    void *p = std::malloc(bytes ? bytes : 1);
    if (!p) return nullptr;
    AdviseHuge(p, bytes);
    FillFresh(p, bytes, fill);
    return p;
}

void *AllocateZeroed(size_t bytes)
{
    if (bytes >= kHugePage && HugePagesOnRequest()) return AllocateFresh(bytes, 0);
    return std::calloc(1, bytes ? bytes : 1);
}

std::string TagName(ULONG tag)
{
    // A tag reads in memory order: the constant 'ABSU' is the tag "USBA".
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (i * 8)) & 0xff);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

PoolTagStats PoolStats(ULONG tag)
{
    std::lock_guard<std::mutex> g(g_pool.lock);
    auto it = g_pool.stats.find(tag);
    return it == g_pool.stats.end() ? PoolTagStats{} : it->second;
}

std::map<ULONG, PoolTagStats> PoolStatsAll()
{
    std::lock_guard<std::mutex> g(g_pool.lock);
    return g_pool.stats;
}

int64_t PoolOutstanding()
{
    std::lock_guard<std::mutex> g(g_pool.lock);
    return (int64_t)g_pool.live.size();
}

void PoolFailNth(int64_t n)
{
    std::lock_guard<std::mutex> g(g_pool.lock);
    g_pool.failCountdown = n;
}

void PoolFailTag(ULONG tag, bool fail)
{
    std::lock_guard<std::mutex> g(g_pool.lock);
    g_pool.failTags[tag] = fail;
}

void PoolFailReset()
{
    std::lock_guard<std::mutex> g(g_pool.lock);
    g_pool.failCountdown = 0;
    g_pool.failTags.clear();
}

std::string PoolLeakReport()
{
    std::lock_guard<std::mutex> g(g_pool.lock);
    std::ostringstream o;
    for (auto &kv : g_pool.stats)
        if (kv.second.allocations)
            o << "  pool tag '" << TagName(kv.first) << "': " << kv.second.allocations << " allocations, "
              << kv.second.bytes << " bytes outstanding\n";
    return o.str();
}

void ResetPool()
{
    std::lock_guard<std::mutex> g(g_pool.lock);
    for (auto &kv : g_pool.live) std::free(kv.first);
    g_pool.live.clear();
    g_pool.stats.clear();
    g_pool.failCountdown = 0;
    g_pool.failTags.clear();
}

}  // namespace standin

using namespace standin;

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, false);
}

PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, true);
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    POOL_TYPE type = (Flags & POOL_FLAG_PAGED) ? PagedPool
                     : (Flags & POOL_FLAG_NON_PAGED_EXECUTE) ? NonPagedPool
                                                              : NonPagedPoolNx;
    if (!(Flags & (POOL_FLAG_PAGED | POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE)))
        Fatal("BAD_POOL_CALLER: ExAllocatePool2 without a pool type flag");
    return Allocate(type, NumberOfBytes, Tag, !(Flags & POOL_FLAG_UNINITIALIZED));
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, Tag, true); }
VOID ExFreePool(PVOID P) { Free(P, 0, false); }

// ---- lookaside lists: every entry comes from pool under the list's tag ----
VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    std::memset(Lookaside, 0, sizeof(*Lookaside));
    Lookaside->Allocate = Allocate;
    Lookaside->Free = Free;
    Lookaside->Type = (POOL_TYPE)(NonPagedPool | (Flags & POOL_NX_ALLOCATION));
    Lookaside->Size = (ULONG)Size;
    Lookaside->Tag = Tag;
    Lookaside->Depth = Depth ? Depth : 4;
    KeInitializeSpinLock(&Lookaside->Lock);
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    KIRQL old;
    KeAcquireSpinLock(&Lookaside->Lock, &old);
    Lookaside->TotalAllocates++;
    PSINGLE_LIST_ENTRY e = PopEntryList(&Lookaside->ListHead);
    if (e) Lookaside->CurrentDepth--;
    KeReleaseSpinLock(&Lookaside->Lock, old);
    if (e) return e;
    return Lookaside->Allocate ? Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag)
                               : ExAllocatePoolWithTag(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    KIRQL old;
    KeAcquireSpinLock(&Lookaside->Lock, &old);
    Lookaside->TotalFrees++;
    if (Lookaside->CurrentDepth < Lookaside->Depth) {
        PushEntryList(&Lookaside->ListHead, static_cast<PSINGLE_LIST_ENTRY>(Entry));
        Lookaside->CurrentDepth++;
        KeReleaseSpinLock(&Lookaside->Lock, old);
        return;
    }
    KeReleaseSpinLock(&Lookaside->Lock, old);
    if (Lookaside->Free)
        Lookaside->Free(Entry);
    else
        ExFreePoolWithTag(Entry, Lookaside->Tag);
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    for (;;) {
        PSINGLE_LIST_ENTRY e = PopEntryList(&Lookaside->ListHead);
        if (!e) break;
        if (Lookaside->Free)
            Lookaside->Free(e);
        else
            ExFreePoolWithTag(e, Lookaside->Tag);
    }
    Lookaside->CurrentDepth = 0;
}

}  // extern "C"
