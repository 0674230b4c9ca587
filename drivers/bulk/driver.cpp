// Driver entry, device start and the one subdevice of each device.
#include "blk.h"
#include "blkinterfaces.h"
#include "adapter.h"
#include "minwavert.h"
#include "midi.h"
#include "hooks.h"
#include "blktrace.h"

// Brings the driver up under the port class library and builds each device when it starts. The
// device descriptor picks a model object, and that object's initialization decides between a MIDI
// adapter and a wave streaming adapter. StartDevice registers the adapter for power management,
// then RegisterAdapterSubdevice installs one port and miniport pair through InstallSubdevice.
// DriverEntry sets the pool type and MDL flag that later allocations read, installs the dispatch
// hooks and chains unload to the port class unload.
POOL_TYPE g_BlkNonPagedPool = NonPagedPool;
// Like g_BlkNonPagedPool, it keeps its default unless DriverEntry finds a system version above
// 6.1, and then holds MdlMappingNoExecute.
ULONG g_BlkMdlMappingFlag = 0;
blk::MarginFormula g_MarginFormulaSS = blk::DefaultSuperSpeedFormula();
blk::MarginFormula g_MarginFormulaHS = blk::DefaultHighSpeedFormula();
ULONG g_RenderStopCopyMilliSec = 4;
LONG g_DumpCapture = 0;

namespace {

// DriverEntry saves the unload routine the port class library put in the driver object, so that
// DriverUnload can call it before tracing stops.
PDRIVER_UNLOAD g_PortClassUnload = nullptr;

typedef NTSTATUS (*MiniportFactory)(PUNKNOWN *, REFCLSID, PUNKNOWN, POOL_TYPE);

struct WaveSubdeviceRow {
    ULONG Rate;
    PCWSTR Name;
};

// WaveSubdeviceName searches this table until it reaches the row with a null Name. A fixed rate of
// 44100 gives zelwave_44100 and 0 gives zelwave, while a rate that is not listed, such as 22050,
// gives null.
const WaveSubdeviceRow kWaveSubdeviceNames[] = {
    {0, TEXT("zelwave")},
    {32000, TEXT("zelwave_32000")},
    {44100, TEXT("zelwave_44100")},
    {48000, TEXT("zelwave_48000")},
    {88200, TEXT("zelwave_88200")},
    {96000, TEXT("zelwave_96000")},
    {176400, TEXT("zelwave_176400")},
    {192000, TEXT("zelwave_192000")},
    {352800, TEXT("zelwave_352800")},
    {384000, TEXT("zelwave_384000")},
    {705600, TEXT("zelwave_705600")},
    {768000, TEXT("zelwave_768000")},
    {0, nullptr},
};

// Creates a port of the given class and a miniport, from Factory or from PcNewMiniport when
// Factory is null, then initializes the port and registers it under Name. On success each non-null
// out pointer gets its own reference through QueryInterface. The local references are released on
// every path, so the caller owns only what it receives.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          MiniportFactory Factory, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                          PUNKNOWN *OutPortUnknown, PUNKNOWN *OutMiniportUnknown)
{
    if (OutPortUnknown) *OutPortUnknown = nullptr;
    if (OutMiniportUnknown) *OutMiniportUnknown = nullptr;
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, PortClassId);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("PcNewPort failed %!STATUS!", status);
        return status;
    }
    PUNKNOWN miniport = nullptr;
    if (Factory) {
        status = Factory(&miniport, PortClassId, nullptr, g_BlkNonPagedPool);
    } else {
        status = PcNewMiniport((PMINIPORT *)&miniport, PortClassId);
    }
    if (NT_SUCCESS(status)) {
        status = port->Init(DeviceObject, Irp, miniport, UnknownAdapter, ResourceList);
        if (!NT_SUCCESS(status)) BLK_TRACE_ERROR("port Init failed %!STATUS!", status);
    } else {
        BLK_TRACE_ERROR("miniport creation failed %!STATUS!", status);
    }
    // Registration runs only after both miniport creation and port Init succeed. An earlier
    // failure falls through to the releases and returns its own status.
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(DeviceObject, const_cast<PWSTR>(Name), port);
        if (!NT_SUCCESS(status)) BLK_TRACE_ERROR("PcRegisterSubdevice %ws failed %!STATUS!", Name, status);
    }
    if (NT_SUCCESS(status)) {
        if (OutPortUnknown) port->QueryInterface(IID_IUnknown, (PVOID *)OutPortUnknown);
        if (OutMiniportUnknown && miniport) miniport->QueryInterface(IID_IUnknown, (PVOID *)OutMiniportUnknown);
    }
    if (miniport) miniport->Release();
    port->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    // The 2 is the most subdevices the port class library lets this device register;
    // RegisterAdapterSubdevice installs one.
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 2, sizeof(BlkDeviceExtension));
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject)
{
    DbgPrint("UsbAudio!DriverUnload\n");
    // The port class unload runs before WPP_CLEANUP, so tracing is still active while it runs.
    if (g_PortClassUnload) g_PortClassUnload(DriverObject);
    WPP_CLEANUP(DriverObject);
}

