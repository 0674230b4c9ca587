// Sessions and Windows streams that really move data through the engine to the simulated device:
// the audio engine through WaveRT and an ASIO client from user mode (reads, writes, positions),
// checked sample for sample at the device.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "session_fixture.h"
#include "sim/engine/audio_engine.h"
#include "standin/machine.h"

using namespace standin;
using sim::AudioEngine;
using sim::EngineFormat;
using sim::EngineStreamStats;

namespace isotest {
namespace {

// How a stream of frames follows a known sequence: locked on its first non-silent frame, then frame
// after frame; silent frames after the lock are gaps, anything else a mismatch.
struct SequenceCheck {
    ULONGLONG first = ~0ull;  // sequence index of the first frame seen
    ULONGLONG matched = 0;
    ULONGLONG mismatched = 0;
    ULONGLONG gaps = 0;
    ULONGLONG firstMismatch = ~0ull;  // frame index in the stream
};

template <class Expected>
SequenceCheck FollowSequence(const std::vector<int32_t> &samples, ULONG channels, Expected expected,
                             ULONGLONG searchFrames = 20 * 48000, int32_t silence = 0)
{
    SequenceCheck c;
    ULONGLONG next = 0;
    bool locked = false, silent = false;
    auto same = [&](size_t i, ULONGLONG k) {
        for (ULONG ch = 0; ch < channels; ++ch)
            if (expected(k, ch) != samples[i + ch]) return false;
        return true;
    };
    for (size_t i = 0; i + channels <= samples.size(); i += channels) {
        bool zero = std::all_of(samples.begin() + i, samples.begin() + i + channels,
                                [silence](int32_t v) { return v == silence; });
        if (zero) {
            silent = true;
            continue;
        }
        if (!locked) {
            for (ULONGLONG k = 0; k < searchFrames && !locked; ++k)
                if (same(i, k)) {
                    locked = true;
                    next = c.first = k;
                }
            if (!locked) {
                if (!c.mismatched++) c.firstMismatch = i / channels;
                continue;
            }
        } else if (silent) {
            c.gaps++;
        }
        silent = false;
        if (same(i, next)) {
            c.matched++;
        } else if (!c.mismatched++) {
            c.firstMismatch = i / channels;
        }
        next++;
    }
    return c;
}

std::ostream &operator<<(std::ostream &o, const SequenceCheck &c)
{
    return o << "first " << c.first << ", matched " << c.matched << ", mismatched " << c.mismatched
             << " (first at frame " << c.firstMismatch << "), gaps " << c.gaps;
}

struct Lateness;

class StreamingTest : public SessionTest {
protected:
    // The client's render pattern: never 0, so the device's silence tells where it starts.
    static int32_t Pattern(ULONGLONG frame, ULONG channel) { return int32_t((frame * 2 + channel) * 2654435761u) | 1; }

    // What the device received, as frames of its render channels.
    static std::vector<int32_t> Rendered(const sim::N2Device &device, ULONG *deviceBits)
    {
        std::vector<int32_t> all;
        for (const auto &seg : device.DecodeRender()) {
            if (seg.format.bits) *deviceBits = seg.format.bits;
            all.insert(all.end(), seg.samples.begin(), seg.samples.end());
        }
        return all;
    }

    // The audio engine plays and records at once on `p` for `ms` at `rate`, `around` wrapping the
    // streaming (it calls its argument once): every frame it reads is the device's signal in order,
    // and render is reset `renderResets` times, capture never. Without a render reset every frame it
    // wrote reaches the device in order; with one, those before the loss do.
    void EngineDuplexSession(Plugged &p, ULONG rate, ULONG ms,
                             const std::function<void(const std::function<void()> &)> &around, ULONG renderResets = 0)
    {
        CUSBAudioAdapter *a = Adapter(p);
        const std::string digits = std::to_string(rate);
        const std::u16string reference = u"zelwave_" + std::u16string(digits.begin(), digits.end());
        EngineStreamStats out, in;
        NTSTATUS rendered = STATUS_UNSUCCESSFUL, recorded = STATUS_UNSUCCESSFUL;
        std::vector<int32_t> captured;
        ULONG captureBits = 0;
        ULONGLONG written = 0;
        Kernel([&] {
            AudioEngine render, capture;
            ASSERT_EQ(render.Open(KSPIN_DATAFLOW_IN, EngineFormat{rate, 2, 16, false}, 10, true, reference.c_str()),
                      STATUS_SUCCESS);
            ASSERT_EQ(capture.Open(KSPIN_DATAFLOW_OUT, EngineFormat{rate, 2, 16, false}, 10, true, reference.c_str()),
                      STATUS_SUCCESS);
            EXPECT_TRUE(render.Facts().unexpected.empty());
            EXPECT_TRUE(capture.Facts().unexpected.empty());
            ASSERT_EQ(render.Start(), STATUS_SUCCESS);
            ASSERT_EQ(capture.Start(), STATUS_SUCCESS);
            around([&] {
                ASSERT_EQ(capture.StartStreaming(ms), STATUS_SUCCESS);
                rendered = render.Stream(ms, &out);
                recorded = capture.WaitStreaming(&in);
            });
            captureBits = p.device->CaptureFormat().bits;
            EXPECT_EQ(render.Stop(), STATUS_SUCCESS);
            EXPECT_EQ(capture.Stop(), STATUS_SUCCESS);
            render.Close();
            capture.Close();
            captured = capture.Captured();
            written = render.FramesWritten();
        });
        if (HasFatalFailure()) return;
        EXPECT_EQ(rendered, STATUS_SUCCESS);
        EXPECT_EQ(recorded, STATUS_SUCCESS);
        EXPECT_EQ(a->RenderResets(), renderResets);
        EXPECT_EQ(a->CaptureResets(), 0u);
        const ULONG tenth = rate / 100;  // frames of 10 ms
        SequenceCheck played = CheckEngineRender(*p.device);
        EXPECT_EQ(played.first, 0u) << played;
        EXPECT_LE(played.matched, written);
        if (renderResets) {
            // Up to the loss, every frame in order.
            EXPECT_GT(played.matched, ULONGLONG(rate / 10)) << played;
        } else {
            EXPECT_EQ(out.glitches, 0u);
            EXPECT_EQ(in.glitches, 0u);
            EXPECT_EQ(played.mismatched, 0u) << played;
            EXPECT_EQ(played.gaps, 0u) << played;
            EXPECT_GE(played.matched + 3 * tenth, ULONGLONG(out.elapsed) * rate / 10000000) << played;
        }
        ASSERT_GE(captureBits, 16u);
        SequenceCheck check = CheckSignal(captured, 2, 16, captureBits);
        EXPECT_EQ(check.mismatched, 0u) << check;
        EXPECT_EQ(check.gaps, 0u) << check;
        EXPECT_GE(check.matched + 3 * tenth, ULONGLONG(in.elapsed) * rate / 10000000) << check;
    }

    // The engine's 16-bit pattern as the device holds it (Windows data mixed into silence).
    static SequenceCheck CheckEngineRender(const sim::N2Device &device)
    {
        ULONG deviceBits = 16;
        std::vector<int32_t> samples = Rendered(device, &deviceBits);
        return CheckEngineRender(samples, device.Profile().renderChannels, deviceBits);
    }
    static SequenceCheck CheckEngineRender(const std::vector<int32_t> &samples, ULONG channels, ULONG deviceBits)
    {
        return FollowSequence(samples, channels, [&](ULONGLONG k, ULONG ch) {
            return ch < 2 ? int32_t(uint32_t(AudioEngine::PatternSample(k, ch, 16)) << (deviceBits - 16)) : 0;
        });
    }

    // The device's test signal as the client reads it (`bits` wide, from `deviceBits`).
    static SequenceCheck CheckSignal(const std::vector<int32_t> &samples, ULONG channels, ULONG bits, ULONG deviceBits)
    {
        return FollowSequence(samples, channels, [&](ULONGLONG k, ULONG ch) {
            int32_t v = sim::N2Device::TestSample(k, ch, deviceBits);
            return bits >= deviceBits ? int32_t(uint32_t(v) << (bits - deviceBits)) : v >> (deviceBits - bits);
        });
    }

