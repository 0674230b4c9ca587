#include "sim/engine/audio_engine.h"

#include <algorithm>
#include <cstring>

#include "standin/ksuser.h"
#include "standin/usermode.h"

namespace sim {

namespace {

// Offsets are whole frames from where the buffer starts.
ULONG AlignUp(ULONG offset, ULONG blockAlign, ULONG size)
{
    ULONG aligned = (ULONG)(((ULONGLONG)offset + blockAlign - 1) / blockAlign * blockAlign);
    return aligned >= size ? 0 : aligned;
}

// The machine clock as the process reads it, in 100 ns units.
ULONGLONG Now()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (ULONGLONG)((__int128)count.QuadPart * 10000000 / frequency.QuadPart);
}

DWORD Milliseconds(ULONGLONG hundredNs) { return (DWORD)std::max<ULONGLONG>(1, (hundredNs + 9999) / 10000); }

}  // namespace

AudioEngine::~AudioEngine()
{
    if (streaming_) WaitStreaming(nullptr);
    StopPositionReader();
}

int32_t AudioEngine::PatternSample(ULONGLONG frame, ULONG channel, ULONG bits)
{
    uint32_t h = (uint32_t)(frame * 2654435761u) ^ (channel * 0x9E3779B9u) ^ (uint32_t)(frame >> 32);
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    if (bits == 0 || bits > 32) bits = 32;
    int32_t v = (int32_t)(h << (32 - bits)) >> (32 - bits);
    return v ? v : 1;
}

void AudioEngine::WriteFrames(ULONG offset, ULONG frames)
{
    auto *data = static_cast<UCHAR *>(Buffer());
    const ULONG size = BufferSize(), container = BlockAlign() / channels_;
    ULONG at = offset;
    for (ULONG f = 0; f < frames; ++f, ++writeFrame_) {
        for (ULONG ch = 0; ch < channels_; ++ch) {
            int32_t v = PatternSample(writeFrame_, ch, bits_);
            UCHAR bytes[4];
            if (float_) {
                float x = (float)v / 2147483648.0f;
                memcpy(bytes, &x, 4);
            } else {
                memcpy(bytes, &v, 4);
            }
            for (ULONG b = 0; b < container && b < 4; ++b) {
                data[at] = bytes[b];
                at = (at + 1) % size;
            }
        }
    }
}

void AudioEngine::ReadFrames(ULONG offset, ULONG frames)
{
    auto *data = static_cast<const UCHAR *>(Buffer());
    const ULONG size = BufferSize(), container = BlockAlign() / channels_;
    ULONG at = offset;
    for (ULONG f = 0; f < frames; ++f) {
        for (ULONG ch = 0; ch < channels_; ++ch) {
            uint32_t raw = 0;
            for (ULONG b = 0; b < container && b < 4; ++b) {
                raw |= (uint32_t)data[at] << (8 * b);
                at = (at + 1) % size;
            }
            int32_t v;
            if (container >= 4) {
                v = (int32_t)raw;
            } else {
                ULONG shift = 32 - 8 * container;
                v = (int32_t)(raw << shift) >> shift;
            }
            captured_.push_back(v);
        }
    }
}

NTSTATUS AudioEngine::Stream(ULONG ms, EngineStreamStats *stats)
{
    if (ProcessEnded()) return STATUS_PROCESS_IS_TERMINATING;
    standin::ProcessScope scope(Process());
    PVOID buffer = Buffer();
    const ULONG bufferSize = BufferSize(), blockAlign = BlockAlign(), rate = Rate();
    if (!PinHandle() || !buffer || !bufferSize || !blockAlign || !rate || !channels_) return STATUS_INVALID_DEVICE_STATE;
    const ULONG period = bufferSize / 2;
    const ULONGLONG periodTime = (ULONGLONG)period / blockAlign * 10000000ull / rate;  // 100 ns
    // The engine's thread runs on a fine timer, as the audio engine asks of Windows.
    timeBeginPeriod(1);
    const ULONGLONG start = Now();
    const ULONGLONG end = start + (ULONGLONG)ms * 10000;
    KSAUDIO_POSITION pos{};
    NTSTATUS status = GetPosition(&pos);
    if (!NT_SUCCESS(status)) {
        timeEndPeriod(1);
        return status;
    }
    ULONG last = (ULONG)((capture_ ? pos.WriteOffset : pos.PlayOffset) % bufferSize);
    if (!cursorSet_) {
        // Render writes from the frame about to play, capture reads from the frame about to come.
        cursor_ = capture_ ? last / blockAlign * blockAlign : AlignUp(last, blockAlign, bufferSize);
        cursorSet_ = true;
    }
    ULONGLONG lastWake = start;
    for (;;) {
        ULONGLONG now = Now();
        if (now >= end) break;
        if (Notifying()) {
            // A missing notification shows as a late wake-up; give up waiting after two periods.
            WaitForSingleObject(EventHandle(), Milliseconds(std::min<ULONGLONG>(end - now, 2 * periodTime)));
        } else {
            Sleep(Milliseconds(std::min(periodTime / 2, end - now)));
        }
        status = GetPosition(&pos);
        if (!NT_SUCCESS(status)) break;
        now = Now();
        stats->wakeups++;
        bool late = now - lastWake > periodTime + periodTime / 2;
        lastWake = now;
        // A period went by without service. Before the position first moved the whole buffer was still
        // written: a late wake-up then is the device's start latency, not a glitch.
        if (late && stats->positionBytes) stats->glitches++;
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
            ULONG avail = (current + bufferSize - cursor_) % bufferSize;
            ULONG frames = avail / blockAlign;
            ReadFrames(cursor_, frames);
            cursor_ = (ULONG)(((ULONGLONG)cursor_ + (ULONGLONG)frames * blockAlign) % bufferSize);
            stats->bytesStreamed += (ULONGLONG)frames * blockAlign;
        } else {
            // Refill what has been played since the last wake-up: the buffer stays written a whole
            // buffer ahead of the play position, as an engine that fills all free space does.
            ULONG playing = AlignUp(current, blockAlign, bufferSize);
            ULONG played = (playing + bufferSize - cursor_) % bufferSize;
            ULONG frames = played / blockAlign;
            WriteFrames(cursor_, frames);
            cursor_ = (ULONG)(((ULONGLONG)cursor_ + (ULONGLONG)frames * blockAlign) % bufferSize);
            stats->bytesStreamed += (ULONGLONG)frames * blockAlign;
        }
    }
    stats->elapsed += (LONGLONG)(Now() - start);
    timeEndPeriod(1);
    return status;
}

