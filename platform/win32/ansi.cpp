// The ANSI ("A") calls: their strings are converted through the ANSI code page at the call's edge and
// the wide call does the work, so both sides keep one behaviour. Registry strings are stored as
// UTF-16 and given to ANSI callers converted, with ANSI byte counts. Files are what the machine has
// (mapped modules); message boxes are recorded and answered by the test.
#include <algorithm>
#include <cstring>

#include "win32/win32_internal.h"
#include "winnls.h"

using namespace standin;
using namespace standin::win32;

namespace {

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A name argument: null stays null.
struct Wide {
    std::u16string text;
    bool null;
    explicit Wide(LPCSTR s) : text(AnsiToWide(s)), null(s == nullptr) {}
    LPCWSTR get() const { return null ? nullptr : text.c_str(); }
};

// Copies ANSI text with its NUL into a buffer of `size` characters; false when it does not fit.
bool CopyOut(const std::string &text, LPSTR out, DWORD size)
{
    if (size < text.size() + 1) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

int DefaultAnswer(UINT type)
{
    static const int kButtons[6][3] = {{IDOK, 0, 0},       {IDOK, IDCANCEL, 0},     {IDABORT, IDRETRY, IDIGNORE},
                                       {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, 0},  {IDRETRY, IDCANCEL, 0}};
    UINT set = type & MB_TYPEMASK;
    if (set > 5) set = 0;
    UINT pick = (type & MB_DEFMASK) >> 8;
    if (pick > 2 || kButtons[set][pick] == 0) pick = 0;
    return kButtons[set][pick];
}

}  // namespace

namespace standin {

std::vector<MessageBoxRecord> MessageBoxesShown()
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return S().messageBoxes;
}

void ClearMessageBoxes()
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().messageBoxes.clear();
}

void SetMessageBoxAnswer(std::function<int(const MessageBoxRecord &)> answer)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().messageBoxAnswer = std::move(answer);
}

}  // namespace standin

