// The I/O manager's rules for drivers, as Windows and its verifier enforce them: the pending protocol,
// the status a synchronous completion returns, IRQL across a dispatch routine, who frees an IRP, what
// a synchronous failure tells its caller, the access an IOCTL needs, and IRPs of a thread that ends.
#include <atomic>

#include "io_fixture.h"

using namespace standin;

namespace iotest {
namespace {

// What the probe driver's dispatch routine does with an IRP.
enum class Probe {
    CompleteSuccess,          // completes with success and returns it
    FailAtOnce,               // completes with STATUS_INVALID_PARAMETER and returns it
    PendFromDpc,              // marks pending, returns STATUS_PENDING, completes from a DPC
    FailFromDpc,              // as PendFromDpc, with STATUS_INVALID_PARAMETER
    PendUnmarked,             // returns STATUS_PENDING without IoMarkIrpPending, completes from a DPC
    CompleteAndReturnPending, // completes, then returns STATUS_PENDING without IoMarkIrpPending
    MarkAndCompleteSuccess,   // marks pending, completes, returns STATUS_SUCCESS
    CompleteAndReturnOther,   // completes with success, returns STATUS_UNSUCCESSFUL
    ReturnAtDispatch,         // raises to DISPATCH_LEVEL and returns so
    HoldPending,              // marks pending and keeps the IRP
};

// The device extension of the probe. lower is set only on a filter. dpc completes held with
// dpcStatus, and raisedFrom keeps the IRQL that KeRaiseIrql returned.
struct ProbeDevice {
    PDEVICE_OBJECT lower;  // set on the filter
    Probe probe;
    NTSTATUS dpcStatus;
    KDPC dpc;
    PIRP held;
    KIRQL raisedFrom;
};

// Valid only for devices created with an extension of sizeof(ProbeDevice), as both devices here
// are.
ProbeDevice &Ext(PDEVICE_OBJECT d) { return *static_cast<ProbeDevice *>(d->DeviceExtension); }

// Clears held before completing, so the slot is empty again before the IRP's completion runs; it
// completes from a DPC rather than from the dispatch routine.
VOID CompleteHeld(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *x = static_cast<ProbeDevice *>(context);
    PIRP irp = x->held;
    x->held = nullptr;
    irp->IoStatus.Status = x->dpcStatus;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Returns the status it completed with, so a dispatch routine can return the same value, as the
// protocol requires.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS st)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// A filter's completion routine that lets completion go on but forgets to propagate the pending bit.
NTSTATUS ForgetfulCompletion(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

NTSTATUS ProbeDispatch(PDEVICE_OBJECT dev, PIRP irp)
{
    ProbeDevice &x = Ext(dev);
    // A filter passes the IRP down with the same parameters and a completion routine that runs on
    // success, error and cancel alike.
    if (x.lower) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, ForgetfulCompletion, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(x.lower, irp);
    }
    switch (x.probe) {
    case Probe::CompleteSuccess:
        return CompleteWith(irp, STATUS_SUCCESS);
    case Probe::FailAtOnce:
        return CompleteWith(irp, STATUS_INVALID_PARAMETER);
    case Probe::PendFromDpc:
    case Probe::FailFromDpc:
        // Both cases pend the IRP and complete it from the DPC; only the final status differs.
        x.dpcStatus = x.probe == Probe::PendFromDpc ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        IoMarkIrpPending(irp);
        x.held = irp;
        KeInsertQueueDpc(&x.dpc, nullptr, nullptr);
        return STATUS_PENDING;
    case Probe::PendUnmarked:
        x.dpcStatus = STATUS_SUCCESS;
        x.held = irp;
        KeInsertQueueDpc(&x.dpc, nullptr, nullptr);
        return STATUS_PENDING;
    case Probe::CompleteAndReturnPending:
        CompleteWith(irp, STATUS_SUCCESS);
        return STATUS_PENDING;
    case Probe::MarkAndCompleteSuccess:
        IoMarkIrpPending(irp);
        CompleteWith(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    case Probe::CompleteAndReturnOther:
        CompleteWith(irp, STATUS_SUCCESS);
        return STATUS_UNSUCCESSFUL;
    case Probe::ReturnAtDispatch:
        // The raised IRQL is not restored before returning, which is what the I/O manager checks
        // for.
        KeRaiseIrql(DISPATCH_LEVEL, &x.raisedFrom);
        return CompleteWith(irp, STATUS_SUCCESS);
    case Probe::HoldPending:
        IoMarkIrpPending(irp);
        x.held = irp;
        return STATUS_PENDING;
    }
    return STATUS_UNSUCCESSFUL;
}

// STATUS_MORE_PROCESSING_REQUIRED stops completion here and gives the IRP back to the sender, who
// must free it after the event is set.
NTSTATUS StopAndSignal(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class ProtocolTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        driver_ = IoCreatePlatformDriver(u"probe");
        driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ProbeDispatch;
        driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ProbeDispatch;
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(ProbeDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bottom_), STATUS_SUCCESS);
        // Zeroes the extension before the DPC is bound to it; the DPC's context is the extension
        // itself.
        Ext(bottom_) = ProbeDevice{};
        KeInitializeDpc(&Ext(bottom_).dpc, CompleteHeld, &Ext(bottom_));
    }
    void TearDown() override
    {
        // The filter is detached from the bottom device before either device is deleted.
        if (filter_) {
            IoDetachDevice(bottom_);
            IoDeleteDevice(filter_);
        }
        IoDeleteDevice(bottom_);
        IoTest::TearDown();
    }
    void AddFilter()
    {
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(ProbeDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter_), STATUS_SUCCESS);
        Ext(filter_) = ProbeDevice{};
        Ext(filter_).lower = IoAttachDeviceToDeviceStack(filter_, bottom_);
    }
    // Sends a driver-allocated IRP to the top with a completion routine that takes it back.
    NTSTATUS SendOwn(Probe probe, PIRP *out, KEVENT *done)
    {
        Ext(bottom_).probe = probe;
        PDEVICE_OBJECT top = filter_ ? filter_ : bottom_;
        // The top device's StackSize covers every device below it; the IRP belongs to this caller,
        // which frees it.
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        KeInitializeEvent(done, NotificationEvent, FALSE);
        // Set on the location the top device reads, so it runs last, after every driver in the
        // stack has completed the IRP.
        IoSetCompletionRoutine(irp, StopAndSignal, done, TRUE, TRUE, TRUE);
        *out = irp;
        return IoCallDriver(top, irp);
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT bottom_ = nullptr;
    PDEVICE_OBJECT filter_ = nullptr;
};

TEST_F(ProtocolTest, DispatchRoutinesThatBreakThePendingProtocolAreFatal)
{
    struct Case {
        Probe probe;
        const char *message;
    } cases[] = {
        {Probe::PendUnmarked, "returned STATUS_PENDING (and its IRP .* completed )?without (calling )?IoMarkIrpPending"},
        {Probe::CompleteAndReturnPending, "returned STATUS_PENDING without calling IoMarkIrpPending"},
        {Probe::MarkAndCompleteSuccess, "called IoMarkIrpPending but returned 0x00000000"},
        {Probe::CompleteAndReturnOther, "completed the IRP with 0x00000000 but returned 0xC0000001"},
        {Probe::ReturnAtDispatch, "IRQL_UNEXPECTED_VALUE"},
    };
    for (auto &c : cases) {
        EXPECT_DEATH({
            PIRP irp;
            KEVENT done;
            if (SendOwn(c.probe, &irp, &done) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }, c.message);
    }
}

TEST_F(ProtocolTest, DriversThatKeepTheProtocolPass)
{
    // In all three cases StopAndSignal has set the event, and the IRP is back with the caller to
    // free.
    for (Probe p : {Probe::CompleteSuccess, Probe::FailAtOnce, Probe::PendFromDpc}) {
        PIRP irp;
        KEVENT done;
        NTSTATUS st = SendOwn(p, &irp, &done);
        if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        IoFreeIrp(irp);
    }
}

// Another thread completes the IRP while its dispatch routine is on the way back through the I/O
// manager: the routine marked it before handing it over, so its STATUS_PENDING is right however the
// two threads meet. The routine's return is delayed by a varying spin so the completion lands before,
// at and after the return across the rounds.
TEST_F(ProtocolTest, ACompletionRacingTheDispatchReturnKeepsTheMark)
{
    // Statics, because the dispatch routine is a capture-less lambda stored as a function pointer.
    static std::atomic<PIRP> handed;
    static std::atomic<unsigned> spin;
    handed = nullptr;
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        handed.store(irp);
        // A local countdown from the current spin, so the return is delayed by a number of steps
        // between 0 and 63.
        std::atomic<unsigned> n{spin.load()};
        while (n.load(std::memory_order_relaxed) > 0) n.fetch_sub(1, std::memory_order_relaxed);
        return STATUS_PENDING;
    };
    constexpr int kRounds = 10000;
    std::atomic<bool> over{false};
    PKTHREAD completer = StartThread("completer", [&] {
        // Completes each IRP the dispatch routine hands over, and stops after kRounds completions
        // or once the main loop is over and nothing is left.
        for (int done = 0; done < kRounds;) {
            PIRP irp = handed.exchange(nullptr);
            if (!irp) {
                if (over) break;
                continue;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            ++done;
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        spin = unsigned(round % 64);
        PIRP irp;
        KEVENT done;
        EXPECT_EQ(SendOwn(Probe::HoldPending, &irp, &done), STATUS_PENDING);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(irp);
    }
    over = true;
    JoinThread(completer);
}

TEST_F(ProtocolTest, ACompletionRoutineThatDropsThePendingBitIsFatal)
{
    AddFilter();
    // The filter's completion routine returns success while PendingReturned is set and never calls
    // IoMarkIrpPending.
    EXPECT_DEATH({
        PIRP irp;
        KEVENT done;
        SendOwn(Probe::PendFromDpc, &irp, &done);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }, "saw PendingReturned and let completion continue without calling IoMarkIrpPending");
}

TEST_F(ProtocolTest, ADriverAllocatedIrpMustBeTakenBackByItsCompletionRoutine)
{
    // With no completion routine taking the IRP back, completion runs past its last stack
    // location, which is fatal for an IRP a driver allocated.
    EXPECT_DEATH({
        Ext(bottom_).probe = Probe::CompleteSuccess;
        PIRP irp = IoAllocateIrp(bottom_->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoCallDriver(bottom_, irp);
    }, "which a driver allocated, completed past its last stack location");
}

TEST_F(ProtocolTest, FreeingAnIrpADriverStillHoldsIsFatal)
{
    // The probe still holds the pending IRP when the caller frees it.
    EXPECT_DEATH({
        PIRP irp;
        KEVENT done;
        SendOwn(Probe::HoldPending, &irp, &done);
        IoFreeIrp(irp);
    }, "IoFreeIrp on IRP .* which is still in use");
}

TEST_F(ProtocolTest, AnIrpThatFailsAtOnceLeavesTheCallersEventAndStatusBlockAlone)
{
    struct Case {
        Probe probe;
        NTSTATUS returned;
        bool signalled;
    } cases[] = {
        {Probe::FailAtOnce, STATUS_INVALID_PARAMETER, false},
        {Probe::CompleteSuccess, STATUS_SUCCESS, true},
        {Probe::FailFromDpc, STATUS_PENDING, true},
    };
    for (auto &c : cases) {
        Ext(bottom_).probe = c.probe;
        KEVENT ev;
        KeInitializeEvent(&ev, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        // Sentinel values show whether completion wrote the status block.
        iosb.Status = 0x12345678;
        iosb.Information = 77;
        // TRUE builds an internal device control, which reaches ProbeDispatch with the probe
        // chosen above.
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                                 bottom_, nullptr, 0, nullptr, 0, TRUE, &ev, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(bottom_, irp), c.returned);
        if (c.returned == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(KeReadStateEvent(&ev) != 0, c.signalled) << (int)c.probe;
        if (c.signalled)
            EXPECT_NE(iosb.Status, 0x12345678);
        else
            EXPECT_EQ(iosb.Status, 0x12345678);
        EXPECT_EQ(IoLiveCounts().irps, 0) << "the I/O manager frees its IRP either way";
    }
}

TEST_F(ProtocolTest, IrpsAKernelThreadBuiltAreCancelledWhenItEnds)
{
    // The IRP waits in a cancel-safe queue; the thread that built it ends without waiting.
    static IO_CSQ csq;
    static LIST_ENTRY queue;
    static KSPIN_LOCK lock;
    InitializeListHead(&queue);
    KeInitializeSpinLock(&lock);
    IoCsqInitialize(
        &csq, [](PIO_CSQ, PIRP irp) { InsertTailList(&queue, &irp->Tail.Overlay.ListEntry); },
        [](PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); },
        [](PIO_CSQ, PIRP, PVOID) -> PIRP {
            // Peeks at the head of the queue without removing it; the queue's own remove callback
            // unlinks it.
            return IsListEmpty(&queue) ? nullptr : CONTAINING_RECORD(queue.Flink, IRP, Tail.Overlay.ListEntry);
        },
        [](PIO_CSQ, PKIRQL irql) { KeAcquireSpinLock(&lock, irql); },
        [](PIO_CSQ, KIRQL irql) { KeReleaseSpinLock(&lock, irql); },
        [](PIO_CSQ, PIRP irp) { CompleteWith(irp, STATUS_CANCELLED); });
    // Replaces the probe dispatch for device control: the IRP is queued and left pending.
    driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoCsqInsertIrp(&csq, irp, nullptr);
        return STATUS_PENDING;
    };
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    RunOnThread("builder", [&] {
        // FALSE builds an IRP_MJ_DEVICE_CONTROL, so the queueing dispatch above receives it.
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                                 bottom_, nullptr, 0, nullptr, 0, FALSE, &ev, &iosb);
        EXPECT_EQ(IoCallDriver(bottom_, irp), STATUS_PENDING);
    });
    // RunOnThread has returned, so the builder thread is gone, and its IRP was cancelled through
    // the queue and completed with STATUS_CANCELLED.
    EXPECT_EQ(KeReadStateEvent(&ev), 1);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&queue));
}

// Opened through the test driver's interface with the given access.
class AccessTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        InstallDriverNode();
        pdo_ = Plug();
    }
    void TearDown() override
    {
        if (pdo_) Pnp().Unplug(pdo_);
        IoTest::TearDown();
    }
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(AccessTest, AnIoctlNeedsTheAccessItsCodeNames)
{
    struct Case {
        // Traced: GENERIC_WRITE against FILE_READ_ACCESS is denied, GENERIC_READ against read plus
        // write is denied, and 0 against FILE_ANY_ACCESS reaches the driver.
        ACCESS_MASK granted;
        ULONG required;
        NTSTATUS status;  // the test driver answers unknown codes with STATUS_INVALID_DEVICE_REQUEST
    } cases[] = {
        {GENERIC_READ, FILE_ANY_ACCESS, STATUS_INVALID_DEVICE_REQUEST},
        {GENERIC_READ, FILE_READ_ACCESS, STATUS_INVALID_DEVICE_REQUEST},
        {GENERIC_READ, FILE_WRITE_ACCESS, STATUS_ACCESS_DENIED},
        {GENERIC_WRITE, FILE_READ_ACCESS, STATUS_ACCESS_DENIED},
        {GENERIC_READ | GENERIC_WRITE, FILE_READ_ACCESS | FILE_WRITE_ACCESS, STATUS_INVALID_DEVICE_REQUEST},
        {GENERIC_READ, FILE_READ_ACCESS | FILE_WRITE_ACCESS, STATUS_ACCESS_DENIED},
        {0, FILE_ANY_ACCESS, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (auto &c : cases) {
        PFILE_OBJECT f = nullptr;
        ASSERT_EQ(IoOpenFile(InterfacePath(u"\\asio"), c.granted, 0, UserMode, &f), STATUS_SUCCESS);
        IoRequest r;
        // Function 0x8FF is unknown to the test driver, so STATUS_INVALID_DEVICE_REQUEST means the
        // access check passed and the IRP reached the driver.
        r.ioControlCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x8FF, METHOD_BUFFERED, c.required);
        EXPECT_EQ(IoSendRequestSync(f, std::move(r)), c.status) << c.granted << " " << c.required;
        ObDereferenceObject(f);
    }
}

}  // namespace
}  // namespace iotest
