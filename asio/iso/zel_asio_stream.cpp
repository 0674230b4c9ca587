// start, stop, outputReady and the streaming thread of the isochronous mode driver.
#include <windows.h>
#include <avrt.h>
#include <string.h>

#include "asio_rules.h"
#include "iso_asio_trace.h"
#include "zel_asio_driver.h"

ASIOError CZelAsioDriver::start()
{
    ASIOError refused;
    if (!Admit(AsioOp::Start, &refused)) return refused;
    // A callback of the stream that is ending cannot start the next one: it still runs on its thread.
    if (OnStreamThread()) return ASE_NotPresent;
    if (!WaitDevicePresent(ISO_DEVICE_WAIT_MS)) return ASE_NotPresent;
    EnterCriticalSection(&driverLock);
    ASIOError answer = StartStreaming(TRUE);
    LeaveCriticalSection(&driverLock);
    // A start while suspended ends the suspension: neither of its timers goes on.
    if (answer == ASE_OK) power.KillTimers();
    FlushPendingReset();
    return answer;
}

ASIOError CZelAsioDriver::stop()
{
    ASIOError refused;
    if (!Admit(AsioOp::Stop, &refused)) return refused;
    // The thread hears the stop before anything else happens: no device call comes first, and none
    // decides whether streaming ends.
    InterlockedExchange(&stopRequested, 1);
    if (streamStopEvent.Valid()) SetEvent(streamStopEvent.Get());
    power.KillTimers();
    if (OnStreamThread()) {
        // From the host's own callback: this thread cannot wait for itself, nor for driverLock, which a
        // stopper holds while it waits for this thread. The state changes now; the thread stops the
        // device and ends once the callback has returned.
        stream.MarkStoppedInCallback();
        ChangeState(DRIVER_RUNNING, DRIVER_PREPARED);
        return ASE_OK;
    }
    EnterCriticalSection(&driverLock);
    ASIOError answer = StopStreaming(TRUE);
    LeaveCriticalSection(&driverLock);
    FlushPendingReset();
    CloseAfterResetIfFree();
    return answer;
}

ASIOError CZelAsioDriver::outputReady()
{
    ASIOError refused;
    if (!Admit(AsioOp::OutputReady, &refused)) return refused;
    hostUsesOutputReady = 1;
    outputReadyThisCycle = 1;
    WriteOutput(half);
    return ASE_OK;
}

ASIOError CZelAsioDriver::StartStreaming(BOOL resetPosition)
{
    LONG s = State();
    if ((s != DRIVER_PREPARED && s != DRIVER_SUSPENDED) || !callbacks) return ASE_NotPresent;
    if (ReadAcquire(&resetPending)) return ASE_NotPresent;
    if (inputMap.empty() && outputMap.empty()) return ASE_NotPresent;
    // A stream stopped from its own callback, or let go inside it, may still be on its way out.
    if (!EndStreamThread()) return ASE_HWMalfunction;
    if (resetPosition) {
        half = 0;
        ResetSamplePosition();
    }
    InterlockedExchange(&streamAbort, 0);
    DWORD id = 0;
    HANDLE thread = StartHeldThread(StreamThread, this, CREATE_SUSPENDED, &id);
    if (!thread) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "streaming thread not created: %u", GetLastError());
        return ASE_NotPresent;
    }
    stream.Adopt(thread, id);
    if (!devices.StartAll()) {
        // The thread has not run a line of its own: it returns at once.
        InterlockedExchange(&streamAbort, 1);
        ResumeThread(thread);
        WaitForSingleObject(thread, INFINITE);
        stream.Forget();
        return ASE_HWMalfunction;
    }
    InterlockedExchange(&devicesStarted, 1);
    SetState(DRIVER_RUNNING);
    InterlockedExchange(&stopRequested, 0);
    stream.ClearCallbackStop();
    ResetEvent(streamStopEvent.Get());
    ResumeThread(thread);
    return ASE_OK;
}

ASIOError CZelAsioDriver::StopStreaming(BOOL hostStop)
{
    DoTraceMessage(TRACE_ASIO, "stop streaming (host %d)", hostStop);
    InterlockedExchange(&stopRequested, 1);
    LONG s = State();
    if (s == DRIVER_SUSPENDED || s == DRIVER_RUNNING) SetState(DRIVER_PREPARED);
    // Also a stream that its own callback stopped and that is still on its way out.
    if (EndStreamThread()) return ASE_OK;
    SetErrorText(ASIO_TEXT_STREAM_NOT_ENDED);
    return ASE_HWMalfunction;
}

