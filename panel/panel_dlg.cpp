// The panel's dialog: initialisation, the device list and its selection, the stored device, the
// transfer-mode list, painting and the notifications of devices and settings.
#include "panel_dlg.h"

#include <dbt.h>
#include <stdlib.h>
#include <string.h>
#include <strsafe.h>

#include "device_config.h"
#include "panel_names.h"
#include "panel_trace.h"
#include "version.h"

namespace {

// modes holds indexes into kModeNames, and only the first modeCount of them are listed.
struct ModeRuleRow {
    WORD vendor;  // 0: the row matches every device
    WORD product;
    DWORD modeCount;
    DWORD modes[5];
};

// Rows are tried in order and the first row with vendor 0 ends the search, so the catch-all row
// has to stay last; the two models get a single mode each, which leaves the mode list disabled for
// them.
const ModeRuleRow kModeRule[] = {
    {DEVICE_VENDOR_A, DEVICE_MODEL_A, 1, {1}},
    {DEVICE_VENDOR_A, DEVICE_MODEL_B, 1, {0}},
    {0, 0, 5, {0, 1, 2, 3, 4}},
};

// A mode's value is its index here, and the same value is stored as the list item's data and in
// the registry.
const WCHAR *const kModeNames[] = {TEXT("Isochronous"), TEXT("Tessara mode1"), TEXT("Tessara mode2"),
                                   TEXT("Tessara mode3"), TEXT("Tessara mode4")};

// "&" shows as an underline prefix in the list; the name's own ampersands are doubled.
CString ListText(const WCHAR *name)
{
    // For example "A&B" becomes "A&&B", which the list box shows as "A&B".
    CString text(name);
    text.Replace(TEXT("&"), TEXT("&&"));
    return text;
}

#define PANEL_WIDE(text) TEXT(text)

// The day this file was compiled, from the compiler's "Mmm dd yyyy".
void BuildDate(int *month, int *day, int *year)
{
    // Twelve three-letter groups, so month m is found at offset 3 * m; a name that matches none
    // leaves the month 0.
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *date = __DATE__;
    *month = 0;
    for (int m = 0; m < 12; ++m)
        if (strncmp(kMonths + 3 * m, date, 3) == 0) *month = m + 1;
    *day = atoi(date + 4);
    *year = atoi(date + 7);
}

CString ResourceText(UINT id)
{
    WCHAR text[128] = {};
    // The buffer starts zeroed, so an id that does not load gives an empty text and a longer text
    // is cut at 127 characters.
    LoadStringW(AfxGetResourceHandle(), id, text, 128);
    return CString(text);
}

// The lines of the version text, each ended by CR LF: product, version and build date, owner, ASIO.
CString VersionText()
{
    int month, day, year;
    BuildDate(&month, &day, &year);
    CString line;
    // The format resource must take the version text, then month, day and year, in that order.
    line.Format(ResourceText(IDS_VERSION_FORMAT), PANEL_WIDE(PANEL_VERSION_STRING), month, day, year);
    CString text = ResourceText(IDS_VERSION_PRODUCT) + TEXT("\r\n");
    text += line + TEXT("\r\n");
    text += ResourceText(IDS_VERSION_OWNER) + TEXT("\r\n");
    text += ResourceText(IDS_VERSION_ASIO) + TEXT("\r\n");
    return text;
}

}  // namespace