    // A started duplex ASIO client of stereo 32-bit frames: two reads in flight, ARM_CAPTURE, then per
    // buffer a completed read, a new read and a write of the pattern (GET_POSITION and SYNC_POSITION
    // after the first read). The reads stay in flight for the caller's STOP.
    // With `failed`, a request that fails ends the client instead of the test: its error is stored.
    // An ASIO duplex session at a rate: both directions, buffers of frames, no render percent.
    void StartSession(UserChannel &c, ULONG rate, ULONG frames)
    {
        ASSERT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(rate)), 0u);
        ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
        ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 1, 1, 0)), 0u);
        ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    }
    void EndSession(UserChannel &c, UserIo (&reads)[2])
    {
        ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
        for (UserIo &r : reads) r.Finish();
        ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
        ASSERT_EQ(c.Control(IOCTL_ISO_RELEASE), 0u);
        c.Close();
    }
    // What an ASIO duplex session under late DPCs came to: the client's first failed request (0 when
    // none failed), what it wrote and read, and the resets counted before STOP.
    struct AsioLateOutcome {
        DWORD told = 0;
        ULONGLONG written = 0;
        std::vector<int32_t> captured;
        ULONG renderResets = 0, captureResets = 0, resetsTold = 0;
    };
    // An ASIO duplex session of `frames`-frame buffers at `rate` on a started device: its client
    // streams half a second under `late`, the machine runs `settleMs` more, then the session ends.
    AsioLateOutcome LateAsioDuplex(Plugged &p, ULONG rate, ULONG frames, const Lateness &late, ULONG settleMs);
    void DuplexClient(UserChannel &c, ULONG frames, int buffers, UserIo (&reads)[2], ULONGLONG *written,
                      std::vector<int32_t> *captured = nullptr, DWORD *failed = nullptr)
    {
        const ULONG channels = 2, bytes = frames * 8;
        reads[0] = c.BeginRead(bytes);
        reads[1] = c.BeginRead(bytes);
        ASSERT_EQ(c.Control(IOCTL_ISO_ARM_CAPTURE), 0u);
        for (int i = 0; i < buffers; i++) {
            UserIo &r = reads[i % 2];
            DWORD error = r.Finish();
            if (failed && error) {
                *failed = error;
                return;
            }
            ASSERT_EQ(error, 0u) << "read " << i;
            ASSERT_EQ(r.bytes, bytes);
            if (captured) {
                const auto *s = reinterpret_cast<const int32_t *>(r.data.data());
                captured->insert(captured->end(), s, s + frames * channels);
            }
            r = c.BeginRead(bytes);
            if (i == 0) {
                ULONG position = c.Word(IOCTL_ISO_GET_POSITION);
                ASSERT_EQ(c.Control(IOCTL_ISO_SYNC_POSITION, Bytes(position)), 0u);
            }
            std::vector<uint8_t> out(bytes);
            auto *o = reinterpret_cast<int32_t *>(out.data());
            for (ULONG f = 0; f < frames; f++)
                for (ULONG ch = 0; ch < channels; ch++) o[f * channels + ch] = Pattern(*written + f, ch);
            IoResult w = c.Write(out);
            if (failed && w.error) {
                *failed = w.error;
                return;
            }
            ASSERT_EQ(w.error, 0u);
            // A client that may see a loss (`failed`) may find the render ring full between the loss
            // and the reset that tells it, when which of the two threads runs first is up to the host:
            // the write then takes less. What reached the device is checked frame by frame after.
            if (!failed) {
                EXPECT_EQ(w.bytes, bytes);
            }
            *written += frames;
        }
    }

    // A started render-only ASIO client: two writes of the pattern in flight, a new one as each
    // completes. The writes stay in flight for the caller's STOP.
    void RenderOnlyClient(UserChannel &c, ULONG frames, ULONG channels, int buffers, UserIo (&writes)[2],
                          ULONGLONG *written)
    {
        const ULONG bytes = frames * channels * 4;
        auto block = [&] {
            std::vector<uint8_t> b(bytes);
            auto *o = reinterpret_cast<int32_t *>(b.data());
            for (ULONG f = 0; f < frames; f++)
                for (ULONG ch = 0; ch < channels; ch++) o[f * channels + ch] = Pattern(*written + f, ch);
            *written += frames;
            return b;
        };
        writes[0] = c.BeginWrite(block());
        writes[1] = c.BeginWrite(block());
        for (int i = 0; i < buffers; i++) {
            UserIo &w = writes[i % 2];
            ASSERT_EQ(w.Finish(), 0u) << "write " << i;
            EXPECT_EQ(w.bytes, bytes);
            w = c.BeginWrite(block());
        }
    }

    // The audio engine's whole road on the device's endpoint, 16-bit stereo at 44.1 kHz.
    struct Played {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        EngineStreamStats stats;
        ULONGLONG framesWritten = 0;
        std::vector<int32_t> captured;
        ULONG captureBits = 0;  // the device's, while it streamed
        ULONG captureChannels = 0;
    };
    Played Play(const Plugged &p, const char16_t *reference, KSPIN_DATAFLOW flow, bool notify, ULONG ms)
    {
        Played r;
        Kernel([&] {
            AudioEngine engine;
            r.status = engine.Open(flow, EngineFormat{44100, 2, 16, false}, 10, notify, reference, p.instancePath);
            if (NT_SUCCESS(r.status)) r.status = engine.Start();
            if (NT_SUCCESS(r.status)) r.status = engine.Stream(ms, &r.stats);
            r.captureBits = p.device->CaptureFormat().bits;
            r.captureChannels = p.device->CaptureFormat().channels;
            NTSTATUS stopped = engine.Stop();
            if (NT_SUCCESS(r.status)) r.status = stopped;
            engine.Close();
            r.framesWritten = engine.FramesWritten();
            r.captured = engine.Captured();
        });
        return r;
    }

    // `lead`: frames the device may miss at the start (a capture-clocked tap drops what it pulls
    // before its first render completion).
    void ExpectRenderBitExact(Plugged &p, const char16_t *reference, bool notify, ULONG ms, ULONG lead)
    {
        Played played = Play(p, reference, KSPIN_DATAFLOW_IN, notify, ms);
        EXPECT_EQ(played.status, STATUS_SUCCESS);
        EXPECT_EQ(played.stats.glitches, 0u);
        EXPECT_EQ(played.stats.backwardMoves, 0u);
        if (notify) {
            EXPECT_GE(played.stats.wakeups, ms / 10 - 1) << "a notification every period";
        }
        ULONGLONG elapsedFrames = ULONGLONG(played.stats.elapsed) * 44100 / 10000000;
        EXPECT_NEAR(double(played.stats.positionBytes), double(elapsedFrames) * 4, 442.0 * 4)
            << "the position moves with the data";
        SequenceCheck check = CheckEngineRender(*p.device);
        EXPECT_LE(check.first, lead) << "the device plays from the first frame the engine wrote on";
        EXPECT_EQ(check.mismatched, 0u) << check;
        EXPECT_EQ(check.gaps, 0u) << check;
        EXPECT_GE(check.matched + 3 * 441, elapsedFrames) << check;
        EXPECT_LE(check.matched, played.framesWritten);
        EXPECT_EQ(p.device->RenderStats().malformed, 0u);
    }
};

TEST_F(StreamingTest, TheAudioEnginePlaysBitExactThroughEachIsochronousProfile)
{
    // Without a capture interface the tap fills each render transfer as it leaves; with one, render
    // follows capture. Either way the device plays from the engine's first frame: a capture-clocked
    // tap is not pulled before the first render completion primes it.
    const ULONG direct = 0, captureClocked = 0;
    struct Case {
        const char *name;
        sim::N2Profile profile;
        const char16_t *reference;
        bool notify;
        ULONG lead;
        ULONG ms = 1000;  // a hundred periods; one row runs long
    } cases[] = {
        {"render only, events", sim::N2Profile::IsoRenderOnly(), u"zelwave", true, direct},
        {"render only, polled", sim::N2Profile::IsoRenderOnly(), u"zelwave", false, direct},
        {"render only full speed, events", sim::N2Profile::IsoRenderOnly(UsbSpeed::Full), u"zelwave", true, direct},
        {"packet header, events", sim::N2Profile::IsoPacketHeader(), u"zelwave", true, direct},
        {"duplex, events", sim::N2Profile::IsoDuplex(), u"zelwave_44100", true, captureClocked},
        {"duplex, polled", sim::N2Profile::IsoDuplex(), u"zelwave_44100", false, captureClocked},
        {"duplex, events, 10 s", sim::N2Profile::IsoDuplex(), u"zelwave_44100", true, captureClocked, 10000},
        {"duplex full speed, polled", sim::N2Profile::IsoDuplex(UsbSpeed::Full), u"zelwave_44100", false, captureClocked},
        {"implicit feedback, events", sim::N2Profile::IsoImplicitFeedback(), u"zelwave_44100", true, captureClocked},
        {"implicit feedback, polled", sim::N2Profile::IsoImplicitFeedback(), u"zelwave_44100", false, captureClocked},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        Plugged &p = Plug(k.profile);
        ASSERT_TRUE(Started(p));
        ExpectRenderBitExact(p, k.reference, k.notify, k.ms, k.lead);
        Unplug(p);
    }
}

sim::N2Profile FourChannelCapture()
{
    sim::N2Profile p = sim::N2Profile::IsoDuplex();
    p.captureChannels = 4;
    return p;
}

TEST_F(StreamingTest, TheAudioEngineRecordsTheDeviceSignalBitExact)
{
    struct Case {
        const char *name;
        sim::N2Profile profile;
        bool notify;
    } cases[] = {
        {"duplex, events", sim::N2Profile::IsoDuplex(), true},
        {"duplex, polled", sim::N2Profile::IsoDuplex(), false},
        {"duplex full speed, events", sim::N2Profile::IsoDuplex(UsbSpeed::Full), true},
        {"implicit feedback, events", sim::N2Profile::IsoImplicitFeedback(), true},
        // No alternate carries stereo: the device streams four channels in 32-bit slots and the
        // client gets the upper 16 bits of the first two.
        {"four-channel capture, converted", FourChannelCapture(), true},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        Plugged &p = Plug(k.profile);
        ASSERT_TRUE(Started(p));
        Played played = Play(p, u"zelwave_44100", KSPIN_DATAFLOW_OUT, k.notify, 2000);
        if (k.profile.captureChannels == 4) {
            EXPECT_EQ(played.captureBits, 32u);
            EXPECT_EQ(played.captureChannels, 4u);
        }
        EXPECT_EQ(played.status, STATUS_SUCCESS);
        ASSERT_GE(played.captureBits, 16u);
        EXPECT_EQ(played.stats.glitches, 0u);
        EXPECT_EQ(played.stats.backwardMoves, 0u);
        ULONGLONG elapsedFrames = ULONGLONG(played.stats.elapsed) * 44100 / 10000000;
        EXPECT_NEAR(double(played.stats.positionBytes), double(elapsedFrames) * 4, 442.0 * 4);
        SequenceCheck check = CheckSignal(played.captured, 2, 16, played.captureBits);
        EXPECT_EQ(check.mismatched, 0u) << check;
        EXPECT_EQ(check.gaps, 0u) << check;
        EXPECT_GE(check.matched + 3 * 441, elapsedFrames) << check;
        Unplug(p);
    }
}

