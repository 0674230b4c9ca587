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

// Code pages. The simulated machine is an English Windows: its ANSI code page is Windows-1252, one
// byte a character; the five bytes 1252 leaves undefined stand for the C1 controls of the same value.
// No best-fit mappings: a character outside the code page becomes the default character ("?").
#define CP_ACP 0
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008

typedef const CHAR *LPCCH;

extern "C" {
UINT WINAPI GetACP(void);  // 1252
// Bytes written (with the NUL when the source length was -1), or the bytes needed when cbMultiByte is
// 0; 0 on failure (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER). Code pages: CP_ACP (and
// CP_THREAD_ACP, 1252) and CP_UTF8. For the ANSI code page a surrogate pair is one character, so one
// default character; lpUsedDefaultChar says whether any was used. UTF-8 turns an unpaired surrogate
// into U+FFFD and refuses lpDefaultChar and lpUsedDefaultChar.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, const WCHAR *lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, const CHAR *lpDefaultChar, LPBOOL lpUsedDefaultChar);
// Characters written (with the NUL when the source length was -1), or the characters needed when
// cchWideChar is 0; 0 on failure (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, and for UTF-8 with
// MB_ERR_INVALID_CHARS ERROR_NO_UNICODE_TRANSLATION; without it a malformed sequence becomes U+FFFD).
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                               int cchWideChar);
}

#define GetDateFormat GetDateFormatW
#define GetTimeFormat GetTimeFormatW
