// File times, calendar times and their English (United States) text.
#include <ostream>
#include <string>

#include "machine_test.h"
#include "windows.h"

using namespace standin;

namespace {

class TimeFormat : public MachineTest {};

// Builds a SYSTEMTIME with only the given fields set; wDayOfWeek stays 0, so conversion must not
// depend on it.
SYSTEMTIME At(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0)
{
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    return t;
}

// FILETIME counts 100-ns intervals since 1601-01-01 UTC. The value is split into its low and high
// 32-bit halves.
FILETIME Ft(ULONGLONG t) { return FILETIME{(DWORD)t, (DWORD)(t >> 32)}; }

TEST_F(TimeFormat, FileTimesConvertToCalendarTimesAndBack)
{
    struct Case {
        ULONGLONG ticks;
        SYSTEMTIME when;
        WORD dayOfWeek;
    };
    // Worked example for the fourth case: 126000576000000000 − 125911584000000000 = 88992000000000
    // ticks = 8899200 s = 103 days. That is 31 + 29 + 31 + 12, giving 13 April in the leap year
    // 2000.
    const Case cases[] = {
        {0, At(1601, 1, 1), 1},                                      // a Monday
        {116444736000000000ULL, At(1970, 1, 1), 4},                  // the Unix epoch, a Thursday
        {125911584000000000ULL, At(2000, 1, 1), 6},                  // a leap century year
        {126000576000000000ULL, At(2000, 4, 13), 4},
        {133541514005000000ULL, At(2024, 3, 5, 22, 30, 0, 500), 2},  // a Tuesday in a leap year
        {133542432000000000ULL, At(2024, 3, 7), 4},
    };
    for (auto &c : cases) {
        FILETIME f = Ft(c.ticks);
        SYSTEMTIME s;
        // Each tick count is passed in the failure messages so that a failing case can be
        // identified.
        ASSERT_TRUE(FileTimeToSystemTime(&f, &s)) << c.ticks;
        EXPECT_EQ(s.wYear, c.when.wYear) << c.ticks;
        EXPECT_EQ(s.wMonth, c.when.wMonth) << c.ticks;
        EXPECT_EQ(s.wDay, c.when.wDay) << c.ticks;
        EXPECT_EQ(s.wHour, c.when.wHour) << c.ticks;
        EXPECT_EQ(s.wMinute, c.when.wMinute) << c.ticks;
        EXPECT_EQ(s.wMilliseconds, c.when.wMilliseconds) << c.ticks;
        // wDayOfWeek counts from Sunday as 0, so 1601-01-01 is 1 (Monday) and 1970-01-01 is 4
        // (Thursday).
        EXPECT_EQ(s.wDayOfWeek, c.dayOfWeek) << c.ticks;
        FILETIME back;
        ASSERT_TRUE(SystemTimeToFileTime(&c.when, &back));
        // Converting back must rebuild the exact tick count, including the 5000000 ticks (0.5 s)
        // that give 500 ms in the 2024 case.
        EXPECT_EQ(((ULONGLONG)back.dwHighDateTime << 32) | back.dwLowDateTime, c.ticks);
        FILETIME local;
        ASSERT_TRUE(FileTimeToLocalFileTime(&f, &local));  // the machine runs on UTC
        EXPECT_EQ(local.dwLowDateTime, f.dwLowDateTime);
    }
    // A FILETIME with its top bit set is beyond the range FileTimeToSystemTime accepts, so the
    // call fails with ERROR_INVALID_PARAMETER.
    FILETIME tooLate = Ft(0x8000000000000000ULL);
    SYSTEMTIME s;
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &s));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // 2023 is not a leap year, so February 29 does not exist and the conversion fails.
    SYSTEMTIME feb30 = At(2023, 2, 29);
    FILETIME f;
    EXPECT_FALSE(SystemTimeToFileTime(&feb30, &f));
}

TEST_F(TimeFormat, DatesAndTimesReadAsTheUserLocaleWritesThem)
{
    struct Case {
        bool date;
        DWORD flags;
        const char16_t *picture;
        SYSTEMTIME when;
        const char16_t *text;
    };
    // In a picture, quoted text is copied as it stands and '' yields a single quote. Without a
    // picture the flags choose the format, and hour 0 is written as 12 AM.
    const Case cases[] = {
        {true, DATE_LONGDATE, nullptr, At(2024, 3, 5), u"Tuesday, March 5, 2024"},
        {true, DATE_SHORTDATE, nullptr, At(2024, 3, 5), u"3/5/2024"},
        {true, 0, u"ddd dd MMM yy", At(2009, 12, 31), u"Thu 31 Dec 09"},
        {true, 0, u"'Day' d 'of' MMMM, yyyy ''", At(2024, 7, 4), u"Day 4 of July, 2024 '"},
        {false, 0, nullptr, At(2024, 3, 5, 22, 30, 7), u"10:30:07 PM"},
        {false, 0, nullptr, At(2024, 3, 5, 0, 5, 0), u"12:05:00 AM"},
        {false, TIME_NOSECONDS, nullptr, At(2024, 3, 5, 12, 0, 0), u"12:00 PM"},
        {false, TIME_FORCE24HOURFORMAT, nullptr, At(2024, 3, 5, 9, 8, 7), u"9:08:07"},
        {false, TIME_NOMINUTESORSECONDS | TIME_NOTIMEMARKER, nullptr, At(2024, 3, 5, 13, 8, 7), u"1"},
        {false, 0, u"HH'h'mm", At(2024, 3, 5, 7, 4, 0), u"07h04"},
    };
    for (auto &c : cases) {
        WCHAR text[64];
        // On success each call returns the written length including the terminating null, so
        // "3/5/2024" gives 9.
        int n = c.date ? GetDateFormatW(LOCALE_USER_DEFAULT, c.flags, &c.when, c.picture, text, 64)
                       : GetTimeFormatW(LOCALE_USER_DEFAULT, c.flags, &c.when, c.picture, text, 64);
        std::u16string want = c.text;
        EXPECT_EQ(std::u16string(text), want);
        EXPECT_EQ(n, (int)want.size() + 1);
        // A null buffer of size 0 asks only for the length needed, which must equal the count
        // written above.
        int need = c.date ? GetDateFormatW(LOCALE_USER_DEFAULT, c.flags, &c.when, c.picture, nullptr, 0)
                          : GetTimeFormatW(LOCALE_USER_DEFAULT, c.flags, &c.when, c.picture, nullptr, 0);
        EXPECT_EQ(need, n);
    }
}

TEST_F(TimeFormat, ShortBuffersBadTimesAndFlagsAreRefused)
{
    SYSTEMTIME t = At(2024, 3, 5, 22, 30);
    WCHAR small[5];
    // The long date and the time both need more than 5 characters, so each call fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &t, nullptr, small, 5), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, small, 5), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    WCHAR text[64];
    // Month 13 and hour 24 are out of range and are refused with ERROR_INVALID_PARAMETER.
    SYSTEMTIME bad = At(2024, 13, 1);
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &bad, nullptr, text, 64), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    bad = At(2024, 1, 1, 24);
    EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &bad, nullptr, text, 64), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Long and short date exclude each other, and DATE_LONGDATE conflicts with an explicit
    // picture; both give ERROR_INVALID_FLAGS.
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE | DATE_SHORTDATE, &t, nullptr, text, 64), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FLAGS);
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &t, u"yyyy", text, 64), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FLAGS);
}

}  // namespace
