/*
 * Implements a small test driver. TestDriverEntry fills in the dispatch table. AddDevice creates a
 * device for each physical device object; its extension holds the lower device, the interface link
 * and a cancel-safe queue, and the newest device is published in g_device. Requests are completed
 * at once, queued (IOCTL_T_PEND, and writes while g_pendWrites is set) or failed with a status the
 * caller chooses. Tests drive and inspect this state from outside through CompletePending,
 * PendingCount, CreateNames and ResetDriver, each under g_lock. Removal completes the queued
 * requests with STATUS_DELETE_PENDING and clears g_device before the device is deleted.
 */
#include "device_driver.h"

#include <mutex>

namespace win32test {
namespace {

// Per-device extension that IoCreateDevice allocates with sizeof(Ext). lower is where pass-down
// IRPs go, link is the name IoRegisterDeviceInterface returned, and csq's callbacks keep queue
// under lock.
struct Ext {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
    IO_CSQ csq;
    KSPIN_LOCK lock;
    LIST_ENTRY queue;
};

// Guards g_creates, g_pendWrites and g_device, which test code reads and resets from threads other
// than the dispatch routines.
std::mutex g_lock;
std::vector<std::u16string> g_creates;
bool g_pendWrites = false;
// Only the most recently added device: with two devices plugged, CompletePending and PendingCount
// see the last one only.
PDEVICE_OBJECT g_device = nullptr;

Ext *X(PDEVICE_OBJECT d) { return static_cast<Ext *>(d->DeviceExtension); }
// Recovers the extension from the embedded IO_CSQ, which is how every queue callback below reaches
// its list and lock.
Ext *XofCsq(PIO_CSQ c) { return CONTAINING_RECORD(c, Ext, csq); }

NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

VOID Insert(PIO_CSQ c, PIRP irp) { InsertTailList(&XofCsq(c)->queue, &irp->Tail.Overlay.ListEntry); }
VOID Remove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
// Walks the queue in insertion order: a null irp starts at the head, and reaching the list head
// again means the end. The peek context is ignored, so IoCsqRemoveNextIrp with any context takes
// the oldest request.
PIRP Peek(PIO_CSQ c, PIRP irp, PVOID)
{
    Ext *x = XofCsq(c);
    PLIST_ENTRY e = irp ? irp->Tail.Overlay.ListEntry.Flink : x->queue.Flink;
    return e == &x->queue ? nullptr : CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
}
VOID Acquire(PIO_CSQ c, PKIRQL irql) { KeAcquireSpinLock(&XofCsq(c)->lock, irql); }
VOID Release(PIO_CSQ c, KIRQL irql) { KeReleaseSpinLock(&XofCsq(c)->lock, irql); }
// Runs when a queued IRP is cancelled, for example by CancelIo or CancelIoEx; STATUS_CANCELLED is
// what callers see as ERROR_OPERATION_ABORTED.
VOID CompleteCanceled(PIO_CSQ, PIRP irp) { Complete(irp, STATUS_CANCELLED); }

NTSTATUS Queue(PDEVICE_OBJECT d, PIRP irp)
{
    // Marked pending before insertion, because once it is in the queue another thread may cancel
    // or complete it; the STATUS_PENDING return must match that mark.
    IoMarkIrpPending(irp);
    IoCsqInsertIrp(&X(d)->csq, irp, nullptr);
    return STATUS_PENDING;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::lock_guard<std::mutex> g(g_lock);
    // FileName.Length counts bytes, so the name is sliced by characters: "\asio" is 10 bytes,
    // which gives 5 characters. A null buffer records an empty name.
    g_creates.emplace_back(f->FileName.Buffer ? f->FileName.Buffer : u"", f->FileName.Length / sizeof(WCHAR));
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchSimple(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS DispatchControl(PDEVICE_OBJECT d, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_T_ECHO: {
        // With METHOD_BUFFERED the input already sits in the system buffer, and Information tells
        // the I/O manager how much of it to copy back as output: with in=5 and out=12, 5 bytes
        // come back.
        ULONG n = in < out ? in : out;
        return Complete(irp, STATUS_SUCCESS, n);
    }
    case IOCTL_T_PEND:
        return Queue(d, irp);
    case IOCTL_T_FAIL: {
        // The status is read from the system buffer, so at least sizeof(NTSTATUS) input bytes must
        // be present; Information 3 marks that this path ran.
        if (in < sizeof(NTSTATUS)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        NTSTATUS st = *static_cast<NTSTATUS *>(irp->AssociatedIrp.SystemBuffer);
        return Complete(irp, st, 3);
    }
    case IOCTL_T_POLL_CLOCK: {
        LARGE_INTEGER frequency;
        LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
        // Busy-waits on the performance counter until one frequency's worth of ticks has passed,
        // then succeeds.
        while (KeQueryPerformanceCounter(nullptr).QuadPart - start.QuadPart < frequency.QuadPart) {
        }
        return Complete(irp, STATUS_SUCCESS);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT d, PIRP irp)
{
    bool pend;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // The flag is copied under g_lock and the lock is released before Queue or Complete runs,
        // so completion never runs while g_lock is held.
        pend = g_pendWrites;
    }
    if (pend) return Queue(d, irp);
    return Complete(irp, STATUS_SUCCESS, IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length);
}

NTSTATUS ForwardAndWait(Ext *x, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Copies this stack location to the next one so the lower driver sees the same request, and
    // sets a completion routine that returns the IRP to this driver.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID ctx) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE);
            // Stops completion here so the caller still owns the IRP and can complete it again
            // with Complete after the lower driver is done.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    // The event is waited on only when the lower driver pends; a synchronous return has already
    // run the completion routine and filled IoStatus.
    if (IoCallDriver(x->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT d, PIRP irp)
{
    Ext *x = X(d);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS st = ForwardAndWait(x, irp);
        // The interface is enabled only after the lower stack started successfully; it was
        // registered but left disabled in AddDevice.
        if (NT_SUCCESS(st)) IoSetDeviceInterfaceState(&x->link, TRUE);
        return Complete(irp, st);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        IoSetDeviceInterfaceState(&x->link, FALSE);
        // The interface is disabled and the IRP then falls through to be passed down like the
        // default case.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&x->link, FALSE);
        while (PIRP p = IoCsqRemoveNextIrp(&x->csq, nullptr)) Complete(p, STATUS_DELETE_PENDING);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS st = IoCallDriver(x->lower, irp);
        IoDetachDevice(x->lower);
        RtlFreeUnicodeString(&x->link);
        {
            std::lock_guard<std::mutex> g(g_lock);
            // g_device is cleared before IoDeleteDevice, so CompletePending and PendingCount never
            // reach a freed extension; it is left alone if a newer device replaced it.
            if (g_device == d) g_device = nullptr;
        }
        IoDeleteDevice(d);
        return st;
    }
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT d, PIRP irp)
{
    // Lets the next power IRP start, then passes this one down unchanged.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(X(d)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT d;
    NTSTATUS st = IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &d);
    if (!NT_SUCCESS(st)) return st;
    Ext *x = X(d);
    KeInitializeSpinLock(&x->lock);
    InitializeListHead(&x->queue);
    IoCsqInitialize(&x->csq, Insert, Remove, Peek, Acquire, Release, CompleteCanceled);
    // On failure the device is deleted before it is attached or published, so nothing refers to
    // it.
    st = IoRegisterDeviceInterface(pdo, &GUID_WIN32TEST_INTERFACE, nullptr, &x->link);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(d);
        return st;
    }
    x->lower = IoAttachDeviceToDeviceStack(d, pdo);
    d->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // Clearing DO_DEVICE_INITIALIZING is the last step, after the flags and attachment are in
    // place, so the device takes requests only once set up.
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> g(g_lock);
    g_device = d;
    return STATUS_SUCCESS;
}

// Nothing to release: devices are deleted on IRP_MN_REMOVE_DEVICE.
VOID Unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    // Close and cleanup need no work beyond success.
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSimple;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchSimple;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

void CompletePending()
{
    std::vector<PIRP> irps;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_device) return;
        while (PIRP p = IoCsqRemoveNextIrp(&X(g_device)->csq, nullptr)) irps.push_back(p);
    }
    for (PIRP p : irps) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(p);
        // Information is the write length or the IOCTL input length: a pending IOCTL sent with 12
        // input bytes reports 12.
        ULONG n = s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length
                                                   : s->Parameters.DeviceIoControl.InputBufferLength;
        Complete(p, STATUS_SUCCESS, n);
    }
}

size_t PendingCount()
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_device) return 0;
    size_t n = 0;
    Ext *x = X(g_device);
    KIRQL irql;
    // g_lock keeps the device alive and the queue's own spin lock keeps the list steady while it
    // is counted.
    KeAcquireSpinLock(&x->lock, &irql);
    for (PLIST_ENTRY e = x->queue.Flink; e != &x->queue; e = e->Flink) ++n;
    KeReleaseSpinLock(&x->lock, irql);
    return n;
}

std::vector<std::u16string> CreateNames()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_creates;
}

// Clears recorded create names and chooses whether later writes queue (true) or complete at once
// with their length.
void ResetDriver(bool pendWrites)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_creates.clear();
    g_pendWrites = pendWrites;
}

}  // namespace win32test
