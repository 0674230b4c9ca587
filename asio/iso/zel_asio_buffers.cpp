// Channels, latencies and the host's double buffers of the isochronous mode driver.
#include <string.h>

#include <new>
#include <stdexcept>

#include "asio_rules.h"
#include "iso_asio_trace.h"
#include "zel_asio_driver.h"

namespace {

size_t RoundUp4(size_t n) { return (n + 3) & ~(size_t)3; }

}  // namespace

ASIOError CZelAsioDriver::getChannels(LONG *numInputChannels, LONG *numOutputChannels)
{
    ASIOError refused;
    if (!Admit(AsioOp::GetChannels, &refused)) return refused;
    if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
    SettingsLock lock(settingsMutex.Ref());
    *numInputChannels = (LONG)inputChannels;
    *numOutputChannels = (LONG)outputChannels;
    return inputChannels == 0 && outputChannels == 0 ? ASE_NotPresent : ASE_OK;
}

ASIOError CZelAsioDriver::getChannelInfo(ASIOChannelInfo *info)
{
    ASIOError refused;
    if (!Admit(AsioOp::GetChannelInfo, &refused)) return refused;
    SettingsLock lock(settingsMutex.Ref());
    if (!info || info->channel < 0) return ASE_InvalidParameter;
    BOOL input = info->isInput != ASIOFalse;
    ULONG channel = (ULONG)info->channel;
    if (channel >= (input ? inputChannels : outputChannels)) return ASE_InvalidParameter;
    info->type = sampleType;
    info->channelGroup = 0;
    const std::vector<ULONG> &used = input ? inputUsed : outputUsed;
    info->isActive = State() != DRIVER_INITIALIZED && channel < used.size() && used[channel] ? ASIOTrue : ASIOFalse;
    try {
        devices.ChannelName(input, channel, info->name);
    } catch (const std::exception &) {
        // The device no longer has the channel the counts promised.
        return ASE_NotPresent;
    }
    return ASE_OK;
}

ASIOError CZelAsioDriver::getLatencies(LONG *inputLatency, LONG *outputLatency)
{
    ASIOError refused;
    if (!Admit(AsioOp::GetLatencies, &refused)) return refused;
    if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
    SettingsLock lock(settingsMutex.Ref());
    LONG s = State();
    BOOL buffers = s == DRIVER_PREPARED || s == DRIVER_RUNNING;
    ULONG size = buffers ? frames : BufferSizeFromIndex(bufferSizeIndex);
    ULONG in = 0, out = 0;
    if (!devices.GetLatencies(size, OffsetPercent(size), &in, &out)) return ASE_NotPresent;
    // A host that does not call outputReady has each half it filled sent one switch later.
    if (buffers && out && !hostUsesOutputReady) out += size;
    *inputLatency = (LONG)in;
    *outputLatency = (LONG)out;
    return ASE_OK;
}

ULONG CZelAsioDriver::OffsetPercent(ULONG size)
{
    ULONG min = MinBufferSize(), max = MaxBufferSize();
    if (max <= min || size <= min) return 0;
    return (size - min) * 100u / (max - min);
}

