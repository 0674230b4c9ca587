// Start, stop and the streaming thread: reads pace the buffer switches when the host has inputs,
// write completions pace them otherwise; every write is submitted from the streaming thread.
#include "blk_asio_driver.h"

#include <avrt.h>

#include "asio_rules.h"
#include "blk_asio_trace.h"

// x64 always has SSE2; elsewhere the copies stay one sample at a time.
#if defined(__x86_64__) || defined(_M_X64)
#define BLK_COPY_SSE2 1
#include <emmintrin.h>
#else
#define BLK_COPY_SSE2 0
#endif

// Bounds of the end-of-loop wait for writes still in flight, in 10 ms steps.
#define DRAIN_ROUNDS_BEFORE_CANCEL 100
#define DRAIN_ROUNDS_AFTER_CANCEL 100
// The streaming thread looks at the stop flag at least this often while it waits for the device.
#define STREAM_WAIT_MS 100
// How long a half's write may still be in flight when the half is due again. A working device's
// write completes at the kernel's next 1 ms tick; a busy host runs that tick some ms late, which
// costs a late switch, not the stream. A device that has taken nothing for this long ends it. At
// 768 kHz this much capture still fits in the kernel's capture ring, so the reads lose nothing.
#define LATE_WRITE_WAIT_MS 100
// ... and looks at the stop flag this often meanwhile.
#define LATE_WRITE_STEP_MS 10
// Frames the host buffers and the device frames are interleaved in at a time (64 frames of 32 slots:
// 8 KB of device frames).
#define COPY_BLOCK_FRAMES 64

namespace {

#if BLK_COPY_SSE2
// Four samples of four frames become the same four frames of four neighbouring slots (or back):
// rows a..d in, the transposed rows out.
inline void Transpose4(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
    const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab0, cd0);
    b = _mm_unpackhi_epi64(ab0, cd0);
    c = _mm_unpacklo_epi64(ab1, cd1);
    d = _mm_unpackhi_epi64(ab1, cd1);
}
#endif

// Frames k0..k1 of n host buffers into their slots of the device frames. Four buffers whose slots
// are neighbours go four frames at a time (16-byte stores instead of sixteen 4-byte ones).
void InterleaveBlock(LONG *const *slots, const LONG *const *buffers, DWORD n, DWORD k0, DWORD k1)
{
    for (DWORD j = 0; j < n;) {
#if BLK_COPY_SSE2
        LONG *const dest = slots[j];
        if (j + 4 <= n && slots[j + 1] == dest + 1 && slots[j + 2] == dest + 2 && slots[j + 3] == dest + 3) {
            const LONG *s0 = buffers[j], *s1 = buffers[j + 1], *s2 = buffers[j + 2], *s3 = buffers[j + 3];
            DWORD k = k0;
            for (; k + 4 <= k1; k += 4) {
                __m128i a = _mm_loadu_si128((const __m128i *)(s0 + k)), b = _mm_loadu_si128((const __m128i *)(s1 + k));
                __m128i c = _mm_loadu_si128((const __m128i *)(s2 + k)), d = _mm_loadu_si128((const __m128i *)(s3 + k));
                Transpose4(a, b, c, d);
                LONG *f = dest + (size_t)k * BLK_FRAME_SLOTS;
                _mm_storeu_si128((__m128i *)f, a);
                _mm_storeu_si128((__m128i *)(f + BLK_FRAME_SLOTS), b);
                _mm_storeu_si128((__m128i *)(f + 2 * BLK_FRAME_SLOTS), c);
                _mm_storeu_si128((__m128i *)(f + 3 * BLK_FRAME_SLOTS), d);
            }
            for (; k < k1; ++k) {
                LONG *f = dest + (size_t)k * BLK_FRAME_SLOTS;
                f[0] = s0[k], f[1] = s1[k], f[2] = s2[k], f[3] = s3[k];
            }
            j += 4;
            continue;
        }
#endif
        LONG *slot = slots[j];
        const LONG *src = buffers[j];
        for (DWORD k = k0; k < k1; ++k) slot[(size_t)k * BLK_FRAME_SLOTS] = src[k];
        ++j;
    }
}

