// Audio-class entities: clock sources and selectors, terminals and feature units.
#include "fixtures.h"

namespace usbatest {
namespace {

// Fixture for the clock, selector, terminal and feature-unit tests; each test runs once per
// flavour, and `answers` is the device's side of every class request the model sends.
class EntityTest : public ModelTest {
protected:
    // A render function whose control interface holds exactly `entities`; the streaming
    // interface links to terminal `link`.
    Bytes Custom(const std::vector<Bytes> &entities, uint8_t link = kStreamIt, uint16_t bcdADC = 0x0200)
    {
        // Only `cls` is set; the rest of the shape keeps its defaults, so the streaming interface
        // offers the default render alternates.
        Uac2Shape s;
        s.cls = AudioClassFor(Flavour());
        // Interface 0 carries the audio-control header holding the given entities; interface 1
        // streams and names `link` as its terminal, so a test can link it to an entity other than
        // kStreamIt.
        std::vector<Bytes> body{Interface(0, 0, 0, s.cls, 1, 0x20), uac2::AcHeader(bcdADC, 8, 0, entities),
                                StreamingInterface2(s, 1, link, false, s.renderAlts)};
        return Configuration(1, 0x80, 50, body);
    }
    // An input terminal clocked by `clock` feeding the output terminal directly, with no feature
    // unit between them; passing kSelector puts a selector in the clock path.
    static Bytes Standard(uint8_t clock = kClock)
    {
        return Join({uac2::InputTerminal(kStreamIt, 0x0101, 0, clock, 2, 3, 0),
                     uac2::OutputTerminal(kSpeakerOt, 0x0301, 0, kStreamIt, clock, 0)});
    }
    // Yields null both for an unknown id and for an entity that is not a clock, so the static_cast
    // is reached only for clock entities.
    CUSBAudioClock *Clock(CUSBAudioCL &m, uint8_t id)
    {
        CUSBAudioEntity *e = m.FindEntity(id);
        return (e && e->IsClock()) ? static_cast<CUSBAudioClock *>(e) : nullptr;
    }
    // UAC2 requests carry the entity id in the high byte of wIndex; in the handler bRequest 2 is a
    // RANGE read and 1 a CUR access, so this counts one kind of access to one entity.
    static size_t CountRequests(const FakeDevice &d, uint8_t bRequest, uint8_t entity)
    {
        size_t n = 0;
        for (const Request &r : d.ClassRequests())
            if (r.setup.bRequest == bRequest && (r.setup.wIndex >> 8) == entity) n++;
        return n;
    }
    // The handler reads this state through `this` at each request, so changes made after
    // SetHandler, even while the model runs, show in later replies.
    Uac2Answers answers;
};
// Instantiates every test below for Bulk and Iso, naming each case by its flavour.
USBA_BOTH_FLAVOURS(EntityTest);

TEST_P(EntityTest, ClockSourceSupportsRatesOnItsResolutionGrid)
{
    // Grid of the first subrange: 44100, 44100+3900=48000; 46000 falls between the steps and 95999
    // falls outside the 96000-only subrange.
    answers.ranges[kClock] = {{44100, 48000, 3900}, {96000, 96000, 0}};
    auto dev = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7), Standard()}));
    // The handler must be in place before WithStartedModel, because Initialize already reads the
    // clock.
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        CUSBAudioClock *clock = Clock(m, kClock);
        ASSERT_NE(clock, nullptr);
        struct {
            ULONG rate;
            NTSTATUS expected;
        } cases[] = {{44100, STATUS_SUCCESS},       {48000, STATUS_SUCCESS},       {46000, STATUS_NOT_SUPPORTED},
                     {96000, STATUS_SUCCESS},       {95999, STATUS_NOT_SUPPORTED}, {0, STATUS_NOT_SUPPORTED},
                     {0xFFFFFFFF, STATUS_NOT_SUPPORTED}};
        // The rate is streamed into any failure message so the failing case is named.
        for (const auto &c : cases) EXPECT_EQ(clock->IsSampleRateSupported(c.rate), c.expected) << c.rate;
    });
}

