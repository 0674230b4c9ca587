// Completions of one direction on a machine with two DPC processors: while the direction's DPC is
// held inside a record's handling, the completions that arrive meanwhile wait for it; its DPC never
// runs on the other processor at the same time, and the records are handled in the order they came.
#include "iso_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "standin/machine.h"

namespace isotest {
namespace {

// Stands in for the WaveRT miniport towards the engine: the engine calls HoldStream from inside the
// handling of a completed record (render: the resubmission's pull; capture: the WDM delivery), and the
// test holds the DPC there once, in virtual time, while the device goes on completing transfers.
class HoldingMiniport : public IIsoMiniportWaveRT {
public:
    explicit HoldingMiniport(PVOID adapter) : adapter_(adapter)
    {
        KeInitializeEvent(&holdStarted_, NotificationEvent, FALSE);
        standin::OnDpcRoutine([this](PKDPC dpc, PVOID context, bool entering) { OnDpc(dpc, context, entering); });
    }
    ~HoldingMiniport() { standin::OnDpcRoutine(nullptr); }

    // The next HoldStream of `direction` on a DPC holds it until released.
    void Arm(ULONG direction)
    {
        direction_ = direction;
        armed_ = true;
    }
    // On a machine thread: waits for the armed hold, lets it last `ms` of virtual time and releases it.
    // Render's pull is made under the render lock, which a second drain would spin on, holding virtual
    // time still: that hold also ends once the same DPC has started on another thread.
    void HoldFor(ULONG ms)
    {
        LARGE_INTEGER second = standin::RelativeMs(1000), hold = standin::RelativeMs(ms);
        if (KeWaitForSingleObject(&holdStarted_, Executive, KernelMode, FALSE, &second) != STATUS_SUCCESS) {
            ADD_FAILURE() << "no completion's handling came to the armed hold within a second";
            armed_ = false;
            release_ = true;
            return;
        }
        // At the default timer resolution the delay would last a whole tick.
        ExSetTimerResolution(5000, TRUE);
        KeDelayExecutionThread(KernelMode, FALSE, &hold);
        ExSetTimerResolution(0, FALSE);
        release_ = true;
        // Virtual time stands still until the DPC goes on: the bound is the host's, short of the
        // machine's watchdog.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (holding_ && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        if (holding_) ADD_FAILURE() << "the held DPC did not go on once released";
    }
    bool Held() const { return held_; }
    // Records handled by the held DPC run after the hold, before it returned.
    ULONG HandledAfterHold() const { return afterHold_; }
    // Times one of the adapter's DPCs started while it was still running on another thread.
    ULONG Overlaps() const { return overlaps_; }

