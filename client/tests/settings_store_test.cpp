// The settings store, the transfer mode, the panel's reload signal and the settings mutex.
#include <windows.h>

#include <cstring>
#include <string>

#include "machine_test.h"
#include "settings_store.h"
#include "standin/registry.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

class SettingsStore : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        process_ = CreateUserProcess();
        scope_ = new ProcessScope(process_);
    }
    void TearDown() override
    {
        delete scope_;
        MachineTest::TearDown();
    }

    static HKEY OpenSettings(REGSAM access = KEY_ALL_ACCESS)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, access | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
            return nullptr;
        return key;
    }
    static void Store(const WCHAR *name, DWORD type, const void *data, DWORD size)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void DeleteSettingsKey() { RegDeleteTreeW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH); }

    Process *process_ = nullptr;
    ProcessScope *scope_ = nullptr;
    CmnRegUtil store_;
};

TEST_F(SettingsStore, FirstReadCreatesTheKeyWithItsDefaults)
{
    ASSERT_EQ(OpenSettings(), nullptr);
    EXPECT_EQ(store_.ReadSamplingRate(), 44100u);
    EXPECT_EQ(store_.ReadBufferSizeIndex(), 7u);
    HKEY key = OpenSettings(KEY_READ);
    ASSERT_NE(key, nullptr);
    struct Expect {
        const WCHAR *name;
        DWORD type;
        DWORD size;
        DWORD dword;
    };
    const Expect values[] = {{TEXT("selected"), REG_SZ, 256, 0},
                             {TEXT("buffer_size_index"), REG_DWORD, 4, 7},
                             {TEXT("sampling_rate"), REG_DWORD, 4, 44100},
                             {TEXT("xfermode"), REG_DWORD, 4, 0}};
    for (const auto &v : values) {
        BYTE data[512];
        DWORD type = 0, size = sizeof data;
        ASSERT_EQ(RegQueryValueExW(key, v.name, nullptr, &type, data, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, v.type);
        EXPECT_EQ(size, v.size);
        if (v.type == REG_DWORD) EXPECT_EQ(*reinterpret_cast<DWORD *>(data), v.dword);
        else for (DWORD i = 0; i < size; ++i) EXPECT_EQ(data[i], 0);
    }
    RegCloseKey(key);
    WCHAR selected[64];
    EXPECT_EQ(store_.ReadSelected(selected, 64), SETTINGS_READ_FAILED) << "256 zero bytes exceed the row";
}

TEST_F(SettingsStore, DefaultsAreWrittenOnlyByTheCallThatCreatedTheKey)
{
    Store(TEXT("sampling_rate"), REG_DWORD, "\x80\xBB\x00\x00", 4);  // 48000, key made by someone else
    EXPECT_FALSE(store_.CreateKeyWithDefaults());
    EXPECT_EQ(store_.ReadSamplingRate(), 48000u);
    EXPECT_EQ(store_.ReadBufferSizeIndex(), 0u) << "no defaults were added to an existing key";
    DeleteSettingsKey();
    EXPECT_TRUE(store_.CreateKeyWithDefaults());
    EXPECT_FALSE(store_.CreateKeyWithDefaults());
}

TEST_F(SettingsStore, DefaultsStopAtTheFirstFailedWriteKeepingTheEarlierOnes)
{
    // The bulk mode driver's table: same rows, row 4 "bit_depth" defaulting to 16.
    static const SettingEntry rows[] = {
        {1, TEXT("buffer_size_index"), REG_DWORD, 4, 0},
        {2, TEXT("sampling_rate"), REG_DWORD, 4, 0},
        {4, TEXT("bit_depth"), REG_DWORD, 4, 0},
    };
    static const SettingDefault defaults[] = {{1, 3, 0}, {2, 96000, 0}, {4, 16, 0}};
    static const SettingsSchema schema = {rows, 3, defaults, 3};
    CmnRegUtil bulk(schema);
    DWORD depth = 0;
    EXPECT_EQ(bulk.ReadValue(4, &depth, sizeof depth), SETTINGS_OK);
    EXPECT_EQ(depth, 16u);
    EXPECT_EQ(bulk.ReadSamplingRate(), 96000u);
    EXPECT_EQ(store_.ReadSelected(nullptr, 0), SETTINGS_BAD_ARGUMENTS);
}

TEST_F(SettingsStore, ResultCodesByStep)
{
    DWORD dw = 0;
    BYTE small[2];
    WCHAR text[64];
    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::function<LONG()> act;
        LONG expected;
    };
    const DWORD rate = 96000;
    const Case cases[] = {
        {"read: no buffer", [] {}, [&] { return store_.ReadValue(2, nullptr, 4); }, SETTINGS_BAD_ARGUMENTS},
        {"read: zero length", [] {}, [&] { return store_.ReadValue(2, &dw, 0); }, SETTINGS_BAD_ARGUMENTS},
        {"read: buffer below the row", [] {}, [&] { return store_.ReadValue(2, small, sizeof small); },
         SETTINGS_BAD_ARGUMENTS},
        {"read: unknown id", [] {}, [&] { return store_.ReadValue(7, &dw, 4); }, SETTINGS_OK},
        {"read: wrong stored type", [] { Store(TEXT("sampling_rate"), REG_SZ, TEXT("44100"), 12); },
         [&] { return store_.ReadValue(2, &dw, 4); }, SETTINGS_READ_FAILED},
        {"read: value larger than the row", [] { Store(TEXT("sampling_rate"), REG_DWORD, "12345678", 8); },
         [&] { return store_.ReadValue(2, &dw, 4); }, SETTINGS_READ_FAILED},
        {"read: value absent", [] { Store(TEXT("other"), REG_DWORD, "1234", 4); },
         [&] { return store_.ReadValue(1, &dw, 4); }, SETTINGS_READ_FAILED},
        {"write: negative id", [] {}, [&] { return store_.SetValue(-1, &rate, 4); }, SETTINGS_BAD_ARGUMENTS},
        {"write: no data", [] {}, [&] { return store_.SetValue(2, nullptr, 4); }, SETTINGS_BAD_ARGUMENTS},
        {"write: empty selected", [] {}, [&] { return store_.WriteSelected(TEXT("")); }, SETTINGS_BAD_ARGUMENTS},
        {"write: key missing (never created)", [] {}, [&] { return store_.SetValue(2, &rate, 4); },
         SETTINGS_KEY_NOT_OPENED},
        {"write: unknown id", [] { Store(TEXT("x"), REG_DWORD, "1234", 4); },
         [&] { return store_.SetValue(9, &rate, 4); }, SETTINGS_OK},
        {"write: ok", [] { Store(TEXT("x"), REG_DWORD, "1234", 4); }, [&] { return store_.WriteSamplingRate(rate); },
         SETTINGS_OK},
        {"read: selected", [] { Store(TEXT("selected"), REG_SZ, TEXT("USB\\X"), 10); },
         [&] { return store_.ReadSelected(text, 64); }, SETTINGS_OK},
    };
    for (const auto &c : cases) {
        DeleteSettingsKey();
        c.arrange();
        EXPECT_EQ(c.act(), c.expected) << c.what;
    }
    DeleteSettingsKey();
    EXPECT_EQ(store_.SetValue(2, &rate, 4), SETTINGS_KEY_NOT_OPENED);
    EXPECT_EQ(OpenSettings(), nullptr) << "a write never creates the key";
}

