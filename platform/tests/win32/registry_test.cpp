// The Reg* API: values and sizes, the REG_SZ terminator rule, keys, the 32-bit view and notification.
#include "win32_test.h"
#include "standin/registry.h"

using namespace standin;

namespace {

// An empty fixture. Tests that use neither RunIn nor ProcessScope call from the test thread, the
// Local System caller that may create machine keys.
class Reg : public Win32Test {};

TEST_F(Reg, StringStoredWithoutTerminatorIsTerminatedWhenTheBufferHasRoom)
{
    HKEY key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Test"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    // REG_CREATED_NEW_KEY shows that the key did not exist before the test.
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    // Three UTF-16 characters with no terminator, so 6 bytes are stored.
    const WCHAR bare[3] = {u'a', u'b', u'c'};
    ASSERT_EQ(RegSetValueExW(key, TEXT("Bare"), 0, REG_SZ, (const BYTE *)bare, sizeof(bare)), ERROR_SUCCESS);
    // The 8 bytes of u"abc" include the terminating zero, so Full is stored already terminated.
    ASSERT_EQ(RegSetValueExW(key, TEXT("Full"), 0, REG_SZ, (const BYTE *)u"abc", 8), ERROR_SUCCESS);
    struct Case {
        const char16_t *name;
        DWORD buffer;      // bytes offered; 0: size query without a buffer
        LONG result;
        DWORD size;        // reported size
        bool terminated;   // the byte pair after "abc" is a terminator
    };
    // Traced: Bare always reports its stored 6 bytes; a 4-byte buffer is short (ERROR_MORE_DATA);
    // 6 bytes fit exactly, leaving no room for a terminator; 8 bytes let the reader append one
    // while still reporting 6. Full reports 8 and needs all 8.
    const Case cases[] = {
        {u"Bare", 0, ERROR_SUCCESS, 6, false},
        {u"Bare", 4, ERROR_MORE_DATA, 6, false},
        {u"Bare", 6, ERROR_SUCCESS, 6, false},
        {u"Bare", 8, ERROR_SUCCESS, 6, true},
        {u"Full", 0, ERROR_SUCCESS, 8, false},
        {u"Full", 6, ERROR_MORE_DATA, 8, false},
        {u"Full", 8, ERROR_SUCCESS, 8, true},
    };
    for (const Case &c : cases) {
        BYTE buf[16];
        // The 0xCC fill means bytes 6 and 7 read as zero only if the call wrote them.
        std::memset(buf, 0xCC, sizeof(buf));
        DWORD size = c.buffer, type = 0;
        // A zero buffer size passes a null data pointer, which makes the call a pure size query.
        LONG r = RegQueryValueExW(key, c.name, nullptr, &type, c.buffer ? buf : nullptr, &size);
        EXPECT_EQ(r, c.result) << StandinNarrow(c.name) << " into " << c.buffer;
        EXPECT_EQ(size, c.size) << StandinNarrow(c.name) << " into " << c.buffer;
        EXPECT_EQ(type, (DWORD)REG_SZ);
        // Only a successful read into a buffer has content to check.
        if (r == ERROR_SUCCESS && c.buffer) {
            EXPECT_EQ(std::memcmp(buf, u"abc", 6), 0);
            EXPECT_EQ(buf[6] == 0 && buf[7] == 0, c.terminated) << StandinNarrow(c.name) << " into " << c.buffer;
        }
    }
    // Even a pure size query reports a missing value as ERROR_FILE_NOT_FOUND.
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExW(key, TEXT("Missing"), nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    BYTE b[4];
    // A data buffer passed without a size pointer is a parameter error, not a read.
    EXPECT_EQ(RegQueryValueExW(key, TEXT("Bare"), nullptr, nullptr, b, nullptr), ERROR_INVALID_PARAMETER);
    // The registry keeps a REG_DWORD of another size as given; readers see its real size.
    EXPECT_EQ(RegSetValueExW(key, TEXT("Dword"), 0, REG_DWORD, b, 2), ERROR_SUCCESS);
    // 4 bytes are offered, but the stored length, 2, comes back.
    size = sizeof b;
    EXPECT_EQ(RegQueryValueExW(key, TEXT("Dword"), nullptr, nullptr, b, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);
    RegCloseKey(key);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Test")), ERROR_SUCCESS);
}

TEST_F(Reg, ThirtyTwoBitProcessesSeeTheirOwnViewOfSoftwareAndClsid)
{
    // Administrators: the machine's keys are theirs to create.
    Process *p32 = Track(NewProcess(1, kUserAlice, true, true));
    // The third argument set makes p32 the 32-bit process, as the redirected rows for p32 show.
    Process *p64 = Track(NewProcess(1, kUserAlice, false, true));
    struct Case {
        Process *process;
        HKEY root;
        const char16_t *sub;
        REGSAM view;
        const char16_t *lands;  // full path where the key is created
    };
    // Rows: a 32-bit default lands under WOW6432Node and KEY_WOW64_64KEY takes it out; a 64-bit
    // default is native and KEY_WOW64_32KEY sends it under WOW6432Node; CLSID under HKCR is
    // redirected inside SOFTWARE\Classes for 32-bit only; Services under SYSTEM is never
    // redirected.
    const Case cases[] = {
        {p32, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\A", 0, u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\Vendor\\A"},
        {p32, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\B", KEY_WOW64_64KEY, u"\\Registry\\Machine\\SOFTWARE\\Vendor\\B"},
        {p64, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\C", 0, u"\\Registry\\Machine\\SOFTWARE\\Vendor\\C"},
        {p64, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\D", KEY_WOW64_32KEY,
         u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\Vendor\\D"},
        {p32, HKEY_CLASSES_ROOT, u"CLSID\\{X}", 0, u"\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{X}"},
        {p64, HKEY_CLASSES_ROOT, u"CLSID\\{Y}", 0, u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{Y}"},
        {p32, HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Z", 0,
         u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Z"},
    };
    for (const Case &c : cases) {
        // An ASSERT inside the lambda returns from the lambda only, so a failed create skips that
        // row's open while the loop goes on.
        RunIn(c.process, [&] {
            HKEY k;
            ASSERT_EQ(RegCreateKeyExW(c.root, c.sub, 0, nullptr, 0, KEY_ALL_ACCESS | c.view, nullptr, &k, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(k);
            // Opening with the same view flag finds the key, wherever it really landed.
            EXPECT_EQ(RegOpenKeyExW(c.root, c.sub, 0, KEY_READ | c.view, &k), ERROR_SUCCESS) << "the same view finds it";
            RegCloseKey(k);
        });
        // Checked outside any process by the full native path, so redirection cannot hide where
        // the key went.
        EXPECT_TRUE(TheRegistry().Exists(c.lands)) << StandinNarrow(c.lands);
    }
    RunIn(p64, [&] {
        HKEY k;
        // The 64-bit process sees A, which the 32-bit one made under WOW6432Node, only when it
        // asks for the 32-bit view.
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\A"), 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\A"), 0, KEY_READ | KEY_WOW64_32KEY, &k),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    });
}

TEST_F(Reg, NotificationSignalsTheEventOnceForAChangeOfTheKey)
{
    // NewProcess(1) runs as Alice, as the path in the last check shows; ProcessScope makes the
    // calls below run as p until the scope ends.
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HKEY key, other;
    RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Watched"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Other"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr);
    // Auto-reset: each zero-timeout wait that succeeds consumes the signal, so a later
    // WAIT_OBJECT_0 can only come from a new signal.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Watches this key alone, not its subtree, for value writes and name changes, and signals ev
    // asynchronously.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME, ev, TRUE),
              ERROR_SUCCESS);
    DWORD v = 1;
    RegSetValueExW(other, TEXT("V"), 0, REG_DWORD, (const BYTE *)&v, 4);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_TIMEOUT) << "another key changed";
    RegSetValueExW(key, TEXT("V"), 0, REG_DWORD, (const BYTE *)&v, 4);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_OBJECT_0);
    // The registration has already fired, so this second write finds none and leaves ev
    // unsignalled.
    RegSetValueExW(key, TEXT("V"), 0, REG_DWORD, (const BYTE *)&v, 4);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_TIMEOUT) << "one change, one signal, until watched again";
    // Watched again, now over the subtree but for name changes only; creating a child counts as
    // one.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME, ev, TRUE), ERROR_SUCCESS);
    HKEY child;
    RegCreateKeyExW(key, TEXT("Child"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_OBJECT_0) << "a new subkey";
    RegCloseKey(child);
    // Asynchronous mode with no event to signal is a parameter error.
    EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    CloseHandle(ev);
    RegCloseKey(key);
    RegCloseKey(other);
    // HKCU is the process's user.
    EXPECT_TRUE(TheRegistry().Exists(std::u16string(u"\\Registry\\User\\") + kUserAlice + u"\\Software\\Watched"));
}

// Thread body for the test below: p carries the event handle, and the status of the watch becomes
// the thread's exit code.
DWORD WINAPI WatchAndEnd(LPVOID p)
{
    HKEY key;
    // KEY_NOTIFY is the one right RegNotifyChangeKeyValue needs on the handle.
    RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Watched"), 0, KEY_NOTIFY, &key);
    LSTATUS r = RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, (HANDLE)p, TRUE);
    return (DWORD)r;  // the key stays open; the thread's end ends the registration
}

TEST_F(Reg, ClosingTheKeyOrEndingTheThreadEndsARegistrationAndSignalsIt)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HKEY key;
    RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Watched"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // Manual reset: the signal stays until ResetEvent, so a check made after the thread has ended
    // still sees it.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
    // Closing the watched handle ends the registration and signals ev, though nothing in the key
    // changed.
    RegCloseKey(key);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_OBJECT_0) << "closed key";
    // Clears the first signal, so the next check reflects only the thread's end.
    ResetEvent(ev);
    HANDLE t = CreateThread(nullptr, 0, WatchAndEnd, ev, 0, nullptr);
    // The thread must have ended, and with it the registration, before ev is tested.
    WaitForSingleObject(t, INFINITE);
    // 99 is preset so that a call writing no exit code cannot pass as ERROR_SUCCESS, which is 0.
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_OBJECT_0) << "ended thread";
    CloseHandle(t);
    CloseHandle(ev);
}

