// The isochronous mode driver: creation, init, the configuration load, the settings watch, the reset
// request, the device checks and the release.
#include "zel_asio_driver.h"

#include <string.h>

#include "asio_rules.h"
#include "iso_asio_trace.h"

// {3EE94DBE-2A02-4137-B151-1F736AEB8F65}
const CLSID CLSID_ZelAsioIso = {0x3ee94dbe, 0x2a02, 0x4137, {0xb1, 0x51, 0x1f, 0x73, 0x6a, 0xeb, 0x8f, 0x65}};

namespace {

const AsioDriverIdentity kIsoIdentity = {&CLSID_ZelAsioIso, ISO_ASIO_DRIVER_NAME, GateFlavour::Iso};

volatile LONG g_traceUsers = 0;

void CopySelected(WCHAR *destination, const WCHAR *source)
{
    size_t i = 0;
    for (; source && i + 1 < ISO_SELECTED_CHARS && source[i]; ++i) destination[i] = source[i];
    destination[i] = 0;
}

}  // namespace

CZelAsioDriver::CZelAsioDriver(IUnknown *outer)
    : CAsioModeDriverBase(kIsoIdentity, "CZelAsioDriver", outer), window(kIsoHostWindow, this, settingsMutex.Ref()),
      power(*this, *this, window)
{
    deviceList.AddServiceName(SERVICE_NAME_ISO);
    AcquireIsoTrace();
}

void AcquireIsoTrace()
{
    if (InterlockedIncrement(&g_traceUsers) == 1) WPP_INIT_TRACING(TEXT("KESTRAVO_N2_ASIO"));
}

void ReleaseIsoTrace()
{
    if (InterlockedDecrement(&g_traceUsers) == 0) WPP_CLEANUP();
}

CAsioUnknown *CZelAsioDriver::CreateInstance(IUnknown *outer, HRESULT *hr)
{
    auto *driver = new (std::nothrow) CZelAsioDriver(outer);
    if (!driver) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (!ClaimInstanceSlot(driver)) {
        delete driver;
        *hr = E_FAIL;
        return nullptr;
    }
    return driver;
}

CZelAsioDriver::~CZelAsioDriver()
{
    // What a streaming thread that was let go, or the window thread, could still use goes only now
    // that neither runs.
    streamStopEvent.Close();
    settingsMutex.Close();
    ReleaseIsoTrace();
    ReleaseInstanceSlot(this);
    FreeBuffers();
    devices.CloseAll();
}

void CZelAsioDriver::Teardown()
{
    // Streaming ends first, whatever the device does.
    LONG s = State();
    if (s == DRIVER_RUNNING || s == DRIVER_SUSPENDED) stop();
    if (State() == DRIVER_PREPARED) disposeBuffers();
    // A stream whose own callback gave the buffers back may still be on its way out; one inside the
    // host's callback is not waited for again: it holds the object.
    if (!EndStreamThread(ReadAcquire(&streamLetGo) ? 0 : ISO_STOP_JOIN_MS)) streamThread.Close();
    // A driver that never came up (a second host refused) leaves the stored settings alone.
    if (initSucceeded) {
        SettingsLock lock(settingsMutex.Ref());
        DWORD stored = settings.ReadSamplingRate();
        DWORD normal = NormalizeStoredRate(stored);
        if (normal != stored) settings.WriteSamplingRate(normal);
        sampleRate = storedRate = normal;
    }
    window.Stop();
    if (watchThread.Valid()) {
        if (GetCurrentThreadId() == watchThreadId) {
            // Released from the host's handler of the watch's own reset request: it cannot wait for
            // itself. It ends once the handler has returned, holding the object till then.
            InterlockedExchange(&watchReleased, 1);
            if (syncHandles.reloadPresent) ResetEvent(syncHandles.reloadPresent);
        } else if (settings.watchStopEvent) {
            SetEvent(settings.watchStopEvent);
            WaitForSingleObject(watchThread.Get(), INFINITE);
        } else {
            TerminateThread(watchThread.Get(), 0);
        }
        watchThread.Close();
    }
    settings.Close();
    syncHandles = {};
    // Another driver object may be made in this process now.
    ReleaseInstanceSlot(this);
}