TEST_F(StreamingTest, AnAsioSessionPlaysAndRecordsBitExactForTenSeconds)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    UserChannel c = Open(p);
    const ULONG frames = 256, channels = 2;
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 1, 1, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    UserIo reads[2];
    std::vector<int32_t> captured;
    ULONGLONG written = 0;
    DuplexClient(c, frames, 10 * 44100 / frames, reads, &written, &captured);
    if (HasFatalFailure()) return;
    EXPECT_GT(c.Word(IOCTL_ISO_GET_POSITION), 9u * 44100) << "the position counts the frames moved";
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    for (UserIo &r : reads) EXPECT_EQ(r.Finish(), (DWORD)ERROR_OPERATION_ABORTED);
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_RELEASE), 0u);

    // Capture: the device's test signal in its own format, in order, without a gap.
    SequenceCheck in = CheckSignal(captured, channels, 32, 32);
    EXPECT_EQ(in.mismatched, 0u) << in;
    EXPECT_EQ(in.gaps, 0u) << in;
    EXPECT_GE(in.matched, 9u * 44100) << in;

    // Render: what was written arrives at the device from its first frame, in order; the last
    // buffers written may still sit in the ring when STOP comes.
    ULONG deviceBits = 32;
    SequenceCheck out = FollowSequence(Rendered(*p.device, &deviceBits), channels, Pattern);
    EXPECT_EQ(out.first, 0u) << out;
    EXPECT_EQ(out.mismatched, 0u) << out;
    EXPECT_EQ(out.gaps, 0u) << out;
    EXPECT_GE(out.matched + 3 * frames, written) << out;
}

TEST_F(StreamingTest, ARenderOnlySessionFeedsTheDeviceThroughItsWorker)
{
    Plugged &p = Plug(sim::N2Profile::IsoRenderOnly());
    ASSERT_TRUE(Started(p));
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(ULONG(48000))), 0u);
    std::vector<uint8_t> answer;
    IsoFormatInfo info = {48000, 0, 0, 0, 0};
    ASSERT_EQ(c.Control(IOCTL_ISO_QUERY_FORMAT, Bytes(info), sizeof(info), &answer), 0u);
    std::memcpy(&info, answer.data(), sizeof(info));
    ASSERT_EQ(info.renderBits, 32u);
    const ULONG frames = 128, channels = info.renderChannels;
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 0, 1, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    ULONGLONG written = 0;
    UserIo writes[2];
    RenderOnlyClient(c, frames, channels, 5 * 48000 / frames, writes, &written);
    if (HasFatalFailure()) return;
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    for (UserIo &w : writes) w.Finish();
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);

    // What was still queued or in the ring at STOP need not have arrived.
    ULONG deviceBits = 32;
    SequenceCheck out = FollowSequence(Rendered(*p.device, &deviceBits), channels, Pattern);
    EXPECT_EQ(out.first, 0u) << out;
    EXPECT_EQ(out.mismatched, 0u) << out;
    EXPECT_EQ(out.gaps, 0u) << out;
    EXPECT_GE(out.matched + 4 * frames + 3 * 48 * 4 * 3, written) << out;
}

TEST_F(StreamingTest, AnAsioCaptureSessionAndAWindowsRenderStreamRunTogether)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    NTSTATUS played = STATUS_UNSUCCESSFUL;
    EngineStreamStats stats;
    AudioEngine engine;
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 16, false}, 10, true, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    PKTHREAD windows = StartThread("audio engine", [&] { played = engine.Stream(3000, &stats); });
    Sleep(200);
    UserChannel c = Open(p);
    const ULONG frames = 256, bytes = frames * 8;
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    // The Windows stream holds render; the session takes capture only.
    EXPECT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 1, 1, 0)), (DWORD)ERROR_BUSY);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 1, 0, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_ARM_CAPTURE), 0u);
    std::vector<int32_t> captured;
    for (int i = 0; i < 2 * 44100 / int(frames); i++) {
        IoResult r = c.Read(bytes);
        ASSERT_EQ(r.error, 0u) << "read " << i;
        const auto *s = reinterpret_cast<const int32_t *>(r.data.data());
        captured.insert(captured.end(), s, s + frames * 2);
    }
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    JoinThread(windows);
    RunOnThread("engine stop", [&] {
        EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();
    });
    EXPECT_EQ(played, STATUS_SUCCESS);
    EXPECT_EQ(stats.glitches, 0u);
    // The session's capture is the device's signal without a gap, and the Windows stream played on
    // bit-exact beside it.
    SequenceCheck in = CheckSignal(captured, 2, 32, 32);
    EXPECT_EQ(in.mismatched, 0u) << in;
    EXPECT_EQ(in.gaps, 0u) << in;
    EXPECT_GE(in.matched, 44100u) << in;
    SequenceCheck out = CheckEngineRender(*p.device);
    EXPECT_EQ(out.mismatched, 0u) << out;
    EXPECT_EQ(out.gaps, 0u) << out;
    EXPECT_GE(out.matched, 2u * 44100) << out;
}

// Native DSD runs the device at the DSD rate divided by 32: the client sends that rate, the session
// carries one 32-bit word of DSD bits per channel and frame, and the words reach the device as they
// were written (copied, never mixed), after DSD silence (0x96), never after zeros.
TEST_F(StreamingTest, NativeDsdSessionsCarryTheirWordsUnchangedAtTheRateDividedBy32)
{
    struct DsdCase {
        const char *name;
        sim::N2Profile profile;
        ULONG dsdRate;
        bool capture;
    };
    auto dsd = [](sim::N2Profile p) {
        p.dsdNative = true;
        return p;
    };
    const DsdCase cases[] = {
        {"DSD64, explicit feedback", dsd(sim::N2Profile::IsoRenderOnly()), 2822400, false},
        {"DSD256, explicit feedback", dsd(sim::N2Profile::IsoRenderOnly()), 11289600, false},
        {"DSD64, full speed", dsd(sim::N2Profile::IsoRenderOnly(standin::UsbSpeed::Full)), 2822400, false},
        {"DSD64, no feedback (frame pattern, packet headers)", dsd(sim::N2Profile::IsoPacketHeader()), 2822400, false},
        {"DSD128, capture-paced, render only", dsd(sim::N2Profile::IsoDuplex()), 5644800, false},
        {"DSD128, capture-paced, duplex", dsd(sim::N2Profile::IsoDuplex()), 5644800, true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Plugged &p = Plug(t.profile);
        ASSERT_TRUE(Started(p));
        UserChannel c = Open(p);
        ASSERT_EQ(c.Word(IOCTL_ISO_GET_DSD_SUPPORT), 1u);
        const ULONG rate = t.dsdRate / 32;
        ASSERT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(rate)), 0u);
        std::vector<uint8_t> answer;
        IsoFormatInfo info = {rate, 0, 0, 0, 0};
        ASSERT_EQ(c.Control(IOCTL_ISO_QUERY_FORMAT, Bytes(info), sizeof(info), &answer), 0u);
        std::memcpy(&info, answer.data(), sizeof(info));
        ASSERT_EQ(info.renderBits, 32u) << "a DSD word per channel needs 4-byte slots";
        const ULONG frames = 512, channels = info.renderChannels, bytes = frames * channels * 4;
        ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
        ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, t.capture ? 1 : 0, 1, 0, 1)), 0u);
        EXPECT_EQ(DsdMode(p), 1);
        ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
        EXPECT_EQ(p.device->RenderFormat().rate, rate) << "the device runs at the DSD rate / 32";
        ULONGLONG written = 0;
        auto block = [&] {
            std::vector<uint8_t> b(bytes);
            auto *o = reinterpret_cast<int32_t *>(b.data());
            for (ULONG f = 0; f < frames; f++)
                for (ULONG ch = 0; ch < channels; ch++) o[f * channels + ch] = Pattern(written + f, ch);
            written += frames;
            return b;
        };
        const ULONG buffers = rate / frames;  // a second
        std::vector<int32_t> captured;
        if (t.capture) {
            ASSERT_EQ(info.captureBits, 32u);
            const ULONG inBytes = frames * info.captureChannels * 4;
            UserIo reads[2] = {c.BeginRead(inBytes), c.BeginRead(inBytes)};
            ASSERT_EQ(c.Control(IOCTL_ISO_ARM_CAPTURE), 0u);
            for (ULONG i = 0; i < buffers; i++) {
                UserIo &r = reads[i % 2];
                ASSERT_EQ(r.Finish(), 0u) << "read " << i;
                const auto *w = reinterpret_cast<const int32_t *>(r.data.data());
                captured.insert(captured.end(), w, w + frames * info.captureChannels);
                r = c.BeginRead(inBytes);
                ASSERT_EQ(c.Write(block()).error, 0u) << "write " << i;
            }
            ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
            for (UserIo &r : reads) r.Finish();
        } else {
            UserIo writes[2] = {c.BeginWrite(block()), c.BeginWrite(block())};
            for (ULONG i = 0; i < buffers; i++) {
                UserIo &w = writes[i % 2];
                ASSERT_EQ(w.Finish(), 0u) << "write " << i;
                w = c.BeginWrite(block());
            }
            ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
            for (UserIo &w : writes) w.Finish();
        }
        ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
        EXPECT_EQ(DsdMode(p), 0) << "back to PCM";
        ASSERT_EQ(c.Control(IOCTL_ISO_RELEASE), 0u);
        c.Close();

        std::vector<int32_t> device;
        for (const auto &seg : p.device->DecodeRender()) {
            EXPECT_EQ(seg.format.rate, rate);
            device.insert(device.end(), seg.samples.begin(), seg.samples.end());
        }
        const int32_t dsdSilence = int32_t(0x96969696u);
        auto first = std::find_if(device.begin(), device.end(), [&](int32_t v) { return v != dsdSilence; });
        ASSERT_NE(first, device.end()) << "no word arrived";
        SequenceCheck out = FollowSequence(device, channels, Pattern, rate, dsdSilence);
        // A duplex session's render ring is timed by the capture side: what the tap pulls before
        // the first render completion (up to a transfer beyond the ring's silent prefill) is dropped.
        EXPECT_LE(out.first, t.capture ? ULONGLONG(rate) * 8 / 1000 : 0) << out;
        EXPECT_EQ(out.mismatched, 0u) << out;
        EXPECT_EQ(out.gaps, 0u) << out;
        EXPECT_GE(out.matched + 4 * frames + ULONGLONG(rate) * 8 * 3 / 1000, written) << out;
        if (t.capture) {
            // Captured words are the device's, in order, without a gap.
            SequenceCheck in = CheckSignal(captured, info.captureChannels, 32, 32);
            EXPECT_EQ(in.mismatched, 0u) << in;
            EXPECT_EQ(in.gaps, 0u) << in;
            EXPECT_GE(in.matched, ULONGLONG(rate) * 9 / 10) << in;
        }
        Unplug(p);
    }
}

