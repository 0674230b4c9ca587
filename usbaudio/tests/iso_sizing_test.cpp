// Render transfer sizing and packet layouts (capture-paced, explicit feedback, frame pattern and
// packet headers) and the feedback value read from feedback packets, as pure computations.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "usbaudioiso.h"

namespace {

struct Laid {
    NTSTATUS status;
    std::vector<ULONG> lengths;  // from the offsets, as the bus reads an OUT transfer
    std::vector<ULONG> audio;
    ULONG accumulator;
    ULONG index;
    ULONG bufferBytes;
};

// Runs LayoutRenderPackets on a heap copy of the layout, using a descriptor array of
// kMaxIsoPackets, then copies out the results so tests can compare plain vectors. On failure only
// the status is filled and the vectors stay empty.
Laid Lay(IsoRenderLayout l)
{
    auto packets = std::make_unique<USBD_ISO_PACKET_DESCRIPTOR[]>(kMaxIsoPackets);
    auto layout = std::make_unique<IsoRenderLayout>(l);
    Laid out{};
    out.status = LayoutRenderPackets(layout.get(), packets.get());
    if (!NT_SUCCESS(out.status)) return out;
    for (ULONG k = 0; k < layout->Packets; k++) {
        // The last packet has no following offset, so its length runs to BufferBytes. With
        // headers, BufferBytes includes them, so the lengths sum to the whole buffer.
        ULONG end = k + 1 < layout->Packets ? packets[k + 1].Offset : layout->BufferBytes;
        out.lengths.push_back(end - packets[k].Offset);
        out.audio.push_back(layout->AudioLength[k]);
    }
    // Accumulator and PatternIndex are read back after the call because the layout updates them in
    // place; the tests expect them carried over to the next transfer.
    out.accumulator = layout->Accumulator;
    out.index = layout->PatternIndex;
    out.bufferBytes = layout->BufferBytes;
    return out;
}

// Fills only the fields every pacing mode reads, with Interval fixed at 1. Pattern, NominalPacket,
// Feedback and PacketHeader stay zero until a test sets the ones its mode needs.
IsoRenderLayout Base(ULONG pacing, bool highSpeed, ULONG bytes, ULONG frameBytes, ULONG ms)
{
    IsoRenderLayout l{};
    l.Pacing = pacing;
    l.HighSpeed = highSpeed;
    l.Bytes = bytes;
    l.FrameBytes = frameBytes;
    l.TransferMs = ms;
    l.Interval = 1;
    return l;
}

// Converts byte lengths to frame counts by integer division; for example, 360 bytes at F = 8 gives
// 45 frames.
std::vector<ULONG> Frames(const std::vector<ULONG> &bytes, ULONG F)
{
    std::vector<ULONG> f;
    for (ULONG b : bytes) f.push_back(b / F);
    return f;
}

// ---- frame pattern ----

struct PatternCase {
    const char *name;
    ULONG rate;
    bool highSpeed;
    ULONG ms;
    ULONG startIndex;
};

// For each case the expected frames are N consecutive table entries from startIndex, wrapping
// modulo the row's count. The byte count is their sum times F, so the transfer uses exactly those
// entries, and the index must end N entries further on, also wrapped.
TEST(IsoSizing, PatternTransfersTakeConsecutiveEntriesAndKeepTheIndex)
{
    const PatternCase cases[] = {
        {"44.1k full speed", 44100, false, 8, 0},   {"44.1k high speed", 44100, true, 8, 0},
        {"44.1k high speed mid-cycle", 44100, true, 8, 64}, {"705.6k full speed", 705600, false, 4, 3},
        {"11025 high speed", 11025, true, 8, 300},  {"48k high speed", 48000, true, 1, 0},
    };
    const ULONG F = 8;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const FramePatternRow *row = FindFramePatternRow(c.rate);
        ASSERT_NE(row, nullptr);
        const USHORT *entries = c.highSpeed ? row->HighSpeed : row->FullSpeed;
        ULONG count = c.highSpeed ? row->HighSpeedCount : row->FullSpeedCount;
        // One packet per frame at full speed and one per microframe at high speed, so 8 ms at high
        // speed is 64 packets.
        ULONG N = c.highSpeed ? c.ms * 8 : c.ms;
        std::vector<ULONG> want;
        for (ULONG i = 0; i < N; i++) want.push_back(entries[(c.startIndex + i) % count]);
        ULONG frames = std::accumulate(want.begin(), want.end(), 0u);
        IsoRenderLayout l = Base(IsoPacingPattern, c.highSpeed, frames * F, F, c.ms);
        l.Pattern = row;
        l.PatternIndex = c.startIndex;
        Laid got = Lay(l);
        ASSERT_EQ(got.status, STATUS_SUCCESS);
        EXPECT_EQ(Frames(got.lengths, F), want);
        EXPECT_EQ(got.index, (c.startIndex + N) % count);
    }
}

