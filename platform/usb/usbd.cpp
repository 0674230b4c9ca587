// The USBD library: configuration requests, descriptor parsing, USBD handles and capabilities.
#include <cstring>

#include "usb/usb_internal.h"
#include "usbdi.h"
#include "usbdlib.h"
#include "wdm.h"

namespace {

constexpr ULONG kUsbdTag = 'DBSU';

// Walks the descriptors of a configuration; false when a descriptor is malformed.
bool NextDescriptor(PUCHAR &p, PUCHAR end)
{
    if (p + 2 > end) return false;
    UCHAR len = p[0];
    if (len < 2 || p + len > end) return false;
    p += len;
    return true;
}

PUCHAR ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR cd)
{
    return reinterpret_cast<PUCHAR>(cd) + cd->wTotalLength;
}

struct UsbdHandle {
    std::shared_ptr<standin::usb::UsbBus> bus;
    ULONG tag;
};

}  // namespace

extern "C" {

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    if (!DescriptorBuffer || !StartPosition) return nullptr;
    PUCHAR p = static_cast<PUCHAR>(StartPosition);
    PUCHAR begin = static_cast<PUCHAR>(DescriptorBuffer);
    PUCHAR end = begin + TotalLength;
    if (p < begin) return nullptr;
    while (p + 2 <= end) {
        auto *d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        if (d->bLength < 2 || p + d->bLength > end) return nullptr;
        if (d->bDescriptorType == DescriptorType) return d;
        p += d->bLength;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (!ConfigurationDescriptor || !StartPosition) return nullptr;
    PVOID pos = StartPosition;
    for (;;) {
        auto *d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(USBD_ParseDescriptors(
            ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength, pos, USB_INTERFACE_DESCRIPTOR_TYPE));
        if (!d) return nullptr;
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            reinterpret_cast<PUCHAR>(d) + sizeof(USB_INTERFACE_DESCRIPTOR) <= ConfigurationEnd(ConfigurationDescriptor) &&
            (InterfaceNumber == -1 || d->bInterfaceNumber == InterfaceNumber) &&
            (AlternateSetting == -1 || d->bAlternateSetting == AlternateSetting) &&
            (InterfaceClass == -1 || d->bInterfaceClass == InterfaceClass) &&
            (InterfaceSubClass == -1 || d->bInterfaceSubClass == InterfaceSubClass) &&
            (InterfaceProtocol == -1 || d->bInterfaceProtocol == InterfaceProtocol))
            return d;
        pos = reinterpret_cast<PUCHAR>(d) + d->bLength;
    }
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber,
                                               AlternateSetting, -1, -1, -1);
}

ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd)
{
    if (!InterfaceDescriptor) return 0;
    PUCHAR p = reinterpret_cast<PUCHAR>(InterfaceDescriptor);
    PUCHAR start = p;
    if (!NextDescriptor(p, BufferEnd)) return 0;
    while (p + 2 <= BufferEnd && p[1] != USB_INTERFACE_DESCRIPTOR_TYPE)
        if (!NextDescriptor(p, BufferEnd)) break;
    return ULONG(p - start);
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
    if (ConfigurationDescriptor->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        ConfigurationDescriptor->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return nullptr;
    PUCHAR cfgBegin = reinterpret_cast<PUCHAR>(ConfigurationDescriptor);
    PUCHAR cfgEnd = ConfigurationEnd(ConfigurationDescriptor);
    ULONG size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    ULONG count = 0;
    for (auto *e = InterfaceList; e->InterfaceDescriptor; ++e, ++count) {
        PUCHAR d = reinterpret_cast<PUCHAR>(e->InterfaceDescriptor);
        // Every listed descriptor must lie inside the configuration.
        if (d < cfgBegin || d + sizeof(USB_INTERFACE_DESCRIPTOR) > cfgEnd) return nullptr;
        size += ULONG(offsetof(USBD_INTERFACE_INFORMATION, Pipes)) +
                e->InterfaceDescriptor->bNumEndpoints * ULONG(sizeof(USBD_PIPE_INFORMATION));
    }
    if (count == 0 || size > MAXUSHORT) return nullptr;
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
    if (!urb) return nullptr;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = USHORT(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
    auto *info = &urb->UrbSelectConfiguration.Interface;
    for (auto *e = InterfaceList; e->InterfaceDescriptor; ++e) {
        UCHAR eps = e->InterfaceDescriptor->bNumEndpoints;
        info->Length = USHORT(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + eps * sizeof(USBD_PIPE_INFORMATION));
        info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = eps;
        for (ULONG i = 0; i < eps; ++i) info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        e->Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    return urb;
}

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation)
{
    if (!VersionInformation) return;
    VersionInformation->USBDI_Version = USBDI_VERSION;
    VersionInformation->Supported_USB_Version = 0x0300;
}

NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject,
                           ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE *USBDHandle)
{
    if (!USBDHandle) return STATUS_INVALID_PARAMETER;
    *USBDHandle = nullptr;
    if (!DeviceObject || !TargetDeviceObject) return STATUS_INVALID_PARAMETER;
    if (USBDClientContractVersion < USBD_CLIENT_CONTRACT_VERSION_602 ||
        USBDClientContractVersion == USBD_CLIENT_CONTRACT_VERSION_INVALID)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT bottom = IoGetDeviceAttachmentBaseRef(TargetDeviceObject);
    if (!bottom) return STATUS_INVALID_PARAMETER;
    auto bus = standin::usb::BusOfPdo(bottom);
    ObDereferenceObject(bottom);
    if (!bus) return STATUS_NOT_SUPPORTED;
    auto *h = static_cast<UsbdHandle *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UsbdHandle), PoolTag));
    if (!h) return STATUS_INSUFFICIENT_RESOURCES;
    new (h) UsbdHandle{std::move(bus), PoolTag};
    *USBDHandle = reinterpret_cast<USBD_HANDLE>(h);
    return STATUS_SUCCESS;
}

