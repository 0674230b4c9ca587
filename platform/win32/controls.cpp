// The standard controls a dialog template names: list box (plain and owner-drawn), drop-down list
// combo box, trackbar, static and group box. Their state answers the controls' messages; user input
// (mouse and keys taken from the queue) changes it and notifies the parent as Windows does, while
// the same change made by a message (LB_SETCURSEL, CB_SETCURSEL, TBM_SETPOS) notifies nobody.
#include <algorithm>

#include "commctrl.h"
#include "win32/gui_internal.h"

namespace standin::win32 {

namespace {

// operator[] creates a default ControlState for a handle seen for the first time; callers hold
// S().lock.
ControlState &Ctl(HWND h) { return G().controls[h]; }

struct Snapshot {
    HWND parent;
    int id;
    DWORD style;
};

Snapshot Info(HWND h)
{
    // The fields are copied under the lock so callers can send messages afterwards without holding
    // it. A destroyed window gives a null parent, and Notify and Scroll then send nothing.
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = Win(h);
    return w ? Snapshot{w->parent, (int)w->id, w->style} : Snapshot{nullptr, 0, 0};
}

void Notify(HWND h, WORD code)
{
    Snapshot s = Info(h);
    // WM_COMMAND carries the control id in the low word and the notification code in the high
    // word.
    if (s.parent) SendMessageW(s.parent, WM_COMMAND, MAKEWPARAM(s.id, code), (LPARAM)h);
}

void Scroll(HWND h, WORD code, int pos)
{
    Snapshot s = Info(h);
    // The position goes in the high word and is cut to 16 bits; the code goes in the low word.
    if (s.parent) SendMessageW(s.parent, WM_HSCROLL, MAKEWPARAM(code, (WORD)pos), (LPARAM)h);
}

LRESULT CopyItemText(const std::vector<ListItem> &items, WPARAM index, LPARAM buffer, int err)
{
    // Returns the text length without its terminator, or err when the index is out of range. With
    // a null buffer only the length is returned; a given buffer must hold length + 1 characters.
    if (index >= items.size()) return err;
    const std::u16string &t = items[index].text;
    if (buffer) {
        auto *out = (WCHAR *)buffer;
        std::copy(t.begin(), t.end(), out);
        out[t.size()] = 0;
    }
    return (LRESULT)t.size();
}

// Messages common to list and combo boxes, with their own numbers.
struct ListMessages {
    // Each field holds the message number one box kind uses for the same operation, so ListMessage
    // can serve list and combo boxes alike; err is that kind's failure result.
    UINT add, insert, del, reset, setSel, getSel, getText, getTextLen, getCount, getData, setData;
    int err;
};
constexpr ListMessages kListBox{LB_ADDSTRING, LB_INSERTSTRING, LB_DELETESTRING, LB_RESETCONTENT, LB_SETCURSEL,
                                LB_GETCURSEL, LB_GETTEXT,      LB_GETTEXTLEN,   LB_GETCOUNT,     LB_GETITEMDATA,
                                LB_SETITEMDATA, LB_ERR};
constexpr ListMessages kComboBox{CB_ADDSTRING, CB_INSERTSTRING, CB_DELETESTRING, CB_RESETCONTENT, CB_SETCURSEL,
                                 CB_GETCURSEL, CB_GETLBTEXT,    CB_GETLBTEXTLEN, CB_GETCOUNT,     CB_GETITEMDATA,
                                 CB_SETITEMDATA, CB_ERR};

bool ListMessage(HWND h, const ListMessages &m, UINT msg, WPARAM wp, LPARAM lp, LRESULT *r)
{
    // Handles the messages both box kinds share, under the lock. It returns false for any other
    // message so the window procedure goes on to its own switch; otherwise *r holds the result.
    std::lock_guard<std::recursive_mutex> g(S().lock);
    ControlState &c = Ctl(h);
    auto &items = c.items;
    if (msg == m.add || msg == m.insert) {
        // Add always appends, and insert with a negative index appends too. With 3 items, insert
        // at 3 appends, while insert at 5 fails with err.
        int at = msg == m.add || (int)wp < 0 ? (int)items.size() : (int)wp;
        if (at > (int)items.size()) {
            *r = m.err;
            return true;
        }
        items.insert(items.begin() + at, ListItem{lp ? std::u16string((const WCHAR *)lp) : u"", 0});
        // An insert at or before the selected row moves the selection down one, so the same item
        // stays selected. For example, selection 2 with an insert at 1 gives selection 3.
        if (c.selection >= at && msg == m.insert) c.selection++;
        // Every change to the contents or the selection increments this handle's count in
        // G().invalidations.
        G().invalidations[h]++;
        *r = at;
    } else if (msg == m.del) {
        if (wp >= items.size()) {
            *r = m.err;
            return true;
        }
        items.erase(items.begin() + wp);
        // Deleting the selected item clears the selection, and deleting one above it moves the
        // selection up. The result is the new item count.
        if (c.selection == (int)wp) c.selection = -1;
        else if (c.selection > (int)wp) c.selection--;
        G().invalidations[h]++;
        *r = (LRESULT)items.size();
    } else if (msg == m.reset) {
        items.clear();
        c.selection = -1;
        G().invalidations[h]++;
        *r = 0;
    } else if (msg == m.setSel) {
        int i = (int)wp;
        // Any index outside the list, -1 included, clears the selection and returns err.
        if (i < 0 || i >= (int)items.size()) {
            c.selection = -1;
            *r = i == -1 ? m.err : m.err;
        } else {
            c.selection = i;
            *r = i;
        }
        G().invalidations[h]++;
    } else if (msg == m.getSel) {
        *r = c.selection < 0 ? m.err : c.selection;
    } else if (msg == m.getText) {
        *r = CopyItemText(items, wp, lp, m.err);
    } else if (msg == m.getTextLen) {
        *r = CopyItemText(items, wp, 0, m.err);
    } else if (msg == m.getCount) {
        *r = (LRESULT)items.size();
    } else if (msg == m.getData) {
        *r = wp < items.size() ? (LRESULT)items[wp].data : m.err;
    } else if (msg == m.setData) {
        if (wp >= items.size()) {
            *r = m.err;
        } else {
            items[wp].data = (ULONG_PTR)lp;
            *r = 0;
        }
    } else {
        return false;
    }
    return true;
}

// Returns the font stored for this control, or the stock GUI font when none was set.
HFONT FontFor(HWND h)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto it = G().fonts.find(h);
    return it == G().fonts.end() ? StockGuiFont() : it->second;
}

bool Focused(HWND h) { return GetFocus() == h; }

// A click or key reaches a control only while it and its dialog are enabled.
bool TakesInput(HWND h) { return EnabledChain(h); }

// Moves a list selection by user input; notifies when it changed.
void UserSelect(HWND h, int index, WORD notifyCode, bool notifyStyle)
{
    // An index outside the list is ignored without notice. The notification is sent only after the
    // lock is released, only when the selection really changed, and only when notifyStyle is set.
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        ControlState &c = Ctl(h);
        if (index < 0 || index >= (int)c.items.size()) return;
        changed = c.selection != index;
        c.selection = index;
        G().invalidations[h]++;
    }
    if (changed && notifyStyle) Notify(h, notifyCode);
}

