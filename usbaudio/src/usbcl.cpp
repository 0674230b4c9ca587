// The USB device I/O object.
#include "usbcl.h"
#include "usbatrace.h"

#ifndef STATUS_MORE_PROCESSING_REQUIRED
// This is defined only when the headers lack it. Both completion routines return it so that the
// I/O manager stops completing the IRP and this code keeps it.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#endif

using namespace usba;

namespace {

// Size of the IRP pool Initialize builds when the caller passes 0.
constexpr ULONG kDefaultIrpCount = 10;
// Each URB size is pinned by a static_assert. Headers that lay these structures out differently
// stop the build, rather than letting a header length disagree with the buffer allocated for it.
constexpr USHORT kDescriptorUrbSize = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT kClassUrbSize = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
constexpr USHORT kBulkUrbSize = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
constexpr USHORT kPipeUrbSize = sizeof(struct _URB_PIPE_REQUEST);
static_assert(kDescriptorUrbSize == 136, "descriptor URB size");
static_assert(kClassUrbSize == 136, "class URB size");
static_assert(kBulkUrbSize == 128, "bulk URB size");
static_assert(kPipeUrbSize == 40, "pipe URB size");
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80, "select-interface URB size");

// Returns zeroed nonpaged pool, freed with FreeUrb. A null return means no memory, and each caller
// turns it into STATUS_INSUFFICIENT_RESOURCES.
PURB AllocateUrb(SIZE_T size)
{
    PURB urb = (PURB)ExAllocatePoolWithTag(UsbaNonPagedPool(), size, USBA_POOL_TAG);
    if (urb) RtlZeroMemory(urb, size);
    return urb;
}

VOID FreeUrb(PURB urb)
{
    if (urb) ExFreePoolWithTag(urb, USBA_POOL_TAG);
}

// Holds m_Mutex for one scope; waiting with no timeout needs IRQL at or below APC_LEVEL. A kernel
// mutex can be reacquired by the thread that owns it. ConfigurationRequest and SelectAlternate
// rely on this when they call SetInterfaceInformation while holding it.
class MutexHold {
public:
    explicit MutexHold(PKMUTEX m) : m_(m) { KeWaitForSingleObject(m_, Executive, KernelMode, FALSE, nullptr); }
    ~MutexHold() { KeReleaseMutex(m_, FALSE); }

private:
    PKMUTEX m_;
};

}  // namespace

// Uses nonexecutable nonpaged pool where the system offers it (Windows 8 and later), and plain
// nonpaged pool before that. Every allocation in this code goes through it.
POOL_TYPE UsbaNonPagedPool()
{
    return RtlIsNtDdiVersionAvailable(NTDDI_WIN8) ? NonPagedPoolNx : NonPagedPool;
}

// Copies only when both pointers are present and length fits destinationSize. RtlMoveMemory allows
// the source and destination to overlap, which the capture compaction in TransferCompletionRoutine
// needs.
BOOLEAN CopyBounded(PVOID destination, SIZE_T destinationSize, const VOID *source, SIZE_T length)
{
    if (!destination || !source || length > destinationSize) {
        USBA_TRACE_ERROR("CopyBounded: %zu bytes into %zu refused", length, destinationSize);
        return FALSE;
    }
    RtlMoveMemory(destination, source, length);
    return TRUE;
}

// Allocates the object from a chosen pool with a tag and zeroes it, so members the constructor
// leaves alone start at 0 or null. Because it is noexcept, a failed allocation returns null and
// the caller must check for it.
void *CUSBCL::operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept
{
    void *p = ExAllocatePoolWithTag(pool, size, tag);
    if (p) RtlZeroMemory(p, size);
    return p;
}
void CUSBCL::operator delete(void *p) noexcept
{
    if (p) ExFreePool(p);
}
// Matching delete for the pool-and-tag form of new; the memory is released the same way as by the
// plain delete.
void CUSBCL::operator delete(void *p, POOL_TYPE, ULONG) noexcept
{
    if (p) ExFreePool(p);
}

// Both I/O events start non-signalled. WaitForOutstandingIo reads the count before waiting, so
// this initial state never blocks a wait when no I/O is pending. The context lookaside asks for NX
// allocations only when the pool helper picked NonPagedPoolNx.
CUSBCL::CUSBCL(UsbAudioFlavour flavour) : m_Flavour(flavour)
{
    KeInitializeMutex(&m_Mutex, 0);
    KeInitializeSpinLock(&m_IoLock);
    KeInitializeEvent(&m_OneLeftEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_NoneLeftEvent, NotificationEvent, FALSE);
    POOL_TYPE pool = UsbaNonPagedPool();
    ExInitializeNPagedLookasideList(&m_ContextLookaside, nullptr, nullptr,
                                    pool == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0, sizeof(TransferContext),
                                    USBA_POOL_TAG, 0);
    KeInitializeSpinLock(&m_IrpLock);
    InitializeListHead(&m_IrpList);
}

// Tears down in this order: outstanding I/O first, then the pooled IRPs, interface table,
// descriptors, bus interface reference and lookaside lists. The iso URB lookaside exists only once
// InitializeIsoUrbLookaside has set m_IsoUrbSize, so it is deleted only then.
CUSBCL::~CUSBCL()
{
    // A completion routine still returning its IRP and context must finish before they go.
    WaitForOutstandingIo();
    // The completion routine calls PutIrp before EndIo, so once the wait returns every transfer
    // IRP is back on the list. That includes ones GetIrp allocated when the pool ran dry.
    while (!IsListEmpty(&m_IrpList)) {
        PLIST_ENTRY e = RemoveHeadList(&m_IrpList);
        IoFreeIrp(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry));
    }
    {
        MutexHold hold(&m_Mutex);
        FreeInterfaceTableLocked();
    }
    if (m_ConfigurationDescriptor) ExFreePoolWithTag(m_ConfigurationDescriptor, USBA_POOL_TAG);
    if (m_LanguageList) ExFreePoolWithTag(m_LanguageList, USBA_POOL_TAG);
    if (m_BusInterface.InterfaceDereference) m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    ExDeleteNPagedLookasideList(&m_ContextLookaside);
    if (m_IsoUrbSize) ExDeleteNPagedLookasideList(&m_IsoUrbLookaside);
}

