/*
 * Writes and removes the driver's registration: a COM class key under CLSID whose InprocServer32
 * default value is this module's path, and an entry under SOFTWARE\ASIO that names that CLSID.
 * RegistrationNames first works out the module's lower-cased path and the CLSID text. Each helper
 * opens its key per call, closes it before returning and reports 0 or -1, so the callers can OR
 * the results into one failure flag. Registration rewrites the COM key only when it points at
 * another file, and it rebuilds the ASIO entry on every run.
 */
#include "front_registry.h"

#include <objbase.h>
#include <stdio.h>
#include <string.h>

#include "front_trace.h"

namespace {

// Bounds module paths and joined key names; the braced CLSID text of 38 characters plus its
// terminator fits kClsidBytes.
const DWORD kPathChars = 360;
const int kClsidBytes = 100;

// "a\b" into a buffer of `size` bytes; FALSE when it does not fit.
BOOL JoinPath(char *out, size_t size, const char *a, const char *b)
{
    // snprintf returns the length it needed, so a result equal to or above size means the text was
    // cut, and the join fails instead of naming a shortened key.
    int n = snprintf(out, size, "%s\\%s", a, b);
    return n > 0 && (size_t)n < size;
}

// Deletes `name` under `parent` after all its subkeys, deepest first.
BOOL DeleteTree(HKEY parent, const char *name)
{
    HKEY key = nullptr;
    // A subkey that cannot be opened counts as not deleted, so the caller's loop steps over it.
    if (RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return FALSE;
    char child[256];
    DWORD index = 0;
    // Deleted subkeys leave index 0 to the next one; one that stays is stepped over.
    while (RegEnumKeyA(key, index, child, sizeof(child)) == ERROR_SUCCESS)
        if (!DeleteTree(key, child)) ++index;
    RegCloseKey(key);
    // RegDeleteKeyA removes only a key without subkeys, so this fails while any child stayed
    // behind.
    return RegDeleteKeyA(parent, name) == ERROR_SUCCESS;
}

// The module's lower-cased file name and the CLSID as ANSI text.
LONG RegistrationNames(REFCLSID clsid, char *path, char *clsidText)
{
    HMODULE module = GetModuleHandleA(FRONT_MODULE_NAME);
    if (!module) return FRONT_REG_NO_MODULE;
    DWORD n = GetModuleFileNameA(module, path, kPathChars);
    // A cut name would register another file.
    if (n == 0 || n >= kPathChars) return FRONT_REG_NO_FILE_NAME;
    // Lower-cased so RegisterFrontDriver can compare it with the lower-cased registered path.
    CharLowerA(path);
    LPOLESTR wide = nullptr;
    if (FAILED(StringFromCLSID(clsid, &wide)) || !wide) return FRONT_REG_NO_CLSID_TEXT;
    // Yields 0 when the text does not fit kClsidBytes or cannot be converted; both are reported as
    // too long.
    int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, clsidText, kClsidBytes, nullptr, nullptr);
    CoTaskMemFree(wide);
    if (bytes == 0) return FRONT_REG_CLSID_TOO_LONG;
    return 0;
}

}  // namespace

BOOL ReadRegStringA(HKEY key, const char *valueName, char *buffer, DWORD size)
{
    if (!buffer || size == 0) return FALSE;
    // Zeroed first and one byte held back, so a value stored without its NUL still ends
    // terminated: with size 64 at most 63 bytes come in and buffer[63] stays 0.
    memset(buffer, 0, size);
    DWORD type = 0, got = size - 1;
    if (RegQueryValueExA(key, valueName, nullptr, &type, (LPBYTE)buffer, &got) != ERROR_SUCCESS || type != REG_SZ ||
        got > size - 1) {
        buffer[0] = 0;
        return FALSE;
    }
    // Cuts the text at the length returned, which counts any stored NUL; an empty value leaves
    // buffer[0] at 0.
    buffer[got] = 0;
    return TRUE;
}

int RegKeyExists(HKEY root, const char *path)
{
    if (!path) return -1;
    HKEY key = nullptr;
    if (RegOpenKeyA(root, path, &key) != ERROR_SUCCESS) return 0;
    RegCloseKey(key);
    return 1;
}

int createRegPath(HKEY root, const char *path, const char *newKey)
{
    char full[kPathChars * 2];
    if (!JoinPath(full, sizeof(full), path, newKey)) return -1;
    int exists = RegKeyExists(root, full);
    if (exists == 1) return 0;
    if (exists < 0) return -1;
    HKEY key = nullptr, created = nullptr;
    // Only one level is created, so the parent must already exist: CLSID\{clsid} is made before
    // its InprocServer32.
    if (RegOpenKeyA(root, path, &key) != ERROR_SUCCESS) return -1;
    LONG r = RegCreateKeyA(key, newKey, &created);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return -1;
    RegCloseKey(created);
    return 0;
}

int WriteRegString(HKEY root, const char *path, const char *valueName, const char *text)
{
    HKEY key = nullptr;
    if (RegOpenKeyA(root, path, &key) != ERROR_SUCCESS) return -1;
    // The terminating NUL is part of the value.
    LONG r = RegSetValueExA(key, valueName, 0, REG_SZ, (const BYTE *)text, (DWORD)strlen(text) + 1);
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? 0 : -1;
}

