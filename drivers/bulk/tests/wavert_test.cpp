// The wave filter as the Windows audio engine meets it: data-range intersection, the component id
// and DacControl properties, stream creation with its claim, the cyclic buffer and the KS states.
#include <cstring>

#include "bulk_fixture.h"
#include "minwavert.h"
#include "standin/ks_client.h"
#include "standin/iomgr.h"
#include "standin/machine.h"

using namespace standin;

namespace blktest {
namespace {

// Fixture for the wave filter tests. Its static helpers build the KS property requests and formats
// that the audio engine would send, and the instance helpers plug the simulated bulk device. Each
// test opens the filter by a name that ends in the device's current rate, so any SET of the rate
// forces a close and a reopen under the new name.
class WaveRTTest : public BulkDriverTest {
protected:
    static KSPROPERTY Prop(const GUID &set, ULONG id, ULONG flags)
    {
        // Value-initialised so that every field the caller does not set, the reserved ones
        // included, goes out as zero.
        KSPROPERTY p{};
        p.Set = set;
        p.Id = id;
        p.Flags = flags;
        return p;
    }

    // KSPROPERTY_PIN_DATAINTERSECTION with one client range of any bytes.
    static NTSTATUS Intersect(KsClient &ks, ULONG pin, const void *range, ULONG rangeBytes, void *out, ULONG outBytes,
                              ULONG_PTR *returned)
    {
        // The request is the KSP_PIN, then the KSMULTIPLE_ITEM header, then the range bytes, all
        // packed with no padding. The count of ULONGLONGs rounds up to whole 8-byte units, which
        // keeps the buffer aligned and zero-filled. For example, with a range of 5 bytes, 29 + 5
        // bytes round up to the next multiple of 8.
        std::vector<ULONGLONG> request((sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + rangeBytes + 7) / 8, 0);
        auto *bytes = reinterpret_cast<UCHAR *>(request.data());
        KSP_PIN p{};
        p.Property = Prop(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET);
        p.PinId = pin;
        KSMULTIPLE_ITEM items{};
        // Size counts the header and the single range, so a client that claims fewer range bytes
        // than a full KSDATARANGE_AUDIO really sends only that many.
        items.Size = sizeof(KSMULTIPLE_ITEM) + rangeBytes;
        items.Count = 1;
        memcpy(bytes, &p, sizeof p);
        memcpy(bytes + sizeof p, &items, sizeof items);
        memcpy(bytes + sizeof p + sizeof items, range, rangeBytes);
        // The length passed is the exact packed length, not the rounded vector size, so the driver
        // sees no trailing zero bytes as part of the range.
        return ks.Property(false, bytes, (ULONG)(sizeof p + sizeof items + rangeBytes), out, outBytes, returned);
    }

    // Builds a PCM range with the WAVEFORMATEX specifier. FormatSize is the full audio range, so
    // these audio fields are meant to be read unless a test shrinks FormatSize.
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

    static NTSTATUS DacRate(KsClient &ks, ULONG flags, void *value, ULONG bytes, ULONG_PTR *returned = nullptr)
    {
        // DacRate and DacDsd differ only in the property id. The caller's flags choose GET, SET or
        // BASICSUPPORT, and the value buffer is both input (SET) and output (GET, BASICSUPPORT).
        KSPROPERTY p = Prop(kDocumentedDacControl, KSPROPERTY_DACCONTROL_SAMPLE_RATE, flags);
        return ks.Property(false, &p, sizeof p, value, bytes, returned);
    }
    static NTSTATUS DacDsd(KsClient &ks, ULONG flags, void *value, ULONG bytes, ULONG_PTR *returned = nullptr)
    {
        KSPROPERTY p = Prop(kDocumentedDacControl, KSPROPERTY_DACCONTROL_DSD_NATIVE, flags);
        return ks.Property(false, &p, sizeof p, value, bytes, returned);
    }

    // A 24-bit stereo format at the rate, as the engine would create the pin with.
    static std::vector<ULONGLONG> PinFormat(ULONG rate, USHORT bits = 24, const GUID &subFormat = KSDATAFORMAT_SUBTYPE_PCM)
    {
        // Rounded up to whole ULONGLONGs so the format struct sits on 8-byte alignment.
        std::vector<ULONGLONG> storage((sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) + 7) / 8, 0);
        auto *f = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(storage.data());
        f->DataFormat.FormatSize = sizeof *f;
        f->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        // The KS header's SubFormat stays PCM whatever is passed. Only the extensible part's
        // SubFormat below takes the argument, so a test can vary one without the other.
        f->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        WAVEFORMATEXTENSIBLE &w = f->WaveFormatExt;
        w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        w.Format.nChannels = 2;
        w.Format.nSamplesPerSec = rate;
        w.Format.wBitsPerSample = bits;
        // Two channels times bits over eight: 24 bits gives 6-byte frames and 32 bits gives 8-byte
        // frames.
        w.Format.nBlockAlign = (WORD)(2 * bits / 8);
        // For example, 44100 × 6 = 264600 bytes per second at 24 bits.
        w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
        // 22 is the count of WAVEFORMATEXTENSIBLE bytes that follow the WAVEFORMATEX part, and a
        // mask of 3 sets the front-left and front-right speaker bits.
        w.Format.cbSize = 22;
        w.Samples.wValidBitsPerSample = bits;
        w.dwChannelMask = 3;
        w.SubFormat = subFormat;
        f->DataFormat.SampleSize = w.Format.nBlockAlign;
        return storage;
    }

