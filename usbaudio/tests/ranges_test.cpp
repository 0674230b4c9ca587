// Data ranges per rate and format, and the KS filter built from the descriptors.
#include "fixtures.h"

namespace usbatest {
namespace {

class RangesTest : public ModelTest {
protected:
    Uac2Shape Shape()
    {
        Uac2Shape s;
        s.cls = AudioClassFor(Flavour());
        return s;
    }
    static std::vector<const DataRangeEntry *> Entries(CUSBAudioCL &m, ULONG direction)
    {
        std::vector<const DataRangeEntry *> out;
        StreamingInterface *si = m.GetStreamingInterface(direction);
        for (PLIST_ENTRY e = si->DataRangeList.Flink; e != &si->DataRangeList; e = e->Flink)
            out.push_back(CONTAINING_RECORD(e, DataRangeEntry, Link));
        return out;
    }
    static const FilterPinEntry &Pin(const PCFILTER_DESCRIPTOR &f, ULONG i)
    {
        return *(const FilterPinEntry *)((const UCHAR *)f.Pins + i * f.PinSize);
    }
    static const FilterNodeEntry &Node(const PCFILTER_DESCRIPTOR &f, ULONG i)
    {
        return *(const FilterNodeEntry *)((const UCHAR *)f.Nodes + i * f.NodeSize);
    }
    Uac2Answers answers;
};
USBA_BOTH_FLAVOURS(RangesTest);

TEST_P(RangesTest, OneRangePerRateAndFormatFlaggedByTheCurrentRate)
{
    auto dev = MakeDevice(Uac2Configuration(Shape()));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        m.SetCurrentSampleRate(96000);
        ASSERT_EQ(m.BuildDataRanges(m.GetStreamingInterface(0)), STATUS_SUCCESS);
        auto entries = Entries(m, 0);
        ASSERT_EQ(entries.size(), 12u);
        const ULONG rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
        for (size_t i = 0; i < entries.size(); i++) {
            const KSDATARANGE_AUDIO &r = entries[i]->Range;
            EXPECT_EQ(r.DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
            EXPECT_EQ(r.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
            EXPECT_EQ(r.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
            EXPECT_EQ(r.MaximumChannels, 2u);
            EXPECT_EQ(r.MinimumBitsPerSample, i < 6 ? 24u : 32u);
            EXPECT_EQ(r.MinimumSampleFrequency, rates[i % 6]);
            EXPECT_EQ(r.MaximumSampleFrequency, rates[i % 6]);
            EXPECT_EQ(entries[i]->Supported, rates[i % 6] == 96000);
        }
        ULONG lo = 0, hi = 0;
        ASSERT_EQ(m.GetSampleRateRange(&lo, &hi), STATUS_SUCCESS);
        EXPECT_EQ(lo, 44100u);
        EXPECT_EQ(hi, 192000u);
        ULONG ch = 0, bits = 0;
        ASSERT_EQ(m.GetMaxFormatForRate(0, 88200, &ch, &bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, 32u);
        EXPECT_EQ(m.GetMaxFormatForRate(0, 90000, &ch, &bits), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m.IsSampleRateSupported(0, 176400), STATUS_SUCCESS);
        EXPECT_EQ(m.IsSampleRateSupported(1, 176400), STATUS_UNSUCCESSFUL);
        ULONG count = 0;
        ASSERT_EQ(m.GetDataRanges(0, nullptr, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, 12u);
        KSDATARANGE_AUDIO copy[3];
        count = 3;
        ASSERT_EQ(m.GetDataRanges(0, copy, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(copy[2].MinimumSampleFrequency, 88200u);
    });
}

TEST_P(RangesTest, EqualAlternatesGiveOneRangePerRate)
{
    Uac2Shape s = Shape();
    s.renderAlts = {{2, 4, 24}, {2, 4, 24}};
    auto dev = MakeDevice(Uac2Configuration(s));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        ASSERT_EQ(m.BuildDataRanges(m.GetStreamingInterface(0)), STATUS_SUCCESS);
        EXPECT_EQ(Entries(m, 0).size(), 6u);
    });
}

// A clock whose range reaches 2^32 - 1 with a coarse step: the walk must end, and the number of
// ranges is capped.
TEST_P(RangesTest, RateWalkCannotWrapAndRangesAreCapped)
{
    answers.ranges[kClock] = {{0xFFFFF000u, 0xFFFFFFFFu, 0x800}, {1000, 0xFFFFFFFFu, 1}};
    auto dev = MakeDevice(Uac2Configuration(Shape()));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        ASSERT_EQ(m.BuildDataRanges(m.GetStreamingInterface(0)), STATUS_SUCCESS);
        auto entries = Entries(m, 0);
        EXPECT_EQ(entries.size(), kMaxDataRangesPerInterface);
        EXPECT_EQ(entries[0]->Range.MinimumSampleFrequency, 0xFFFFF000u);
        EXPECT_EQ(entries[1]->Range.MinimumSampleFrequency, 0xFFFFF800u);
        EXPECT_EQ(entries[2]->Range.MinimumSampleFrequency, 1000u);
    });
}

TEST_P(RangesTest, RangeBuildWithoutClockRangesFailsAndKeepsNothing)
{
    auto dev = MakeDevice(Uac2Configuration(Shape()));
    auto inner = answers.Handler();
    dev->SetHandler([&](const standin::UsbSetup &s, const Bytes &out, Bytes &reply) -> USBD_STATUS {
        if (s.bRequest == 2) return USBD_STATUS_STALL_PID;
        return inner(s, out, reply);
    });
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        StreamingInterface *si = m.GetStreamingInterface(0);
        EXPECT_EQ(m.BuildDataRanges(si), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(si->DataRanges, nullptr);
        EXPECT_TRUE(IsListEmpty(&si->DataRangeList));
        EXPECT_EQ(standin::PoolStats(USBA_POOL_TAG).allocations > 0, true);  // the model itself
        PCFILTER_DESCRIPTOR filter;
        EXPECT_EQ(m.BuildFilter(&filter), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(filter.PinCount, 0u);
        EXPECT_EQ(filter.Pins, nullptr);
        EXPECT_EQ(standin::PoolStats(DATR_POOL_TAG).allocations, 0);
    });
}

TEST_P(RangesTest, AttributeListEndsTheArrayFromWindows81On)
{
    struct Case {
        ULONG minor;
        bool attributes;
    } cases[] = {{2, false}, {3, true}};
    for (const Case &c : cases) {
        M().SetOsVersion({6, c.minor, 9600});
        auto dev = MakeDevice(Uac2Configuration(Shape()));
        dev->SetHandler(answers.Handler());
        WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
            StreamingInterface *si = m.GetStreamingInterface(0);
            ASSERT_EQ(m.BuildDataRanges(si), STATUS_SUCCESS);
            ASSERT_EQ(si->DataRangeCount, 12u + (c.attributes ? 1 : 0));
            EXPECT_EQ(si->DataRanges[11]->Flags, c.attributes ? (ULONG)KSDATARANGE_ATTRIBUTES : 0u);
            if (c.attributes) {
                auto *list = (const KSATTRIBUTE_LIST *)si->DataRanges[12];
                ASSERT_EQ(list->Count, 1u);
                EXPECT_EQ(list->Attributes[0]->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
                EXPECT_EQ(list->Attributes[0]->Size, sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE));
                auto *mode = (const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE *)list->Attributes[0];
                EXPECT_EQ(mode->SignalProcessingMode, AUDIO_SIGNALPROCESSINGMODE_RAW);
            }
            // The walk stops at the range that carries the attributes: the list is no range.
            ULONG ch = 2, bits = 32, rate = 192000;
            EXPECT_EQ(m.FindDataRange(0, &ch, &bits, &bits, &rate, &rate), STATUS_SUCCESS);
            rate = 200000;
            EXPECT_EQ(m.FindDataRange(0, &ch, &bits, &bits, &rate, &rate), STATUS_NO_MATCH);
        });
    }
}

TEST_P(RangesTest, FindDataRangeWidensStereoOntoWiderRanges)
{
    Uac2Shape s = Shape();
    s.renderAlts = {{32, 4, 24}};
    s.terminalChannels = 32;
    auto dev = MakeDevice(Uac2Configuration(s));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        ASSERT_EQ(m.BuildDataRanges(m.GetStreamingInterface(0)), STATUS_SUCCESS);
        struct {
            ULONG channels;
            NTSTATUS expected;
        } cases[] = {{2, STATUS_SUCCESS}, {32, STATUS_SUCCESS}, {3, STATUS_NO_MATCH}, {1, STATUS_NO_MATCH}};
        for (const auto &c : cases) {
            ULONG ch = c.channels, bits = 24, rate = 48000;
            EXPECT_EQ(m.FindDataRange(0, &ch, &bits, &bits, &rate, &rate), c.expected) << c.channels;
        }
        ULONG ch = 2, bits = 24, rate = 48000;
        EXPECT_EQ(m.FindDataRange(0, &ch, nullptr, &bits, &rate, &rate), STATUS_INVALID_PARAMETER);
    });
}

