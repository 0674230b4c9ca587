// IRPs on a hand-built three-device stack: completion routines run bottom-up with their flags,
// STATUS_MORE_PROCESSING_REQUIRED stops completion, pending is propagated, double completion is fatal.
#include "io_fixture.h"

using namespace standin;

namespace iotest {
namespace {

struct Layer {
    const char *name;
    PDEVICE_OBJECT lower;
    bool pendFromDpc;                 // the bottom: completes later from a DPC
    NTSTATUS bottomStatus;            // the bottom: the status it completes with
    NTSTATUS routineResult;           // what this layer's completion routine returns
    BOOLEAN onSuccess, onError, onCancel;
    KDPC dpc;
    PIRP held;
};

std::vector<std::string> g_order;
std::mutex g_orderLock;
PIRP g_stopped = nullptr;

void Note(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_orderLock);
    g_order.push_back(s);
}

NTSTATUS LayerCompletion(PDEVICE_OBJECT dev, PIRP irp, PVOID context)
{
    auto *l = static_cast<Layer *>(context);
    Note(std::string(l->name) + (irp->PendingReturned ? " pending" : "") +
         (dev == IoGetCurrentIrpStackLocation(irp)->DeviceObject ? "" : " wrong device"));
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (l->routineResult == STATUS_MORE_PROCESSING_REQUIRED) g_stopped = irp;
    return l->routineResult;
}

VOID BottomDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *l = static_cast<Layer *>(context);
    PIRP irp = l->held;
    irp->IoStatus.Status = l->bottomStatus;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS LayerDispatch(PDEVICE_OBJECT dev, PIRP irp)
{
    auto *l = static_cast<Layer *>(dev->DeviceExtension);
    if (!l->lower) {
        if (l->pendFromDpc) {
            IoMarkIrpPending(irp);
            l->held = irp;
            KeInsertQueueDpc(&l->dpc, nullptr, nullptr);
            return STATUS_PENDING;
        }
        irp->IoStatus.Status = l->bottomStatus;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return l->bottomStatus;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LayerCompletion, l, l->onSuccess, l->onError, l->onCancel);
    return IoCallDriver(l->lower, irp);
}

class IrpTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        g_order.clear();
        g_stopped = nullptr;
        driver_ = IoCreatePlatformDriver(u"layers");
        driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LayerDispatch;
        const char *names[] = {"bottom", "middle", "top"};
        PDEVICE_OBJECT below = nullptr;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(IoCreateDevice(driver_, sizeof(Layer), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev_[i]), STATUS_SUCCESS);
            auto *l = static_cast<Layer *>(dev_[i]->DeviceExtension);
            *l = Layer{names[i], nullptr, false, STATUS_SUCCESS, STATUS_SUCCESS, TRUE, TRUE, TRUE, {}, nullptr};
            KeInitializeDpc(&l->dpc, BottomDpc, l);
            if (below) l->lower = IoAttachDeviceToDeviceStack(dev_[i], below);
            below = dev_[i];
        }
    }
    void TearDown() override
    {
        for (int i = 2; i >= 0; --i) {
            if (i) IoDetachDevice(dev_[i - 1]);
            IoDeleteDevice(dev_[i]);
        }
        IoTest::TearDown();
    }
    Layer &L(int i) { return *static_cast<Layer *>(dev_[i]->DeviceExtension); }

    // Sends an IRP from above the top with the caller's own completion routine; returns IoCallDriver's status.
    NTSTATUS Send(PIRP *irpOut, KEVENT *done)
    {
        PIRP irp = IoAllocateIrp(dev_[2]->StackSize, FALSE);
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
        s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        KeInitializeEvent(done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT dev, PIRP i, PVOID ctx) -> NTSTATUS {
            Note(std::string("caller") + (i->PendingReturned ? " pending" : "") + (dev ? " wrong device" : ""));
            KeSetEvent(static_cast<PKEVENT>(ctx), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }, done, TRUE, TRUE, TRUE);
        *irpOut = irp;
        return IoCallDriver(dev_[2], irp);
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT dev_[3] = {};
};

