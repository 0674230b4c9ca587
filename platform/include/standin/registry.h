// The machine's registry: one tree under \Registry (\Registry\Machine\..., \Registry\User\<sid>\...),
// behind the kernel's Zw*Key calls and the user-mode Reg* calls. Names are case-insensitive and keep
// the case they were created with. The tree is empty at each boot: only the hive roots exist, with
// SOFTWARE\WOW6432Node, the classes root's CLSID keys of both views and the scheduler's tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "standin/machine.h"

namespace standin {

// The Multimedia Class Scheduler's tasks, one subkey each ("Pro Audio", "Audio", ...); a task whose
// key is missing is refused by AvSetMmThreadCharacteristicsW.
inline constexpr char16_t kMmcssTasksKey[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks";

struct RegistryKey;  // a node of the tree; stays valid (but marked deleted) while referenced
using KeyRef = std::shared_ptr<RegistryKey>;

struct RegistryValue {
    std::u16string name;  // empty: the key's default value
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

struct RegistryKeyInfo {
    std::u16string name;  // last path element
    std::u16string path;  // full path, "\Registry\Machine\..."
    ULONG subKeys = 0;
    ULONG values = 0;
    ULONG maxSubKeyNameBytes = 0;
    ULONG maxValueNameBytes = 0;
    ULONG maxValueDataBytes = 0;
    LONGLONG lastWriteTime = 0;  // system time
    bool isVolatile = false;
};

// Who may do what with a key (user-mode access; kernel-mode callers are not checked): an owner and a
// DACL of allow and deny entries, SIDs in text form. Entries that inherit pass to keys created under
// the key later (taken at creation, as Windows does).
struct KeyAce {
    bool allow = true;
    ACCESS_MASK mask = 0;  // generic rights allowed
    std::u16string sid;
    bool inherit = true;
};
struct KeySecurity {
    std::u16string owner;
    bool nullDacl = false;  // no DACL: everyone gets everything
    std::vector<KeyAce> aces;
};

class Registry : public Service {
public:
    Registry();
    ~Registry() override;

    // Full NT paths ("\Registry\Machine\SYSTEM\..."); a parent key and a relative path otherwise.
    // Missing keys: STATUS_OBJECT_NAME_NOT_FOUND; a deleted key: STATUS_KEY_DELETED.
    NTSTATUS OpenKey(std::u16string_view path, KeyRef *key);
    NTSTATUS OpenKey(const KeyRef &parent, std::u16string_view relative, KeyRef *key);
    // Creates missing keys on the way. A non-volatile key under a volatile one fails
    // (STATUS_CHILD_MUST_BE_VOLATILE is reported as STATUS_INVALID_PARAMETER).
    // disposition: REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY (may be null).
    NTSTATUS CreateKey(std::u16string_view path, bool isVolatile, KeyRef *key, ULONG *disposition = nullptr);
    NTSTATUS CreateKey(const KeyRef &parent, std::u16string_view relative, bool isVolatile, KeyRef *key,
                       ULONG *disposition = nullptr);
    // Deletes a key without subkeys (STATUS_CANNOT_DELETE otherwise).
    NTSTATUS DeleteKey(const KeyRef &key);
    // Deletes a key and everything under it.
    NTSTATUS DeleteTree(std::u16string_view path);

    NTSTATUS QueryValue(const KeyRef &key, std::u16string_view name, RegistryValue *value);
    NTSTATUS SetValue(const KeyRef &key, std::u16string_view name, ULONG type, const void *data, ULONG size);
    NTSTATUS DeleteValue(const KeyRef &key, std::u16string_view name);
    // Index order is creation order. STATUS_NO_MORE_ENTRIES past the end.
    NTSTATUS EnumerateKey(const KeyRef &key, ULONG index, std::u16string *name);
    NTSTATUS EnumerateValue(const KeyRef &key, ULONG index, RegistryValue *value);
    NTSTATUS QueryKey(const KeyRef &key, RegistryKeyInfo *info);
    bool IsDeleted(const KeyRef &key);

    // A key's security. \Registry\Machine and \Registry\User: administrators and Local System may do
    // everything, users read; a user's own hive (\Registry\User\<sid>): that user, administrators and
    // Local System may do everything. Other keys take the inheritable entries of their parent when they
    // are created, until their creator (RegCreateKeyExW's security attributes) or the installation sets
    // their own.
    KeySecurity GetSecurity(const KeyRef &key);
    NTSTATUS SetSecurity(const KeyRef &key, const KeySecurity &security);
    NTSTATUS SetSecurity(std::u16string_view path, const KeySecurity &security);

    // Convenience for the platform's own parts.
    bool Exists(std::u16string_view path);
    NTSTATUS SetString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view value,
                       ULONG type = REG_SZ);
    NTSTATUS SetDword(std::u16string_view keyPath, std::u16string_view name, ULONG value);
    NTSTATUS SetMultiString(std::u16string_view keyPath, std::u16string_view name,
                            const std::vector<std::u16string> &strings);
    bool GetString(std::u16string_view keyPath, std::u16string_view name, std::u16string *value);
    bool GetDword(std::u16string_view keyPath, std::u16string_view name, ULONG *value);

    // Change notification: the callback runs once, on the thread that made the change (after the
    // registry's lock is released), when the key (or, with subtree, any key under it) changes as the
    // filter (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET ...) says, or when the key is
    // deleted. Re-arm by watching again, as RegNotifyChangeKeyValue does.
    using WatchId = uint64_t;
    WatchId Watch(const KeyRef &key, bool subtree, ULONG filter, std::function<void()> fired);
    void Unwatch(WatchId id);

    // Saves the non-volatile keys to a file and loads them back (replacing the non-volatile tree).
    NTSTATUS Save(const std::string &file);
    NTSTATUS Load(const std::string &file);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The registry of the running machine.
Registry &TheRegistry();

// The key objects behind registry handles (Zw*Key handles, user-mode HKEYs). A key object holds a
// KeyRef and the access it was opened with.
POBJECT_TYPE KeyObjectType();
// Creates a key object (one reference) for a key; insert it in a handle table to get a handle.
void *CreateKeyObject(const KeyRef &key, ACCESS_MASK access);
// The key of a key object; null when the body is not a key object.
KeyRef KeyOfObject(void *body);
// References the key behind a handle (current process's table or the kernel's).
NTSTATUS KeyFromHandle(HANDLE handle, KeyRef *key, ACCESS_MASK *granted = nullptr);

// UNICODE_STRING <-> std::u16string
std::u16string ToU16(PCUNICODE_STRING s);
inline std::u16string ToU16(PCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

}  // namespace standin
