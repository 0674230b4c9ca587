// Channels, buffer sizes, the host's double buffers and the claims on the devices.
#include "blk_asio_driver.h"

#include <cstdio>
#include <new>

#include "asio_rules.h"
#include "blk_asio_trace.h"

// Forwards to the shared size table with the driver's current DSD flag, so the same index can give
// different sizes in PCM and in DSD.
DWORD CZelAsioDriver::BufferSizeFromIndex(DWORD index, DWORD rate) const
{
    return ::BufferSizeFromIndex(index, rate, IsDsdFormat());
}

ASIOError CZelAsioDriver::getChannels(LONG *numInputChannels, LONG *numOutputChannels)
{
    ASIOError answer;
    if (!Admit(AsioOp::GetChannels, &answer)) return answer;
    // Both pointers are needed, and nothing is written when either is missing.
    if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
    SettingsLock lock(settingsMutex);
    *numInputChannels = inputChannels;
    *numOutputChannels = outputChannels;
    // The zero counts are still written before ASE_NotPresent is returned.
    return inputChannels == 0 && outputChannels == 0 ? ASE_NotPresent : ASE_OK;
}

// Reports exactly one size: min, max and preferred are equal, and a granularity of 0 leaves the
// host no other choice. The size follows from the stored index and the current rate.
ASIOError CZelAsioDriver::getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity)
{
    ASIOError answer;
    if (!Admit(AsioOp::GetBufferSize, &answer)) return answer;
    if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_NotPresent;
    SettingsLock lock(settingsMutex);
    DWORD b = BufferSizeFromIndex(bufferSizeIndex, sampleRate);
    // In DSD the size is reported 32 times larger, and createBuffers divides it back. For example,
    // a table size of 256 is reported as 8192, and createBuffers turns 8192 into 256 frames.
    if (IsDsdFormat()) b *= 32;
    *minSize = *maxSize = *preferredSize = (LONG)b;
    *granularity = 0;
    return ASE_OK;
}

// Asks a device for its format ranges in two requests on one event: first the record count, then
// the records. On success *ranges is a caller-owned array to be freed with delete[], or null with
// count 0 when there are none. On failure *ranges is null, *count is 0 and the last error is set.
BOOL CZelAsioDriver::GetDeviceRanges(HANDLE h, ULONG direction, BYTE **ranges, ULONG *count)
{
    if (!ranges || !count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ranges = nullptr;
    *count = 0;
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!ov.hEvent) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "no event for the range query");
        return FALSE;
    }
    // Only the low byte of the direction goes to the device.
    ULONG dir = direction & 0xFF;
    ULONG n = 0;
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_BLK_GET_RANGE_COUNT, &dir, sizeof(dir), &n, sizeof(n), &got, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &got, TRUE);
    BYTE *buffer = nullptr;
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "range count not read: %u", error);
    } else if (n > 0) {
        // The size is computed in 64 bits, and more than 4 GiB is refused because DeviceIoControl
        // takes a DWORD length.
        ULONGLONG bytes = (ULONGLONG)n * BLK_RANGE_BYTES;
        if (bytes > 0xFFFFFFFFull || !(buffer = new (std::nothrow) BYTE[(size_t)bytes])) {
            ok = FALSE;
            error = ERROR_NO_SYSTEM_RESOURCES;
        } else {
            ZeroMemory(buffer, (size_t)bytes);
            got = 0;
            ok = DeviceIoControl(h, IOCTL_BLK_GET_RANGES, &dir, sizeof(dir), buffer, (DWORD)bytes, &got, &ov);
            if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &got, TRUE);
            error = ok ? ERROR_SUCCESS : GetLastError();
            if (!ok) DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "ranges not read: %u", error);
        }
    } else {
        got = 0;
    }
    CloseHandle(ov.hEvent);
    if (ok) {
        // Only the records the reply holds count.
        *ranges = buffer;
        *count = n < got / BLK_RANGE_BYTES ? n : got / BLK_RANGE_BYTES;
    } else {
        delete[] buffer;
    }
    // The saved error is set again here because CloseHandle could have overwritten it.
    SetLastError(error);
    return ok;
}

