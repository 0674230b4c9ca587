// The isochronous wave filter as the Windows audio engine meets it: intersection, stream creation
// with its claim, the format check, the cyclic buffer, the KS states, and the spans, positions and
// notifications the engine drives through the miniport.
#include <cstring>
#include <string>

#include "session_fixture.h"
#include "minwavert.h"
#include "standin/iomgr.h"
#include "standin/ks_client.h"

using namespace standin;

namespace isotest {
namespace {

// A GUID in registry form, so a mismatch shows the whole value.
std::u16string GuidText(const GUID &g) { return GuidToString(g, true); }

// Fixture helpers that build the raw property requests and formats the kernel-streaming client and
// the miniport take, on top of the session fixture's plugged device.
class WaveRTTest : public SessionTest {
protected:
    // Fills only set, id and flags; the value-initialised rest stays zero.
    static KSPROPERTY Prop(const GUID &set, ULONG id, ULONG flags)
    {
        KSPROPERTY p{};
        p.Set = set;
        p.Id = id;
        p.Flags = flags;
        return p;
    }
    // Sends a pin data-intersection GET carrying one data range, laid out as the pin property,
    // then a multiple-item header, then the range, all in one buffer.
    static NTSTATUS Intersect(KsClient &ks, ULONG pin, const void *range, ULONG rangeBytes, void *out, ULONG outBytes,
                              ULONG_PTR *returned)
    {
        // Sized in 8-byte words, rounded up, so the buffer is 8-byte aligned and zero-padded. The
        // length passed to the client still leaves the padding out.
        std::vector<ULONGLONG> request((sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + rangeBytes + 7) / 8, 0);
        auto *bytes = reinterpret_cast<UCHAR *>(request.data());
        KSP_PIN p{};
        p.Property = Prop(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET);
        p.PinId = pin;
        KSMULTIPLE_ITEM items{};
        // The item size counts its own header plus the range, and there is exactly one item.
        items.Size = sizeof(KSMULTIPLE_ITEM) + rangeBytes;
        items.Count = 1;
        memcpy(bytes, &p, sizeof p);
        memcpy(bytes + sizeof p, &items, sizeof items);
        memcpy(bytes + sizeof p + sizeof items, range, rangeBytes);
        return ks.Property(false, bytes, ULONG(sizeof p + sizeof items + rangeBytes), out, outBytes, returned);
    }
    // FormatSize starts as the whole audio range; a case may shrink it afterwards to match the
    // bytes it sends.
    static KSDATARANGE_AUDIO ClientRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate)
    {
        KSDATARANGE_AUDIO r{};
        r.DataRange.FormatSize = sizeof r;
        r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        r.MaximumChannels = channels;
        r.MinimumBitsPerSample = minBits;
        r.MaximumBitsPerSample = maxBits;
        r.MinimumSampleFrequency = minRate;
        r.MaximumSampleFrequency = maxRate;
        return r;
    }
    // A stereo extensible PCM format as the engine creates the pin with.
    static std::vector<ULONGLONG> PinFormat(ULONG rate, USHORT bits = 16, const GUID &sub = KSDATAFORMAT_SUBTYPE_PCM)
    {
        // Same aligned storage trick as Intersect, so the buffer can be handed out as a
        // KSDATAFORMAT pointer.
        std::vector<ULONGLONG> storage((sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) + 7) / 8, 0);
        auto *f = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(storage.data());
        f->DataFormat.FormatSize = sizeof *f;
        f->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f->DataFormat.SubFormat = sub;
        f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        WAVEFORMATEXTENSIBLE &w = f->WaveFormatExt;
        w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        w.Format.nChannels = 2;
        w.Format.nSamplesPerSec = rate;
        w.Format.wBitsPerSample = bits;
        // Two channels times bytes per sample: 16 bits gives 4, 24 bits gives 6.
        w.Format.nBlockAlign = WORD(2 * bits / 8);
        // For example, 44100 Hz with a block of 4 bytes gives 176400 bytes per second.
        w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
        // 22 is the number of bytes WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
        w.Format.cbSize = 22;
        w.Samples.wValidBitsPerSample = bits;
        // Front left plus front right, the usual stereo mask.
        w.dwChannelMask = 3;
        w.SubFormat = sub;
        f->DataFormat.SampleSize = w.Format.nBlockAlign;
        return storage;
    }
    static IIsoMiniportWaveRT *Miniport(CUSBAudioAdapter *a) { return a->Miniport(); }
};