TEST_P(EntityTest, SampleRateRangeTakesOnlySubrangesInsideTheBounds)
{
    // Bounds 44100..192000: 32000 lies below, and 88200..384000 reaches past 192000, so only
    // 44100..48000 lies wholly inside.
    answers.ranges[kClock] = {{32000, 32000, 0}, {44100, 48000, 3900}, {88200, 384000, 88200}};
    auto dev = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7), Standard()}));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        // Starting at 1 shows that the call wrote both outputs.
        ULONG lo = 1, hi = 1;
        ASSERT_EQ(Clock(m, kClock)->GetSampleRateRange(&lo, &hi, 44100, 192000), STATUS_SUCCESS);
        EXPECT_EQ(lo, 44100u);
        EXPECT_EQ(hi, 48000u);
        // A null lower-bound pointer is refused whatever the bounds are.
        EXPECT_EQ(Clock(m, kClock)->GetSampleRateRange(nullptr, &hi, 0, 1), STATUS_INVALID_PARAMETER);
    });
}

TEST_P(EntityTest, RangeReplyAnnouncingTooManySubrangesIsRefusedBeforeTheSecondRead)
{
    // 5462 subranges of 12 bytes plus the 2-byte count make 65546 bytes, more than a 16-bit
    // wLength can request; 5461 would make 65534 and still fit.
    answers.announceOverride = 5462;
    auto dev = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7), Standard()}));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        dev->ClearRequests();
        EXPECT_EQ(Clock(m, kClock)->IsSampleRateSupported(48000), STATUS_UNSUCCESSFUL);
        // Exactly one RANGE request reached the device: the oversized count stops the read before
        // a full-length request is made.
        EXPECT_EQ(CountRequests(*dev, 2, kClock), 1u);
        SampleRateSubrange out[1];
        // Starts nonzero so the test sees the count reset to 0 on failure.
        ULONG copied = 7;
        EXPECT_EQ(Clock(m, kClock)->GetRanges(out, 5462, &copied), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(copied, 0u);
    });
}

// A device announcing more subranges than it sends: only what arrived is read.
TEST_P(EntityTest, ShortRangeReplyYieldsOnlyTheSubrangesTransferred)
{
    // The reply carries 2+3*12=38 bytes while announcing 200 subranges; the fake device transfers
    // only what the reply holds.
    answers.ranges[kClock] = {{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}};
    answers.announceOverride = 200;
    auto dev = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7), Standard()}));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        CUSBAudioClock *clock = Clock(m, kClock);
        // Filled with 1s so any entry written past the third shows up.
        std::vector<SampleRateSubrange> out(200, SampleRateSubrange{1, 1, 1});
        ULONG copied = 0;
        ASSERT_EQ(clock->GetRanges(out.data(), 200, &copied), STATUS_SUCCESS);
        ASSERT_EQ(copied, 3u);
        EXPECT_EQ(out[2].dMIN, 96000u);
        EXPECT_EQ(out[3].dMIN, 1u);  // untouched beyond what was copied
        // 96000 is found in the third subrange, which arrived in the short reply.
        EXPECT_EQ(clock->IsSampleRateSupported(96000), STATUS_SUCCESS);
        EXPECT_EQ(clock->IsSampleRateSupported(0), STATUS_NOT_SUPPORTED);
    });
}

// Counts SET CUR requests to the clock: in Bulk a repeated unforced rate sends nothing, while Iso
// sends every call; TRUE forces a request in both flavours.
TEST_P(EntityTest, RateCacheSuppressesRepeatsUnlessForcedInTheBulkFlavour)
{
    auto dev = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7), Standard()}));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        CUSBAudioClock *clock = Clock(m, kClock);
        dev->ClearRequests();
        ASSERT_EQ(clock->SetSampleRate(96000, FALSE), STATUS_SUCCESS);
        ASSERT_EQ(clock->SetSampleRate(96000, FALSE), STATUS_SUCCESS);
        bool bulk = Flavour() == UsbAudioFlavour::Bulk;
        EXPECT_EQ(CountRequests(*dev, 1, kClock), bulk ? 1u : 2u);
        ASSERT_EQ(clock->SetSampleRate(96000, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(CountRequests(*dev, 1, kClock), bulk ? 2u : 3u);
        // The handler decoded the SET CUR data little-endian, which proves the device received the
        // rate.
        EXPECT_EQ(answers.rates[kClock], 96000u);
        ULONG rate = 0;
        ASSERT_EQ(clock->GetSampleRate(&rate), STATUS_SUCCESS);
        EXPECT_EQ(rate, 96000u);
    });
}

