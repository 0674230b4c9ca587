/*
 * Writes and removes the registry entries a mode driver needs. These are a COM class under
 * HKEY_CLASSES_ROOT\CLSID, holding the InprocServer32 path and threading model, and a key under
 * DriverRegistrationKey holding the CLSID text and description. Identify first resolves the loaded
 * module's lowercased path and the CLSID text. Registration keeps an existing COM entry only when
 * it already names this module, and deletes and recreates the driver key. Subtree deletion
 * collects keys depth-first into a list, so subkeys are deleted before their parents. The
 * control-panel launch reads its program path from the installation.
 */
#include "mode_registration.h"

#include <new>

#include <objbase.h>
#include <strsafe.h>

#include "registry_text.h"

namespace {

// "%s\%s" into a buffer of MODE_REG_KEY_CHARS; FALSE when it does not fit.
BOOL JoinPath(WCHAR *out, LPCWSTR a, LPCWSTR b)
{
    // StringCchPrintfW reports a truncated result as failure, so a caller never goes on with a
    // shortened key path.
    return SUCCEEDED(StringCchPrintfW(out, MODE_REG_KEY_CHARS, TEXT("%s\\%s"), a, b));
}

BOOL JoinPath(WCHAR *out, LPCWSTR a, LPCWSTR b, LPCWSTR c)
{
    return SUCCEEDED(StringCchPrintfW(out, MODE_REG_KEY_CHARS, TEXT("%s\\%s\\%s"), a, b, c));
}

// Steps shared by registration and unregistration: the module's lower-cased path and the CLSID text.
LONG Identify(REFCLSID clsid, LPCWSTR moduleName, WCHAR *modulePath, WCHAR *clsidText)
{
    HMODULE module = GetModuleHandleW(moduleName);
    if (!module) return MODE_REG_MODULE_NOT_LOADED;
    ZeroMemory(modulePath, MODE_REG_PATH_CHARS * sizeof(WCHAR));
    DWORD chars = GetModuleFileNameW(module, modulePath, MODE_REG_PATH_CHARS);
    // A cut path would name another file.
    if (chars == 0 || chars >= MODE_REG_PATH_CHARS) return MODE_REG_NO_FILE_NAME;
    // Lowercased so that the comparison with the registered InprocServer32 path, also lowercased
    // before comparing, ignores case.
    CharLowerW(modulePath);
    LPOLESTR text = nullptr;
    if (FAILED(StringFromCLSID(clsid, &text)) || !text) return MODE_REG_NO_CLSID_TEXT;
    HRESULT copied = StringCchCopyW(clsidText, MODE_REG_CLSID_CHARS, text);
    // The text from StringFromCLSID is freed right after the copy, whether or not the copy fitted.
    CoTaskMemFree(text);
    if (FAILED(copied)) return MODE_REG_CLSID_TOO_LONG;
    return 0;
}

}  // namespace

LONG RegKeyExists(HKEY root, LPCWSTR path)
{
    if (!path) return -1;
    HKEY key = nullptr;
    // Any open failure, not only a missing key, reads as 0.
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    RegCloseKey(key);
    return 1;
}

LONG createRegPath(HKEY root, LPCWSTR path, LPCWSTR newKey)
{
    if (!path || !newKey) return -1;
    WCHAR full[MODE_REG_KEY_CHARS];
    if (!JoinPath(full, path, newKey)) return -1;
    LONG exists = RegKeyExists(root, full);
    // An existing key counts as success, so registration can run again over earlier entries.
    if (exists == 1) return 0;
    if (exists == -1) return -1;
    HKEY parent = nullptr;
    // The parent path must already open. Only newKey is created beneath it.
    if (RegOpenKeyW(root, path, &parent) != ERROR_SUCCESS) return -1;
    HKEY created = nullptr;
    LONG result = RegCreateKeyW(parent, newKey, &created);
    RegCloseKey(parent);
    if (result != ERROR_SUCCESS) return -1;
    RegCloseKey(created);
    return 0;
}

LONG WriteRegString(HKEY root, LPCWSTR path, LPCWSTR valueName, LPCWSTR text)
{
    if (!path || !text) return -1;
    HKEY key = nullptr;
    if (RegOpenKeyW(root, path, &key) != ERROR_SUCCESS) return -1;
    // The terminator is stored with the text, so every reader finds a terminated string.
    DWORD bytes = (DWORD)((wcslen(text) + 1) * sizeof(WCHAR));
    LONG result = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), bytes);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? 0 : -1;
}

