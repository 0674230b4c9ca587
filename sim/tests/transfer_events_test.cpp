// When the host hears of finished transfers: at the end of the microframe a transfer finished in
// (as an xHCI transfer event), whether the controller looked at the device in every microframe or
// slept until the device's forecast said something could happen; and what a pass does when the
// host comes far later than planned.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sim/usb_descriptors.h"
#include "standin/machine.h"
#include "standin/usbsim.h"
#include "usb_host_fixture.h"

namespace simtest {
namespace {

using namespace sim::n2;

constexpr LONGLONG kMf = 1250;  // a microframe in 100 ns units

// What a client saw of one finished transfer.
struct Event {
    UCHAR endpoint;
    LONGLONG at;  // machine time of the completion, from the start of the run
    ULONG bytes;
    uint64_t digest;  // of the bytes an IN transfer brought
    bool operator==(const Event &o) const
    {
        return endpoint == o.endpoint && at == o.at && bytes == o.bytes && digest == o.digest;
    }
};

// A client driver's continuous stream on one pipe: `depth` bulk transfers in flight, each sent
// again from its completion routine (DISPATCH_LEVEL) until the stream stops.
class ChainedStream {
public:
    ChainedStream(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, UCHAR endpoint, bool in, ULONG bytes, int depth,
                  LONGLONG origin, std::vector<Event> *log, std::mutex *logLock)
        : pdo_(pdo), pipe_(pipe), endpoint_(endpoint), in_(in), bytes_(bytes), origin_(origin), log_(log),
          logLock_(logLock), slots_(size_t(depth))
    {
        KeInitializeEvent(&idle_, NotificationEvent, FALSE);
        for (auto &s : slots_) {
            s.owner = this;
            s.irp = IoAllocateIrp(pdo_->StackSize, FALSE);
            s.data.assign(bytes_, 0);
        }
    }
    ~ChainedStream()
    {
        for (auto &s : slots_) IoFreeIrp(s.irp);
    }

    void Begin()
    {
        outstanding_ = LONG(slots_.size());
        for (auto &s : slots_) Send(s);
    }
    // Stops sending again and waits for the transfers in flight.
    void End()
    {
        stopping_ = true;
        KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
    }
    uint64_t Completed() const { return completed_; }
    bool AllSucceeded() const { return failures_ == 0; }

private:
    struct Slot {
        ChainedStream *owner = nullptr;
        PIRP irp = nullptr;
        URB urb{};
        std::vector<uint8_t> data;
    };

