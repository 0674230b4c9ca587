// The registry: one tree of keys and typed values, key objects behind handles, the Zw*Key calls,
// RtlQueryRegistryValues / RtlWriteRegistryValue, change notification and save/load.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "io/io_internal.h"

namespace standin {

// ---- strings ----
bool EqualsCI(std::u16string_view a, std::u16string_view b)
{
    // Lengths are compared first so the loop can index both strings alike. Each UTF-16 code unit
    // is compared after Upper, with no normalization and no pairing of surrogates.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

bool StartsWithCI(std::u16string_view s, std::u16string_view prefix)
{
    // The size test comes first so that substr never yields a shorter piece. For example
    // "\Registry\Machine" starts with "\registry", but "\Reg" does not start with "\Registry".
    return s.size() >= prefix.size() && EqualsCI(s.substr(0, prefix.size()), prefix);
}

std::u16string UpperCase(std::u16string_view s)
{
    // Copies the view and then uppercases it in place, one code unit at a time, with the same
    // Upper the comparisons use.
    std::u16string r(s);
    for (auto &c : r) c = Upper(c);
    return r;
}

bool CaseInsensitiveLess::operator()(const std::u16string &a, const std::u16string &b) const
{
    // Compares up to the shorter length using uppercased units. When one string is a prefix of the
    // other, the shorter one sorts first, so "ab" < "ABC", and "ab" and "AB" are equivalent. This
    // agrees with EqualsCI.
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = Upper(a[i]), y = Upper(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

std::string ToUtf8(std::u16string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        // A high surrogate followed by a low one is joined into one code point. For example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate is not paired and
        // goes to the three-byte branch.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        // The encoded length is picked by range: below 0x80 takes 1 byte, below 0x800 takes 2,
        // below 0x10000 takes 3, and anything else takes 4. For example, 0xE9 becomes C3 A9.
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string FromUtf8(std::string_view s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        // The lead byte alone sets the payload bits and how many continuation bytes follow.
        // Continuation bytes are masked to their low six bits and are not checked any further.
        uint8_t b = (uint8_t)s[i];
        uint32_t c;
        int extra;
        if (b < 0x80) c = b, extra = 0;
        else if ((b >> 5) == 6) c = b & 0x1F, extra = 1;
        else if ((b >> 4) == 14) c = b & 0x0F, extra = 2;
        else c = b & 0x07, extra = 3;
        ++i;
        // Stops at the end of the input, so a cut-off sequence keeps whatever bits it has. For
        // example, C3 A9 gives 0x03, and then (0x03 << 6) | 0x29 = 0xE9.
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | ((uint8_t)s[i] & 0x3F);
        // Code points above the BMP are split back into a surrogate pair. For example, 0x1F600 -
        // 0x10000 = 0xF600 gives D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += (char16_t)(0xD800 + (c >> 10));
            out += (char16_t)(0xDC00 + (c & 0x3FF));
        } else {
            out += (char16_t)c;
        }
    }
    return out;
}

NTSTATUS AllocateUnicodeString(std::u16string_view s, PUNICODE_STRING out)
{
    // Length and MaximumLength are USHORT byte counts, and the terminator needs room too. So 32766
    // characters (65534 + 2 = 65536) is already rejected, and the largest string accepted is 32766
    // - 1 = 32765 characters.
    size_t bytes = s.size() * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > MAXUSHORT) return STATUS_NAME_TOO_LONG;
    // The caller owns the paged-pool buffer that is returned. The string is NUL-terminated, but
    // Length leaves the terminator out.
    auto *buf = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 'rtSU');
    if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buf, s.data(), bytes);
    buf[s.size()] = 0;
    out->Buffer = buf;
    out->Length = (USHORT)bytes;
    out->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

std::vector<uint8_t> SzBytes(std::u16string_view s)
{
    // The vector is zero-filled and one WCHAR longer than the text, so a terminator is always
    // there. For example, "ab" gives 6 bytes.
    std::vector<uint8_t> v((s.size() + 1) * sizeof(WCHAR), 0);
    memcpy(v.data(), s.data(), s.size() * sizeof(WCHAR));
    return v;
}

std::vector<uint8_t> MultiSzBytes(const std::vector<std::u16string> &strings)
{
    // Each string is followed by a NUL, and one more NUL ends the list. So {"a","bc"} gives
    // "a\0bc\0\0" (12 bytes), and an empty vector gives a single NUL (2 bytes).
    std::u16string all;
    for (auto &s : strings) {
        all += s;
        all += u'\0';
    }
    all += u'\0';
    std::vector<uint8_t> v(all.size() * sizeof(WCHAR));
    memcpy(v.data(), all.data(), v.size());
    return v;
}

std::u16string ToU16(PCUNICODE_STRING s)
{
    // A null string or null buffer gives an empty result. Length counts bytes, so it is halved to
    // get characters, and an odd trailing byte is dropped.
    if (!s || !s->Buffer) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// ---- the tree ----
struct RegistryKey {
    // Only the tree's root has an empty name. PathOf stops climbing when it meets it.
    std::u16string name;
    // The parent is held weakly while children are held strongly, so there is no ownership cycle.
    // A key is freed once its parent drops it and no KeyRef remains.
    std::weak_ptr<RegistryKey> parent;
    // Enumeration indexes into this list. Removing a child shifts the indexes of the children
    // after it.
    std::vector<KeyRef> children;  // creation order
    std::vector<RegistryValue> values;
    // A volatile key is skipped by SaveKey along with its whole subtree. Walk will not create a
    // non-volatile child under it.
    bool isVolatile = false;
    // Set when a key leaves the tree. Holders of a KeyRef see this and get STATUS_KEY_DELETED from
    // later calls.
    bool deleted = false;
    // Holds the time written by Impl::Stamp. It is updated by value writes and by creating or
    // deleting a child.
    LONGLONG lastWrite = 0;
    // Held as a pointer to const so that keys can share one object. SetSecurity replaces the
    // pointer and never edits the shared object.
    std::shared_ptr<const KeySecurity> security;  // null: no DACL
};

namespace {
constexpr char16_t kAdministrators[] = u"S-1-5-32-544";
constexpr char16_t kLocalSystemSid[] = u"S-1-5-18";
constexpr char16_t kUsers[] = u"S-1-5-32-545";

// Each call builds a new object with three entries. The constructor puts it on both hive roots,
// and keys created below them start from it through Inherited.
std::shared_ptr<const KeySecurity> MachineSecurity()
{
    auto s = std::make_shared<KeySecurity>();
    s->owner = kAdministrators;
    s->aces = {{true, KEY_ALL_ACCESS, kAdministrators, true},
               {true, KEY_ALL_ACCESS, kLocalSystemSid, true},
               {true, KEY_READ, kUsers, true}};
    return s;
}

// The sid is the name of the new key directly under \Registry\User. It becomes both the owner and
// the first entry's trustee.
std::shared_ptr<const KeySecurity> UserHiveSecurity(std::u16string_view sid)
{
    auto s = std::make_shared<KeySecurity>();
    s->owner = std::u16string(sid);
    s->aces = {{true, KEY_ALL_ACCESS, std::u16string(sid), true},
               {true, KEY_ALL_ACCESS, kLocalSystemSid, true},
               {true, KEY_ALL_ACCESS, kAdministrators, true}};
    return s;
}

// What a new key under a parent starts with: the parent's inheritable entries.
std::shared_ptr<const KeySecurity> Inherited(const std::shared_ptr<const KeySecurity> &parent)
{
    // A parent with no security, or one marked nullDacl, gives its child no security. GetSecurity
    // later reports that as nullDacl.
    if (!parent || parent->nullDacl) return nullptr;
    bool all = std::all_of(parent->aces.begin(), parent->aces.end(), [](const KeyAce &a) { return a.inherit; });
    // When every entry inherits, the child shares the parent's object as it is, with no copy made.
    if (all) return parent;
    // Otherwise a new object is built with the parent's owner and only the entries whose inherit
    // flag is set.
    auto s = std::make_shared<KeySecurity>();
    s->owner = parent->owner;
    for (const KeyAce &a : parent->aces)
        if (a.inherit) s->aces.push_back(a);
    return s;
}
}  // namespace

// The single mutex guards the whole tree, every key's fields and the watch table. Callbacks
// collected under it run only after it is released.
struct Registry::Impl {
    std::mutex lock;
    KeyRef root;
    KeyRef users;  // \Registry\User: each user's hive under it gets its own security
    // A watch holds its key weakly. If the key is freed, CollectLocked skips the entry, and it
    // stays in the map until Unwatch removes it.
    struct WatchEntry {
        std::weak_ptr<RegistryKey> key;
        bool subtree;
        ULONG filter;
        std::function<void()> fired;
    };
    // Keyed by the id that Watch hands out, so Unwatch can remove an entry that has not fired yet.
    std::map<WatchId, WatchEntry> watches;
    // Ids start at 1 and only go up. An erased id is never reused.
    WatchId nextWatch = 1;

    // Every write stamps its key: work the watchdog must not take for a poll of the clock.
    static LONGLONG Stamp()
    {
        NoteThreadProgress();
        Machine *m = Machine::Current();
        // With no current machine, only the system time base is used.
        return SystemTimeBase() + (m ? m->Now() : 0);
    }

    static KeyRef Child(const KeyRef &k, std::u16string_view name)
    {
        // This is a linear, case-insensitive search that returns the first match. Because Walk
        // reuses any key it finds, no two children can differ only by case.
        for (auto &c : k->children)
            if (EqualsCI(c->name, name)) return c;
        return nullptr;
    }

    static std::vector<std::u16string_view> Split(std::u16string_view path)
    {
        std::vector<std::u16string_view> parts;
        size_t i = 0;
        while (i < path.size()) {
            size_t j = path.find(u'\\', i);
            if (j == std::u16string_view::npos) j = path.size();
            if (j > i) parts.push_back(path.substr(i, j - i));
            i = j + 1;
        }
        return parts;
    }

    static std::u16string PathOf(const KeyRef &k)
    {
        std::u16string p;
        for (KeyRef cur = k; cur; cur = cur->parent.lock()) {
            if (cur->name.empty()) break;
            p = u"\\" + cur->name + p;
        }
        return p.empty() ? u"\\" : p;
    }

    static bool IsUnder(const KeyRef &k, const KeyRef &ancestor)
    {
        // The key counts as under itself. Ancestors are followed through the parent links, which
        // detached keys still have.
        for (KeyRef cur = k; cur; cur = cur->parent.lock())
            if (cur == ancestor) return true;
        return false;
    }

    // Collects (and disarms) the watches a change on key fires.
    void CollectLocked(const KeyRef &key, ULONG what, std::vector<std::function<void()>> &out)
    {
        // what == 0 means deletion, which fires every watch on the key whatever its filter. A
        // subtree watch also fires for changes below its key. Watches fire only once: each hit is
        // removed here.
        for (auto it = watches.begin(); it != watches.end();) {
            KeyRef w = it->second.key.lock();
            bool hit = false;
            // The watched key has been freed. The entry cannot match, so it is kept and left for
            // Unwatch.
            if (!w) {
                hit = false;
            } else if ((it->second.filter & what) || what == 0) {
                hit = (w == key) || (it->second.subtree && IsUnder(key, w));
            }
            if (hit) {
                // The callback is moved out so that Fire can run it after the lock is dropped.
                out.push_back(std::move(it->second.fired));
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    NTSTATUS Walk(const KeyRef &start, std::u16string_view rel, bool create, bool isVolatile, KeyRef *out,
                  ULONG *disposition, std::vector<std::function<void()>> &fire)
    {
        // A deleted starting key is rejected before any lookup. Its children have already been
        // cleared.
        if (start->deleted) return STATUS_KEY_DELETED;
        auto parts = Split(rel);
        KeyRef cur = start;
        bool created = false;
        for (auto part : parts) {
            // Every component is checked against the 255-character limit before it is looked up or
            // created.
            if (part.size() > 255) return STATUS_INVALID_PARAMETER;
            KeyRef next = Child(cur, part);
            if (!next) {
                // A failure part way through leaves any keys created before it in place. Their
                // notifications are already in fire.
                if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
                // A volatile parent needs a volatile child. A non-volatile parent may still get
                // volatile children.
                if (cur->isVolatile && !isVolatile) return STATUS_INVALID_PARAMETER;  // child must be volatile
                next = std::make_shared<RegistryKey>();
                next->name = std::u16string(part);
                next->parent = cur;
                next->isVolatile = isVolatile;
                // A key created directly under \Registry\User gets its own hive security named
                // after the component. Every other new key starts from its parent's inheritable
                // entries.
                next->security = cur == users ? UserHiveSecurity(part) : Inherited(cur->security);
                next->lastWrite = Stamp();
                cur->children.push_back(next);
                // Adding a child counts as a write to the parent, so the parent gets the child's
                // stamp.
                cur->lastWrite = next->lastWrite;
                // Each key created here fires REG_NOTIFY_CHANGE_NAME watches on its parent and on
                // the parent's watched ancestors.
                CollectLocked(cur, REG_NOTIFY_CHANGE_NAME, fire);
                created = true;
            }
            cur = next;
        }
        // The disposition reports created if any component along the way was new, not only the
        // last one.
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *out = cur;
        return STATUS_SUCCESS;
    }

    NTSTATUS Resolve(std::u16string_view path, bool create, bool isVolatile, KeyRef *out, ULONG *disposition,
                     std::vector<std::function<void()>> &fire)
    {
        // Only absolute paths are accepted here. Relative opens go through Walk directly.
        if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (!StartsWithCI(path, u"\\Registry")) return STATUS_OBJECT_PATH_NOT_FOUND;
        // Create never makes new hive roots.
        auto parts = Split(path);
        // "\Registry" on its own returns the container of the hives. Any other single-component
        // path is not found.
        if (parts.size() < 2) {
            if (parts.size() == 1 && EqualsCI(parts[0], u"Registry")) {
                *out = Child(root, u"Registry");
                if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
                return STATUS_SUCCESS;
            }
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        KeyRef reg = Child(root, u"Registry");
        // parts[1] names the hive, and it must already exist. For example, "\Registry\Nope\X"
        // fails even when create is set.
        KeyRef hive = Child(reg, parts[1]);
        if (!hive) return STATUS_OBJECT_NAME_NOT_FOUND;
        size_t pos = path.size();
        // the remainder after "\Registry\<hive>"
        size_t seen = 0;
        // Finds the third separator, counting a run of backslashes once. In
        // "\Registry\Machine\SOFTWARE\X" that is the one before SOFTWARE, which leaves
        // "\SOFTWARE\X".
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] == u'\\' && (i == 0 || path[i - 1] != u'\\')) {
                if (++seen == 3) {
                    pos = i;
                    break;
                }
            }
        }
        // With fewer than three separators, for example "\Registry\Machine", the remainder is
        // empty. Walk then returns the hive itself as an existing key.
        return Walk(hive, path.substr(pos == path.size() ? path.size() : pos), create, isVolatile, out,
                    disposition, fire);
    }

    static RegistryValue *FindValue(const KeyRef &k, std::u16string_view name)
    {
        // The pointer returned points into the key's value vector. It is only valid while the lock
        // is held and before any value is added or removed.
        for (auto &v : k->values)
            if (EqualsCI(v.name, name)) return &v;
        return nullptr;
    }

    void DeleteRecursiveLocked(const KeyRef &k, std::vector<std::function<void()>> &fire)
    {
        // Works depth-first, so each descendant is cleared and marked before its ancestor. Every
        // watch on each one fires, whatever its filter.
        for (auto &c : k->children) DeleteRecursiveLocked(c, fire);
        k->children.clear();
        k->values.clear();
        k->deleted = true;
        // The deleted keys still have their parent links, so subtree watches on ancestors above
        // the detached key also match here.
        CollectLocked(k, 0, fire);
    }
};

namespace {
void Fire(std::vector<std::function<void()>> &fire)
{
    // Runs outside the registry lock, so a callback may call back into Registry without blocking
    // on the non-recursive mutex. Empty functions are skipped.
    for (auto &f : fire)
        if (f) f();
}
}  // namespace

Registry::Registry() : impl_(std::make_unique<Impl>())
{
    // The root has an empty name and no security. Only "Registry" is ever created directly under
    // it.
    impl_->root = std::make_shared<RegistryKey>();
    // Nothing can be watched yet, so any notifications are thrown away.
    std::vector<std::function<void()>> none;
    KeyRef k;
    // Walk gives each hive the inherited null security first, and the assignment below replaces
    // it. After the loop, k is the User hive.
    for (const char16_t *p : {u"Registry\\Machine", u"Registry\\User"}) {
        impl_->Walk(impl_->root, p, true, false, &k, nullptr, none);
        k->security = MachineSecurity();
    }
    // Walk compares against this key to give each user hive its own security.
    impl_->users = k;
    // The hive roots, and the keys every 64-bit Windows installation has: the 32-bit view of SOFTWARE
    // and the classes root's CLSID keys of both views (COM servers register under them).
    for (const char16_t *p : {u"Registry\\Machine\\SYSTEM\\CurrentControlSet", u"Registry\\Machine\\SOFTWARE",
                              u"Registry\\Machine\\SOFTWARE\\WOW6432Node",
                              u"Registry\\Machine\\SOFTWARE\\Classes\\CLSID",
                              u"Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID",
                              u"Registry\\Machine\\HARDWARE"})
        impl_->Walk(impl_->root, p, true, false, &k, nullptr, none);
    // Drops the first character of kMmcssTasksKey before joining each task name, because this Walk
    // starts at the root.
    for (const char16_t *task : {u"Audio", u"Capture", u"Distribution", u"Games", u"Playback", u"Pro Audio",
                                 u"Window Manager", u"Low Latency"})
        impl_->Walk(impl_->root, std::u16string(kMmcssTasksKey + 1) + u"\\" + task, true, false, &k, nullptr, none);
}

Registry::~Registry() = default;

NTSTATUS Registry::OpenKey(std::u16string_view path, KeyRef *key)
{
    // Opening never creates anything, so this list always stays empty. It is here only because
    // Resolve needs it.
    std::vector<std::function<void()>> fire;
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->Resolve(path, false, false, key, nullptr, fire);
}

NTSTATUS Registry::OpenKey(const KeyRef &parent, std::u16string_view relative, KeyRef *key)
{
    std::vector<std::function<void()>> fire;
    std::lock_guard<std::mutex> g(impl_->lock);
    // This uses the parent that is passed in, even if it has since been detached. Walk refuses it
    // only once it is marked deleted.
    return impl_->Walk(parent, relative, false, false, key, nullptr, fire);
}

NTSTATUS Registry::CreateKey(std::u16string_view path, bool isVolatile, KeyRef *key, ULONG *disposition)
{
    std::vector<std::function<void()>> fire;
    NTSTATUS st;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        // Notifications are collected while the lock is held and fired after the scope ends.
        st = impl_->Resolve(path, true, isVolatile, key, disposition, fire);
    }
    Fire(fire);
    return st;
}

NTSTATUS Registry::CreateKey(const KeyRef &parent, std::u16string_view relative, bool isVolatile, KeyRef *key,
                             ULONG *disposition)
{
    std::vector<std::function<void()>> fire;
    NTSTATUS st;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        // Same as the path form, except the walk starts at an open key instead of at the hive.
        st = impl_->Walk(parent, relative, true, isVolatile, key, disposition, fire);
    }
    Fire(fire);
    return st;
}

NTSTATUS Registry::DeleteKey(const KeyRef &key)
{
    std::vector<std::function<void()>> fire;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        // Checked under the lock, so two deletes of the same key cannot both succeed.
        if (key->deleted) return STATUS_KEY_DELETED;
        // Only leaf keys can be deleted here. DeleteTree removes whole subtrees.
        if (!key->children.empty()) return STATUS_CANNOT_DELETE;
        KeyRef parent = key->parent.lock();
        // Refuses the root, \Registry itself and each hive root. A hive root is a key whose
        // grandparent is the root.
        if (!parent || parent == impl_->root || parent->parent.lock() == impl_->root)
            return STATUS_CANNOT_DELETE;  // hive roots stay
        auto &ch = parent->children;
        // The key is detached from its parent, but its own parent link stays. So the CollectLocked
        // call below still reaches subtree watches on ancestors.
        ch.erase(std::remove(ch.begin(), ch.end(), key), ch.end());
        key->deleted = true;
        key->values.clear();
        // Deleting a child counts as a write to the parent.
        parent->lastWrite = Impl::Stamp();
        impl_->CollectLocked(key, 0, fire);
        impl_->CollectLocked(parent, REG_NOTIFY_CHANGE_NAME, fire);
    }
    Fire(fire);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteTree(std::u16string_view path)
{
    std::vector<std::function<void()>> fire;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        KeyRef key;
        // The path is resolved without creating anything, so a missing key returns Resolve's
        // status and no list is changed.
        NTSTATUS st = impl_->Resolve(path, false, false, &key, nullptr, fire);
        if (!NT_SUCCESS(st)) return st;
        KeyRef parent = key->parent.lock();
        // The same hive-root guard as DeleteKey. Here, though, keys with children are allowed.
        if (!parent || parent == impl_->root || parent->parent.lock() == impl_->root) return STATUS_CANNOT_DELETE;
        auto &ch = parent->children;
        ch.erase(std::remove(ch.begin(), ch.end(), key), ch.end());
        // The key is detached first and then cleared recursively. Each descendant is marked
        // deleted and fires its own watches.
        impl_->DeleteRecursiveLocked(key, fire);
        // The parent's name-change watches fire once for the whole removed subtree.
        impl_->CollectLocked(parent, REG_NOTIFY_CHANGE_NAME, fire);
    }
    Fire(fire);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryValue(const KeyRef &key, std::u16string_view name, RegistryValue *value)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    if (key->deleted) return STATUS_KEY_DELETED;
    // The lookup is case-insensitive. The caller gets a copy of the name, type and data.
    RegistryValue *v = Impl::FindValue(key, name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = *v;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::SetValue(const KeyRef &key, std::u16string_view name, ULONG type, const void *data, ULONG size)
{
    // A zero size with a null data pointer stores an empty value.
    if (size && !data) return STATUS_INVALID_PARAMETER;
    // Value names longer than 16383 characters are rejected before the lock is taken.
    if (name.size() > 16383) return STATUS_INVALID_PARAMETER;
    std::vector<std::function<void()>> fire;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        if (key->deleted) return STATUS_KEY_DELETED;
        // Setting an existing name keeps its place and original spelling and replaces its type and
        // data. A new name is added at the end of the enumeration order.
        RegistryValue *v = Impl::FindValue(key, name);
        if (!v) {
            key->values.push_back(RegistryValue{std::u16string(name), type, {}});
            v = &key->values.back();
        }
        v->type = type;
        // The bytes are copied into the key, so the caller's buffer is not needed after the call
        // returns.
        v->data.assign((const uint8_t *)data, (const uint8_t *)data + size);
        // Every value write stamps the key and fires REG_NOTIFY_CHANGE_LAST_SET watches.
        key->lastWrite = Impl::Stamp();
        impl_->CollectLocked(key, REG_NOTIFY_CHANGE_LAST_SET, fire);
    }
    Fire(fire);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteValue(const KeyRef &key, std::u16string_view name)
{
    std::vector<std::function<void()>> fire;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        if (key->deleted) return STATUS_KEY_DELETED;
        auto &vs = key->values;
        // Finds the first case-insensitive match. Erasing it moves the later values down by one
        // index.
        auto it = std::find_if(vs.begin(), vs.end(), [&](const RegistryValue &v) { return EqualsCI(v.name, name); });
        if (it == vs.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        vs.erase(it);
        key->lastWrite = Impl::Stamp();
        impl_->CollectLocked(key, REG_NOTIFY_CHANGE_LAST_SET, fire);
    }
    Fire(fire);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::EnumerateKey(const KeyRef &key, ULONG index, std::u16string *name)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    if (key->deleted) return STATUS_KEY_DELETED;
    // Index is a position in creation order. Once it is past the end, the result is
    // STATUS_NO_MORE_ENTRIES.
    if (index >= key->children.size()) return STATUS_NO_MORE_ENTRIES;
    *name = key->children[index]->name;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::EnumerateValue(const KeyRef &key, ULONG index, RegistryValue *value)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    if (key->deleted) return STATUS_KEY_DELETED;
    // Values are enumerated in the order they were first set.
    if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
    *value = key->values[index];
    return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryKey(const KeyRef &key, RegistryKeyInfo *info)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    if (key->deleted) return STATUS_KEY_DELETED;
    *info = RegistryKeyInfo{};
    info->name = key->name;
    info->path = Impl::PathOf(key);
    info->subKeys = (ULONG)key->children.size();
    info->values = (ULONG)key->values.size();
    // The maximum lengths are in bytes (two per character), and they are 0 for a key with no
    // children or values.
    for (auto &c : key->children)
        info->maxSubKeyNameBytes = std::max<ULONG>(info->maxSubKeyNameBytes, (ULONG)(c->name.size() * 2));
    for (auto &v : key->values) {
        // The value-name maximum is in bytes. The data maximum is the largest value's data size.
        info->maxValueNameBytes = std::max<ULONG>(info->maxValueNameBytes, (ULONG)(v.name.size() * 2));
        info->maxValueDataBytes = std::max<ULONG>(info->maxValueDataBytes, (ULONG)v.data.size());
    }
    info->lastWriteTime = key->lastWrite;
    info->isVolatile = key->isVolatile;
    return STATUS_SUCCESS;
}

KeySecurity Registry::GetSecurity(const KeyRef &key)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    // A key with no security object is reported as a null DACL. The deleted flag is not checked
    // here.
    if (!key->security) {
        KeySecurity none;
        none.nullDacl = true;
        return none;
    }
    return *key->security;
}

NTSTATUS Registry::SetSecurity(const KeyRef &key, const KeySecurity &security)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    if (key->deleted) return STATUS_KEY_DELETED;
    // Stores a new copy, so keys that inherited the old shared object keep the old one.
    key->security = std::make_shared<const KeySecurity>(security);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::SetSecurity(std::u16string_view path, const KeySecurity &security)
{
    KeyRef key;
    // The lock is taken twice, once to open and once to set. The key may be deleted in between,
    // which then yields STATUS_KEY_DELETED.
    NTSTATUS st = OpenKey(path, &key);
    return NT_SUCCESS(st) ? SetSecurity(key, security) : st;
}

bool Registry::IsDeleted(const KeyRef &key)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    // Read under the lock, because deletes set this flag from other threads.
    return key->deleted;
}

