// The USB device I/O object: start-up reads, control requests, pipes and asynchronous transfers.
#include <atomic>

#include "fixtures.h"

namespace usbatest {
namespace {

class UsbClTest : public ModelTest {};
USBA_BOTH_FLAVOURS(UsbClTest);

Bytes BulkConfig(UsbAudioFlavour f)
{
    Uac2Shape s;
    s.cls = AudioClassFor(f);
    s.capture = true;
    return Uac2Configuration(s);
}

TEST_P(UsbClTest, IrpPoolHoldsTheRequestedCountAndZeroMeansTen)
{
    for (ULONG count : {0u, 11u}) {
        auto dev = MakeDevice(BulkConfig(Flavour()));
        WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
            ASSERT_EQ(m.CUSBCL::Initialize(pdo, count), STATUS_SUCCESS);
            EXPECT_EQ(m.PooledIrpCount(), count ? count : 10u);
            EXPECT_EQ(m.OutstandingIo(), 0u);
        });
    }
}

TEST_P(UsbClTest, SpeedFlagsFollowTheConnection)
{
    struct Case {
        standin::UsbSpeed speed;
        BOOLEAN high, super;
    } cases[] = {{standin::UsbSpeed::Full, FALSE, FALSE},
                 {standin::UsbSpeed::High, TRUE, FALSE},
                 {standin::UsbSpeed::Super, TRUE, TRUE}};
    for (const Case &c : cases) {
        auto dev = MakeDevice(BulkConfig(Flavour()), c.speed);
        WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
            ASSERT_EQ(m.CUSBCL::Initialize(pdo, 0), STATUS_SUCCESS);
            EXPECT_EQ(m.IsHighSpeed(), c.high);
            // The isochronous flavour learns only high speed from the bus interface.
            EXPECT_EQ(m.IsSuperSpeed(), Flavour() == UsbAudioFlavour::Bulk ? c.super : FALSE);
        });
    }
}

// Malformed start-up replies: each must fail with a clear status and leave nothing allocated.
TEST_P(UsbClTest, MalformedStartupRepliesFailInitialize)
{
    struct Case {
        const char *name;
        std::function<void(FakeDevice &)> spoil;
        Bytes device;
        Bytes configuration;
        NTSTATUS expected;
    };
    Bytes good = BulkConfig(Flavour());
    Bytes tiny = good;
    tiny[2] = 8, tiny[3] = 0;  // wTotalLength 8
    Bytes wrongType = good;
    wrongType[1] = 0x04;
    Bytes shortDevice = DeviceDescriptor();
    shortDevice.pop_back();
    Bytes truncated(good.begin(), good.end() - 5);
    std::vector<Case> cases = {
        {"short device descriptor", nullptr, shortDevice, good, STATUS_NOT_SUPPORTED},
        {"wTotalLength below 9", nullptr, DeviceDescriptor(), tiny, STATUS_NOT_SUPPORTED},
        {"configuration of the wrong type", nullptr, DeviceDescriptor(), wrongType, STATUS_NOT_SUPPORTED},
        {"configuration shorter than announced", [&](FakeDevice &d) { d.SetConfigurationReread(truncated); },
         DeviceDescriptor(), good, STATUS_NOT_SUPPORTED},
        {"no string descriptor 0", [](FakeDevice &d) { d.RemoveString(0); }, DeviceDescriptor(), good,
         STATUS_UNSUCCESSFUL},
        {"language list bLength 3", [](FakeDevice &d) { d.SetString(0, {3, 3, 9, 4}); }, DeviceDescriptor(), good,
         STATUS_NOT_SUPPORTED},
        {"language list of odd length", [](FakeDevice &d) { d.SetString(0, {5, 3, 9, 4, 7}); },
         DeviceDescriptor(), good, STATUS_NOT_SUPPORTED},
        {"language list grows on the re-read",
         [](FakeDevice &d) {
             d.SetString(0, {4, 3, 9, 4});
             d.SetStringReread(0, {8, 3, 9, 4, 7, 4, 9, 8});
         },
         DeviceDescriptor(), good, STATUS_NOT_SUPPORTED},
        {"language list shrinks on the re-read",
         [](FakeDevice &d) {
             d.SetString(0, {6, 3, 9, 4, 7, 4});
             d.SetStringReread(0, {4, 3, 9, 4});
         },
         DeviceDescriptor(), good, STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = MakeDevice(c.configuration, standin::UsbSpeed::High, c.device);
        if (c.spoil) c.spoil(*dev);
        WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
            NTSTATUS status = m.CUSBCL::Initialize(pdo, 0);
            if (c.expected == STATUS_UNSUCCESSFUL)
                EXPECT_FALSE(NT_SUCCESS(status));  // the stack's status for a stalled request
            else
                EXPECT_EQ(status, c.expected);
        });
    }
}