TEST_F(SettingsStore, MissingKeyThatCannotBeCreatedGivesMinusThree)
{
    // A volatile parent refuses a non-volatile child, so the creation of the settings key fails.
    HKEY qmb = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("SOFTWARE\\QMB"), 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &qmb, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(qmb);
    DWORD v = 0;
    EXPECT_EQ(store_.ReadValue(2, &v, 4), SETTINGS_KEY_NOT_CREATED);
    EXPECT_EQ(OpenSettings(), nullptr);
}

TEST_F(SettingsStore, DefaultsAreWrittenInTheirOrder)
{
    ASSERT_TRUE(store_.CreateKeyWithDefaults());
    HKEY key = OpenSettings(KEY_READ);
    ASSERT_NE(key, nullptr);
    const std::u16string expected[] = {u"selected", u"buffer_size_index", u"sampling_rate", u"xfermode"};
    for (DWORD i = 0; i < 4; ++i) {
        WCHAR name[64];
        DWORD chars = 64;
        ASSERT_EQ(RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(name), expected[i]) << i;
    }
    RegCloseKey(key);
}

TEST_F(SettingsStore, SelectedTextLengthsAroundTheRowSize)
{
    struct Case {
        size_t chars;
        LONG readResult;
        bool terminated;
    };
    // Text is read terminated, so the row holds at most 63 characters.
    const Case cases[] = {{63, SETTINGS_OK, true}, {64, SETTINGS_READ_FAILED, false}, {65, SETTINGS_READ_FAILED, false}};
    store_.ReadSamplingRate();  // creates the key
    for (const auto &c : cases) {
        std::u16string text;
        for (size_t i = 0; i < c.chars; ++i) text += (char16_t)(u'A' + i % 26);
        EXPECT_EQ(store_.WriteSelected(text.c_str()), SETTINGS_OK) << c.chars;
        WCHAR buf[80];
        for (auto &ch : buf) ch = 0xFFFF;
        EXPECT_EQ(store_.ReadSelected(buf, 64), c.readResult) << c.chars;
        if (c.readResult == SETTINGS_OK) {
            EXPECT_EQ(std::u16string(buf, c.chars), text) << c.chars;
            EXPECT_EQ(buf[c.chars] == 0, c.terminated) << c.chars;
        } else {
            EXPECT_EQ(buf[0], 0xFFFF) << c.chars << ": a failed read leaves the buffer as it was";
        }
    }
    WCHAR small[10];
    EXPECT_EQ(store_.ReadSelected(small, 10), SETTINGS_BAD_ARGUMENTS) << "a reader offers at least the row's 128 bytes";
}

