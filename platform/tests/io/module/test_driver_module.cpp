// A driver module loaded with dlopen: counts its DriverEntry calls in module-static state (back to
// zero when the module is really unloaded), fails DriverEntry when told to, notes its unload, and
// when told to leaves a work item running at its device's removal that goes on past its unload.
#include <wdm.h>

#include "probe_state.h"

namespace {

LONG g_entries = 0;
KTIMER g_timer;  // set for an hour when told to, and left set
KDPC g_dpc;

VOID TimerDpc(PKDPC, PVOID, PVOID, PVOID) {}

// "WorkAtRemove": 1 IoQueueWorkItem on the device, 2 IoQueueWorkItemEx on the device, 3 IoQueueWorkItemEx
// on the driver object, 4 ExQueueWorkItem.
ULONG g_workAtRemove = 0;
PDRIVER_OBJECT g_driver = nullptr;
KEVENT g_workStarted, g_unloaded;
WORK_QUEUE_ITEM g_systemWork;
constexpr ULONG kMark = 0x6B726F77;

struct Extension {
    PDEVICE_OBJECT lower;
    ULONG mark;
};

// What the routine finds once its driver has unloaded, as bits: 1 the unload ran, 2 the driver has no
// device object left, 4 its own object is still whole (a device object with its extension, or the driver).
VOID NoteAfterUnload(PVOID object)
{
    KeSetEvent(&g_workStarted, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&g_unloaded, Executive, KernelMode, FALSE, nullptr);
    // Still here a while after the unload: whatever the unload does next happens meanwhile.
    LARGE_INTEGER later;
    later.QuadPart = -1000000;
    KeDelayExecutionThread(KernelMode, FALSE, &later);
    ULONG seen = 1;
    if (!g_driver->DeviceObject) seen |= 2;
    auto *dev = static_cast<PDEVICE_OBJECT>(object);
    if (object == g_driver ||
        (dev->DriverObject == g_driver && static_cast<Extension *>(dev->DeviceExtension)->mark == kMark))
        seen |= 4;
    RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"iotestmod", u"SeenAfterUnload", REG_DWORD, &seen, sizeof seen);
}

VOID WorkRoutine(PDEVICE_OBJECT dev, PVOID context)
{
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
    NoteAfterUnload(dev);
}

VOID WorkRoutineEx(PVOID object, PVOID, PIO_WORKITEM item)
{
    IoFreeWorkItem(item);
    NoteAfterUnload(object);
}

VOID SystemWorkRoutine(PVOID) { NoteAfterUnload(g_driver); }

// Starts the work the registry asks for and returns once its routine runs.
VOID StartWorkAtRemove(PDEVICE_OBJECT dev)
{
    if (g_workAtRemove == 4) {
        ExInitializeWorkItem(&g_systemWork, SystemWorkRoutine, nullptr);
        ExQueueWorkItem(&g_systemWork, DelayedWorkQueue);
    } else {
        PIO_WORKITEM item = IoAllocateWorkItem(g_workAtRemove == 3 ? reinterpret_cast<PDEVICE_OBJECT>(g_driver) : dev);
        if (!item) return;
        if (g_workAtRemove == 1)
            IoQueueWorkItem(item, WorkRoutine, DelayedWorkQueue, item);
        else
            IoQueueWorkItemEx(item, WorkRoutineEx, DelayedWorkQueue, nullptr);
    }
    KeWaitForSingleObject(&g_workStarted, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

NTSTATUS Dispatch(PDEVICE_OBJECT dev, PIRP irp)
{
    auto *x = static_cast<Extension *>(dev->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        return Complete(irp, STATUS_SUCCESS, s->Parameters.DeviceIoControl.InputBufferLength);
    case IRP_MJ_PNP:
        if (s->MinorFunction == IRP_MN_REMOVE_DEVICE) {
            if (g_workAtRemove) StartWorkAtRemove(dev);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS st = IoCallDriver(x->lower, irp);
            IoDetachDevice(x->lower);
            IoDeleteDevice(dev);
            return st;
        }
        if (s->MinorFunction == IRP_MN_START_DEVICE || s->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
            irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(x->lower, irp);
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(x->lower, irp);
    }
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT dev;
    NTSTATUS st = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(st)) return st;
    auto *x = static_cast<Extension *>(dev->DeviceExtension);
    x->lower = IoAttachDeviceToDeviceStack(dev, pdo);
    x->mark = kMark;
    dev->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT)
{
    ULONG one = 1;
    RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"iotestmod", u"Unloaded", REG_DWORD, &one, sizeof one);
    KeSetEvent(&g_unloaded, IO_NO_INCREMENT, FALSE);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    ULONG entries = (ULONG)InterlockedIncrement(&g_entries);
    RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"iotestmod", u"Entries", REG_DWORD, &entries, sizeof entries);
    ULONG libraryEntries = ProbeEnter();
    RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"iotestmod", u"LibraryEntries", REG_DWORD, &libraryEntries,
                          sizeof libraryEntries);
    ULONG fail = 0, none = 0;
    RTL_QUERY_REGISTRY_TABLE t[2] = {};
    t[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    t[0].Name = (PWSTR)u"Fail";
    t[0].EntryContext = &fail;
    t[0].DefaultType = REG_DWORD;
    t[0].DefaultData = &none;
    t[0].DefaultLength = sizeof none;
    RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"iotestmod", t, nullptr, nullptr);
    ULONG leaveTimer = 0;
    t[0].Name = (PWSTR)u"LeaveTimer";
    t[0].EntryContext = &leaveTimer;
    RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"iotestmod", t, nullptr, nullptr);
    t[0].Name = (PWSTR)u"WorkAtRemove";
    t[0].EntryContext = &g_workAtRemove;
    RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"iotestmod", t, nullptr, nullptr);
    g_driver = DriverObject;
    KeInitializeEvent(&g_workStarted, NotificationEvent, FALSE);
    KeInitializeEvent(&g_unloaded, NotificationEvent, FALSE);
    if (leaveTimer) {
        KeInitializeTimer(&g_timer);
        KeInitializeDpc(&g_dpc, TimerDpc, nullptr);
        LARGE_INTEGER due;
        due.QuadPart = -36000000000LL;
        KeSetTimer(&g_timer, due, &g_dpc);
    }
    if (fail) return STATUS_UNSUCCESSFUL;
    for (auto &f : DriverObject->MajorFunction) f = Dispatch;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
