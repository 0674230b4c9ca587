// Object manager: reference-counted objects with a header in front of the body, and handle tables.
#include <atomic>
#include <cstdlib>
#include <new>

#include "internal.h"

namespace standin {
namespace {

// Objects live behind a hidden header carrying a marker, a reference count, a handle count and the
// type, and every public entry finds that header by stepping back one header size from the body.
// Handle tables map handle values to bodies: inserting takes a reference and a handle count, and
// closing drops the handle count, calls the type's closeProc, then drops the reference. The last
// dereference runs deleteProc and frees the memory. The top bit of a handle selects the kernel
// table; otherwise the current process's table is used.
constexpr uint64_t kObjectMagic = 0x4a424f6e69647473ULL;  // "stdinOBJ"

// With 16-byte alignment the header size is a multiple of 16, so the body at h + 1 is 16-aligned
// too.
struct alignas(16) ObjectHeader {
    uint64_t magic;
    std::atomic<LONG_PTR> refs;
    std::atomic<LONG> handles;
    POBJECT_TYPE type;
};

std::atomic<int64_t> g_liveObjects{0};

ObjectHeader *HeaderOf(const void *body)
{
    return reinterpret_cast<ObjectHeader *>(const_cast<char *>(static_cast<const char *>(body)) - sizeof(ObjectHeader));
}

// A null body or a bad marker is fatal; freeing clears the marker, so a freed object fails here
// unless its memory has been reused.
ObjectHeader *CheckedHeader(const void *body, const char *what)
{
    if (!body) Fatal("%s on a null object", what);
    ObjectHeader *h = HeaderOf(body);
    if (h->magic != kObjectMagic) Fatal("%s on %p, which is not an object (or was freed)", what, body);
    return h;
}

Process g_system;
PKPROCESS g_systemObject = nullptr;
HandleTable *g_kernelHandles = nullptr;
// The per-thread process override counts only while its generation matches the global one, so
// ResetObjects drops every override left from an earlier machine.
thread_local Process *t_process = nullptr;
thread_local unsigned t_processGeneration = 0;
std::atomic<unsigned> g_processGeneration{1};

}  // namespace

void *ObCreateObject(POBJECT_TYPE type, size_t bodySize)
{
    // aligned_alloc needs a size that is a multiple of the alignment; a 24-byte body gives (32 +
    // 24 + 15) / 16 * 16 = 64.
    void *mem = std::aligned_alloc(16, (sizeof(ObjectHeader) + bodySize + 15) / 16 * 16);
    if (!mem) return nullptr;
    auto *h = new (mem) ObjectHeader;
    h->magic = kObjectMagic;
    h->refs.store(1);
    h->handles.store(0);
    h->type = type;
    void *body = h + 1;
    std::memset(body, 0, bodySize);
    g_liveObjects++;
    return body;
}

bool ObIsObject(const void *body) { return body && HeaderOf(body)->magic == kObjectMagic; }
POBJECT_TYPE ObTypeOf(const void *body) { return CheckedHeader(body, "ObTypeOf")->type; }
LONG_PTR ObReferenceCount(const void *body) { return CheckedHeader(body, "ObReferenceCount")->refs.load(); }
LONG ObHandleCount(const void *body) { return CheckedHeader(body, "ObHandleCount")->handles.load(); }
int64_t ObLiveObjects() { return g_liveObjects.load(); }

// ---- handle tables ----
HandleTable::~HandleTable() { CloseAll(nullptr); }

HANDLE HandleTable::Insert(void *body, ACCESS_MASK granted)
{
    ObjectHeader *h = CheckedHeader(body, "handle insert");
    h->refs++;
    h->handles++;
    std::lock_guard<std::mutex> g(lock_);
    // Values start at 4, step by 4 and are never reused, so the first handles are 4 and 8; a
    // kernel table also sets bit 63 on the value it returns.
    uintptr_t v = next_;
    next_ += 4;
    entries_[v] = Entry{body, granted};
    return (HANDLE)(kernel_ ? (v | kKernelHandleBit) : v);
}

NTSTATUS HandleTable::Reference(HANDLE handle, POBJECT_TYPE expected, ACCESS_MASK desired, void **body,
                                ACCESS_MASK *grantedOut)
{
    // The kernel bit is stripped so either form of a handle finds its entry.
    uintptr_t v = (uintptr_t)handle & ~kKernelHandleBit;
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(v);
    if (it == entries_.end()) return STATUS_INVALID_HANDLE;
    ObjectHeader *h = HeaderOf(it->second.body);
    if (expected && h->type != expected) return STATUS_OBJECT_TYPE_MISMATCH;
    // Any desired bit not granted, apart from MAXIMUM_ALLOWED, denies: granted 0x1 with desired
    // 0x3 leaves 0x2, so the result is STATUS_ACCESS_DENIED.
    if (desired & ~it->second.granted & ~(ACCESS_MASK)MAXIMUM_ALLOWED) return STATUS_ACCESS_DENIED;
    // The reference is taken while the entry is still in the table, so the handle's own reference
    // keeps the body alive until the count goes up.
    h->refs++;
    *body = it->second.body;
    if (grantedOut) *grantedOut = it->second.granted;
    return STATUS_SUCCESS;
}

NTSTATUS HandleTable::Close(HANDLE handle, Process *owner)
{
    uintptr_t v = (uintptr_t)handle & ~kKernelHandleBit;
    void *body;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = entries_.find(v);
        if (it == entries_.end()) return STATUS_INVALID_HANDLE;
        body = it->second.body;
        // The entry is removed under the lock, but closeProc and the dereference run after the
        // lock is released, so they may use this table again.
        entries_.erase(it);
    }
    ObjectHeader *h = HeaderOf(body);
    LONG left = --h->handles;
    if (h->type && h->type->info.closeProc) h->type->info.closeProc(body, owner, left);
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}

