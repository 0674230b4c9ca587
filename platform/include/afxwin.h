// A small MFC: the application object, windows and dialogs with message maps, dialog data exchange,
// the standard controls, device contexts and GDI objects, strings and rectangles. Only what dialog
// programs of this package use; the names and behaviour are MFC's.
#pragma once

#include <string>

#include "commctrl.h"
#include "strsafe.h"
#include "windows.h"

#define AFXAPI
#define afx_msg
#define AFX_IDW_PANE_FIRST 0xE900

// ---- strings ----
class CString {
public:
    CString() = default;
    // A null pointer becomes the empty string here and in the assignment below.
    CString(const WCHAR *s) : s_(s ? s : u"") {}
    CString(const WCHAR *s, int n) : s_(s, (size_t)n) {}
    CString(const CString &) = default;
    CString &operator=(const CString &) = default;
    CString &operator=(const WCHAR *s)
    {
        s_ = s ? s : u"";
        return *this;
    }
    CString &operator+=(const CString &o)
    {
        s_ += o.s_;
        return *this;
    }
    // A null pointer appends nothing.
    CString &operator+=(const WCHAR *s)
    {
        if (s) s_ += s;
        return *this;
    }
    CString &operator+=(WCHAR c)
    {
        s_ += c;
        return *this;
    }
    friend CString operator+(const CString &a, const CString &b)
    {
        CString r(a);
        r += b;
        return r;
    }
    bool operator==(const CString &o) const { return s_ == o.s_; }
    bool operator!=(const CString &o) const { return s_ != o.s_; }
    // The pointer points into s_ and stays valid only until the string is next changed.
    operator const WCHAR *() const { return s_.c_str(); }
    const WCHAR *GetString() const { return s_.c_str(); }
    int GetLength() const { return (int)s_.size(); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    WCHAR GetAt(int i) const { return s_[(size_t)i]; }
    // This returns -1 when sub is absent, including when start is past the end. For example,
    // "abcabc".Find(u"c", 3) gives 5.
    int Find(const WCHAR *sub, int start = 0) const
    {
        size_t p = s_.find(sub, (size_t)start);
        return p == std::u16string::npos ? -1 : (int)p;
    }
    int Replace(const WCHAR *from, const WCHAR *to);
    void Format(const WCHAR *format, ...);
    void FormatV(const WCHAR *format, va_list args);
    // The buffer grows to at least minLength characters, padded with zeros, and never shrinks. The
    // caller writes through the pointer and then calls ReleaseBuffer to fix the length.
    WCHAR *GetBuffer(int minLength)
    {
        if ((int)s_.size() < minLength) s_.resize((size_t)minLength);
        return s_.data();
    }
    void ReleaseBuffer(int length = -1)
    {
        // With -1 the string is cut at the first zero character. For example, GetBuffer(10),
        // writing "hi", then ReleaseBuffer() leaves length 2. Without the call the length stays
        // 10.
        s_.resize(length < 0 ? std::char_traits<char16_t>::length(s_.c_str()) : (size_t)length);
    }

private:
    std::u16string s_;
};
typedef CString CStringW;

// ---- geometry ----
class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x_, int y_) : POINT{x_, y_} {}
};
class CSize : public SIZE {
public:
    CSize() : SIZE{0, 0} {}
    CSize(int cx_, int cy_) : SIZE{cx_, cy_} {}
};
class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT &r) : RECT(r) {}
    // Width and Height are negative when the edges are reversed, and IsRectEmpty below counts that
    // as empty.
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CPoint TopLeft() const { return CPoint(left, top); }
    // Integer division truncates. For example, left 1 and right 4 give x 2.
    CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    void OffsetRect(int dx, int dy) { ::OffsetRect(this, dx, dy); }
    // Each side moves inward, so the width shrinks by 2 * dx. For example, CRect(0,0,100,50) with
    // (10,5) becomes (10,5,90,45), 80 wide.
    void DeflateRect(int dx, int dy)
    {
        left += dx, right -= dx, top += dy, bottom -= dy;
    }
    // These conversions let a CRect go straight to Win32 calls that take a RECT pointer.
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// ---- GDI objects and device contexts ----
class CGdiObject {
public:
    CGdiObject() = default;
    // The destructor deletes whatever handle is held. Copying is deleted so one handle never has
    // two owners deleting it.
    virtual ~CGdiObject() { DeleteObject(); }
    CGdiObject(const CGdiObject &) = delete;
    CGdiObject &operator=(const CGdiObject &) = delete;
    BOOL Attach(HGDIOBJ h)
    {
        // Attach refuses when a handle is already held or h is null. Call DeleteObject or Detach
        // first to reuse the object.
        if (m_hObject || !h) return FALSE;
        m_hObject = h;
        return TRUE;
    }
    HGDIOBJ Detach()
    {
        // Detach hands the handle back without deleting it, so the caller takes over its lifetime.
        HGDIOBJ h = m_hObject;
        m_hObject = nullptr;
        return h;
    }
    BOOL DeleteObject()
    {
        // DeleteObject returns FALSE when nothing is held. Otherwise it clears m_hObject before
        // deleting, so the destructor will not delete the handle a second time.
        if (!m_hObject) return FALSE;
        HGDIOBJ h = Detach();
        return ::DeleteObject(h);
    }
    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    int GetObject(int count, LPVOID buffer) const { return ::GetObjectW(m_hObject, count, buffer); }
    BOOL CreateStockObject(int index) { return Attach(::GetStockObject(index)); }

