// Data through the host-controller schedule: bulk flow control at the device rate, isochronous
// scheduling and feedback.
#include <cstring>

#include "standin/usbsim.h"
#include "usb_host_fixture.h"

namespace simtest {
namespace {

using namespace sim::n2;

class StreamingTest : public UsbHostTest {
protected:
    std::shared_ptr<sim::N2Device> PlugProfile(const sim::N2Profile &p)
    {
        auto dev = sim::N2Device::Create(p);
        Plug(dev);
        EXPECT_EQ(SelectConfiguration(), STATUS_SUCCESS);
        clock_ = dev->StreamingClock();
        return dev;
    }
    // Sets the rate of the clock source behind the streams of the device plugged last.
    NTSTATUS SetRate(uint32_t rate)
    {
        Bytes data = Le(rate, 4);
        return ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 1, 0x0100, USHORT(clock_ << 8), data);
    }
    uint8_t clock_ = kClockInternal;
};

TEST_F(StreamingTest, BulkRenderIsConsumedAtTheDeviceRateAndArrivesBitExact)
{
    auto dev = PlugProfile(sim::N2Profile::BulkSuperSpeed());
    ASSERT_EQ(SetRate(192000), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 3), STATUS_SUCCESS);  // 32-bit
    sim::StreamFormat f = dev->RenderFormat();
    ASSERT_EQ(f.rate, 192000u);
    ASSERT_EQ(f.FrameBytes(), 8u);
    USBD_PIPE_HANDLE pipe = Pipe(kRenderEndpoint).PipeHandle;

    const ULONG framesPerTransfer = 1920;  // 10 ms
    const ULONG bytes = framesPerTransfer * f.FrameBytes();
    std::vector<int32_t> sent;
    Transfer t[3];
    uint64_t nextFrame = 0;
    auto fill = [&](Transfer &x) {
        BuildBulk(x, pipe, bytes, false);
        auto *s = reinterpret_cast<int32_t *>(x.data.data());
        for (ULONG i = 0; i < framesPerTransfer * 2; ++i, ++nextFrame) {
            s[i] = int32_t(nextFrame * 2654435761u);
            sent.push_back(s[i]);
        }
        Start(x);
    };
    LONGLONG start = LONGLONG(KeQueryInterruptTime());
    for (auto &x : t) fill(x);
    uint64_t completedBytes = 0;
    size_t i = 0;
    while (LONGLONG(KeQueryInterruptTime()) - start < 10 * 10000000LL) {
        Transfer &x = t[i++ % 3];
        ASSERT_EQ(Wait(x), STATUS_SUCCESS);
        ASSERT_EQ(x.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, bytes);
        ASSERT_EQ(x.irql, DISPATCH_LEVEL);
        completedBytes += bytes;
        fill(x);
    }
    double elapsed = double(LONGLONG(KeQueryInterruptTime()) - start) / 1e7;
    sim::StreamStats stats = dev->RenderStats();
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.overruns, 0u);
    // The device played at its own rate: within one transfer of rate x time.
    double expected = 192000.0 * elapsed;
    EXPECT_NEAR(double(stats.framesConsumed), expected, framesPerTransfer + 192000 * 2 / 1000);
    // The host could not run ahead of the device by more than its FIFO: 32 bytes behind what plays in
    // one microframe, so the device takes data just ahead of playing it and never runs dry.
    EXPECT_EQ(stats.fifoCapacity, (32 / 8 + 192000 / 8000) * 8u);
    EXPECT_LE(completedBytes / f.FrameBytes() - stats.framesConsumed, stats.fifoCapacity / f.FrameBytes());

    for (auto &x : t) Wait(x);
    auto decoded = dev->DecodeRender();
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].format.bits, 32);
    ASSERT_EQ(decoded[0].samples.size(), sent.size());
    EXPECT_TRUE(decoded[0].samples == sent);
}

