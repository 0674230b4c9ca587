// The window hierarchy (parents, children, geometry, enabling, focus), painting entry points,
// dialogs from templates with their modal loop and keyboard interface, and the face tests use to
// read windows and give input.
#include <algorithm>
#include <cstring>

#include "commctrl.h"
#include "win32/gui_internal.h"
#include "winresrc.h"

namespace standin::win32 {

namespace {

// Dialog base units of "MS Shell Dlg" 8 points at 96 DPI.
constexpr int kBaseX = 6, kBaseY = 13;
// Frame of a captioned top-level window.
constexpr int kFrame = 3, kCaption = 23;

// Set by CreateFromTemplate only around its CreateWindowExW call, so DialogProc can record the
// dialog procedure on WM_NCCREATE, before any later creation message arrives. Being thread_local
// keeps dialogs created at the same time on different threads apart.
thread_local DLGPROC t_creatingDialogProc = nullptr;

LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// Keys are lower-case names looked up by FindSystemClass. Each maps to a class record whose
// procedure handles that system class, and "#32770" goes to DialogProc.
const std::map<std::u16string, WindowClass> &SystemClasses()
{
    static const std::map<std::u16string, WindowClass> classes = {
        {u"#32770", {u"#32770", DialogProc, nullptr, 0}},
        {u"listbox", {u"ListBox", ListBoxProc, nullptr, 0}},
        {u"combobox", {u"ComboBox", ComboBoxProc, nullptr, 0}},
        {u"msctls_trackbar32", {u"msctls_trackbar32", TrackbarProc, nullptr, 0}},
        {u"static", {u"Static", StaticProc, nullptr, 0}},
        {u"button", {u"Button", ButtonProc, nullptr, 0}},
    };
    return classes;
}

// Returns null for any window without a dialog record, so callers use it both as a lookup and as
// the is-a-dialog test. It does not lock, so callers hold S().lock.
DialogRec *Dialog(HWND h)
{
    auto &d = G().dialogs;
    auto it = d.find(h);
    return it == d.end() ? nullptr : &it->second;
}

// Lists only direct WS_CHILD children, so a top-level window whose parent field names `parent` is
// left out. It locks on its own and returns a copy, so callers may send messages while walking the
// result.
std::vector<HWND> Children(HWND parent)
{
    std::vector<HWND> out;
    std::lock_guard<std::recursive_mutex> g(S().lock);
    for (auto &kv : S().windows)
        if (kv.second->parent == parent && (kv.second->style & WS_CHILD)) out.push_back(kv.first);
    return out;  // handles grow, so this is creation order
}

// Checks the window's own enabled flag, not its ancestors'. An unknown handle is never a tab stop.
bool IsTabStop(HWND h)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(h);
    return w && (w->style & WS_TABSTOP) && w->visible && w->enabled;
}

// When `from` is not a child, start is the last index, so with four children the loop probes
// 0,1,2,3 and returns the first tab stop in creation order. With `backwards` the list is reversed
// first, so the same walk runs the other way. When `from` is a child, probing starts just after it
// and wraps, ending on `from` itself, so a lone tab stop returns itself.
HWND NextTabStop(HWND dlg, HWND from, bool backwards)
{
    std::vector<HWND> kids = Children(dlg);
    if (kids.empty()) return nullptr;
    if (backwards) std::reverse(kids.begin(), kids.end());
    auto it = std::find(kids.begin(), kids.end(), from);
    size_t start = it == kids.end() ? kids.size() - 1 : (size_t)(it - kids.begin());
    for (size_t i = 1; i <= kids.size(); ++i) {
        HWND c = kids[(start + i) % kids.size()];
        if (IsTabStop(c)) return c;
    }
    return nullptr;
}

// Without a typeface or DS_SETFONT the stock GUI font is used. Otherwise points become pixels at
// 96 DPI: 8 points gives -MulDiv(8,96,72) = -11. The negative height asks for character height
// rather than cell height.
HFONT DialogFont(const RCDIALOG *t)
{
    if (!t->typeface || !(t->style & DS_SETFONT)) return StockGuiFont();
    LOGFONTW lf{};
    lf.lfHeight = -MulDiv(t->pointSize, 96, 72);
    lf.lfWeight = t->weight;
    lf.lfItalic = t->italic;
    lf.lfCharSet = t->charSet;
    // The face name is cut to LF_FACESIZE-1 characters. lf was zero-initialised, so the last slot
    // keeps the terminator.
    size_t n = std::min<size_t>(wcslen(t->typeface), LF_FACESIZE - 1);
    std::copy(t->typeface, t->typeface + n, lf.lfFaceName);
    return CreateFontIndirectW(&lf);
}

// Returns null when the resource is missing or too short, or when any window fails to be created.
// On success the dialog exists hidden and has already received WM_INITDIALOG.
HWND CreateFromTemplate(HINSTANCE inst, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param)
{
    HRSRC res = FindResourceW(inst, name, RT_DIALOG);
    if (!res) return nullptr;
    auto *t = static_cast<const RCDIALOG *>(LockResource(LoadResource(inst, res)));
    if (!t || SizeofResource(inst, res) < sizeof(RCDIALOG)) {
        Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Dialog units become pixels, x by kBaseX/4 and y by kBaseY/8. A 200x100 template gives
    // 300x163, since 1300/8 = 162.5 rounds up. A full caption adds 6 to the width and 29 to the
    // height, giving 306x192, and ClientRectOf takes the same amounts back off.
    int cw = MulDiv(t->cx, kBaseX, 4), ch = MulDiv(t->cy, kBaseY, 8);
    bool captioned = (t->style & WS_CAPTION) == WS_CAPTION;
    int w = cw + (captioned ? 2 * kFrame : 0), h = ch + (captioned ? 2 * kFrame + kCaption : 0);
    // Cleared right after the call, so a later dialog-class window created on this thread does not
    // inherit the procedure.
    t_creatingDialogProc = proc;
    // WS_VISIBLE is stripped so the dialog stays hidden while controls are added and WM_INITDIALOG
    // runs. CreateDialogParamW re-reads the template to honour the flag; DialogBoxParamW shows the
    // dialog regardless.
    HWND dlg = CreateWindowExW(t->exStyle, u"#32770", t->caption, t->style & ~(DWORD)WS_VISIBLE, 100 + t->x, 100 + t->y,
                               w, h, owner, nullptr, inst, nullptr);
    t_creatingDialogProc = nullptr;
    if (!dlg) return nullptr;
    // The font goes to two places: the DialogRec, which DialogDefault's WM_GETFONT reads, and the
    // fonts map, which GuiDefault and DescribeWindow read.
    HFONT font = DialogFont(t);
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        if (DialogRec *d = Dialog(dlg)) d->font = font;
        G().fonts[dlg] = font;
    }
    // Each control is forced to WS_CHILD and placed in the dialog's client area with the same unit
    // conversion. Its id travels in the menu argument.
    for (WORD i = 0; i < t->itemCount; ++i) {
        const RCDLGITEM &it = t->items[i];
        HWND c = CreateWindowExW(it.exStyle, it.className, it.text ? it.text : u"", it.style | WS_CHILD,
                                 MulDiv(it.x, kBaseX, 4), MulDiv(it.y, kBaseY, 8), MulDiv(it.cx, kBaseX, 4),
                                 MulDiv(it.cy, kBaseY, 8), dlg, (HMENU)(ULONG_PTR)it.id, inst, nullptr);
        if (!c) {
            // DestroyWindow may overwrite the last error, so the control's creation error is saved
            // and restored for the caller.
            DWORD e = GetLastError();
            DestroyWindow(dlg);
            SetLastError(e);
            return nullptr;
        }
        SendMessageW(c, WM_SETFONT, (WPARAM)font, FALSE);
    }
    // The first tab stop in creation order goes in WM_INITDIALOG's wParam. Focus is set only when
    // the procedure returns nonzero and the dialog still exists, because the procedure may destroy
    // it or set focus itself and return zero.
    HWND first = NextTabStop(dlg, nullptr, false);
    if (SendMessageW(dlg, WM_INITDIALOG, (WPARAM)first, param) && IsWindow(dlg) && first) SetFocus(first);
    return dlg;
}

// A dialog whose record is gone counts as ended, so the modal loop also exits when the dialog is
// destroyed rather than ended.
bool Ended(HWND dlg)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    DialogRec *d = Dialog(dlg);
    return !d || d->ended;
}