// A selector naming only kClock.
TEST_P(EntityTest, SelectorWithOneInputAnswersPinOneWithoutAsking)
{
    auto dev = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7),
                                  uac2::ClockSelector(kSelector, {kClock}, 3), Standard(kSelector)}));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        // Clock() has already checked IsClock; the cast reaches the selector's own methods.
        auto *selector = static_cast<CUSBAudioClockSelector *>(Clock(m, kSelector));
        dev->ClearRequests();
        UCHAR pin = 0;
        ASSERT_EQ(selector->GetSelectedInput(&pin), STATUS_SUCCESS);
        EXPECT_EQ(pin, 1);
        // With one input the pin is known, so no class request was sent.
        EXPECT_TRUE(dev->ClassRequests().empty());
        ULONG rate = 0;
        ASSERT_EQ(selector->GetSampleRate(&rate), STATUS_SUCCESS);
        // 48000 is the default rate `answers` gives kClock, reached through the selector.
        EXPECT_EQ(rate, 48000u);
    });
}

TEST_P(EntityTest, SelectorReadsItsPinAndTheSelectedInputAnswers)
{
    // The handler answers GET CUR on the selector with pin 2, which picks its second input,
    // kClock2.
    answers.selectorPin = 2;
    Uac2Shape s;
    s.cls = AudioClassFor(Flavour());
    s.selector = true;
    auto dev = MakeDevice(Uac2Configuration(s));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        auto *selector = static_cast<CUSBAudioClockSelector *>(Clock(m, kSelector));
        ULONG rate = 0;
        ASSERT_EQ(selector->GetSampleRate(&rate), STATUS_SUCCESS);
        EXPECT_EQ(rate, 44100u);  // the second input, kClock2
        // Source ids are indexed from 0: index 0 is kClock, index 1 is kClock2, and index 2 is
        // past the two inputs, giving -1.
        EXPECT_EQ(selector->GetSourceID(1), kClock2);
        EXPECT_EQ(selector->GetSourceID(2), -1);
        // Ranges of both inputs, in input order, up to the capacity.
        SampleRateSubrange out[5] = {};
        ULONG copied = 0;
        // kClock's three default subranges plus kClock2's two make 5; out[0..2] come from kClock
        // and out[3..4] from kClock2.
        ASSERT_EQ(selector->GetRangeCount(), 5u);
        ASSERT_EQ(selector->GetRanges(out, 5, &copied), STATUS_SUCCESS);
        ASSERT_EQ(copied, 5u);
        EXPECT_EQ(out[0].dMIN, 44100u);
        EXPECT_EQ(out[2].dMAX, 192000u);
        EXPECT_EQ(out[3].dMIN, 32000u);
        EXPECT_EQ(out[4].dRES, 3900u);
        // SelectClockSource writes the pin through SET CUR, so kClock sets pin 1; an id that is
        // not an input of the selector fails.
        if (Flavour() == UsbAudioFlavour::Bulk) {
            ASSERT_EQ(m.SelectClockSource(kClock, FALSE), STATUS_SUCCESS);
            EXPECT_EQ(answers.selectorPin, 1);
            EXPECT_EQ(m.SelectClockSource(0x77, FALSE), STATUS_UNSUCCESSFUL);
            ULONG count = 0;
            const UCHAR *ids = m.GetClockSelectorInputs(&count);
            ASSERT_EQ(count, 2u);
            EXPECT_EQ(ids[1], kClock2);
        }
    });
}