// Completions that a loaded machine hands over late still come in order on the pipe, and the data
// moved on the device's clock all the same: with enough queued, every frame arrives.
TEST_F(StreamingTest, LateCompletionsComeInOrderAndTheDataMovesOnTime)
{
    auto dev = PlugProfile(sim::N2Profile::BulkSuperSpeed());
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 3), STATUS_SUCCESS);
    sim::StreamFormat f = dev->RenderFormat();
    USBD_PIPE_HANDLE pipe = Pipe(kRenderEndpoint).PipeHandle;
    standin::SetLateness({.seed = 3, .completions = 0.5, .upTo = 2 * 10000});

    const ULONG framesPerTransfer = 96;  // 2 ms: four in flight outlast a completion 2 ms late
    const ULONG bytes = framesPerTransfer * f.FrameBytes();
    std::vector<int32_t> sent;
    Transfer t[4];
    uint64_t nextFrame = 0;
    auto fill = [&](Transfer &x) {
        BuildBulk(x, pipe, bytes, false);
        auto *s = reinterpret_cast<int32_t *>(x.data.data());
        for (ULONG i = 0; i < framesPerTransfer * 2; ++i, ++nextFrame) {
            s[i] = int32_t(nextFrame * 2654435761u);
            sent.push_back(s[i]);
        }
        Start(x);
    };
    for (auto &x : t) fill(x);
    ULONG last = 0;
    for (size_t i = 0; i < 1004; ++i) {
        Transfer &x = t[i % 4];
        ASSERT_EQ(Wait(x), STATUS_SUCCESS);
        ASSERT_GT(x.sequence, last) << "transfer " << i << " completed before the one ahead of it";
        last = x.sequence;
        if (i < 1000) fill(x);
    }
    const standin::LateDpcCount late = standin::LateDpcs();
    standin::SetLateness({});
    EXPECT_GT(late.completions, 100u);
    EXPECT_EQ(dev->RenderStats().underruns, 0u);
    auto decoded = dev->DecodeRender();
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_EQ(decoded[0].samples.size(), sent.size());
    EXPECT_TRUE(decoded[0].samples == sent);
}

TEST_F(StreamingTest, HighSpeedBulkCannotOutrunTheBus)
{
    // 768 kHz, 32 channels of 32 bits would need 98 MB/s; a high-speed bus moves about 53 MB/s.
    sim::N2Profile p = sim::N2Profile::BulkHighSpeed();
    p.renderChannels = 32;
    p.fifoMs = 2000;  // a deep FIFO, so only the bus limits
    auto dev = PlugProfile(p);
    dev->SetRecordData(false);
    ASSERT_EQ(SetRate(768000), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 3), STATUS_SUCCESS);
    Transfer x;
    const ULONG bytes = 4 * 1024 * 1024;
    BuildBulk(x, Pipe(kRenderEndpoint).PipeHandle, bytes, false);
    LONGLONG start = LONGLONG(KeQueryInterruptTime());
    Start(x);
    ASSERT_EQ(Wait(x), STATUS_SUCCESS);
    double seconds = double(LONGLONG(KeQueryInterruptTime()) - start) / 1e7;
    double rate = bytes / seconds;
    EXPECT_LT(rate, 13 * 512 * 8000.0 * 1.01);
    EXPECT_GT(rate, 13 * 512 * 8000.0 * 0.9);
}

TEST_F(StreamingTest, BulkCaptureLoopsBackWhatWasPlayed)
{
    sim::N2Profile profile = sim::N2Profile::BulkHighSpeed();
    profile.captureBurstEnds = false;  // one read of the whole span
    auto dev = PlugProfile(profile);
    dev->SetCaptureSource(sim::CaptureSource::Loopback);
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->CaptureInterface(), 3), STATUS_SUCCESS);  // 32-bit
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 2), STATUS_SUCCESS);   // 24-bit in 3 bytes
    USBD_PIPE_HANDLE out = Pipe(kRenderEndpoint).PipeHandle, in = Pipe(kCaptureEndpoint).PipeHandle;

    // 200 ms of a ramp out, 300 ms read back.
    const ULONG frames = 9600;
    Transfer w, r;
    BuildBulk(w, out, frames * 6, false);
    for (ULONG i = 0; i < frames * 2; ++i) {
        uint32_t v = ((i + 1) * 977u) & 0xFFFFFF;
        std::memcpy(w.data.data() + i * 3, &v, 3);
    }
    BuildBulk(r, in, 14400 * 8, true);
    Start(r);
    Start(w);
    ASSERT_EQ(Wait(w), STATUS_SUCCESS);
    ASSERT_EQ(Wait(r), STATUS_SUCCESS);
    ASSERT_EQ(r.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 14400u * 8);
    // Silence until playback started, then every played sample in the top 24 bits.
    const auto *s = reinterpret_cast<const int32_t *>(r.data.data());
    size_t first = 0;
    while (first < 14400 * 2 && s[first] == 0) ++first;
    ASSERT_LT(first, 14400u * 2);
    size_t matched = 0;
    for (size_t i = first; i < 14400 * 2 && i - first < frames * 2; ++i, ++matched) {
        uint32_t expect = (((i - first + 1) * 977u) & 0xFFFFFF) << 8;
        ASSERT_EQ(uint32_t(s[i]), expect) << i;
    }
    EXPECT_GT(matched, frames);  // most of the ramp is back within the read
    EXPECT_EQ(dev->CaptureStats().overruns, 0u);
}