// A device whose widest slots are 3 bytes cannot carry a DSD word per channel: the session prepares
// (the device switches to DSD and back) but does not start, and nothing is sent.
TEST_F(StreamingTest, NativeDsdWithoutFourByteSlotsDoesNotStart)
{
    sim::N2Profile profile = sim::N2Profile::IsoRenderOnly();
    profile.dsdNative = true;
    profile.formats = {{16, 2}, {24, 3}};
    Plugged &p = Plug(profile);
    ASSERT_TRUE(Started(p));
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(ULONG(2822400 / 32))), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(512, 0, 1, 0, 1)), 0u);
    EXPECT_EQ(DsdMode(p), 1);
    EXPECT_EQ(c.Control(IOCTL_ISO_START), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(p.device->AlternateSetting(p.device->RenderInterface()), 0) << "render closed again";
    // Still prepared: a write is refused as from a session that does not run, UNPREPARE works.
    EXPECT_EQ(c.Write(std::vector<uint8_t>(64)).error, (DWORD)ERROR_GEN_FAILURE);
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    EXPECT_EQ(DsdMode(p), 0);
    ASSERT_EQ(c.Control(IOCTL_ISO_RELEASE), 0u);
}

// The device loses its streaming alternate settings while it sleeps: a stream that was running
// stays silent after the wake until its client stops and starts it again, and then it plays on.
// Meanwhile the render thread cannot make feedback requests (no feedback pipe at zero bandwidth):
// it must rest between its resets rather than spin, or the stop never returns.
TEST_F(StreamingTest, AfterSleepAndWakeAWindowsStreamStartedAgainPlaysBitExact)
{
    for (bool systemSleep : {false, true}) {
        SCOPED_TRACE(systemSleep ? "system sleep" : "device power");
        Plugged &p = Plug(sim::N2Profile::IsoRenderOnly());
        ASSERT_TRUE(Started(p));
        size_t before = 0;
        EngineStreamStats first, asleep, again;
        ULONGLONG elapsedFrames = 0;
        Kernel([&] {
            AudioEngine engine;
            ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 16, false}, 10, true, u"zelwave"),
                      STATUS_SUCCESS);
            ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
            ASSERT_EQ(engine.Stream(300, &first), STATUS_SUCCESS);
            if (systemSleep) {
                ASSERT_EQ(ThePnpManager().Suspend(), STATUS_SUCCESS);
                ASSERT_EQ(ThePnpManager().Resume(), STATUS_SUCCESS);
            } else {
                ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
                ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
            }
            EXPECT_EQ(engine.Stream(200, &asleep), STATUS_SUCCESS);
            EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
            engine.Close();
            for (const auto &seg : p.device->DecodeRender()) before += seg.samples.size();
            // A new stream from its first frame.
            AudioEngine next;
            ASSERT_EQ(next.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 16, false}, 10, true, u"zelwave"),
                      STATUS_SUCCESS);
            ASSERT_EQ(next.Start(), STATUS_SUCCESS);
            EXPECT_EQ(next.Stream(1000, &again), STATUS_SUCCESS);
            EXPECT_EQ(next.Stop(), STATUS_SUCCESS);
            next.Close();
            elapsedFrames = ULONGLONG(again.elapsed) * 44100 / 10000000;
        });
        EXPECT_GT(first.positionBytes, 0u);
        EXPECT_EQ(asleep.backwardMoves, 0u);
        EXPECT_EQ(again.glitches, 0u);
        EXPECT_NEAR(double(again.positionBytes), double(elapsedFrames) * 4, 442.0 * 4);
        ULONG deviceBits = 16;
        std::vector<int32_t> all = Rendered(*p.device, &deviceBits);
        ASSERT_LE(before, all.size());
        std::vector<int32_t> after(all.begin() + before, all.end());
        SequenceCheck check = FollowSequence(after, 2, [&](ULONGLONG k, ULONG ch) {
            return int32_t(uint32_t(AudioEngine::PatternSample(k, ch, 16)) << (deviceBits - 16));
        });
        EXPECT_EQ(check.first, 0u) << check;
        EXPECT_EQ(check.mismatched, 0u) << check;
        EXPECT_EQ(check.gaps, 0u) << check;
        EXPECT_GE(check.matched + 3 * 441, elapsedFrames) << check;
        Unplug(p);
    }
}

// The same for an ASIO render-only session.
TEST_F(StreamingTest, AfterSleepAndWakeARenderOnlySessionStartedAgainPlaysBitExact)
{
    Plugged &p = Plug(sim::N2Profile::IsoRenderOnly());
    ASSERT_TRUE(Started(p));
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(ULONG(48000))), 0u);
    const ULONG frames = 128, channels = 2, bytes = frames * channels * 4;
    ULONGLONG written = 0;
    auto block = [&] {
        std::vector<uint8_t> b(bytes);
        auto *o = reinterpret_cast<int32_t *>(b.data());
        for (ULONG f = 0; f < frames; f++)
            for (ULONG ch = 0; ch < channels; ch++) o[f * channels + ch] = Pattern(written + f, ch);
        written += frames;
        return b;
    };
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 0, 1, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    for (int i = 0; i < 100; i++) ASSERT_EQ(c.Write(block()).error, 0u) << "write " << i;
    ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    // Nothing drains the ring any more: a write waits until the session stops.
    UserIo waiting[4] = {c.BeginWrite(block()), c.BeginWrite(block()), c.BeginWrite(block()), c.BeginWrite(block())};
    Sleep(100);
    EXPECT_TRUE(waiting[3].Pending());
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    for (UserIo &w : waiting) {
        DWORD e = w.Finish();
        EXPECT_TRUE(e == 0 || e == ERROR_OPERATION_ABORTED) << e;
    }
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    size_t before = 0;
    for (const auto &seg : p.device->DecodeRender()) before += seg.samples.size();

    // Prepared and started again, the session plays from its first frame on.
    written = 0;
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 0, 1, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    for (int i = 0; i < 2 * 48000 / int(frames); i++) ASSERT_EQ(c.Write(block()).error, 0u) << "write " << i;
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    ULONG deviceBits = 32;
    std::vector<int32_t> all = Rendered(*p.device, &deviceBits);
    ASSERT_LE(before, all.size());
    SequenceCheck out = FollowSequence(std::vector<int32_t>(all.begin() + before, all.end()), channels, Pattern);
    EXPECT_EQ(out.first, 0u) << out;
    EXPECT_EQ(out.mismatched, 0u) << out;
    EXPECT_EQ(out.gaps, 0u) << out;
    EXPECT_GE(out.matched + 4 * frames + 3 * 48 * 4 * 3, written) << out;
}

// A duplex session learns of the lost stream through its reset flag and is prepared again.
TEST_F(StreamingTest, AfterSleepAndWakeADuplexSessionAsksToBePreparedAgainAndThenRecords)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    UserChannel c = Open(p);
    const ULONG frames = 256, bytes = frames * 8;
    std::vector<uint8_t> out(bytes, 0);
    auto run = [&](int buffers, std::vector<int32_t> *captured) {
        ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 1, 1, 0)), 0u);
        ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
        ASSERT_EQ(c.Control(IOCTL_ISO_ARM_CAPTURE), 0u);
        for (int i = 0; i < buffers; i++) {
            IoResult r = c.Read(bytes);
            ASSERT_EQ(r.error, 0u) << "read " << i;
            const auto *s = reinterpret_cast<const int32_t *>(r.data.data());
            if (captured) captured->insert(captured->end(), s, s + frames * 2);
            ASSERT_EQ(c.Write(out).error, 0u) << "write " << i;
        }
    };
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    run(50, nullptr);
    UserIo pending = c.BeginRead(bytes);
    ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(pending.Finish(), (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_EQ(c.Word(IOCTL_ISO_GET_RESET_FLAG), 1u);
    EXPECT_EQ(c.Read(bytes).error, (DWORD)ERROR_DEVICE_REINITIALIZATION_NEEDED);
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    std::vector<int32_t> captured;
    run(2 * 44100 / int(frames), &captured);
    EXPECT_EQ(c.Word(IOCTL_ISO_GET_RESET_FLAG), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    SequenceCheck in = CheckSignal(captured, 2, 32, 32);
    EXPECT_EQ(in.mismatched, 0u) << in;
    EXPECT_EQ(in.gaps, 0u) << in;
    EXPECT_GE(in.matched, 44100u) << in;
}

TEST_F(StreamingTest, RemovalWhileAWindowsStreamAndAnAsioSessionMoveDataEndsBoth)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    NTSTATUS streamed = STATUS_UNSUCCESSFUL;
    EngineStreamStats stats;
    AudioEngine engine;
    ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 16, false}, 10, true, u"zelwave_44100"),
              STATUS_SUCCESS);
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    PKTHREAD windows = StartThread("audio engine", [&] { streamed = engine.Stream(1500, &stats); });
    UserChannel c = Open(p);
    const ULONG frames = 256, bytes = frames * 8;
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 1, 0, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_ARM_CAPTURE), 0u);
    for (int i = 0; i < 50; i++) ASSERT_EQ(c.Read(bytes).error, 0u) << "read " << i;
    UserIo reads[2] = {c.BeginRead(bytes), c.BeginRead(bytes)};
    ThePnpManager().Unplug(p.pdo);
    ThePnpManager().WaitForNotifications();
    // Queued reads end; the channel answers no more, but the handle still closes.
    for (UserIo &r : reads) {
        DWORD e = r.Finish();
        EXPECT_TRUE(e == 0 || e == ERROR_OPERATION_ABORTED) << e;
    }
    EXPECT_EQ(c.Read(bytes).error, (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(c.Control(IOCTL_ISO_STOP), (DWORD)ERROR_ACCESS_DENIED);
    c.Close();
    // The Windows stream runs out its time against a device that is gone and stops.
    JoinThread(windows);
    EXPECT_EQ(streamed, STATUS_SUCCESS);
    RunOnThread("engine stop", [&] {
        engine.Stop();
        engine.Close();
    });
    p.pdo = nullptr;
    UsbWaitForRemovals();
}

// Windows' engine renders and records on one duplex device at once, from its own process: the
// device receives exactly what the engine wrote and the engine reads exactly what the device sent.
TEST_F(StreamingTest, TheAudioEngineRendersAndRecordsAtOnceBitExact)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    EngineDuplexSession(p, 44100, 2000, [](const std::function<void()> &stream) { stream(); });
    Unplug(p);
}

