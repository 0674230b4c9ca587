// Registry routines of the front driver, all with ANSI names in the registry view of the calling
// process, and its own registration under the ASIO key.
#pragma once

#include <windows.h>

// Result codes of the registration.
#define FRONT_REG_NO_MODULE (-101)     // no module "kestravo_n2_asio.dll" in the process
#define FRONT_REG_NO_FILE_NAME (-102)  // its file name cannot be read (or does not fit)
#define FRONT_REG_NO_CLSID_TEXT (-103) // the CLSID cannot be turned into text
#define FRONT_REG_CLSID_TOO_LONG (-104)// the CLSID text does not fit 100 bytes
#define FRONT_REG_WRITE_FAILED (-105)  // a key or value could not be written or removed

#define FRONT_DRIVER_NAME "KESTRAVO N-2 USB Audio"
#define FRONT_MODULE_NAME "kestravo_n2_asio.dll"

// Reads a REG_SZ value into a buffer of `size` bytes, always terminated: at most size - 1 bytes are
// read and the text ends at the length the registry returned. FALSE (and an empty buffer) when the
// value is missing, not a string or longer than the buffer takes.
BOOL ReadRegStringA(HKEY key, const char *valueName, char *buffer, DWORD size);

// 1 when root\path opens, 0 when not, -1 without a path.
int RegKeyExists(HKEY root, const char *path);
// 0 when path\newKey exists or was created, -1 otherwise.
int createRegPath(HKEY root, const char *path, const char *newKey);
// Writes a REG_SZ value with its terminating NUL (valueName null: the default value); 0 or -1.
int WriteRegString(HKEY root, const char *path, const char *valueName, const char *text);
// Reads a REG_SZ value of root\path (terminated, see ReadRegStringA); 0 or -1.
int ReadRegValue(HKEY root, const char *path, const char *valueName, char *buffer, DWORD size);
// Deletes path\name with all its subkeys; 0 when it was deleted, -1 otherwise.
int DeleteRegKeyTree(HKEY root, const char *path, const char *name);

// The front driver's COM and ASIO registration; 0 or one of the codes above.
LONG RegisterFrontDriver(REFCLSID clsid);
LONG UnregisterFrontDriver(REFCLSID clsid);
