// Hosts that call from more than one thread and from inside their own callbacks: stop and
// disposeBuffers from bufferSwitch and from the reset request, start while streaming is suspended,
// and disposeBuffers meeting start or stop from another thread of the host.
#include <gtest/gtest.h>

#include "iso_test_host.h"
#include "sim/asio_host/host_threads.h"
#include "zel_asio_driver.h"

using namespace standin;

namespace {

class IsoHostThreadsTest : public IsoDriverTest {
protected:
    IASIO *Prepared(TestHost &host)
    {
        WriteSetting(SettingSamplingRate, 48000);
        Plug(u"SN1", fake_);
        IASIO *asio = CreateDriver();
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        EXPECT_EQ(host.Create(asio, 2, 2, 512), ASE_OK);
        return asio;
    }
};

// What the host does from inside its callback, and where that callback comes from.
struct InsideCase {
    const char *name;
    bool fromReset;  // the reset request after an unplug; otherwise the tenth bufferSwitch
    bool dispose;    // disposeBuffers after stop
};

TEST_F(IsoHostThreadsTest, StopAndDisposeFromInsideTheHostsCallbacksReturnAndLeaveAUsableDriver)
{
    const InsideCase cases[] = {
        {"stop in bufferSwitch", false, false},
        {"stop and disposeBuffers in bufferSwitch", false, true},
        {"stop and disposeBuffers in the reset request after an unplug", true, true},
    };
    for (const InsideCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = std::make_shared<IsoSessionFake>();
        TestHost host;
        IASIO *asio = Prepared(host);
        std::atomic<bool> handled{false};
        std::atomic<ASIOError> stopped{-1}, disposed{-1};
        std::atomic<DWORD> switchThread{0}, handlerThread{0};
        std::atomic<ULONGLONG> handlerTook{~0ull};
        auto handle = [&] {
            handlerThread = GetCurrentThreadId();
            ULONGLONG begin = GetTickCount64();
            stopped = asio->stop();
            if (c.dispose) {
                disposed = asio->disposeBuffers();
                host.infos.clear();  // the host lets go of the buffers it gave back
            }
            handlerTook = GetTickCount64() - begin;
            handled = true;
        };
        int seen = 0;
        host.onSwitch = [&](LONG) {
            switchThread = GetCurrentThreadId();
            if (!c.fromReset && ++seen == 10) handle();
        };
        if (c.fromReset) host.onReset = handle;
        ASSERT_EQ(asio->start(), ASE_OK);
        Sleep(300);
        if (c.fromReset) {
            fake_->Remove();
            channels_->Unplug(u"SN1");
        }
        Sleep(500);
        ASSERT_TRUE(handled.load()) << "the host's call from inside its callback came back";
        EXPECT_EQ(stopped.load(), ASE_OK);
        EXPECT_LT(handlerTook.load(), 100u) << "ms the calls took inside the callback";
        if (c.dispose) {
            EXPECT_EQ(disposed.load(), ASE_OK);
        }
        if (c.fromReset) {
            EXPECT_EQ(host.resets.load(), 1);
            EXPECT_NE(handlerThread.load(), switchThread.load()) << "the reset request comes from another thread";
        }
        EXPECT_EQ(sim::SwitchesWithin(host.switches, 300), 0) << "nothing after the stop";
        if (!c.fromReset) {
            // The same host streams again: buffers as it left them, then start.
            if (c.dispose) {
                ASSERT_EQ(host.Create(asio, 2, 2, 512), ASE_OK);
                host.lastInputFrame = 0xFFFFFFFF;  // a new session captures from its own start
            }
            host.onSwitch = nullptr;
            ASSERT_EQ(asio->start(), ASE_OK);
            EXPECT_GE(sim::SwitchesWithin(host.switches, 500), 40);
            EXPECT_EQ(asio->stop(), ASE_OK);
            EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
            EXPECT_EQ(host.inputErrors.load(), 0);
        } else {
            EXPECT_EQ(asio->start(), ASE_NotPresent) << "no buffers after the host disposed them";
        }
        asio->Release();
        EXPECT_EQ(fake_->openHandles.load(), 0);
        EXPECT_EQ(fake_->starts.load(), fake_->stops.load() + (c.fromReset ? 1 : 0))
            << "every start of the device stopped again (the unplugged one refuses)";
        if (!c.fromReset) channels_->Unplug(u"SN1");
    }
}

TEST_F(IsoHostThreadsTest, StartWhileSuspendedStreamsFromTheStreamingThreadAloneAtTheBufferRate)
{
    TestHost host;
    IASIO *asio = Prepared(host);
    // Switches from a thread outside the "Pro Audio" task come from elsewhere than the streaming thread.
    std::atomic<int> elsewhere{0};
    host.onSwitch = [&](LONG) {
        if (!ThreadMmcss(GetCurrentThreadId()).joined) ++elsewhere;
    };
    ASSERT_EQ(asio->start(), ASE_OK);
    Sleep(200);
    BroadcastPowerEvent(PBT_APMSUSPEND);
    Sleep(200);  // the suspension ticks run
    int before = host.switches.load();
    ASSERT_EQ(asio->start(), ASE_OK) << "start is taken while suspended";
    Sleep(1000);
    int switches = host.switches.load() - before;
    // 48000 Hz in halves of 512 frames: 93.75 a second.
    EXPECT_GE(switches, 85);
    EXPECT_LE(switches, 95);
    EXPECT_EQ(elsewhere.load(), 0) << "switches from a thread other than the streaming thread";
    EXPECT_EQ(host.resets.load(), 0);
    EXPECT_EQ(host.inputErrors.load(), 0);
    ASIOSamples pos;
    ASIOTimeStamp stamp;
    ASSERT_EQ(asio->getSamplePosition(&pos, &stamp), ASE_OK);
    EXPECT_EQ(pos.lo, (ULONG)(host.switches.load() - before) * 512u) << "the position began again at start";
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    asio->Release();
}

// The panel holds the settings while one host thread gives the buffers back, and the host's own
// thread starts meanwhile: the start comes first, so disposeBuffers is refused and the stream keeps
// its buffers and its host.
TEST_F(IsoHostThreadsTest, DisposeAndStartFromTwoThreadsWhileThePanelHoldsTheSettingsAgree)
{
    TestHost host;
    IASIO *asio = Prepared(host);
    sim::DisposeStartRace race = sim::DisposeWhileStarting(asio, NewProcess());
    ASSERT_TRUE(race.panelHeld);
    EXPECT_EQ(race.started, ASE_OK);
    EXPECT_EQ(race.disposed, ASE_NotPresent) << "buffers of a running stream stay";
    EXPECT_GE(sim::SwitchesWithin(host.switches, 500), 40) << "the started stream calls the host";
    EXPECT_EQ(host.resets.load(), 0);
    EXPECT_EQ(host.inputErrors.load(), 0);
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    asio->Release();
    EXPECT_EQ(fake_->unprepares.load(), 1);
}

// One host thread stops while the host's bufferSwitch still works in the buffers; another gives the
// buffers back meanwhile. They go only after the switch has returned.
TEST_F(IsoHostThreadsTest, DisposeWhileAStopWaitsForTheSwitchFreesTheBuffersAfterIt)
{
    TestHost host;
    IASIO *asio = Prepared(host);
    std::atomic<bool> slow{false}, inside{false};
    host.onSwitch = [&](LONG) {
        if (!slow.exchange(false)) return;
        inside = true;
        Sleep(50);  // then the host fills its outputs
    };
    ASSERT_EQ(asio->start(), ASE_OK);
    Sleep(200);
    slow = true;
    for (int i = 0; i < 5000 && !inside; ++i) Sleep(1);
    EXPECT_TRUE(inside.load()) << "no bufferSwitch came after the host asked for a slow one";
    std::atomic<ASIOError> stopped{-1}, disposed{-1};
    {
        sim::HostThread stopper([&] { stopped = asio->stop(); });
        Sleep(5);
        sim::HostThread disposer([&] { disposed = asio->disposeBuffers(); });
        stopper.Join();
        disposer.Join();
    }
    EXPECT_EQ(stopped.load(), ASE_OK);
    EXPECT_EQ(disposed.load(), ASE_OK);
    EXPECT_EQ(fake_->unprepares.load(), 1);
    EXPECT_EQ(fake_->stops.load(), 1);
    asio->Release();
}

}  // namespace