// The machine sleeps and wakes while the engine's thread streams: nothing fails or hangs, and the
// endpoint plays bit exact for the next stream.
TEST_F(StreamingTest, TheMachineSleepingWhileTheAudioEngineStreamsLeavesAWorkingEndpoint)
{
    Plugged &p = Plug(sim::N2Profile::IsoRenderOnly());
    ASSERT_TRUE(Started(p));
    size_t before = 0;
    EngineStreamStats across, again;
    NTSTATUS streamed = STATUS_UNSUCCESSFUL;
    sim::PositionReadStats reads;
    Kernel([&] {
        AudioEngine engine;
        ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 16, false}, 10, true, u"zelwave"),
                  STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(engine.StartPositionReader(), STATUS_SUCCESS);
        ASSERT_EQ(engine.StartStreaming(1000), STATUS_SUCCESS);
        LARGE_INTEGER t = RelativeMs(300);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        ASSERT_EQ(ThePnpManager().Sleep(), STATUS_SUCCESS);
        t = RelativeMs(200);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        ASSERT_EQ(ThePnpManager().Wake(), STATUS_SUCCESS);
        streamed = engine.WaitStreaming(&across);
        reads = engine.StopPositionReader();
        EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
        engine.Close();
        for (const auto &seg : p.device->DecodeRender()) before += seg.samples.size();
        AudioEngine next;
        ASSERT_EQ(next.Open(KSPIN_DATAFLOW_IN, EngineFormat{44100, 2, 16, false}, 10, true, u"zelwave"),
                  STATUS_SUCCESS);
        ASSERT_EQ(next.Start(), STATUS_SUCCESS);
        EXPECT_EQ(next.Stream(1000, &again), STATUS_SUCCESS);
        EXPECT_EQ(next.Stop(), STATUS_SUCCESS);
        next.Close();
    });
    EXPECT_EQ(streamed, STATUS_SUCCESS);
    EXPECT_EQ(across.backwardMoves, 0u);
    EXPECT_EQ(reads.backwardMoves, 0u);
    EXPECT_EQ(again.glitches, 0u);
    ULONG deviceBits = 16;
    std::vector<int32_t> all = Rendered(*p.device, &deviceBits);
    ASSERT_LE(before, all.size());
    std::vector<int32_t> after(all.begin() + before, all.end());
    SequenceCheck check = FollowSequence(after, 2, [&](ULONGLONG k, ULONG ch) {
        return int32_t(uint32_t(AudioEngine::PatternSample(k, ch, 16)) << (deviceBits - 16));
    });
    EXPECT_EQ(check.first, 0u) << check;
    EXPECT_EQ(check.mismatched, 0u) << check;
    EXPECT_EQ(check.gaps, 0u) << check;
    EXPECT_GE(check.matched + 3 * 441, ULONGLONG(again.elapsed) * 44100 / 10000000) << check;
    Unplug(p);
}

// The engine's process ends while it streams: the kernel closes its handles, the driver lets the
// pin and its buffer go, and the next engine gets the endpoint.
TEST_F(StreamingTest, TheAudioEngineProcessEndingMidStreamFreesThePinForTheNextEngine)
{
    for (KSPIN_DATAFLOW flow : {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT}) {
        SCOPED_TRACE(flow == KSPIN_DATAFLOW_OUT ? "capture" : "render");
        Plugged &p = Plug(sim::N2Profile::IsoDuplex());
        ASSERT_TRUE(Started(p));
        Kernel([&] {
            const int64_t mappings = IoLiveCounts().mappings;
            {
                AudioEngine engine;
                ASSERT_EQ(engine.Open(flow, EngineFormat{44100, 2, 16, false}, 10, true, u"zelwave_44100"),
                          STATUS_SUCCESS);
                ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
                ASSERT_EQ(engine.StartPositionReader(), STATUS_SUCCESS);
                ASSERT_EQ(engine.StartStreaming(5000), STATUS_SUCCESS);
                LARGE_INTEGER t = RelativeMs(300);
                KeDelayExecutionThread(KernelMode, FALSE, &t);
                engine.EndProcess();
                EXPECT_EQ(engine.WaitStreaming(nullptr), STATUS_PROCESS_IS_TERMINATING);
                EXPECT_EQ(IoLiveCounts().mappings, mappings) << "the buffer's view and mapping are gone";
                engine.StopPositionReader();
                engine.Close();
            }
            AudioEngine next;
            ASSERT_EQ(next.Open(flow, EngineFormat{44100, 2, 16, false}, 10, true, u"zelwave_44100"), STATUS_SUCCESS);
            ASSERT_EQ(next.Start(), STATUS_SUCCESS);
            EngineStreamStats stats;
            EXPECT_EQ(next.Stream(300, &stats), STATUS_SUCCESS);
            EXPECT_GT(stats.positionBytes, 0u);
            EXPECT_EQ(next.Stop(), STATUS_SUCCESS);
            next.Close();
        });
        Unplug(p);
    }
}

// A duplex session of an ASIO client through the channel under every render tuning the key admits
// ("param1" ms per render transfer, "param2" transfers in flight): every frame the client wrote reaches
// the device once, in order, at the offset's either end and in between, from several start phases.
class DuplexTuningTest : public StreamingTest, public ::testing::WithParamInterface<ULONG> {
protected:
    struct Run {
        ULONG percent;
        LONGLONG phase;  // 100 ns units waited before START, so the chains start at another point of a frame
    };
    void PlayDuplex(const sim::N2Profile &profile, ULONG renderMs, ULONG inFlight, const Run &run)
    {
        sim::install::IsoOptions options;
        options.tuning[0] = renderMs;
        options.tuning[1] = inFlight;
        Reinstall(options);
        Plugged &p = Plug(profile);
        ASSERT_TRUE(Started(p));
        UserChannel c = Open(p);
        const ULONG frames = 128, channels = 2;
        ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
        ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 1, 1, run.percent)), 0u);
        Kernel([&] {
            LARGE_INTEGER t;
            t.QuadPart = -run.phase;
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        });
        ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
        UserIo reads[2];
        ULONGLONG written = 0;
        DuplexClient(c, frames, 44100 / 2 / frames, reads, &written);
        if (HasFatalFailure()) return;
        CUSBAudioAdapter *a = Adapter(p);
        EXPECT_EQ(a->RenderResets(), 0u);
        EXPECT_EQ(a->CaptureResets(), 0u);
        EndSession(c, reads);
        if (HasFatalFailure()) return;
        ULONG deviceBits = 32;
        SequenceCheck out = FollowSequence(Rendered(*p.device, &deviceBits), channels, Pattern);
        // The tap drops what it pulls before the first render completion after the ring was armed: at
        // most a render transfer and two capture transfers of frames, the ring's silence first.
        const ULONG lead = (renderMs + 2) * 45;
        EXPECT_LE(out.first, lead) << out;
        EXPECT_EQ(out.mismatched, 0u) << out;
        EXPECT_EQ(out.gaps, 0u) << out;
        // What the ring and the queued transfers still held at STOP need not have arrived.
        EXPECT_GE(out.matched + lead + 3 * frames + 2 * 45 * 16, written) << out;
        Unplug(p);
    }
};

TEST_P(DuplexTuningTest, EveryClientFrameReachesTheDevice)
{
    const ULONG renderMs = GetParam();
    const Run runs[] = {{0, 0}, {100, 3750}, {50, 11250}, {100, 6250}};
    // Other devices in fewer runs: at full speed a packet is a whole frame; with implicit feedback the
    // render transfers are sized from capture.
    const struct {
        const char *name;
        sim::N2Profile profile;
        size_t runs;
    } devices[] = {{"high speed", sim::N2Profile::IsoDuplex(), 4},
                   {"full speed", sim::N2Profile::IsoDuplex(UsbSpeed::Full), 2},
                   {"implicit feedback", sim::N2Profile::IsoImplicitFeedback(), 1}};
    for (const auto &device : devices)
        for (ULONG inFlight = 2; inFlight <= 8; inFlight++)
            for (size_t i = 0; i < device.runs; i++) {
                const Run &run = runs[device.runs == 4 ? i : 3 - i];
                SCOPED_TRACE(::testing::Message() << device.name << ", param1 " << renderMs << ", param2 " << inFlight
                                                  << ", percent " << run.percent << ", phase " << run.phase);
                PlayDuplex(device.profile, renderMs, inFlight, run);
                if (HasFatalFailure()) return;
            }
}

