// What every port shares: Init, the filter file object, the filter's KS properties (pin factories,
// data ranges and intersection, topology, automation tables), pin bookkeeping and power.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "portcls/pcinternal.h"
#include "standin/wide.h"

namespace standin::pc {

namespace {

// Holds a port's control_ KMUTEX for one scope: it waits with no timeout and releases in the
// destructor, so every return path gives the mutex back.
class ControlGuard {
public:
    explicit ControlGuard(KMUTEX &m) : m_(m) { KeWaitForSingleObject(&m_, Executive, KernelMode, FALSE, nullptr); }
    ~ControlGuard() { KeReleaseMutex(&m_, FALSE); }

private:
    KMUTEX &m_;
};

// Rounds up to a multiple of 8, e.g. 13 gives 16 and 16 stays 16; entries in a KS multiple-item
// list begin on 8-byte boundaries.
ULONG Align8(ULONG n) { return (n + 7) & ~7u; }

}  // namespace

// Counts of live ports and live file-object contexts, changed by the PortBase and FileContext
// constructors and destructors.
std::atomic<int64_t> g_livePorts{0};
std::atomic<int64_t> g_liveFiles{0};

// ---- Init and lifetime ----
PortBase::~PortBase()
{
    // The call is qualified because from a destructor a virtual call cannot reach a derived
    // override; it drops whatever miniport, adapter and power references are still held.
    PortBase::ReleaseChildren();
    g_livePorts--;
}

NTSTATUS PortBase::InitCommon(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                              PRESOURCELIST ResourceList, REFIID miniportIid)
{
    if (!DeviceObject || !UnknownMiniport) return STATUS_INVALID_PARAMETER;
    // A second Init is refused while the miniport from the first one is still held.
    if (miniport_) return STATUS_INVALID_DEVICE_REQUEST;  // Init once
    PVOID mp = nullptr;
    NTSTATUS status = UnknownMiniport->QueryInterface(miniportIid, &mp);
    // A success that returns no interface counts as STATUS_INVALID_PARAMETER; a failure passes its
    // own status through.
    if (!NT_SUCCESS(status) || !mp) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    miniport_ = static_cast<PMINIPORT>(mp);
    // miniportUnknown_ is the same pointer rather than a second reference; ReleaseChildren clears
    // both and releases it only once.
    miniportUnknown_ = miniport_;
    fdo_ = DeviceObject;
    device_ = DeviceOf(DeviceObject);
    if (UnknownAdapter) {
        adapter_ = UnknownAdapter;
        adapter_->AddRef();
    }
    // GetDescription is asked only after the port-specific miniport Init has succeeded.
    status = InitMiniport(UnknownAdapter, ResourceList);
    if (NT_SUCCESS(status)) {
        PPCFILTER_DESCRIPTOR desc = nullptr;
        status = miniport_->GetDescription(&desc);
        if (NT_SUCCESS(status) && !desc) status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
            descriptor_ = desc;
            // One port-wide instance counter per pin factory, sized by PinCount; TryAddInstance
            // refuses any pin id beyond it.
            instances_.assign(desc->PinCount, 0);
        }
    }
    if (!NT_SUCCESS(status)) {
        // Any failure drops the references taken above and clears miniport_, so Init can be tried
        // again.
        ReleaseChildren();
        return status;
    }
    PVOID pn = nullptr;
    // IPowerNotify is optional: without it the miniport simply gets no power notifications, and
    // Init still succeeds.
    if (NT_SUCCESS(miniport_->QueryInterface(IID_IPowerNotify, &pn)) && pn)
        miniportPower_ = static_cast<PPOWERNOTIFY>(pn);
    return STATUS_SUCCESS;
}

void PortBase::ReleaseChildren()
{
    // The members are read and then cleared before anything is released, so nothing can reach them
    // through this port during the Release calls.
    PPOWERNOTIFY power = miniportPower_;
    PMINIPORT miniport = miniport_;
    PUNKNOWN adapter = adapter_;
    miniportPower_ = nullptr;
    adapter_ = nullptr;
    if (power) power->Release();
    // The descriptor belongs to the miniport; it stays readable for open objects until the
    // port goes, so the miniport reference is dropped last, in the destructor or at removal.
    if (miniport) {
        miniport_ = nullptr;
        miniportUnknown_ = nullptr;
        descriptor_ = nullptr;
        miniport->Release();
    }
    if (adapter) adapter->Release();
}

// device_ is replaced on both registration and unregistration, so the port keeps the device it was
// last registered with.
void PortBase::SetRegistered(PcDevice *device, bool registered)
{
    device_ = device;
    registered_.store(registered);
}

// ---- descriptors ----
const PCPIN_DESCRIPTOR *PortBase::PinDescriptor(ULONG pinId)
{
    // Pins are stepped by PinSize bytes, since a miniport may use a larger per-pin structure, with
    // 0 meaning sizeof(PCPIN_DESCRIPTOR); with PinSize 0x60, pin 2 sits 0xC0 bytes in.
    if (!descriptor_ || pinId >= descriptor_->PinCount || !descriptor_->Pins) return nullptr;
    ULONG size = descriptor_->PinSize ? descriptor_->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(descriptor_->Pins) +
                                                      (size_t)pinId * size);
}

