// Driver entry, device start, the wave subdevice, the hooks that carry the private channel in
// front of port class, removal and unload.
#include "adapter.h"
#include "minwavert.h"
#include "isotrace.h"

// Used until DriverEntry chooses the no-execute pool on systems that have it.
POOL_TYPE g_IsoNonPagedPool = NonPagedPool;
ULONG g_IsoPagePriority = NormalPagePriority;
LONG g_DumpCapture = 0;

namespace {

// Port class's own unload routine, saved by DriverEntry before it installs DriverUnload, which
// chains to it.
PDRIVER_UNLOAD g_PortClassUnload = nullptr;

struct WaveSubdeviceRow {
    ULONG Rate;
    PCWSTR Name;
};

// Rate-to-name rows ending in a zero-rate row, which is where WaveSubdeviceName stops its walk.
const WaveSubdeviceRow kWaveSubdeviceNames[] = {
    {32000, TEXT("zelwave_32000")},   {44100, TEXT("zelwave_44100")},   {48000, TEXT("zelwave_48000")},
    {88200, TEXT("zelwave_88200")},   {96000, TEXT("zelwave_96000")},   {176400, TEXT("zelwave_176400")},
    {192000, TEXT("zelwave_192000")}, {352800, TEXT("zelwave_352800")}, {384000, TEXT("zelwave_384000")},
    {705600, TEXT("zelwave_705600")}, {768000, TEXT("zelwave_768000")}, {0, nullptr},
};

// A channel handler returns STATUS_PENDING only when it keeps the IRP to complete later; for any
// other status DispatchAsioIrp completes the IRP with that status.
typedef NTSTATUS (*IsoChannelHandler)(CUSBAudioAdapter *adapter, IsoClientContext *context,
                                      PDEVICE_OBJECT deviceObject, PIRP irp);

// Completes with no bytes transferred and hands the status back, so a dispatch routine can return
// this call directly.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A file belongs to the private channel only when FsContext2 points at a context carrying
// kIsoClientSignature. Otherwise the result is null and the caller forwards the request to port
// class.
IsoClientContext *ChannelContext(PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (!file || !file->FsContext2) return nullptr;
    auto *context = static_cast<IsoClientContext *>(file->FsContext2);
    return context->Signature == kIsoClientSignature ? context : nullptr;
}

// Channel requests go to the adapter; every other request to port class.
NTSTATUS DispatchAsioIrp(IsoChannelHandler handler, PDEVICE_OBJECT deviceObject, PIRP irp)
{
    IsoClientContext *context = ChannelContext(irp);
    if (!context) return PcDispatchIrp(deviceObject, irp);
    if (!handler) return CompleteRequest(irp, STATUS_UNSUCCESSFUL);
    // Cleared before the handler runs, so a handler that sets no byte count reports zero.
    irp->IoStatus.Information = 0;
    auto *adapter = static_cast<CUSBAudioAdapter *>(context->Adapter);
    NTSTATUS status = handler(adapter, context, deviceObject, irp);
    // A pending IRP now belongs to the session's queue; completing it here as well would complete
    // it twice.
    if (status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return status;
}

// The channel's requests: each enters the adapter's channel gate, which closes when the device goes.
NTSTATUS AsioCleanup(CUSBAudioAdapter *adapter, IsoClientContext *context, PDEVICE_OBJECT, PIRP irp)
{
    // With the gate closed the session is never touched. LeaveChannel runs once for each
    // successful EnterChannel.
    if (!adapter->EnterChannel()) return STATUS_DELETE_PENDING;
    NTSTATUS status = adapter->Session().Cleanup(context, IoGetCurrentIrpStackLocation(irp)->FileObject);
    adapter->LeaveChannel();
    return status;
}

NTSTATUS AsioRead(CUSBAudioAdapter *adapter, IsoClientContext *context, PDEVICE_OBJECT, PIRP irp)
{
    if (!adapter->EnterChannel()) return STATUS_DELETE_PENDING;
    NTSTATUS status = adapter->Session().ReadRequest(context, irp);
    adapter->LeaveChannel();
    return status;
}

NTSTATUS AsioWrite(CUSBAudioAdapter *adapter, IsoClientContext *context, PDEVICE_OBJECT, PIRP irp)
{
    if (!adapter->EnterChannel()) return STATUS_DELETE_PENDING;
    NTSTATUS status = adapter->Session().WriteRequest(context, irp);
    adapter->LeaveChannel();
    return status;
}

NTSTATUS AsioDeviceControl(CUSBAudioAdapter *adapter, IsoClientContext *context, PDEVICE_OBJECT, PIRP irp)
{
    if (!adapter->EnterChannel()) return STATUS_DELETE_PENDING;
    NTSTATUS status = adapter->Session().DeviceControl(context, irp);
    adapter->LeaveChannel();
    return status;
}

// Only a file named "\asio", compared without case, opens the channel; every other create goes to
// port class. The work runs under ExtensionMutex, which the PnP hook also takes to set Removed, so
// an open either sees the removal or has finished before the adapter is stopped.
NTSTATUS DispatchCreateHook(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    UNICODE_STRING channel;
    RtlInitUnicodeString(&channel, TEXT("\\asio"));
    if (!file || !file->FileName.Buffer || RtlCompareUnicodeString(&file->FileName, &channel, TRUE) != 0)
        return PcDispatchIrp(deviceObject, irp);
    IsoDeviceExtension *ext = IsoExtension(deviceObject);
    if (!ext) return CompleteRequest(irp, STATUS_UNSUCCESSFUL);
    NTSTATUS status;
    KeWaitForSingleObject(&ext->ExtensionMutex, Executive, KernelMode, FALSE, nullptr);
    if (ReadAcquire(&ext->Removed)) {
        status = STATUS_DELETE_PENDING;
    } else if (!ext->Adapter) {
        status = STATUS_UNSUCCESSFUL;
    } else if (file->FsContext2) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        auto *context = (IsoClientContext *)ExAllocatePoolWithTag(g_IsoNonPagedPool, sizeof(IsoClientContext),
                                                                  USBA_POOL_TAG);
        if (!context) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // The context is complete and attached to the file before AsioOpen receives it.
            context->Signature = kIsoClientSignature;
            context->Adapter = ext->Adapter;
            context->State = 0;
            file->FsContext2 = context;
            auto *adapter = static_cast<CUSBAudioAdapter *>(ext->Adapter);
            status = adapter->AsioOpen(context);
            if (NT_SUCCESS(status)) {
                // One adapter reference per open channel handle; DispatchCloseHook releases it.
                ext->Adapter->AddRef();
            } else {
                // On a failed open the context is detached and zeroed before it is freed, so its
                // signature does not outlive the allocation.
                file->FsContext2 = nullptr;
                RtlZeroMemory(context, sizeof(*context));
                ExFreePoolWithTag(context, USBA_POOL_TAG);
            }
        }
    }
    KeReleaseMutex(&ext->ExtensionMutex, FALSE);
    // Every create that reaches this point is completed here; none stays pending.
    return CompleteRequest(irp, status);
}

