// Buffers, channels and streaming of the isochronous mode driver with a host that plays a counting
// signal and checks what it records, against a device fake paced at the buffer rate.
#include <gtest/gtest.h>

#include <cstring>

#include "avrt.h"
#include "iso_test_host.h"
#include "zel_asio_driver.h"

using namespace standin;

namespace {

class IsoStreamTest : public IsoDriverTest {
protected:
    IASIO *Ready(ULONG rate = 48000)
    {
        WriteSetting(SettingSamplingRate, rate);
        Plug(u"SN1", fake_);
        IASIO *asio = CreateDriver();
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        return asio;
    }
    // The render data as frames of the device's channels; leading silence skipped.
    static std::vector<std::vector<ULONG>> Frames(const std::vector<BYTE> &data, ULONG channels, bool skipSilence)
    {
        std::vector<std::vector<ULONG>> frames;
        size_t frameBytes = channels * 4;
        bool started = !skipSilence;
        for (size_t at = 0; at + frameBytes <= data.size(); at += frameBytes) {
            std::vector<ULONG> f(channels);
            std::memcpy(f.data(), data.data() + at, frameBytes);
            if (!started && f[0] == 0) continue;
            started = true;
            frames.push_back(f);
        }
        return frames;
    }
    // Frames n = 0, 1, 2 ... of the host's signal, in order, on the channels the host played.
    static int SignalErrors(const std::vector<std::vector<ULONG>> &frames, ULONG hostChannels)
    {
        int errors = 0;
        for (size_t n = 0; n < frames.size(); ++n)
            for (ULONG c = 0; c < hostChannels; ++c)
                if (frames[n][c] != TestHost::OutputValue((ULONG)n, c)) ++errors;
        return errors;
    }
};

TEST_F(IsoStreamTest, DuplexHostRecordsAndPlaysBitExactAtTheBufferRate)
{
    IASIO *asio = Ready();
    TestHost host;
    host.supportsTimeInfo = 1;
    host.engineVersion = 1;  // an engine before outputReady
    ASSERT_EQ(host.Create(asio, 2, 2, 512), ASE_OK);
    EXPECT_EQ(fake_->lastPrepare.frames, 512u);
    EXPECT_EQ(fake_->lastPrepare.captureOn, 1u);
    EXPECT_EQ(fake_->lastPrepare.renderOn, 1u);
    EXPECT_EQ(fake_->lastPrepare.percent, 22u) << "(512 - 64) * 100 / (2048 - 64)";
    DWORD streamThread = 0;
    host.onSwitch = [&](LONG) { streamThread = GetCurrentThreadId(); };
    ASSERT_EQ(asio->start(), ASE_OK);
    EXPECT_EQ(asio->start(), ASE_NotPresent) << "already running";
    Sleep(1000);
    int switches = host.switches.load();
    // 48000 Hz in halves of 512 frames: 93.75 a second.
    EXPECT_GE(switches, 85);
    EXPECT_LE(switches, 95);
    MmcssState mm = ThreadMmcss(streamThread);
    EXPECT_TRUE(mm.joined);
    EXPECT_EQ(mm.task, u"Pro Audio");
    EXPECT_EQ(mm.priority, (int)AVRT_PRIORITY_HIGH);
    EXPECT_EQ(host.timeInfoSwitches.load(), switches);
    EXPECT_EQ(host.lastTime.timeInfo.flags & 7u, 7u);
    EXPECT_EQ(host.lastTime.timeInfo.sampleRate, 48000.0);
    ASIOSamples pos;
    ASIOTimeStamp stamp;
    ASSERT_EQ(asio->getSamplePosition(&pos, &stamp), ASE_OK);
    EXPECT_EQ(pos.lo, (ULONG)host.switches.load() * 512u);
    EXPECT_NE(fake_->syncedPosition.load(), 0xFFFFFFFFu) << "positions synchronised after the first half";
    EXPECT_EQ(asio->stop(), ASE_OK);
    int after = host.switches.load();
    Sleep(200);
    EXPECT_EQ(host.switches.load(), after) << "no switch after stop";
    EXPECT_EQ(host.inputErrors.load(), 0);
    EXPECT_GT(host.lastInputFrame.load(), 0u);
    // An engine without outputReady has the half filled at a switch go out one switch later: one half
    // of silence first, then the host's signal unbroken.
    std::vector<BYTE> data = fake_->Rendered();
    ASSERT_GE(data.size(), (size_t)512 * 8 * 4);
    for (size_t i = 0; i < (size_t)512 * 8; ++i) ASSERT_EQ(data[i], 0) << "byte " << i;
    auto frames = Frames(data, 2, true);
    EXPECT_GE(frames.size(), (size_t)(after - 2) * 512);
    EXPECT_EQ(SignalErrors(frames, 2), 0);
    EXPECT_EQ(fake_->stops.load(), 1);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    EXPECT_EQ(fake_->unprepares.load(), 1);
    EXPECT_EQ(host.resets.load(), 0);
    asio->Release();
}

TEST_F(IsoStreamTest, HostWithOutputReadySendsEachHalfAtOnce)
{
    IASIO *asio = Ready();
    TestHost host;
    host.callOutputReady = true;
    ASSERT_EQ(host.Create(asio, 0, 2, 512), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    Sleep(300);
    EXPECT_EQ(asio->stop(), ASE_OK);
    auto frames = Frames(fake_->Rendered(), 2, false);
    ASSERT_GE(frames.size(), (size_t)512 * 10);
    EXPECT_EQ(SignalErrors(frames, 2), 0) << "no half of silence first";
    EXPECT_EQ(asio->outputReady(), ASE_OK) << "outside RUNNING: no effect";
    asio->disposeBuffers();
    asio->Release();
}

TEST_F(IsoStreamTest, RenderOnlyDeviceIsPacedByItsWritesAndStopsWithoutSpinning)
{
    fake_->defaultFormat = {2, 32, 0, 0};
    IASIO *asio = Ready();
    TestHost host;
    ASSERT_EQ(host.Create(asio, 0, 2, 512), ASE_OK);
    EXPECT_EQ(fake_->lastPrepare.captureOn, 0u);
    ASSERT_EQ(asio->start(), ASE_OK);
    Sleep(1000);
    int switches = host.switches.load();
    EXPECT_GE(switches, 85);
    EXPECT_LE(switches, 97);
    // The host stops from another thread while the device holds the writes: the loop waits on the
    // stop signal, not on a half that was never written again.
    fake_->stalled = true;
    Sleep(200);
    int stalled = host.switches.load();
    Sleep(1000);
    EXPECT_LE(host.switches.load(), stalled + 1) << "no switches while the device takes nothing";
    EXPECT_EQ(asio->stop(), ASE_OK);
    auto frames = Frames(fake_->Rendered(), 2, true);
    EXPECT_EQ(SignalErrors(frames, 2), 0);
    EXPECT_EQ(host.resets.load(), 0);
    asio->disposeBuffers();
    asio->Release();
}

TEST_F(IsoStreamTest, CreateBuffersChecksInTheirOrder)
{
    IASIO *asio = Ready(44100);
    TestHost host;
    struct Case {
        LONG size;
        ASIOError want;
    } sizes[] = {{512, ASE_OK}, {511, ASE_OK}, {64, ASE_OK}, {2048, ASE_OK}, {2049, ASE_InvalidMode}, {63, ASE_InvalidMode}};
    for (const Case &c : sizes) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(host.Create(asio, 2, 2, c.size), c.want);
        if (c.want == ASE_OK) {
            EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        }
    }
    ASIOBufferInfo twice[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 0, {}}};
    EXPECT_EQ(asio->createBuffers(twice, 2, 512, &host.callbacks), ASE_InvalidParameter);
    ASIOBufferInfo beyond[1] = {{ASIOTrue, 2, {}}};
    EXPECT_EQ(asio->createBuffers(beyond, 1, 512, &host.callbacks), ASE_InvalidParameter);
    ASIOBufferInfo five[5] = {};
    EXPECT_EQ(asio->createBuffers(five, 5, 512, &host.callbacks), ASE_InvalidParameter) << "more than all channels";
    EXPECT_EQ(asio->createBuffers(twice, 0, 512, &host.callbacks), ASE_InvalidParameter);
    EXPECT_EQ(asio->createBuffers(twice, 1, 512, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(asio->disposeBuffers(), ASE_NotPresent) << "every refusal left INITIALIZED";
    fake_->failCodes[IOCTL_ISO_PREPARE] = STATUS_DEVICE_BUSY;
    EXPECT_EQ(host.Create(asio, 2, 2, 512), ASE_HWMalfunction);
    fake_->failCodes.clear();
    // Channel information before and after, and the latencies of a device without a model row.
    ASIOChannelInfo info = {};
    info.channel = 1;
    info.isInput = ASIOFalse;
    ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOFalse);
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    EXPECT_STREQ(info.name, "KESTRAVO N-2 USB Audio Out 02");
    info.channel = 2;
    EXPECT_EQ(asio->getChannelInfo(&info), ASE_InvalidParameter);
    // The output adds the render offset of a session with both directions: 22 percent of the way
    // from one capture transfer (2 ms here: 90 frames at 44.1 kHz) and the late-DPC margin (2 ms and
    // one capture transfer more: 177 frames) to 16 ms (704 frames).
    LONG in = 0, out = 0;
    ASSERT_EQ(asio->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 512);
    EXPECT_EQ(out, 782 + 267 + 96);
    host.infos = {{ASIOFalse, 1, {}}, {ASIOTrue, 0, {}}};
    ASSERT_EQ(asio->createBuffers(host.infos.data(), 2, 512, &host.callbacks), ASE_OK);
    info.channel = 1;
    info.isInput = ASIOFalse;
    asio->getChannelInfo(&info);
    EXPECT_EQ(info.isActive, ASIOTrue);
    info.channel = 0;
    asio->getChannelInfo(&info);
    EXPECT_EQ(info.isActive, ASIOFalse);
    info.isInput = ASIOTrue;
    asio->getChannelInfo(&info);
    EXPECT_EQ(info.isActive, ASIOTrue);
    EXPECT_STREQ(info.name, "KESTRAVO N-2 USB Audio In 01");
    asio->disposeBuffers();
    ASSERT_EQ(asio->setSampleRate(48000), ASE_OK);
    asio->getLatencies(&in, &out);
    EXPECT_EQ(out, 806 + 289 + 105) << "97 + 192 to 768 frames at 48 kHz";
    asio->Release();
}

}  // namespace
