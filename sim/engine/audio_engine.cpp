#include "sim/engine/audio_engine.h"

#include <algorithm>
#include <cstring>

namespace sim {

NTSTATUS AudioEngine::Stream(ULONG ms, StreamStats *stats)
{
    PVOID buffer = Buffer();
    const ULONG bufferSize = BufferSize(), blockAlign = BlockAlign(), rate = Rate();
    if (!PinFile() || !buffer || !bufferSize || !blockAlign || !rate) return STATUS_INVALID_DEVICE_STATE;
    const ULONG period = bufferSize / 2;
    const ULONGLONG periodTime = (ULONGLONG)period / blockAlign * 10000000ull / rate;  // 100 ns
    // The engine's thread runs on a fine timer, as the audio engine asks of Windows.
    ExSetTimerResolution(10000, TRUE);
    const ULONGLONG start = KeQueryInterruptTime();
    const ULONGLONG end = start + (ULONGLONG)ms * 10000;
    KSAUDIO_POSITION pos{};
    NTSTATUS status = GetPosition(&pos);
    if (!NT_SUCCESS(status)) {
        ExSetTimerResolution(0, FALSE);
        return status;
    }
    ULONG last = (ULONG)((capture_ ? pos.WriteOffset : pos.PlayOffset) % bufferSize);
    ULONG cursor = last;  // render: written up to here; capture: read up to here
    ULONGLONG lastWake = start;
    auto *data = static_cast<UCHAR *>(buffer);
    for (;;) {
        ULONGLONG now = KeQueryInterruptTime();
        if (now >= end) break;
        LARGE_INTEGER timeout;
        if (Notifying()) {
            // A missing notification shows as a late wake-up; give up waiting after two periods.
            timeout.QuadPart = -(LONGLONG)std::min<ULONGLONG>(end - now, 2 * periodTime);
            KeWaitForSingleObject(Event(), Executive, KernelMode, FALSE, &timeout);
        } else {
            timeout.QuadPart = -(LONGLONG)std::max<ULONGLONG>(1, std::min(periodTime / 2, end - now));
            KeDelayExecutionThread(KernelMode, FALSE, &timeout);
        }
        status = GetPosition(&pos);
        if (!NT_SUCCESS(status)) break;
        now = KeQueryInterruptTime();
        stats->wakeups++;
        bool late = now - lastWake > periodTime + periodTime / 2;
        lastWake = now;
        if (late) stats->glitches++;  // a period went by without service
        ULONG current = (ULONG)((capture_ ? pos.WriteOffset : pos.PlayOffset) % bufferSize);
        ULONG moved = (current + bufferSize - last) % bufferSize;
        if (!late && moved > period + period / 2) {
            // More than a late-free wake-up allows: the position stepped back.
            if (bufferSize - moved > blockAlign) stats->backwardMoves++;
            continue;
        }
        stats->positionBytes += moved;
        last = current;
        if (capture_) {
            ULONG avail = (current + bufferSize - cursor) % bufferSize;
            ULONGLONG sum = 0;
            for (ULONG i = 0; i < avail; ++i) sum += data[(cursor + i) % bufferSize];
            checksum_ += sum;
            cursor = current;
            stats->bytesStreamed += avail;
        } else {
            // Keep one period written ahead of the play position.
            ULONG target = (current + period) % bufferSize;
            ULONG ahead = (target + bufferSize - cursor) % bufferSize;
            if (ahead > period) ahead = period;
            for (ULONG i = 0; i < ahead; ++i) data[(cursor + i) % bufferSize] = (UCHAR)(fill_++);
            cursor = (cursor + ahead) % bufferSize;
            stats->bytesStreamed += ahead;
        }
    }
    stats->elapsed += (LONGLONG)(KeQueryInterruptTime() - start);
    ExSetTimerResolution(0, FALSE);
    return status;
}

NTSTATUS AudioEngine::Play(KSPIN_DATAFLOW flow, const EngineFormat &format, ULONG periodMs, bool withNotification,
                           ULONG ms, StreamStats *stats, std::u16string_view reference)
{
    NTSTATUS status = OpenFilter(reference);
    if (!NT_SUCCESS(status)) return status;
    ULONG pin = 0;
    status = FindStreamingPin(flow, &pin);
    if (!NT_SUCCESS(status)) return status;
    std::vector<ULONGLONG> negotiated;
    status = Intersect(pin, format, &negotiated);
    if (!NT_SUCCESS(status)) return status;
    capture_ = flow == KSPIN_DATAFLOW_OUT;
    status = CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(negotiated.data()));
    if (!NT_SUCCESS(status)) return status;
    ULONG periodBytes = Rate() * periodMs / 1000 * BlockAlign();
    status = AllocateBuffer(2 * periodBytes, withNotification);
    if (!NT_SUCCESS(status)) return status;
    if (withNotification) {
        status = RegisterEvent();
        if (!NT_SUCCESS(status)) return status;
    }
    KSRTAUDIO_HWLATENCY latency{};
    GetLatency(&latency);
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
        status = SetState(s);
        if (!NT_SUCCESS(status)) return status;
    }
    // Prime: render starts with one period of data in the buffer.
    if (!capture_) memset(Buffer(), 0, std::min(periodBytes, BufferSize()));
    status = SetState(KSSTATE_RUN);
    if (NT_SUCCESS(status)) status = Stream(ms, stats);
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
        NTSTATUS st = SetState(s);
        if (NT_SUCCESS(status)) status = st;
    }
    ClosePin();
    CloseFilter();
    return status;
}

}  // namespace sim
