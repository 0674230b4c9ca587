// The small MFC: application start-up, the handle maps, message-map dispatch with reflection of owner
// drawing to the control, modal dialogs through the dialog manager, data exchange, device contexts,
// strings and the ATL image class.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "afxcmn.h"
#include "atlimage.h"
#include "win32/win32_internal.h"
#include "winresrc.h"

namespace {

std::recursive_mutex g_lock;
std::map<HWND, CWnd *> g_permanent;
std::map<HWND, std::unique_ptr<CWnd>> g_tempWnds;
// Temporary wrappers never own their handles.
struct DetachFont {
    void operator()(CFont *f) const
    {
        f->Detach();
        delete f;
    }
};
std::map<HGDIOBJ, std::unique_ptr<CFont, DetachFont>> g_tempFonts;
std::map<HDC, std::unique_ptr<CDC>> g_tempDcs;
std::vector<CWinApp *> g_apps;

struct ProcessState {
    CWinApp *app = nullptr;
    HINSTANCE instance = nullptr;
};
std::map<DWORD, ProcessState> g_processes;

struct CurrentMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};
thread_local CurrentMessage t_current{};

struct MessageScope {
    CurrentMessage saved;
    MessageScope(HWND h, UINT m, WPARAM w, LPARAM l) : saved(t_current) { t_current = {h, m, w, l}; }
    ~MessageScope() { t_current = saved; }
};

// Whether an object lies in the image of a loaded module (the instance handle is the platform's
// module record).
bool InModule(HINSTANCE module, const void *p)
{
    auto *m = reinterpret_cast<standin::win32::Module *>(module);
    if (!m || !m->dl || m->system) return false;
    struct link_map *lm = nullptr;
    Dl_info info;
    return dlinfo(m->dl, RTLD_DI_LINKMAP, &lm) == 0 && lm && dladdr(p, &info) &&
           (uintptr_t)info.dli_fbase == (uintptr_t)lm->l_addr;
}

INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        auto *dlg = reinterpret_cast<CDialog *>(lp);
        dlg->Attach(hwnd);
        MessageScope scope(hwnd, msg, wp, lp);
        return dlg->OnInitDialog();
    }
    CWnd *w = CWnd::FromHandlePermanent(hwnd);
    if (!w) return FALSE;
    if (msg == WM_NCDESTROY) {
        w->Detach();
        w->PostNcDestroy();
        return FALSE;
    }
    LRESULT r = 0;
    MessageScope scope(hwnd, msg, wp, lp);
    if (!w->OnWndMsg(msg, wp, lp, &r)) return FALSE;
    switch (msg) {
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
        return (INT_PTR)r;
    default:
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, r);
        return TRUE;
    }
}

}  // namespace

// ---- strings ----
int CString::Replace(const WCHAR *from, const WCHAR *to)
{
    std::u16string f = from ? from : u"", t = to ? to : u"";
    if (f.empty()) return 0;
    int n = 0;
    for (size_t p = s_.find(f); p != std::u16string::npos; p = s_.find(f, p + t.size())) {
        s_.replace(p, f.size(), t);
        ++n;
    }
    return n;
}

void CString::FormatV(const WCHAR *format, va_list args)
{
    for (size_t size = 256; size <= 65536; size *= 4) {
        std::u16string buf(size, u'\0');
        va_list copy;
        va_copy(copy, args);
        NTSTATUS st = StandinStringCchVPrintfW(buf.data(), size, format, copy);
        va_end(copy);
        if (NT_SUCCESS(st)) {
            buf.resize(std::char_traits<char16_t>::length(buf.c_str()));
            s_ = buf;
            return;
        }
    }
    s_.clear();
}

void CString::Format(const WCHAR *format, ...)
{
    va_list ap;
    va_start(ap, format);
    FormatV(format, ap);
    va_end(ap);
}

// ---- GDI wrappers ----
CFont *CFont::FromHandle(HFONT h)
{
    if (!h) return nullptr;
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto &slot = g_tempFonts[(HGDIOBJ)h];
    if (!slot) {
        slot.reset(new CFont);
        slot->m_hObject = h;
    }
    return slot.get();
}

CDC *CDC::FromHandle(HDC h)
{
    if (!h) return nullptr;
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto &slot = g_tempDcs[h];
    if (!slot) slot = std::make_unique<CDC>();
    slot->m_hDC = h;
    return slot.get();
}

CFont *CDC::SelectObject(CFont *font)
{
    HGDIOBJ old = ::SelectObject(m_hDC, font ? font->m_hObject : nullptr);
    return CFont::FromHandle((HFONT)old);
}

CFont *CDC::GetCurrentFont() const { return CFont::FromHandle((HFONT)::GetCurrentObject(m_hDC, OBJ_FONT)); }

CPaintDC::CPaintDC(CWnd *wnd) : m_hWnd(wnd->m_hWnd) { Attach(::BeginPaint(m_hWnd, &m_ps)); }
CPaintDC::~CPaintDC()
{
    ::EndPaint(m_hWnd, &m_ps);
    Detach();
}

