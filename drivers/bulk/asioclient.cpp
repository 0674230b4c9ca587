// Client contexts of the private channel: allocation, the stop notification and the read queue.
#include "asioclient.h"
#include "adapter.h"
#include "channel.h"
#include "blk.h"
#include "blktrace.h"

AsioClientContext *AllocateClientContext()
{
    auto *context = (AsioClientContext *)ExAllocatePoolWithTag(g_BlkNonPagedPool, sizeof(AsioClientContext),
                                                                USBA_POOL_TAG);
    if (!context) return nullptr;
    RtlZeroMemory(context, sizeof *context);
    // The signature is what ClientOfFile checks. Both offsets start at 0xFFFFFFFF, the same value
    // StartClient puts back at every start.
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
    // Clearing the signature first means the freed block no longer matches kAsioClientSignature in
    // ClientOfFile.
    context->Signature = 0;
    ExFreePoolWithTag(context, USBA_POOL_TAG);
}

AsioClientContext *ClientOfFile(PFILE_OBJECT file)
{
    if (!file) return nullptr;
    auto *context = static_cast<AsioClientContext *>(file->FsContext2);
    // A file counts as a client only when FsContext2 is non-null and its Signature field holds
    // kAsioClientSignature.
    if (!context || context->Signature != kAsioClientSignature) return nullptr;
    return context;
}

namespace {

VOID CancelStopNotification(PDEVICE_OBJECT, PIRP irp)
{
    // Releases the cancel spin lock first, then completes the request only if the slot still holds
    // it under the client lock. If another path has already taken it, the request is completed
    // just once.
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
    // A dequeued request's entry is reset to point at itself. A self-linked entry therefore means
    // another path already removed it, and the cancel routine leaves it alone.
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

PDRIVER_CANCEL CancelQueuedReadRoutine()
{
    return CancelQueuedRead;
}

NTSTATUS PendStopNotification(AsioClientContext *context, PIRP irp)
{
    // The ULONG that the request's MDL maps to is kept alongside the notification. Without an MDL
    // or a mapping, the call fails before the request is marked pending.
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
    // The cancel routine is installed first and the Cancel flag checked after. If the request was
    // already cancelled and clearing the routine succeeds, the routine will not run, so this path
    // completes it. If clearing fails, the running routine completes it. STATUS_PENDING is
    // returned either way, because the request is already marked pending.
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
    // No READ can ever be filled from a ring shorter than itself.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length > kAsioCaptureRingBytes) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    irp->Tail.Overlay.DriverContext[0] = context;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->ReadQueueLock, &lock);
    IoMarkIrpPending(irp);
    InsertTailList(&context->ReadQueue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelQueuedRead);
    // Handles a cancel that came before the routine was installed, as PendStopNotification does.
    // The entry is unlinked and reset to self so that the cancel routine's self-link test holds.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
        KeReleaseInStackQueuedSpinLock(&lock);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return STATUS_PENDING;
}

BOOLEAN ClientStarted(const AsioClientContext *context)
{
    // A client that is still starting does not count as started.
    return context->Started == kClientStarted;
}

NTSTATUS StartClient(AsioClientContext *context)
{
    // The ASIO client claims the directions it streams before it starts them.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->ClientLock, &lock);
    BOOLEAN claimed = context->HasClaim;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!claimed) return STATUS_INVALID_DEVICE_STATE;

    // Only the caller that moves idle to starting goes on. A concurrent or repeated start returns
    // success without starting.
    if (InterlockedCompareExchange(&context->Started, kClientStarting, kClientIdle) != kClientIdle)
        return STATUS_SUCCESS;  // already started (or starting): one start per stop
    // Its queues are empty while it is not started, so no engine path reads these now.
    context->CaptureReadOffset = 0xFFFFFFFF;
    context->RenderWriteOffset = 0xFFFFFFFF;
    context->RenderLate = FALSE;
    context->FramesWritten = 0;
    context->FramesRead = 0;
    InterlockedExchange64((LONG64 volatile *)&context->CaptureStamp, 0);
    // UpdateAnyStarted runs after the move to starting, and again after a failed start puts the
    // client back to idle.
    context->Port->UpdateAnyStarted();
    NTSTATUS status = context->Port->Start();
    InterlockedExchange(&context->Started, NT_SUCCESS(status) ? kClientStarted : kClientIdle);
    if (!NT_SUCCESS(status)) context->Port->UpdateAnyStarted();
    return status;
}

NTSTATUS StopClient(AsioClientContext *context)
{
    // Only the caller that moves started to idle stops the port. An idle or still-starting client
    // is left untouched and gets success.
    if (InterlockedCompareExchange(&context->Started, kClientIdle, kClientStarted) != kClientStarted)
        return STATUS_SUCCESS;
    context->Port->UpdateAnyStarted();
    NTSTATUS status = context->Port->Stop();
    // A stopped client's requests would wait for data that no longer comes.
    context->Port->CancelRequests(context->FileObject, kCancelReads | kCancelWrites);
    return status;
}

// Under the client lock: what the handle keeps, and what the tick reads of it without that lock.
static VOID KeepClaim(AsioClientContext *context, BOOLEAN has)
{
    context->HasClaim = has;
    // ClaimReadsCapture is 1 only when a claim is kept and that claim includes capture.
    InterlockedExchange(&context->ClaimReadsCapture, has && context->Claim.captureOn ? 1 : 0);
}

NTSTATUS ClaimForClient(AsioClientContext *context, const BlkClaimParams &claim)
{
    KLOCK_QUEUE_HANDLE lock;
    // The whole exchange runs under the client lock. The kept claim is released before the new one
    // is asked for, so the port judges the request without it. If the request is refused, the old
    // claim is requested again. For example, capture-only refused capture-plus-render stays
    // capture-only if that re-claim succeeds, and ends with no claim otherwise.
    KeAcquireInStackQueuedSpinLock(&context->ClientLock, &lock);
    BOOLEAN had = context->HasClaim;
    BlkClaimParams old = context->Claim;
    if (had) {
        context->Port->ReleaseClaim(old.captureOn, old.renderOn, old.format);
        KeepClaim(context, FALSE);
    }
    NTSTATUS status = context->Port->Claim(claim.captureOn, claim.renderOn, claim.format);
    if (NT_SUCCESS(status)) {
        context->Claim = claim;
        KeepClaim(context, TRUE);
    } else if (had && NT_SUCCESS(context->Port->Claim(old.captureOn, old.renderOn, old.format))) {
        KeepClaim(context, TRUE);  // refused: the handle keeps what it had
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return status;
}

VOID ReleaseForClient(AsioClientContext *context)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->ClientLock, &lock);
    // The claim is released only while it is held, so a second release does nothing.
    if (context->HasClaim) {
        context->Port->ReleaseClaim(context->Claim.captureOn, context->Claim.renderOn, context->Claim.format);
        KeepClaim(context, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

BOOLEAN ClientHoldsDirection(AsioClientContext *context, ULONG direction)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->ClientLock, &lock);
    // Any direction other than kCapture is checked against the render part of the claim.
    BOOLEAN holds = context->HasClaim &&
                    (direction == kCapture ? context->Claim.captureOn != 0 : context->Claim.renderOn != 0);
    KeReleaseInStackQueuedSpinLock(&lock);
    return holds;
}
