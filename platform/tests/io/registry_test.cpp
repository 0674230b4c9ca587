// The registry behind the kernel calls: value information layouts and their size statuses,
// RtlQueryRegistryValues defaults and type checks, volatile keys, enumeration, change notification
// and save/load.
#include <cstdio>
#include <unistd.h>

#include "io_fixture.h"

using namespace standin;

namespace iotest {
namespace {

constexpr char16_t kKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\regtest\\Parameters";

class RegistryTest : public IoTest {
protected:
    HANDLE Open(const char16_t *path, bool create = false, ULONG options = REG_OPTION_NON_VOLATILE, ULONG *disp = nullptr)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE h = nullptr;
        NTSTATUS st = create ? ZwCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, nullptr, options, disp)
                             : ZwOpenKey(&h, KEY_READ, &oa);
        last_ = st;
        return NT_SUCCESS(st) ? h : nullptr;
    }
    void Set(HANDLE h, const char16_t *name, ULONG type, const void *data, ULONG size)
    {
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        ASSERT_EQ(ZwSetValueKey(h, &n, 0, type, const_cast<void *>(data), size), STATUS_SUCCESS);
    }
    NTSTATUS last_ = STATUS_SUCCESS;
};

TEST_F(RegistryTest, CreateKeyReportsWhetherItCreatedAndNamesAreCaseInsensitive)
{
    ULONG disp = 0;
    HANDLE a = Open(kKey, true, REG_OPTION_NON_VOLATILE, &disp);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(disp, (ULONG)REG_CREATED_NEW_KEY);
    HANDLE b = Open(u"\\REGISTRY\\machine\\system\\currentcontrolset\\services\\REGTEST\\parameters", true,
                    REG_OPTION_NON_VOLATILE, &disp);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(disp, (ULONG)REG_OPENED_EXISTING_KEY);
    ULONG v = 7;
    Set(a, u"Value", REG_DWORD, &v, 4);
    UNICODE_STRING n = RTL_CONSTANT_STRING(u"VALUE");
    UCHAR buf[32];
    ULONG len;
    EXPECT_EQ(ZwQueryValueKey(b, &n, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\Registry\\Machine\\SYSTEM\\Missing"), nullptr);
    EXPECT_EQ(last_, STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(a);
    ZwClose(b);
}

TEST_F(RegistryTest, QueryValueKeyFollowsTheSizeRules)
{
    HANDLE h = Open(kKey, true);
    ULONG rate = 48000;
    Set(h, u"Rate", REG_DWORD, &rate, 4);
    struct Case {
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG length;
        NTSTATUS status;
        ULONG resultLength;
    } cases[] = {
        // partial: 12 bytes of header, 4 of data
        {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, 16},
        {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 16},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 16},
        {KeyValuePartialInformation, 16, STATUS_SUCCESS, 16},
        // basic: 12 bytes of header, the name "Rate" (8 bytes)
        {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 20},
        {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, 20},
        {KeyValueBasicInformation, 20, STATUS_SUCCESS, 20},
        // full: 20 bytes of header, the name, data at offset 28
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 32},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 32},
        {KeyValueFullInformation, 31, STATUS_BUFFER_OVERFLOW, 32},
        {KeyValueFullInformation, 32, STATUS_SUCCESS, 32},
    };
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Rate");
    for (auto &c : cases) {
        alignas(8) UCHAR buf[64];
        memset(buf, 0xCC, sizeof buf);
        ULONG len = 0;
        EXPECT_EQ(ZwQueryValueKey(h, &name, c.cls, buf, c.length, &len), c.status) << c.cls << "/" << c.length;
        EXPECT_EQ(len, c.resultLength) << c.cls << "/" << c.length;
        EXPECT_EQ(buf[c.length], 0xCC) << "written past the buffer: " << c.cls << "/" << c.length;
        if (c.status == STATUS_BUFFER_OVERFLOW || c.status == STATUS_SUCCESS) {
            EXPECT_EQ(((ULONG *)buf)[1], (ULONG)REG_DWORD);  // the fixed part is filled
        }
        if (c.status == STATUS_SUCCESS && c.cls == KeyValuePartialInformation) {
            auto *p = (PKEY_VALUE_PARTIAL_INFORMATION)buf;
            EXPECT_EQ(p->DataLength, 4u);
            EXPECT_EQ(*(ULONG *)p->Data, 48000u);
        }
        if (c.status == STATUS_SUCCESS && c.cls == KeyValueFullInformation) {
            auto *p = (PKEY_VALUE_FULL_INFORMATION)buf;
            EXPECT_EQ(*(ULONG *)(buf + p->DataOffset), 48000u);
            EXPECT_EQ(p->NameLength, 8u);
        }
    }
    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"Missing");
    UCHAR buf[32];
    ULONG len;
    EXPECT_EQ(ZwQueryValueKey(h, &missing, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(h);
}

TEST_F(RegistryTest, ADeletedKeyFailsThroughItsOpenHandle)
{
    HANDLE parent = Open(kKey, true);
    HANDLE child = Open(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\regtest\\Parameters\\Sub", true);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);  // it has a subkey
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    ULONG v = 1;
    UNICODE_STRING n = RTL_CONSTANT_STRING(u"X");
    EXPECT_EQ(ZwSetValueKey(child, &n, 0, REG_DWORD, &v, 4), STATUS_KEY_DELETED);
    ZwClose(child);
    UCHAR buf[64];
    ULONG len;
    EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, buf, sizeof buf, &len), STATUS_NO_MORE_ENTRIES);
    ZwClose(parent);
}