const PCNODE_DESCRIPTOR *PortBase::NodeDescriptor(ULONG nodeId)
{
    // Nodes are laid out the same way as pins: NodeSize bytes each, with 0 meaning
    // sizeof(PCNODE_DESCRIPTOR).
    if (!descriptor_ || nodeId >= descriptor_->NodeCount || !descriptor_->Nodes) return nullptr;
    ULONG size = descriptor_->NodeSize ? descriptor_->NodeSize : sizeof(PCNODE_DESCRIPTOR);
    return reinterpret_cast<const PCNODE_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(descriptor_->Nodes) +
                                                       (size_t)nodeId * size);
}

// ---- pins ----
void PortBase::AddPin(FileContext *pin)
{
    // No reference is taken for the list; pins register while open and call RemovePin before they
    // go.
    std::lock_guard<std::mutex> g(pinsLock_);
    pins_.push_back(pin);
}

void PortBase::RemovePin(FileContext *pin)
{
    std::lock_guard<std::mutex> g(pinsLock_);
    pins_.erase(std::remove(pins_.begin(), pins_.end(), pin), pins_.end());
}

// References are taken under pinsLock_, so no pin can be destroyed between the copy and its
// AddRef; the caller must Release every entry.
std::vector<FileContext *> PortBase::PinsSnapshot()
{
    std::lock_guard<std::mutex> g(pinsLock_);
    for (auto *p : pins_) p->AddRef();
    return pins_;
}

NTSTATUS PortBase::AdmitPin(FilterContext *filter, const KSPIN_CONNECT *connect, const KSDATAFORMAT *format,
                            ULONG formatSize, const KSPIN_DESCRIPTOR **descriptor)
{
    if (!registered_.load() || !miniport_) return STATUS_DEVICE_NOT_READY;
    const PCPIN_DESCRIPTOR *pin = PinDescriptor(connect->PinId);
    if (!pin) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR &k = pin->KsPinDescriptor;
    // Only a SINK or BOTH pin factory can be instantiated by a create request; any other
    // communication type gets STATUS_INVALID_DEVICE_REQUEST.
    if (k.Communication != KSPIN_COMMUNICATION_SINK && k.Communication != KSPIN_COMMUNICATION_BOTH)
        return STATUS_INVALID_DEVICE_REQUEST;
    bool inRange = false;
    // The walk stops at the first range that holds the format, so inRange ends true only when the
    // walk stopped on a match.
    ks::ForEachRange(k, [&](const KSDATARANGE *range, const KSATTRIBUTE_LIST *) {
        inRange = ks::FormatInRange(*format, formatSize, *range);
        return !inRange;
    });
    if (!inRange) return STATUS_NO_MATCH;
    // The instance is counted last, so a refused format never takes one; the pin gives it back
    // with RemoveInstance when it goes.
    if (!TryAddInstance(filter, connect->PinId)) return STATUS_DEVICE_BUSY;
    *descriptor = &k;
    return STATUS_SUCCESS;
}

bool PortBase::TryAddInstance(FilterContext *filter, ULONG pinId)
{
    const PCPIN_DESCRIPTOR *pin = PinDescriptor(pinId);
    if (!pin || pinId >= instances_.size()) return false;
    std::lock_guard<std::mutex> g(pinsLock_);
    // A filter's counters grow to the port's pin count on first use, starting at zero.
    if (filter->instances.size() < instances_.size()) filter->instances.resize(instances_.size(), 0);
    // Both limits are checked together under pinsLock_: with a per-filter maximum of 1 and a
    // global maximum of 4, a second pin of that factory on the same filter fails even while the
    // port holds only one.
    if (filter->instances[pinId] >= pin->MaxFilterInstanceCount || instances_[pinId] >= pin->MaxGlobalInstanceCount)
        return false;
    filter->instances[pinId]++;
    instances_[pinId]++;
    return true;
}

void PortBase::RemoveInstance(FilterContext *filter, ULONG pinId)
{
    std::lock_guard<std::mutex> g(pinsLock_);
    // A count already at zero stays at zero, so an extra RemoveInstance changes nothing.
    if (pinId < filter->instances.size() && filter->instances[pinId]) --filter->instances[pinId];
    if (pinId < instances_.size() && instances_[pinId]) --instances_[pinId];
}

ULONG PortBase::Instances(FilterContext *filter, ULONG pinId)
{
    std::lock_guard<std::mutex> g(pinsLock_);
    if (filter) return pinId < filter->instances.size() ? filter->instances[pinId] : 0;
    return pinId < instances_.size() ? instances_[pinId] : 0;
}

const GUID *PortBase::Categories(ULONG *count)
{
    // The miniport's categories are used only when both the count and the pointer are set;
    // otherwise the port's defaults apply, which may be an empty set.
    if (descriptor_ && descriptor_->CategoryCount && descriptor_->Categories) {
        *count = descriptor_->CategoryCount;
        return descriptor_->Categories;
    }
    return DefaultCategories(count);
}

// ---- power ----
void PortBase::NotifyMiniportPower(POWER_STATE state)
{
    if (miniportPower_) miniportPower_->PowerChangeNotify(state);
}