    STDMETHODIMP_(BOOLEAN) HoldStream(ULONG Direction) override
    {
        if (Direction != direction_ || KeGetCurrentIrql() != DISPATCH_LEVEL) return TRUE;
        if (holdingThread_ == std::this_thread::get_id()) afterHold_++;
        if (!armed_.exchange(false)) return TRUE;
        holdingThread_ = std::this_thread::get_id();
        const ULONG before = overlaps_;
        holding_ = true;
        KeSetEvent(&holdStarted_, IO_NO_INCREMENT, FALSE);
        {
            // Blocked outside the machine: virtual time goes on and the other DPC thread runs. Bounded in
            // machine time, and on the host's clock should the machine's stand still.
            standin::OutsideWait outside;
            const ULONGLONG releaseBy = KeQueryInterruptTime() + 2 * 10000000ull;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            auto ended = [&] { return release_ || (Direction == kIsoRender && overlaps_ != before); };
            while (!ended() && KeQueryInterruptTime() < releaseBy && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
            if (!ended()) ADD_FAILURE() << "the held DPC was not released within 2 s of machine time";
        }
        held_ = true;
        holding_ = false;
        return TRUE;
    }

    // IUnknown, IMiniport and IMiniportWaveRT: not used by the engine.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *object) override
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM *, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(VOID) FillSilence(ULONG, PVOID, ULONG) override {}
    STDMETHODIMP_(VOID) AdvancePosition(ULONG, ULONG) override {}
    STDMETHODIMP_(VOID) ReleaseStream(ULONG) override {}
    STDMETHODIMP_(VOID) HandOverSpan(ULONG, ULONG) override {}
    STDMETHODIMP_(VOID) TouchStream(ULONG) override {}
    STDMETHODIMP_(NTSTATUS) UnregisterWaveSubdevice(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }

private:
    void OnDpc(PKDPC dpc, PVOID context, bool entering)
    {
        if (context != adapter_) return;
        std::lock_guard<std::mutex> g(lock_);
        int &running = running_[dpc];
        if (entering && running++ > 0) overlaps_++;
        if (!entering) {
            running--;
            if (holdingThread_ == std::this_thread::get_id()) holdingThread_ = std::thread::id();
        }
    }

    PVOID adapter_;
    std::atomic<ULONG> direction_{~0u};
    std::atomic<bool> armed_{false};
    KEVENT holdStarted_;
    std::atomic<bool> holding_{false};
    std::atomic<bool> release_{false};
    std::atomic<bool> held_{false};
    std::atomic<ULONG> afterHold_{0};
    std::atomic<ULONG> overlaps_{0};
    std::atomic<std::thread::id> holdingThread_{};
    std::mutex lock_;
    std::map<PKDPC, int> running_;
};

class EngineOrderTest : public IsoDriverTest {};

TEST_F(EngineOrderTest, ADirectionsCompletionsAreHandledByOneDpcAtATimeInTheirOrder)
{
    const struct {
        const char *name;
        sim::N2Profile profile;
        ULONG direction;
    } cases[] = {
        // Render resubmits from its completion and pulls the WaveRT tap there (a direct tap: no capture).
        {"render", sim::N2Profile::IsoRenderOnly(), kIsoRender},
        // Capture delivers each completion's frames to the WDM capture queue.
        {"capture", sim::N2Profile::IsoDuplex(), kIsoCapture},
    };
    const ULONG rate = 48000, channels = 2, bits = 32, F = channels * bits / 8;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Plugged &p = Plug(c.profile);
        ASSERT_TRUE(Started(p));
        CUSBAudioAdapter *a = Adapter(p);
        const bool duplex = p.device->CaptureInterface() != 0xFF;
        IIsoMiniportWaveRT *miniport = a->Miniport();
        HoldingMiniport holder(a);
        // A second of capture, delivered into one segment in the order the engine hands it over.
        std::vector<UCHAR> captured(rate * F, 0);
        Kernel([&] {
            ASSERT_EQ(a->SetStreamFormat(kIsoRender, 1, channels, bits, rate), STATUS_SUCCESS);
            if (duplex) {
                ASSERT_EQ(a->SetStreamFormat(kIsoCapture, 1, channels, bits, rate), STATUS_SUCCESS);
            }
            a->SetMiniport(&holder);
            ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS);
            if (c.direction == kIsoRender) {
                ASSERT_EQ(a->StartWaveRTTap(kIsoRender, 0), STATUS_SUCCESS);
            }
        });
        Run(100);
        if (duplex) Kernel([&] { a->QueueCaptureChunk(captured.data(), ULONG(captured.size())); });
        Run(50);
        // Held for three transfers' time: each completion meanwhile would have queued the DPC again.
        const ULONG transferMs = c.direction == kIsoRender ? a->Tuning().RenderMs : a->Tuning().CaptureMs;
        ASSERT_GE(c.direction == kIsoRender ? a->Tuning().RenderInFlight : a->Tuning().CaptureInFlight, 5u)
            << "the hold stays within the transfers in flight";
        holder.Arm(c.direction);
        Kernel([&] { holder.HoldFor(3 * transferMs + 1); });
        Run(100);
        EXPECT_TRUE(holder.Held());
        EXPECT_EQ(holder.Overlaps(), 0u) << "the direction's DPC ran on two threads at once";
        EXPECT_GE(holder.HandledAfterHold(), 3u) << "the held drain handles what completed meanwhile";
        Kernel([&] {
            EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS);
            if (c.direction == kIsoRender) {
                EXPECT_EQ(a->StopWaveRTTap(kIsoRender), STATUS_SUCCESS);
            }
            a->FlushCaptureChunks();
            a->SetMiniport(miniport);
        });
        if (duplex) {
            // The device's test signal, frame after frame, from the first frame delivered on.
            const auto *s = reinterpret_cast<const int32_t *>(captured.data());
            size_t frames = 0;
            while (frames < rate && (s[2 * frames] != 0 || s[2 * frames + 1] != 0)) frames++;
            ASSERT_GT(frames, rate / 10);
            ULONGLONG first = ~0ull;
            for (ULONGLONG k = 0; k < 20 * rate && first == ~0ull; k++)
                if (sim::N2Device::TestSample(k, 0, bits) == s[0] && sim::N2Device::TestSample(k, 1, bits) == s[1])
                    first = k;
            ASSERT_NE(first, ~0ull);
            size_t broken = frames;
            for (size_t f = 0; f < frames && broken == frames; f++)
                for (ULONG ch = 0; ch < channels; ch++)
                    if (s[f * channels + ch] != sim::N2Device::TestSample(first + f, ch, bits)) broken = f;
            EXPECT_EQ(broken, frames) << "capture out of order at frame " << broken << " of " << frames;
        }
        Unplug(p);
    }
}

}  // namespace
}  // namespace isotest
