// MidiStream: the state steps of one MIDI pin and its bytes. Render: the written byte stream is
// parsed into events for the miniport's render event ring. Capture: the cable's events wait in a
// ring of 1024 until the port reads their bytes.
#include "midistream.h"
#include "midiminiport.h"
#include "blk.h"

NTSTATUS MidiStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    // Only IUnknown and IMiniportMidiStream are answered. Both return the same interface pointer
    // with one reference added.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniportMidiStream)) {
        *Interface = PVOID(static_cast<IMiniportMidiStream *>(this));
        static_cast<IUnknown *>(static_cast<IMiniportMidiStream *>(this))->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS MidiStream::Init(MidiMiniport *miniport, UCHAR cable, BOOLEAN capture)
{
    // The stream keeps its miniport: the port may drop the miniport at removal while pins are open.
    m_Miniport = miniport;
    // Balanced by the Release in the destructor.
    static_cast<IMiniportMidi *>(m_Miniport)->AddRef();
    m_Cable = cable;
    m_Capture = capture;
    m_State = KSSTATE_STOP;
    blk::MidiParserReset(&m_Parser);
    KeInitializeSpinLock(&m_CaptureLock);
    m_CaptureRead = m_CaptureWrite = 0;
    // Four bytes per event slot, in the same layout as the render events.
    m_CaptureRing = (PUCHAR)ExAllocatePoolWithTag(g_BlkNonPagedPool, kCaptureEventSlots * 4, MSUA_POOL_TAG);
    // m_Initialised stays FALSE, so the destructor skips the state steps and ReleaseCable but
    // still releases the miniport.
    if (!m_CaptureRing) return STATUS_INSUFFICIENT_RESOURCES;
    m_Initialised = TRUE;
    return STATUS_SUCCESS;
}

MidiStream::~MidiStream()
{
    if (m_Initialised) {
        // Down to STOP through the same steps, whatever each step answers.
        while (m_State != KSSTATE_STOP) {
            // KSSTATE_STOP, ACQUIRE, PAUSE and RUN are consecutive values, so stepping down by one
            // goes through each cable operation in order.
            KSSTATE lower = KSSTATE(m_State - 1);
            Step(m_State, lower);
            m_State = lower;
        }
        // Passing this makes ReleaseCable give the entry back only when this stream still holds
        // it.
        if (m_Miniport) m_Miniport->ReleaseCable(m_Capture, m_Cable, this);
    }
    if (m_CaptureRing) ExFreePoolWithTag(m_CaptureRing, MSUA_POOL_TAG);
    m_CaptureRing = nullptr;
    if (m_Miniport) static_cast<IMiniportMidi *>(m_Miniport)->Release();
    m_Miniport = nullptr;
}

NTSTATUS MidiStream::SetFormat(PKSDATAFORMAT)
{
    return STATUS_SUCCESS;
}