    Plugged &PlugBulk(bool dsd = true)
    {
        // Starts from the SuperSpeed bulk profile, and only the native DSD capability is switched
        // by the argument. Tests that pass false see the DSD property and the DsdNativeCapable
        // field answer differently.
        sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
        profile.dsdNative = dsd;
        Plugged &p = Plug(profile);
        // EXPECT rather than ASSERT, because a fatal assertion cannot return the reference. A
        // device that failed to start is recorded as a failure while the test runs on.
        EXPECT_TRUE(Started(p));
        return p;
    }

    // A render pin of 24-bit stereo (6-byte frames) on the 44.1 kHz filter.
    static void CreateRenderPin(KsClient &ks)
    {
        // ASSERT here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // stop the test when the pin was not made.
        ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
        ULONG pin = 0;
        ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
        auto format = PinFormat(44100);
        ASSERT_EQ(ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(format.data())), STATUS_SUCCESS);
    }
};

TEST_F(WaveRTTest, IntersectionAnswersAStereoExtensibleFormatAtTheFixedRate)
{
    PlugBulk();
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);

    KSDATARANGE_AUDIO wanted = ClientRange(2, 24, 24, 8000, 192000);
    ULONG_PTR returned = 0;
    // With no output buffer the driver answers overflow and reports the size it needs. That size
    // is 104, the 64-byte KSDATAFORMAT plus the 40-byte WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(Intersect(ks, pin, &wanted, sizeof wanted, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 104u);
    UCHAR small[64];
    // A buffer that is present but shorter than 104 bytes gets a different status from the
    // zero-length probe above.
    EXPECT_EQ(Intersect(ks, pin, &wanted, sizeof wanted, small, sizeof small, &returned), STATUS_BUFFER_TOO_SMALL);

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    ASSERT_EQ(Intersect(ks, pin, &wanted, sizeof wanted, &result, sizeof result, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 104u);
    EXPECT_EQ(result.DataFormat.FormatSize, 104u);
    EXPECT_EQ(result.DataFormat.SampleSize, 6u);
    EXPECT_TRUE(IsEqualGUID(result.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
    const WAVEFORMATEXTENSIBLE &w = result.WaveFormatExt;
    EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(w.Format.nChannels, 2);
    // The client allowed 8000 to 192000, yet the answer carries only the single rate that this
    // filter serves.
    EXPECT_EQ(w.Format.nSamplesPerSec, 44100u) << "pinned to the device's fixed rate";
    EXPECT_EQ(w.Format.wBitsPerSample, 24);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(w.Format.nBlockAlign, 6);
    EXPECT_EQ(w.Format.nAvgBytesPerSec, 44100u * 6);
    EXPECT_EQ(w.Format.cbSize, 22);
    EXPECT_EQ(w.dwChannelMask, 3u);
    EXPECT_TRUE(IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));

    // After the rate moves to 48000 the same range gives the 48000 answer.
    ULONG rate = 48000;
    // The rate is set through the filter open at 44100, and after that the filter must be closed
    // and reopened under the new rate's name.
    ASSERT_EQ(DacRate(ks, KSPROPERTY_TYPE_SET, &rate, sizeof rate), STATUS_SUCCESS);
    ks.CloseFilter();
    ASSERT_EQ(ks.OpenFilter(u"zelwave_48000"), STATUS_SUCCESS);
    // The pin id found on the 44100 filter is reused, which holds only while both filters list
    // their streaming pins in the same order.
    ASSERT_EQ(Intersect(ks, pin, &wanted, sizeof wanted, &result, sizeof result, &returned), STATUS_SUCCESS);
    EXPECT_EQ(result.WaveFormatExt.Format.nSamplesPerSec, 48000u);
    // 48000 × 6 bytes per frame = 288000.
    EXPECT_EQ(result.WaveFormatExt.Format.nAvgBytesPerSec, 288000u);
    ks.CloseFilter();
}

TEST_F(WaveRTTest, IntersectionRefusesShortAndHostileClientRanges)
{
    PlugBulk();
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);

    struct Case {
        const char *what;
        KSDATARANGE_AUDIO range;
        // This byte count can be smaller than the range struct. Intersect then copies only that
        // prefix, so the driver never receives the rest.
        ULONG bytes;  // what the client claims and sends
        NTSTATUS expected;
    };
    KSDATARANGE_AUDIO good = ClientRange(2, 16, 32, 44100, 44100);
    KSDATARANGE_AUDIO mono = ClientRange(1, 16, 32, 44100, 44100);
    KSDATARANGE_AUDIO headerOnly = good;
    // FormatSize and the bytes sent both shrink to the KSDATARANGE header. A driver that reads the
    // audio fields anyway would find matching values, so NO_MATCH shows it does not read past what
    // the client gave.
    headerOnly.DataRange.FormatSize = sizeof(KSDATARANGE);
    // A header-only range whose audio fields, were they read, would match.
    KSDATARANGE_AUDIO wildcardMajor = good;
    wildcardMajor.DataRange.MajorFormat = KSDATAFORMAT_TYPE_WILDCARD;
    KSDATARANGE_AUDIO wildcardSpecifier = good;
    // A wildcard specifier is accepted while a wildcard major format is not, and the table below
    // holds both outcomes.
    wildcardSpecifier.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD;
    KSDATARANGE_AUDIO dsound = good;
    dsound.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    KSDATARANGE_AUDIO otherRate = ClientRange(2, 16, 32, 48000, 48000);
    // 20-bit samples fall between the device's widths of 16 and 32, so no device range fits.
    KSDATARANGE_AUDIO oddBits = ClientRange(2, 20, 20, 44100, 44100);
    // Minimum above maximum must not match, even though each bound alone lies within the device's
    // widths.
    KSDATARANGE_AUDIO inverted = ClientRange(2, 32, 16, 44100, 44100);
    KSDATARANGE_AUDIO noChannels = ClientRange(0, 16, 32, 44100, 44100);
    Case cases[] = {
        {"full range", good, sizeof good, STATUS_SUCCESS},
        {"mono", mono, sizeof mono, STATUS_NO_MATCH},
        {"no channels", noChannels, sizeof noChannels, STATUS_NO_MATCH},
        {"header only", headerOnly, sizeof(KSDATARANGE), STATUS_NO_MATCH},
        {"wildcard major", wildcardMajor, sizeof wildcardMajor, STATUS_NO_MATCH},
        {"wildcard specifier", wildcardSpecifier, sizeof wildcardSpecifier, STATUS_SUCCESS},
        {"DirectSound specifier", dsound, sizeof dsound, STATUS_NO_MATCH},
        {"rate other than the fixed one", otherRate, sizeof otherRate, STATUS_NO_MATCH},
        {"no such width", oddBits, sizeof oddBits, STATUS_NO_MATCH},
        {"minimum above maximum", inverted, sizeof inverted, STATUS_NO_MATCH},
    };
    for (const auto &c : cases) {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
        ULONG_PTR returned = 0;
        EXPECT_EQ(Intersect(ks, pin, &c.range, c.bytes, &result, sizeof result, &returned), c.expected) << c.what;
        if (c.expected == STATUS_SUCCESS) {
            // The first device range that fits: its widest width within the client's.
            EXPECT_EQ(result.WaveFormatExt.Format.wBitsPerSample, 16) << c.what;
            EXPECT_EQ(result.WaveFormatExt.Format.nChannels, 2) << c.what;
        }
    }
    ks.CloseFilter();
}

