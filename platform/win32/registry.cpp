// The Reg* API over the machine's registry: predefined keys, the merged classes root, the 32-bit view
// of 32-bit processes (WOW6432Node) and change notification.
#include <algorithm>
#include <atomic>

#include "standin/registry.h"
#include "win32/win32_internal.h"

namespace standin::win32 {
namespace {

// Maps the Win32 registry calls onto the machine's registry object, which addresses keys by full
// paths under \Registry\Machine and \Registry\User. Each call first turns its (HKEY, subkey) pair
// into one or more full paths with Paths, which also applies the WOW6432Node rewrite for a 32-bit
// view. The classes root yields the user's classes path and then the machine's, and calls that
// open a key try them in that order. Opened keys become handles carrying the rights CheckAccess
// granted, and later calls resolve a handle back to its key with KeyOf, which checks the needed
// right against those rights. Asynchronous change notifications live in the shared state's
// keyWatches map and end, with their event set, when they fire, when their key handle closes, or
// when the thread they are bound to exits.
constexpr char16_t kMachine[] = u"\\Registry\\Machine";
constexpr char16_t kUsers[] = u"\\Registry\\User";

// The current user's hive path: the users root plus the process's user SID, with no trailing
// separator.
std::u16string UserRoot() { return std::u16string(kUsers) + u"\\" + Proc().userSid; }

// Case-insensitive prefix match on whole path components: the prefix must end s or be followed by
// a backslash, so \Registry\Machine matches \Registry\Machine\SOFTWARE but not \Registry\MachineX.
bool StartsWithI(const std::u16string &s, const std::u16string &prefix)
{
    return s.size() >= prefix.size() && _wcsnicmp(s.c_str(), prefix.c_str(), prefix.size()) == 0 &&
           (s.size() == prefix.size() || s[prefix.size()] == u'\\');
}

// Inserts WOW6432Node where a 32-bit view sees it: under SOFTWARE\Classes for CLSID, under SOFTWARE otherwise.
std::u16string Redirect(const std::u16string &path)
{
    // Machine and user classes are checked first: a CLSID path under either is rewritten, so
    // \Registry\Machine\SOFTWARE\Classes\CLSID\X becomes
    // \Registry\Machine\SOFTWARE\Classes\WOW6432Node\CLSID\X, and any other classes path comes
    // back unchanged.
    for (const std::u16string &root : {std::u16string(kMachine), UserRoot()}) {
        std::u16string classes = root + u"\\SOFTWARE\\Classes";
        if (StartsWithI(path, classes + u"\\CLSID")) return classes + u"\\WOW6432Node" + path.substr(classes.size());
        if (StartsWithI(path, classes)) return path;
    }
    // Only the machine's SOFTWARE is redirected, never twice and never into Classes:
    // \Registry\Machine\SOFTWARE\Vendor becomes \Registry\Machine\SOFTWARE\WOW6432Node\Vendor,
    // while a path already under WOW6432Node is returned as it was.
    std::u16string software = std::u16string(kMachine) + u"\\SOFTWARE";
    if (StartsWithI(path, software) && !StartsWithI(path, software + u"\\WOW6432Node") &&
        !StartsWithI(path, software + u"\\Classes"))
        return software + u"\\WOW6432Node" + path.substr(software.size());
    // Everything else, including the user's SOFTWARE outside Classes, keeps its 64-bit path.
    return path;
}

// Whether a call sees the 32-bit view: an explicit KEY_WOW64_64KEY wins even when KEY_WOW64_32KEY
// is also set, and with neither flag the view follows whether the calling process runs under
// WOW64.
bool View32(REGSAM sam)
{
    if (sam & KEY_WOW64_64KEY) return false;
    if (sam & KEY_WOW64_32KEY) return true;
    return CurrentProcess()->wow64;
}

// The shift keeps the top 33 bits, which are all ones only for handle values from
// 0xFFFFFFFF80000000 upward, so the predefined key constants pass while smaller values do not.
bool IsPredefined(HKEY h) { return ((ULONG_PTR)h >> 31) == 0x1FFFFFFFFull; }  // sign-extended 0x8000000n

// The full paths a (key, subkey) names: the classes root reads the user's classes before the machine's.
LONG Paths(HKEY h, LPCWSTR sub, REGSAM sam, std::vector<std::u16string> *paths, ACCESS_MASK *granted)
{
    // For a predefined root *granted is KEY_ALL_ACCESS; for an opened handle it is replaced below
    // by the rights that handle was given, which RegCreateKeyExW then checks for
    // KEY_CREATE_SUB_KEY.
    std::vector<std::u16string> bases;
    *granted = KEY_ALL_ACCESS;
    if (h == HKEY_LOCAL_MACHINE) {
        bases.push_back(kMachine);
    } else if (h == HKEY_USERS) {
        bases.push_back(kUsers);
    } else if (h == HKEY_CURRENT_USER) {
        // Creates the current user's hive key if it does not exist yet, so HKEY_CURRENT_USER has a
        // key behind it; the key reference itself is not kept.
        KeyRef user;
        TheRegistry().CreateKey(UserRoot(), false, &user);
        bases.push_back(UserRoot());
    } else if (h == HKEY_CLASSES_ROOT) {
        bases.push_back(UserRoot() + u"\\SOFTWARE\\Classes");
        bases.push_back(std::u16string(kMachine) + u"\\SOFTWARE\\Classes");
    } else if (IsPredefined(h)) {
        return ERROR_INVALID_HANDLE;
    } else {
        // An ordinary handle: its path comes from the key it refers to, and its granted rights are
        // passed back through *granted.
        KeyRef key;
        NTSTATUS st = KeyFromHandle(h, &key, granted);
        if (!NT_SUCCESS(st)) return (LONG)Win32ErrorFromStatus(st);
        RegistryKeyInfo info;
        st = TheRegistry().QueryKey(key, &info);
        if (!NT_SUCCESS(st)) return (LONG)Win32ErrorFromStatus(st);
        bases.push_back(info.path);
    }
    // A null subkey counts as empty and leading backslashes are dropped, so \Foo and Foo both give
    // base\Foo, and an empty subkey names the base itself.
    std::u16string rel = sub ? sub : u"";
    while (!rel.empty() && rel[0] == u'\\') rel.erase(0, 1);
    for (auto &b : bases) {
        std::u16string p = rel.empty() ? b : b + u"\\" + rel;
        // The view is chosen per call from sam, so the same subkey can name different keys for
        // 32-bit and 64-bit callers.
        paths->push_back(View32(sam) ? Redirect(p) : p);
    }
    return ERROR_SUCCESS;
}

// Turns a requested mask into key-specific rights: generic bits and the WOW64 view bits are
// removed and each generic bit adds its key equivalent, so GENERIC_READ | KEY_WOW64_32KEY gives
// KEY_READ; other bits, MAXIMUM_ALLOWED included, pass through.
ACCESS_MASK MapKeyRights(ACCESS_MASK m)
{
    ACCESS_MASK out = m & ~(ACCESS_MASK)(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | KEY_WOW64_RES);
    if (m & GENERIC_READ) out |= KEY_READ;
    if (m & GENERIC_WRITE) out |= KEY_WRITE;
    if (m & GENERIC_EXECUTE) out |= KEY_EXECUTE;
    if (m & GENERIC_ALL) out |= KEY_ALL_ACCESS;
    return out;
}

Security SecurityOf(const KeyRef &key)
{
    KeySecurity ks = TheRegistry().GetSecurity(key);
    Security s;
    s.owner = ks.owner;
    s.nullDacl = ks.nullDacl;
    for (const KeyAce &a : ks.aces) s.aces.push_back({a.allow, a.mask, a.sid, a.inherit});
    return s;
}

// The access check of an open: what the calling process gets of the key for what it asked.
LONG CheckAccess(const KeyRef &key, REGSAM sam, ACCESS_MASK *granted)
{
    *granted = 0;
    // A request that maps to no right at all, such as a bare KEY_WOW64_32KEY, succeeds with
    // nothing granted rather than running the check.
    if (MapKeyRights(sam) == 0) return ERROR_SUCCESS;
    *granted = AccessGranted(SecurityOf(key), Proc(), sam & ~(ACCESS_MASK)KEY_WOW64_RES, MapKeyRights);
    return *granted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The deepest key that exists on the way to path (path itself included); null when none does.
KeyRef DeepestExisting(const std::u16string &path, size_t *length)
{
    KeyRef found;
    *length = 0;
    // Tries each prefix that ends at a backslash or at the end, shortest first, and stops at the
    // first that fails to open: for \Registry\Machine\SOFTWARE\A\B with A present but not B the
    // result is the key for ...\A, and *length is that prefix's length.
    for (size_t end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != u'\\') continue;
        KeyRef k;
        if (!NT_SUCCESS(TheRegistry().OpenKey(path.substr(0, end), &k))) break;
        found = k;
        *length = end;
    }
    return found;
}

LONG KeyOf(HKEY h, ACCESS_MASK need, KeyRef *key)
{
    std::vector<std::u16string> paths;
    ACCESS_MASK granted;
    // A predefined root has no handle rights to consult, so the first of its base paths that
    // exists is opened and checked against need; for HKEY_CLASSES_ROOT that is the user's classes
    // key when it exists, else the machine's.
    if (IsPredefined(h)) {
        LONG r = Paths(h, nullptr, 0, &paths, &granted);
        if (r) return r;
        for (auto &p : paths)
            if (NT_SUCCESS(TheRegistry().OpenKey(p, key))) return CheckAccess(*key, need, &granted);
        return ERROR_FILE_NOT_FOUND;
    }
    NTSTATUS st = KeyFromHandle(h, key, &granted);
    if (!NT_SUCCESS(st)) return (LONG)Win32ErrorFromStatus(st);
    // An opened handle is limited to the rights recorded when it was opened: any needed bit not in
    // granted denies, without rechecking the key's security.
    if (need & ~granted) return ERROR_ACCESS_DENIED;
    // A handle can outlive its key; calls through a handle whose key has been deleted fail here.
    if (TheRegistry().IsDeleted(*key)) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

// Wraps key in a key object carrying access and puts it in the current handle table; the reference
// CreateKeyObject returned is dropped once the handle is inserted.
HKEY NewHandle(const KeyRef &key, ACCESS_MASK access)
{
    void *body = CreateKeyObject(key, access);
    HANDLE h = InsertHandle(body, access);
    ObfDereferenceObject(body);
    return (HKEY)h;
}

// Each key under key may be deleted by the caller.
LONG CheckTree(const KeyRef &key, const std::u16string &path)
{
    std::u16string name;
    // Walks children by index until enumeration fails, recursing depth-first; a child that cannot
    // be opened is skipped, and the first child lacking DELETE or KEY_ENUMERATE_SUB_KEYS ends the
    // walk with that error, before anything is deleted.
    for (ULONG i = 0; NT_SUCCESS(TheRegistry().EnumerateKey(key, i, &name)); ++i) {
        KeyRef child;
        if (!NT_SUCCESS(TheRegistry().OpenKey(key, name, &child))) continue;
        ACCESS_MASK access;
        if (LONG r = CheckAccess(child, DELETE | KEY_ENUMERATE_SUB_KEYS, &access)) return r;
        if (LONG r = CheckTree(child, path + u"\\" + name)) return r;
    }
    return ERROR_SUCCESS;
}

// The value types whose returned data gets a two-byte terminator appended when it is missing.
bool IsString(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Ends the registrations the predicate picks: each one's event is signalled.
void EndKeyWatches(const std::function<bool(const State::KeyWatch &)> &pick)
{
    // Without the shared state there are no watches to end.
    State *s = FindS();
    if (!s) return;
    // Matching watches are removed under the state lock and collected here; Unwatch and the signal
    // run after the lock is released.
    std::vector<std::pair<uint64_t, std::function<void()>>> ended;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        for (auto it = s->keyWatches.begin(); it != s->keyWatches.end();) {
            if (pick(it->second)) {
                ended.emplace_back(it->first, it->second.signal);
                it = s->keyWatches.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &e : ended) {
        // The registry service may be absent; the event is signalled either way, and the signal
        // function sets it at most once.
        if (auto *r = Machine::Get().FindService<Registry>()) r->Unwatch(e.first);
        e.second();
    }
}

// Its single global instance registers, during static initialisation, a thread-exit hook that ends
// every watch bound to the exiting thread; watches registered with REG_NOTIFY_THREAD_AGNOSTIC
// store a null thread and so are not matched.
struct KeyWatchThreadExit {
    KeyWatchThreadExit()
    {
        ThreadExitServices().push_back([](ThreadRec &t) {
            EndKeyWatches([&](const State::KeyWatch &w) { return w.thread == t.impl; });
        });
    }
};
KeyWatchThreadExit g_keyWatchThreadExit;

}  // namespace
}  // namespace standin::win32

using namespace standin;
using namespace standin::win32;

extern "C" {

// Tries each candidate path in order and the first that exists decides: if the caller lacks the
// requested rights there, the call fails without falling back to the next root. When no path
// exists, the last open status is translated and returned.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::vector<std::u16string> paths;
    ACCESS_MASK granted;
    LONG r = Paths(hKey, lpSubKey, samDesired, &paths, &granted);
    if (r) return r;
    NTSTATUS st = STATUS_OBJECT_NAME_NOT_FOUND;
    for (auto &p : paths) {
        KeyRef key;
        st = TheRegistry().OpenKey(p, &key);
        if (NT_SUCCESS(st)) {
            ACCESS_MASK access;
            if ((r = CheckAccess(key, samDesired, &access))) return r;
            *phkResult = NewHandle(key, access);
            return ERROR_SUCCESS;
        }
    }
    return (LONG)Win32ErrorFromStatus(st);
}

LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult)
{
    // Opens with MAXIMUM_ALLOWED in the process's default view.
    return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition)
{
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::vector<std::u16string> paths;
    ACCESS_MASK granted;
    LONG r = Paths(hKey, lpSubKey, samDesired, &paths, &granted);
    if (r) return r;
    // A handle must itself have been opened with KEY_CREATE_SUB_KEY; predefined roots skip this
    // and are checked against the parent key further down.
    if (!IsPredefined(hKey) && !(granted & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    // An existing key in any merged root opens; a new one goes to the last (machine) root.
    for (auto &p : paths) {
        KeyRef key;
        if (NT_SUCCESS(TheRegistry().OpenKey(p, &key))) {
            ACCESS_MASK access;
            if ((r = CheckAccess(key, samDesired, &access))) return r;
            if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
            *phkResult = NewHandle(key, access);
            return ERROR_SUCCESS;
        }
    }
    // A descriptor that ReadDescriptor cannot parse fails the call before anything is created;
    // hasDacl tells whether it carried a DACL.
    Security given;
    bool hasDacl = false;
    if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor &&
        !ReadDescriptor(static_cast<const SECURITY_DESCRIPTOR *>(lpSecurityAttributes->lpSecurityDescriptor), &given,
                        &hasDacl))
        return ERROR_INVALID_SECURITY_DESCR;
    // A new key: its creator needs KEY_CREATE_SUB_KEY on the key it goes under (a handle's own key
    // was checked when the handle was opened).
    size_t length = 0;
    // The parent is searched for along the last, machine, path; for a subkey several levels deep
    // the nearest existing ancestor is the key whose KEY_CREATE_SUB_KEY is checked.
    KeyRef parent = DeepestExisting(paths.back(), &length);
    if (!parent) return ERROR_FILE_NOT_FOUND;
    ACCESS_MASK access;
    KeyRef handleKey;
    // When that ancestor is the key behind hKey, the handle's KEY_CREATE_SUB_KEY, checked above,
    // stands in for a fresh access check.
    bool viaHandle = !IsPredefined(hKey) && NT_SUCCESS(KeyFromHandle(hKey, &handleKey)) && handleKey == parent;
    if (!viaHandle && (r = CheckAccess(parent, KEY_CREATE_SUB_KEY, &access))) return r;
    Security inherited = SecurityOf(parent);
    // The new key takes its parent's rules when the parent has a null DACL or any inheritable ACE;
    // otherwise, without a given DACL, it gets a default one below.
    bool inherits = inherited.nullDacl ||
                    std::any_of(inherited.aces.begin(), inherited.aces.end(), [](const Ace &a) { return a.inherit; });
    KeyRef key;
    ULONG disposition = 0;
    // REG_OPTION_VOLATILE is the only option read; disposition may report a key that already
    // existed, and both outcomes are handled below.
    NTSTATUS st = TheRegistry().CreateKey(paths.back(), (dwOptions & REG_OPTION_VOLATILE) != 0, &key, &disposition);
    if (!NT_SUCCESS(st)) return (LONG)Win32ErrorFromStatus(st);
    if (disposition == REG_CREATED_NEW_KEY) {
        // The creator owns it; its DACL is the one given, else what it inherited, else the creator's
        // token default.
        ProcessRec &pr = Proc();
        KeySecurity ks = TheRegistry().GetSecurity(key);
        // Owner: the descriptor's owner if it gave one, else the admin SID for an admin process,
        // else the process's user SID.
        ks.owner = !given.owner.empty() ? given.owner : pr.admin ? u"S-1-5-32-544" : pr.userSid;
        // With a given DACL its ACEs replace the key's; with none given and nothing to inherit,
        // the default grants full access to the user and LocalSystem, plus the admin SID for an
        // admin process; when the parent passes ACEs down and no DACL was given, the ACEs
        // CreateKey assigned are kept.
        if (hasDacl || !inherits) {
            ks.nullDacl = given.nullDacl;
            ks.aces.clear();
            if (hasDacl) {
                for (const Ace &a : given.aces) ks.aces.push_back({a.allow, a.mask, a.sid, a.inherit});
            } else {
                ks.aces = {{true, KEY_ALL_ACCESS, pr.userSid, false}, {true, KEY_ALL_ACCESS, kLocalSystem, false}};
                if (pr.admin) ks.aces.push_back({true, KEY_ALL_ACCESS, u"S-1-5-32-544", false});
            }
        }
        TheRegistry().SetSecurity(key, ks);
    }
    // The creator of a key gets what it asked for; an existing key on the way was checked above.
    if (disposition == REG_CREATED_NEW_KEY) {
        // A new key's creator skips the access check: MAXIMUM_ALLOWED becomes KEY_ALL_ACCESS and
        // other requests are granted as mapped, so KEY_READ | KEY_WOW64_32KEY yields KEY_READ.
        access = MapKeyRights(samDesired);
        if (access & MAXIMUM_ALLOWED) access = KEY_ALL_ACCESS;
    } else if ((r = CheckAccess(key, samDesired, &access))) {
        return r;
    }
    if (lpdwDisposition) *lpdwDisposition = disposition;
    *phkResult = NewHandle(key, access);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult)
{
    // A null subkey becomes empty, which opens or creates at hKey itself, with MAXIMUM_ALLOWED and
    // no options, class or descriptor.
    return RegCreateKeyExW(hKey, lpSubKey ? lpSubKey : u"", 0, nullptr, 0, MAXIMUM_ALLOWED, nullptr, phkResult, nullptr);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    // Predefined roots are not handle-table entries, so closing one succeeds without effect.
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    KeyRef key;
    if (!NT_SUCCESS(KeyFromHandle(hKey, &key))) return ERROR_INVALID_HANDLE;
    // Watches this process registered through this handle are ended, their events set, before the
    // handle is closed.
    EndKeyWatches([&](const State::KeyWatch &w) { return w.process == CurrentProcess() && w.key == (HANDLE)hKey; });
    NTSTATUS st = CurrentProcess()->handles.Close(hKey, CurrentProcess());
    return NT_SUCCESS(st) ? ERROR_SUCCESS : (LONG)Win32ErrorFromStatus(st);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    // Data without a size pointer is rejected; with lpcbData but no lpData the call only reports
    // the size.
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LONG r = KeyOf(hKey, KEY_QUERY_VALUE, &key);
    if (r) return r;
    RegistryValue v;
    NTSTATUS st = TheRegistry().QueryValue(key, lpValueName ? lpValueName : u"", &v);
    if (!NT_SUCCESS(st)) return (LONG)Win32ErrorFromStatus(st);
    if (lpType) *lpType = v.type;
    DWORD size = (DWORD)v.data.size();
    // With no size pointer only the type is returned.
    if (!lpcbData) return ERROR_SUCCESS;
    if (!lpData) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // A short buffer gets the needed size and ERROR_MORE_DATA, with nothing copied.
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, v.data.data(), size);
    // A string stored without its terminator gets one when the buffer has room for it.
    if (IsString(v.type) && size % 2 == 0) {
        bool terminated = size >= 2 && lpData[size - 2] == 0 && lpData[size - 1] == 0;
        if (!terminated && *lpcbData >= size + 2) {
            lpData[size] = 0;
            lpData[size + 1] = 0;
        }
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE *lpData, DWORD cbData)
{
    // A null data pointer is allowed only with zero bytes, which stores an empty value; a null
    // name addresses the key's default value.
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    // The registry stores what it is given: a REG_DWORD of another size is kept as it is.
    KeyRef key;
    LONG r = KeyOf(hKey, KEY_SET_VALUE, &key);
    if (r) return r;
    NTSTATUS st = TheRegistry().SetValue(key, lpValueName ? lpValueName : u"", dwType, lpData, cbData);
    return NT_SUCCESS(st) ? ERROR_SUCCESS : (LONG)Win32ErrorFromStatus(st);
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    KeyRef key;
    LONG r = KeyOf(hKey, KEY_SET_VALUE, &key);
    if (r) return r;
    NTSTATUS st = TheRegistry().DeleteValue(key, lpValueName ? lpValueName : u"");
    return NT_SUCCESS(st) ? ERROR_SUCCESS : (LONG)Win32ErrorFromStatus(st);
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD)
{
    // An empty or null subkey is rejected, so this call never deletes hKey itself.
    if (!lpSubKey || !*lpSubKey) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> paths;
    ACCESS_MASK granted;
    LONG r = Paths(hKey, lpSubKey, samDesired, &paths, &granted);
    if (r) return r;
    NTSTATUS st = STATUS_OBJECT_NAME_NOT_FOUND;
    // Only the first root where the key exists is deleted; under the classes root a user key
    // shadows a machine key of the same name, which stays.
    for (auto &p : paths) {
        KeyRef key;
        st = TheRegistry().OpenKey(p, &key);
        if (NT_SUCCESS(st)) {
            ACCESS_MASK access;
            if ((r = CheckAccess(key, DELETE, &access))) return r;
            st = TheRegistry().DeleteKey(key);
            break;
        }
    }
    return NT_SUCCESS(st) ? ERROR_SUCCESS : (LONG)Win32ErrorFromStatus(st);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    std::vector<std::u16string> paths;
    ACCESS_MASK granted;
    // Passing 0 as sam makes the path view follow the process's default.
    LONG r = Paths(hKey, lpSubKey, 0, &paths, &granted);
    if (r) return r;
    // Only the first root where the key exists is processed; a key missing from every root gives
    // ERROR_FILE_NOT_FOUND.
    for (auto &p : paths) {
        KeyRef key;
        if (!NT_SUCCESS(TheRegistry().OpenKey(p, &key))) continue;
        // Every key that goes must allow its deletion (the named key's values: setting them).
        ACCESS_MASK access;
        if ((r = CheckAccess(key, lpSubKey && *lpSubKey ? DELETE | KEY_ENUMERATE_SUB_KEYS
                                                           : KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS, &access)))
            return r;
        // The whole tree is checked before anything is removed, so a denied descendant leaves
        // everything in place.
        if ((r = CheckTree(key, p))) return r;
        if (lpSubKey && *lpSubKey) {
            NTSTATUS st = TheRegistry().DeleteTree(p);
            return NT_SUCCESS(st) ? ERROR_SUCCESS : (LONG)Win32ErrorFromStatus(st);
        }
        // Without a subkey: everything under the key goes, the key stays.
        std::u16string name;
        // Index 0 is re-read after each deletion because the remaining children shift down; the
        // loop ends when none is left.
        while (NT_SUCCESS(TheRegistry().EnumerateKey(key, 0, &name))) {
            NTSTATUS st = TheRegistry().DeleteTree(p + u"\\" + name);
            if (!NT_SUCCESS(st)) return (LONG)Win32ErrorFromStatus(st);
        }
        RegistryValue v;
        while (NT_SUCCESS(TheRegistry().EnumerateValue(key, 0, &v))) TheRegistry().DeleteValue(key, v.name);
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR,
                             LPDWORD lpcchClass, PFILETIME)
{
    // *lpcchName is the buffer's size in characters including the terminator; on success it
    // becomes the name length without it, so the name Foo needs 4 and reports 3. A short buffer
    // returns ERROR_MORE_DATA and leaves *lpcchName unchanged.
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LONG r = KeyOf(hKey, KEY_ENUMERATE_SUB_KEYS, &key);
    if (r) return r;
    std::u16string name;
    NTSTATUS st = TheRegistry().EnumerateKey(key, dwIndex, &name);
    // STATUS_NO_MORE_ENTRIES, an index past the last subkey, becomes ERROR_NO_MORE_ITEMS, which
    // ends an enumeration loop.
    if (!NT_SUCCESS(st)) return st == STATUS_NO_MORE_ENTRIES ? ERROR_NO_MORE_ITEMS : (LONG)Win32ErrorFromStatus(st);
    if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), lpName);
    lpName[name.size()] = 0;
    *lpcchName = (DWORD)name.size();
    // Keys carry no class here, so a class length is reported as 0; the class buffer and time are
    // not written.
    if (lpcchClass) *lpcchClass = 0;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName)
{
    // cchName is passed by the address of this local copy, so the caller's count is not updated.
    return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    // The name follows the same size rules as RegEnumKeyExW; the data part is optional and, with
    // lpcbData but no lpData, only reports the data size.
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LONG r = KeyOf(hKey, KEY_QUERY_VALUE, &key);
    if (r) return r;
    RegistryValue v;
    NTSTATUS st = TheRegistry().EnumerateValue(key, dwIndex, &v);
    if (!NT_SUCCESS(st)) return st == STATUS_NO_MORE_ENTRIES ? ERROR_NO_MORE_ITEMS : (LONG)Win32ErrorFromStatus(st);
    if (*lpcchValueName < v.name.size() + 1) return ERROR_MORE_DATA;
    std::copy(v.name.begin(), v.name.end(), lpValueName);
    lpValueName[v.name.size()] = 0;
    *lpcchValueName = (DWORD)v.name.size();
    if (lpType) *lpType = v.type;
    if (lpcbData) {
        DWORD size = (DWORD)v.data.size();
        if (lpData && *lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (lpData && size) std::memcpy(lpData, v.data.data(), size);
        // Same terminator rule as RegQueryValueExW: two zero bytes after even-sized, unterminated
        // string data when the buffer has room, not counted in *lpcbData.
        if (lpData && IsString(v.type) && size % 2 == 0 && *lpcbData >= size + 2 &&
            !(size >= 2 && lpData[size - 2] == 0 && lpData[size - 1] == 0)) {
            lpData[size] = 0;
            lpData[size + 1] = 0;
        }
        *lpcbData = size;
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime)
{
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    // Only KEY_QUERY_VALUE is required.
    LONG r = KeyOf(hKey, KEY_QUERY_VALUE, &key);
    if (r) return r;
    RegistryKeyInfo info;
    NTSTATUS st = TheRegistry().QueryKey(key, &info);
    if (!NT_SUCCESS(st)) return (LONG)Win32ErrorFromStatus(st);
    // Class is always empty and its lengths zero; the security descriptor size is also reported as
    // 0.
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = info.subKeys;
    // The registry counts name lengths in bytes; dividing by sizeof(WCHAR) turns them into
    // characters, so a 12-byte longest name reports 6. Value data sizes stay in bytes.
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.maxSubKeyNameBytes / sizeof(WCHAR);
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.maxValueNameBytes / sizeof(WCHAR);
    if (lpcbMaxValueLen) *lpcbMaxValueLen = info.maxValueDataBytes;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) {
        // The 64-bit last-write time is split into low and high 32-bit halves.
        lpftLastWriteTime->dwLowDateTime = (DWORD)info.lastWriteTime;
        lpftLastWriteTime->dwHighDateTime = (DWORD)(info.lastWriteTime >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous)
{
    KeyRef key;
    // KEY_NOTIFY is required for both the asynchronous and the waiting form.
    LONG r = KeyOf(hKey, KEY_NOTIFY, &key);
    if (r) return r;
    if (fAsynchronous) {
        if (!hEvent) return ERROR_INVALID_PARAMETER;
        void *body;
        // The event is referenced for EVENT_MODIFY_STATE; the shared_ptr below owns that reference
        // and drops it when the last copy of the signal function goes.
        NTSTATUS st = ReferenceHandle(hEvent, &EventType, EVENT_MODIFY_STATE, &body);
        if (!NT_SUCCESS(st)) return (LONG)Win32ErrorFromStatus(st);
        // The watch holds the event until it fires, its key handle is closed, its thread ends (as the
        // registration is bound to the thread unless REG_NOTIFY_THREAD_AGNOSTIC), or the registry goes.
        auto ref = std::shared_ptr<void>(body, [](void *b) { ObfDereferenceObject(b); });
        // once makes the event fire at most once, whichever of the registry callback, a closed
        // handle or thread exit comes first, and marks the watch as already done.
        auto once = std::make_shared<std::atomic<bool>>(false);
        std::function<void()> signal = [ref, once] {
            if (!once->exchange(true)) KeSetEvent(static_cast<PKEVENT>(ref.get()), 0, FALSE);
        };
        // The watch id is only known after Watch returns, so the callback reads it through this
        // shared cell; if the callback runs before the store it erases id 0, and the registration
        // below is skipped because once is already set.
        auto id = std::make_shared<std::atomic<uint64_t>>(0);
        // REG_NOTIFY_THREAD_AGNOSTIC is removed from the filter passed to the registry and only
        // decides whether the watch is bound to the calling thread.
        uint64_t watch = TheRegistry().Watch(key, bWatchSubtree != FALSE, dwNotifyFilter & ~REG_NOTIFY_THREAD_AGNOSTIC,
                                             [signal, id] {
                                                 signal();
                                                 if (State *s = FindS()) {
                                                     std::lock_guard<std::recursive_mutex> g(s->lock);
                                                     s->keyWatches.erase(id->load());
                                                 }
                                             });
        id->store(watch);
        // Registering under the state lock, and only when the watch has not fired, keeps a fired
        // watch out of keyWatches; a callback that fires after this point erases the entry under
        // the same lock.
        std::lock_guard<std::recursive_mutex> g(S().lock);
        if (!once->load())
            S().keyWatches[watch] = State::KeyWatch{
                CurrentProcess(), hKey, (dwNotifyFilter & REG_NOTIFY_THREAD_AGNOSTIC) ? nullptr : CurrentThreadImpl(),
                signal};
        return ERROR_SUCCESS;
    }
    // Synchronous form: a private notification event is set by the watch callback and the call
    // blocks until then; the event is shared with the callback so it outlives this frame.
    auto done = std::make_shared<KEVENT>();
    KeInitializeEvent(done.get(), NotificationEvent, FALSE);
    TheRegistry().Watch(key, bWatchSubtree != FALSE, dwNotifyFilter, [done] { KeSetEvent(done.get(), 0, FALSE); });
    KeWaitForSingleObject(done.get(), UserRequest, UserMode, FALSE, nullptr);
    return ERROR_SUCCESS;
}

}  // extern "C"