bool Registry::Exists(std::u16string_view path)
{
    KeyRef k;
    // True only if the absolute path resolves to an existing key. Nothing is created.
    return NT_SUCCESS(OpenKey(path, &k));
}

NTSTATUS Registry::SetString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view value,
                             ULONG type)
{
    KeyRef k;
    // Creates the key path if it is missing, as non-volatile. The hive must already exist.
    NTSTATUS st = CreateKey(keyPath, false, &k);
    if (!NT_SUCCESS(st)) return st;
    // Stores the string with its terminator. For example, "ab" is stored as 6 bytes.
    auto bytes = SzBytes(value);
    return SetValue(k, name, type, bytes.data(), (ULONG)bytes.size());
}

NTSTATUS Registry::SetDword(std::u16string_view keyPath, std::u16string_view name, ULONG value)
{
    KeyRef k;
    NTSTATUS st = CreateKey(keyPath, false, &k);
    if (!NT_SUCCESS(st)) return st;
    // Always stored as 4 bytes in host byte order.
    return SetValue(k, name, REG_DWORD, &value, sizeof value);
}

NTSTATUS Registry::SetMultiString(std::u16string_view keyPath, std::u16string_view name,
                                  const std::vector<std::u16string> &strings)
{
    KeyRef k;
    NTSTATUS st = CreateKey(keyPath, false, &k);
    if (!NT_SUCCESS(st)) return st;
    // Stored in double-NUL form by MultiSzBytes.
    auto bytes = MultiSzBytes(strings);
    return SetValue(k, name, REG_MULTI_SZ, bytes.data(), (ULONG)bytes.size());
}