TEST_F(IrpTest, CompletionRoutinesRunUpTheStackAsTheirFlagsSay)
{
    struct Case {
        const char *name;
        NTSTATUS status;
        BOOLEAN middleOnSuccess, middleOnError, topOnSuccess, topOnError;
        bool cancel;
        BOOLEAN topOnCancelOnly;
        std::vector<std::string> order;
    } cases[] = {
        {"success", STATUS_SUCCESS, TRUE, TRUE, TRUE, TRUE, false, FALSE, {"middle", "top", "caller"}},
        {"error skips success-only", STATUS_UNSUCCESSFUL, TRUE, TRUE, TRUE, FALSE, false, FALSE, {"middle", "caller"}},
        {"success skips error-only", STATUS_SUCCESS, FALSE, TRUE, TRUE, TRUE, false, FALSE, {"top", "caller"}},
        {"cancelled IRP runs on-cancel", STATUS_CANCELLED, FALSE, FALSE, FALSE, FALSE, true, TRUE, {"top", "caller"}},
    };
    for (auto &c : cases) {
        g_order.clear();
        L(0).bottomStatus = c.status;
        L(1).onSuccess = c.middleOnSuccess;
        L(1).onError = c.middleOnError;
        L(1).onCancel = FALSE;
        L(2).onSuccess = c.topOnSuccess;
        L(2).onError = c.topOnError;
        L(2).onCancel = c.topOnCancelOnly;
        PIRP irp;
        KEVENT done;
        irp = IoAllocateIrp(dev_[2]->StackSize, FALSE);
        irp->Cancel = c.cancel;
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
        s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP, PVOID ctx) -> NTSTATUS {
            Note("caller");
            KeSetEvent(static_cast<PKEVENT>(ctx), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }, &done, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(dev_[2], irp), c.status) << c.name;
        EXPECT_EQ(g_order, c.order) << c.name;
        EXPECT_EQ(irp->IoStatus.Status, c.status) << c.name;
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionUntilTheDriverCompletesAgain)
{
    L(1).routineResult = STATUS_MORE_PROCESSING_REQUIRED;
    PIRP irp;
    KEVENT done;
    Send(&irp, &done);
    EXPECT_EQ(g_order, (std::vector<std::string>{"middle"}));
    ASSERT_EQ(g_stopped, irp);
    // The middle driver owns the IRP again and completes it onwards.
    L(1).routineResult = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(g_order, (std::vector<std::string>{"middle", "top", "caller"}));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, APendingIrpCompletedFromADpcCarriesPendingReturnedUp)
{
    L(0).pendFromDpc = true;
    PIRP irp;
    KEVENT done;
    EXPECT_EQ(Send(&irp, &done), STATUS_PENDING);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(g_order, (std::vector<std::string>{"middle pending", "top pending", "caller pending"}));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, ReusedIrpStartsFromTheTopAgain)
{
    PIRP irp;
    KEVENT done;
    Send(&irp, &done);
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, BuiltDeviceControlRequestSignalsTheEventAndIsFreedByTheIoManager)
{
    driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        auto *b = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        b[0] = (UCHAR)(b[0] + 1);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 1;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    UCHAR in = 41, out = 0;
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                             dev_[0], &in, 1, &out, 1, FALSE, &ev, &iosb);
    ASSERT_NE(irp, nullptr);
    IoCallDriver(dev_[0], irp);
    KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 1u);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(IoLiveCounts().irps, 0);
}

TEST_F(IrpTest, CompletingAnIrpTwiceIsFatal)
{
    EXPECT_DEATH({
        PIRP irp;
        KEVENT done;
        Send(&irp, &done);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }, "MULTIPLE_IRP_COMPLETE_REQUESTS");
}

TEST_F(IrpTest, CompletingWithACancelRoutineSetIsFatal)
{
    EXPECT_DEATH({
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoSetNextIrpStackLocation(irp);
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }, "CANCEL_STATE_IN_COMPLETED_IRP");
}

TEST_F(IrpTest, CallingPastTheLastStackLocationIsFatal)
{
    EXPECT_DEATH({
        // One location, taken by the caller itself: nothing left for the driver.
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoSetNextIrpStackLocation(irp);
        IoCallDriver(dev_[0], irp);
    }, "0x00000035");
}

TEST_F(IrpTest, IoCancelIrpCallsTheCancelRoutineWithTheCancelLockHeld)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = dev_[0];
    static KIRQL seen;
    static PDEVICE_OBJECT seenDevice;
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT dev, PIRP i) {
        seen = KeGetCurrentIrql();
        seenDevice = dev;
        IoReleaseCancelSpinLock(i->CancelIrql);
    });
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(seen, DISPATCH_LEVEL);
    EXPECT_EQ(seenDevice, dev_[0]);
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // No routine any more: nothing to call.
    EXPECT_FALSE(IoCancelIrp(irp));
    IoFreeIrp(irp);
}

}  // namespace
}  // namespace iotest
