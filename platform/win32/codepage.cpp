// Conversion between UTF-16 and the machine's code pages. The ANSI code page is Windows-1252 (an
// English Windows): one byte a character, no best-fit mappings (a character outside the code page
// becomes the default character). UTF-8 is there for callers that ask for it by name.
#include <string>

#include "win32/win32_internal.h"
#include "winnls.h"

using namespace standin::win32;

namespace {

// Windows-1252 from 0x80 to 0x9F; the five bytes the code page leaves undefined map to the C1
// controls of the same value, as Windows' table maps them, so every byte has a character.
const char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The byte of a UTF-16 code unit in Windows-1252, or -1 when the code page lacks it.
int To1252(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (int i = 0; i < 32; ++i)
        if (k1252High[i] == c) return 0x80 + i;
    return -1;
}

bool IsAnsi(UINT cp) { return cp == CP_ACP || cp == CP_THREAD_ACP || cp == 1252; }

void AppendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xC0 | (c >> 6));
        out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += (char)(0xE0 | (c >> 12));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    } else {
        out += (char)(0xF0 | (c >> 18));
        out += (char)(0x80 | ((c >> 12) & 0x3F));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

// Decodes UTF-8; false when a sequence is malformed (it then yields U+FFFD).
bool DecodeUtf8(const unsigned char *s, size_t n, std::u16string &out)
{
    bool clean = true;
    for (size_t i = 0; i < n;) {
        unsigned char b = s[i];
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (s[i + k] & 0x3F);
        }
        static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) ok = false;
        if (!ok) {
            clean = false;
            out += (char16_t)0xFFFD;
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out += (char16_t)(0xD800 + ((c - 0x10000) >> 10));
            out += (char16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += (char16_t)c;
        }
        i += len;
    }
    return clean;
}

}  // namespace

namespace standin::win32 {

std::u16string AnsiToWide(const char *s, size_t n)
{
    std::u16string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = (unsigned char)s[i];
        out += (b >= 0x80 && b < 0xA0) ? k1252High[b - 0x80] : (char16_t)b;
    }
    return out;
}

std::u16string AnsiToWide(const char *s) { return s ? AnsiToWide(s, strlen(s)) : std::u16string(); }

std::string WideToAnsi(const char16_t *s, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // A surrogate pair is one character: one default character.
        if (s[i] >= 0xD800 && s[i] < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) ++i;
        int b = To1252(s[i]);
        out += b < 0 ? '?' : (char)b;
    }
    return out;
}

std::string WideToAnsi(const std::u16string &s) { return WideToAnsi(s.data(), s.size()); }

}  // namespace standin::win32

extern "C" {

UINT WINAPI GetACP(void) { return 1252; }

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, const WCHAR *lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, const CHAR *lpDefaultChar,
                               LPBOOL lpUsedDefaultChar)
{
    (void)dwFlags;
    if (!IsAnsi(CodePage) && CodePage != CP_UTF8) return Fail(ERROR_INVALID_PARAMETER);
    // UTF-8 takes neither a default character nor its report.
    if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar)) return Fail(ERROR_INVALID_PARAMETER);
    if (!lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr))
        return Fail(ERROR_INVALID_PARAMETER);
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    size_t count = 0;
    if (cchWideChar < 0) {
        while (lpWideCharStr[count]) ++count;
        ++count;  // the NUL is converted too
    } else {
        count = (size_t)cchWideChar;
    }
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        char32_t c = lpWideCharStr[i];
        bool pair = c >= 0xD800 && c < 0xDC00 && i + 1 < count && lpWideCharStr[i + 1] >= 0xDC00 &&
                    lpWideCharStr[i + 1] < 0xE000;
        if (IsAnsi(CodePage)) {
            int b = pair ? -1 : To1252((char16_t)c);
            if (pair) ++i;
            if (b < 0) {
                out += lpDefaultChar ? *lpDefaultChar : '?';
                if (lpUsedDefaultChar) *lpUsedDefaultChar = TRUE;
            } else {
                out += (char)b;
            }
            continue;
        }
        if (pair) {
            c = 0x10000 + ((c - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    if (cbMultiByte == 0) return (int)out.size();
    if (out.size() > (size_t)cbMultiByte) {
        // Too small a buffer fails the call; its contents are not to be used.
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    for (size_t i = 0; i < out.size(); ++i) lpMultiByteStr[i] = out[i];
    SetLastError(ERROR_SUCCESS);
    return (int)out.size();
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    if (!IsAnsi(CodePage) && CodePage != CP_UTF8) return Fail(ERROR_INVALID_PARAMETER);
    if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    size_t count = cbMultiByte < 0 ? strlen(lpMultiByteStr) + 1 : (size_t)cbMultiByte;  // -1: with the NUL
    std::u16string out;
    if (IsAnsi(CodePage)) {
        // Every byte of the code page is a character.
        out = AnsiToWide(lpMultiByteStr, count);
    } else if (!DecodeUtf8((const unsigned char *)lpMultiByteStr, count, out) && (dwFlags & MB_ERR_INVALID_CHARS)) {
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    if (cchWideChar == 0) return (int)out.size();
    if (out.size() > (size_t)cchWideChar) return Fail(ERROR_INSUFFICIENT_BUFFER);
    for (size_t i = 0; i < out.size(); ++i) lpWideCharStr[i] = out[i];
    SetLastError(ERROR_SUCCESS);
    return (int)out.size();
}

}  // extern "C"