// Names print the id in decimal: 0x29 gives 41, 0x28 gives 40, 0x14 gives 20 and 0x0A gives 10.
TEST_P(EntityTest, EntitiesNameThemselvesWithTheirIds)
{
    Uac2Shape s;
    s.cls = AudioClassFor(Flavour());
    s.selector = true;
    auto dev = MakeDevice(Uac2Configuration(s));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        struct {
            uint8_t id;
            const char *name;
        } cases[] = {{kClock, "ClockSource(41)"}, {kSelector, "ClockSelector(40)"}, {kStreamIt, "IT(2)"},
                     {kSpeakerOt, "OT(20)"},      {kFeature, "Feature(10)"}};
        for (const auto &c : cases) {
            char name[32] = {};
            ASSERT_NE(m.FindEntity(c.id), nullptr);
            EXPECT_EQ(m.FindEntity(c.id)->GetName(name, sizeof(name)), STATUS_SUCCESS);
            EXPECT_STREQ(name, c.name);
        }
        char tiny[4];
        // "ClockSource(41)" needs 16 bytes; with 4 the call reports overflow and still ends the
        // buffer with a zero.
        EXPECT_EQ(m.FindEntity(kClock)->GetName(tiny, sizeof(tiny)), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(tiny[3], 0);
    });
}

// RANGE requests to kClock2 stall, so only kClock's ranges reach the merge.
TEST_P(EntityTest, SelectorMergesOnlyInputsThatAnswered)
{
    Uac2Shape s;
    s.cls = AudioClassFor(Flavour());
    s.selector = true;
    auto dev = MakeDevice(Uac2Configuration(s));
    auto inner = answers.Handler();
    // `inner` is captured by reference; it lives in the test body, which outlasts the model.
    dev->SetHandler([&](const standin::UsbSetup &setup, const Bytes &out, Bytes &reply) -> USBD_STATUS {
        if ((setup.wIndex >> 8) == kClock2 && setup.bRequest == 2) return USBD_STATUS_STALL_PID;
        return inner(setup, out, reply);
    });
    // One subrange, 44100..96000 with step 51900, so the merged bounds equal kClock's alone.
    answers.ranges[kClock] = {{44100, 96000, 51900}};
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        CUSBAudioClock *selector = Clock(m, kSelector);
        ULONG lo = 0, hi = 0;
        selector->GetSampleRateRange(&lo, &hi, 0, 0xFFFFFFFF);
        EXPECT_EQ(lo, 44100u);
        EXPECT_EQ(hi, 96000u);
        SampleRateSubrange out[4] = {};
        ULONG copied = 0;
        selector->GetRanges(out, 4, &copied);
        // One subrange copied: kClock's single subrange; the stalled input adds none.
        EXPECT_EQ(copied, 1u);
    });
}

