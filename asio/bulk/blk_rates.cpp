// Rates, the PCM/DSD format, latencies and the kernel's latency-margin tables.
#include "blk_asio_driver.h"

#include <strsafe.h>

#include <cmath>

#include "asio_rules.h"
#include "blk_asio_trace.h"

blk::MarginFormula CZelAsioDriver::marginSS = {};
blk::MarginFormula CZelAsioDriver::marginHS = {};

struct OffsetRow {
    DWORD rate;
    DWORD superSpeed;
    DWORD other;
};

static const OffsetRow kOutputOffsets[10] = {
    {44100, 113, 105},  {48000, 113, 105},  {88200, 149, 173},  {96000, 148, 172},  {176400, 174, 190},
    {192000, 174, 190}, {352800, 174, 190}, {384000, 174, 190}, {705600, 174, 174}, {768000, 174, 174},
};

BOOL CZelAsioDriver::IsUsableHostRate(double rate)
{
    return std::isfinite(rate) && rate > 0.0 && rate < 4294967296.0;
}

LONG CZelAsioDriver::GetOutputLatencyOffset()
{
    for (const auto &row : kOutputOffsets)
        if (row.rate == sampleRate) return (LONG)(usbSpeed == BLK_SPEED_SUPER ? row.superSpeed : row.other);
    return 0;
}

LONG CZelAsioDriver::OutputOffsetFrames()
{
    // The device takes render data one bus service interval (125 us) ahead of playing it and
    // returns capture one interval after it was made: at the highest rates that is more than the
    // table holds.
    const LONG transport = (LONG)((DeviceRate(sampleRate, IsDsdFormat()) + 3999) / 4000);
    const LONG offset = GetOutputLatencyOffset();
    return offset > transport ? offset : transport;
}

BOOL CZelAsioDriver::ReadMarginTables(const WCHAR *service)
{
    // The kernel driver starts from its built-in tables and takes the stored ones over them.
    marginSS = blk::DefaultSuperSpeedFormula();
    marginHS = blk::DefaultHighSpeedFormula();
    if (!service) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "no service for the margin tables");
        return FALSE;
    }
    WCHAR path[300] = TEXT("SYSTEM\\CurrentControlSet\\Services\\");
    if (FAILED(StringCchCatW(path, 300, service)) || FAILED(StringCchCatW(path, 300, TEXT("\\Parameters"))))
        return FALSE;
    auto readOne = [&path](const WCHAR *name, blk::MarginFormula *table) -> BOOL {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
        BYTE data[blk::kMarginFormulaBytes] = {};
        DWORD size = sizeof(data);
        DWORD type = REG_NONE;
        LONG err = RegQueryValueExW(key, name, nullptr, &type, data, &size);
        RegCloseKey(key);
        if (err != ERROR_SUCCESS || type != REG_BINARY) return FALSE;
        return blk::MarginFormulaFromValue(data, size, table) ? TRUE : FALSE;
    };
    BOOL both = readOne(TEXT("Margin Formula SS"), &marginSS) && readOne(TEXT("Margin Formula HS"), &marginHS);
    for (DWORD b = 0; b < 3; ++b)
        for (DWORD r = 0; r < 4; ++r)
            DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_BLKASIO, "margin %u/%u: SS %u %u %u %u, HS %u %u %u %u",
                                b, r, marginSS.bands[b][r].limit, marginSS.bands[b][r].multiplier,
                                marginSS.bands[b][r].divisor, marginSS.bands[b][r].addend, marginHS.bands[b][r].limit,
                                marginHS.bands[b][r].multiplier, marginHS.bands[b][r].divisor,
                                marginHS.bands[b][r].addend);
    return both;
}

DWORD CZelAsioDriver::MarginFromFormula(DWORD speed, DWORD rate, DWORD frames)
{
    return blk::ComputeMarginFrom(blk::FormulaForSpeed(speed, marginSS, marginHS), rate, frames);
}

ASIOError CZelAsioDriver::getLatencies(LONG *inputLatency, LONG *outputLatency)
{
    ASIOError answer;
    if (!Admit(AsioOp::GetLatencies, &answer)) return answer;
    if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
    SettingsLock lock(settingsMutex);
    *inputLatency = (LONG)frames;
    *outputLatency = OutputOffsetFrames() + (LONG)OutputMargin();
    // A host that does not call outputReady has each half it filled sent one switch later.
    LONG s = State();
    if ((s == DRIVER_PREPARED || s == DRIVER_RUNNING) && !ReadAcquire(&hostUsesOutputReady))
        *outputLatency += (LONG)frames;
    return ASE_OK;
}

