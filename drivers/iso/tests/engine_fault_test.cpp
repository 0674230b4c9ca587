// The streaming engine under faults, in virtual time: failed and late transfers reset their direction
// and streaming comes back; a stop while a direction keeps failing, removal mid-stream and a device
// that stops answering end without a leak, a spin or a hang.
#include "iso_fixture.h"

#include "standin/iomgr.h"
#include "standin/pnp.h"

#include <functional>

namespace isotest {
namespace {

using sim::n2::kCaptureEndpoint;
using sim::n2::kFeedbackEndpoint;
using sim::n2::kRenderEndpoint;

class EngineFaultTest : public IsoDriverTest {
protected:
    // Render (and capture, when the device has it) at 48 kHz, 24 bits.
    void Open(Plugged &p, CUSBAudioAdapter *a)
    {
        bool duplex = p.device->CaptureInterface() != 0xFF;
        Kernel([&] {
            ASSERT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 24, 48000), STATUS_SUCCESS);
            if (duplex) {
                ASSERT_EQ(a->SetStreamFormat(kIsoCapture, 1, 2, 24, 48000), STATUS_SUCCESS);
            }
            ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS);
        });
    }
    // Virtual milliseconds the body took.
    ULONGLONG TimedKernel(const std::function<void()> &body)
    {
        ULONGLONG took = 0;
        Kernel([&] {
            ULONGLONG t0 = KeQueryInterruptTime();
            body();
            took = (KeQueryInterruptTime() - t0) / 10000;
        });
        return took;
    }
    // The device plays at its rate again: a second of frames within 1 %, no new underrun.
    void ExpectStreaming(Plugged &p)
    {
        sim::StreamStats before = p.device->RenderStats();
        Run(1000);
        sim::StreamStats after = p.device->RenderStats();
        EXPECT_TRUE(after.running);
        EXPECT_NEAR(double(after.framesConsumed - before.framesConsumed), 48000.0, 480.0);
        EXPECT_EQ(after.underruns, before.underruns);
        if (p.device->CaptureInterface() != 0xFF) {
            sim::StreamStats cb = p.device->CaptureStats();
            Run(200);
            sim::StreamStats ca = p.device->CaptureStats();
            EXPECT_EQ(ca.overruns, cb.overruns) << "capture is taken again";
        }
    }
};

struct FaultCase {
    const char *name;
    sim::N2Profile profile;
    std::function<void(sim::N2Device &)> inject;
    bool renderReset;
    bool captureReset;
    // Resets in the 300 ms of the fault: each rests 25 ms; a failing capture resets render along.
    ULONG maxResets;
};

TEST_F(EngineFaultTest, FailedAndLateTransfersResetTheirDirectionAndStreamingComesBack)
{
    // Faults last 300 ms, then the device behaves again.
    auto fail = [](uint8_t endpoint) {
        return [endpoint](sim::N2Device &d) { d.FailTransfers(endpoint, USBD_STATUS_XACT_ERROR, -1); };
    };
    const FaultCase cases[] = {
        // The duplex device has one clock for both directions: capture paces render, and a capture
        // reset takes render along; a render reset leaves capture alone.
        {"render transfers fail, capture-paced", sim::N2Profile::IsoDuplex(), fail(kRenderEndpoint), true, false, 14},
        {"capture transfers fail, capture-paced", sim::N2Profile::IsoDuplex(), fail(kCaptureEndpoint), true, true, 28},
        {"capture fails under implicit feedback", sim::N2Profile::IsoImplicitFeedback(), fail(kCaptureEndpoint), true,
         true, 28},
        // Render paced by explicit feedback.
        {"render transfers fail, explicit feedback", sim::N2Profile::IsoRenderOnly(), fail(kRenderEndpoint), true,
         false, 14},
        {"feedback requests fail", sim::N2Profile::IsoRenderOnly(), fail(kFeedbackEndpoint), true, false, 14},
        {"render endpoint halts", sim::N2Profile::IsoRenderOnly(),
         [](sim::N2Device &d) { d.StallEndpoint(kRenderEndpoint); }, true, false, 14},
        // Completions 80 ms late: a gap longer than all render transfers in flight.
        {"render completions late", sim::N2Profile::IsoRenderOnly(),
         [](sim::N2Device &d) { d.SetLag(kRenderEndpoint, 80 * 10000); }, true, false, 14},
        {"pattern-paced render fails", sim::N2Profile::IsoPacketHeader(), fail(kRenderEndpoint), true, false, 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Plugged &p = Plug(c.profile);
        ASSERT_TRUE(Started(p));
        CUSBAudioAdapter *a = Adapter(p);
        Open(p, a);
        Run(500);
        ASSERT_EQ(a->RenderResets(), 0u);
        ASSERT_EQ(a->CaptureResets(), 0u);
        c.inject(*p.device);
        Run(300);
        p.device->ClearFaults();
        Run(700);
        if (c.renderReset) {
            EXPECT_GE(a->RenderResets(), 1u);
        } else {
            EXPECT_EQ(a->RenderResets(), 0u);
        }
        if (c.captureReset) {
            EXPECT_GE(a->CaptureResets(), 1u);
        } else {
            EXPECT_EQ(a->CaptureResets(), 0u);
        }
        EXPECT_LE(a->RenderResets() + a->CaptureResets(), c.maxResets);
        ULONG resets = a->RenderResets() + a->CaptureResets();
        ExpectStreaming(p);
        EXPECT_EQ(a->RenderResets() + a->CaptureResets(), resets) << "the direction stays up once the fault is gone";
        Kernel([&] { EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS); });
        EXPECT_EQ(p.device->AlternateSetting(p.device->RenderInterface()), 0);
        Unplug(p);
    }
}

