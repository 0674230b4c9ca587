// The control panel's resources: dialog template 102, icon 128 and the two logos.
#include <array>

#include <windows.h>
#include <commctrl.h>
#include <winresrc.h>

#include "resource.h"

namespace {

// The device list is owner-drawn with strings, so CAsioListBox::DrawItem paints each item and
// GetText reads it back; the two logo frames lack WS_VISIBLE and only give DrawLogo a rectangle to
// scale into, and the mode and rate lists start disabled.
const RCDLGITEM kDialogItems[] = {
    {IDC_DEVICE_LIST, TEXT("LISTBOX"), NULL,
     WS_VISIBLE | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER |
         WS_TABSTOP,
     0, 6, 6, 162, 84},
    {IDC_SETTING_GROUP, TEXT("BUTTON"), TEXT("Setting"), WS_VISIBLE | BS_GROUPBOX, 0, 181, 6, 192, 84},
    {IDC_BUFFER_CAPTION, TEXT("STATIC"), TEXT("Buffer Size:"), WS_VISIBLE | SS_LEFT, 0, 211, 18, 38, 8},
    {IDC_BUFFER_SIZE, TEXT("STATIC"), TEXT("---- Samples"), WS_VISIBLE | SS_LEFT, 0, 256, 18, 71, 8},
    {IDC_BUFFER_SLIDER, TRACKBAR_CLASSW, NULL, WS_VISIBLE | TBS_BOTH | TBS_NOTICKS | WS_TABSTOP, 0, 187, 30, 180, 15},
    {IDC_MODE_CAPTION, TEXT("STATIC"), TEXT("Mode"), WS_VISIBLE | WS_DISABLED | SS_LEFT, 0, 199, 54, 18, 8},
    {IDC_MODE, TEXT("COMBOBOX"), NULL, WS_VISIBLE | CBS_DROPDOWNLIST | WS_DISABLED | WS_TABSTOP, 0, 256, 52, 66, 84},
    {IDC_RATE_CAPTION, TEXT("STATIC"), TEXT("Sampling Rate"), WS_VISIBLE | WS_DISABLED | SS_LEFT, 0, 199, 73, 46, 8},
    {IDC_SAMPLE_RATE, TEXT("COMBOBOX"), NULL, WS_VISIBLE | CBS_DROPDOWNLIST | WS_DISABLED | WS_TABSTOP, 0, 256, 71, 66,
     66},
    {IDC_VERSION_TEXT, TEXT("STATIC"), NULL, WS_VISIBLE | SS_SUNKEN, 0, 181, 96, 192, 42},
    {IDC_LOGO1, TEXT("STATIC"), NULL, SS_BLACKFRAME, 0, 6, 96, 75, 42},
    {IDC_LOGO2, TEXT("STATIC"), NULL, SS_BLACKFRAME, 0, 95, 96, 62, 38},
    {IDC_FOOTER, TEXT("STATIC"), TEXT("Powered by TAMBERLIN Co.,Ltd."), WS_VISIBLE | SS_CENTER, 0, 83, 130, 88, 8},
};

// The item count is taken from the array, so it stays right when rows are added.
const RCDIALOG kDialog = {DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                          WS_EX_DLGMODALFRAME,
                          0,
                          0,
                          381,
                          143,
                          TEXT("ZEL-ASIO Control Panel"),
                          8,
                          TEXT("MS Shell Dlg"),
                          (WORD)(sizeof(kDialogItems) / sizeof(kDialogItems[0])),
                          kDialogItems};

// Image resources: a header, then rows of blue, green, red, alpha.
template <LONG W, LONG H>
struct Image {
    RESOURCE_IMAGE header;
    // Four bytes a pixel, with row y starting at byte y * W * 4, as the pixel loop writes them.
    BYTE pixels[W * H * 4];
};

// A rounded badge in two colours on a transparent ground, with soft edges.
template <LONG W, LONG H>
constexpr Image<W, H> Badge(BYTE r1, BYTE g1, BYTE b1, BYTE r2, BYTE g2, BYTE b2)
{
    Image<W, H> img{};
    img.header = {RESOURCE_IMAGE_MAGIC, W, H, 32, 1};
    for (LONG y = 0; y < H; ++y)
        for (LONG x = 0; x < W; ++x) {
            // dx is the horizontal distance from the nearer end cap's centre and 0 along the
            // straight middle; for W 120 and H 56, x 0 gives 28, x 27 gives 1, x 28 to 91 give 0
            // and x 119 gives 28.
            LONG dx = x < H / 2 ? H / 2 - x : (x >= W - H / 2 ? x - (W - H / 2 - 1) : 0);
            LONG dy = y - H / 2;
            LONG d2 = dx * dx + dy * dy, r2max = (H / 2) * (H / 2);
            // Inside the squared radius less H the pixel is opaque, up to the squared radius half
            // transparent, beyond it clear; for H 56 the limits are 728 and 784, so corner (0,0)
            // with d2 1568 is clear.
            BYTE a = d2 <= r2max - H ? 255 : d2 <= r2max ? 128 : 0;
            // The top half takes the first colour and the bottom half the second.
            bool band = y < H / 2;
            BYTE *p = &img.pixels[(y * W + x) * 4];
            p[0] = band ? b1 : b2;
            p[1] = band ? g1 : g2;
            p[2] = band ? r1 : r2;
            p[3] = a;
        }
    return img;
}

constexpr Image<120, 56> kLogo1 = Badge<120, 56>(0x1F, 0x4E, 0x8C, 0x2E, 0x86, 0xC1);
constexpr Image<96, 56> kLogo2 = Badge<96, 56>(0xC0, 0x39, 0x2B, 0xE6, 0x7E, 0x22);
// For a square image W - H/2 equals H/2, so the badge becomes a round disc: dx is 16 - x left of x
// 16 and x - 15 from there on.
constexpr Image<32, 32> kIcon = Badge<32, 32>(0x1F, 0x4E, 0x8C, 0xF0, 0xF0, 0xF0);

// Both logos are filed under type "PNG", which is the type LoadPngResourceStream looks them up by.
const RCENTRY kResources[] = {
    {RT_DIALOG, MAKEINTRESOURCEW(IDD_ASIOCONTROLPANEL_DIALOG), &kDialog, sizeof(kDialog)},
    {RT_GROUP_ICON, MAKEINTRESOURCEW(IDR_MAINFRAME), &kIcon, sizeof(kIcon)},
    {TEXT("PNG"), MAKEINTRESOURCEW(IDB_LOGO1), &kLogo1, sizeof(kLogo1)},
    {TEXT("PNG"), MAKEINTRESOURCEW(IDB_LOGO2), &kLogo2, sizeof(kLogo2)},
};

}  // namespace

RESOURCE_TABLE(kResources);