TEST_F(RegistryTest, EnumerationIsInCreationOrder)
{
    HANDLE h = Open(kKey, true);
    for (const char16_t *s : {u"Zeta", u"Alpha", u"Mid"}) {
        std::u16string p = std::u16string(kKey) + u"\\" + s;
        ZwClose(Open(p.c_str(), true));
        ULONG v = 0;
        Set(h, s, REG_DWORD, &v, 4);
    }
    std::vector<std::u16string> keys, values;
    alignas(8) UCHAR buf[128];
    ULONG len;
    for (ULONG i = 0; ZwEnumerateKey(h, i, KeyBasicInformation, buf, sizeof buf, &len) == STATUS_SUCCESS; ++i) {
        auto *k = (PKEY_BASIC_INFORMATION)buf;
        keys.emplace_back(k->Name, k->NameLength / 2);
    }
    for (ULONG i = 0; ZwEnumerateValueKey(h, i, KeyValueBasicInformation, buf, sizeof buf, &len) == STATUS_SUCCESS; ++i) {
        auto *v = (PKEY_VALUE_BASIC_INFORMATION)buf;
        values.emplace_back(v->Name, v->NameLength / 2);
    }
    std::vector<std::u16string> expected{u"Zeta", u"Alpha", u"Mid"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(values, expected);
    ZwClose(h);
}

struct RtlCase {
    const char *name;
    bool keyExists;
    bool valueExists;
    ULONG storedType;
    ULONG flags;
    ULONG defaultType;
    NTSTATUS status;
    ULONG expected;
};

TEST_F(RegistryTest, QueryRegistryValuesHandlesMissingKeysMissingValuesAndWrongTypes)
{
    const ULONG dwordCheck = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
    RtlCase cases[] = {
        {"value present", true, true, REG_DWORD, RTL_QUERY_REGISTRY_DIRECT, REG_DWORD, STATUS_SUCCESS, 96000},
        {"missing key", false, false, 0, RTL_QUERY_REGISTRY_DIRECT, REG_DWORD, STATUS_OBJECT_NAME_NOT_FOUND, 1},
        {"missing value takes the default", true, false, 0, RTL_QUERY_REGISTRY_DIRECT, REG_DWORD, STATUS_SUCCESS, 44100},
        {"missing required value", true, false, 0, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD,
         STATUS_OBJECT_NAME_NOT_FOUND, 1},
        {"missing value without default", true, false, 0, RTL_QUERY_REGISTRY_DIRECT, REG_NONE, STATUS_SUCCESS, 1},
        {"wrong type, checked", true, true, REG_BINARY, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK,
         dwordCheck | REG_DWORD, STATUS_OBJECT_TYPE_MISMATCH, 1},
        {"right type, checked", true, true, REG_DWORD, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK,
         dwordCheck | REG_DWORD, STATUS_SUCCESS, 96000},
    };
    for (auto &c : cases) {
        TheRegistry().DeleteTree(kKey);
        if (c.keyExists) {
            HANDLE h = Open(kKey, true);
            if (c.valueExists) {
                ULONG v = 96000;
                Set(h, u"Rate", c.storedType, &v, 4);
            }
            ZwClose(h);
        }
        ULONG value = 1;
        ULONG def = 44100;
        RTL_QUERY_REGISTRY_TABLE t[2] = {};
        t[0].Flags = c.flags;
        t[0].Name = (PWSTR)u"Rate";
        t[0].EntryContext = &value;
        t[0].DefaultType = c.defaultType;
        t[0].DefaultData = &def;
        t[0].DefaultLength = sizeof def;
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, t, nullptr, nullptr), c.status) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
    }
}