BEGIN_MESSAGE_MAP(CAsioControlPanelDlg, CDialog)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_HSCROLL()
ON_LBN_SELCHANGE(IDC_DEVICE_LIST, OnSelchangeDevice)
ON_CBN_SELCHANGE(IDC_SAMPLE_RATE, OnSelchangeSampleRate)
ON_CBN_SELCHANGE(IDC_MODE, OnSelchangeMode)
ON_MESSAGE(WM_APP, OnSettingsOrDeviceChanged)
ON_WM_DEVICECHANGE()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CAsioControlPanelDlg::CAsioControlPanelDlg(CWnd *parent)
    : CDialog(IDD, parent),
      m_hIcon(NULL),
      registryWatcher_(HKEY_CURRENT_USER, SETTINGS_KEY_PATH),
      deviceNotify_(NULL),
      deviceListBox_(&activeIndex_),
      settingsMutex_(NULL),
      listedIndex_(-1),
      activeIndex_(-1),
      rateItemIndex_(0),
      shownRate_(0),
      storedBufferIndex_(0),
      rateItemCount_(0),
      rateItems_()
{
    HINSTANCE module = AfxGetResourceHandle();
    CImage *logos[2] = {&logo1_, &logo2_};
    const UINT ids[2] = {IDB_LOGO1, IDB_LOGO2};
    for (int i = 0; i < 2; ++i) {
        // Logos load before the window exists; one that fails stays null, and DrawLogo then skips
        // it.
        IStream *stream = LoadPngResourceStream(module, ids[i]);
        if (!stream) continue;
        if (SUCCEEDED(logos[i]->Load(stream))) PremultiplyAlpha(*logos[i]);
        else DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "logo %u does not load", ids[i]);
        stream->Release();
    }
    // The watcher's thread count is filled in here, before OnInitDialog starts it.
    CountLogicalProcessors(&registryWatcher_.threadCount);
    // Both service names are registered before the first enumeration in OnInitDialog.
    devices_.AddServiceName(SERVICE_NAME_ISO);
    devices_.AddServiceName(SERVICE_NAME_BLK);
    // Without an application object the icon is loaded straight from the resource module.
    m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : LoadIconW(module, MAKEINTRESOURCEW(IDR_MAINFRAME));
}

CAsioControlPanelDlg::~CAsioControlPanelDlg()
{
    registryWatcher_.Stop();
    // StopAsioActivityWatch after OnDestroy finds all handles cleared and closes nothing.
    StopAsioActivityWatch(activityWatch_);
    if (settingsMutex_) {
        CloseHandle(settingsMutex_);
        settingsMutex_ = NULL;
    }
}

void CAsioControlPanelDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
    // Subclassing the list box routes its owner-draw painting to CAsioListBox::DrawItem.
    DDX_Control(pDX, IDC_BUFFER_SLIDER, bufferSlider_);
    DDX_Control(pDX, IDC_SAMPLE_RATE, rateCombo_);
    DDX_Control(pDX, IDC_DEVICE_LIST, deviceListBox_);
    DDX_Control(pDX, IDC_MODE, modeCombo_);
}

BOOL CAsioControlPanelDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    LOGFONTW font = {};
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(font), &font);
    font.lfHeight = -9;
    font.lfOutPrecision = OUT_TT_PRECIS;
    font.lfQuality = PROOF_QUALITY;
    StringCchCopyW(font.lfFaceName, LF_FACESIZE, TEXT("Segoe UI"));
    footerFont_.CreateFontIndirect(&font);
    if (CWnd *footer = GetDlgItem(IDC_FOOTER)) footer->SetFont(&footerFont_);

    SetWindowText(PANEL_TITLE);

    // On failure the dialog ends before any watcher starts, and the mutex handle is cleared so
    // OnDestroy and the destructor skip it.
    if (!CreateSettingsMutex(settingsMutex_, SETTINGS_MUTEX_NAME)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "settings mutex not created: %u", GetLastError());
        StopAsioActivityWatch(activityWatch_);
        if (settingsMutex_) CloseHandle(settingsMutex_);
        settingsMutex_ = NULL;
        EndDialog(0);
        return TRUE;
    }

    SetDlgItemText(IDC_VERSION_TEXT, VersionText());

    // 32 positions, 0 to 31, one for each buffer-size index.
    bufferSlider_.SetRange(0, 31, TRUE);
    // The list is filled before the watchers start, so their first notices find devices to work
    // on.
    RefreshDeviceList();
    registryWatcher_.owner = this;
    registryWatcher_.StartWatch();
    deviceNotify_ = devices_.RegisterAudioInterfaceNotification(m_hWnd);
    // Its result is not checked: without the watch, activeEvent stays NULL and AsioDriverActive
    // reports no active driver.
    StartAsioActivityWatch(activityWatch_, this);
    return TRUE;
}