// Default hook: the status passes through unchanged. The isochronous class overrides it to check
// capture packet sizes.
NTSTATUS CUSBCL::OnTransferComplete(NTSTATUS status, PURB, TransferContext *) { return status; }

// ---- set-up ----

NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT lowerDeviceObject, ULONG irpCount)
{
    // Builds the IRP pool, then reads in order the bus interface, device speed, device descriptor,
    // full configuration and language list. Any failure returns at once; the configuration buffer
    // is then freed by the destructor.
    if (!lowerDeviceObject) return STATUS_INVALID_PARAMETER;
    m_LowerDeviceObject = lowerDeviceObject;
    if (irpCount == 0) irpCount = kDefaultIrpCount;
    for (ULONG i = 0; i < irpCount; i++) {
        // An IRP that cannot be allocated is only traced. The pool is smaller, and GetIrp
        // allocates on demand when it runs out.
        PIRP irp = IoAllocateIrp(m_LowerDeviceObject->StackSize, FALSE);
        if (!irp) {
            USBA_TRACE_ERROR("IRP %u of the pool not allocated", i);
            continue;
        }
        InsertTailList(&m_IrpList, &irp->Tail.Overlay.ListEntry);
    }

    NTSTATUS status = GetBusInterface();
    if (!NT_SUCCESS(status)) return status;
    status = QueryDeviceSpeed();
    if (!NT_SUCCESS(status)) return status;

    ULONG transferred = 0;
    status = GetDescriptor(kDescDevice, 0, 0, &m_DeviceDescriptor, sizeof(m_DeviceDescriptor), &transferred);
    if (!NT_SUCCESS(status)) return status;
    if (transferred != sizeof(m_DeviceDescriptor)) {
        USBA_TRACE_ERROR("device descriptor of %u bytes", transferred);
        return STATUS_NOT_SUPPORTED;
    }
    USBA_TRACE_INFO("device %04x:%04x bcdUSB %04x", m_DeviceDescriptor.idVendor, m_DeviceDescriptor.idProduct,
                    m_DeviceDescriptor.bcdUSB);

    UCHAR head[9];
    RtlZeroMemory(head, sizeof(head));
    // The 9-byte header is read first only for wTotalLength at bytes 2 and 3, which sizes the
    // buffer for the second, full read.
    status = GetDescriptor(kDescConfiguration, 0, 0, head, sizeof(head), &transferred);
    if (!NT_SUCCESS(status)) return status;
    ULONG total = Le16(head + 2);
    if (transferred != sizeof(head) || head[1] != kDescConfiguration || head[0] < 9 || total < 9) {
        USBA_TRACE_ERROR("configuration header refused: %u bytes, type %u, wTotalLength %u", transferred, head[1],
                         total);
        return STATUS_NOT_SUPPORTED;
    }
    m_ConfigurationDescriptor = (PUCHAR)ExAllocatePoolWithTag(UsbaNonPagedPool(), total, USBA_POOL_TAG);
    if (!m_ConfigurationDescriptor) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(m_ConfigurationDescriptor, total);
    m_ConfigurationLength = total;
    status = GetDescriptor(kDescConfiguration, 0, 0, m_ConfigurationDescriptor, total, &transferred);
    if (!NT_SUCCESS(status)) return status;
    // The full read must return exactly wTotalLength bytes and repeat the same total, so a device
    // that changes its answer between reads is refused.
    if (transferred != total || m_ConfigurationDescriptor[1] != kDescConfiguration ||
        Le16(m_ConfigurationDescriptor + 2) != total) {
        USBA_TRACE_ERROR("configuration of %u bytes, %u announced", transferred, total);
        return STATUS_NOT_SUPPORTED;
    }
    // Every descriptor must be at least two bytes and end inside the configuration.
    DescriptorRange config = Configuration();
    const UCHAR *last = nullptr;
    for (const UCHAR *d = config.First(); d; d = config.Next(d)) last = d;
    if (!last || last + last[0] != config.End()) {
        USBA_TRACE_ERROR("configuration descriptors do not tile wTotalLength");
        return STATUS_NOT_SUPPORTED;
    }
    // Bit 5 of bmAttributes, byte 7 of the configuration descriptor, is the remote wakeup flag.
    m_RemoteWakeup = (m_ConfigurationDescriptor[7] >> 5) & 1;

    UCHAR lang[4];
    RtlZeroMemory(lang, sizeof(lang));
    // Only 4 bytes are read first: enough for bLength, the type and one language id.
    status = GetDescriptor(kDescString, 0, 0, lang, sizeof(lang), &transferred);
    if (!NT_SUCCESS(status)) return status;
    // Example: bLength 6 passes and holds two ids, at bytes 2 and 4; bLength 5 or 3 is refused.
    ULONG langLength = lang[0];
    // The language list is re-read at its own length: it must be a whole number of ids.
    if (transferred != sizeof(lang) || langLength < 4 || (langLength & 1) || lang[1] != kDescString) {
        USBA_TRACE_ERROR("string descriptor 0 refused: %u bytes, bLength %u", transferred, langLength);
        return STATUS_NOT_SUPPORTED;
    }
    m_LanguageList = (PUCHAR)ExAllocatePoolWithTag(UsbaNonPagedPool(), langLength, USBA_POOL_TAG);
    if (!m_LanguageList) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(m_LanguageList, langLength);
    status = GetDescriptor(kDescString, 0, 0, m_LanguageList, langLength, &transferred);
    // A second read that answers with a different length is refused. The list is then freed, so
    // m_LanguageList is null on every failure path from here.
    if (NT_SUCCESS(status) && (transferred != langLength || m_LanguageList[0] != langLength)) {
        USBA_TRACE_ERROR("string descriptor 0 changed: %u bytes, bLength %u, %u expected", transferred,
                         m_LanguageList[0], langLength);
        status = STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(m_LanguageList, USBA_POOL_TAG);
        m_LanguageList = nullptr;
        return status;
    }
    // Logs each two-byte id; the i + 1 < langLength test keeps the last read inside the buffer.
    for (ULONG i = 2; i + 1 < langLength; i += 2) USBA_TRACE_INFO("language 0x%04x", Le16(m_LanguageList + i));
    return STATUS_SUCCESS;
}

