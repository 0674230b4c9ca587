// Counted strings, wide formatting and the reported OS version.
#include "machine_test.h"
#include "ntstrsafe.h"

using namespace standin;

namespace {

class Rtl : public MachineTest {};

TEST_F(Rtl, UnicodeStringCompareAndPrefix)
{
    UNICODE_STRING a, b, c;
    RtlInitUnicodeString(&a, u"\\asio");
    RtlInitUnicodeString(&b, u"\\ASIO");
    RtlInitUnicodeString(&c, u"\\asio2");
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_LT(RtlCompareUnicodeString(&a, &c, TRUE), 0);
    EXPECT_TRUE(RtlPrefixUnicodeString(&b, &c, TRUE));
    EXPECT_EQ(a.Length, 10);
    EXPECT_EQ(a.MaximumLength, 12);
}

TEST_F(Rtl, SafeStringFunctionsTruncateAndTerminate)
{
    WCHAR buf[8];
    EXPECT_EQ(RtlStringCchCopyW(buf, 8, u"zelwave"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCchCopyW(buf, 8, u"zelwave_"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buf), u"zelwave");
    WCHAR name[32];
    EXPECT_EQ(RtlStringCchPrintfW(name, 32, u"zelwave_%u", 44100u), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"zelwave_44100");
    EXPECT_EQ(RtlStringCchPrintfW(name, 32, u"%s|%S|%5d|%-4s|%08X", u"w", "n", 42, u"ab", 0xBEEFu), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"w|n|   42|ab  |0000BEEF");
    size_t len = 0;
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 3, &len), STATUS_INVALID_PARAMETER) << "no terminator within the count";
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 4, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 3u);
}

TEST_F(Rtl, WideCrtFunctions)
{
    WCHAR buf[6];
    EXPECT_EQ(wcscpy_s(buf, u"asio"), 0);
    EXPECT_NE(wcscpy_s(buf, u"toolong"), 0);
    EXPECT_EQ(buf[0], 0) << "a failed copy leaves an empty string";
    EXPECT_EQ(_wcsicmp(u"USB#VID", u"usb#vid"), 0);
    EXPECT_EQ(wcsstr(u"a\\zelwave\\b", u"\\zelwave") - u"a\\zelwave\\b", 1);
    EXPECT_EQ(wcstoul(u"0x1F", nullptr, 0), 31u);
}

TEST_F(Rtl, GuidTextRoundTrip)
{
    const GUID g = {0x27B6E594, 0x6699, 0x447D, {0xB1, 0x46, 0xFA, 0xE8, 0x45, 0x6B, 0xF0, 0x79}};
    UNICODE_STRING s;
    ASSERT_EQ(RtlStringFromGUID(g, &s), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"{27B6E594-6699-447D-B146-FAE8456BF079}");
    GUID back{};
    EXPECT_EQ(RtlGUIDFromString(&s, &back), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(g, back));
    RtlFreeUnicodeString(&s);
}

TEST_F(Rtl, VersionIsSettable)
{
    RTL_OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_EQ(RtlGetVersion(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));
    M().SetOsVersion({6, 1, 7601});
    RtlGetVersion(&v);
    EXPECT_EQ(v.dwBuildNumber, 7601u);
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));
    v.dwOSVersionInfoSize = 12;
    EXPECT_EQ(RtlGetVersion(&v), STATUS_INVALID_PARAMETER);
}

}  // namespace