    HGDIOBJ m_hObject = nullptr;
};

class CFont : public CGdiObject {
public:
    // This fails with FALSE if a font is already attached or creation returns null.
    BOOL CreateFontIndirect(const LOGFONTW *lf) { return Attach(::CreateFontIndirectW(lf)); }
    int GetLogFont(LOGFONTW *lf) const { return GetObject(sizeof(LOGFONTW), lf); }
    operator HFONT() const { return (HFONT)m_hObject; }
    static CFont *FromHandle(HFONT h);
};

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    // The result of creation is not reported. Check GetSafeHandle to see whether a brush was made.
    explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
    BOOL CreateSolidBrush(COLORREF color) { return Attach(::CreateSolidBrush(color)); }
    operator HBRUSH() const { return (HBRUSH)m_hObject; }
};

class CDC {
public:
    CDC() = default;
    // Unlike CGdiObject, the destructor leaves the DC alone, so Attach only borrows the handle.
    virtual ~CDC() = default;
    CDC(const CDC &) = delete;
    CDC &operator=(const CDC &) = delete;
    static CDC *FromHandle(HDC h);
    BOOL Attach(HDC h)
    {
        if (m_hDC || !h) return FALSE;
        m_hDC = h;
        return TRUE;
    }
    HDC Detach()
    {
        HDC h = m_hDC;
        m_hDC = nullptr;
        return h;
    }
    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return m_hDC; }
    CFont *SelectObject(CFont *font);
    HGDIOBJ SelectObject(HGDIOBJ h) { return ::SelectObject(m_hDC, h); }
    CFont *GetCurrentFont() const;
    COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
    COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
    COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
    COLORREF GetBkColor() const { return ::GetBkColor(m_hDC); }
    int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
    // brush must be non-null, since its handle is read directly.
    void FillRect(LPCRECT r, CBrush *brush) { ::FillRect(m_hDC, r, (HBRUSH)brush->m_hObject); }
    void DrawFocusRect(LPCRECT r) { ::DrawFocusRect(m_hDC, r); }
    // A count of -1 draws up to the terminating null, and the CString overload below always passes
    // that.
    int DrawText(const WCHAR *text, int count, LPRECT r, UINT format) { return ::DrawTextW(m_hDC, text, count, r, format); }
    int DrawText(const CString &text, LPRECT r, UINT format) { return ::DrawTextW(m_hDC, text, -1, r, format); }
    BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
    BOOL DrawIcon(POINT p, HICON icon) { return ::DrawIcon(m_hDC, p.x, p.y, icon); }

    HDC m_hDC = nullptr;
};

class CWnd;

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd *wnd);
    ~CPaintDC() override;
    PAINTSTRUCT m_ps{};

protected:
    HWND m_hWnd;
};

class CClientDC : public CDC {
public:
    explicit CClientDC(CWnd *wnd);
    ~CClientDC() override;

protected:
    HWND m_hWnd;
};