INSTANTIATE_TEST_SUITE_P(RenderMs, DuplexTuningTest, ::testing::Range(ULONG(1), ULONG(9)),
                         [](const ::testing::TestParamInfo<ULONG> &info) {
                             return "param1_" + std::to_string(info.param);
                         });

// One render completion reported late, by less than the gap check's limit: render goes on, and the
// capture-clocked ASIO tap keeps mixing at its offset ahead of the oldest queued transfer. While the
// lateness and the offset's lead fit within the transfers queued behind the late one, every frame the
// client wrote reaches the device, in order, and the session runs on; beyond that the frames that
// found no transfer are lost, and the session is reset so that the client is told.
TEST_F(StreamingTest, ALateRenderCompletionInADuplexSessionLosesNoFrameOrTellsTheClient)
{
    struct Row {
        ULONG percent, lateMs;
        bool mayTell;  // the lead (up to 16 ms at 100) and the lateness pass the 56 ms queued behind it
    } rows[] = {{0, 20, false}, {0, 50, false}, {50, 20, false}, {50, 50, true}, {100, 30, false}, {100, 50, true}};
    const struct {
        const char *name;
        sim::N2Profile profile;
    } devices[] = {{"high speed", sim::N2Profile::IsoDuplex()},
                   {"implicit feedback", sim::N2Profile::IsoImplicitFeedback()}};
    const ULONG frames = 64;  // the smallest ASIO buffer: the ASIO driver sends percent 0 with it
    for (const auto &device : devices)
        for (ULONG rate : {44100u, 48000u})
            for (const Row &k : rows) {
                SCOPED_TRACE(::testing::Message() << device.name << ", " << rate << " Hz, percent " << k.percent
                                                  << ", " << k.lateMs << " ms late");
                Plugged &p = Plug(device.profile);
                ASSERT_TRUE(Started(p));
                CUSBAudioAdapter *a = Adapter(p);
                ASSERT_EQ(a->Tuning().RenderMs * a->Tuning().RenderInFlight, 64u);
                UserChannel c = Open(p);
                ASSERT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(rate)), 0u);
                ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
                ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(frames, 1, 1, k.percent)), 0u);
                ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
                // The late completion a quarter second in, then 0.35 s more: several times the lateness
                // and the 56 ms queued behind it.
                PKTHREAD late = StartThread("late", [&] {
                    LARGE_INTEGER t = RelativeMs(250);
                    KeDelayExecutionThread(KernelMode, FALSE, &t);
                    p.device->LagNext(sim::n2::kRenderEndpoint, LONGLONG(k.lateMs) * 10000);
                });
                UserIo reads[2];
                ULONGLONG written = 0;
                DWORD told = 0;
                DuplexClient(c, frames, int(rate * 6 / 10 / frames), reads, &written, nullptr, &told);
                JoinThread(late);
                if (HasFatalFailure()) return;
                ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
                for (UserIo &r : reads) r.Finish();
                ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
                ASSERT_EQ(c.Control(IOCTL_ISO_RELEASE), 0u);
                c.Close();
                if (told) {
                    EXPECT_TRUE(k.mayTell) << "the session was reset for a lateness it can take";
                    EXPECT_TRUE(told == ERROR_DEVICE_REINITIALIZATION_NEEDED || told == ERROR_OPERATION_ABORTED)
                        << told;
                    // One loss: one reset, told once.
                    EXPECT_EQ(a->RenderResets(), 1u);
                    EXPECT_EQ(a->Session().ResetsTold(), 1u);
                } else {
                    ULONG deviceBits = 32;
                    SequenceCheck out = FollowSequence(Rendered(*p.device, &deviceBits), 2, Pattern);
                    EXPECT_EQ(out.mismatched, 0u) << out;
                    EXPECT_EQ(out.gaps, 0u) << out;
                    // As in a session without faults: the tap's start, and what the ring and the queued
                    // transfers still held at STOP.
                    const ULONG lead = (8 + 2) * 45;
                    EXPECT_LE(out.first, lead) << out;
                    EXPECT_GE(out.matched + lead + 3 * frames + 2 * 45 * 16, written) << out;
                    EXPECT_EQ(a->RenderResets(), 0u);
                    EXPECT_EQ(a->Session().ResetsTold(), 0u);
                }
                Unplug(p);
            }
}

// Holds some of one adapter's completion DPCs on entry, in virtual time, as a processor busy with
// another driver's DPC or interrupt holds them on Windows: a seeded choice of one DPC in `oneIn`, each
// held `late` (100 ns, to the half millisecond of the finest timer) before its routine runs, on one
// processor at a time: the other goes on. A machine thread times the hold and keeps the clock still
// until the DPC goes on.
// Which of the drawn DPCs are held: with `captureOnly` only the capture DPC's (the adapter's first DPC
// to run, as capture starts before render), none before `after` (interrupt time, 100 ns), and at most
// `most` of them.
struct HeldDpcChoice {
    bool captureOnly = false;
    LONGLONG after = 0;
    ULONG most = ~0u;
};

class HeldDpcs {
public:
    using Only = HeldDpcChoice;
    HeldDpcs(PVOID adapter, uint32_t seed, uint32_t oneIn, LONGLONG late, const Only &only = {})
        : state_(std::make_shared<State>())
    {
        state_->adapter = adapter;
        state_->seed = seed ? seed : 1;
        state_->oneIn = oneIn;
        state_->late = late;
        state_->only = only;
        KeInitializeEvent(&state_->request, SynchronizationEvent, FALSE);
        KeInitializeEvent(&state_->stop, NotificationEvent, FALSE);
        std::shared_ptr<State> state = state_;
        timer_ = StartThread("late DPCs", [state] { state->Time(); });
        // The hook keeps the state: a call in progress may outlast this object.
        standin::OnDpcRoutine(
            [state](PKDPC dpc, PVOID context, bool entering) { state->OnDpc(dpc, context, entering); });
    }
    ~HeldDpcs()
    {
        state_->stopping = true;
        standin::OnDpcRoutine(nullptr);
        KeSetEvent(&state_->stop, IO_NO_INCREMENT, FALSE);
        JoinThread(timer_);
    }
    ULONG Held() const { return state_->held; }
    bool Stuck() const { return state_->stuck; }

private:
    struct State {
        PVOID adapter = nullptr;
        Only only;
        std::atomic<PKDPC> first{nullptr};
        std::mutex lock;
        uint32_t seed = 1;
        uint32_t oneIn = 1;
        LONGLONG late = 0;
        KEVENT request, stop;
        bool holding = false;
        std::atomic<bool> release{false}, stopping{false}, stuck{false};
        std::atomic<ULONG> held{0};

        void OnDpc(PKDPC dpc, PVOID context, bool entering)
        {
            if (!entering || context != adapter || stopping || stuck) return;
            PKDPC none = nullptr;
            if (!first.compare_exchange_strong(none, dpc) && only.captureOnly && none != dpc) return;
            if (LONGLONG(KeQueryInterruptTime()) < only.after || held >= only.most) return;
            {
                std::lock_guard<std::mutex> g(lock);
                seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                if (seed % oneIn || holding) return;
                holding = true;
            }
            held++;
            KeSetEvent(&request, IO_NO_INCREMENT, FALSE);
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            {
                OutsideWait outside;
                while (!release && !stopping) {
                    if (std::chrono::steady_clock::now() > bound) {
                        stuck = true;  // the hold never ended: the test fails instead of hanging
                        break;
                    }
                    std::this_thread::yield();
                }
            }
            // Taken: the timer sees the DPC go on (a next hold may have begun by the time it looks).
            release = false;
            std::lock_guard<std::mutex> g(lock);
            holding = false;
        }

        void Time()
        {
            ExSetTimerResolution(5000, TRUE);
            PVOID objects[2] = {&stop, &request};
            while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
                   STATUS_WAIT_0 + 1) {
                LARGE_INTEGER t;
                t.QuadPart = -late;
                KeDelayExecutionThread(KernelMode, FALSE, &t);
                release = true;
                // Virtual time stands still until the DPC goes on (one let go by the end takes nothing).
                const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (release && !stopping && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
            }
            ExSetTimerResolution(0, FALSE);
        }
    };
    std::shared_ptr<State> state_;
    PKTHREAD timer_ = nullptr;
};

// The lateness of a run: one DPC in `oneIn` held `late` on entry (HeldDpcs), or the stand-in's seeded
// lateness, a `share` of DPCs, timer ticks and completion passes starting up to `late` late; neither:
// punctual. With `captureOnceAfter`, one capture DPC alone is held, that long (100 ns) into the run.
struct Lateness {
    uint32_t oneIn;
    double share;
    LONGLONG late;  // 100 ns
    LONGLONG captureOnceAfter = 0;
};
std::ostream &operator<<(std::ostream &o, const Lateness &k)
{
    if (k.captureOnceAfter)
        return o << "one capture DPC held " << k.late / 10 << " us, " << k.captureOnceAfter / 10000 << " ms in";
    if (k.oneIn) return o << "one DPC in " << k.oneIn << " " << k.late / 10 << " us late";
    if (k.share == 0) return o << "punctual";
    return o << k.share * 100 << "% of DPCs, ticks and completions up to " << k.late / 10 << " us late";
}

