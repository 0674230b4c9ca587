// Wide-string functions for the 16-bit WCHAR, under their Windows C run-time names.
// They are C++ overloads beside the host's wchar_t versions, which system code never uses.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

typedef int errno_t;
#ifndef _TRUNCATE
#define _TRUNCATE ((size_t)-1)
#endif
#ifndef STRUNCATE
#define STRUNCATE 80
#endif

inline size_t wcslen(const char16_t *s)
{
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}
inline size_t wcsnlen(const char16_t *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}
inline char16_t towlower(char16_t c) { return (c >= u'A' && c <= u'Z') ? (char16_t)(c + 32) : c; }
inline char16_t towupper(char16_t c) { return (c >= u'a' && c <= u'z') ? (char16_t)(c - 32) : c; }

inline int wcscmp(const char16_t *a, const char16_t *b)
{
    while (*a && *a == *b) ++a, ++b;
    return (int)*a - (int)*b;
}
inline int wcsncmp(const char16_t *a, const char16_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i] || !a[i]) return (int)a[i] - (int)b[i];
    }
    return 0;
}
inline int _wcsicmp(const char16_t *a, const char16_t *b)
{
    while (*a && towlower(*a) == towlower(*b)) ++a, ++b;
    return (int)towlower(*a) - (int)towlower(*b);
}
inline int _wcsnicmp(const char16_t *a, const char16_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char16_t x = towlower(a[i]), y = towlower(b[i]);
        if (x != y || !x) return (int)x - (int)y;
    }
    return 0;
}
inline const char16_t *wcschr(const char16_t *s, char16_t c)
{
    for (;; ++s) {
        if (*s == c) return s;
        if (!*s) return nullptr;
    }
}
inline char16_t *wcschr(char16_t *s, char16_t c) { return const_cast<char16_t *>(wcschr((const char16_t *)s, c)); }
inline const char16_t *wcsrchr(const char16_t *s, char16_t c)
{
    const char16_t *last = nullptr;
    for (;; ++s) {
        if (*s == c) last = s;
        if (!*s) return last;
    }
}
inline char16_t *wcsrchr(char16_t *s, char16_t c) { return const_cast<char16_t *>(wcsrchr((const char16_t *)s, c)); }
inline const char16_t *wcsstr(const char16_t *s, const char16_t *sub)
{
    size_t n = wcslen(sub);
    if (!n) return s;
    for (; *s; ++s)
        if (wcsncmp(s, sub, n) == 0) return s;
    return nullptr;
}
inline char16_t *wcsstr(char16_t *s, const char16_t *sub) { return const_cast<char16_t *>(wcsstr((const char16_t *)s, sub)); }

// Secure copies: on any failure the destination becomes an empty string, as the CRT does.
inline errno_t wcsncpy_s(char16_t *dst, size_t dstCount, const char16_t *src, size_t count)
{
    if (!dst || !dstCount) return 22;  // EINVAL
    if (!src) {
        dst[0] = 0;
        return 22;
    }
    size_t n = (count == _TRUNCATE) ? wcslen(src) : wcsnlen(src, count);
    if (n >= dstCount) {
        if (count == _TRUNCATE) {
            for (size_t i = 0; i + 1 < dstCount; ++i) dst[i] = src[i];
            dst[dstCount - 1] = 0;
            return STRUNCATE;
        }
        dst[0] = 0;
        return 34;  // ERANGE
    }
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    dst[n] = 0;
    return 0;
}
inline errno_t wcscpy_s(char16_t *dst, size_t dstCount, const char16_t *src)
{
    if (!src) {
        if (dst && dstCount) dst[0] = 0;
        return 22;
    }
    return wcsncpy_s(dst, dstCount, src, wcslen(src));
}
inline errno_t wcscat_s(char16_t *dst, size_t dstCount, const char16_t *src)
{
    if (!dst || !src) return 22;
    size_t have = wcsnlen(dst, dstCount);
    if (have == dstCount) return 22;
    size_t add = wcslen(src);
    if (have + add >= dstCount) {
        dst[0] = 0;
        return 34;
    }
    for (size_t i = 0; i <= add; ++i) dst[have + i] = src[i];
    return 0;
}
template <size_t N>
inline errno_t wcscpy_s(char16_t (&dst)[N], const char16_t *src) { return wcscpy_s(dst, N, src); }
template <size_t N>
inline errno_t wcscat_s(char16_t (&dst)[N], const char16_t *src) { return wcscat_s(dst, N, src); }
template <size_t N>
inline errno_t wcsncpy_s(char16_t (&dst)[N], const char16_t *src, size_t count) { return wcsncpy_s(dst, N, src, count); }