// 353 frames over 8 ms at full speed: 45 + 7 × 44 = 353. Starting from index 0, the index ends at
// 8.
TEST(IsoSizing, FullSpeed44100StartsWith45ThenSeven44s)
{
    const FramePatternRow *row = FindFramePatternRow(44100);
    IsoRenderLayout l = Base(IsoPacingPattern, false, 353 * 4, 4, 8);
    l.Pattern = row;
    Laid got = Lay(l);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(Frames(got.lengths, 4), (std::vector<ULONG>{45, 44, 44, 44, 44, 44, 44, 44}));
    EXPECT_EQ(got.index, 8u);
}

TEST(IsoSizing, HighSpeedPatternPacketCountIsRoundedUpToWholeFramesWithEmptyPackets)
{
    const FramePatternRow *row = FindFramePatternRow(48000);
    // 3 microframes of audio: 8 packets, the last 5 empty, using 3 entries.
    IsoRenderLayout l = Base(IsoPacingPattern, true, 18 * 4, 4, 1);
    l.Pattern = row;
    Laid got = Lay(l);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    // 18 frames is three entries of 6. The transfer is 1 ms at high speed, so 8 packets are laid
    // and the remaining five carry no audio.
    EXPECT_EQ(Frames(got.lengths, 4), (std::vector<ULONG>{6, 6, 6, 0, 0, 0, 0, 0}));
}

TEST(IsoSizing, PacketHeadersAddFourBytesPerCarryingPacket)
{
    const FramePatternRow *row = FindFramePatternRow(44100);
    IsoRenderLayout l = Base(IsoPacingPattern, true, 44 * 8, 8, 1);  // 6+6+5+6+5+6+5+5 = 44 frames
    l.Pattern = row;
    // With headers, each packet's length is its audio plus 4. All 8 packets here carry audio, so
    // the buffer grows by 32 bytes.
    l.PacketHeader = TRUE;
    Laid got = Lay(l);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    ASSERT_EQ(got.lengths.size(), 8u);
    ULONG audio = 0;
    for (size_t k = 0; k < got.lengths.size(); k++) {
        EXPECT_EQ(got.lengths[k], got.audio[k] + 4) << k;
        audio += got.audio[k];
    }
    EXPECT_EQ(audio, 44u * 8);
    // 44 × 8 = 352 audio bytes plus 8 × 4 = 32 header bytes gives 384.
    EXPECT_EQ(got.bufferBytes, 44u * 8 + 4 * 8);
}

// ---- capture-paced ----

struct PacedCase {
    const char *name;
    ULONG rate;
    bool highSpeed;
    LONG framesOffNominal;
    std::vector<ULONG> wantFrames;
};

