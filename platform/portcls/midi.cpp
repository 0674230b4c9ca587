// The MIDI port: pins that write bytes to the miniport's render streams and collect what its
// capture streams give when the port is serviced (Notify).
#include <algorithm>
#include <deque>

#include "portcls/pcinternal.h"

namespace standin::pc {

// Declared here so that CPortMidi::UnregisterSubdevice, whose member has the same name, can reach
// this function by qualifying the call with pc::.
NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PortBase *port);

namespace {

// Holds a kernel mutex for the lifetime of the guard. The constructor waits with no timeout, and
// the destructor releases the mutex, so every return path in the guarded scope gives it back.
class ControlGuard {
public:
    explicit ControlGuard(KMUTEX &m) : m_(m) { KeWaitForSingleObject(&m_, Executive, KernelMode, FALSE, nullptr); }
    ~ControlGuard() { KeReleaseMutex(&m_, FALSE); }

private:
    KMUTEX &m_;
};

// Caps how many captured bytes one pin may hold. Pull keeps reading the stream once the cap is
// reached but appends nothing. For example, with 65530 bytes queued and a 20-byte read, 6 bytes
// are kept and 14 are dropped.
constexpr size_t kCaptureQueueLimit = 65536;

// One opened MIDI pin. A pin with capture set only serves reads from its queue, and any other pin
// only serves writes to its stream.
class MidiPin : public FileContext {
public:
    // The references taken here on the port and the filter are dropped in Destroy, after the pin's
    // own memory is freed.
    MidiPin(PortBase *port, FilterContext *filter, ULONG pinId, bool capture)
        : port_(port), filter_(filter), pinId_(pinId), capture_(capture)
    {
        port_->AddRef();
        filter_->AddRef();
        KeInitializeMutex(&lock_, 0);
    }
    bool IsPin() const override { return true; }

    // The format is copied into 8-byte words, rounded up, so the miniport gets an aligned copy
    // that lives as long as the pin. For example, FormatSize 70 gives 9 words, which is 72 bytes.
    // Any service group the miniport returns is passed back through group for the caller to join.
    NTSTATUS Create(const KSDATAFORMAT *format, PSERVICEGROUP *group)
    {
        format_.assign((format->FormatSize + 7) / 8, 0);
        memcpy(format_.data(), format, format->FormatSize);
        auto *miniport = static_cast<PMINIPORTMIDI>(port_->Miniport());
        PMINIPORTMIDISTREAM stream = nullptr;
        NTSTATUS status = miniport->NewStream(&stream, nullptr, NonPagedPoolNx, pinId_, capture_ ? TRUE : FALSE,
                                              reinterpret_cast<PKSDATAFORMAT>(format_.data()), group);
        if (!NT_SUCCESS(status)) return status;
        // A success status with no stream is still treated as failure, so stream_ is set only when
        // the pin can really be used.
        if (!stream) return STATUS_UNSUCCESSFUL;
        stream_ = stream;
        return STATUS_SUCCESS;
    }