// A selector answers "no rate within the bounds" as its clock sources do (bulk: minimum above
// maximum; isochronous: 0, 0), and with one input it reports exactly that input's range.
TEST_P(EntityTest, SelectorRangeWithoutAContributingInputMatchesTheSourcesAnswer)
{
    const bool iso = Flavour() == UsbAudioFlavour::Iso;
    // Two inputs, kClock with the default ranges and kClock2; the second device has a selector
    // over kClock alone.
    auto two = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7), uac2::ClockSource(kClock2, 0, 7),
                                  uac2::ClockSelector(kSelector, {kClock, kClock2}, 3), Standard(kSelector)}));
    auto one = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7), uac2::ClockSelector(kSelector, {kClock}, 3),
                                  Standard(kSelector)}));
    struct Case {
        std::shared_ptr<FakeDevice> dev;
        ULONG lower, upper;
        bool none;  // no subrange of any input inside the bounds
    } cases[] = {
        {two, 500000, 1000, true},     // nothing inside the bounds
        {two, 32000, 48000, false},    // both inputs take part
        {one, 500000, 1000, true},     // one input: its own "nothing"
        {one, 44100, 96000, false},    // one input: exactly its range
        {one, 176400, 176400, true},   // the source's minimum lies above its maximum
    };
    // Each case starts a fresh model on its device, so pin and rate state does not carry over.
    for (const Case &c : cases) {
        c.dev->SetHandler(answers.Handler());
        WithStartedModel(c.dev, false, [&](CUSBAudioCL &m) {
            SCOPED_TRACE(testing::Message() << (c.dev == one ? "one input " : "two inputs ") << c.lower << ".."
                                            << c.upper);
            // Starting at 1 shows that both calls wrote their outputs.
            ULONG srcLo = 1, srcHi = 1, lo = 1, hi = 1;
            ASSERT_EQ(Clock(m, kSelector)->GetSampleRateRange(&lo, &hi, c.lower, c.upper), STATUS_SUCCESS);
            ASSERT_EQ(Clock(m, kClock)->GetSampleRateRange(&srcLo, &srcHi, c.lower, c.upper), STATUS_SUCCESS);
            if (c.none) {
                // Bulk reports an empty result as minimum above maximum, while Iso may report 0,
                // 0; in both, the selector must repeat the source's own answer.
                EXPECT_TRUE(iso ? hi == 0 || lo > hi : lo > hi) << lo << ", " << hi;
                EXPECT_EQ(lo, srcLo);
                EXPECT_EQ(hi, srcHi);
            } else if (c.dev == one) {
                EXPECT_EQ(lo, srcLo);
                EXPECT_EQ(hi, srcHi);
            } else {
                // 32000..48000 takes kClock's 44100..48000 and both kClock2 subranges, so the
                // merged bounds span 32000 to 48000.
                EXPECT_EQ(lo, 32000u);
                EXPECT_EQ(hi, 48000u);
            }
        });
    }
}

TEST_P(EntityTest, SelectorCycleEndsWithAnError)
{
    // Two selectors naming each other, and a terminal on one of them.
    auto dev = MakeDevice(Custom({uac2::ClockSelector(0x30, {0x31}, 3), uac2::ClockSelector(0x31, {0x30}, 3),
                                  Standard(0x30)}));
    // Neither selector reaches a clock source, so resolving a rate can only end in the errors
    // checked below.
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        CUSBAudioClock *selector = Clock(m, 0x30);
        ULONG rate = 0, lo = 0, hi = 0;
        EXPECT_FALSE(NT_SUCCESS(selector->GetSampleRate(&rate)));
        EXPECT_FALSE(NT_SUCCESS(selector->SetSampleRate(48000, FALSE)));
        EXPECT_FALSE(NT_SUCCESS(selector->IsSampleRateSupported(48000)));
        EXPECT_FALSE(selector->IsValid());
        selector->GetSampleRateRange(&lo, &hi, 0, 0xFFFFFFFF);
        EXPECT_EQ(hi, 0u);
        // Even in the cycle the count stays within the fixed subrange capacity.
        EXPECT_LE(selector->GetRangeCount(), kMaxSampleRateSubranges);
    });
}

TEST_P(EntityTest, ClockValidityFollowsTheDevice)
{
    auto dev = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7), Standard()}));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        // Direction 0 is render; the handler answers the validity read with `clockValid`.
        EXPECT_TRUE(m.IsClockStable(0));
        answers.clockValid = 0;
        EXPECT_FALSE(m.IsClockStable(0));
        // The device has no capture direction, so direction 1 reports false.
        EXPECT_FALSE(m.IsClockStable(1));  // no capture direction
    });
    // Validity not readable: taken as valid without a request.
    auto quiet = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 3), Standard()}));
    quiet->SetHandler(answers.Handler());
    WithStartedModel(quiet, false, [&](CUSBAudioCL &m) {
        // Cleared after Initialize so only requests made by IsClockStable are counted.
        quiet->ClearRequests();
        EXPECT_TRUE(m.IsClockStable(0));
        EXPECT_TRUE(quiet->ClassRequests().empty());
    });
}

