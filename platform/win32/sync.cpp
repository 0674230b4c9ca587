// Named objects with security, events, mutexes, semaphores, waits, critical sections, time, AVRT
// and the multimedia timer.
#include <algorithm>
#include <cstdlib>

#include "win32/win32_internal.h"
#include "standin/registry.h"
#include "avrt.h"
#include "mmsystem.h"

namespace standin::win32 {
namespace {

// Kind selects which body layout and object type the shared named-object helpers work on. NamedOf,
// TypeOf, MapGeneric and CreateOrOpen all branch on it.
enum class Kind { Event, Mutant, Semaphore };

// AccessGranted compares this SID string against ACE SIDs. An owner token gets it added to its SID
// list, and any ACE naming it removes the owner's implicit READ_CONTROL and WRITE_DAC.
constexpr char16_t kOwnerRights[] = u"S-1-3-4";

// Heap record hung off a named object's body. key is the namespace path under which s->names finds
// the body, and security is what later opens are checked against. Unnamed objects keep a null
// pointer instead.
struct NamedInfo {
    std::u16string key;
    Security security;
};

// Each body pairs its dispatcher object with the NamedInfo pointer. CreateOrOpen sets the pointer
// only after init has run.
struct EventBody {
    KEVENT event;
    NamedInfo *named;
};
struct MutantBody {
    KMUTANT mutant;
    NamedInfo *named;
};
struct SemaphoreBody {
    KSEMAPHORE semaphore;
    NamedInfo *named;
};

// Returns a reference so callers can both read the pointer and assign through it. Any kind other
// than Event or Mutant is treated as a semaphore, so the kind passed must match the body's real
// type.
NamedInfo *&NamedOf(void *body, Kind kind)
{
    switch (kind) {
    case Kind::Event:
        return static_cast<EventBody *>(body)->named;
    case Kind::Mutant:
        return static_cast<MutantBody *>(body)->named;
    default:
        return static_cast<SemaphoreBody *>(body)->named;
    }
}

// Deleting a null NamedInfo does nothing, so unnamed objects go through the same path. The field
// is cleared afterwards so nothing reads freed memory.
void DeleteNamed(void *body, Kind kind)
{
    delete NamedOf(body, kind);
    NamedOf(body, kind) = nullptr;
}

// The name goes away with the last handle.
void CloseNamed(void *body, Kind kind, LONG handlesLeft)
{
    // Another handle to the same object is still open, so the name must stay reachable for later
    // opens.
    if (handlesLeft > 0) return;
    // FindS may give no state, and an unnamed object has no NamedInfo; in either case there is no
    // map entry to remove.
    State *s = FindS();
    NamedInfo *info = NamedOf(body, kind);
    if (!s || !info) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // The count is read again under the lock. An open that found this name and inserted a handle
    // after the count was passed in keeps the name alive.
    if (ObHandleCount(body) > 0) return;
    auto it = s->names.find(info->key);
    // The key is erased only while it still maps to this body, so an entry that now names a
    // different object is left alone.
    if (it != s->names.end() && it->second == body) s->names.erase(it);
}

void EventDelete(void *b) { DeleteNamed(b, Kind::Event); }
void MutantDelete(void *b)
{
    auto *m = static_cast<MutantBody *>(b);
    // A mutex still owned when its last reference goes: take it off its owner's list.
    ForgetMutantOwner(&m->mutant);
    delete m->named;
    m->named = nullptr;
}
void SemaphoreDelete(void *b) { DeleteNamed(b, Kind::Semaphore); }
// The closing process is not used; only the count of handles left decides whether the name is
// dropped.
void EventClose(void *b, Process *, LONG left) { CloseNamed(b, Kind::Event, left); }
void MutantClose(void *b, Process *, LONG left) { CloseNamed(b, Kind::Mutant, left); }
void SemaphoreClose(void *b, Process *, LONG left) { CloseNamed(b, Kind::Semaphore, left); }

}  // namespace

// Each type pairs its name with the delete and close callbacks above. Waitable and ReferenceHandle
// calls identify objects by these addresses.
_OBJECT_TYPE EventType = {{"Event", EventDelete, EventClose}};
_OBJECT_TYPE MutantType = {{"Mutant", MutantDelete, MutantClose}};
_OBJECT_TYPE SemaphoreType = {{"Semaphore", SemaphoreDelete, SemaphoreClose}};

// Kernel code references user-mode events and semaphores by handle through these types; the
// object body starts with the dispatcher object.
static POBJECT_TYPE g_eventTypePtr = &EventType;
static POBJECT_TYPE g_semaphoreTypePtr = &SemaphoreType;

// Only these five types can be passed to WaitForMultipleObjectsEx. Any other object found there is
// dereferenced and reported as STATUS_INVALID_HANDLE.
bool Waitable(POBJECT_TYPE t)
{
    return t == &EventType || t == &MutantType || t == &SemaphoreType || t == *PsThreadType || t == *PsProcessType;
}

namespace {

// CreateOrOpen and OpenNamed compare an existing name's type against this. A name held by an event
// therefore cannot be opened as a mutex or semaphore.
POBJECT_TYPE TypeOf(Kind k)
{
    return k == Kind::Event ? &EventType : k == Kind::Mutant ? &MutantType : &SemaphoreType;
}

// The four generic bits are removed and replaced by specific rights, and every other bit passes
// through unchanged. Semaphores use the event table because only Mutant picks MUTANT_ALL_ACCESS.
// Example: GENERIC_READ|SYNCHRONIZE becomes READ_CONTROL|0x1|SYNCHRONIZE. For a mutant,
// GENERIC_WRITE adds only READ_CONTROL.
ACCESS_MASK MapGeneric(Kind kind, ACCESS_MASK m)
{
    ACCESS_MASK all = kind == Kind::Mutant ? MUTANT_ALL_ACCESS : EVENT_ALL_ACCESS;
    ACCESS_MASK out = m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (m & GENERIC_READ) out |= READ_CONTROL | 0x1;
    if (m & GENERIC_WRITE) out |= READ_CONTROL | (kind == Kind::Mutant ? 0 : 0x2);
    if (m & GENERIC_EXECUTE) out |= READ_CONTROL | SYNCHRONIZE;
    if (m & GENERIC_ALL) out |= all;
    return out;
}

// These are plain functions so they can be passed as the function pointer AccessGranted takes.
ACCESS_MASK MapEvent(ACCESS_MASK m) { return MapGeneric(Kind::Event, m); }
ACCESS_MASK MapMutant(ACCESS_MASK m) { return MapGeneric(Kind::Mutant, m); }

// What a token may have of an object (after generic mapping).
ACCESS_MASK Granted(const Security &sec, const ProcessRec &pr, Kind kind, ACCESS_MASK desired)
{
    // Semaphores are checked with MapEvent, matching the mapping CreateOrOpen applies to them.
    return AccessGranted(sec, pr, desired, kind == Kind::Mutant ? MapMutant : MapEvent);
}

// Returns false only when ReadDescriptor rejects the descriptor. With no descriptor, or one
// without SE_DACL_PRESENT, a default DACL is added: allow-all for the creator and local system,
// plus administrators when the creator is admin. A present but null DACL adds no ACEs and leaves
// nullDacl set.
bool CaptureSecurity(LPSECURITY_ATTRIBUTES sa, const ProcessRec &creator, Security *out)
{
    auto *sd = sa ? static_cast<SECURITY_DESCRIPTOR *>(sa->lpSecurityDescriptor) : nullptr;
    bool hasDacl = false;
    if (sd && !ReadDescriptor(sd, out, &hasDacl)) return false;
    // A descriptor without an owner leaves owner empty, so the creating user becomes the owner.
    if (out->owner.empty()) out->owner = creator.userSid;
    if (!hasDacl) {
        // The default DACL of the creator's token.
        out->aces.push_back({true, GENERIC_ALL, creator.userSid});
        out->aces.push_back({true, GENERIC_ALL, kLocalSystem});
        if (creator.admin) out->aces.push_back({true, GENERIC_ALL, u"S-1-5-32-544"});
    }
    return true;
}

// Global\ names are machine-wide; Local\ and unprefixed names live in the caller's session.
bool NamespaceKey(LPCWSTR name, std::u16string *key)
{
    // Examples: "Global\\a" gives "\\BaseNamedObjects\\a". "a" or "Local\\a" from session 2 gives
    // "\\Sessions\\2\\BaseNamedObjects\\a". Session 0 always uses the global path. The prefix
    // lengths 7 and 6 are the characters removed.
    std::u16string n(name);
    ULONG session = CurrentProcess()->sessionId;
    bool global = false;
    if (n.rfind(u"Global\\", 0) == 0) {
        n = n.substr(7);
        global = true;
    } else if (n.rfind(u"Local\\", 0) == 0) {
        n = n.substr(6);
    }
    // A name that is empty after its prefix, or that holds another backslash, is refused; callers
    // report ERROR_INVALID_NAME.
    if (n.empty() || n.find(u'\\') != std::u16string::npos) return false;
    if (global || session == 0)
        *key = u"\\BaseNamedObjects\\" + n;
    else
        *key = u"\\Sessions\\" + StandinWiden(std::to_string(session).c_str()) + u"\\BaseNamedObjects\\" + n;
    return true;
}


// Creates or opens a named object; a new one is set up by init.
HANDLE CreateOrOpen(Kind kind, LPSECURITY_ATTRIBUTES sa, LPCWSTR name, ACCESS_MASK desired,
                    const std::function<void(void *)> &init, bool *created)
{
    *created = false;
    // The body size matches the struct NamedOf will cast to for this kind.
    size_t size = kind == Kind::Event ? sizeof(EventBody) : kind == Kind::Mutant ? sizeof(MutantBody) : sizeof(SemaphoreBody);
    ACCESS_MASK access = MapGeneric(kind, desired);
    // An unnamed object gets the mapped requested access with no security check. It is never
    // entered in the name map, so it cannot be opened by name.
    if (!name || !*name) {
        void *body = ObCreateObject(TypeOf(kind), size);
        init(body);
        HANDLE h = InsertHandle(body, access);
        // The creation reference is dropped once the handle exists, leaving the handle as what
        // keeps the body alive.
        ObfDereferenceObject(body);
        *created = true;
        // Last error is cleared so a caller can tell a fresh object from the ERROR_ALREADY_EXISTS
        // case.
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    std::u16string key;
    if (!NamespaceKey(name, &key)) {
        Fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    ProcessRec &pr = Proc();
    State &s = S();
    // The lock covers lookup, creation and map insertion, so two creators of one key cannot both
    // create it. CloseNamed takes the same lock before erasing.
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = s.names.find(key);
    if (it != s.names.end()) {
        void *body = it->second;
        if (ObTypeOf(body) != TypeOf(kind)) {
            Fail(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // An existing object is opened with the rights its stored security grants this process. sa
        // and init are ignored, so the creation flags do not change it.
        ACCESS_MASK granted = Granted(NamedOf(body, kind)->security, pr, kind, desired);
        if (!granted) {
            Fail(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        HANDLE h = InsertHandle(body, granted);
        // The call succeeds with a valid handle while last error reports that the name was already
        // taken.
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    // Held in a unique_ptr so it is freed if the descriptor is rejected. No object exists yet at
    // that point.
    auto info = std::make_unique<NamedInfo>();
    info->key = key;
    if (!CaptureSecurity(sa, pr, &info->security)) {
        Fail(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    void *body = ObCreateObject(TypeOf(kind), size);
    init(body);
    // Attached after init, so init always sees a body whose named pointer has not been set.
    NamedOf(body, kind) = info.release();
    // The map stores the body without taking a reference of its own. CloseNamed removes the entry
    // once no handles remain.
    s.names[key] = body;
    // The creator receives the mapped requested rights, whatever the DACL it just supplied would
    // allow.
    HANDLE h = InsertHandle(body, access);
    ObfDereferenceObject(body);
    *created = true;
    SetLastError(ERROR_SUCCESS);
    return h;
}

// Error order: null name gives ERROR_INVALID_PARAMETER, bad name ERROR_INVALID_NAME, unknown name
// ERROR_FILE_NOT_FOUND, wrong kind ERROR_INVALID_HANDLE, and no granted rights
// ERROR_ACCESS_DENIED.
HANDLE OpenNamed(Kind kind, ACCESS_MASK desired, LPCWSTR name)
{
    std::u16string key;
    if (!name || !NamespaceKey(name, &key)) {
        Fail(name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ProcessRec &pr = Proc();
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = s.names.find(key);
    if (it == s.names.end()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (ObTypeOf(it->second) != TypeOf(kind)) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ACCESS_MASK granted = Granted(NamedOf(it->second, kind)->security, pr, kind, desired);
    if (!granted) {
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Last error is set before the handle is inserted; the handle is returned whatever
    // InsertHandle produces.
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(it->second, granted);
}


// The mutant lives inside the CRITICAL_SECTION's Lock field, and the static_assert below checks
// that it fits. Every section call goes through this, so InitializeCriticalSection must run before
// any other use.
KMUTANT *CsMutant(LPCRITICAL_SECTION cs) { return reinterpret_cast<KMUTANT *>(cs->Lock); }
static_assert(sizeof(KMUTANT) <= sizeof(((CRITICAL_SECTION *)0)->Lock), "critical section lock storage");

}  // namespace

// The six authority bytes are read big-endian. Example: revision 1, authority bytes {0,0,0,0,0,5}
// and sub-authorities {32,544} give "S-1-5-32-544".
std::u16string SidText(const SID *sid)
{
    ULONGLONG auth = 0;
    for (int i = 0; i < 6; ++i) auth = (auth << 8) | sid->IdentifierAuthority.Value[i];
    std::string s = "S-" + std::to_string(sid->Revision) + "-" + std::to_string(auth);
    for (int i = 0; i < sid->SubAuthorityCount; ++i) s += "-" + std::to_string(sid->SubAuthority[i]);
    return StandinWiden(s.c_str());
}

// The user SID comes first, followed by three fixed groups. A nonzero session adds one SID and
// admin adds another, so a non-admin session-0 process has four entries.
std::vector<std::u16string> TokenSids(const ProcessRec &pr)
{
    std::vector<std::u16string> sids = {pr.userSid, u"S-1-1-0", u"S-1-5-11", u"S-1-5-32-545"};
    if (pr.proc->sessionId != 0) sids.push_back(u"S-1-5-4");
    if (pr.admin) sids.push_back(u"S-1-5-32-544");
    return sids;
}

// With a null DACL, MAXIMUM_ALLOWED yields the full mapped mask plus any other requested bits;
// otherwise the mapped request is returned as-is. ACEs are checked in order, and the first to
// speak for a bit wins. Example: deny WRITE_DAC followed by allow GENERIC_ALL grants everything
// but WRITE_DAC. A result of 0 means denied, and a request for no rights also returns 0.
ACCESS_MASK AccessGranted(const Security &sec, const ProcessRec &pr, ACCESS_MASK desired,
                          ACCESS_MASK (*map)(ACCESS_MASK))
{
    ACCESS_MASK want = map(desired);
    ACCESS_MASK all = map(GENERIC_ALL);
    if (sec.nullDacl) return (want & MAXIMUM_ALLOWED) ? all | (want & ~MAXIMUM_ALLOWED) : want;
    auto sids = TokenSids(pr);
    // The owner may read and change the DACL, unless OWNER RIGHTS entries say what the owner gets.
    bool owner = std::find(sids.begin(), sids.end(), sec.owner) != sids.end();
    bool ownerRights = std::any_of(sec.aces.begin(), sec.aces.end(), [](const Ace &a) { return a.sid == kOwnerRights; });
    if (owner) sids.push_back(kOwnerRights);
    ACCESS_MASK granted = 0, denied = 0;
    for (const Ace &a : sec.aces) {
        if (std::find(sids.begin(), sids.end(), a.sid) == sids.end()) continue;
        ACCESS_MASK m = map(a.mask);
        if (a.allow)
            granted |= m & ~denied;
        else
            denied |= m & ~granted;
    }
    // The implicit owner rights still yield to any earlier deny ACE for those bits.
    if (owner && !ownerRights) granted |= (READ_CONTROL | WRITE_DAC) & ~denied;
    ACCESS_MASK named = want & ~(ACCESS_MASK)MAXIMUM_ALLOWED;
    // Rights named beside MAXIMUM_ALLOWED must all be granted too.
    if (named & ~granted) return 0;
    if (want & MAXIMUM_ALLOWED) return granted;
    return want;
}

// Appends to out without clearing it. Owner and Dacl are read as direct pointers, in
// absolute-format layout. hasDacl is true only with SE_DACL_PRESENT, and a present null DACL sets
// nullDacl instead of reading entries.
bool ReadDescriptor(const SECURITY_DESCRIPTOR *sd, Security *out, bool *hasDacl)
{
    *hasDacl = false;
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
    if (sd->Owner) out->owner = SidText(static_cast<const SID *>(sd->Owner));
    if (!(sd->Control & SE_DACL_PRESENT)) return true;
    *hasDacl = true;
    if (!sd->Dacl) {
        out->nullDacl = true;
        return true;
    }
    const ACL *acl = sd->Dacl;
    const BYTE *p = reinterpret_cast<const BYTE *>(acl + 1);
    const BYTE *end = reinterpret_cast<const BYTE *>(acl) + acl->AclSize;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        auto *h = reinterpret_cast<const ACE_HEADER *>(p);
        // The header and the whole ACE must lie inside AclSize before either is read. An ACE
        // shorter than ACCESS_ALLOWED_ACE makes the entire descriptor invalid.
        if (p + sizeof(ACE_HEADER) > end || h->AceSize < sizeof(ACCESS_ALLOWED_ACE) || p + h->AceSize > end) return false;
        auto *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(p);
        // Other ACE types are skipped but still stepped over by their AceSize.
        if (h->AceType == ACCESS_ALLOWED_ACE_TYPE || h->AceType == ACCESS_DENIED_ACE_TYPE)
            out->aces.push_back({h->AceType == ACCESS_ALLOWED_ACE_TYPE, ace->Mask,
                                 SidText(reinterpret_cast<const SID *>(&ace->SidStart)),
                                 (h->AceFlags & CONTAINER_INHERIT_ACE) != 0});
        p += h->AceSize;
    }
    return true;
}

}  // namespace standin::win32

using namespace standin;
using namespace standin::win32;

extern "C" {

// Exported as pointers to the type pointers, so kernel code dereferences once to get the type.
POBJECT_TYPE *ExEventObjectType = &g_eventTypePtr;
POBJECT_TYPE *ExSemaphoreObjectType = &g_semaphoreTypePtr;

// ---- handles ----
BOOL WINAPI CloseHandle(HANDLE hObject)
{
    // Closing either pseudo handle succeeds without touching the handle table.
    if (hObject == NtCurrentProcess() || hObject == NtCurrentThread()) return TRUE;
    // Null and kernel handles cannot be closed from here.
    if (!hObject || IsKernelHandle(hObject)) return Fail(ERROR_INVALID_HANDLE);
    NTSTATUS st = CurrentProcess()->handles.Close(hObject, CurrentProcess());
    return NT_SUCCESS(st) ? TRUE : FailStatus(st);
}

// Both process handles need PROCESS_DUP_HANDLE. The current-thread pseudo handle always resolves
// to the calling thread, and the current-process pseudo handle to the source process; both carry
// all access. The inherit flag is not used.
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL, DWORD dwOptions)
{
    void *sp, *tp;
    NTSTATUS st = ReferenceHandle(hSourceProcessHandle, *PsProcessType, PROCESS_DUP_HANDLE, &sp);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    st = ReferenceHandle(hTargetProcessHandle, *PsProcessType, PROCESS_DUP_HANDLE, &tp);
    if (!NT_SUCCESS(st)) {
        ObfDereferenceObject(sp);
        return FailStatus(st);
    }
    Process *source = static_cast<PKPROCESS>(sp)->impl;
    Process *target = static_cast<PKPROCESS>(tp)->impl;
    ObfDereferenceObject(sp);
    ObfDereferenceObject(tp);
    void *body = nullptr;
    ACCESS_MASK granted = 0;
    if (hSourceHandle == NtCurrentThread()) {
        body = KeGetCurrentThread();
        ObfReferenceObject(body);
        granted = THREAD_ALL_ACCESS;
    } else if (hSourceHandle == NtCurrentProcess()) {
        body = source->object;
        ObfReferenceObject(body);
        granted = PROCESS_ALL_ACCESS;
    } else {
        // Any object type is accepted here; the granted rights come back with the reference.
        st = source->handles.Reference(hSourceHandle, nullptr, 0, &body, &granted);
        if (!NT_SUCCESS(st)) return FailStatus(st);
    }
    // A duplicate may not exceed the source's rights. Example: a source with only SYNCHRONIZE
    // asked for EVENT_MODIFY_STATE fails with ERROR_ACCESS_DENIED.
    ACCESS_MASK access = (dwOptions & DUPLICATE_SAME_ACCESS) ? granted : dwDesiredAccess;
    if (access & ~granted) {
        ObfDereferenceObject(body);
        return Fail(ERROR_ACCESS_DENIED);
    }
    HANDLE h = target->handles.Insert(body, access);
    ObfDereferenceObject(body);
    if (lpTargetHandle) *lpTargetHandle = h;
    // The source is closed only after the new handle exists, and the close status is ignored.
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) source->handles.Close(hSourceHandle, source);
    return TRUE;
}

// ---- events ----
HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess)
{
    // Init runs only for a new object. Opening an existing name keeps its reset type and signal
    // state. MANUAL_RESET selects a notification event, and its absence a synchronization event.
    bool created;
    return CreateOrOpen(Kind::Event, sa, lpName, dwDesiredAccess,
                        [dwFlags](void *b) {
                            KeInitializeEvent(&static_cast<EventBody *>(b)->event,
                                              (dwFlags & CREATE_EVENT_MANUAL_RESET) ? NotificationEvent
                                                                                    : SynchronizationEvent,
                                              (dwFlags & CREATE_EVENT_INITIAL_SET) ? TRUE : FALSE);
                        },
                        &created);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    // Both BOOLs become the Ex flags, and full event access is requested.
    DWORD flags = (bManualReset ? CREATE_EVENT_MANUAL_RESET : 0) | (bInitialState ? CREATE_EVENT_INITIAL_SET : 0);
    return CreateEventExW(sa, lpName, flags, EVENT_ALL_ACCESS);
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName)
{
    return OpenNamed(Kind::Event, dwDesiredAccess, lpName);
}

// The handle must be an event opened with EVENT_MODIFY_STATE. A semaphore or mutant handle fails
// in ReferenceHandle.
static BOOL EventOp(HANDLE h, bool set)
{
    void *body;
    NTSTATUS st = ReferenceHandle(h, &EventType, EVENT_MODIFY_STATE, &body);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    if (set)
        KeSetEvent(&static_cast<EventBody *>(body)->event, 0, FALSE);
    else
        KeResetEvent(&static_cast<EventBody *>(body)->event);
    ObfDereferenceObject(body);
    return TRUE;
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return EventOp(hEvent, true); }
BOOL WINAPI ResetEvent(HANDLE hEvent) { return EventOp(hEvent, false); }

// ---- mutexes ----
HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess)
{
    bool created;
    // Ownership is taken only inside init, so opening an existing named mutex with
    // CREATE_MUTEX_INITIAL_OWNER does not acquire it.
    bool owned = (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0;
    ThreadImpl *self = CurrentThreadImpl();
    // A new mutex created owned belongs to the caller before anyone else can see it.
    return CreateOrOpen(Kind::Mutant, sa, lpName, dwDesiredAccess,
                        [owned, self](void *b) {
                            KMUTANT *m = &static_cast<MutantBody *>(b)->mutant;
                            KeInitializeMutex(m, 0);
                            m->ApcDisable = 0;  // a user-mode mutant, not a kernel mutex
                            if (owned) TakeMutantOwnership(m, self);
                        },
                        &created);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCWSTR lpName)
{
    return CreateMutexExW(sa, lpName, bInitialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0, MUTANT_ALL_ACCESS);
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName)
{
    return OpenNamed(Kind::Mutant, dwDesiredAccess, lpName);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    void *body;
    // No specific access right is demanded; ReleaseMutant's status decides the result.
    NTSTATUS st = ReferenceHandle(hMutex, &MutantType, 0, &body);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    st = ReleaseMutant(&static_cast<MutantBody *>(body)->mutant, nullptr);
    ObfDereferenceObject(body);
    return NT_SUCCESS(st) ? TRUE : FailStatus(st);
}

// ---- semaphores ----
HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName)
{
    // Counts are checked before any name lookup, so bad counts fail even for an existing name.
    // Examples: (0,1) passes, (0,0) and (2,1) fail.
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool created;
    return CreateOrOpen(Kind::Semaphore, sa, lpName, SEMAPHORE_ALL_ACCESS,
                        [=](void *b) {
                            KeInitializeSemaphore(&static_cast<SemaphoreBody *>(b)->semaphore, lInitialCount,
                                                  lMaximumCount);
                        },
                        &created);
}

HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName)
{
    return OpenNamed(Kind::Semaphore, dwDesiredAccess, lpName);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hSemaphore, &SemaphoreType, SEMAPHORE_MODIFY_STATE, &body);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    // The handle is resolved first, so an invalid handle is reported ahead of a bad count.
    if (lReleaseCount <= 0) {
        ObfDereferenceObject(body);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    st = ReleaseSemaphoreChecked(&static_cast<SemaphoreBody *>(body)->semaphore, lReleaseCount, lpPreviousCount);
    ObfDereferenceObject(body);
    return NT_SUCCESS(st) ? TRUE : FailStatus(st);
}

// ---- waits ----
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable)
{
    // The handle count is bounded so the ObjectRefs array and the stack wait blocks hold every
    // object.
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        Fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Released on every way out, including a thread ended inside the wait.
    ObjectRefs refs;
    for (DWORD i = 0; i < nCount; ++i) {
        void *body = nullptr;
        // Each handle needs SYNCHRONIZE. One bad handle fails the whole wait, and refs releases
        // those already taken.
        NTSTATUS st = ReferenceHandle(lpHandles[i], nullptr, SYNCHRONIZE, &body);
        if (NT_SUCCESS(st) && !Waitable(ObTypeOf(body))) {
            ObfDereferenceObject(body);
            st = STATUS_INVALID_HANDLE;
        }
        if (!NT_SUCCESS(st)) {
            FailStatus(st);
            return WAIT_FAILED;
        }
        refs.objects[refs.count++] = body;
    }
    // Wait-all rejects the same object listed twice, compared by body, so two handles to one event
    // count as duplicates. Wait-any allows repeats.
    if (bWaitAll) {
        for (DWORD i = 0; i < nCount; ++i)
            for (DWORD j = i + 1; j < nCount; ++j)
                if (refs.objects[i] == refs.objects[j]) {
                    Fail(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    LARGE_INTEGER t;
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    // MsTimeout fills t from the millisecond count and supplies the timeout pointer. WaitResult
    // turns the kernel status into the WAIT_ code.
    NTSTATUS st = KeWaitForMultipleObjects(nCount, refs.objects, bWaitAll ? WaitAll : WaitAny, UserRequest, UserMode,
                                           bAlertable ? TRUE : FALSE, MsTimeout(dwMilliseconds, t), blocks);
    return WaitResult(st);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable)
{
    // A single wait is a one-element wait-any, with the same validation and result codes.
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable)
{
    LARGE_INTEGER t;
    // A zero, non-alertable sleep is a zero relative delay: it yields and returns 0.
    if (dwMilliseconds == 0 && !bAlertable) {
        t.QuadPart = 0;
        KeDelayExecutionThread(UserMode, FALSE, &t);
        return 0;
    }
    // The wait is on a local event that is never set, so it ends only through an APC, and only
    // when alertable.
    if (dwMilliseconds == INFINITE) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        NTSTATUS st = KeWaitForSingleObject(&never, UserRequest, UserMode, bAlertable ? TRUE : FALSE, nullptr);
        return st == STATUS_USER_APC ? WAIT_IO_COMPLETION : 0;
    }
    // A negative value means a relative delay in 100-ns units, so 5 ms becomes -50000.
    t.QuadPart = -(LONGLONG)dwMilliseconds * 10000;
    // An alertable zero sleep polls with a zero timeout so pending APCs can run and report
    // WAIT_IO_COMPLETION.
    if (dwMilliseconds == 0) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER zero{};
        NTSTATUS st = KeWaitForSingleObject(&never, UserRequest, UserMode, TRUE, &zero);
        return st == STATUS_USER_APC ? WAIT_IO_COMPLETION : 0;
    }
    NTSTATUS st = KeDelayExecutionThread(UserMode, bAlertable ? TRUE : FALSE, &t);
    return st == STATUS_USER_APC ? WAIT_IO_COMPLETION : 0;
}

VOID WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

// ---- critical sections ----
VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    // The struct is zeroed and LockCount set to -1 before the mutant is built inside the Lock
    // field.
    std::memset(cs, 0, sizeof(*cs));
    cs->LockCount = -1;
    KeInitializeMutex(CsMutant(cs), 0);
    CsMutant(cs)->ApcDisable = 0;  // a user-mode lock, not a kernel mutex
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount)
{
    InitializeCriticalSection(cs);
    // The spin count is stored only; EnterCriticalSection here does not read it.
    cs->SpinCount = dwSpinCount;
    return TRUE;
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    KMUTANT *m = CsMutant(cs);
    PKTHREAD self = KeGetCurrentThread();
    PKTHREAD owner = MutantOwner(m);
    // A section held by another thread stops the process.
    if (owner && owner != self) Fatal("DeleteCriticalSection on a critical section another thread holds");
    while (owner == self && NT_SUCCESS(ReleaseMutant(m, nullptr))) owner = MutantOwner(m);
    std::memset(cs, 0, sizeof(*cs));
}

// A critical section is no mutex object: a thread that ends inside it (returns or is terminated)
// leaves it owned, and on Windows every later EnterCriticalSection waits forever (TryEnter never
// succeeds again). The mutant behind it was abandoned instead; taking it that way is a hang here.
static void AbandonedSection(const char *call, LPCRITICAL_SECTION cs)
{
    Fatal("%s: critical section %p is still owned by thread %lu, which ended inside it; on Windows this "
          "caller would wait forever",
          call, (void *)cs, (unsigned long)(ULONG_PTR)cs->OwningThread);
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    // An infinite, non-alertable wait. OwningThread and RecursionCount are written only after the
    // mutant is held, so only the owner changes them.
    NTSTATUS st = KeWaitForSingleObject(CsMutant(cs), UserRequest, UserMode, FALSE, nullptr);
    if (st == STATUS_ABANDONED_WAIT_0) AbandonedSection("EnterCriticalSection", cs);
    cs->OwningThread = (HANDLE)(ULONG_PTR)GetCurrentThreadId();
    cs->RecursionCount++;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs)
{
    LARGE_INTEGER zero{};
    NTSTATUS st = KeWaitForSingleObject(CsMutant(cs), UserRequest, UserMode, FALSE, &zero);
    // A zero-timeout wait that times out means another thread holds the section.
    if (st == STATUS_TIMEOUT) return FALSE;
    if (st == STATUS_ABANDONED_WAIT_0) AbandonedSection("TryEnterCriticalSection", cs);
    cs->OwningThread = (HANDLE)(ULONG_PTR)GetCurrentThreadId();
    cs->RecursionCount++;
    return TRUE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
    // The bookkeeping changes only when the caller is recorded as the owner. The mutant is
    // released either way, and its status is discarded.
    if (cs->RecursionCount > 0 && cs->OwningThread == (HANDLE)(ULONG_PTR)GetCurrentThreadId()) {
        if (--cs->RecursionCount == 0) cs->OwningThread = nullptr;
    }
    ReleaseMutant(CsMutant(cs), nullptr);
}

// ---- time ----
DWORD WINAPI GetTickCount(void) { return (DWORD)(Machine::Get().Now() / 10000); }
// Divides the machine clock by 10000, the inverse of the millisecond factor SleepEx uses. The
// DWORD version wraps; the 64-bit one does not.
ULONGLONG WINAPI GetTickCount64(void) { return (ULONGLONG)(Machine::Get().Now() / 10000); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount)
{
    if (!lpPerformanceCount) return Fail(ERROR_NOACCESS);
    *lpPerformanceCount = KeQueryPerformanceCounter(nullptr);
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency)
{
    if (!lpFrequency) return Fail(ERROR_NOACCESS);
    // Only the frequency output is used; the counter value returned is discarded.
    KeQueryPerformanceCounter(lpFrequency);
    return TRUE;
}

DWORD WINAPI timeGetTime(void) { return (DWORD)(Machine::Get().Now() / 10000); }

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod)
{
    // Accepted periods are 1 through 1000000, the same range timeGetDevCaps reports.
    if (uPeriod < 1 || uPeriod > 1000000) return TIMERR_NOCANDO;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // The set keeps one entry per value, so a repeated timeBeginPeriod adds nothing and only
        // the first matching timeEndPeriod succeeds. The lock is released before the resolution
        // request; 1 ms is passed as 10000.
        Proc().timerPeriods.insert(uPeriod);
    }
    RequestTimerResolution(uPeriod * 10000, true);
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod)
{
    if (uPeriod < 1 || uPeriod > 1000000) return TIMERR_NOCANDO;
    {
        // Only a period this process asked for can end.
        std::lock_guard<std::recursive_mutex> g(S().lock);
        auto &held = Proc().timerPeriods;
        auto it = held.find(uPeriod);
        if (it == held.end()) return TIMERR_NOCANDO;
        held.erase(it);
    }
    RequestTimerResolution(uPeriod * 10000, false);
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc)
{
    if (!ptc || cbtc < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
    ptc->wPeriodMin = 1;
    ptc->wPeriodMax = 1000000;
    return TIMERR_NOERROR;
}

// ---- AVRT ----
HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex)
{
    if (!TaskName || !TaskIndex) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The scheduler knows the tasks its registry profile lists (a name with a separator names none).
    std::u16string name = TaskName;
    // Known tasks are registry keys under kMmcssTasksKey. A name with a backslash would reach a
    // deeper key, so it is refused outright.
    bool known = !name.empty() && name.find(u'\\') == std::u16string::npos &&
                 TheRegistry().Exists(std::u16string(kMmcssTasksKey) + u"\\" + name);
    if (!known) {
        Fail(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    // One counter is shared by every thread and starts at 1. A caller passing a nonzero TaskIndex
    // keeps it.
    static std::atomic<DWORD> nextIndex{1};
    ThreadRec &t = Thread();
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (*TaskIndex == 0) *TaskIndex = nextIndex++;
    t.mmcss.joined = true;
    t.mmcss.task = TaskName;
    t.mmcss.priority = AVRT_PRIORITY_NORMAL;
    t.mmcss.taskIndex = *TaskIndex;
    // The handle is the address of the calling thread's record, so only that thread's later AVRT
    // calls can match it.
    return (HANDLE)&t;
}

BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority)
{
    ThreadRec &t = Thread();
    // A handle from another thread fails with ERROR_INVALID_HANDLE. A priority outside VERYLOW
    // through CRITICAL fails with ERROR_INVALID_PARAMETER.
    if (AvrtHandle != (HANDLE)&t || Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL)
        return Fail(AvrtHandle != (HANDLE)&t ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (!t.mmcss.joined) return Fail(ERROR_INVALID_HANDLE);
    t.mmcss.priority = Priority;
    return TRUE;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle)
{
    ThreadRec &t = Thread();
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (AvrtHandle != (HANDLE)&t || !t.mmcss.joined) return Fail(ERROR_INVALID_HANDLE);
    // Resetting clears joined, so later calls with this handle fail until the thread joins again.
    t.mmcss = MmcssState{};
    return TRUE;
}

// ---- security descriptors ----
BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision)
{
    if (!pSecurityDescriptor || dwRevision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_PARAMETER);
    // The descriptor is left with no owner and no DACL flag, so CaptureSecurity applies the
    // creator's default DACL.
    std::memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted)
{
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor);
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_SECURITY_DESCR);
    // Clearing presence also drops the defaulted flag and the pointer, so ReadDescriptor reports
    // no DACL.
    if (!bDaclPresent) {
        sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
        sd->Dacl = nullptr;
        return TRUE;
    }
    sd->Control |= SE_DACL_PRESENT;
    if (bDaclDefaulted)
        sd->Control |= SE_DACL_DEFAULTED;
    else
        sd->Control &= ~SE_DACL_DEFAULTED;
    // The ACL pointer is stored, not copied, and a null pDacl with presence set gives a null DACL,
    // which grants full access.
    sd->Dacl = pDacl;
    return TRUE;
}

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision)
{
    if (!pAcl || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF || dwAclRevision != ACL_REVISION)
        return Fail(ERROR_INVALID_PARAMETER);
    if (nAclLength < sizeof(ACL)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memset(pAcl, 0, sizeof(ACL));
    pAcl->AclRevision = (BYTE)dwAclRevision;
    // The size is rounded down to a multiple of 4; 30 becomes 28. Only the header is zeroed.
    pAcl->AclSize = (WORD)(nAclLength & ~3u);
    return TRUE;
}

static BOOL AddAce(PACL pAcl, BYTE type, DWORD mask, PSID pSid, BYTE flags = 0)
{
    if (!pAcl || !IsValidSid(pSid)) return Fail(ERROR_INVALID_PARAMETER);
    BYTE *p = reinterpret_cast<BYTE *>(pAcl + 1);
    BYTE *end = reinterpret_cast<BYTE *>(pAcl) + pAcl->AclSize;
    // Existing ACEs are walked by their sizes to find where the next one goes.
    for (WORD i = 0; i < pAcl->AceCount; ++i) p += reinterpret_cast<ACE_HEADER *>(p)->AceSize;
    DWORD sidLen = GetLengthSid(pSid);
    // The SidStart placeholder is replaced by the real SID. A two-sub-authority SID is 16 bytes,
    // so the ACE is 12 - 4 + 16 = 24.
    DWORD size = (DWORD)(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sidLen);
    if (p + size > end) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(p);
    ace->Header.AceType = type;
    ace->Header.AceFlags = flags;
    ace->Header.AceSize = (WORD)size;
    ace->Mask = mask;
    std::memcpy(&ace->SidStart, pSid, sidLen);
    pAcl->AceCount++;
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid)
{
    if (dwAceRevision != ACL_REVISION) return Fail(ERROR_INVALID_PARAMETER);
    return AddAce(pAcl, ACCESS_ALLOWED_ACE_TYPE, AccessMask, pSid);
}

BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid)
{
    // Only flag bits within the low five are accepted.
    if (dwAceRevision != ACL_REVISION || (AceFlags & ~(DWORD)0x1F)) return Fail(ERROR_INVALID_PARAMETER);
    return AddAce(pAcl, ACCESS_ALLOWED_ACE_TYPE, AccessMask, pSid, (BYTE)AceFlags);
}

BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid)
{
    if (dwAceRevision != ACL_REVISION) return Fail(ERROR_INVALID_PARAMETER);
    return AddAce(pAcl, ACCESS_DENIED_ACE_TYPE, AccessMask, pSid);
}

// The domain argument is not used. The authority goes into the last byte of the six. A null buffer
// or one that is too small returns the needed size with ERROR_INSUFFICIENT_BUFFER. Example:
// WinBuiltinAdministratorsSid needs 12 - 4 + 8 = 16 bytes.
BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID, PSID pSid, DWORD *cbSid)
{
    struct Known {
        WELL_KNOWN_SID_TYPE type;
        BYTE authority;
        BYTE count;
        DWORD subs[2];
    };
    static const Known known[] = {
        {WinNullSid, 0, 1, {0}},
        {WinWorldSid, 1, 1, {0}},
        {WinLocalSid, 2, 1, {0}},
        {WinCreatorOwnerSid, 3, 1, {0}},
        {WinCreatorGroupSid, 3, 1, {1}},
        {WinCreatorOwnerRightsSid, 3, 1, {4}},
        {WinInteractiveSid, 5, 1, {SECURITY_INTERACTIVE_RID}},
        {WinAuthenticatedUserSid, 5, 1, {SECURITY_AUTHENTICATED_USER_RID}},
        {WinLocalSystemSid, 5, 1, {SECURITY_LOCAL_SYSTEM_RID}},
        {WinLocalServiceSid, 5, 1, {SECURITY_LOCAL_SERVICE_RID}},
        {WinNetworkServiceSid, 5, 1, {SECURITY_NETWORK_SERVICE_RID}},
        {WinBuiltinDomainSid, 5, 1, {SECURITY_BUILTIN_DOMAIN_RID}},
        {WinBuiltinAdministratorsSid, 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}},
        {WinBuiltinUsersSid, 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}},
    };
    if (!cbSid) return Fail(ERROR_INVALID_PARAMETER);
    for (const Known &k : known) {
        if (k.type != WellKnownSidType) continue;
        DWORD need = (DWORD)(sizeof(SID) - sizeof(DWORD) + k.count * sizeof(DWORD));
        if (!pSid || *cbSid < need) {
            *cbSid = need;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        auto *sid = static_cast<SID *>(pSid);
        sid->Revision = SID_REVISION;
        sid->SubAuthorityCount = k.count;
        std::memset(sid->IdentifierAuthority.Value, 0, 6);
        sid->IdentifierAuthority.Value[5] = k.authority;
        for (BYTE i = 0; i < k.count; ++i) sid->SubAuthority[i] = k.subs[i];
        *cbSid = need;
        return TRUE;
    }
    // A type missing from the table is rejected with ERROR_INVALID_PARAMETER.
    return Fail(ERROR_INVALID_PARAMETER);
}

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                                     PSID *pSid)
{
    // Between 1 and 8 sub-authorities. Values beyond nSubAuthorityCount are ignored.
    if (!pIdentifierAuthority || !pSid || nSubAuthorityCount == 0 || nSubAuthorityCount > 8)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    // The SID is allocated with calloc and sized to its sub-authority count; FreeSid releases it
    // with free.
    auto *sid = static_cast<SID *>(std::calloc(1, sizeof(SID) - sizeof(DWORD) + nSubAuthorityCount * sizeof(DWORD)));
    if (!sid) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = nSubAuthorityCount;
    sid->IdentifierAuthority = *pIdentifierAuthority;
    for (BYTE i = 0; i < nSubAuthorityCount; ++i) sid->SubAuthority[i] = subs[i];
    *pSid = sid;
    return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid)
{
    std::free(pSid);
    return nullptr;
}

BOOL WINAPI IsValidSid(PSID pSid)
{
    auto *sid = static_cast<SID *>(pSid);
    // Only the revision and the sub-authority count are checked.
    return sid && sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD WINAPI GetLengthSid(PSID pSid)
{
    auto *sid = static_cast<SID *>(pSid);
    // No validity check: 8 bytes of header plus 4 per sub-authority.
    return (DWORD)(sizeof(SID) - sizeof(DWORD) + sid->SubAuthorityCount * sizeof(DWORD));
}

BOOL WINAPI EqualSid(PSID a, PSID b)
{
    if (!IsValidSid(a) || !IsValidSid(b)) return FALSE;
    // Both SIDs must be valid. They are then compared byte for byte, including revision and
    // authority.
    return GetLengthSid(a) == GetLengthSid(b) && std::memcmp(a, b, GetLengthSid(a)) == 0;
}

}  // extern "C"