ASIOBool CZelAsioDriver::init(void *)
{
    ASIOError refused;
    if (!Admit(AsioOp::Init, &refused)) return ASIOFalse;
    pendingRate = 0;
    if (!CreateSettingsMutex(settingsMutex.Ref(), SETTINGS_MUTEX_NAME)) {
        SetErrorText(ASIO_TEXT_NO_RESOURCE);
        CleanupFailedInit();
        return ASIOFalse;
    }
    // The window thread sets the reason when it gives up.
    if (!window.Start()) {
        CleanupFailedInit();
        return ASIOFalse;
    }
    if (!settings.Create()) {
        SetErrorText(ASIO_TEXT_NO_RESOURCE);
        CleanupFailedInit();
        return ASIOFalse;
    }
    ReloadConfig();
    const char *failure = nullptr;
    {
        SettingsLock lock(settingsMutex.Ref());
        if (deviceList.GetCount() == 0) failure = ASIO_TEXT_NO_DEVICE;
        else if (inputChannels == 0 && outputChannels == 0) failure = ASIO_TEXT_NO_CHANNEL;
        else if ((sampleType = SampleTypeFor()) < 0) failure = ASIO_TEXT_UNSUPPORTED_BITS;
    }
    if (failure) {
        SetErrorText(failure);
        CleanupFailedInit();
        return ASIOFalse;
    }
    if (!settings.GetHandles(&syncHandles)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "reload events missing");
        CleanupFailedInit();
        return ASIOFalse;
    }
    watchThread.Reset(StartHeldThread(SettingsWatchThread, this, 0, &watchThreadId));
    if (!watchThread.Valid()) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "settings watch not started: %u", GetLastError());
        CleanupFailedInit();
        return ASIOFalse;
    }
    streamStopEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!streamStopEvent.Valid()) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "stop event not created: %u", GetLastError());
        CleanupFailedInit();
        return ASIOFalse;
    }
    {
        SettingsLock lock(settingsMutex.Ref());
        ioFormat.FormatType = kASIOPCMFormat;
        dsdCapable = devices.DsdSupported();
    }
    initSucceeded = TRUE;
    hostRate = sampleRate;
    SetState(DRIVER_INITIALIZED);
    DoTraceMessage(TRACE_ASIO, "init: %u inputs, %u outputs at %u Hz", inputChannels, outputChannels, sampleRate);
    return ASIOTrue;
}

void CZelAsioDriver::CleanupFailedInit()
{
    // Every handle closed here is cleared, so the release neither waits on nor closes it again.
    window.Stop();
    streamStopEvent.Close();
    if (watchThread.Valid()) {
        if (settings.watchStopEvent) {
            SetEvent(settings.watchStopEvent);
            WaitForSingleObject(watchThread.Get(), INFINITE);
        } else {
            TerminateThread(watchThread.Get(), 0);
        }
        watchThread.Close();
    }
    settings.Close();
    syncHandles = {};
    settingsMutex.Close();
}

void CZelAsioDriver::CloseDevices()
{
    SettingsLock lock(settingsMutex.Ref());
    devices.CloseAll();
    inputChannels = outputChannels = 0;
    InterlockedExchange(&closeAfterReset, 0);
}

