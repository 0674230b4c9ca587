// A module's resources: the resource compiler's output as this platform loads it. A program's
// resource script is a table compiled into the module (RESOURCE_TABLE); FindResourceW looks the
// table up in the module. Dialog templates are kept in their parsed form; images are 32-bpp
// pixel blocks (RESOURCE_IMAGE) where Windows would carry PNG or icon files.
#pragma once

#include "windows.h"

typedef struct tagRCDLGITEM {
    WORD id;
    LPCWSTR className;  // "BUTTON", "STATIC", "LISTBOX", "COMBOBOX", "msctls_trackbar32", ...
    LPCWSTR text;
    DWORD style;  // WS_CHILD | WS_VISIBLE are implied
    DWORD exStyle;
    short x, y, cx, cy;  // dialog units
} RCDLGITEM;

typedef struct tagRCDIALOG {
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;  // dialog units
    LPCWSTR caption;
    WORD pointSize;  // the font, with DS_SETFONT
    WORD weight;     // 0: the default weight
    BYTE italic;
    BYTE charSet;
    LPCWSTR typeface;
    WORD itemCount;
    const RCDLGITEM *items;
} RCDIALOG;

typedef struct tagRCENTRY {
    LPCWSTR type;  // RT_DIALOG, RT_STRING, RT_GROUP_ICON, or a named type such as "PNG"
    LPCWSTR name;  // MAKEINTRESOURCEW(id) or a name
    const void *data;
    DWORD size;
} RCENTRY;

typedef struct tagRCTABLE {
    DWORD count;
    const RCENTRY *entries;
} RCTABLE;

// The pixel block of an image resource: this header, then height rows of width pixels, top row
// first, 4 bytes a pixel (blue, green, red, alpha) at 32 bpp or 3 bytes at 24 bpp.
typedef struct tagRESOURCE_IMAGE {
    DWORD magic;  // RESOURCE_IMAGE_MAGIC
    LONG width;
    LONG height;
    WORD bitsPerPixel;  // 24 or 32
    WORD hasAlpha;      // 32 bpp: the fourth byte is alpha (straight, not premultiplied)
} RESOURCE_IMAGE;
#define RESOURCE_IMAGE_MAGIC 0x474D494Bu  // "KIMG"

// Defines the module's resource table (once per module).
#define RESOURCE_TABLE(entries)                                                                       \
    extern "C" __attribute__((visibility("default"))) const RCTABLE StandinResourceTable = {         \
        (DWORD)(sizeof(entries) / sizeof((entries)[0])), (entries)}
