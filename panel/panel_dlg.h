// The control panel's dialog: device list, buffer-size trackbar, sample-rate and transfer-mode lists,
// logos and version text, and the watchers that tell it of changes made elsewhere.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>
#include <atlimage.h>

#include "asio_activity.h"
#include "device_list.h"
#include "reg_key_watcher.h"
#include "resource.h"
#include "settings_store.h"

#define PANEL_MAX_RATE_ITEMS 15

// The device list: the device stored as "selected" is drawn bold.
class CAsioListBox : public CListBox {
public:
    explicit CAsioListBox(const LONG *activeIndex) : activeIndex_(*activeIndex) {}
    void DrawItem(LPDRAWITEMSTRUCT dis) override;

private:
    const LONG &activeIndex_;
};

class CAsioControlPanelDlg : public CDialog {
public:
    explicit CAsioControlPanelDlg(CWnd *parent = NULL);
    ~CAsioControlPanelDlg() override;
    enum { IDD = IDD_ASIOCONTROLPANEL_DIALOG };

    void RefreshDeviceList();
    void SelectDevice(LONG index);
    void SyncSelectedDevice();
    void UpdateModeList();

    void RefreshSampleRate();
    void FillSampleRateList(DWORD rate, const DWORD range[2], BOOL dsdCapable, BOOL live);
    void ApplySampleRate(DWORD rate, BOOL retry);
    DWORD BufferSizeInSamples(DWORD index) const;
    void UpdateBufferSizeLabel(BOOL enabled, DWORD index);
    void RefreshBufferSize();
    void OnBufferSliderPos(UINT position);

    // Run on the activity thread while no ASIO driver is active.
    void NormalizeStoredRate();

protected:
    void DoDataExchange(CDataExchange *pDX) override;
    BOOL OnInitDialog() override;

    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnHScroll(UINT code, UINT position, CScrollBar *scrollBar);
    afx_msg void OnSelchangeDevice();
    afx_msg void OnSelchangeSampleRate();
    afx_msg void OnSelchangeMode();
    afx_msg LRESULT OnSettingsOrDeviceChanged(WPARAM wParam, LPARAM lParam);
    afx_msg BOOL OnDeviceChange(UINT event, DWORD_PTR data);
    afx_msg void OnDestroy();
    DECLARE_MESSAGE_MAP()

private:
    CDevInfo *ListedDevice() const;
    BOOL AsioDriverActive() const;
    void ApplySampleRateHeld(DWORD rate, BOOL retry);
    void StoreBufferIndex(UINT position);
    void DrawLogo(CDC &dc, int placeholderId, CImage &image);

    HICON m_hIcon;
    CImage logo1_;
    CImage logo2_;
    CRegistryNotify registryWatcher_;
    HDEVNOTIFY deviceNotify_;
    AsioActivityWatch activityWatch_;
    CFont footerFont_;
    CSliderCtrl bufferSlider_;
    CComboBox rateCombo_;
    CAsioListBox deviceListBox_;
    HANDLE settingsMutex_;
    DeviceList devices_;
    CCplRegUtil settings_;
    LONG listedIndex_;
    LONG activeIndex_;
    DWORD rateItemIndex_;
    DWORD shownRate_;
    DWORD storedBufferIndex_;
    DWORD rateItemCount_;
    DWORD rateItems_[PANEL_MAX_RATE_ITEMS];
    CComboBox modeCombo_;
};

// Copies a "PNG" resource into a movable global block and wraps it in a stream (null on failure).
IStream *LoadPngResourceStream(HINSTANCE module, UINT id);
// Premultiplies the colours of a 32-bpp image by its alpha; other images are left alone.
void PremultiplyAlpha(CImage &image);