NTSTATUS MidiStream::Step(KSSTATE from, KSSTATE to)
{
    // Only transitions between neighbouring states are accepted. A jump such as STOP to RUN
    // returns STATUS_INVALID_PARAMETER.
    if (from == KSSTATE_STOP && to == KSSTATE_ACQUIRE) return m_Miniport->AcquireCable(m_Capture, m_Cable);
    if (from == KSSTATE_PAUSE && to == KSSTATE_RUN) {
        // A real-time byte still held from before the pause is not sent when the stream runs
        // again.
        m_Parser.pendingRealTime = 0;
        return m_Miniport->RunCable(m_Capture, m_Cable);
    }
    if (from == KSSTATE_RUN && to == KSSTATE_PAUSE) return m_Miniport->PauseCable(m_Capture, m_Cable);
    if (from == KSSTATE_ACQUIRE && to == KSSTATE_STOP) return m_Miniport->StopCable(m_Capture, m_Cable);
    if ((from == KSSTATE_ACQUIRE && to == KSSTATE_PAUSE) || (from == KSSTATE_PAUSE && to == KSSTATE_ACQUIRE))
        return STATUS_SUCCESS;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS MidiStream::SetState(KSSTATE State)
{
    // Asking for the current state is refused. m_State moves only when the step succeeds.
    if (!m_Initialised || State == m_State) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = Step(m_State, State);
    MIDI_TRACE("MIDI %s cable %u state %d -> %d %!STATUS!", m_Capture ? "capture" : "render", m_Cable, int(m_State),
               int(State), status);
    if (NT_SUCCESS(status)) m_State = State;
    return status;
}

VOID MidiStream::PushCaptureEvent(const UCHAR event[4])
{
    KIRQL irql;
    KeAcquireSpinLock(&m_CaptureLock, &irql);
    RtlCopyMemory(m_CaptureRing + m_CaptureWrite * 4, event, 4);
    m_CaptureWrite = (m_CaptureWrite + 1) % kCaptureEventSlots;
    // When the write index catches up with the read index, the oldest event is overwritten, so the
    // ring holds at most 1023 events.
    bool dropped = m_CaptureWrite == m_CaptureRead;
    if (dropped) m_CaptureRead = (m_CaptureRead + 1) % kCaptureEventSlots;
    KeReleaseSpinLock(&m_CaptureLock, irql);
    if (dropped) MIDI_TRACE("MIDI capture cable %u: ring full, oldest event dropped", m_Cable);
}

NTSTATUS MidiStream::Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead)
{
    ULONG n = 0;
    auto *out = static_cast<PUCHAR>(BufferAddress);
    if (out && m_CaptureRing) {
        KIRQL irql;
        KeAcquireSpinLock(&m_CaptureLock, &irql);
        // Stops while fewer than three bytes of room remain, the most one event carries. Only the
        // MIDI bytes are copied, without the cable and CIN byte.
        while (m_CaptureRead != m_CaptureWrite && BufferLength - n >= 3) {
            const UCHAR *event = m_CaptureRing + m_CaptureRead * 4;
            ULONG count = blk::MidiCinByteCount(event[0]);
            RtlCopyMemory(out + n, event + 1, count);
            n += count;
            m_CaptureRead = (m_CaptureRead + 1) % kCaptureEventSlots;
        }
        KeReleaseSpinLock(&m_CaptureLock, irql);
    }
    if (BytesRead) *BytesRead = n;
    // Always succeeds. A null buffer or an empty ring reports 0 bytes.
    return STATUS_SUCCESS;
}

bool MidiStream::RenderSink(void *context, const uint8_t event[4])
{
    auto *self = static_cast<MidiStream *>(context);
    if (!self->m_Miniport->PushRenderEvent(event)) return false;
    // Each stored event kicks the OUT pipe. When a transfer is in flight, its completion sends the
    // event instead.
    self->m_Miniport->KickRender();
    return true;
}

NTSTATUS MidiStream::Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten)
{
    ULONG n = 0;
    // Nothing reaches a device that is gone: the writer is told so instead of being told all went out.
    if (m_Miniport && m_Miniport->DeviceRemoved()) {
        if (BytesWritten) *BytesWritten = 0;
        return STATUS_DELETE_PENDING;
    }
    if (!m_Capture && BufferAddress && m_Initialised) {
        blk::MidiParseDrops drops = {};
        // The count may be less than BytesToWrite when the render ring is full. The rest stays
        // with the writer to offer again.
        n = blk::MidiParseBytesCounted(&m_Parser, m_Cable, static_cast<const uint8_t *>(BufferAddress), BytesToWrite,
                                       RenderSink, this, &drops);
        if (drops.incomplete || drops.stray)
            MIDI_TRACE("MIDI render cable %u: %u cut and %u stray bytes dropped", m_Cable, drops.incomplete,
                       drops.stray);
    }
    // A capture stream, or one whose Init failed, reports 0 bytes written with success.
    if (BytesWritten) *BytesWritten = n;
    return STATUS_SUCCESS;
}
