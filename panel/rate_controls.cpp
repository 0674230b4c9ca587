// The sample-rate list and the buffer-size trackbar of the panel's dialog.
#include "asio_rules.h"
#include "panel_dlg.h"
#include "panel_trace.h"

namespace {

// The rate is widened to double so it can be matched against the DSD rate table.
BOOL IsDsdRate(DWORD rate) { return IsDsdTableRate((double)rate); }

}  // namespace

void CAsioControlPanelDlg::RefreshSampleRate()
{
    SettingsLock lock(settingsMutex_);
    CDevInfo *device = ListedDevice();
    if (!device) {
        // With no listed device, the list is emptied and shows rate 0; live is FALSE, so the combo
        // and its caption end up disabled and no DSD entries are added.
        const DWORD none[2] = {0, 0};
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_PANEL, "no device listed at %d", listedIndex_);
        FillSampleRateList(0, none, FALSE, FALSE);
        return;
    }
    // The stored rate belongs to the settings; the current rate is what the listed device reports
    // now, 0 when it reports none.
    DWORD stored = settings_.ReadSamplingRate();
    DWORD current = device->GetCurrentRate();
    // Nothing stored (or unreadable) counts as the device's own rate.
    if (stored == 0) stored = current;
    DWORD rate;
    BOOL live, apply;
    // Five cases pick the shown rate, whether the list is live (enabled, PCM only) and whether the
    // rate is sent. Example: the active device runs at 44100 and 96000 is stored, so the last case
    // shows 96000 live and sends it to the device.
    if (current == 0) {
        rate = stored, live = FALSE, apply = TRUE;
    } else if (listedIndex_ != activeIndex_) {
        // A device that is listed but not active only shows its own rate; nothing is written or
        // sent.
        rate = current, live = TRUE, apply = FALSE;
    } else if (IsDsdRate(stored)) {
        // A stored DSD rate is shown in a non-live list, which is the only kind that holds DSD
        // entries, and is not sent from here.
        rate = stored, live = FALSE, apply = FALSE;
    } else if (stored == current) {
        rate = current, live = TRUE, apply = FALSE;
    } else {
        rate = stored, live = TRUE, apply = TRUE;
    }
    const DWORD range[2] = {device->minRate, device->maxRate};
    FillSampleRateList(rate, range, device->dsdSupported, live);
    if (apply) ApplySampleRate(rate, FALSE);
}

void CAsioControlPanelDlg::FillSampleRateList(DWORD rate, const DWORD range[2], BOOL dsdCapable, BOOL live)
{
    rateCombo_.EnableWindow(FALSE);
    int first = -1;
    // PCM entries start only at the table entry equal to the device's minimum rate; a minimum
    // missing from kPcmRates lists no PCM rate at all.
    for (int i = 0; i < ASIO_PCM_RATE_COUNT; ++i)
        if (kPcmRates[i] == range[0]) {
            first = i;
            break;
        }
    rateCombo_.ResetContent();
    rateItemCount_ = 0;
    if (first >= 0)
        for (int i = first; i < ASIO_PCM_RATE_COUNT && kPcmRates[i] <= range[1]; ++i) {
            rateCombo_.AddString(kPcmRateLabels[i]);
            rateItems_[rateItemCount_++] = kPcmRates[i];
        }
    if (dsdCapable && !live)
        for (int i = 0; i < ASIO_DSD_RATE_COUNT; ++i) {
            rateCombo_.AddString(kDsdRateLabels[i]);
            rateItems_[rateItemCount_++] = kDsdRates[i];
        }
    // The shown rate follows the request even when nothing can be listed.
    shownRate_ = rate;
    // rateItemIndex_ equal to rateItemCount_ means the rate is not in the list.
    rateItemIndex_ = rateItemCount_;
    for (DWORD i = 0; i < rateItemCount_; ++i)
        if (rateItems_[i] == rate) {
            rateItemIndex_ = i;
            break;
        }
    if (rateItemCount_ > 0) {
        // A rate the list lacks is replaced by the first listed rate, applied with retry set so
        // that a refusal keeps it.
        if (rateItemIndex_ == rateItemCount_)
            ApplySampleRate(rateItems_[0], TRUE);
        else
            rateCombo_.SetCurSel((int)rateItemIndex_);
    }
    // The combo is usable only when it is live and there is a choice, that is, two or more
    // entries.
    BOOL enable = live && rateItemCount_ >= 2;
    rateCombo_.EnableWindow(enable);
    if (CWnd *label = GetDlgItem(IDC_RATE_CAPTION)) label->EnableWindow(enable);
}

void CAsioControlPanelDlg::ApplySampleRate(DWORD rate, BOOL retry)
{
    SettingsLock lock(settingsMutex_);
    ApplySampleRateHeld(rate, retry);
}