class LateRun {
public:
    LateRun(PVOID adapter, const Lateness &k) : once_(k.captureOnceAfter != 0)
    {
        if (k.oneIn) {
            HeldDpcChoice only;
            if (once_)
                only = {.captureOnly = true,
                        .after = LONGLONG(KeQueryInterruptTime()) + k.captureOnceAfter,
                        .most = 1};
            held_ = std::make_unique<HeldDpcs>(adapter, 61, k.oneIn, k.late, only);
        } else if (k.share != 0) {
            seeded_ = true;
            standin::SetLateness(
                {.seed = 61, .dpcs = k.share, .ticks = k.share, .completions = k.share, .upTo = k.late});
        }
    }
    ~LateRun()
    {
        if (seeded_) standin::SetLateness({});
    }
    // What was to be late was, and every hold ended.
    void Check()
    {
        if (held_) {
            if (once_)
                EXPECT_EQ(held_->Held(), 1u);
            else
                EXPECT_GT(held_->Held(), 0u);
            EXPECT_FALSE(held_->Stuck()) << "a held DPC was never let go";
        } else if (seeded_) {
            EXPECT_GT(standin::LateDpcs().dpcs, 0u);
        }
    }

private:
    std::unique_ptr<HeldDpcs> held_;
    bool once_ = false, seeded_ = false;
};

StreamingTest::AsioLateOutcome StreamingTest::LateAsioDuplex(Plugged &p, ULONG rate, ULONG frames, const Lateness &late,
                                                             ULONG settleMs)
{
    AsioLateOutcome r;
    CUSBAudioAdapter *a = Adapter(p);
    UserChannel c = Open(p);
    StartSession(c, rate, frames);
    if (HasFatalFailure()) return r;
    UserIo reads[2];
    {
        LateRun run(a, late);
        DuplexClient(c, frames, int(rate / 2 / frames), reads, &r.written, &r.captured, &r.told);
        run.Check();
    }
    if (HasFatalFailure()) return r;
    if (settleMs) Run(settleMs);
    r.renderResets = a->RenderResets();
    r.captureResets = a->CaptureResets();
    r.resetsTold = a->Session().ResetsTold();
    EndSession(c, reads);
    return r;
}

// An ASIO duplex session while completion DPCs start late, as they do now and then on a loaded
// machine (a capture completion handled after render moved on, several handled at once before the
// client could answer them): every frame the client wrote reaches the device once and in order, and
// nothing is reset. At 44.1 kHz the render packets carry their extra frames first, so what is sent
// runs ahead of the clock within a transfer.
TEST_F(StreamingTest, LateCompletionDpcsInADuplexSessionLoseNoFrame)
{
    const struct {
        const char *name;
        sim::N2Profile profile;
    } devices[] = {{"high speed", sim::N2Profile::IsoDuplex()},
                   {"implicit feedback", sim::N2Profile::IsoImplicitFeedback()}};
    const struct {
        ULONG rate;
        Lateness late;
    } rows[] = {{44100, {100, 0, 10000}}, {44100, {3, 0, 10000}}, {44100, {3, 0, 20000}}, {48000, {3, 0, 20000}},
                {44100, {0, 0.3, 20000}}, {48000, {0, 0.3, 20000}}, {96000, {0, 0.3, 20000}}, {384000, {0, 0.3, 20000}}};
    for (const auto &device : devices)
        for (const auto &k : rows) {
            SCOPED_TRACE(::testing::Message() << device.name << ", " << k.rate << " Hz, " << k.late);
            // The smallest buffers the ASIO driver offers: a millisecond and more.
            const ULONG frames = k.rate <= 48000 ? 64 : k.rate / 1000 * 2;
            Plugged &p = Plug(device.profile);
            ASSERT_TRUE(Started(p));
            AsioLateOutcome r = LateAsioDuplex(p, k.rate, frames, k.late, 0);
            if (HasFatalFailure()) return;
            EXPECT_EQ(r.told, 0u);
            EXPECT_EQ(r.renderResets, 0u);
            EXPECT_EQ(r.captureResets, 0u);
            EXPECT_EQ(r.resetsTold, 0u);
            const ULONGLONG written = r.written;
            const std::vector<int32_t> &captured = r.captured;
            // At the device: every frame written, in order, but for the tap's start and what the ring
            // and the queued transfers still held at STOP.
            const ULONG perMs = k.rate / 1000 + 1;
            ULONG deviceBits = 32;
            SequenceCheck out = FollowSequence(Rendered(*p.device, &deviceBits), 2, Pattern, 20 * k.rate);
            EXPECT_EQ(out.mismatched, 0u) << out;
            EXPECT_EQ(out.gaps, 0u) << out;
            EXPECT_LE(out.first, (8 + 2) * perMs) << out;
            EXPECT_GE(out.matched + (8 + 2) * perMs + 3 * frames + 2 * perMs * 16, written) << out;
            // At the client: the device's signal, in order.
            SequenceCheck in = CheckSignal(captured, 2, 32, 32);
            EXPECT_EQ(in.mismatched, 0u) << in;
            EXPECT_EQ(in.gaps, 0u) << in;
            EXPECT_GE(in.matched + 2 * frames, ULONGLONG(k.rate / 2 / frames - 1) * frames) << in;
            Unplug(p);
        }
}

// The resets one fault needs. The tests below let the machine run on after the client's first failed
// request, as long as a render reset with its rest and capture count takes, before STOP: a second
// reset or tell of the one event would show.
struct OnceTold {
    ULONG renderResets, captureResets;
};

// One capture completion DPC of an ASIO duplex session held past the render offset's margin for late
// DPCs: the client frames due meanwhile cannot reach their places, which the controller has read by
// then. The loss is told once (one render reset, the session told once), and what reached the device
// before it is the client's sequence, in order. Held longer than the capture transfers in flight, the
// capture stream stalls as well, which resets capture too: still one tell.
TEST_F(StreamingTest, ACaptureDpcHeldPastTheMarginLosesFramesToldOnce)
{
    const struct {
        const char *name;
        sim::N2Profile profile;
        ULONG rate;
        LONGLONG lateMs;
        OnceTold expected;
    } rows[] = {{"high speed", sim::N2Profile::IsoDuplex(), 44100, 4, {1, 0}},
                {"high speed", sim::N2Profile::IsoDuplex(), 44100, 6, {1, 0}},
                {"high speed", sim::N2Profile::IsoDuplex(), 48000, 6, {1, 0}},
                {"implicit feedback", sim::N2Profile::IsoImplicitFeedback(), 44100, 6, {1, 0}},
                {"high speed", sim::N2Profile::IsoDuplex(), 44100, 10, {1, 1}}};
    const ULONG frames = 64;
    for (const auto &k : rows) {
        SCOPED_TRACE(::testing::Message() << k.name << ", " << k.rate << " Hz, " << k.lateMs << " ms");
        Plugged &p = Plug(k.profile);
        ASSERT_TRUE(Started(p));
        AsioLateOutcome r = LateAsioDuplex(p, k.rate, frames, {1, 0, k.lateMs * 10000, 200 * 10000}, 300);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(r.told == ERROR_DEVICE_REINITIALIZATION_NEEDED || r.told == ERROR_OPERATION_ABORTED) << r.told;
        EXPECT_EQ(r.renderResets, k.expected.renderResets);
        EXPECT_EQ(r.captureResets, k.expected.captureResets);
        EXPECT_EQ(r.resetsTold, 1u);
        // Up to the loss, every frame in order.
        ULONG deviceBits = 32;
        SequenceCheck out = FollowSequence(Rendered(*p.device, &deviceBits), 2, Pattern);
        EXPECT_LE(out.first, (8 + 2) * (k.rate / 1000 + 1)) << out;
        EXPECT_GT(out.matched, ULONGLONG(k.rate / 10)) << out;
        Unplug(p);
    }
}

// A failed capture transfer in an ASIO duplex session resets capture, and render along with it: one
// event, each direction reset once, the session told once.
TEST_F(StreamingTest, ACaptureResetInADuplexSessionIsToldOnce)
{
    const struct {
        const char *name;
        sim::N2Profile profile;
    } devices[] = {{"high speed", sim::N2Profile::IsoDuplex()},
                   {"implicit feedback", sim::N2Profile::IsoImplicitFeedback()}};
    const ULONG frames = 64, rate = 44100;
    for (const auto &device : devices) {
        SCOPED_TRACE(device.name);
        Plugged &p = Plug(device.profile);
        ASSERT_TRUE(Started(p));
        CUSBAudioAdapter *a = Adapter(p);
        UserChannel c = Open(p);
        StartSession(c, rate, frames);
        if (HasFatalFailure()) return;
        PKTHREAD fault = StartThread("fault", [&] {
            LARGE_INTEGER t = RelativeMs(200);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            p.device->FailTransfers(sim::n2::kCaptureEndpoint, USBD_STATUS_XACT_ERROR);
        });
        UserIo reads[2];
        ULONGLONG written = 0;
        DWORD told = 0;
        DuplexClient(c, frames, int(rate / 2 / frames), reads, &written, nullptr, &told);
        JoinThread(fault);
        if (HasFatalFailure()) return;
        Run(300);
        EXPECT_TRUE(told == ERROR_DEVICE_REINITIALIZATION_NEEDED || told == ERROR_OPERATION_ABORTED) << told;
        EXPECT_EQ(a->CaptureResets(), 1u);
        EXPECT_EQ(a->RenderResets(), 1u);
        EXPECT_EQ(a->Session().ResetsTold(), 1u);
        EndSession(c, reads);
        if (HasFatalFailure()) return;
        Unplug(p);
    }
}