CDevInfo *CAsioControlPanelDlg::ListedDevice() const
{
    return listedIndex_ < 0 ? NULL : devices_.GetDeviceAt(listedIndex_);
}

BOOL CAsioControlPanelDlg::AsioDriverActive() const
{
    // The event is manual-reset, so a zero-time wait tests its state without changing it;
    // signalled means a driver is active.
    return activityWatch_.activeEvent && WaitForSingleObject(activityWatch_.activeEvent, 0) == WAIT_OBJECT_0;
}

void CAsioControlPanelDlg::RefreshDeviceList()
{
    WCHAR selected[MAX_PATH] = {};
    LONG found = -1;
    {
        // Enumeration, filling the list and reading the stored device all happen under one lock,
        // so no other holder can change the stored device in between.
        SettingsLock lock(settingsMutex_);
        devices_.EnumerateDevices();
        deviceListBox_.ResetContent();
        for (LONG i = 0;; ++i) {
            CDevInfo *device = devices_.GetDeviceAt(i);
            if (!device) break;
            deviceListBox_.AddString(ListText(device->friendlyName));
        }
        settings_.ReadSelected(selected, MAX_PATH);
        // Terminated by hand in case the stored text fills the whole buffer.
        selected[MAX_PATH - 1] = 0;
        // An empty stored id skips the search, so found stays -1.
        for (LONG i = 0; selected[0]; ++i) {
            CDevInfo *device = devices_.GetDeviceAt(i);
            if (!device) break;
            if (_wcsicmp(device->instanceId, selected) == 0) {
                found = i;
                break;
            }
        }
        if (found >= 0) devices_.SelectByIndex(found);
    }
    // A stored device that is no longer listed is no active device: the first device takes its place.
    activeIndex_ = found >= 0 ? devices_.GetCurrentIndex() : -1;
    listedIndex_ = -1;
    // When the stored device is missing, activeIndex_ is -1 and device 0 is shown; unless a driver
    // is active, SelectDevice then stores device 0, which becomes the active one.
    SelectDevice(activeIndex_ == -1 ? 0 : activeIndex_);
}

void CAsioControlPanelDlg::SelectDevice(LONG index)
{
    // Also covers an empty list: selection, group title and active index are all cleared.
    if (index < 0 || index >= deviceListBox_.GetCount()) {
        listedIndex_ = -1;
        deviceListBox_.SetCurSel(-1);
        SetDlgItemText(IDC_SETTING_GROUP, TEXT("Setting"));
        activeIndex_ = -1;
    } else {
        SettingsLock lock(settingsMutex_);
        if (deviceListBox_.GetCurSel() != index) deviceListBox_.SetCurSel(index);
        listedIndex_ = index;
        // The item's text keeps its doubled ampersands: the group box shows each as one "&".
        CString text;
        deviceListBox_.GetText(index, text);
        SetDlgItemText(IDC_SETTING_GROUP, text);
        // While a driver is active the stored device is never changed, so the list may show one
        // device while another stays active and bold.
        if (!AsioDriverActive() && listedIndex_ != activeIndex_) {
            devices_.SelectByIndex(listedIndex_);
            if (CDevInfo *device = devices_.GetCurrentDevice()) settings_.WriteSelected(device->instanceId);
            activeIndex_ = listedIndex_;
        }
    }
    // Repainting makes the bold item follow activeIndex_, which CAsioListBox reads by reference.
    deviceListBox_.Invalidate();
    RefreshSampleRate();
    RefreshBufferSize();
    UpdateModeList();
}

