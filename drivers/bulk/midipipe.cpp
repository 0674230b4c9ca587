// MidiPipe: one USB MIDI endpoint with one transfer in flight at a time. The IN pipe re-submits
// its read from the completion; the OUT pipe chains writes while the render event ring has events.
#include "midiminiport.h"
#include "blk.h"

// The idle event starts signalled, so a wait made before any transfer returns at once.
VOID MidiPipe::Setup(MidiMiniport *miniport, BOOLEAN in)
{
    m_Miniport = miniport;
    RtlZeroMemory(&m_Pipe, sizeof m_Pipe);
    m_Buffer = nullptr;
    m_BufferSize = 0;
    m_In = in;
    m_Running = FALSE;
    m_Busy = FALSE;
    KeInitializeEvent(&m_Idle, NotificationEvent, TRUE);
    KeInitializeSpinLock(&m_Lock);
}

// The caller holds m_Lock. The event is what WaitIdleAborting waits for.
VOID MidiPipe::SetIdleLocked()
{
    m_Busy = FALSE;
    KeSetEvent(&m_Idle, IO_NO_INCREMENT, FALSE);
}

BOOLEAN MidiPipe::IsRunning()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    BOOLEAN running = m_Running;
    KeReleaseSpinLock(&m_Lock, irql);
    return running;
}

NTSTATUS MidiPipe::Open()
{
    // A pipe that is already open is refused rather than allocating a second buffer.
    if (m_Buffer) return STATUS_UNSUCCESSFUL;
    CUSBAudioCL *device = m_Miniport->Device();
    const UCHAR *endpoint = !device ? nullptr : m_In ? device->MidiInEndpoint() : device->MidiOutEndpoint();
    // endpoint points at a standard USB endpoint descriptor. Byte 2 is the endpoint address.
    if (!endpoint || !device->FindPipe(endpoint[2], &m_Pipe)) {
        MIDI_TRACE("MIDI %s pipe: no pipe", m_In ? "IN" : "OUT");
        return STATUS_UNSUCCESSFUL;
    }
    // wMaxPacketSize is little-endian in bytes 4 and 5. The mask keeps the 11-bit packet size, so
    // 0x0040 gives 64 bytes per transfer.
    ULONG size = (endpoint[4] | (endpoint[5] << 8)) & 0x7FF;
    // A buffer smaller than 4 bytes could not hold a single event.
    if (size < 4) return STATUS_UNSUCCESSFUL;
    auto *buffer = (PUCHAR)ExAllocatePoolWithTag(g_BlkNonPagedPool, size, MSUA_POOL_TAG);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_Buffer = buffer;
    m_BufferSize = size;
    KeReleaseSpinLock(&m_Lock, irql);
    MIDI_TRACE("MIDI %s pipe opened, %u bytes per transfer", m_In ? "IN" : "OUT", size);
    return STATUS_SUCCESS;
}

NTSTATUS MidiPipe::Start()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (!m_Buffer) {
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN wasRunning = m_Running;
    m_Running = TRUE;
    KeReleaseSpinLock(&m_Lock, irql);
    // When the pipe is already running, the IN read chains on its own, while the OUT pipe is
    // kicked to send anything waiting.
    if (wasRunning) return m_In ? STATUS_SUCCESS : SendNext(FALSE);
    NTSTATUS status = m_In ? ReceiveNext(FALSE) : SendNext(FALSE);
    // Undoes m_Running so a pipe whose first transfer failed does not report itself as running.
    if (!NT_SUCCESS(status)) {
        KeAcquireSpinLock(&m_Lock, &irql);
        m_Running = FALSE;
        KeReleaseSpinLock(&m_Lock, irql);
    }
    MIDI_TRACE("MIDI %s pipe started %!STATUS!", m_In ? "IN" : "OUT", status);
    return status;
}

// Waits until no transfer is in flight; a wait that times out aborts the pipe again.
VOID MidiPipe::WaitIdleAborting()
{
    CUSBAudioCL *device = m_Miniport->Device();
    // Loops with no upper bound. Each timeout aborts the pipe again until the completion marks the
    // pipe idle.
    for (;;) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10000000LL;  // 1 s
        if (KeWaitForSingleObject(&m_Idle, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) return;
        MIDI_TRACE("MIDI %s pipe: transfer still in flight, aborting again", m_In ? "IN" : "OUT");
        if (device) device->AbortPipe(&m_Pipe);
    }
}

NTSTATUS MidiPipe::Stop()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // Clearing m_Running first makes the completion of the aborted transfer end its chain in
    // ReceiveNext or SendNext instead of submitting again.
    m_Running = FALSE;
    BOOLEAN open = m_Buffer != nullptr;
    KeReleaseSpinLock(&m_Lock, irql);
    CUSBAudioCL *device = m_Miniport->Device();
    if (open && device) device->AbortPipe(&m_Pipe);
    // Always waits, even for a pipe that was never opened, because the idle event is then already
    // signalled.
    WaitIdleAborting();
    // Reset once nothing is in flight any more.
    if (open && device) device->ResetPipe(&m_Pipe);
    MIDI_TRACE("MIDI %s pipe stopped", m_In ? "IN" : "OUT");
    return STATUS_SUCCESS;
}

