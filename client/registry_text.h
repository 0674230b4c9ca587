// The package's one reader of registry text, and the control-panel path read with it.
#pragma once

#include <windows.h>

#define SETUP_KEY_PATH TEXT("SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio Setup")
#define CONTROL_PANEL_VALUE TEXT("ControlPanel")

// Reads a string value into a zeroed buffer of size bytes and terminates it after the text: the text
// may fill the buffer but for its terminator (a stored terminator is not counted). *type receives the
// stored type. Returns ERROR_SUCCESS, the registry's error, or ERROR_MORE_DATA when the text does not
// fit; on any failure the buffer holds an empty string.
LONG ReadRegistryText(HKEY key, LPCWSTR valueName, WCHAR *buffer, DWORD size, DWORD *type);

// The value "ControlPanel" of the setup key (64-bit view): TRUE only when it is REG_SZ, fits the
// buffer with its terminator and is not empty. *size (bytes) gives the buffer's size and receives the
// bytes of the text with its terminator.
BOOL ReadControlPanelPath(WCHAR *buffer, DWORD *size);
