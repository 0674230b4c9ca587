// The adapter driver and its device: dispatch routines, Plug and Play, power, subdevice
// registration and adapter power management.
#include <algorithm>
#include <atomic>

#include "portcls/pcinternal.h"
#include "standin/portcls.h"
#include "standin/wide.h"

#ifndef STATUS_MORE_PROCESSING_REQUIRED
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#endif

namespace standin::pc {

std::atomic<NTSTATUS> g_initializeFailure{STATUS_SUCCESS};

NTSTATUS TakeInitializeFailure() { return g_initializeFailure.exchange(STATUS_SUCCESS); }

PcDevice *DeviceOf(PDEVICE_OBJECT fdo)
{
    if (!fdo || !fdo->DeviceExtension) return nullptr;
    auto *h = static_cast<PcExtensionHeader *>(fdo->DeviceExtension);
    return h->signature == kExtensionSignature ? h->device : nullptr;
}

std::vector<PortBase *> PcDevice::Ports()
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<PortBase *> out;
    for (auto &s : subdevices) {
        s.port->AddRef();
        out.push_back(s.port);
    }
    return out;
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

namespace {

// ---- forwarding to the lower device ----
NTSTATUS OnForwardDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for it; the caller completes it.
NTSTATUS ForwardAndWait(PcDevice *dev, PIRP irp, bool power)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnForwardDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = power ? PoCallDriver(dev->lower, irp) : IoCallDriver(dev->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS PassDown(PcDevice *dev, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(dev->lower, irp);
}

// ---- subdevices ----
void DisableLinks(Subdevice &s)
{
    for (auto &link : s.links) {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
    s.links.clear();
}

}  // namespace

// Ports of unregistered subdevices, held since their unregistration.
void ReleaseRetired(PcDevice *dev)
{
    std::vector<PortBase *> retired;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        retired.swap(dev->retired);
    }
    for (auto *p : retired) p->Release();
}

namespace {

// Device removal: every subdevice's interfaces go, and each port lets go of its miniport and adapter.
void RemoveSubdevices(PcDevice *dev)
{
    std::vector<Subdevice> gone;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        gone.swap(dev->subdevices);
    }
    for (auto &s : gone) {
        DisableLinks(s);
        s.port->SetRegistered(dev, false);
        s.port->ReleaseChildren();
        s.port->Release();
    }
    std::vector<PortBase *> retired;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        retired.swap(dev->retired);
    }
    for (auto *p : retired) {
        p->ReleaseChildren();
        p->Release();
    }
}

// ---- power ----
void DevicePowerSequence(PcDevice *dev, DEVICE_POWER_STATE target)
{
    POWER_STATE state;
    state.DeviceState = target;
    auto ports = dev->Ports();
    PADAPTERPOWERMANAGEMENT adapter;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        adapter = dev->adapterPower;
        if (adapter) adapter->AddRef();
    }
    if (target != PowerDeviceD0) {
        // Running streams pause, miniports and streams hear of it, then the adapter.
        for (auto *p : ports) p->PowerDown(state);
        if (adapter) adapter->PowerChangeState(state);
    } else {
        if (adapter) adapter->PowerChangeState(state);
        for (auto *p : ports) p->PowerUp(state);
    }
    if (adapter) adapter->Release();
    for (auto *p : ports) p->Release();
    dev->devicePower = target;
    PoSetPowerState(dev->fdo, DevicePowerState, state);
}

