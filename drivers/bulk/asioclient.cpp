// Client contexts of the private channel: allocation, the stop notification and the read queue.
#include "asioclient.h"
#include "channel.h"
#include "blk.h"
#include "blktrace.h"

AsioClientContext *AllocateClientContext()
{
    auto *context = (AsioClientContext *)ExAllocatePoolWithTag(g_BlkNonPagedPool, sizeof(AsioClientContext),
                                                                USBA_POOL_TAG);
    if (!context) return nullptr;
    RtlZeroMemory(context, sizeof *context);
    context->Signature = kAsioClientSignature;
    context->CaptureReadOffset = 0xFFFFFFFF;
    context->RenderWriteOffset = 0xFFFFFFFF;
    KeInitializeSpinLock(&context->ReadQueueLock);
    KeInitializeSpinLock(&context->ClientLock);
    InitializeListHead(&context->ReadQueue);
    InitializeListHead(&context->WriteQueue);
    InitializeListHead(&context->ClientLink);
    return context;
}

VOID FreeClientContext(AsioClientContext *context)
{
    if (!context) return;
    context->Signature = 0;
    ExFreePoolWithTag(context, USBA_POOL_TAG);
}

AsioClientContext *ClientOfFile(PFILE_OBJECT file)
{
    if (!file) return nullptr;
    auto *context = static_cast<AsioClientContext *>(file->FsContext2);
    if (!context || context->Signature != kAsioClientSignature) return nullptr;
    return context;
}

namespace {

VOID CancelStopNotification(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto *context = static_cast<AsioClientContext *>(irp->Tail.Overlay.DriverContext[0]);
    BOOLEAN owned = FALSE;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->ClientLock, &lock);
    if (context->StopNotification == irp) {
        context->StopNotification = nullptr;
        context->StopNotificationCount = nullptr;
        owned = TRUE;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!owned) return;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID CancelQueuedRead(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto *context = static_cast<AsioClientContext *>(irp->Tail.Overlay.DriverContext[0]);
    BOOLEAN owned = FALSE;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->ReadQueueLock, &lock);
    if (irp->Tail.Overlay.ListEntry.Flink != &irp->Tail.Overlay.ListEntry) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
        owned = TRUE;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!owned) return;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

NTSTATUS PendStopNotification(AsioClientContext *context, PIRP irp)
{
    PULONG count = irp->MdlAddress
                       ? (PULONG)MmGetSystemAddressForMdlSafe(irp->MdlAddress, (MM_PAGE_PRIORITY)(NormalPagePriority | g_BlkMdlMappingFlag))
                       : nullptr;
    if (!count) return STATUS_INSUFFICIENT_RESOURCES;
    irp->Tail.Overlay.DriverContext[0] = context;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->ClientLock, &lock);
    if (context->StopNotification) {
        // One pending notification per handle; a second one is refused, never left hanging.
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_DEVICE_BUSY;
    }
    IoMarkIrpPending(irp);
    context->StopNotification = irp;
    context->StopNotificationCount = count;
    IoSetCancelRoutine(irp, CancelStopNotification);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        context->StopNotification = nullptr;
        context->StopNotificationCount = nullptr;
        KeReleaseInStackQueuedSpinLock(&lock);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return STATUS_PENDING;
}

VOID CompleteStopNotification(AsioClientContext *context)
{
    PIRP irp = nullptr;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->ClientLock, &lock);
    if (context->StopNotification) {
        // Whoever clears the cancel routine owns the request; a running cancel routine takes it.
        if (IoSetCancelRoutine(context->StopNotification, nullptr)) {
            irp = context->StopNotification;
            context->StopNotification = nullptr;
            context->StopNotificationCount = nullptr;
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!irp) return;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS QueueRead(AsioClientContext *context, PIRP irp)
{
    irp->IoStatus.Information = 0;
    irp->Tail.Overlay.DriverContext[0] = context;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->ReadQueueLock, &lock);
    IoMarkIrpPending(irp);
    InsertTailList(&context->ReadQueue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelQueuedRead);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        KeReleaseInStackQueuedSpinLock(&lock);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return STATUS_PENDING;
}