// The dialog manager's default handling (DefDlgProc without the dialog procedure).
LRESULT DialogDefault(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CLOSE:
        // Closing becomes a posted IDCANCEL command whose lParam is the Cancel button, or null if
        // there is none. It therefore acts like pressing Cancel once the queue is pumped.
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), (LPARAM)GetDlgItem(hwnd, IDCANCEL));
        return 0;
    // Erasing is reported as done because WM_PAINT fills the whole update rect with the
    // button-face colour.
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        FillRect(dc, &ps.rcPaint, GetSysColorBrush(COLOR_BTNFACE));
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Reads the dialog record's font, not the fonts map that GuiDefault uses.
    case WM_GETFONT: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        DialogRec *d = Dialog(hwnd);
        return d ? (LRESULT)d->font : 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// Creates the dialog record on WM_NCCREATE from t_creatingDialogProc. It looks the procedure up
// under the lock but calls it outside the lock.
LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    DLGPROC proc = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        if (msg == WM_NCCREATE) G().dialogs[hwnd].proc = t_creatingDialogProc;
        if (DialogRec *d = Dialog(hwnd)) proc = d->proc;
    }
    if (proc) {
        INT_PTR r = proc(hwnd, msg, wp, lp);
        // For these four messages, a nonzero procedure result is itself the answer. For any other
        // message, nonzero means handled, and the answer is the value stored with DWLP_MSGRESULT.
        // Zero falls through to default handling, except WM_INITDIALOG, which then returns 0 so
        // CreateFromTemplate does not move focus.
        switch (msg) {
        case WM_INITDIALOG:
        case WM_QUERYDRAGICON:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSTATIC:
            if (r) return r;
            break;
        default:
            if (r) {
                std::lock_guard<std::recursive_mutex> g(S().lock);
                DialogRec *d = Dialog(hwnd);
                return d ? d->msgResult : 0;
            }
        }
        if (msg == WM_INITDIALOG) return 0;
    }
    // With no procedure, WM_INITDIALOG answers TRUE, so the first tab stop gets focus.
    if (msg == WM_INITDIALOG) return TRUE;
    return DialogDefault(hwnd, msg, wp, lp);
}

}  // namespace

