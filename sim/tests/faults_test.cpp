// Abort, removal and injected faults: every pending URB completes once, with the status Windows
// gives, and nothing hangs.
#include <cstring>

#include "standin/usbsim.h"
#include "usb_host_fixture.h"
#include "usbbusif.h"

namespace simtest {
namespace {

using namespace sim::n2;

class FaultTest : public UsbHostTest {
protected:
    std::shared_ptr<sim::N2Device> PlugMidi()
    {
        auto dev = sim::N2Device::Create(sim::N2Profile::BulkMidi());
        Plug(dev);
        EXPECT_EQ(SelectConfiguration(), STATUS_SUCCESS);
        return dev;
    }
};

TEST_F(FaultTest, AbortCompletesPendingTransfersBeforeItReturns)
{
    auto dev = PlugMidi();
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 1), STATUS_SUCCESS);
    USBD_PIPE_HANDLE midiIn = Pipe(kMidiInEndpoint).PipeHandle;
    Transfer reads[3];
    for (auto &r : reads) {
        BuildBulk(r, midiIn, 64, true);
        Start(r);
    }
    SleepMs(20);  // the device has nothing to say: the reads stay pending
    for (auto &r : reads) EXPECT_FALSE(Done(r));
    ASSERT_EQ(AbortPipe(midiIn), STATUS_SUCCESS);
    for (auto &r : reads) {
        ASSERT_TRUE(Done(r)) << "completed before the abort returned";
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        EXPECT_EQ(r.Urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    // The pipe still works: data queued by the device arrives.
    dev->QueueMidiIn({0x09, 0x90, 0x40, 0x7F});
    BuildBulk(reads[0], midiIn, 64, true);
    Start(reads[0]);
    ASSERT_EQ(Wait(reads[0]), STATUS_SUCCESS);
    EXPECT_EQ(reads[0].Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);

    // A handle of a pipe that closed with its alternate setting is refused.
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 0), STATUS_SUCCESS);
    EXPECT_EQ(AbortPipe(Pipe(kRenderEndpoint).PipeHandle), STATUS_INVALID_PARAMETER);
}

TEST_F(FaultTest, CancellingOneIrpLeavesTheOthersQueued)
{
    auto dev = PlugMidi();
    USBD_PIPE_HANDLE midiIn = Pipe(kMidiInEndpoint).PipeHandle;
    Transfer reads[3];
    for (auto &r : reads) {
        BuildBulk(r, midiIn, 4, true);
        Start(r);
    }
    SleepMs(3);
    EXPECT_TRUE(IoCancelIrp(reads[1].irp));
    ASSERT_EQ(Wait(reads[1]), STATUS_CANCELLED);
    EXPECT_EQ(reads[1].Urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_FALSE(Done(reads[0]));
    dev->QueueMidiIn({0x09, 0x90, 0x40, 0x7F, 0x08, 0x80, 0x40, 0x00});
    ASSERT_EQ(Wait(reads[0]), STATUS_SUCCESS);
    ASSERT_EQ(Wait(reads[2]), STATUS_SUCCESS);
    EXPECT_EQ(reads[0].data[1], 0x90);
    EXPECT_EQ(reads[2].data[1], 0x80);
    // A completed IRP has no cancel routine left.
    EXPECT_FALSE(IoCancelIrp(reads[0].irp));
}

TEST_F(FaultTest, SelectingAnotherAlternateEndsTransfersOnTheOldPipes)
{
    auto dev = sim::N2Device::Create(sim::N2Profile::IsoRenderOnly());
    Plug(dev);
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION out = Pipe(kRenderEndpoint);
    Transfer t;
    BuildIsoch(t, out, 8, 24, 0, standin::UsbCurrentFrame(pdo_) + 200);
    Start(t);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 2), STATUS_SUCCESS);
    ASSERT_TRUE(Done(t));
    EXPECT_EQ(t.status, STATUS_CANCELLED);
}