// Wakes the waiting thread and stops further completion, since QueryBusInterface allocated the IRP
// and frees it itself.
NTSTATUS CUSBCL::QueryInterfaceCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends IRP_MN_QUERY_INTERFACE down for the version 1 USBDI bus interface and fills target on
// success. The IRP is owned here from allocation to IoFreeIrp, and BeginIo and EndIo count it as
// outstanding I/O. The call waits, so it runs at PASSIVE_LEVEL.
NTSTATUS CUSBCL::QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 target)
{
    PIRP irp = IoAllocateIrp(m_LowerDeviceObject->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // PnP IRPs go down preset to STATUS_NOT_SUPPORTED, so a stack where no driver handles the
    // query returns that status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = (PINTERFACE)target;
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    // The event is set whenever the IRP comes back, pended or not, so the wait below never hangs.
    IoSetCompletionRoutine(irp, QueryInterfaceCompletion, &event, TRUE, TRUE, TRUE);
    BeginIo();
    NTSTATUS status = IoCallDriver(m_LowerDeviceObject, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // The status is read from the IRP whether or not the call pended, since the completion routine
    // has run either way.
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    EndIo();
    return status;
}

// On failure the interface is zeroed, so the null checks on QueryBusTime and InterfaceDereference
// elsewhere see null function pointers.
NTSTATUS CUSBCL::GetBusInterface()
{
    NTSTATUS status = QueryBusInterface(&m_BusInterface);
    if (NT_SUCCESS(status)) {
        USBA_TRACE_INFO("bus interface: size %u version %u context %p", m_BusInterface.Size, m_BusInterface.Version,
                        m_BusInterface.BusContext);
    } else {
        RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
        USBA_TRACE_ERROR("bus interface query failed %!STATUS!", status);
    }
    return status;
}

// Fills m_HighSpeed and m_SuperSpeed. The isochronous flavour asks a separately queried bus
// interface, releases it at once and never sets m_SuperSpeed. The other flavour uses USBD
// capability queries and checks SuperSpeed only after high speed succeeds; failed queries leave
// the flags FALSE and still return success.
NTSTATUS CUSBCL::QueryDeviceSpeed()
{
    m_HighSpeed = FALSE;
    m_SuperSpeed = FALSE;
    if (IsIso()) {
        USB_BUS_INTERFACE_USBDI_V1 local{};
        NTSTATUS status = QueryBusInterface(&local);
        if (!NT_SUCCESS(status)) return status;
        // A bus interface without IsDeviceHighSpeed leaves the device counted as full speed.
        if (local.IsDeviceHighSpeed) m_HighSpeed = local.IsDeviceHighSpeed(local.BusContext) ? TRUE : FALSE;
        if (local.InterfaceDereference) local.InterfaceDereference(local.BusContext);
        return STATUS_SUCCESS;
    }
    USBD_HANDLE handle = nullptr;
    NTSTATUS status = USBD_CreateHandle(m_LowerDeviceObject, m_LowerDeviceObject, USBD_CLIENT_CONTRACT_VERSION_602,
                                        USBA_POOL_TAG, &handle);
    if (!NT_SUCCESS(status)) {
        USBA_TRACE_ERROR("USBD_CreateHandle failed %!STATUS!", status);
        return status;
    }
    ULONG resultLength = 0;
    if (NT_SUCCESS(USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, 0,
                                           nullptr, &resultLength))) {
        m_HighSpeed = TRUE;
        if (NT_SUCCESS(USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE,
                                               0, nullptr, &resultLength)))
            m_SuperSpeed = TRUE;
        else
            USBA_TRACE_INFO("not connected at SuperSpeed");
    }
    USBD_CloseHandle(handle);
    return STATUS_SUCCESS;
}

// Synchronous GET_DESCRIPTOR into the caller's buffer. transferred is set to 0 first and, on
// success, to the bytes the stack reports, never more than length.
NTSTATUS CUSBCL::GetDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length,
                               PULONG transferred)
{
    *transferred = 0;
    PURB urb = AllocateUrb(kDescriptorUrbSize);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(urb, kDescriptorUrbSize, type, index, languageId, buffer, nullptr, length, nullptr);
    NTSTATUS status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        ULONG n = urb->UrbControlDescriptorRequest.TransferBufferLength;
        *transferred = n > length ? length : n;
    }
    FreeUrb(urb);
    return status;
}

// ---- configuration and interfaces ----