// Creates the GUI state lazily on first use, under the lock, and keeps it in the shared State.
GuiState &G()
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!s.gui) s.gui = std::make_shared<GuiState>();
    return *static_cast<GuiState *>(s.gui.get());
}

// Does not lock; callers hold S().lock for as long as they use the record.
WindowRec *Win(HWND h)
{
    auto &w = S().windows;
    auto it = w.find(h);
    return it == w.end() ? nullptr : it->second.get();
}

// Expects the name already lower-cased. Returns null for classes that are not system classes.
const WindowClass *FindSystemClass(const std::u16string &lowerName)
{
    auto &c = SystemClasses();
    auto it = c.find(lowerName);
    return it == c.end() ? nullptr : &it->second;
}

// Walks up parent links while each window is WS_CHILD, so the walk stops at the first top-level
// window and that window's parent field is never treated as an ancestor. A window counts as its
// own descendant here; IsChild excludes that case.
bool IsDescendant(HWND ancestor, HWND hwnd)
{
    for (WindowRec *w = Win(hwnd); w; w = Win(w->parent)) {
        if (w->hwnd == ancestor) return true;
        if (!(w->style & WS_CHILD)) return false;
    }
    return false;
}

// False when any window from h up to its top-level window is disabled, and false for an unknown
// handle. The walk climbs only through WS_CHILD links.
bool EnabledChain(HWND h)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    for (WindowRec *w = Win(h); w; w = (w->style & WS_CHILD) ? Win(w->parent) : nullptr)
        if (!w->enabled) return false;
    return Win(h) != nullptr;
}

// Drops every per-window entry of a destroyed window, including any thread's focus that pointed at
// it, so later lookups never return the dead handle. GDI objects, DCs and icon objects are keyed
// by other handles and stay.
void GuiWindowGone(HWND hwnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    GuiState &gs = G();
    for (auto it = gs.focus.begin(); it != gs.focus.end();)
        it = it->second == hwnd ? gs.focus.erase(it) : std::next(it);
    gs.dialogs.erase(hwnd);
    gs.controls.erase(hwnd);
    gs.fonts.erase(hwnd);
    gs.icons[0].erase(hwnd);
    gs.icons[1].erase(hwnd);
    gs.invalidations.erase(hwnd);
    gs.lastPaint.erase(hwnd);
}

// Returns false for a window that is not a dialog, or for an index other than these three. The old
// value is written to *out before the optional set, so a set also returns the previous value.
// DWLP_DLGPROC swaps the procedure DialogProc calls next.
bool DialogLong(HWND hwnd, int index, bool set, LONG_PTR value, LONG_PTR *out)
{
    DialogRec *d = Dialog(hwnd);
    if (!d) return false;
    LONG_PTR *slot;
    switch (index) {
    case DWLP_MSGRESULT:
        slot = &d->msgResult;
        break;
    case DWLP_DLGPROC:
        slot = (LONG_PTR *)&d->proc;
        break;
    case DWLP_USER:
        slot = &d->user;
        break;
    default:
        return false;
    }
    *out = *slot;
    if (set) *slot = value;
    return true;
}

// Subtracts one border, chosen in priority order: the caption frame for a captioned top-level
// window (3 per side plus 23), else a client edge of 2 per side, else a 1-pixel border. A 306x192
// captioned window gives 300x163. Negative sizes clamp to 0.
RECT ClientRectOf(WindowRec &w)
{
    LONG cw = w.rect.right - w.rect.left, ch = w.rect.bottom - w.rect.top;
    if (!(w.style & WS_CHILD) && (w.style & WS_CAPTION) == WS_CAPTION) {
        cw -= 2 * kFrame;
        ch -= 2 * kFrame + kCaption;
    } else if (w.exStyle & WS_EX_CLIENTEDGE) {
        cw -= 4, ch -= 4;
    } else if (w.style & WS_BORDER) {
        cw -= 2, ch -= 2;
    }
    return RECT{0, 0, std::max<LONG>(cw, 0), std::max<LONG>(ch, 0)};
}

