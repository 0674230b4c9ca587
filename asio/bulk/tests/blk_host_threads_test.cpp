// Hosts that call the bulk mode driver from more than one thread and from inside their own callbacks:
// stop and disposeBuffers from bufferSwitch and from the reset request, and disposeBuffers meeting a
// start from another thread of the host while the panel holds the settings.
#include "blk_fixture.h"
#include "sim/asio_host/host_threads.h"

using namespace standin;

namespace blktest {
namespace {

class BulkHostThreadsTest : public BulkAsioTest {
protected:
    IASIO *Ready()
    {
        StoreSettings(48000, 7);
        IASIO *asio = NewDriver();
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        return asio;
    }
};

struct InsideCase {
    const char *name;
    bool fromReset;  // the reset request after an unplug; otherwise the tenth bufferSwitch
    bool dispose;    // disposeBuffers after stop
    std::vector<LONG> inputs;
};

TEST_F(BulkHostThreadsTest, StopAndDisposeFromInsideTheHostsCallbacksReturnAndLeaveAUsableDriver)
{
    const InsideCase cases[] = {
        {"stop in bufferSwitch, output only", false, false, {}},
        {"stop in bufferSwitch, with inputs", false, false, {0, 1}},
        {"stop and disposeBuffers in bufferSwitch", false, true, {0}},
        {"stop and disposeBuffers in the reset request after an unplug", true, true, {0}},
    };
    for (const InsideCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlugN2();
        Run([&] {
            IASIO *asio = Ready();
            Host host;
            host.asio = asio;
            ASSERT_EQ(host.Create(c.inputs, {0, 1}, 512), ASE_OK);
            std::atomic<bool> handled{false};
            std::atomic<ASIOError> stopped{-1}, disposed{-1};
            std::atomic<ULONGLONG> took{~0ull};
            std::atomic<DWORD> switchThread{0}, handlerThread{0};
            auto handle = [&] {
                handlerThread = GetCurrentThreadId();
                ULONGLONG begin = GetTickCount64();
                stopped = asio->stop();
                if (c.dispose) disposed = asio->disposeBuffers();
                took = GetTickCount64() - begin;
                handled = true;
            };
            int seen = 0;
            host.onSwitch = [&] {
                switchThread = GetCurrentThreadId();
                if (!c.fromReset && ++seen == 10) handle();
            };
            if (c.fromReset) {
                host.onReset = [&]() -> LONG {
                    handle();
                    return 1;
                };
            }
            ASSERT_EQ(asio->start(), ASE_OK);
            Sleep(300);
            if (c.fromReset) fake_->Unplug(u"N2A");
            Sleep(700);
            ASSERT_TRUE(handled.load()) << "the host's call from inside its callback came back";
            EXPECT_EQ(stopped.load(), ASE_OK);
            // At most the play-out wait of the stop (235 ms at 48 kHz), which disposeBuffers runs here
            // when the devices still have to stop.
            EXPECT_LT(took.load(), 300u) << "ms the calls took inside the callback";
            if (c.dispose) {
                EXPECT_EQ(disposed.load(), ASE_OK);
            }
            if (c.fromReset) {
                EXPECT_EQ(host.resets.load(), 1);
                EXPECT_NE(handlerThread.load(), switchThread.load());
            }
            EXPECT_EQ(sim::SwitchesWithin(host.switches, 300), 0) << "nothing after the stop";
            if (!c.fromReset) {
                EXPECT_EQ(fake_->BulkStream(u"N2A").startedClients, 0) << "the device stopped after the callback";
                if (c.dispose) {
                    ASSERT_EQ(host.Create(c.inputs, {0, 1}, 512), ASE_OK);
                }
                host.onSwitch = nullptr;
                ASSERT_EQ(asio->start(), ASE_OK);
                EXPECT_GE(sim::SwitchesWithin(host.switches, 500), 40);
                EXPECT_EQ(asio->stop(), ASE_OK);
                EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
            } else {
                EXPECT_EQ(asio->start(), ASE_NotPresent) << "no buffers after the host disposed them";
            }
            EXPECT_EQ(asio->Release(), 0u);
        });
        if (!c.fromReset) {
            sim::BulkStreamState s = fake_->BulkStream(u"N2A");
            EXPECT_EQ(s.startedClients + s.handles, 0);
            EXPECT_EQ(s.renderClaims + s.captureClaims, 0u);
            EXPECT_EQ(s.pendingReads + s.pendingWrites + s.pendingStopNotifications, 0);
        }
        fake_->UnplugAll();
    }
}

// The panel holds the settings while one host thread gives the buffers back, and the host's own
// thread starts meanwhile: the start comes first, so disposeBuffers is refused and the stream keeps
// its buffers and its host.
TEST_F(BulkHostThreadsTest, DisposeAndStartFromTwoThreadsWhileThePanelHoldsTheSettingsAgree)
{
    PlugN2();
    Process *panelProcess = CreateUserProcess();
    Run([&] {
        IASIO *asio = Ready();
        Host host;
        host.asio = asio;
        ASSERT_EQ(host.Create({0}, {0, 1}, 512), ASE_OK);
        sim::DisposeStartRace race = sim::DisposeWhileStarting(asio, panelProcess);
        ASSERT_TRUE(race.panelHeld);
        EXPECT_EQ(race.started, ASE_OK);
        EXPECT_EQ(race.disposed, ASE_NotPresent) << "buffers of a running stream stay";
        EXPECT_GE(sim::SwitchesWithin(host.switches, 500), 40) << "the started stream calls the host";
        EXPECT_EQ(host.resets.load(), 0);
        EXPECT_EQ(asio->stop(), ASE_OK);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        EXPECT_EQ(asio->Release(), 0u);
    });
    EndUserProcess(panelProcess);
    sim::BulkStreamState s = fake_->BulkStream(u"N2A");
    EXPECT_EQ(s.renderClaims + s.captureClaims, 0u);
}

}  // namespace
}  // namespace blktest