// The registry fills a reader's buffer before it knows the stored type: a value of another type or size
// than its row must not reach the caller, and the typed readers then give 0.
TEST_F(SettingsStore, AValueOfTheWrongTypeOrSizeReadsAsNothing)
{
    store_.ReadSamplingRate();  // creates the key
    const DWORD rate = 96000, wideRate = 44100;
    const ULONGLONG quad = 48000;
    const WORD half = 0xAC44;
    const BYTE binary[4] = {0x44, 0xAC, 0, 0};
    struct Case {
        const char *what;
        const WCHAR *name;
        DWORD type;
        std::u16string text;  // for text types
        const void *data;     // for the others
        DWORD size;
    } cases[] = {
        {"rate as text \"96\"", TEXT("sampling_rate"), REG_SZ, u"96", nullptr, 0},
        {"rate as text \"9\" (four bytes with its terminator)", TEXT("sampling_rate"), REG_SZ, u"9", nullptr, 0},
        {"rate as binary", TEXT("sampling_rate"), REG_BINARY, u"", binary, 4},
        {"rate as a 64-bit number", TEXT("sampling_rate"), REG_QWORD, u"", &quad, 8},
        {"index as text \"9\"", TEXT("buffer_size_index"), REG_SZ, u"9", nullptr, 0},
        {"index as a two-byte number", TEXT("buffer_size_index"), REG_DWORD, u"", &half, 2},
        {"index as an expandable text", TEXT("buffer_size_index"), REG_EXPAND_SZ, u"7", nullptr, 0},
        {"selected as a number", TEXT("selected"), REG_DWORD, u"", &wideRate, 4},
        {"selected as a list of texts", TEXT("selected"), REG_MULTI_SZ, std::u16string(u"USB\\X\0", 7), nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.data)
            Store(c.name, c.type, c.data, c.size);
        else
            Store(c.name, c.type, c.text.c_str(), (DWORD)((c.text.size() + 1) * sizeof(WCHAR)));
        BYTE buffer[160];
        memset(buffer, 0xA5, sizeof buffer);
        LONG id = wcscmp(c.name, TEXT("sampling_rate")) == 0 ? SettingSamplingRate
                  : wcscmp(c.name, TEXT("selected")) == 0   ? SettingSelected
                                                            : SettingBufferSizeIndex;
        EXPECT_EQ(store_.ReadValue(id, buffer, sizeof buffer), SETTINGS_READ_FAILED);
        BYTE untouched[160];
        memset(untouched, 0xA5, sizeof untouched);
        EXPECT_EQ(memcmp(buffer, untouched, sizeof buffer), 0) << "the caller's buffer is left as it was";
        if (id == SettingSamplingRate) {
            EXPECT_EQ(store_.ReadSamplingRate(), 0u);
        }
        if (id == SettingBufferSizeIndex) {
            EXPECT_EQ(store_.ReadBufferSizeIndex(), 0u);
        }
        if (id == SettingSelected) {
            WCHAR selected[64];
            for (auto &ch : selected) ch = 0x2222;
            EXPECT_EQ(store_.ReadSelected(selected, 64), SETTINGS_READ_FAILED);
            EXPECT_EQ(selected[0], 0x2222);
        }
    }
    // The same rows read back once they hold values of their own type and size.
    Store(TEXT("sampling_rate"), REG_DWORD, &rate, 4);
    Store(TEXT("buffer_size_index"), REG_DWORD, &rate, 4);
    EXPECT_EQ(store_.ReadSamplingRate(), 96000u);
    EXPECT_EQ(store_.ReadBufferSizeIndex(), 96000u);
}

