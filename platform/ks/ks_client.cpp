#include "standin/ks_client.h"

#include <algorithm>
#include <cstring>

#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/portcls.h"

namespace standin {

namespace {

ULONG Align8(ULONG n) { return (n + 7) & ~7u; }

}  // namespace

KSPROPERTY KsMakeProperty(const GUID &set, ULONG id, ULONG flags)
{
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    return p;
}

KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY KsNotificationEventRequest(ULONG id, HANDLE event)
{
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request{};
    request.Property = KsMakeProperty(KSPROPSETID_RtAudio, id, KSPROPERTY_TYPE_GET);
    request.NotificationEvent = event;
    return request;
}

KsClient::KsClient() = default;

KsClient::~KsClient()
{
    ClosePin();
    CloseFilter();
}

NTSTATUS KsClient::OpenFilter(std::u16string_view reference, const GUID &category, std::u16string_view instance)
{
    CloseFilter();
    auto interfaces = ThePnpManager().Interfaces(category);
    const InterfaceInfo *found = nullptr;
    auto same = [](const std::u16string &a, std::u16string_view b) {
        return a.size() == b.size() && _wcsnicmp(a.c_str(), b.data(), b.size()) == 0;
    };
    for (auto &i : interfaces) {
        if ((reference.empty() || same(i.reference, reference)) && (instance.empty() || same(i.instancePath, instance))) {
            found = &i;
            break;
        }
    }
    if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
    path_ = found->symbolicLink;
    // The create goes to the top of the device's stack: the driver's own IRP_MJ_CREATE routine.
    NTSTATUS status = IoOpenFileHandle(path_, FILE_ALL_ACCESS, 0, KernelMode, true, &filterHandle_);
    if (!NT_SUCCESS(status)) return status;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(filterHandle_, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        ZwClose(filterHandle_);
        filterHandle_ = nullptr;
        return status;
    }
    filter_ = static_cast<PFILE_OBJECT>(object);
    return STATUS_SUCCESS;
}

void KsClient::CloseFilter()
{
    if (filter_) ObDereferenceObject(filter_);
    if (filterHandle_) ZwClose(filterHandle_);
    filter_ = nullptr;
    filterHandle_ = nullptr;
}

NTSTATUS KsClient::Send(PFILE_OBJECT file, ULONG code, const void *request, ULONG requestSize, void *value,
                        ULONG valueSize, ULONG_PTR *returned)
{
    if (!file) return STATUS_INVALID_HANDLE;
    IoRequest r;
    r.major = IRP_MJ_DEVICE_CONTROL;
    r.ioControlCode = code;
    r.input = request;
    r.inputLength = requestSize;
    r.output = value;
    r.outputLength = valueSize;
    r.mode = KernelMode;
    ULONG_PTR info = 0;
    NTSTATUS status = IoSendRequestSync(file, r, &info);
    if (returned) *returned = info;
    return status;
}

NTSTATUS KsClient::Property(bool onPin, const void *request, ULONG requestSize, void *value, ULONG valueSize,
                               ULONG_PTR *returned)
{
    return Send(onPin ? pin_ : filter_, IOCTL_KS_PROPERTY, request, requestSize, value, valueSize, returned);
}

NTSTATUS KsReadPins(const KsFilterProperty &property, std::vector<KsPinInfo> *pins)
{
    pins->clear();
    KSPROPERTY p = KsMakeProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET);
    ULONG count = 0;
    NTSTATUS status = property(&p, sizeof(p), &count, sizeof(count), nullptr);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count; ++i) {
        KsPinInfo info;
        KSP_PIN pp{};
        pp.Property = KsMakeProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET);
        pp.PinId = i;
        status = property(&pp, sizeof(pp), &info.dataFlow, sizeof(info.dataFlow), nullptr);
        if (!NT_SUCCESS(status)) return status;
        pp.Property.Id = KSPROPERTY_PIN_COMMUNICATION;
        status = property(&pp, sizeof(pp), &info.communication, sizeof(info.communication), nullptr);
        if (!NT_SUCCESS(status)) return status;
        pp.Property.Id = KSPROPERTY_PIN_CATEGORY;
        if (!NT_SUCCESS(property(&pp, sizeof(pp), &info.category, sizeof(info.category), nullptr)))
            info.category = GUID_NULL;
        // Data ranges: ask for the size, then read them.
        pp.Property.Id = KSPROPERTY_PIN_DATARANGES;
        ULONG_PTR size = 0;
        status = property(&pp, sizeof(pp), nullptr, 0, &size);
        if (status != STATUS_BUFFER_OVERFLOW || size < sizeof(KSMULTIPLE_ITEM))
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        std::vector<ULONGLONG> ranges((size + 7) / 8);
        status = property(&pp, sizeof(pp), ranges.data(), (ULONG)size, &size);
        if (!NT_SUCCESS(status)) return status;
        auto *item = reinterpret_cast<const KSMULTIPLE_ITEM *>(ranges.data());
        auto *q = reinterpret_cast<const UCHAR *>(item + 1);
        auto *end = reinterpret_cast<const UCHAR *>(item) + std::min<ULONG_PTR>(item->Size, size);
        for (ULONG r = 0; r < item->Count && q + sizeof(KSDATARANGE) <= end; ++r) {
            auto *range = reinterpret_cast<const KSDATARANGE *>(q);
            if (range->FormatSize < sizeof(KSDATARANGE) || q + range->FormatSize > end) break;
            info.rangeCount++;
            if (IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                range->FormatSize >= sizeof(KSDATARANGE_AUDIO))
                info.audioRanges.push_back(*reinterpret_cast<const KSDATARANGE_AUDIO *>(range));
            q += Align8(range->FormatSize);
            if (range->Flags & KSDATARANGE_ATTRIBUTES) {
                auto *attrs = reinterpret_cast<const KSMULTIPLE_ITEM *>(q);
                if (q + sizeof(KSMULTIPLE_ITEM) > end) break;
                q += Align8(attrs->Size);
            }
        }
        pins->push_back(std::move(info));
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsFindStreamingPin(const KsFilterProperty &property, KSPIN_DATAFLOW flow, ULONG *pin)
{
    std::vector<KsPinInfo> pins;
    NTSTATUS status = KsReadPins(property, &pins);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < pins.size(); ++i) {
        if (pins[i].dataFlow == flow && pins[i].communication == KSPIN_COMMUNICATION_SINK &&
            !pins[i].audioRanges.empty()) {
            *pin = i;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS KsIntersect(const KsFilterProperty &property, ULONG pin, const KsFormat &format, std::vector<ULONGLONG> *result)
{
    struct Request {
        KSP_PIN pin;
        KSMULTIPLE_ITEM items;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin.Property = KsMakeProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET);
    request.pin.PinId = pin;
    request.items.Size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO);
    request.items.Count = 1;
    KSDATARANGE &r = request.range.DataRange;
    r.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.SubFormat = format.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    r.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    request.range.MaximumChannels = format.channels;
    request.range.MinimumBitsPerSample = request.range.MaximumBitsPerSample = format.bits;
    request.range.MinimumSampleFrequency = request.range.MaximumSampleFrequency = format.rate;
    ULONG_PTR size = 0;
    NTSTATUS status = property(&request, sizeof(request), nullptr, 0, &size);
    if (status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    if (size < sizeof(KSDATAFORMAT)) return STATUS_UNSUCCESSFUL;
    result->assign((size + 7) / 8, 0);
    status = property(&request, sizeof(request), result->data(), (ULONG)size, &size);
    if (!NT_SUCCESS(status)) return status;
    auto *f = reinterpret_cast<KSDATAFORMAT *>(result->data());
    if (size < sizeof(KSDATAFORMAT) || f->FormatSize > size) return STATUS_INVALID_BUFFER_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS KsClient::ReadPins(std::vector<KsPinInfo> *pins) { return KsReadPins(FilterProperty(), pins); }

NTSTATUS KsClient::FindStreamingPin(KSPIN_DATAFLOW flow, ULONG *pin)
{
    return KsFindStreamingPin(FilterProperty(), flow, pin);
}

NTSTATUS KsClient::Intersect(ULONG pin, const KsFormat &format, std::vector<ULONGLONG> *result)
{
    return KsIntersect(FilterProperty(), pin, format, result);
}

KsFilterProperty KsClient::FilterProperty()
{
    return [this](const void *request, ULONG requestSize, void *value, ULONG valueSize, ULONG_PTR *returned) {
        return Send(filter_, IOCTL_KS_PROPERTY, request, requestSize, value, valueSize, returned);
    };
}

NTSTATUS KsClient::CreatePin(ULONG pin, const KSDATAFORMAT *format)
{
    ClosePin();
    if (!filterHandle_) return STATUS_INVALID_HANDLE;
    // The name: "{pin name}\" then the connect structure and the format, as KS builds it.
    static const char16_t pinName[] = KSSTRING_Pin u"\\";
    ULONG nameBytes = sizeof(pinName) - sizeof(char16_t);
    ULONG total = nameBytes + sizeof(KSPIN_CONNECT) + format->FormatSize;
    total = (total + 1) & ~1u;
    if (total > 0xFFFE) return STATUS_INVALID_PARAMETER;
    std::vector<ULONGLONG> storage((total + 7) / 8, 0);
    auto *bytes = reinterpret_cast<UCHAR *>(storage.data());
    memcpy(bytes, pinName, nameBytes);
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pin;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    memcpy(bytes + nameBytes, &connect, sizeof(connect));
    memcpy(bytes + nameBytes + sizeof(connect), format, format->FormatSize);
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWSTR>(bytes);
    name.Length = (USHORT)total;
    name.MaximumLength = (USHORT)total;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, filterHandle_, nullptr);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = ZwCreateFile(&pinHandle_, FILE_ALL_ACCESS, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
        // An I/O manager without creates relative to a file object: the pin by path, behind the
        // filter's own path.
        std::u16string path = path_ + u"\\";
        path.append(reinterpret_cast<const char16_t *>(bytes), total / sizeof(char16_t));
        status = IoOpenFileHandle(path, FILE_ALL_ACCESS, 0, KernelMode, true, &pinHandle_);
    }
    if (!NT_SUCCESS(status)) {
        pinHandle_ = nullptr;
        return status;
    }
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(pinHandle_, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        ZwClose(pinHandle_);
        pinHandle_ = nullptr;
        return status;
    }
    pin_ = static_cast<PFILE_OBJECT>(object);
    auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(format + 1);
    blockAlign_ = format->FormatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEX) ? wfx->nBlockAlign : 0;
    rate_ = format->FormatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEX) ? wfx->nSamplesPerSec : 0;
    return STATUS_SUCCESS;
}