TEST_F(WaveRTTest, ComponentIdAndItsBasicSupport)
{
    PlugBulk();
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    KSPROPERTY p = Prop(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET);
    KSCOMPONENTID id{};
    ULONG_PTR returned = 0;
    ASSERT_EQ(ks.Property(false, &p, sizeof p, &id, sizeof id, &returned), STATUS_SUCCESS);
    // 72 is four 16-byte GUIDs plus the ULONG Version and ULONG Revision of KSCOMPONENTID.
    EXPECT_EQ(returned, 72u);
    const GUID manufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const GUID product = {0x93177D3E, 0xBDA0, 0x4C0C, {0x90, 0x01, 0x77, 0xCC, 0x30, 0x38, 0x39, 0x97}};
    const GUID name = {0xB8BECB75, 0xED1B, 0x487E, {0xA8, 0xE0, 0xE7, 0x59, 0xD4, 0xAE, 0xB0, 0x5E}};
    EXPECT_TRUE(IsEqualGUID(id.Manufacturer, manufacturer));
    EXPECT_TRUE(IsEqualGUID(id.Product, product));
    EXPECT_TRUE(IsEqualGUID(id.Component, GUID_NULL));
    EXPECT_TRUE(IsEqualGUID(id.Name, name));
    EXPECT_EQ(id.Version, 1u);
    EXPECT_EQ(id.Revision, 0u);

    UCHAR shortValue[70];
    // 70 bytes is two short of the full id. The driver refuses the short buffer outright rather
    // than filling part of it.
    EXPECT_EQ(ks.Property(false, &p, sizeof p, shortValue, sizeof shortValue, &returned), STATUS_INVALID_PARAMETER);
    // The same property descriptor is reused with only the flags changed, so BASICSUPPORT is asked
    // of the component id itself.
    p.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    ULONG access = 0;
    ASSERT_EQ(ks.Property(false, &p, sizeof p, &access, sizeof access, &returned), STATUS_SUCCESS);
    EXPECT_EQ(access, 0x201u);
    ks.CloseFilter();
}