// Closes a channel handle. AsioClose runs while the context is still valid, then the context is
// detached, zeroed and freed. The adapter reference from the open is released last, after the
// adapter pointer's final use.
NTSTATUS DispatchCloseHook(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    IsoClientContext *context = ChannelContext(irp);
    if (!context) return PcDispatchIrp(deviceObject, irp);
    auto *adapter = static_cast<CUSBAudioAdapter *>(context->Adapter);
    adapter->AsioClose(context);
    IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2 = nullptr;
    RtlZeroMemory(context, sizeof(*context));
    ExFreePoolWithTag(context, USBA_POOL_TAG);
    adapter->Release();
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanupHook(PDEVICE_OBJECT d, PIRP irp) { return DispatchAsioIrp(AsioCleanup, d, irp); }
NTSTATUS DispatchReadHook(PDEVICE_OBJECT d, PIRP irp) { return DispatchAsioIrp(AsioRead, d, irp); }
NTSTATUS DispatchWriteHook(PDEVICE_OBJECT d, PIRP irp) { return DispatchAsioIrp(AsioWrite, d, irp); }
NTSTATUS DispatchDeviceControlHook(PDEVICE_OBJECT d, PIRP irp) { return DispatchAsioIrp(AsioDeviceControl, d, irp); }

// Query-remove, remove and surprise removal each set Removed under the mutex, so later opens fail.
// Stop then runs outside the mutex. Every PnP request, these included, is then passed on to port
// class.
NTSTATUS DispatchPnpHook(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    IsoDeviceExtension *ext = IsoExtension(deviceObject);
    if (ext && (minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_REMOVE_DEVICE ||
                minor == IRP_MN_SURPRISE_REMOVAL)) {
        KeWaitForSingleObject(&ext->ExtensionMutex, Executive, KernelMode, FALSE, nullptr);
        InterlockedExchange(&ext->Removed, 1);
        IIsoAudioAdapter *adapter = ext->Adapter;
        // Keeps the adapter alive while Stop runs after the mutex is released.
        if (adapter) adapter->AddRef();
        KeReleaseMutex(&ext->ExtensionMutex, FALSE);
        if (adapter) {
            adapter->Stop();
            adapter->Release();
        }
    }
    return PcDispatchIrp(deviceObject, irp);
}

// Creates a WaveRT port and miniport, binds them to the adapter and registers them under name. If
// registration fails, the miniport drops its port. The local references to both are released on
// every path, success included.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, IIsoAudioAdapter *adapter)
{
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveRT);
    if (!NT_SUCCESS(status)) return status;
    PUNKNOWN miniport = nullptr;
    status = CreateIsoMiniportWaveRT(&miniport, CLSID_PortWaveRT, nullptr, g_IsoNonPagedPool);
    if (NT_SUCCESS(status)) status = port->Init(deviceObject, nullptr, miniport, adapter, nullptr);
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(deviceObject, const_cast<PWSTR>(name), port);
        if (!NT_SUCCESS(status)) static_cast<CIsoMiniportWaveRT *>(PMINIPORTWAVERT(miniport))->DropPort();
    }
    if (!NT_SUCCESS(status)) ISO_TRACE_ERROR("subdevice %ws not installed %!STATUS!", name, status);
    if (miniport) miniport->Release();
    port->Release();
    return status;
}

