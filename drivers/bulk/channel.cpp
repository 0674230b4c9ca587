// The request table of a private-channel handle.
#include "channel.h"
#include "blk.h"
#include "blkinterfaces.h"
#include "blktrace.h"

namespace {

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    if (!NT_SUCCESS(status)) BLK_TRACE_ERROR("channel request failed %!STATUS!", status);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

template <class Interface>
NTSTATUS Ask(AsioClientContext *context, REFIID iid, Interface **out)
{
    *out = nullptr;
    NTSTATUS status = context->Adapter->QueryInterface(iid, (PVOID *)out);
    if (NT_SUCCESS(status) && !*out) status = STATUS_UNSUCCESSFUL;
    return status;
}

NTSTATUS SetRate(AsioClientContext *context, PIRP irp, ULONG in, BOOLEAN force)
{
    if (in < 4 || !irp->AssociatedIrp.SystemBuffer) return Finish(irp, STATUS_INVALID_PARAMETER);
    PUSBAUDIOADAPTER adapter;
    NTSTATUS status = Ask(context, IID_IUsbAudioAdapter, &adapter);
    if (!NT_SUCCESS(status)) return Finish(irp, status);
    status = adapter->SetSampleRate(*(PULONG)irp->AssociatedIrp.SystemBuffer, force);
    adapter->Release();
    return Finish(irp, status);
}

}  // namespace

NTSTATUS DispatchChannelRequest(AsioClientContext *context, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    PASIOCLIENTPORT port = context->Port;
    irp->IoStatus.Information = 0;
    BLK_TRACE_INFO("channel request 0x%x", code);

    switch (code) {
    case IOCTL_BLK_ASIO_START: {
        context->Started = TRUE;
        port->UpdateAnyStarted();
        NTSTATUS status = port->Start();
        if (!NT_SUCCESS(status)) {
            context->Started = FALSE;
            port->UpdateAnyStarted();
        }
        return Finish(irp, status);
    }
    case IOCTL_BLK_ASIO_STOP: {
        NTSTATUS status = STATUS_SUCCESS;
        if (context->Started) {
            status = port->Stop();
            context->Started = FALSE;
            port->UpdateAnyStarted();
        }
        CompleteStopNotification(context);
        return Finish(irp, status);
    }
    case IOCTL_BLK_SET_SAMPLE_RATE:
        return SetRate(context, irp, in, FALSE);
    case IOCTL_BLK_SET_SAMPLE_RATE_FORCED:
        return SetRate(context, irp, in, TRUE);
    case IOCTL_BLK_SET_CLOCK_SOURCE:
        if (in < 4 || !buffer) return Finish(irp, STATUS_INVALID_PARAMETER);
        return Finish(irp, port->SetClockSource(*(PULONG)buffer, FALSE));
    case IOCTL_BLK_GET_USB_SPEED: {
        if (out < 4 || !buffer) return Finish(irp, STATUS_INVALID_PARAMETER);
        NTSTATUS status = port->GetUsbSpeed((PULONG)buffer);
        return Finish(irp, status, NT_SUCCESS(status) ? 4 : 0);
    }
    case IOCTL_BLK_GET_SAMPLE_RATE: {
        if (out < 4 || !buffer) return Finish(irp, STATUS_INVALID_PARAMETER);
        PUSBAUDIOADAPTER adapter;
        NTSTATUS status = Ask(context, IID_IUsbAudioAdapter, &adapter);
        if (!NT_SUCCESS(status)) return Finish(irp, status);
        status = adapter->GetSampleRate((PULONG)buffer);
        adapter->Release();
        return Finish(irp, status, NT_SUCCESS(status) ? 4 : 0);
    }
    case IOCTL_BLK_WAIT_STOP: {
        if (out < 4 || !irp->MdlAddress) return Finish(irp, STATUS_INVALID_PARAMETER);
        NTSTATUS status = PendStopNotification(context, irp);
        if (status == STATUS_PENDING) return STATUS_PENDING;
        return Finish(irp, status);
    }
    case IOCTL_BLK_SET_DSD_NATIVE: {
        if (in < 2 || !buffer) return Finish(irp, STATUS_INVALID_PARAMETER);
        PDSDNATIVECONTROL dsd = nullptr;
        if (!NT_SUCCESS(context->Adapter->QueryInterface(IID_IDsdNativeControl, (PVOID *)&dsd)) || !dsd)
            return Finish(irp, STATUS_NOT_SUPPORTED);
        NTSTATUS status = dsd->SetDsdNative(*(PUSHORT)buffer);
        dsd->Release();
        return Finish(irp, status);
    }
    case IOCTL_BLK_GET_DSD_SUPPORT: {
        if (out < 4 || !buffer) return Finish(irp, STATUS_SUCCESS);
        PDSDNATIVECONTROL dsd = nullptr;
        ULONG supported = NT_SUCCESS(context->Adapter->QueryInterface(IID_IDsdNativeControl, (PVOID *)&dsd)) && dsd;
        if (dsd) dsd->Release();
        *(PULONG)buffer = supported;
        return Finish(irp, STATUS_SUCCESS, 4);
    }
    case IOCTL_BLK_CLAIM: {
        if (in < sizeof(BlkClaimParams) || !buffer) return Finish(irp, STATUS_INVALID_PARAMETER);
        BlkClaimParams claim = *(BlkClaimParams *)buffer;
        NTSTATUS status = port->Claim(claim.captureOn, claim.renderOn, claim.format);
        if (NT_SUCCESS(status)) context->Claim = claim;
        return Finish(irp, status);
    }
    case IOCTL_BLK_RELEASE:
        port->ReleaseClaim(context->Claim.captureOn, context->Claim.renderOn);
        return Finish(irp, STATUS_SUCCESS);
    case IOCTL_BLK_SET_TRANSFER_MODE: {
        if (in < 4 || !buffer) return Finish(irp, STATUS_UNSUCCESSFUL);
        PTRANSFERMODECONTROL mode;
        NTSTATUS status = Ask(context, IID_ITransferModeControl, &mode);
        if (!NT_SUCCESS(status)) return Finish(irp, status);
        status = mode->SetMode(*(PULONG)buffer);
        mode->Release();
        return Finish(irp, status);
    }
    case IOCTL_BLK_MODE_SWITCH_STATUS:
        return Finish(irp, STATUS_SUCCESS);
    default:
        return Finish(irp, STATUS_NOT_SUPPORTED);
    }
}
