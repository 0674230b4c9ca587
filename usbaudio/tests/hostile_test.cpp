// Malformed and hostile devices: each fixture shows a defect the model must survive without
// crashing, hanging, overrunning or leaking.
#include <atomic>

#include "fixtures.h"

namespace usbatest {
namespace {

class HostileTest : public ModelTest {
protected:
    Bytes WithControl(const std::vector<Bytes> &entities, const std::vector<Bytes> &streaming, uint16_t bcdADC = 0x0200)
    {
        uint8_t cls = AudioClassFor(Flavour());
        std::vector<Bytes> body{Interface(0, 0, 0, cls, 1, 0x20),
                                bcdADC == 0x0200 ? uac2::AcHeader(bcdADC, 8, 0, entities)
                                                 : uac1::AcHeader({1}, entities)};
        for (const Bytes &b : streaming) body.push_back(b);
        return Configuration(1, 0x80, 50, body);
    }
    Bytes RenderStreaming(uint8_t link, std::vector<AltShape> alts = {{2, 4, 24}})
    {
        Uac2Shape s;
        s.cls = AudioClassFor(Flavour());
        return StreamingInterface2(s, 1, link, false, alts);
    }
    static Bytes StandardEntities()
    {
        return Join({uac2::ClockSource(kClock, 3, 7), uac2::InputTerminal(kStreamIt, 0x0101, 0, kClock, 2, 3, 0),
                     uac2::OutputTerminal(kSpeakerOt, 0x0301, 0, kStreamIt, kClock, 0)});
    }
    NTSTATUS Start(Bytes configuration, const std::function<void(CUSBAudioCL &)> &then = nullptr,
                   Bytes device = DeviceDescriptor())
    {
        NTSTATUS status = STATUS_PENDING;
        auto dev = MakeDevice(std::move(configuration), standin::UsbSpeed::High, std::move(device));
        dev->SetHandler(answers.Handler());
        WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
            status = m.Initialize(pdo, 0, nullptr);
            if (NT_SUCCESS(status)) status = m.Configure();
            if (NT_SUCCESS(status) && then) then(m);
        });
        return status;
    }
    Uac2Answers answers;
};
USBA_BOTH_FLAVOURS(HostileTest);

TEST_P(HostileTest, MalformedClassDescriptorsFailStartCleanly)
{
    Bytes it = uac2::InputTerminal(kStreamIt, 0x0101, 0, kClock, 2, 3, 0);
    Bytes shortIt(it.begin(), it.begin() + 8);
    shortIt[0] = 8;  // claims only 8 bytes, so bCSourceID is there but bmControls is not
    Bytes ot = uac2::OutputTerminal(kSpeakerOt, 0x0301, 0, kStreamIt, kClock, 0);
    Bytes zero{0, 0x24, 0x02, 0x55};
    Bytes shortSelector = uac2::ClockSelector(kSelector, {kClock, kClock2, 0x33}, 3);
    shortSelector[4] = 9;  // nine inputs announced, three present
    struct Case {
        const char *name;
        std::vector<Bytes> entities;
        uint8_t link;
    } cases[] = {
        {"terminal shorter than its fields", {uac2::ClockSource(kClock, 3, 7), shortIt, ot}, kStreamIt},
        {"descriptor of length 0", {uac2::ClockSource(kClock, 3, 7), zero, it, ot}, kStreamIt},
        {"selector shorter than its inputs",
         {uac2::ClockSource(kClock, 3, 7), shortSelector, uac2::InputTerminal(kStreamIt, 0x0101, 0, kSelector, 2, 3, 0),
          ot},
         kStreamIt},
        {"terminal link naming a clock", {StandardEntities()}, kClock},
        {"terminal link naming nothing", {StandardEntities()}, 0x77},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Start(WithControl(c.entities, {RenderStreaming(c.link)})), STATUS_NOT_SUPPORTED);
    }
}

