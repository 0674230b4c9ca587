// Locale-dependent formatting (kernel32). The simulated machine's user locale is English (United
// States): short date "M/d/yyyy", long date "dddd, MMMM d, yyyy", time "h:mm:ss tt".
#pragma once

#include "timezoneapi.h"

typedef DWORD LCID;

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_INVARIANT 0x007F
#define LOCALE_NOUSEROVERRIDE 0x80000000

#define DATE_SHORTDATE 0x00000001
#define DATE_LONGDATE 0x00000002

#define TIME_NOMINUTESORSECONDS 0x00000001
#define TIME_NOSECONDS 0x00000002
#define TIME_NOTIMEMARKER 0x00000004
#define TIME_FORCE24HOURFORMAT 0x00000008

extern "C" {
// Both return the characters written with the NUL, or the characters needed when the count is 0;
// 0 on failure (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS). A null
// time means now (local time).
int WINAPI GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME *lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr,
                          int cchDate);
int WINAPI GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME *lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr,
                          int cchTime);
}

// Code pages. The simulated machine's ANSI code page is UTF-8 (65001), as Windows sets it when the
// system locale uses Unicode UTF-8 for its non-Unicode programs: one character may take several bytes.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define WC_NO_BEST_FIT_CHARS 0x00000400

extern "C" {
UINT WINAPI GetACP(void);
// Bytes written (with the NUL when the source length was -1), or the bytes needed when cbMultiByte is
// 0; 0 on failure (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER). An unpaired surrogate becomes
// U+FFFD. Code pages: CP_ACP, CP_OEMCP, CP_UTF8.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, const WCHAR *lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, const CHAR *lpDefaultChar, LPBOOL lpUsedDefaultChar);
}

#define GetDateFormat GetDateFormatW
#define GetTimeFormat GetTimeFormatW
