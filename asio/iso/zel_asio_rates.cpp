// Buffer sizes, sample rates, the I/O format and the time information of the isochronous mode driver.
#include <string.h>

#include "asio_rules.h"
#include "iso_asio_trace.h"
#include "zel_asio_driver.h"

DWORD CZelAsioDriver::BufferSizeFromIndex(DWORD index) { return ::BufferSizeFromIndex(index, sampleRate, IsDsd()); }

LONG CZelAsioDriver::SampleTypeFor() { return ::SampleTypeFor(ioFormat.FormatType, sampleBits); }

BOOL CZelAsioDriver::IsRateSupported(double rate)
{
    if (!::IsRateSupported(rate, IsDsd(), rateMin, rateMax)) return FALSE;
    // A DSD-native device's range reaches up to its DSD bit rates: in PCM only the rates it gave a
    // format for are its own.
    return IsDsd() || devices.OffersRate((ULONG)rate);
}

BOOL CZelAsioDriver::ApplyRate(DWORD rate)
{
    SettingsLock lock(settingsMutex.Ref());
    if (IsDsd()) {
        if (sampleType != ASIOSTDSDInt8LSB1 && sampleType != ASIOSTDSDInt8MSB1) return FALSE;
        rate >>= ASIO_DSD_RATE_SHIFT;
    }
    if (!EnsureDevice()) return FALSE;
    if (!devices.SetRateAll(rate)) return FALSE;
    RefreshFromDevices();
    return TRUE;
}

ASIOError CZelAsioDriver::getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity)
{
    ASIOError refused;
    if (!Admit(AsioOp::GetBufferSize, &refused)) return refused;
    if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_InvalidParameter;
    SettingsLock lock(settingsMutex.Ref());
    DWORD b = BufferSizeFromIndex(bufferSizeIndex);
    if (IsDsd()) b *= 32;
    *minSize = *maxSize = *preferredSize = (LONG)b;
    *granularity = 0;
    return ASE_OK;
}

ASIOError CZelAsioDriver::canSampleRate(ASIOSampleRate rate)
{
    ASIOError refused;
    if (!Admit(AsioOp::CanSampleRate, &refused)) return refused;
    SettingsLock lock(settingsMutex.Ref());
    return IsRateSupported(rate) ? ASE_OK : ASE_NoClock;
}

ASIOError CZelAsioDriver::getSampleRate(ASIOSampleRate *rate)
{
    ASIOError refused;
    if (!Admit(AsioOp::GetSampleRate, &refused)) return refused;
    if (!rate) return ASE_InvalidParameter;
    SettingsLock lock(settingsMutex.Ref());
    *rate = pendingRate > 0 && pendingRate != (double)sampleRate ? pendingRate : (double)sampleRate;
    NoteHostRate((DWORD)*rate);
    return ASE_OK;
}

BOOL CZelAsioDriver::IsRateInUse(double rate)
{
    // A rate the panel stored since the settings watch last looked is no longer the one in use.
    return rate == (double)sampleRate && sampleRate == storedRate && settings.ReadSamplingRate() == sampleRate;
}

ASIOError CZelAsioDriver::setSampleRate(ASIOSampleRate rate)
{
    ASIOError refused;
    if (!Admit(AsioOp::SetSampleRate, &refused)) return refused;
    if (rate == 0) return ASE_InvalidMode;
    if (!WaitDevicePresent(ISO_DEVICE_WAIT_MS)) return ASE_NotPresent;
    return SetRateStoppingFree(rate);
}

BOOL CZelAsioDriver::BeginRateSwitch(ASIOSampleRate rate)
{
    if (!IsRateSupported(rate) || IsRateInUse(rate)) return FALSE;
    const DWORD c = (DWORD)rate;
    // From inside the host's own callback the stream cannot start again on its thread.
    rateSwitchFromCallback = OnStreamThread();
    settings.WriteSamplingRate(c);
    storedRate = c;
    pendingRate = c;
    return TRUE;
}

void CZelAsioDriver::CancelRateSwitch()
{
    settings.WriteSamplingRate(sampleRate);
    storedRate = sampleRate;
    pendingRate = 0;
}