// Child rects are relative to the parent's client area, so the origin sums each rect's top-left
// plus its border inset up the WS_CHILD chain. The chain ends with the top-level window, whose
// rect is in screen coordinates. A captioned top-level window at (100,100) has origin (103,126); a
// borderless child at (10,20) inside it has origin (113,146).
POINT ClientOrigin(HWND h)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    POINT p{0, 0};
    for (WindowRec *w = Win(h); w; w = (w->style & WS_CHILD) ? Win(w->parent) : nullptr) {
        p.x += w->rect.left;
        p.y += w->rect.top;
        if (!(w->style & WS_CHILD) && (w->style & WS_CAPTION) == WS_CAPTION) {
            p.x += kFrame;
            p.y += kFrame + kCaption;
        } else if (w->exStyle & WS_EX_CLIENTEDGE) {
            p.x += 2, p.y += 2;
        } else if (w->style & WS_BORDER) {
            p.x += 1, p.y += 1;
        }
    }
    return p;
}

void PostInput(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { PostMessageW(hwnd, msg, wp, lp); }

// Fixed row height in pixels; the test helpers below compute click positions from it.
int ListItemHeight() { return 16; }

// Returns false for messages it leaves to the caller; otherwise *result holds the answer.
bool GuiDefault(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT *result)
{
    switch (msg) {
    // The length counts UTF-16 units of the title, and is 0 for an unknown window.
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        WindowRec *w = Win(hwnd);
        *result = w ? (LRESULT)w->title.size() : 0;
        return true;
    }
    case WM_GETTEXT:
        *result = GetWindowTextW(hwnd, (LPWSTR)lp, (int)wp);
        return true;
    case WM_SETTEXT:
        *result = SetWindowTextW(hwnd, (LPCWSTR)lp);
        return true;
    // lParam is the redraw flag: nonzero counts one invalidation, while zero only records the
    // font.
    case WM_SETFONT: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        G().fonts[hwnd] = (HFONT)wp;
        G().invalidations[hwnd] += lp ? 1 : 0;
        *result = 0;
        return true;
    }
    case WM_GETFONT: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        auto it = G().fonts.find(hwnd);
        *result = it == G().fonts.end() ? 0 : (LRESULT)it->second;
        return true;
    }
    // ICON_BIG goes to the second map and any other wParam to the small one. The previous icon, or
    // null, is returned.
    case WM_SETICON: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        auto &m = G().icons[wp == ICON_BIG ? 1 : 0];
        HICON old = m.count(hwnd) ? m[hwnd] : nullptr;
        m[hwnd] = (HICON)lp;
        *result = (LRESULT)old;
        return true;
    }
    // Begins and ends painting without drawing anything, which validates the window.
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        *result = 0;
        return true;
    }
    case WM_ERASEBKGND:
    case WM_ICONERASEBKGND:
        *result = 1;
        return true;
    case WM_GETDLGCODE:
    case WM_QUERYDRAGICON:
        *result = 0;
        return true;
    // Only close, minimize and restore act, compared after masking off wParam's low bits. Close is
    // sent as WM_CLOSE synchronously.
    case WM_SYSCOMMAND:
        if ((wp & 0xFFF0) == SC_CLOSE) SendMessageW(hwnd, WM_CLOSE, 0, 0);
        if ((wp & 0xFFF0) == SC_MINIMIZE) ShowWindow(hwnd, SW_MINIMIZE);
        if ((wp & 0xFFF0) == SC_RESTORE) ShowWindow(hwnd, SW_RESTORE);
        *result = 0;
        return true;
    default:
        return false;
    }
}

}  // namespace standin::win32