// 6-byte frames do not divide a 1024-byte packet: each packet carries the 170 frames that fit and
// four bytes of padding, and the next packet goes on with the next frame.
TEST_F(StreamingTest, BulkCapturePacketsCarryWholeFramesOnly)
{
    auto dev = PlugProfile(sim::N2Profile::BulkSuperSpeed());
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->CaptureInterface(), 2), STATUS_SUCCESS);  // 24-bit in 3 bytes
    USBD_PIPE_HANDLE in = Pipe(kCaptureEndpoint).PipeHandle;
    const size_t perPacket = 1024 / 6;
    uint64_t frame = 0;
    while (frame < 8 * perPacket) {
        Transfer r;
        BuildBulk(r, in, 3 * 1024, true);
        Start(r);
        ASSERT_EQ(Wait(r), STATUS_SUCCESS);
        ULONG got = r.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength;
        ASSERT_EQ(got % 1024, 0u) << "whole packets only";
        for (size_t packet = 0; packet < got / 1024; ++packet) {
            const uint8_t *d = r.data.data() + packet * 1024;
            for (size_t k = 0; k < perPacket; ++k, ++frame)
                for (uint32_t ch = 0; ch < 2; ++ch) {
                    const uint8_t *b = d + k * 6 + ch * 3;
                    int32_t sample = int32_t(uint32_t(b[0] | b[1] << 8 | b[2] << 16) << 8) >> 8;
                    ASSERT_EQ(sample, sim::N2Device::TestSample(frame, ch, 24)) << "frame " << frame;
                }
            for (size_t i = perPacket * 6; i < 1024; ++i) ASSERT_EQ(d[i], 0) << "padding byte " << i;
        }
    }
}

// The device sends the whole packets it holds and, when it runs out, ends the burst with a
// zero-length packet, so a transfer asked for three packets completes as soon as one is there. A
// burst that fills a transfer with packets left goes on into the next transfer; one that fills it
// with the last packet leaves its zero-length packet to the next one, which completes with no bytes.
// A device that does not end its bursts keeps the transfer until it is full.
TEST_F(StreamingTest, BulkCaptureBurstsEndWithAZeroLengthPacket)
{
    for (bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "bursts end" : "transfers fill");
        sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
        profile.captureBurstEnds = ends;
        profile.captureBacklogMs = 40;
        auto dev = PlugProfile(profile);
        ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(dev->CaptureInterface(), 3), STATUS_SUCCESS);  // 32-bit: 128 frames a packet
        USBD_PIPE_HANDLE in = Pipe(kCaptureEndpoint).PipeHandle;
        auto receive = [&](ULONG packets, LONGLONG *took = nullptr) {
            Transfer r;
            BuildBulk(r, in, packets * 1024, true);
            LONGLONG start = standin::Machine::Get().Now();
            Start(r);
            EXPECT_EQ(Wait(r), STATUS_SUCCESS);
            if (took) *took = standin::Machine::Get().Now() - start;
            return r.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength;
        };
        receive(8);  // drains what the device kept since the selection
        LONGLONG took = 0;
        ULONG got = receive(3, &took);
        if (ends) {
            EXPECT_EQ(got, 1024u);
            EXPECT_LE(took, 4 * 10000LL) << "one packet of 128 frames takes 2.7 ms";
            SleepMs(12);  // at least four packets wait in the device
            EXPECT_EQ(receive(1), 1024u);
            EXPECT_EQ(receive(1), 1024u) << "packets were left: the burst goes on into the next transfer";
            got = receive(8);
            EXPECT_GT(got, 0u) << "the packets left, ended short";
            EXPECT_LT(got, 8u * 1024);
            EXPECT_EQ(got % 1024, 0u);
            EXPECT_EQ(receive(1), 1024u) << "the next packet, the only one there";
            EXPECT_EQ(receive(3), 0u) << "the zero-length packet of the burst that filled the last transfer";
        } else {
            EXPECT_EQ(got, 3u * 1024);
            EXPECT_GE(took, 7 * 10000LL) << "three packets of 128 frames take 8 ms";
        }
        Unplug();
    }
}