const UCHAR *CUSBCL::FindInterfaceDescriptor(LONG number, LONG alternate, LONG cls, LONG subclass) const
{
    // Walks the configuration for the first interface descriptor matching every non-negative
    // argument; a negative argument matches anything. Bytes 2, 3, 5 and 6 are compared as
    // bInterfaceNumber, bAlternateSetting, bInterfaceClass and bInterfaceSubClass. Descriptors
    // shorter than kInterfaceDescLength are passed over.
    DescriptorRange config = Configuration();
    for (const UCHAR *d = config.First(); d; d = config.Next(d)) {
        if (d[1] != kDescInterface || d[0] < kInterfaceDescLength) continue;
        if ((number < 0 || d[2] == number) && (alternate < 0 || d[3] == alternate) && (cls < 0 || d[5] == cls) &&
            (subclass < 0 || d[6] == subclass))
            return d;
    }
    return nullptr;
}

// The caller holds m_Mutex. The table is left null with count 0, so later walks see no interfaces.
VOID CUSBCL::FreeInterfaceTableLocked()
{
    if (!m_Interfaces) return;
    for (LONG i = 0; i < m_InterfaceCount; i++) {
        if (m_Interfaces[i]) ExFreePoolWithTag(m_Interfaces[i], USBA_POOL_TAG);
    }
    ExFreePoolWithTag(m_Interfaces, USBA_POOL_TAG);
    m_Interfaces = nullptr;
    m_InterfaceCount = 0;
}

// Selects the configuration for the interface list, stores the configuration handle, and copies
// each returned interface information into a new table. If building the table fails, it is freed
// and the error returned, while the configuration stays selected. The URB comes from
// USBD_CreateConfigurationRequestEx and is freed with ExFreePool.
NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY interfaceList, LONG count)
{
    if (!interfaceList || count < 0 || !m_ConfigurationDescriptor) return STATUS_INVALID_PARAMETER;
    PURB urb = USBD_CreateConfigurationRequestEx((PUSB_CONFIGURATION_DESCRIPTOR)m_ConfigurationDescriptor,
                                                 interfaceList);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        m_ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        MutexHold hold(&m_Mutex);
        FreeInterfaceTableLocked();
        // A count of 0 leaves no table, so SelectAlternate and FindPipe find nothing.
        if (count > 0) {
            m_Interfaces = (PUSBD_INTERFACE_INFORMATION *)ExAllocatePoolWithTag(
                UsbaNonPagedPool(), sizeof(PUSBD_INTERFACE_INFORMATION) * count, USBA_POOL_TAG);
            if (!m_Interfaces) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlZeroMemory(m_Interfaces, sizeof(PUSBD_INTERFACE_INFORMATION) * count);
                m_InterfaceCount = count;
                for (LONG i = 0; i < count && NT_SUCCESS(status); i++)
                    status = SetInterfaceInformation(i, interfaceList[i].Interface);
                if (!NT_SUCCESS(status)) FreeInterfaceTableLocked();
            }
        }
    }
    ExFreePool(urb);
    return status;
}

// Builds the list for ConfigurationRequest: one entry per interface number, 0 through
// bNumInterfaces − 1, that has an alternate 0, plus a zeroed entry that ends the list. A number
// without such a descriptor is skipped, so count can be smaller than bNumInterfaces. The caller
// owns the returned pool block.
NTSTATUS CUSBCL::CreateInterfaceList(PUSBD_INTERFACE_LIST_ENTRY *list, PLONG count)
{
    if (!list || !count || !m_ConfigurationDescriptor) return STATUS_INVALID_PARAMETER;
    ULONG interfaces = m_ConfigurationDescriptor[4];
    SIZE_T size = sizeof(USBD_INTERFACE_LIST_ENTRY) * (interfaces + 1);
    auto *entries = (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(UsbaNonPagedPool(), size, USBA_POOL_TAG);
    if (!entries) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(entries, size);
    LONG n = 0;
    for (ULONG i = 0; i < interfaces; i++) {
        const UCHAR *id = FindInterfaceDescriptor((LONG)i, 0);
        if (id) entries[n++].InterfaceDescriptor = (PUSB_INTERFACE_DESCRIPTOR)id;
    }
    *list = entries;
    *count = n;
    return STATUS_SUCCESS;
}

// Replaces table slot index with a private copy of information, freeing the old copy first, so on
// any later failure the slot is left empty. Lengths shorter than the fixed header are refused.
NTSTATUS CUSBCL::SetInterfaceInformation(LONG index, PUSBD_INTERFACE_INFORMATION information)
{
    MutexHold hold(&m_Mutex);
    if (!m_Interfaces || index < 0 || index >= m_InterfaceCount) return STATUS_UNSUCCESSFUL;
    if (m_Interfaces[index]) {
        ExFreePoolWithTag(m_Interfaces[index], USBA_POOL_TAG);
        m_Interfaces[index] = nullptr;
    }
    if (!information || information->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes))
        return STATUS_INVALID_PARAMETER;
    ULONG length = information->Length;
    auto *copy = (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(UsbaNonPagedPool(), length, USBA_POOL_TAG);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    if (!CopyBounded(copy, length, information, length)) {
        ExFreePoolWithTag(copy, USBA_POOL_TAG);
        return STATUS_INVALID_PARAMETER;
    }
    // Never trust the pipe count beyond what the copy holds.
    ULONG room = (length - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
    if (copy->NumberOfPipes > room) copy->NumberOfPipes = room;
    m_Interfaces[index] = copy;
    return STATUS_SUCCESS;
}

// Switches one interface to an alternate and replaces its table entry with the pipes the stack
// returns. The slot is found by interface number. An empty slot met before a match gives
// STATUS_UNSUCCESSFUL; an unknown number or alternate gives STATUS_INVALID_PARAMETER.
NTSTATUS CUSBCL::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting)
{
    if (!m_ConfigurationDescriptor) return STATUS_UNSUCCESSFUL;
    MutexHold hold(&m_Mutex);
    LONG index = -1;
    for (LONG i = 0; i < m_InterfaceCount; i++) {
        if (!m_Interfaces || !m_Interfaces[i]) return STATUS_UNSUCCESSFUL;
        if (m_Interfaces[i]->InterfaceNumber == interfaceNumber) {
            index = i;
            break;
        }
    }
    if (index < 0) return STATUS_INVALID_PARAMETER;
    const UCHAR *id = FindInterfaceDescriptor(interfaceNumber, alternateSetting);
    if (!id) return STATUS_INVALID_PARAMETER;
    ULONG endpoints = id[4];
    // The URB structure already holds one pipe entry, so the size drops that one and adds
    // bNumEndpoints entries. With 2 endpoints and p bytes per entry, that is 80 − p + 2p.
    ULONG size = sizeof(struct _URB_SELECT_INTERFACE) - sizeof(USBD_PIPE_INFORMATION) +
                 endpoints * sizeof(USBD_PIPE_INFORMATION);
    PURB urb = AllocateUrb(size);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildSelectInterfaceRequest(urb, (USHORT)size, m_ConfigurationHandle, interfaceNumber, alternateSetting);
    // Interface.Length tells the stack how many pipe entries the URB has room for.
    // SetInterfaceInformation later clamps NumberOfPipes by the same Length.
    urb->UrbSelectInterface.Interface.Length =
        (USHORT)(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + endpoints * sizeof(USBD_PIPE_INFORMATION));
    NTSTATUS status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) status = SetInterfaceInformation(index, &urb->UrbSelectInterface.Interface);
    FreeUrb(urb);
    return status;
}