// ---- the face tests use ----
namespace standin {
using namespace win32;

std::vector<HWND> ChildWindows(HWND parent) { return Children(parent); }

// Snapshot taken under the lock. An unknown handle gives a default WindowInfo with no hwnd.
// focused is true only when the owning thread's focus entry is this window. List and range fields
// are filled only for windows with a ControlState.
WindowInfo DescribeWindow(HWND hwnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowInfo info;
    WindowRec *w = Win(hwnd);
    if (!w) return info;
    info.hwnd = hwnd;
    info.id = (int)w->id;
    info.className = w->className;
    info.text = w->title;
    info.style = w->style;
    info.visible = w->visible;
    info.enabled = w->enabled;
    info.focused = G().focus.count(w->threadId) && G().focus[w->threadId] == hwnd;
    info.rect = w->rect;
    auto f = G().fonts.find(hwnd);
    info.font = FontOf(f == G().fonts.end() ? nullptr : f->second);
    auto c = G().controls.find(hwnd);
    if (c != G().controls.end()) {
        for (auto &i : c->second.items) {
            info.items.push_back(i.text);
            info.itemData.push_back(i.data);
        }
        info.selection = c->second.selection;
        info.rangeMin = c->second.rangeMin;
        info.rangeMax = c->second.rangeMax;
        info.position = c->second.position;
    }
    auto inv = G().invalidations.find(hwnd);
    info.invalidations = inv == G().invalidations.end() ? 0 : inv->second;
    return info;
}

// Sends WM_PAINT and waits with no timeout until it is handled. It then returns a copy of the
// drawing list lastPaint holds for the window, or an empty list.
std::vector<DrawOp> PaintWindow(HWND hwnd)
{
    bool timedOut;
    SendMessageInternal(hwnd, WM_PAINT, 0, 0, INFINITE, &timedOut);
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto it = G().lastPaint.find(hwnd);
    return it == G().lastPaint.end() ? std::vector<DrawOp>{} : it->second;
}

// Both messages are posted, so the click takes effect only when the window's thread pumps its
// queue. x and y are client coordinates packed into lParam.
void ClickAt(HWND hwnd, int x, int y)
{
    PostInput(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    PostInput(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

// Posts a key-down and key-up pair. As with ClickAt, nothing happens until the queue is pumped.
void PressKey(HWND hwnd, UINT vk)
{
    PostInput(hwnd, WM_KEYDOWN, vk, 1);
    PostInput(hwnd, WM_KEYUP, vk, (LPARAM)0xC0000001);
}

// Clicks 4 pixels in, at the middle of the row: index 2 with 16-pixel rows gives y = 40.
void ClickListItem(HWND listBox, int index)
{
    int h = ListItemHeight();
    ClickAt(listBox, 4, index * h + h / 2);
}

// Both clicks are posted together. The second lands below the box's client area, where the open
// list's rows begin. With a 20-pixel client height and index 1, the item click is at y = 20 + 16 +
// 8 = 44.
void ChooseComboItem(HWND comboBox, int index)
{
    RECT r;
    GetClientRect(comboBox, &r);
    int h = ListItemHeight();
    ClickAt(comboBox, 4, 4);                                     // opens the list
    ClickAt(comboBox, 4, (int)r.bottom + index * h + h / 2);     // the item, below the box
}

// Reads the range and current position synchronously, then posts a drag: press on the current
// thumb, move halfway, move to the target, release.
void DragTrackbarThumb(HWND trackbar, int position)
{
    RECT r;
    GetClientRect(trackbar, &r);
    int lo = (int)SendMessageW(trackbar, TBM_GETRANGEMIN, 0, 0), hi = (int)SendMessageW(trackbar, TBM_GETRANGEMAX, 0, 0);
    int pos = (int)SendMessageW(trackbar, TBM_GETPOS, 0, 0);
    // Maps a position linearly onto the client width minus a 10-pixel margin on each side. With
    // right = 120 and range 0..100, position 50 gives 10 + 50*100/100 = 60. An empty or inverted
    // range puts every position at the left margin.
    auto xOf = [&](int p) {
        int margin = 10, span = std::max<int>((int)r.right - 2 * margin, 1);
        return hi > lo ? margin + (p - lo) * span / (hi - lo) : margin;
    };
    int y = (int)r.bottom / 2;
    PostInput(trackbar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(xOf(pos), y));
    PostInput(trackbar, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM((xOf(pos) + xOf(position)) / 2, y));
    PostInput(trackbar, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(xOf(position), y));
    PostInput(trackbar, WM_LBUTTONUP, 0, MAKELPARAM(xOf(position), y));
}

}  // namespace standin

using namespace standin;
using namespace standin::win32;

extern "C" {

// Returns the stored parent field as is, for child and top-level windows alike.
HWND WINAPI GetParent(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(hWnd);
    if (!w) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return w->parent;
}

// The flags argument is ignored. It climbs WS_CHILD links to the top-level window and stops early
// if a parent record is gone.
HWND WINAPI GetAncestor(HWND hwnd, UINT)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(hwnd);
    while (w && (w->style & WS_CHILD) && Win(w->parent)) w = Win(w->parent);
    return w ? w->hwnd : nullptr;
}

// TRUE only for a strict descendant through WS_CHILD links; a window is not its own child.
BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return hWndParent != hWnd && IsDescendant(hWndParent, hWnd) ? TRUE : FALSE;
}

// Searches only direct WS_CHILD children and returns the first match in handle order. Sets
// ERROR_CONTROL_ID_NOT_FOUND when no child has the id.
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (!Win(hDlg)) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    for (auto &kv : S().windows)
        if (kv.second->parent == hDlg && (kv.second->style & WS_CHILD) && kv.second->id == nIDDlgItem) return kv.first;
    Fail(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

// 0 for an unknown handle or a top-level window.
int WINAPI GetDlgCtrlID(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(hWnd);
    return w && (w->style & WS_CHILD) ? (int)w->id : 0;
}

// Returns 0 when the control is missing, with GetDlgItem's error left set.
LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND c = GetDlgItem(hDlg, nIDDlgItem);
    return c ? SendMessageW(c, Msg, wParam, lParam) : 0;
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString)
{
    HWND c = GetDlgItem(hDlg, nIDDlgItem);
    return c ? SetWindowTextW(c, lpString) : FALSE;
}

// When the control is missing, an empty string is written if the buffer has room.
UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax)
{
    HWND c = GetDlgItem(hDlg, nIDDlgItem);
    if (!c) {
        if (lpString && cchMax > 0) lpString[0] = 0;
        return 0;
    }
    return (UINT)GetWindowTextW(c, lpString, cchMax);
}

// Returns TRUE when the window was disabled before and FALSE when it was enabled. When the state
// does not change, nothing else happens: no WM_ENABLE and no invalidation.
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable)
{
    bool was;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        WindowRec *w = Win(hWnd);
        if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        was = w->enabled;
        w->enabled = bEnable != FALSE;
        if (was == w->enabled) return was ? FALSE : TRUE;
        // A window that is disabled loses the focus, and so do its children.
        if (!w->enabled) {
            // The focus entry is erased without WM_KILLFOCUS when it is the window itself or any
            // window under it.
            auto it = G().focus.find(w->threadId);
            if (it != G().focus.end() && IsDescendant(hWnd, it->second)) G().focus.erase(it);
        }
        G().invalidations[hWnd]++;
    }
    // Sent after the lock is released, so the window procedure can call back in.
    SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return was ? FALSE : TRUE;
}

