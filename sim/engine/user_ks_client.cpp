/*
 * Drives a Kernel Streaming audio filter and pin from a user-mode process created at construction,
 * entering that process through standin::ProcessScope around its Win32 calls. OpenFilter finds a
 * device interface through SetupAPI and opens it. Every property then goes through Property, which
 * picks the pin or the filter handle, and Send, which issues an overlapped DeviceIoControl and
 * waits for it. QueryEndpoint and QueryStream gather answers into EndpointFacts, and Note records
 * the unexpected statuses. A pin must be created on an open filter before the buffer, event, state
 * and position calls, or their requests fail on a null handle; once the process has ended, Send
 * answers STATUS_PROCESS_IS_TERMINATING and ClosePin, CloseFilter and EndProcess clear the handles
 * without closing them.
 */
#include "sim/engine/user_ks_client.h"

#include <setupapi.h>

#include <algorithm>
#include <cstring>

#include "standin/ksuser.h"
#include "standin/usermode.h"
#include "standin/wide.h"

namespace sim {

namespace {

// Whole-string comparison that ignores case; the size check first means _wcsnicmp compares exactly
// b.size() characters, so an a that merely starts with b does not match.
bool SameText(const std::u16string &a, std::u16string_view b)
{
    return a.size() == b.size() && _wcsnicmp(a.c_str(), b.data(), b.size()) == 0;
}

// The answer a query got, kept in the facts; anything but success or "not supported" is noted.
void Note(EndpointFacts *facts, const char *what, NTSTATUS status, NTSTATUS *slot)
{
    *slot = status;
    // The slot gets every status, failures included; only a failure that IsNotSupported does not
    // recognise adds a line such as "pin name: 0xC0000001" to facts->unexpected.
    if (!NT_SUCCESS(status) && !IsNotSupported(status)) {
        char text[96];
        // 96 bytes hold the query names used here plus the ten-character code; snprintf truncates
        // anything longer.
        snprintf(text, sizeof text, "%s: 0x%08X", what, (unsigned)status);
        facts->unexpected.push_back(text);
    }
}

}  // namespace

bool IsNotSupported(NTSTATUS status)
{
    // Four statuses in all, STATUS_INVALID_DEVICE_REQUEST among them.
    return status == STATUS_NOT_FOUND || status == STATUS_NOT_SUPPORTED || status == STATUS_NOT_IMPLEMENTED ||
           status == STATUS_INVALID_DEVICE_REQUEST;
}

UserKsClient::UserKsClient()
{
    // The engine's host process: a service in session 0.
    standin::ProcessOptions o;
    o.imagePath = u"C:\\Windows\\System32\\audiodg.exe";
    o.sessionId = 0;
    o.userSid = u"S-1-5-19";  // LOCAL SERVICE
    // The process is created once, here; nothing in this class creates another after it ends.
    process_ = standin::CreateUserProcess(o);
}

UserKsClient::~UserKsClient()
{
    // Pin first, then filter, while the process still runs, so both handles are closed inside it;
    // EndProcess then ends it and clears what is left.
    ClosePin();
    CloseFilter();
    EndProcess();
}

bool UserKsClient::ProcessEnded() const { return standin::UserProcessEnded(process_); }

void UserKsClient::EndProcess()
{
    // Exit code 1; an already ended process is not ended again, but the handles are forgotten
    // either way.
    if (!ProcessEnded()) standin::EndUserProcess(process_, 1);
    ForgetHandles();
}

void UserKsClient::ForgetHandles()
{
    // The process's handles went with it; its view of the buffer too.
    filter_ = pin_ = event_ = nullptr;
    // path_, notifying_, blockAlign_ and rate_ keep their last values.
    eventRegistered_ = false;
    buffer_ = nullptr;
    bufferSize_ = 0;
}

NTSTATUS UserKsClient::OpenFilter(std::u16string_view reference, const GUID &category, std::u16string_view instance)
{
    // The previous filter is closed first, so a failed open leaves no filter open; an open pin is
    // not touched.
    CloseFilter();
    if (ProcessEnded()) return STATUS_PROCESS_IS_TERMINATING;
    // SetupAPI and CreateFileW run inside the client's process; the scope lasts to the end of the
    // function.
    standin::ProcessScope scope(process_);
    HDEVINFO set = SetupDiGetClassDevsW(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return RtlGetLastNtStatus();
    std::u16string found;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    // Stops at the first interface that passes both tests, or when SetupDiEnumDeviceInterfaces
    // finds no more items.
    for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        DWORD need = 0;
        // The call without a buffer only reports the size needed in need; its failure is expected.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &need, nullptr);
        // A need below the fixed header size means the size query failed, so this interface is
        // skipped.
        if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        // ULONGLONG storage aligns the detail structure and rounds up to 8-byte units: a need of
        // 150 gives 19 elements, 152 bytes.
        std::vector<ULONGLONG> storage((need + 7) / 8);
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        // cbSize is the fixed structure size, not need, as SetupAPI requires.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, &device)) continue;
        std::u16string path = detail->DevicePath;
        // The reference string is the path's last part, after the class GUID.
        size_t slash = path.rfind(u'\\');
        // The last part counts only when a '}' comes before the last backslash: a path ending in
        // "{guid}\wave" gives "wave", while a path whose only backslashes are in its "\\?\" prefix
        // gives an empty reference.
        std::u16string ref = slash != std::u16string::npos && path.find(u'}', 0) < slash ? path.substr(slash + 1) : u"";
        // An empty reference accepts every interface; otherwise the comparison ignores case.
        if (!reference.empty() && !SameText(ref, reference)) continue;
        if (!instance.empty()) {
            WCHAR id[512];
            // With an instance given, the device instance id must match it, ignoring case; an id
            // too long for 512 characters makes the call fail and the interface is skipped.
            if (!SetupDiGetDeviceInstanceIdW(set, &device, id, 512, nullptr) || !SameText(id, instance)) continue;
        }
        found = path;
    }
    // The list is freed before the open, on every path after it was obtained.
    SetupDiDestroyDeviceInfoList(set);
    if (found.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Share mode 0 asks for exclusive access; FILE_FLAG_OVERLAPPED makes the handle asynchronous,
    // matching Send's OVERLAPPED requests.
    HANDLE h = CreateFileW(found.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return RtlGetLastNtStatus();
    filter_ = h;
    // path_ is set only on success, so after a failed open it still names the earlier filter.
    path_ = found;
    return STATUS_SUCCESS;
}

void UserKsClient::CloseFilter()
{
    // Once the process has ended its handles are gone with it, so the handle is only dropped.
    if (filter_ && !ProcessEnded()) {
        standin::ProcessScope scope(process_);
        CloseHandle(filter_);
    }
    filter_ = nullptr;
}

NTSTATUS UserKsClient::Send(HANDLE file, ULONG code, const void *request, ULONG requestSize, void *value,
                            ULONG valueSize, ULONG_PTR *returned)
{
    // Zeroed first so that every early return reports no bytes.
    if (returned) *returned = 0;
    if (ProcessEnded()) return STATUS_PROCESS_IS_TERMINATING;
    // A null handle means that no filter or pin is open.
    if (!file) return STATUS_INVALID_HANDLE;
    standin::ProcessScope scope(process_);
    // As the KS helpers do it: an overlapped request and a wait for it.
    OVERLAPPED ov{};
    // A manual-reset event for this one request, closed before returning.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return STATUS_INSUFFICIENT_RESOURCES;
    // Preset so that a status block left unwritten still reads STATUS_PENDING afterwards.
    ov.Internal = (ULONG_PTR)(ULONG)STATUS_PENDING;
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(file, code, const_cast<void *>(request), requestSize, value, valueSize, &bytes, &ov);
    // The immediate failure is taken before GetOverlappedResult can change the last error.
    NTSTATUS failure = ok ? STATUS_SUCCESS : RtlGetLastNtStatus();
    // Only a pending request is waited on; TRUE blocks until it completes.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file, &ov, &bytes, TRUE);
    CloseHandle(ov.hEvent);
    // Internal keeps the exact NTSTATUS, warnings such as STATUS_BUFFER_OVERFLOW included, which
    // the Win32 result folds into a plain failure; ReadMultiple depends on seeing that warning.
    NTSTATUS status = (NTSTATUS)(ULONG)ov.Internal;
    // A request that failed at once wrote no status block: its status is the failure's.
    if (status == STATUS_PENDING) status = ok ? STATUS_SUCCESS : failure;
    // InternalHigh is the byte count the driver reported; for a size query answered with
    // STATUS_BUFFER_OVERFLOW it is the size the callers here go on to allocate.
    if (returned) *returned = ov.InternalHigh;
    return status;
}

NTSTATUS UserKsClient::Property(bool onPin, const void *request, ULONG requestSize, void *value, ULONG valueSize,
                                ULONG_PTR *returned)
{
    // onPin picks pin_ over filter_; if the chosen handle is null, Send fails with
    // STATUS_INVALID_HANDLE.
    return Send(onPin ? pin_ : filter_, IOCTL_KS_PROPERTY, request, requestSize, value, valueSize, returned);
}

NTSTATUS UserKsClient::ReadMultiple(bool onPin, const void *request, ULONG requestSize, std::vector<ULONGLONG> *data,
                                    ULONG_PTR *size)
{
    *size = 0;
    // A size query with no buffer first; the driver is expected to answer STATUS_BUFFER_OVERFLOW
    // with the size in *size.
    NTSTATUS status = Property(onPin, request, requestSize, nullptr, 0, size);
    // Success on a zero-length buffer carries no data, so it becomes STATUS_UNSUCCESSFUL; any
    // other status is returned as it came.
    if (status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    if (*size < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
    // Zero-filled and rounded up to 8-byte units, which also aligns the KSMULTIPLE_ITEM header.
    data->assign((*size + 7) / 8, 0);
    status = Property(onPin, request, requestSize, data->data(), (ULONG)*size, size);
    if (!NT_SUCCESS(status)) return status;
    auto *item = reinterpret_cast<const KSMULTIPLE_ITEM *>(data->data());
    // The answer must hold the header, and the header's Size must lie between the header size and
    // the bytes returned, so callers can walk the items bounded by Size.
    if (*size < sizeof(KSMULTIPLE_ITEM) || item->Size > *size || item->Size < sizeof(KSMULTIPLE_ITEM))
        return STATUS_INVALID_BUFFER_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS UserKsClient::ReadPins(std::vector<standin::KsPinInfo> *pins)
{
    return standin::KsReadPins(FilterProperty(), pins);
}

NTSTATUS UserKsClient::FindStreamingPin(KSPIN_DATAFLOW flow, ULONG *pin)
{
    return standin::KsFindStreamingPin(FilterProperty(), flow, pin);
}

standin::KsFilterProperty UserKsClient::FilterProperty()
{
    // Captures this, so the callable is usable only while the client lives; it always sends to the
    // filter.
    return [this](const void *request, ULONG requestSize, void *value, ULONG valueSize, ULONG_PTR *returned) {
        return Property(false, request, requestSize, value, valueSize, returned);
    };
}

void UserKsClient::QueryEndpoint(ULONG pin, EndpointFacts *facts)
{
    KSPROPERTY p = standin::KsMakeProperty(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET);
    // Read straight into facts->componentId; the status is recorded whatever it is.
    Note(facts, "component id", Property(false, &p, sizeof(p), &facts->componentId, sizeof(facts->componentId)),
         &facts->componentIdStatus);

    KSP_PIN pp{};
    pp.PinId = pin;
    std::vector<ULONGLONG> data;
    ULONG_PTR size = 0;
    pp.Property = standin::KsMakeProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET);
    // Pin name in two steps, a size query and then a buffer of size/2 + 1 WCHARs whose extra zero
    // ends the string even if the driver wrote none: 40 bytes give 21 WCHARs.
    NTSTATUS status = Property(false, &pp, sizeof(pp), nullptr, 0, &size);
    if (status == STATUS_BUFFER_OVERFLOW && size >= sizeof(WCHAR)) {
        std::vector<WCHAR> name(size / sizeof(WCHAR) + 1, 0);
        status = Property(false, &pp, sizeof(pp), name.data(), (ULONG)size, &size);
        if (NT_SUCCESS(status)) facts->pinName = name.data();
    }
    // A size query that succeeded, or that reported less than one WCHAR, leaves pinName empty; a
    // STATUS_BUFFER_OVERFLOW left over here is noted as unexpected.
    Note(facts, "pin name", status, &facts->pinNameStatus);

    // The jacks are described on the bridge pins, the connectors on the other side of the filter.
    std::vector<standin::KsPinInfo> pins;
    // The status is not checked; if pins stays empty the loop below does nothing and both jack
    // statuses stay STATUS_NOT_FOUND.
    ReadPins(&pins);
    // Preset so that with no bridge pin to ask, the jack queries read as not supported; each
    // bridge pin asked overwrites both, so the last one's answer wins, while jacks collects from
    // all of them.
    facts->jackStatus = facts->jack2Status = STATUS_NOT_FOUND;
    // pin < pins.size() keeps pins[pin] in range; an out-of-range pin skips every bridge pin.
    for (ULONG bridge = 0; bridge < pins.size() && pin < pins.size(); ++bridge) {
        bool isBridge = pins[bridge].communication == KSPIN_COMMUNICATION_NONE ||
                        pins[bridge].communication == KSPIN_COMMUNICATION_BRIDGE;
        // Only bridge pins (communication NONE or BRIDGE) whose data flows the other way from the
        // streaming pin are asked.
        if (!isBridge || pins[bridge].dataFlow == pins[pin].dataFlow) continue;
        KSP_PIN jp{};
        jp.PinId = bridge;
        jp.Property = standin::KsMakeProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET);
        // data and size are reused by every ReadMultiple below.
        status = ReadMultiple(false, &jp, sizeof(jp), &data, &size);
        if (NT_SUCCESS(status)) {
            auto *item = reinterpret_cast<const KSMULTIPLE_ITEM *>(data.data());
            auto *jack = reinterpret_cast<const KSJACK_DESCRIPTION *>(item + 1);
            // Copies up to Count descriptions and stops at the last one lying wholly inside Size:
            // a Size of the header plus 2.5 descriptions gives 2 even when Count is 3.
            for (ULONG i = 0;
                 i < item->Count && sizeof(KSMULTIPLE_ITEM) + (i + 1) * sizeof(KSJACK_DESCRIPTION) <= item->Size; ++i)
                facts->jacks.push_back(jack[i]);
        }
        Note(facts, "jack description", status, &facts->jackStatus);
        jp.Property.Id = KSPROPERTY_JACK_DESCRIPTION2;
        // Only the status of the second description is kept; its data is thrown away.
        Note(facts, "jack description 2", ReadMultiple(false, &jp, sizeof(jp), &data, &size), &facts->jack2Status);
    }

    // pp still names the streaming pin, so the modes are asked of that pin, not of a bridge pin.
    pp.Property = standin::KsMakeProperty(KSPROPSETID_AudioSignalProcessing,
                                          KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, KSPROPERTY_TYPE_GET);
    status = ReadMultiple(false, &pp, sizeof(pp), &data, &size);
    if (NT_SUCCESS(status)) {
        auto *item = reinterpret_cast<const KSMULTIPLE_ITEM *>(data.data());
        auto *mode = reinterpret_cast<const GUID *>(item + 1);
        for (ULONG i = 0; i < item->Count && sizeof(KSMULTIPLE_ITEM) + (i + 1) * sizeof(GUID) <= item->Size; ++i)
            facts->modes.push_back(mode[i]);
    }
    Note(facts, "signal processing modes", status, &facts->modesStatus);

    // The topology's nodes and their names.
    KSPROPERTY t = standin::KsMakeProperty(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET);
    // Node types belong to the filter as a whole; the number read here drives the name loop.
    status = ReadMultiple(false, &t, sizeof(t), &data, &size);
    if (NT_SUCCESS(status)) {
        auto *item = reinterpret_cast<const KSMULTIPLE_ITEM *>(data.data());
        auto *type = reinterpret_cast<const GUID *>(item + 1);
        for (ULONG i = 0; i < item->Count && sizeof(KSMULTIPLE_ITEM) + (i + 1) * sizeof(GUID) <= item->Size; ++i)
            facts->nodeTypes.push_back(type[i]);
    }
    Note(facts, "topology nodes", status, &facts->nodesStatus);
    // One name per node type, so nodeNames stays index-aligned with nodeTypes.
    for (ULONG node = 0; node < facts->nodeTypes.size(); ++node) {
        KSP_NODE np{};
        np.Property = standin::KsMakeProperty(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KSPROPERTY_TYPE_GET);
        np.NodeId = node;
        std::u16string name;
        status = Property(false, &np, sizeof(np), nullptr, 0, &size);
        if (status == STATUS_BUFFER_OVERFLOW && size >= sizeof(WCHAR)) {
            std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, 0);
            status = Property(false, &np, sizeof(np), text.data(), (ULONG)size, &size);
            if (NT_SUCCESS(status)) name = text.data();
        }
        NTSTATUS ignored;
        // A size query answered with success, or a leftover STATUS_BUFFER_OVERFLOW, counts as
        // success, so only other failures reach facts->unexpected; the per-node status is
        // discarded.
        Note(facts, "node name", NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? STATUS_SUCCESS : status, &ignored);
        facts->nodeNames.push_back(name);
    }
}

NTSTATUS UserKsClient::Intersect(ULONG pin, const standin::KsFormat &format, std::vector<ULONGLONG> *result)
{
    return standin::KsIntersect(FilterProperty(), pin, format, result);
}

NTSTATUS UserKsClient::CreatePin(ULONG pin, const KSDATAFORMAT *format)
{
    // Any open pin is closed first, which also unregisters its event and drops its buffer.
    ClosePin();
    if (ProcessEnded()) return STATUS_PROCESS_IS_TERMINATING;
    if (!filter_) return STATUS_INVALID_HANDLE;
    standin::ProcessScope scope(process_);
    // The connect structure with the format right behind it, as KsCreatePin takes them.
    std::vector<ULONGLONG> storage((sizeof(KSPIN_CONNECT) + format->FormatSize + 7) / 8, 0);
    auto *connect = reinterpret_cast<KSPIN_CONNECT *>(storage.data());
    connect->Interface.Set = KSINTERFACESETID_Standard;
    connect->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect->Medium.Set = KSMEDIUMSETID_Standard;
    connect->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect->PinId = pin;
    connect->Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect->Priority.PrioritySubClass = 1;
    // FormatSize bytes are copied, so the format passed must be at least that long.
    memcpy(connect + 1, format, format->FormatSize);
    HANDLE h = nullptr;
    DWORD error = KsCreatePin(filter_, connect, GENERIC_READ | GENERIC_WRITE, &h);
    // KsCreatePin gives a Win32 error; the status returned is the thread's last NTSTATUS, or
    // STATUS_UNSUCCESSFUL when none was left.
    if (error != ERROR_SUCCESS) return RtlGetLastNtStatus() ? RtlGetLastNtStatus() : STATUS_UNSUCCESSFUL;
    pin_ = h;
    // The wave format is read right after the KSDATAFORMAT header; a format too short to hold one
    // leaves blockAlign_ and rate_ at 0.
    auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(format + 1);
    blockAlign_ = format->FormatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEX) ? wfx->nBlockAlign : 0;
    rate_ = format->FormatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEX) ? wfx->nSamplesPerSec : 0;
    return STATUS_SUCCESS;
}

void UserKsClient::ClosePin()
{
    // An ended process took its handles and its buffer view with it, so the fields are cleared
    // with no close and no unregister.
    if (ProcessEnded()) {
        pin_ = event_ = nullptr;
        eventRegistered_ = false;
        buffer_ = nullptr;
        bufferSize_ = 0;
        return;
    }
    standin::ProcessScope scope(process_);
    // The event is unregistered on the still open pin, before the pin is closed; the event handle
    // is closed after the pin.
    if (eventRegistered_) UnregisterEvent();
    // The port steps the pin down to STOP, unmaps the buffer from the process and frees it.
    if (pin_) CloseHandle(pin_);
    if (event_) CloseHandle(event_);
    pin_ = event_ = nullptr;
    buffer_ = nullptr;
    bufferSize_ = 0;
}

void UserKsClient::QueryStream(EndpointFacts *facts)
{
    KSPROPERTY p = standin::KsMakeProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT,
                                           KSPROPERTY_TYPE_GET);
    // Preset to FALSE so that a failed query still leaves a defined answer.
    facts->notificationSupport = FALSE;
    Note(facts, "notification support",
         Property(true, &p, sizeof(p), &facts->notificationSupport, sizeof(facts->notificationSupport)),
         &facts->notificationSupportStatus);
    // Both register queries share r and reg; only their statuses are kept, never the register
    // data.
    KSRTAUDIO_HWREGISTER_PROPERTY r{};
    KSRTAUDIO_HWREGISTER reg{};
    r.Property = standin::KsMakeProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_POSITIONREGISTER, KSPROPERTY_TYPE_GET);
    Note(facts, "position register", Property(true, &r, sizeof(r), &reg, sizeof(reg)), &facts->positionRegisterStatus);
    // Only the property Id changes for the clock register; the rest of r is reused.
    r.Property.Id = KSPROPERTY_RTAUDIO_CLOCKREGISTER;
    Note(facts, "clock register", Property(true, &r, sizeof(r), &reg, sizeof(reg)), &facts->clockRegisterStatus);
}