ASIOError CZelAsioDriver::SwitchRate(ASIOSampleRate rate, BOOL stopped)
{
    const DWORD c = (DWORD)rate;
    if (!stopped) {
        if (!IsRateSupported(rate)) return ASE_NoClock;
        if (IsRateInUse(rate)) {
            NoteHostRate(c);
            return ASE_OK;
        }
    }
    LONG s = State();
    if (stopped) {
        if (!ApplyRate(c)) {
            SendResetRequest(1);
            settings.WriteSamplingRate(sampleRate);
            storedRate = sampleRate;
            pendingRate = 0;
            return ASE_NotPresent;
        }
        sampleRate = c;
        // A new channel layout has asked for the reset already; otherwise streaming goes on at the new
        // rate, or the host is told that it cannot. From inside the host's own callback the stream
        // stays stopped and the host is asked for a reset from the window thread.
        if (!ReadAcquire(&resetPending)) {
            if (rateSwitchFromCallback)
                StreamFailed();
            else if (!RestartAtRate())
                SendResetRequest(1);
        }
        NoteHostRate(c);
        return ASE_OK;
    }
    // Started again and again by other threads of the host while this one stopped it.
    if (s == DRIVER_RUNNING) return ASE_NotPresent;
    if (!ApplyRate(c)) return ASE_HWMalfunction;
    // Suspended by power, the host holds buffers made for the old rate as in PREPARED.
    if (s == DRIVER_PREPARED || s == DRIVER_SUSPENDED) SendResetRequest(1);
    settings.WriteSamplingRate(c);
    storedRate = sampleRate = c;
    NoteHostRate(c);
    return ASE_OK;
}

BOOL CZelAsioDriver::RestartAtRate()
{
    if (frames < MinBufferSize() || frames > MaxBufferSize()) return FALSE;
    // From the host's own callback the streaming thread still uses the session's halves.
    if (OnStreamThread()) return FALSE;
    // The kernel driver starts no session whose rate changed since it was prepared: the session is
    // prepared again for the host's buffers as they are.
    EnterCriticalSection(&driverLock);
    devices.UnprepareAll();
    BOOL prepared = devices.PrepareAll(frames, bufferSampleBytes, inputChannels != 0, outputChannels != 0,
                                       OffsetPercent(frames), IsDsd());
    // The switches of the stream that starts now tell the host the rate it runs at.
    if (prepared && timeInfoMode) AsioTimeRecord().timeInfo.sampleRate = (double)sampleRate;
    LeaveCriticalSection(&driverLock);
    if (!prepared) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "prepare at %u Hz refused: %u", sampleRate, GetLastError());
        return FALSE;
    }
    ASIOError started = start();
    if (started != ASE_OK)
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "restart at %u Hz refused: %d", sampleRate, started);
    return started == ASE_OK;
}

ASIOError CZelAsioDriver::getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp)
{
    ASIOError refused;
    if (!Admit(AsioOp::GetSamplePosition, &refused)) return refused;
    if (!sPos || !tStamp) return ASE_InvalidParameter;
    ReadSamplePosition(sPos, tStamp);
    return ASE_OK;
}

ASIOError CZelAsioDriver::future(LONG selector, void *opt)
{
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        timeCodeRead = 1;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeRead = 0;
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    case kAsioSetIoFormat: {
        if (!opt) return ASE_InvalidParameter;
        ResetDeferringLock lock(*this, settingsMutex.Ref());
        const auto *wanted = static_cast<const ASIOIoFormat *>(opt);
        LONG type = wanted->FormatType;
        if ((type == kASIODSDFormat && !dsdCapable) || (type != kASIOPCMFormat && type != kASIODSDFormat))
            return ASE_InvalidParameter;
        LONG previous = ioFormat.FormatType;
        ASIOIoFormat kept = ioFormat;
        ioFormat = *wanted;
        LONG t = SampleTypeFor();
        if (t < 0) {
            // The device's width has no type in that format: the format in use stays.
            ioFormat = kept;
            return ASE_InvalidParameter;
        }
        sampleType = t;
        if (State() == DRIVER_PREPARED && previous != type) SendResetRequest(1);
        return ASE_SUCCESS;
    }
    case kAsioGetIoFormat: {
        if (!opt) return ASE_InvalidParameter;
        SettingsLock lock(settingsMutex.Ref());
        memcpy(opt, &ioFormat, sizeof(ioFormat));
        return ASE_SUCCESS;
    }
    case kAsioCanDoIoFormat: {
        if (!opt) return ASE_InvalidParameter;
        LONG type = static_cast<const ASIOIoFormat *>(opt)->FormatType;
        if (type == kASIOPCMFormat || (type == kASIODSDFormat && dsdCapable)) return ASE_SUCCESS;
        return ASE_InvalidParameter;
    }
    default:
        return ASE_InvalidParameter;
    }
}
