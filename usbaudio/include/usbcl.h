// The USB device I/O object: descriptors, the selected configuration, per-interface pipe
// information, synchronous URBs and asynchronous transfers completing through a callback.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbbusif.h>

#include "usbaudiodesc.h"

// Which kernel driver carries the model; the differences between the two are chosen here.
enum class UsbAudioFlavour : UCHAR {
    Bulk = 0,
    Iso = 1,
};

constexpr ULONG USBA_POOL_TAG = 'ABSU';  // "USBA"
constexpr ULONG DATR_POOL_TAG = 'rtad';  // "datr"
constexpr ULONG PCNW_POOL_TAG = 'wNcP';  // "PcNw"

class CUSBCL;
struct TransferContext;

typedef VOID (*TransferCompletionCallback)(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames);
typedef VOID (*IsoTransferCompletionCallback)(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context,
                                              ULONG frames);

// One asynchronous transfer. The pipe information is a copy: a completion that arrives after the
// interface was reselected must not read the interface table.
struct TransferContext {
    PURB Urb;
    USBD_PIPE_INFORMATION Pipe;
    TransferCompletionCallback Callback;
    IsoTransferCompletionCallback IsoCallback;
    PVOID Context;
    CUSBCL *Owner;
    PVOID OwnedBuffer;  // iso: freed at completion with OwnedBufferTag ("USBA" when 0)
    ULONG OwnedBufferTag;
    ULONG BufferLength; // the transfer buffer's size at submission (the stack rewrites the URB's)
    ULONG HeaderBytes;  // iso OUT: per-packet header bytes in the buffer, not counted as transferred
    BOOLEAN UrbFromIsoLookaside;  // iso: the URB goes back to the isochronous-URB lookaside
};

// Copies length bytes only when the destination holds them; otherwise traces and copies nothing.
BOOLEAN CopyBounded(PVOID destination, SIZE_T destinationSize, const VOID *source, SIZE_T length);

// Nonpaged pool type for this model's allocations (no-execute from Windows 8 on).
POOL_TYPE UsbaNonPagedPool();

class CUSBCL {
public:
    explicit CUSBCL(UsbAudioFlavour flavour = UsbAudioFlavour::Bulk);
    virtual ~CUSBCL();
    // Called for every completed transfer before the caller's callback; its result is the status
    // the isochronous flavour hands to the callback.
    virtual NTSTATUS OnTransferComplete(NTSTATUS status, PURB urb, TransferContext *context);

