// The WaveRT port: its pins (stream state, cyclic buffer, notification events, position) and the
// port stream through which miniports allocate and map the buffer's pages.
#include <algorithm>

#include "portcls/pcinternal.h"

namespace standin::pc {

// Declared up front so that CPortWaveRT::UnregisterSubdevice can reach the namespace-level
// function through the pc:: qualifier despite the name clash.
NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PortBase *port);

namespace {

class ControlGuard {
public:
    // The wait has no timeout and is non-alertable, so construction blocks until the mutex is
    // free; the destructor releases it on every exit path of the scope.
    explicit ControlGuard(KMUTEX &m) : m_(m) { KeWaitForSingleObject(&m_, Executive, KernelMode, FALSE, nullptr); }
    ~ControlGuard() { KeReleaseMutex(&m_, FALSE); }

private:
    KMUTEX &m_;
};

// Raised by every port stream constructor and lowered by its destructor; LiveWaveRTStreams reads
// it.
std::atomic<int64_t> g_liveStreams{0};

// ---- the port's side of a stream ----
class CPortWaveRTStream : public CUnknown, public IPortWaveRTStream {
public:
    explicit CPortWaveRTStream(PUNKNOWN outer) : CUnknown(outer) { g_liveStreams++; }
    // Each leftover record is unmapped if it still has a kernel mapping, then its pages and the
    // MDL structure itself are freed. This runs without lock_, once the last reference is gone.
    ~CPortWaveRTStream() override
    {
        // Pages a miniport left behind go with the stream.
        for (auto &a : allocations_) {
            if (a.va) MmUnmapLockedPages(a.va, a.mdl);
            MmFreePagesFromMdl(a.mdl);
            ExFreePool(a.mdl);
        }
        g_liveStreams--;
    }
    DECLARE_STD_UNKNOWN();

    // Pages may come from anywhere at or below HighAddress, with no skip stride. The MDL is
    // recorded so that the destructor can free it and MappingOf can later report its kernel
    // mapping.
    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override
    {
        PHYSICAL_ADDRESS low{}, skip{};
        PMDL mdl = MmAllocatePagesForMdl(low, HighAddress, skip, TotalBytes);
        if (mdl) {
            std::lock_guard<std::mutex> g(lock_);
            allocations_.push_back({mdl, nullptr});
        }
        return mdl;
    }
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                      SIZE_T TotalBytes) override
    {
        PHYSICAL_ADDRESS skip{};
        // Unlike AllocatePagesForMdl, this version honours LowAddress, asks for cached memory and
        // requires the pages to come in physically contiguous chunks.
        PMDL mdl = MmAllocatePagesForMdlEx(LowAddress, HighAddress, skip, TotalBytes, MmCached,
                                           MM_ALLOCATE_REQUIRE_CONTIGUOUS_CHUNKS);
        if (mdl) {
            std::lock_guard<std::mutex> g(lock_);
            allocations_.push_back({mdl, nullptr});
        }
        return mdl;
    }
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) override
    {
        if (!MemoryDescriptorList) return nullptr;
        // The mapping is stored on the matching record so that the pin's buffer request can find
        // the kernel address through MappingOf without the miniport handing it back.
        PVOID va = MmMapLockedPagesSpecifyCache(MemoryDescriptorList, KernelMode, CacheType, nullptr, FALSE,
                                                NormalPagePriority);
        if (va) {
            std::lock_guard<std::mutex> g(lock_);
            for (auto &a : allocations_)
                if (a.mdl == MemoryDescriptorList) a.va = va;
        }
        return va;
    }
    STDMETHODIMP_(void) UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) override
    {
        if (!BaseAddress || !MemoryDescriptorList) return;
        {
            // The record is cleared before the unmap so that the destructor will not unmap the
            // same view a second time.
            std::lock_guard<std::mutex> g(lock_);
            for (auto &a : allocations_)
                if (a.mdl == MemoryDescriptorList) a.va = nullptr;
        }
        MmUnmapLockedPages(BaseAddress, MemoryDescriptorList);
    }
    STDMETHODIMP_(void) FreePagesFromMdl(PMDL MemoryDescriptorList) override
    {
        if (!MemoryDescriptorList) return;
        {
            // The record is removed under the lock, and the pages are freed after the lock is
            // released; an MDL this stream never allocated is left alone.
            std::lock_guard<std::mutex> g(lock_);
            auto it = std::find_if(allocations_.begin(), allocations_.end(),
                                   [&](const Allocation &a) { return a.mdl == MemoryDescriptorList; });
            if (it == allocations_.end()) return;  // not ours: refusing beats freeing twice
            allocations_.erase(it);
        }
        MmFreePagesFromMdl(MemoryDescriptorList);
        ExFreePool(MemoryDescriptorList);
    }
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL MemoryDescriptorList) override
    {
        if (!MemoryDescriptorList) return 0;
        // Counts the pages spanned by the MDL's start address and length. For example, with
        // 4096-byte pages, a start 0x100 into a page and 4096 bytes reaches offset 0x1100, which
        // spans 2 pages.
        return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(MemoryDescriptorList),
                                              MmGetMdlByteCount(MemoryDescriptorList));
    }
    STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) override
    {
        PHYSICAL_ADDRESS pa{};
        // A null MDL or an index past the page count gives physical address 0. Otherwise the page
        // frame number at Index is shifted by the page shift to give that page's base address.
        if (MemoryDescriptorList && Index < GetPhysicalPagesCount(MemoryDescriptorList))
            pa.QuadPart = (LONGLONG)(MmGetMdlPfnArray(MemoryDescriptorList)[Index] << PAGE_SHIFT);
        return pa;
    }

    // The mapping of the buffer a miniport returned, for the client.
    PVOID MappingOf(PMDL mdl)
    {
        // Returns null if the MDL was never allocated through this stream or was never mapped.
        std::lock_guard<std::mutex> g(lock_);
        for (auto &a : allocations_)
            if (a.mdl == mdl) return a.va;
        return nullptr;
    }