// Every identifier the driver answers to, held whole against the text its clients are given: a
// single wrong byte leaves a client that uses the documented id unanswered.
TEST(BulkIdentifiers, EveryByteIsTheDocumentedOne)
{
    // Each case pairs an identifier with the text form given to clients.
    struct Case {
        const char *name;
        const GUID &id;
        const char *documented;
    } cases[] = {
        {"KSPROPSETID_DacControl", KSPROPSETID_DacControl, "{DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}"},
        {"IAdapterEvents", IID_IAdapterEvents, "{BDD9BF40-66AD-481E-898F-7DA925E02112}"},
        {"IUsbAudioAdapter", IID_IUsbAudioAdapter, "{0374F43B-D04F-4A9B-BFBC-BAC31CB86AE7}"},
        {"IDsdNativeControl", IID_IDsdNativeControl, "{DE9854A5-9503-4BBF-AE29-A3A880EC3400}"},
        {"IAsioClientPort", IID_IAsioClientPort, "{0239C500-7A8E-416E-92B0-96E66BE55BCC}"},
        {"ITransferModeControl", IID_ITransferModeControl, "{921531BA-A6B0-402B-9F6C-C5C053AC340C}"},
        {"IUsbMiniportWaveRT", IID_IUsbMiniportWaveRT, "{D5EAF93B-47AB-4797-B9C8-D6335FD4884F}"},
        {"IMidiAdapter", IID_IMidiAdapter, "{A6F0EC6B-BB95-460D-8B4E-8AB754AAB403}"},
        {"DEVPKEY_DacClockSource", DEVPKEY_DacClockSource.fmtid, "{BAD5F1A3-8E85-4F75-8482-6D75F973DF12}"},
        {"DEVPKEY_DacClockSources", DEVPKEY_DacClockSources.fmtid, "{BAD5F1A3-8E85-4F75-8482-6D75F973DF12}"},
    };
    for (const auto &c : cases) {
        GUID documented = DocumentedGuid(c.documented);
        // memcmp over all 16 bytes, so a swap within any field fails as surely as a wrong value
        // would.
        EXPECT_EQ(memcmp(&c.id, &documented, sizeof(GUID)), 0) << c.name << " is not " << c.documented;
    }
    // Both property keys share one fmtid and are told apart only by pid.
    EXPECT_EQ(DEVPKEY_DacClockSource.pid, 3u);
    EXPECT_EQ(DEVPKEY_DacClockSources.pid, 4u);
}