// Maps a navigation key to the target row, or -1 for any other key. With no selection (-1) and 4
// items, VK_UP and VK_DOWN both give 0; with selection 3, VK_DOWN stays at min(4,3)=3. On an empty
// list VK_END gives -1 and VK_DOWN gives 0, and UserSelect rejects 0 as out of range.
int KeyTarget(int sel, int count, WPARAM vk)
{
    switch (vk) {
    case VK_UP:
    case VK_LEFT:
        return std::max(sel - 1, 0);
    case VK_DOWN:
    case VK_RIGHT:
        return sel < 0 ? 0 : std::min(sel + 1, count - 1);
    case VK_HOME:
        return 0;
    case VK_END:
        return count - 1;
    default:
        return -1;
    }
}

// Draws the window title with the control's font inside the invalid rectangle. The text is gray
// when EnabledChain fails; static and button controls both paint through this.
void PaintText(HWND h, UINT format)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    std::u16string text;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        if (WindowRec *w = Win(h)) text = w->title;
    }
    HGDIOBJ old = SelectObject(dc, FontFor(h));
    SetTextColor(dc, GetSysColor(EnabledChain(h) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    RECT r = ps.rcPaint;
    if (!text.empty()) DrawTextW(dc, text.c_str(), -1, &r, format);
    // The previous font is put back before EndPaint releases the DC.
    SelectObject(dc, old);
    EndPaint(h, &ps);
}

}  // namespace