// Searches every interface's pipes for the address and copies the entry under m_Mutex; if several
// match, the last one seen is copied. pipe may be null to test only for presence.
BOOLEAN CUSBCL::FindPipe(UCHAR endpointAddress, PUSBD_PIPE_INFORMATION pipe)
{
    MutexHold hold(&m_Mutex);
    BOOLEAN found = FALSE;
    if (!m_Interfaces) return FALSE;
    for (LONG i = 0; i < m_InterfaceCount; i++) {
        PUSBD_INTERFACE_INFORMATION info = m_Interfaces[i];
        if (!info) continue;
        for (ULONG p = 0; p < info->NumberOfPipes; p++) {
            if (info->Pipes[p].EndpointAddress == endpointAddress) {
                if (pipe) *pipe = info->Pipes[p];
                found = TRUE;
            }
        }
    }
    return found;
}

// ---- synchronous requests ----

NTSTATUS CUSBCL::SubmitUrbSync(PURB urb)
{
    // Sends a URB down and waits for it, so the caller must be at PASSIVE_LEVEL.
    // IoBuildDeviceIoControlRequest makes an IRP that the I/O manager frees on completion, so
    // nothing here frees it. A non-pending result is taken straight from IoCallDriver.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, m_LowerDeviceObject, nullptr, 0, nullptr,
                                             0, TRUE, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    BeginIo();
    NTSTATUS status = IoCallDriver(m_LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    if (!NT_SUCCESS(status))
        USBA_TRACE_ERROR("URB function 0x%x failed %!STATUS!, USBD status 0x%08x", urb->UrbHeader.Function, status,
                         (ULONG)urb->UrbHeader.Status);
    EndIo();
    return status;
}

// Sends a class or vendor control request. bmRequestType is split into type (bits 5–6) and
// recipient (bits 0–4). Standard and reserved types, recipients above 3, and a data stage with no
// buffer are refused. Example: 0x22 has type 1 and recipient 2, so the table row type − 1 gives
// URB_FUNCTION_CLASS_ENDPOINT, and bit 7 clear makes it host to device.
NTSTATUS CUSBCL::ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                                PVOID data, PULONG transferred)
{
    if (transferred) *transferred = 0;
    ULONG type = (bmRequestType >> 5) & 3;
    ULONG recipient = bmRequestType & 0x1F;
    if (type == 0 || type == 3 || recipient > 3 || (wLength != 0 && !data)) return STATUS_INVALID_PARAMETER;
    static const USHORT functions[2][4] = {
        {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT,
         URB_FUNCTION_CLASS_OTHER},
        {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
         URB_FUNCTION_VENDOR_OTHER},
    };
    PURB urb = AllocateUrb(kClassUrbSize);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG flags = (bmRequestType & 0x80) ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    UsbBuildVendorRequest(urb, functions[type - 1][recipient], kClassUrbSize, flags, 0, bRequest, wValue, wIndex,
                          data, nullptr, wLength, nullptr);
    NTSTATUS status = SubmitUrbSync(urb);
    // transferred is clamped to wLength, as in GetDescriptor.
    if (NT_SUCCESS(status) && transferred) {
        ULONG n = urb->UrbControlVendorClassRequest.TransferBufferLength;
        *transferred = n > wLength ? wLength : n;
    }
    FreeUrb(urb);
    return status;
}

// Aborts outstanding transfers on the pipe. The PASSIVE_LEVEL check exists because SubmitUrbSync
// waits on an event.
NTSTATUS CUSBCL::AbortPipe(const USBD_PIPE_INFORMATION *pipe)
{
    if (!pipe || !pipe->PipeHandle) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
    PURB urb = AllocateUrb(kPipeUrbSize);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = kPipeUrbSize;
    urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
    NTSTATUS status = SubmitUrbSync(urb);
    FreeUrb(urb);
    return status;
}

