// A client session streaming through the private channel as the bulk ASIO driver streams: READs of
// captured frames pace WRITEs of render frames for many virtual seconds; the device must receive
// exactly what was written, a margin after the client's capture position, and the READs must carry
// what the device captured, in order. Cancellation races the engine's completions.
#include "channel_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace blktest {
namespace {

using namespace standin;

class ChannelStreamTest : public ChannelUserTest {
protected:
    // The render sample the client writes for its frame k, channel c (never 0).
    static int32_t RenderSample(uint64_t k, ULONG c)
    {
        return int32_t(((k * 2654435761u) ^ (c * 40503u)) | 1u);
    }
    // Begins a WRITE of the client's next `frames` frames (from frame `written`, which it advances).
    static std::unique_ptr<ChannelOp> BeginRenderWrite(ChannelClient &c, ULONG frames, uint64_t &written)
    {
        auto w = std::make_unique<ChannelOp>();
        w->buffer.assign(frames * BLK_FRAME_BYTES, 0);
        for (ULONG f = 0; f < frames; ++f, ++written)
            for (ULONG ch = 0; ch < BLK_FRAME_SLOTS; ++ch) {
                int32_t v = RenderSample(written, ch);
                std::memcpy(&w->buffer[(f * BLK_FRAME_SLOTS + ch) * 4], &v, 4);
            }
        c.BeginWrite(*w);
        return w;
    }
    // Opens a session: serial, ranges, buffer size, claim, stop notification, start.
    // A rate of 0 keeps the device's.
    void OpenSession(Plugged &p, ChannelClient &c, ChannelOp &wait, ULONG bufferFrames, ULONG rate = 0)
    {
        ASSERT_TRUE(c.Open(ChannelPath(p)));
        char16_t serial[64] = {};
        ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_SERIAL_STRING, nullptr, 0, serial, sizeof serial).ok());
        EXPECT_EQ(std::u16string(serial), p.device->Profile().serial);
        ULONG direction = 0, count = 0;
        ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_RANGE_COUNT, &direction, 4, &count, 4).ok());
        std::vector<UCHAR> ranges(count * BLK_RANGE_RECORD_SIZE);
        ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_RANGES, &direction, 4, ranges.data(), ULONG(ranges.size())).ok());
        if (rate) {
            ASSERT_TRUE(c.Ioctl(IOCTL_BLK_SET_SAMPLE_RATE, &rate, 4).ok());
        }
        ASSERT_TRUE(c.Ioctl(IOCTL_BLK_SET_BUFFER_SIZE, &bufferFrames, 4).ok());
        ASSERT_TRUE(c.Claim({1, 1, 0, 0}).ok());
        ASSERT_TRUE(c.BeginWaitStop(wait));
        ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_START).ok());
    }
    // 1800 rounds: about 20 s at 44.1 kHz. `shortTransfers` capture transfers early in the session end
    // with two frames in a partial packet, so the captured frames no longer meet the ring's end at a
    // transfer's end.
    // `lateRender` (100 ns units): one render completion early in the session is that late.
    void StreamSession(Plugged &p, ULONG bits, int rounds = 1800, int shortTransfers = 0, ULONG rate = 0,
                       LONGLONG lateRender = 0);
};

// A device that offers 24-bit samples in 3 bytes as its widest format: the session runs on 6-byte
// frames, which do not divide the device's packets. Without native DSD, so client writes are mixed
// into the ring (the replacing copy has no 24-bit destination).
sim::N2Profile Packed24(sim::N2Profile p)
{
    p.formats = {{16, 2}, {24, 3}};
    p.dsdNative = false;
    return p;
}

// Every slot of a ring frame carries a device channel: captured frames fill the ring's frames whole,
// and each pass over the ring replaces what the one before left there (400 rounds of 512 frames
// go twice around the capture ring at 192 kHz, where transfers carry several packets; after three
// short transfers a transfer's frames wrap there).
sim::N2Profile AllSlots(sim::N2Profile p)
{
    p.renderChannels = BLK_FRAME_SLOTS;
    p.captureChannels = BLK_FRAME_SLOTS;
    return p;
}

