#include "usb_host_fixture.h"

#include <atomic>
#include <cstring>

#include "standin/pnp.h"
#include "standin/usbsim.h"

namespace simtest {

void UsbHostTest::TearDown()
{
    Unplug();
    for (PIRP irp : irps_) IoFreeIrp(irp);
    irps_.clear();
    device_.reset();
    standin::MachineTest::TearDown();
}

PDEVICE_OBJECT UsbHostTest::Plug(std::shared_ptr<sim::SimDevice> device, bool composite)
{
    device_ = std::move(device);
    standin::UsbPlugOptions options;
    options.composite = composite;
    pdo_ = device_->Plug(options);
    standin::DeviceNodeInfo info;
    if (pdo_ && standin::ThePnpManager().DeviceOf(pdo_, &info)) instancePath_ = info.instancePath;
    return pdo_;
}

void UsbHostTest::Unplug()
{
    if (pdo_ && device_ && device_->IsPlugged()) standin::UsbUnplug(pdo_);
    // A device that dropped itself is removed by a work item.
    standin::UsbWaitForRemovals();
    pdo_ = nullptr;
}

NTSTATUS UsbHostTest::Submit(PURB urb)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo_, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(pdo_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

static NTSTATUS OnTransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *t = static_cast<Transfer *>(context);
    static std::atomic<ULONG> completions{0};
    t->irql = KeGetCurrentIrql();
    t->sequence = ++completions;
    t->status = irp->IoStatus.Status;
    KeSetEvent(&t->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void UsbHostTest::Start(Transfer &t)
{
    KeInitializeEvent(&t.done, NotificationEvent, FALSE);
    t.status = STATUS_PENDING;
    if (!t.irp) {
        t.irp = IoAllocateIrp(pdo_->StackSize, FALSE);
        irps_.push_back(t.irp);
    } else {
        IoReuseIrp(t.irp, STATUS_SUCCESS);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t.Urb();
    IoSetCompletionRoutine(t.irp, OnTransferDone, &t, TRUE, TRUE, TRUE);
    IoCallDriver(pdo_, t.irp);
}

NTSTATUS UsbHostTest::Wait(Transfer &t)
{
    KeWaitForSingleObject(&t.done, Executive, KernelMode, FALSE, nullptr);
    return t.status;
}

bool UsbHostTest::Done(Transfer &t) { return KeReadStateEvent(&t.done) != 0; }

NTSTATUS UsbHostTest::GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length, Bytes *out,
                                    USBD_STATUS *usbd)
{
    URB urb{};
    out->assign(length, 0);
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                 out->data(), nullptr, length, nullptr);
    NTSTATUS status = Submit(&urb);
    if (usbd) *usbd = urb.UrbHeader.Status;
    out->resize(NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0);
    return status;
}

NTSTATUS UsbHostTest::ClassOrVendor(USHORT function, bool in, UCHAR request, USHORT value, USHORT index, Bytes &data,
                                    USBD_STATUS *usbd)
{
    URB urb{};
    UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, request, value, index,
                          data.empty() ? nullptr : data.data(), nullptr, ULONG(data.size()), nullptr);
    NTSTATUS status = Submit(&urb);
    if (usbd) *usbd = urb.UrbHeader.Status;
    if (in) data.resize(NT_SUCCESS(status) ? urb.UrbControlVendorClassRequest.TransferBufferLength : 0);
    return status;
}

NTSTATUS UsbHostTest::SelectConfiguration()
{
    Bytes head;
    NTSTATUS status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, &head);
    if (!NT_SUCCESS(status)) return status;
    ULONG total = head[2] | head[3] << 8;
    status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total, &configuration_);
    if (!NT_SUCCESS(status)) return status;
    auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (UCHAR i = 0; i < cd->bNumInterfaces; ++i)
        if (auto *d = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1)) list.push_back({d, nullptr});
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    status = Submit(urb);
    pipes_.clear();
    if (NT_SUCCESS(status)) {
        configHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (auto &e : list)
            if (e.Interface)
                for (ULONG p = 0; p < e.Interface->NumberOfPipes; ++p) pipes_.push_back(e.Interface->Pipes[p]);
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS UsbHostTest::SelectInterface(UCHAR number, UCHAR alternate)
{
    auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
    auto *d = USBD_ParseConfigurationDescriptorEx(cd, cd, number, alternate, -1, -1, -1);
    UCHAR eps = d ? d->bNumEndpoints : 0;
    USHORT size = USHORT(sizeof(struct _URB_HEADER) + sizeof(PVOID) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                         eps * sizeof(USBD_PIPE_INFORMATION));
    lastInterface_.assign(std::max<size_t>(size, sizeof(URB)), 0);
    auto *urb = reinterpret_cast<PURB>(lastInterface_.data());
    UsbBuildSelectInterfaceRequest(urb, size, configHandle_, number, alternate);
    NTSTATUS status = Submit(urb);
    if (NT_SUCCESS(status)) {
        auto &info = urb->UrbSelectInterface.Interface;
        std::vector<USBD_PIPE_INFORMATION> kept;
        for (auto &p : pipes_) {
            bool replaced = false;
            for (ULONG i = 0; i < info.NumberOfPipes; ++i) replaced |= info.Pipes[i].EndpointAddress == p.EndpointAddress;
            if (!replaced) kept.push_back(p);
        }
        for (ULONG i = 0; i < info.NumberOfPipes; ++i) kept.push_back(info.Pipes[i]);
        pipes_ = kept;
    }
    return status;
}

USBD_PIPE_INFORMATION UsbHostTest::Pipe(UCHAR address)
{
    for (auto &p : pipes_)
        if (p.EndpointAddress == address) return p;
    ADD_FAILURE() << "no pipe for endpoint " << int(address);
    return {};
}

void UsbHostTest::BuildBulk(Transfer &t, USBD_PIPE_HANDLE pipe, ULONG length, bool in)
{
    t.urbStorage.assign(sizeof(URB), 0);
    if (t.data.size() < length) t.data.resize(length);
    UsbBuildInterruptOrBulkTransferRequest(t.Urb(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           t.data.data(), nullptr, length,
                                           in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, nullptr);
}

void UsbHostTest::BuildIsoch(Transfer &t, const USBD_PIPE_INFORMATION &pipe, ULONG packets, ULONG packetBytes,
                             ULONG flags, ULONG startFrame)
{
    t.urbStorage.assign(GET_ISO_URB_SIZE(packets), 0);
    t.data.resize(size_t(packets) * packetBytes);
    auto &u = t.Urb()->UrbIsochronousTransfer;
    u.Hdr.Length = GET_ISO_URB_SIZE(packets);
    u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u.PipeHandle = pipe.PipeHandle;
    u.TransferFlags = flags;
    u.TransferBuffer = t.data.data();
    u.TransferBufferLength = ULONG(t.data.size());
    u.StartFrame = startFrame;
    u.NumberOfPackets = packets;
    for (ULONG k = 0; k < packets; ++k) {
        u.IsoPacket[k].Offset = k * packetBytes;
        u.IsoPacket[k].Length = (flags & USBD_TRANSFER_DIRECTION_IN) ? 0 : packetBytes;
    }
}

NTSTATUS UsbHostTest::AbortPipe(USBD_PIPE_HANDLE pipe)
{
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    urb.UrbPipeRequest.PipeHandle = pipe;
    return Submit(&urb);
}

NTSTATUS UsbHostTest::ResetPipe(USBD_PIPE_HANDLE pipe)
{
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb.UrbPipeRequest.PipeHandle = pipe;
    return Submit(&urb);
}

void UsbHostTest::SleepMs(LONGLONG ms)
{
    LARGE_INTEGER t = standin::RelativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

}  // namespace simtest