TEST_P(RangesTest, RenderFilterHasTheDacPathWithFeatureNodes)
{
    auto dev = MakeDevice(Uac2Configuration(Shape()));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        PCFILTER_DESCRIPTOR f;
        ASSERT_EQ(m.BuildFilter(&f), STATUS_SUCCESS);
        ASSERT_EQ(f.PinCount, 2u);
        EXPECT_EQ(f.PinSize, sizeof(FilterPinEntry));
        const KSPIN_DESCRIPTOR &stream = Pin(f, 0).Descriptor.KsPinDescriptor;
        EXPECT_EQ(stream.Communication, KSPIN_COMMUNICATION_SINK);
        EXPECT_EQ(stream.DataFlow, KSPIN_DATAFLOW_IN);
        EXPECT_EQ(*stream.Category, KSCATEGORY_AUDIO);
        EXPECT_EQ(Pin(f, 0).Descriptor.MaxFilterInstanceCount, 1u);
        EXPECT_GE(stream.DataRangesCount, 12u);
        const KSPIN_DESCRIPTOR &speaker = Pin(f, 1).Descriptor.KsPinDescriptor;
        EXPECT_EQ(speaker.Communication, KSPIN_COMMUNICATION_BRIDGE);
        EXPECT_EQ(speaker.DataFlow, KSPIN_DATAFLOW_OUT);
        EXPECT_EQ(*speaker.Category, KSNODETYPE_SPEAKER);
        EXPECT_EQ(speaker.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);

        ASSERT_EQ(f.NodeCount, 3u);
        EXPECT_EQ(*Node(f, 0).Descriptor.Type, KSNODETYPE_DAC);
        EXPECT_EQ(*Node(f, 1).Descriptor.Type, KSNODETYPE_MUTE);
        EXPECT_EQ(*Node(f, 2).Descriptor.Type, KSNODETYPE_VOLUME);

        // Render chain: pin 0 -> volume -> mute -> DAC -> pin 1.
        const PCCONNECTION_DESCRIPTOR expected[] = {{PCFILTER_NODE, 0, 2, 1},
                                                    {2, 0, 1, 1},
                                                    {1, 0, 0, 1},
                                                    {0, 0, PCFILTER_NODE, 1}};
        ASSERT_EQ(f.ConnectionCount, 4u);
        for (ULONG i = 0; i < 4; i++) {
            EXPECT_EQ(f.Connections[i].FromNode, expected[i].FromNode) << i;
            EXPECT_EQ(f.Connections[i].FromNodePin, expected[i].FromNodePin) << i;
            EXPECT_EQ(f.Connections[i].ToNode, expected[i].ToNode) << i;
            EXPECT_EQ(f.Connections[i].ToNodePin, expected[i].ToNodePin) << i;
        }
        // The path stays a ring in path order after the build.
        const LIST_ENTRY *start = &Pin(f, 0).Element.Path;
        std::vector<std::pair<bool, ULONG>> ring;
        const LIST_ENTRY *e = start;
        do {
            const FilterPathElement *el = CONTAINING_RECORD(e, FilterPathElement, Path);
            ring.push_back({el->IsPin != FALSE, el->Index});
            e = e->Flink;
        } while (e != start && ring.size() < 10);
        std::vector<std::pair<bool, ULONG>> order = {{true, 0}, {false, 2}, {false, 1}, {false, 0}, {true, 1}};
        EXPECT_EQ(ring, order);
        EXPECT_EQ(m.LiveFilterCount(), 1);
        EXPECT_EQ(standin::PoolStats(DATR_POOL_TAG).allocations, 1);
        m.FreeFilter(&f);
        EXPECT_EQ(standin::PoolStats(DATR_POOL_TAG).allocations, 0);
        EXPECT_EQ(m.LiveFilterCount(), 0);
    });
}