// The way back: frames k0..k1 of n slots of the device frames into host buffers.
void DeinterleaveBlock(LONG *const *buffers, const LONG *const *slots, DWORD n, DWORD k0, DWORD k1)
{
    for (DWORD j = 0; j < n;) {
#if BLK_COPY_SSE2
        const LONG *const src = slots[j];
        if (j + 4 <= n && slots[j + 1] == src + 1 && slots[j + 2] == src + 2 && slots[j + 3] == src + 3) {
            LONG *d0 = buffers[j], *d1 = buffers[j + 1], *d2 = buffers[j + 2], *d3 = buffers[j + 3];
            DWORD k = k0;
            for (; k + 4 <= k1; k += 4) {
                const LONG *f = src + (size_t)k * BLK_FRAME_SLOTS;
                __m128i a = _mm_loadu_si128((const __m128i *)f);
                __m128i b = _mm_loadu_si128((const __m128i *)(f + BLK_FRAME_SLOTS));
                __m128i c = _mm_loadu_si128((const __m128i *)(f + 2 * BLK_FRAME_SLOTS));
                __m128i d = _mm_loadu_si128((const __m128i *)(f + 3 * BLK_FRAME_SLOTS));
                Transpose4(a, b, c, d);
                _mm_storeu_si128((__m128i *)(d0 + k), a);
                _mm_storeu_si128((__m128i *)(d1 + k), b);
                _mm_storeu_si128((__m128i *)(d2 + k), c);
                _mm_storeu_si128((__m128i *)(d3 + k), d);
            }
            for (; k < k1; ++k) {
                const LONG *f = src + (size_t)k * BLK_FRAME_SLOTS;
                d0[k] = f[0], d1[k] = f[1], d2[k] = f[2], d3[k] = f[3];
            }
            j += 4;
            continue;
        }
#endif
        LONG *dest = buffers[j];
        const LONG *slot = slots[j];
        for (DWORD k = k0; k < k1; ++k) dest[k] = slot[(size_t)k * BLK_FRAME_SLOTS];
        ++j;
    }
}

}  // namespace

ASIOError CZelAsioDriver::start()
{
    ASIOError answer;
    if (!Admit(AsioOp::Start, &answer)) return answer;
    // A callback of the stream that is ending cannot start the next one: it still runs on its thread.
    if (OnStreamThread()) return ASE_NotPresent;
    WaitForSingleObject(streamLock, INFINITE);
    answer = StartStreaming(TRUE);
    if (answer == ASE_OK) savedState = DRIVER_RUNNING;
    ReleaseMutex(streamLock);
    return answer;
}

ASIOError CZelAsioDriver::stop()
{
    ASIOError answer;
    if (!Admit(AsioOp::Stop, &answer)) return answer;
    InterlockedExchange(&halted, 1);
    if (OnStreamThread()) return StopFromCallback();
    WaitForSingleObject(streamLock, INFINITE);
    answer = StopLocked();
    if (State() == DRIVER_PREPARED) savedState = DRIVER_PREPARED;
    ReleaseMutex(streamLock);
    CloseAfterResetIfFree();
    return answer;
}

ASIOError CZelAsioDriver::StopLocked()
{
    InterlockedExchange(&halted, 1);
    // The state changes by exchange: a stop from the streaming thread's own callback takes no lock.
    if (!ChangeState(DRIVER_RUNNING, DRIVER_PREPARED)) return ASE_NotPresent;
    WaitPlayout();
    InterlockedExchange(&stopRequested, 1);
    const BOOL ended = stream.Join();
    if (!ended) {
        // The host's callback does not come back (the host holds a lock of its own around this stop
        // that its callback waits for). The thread is not ended inside the host: it is let go, calls
        // the host no more and ends by itself once the callback returns.
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "streaming thread still in the host's callback; let go");
        SetErrorText(ASIO_TEXT_STREAM_NOT_ENDED);
    }
    StopDevices();
    syncObjects.SetStreamingIndicator(FALSE);
    // A thread that was let go keeps the stop flag until it has ended.
    if (ended) InterlockedExchange(&stopRequested, 0);
    return ended ? ASE_OK : ASE_HWMalfunction;
}

DWORD CZelAsioDriver::StopDrainMs() const
{
    // Lets the device play what was written: about 11264 frames' worth of the rate. The last write
    // lands a margin after what the host last read, so a buffer that with its margin holds more device
    // frames than that is waited for at the device's rate instead, or its end would never play.
    if (!sampleRate) return 0;
    const DWORD wait = (11263999u + sampleRate) / sampleRate;
    const DWORD rate = DeviceRate(sampleRate, IsDsdFormat());
    const ULONGLONG written = (ULONGLONG)frames + OutputMargin();
    if (!rate || written <= 11264) return wait;
    return (DWORD)((written * 1000 + rate - 1) / rate);
}