// ---- message maps ----
class CCmdTarget;
class CWnd;
// The handlers made by AFX_HANDLER always return TRUE. The ones that produce a message result
// write it through the last argument.
typedef BOOL (*AFX_MSGHANDLER)(CWnd *target, WPARAM wp, LPARAM lp, LRESULT *result);
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    // nCode and nID are 0 for messages other than WM_COMMAND.
    UINT nCode;  // WM_COMMAND: the notification code
    UINT nID;    // WM_COMMAND: the control id
    AFX_MSGHANDLER handler;
};
struct AFX_MSGMAP {
    // pfnGetBaseMap links each class's map to its base class's map, forming a chain up through
    // CCmdTarget. lpEntries ends at the all-zero entry that END_MESSAGE_MAP appends.
    const AFX_MSGMAP *(*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY *lpEntries;
};

// This leaves access at protected, so members declared after it are protected unless another
// access specifier follows.
#define DECLARE_MESSAGE_MAP()                         \
protected:                                            \
    static const AFX_MSGMAP *GetThisMessageMap();     \
    const AFX_MSGMAP *GetMessageMap() const override;

// This defines both map functions for theClass. ThisClass is the type AFX_HANDLER casts to, and
// TheBaseClass is the class END_MESSAGE_MAP links to. The ON_ macros, each ending in a comma, go
// between this and END_MESSAGE_MAP.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                    \
    const AFX_MSGMAP *theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP *theClass::GetThisMessageMap()                               \
    {                                                                             \
        using ThisClass [[maybe_unused]] = theClass;                              \
        typedef baseClass TheBaseClass;                                           \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {
// The sentinel closes the entry array. The map is a function-local static whose base link is the
// base class's GetThisMessageMap.
#define END_MESSAGE_MAP()                                                        \
    {0, 0, 0, nullptr}                                                           \
    }                                                                            \
    ;                                                                            \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                          \
    }

// The lambda has no captures, so it converts to AFX_MSGHANDLER. The static_cast is valid only when
// _w really is a ThisClass object. The void casts keep unused parameters from warning.
#define AFX_HANDLER(body) \
    [](CWnd * _w, WPARAM wParam, LPARAM lParam, LRESULT * _r) -> BOOL { \
        (void)wParam, (void)lParam, (void)_r;                            \
        ThisClass *_t = static_cast<ThisClass *>(_w);                    \
        body;                                                            \
        return TRUE;                                                     \
    }

#define ON_WM_PAINT() {WM_PAINT, 0, 0, AFX_HANDLER(_t->OnPaint())},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, AFX_HANDLER(_t->OnDestroy())},
// The handler's icon handle becomes the message result.
#define ON_WM_QUERYDRAGICON() {WM_QUERYDRAGICON, 0, 0, AFX_HANDLER(*_r = (LRESULT)_t->OnQueryDragIcon())},
#define ON_WM_SYSCOMMAND() {WM_SYSCOMMAND, 0, 0, AFX_HANDLER(_t->OnSysCommand((UINT)wParam, lParam))},
// The low word of wParam is the scroll code, the high word is the position, and lParam carries the
// scroll bar's window handle.
#define ON_WM_HSCROLL()                                                                                          \
    {WM_HSCROLL, 0, 0,                                                                                           \
     AFX_HANDLER(_t->OnHScroll(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<CScrollBar *>(CWnd::FromHandle((HWND)lParam))))},
#define ON_WM_DEVICECHANGE() \
    {WM_DEVICECHANGE, 0, 0, AFX_HANDLER(*_r = _t->OnDeviceChange((UINT)wParam, (DWORD_PTR)lParam))},
// memberFxn takes the raw wParam and lParam, and its return value becomes the message result.
#define ON_MESSAGE(message, memberFxn) {message, 0, 0, AFX_HANDLER(*_r = _t->memberFxn(wParam, lParam))},
#define ON_COMMAND(id, memberFxn) {WM_COMMAND, 0, (UINT)(id), AFX_HANDLER(_t->memberFxn())},
// Unlike ON_COMMAND, which stores a code of 0, this stores the notification code alongside the
// control id.
#define ON_CONTROL(code, id, memberFxn) {WM_COMMAND, (UINT)(code), (UINT)(id), AFX_HANDLER(_t->memberFxn())},
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(LBN_SELCHANGE, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)

class CObject {
public:
    virtual ~CObject() = default;
};

class CCmdTarget : public CObject {
public:
    static const AFX_MSGMAP *GetThisMessageMap();
    virtual const AFX_MSGMAP *GetMessageMap() const;
};

// ---- windows ----
class CScrollBar;
class CDataExchange;

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd &) = delete;
    CWnd &operator=(const CWnd &) = delete;

    static CWnd *FromHandle(HWND h);           // a temporary wrapper when none is attached
    static CWnd *FromHandlePermanent(HWND h);  // the attached object or null
    BOOL Attach(HWND h);
    HWND Detach();
    BOOL SubclassDlgItem(UINT id, CWnd *parent);
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    CWnd *GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
    CWnd *GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL ShowWindow(int cmd) { return ::ShowWindow(m_hWnd, cmd); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    CWnd *SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
    void SetWindowText(const WCHAR *text) { ::SetWindowTextW(m_hWnd, text); }
    int GetWindowText(WCHAR *buffer, int max) const { return ::GetWindowTextW(m_hWnd, buffer, max); }
    void GetWindowText(CString &text) const;
    int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
    void SetDlgItemText(int id, const WCHAR *text) { ::SetDlgItemTextW(m_hWnd, id, text); }
    void GetClientRect(LPRECT r) const { ::GetClientRect(m_hWnd, r); }
    void GetWindowRect(LPRECT r) const { ::GetWindowRect(m_hWnd, r); }
    void ScreenToClient(LPRECT r) const;
    void ScreenToClient(LPPOINT p) const { ::ScreenToClient(m_hWnd, p); }
    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    BOOL RedrawWindow(LPCRECT r = nullptr, void *rgn = nullptr, UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE)
    {
        return ::RedrawWindow(m_hWnd, r, rgn, flags);
    }
    // A null font sends a null handle, which returns the control to its default font.
    void SetFont(CFont *font, BOOL redraw = TRUE)
    {
        ::SendMessageW(m_hWnd, WM_SETFONT, (WPARAM)(font ? (HFONT)*font : nullptr), redraw);
    }
    CFont *GetFont() const { return CFont::FromHandle((HFONT)::SendMessageW(m_hWnd, WM_GETFONT, 0, 0)); }
    HICON SetIcon(HICON icon, BOOL big) { return (HICON)::SendMessageW(m_hWnd, WM_SETICON, big, (LPARAM)icon); }
    // This is not const. The const wrappers in this header call ::SendMessageW directly instead.
    LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return ::SendMessageW(m_hWnd, msg, wp, lp); }
    BOOL PostMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return ::PostMessageW(m_hWnd, msg, wp, lp); }
    BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
    // By MFC's convention, TRUE copies from the controls into members and FALSE copies the other
    // way.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    virtual BOOL DestroyWindow();

    // the window procedure and the message map
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult);
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void DoDataExchange(CDataExchange *) {}
    virtual void PostNcDestroy() {}
    LRESULT Default();

    // default handlers
    afx_msg void OnPaint() { Default(); }
    // Each default handler forwards to Default(), so a map entry for a method a class does not
    // override still gets default processing. OnDeviceChange narrows the LRESULT to BOOL.
    afx_msg void OnDestroy() { Default(); }
    afx_msg void OnSysCommand(UINT, LPARAM) { Default(); }
    afx_msg void OnHScroll(UINT, UINT, CScrollBar *) { Default(); }
    afx_msg BOOL OnDeviceChange(UINT, DWORD_PTR) { return (BOOL)Default(); }

    // This stays null until a window is attached or created.
    HWND m_hWnd = nullptr;

    static const AFX_MSGMAP *GetThisMessageMap();
    const AFX_MSGMAP *GetMessageMap() const override;
};