// Resets the pipe and clears a stall, under the same rules as AbortPipe.
NTSTATUS CUSBCL::ResetPipe(const USBD_PIPE_INFORMATION *pipe)
{
    if (!pipe || !pipe->PipeHandle) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
    PURB urb = AllocateUrb(kPipeUrbSize);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = kPipeUrbSize;
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
    NTSTATUS status = SubmitUrbSync(urb);
    FreeUrb(urb);
    return status;
}

// Converts an isochronous pipe's Interval to a packet interval. A device reporting bcdUSB below
// 2.00 uses Interval as it is; otherwise the result is 2^(Interval − 1) with Interval clamped to
// 16. Example: Interval 4 on a 2.00 device gives 8. A null or non-isochronous pipe gives 0.
ULONG CUSBCL::GetPacketInterval(const USBD_PIPE_INFORMATION *pipe)
{
    if (!pipe || pipe->PipeType != UsbdPipeTypeIsochronous) {
        USBA_TRACE_ERROR("packet interval of a pipe that is not isochronous");
        return 0;
    }
    ULONG interval = pipe->Interval ? pipe->Interval : 1;  // 0 counts as 1
    if (m_DeviceDescriptor.bcdUSB < 0x0200) return interval;
    if (interval > 16) interval = 16;
    return 1u << (interval - 1);
}

// Converts a packet count to bus frames: packets × interval, divided by 8 and rounded up at high
// speed, where the interval counts microframes. Example: 32 packets at interval 1 on high speed
// give (32 + 7) / 8 = 4 frames; 33 give 5. The product is kept in 64 bits and saturates at
// MAXULONG.
ULONG CUSBCL::PacketsToFrames(ULONG packets, const USBD_PIPE_INFORMATION *pipe)
{
    if (!pipe) {
        USBA_TRACE_ERROR("PacketsToFrames without a pipe");
        return 0;
    }
    ULONGLONG units = (ULONGLONG)packets * GetPacketInterval(pipe);
    if (m_HighSpeed) units = (units + 7) / 8;
    return units > MAXULONG ? MAXULONG : (ULONG)units;
}

// Reads only the serial number string. languageId 0 means the first id in the language list; any
// other id must appear in that list. The buffer must be larger than 3 bytes and at most MAXUSHORT,
// the largest length a descriptor request carries.
NTSTATUS CUSBCL::GetStringDescriptor(USHORT languageId, PVOID buffer, ULONG length)
{
    if (!buffer || length <= 3 || length > MAXUSHORT) return STATUS_UNSUCCESSFUL;
    if (m_DeviceDescriptor.iSerialNumber == 0) {
        USBA_TRACE_WARN("the device has no serial number");
        return STATUS_UNSUCCESSFUL;
    }
    if (!m_LanguageList || m_LanguageList[0] <= 3) return STATUS_UNSUCCESSFUL;
    // Example: a list with bLength 6 holds (6 − 2) / 2 = 2 ids.
    ULONG ids = (m_LanguageList[0] - 2) / 2;
    bool supported = languageId == 0;
    for (ULONG i = 0; i < ids && !supported; i++) supported = Le16(m_LanguageList + 2 + 2 * i) == languageId;
    if (!supported) return STATUS_UNSUCCESSFUL;
    if (languageId == 0) languageId = Le16(m_LanguageList + 2);
    ULONG transferred = 0;
    return GetDescriptor(kDescString, m_DeviceDescriptor.iSerialNumber, languageId, buffer, length, &transferred);
}

// ---- outstanding requests ----

VOID CUSBCL::BeginIo()
{
    // Counts one more outstanding request under m_IoLock. Going from 0 to 1 clears "none left",
    // and going from 1 to 2 clears "one left", so each event drops once the count rises past its
    // level.
    KIRQL irql;
    KeAcquireSpinLock(&m_IoLock, &irql);
    ULONG n = ++m_IoCount;
    if (n == 1) KeClearEvent(&m_NoneLeftEvent);
    if (n == 2) KeClearEvent(&m_OneLeftEvent);
    KeReleaseSpinLock(&m_IoLock, irql);
}

// Counts one request finished and signals the event for the level reached, after releasing the
// lock.
VOID CUSBCL::EndIo()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_IoLock, &irql);
    ULONG n = --m_IoCount;
    KeReleaseSpinLock(&m_IoLock, irql);
    // Signalled after the lock is dropped: a waiter may free the object as soon as it wakes.
    if (n == 1) KeSetEvent(&m_OneLeftEvent, IO_NO_INCREMENT, FALSE);
    if (n == 0) KeSetEvent(&m_NoneLeftEvent, IO_NO_INCREMENT, FALSE);
}

// Returns once no request is outstanding. The count is read again after each wake, because a new
// request may start between EndIo signalling the event and this thread running.
VOID CUSBCL::WaitForOutstandingIo()
{
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&m_IoLock, &irql);
        ULONG n = m_IoCount;
        KeReleaseSpinLock(&m_IoLock, irql);
        if (n == 0) return;
        KeWaitForSingleObject(&m_NoneLeftEvent, Executive, KernelMode, FALSE, nullptr);
    }
}

// ---- asynchronous transfers ----

TransferContext *CUSBCL::AllocateTransferContext()
{
    // Contexts come zeroed with Owner set to this object; the completion routine finds the object
    // through Owner.
    auto *context = (TransferContext *)ExAllocateFromNPagedLookasideList(&m_ContextLookaside);
    if (context) {
        RtlZeroMemory(context, sizeof(*context));
        context->Owner = this;
    }
    return context;
}

VOID CUSBCL::FreeTransferContext(TransferContext *context)
{
    if (context) ExFreeToNPagedLookasideList(&m_ContextLookaside, context);
}