// Port class's start routine. It creates the adapter, initialises it on the physical device and
// registers power management. ext->Adapter is set only when both steps succeed, and that is what
// DispatchCreateHook and DispatchPnpHook look for.
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP, PRESOURCELIST)
{
    IsoDeviceExtension *ext = IsoExtension(deviceObject);
    ext->Adapter = nullptr;
    KeInitializeMutex(&ext->ExtensionMutex, 0);
    // Cleared on each start, so a device that was started again accepts channel opens.
    ext->Removed = 0;
    CUSBAudioAdapter *adapter = nullptr;
    NTSTATUS status = CreateUSBAudioAdapter(&adapter);
    if (!NT_SUCCESS(status)) {
        ISO_TRACE_ERROR("adapter not allocated");
        return status;
    }
    IIsoAudioAdapter *iface = nullptr;
    status = adapter->QueryInterface(IID_IIsoAudioAdapter, (PVOID *)&iface);
    if (NT_SUCCESS(status)) {
        status = iface->Init(ext->PhysicalDevice, deviceObject);
        if (!NT_SUCCESS(status)) ISO_TRACE_ERROR("adapter Init failed %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterAdapterPowerManagement(PUNKNOWN(iface), deviceObject);
        if (!NT_SUCCESS(status)) ISO_TRACE_ERROR("power management not registered %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        // A missing wave subdevice is only traced; the adapter is still stored and the start still
        // succeeds.
        if (!NT_SUCCESS(InstallWaveSubdevice(deviceObject, iface))) ISO_TRACE_ERROR("no wave subdevice");
        ext->Adapter = iface;
    }
    if (iface) iface->Release();
    adapter->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    // Port class creates the device object with StartDevice as its start routine, room for one
    // subdevice and an IsoDeviceExtension.
    NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 1,
                                         sizeof(IsoDeviceExtension));
    if (!NT_SUCCESS(status)) return status;
    // The new device object is the one attached on top of the physical device.
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(physicalDeviceObject);
    // If the top of the stack is still the physical device, no extension is touched.
    if (fdo != physicalDeviceObject) {
        IsoDeviceExtension *ext = IsoExtension(fdo);
        ext->PhysicalDevice = physicalDeviceObject;
        // Ready before any request: removal can come to a device whose start never ran.
        KeInitializeMutex(&ext->ExtensionMutex, 0);
    }
    // Drops the reference IoGetAttachedDeviceReference took.
    ObDereferenceObject(fdo);
    return status;
}

// Ends tracing, then lets port class run its own unload.
VOID DriverUnload(PDRIVER_OBJECT driverObject)
{
    DbgPrint("UsbAudio!DriverUnload\n");
    WPP_CLEANUP(driverObject);
    if (g_PortClassUnload) g_PortClassUnload(driverObject);
}

}  // namespace

// A rate of 0 gives the plain name. Any other rate must match a row exactly: 48000 gives
// "zelwave_48000", while 50000 matches no row and gives null.
PCWSTR WaveSubdeviceName(ULONG fixedRate)
{
    if (fixedRate == 0) return TEXT("zelwave");
    for (const WaveSubdeviceRow *row = kWaveSubdeviceNames; row->Rate; row++)
        if (row->Rate == fixedRate) return row->Name;
    return nullptr;
}

NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, IIsoAudioAdapter *adapter)
{
    // Starts at 0 and GetFixedRate's status is ignored, so if the call leaves rate unset, the
    // plain name is used.
    ULONG rate = 0;
    adapter->GetFixedRate(&rate);
    PCWSTR name = WaveSubdeviceName(rate);
    if (!name) {
        ISO_TRACE_ERROR("no subdevice name for %u Hz", rate);
        return STATUS_UNSUCCESSFUL;
    }
    return InstallSubdevice(deviceObject, name, adapter);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                               PUNICODE_STRING RegistryPath)
{
    DbgPrint("UsbAudio!DriverEntry\n");
    // Driver-wide, and read by every device as it streams: chosen once, before any device starts.
    const BOOLEAN win8 = RtlIsNtDdiVersionAvailable(NTDDI_WIN8);
    // On Windows 8 and later, allocations come from the no-execute pool and MDL mappings are made
    // no-execute.
    g_IsoNonPagedPool = win8 ? NonPagedPoolNx : NonPagedPool;
    g_IsoPagePriority = win8 ? (ULONG)(NormalPagePriority | MdlMappingNoExecute) : (ULONG)NormalPagePriority;
    // Port class fills the dispatch table first; the hooks below then replace seven entries, and
    // each hook hands non-channel requests back through PcDispatchIrp.
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (!NT_SUCCESS(status)) return status;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateHook;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCloseHook;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchReadHook;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWriteHook;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControlHook;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupHook;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnpHook;
    // Saved before it is replaced, so DriverUnload can still call port class's unload.
    g_PortClassUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    // Tracing only once the driver will stay loaded: a failed entry must leave nothing registered.
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    return status;
}