void CAsioControlPanelDlg::SyncSelectedDevice()
{
    if (deviceListBox_.GetCount() <= 0) return;
    LONG before = activeIndex_;
    {
        SettingsLock lock(settingsMutex_);
        WCHAR selected[MAX_PATH] = {};
        settings_.ReadSelected(selected, MAX_PATH);
        selected[MAX_PATH - 1] = 0;
        // A stored id that names a listed device wins, because it may have been written elsewhere;
        // otherwise the listed device is written back as the stored one.
        if (selected[0] && devices_.FindByInstanceId(selected)) {
            devices_.SelectByInstanceId(selected);
            activeIndex_ = devices_.GetCurrentIndex();
        } else {
            devices_.SelectByIndex(listedIndex_);
            if (CDevInfo *device = devices_.GetCurrentDevice()) settings_.WriteSelected(device->instanceId);
            activeIndex_ = listedIndex_;
        }
    }
    if (activeIndex_ != before) deviceListBox_.Invalidate();
}

LRESULT CAsioControlPanelDlg::OnSettingsOrDeviceChanged(WPARAM wParam, LPARAM)
{
    DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, TRACE_PANEL, "change notice %u", (unsigned)wParam);
    // wParam 1 is posted by OnDeviceChange and rebuilds the whole list; 0 is handled as a settings
    // change, and any other value does nothing.
    if (wParam == 1) {
        RefreshDeviceList();
    } else if (wParam == 0) {
        // Rate and buffer are only re-read when the shown device is also the active one.
        if (listedIndex_ != -1 && listedIndex_ == activeIndex_) {
            RefreshSampleRate();
            RefreshBufferSize();
        }
        LONG before = activeIndex_;
        SyncSelectedDevice();
        // A driver that stored another device changes which device is active: the trackbar and the
        // rate list of the shown device follow, as the enable table says.
        if (listedIndex_ != -1 && activeIndex_ != before) {
            RefreshSampleRate();
            RefreshBufferSize();
        }
    }
    return 0;
}

BOOL CAsioControlPanelDlg::OnDeviceChange(UINT event, DWORD_PTR)
{
    // The rebuild is posted rather than run here, so it happens after this notification returns;
    // every event is answered TRUE.
    if (event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE)
        PostMessage(WM_APP, 1, 0);
    else
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_PANEL, "device change event %u", event);
    return TRUE;
}

void CAsioControlPanelDlg::OnSelchangeDevice() { SelectDevice(deviceListBox_.GetCurSel()); }

void CAsioControlPanelDlg::UpdateModeList()
{
    modeCombo_.ResetContent();
    CDevInfo *device = ListedDevice();
    if (!device) {
        modeCombo_.EnableWindow(FALSE);
        if (CWnd *label = GetDlgItem(IDC_MODE_CAPTION)) label->EnableWindow(FALSE);
        return;
    }
    BOOL switchable = device->IsModeSwitchSupported() != 0;
    // Defaults to the catch-all last row.
    const ModeRuleRow *row = &kModeRule[sizeof(kModeRule) / sizeof(kModeRule[0]) - 1];
    for (const ModeRuleRow &r : kModeRule) {
        if (!r.vendor) {
            row = &r;
            break;
        }
        WCHAR id[64];
        // For vendor 0xF1A0 and product 0x2A01 this gives "USB\VID_F1A0&PID_2A01&MI_00", which is
        // matched case-sensitively as a part of the instance id.
        if (FAILED(StringCchPrintfW(id, 64, TEXT("USB\\VID_%04X&PID_%04X&MI_00"), r.vendor, r.product))) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "mode rule text not composed");
            continue;
        }
        if (wcsstr(device->instanceId, id)) {
            row = &r;
            break;
        }
    }
    for (DWORD i = 0; i < row->modeCount; ++i) {
        int item = modeCombo_.AddString(kModeNames[row->modes[i]]);
        modeCombo_.SetItemData(item, row->modes[i]);
    }
    // A device without mode switching counts as mode 0; a mode missing from the list falls back to
    // item 0, so model A shows mode 1.
    DWORD current = switchable ? CmnRegUtil::ReadTransferMode() : 0;
    int chosen = 0;
    for (int i = 0; i < modeCombo_.GetCount(); ++i)
        if (modeCombo_.GetItemData(i) == current) {
            chosen = i;
            break;
        }
    modeCombo_.SetCurSel(chosen);
    // Enabled only when the device can switch and there is more than one mode to choose from.
    BOOL enable = switchable && modeCombo_.GetCount() > 1;
    modeCombo_.EnableWindow(enable);
    if (CWnd *label = GetDlgItem(IDC_MODE_CAPTION)) label->EnableWindow(enable);
}