struct SessionCase {
    const char *name;
    sim::N2Profile profile;
    ULONG bits;
    int rounds = 1800;
    int shortTransfers = 0;
    ULONG rate = 0;  // 0: the device's
    LONGLONG lateRender = 0;
};

void PrintTo(const SessionCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChannelSessionTest : public ChannelStreamTest, public ::testing::WithParamInterface<SessionCase> {};

// With the margin the driver computes for the buffer size: every written frame reaches the device
// from the first one on.
TEST_P(ChannelSessionTest, StreamsWrittenFramesToTheDeviceAndCapturedFramesToItsReads)
{
    Plugged &p = Plug(GetParam().profile);
    ASSERT_TRUE(Started(p));
    StreamSession(p, GetParam().bits, GetParam().rounds, GetParam().shortTransfers, GetParam().rate,
                  GetParam().lateRender);
    Unplug(p);
}

INSTANTIATE_TEST_SUITE_P(Devices, ChannelSessionTest,
                         ::testing::Values(SessionCase{"SuperSpeed32", sim::N2Profile::BulkSuperSpeed(), 32},
                                           SessionCase{"HighSpeed32", sim::N2Profile::BulkHighSpeed(), 32},
                                           SessionCase{"SuperSpeed32Slots", AllSlots(sim::N2Profile::BulkSuperSpeed()),
                                                       32, 400, 3, 192000},
                                           SessionCase{"SuperSpeed24Packed",
                                                       Packed24(sim::N2Profile::BulkSuperSpeed()), 24},
                                           SessionCase{"HighSpeed24Packed",
                                                       Packed24(sim::N2Profile::BulkHighSpeed()), 24},
                                           // Transfers of several packets, each with a padded tail.
                                           SessionCase{"SuperSpeed24Packed32Slots",
                                                       AllSlots(Packed24(sim::N2Profile::BulkSuperSpeed())), 24,
                                                       400, 0, 192000},
                                           // 2048-frame render blocks (43 ms); one completion 60 % late steps
                                           // the render position back by 1229 frames, past the 1024 frames
                                           // the ring keeps behind the read position before clearing.
                                           SessionCase{"SuperSpeed32SlotsLateRenderCompletion",
                                                       AllSlots(sim::N2Profile::BulkSuperSpeed()), 32, 600, 0, 48000,
                                                       256000}),
                         [](const ::testing::TestParamInfo<SessionCase> &i) { return std::string(i.param.name); });

void ChannelStreamTest::StreamSession(Plugged &p, ULONG bits, int rounds, int shortTransfers, ULONG rate,
                                      LONGLONG lateRender)
{
    const ULONG kFrames = 512;
    ChannelClient c;
    ChannelOp wait;
    OpenSession(p, c, wait, kFrames, rate);
    // The margin the start computed for this speed, rate and buffer size.
    ULONG margin = 0;
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_MARGIN, nullptr, 0, &margin, 4).ok());
    ASSERT_GT(margin, 0u);
    // At most the buffer and 2 ms of frames for a capture completion that runs late.
    ASSERT_LE(margin, kFrames + (p.device->SampleRate() * 2 + 999) / 1000);
    const sim::StreamFormat capture = p.device->CaptureFormat();
    ASSERT_GT(capture.channels, 0);
    ASSERT_EQ(capture.bits, bits);
    // A ring frame slot holds the device sample in its upper bits.
    auto slot = [&](uint64_t k, ULONG ch) {
        return int32_t(uint32_t(sim::N2Device::TestSample(k, ch, capture.bits)) << (32 - capture.bits));
    };

    // Two READs in flight; each completed READ releases one WRITE of as many frames.
    ChannelOp reads[2];
    for (ChannelOp &r : reads) ASSERT_TRUE(c.BeginRead(r, kFrames * BLK_FRAME_BYTES));
    std::vector<std::unique_ptr<ChannelOp>> writes;
    std::vector<int32_t> captured;  // slot values of every frame read, channel by channel
    captured.reserve(size_t(rounds) * kFrames * capture.channels);
    uint64_t written = 0;
    const uint64_t packet = p.device->Profile().speed == UsbSpeed::Super ? 1024 : 512;
    for (int round = 0; round < rounds; ++round) {
        if (round == 20 && shortTransfers)
            p.device->ShortenCapture(uint32_t(packet + 2 * capture.FrameBytes()), 2, shortTransfers);
        if (round == 200 && lateRender) p.device->LagNext(sim::n2::kRenderEndpoint, lateRender);
        ChannelOp &r = reads[round % 2];
        IoResult got = r.Finish(c);
        ASSERT_TRUE(got.ok()) << "round " << round;
        ASSERT_EQ(got.bytes, kFrames * BLK_FRAME_BYTES);
        for (ULONG f = 0; f < kFrames; ++f) {
            const int32_t *slots = reinterpret_cast<const int32_t *>(&r.buffer[f * BLK_FRAME_BYTES]);
            for (ULONG ch = 0; ch < capture.channels; ++ch) captured.push_back(slots[ch]);
            for (ULONG ch = capture.channels; ch < BLK_FRAME_SLOTS; ++ch) ASSERT_EQ(slots[ch], 0);
        }
        writes.push_back(BeginRenderWrite(c, kFrames, written));
        if (round + 2 < rounds) {
            ASSERT_TRUE(c.BeginRead(r, kFrames * BLK_FRAME_BYTES));
        }
        // Completed writes are done with.
        while (!writes.empty() && writes.front()->Done()) {
            IoResult wr = writes.front()->Finish(c);
            EXPECT_TRUE(wr.ok());
            EXPECT_EQ(wr.bytes, kFrames * BLK_FRAME_BYTES);
            writes.erase(writes.begin());
        }
    }
    for (auto &w : writes) EXPECT_TRUE(w->Finish(c).ok());
    writes.clear();
    EXPECT_FALSE(wait.Done());
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
    IoResult stop = wait.Finish(c);
    EXPECT_TRUE(stop.ok());
    EXPECT_EQ(stop.bytes, 0u);
    ULONG transfers = 0;
    std::memcpy(&transfers, wait.buffer.data(), 4);
    EXPECT_GT(transfers, 0u) << "the stop notification did not follow capture";
    EXPECT_TRUE(c.Release().ok());
    c.Close();

    // The reads: consecutive captured frames from where the client joined.
    ASSERT_FALSE(captured.empty());
    // Each packet the device sent carries the whole frames that fit in it.
    uint64_t produced = p.device->SentCount(sim::n2::kCaptureEndpoint) / packet * (packet / capture.FrameBytes());
    uint64_t join = produced;
    for (uint64_t k = 0; k < produced; ++k) {
        bool match = true;
        for (ULONG ch = 0; ch < capture.channels && match; ++ch)
            match = captured[ch] == slot(k, ch);
        if (match) {
            join = k;
            break;
        }
    }
    ASSERT_LT(join, produced) << "the first frame read is no captured frame";
    size_t frames = captured.size() / capture.channels, wrong = 0;
    for (size_t i = 0; i < frames; ++i)
        for (ULONG ch = 0; ch < capture.channels; ++ch)
            if (captured[i * capture.channels + ch] != slot(join + i, ch) && wrong++ < 3)
                ADD_FAILURE() << "read frame " << i << " channel " << ch;
    EXPECT_EQ(wrong, 0u);

    // The device: silence, then every written frame in order, from the margin after the capture
    // position of the client's first write (its first READ).
    auto decoded = p.device->DecodeRender();
    ASSERT_FALSE(decoded.empty());
    const auto &d = decoded.back();
    ULONG channels = d.format.channels;
    ASSERT_GT(channels, 0u);
    size_t deviceFrames = d.samples.size() / channels;
    size_t first = 0;
    auto silent = [&](size_t f) {
        for (ULONG ch = 0; ch < channels; ++ch)
            if (d.samples[f * channels + ch] != 0) return false;
        return true;
    };
    while (first < deviceFrames && silent(first)) ++first;
    ASSERT_LT(first, deviceFrames);
    const size_t at = size_t(margin) + join + kFrames;
    ASSERT_GE(first, at) << "margin " << margin << ", joined at " << join;
    const size_t lost = first - at;
    EXPECT_EQ(lost, 0u) << "the head of the first write came too late";
    uint64_t check = std::min<uint64_t>(written - lost, deviceFrames - first);
    EXPECT_GT(check, written * 9 / 10);
    wrong = 0;
    int shift = 32 - d.format.bits;
    for (uint64_t k = 0; k < check; ++k)
        for (ULONG ch = 0; ch < channels; ++ch) {
            int32_t want = RenderSample(lost + k, ch) >> shift;
            if (d.samples[(first + k) * channels + ch] != want && wrong++ < 3)
                ADD_FAILURE() << "device frame " << first + k << " channel " << ch << ": "
                              << d.samples[(first + k) * channels + ch] << " instead of " << want;
        }
    EXPECT_EQ(wrong, 0u);
}