void CAsioControlPanelDlg::ApplySampleRateHeld(DWORD rate, BOOL retry)
{
    // Settings are written only for the active device, the one the panel's settings belong to.
    BOOL active = listedIndex_ != -1 && listedIndex_ == activeIndex_;
    if (active && settings_.ReadSamplingRate() != rate) {
        settings_.WriteSamplingRate(rate);
        // shownRate_ is set before RefreshBufferSize because the buffer label reads it to size the
        // buffer.
        shownRate_ = rate;  // the size label depends on it
        RefreshBufferSize();
    }
    CDevInfo *device = ListedDevice();
    if (!device) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "rate %u without a device", rate);
        rate = shownRate_;
    } else if (device->GetCurrentRate() != 0) {
        // A DSD rate is converted by DeviceRate before it is sent; PCM rates go as they are.
        DWORD sent = IsDsdRate(rate) ? DeviceRate(rate, TRUE) : rate;
        if (!device->SetSampleRate(sent)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "rate %u refused", rate);
            // On a first refusal the rate falls back to the device's current rate, or to the shown
            // rate when the device reports none, and the fallback is stored for the active device.
            // A retry keeps the refused rate.
            if (!retry) {
                DWORD current = device->GetCurrentRate();
                rate = current ? current : shownRate_;
                if (active) {
                    settings_.WriteSamplingRate(rate);
                    shownRate_ = rate;
                    RefreshBufferSize();
                }
            }
        }
    }
    shownRate_ = rate;
    rateItemIndex_ = rateItemCount_;
    for (DWORD i = 0; i < rateItemCount_; ++i)
        if (rateItems_[i] == rate) {
            rateItemIndex_ = i;
            break;
        }
    // The recursion goes at most one level deep: rateItems_[0] is in the list, so the second call
    // always finds it.
    if (rateItemIndex_ < rateItemCount_)
        rateCombo_.SetCurSel((int)rateItemIndex_);
    else if (rateItemCount_ > 0)
        ApplySampleRateHeld(rateItems_[0], TRUE);
}

void CAsioControlPanelDlg::OnSelchangeSampleRate()
{
    SettingsLock lock(settingsMutex_);
    // The combo's enabled state is saved so it can be restored once the change is done; it stays
    // disabled while the device switches.
    BOOL enabled = rateCombo_.IsWindowEnabled();
    rateCombo_.EnableWindow(FALSE);
    int item = rateCombo_.GetCurSel();
    // A selection outside the list (none is -1) gives rate 0.
    DWORD rate = item >= 0 && (DWORD)item < rateItemCount_ ? rateItems_[item] : 0;
    ApplySampleRateHeld(rate, FALSE);
    // Input given while the rate changed is dropped.
    MSG msg;
    for (;;) {
        BOOL any = PeekMessageW(&msg, m_hWnd, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE);
        // The second PeekMessageW stands left of || so it runs even when the first found a
        // message; the loop repeats until neither queue range for the dialog's window holds
        // anything.
        any = PeekMessageW(&msg, m_hWnd, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE) || any;
        if (!any) break;
    }
    rateCombo_.EnableWindow(enabled);
    rateCombo_.SetFocus();
}

DWORD CAsioControlPanelDlg::BufferSizeInSamples(DWORD index) const
{
    BOOL dsd = IsDsdRate(shownRate_);
    return BufferSizeFromIndex(index, shownRate_, dsd);
}

void CAsioControlPanelDlg::UpdateBufferSizeLabel(BOOL enabled, DWORD index)
{
    if (enabled) {
        DWORD size = BufferSizeInSamples(index);
        // For a DSD rate the label shows 32 times the count, e.g. 512 becomes "16384 Samples".
        if (IsDsdRate(shownRate_)) size *= 32;
        CString text;
        text.Format(TEXT("%u Samples"), (UINT)size);
        SetDlgItemText(IDC_BUFFER_SIZE, text);
        bufferSlider_.SetPos((int)index);
        bufferSlider_.EnableWindow(TRUE);
    } else {
        SetDlgItemText(IDC_BUFFER_SIZE, TEXT("----"));
        bufferSlider_.EnableWindow(FALSE);
        bufferSlider_.SetPos(0);
    }
}

void CAsioControlPanelDlg::RefreshBufferSize()
{
    DWORD index = settings_.ReadBufferSizeIndex();
    // Slider positions run from 0 to 31; a larger stored index is clamped to 31 and written back.
    if (index > 31) {
        index = 31;
        settings_.WriteBufferSizeIndex(index);
    }
    storedBufferIndex_ = index;
    UpdateBufferSizeLabel(listedIndex_ != -1 && listedIndex_ == activeIndex_, index);
}

void CAsioControlPanelDlg::StoreBufferIndex(UINT position)
{
    // A position outside 0..31 becomes the default index.
    if (position >= 32) position = ASIO_DEFAULT_BUFFER_INDEX;
    // The settings are written only when the index really changed; the label is updated either
    // way.
    if (position != storedBufferIndex_) {
        settings_.WriteBufferSizeIndex(position);
        storedBufferIndex_ = position;
    }
    UpdateBufferSizeLabel(TRUE, position);
}

void CAsioControlPanelDlg::OnBufferSliderPos(UINT position) { StoreBufferIndex(position); }

void CAsioControlPanelDlg::OnHScroll(UINT code, UINT position, CScrollBar *scrollBar)
{
    // Keyboard and page steps read the slider's own position, a released thumb passes its
    // position, and other codes such as dragging are ignored, so nothing is stored while the thumb
    // moves.
    switch (code) {
    case SB_LINEUP:
    case SB_LINEDOWN:
    case SB_PAGEUP:
    case SB_PAGEDOWN:
    case SB_TOP:
    case SB_BOTTOM:
        StoreBufferIndex((UINT)bufferSlider_.GetPos());
        break;
    case SB_THUMBPOSITION:
        OnBufferSliderPos(position);
        break;
    default:
        break;
    }
    CDialog::OnHScroll(code, position, scrollBar);
}

void CAsioControlPanelDlg::NormalizeStoredRate()
{
    SettingsLock lock(settingsMutex_);
    DWORD stored = settings_.ReadSamplingRate();
    // A stored DSD rate is replaced by its DeviceRate form; PCM rates are left alone.
    if (IsDsdRate(stored)) settings_.WriteSamplingRate(DeviceRate(stored, TRUE));
}
