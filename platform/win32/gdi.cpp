// GDI without pixels: device contexts, fonts, brushes and 32-bpp bitmaps as objects, and a record of
// every drawing call made on a window's device context, kept as what the window last painted.
#include <algorithm>
#include <cstring>

#include "win32/gui_internal.h"

namespace standin::win32 {

namespace {

// Counter shared by NewObject and NewDc, advanced by 4 under S().lock, so object and DC handles
// never repeat.
uintptr_t g_nextHandle = 0x3000000;

HGDIOBJ NewObject(std::unique_ptr<GdiObject> o)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    HGDIOBJ h = (HGDIOBJ)(g_nextHandle += 4);
    G().objects[h] = std::move(o);
    return h;
}

// Callers hold S().lock.
GdiObject *Obj(HGDIOBJ h)
{
    auto &m = G().objects;
    auto it = m.find(h);
    return it == m.end() ? nullptr : it->second.get();
}

DcRec *Dc(HDC h)
{
    auto &m = G().dcs;
    auto it = m.find(h);
    return it == m.end() ? nullptr : it->second.get();
}

// The face is cut to LF_FACESIZE - 1 characters, so the zeroed structure keeps a terminator.
LOGFONTW MakeFont(LONG height, const char16_t *face)
{
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    size_t n = std::min<size_t>(wcslen(face), LF_FACESIZE - 1);
    std::copy(face, face + n, lf.lfFaceName);
    return lf;
}

// Stock objects have fixed handles per machine, made on first use.
HGDIOBJ Stock(int index)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Index i maps to base + 4·i, so each index has one handle. The object is built on the first
    // call and reused after that.
    HGDIOBJ h = (HGDIOBJ)(uintptr_t)(0x2F00000 + index * 4);
    if (Obj(h)) return h;
    auto o = std::make_unique<GdiObject>();
    o->stock = true;
    switch (index) {
    case WHITE_BRUSH:
        o->type = OBJ_BRUSH, o->color = RGB(255, 255, 255);
        break;
    case LTGRAY_BRUSH:
        o->type = OBJ_BRUSH, o->color = RGB(192, 192, 192);
        break;
    case BLACK_BRUSH:
        o->type = OBJ_BRUSH, o->color = RGB(0, 0, 0);
        break;
    case NULL_BRUSH:
        o->type = OBJ_BRUSH, o->color = CLR_INVALID;
        break;
    case SYSTEM_FONT:
        o->type = OBJ_FONT, o->font = MakeFont(-16, u"System");
        break;
    case DEFAULT_GUI_FONT:
        o->type = OBJ_FONT, o->font = MakeFont(-11, u"MS Shell Dlg");
        break;
    default:
        // Brushes for system colours take index 0x100 plus the colour index. Their colour is read
        // from GetSysColor once, when the brush is first made.
        if (index >= 0x100) {  // system colour brushes
            o->type = OBJ_BRUSH, o->color = GetSysColor(index - 0x100);
            break;
        }
        // An unknown index returns null and stores nothing.
        return nullptr;
    }
    G().objects[h] = std::move(o);
    return h;
}

// Text as DrawText shows it: "&&" is one ampersand, a single "&" marks the next character, which is
// drawn underlined (its position goes to *marked).
std::u16string ShownText(const std::u16string &s, UINT format, std::vector<size_t> *marked)
{
    // Example: "&File && Edit" gives "File & Edit" with marked {0}. A lone trailing "&" is dropped
    // and marks nothing.
    if (format & DT_NOPREFIX) return s;
    std::u16string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == u'&' && i + 1 < s.size()) {
            ++i;
            if (s[i] != u'&') marked->push_back(out.size());
            out += s[i];
        } else if (s[i] != u'&') {
            out += s[i];
        }
    }
    return out;
}

// Example: height -16 gives a line height of 20, and a character width of 16·11/20 = 8, or 9 when
// bold.
int LineHeight(const LOGFONTW &f) { return std::abs((int)f.lfHeight) + 4; }
int CharWidth(const LOGFONTW &f) { return std::max(std::abs((int)f.lfHeight) * 11 / 20 + (f.lfWeight >= FW_BOLD ? 1 : 0), 1); }

HDC NewDc(HWND hwnd, bool paint)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto d = std::make_unique<DcRec>();
    d->hwnd = hwnd;
    d->paint = paint;
    // A DC starts with the font stored for its window, or the system font, and the white brush;
    // its bitmap slot is empty.
    d->font = hwnd && G().fonts.count(hwnd) && G().fonts[hwnd] ? (HGDIOBJ)G().fonts[hwnd] : Stock(SYSTEM_FONT);
    d->brush = Stock(WHITE_BRUSH);
    HDC h = (HDC)(g_nextHandle += 4);
    G().dcs[h] = std::move(d);
    return h;
}