TEST_F(RegistryTest, QueryRegistryValuesStoresStringsAndRoutinesSeeEachString)
{
    TheRegistry().SetString(kKey, u"Name", u"Kestrel");
    TheRegistry().SetMultiString(kKey, u"List", {u"a", u"bc"});
    UNICODE_STRING allocated = {};
    WCHAR small[3];
    UNICODE_STRING tooSmall = {0, sizeof small, small};
    std::vector<std::u16string> seen;
    RTL_QUERY_REGISTRY_TABLE t[4] = {};
    t[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    t[0].Name = (PWSTR)u"Name";
    t[0].EntryContext = &allocated;
    t[1].QueryRoutine = [](PWSTR, ULONG type, PVOID data, ULONG, PVOID ctx, PVOID) -> NTSTATUS {
        EXPECT_EQ(type, (ULONG)REG_SZ);
        static_cast<std::vector<std::u16string> *>(ctx)->push_back((const char16_t *)data);
        return STATUS_SUCCESS;
    };
    t[1].Name = (PWSTR)u"List";
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, t, &seen, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(allocated.Buffer, allocated.Length / 2), u"Kestrel");
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"a", u"bc"}));
    RtlFreeUnicodeString(&allocated);

    RTL_QUERY_REGISTRY_TABLE s[2] = {};
    s[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    s[0].Name = (PWSTR)u"Name";
    s[0].EntryContext = &tooSmall;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, s, nullptr, nullptr), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RegistryTest, WriteRegistryValueNeedsTheKeyRelativePathsResolve)
{
    ULONG v = 5;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"regtest\\Parameters", u"Five", REG_DWORD, &v, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, (PWSTR)u"regtest\\Parameters"), STATUS_SUCCESS);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"regtest\\Parameters", u"Five", REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    ULONG got = 0;
    EXPECT_TRUE(TheRegistry().GetDword(kKey, u"Five", &got));
    EXPECT_EQ(got, 5u);
}

TEST_F(RegistryTest, VolatileKeysHoldOnlyVolatileChildrenAndAreNotSaved)
{
    HANDLE v = Open(u"\\Registry\\Machine\\SYSTEM\\Volatile", true, REG_OPTION_VOLATILE);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Open(u"\\Registry\\Machine\\SYSTEM\\Volatile\\Lasting", true), nullptr);
    EXPECT_EQ(last_, STATUS_INVALID_PARAMETER);
    ZwClose(v);
    TheRegistry().SetDword(kKey, u"Kept", 1);
    char file[] = "/tmp/standin-registry-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(TheRegistry().Save(file), STATUS_SUCCESS);
    TheRegistry().DeleteTree(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\regtest");
    TheRegistry().SetDword(u"\\Registry\\Machine\\SOFTWARE\\Gone", u"X", 1);
    ASSERT_EQ(TheRegistry().Load(file), STATUS_SUCCESS);
    std::remove(file);
    ULONG kept = 0;
    EXPECT_TRUE(TheRegistry().GetDword(kKey, u"Kept", &kept));
    EXPECT_FALSE(TheRegistry().Exists(u"\\Registry\\Machine\\SOFTWARE\\Gone"));
    // Volatile keys are not in the file, and a load leaves those of the running machine.
    EXPECT_TRUE(TheRegistry().Exists(u"\\Registry\\Machine\\SYSTEM\\Volatile"));
}