NTSTATUS DispatchPower(PcDevice *dev, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool device = stack->Parameters.Power.Type == DevicePowerState;
    if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        // The adapter is asked about the device state that goes with the request (a sleeping
        // system means D3 for the device).
        POWER_STATE query = stack->Parameters.Power.State;
        if (!device)
            query.DeviceState =
                stack->Parameters.Power.State.SystemState <= PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        PADAPTERPOWERMANAGEMENT adapter;
        {
            std::lock_guard<std::mutex> g(dev->lock);
            adapter = dev->adapterPower;
            if (adapter) adapter->AddRef();
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (adapter) {
            status = adapter->QueryPowerChangeState(query);
            adapter->Release();
        }
        if (!NT_SUCCESS(status)) {
            PoStartNextPowerIrp(irp);
            return CompleteIrp(irp, status, 0);
        }
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && !device) {
        // Power policy owner: the device follows the system (working in S0, off in any sleep state)
        // through a device power IRP of its own. To sleep, D3 before the system IRP goes on; on
        // waking, D0 after it went down, asynchronously.
        bool sleeping = stack->Parameters.Power.State.SystemState > PowerSystemWorking;
        POWER_STATE d;
        d.DeviceState = sleeping ? PowerDeviceD3 : PowerDeviceD0;
        bool change = dev->started && d.DeviceState != dev->devicePower;
        if (change && sleeping) {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PoRequestPowerIrp(dev->pdo, IRP_MN_SET_POWER, d,
                              [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
                                  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                              },
                              &done, nullptr);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = PoCallDriver(dev->lower, irp);
        if (change && !sleeping) PoRequestPowerIrp(dev->pdo, IRP_MN_SET_POWER, d, nullptr, nullptr, nullptr);
        return status;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        DEVICE_POWER_STATE target = stack->Parameters.Power.State.DeviceState;
        KeWaitForSingleObject(&dev->powerLock, Executive, KernelMode, FALSE, nullptr);
        if (target != dev->devicePower && dev->started) {
            if (target == PowerDeviceD0) {
                // Waking: the lower stack first, then the adapter and the streams.
                NTSTATUS status = ForwardAndWait(dev, irp, true);
                if (NT_SUCCESS(status)) DevicePowerSequence(dev, target);
                KeReleaseMutex(&dev->powerLock, FALSE);
                PoStartNextPowerIrp(irp);
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return status;
            }
            DevicePowerSequence(dev, target);
        }
        KeReleaseMutex(&dev->powerLock, FALSE);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(dev->lower, irp);
}

// ---- Plug and Play ----
NTSTATUS DispatchPnp(PcDevice *dev, PDEVICE_OBJECT fdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(dev, irp, false);
        if (NT_SUCCESS(status)) {
            // USB adapters own no hardware resources: the start routine gets an empty list.
            PRESOURCELIST resources = nullptr;
            status = PcNewResourceList(&resources, nullptr, NonPagedPoolNx, nullptr, nullptr);
            if (NT_SUCCESS(status)) {
                dev->started = true;
                dev->devicePower = PowerDeviceD0;
                status = dev->startDevice ? dev->startDevice(fdo, irp, resources) : STATUS_SUCCESS;
                resources->Release();
                if (!NT_SUCCESS(status)) dev->started = false;
            }
        }
        return CompleteIrp(irp, status, 0);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(dev, irp, false);
        if (NT_SUCCESS(status)) {
            PADAPTERPOWERMANAGEMENT adapter;
            {
                std::lock_guard<std::mutex> g(dev->lock);
                adapter = dev->adapterPower;
                if (adapter) adapter->AddRef();
            }
            if (adapter) {
                status = adapter->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
                adapter->Release();
            }
        }
        return CompleteIrp(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        dev->removed = true;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(dev, irp);
    case IRP_MN_REMOVE_DEVICE: {
        dev->removed = true;
        dev->started = false;
        RemoveSubdevices(dev);
        PcUnregisterAdapterPowerManagement(fdo);
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(dev, irp);
        IoDetachDevice(dev->lower);
        static_cast<PcExtensionHeader *>(fdo->DeviceExtension)->signature = 0;
        PoolDelete(dev);
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(dev, irp);
    default:
        return PassDown(dev, irp);
    }
}

// ---- file objects ----
NTSTATUS CreatePinFromName(FilterContext *filter, PFILE_OBJECT file, const void *name, size_t bytes)
{
    KSPIN_CONNECT connect;
    std::vector<ULONGLONG> format;
    NTSTATUS status = ParsePinCreate(name, bytes, &connect, &format);
    if (!NT_SUCCESS(status)) return status;
    auto *f = reinterpret_cast<const KSDATAFORMAT *>(format.data());
    return filter->Port()->CreatePin(filter, file, &connect, f, f->FormatSize);
}

NTSTATUS DispatchCreate(PcDevice *dev, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    if (!file) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    if (dev->removed || !dev->started) return CompleteIrp(irp, STATUS_DEVICE_NOT_READY, 0);

    // A create relative to a filter's file object makes a pin of that filter.
    if (file->RelatedFileObject) {
        FileContext *parent = FileContext::FromFile(file->RelatedFileObject);
        if (!parent || parent->IsPin()) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return CompleteIrp(irp, CreatePinFromName(static_cast<FilterContext *>(parent), file, file->FileName.Buffer,
                                                  file->FileName.Length),
                           0);
    }

    // Otherwise the name is the subdevice's reference string ("\wave"), possibly followed by a pin
    // request ("\wave\{pin name}..."). An open whose name lacks the reference string reaches the
    // device's only subdevice.
    std::u16string_view name(file->FileName.Buffer ? file->FileName.Buffer : u"",
                             file->FileName.Length / sizeof(WCHAR));
    while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
    PortBase *port = nullptr;
    std::u16string_view rest = name;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        for (auto &s : dev->subdevices) {
            size_t n = s.name.size();
            if (name.size() >= n && _wcsnicmp(s.name.c_str(), name.data(), n) == 0 &&
                (name.size() == n || name[n] == u'\\')) {
                port = s.port;
                rest = name.substr(n);
                break;
            }
        }
        if (!port && dev->subdevices.size() == 1 && (name.empty() || StartsWithPinName(name)))
            port = dev->subdevices.front().port;
        if (port) port->AddRef();
    }
    if (!port) return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    while (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);
    NTSTATUS status;
    if (rest.empty()) {
        status = port->CreateFilter(file);
    } else if (StartsWithPinName(rest)) {
        // A pin opened by path: it gets a filter instance of its own.
        status = port->CreateFilter(file);
        if (NT_SUCCESS(status)) {
            auto *filter = static_cast<FilterContext *>(FileContext::FromFile(file));
            file->FsContext = nullptr;
            status = CreatePinFromName(filter, file, rest.data(), rest.size() * sizeof(WCHAR));
            filter->Release();
        }
    } else {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    port->Release();
    return CompleteIrp(irp, status, 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT fdo, PIRP irp)
{
    PcDevice *dev = DeviceOf(fdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!dev) {
        // Not an adapter device of ours: nothing to do but refuse.
        if (stack->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(dev, fdo, irp);
    case IRP_MJ_POWER:
        return DispatchPower(dev, irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(dev, irp);
    case IRP_MJ_CREATE:
        return DispatchCreate(dev, irp);
    case IRP_MJ_CLOSE: {
        FileContext *c = FileContext::FromFile(stack->FileObject);
        if (c) {
            stack->FileObject->FsContext = nullptr;
            c->Close();
            c->Release();
        }
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_CLEANUP: {
        FileContext *c = FileContext::FromFile(stack->FileObject);
        if (c) c->Cleanup();
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_FLUSH_BUFFERS:
        // Only the KS objects port class made have anything to flush; a file object it did not
        // create (a driver's own channel) carries no object header to look at.
        return CompleteIrp(irp, FileContext::FromFile(stack->FileObject) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST,
                           0);
    case IRP_MJ_DEVICE_CONTROL: {
        FileContext *c = FileContext::FromFile(stack->FileObject);
        if (!c) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return c->DeviceControl(irp, stack);
    }
    case IRP_MJ_READ: {
        FileContext *c = FileContext::FromFile(stack->FileObject);
        if (!c) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return c->Read(irp, stack);
    }
    case IRP_MJ_WRITE: {
        FileContext *c = FileContext::FromFile(stack->FileObject);
        if (!c) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return c->Write(irp, stack);
    }
    default:
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// The routines PcInitializeAdapterDriver installs; they go straight to port class's dispatcher.
NTSTATUS PcDispatchRoutine(PDEVICE_OBJECT fdo, PIRP irp) { return Dispatch(fdo, irp); }

VOID PcUnload(PDRIVER_OBJECT) {}

}  // namespace

}  // namespace standin::pc

using namespace standin::pc;

extern "C" {

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    UNREFERENCED_PARAMETER(RegistryPathName);
    NTSTATUS injected = standin::pc::TakeInitializeFailure();
    if (!NT_SUCCESS(injected)) return injected;
    if (!DriverObject || !AddDevice || !DriverObject->DriverExtension) return STATUS_INVALID_PARAMETER;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PcUnload;
    static const UCHAR majors[] = {IRP_MJ_CREATE,         IRP_MJ_CLOSE,          IRP_MJ_CLEANUP,
                                   IRP_MJ_READ,           IRP_MJ_WRITE,          IRP_MJ_FLUSH_BUFFERS,
                                   IRP_MJ_DEVICE_CONTROL, IRP_MJ_QUERY_SECURITY, IRP_MJ_SET_SECURITY,
                                   IRP_MJ_PNP,            IRP_MJ_POWER,          IRP_MJ_SYSTEM_CONTROL};
    for (UCHAR m : majors) DriverObject->MajorFunction[m] = PcDispatchRoutine;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    if (!DriverObject || !PhysicalDeviceObject || !StartDevice) return STATUS_INVALID_PARAMETER;
    if (DeviceExtensionSize == 0) DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    RtlZeroMemory(fdo->DeviceExtension, DeviceExtensionSize);
    PcDevice *dev = PoolNew<PcDevice>(kTagDevice);
    if (!dev) {
        IoDeleteDevice(fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeMutex(&dev->powerLock, 0);
    dev->fdo = fdo;
    dev->pdo = PhysicalDeviceObject;
    dev->startDevice = StartDevice;
    dev->maxObjects = MaxObjects;
    dev->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (!dev->lower) {
        PoolDelete(dev);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto *h = static_cast<PcExtensionHeader *>(fdo->DeviceExtension);
    h->signature = kExtensionSignature;
    h->device = dev;
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return Dispatch(DeviceObject, Irp);
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS ntStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return CompleteIrp(Irp, ntStatus, Irp->IoStatus.Information);
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    PcDevice *dev = DeviceOf(DeviceObject);
    if (!dev || !Name || !Unknown || !*Name) return STATUS_INVALID_PARAMETER;
    IPcSubdevice *sub = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IPcSubdevice, (PVOID *)&sub);
    if (!NT_SUCCESS(status) || !sub) return STATUS_INVALID_PARAMETER;
    PortBase *port = sub->Port();  // the reference from QueryInterface stays with the record
    const PCFILTER_DESCRIPTOR *desc = port->Descriptor();
    if (!desc) {
        sub->Release();
        return STATUS_INVALID_DEVICE_STATE;
    }
    ReleaseRetired(dev);
    Subdevice record;
    record.name = Name;
    record.port = port;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        bool clash = std::any_of(dev->subdevices.begin(), dev->subdevices.end(), [&](const Subdevice &s) {
            return _wcsicmp(s.name.c_str(), record.name.c_str()) == 0;
        });
        if (clash || (dev->maxObjects && dev->subdevices.size() >= dev->maxObjects)) {
            sub->Release();
            return clash ? STATUS_OBJECT_NAME_COLLISION : STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, Name);
    ULONG categoryCount = 0;
    const GUID *categories = port->Categories(&categoryCount);
    for (ULONG i = 0; i < categoryCount; ++i) {
        UNICODE_STRING link{};
        status = IoRegisterDeviceInterface(dev->pdo, &categories[i], &reference, &link);
        if (!NT_SUCCESS(status)) break;
        record.links.push_back(link);
    }
    if (NT_SUCCESS(status)) {
        port->SetRegistered(dev, true);
        {
            std::lock_guard<std::mutex> g(dev->lock);
            dev->subdevices.push_back(record);
        }
        for (auto &link : record.links) IoSetDeviceInterfaceState(&link, TRUE);
        return STATUS_SUCCESS;
    }
    for (auto &link : record.links) RtlFreeUnicodeString(&link);
    sub->Release();
    return status;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1)
{
    PcDevice *dev = DeviceOf(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (!dev || !Unknown) return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, (PVOID *)&power);
    if (!NT_SUCCESS(status) || !power) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    PADAPTERPOWERMANAGEMENT old;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        old = dev->adapterPower;
        dev->adapterPower = power;
    }
    if (old) old->Release();
    return STATUS_SUCCESS;
}

NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject)
{
    PcDevice *dev = DeviceOf(DeviceObject);
    if (!dev) return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT old;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        old = dev->adapterPower;
        dev->adapterPower = nullptr;
    }
    if (old) old->Release();
    return STATUS_SUCCESS;
}

NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE RequestedNewState)
{
    PcDevice *dev = DeviceOf(DeviceObject);
    if (!dev) return STATUS_INVALID_PARAMETER;
    if (dev->devicePower == RequestedNewState) return STATUS_SUCCESS;
    POWER_STATE state;
    state.DeviceState = RequestedNewState;
    return PoRequestPowerIrp(dev->pdo, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr);
}

}  // extern "C"

// ---- unregistering a subdevice (the ports' IUnregisterSubdevice) ----
namespace standin::pc {

NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PortBase *port)
{
    PcDevice *dev = DeviceOf(DeviceObject);
    if (!dev || !port) return STATUS_INVALID_PARAMETER;
    Subdevice record;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        for (auto it = dev->subdevices.begin(); it != dev->subdevices.end(); ++it) {
            if (it->port == port) {
                record = std::move(*it);
                dev->subdevices.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found) return STATUS_NOT_FOUND;
    // New opens fail from here on; open filters and pins keep the port until they close.
    port->SetRegistered(dev, false);
    DisableLinks(record);
    // The registration's reference is kept until the device registers a subdevice again or goes
    // away: the caller is often the miniport itself, which drops its own port reference next and
    // must not see its port (and with it itself) destroyed inside that call.
    std::lock_guard<std::mutex> g(dev->lock);
    dev->retired.push_back(port);
    return STATUS_SUCCESS;
}

}  // namespace standin::pc

namespace standin {
void PcFailNextInitialize(NTSTATUS status) { pc::g_initializeFailure = status; }
}  // namespace standin