// When the read fails because the device went away, a new request is sent at once from the
// completion routine (the PDO still exists then) and must fail too.
struct Resubmit {
    PDEVICE_OBJECT pdo;
    PIRP irp;
    URB urb;
    UCHAR buffer[18];
    IO_STATUS_BLOCK iosb;
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

NTSTATUS OnSecondDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *r = static_cast<Resubmit *>(context);
    r->status = irp->IoStatus.Status;
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS OnReadGone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *r = static_cast<Resubmit *>(context);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_DEVICE_NOT_CONNECTED);
    UsbBuildGetDescriptorRequest(&r->urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, r->buffer, nullptr, sizeof(r->buffer), nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &r->urb;
    IoSetCompletionRoutine(r->irp, OnSecondDone, r, TRUE, TRUE, TRUE);
    IoCallDriver(r->pdo, r->irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(FaultTest, SurpriseRemovalCompletesPendingAndFailsNewRequests)
{
    auto dev = PlugMidi();
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 1), STATUS_SUCCESS);
    Transfer read, write;
    Resubmit second;
    second.pdo = pdo_;
    KeInitializeEvent(&second.done, NotificationEvent, FALSE);
    second.irp = IoAllocateIrp(pdo_->StackSize, FALSE);
    irps_.push_back(second.irp);
    PIRP readIrp = IoAllocateIrp(pdo_->StackSize, FALSE);
    irps_.push_back(readIrp);
    BuildBulk(read, Pipe(kMidiInEndpoint).PipeHandle, 64, true);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(readIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = read.Urb();
    IoSetCompletionRoutine(readIrp, OnReadGone, &second, TRUE, TRUE, TRUE);
    IoCallDriver(pdo_, readIrp);
    // Drop the device in the middle of a long render transfer.
    dev->DropAfter(kRenderEndpoint, 1000);
    BuildBulk(write, Pipe(kRenderEndpoint).PipeHandle, 64 * 1024, false);
    Start(write);
    EXPECT_EQ(Wait(write), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(write.Urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_GE(write.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 1000u);
    EXPECT_LT(write.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 64u * 1024);
    KeWaitForSingleObject(&second.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(second.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(second.urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(read.Urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_FALSE(dev->IsPlugged());
}

TEST_F(FaultTest, StalledEndpointFailsUntilThePipeIsReset)
{
    auto dev = PlugMidi();
    USBD_PIPE_HANDLE midiOut = Pipe(kMidiOutEndpoint).PipeHandle;
    dev->StallEndpoint(kMidiOutEndpoint);
    Transfer a, b;
    BuildBulk(a, midiOut, 8, false);
    Start(a);
    EXPECT_EQ(Wait(a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.Urb()->UrbHeader.Status, USBD_STATUS_STALL_PID);
    BuildBulk(b, midiOut, 8, false);
    Start(b);
    SleepMs(5);
    EXPECT_FALSE(Done(b)) << "a halted pipe holds its transfers";
    ASSERT_EQ(ResetPipe(midiOut), STATUS_SUCCESS);
    EXPECT_EQ(Wait(b), STATUS_SUCCESS);
    EXPECT_EQ(dev->MidiOut().size(), 8u);
}

TEST_F(FaultTest, InjectedTransferErrorsAndStalledRequests)
{
    auto dev = PlugMidi();
    USBD_PIPE_HANDLE midiOut = Pipe(kMidiOutEndpoint).PipeHandle;
    const USBD_STATUS errors[] = {USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_XACT_ERROR, USBD_STATUS_BABBLE_DETECTED};
    for (USBD_STATUS e : errors) {
        dev->FailTransfers(kMidiOutEndpoint, e, 1);
        Transfer t;
        BuildBulk(t, midiOut, 4, false);
        Start(t);
        EXPECT_EQ(Wait(t), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(t.Urb()->UrbHeader.Status, e);
        BuildBulk(t, midiOut, 4, false);
        Start(t);
        EXPECT_EQ(Wait(t), STATUS_SUCCESS) << "only the next transfer fails";
    }
    dev->StallRequest({0x40, kVendorRequestTransferMode, -1, -1}, 1);
    Bytes none;
    USBD_STATUS usbd = 0;
    EXPECT_EQ(ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, false, kVendorRequestTransferMode, 2, 0, none, &usbd),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(ClassOrVendor(URB_FUNCTION_VENDOR_DEVICE, false, kVendorRequestTransferMode, 2, 0, none), STATUS_SUCCESS);
    EXPECT_EQ(dev->TransferMode(), 2);
}

TEST_F(FaultTest, LaggingDeviceCompletesLateButInOrder)
{
    auto dev = PlugMidi();
    USBD_PIPE_HANDLE midiOut = Pipe(kMidiOutEndpoint).PipeHandle;
    dev->SetLag(kMidiOutEndpoint, 30 * 10000);
    Transfer t[3];
    LONGLONG start = LONGLONG(KeQueryInterruptTime());
    for (auto &x : t) {
        BuildBulk(x, midiOut, 4, false);
        Start(x);
    }
    ASSERT_EQ(Wait(t[0]), STATUS_SUCCESS);
    EXPECT_GE(LONGLONG(KeQueryInterruptTime()) - start, 30 * 10000);
    EXPECT_FALSE(Done(t[2]) && !Done(t[1]));
    ASSERT_EQ(Wait(t[1]), STATUS_SUCCESS);
    ASSERT_EQ(Wait(t[2]), STATUS_SUCCESS);
}

// One completion late, the next on time; under a standing lag, one completion early: each
// transfer's own lag, and still in order on the pipe.
TEST_F(FaultTest, OneCompletionLateOrEarlyAndTheRestAsBefore)
{
    auto dev = PlugMidi();
    USBD_PIPE_HANDLE midiOut = Pipe(kMidiOutEndpoint).PipeHandle;
    auto timed = [&](Transfer &t) {
        LONGLONG start = LONGLONG(KeQueryInterruptTime());
        BuildBulk(t, midiOut, 4, false);
        Start(t);
        EXPECT_EQ(Wait(t), STATUS_SUCCESS);
        return LONGLONG(KeQueryInterruptTime()) - start;
    };
    const LONGLONG ms = 10000;
    Transfer t;
    dev->LagNext(kMidiOutEndpoint, 30 * ms);
    EXPECT_GE(timed(t), 30 * ms) << "the one late completion";
    EXPECT_LT(timed(t), 5 * ms) << "the next one as before";

    dev->SetLag(kMidiOutEndpoint, 30 * ms);
    dev->LagNext(kMidiOutEndpoint, 0);
    EXPECT_LT(timed(t), 5 * ms) << "the one early completion";
    EXPECT_GE(timed(t), 30 * ms) << "the standing lag again";

    // Behind a late one, a transfer on time waits for it.
    dev->SetLag(kMidiOutEndpoint, 0);
    dev->LagNext(kMidiOutEndpoint, 30 * ms);
    Transfer a, b;
    LONGLONG start = LONGLONG(KeQueryInterruptTime());
    BuildBulk(a, midiOut, 4, false);
    BuildBulk(b, midiOut, 4, false);
    Start(a);
    Start(b);
    ASSERT_EQ(Wait(b), STATUS_SUCCESS);
    EXPECT_TRUE(Done(a));
    EXPECT_GE(LONGLONG(KeQueryInterruptTime()) - start, 30 * ms);
    ASSERT_EQ(Wait(a), STATUS_SUCCESS);
}

struct RawCase {
    const char *name;
    Bytes configuration;
};
// Test names show a case by its name (its bytes hold addresses).
void PrintTo(const RawCase &c, std::ostream *os) { *os << c.name; }

class MalformedDescriptorTest : public UsbHostTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(MalformedDescriptorTest, SelectConfigurationRefusesWithoutHarm)
{
    Bytes dd = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xA0, 0xF1, 0x0A, 0x2A, 0, 1, 0, 0, 0, 1};
    auto dev = sim::SimDevice::FromRaw(standin::UsbSpeed::High, dd, GetParam().configuration);
    Plug(dev);
    Bytes config;
    ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 255, &config), STATUS_SUCCESS);
    // A driver would build the request from what it read; the stack must check it.
    Bytes buffer(sizeof(struct _URB_SELECT_CONFIGURATION) + 64, 0);
    auto *urb = reinterpret_cast<PURB>(buffer.data());
    urb->UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION) + 24;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    config.resize(std::max<size_t>(config.size(), 512), 0);  // reads past the reply stay inside our buffer
    urb->UrbSelectConfiguration.ConfigurationDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    urb->UrbSelectConfiguration.Interface.Length = 48;
    NTSTATUS status = Submit(urb);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_TRUE(USBD_ERROR(urb->UrbHeader.Status));
    EXPECT_EQ(dev->Configuration(), 0);
    // The library parsers stop at the defect instead of running past it.
    auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    USBD_ParseDescriptors(cd, std::min<ULONG>(cd->wTotalLength, 512), cd, USB_ENDPOINT_DESCRIPTOR_TYPE);
}

INSTANTIATE_TEST_SUITE_P(
    Defects, MalformedDescriptorTest,
    ::testing::Values(RawCase{"ZeroLengthDescriptor", {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      RawCase{"DescriptorRunsPastTheEnd", {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 7, 5}},
                      RawCase{"EndpointsMissing", {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0}},
                      RawCase{"InterfaceMissing", {9, 2, 9, 0, 1, 1, 0, 0x80, 50}},
                      RawCase{"BadHeader", {7, 2, 9, 0, 1, 1, 0, 0x80, 50}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// Mutated configuration descriptors and interface requests: the stack answers each with a
// status and stays usable (the sanitizers watch every read).
TEST_F(FaultTest, MutatedConfigurationsAreRefusedOrAcceptedCleanly)
{
    auto dev = sim::N2Device::Create(sim::N2Profile::IsoDuplex());
    Plug(dev);
    const Bytes good = sim::BuildConfigurationDescriptor(dev->Profile());
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    int accepted = 0, refused = 0;
    for (int round = 0; round < 200; ++round) {
        Bytes config(64 * 1024, 0);
        std::copy(good.begin(), good.end(), config.begin());
        for (int m = 0; m < 3; ++m) config[next() % good.size()] = uint8_t(next());
        auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        // What a driver would list: every alternate-0 interface its parser still finds.
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (int i = 0; i < 4; ++i)
            if (auto *d = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1)) list.push_back({d, nullptr});
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
        if (!urb) {
            ++refused;
            continue;
        }
        NTSTATUS status = Submit(urb);
        ExFreePool(urb);
        (NT_SUCCESS(status) ? accepted : refused)++;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    // The good configuration still works afterwards.
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 1), STATUS_SUCCESS);
    // Interface requests with arbitrary numbers and lengths.
    for (int round = 0; round < 100; ++round) {
        Bytes buffer(sizeof(URB) + 256, 0);
        auto *urb = reinterpret_cast<PURB>(buffer.data());
        USHORT length = USHORT(next() % 200);
        UsbBuildSelectInterfaceRequest(urb, USHORT(std::max<int>(length, 24)), configHandle_, UCHAR(next() % 5),
                                       UCHAR(next() % 5));
        urb->UrbSelectInterface.Interface.Length = USHORT(next() % 120);
        Submit(urb);
    }
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 2), STATUS_SUCCESS);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

using FaultDeathTest = FaultTest;

TEST_F(FaultDeathTest, SelectingAConfigurationAtDispatchLevelStops)
{
    auto dev = sim::N2Device::Create(sim::N2Profile::BulkHighSpeed());
    Plug(dev);
    Bytes config = sim::BuildConfigurationDescriptor(dev->Profile());
    auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr},
                                        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            next->Parameters.Others.Argument1 = urb;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            IoCallDriver(pdo_, irp);
        },
        "SELECT_CONFIGURATION");
    ExFreePool(urb);
}

}  // namespace
}  // namespace simtest