// Bytes is eight nominal packets plus framesOffNominal frames. For example, 48k 6 above gives 384
// + 6 = 390 frames, laid as six 49s and two 48s; 3 below gives 381 frames as five 48s and three
// 47s.
TEST(IsoSizing, CapturePacedPacketsVaryByAtMostOneFrame)
{
    const ULONG F = 8;
    const PacedCase cases[] = {
        {"48k 6 above", 48000, false, 6, {49, 49, 49, 49, 49, 49, 48, 48}},
        {"48k 3 below", 48000, false, -3, {48, 48, 48, 48, 48, 47, 47, 47}},
        {"48k nominal", 48000, false, 0, {48, 48, 48, 48, 48, 48, 48, 48}},
        // 44.1k has no whole frames per packet: below nominal the packets are nominal, the last short.
        {"44.1k 1 below", 44100, false, -1, {44, 44, 44, 44, 44, 44, 44, 43}},
        {"44.1k 2 above", 44100, false, 2, {45, 45, 44, 44, 44, 44, 44, 44}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Truncated, so 44100 / 1000 gives 44 frames per packet.
        ULONG perPacket = c.highSpeed ? c.rate / 8000 : c.rate / 1000;
        ULONG o = perPacket * F;
        // 44100 % 1000 = 100, so 44.1k is not whole. That is the case where packets below nominal
        // stay nominal and only the last one is short: 351 frames gives seven 44s and one 43.
        bool whole = (c.rate % (c.highSpeed ? 8000 : 1000)) == 0;
        // Computed in LONG so a negative offset subtracts frames before the cast back to ULONG.
        IsoRenderLayout l = Base(IsoPacingCapture, c.highSpeed, ULONG(LONG(8 * o) + c.framesOffNominal * LONG(F)), F, 8);
        l.NominalPacket = o;
        l.WholeFrames = whole;
        Laid got = Lay(l);
        ASSERT_EQ(got.status, STATUS_SUCCESS);
        EXPECT_EQ(Frames(got.lengths, F), c.wantFrames);
    }
}

TEST(IsoSizing, CapturePacedHighSpeedFillsWholeFramesWithShortPackets)
{
    // 48k high speed, 1 ms: 8 packets of 6; 2 frames below nominal are 2 short packets.
    IsoRenderLayout l = Base(IsoPacingCapture, true, 46 * 4, 4, 1);
    // 6 frames of 4 bytes each, the 48k high-speed packet.
    l.NominalPacket = 24;
    l.WholeFrames = TRUE;
    Laid got = Lay(l);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(Frames(got.lengths, 4), (std::vector<ULONG>{6, 6, 6, 6, 6, 6, 5, 5}));
}

TEST(IsoSizing, AZeroNominalPacketIsRefusedNotDividedBy)
{
    // Capture pacing with a nominal packet of 0 must return STATUS_INVALID_PARAMETER.
    IsoRenderLayout l = Base(IsoPacingCapture, false, 384, 8, 8);
    l.NominalPacket = 0;
    EXPECT_EQ(Lay(l).status, STATUS_INVALID_PARAMETER);
    IsoRenderLayout f = Base(IsoPacingFeedback, false, 384, 8, 8);
    f.Feedback = 0x8000;  // below one frame per packet: would never reach the byte count
    EXPECT_EQ(Lay(f).status, STATUS_INVALID_PARAMETER);
    // Pattern pacing with no Pattern row set.
    IsoRenderLayout p = Base(IsoPacingPattern, false, 384, 8, 8);
    EXPECT_EQ(Lay(p).status, STATUS_INVALID_PARAMETER);  // no pattern row
}

// ---- explicit feedback ----

TEST(IsoSizing, FeedbackPacketsCarryTheFramesTheAccumulatorReleases)
{
    // Frame size 6 bytes.
    const ULONG F = 6;
    struct Case {
        bool highSpeed;
        ULONG feedback;
        ULONG accumulator;
        ULONG ms;
    } cases[] = {
        {true, 0x58333, 0x8000, 8},    // 44.1k + drift at high speed
        {false, 0x2C1999, 0x1234, 8},  // 44.1k at full speed
        {true, 0x60000, 0, 1},         // 48k exactly
        {false, 0x600000, 0, 4},       // 96k at full speed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.feedback);
        ULONG N = c.highSpeed ? c.ms * 8 : c.ms;
        // Total frames is the starting accumulator plus N × feedback, taking the bits above the
        // low 16. The product is widened to 64 bits. For example, 0x60000 over 8 microframes from
        // 0 gives 48 frames.
        ULONG frames = ULONG((c.accumulator + ULONGLONG(N) * c.feedback) >> 16);
        std::vector<ULONG> want;
        ULONG acc = c.accumulator;
        // Models the per-packet release: feedback is added to the carried fraction, the part above
        // 16 bits is that packet's frames, and the low 16 bits carry forward. With 0x600000 at
        // full speed every packet gets 96 frames.
        for (ULONG i = 0; i < N; i++) {
            want.push_back((c.feedback + acc) >> 16);
            acc = (c.feedback + acc) & 0xFFFF;
        }
        IsoRenderLayout l = Base(IsoPacingFeedback, c.highSpeed, frames * F, F, c.ms);
        l.Feedback = c.feedback;
        l.Accumulator = c.accumulator;
        Laid got = Lay(l);
        ASSERT_EQ(got.status, STATUS_SUCCESS);
        EXPECT_EQ(Frames(got.lengths, F), want);
        // After the transfer, the accumulator must hold the fraction left over by the last packet.
        EXPECT_EQ(got.accumulator, acc);
    }
}

TEST(IsoSizing, AnUnevenHighSpeedFeedbackCountIsSpreadEvenlyAndKeepsTheAccumulator)
{
    // 20 frames at 6 per microframe need 4 packets: 8 packets, 20 frames spread 3,3,3,3,2,2,2,2.
    IsoRenderLayout l = Base(IsoPacingFeedback, true, 20 * 4, 4, 1);
    l.Feedback = 0x60000;
    // The test expects this accumulator back unchanged after the 20 frames are spread.
    l.Accumulator = 0x4000;
    Laid got = Lay(l);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    // 20 = 4 × 3 + 4 × 2; the larger packets come first.
    EXPECT_EQ(Frames(got.lengths, 4), (std::vector<ULONG>{3, 3, 3, 3, 2, 2, 2, 2}));
    EXPECT_EQ(got.accumulator, 0x4000u);
}

// ---- feedback packets ----

USBD_ISO_PACKET_DESCRIPTOR Packet(ULONG offset, ULONG length, USBD_STATUS status = USBD_STATUS_SUCCESS)
{
    // Builds a completed descriptor; the status defaults to success so only failure cases need to
    // pass one.
    USBD_ISO_PACKET_DESCRIPTOR p{};
    p.Offset = offset;
    p.Length = length;
    p.Status = status;
    return p;
}

TEST(IsoSizing, FeedbackPacketsAverageIn64BitsAndRepeatTheCurrentValue)
{
    // 10.14 at full speed: 44.1 frames per ms.
    UCHAR fs[12] = {};
    // Truncated to an integer with 14 fractional bits. The expected result is this value shifted
    // left by 2, which gives it 16 fractional bits.
    ULONG v1014 = ULONG(44.1 * 16384);
    // Stored as 3 little-endian bytes at offsets 0 and 6, the two 3-byte packets below.
    for (int k : {0, 6}) fs[k] = UCHAR(v1014), fs[k + 1] = UCHAR(v1014 >> 8), fs[k + 2] = UCHAR(v1014 >> 16);
    // The empty packet and the 2-byte packet at 9, whose bytes are zero, must not lower the
    // average: the result equals the single value.
    USBD_ISO_PACKET_DESCRIPTOR p1[] = {Packet(0, 3), Packet(3, 0), Packet(6, 3), Packet(9, 2)};
    ULONG last = 0;
    EXPECT_EQ(ParseFeedbackPackets(fs, sizeof(fs), p1, 4, &last), v1014 << 2);
    EXPECT_EQ(last, v1014 << 2);

    // Four values whose 32-bit sum would wrap.
    UCHAR hs[16];
    // Each 4-byte little-endian value is 0x80000000. Four of them sum to 0x200000000, which a
    // 32-bit sum would wrap; the average stays 0x80000000.
    for (int k = 0; k < 4; k++) hs[4 * k] = 0, hs[4 * k + 1] = 0, hs[4 * k + 2] = 0, hs[4 * k + 3] = 0x80;
    USBD_ISO_PACKET_DESCRIPTOR p2[] = {Packet(0, 4), Packet(4, 4), Packet(8, 4), Packet(12, 4)};
    last = 0;
    EXPECT_EQ(ParseFeedbackPackets(hs, sizeof(hs), p2, 4, &last), 0x80000000u);

    // Empty packets and no earlier value: 0, and the last value stays.
    USBD_ISO_PACKET_DESCRIPTOR p3[] = {Packet(0, 0), Packet(4, 0)};
    last = 0;
    // No packet carries data and last is 0, so both the result and last stay 0.
    EXPECT_EQ(ParseFeedbackPackets(hs, sizeof(hs), p3, 2, &last), 0u);
    EXPECT_EQ(last, 0u);
    // Empty packets after an earlier value repeat it; failed packets do not count.
    last = 0x60000;
    // The second packet points at bytes holding 0x80000000, but its late status excludes it, so
    // the earlier 0x60000 is returned.
    USBD_ISO_PACKET_DESCRIPTOR p4[] = {Packet(0, 0), Packet(0, 4, USBD_STATUS_ISO_NOT_ACCESSED_LATE)};
    EXPECT_EQ(ParseFeedbackPackets(hs, sizeof(hs), p4, 2, &last), 0x60000u);
    // A packet pointing outside the buffer is not read.
    USBD_ISO_PACKET_DESCRIPTOR p5[] = {Packet(14, 4)};
    last = 0;
    EXPECT_EQ(ParseFeedbackPackets(hs, sizeof(hs), p5, 1, &last), 0u);
}

}  // namespace
