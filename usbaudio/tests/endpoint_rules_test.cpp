// Which endpoints of a streaming alternate the model takes (usable intervals, the UAC1 feedback
// endpoint's sync type), and the filter build when a streaming pin would have no data ranges.
#include "fixtures.h"

namespace usbatest {
namespace {

class EndpointRulesTest : public ModelTest {
protected:
    Uac2Answers answers;
};
USBA_BOTH_FLAVOURS(EndpointRulesTest);

// An isochronous endpoint is usable below bInterval 5 at high speed and below 16 at full speed;
// other transfer types whatever their interval.
TEST_P(EndpointRulesTest, IsochronousEndpointIsUsableOnlyWithAnIntervalTheSpeedAllows)
{
    struct Case {
        standin::UsbSpeed speed;
        bool iso;
        uint8_t interval;
        bool usable;
    } cases[] = {
        {standin::UsbSpeed::High, true, 1, true},  {standin::UsbSpeed::High, true, 4, true},
        {standin::UsbSpeed::High, true, 5, false}, {standin::UsbSpeed::High, true, 16, false},
        {standin::UsbSpeed::Full, true, 5, true},  {standin::UsbSpeed::Full, true, 15, true},
        {standin::UsbSpeed::Full, true, 16, false}, {standin::UsbSpeed::High, false, 255, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.speed == standin::UsbSpeed::High ? "high" : "full") << " speed, "
                                        << (c.iso ? "isochronous" : "bulk") << ", bInterval " << int(c.interval));
        Uac2Shape s;
        s.cls = AudioClassFor(Flavour());
        s.iso = c.iso;
        s.renderAlts = {{2, 4, 24}};
        Bytes config = Uac2Configuration(s);
        for (size_t i = 0; i + 7 <= config.size() && config[i] >= 2; i += config[i])
            if (config[i + 1] == 0x05 && config[i + 2] == 0x01) config[i + 6] = c.interval;
        auto dev = MakeDevice(config, c.speed);
        dev->SetHandler(answers.Handler());
        WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
            StreamingInterface *si = m.GetStreamingInterface(0);
            ASSERT_NE(si, nullptr);
            ASSERT_EQ(si->AlternateCount, 2u);
            EXPECT_EQ(si->Alternates[1].DataEndpoint != nullptr, c.usable);
        });
    }
}

// A USB Audio 1.0 render alternate whose data endpoint names 0x81 as its synch endpoint: 0x81
// is the feedback endpoint only with sync type none (and an interval the speed allows).
TEST_P(EndpointRulesTest, Uac1FeedbackEndpointNeedsSyncTypeNone)
{
    struct Case {
        uint8_t attributes;  // of endpoint 0x81
        uint8_t interval;
        bool feedback;
    } cases[] = {
        {0x01, 1, true},    // isochronous, no sync
        {0x11, 1, true},    // isochronous, no sync, feedback usage
        {0x05, 1, false},   // asynchronous
        {0x09, 1, false},   // adaptive
        {0x0D, 1, false},   // synchronous
        {0x01, 16, false},  // no sync, but not usable at full speed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << int(c.attributes) << std::dec
                                        << ", bInterval " << int(c.interval));
        uint8_t cls = AudioClassFor(Flavour());
        std::vector<Bytes> body{
            Interface(0, 0, 0, cls, 1, 0),
            uac1::AcHeader({1}, {uac1::InputTerminal(1, 0x0101, 0, 2, 3), uac1::OutputTerminal(3, 0x0301, 0, 1)}),
            Interface(1, 0, 0, cls, 2, 0),
            Interface(1, 1, 2, cls, 2, 0),
            uac1::AsGeneral(1, 1, 1),
            uac1::FormatTypeI(2, 2, 16, {44100, 48000}, false),
            AudioEndpoint(0x01, 0x05, 196, 1, 0, 0x81),
            uac1::AsEndpoint(0x01),
            AudioEndpoint(0x81, c.attributes, 3, c.interval, 1, 0)};
        auto dev = MakeDevice(Configuration(1, 0x80, 50, body), standin::UsbSpeed::Full, DeviceDescriptor(0x0110));
        WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
            StreamingInterface *si = m.GetStreamingInterface(0);
            ASSERT_NE(si, nullptr);
            ASSERT_EQ(si->AlternateCount, 2u);
            const AlternateSettingEntry &alt = si->Alternates[1];
            ASSERT_NE(alt.DataEndpoint, nullptr);
            EXPECT_EQ(alt.DataEndpoint[2], 0x01);
            EXPECT_EQ(alt.FeedbackEndpoint != nullptr, c.feedback);
            if (alt.FeedbackEndpoint) { EXPECT_EQ(alt.FeedbackEndpoint[2], 0x81); }
        });
    }
}

// The render build fails (its clock refuses the first RANGE read) and the capture build then
// succeeds: the render streaming pin would have no data ranges, so the whole filter fails and
// nothing stays allocated.
TEST_P(EndpointRulesTest, FilterFailsWhenAStreamingPinWouldHaveNoDataRanges)
{
    Uac2Shape s;
    s.cls = AudioClassFor(Flavour());
    s.capture = true;
    auto dev = MakeDevice(Uac2Configuration(s));
    auto inner = answers.Handler();
    int rangeReads = 0;
    dev->SetHandler([&](const standin::UsbSetup &setup, const Bytes &out, Bytes &reply) -> USBD_STATUS {
        if (setup.bRequest == 2 && (setup.wIndex >> 8) == kClock && rangeReads++ == 0) return USBD_STATUS_STALL_PID;
        return inner(setup, out, reply);
    });
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        PCFILTER_DESCRIPTOR filter;
        EXPECT_EQ(m.BuildFilter(&filter), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(filter.PinCount, 0u);
        EXPECT_EQ(filter.Pins, nullptr);
        EXPECT_EQ(filter.NodeCount, 0u);
        EXPECT_EQ(filter.ConnectionCount, 0u);
        EXPECT_EQ(standin::PoolStats(DATR_POOL_TAG).allocations, 0);
        // The capture direction did build its ranges; the render one has none.
        EXPECT_EQ(m.GetStreamingInterface(0)->DataRangeCount, 0u);
        EXPECT_GT(m.GetStreamingInterface(1)->DataRangeCount, 0u);
        // Once the clock answers, the same model builds a complete filter.
        ASSERT_EQ(m.BuildFilter(&filter), STATUS_SUCCESS);
        for (ULONG i = 0; i < filter.PinCount; i++) {
            auto &pin = *(const FilterPinEntry *)((const UCHAR *)filter.Pins + i * filter.PinSize);
            if (pin.Streaming) { EXPECT_GT(pin.Descriptor.KsPinDescriptor.DataRangesCount, 0u); }
        }
        m.FreeFilter(&filter);
    });
}

}  // namespace
}  // namespace usbatest
