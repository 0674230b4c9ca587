// Registration of a mode ASIO driver as an in-process COM server and under the maker's key, where
// the front driver finds it, the small registry helpers behind it, and the control-panel launch.
#pragma once

#include <windows.h>

#define MODE_REG_MODULE_NOT_LOADED (-101)
#define MODE_REG_NO_FILE_NAME (-102)
#define MODE_REG_NO_CLSID_TEXT (-103)
#define MODE_REG_CLSID_TOO_LONG (-104)

#define MODE_REG_PATH_CHARS 360
#define MODE_REG_CLSID_CHARS 100
#define MODE_REG_KEY_CHARS 512
#define CONTROL_PANEL_PATH_BYTES 256

// HKEY_LOCAL_MACHINE key under which each mode driver leaves its CLSID and description.
#define DriverRegistrationKey TEXT("SOFTWARE\\QMB")

// 0, or one of the codes above. Each call writes REG_SZ values with their terminating NUL.
LONG RegisterModeDriver(REFCLSID clsid, LPCWSTR moduleName, LPCWSTR name, LPCWSTR description,
                        LPCWSTR threadingModel);
LONG UnregisterModeDriver(REFCLSID clsid, LPCWSTR moduleName, LPCWSTR name);

// 0 when {path}\{newKey} exists or was created, -1 otherwise.
LONG createRegPath(HKEY root, LPCWSTR path, LPCWSTR newKey);
// 0 or -1: sets a REG_SZ value (no name: the default value) of an existing key.
LONG WriteRegString(HKEY root, LPCWSTR path, LPCWSTR valueName, LPCWSTR text);
// 1 when the path opens, 0 when it does not, -1 without a path.
LONG RegKeyExists(HKEY root, LPCWSTR path);
// 0 when the string value was read into buffer (size in bytes), terminated; -1 otherwise.
LONG ReadRegValue(HKEY root, LPCWSTR path, LPCWSTR valueName, WCHAR *buffer, DWORD size);
// 0 when at least one key of {path}\{name} and its subtree was deleted, -1 otherwise.
LONG DeleteRegKeyTree(HKEY root, LPCWSTR path, LPCWSTR name);

// One key of a subtree to delete: every key comes after all of its subkeys.
struct RegKeyNode {
    HKEY parent;
    HKEY key;
    WCHAR name[MODE_REG_PATH_CHARS];
    RegKeyNode *next;
};
// Appends the keys of the subtree {parent}\{name} (key: already opened, or none) after tail and
// returns the new tail. A key that does not open is skipped.
RegKeyNode *CollectRegSubkeys(HKEY parent, HKEY key, DWORD index, LPCWSTR name, RegKeyNode *tail);

// Starts the control panel program the installation named. FALSE only when the path cannot be read.
BOOL LaunchControlPanel(BOOL wait);