BOOL CZelAsioDriver::IsRateSupported(double rate)
{
    if (inputChannels == 0 && outputChannels == 0) return FALSE;
    if (!IsUsableHostRate(rate)) return FALSE;
    if (IsDsdFormat()) return IsDsdTableRate(rate);
    // The devices list their DSD bit rates among the ranges; in PCM those are no rates.
    if (rate >= (double)kDsdRates[0]) return FALSE;
    BYTE *ranges = nullptr;
    ULONG count = 0;
    if (!GetDeviceRanges(deviceHandles[0], inputChannels > 0 ? BLK_DIRECTION_CAPTURE : BLK_DIRECTION_RENDER, &ranges,
                         &count))
        return FALSE;
    BOOL inside = FALSE;
    for (ULONG i = 0; i < count && !inside; ++i) {
        const BYTE *r = ranges + (size_t)i * BLK_RANGE_BYTES;
        inside = (double)BlkRangeWord(r, BLK_RANGE_MIN_RATE) <= rate && rate <= (double)BlkRangeWord(r, BLK_RANGE_MAX_RATE);
    }
    delete[] ranges;
    return inside;
}

ASIOError CZelAsioDriver::canSampleRate(ASIOSampleRate rate)
{
    ASIOError answer;
    if (!Admit(AsioOp::CanSampleRate, &answer)) return answer;
    if (!IsUsableHostRate(rate)) return ASE_NoClock;
    SettingsLock lock(settingsMutex);
    return IsRateSupported(rate) ? ASE_OK : ASE_NoClock;
}

ASIOError CZelAsioDriver::getSampleRate(ASIOSampleRate *rate)
{
    ASIOError answer;
    if (!Admit(AsioOp::GetSampleRate, &answer)) return answer;
    if (!rate) return ASE_InvalidParameter;
    SettingsLock lock(settingsMutex);
    *rate = pendingRate > 0 && pendingRate != (double)sampleRate ? pendingRate : (double)sampleRate;
    NoteHostRate((DWORD)*rate);
    return ASE_OK;
}

ASIOError CZelAsioDriver::setSampleRate(ASIOSampleRate rate)
{
    ASIOError answer;
    if (!Admit(AsioOp::SetSampleRate, &answer)) return answer;
    if (rate == 0.0) return ASE_InvalidMode;
    // Refused before any conversion to an integer.
    if (!IsUsableHostRate(rate)) return ASE_NoClock;
    return SetRateStoppingFree(rate);
}

BOOL CZelAsioDriver::BeginRateSwitch(ASIOSampleRate rate)
{
    if (!NeedsSwitchTo(rate) || !IsRateSupported(rate)) return FALSE;
    pendingRate = (DWORD)rate;
    return TRUE;
}

void CZelAsioDriver::CancelRateSwitch() { pendingRate = 0; }

void CZelAsioDriver::KeepRateForNextDriver(ASIOSampleRate rate)
{
    // The driver made anew reads it; getSampleRate answers it as the pending one meanwhile, and start
    // is refused from the reset on.
    settings.WriteSamplingRate((DWORD)rate);
}

BOOL CZelAsioDriver::NeedsSwitchTo(double rate)
{
    // The panel may have set the devices to another rate since this one was set: the rate in use is
    // answered only once they run at it.
    return (DWORD)rate != sampleRate || !deviceList.RunAtRateAll(DeviceRate(sampleRate, IsDsdFormat()));
}

BOOL CZelAsioDriver::ChannelsMatchAt(DWORD rate, BOOL *match)
{
    *match = TRUE;
    struct {
        USHORT channels;
        ULONG direction;
    } checks[2] = {{inputChannels, BLK_DIRECTION_CAPTURE}, {outputChannels, BLK_DIRECTION_RENDER}};
    for (auto &c : checks) {
        if (c.channels == 0 || !*match) continue;
        BYTE *ranges = nullptr;
        ULONG count = 0;
        if (!GetDeviceRanges(deviceHandles[0], c.direction, &ranges, &count)) return FALSE;
        for (ULONG i = 0; i < count; ++i) {
            const BYTE *r = ranges + (size_t)i * BLK_RANGE_BYTES;
            if (BlkRangeWord(r, BLK_RANGE_MIN_RATE) <= rate && rate <= BlkRangeWord(r, BLK_RANGE_MAX_RATE) &&
                BlkRangeWord(r, BLK_RANGE_MAX_CHANNELS) != c.channels)
                *match = FALSE;
        }
        delete[] ranges;
    }
    return TRUE;
}