NTSTATUS AudioEngine::Open(KSPIN_DATAFLOW flow, const EngineFormat &format, ULONG periodMs, bool withNotification,
                           std::u16string_view reference, std::u16string_view instance)
{
    NTSTATUS status = OpenFilter(reference, KSCATEGORY_AUDIO, instance);
    if (!NT_SUCCESS(status)) return status;
    ULONG pin = 0;
    status = FindStreamingPin(flow, &pin);
    if (!NT_SUCCESS(status)) return status;
    facts_ = EndpointFacts{};
    QueryEndpoint(pin, &facts_);
    std::vector<ULONGLONG> negotiated;
    status = Intersect(pin, format, &negotiated);
    if (!NT_SUCCESS(status)) return status;
    capture_ = flow == KSPIN_DATAFLOW_OUT;
    auto *f = reinterpret_cast<KSDATAFORMAT *>(negotiated.data());
    status = CreatePin(pin, f);
    if (!NT_SUCCESS(status)) return status;
    auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(f + 1);
    channels_ = wfx->nChannels;
    bits_ = wfx->wBitsPerSample;
    float_ = format.isFloat;
    if (wfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->FormatSize >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE)) {
        auto *ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(wfx);
        if (ext->Samples.wValidBitsPerSample) bits_ = ext->Samples.wValidBitsPerSample;
        float_ = IsEqualGUID(ext->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    } else if (wfx->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        float_ = true;
    }
    if (!channels_ || !BlockAlign()) return STATUS_INVALID_DEVICE_STATE;
    periodBytes_ = (periodFrames_ ? periodFrames_ : Rate() * periodMs / 1000) * BlockAlign();
    QueryStream(&facts_);
    status = AllocateBuffer(bufferBytes_ ? bufferBytes_ : 2 * periodBytes_, withNotification);
    if (!NT_SUCCESS(status)) return status;
    if (withNotification) {
        status = RegisterEvent();
        if (!NT_SUCCESS(status)) return status;
    }
    NTSTATUS latency = GetLatency(&facts_.latency);
    facts_.latencyStatus = latency;
    if (!NT_SUCCESS(latency) && !IsNotSupported(latency)) facts_.unexpected.push_back("latency");
    state_ = KSSTATE_STOP;
    writeFrame_ = 0;
    cursorSet_ = false;
    captured_.clear();
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::Step(KSSTATE target)
{
    NTSTATUS status = SetState(target);
    if (NT_SUCCESS(status)) state_ = target;
    return status;
}

NTSTATUS AudioEngine::Start()
{
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
        NTSTATUS status = Step(s);
        if (!NT_SUCCESS(status)) return status;
    }
    // Prime: render fills the whole buffer before it runs the pin.
    cursorSet_ = false;
    if (!capture_ && BufferSize()) {
        KSAUDIO_POSITION pos{};
        if (NT_SUCCESS(GetPosition(&pos))) {
            ULONG at = AlignUp((ULONG)(pos.PlayOffset % BufferSize()), BlockAlign(), BufferSize());
            ULONG frames = BufferSize() / BlockAlign();
            WriteFrames(at, frames);
            cursor_ = (ULONG)(((ULONGLONG)at + (ULONGLONG)frames * BlockAlign()) % BufferSize());
            cursorSet_ = true;
        }
    }
    return Step(KSSTATE_RUN);
}

NTSTATUS AudioEngine::Pause()
{
    return Step(KSSTATE_PAUSE);
}

