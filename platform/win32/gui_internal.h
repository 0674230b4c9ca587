// Internals of the window manager's GUI side: dialogs, controls, focus, GDI objects and the drawing
// records. Everything is under S().lock.
#pragma once

#include "standin/gui.h"
#include "win32/win32_internal.h"

namespace standin::win32 {

struct DialogRec {
    DLGPROC proc = nullptr;
    LONG_PTR msgResult = 0;
    LONG_PTR user = 0;
    bool ended = false;
    INT_PTR result = 0;
    HFONT font = nullptr;
};

struct ListItem {
    std::u16string text;
    ULONG_PTR data = 0;
};

// The state of a list box, combo box or trackbar.
struct ControlState {
    std::vector<ListItem> items;
    int selection = -1;
    bool dropped = false;  // a combo box's list is open
    int rangeMin = 0, rangeMax = 100, position = 0;
    int pageSize = 0;  // 0: a fifth of the range
    bool tracking = false;
};

struct GdiObject {
    UINT type;  // OBJ_FONT, OBJ_BRUSH, OBJ_BITMAP
    bool stock = false;
    LOGFONTW font{};
    COLORREF color = 0;
    LONG width = 0, height = 0;
    WORD bpp = 0;
    std::vector<BYTE> bits;  // a bitmap's pixels, bottom-up or top-down as created
    bool topDown = false;
};

struct DcRec {
    HWND hwnd = nullptr;  // null for a memory DC
    bool paint = false;
    HGDIOBJ font = nullptr, brush = nullptr, bitmap = nullptr;
    COLORREF textColor = 0, bkColor = 0xFFFFFF;
    int bkMode = 2;
    std::vector<DrawOp> ops;
};

struct IconRec {
    LONG width = 32, height = 32;
    std::vector<BYTE> pixels;
};

struct GuiState {
    std::map<DWORD, HWND> focus;  // by thread id
    std::map<HWND, DialogRec> dialogs;
    std::map<HWND, ControlState> controls;
    std::map<HWND, std::vector<DrawOp>> lastPaint;
    std::map<HWND, int> invalidations;
    std::map<HWND, HFONT> fonts;  // WM_SETFONT
    std::map<HWND, HICON> icons[2];  // WM_SETICON small, big
    std::map<HGDIOBJ, std::unique_ptr<GdiObject>> objects;
    std::map<HDC, std::unique_ptr<DcRec>> dcs;
    std::map<HICON, std::unique_ptr<IconRec>> iconObjects;
    std::map<std::pair<void *, std::u16string>, HICON> sharedIcons;  // by module and resource name
};

GuiState &G();
WindowRec *Win(HWND h);  // null when gone
HFONT StockGuiFont();
LOGFONTW FontOf(HGDIOBJ font);
// The window's client area in its own coordinates and its origin in screen coordinates.
RECT ClientRectOf(WindowRec &w);
POINT ClientOrigin(HWND h);
// Posts a message as input would (no checks).
void PostInput(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK ListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TrackbarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
// Whether a window and all its ancestors are enabled.
bool EnabledChain(HWND h);
int ListItemHeight();
// Default handling shared by DefWindowProcW and the controls.
bool GuiDefault(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT *result);
// A module's icon by resource name (null when it has none).
HICON ModuleIcon(HINSTANCE module, LPCWSTR name);

}  // namespace standin::win32