void CZelAsioDriver::ReloadConfig()
{
    SettingsLock lock(settingsMutex.Ref());
    WCHAR stored[ISO_SELECTED_CHARS] = {};
    // An id the row cannot hold is not read back: the one in use stays.
    if (settings.ReadSelected(stored, ISO_SELECTED_CHARS) == SETTINGS_OK) {
        stored[ISO_SELECTED_CHARS - 1] = 0;
        CopySelected(selectedId, stored);
    }
    CloseDevices();
    deviceList.EnumerateDevices();
    if (deviceList.GetCount() == 0) {
        bufferSizeIndex = ASIO_DEFAULT_BUFFER_INDEX;
        inputChannels = outputChannels = 0;
        rateMin = rateMax = 0;
        selectedId[0] = 0;
        sampleBits = 32;
    } else {
        BOOL replaced = FALSE;
        if (deviceList.FindByInstanceId(selectedId)) {
            deviceList.SelectByInstanceId(selectedId);
        } else {
            deviceList.SelectByIndex(0);
            replaced = TRUE;
        }
        bufferSizeIndex = settings.ReadBufferSizeIndex();
        sampleRate = storedRate = settings.ReadSamplingRate();
        CDevInfo *current = deviceList.GetCurrentDevice();
        if (current) {
            OpenActiveDevice();
            if (replaced) {
                CopySelected(selectedId, current->instanceId);
                settings.WriteSelected(selectedId);
            }
        } else {
            inputChannels = outputChannels = 0;
            rateMin = rateMax = 0;
        }
    }
    sampleBytes = sampleBits >> 3;
    sampleType = SampleTypeFor();
    dsdCapable = devices.DsdSupported();
}

BOOL CZelAsioDriver::OpenActiveDevice()
{
    SettingsLock lock(settingsMutex.Ref());
    CloseDevices();
    CDevInfo *current = deviceList.GetCurrentDevice();
    BOOL ok = FALSE;
    do {
        if (!current) break;
        if (!devices.Open(current->devicePath, current->instanceId, current->friendlyName)) break;
        devices.GetRateRange(&rateMin, &rateMax);
        if (rateMin == 0 || rateMax == 0) break;
        DWORD divisor = 1;
        ULONG lowest = rateMin, highest = rateMax;
        if (IsDsd()) {
            if (sampleType != ASIOSTDSDInt8LSB1 && sampleType != ASIOSTDSDInt8MSB1) break;
            divisor = 32;
        } else {
            // A DSD-native device's range reaches up to its DSD bit rates: a PCM rate goes into the
            // PCM rates it gave formats for.
            devices.GetPcmRateSpan(&lowest, &highest);
        }
        DWORD r = sampleRate / divisor;
        if (r < lowest) r = lowest;
        if (r > highest) r = highest;
        if (!devices.SetRateAll(r)) break;
        sampleRate = r * divisor;
        inputChannels = devices.InputChannelCount();
        outputChannels = devices.OutputChannelCount();
        sampleBits = devices.SampleBits();
        if (!devices.AcquireAll()) break;
        ok = TRUE;
    } while (false);
    if (!ok) {
        CloseDevices();
        return FALSE;
    }
    sampleBytes = sampleBits >> 3;
    sampleType = SampleTypeFor();
    dsdCapable = devices.DsdSupported();
    return TRUE;
}