ASIOError CZelAsioDriver::StopFromCallback()
{
    // Neither the thread itself nor the stream lock, which a stopper holds while it waits for this
    // thread, can be waited for here. The state changes now; the thread stops the devices once the
    // callback has returned.
    if (!ChangeState(DRIVER_RUNNING, DRIVER_PREPARED)) return ASE_NotPresent;
    savedState = DRIVER_PREPARED;
    stream.MarkStoppedInCallback();
    InterlockedExchange(&stopRequested, 1);
    return ASE_OK;
}

void CZelAsioDriver::FinishStopFromCallback()
{
    WaitPlayout();
    StopDevices();
    syncObjects.SetStreamingIndicator(FALSE);
}

void CZelAsioDriver::WaitPlayout()
{
    if (sampleRate) Sleep(StopDrainMs());
}

ASIOError CZelAsioDriver::StartStreaming(BOOL resetPosition)
{
    if (State() != DRIVER_PREPARED || !callbacks) return ASE_NotPresent;
    if (ReadAcquire(&rebuildNeeded) || ReadAcquire(&resetRequested)) return ASE_NotPresent;
    if (activeInputs == 0 && activeOutputs == 0) return ASE_NotPresent;
    if (sampleRate == 0) return ASE_NotPresent;
    // A stream stopped from its own callback, or let go inside it, may still be on its way out.
    if (!stream.Join()) {
        SetErrorText(ASIO_TEXT_STREAM_NOT_ENDED);
        return ASE_HWMalfunction;
    }
    if (dsdCapable && !SetDsdNativeAll()) return ASE_NotPresent;
    InterlockedExchange(&halted, 0);
    syncObjects.SetStreamingIndicator(TRUE);
    if (resetPosition) {
        half = 0;
        ResetSamplePosition();
    }
    FillOutputSilence();
    InterlockedExchange(&stopRequested, 0);
    stream.ClearCallbackStop();
    InterlockedExchange(&writeError, 0);
    InterlockedExchange(&pendingWrites, 0);
    InterlockedExchange(&outputReadyThisCycle, 0);
    for (DWORD h = 0; h < 2; ++h)
        for (DWORD d = 0; d < BLK_DEVICE_SLOTS; ++d) InterlockedExchange(&writePending[h][d], 0);
    SetState(DRIVER_RUNNING);
    DWORD id = 0;
    HANDLE thread = StartHeldThread(StreamThread, this, CREATE_SUSPENDED, &id);
    if (!thread) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "streaming thread not made: %u", GetLastError());
        return ASE_NotPresent;
    }
    stream.Adopt(thread, id);
    if (!StartDevices()) {
        InterlockedExchange(&stopRequested, 1);
        ResumeThread(thread);
        StopLocked();
        return ASE_NotPresent;
    }
    ResumeThread(thread);
    return ASE_OK;
}

struct StopWatcherParameter {
    CZelAsioDriver *driver;
    HANDLE armed;
};

BOOL CZelAsioDriver::StartDevices()
{
    const DWORD n = deviceCount < BLK_DEVICE_SLOTS ? deviceCount : BLK_DEVICE_SLOTS;
    HANDLE armed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!armed) return FALSE;
    StopWatcherParameter parameter = {this, armed};
    stopWatcherThread = CreateThread(nullptr, 0, StopWatcherThread, &parameter, 0, nullptr);
    if (!stopWatcherThread) {
        CloseHandle(armed);
        return FALSE;
    }
    WaitForSingleObject(armed, INFINITE);
    OVERLAPPED ov[BLK_DEVICE_SLOTS] = {};
    BOOL pending[BLK_DEVICE_SLOTS] = {};
    DWORD errors = 0;
    DWORD made = 0;
    for (; made < n; ++made) {
        ov[made].hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!ov[made].hEvent) {
            ++errors;
            break;
        }
    }
    for (DWORD d = 0; d < made && !errors; ++d) {
        if (DeviceIoControl(deviceHandles[d], IOCTL_BLK_ASIO_START, nullptr, 0, nullptr, 0, nullptr, &ov[d])) continue;
        if (GetLastError() == ERROR_IO_PENDING) {
            pending[d] = TRUE;
            continue;
        }
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "device %u does not start: %u", d, GetLastError());
        ++errors;
    }
    for (DWORD d = 0; d < made; ++d) {
        DWORD got;
        if (pending[d] && !GetOverlappedResult(deviceHandles[d], &ov[d], &got, TRUE)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "device %u does not start: %u", d, GetLastError());
            ++errors;
        }
    }
    for (DWORD d = 0; d < n; ++d) InterlockedExchange(&stopRecords[d].counter, 0);
    for (DWORD d = 0; d < made; ++d) CloseHandle(ov[d].hEvent);
    CloseHandle(armed);
    if (errors && stopWatcherThread) StopDevices();
    return errors == 0;
}