bool Registry::GetString(std::u16string_view keyPath, std::u16string_view name, std::u16string *value)
{
    KeyRef k;
    RegistryValue v;
    if (!NT_SUCCESS(OpenKey(keyPath, &k)) || !NT_SUCCESS(QueryValue(k, name, &v))) return false;
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return false;
    // Interprets the data as UTF-16, drops an odd last byte, then strips every trailing NUL. For
    // example, 6 bytes of "ab\0" give "ab".
    value->assign((const char16_t *)v.data.data(), v.data.size() / 2);
    while (!value->empty() && value->back() == 0) value->pop_back();
    return true;
}

bool Registry::GetDword(std::u16string_view keyPath, std::u16string_view name, ULONG *value)
{
    KeyRef k;
    RegistryValue v;
    if (!NT_SUCCESS(OpenKey(keyPath, &k)) || !NT_SUCCESS(QueryValue(k, name, &v))) return false;
    // Only a REG_DWORD of exactly 4 bytes is accepted, and any other value leaves *value
    // unchanged.
    if (v.type != REG_DWORD || v.data.size() != 4) return false;
    memcpy(value, v.data.data(), 4);
    return true;
}

Registry::WatchId Registry::Watch(const KeyRef &key, bool subtree, ULONG filter, std::function<void()> fired)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    // Ids are handed out under the same lock that CollectLocked uses, so a new watch can only see
    // writes made after it is registered.
    WatchId id = impl_->nextWatch++;
    impl_->watches[id] = Impl::WatchEntry{key, subtree, filter, std::move(fired)};
    return id;
}