inline errno_t _wcslwr_s(char16_t *s, size_t count)
{
    if (!s) return 22;
    size_t n = wcsnlen(s, count);
    if (n == count) return 22;
    for (size_t i = 0; i < n; ++i) s[i] = towlower(s[i]);
    return 0;
}
inline errno_t _wcsupr_s(char16_t *s, size_t count)
{
    if (!s) return 22;
    size_t n = wcsnlen(s, count);
    if (n == count) return 22;
    for (size_t i = 0; i < n; ++i) s[i] = towupper(s[i]);
    return 0;
}
inline char16_t *_wcslwr(char16_t *s)
{
    for (char16_t *p = s; *p; ++p) *p = towlower(*p);
    return s;
}

unsigned long long StandinWcsToULL(const char16_t *s, char16_t **end, int base, bool *negative);
inline unsigned long wcstoul(const char16_t *s, char16_t **end, int base)
{
    bool neg = false;
    unsigned long long v = StandinWcsToULL(s, end, base, &neg);
    return neg ? (unsigned long)(-(long long)v) : (unsigned long)v;
}
inline long wcstol(const char16_t *s, char16_t **end, int base)
{
    bool neg = false;
    unsigned long long v = StandinWcsToULL(s, end, base, &neg);
    return neg ? -(long)v : (long)v;
}
inline int _wtoi(const char16_t *s) { return (int)wcstol(s, nullptr, 10); }

// printf-style formatting into WCHAR text with the Windows rules: in the wide functions %s and
// %c take wide arguments, %S and %C narrow ones, %ls/%hs force either; %I64 and ll are 64-bit.
// Returns the number of characters the whole text needs, without its terminator.
size_t StandinFormatW(std::u16string &out, const char16_t *format, va_list ap);

// Conversions for the stand-in's own diagnostics and for tests.
std::string StandinNarrow(const char16_t *s);
std::string StandinNarrow(const char16_t *s, size_t count);
std::u16string StandinWiden(const char *s);

inline int _vsnwprintf_s(char16_t *buf, size_t size, size_t count, const char16_t *format, va_list ap)
{
    std::u16string text;
    StandinFormatW(text, format, ap);
    if (!buf || !size) return -1;
    size_t limit = size - 1;
    if (count != _TRUNCATE && count < limit) limit = count;
    bool fits = text.size() <= limit;
    size_t n = fits ? text.size() : limit;
    if (!fits && count != _TRUNCATE && count >= size - 1) {
        buf[0] = 0;
        return -1;
    }
    for (size_t i = 0; i < n; ++i) buf[i] = text[i];
    buf[n] = 0;
    return fits ? (int)n : -1;
}
inline int _snwprintf_s(char16_t *buf, size_t size, size_t count, const char16_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = _vsnwprintf_s(buf, size, count, format, ap);
    va_end(ap);
    return r;
}
inline int swprintf_s(char16_t *buf, size_t size, const char16_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = _vsnwprintf_s(buf, size, size ? size - 1 : 0, format, ap);
    va_end(ap);
    return r;
}
template <size_t N>
inline int swprintf_s(char16_t (&buf)[N], const char16_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = _vsnwprintf_s(buf, N, N - 1, format, ap);
    va_end(ap);
    return r;
}