DWORD WINAPI CZelAsioDriver::StopWatcherThread(LPVOID p)
{
    auto *parameter = static_cast<StopWatcherParameter *>(p);
    if (!parameter || !parameter->armed) return 1;
    CZelAsioDriver *self = parameter->driver;
    HANDLE armed = parameter->armed;
    const DWORD n = self->deviceCount < BLK_DEVICE_SLOTS ? self->deviceCount : BLK_DEVICE_SLOTS;
    for (DWORD d = 0; d < n; ++d) {
        InterlockedExchange(&self->stopRecords[d].pending, 0);
        InterlockedExchange(&self->stopRecords[d].counter, 0);
    }
    for (DWORD d = 0; d < n; ++d) {
        BlkStopRecord &r = self->stopRecords[d];
        HANDLE e = r.overlapped.hEvent;
        ZeroMemory(&r.overlapped, sizeof(r.overlapped));
        r.overlapped.hEvent = e;
        ResetEvent(e);
        if (DeviceIoControl(self->deviceHandles[d], IOCTL_BLK_WAIT_STOP, nullptr, 0, (LPVOID)&r.counter,
                            sizeof(r.counter), nullptr, &r.overlapped)) {
            continue;
        }
        if (GetLastError() == ERROR_IO_PENDING) {
            InterlockedExchange(&r.pending, 1);
            continue;
        }
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "stop notification %u refused: %u", d, GetLastError());
        break;
    }
    SetEvent(armed);  // the parameter is gone after this
    for (DWORD d = 0; d < n; ++d)
        if (InterlockedExchange(&self->stopRecords[d].pending, 0))
            WaitForSingleObject(self->stopRecords[d].overlapped.hEvent, INFINITE);
    return 0;
}

void CZelAsioDriver::StopDevices()
{
    const DWORD n = deviceCount < BLK_DEVICE_SLOTS ? deviceCount : BLK_DEVICE_SLOTS;
    OVERLAPPED ov[BLK_DEVICE_SLOTS] = {};
    BOOL pending[BLK_DEVICE_SLOTS] = {};
    BOOL events = TRUE;
    for (DWORD d = 0; d < n; ++d) {
        ov[d].hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!ov[d].hEvent) events = FALSE;
    }
    for (DWORD d = 0; d < n && events; ++d) {
        if (DeviceIoControl(deviceHandles[d], IOCTL_BLK_ASIO_STOP, nullptr, 0, nullptr, 0, nullptr, &ov[d])) continue;
        if (GetLastError() == ERROR_IO_PENDING)
            pending[d] = TRUE;
        else
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "device %u does not stop: %u", d, GetLastError());
    }
    for (DWORD d = 0; d < n; ++d) {
        DWORD got;
        if (pending[d] && !GetOverlappedResult(deviceHandles[d], &ov[d], &got, TRUE))
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "device %u does not stop: %u", d, GetLastError());
    }
    for (DWORD d = 0; d < n; ++d)
        if (ov[d].hEvent) CloseHandle(ov[d].hEvent);
    for (DWORD d = 0; d < n; ++d)
        if (InterlockedExchange(&stopRecords[d].pending, 0))
            WaitForSingleObject(stopRecords[d].overlapped.hEvent, INFINITE);
    if (stopWatcherThread) {
        WaitForSingleObject(stopWatcherThread, INFINITE);
        CloseHandle(stopWatcherThread);
        stopWatcherThread = nullptr;
    }
}

DWORD WINAPI CZelAsioDriver::StreamThread(LPVOID p)
{
    auto *self = static_cast<CZelAsioDriver *>(p);
    DWORD code = self->StreamScheduled();
    // Stopped from a callback of its own, the thread has nobody waiting to stop the devices for it.
    if (self->stream.TakeCallbackStop()) self->FinishStopFromCallback();
    self->stream.Leaving();
    // The driver may have been released meanwhile (from inside the host's callback, or while this
    // thread was let go): it goes now.
    return EndHeldThread(self, code);
}