NTSTATUS AudioEngine::Resume()
{
    return Step(KSSTATE_RUN);
}

NTSTATUS AudioEngine::Stop()
{
    NTSTATUS result = STATUS_SUCCESS;
    static const KSSTATE down[] = {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP};
    for (KSSTATE s : down) {
        if (s >= state_) continue;
        NTSTATUS st = Step(s);
        if (NT_SUCCESS(result)) result = st;
    }
    return result;
}

void AudioEngine::Close()
{
    StopPositionReader();
    ClosePin();
    CloseFilter();
    state_ = KSSTATE_STOP;
}

NTSTATUS AudioEngine::Play(KSPIN_DATAFLOW flow, const EngineFormat &format, ULONG periodMs, bool withNotification,
                           ULONG ms, EngineStreamStats *stats, std::u16string_view reference,
                           std::u16string_view instance)
{
    NTSTATUS status = Open(flow, format, periodMs, withNotification, reference, instance);
    if (!NT_SUCCESS(status)) return status;
    status = Start();
    if (NT_SUCCESS(status)) status = Stream(ms, stats);
    NTSTATUS stopped = Stop();
    if (NT_SUCCESS(status)) status = stopped;
    Close();
    return status;
}

// ---- the engine's own streaming thread ----

NTSTATUS AudioEngine::StartStreaming(ULONG ms)
{
    if (streaming_) return STATUS_INVALID_DEVICE_STATE;
    if (ProcessEnded()) return STATUS_PROCESS_IS_TERMINATING;
    standin::ProcessScope scope(Process());
    streamingMs_ = ms;
    streamingStatus_ = STATUS_PENDING;
    streamingStats_ = {};
    streaming_ = CreateThread(nullptr, 0, StreamingRoutine, this, 0, nullptr);
    return streaming_ ? STATUS_SUCCESS : RtlGetLastNtStatus();
}

NTSTATUS AudioEngine::WaitStreaming(EngineStreamStats *stats)
{
    if (!streaming_) return STATUS_INVALID_DEVICE_STATE;
    if (!ProcessEnded()) {
        standin::ProcessScope scope(Process());
        WaitForSingleObject(streaming_, INFINITE);
        CloseHandle(streaming_);
    }
    streaming_ = nullptr;
    if (stats) *stats = streamingStats_;
    // A thread ended with its process never wrote its result.
    return streamingStatus_ == STATUS_PENDING ? STATUS_PROCESS_IS_TERMINATING : streamingStatus_;
}

DWORD WINAPI AudioEngine::StreamingRoutine(LPVOID context)
{
    auto *engine = static_cast<AudioEngine *>(context);
    EngineStreamStats stats;
    NTSTATUS status = engine->Stream(engine->streamingMs_, &stats);
    engine->streamingStats_ = stats;
    engine->streamingStatus_ = status;
    return 0;
}

// ---- the second reader ----

NTSTATUS AudioEngine::StartPositionReader()
{
    if (reader_) return STATUS_SUCCESS;
    if (ProcessEnded()) return STATUS_PROCESS_IS_TERMINATING;
    standin::ProcessScope scope(Process());
    readerStats_ = {};
    readerStop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!readerStop_) return RtlGetLastNtStatus();
    reader_ = CreateThread(nullptr, 0, PositionReaderRoutine, this, 0, nullptr);
    if (!reader_) {
        NTSTATUS status = RtlGetLastNtStatus();
        CloseHandle(readerStop_);
        readerStop_ = nullptr;
        return status;
    }
    return STATUS_SUCCESS;
}

PositionReadStats AudioEngine::StopPositionReader()
{
    if (reader_ && !ProcessEnded()) {
        standin::ProcessScope scope(Process());
        SetEvent(readerStop_);
        WaitForSingleObject(reader_, INFINITE);
        CloseHandle(reader_);
        CloseHandle(readerStop_);
    }
    // With the process gone, so are the thread and the handles.
    reader_ = readerStop_ = nullptr;
    return readerStats_;
}

DWORD WINAPI AudioEngine::PositionReaderRoutine(LPVOID context)
{
    static_cast<AudioEngine *>(context)->ReadPositions();
    return 0;
}

void AudioEngine::ReadPositions()
{
    bool haveLast = false;
    ULONG last = 0;
    for (;;) {
        if (WaitForSingleObject(readerStop_, 1) == WAIT_OBJECT_0) break;
        const ULONG size = BufferSize(), blockAlign = BlockAlign();
        if (!size) continue;
        KSAUDIO_POSITION pos{};
        if (!NT_SUCCESS(GetPosition(&pos))) {
            readerStats_.failures++;
            continue;
        }
        readerStats_.reads++;
        ULONG current = (ULONG)((capture_ ? pos.WriteOffset : pos.PlayOffset) % size);
        if (haveLast) {
            ULONG moved = (current + size - last) % size;
            if (moved > size / 2 && size - moved > blockAlign) {
                readerStats_.backwardMoves++;
                continue;
            }
        }
        last = current;
        haveLast = true;
    }
}

}  // namespace sim