private:
    // One record per MDL allocated through this stream; va is its kernel mapping, or null while
    // unmapped.
    struct Allocation {
        PMDL mdl;
        PVOID va;
    };
    std::mutex lock_;
    std::vector<Allocation> allocations_;
};

// Both IUnknown and IPortWaveRTStream hand out the same interface pointer with a reference added.
// Any other IID nulls the output and fails.
NTSTATUS CPortWaveRTStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IPortWaveRTStream)) {
        *Interface = static_cast<IPortWaveRTStream *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class CPortWaveRT;

// ---- a pin of the WaveRT filter ----
class WaveRTPin : public FileContext {
public:
    // The pin holds references on its port and filter until Destroy, so both outlive the pin's own
    // memory. The mutex starts free.
    WaveRTPin(PortBase *port, FilterContext *filter, ULONG pinId, bool capture)
        : port_(port), filter_(filter), pinId_(pinId), capture_(capture)
    {
        port_->AddRef();
        filter_->AddRef();
        KeInitializeMutex(&lock_, 0);
    }
    bool IsPin() const override { return true; }

    NTSTATUS Create(const KSDATAFORMAT *format)
    {
        // The format is copied into 8-byte units, rounded up, which keeps the copy 8-byte aligned.
        // For example, FormatSize 68 gives 9 units, or 72 bytes, and only the first 68 are copied.
        format_.assign((format->FormatSize + 7) / 8, 0);
        memcpy(format_.data(), format, format->FormatSize);
        portStream_ = new (NonPagedPoolNx, kTagStream) CPortWaveRTStream(nullptr);
        if (!portStream_) return STATUS_INSUFFICIENT_RESOURCES;
        // CUnknown starts counting at zero, so this reference is the pin's own; Close drops it,
        // even when Create fails after this point.
        portStream_->AddRef();
        auto *miniport = static_cast<PMINIPORTWAVERT>(port_->Miniport());
        PMINIPORTWAVERTSTREAM stream = nullptr;
        NTSTATUS status = miniport->NewStream(&stream, portStream_, pinId_, capture_ ? TRUE : FALSE,
                                              reinterpret_cast<PKSDATAFORMAT>(format_.data()));
        // On failure stream_ stays null. CreatePin then calls Close, which skips the miniport
        // teardown but still releases portStream_.
        if (!NT_SUCCESS(status)) return status;
        if (!stream) return STATUS_UNSUCCESSFUL;
        stream_ = stream;
        PVOID p = nullptr;
        // Both interfaces are optional. Without notify_, the buffer-with-notification and event
        // properties are refused. Without power_, power changes only pause and resume the stream.
        if (NT_SUCCESS(stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification, &p)) && p)
            notify_ = static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(p);
        p = nullptr;
        if (NT_SUCCESS(stream_->QueryInterface(IID_IPowerNotify, &p)) && p) power_ = static_cast<PPOWERNOTIFY>(p);
        return STATUS_SUCCESS;
    }

    // Only KS property requests are handled. Buffers are captured before the pin mutex is taken,
    // and the property runs under that mutex, so it cannot interleave with Close or power changes
    // on the same pin.
    NTSTATUS DeviceControl(PIRP irp, PIO_STACK_LOCATION stack) override
    {
        if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KS_PROPERTY)
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        KsRequestBuffers buffers;
        NTSTATUS status = buffers.Capture(irp, stack);
        if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
        ULONG inputLength = buffers.InputLength();
        auto *property = static_cast<const KSPROPERTY *>(buffers.Input());
        if (!property || inputLength < sizeof(KSPROPERTY)) return CompleteIrp(irp, STATUS_INVALID_BUFFER_SIZE, 0);
        ULONG_PTR information = 0;
        {
            ControlGuard g(lock_);
            // Once Close has run, stream_ and the other miniport pointers are null, so requests
            // are refused instead of reaching Property.
            if (closed_) {
                status = STATUS_DEVICE_NOT_READY;
            } else {
                status = Property(irp, property, inputLength, buffers.Output(), buffers.OutputLength(), &information);
            }
        }
        status = buffers.Finish(status, &information);
        return CompleteIrp(irp, status, information);
    }

    // Runs only the client unmap; the buffer itself stays allocated, and FreeBuffer later sees
    // userMapping_ as null and skips the unmap.
    void Cleanup() override
    {
        // The client's view of the buffer goes while its process is current; the buffer itself
        // stays for the driver until the pin closes.
        ControlGuard g(lock_);
        UnmapFromClient();
    }

    void Close() override
    {
        ControlGuard g(lock_);
        // Set first, under the mutex, so any request that waited on the lock sees the pin as
        // closed.
        closed_ = true;
        if (stream_) {
            // Down to STOP one step at a time; then the buffer and the events go.
            StepState(&state_, KSSTATE_STOP, [&](KSSTATE s) {
                NTSTATUS st = stream_->SetState(s);
                return NT_SUCCESS(st) ? st : STATUS_SUCCESS;  // closing goes on regardless
            });
            // Events and the buffer are released before notify_ and stream_, because both steps
            // call through those interfaces.
            UnregisterAllEvents();
            FreeBuffer();
            if (power_) power_->Release();
            if (notify_) notify_->Release();
            power_ = nullptr;
            notify_ = nullptr;
            stream_->Release();
            stream_ = nullptr;
        }
        if (portStream_) portStream_->Release();
        portStream_ = nullptr;
        // counted_ keeps the instance count from being dropped twice; CreatePin sets it only after
        // AdmitPin has counted the pin.
        if (counted_) port_->RemoveInstance(filter_, pinId_);
        counted_ = false;
        port_->RemovePin(this);
    }

    void PowerDown(POWER_STATE state) override
    {
        ControlGuard g(lock_);
        if (!stream_) return;
        // Only a running stream is paused, and the flag records that the pause came from power. A
        // stream that was already paused or stopped stays as it is.
        if (state_ == KSSTATE_RUN && NT_SUCCESS(stream_->SetState(KSSTATE_PAUSE))) {
            state_ = KSSTATE_PAUSE;
            pausedForPower_ = true;
        }
        if (power_) power_->PowerChangeNotify(state);
    }

    void PowerUp(POWER_STATE state) override
    {
        ControlGuard g(lock_);
        if (!stream_) return;
        // The miniport hears about the new power state before the stream is set running again; the
        // flag is cleared even if resuming fails.
        if (power_) power_->PowerChangeNotify(state);
        if (pausedForPower_ && state_ == KSSTATE_PAUSE && NT_SUCCESS(stream_->SetState(KSSTATE_RUN)))
            state_ = KSSTATE_RUN;
        pausedForPower_ = false;
    }

    void MarkCounted() { counted_ = true; }

