#include "test_driver.h"

#include <string>

namespace iotest {
namespace {

constexpr ULONG kTag = 'tsTI';

struct DeviceExtension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING link;
    bool removed;
    KSPIN_LOCK queueLock;
    LIST_ENTRY queue;
    IO_CSQ csq;
};

PDEVICE_OBJECT g_device = nullptr;  // the device the DPC completes for
std::u16string g_lastLink;
KDPC g_dpc;
NTSTATUS g_dpcStatus;
KEVENT g_dpcDone;

DeviceExtension *DevExt(PDEVICE_OBJECT d) { return static_cast<DeviceExtension *>(d->DeviceExtension); }
DeviceExtension *FromCsq(PIO_CSQ csq) { return CONTAINING_RECORD(csq, DeviceExtension, csq); }

VOID CsqInsert(PIO_CSQ csq, PIRP irp) { InsertTailList(&FromCsq(csq)->queue, &irp->Tail.Overlay.ListEntry); }
VOID CsqRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
PIRP CsqPeek(PIO_CSQ csq, PIRP irp, PVOID file)
{
    DeviceExtension *x = FromCsq(csq);
    PLIST_ENTRY e = irp ? irp->Tail.Overlay.ListEntry.Flink : x->queue.Flink;
    for (; e != &x->queue; e = e->Flink) {
        PIRP i = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (!file || IoGetCurrentIrpStackLocation(i)->FileObject == file) return i;
    }
    return nullptr;
}
VOID CsqAcquire(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&FromCsq(csq)->queueLock, irql); }
VOID CsqRelease(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&FromCsq(csq)->queueLock, irql); }
VOID CsqCompleteCanceled(PIO_CSQ, PIRP irp)
{
    TheState().Record("cancelled");
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// Completes a queued request; a direct one gets its data first.
void CompleteQueued(PIRP irp, NTSTATUS st)
{
    if (!irp->MdlAddress || !NT_SUCCESS(st)) {
        Complete(irp, st);
        return;
    }
    ULONG n = MmGetMdlByteCount(irp->MdlAddress);
    auto *p = static_cast<PUCHAR>(TheState().fillVia == FillVia::UserAddress
                                      ? irp->UserBuffer
                                      : MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute));
    if (!p) {
        Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    for (ULONG i = 0; i < n; ++i) p[i] = (UCHAR)(0x30 + i);
    Complete(irp, st, n);
}

VOID CompleteDpc(PKDPC, PVOID, PVOID, PVOID)
{
    DeviceExtension *x = DevExt(g_device);
    while (PIRP irp = IoCsqRemoveNextIrp(&x->csq, nullptr)) {
        TheState().Record("completed from DPC at IRQL " + std::to_string(KeGetCurrentIrql()));
        CompleteQueued(irp, g_dpcStatus);
    }
    KeSetEvent(&g_dpcDone, IO_NO_INCREMENT, FALSE);
}

VOID CompleteThread(PVOID)
{
    DeviceExtension *x = DevExt(g_device);
    while (PIRP irp = IoCsqRemoveNextIrp(&x->csq, nullptr)) {
        TheState().Record("completed from a system thread");
        CompleteQueued(irp, g_dpcStatus);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

std::string Hex(UCHAR b)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[b >> 4], digits[b & 15]};
}

NTSTATUS SignalLower(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(DeviceExtension *x, PIRP irp)
{
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalLower, &ev, TRUE, TRUE, TRUE);
    if (IoCallDriver(x->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

std::string Narrow(PCUNICODE_STRING s)
{
    std::string r;
    for (USHORT i = 0; s->Buffer && i < s->Length / 2; ++i) r += (char)s->Buffer[i];
    return r;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT dev, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT f = s->FileObject;
    if (DevExt(dev)->removed) return Complete(irp, STATUS_DELETE_PENDING);
    TheState().Record("create " + Narrow(&f->FileName));
    UNICODE_STRING asio = RTL_CONSTANT_STRING(u"\\asio");
    UNICODE_STRING wave = RTL_CONSTANT_STRING(u"\\wave");
    if (f->FileName.Length && !RtlEqualUnicodeString(&f->FileName, &asio, TRUE) &&
        !RtlEqualUnicodeString(&f->FileName, &wave, TRUE))
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    f->FsContext = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    if (!f->FsContext) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT dev, PIRP irp)
{
    PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
    DeviceExtension *x = DevExt(dev);
    size_t pending = 0;
    KIRQL irql;
    KeAcquireSpinLock(&x->queueLock, &irql);
    for (PLIST_ENTRY e = x->queue.Flink; e != &x->queue; e = e->Flink)
        if (IoGetCurrentIrpStackLocation(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry))->FileObject == f) ++pending;
    KeReleaseSpinLock(&x->queueLock, irql);
    TheState().Record("cleanup pending=" + std::to_string(pending));
    if (TheState().completeOnCleanup)
        while (PIRP p = IoCsqRemoveNextIrp(&x->csq, f)) CsqCompleteCanceled(&x->csq, p);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
    TheState().Record("close");
    if (f->FsContext) ExFreePoolWithTag(f->FsContext, kTag);
    f->FsContext = nullptr;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT dev, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    DeviceExtension *x = DevExt(dev);
    if (x->removed) return Complete(irp, STATUS_NO_SUCH_DEVICE);
    ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_IOTEST_ECHO: {
        ULONG n = in < out ? in : out;  // SystemBuffer holds the input and takes the output
        return Complete(irp, STATUS_SUCCESS, n);
    }
    case IOCTL_IOTEST_PEND:
    case IOCTL_IOTEST_PEND_DIRECT:
        IoCsqInsertIrp(&x->csq, irp, nullptr);
        return STATUS_PENDING;
    case IOCTL_IOTEST_FILL_IN: {
        if (!irp->MdlAddress) return Complete(irp, STATUS_INVALID_PARAMETER);
        auto *p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute));
        if (!p) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        ULONG n = MmGetMdlByteCount(irp->MdlAddress);
        TheState().Record("saw " + Hex(p[0]) + " " + Hex(p[n - 1]));
        return Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_IOTEST_FILL: {
        if (!irp->MdlAddress) return Complete(irp, STATUS_INVALID_PARAMETER);
        auto *p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute));
        if (!p) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        for (ULONG i = 0; i < MmGetMdlByteCount(irp->MdlAddress); ++i) p[i] = (UCHAR)i;
        return Complete(irp, STATUS_SUCCESS, MmGetMdlByteCount(irp->MdlAddress));
    }
    case IOCTL_IOTEST_NEITHER: {
        ULONG n = in < out ? in : out;
        if (n) memcpy(irp->UserBuffer, s->Parameters.DeviceIoControl.Type3InputBuffer, n);
        return Complete(irp, STATUS_SUCCESS, n);
    }
    case IOCTL_IOTEST_OVERSTATE:
        memset(irp->AssociatedIrp.SystemBuffer, 0x5A, out);
        return Complete(irp, STATUS_SUCCESS, out + 100);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DispatchRead(PDEVICE_OBJECT dev, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (TheState().pendReads) {
        IoCsqInsertIrp(&DevExt(dev)->csq, irp, nullptr);
        return STATUS_PENDING;
    }
    if (!irp->MdlAddress) return Complete(irp, STATUS_SUCCESS, 0);
    auto *p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute));
    if (!p) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    for (ULONG i = 0; i < s->Parameters.Read.Length; ++i) p[i] = (UCHAR)(0xA0 + i);
    return Complete(irp, STATUS_SUCCESS, s->Parameters.Read.Length);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT dev, PIRP irp)
{
    DeviceExtension *x = DevExt(dev);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS st = ForwardAndWait(x, irp);
        if (NT_SUCCESS(st)) st = TheState().startStatus;
        if (NT_SUCCESS(st)) {
            IoSetDeviceInterfaceState(&x->link, TRUE);
            g_device = dev;
            g_lastLink.assign(x->link.Buffer, x->link.Length / 2);
            if (TheState().pauseInStart) {
                LARGE_INTEGER t;
                t.QuadPart = -50000;
                KeDelayExecutionThread(KernelMode, FALSE, &t);
            }
        }
        TheState().Record("start " + std::to_string(st));
        return Complete(irp, st, irp->IoStatus.Information);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        TheState().Record("surprise removal");
        x->removed = true;
        if (NT_SUCCESS(IoSetDeviceInterfaceState(&x->link, FALSE))) TheState().Record("interface disabled by driver");
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        TheState().Record("query remove");
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        TheState().Record("remove");
        x->removed = true;
        if (NT_SUCCESS(IoSetDeviceInterfaceState(&x->link, FALSE))) TheState().Record("interface disabled by driver");
        while (PIRP p = IoCsqRemoveNextIrp(&x->csq, nullptr)) Complete(p, STATUS_DELETE_PENDING);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS st = IoCallDriver(x->lower, irp);
        IoDetachDevice(x->lower);
        RtlFreeUnicodeString(&x->link);
        if (g_device == dev) g_device = nullptr;
        IoDeleteDevice(dev);
        return st;
    }
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT dev, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    TheState().Record("power " + std::to_string(s->MinorFunction) + " " + std::to_string(s->Parameters.Power.Type) +
                      " " + std::to_string(s->Parameters.Power.State.DeviceState));
    PoStartNextPowerIrp(irp);
    if (s->MinorFunction == IRP_MN_QUERY_POWER && !NT_SUCCESS(TheState().queryPowerStatus))
        return Complete(irp, TheState().queryPowerStatus);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(DevExt(dev)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT dev;
    NTSTATUS st = IoCreateDevice(driver, sizeof(DeviceExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_DEVICE_SECURE_OPEN, FALSE, &dev);
    if (!NT_SUCCESS(st)) return st;
    DeviceExtension *x = DevExt(dev);
    x->self = dev;
    x->pdo = pdo;
    KeInitializeSpinLock(&x->queueLock);
    InitializeListHead(&x->queue);
    IoCsqInitialize(&x->csq, CsqInsert, CsqRemove, CsqPeek, CsqAcquire, CsqRelease, CsqCompleteCanceled);
    UNICODE_STRING ref = RTL_CONSTANT_STRING(u"wave");
    st = IoRegisterDeviceInterface(pdo, &GUID_IOTEST_INTERFACE, &ref, &x->link);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(dev);
        return st;
    }
    x->lower = IoAttachDeviceToDeviceStack(dev, pdo);
    dev->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    dev->Flags &= ~DO_DEVICE_INITIALIZING;
    TheState().Record("add device");
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) { TheState().Record("unload"); }

}  // namespace

