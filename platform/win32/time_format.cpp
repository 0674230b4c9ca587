// File times, calendar times and their English (United States) text. The machine's time zone is UTC.
#include <string>

#include "win32/win32_internal.h"
#include "winnls.h"

namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kTicksPerDay = 86400ULL * kTicksPerSecond;

// Indexed by a day-of-week number where 0 is Sunday, the numbering DayOfWeek and
// FileTimeToSystemTime produce.
const char16_t *const kDays[] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
// Indexed by wMonth - 1, so callers must have kept wMonth in 1..12; ValidDate does this for date
// pictures.
const char16_t *const kMonths[] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                   u"July",    u"August",   u"September", u"October", u"November", u"December"};

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool Leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m is 1-based; callers pass a month already checked to lie in 1..12, since d has only twelve
// entries.
unsigned DaysIn(unsigned y, unsigned m)
{
    static const unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // For example, DaysIn(2024, 2) is 29 and DaysIn(2023, 2) is 28.
    return m == 2 && Leap(y) ? 29 : d[m - 1];
}

// Joins the two 32-bit halves into one count of 100-nanosecond ticks since the start of 1601.
ULONGLONG Ticks(const FILETIME *f) { return ((ULONGLONG)f->dwHighDateTime << 32) | f->dwLowDateTime; }
// The inverse of Ticks: the cast to DWORD keeps the low 32 bits, and the shift gives the high
// ones.
void SetTicks(LPFILETIME f, ULONGLONG t)
{
    f->dwLowDateTime = (DWORD)t;
    f->dwHighDateTime = (DWORD)(t >> 32);
}

bool ValidDate(const SYSTEMTIME &s)
{
    // The day is checked against the real length of its month, so February 29 passes only in a
    // leap year.
    return s.wYear >= 1601 && s.wYear <= 30827 && s.wMonth >= 1 && s.wMonth <= 12 && s.wDay >= 1 &&
           s.wDay <= DaysIn(s.wYear, s.wMonth);
}
// Checks only the clock fields: wHour 24, wSecond 60 or wMilliseconds 1000 are refused.
bool ValidTime(const SYSTEMTIME &s) { return s.wHour < 24 && s.wMinute < 60 && s.wSecond < 60 && s.wMilliseconds < 1000; }

// Day 0 is Monday, January 1, 1601.
WORD DayOfWeek(const SYSTEMTIME &s)
{
    // Counts whole days from the start of 1601 up to the date, with the same loops
    // SystemTimeToFileTime uses.
    ULONGLONG days = 0;
    for (unsigned y = 1601; y < s.wYear; ++y) days += Leap(y) ? 366 : 365;
    for (unsigned m = 1; m < s.wMonth; ++m) days += DaysIn(s.wYear, m);
    days += s.wDay - 1;
    // Adding 1 maps day 0, a Monday, to index 1 of kDays; day 6 gives (6 + 1) % 7 = 0, Sunday.
    return (WORD)((days + 1) % 7);
}

// Produces decimal digits, left-padded with zeros up to width but never cut: Number(7, 2) is "07"
// and Number(2024, 2) is "2024".
std::u16string Number(unsigned v, unsigned width)
{
    std::u16string out;
    // The do-while emits at least one digit, so zero becomes "0" rather than an empty string.
    do {
        out.insert(out.begin(), (char16_t)(u'0' + v % 10));
        v /= 10;
    } while (v);
    while (out.size() < width) out.insert(out.begin(), u'0');
    return out;
}