TEST_P(RangesTest, VolumeOnOneChannelGivesOneVolumeNode)
{
    Uac2Shape s = Shape();
    s.featureMaster = 0;
    s.featureChannel1 = 0x0C;
    auto dev = MakeDevice(Uac2Configuration(s));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        PCFILTER_DESCRIPTOR f;
        ASSERT_EQ(m.BuildFilter(&f), STATUS_SUCCESS);
        ASSERT_EQ(f.NodeCount, 2u);
        EXPECT_EQ(*Node(f, 1).Descriptor.Type, KSNODETYPE_VOLUME);
        EXPECT_EQ(f.ConnectionCount, 3u);
        m.FreeFilter(&f);
    });
}

TEST_P(RangesTest, CaptureOnlyDeviceHasNoDacAndAnswersFromItsCaptureRanges)
{
    Uac2Shape s = Shape();
    s.render = false;
    s.capture = true;
    auto dev = MakeDevice(Uac2Configuration(s));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        PCFILTER_DESCRIPTOR f;
        ASSERT_EQ(m.BuildFilter(&f), STATUS_SUCCESS);
        ASSERT_EQ(f.NodeCount, 1u);
        EXPECT_EQ(*Node(f, 0).Descriptor.Type, KSNODETYPE_ADC);
        // Capture chain: line-in pin -> ADC -> streaming pin; the empty render path adds nothing.
        ASSERT_EQ(f.ConnectionCount, 2u);
        EXPECT_EQ(f.Connections[0].FromNode, PCFILTER_NODE);
        EXPECT_EQ(f.Connections[0].ToNode, 0u);
        EXPECT_EQ(f.Connections[1].ToNode, PCFILTER_NODE);
        ULONG lo = 0, hi = 0;
        ASSERT_EQ(m.GetSampleRateRange(&lo, &hi), STATUS_SUCCESS);
        EXPECT_EQ(lo, 44100u);
        m.FreeFilter(&f);
    });
}

