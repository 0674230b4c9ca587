// MidiStream: one MIDI pin instance on one cable. Render streams parse the written byte stream
// into USB MIDI events; capture streams hold the events of their cable until the port reads them.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

#include "midi_parser.h"

class MidiMiniport;

class MidiStream : public IMiniportMidiStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit MidiStream(PUNKNOWN outer) : CUnknown(outer) {}
    ~MidiStream() override;

    // IMiniportMidiStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
    STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) override;
    STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) override;

    NTSTATUS Init(MidiMiniport *miniport, UCHAR cable, BOOLEAN capture);
    // Capture ring push (DISPATCH_LEVEL, under the capture table's lock): the oldest event goes
    // when the ring is full.
    VOID PushCaptureEvent(const UCHAR event[4]);

private:
    NTSTATUS Step(KSSTATE from, KSSTATE to);
    static bool RenderSink(void *context, const uint8_t event[4]);

    MidiMiniport *m_Miniport = nullptr;
    UCHAR m_Cable = 0;
    BOOLEAN m_Capture = FALSE;
    BOOLEAN m_Initialised = FALSE;
    KSSTATE m_State = KSSTATE_STOP;
    PUCHAR m_CaptureRing = nullptr;
    ULONG m_CaptureWrite = 0;
    ULONG m_CaptureRead = 0;
    KSPIN_LOCK m_CaptureLock;
    blk::MidiByteParser m_Parser;
};
