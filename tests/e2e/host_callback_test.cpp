// A host through the front driver that stops the stream from inside its own bufferSwitch, on the
// real kernel drivers of both modes: the call comes back at once, no switch follows, the device has
// played what was written up to there, and the host's later calls find a stopped driver.
#include <atomic>

#include "e2e_fixture.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, FrontDriverTakesAStopFromInsideTheHostsBufferSwitchInBothModes)
{
    struct Case {
        const char *name;
        sim::N2Profile profile;
        ASIOError laterStop;  // the host's own stop afterwards: the bulk driver refuses it outside RUNNING
    } cases[] = {{"bulk mode", sim::N2Profile::BulkSuperSpeed(), ASE_NotPresent},
                 {"isochronous mode", sim::N2Profile::IsoDuplex(), ASE_OK}};
    const uint64_t stopAt = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, 3);
        auto device = Plug(c.profile);
        sim::AsioHostOptions o = FrontHost(1.0);
        IASIO *asio = nullptr;
        std::atomic<ASIOError> inside{-1};
        std::atomic<ULONGLONG> took{~0ull};
        o.beforeCreateBuffers = [&](IASIO *a, ASIOBufferInfo *, LONG, LONG) { asio = a; };
        o.onSwitch = [&](LONG, uint64_t n) {
            if (n + 1 != stopAt) return;
            ULONGLONG begin = GetTickCount64();
            inside = asio->stop();
            took = GetTickCount64() - begin;
        };
        sim::AsioHostReport r = Play(o);
        EXPECT_EQ(inside.load(), ASE_OK);
        EXPECT_EQ(took.load(), 0u) << "ms the stop took inside the callback";
        EXPECT_EQ(r.switches, stopAt) << "no switch after the stop";
        EXPECT_EQ(r.stopResult, c.laterStop);
        EXPECT_EQ(r.disposeResult, ASE_OK);
        EXPECT_EQ(r.releaseCount, 0u);
        EXPECT_EQ(r.resetRequests, 0u);
        EXPECT_EQ(r.positionGlitches + r.lateSwitches, 0u) << r.Describe();
        sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
        EXPECT_TRUE(played.ok()) << played.firstError;
        EXPECT_LE(played.firstSignalFrame + played.framesVerified, r.outputFrames);
        EXPECT_GE(played.firstSignalFrame + played.framesVerified + uint64_t(r.bufferSize) * 4, r.outputFrames)
            << "what was written before the stop reached the device\n"
            << r.Describe();
        Unplug(device);
    }
}

}  // namespace
}  // namespace e2e