// Numbers channels one after another across the devices. Each device adds the maximum channel
// count of the first range whose rates hold the current rate. For example, devices giving 8 and 4
// channels produce first = {0, 8}, with channels 0 to 7 on device 0 and 8 to 11 on device 1. A
// device with no matching range adds no channels. If a query fails, the entries for the earlier
// devices are already written.
BOOL CZelAsioDriver::BuildChannelMap(ULONG direction, DWORD *firstChannel, DWORD *deviceOfChannel)
{
    DWORD total = 0;
    // Slots that no device fills stay mapped to device 0.
    for (DWORD c = 0; c < BLK_CHANNEL_SLOTS; ++c) deviceOfChannel[c] = 0;
    for (DWORD d = 0; d < deviceCount && d < BLK_DEVICE_SLOTS; ++d) {
        firstChannel[d] = total;
        BYTE *ranges = nullptr;
        ULONG count = 0;
        if (!GetDeviceRanges(deviceHandles[d], direction, &ranges, &count)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "channel map %u: no ranges", direction);
            return FALSE;
        }
        // In DSD the ranges are compared against the rate shifted right by ASIO_DSD_RATE_SHIFT.
        DWORD rate = IsDsdFormat() ? sampleRate >> ASIO_DSD_RATE_SHIFT : sampleRate;
        DWORD n = 0;
        for (ULONG i = 0; i < count; ++i) {
            const BYTE *r = ranges + (size_t)i * BLK_RANGE_BYTES;
            if (BlkRangeWord(r, BLK_RANGE_MIN_RATE) <= rate && rate <= BlkRangeWord(r, BLK_RANGE_MAX_RATE)) {
                n = BlkRangeWord(r, BLK_RANGE_MAX_CHANNELS);
                break;
            }
        }
        delete[] ranges;
        // Channels past BLK_CHANNEL_SLOTS are left unmapped, but they still count toward total.
        for (DWORD c = total; c < total + n && c < BLK_CHANNEL_SLOTS; ++c) deviceOfChannel[c] = d;
        total += n;
    }
    return TRUE;
}

// Checks the channel against its direction's count. The channel is shown as active only once
// buffers exist and the channel holds one. It is named by its 1-based position on its own device;
// with the map above, input channel 9 has first channel 8 and becomes "In 2".
ASIOError CZelAsioDriver::getChannelInfo(ASIOChannelInfo *info)
{
    ASIOError answer;
    if (!Admit(AsioOp::GetChannelInfo, &answer)) return answer;
    SettingsLock lock(settingsMutex);
    if (!info || info->channel < 0) return ASE_InvalidParameter;
    const BOOL input = info->isInput != ASIOFalse;
    if (info->channel >= (input ? inputChannels : outputChannels)) return ASE_InvalidParameter;
    info->type = sampleType;
    info->channelGroup = 0;
    info->isActive = ASIOFalse;
    if (State() != DRIVER_INITIALIZED) {
        const BOOL *used = input ? inputUsed : outputUsed;
        DWORD active = input ? activeInputs : activeOutputs;
        if (active && used && used[info->channel]) info->isActive = ASIOTrue;
    }
    // A map of its own: the tables the streaming thread reads change only with createBuffers.
    DWORD first[BLK_DEVICE_SLOTS] = {};
    DWORD deviceOf[BLK_CHANNEL_SLOTS] = {};
    if (!BuildChannelMap(input ? BLK_DIRECTION_CAPTURE : BLK_DIRECTION_RENDER, first, deviceOf)) return ASE_NotPresent;
    // An out-of-range device index falls back to device 0's first channel.
    LONG slot = info->channel - (LONG)first[deviceOf[info->channel] < BLK_DEVICE_SLOTS ? deviceOf[info->channel] : 0];
    snprintf(info->name, sizeof(info->name), "%s %d", input ? "In" : "Out", (int)slot + 1);
    return ASE_OK;
}

// Sends the current frames value to every device at once and then waits for each one. All events
// are created before anything is sent, so a failed creation sends nothing. Returns TRUE only if
// every device accepted, which is also the result with no devices.
BOOL CZelAsioDriver::SendBufferSizeAll()
{
    OVERLAPPED ov[BLK_DEVICE_SLOTS] = {};
    BOOL pending[BLK_DEVICE_SLOTS] = {};
    DWORD errors = 0;
    DWORD n = deviceCount < BLK_DEVICE_SLOTS ? deviceCount : BLK_DEVICE_SLOTS;
    for (DWORD d = 0; d < n; ++d) {
        ov[d].hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!ov[d].hEvent) {
            for (DWORD e = 0; e < d; ++e) CloseHandle(ov[e].hEvent);
            return FALSE;
        }
    }
    ULONG value = frames;
    for (DWORD d = 0; d < n; ++d) {
        // A request that completed at once needs no wait; a failure that is not pending counts as
        // an error straight away.
        if (DeviceIoControl(deviceHandles[d], IOCTL_BLK_SET_BUFFER_SIZE, &value, sizeof(value), nullptr, 0, nullptr,
                            &ov[d]))
            continue;
        if (GetLastError() == ERROR_IO_PENDING)
            pending[d] = TRUE;
        else
            ++errors;
    }
    for (DWORD d = 0; d < n; ++d) {
        DWORD got;
        if (pending[d] && !GetOverlappedResult(deviceHandles[d], &ov[d], &got, TRUE)) ++errors;
        CloseHandle(ov[d].hEvent);
    }
    if (errors) DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "buffer size %u refused", frames);
    return errors == 0;
}