ASIOError CZelAsioDriver::createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                        ASIOCallbacks *hostCallbacks)
{
    ASIOError refused;
    if (!Admit(AsioOp::CreateBuffers, &refused)) return refused;
    if (!WaitDevicePresent(ISO_DEVICE_WAIT_MS)) return ASE_NotPresent;
    SettingsLock lock(settingsMutex.Ref());
    if (!EnsureDevice()) return ASE_NotPresent;
    if (!bufferInfos || !hostCallbacks || numChannels <= 0 || (ULONG)numChannels > inputChannels + outputChannels)
        return ASE_InvalidParameter;
    if (ReadAcquire(&resetPending)) return ASE_InvalidParameter;
    // The panel chose another rate since the host last read or set one.
    const BOOL rateChangedUnderHost = PanelRateUnknownToHost(sampleRate);
    if (sampleRate != storedRate) {
        ASIOError a = setSampleRate((ASIOSampleRate)sampleRate);
        if (a != ASE_OK) return a;
    } else if (!ApplyRate(sampleRate)) {
        return ASE_NoClock;
    }
    LONG max = (LONG)MaxBufferSize();
    LONG min = (LONG)MinBufferSize();
    hostBufferSize = (ULONG)bufferSize;
    LONG size = bufferSize;
    if (sampleType == ASIOSTDSDInt8LSB1 || sampleType == ASIOSTDSDInt8MSB1) {
        if (bufferSize % 32 != 0) return ASE_InvalidParameter;
        size = bufferSize / 32;
    }
    // A rate without sizes offers none (and no percentage can be placed).
    if (size > max || size < min || max == min) return ASE_InvalidMode;
    frames = (ULONG)size;
    pendingRate = 0;
    // The channel counts may have changed with the rate.
    if ((ULONG)numChannels > inputChannels + outputChannels) return ASE_InvalidParameter;

    try {
        if (inputChannels) {
            inputUsed.assign(inputChannels, 0);
            inputBuffers[0].reserve(inputChannels);
            inputBuffers[1].reserve(inputChannels);
            inputMap.reserve(inputChannels);
        }
        if (outputChannels) {
            outputUsed.assign(outputChannels, 0);
            outputBuffers[0].reserve(outputChannels);
            outputBuffers[1].reserve(outputChannels);
            outputMap.reserve(outputChannels);
        }
        size_t bytes = (size_t)frames * sampleBytes;
        BYTE silence = IsDsd() ? 0x96 : 0;
        for (LONG i = 0; i < numChannels; ++i) {
            ASIOBufferInfo &info = bufferInfos[i];
            BOOL input = info.isInput != ASIOFalse;
            ULONG count = input ? inputChannels : outputChannels;
            if (info.channelNum < 0 || (ULONG)info.channelNum >= count)
                throw std::invalid_argument("Channel number is out of range");
            std::vector<ULONG> &used = input ? inputUsed : outputUsed;
            if (used[(ULONG)info.channelNum]) throw std::invalid_argument("Channel is overlapped");
            used[(ULONG)info.channelNum] = 1;
            (input ? inputMap : outputMap).push_back(devices.MapChannel(input, (ULONG)info.channelNum));
            for (int h = 0; h < 2; ++h) {
                std::vector<BYTE *> &list = (input ? inputBuffers : outputBuffers)[h];
                list.push_back(nullptr);
                BYTE *p = new BYTE[RoundUp4(bytes)];
                list.back() = p;
                memset(p, silence, bytes);
                info.buffers[h] = p;
            }
        }
    } catch (const std::bad_alloc &) {
        FreeBuffers();
        return ASE_NoMemory;
    } catch (const std::invalid_argument &e) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "%s", e.what());
        FreeBuffers();
        return ASE_InvalidParameter;
    } catch (const std::exception &e) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "buffers not built: %s", e.what());
        FreeBuffers();
        return ASE_NotPresent;
    }

    if (!devices.PrepareAll(frames, sampleBytes, inputChannels != 0, outputChannels != 0, OffsetPercent(frames),
                            IsDsd())) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "prepare refused: %u", GetLastError());
        FreeBuffers();
        return ASE_HWMalfunction;
    }
    captureSession = inputChannels != 0;
    bufferSampleBytes = sampleBytes;
    callbacks = hostCallbacks;
    if (hostCallbacks->asioMessage) {
        // An engine of version 2 or later calls outputReady: its halves go out right after their
        // switch, whether or not a call ever comes.
        hostUsesOutputReady = hostCallbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr) >= 2 ? 1 : 0;
        if (hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr)) {
            timeInfoMode = 1;
            ASIOTime &t = AsioTimeRecord();
            memset(&t, 0, sizeof(t));
            t.timeInfo.speed = 1.0;
            t.timeInfo.sampleRate = (double)sampleRate;
            t.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
            t.timeCode.speed = 1.0;
            t.timeCode.flags = kTcValid | kTcRunning;
        } else {
            timeInfoMode = 0;
        }
    } else {
        hostUsesOutputReady = 0;
        timeInfoMode = 0;
    }
    SetState(DRIVER_PREPARED);
    // The host hears of it now that it can be told, once.
    if (rateChangedUnderHost) TellHostOfPanelRate(sampleRate, lock);
    return ASE_OK;
}

ASIOError CZelAsioDriver::disposeBuffers()
{
    ASIOError refused;
    if (!Admit(AsioOp::DisposeBuffers, &refused)) return refused;
    {
        // The state is tested and changed under driverLock, which start and stop hold, so no start
        // runs on buffers that go, and no buffer goes while a stop still waits for a switch.
        SettingsLock lock(settingsMutex.Ref());
        EnterCriticalSection(&driverLock);
        if (State() != DRIVER_PREPARED) {
            LeaveCriticalSection(&driverLock);
            return ASE_NotPresent;
        }
        // A stream stopped from its own callback may still be on its way out; one a stop let go inside
        // the host's callback is not waited for again (its buffers wait for it).
        EndStreamThread(stream.LetGo() ? 0 : ISO_STOP_JOIN_MS);
        callbacks = nullptr;
        FreeBuffers();
        devices.UnprepareAll();
        SetState(DRIVER_INITIALIZED);
        LeaveCriticalSection(&driverLock);
    }
    CloseAfterResetIfFree();
    return ASE_OK;
}

static void FreeHostBlock(void *p) { delete[] static_cast<BYTE *>(p); }

void CZelAsioDriver::FreeBuffers()
{
    for (int h = 0; h < 2; ++h) {
        for (std::vector<BYTE *> *list : {&inputBuffers[h], &outputBuffers[h]}) {
            for (BYTE *p : *list) stream.Retire(p, FreeHostBlock);
            list->clear();
        }
    }
    inputUsed.clear();
    outputUsed.clear();
    inputMap.clear();
    outputMap.clear();
    timeInfoMode = 0;
    memset(&AsioTimeRecord(), 0, sizeof(ASIOTime));
    InterlockedExchange(&resetPending, 0);
    ResetAnswered();
}