TEST_P(RangesTest, SeveralBridgePinsOnOnePathKeepTheChainConsistent)
{
    Uac2Shape s = Shape();
    s.extraEntities = {uac2::OutputTerminal(0x15, 0x0302, 0, kFeature, kClock, 0)};
    auto dev = MakeDevice(Uac2Configuration(s));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        PCFILTER_DESCRIPTOR f;
        ASSERT_EQ(m.BuildFilter(&f), STATUS_SUCCESS);
        ASSERT_EQ(f.PinCount, 3u);
        // IT -> volume -> mute -> OT(speaker) -> DAC -> OT(headphones): five links.
        ASSERT_EQ(f.ConnectionCount, 5u);
        for (ULONG i = 0; i < f.ConnectionCount; i++) {
            const auto &c = f.Connections[i];
            EXPECT_TRUE(c.FromNode == PCFILTER_NODE ? c.FromNodePin < f.PinCount : c.FromNode < f.NodeCount);
            EXPECT_TRUE(c.ToNode == PCFILTER_NODE ? c.ToNodePin < f.PinCount : c.ToNode < f.NodeCount);
        }
        // The DAC sits once on the ring.
        const LIST_ENTRY *start = &Node(f, 0).Element.Path;
        int steps = 0;
        for (const LIST_ENTRY *e = start->Flink; e != start && steps < 20; e = e->Flink) steps++;
        EXPECT_EQ(steps, 5);
        m.FreeFilter(&f);
    });
}