ASIOError CZelAsioDriver::SwitchRate(ASIOSampleRate rate, BOOL stopped)
{
    if (State() == DRIVER_LOADED) return ASE_NotPresent;
    if (!stopped && !NeedsSwitchTo(rate)) {
        NoteHostRate((DWORD)rate);
        return ASE_OK;
    }
    if (!IsRateSupported(rate)) {
        // A stream stopped for the switch does not stay stopped behind the host's back.
        if (stopped) SendResetRequest();
        return ASE_NoClock;
    }
    const DWORD r = (DWORD)rate;
    // Buffers another thread of the host gave up meanwhile need no restart.
    if (stopped && State() == DRIVER_PREPARED) {
        pendingRate = r;
        if (!ApplyRate(r, TRUE)) {
            SendResetRequest();
            pendingRate = 0;
            return ASE_NotPresent;
        }
        BOOL sizeChanged = BufferSizeFromIndex(bufferSizeIndex, r) != BufferSizeFromIndex(bufferSizeIndex, sampleRate);
        settings.WriteSamplingRate(r);
        sampleRate = r;
        NoteHostRate(r);
        BOOL match = TRUE;
        DWORD rangeRate = IsDsdFormat() ? r >> ASIO_DSD_RATE_SHIFT : r;
        if (!ChannelsMatchAt(rangeRate, &match)) {
            SendResetRequest();
            return ASE_NotPresent;
        }
        if (match && !sizeChanged) {
            // The new handle carries no size and no claim yet.
            ASIOError restarted = ASE_NotPresent;
            if (SendBufferSizeAll() && ClaimAll()) restarted = start();
            if (restarted != ASE_OK) {
                SendResetRequest();
                return ASE_NotPresent;
            }
        } else {
            SendResetRequest();
        }
        return ASE_OK;
    }
    // Started again and again by other threads of the host while this one stopped it.
    if (State() == DRIVER_RUNNING) return ASE_NotPresent;
    if (State() == DRIVER_PREPARED) {
        InterlockedExchange(&rebuildNeeded, 1);
        SendResetRequest();
    }
    // A rate the devices refused is neither reported as set nor stored.
    if (!ApplyRate(r, TRUE)) return ASE_NotPresent;
    settings.WriteSamplingRate(r);
    sampleRate = r;
    NoteHostRate(r);
    return ASE_OK;
}

ASIOError CZelAsioDriver::future(LONG selector, void *opt)
{
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        timeCodeRead = TRUE;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeRead = FALSE;
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
        return ASE_NotPresent;
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    case kAsioGetIoFormat: {
        if (!opt) return ASE_InvalidParameter;
        SettingsLock lock(settingsMutex);
        CopyMemory(opt, &ioFormat, sizeof(ioFormat));
        return ASE_SUCCESS;
    }
    case kAsioCanDoIoFormat: {
        if (!opt) return ASE_InvalidParameter;
        LONG type = static_cast<ASIOIoFormat *>(opt)->FormatType;
        if (type == kASIOPCMFormat || (type == kASIODSDFormat && dsdCapable)) return ASE_SUCCESS;
        return ASE_InvalidParameter;
    }
    case kAsioSetIoFormat: {
        if (!opt) return ASE_InvalidParameter;
        SettingsLock lock(settingsMutex);
        const ASIOIoFormat *format = static_cast<ASIOIoFormat *>(opt);
        if ((format->FormatType == kASIODSDFormat && !dsdCapable) ||
            (format->FormatType != kASIOPCMFormat && format->FormatType != kASIODSDFormat))
            return ASE_InvalidParameter;
        LONG previous = ioFormat.FormatType;
        CopyMemory(&ioFormat, format, sizeof(ioFormat));
        sampleType = SampleTypeFor(ioFormat.FormatType, sampleBits);
        if (sampleType < 0) return ASE_InvalidParameter;
        LONG s = State();
        // Buffers made for the other format must be made anew, also while streaming.
        if ((s == DRIVER_PREPARED || s == DRIVER_RUNNING) && previous != ioFormat.FormatType)
            InterlockedExchange(&rebuildNeeded, 1);
        return ASE_SUCCESS;
    }
    default:
        return ASE_InvalidParameter;
    }
}