// One-time set-up of isochronous URBs sized for maxPackets packet descriptors. The structure
// already holds one descriptor, so 8 packets add 7 more. A second call, 0 packets, more than 1024,
// or the non-isochronous flavour is refused.
NTSTATUS CUSBCL::InitializeIsoUrbLookaside(ULONG maxPackets)
{
    if (!IsIso() || m_IsoUrbSize || maxPackets == 0 || maxPackets > 1024) return STATUS_INVALID_PARAMETER;
    m_IsoUrbSize = sizeof(struct _URB_ISOCH_TRANSFER) + (maxPackets - 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
    POOL_TYPE pool = UsbaNonPagedPool();
    ExInitializeNPagedLookasideList(&m_IsoUrbLookaside, nullptr, nullptr,
                                    pool == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0, m_IsoUrbSize, USBA_POOL_TAG, 0);
    return STATUS_SUCCESS;
}

// Returns null until InitializeIsoUrbLookaside has run. A URB from here is zeroed to the full
// lookaside size.
PURB CUSBCL::AllocateIsoUrb()
{
    if (!m_IsoUrbSize) return nullptr;
    auto urb = (PURB)ExAllocateFromNPagedLookasideList(&m_IsoUrbLookaside);
    if (urb) RtlZeroMemory(urb, m_IsoUrbSize);
    return urb;
}

VOID CUSBCL::FreeIsoUrb(PURB urb)
{
    if (urb && m_IsoUrbSize) ExFreeToNPagedLookasideList(&m_IsoUrbLookaside, urb);
}

// Takes an idle IRP from the pool and resets it with IoReuseIrp, or allocates a fresh one when the
// pool is empty. Either way, PutIrp later adds it to the pool, which can therefore grow past the
// count Initialize made.
PIRP CUSBCL::GetIrp()
{
    PIRP irp = nullptr;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&m_IrpLock, &lh);
    if (!IsListEmpty(&m_IrpList)) irp = CONTAINING_RECORD(RemoveHeadList(&m_IrpList), IRP, Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lh);
    if (irp) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        return irp;
    }
    return IoAllocateIrp(m_LowerDeviceObject->StackSize, FALSE);
}

// Returns an IRP to the pool under m_IrpLock; the completion routine calls it before EndIo.
VOID CUSBCL::PutIrp(PIRP irp)
{
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&m_IrpLock, &lh);
    InsertTailList(&m_IrpList, &irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lh);
}

// Gets the current bus frame number from the bus interface. Returns FALSE when frame is null, the
// interface lacks QueryBusTime, or the call fails.
BOOLEAN CUSBCL::QueryBusTime(PULONG frame)
{
    if (!frame || !m_BusInterface.QueryBusTime) return FALSE;
    return NT_SUCCESS(m_BusInterface.QueryBusTime(m_BusInterface.BusContext, frame)) ? TRUE : FALSE;
}

// Counts the idle IRPs in the pool at this moment; IRPs in flight are not counted.
ULONG CUSBCL::PooledIrpCount()
{
    ULONG n = 0;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&m_IrpLock, &lh);
    for (PLIST_ENTRY e = m_IrpList.Flink; e != &m_IrpList; e = e->Flink) n++;
    KeReleaseInStackQueuedSpinLock(&lh);
    return n;
}