State &TheState()
{
    static State s;
    return s;
}

void Reset()
{
    std::lock_guard<std::mutex> g(TheState().lock);
    TheState().events.clear();
    TheState().completeOnCleanup = false;
    TheState().startStatus = STATUS_SUCCESS;
    TheState().queryPowerStatus = STATUS_SUCCESS;
    TheState().pauseInStart = false;
    TheState().fillVia = FillVia::SystemAddress;
    TheState().pendReads = false;
    g_device = nullptr;
    g_lastLink.clear();
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    TheState().Record("driver entry");
    return STATUS_SUCCESS;
}

void CompletePendingFromDpc(NTSTATUS status)
{
    g_dpcStatus = status;
    KeInitializeEvent(&g_dpcDone, NotificationEvent, FALSE);
    KeInitializeDpc(&g_dpc, CompleteDpc, nullptr);
    KeInsertQueueDpc(&g_dpc, nullptr, nullptr);
    KeWaitForSingleObject(&g_dpcDone, Executive, KernelMode, FALSE, nullptr);
}

PIRP TakeQueued()
{
    return g_device ? IoCsqRemoveNextIrp(&DevExt(g_device)->csq, nullptr) : nullptr;
}

void CompletePendingFromThread(NTSTATUS status)
{
    g_dpcStatus = status;
    HANDLE h;
    if (!NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, CompleteThread, nullptr)))
        return;
    PVOID thread;
    if (NT_SUCCESS(ObReferenceObjectByHandle(h, SYNCHRONIZE, nullptr, KernelMode, &thread, nullptr))) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    ZwClose(h);
}

size_t PendingCount()
{
    if (!g_device) return 0;
    DeviceExtension *x = DevExt(g_device);
    size_t n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&x->queueLock, &irql);
    for (PLIST_ENTRY e = x->queue.Flink; e != &x->queue; e = e->Flink) ++n;
    KeReleaseSpinLock(&x->queueLock, irql);
    return n;
}

std::u16string LastLink() { return g_lastLink; }

}  // namespace iotest
