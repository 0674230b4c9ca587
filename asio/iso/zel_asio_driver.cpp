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
    if (!EndStreamThread(stream.LetGo() ? 0 : ISO_STOP_JOIN_MS)) stream.Forget();
    // A driver that never came up (a second host refused) leaves the stored settings alone.
    if (initSucceeded) {
        SettingsLock lock(settingsMutex.Ref());
        DWORD stored = settings.ReadSamplingRate();
        DWORD normal = NormalizeStoredRate(stored);
        if (normal != stored) settings.WriteSamplingRate(normal);
        sampleRate = storedRate = normal;
    }
    // The device's session goes now, for the next driver object: with the channel, or, while a
    // streaming thread that was let go may still use the channel, by giving the session back.
    {
        SettingsLock lock(settingsMutex.Ref());
        EnterCriticalSection(&driverLock);
        if (stream.LetGo()) {
            devices.ReleaseAll();
        } else {
            CloseDevices();
        }
        LeaveCriticalSection(&driverLock);
    }
    window.Stop();
    watch.Stop();
    settings.Close();
    syncHandles = {};
    // Nothing a thread that was let go does once back from the host reaches the host or the device.
    SetState(DRIVER_LOADED);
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
    if (!watch.Start(*this, *this, syncHandles.reloadPresent, syncHandles.reload, syncHandles.watchStop)) {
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
    NoteHostRate(sampleRate);
    SetState(DRIVER_INITIALIZED);
    DoTraceMessage(TRACE_ASIO, "init: %u inputs, %u outputs at %u Hz", inputChannels, outputChannels, sampleRate);
    return ASIOTrue;
}

void CZelAsioDriver::CleanupFailedInit()
{
    // Every handle closed here is cleared, so the release neither waits on nor closes it again.
    window.Stop();
    streamStopEvent.Close();
    watch.Stop();
    settings.Close();
    syncHandles = {};
    settingsMutex.Close();
}

void CZelAsioDriver::CloseDevices()
{
    SettingsLock lock(settingsMutex.Ref());
    devices.CloseAll();
    inputChannels = outputChannels = 0;
    ClearCloseAfterReset();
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

void CZelAsioDriver::OnSettingsReload()
{
    // The reset request goes once the settings are left.
    ResetDeferringLock lock(*this, settingsMutex.Ref());
    // Released while this thread waited for the settings: nothing is reloaded for nobody.
    if (Released()) return;
    DWORD index = settings.ReadBufferSizeIndex();
    DWORD rate = settings.ReadSamplingRate();
    WCHAR selected[ISO_SELECTED_CHARS] = {};
    BOOL selectedRead = settings.ReadSelected(selected, ISO_SELECTED_CHARS) == SETTINGS_OK;
    selected[ISO_SELECTED_CHARS - 1] = 0;
    USHORT flags = 0;
    if (index != bufferSizeIndex) flags |= ISO_CHANGE_BUFFER_INDEX;
    if (rate != sampleRate) flags |= ISO_CHANGE_RATE;
    if (selectedRead) {
        size_t i = 0;
        while (i + 1 < ISO_SELECTED_CHARS && selected[i] && selected[i] == selectedId[i]) ++i;
        if (selected[i] != selectedId[i]) flags |= ISO_CHANGE_SELECTED;
    }
    if (!flags) return;
    DoTraceMessage(TRACE_ASIO, "settings changed: %#x", flags);
    if (callbacks) {
        if (flags & ISO_CHANGE_BUFFER_INDEX) bufferSizeIndex = index;
        if (flags & ISO_CHANGE_RATE) storedRate = rate;
        SendResetRequest((flags & ISO_CHANGE_RATE) ? 1 : 0);
    } else {
        ReloadConfig();
    }
}

ASIOCallbacks *CZelAsioDriver::NoteResetRequest(ULONG rateFlag)
{
    SettingsLock lock(settingsMutex.Ref());
    ASIOCallbacks *cb = callbacks;
    if (!cb || !cb->asioMessage) return nullptr;
    // A rate reset stays pending until disposeBuffers, whatever other requests follow.
    if (rateFlag) InterlockedExchange(&resetPending, 1);
    return cb;
}

void CZelAsioDriver::CloseChannelsAfterReset()
{
    // The channel goes now unless a streaming thread still uses it; stop, disposeBuffers or the
    // release close it then.
    if (stream.IsCurrent()) return;
    SettingsLock lock(settingsMutex.Ref());
    EnterCriticalSection(&driverLock);
    if (CloseAfterResetPending() && !stream.Valid()) CloseDevices();
    LeaveCriticalSection(&driverLock);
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