// Runs one input-only control request to completion and keeps its error past the closing of the
// event.
static BOOL ControlWaited(HANDLE h, DWORD code, void *in, DWORD inLength)
{
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!ov.hEvent) return FALSE;
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, code, in, inLength, nullptr, 0, &got, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &got, TRUE);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(ov.hEvent);
    SetLastError(error);
    return ok;
}

BOOL CZelAsioDriver::Claim(HANDLE h, ULONG captureOn, ULONG renderOn, USHORT format)
{
    // The format word is 1 in DSD and 0 in PCM; the last field is always 0.
    BlkClaimParams params = {captureOn, renderOn, format, 0};
    BOOL ok = ControlWaited(h, IOCTL_BLK_CLAIM, &params, sizeof(params));
    if (!ok) {
        DWORD error = GetLastError();
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "claim %u/%u/%u refused: %u", captureOn, renderOn,
                            format, error);
        SetLastError(error);
    }
    return ok;
}

BOOL CZelAsioDriver::Release(HANDLE h)
{
    BOOL ok = ControlWaited(h, IOCTL_BLK_RELEASE, nullptr, 0);
    if (!ok) DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "release refused: %u", GetLastError());
    return ok;
}

// Claims each device for capture or render when any active buffer's channel maps to it. A device
// with no buffers is still claimed, with both directions off. This reads the channel maps and the
// buffer-to-channel tables that createBuffers fills. On failure the devices claimed earlier are
// released and their render flags cleared.
BOOL CZelAsioDriver::ClaimAll()
{
    DWORD n = deviceCount < BLK_DEVICE_SLOTS ? deviceCount : BLK_DEVICE_SLOTS;
    for (DWORD d = 0; d < n; ++d) {
        ULONG captureOn = 0, renderOn = 0;
        for (DWORD i = 0; i < activeInputs; ++i)
            if (inputDeviceOfChannel[inputChannelOfBuffer[i]] == d) captureOn = 1;
        for (DWORD i = 0; i < activeOutputs; ++i)
            if (outputDeviceOfChannel[outputChannelOfBuffer[i]] == d) renderOn = 1;
        if (!Claim(deviceHandles[d], captureOn, renderOn, IsDsdFormat() ? 1 : 0)) {
            for (DWORD e = 0; e < d; ++e) {
                Release(deviceHandles[e]);
                renderClaimed[e] = FALSE;
            }
            return FALSE;
        }
        renderClaimed[d] = renderOn ? TRUE : FALSE;
    }
    return TRUE;
}

// The deleter matches the LONG array that createBuffers allocates.
static void FreeHostBlock(void *p) { delete[] static_cast<LONG *>(p); }

// Each slot is cleared before its block goes to stream.Retire with the matching deleter, rather
// than being deleted here. After that the counts drop to zero and the used-flag arrays are freed.
void CZelAsioDriver::FreeHostBuffers()
{
    for (LONG **buffers : {inputBuffers, outputBuffers}) {
        const DWORD n = buffers == inputBuffers ? activeInputs : activeOutputs;
        for (DWORD i = 0; i < n && i < BLK_CHANNEL_SLOTS; ++i) {
            LONG *block = buffers[i];
            buffers[i] = nullptr;
            stream.Retire(block, FreeHostBlock);
        }
    }
    activeInputs = activeOutputs = 0;
    delete[] inputUsed;
    inputUsed = nullptr;
    delete[] outputUsed;
    outputUsed = nullptr;
}

void CZelAsioDriver::ReleaseAll()
{
    // Only devices with an open handle are released, but the render flags are cleared for every
    // slot.
    for (DWORD d = 0; d < deviceCount && d < BLK_DEVICE_SLOTS; ++d)
        if (deviceHandles[d] != INVALID_HANDLE_VALUE) Release(deviceHandles[d]);
    for (DWORD d = 0; d < BLK_DEVICE_SLOTS; ++d) renderClaimed[d] = FALSE;
    FreeHostBuffers();
}