TEST_F(Reg, KeysEnumerateAndDeleteAsWindowsDoes)
{
    HKEY root;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Tree"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root, nullptr);
    HKEY k;
    DWORD disposition;
    // Creating LongerName\Leaf creates LongerName on the way.
    RegCreateKeyExW(root, TEXT("LongerName\\Leaf"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition);
    RegCloseKey(k);
    // Creating a key that exists opens it; this handle carries only KEY_READ, so the write below
    // is refused.
    RegCreateKeyExW(root, TEXT("LongerName"), 0, nullptr, 0, KEY_READ, nullptr, &k, &disposition);
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
    DWORD v = 7;
    EXPECT_EQ(RegSetValueExW(k, TEXT("V"), 0, REG_DWORD, (const BYTE *)&v, 4), ERROR_ACCESS_DENIED)
        << "opened for reading";
    RegCloseKey(k);
    RegSetValueExW(root, TEXT("Value"), 0, REG_DWORD, (const BYTE *)&v, 4);

    WCHAR name[32];
    // cch counts characters: 4 cannot hold "LongerName" and its terminator (11), so the call gives
    // ERROR_MORE_DATA; with 32 it succeeds and cch becomes 10, the length without the terminator.
    DWORD cch = 4;
    EXPECT_EQ(RegEnumKeyExW(root, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    cch = 32;
    EXPECT_EQ(RegEnumKeyExW(root, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"LongerName");
    EXPECT_EQ(cch, 10u);
    cch = 32;
    // Leaf is a grandchild, so root has one direct subkey and index 1 is past the end.
    EXPECT_EQ(RegEnumKeyExW(root, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    cch = 32;
    DWORD type, data = 0, cb = sizeof(data);
    EXPECT_EQ(RegEnumValueW(root, 0, name, &cch, nullptr, &type, (LPBYTE)&data, &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Value");
    EXPECT_EQ(data, 7u);
    DWORD subKeys = 0, values = 0, maxName = 0;
    // Only direct subkeys are counted, and maxName is in characters: 10 for "LongerName".
    EXPECT_EQ(RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subKeys, &maxName, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 1u);
    EXPECT_EQ(values, 1u);
    EXPECT_EQ(maxName, 10u);

    // RegDeleteKeyW does not recurse, so a key that still has a subkey is refused.
    EXPECT_EQ(RegDeleteKeyW(root, TEXT("LongerName")), ERROR_ACCESS_DENIED) << "it has a subkey";
    EXPECT_EQ(RegDeleteKeyW(root, TEXT("LongerName\\Leaf")), ERROR_SUCCESS);
    // A second delete of the same key finds nothing.
    EXPECT_EQ(RegDeleteKeyW(root, TEXT("LongerName\\Leaf")), ERROR_FILE_NOT_FOUND);
    RegCreateKeyExW(root, TEXT("LongerName\\Leaf"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegCloseKey(k);
    // A null subkey makes RegDeleteTreeW empty root itself of subkeys and values; root stays open
    // and usable.
    EXPECT_EQ(RegDeleteTreeW(root, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys + values, 0u) << "the key stays, emptied";
    RegCloseKey(root);
    EXPECT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, TEXT("Nothing")), ERROR_FILE_NOT_FOUND);
    // A handle that no call here returned is refused.
    EXPECT_EQ(RegCloseKey((HKEY)(ULONG_PTR)0x7777), ERROR_INVALID_HANDLE);
}

}  // namespace