LONG ReadRegValue(HKEY root, LPCWSTR path, LPCWSTR valueName, WCHAR *buffer, DWORD size)
{
    // size is in bytes and must hold at least the terminator.
    if (!path || !buffer || size < sizeof(WCHAR)) return -1;
    buffer[0] = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD type = REG_NONE;
    LONG result = ReadRegistryText(key, valueName, buffer, size, &type);
    RegCloseKey(key);
    // A value of any type other than REG_SZ or REG_EXPAND_SZ empties the buffer and fails.
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        buffer[0] = 0;
        return -1;
    }
    return 0;
}

RegKeyNode *CollectRegSubkeys(HKEY parent, HKEY key, DWORD index, LPCWSTR name, RegKeyNode *tail)
{
    if (!tail || !name) return tail;
    // When no handle is passed, the named key opens with KEY_ALL_ACCESS. It stays open in its
    // node, because its subkeys are later deleted through it.
    if (!key && RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return tail;
    for (;; ++index) {
        // Each level has its own enumeration buffer, so the collector may be entered from more than
        // one thread.
        WCHAR subkey[MODE_REG_PATH_CHARS];
        if (RegEnumKeyW(key, index, subkey, MODE_REG_PATH_CHARS) != ERROR_SUCCESS) break;
        // Recursing before appending this key puts every descendant ahead of it. The list
        // therefore runs leaves first, and nothing is deleted during enumeration, so the index
        // stays valid.
        tail = CollectRegSubkeys(key, nullptr, 0, subkey, tail);
    }
    RegKeyNode *node = tail->next ? nullptr : new (std::nothrow) RegKeyNode{};
    if (!node || FAILED(StringCchCopyW(node->name, MODE_REG_PATH_CHARS, name))) {
        delete node;
        RegCloseKey(key);
        return tail;
    }
    // parent is the handle the name is deleted through. key is closed just before that deletion.
    node->parent = parent;
    node->key = key;
    tail->next = node;
    return node;
}

LONG DeleteRegKeyTree(HKEY root, LPCWSTR path, LPCWSTR name)
{
    if (!path || !name) return -1;
    HKEY pathKey = nullptr;
    if (RegOpenKeyW(root, path, &pathKey) != ERROR_SUCCESS) return -1;
    RegKeyNode head = {};
    // head is a stack sentinel; the list is walked from head.next, so the returned tail is not
    // needed.
    CollectRegSubkeys(pathKey, nullptr, 0, name, &head);
    BOOL any = head.next != nullptr;
    // A node's parent handle is the key of a later node, or pathKey. It therefore stays open until
    // every child listed before it has been deleted.
    for (RegKeyNode *node = head.next; node;) {
        RegKeyNode *next = node->next;
        RegCloseKey(node->key);
        RegDeleteKeyW(node->parent, node->name);
        delete node;
        node = next;
    }
    RegCloseKey(pathKey);
    // -1 when nothing was collected, for example when {path}\{name} does not open.
    return any ? 0 : -1;
}

LONG RegisterModeDriver(REFCLSID clsid, LPCWSTR moduleName, LPCWSTR name, LPCWSTR description,
                        LPCWSTR threadingModel)
{
    WCHAR modulePath[MODE_REG_PATH_CHARS];
    WCHAR clsidText[MODE_REG_CLSID_CHARS];
    LONG code = Identify(clsid, moduleName, modulePath, clsidText);
    if (code) return code;

    WCHAR clsidKey[MODE_REG_KEY_CHARS], serverKey[MODE_REG_KEY_CHARS], driverKey[MODE_REG_KEY_CHARS];
    if (!JoinPath(clsidKey, TEXT("CLSID"), clsidText) ||
        !JoinPath(serverKey, TEXT("CLSID"), clsidText, TEXT("InprocServer32")) ||
        !JoinPath(driverKey, TEXT("SOFTWARE"), TEXT("QMB"), name))
        return MODE_REG_CLSID_TOO_LONG;

    BOOL comDone = FALSE;
    // A COM entry that already names this module is left alone. One naming another file is deleted
    // and rewritten; so is an unreadable one, which leaves an empty string that never matches.
    if (RegKeyExists(HKEY_CLASSES_ROOT, clsidKey) == 1) {
        WCHAR registered[MODE_REG_PATH_CHARS];
        ReadRegValue(HKEY_CLASSES_ROOT, serverKey, nullptr, registered, sizeof(registered));
        CharLowerW(registered);
        if (wcscmp(registered, modulePath) == 0) comDone = TRUE;
        else DeleteRegKeyTree(HKEY_CLASSES_ROOT, TEXT("CLSID"), clsidText);
    }
    if (!comDone) {
        createRegPath(HKEY_CLASSES_ROOT, TEXT("CLSID"), clsidText);
        WriteRegString(HKEY_CLASSES_ROOT, clsidKey, nullptr, description);
        createRegPath(HKEY_CLASSES_ROOT, clsidKey, TEXT("InprocServer32"));
        WriteRegString(HKEY_CLASSES_ROOT, serverKey, nullptr, modulePath);
        WriteRegString(HKEY_CLASSES_ROOT, serverKey, TEXT("ThreadingModel"), threadingModel);
    }

    // The driver's own key is deleted and then recreated, so no values from an earlier
    // registration survive. A missing maker's key is created first.
    if (RegKeyExists(HKEY_LOCAL_MACHINE, DriverRegistrationKey) == 1) {
        if (RegKeyExists(HKEY_LOCAL_MACHINE, driverKey) == 1)
            DeleteRegKeyTree(HKEY_LOCAL_MACHINE, DriverRegistrationKey, name);
    } else {
        createRegPath(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), TEXT("QMB"));
    }
    // The results of these writes are not checked. Once identification and path joining succeed,
    // the function returns 0.
    createRegPath(HKEY_LOCAL_MACHINE, DriverRegistrationKey, name);
    WriteRegString(HKEY_LOCAL_MACHINE, driverKey, TEXT("CLSID"), clsidText);
    WriteRegString(HKEY_LOCAL_MACHINE, driverKey, TEXT("Description"), description);
    return 0;
}

