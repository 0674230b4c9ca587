// A Kernel Streaming client that runs in a user-mode process of its own, as Windows' audio engine
// (audiodg) does: it finds a wave filter through SetupAPI, opens it with CreateFileW, sends every
// property with DeviceIoControl(IOCTL_KS_PROPERTY) as an overlapped request (so the port sees a
// user-mode requestor and user buffers), creates the pin with KsCreatePin, gets the cyclic buffer
// as a view in its own address space and registers a user-mode event for notifications.
//
// Every call runs in the client's process (the calling thread enters it for the call). Failures come
// back as the NTSTATUS behind the Win32 error. Ending the process (EndProcess, or from outside)
// closes its handles; the client then answers STATUS_PROCESS_IS_TERMINATING and forgets its handles.
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <ksmedia.h>

#include "standin/ks_client.h"

#ifndef STATUS_PROCESS_IS_TERMINATING
#define STATUS_PROCESS_IS_TERMINATING ((NTSTATUS)0xC000010AL)
#endif

namespace standin {
struct Process;
}

namespace sim {

// What the engine learned of an endpoint: each query's status (a driver may legitimately answer
// STATUS_NOT_FOUND, STATUS_NOT_SUPPORTED or STATUS_NOT_IMPLEMENTED) and its answer when it gave one.
struct EndpointFacts {
    NTSTATUS componentIdStatus = STATUS_PENDING;
    KSCOMPONENTID componentId{};
    NTSTATUS jackStatus = STATUS_PENDING;
    std::vector<KSJACK_DESCRIPTION> jacks;
    NTSTATUS jack2Status = STATUS_PENDING;
    NTSTATUS modesStatus = STATUS_PENDING;
    std::vector<GUID> modes;
    NTSTATUS pinNameStatus = STATUS_PENDING;
    std::u16string pinName;
    NTSTATUS nodesStatus = STATUS_PENDING;
    std::vector<GUID> nodeTypes;
    std::vector<std::u16string> nodeNames;  // empty where the node has no name
    // Before streaming, on the pin.
    NTSTATUS notificationSupportStatus = STATUS_PENDING;
    BOOL notificationSupport = FALSE;
    NTSTATUS positionRegisterStatus = STATUS_PENDING;
    NTSTATUS clockRegisterStatus = STATUS_PENDING;
    NTSTATUS latencyStatus = STATUS_PENDING;
    KSRTAUDIO_HWLATENCY latency{};
    // Answers other than success or "not supported" in some form, by query name.
    std::vector<std::string> unexpected;
};

// True for the answers with which a driver says it does not have a property.
bool IsNotSupported(NTSTATUS status);

class UserKsClient {
public:
    UserKsClient();
    virtual ~UserKsClient();
    UserKsClient(const UserKsClient &) = delete;
    UserKsClient &operator=(const UserKsClient &) = delete;

    standin::Process *Process() const { return process_; }
    bool ProcessEnded() const;
    // Ends the client's process from outside, as TerminateProcess does.
    void EndProcess();

    NTSTATUS OpenFilter(std::u16string_view reference = u"", const GUID &category = KSCATEGORY_AUDIO,
                        std::u16string_view instance = u"");
    void CloseFilter();
    const std::u16string &FilterPath() const { return path_; }
    HANDLE FilterHandle() const { return filter_; }
    HANDLE PinHandle() const { return pin_; }

    NTSTATUS Property(bool onPin, const void *request, ULONG requestSize, void *value, ULONG valueSize,
                      ULONG_PTR *returned = nullptr);
    NTSTATUS ReadPins(std::vector<standin::KsPinInfo> *pins);
    NTSTATUS Intersect(ULONG pin, const standin::KsFormat &format, std::vector<ULONGLONG> *result);
    NTSTATUS FindStreamingPin(KSPIN_DATAFLOW flow, ULONG *pin);
    // What the endpoint builder asks of a pin factory when the endpoint arrives.
    void QueryEndpoint(ULONG pin, EndpointFacts *facts);

    NTSTATUS CreatePin(ULONG pin, const KSDATAFORMAT *format);
    void ClosePin();
    // What the engine asks of a new pin before it takes its buffer.
    void QueryStream(EndpointFacts *facts);
    NTSTATUS AllocateBuffer(ULONG bytes, bool withNotification);
    NTSTATUS RegisterEvent();
    NTSTATUS UnregisterEvent();
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS GetState(KSSTATE *state);
    NTSTATUS GetPosition(KSAUDIO_POSITION *position);
    NTSTATUS GetLatency(KSRTAUDIO_HWLATENCY *latency);

    HANDLE EventHandle() const { return event_; }
    bool Notifying() const { return notifying_ && eventRegistered_; }
    PVOID Buffer() const { return buffer_; }
    ULONG BufferSize() const { return bufferSize_; }
    ULONG BlockAlign() const { return blockAlign_; }
    ULONG Rate() const { return rate_; }

private:
    standin::KsFilterProperty FilterProperty();
    NTSTATUS Send(HANDLE file, ULONG code, const void *request, ULONG requestSize, void *value, ULONG valueSize,
                  ULONG_PTR *returned);
    // Reads a KSMULTIPLE_ITEM answer: the size, then the data.
    NTSTATUS ReadMultiple(bool onPin, const void *request, ULONG requestSize, std::vector<ULONGLONG> *data,
                          ULONG_PTR *size);
    void ForgetHandles();

    standin::Process *process_ = nullptr;
    std::u16string path_;
    HANDLE filter_ = nullptr;
    HANDLE pin_ = nullptr;
    HANDLE event_ = nullptr;
    bool eventRegistered_ = false;
    bool notifying_ = false;
    PVOID buffer_ = nullptr;
    ULONG bufferSize_ = 0;
    ULONG blockAlign_ = 0;
    ULONG rate_ = 0;
};

}  // namespace sim