TEST_P(UsbClTest, ControlRequestRefusesStandardReservedAndBadRecipientWithoutTouchingTheBus)
{
    auto dev = MakeDevice(BulkConfig(Flavour()));
    Uac2Answers answers;
    dev->SetHandler(answers.Handler());
    WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
        ASSERT_EQ(m.CUSBCL::Initialize(pdo, 0), STATUS_SUCCESS);
        dev->ClearRequests();
        UCHAR buffer[4];
        EXPECT_EQ(m.ControlRequest(0x80, 6, 0x100, 0, 4, buffer), STATUS_INVALID_PARAMETER);  // standard
        EXPECT_EQ(m.ControlRequest(0xE0, 1, 0, 0, 4, buffer), STATUS_INVALID_PARAMETER);  // reserved type
        EXPECT_EQ(m.ControlRequest(0x64, 1, 0, 0, 0, nullptr), STATUS_INVALID_PARAMETER);  // recipient 4
        EXPECT_EQ(m.ControlRequest(0xA1, 1, 0, 0, 4, nullptr), STATUS_INVALID_PARAMETER);  // no buffer
        EXPECT_TRUE(dev->Requests().empty());
        EXPECT_EQ(m.ControlRequest(0x40, 1, 3, 0, 0, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(dev->Requests().size(), 1u);
        EXPECT_EQ(dev->Requests()[0].setup.bmRequestType, 0x40);
        EXPECT_EQ(dev->Requests()[0].setup.wValue, 3);
    });
}

TEST_P(UsbClTest, SerialNumberStringUsesTheLanguageList)
{
    auto dev = MakeDevice(BulkConfig(Flavour()));
    dev->SetString(0, {6, 3, 0x07, 0x04, 0x09, 0x04});
    dev->SetString(3, {6, 3, 'A', 0, 'B', 0});
    WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
        ASSERT_EQ(m.CUSBCL::Initialize(pdo, 0), STATUS_SUCCESS);
        dev->ClearRequests();
        UCHAR buffer[32] = {};
        ASSERT_EQ(m.GetStringDescriptor(0, buffer, sizeof(buffer)), STATUS_SUCCESS);
        ASSERT_EQ(dev->Requests().size(), 1u);
        EXPECT_EQ(dev->Requests()[0].setup.wValue, 0x0303);
        EXPECT_EQ(dev->Requests()[0].setup.wIndex, 0x0407);  // the first language of the list
        EXPECT_EQ(buffer[2], 'A');
        EXPECT_EQ(m.GetStringDescriptor(0x0409, buffer, sizeof(buffer)), STATUS_SUCCESS);
        EXPECT_EQ(m.GetStringDescriptor(0x0411, buffer, sizeof(buffer)), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m.GetStringDescriptor(0, buffer, 3), STATUS_UNSUCCESSFUL);
    });
}

TEST_P(UsbClTest, DeviceWithoutSerialNumberIsNeverAskedForOne)
{
    auto dev = MakeDevice(BulkConfig(Flavour()), standin::UsbSpeed::High, DeviceDescriptor(0x0200, 0));
    WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
        ASSERT_EQ(m.CUSBCL::Initialize(pdo, 0), STATUS_SUCCESS);
        dev->ClearRequests();
        UCHAR buffer[32];
        EXPECT_EQ(m.GetStringDescriptor(0, buffer, sizeof(buffer)), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(dev->Requests().empty());
    });
}

TEST_P(UsbClTest, PacketIntervalAndFrames)
{
    struct Case {
        USHORT bcdUSB;
        standin::UsbSpeed speed;
        USBD_PIPE_TYPE type;
        UCHAR interval;
        ULONG packetInterval;
        ULONG packets;
        ULONG frames;
    } cases[] = {
        {0x0110, standin::UsbSpeed::Full, UsbdPipeTypeIsochronous, 1, 1, 8, 8},
        {0x0110, standin::UsbSpeed::Full, UsbdPipeTypeIsochronous, 4, 4, 3, 12},
        {0x0200, standin::UsbSpeed::High, UsbdPipeTypeIsochronous, 4, 8, 8, 8},
        {0x0200, standin::UsbSpeed::High, UsbdPipeTypeIsochronous, 1, 1, 9, 2},
        {0x0200, standin::UsbSpeed::High, UsbdPipeTypeIsochronous, 0, 1, 8, 1},  // 0 counts as 1
        {0x0200, standin::UsbSpeed::High, UsbdPipeTypeBulk, 1, 0, 8, 0},
    };
    for (const Case &c : cases) {
        auto dev = MakeDevice(BulkConfig(Flavour()), c.speed, DeviceDescriptor(c.bcdUSB));
        WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
            ASSERT_EQ(m.CUSBCL::Initialize(pdo, 0), STATUS_SUCCESS);
            USBD_PIPE_INFORMATION pipe{};
            pipe.PipeType = c.type;
            pipe.Interval = c.interval;
            EXPECT_EQ(m.GetPacketInterval(&pipe), c.packetInterval);
            EXPECT_EQ(m.PacketsToFrames(c.packets, &pipe), c.frames);
            EXPECT_EQ(m.PacketsToFrames(c.packets, nullptr), 0u);
        });
    }
}