DWORD CZelAsioDriver::StreamScheduled()
{
    DWORD task = 0;
    HANDLE mmcss = AvSetMmThreadCharacteristicsW(TEXT("Pro Audio"), &task);
    if (!mmcss) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "no Pro Audio task: %u", GetLastError());
        return 0;
    }
    if (!AvSetMmThreadPriority(mmcss, AVRT_PRIORITY_HIGH)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "no high priority: %u", GetLastError());
        AvRevertMmThreadCharacteristics(mmcss);
        return 0;
    }
    DWORD code = StreamLoop();
    AvRevertMmThreadCharacteristics(mmcss);
    return code;
}

DWORD CZelAsioDriver::StreamLoop()
{
    DWORD code = activeInputs > 0 ? ReadPacedLoop() : OutputOnlyLoop();
    lastLoopExit = code;
    if (code != BLK_LOOP_STOPPED && !stream.LetGo()) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "streaming ends with %u", code);
        PostResetFromStreaming();
    }
    return code;
}

void CZelAsioDriver::PostResetFromStreaming()
{
    // Start is refused from now on; the host hears of it from the window thread, so this thread never
    // waits for the settings lock a stopping host may hold.
    InterlockedExchange(&resetRequested, 1);
    if (!PostResetRequest(window, 1))
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "reset request not handed to the window thread");
}

void CZelAsioDriver::OnPostedWork(WPARAM work) { RunPostedWork(work); }

struct ReadRecord {
    BOOL pending;
    DWORD bytes;
    OVERLAPPED overlapped;
};

DWORD CZelAsioDriver::ReadPacedLoop()
{
    if (ReadAcquire(&stopRequested)) return BLK_LOOP_STOPPED;
    const DWORD n = deviceCount < BLK_DEVICE_SLOTS ? deviceCount : BLK_DEVICE_SLOTS;
    const DWORD length = frames * BLK_FRAME_BYTES;
    ReadRecord reads[2][BLK_DEVICE_SLOTS] = {};
    HANDLE waitSet[2][BLK_DEVICE_SLOTS] = {};
    DWORD waitCount[2] = {};
    DWORD code = BLK_LOOP_STOPPED;
    BOOL ended = FALSE;
    for (DWORD h = 0; h < 2 && !ended; ++h)
        for (DWORD d = 0; d < n; ++d) {
            reads[h][d].overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
            if (!reads[h][d].overlapped.hEvent) {
                code = BLK_LOOP_NO_EVENT;
                ended = TRUE;
                break;
            }
        }
    auto issue = [&](DWORD h, DWORD d) -> BOOL {
        ReadRecord &r = reads[h][d];
        HANDLE e = r.overlapped.hEvent;
        ZeroMemory(&r.overlapped, sizeof(r.overlapped));
        r.overlapped.hEvent = e;
        r.pending = FALSE;
        if (ReadFile(deviceHandles[d], inputFrames[h][d], length, nullptr, &r.overlapped)) return TRUE;
        if (GetLastError() != ERROR_IO_PENDING) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "read %u/%u refused: %u", h, d, GetLastError());
            return FALSE;
        }
        r.pending = TRUE;
        waitSet[h][waitCount[h]++] = e;
        return TRUE;
    };
    for (DWORD h = 0; h < 2 && !ended; ++h)
        for (DWORD d = 0; d < n; ++d)
            if (!issue(h, d)) {
                code = BLK_LOOP_READ_FAILED;
                ended = TRUE;
                break;
            }
    DWORD h = 0;
    while (!ended) {
        if (ReadAcquire(&stopRequested)) {
            code = BLK_LOOP_STOPPED;
            break;
        }
        if (ReadAcquire(&writeError)) {
            code = BLK_LOOP_WRITE_FAILED;
            break;
        }
        // Bounded, so a device that stops delivering cannot keep a stop waiting for this thread.
        DWORD w = waitCount[h] ? WaitForMultipleObjectsEx(waitCount[h], waitSet[h], TRUE, STREAM_WAIT_MS, TRUE)
                               : WAIT_FAILED;
        if (w == WAIT_IO_COMPLETION || w == WAIT_TIMEOUT) continue;
        DWORD remembered = BLK_LOOP_STOPPED;
        for (DWORD d = 0; d < n && remembered == BLK_LOOP_STOPPED; ++d) {
            ReadRecord &r = reads[h][d];
            if (r.pending && !GetOverlappedResult(deviceHandles[d], &r.overlapped, &r.bytes, TRUE)) {
                DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "read %u/%u failed: %u", h, d, GetLastError());
                r.pending = FALSE;
                remembered = BLK_LOOP_READ_FAILED;
            }
            r.pending = FALSE;
        }
        if (remembered != BLK_LOOP_STOPPED) {
            code = remembered;
            break;
        }
        CopyIn(h);
        waitCount[h] = 0;
        for (DWORD d = 0; d < n; ++d)
            if (!issue(h, d)) remembered = BLK_LOOP_READ_FAILED;
        h = 1 - h;
        ProcessHalf();
        if (DriftTooLarge()) remembered = BLK_LOOP_DRIFT;
        if (remembered != BLK_LOOP_STOPPED) {
            code = remembered;
            break;
        }
    }
    DrainWrites(DRAIN_ROUNDS_BEFORE_CANCEL);
    // Reads the kernel may keep (a device stopped or suspended meanwhile) are ended, not waited out.
    for (DWORD d = 0; d < n; ++d)
        if (deviceHandles[d] != INVALID_HANDLE_VALUE && (reads[0][d].pending || reads[1][d].pending))
            CancelIo(deviceHandles[d]);
    for (DWORD hh = 0; hh < 2; ++hh)
        for (DWORD d = 0; d < n; ++d) {
            ReadRecord &r = reads[hh][d];
            if (!r.overlapped.hEvent) continue;
            if (r.pending) WaitForSingleObject(r.overlapped.hEvent, INFINITE);
            CloseHandle(r.overlapped.hEvent);
        }
    DrainWrites(DRAIN_ROUNDS_AFTER_CANCEL);
    return code;
}