void KsClient::ClosePin()
{
    if (eventRegistered_) UnregisterEvent();
    if (pin_) ObDereferenceObject(pin_);
    if (pinHandle_) ZwClose(pinHandle_);  // the port steps the pin down to STOP and frees the buffer
    pin_ = nullptr;
    pinHandle_ = nullptr;
    if (event_) ObDereferenceObject(event_);
    if (eventHandle_) ZwClose(eventHandle_);
    event_ = nullptr;
    eventHandle_ = nullptr;
    buffer_ = nullptr;
    bufferSize_ = 0;
}

NTSTATUS KsClient::AllocateBuffer(ULONG bytes, bool withNotification)
{
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
    request.Property = KsMakeProperty(KSPROPSETID_RtAudio,
                                      withNotification ? KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION
                                                       : KSPROPERTY_RTAUDIO_BUFFER,
                                      KSPROPERTY_TYPE_GET);
    request.RequestedBufferSize = bytes;
    request.NotificationCount = 2;
    KSRTAUDIO_BUFFER answer{};
    NTSTATUS status = Send(pin_, IOCTL_KS_PROPERTY, &request,
                           withNotification ? sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION)
                                            : sizeof(KSRTAUDIO_BUFFER_PROPERTY),
                           &answer, sizeof(answer), nullptr);
    if (!NT_SUCCESS(status)) return status;
    if (!answer.BufferAddress || answer.ActualBufferSize == 0) return STATUS_UNSUCCESSFUL;
    buffer_ = answer.BufferAddress;
    bufferSize_ = answer.ActualBufferSize;
    notifying_ = withNotification;
    return STATUS_SUCCESS;
}