DWORD WINAPI CZelAsioDriver::SettingsWatchThread(LPVOID p)
{
    auto *d = static_cast<CZelAsioDriver *>(p);
    SyncHandles h = d->syncHandles;
    if (!h.reloadPresent || !h.reload || !h.watchStop) return EndHeldThread(d, 0);
    SetEvent(h.reloadPresent);
    DWORD code = 0;
    for (;;) {
        // Released from the host's handler of a request this thread sent: its events are gone.
        if (ReadAcquire(&d->watchReleased)) break;
        HANDLE waits[2] = {h.watchStop, h.reload};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) {
            ResetEvent(h.reloadPresent);
            break;
        }
        if (w != WAIT_OBJECT_0 + 1) {
            code = (DWORD)-2;
            // A wait that cannot be made again would only spin.
            if (w == WAIT_FAILED) break;
            continue;
        }
        // The reset request goes once the settings are left.
        ResetDeferringLock lock(*d, d->settingsMutex.Ref());
        DWORD index = d->settings.ReadBufferSizeIndex();
        DWORD rate = d->settings.ReadSamplingRate();
        WCHAR selected[ISO_SELECTED_CHARS] = {};
        BOOL selectedRead = d->settings.ReadSelected(selected, ISO_SELECTED_CHARS) == SETTINGS_OK;
        selected[ISO_SELECTED_CHARS - 1] = 0;
        USHORT flags = 0;
        if (index != d->bufferSizeIndex) flags |= ISO_CHANGE_BUFFER_INDEX;
        if (rate != d->sampleRate) flags |= ISO_CHANGE_RATE;
        if (selectedRead) {
            size_t i = 0;
            while (i + 1 < ISO_SELECTED_CHARS && selected[i] && selected[i] == d->selectedId[i]) ++i;
            if (selected[i] != d->selectedId[i]) flags |= ISO_CHANGE_SELECTED;
        }
        if (!flags) continue;
        DoTraceMessage(TRACE_ASIO, "settings changed: %#x", flags);
        if (d->callbacks) {
            if (flags & ISO_CHANGE_BUFFER_INDEX) d->bufferSizeIndex = index;
            if (flags & ISO_CHANGE_RATE) d->storedRate = rate;
            d->SendResetRequest((flags & ISO_CHANGE_RATE) ? 1 : 0);
        } else {
            d->ReloadConfig();
        }
    }
    return EndHeldThread(d, code);
}

LONG CZelAsioDriver::SendResetRequest(ULONG rateFlag)
{
    ASIOCallbacks *cb = nullptr;
    {
        SettingsLock lock(settingsMutex.Ref());
        cb = callbacks;
        if (!cb || !cb->asioMessage) return 0;
        // A rate reset stays pending until disposeBuffers, whatever other requests follow.
        if (rateFlag) InterlockedExchange(&resetPending, 1);
        InterlockedExchange(&closeAfterReset, 1);
    }
    // The host hears of it with the settings free: its handler may wait for a thread of its own that
    // waits for them. Under a lock that defers it, it goes once that lock is left.
    if (DefersResets()) {
        RecordPendingReset(rateFlag);
        return 0;
    }
    DoTraceMessage(TRACE_ASIO, "reset request (rate %u)", rateFlag);
    LONG answer = cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    // The channel goes now unless a streaming thread still uses it; stop, disposeBuffers or the
    // release close it then.
    CloseDevicesIfReset();
    return answer;
}

void CZelAsioDriver::CloseDevicesIfReset()
{
    SettingsLock lock(settingsMutex.Ref());
    if (ReadAcquire(&closeAfterReset) && !streamThread.Valid() && !ReadAcquire(&streamLetGo)) CloseDevices();
}

BOOL CZelAsioDriver::EnsureDevice()
{
    LONG s = State();
    if (s == DRIVER_LOADED) return FALSE;
    if (devices.PingAll()) return TRUE;
    if (s != DRIVER_INITIALIZED) {
        SendResetRequest(1);
        return FALSE;
    }
    return OpenActiveDevice();
}

BOOL CZelAsioDriver::WaitDevicePresent(DWORD milliseconds)
{
    ULONGLONG begin = GetTickCount64();
    for (;;) {
        BOOL on = FALSE;
        if (!devices.GetPowerState(&on)) return FALSE;
        if (on) return TRUE;
        if (GetTickCount64() - begin >= milliseconds) return FALSE;
        Sleep(100);
    }
}

void CZelAsioDriver::RefreshFromDevices()
{
    SettingsLock lock(settingsMutex.Ref());
    ULONG in = devices.InputChannelCount();
    ULONG out = devices.OutputChannelCount();
    ULONG bits = devices.SampleBits();
    BOOL changed = in != inputChannels || out != outputChannels || bits != sampleBits;
    inputChannels = in;
    outputChannels = out;
    sampleBits = bits;
    sampleBytes = bits >> 3;
    sampleType = SampleTypeFor();
    // The host's buffers and the prepared session were made for the old layout.
    if (changed && callbacks) SendResetRequest(1);
}