TEST_F(WaveRTTest, DacControlSampleRateGetAndSet)
{
    PlugBulk();
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    struct Case {
        const char *what;
        ULONG flags;
        ULONG bytes;
        // The rate is copied into the front of the value buffer for every case. A GET overwrites
        // it, so only the SET cases depend on it.
        ULONG rate;  // for SET
        NTSTATUS expected;
        ULONG currentAfter;
    } cases[] = {
        {"get, 16 bytes", KSPROPERTY_TYPE_GET, 16, 0, STATUS_SUCCESS, 44100},
        {"get, 12 bytes", KSPROPERTY_TYPE_GET, 12, 0, STATUS_INVALID_PARAMETER, 44100},
        {"set, 2 bytes", KSPROPERTY_TYPE_SET, 2, 48000, STATUS_INVALID_DEVICE_REQUEST, 44100},
        {"set a rate the device lacks", KSPROPERTY_TYPE_SET, 4, 12345, STATUS_UNSUCCESSFUL, 44100},
        {"set 96000", KSPROPERTY_TYPE_SET, 4, 96000, STATUS_SUCCESS, 96000},
    };
    std::u16string reference = u"zelwave_44100";
    for (const auto &c : cases) {
        UCHAR value[16] = {};
        // The value buffer is always 16 bytes, yet only c.bytes of it is offered to the driver.
        memcpy(value, &c.rate, sizeof c.rate);
        EXPECT_EQ(DacRate(ks, c.flags, value, c.bytes), c.expected) << c.what;
        if (c.expected == STATUS_SUCCESS && c.flags == KSPROPERTY_TYPE_SET) {
            // The wave subdevice now lives under the new rate's name.
            ks.CloseFilter();
            // 96000 is the only SET in the table that succeeds, so the new name can be written
            // out.
            reference = u"zelwave_" + std::u16string(u"96000");
            ASSERT_EQ(ks.OpenFilter(reference), STATUS_SUCCESS) << c.what;
        }
        DacControlSampleRate now{};
        // Read back after every case, failed ones included, which shows that a refused GET or SET
        // leaves CurrentRate where it was.
        ASSERT_EQ(DacRate(ks, KSPROPERTY_TYPE_GET, &now, sizeof now), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(now.CurrentRate, c.currentAfter) << c.what;
        // The limits come from the device's ranges and do not change with the current rate.
        EXPECT_EQ(now.MinimumRate, 44100u);
        EXPECT_EQ(now.MaximumRate, 11289600u) << "the device's ranges reach into DSD";
        EXPECT_EQ(now.DsdNativeCapable, 1u);
    }
    ks.CloseFilter();
}

TEST_F(WaveRTTest, DacControlDsdNative)
{
    struct Case {
        const char *what;
        ULONG flags;
        ULONG bytes;
        USHORT value;
        NTSTATUS expected;
    } capable[] = {
        {"basic support", KSPROPERTY_TYPE_BASICSUPPORT, 4, 0, STATUS_SUCCESS},
        {"set native", KSPROPERTY_TYPE_SET, 2, 1, STATUS_SUCCESS},
        {"set 2: traced, no effect", KSPROPERTY_TYPE_SET, 2, 2, STATUS_SUCCESS},
        {"set with one byte", KSPROPERTY_TYPE_SET, 1, 0, STATUS_INVALID_PARAMETER},
        {"get is not offered", KSPROPERTY_TYPE_GET, 2, 0, STATUS_INVALID_DEVICE_REQUEST},
    };
    Plugged &dev = PlugBulk(true);
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    for (const auto &c : capable) {
        UCHAR value[4] = {};
        memcpy(value, &c.value, sizeof c.value);
        // For BASICSUPPORT the driver writes its access flags into the 4-byte value buffer, which
        // is read back below.
        EXPECT_EQ(DacDsd(ks, c.flags, value, c.bytes), c.expected) << c.what;
        if (c.flags == KSPROPERTY_TYPE_BASICSUPPORT) {
            ULONG access = 0;
            memcpy(&access, value, sizeof access);
            EXPECT_EQ(access, 0x202u);
        }
    }
    // Queried on the simulated device's render interface, this confirms the property reached the
    // hardware model and was not merely accepted by the filter.
    EXPECT_TRUE(dev.device->DsdNative(dev.device->RenderInterface())) << "the SET of 1 reached the device";
    ks.CloseFilter();
}

TEST_F(WaveRTTest, DsdNativeBasicSupportWithoutNativeDsdIsNotImplemented)
{
    PlugBulk(false);
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG access = 0;
    // Without native DSD in the profile, BASICSUPPORT answers not implemented instead of access
    // flags.
    EXPECT_EQ(DacDsd(ks, KSPROPERTY_TYPE_BASICSUPPORT, &access, sizeof access), STATUS_NOT_IMPLEMENTED);
    DacControlSampleRate now{};
    ASSERT_EQ(DacRate(ks, KSPROPERTY_TYPE_GET, &now, sizeof now), STATUS_SUCCESS);
    // The rate property's capability field agrees with the profile switch.
    EXPECT_EQ(now.DsdNativeCapable, 0u);
    ks.CloseFilter();
}

// An ASIO client holds a render claim; a Windows render stream that fails after its own claim gives
// back exactly its own: the ASIO claim stays counted, and nothing is left once that goes too.
TEST_F(WaveRTTest, AFailedStreamGivesBackItsClaimExactlyOnce)
{
    Plugged &dev = PlugBulk(false);
    auto port = Ask<IAsioClientPort>(dev, IID_IAsioClientPort);
    ASSERT_TRUE(port);
    // This ASIO claim is held through both failed pin creations and is released only at the end.
    ASSERT_EQ(port->Claim(0, 1, 0), STATUS_SUCCESS);

    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
    // The stream's format check refuses an extensible format of an unknown subtype.
    const GUID unknown = {0x12345678, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};
    // An unknown subtype in the extensible part only, since PinFormat keeps the KS header's
    // subformat as PCM.
    auto badFormat = PinFormat(44100, 24, unknown);
    EXPECT_EQ(ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(badFormat.data())), STATUS_INVALID_DEVICE_REQUEST);
    // The stream object cannot be made.
    auto format = PinFormat(44100);
    // Allocations with the driver's pool tag fail from here until PoolFailReset. The reset runs
    // before any check, so a failing EXPECT cannot leave later allocations failing.
    PoolFailTag(USBA_POOL_TAG, true);
    NTSTATUS status = ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(format.data()));
    PoolFailReset();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);

    // Busy here, so the ASIO claim survived both failures. Had a failed stream released the ASIO
    // claim in place of its own, this would succeed.
    EXPECT_EQ(port->Claim(0, 0, 1), STATUS_DEVICE_BUSY) << "the ASIO render claim is still counted";
    port->ReleaseClaim(0, 1, 0);
    // Success once the ASIO claim is gone shows that neither failed stream left a claim behind.
    ASSERT_EQ(port->Claim(0, 0, 1), STATUS_SUCCESS) << "no claim of the failed streams is left";
    port->ReleaseClaim(0, 0, 1);  // the DSD holder gives its claim back
    ks.CloseFilter();
}