NTSTATUS KsClient::RegisterEvent()
{
    if (!event_) {
        NTSTATUS status = KsCreateEventHandle(SynchronizationEvent, &eventHandle_, &event_);
        if (!NT_SUCCESS(status)) return status;
    }
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request =
        KsNotificationEventRequest(KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, eventHandle_);
    NTSTATUS status = Send(pin_, IOCTL_KS_PROPERTY, &request, sizeof(request), nullptr, 0, nullptr);
    if (NT_SUCCESS(status)) eventRegistered_ = true;
    return status;
}

NTSTATUS KsClient::UnregisterEvent()
{
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request =
        KsNotificationEventRequest(KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT, eventHandle_);
    eventRegistered_ = false;
    return Send(pin_, IOCTL_KS_PROPERTY, &request, sizeof(request), nullptr, 0, nullptr);
}

NTSTATUS KsClient::SetState(KSSTATE state)
{
    KSPROPERTY p = KsMakeProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    return Send(pin_, IOCTL_KS_PROPERTY, &p, sizeof(p), &state, sizeof(state), nullptr);
}

NTSTATUS KsClient::GetPosition(KSAUDIO_POSITION *position)
{
    KSPROPERTY p = KsMakeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
    return Send(pin_, IOCTL_KS_PROPERTY, &p, sizeof(p), position, sizeof(*position), nullptr);
}

NTSTATUS KsClient::GetLatency(KSRTAUDIO_HWLATENCY *latency)
{
    KSPROPERTY p = KsMakeProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, KSPROPERTY_TYPE_GET);
    return Send(pin_, IOCTL_KS_PROPERTY, &p, sizeof(p), latency, sizeof(*latency), nullptr);
}

NTSTATUS KsClient::GetState(KSSTATE *state)
{
    KSPROPERTY p = KsMakeProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET);
    return Send(pin_, IOCTL_KS_PROPERTY, &p, sizeof(p), state, sizeof(*state), nullptr);
}

NTSTATUS KsClient::WriteBytes(const void *data, ULONG length, ULONG_PTR *written)
{
    return Send(pin_, IOCTL_KS_WRITE_STREAM, data, length, nullptr, 0, written);
}

NTSTATUS KsClient::ReadBytes(void *data, ULONG length, ULONG_PTR *read)
{
    return Send(pin_, IOCTL_KS_READ_STREAM, nullptr, 0, data, length, read);
}

}  // namespace standin
