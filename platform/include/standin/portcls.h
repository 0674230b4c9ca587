// The port class library's face to the simulated audio engine and tests: kernel event handles for
// WaveRT notification, and live-object counts for leak checks.
#pragma once

#include "wdm.h"

namespace standin {

// A kernel handle to a new event (for KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT) and the
// event itself, referenced: close the handle with ZwClose and drop the reference with
// ObDereferenceObject.
NTSTATUS KsCreateEventHandle(EVENT_TYPE type, HANDLE *handle, PKEVENT *event);

struct PortClassCounts {
    int64_t ports = 0;          // WaveRT and MIDI ports
    int64_t fileObjects = 0;    // filter and pin contexts
    int64_t streams = 0;        // WaveRT port streams
    int64_t serviceGroups = 0;
};
PortClassCounts PcLiveCounts();

// Failure injection: the next PcInitializeAdapterDriver returns this status (once).
void PcFailNextInitialize(NTSTATUS status);
// Failure injection: the next n PcNewPort calls fail with the status (n 0 ends an injection).
void PcFailNextNewPort(int n, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);

}  // namespace standin