NTSTATUS UserKsClient::AllocateBuffer(ULONG bytes, bool withNotification)
{
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
    request.Property = standin::KsMakeProperty(
        KSPROPSETID_RtAudio,
        withNotification ? KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION : KSPROPERTY_RTAUDIO_BUFFER,
        KSPROPERTY_TYPE_GET);
    request.RequestedBufferSize = bytes;
    // Only the notification form's request size reaches NotificationCount; the plain form's size
    // ends before it.
    request.NotificationCount = 2;
    KSRTAUDIO_BUFFER answer{};
    NTSTATUS status = Property(true, &request,
                               withNotification ? sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION)
                                                : sizeof(KSRTAUDIO_BUFFER_PROPERTY),
                               &answer, sizeof(answer));
    if (!NT_SUCCESS(status)) return status;
    // A success without an address or with a zero size is still a failure; buffer_ and bufferSize_
    // are set only when both are usable.
    if (!answer.BufferAddress || answer.ActualBufferSize == 0) return STATUS_UNSUCCESSFUL;
    buffer_ = answer.BufferAddress;
    bufferSize_ = answer.ActualBufferSize;
    // notifying_ only records that the buffer was asked for with notification; Notifying() also
    // needs a successful RegisterEvent.
    notifying_ = withNotification;
    return STATUS_SUCCESS;
}