TEST_P(RangesTest, LiveFilterKeepsItsRangesWhenTheModelRebuildsThem)
{
    auto dev = MakeDevice(Uac2Configuration(Shape()));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        PCFILTER_DESCRIPTOR first, second;
        ASSERT_EQ(m.BuildFilter(&first), STATUS_SUCCESS);
        m.SetCurrentSampleRate(44100);
        answers.ranges[kClock] = {{8000, 8000, 0}};
        ASSERT_EQ(m.BuildFilter(&second), STATUS_SUCCESS);
        const KSPIN_DESCRIPTOR &old = Pin(first, 0).Descriptor.KsPinDescriptor;
        ASSERT_GE(old.DataRangesCount, 12u);
        auto *r = (const KSDATARANGE_AUDIO *)old.DataRanges[0];
        EXPECT_EQ(r->MinimumSampleFrequency, 44100u);
        EXPECT_EQ(((const KSDATARANGE_AUDIO *)Pin(second, 0).Descriptor.KsPinDescriptor.DataRanges[0])
                      ->MinimumSampleFrequency,
                  8000u);
        EXPECT_EQ(m.LiveFilterCount(), 2);
        m.FreeFilter(&first);
        m.FreeFilter(&second);
    });
}

TEST_P(RangesTest, FilterBuildSurvivesEachAllocationFailure)
{
    auto dev = MakeDevice(Uac2Configuration(Shape()));
    dev->SetHandler(answers.Handler());
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        for (int n = 1; n < 40; n++) {
            standin::PoolFailNth(n);
            PCFILTER_DESCRIPTOR f;
            NTSTATUS status = m.BuildFilter(&f);
            standin::PoolFailReset();
            if (NT_SUCCESS(status)) {
                m.FreeFilter(&f);
            } else {
                EXPECT_EQ(f.Pins, nullptr);
                EXPECT_EQ(f.Connections, nullptr);
            }
            EXPECT_EQ(standin::PoolStats(DATR_POOL_TAG).allocations, 0);
        }
    });
}

