/*
 * Turns a raw MIDI byte stream into four-byte USB MIDI event packets, one byte at a time. Step
 * moves a byte into the parser state (running status, a SysEx message being built, a held
 * real-time byte), and Flush hands whatever that state now holds to the sink.
 * MidiParseBytesCounted snapshots the state before each byte, so a byte whose event finds no room
 * in the sink leaves the state as it was.
 */
#include "midi_parser.h"

namespace blk {

uint32_t MidiCinByteCount(uint8_t cin)
{
    static const uint8_t counts[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    // The mask keeps the index within the sixteen entries whatever high nibble (the cable number)
    // the caller passes.
    return counts[cin & 0xF];
}

void MidiParserReset(MidiByteParser *parser)
{
    parser->runningStatus = 0;
    parser->pendingRealTime = 0;
    parser->count = 0;
    parser->cin = 0;
    parser->bytes[0] = parser->bytes[1] = parser->bytes[2] = 0;
}

namespace {

// Unlike MidiParserReset, keeps runningStatus, so later data bytes can still reuse it.
void ClearMessage(MidiByteParser *p)
{
    p->count = 0;
    p->cin = 0;
    p->bytes[0] = p->bytes[1] = p->bytes[2] = 0;
}

// Sends what the state holds (a real-time byte first, then a complete message); false when the
// sink had no room for it.
bool Flush(MidiByteParser *p, uint8_t cable, MidiEventSink sink, void *context)
{
    // The real-time byte goes out before the message it interrupted, which stays held until it is
    // complete.
    if (p->pendingRealTime) {
        const uint8_t event[4] = {uint8_t(cable << 4 | kCinSingleByte), p->pendingRealTime, 0, 0};
        if (!sink(context, event)) return false;
        p->pendingRealTime = 0;
    }
    if (p->count == 3) {
        const uint8_t event[4] = {uint8_t(cable << 4 | (p->cin & 0xF)), p->bytes[0], p->bytes[1], p->bytes[2]};
        if (!sink(context, event)) return false;
        ClearMessage(p);
    }
    return true;
}

// One byte of the stream; returns whether the byte was taken (a status byte inside a system
// exclusive message ends it and is parsed again).
bool Step(MidiByteParser *p, uint8_t b, MidiParseDrops *drops)
{
    // Real-time bytes are held apart from the message state, so one can arrive in the middle of
    // any message, a SysEx included, without cutting it.
    if (b >= 0xF8) {
        p->pendingRealTime = b;
        return true;
    }
    // Inside SysEx, data bytes pile up three to an event. Example: F0 01 F7 puts F0, then 01, then
    // F7 in bytes with count 3 and cin kCinSysExEnd3. Any other status byte is stored as F7 and
    // ends the message, but is not taken.
    if (p->runningStatus == 0xF0) {
        bool status = b >= 0x80;
        p->bytes[p->count++] = status ? 0xF7 : b;
        if (status) {
            // count 1 here means only the end byte is held, because the previous three bytes were
            // already flushed as a kCinSysExStart event.
            p->cin = p->count == 1 ? kCinSysExEnd1 : p->count == 2 ? kCinSysExEnd2 : kCinSysExEnd3;
            p->count = 3;
            p->runningStatus = 0;
        } else if (p->count == 3) {
            p->cin = kCinSysExStart;
        }
        return !status || b == 0xF7;
    }
    if (b >= 0x80) {
        // After a flush count is 0, so only a partly built message is counted as cut.
        if (p->count) drops->incomplete++;
        p->runningStatus = b;
        p->bytes[0] = b;
        p->bytes[1] = p->bytes[2] = 0;
        p->cin = b >> 4;
        p->count = 1;
    } else if (p->count == 1) {
        p->bytes[1] = b;
        p->count = 2;
    } else if (p->count == 2) {
        p->bytes[2] = b;
        p->count = 3;
    } else if (p->count == 0 && p->runningStatus >= 0x80 && p->runningStatus <= 0xEF) {
        p->bytes[0] = p->runningStatus;
        p->cin = p->runningStatus >> 4;
        p->bytes[1] = b;
        p->bytes[2] = 0;
        p->count = 2;
    } else {
        drops->stray++;
        p->runningStatus = 0;
        ClearMessage(p);
        return true;
    }

    // Decides from the status when a message shorter than three bytes is complete. Unused bytes
    // stay zero.
    uint8_t rs = p->runningStatus;
    if ((rs >= 0xC0 && rs <= 0xDF) && p->count == 2) {
        p->count = 3;
    } else if ((rs == 0xF1 || rs == 0xF3) && p->count == 2) {
        // System common messages keep runningStatus, but they lie above 0xEF, so a following data
        // byte falls to the stray branch.
        p->cin = 0x2;
        p->count = 3;
    } else if (rs == 0xF2 && p->count == 3) {
        p->cin = 0x3;
    } else if (rs == 0xF6 && p->count == 1) {
        p->cin = kCinSysExEnd1;
        p->count = 3;
    } else if (rs == 0xF4 || rs == 0xF5 || rs == 0xF7) {
        drops->stray++;
        p->runningStatus = 0;
        ClearMessage(p);
    }
    return true;
}

}  // namespace

uint32_t MidiParseBytesCounted(MidiByteParser *parser, uint8_t cable, const uint8_t *data, uint32_t length,
                               MidiEventSink sink, void *context, MidiParseDrops *drops)
{
    MidiParseDrops ignored = {};
    if (!drops) drops = &ignored;
    cable &= 0xF;
    uint32_t i = 0;
    // The first Flush sends anything already complete in the state. If the sink has no room for
    // it, nothing is taken. A null data pointer or a zero length returns 0.
    while (Flush(parser, cable, sink, context) && i < length && data) {
        // The snapshot lets a byte be refused without losing the partial message. Example: a
        // note-on whose third byte finds the sink full returns 2, and the first two bytes stay
        // held.
        MidiByteParser before = *parser;
        bool taken = Step(parser, data[i], drops);
        if (!Flush(parser, cable, sink, context)) {
            // No room for what this byte finished: it stays with the caller.
            *parser = before;
            break;
        }
        // A status byte that ended a SysEx is not counted, so the loop parses it again as the
        // start of a new message.
        if (taken) i++;
    }
    return i;
}

uint32_t MidiParseBytes(MidiByteParser *parser, uint8_t cable, const uint8_t *data, uint32_t length,
                        MidiEventSink sink, void *context)
{
    return MidiParseBytesCounted(parser, cable, data, length, sink, context, nullptr);
}

}  // namespace blk