DWORD CZelAsioDriver::OutputOnlyLoop()
{
    // A start that failed asks for nothing: no switch, no write.
    if (ReadAcquire(&stopRequested)) return BLK_LOOP_STOPPED;
    DWORD code = BLK_LOOP_STOPPED;
    LONG seen = completedWrites;
    ProcessHalf();
    for (;;) {
        if (ReadAcquire(&stopRequested)) {
            code = BLK_LOOP_STOPPED;
            break;
        }
        if (ReadAcquire(&writeError)) {
            code = BLK_LOOP_WRITE_FAILED;
            break;
        }
        if (SleepEx(STREAM_WAIT_MS, TRUE) == WAIT_IO_COMPLETION) {
            LONG now = completedWrites;
            if (now != seen) {
                seen = now;
                if (!ReadAcquire(&stopRequested) && !ReadAcquire(&writeError)) ProcessHalf();
            }
        }
        if (DriftTooLarge()) {
            code = BLK_LOOP_DRIFT;
            break;
        }
    }
    DrainWrites(DRAIN_ROUNDS_BEFORE_CANCEL);
    if (ReadAcquire(&pendingWrites))
        for (DWORD d = 0; d < deviceCount && d < BLK_DEVICE_SLOTS; ++d)
            if (deviceHandles[d] != INVALID_HANDLE_VALUE) CancelIo(deviceHandles[d]);
    DrainWrites(DRAIN_ROUNDS_AFTER_CANCEL);
    return code;
}

void CZelAsioDriver::DrainWrites(DWORD rounds)
{
    for (DWORD i = 0; i < rounds && ReadAcquire(&pendingWrites) > 0; ++i) SleepEx(10, TRUE);
}

BOOL CZelAsioDriver::DriftTooLarge()
{
    LONG lo = 0x7FFFFFFF, hi = (LONG)0x80000000;
    const DWORD n = deviceCount < BLK_DEVICE_SLOTS ? deviceCount : BLK_DEVICE_SLOTS;
    if (n == 0) return FALSE;
    for (DWORD d = 0; d < n; ++d) {
        LONG c = InterlockedExchange(&stopRecords[d].counter, 0);
        if (c < lo) lo = c;
        if (c > hi) hi = c;
    }
    LONG spread = hi - lo;
    if (spread > 8) {
        DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_BLKASIO, "devices drift apart by %d", spread);
        return TRUE;
    }
    if (spread > 1) DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_BLKASIO, "devices drift by %d", spread);
    return FALSE;
}