TEST_F(WaveRTTest, AShortBufferAllocationIsRefusedAndFreed)
{
    PlugBulk();
    KsClient ks;
    ASSERT_NO_FATAL_FAILURE(CreateRenderPin(ks));
    // Only two pages may be mapped, so a three-page buffer cannot be built, and 0 lifts the limit
    // again.
    IoLimitPageAllocations(2 * PAGE_SIZE);
    EXPECT_EQ(ks.AllocateBuffer(3 * PAGE_SIZE, true), STATUS_INSUFFICIENT_RESOURCES);
    IoLimitPageAllocations(0);
    // Nothing of the refused buffer is held: a new one of the same size works.
    ASSERT_EQ(ks.AllocateBuffer(3 * PAGE_SIZE, true), STATUS_SUCCESS);
    EXPECT_EQ(ks.BufferSize(), 3u * PAGE_SIZE);
    ks.ClosePin();
    ks.CloseFilter();
}

// A buffer is whole frames of the pin's format (6 bytes here). A render request shorter than the
// shortest buffer the engine plays from, a part of a frame too, is answered with that buffer (374
// frames at 44.1 kHz); a request for no bytes at all is refused, and nothing of it is held.
TEST_F(WaveRTTest, ARenderRequestOfLessThanAFrameIsAnsweredWithTheShortestBuffer)
{
    struct Case {
        ULONG asked;
        NTSTATUS status;
        ULONG answered;
    } cases[] = {{0, STATUS_INVALID_PARAMETER, 0}, {5, STATUS_SUCCESS, 374 * 6}, {6, STATUS_SUCCESS, 374 * 6},
                 {374 * 6 + 5, STATUS_SUCCESS, 374 * 6}, {375 * 6, STATUS_SUCCESS, 375 * 6}};
    PlugBulk();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.asked << " bytes");
        // A fresh client and pin for each case, so every allocation is the first on its pin.
        KsClient ks;
        ASSERT_NO_FATAL_FAILURE(CreateRenderPin(ks));
        // The live mapping count before the request, compared after a refusal to show the
        // zero-byte request mapped nothing that stayed.
        const int64_t mappings = IoLiveCounts().mappings;
        EXPECT_EQ(ks.AllocateBuffer(c.asked, true), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(ks.BufferSize(), c.answered);
        } else {
            EXPECT_EQ(IoLiveCounts().mappings, mappings);
        }
        ks.ClosePin();
        ks.CloseFilter();
    }
}