TEST_P(UsbClTest, IsochronousIntervalsAreClampedToWhatTheSpeedAllows)
{
    struct Case {
        standin::UsbSpeed speed;
        USBD_PIPE_TYPE type;
        UCHAR interval, stored;
        NTSTATUS expected;
    } cases[] = {
        {standin::UsbSpeed::High, UsbdPipeTypeIsochronous, 0, 1, STATUS_UNSUCCESSFUL},
        {standin::UsbSpeed::High, UsbdPipeTypeIsochronous, 3, 3, STATUS_SUCCESS},
        {standin::UsbSpeed::High, UsbdPipeTypeIsochronous, 6, 4, STATUS_UNSUCCESSFUL},
        {standin::UsbSpeed::Full, UsbdPipeTypeIsochronous, 1, 1, STATUS_SUCCESS},
        {standin::UsbSpeed::Full, UsbdPipeTypeIsochronous, 4, 1, STATUS_UNSUCCESSFUL},
        {standin::UsbSpeed::High, UsbdPipeTypeBulk, 9, 9, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        auto dev = MakeDevice(BulkConfig(Flavour()), c.speed);
        WithModel(dev, [&](CUSBAudioCL &m, PDEVICE_OBJECT pdo) {
            ASSERT_EQ(m.CUSBCL::Initialize(pdo, 0), STATUS_SUCCESS);
            USBD_PIPE_INFORMATION pipe{};
            pipe.PipeType = c.type;
            pipe.Interval = c.interval;
            EXPECT_EQ(m.CheckEndpointInterval(&pipe), c.expected);
            EXPECT_EQ(pipe.Interval, c.stored);
            EXPECT_EQ(m.CheckEndpointInterval(nullptr), STATUS_SUCCESS);
        });
    }
}

struct TransferLog {
    std::atomic<int> calls{0};
    std::atomic<ULONG> bytes{0};
    std::atomic<int> failures{0};
    int expected = 0;
    KEVENT done;
};

VOID CountTransfer(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames)
{
    auto *log = static_cast<TransferLog *>(context);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(frames, 0u);
    if (!NT_SUCCESS(status)) {
        log->failures++;
        EXPECT_EQ(bytes, 0u);
    }
    log->bytes += bytes;
    if (++log->calls == log->expected) KeSetEvent(&log->done, IO_NO_INCREMENT, FALSE);
}

TEST_P(UsbClTest, TransfersBeyondThePoolGrowItAndEachCompletesOnce)
{
    auto dev = MakeDevice(BulkConfig(Flavour()));
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        ASSERT_EQ(m.SelectAlternate(2, 1), STATUS_SUCCESS);
        USBD_PIPE_INFORMATION pipe{};
        ASSERT_TRUE(m.FindPipe(0x82, &pipe));
        TransferLog log;
        log.expected = 12;
        KeInitializeEvent(&log.done, NotificationEvent, FALSE);
        std::vector<UCHAR> buffers(12 * 512);
        for (int i = 0; i < 12; i++)
            ASSERT_EQ(m.ReadPipe(&pipe, &buffers[i * 512], 512, CountTransfer, &log), STATUS_SUCCESS);
        KeWaitForSingleObject(&log.done, Executive, KernelMode, FALSE, nullptr);
        m.WaitForOutstandingIo();  // the last completion routine may still be returning its IRP
        EXPECT_EQ(log.calls, 12);
        EXPECT_EQ(log.bytes, 12u * 512u);
        EXPECT_EQ(m.PooledIrpCount(), 12u);
        EXPECT_EQ(m.OutstandingIo(), 0u);
    });
}

TEST_P(UsbClTest, PipeRequestsNeedAPipeAndPassiveLevel)
{
    auto dev = MakeDevice(BulkConfig(Flavour()));
    WithStartedModel(dev, true, [&](CUSBAudioCL &m) {
        ASSERT_EQ(m.SelectAlternate(1, 1), STATUS_SUCCESS);
        USBD_PIPE_INFORMATION pipe{};
        ASSERT_TRUE(m.FindPipe(0x01, &pipe));
        EXPECT_EQ(m.AbortPipe(nullptr), STATUS_INVALID_PARAMETER);
        USBD_PIPE_INFORMATION none{};
        EXPECT_EQ(m.ResetPipe(&none), STATUS_INVALID_PARAMETER);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS atDispatch = m.AbortPipe(&pipe);
        KeLowerIrql(old);
        EXPECT_EQ(atDispatch, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m.AbortPipe(&pipe), STATUS_SUCCESS);
        EXPECT_EQ(m.ResetPipe(&pipe), STATUS_SUCCESS);
    });
}

TEST_P(UsbClTest, FailedConfigurationRequestLeavesNoInterfaceTable)
{
    auto dev = MakeDevice(BulkConfig(Flavour()));
    WithStartedModel(dev, false, [&](CUSBAudioCL &m) {
        standin::PoolFailTag(USBA_POOL_TAG, true);
        NTSTATUS status = m.Configure();
        standin::PoolFailTag(USBA_POOL_TAG, false);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(m.InterfaceCount(), 0);
        EXPECT_EQ(m.Configure(), STATUS_SUCCESS);
        EXPECT_EQ(m.InterfaceCount(), 3);
    });
}

}  // namespace
}  // namespace usbatest