// Checks the fixed-rate filter's intersection handler. It covers the size query, short buffers,
// ranges it refuses, and the format it returns, then reads the filter's component id.
TEST_F(WaveRTTest, IntersectionReadsOnlyWholeWaveRangesAndKeepsTheFixedRate)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
    KSDATARANGE_AUDIO exact = ClientRange(2, 16, 32, 44100, 44100);
    ULONG_PTR returned = 0;
    // With no output buffer the handler reports overflow and the size it needs. 104 bytes is a
    // KSDATAFORMAT header of 64 plus a WAVEFORMATEXTENSIBLE of 40.
    EXPECT_EQ(Intersect(ks, pin, &exact, sizeof exact, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 104u);
    UCHAR small[64];
    // 64 bytes is below the 104 needed, which gives a different status from the zero-length query.
    EXPECT_EQ(Intersect(ks, pin, &exact, sizeof exact, small, sizeof small, &returned), STATUS_BUFFER_TOO_SMALL);

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    struct Case {
        const char *name;
        KSDATARANGE_AUDIO range;
        ULONG bytes;
        NTSTATUS status;
    } cases[] = {
        {"one channel", ClientRange(1, 16, 16, 44100, 44100), sizeof(KSDATARANGE_AUDIO), STATUS_NO_MATCH},
        {"below the fixed rate", ClientRange(2, 16, 24, 22050, 32000), sizeof(KSDATARANGE_AUDIO), STATUS_NO_MATCH},
        {"header only", ClientRange(2, 16, 24, 44100, 44100), sizeof(KSDATARANGE), STATUS_NO_MATCH},
    };
    for (Case &c : cases) {
        // FormatSize is made to agree with the bytes actually sent for this case.
        c.range.DataRange.FormatSize = c.bytes;
        EXPECT_EQ(Intersect(ks, pin, &c.range, c.bytes, &result, sizeof result, &returned), c.status) << c.name;
    }
    KSDATARANGE_AUDIO dsound = exact;
    dsound.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    // Only the WAVEFORMATEX specifier is accepted; the exact failure status is not pinned down
    // here.
    EXPECT_NE(Intersect(ks, pin, &dsound, sizeof dsound, &result, sizeof result, &returned), STATUS_SUCCESS);
    KSDATARANGE_AUDIO none = exact;
    none.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    EXPECT_NE(Intersect(ks, pin, &none, sizeof none, &result, sizeof result, &returned), STATUS_SUCCESS);

    ASSERT_EQ(Intersect(ks, pin, &exact, sizeof exact, &result, sizeof result, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 104u);
    const WAVEFORMATEXTENSIBLE &w = result.WaveFormatExt;
    EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(w.Format.nChannels, 2);
    EXPECT_EQ(w.Format.nSamplesPerSec, 44100u);
    // The bit depth is left to the handler within 16 to 32, so only its consistency with the block
    // size is checked.
    EXPECT_EQ(w.Format.nBlockAlign, w.Format.wBitsPerSample * 2 / 8);
    EXPECT_EQ(result.DataFormat.SampleSize, w.Format.nBlockAlign);
    EXPECT_EQ(w.dwChannelMask, 3u);
    EXPECT_EQ(w.Format.cbSize, 22);
    EXPECT_TRUE(IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));

    // The component id.
    KSPROPERTY cid = Prop(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET);
    KSCOMPONENTID id{};
    ASSERT_EQ(ks.Property(false, &cid, sizeof cid, &id, sizeof id, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 72u);
    const GUID manufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const GUID product = {0xF0A9DD19, 0xB6DC, 0x4D8A, {0xAA, 0xE4, 0x5E, 0xD5, 0x4D, 0x9B, 0x28, 0x66}};
    const GUID name = {0x7A6568A6, 0x5DF0, 0x44F1, {0x81, 0x1F, 0xA0, 0x19, 0x4C, 0x87, 0xBE, 0x53}};
    EXPECT_EQ(GuidText(id.Manufacturer), GuidText(manufacturer));
    EXPECT_EQ(GuidText(id.Product), GuidText(product));
    EXPECT_EQ(GuidText(id.Component), GuidText(GUID_NULL));
    EXPECT_EQ(GuidText(id.Name), GuidText(name));
    EXPECT_EQ(id.Version, 1u);
    EXPECT_EQ(id.Revision, 0u);
    // One byte short of the structure must fail.
    EXPECT_NE(ks.Property(false, &cid, sizeof cid, &id, 71, &returned), STATUS_SUCCESS);
    ks.CloseFilter();
}

// Checks a render-only device whose filter has no fixed rate. The result must fall inside both
// ranges: 8 client channels narrow to the pin's 2, and bits and rate stay within the client's
// bounds. Only the bounds are asserted, not the exact values chosen.
TEST_F(WaveRTTest, WithoutAFixedRateTheRangesMeetInTheMiddle)
{
    Plugged &p = Plug(sim::N2Profile::IsoRenderOnly());
    ASSERT_TRUE(Started(p));
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
    KSDATARANGE_AUDIO wide = ClientRange(8, 16, 24, 44100, 96000);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    ULONG_PTR returned = 0;
    ASSERT_EQ(Intersect(ks, pin, &wide, sizeof wide, &result, sizeof result, &returned), STATUS_SUCCESS);
    EXPECT_EQ(result.WaveFormatExt.Format.nChannels, 2);
    EXPECT_LE(result.WaveFormatExt.Format.wBitsPerSample, 24);
    EXPECT_LE(result.WaveFormatExt.Format.nSamplesPerSec, 96000u);
    EXPECT_GE(result.WaveFormatExt.Format.nSamplesPerSec, 44100u);
    ks.CloseFilter();
}

// Checks formats sent straight to the miniport, the single render claim, the state order, and
// event registration.
TEST_F(WaveRTTest, AStreamHoldsItsDirectionAndChecksItsFormatBeforeReadingIt)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    // Malformed formats straight at the miniport: each is refused and gives its claim back.
    auto good = PinFormat(44100);
    struct Case {
        const char *name;
        std::function<void(std::vector<ULONGLONG> &)> spoil;
        NTSTATUS status;
    } cases[] = {
        {"header only", [](auto &f) { reinterpret_cast<KSDATAFORMAT *>(f.data())->FormatSize = sizeof(KSDATAFORMAT); },
         STATUS_INVALID_DEVICE_REQUEST},
        {"short extensible",
         [](auto &f) { reinterpret_cast<KSDATAFORMAT *>(f.data())->FormatSize = sizeof(KSDATAFORMAT) + 20; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"short direct sound",
         [](auto &f) {
             // The size is header plus 18 bytes, short of what the direct-sound specifier's layout
             // needs.
             auto *d = reinterpret_cast<KSDATAFORMAT *>(f.data());
             d->Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
             d->FormatSize = sizeof(KSDATAFORMAT) + 8 + 10;
         },
         STATUS_INVALID_DEVICE_REQUEST},
        {"sub-format 2",
         [](auto &f) {
             // Changing Data1 alone is enough for the extensible sub-format to stop matching PCM.
             reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(f.data())->WaveFormatExt.SubFormat.Data1 = 2;
         },
         STATUS_INVALID_DEVICE_REQUEST},
        {"not audio",
         [](auto &f) { reinterpret_cast<KSDATAFORMAT *>(f.data())->MajorFormat = KSDATAFORMAT_SPECIFIER_NONE; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"another rate", [](auto &f) {
             // At the miniport a different rate is accepted, so this is the one case that yields a
             // stream.
             reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(f.data())->WaveFormatExt.Format.nSamplesPerSec = 48000;
         }, STATUS_SUCCESS},
    };
    for (Case &c : cases) {
        // Each case spoils its own copy, so the good format stays intact for the second stream
        // below.
        auto format = good;
        c.spoil(format);
        Kernel([&] {
            PMINIPORTWAVERTSTREAM stream = nullptr;
            // FALSE selects render, which is the direction the open count and the second stream
            // check below rely on.
            NTSTATUS status = Miniport(a)->NewStream(&stream, nullptr, 0, FALSE, reinterpret_cast<PKSDATAFORMAT>(format.data()));
            EXPECT_EQ(status, c.status) << c.name;
            if (stream) {
                // One state at a time; PAUSE opens the direction.
                EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_INVALID_PARAMETER);
                EXPECT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
                EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
                // Going from PAUSE to STOP also skips ACQUIRE.
                EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_INVALID_PARAMETER);
                EXPECT_EQ(a->OpenCount(kIsoRender), 1);
                KSAUDIO_POSITION pos{};
                EXPECT_EQ(stream->GetPosition(&pos), STATUS_SUCCESS);
                EXPECT_EQ(pos.PlayOffset, 0xFFFFFFFFu);  // no buffer
                // A second render stream while this one lives.
                PMINIPORTWAVERTSTREAM second = nullptr;
                // The first stream still holds the render direction, so a second one cannot claim
                // it.
                EXPECT_EQ(Miniport(a)->NewStream(&second, nullptr, 0, FALSE, reinterpret_cast<PKSDATAFORMAT>(good.data())),
                          STATUS_INSUFFICIENT_RESOURCES);
                // Events still registered at the end go with the stream (the teardown counts pool).
                PMINIPORTWAVERTSTREAMNOTIFICATION notify = nullptr;
                ASSERT_EQ(stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, (PVOID *)&notify), STATUS_SUCCESS);
                KEVENT e1, e2;
                KeInitializeEvent(&e1, NotificationEvent, FALSE);
                KeInitializeEvent(&e2, NotificationEvent, FALSE);
                EXPECT_EQ(notify->RegisterNotificationEvent(&e1), STATUS_SUCCESS);
                // Registering the same event twice is refused.
                EXPECT_EQ(notify->RegisterNotificationEvent(&e1), STATUS_UNSUCCESSFUL);
                // Unregistering an event that was never registered is reported as not found.
                EXPECT_EQ(notify->UnregisterNotificationEvent(&e2), STATUS_NOT_FOUND);
                // e2 is added and removed again, while e1 stays registered until the stream is
                // released.
                EXPECT_EQ(notify->RegisterNotificationEvent(&e2), STATUS_SUCCESS);
                EXPECT_EQ(notify->UnregisterNotificationEvent(&e2), STATUS_SUCCESS);
                notify->Release();
                stream->Release();  // from PAUSE back to STOP
                EXPECT_EQ(a->OpenCount(kIsoRender), 0);
            }
            // Runs after every case, refused or released: the render direction can be claimed
            // again only if the miniport gave its claim back.
            EXPECT_EQ(a->AcquireDirections(FALSE, TRUE, FALSE), STATUS_SUCCESS) << c.name;
            // Releasing here lets the next case start from an unclaimed direction.
            a->ReleaseDirections(FALSE, TRUE);
        });
    }
}

