// Conversion of UTF-16 text to the machine's code pages; the ANSI and OEM code pages are UTF-8.
#include <string>

#include "win32/win32_internal.h"
#include "winnls.h"

using namespace standin::win32;

namespace {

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

}  // namespace

extern "C" {

UINT WINAPI GetACP(void) { return CP_UTF8; }

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, const WCHAR *lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, const CHAR *lpDefaultChar,
                               LPBOOL lpUsedDefaultChar)
{
    (void)dwFlags;
    if (CodePage != CP_ACP && CodePage != CP_OEMCP && CodePage != CP_UTF8) return Fail(ERROR_INVALID_PARAMETER);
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
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && lpWideCharStr[i + 1] >= 0xDC00 && lpWideCharStr[i + 1] < 0xE000) {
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

}  // extern "C"