// Only DCs tied to a window keep drawing operations; memory DCs drop them.
void Record(HDC hdc, DrawOp op)
{
    DcRec *d = Dc(hdc);
    if (d && d->hwnd) d->ops.push_back(std::move(op));
}

}  // namespace

HFONT StockGuiFont() { return (HFONT)Stock(DEFAULT_GUI_FONT); }

LOGFONTW FontOf(HGDIOBJ font)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    GdiObject *o = Obj(font);
    // Any handle that is not a font falls back to the system font.
    if (!o || o->type != OBJ_FONT) o = Obj(Stock(SYSTEM_FONT));
    return o->font;
}

}  // namespace standin::win32

using namespace standin;
using namespace standin::win32;

extern "C" {

DWORD WINAPI GetSysColor(int nIndex)
{
    // Fixed colours; unlisted indices give black.
    switch (nIndex) {
    case COLOR_WINDOW:
        return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
        return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT:
        return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT:
        return RGB(255, 255, 255);
    case COLOR_BTNFACE:
        return RGB(240, 240, 240);
    case COLOR_BTNSHADOW:
        return RGB(160, 160, 160);
    case COLOR_GRAYTEXT:
        return RGB(109, 109, 109);
    case COLOR_WINDOWFRAME:
        return RGB(100, 100, 100);
    default:
        return RGB(0, 0, 0);
    }
}

HBRUSH WINAPI GetSysColorBrush(int nIndex) { return (HBRUSH)Stock(0x100 + nIndex); }

// Fixed metrics; unlisted indices give 0.
int WINAPI GetSystemMetrics(int nIndex)
{
    switch (nIndex) {
    case SM_CXSCREEN:
        return 1920;
    case SM_CYSCREEN:
        return 1080;
    case SM_CYCAPTION:
        return 23;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return 3;
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    default:
        return 0;
    }
}

HGDIOBJ WINAPI GetStockObject(int i) { return Stock(i); }

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hdc);
    GdiObject *o = Obj(h);
    if (!d || !o) return nullptr;
    // Any object that is neither a font nor a brush goes into the bitmap slot. The previous handle
    // is returned, which may be null.
    HGDIOBJ *slot = o->type == OBJ_FONT ? &d->font : o->type == OBJ_BRUSH ? &d->brush : &d->bitmap;
    HGDIOBJ old = *slot;
    *slot = h;
    return old;
}

BOOL WINAPI DeleteObject(HGDIOBJ ho)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    GdiObject *o = Obj(ho);
    if (!o) return FALSE;
    // Stock objects report success but are never removed.
    if (o->stock) return TRUE;
    // An object selected into a device context stays until it is deselected, as Windows refuses it.
    for (auto &kv : G().dcs)
        if (kv.second->font == ho || kv.second->brush == ho || kv.second->bitmap == ho) return FALSE;
    G().objects.erase(ho);
    return TRUE;
}

int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    GdiObject *o = Obj(h);
    if (!o) return 0;
    if (o->type == OBJ_FONT) {
        // A null buffer asks for the size; a buffer that is too small returns 0. Types other than
        // font and bitmap also return 0.
        if (!pv) return sizeof(LOGFONTW);
        if (c < (int)sizeof(LOGFONTW)) return 0;
        std::memcpy(pv, &o->font, sizeof(LOGFONTW));
        return sizeof(LOGFONTW);
    }
    if (o->type == OBJ_BITMAP) {
        if (!pv) return sizeof(BITMAP);
        if (c < (int)sizeof(BITMAP)) return 0;
        // The row width given here is width × bpp / 8. Example: 3 pixels at 24 bpp give 9.
        BITMAP b{0, o->width, o->height, o->width * (o->bpp / 8), 1, o->bpp, o->bits.data()};
        std::memcpy(pv, &b, sizeof(b));
        return sizeof(BITMAP);
    }
    return 0;
}

HFONT WINAPI CreateFontIndirectW(const LOGFONTW *lplf)
{
    if (!lplf) return nullptr;
    auto o = std::make_unique<GdiObject>();
    o->type = OBJ_FONT;
    o->font = *lplf;
    return (HFONT)NewObject(std::move(o));
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color)
{
    auto o = std::make_unique<GdiObject>();
    o->type = OBJ_BRUSH;
    o->color = color;
    return (HBRUSH)NewObject(std::move(o));
}

COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hdc);
    if (!d) return CLR_INVALID;
    COLORREF old = d->textColor;
    d->textColor = color;
    return old;
}

COLORREF WINAPI GetTextColor(HDC hdc)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hdc);
    return d ? d->textColor : CLR_INVALID;
}

COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hdc);
    if (!d) return CLR_INVALID;
    COLORREF old = d->bkColor;
    d->bkColor = color;
    return old;
}

COLORREF WINAPI GetBkColor(HDC hdc)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hdc);
    return d ? d->bkColor : CLR_INVALID;
}

int WINAPI SetBkMode(HDC hdc, int mode)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hdc);
    if (!d) return 0;
    int old = d->bkMode;
    d->bkMode = mode;
    return old;
}

HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hdc);
    if (!d) return nullptr;
    return type == OBJ_FONT ? d->font : type == OBJ_BRUSH ? d->brush : type == OBJ_BITMAP ? d->bitmap : nullptr;
}

HDC WINAPI CreateCompatibleDC(HDC) { return NewDc(nullptr, false); }

BOOL WINAPI DeleteDC(HDC hdc)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hdc);
    if (!d || d->hwnd) return FALSE;
    G().dcs.erase(hdc);
    return TRUE;
}

HBITMAP WINAPI CreateDIBSection(HDC, const BITMAPINFO *pbmi, UINT usage, VOID **ppvBits, HANDLE, DWORD)
{
    if (ppvBits) *ppvBits = nullptr;
    if (!pbmi || usage != DIB_RGB_COLORS || pbmi->bmiHeader.biCompression != BI_RGB || pbmi->bmiHeader.biWidth <= 0 ||
        pbmi->bmiHeader.biHeight == 0 || (pbmi->bmiHeader.biBitCount != 24 && pbmi->bmiHeader.biBitCount != 32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto o = std::make_unique<GdiObject>();
    o->type = OBJ_BITMAP;
    o->width = pbmi->bmiHeader.biWidth;
    // A negative height means top-down rows.
    o->height = std::abs(pbmi->bmiHeader.biHeight);
    o->topDown = pbmi->bmiHeader.biHeight < 0;
    o->bpp = pbmi->bmiHeader.biBitCount;
    // Rows are padded to 4 bytes. Example: width 3 at 24 bpp gives (72 + 31) / 32 × 4 = 12 bytes.
    LONG stride = ((o->width * o->bpp + 31) / 32) * 4;
    o->bits.assign((size_t)stride * o->height, 0);
    // The caller writes pixels straight into the object's storage.
    if (ppvBits) *ppvBits = o->bits.data();
    return (HBITMAP)NewObject(std::move(o));
}

BOOL WINAPI AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc, int xoriginSrc,
                       int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *src = Dc(hdcSrc);
    GdiObject *bm = src ? Obj(src->bitmap) : nullptr;
    // The source rectangle must lie inside the bitmap selected into the source DC. Per-pixel alpha
    // needs 32 bpp.
    if (!Dc(hdcDest) || !bm || bm->type != OBJ_BITMAP || wDest < 0 || hDest < 0 || wSrc < 0 || hSrc < 0 ||
        xoriginSrc < 0 || yoriginSrc < 0 || xoriginSrc + wSrc > bm->width || yoriginSrc + hSrc > bm->height ||
        ftn.BlendOp != AC_SRC_OVER || ((ftn.AlphaFormat & AC_SRC_ALPHA) && bm->bpp != 32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DrawOp op;
    op.kind = DrawOp::Kind::Image;
    // Only the destination rectangle is recorded; the source pixels are kept at their own size.
    op.rect = RECT{xoriginDest, yoriginDest, xoriginDest + wDest, yoriginDest + hDest};
    op.imageWidth = wSrc;
    op.imageHeight = hSrc;
    op.constantAlpha = ftn.SourceConstantAlpha;
    LONG stride = ((bm->width * bm->bpp + 31) / 32) * 4;
    int bytes = bm->bpp / 8;
    op.pixels.reserve((size_t)wSrc * hSrc * 4);
    for (int y = yoriginSrc; y < yoriginSrc + hSrc; ++y) {
        // Bottom-up bitmaps store row y at height - 1 - y. Example: with height 10, y = 0 reads
        // row 9.
        LONG row = bm->topDown ? y : bm->height - 1 - y;
        const BYTE *p = bm->bits.data() + (size_t)row * stride;
        for (int x = xoriginSrc; x < xoriginSrc + wSrc; ++x) {
            const BYTE *px = p + (size_t)x * bytes;
            // Without AC_SRC_ALPHA every pixel is recorded as opaque.
            BYTE a = (ftn.AlphaFormat & AC_SRC_ALPHA) ? px[3] : 255;
            op.pixels.insert(op.pixels.end(), {px[0], px[1], px[2], a});
        }
    }
    Record(hdcDest, std::move(op));
    return TRUE;
}

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint)
{
    if (!lpPaint || !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HDC dc = NewDc(hWnd, true);
    std::memset(lpPaint, 0, sizeof(*lpPaint));
    lpPaint->hdc = dc;
    // The whole client area is reported as needing paint.
    GetClientRect(hWnd, &lpPaint->rcPaint);
    return dc;
}

BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT *lpPaint)
{
    if (!lpPaint) return FALSE;
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(lpPaint->hdc);
    if (!d || d->hwnd != hWnd || !d->paint) return FALSE;
    // What the window last painted becomes this DC's operations, replacing the earlier record.
    G().lastPaint[hWnd] = std::move(d->ops);
    G().dcs.erase(lpPaint->hdc);
    return TRUE;
}

HDC WINAPI GetDC(HWND hWnd)
{
    if (!hWnd || !IsWindow(hWnd)) return nullptr;
    return NewDc(hWnd, false);
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hDC);
    // Only a non-paint DC of the same window is accepted. Its operations are appended to the
    // window's last paint record.
    if (!d || d->hwnd != hWnd || d->paint) return 0;
    auto &rec = G().lastPaint[hWnd];
    for (auto &op : d->ops) rec.push_back(std::move(op));
    G().dcs.erase(hDC);
    return 1;
}

BOOL WINAPI FillRect(HDC hDC, const RECT *lprc, HBRUSH hbr)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hDC);
    // A system colour index plus one stands for that colour's brush, as in a window class.
    GdiObject *b = Obj(hbr);
    // Example: (HBRUSH)(COLOR_WINDOW + 1) becomes Stock(0x100 + COLOR_WINDOW), the system
    // window-colour brush.
    if (!b && (uintptr_t)hbr > 0 && (uintptr_t)hbr <= 31) b = Obj(Stock(0x100 + (int)(uintptr_t)hbr - 1));
    if (!d || !lprc || !b || b->type != OBJ_BRUSH) return FALSE;
    DrawOp op;
    op.kind = DrawOp::Kind::Fill;
    op.rect = *lprc;
    op.color = b->color;
    Record(hDC, std::move(op));
    return TRUE;
}

