// Control Panel applets: the messages the Control Panel sends to an applet module's CPlApplet and the
// information an applet gives about each of its items.
#pragma once

#include "windows.h"

#define WM_CPL_LAUNCH (WM_USER + 1000)
#define WM_CPL_LAUNCHED (WM_USER + 1001)

#define CPL_DYNAMIC_RES 0
#define CPL_INIT 1
#define CPL_GETCOUNT 2
#define CPL_INQUIRE 3
#define CPL_SELECT 4
#define CPL_DBLCLK 5
#define CPL_STOP 6
#define CPL_EXIT 7
#define CPL_NEWINQUIRE 8
#define CPL_STARTWPARMSW 10
#define CPL_SETUP 200

// Packed to 1 byte, as Windows declares it: lData follows idInfo directly.
#pragma pack(push, 1)
typedef struct tagCPLINFO {
    int idIcon;
    int idName;
    int idInfo;
    LONG_PTR lData;
} CPLINFO, *LPCPLINFO;
#pragma pack(pop)
static_assert(sizeof(CPLINFO) == 20, "CPLINFO layout");

typedef LONG(APIENTRY *APPLET_PROC)(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2);

extern "C" {
// The export an applet module defines.
__attribute__((visibility("default"))) LONG APIENTRY CPlApplet(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2);
}
