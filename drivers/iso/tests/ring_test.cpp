// One direction's sample ring on its own: silence paid for lost bytes, drops for missing ones,
// deficits that saturate instead of wrapping, the balance of two rings, and arming rules.
#include "session_fixture.h"

using namespace standin;

namespace isotest {
namespace {

class RingTest : public IsoDriverTest {};

TEST_F(RingTest, DeficitsArePaidInSilenceAndDropsAndNeverWrap)
{
    Kernel([&] {
        SampleRing capture;
        capture.Init(TRUE);
        // Without storage nothing arms.
        capture.Arm();
        EXPECT_FALSE(capture.Armed());
        ASSERT_EQ(capture.Allocate(4, 4, 0x96), STATUS_SUCCESS);  // 16 bytes
        EXPECT_EQ(capture.Allocate(4, 4, 0), STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(capture.Armed());
        EXPECT_EQ(capture.Write(nullptr, 8, FALSE), 0u);  // an unarmed capture ring takes nothing
        EXPECT_EQ(capture.Deficit(), 0);
        capture.Arm();
        UCHAR in[24];
        for (int i = 0; i < 24; i++) in[i] = UCHAR(i + 1);
        EXPECT_EQ(capture.Write(in, 24, FALSE), 16u);
        EXPECT_EQ(capture.Deficit(), 8);  // lost on writing
        UCHAR out[12] = {};
        EXPECT_EQ(capture.Read(out, 12, FALSE), 12u);
        const UCHAR expected[12] = {0x96, 0x96, 0x96, 0x96, 0x96, 0x96, 0x96, 0x96, 1, 2, 3, 4};
        EXPECT_EQ(memcmp(out, expected, 12), 0);
        EXPECT_EQ(capture.Deficit(), 0);
        // A client that never reads: the deficit stops at the largest value instead of turning negative.
        EXPECT_EQ(capture.Write(nullptr, 0xFFFFFFF0u, FALSE), 4u);
        EXPECT_EQ(capture.Write(nullptr, 0xFFFFFFF0u, FALSE), 0u);
        EXPECT_EQ(capture.Deficit(), 0x7FFFFFFF);
        capture.Free();
        EXPECT_EQ(capture.Deficit(), 0);
        EXPECT_FALSE(capture.Armed());

        SampleRing render;
        render.Init(FALSE);
        ASSERT_EQ(render.Allocate(8, 4, 0), STATUS_SUCCESS);  // 32 bytes
        EXPECT_EQ(render.Read(out, 8, FALSE), 0u);           // an unarmed render ring gives nothing
        render.Arm();
        // A reader going without: the debt saturates at the smallest value, then writes drop it.
        EXPECT_EQ(render.Read(nullptr, 0xFFFFFFF0u, FALSE), 0u);
        EXPECT_EQ(render.Read(nullptr, 0xFFFFFFF0u, FALSE), 0u);
        EXPECT_EQ(render.Deficit(), LONG(0x80000000));
        EXPECT_EQ(render.Write(in, 24, FALSE), 24u);
        EXPECT_EQ(render.Filled(), 0u);
        // Prefill and reset restore silence, unarmed, without debt.
        render.Prefill(16);
        EXPECT_EQ(render.Filled(), 16u);
        EXPECT_EQ(render.Deficit(), 0);
        EXPECT_FALSE(render.Armed());
        render.Arm();
        EXPECT_EQ(render.Write(in, 10, FALSE), 10u);
        render.Reset();
        EXPECT_EQ(render.Filled(), 16u);
        EXPECT_FALSE(render.Armed());
        render.Free();
    });
}

TEST_F(RingTest, BalanceFoldsTheSmallerOppositeDeficitOnceOneOutgrewItsRing)
{
    struct Case {
        LONG capture, render;  // deficits made: positive by overflowing writes, negative by short reads
        LONG captureAfter, renderAfter;
    } cases[] = {
        {24, -16, 24, -16},  // neither beyond its 32-byte ring: unchanged
        {80, -16, 72, 0},    // render's 1 frame (16 bytes) is the smaller: folded into capture as 8 bytes
        {-80, 16, -72, 0},   // the same the other way round
        {-16, 80, 0, 48},    // capture 2 frames is the smaller: render loses 2 of its 16-byte frames
        {-40, 80, 0, 0},     // 5 frames each: render folded into capture
        {80, 48, 80, 48},    // same signs: unchanged
    };
    for (const Case &c : cases) {
        Kernel([&] {
            SampleRing capture, render;
            capture.Init(TRUE);
            render.Init(FALSE);
            ASSERT_EQ(capture.Allocate(8, 4, 0), STATUS_SUCCESS);  // 32 bytes, 8 per frame
            ASSERT_EQ(render.Allocate(16, 2, 0), STATUS_SUCCESS);  // 32 bytes, 16 per frame
            capture.Arm();
            render.Arm();
            auto make = [](SampleRing &r, LONG d) {
                if (d > 0) {
                    r.Write(nullptr, r.Size() - r.Filled(), FALSE);
                    r.Write(nullptr, ULONG(d), FALSE);
                } else if (d < 0) {
                    r.Read(nullptr, r.Filled(), FALSE);
                    r.Read(nullptr, ULONG(-d), FALSE);
                }
            };
            make(capture, c.capture);
            make(render, c.render);
            ASSERT_EQ(capture.Deficit(), c.capture);
            ASSERT_EQ(render.Deficit(), c.render);
            SampleRing::Balance(capture, render);
            EXPECT_EQ(capture.Deficit(), c.captureAfter) << c.capture << " " << c.render;
            EXPECT_EQ(render.Deficit(), c.renderAfter) << c.capture << " " << c.render;
            capture.Free();
            render.Free();
        });
    }
}

}  // namespace
}  // namespace isotest