// Expands a picture: runs of one letter are fields, text in single quotes is literal ('' is a quote).
std::u16string Expand(const char16_t *picture, const SYSTEMTIME &t, bool date)
{
    std::u16string out;
    for (const char16_t *p = picture; *p;) {
        char16_t c = *p;
        if (c == u'\'' && p[1] == u'\'') {  // two quotes stand for one
            out += u'\'';
            p += 2;
            continue;
        }
        // Text in quotes is copied verbatim; if no closing quote follows, the copy runs to the end
        // of the picture.
        if (c == u'\'') {
            ++p;
            while (*p) {
                if (*p == u'\'') {
                    // A doubled quote inside quoted text yields one quote, and the copy stays
                    // inside the quotes.
                    if (p[1] == u'\'') {
                        out += u'\'';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                out += *p++;
            }
            continue;
        }
        // Any other character counts as a field run of that same character; "MMMM" gives n = 4.
        size_t n = 0;
        while (p[n] == c) ++n;
        p += n;
        if (date && c == u'd') {
            // With d or dd the day number is padded to n digits, ddd gives the first three letters
            // of the weekday, and four or more give the full name.
            if (n <= 2) out += Number(t.wDay, (unsigned)n);
            else if (n == 3) out += std::u16string(kDays[DayOfWeek(t)]).substr(0, 3);
            else out += kDays[DayOfWeek(t)];
        } else if (date && c == u'M') {
            // The M run works the same way as d: one or two letters give the number, three the
            // short month name, four or more the full name.
            if (n <= 2) out += Number(t.wMonth, (unsigned)n);
            else if (n == 3) out += std::u16string(kMonths[t.wMonth - 1]).substr(0, 3);
            else out += kMonths[t.wMonth - 1];
        } else if (date && c == u'y') {
            // With y or yy the year is taken modulo 100 (2005 gives "5" or "05"); three or more
            // letters give the full year padded to four digits.
            if (n <= 2) out += Number(t.wYear % 100, n == 1 ? 1 : 2);
            else out += Number(t.wYear, 4);
        } else if (!date && (c == u'h' || c == u'H')) {
            // For h, both 0 and 12 become 12 and 13 becomes 1; H keeps 0..23. A run of two or more
            // pads to two digits.
            unsigned h = t.wHour;
            if (c == u'h') h = h % 12 == 0 ? 12 : h % 12;
            out += Number(h, n >= 2 ? 2 : 1);
        } else if (!date && c == u'm') {
            out += Number(t.wMinute, n >= 2 ? 2 : 1);
        } else if (!date && c == u's') {
            out += Number(t.wSecond, n >= 2 ? 2 : 1);
        } else if (!date && c == u't') {
            // A single t gives "A" or "P", and longer runs give "AM" or "PM", decided by wHour <
            // 12.
            out += n == 1 ? std::u16string(t.wHour < 12 ? u"A" : u"P") : std::u16string(t.wHour < 12 ? u"AM" : u"PM");
        } else {
            // Letters that are not fields for this kind of picture, such as "dd" in a time
            // picture, are copied as the whole run.
            out.append(n, c);
        }
    }
    return out;
}

int Deliver(const std::u16string &text, LPWSTR out, int count)
{
    // need counts the terminating zero: "3/5/2024" needs 9.
    int need = (int)text.size() + 1;
    // A count of 0 is a size query: it returns need and writes nothing, even when out is null.
    if (count == 0) return need;
    // When the buffer is too small, nothing is written and 0 is returned, with the last error set.
    if (!out || count < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return need;
}

// Drops the seconds (and their separator) or the minutes and seconds from the default picture.
std::u16string TimePicture(DWORD flags)
{
    std::u16string p = (flags & TIME_FORCE24HOURFORMAT) ? u"H:mm:ss" : u"h:mm:ss";
    // TIME_NOMINUTESORSECONDS cuts at the first colon ("h:mm:ss" becomes "h"), while
    // TIME_NOSECONDS cuts at the last one ("h:mm"). If both flags are set, the first wins.
    if (flags & TIME_NOMINUTESORSECONDS) p = p.substr(0, p.find(u':'));
    else if (flags & TIME_NOSECONDS) p = p.substr(0, p.rfind(u':'));
    // The AM/PM marker is added only to the 12-hour picture: by default wHour 13, wMinute 5,
    // wSecond 9 becomes "1:05:09 PM".
    if (!(flags & (TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT))) p += u" tt";
    return p;
}

}  // namespace

extern "C" {

BOOL WINAPI FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    if (!lpFileTime || !lpSystemTime) return standin::win32::Fail(ERROR_INVALID_PARAMETER);
    ULONGLONG t = Ticks(lpFileTime);
    // Tick counts with the top bit set are refused.
    if (t >= 0x8000000000000000ULL) return standin::win32::Fail(ERROR_INVALID_PARAMETER);
    ULONGLONG days = t / kTicksPerDay;
    ULONGLONG rest = t % kTicksPerDay;
    SYSTEMTIME s{};
    // The weekday comes from the whole day count, with the same mapping that DayOfWeek uses.
    s.wDayOfWeek = (WORD)((days + 1) % 7);
    // Whole years and then whole months are subtracted, leaving the zero-based day of the month: a
    // day count of 365 skips non-leap 1601 and gives January 1, 1602.
    unsigned y = 1601;
    while (days >= (Leap(y) ? 366u : 365u)) days -= Leap(y++) ? 366 : 365;
    unsigned m = 1;
    while (days >= DaysIn(y, m)) days -= DaysIn(y, m++);
    s.wYear = (WORD)y;
    s.wMonth = (WORD)m;
    s.wDay = (WORD)(days + 1);
    // The remainder is under one day, so the hour is always 0..23.
    s.wHour = (WORD)(rest / (3600 * kTicksPerSecond));
    s.wMinute = (WORD)(rest / (60 * kTicksPerSecond) % 60);
    s.wSecond = (WORD)(rest / kTicksPerSecond % 60);
    // There are 10000 ticks in a millisecond; ticks below a millisecond are dropped.
    s.wMilliseconds = (WORD)(rest / 10000 % 1000);
    *lpSystemTime = s;
    return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, LPFILETIME lpFileTime)
{
    // wDayOfWeek is neither checked nor used; the date fields alone place the day.
    if (!lpSystemTime || !lpFileTime || !ValidDate(*lpSystemTime) || !ValidTime(*lpSystemTime))
        return standin::win32::Fail(ERROR_INVALID_PARAMETER);
    const SYSTEMTIME &s = *lpSystemTime;
    ULONGLONG days = 0;
    for (unsigned y = 1601; y < s.wYear; ++y) days += Leap(y) ? 366 : 365;
    for (unsigned m = 1; m < s.wMonth; ++m) days += DaysIn(s.wYear, m);
    days += s.wDay - 1;
    // For example, day 1 at 00:00:01.500 gives 864000000000 + 10000000 + 5000000 ticks.
    ULONGLONG t = days * kTicksPerDay + ((s.wHour * 60ULL + s.wMinute) * 60 + s.wSecond) * kTicksPerSecond +
                  s.wMilliseconds * 10000ULL;
    SetTicks(lpFileTime, t);
    return TRUE;
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME *lpFileTime, LPFILETIME lpLocalFileTime)
{
    if (!lpFileTime || !lpLocalFileTime) return standin::win32::Fail(ERROR_INVALID_PARAMETER);
    *lpLocalFileTime = *lpFileTime;  // UTC: no bias
    return TRUE;
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME *lpLocalFileTime, LPFILETIME lpFileTime)
{
    if (!lpLocalFileTime || !lpFileTime) return standin::win32::Fail(ERROR_INVALID_PARAMETER);
    *lpFileTime = *lpLocalFileTime;
    return TRUE;
}

VOID WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime)
{
    LARGE_INTEGER now;
    // The value from KeQuerySystemTime is stored unchanged as FILETIME ticks.
    KeQuerySystemTime(&now);
    SetTicks(lpSystemTimeAsFileTime, (ULONGLONG)now.QuadPart);
}

VOID WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    FILETIME f;
    // Going through the file time makes GetSystemTime and GetSystemTimeAsFileTime read one clock.
    GetSystemTimeAsFileTime(&f);
    FileTimeToSystemTime(&f, lpSystemTime);
}