void CZelAsioDriver::ProcessHalf()
{
    if (State() != DRIVER_RUNNING || ReadAcquire(&halted) == 1) return;
    InterlockedExchange(&outputReadyThisCycle, 0);
    const double position = AdvanceSamplePosition((LONG)hostBufferSize);
    ASIOCallbacks *host = callbacks;
    if (!host) return;
    DoTraceLevelMessage(BLK_TRACE_PER_BUFFER, TRACE_BLKASIO, "switch %u at %.0f", half, position);
    if (timeInfoMode && host->bufferSwitchTimeInfo) {
        ASIOTime &t = AsioTimeRecord();
        ASIOSamples pos;
        ASIOTimeStamp stamp;
        getSamplePosition(&pos, &stamp);
        t.timeInfo.samplePosition = pos;
        t.timeInfo.systemTime = stamp;
        t.timeInfo.sampleRate = (double)sampleRate;
        if (timeCodeRead) {
            t.timeCode.timeCodeSamples.hi = 0;
            t.timeCode.timeCodeSamples.lo = (ULONG)(ULONGLONG)((double)sampleRate * 600.0 + (double)pos.lo);
        }
        host->bufferSwitchTimeInfo(&t, (LONG)half, ASIOTrue);
        ClearTimeInfoFlags(kSampleRateChanged | kClockSourceChanged);
    } else {
        host->bufferSwitch((LONG)half, ASIOTrue);
    }
    // Stopped from inside the callback, or let go while in it: nothing more goes out, and buffers the
    // host may have given back are not touched.
    if (stream.EndedInCallback()) return;
    if (!ReadAcquire(&hostUsesOutputReady)) {
        half = 1 - half;
        WriteOutput();
    } else {
        // Written at most once per half: here, unless outputReady on this thread wrote it already.
        if (InterlockedExchange(&outputReadyThisCycle, 2) != 2) WriteOutput();
        half = 1 - half;
    }
}

ASIOError CZelAsioDriver::outputReady()
{
    ASIOError answer;
    if (!Admit(AsioOp::OutputReady, &answer)) return answer;
    InterlockedExchange(&hostUsesOutputReady, 1);
    if (State() != DRIVER_RUNNING) {
        InterlockedCompareExchange(&outputReadyThisCycle, 1, 0);
        return ASE_OK;
    }
    if (OnStreamThread()) {
        if (InterlockedExchange(&outputReadyThisCycle, 2) != 2) WriteOutput();
    } else {
        // Another thread only marks the cycle; the streaming thread writes the half.
        InterlockedCompareExchange(&outputReadyThisCycle, 1, 0);
    }
    return ASE_OK;
}

BOOL CZelAsioDriver::AwaitWriteRecords()
{
    const DWORD n = deviceCount < BLK_DEVICE_SLOTS ? deviceCount : BLK_DEVICE_SLOTS;
    BOOL waiting = FALSE;
    ULONGLONG began = 0;
    for (DWORD d = 0; d < n; ++d) {
        if (!renderClaimed[d]) continue;
        while (ReadAcquire(&writePending[half][d])) {
            if (!waiting) {
                // A completion that came while this thread was not waiting alertably runs now.
                waiting = TRUE;
                began = GetTickCount64();
                SleepEx(0, TRUE);
                continue;
            }
            // A stop that began meanwhile gets no more writes.
            if (ReadAcquire(&halted) || ReadAcquire(&stopRequested)) return FALSE;
            const ULONGLONG waited = GetTickCount64() - began;
            if (waited >= LATE_WRITE_WAIT_MS) {
                DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "write %u/%u still pending", half, d);
                InterlockedExchange(&writeError, 1);
                return FALSE;
            }
            const DWORD left = (DWORD)(LATE_WRITE_WAIT_MS - waited);
            SleepEx(left < LATE_WRITE_STEP_MS ? left : LATE_WRITE_STEP_MS, TRUE);
        }
    }
    if (waiting)
        DoTraceLevelMessage(TRACE_LEVEL_WARNING, TRACE_BLKASIO, "half %u waited %u ms for its last write", half,
                            (DWORD)(GetTickCount64() - began));
    return TRUE;
}

void CZelAsioDriver::WriteOutput()
{
    if (ReadAcquire(&writeError)) return;
    // The kernel reads a write's frames when it takes the request: neither the record nor the
    // frames of a half whose last write is still in flight may be touched before it completes (which
    // may also have failed it).
    if (!AwaitWriteRecords() || ReadAcquire(&writeError)) return;
    CopyOut();
    const DWORD n = deviceCount < BLK_DEVICE_SLOTS ? deviceCount : BLK_DEVICE_SLOTS;
    for (DWORD d = 0; d < n; ++d) {
        // A device none of the host's outputs plays on has no render claim of ours: nothing to send.
        if (!renderClaimed[d]) continue;
        OVERLAPPED &ov = writeRequests[half][d];
        ZeroMemory(&ov, sizeof(ov));
        ov.hEvent = this;
        InterlockedIncrement(&pendingWrites);
        InterlockedExchange(&writePending[half][d], 1);
        DoTraceLevelMessage(BLK_TRACE_PER_BUFFER, TRACE_BLKASIO, "write %u/%u", half, d);
        if (!WriteFileEx(deviceHandles[d], outputFrames[half][d], frames * BLK_FRAME_BYTES, &ov, WriteCompleted)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "write refused: %u", GetLastError());
            InterlockedExchange(&writePending[half][d], 0);
            InterlockedDecrement(&pendingWrites);
            InterlockedExchange(&writeError, 1);
        }
    }
}