BOOL CZelAsioDriver::EndStreamThread(DWORD ms)
{
    InterlockedExchange(&stopRequested, 1);
    if (streamStopEvent.Valid()) SetEvent(streamStopEvent.Get());
    BOOL ended = TRUE;
    if (OnStreamThread()) {
        // On that thread itself (the host gives its buffers back from inside its callback) nothing
        // waits: its reads end here, and the thread ends once the callback has returned.
        devices.CancelAll();
    } else if (stream.Valid()) {
        const BOOL seenLetGo = stream.LetGo();
        if (!stream.Join(ms)) {
            // The host's callback does not come back (the host holds a lock of its own around this
            // stop that its callback waits for). The thread is not ended inside the host: it is let
            // go, calls the host no more and ends by itself once the callback returns.
            if (!seenLetGo)
                DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "streaming thread still in the host's callback; let go");
            devices.CancelAll();
            ended = FALSE;
        }
    }
    StopDevicesOnce();
    return ended;
}

void CZelAsioDriver::StopDevicesOnce()
{
    if (InterlockedExchange(&devicesStarted, 0)) devices.StopAll();
}

DWORD WINAPI CZelAsioDriver::StreamThread(LPVOID p)
{
    auto *driver = static_cast<CZelAsioDriver *>(p);
    DWORD code = driver->StreamRun();
    // Stopped from a callback of its own, the thread has nobody waiting to stop the device for it.
    if (ReadAcquire(&driver->stopRequested)) driver->StopDevicesOnce();
    driver->stream.Leaving();
    // The driver may have been released meanwhile (from inside the host's callback, or while this
    // thread was let go): it goes now.
    return EndHeldThread(driver, code);
}

DWORD CZelAsioDriver::StreamRun()
{
    if (ReadAcquire(&streamAbort)) return 0;
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(TEXT("Pro Audio"), &taskIndex);
    if (!task) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "MMCSS refused: %u", GetLastError());
        StreamFailed();
        return 1;
    }
    if (!AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "MMCSS priority refused: %u", GetLastError());
        AvRevertMmThreadCharacteristics(task);
        StreamFailed();
        return 1;
    }
    LONG result = captureSession ? InputLoop() : OutputLoop();
    AvRevertMmThreadCharacteristics(task);
    return (DWORD)result;
}

void CZelAsioDriver::StreamFailed()
{
    // Start is refused from now on. The host hears of it from the window thread (or, without a
    // window, from whoever stops the driver), so it may stop or dispose from inside its asioMessage.
    InterlockedExchange(&resetPending, 1);
    if (!PostResetRequest(window, 1)) RecordPendingReset(1);
}

LONG CZelAsioDriver::InputLoop()
{
    HANDLE stopEvent = streamStopEvent.Get();
    for (;;) {
        if (devices.ReadAll(half) && devices.ReadAll(1 - half) && devices.ArmCaptureAll()) {
            BOOL first = TRUE;
            for (;;) {
                LONG r = devices.WaitAll(half, stopEvent);
                if (r == 1) {
                    devices.CancelAll();
                    return 0;
                }
                if (r != 0) break;
                if (first) {
                    devices.SyncPositions();
                    first = FALSE;
                }
                CopyIn(half);
                if (!devices.ReadAll(half)) break;
                ProcessHalf(FALSE);
                if (ReadAcquire(&stopRequested)) {
                    devices.CancelAll();
                    return 0;
                }
            }
        }
        // A pipe reset in the kernel driver: the device is restarted and streaming goes on. The
        // lock is only tried: a stop or a power transition holding it waits for this thread.
        BOOL restarted = FALSE;
        if (TryEnterCriticalSection(&driverLock)) {
            if (!ReadAcquire(&stopRequested) && devices.AnyResetFlag()) {
                devices.CancelAll();
                devices.SilenceAll();
                devices.StopAll();
                restarted = devices.StartAll();
                InterlockedExchange(&devicesStarted, restarted ? 1 : 0);
            }
            LeaveCriticalSection(&driverLock);
        }
        if (restarted) {
            DoTraceMessage(TRACE_ASIO, "device restarted after a pipe reset");
            continue;
        }
        if (ReadAcquire(&stopRequested)) {
            devices.CancelAll();
            return 0;
        }
        StreamFailed();
        devices.CancelAll();
        return 1;
    }
}

