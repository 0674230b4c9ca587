// The co-installer module: its trace provider lives while the module is loaded.
#include <windows.h>

#include "coinst_trace.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        WPP_INIT_TRACING(TEXT("KESTRAVO_N2_COINST_BLK"));
    } else if (reason == DLL_PROCESS_DETACH) {
        WPP_CLEANUP();
    }
    return TRUE;
}
