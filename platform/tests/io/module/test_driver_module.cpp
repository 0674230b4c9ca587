// A driver module loaded with dlopen: counts its DriverEntry calls in module-static state (back to
// zero when the module is really unloaded), fails DriverEntry when told to, notes its unload.
#include <wdm.h>

#include "probe_state.h"

namespace {

LONG g_entries = 0;
KTIMER g_timer;  // set for an hour when told to, and left set
KDPC g_dpc;

VOID TimerDpc(PKDPC, PVOID, PVOID, PVOID) {}

struct Extension {
    PDEVICE_OBJECT lower;
};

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
    static_cast<Extension *>(dev->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(dev, pdo);
    dev->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT)
{
    ULONG one = 1;
    RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"iotestmod", u"Unloaded", REG_DWORD, &one, sizeof one);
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