// The engine asks a capture stream for one transfer's worth of its buffer at a time (384 frames of
// 8 bytes here); a buffer of 150 frames takes the newest 150 of each transfer. The buffer then holds
// 150 consecutive frames of the device's signal, the newest ending where the stream wrote last, and
// nothing lands past its end (the rest of its last page keeps its fill).
TEST_F(WaveRTTest, ACaptureBufferSmallerThanOneTransferHoldsItsNewestFramesAndIsNeverOverrun)
{
    sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
    // Full transfers make each one hold more frames than the 150-frame buffer, which is the case
    // under test.
    profile.captureBurstEnds = false;  // every capture transfer comes full
    Plugged &p = Plug(profile);
    ASSERT_TRUE(Started(p));
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_OUT, &pin), STATUS_SUCCESS);
    // 32-bit stereo, so frames are 8 bytes and the buffer is 1200 bytes.
    auto format = PinFormat(44100, 32);
    ASSERT_EQ(ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(format.data())), STATUS_SUCCESS);
    const ULONG frames = 150;
    ASSERT_EQ(ks.AllocateBuffer(frames * 8, false), STATUS_SUCCESS);
    ASSERT_EQ(ks.BufferSize(), frames * 8);
    auto *buffer = static_cast<UCHAR *>(ks.Buffer());
    // The whole first page is marked with 0xA5, so any byte written past 1200 but within the page
    // shows up in the check at the end.
    std::memset(buffer, 0xA5, PAGE_SIZE);
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(ks.SetState(s), STATUS_SUCCESS) << s;
    LARGE_INTEGER halfSecond;
    // Negative means relative in 100 ns units, so -5000000 is half a second of running.
    halfSecond.QuadPart = -5000000;
    KeDelayExecutionThread(KernelMode, FALSE, &halfSecond);
    ASSERT_EQ(p.device->CaptureFormat().bits, 32u);
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(ks.SetState(s), STATUS_SUCCESS) << s;

    auto *samples = reinterpret_cast<const int32_t *>(buffer);
    // True when buffer frame i holds device frame k in both channels, and k below zero can never
    // match.
    auto holds = [&](ULONG i, LONGLONG k) {
        return k >= 0 && samples[2 * i] == sim::N2Device::TestSample((ULONGLONG)k, 0, 32) &&
               samples[2 * i + 1] == sim::N2Device::TestSample((ULONGLONG)k, 1, 32);
    };
    LONGLONG first = -1;  // the device frame at the buffer's start
    // Searches device frames up to 100000 for the one stored at buffer frame 0.
    for (LONGLONG k = 0; k < 100000 && first < 0; ++k)
        if (holds(0, k)) first = k;
    ASSERT_GE(first, 0) << "the buffer holds the device's signal";
    // From the start up to where the stream wrote last the frames go on from `first`; from there to
    // the end they are the buffer's older part, one buffer earlier.
    ULONG newest = 1;
    while (newest < frames && holds(newest, first + newest)) ++newest;
    // Past the newest write the buffer still holds the lap before. For example, with newest = 40,
    // frame 40 must be device frame first + 40 - 150 = first - 110.
    for (ULONG i = newest; i < frames; ++i)
        ASSERT_TRUE(holds(i, first + i - frames)) << "frame " << i << " after the newest " << newest;
    size_t past = 0;
    for (ULONG i = frames * 8; i < PAGE_SIZE; ++i) past += buffer[i] != 0xA5;
    EXPECT_EQ(past, 0u) << "captured data landed past the buffer's end";
    ks.ClosePin();
    ks.CloseFilter();
}

TEST_F(WaveRTTest, StatesWalkUpAndDownAndThePositionRestsOutsideRun)
{
    Plugged &dev = PlugBulk();
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
    auto format = PinFormat(44100);
    ASSERT_EQ(ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(format.data())), STATUS_SUCCESS);
    // 44100 / 100 = 441 frames of 6 bytes, twice, so 5292 bytes or two 10 ms halves.
    ASSERT_EQ(ks.AllocateBuffer(44100 / 100 * 6 * 2, true), STATUS_SUCCESS);
    ASSERT_EQ(ks.RegisterEvent(), STATUS_SUCCESS);
    KSRTAUDIO_HWLATENCY latency{};
    ASSERT_EQ(ks.GetLatency(&latency), STATUS_SUCCESS);
    EXPECT_EQ(latency.FifoSize, 32u);
    EXPECT_EQ(latency.CodecDelay, 4u);

    KSAUDIO_POSITION pos{};
    // Preset to 77 so that reading 0 proves the driver wrote the offsets rather than leaving them
    // as they were.
    pos.PlayOffset = pos.WriteOffset = 77;
    ASSERT_EQ(ks.GetPosition(&pos), STATUS_SUCCESS);
    EXPECT_EQ(pos.PlayOffset, 0u) << "STOP reports 0";
    EXPECT_EQ(pos.WriteOffset, 0u);

    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(ks.SetState(s), STATUS_SUCCESS) << s;
    // Reaching RUN has selected a render alternate setting on the device, seen as a nonzero
    // channel count.
    EXPECT_NE(dev.device->RenderFormat().channels, 0) << "the render alternate setting is selected";
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(ks.SetState(s), STATUS_SUCCESS) << s;
    pos.PlayOffset = pos.WriteOffset = 77;
    ASSERT_EQ(ks.GetPosition(&pos), STATUS_SUCCESS);
    EXPECT_EQ(pos.PlayOffset, 0u);
    // And up again after the stop.
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(ks.SetState(s), STATUS_SUCCESS) << s;
    ks.ClosePin();  // the port steps it down
    ks.CloseFilter();
}

