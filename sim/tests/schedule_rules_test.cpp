// The host controller's schedule as Windows runs it: an ASAP stream keeps its frames (a late URB's
// past packets are late) until 1024 frames pass without one, explicit start frames lie within 1024
// frames of now, and a device in D3 moves no data.
#include <atomic>
#include <chrono>

#include "standin/pnp.h"
#include "standin/usbsim.h"
#include "usb_host_fixture.h"

namespace simtest {
namespace {

using namespace sim::n2;

class ScheduleRulesTest : public UsbHostTest {
protected:
    USBD_PIPE_INFORMATION PlugIso()
    {
        auto dev = sim::N2Device::Create(sim::N2Profile::IsoRenderOnly());
        Plug(dev);
        EXPECT_EQ(SelectConfiguration(), STATUS_SUCCESS);
        EXPECT_EQ(SelectInterface(dev->RenderInterface(), 1), STATUS_SUCCESS);
        return Pipe(kRenderEndpoint);
    }
    // What the device's power policy owner does: a device power IRP through the power manager.
    void RequestPower(DEVICE_POWER_STATE state)
    {
        static KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        POWER_STATE ps;
        ps.DeviceState = state;
        ASSERT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, ps,
                                    [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {
                                        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
                                    },
                                    nullptr, nullptr),
                  STATUS_PENDING);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
};

TEST_F(ScheduleRulesTest, ALateAsapUrbKeepsTheStreamsFrameAndItsPastPacketsAreLate)
{
    USBD_PIPE_INFORMATION out = PlugIso();
    Transfer a, b;
    BuildIsoch(a, out, 8, 24, USBD_START_ISO_TRANSFER_ASAP, 0);  // one frame
    Start(a);
    ASSERT_EQ(Wait(a), STATUS_SUCCESS);
    ULONG endOfA = a.Urb()->UrbIsochronousTransfer.StartFrame + 1;
    SleepMs(4);  // the stream's next frame is now in the past
    ASSERT_GT(standin::UsbCurrentFrame(pdo_), endOfA + 1);
    BuildIsoch(b, out, 512, 24, USBD_START_ISO_TRANSFER_ASAP, 0);  // 64 frames
    Start(b);
    Wait(b);
    auto &u = b.Urb()->UrbIsochronousTransfer;
    EXPECT_EQ(u.StartFrame, endOfA);
    EXPECT_GT(u.ErrorCount, 0u);
    EXPECT_LT(u.ErrorCount, 512u);
    EXPECT_EQ(u.IsoPacket[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
    EXPECT_EQ(u.IsoPacket[511].Status, USBD_STATUS_SUCCESS);
}

TEST_F(ScheduleRulesTest, AnAsapStreamStartsOverAfter1024FramesWithoutAUrb)
{
    USBD_PIPE_INFORMATION out = PlugIso();
    Transfer a, b;
    BuildIsoch(a, out, 8, 24, USBD_START_ISO_TRANSFER_ASAP, 0);
    Start(a);
    ASSERT_EQ(Wait(a), STATUS_SUCCESS);
    SleepMs(1100);
    ULONG cf = standin::UsbCurrentFrame(pdo_);
    BuildIsoch(b, out, 8, 24, USBD_START_ISO_TRANSFER_ASAP, 0);
    Start(b);
    ASSERT_EQ(Wait(b), STATUS_SUCCESS);
    EXPECT_GT(b.Urb()->UrbIsochronousTransfer.StartFrame, cf);
    EXPECT_EQ(b.Urb()->UrbIsochronousTransfer.ErrorCount, 0u);
}

TEST_F(ScheduleRulesTest, AnExplicitStartFrameMustLieWithin1024FramesOfNow)
{
    USBD_PIPE_INFORMATION out = PlugIso();
    ULONG cf = standin::UsbCurrentFrame(pdo_);
    for (LONG delta : {1024, -1024}) {
        Transfer t;
        BuildIsoch(t, out, 8, 24, 0, ULONG(LONG(cf) + delta));
        Start(t);
        EXPECT_NE(Wait(t), STATUS_SUCCESS) << delta;
        EXPECT_EQ(t.Urb()->UrbIsochronousTransfer.Hdr.Status, USBD_STATUS_BAD_START_FRAME) << delta;
    }
}

TEST_F(ScheduleRulesTest, ADeviceInD3MovesNoDataUntilD0)
{
    auto dev = sim::N2Device::Create(sim::N2Profile::BulkHighSpeed());
    Plug(dev);
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(dev->RenderInterface(), 1), STATUS_SUCCESS);
    USBD_PIPE_HANDLE pipe = Pipe(kRenderEndpoint).PipeHandle;
    RequestPower(PowerDeviceD3);
    EXPECT_EQ(standin::ThePnpManager().DevicePower(pdo_), PowerDeviceD3);
    Transfer t;
    BuildBulk(t, pipe, 512, false);
    Start(t);
    SleepMs(50);
    EXPECT_FALSE(Done(t)) << "data moved while the device was in D3";
    RequestPower(PowerDeviceD0);
    EXPECT_EQ(Wait(t), STATUS_SUCCESS);
}

TEST_F(ScheduleRulesTest, TheHostControllerLeavesTheTimerResolutionAlone)
{
    USBD_PIPE_INFORMATION out = PlugIso();
    ULONG before = ExSetTimerResolution(0, FALSE);
    Transfer t;
    BuildIsoch(t, out, 64, 24, USBD_START_ISO_TRANSFER_ASAP, 0);
    Start(t);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), before) << "while the schedule runs";
    EXPECT_EQ(Wait(t), STATUS_SUCCESS);
}

// A completion routine that needs a driver's lock, while the thread holding that lock cancels another
// request on the same bus: on Windows the cancel does not wait for the completion routine.
struct LockOrder {
    KSPIN_LOCK driverLock;
    KEVENT entered;
    std::atomic<bool> held{false};
};
LockOrder *g_order = nullptr;

NTSTATUS NeedsTheDriverLock(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(&g_order->entered, IO_NO_INCREMENT, FALSE);
    // Machine time stands still while this routine spins: the bound is the host's, short of the
    // machine's watchdog.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_order->held && std::chrono::steady_clock::now() < giveUp) {
    }
    if (!g_order->held) ADD_FAILURE() << "the test thread never took the driver's lock";
    KeAcquireSpinLockAtDpcLevel(&g_order->driverLock);
    KeReleaseSpinLockFromDpcLevel(&g_order->driverLock);
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(ScheduleRulesTest, CancellingUnderADriverLockDoesNotWaitForACompletionRoutine)
{
    USBD_PIPE_INFORMATION out = PlugIso();
    LockOrder order;
    g_order = &order;
    KeInitializeSpinLock(&order.driverLock);
    KeInitializeEvent(&order.entered, NotificationEvent, FALSE);
    // The second request waits for a frame half a second ahead, so it is still queued when cancelled.
    Transfer first, second;
    BuildIsoch(first, out, 8, 24, USBD_START_ISO_TRANSFER_ASAP, 0);
    BuildIsoch(second, out, 8, 24, 0, standin::UsbCurrentFrame(pdo_) + 500);
    KEVENT firstDone;
    KeInitializeEvent(&firstDone, NotificationEvent, FALSE);
    first.irp = IoAllocateIrp(pdo_->StackSize, FALSE);
    irps_.push_back(first.irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(first.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = first.Urb();
    IoSetCompletionRoutine(first.irp, NeedsTheDriverLock, &firstDone, TRUE, TRUE, TRUE);
    IoCallDriver(pdo_, first.irp);
    Start(second);

    KeWaitForSingleObject(&order.entered, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&order.driverLock, &irql);
    order.held = true;
    IoCancelIrp(second.irp);
    KeReleaseSpinLock(&order.driverLock, irql);
    KeWaitForSingleObject(&firstDone, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(Wait(second), STATUS_CANCELLED);
    g_order = nullptr;
}

}  // namespace
}  // namespace simtest
