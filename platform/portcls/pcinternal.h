// Internals of the port class library: the adapter device, its subdevices, the ports and the file
// objects (filters and pins) that KS requests reach.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "portcls.h"

namespace standin::pc {

constexpr ULONG kTagDevice = 'vDcP';
constexpr ULONG kTagPort = 'tPcP';
constexpr ULONG kTagFile = 'iFcP';
constexpr ULONG kTagStream = 'tScP';
constexpr ULONG kTagBuffer = 'fBcP';
constexpr ULONG kTagMisc = 'sMcP';

// C++ objects in pool memory, so leaks show in the pool accounting.
template <class T, class... A>
T *PoolNew(ULONG tag, A &&...args)
{
    void *p = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), tag);
    if (!p) return nullptr;
    return new (p) T(std::forward<A>(args)...);
}
template <class T>
void PoolDelete(T *p)
{
    if (!p) return;
    p->~T();
    ExFreePool(p);
}

class PortBase;
struct PcDevice;
extern std::atomic<int64_t> g_livePorts;
extern std::atomic<int64_t> g_liveFiles;

// A port-class file object's context (FsContext): a filter or a pin.
class FileContext {
public:
    static constexpr ULONG kSignature = 0x4B53664F;  // "OfSK"
    ULONG signature = kSignature;
    FileContext() { g_liveFiles++; }
    virtual ~FileContext()
    {
        signature = 0;
        g_liveFiles--;
    }
    virtual bool IsPin() const = 0;
    virtual NTSTATUS DeviceControl(PIRP irp, PIO_STACK_LOCATION stack) = 0;
    virtual NTSTATUS Read(PIRP, PIO_STACK_LOCATION) { return STATUS_INVALID_DEVICE_REQUEST; }
    virtual NTSTATUS Write(PIRP, PIO_STACK_LOCATION) { return STATUS_INVALID_DEVICE_REQUEST; }
    // IRP_MJ_CLEANUP, in the context of the process that closed the last handle: give back what
    // belongs to that process (a view of a buffer in its address space).
    virtual void Cleanup() {}
    // IRP_MJ_CLOSE: undo everything the object holds; the context is then deleted.
    virtual void Close() = 0;
    // Before and after a device power change (D0 <-> Dx), for pins.
    virtual void PowerDown(POWER_STATE) {}
    virtual void PowerUp(POWER_STATE) {}

    void AddRef() { refs_.fetch_add(1); }
    void Release()
    {
        if (refs_.fetch_sub(1) == 1) Destroy();
    }

    static FileContext *FromFile(PFILE_OBJECT file)
    {
        if (!file || !file->FsContext) return nullptr;
        auto *c = static_cast<FileContext *>(file->FsContext);
        return c->signature == kSignature ? c : nullptr;
    }

protected:
    virtual void Destroy() = 0;

private:
    std::atomic<LONG> refs_{1};
};

// What the device knows of a port (every port implements it, reached by QueryInterface).
DEFINE_GUID(IID_IPcSubdevice, 0x6A2A4C1E, 0x0D55, 0x4E0B, 0x9B, 0x2E, 0x51, 0x7C, 0x3D, 0x10, 0x8A, 0x42);
struct IPcSubdevice : IUnknown {
    virtual PortBase *Port() = 0;
};

// One registered subdevice of an adapter device.
struct Subdevice {
    std::u16string name;
    PortBase *port = nullptr;  // referenced
    std::vector<UNICODE_STRING> links;
};

// The port class library's state of an adapter's FDO (pointed to from the reserved extension).
struct PcDevice {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;
    std::mutex lock;  // guards subdevices and power interface pointer swaps (never held across calls out)
    std::vector<Subdevice> subdevices;
    std::vector<PortBase *> retired;  // unregistered ports, referenced until the next registration
    PADAPTERPOWERMANAGEMENT adapterPower = nullptr;
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    bool started = false;
    bool removed = false;
    KMUTEX powerLock;  // serialises power sequences

    std::vector<PortBase *> Ports();  // referenced snapshot of registered ports
};

struct PcExtensionHeader {
    ULONG signature;
    ULONG reserved;
    PcDevice *device;
};
constexpr ULONG kExtensionSignature = 0x45646350;  // "PcdE"

PcDevice *DeviceOf(PDEVICE_OBJECT fdo);
void ReleaseRetired(PcDevice *dev);

// ---- the common part of the ports: the filter, its KS properties and its file objects ----
class FilterContext;