// Sleep and wake with a running Windows stream: port class pauses it, and on the way back the
// engine that the stream started takes the device's clock and rate again before the stream runs on.
TEST_F(WaveRTTest, ARunningStreamRestartsItsEngineAfterAPowerTransition)
{
    // Both ways of powering down run through the same stream setup, each on a freshly plugged
    // device that is unplugged at the end of its pass.
    for (bool systemSleep : {false, true}) {
        SCOPED_TRACE(systemSleep ? "system sleep" : "device power");
        Plugged &dev = PlugBulk();
        KsClient ks;
        ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
        ULONG pin = 0;
        ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
        auto format = PinFormat(44100);
        ASSERT_EQ(ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(format.data())), STATUS_SUCCESS);
        ASSERT_EQ(ks.AllocateBuffer(44100 / 100 * 6 * 2, true), STATUS_SUCCESS);
        ASSERT_EQ(ks.RegisterEvent(), STATUS_SUCCESS);
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(ks.SetState(s), STATUS_SUCCESS);

        if (systemSleep) {
            ASSERT_EQ(ThePnpManager().Suspend(), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(ThePnpManager().SetDevicePower(dev.pdo, PowerDeviceD3), STATUS_SUCCESS);
        }
        // Records are cleared after the device went down, so the counts below see only requests
        // sent on the way back up.
        dev.device->ClearRecords();
        if (systemSleep) {
            ASSERT_EQ(ThePnpManager().Resume(), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(ThePnpManager().SetDevicePower(dev.pdo, PowerDeviceD0), STATUS_SUCCESS);
        }
        KSSTATE state = KSSTATE_STOP;
        ASSERT_EQ(ks.GetState(&state), STATUS_SUCCESS);
        // Port class paused the stream for the transition, and the state read back shows it
        // running again.
        EXPECT_EQ(state, KSSTATE_RUN);
        size_t selector = 0, rate = 0;
        for (const auto &r : Requests(dev, 0x21, 1)) {
            // A request whose wIndex high byte names the clock selector counts as a selection. One
            // with wValue high byte 1 sent to any other entity counts as a rate set.
            if ((r.setup.wIndex >> 8) == sim::n2::kClockSelector) ++selector;
            if ((r.setup.wValue >> 8) == 1 && (r.setup.wIndex >> 8) != sim::n2::kClockSelector) ++rate;
        }
        EXPECT_GE(selector, 1u) << "the clock source is selected again";
        EXPECT_GE(rate, 1u) << "the rate is set again";
        ks.ClosePin();
        ks.CloseFilter();
        Unplug(dev);
    }
}

// A step the engine refuses leaves the pin where it was, and asking again later applies it: here an
// ASIO client started on a DSD-capable device keeps Windows streaming off until it stops.
TEST_F(WaveRTTest, ARefusedStepLeavesTheStateAndARetryAppliesIt)
{
    Plugged &dev = PlugBulk(true);
    PFILE_OBJECT channel = nullptr;
    ASSERT_EQ(OpenChannel(dev, &channel), STATUS_SUCCESS);
    struct {
        ULONG captureOn, renderOn;
        USHORT format, pad;
    } claim = {1, 0, 0, 0};
    // The claim record must be exactly two ULONGs and two USHORTs with no padding.
    static_assert(sizeof claim == 12, "claim record");
    ASSERT_EQ(Control(channel, IOCTL_BLK_CLAIM, &claim, sizeof claim, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(Control(channel, IOCTL_BLK_ASIO_START, nullptr, 0, nullptr, 0), STATUS_SUCCESS);

    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(ks.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
    auto format = PinFormat(44100);
    ASSERT_EQ(ks.CreatePin(pin, reinterpret_cast<KSDATAFORMAT *>(format.data())), STATUS_SUCCESS);
    // The buffer request alone succeeds while the ASIO client runs, and only the step to PAUSE is
    // refused.
    ASSERT_EQ(ks.AllocateBuffer(44100 / 100 * 6 * 2, false), STATUS_SUCCESS);
    ASSERT_EQ(ks.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(ks.SetState(KSSTATE_PAUSE), STATUS_DEVICE_BUSY);
    // Preset to RUN so that reading ACQUIRE proves the driver reported the unchanged state.
    KSSTATE state = KSSTATE_RUN;
    ASSERT_EQ(ks.GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_ACQUIRE);

    ASSERT_EQ(Control(channel, IOCTL_BLK_ASIO_STOP, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    // The identical step that was refused now succeeds, with nothing reset in between beyond the
    // ASIO stop.
    EXPECT_EQ(ks.SetState(KSSTATE_PAUSE), STATUS_SUCCESS) << "the same step, asked again";
    EXPECT_EQ(ks.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ks.ClosePin();
    ks.CloseFilter();
    Close(channel);
}

}  // namespace
}  // namespace blktest