LONG CZelAsioDriver::OutputLoop()
{
    HANDLE stopEvent = streamStopEvent.Get();
    BOOL ended = !ProcessHalf(FALSE) || !ProcessHalf(FALSE);
    while (!ended) {
        LONG r = devices.WaitAll(half, stopEvent);
        if (r == 1) {
            devices.CancelAll();
            return 0;
        }
        if (r != 0) break;
        ended = !ProcessHalf(FALSE);
    }
    // A switch that answered 0 for a stop waits for the stop signal instead of waiting again on a
    // half that was not written.
    if (ended && ReadAcquire(&stopRequested)) {
        while (WaitForSingleObjectEx(stopEvent, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
        }
        devices.CancelAll();
        return 0;
    }
    StreamFailed();
    devices.CancelAll();
    return 1;
}

LONG CZelAsioDriver::ProcessHalf(BOOL fromTimer)
{
    outputReadyThisCycle = 0;
    endLoop = 0;
    AdvanceSamplePosition((LONG)hostBufferSize);
    if (ReadAcquire(&stopRequested)) {
        endLoop = 1;
        return 0;
    }
    ASIOCallbacks *cb = callbacks;
    if (cb) {
        if (timeInfoMode && cb->bufferSwitchTimeInfo) {
            ASIOTime &t = AsioTimeRecord();
            getSamplePosition(&t.timeInfo.samplePosition, &t.timeInfo.systemTime);
            if (timeCodeRead) {
                t.timeCode.timeCodeSamples.hi = 0;
                // Above 2^32 from DSD256 on: kept to its low 32 bits through a 64-bit integer.
                t.timeCode.timeCodeSamples.lo =
                    (ULONG)(ULONGLONG)((double)sampleRate * 600.0 + (double)t.timeInfo.samplePosition.lo);
            }
            cb->bufferSwitchTimeInfo(&t, (LONG)half, ASIOTrue);
            ClearTimeInfoFlags(kSampleRateChanged | kClockSourceChanged);
        } else if (cb->bufferSwitch) {
            cb->bufferSwitch((LONG)half, ASIOTrue);
        }
    }
    // Stopped from inside the callback, or let go while in it: nothing more goes out, and buffers the
    // host may have given back are not touched.
    if (stream.EndedInCallback()) {
        endLoop = 1;
        return 0;
    }
    if (outputMap.empty() || fromTimer) {
        ToggleHalf();
    } else if (!hostUsesOutputReady) {
        // The half the host filled in the previous switch goes out now.
        ToggleHalf();
        WriteOutput(half);
    } else if (outputReadyThisCycle) {
        ToggleHalf();
    } else {
        WriteOutput(half);
        ToggleHalf();
    }
    return endLoop ? 0 : 1;
}

void CZelAsioDriver::WriteOutput(ULONG h)
{
    CopyOut(h);
    if (!devices.WriteAll(h)) {
        DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_ASIO, "write of half %u failed", h);
        endLoop = 1;
    }
}

void CZelAsioDriver::CopyOut(ULONG h)
{
    const ULONG bytes = bufferSampleBytes;
    for (size_t k = 0; k < outputMap.size(); ++k) {
        AsioDeviceHandle *d = devices.At(outputMap[k].first);
        if (!d) continue;
        AsioHalf &dst = d->renderHalves[h & 1];
        ULONG c = outputMap[k].second;
        // Copies stay inside the half as it was made, whatever the device says since.
        if (!dst.buffer || c >= dst.channels || (ULONGLONG)frames * dst.channels * bytes > dst.length) continue;
        const BYTE *src = outputBuffers[h & 1][k];
        for (ULONG f = 0; f < frames; ++f) memcpy(dst.buffer + ((size_t)f * dst.channels + c) * bytes, src + (size_t)f * bytes, bytes);
    }
}

void CZelAsioDriver::CopyIn(ULONG h)
{
    const ULONG bytes = bufferSampleBytes;
    for (size_t k = 0; k < inputMap.size(); ++k) {
        AsioDeviceHandle *d = devices.At(inputMap[k].first);
        if (!d) continue;
        AsioHalf &src = d->captureHalves[h & 1];
        ULONG c = inputMap[k].second;
        if (!src.buffer || c >= src.channels || (ULONGLONG)frames * src.channels * bytes > src.length) continue;
        BYTE *dst = inputBuffers[h & 1][k];
        for (ULONG f = 0; f < frames; ++f) memcpy(dst + (size_t)f * bytes, src.buffer + ((size_t)f * src.channels + c) * bytes, bytes);
    }
}
