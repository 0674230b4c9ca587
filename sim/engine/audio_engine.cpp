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
    const ULONGLONG start = KeQueryInterruptTime();
    const ULONGLONG end = start + (ULONGLONG)ms * 10000;
    KSAUDIO_POSITION pos{};
    NTSTATUS status = GetPosition(&pos);
    if (!NT_SUCCESS(status)) return status;
    ULONG last = (ULONG)(pos.PlayOffset % bufferSize);
    ULONG cursor = last;  // render: written up to here; capture: read up to here
    auto *data = static_cast<UCHAR *>(buffer);
    ULONGLONG fill = 0;
    for (;;) {
        ULONGLONG now = KeQueryInterruptTime();
        if (now >= end) break;
        LARGE_INTEGER timeout;
        if (Notifying()) {
            timeout.QuadPart = -(LONGLONG)std::min<ULONGLONG>(end - now, (ULONGLONG)ms * 10000 + 1);
            status = KeWaitForSingleObject(Event(), Executive, KernelMode, FALSE, &timeout);
            if (status == STATUS_TIMEOUT) continue;
        } else {
            // Polling: wake every half period.
            ULONGLONG halfPeriod = (ULONGLONG)period / blockAlign * 10000000ull / rate / 2;
            timeout.QuadPart = -(LONGLONG)std::max<ULONGLONG>(1, std::min(halfPeriod, end - now));
            KeDelayExecutionThread(KernelMode, FALSE, &timeout);
        }
        status = GetPosition(&pos);
        if (!NT_SUCCESS(status)) return status;
        stats->wakeups++;
        ULONG current = (ULONG)((capture_ ? pos.WriteOffset : pos.PlayOffset) % bufferSize);
        ULONG moved = (current + bufferSize - last) % bufferSize;
        if (moved > bufferSize / 2 + bufferSize / 4) {
            // Far more than could have passed: read as a step back.
            if (bufferSize - moved > blockAlign) stats->backwardMoves++;
            continue;
        }
        if (moved > period + blockAlign) stats->glitches++;
        stats->positionBytes += moved;
        last = current;
        if (capture_) {
            ULONG avail = (current + bufferSize - cursor) % bufferSize;
            volatile UCHAR sink = 0;
            for (ULONG i = 0; i < avail; ++i) sink = sink + data[(cursor + i) % bufferSize];
            cursor = current;
            stats->bytesStreamed += avail;
        } else {
            // Keep one period written ahead of the play position.
            ULONG target = (current + period) % bufferSize;
            ULONG ahead = (target + bufferSize - cursor) % bufferSize;
            if (ahead > period) ahead = period;
            for (ULONG i = 0; i < ahead; ++i) data[(cursor + i) % bufferSize] = (UCHAR)(fill++);
            cursor = (cursor + ahead) % bufferSize;
            stats->bytesStreamed += ahead;
        }
    }
    stats->elapsed += (LONGLONG)(KeQueryInterruptTime() - start);
    return STATUS_SUCCESS;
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