// A client that claims only the render direction reads no capture, so the return of its WRITEs is all
// that paces it: on a device with a capture interface too, they come back no faster than the device
// plays, a few milliseconds ahead at most.
TEST_F(ChannelStreamTest, AnOutputOnlyClientsWritesComeBackAtTheDevicesPace)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    ASSERT_TRUE(p.device->Profile().capture);
    ChannelClient c;
    ASSERT_TRUE(c.Open(ChannelPath(p)));
    ULONG rate = 48000, frames = 256;
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_SET_SAMPLE_RATE, &rate, 4).ok());
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_SET_BUFFER_SIZE, &frames, 4).ok());
    ASSERT_TRUE(c.Claim({0, 1, 0, 0}).ok());
    ChannelOp wait;
    ASSERT_TRUE(c.BeginWaitStop(wait));
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_START).ok());
    std::vector<UCHAR> data(frames * BLK_FRAME_BYTES, 0);
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    const int writes = int(rate / frames);  // one second of frames
    for (int i = 0; i < writes; ++i) ASSERT_TRUE(c.Write(data.data(), ULONG(data.size())).ok()) << i;
    QueryPerformanceCounter(&t1);
    double seconds = double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart);
    EXPECT_GT(seconds, 0.95) << "a second of frames written in " << seconds << " s";
    EXPECT_LT(seconds, 1.05);
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
    EXPECT_TRUE(wait.Finish(c).ok());
    EXPECT_TRUE(c.Release().ok());
}