void PortBase::PowerDown(POWER_STATE state)
{
    // Pins hear of the change before the miniport when going down, and after it in PowerUp; both
    // hold control_, so no filter property request runs in between.
    ControlGuard g(control_);
    auto pins = PinsSnapshot();
    for (auto *p : pins) p->PowerDown(state);
    NotifyMiniportPower(state);
    // Snapshot references are dropped only after every callback, which keeps every pin alive for
    // the whole pass.
    for (auto *p : pins) p->Release();
}

void PortBase::PowerUp(POWER_STATE state)
{
    ControlGuard g(control_);
    NotifyMiniportPower(state);
    auto pins = PinsSnapshot();
    for (auto *p : pins) p->PowerUp(state);
    for (auto *p : pins) p->Release();
}

// ---- the filter ----
NTSTATUS PortBase::CreateFilter(PFILE_OBJECT file)
{
    // A filter can only be opened on a port that is registered and still holds its miniport.
    if (!registered_.load() || !miniport_) return STATUS_DEVICE_NOT_READY;
    // A file object that already carries a context is refused, so an existing context is never
    // overwritten.
    if (file->FsContext) return STATUS_INVALID_DEVICE_REQUEST;
    // The FilterContext constructor takes a reference on the port, and Destroy gives it back.
    auto *filter = PoolNew<FilterContext>(kTagFile, this);
    if (!filter) return STATUS_INSUFFICIENT_RESOURCES;
    file->FsContext = static_cast<FileContext *>(filter);
    return STATUS_SUCCESS;
}

void FilterContext::Destroy()
{
    // The port pointer is read before PoolDelete frees this object; it is released last, so the
    // port may be destroyed as the final step.
    PortBase *port = port_;
    PoolDelete(this);
    port->Release();
}