// Checks the window's own flag only; a control inside a disabled dialog still reports enabled,
// while EnabledChain covers the ancestors.
BOOL WINAPI IsWindowEnabled(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(hWnd);
    return w && w->enabled ? TRUE : FALSE;
}

// Focus is kept per thread, and only a window of the calling thread may take it. Setting the
// already-focused window returns at once with no messages, and null clears the focus. WM_KILLFOCUS
// and then WM_SETFOCUS are sent outside the lock; the first is skipped if the old window is gone.
HWND WINAPI SetFocus(HWND hWnd)
{
    DWORD tid = GetCurrentThreadId();
    HWND old = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        auto it = G().focus.find(tid);
        old = it == G().focus.end() ? nullptr : it->second;
        if (hWnd) {
            WindowRec *w = Win(hWnd);
            if (!w) {
                Fail(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            if (w->threadId != tid) {
                Fail(ERROR_WINDOW_OF_OTHER_THREAD);
                return nullptr;
            }
        }
        if (old == hWnd) return old;
        if (hWnd)
            G().focus[tid] = hWnd;
        else
            G().focus.erase(tid);
    }
    if (old && IsWindow(old)) SendMessageW(old, WM_KILLFOCUS, (WPARAM)hWnd, 0);
    if (hWnd) SendMessageW(hWnd, WM_SETFOCUS, (WPARAM)old, 0);
    return old;
}

HWND WINAPI GetFocus(void)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto it = G().focus.find(GetCurrentThreadId());
    return it == G().focus.end() ? nullptr : it->second;
}

// The active window is the top-level ancestor of the focused window, so no focus means no active
// window.
HWND WINAPI GetActiveWindow(void)
{
    HWND f = GetFocus();
    return f ? GetAncestor(f, 2) : nullptr;
}

int WINAPI GetWindowTextLengthW(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(hWnd);
    if (!w) return (int)Fail(ERROR_INVALID_WINDOW_HANDLE);
    return (int)w->title.size();
}

// The client rect is in the window's own coordinates, so left and top are always 0.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(hWnd);
    if (!w || !lpRect) return Fail(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    *lpRect = ClientRectOf(*w);
    return TRUE;
}

// A child's stored rect is relative to its parent's client area; adding the parent's client origin
// gives screen coordinates. Top-level rects are already in screen coordinates.
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(hWnd);
    if (!w || !lpRect) return Fail(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    RECT r = w->rect;
    if ((w->style & WS_CHILD) && Win(w->parent)) {
        POINT o = ClientOrigin(w->parent);
        OffsetRect(&r, o.x, o.y);
    }
    *lpRect = r;
    return TRUE;
}

// Both conversions shift the point by the window's client origin in screen coordinates.
BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint)
{
    if (!IsWindow(hWnd) || !lpPoint) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    POINT o = ClientOrigin(hWnd);
    lpPoint->x -= o.x;
    lpPoint->y -= o.y;
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint)
{
    if (!IsWindow(hWnd) || !lpPoint) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    POINT o = ClientOrigin(hWnd);
    lpPoint->x += o.x;
    lpPoint->y += o.y;
    return TRUE;
}

