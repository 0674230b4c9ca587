// The simulated Windows audio engine, in a user-mode process of its own as audiodg is: finds a wave
// filter through its device interface, opens it, reads its pins and asks what the endpoint builder
// asks (component id, pin name, jack description, signal processing modes, node names), negotiates
// a format, creates a pin, asks what the engine asks of a pin (notification support, position and
// clock registers, latency), allocates the cyclic buffer (event-driven with two notifications, or
// polled) as a view in its process, walks the pin STOP -> ACQUIRE -> PAUSE -> RUN and back, and
// streams render or capture, checking the position as it goes. Render writes a known pattern
// (PatternSample) frame after frame; capture keeps every sample it read, so a test can compare both
// with what the device received or sent. A second thread of the process can read the position
// while the engine streams, as Windows' clients of the engine do.
// Any machine thread may call it at PASSIVE_LEVEL: each call enters the engine's process.
#pragma once

#include <atomic>
#include <vector>

#include "sim/engine/user_ks_client.h"
#include "standin/ks_client.h"

namespace sim {

using EngineFormat = standin::KsFormat;

struct EngineStreamStats {
    ULONGLONG bytesStreamed = 0;  // written ahead (render) or read (capture)
    ULONGLONG positionBytes = 0;  // how far the position moved in all
    ULONGLONG wakeups = 0;
    ULONG glitches = 0;       // a wake-up more than a period and a half after the last (a missed period)
    ULONG backwardMoves = 0;  // the position moved back by more than a frame
    LONGLONG elapsed = 0;     // running time measured, 100 ns
};

// What the second thread saw while it read the position.
struct PositionReadStats {
    ULONGLONG reads = 0;
    ULONG failures = 0;
    ULONG backwardMoves = 0;  // back by more than a frame
};

class AudioEngine : public UserKsClient {
public:
    AudioEngine() = default;
    ~AudioEngine() override;

    // Streams for `ms` milliseconds of machine time: render refills what was played since the last
    // wake-up (the whole buffer stays written ahead), capture reads up to the record position. Event-driven streams
    // wait for the notification event, polled ones wake every half period.
    NTSTATUS Stream(ULONG ms, EngineStreamStats *stats);

    // The pieces of the road, for tests that stop on the way.
    // Open: filter, pin, intersection, pin creation, buffer of two periods, event. `reference` picks
    // the filter by its reference string, `instance` by its device's instance path (any when empty).
    NTSTATUS Open(KSPIN_DATAFLOW flow, const EngineFormat &format, ULONG periodMs, bool withNotification,
                  std::u16string_view reference = u"", std::u16string_view instance = u"");
    // The next Open makes each of its two periods `frames` frames long instead of periodMs' worth
    // (0: periodMs again), for buffers that are no whole number of milliseconds.
    void SetPeriodFrames(ULONG frames) { periodFrames_ = frames; }
    // The next Open asks for a buffer of `bytes` bytes, whole frames or not, as a direct KS client
    // may (0: two periods again); the engine then streams in the size the driver answered.
    void SetBufferBytes(ULONG bytes) { bufferBytes_ = bytes; }
    // ACQUIRE, PAUSE, the whole buffer filled for render, RUN.
    NTSTATUS Start();
    NTSTATUS Pause();   // RUN -> PAUSE
    NTSTATUS Resume();  // PAUSE -> RUN
    // Down to STOP one step at a time (every step tried; the first failure is returned).
    NTSTATUS Stop();
    void Close();

    // The whole road: Open, Start, Stream, Stop, Close.
    NTSTATUS Play(KSPIN_DATAFLOW flow, const EngineFormat &format, ULONG periodMs, bool withNotification, ULONG ms,
                  EngineStreamStats *stats, std::u16string_view reference = u"", std::u16string_view instance = u"");

    // Stream on a thread of the engine's own process, as the engine's real-time thread does;
    // WaitStreaming waits for it and returns its result (STATUS_PROCESS_IS_TERMINATING when the
    // process ended under it).
    NTSTATUS StartStreaming(ULONG ms);
    NTSTATUS WaitStreaming(EngineStreamStats *stats);

    // A second thread reading the position every millisecond until StopPositionReader.
    NTSTATUS StartPositionReader();
    PositionReadStats StopPositionReader();

    // The render pattern: sample `channel` of frame `frame`, right-justified in `bits`; never 0.
    static int32_t PatternSample(ULONGLONG frame, ULONG channel, ULONG bits);
    ULONGLONG FramesWritten() const { return writeFrame_; }
    // Capture: every sample read, right-justified and sign-extended, interleaved.
    const std::vector<int32_t> &Captured() const { return captured_; }
    KSSTATE State() const { return state_; }
    // What Open learned of the endpoint and the pin.
    const EndpointFacts &Facts() const { return facts_; }

private:
    static DWORD WINAPI PositionReaderRoutine(LPVOID context);
    static DWORD WINAPI StreamingRoutine(LPVOID context);
    void ReadPositions();
    void WriteFrames(ULONG offset, ULONG frames);
    void ReadFrames(ULONG offset, ULONG frames);
    NTSTATUS Step(KSSTATE target);

    bool capture_ = false;
    ULONG channels_ = 0;
    ULONG bits_ = 0;
    bool float_ = false;
    ULONG periodBytes_ = 0;
    ULONG periodFrames_ = 0;
    ULONG bufferBytes_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
    ULONGLONG writeFrame_ = 0;  // render pattern frames written
    ULONG cursor_ = 0;          // render: written up to here; capture: read up to here
    bool cursorSet_ = false;
    std::vector<int32_t> captured_;

    EndpointFacts facts_;
    HANDLE streaming_ = nullptr;   // the streaming thread, in the engine's process
    ULONG streamingMs_ = 0;
    NTSTATUS streamingStatus_ = STATUS_PENDING;
    EngineStreamStats streamingStats_;
    HANDLE reader_ = nullptr;      // the reader thread, in the engine's process
    HANDLE readerStop_ = nullptr;
    PositionReadStats readerStats_;
};

}  // namespace sim