TEST_F(RegistryTest, SaveAndLoadKeepEveryTypeAndName)
{
    std::vector<uint8_t> bin{0, 1, 2, 0xff};
    ULONGLONG q = 0x1122334455667788ULL;
    KeyRef k;
    ASSERT_EQ(TheRegistry().CreateKey(kKey, false, &k), STATUS_SUCCESS);
    TheRegistry().SetValue(k, u"Bin", REG_BINARY, bin.data(), (ULONG)bin.size());
    TheRegistry().SetValue(k, u"Q", REG_QWORD, &q, 8);
    TheRegistry().SetValue(k, u"", REG_SZ, u"default", 16);
    TheRegistry().SetValue(k, u"Name with spaces and \u00e9", REG_EXPAND_SZ, u"%x%", 8);
    TheRegistry().SetMultiString(kKey, u"Multi", {u"one", u"two"});
    char file[] = "/tmp/standin-registry-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(TheRegistry().Save(file), STATUS_SUCCESS);
    TheRegistry().DeleteTree(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\regtest");
    ASSERT_EQ(TheRegistry().Load(file), STATUS_SUCCESS);
    std::remove(file);
    ASSERT_EQ(TheRegistry().OpenKey(kKey, &k), STATUS_SUCCESS);
    std::vector<RegistryValue> got;
    RegistryValue v;
    for (ULONG i = 0; NT_SUCCESS(TheRegistry().EnumerateValue(k, i, &v)); ++i) got.push_back(v);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].data, bin);
    EXPECT_EQ(got[1].type, (ULONG)REG_QWORD);
    EXPECT_EQ(got[2].name, u"");
    EXPECT_EQ(got[3].name, u"Name with spaces and \u00e9");
    EXPECT_EQ(got[3].type, (ULONG)REG_EXPAND_SZ);
    EXPECT_EQ(got[4].type, (ULONG)REG_MULTI_SZ);
}

TEST_F(RegistryTest, ACorruptFileIsRefusedAndChangesNothing)
{
    TheRegistry().SetDword(kKey, u"Kept", 1);
    char file[] = "/tmp/standin-registry-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    const char junk[] = "standin-registry 1\nkey \\Registry\\Machine\\X\nvalue 4 zz 00\n";
    ASSERT_EQ(write(fd, junk, sizeof junk - 1), (ssize_t)(sizeof junk - 1));
    close(fd);
    EXPECT_EQ(TheRegistry().Load(file), STATUS_REGISTRY_CORRUPT);
    std::remove(file);
    EXPECT_EQ(TheRegistry().Load("/nonexistent/registry"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(TheRegistry().Exists(kKey));
}

TEST_F(RegistryTest, AWatchFiresOnceForChangesBelowIt)
{
    KeyRef root, sub;
    TheRegistry().CreateKey(kKey, false, &root);
    TheRegistry().CreateKey(std::u16string(kKey) + u"\\Sub", false, &sub);
    int subtreeFired = 0, keyOnlyFired = 0, nameOnlyFired = 0;
    TheRegistry().Watch(root, true, REG_NOTIFY_CHANGE_LAST_SET, [&]() { ++subtreeFired; });
    auto keyOnly = TheRegistry().Watch(root, false, REG_NOTIFY_CHANGE_LAST_SET, [&]() { ++keyOnlyFired; });
    TheRegistry().Watch(root, true, REG_NOTIFY_CHANGE_NAME, [&]() { ++nameOnlyFired; });
    ULONG v = 1;
    TheRegistry().SetValue(sub, u"A", REG_DWORD, &v, 4);
    TheRegistry().SetValue(sub, u"B", REG_DWORD, &v, 4);
    EXPECT_EQ(subtreeFired, 1);  // one shot
    EXPECT_EQ(keyOnlyFired, 0);  // the change was below the key
    EXPECT_EQ(nameOnlyFired, 0); // no key was added or removed
    KeyRef third;
    TheRegistry().CreateKey(std::u16string(kKey) + u"\\Sub\\Third", false, &third);
    EXPECT_EQ(nameOnlyFired, 1);
    TheRegistry().Unwatch(keyOnly);
    TheRegistry().SetValue(root, u"C", REG_DWORD, &v, 4);
    EXPECT_EQ(keyOnlyFired, 0);
}

}  // namespace
}  // namespace iotest