void CZelAsioDriver::FillOutputSilence()
{
    // Slots no host buffer feeds carry the format's silence.
    const BYTE silence = IsDsdFormat() ? 0x96 : 0;
    // The whole buffer, both halves and every device slot, is filled at the largest frame count,
    // not just the current one.
    const size_t bytes = (size_t)BLK_MAX_FRAMES * BLK_FRAME_BYTES;
    for (DWORD h = 0; h < 2; ++h)
        for (DWORD d = 0; d < BLK_DEVICE_SLOTS; ++d) FillMemory(outputFrames[h][d], bytes, silence);
}

// Checks every argument first. Under the stream lock it then drops the old buffers, allocates the
// used flags, rebuilds the channel maps, sends the size to the devices, allocates the host blocks
// and claims the devices, in that order. Any failure frees everything and clears the host's
// pointers. Only on success does the driver take the callbacks, set up the time record and move to
// DRIVER_PREPARED.
ASIOError CZelAsioDriver::createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                        ASIOCallbacks *hostCallbacks)
{
    ASIOError answer;
    if (!Admit(AsioOp::CreateBuffers, &answer)) return answer;
    if (!hostCallbacks || numChannels < 0 || (numChannels > 0 && !bufferInfos)) return ASE_InvalidParameter;
    SettingsLock lock(settingsMutex);
    if (State() != DRIVER_INITIALIZED) return ASE_NotPresent;
    const DWORD dsd = IsDsdType();
    if (bufferSize <= 0) return ASE_InvalidParameter;
    // In DSD the host's size is divided by 32: 8192 gives 256 frames, but 1000 gives 31, which is
    // below BLK_MIN_FRAMES and refused.
    const DWORD newFrames = dsd ? (DWORD)bufferSize / 32 : (DWORD)bufferSize;
    if (newFrames < BLK_MIN_FRAMES || newFrames > BLK_MAX_FRAMES) return ASE_InvalidParameter;

    // Everything the host asks for is checked before anything is written.
    const DWORD limit = deviceCount * BLK_CHANNEL_SLOTS < BLK_CHANNEL_SLOTS ? deviceCount * BLK_CHANNEL_SLOTS
                                                                            : BLK_CHANNEL_SLOTS;
    BOOL seenIn[BLK_CHANNEL_SLOTS] = {}, seenOut[BLK_CHANNEL_SLOTS] = {};
    DWORD ins = 0, outs = 0;
    for (LONG i = 0; i < numChannels; ++i) {
        const ASIOBufferInfo &b = bufferInfos[i];
        const BOOL input = b.isInput != ASIOFalse;
        const LONG channels = input ? inputChannels : outputChannels;
        if (b.channelNum < 0 || (DWORD)b.channelNum >= limit || b.channelNum >= channels) return ASE_InvalidParameter;
        BOOL *seen = input ? seenIn : seenOut;
        // Duplicates are counted per direction, so the same number can be used once as an input
        // and once as an output.
        if (seen[b.channelNum]) return ASE_InvalidParameter;
        seen[b.channelNum] = TRUE;
        DWORD &count = input ? ins : outs;
        if (++count > limit) return ASE_InvalidParameter;
    }

    // The stream lock is held through the whole rebuild and released on both exits below.
    WaitForSingleObject(streamLock, INFINITE);
    FreeHostBuffers();
    ASIOError result = ASE_OK;
    do {
        // The () value-initializes the flags to FALSE.
        if (inputChannels > 0 && !(inputUsed = new (std::nothrow) BOOL[inputChannels]())) {
            result = ASE_NoMemory;
            break;
        }
        if (outputChannels > 0 && !(outputUsed = new (std::nothrow) BOOL[outputChannels]())) {
            result = ASE_NoMemory;
            break;
        }
        // A failed map is only traced, and the tables keep whatever the build had written.
        if (inputChannels > 0 && !BuildChannelMap(BLK_DIRECTION_CAPTURE, inputFirstChannel, inputDeviceOfChannel))
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "capture map not built");
        if (outputChannels > 0 && !BuildChannelMap(BLK_DIRECTION_RENDER, outputFirstChannel, outputDeviceOfChannel))
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "render map not built");
        hostBufferSize = (DWORD)bufferSize;
        // This must be set before SendBufferSizeAll, which sends this member.
        frames = newFrames;
        if (!SendBufferSizeAll()) {
            result = ASE_InvalidParameter;
            break;
        }
        const BYTE fill = IsDsdFormat() ? 0x96 : 0;
        BOOL allocated = TRUE;
        for (LONG i = 0; i < numChannels; ++i) {
            ASIOBufferInfo &b = bufferInfos[i];
            const BOOL input = b.isInput != ASIOFalse;
            // One block holds both halves. With 256 frames it holds 512 LONGs, and buffers[1]
            // starts at block + 256.
            LONG *block = new (std::nothrow) LONG[(size_t)frames * 2];
            if (block) FillMemory(block, (size_t)frames * 2 * sizeof(LONG), fill);
            else allocated = FALSE;
            if (input) {
                inputChannelOfBuffer[activeInputs] = b.channelNum;
                inputUsed[b.channelNum] = TRUE;
                inputBuffers[activeInputs++] = block;
            } else {
                outputChannelOfBuffer[activeOutputs] = b.channelNum;
                outputUsed[b.channelNum] = TRUE;
                outputBuffers[activeOutputs++] = block;
            }
            b.buffers[0] = block;
            b.buffers[1] = block ? block + frames : nullptr;
        }
        if (!allocated) {
            result = ASE_NoMemory;
            break;
        }
        // Claims come last because ClaimAll reads the tables filled just above.
        if (!ClaimAll()) {
            result = ASE_NoMemory;
            break;
        }
    } while (false);
    if (result != ASE_OK) {
        // The host is left with no pointers into blocks that are being freed.
        for (LONG i = 0; i < numChannels; ++i) bufferInfos[i].buffers[0] = bufferInfos[i].buffers[1] = nullptr;
        FreeHostBuffers();
        ReleaseMutex(streamLock);
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "createBuffers: %s", AsioErrorName(result));
        return result;
    }
    callbacks = hostCallbacks;
    // Without asioMessage the engine counts as version 0, so outputReady is not expected.
    LONG engine = callbacks->asioMessage ? callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr) : 0;
    // An engine of version 2 or later calls outputReady: its halves go out right after their switch,
    // whether or not a call ever comes.
    InterlockedExchange(&hostUsesOutputReady, engine >= 2 ? 1 : 0);
    LONG timeInfo = callbacks->asioMessage ? callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) : 0;
    timeInfoMode = timeInfo != 0;
    // The record is cleared for every host; it is filled with valid flags only when the host
    // supports time info.
    ASIOTime &t = AsioTimeRecord();
    ZeroMemory(&t, sizeof(t));
    if (timeInfoMode) {
        t.timeInfo.speed = 1.0;
        t.timeInfo.sampleRate = (double)sampleRate;
        t.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        t.timeCode.speed = 1.0;
        t.timeCode.flags = kTcValid | kTcRunning;
    }
    FillOutputSilence();
    SetState(DRIVER_PREPARED);
    // savedState is kept equal, so a power resume sees prepared buffers rather than an old running
    // state.
    savedState = DRIVER_PREPARED;
    ReleaseMutex(streamLock);
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_BLKASIO, "buffers: %u in, %u out, %u frames", activeInputs,
                        activeOutputs, frames);
    // The panel chose another rate since the host last read or set one: the host hears of it now
    // that it can be told, once.
    if (PanelRateUnknownToHost(sampleRate)) TellHostOfPanelRate(sampleRate, lock);
    return ASE_OK;
}