// The default shape sets mute and volume on the master channel and nothing on channel 1.
TEST_P(EntityTest, FeatureUnitControlsFollowBmaControls)
{
    Uac2Shape s;
    s.cls = AudioClassFor(Flavour());
    auto dev = MakeDevice(Uac2Configuration(s));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        auto *fu = static_cast<CUSBAudioFeatureUnit *>(m.FindEntity(kFeature));
        ASSERT_TRUE(fu && fu->IsFeatureUnit());
        // Three bmaControls entries were given (master, channel 1 and a zero entry), so three
        // channels are counted.
        EXPECT_EQ(fu->GetChannelCount(), 3u);
        EXPECT_TRUE(fu->HasControl(0, FeatureMute, 3));
        EXPECT_TRUE(fu->HasControl(0, FeatureVolume, 3));
        EXPECT_FALSE(fu->HasControl(1, FeatureVolume, 1));
        EXPECT_FALSE(fu->HasControl(3, FeatureMute, 1));  // beyond the channels
        // Channel 1 declares no controls, so the model refuses volume there without asking the
        // device.
        EXPECT_EQ(m.SetVolume(fu, 1, -512), STATUS_NOT_SUPPORTED);
        ASSERT_EQ(m.SetVolume(fu, 0, -512), STATUS_SUCCESS);
        EXPECT_EQ(answers.volume, -512);
        SHORT v = 0, lo = 0, hi = 0, res = 0;
        ASSERT_EQ(m.GetVolume(fu, 0, &v), STATUS_SUCCESS);
        EXPECT_EQ(v, -512);
        ASSERT_EQ(m.SetMute(fu, 0, 1), STATUS_SUCCESS);
        UCHAR mute = 0;
        ASSERT_EQ(m.GetMute(fu, 0, &mute), STATUS_SUCCESS);
        EXPECT_EQ(mute, 1);
        // The handler's RANGE reply holds one subrange: minimum 0x8000 (-32768), maximum 0 and
        // step 0x80, each little-endian.
        ASSERT_EQ(m.GetVolumeRange(fu, 0, &lo, &hi, &res), STATUS_SUCCESS);
        EXPECT_EQ(lo, SHORT(0x8000));
        EXPECT_EQ(hi, 0);
        EXPECT_EQ(res, 0x80);
        EXPECT_EQ(m.GetMute(nullptr, 0, &mute), STATUS_INVALID_PARAMETER);
        // Connector control absent (field 00): not known.
        auto *ot = static_cast<CUSBAudioTerminal *>(m.FindEntity(kSpeakerOt));
        // The output terminal is built with 0 for its last control argument, so connection state
        // reads as -1, unknown.
        EXPECT_EQ(ot->IsConnected(), -1);
    });
}

TEST_P(EntityTest, UnmodelledUnitEndsParsingInBulkAndBecomesAPlaceholderInIso)
{
    // A unit descriptor with id 0x40 (decimal 64) that the model has no class for, sourced from
    // kStreamIt.
    Bytes mixer{13, 0x24, 0x04, 0x40, 1, kStreamIt, 2, 3, 0, 0, 0, 0, 0};
    auto dev = MakeDevice(Custom({uac2::ClockSource(kClock, 3, 7), mixer, Standard()}));
    dev->SetHandler(answers.Handler());
    // WithModel is used here because WithStartedModel would assert that Initialize succeeds, and
    // in Bulk it is expected to fail.
    WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
        NTSTATUS status = m.Initialize(pdo, 0, nullptr);
        if (Flavour() == UsbAudioFlavour::Bulk) {
            EXPECT_EQ(status, STATUS_NOT_IMPLEMENTED);
        } else {
            ASSERT_EQ(status, STATUS_SUCCESS);
            char name[32];
            ASSERT_NE(m.FindEntity(0x40), nullptr);
            m.FindEntity(0x40)->GetName(name, sizeof(name));
            // Iso keeps the unit as a placeholder, named with its decimal id.
            EXPECT_STREQ(name, "Dummy(64)");
        }
    });
}

}  // namespace
}  // namespace usbatest
