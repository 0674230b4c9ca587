// Shared implementation of the safe string functions; results are NTSTATUS values, which the
// user-mode strsafe.h maps to HRESULTs. Failures leave a terminated (possibly truncated) string.
#pragma once

#include <cstdarg>

#define NTSTRSAFE_MAX_CCH 2147483647

NTSTATUS StandinStringCchCopyW(PWSTR Dest, size_t cchDest, PCWSTR Src);
NTSTATUS StandinStringCchCopyNW(PWSTR Dest, size_t cchDest, PCWSTR Src, size_t cchToCopy);
NTSTATUS StandinStringCchCatW(PWSTR Dest, size_t cchDest, PCWSTR Src);
NTSTATUS StandinStringCchLengthW(PCWSTR Psz, size_t cchMax, size_t *pcchLength);
NTSTATUS StandinStringCchVPrintfW(PWSTR Dest, size_t cchDest, PCWSTR Format, va_list ap);
inline NTSTATUS StandinStringCchPrintfW(PWSTR Dest, size_t cchDest, PCWSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    NTSTATUS s = StandinStringCchVPrintfW(Dest, cchDest, Format, ap);
    va_end(ap);
    return s;
}
inline NTSTATUS StandinStringCbCopyW(PWSTR Dest, size_t cbDest, PCWSTR Src) { return StandinStringCchCopyW(Dest, cbDest / sizeof(WCHAR), Src); }
inline NTSTATUS StandinStringCbCatW(PWSTR Dest, size_t cbDest, PCWSTR Src) { return StandinStringCchCatW(Dest, cbDest / sizeof(WCHAR), Src); }
inline NTSTATUS StandinStringCbLengthW(PCWSTR Psz, size_t cbMax, size_t *pcbLength)
{
    size_t cch = 0;
    NTSTATUS s = StandinStringCchLengthW(Psz, cbMax / sizeof(WCHAR), &cch);
    if (pcbLength) *pcbLength = NT_SUCCESS(s) ? cch * sizeof(WCHAR) : 0;
    return s;
}
inline NTSTATUS StandinStringCbPrintfW(PWSTR Dest, size_t cbDest, PCWSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    NTSTATUS s = StandinStringCchVPrintfW(Dest, cbDest / sizeof(WCHAR), Format, ap);
    va_end(ap);
    return s;
}