// The capture completions that answer a client's READs held far past its margin (30 ms, every
// completion pass while one READ waits): the WRITEs that answer them come after the device has read
// some of their frames' places. Those frames are lost and told: each run of late WRITEs counts once in
// the error count, every WRITE completes whole, and every other frame plays at its place, in order,
// also after the loss. Punctual, and with DPCs, ticks and completions up to 2 ms late, nothing is
// lost and nothing counted.
TEST_F(ChannelStreamTest, AWriteTooLateForItsFramesIsToldOnceAndTheStreamGoesOnInPlace)
{
    struct Case {
        const char *name;
        double share;           // of DPCs, ticks and completion passes up to 2 ms late
        std::vector<int> held;  // rounds whose READ is held 30 ms
        ULONG told;
    } cases[] = {
        {"punctual", 0, {}, 0},
        {"up to 2 ms late", 0.25, {}, 0},
        {"held once", 0, {30}, 1},
        {"held twice", 0, {30, 65}, 2},
    };
    const ULONG kFrames = 512;
    const int kRounds = 100;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
        ASSERT_TRUE(Started(p));
        ChannelClient c;
        ChannelOp wait;
        OpenSession(p, c, wait, kFrames, 48000);
        if (k.share) {
            SetLateness({.seed = 61, .dpcs = k.share, .ticks = k.share, .completions = k.share, .upTo = 2 * 10000});
        }
        ChannelOp reads[2];
        for (ChannelOp &r : reads) ASSERT_TRUE(c.BeginRead(r, kFrames * BLK_FRAME_BYTES));
        std::vector<std::unique_ptr<ChannelOp>> writes;
        uint64_t written = 0;
        auto finish = [&](ChannelOp &w) {
            IoResult r = w.Finish(c);
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(r.bytes, kFrames * BLK_FRAME_BYTES);
        };
        for (int round = 0; round < kRounds; ++round) {
            const bool hold = std::find(k.held.begin(), k.held.end(), round) != k.held.end();
            if (hold) SetLateness({.seed = 61, .completions = 1, .from = 30 * 10000, .upTo = 30 * 10000});
            ChannelOp &r = reads[round % 2];
            ASSERT_TRUE(r.Finish(c).ok()) << "round " << round;
            if (hold) SetLateness({});
            writes.push_back(BeginRenderWrite(c, kFrames, written));
            if (round + 2 < kRounds) {
                ASSERT_TRUE(c.BeginRead(r, kFrames * BLK_FRAME_BYTES));
            }
            while (!writes.empty() && writes.front()->Done()) {
                finish(*writes.front());
                writes.erase(writes.begin());
            }
        }
        for (auto &w : writes) finish(*w);
        writes.clear();
        const bool wasLate = LateDpcs().completions > 0;
        SetLateness({});
        ULONG told = ~0u;
        ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_ERROR_COUNT, nullptr, 0, &told, 4).ok());
        EXPECT_EQ(told, k.told) << "one count for each run of late writes";
        ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_ERROR_COUNT, nullptr, 0, &told, 4).ok());
        EXPECT_EQ(told, 0u) << "taking the count clears it";
        ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
        EXPECT_TRUE(wait.Finish(c).ok());
        EXPECT_TRUE(c.Release().ok());
        c.Close();
        if (k.share) {
            EXPECT_TRUE(wasLate);
        }

        // The device: silence, then the written frames at their places; the lost ones are silence.
        auto decoded = p.device->DecodeRender();
        ASSERT_FALSE(decoded.empty());
        const auto &d = decoded.back();
        const ULONG channels = d.format.channels;
        ASSERT_GT(channels, 0u);
        const size_t deviceFrames = d.samples.size() / channels;
        auto silent = [&](size_t f) {
            for (ULONG ch = 0; ch < channels; ++ch)
                if (d.samples[f * channels + ch] != 0) return false;
            return true;
        };
        size_t first = 0;
        while (first < deviceFrames && silent(first)) ++first;
        ASSERT_LT(first, deviceFrames);
        const int shift = 32 - int(d.format.bits);
        const uint64_t check = std::min<uint64_t>(written, deviceFrames - first);
        ASSERT_GT(check, written * 9 / 10);
        uint64_t lost = 0, wrong = 0, lastLost = 0;
        for (uint64_t f = 0; f < check; ++f) {
            bool match = true;
            for (ULONG ch = 0; ch < channels && match; ++ch)
                match = d.samples[(first + f) * channels + ch] == RenderSample(f, ch) >> shift;
            if (match) continue;
            if (silent(first + f)) {
                ++lost;
                lastLost = f;
            } else if (wrong++ < 3) {
                ADD_FAILURE() << "device frame " << first + f << " is no written frame at its place";
            }
        }
        EXPECT_EQ(wrong, 0u);
        if (k.told) {
            EXPECT_GT(lost, 0u);
            EXPECT_LT(lastLost, uint64_t(k.held.back() + 10) * kFrames) << "the stream goes on whole after the loss";
        } else {
            EXPECT_EQ(lost, 0u);
        }
        Unplug(p);
    }
}