LONG UnregisterModeDriver(REFCLSID clsid, LPCWSTR moduleName, LPCWSTR name)
{
    WCHAR modulePath[MODE_REG_PATH_CHARS];
    WCHAR clsidText[MODE_REG_CLSID_CHARS];
    LONG code = Identify(clsid, moduleName, modulePath, clsidText);
    if (code) return code;
    WCHAR clsidKey[MODE_REG_KEY_CHARS], driverKey[MODE_REG_KEY_CHARS];
    if (!JoinPath(clsidKey, TEXT("CLSID"), clsidText) || !JoinPath(driverKey, TEXT("SOFTWARE"), TEXT("QMB"), name))
        return MODE_REG_CLSID_TOO_LONG;
    // The COM class is deleted with its whole subtree, including InprocServer32.
    if (RegKeyExists(HKEY_CLASSES_ROOT, clsidKey) == 1) DeleteRegKeyTree(HKEY_CLASSES_ROOT, TEXT("CLSID"), clsidText);
    // The maker's key itself stays: the other mode driver and the settings live under it.
    if (RegKeyExists(HKEY_LOCAL_MACHINE, DriverRegistrationKey) == 1 && RegKeyExists(HKEY_LOCAL_MACHINE, driverKey) == 1)
        DeleteRegKeyTree(HKEY_LOCAL_MACHINE, DriverRegistrationKey, name);
    return 0;
}

BOOL LaunchControlPanel(BOOL wait)
{
    WCHAR path[CONTROL_PANEL_PATH_BYTES / sizeof(WCHAR)];
    DWORD size = sizeof(path);
    // size is passed in bytes, matching CONTROL_PANEL_PATH_BYTES.
    if (!ReadControlPanelPath(path, &size)) return FALSE;
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof(process));
    // A process that fails to start still gives TRUE, as the header states.
    if (!CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr,
                        nullptr, &startup, &process))
        return TRUE;
    if (wait) {
        // Until the panel has ended; a handle that cannot be waited on ends the wait.
        while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
        }
    }
    // Both handles close whether or not the caller waited. The panel keeps running on its own.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return TRUE;
}
