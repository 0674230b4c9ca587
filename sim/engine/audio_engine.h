// The simulated Windows audio engine: finds a wave filter through its device interface, opens it
// through the driver's own dispatch routines, reads its pins, negotiates a format, creates a pin,
// allocates the cyclic buffer (event-driven with two notifications, or polled), walks the pin
// STOP -> ACQUIRE -> PAUSE -> RUN and back, and streams render or capture, checking the position as
// it goes. Render writes a known pattern (PatternSample) frame after frame; capture keeps every
// sample it read, so a test can compare both with what the device received or sent. A second
// thread can read the position while the engine streams, as Windows' clients of the engine do.
// Runs on a machine thread at PASSIVE_LEVEL.
#pragma once

#include <atomic>
#include <vector>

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

class AudioEngine : public standin::KsClient {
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

    // A second thread reading the position every millisecond until StopPositionReader.
    NTSTATUS StartPositionReader();
    PositionReadStats StopPositionReader();

    // The render pattern: sample `channel` of frame `frame`, right-justified in `bits`; never 0.
    static int32_t PatternSample(ULONGLONG frame, ULONG channel, ULONG bits);
    ULONGLONG FramesWritten() const { return writeFrame_; }
    // Capture: every sample read, right-justified and sign-extended, interleaved.
    const std::vector<int32_t> &Captured() const { return captured_; }
    KSSTATE State() const { return state_; }

private:
    static VOID PositionReaderRoutine(PVOID context);
    void ReadPositions();
    void WriteFrames(ULONG offset, ULONG frames);
    void ReadFrames(ULONG offset, ULONG frames);
    NTSTATUS Step(KSSTATE target);

    bool capture_ = false;
    ULONG channels_ = 0;
    ULONG bits_ = 0;
    bool float_ = false;
    ULONG periodBytes_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
    ULONGLONG writeFrame_ = 0;  // render pattern frames written
    ULONG cursor_ = 0;          // render: written up to here; capture: read up to here
    bool cursorSet_ = false;
    std::vector<int32_t> captured_;

    PKTHREAD reader_ = nullptr;
    KEVENT readerStop_{};
    PositionReadStats readerStats_;
};

}  // namespace sim