CClientDC::CClientDC(CWnd *wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::GetDC(m_hWnd)); }
CClientDC::~CClientDC() { ::ReleaseDC(m_hWnd, Detach()); }

// ---- message maps ----
const AFX_MSGMAP *CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}
const AFX_MSGMAP *CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP *CWnd::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
    return &map;
}
const AFX_MSGMAP *CWnd::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP *CWinApp::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
    return &map;
}
const AFX_MSGMAP *CWinApp::GetMessageMap() const { return GetThisMessageMap(); }

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

// ---- windows ----
CWnd::~CWnd()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto it = g_permanent.find(m_hWnd);
    if (m_hWnd && it != g_permanent.end() && it->second == this) g_permanent.erase(it);
}

CWnd *CWnd::FromHandlePermanent(HWND h)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto it = g_permanent.find(h);
    return it == g_permanent.end() ? nullptr : it->second;
}

CWnd *CWnd::FromHandle(HWND h)
{
    if (!h) return nullptr;
    if (CWnd *w = FromHandlePermanent(h)) return w;
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto &slot = g_tempWnds[h];
    if (!slot) {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = h;
    }
    return slot.get();
}

BOOL CWnd::Attach(HWND h)
{
    if (!h || m_hWnd) return FALSE;
    std::lock_guard<std::recursive_mutex> g(g_lock);
    m_hWnd = h;
    g_permanent[h] = this;
    return TRUE;
}

HWND CWnd::Detach()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    HWND h = m_hWnd;
    auto it = g_permanent.find(h);
    if (h && it != g_permanent.end() && it->second == this) g_permanent.erase(it);
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd *parent)
{
    HWND h = ::GetDlgItem(parent->m_hWnd, (int)id);
    return h ? Attach(h) : FALSE;
}

void CWnd::GetWindowText(CString &text) const
{
    int n = ::GetWindowTextLengthW(m_hWnd);
    WCHAR *p = text.GetBuffer(n + 1);
    ::GetWindowTextW(m_hWnd, p, n + 1);
    text.ReleaseBuffer();
}

void CWnd::ScreenToClient(LPRECT r) const
{
    POINT a{r->left, r->top}, b{r->right, r->bottom};
    ::ScreenToClient(m_hWnd, &a);
    ::ScreenToClient(m_hWnd, &b);
    *r = RECT{a.x, a.y, b.x, b.y};
}

BOOL CWnd::UpdateData(BOOL saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT r = 0;
    if (!OnWndMsg(message, wParam, lParam, &r)) r = DefWindowProc(message, wParam, lParam);
    return r;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult)
{
    // Owner drawing is reflected to the control's own object.
    if (message == WM_DRAWITEM && lParam) {
        auto *dis = reinterpret_cast<DRAWITEMSTRUCT *>(lParam);
        if (CWnd *child = FromHandlePermanent(dis->hwndItem))
            if (child->OnChildNotify(message, wParam, lParam, pResult)) return TRUE;
    }
    for (const AFX_MSGMAP *map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY *e = map->lpEntries; e->handler; ++e) {
            if (e->nMessage != message) continue;
            if (message == WM_COMMAND && (e->nID != LOWORD(wParam) || e->nCode != HIWORD(wParam))) continue;
            LRESULT r = 0;
            BOOL handled = e->handler(this, wParam, lParam, &r);
            if (handled) {
                *pResult = r;
                return TRUE;
            }
        }
    }
    return FALSE;
}

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT *) { return FALSE; }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default()
{
    if (t_current.hwnd != m_hWnd) return 0;
    return DefWindowProc(t_current.msg, t_current.wp, t_current.lp);
}

void AFXAPI DDX_Control(CDataExchange *pDX, int nIDC, CWnd &rControl)
{
    if (!rControl.m_hWnd) rControl.SubclassDlgItem((UINT)nIDC, pDX->m_pDlgWnd);
}

// ---- dialogs ----
INT_PTR CDialog::DoModal()
{
    HWND parent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    return ::DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDHelp), parent, AfxDlgProc,
                             reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult)
{
    return CWnd::OnWndMsg(message, wParam, lParam, pResult);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::DefDlgProcW(m_hWnd, message, wParam, lParam);
}

// ---- controls ----
void CListBox::GetText(int i, CString &text) const
{
    int n = GetTextLen(i);
    if (n < 0) {
        text.Empty();
        return;
    }
    WCHAR *p = text.GetBuffer(n + 1);
    GetText(i, p);
    text.ReleaseBuffer(n);
}

BOOL CListBox::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult)
{
    if (message != WM_DRAWITEM) return CWnd::OnChildNotify(message, wParam, lParam, pResult);
    DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
    *pResult = TRUE;
    return TRUE;
}

void CComboBox::GetLBText(int i, CString &text) const
{
    int n = (int)::SendMessageW(m_hWnd, CB_GETLBTEXTLEN, (WPARAM)i, 0);
    if (n < 0) {
        text.Empty();
        return;
    }
    WCHAR *p = text.GetBuffer(n + 1);
    ::SendMessageW(m_hWnd, CB_GETLBTEXT, (WPARAM)i, (LPARAM)p);
    text.ReleaseBuffer(n);
}