// The per-model device object, from nonpaged pool (zeroed by its allocator).
CUSBAudioCL *NewDeviceObject(USHORT vendor, USHORT product)
{
    // Vendor B products other than E, F and G, and every vendor other than A and B, fall through
    // to the generic bulk model. Every vendor A product gets the same class.
    if (vendor == kDeviceVendorB) {
        if (product == kDeviceModelE) return new (g_BlkNonPagedPool, PCNW_POOL_TAG) CUSBAudioCLFixedChannels32();
        if (product == kDeviceModelF) return new (g_BlkNonPagedPool, PCNW_POOL_TAG) CUSBAudioCLFixedChannels2();
        if (product == kDeviceModelG) return new (g_BlkNonPagedPool, PCNW_POOL_TAG) CUSBAudioCLFixedChannels8();
    } else if (vendor == kDeviceVendorA) {
        return new (g_BlkNonPagedPool, PCNW_POOL_TAG) CUSBAudioCLFixedChannels32HS16();
    }
    return new (g_BlkNonPagedPool, PCNW_POOL_TAG) CUSBAudioCL(UsbAudioFlavour::Bulk);
}

}  // namespace

PCWSTR WaveSubdeviceName(ULONG fixedRate)
{
    for (const WaveSubdeviceRow *row = kWaveSubdeviceNames; row->Name; ++row)
        if (row->Rate == fixedRate) return row->Name;
    return nullptr;
}

NTSTATUS RegisterAdapterSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter,
                                  PRESOURCELIST ResourceList)
{
    BlkDeviceExtension *ext = BlkExtension(DeviceObject);
    PUNKNOWN port = nullptr;
    PUNKNOWN miniport = nullptr;
    NTSTATUS status;
    // StartDevice sets MidiPersonality from the model's Initialize. A MIDI device gets a port
    // named Midi, and its Init receives the start Irp, while the wave path passes a null Irp.
    if (ext->MidiPersonality) {
        status = InstallSubdevice(DeviceObject, Irp, TEXT("Midi"), CLSID_PortMidi, CreateMidiMiniport,
                                  UnknownAdapter, ResourceList, &port, &miniport);
    } else {
        PUSBAUDIOADAPTER adapter = nullptr;
        status = UnknownAdapter->QueryInterface(IID_IUsbAudioAdapter, (PVOID *)&adapter);
        // A query that succeeds but yields no interface is reported as STATUS_UNSUCCESSFUL, not as
        // success.
        if (!NT_SUCCESS(status) || !adapter) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        ULONG rate = 0;
        adapter->GetFixedSampleRate(&rate);
        adapter->Release();
        PCWSTR name = WaveSubdeviceName(rate);
        if (!name) {
            BLK_TRACE_ERROR("no subdevice name for the fixed rate %u", rate);
            return STATUS_UNSUCCESSFUL;
        }
        status = InstallSubdevice(DeviceObject, nullptr, name, CLSID_PortWaveRT, CreateMiniportWaveRT,
                                  UnknownAdapter, ResourceList, &port, &miniport);
    }
    // The references that InstallSubdevice returned are not kept; they are released right away,
    // whatever the status.
    if (port) port->Release();
    if (miniport) miniport->Release();
    return status;
}