TEST_P(RangesTest, Uac1ContinuousRangeNarrowsToTheCurrentRate)
{
    uint8_t cls = AudioClassFor(Flavour());
    std::vector<Bytes> entities = {uac1::InputTerminal(1, 0x0101, 0, 2, 3), uac1::OutputTerminal(3, 0x0301, 0, 1)};
    auto streaming = [&](const Bytes &format) {
        return Join({Interface(1, 0, 0, cls, 2, 0), Interface(1, 1, 1, cls, 2, 0), uac1::AsGeneral(1, 1, 1), format,
                     AudioEndpoint(0x01, 0x09, 196, 1), uac1::AsEndpoint(1)});
    };
    Bytes config = Configuration(1, 0x80, 50,
                                 {Interface(0, 0, 0, cls, 1, 0), uac1::AcHeader({1}, entities),
                                  streaming(uac1::FormatTypeI(2, 2, 16, {8000, 48000}, true))});
    struct Case {
        ULONG current, lo, hi;
        BOOLEAN flagged;
    } cases[] = {{44100, 44100, 44100, TRUE}, {96000, 8000, 48000, FALSE}, {0, 8000, 48000, TRUE}};
    for (const Case &c : cases) {
        auto dev = MakeDevice(config, standin::UsbSpeed::Full, DeviceDescriptor(0x0110));
        WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
            m.SetCurrentSampleRate(c.current);
            ASSERT_EQ(m.BuildDataRanges(m.GetStreamingInterface(0)), STATUS_SUCCESS);
            auto entries = Entries(m, 0);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0]->Range.MinimumSampleFrequency, c.lo);
            EXPECT_EQ(entries[0]->Range.MaximumSampleFrequency, c.hi);
            EXPECT_EQ(entries[0]->Supported, c.flagged);
            EXPECT_EQ(entries[0]->Range.MinimumBitsPerSample, 16u);
        });
    }
}

TEST(PropertyHelpers, ValidateSize)
{
    struct Case {
        ULONG valueSize;   // the request's
        bool value;
        ULONG instanceSize;
        ULONG want;        // the property's
        NTSTATUS expected;
        ULONG after;
    } cases[] = {
        {0, false, 0, 4, STATUS_BUFFER_OVERFLOW, 4},  {4, true, 0, 4, STATUS_SUCCESS, 4},
        {8, true, 0, 4, STATUS_UNSUCCESSFUL, 0},      {2, true, 0, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {4, false, 0, 4, STATUS_UNSUCCESSFUL, 0},     {4, true, 0, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        ULONG buffer[4] = {};
        PCPROPERTY_REQUEST r{};
        r.ValueSize = c.valueSize;
        r.Value = c.value ? buffer : nullptr;
        r.InstanceSize = c.instanceSize;
        EXPECT_EQ(PropertyValidateSize(&r, c.want, 0), c.expected) << c.valueSize;
        EXPECT_EQ(r.ValueSize, c.after) << c.valueSize;
    }
    EXPECT_EQ(PropertyValidateSize(nullptr, 4, 0), STATUS_INVALID_PARAMETER);
}

TEST(PropertyHelpers, BasicSupport)
{
    UCHAR buffer[64];
    PCPROPERTY_REQUEST r{};
    r.Value = buffer;
    r.ValueSize = 2;
    EXPECT_EQ(PropertyBasicSupport(&r, 0x203, 19), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.ValueSize, 0u);
    memset(buffer, 0xEE, sizeof(buffer));
    r.ValueSize = 4;
    ASSERT_EQ(PropertyBasicSupport(&r, 0x203, 19), STATUS_SUCCESS);
    EXPECT_EQ(*(ULONG *)buffer, 0x203u);
    EXPECT_EQ(buffer[4], 0xEE);  // only the access flags
    r.ValueSize = sizeof(buffer);
    ASSERT_EQ(PropertyBasicSupport(&r, 0x203, 19), STATUS_SUCCESS);
    ASSERT_EQ(r.ValueSize, sizeof(KSPROPERTY_DESCRIPTION));
    auto *d = (KSPROPERTY_DESCRIPTION *)buffer;
    EXPECT_EQ(d->DescriptionSize, 40u);
    EXPECT_EQ(d->PropTypeSet.Set, KSPROPTYPESETID_General);
    EXPECT_EQ(d->PropTypeSet.Id, 19u);
    r.ValueSize = sizeof(buffer);
    ASSERT_EQ(PropertyBasicSupport(&r, 0x203, 19, UsbAudioFlavour::Iso), STATUS_SUCCESS);
    EXPECT_EQ(d->AccessFlags, 0x201u);
    EXPECT_EQ(d->PropTypeSet.Set, GUID_NULL);
}

}  // namespace
}  // namespace usbatest