TEST_F(EngineFaultTest, AStopWhileADirectionKeepsFailingEndsWithinTheDrainWait)
{
    for (bool duplex : {true, false}) {
        SCOPED_TRACE(duplex ? "duplex" : "render only");
        Plugged &p = Plug(duplex ? sim::N2Profile::IsoDuplex() : sim::N2Profile::IsoRenderOnly());
        ASSERT_TRUE(Started(p));
        CUSBAudioAdapter *a = Adapter(p);
        Open(p, a);
        Run(300);
        p.device->FailTransfers(kRenderEndpoint, USBD_STATUS_XACT_ERROR, -1);
        if (duplex) p.device->FailTransfers(kCaptureEndpoint, USBD_STATUS_XACT_ERROR, -1);
        Run(300);
        ULONG resets = a->RenderResets();
        EXPECT_GE(resets, 1u);
        // Each failing round rests 25 ms: the engine does not spin on a failing device.
        EXPECT_LE(resets, 300u / 25 + 1);
        EXPECT_LE(a->CaptureResets(), 300u / 25 + 1);
        ULONGLONG took = TimedKernel([&] { EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS); });
        EXPECT_LE(took, 1100u);
        p.device->ClearFaults();
        EXPECT_EQ(p.device->AlternateSetting(p.device->RenderInterface()), 0);
        // The device streams again after the faults are gone.
        Open(p, a);
        Run(300);
        ExpectStreaming(p);
        Kernel([&] { EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS); });
        Unplug(p);
    }
}

// Requests that cannot be made for want of memory reset their direction, whose rest paces the retries
// (the threads would otherwise take their slots back at once and loop without time passing).
TEST_F(EngineFaultTest, RunningOutOfMemoryForRequestsRestsAndStreamingComesBack)
{
    for (auto profile : {sim::N2Profile::IsoRenderOnly(), sim::N2Profile::IsoDuplex()}) {
        SCOPED_TRACE(profile.name);
        Plugged &p = Plug(profile);
        ASSERT_TRUE(Started(p));
        CUSBAudioAdapter *a = Adapter(p);
        Open(p, a);
        Run(500);
        standin::PoolFailTag(USBA_POOL_TAG, true);
        Run(300);
        standin::PoolFailReset();
        Run(700);
        EXPECT_GE(a->RenderResets(), 1u);
        EXPECT_LE(a->RenderResets() + a->CaptureResets(), 2 * (300u / 25 + 2));
        ExpectStreaming(p);
        Kernel([&] { EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS); });
        Unplug(p);
    }
}

TEST_F(EngineFaultTest, SurpriseRemovalMidStreamLeavesNothingBehind)
{
    for (auto profile : {sim::N2Profile::IsoDuplex(), sim::N2Profile::IsoRenderOnly()}) {
        SCOPED_TRACE(profile.name);
        Plugged &p = Plug(profile);
        ASSERT_TRUE(Started(p));
        Open(p, Adapter(p));
        Run(300);
        p.device->Drop();
        standin::ThePnpManager().WaitForNotifications();
        standin::UsbWaitForRemovals();
        standin::IoWaitForDeferredWork();
        p.pdo = nullptr;
        // The driver unloads with its last device; the fixture checks pool, IRPs and threads.
        EXPECT_EQ(standin::IoFindDriver(sim::install::kIsoService), nullptr);
    }
}

TEST_F(EngineFaultTest, ADeviceThatStopsAnsweringIsWaitedForAndThenRestarted)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    Open(p, a);
    Run(500);
    // For a while no completion comes back on any endpoint.
    p.device->SetLag(0xFF, 500 * 10000);
    Run(100);
    p.device->ClearFaults();
    Run(1500);
    // The late completions broke continuity: both directions were reset, once or a few times.
    EXPECT_GE(a->RenderResets(), 1u);
    EXPECT_GE(a->CaptureResets(), 1u);
    EXPECT_LE(a->RenderResets() + a->CaptureResets(), 12u);
    ExpectStreaming(p);
    // A stop while nothing answers waits for the transfers in flight and leaves nothing behind.
    p.device->SetLag(0xFF, 500 * 10000);
    Run(50);
    ULONGLONG took = TimedKernel([&] { EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS); });
    EXPECT_LE(took, 1600u);
    p.device->ClearFaults();
    Unplug(p);
}

}  // namespace
}  // namespace isotest