// A null window uses origin (0,0). From the child with origin (113,146) to its top-level window
// with origin (103,126), every point moves by (10,20). The return value packs dx in the low word
// and dy in the high word as 16-bit values.
int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints)
{
    POINT a = hWndFrom ? ClientOrigin(hWndFrom) : POINT{0, 0};
    POINT b = hWndTo ? ClientOrigin(hWndTo) : POINT{0, 0};
    LONG dx = a.x - b.x, dy = a.y - b.y;
    for (UINT i = 0; i < cPoints; ++i) {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    return MAKELONG((WORD)(short)dx, (WORD)(short)dy);
}

// Stores the rect as given, in parent-client coordinates for a child. bRepaint counts one
// invalidation.
BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(hWnd);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    w->rect = RECT{X, Y, X + nWidth, Y + nHeight};
    if (bRepaint) G().invalidations[hWnd]++;
    return TRUE;
}

// The insert-after window is ignored. A move shifts the rect and keeps its size, and the size is
// then applied from the new top-left. Of the other flags, only SWP_SHOWWINDOW acts, showing the
// window without activation after the lock is released.
BOOL WINAPI SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags)
{
    RECT r;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        WindowRec *w = Win(hWnd);
        if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        r = w->rect;
        if (!(uFlags & SWP_NOMOVE)) OffsetRect(&r, X - r.left, Y - r.top);
        if (!(uFlags & SWP_NOSIZE)) {
            r.right = r.left + cx;
            r.bottom = r.top + cy;
        }
        w->rect = r;
    }
    if (uFlags & SWP_SHOWWINDOW) ShowWindow(hWnd, SW_SHOWNOACTIVATE);
    return TRUE;
}

// Regions are not tracked: each call adds one to the window's invalidation count, which tests read
// through DescribeWindow. A null window is accepted and changes nothing.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *, BOOL)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (!hWnd) return TRUE;
    if (!Win(hWnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    G().invalidations[hWnd]++;
    return TRUE;
}

// Only checks the handle; no paint is forced.
BOOL WINAPI UpdateWindow(HWND hWnd) { return IsWindow(hWnd) ? TRUE : Fail(ERROR_INVALID_WINDOW_HANDLE); }

// Flags and region are ignored; the call counts as one invalidation.
BOOL WINAPI RedrawWindow(HWND hWnd, const RECT *lprcUpdate, void *, UINT)
{
    return InvalidateRect(hWnd, lprcUpdate, TRUE);
}

// Only messages for the dialog or a window under it are taken. Each such message that is not
// handled as a key below is translated and dispatched here and reports TRUE, so the modal loop's
// own dispatch runs only for messages outside the dialog.
BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg)
{
    if (!hDlg || !lpMsg) return FALSE;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        if (!Win(hDlg) || !lpMsg->hwnd || !IsDescendant(hDlg, lpMsg->hwnd)) return FALSE;
    }
    if (lpMsg->message == WM_KEYDOWN) {
        // The target control's WM_GETDLGCODE decides whether it keeps Enter and Tab for itself.
        // Escape always becomes IDCANCEL, sent at once.
        LRESULT code = SendMessageW(lpMsg->hwnd, WM_GETDLGCODE, lpMsg->wParam, (LPARAM)lpMsg);
        switch (lpMsg->wParam) {
        case VK_ESCAPE:
            SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), (LPARAM)GetDlgItem(hDlg, IDCANCEL));
            return TRUE;
        case VK_RETURN:
            if (code & DLGC_WANTALLKEYS) break;
            SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, 0), (LPARAM)GetDlgItem(hDlg, IDOK));
            return TRUE;
        case VK_TAB:
            if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
            // Tab moves forward from the focused window. With no focus, or focus outside the
            // dialog's children, the walk starts at the first child.
            if (HWND next = NextTabStop(hDlg, GetFocus(), false)) SetFocus(next);
            return TRUE;
        default:
            break;
        }
    }
    TranslateMessage(lpMsg);
    DispatchMessageW(lpMsg);
    return TRUE;
}

// Also returns null when the dialog was destroyed during WM_INITDIALOG. The template is looked up
// again because CreateFromTemplate strips WS_VISIBLE, and the dialog is shown only when the
// template has it.
HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    HWND dlg = CreateFromTemplate(hInstance, lpTemplateName, hWndParent, lpDialogFunc, dwInitParam);
    if (!dlg || !IsWindow(dlg)) return nullptr;
    HRSRC res = FindResourceW(hInstance, lpTemplateName, RT_DIALOG);
    auto *t = static_cast<const RCDIALOG *>(LockResource(LoadResource(hInstance, res)));
    if (t && (t->style & WS_VISIBLE)) ShowWindow(dlg, SW_SHOWNORMAL);
    return dlg;
}