class CScrollBar : public CWnd {};

class CDataExchange {
public:
    // The direction flag and the dialog are the state that DoDataExchange and the DDX_ functions
    // read.
    CDataExchange(CWnd *dlg, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dlg) {}
    BOOL m_bSaveAndValidate;
    CWnd *m_pDlgWnd;
};
void AFXAPI DDX_Control(CDataExchange *pDX, int nIDC, CWnd &rControl);

class CDialog : public CWnd {
public:
    // The template id is kept only in m_nIDHelp.
    explicit CDialog(UINT nIDTemplate, CWnd *pParentWnd = nullptr) : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    void EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    UINT m_nIDHelp;
    CWnd *m_pParentWnd;

    static const AFX_MSGMAP *GetThisMessageMap();
    const AFX_MSGMAP *GetMessageMap() const override;
};

// ---- controls ----
class CListBox : public CWnd {
public:
    // This returns the new item's index. LB_ERR or LB_ERRSPACE is returned on failure.
    int AddString(const WCHAR *s) { return (int)SendMessage(LB_ADDSTRING, 0, (LPARAM)s); }
    int DeleteString(UINT i) { return (int)SendMessage(LB_DELETESTRING, i, 0); }
    void ResetContent() { SendMessage(LB_RESETCONTENT, 0, 0); }
    int GetCount() const { return (int)::SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0); }
    int GetCurSel() const { return (int)::SendMessageW(m_hWnd, LB_GETCURSEL, 0, 0); }
    int SetCurSel(int i) { return (int)SendMessage(LB_SETCURSEL, (WPARAM)i, 0); }
    // buffer must hold at least GetTextLen(i) + 1 characters, counting the terminating null.
    int GetText(int i, WCHAR *buffer) const { return (int)::SendMessageW(m_hWnd, LB_GETTEXT, (WPARAM)i, (LPARAM)buffer); }
    void GetText(int i, CString &text) const;
    int GetTextLen(int i) const { return (int)::SendMessageW(m_hWnd, LB_GETTEXTLEN, (WPARAM)i, 0); }
    // The item data is one pointer-sized value per item, set with SetItemData and kept by the
    // control.
    DWORD_PTR GetItemData(int i) const { return (DWORD_PTR)::SendMessageW(m_hWnd, LB_GETITEMDATA, (WPARAM)i, 0); }
    int SetItemData(int i, DWORD_PTR d) { return (int)SendMessage(LB_SETITEMDATA, (WPARAM)i, (LPARAM)d); }
    virtual void DrawItem(LPDRAWITEMSTRUCT) {}
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) override;
};