void Registry::Unwatch(WatchId id)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    // Erasing an id that has already fired, or was never handed out, does nothing.
    impl_->watches.erase(id);
}

// ---- save and load: a line-based text file ----
//   key <path>
//   value <type> <hex of the UTF-16 name> <hex data>
namespace {
// Writes two lowercase digits per byte, high nibble first.
std::string Hex(const uint8_t *p, size_t n)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    // Empty data is written as "-", so every value line still has three fields for the stream
    // reads in Load.
    return s.empty() ? "-" : s;
}

bool Unhex(const std::string &s, std::vector<uint8_t> *out)
{
    out->clear();
    // "-" stands for empty data, which matches Hex.
    if (s == "-") return true;
    // An odd count of digits cannot form whole bytes.
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        // Digits of either case are accepted. Anything else returns -1 and makes the whole field
        // fail.
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int a = nib(s[i]), b = nib(s[i + 1]);
        if (a < 0 || b < 0) return false;
        out->push_back((uint8_t)(a * 16 + b));
    }
    return true;
}

// Writes a key line, then its values, then its children in creation order. A parent's line
// therefore always comes before its children's.
void SaveKey(std::ostream &o, const KeyRef &k, const std::u16string &path)
{
    // A volatile key is skipped together with its whole subtree, including any children that are
    // not volatile.
    if (k->isVolatile) return;
    o << "key " << ToUtf8(path) << "\n";
    // The value name is written as hex of its raw UTF-16 bytes, so spaces in names cannot break
    // the fields.
    for (auto &v : k->values)
        o << "value " << v.type << " " << Hex((const uint8_t *)v.name.data(), v.name.size() * 2) << " "
          << Hex(v.data.data(), v.data.size()) << "\n";
    for (auto &c : k->children) SaveKey(o, c, path + u"\\" + c->name);
}

