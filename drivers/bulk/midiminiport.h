// MidiMiniport: the MIDI miniport of the "Midi" subdevice. A render streaming pin per embedded
// MIDI IN jack and a capture streaming pin per embedded MIDI OUT jack, each with its bridge pin;
// the cable tables, the render event ring and the two USB MIDI pipes.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

#include "blkinterfaces.h"
#include "blktrace.h"

#define MIDI_TRACE(...) DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, BLK_MIDI, __VA_ARGS__)

constexpr ULONG MSUA_POOL_TAG = 'AUSM';  // "MSUA": MIDI rings and transfer buffers
constexpr ULONG kMidiCables = 16;
constexpr ULONG kRenderEventSlots = 16384;
constexpr ULONG kCaptureEventSlots = 1024;

class MidiMiniport;
class MidiStream;

enum MidiCableState : ULONG { kCableStopped = 0, kCableAcquired = 1, kCableRunning = 2 };

struct MidiCable {
    ULONG State;
    MidiStream *Stream;
};

// One direction's cables: entries change under the spin lock; state changes that act on the
// pipe are serialised by the mutex.
struct MidiCableTable {
    MidiCable Entries[kMidiCables];
    KSPIN_LOCK Lock;
    KMUTEX Mutex;
};

// One USB MIDI endpoint. Busy (the idle event not signalled) while a transfer is in flight; the
// running flag, the busy flag and the OUT drain change together under the spin lock.
class MidiPipe {
public:
    VOID Setup(MidiMiniport *miniport, BOOLEAN in);
    NTSTATUS Open();
    NTSTATUS Start();
    NTSTATUS Stop();
    NTSTATUS Close();
    // Resumes reading after a return to full power when the pipe runs and nothing is in flight.
    VOID ResumeIfIdle();
    BOOLEAN IsRunning();
    // OUT: sends what waits in the render event ring when nothing is in flight.
    VOID Kick();

private:
    NTSTATUS ReceiveNext(BOOLEAN onlyWhenIdle);
    NTSTATUS SendNext(BOOLEAN chained);
    VOID SetIdleLocked();
    VOID WaitIdleAborting();
    static VOID OnReceived(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames);
    static VOID OnSent(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames);

    MidiMiniport *m_Miniport;
    USBD_PIPE_INFORMATION m_Pipe;
    PUCHAR m_Buffer;
    ULONG m_BufferSize;
    BOOLEAN m_In;
    BOOLEAN m_Running;
    BOOLEAN m_Busy;
    KEVENT m_Idle;
    KSPIN_LOCK m_Lock;
};

class MidiMiniport : public IMiniportMidi, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit MidiMiniport(PUNKNOWN outer);
    ~MidiMiniport() override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                  ULONG OutputBufferLength, PVOID ResultantFormat,
                                                  PULONG ResultantFormatLength) override;
    // IMiniportMidi
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                                 PSERVICEGROUP *ServiceGroup) override;
    STDMETHODIMP_(void) Service() override;
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                      ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                      PSERVICEGROUP *ServiceGroup) override;

    // Cable operations of the streams (PASSIVE_LEVEL).
    NTSTATUS AcquireCable(BOOLEAN capture, ULONG cable);
    NTSTATUS RunCable(BOOLEAN capture, ULONG cable);
    NTSTATUS PauseCable(BOOLEAN capture, ULONG cable);
    NTSTATUS StopCable(BOOLEAN capture, ULONG cable);
    // Gives the entry back only when it holds this stream.
    NTSTATUS ReleaseCable(BOOLEAN capture, ULONG cable, MidiStream *stream);

    // Render event ring (any IRQL up to DISPATCH_LEVEL).
    BOOLEAN PushRenderEvent(const UCHAR event[4]);
    ULONG DrainRenderEvents(PUCHAR buffer, ULONG size);
    VOID EmptyRenderEvents();
    VOID KickRender() { m_RenderPipe.Kick(); }

    // Capture: the events of a completed IN transfer go to their cables' running streams.
    VOID DispatchCaptureEvents(const UCHAR *data, ULONG length);
    VOID NotifyPort();

    VOID PipePower(DEVICE_POWER_STATE state);
    CUSBAudioCL *Device() const { return m_Device; }
    BOOLEAN DeviceRemoved() const { return m_Adapter && m_Adapter->IsRemoved(); }
    ULONG RenderCableCount() const { return m_RenderCables; }
    ULONG CaptureCableCount() const { return m_CaptureCables; }

private:
    VOID BuildFilter();
    VOID Cleanup();
    MidiCableTable &Table(BOOLEAN capture) { return capture ? m_CaptureTable : m_RenderTable; }
    MidiPipe &PipeOf(BOOLEAN capture) { return capture ? m_CapturePipe : m_RenderPipe; }

    PPORTMIDI m_Port = nullptr;
    PMIDIADAPTER m_Adapter = nullptr;
    CUSBAudioCL *m_Device = nullptr;
    PSERVICEGROUP m_ServiceGroup = nullptr;
    PUCHAR m_RenderRing = nullptr;
    ULONG m_RenderRead = 0;
    ULONG m_RenderWrite = 0;
    KSPIN_LOCK m_RenderRingLock;
    ULONG m_CaptureCables = 0;
    ULONG m_RenderCables = 0;
    MidiPipe m_CapturePipe;
    MidiPipe m_RenderPipe;
    MidiCableTable m_CaptureTable;
    MidiCableTable m_RenderTable;
    BOOLEAN m_Registered = FALSE;

    PCFILTER_DESCRIPTOR m_Filter;
    PCPIN_DESCRIPTOR m_Pins[64];
    PCNODE_DESCRIPTOR m_Nodes[64];
    PCCONNECTION_DESCRIPTOR m_Connections[128];
    GUID m_PinNames[32];
};