    // The request buffers are captured before the pin mutex is taken, and a capture failure
    // completes the IRP at once. The rest of the dispatch runs under lock_, and Finish sees the
    // final status and byte count before completion.
    NTSTATUS DeviceControl(PIRP irp, PIO_STACK_LOCATION stack) override
    {
        ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        KsRequestBuffers buffers;
        NTSTATUS status = buffers.Capture(irp, stack);
        if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
        ULONG inputLength = buffers.InputLength();
        ULONG outputLength = buffers.OutputLength();
        PVOID input = buffers.Input();
        PVOID output = buffers.Output();
        ULONG_PTR information = 0;
        ControlGuard g(lock_);
        // After Close, or when Create never produced a stream, every request on this pin is
        // refused.
        if (closed_ || !stream_) {
            status = STATUS_DEVICE_NOT_READY;
        } else if (code == IOCTL_KS_WRITE_STREAM) {
            // A null input buffer is treated as a zero-length write.
            status = WriteBytes(static_cast<const UCHAR *>(input), input ? inputLength : 0, &information);
        } else if (code == IOCTL_KS_READ_STREAM) {
            status = ReadBytes(static_cast<UCHAR *>(output), outputLength, &information);
        } else if (code == IOCTL_KS_PROPERTY) {
            auto *property = static_cast<const KSPROPERTY *>(input);
            if (!property || inputLength < sizeof(KSPROPERTY)) {
                status = STATUS_INVALID_BUFFER_SIZE;
            } else {
                status = Property(irp, property, inputLength, output, outputLength, &information);
            }
        } else {
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
        status = buffers.Finish(status, &information);
        return CompleteIrp(irp, status, information);
    }

    void Close() override
    {
        ControlGuard g(lock_);
        closed_ = true;
        if (stream_) {
            // The callback reports success whatever SetState returns, so closing continues to
            // release the stream even if the miniport rejects the change.
            StepState(&state_, KSSTATE_STOP, [&](KSSTATE s) {
                stream_->SetState(s);
                return STATUS_SUCCESS;
            });
            PMINIPORTMIDISTREAM stream;
            {
                // A service pass may be reading from it right now (at DISPATCH_LEVEL, without waiting).
                std::lock_guard<std::mutex> g(queueLock_);
                stream = stream_;
                stream_ = nullptr;
            }
            // The stream is released outside queueLock_. By then stream_ is already null, so a
            // later Pull finds nothing to read.
            stream->Release();
        }
        // counted_ makes sure the filter's instance count for this pin id is given back at most
        // once, and only if CreatePin recorded it.
        if (counted_) port_->RemoveInstance(filter_, pinId_);
        counted_ = false;
        port_->RemovePin(this);
    }

    // Called when the port is serviced: whatever the capture stream has is collected.
    void Pull()
    {
        // Render pins have nothing to collect.
        if (!capture_) return;
        std::lock_guard<std::mutex> g(queueLock_);
        if (!stream_ || closed_) return;
        UCHAR buffer[256];
        // Reads in chunks of up to 256 bytes until Read fails or returns nothing. got is clamped
        // in case the miniport reports more bytes than the buffer holds.
        for (;;) {
            ULONG got = 0;
            if (!NT_SUCCESS(stream_->Read(buffer, sizeof(buffer), &got)) || got == 0) break;
            got = std::min<ULONG>(got, sizeof(buffer));
            for (ULONG i = 0; i < got && queue_.size() < kCaptureQueueLimit; ++i) queue_.push_back(buffer[i]);
        }
    }

    void MarkCounted() { counted_ = true; }

protected:
    // The port and filter pointers are copied before PoolDelete frees the pin, because its members
    // cannot be read afterwards. The references are dropped last.
    void Destroy() override
    {
        PortBase *port = port_;
        FilterContext *filter = filter_;
        PoolDelete(this);
        filter->Release();
        port->Release();
    }

private:
    // Writes only on render pins in the RUN state, and keeps offering the remaining bytes until
    // all are taken or the miniport accepts none. For example, with 10 bytes, if Write takes 4 and
    // then 0, the call returns success with information 4. On an error, information still reports
    // the bytes already written.
    NTSTATUS WriteBytes(const UCHAR *data, ULONG length, ULONG_PTR *information)
    {
        if (capture_) return STATUS_INVALID_DEVICE_REQUEST;
        if (state_ != KSSTATE_RUN) return STATUS_INVALID_DEVICE_STATE;
        ULONG done = 0;
        while (done < length) {
            ULONG written = 0;
            NTSTATUS status = stream_->Write(const_cast<UCHAR *>(data + done), length - done, &written);
            if (!NT_SUCCESS(status)) {
                *information = done;
                return status;
            }
            if (written == 0) break;  // the miniport is full: the caller retries with the rest
            // Clamping to the bytes still offered keeps done from passing length, even if the
            // miniport reports more than it was given.
            done += std::min(written, length - done);
        }
        *information = done;
        return STATUS_SUCCESS;
    }

    // Hands out queued bytes in arrival order, up to length. An empty queue gives success with
    // zero bytes. queueLock_ is shared with Pull, which fills the queue during service passes.
    NTSTATUS ReadBytes(UCHAR *out, ULONG length, ULONG_PTR *information)
    {
        if (!capture_) return STATUS_INVALID_DEVICE_REQUEST;
        std::lock_guard<std::mutex> g(queueLock_);
        ULONG n = (ULONG)std::min<size_t>(length, queue_.size());
        for (ULONG i = 0; i < n; ++i) {
            out[i] = queue_.front();
            queue_.pop_front();
        }
        *information = n;
        return STATUS_SUCCESS;
    }

    NTSTATUS Property(PIRP irp, const KSPROPERTY *property, ULONG inputLength, PVOID output, ULONG outputLength,
                      ULONG_PTR *information)
    {
        // Only a plain get or set of the connection state is handled here. Any other property,
        // including basic-support and topology requests, goes to the port with the pin's
        // automation table, or with null when the pin has no descriptor.
        bool get = property->Flags & KSPROPERTY_TYPE_GET, set = property->Flags & KSPROPERTY_TYPE_SET;
        if (!(property->Flags & (KSPROPERTY_TYPE_TOPOLOGY | KSPROPERTY_TYPE_BASICSUPPORT)) &&
            IsEqualGUID(property->Set, KSPROPSETID_Connection) && property->Id == KSPROPERTY_CONNECTION_STATE) {
            // The value size is checked before either direction touches the output buffer.
            NTSTATUS status = ks::CheckValueSize(outputLength, sizeof(KSSTATE), information);
            if (!NT_SUCCESS(status)) return status;
            if (get) {
                *static_cast<KSSTATE *>(output) = state_;
                *information = sizeof(KSSTATE);
                return STATUS_SUCCESS;
            }
            if (!set) return STATUS_INVALID_DEVICE_REQUEST;
            KSSTATE target = *static_cast<KSSTATE *>(output);
            // Only states from STOP through RUN are accepted.
            if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
            *information = 0;
            return StepState(&state_, target, [&](KSSTATE s) { return stream_->SetState(s); });
        }
        const PCPIN_DESCRIPTOR *pin = port_->PinDescriptor(pinId_);
        return port_->AutomationProperty(irp, stream_, pin ? pin->AutomationTable : nullptr, property, inputLength,
                                         output, outputLength, information);
    }

    PortBase *port_;
    FilterContext *filter_;
    KMUTEX lock_;  // serialises this pin's requests, close and power changes (not other pins')
    ULONG pinId_;
    bool capture_;
    bool counted_ = false;
    bool closed_ = false;
    // Held as 8-byte words so that the format copy is suitably aligned.
    std::vector<ULONGLONG> format_;
    PMINIPORTMIDISTREAM stream_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;
    // Guards queue_, and also the swap of stream_ in Close, against Pull and ReadBytes.
    std::mutex queueLock_;
    std::deque<UCHAR> queue_;
};

// Port object for a MIDI miniport. It joins every service group it is given as a sink, and each
// service pass runs the miniport's Service and then lets every pin collect its capture bytes.
class CPortMidi : public PortBase, public IPortMidi, public IUnregisterSubdevice, public IServiceSink {
public:
    explicit CPortMidi(PUNKNOWN outer) : PortBase(outer) {}
    // LeaveGroups empties groups_ each time it runs, so calling it here after ReleaseChildren
    // already did finds nothing left to leave.
    ~CPortMidi() override { LeaveGroups(); }
    DECLARE_STD_UNKNOWN();

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override
    {
        UNREFERENCED_PARAMETER(Irp);
        return InitCommon(DeviceObject, UnknownMiniport, UnknownAdapter, ResourceList, IID_IMiniportMidi);
    }
    // The miniport may return a service group from Init. The port joins it only when Init
    // succeeded, but always releases the reference it was given.
    NTSTATUS InitMiniport(PUNKNOWN adapter, PRESOURCELIST resources) override
    {
        PSERVICEGROUP group = nullptr;
        NTSTATUS status = static_cast<PMINIPORTMIDI>(miniport_)->Init(adapter, resources, this, &group);
        if (group) {
            if (NT_SUCCESS(status)) Join(group);
            group->Release();
        }
        return status;
    }
    void ReleaseChildren() override
    {
        LeaveGroups();
        PortBase::ReleaseChildren();
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                              PVOID PropertyBuffer, PULONG ResultLength) override
    {
        // Without a device record for the functional device object, there is no physical device
        // object to query.
        PcDevice *dev = DeviceOf(fdo_);
        if (!dev) return STATUS_INVALID_DEVICE_STATE;
        return IoGetDeviceProperty(dev->pdo, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
    }
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY *, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                           PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // With a group, the request is routed through the group so all its members are serviced.
    // Without one, only this port is serviced, directly.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override
    {
        if (ServiceGroup) {
            ServiceGroup->RequestService();
        } else {
            RequestService();
        }
    }
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override
    {
        if (ServiceGroup) Join(ServiceGroup);
    }
    // The subdevice interface is used only to find its port for the namespace-level unregister,
    // and the reference it adds is dropped afterwards.
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override
    {
        if (!Unknown) return STATUS_INVALID_PARAMETER;
        IPcSubdevice *sub = nullptr;
        if (!NT_SUCCESS(Unknown->QueryInterface(IID_IPcSubdevice, (PVOID *)&sub)) || !sub)
            return STATUS_INVALID_PARAMETER;
        NTSTATUS status = pc::UnregisterSubdevice(DeviceObject, sub->Port());
        sub->Release();
        return status;
    }

    // A MIDI filter that names no categories is registered as an audio render and capture device.
    const GUID *DefaultCategories(ULONG *count) override
    {
        static const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
        *count = 3;
        return categories;
    }

    // Serviced: the miniport's Service, then every capture pin collects its stream's bytes.
    STDMETHODIMP_(void) RequestService() override
    {
        PMINIPORT mp = miniport_;
        if (mp) static_cast<PMINIPORTMIDI>(mp)->Service();
        // Each pin in the snapshot is released right after its Pull, so a pin closed during the
        // pass is not freed while it is in use.
        auto pins = PinsSnapshot();
        for (auto *p : pins) {
            static_cast<MidiPin *>(p)->Pull();
            p->Release();
        }
    }

    NTSTATUS CreatePin(FilterContext *filter, PFILE_OBJECT file, const KSPIN_CONNECT *connect,
                       const KSDATAFORMAT *format, ULONG formatSize) override
    {
        // control_ serialises pin creation on this port.
        ControlGuard g(control_);
        const KSPIN_DESCRIPTOR *descriptor = nullptr;
        NTSTATUS admitted = AdmitPin(filter, connect, format, formatSize, &descriptor);
        if (!NT_SUCCESS(admitted)) return admitted;
        const KSPIN_DESCRIPTOR &k = *descriptor;
        // A pin whose data flows out of the filter is a capture pin.
        auto *p = PoolNew<MidiPin>(kTagFile, this, filter, connect->PinId, k.DataFlow == KSPIN_DATAFLOW_OUT);
        if (!p) {
            // Gives back the instance slot that AdmitPin took, since no pin exists to release it
            // through Close.
            RemoveInstance(filter, connect->PinId);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // From here on, Close returns the instance slot.
        p->MarkCounted();
        PSERVICEGROUP group = nullptr;
        NTSTATUS status = p->Create(format, &group);
        if (group) {
            if (NT_SUCCESS(status)) Join(group);
            group->Release();
        }
        if (!NT_SUCCESS(status)) {
            // Close stops the pin, returns its instance slot and removes it from the port before
            // the final Release destroys it.
            p->Close();
            p->Release();
            return status;
        }
        AddPin(p);
        // Requests on the file object reach the pin through FsContext.
        file->FsContext = static_cast<FileContext *>(p);
        return STATUS_SUCCESS;
    }

private:
    // Joins each group at most once. A reference is kept only when AddMember succeeds, and
    // LeaveGroups later drops it.
    void Join(PSERVICEGROUP group)
    {
        std::lock_guard<std::mutex> g(groupsLock_);
        if (std::find(groups_.begin(), groups_.end(), group) != groups_.end()) return;
        if (!NT_SUCCESS(group->AddMember(static_cast<IServiceSink *>(this)))) return;
        group->AddRef();
        groups_.push_back(group);
    }
    void LeaveGroups()
    {
        std::vector<PSERVICEGROUP> groups;
        {
            std::lock_guard<std::mutex> g(groupsLock_);
            // The list is swapped out under the lock, and the groups are left outside it, so
            // RemoveMember never runs while groupsLock_ is held.
            groups.swap(groups_);
        }
        for (auto *group : groups) {
            group->RemoveMember(static_cast<IServiceSink *>(this));
            group->Release();
        }
    }

    std::mutex groupsLock_;
    std::vector<PSERVICEGROUP> groups_;
};

// IUnknown, IPort and IPortMidi all map to the IPortMidi base. An unknown id clears the output and
// fails, and every success adds one reference.
NTSTATUS CPortMidi::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IPort) ||
        IsEqualGUID(InterfaceId, IID_IPortMidi)) {
        *Interface = static_cast<IPortMidi *>(this);
    } else if (IsEqualGUID(InterfaceId, IID_IUnregisterSubdevice)) {
        *Interface = static_cast<IUnregisterSubdevice *>(this);
    } else if (IsEqualGUID(InterfaceId, IID_IServiceSink)) {
        *Interface = static_cast<IServiceSink *>(this);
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

// Builds the port with no outer unknown and returns it as IPortMidi, with one reference added for
// the caller.
NTSTATUS NewPortMidi(PPORT *out)
{
    auto *port = new (NonPagedPoolNx, kTagPort) CPortMidi(nullptr);
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    *out = static_cast<IPortMidi *>(port);
    (*out)->AddRef();
    return STATUS_SUCCESS;
}

}  // namespace standin::pc