VOID CALLBACK CZelAsioDriver::WriteCompleted(DWORD error, DWORD, LPOVERLAPPED overlapped)
{
    auto *self = overlapped ? static_cast<CZelAsioDriver *>(overlapped->hEvent) : nullptr;
    if (!self) return;
    for (DWORD h = 0; h < 2; ++h)
        for (DWORD d = 0; d < BLK_DEVICE_SLOTS; ++d)
            if (&self->writeRequests[h][d] == overlapped) InterlockedExchange(&self->writePending[h][d], 0);
    if (error) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "write completed with %u", error);
        InterlockedExchange(&self->writeError, 1);
    }
    InterlockedDecrement(&self->pendingWrites);
    InterlockedIncrement(&self->completedWrites);
}

void CZelAsioDriver::CopyIn(DWORD readHalf)
{
    LONG *dests[BLK_CHANNEL_SLOTS];
    const LONG *srcs[BLK_CHANNEL_SLOTS];
    DWORD n = 0;
    for (DWORD i = 0; i < activeInputs && i < BLK_CHANNEL_SLOTS; ++i) {
        LONG c = inputChannelOfBuffer[i];
        if (c < 0 || c >= BLK_CHANNEL_SLOTS) continue;
        DWORD d = inputDeviceOfChannel[c];
        if (d >= deviceCount || d >= BLK_DEVICE_SLOTS) continue;
        LONG slot = c - (LONG)inputFirstChannel[d];
        if (slot < 0 || slot >= BLK_FRAME_SLOTS) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "input %d has no slot", c);
            continue;
        }
        dests[n] = inputBuffers[i] + (half ? frames : 0);
        srcs[n++] = reinterpret_cast<const LONG *>(inputFrames[readHalf][d]) + slot;
    }
    // A block of frames at a time, every channel, so the frames read stay in the cache.
    for (DWORD k0 = 0; k0 < frames; k0 += COPY_BLOCK_FRAMES) {
        const DWORD k1 = frames - k0 < COPY_BLOCK_FRAMES ? frames : k0 + COPY_BLOCK_FRAMES;
        DeinterleaveBlock(dests, srcs, n, k0, k1);
    }
}

void CZelAsioDriver::CopyOut()
{
    LONG *dests[BLK_CHANNEL_SLOTS];
    const LONG *srcs[BLK_CHANNEL_SLOTS];
    DWORD n = 0;
    for (DWORD i = 0; i < activeOutputs && i < BLK_CHANNEL_SLOTS; ++i) {
        LONG c = outputChannelOfBuffer[i];
        if (c < 0 || c >= BLK_CHANNEL_SLOTS) continue;
        DWORD d = outputDeviceOfChannel[c];
        if (d >= deviceCount || d >= BLK_DEVICE_SLOTS) continue;
        LONG slot = c - (LONG)outputFirstChannel[d];
        if (slot < 0 || slot >= BLK_FRAME_SLOTS) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "output %d has no slot", c);
            continue;
        }
        srcs[n] = outputBuffers[i] + (half ? frames : 0);
        dests[n++] = reinterpret_cast<LONG *>(outputFrames[half][d]) + slot;
    }
    // A block of frames at a time, every channel, so the frames written stay in the cache.
    for (DWORD k0 = 0; k0 < frames; k0 += COPY_BLOCK_FRAMES) {
        const DWORD k1 = frames - k0 < COPY_BLOCK_FRAMES ? frames : k0 + COPY_BLOCK_FRAMES;
        InterleaveBlock(dests, srcs, n, k0, k1);
    }
}

ASIOError CZelAsioDriver::getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp)
{
    ASIOError answer;
    if (!Admit(AsioOp::GetSamplePosition, &answer)) return answer;
    if (!sPos || !tStamp) return ASE_InvalidParameter;
    ReadSamplePosition(sPos, tStamp);
    return ASE_OK;
}