void CAsioControlPanelDlg::OnSelchangeMode()
{
    int item = modeCombo_.GetCurSel();
    // With no selection, mode 0 is used.
    DWORD mode = item < 0 ? 0 : (DWORD)modeCombo_.GetItemData(item);
    CDevInfo *device = ListedDevice();
    if (!device) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "mode %u chosen without a device", mode);
        return;
    }
    // The registry is written first, so a mode the device refuses stays stored.
    CmnRegUtil::WriteTransferMode(mode);
    if (!device->SetTransferMode(mode))
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "transfer mode %u refused: %u", mode, GetLastError());
}

void CAsioListBox::DrawItem(LPDRAWITEMSTRUCT dis)
{
    // itemID is -1 when an empty list draws its focus, so there is no text to draw.
    if (GetCount() <= 0 || dis->itemID == (UINT)-1) return;
    CString text;
    GetText((int)dis->itemID, text);
    CDC *dc = CDC::FromHandle(dis->hDC);
    COLORREF oldText = dc->GetTextColor();
    COLORREF oldBack = dc->GetBkColor();
    if (dis->itemState & ODS_SELECTED) {
        dc->SetTextColor(GetSysColor(COLOR_HIGHLIGHTTEXT));
        dc->SetBkColor(GetSysColor(COLOR_HIGHLIGHT));
    }
    // The background comes from the colour set above, which is the highlight colour for a selected
    // item and the existing one otherwise.
    CBrush background(dc->GetBkColor());
    dc->FillRect(&dis->rcItem, &background);
    if (dis->itemState & ODS_FOCUS) dc->DrawFocusRect(&dis->rcItem);
    CFont bold;
    CFont *oldFont = NULL;
    // Only the active device's item is drawn in the heaviest weight.
    if (activeIndex_ >= 0 && (LONG)dis->itemID == activeIndex_) {
        LOGFONTW font = {};
        dc->GetCurrentFont()->GetLogFont(&font);
        font.lfWeight = FW_HEAVY;
        bold.CreateFontIndirect(&font);
        oldFont = dc->SelectObject(&bold);
    }
    RECT r = dis->rcItem;
    dc->DrawText(text, &r, DT_SINGLELINE | DT_VCENTER);
    // The old font goes back before the bold font object is destroyed at the end of the scope.
    if (oldFont) dc->SelectObject(oldFont);
    dc->SetTextColor(oldText);
    dc->SetBkColor(oldBack);
}

void CAsioControlPanelDlg::OnPaint()
{
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        int cxIcon = GetSystemMetrics(SM_CXICON);
        int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        // Centres the icon; the +1 rounds odd differences up.
        dc.DrawIcon((rect.Width() - cxIcon + 1) / 2, (rect.Height() - cyIcon + 1) / 2, m_hIcon);
        return;
    }
    // The base class paints and validates first, then the logos are drawn on top through a client
    // DC.
    CDialog::OnPaint();
    CClientDC dc(this);
    DrawLogo(dc, IDC_LOGO1, logo1_);
    DrawLogo(dc, IDC_LOGO2, logo2_);
}