BOOL WINAPI DrawFocusRect(HDC hDC, const RECT *lprc)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (!Dc(hDC) || !lprc) return FALSE;
    DrawOp op;
    op.kind = DrawOp::Kind::FocusRect;
    op.rect = *lprc;
    Record(hDC, std::move(op));
    return TRUE;
}

int WINAPI DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DcRec *d = Dc(hdc);
    if (!d || !lpchText || !lprc) return 0;
    // A negative count means the text ends at its terminator.
    std::u16string raw = cchText < 0 ? std::u16string(lpchText) : std::u16string(lpchText, (size_t)cchText);
    std::vector<size_t> marked;
    std::u16string shown = ShownText(raw, format, &marked);
    LOGFONTW f = FontOf(d->font);
    int h = LineHeight(f);
    // Measures a single line without recording anything. Example: "&OK" in a -16 font gives width
    // 2 × 8 = 16 and height 20.
    if (format & DT_CALCRECT) {
        lprc->right = lprc->left + (LONG)shown.size() * CharWidth(f);
        lprc->bottom = lprc->top + h;
        return h;
    }
    DrawOp op;
    op.kind = DrawOp::Kind::Text;
    op.rect = *lprc;
    op.color = d->textColor;
    op.background = d->bkColor;
    op.text = shown;
    op.mnemonics = std::move(marked);
    op.format = format;
    op.font = f;
    Record(hdc, std::move(op));
    return h;
}

BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (!Dc(hDC) || !hIcon) return FALSE;
    DrawOp op;
    op.kind = DrawOp::Kind::Icon;
    auto it = G().iconObjects.find(hIcon);
    // An icon handle with no stored image is recorded as a 32 × 32 operation with no pixels.
    LONG w = 32, h = 32;
    if (it != G().iconObjects.end()) {
        w = it->second->width;
        h = it->second->height;
        op.pixels = it->second->pixels;
    }
    op.rect = RECT{X, Y, X + w, Y + h};
    op.imageWidth = w;
    op.imageHeight = h;
    Record(hDC, std::move(op));
    return TRUE;
}

}  // extern "C"