// Drives a real pin through the client. It checks the buffer under a page limit, latency, the
// state walk, holding the stream only in RUN, the reported offsets, and giving the direction back
// when the pin closes in RUN.
TEST_F(WaveRTTest, StatesStepOneAtATimeAndReleasingInRunGivesTheDirectionBack)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
    auto format = PinFormat(44100);
    ASSERT_EQ(ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(format.data())), STATUS_SUCCESS);
    // The ASIO session cannot prepare the direction the stream holds.
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    // Creating the pin is already enough to block the user channel's prepare with busy.
    EXPECT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(64, 0, 1, 0)), (DWORD)ERROR_BUSY);

    // Two pages are allowed, so a three-page buffer must fail. Passing 0 on the next line lifts
    // the limit again.
    IoLimitPageAllocations(2 * PAGE_SIZE);
    EXPECT_NE(ks.AllocateBuffer(3 * PAGE_SIZE, true), STATUS_SUCCESS);
    IoLimitPageAllocations(0);
    // 19200 bytes is a whole number of 4-byte frames at 16-bit stereo.
    ASSERT_EQ(ks.AllocateBuffer(19200, true), STATUS_SUCCESS);
    ASSERT_EQ(ks.RegisterEvent(), STATUS_SUCCESS);
    KSRTAUDIO_HWLATENCY latency{};
    ASSERT_EQ(ks.GetLatency(&latency), STATUS_SUCCESS);
    EXPECT_EQ(latency.FifoSize, 32u);
    EXPECT_EQ(latency.CodecDelay, 4u);
    ASSERT_EQ(ks.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(ks.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(a->OpenCount(kIsoRender), 1);
    // The engine moves the position through the WaveRT tap from PAUSE on: stopped, the test alone moves it.
    Kernel([&] { a->StopWaveRTTap(kIsoRender); });
    KSAUDIO_POSITION pos{};
    ASSERT_EQ(ks.GetPosition(&pos), STATUS_SUCCESS);
    // Before any advance, both offsets report the byte before position 0, which wraps to 19199
    // (buffer size minus one).
    EXPECT_EQ(pos.PlayOffset, 19199u);
    EXPECT_EQ(pos.WriteOffset, 19199u);
    // Outside RUN the engine cannot hold the stream.
    EXPECT_FALSE(KernelBool([&] { return Miniport(a)->HoldStream(kIsoRender); }));
    ASSERT_EQ(ks.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Holds the stream at DISPATCH_LEVEL and does one pull by hand: hold, hand over 1920 bytes,
    // advance 1920, release.
    ASSERT_TRUE(KernelBool([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        BOOLEAN held = Miniport(a)->HoldStream(kIsoRender);
        if (held) {
            Miniport(a)->HandOverSpan(kIsoRender, 1920);
            Miniport(a)->AdvancePosition(kIsoRender, 1920);
            Miniport(a)->ReleaseStream(kIsoRender);
        }
        KeLowerIrql(old);
        return held != FALSE;
    }));
    ASSERT_EQ(ks.GetPosition(&pos), STATUS_SUCCESS);
    // The position moved to 1920, and the offset reports the byte before it, 1919.
    EXPECT_EQ(pos.PlayOffset, 1919u);
    // Releasing in RUN walks down to STOP, closes the direction and gives the claim back.
    ks.ClosePin();
    EXPECT_EQ(a->OpenCount(kIsoRender), 0);
    // The direction has been given back, so the prepare refused earlier now succeeds.
    EXPECT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(64, 0, 1, 0)), 0u);
    ks.CloseFilter();
}

