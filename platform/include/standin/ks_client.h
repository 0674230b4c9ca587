// A Kernel Streaming client for the platform's peers and tests (what KS user-mode helpers do on
// Windows): opens a filter through its device interface, so the create reaches the driver's own
// dispatch routines, sends property requests, intersects a format, creates a pin relative to the
// filter, allocates the WaveRT buffer, registers a notification event, steps the pin state and
// reads the position. Runs on a machine thread at PASSIVE_LEVEL.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "wdm.h"
#include "ksmedia.h"

namespace standin {

struct KsFormat {
    ULONG rate = 48000;
    USHORT channels = 2;
    USHORT bits = 16;  // 16, 24, 32 (PCM) or 32 (float)
    bool isFloat = false;
};

struct KsPinInfo {
    KSPIN_DATAFLOW dataFlow{};
    KSPIN_COMMUNICATION communication{};
    GUID category{};
    std::vector<KSDATARANGE_AUDIO> audioRanges;  // the audio ranges among the pin's data ranges
    ULONG rangeCount = 0;                          // all data ranges
};

// A property request header, and the RtAudio notification event (un)registration for an event handle.
KSPROPERTY KsMakeProperty(const GUID &set, ULONG id, ULONG flags);
KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY KsNotificationEventRequest(ULONG id, HANDLE event);

// One property request to a filter, over whichever handle a client holds (a kernel file object here,
// a process's handle in the simulated audio engine); returned receives the byte count.
using KsFilterProperty =
    std::function<NTSTATUS(const void *request, ULONG requestSize, void *value, ULONG valueSize, ULONG_PTR *returned)>;
// The pins of a filter: data flow, communication, category and data ranges.
NTSTATUS KsReadPins(const KsFilterProperty &property, std::vector<KsPinInfo> *pins);
// KSPROPERTY_PIN_DATAINTERSECTION: a size query, then the data.
NTSTATUS KsIntersect(const KsFilterProperty &property, ULONG pin, const KsFormat &format,
                     std::vector<ULONGLONG> *result);
// The first sink pin of the given data flow (IN: render) with an audio range.
NTSTATUS KsFindStreamingPin(const KsFilterProperty &property, KSPIN_DATAFLOW flow, ULONG *pin);

class KsClient {
public:
    KsClient();
    virtual ~KsClient();
    KsClient(const KsClient &) = delete;
    KsClient &operator=(const KsClient &) = delete;

    // Opens the first enabled interface of the category whose reference string is `reference`
    // (any when empty) and, when `instance` is given, that belongs to that device instance
    // (its instance path, e.g. "USB\VID_...\SN0001", case-blind): two devices served by drivers
    // that name their filters alike are told apart by the device.
    NTSTATUS OpenFilter(std::u16string_view reference = u"", const GUID &category = KSCATEGORY_AUDIO,
                        std::u16string_view instance = u"");
    void CloseFilter();
    const std::u16string &FilterPath() const { return path_; }
    PFILE_OBJECT FilterFile() const { return filter_; }
    PFILE_OBJECT PinFile() const { return pin_; }

    // A KS property request on the filter or the pin: the request bytes (KSPROPERTY and what
    // follows) and the value buffer; returned receives the byte count.
    NTSTATUS Property(bool onPin, const void *request, ULONG requestSize, void *value, ULONG valueSize,
                      ULONG_PTR *returned = nullptr);
    NTSTATUS ReadPins(std::vector<KsPinInfo> *pins);
    // KSPROPERTY_PIN_DATAINTERSECTION: a size query, then the data.
    NTSTATUS Intersect(ULONG pin, const KsFormat &format, std::vector<ULONGLONG> *result);
    // The first sink pin of the given data flow (IN: render) with an audio range.
    NTSTATUS FindStreamingPin(KSPIN_DATAFLOW flow, ULONG *pin);

    NTSTATUS CreatePin(ULONG pin, const KSDATAFORMAT *format);
    void ClosePin();
    // The WaveRT cyclic buffer, with two notifications per buffer or without (polled).
    NTSTATUS AllocateBuffer(ULONG bytes, bool withNotification);
    NTSTATUS RegisterEvent();
    NTSTATUS UnregisterEvent();
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS GetState(KSSTATE *state);
    NTSTATUS GetPosition(KSAUDIO_POSITION *position);
    NTSTATUS GetLatency(KSRTAUDIO_HWLATENCY *latency);
    // MIDI pins: bytes in and out (IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM).
    NTSTATUS WriteBytes(const void *data, ULONG length, ULONG_PTR *written);
    NTSTATUS ReadBytes(void *data, ULONG length, ULONG_PTR *read);

    PKEVENT Event() const { return event_; }
    bool Notifying() const { return notifying_ && eventRegistered_; }
    PVOID Buffer() const { return buffer_; }
    ULONG BufferSize() const { return bufferSize_; }
    ULONG BlockAlign() const { return blockAlign_; }
    ULONG Rate() const { return rate_; }

private:
    KsFilterProperty FilterProperty();
    NTSTATUS Send(PFILE_OBJECT file, ULONG code, const void *request, ULONG requestSize, void *value,
                  ULONG valueSize, ULONG_PTR *returned);

    std::u16string path_;
    HANDLE filterHandle_ = nullptr;
    PFILE_OBJECT filter_ = nullptr;
    HANDLE pinHandle_ = nullptr;
    PFILE_OBJECT pin_ = nullptr;
    HANDLE eventHandle_ = nullptr;
    PKEVENT event_ = nullptr;
    bool eventRegistered_ = false;
    bool notifying_ = false;
    PVOID buffer_ = nullptr;
    ULONG bufferSize_ = 0;
    ULONG blockAlign_ = 0;
    ULONG rate_ = 0;
};

}  // namespace standin
