// Sessions and Windows streams that really move data through the engine to the simulated device:
// the audio engine through WaveRT and an ASIO client from user mode (reads, writes, positions),
// checked sample for sample at the device.
#include <algorithm>
#include <cstring>

#include "session_fixture.h"
#include "sim/engine/audio_engine.h"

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
                             ULONGLONG searchFrames = 20 * 48000)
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
        bool zero = std::all_of(samples.begin() + i, samples.begin() + i + channels, [](int32_t v) { return v == 0; });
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

    // The engine's 16-bit pattern as the device holds it (Windows data mixed into silence).
    static SequenceCheck CheckEngineRender(const sim::N2Device &device)
    {
        ULONG deviceBits = 16;
        std::vector<int32_t> samples = Rendered(device, &deviceBits);
        ULONG channels = device.Profile().renderChannels;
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

    // The audio engine's whole road on the device's endpoint, 16-bit stereo at 44.1 kHz.
    struct Played {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        EngineStreamStats stats;
        ULONGLONG framesWritten = 0;
        std::vector<int32_t> captured;
        ULONG captureBits = 0;  // the device's, while it streamed
    };
    Played Play(const Plugged &p, const char16_t *reference, KSPIN_DATAFLOW flow, bool notify, ULONG ms)
    {
        Played r;
        Kernel([&] {
            AudioEngine engine;
            r.status = engine.Open(flow, EngineFormat{44100, 2, 16, false}, 10, notify, reference);
            if (NT_SUCCESS(r.status)) r.status = engine.Start();
            if (NT_SUCCESS(r.status)) r.status = engine.Stream(ms, &r.stats);
            r.captureBits = p.device->CaptureFormat().bits;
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
        ULONG ms = 2000;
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
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        Plugged &p = Plug(k.profile);
        ASSERT_TRUE(Started(p));
        Played played = Play(p, u"zelwave_44100", KSPIN_DATAFLOW_OUT, k.notify, 2000);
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

}  // namespace
}  // namespace isotest