// A clock link naming an entity of the wrong kind is absent: start succeeds, and everything that
// needs that clock reports it unsupported.
TEST_P(HostileTest, ClockLinksOfTheWrongKindAreAbsent)
{
    Bytes ot = uac2::OutputTerminal(kSpeakerOt, 0x0301, 0, kStreamIt, kClock, 0);
    std::vector<std::vector<Bytes>> cases = {
        {uac2::ClockSource(kClock, 3, 7), uac2::InputTerminal(kStreamIt, 0x0101, 0, kSpeakerOt, 2, 3, 0), ot},
        {uac2::ClockSource(kClock, 3, 7), uac2::InputTerminal(kStreamIt, 0x0101, 0, kFeature, 2, 3, 0),
         uac2::FeatureUnit(kFeature, kStreamIt, {0x0F}), ot},
        {uac2::ClockSource(kClock, 3, 7), uac2::ClockSelector(kSelector, {kClock, kSpeakerOt}, 3),
         uac2::InputTerminal(kStreamIt, 0x0101, 0, kSelector, 2, 3, 0), ot},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        NTSTATUS status = Start(WithControl(cases[i], {RenderStreaming(kStreamIt)}), [&](CUSBAudioCL &m) {
            auto *it = static_cast<CUSBAudioTerminal *>(m.FindEntity(kStreamIt));
            ASSERT_NE(it, nullptr);
            if (i < 2) {
                EXPECT_EQ(it->Clock(), nullptr);
                EXPECT_FALSE(m.IsClockStable(0));
                m.SetCurrentSampleRate(48000);
                EXPECT_EQ(m.ApplySampleRate(FALSE), STATUS_UNSUCCESSFUL);
                EXPECT_EQ(m.BuildDataRanges(m.GetStreamingInterface(0)), STATUS_UNSUCCESSFUL);
            } else {
                // The selector's second input is a terminal: only the first input counts.
                auto *selector = static_cast<CUSBAudioClockSelector *>(m.FindEntity(kSelector));
                answers.selectorPin = 2;
                ULONG rate = 0;
                EXPECT_EQ(selector->GetSampleRate(&rate), STATUS_NOT_SUPPORTED);
                EXPECT_EQ(selector->GetRangeCount(), 3u);
                EXPECT_EQ(selector->IsSampleRateSupported(48000), STATUS_SUCCESS);
            }
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
}

TEST_P(HostileTest, EntityStraddlingTheClassSpecificExtentEndsParsing)
{
    Bytes config = WithControl({StandardEntities()}, {RenderStreaming(kStreamIt)});
    // Shrink the AC header's wTotalLength so the output terminal runs past it.
    size_t header = 9 + 9;
    uint16_t total = uint16_t(config[header + 6] | config[header + 7] << 8) - 3;
    config[header + 6] = uint8_t(total);
    config[header + 7] = uint8_t(total >> 8);
    NTSTATUS status = Start(config, [&](CUSBAudioCL &m) {
        EXPECT_NE(m.FindEntity(kStreamIt), nullptr);
        EXPECT_EQ(m.FindEntity(kSpeakerOt), nullptr);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_P(HostileTest, OnlyConsecutiveStreamingInterfacesAreModelled)
{
    Uac2Shape s;
    s.cls = AudioClassFor(Flavour());
    s.capture = true;
    std::vector<Bytes> entities = {StandardEntities(), uac2::InputTerminal(kLineIt, 0x0603, 0, kClock, 2, 3, 0),
                                   uac2::OutputTerminal(kStreamOt, 0x0101, 0, kLineIt, kClock, 0)};
    Bytes config = WithControl(entities, {RenderStreaming(kStreamIt),
                                          StreamingInterface2(s, 3, kStreamOt, true, {{2, 4, 24}})});
    NTSTATUS status = Start(config, [&](CUSBAudioCL &m) {
        EXPECT_EQ(m.StreamingInterfaceCount(), 1);
        EXPECT_NE(m.GetStreamingInterface(0), nullptr);
        EXPECT_EQ(m.GetStreamingInterface(1), nullptr);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
}

// A processing unit cannot resolve; only the last entity's resolution decides the result.
TEST_P(HostileTest, Uac1ProcessingUnitFailsStartOnlyWhenItResolvesLast)
{
    Bytes unit{13, 0x24, 0x07, 9, 0x01, 0x00, 1, 1, 2, 3, 0, 0, 0};
    uint8_t cls = AudioClassFor(Flavour());
    Bytes streaming = Join({Interface(1, 0, 0, cls, 2, 0), Interface(1, 1, 1, cls, 2, 0), uac1::AsGeneral(1, 1, 1),
                            uac1::FormatTypeI(2, 2, 16, {48000}, false), AudioEndpoint(0x01, 0x09, 196, 1),
                            uac1::AsEndpoint(1)});
    std::vector<Bytes> last = {uac1::InputTerminal(1, 0x0101, 0, 2, 3), uac1::OutputTerminal(3, 0x0301, 0, 1), unit};
    std::vector<Bytes> middle = {uac1::InputTerminal(1, 0x0101, 0, 2, 3), unit, uac1::OutputTerminal(3, 0x0301, 0, 1)};
    EXPECT_EQ(Start(WithControl(last, {streaming}, 0x0100), nullptr, DeviceDescriptor(0x0110)),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Start(WithControl(middle, {streaming}, 0x0100), nullptr, DeviceDescriptor(0x0110)), STATUS_SUCCESS);
}

TEST_P(HostileTest, EveryAlternateMustLinkToATerminal)
{
    Uac2Shape s;
    s.cls = AudioClassFor(Flavour());
    Bytes streaming = StreamingInterface2(s, 1, kStreamIt, false, {{2, 4, 24}, {2, 4, 32}});
    // Point alternate 2's AS_GENERAL at the clock source.
    int generals = 0;
    for (size_t i = 0; i < streaming.size(); i += streaming[i]) {
        if (streaming[i + 1] == 0x24 && streaming[i + 2] == 0x01 && ++generals == 2) streaming[i + 3] = kClock;
    }
    EXPECT_EQ(Start(WithControl({StandardEntities()}, {streaming})), STATUS_NOT_SUPPORTED);
}

TEST_P(HostileTest, HeaderExtentBeyondTheControlInterfaceIsRefused)
{
    Bytes config = WithControl({StandardEntities()}, {RenderStreaming(kStreamIt)});
    // wTotalLength of the AC header (offset 6 inside it) made huge.
    size_t header = 9 + 9;
    config[header + 6] = 0xFF;
    config[header + 7] = 0x7F;
    EXPECT_EQ(Start(config), STATUS_NOT_SUPPORTED);
}

TEST_P(HostileTest, Uac1FeatureUnitWithoutControlBytesHasNoChannels)
{
    for (const Bytes &unit : {Bytes{7, 0x24, 0x06, 2, 1, 0, 0},  // bControlSize 0
                              Bytes{6, 0x24, 0x06, 2, 1, 1}}) {  // shorter than its minimum
    std::vector<Bytes> entities = {uac1::InputTerminal(1, 0x0101, 0, 2, 3), unit,
                                   uac1::OutputTerminal(3, 0x0301, 0, 2)};
    uint8_t cls = AudioClassFor(Flavour());
    Bytes streaming = Join({Interface(1, 0, 0, cls, 2, 0), Interface(1, 1, 1, cls, 2, 0), uac1::AsGeneral(1, 1, 1),
                            uac1::FormatTypeI(2, 2, 16, {48000}, false), AudioEndpoint(0x01, 0x09, 196, 1),
                            uac1::AsEndpoint(1)});
    NTSTATUS status = Start(
        WithControl(entities, {streaming}, 0x0100),
        [&](CUSBAudioCL &m) {
            auto *fu = static_cast<CUSBAudioFeatureUnit *>(m.FindEntity(2));
            ASSERT_NE(fu, nullptr);
            EXPECT_EQ(fu->GetChannelCount(), 0u);
            EXPECT_FALSE(fu->HasControlOnAnyChannel(FeatureMute));
            EXPECT_EQ(m.SetMute(fu, 0, 1), STATUS_NOT_SUPPORTED);
            PCFILTER_DESCRIPTOR f;
            ASSERT_EQ(m.BuildFilter(&f), STATUS_SUCCESS);
            EXPECT_EQ(f.NodeCount, 1u);  // the DAC only
            m.FreeFilter(&f);
        },
        DeviceDescriptor(0x0110));
    EXPECT_EQ(status, STATUS_SUCCESS);
    }
}

TEST_P(HostileTest, Uac1RateListIsBoundedByItsDescriptor)
{
    std::vector<Bytes> entities = {uac1::InputTerminal(1, 0x0101, 0, 2, 3), uac1::OutputTerminal(3, 0x0301, 0, 1)};
    uint8_t cls = AudioClassFor(Flavour());
    Bytes format = uac1::FormatTypeI(2, 2, 16, {44100, 48000}, false);
    format[7] = 40;  // forty rates announced, two present
    Bytes streaming = Join({Interface(1, 0, 0, cls, 2, 0), Interface(1, 1, 1, cls, 2, 0), uac1::AsGeneral(1, 1, 1),
                            format, AudioEndpoint(0x01, 0x09, 196, 1), uac1::AsEndpoint(1)});
    NTSTATUS status = Start(
        WithControl(entities, {streaming}, 0x0100),
        [&](CUSBAudioCL &m) {
            ASSERT_EQ(m.BuildDataRanges(m.GetStreamingInterface(0)), STATUS_SUCCESS);
            ULONG count = 0;
            m.GetDataRanges(0, nullptr, &count);
            EXPECT_EQ(count, 2u);
            EXPECT_EQ(m.IsStreamingFormatSupported(0, 1, 2, 16, 48000), STATUS_SUCCESS);
            EXPECT_EQ(m.IsStreamingFormatSupported(0, 1, 2, 16, 0x1234), STATUS_NOT_SUPPORTED);
        },
        DeviceDescriptor(0x0110));
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_P(HostileTest, OutputTerminalAssociationMustNameAnInputTerminal)
{
    // UAC1 capture: the streaming output terminal's bAssocTerminal names the speaker output terminal.
    std::vector<Bytes> entities = {uac1::InputTerminal(1, 0x0201, 0, 6, 3), uac1::OutputTerminal(3, 0x0301, 0, 1),
                                   uac1::OutputTerminal(5, 0x0101, 3, 1)};
    uint8_t cls = AudioClassFor(Flavour());
    Bytes streaming = Join({Interface(1, 0, 0, cls, 2, 0), Interface(1, 1, 1, cls, 2, 0), uac1::AsGeneral(5, 1, 1),
                            uac1::FormatTypeI(2, 2, 16, {48000}, false), AudioEndpoint(0x82, 0x05, 196, 1),
                            uac1::AsEndpoint(1)});
    NTSTATUS status = Start(
        WithControl(entities, {streaming}, 0x0100),
        [&](CUSBAudioCL &m) {
            StreamingInterface *si = m.GetStreamingInterface(1);
            ASSERT_NE(si, nullptr);
            EXPECT_EQ(m.FindInputTerminal(si, 1), nullptr);
            EXPECT_EQ(m.GetTerminalChannelCount(si, 1), 0u);
        },
        DeviceDescriptor(0x0110));
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_P(HostileTest, ShortControlRepliesAreErrorsNotGarbage)
{
    auto inner = answers.Handler();
    auto dev = MakeDevice(WithControl({StandardEntities()}, {RenderStreaming(kStreamIt)}));
    dev->SetHandler([&](const standin::UsbSetup &s, const Bytes &out, Bytes &reply) -> USBD_STATUS {
        USBD_STATUS st = inner(s, out, reply);
        if (s.bRequest == 1 && (s.bmRequestType & 0x80) && reply.size() > 1) reply.resize(reply.size() / 2);
        return st;
    });
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        auto *clock = static_cast<CUSBAudioClock *>(m.FindEntity(kClock));
        ULONG rate = 12345;
        EXPECT_EQ(clock->GetSampleRate(&rate), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(rate, 12345u);
    });
}

VOID CountCompletion(NTSTATUS, ULONG, PVOID context, ULONG)
{
    auto *calls = static_cast<std::atomic<int> *>(context);
    ++*calls;
}

// Reads in flight while the interface is switched back to alternate 0: each completes once and
// nothing reads the interface table the switch freed.
TEST_P(HostileTest, CompletionsAfterAReselectReadNoFreedMemory)
{
    Uac2Shape s;
    s.cls = AudioClassFor(Flavour());
    s.render = false;
    s.capture = true;
    auto dev = MakeDevice(Uac2Configuration(s));
    dev->SetHandler(answers.Handler());
    dev->SetNakIn(true);
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        for (ULONG dir : {1u}) { ASSERT_EQ(m.BuildDataRanges(m.GetStreamingInterface(dir)), STATUS_SUCCESS); }
        ULONG ch, bits, bytes;
        ASSERT_EQ(m.SelectStreamingFormat(1, 1, 2, 24, 48000, 1, &ch, &bits, &bytes), STATUS_SUCCESS);
        std::atomic<int> calls{0};
        std::vector<UCHAR> buffer(4 * 512);
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(m.RecvBulkData(&buffer[i * 512], 512, CountCompletion, &calls), STATUS_SUCCESS);
        StreamingInterface *si = m.GetStreamingInterface(1);
        USBD_PIPE_INFORMATION pipe = si->DataPipe;
        ASSERT_EQ(m.AbortPipe(&pipe), STATUS_SUCCESS);
        ASSERT_EQ(m.SelectStreamingFormat(1, 0, 0, 0, 0, 1, &ch, &bits, &bytes), STATUS_SUCCESS);
        LARGE_INTEGER wait = standin::RelativeMs(20);
        for (int i = 0; i < 50 && calls < 4; i++) KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(calls, 4);
        m.WaitForOutstandingIo();
        EXPECT_EQ(m.OutstandingIo(), 0u);
        EXPECT_EQ(m.RecvBulkData(buffer.data(), 512, CountCompletion, &calls), STATUS_NOT_SUPPORTED);
    });
}

// Every allocation of start, configuration and filter building may fail: the model reports it and
// keeps nothing.
TEST_P(HostileTest, AllocationFailuresDuringStartLeaveNoPool)
{
    Uac2Shape s;
    s.cls = AudioClassFor(Flavour());
    s.capture = true;
    s.selector = true;
    Bytes config = Uac2Configuration(s);
    for (int n = 1; n <= 120; n++) {
        auto dev = MakeDevice(config);
        dev->SetHandler(answers.Handler());
        WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
            standin::PoolFailNth(n);
            NTSTATUS status = m.Initialize(pdo, 0, nullptr);
            if (NT_SUCCESS(status)) status = m.Configure();
            PCFILTER_DESCRIPTOR f{};
            if (NT_SUCCESS(status)) status = m.BuildFilter(&f);
            standin::PoolFailReset();
            if (NT_SUCCESS(status)) m.FreeFilter(&f);
        });
        if (HasFailure()) {
            ADD_FAILURE() << "allocation " << n;
            break;
        }
    }
}

}  // namespace
}  // namespace usbatest