TEST_F(ChannelStreamTest, AWriteMovesWholeFramesAndAnUnmappableOneFailsAtOnce)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    ChannelClient c;
    ChannelOp wait;
    OpenSession(p, c, wait, 512);
    std::vector<UCHAR> data(1000, 0x11);
    IoResult w = c.Write(data.data(), ULONG(data.size()));
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.bytes, 1000u);

    IoFailNextMappings(1);
    w = c.Write(data.data(), ULONG(data.size()));
    EXPECT_EQ(w.error, ErrorOf(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(w.bytes, 0u);

    ChannelOp read;
    EXPECT_FALSE(c.BeginRead(read, 0xC00000 + BLK_FRAME_BYTES));  // longer than the capture ring
    EXPECT_EQ(read.Finish(c).error, ErrorOf(STATUS_INVALID_PARAMETER));
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
    EXPECT_TRUE(wait.Finish(c).ok());
}

// Handles that come and go (each registers a client with the engine and unregisters it at close)
// while the tick copies another client's WRITEs into the render ring and the capture completions
// count that client's transfers: every WRITE completes whole, and nothing is left behind.
struct Churn {
    std::u16string path;
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
};

DWORD WINAPI OpenAndCloseHandles(LPVOID p)
{
    auto *churn = static_cast<Churn *>(p);
    while (!churn->stop.load()) {
        ChannelClient c;
        if (!c.Open(churn->path)) return 1;
        c.Close();
        ++churn->opened;
    }
    return 0;
}

TEST_F(ChannelStreamTest, ClientsComingAndGoingLeaveAnotherClientsWritesWhole)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    ChannelClient c;
    ChannelOp wait;
    const ULONG kFrames = 1024;
    OpenSession(p, c, wait, kFrames);
    Churn churn;
    churn.path = ChannelPath(p);
    HANDLE thread = CreateThread(nullptr, 0, OpenAndCloseHandles, &churn, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    std::vector<UCHAR> data(kFrames * BLK_FRAME_BYTES, 0x5A);
    for (int i = 0; i < 300; ++i) {
        IoResult w = c.Write(data.data(), ULONG(data.size()));
        ASSERT_TRUE(w.ok()) << "write " << i;
        ASSERT_EQ(w.bytes, data.size());
    }
    churn.stop = true;
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u) << "a handle did not open";
    EXPECT_GT(churn.opened.load(), 0);
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
    EXPECT_TRUE(wait.Finish(c).ok());
    EXPECT_TRUE(c.Release().ok());
}

