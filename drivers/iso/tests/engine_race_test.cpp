// Values that a direction's thread and its completion DPC both step: on a machine with more than one
// processor the two meet there at any moment, in virtual time only when a test makes them. Here the
// capture thread starting a chain and the capture DPC resubmitting a completed transfer read the bus
// frame together and go on at once to step the capture start frame.
#include "iso_fixture.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "standin/machine.h"
#include "standin/usbsim.h"

namespace isotest {
namespace {

// The capture thread starts all its chains at one moment of virtual time, long before the first of them
// completes. This holds its second chain start where it has read the bus frame, outside the machine,
// so that virtual time goes on until the first chain's completion reaches the same read in the capture
// DPC; then both go on together, with nothing between them and the start-frame step.
class StartFrameMeeting {
public:
    explicit StartFrameMeeting(PVOID adapter) : s_(std::make_shared<State>())
    {
        s_->adapter = adapter;
        auto s = s_;
        standin::OnDpcRoutine([s](PKDPC dpc, PVOID context, bool entering) { s->OnDpc(dpc, context, entering); });
        standin::OnQueryBusTime([s](PDEVICE_OBJECT) { s->OnBusTime(); });
    }
    ~StartFrameMeeting()
    {
        standin::OnQueryBusTime(nullptr);
        standin::OnDpcRoutine(nullptr);
    }
    bool Met() const { return s_->met; }

private:
    // Machine time either side waits for the other.
    static constexpr auto kLimit = std::chrono::seconds(30);
    using Clock = std::chrono::steady_clock;

    struct State {
        PVOID adapter = nullptr;
        std::atomic<PKDPC> captureDpc{nullptr};
        std::atomic<PKTHREAD> thread{nullptr};
        std::atomic<int> threadCalls{0};
        std::atomic<bool> threadWaiting{false}, dpcHere{false}, threadGo{false}, done{false}, met{false};

        // The DPC each DPC thread runs now (any driver's).
        static PKDPC &Running()
        {
            static thread_local PKDPC running = nullptr;
            return running;
        }
        void OnDpc(PKDPC dpc, PVOID context, bool entering)
        {
            Running() = entering ? dpc : nullptr;
            // Capture runs before render is started: its DPC is the adapter's first to run.
            PKDPC none = nullptr;
            if (entering && context == adapter) captureDpc.compare_exchange_strong(none, dpc);
        }
        void OnBusTime()
        {
            if (done) return;
            PKDPC dpc = Running();
            if (!dpc)
                ThreadSide();
            else if (dpc == captureDpc.load())
                DpcSide();
        }
        void ThreadSide()
        {
            // The first caller outside a DPC is the capture thread starting its first chain.
            PKTHREAD self = KeGetCurrentThread(), none = nullptr;
            if (!thread.compare_exchange_strong(none, self) && none != self) return;
            if (++threadCalls != 2) return;
            threadWaiting = true;
            const auto limit = Clock::now() + kLimit;
            {
                standin::OutsideWait outside;
                while (!dpcHere && Clock::now() < limit) std::this_thread::yield();
            }
            threadGo = true;
            done = true;
        }
        void DpcSide()
        {
            if (!threadWaiting || dpcHere.exchange(true)) return;
            const auto limit = Clock::now() + kLimit;
            while (!threadGo && Clock::now() < limit) std::this_thread::yield();
            met = threadGo.load();
        }
    };
    std::shared_ptr<State> s_;
};

class EngineRaceTest : public IsoDriverTest {};

TEST_F(EngineRaceTest, ACaptureChainStartAndAResubmissionStepTheStartFrameOneAfterTheOther)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    ASSERT_GE(a->Tuning().CaptureInFlight, 2u) << "a second chain starts while the first is in flight";
    {
        StartFrameMeeting meeting(a);
        Kernel([&] {
            ASSERT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 24, 48000), STATUS_SUCCESS);
            ASSERT_EQ(a->SetStreamFormat(kIsoCapture, 1, 2, 24, 48000), STATUS_SUCCESS);
            ASSERT_EQ(a->OpenDirection(kIsoCapture), STATUS_SUCCESS);
        });
        Run(200);
        EXPECT_TRUE(meeting.Met()) << "the thread's chain start and the DPC's resubmission did not meet";
        // Capture flows on from the meeting: no reset, nothing left uncollected at the device.
        EXPECT_EQ(a->CaptureResets(), 0u);
        EXPECT_EQ(a->RenderResets(), 0u);
        EXPECT_EQ(p.device->CaptureStats().overruns, 0u);
        Kernel([&] { EXPECT_EQ(a->CloseDirection(kIsoCapture), STATUS_SUCCESS); });
    }
    Unplug(p);
}

}  // namespace
}  // namespace isotest