int ReadRegValue(HKEY root, const char *path, const char *valueName, char *buffer, DWORD size)
{
    HKEY key = nullptr;
    if (RegOpenKeyA(root, path, &key) != ERROR_SUCCESS) return -1;
    BOOL read = ReadRegStringA(key, valueName, buffer, size);
    RegCloseKey(key);
    return read ? 0 : -1;
}

int DeleteRegKeyTree(HKEY root, const char *path, const char *name)
{
    HKEY key = nullptr;
    if (RegOpenKeyA(root, path, &key) != ERROR_SUCCESS) return -1;
    BOOL deleted = DeleteTree(key, name);
    RegCloseKey(key);
    return deleted ? 0 : -1;
}

LONG RegisterFrontDriver(REFCLSID clsid)
{
    char path[kPathChars] = {};
    char clsidText[kClsidBytes] = {};
    LONG code = RegistrationNames(clsid, path, clsidText);
    if (code) return code;
    char clsidKey[kPathChars];
    char serverKey[kPathChars];
    if (!JoinPath(clsidKey, sizeof(clsidKey), "CLSID", clsidText) ||
        !JoinPath(serverKey, sizeof(serverKey), clsidKey, "InprocServer32"))
        return FRONT_REG_CLSID_TOO_LONG;
    // Every helper gives 0 or -1, so OR-ing them leaves `failed` nonzero once any step fails,
    // while the later steps still run.
    int failed = 0;
    BOOL writeClsid = TRUE;
    // An existing class key is kept only if its server path equals this module's path; any other
    // path gets the whole tree removed and rewritten.
    if (RegKeyExists(HKEY_CLASSES_ROOT, clsidKey) == 1) {
        char registered[kPathChars];
        ReadRegValue(HKEY_CLASSES_ROOT, serverKey, nullptr, registered, sizeof(registered));
        CharLowerA(registered);
        if (strcmp(registered, path) == 0) writeClsid = FALSE;  // already this file's
        else failed |= DeleteRegKeyTree(HKEY_CLASSES_ROOT, "CLSID", clsidText);
    }
    if (writeClsid) {
        failed |= createRegPath(HKEY_CLASSES_ROOT, "CLSID", clsidText);
        failed |= WriteRegString(HKEY_CLASSES_ROOT, clsidKey, nullptr, FRONT_DRIVER_NAME);
        failed |= createRegPath(HKEY_CLASSES_ROOT, clsidKey, "InprocServer32");
        failed |= WriteRegString(HKEY_CLASSES_ROOT, serverKey, nullptr, path);
        failed |= WriteRegString(HKEY_CLASSES_ROOT, serverKey, "ThreadingModel", "Apartment");
    }
    const char *asioKey = "SOFTWARE\\ASIO";
    const char *driverKey = "SOFTWARE\\ASIO\\" FRONT_DRIVER_NAME;
    // The driver's ASIO entry is removed and made again, so no old values under it survive; the
    // ASIO key itself is created when it is absent.
    if (RegKeyExists(HKEY_LOCAL_MACHINE, asioKey) == 1) {
        if (RegKeyExists(HKEY_LOCAL_MACHINE, driverKey) == 1)
            failed |= DeleteRegKeyTree(HKEY_LOCAL_MACHINE, asioKey, FRONT_DRIVER_NAME);
    } else {
        failed |= createRegPath(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    }
    failed |= createRegPath(HKEY_LOCAL_MACHINE, asioKey, FRONT_DRIVER_NAME);
    failed |= WriteRegString(HKEY_LOCAL_MACHINE, driverKey, "CLSID", clsidText);
    failed |= WriteRegString(HKEY_LOCAL_MACHINE, driverKey, "Description", FRONT_DRIVER_NAME);
    if (failed) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_FRONT, "registration: a registry write failed");
        return FRONT_REG_WRITE_FAILED;
    }
    return 0;
}

LONG UnregisterFrontDriver(REFCLSID clsid)
{
    char path[kPathChars] = {};
    char clsidText[kClsidBytes] = {};
    LONG code = RegistrationNames(clsid, path, clsidText);
    if (code) return code;
    char clsidKey[kPathChars];
    if (!JoinPath(clsidKey, sizeof(clsidKey), "CLSID", clsidText)) return FRONT_REG_CLSID_TOO_LONG;
    int failed = 0;
    // Each key is removed only when present, so a second unregistration finds nothing to do and
    // succeeds.
    if (RegKeyExists(HKEY_CLASSES_ROOT, clsidKey) == 1) failed |= DeleteRegKeyTree(HKEY_CLASSES_ROOT, "CLSID", clsidText);
    if (RegKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\" FRONT_DRIVER_NAME) == 1)
        failed |= DeleteRegKeyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", FRONT_DRIVER_NAME);
    if (failed) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_FRONT, "unregistration: a key could not be removed");
        return FRONT_REG_WRITE_FAILED;
    }
    return 0;
}