TEST_F(StreamingTest, RecordedRenderWritesAsWav)
{
    std::vector<int32_t> samples = {0, 1000, -1000, 0x7FFF, -0x8000, 5};
    std::string path = ::testing::TempDir() + "usb_sim_render.wav";
    ASSERT_TRUE(sim::WriteWav(path, samples, 2, 48000, 16));
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Bytes b(64);
    size_t n = std::fread(b.data(), 1, b.size(), f);
    std::fclose(f);
    std::remove(path.c_str());
    ASSERT_EQ(n, 44u + samples.size() * 2);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(b[22], 2);  // channels
    EXPECT_EQ(b[34], 16); // bits
    EXPECT_EQ(int16_t(b[44 + 2] | b[45 + 2] << 8), 1000);
    EXPECT_EQ(int16_t(b[44 + 8] | b[45 + 8] << 8), -0x8000);
    EXPECT_FALSE(sim::WriteWav(path, samples, 0, 48000, 16));
}

struct DriftCase {
    const char *name;
    double ppm;
    bool followFeedback;
    bool expectUnderruns;
    bool expectOverruns;
};
// Test names show a case by its name (its bytes hold addresses).
void PrintTo(const DriftCase &c, std::ostream *os) { *os << c.name; }

class DriftTest : public StreamingTest, public ::testing::WithParamInterface<DriftCase> {};

