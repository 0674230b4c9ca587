// The simulated Windows audio engine: finds a wave filter through its device interface, opens it
// through the driver's own dispatch routines, reads its pins, negotiates a format, creates a pin,
// allocates the cyclic buffer (event-driven with two notifications, or polled), runs and streams
// render or capture, and checks the position as it goes. Runs on a machine thread at PASSIVE_LEVEL.
#pragma once

#include "standin/ks_client.h"

namespace sim {

using EngineFormat = standin::KsFormat;

struct StreamStats {
    ULONGLONG bytesStreamed = 0;  // written ahead (render) or read (capture)
    ULONGLONG positionBytes = 0;  // how far the position moved in all
    ULONGLONG wakeups = 0;
    ULONG glitches = 0;       // a wake-up more than a period and a half after the last (a missed period)
    ULONG backwardMoves = 0;  // the position moved back by more than a frame
    LONGLONG elapsed = 0;     // running time measured, 100 ns
};

class AudioEngine : public standin::KsClient {
public:
    // Streams for `ms` milliseconds of machine time: render keeps the buffer written one period
    // ahead of the play position, capture reads up to the record position. Event-driven streams
    // wait for the notification event, polled ones wake every half period.
    NTSTATUS Stream(ULONG ms, StreamStats *stats);

    // The whole road: open the filter, find the pin, intersect, create, buffer of two periods
    // (with or without notification), event, ACQUIRE, PAUSE, prime, RUN, stream, back down to
    // STOP one step at a time, close.
    NTSTATUS Play(KSPIN_DATAFLOW flow, const EngineFormat &format, ULONG periodMs, bool withNotification, ULONG ms,
                  StreamStats *stats, std::u16string_view reference = u"");

private:
    bool capture_ = false;
    ULONGLONG fill_ = 0;      // render pattern counter
    ULONGLONG checksum_ = 0;  // capture data read
};

}  // namespace sim