void HandleTable::CloseAll(Process *owner)
{
    // Each pass takes whichever entry comes first and closes it outside the lock; handles inserted
    // during the loop are closed as well, and the loop ends only when the table is empty.
    for (;;) {
        uintptr_t v;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (entries_.empty()) return;
            v = entries_.begin()->first;
        }
        Close((HANDLE)(kernel_ ? (v | kKernelHandleBit) : v), owner);
    }
}

size_t HandleTable::Count()
{
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}

// ---- processes ----
namespace {
void ProcessObjectDelete(void *) {}
_OBJECT_TYPE g_processType = {{"Process", ProcessObjectDelete, nullptr}};
POBJECT_TYPE g_processTypePtr = &g_processType;
}  // namespace

Process *SystemProcess() { return &g_system; }

Process *CurrentProcess()
{
    if (t_process && t_processGeneration == g_processGeneration.load()) return t_process;
    ThreadImpl *t = CurrentThreadImpl();
    Process *p = t->process;
    // A thread with no process, and no valid override, runs in the system process.
    return p ? p : &g_system;
}

Process *SetCurrentProcess(Process *p)
{
    Process *old = CurrentProcess();
    t_process = p;
    t_processGeneration = g_processGeneration.load();
    // The thread record is updated as well, so code walking the thread list sees the new process.
    CurrentThreadImpl()->process = p;
    return old;
}

HandleTable &KernelHandles() { return *g_kernelHandles; }

size_t KernelHandleCount() { return g_kernelHandles ? g_kernelHandles->Count() : 0; }

void ResetObjects()
{
    // Bumping the generation invalidates every thread's cached process from a previous machine.
    g_processGeneration++;
    if (!g_kernelHandles) {
        g_system.id = 4;
        g_system.sessionId = 0;
        g_system.name = "System";
        g_kernelHandles = new HandleTable(true);
        g_systemObject = static_cast<PKPROCESS>(ObCreateObject(&g_processType, sizeof(KPROCESS)));
        g_systemObject->Header.Type = ProcessObject;
        InitializeListHead(&g_systemObject->Header.WaitListHead);
        g_systemObject->impl = &g_system;
        g_system.object = g_systemObject;
        // The live-object count leaves out the system process, so a machine's leak check starts
        // from zero.
        g_liveObjects--;  // the system process outlives every machine
    }
}

}  // namespace standin

using namespace standin;

extern "C" {

POBJECT_TYPE *PsProcessType = &g_processTypePtr;

LONG_PTR ObfReferenceObject(PVOID Object) { return ++CheckedHeader(Object, "ObReferenceObject")->refs; }

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    ObjectHeader *h = CheckedHeader(Object, "ObDereferenceObject");
    LONG_PTR left = --h->refs;
    // Dropping below zero is fatal rather than freeing the memory twice.
    if (left < 0) Fatal("REFERENCE_BY_POINTER: object %p dereferenced below zero", Object);
    if (left == 0) {
        if (h->type && h->type->info.deleteProc) h->type->info.deleteProc(Object);
        h->magic = 0;
        h->~ObjectHeader();
        std::free(h);
        g_liveObjects--;
    }
    return left;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID *Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    if (!Object) return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    // The pseudo-handles for the current thread and process are resolved here and never reach a
    // table.
    if (Handle == NtCurrentThread()) {
        if (ObjectType && ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
        PKTHREAD t = KeGetCurrentThread();
        ObfReferenceObject(t);
        *Object = t;
        return STATUS_SUCCESS;
    }
    if (Handle == NtCurrentProcess()) {
        if (ObjectType && ObjectType != *PsProcessType) return STATUS_OBJECT_TYPE_MISMATCH;
        PKPROCESS p = CurrentProcess()->object;
        ObfReferenceObject(p);
        *Object = p;
        return STATUS_SUCCESS;
    }
    HandleTable &table = IsKernelHandle(Handle)
                             ? KernelHandles()
                             : CurrentProcess()->handles;
    // User-mode callers may not reach kernel handles.
    if (AccessMode == UserMode && IsKernelHandle(Handle)) return STATUS_INVALID_HANDLE;
    ACCESS_MASK granted = 0;
    // Kernel-mode callers pass no desired access, so the grant check never denies them.
    NTSTATUS st = table.Reference(Handle, ObjectType, AccessMode == KernelMode ? 0 : DesiredAccess, Object, &granted);
    if (NT_SUCCESS(st) && HandleInformation) {
        HandleInformation->GrantedAccess = granted;
        HandleInformation->HandleAttributes = 0;
    }
    return st;
}

NTSTATUS ZwClose(HANDLE Handle)
{
    // Kernel handles are closed with the system process as their owner.
    if (IsKernelHandle(Handle)) return KernelHandles().Close(Handle, SystemProcess());
    return CurrentProcess()->handles.Close(Handle, CurrentProcess());
}

}  // extern "C"
