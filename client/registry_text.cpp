#include "registry_text.h"

LONG ReadRegistryText(HKEY key, LPCWSTR valueName, WCHAR *buffer, DWORD size, DWORD *type)
{
    DWORD capacity = size / sizeof(WCHAR);
    if (!buffer || capacity == 0) return ERROR_INVALID_PARAMETER;
    ZeroMemory(buffer, size);
    DWORD storedType = REG_NONE;
    DWORD bytes = capacity * sizeof(WCHAR);
    LONG result = RegQueryValueExW(key, valueName, NULL, &storedType, reinterpret_cast<LPBYTE>(buffer), &bytes);
    if (type) *type = storedType;
    if (result != ERROR_SUCCESS) {
        buffer[0] = 0;
        return result;
    }
    DWORD chars = bytes / sizeof(WCHAR);
    if (chars > 0 && buffer[chars - 1] == 0) --chars;
    if (chars >= capacity) {
        buffer[0] = 0;
        return ERROR_MORE_DATA;
    }
    buffer[chars] = 0;
    return ERROR_SUCCESS;
}

BOOL ReadControlPanelPath(WCHAR *buffer, DWORD *size)
{
    if (!buffer || !size) return FALSE;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SETUP_KEY_PATH, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        if (*size >= sizeof(WCHAR)) buffer[0] = 0;
        return FALSE;
    }
    DWORD type = REG_NONE;
    LONG result = ReadRegistryText(key, CONTROL_PANEL_VALUE, buffer, *size, &type);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ || buffer[0] == 0) {
        if (*size >= sizeof(WCHAR)) buffer[0] = 0;
        return FALSE;
    }
    *size = (DWORD)((wcslen(buffer) + 1) * sizeof(WCHAR));
    return TRUE;
}