// Clears everything a load will replace, but leaves volatile keys and their contents in place.
void DropNonVolatile(const KeyRef &k)
{
    auto &ch = k->children;
    // Children are handled first, so a non-volatile key whose volatile descendants were all
    // removed is by then a leaf and can be dropped too.
    for (auto &c : ch) DropNonVolatile(c);
    for (auto it = ch.begin(); it != ch.end();) {
        // A non-volatile key is removed only when it has no children left. One that still has
        // volatile descendants stays, but its values are cleared.
        if (!(*it)->isVolatile && (*it)->children.empty()) {
            (*it)->deleted = true;
            it = ch.erase(it);
        } else {
            ++it;
        }
    }
    // The hive roots passed in from Load are never removed, but their values are cleared if they
    // are non-volatile.
    if (!k->isVolatile) k->values.clear();
}
}  // namespace

NTSTATUS Registry::Save(const std::string &file)
{
    // The text is built in memory while the lock is held, and the file is written only after the
    // lock is released.
    std::ostringstream o;
    // Load demands exactly this header line.
    o << "standin-registry 1\n";
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        KeyRef reg = Impl::Child(impl_->root, u"Registry");
        // Each hive's path is written in full, so Load can resolve every key line on its own.
        for (auto &hive : reg->children) SaveKey(o, hive, u"\\Registry\\" + hive->name);
    }
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    // Failure to open the file is reported as access denied.
    if (!f) return STATUS_ACCESS_DENIED;
    f << o.str();
    // A stream error during the write is reported separately from failure to open.
    return f.good() ? STATUS_SUCCESS : STATUS_UNEXPECTED_IO_ERROR;
}

NTSTATUS Registry::Load(const std::string &file)
{
    std::ifstream f(file, std::ios::binary);
    // A file that cannot be opened leaves the tree untouched.
    if (!f) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::string line;
    // Without the header the file is rejected before anything is read.
    if (!std::getline(f, line) || line != "standin-registry 1") return STATUS_REGISTRY_CORRUPT;
    // Every key line is parsed in full first, so a corrupt line returns before the tree has been
    // changed.
    struct Pending {
        std::u16string path;
        std::vector<RegistryValue> values;
    };
    std::vector<Pending> keys;
    while (std::getline(f, line)) {
        // Blank lines are skipped.
        if (line.empty()) continue;
        // The text after "key " is taken as UTF-8, trailing characters included.
        if (line.rfind("key ", 0) == 0) {
            keys.push_back(Pending{FromUtf8(line.substr(4)), {}});
        } else if (line.rfind("value ", 0) == 0 && !keys.empty()) {
            std::istringstream in(line.substr(6));
            ULONG type;
            std::string name, data;
            if (!(in >> type >> name >> data)) return STATUS_REGISTRY_CORRUPT;
            RegistryValue v;
            std::vector<uint8_t> nameBytes;
            // The name must decode to a whole number of UTF-16 units. For example, "6100" gives 2
            // bytes, which is "a".
            if (!Unhex(name, &nameBytes) || nameBytes.size() % 2 || !Unhex(data, &v.data)) return STATUS_REGISTRY_CORRUPT;
            v.name.assign((const char16_t *)nameBytes.data(), nameBytes.size() / 2);
            v.type = type;
            keys.back().values.push_back(std::move(v));
        } else {
            // Any line that is neither a key line nor a value line rejects the whole file.
            return STATUS_REGISTRY_CORRUPT;
        }
    }
    // This is the point where the loaded keys replace the current tree.
    std::vector<std::function<void()>> fire;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        KeyRef reg = Impl::Child(impl_->root, u"Registry");
        // The persistent part of each hive is cleared before the saved keys are rebuilt.
        for (auto &hive : reg->children) DropNonVolatile(hive);
        for (auto &p : keys) {
            KeyRef k;
            // Missing keys are created as non-volatile. The hive named in the path must already
            // exist.
            NTSTATUS st = impl_->Resolve(p.path, true, false, &k, nullptr, fire);
            // A key that cannot be resolved, such as one under a missing hive or under a volatile
            // key, is skipped without an error.
            if (!NT_SUCCESS(st)) continue;
            // The saved values replace all of the key's values. Its lastWrite stamp is not
            // changed.
            k->values = std::move(p.values);
            // Each loaded key fires REG_NOTIFY_CHANGE_LAST_SET. Keys created on the way have
            // already queued name-change notifications.
            impl_->CollectLocked(k, REG_NOTIFY_CHANGE_LAST_SET, fire);
        }
    }
    Fire(fire);
    return STATUS_SUCCESS;
}

Registry &TheRegistry() { return Machine::Get().GetService<Registry>(); }

// ---- key objects ----
namespace {
// The body of an object-manager object. Each open handle refers to one of these, which keeps the
// key alive through its KeyRef.
struct KeyObject {
    KeyRef key;
    ACCESS_MASK access;
};
// The body is built with placement new, so only the destructor runs here. The object manager owns
// the memory.
void KeyObjectDelete(void *body) { static_cast<KeyObject *>(body)->~KeyObject(); }
_OBJECT_TYPE g_keyType = {{"Key", KeyObjectDelete, nullptr}};
}  // namespace

POBJECT_TYPE KeyObjectType() { return &g_keyType; }

void *CreateKeyObject(const KeyRef &key, ACCESS_MASK access)
{
    void *body = ObCreateObject(&g_keyType, sizeof(KeyObject));
    if (!body) return nullptr;
    // Builds the KeyRef and the access mask in the memory the object manager returned.
    new (body) KeyObject{key, access};
    return body;
}

KeyRef KeyOfObject(void *body)
{
    // Any other pointer, or an object of another type, returns null instead of being cast.
    if (!ObIsObject(body) || ObTypeOf(body) != &g_keyType) return nullptr;
    return static_cast<KeyObject *>(body)->key;
}

NTSTATUS KeyFromHandle(HANDLE handle, KeyRef *key, ACCESS_MASK *granted)
{
    // A null handle is refused before any table is searched.
    if (!handle) return STATUS_INVALID_HANDLE;
    void *body = nullptr;
    // Kernel handles are looked up in the kernel table and all other handles in the current
    // process's table.
    HandleTable &table = IsKernelHandle(handle) ? KernelHandles() : CurrentProcess()->handles;
    ACCESS_MASK g = 0;
    // The desired access passed is 0. The access granted to the handle is returned in g.
    NTSTATUS st = table.Reference(handle, &g_keyType, 0, &body, &g);
    if (!NT_SUCCESS(st)) return st;
    *key = static_cast<KeyObject *>(body)->key;
    // The granted access is handed back only when the caller asks for it.
    if (granted) *granted = g;
    // The object reference can be dropped at once, because the KeyRef copied out keeps the key
    // alive by itself.
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}

}  // namespace standin

using namespace standin;