// The audio engine playing and recording at once while completion DPCs start late: every frame it
// wrote reaches the device in order, and every frame it reads is the device's signal in order.
TEST_F(StreamingTest, LateCompletionDpcsInAWindowsDuplexStreamLoseNoFrame)
{
    const Lateness seeded = {0, 0.3, 20000};
    for (ULONG rate : {44100u, 48000u, 96000u, 384000u}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz, " << seeded);
        Plugged &p = Plug(sim::N2Profile::IsoDuplex(), {{u"SampleRate", rate}});
        ASSERT_TRUE(Started(p));
        CUSBAudioAdapter *a = Adapter(p);
        EngineDuplexSession(p, rate, 500, [&](const std::function<void()> &stream) {
            LateRun late(a, seeded);
            stream();
            late.Check();
        });
        if (HasFatalFailure()) return;
        Unplug(p);
    }
}

// The audio engine playing and recording at once while capture completion DPCs start late: within
// the render offset's margin for late DPCs nothing is lost and render is never reset. One held past
// it leaves the client frames due meanwhile without their places, which the controller has read by
// then: the loss resets render, once, instead of playing on with a hole nobody knows of.
TEST_F(StreamingTest, AWindowsDuplexStreamResetsRenderOnceForFramesLostToALateCaptureDpc)
{
    const struct {
        ULONG rate;
        Lateness late;
        ULONG renderResets;
    } rows[] = {{44100, {0, 0, 0}, 0},
                {44100, {3, 0, 20000}, 0},
                // 7 ms: past the lead of a tap with the engine's 20 ms buffer, short of the capture
                // transfers in flight (a longer hold stalls capture, which resets capture as well).
                {44100, {1, 0, 70000, 200 * 10000}, 1},
                {48000, {1, 0, 70000, 200 * 10000}, 1}};
    for (const auto &k : rows) {
        SCOPED_TRACE(::testing::Message() << k.rate << " Hz, " << k.late);
        Plugged &p = Plug(sim::N2Profile::IsoDuplex(), {{u"SampleRate", k.rate}});
        ASSERT_TRUE(Started(p));
        CUSBAudioAdapter *a = Adapter(p);
        EngineDuplexSession(
            p, k.rate, 500,
            [&](const std::function<void()> &stream) {
                LateRun late(a, k.late);
                stream();
                late.Check();
            },
            k.renderResets);
        if (HasFatalFailure()) return;
        Unplug(p);
    }
}

// ---- devices served at once ----

// Each device streams with the tuning values its own start read. A second N-2 plugged while the
// first streams, render only (which shortens its render transfers) or duplex (which raises its
// transfers in flight), changes nothing for the first: not the session that runs, not the next one.
class TwoDeviceTest : public StreamingTest {
protected:
    enum class Client { Asio, Windows };
    // What the first device's engine built for its render transfers while it streamed.
    struct RenderTransfers {
        ULONG maxBytes = 0;
        ULONG records = 0;
    };
    struct Session {
        ULONGLONG written = 0;
        ULONGLONG elapsedFrames = 0;  // Windows: the running time the engine measured
        RenderTransfers transfers;
    };
    static constexpr ULONG kRate = 44100, kFrames = 256, kPlugAtMs = 270;

    // One session of `client` on the device, `ms` long; `second`, when given, is plugged kPlugAtMs
    // into it. The device's render log grows by what it received.
    Session Stream(Plugged &p, Client client, ULONG ms, const sim::N2Profile *second, Plugged **plugged)
    {
        Session s;
        CUSBAudioAdapter *a = Adapter(p);
        auto plug = [&] {
            LARGE_INTEGER t = RelativeMs(kPlugAtMs);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            *plugged = &Plug(*second);
        };
        if (client == Client::Windows) {
            Kernel([&] {
                AudioEngine engine;
                ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, EngineFormat{kRate, 2, 16, false}, 10, true, u"",
                                      p.instancePath),
                          STATUS_SUCCESS);
                ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
                s.transfers = {a->MaxTransferBytes(kIsoRender), a->RenderRecords()};
                ASSERT_EQ(engine.StartStreaming(ms), STATUS_SUCCESS);
                if (second) plug();
                EngineStreamStats stats;
                EXPECT_EQ(engine.WaitStreaming(&stats), STATUS_SUCCESS);
                EXPECT_EQ(stats.glitches, 0u);
                EXPECT_EQ(engine.Stop(), STATUS_SUCCESS);
                engine.Close();
                s.written = engine.FramesWritten();
                s.elapsedFrames = ULONGLONG(stats.elapsed) * kRate / 10000000;
            });
            return s;
        }
        const bool duplex = p.device->Profile().capture;
        UserChannel c = Open(p);
        EXPECT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(ULONG(kRate))), 0u);
        std::vector<uint8_t> answer;
        IsoFormatInfo info = {kRate, 0, 0, 0, 0};
        EXPECT_EQ(c.Control(IOCTL_ISO_QUERY_FORMAT, Bytes(info), sizeof(info), &answer), 0u);
        if (answer.size() == sizeof(info)) std::memcpy(&info, answer.data(), sizeof(info));
        EXPECT_EQ(info.renderChannels, 2u);
        EXPECT_EQ(info.renderBits, 32u);
        EXPECT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
        EXPECT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(kFrames, duplex ? 1 : 0, 1, 0)), 0u);
        EXPECT_EQ(c.Control(IOCTL_ISO_START), 0u);
        s.transfers = {a->MaxTransferBytes(kIsoRender), a->RenderRecords()};
        PKTHREAD plugger = second ? StartThread("plug", plug) : nullptr;
        UserIo requests[2];
        const int buffers = int(ULONGLONG(ms) * kRate / 1000 / kFrames);
        if (duplex)
            DuplexClient(c, kFrames, buffers, requests, &s.written);
        else
            RenderOnlyClient(c, kFrames, 2, buffers, requests, &s.written);
        EXPECT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
        for (UserIo &r : requests) r.Finish();
        EXPECT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
        EXPECT_EQ(c.Control(IOCTL_ISO_RELEASE), 0u);
        c.Close();
        if (plugger) JoinThread(plugger);
        return s;
    }

    // Every frame of the session reached the device once, in order, from its first on.
    static void ExpectEveryFrame(Client client, bool duplex, const std::vector<int32_t> &samples, ULONG deviceBits,
                                 const Session &s)
    {
        if (client == Client::Windows) {
            SequenceCheck check = CheckEngineRender(samples, 2, deviceBits);
            EXPECT_EQ(check.first, 0u) << check;
            EXPECT_EQ(check.mismatched, 0u) << check;
            EXPECT_EQ(check.gaps, 0u) << check;
            EXPECT_GE(check.matched + 3 * 441, s.elapsedFrames) << check;
            EXPECT_LE(check.matched, s.written) << check;
            return;
        }
        SequenceCheck check = FollowSequence(samples, 2, Pattern);
        // A capture-clocked tap drops what it pulls before its first render completion: a render
        // transfer and two capture transfers at most. What the ring and the queued transfers still
        // held at STOP need not have arrived.
        const ULONG lead = duplex ? (8 + 2) * 45 : 0;
        EXPECT_LE(check.first, lead) << check;
        EXPECT_EQ(check.mismatched, 0u) << check;
        EXPECT_EQ(check.gaps, 0u) << check;
        EXPECT_GE(check.matched + lead + 4 * kFrames + 2 * 45 * 16, s.written) << check;
    }
};

TEST_F(TwoDeviceTest, ASecondDevicePluggedWhileTheFirstStreamsChangesNothingForTheFirst)
{
    auto second = [](sim::N2Profile p) {
        p.serial = u"N2SIM0002";
        return p;
    };
    const struct {
        const char *name;
        sim::N2Profile first, second;
        ULONG renderMs, inFlight;  // "param1", "param2" in the key; 0: not written
    } cases[] = {
        {"duplex, then render only", sim::N2Profile::IsoDuplex(), second(sim::N2Profile::IsoRenderOnly()), 0, 0},
        {"duplex, then duplex", sim::N2Profile::IsoDuplex(), second(sim::N2Profile::IsoDuplex()), 0, 0},
        {"render only, then duplex", sim::N2Profile::IsoRenderOnly(), second(sim::N2Profile::IsoDuplex()), 0, 0},
        // The duplex device raises its transfers in flight to 4; the render-only device keeps 2.
        {"duplex with param1 1 and param2 2, then render only", sim::N2Profile::IsoDuplex(),
         second(sim::N2Profile::IsoRenderOnly()), 1, 2},
    };
    for (const auto &k : cases)
        for (Client client : {Client::Asio, Client::Windows}) {
            SCOPED_TRACE(::testing::Message() << k.name << (client == Client::Asio ? ", ASIO" : ", Windows"));
            sim::install::IsoOptions options;
            options.tuning[0] = k.renderMs;
            options.tuning[1] = k.inFlight;
            Reinstall(options);
            Plugged &first = Plug(k.first);
            ASSERT_TRUE(Started(first));
            const bool duplex = k.first.capture;
            Plugged *plugged = nullptr;
            Session into = Stream(first, client, 1200, &k.second, &plugged);
            ASSERT_NE(plugged, nullptr);
            EXPECT_TRUE(Started(*plugged));
            ULONG bits = 32;
            const size_t before = Rendered(*first.device, &bits).size();
            Session next = Stream(first, client, 500, nullptr, nullptr);
            std::vector<int32_t> all = Rendered(*first.device, &bits);
            ASSERT_LE(before, all.size());
            {
                SCOPED_TRACE("the session the second device was plugged into");
                ExpectEveryFrame(client, duplex, std::vector<int32_t>(all.begin(), all.begin() + before), bits,
                                 into);
            }
            {
                SCOPED_TRACE("the next session");
                ExpectEveryFrame(client, duplex, std::vector<int32_t>(all.begin() + before, all.end()), bits, next);
                EXPECT_EQ(next.transfers.maxBytes, into.transfers.maxBytes) << "render transfer size";
                EXPECT_EQ(next.transfers.records, into.transfers.records) << "render transfers in flight";
            }
            Unplug(first);
            Unplug(*plugged);
        }
}

}  // namespace
}  // namespace isotest