class CComboBox : public CWnd {
public:
    // This returns the new item's index, or CB_ERR or CB_ERRSPACE on failure.
    int AddString(const WCHAR *s) { return (int)SendMessage(CB_ADDSTRING, 0, (LPARAM)s); }
    void ResetContent() { SendMessage(CB_RESETCONTENT, 0, 0); }
    int GetCount() const { return (int)::SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0); }
    int GetCurSel() const { return (int)::SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0); }
    int SetCurSel(int i) { return (int)SendMessage(CB_SETCURSEL, (WPARAM)i, 0); }
    DWORD_PTR GetItemData(int i) const { return (DWORD_PTR)::SendMessageW(m_hWnd, CB_GETITEMDATA, (WPARAM)i, 0); }
    int SetItemData(int i, DWORD_PTR d) { return (int)SendMessage(CB_SETITEMDATA, (WPARAM)i, (LPARAM)d); }
    void GetLBText(int i, CString &text) const;
};

class CStatic : public CWnd {};
class CButton : public CWnd {};

// ---- the application ----
class CWinApp : public CCmdTarget {
public:
    // appName may be null, which is the default.
    explicit CWinApp(const WCHAR *appName = nullptr);
    ~CWinApp() override;
    virtual BOOL InitApplication() { return TRUE; }
    virtual BOOL InitInstance() { return TRUE; }
    virtual int Run();
    virtual int ExitInstance() { return 0; }
    HICON LoadIcon(UINT id) const;

    CWnd *m_pMainWnd = nullptr;
    HINSTANCE m_hInstance = nullptr;
    const WCHAR *m_pszAppName;
    LPWSTR m_lpCmdLine = nullptr;
    // This is the show command passed to the main window, defaulting to a normal show.
    int m_nCmdShow = SW_SHOWNORMAL;
    int m_exitCode = 0;

    static const AFX_MSGMAP *GetThisMessageMap();
    const AFX_MSGMAP *GetMessageMap() const override;
};

CWinApp *AFXAPI AfxGetApp();
HINSTANCE AFXAPI AfxGetInstanceHandle();
HINSTANCE AFXAPI AfxGetResourceHandle();
int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