    NTSTATUS Initialize(PDEVICE_OBJECT lowerDeviceObject, ULONG irpCount);
    NTSTATUS GetBusInterface();
    NTSTATUS QueryDeviceSpeed();
    NTSTATUS ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY interfaceList, LONG count);
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting);
    NTSTATUS SetInterfaceInformation(LONG index, PUSBD_INTERFACE_INFORMATION information);
    // Fills *pipe with a copy of the endpoint's pipe information; FALSE when there is none.
    BOOLEAN FindPipe(UCHAR endpointAddress, PUSBD_PIPE_INFORMATION pipe);
    NTSTATUS SubmitUrbSync(PURB urb);
    NTSTATUS ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                            PVOID data, PULONG transferred = nullptr);
    NTSTATUS SubmitTransfer(const USBD_PIPE_INFORMATION *pipe, PVOID buffer, ULONG length, ULONG transferFlags,
                            TransferCompletionCallback callback, PVOID context);
    NTSTATUS ReadPipe(const USBD_PIPE_INFORMATION *pipe, PVOID buffer, ULONG length,
                      TransferCompletionCallback callback, PVOID context);
    NTSTATUS SubmitUrb(PURB urb, TransferContext *context);
    NTSTATUS AbortPipe(const USBD_PIPE_INFORMATION *pipe);
    NTSTATUS ResetPipe(const USBD_PIPE_INFORMATION *pipe);
    ULONG GetPacketInterval(const USBD_PIPE_INFORMATION *pipe);
    ULONG PacketsToFrames(ULONG packets, const USBD_PIPE_INFORMATION *pipe);
    NTSTATUS GetStringDescriptor(USHORT languageId, PVOID buffer, ULONG length);
    VOID BeginIo();
    VOID EndIo();
    // Waits until every counted request has finished (PASSIVE_LEVEL); the destructor calls it.
    VOID WaitForOutstandingIo();

    // Every interface of the configuration at alternate 0, for a configuration request that must
    // name them all; a null-terminated list from pool (tag "USBA") the caller frees.
    NTSTATUS CreateInterfaceList(PUSBD_INTERFACE_LIST_ENTRY *list, PLONG count);

    // Transfer contexts for callers that build their own URBs (the isochronous submission).
    TransferContext *AllocateTransferContext();
    VOID FreeTransferContext(TransferContext *context);
    // Isochronous flavour: URBs of up to maxPackets packets from a lookaside; a completed URB
    // whose context says so returns there.
    NTSTATUS InitializeIsoUrbLookaside(ULONG maxPackets);
    PURB AllocateIsoUrb();
    VOID FreeIsoUrb(PURB urb);

    const USB_DEVICE_DESCRIPTOR &DeviceDescriptor() const { return m_DeviceDescriptor; }
    const UCHAR *ConfigurationDescriptor() const { return m_ConfigurationDescriptor; }
    ULONG ConfigurationLength() const { return m_ConfigurationLength; }
    usba::DescriptorRange Configuration() const
    {
        return usba::DescriptorRange(m_ConfigurationDescriptor, m_ConfigurationDescriptor + m_ConfigurationLength);
    }
    BOOLEAN IsSuperSpeed() const { return m_SuperSpeed; }
    BOOLEAN IsHighSpeed() const { return m_HighSpeed; }
    PDEVICE_OBJECT LowerDeviceObject() const { return m_LowerDeviceObject; }
    ULONG RemoteWakeup() const { return m_RemoteWakeup; }
    UsbAudioFlavour Flavour() const { return m_Flavour; }
    bool IsIso() const { return m_Flavour == UsbAudioFlavour::Iso; }
    ULONG PooledIrpCount();
    // The bus's current frame (1 ms units); FALSE without the bus interface.
    BOOLEAN QueryBusTime(PULONG frame);
    ULONG OutstandingIo() const { return m_IoCount; }
    LONG InterfaceCount() const { return m_InterfaceCount; }

    // Port-class style objects come from nonpaged pool with a tag, zeroed.
    static void *operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept;
    static void operator delete(void *p) noexcept;
    static void operator delete(void *p, POOL_TYPE, ULONG) noexcept;

protected:
    // The interface descriptor of (number, alternate) inside the configuration, or null.
    const UCHAR *FindInterfaceDescriptor(LONG number, LONG alternate, LONG cls = -1, LONG subclass = -1) const;
    VOID FreeInterfaceTableLocked();

protected:
    PIRP GetIrp();
    VOID PutIrp(PIRP irp);

private:
    static NTSTATUS TransferCompletionRoutine(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    static NTSTATUS QueryInterfaceCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    NTSTATUS QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 target);
    NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length,
                           PULONG transferred);

protected:
    USB_DEVICE_DESCRIPTOR m_DeviceDescriptor{};
    BOOLEAN m_SuperSpeed = FALSE;
    BOOLEAN m_HighSpeed = FALSE;
    PDEVICE_OBJECT m_LowerDeviceObject = nullptr;
    PUCHAR m_ConfigurationDescriptor = nullptr;
    ULONG m_ConfigurationLength = 0;
    ULONG m_RemoteWakeup = 0;
    USBD_CONFIGURATION_HANDLE m_ConfigurationHandle = nullptr;
    LONG m_InterfaceCount = 0;
    PUSBD_INTERFACE_INFORMATION *m_Interfaces = nullptr;
    KMUTEX m_Mutex;
    PUCHAR m_LanguageList = nullptr;
    USB_BUS_INTERFACE_USBDI_V1 m_BusInterface{};
    KSPIN_LOCK m_IoLock = 0;
    ULONG m_IoCount = 0;
    KEVENT m_OneLeftEvent;
    KEVENT m_NoneLeftEvent;
    NPAGED_LOOKASIDE_LIST m_ContextLookaside;
    KSPIN_LOCK m_IrpLock = 0;
    LIST_ENTRY m_IrpList;
    NPAGED_LOOKASIDE_LIST m_IsoUrbLookaside;
    ULONG m_IsoUrbSize = 0;  // 0: no isochronous-URB lookaside
    UsbAudioFlavour m_Flavour;
};