// CancelIo of pending READs, WRITEs and the stop notification while the engine's DPCs complete
// them: each request ends exactly once (the stand-in stops on a second completion), as cancelled
// or as done.
TEST_F(ChannelStreamTest, CancellationRacesCompletionFromTheEngine)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    ChannelClient c;
    ChannelOp wait;
    OpenSession(p, c, wait, 256);
    int cancelled = 0, done = 0;
    for (int round = 0; round < 300; ++round) {
        ChannelOp read, write, stop;
        ASSERT_TRUE(c.BeginRead(read, 128 * (1 + round % 8)));
        write.buffer.assign(128 * (1 + round % 5), UCHAR(round));
        c.BeginWrite(write);
        bool waiting = false;
        if (round % 3 == 0) {
            waiting = c.BeginWaitStop(stop);  // the first round's stop notification is still pending
        }
        Sleep(round % 4);  // let the tick and the capture DPCs run into the cancel
        c.Cancel();
        for (ChannelOp *op : {&read, &write}) {
            IoResult r = op->Finish(c);
            if (r.error == ErrorOf(STATUS_CANCELLED)) {
                ++cancelled;
            } else {
                EXPECT_TRUE(r.ok()) << "round " << round << ": error " << r.error;
                ++done;
            }
        }
        if (waiting) {
            EXPECT_EQ(stop.Finish(c).error, ErrorOf(STATUS_CANCELLED));
        }
    }
    EXPECT_EQ(wait.Finish(c).error, ErrorOf(STATUS_CANCELLED));
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(done, 0);
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
}

}  // namespace
}  // namespace blktest