NTSTATUS UserKsClient::RegisterEvent()
{
    if (ProcessEnded()) return STATUS_PROCESS_IS_TERMINATING;
    // The auto-reset event is created once and reused by later registrations; ClosePin closes it.
    if (!event_) {
        standin::ProcessScope scope(process_);
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!event_) return RtlGetLastNtStatus();
    }
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request =
        standin::KsNotificationEventRequest(KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, event_);
    NTSTATUS status = Property(true, &request, sizeof(request), nullptr, 0);
    // Set only on success, so ClosePin unregisters only what was registered.
    if (NT_SUCCESS(status)) eventRegistered_ = true;
    return status;
}

NTSTATUS UserKsClient::UnregisterEvent()
{
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request =
        standin::KsNotificationEventRequest(KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT, event_);
    // Cleared before the request, so a failed unregister is not tried again by ClosePin.
    eventRegistered_ = false;
    return Property(true, &request, sizeof(request), nullptr, 0);
}

NTSTATUS UserKsClient::SetState(KSSTATE state)
{
    KSPROPERTY p = standin::KsMakeProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    // The new state travels in the value buffer, not in the request.
    return Property(true, &p, sizeof(p), &state, sizeof(state));
}

NTSTATUS UserKsClient::GetState(KSSTATE *state)
{
    KSPROPERTY p = standin::KsMakeProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET);
    // Like SetState, GetPosition and GetLatency, this goes to the pin and needs one created.
    return Property(true, &p, sizeof(p), state, sizeof(*state));
}

NTSTATUS UserKsClient::GetPosition(KSAUDIO_POSITION *position)
{
    KSPROPERTY p = standin::KsMakeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
    return Property(true, &p, sizeof(p), position, sizeof(*position));
}

NTSTATUS UserKsClient::GetLatency(KSRTAUDIO_HWLATENCY *latency)
{
    KSPROPERTY p = standin::KsMakeProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, KSPROPERTY_TYPE_GET);
    return Property(true, &p, sizeof(p), latency, sizeof(*latency));
}

}  // namespace sim
