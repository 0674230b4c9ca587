// The window manager as tests and the runner see it: what each window and control holds, what a
// window drew when it last painted, and a person's input (clicks, keys, choices) delivered the way
// the input system would deliver it: posted to the window's thread, so programmatic changes make no
// notifications and input reaches a program only when its message loop takes it.
#pragma once

#include <string>
#include <vector>

#include "../windows.h"

namespace standin {

struct DrawOp {
    enum class Kind { Fill, Text, FocusRect, Icon, Image };
    Kind kind = Kind::Fill;
    RECT rect{};               // in the window's client coordinates
    COLORREF color = 0;        // Fill: the brush; Text: the text colour
    COLORREF background = 0;   // Text: the background colour
    std::u16string text;       // Text: as shown (prefix characters processed)
    std::vector<size_t> mnemonics;  // Text: positions in text of the characters a single "&" marked
    UINT format = 0;           // Text: DT_* flags
    LOGFONTW font{};           // Text: the selected font
    LONG imageWidth = 0, imageHeight = 0;
    std::vector<BYTE> pixels;  // Image, Icon: top row first, 4 bytes a pixel (B, G, R, A), premultiplied for Image
    BYTE constantAlpha = 255;
};

struct WindowInfo {
    HWND hwnd = nullptr;
    int id = 0;
    std::u16string className;
    std::u16string text;
    DWORD style = 0;
    bool visible = false;
    bool enabled = false;
    bool focused = false;
    RECT rect{};  // in the parent's client coordinates (screen coordinates for a top-level window)
    LOGFONTW font{};
    // list and combo boxes
    std::vector<std::u16string> items;
    std::vector<ULONG_PTR> itemData;
    int selection = -1;
    // trackbars
    int rangeMin = 0, rangeMax = 0, position = 0;
    int invalidations = 0;  // InvalidateRect/RedrawWindow calls on this window
};

WindowInfo DescribeWindow(HWND hwnd);
std::vector<HWND> ChildWindows(HWND parent);  // in creation order
// Sends WM_PAINT to the window (on its thread) and returns what it drew.
std::vector<DrawOp> PaintWindow(HWND hwnd);

// Input, posted to the window's thread.
void ClickAt(HWND hwnd, int x, int y);  // client coordinates
void PressKey(HWND hwnd, UINT vk);      // key down and up at the window (the focused control)
void ClickListItem(HWND listBox, int index);
void ChooseComboItem(HWND comboBox, int index);  // opens the list, clicks the item
void DragTrackbarThumb(HWND trackbar, int position);  // presses the thumb, moves, releases

}  // namespace standin