class PortBase : public CUnknown, public IPcSubdevice {
public:
    explicit PortBase(PUNKNOWN outer) : CUnknown(outer)
    {
        KeInitializeMutex(&control_, 0);
        g_livePorts++;
    }
    ~PortBase() override;

    PortBase *Port() override { return this; }

    // Port Init shared part: keeps the miniport (queried for iid) and the adapter, then the
    // port-specific Init of the miniport, then GetDescription.
    NTSTATUS InitCommon(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                        PRESOURCELIST ResourceList, REFIID miniportIid);
    virtual NTSTATUS InitMiniport(PUNKNOWN adapter, PRESOURCELIST resources) = 0;
    // The miniport interface that Init found, as IMiniport.
    PMINIPORT Miniport() { return miniport_; }
    const PCFILTER_DESCRIPTOR *Descriptor() { return descriptor_; }
    // The interface categories a subdevice is registered under when its filter names none.
    virtual const GUID *DefaultCategories(ULONG *count)
    {
        *count = 0;
        return nullptr;
    }
    PDEVICE_OBJECT DeviceObject() { return fdo_; }

    // Subdevice state
    void SetRegistered(PcDevice *device, bool registered);
    bool Registered() { return registered_.load(); }
    // Drops miniport and adapter (device removal); open file objects no longer reach them.
    virtual void ReleaseChildren();

    // Filter file objects
    NTSTATUS CreateFilter(PFILE_OBJECT file);
    virtual NTSTATUS CreatePin(FilterContext *filter, PFILE_OBJECT file, const KSPIN_CONNECT *connect,
                               const KSDATAFORMAT *format, ULONG formatSize) = 0;
    // Filter-level IOCTL_KS_PROPERTY
    NTSTATUS FilterProperty(FilterContext *filter, PIRP irp, const KSPROPERTY *property, ULONG inputLength,
                            PVOID output, ULONG outputLength, ULONG_PTR *information);
    // The filter's categories: the miniport's, or the port's defaults when it names none.
    const GUID *Categories(ULONG *count);
    // Pin-level properties the port does not handle itself go to the pin's and nodes' tables.
    NTSTATUS AutomationProperty(PIRP irp, PUNKNOWN minorTarget, const PCAUTOMATION_TABLE *pinTable,
                                const KSPROPERTY *property, ULONG inputLength, PVOID output, ULONG outputLength,
                                ULONG_PTR *information);

    // Power: pins of this port and the miniport's IPowerNotify.
    void PowerDown(POWER_STATE state);
    void PowerUp(POWER_STATE state);
    void NotifyMiniportPower(POWER_STATE state);

    // Open-object bookkeeping (pins register themselves while open)
    void AddPin(FileContext *pin);
    void RemovePin(FileContext *pin);
    std::vector<FileContext *> PinsSnapshot();  // each AddRef'ed
    // Pin instance counting per pin factory, in the filter instance and across the port; false when
    // the limits forbid another one.
    bool TryAddInstance(FilterContext *filter, ULONG pinId);
    void RemoveInstance(FilterContext *filter, ULONG pinId);
    ULONG Instances(FilterContext *filter, ULONG pinId);  // null filter: across the port

    const PCPIN_DESCRIPTOR *PinDescriptor(ULONG pinId);
    const PCNODE_DESCRIPTOR *NodeDescriptor(ULONG nodeId);
    // The checks every pin creation makes: a sink pin of this filter whose ranges hold the format,
    // with an instance still free (counted on success; RemoveInstance gives it back).
    NTSTATUS AdmitPin(FilterContext *filter, const KSPIN_CONNECT *connect, const KSDATAFORMAT *format,
                      ULONG formatSize, const KSPIN_DESCRIPTOR **descriptor);

    KMUTEX &ControlLock() { return control_; }
    PUNKNOWN UnknownMiniport() { return miniportUnknown_; }

protected:
    PMINIPORT miniport_ = nullptr;
    PUNKNOWN miniportUnknown_ = nullptr;  // the interface Init queried, as IUnknown
    PUNKNOWN adapter_ = nullptr;
    PPOWERNOTIFY miniportPower_ = nullptr;
    PCFILTER_DESCRIPTOR *descriptor_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PcDevice *device_ = nullptr;
    std::atomic<bool> registered_{false};
    KMUTEX control_;
    std::mutex pinsLock_;
    std::vector<FileContext *> pins_;
    std::vector<ULONG> instances_;  // across the port's filters
};

