// A library's globals inside a DLL, with inline GUID objects of its own.
#include "server_state.h"

namespace {
LONG g_libraryAttaches = 0;
const GUID *const g_serverClass = &CLSID_TestCounter;
}

LONG ServerLibraryAttach() { return *g_serverClass == CLSID_TestCounter ? InterlockedIncrement(&g_libraryAttaches) : 0; }