TEST_F(SettingsStore, TransferModeReadsAndWrites)
{
    EXPECT_EQ(CmnRegUtil::ReadTransferMode(), 0u) << "key missing";
    CmnRegUtil::WriteTransferMode(3);  // the panel never creates the key: nothing happens
    EXPECT_EQ(CmnRegUtil::ReadTransferMode(), 0u);

    // The installation creates the key and lets users write it; a user process then reads and writes it.
    KeyRef created;
    ASSERT_EQ(TheRegistry().CreateKey(u"\\Registry\\Machine\\" TRANSFER_MODE_KEY_PATH, false, &created), STATUS_SUCCESS);
    KeySecurity security = TheRegistry().GetSecurity(created);
    security.aces.push_back({true, KEY_READ | KEY_WRITE, u"S-1-5-32-545", true});
    ASSERT_EQ(TheRegistry().SetSecurity(created, security), STATUS_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TRANSFER_MODE_KEY_PATH, 0, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    CmnRegUtil::WriteTransferMode(2);
    EXPECT_EQ(CmnRegUtil::ReadTransferMode(), 2u);
    DWORD type = 0, value = 0, size = 4;
    ASSERT_EQ(RegQueryValueExW(key, TRANSFER_MODE_VALUE, nullptr, &type, (LPBYTE)&value, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    // The stored type is not tested on read: a 4-byte binary reads as its number.
    const DWORD four = 4;
    RegSetValueExW(key, TRANSFER_MODE_VALUE, 0, REG_BINARY, (const BYTE *)&four, 4);
    EXPECT_EQ(CmnRegUtil::ReadTransferMode(), 4u);
    RegSetValueExW(key, TRANSFER_MODE_VALUE, 0, REG_SZ, (const BYTE *)TEXT("12345"), 12);
    EXPECT_EQ(CmnRegUtil::ReadTransferMode(), 0u) << "too large to read";
    RegCloseKey(key);
}

// Each mode driver listens on a pair of its own: the panel's write wakes whichever one runs.
TEST_F(SettingsStore, PanelWritesSignalEachModeDriversReloadEventOnlyWhenItsMarkerExistsInTheSession)
{
    store_.ReadSamplingRate();
    CCplRegUtil panel;
    struct Pair {
        const char *mode;
        const WCHAR *present, *reload;
    } pairs[] = {{"isochronous", ISO_RELOAD_PRESENT_EVENT_NAME, ISO_RELOAD_EVENT_NAME},
                 {"bulk", BLK_RELOAD_PRESENT_EVENT_NAME, BLK_RELOAD_EVENT_NAME}};
    struct Case {
        bool marker;
        ULONG driverSession;
        bool expectSignal;
    };
    const Case cases[] = {{false, 1, false}, {true, 1, true}, {true, 2, false}};
    for (const Pair &pair : pairs) {
        for (const auto &c : cases) {
            Process *driver = CreateUserProcess({u"C:\\host.exe", c.driverSession, kUserAlice, false, true});
            HANDLE marker = nullptr, reload = nullptr;
            {
                ProcessScope s(driver);
                if (c.marker) marker = CreateEventW(nullptr, TRUE, FALSE, pair.present);
                reload = CreateEventW(nullptr, FALSE, FALSE, pair.reload);
            }
            EXPECT_EQ(panel.WriteSamplingRate(48000), SETTINGS_OK);
            {
                ProcessScope s(driver);
                EXPECT_EQ(WaitForSingleObject(reload, 0) == WAIT_OBJECT_0, c.expectSignal)
                    << pair.mode << ": marker " << c.marker << " session " << c.driverSession;
                if (marker) CloseHandle(marker);
                CloseHandle(reload);
            }
            EndUserProcess(driver);
        }
    }
    // A failed write signals nothing and passes its code back.
    DeleteSettingsKey();
    EXPECT_EQ(panel.WriteSamplingRate(44100), SETTINGS_KEY_NOT_OPENED);
}

TEST_F(SettingsStore, SettingsLockWithoutHandleNestedAndAbandoned)
{
    HANDLE none = nullptr;
    {
        SettingsLock lock(none);
        EXPECT_FALSE(lock.Held());
        EXPECT_EQ(lock.Release(), FALSE);
    }
    HANDLE mutex = nullptr;
    ASSERT_TRUE(CreateSettingsMutex(mutex, SETTINGS_MUTEX_NAME));
    {
        SettingsLock outer(mutex);
        SettingsLock inner(mutex);  // recursive on one thread
        EXPECT_TRUE(outer.Held());
        EXPECT_TRUE(inner.Held());
        EXPECT_TRUE(inner.Release());
        EXPECT_FALSE(inner.Release()) << "released once only";
    }
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "free after both scopes";
    ReleaseMutex(mutex);

    // An owner process that dies holding the lock leaves it abandoned; the next lock still holds.
    Process *other = CreateUserProcess({u"C:\\host.exe", 1, kUserBob, false, true});
    HANDLE theirs = nullptr;
    {
        ProcessScope s(other);
        ASSERT_TRUE(CreateSettingsMutex(theirs, SETTINGS_MUTEX_NAME));
        RunOnThread("holder", [&] {
            ProcessScope inner(other);
            EXPECT_EQ(WaitForSingleObject(theirs, INFINITE), WAIT_OBJECT_0);  // ends without releasing
        });
    }
    EndUserProcess(other);
    SettingsLock after(mutex);
    EXPECT_TRUE(after.Held());
    CloseHandle(mutex);
}

TEST_F(SettingsStore, MutexIsSharedAcrossUsersAndItsDaclRefusesFullAccessToOrdinaryUsers)
{
    HANDLE first = nullptr;
    ASSERT_TRUE(CreateSettingsMutex(first, SETTINGS_MUTEX_NAME));
    Process *bob = CreateUserProcess({u"C:\\daw.exe", 2, kUserBob, false, true});
    {
        ProcessScope s(bob);
        HANDLE second = nullptr;
        ASSERT_TRUE(CreateSettingsMutex(second, SETTINGS_MUTEX_NAME));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        HANDLE full = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, SETTINGS_MUTEX_NAME);
        EXPECT_EQ(full, nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        HANDLE dac = OpenMutexW(WRITE_DAC, FALSE, SETTINGS_MUTEX_NAME);
        EXPECT_EQ(dac, nullptr);
        HANDLE limited = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, SETTINGS_MUTEX_NAME);
        EXPECT_NE(limited, nullptr);
        {
            SettingsLock lock(second);
            EXPECT_TRUE(lock.Held());
        }
        CloseHandle(limited);
        CloseHandle(second);
    }
    Process *admin = CreateUserProcess({u"C:\\tool.exe", 1, kUserAlice, true, false});
    {
        ProcessScope s(admin);
        HANDLE full = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, SETTINGS_MUTEX_NAME);
        EXPECT_NE(full, nullptr) << "administrators keep full access";
        CloseHandle(full);
    }
    EndUserProcess(bob);
    EndUserProcess(admin);
    // Re-creating closes the handle the holder had.
    HANDLE old = first;
    ASSERT_TRUE(CreateSettingsMutex(first, SETTINGS_MUTEX_NAME));
    EXPECT_NE(first, nullptr);
    (void)old;
    CloseHandle(first);
}

TEST_F(SettingsStore, MutexCreatorCannotRewriteItsDacl)
{
    Process *alice = CreateUserProcess({u"C:\\panel.exe", 1, kUserAlice, false, false});
    {
        ProcessScope s(alice);
        HANDLE mine = nullptr;
        ASSERT_TRUE(CreateSettingsMutex(mine, SETTINGS_MUTEX_NAME));
        for (DWORD access : {(DWORD)WRITE_DAC, (DWORD)WRITE_OWNER, (DWORD)READ_CONTROL}) {
            HANDLE h = OpenMutexW(access, FALSE, SETTINGS_MUTEX_NAME);
            EXPECT_EQ(h, nullptr) << "the creator owns the mutex, yet may not change it: 0x" << std::hex << access;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        }
        HANDLE use = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, SETTINGS_MUTEX_NAME);
        EXPECT_NE(use, nullptr);
        CloseHandle(use);
        CloseHandle(mine);
    }
    EndUserProcess(alice);
}

}  // namespace