// ---- user-mode buffers of KS requests ----
namespace {

// Reads or writes the process's memory as a copy under an exception handler would: an address it
// cannot reach gives STATUS_ACCESS_VIOLATION instead of a fault (the first 64 KB are never mapped).
NTSTATUS CopyUser(void *to, const void *from, size_t bytes, bool toUser)
{
    // A zero-length copy succeeds whatever the address.
    if (!bytes) return STATUS_SUCCESS;
    uintptr_t user = (uintptr_t)(toUser ? to : from);
    // This also refuses a range that wraps past the top of the address space, where user plus
    // bytes comes out smaller than user.
    if (user < 0x10000 || user + bytes < user) return STATUS_ACCESS_VIOLATION;
    struct iovec local{const_cast<void *>(toUser ? from : to), bytes};
    struct iovec remote{reinterpret_cast<void *>(user), bytes};
    // process_vm_readv and process_vm_writev on our own pid copy with the kernel checking every
    // page, so an unmapped or protected page gives an error or a short count, and that becomes
    // STATUS_ACCESS_VIOLATION rather than a signal.
    ssize_t done = toUser ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                          : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return done == (ssize_t)bytes ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

}  // namespace

NTSTATUS KsRequestBuffers::Capture(PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    inputLength_ = stack->Parameters.DeviceIoControl.InputBufferLength;
    outputLength_ = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // A zero length leaves the pointer null even when an address was given; a non-zero length with
    // a null address fails.
    input_ = inputLength_ ? stack->Parameters.DeviceIoControl.Type3InputBuffer : nullptr;
    output_ = outputLength_ ? irp->UserBuffer : nullptr;
    if ((inputLength_ && !input_) || (outputLength_ && !output_)) return STATUS_INVALID_PARAMETER;
    user_ = irp->RequestorMode == UserMode;
    // For a kernel-mode requestor the buffers are used in place and nothing is copied; Finish then
    // returns the status unchanged.
    if (!user_) return STATUS_SUCCESS;
    if (inputLength_) {
        // The copy is rounded up to 8-byte units so the structures handlers cast it to are
        // aligned: 13 bytes take two ULONGLONGs.
        inputCopy_.assign(((size_t)inputLength_ + 7) / 8, 0);
        NTSTATUS status = CopyUser(inputCopy_.data(), input_, inputLength_, false);
        if (!NT_SUCCESS(status)) return status;
        // Handlers read only the kernel copy from here on, so the process changing its buffer
        // later cannot change what was already checked.
        input_ = inputCopy_.data();
    }
    if (code == IOCTL_KS_PROPERTY) {
        auto *p = static_cast<const KSPROPERTY *>(input_);
        // Any property request not marked SET is written back, including basic support; an input
        // too short to read as a KSPROPERTY also counts as write-back and is left to the handler
        // to refuse.
        writeBack_ = !(p && inputLength_ >= sizeof(KSPROPERTY) && (p->Flags & KSPROPERTY_TYPE_SET));
    } else {
        writeBack_ = code == IOCTL_KS_READ_STREAM;
    }
    if (outputLength_) {
        // A SET's value is read from the buffer; a GET's buffer must be writable (and is read too,
        // so a handler never sees stale kernel memory).
        userOutput_ = output_;
        outputCopy_.assign(((size_t)outputLength_ + 7) / 8, 0);
        NTSTATUS status = CopyUser(outputCopy_.data(), userOutput_, outputLength_, false);
        // For write-back requests the buffer is written once now with its own contents, which
        // proves it writable before the handler runs.
        if (NT_SUCCESS(status) && writeBack_) status = CopyUser(userOutput_, outputCopy_.data(), outputLength_, true);
        if (!NT_SUCCESS(status)) return status;
        output_ = outputCopy_.data();
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsRequestBuffers::Finish(NTSTATUS status, ULONG_PTR *information)
{
    // Nothing is copied for kernel requestors, SET requests, requests without output, or error
    // statuses; warnings such as STATUS_BUFFER_OVERFLOW still copy.
    if (!user_ || !writeBack_ || !userOutput_ || NT_ERROR(status)) return status;
    // Only the bytes the handler reported are copied, capped at the buffer: information 40 with a
    // 32-byte buffer copies 32.
    size_t bytes = std::min<ULONG_PTR>(*information, outputLength_);
    NTSTATUS copied = CopyUser(userOutput_, outputCopy_.data(), bytes, true);
    if (!NT_SUCCESS(copied)) {
        *information = 0;
        return copied;
    }
    return status;
}

// At filter level only IOCTL_KS_PROPERTY is accepted; any other control code completes with
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS FilterContext::DeviceControl(PIRP irp, PIO_STACK_LOCATION stack)
{
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KS_PROPERTY)
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    KsRequestBuffers buffers;
    NTSTATUS status = buffers.Capture(irp, stack);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
    ULONG inputLength = buffers.InputLength();
    auto *property = static_cast<const KSPROPERTY *>(buffers.Input());
    // The length is checked after capture, so it refers to the kernel copy the handler will read.
    if (!property || inputLength < sizeof(KSPROPERTY)) return CompleteIrp(irp, STATUS_INVALID_BUFFER_SIZE, 0);
    ULONG_PTR information = 0;
    status = port_->FilterProperty(this, irp, property, inputLength, buffers.Output(), buffers.OutputLength(),
                                   &information);
    // Finish may replace a success with STATUS_ACCESS_VIOLATION and zero information when writing
    // back fails.
    status = buffers.Finish(status, &information);
    return CompleteIrp(irp, status, information);
}

NTSTATUS PortBase::AutomationProperty(PIRP irp, PUNKNOWN minorTarget, const PCAUTOMATION_TABLE *pinTable,
                                      const KSPROPERTY *property, ULONG inputLength, PVOID output,
                                      ULONG outputLength, ULONG_PTR *information)
{
    if (!miniport_) return STATUS_DEVICE_NOT_READY;
    // With the topology flag the input must be a KSNODEPROPERTY, and the node's own table receives
    // the node id.
    if (property->Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (inputLength < sizeof(KSNODEPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
        ULONG nodeId = reinterpret_cast<const KSNODEPROPERTY *>(property)->NodeId;
        const PCNODE_DESCRIPTOR *node = NodeDescriptor(nodeId);
        if (!node) return STATUS_INVALID_PARAMETER;
        NTSTATUS status = ks::DispatchAutomation(node->AutomationTable, miniportUnknown_, minorTarget, nodeId, irp,
                                                 property, inputLength, output, outputLength, information);
        return status == STATUS_NOT_FOUND ? STATUS_NOT_FOUND : status;
    }
    // Without the topology flag the pin table gets the request, with ULONG(-1) as the node id.
    return ks::DispatchAutomation(pinTable, miniportUnknown_, minorTarget, ULONG(-1), irp, property, inputLength,
                                  output, outputLength, information);
}

namespace {

// The default intersection when a miniport leaves it to the port: the first format of the range.
NTSTATUS DefaultIntersection(const KSDATARANGE *client, const KSDATARANGE *own, ULONG outputLength, PVOID output,
                             ULONG *resultLength)
{
    // The audio path is taken only when the pin range is WAVEFORMATEX audio and both ranges are
    // large enough to read as KSDATARANGE_AUDIO.
    bool audio = IsEqualGUID(own->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                 IsEqualGUID(own->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
                 own->FormatSize >= sizeof(KSDATARANGE_AUDIO) && client->FormatSize >= sizeof(KSDATARANGE_AUDIO);
    if (!audio) {
        *resultLength = sizeof(KSDATAFORMAT);
        // The length is set before the size checks, so a zero-length query learns the size through
        // STATUS_BUFFER_OVERFLOW; a buffer that is too small gets STATUS_BUFFER_TOO_SMALL.
        if (outputLength == 0 || !output) return STATUS_BUFFER_OVERFLOW;
        if (outputLength < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
        auto *f = static_cast<KSDATAFORMAT *>(output);
        *f = *own;
        f->FormatSize = sizeof(KSDATAFORMAT);
        f->Flags = 0;
        // A wildcard subformat in the pin range takes the client's subformat.
        if (IsEqualGUID(f->SubFormat, GUID_NULL)) f->SubFormat = client->SubFormat;
        return STATUS_SUCCESS;
    }
    auto &a = *reinterpret_cast<const KSDATARANGE_AUDIO *>(client);
    auto &b = *reinterpret_cast<const KSDATARANGE_AUDIO *>(own);
    // The highest values both sides allow are chosen: a client range of up to 8 channels, 32 bits
    // and 96000 Hz against a pin range of up to 2, 24 and 48000 gives 2, 24 and 48000.
    ULONG channels = std::min(a.MaximumChannels, b.MaximumChannels);
    ULONG bits = std::min(a.MaximumBitsPerSample, b.MaximumBitsPerSample);
    ULONG rate = std::min(a.MaximumSampleFrequency, b.MaximumSampleFrequency);
    // The chosen bits and rate must reach both sides' minimums, and a result of zero channels is
    // no match.
    if (channels == 0 || bits < std::max(a.MinimumBitsPerSample, b.MinimumBitsPerSample) ||
        rate < std::max(a.MinimumSampleFrequency, b.MinimumSampleFrequency))
        return STATUS_NO_MATCH;
    *resultLength = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    if (outputLength == 0 || !output) return STATUS_BUFFER_OVERFLOW;
    if (outputLength < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_BUFFER_TOO_SMALL;
    auto *f = static_cast<KSDATAFORMAT_WAVEFORMATEX *>(output);
    f->DataFormat = *own;
    f->DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    f->DataFormat.Flags = 0;
    f->WaveFormatEx.wFormatTag = IsEqualGUID(own->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ? WAVE_FORMAT_IEEE_FLOAT
                                                                                            : WAVE_FORMAT_PCM;
    f->WaveFormatEx.nChannels = (WORD)channels;
    f->WaveFormatEx.nSamplesPerSec = rate;
    f->WaveFormatEx.wBitsPerSample = (WORD)bits;
    // With 2 channels of 24 bits the block is 6 bytes, so 48000 Hz gives 288000 bytes per second.
    f->WaveFormatEx.nBlockAlign = (WORD)(channels * bits / 8);
    f->WaveFormatEx.nAvgBytesPerSec = rate * f->WaveFormatEx.nBlockAlign;
    f->WaveFormatEx.cbSize = 0;
    f->DataFormat.SampleSize = f->WaveFormatEx.nBlockAlign;
    return STATUS_SUCCESS;
}

// KSPROPERTY_PIN_DATAINTERSECTION: the client's ranges in order, each against the pin's ranges in
// order, through the miniport's DataRangeIntersection.
NTSTATUS Intersect(PortBase *port, ULONG pinId, const KSMULTIPLE_ITEM *items, ULONG itemsLength, PVOID output,
                   ULONG outputLength, ULONG_PTR *information)
{
    const PCPIN_DESCRIPTOR *pin = port->PinDescriptor(pinId);
    if (!pin) return STATUS_INVALID_PARAMETER;
    // The list header must fit in the input, and its Size must cover the header without running
    // past the input's end.
    if (itemsLength < sizeof(KSMULTIPLE_ITEM) || items->Size < sizeof(KSMULTIPLE_ITEM) || items->Size > itemsLength)
        return STATUS_INVALID_BUFFER_SIZE;
    auto *p = reinterpret_cast<const UCHAR *>(items + 1);
    auto *end = reinterpret_cast<const UCHAR *>(items) + items->Size;
    for (ULONG i = 0; i < items->Count; ++i) {
        auto *client = reinterpret_cast<const KSDATARANGE *>(p);
        // Each client range is bounds-checked against end before any of its fields are trusted.
        if (end - p < (ptrdiff_t)sizeof(KSDATARANGE) || client->FormatSize < sizeof(KSDATARANGE) ||
            client->FormatSize > (ULONG)(end - p))
            return STATUS_INVALID_BUFFER_SIZE;
        // The next entry starts at the 8-aligned end of this one: FormatSize 0x44 moves on by
        // 0x48.
        p += Align8(client->FormatSize);
        // An attribute list that follows a flagged client range is skipped after its own bounds
        // check.
        if (client->Flags & KSDATARANGE_ATTRIBUTES) {
            auto *attrs = reinterpret_cast<const KSMULTIPLE_ITEM *>(p);
            if (end - p < (ptrdiff_t)sizeof(KSMULTIPLE_ITEM) || attrs->Size > (ULONG)(end - p))
                return STATUS_INVALID_BUFFER_SIZE;
            p += Align8(attrs->Size);
        }
        NTSTATUS result = STATUS_NO_MATCH;
        ks::ForEachRange(pin->KsPinDescriptor, [&](const KSDATARANGE *own, const KSATTRIBUTE_LIST *) {
            // Ranges whose type GUIDs differ are skipped before the miniport is asked.
            if (!ks::RangeMatchesRange(*client, *own)) return true;
            ULONG length = 0;
            NTSTATUS s = port->Miniport()->DataRangeIntersection(pinId, const_cast<PKSDATARANGE>(client),
                                                                 const_cast<PKSDATARANGE>(own), outputLength,
                                                                 outputLength ? output : nullptr, &length);
            // A miniport that answers STATUS_NOT_IMPLEMENTED gets the port's default intersection
            // for this pair of ranges.
            if (s == STATUS_NOT_IMPLEMENTED) s = DefaultIntersection(client, own, outputLength, output, &length);
            // A success or a buffer-size answer ends the whole request; any other status moves on
            // to the next pin range.
            if (NT_SUCCESS(s) || s == STATUS_BUFFER_OVERFLOW || s == STATUS_BUFFER_TOO_SMALL) {
                result = s;
                *information = (s == STATUS_BUFFER_TOO_SMALL) ? 0 : length;
                return false;
            }
            return true;  // no match with this range: try the next
        });
        // Client ranges are tried in their given order, and the first one that produces a result
        // decides the answer.
        if (result != STATUS_NO_MATCH) return result;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS WriteValue(PVOID output, ULONG outputLength, const void *value, ULONG size, ULONG_PTR *information)
{
    // CheckValueSize handles both the size query and a short buffer; the value is copied only once
    // the buffer has passed.
    NTSTATUS status = ks::CheckValueSize(outputLength, size, information);
    if (!NT_SUCCESS(status)) return status;
    memcpy(output, value, size);
    *information = size;
    return STATUS_SUCCESS;
}

// Pin names: the Name GUID, else the category, as its registered text when known.
std::u16string PinName(const KSPIN_DESCRIPTOR &pin)
{
    const GUID *g = pin.Name ? pin.Name : pin.Category;
    if (!g) return u"";
    struct Known {
        const GUID *guid;
        const char16_t *name;
    };
    static const Known known[] = {
        {&KSNODETYPE_SPEAKER, u"Speakers"},       {&KSNODETYPE_HEADPHONES, u"Headphones"},
        {&KSNODETYPE_MICROPHONE, u"Microphone"},  {&KSNODETYPE_LINE_CONNECTOR, u"Line"},
        {&KSNODETYPE_SPDIF_INTERFACE, u"SPDIF Interface"}, {&KSCATEGORY_AUDIO, u"Audio"},
        {&KSNODETYPE_DIGITAL_AUDIO_INTERFACE, u"Digital Audio Interface"},
        {&KSNODETYPE_SYNTHESIZER, u"Synthesizer"},
    };
    for (auto &k : known)
        if (IsEqualGUID(*k.guid, *g)) return k.name;
    // The braced GUID text is 38 characters plus the terminator, which fits in 40.
    WCHAR text[40];
    swprintf_s(text, 40, u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g->Data1, g->Data2, g->Data3,
               g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6],
               g->Data4[7]);
    return text;
}

}  // namespace

NTSTATUS PortBase::FilterProperty(FilterContext *filter, PIRP irp, const KSPROPERTY *property, ULONG inputLength,
                                  PVOID output, ULONG outputLength, ULONG_PTR *information)
{
    // The whole request runs under control_, so it is serialised with power changes and with other
    // property requests on this port.
    ControlGuard g(control_);
    *information = 0;
    if (!miniport_ || !descriptor_) return STATUS_DEVICE_NOT_READY;
    const PCFILTER_DESCRIPTOR &d = *descriptor_;
    bool get = (property->Flags & KSPROPERTY_TYPE_GET) != 0;
    bool basic = (property->Flags & KSPROPERTY_TYPE_BASICSUPPORT) != 0;

    // KSPROPERTY_PIN_CTYPES needs only a KSPROPERTY; every other pin property needs a KSP_PIN to
    // name the pin factory.
    if (!(property->Flags & KSPROPERTY_TYPE_TOPOLOGY) && IsEqualGUID(property->Set, KSPROPSETID_Pin)) {
        if (property->Id == KSPROPERTY_PIN_CTYPES) {
            if (!get) return STATUS_INVALID_DEVICE_REQUEST;
            ULONG count = d.PinCount;
            return WriteValue(output, outputLength, &count, sizeof(count), information);
        }
        if (inputLength < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
        auto *request = reinterpret_cast<const KSP_PIN *>(property);
        const PCPIN_DESCRIPTOR *pin = PinDescriptor(request->PinId);
        if (!pin) return STATUS_INVALID_PARAMETER;
        const KSPIN_DESCRIPTOR &k = pin->KsPinDescriptor;
        if (property->Id == KSPROPERTY_PIN_DATAINTERSECTION) {
            if (!get) return STATUS_INVALID_DEVICE_REQUEST;
            // The multiple-item list follows the KSP_PIN directly, and its length is whatever
            // input remains.
            return Intersect(this, request->PinId, reinterpret_cast<const KSMULTIPLE_ITEM *>(request + 1),
                             inputLength - sizeof(KSP_PIN), output, outputLength, information);
        }
        // The remaining pin properties are read-only, so anything but a plain GET is refused.
        if (!get || (property->Flags & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_DEVICE_REQUEST;
        switch (property->Id) {
        case KSPROPERTY_PIN_CINSTANCES:
        case KSPROPERTY_PIN_GLOBALCINSTANCES: {
            KSPIN_CINSTANCES c;
            bool inFilter = property->Id == KSPROPERTY_PIN_CINSTANCES;
            c.PossibleCount = inFilter ? pin->MaxFilterInstanceCount : pin->MaxGlobalInstanceCount;
            // CINSTANCES counts in this filter instance and GLOBALCINSTANCES counts across the
            // port.
            c.CurrentCount = Instances(inFilter ? filter : nullptr, request->PinId);
            return WriteValue(output, outputLength, &c, sizeof(c), information);
        }
        case KSPROPERTY_PIN_NECESSARYINSTANCES: {
            ULONG n = pin->MinFilterInstanceCount;
            return WriteValue(output, outputLength, &n, sizeof(n), information);
        }
        case KSPROPERTY_PIN_DATAFLOW:
            return WriteValue(output, outputLength, &k.DataFlow, sizeof(k.DataFlow), information);
        case KSPROPERTY_PIN_COMMUNICATION:
            return WriteValue(output, outputLength, &k.Communication, sizeof(k.Communication), information);
        case KSPROPERTY_PIN_CATEGORY:
            if (!k.Category) return STATUS_NOT_FOUND;
            return WriteValue(output, outputLength, k.Category, sizeof(GUID), information);
        case KSPROPERTY_PIN_NAME: {
            std::u16string name = PinName(k);
            if (name.empty()) return STATUS_NOT_FOUND;
            // The size includes the terminator: "Line" takes 10 bytes.
            return WriteValue(output, outputLength, name.c_str(), (ULONG)((name.size() + 1) * sizeof(WCHAR)),
                              information);
        }
        case KSPROPERTY_PIN_DATARANGES:
        case KSPROPERTY_PIN_CONSTRAINEDDATARANGES: {
            ULONG size = ks::DataRangesSize(k);
            NTSTATUS status = ks::CheckValueSize(outputLength, size, information);
            if (!NT_SUCCESS(status)) return status;
            ks::WriteDataRanges(k, output);
            *information = size;
            return STATUS_SUCCESS;
        }
        case KSPROPERTY_PIN_INTERFACES:
        case KSPROPERTY_PIN_MEDIUMS: {
            bool interfaces = property->Id == KSPROPERTY_PIN_INTERFACES;
            ULONG count = interfaces ? k.InterfacesCount : k.MediumsCount;
            const KSIDENTIFIER *ids = interfaces ? k.Interfaces : k.Mediums;
            KSIDENTIFIER standard{};
            standard.Set = interfaces ? KSINTERFACESETID_Standard : KSMEDIUMSETID_Standard;
            // A pin that declares no interfaces or mediums answers with the one standard
            // identifier of the matching set, so the list is never empty.
            if (!count || !ids) {
                count = 1;
                ids = &standard;
            }
            ULONG size = sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSIDENTIFIER);
            NTSTATUS status = ks::CheckValueSize(outputLength, size, information);
            if (!NT_SUCCESS(status)) return status;
            auto *item = static_cast<KSMULTIPLE_ITEM *>(output);
            item->Size = size;
            item->Count = count;
            memcpy(item + 1, ids, count * sizeof(KSIDENTIFIER));
            *information = size;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_NOT_FOUND;
        }
    }

    if (!(property->Flags & KSPROPERTY_TYPE_TOPOLOGY) && IsEqualGUID(property->Set, KSPROPSETID_Topology)) {
        if (!get) return STATUS_INVALID_DEVICE_REQUEST;
        const void *src = nullptr;
        ULONG count = 0, itemSize = 0;
        std::vector<GUID> nodeTypes;
        switch (property->Id) {
        case KSPROPERTY_TOPOLOGY_CATEGORIES:
            // Categories may be null with a count of 0, and then the answer is an empty list.
            src = Categories(&count), itemSize = sizeof(GUID);
            break;
        case KSPROPERTY_TOPOLOGY_NODES:
            for (ULONG i = 0; i < d.NodeCount; ++i) {
                const PCNODE_DESCRIPTOR *n = NodeDescriptor(i);
                // A node without a type gives GUID_NULL, so the list keeps exactly one entry per
                // node id.
                nodeTypes.push_back(n && n->Type ? *n->Type : GUID_NULL);
            }
            src = nodeTypes.data(), count = d.NodeCount, itemSize = sizeof(GUID);
            break;
        case KSPROPERTY_TOPOLOGY_CONNECTIONS:
            src = d.Connections, count = d.ConnectionCount, itemSize = sizeof(PCCONNECTION_DESCRIPTOR);
            break;
        default:
            return STATUS_NOT_FOUND;
        }
        ULONG size = sizeof(KSMULTIPLE_ITEM) + count * itemSize;
        NTSTATUS status = ks::CheckValueSize(outputLength, size, information);
        if (!NT_SUCCESS(status)) return status;
        auto *item = static_cast<KSMULTIPLE_ITEM *>(output);
        item->Size = size;
        item->Count = count;
        // The copy is skipped on a count of 0 because src may then be null.
        if (count) memcpy(item + 1, src, (size_t)count * itemSize);
        *information = size;
        return STATUS_SUCCESS;
    }

    // Basic-support requests for signal-processing modes are not answered here and go to the
    // automation tables below.
    if (!(property->Flags & KSPROPERTY_TYPE_TOPOLOGY) && IsEqualGUID(property->Set, KSPROPSETID_AudioSignalProcessing) &&
        property->Id == KSPROPERTY_AUDIOSIGNALPROCESSING_MODES && !basic) {
        if (inputLength < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
        ULONG pinId = reinterpret_cast<const KSP_PIN *>(property)->PinId;
        if (!PinDescriptor(pinId)) return STATUS_INVALID_PARAMETER;
        PVOID sp = nullptr;
        if (!NT_SUCCESS(miniport_->QueryInterface(IID_IMiniportAudioSignalProcessing, &sp)) || !sp)
            return STATUS_NOT_FOUND;
        auto *modes = static_cast<PMINIPORTAUDIOSIGNALPROCESSING>(sp);
        ULONG count = 0;
        // The first call only asks for the count, passing a null list; the second fills a vector
        // of that size.
        NTSTATUS status = modes->GetModes(pinId, nullptr, &count);
        std::vector<GUID> list(count);
        // A count of 0 skips the second call, and the answer is an empty list.
        if ((NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) && count)
            status = modes->GetModes(pinId, list.data(), &count);
        modes->Release();
        if (!NT_SUCCESS(status)) return status;
        ULONG size = sizeof(KSMULTIPLE_ITEM) + count * sizeof(GUID);
        status = ks::CheckValueSize(outputLength, size, information);
        if (!NT_SUCCESS(status)) return status;
        auto *item = static_cast<KSMULTIPLE_ITEM *>(output);
        item->Size = size;
        item->Count = count;
        if (count) memcpy(item + 1, list.data(), count * sizeof(GUID));
        *information = size;
        return STATUS_SUCCESS;
    }

    // The filter's own automation table, or a node's; a pin-factory request (KSP_PIN) the filter
    // does not answer goes to that pin's table.
    NTSTATUS status = AutomationProperty(irp, nullptr, d.AutomationTable, property, inputLength, output,
                                         outputLength, information);
    // A pin request the filter and node tables do not know, with input large enough for a KSP_PIN,
    // is tried once more on that pin factory's own table.
    if (status == STATUS_NOT_FOUND && !(property->Flags & KSPROPERTY_TYPE_TOPOLOGY) &&
        inputLength >= sizeof(KSP_PIN)) {
        const PCPIN_DESCRIPTOR *pin = PinDescriptor(reinterpret_cast<const KSP_PIN *>(property)->PinId);
        if (pin && pin->AutomationTable)
            status = ks::DispatchAutomation(pin->AutomationTable, miniportUnknown_, nullptr, ULONG(-1), irp, property,
                                            inputLength, output, outputLength, information);
    }
    return status;
}

// ---- pin creation requests ----
NTSTATUS ParsePinCreate(const void *name, size_t bytes, KSPIN_CONNECT *connect, std::vector<ULONGLONG> *format)
{
    if (!name) return STATUS_INVALID_PARAMETER;
    auto *p = static_cast<const UCHAR *>(name);
    auto *end = p + bytes;
    // One backslash is skipped as a UTF-16 character, its bytes being '\\' and then 0 in
    // little-endian order.
    auto skipSlash = [&] {
        if (end - p >= 2 && p[0] == '\\' && p[1] == 0) p += 2;
    };
    skipSlash();
    static const char16_t pinName[] = KSSTRING_Pin;
    // The length of the pin name in bytes, without its terminator.
    const size_t nameBytes = (sizeof(pinName) - sizeof(char16_t));
    if ((size_t)(end - p) < nameBytes) return STATUS_OBJECT_NAME_INVALID;
    // The name is copied into an aligned, zeroed buffer before the case-insensitive compare, since
    // it may sit at any byte offset.
    WCHAR text[sizeof(pinName) / sizeof(char16_t)] = {};
    memcpy(text, p, nameBytes);
    if (_wcsnicmp(text, pinName, nameBytes / 2) != 0) return STATUS_OBJECT_NAME_INVALID;
    p += nameBytes;
    skipSlash();
    // At least a KSPIN_CONNECT and a data format header must follow the name.
    if ((size_t)(end - p) < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_BUFFER_SIZE;
    // The binary part may sit at any alignment inside the name: copy it out.
    memcpy(connect, p, sizeof(KSPIN_CONNECT));
    p += sizeof(KSPIN_CONNECT);
    KSDATAFORMAT header;
    memcpy(&header, p, sizeof(header));
    // FormatSize must cover the header and stay within the bytes left; any bytes after the format
    // are ignored.
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > (ULONG)(end - p))
        return STATUS_INVALID_BUFFER_SIZE;
    // The format is rounded up to ULONGLONGs so callers can cast it to aligned structures:
    // FormatSize 0x52 takes 11 entries.
    format->assign((header.FormatSize + 7) / 8, 0);
    memcpy(format->data(), p, header.FormatSize);
    return STATUS_SUCCESS;
}

bool StartsWithPinName(std::u16string_view name)
{
    static const char16_t pinName[] = KSSTRING_Pin;
    size_t n = sizeof(pinName) / sizeof(char16_t) - 1;
    while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
    if (name.size() < n) return false;
    WCHAR text[sizeof(pinName) / sizeof(char16_t)] = {};
    memcpy(text, name.data(), n * sizeof(WCHAR));
    // Only the prefix is compared, so any text after the pin name is accepted.
    return _wcsnicmp(text, pinName, n) == 0;
}

}  // namespace standin::pc