LRESULT CALLBACK ListBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT r;
    // Shared list messages are answered first; only the ones left over reach the switch below.
    if (ListMessage(h, kListBox, msg, wp, lp, &r)) return r;
    // One snapshot taken before the switch supplies the style, parent and id to every case.
    Snapshot s = Info(h);
    switch (msg) {
    case LB_GETITEMHEIGHT:
        return ListItemHeight();
    case LB_GETTOPINDEX:
        // Every item is laid out from the top with no scrolling, so the top index is always 0.
        return 0;
    case LB_GETSEL: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // Only one row can be selected, so LB_GETSEL returns 1 just for the selected index.
        return Ctl(h).selection == (int)wp ? 1 : 0;
    }
    case LB_GETITEMRECT: {
        RECT c;
        GetClientRect(h, &c);
        auto *out = (RECT *)lp;
        if (!out) return LB_ERR;
        *out = RECT{0, (LONG)wp * ListItemHeight(), c.right, ((LONG)wp + 1) * ListItemHeight()};
        return 0;
    }
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN: {
        if (!TakesInput(h)) return 0;
        SetFocus(h);
        // The row comes from the click's y: y 40 with height 16 gives row 2. Rows past the last
        // item are dropped in UserSelect.
        int index = GET_Y_LPARAM(lp) / ListItemHeight();
        UserSelect(h, index, LBN_SELCHANGE, (s.style & LBS_NOTIFY) != 0);
        return 0;
    }
    case WM_KEYDOWN: {
        if (!TakesInput(h)) return 0;
        int sel, count;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            sel = Ctl(h).selection;
            count = (int)Ctl(h).items.size();
        }
        int to = KeyTarget(sel, count, wp);
        if (to >= 0) UserSelect(h, to, LBN_SELCHANGE, (s.style & LBS_NOTIFY) != 0);
        return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // The control repaints when it gains or loses focus so the focus marking is drawn or
        // erased.
        InvalidateRect(h, nullptr, FALSE);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        FillRect(dc, &ps.rcPaint, GetSysColorBrush(COLOR_WINDOW));
        std::vector<ListItem> items;
        int sel;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            // Items and selection are copied under the lock so WM_DRAWITEM can go to the parent
            // without holding it.
            items = Ctl(h).items;
            sel = Ctl(h).selection;
        }
        bool focused = Focused(h);
        HGDIOBJ old = SelectObject(dc, FontFor(h));
        int ih = ListItemHeight();
        if (s.style & LBS_OWNERDRAWFIXED) {
            // The owner draws each item; an empty list that has the focus gets one focus-only call.
            auto draw = [&](UINT index, UINT action, UINT state, ULONG_PTR data) {
                // Index (UINT)-1, the focus-only call for an empty list, is given row 0's
                // rectangle.
                DRAWITEMSTRUCT dis{ODT_LISTBOX, (UINT)s.id, index, action, state, h, dc,
                                   RECT{0, (LONG)(index == (UINT)-1 ? 0 : index) * ih, ps.rcPaint.right,
                                        (LONG)((index == (UINT)-1 ? 0 : index) + 1) * ih},
                                   data};
                SendMessageW(s.parent, WM_DRAWITEM, (WPARAM)s.id, (LPARAM)&dis);
            };
            for (size_t i = 0; i < items.size(); ++i) {
                // ODS_FOCUS is set only on the selected row and only while the list has focus;
                // ODS_DISABLED follows EnabledChain for every row.
                UINT state = ((int)i == sel ? ODS_SELECTED : 0) | ((int)i == sel && focused ? ODS_FOCUS : 0) |
                             (EnabledChain(h) ? 0 : ODS_DISABLED);
                draw((UINT)i, ODA_DRAWENTIRE, state, items[i].data);
            }
            if (items.empty() && focused) draw((UINT)-1, ODA_FOCUS, ODS_FOCUS, 0);
        } else {
            for (size_t i = 0; i < items.size(); ++i) {
                RECT r{0, (LONG)i * ih, ps.rcPaint.right, (LONG)(i + 1) * ih};
                bool on = (int)i == sel;
                FillRect(dc, &r, GetSysColorBrush(on ? COLOR_HIGHLIGHT : COLOR_WINDOW));
                SetTextColor(dc, GetSysColor(on ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
                SetBkColor(dc, GetSysColor(on ? COLOR_HIGHLIGHT : COLOR_WINDOW));
                DrawTextW(dc, items[i].text.c_str(), -1, &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
                // The focus rectangle is drawn over the selected row only while the list has
                // focus.
                if (on && focused) DrawFocusRect(dc, &r);
            }
        }
        SelectObject(dc, old);
        EndPaint(h, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(h, msg, wp, lp);
    }
}

LRESULT CALLBACK ComboBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT r;
    if (ListMessage(h, kComboBox, msg, wp, lp, &r)) return r;
    switch (msg) {
    case CB_GETDROPPEDSTATE: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        return Ctl(h).dropped ? TRUE : FALSE;
    }
    case CB_SHOWDROPDOWN: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // The drop state is set directly, and no CBN_DROPDOWN or CBN_CLOSEUP is sent.
        Ctl(h).dropped = wp != 0;
        return TRUE;
    }
    case WM_GETDLGCODE: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // While the list is open the box asks for every key, not just arrows and characters.
        return DLGC_WANTARROWS | DLGC_WANTCHARS | (Ctl(h).dropped ? DLGC_WANTALLKEYS : 0);
    }
    case WM_LBUTTONDOWN: {
        if (!TakesInput(h)) return 0;
        bool dropped;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            dropped = Ctl(h).dropped;
        }
        // A click on a closed box only opens it: it takes focus, sets dropped and sends
        // CBN_DROPDOWN.
        if (!dropped) {
            SetFocus(h);
            {
                std::lock_guard<std::recursive_mutex> g(S().lock);
                Ctl(h).dropped = true;
            }
            Notify(h, CBN_DROPDOWN);
            return 0;
        }
        // A click on the open list: an item below the box is chosen; the list closes either way.
        RECT c;
        GetClientRect(h, &c);
        // y is measured from the bottom of the client rectangle. With bottom 21, a click at y 60
        // and item height 16, row (60-21)/16=2 is chosen.
        int y = GET_Y_LPARAM(lp) - (int)c.bottom;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            Ctl(h).dropped = false;
        }
        // CBN_CLOSEUP always comes before any CBN_SELCHANGE. A combo box notifies on every change
        // of selection, with no style check.
        Notify(h, CBN_CLOSEUP);
        if (y >= 0) UserSelect(h, y / ListItemHeight(), CBN_SELCHANGE, true);
        return 0;
    }
    case WM_KEYDOWN: {
        if (!TakesInput(h)) return 0;
        int sel, count;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            sel = Ctl(h).selection;
            count = (int)Ctl(h).items.size();
        }
        int to = KeyTarget(sel, count, wp);
        if (to >= 0) UserSelect(h, to, CBN_SELCHANGE, true);
        return 0;
    }
    case WM_KILLFOCUS: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // Losing focus closes the list silently, with no CBN_CLOSEUP.
        Ctl(h).dropped = false;
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        std::u16string text;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            ControlState &c = Ctl(h);
            if (c.selection >= 0 && c.selection < (int)c.items.size()) text = c.items[c.selection].text;
        }
        bool enabled = EnabledChain(h);
        // The closed box: a drop-down list's window height includes its list.
        ps.rcPaint.bottom = std::min<LONG>(ps.rcPaint.bottom, 21);
        FillRect(dc, &ps.rcPaint, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
        HGDIOBJ old = SelectObject(dc, FontFor(h));
        SetTextColor(dc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
        RECT tr = ps.rcPaint;
        // The selected item's text is inset 3 pixels from the left edge.
        tr.left += 3;
        if (!text.empty()) DrawTextW(dc, text.c_str(), -1, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        SelectObject(dc, old);
        EndPaint(h, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(h, msg, wp, lp);
    }
}

namespace {

// Pixels kept free at each end of the track; positions map onto the width that is left.
constexpr int kTrackMargin = 10;

// Clamps into [rangeMin, max(rangeMin, rangeMax)], so an inverted range pins the position to its
// minimum: with min 10 and max 5, any value gives 10.
int Clamp(const ControlState &c, int p) { return std::clamp(p, c.rangeMin, std::max(c.rangeMin, c.rangeMax)); }

int TrackX(HWND h, const ControlState &c, int pos)
{
    RECT r;
    GetClientRect(h, &r);
    int span = std::max<int>((int)r.right - 2 * kTrackMargin, 1);
    // Position to x. With a client width of 220 the span is 200; for range 0..100, position 25
    // gives 10 + 25*200/100 = 60. An empty or inverted range puts the thumb at the margin.
    return c.rangeMax > c.rangeMin ? kTrackMargin + (pos - c.rangeMin) * span / (c.rangeMax - c.rangeMin) : kTrackMargin;
}

int TrackPos(HWND h, const ControlState &c, int x)
{
    RECT r;
    GetClientRect(h, &r);
    int span = std::max<int>((int)r.right - 2 * kTrackMargin, 1);
    int range = c.rangeMax - c.rangeMin;
    // The inverse of TrackX, rounded by adding span/2, then clamped. With span 200 and range
    // 0..100, x 61 gives (51*100 + 100)/200 = 26.
    return Clamp(c, c.rangeMin + ((x - kTrackMargin) * range + span / 2) / span);
}

}  // namespace

LRESULT CALLBACK TrackbarProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case TBM_GETPOS: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        return Ctl(h).position;
    }
    case TBM_GETRANGEMIN: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        return Ctl(h).rangeMin;
    }
    case TBM_GETRANGEMAX: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        return Ctl(h).rangeMax;
    }
    case TBM_SETPOS: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        ControlState &c = Ctl(h);
        // Set by message: the position is clamped and no WM_HSCROLL is sent. A nonzero wParam
        // counts a redraw.
        c.position = Clamp(c, (int)lp);
        if (wp) G().invalidations[h]++;
        return 0;
    }
    case TBM_SETRANGE:
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        ControlState &c = Ctl(h);
        if (msg == TBM_SETRANGE) {
            // TBM_SETRANGE packs both bounds as signed 16-bit words, the minimum low and the
            // maximum high.
            c.rangeMin = (short)LOWORD(lp);
            c.rangeMax = (short)HIWORD(lp);
        } else if (msg == TBM_SETRANGEMIN) {
            c.rangeMin = (int)lp;
        } else {
            c.rangeMax = (int)lp;
        }
        // The position is clamped again so it stays inside the new range.
        c.position = Clamp(c, c.position);
        if (wp) G().invalidations[h]++;
        return 0;
    }
    case TBM_SETPAGESIZE: {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        int old = Ctl(h).pageSize;
        Ctl(h).pageSize = (int)lp;
        // Returns the previous page size.
        return old;
    }
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS;
    case WM_KEYDOWN: {
        if (!TakesInput(h)) return 0;
        WORD code;
        int pos;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            ControlState &c = Ctl(h);
            // A page size of 0 means a fifth of the range and at least 1. Range 0..100 pages by
            // 20, while range 0..3 pages by 1.
            int page = c.pageSize ? c.pageSize : std::max((c.rangeMax - c.rangeMin) / 5, 1);
            switch (wp) {
            case VK_LEFT:
            case VK_UP:
                code = TB_LINEUP, pos = c.position - 1;
                break;
            case VK_RIGHT:
            case VK_DOWN:
                code = TB_LINEDOWN, pos = c.position + 1;
                break;
            case VK_PRIOR:
                code = TB_PAGEUP, pos = c.position - page;
                break;
            case VK_NEXT:
                code = TB_PAGEDOWN, pos = c.position + page;
                break;
            case VK_HOME:
                code = TB_TOP, pos = c.rangeMin;
                break;
            case VK_END:
                code = TB_BOTTOM, pos = c.rangeMax;
                break;
            default:
                return 0;
            }
            // The new position is clamped before it is stored. The WM_HSCROLL is sent after the
            // lock is released and carries only the code, with position 0.
            c.position = Clamp(c, pos);
            G().invalidations[h]++;
        }
        Scroll(h, code, 0);
        return 0;
    }
    case WM_KEYUP:
        if (!TakesInput(h)) return 0;
        // Releasing any of the navigation keys handled above ends the key's scroll with
        // TB_ENDTRACK.
        if (wp == VK_LEFT || wp == VK_RIGHT || wp == VK_UP || wp == VK_DOWN || wp == VK_PRIOR || wp == VK_NEXT ||
            wp == VK_HOME || wp == VK_END)
            Scroll(h, TB_ENDTRACK, 0);
        return 0;
    case WM_LBUTTONDOWN: {
        if (!TakesInput(h)) return 0;
        SetFocus(h);
        int x = GET_X_LPARAM(lp);
        WORD code = 0;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            ControlState &c = Ctl(h);
            int thumb = TrackX(h, c, c.position);
            // A press within 5 pixels of the thumb starts a drag and sends nothing yet. Any other
            // press moves one page toward the click and sends TB_PAGEUP or TB_PAGEDOWN.
            if (std::abs(x - thumb) <= 5) {
                c.tracking = true;
                return 0;
            }
            int page = c.pageSize ? c.pageSize : std::max((c.rangeMax - c.rangeMin) / 5, 1);
            code = x < thumb ? TB_PAGEUP : TB_PAGEDOWN;
            c.position = Clamp(c, c.position + (x < thumb ? -page : page));
            G().invalidations[h]++;
        }
        Scroll(h, code, 0);
        return 0;
    }
    case WM_MOUSEMOVE: {
        int pos;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            ControlState &c = Ctl(h);
            // Mouse moves change the position only during a drag, and each move reports
            // TB_THUMBTRACK with the new position.
            if (!c.tracking) return 0;
            pos = TrackPos(h, c, GET_X_LPARAM(lp));
            c.position = pos;
            G().invalidations[h]++;
        }
        Scroll(h, TB_THUMBTRACK, pos);
        return 0;
    }
    case WM_LBUTTONUP: {
        int pos;
        bool tracking;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            ControlState &c = Ctl(h);
            tracking = c.tracking;
            c.tracking = false;
            pos = c.position;
        }
        // The drag flag is cleared before the input check, so a drag ends even when the control
        // has been disabled; only the notifications are skipped then.
        if (!TakesInput(h)) return 0;
        // A drag ends with TB_THUMBPOSITION and then TB_ENDTRACK; a page click gets only
        // TB_ENDTRACK when the button is released.
        if (tracking) Scroll(h, TB_THUMBPOSITION, pos);
        Scroll(h, TB_ENDTRACK, 0);
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        FillRect(dc, &ps.rcPaint, GetSysColorBrush(COLOR_BTNFACE));
        EndPaint(h, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(h, msg, wp, lp);
    }
}

LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case WM_PAINT: {
        DWORD style = Info(h).style;
        // The low five bits of the style select the kind of static control.
        DWORD kind = style & 0x1F;
        // This kind is validated but nothing is drawn in it.
        if (kind == SS_BLACKFRAME) {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(h, &ps);
            EndPaint(h, &ps);
            (void)dc;
            return 0;
        }
        // The kind picks the horizontal alignment, left when it is neither center nor right. Text
        // wraps at words, and SS_NOPREFIX turns off ampersand handling.
        UINT format = DT_WORDBREAK | (kind == SS_CENTER ? DT_CENTER : kind == SS_RIGHT ? DT_RIGHT : DT_LEFT) |
                      ((style & SS_NOPREFIX) ? DT_NOPREFIX : 0);
        PaintText(h, format);
        return 0;
    }
    case WM_SETTEXT:
        // The whole control is invalidated with erase; the default procedure then stores the new
        // text.
        InvalidateRect(h, nullptr, TRUE);
        return DefWindowProcW(h, msg, wp, lp);
    default:
        return DefWindowProcW(h, msg, wp, lp);
    }
}

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_GETDLGCODE:
        // A group box reports itself as static so dialog navigation passes over it.
        return (Info(h).style & 0xF) == BS_GROUPBOX ? DLGC_STATIC : DLGC_BUTTON;
    case WM_LBUTTONUP:
        // Releasing the button sends BN_CLICKED, code 0, to the parent, except on a group box or
        // while input is disabled.
        if ((Info(h).style & 0xF) != BS_GROUPBOX && TakesInput(h)) Notify(h, 0 /* BN_CLICKED */);
        return 0;
    case WM_PAINT:
        PaintText(h, DT_SINGLELINE | DT_LEFT);
        return 0;
    default:
        return DefWindowProcW(h, msg, wp, lp);
    }
}

}  // namespace standin::win32