// Starts an asynchronous bulk or interrupt transfer; isochronous pipes are refused.
// USBD_SHORT_TRANSFER_OK is always added, so a device sending less than length still completes
// successfully. Once SubmitUrb succeeds, the completion routine owns the URB and context; before
// that, failures free them here.
NTSTATUS CUSBCL::SubmitTransfer(const USBD_PIPE_INFORMATION *pipe, PVOID buffer, ULONG length, ULONG transferFlags,
                                TransferCompletionCallback callback, PVOID context)
{
    if (!pipe || !pipe->PipeHandle) return STATUS_INVALID_PARAMETER;
    if (pipe->PipeType == UsbdPipeTypeIsochronous) return STATUS_NOT_SUPPORTED;
    TransferContext *tc = AllocateTransferContext();
    if (!tc) return STATUS_INSUFFICIENT_RESOURCES;
    tc->Callback = callback;
    tc->Context = context;
    tc->Pipe = *pipe;
    PURB urb = AllocateUrb(kBulkUrbSize);
    if (!urb) {
        FreeTransferContext(tc);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildInterruptOrBulkTransferRequest(urb, kBulkUrbSize, pipe->PipeHandle, buffer, nullptr, length,
                                           transferFlags | USBD_SHORT_TRANSFER_OK, nullptr);
    tc->Urb = urb;
    NTSTATUS status = SubmitUrb(urb, tc);
    if (!NT_SUCCESS(status)) {
        FreeUrb(urb);
        FreeTransferContext(tc);
    }
    return status;
}

// Reads into buffer through SubmitTransfer with the IN direction flag. The callback gets the byte
// count the stack reports.
NTSTATUS CUSBCL::ReadPipe(const USBD_PIPE_INFORMATION *pipe, PVOID buffer, ULONG length,
                          TransferCompletionCallback callback, PVOID context)
{
    return SubmitTransfer(pipe, buffer, length, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, callback,
                          context);
}

// Sends a prepared URB with its context on a pooled IRP. From IoCallDriver on, the IRP, context
// and URB belong to TransferCompletionRoutine. The call returns STATUS_SUCCESS whatever the lower
// driver answers, so a failure reaches the caller through the callback; only a missing IRP fails
// here.
NTSTATUS CUSBCL::SubmitUrb(PURB urb, TransferContext *context)
{
    if (!urb || !context) return STATUS_INVALID_PARAMETER;
    PIRP irp = GetIrp();
    if (!irp) {
        USBA_TRACE_ERROR("no IRP for a transfer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Urb = urb;
    context->Owner = this;
    // The iso buffer length is saved so the completion routine can keep compacted packets inside
    // the buffer.
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER)
        context->BufferLength = urb->UrbIsochronousTransfer.TransferBufferLength;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, TransferCompletionRoutine, context, TRUE, TRUE, TRUE);
    // BeginIo must come before IoCallDriver: the completion may run before IoCallDriver returns,
    // and its EndIo must find the count already raised.
    BeginIo();
    IoCallDriver(m_LowerDeviceObject, irp);
    return STATUS_SUCCESS;
}

// Runs for each asynchronous transfer. It works out the byte count, lets OnTransferComplete adjust
// the status, and calls the caller's callback. It then frees the context, returns the IRP to the
// pool and drops the I/O count. EndIo comes last, so WaitForOutstandingIo, and the destructor
// behind it, cannot proceed while this routine still uses the object. Returning
// STATUS_MORE_PROCESSING_REQUIRED keeps the pooled IRP from being completed further.
NTSTATUS CUSBCL::TransferCompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID ctx)
{
    auto *context = (TransferContext *)ctx;
    if (!context || !context->Urb || !context->Owner) {
        USBA_TRACE_ERROR("transfer completion without its context");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CUSBCL *self = context->Owner;
    PURB urb = context->Urb;
    NTSTATUS status = irp->IoStatus.Status;
    bool isoUrb = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
    ULONG bytes = 0;
    ULONG startFrame = 0;

    if (!NT_SUCCESS(status)) {
        USBA_TRACE_ERROR("transfer failed %!STATUS!, USBD status 0x%08x", status, (ULONG)urb->UrbHeader.Status);
        if (isoUrb) {
            auto &iso = urb->UrbIsochronousTransfer;
            USBA_TRACE_ERROR("iso: start frame %u, %u packets, %u errors", iso.StartFrame, iso.NumberOfPackets,
                             iso.ErrorCount);
            for (ULONG i = 0; i < iso.NumberOfPackets; i++)
                USBA_TRACE_VERBOSE("packet %u status 0x%08x", i, (ULONG)iso.IsoPacket[i].Status);
            // On a bad start frame, the current bus frame is logged alongside the requested one
            // for comparison.
            if (urb->UrbHeader.Status == USBD_STATUS_BAD_START_FRAME && self->m_BusInterface.QueryBusTime) {
                ULONG frame = 0;
                self->m_BusInterface.QueryBusTime(self->m_BusInterface.BusContext, &frame);
                USBA_TRACE_ERROR("bad start frame; current frame %u", frame);
            }
        }
    } else if (!isoUrb) {
        bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    } else {
        auto &iso = urb->UrbIsochronousTransfer;
        startFrame = iso.StartFrame;
        if (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
            // Short packets leave gaps: move every packet down so the data is contiguous.
            PUCHAR base = (PUCHAR)iso.TransferBuffer;
            ULONG size = context->BufferLength;
            ULONG total = 0;
            // Example: three packets at offsets 0, 40 and 80 with lengths 36, 36 and 30 end up at
            // 0, 36 and 72, for 102 bytes. A packet whose offset or length runs past the saved
            // buffer length is skipped and adds nothing.
            for (ULONG i = 0; i < iso.NumberOfPackets; i++) {
                ULONG offset = iso.IsoPacket[i].Offset;
                ULONG length = iso.IsoPacket[i].Length;
                if (offset > size || length > size - offset) continue;
                if (offset != total) {
                    // The isochronous flavour moves the data directly. The other goes through
                    // CopyBounded, which refuses a copy that would run past the buffer's end, and
                    // the packet is then skipped.
                    if (self->IsIso())
                        RtlMoveMemory(base + total, base + offset, length);
                    else if (!CopyBounded(base + total, size - total, base + offset, length))
                        continue;
                }
                total += length;
            }
            bytes = total;
        } else {
            // Packet headers are framing, not audio: the caller asked for the audio bytes.
            bytes = iso.TransferBufferLength;
            // Example: 200 bytes with 8 header bytes report 192; a transfer shorter than the
            // header bytes reports 0.
            bytes = bytes >= context->HeaderBytes ? bytes - context->HeaderBytes : 0;
        }
    }

    // The hook's status goes to the isochronous flavour's callbacks; the other flavour's callback
    // gets the raw IRP status.
    NTSTATUS reported = self->OnTransferComplete(status, urb, context);
    ULONG frames = 0;
    if (isoUrb) {
        // Iso URBs stay with the caller or go back to the lookaside below. Bulk and interrupt URBs
        // are freed here, since SubmitTransfer allocated them.
        frames = self->PacketsToFrames(urb->UrbIsochronousTransfer.NumberOfPackets, &context->Pipe);
    } else {
        FreeUrb(urb);
        context->Urb = nullptr;
    }
    if (self->IsIso()) {
        // IsoCallback takes precedence when both callbacks are set. The start frame is passed only
        // for a successful transfer, and 0 otherwise.
        if (context->IsoCallback)
            context->IsoCallback(reported, bytes, NT_SUCCESS(status) ? startFrame : 0, context->Context, frames);
        else if (context->Callback)
            context->Callback(reported, bytes, context->Context, frames);
        // A context can own a buffer, released after the callback under its own tag or the
        // driver's default tag.
        if (context->OwnedBuffer)
            ExFreePoolWithTag(context->OwnedBuffer, context->OwnedBufferTag ? context->OwnedBufferTag : USBA_POOL_TAG);
        if (isoUrb && context->UrbFromIsoLookaside) self->FreeIsoUrb(urb);
    } else if (context->Callback) {
        context->Callback(status, bytes, context->Context, frames);
    }
    self->FreeTransferContext(context);
    self->PutIrp(irp);
    self->EndIo();
    return STATUS_MORE_PROCESSING_REQUIRED;
}
