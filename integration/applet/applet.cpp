// The Control Panel applet: one item that starts the control panel program from the path the
// installation stored.
#include <windows.h>
#include <cpl.h>

#include "registry_text.h"
#include "resource.h"

static void StartControlPanel()
{
    WCHAR path[128];
    DWORD size = sizeof(path);
    if (!ReadControlPanelPath(path, &size)) return;
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof(process));
    // The panel is not waited for; a panel already running takes over from the new instance.
    if (CreateProcessW(path, NULL, NULL, NULL, FALSE, NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, NULL, NULL, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

extern "C" LONG APIENTRY CPlApplet(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2)
{
    UNREFERENCED_PARAMETER(hwndCpl);
    UNREFERENCED_PARAMETER(lParam1);
    switch (msg) {
    case CPL_INIT:
        return 1;
    case CPL_GETCOUNT:
        return 1;
    case CPL_INQUIRE: {
        LPCPLINFO info = reinterpret_cast<LPCPLINFO>(lParam2);
        if (!info) return 1;
        info->idIcon = IDI_APPLET;
        info->idName = IDS_APPLET_NAME;
        info->idInfo = IDS_APPLET_INFO;
        info->lData = 0;
        return 0;
    }
    case CPL_DBLCLK:
        StartControlPanel();
        return 0;
    default:
        return 0;
    }
}
