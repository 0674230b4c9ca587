// The MIDI byte stream to USB MIDI event parser, byte sequences against the events they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi_parser.h"

namespace {

using Events = std::vector<std::vector<uint8_t>>;

// Collects the parser's events; room caps how many it accepts, so a test can make the parser meet
// a full consumer. Push refuses once events.size() reaches room, and the parser must then keep the
// byte that would have made the event.
struct Sink {
    size_t room = SIZE_MAX;
    Events events;
    // The parser hands back the context it was given, so context is always the Sink passed next to
    // Push; each accepted event is copied as four bytes.
    static bool Push(void *context, const uint8_t e[4])
    {
        auto *s = static_cast<Sink *>(context);
        if (s->events.size() >= s->room) return false;
        s->events.push_back({e[0], e[1], e[2], e[3]});
        return true;
    }
};

// Runs one fresh, reset parser over the whole input in a single write. The sink has unlimited room
// here, so every byte must be taken. drops is passed through, so a caller can read the incomplete
// and stray counts.
Events Parse(uint8_t cable, const std::vector<uint8_t> &bytes, blk::MidiParseDrops *drops = nullptr)
{
    blk::MidiByteParser p;
    blk::MidiParserReset(&p);
    Sink s;
    uint32_t taken = blk::MidiParseBytesCounted(&p, cable, bytes.data(), uint32_t(bytes.size()), Sink::Push, &s, drops);
    EXPECT_EQ(taken, bytes.size());
    return s.events;
}

// Renders events as hex text such as "09 90 3C 40|", so a failed EXPECT_EQ prints readable bytes,
// and a missing or extra event shows as a shorter or longer string.
std::string Show(const Events &events)
{
    std::string out;
    char buf[16];
    for (const auto &e : events) {
        snprintf(buf, sizeof buf, "%02X %02X %02X %02X|", e[0], e[1], e[2], e[3]);
        out += buf;
    }
    return out;
}

// what labels a case in failure output; cable goes into the high nibble of each event's first
// byte.
struct Case {
    const char *what;
    uint8_t cable;
    std::vector<uint8_t> in;
    Events out;
};

// Each event's first byte is cable << 4 | code index, and unused slots are zero. For example, a
// note on, code 9, on cable 1 gives 0x19, and a control change, code 0xB, on cable 15 gives 0xFB.
// Real-time bytes come out at once, even in the middle of a message, and do not disturb running
// status; system common messages clear it.
TEST(MidiParser, StatusClassesRunningStatusAndSystemMessages)
{
    const Case cases[] = {
        {"note on", 0, {0x90, 0x3C, 0x40}, {{0x09, 0x90, 0x3C, 0x40}}},
        {"note off", 0, {0x80, 0x3C, 0x00}, {{0x08, 0x80, 0x3C, 0x00}}},
        {"poly pressure", 0, {0xA1, 0x10, 0x20}, {{0x0A, 0xA1, 0x10, 0x20}}},
        {"control change", 0, {0xB2, 0x07, 0x64}, {{0x0B, 0xB2, 0x07, 0x64}}},
        {"program change", 0, {0xC0, 0x05}, {{0x0C, 0xC0, 0x05, 0x00}}},
        {"channel pressure", 0, {0xD3, 0x40}, {{0x0D, 0xD3, 0x40, 0x00}}},
        {"pitch bend", 0, {0xE0, 0x00, 0x40}, {{0x0E, 0xE0, 0x00, 0x40}}},
        {"running status on cable 1", 1, {0x90, 0x3C, 0x40, 0x3C, 0x00},
         {{0x19, 0x90, 0x3C, 0x40}, {0x19, 0x90, 0x3C, 0x00}}},
        {"running status of a two-byte message", 0, {0xC0, 0x05, 0x06},
         {{0x0C, 0xC0, 0x05, 0x00}, {0x0C, 0xC0, 0x06, 0x00}}},
        {"cable 15", 15, {0xB0, 0x01, 0x02}, {{0xFB, 0xB0, 0x01, 0x02}}},
        {"time code quarter frame", 0, {0xF1, 0x12}, {{0x02, 0xF1, 0x12, 0x00}}},
        {"song position", 0, {0xF2, 0x01, 0x02}, {{0x03, 0xF2, 0x01, 0x02}}},
        {"song select", 0, {0xF3, 0x07}, {{0x02, 0xF3, 0x07, 0x00}}},
        {"tune request", 0, {0xF6}, {{0x05, 0xF6, 0x00, 0x00}}},
        {"real-time alone", 2, {0xF8}, {{0x2F, 0xF8, 0x00, 0x00}}},
        {"every real-time byte", 0, {0xFA, 0xFB, 0xFC, 0xFE, 0xFF},
         {{0x0F, 0xFA, 0, 0}, {0x0F, 0xFB, 0, 0}, {0x0F, 0xFC, 0, 0}, {0x0F, 0xFE, 0, 0}, {0x0F, 0xFF, 0, 0}}},
        {"real-time inside a message", 0, {0x90, 0xF8, 0x3C, 0xFE, 0x40},
         {{0x0F, 0xF8, 0, 0}, {0x0F, 0xFE, 0, 0}, {0x09, 0x90, 0x3C, 0x40}}},
        {"real-time keeps the running status", 0, {0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x41},
         {{0x09, 0x90, 0x3C, 0x40}, {0x0F, 0xF8, 0, 0}, {0x09, 0x90, 0x3E, 0x41}}},
        {"system common ends the running status", 0, {0x90, 0x3C, 0x40, 0xF6, 0x3C, 0x40},
         {{0x09, 0x90, 0x3C, 0x40}, {0x05, 0xF6, 0, 0}}},
    };
    for (const auto &c : cases) EXPECT_EQ(Show(Parse(c.cable, c.in)), Show(c.out)) << c.what;
}

// SysEx data is cut into three-byte events with code 4. The last event's code, 5, 6 or 7, tells
// whether it holds 1, 2 or 3 bytes, F7 included. For example, seven data bytes on cable 3 give F0
// 1 2 | 3 4 5 | 6 7 F7 with codes 0x34, 0x34 and 0x37.
TEST(MidiParser, SystemExclusiveOfEveryLengthEndsWithTheMatchingCode)
{
    const Case cases[] = {
        {"F0 F7", 0, {0xF0, 0xF7}, {{0x06, 0xF0, 0xF7, 0x00}}},
        // The rule, not the listed example's 0x06: the end byte fills the third slot.
        {"F0 7E F7", 0, {0xF0, 0x7E, 0xF7}, {{0x07, 0xF0, 0x7E, 0xF7}}},
        {"F0 7E 7F F7", 0, {0xF0, 0x7E, 0x7F, 0xF7}, {{0x04, 0xF0, 0x7E, 0x7F}, {0x05, 0xF7, 0, 0}}},
        {"F0 7E 7F 09 F7", 0, {0xF0, 0x7E, 0x7F, 0x09, 0xF7}, {{0x04, 0xF0, 0x7E, 0x7F}, {0x06, 0x09, 0xF7, 0}}},
        {"F0 7E 7F 09 01 F7", 0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
         {{0x04, 0xF0, 0x7E, 0x7F}, {0x07, 0x09, 0x01, 0xF7}}},
        {"seven data bytes on cable 3", 3, {0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7},
         {{0x34, 0xF0, 1, 2}, {0x34, 3, 4, 5}, {0x37, 6, 7, 0xF7}}},
        {"real-time inside", 0, {0xF0, 0x01, 0xF8, 0x02, 0xF7},
         {{0x0F, 0xF8, 0, 0}, {0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0, 0}}},
        // A status byte ends the message as if it were F7 and then starts its own.
        {"cut by a status byte", 0, {0xF0, 0x01, 0x90, 0x3C, 0x40},
         {{0x07, 0xF0, 0x01, 0xF7}, {0x09, 0x90, 0x3C, 0x40}}},
        {"cut at a slot boundary", 0, {0xF0, 0x01, 0x02, 0xC0, 0x05},
         {{0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0, 0}, {0x0C, 0xC0, 0x05, 0}}},
        {"F7 after the end is stray", 0, {0xF0, 0xF7, 0xF7, 0x90, 1, 2},
         {{0x06, 0xF0, 0xF7, 0x00}, {0x09, 0x90, 1, 2}}},
    };
    for (const auto &c : cases) EXPECT_EQ(Show(Parse(c.cable, c.in)), Show(c.out)) << c.what;
}

// incomplete counts messages cut before their data bytes were all there; stray counts bytes
// dropped with no message to belong to. For example, in 90 3C 80 3C 00 the first note loses its
// second data byte, so it counts as one incomplete. After F3 04 the running status is gone, so 05
// and 06 are two strays.
TEST(MidiParser, MalformedInputIsDroppedAndParsingRecovers)
{
    struct Drop {
        const char *what;
        std::vector<uint8_t> in;
        Events out;
        uint32_t incomplete, stray;
    } cases[] = {
        {"data without status", {0x3C, 0x40}, {}, 0, 2},
        {"F4 and F5 are undefined", {0xF4, 0xF5, 0x90, 1, 2}, {{0x09, 0x90, 1, 2}}, 0, 2},
        {"F7 outside SysEx", {0xF7, 0x10}, {}, 0, 2},
        {"note cut by another status", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {{0x08, 0x80, 0x3C, 0x00}}, 1, 0},
        {"data after system common", {0xF1, 0x12, 0x13}, {{0x02, 0xF1, 0x12, 0}}, 0, 1},
        {"stray data clears the running status", {0x90, 1, 2, 0xF3, 4, 5, 6}, {{0x09, 0x90, 1, 2}, {0x02, 0xF3, 4, 0}}, 0, 2},
    };
    for (const auto &c : cases) {
        // Starts from zero for each case, so the expected counts belong to that case alone.
        blk::MidiParseDrops drops = {};
        EXPECT_EQ(Show(Parse(0, c.in, &drops)), Show(c.out)) << c.what;
        EXPECT_EQ(drops.incomplete, c.incomplete) << c.what;
        EXPECT_EQ(drops.stray, c.stray) << c.what;
    }
}

// The stream gives six events: a note, F8, a running-status note (F8 comes first because real-time
// goes out at once), two SysEx events and a program change. Splitting it into chunks of every size
// from 1 to 14 must give the same events, so a partly read message has to stay in p between calls.
TEST(MidiParser, StateCarriesAcrossWritesOfAnySplit)
{
    const std::vector<uint8_t> stream = {0x90, 0x3C, 0x40, 0x3E, 0xF8, 0x41, 0xF0, 1, 2, 3, 4, 0xF7, 0xC1, 0x07};
    const Events whole = Parse(5, stream);
    ASSERT_EQ(whole.size(), 6u);
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        blk::MidiByteParser p;
        blk::MidiParserReset(&p);
        Sink s;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            // The last chunk is shorter when the chunk size does not divide the stream's 14 bytes.
            uint32_t n = uint32_t(std::min(chunk, stream.size() - at));
            EXPECT_EQ(blk::MidiParseBytes(&p, 5, stream.data() + at, n, Sink::Push, &s), n);
        }
        EXPECT_EQ(Show(s.events), Show(whole)) << "chunks of " << chunk;
    }
}