// The start routine given to the port class library in AddDevice. The adapter is stored in the
// extension only when power registration and subdevice installation both succeed.
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    PDEVICE_OBJECT pdo = IoGetDeviceAttachmentBaseRef(DeviceObject);
    if (!pdo) return STATUS_UNSUCCESSFUL;
    ObDereferenceObject(pdo);  // kept only as a pointer: the stack holds it

    BlkDeviceExtension *ext = BlkExtension(DeviceObject);
    // Reset first, so a start that fails early leaves no adapter and no MIDI personality in the
    // extension.
    ext->Adapter = nullptr;
    ext->MidiPersonality = 0;

    USHORT vendor, product;
    {
        // A temporary bulk object only reads the device descriptor and is destroyed at the end of
        // this block, before the model object is built.
        CUSBCL probe(UsbAudioFlavour::Bulk);
        NTSTATUS status = probe.Initialize(pdo, 10);
        if (!NT_SUCCESS(status)) {
            BLK_TRACE_ERROR("device descriptor not read %!STATUS!", status);
            return status;
        }
        vendor = probe.DeviceDescriptor().idVendor;
        product = probe.DeviceDescriptor().idProduct;
    }

    CUSBAudioCL *device = NewDeviceObject(vendor, product);
    if (!device) return STATUS_INSUFFICIENT_RESOURCES;
    BOOLEAN midi = FALSE;
    NTSTATUS status = device->Initialize(pdo, 11, &midi);
    // Recorded before the status check, so even a failed Initialize leaves its MIDI answer in the
    // extension.
    ext->MidiPersonality = midi ? 1 : 0;
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("device model Initialize failed %!STATUS!", status);
        delete device;
        return status;
    }

    PUNKNOWN adapter = nullptr;
    if (ext->MidiPersonality) {
        status = CreateMidiAdapter(&adapter, GUID_NULL, nullptr, g_BlkNonPagedPool);
        if (!NT_SUCCESS(status)) {
            // Every failure up to adapter creation deletes the model object; after that point no
            // path in this function deletes it.
            delete device;
            return status;
        }
        PMIDIADAPTER midiAdapter = static_cast<PMIDIADAPTER>((IUnknown *)adapter);
        NTSTATUS init = midiAdapter->Init(pdo, DeviceObject, device);
        if (!NT_SUCCESS(init)) BLK_TRACE_ERROR("MIDI adapter Init failed %!STATUS!", init);
    } else {
        status = CreateStreamingAdapter(&adapter, GUID_NULL, nullptr, g_BlkNonPagedPool, device);
        if (!NT_SUCCESS(status)) {
            delete device;
            return status;
        }
        PUSBAUDIOADAPTER audio = static_cast<PUSBAUDIOADAPTER>((IUnknown *)adapter);
        NTSTATUS init = audio->Init(pdo, DeviceObject, device);
        if (!NT_SUCCESS(init)) BLK_TRACE_ERROR("adapter Init failed %!STATUS!", init);
    }

    // A power management failure skips subdevice registration and returns that status.
    status = PcRegisterAdapterPowerManagement(adapter, DeviceObject);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("PcRegisterAdapterPowerManagement failed %!STATUS!", status);
    } else {
        status = RegisterAdapterSubdevice(DeviceObject, Irp, adapter, ResourceList);
        if (NT_SUCCESS(status)) ext->Adapter = adapter;
    }
    adapter->Release();
    return status;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                               PUNICODE_STRING RegistryPath)
{
    // Only a major version above 6, or version 6 with a minor above 1, switches to NonPagedPoolNx
    // and no-execute MDL mappings. An older system, or a failed version query, keeps the defaults.
    RTL_OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion > 1))) {
        g_BlkNonPagedPool = NonPagedPoolNx;
        g_BlkMdlMappingFlag = MdlMappingNoExecute;
    }
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    DbgPrint("UsbAudio!DriverEntry\n");

    LoadMarginFormulas(RegistryPath);

    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (NT_SUCCESS(status)) {
        // These are set after PcInitializeAdapterDriver has filled the dispatch table, so the
        // hooks replace its entries for these seven major functions.
        DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnpHookBlk;
        DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateHookBlk;
        DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupHookBlk;
        DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCloseHookBlk;
        DriverObject->MajorFunction[IRP_MJ_READ] = DispatchReadHookBlk;
        DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWriteHookBlk;
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControlHookBlk;
    } else {
        BLK_TRACE_ERROR("PcInitializeAdapterDriver failed %!STATUS!", status);
    }
    g_PortClassUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    // A failed entry is never followed by an unload: tracing stops here.
    if (!NT_SUCCESS(status)) WPP_CLEANUP(DriverObject);
    return status;
}