extern "C" {

// ---- registry ----
LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    return RegOpenKeyExW(hKey, Wide(lpSubKey).get(), ulOptions, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult)
{
    return RegOpenKeyW(hKey, Wide(lpSubKey).get(), phkResult);
}

LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult)
{
    return RegCreateKeyW(hKey, Wide(lpSubKey).get(), phkResult);
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return RegDeleteKeyW(hKey, Wide(lpSubKey).get()); }

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    WCHAR name[256];  // a key name has at most 255 characters
    DWORD chars = 256;
    LSTATUS r = RegEnumKeyExW(hKey, dwIndex, name, &chars, lpReserved, nullptr, nullptr, lpftLastWriteTime);
    if (r != ERROR_SUCCESS) return r;
    std::string text = WideToAnsi(name, chars);
    if (!CopyOut(text, lpName, *lpcchName)) return ERROR_MORE_DATA;
    *lpcchName = (DWORD)text.size();
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName)
{
    return RegEnumKeyExA(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    Wide name(lpValueName);
    DWORD type = 0, size = 0;
    LSTATUS r = RegQueryValueExW(hKey, name.get(), nullptr, &type, nullptr, &size);
    if (r != ERROR_SUCCESS) return r;
    std::vector<BYTE> data(size + 2);
    r = RegQueryValueExW(hKey, name.get(), nullptr, &type, data.data(), &size);
    if (r != ERROR_SUCCESS) return r;
    if (lpType) *lpType = type;
    if (!lpcbData) return ERROR_SUCCESS;
    if (!IsString(type)) {
        if (lpData && *lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (lpData && size) std::memcpy(lpData, data.data(), size);
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // The stored characters converted, a NUL among them converted as one byte: the ANSI size is the
    // size of the stored string in ANSI bytes (also for a size query, and when the buffer is short).
    std::u16string wide(size / 2, 0);
    std::memcpy(wide.data(), data.data(), wide.size() * 2);
    std::string ansi = WideToAnsi(wide);
    DWORD need = (DWORD)ansi.size();
    if (!lpData) {
        *lpcbData = need;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < need) {
        *lpcbData = need;
        return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(lpData, ansi.data(), need);
    // A string stored without its terminator gets one when the buffer has room for it.
    if (*lpcbData > need && (need == 0 || ansi.back() != 0)) lpData[need] = 0;
    *lpcbData = need;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                              DWORD cbData)
{
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    Wide name(lpValueName);
    if (!IsString(dwType)) return RegSetValueExW(hKey, name.get(), Reserved, dwType, lpData, cbData);
    // The bytes given, converted: with the NUL when the caller counted it, without when not.
    std::u16string wide = AnsiToWide((const char *)lpData, cbData);
    return RegSetValueExW(hKey, name.get(), Reserved, dwType, (const BYTE *)wide.data(), (DWORD)(wide.size() * 2));
}

// ---- modules ----
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) { return GetModuleHandleW(Wide(lpModuleName).get()); }

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    std::u16string path(32768, 0);
    DWORD n = GetModuleFileNameW(hModule, path.data(), (DWORD)path.size());
    if (n == 0) return 0;
    if (!lpFilename || nSize == 0) return (DWORD)Fail(ERROR_INSUFFICIENT_BUFFER);
    std::string text = WideToAnsi(path.data(), n);
    if (text.size() + 1 > nSize) {
        // Cut and terminated, as the wide call does.
        std::memcpy(lpFilename, text.data(), nSize - 1);
        lpFilename[nSize - 1] = 0;
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, text.c_str(), text.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return (DWORD)text.size();
}

// ---- text ----
LPSTR WINAPI CharLowerA(LPSTR lpsz)
{
    // Lower case as Unicode has it for each character of the code page that has a lower-case form in it.
    auto lower = [](char c) -> char {
        std::u16string w = AnsiToWide(&c, 1);
        char16_t u = w[0];
        if ((u >= u'A' && u <= u'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) u += 0x20;
        else if (u == 0x160 || u == 0x152 || u == 0x17D) u += 1;  // Š Œ Ž
        else if (u == 0x178) u = 0xFF;                            // Ÿ
        return WideToAnsi(&u, 1)[0];
    };
    if (IS_INTRESOURCE(lpsz)) return (LPSTR)(ULONG_PTR)(BYTE)lower((char)(ULONG_PTR)lpsz);
    for (char *p = lpsz; *p; ++p) *p = lower(*p);
    return lpsz;
}

// ---- files ----
HFILE WINAPI OpenFile(LPCSTR lpFileName, LPOFSTRUCT lpReOpenBuff, UINT uStyle)
{
    if (!lpFileName || !lpReOpenBuff) return (HFILE)Fail(ERROR_INVALID_PARAMETER), HFILE_ERROR;
    std::memset(lpReOpenBuff, 0, sizeof(*lpReOpenBuff));
    lpReOpenBuff->cBytes = (BYTE)sizeof(*lpReOpenBuff);
    auto fail = [&](DWORD error) {
        lpReOpenBuff->nErrCode = (WORD)error;
        Fail(error);
        return HFILE_ERROR;
    };
    // The machine has no file contents: only the test for existence is served.
    if ((uStyle & ~(UINT)(OF_EXIST | OF_SHARE_DENY_NONE)) != 0) return fail(ERROR_INVALID_PARAMETER);
    // The path, with its NUL, must fit the record's path buffer.
    if (std::strlen(lpFileName) >= OFS_MAXPATHNAME) return fail(ERROR_FILENAME_EXCED_RANGE);
    bool directory = false;
    if (!MachineFileExists(AnsiToWide(lpFileName), &directory) || directory) return fail(ERROR_FILE_NOT_FOUND);
    std::strcpy(lpReOpenBuff->szPathName, lpFileName);
    lpReOpenBuff->fFixedDisk = 1;
    SetLastError(ERROR_SUCCESS);
    return 1;  // opened and closed again
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName)
{
    if (!lpFileName || !*lpFileName) return Fail(ERROR_INVALID_PARAMETER), INVALID_FILE_ATTRIBUTES;
    if (std::strlen(lpFileName) >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE), INVALID_FILE_ATTRIBUTES;
    bool directory = false;
    if (!MachineFileExists(AnsiToWide(lpFileName), &directory)) return Fail(ERROR_FILE_NOT_FOUND), INVALID_FILE_ATTRIBUTES;
    SetLastError(ERROR_SUCCESS);
    return directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
}

// ---- message boxes ----
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    MessageBoxRecord rec;
    rec.processId = GetCurrentProcessId();
    rec.owner = hWnd;
    rec.text = AnsiToWide(lpText);
    rec.caption = lpCaption ? AnsiToWide(lpCaption) : u"Error";
    rec.type = uType;
    std::function<int(const MessageBoxRecord &)> answer;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        S().messageBoxes.push_back(rec);
        answer = S().messageBoxAnswer;
    }
    return answer ? answer(rec) : DefaultAnswer(uType);
}

}  // extern "C"