TEST(MidiParser, AByteWhoseEventFindsNoRoomIsOfferedAgain)
{
    const std::vector<uint8_t> stream = {0x90, 0x3C, 0x40, 0xF8, 0xF0, 0x01, 0x90, 0x3C, 0x41};
    const Events whole = Parse(0, stream);
    // Room for one event at a time: every write stops before the byte that would need a second.
    blk::MidiByteParser p;
    blk::MidiParserReset(&p);
    Sink s;
    size_t at = 0;
    std::vector<uint32_t> taken;
    // Each round lets the sink take one more event; the returned count moves at past only the
    // bytes taken, and the rest are offered again. The limit of 20 rounds makes a parser that
    // keeps taking nothing fail the test instead of looping forever.
    for (int round = 0; round < 20 && at < stream.size(); ++round) {
        s.room = s.events.size() + 1;
        uint32_t n = blk::MidiParseBytes(&p, 0, stream.data() + at, uint32_t(stream.size() - at), Sink::Push, &s);
        taken.push_back(n);
        at += n;
    }
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(Show(s.events), Show(whole));
    // A full sink takes nothing, not even the completing byte.
    s.room = s.events.size();
    const uint8_t note[] = {0x80, 0x3C, 0x00};
    EXPECT_EQ(blk::MidiParseBytes(&p, 0, note, 3, Sink::Push, &s), 2u);
    s.room = SIZE_MAX;
    // Given room, the lone 00 completes the note started in the call before, which shows the
    // refused byte left the partial message in place.
    EXPECT_EQ(blk::MidiParseBytes(&p, 0, note + 2, 1, Sink::Push, &s), 1u);
    EXPECT_EQ(Show({s.events.back()}), Show({{0x08, 0x80, 0x3C, 0x00}}));
}

// The expected table counts the MIDI bytes each code index carries: 0 and 1 carry none, 5 and F
// carry one, 2, C and D carry two, and the rest carry three.
TEST(MidiParser, CodeIndexNumbersCarryTheirByteCounts)
{
    const uint32_t expected[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    for (uint8_t cin = 0; cin < 16; ++cin) EXPECT_EQ(blk::MidiCinByteCount(cin), expected[cin]) << int(cin);
}

}  // namespace