// Five seconds of isochronous render: a host that sends nominal packets drains a fast device and
// floods a slow one; a host that sizes packets from the feedback keeps the FIFO level.
TEST_P(DriftTest, RenderFollowsTheDeviceClockOnlyThroughFeedback)
{
    const DriftCase &c = GetParam();
    sim::N2Profile p = sim::N2Profile::IsoRenderOnly();
    p.driftPpm = c.ppm;
    p.fifoMs = 4;
    auto dev = PlugProfile(p);
    dev->SetRecordData(false);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 1), STATUS_SUCCESS);  // 16-bit stereo
    USBD_PIPE_INFORMATION out = Pipe(kRenderEndpoint), fbPipe = Pipe(kFeedbackEndpoint);

    Transfer fb;
    BuildIsoch(fb, fbPipe, 1, fbPipe.MaximumPacketSize, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, 0);
    Start(fb);
    ASSERT_EQ(Wait(fb), STATUS_SUCCESS);
    uint32_t feedback = 0;
    std::memcpy(&feedback, fb.data.data(), 4);
    uint32_t perMicroframe = c.followFeedback ? feedback : 6u << 16;

    uint32_t acc = 0;
    auto fill = [&](Transfer &x) {
        const ULONG packets = 64;
        BuildIsoch(x, out, packets, out.MaximumPacketSize, USBD_START_ISO_TRANSFER_ASAP, 0);
        auto &u = x.Urb()->UrbIsochronousTransfer;
        ULONG offset = 0;
        for (ULONG k = 0; k < packets; ++k) {
            acc += perMicroframe;
            ULONG frames = acc >> 16;
            acc &= 0xFFFF;
            u.IsoPacket[k].Offset = offset;
            u.IsoPacket[k].Length = frames * 4;
            offset += frames * 4;
        }
        u.TransferBufferLength = offset;
        Start(x);
    };
    Transfer t[3];
    for (auto &x : t) fill(x);
    LONGLONG start = LONGLONG(KeQueryInterruptTime());
    for (size_t i = 0; LONGLONG(KeQueryInterruptTime()) - start < 5 * 10000000LL; ++i) {
        Transfer &x = t[i % 3];
        ASSERT_EQ(Wait(x), STATUS_SUCCESS);
        ASSERT_EQ(x.Urb()->UrbIsochronousTransfer.ErrorCount, 0u);
        fill(x);
    }
    for (auto &x : t) Wait(x);
    sim::StreamStats stats = dev->RenderStats();
    EXPECT_EQ(stats.underruns > 0, c.expectUnderruns) << stats.underruns;
    EXPECT_EQ(stats.overruns > 0, c.expectOverruns) << stats.overruns;
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftTest,
                         ::testing::Values(DriftCase{"FastDeviceNominalHost", 1000, false, true, false},
                                           DriftCase{"SlowDeviceNominalHost", -1000, false, false, true},
                                           DriftCase{"FastDeviceFeedbackHost", 1000, true, false, false},
                                           DriftCase{"SlowDeviceFeedbackHost", -1000, true, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct DsdCase {
    const char *name;
    uint32_t clockRate;
    uint32_t framesPerSecond;
};
void PrintTo(const DsdCase &c, std::ostream *os) { *os << c.name; }

class DsdRateTest : public StreamingTest, public ::testing::WithParamInterface<DsdCase> {};

TEST_P(DsdRateTest, DsdRatesStreamThirtyTwoBitsPerChannelFrame)
{
    auto dev = PlugProfile(sim::N2Profile::BulkSuperSpeed());
    Bytes none;
    ASSERT_EQ(ClassOrVendor(URB_FUNCTION_VENDOR_INTERFACE, false, kVendorRequestDsdMode, 1, dev->RenderInterface(), none),
              STATUS_SUCCESS);
    ASSERT_EQ(SetRate(GetParam().clockRate), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 3), STATUS_SUCCESS);
    EXPECT_TRUE(dev->DsdNative(dev->RenderInterface()));
    EXPECT_EQ(dev->RenderFormat().rate, GetParam().framesPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Rates, DsdRateTest,
                         ::testing::Values(DsdCase{"Dsd64", 2822400, 88200}, DsdCase{"Dsd128", 5644800, 176400},
                                           DsdCase{"Dsd256", 11289600, 352800}, DsdCase{"Pcm192k", 192000, 192000}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamingTest, PacketHeaderDeviceTakesOnlyTheCountedAudio)
{
    auto dev = PlugProfile(sim::N2Profile::IsoPacketHeader());
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 3), STATUS_SUCCESS);  // 32-bit stereo
    USBD_PIPE_INFORMATION out = Pipe(kRenderEndpoint);
    ASSERT_GE(out.MaximumPacketSize, 4u + 7 * 8);
    // 8 packets: 6 frames each, one with a header that lies.
    Transfer t;
    BuildIsoch(t, out, 8, 4 + 6 * 8, USBD_START_ISO_TRANSFER_ASAP, 0);
    std::vector<int32_t> sent;
    for (ULONG k = 0; k < 8; ++k) {
        uint8_t *p = t.data.data() + k * (4 + 6 * 8);
        uint32_t count = k == 5 ? 40 : 6 * 8;
        std::memcpy(p, &count, 4);
        for (int i = 0; i < 12; ++i) {
            int32_t v = int32_t(k * 100 + i);
            std::memcpy(p + 4 + i * 4, &v, 4);
            if (k != 5) sent.push_back(v);
        }
    }
    Start(t);
    ASSERT_EQ(Wait(t), STATUS_SUCCESS);
    auto decoded = dev->DecodeRender();
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].samples, sent);
    EXPECT_EQ(dev->RenderStats().malformed, 1u);
}

struct FeedbackCase {
    const char *name;
    standin::UsbSpeed speed;
    double ppm;
    ULONG packetBytes;
    uint32_t expected;  // 10.14 at full speed, 16.16 above
};
void PrintTo(const FeedbackCase &c, std::ostream *os) { *os << c.name; }