NTSTATUS MidiPipe::Close()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_Running = FALSE;
    // Only m_Busy is sampled. A chained completion that runs after m_Running is cleared stops
    // without submitting.
    BOOLEAN busy = m_Busy;
    KeReleaseSpinLock(&m_Lock, irql);
    if (busy) {
        // Never free the buffer under a transfer.
        CUSBAudioCL *device = m_Miniport->Device();
        if (device) device->AbortPipe(&m_Pipe);
        WaitIdleAborting();
    }
    KeAcquireSpinLock(&m_Lock, &irql);
    // The buffer is taken out under the lock, so ReceiveNext and SendNext see it null and stop
    // before it is freed.
    PUCHAR buffer = m_Buffer;
    m_Buffer = nullptr;
    m_BufferSize = 0;
    KeReleaseSpinLock(&m_Lock, irql);
    if (buffer) {
        ExFreePoolWithTag(buffer, MSUA_POOL_TAG);
        MIDI_TRACE("MIDI %s pipe closed", m_In ? "IN" : "OUT");
    }
    return STATUS_SUCCESS;
}

VOID MidiPipe::ResumeIfIdle()
{
    // When a read is already in flight, this does nothing, and reports failure only if the pipe is
    // no longer running.
    ReceiveNext(FALSE);
}

VOID MidiPipe::Kick()
{
    SendNext(FALSE);
}

// chained: called by the completion of the transfer in flight, which still counts as busy.
// Otherwise a transfer already in flight is left to chain by itself.
NTSTATUS MidiPipe::ReceiveNext(BOOLEAN chained)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (!chained && m_Busy) {
        // Not chained and busy: the transfer in flight will chain the next one itself, so nothing
        // is submitted here.
        NTSTATUS status = m_Running ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        KeReleaseSpinLock(&m_Lock, irql);
        return status;
    }
    if (!m_Running || !m_Buffer) {
        // The end of a chain: the pipe goes idle so Stop and Close can go on.
        SetIdleLocked();
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    m_Busy = TRUE;
    KeClearEvent(&m_Idle);
    KeReleaseSpinLock(&m_Lock, irql);
    NTSTATUS status = m_Miniport->Device()->SubmitTransfer(&m_Pipe, m_Buffer, m_BufferSize, USBD_TRANSFER_DIRECTION_IN,
                                                           OnReceived, this);
    // The completion will not run for a transfer that was not submitted, so the pipe is marked
    // idle here.
    if (!NT_SUCCESS(status)) {
        MIDI_TRACE("MIDI IN transfer not submitted %!STATUS!", status);
        KeAcquireSpinLock(&m_Lock, &irql);
        SetIdleLocked();
        KeReleaseSpinLock(&m_Lock, irql);
    }
    return status;
}

NTSTATUS MidiPipe::SendNext(BOOLEAN chained)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (!chained && m_Busy) {
        NTSTATUS status = m_Running ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        KeReleaseSpinLock(&m_Lock, irql);
        return status;
    }
    if (!m_Running || !m_Buffer) {
        SetIdleLocked();
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    // The idle test, the drain and the busy mark in one hold: one transfer on the buffer at a time.
    ULONG bytes = m_Miniport->DrainRenderEvents(m_Buffer, m_BufferSize);
    if (!bytes) {
        SetIdleLocked();
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_SUCCESS;
    }
    m_Busy = TRUE;
    KeClearEvent(&m_Idle);
    KeReleaseSpinLock(&m_Lock, irql);
    NTSTATUS status = m_Miniport->Device()->SubmitTransfer(&m_Pipe, m_Buffer, bytes, USBD_TRANSFER_DIRECTION_OUT,
                                                           OnSent, this);
    if (!NT_SUCCESS(status)) {
        MIDI_TRACE("MIDI OUT transfer not submitted %!STATUS!", status);
        // Events that could not be sent are thrown away so they do not wait for a pipe that is
        // failing.
        m_Miniport->EmptyRenderEvents();
        KeAcquireSpinLock(&m_Lock, &irql);
        SetIdleLocked();
        KeReleaseSpinLock(&m_Lock, irql);
    }
    return status;
}

VOID MidiPipe::OnReceived(NTSTATUS status, ULONG bytes, PVOID context, ULONG)
{
    auto *self = static_cast<MidiPipe *>(context);
    // The reported length is clamped so dispatch never reads past the buffer.
    if (bytes > self->m_BufferSize) bytes = self->m_BufferSize;
    if (NT_SUCCESS(status)) self->m_Miniport->DispatchCaptureEvents(self->m_Buffer, bytes);
    // The port is notified even after a failed transfer.
    self->m_Miniport->NotifyPort();
    // A failed read ends the chain. Reading starts again only through ResumeIfIdle or a new Start.
    if (!NT_SUCCESS(status)) {
        MIDI_TRACE("MIDI IN transfer failed %!STATUS!", status);
        KIRQL irql;
        KeAcquireSpinLock(&self->m_Lock, &irql);
        self->SetIdleLocked();
        KeReleaseSpinLock(&self->m_Lock, irql);
        return;
    }
    self->ReceiveNext(TRUE);
}

VOID MidiPipe::OnSent(NTSTATUS status, ULONG, PVOID context, ULONG)
{
    auto *self = static_cast<MidiPipe *>(context);
    if (NT_SUCCESS(status)) {
        // The next send drains more events. When the ring is empty, it marks the pipe idle.
        self->SendNext(TRUE);
        return;
    }
    MIDI_TRACE("MIDI OUT transfer failed %!STATUS!, waiting events dropped", status);
    self->m_Miniport->EmptyRenderEvents();
    KIRQL irql;
    KeAcquireSpinLock(&self->m_Lock, &irql);
    self->SetIdleLocked();
    KeReleaseSpinLock(&self->m_Lock, irql);
}