// Refused unless the state is DRIVER_PREPARED, so a running stream must be stopped first. The
// settings lock is taken before the stream lock, the same order createBuffers uses.
ASIOError CZelAsioDriver::disposeBuffers()
{
    ASIOError answer;
    if (!Admit(AsioOp::DisposeBuffers, &answer)) return answer;
    // The state is tested and changed under the stream lock, which start and stop hold, so no start
    // runs on buffers that go; the callbacks go only with them.
    SettingsLock lock(settingsMutex);
    WaitForSingleObject(streamLock, INFINITE);
    if (State() != DRIVER_PREPARED) {
        ReleaseMutex(streamLock);
        return ASE_NotPresent;
    }
    // A stream stopped from its own callback stops its devices before their claims go: here, when
    // that callback is the caller, or else on its way out.
    if (OnStreamThread()) {
        if (stream.TakeCallbackStop()) FinishStopFromCallback();
    } else {
        // Still inside the host's callback, the thread is let go and the buffers wait for it.
        stream.Join(stream.LetGo() ? 0 : ASIO_STREAM_JOIN_MS);
    }
    callbacks = nullptr;
    timeInfoMode = FALSE;
    ZeroMemory(&AsioTimeRecord(), sizeof(ASIOTime));
    ReleaseAll();
    // No rebuild is owed once the buffers are gone.
    InterlockedExchange(&rebuildNeeded, 0);
    ResetAnswered();
    SetState(DRIVER_INITIALIZED);
    savedState = DRIVER_INITIALIZED;
    ReleaseMutex(streamLock);
    // The settings lock is released before CloseAfterResetIfFree runs.
    lock.Release();
    CloseAfterResetIfFree();
    return ASE_OK;
}