// Local time is the same as UTC here.
VOID WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) { GetSystemTime(lpSystemTime); }

// The LCID is ignored: every locale gets the same English pictures and names.
int WINAPI GetDateFormatW(LCID, DWORD dwFlags, const SYSTEMTIME *lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr,
                          int cchDate)
{
    // A null buffer is accepted only with cchDate 0, which makes the call a size query.
    if (cchDate < 0 || (cchDate && !lpDateStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD kinds = dwFlags & (DATE_SHORTDATE | DATE_LONGDATE);
    // The call is refused for any unknown flag, for both kinds together, or for a kind given with
    // an explicit picture.
    if ((dwFlags & ~(DATE_SHORTDATE | DATE_LONGDATE | LOCALE_NOUSEROVERRIDE)) || kinds == (DATE_SHORTDATE | DATE_LONGDATE) ||
        (lpFormat && kinds)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    SYSTEMTIME t;
    if (lpDate) {
        // Only the date fields are checked; the clock fields do not matter to a date picture.
        if (!ValidDate(*lpDate)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        t = *lpDate;
    } else {
        // A null date means the current date.
        GetLocalTime(&t);
    }
    // A short date with wMonth 3 and wDay 5 begins "3/5/", and the year follows in four digits.
    const char16_t *picture = lpFormat ? lpFormat : (kinds == DATE_LONGDATE ? u"dddd, MMMM d, yyyy" : u"M/d/yyyy");
    return Deliver(Expand(picture, t, true), lpDateStr, cchDate);
}

int WINAPI GetTimeFormatW(LCID, DWORD dwFlags, const SYSTEMTIME *lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr,
                          int cchTime)
{
    if (cchTime < 0 || (cchTime && !lpTimeStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD known = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT |
                        LOCALE_NOUSEROVERRIDE;
    // Unknown flags are refused even when an explicit picture is given, which the flags do not
    // change.
    if (dwFlags & ~known) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    SYSTEMTIME t;
    if (lpTime) {
        // Only the clock fields are checked; the date fields are never read by a time picture.
        if (!ValidTime(*lpTime)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        t = *lpTime;
    } else {
        GetLocalTime(&t);
    }
    // The flags shape only the default picture; an explicit lpFormat is used as given.
    std::u16string picture = lpFormat ? std::u16string(lpFormat) : TimePicture(dwFlags);
    return Deliver(Expand(picture.c_str(), t, false), lpTimeStr, cchTime);
}

}  // extern "C"