// ---- the application ----
CWinApp::CWinApp(const WCHAR *appName) : m_pszAppName(appName)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_apps.push_back(this);
}

CWinApp::~CWinApp()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_apps.erase(std::remove(g_apps.begin(), g_apps.end(), this), g_apps.end());
}

int CWinApp::Run()
{
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return ExitInstance();
}

HICON CWinApp::LoadIcon(UINT id) const { return ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id)); }

CWinApp *AFXAPI AfxGetApp()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto it = g_processes.find(GetCurrentProcessId());
    return it == g_processes.end() ? nullptr : it->second.app;
}

HINSTANCE AFXAPI AfxGetInstanceHandle()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto it = g_processes.find(GetCurrentProcessId());
    return it == g_processes.end() ? nullptr : it->second.instance;
}

HINSTANCE AFXAPI AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int nCmdShow)
{
    CWinApp *app = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(g_lock);
        for (CWinApp *a : g_apps)
            if (InModule(hInstance, a)) app = a;
        if (!app) return -1;
        g_processes[GetCurrentProcessId()] = ProcessState{app, hInstance};
    }
    app->m_hInstance = hInstance;
    app->m_lpCmdLine = lpCmdLine;
    app->m_nCmdShow = nCmdShow;
    int code;
    if (!app->InitApplication() || !app->InitInstance()) {
        code = app->ExitInstance();
    } else {
        code = app->Run();
    }
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_processes.erase(GetCurrentProcessId());
    return code;
}

// ---- CImage ----
HRESULT CImage::Load(IStream *stream)
{
    Destroy();
    if (!stream) return E_POINTER;
    STATSTG st;
    if (FAILED(stream->Stat(&st, STATFLAG_NONAME)) || st.cbSize.QuadPart > 64 * 1024 * 1024) return E_FAIL;
    std::vector<BYTE> data((size_t)st.cbSize.QuadPart);
    ULONG got = 0;
    if (!data.empty() && FAILED(stream->Read(data.data(), (ULONG)data.size(), &got))) return E_FAIL;
    if (got < sizeof(RESOURCE_IMAGE)) return E_FAIL;
    RESOURCE_IMAGE hdr;
    memcpy(&hdr, data.data(), sizeof(hdr));
    if (hdr.magic != RESOURCE_IMAGE_MAGIC || hdr.width <= 0 || hdr.height <= 0 || hdr.width > 16384 ||
        hdr.height > 16384 || (hdr.bitsPerPixel != 24 && hdr.bitsPerPixel != 32))
        return E_FAIL;
    size_t bytes = hdr.bitsPerPixel / 8;
    if (got - sizeof(hdr) < (size_t)hdr.width * hdr.height * bytes) return E_FAIL;
    if (!Create(hdr.width, hdr.height, hdr.bitsPerPixel, hdr.bitsPerPixel == 32 && hdr.hasAlpha ? createAlphaChannel : 0))
        return E_OUTOFMEMORY;
    const BYTE *src = data.data() + sizeof(hdr);
    for (int y = 0; y < m_nHeight; ++y)
        memcpy(GetPixelAddress(0, y), src + (size_t)y * m_nWidth * bytes, (size_t)m_nWidth * bytes);
    return S_OK;
}

BOOL CImage::Create(int width, int height, int bpp, DWORD flags)
{
    Destroy();
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = height;  // bottom-up, as CImage makes them
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = (WORD)bpp;
    bi.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    m_hBitmap = ::CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!m_hBitmap) return FALSE;
    m_nWidth = width;
    m_nHeight = height;
    m_nBPP = bpp;
    int stride = ((width * bpp + 31) / 32) * 4;
    m_nPitch = -stride;
    m_pBits = (BYTE *)bits + (size_t)stride * (height - 1);
    m_bHasAlphaChannel = bpp == 32 && (flags & createAlphaChannel);
    return TRUE;
}

void CImage::Destroy()
{
    if (m_hBitmap) ::DeleteObject(m_hBitmap);
    m_hBitmap = nullptr;
    m_pBits = nullptr;
    m_nWidth = m_nHeight = m_nBPP = m_nPitch = 0;
    m_bHasAlphaChannel = false;
}

BOOL CImage::AlphaBlend(HDC hDestDC, int xDest, int yDest, int nDestWidth, int nDestHeight, int xSrc, int ySrc,
                        int nSrcWidth, int nSrcHeight, BYTE bSrcAlpha, BYTE bBlendOp) const
{
    if (!m_hBitmap) return FALSE;
    HDC src = ::CreateCompatibleDC(hDestDC);
    HGDIOBJ old = ::SelectObject(src, m_hBitmap);
    BLENDFUNCTION bf{bBlendOp, 0, bSrcAlpha, (BYTE)(m_bHasAlphaChannel ? AC_SRC_ALPHA : 0)};
    BOOL ok = ::AlphaBlend(hDestDC, xDest, yDest, nDestWidth, nDestHeight, src, xSrc, ySrc, nSrcWidth, nSrcHeight, bf);
    ::SelectObject(src, old);
    ::DeleteDC(src);
    return ok;
}