class FeedbackTest : public StreamingTest, public ::testing::WithParamInterface<FeedbackCase> {};

TEST_P(FeedbackTest, FeedbackEndpointReportsTheDriftedClock)
{
    const FeedbackCase &c = GetParam();
    sim::N2Profile p = sim::N2Profile::IsoRenderOnly(c.speed);
    p.driftPpm = c.ppm;
    auto dev = PlugProfile(p);
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION out = Pipe(kRenderEndpoint), fb = Pipe(kFeedbackEndpoint);
    ASSERT_EQ(ULONG(fb.PipeType), ULONG(UsbdPipeTypeIsochronous));

    // Render 8 ms of nominal packets while asking for 4 feedback packets.
    bool full = c.speed == standin::UsbSpeed::Full;
    ULONG perInterval = full ? 48 : 6, packets = full ? 8 : 64;
    Transfer data, feedback;
    BuildIsoch(data, out, packets, perInterval * 4, USBD_START_ISO_TRANSFER_ASAP, 0);
    BuildIsoch(feedback, fb, 4, fb.MaximumPacketSize, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, 0);
    Start(data);
    Start(feedback);
    ASSERT_EQ(Wait(data), STATUS_SUCCESS);
    ASSERT_EQ(Wait(feedback), STATUS_SUCCESS);
    auto &u = feedback.Urb()->UrbIsochronousTransfer;
    EXPECT_EQ(u.ErrorCount, 0u);
    for (ULONG k = 0; k < 4; ++k) {
        ASSERT_EQ(u.IsoPacket[k].Status, USBD_STATUS_SUCCESS);
        ASSERT_EQ(u.IsoPacket[k].Length, c.packetBytes);
        uint32_t v = 0;
        std::memcpy(&v, feedback.data.data() + u.IsoPacket[k].Offset, c.packetBytes);
        EXPECT_EQ(v, c.expected) << k;
    }
    EXPECT_EQ(dev->ReceivedCount(kRenderEndpoint), packets * perInterval * 4);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, FeedbackTest,
    ::testing::Values(FeedbackCase{"HighSpeedPlus100ppm", standin::UsbSpeed::High, 100, 4, 393255},   // 6.0006 x 65536
                      FeedbackCase{"HighSpeedNominal", standin::UsbSpeed::High, 0, 4, 393216},         // 6 x 65536
                      FeedbackCase{"FullSpeedPlus100ppm", standin::UsbSpeed::Full, 100, 3, 786511},   // 48.0048 x 16384
                      FeedbackCase{"FullSpeedMinus100ppm", standin::UsbSpeed::Full, -100, 3, 786353}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamingTest, IsochronousStartFramesFollowTheAsapAndExplicitRules)
{
    auto dev = PlugProfile(sim::N2Profile::IsoRenderOnly());
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION out = Pipe(kRenderEndpoint);

    // ASAP continues the stream: the second transfer starts where the first ends.
    Transfer a, b;
    BuildIsoch(a, out, 16, 24, USBD_START_ISO_TRANSFER_ASAP, 0);
    BuildIsoch(b, out, 8, 24, USBD_START_ISO_TRANSFER_ASAP, 0);
    Start(a);
    Start(b);
    ASSERT_EQ(Wait(a), STATUS_SUCCESS);
    ASSERT_EQ(Wait(b), STATUS_SUCCESS);
    ULONG s1 = a.Urb()->UrbIsochronousTransfer.StartFrame, s2 = b.Urb()->UrbIsochronousTransfer.StartFrame;
    EXPECT_EQ(s2, s1 + 2);

    // An explicit start frame is kept, and the transfer does not end before its frames went by.
    URB frameUrb{};
    frameUrb.UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    frameUrb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    ASSERT_EQ(Submit(&frameUrb), STATUS_SUCCESS);
    ULONG cf = frameUrb.UrbGetCurrentFrameNumber.FrameNumber;
    Transfer c;
    BuildIsoch(c, out, 8, 24, 0, cf + 20);
    Start(c);
    ASSERT_EQ(Wait(c), STATUS_SUCCESS);
    auto &cu = c.Urb()->UrbIsochronousTransfer;
    EXPECT_EQ(cu.StartFrame, cf + 20);
    EXPECT_EQ(cu.ErrorCount, 0u);
    for (ULONG k = 0; k < 8; ++k) EXPECT_EQ(cu.IsoPacket[k].Status, USBD_STATUS_SUCCESS);
    EXPECT_GE(standin::UsbCurrentFrame(pdo_), cf + 21);

    // A start frame already gone by: every packet is late and the request fails.
    cf = standin::UsbCurrentFrame(pdo_);
    Transfer late;
    BuildIsoch(late, out, 8, 24, 0, cf - 5);
    Start(late);
    EXPECT_EQ(Wait(late), STATUS_UNSUCCESSFUL);
    auto &lu = late.Urb()->UrbIsochronousTransfer;
    EXPECT_EQ(lu.Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(lu.ErrorCount, 8u);
    for (ULONG k = 0; k < 8; ++k) EXPECT_EQ(lu.IsoPacket[k].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);

    // Beyond the start-frame range: refused at once.
    Transfer far;
    BuildIsoch(far, out, 8, 24, 0, cf + 5000);
    Start(far);
    EXPECT_NE(Wait(far), STATUS_SUCCESS);
    EXPECT_EQ(far.Urb()->UrbIsochronousTransfer.Hdr.Status, USBD_STATUS_BAD_START_FRAME);

    // Above full speed a transfer covers whole frames: 12 microframes is not one.
    Transfer partial;
    BuildIsoch(partial, out, 12, 24, USBD_START_ISO_TRANSFER_ASAP, 0);
    Start(partial);
    EXPECT_EQ(Wait(partial), STATUS_INVALID_PARAMETER);

    // A packet longer than the endpoint carries is a bad request.
    Transfer big;
    BuildIsoch(big, out, 8, out.MaximumPacketSize + 1, USBD_START_ISO_TRANSFER_ASAP, 0);
    Start(big);
    EXPECT_EQ(Wait(big), STATUS_INVALID_PARAMETER);
}

TEST_F(StreamingTest, ImplicitFeedbackCapturePacketsFollowTheDeviceClock)
{
    sim::N2Profile p = sim::N2Profile::IsoImplicitFeedback();
    p.driftPpm = 1000;  // a fast clock: 48.048 frames per millisecond
    auto dev = PlugProfile(p);
    ASSERT_EQ(SelectInterface(dev->CaptureInterface(), 3), STATUS_SUCCESS);  // 32-bit
    USBD_PIPE_INFORMATION in = Pipe(kCaptureEndpoint);
    // Two transfers of 1000 microframes in flight keep the stream unbroken for one second.
    Transfer t[2];
    ULONG frames = 0;
    uint64_t frame = 0;
    bool exact = true;
    for (auto &x : t) {
        BuildIsoch(x, in, 1000, in.MaximumPacketSize, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, 0);
        Start(x);
    }
    for (int u = 0; u < 8; ++u) {
        Transfer &x = t[u % 2];
        ASSERT_EQ(Wait(x), STATUS_SUCCESS);
        auto &iso = x.Urb()->UrbIsochronousTransfer;
        for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
            ULONG n = iso.IsoPacket[k].Length / 8;
            EXPECT_TRUE(n == 6 || n == 7) << n;
            const auto *s = reinterpret_cast<const int32_t *>(x.data.data() + iso.IsoPacket[k].Offset);
            for (ULONG i = 0; i < n; ++i, ++frame)
                exact &= s[2 * i] == sim::N2Device::TestSample(frame, 0, 32) &&
                         s[2 * i + 1] == sim::N2Device::TestSample(frame, 1, 32);
            frames += n;
        }
        if (u < 6) {
            BuildIsoch(x, in, 1000, in.MaximumPacketSize, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, 0);
            Start(x);
        }
    }
    EXPECT_TRUE(exact) << "capture data is the known test signal";
    EXPECT_NEAR(double(frames), 48048.0, 2.0);
}

}  // namespace
}  // namespace simtest
