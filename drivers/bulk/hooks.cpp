// The dispatch hooks in front of port class: "\asio" opens and every request on such a handle stay
// with the driver; everything else goes to port class unchanged.
#include "hooks.h"
#include "blk.h"
#include "asioclient.h"
#include "channel.h"
#include "blktrace.h"

namespace {

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

BOOLEAN IsAsioName(PFILE_OBJECT file)
{
    if (!file) return FALSE;
    UNICODE_STRING asio;
    RtlInitUnicodeString(&asio, TEXT("\\asio"));
    return RtlCompareUnicodeString(&file->FileName, &asio, TRUE) == 0;
}

// Sets FsContext2 only when it is empty (attach) and clears it only when it holds this context.
BOOLEAN AttachClientContext(PFILE_OBJECT file, AsioClientContext *context, BOOLEAN attach)
{
    PVOID expected = attach ? nullptr : context;
    PVOID desired = attach ? context : nullptr;
    if (InterlockedCompareExchangePointer(&file->FsContext2, desired, expected) != expected) {
        BLK_TRACE_ERROR("FsContext2 %p not %s", file->FsContext2, attach ? "empty" : "this client's");
        return FALSE;
    }
    return TRUE;
}

}  // namespace

NTSTATUS DispatchCreateHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (!IsAsioName(file)) return PcDispatchIrp(DeviceObject, Irp);

    AsioClientContext *context = AllocateClientContext();
    if (!context) return CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);

    NTSTATUS status;
    PUNKNOWN adapter = BlkExtension(DeviceObject)->Adapter;
    PASIOCLIENTPORT port = nullptr;
    if (!adapter) {
        // Not started yet, or its subdevice never registered.
        status = STATUS_DEVICE_NOT_READY;
    } else {
        status = adapter->QueryInterface(IID_IAsioClientPort, (PVOID *)&port);
        if (NT_SUCCESS(status) && !port) status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        context->Adapter = adapter;
        context->Port = port;
        context->FileObject = file;
        if (!AttachClientContext(file, context, TRUE)) status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        port->RegisterClient(context);
    } else {
        BLK_TRACE_ERROR("private channel open failed %!STATUS!", status);
        if (port) port->Release();
        FreeClientContext(context);
    }
    return CompleteRequest(Irp, status);
}

NTSTATUS DispatchCleanupHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    AsioClientContext *context = ClientOfFile(file);
    if (!context) return PcDispatchIrp(DeviceObject, Irp);
    StopClient(context);
    // The close cannot come while the stop notification pends (it holds the file): end it here.
    CompleteStopNotification(context);
    context->Port->CancelRequests(file, kCancelReads | kCancelWrites);
    ReleaseForClient(context);
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCloseHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    AsioClientContext *context = ClientOfFile(file);
    if (!context) return PcDispatchIrp(DeviceObject, Irp);
    // A start that raced the cleanup ends here: every successful start gets its stop.
    StopClient(context);
    CompleteStopNotification(context);
    ReleaseForClient(context);
    PASIOCLIENTPORT port = context->Port;
    port->UnregisterClient(context);
    context->Port = nullptr;
    port->Release();
    AttachClientContext(file, context, FALSE);
    FreeClientContext(context);
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

NTSTATUS DispatchReadHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AsioClientContext *context = ClientOfFile(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (!context) return PcDispatchIrp(DeviceObject, Irp);
    if (!ClientStarted(context) || context->Suspended || !ClientHoldsDirection(context, kCapture))
        return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
    return QueueRead(context, Irp);
}

NTSTATUS DispatchWriteHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AsioClientContext *context = ClientOfFile(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (!context) return PcDispatchIrp(DeviceObject, Irp);
    if (!ClientStarted(context) || context->Suspended || !ClientHoldsDirection(context, kRender))
        return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
    return context->Port->QueueWrite(Irp);
}

NTSTATUS DispatchDeviceControlHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AsioClientContext *context = ClientOfFile(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (!context) return PcDispatchIrp(DeviceObject, Irp);
    return DispatchChannelRequest(context, Irp);
}

NTSTATUS DispatchPnpHookBlk(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PUNKNOWN adapter = BlkExtension(DeviceObject)->Adapter;
    if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL && adapter) {
        PADAPTEREVENTS events = nullptr;
        NTSTATUS status = adapter->QueryInterface(IID_IAdapterEvents, (PVOID *)&events);
        if (NT_SUCCESS(status) && events) {
            events->OnSurpriseRemoval();
            events->Release();
        } else {
            BLK_TRACE_ERROR("no adapter events at surprise removal %!STATUS!", status);
        }
    }
    return PcDispatchIrp(DeviceObject, Irp);
}