HCURSOR CAsioControlPanelDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CAsioControlPanelDlg::DrawLogo(CDC &dc, int placeholderId, CImage &image)
{
    // A logo that did not load has no size to scale by: nothing is drawn.
    if (image.IsNull() || image.GetWidth() <= 0 || image.GetHeight() <= 0) return;
    CWnd *placeholder = GetDlgItem(placeholderId);
    if (!placeholder) return;
    CRect rect;
    placeholder->GetWindowRect(&rect);
    ScreenToClient(&rect);
    int w = rect.Width(), h = rect.Height();
    int iw = image.GetWidth(), ih = image.GetHeight();
    double fh = (double)h / ih, fw = (double)w / iw;
    // The smaller factor fits both sides and keeps the aspect ratio; for a 100x50 frame and a
    // 120x56 image f is 0.833, giving 100x46 drawn at an offset of (0, 2).
    double f = fh < fw ? fh : fw;
    int dw = (int)(iw * f), dh = (int)(ih * f);
    // AlphaBlend with per-pixel alpha expects premultiplied colours, which the constructor
    // produced with PremultiplyAlpha.
    image.AlphaBlend(dc.GetSafeHdc(), rect.left + (w - dw) / 2, rect.top + (h - dh) / 2, dw, dh, 0, 0, iw, ih, 0xff,
                     AC_SRC_OVER);
}

IStream *LoadPngResourceStream(HINSTANCE module, UINT id)
{
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), TEXT("PNG"));
    if (!resource) return NULL;
    DWORD size = SizeofResource(module, resource);
    const void *data = LockResource(LoadResource(module, resource));
    if (!data || !size) return NULL;
    // Resource memory is copied into a global block because the stream needs memory it can own; an
    // empty resource has already returned NULL.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!block) return NULL;
    void *dst = GlobalLock(block);
    if (!dst) {
        GlobalFree(block);
        return NULL;
    }
    memcpy(dst, data, size);
    GlobalUnlock(block);
    IStream *stream = NULL;
    // With TRUE the stream frees the block on its final Release, so the block is only freed here
    // when creating the stream fails.
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
        GlobalFree(block);
        return NULL;
    }
    return stream;
}

void PremultiplyAlpha(CImage &image)
{
    // Only 32-bpp images carry alpha; a 24-bpp image has three bytes a pixel and nothing to apply.
    if (image.IsNull() || image.GetBPP() != 32) return;
    for (int y = 0; y < image.GetHeight(); ++y) {
        // Each row's address is fetched from CImage, since the pitch may be negative for a
        // bottom-up image.
        BYTE *p = static_cast<BYTE *>(image.GetPixelAddress(0, y));
        for (int x = 0; x < image.GetWidth(); ++x, p += 4) {
            UINT a = p[3];
            if (a >= 255) continue;
            // For example, a colour of 200 at alpha 128 gives (25600 + 127) / 255 = 100; the +127
            // rounds to the nearest value.
            p[0] = (BYTE)((p[0] * a + 127) / 255);
            p[1] = (BYTE)((p[1] * a + 127) / 255);
            p[2] = (BYTE)((p[2] * a + 127) / 255);
        }
    }
}

void CAsioControlPanelDlg::OnDestroy()
{
    // The activity thread is stopped first, so it no longer calls NormalizeStoredRate on a dialog
    // that is closing.
    StopAsioActivityWatch(activityWatch_);
    registryWatcher_.Stop();
    if (deviceNotify_) {
        UnregisterDeviceNotification(deviceNotify_);
        deviceNotify_ = NULL;
    }
    // Cleared so the destructor does not close it a second time.
    if (settingsMutex_) {
        CloseHandle(settingsMutex_);
        settingsMutex_ = NULL;
    }
    CDialog::OnDestroy();
}