protected:
    // The port and filter pointers are copied before the pin's memory is freed. They are released
    // afterwards, so both stay valid until the pin is gone.
    void Destroy() override
    {
        PortBase *port = port_;
        FilterContext *filter = filter_;
        PoolDelete(this);
        filter->Release();
        port->Release();
    }

private:
    // An event object whose reference the pin holds from registration until unregistration or
    // Close, plus the handle it came from.
    struct Registered {
        PKEVENT event;
        HANDLE handle;
    };

    NTSTATUS Property(PIRP irp, const KSPROPERTY *property, ULONG inputLength, PVOID output, ULONG outputLength,
                      ULONG_PTR *information)
    {
        ULONG flags = property->Flags;
        bool get = flags & KSPROPERTY_TYPE_GET, set = flags & KSPROPERTY_TYPE_SET;
        bool topology = flags & KSPROPERTY_TYPE_TOPOLOGY;
        // Topology and basic-support requests skip the pin's own handling and go straight to the
        // automation table below.
        if (!topology && !(flags & KSPROPERTY_TYPE_BASICSUPPORT)) {
            if (IsEqualGUID(property->Set, KSPROPSETID_Connection)) {
                if (property->Id == KSPROPERTY_CONNECTION_STATE) {
                    // For both get and set, the state value travels in the output buffer. If a
                    // request carries both flags, get wins.
                    NTSTATUS status = ks::CheckValueSize(outputLength, sizeof(KSSTATE), information);
                    if (!NT_SUCCESS(status)) return status;
                    if (get) {
                        *static_cast<KSSTATE *>(output) = state_;
                        *information = sizeof(KSSTATE);
                        return STATUS_SUCCESS;
                    }
                    if (!set) return STATUS_INVALID_DEVICE_REQUEST;
                    KSSTATE target = *static_cast<KSSTATE *>(output);
                    // Only STOP through RUN are accepted. Clearing pausedForPower_ means a state
                    // the client sets during a power-down is not undone by PowerUp.
                    if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
                    pausedForPower_ = false;
                    *information = 0;
                    return StepState(&state_, target, [&](KSSTATE s) { return stream_->SetState(s); });
                }
                if (property->Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
                    auto *current = reinterpret_cast<const KSDATAFORMAT *>(format_.data());
                    if (get) {
                        // Get copies the stored format, so the output buffer must hold its full
                        // FormatSize.
                        NTSTATUS status = ks::CheckValueSize(outputLength, current->FormatSize, information);
                        if (!NT_SUCCESS(status)) return status;
                        memcpy(output, current, current->FormatSize);
                        *information = current->FormatSize;
                        return STATUS_SUCCESS;
                    }
                    if (!set || outputLength < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
                    auto *wanted = static_cast<KSDATAFORMAT *>(output);
                    // FormatSize must fit in the supplied buffer, because both SetFormat and the
                    // copy below read that many bytes.
                    if (wanted->FormatSize > outputLength) return STATUS_INVALID_BUFFER_SIZE;
                    NTSTATUS status = stream_->SetFormat(wanted);
                    // The stored copy changes only if the miniport accepts the format, so after a
                    // failed set a get still reports the old one.
                    if (NT_SUCCESS(status)) {
                        format_.assign((wanted->FormatSize + 7) / 8, 0);
                        memcpy(format_.data(), wanted, wanted->FormatSize);
                    }
                    return status;
                }
            }
            if (IsEqualGUID(property->Set, KSPROPSETID_DrmAudioStream) &&
                property->Id == KSPROPERTY_DRMAUDIOSTREAM_CONTENTID)
                return ContentId(set, output, outputLength, information);
            if (IsEqualGUID(property->Set, KSPROPSETID_RtAudio)) return RtAudio(property, inputLength, output,
                                                                                 outputLength, irp, information);
            if (IsEqualGUID(property->Set, KSPROPSETID_Audio) && property->Id == KSPROPERTY_AUDIO_POSITION) {
                if (!get) return STATUS_INVALID_DEVICE_REQUEST;
                NTSTATUS status = ks::CheckValueSize(outputLength, sizeof(KSAUDIO_POSITION), information);
                if (!NT_SUCCESS(status)) return status;
                KSAUDIO_POSITION position{};
                status = stream_->GetPosition(&position);
                if (!NT_SUCCESS(status)) return status;
                memcpy(output, &position, sizeof(position));
                *information = sizeof(position);
                return STATUS_SUCCESS;
            }
        }
        // Everything not matched above, including other connection properties, goes to the port's
        // automation handling with the pin's table, or with null if the pin has no descriptor.
        const PCPIN_DESCRIPTOR *pin = port_->PinDescriptor(pinId_);
        NTSTATUS status = port_->AutomationProperty(irp, stream_, pin ? pin->AutomationTable : nullptr, property,
                                                    inputLength, output, outputLength, information);
        return status;
    }

    // The content id and its rights reach the stream, if it takes them (IDrmAudioStream).
    NTSTATUS ContentId(bool set, PVOID value, ULONG valueLength, ULONG_PTR *information)
    {
        *information = 0;
        // Set-only. The request is copied out before use, and the queried DRM interface is
        // released once SetContentId returns.
        if (!set) return STATUS_INVALID_DEVICE_REQUEST;
        if (!value || valueLength < sizeof(KSDRMAUDIOSTREAM_CONTENTID)) return STATUS_BUFFER_TOO_SMALL;
        KSDRMAUDIOSTREAM_CONTENTID id;
        memcpy(&id, value, sizeof(id));
        PVOID p = nullptr;
        // A stream that does not expose IDrmAudioStream gets STATUS_NOT_IMPLEMENTED, not a silent
        // success.
        if (!NT_SUCCESS(stream_->QueryInterface(IID_IDrmAudioStream, &p)) || !p) return STATUS_NOT_IMPLEMENTED;
        auto *drm = static_cast<PDRMAUDIOSTREAM>(p);
        NTSTATUS status = drm->SetContentId(id.ContentId, &id.DrmRights);
        drm->Release();
        return status;
    }

    NTSTATUS RtAudio(const KSPROPERTY *property, ULONG inputLength, PVOID output, ULONG outputLength, PIRP irp,
                     ULONG_PTR *information)
    {
        switch (property->Id) {
        case KSPROPERTY_RTAUDIO_BUFFER:
        case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION: {
            bool withNotification = property->Id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION;
            ULONG need = withNotification ? sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION)
                                          : sizeof(KSRTAUDIO_BUFFER_PROPERTY);
            // The input must cover the request structure of the variant asked for. Only the
            // notification variant reads NotificationCount, and that variant checked the larger
            // size.
            if (inputLength < need) return STATUS_INVALID_BUFFER_SIZE;
            NTSTATUS status = ks::CheckValueSize(outputLength, sizeof(KSRTAUDIO_BUFFER), information);
            if (!NT_SUCCESS(status)) return status;
            if (withNotification && !notify_) return STATUS_NOT_SUPPORTED;
            // A buffer can only be set up while stopped. Any earlier buffer is returned first, so
            // a pin holds at most one.
            if (state_ != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
            FreeBuffer();
            auto *request = reinterpret_cast<const KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION *>(property);
            PMDL mdl = nullptr;
            ULONG actual = 0, offset = 0;
            MEMORY_CACHING_TYPE cache = MmCached;
            if (withNotification) {
                status = notify_->AllocateBufferWithNotification(request->NotificationCount,
                                                                 request->RequestedBufferSize, &mdl, &actual,
                                                                 &offset, &cache);
            } else {
                status = stream_->AllocateAudioBuffer(request->RequestedBufferSize, &mdl, &actual, &offset, &cache);
            }
            if (!NT_SUCCESS(status)) return status;
            // The kernel address comes from the port stream's records, so it is found only if the
            // miniport mapped the pages through MapAllocatedPages.
            PVOID va = portStream_->MappingOf(mdl);
            // The buffer must fit after the offset inside the MDL. For example, with an 8192-byte
            // MDL and offset 4096, actual 6000 is refused. The min stops an offset past the end
            // from wrapping the subtraction: offset 9000 leaves 0, so any size is refused.
            if (!mdl || !va || actual == 0 || actual > MmGetMdlByteCount(mdl) - std::min(offset, MmGetMdlByteCount(mdl))) {
                // The miniport reported more than it mapped: refuse rather than hand out a short buffer.
                bufferMdl_ = mdl;
                bufferSize_ = actual;
                bufferWithNotification_ = withNotification;
                FreeBuffer();
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            bufferMdl_ = mdl;
            bufferSize_ = actual;
            bufferWithNotification_ = withNotification;
            PVOID address = va;
            // Kernel-mode requestors get the kernel mapping directly; user-mode ones get a user
            // view with the miniport's cache type, which FreeBuffer or Cleanup removes.
            if (irp->RequestorMode == UserMode) {
                // The client is a process: it gets a view of the pages in its own address space,
                // which goes with the buffer (at the latest when the pin's last handle closes).
                address = MmMapLockedPagesSpecifyCache(mdl, UserMode, cache, nullptr, FALSE, NormalPagePriority);
                if (!address) {
                    FreeBuffer();
                    return STATUS_INSUFFICIENT_RESOURCES;
                }
                userMapping_ = address;
            }
            KSRTAUDIO_BUFFER answer{};
            // The address returned points at the start of the audio data, offset bytes into the
            // mapping.
            answer.BufferAddress = static_cast<PUCHAR>(address) + offset;
            answer.ActualBufferSize = actual;
            answer.CallMemoryBarrier = FALSE;
            memcpy(output, &answer, sizeof(answer));
            *information = sizeof(answer);
            return STATUS_SUCCESS;
        }
        case KSPROPERTY_RTAUDIO_HWLATENCY: {
            NTSTATUS status = ks::CheckValueSize(outputLength, sizeof(KSRTAUDIO_HWLATENCY), information);
            if (!NT_SUCCESS(status)) return status;
            KSRTAUDIO_HWLATENCY latency{};
            // The structure is zero-initialised, so any field the miniport leaves unset is
            // reported as 0.
            stream_->GetHWLatency(&latency);
            memcpy(output, &latency, sizeof(latency));
            *information = sizeof(latency);
            return STATUS_SUCCESS;
        }
        case KSPROPERTY_RTAUDIO_POSITIONREGISTER:
        case KSPROPERTY_RTAUDIO_CLOCKREGISTER: {
            if (inputLength < sizeof(KSRTAUDIO_HWREGISTER_PROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
            NTSTATUS status = ks::CheckValueSize(outputLength, sizeof(KSRTAUDIO_HWREGISTER), information);
            if (!NT_SUCCESS(status)) return status;
            KSRTAUDIO_HWREGISTER reg{};
            // Both register properties share the size checks and differ only in the miniport call
            // made.
            status = property->Id == KSPROPERTY_RTAUDIO_POSITIONREGISTER ? stream_->GetPositionRegister(&reg)
                                                                         : stream_->GetClockRegister(&reg);
            if (!NT_SUCCESS(status)) return status;
            memcpy(output, &reg, sizeof(reg));
            *information = sizeof(reg);
            return STATUS_SUCCESS;
        }
        case KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT: {
            NTSTATUS status = ks::CheckValueSize(outputLength, sizeof(BOOL), information);
            if (!NT_SUCCESS(status)) return status;
            *static_cast<BOOL *>(output) = notify_ ? TRUE : FALSE;
            *information = sizeof(BOOL);
            return STATUS_SUCCESS;
        }
        case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
        case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT: {
            if (inputLength < sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
            if (!notify_) return STATUS_NOT_SUPPORTED;
            HANDLE handle = reinterpret_cast<const KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY *>(property)->NotificationEvent;
            PVOID object = nullptr;
            // The handle is referenced with the requestor's mode, so a user-mode handle is checked
            // against the caller's own access.
            NTSTATUS status = ObReferenceObjectByHandle(handle, SYNCHRONIZE | 0x0002 /* EVENT_MODIFY_STATE */,
                                                        nullptr, irp->RequestorMode, &object, nullptr);
            if (!NT_SUCCESS(status)) return status;
            auto *event = static_cast<PKEVENT>(object);
            UCHAR type = event->Header.Type;
            if (type != EventNotificationObject && type != EventSynchronizationObject) {
                ObDereferenceObject(object);
                return STATUS_OBJECT_TYPE_MISMATCH;
            }
            if (property->Id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT) {
                status = notify_->RegisterNotificationEvent(event);
                if (!NT_SUCCESS(status)) {
                    ObDereferenceObject(object);
                    return status;
                }
                // Registering the same event twice adds two entries, each holding its own
                // reference.
                events_.push_back({event, handle});  // keeps the reference
                return STATUS_SUCCESS;
            }
            // The lookup reference is dropped at once; the match is by event object, so a
            // different handle to the same event still finds it, and the first matching entry is
            // removed.
            ObDereferenceObject(object);
            auto it = std::find_if(events_.begin(), events_.end(), [&](const Registered &r) { return r.event == event; });
            if (it == events_.end()) return STATUS_NOT_FOUND;
            status = notify_->UnregisterNotificationEvent(event);
            ObDereferenceObject(it->event);
            events_.erase(it);
            return status;
        }
        default:
            // Unknown RtAudio ids return STATUS_NOT_FOUND without reaching the automation table.
            return STATUS_NOT_FOUND;
        }
    }

    void UnregisterAllEvents()
    {
        // Every stored reference is dropped; the miniport is told only while notify_ is still set.
        for (auto &r : events_) {
            if (notify_) notify_->UnregisterNotificationEvent(r.event);
            ObDereferenceObject(r.event);
        }
        events_.clear();
    }

    void UnmapFromClient()
    {
        // userMapping_ is cleared whether or not a view existed, so calling this twice is
        // harmless.
        if (userMapping_ && bufferMdl_) MmUnmapLockedPages(userMapping_, bufferMdl_);
        userMapping_ = nullptr;
    }

    void FreeBuffer()
    {
        // Does nothing without a buffer. Otherwise the client view goes first, then the buffer is
        // returned through the interface that allocated it.
        if (!bufferMdl_) return;
        UnmapFromClient();
        if (bufferWithNotification_ && notify_) {
            notify_->FreeBufferWithNotification(bufferMdl_, bufferSize_);
        } else {
            stream_->FreeAudioBuffer(bufferMdl_, bufferSize_);
        }
        bufferMdl_ = nullptr;
        bufferSize_ = 0;
    }

    PortBase *port_;
    FilterContext *filter_;
    KMUTEX lock_;  // serialises this pin's requests, close and power changes (not other pins')
    ULONG pinId_;
    bool capture_;
    bool counted_ = false;
    bool closed_ = false;
    bool pausedForPower_ = false;
    // Held as 8-byte units so that the KSDATAFORMAT view of it is aligned.
    std::vector<ULONGLONG> format_;
    CPortWaveRTStream *portStream_ = nullptr;
    PMINIPORTWAVERTSTREAM stream_ = nullptr;
    PMINIPORTWAVERTSTREAMNOTIFICATION notify_ = nullptr;
    PPOWERNOTIFY power_ = nullptr;
    // The last state the stream reached; RtAudio buffer requests need it to be KSSTATE_STOP.
    KSSTATE state_ = KSSTATE_STOP;
    PMDL bufferMdl_ = nullptr;
    PVOID userMapping_ = nullptr;  // the client process's view of the buffer
    ULONG bufferSize_ = 0;
    bool bufferWithNotification_ = false;
    std::vector<Registered> events_;
};

// ---- the port ----
class CPortWaveRT : public PortBase, public IPortWaveRT, public IUnregisterSubdevice, public IDrmPort2 {
public:
    // The outer unknown goes to PortBase; NewPortWaveRT passes null.
    explicit CPortWaveRT(PUNKNOWN outer) : PortBase(outer) {}
    DECLARE_STD_UNKNOWN();

    const GUID *DefaultCategories(ULONG *count) override
    {
        // A static array, so the returned pointer stays valid; count is set to 4.
        static const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE, KSCATEGORY_REALTIME};
        *count = SIZEOF_ARRAY(categories);
        return categories;
    }

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override
    {
        UNREFERENCED_PARAMETER(Irp);
        // The IRP goes unused; common setup asks the miniport for IID_IMiniportWaveRT.
        return InitCommon(DeviceObject, UnknownMiniport, UnknownAdapter, ResourceList, IID_IMiniportWaveRT);
    }
    NTSTATUS InitMiniport(PUNKNOWN adapter, PRESOURCELIST resources) override
    {
        // The port passes itself to the miniport's Init, so the miniport can reach it later.
        return static_cast<PMINIPORTWAVERT>(miniport_)->Init(adapter, resources, this);
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                              PVOID PropertyBuffer, PULONG ResultLength) override
    {
        // The property is read from the PDO of the device that owns fdo_; with no device record,
        // it fails with STATUS_INVALID_DEVICE_STATE.
        PcDevice *dev = DeviceOf(fdo_);
        if (!dev) return STATUS_INVALID_DEVICE_STATE;
        return IoGetDeviceProperty(dev->pdo, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
    }
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY *, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                           PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override
    {
        // The unknown must expose IPcSubdevice; its port is unregistered, and the queried
        // reference is released afterwards whatever the result.
        if (!Unknown) return STATUS_INVALID_PARAMETER;
        IPcSubdevice *sub = nullptr;
        if (!NT_SUCCESS(Unknown->QueryInterface(IID_IPcSubdevice, (PVOID *)&sub)) || !sub)
            return STATUS_INVALID_PARAMETER;
        PortBase *port = sub->Port();
        NTSTATUS status = pc::UnregisterSubdevice(DeviceObject, port);
        sub->Release();
        return status;
    }

    // Content protection: the stand-in keeps no content ids of its own.
    STDMETHODIMP_(NTSTATUS) CreateContentMixed(PULONG, ULONG, PULONG pMixedContentId) override
    {
        // Reports mixed content id 0.
        if (pMixedContentId) *pMixedContentId = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DestroyContent(ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ForwardContentToFileObject(ULONG, PFILE_OBJECT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ForwardContentToInterface(ULONG, PUNKNOWN, ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetContentRights(ULONG, PDRMRIGHTS DrmRights) override
    {
        if (!DrmRights) return STATUS_INVALID_PARAMETER;
        // Rights are returned zeroed.
        RtlZeroMemory(DrmRights, sizeof(*DrmRights));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AddContentHandlers(ULONG, PVOID *, ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ForwardContentToDeviceObject(ULONG, PVOID, PCDRMFORWARD DrmForward) override
    {
        return DrmForward ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }

    NTSTATUS CreatePin(FilterContext *filter, PFILE_OBJECT file, const KSPIN_CONNECT *connect,
                       const KSDATAFORMAT *format, ULONG formatSize) override
    {
        // The port's control mutex holds admission, pin registration and stream creation together,
        // so pins of this port are created one at a time.
        ControlGuard g(control_);
        const KSPIN_DESCRIPTOR *descriptor = nullptr;
        NTSTATUS admitted = AdmitPin(filter, connect, format, formatSize, &descriptor);
        if (!NT_SUCCESS(admitted)) return admitted;
        const KSPIN_DESCRIPTOR &k = *descriptor;
        // A pin whose data flows out of the filter is a capture pin.
        auto *p = PoolNew<WaveRTPin>(kTagFile, this, filter, connect->PinId, k.DataFlow == KSPIN_DATAFLOW_OUT);
        if (!p) {
            // AdmitPin has already counted this instance, so a failed allocation must uncount it.
            RemoveInstance(filter, connect->PinId);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        p->MarkCounted();
        AddPin(p);
        NTSTATUS status = p->Create(format);
        if (!NT_SUCCESS(status)) {
            // Close undoes the instance count and the pin registration and drops the port stream;
            // Release then drops the creator's reference. FsContext is set only on success.
            p->Close();
            p->Release();
            return status;
        }
        file->FsContext = static_cast<FileContext *>(p);
        return STATUS_SUCCESS;
    }
};

NTSTATUS CPortWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    // IUnknown, IPort and IPortWaveRT share one pointer; the DRM IIDs share another. Every success
    // adds one reference, and any other IID nulls the output and fails.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IPort) ||
        IsEqualGUID(InterfaceId, IID_IPortWaveRT)) {
        *Interface = static_cast<IPortWaveRT *>(this);
    } else if (IsEqualGUID(InterfaceId, IID_IUnregisterSubdevice)) {
        *Interface = static_cast<IUnregisterSubdevice *>(this);
    } else if (IsEqualGUID(InterfaceId, IID_IDrmPort) || IsEqualGUID(InterfaceId, IID_IDrmPort2)) {
        *Interface = static_cast<IDrmPort2 *>(this);
    } else if (IsEqualGUID(InterfaceId, IID_IPcSubdevice)) {
        *Interface = static_cast<IPcSubdevice *>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NewPortWaveRT(PPORT *out)
{
    // The count starts at zero, so the AddRef below gives the caller the only reference; on
    // failure *out is left untouched.
    auto *port = new (NonPagedPoolNx, kTagPort) CPortWaveRT(nullptr);
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    *out = static_cast<IPortWaveRT *>(port);
    (*out)->AddRef();
    return STATUS_SUCCESS;
}

// A snapshot of the live port stream count, which may change right after it is read.
int64_t LiveWaveRTStreams() { return g_liveStreams.load(); }

}  // namespace standin::pc