    void Send(Slot &s)
    {
        IoReuseIrp(s.irp, STATUS_SUCCESS);
        if (!in_) {
            // Every OUT transfer carries bytes of its own, so the device's record shows which it read.
            uint8_t seed = uint8_t(++sent_ * 37);
            for (size_t i = 0; i < s.data.size(); ++i) s.data[i] = uint8_t(seed + i * 7 + (i >> 8));
        }
        UsbBuildInterruptOrBulkTransferRequest(&s.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe_,
                                               s.data.data(), nullptr, bytes_,
                                               in_ ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0,
                                               nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &s.urb;
        IoSetCompletionRoutine(s.irp, &ChainedStream::Done, &s, TRUE, TRUE, TRUE);
        IoCallDriver(pdo_, s.irp);
    }

    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto &s = *static_cast<Slot *>(context);
        ChainedStream &self = *s.owner;
        ULONG got = s.urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (!NT_SUCCESS(irp->IoStatus.Status)) self.failures_++;
        uint64_t digest = 1469598103934665603ull;
        if (self.in_)
            for (ULONG i = 0; i < got; ++i) digest = (digest ^ s.data[i]) * 1099511628211ull;
        {
            std::lock_guard g(*self.logLock_);
            self.log_->push_back({self.endpoint_, LONGLONG(KeQueryInterruptTime()) - self.origin_, got, digest});
        }
        self.completed_++;
        if (self.stopping_ || !NT_SUCCESS(irp->IoStatus.Status)) {
            if (--self.outstanding_ == 0) KeSetEvent(&self.idle_, IO_NO_INCREMENT, FALSE);
        } else {
            self.Send(s);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT pdo_;
    USBD_PIPE_HANDLE pipe_;
    UCHAR endpoint_;
    bool in_;
    ULONG bytes_;
    LONGLONG origin_;
    std::vector<Event> *log_;
    std::mutex *logLock_;
    std::vector<Slot> slots_;
    KEVENT idle_;
    std::atomic<bool> stopping_{false};
    std::atomic<LONG> outstanding_{0};
    std::atomic<uint64_t> completed_{0};
    std::atomic<int> failures_{0};
    std::atomic<uint32_t> sent_{0};
};

// The chains a bulk driver keeps for 32 slots at 768 kHz each way: capture 8 transfers of 4 x 1024
// bytes in flight, render 3 transfers of 1 ms.
struct DuplexChains {
    std::vector<Event> log;
    std::mutex logLock;
    ChainedStream render, capture;
    DuplexChains(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE renderPipe, USBD_PIPE_HANDLE capturePipe, LONGLONG origin)
        : render(pdo, renderPipe, kRenderEndpoint, false, 768 * 128, 3, origin, &log, &logLock),
          capture(pdo, capturePipe, kCaptureEndpoint, true, 4 * 1024, 8, origin, &log, &logLock)
    {
    }
    void Begin()
    {
        capture.Begin();
        render.Begin();
    }
    void End()
    {
        render.End();
        capture.End();
    }
};

uint64_t DigestOf(const std::vector<sim::N2Device::Decoded> &rendered)
{
    uint64_t digest = 1469598103934665603ull;
    for (const auto &seg : rendered)
        for (int32_t v : seg.samples) digest = (digest ^ uint32_t(v)) * 1099511628211ull;
    return digest;
}

class TransferEventsTest : public UsbHostTest {
protected:
    std::shared_ptr<sim::N2Device> PlugN2(const sim::N2Profile &p, bool everyMicroframe, LONGLONG moderation = 0)
    {
        auto dev = sim::N2Device::Create(p);
        device_ = dev;
        standin::UsbPlugOptions options;
        options.everyMicroframe = everyMicroframe;
        options.interruptModeration = moderation;
        pdo_ = dev->Plug(options);
        EXPECT_NE(pdo_, nullptr);
        EXPECT_EQ(SelectConfiguration(), STATUS_SUCCESS);
        return dev;
    }
    NTSTATUS SetRate(const sim::N2Device &dev, uint32_t rate)
    {
        Bytes data = Le(rate, 4);
        return ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 1, 0x0100, USHORT(dev.StreamingClock() << 8), data);
    }
    // The bulk N-2 at SuperSpeed with 32 slots each way at 768 kHz, both streaming alternates selected.
    void PlugDuplex32Slots(std::shared_ptr<sim::N2Device> &dev, LONGLONG moderation)
    {
        sim::N2Profile p = sim::N2Profile::BulkSuperSpeed();
        p.renderChannels = 32;
        p.captureChannels = 32;
        dev = PlugN2(p, false, moderation);
        dev->SetRecordData(false);
        ASSERT_EQ(SetRate(*dev, 768000), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(dev->RenderInterface(), 3), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(dev->CaptureInterface(), 3), STATUS_SUCCESS);
    }
    // Starts at a microframe boundary, so runs on different buses line up.
    LONGLONG AlignedStart()
    {
        SleepMs(1);
        LONGLONG now = LONGLONG(KeQueryInterruptTime());
        EXPECT_EQ(now % kMf, 0) << "the machine clock's ticks are whole microframes";
        return now;
    }
};

// The bulk N-2 at SuperSpeed streaming 32 channels of 32 bits at 768 kHz both ways (98 MB/s each
// way) with the chains a bulk driver keeps: capture 8 transfers of 4 x 1024 bytes in flight, render
// 3 transfers of 1 ms. Completions arrive in the microframe their transfer finished in, so the
// capture chain keeps up with the device and the render FIFO never runs dry.
TEST_F(TransferEventsTest, ADuplexStreamAt98MegabytesPerSecondEachWayKeepsUp)
{
    std::shared_ptr<sim::N2Device> dev;
    ASSERT_NO_FATAL_FAILURE(PlugDuplex32Slots(dev, 0));
    ASSERT_EQ(dev->CaptureFormat().FrameBytes(), 128u);

    DuplexChains chains(pdo_, Pipe(kRenderEndpoint).PipeHandle, Pipe(kCaptureEndpoint).PipeHandle, AlignedStart());
    chains.Begin();
    SleepMs(5);  // the device primes and starts playing
    sim::StreamStats r0 = dev->RenderStats(), c0 = dev->CaptureStats();
    SleepMs(100);
    sim::StreamStats r1 = dev->RenderStats(), c1 = dev->CaptureStats();
    chains.End();
    EXPECT_TRUE(chains.render.AllSucceeded());
    EXPECT_TRUE(chains.capture.AllSucceeded());
    EXPECT_EQ(c1.overruns, c0.overruns) << "capture frames lost while the host read";
    EXPECT_EQ(r1.underruns, r0.underruns) << "render frames due while the FIFO was empty";
    EXPECT_GT(c1.framesConsumed - c0.framesConsumed, 76000u);  // 100 ms at 768 kHz, as of the last bus call
}

// The same stream on a controller whose interrupter lets at least 250 us pass between two
// interrupts: the transfers that finish in between are completed together, so the host hears of
// them half as often, and the capture chain (8 x 4 KB, about 330 us of audio) still keeps up.
TEST_F(TransferEventsTest, TransfersFinishedWithinTheModerationIntervalAreCompletedTogether)
{
    constexpr LONGLONG kModeration = 2500;
    std::shared_ptr<sim::N2Device> dev;
    ASSERT_NO_FATAL_FAILURE(PlugDuplex32Slots(dev, kModeration));

    DuplexChains chains(pdo_, Pipe(kRenderEndpoint).PipeHandle, Pipe(kCaptureEndpoint).PipeHandle, AlignedStart());
    chains.Begin();
    SleepMs(5);
    sim::StreamStats r0 = dev->RenderStats(), c0 = dev->CaptureStats();
    size_t from;
    {
        std::lock_guard g(chains.logLock);
        from = chains.log.size();
    }
    SleepMs(100);
    sim::StreamStats r1 = dev->RenderStats(), c1 = dev->CaptureStats();
    chains.End();
    EXPECT_EQ(c1.overruns, c0.overruns) << "capture frames lost while the host read";
    EXPECT_EQ(r1.underruns, r0.underruns) << "render frames due while the FIFO was empty";
    EXPECT_GT(c1.framesConsumed - c0.framesConsumed, 76000u);
    std::vector<LONGLONG> instants;
    {
        std::lock_guard g(chains.logLock);
        const std::vector<Event> &log = chains.log;
        for (size_t i = from; i < log.size(); ++i)
            if (instants.empty() || log[i].at != instants.back()) instants.push_back(log[i].at);
        EXPECT_GT(log.size() - from, 2 * instants.size()) << "completions per interrupt";
    }
    ASSERT_GT(instants.size(), 100u);
    for (size_t i = 1; i < instants.size(); ++i)
        ASSERT_GE(instants[i] - instants[i - 1], kModeration) << "interrupts " << i - 1 << " and " << i;
}

// A chain of one-packet transfers, each sent again from its completion routine, moves one transfer
// per microframe: the host hears of each at the end of its microframe, not of the 1 ms frame.
TEST_F(TransferEventsTest, ATransferSentAgainFromItsCompletionMovesInTheNextMicroframe)
{
    sim::N2Profile p = sim::N2Profile::BulkHighSpeed();
    p.captureBurstEnds = false;
    p.captureBacklogMs = 40;
    auto dev = PlugN2(p, false);
    ASSERT_EQ(SetRate(*dev, 48000), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->CaptureInterface(), 3), STATUS_SUCCESS);  // 64 frames a 512-byte packet
    std::vector<Event> log;
    std::mutex logLock;
    LONGLONG origin = AlignedStart();
    SleepMs(20);  // a backlog builds up: 960 frames, 15 packets
    ChainedStream capture(pdo_, Pipe(kCaptureEndpoint).PipeHandle, kCaptureEndpoint, true, 512, 1, origin, &log,
                          &logLock);
    capture.Begin();
    SleepMs(2);
    capture.End();
    std::lock_guard g(logLock);
    ASSERT_GE(log.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(log[i].bytes, 512u) << i;
        if (i > 0) {
            EXPECT_EQ(log[i].at - log[i - 1].at, kMf) << "completion " << i;
        }
    }
}

// The controller sleeps while the device forecasts that nothing can finish, and runs the
// microframes in between afterwards with their own times: every completion comes at the same
// time with the same bytes as when it looks at the device in every microframe.
TEST_F(TransferEventsTest, SleepingUntilTheDevicesForecastChangesNoCompletion)
{
    struct Case {
        const char *name;
        sim::N2Profile profile;
        uint32_t rate;
        UCHAR alternate;
        ULONG renderBytes;
        ULONG captureBytes;
        bool loopback;
        LONGLONG moderation = 0;
    };
    sim::N2Profile ends = sim::N2Profile::BulkSuperSpeed();
    sim::N2Profile fills = sim::N2Profile::BulkHighSpeed();
    fills.captureBurstEnds = false;
    fills.fifoMs = 3;
    sim::N2Profile renderOnly = sim::N2Profile::BulkSuperSpeed();
    renderOnly.capture = false;
    sim::N2Profile slots = sim::N2Profile::BulkSuperSpeed();
    slots.renderChannels = 32;
    slots.captureChannels = 32;
    const Case cases[] = {
        {"SuperSpeed 192 kHz, bursts end", ends, 192000, 3, 1536 * 8, 4 * 1024, false},
        {"high speed 44.1 kHz 24-bit, transfers fill, loopback", fills, 44100, 2, 441 * 6, 3 * 512, true},
        {"render only, 768 kHz stereo 32-bit, 8 ms transfers", renderOnly, 768000, 3, 6144 * 8, 0, false},
        {"duplex, 768 kHz 32 slots, 1 ms render transfers", slots, 768000, 3, 768 * 128, 4 * 1024, false},
        {"the same, interrupts at least 250 us apart", slots, 768000, 3, 768 * 128, 4 * 1024, false, 2500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Event> runs[2];
        uint64_t rendered[2] = {};
        for (bool every : {true, false}) {
            auto dev = PlugN2(c.profile, every, c.moderation);
            if (c.loopback) dev->SetCaptureSource(sim::CaptureSource::Loopback);
            // The streams start at the same time from a microframe boundary in both runs.
            LONGLONG origin = AlignedStart();
            ASSERT_EQ(SetRate(*dev, c.rate), STATUS_SUCCESS);
            ASSERT_EQ(SelectInterface(dev->RenderInterface(), c.alternate), STATUS_SUCCESS);
            if (c.captureBytes) {
                ASSERT_EQ(SelectInterface(dev->CaptureInterface(), c.alternate), STATUS_SUCCESS);
            }
            std::vector<Event> &log = runs[every ? 0 : 1];
            std::mutex logLock;
            {
                ChainedStream render(pdo_, Pipe(kRenderEndpoint).PipeHandle, kRenderEndpoint, false, c.renderBytes,
                                     3, origin, &log, &logLock);
                render.Begin();
                SleepMs(7);
                if (c.captureBytes) {
                    ChainedStream capture(pdo_, Pipe(kCaptureEndpoint).PipeHandle, kCaptureEndpoint, true,
                                          c.captureBytes, 4, origin, &log, &logLock);
                    capture.Begin();
                    SleepMs(60);
                    dev->FailTransfers(kCaptureEndpoint, USBD_STATUS_STALL_PID);  // a test's change mid-stream
                    SleepMs(3);
                    ASSERT_EQ(ResetPipe(Pipe(kCaptureEndpoint).PipeHandle), STATUS_SUCCESS);
                    capture.End();
                } else {
                    SleepMs(63);
                }
                render.End();
            }
            rendered[every ? 0 : 1] = DigestOf(dev->DecodeRender());
            Unplug();
            device_.reset();
        }
        // One pass may deliver several pipes' completions in either order.
        for (auto &run : runs)
            std::stable_sort(run.begin(), run.end(), [](const Event &a, const Event &b) {
                return a.at != b.at ? a.at < b.at : a.endpoint < b.endpoint;
            });
        ASSERT_GE(runs[0].size(), 8u);
        ASSERT_EQ(runs[1].size(), runs[0].size());
        for (size_t i = 0; i < runs[0].size(); ++i)
            ASSERT_TRUE(runs[1][i] == runs[0][i])
                << "completion " << i << ": endpoint " << int(runs[1][i].endpoint) << " at " << runs[1][i].at
                << " with " << runs[1][i].bytes << " bytes; every microframe: endpoint " << int(runs[0][i].endpoint)
                << " at " << runs[0][i].at << " with " << runs[0][i].bytes << " bytes";
        EXPECT_EQ(rendered[1], rendered[0]) << "the device received other render bytes";
    }
}

// A client rewrites an OUT transfer in flight halfway through a frame, woken by its own time-out.
// However long the device keeps taking the transfer, the sleeping controller reads each
// microframe's bytes before the client runs: what it sent differs from what a controller looking
// every microframe sent by the microframe at the rewrite's instant at most.
TEST_F(TransferEventsTest, OutBytesRewrittenInFlightAreReadInTheirMicroframe)
{
    ExSetTimerResolution(5000, TRUE);  // the client wakes on half-frame boundaries
    constexpr ULONG kPerFrame = 768 * 8;  // bytes the device plays in 1 ms: 768 kHz stereo 32-bit
    uint64_t kept[2] = {};
    for (bool every : {true, false}) {
        sim::N2Profile p = sim::N2Profile::BulkSuperSpeed();
        p.capture = false;
        auto dev = PlugN2(p, every);
        ASSERT_EQ(SetRate(*dev, 768000), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(dev->RenderInterface(), 3), STATUS_SUCCESS);
        AlignedStart();
        Transfer t;
        BuildBulk(t, Pipe(kRenderEndpoint).PipeHandle, 20 * kPerFrame, false);
        std::fill(t.data.begin(), t.data.end(), uint8_t(0x11));
        Start(t);
        LARGE_INTEGER wait;
        wait.QuadPart = -55000;  // 5.5 ms
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        std::fill(t.data.begin(), t.data.end(), uint8_t(0xEE));
        ASSERT_EQ(Wait(t), STATUS_SUCCESS);
        auto rendered = dev->DecodeRender();
        ASSERT_EQ(rendered.size(), 1u);
        const auto &v = rendered[0].samples;
        ASSERT_EQ(v.size(), 20u * kPerFrame / 4);
        auto firstNew = std::find(v.begin(), v.end(), int32_t(0xEEEEEEEE));
        EXPECT_TRUE(std::all_of(firstNew, v.end(), [](int32_t x) { return x == int32_t(0xEEEEEEEE); }));
        kept[every ? 0 : 1] = uint64_t(firstNew - v.begin()) * 4;
        Unplug();
        device_.reset();
    }
    ExSetTimerResolution(5000, FALSE);
    // Every microframe: what was taken up to the rewrite (5.5 ms, give or take the microframe at its instant).
    EXPECT_NEAR(double(kept[0]), 5.5 * kPerFrame, 768.0 + 32);
    EXPECT_LE(kept[1], kept[0]);
    // Sleeping: the client's time-out brings the schedule up to date before the client runs.
    EXPECT_LE(kept[0] - kept[1], 768u + 32) << "bytes read more than a microframe after their microframe";
}

// A high-speed device with one isochronous OUT endpoint (one packet every microframe) whose call
// for the `stallAt`-th packet holds the host back for `stall` (the DPC comes that much later).
class StallingIsoDevice : public sim::SimDevice {
public:
    static constexpr UCHAR kIsoOut = 0x01;
    StallingIsoDevice(uint64_t stallAt, LONGLONG stall)
        : SimDevice(standin::UsbSpeed::High, sim::desc::Device(0x0200, 0xFF, 0, 0, 64, 0x1209, 0x7002, 0x0100, 0, 0, 0),
                    sim::desc::Configuration(1, 0x80, 50,
                                             {sim::desc::Interface(0, 0, 1, 0xFF, 0, 0),
                                              sim::desc::Endpoint(kIsoOut, USB_ENDPOINT_TYPE_ISOCHRONOUS, 192, 1)}),
                    {}),
          stallAt_(stallAt), stall_(stall)
    {
        SetRecordData(false);
    }
    uint64_t Packets() const
    {
        std::lock_guard g(lock_);
        return packets_;
    }

protected:
    USBD_STATUS OnIsoOut(uint8_t, const UCHAR *, ULONG, ULONGLONG, LONGLONG) override
    {
        if (++packets_ == stallAt_) standin::Machine::Get().AdvanceBy(stall_);
        return USBD_STATUS_SUCCESS;
    }

private:
    uint64_t stallAt_;
    LONGLONG stall_;
    uint64_t packets_ = 0;
};

// The DPC comes 300 ms late in the middle of an isochronous stream queued 512 ms ahead. The
// controller works through the packets it holds on its own clock, as a host controller does
// whatever the processor is doing: every queued packet reaches the device in its microframe and
// none is reported late; only the host hears of the transfers late. The stream goes on in time
// afterwards.
TEST_F(TransferEventsTest, AHostFarBehindItsPlanCostsNoQueuedPacket)
{
    auto dev = std::make_shared<StallingIsoDevice>(100, 300 * 10000);
    Plug(dev);
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION pipe = Pipe(StallingIsoDevice::kIsoOut);
    Transfer t[5];
    for (int i = 0; i < 4; ++i) {
        BuildIsoch(t[i], pipe, 1024, 192, USBD_START_ISO_TRANSFER_ASAP, 0);
        Start(t[i]);
    }
    ULONG late = 0, sent = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Wait(t[i]), STATUS_SUCCESS) << "transfer " << i;
        auto &u = t[i].Urb()->UrbIsochronousTransfer;
        EXPECT_EQ(u.ErrorCount, 0u) << "transfer " << i;
        for (ULONG k = 0; k < u.NumberOfPackets; ++k) {
            if (u.IsoPacket[k].Status == USBD_STATUS_ISO_NOT_ACCESSED_LATE) ++late;
            if (u.IsoPacket[k].Status == USBD_STATUS_SUCCESS) ++sent;
        }
    }
    EXPECT_EQ(late, 0u) << "packets the controller held were reported late";
    EXPECT_EQ(sent, 4096u);
    EXPECT_EQ(dev->Packets(), 4096u) << "the device saw every packet queued";
    // Afterwards the stream runs in time.
    BuildIsoch(t[4], pipe, 64, 192, USBD_START_ISO_TRANSFER_ASAP, 0);
    Start(t[4]);
    ASSERT_EQ(Wait(t[4]), STATUS_SUCCESS);
    EXPECT_EQ(t[4].Urb()->UrbIsochronousTransfer.ErrorCount, 0u);
}

// Capture that nobody reads for ten minutes at 98 MB/s: the device keeps its backlog of the newest
// frames and counts the rest as lost, without making them, and the next read brings the newest.
TEST_F(TransferEventsTest, ACaptureNobodyReadsForTenMinutesKeepsOnlyTheNewestBacklog)
{
    sim::N2Profile p = sim::N2Profile::BulkSuperSpeed();
    p.captureChannels = 32;
    auto dev = PlugN2(p, false);
    ASSERT_EQ(SetRate(*dev, 768000), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->CaptureInterface(), 3), STATUS_SUCCESS);
    SleepMs(10 * 60 * 1000);
    Transfer r;
    BuildBulk(r, Pipe(kCaptureEndpoint).PipeHandle, 4 * 1024, true);
    Start(r);
    ASSERT_EQ(Wait(r), STATUS_SUCCESS);
    ASSERT_EQ(r.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 4096u);
    sim::StreamStats st = dev->CaptureStats();
    const uint64_t backlog = 768000 * 8 / 1000;  // captureBacklogMs
    EXPECT_EQ(st.fifoCapacity, backlog * 128);
    EXPECT_GE(st.framesConsumed, 768000ull * 600);
    EXPECT_EQ(st.overruns, st.framesConsumed - backlog);
    // The read took the oldest frames kept: the first of the backlog.
    uint64_t first = st.framesConsumed - backlog;
    for (uint64_t f = 0; f < 32; ++f)
        for (uint32_t ch : {0u, 31u}) {
            int32_t got;
            std::memcpy(&got, r.data.data() + f * 128 + ch * 4, 4);
            ASSERT_EQ(got, sim::N2Device::TestSample(first + f, ch, 32)) << "frame " << f << " channel " << ch;
        }
}

}  // namespace
}  // namespace simtest