// Checks when the notification event fires as the position steps through the 19200-byte buffer in
// 1920-byte advances.
TEST_F(WaveRTTest, NotificationsComeAtTheMiddleAndAtTheWrap)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
    auto format = PinFormat(44100);
    ASSERT_EQ(ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(format.data())), STATUS_SUCCESS);
    ASSERT_EQ(ks.AllocateBuffer(19200, true), STATUS_SUCCESS);
    ASSERT_EQ(ks.RegisterEvent(), STATUS_SUCCESS);
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) ASSERT_EQ(ks.SetState(s), STATUS_SUCCESS);
    // The engine runs from PAUSE on and moves the position through the WaveRT tap; with the tap
    // stopped the test alone moves it.
    Kernel([&] { a->StopWaveRTTap(kIsoRender); });
    ASSERT_EQ(ks.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Gives any other mover 50 ms to show itself before the position is checked.
    Sleep(50);
    KSAUDIO_POSITION pos{};
    ASSERT_EQ(ks.GetPosition(&pos), STATUS_SUCCESS);
    ASSERT_EQ(pos.PlayOffset, 19199u) << "nothing but the test moves the position";
    // Advances of 1920 bytes: signalled when 9600 is crossed (to 11520) and on the advance that starts
    // at 0 after the wrap; the advance that lands exactly on 0 signals nothing.
    std::vector<ULONG> signalledAt;
    Kernel([&] {
        for (int i = 1; i <= 11; i++) {
            // Cleared before each step, so a set event belongs to that advance alone.
            KeClearEvent(ks.Event());
            Miniport(a)->AdvancePosition(kIsoRender, 1920);
            // Records where the advance landed: step 6 lands on 11520, step 10 on 0, and step 11
            // on 1920.
            if (KeReadStateEvent(ks.Event())) signalledAt.push_back((1920u * i) % 19200u);
        }
    });
    EXPECT_EQ(signalledAt, (std::vector<ULONG>{11520, 1920}));
    ASSERT_EQ(ks.GetPosition(&pos), STATUS_SUCCESS);
    // Eleven advances make 21120 bytes, which is 1920 after the wrap, so the offset reads 1919.
    EXPECT_EQ(pos.PlayOffset, 1919u);
    ks.ClosePin();
    ks.CloseFilter();
}

// Changes the rate through the user channel while a 44100 pin lives, then checks that the adapter
// keeps the miniport registered by the change after the old pin closes.
TEST_F(WaveRTTest, ARateChangeWhileAStreamLivesKeepsTheNewMiniport)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
    auto format = PinFormat(44100);
    ASSERT_EQ(ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(format.data())), STATUS_SUCCESS);
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(ULONG(48000))), 0u);
    // Taken after the rate change, so it is the miniport the change registered.
    IIsoMiniportWaveRT *fresh = a->Miniport();
    ASSERT_NE(fresh, nullptr);
    // The old miniport goes with the old pin; the new registration stays known to the adapter.
    ks.ClosePin();
    ks.CloseFilter();
    EXPECT_EQ(a->Miniport(), fresh);
    EXPECT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(ULONG(44100))), 0u);
    // After the rate goes back to 44100, only the fixed-rate 44100 filter remains referenced.
    EXPECT_EQ(AudioReferences(p), (std::vector<std::u16string>{u"zelwave_44100"}));
}

}  // namespace
}  // namespace isotest