// Returns -1 when creation fails. If the procedure ended the dialog during WM_INITDIALOG, the
// show, the owner disabling and the loop are all skipped. The owner is disabled only if it was
// enabled, and it is re-enabled after the loop.
INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    HWND dlg = CreateFromTemplate(hInstance, lpTemplateName, hWndParent, lpDialogFunc, dwInitParam);
    if (!dlg) return -1;
    bool ownerWasEnabled = hWndParent && IsWindowEnabled(hWndParent);
    if (!Ended(dlg)) {
        if (ownerWasEnabled) EnableWindow(hWndParent, FALSE);
        ShowWindow(dlg, SW_SHOWNORMAL);
        SetForegroundWindow(dlg);
        MSG msg;
        // Re-checked after each message; EndDialog's posted WM_NULL ensures GetMessageW returns.
        while (!Ended(dlg)) {
            if (!GetMessageW(&msg, nullptr, 0, 0)) {
                PostQuitMessage((int)msg.wParam);  // the outer loop sees it too
                break;
            }
            if (!IsDialogMessageW(dlg, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        if (ownerWasEnabled) EnableWindow(hWndParent, TRUE);
    }
    INT_PTR result;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        DialogRec *d = Dialog(dlg);
        // The result is EndDialog's value only if the dialog was ended; a dialog destroyed first,
        // or left by WM_QUIT, gives 0.
        result = d && d->ended ? d->result : 0;
    }
    // The dialog is destroyed here, since EndDialog only hides it.
    if (IsWindow(dlg)) DestroyWindow(dlg);
    return result;
}

// Only marks the record and hides the window; DialogBoxParamW sees the flag and destroys it.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        DialogRec *d = Dialog(hDlg);
        if (!d) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        d->ended = true;
        d->result = nResult;
    }
    ShowWindow(hDlg, SW_HIDE);
    PostMessageW(hDlg, WM_NULL, 0, 0);  // wakes the modal loop
    return TRUE;
}

LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return DialogDefault(hDlg, Msg, wParam, lParam);
}

// Uses the same conversion as templates: left 8 becomes 12 and top 8 becomes 13.
BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect)
{
    if (!IsWindow(hDlg) || !lpRect) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    lpRect->left = MulDiv(lpRect->left, kBaseX, 4);
    lpRect->right = MulDiv(lpRect->right, kBaseX, 4);
    lpRect->top = MulDiv(lpRect->top, kBaseY, 8);
    lpRect->bottom = MulDiv(lpRect->bottom, kBaseY, 8);
    return TRUE;
}

// Polls every millisecond. Idle means the process owns at least one window and every thread owning
// a window waits for input with empty posted and sent queues. A process without windows is never
// idle, so the call runs until the timeout. A missing or ended process gives WAIT_FAILED.
DWORD WINAPI WaitForInputIdle(HANDLE hProcess, DWORD dwMilliseconds)
{
    DWORD pid = GetProcessId(hProcess);
    if (!pid) return WAIT_FAILED;
    ULONGLONG start = GetTickCount64();
    for (;;) {
        bool idle = false, ended = false;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            Process *p = FindUserProcess(pid);
            ended = !p || UserProcessEnded(p);
            if (!ended) {
                // Idle: every thread of the process that owns a window waits for input with none queued.
                std::set<ThreadRec *> gui;
                for (auto &kv : S().windows)
                    if (kv.second->process->proc == p) gui.insert(kv.second->thread);
                idle = !gui.empty();
                for (ThreadRec *t : gui)
                    if (!t->waitingForInput || !t->posted.empty() || !t->sent.empty()) idle = false;
            }
        }
        if (ended) return WAIT_FAILED;
        if (idle) return 0;
        if (dwMilliseconds != INFINITE && GetTickCount64() - start >= dwMilliseconds) return WAIT_TIMEOUT;
        Sleep(1);
    }
}

BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy)
{
    if (!lprc) return FALSE;
    lprc->left += dx;
    lprc->right += dx;
    lprc->top += dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL WINAPI SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom)
{
    if (!lprc) return FALSE;
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

// Right and bottom edges are excluded: in {0,0,10,10}, (9,9) is inside and (10,5) is not.
BOOL WINAPI PtInRect(const RECT *lprc, POINT pt)
{
    return lprc && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top && pt.y < lprc->bottom;
}

// The product is formed in 64 bits and rounded half away from zero. MulDiv(7,6,4) = (42+2)/4 = 11,
// and MulDiv(-7,6,4) = (-42-2)/4 = -11. A zero denominator or a result outside 32 bits gives -1.
int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator)
{
    if (nDenominator == 0) return -1;
    long long v = (long long)nNumber * nNumerator;
    long long q = (v + ((v < 0) != (nDenominator < 0) ? -(long long)std::abs(nDenominator) / 2
                                                       : (long long)std::abs(nDenominator) / 2)) / nDenominator;
    if (q > INT32_MAX || q < INT32_MIN) return -1;
    return (int)q;
}

// Only checks the structure size; the control classes are already available from SystemClasses.
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX *picce)
{
    if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

}  // extern "C"
