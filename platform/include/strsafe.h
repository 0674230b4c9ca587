// Safe string functions for user mode: the shared implementation with HRESULT results.
#pragma once

#include "winerror.h"
#include "strsafe_impl.h"

#define STRSAFE_MAX_CCH NTSTRSAFE_MAX_CCH

inline HRESULT StandinStrSafeResult(NTSTATUS s)
{
    if (NT_SUCCESS(s)) return S_OK;
    if (s == STATUS_BUFFER_OVERFLOW) return STRSAFE_E_INSUFFICIENT_BUFFER;
    return STRSAFE_E_INVALID_PARAMETER;
}
inline HRESULT StringCchCopyW(LPWSTR d, size_t n, LPCWSTR s) { return StandinStrSafeResult(StandinStringCchCopyW(d, n, s)); }
inline HRESULT StringCchCopyNW(LPWSTR d, size_t n, LPCWSTR s, size_t c) { return StandinStrSafeResult(StandinStringCchCopyNW(d, n, s, c)); }
inline HRESULT StringCchCatW(LPWSTR d, size_t n, LPCWSTR s) { return StandinStrSafeResult(StandinStringCchCatW(d, n, s)); }
inline HRESULT StringCchLengthW(LPCWSTR s, size_t m, size_t *l) { return StandinStrSafeResult(StandinStringCchLengthW(s, m, l)); }
inline HRESULT StringCchVPrintfW(LPWSTR d, size_t n, LPCWSTR f, va_list ap) { return StandinStrSafeResult(StandinStringCchVPrintfW(d, n, f, ap)); }
inline HRESULT StringCchPrintfW(LPWSTR d, size_t n, LPCWSTR f, ...)
{
    va_list ap;
    va_start(ap, f);
    HRESULT hr = StringCchVPrintfW(d, n, f, ap);
    va_end(ap);
    return hr;
}
inline HRESULT StringCbCopyW(LPWSTR d, size_t cb, LPCWSTR s) { return StandinStrSafeResult(StandinStringCbCopyW(d, cb, s)); }
inline HRESULT StringCbCatW(LPWSTR d, size_t cb, LPCWSTR s) { return StandinStrSafeResult(StandinStringCbCatW(d, cb, s)); }
inline HRESULT StringCbLengthW(LPCWSTR s, size_t m, size_t *l) { return StandinStrSafeResult(StandinStringCbLengthW(s, m, l)); }
inline HRESULT StringCbPrintfW(LPWSTR d, size_t cb, LPCWSTR f, ...)
{
    va_list ap;
    va_start(ap, f);
    HRESULT hr = StringCchVPrintfW(d, cb / sizeof(WCHAR), f, ap);
    va_end(ap);
    return hr;
}
#define StringCchCopy StringCchCopyW
#define StringCchCat StringCchCatW
#define StringCchPrintf StringCchPrintfW
#define StringCchLength StringCchLengthW
#define StringCbCopy StringCbCopyW
#define StringCbPrintf StringCbPrintfW