class FilterContext : public FileContext {
public:
    explicit FilterContext(PortBase *port) : port_(port) { port_->AddRef(); }
    bool IsPin() const override { return false; }
    NTSTATUS DeviceControl(PIRP irp, PIO_STACK_LOCATION stack) override;
    void Close() override {}
    PortBase *Port() { return port_; }
    std::vector<ULONG> instances;  // pins of this filter instance per factory (under the port's pin lock)

protected:
    void Destroy() override;

private:
    PortBase *port_;
};

// Pin create name parsing: "\{146F1A80-...}\" (leading and separating backslashes optional)
// followed by KSPIN_CONNECT and the data format.
NTSTATUS ParsePinCreate(const void *name, size_t bytes, KSPIN_CONNECT *connect, std::vector<ULONGLONG> *format);
bool StartsWithPinName(std::u16string_view name);
// The pin state machine: one step at a time toward the target, each step through setState.
template <class F>
NTSTATUS StepState(KSSTATE *current, KSSTATE target, F setState)
{
    while (*current != target) {
        KSSTATE next = (KSSTATE)(*current < target ? *current + 1 : *current - 1);
        NTSTATUS status = setState(next);
        if (!NT_SUCCESS(status)) return status;
        *current = next;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);

// The buffers of a METHOD_NEITHER KS request as the port's handlers see them. A kernel-mode
// requestor's buffers are used as they are; a user-mode requestor's input and value buffer are
// captured into kernel memory first (an address the process cannot read fails the request with
// STATUS_ACCESS_VIOLATION, as the probe and copy under an exception handler do on Windows), and what
// the handler wrote is copied back into the process's buffer when it is done.
class KsRequestBuffers {
public:
    NTSTATUS Capture(PIRP irp, PIO_STACK_LOCATION stack);
    PVOID Input() const { return input_; }
    ULONG InputLength() const { return inputLength_; }
    PVOID Output() const { return output_; }
    ULONG OutputLength() const { return outputLength_; }
    // Writes the value back for a user-mode requestor (GET, basic support, READ_STREAM): the
    // bytes the handler reported, within the buffer. The final status for the IRP.
    NTSTATUS Finish(NTSTATUS status, ULONG_PTR *information);

private:
    PVOID input_ = nullptr;
    ULONG inputLength_ = 0;
    PVOID output_ = nullptr;
    ULONG outputLength_ = 0;
    bool user_ = false;
    bool writeBack_ = false;
    PVOID userOutput_ = nullptr;
    std::vector<ULONGLONG> inputCopy_, outputCopy_;
};

// Failure injection (tests): true, with the status, when this call is to fail.
enum class Injection { NewPort, Count };
bool TakeInjectedFailure(Injection which, NTSTATUS *status);

}  // namespace standin::pc

// ---- Kernel Streaming helpers (platform/ks) ----
namespace standin::ks {

// Walks a pin's range pointer array, skipping the attribute lists that follow flagged ranges.
template <class F>
void ForEachRange(const KSPIN_DESCRIPTOR &pin, F f)
{
    if (!pin.DataRanges) return;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const KSDATARANGE *range = pin.DataRanges[i];
        if (!range) continue;
        const KSATTRIBUTE_LIST *attrs = nullptr;
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) && i + 1 < pin.DataRangesCount) {
            attrs = reinterpret_cast<const KSATTRIBUTE_LIST *>(pin.DataRanges[i + 1]);
            ++i;
        }
        if (!f(range, attrs)) return;
    }
}

bool GuidMatches(const GUID &a, const GUID &b);  // either side the wildcard (GUID_NULL)
bool RangeMatchesRange(const KSDATARANGE &a, const KSDATARANGE &b);
// A data format that lies inside a range (type GUIDs and, for audio, channels, bits and rate).
bool FormatInRange(const KSDATAFORMAT &format, ULONG formatSize, const KSDATARANGE &range);

// Size of a pin's KSPROPERTY_PIN_DATARANGES answer and writing it.
ULONG DataRangesSize(const KSPIN_DESCRIPTOR &pin);
void WriteDataRanges(const KSPIN_DESCRIPTOR &pin, PVOID out);

// A value-size check with the KS size-query convention: output length 0 asks for the size.
NTSTATUS CheckValueSize(ULONG outputLength, ULONG needed, ULONG_PTR *information);

// Runs an automation table's property for a request; STATUS_NOT_FOUND when the table lacks it.
NTSTATUS DispatchAutomation(const PCAUTOMATION_TABLE *table, PUNKNOWN major, PUNKNOWN minor, ULONG node,
                            PIRP irp, const KSPROPERTY *property, ULONG inputLength, PVOID output,
                            ULONG outputLength, ULONG_PTR *information);

}  // namespace standin::ks