// ---- Zw*Key ----
namespace {

NTSTATUS KeyFromAttributes(POBJECT_ATTRIBUTES oa, bool create, bool isVolatile, KeyRef *key, ULONG *disposition)
{
    // An object name is required even when a root handle is given.
    if (!oa || !oa->ObjectName) return STATUS_INVALID_PARAMETER;
    std::u16string name = ToU16(oa->ObjectName);
    Registry &r = TheRegistry();
    // With a root handle the name is relative to that key and may be empty, which opens the root
    // key again.
    if (oa->RootDirectory) {
        KeyRef root;
        NTSTATUS st = KeyFromHandle(oa->RootDirectory, &root);
        if (!NT_SUCCESS(st)) return st;
        // A relative name may not begin with a backslash.
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        return create ? r.CreateKey(root, name, isVolatile, key, disposition) : r.OpenKey(root, name, key);
    }
    // Without a root handle the name has to be a full \Registry path.
    return create ? r.CreateKey(name, isVolatile, key, disposition) : r.OpenKey(name, key);
}

NTSTATUS InsertKeyHandle(const KeyRef &key, ACCESS_MASK access, ULONG attributes, PHANDLE handle)
{
    void *body = CreateKeyObject(key, access);
    if (!body) return STATUS_INSUFFICIENT_RESOURCES;
    // The system process always gets kernel handles, even without OBJ_KERNEL_HANDLE.
    bool kernel = (attributes & OBJ_KERNEL_HANDLE) || CurrentProcess() == SystemProcess();
    HandleTable &table = kernel ? KernelHandles() : CurrentProcess()->handles;
    *handle = table.Insert(body, access ? access : KEY_ALL_ACCESS);
    // Drops the reference taken when the object was created.
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}

NTSTATUS KeyForCall(HANDLE h, KeyRef *key, const char *what)
{
    // Every handle-based call checks that it runs at PASSIVE_LEVEL before doing anything else.
    RequireIrqlAtMost(PASSIVE_LEVEL, what);
    NTSTATUS st = KeyFromHandle(h, key);
    if (!NT_SUCCESS(st)) return st;
    // A handle stays valid after its key is deleted, so the deleted flag is checked separately.
    if (TheRegistry().IsDeleted(*key)) return STATUS_KEY_DELETED;
    return STATUS_SUCCESS;
}

// Fills a value information structure by the Windows size rules: less than the fixed part gives
// STATUS_BUFFER_TOO_SMALL, less than the whole gives STATUS_BUFFER_OVERFLOW with the fixed part filled.
NTSTATUS FillValueInfo(const RegistryValue &v, KEY_VALUE_INFORMATION_CLASS cls, PVOID out, ULONG length,
                       PULONG resultLength)
{
    // Both sizes are in bytes.
    ULONG nameBytes = (ULONG)(v.name.size() * sizeof(WCHAR));
    ULONG dataBytes = (ULONG)v.data.size();
    auto *p = (uint8_t *)out;
    switch (cls) {
    case KeyValueBasicInformation: {
        // The fixed part ends where Name begins. For KEY_VALUE_BASIC_INFORMATION that is 12 bytes,
        // so a 3-character name needs 18.
        ULONG fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        ULONG need = fixed + nameBytes;
        // The full size is written before the length checks, so a caller that is short of space
        // learns how much to supply.
        if (resultLength) *resultLength = need;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto *i = (PKEY_VALUE_BASIC_INFORMATION)p;
        i->TitleIndex = 0;
        i->Type = v.type;
        i->NameLength = nameBytes;
        // Past this point the header is filled, and only the name is left out when the buffer is
        // short.
        if (length < need) return STATUS_BUFFER_OVERFLOW;
        memcpy(i->Name, v.name.data(), nameBytes);
        return STATUS_SUCCESS;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts after the name, rounded up to 4 bytes. For example, 20 + 6 = 26 rounds
        // to 28, so a DWORD needs 32.
        ULONG dataOffset = (fixed + nameBytes + 3) & ~3u;
        // The Align64 class rounds to 8 instead. In the same example 26 becomes 32, and the total
        // becomes 36.
        if (cls == KeyValueFullInformationAlign64) dataOffset = (fixed + nameBytes + 7) & ~7u;
        ULONG need = dataOffset + dataBytes;
        if (resultLength) *resultLength = need;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto *i = (PKEY_VALUE_FULL_INFORMATION)p;
        i->TitleIndex = 0;
        i->Type = v.type;
        i->DataOffset = dataOffset;
        i->DataLength = dataBytes;
        i->NameLength = nameBytes;
        if (length < need) return STATUS_BUFFER_OVERFLOW;
        memcpy(i->Name, v.name.data(), nameBytes);
        if (dataBytes) memcpy(p + dataOffset, v.data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation:
    case KeyValuePartialInformationAlign64: {
        // The fixed part is 12 bytes, so a REG_DWORD needs 16.
        ULONG fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        ULONG need = fixed + dataBytes;
        if (resultLength) *resultLength = need;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto *i = (PKEY_VALUE_PARTIAL_INFORMATION)p;
        i->TitleIndex = 0;
        i->Type = v.type;
        i->DataLength = dataBytes;
        if (length < need) return STATUS_BUFFER_OVERFLOW;
        if (dataBytes) memcpy(i->Data, v.data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}

// Fills key information with the same size rules as FillValueInfo, taking the fields from a
// RegistryKeyInfo snapshot.
NTSTATUS FillKeyInfo(const RegistryKeyInfo &k, KEY_INFORMATION_CLASS cls, PVOID out, ULONG length,
                     PULONG resultLength)
{
    ULONG nameBytes = (ULONG)(k.name.size() * sizeof(WCHAR));
    switch (cls) {
    case KeyBasicInformation: {
        ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
        ULONG need = fixed + nameBytes;
        if (resultLength) *resultLength = need;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto *i = (PKEY_BASIC_INFORMATION)out;
        i->LastWriteTime.QuadPart = k.lastWriteTime;
        i->TitleIndex = 0;
        i->NameLength = nameBytes;
        if (length < need) return STATUS_BUFFER_OVERFLOW;
        memcpy(i->Name, k.name.data(), nameBytes);
        return STATUS_SUCCESS;
    }
    case KeyNodeInformation: {
        ULONG fixed = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
        ULONG need = fixed + nameBytes;
        if (resultLength) *resultLength = need;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto *i = (PKEY_NODE_INFORMATION)out;
        i->LastWriteTime.QuadPart = k.lastWriteTime;
        i->TitleIndex = 0;
        // The key reports no class data.
        i->ClassOffset = 0xFFFFFFFF;
        i->ClassLength = 0;
        i->NameLength = nameBytes;
        if (length < need) return STATUS_BUFFER_OVERFLOW;
        memcpy(i->Name, k.name.data(), nameBytes);
        return STATUS_SUCCESS;
    }
    case KeyFullInformation: {
        // Keys have no class, so only the fixed part is needed and it is both the reported size
        // and the minimum.
        ULONG fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
        if (resultLength) *resultLength = fixed;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto *i = (PKEY_FULL_INFORMATION)out;
        i->LastWriteTime.QuadPart = k.lastWriteTime;
        i->TitleIndex = 0;
        i->ClassOffset = 0xFFFFFFFF;
        i->ClassLength = 0;
        i->SubKeys = k.subKeys;
        i->MaxNameLen = k.maxSubKeyNameBytes;
        i->MaxClassLen = 0;
        i->Values = k.values;
        i->MaxValueNameLen = k.maxValueNameBytes;
        i->MaxValueDataLen = k.maxValueDataBytes;
        return STATUS_SUCCESS;
    }
    case KeyNameInformation: {
        // Reports the full path from PathOf, where the other classes report only the key's own
        // name.
        ULONG pathBytes = (ULONG)(k.path.size() * sizeof(WCHAR));
        ULONG fixed = FIELD_OFFSET(KEY_NAME_INFORMATION, Name);
        ULONG need = fixed + pathBytes;
        if (resultLength) *resultLength = need;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto *i = (PKEY_NAME_INFORMATION)out;
        i->NameLength = pathBytes;
        if (length < need) return STATUS_BUFFER_OVERFLOW;
        memcpy(i->Name, k.path.data(), pathBytes);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}

std::u16string RelativeBase(ULONG relativeTo)
{
    // Only the low 16 bits choose the base. Any flag bits above them are ignored here.
    switch (relativeTo & 0xFFFF) {
    case RTL_REGISTRY_ABSOLUTE:
        return u"";
    case RTL_REGISTRY_SERVICES:
        return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
    case RTL_REGISTRY_CONTROL:
        return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\";
    case RTL_REGISTRY_WINDOWS_NT:
        return u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\";
    case RTL_REGISTRY_DEVICEMAP:
        return u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\";
    case RTL_REGISTRY_USER:
        return u"\\Registry\\User\\.DEFAULT\\";
    default:
        // Marks a base that is not known. KeyForRtl turns it into STATUS_INVALID_PARAMETER.
        return u"?";
    }
}

NTSTATUS KeyForRtl(ULONG relativeTo, PCWSTR path, bool create, KeyRef *key)
{
    // With RTL_REGISTRY_HANDLE set, Path carries an open key handle and is not treated as text.
    if (relativeTo & RTL_REGISTRY_HANDLE) return KeyFromHandle((HANDLE)path, key);
    std::u16string base = RelativeBase(relativeTo);
    if (base == u"?") return STATUS_INVALID_PARAMETER;
    // Trailing backslashes are trimmed after joining. So a null Path under RTL_REGISTRY_SERVICES
    // opens the Services key itself, and an absolute empty path fails in Resolve.
    std::u16string full = base + ToU16(path);
    while (full.size() > 1 && full.back() == u'\\') full.pop_back();
    return create ? TheRegistry().CreateKey(full, false, key) : TheRegistry().OpenKey(full, key);
}

// RTL_QUERY_REGISTRY_DIRECT: store a value in the entry's EntryContext.
NTSTATUS StoreDirect(ULONG type, const uint8_t *data, ULONG length, PVOID entryContext)
{
    // The three string types are copied into the UNICODE_STRING that EntryContext points to.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        auto *us = (PUNICODE_STRING)entryContext;
        ULONG chars = length / sizeof(WCHAR);
        // Trailing NULs are trimmed from REG_SZ and REG_EXPAND_SZ. For example, 6 bytes "ab\0"
        // give Length 4, and MaximumLength must be at least 6. For REG_MULTI_SZ every NUL is kept.
        if (type != REG_MULTI_SZ)
            while (chars && ((const char16_t *)data)[chars - 1] == 0) --chars;
        ULONG bytes = chars * sizeof(WCHAR);
        if (bytes + sizeof(WCHAR) > MAXUSHORT) return STATUS_BUFFER_TOO_SMALL;
        // With no buffer supplied, a pool buffer of just the right size is allocated, which the
        // caller then owns. A buffer that is supplied must be large enough.
        if (!us->Buffer) {
            us->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 'rtSU');
            if (!us->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
            us->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
        } else if (us->MaximumLength < bytes + sizeof(WCHAR)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(us->Buffer, data, bytes);
        us->Buffer[chars] = 0;
        us->Length = (USHORT)bytes;
        return STATUS_SUCCESS;
    }
    // Data of up to 4 bytes, such as a REG_DWORD, is copied straight into EntryContext.
    // Zero-length data copies nothing.
    if (length <= sizeof(ULONG)) {
        memcpy(entryContext, data, length);
        return STATUS_SUCCESS;
    }
    // Larger data: the buffer starts with a signed LONG giving its size; negative means data only,
    // positive means length, type and then data.
    LONG size = *(LONG *)entryContext;
    // A negative header gives the capacity for the data alone. For example, -8 lets an 8-byte
    // value overwrite the header itself.
    if (size < 0) {
        if ((ULONG)-size < length) return STATUS_BUFFER_TOO_SMALL;
        memcpy(entryContext, data, length);
    } else {
        // A positive header has to hold two ULONGs plus the data. For example, 8 bytes of data
        // need at least 16.
        if ((ULONG)size < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        auto *u = (PULONG)entryContext;
        u[0] = length;
        u[1] = type;
        memcpy(u + 2, data, length);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ApplyEntry(PRTL_QUERY_REGISTRY_TABLE e, PWSTR name, ULONG type, const uint8_t *data, ULONG length,
                    PVOID context)
{
    // A direct entry never calls the QueryRoutine. The type check applies only when TYPECHECK is
    // set.
    if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) {
        if (e->Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
            // The expected type is held in the upper bits of DefaultType.
            ULONG expected = e->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
            if (expected != type) return STATUS_OBJECT_TYPE_MISMATCH;
        }
        return StoreDirect(type, data, length, e->EntryContext);
    }
    // An entry that is not direct has to supply a routine.
    if (!e->QueryRoutine) return STATUS_INVALID_PARAMETER;
    // Unless NOEXPAND is set, a REG_MULTI_SZ is split into strings and the routine is called once
    // for each.
    if (type == REG_MULTI_SZ && !(e->Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
        // One call per string.
        const char16_t *p = (const char16_t *)data;
        ULONG chars = length / sizeof(WCHAR);
        ULONG i = 0;
        // Stops at the first empty string or at the end of the data. So "a\0bc\0\0" makes two
        // calls, and a leading NUL makes none.
        while (i < chars && p[i]) {
            ULONG start = i;
            while (i < chars && p[i]) ++i;
            std::u16string s(p + start, i - start);
            // Each string is passed as REG_SZ, and its length counts the terminator that
            // std::u16string supplies. For example, "bc" is passed with 6 bytes.
            NTSTATUS st = e->QueryRoutine(name, REG_SZ, s.data(), (ULONG)((s.size() + 1) * sizeof(WCHAR)), context,
                                          e->EntryContext);
            if (!NT_SUCCESS(st)) return st;
            ++i;
        }
        return STATUS_SUCCESS;
    }
    ULONG reportType = type;
    // Unless NOEXPAND is set, REG_EXPAND_SZ is reported to the routine as REG_SZ. The bytes are
    // passed as they are stored.
    if (type == REG_EXPAND_SZ && !(e->Flags & RTL_QUERY_REGISTRY_NOEXPAND)) reportType = REG_SZ;
    return e->QueryRoutine(name, reportType, (PVOID)data, length, context, e->EntryContext);
}

}  // namespace

extern "C" {

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG,
                     PUNICODE_STRING, ULONG CreateOptions, PULONG Disposition)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
    if (!KeyHandle) return STATUS_INVALID_PARAMETER;
    KeyRef key;
    ULONG disposition = 0;
    // Only REG_OPTION_VOLATILE is taken from CreateOptions. The title index and class arguments
    // are ignored.
    NTSTATUS st = KeyFromAttributes(ObjectAttributes, true, CreateOptions & REG_OPTION_VOLATILE, &key, &disposition);
    if (!NT_SUCCESS(st)) return st;
    // The handle is inserted only after the key exists, so a failed create leaves no handle
    // behind.
    st = InsertKeyHandle(key, DesiredAccess, ObjectAttributes->Attributes, KeyHandle);
    // The disposition is written only when the whole call succeeds.
    if (NT_SUCCESS(st) && Disposition) *Disposition = disposition;
    return st;
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    if (!KeyHandle) return STATUS_INVALID_PARAMETER;
    KeyRef key;
    NTSTATUS st = KeyFromAttributes(ObjectAttributes, false, false, &key, nullptr);
    if (!NT_SUCCESS(st)) return st;
    return InsertKeyHandle(key, DesiredAccess, ObjectAttributes->Attributes, KeyHandle);
}

// The options argument is ignored, and this behaves exactly like ZwOpenKey.
NTSTATUS ZwOpenKeyEx(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG)
{
    return ZwOpenKey(KeyHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    KeyRef key;
    NTSTATUS st = KeyForCall(KeyHandle, &key, "ZwDeleteKey");
    if (!NT_SUCCESS(st)) return st;
    // The deleted check here happens outside the registry lock. DeleteKey checks again under it.
    return TheRegistry().DeleteKey(key);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS cls, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength)
{
    KeyRef key;
    NTSTATUS st = KeyForCall(KeyHandle, &key, "ZwQueryKey");
    if (!NT_SUCCESS(st)) return st;
    // A missing ResultLength is rejected, because every fill reports a size through it.
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    RegistryKeyInfo info;
    st = TheRegistry().QueryKey(key, &info);
    if (!NT_SUCCESS(st)) return st;
    return FillKeyInfo(info, cls, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS cls, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength)
{
    KeyRef key;
    NTSTATUS st = KeyForCall(KeyHandle, &key, "ZwEnumerateKey");
    if (!NT_SUCCESS(st)) return st;
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    // Index counts children in creation order.
    st = TheRegistry().EnumerateKey(key, Index, &name);
    if (!NT_SUCCESS(st)) return st;
    KeyRef sub;
    // Looks the child up by name again to build its information. Since lookup returns the first
    // case-insensitive match, the result is the child at Index.
    st = TheRegistry().OpenKey(key, name, &sub);
    if (!NT_SUCCESS(st)) return st;
    RegistryKeyInfo info;
    st = TheRegistry().QueryKey(sub, &info);
    if (!NT_SUCCESS(st)) return st;
    return FillKeyInfo(info, cls, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS cls,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    KeyRef key;
    NTSTATUS st = KeyForCall(KeyHandle, &key, "ZwEnumerateValueKey");
    if (!NT_SUCCESS(st)) return st;
    // Index counts values in the order they were first set.
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    RegistryValue v;
    st = TheRegistry().EnumerateValue(key, Index, &v);
    if (!NT_SUCCESS(st)) return st;
    return FillValueInfo(v, cls, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS cls,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    KeyRef key;
    NTSTATUS st = KeyForCall(KeyHandle, &key, "ZwQueryValueKey");
    if (!NT_SUCCESS(st)) return st;
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    // A zero Length with no buffer is allowed, so a caller can ask for the size first. The fill
    // then returns STATUS_BUFFER_TOO_SMALL and sets ResultLength.
    if (Length && !KeyValueInformation) return STATUS_INVALID_PARAMETER;
    RegistryValue v;
    st = TheRegistry().QueryValue(key, ToU16(ValueName), &v);
    if (!NT_SUCCESS(st)) return st;
    return FillValueInfo(v, cls, KeyValueInformation, Length, ResultLength);
}

// The title index argument is ignored. All limits on names and data are applied in
// Registry::SetValue.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize)
{
    KeyRef key;
    NTSTATUS st = KeyForCall(KeyHandle, &key, "ZwSetValueKey");
    if (!NT_SUCCESS(st)) return st;
    return TheRegistry().SetValue(key, ToU16(ValueName), Type, Data, DataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    KeyRef key;
    NTSTATUS st = KeyForCall(KeyHandle, &key, "ZwDeleteValueKey");
    if (!NT_SUCCESS(st)) return st;
    return TheRegistry().DeleteValue(key, ToU16(ValueName));
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    KeyRef key;
    // Data is written out only by Registry::Save, so this call only validates the handle and that
    // the key has not been deleted.
    return KeyForCall(KeyHandle, &key, "ZwFlushKey");
}

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    if (!QueryTable) return STATUS_INVALID_PARAMETER;
    KeyRef top;
    // The top key has to exist already. This call never creates it.
    NTSTATUS st = KeyForRtl(RelativeTo, Path, false, &top);
    if (!NT_SUCCESS(st)) return st;
    Registry &r = TheRegistry();
    KeyRef cur = top;
    // The table ends at the first entry that has no routine, no name and no DIRECT flag.
    for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; e->QueryRoutine || e->Name || (e->Flags & RTL_QUERY_REGISTRY_DIRECT); ++e) {
        // TOPKEY makes later entries read from the top key again.
        if (e->Flags & RTL_QUERY_REGISTRY_TOPKEY) cur = top;
        if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (!e->Name) return STATUS_INVALID_PARAMETER;
            KeyRef sub;
            // Subkeys are always opened relative to the top key, not relative to the key the
            // previous entry chose.
            st = r.OpenKey(top, e->Name, &sub);
            if (!NT_SUCCESS(st)) {
                if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) return st;
                // A missing optional subkey makes every entry after it skip until a TOPKEY or
                // SUBKEY entry selects a key again.
                cur = nullptr;
                continue;
            }
            cur = sub;
            // A subkey entry without a routine only changes the current key.
            if (!e->QueryRoutine) continue;
            // a subkey entry with a routine enumerates its values
            RegistryValue v;
            for (ULONG i = 0; NT_SUCCESS(r.EnumerateValue(cur, i, &v)); ++i) {
                st = ApplyEntry(e, v.name.data(), v.type, v.data.data(), (ULONG)v.data.size(), Context);
                if (!NT_SUCCESS(st)) return st;
            }
            continue;
        }
        // Entries that come after a missing optional subkey are skipped.
        if (!cur) continue;
        // NOVALUE calls the routine once with REG_NONE and no data, without reading any value.
        if (e->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
            if (e->QueryRoutine) {
                st = e->QueryRoutine(e->Name, REG_NONE, nullptr, 0, Context, e->EntryContext);
                if (!NT_SUCCESS(st)) return st;
            }
            continue;
        }
        // An entry with no name hands every value of the current key to ApplyEntry, in enumeration
        // order.
        if (!e->Name) {
            // A direct entry has nowhere to store several values, so it must name one.
            if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
            RegistryValue v;
            for (ULONG i = 0; NT_SUCCESS(r.EnumerateValue(cur, i, &v)); ++i) {
                st = ApplyEntry(e, v.name.data(), v.type, v.data.data(), (ULONG)v.data.size(), Context);
                if (!NT_SUCCESS(st)) return st;
            }
            continue;
        }
        RegistryValue v;
        st = r.QueryValue(cur, e->Name, &v);
        if (NT_SUCCESS(st)) {
            st = ApplyEntry(e, e->Name, v.type, v.data.data(), (ULONG)v.data.size(), Context);
            if (!NT_SUCCESS(st)) return st;
            // DELETE removes the value only after the entry has been applied successfully, and a
            // failure to delete is ignored.
            if (e->Flags & RTL_QUERY_REGISTRY_DELETE) r.DeleteValue(cur, e->Name);
            continue;
        }
        // A REQUIRED value that is missing ends the whole query.
        if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Strips the type-check bits so that only the type of the default is left.
        ULONG defType = e->DefaultType & ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
        // A REG_NONE default means a missing value is skipped and no routine is called.
        if (defType == REG_NONE) continue;
        ULONG defLength = e->DefaultLength;
        // A zero DefaultLength for a string default is measured including its terminator. For
        // example, "ab" becomes 6 bytes.
        if (defLength == 0 && e->DefaultData) {
            if (defType == REG_SZ || defType == REG_EXPAND_SZ)
                defLength = (ULONG)((wcslen((PCWSTR)e->DefaultData) + 1) * sizeof(WCHAR));
            else if (defType == REG_MULTI_SZ) {
                // Moves past each string to the final empty one. For example, "a\0bc\0\0" stops at
                // unit 5, so the length is (5 + 1) * 2 = 12.
                const char16_t *p = (const char16_t *)e->DefaultData;
                while (*p) p += wcslen(p) + 1;
                defLength = (ULONG)((p - (const char16_t *)e->DefaultData + 1) * sizeof(WCHAR));
            }
        }
        // The default is stored as it is (the type check applies to values found in the registry).
        if (e->Flags & RTL_QUERY_REGISTRY_DIRECT)
            st = StoreDirect(defType, (const uint8_t *)e->DefaultData, defLength, e->EntryContext);
        else
            st = ApplyEntry(e, e->Name, defType, (const uint8_t *)e->DefaultData, defLength, Context);
        if (!NT_SUCCESS(st)) return st;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                  PVOID Environment)
{
    // The environment argument is passed through, and both calls behave the same.
    return RtlQueryRegistryValues(RelativeTo, Path, QueryTable, Context, Environment);
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlWriteRegistryValue");
    KeyRef key;
    // The key has to exist already. A missing key returns the status from OpenKey.
    NTSTATUS st = KeyForRtl(RelativeTo, Path, false, &key);
    if (!NT_SUCCESS(st)) return st;
    return TheRegistry().SetValue(key, ToU16(ValueName), ValueType, ValueData, ValueLength);
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlDeleteRegistryValue");
    KeyRef key;
    // A missing key or a missing value returns the status from the lookup.
    NTSTATUS st = KeyForRtl(RelativeTo, Path, false, &key);
    if (!NT_SUCCESS(st)) return st;
    return TheRegistry().DeleteValue(key, ToU16(ValueName));
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    KeyRef key;
    // Succeeds only if the key opens. Nothing is created and no handle is kept.
    return KeyForRtl(RelativeTo, Path, false, &key);
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    KeyRef key;
    // Creates any missing keys below the hive as non-volatile. An existing key also counts as
    // success.
    return KeyForRtl(RelativeTo, Path, true, &key);
}

}  // extern "C"
