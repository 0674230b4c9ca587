// The MIDI byte stream to USB MIDI 1.0 event packets: a parser that keeps its state between
// writes (running status, system exclusive, real-time bytes interleaved anywhere), and the number
// of MIDI bytes each code index number carries. Pure data and arithmetic, no kernel dependency,
// so that it can be tested byte by byte.
#pragma once

#include <stdint.h>

namespace blk {

// Code index numbers (low nibble of an event's first byte).
constexpr uint8_t kCinSysExStart = 0x4;   // system exclusive starts or continues, three bytes
constexpr uint8_t kCinSysExEnd1 = 0x5;    // single-byte system common, or SysEx ends with one byte
constexpr uint8_t kCinSysExEnd2 = 0x6;    // SysEx ends with two bytes
constexpr uint8_t kCinSysExEnd3 = 0x7;    // SysEx ends with three bytes
constexpr uint8_t kCinSingleByte = 0xF;   // a single byte (real-time)

// MIDI bytes an event of this code index number carries.
uint32_t MidiCinByteCount(uint8_t cin);

// Takes one event {cable << 4 | CIN, byte 1, byte 2, byte 3}; false when there is no room.
typedef bool (*MidiEventSink)(void *context, const uint8_t event[4]);

struct MidiByteParser {
    uint8_t runningStatus;    // 0: none; 0xF0 while inside a system exclusive message
    uint8_t pendingRealTime;  // 0: none
    uint8_t count;            // message bytes held (0..3); 3 means complete
    uint8_t cin;
    uint8_t bytes[3];
};

void MidiParserReset(MidiByteParser *parser);

// Parses up to length bytes of the stream for the cable and hands every finished event to the
// sink. A byte is taken only when the event it finishes found room, so when the sink is full the
// count returned stops before that byte and the caller offers it again.
uint32_t MidiParseBytes(MidiByteParser *parser, uint8_t cable, const uint8_t *data, uint32_t length,
                        MidiEventSink sink, void *context);

// What the parser threw away, for tracing (counted since the last reset).
struct MidiParseDrops {
    uint32_t incomplete;  // a message cut short by a new status byte
    uint32_t stray;       // a data byte without a running status, 0xF4/0xF5, or 0xF7 outside SysEx
};
uint32_t MidiParseBytesCounted(MidiByteParser *parser, uint8_t cable, const uint8_t *data, uint32_t length,
                               MidiEventSink sink, void *context, MidiParseDrops *drops);

}  // namespace blk
