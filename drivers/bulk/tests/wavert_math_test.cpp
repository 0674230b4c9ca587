// The WaveRT stream's buffer arithmetic: offsets, reported positions, queue-ahead and notification
// points, including a clock that steps back.
#include <gtest/gtest.h>

#include "streammath.h"

namespace {

TEST(WaveStreamMath, BufferOffsetIsNonNegativeModulo)
{
    struct Case {
        LONGLONG position, start;
        ULONG blockAlign, size, expected;
    } cases[] = {
        {0, 0, 8, 9600, 0},
        {100, 0, 8, 9600, 800},
        {1200, 0, 8, 9600, 0},             // one whole buffer
        {1250, 0, 8, 9600, 400},
        {990, 1000, 8, 9600, 9600 - 80},   // clock ten frames behind the start
        {-5, 0, 4, 1000, 980},
        {(1LL << 40) + 3, 1LL << 40, 6, 600, 18},
        {7, 0, 8, 0, 0},                   // no buffer
    };
    for (const auto &c : cases)
        EXPECT_EQ(WaveBufferOffset(c.position, c.start, c.blockAlign, c.size), c.expected)
            << c.position << " from " << c.start;
}

TEST(WaveStreamMath, ReportedOffsets)
{
    // Render at the buffer start reports the last byte; capture at 0 with 8-byte frames reports 7.
    EXPECT_EQ(WaveReportedOffset(0, FALSE, 8, 9600), 9599u);
    EXPECT_EQ(WaveReportedOffset(800, FALSE, 8, 9600), 799u);
    EXPECT_EQ(WaveReportedOffset(0, TRUE, 8, 9600), 7u);
    EXPECT_EQ(WaveReportedOffset(800, TRUE, 8, 9600), 807u);
    EXPECT_EQ(WaveReportedOffset(9596, TRUE, 8, 9600), 3u);  // wraps
}

TEST(WaveStreamMath, QueueAheadKeepsTheLeadAndQueuesNothingWhenAhead)
{
    // 48000 Hz with 8-byte frames: 58 frames, 464 bytes ahead of the position.
    ULONG lead = WaveQueueLeadFrames(48000) * 8;
    EXPECT_EQ(WaveQueueLeadFrames(48000), 58u);
    EXPECT_EQ(WaveQueueAheadBytes(0, lead, 0, 9600), 464u);
    EXPECT_EQ(WaveQueueAheadBytes(800, lead, 464, 9600), 800u);
    EXPECT_EQ(WaveQueueAheadBytes(9400, lead, 9600 - 200 + 0, 9600), 464u);  // across the end
    // Already queued up to the target: nothing.
    EXPECT_EQ(WaveQueueAheadBytes(800, lead, 1264, 9600), 0u);
    // The clock stepped back by a period: the queue is ahead, not a buffer behind.
    EXPECT_EQ(WaveQueueAheadBytes(800, lead, 1264 + 4800 - 800, 9600), 0u);
    EXPECT_EQ(WaveQueueAheadBytes(4000 - 4800 + 9600, lead, 4464, 9600), 0u);
}

TEST(WaveStreamMath, NotificationPoints)
{
    struct Case {
        ULONG previous, current, count;
        bool due;
    } cases[] = {
        {4000, 5000, 2, true},   // crossed the middle
        {5000, 6000, 2, false},
        {9000, 400, 2, true},    // went round
        {9000, 400, 1, true},
        {4000, 5000, 1, false},  // one notification: only the wrap
        {4800, 4801, 2, true},
        {4799, 4800, 2, false},
        {9599, 0, 2, true},
        {5000, 5000, 2, false},
        {5000, 4200, 2, false},  // stepped back across the middle: nothing
        {400, 9000, 2, false},   // stepped back across the start
        {5000, 200, 2, false},   // stepped back by exactly one of two periods: not a wrap
        {4000, 5000, 3, false},  // other counts never signal
    };
    for (const auto &c : cases)
        EXPECT_EQ(WaveNotificationDue(c.previous, c.current, 9600, c.count) != FALSE, c.due)
            << c.previous << " -> " << c.current << " count " << c.count;
}

}  // namespace