VOID USBD_CloseHandle(USBD_HANDLE USBDHandle)
{
    if (!USBDHandle) return;
    auto *h = reinterpret_cast<UsbdHandle *>(USBDHandle);
    ULONG tag = h->tag;
    h->~UsbdHandle();
    ExFreePoolWithTag(h, tag);
}

NTSTATUS USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID *CapabilityType, ULONG OutputBufferLength,
                                 PUCHAR OutputBuffer, PULONG ResultLength)
{
    (void)OutputBufferLength;
    (void)OutputBuffer;
    if (ResultLength) *ResultLength = 0;
    if (!USBDHandle || !CapabilityType) return STATUS_INVALID_PARAMETER;
    auto *h = reinterpret_cast<UsbdHandle *>(USBDHandle);
    standin::UsbSpeed speed = standin::usb::BusSpeed(*h->bus);
    if (*CapabilityType == GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE)
        return speed == standin::UsbSpeed::Full ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    if (*CapabilityType == GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE)
        return speed == standin::UsbSpeed::Super ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS USBD_UrbAllocate(USBD_HANDLE USBDHandle, PURB *Urb)
{
    if (!Urb) return STATUS_INVALID_PARAMETER;
    *Urb = nullptr;
    if (!USBDHandle) return STATUS_INVALID_PARAMETER;
    auto *h = reinterpret_cast<UsbdHandle *>(USBDHandle);
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), h->tag));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, sizeof(URB));
    *Urb = urb;
    return STATUS_SUCCESS;
}

NTSTATUS USBD_IsochUrbAllocate(USBD_HANDLE USBDHandle, ULONG NumberOfIsochPacket, PURB *Urb)
{
    if (!Urb) return STATUS_INVALID_PARAMETER;
    *Urb = nullptr;
    if (!USBDHandle || NumberOfIsochPacket == 0 || NumberOfIsochPacket > 1024) return STATUS_INVALID_PARAMETER;
    auto *h = reinterpret_cast<UsbdHandle *>(USBDHandle);
    ULONG size = GET_ISO_URB_SIZE(NumberOfIsochPacket);
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, h->tag));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, size);
    *Urb = urb;
    return STATUS_SUCCESS;
}

VOID USBD_UrbFree(USBD_HANDLE USBDHandle, PURB Urb)
{
    if (!USBDHandle || !Urb) return;
    ExFreePoolWithTag(Urb, reinterpret_cast<UsbdHandle *>(USBDHandle)->tag);
}

}  // extern "C"
