// CUSBMiniportWaveRTStream: one Windows audio stream (render or capture) of the wave filter. It
// allocates the cyclic buffer the audio engine writes or reads, follows the KS states with the
// adapter's streaming, hands regions of the buffer to the adapter when the engine asks, reports the
// position and signals the notification events.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <drmk.h>
#include <stdunk.h>

#include "blkinterfaces.h"

class CUSBMiniportWaveRT;

class CUSBMiniportWaveRTStream : public IMiniportWaveRTStreamNotification, public IDrmAudioStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBMiniportWaveRTStream(PUNKNOWN outer);
    ~CUSBMiniportWaveRTStream() override;

    NTSTATUS Init(CUSBMiniportWaveRT *Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                  PKSDATAFORMAT DataFormat);

    // IMiniportWaveRTStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION Position) override;
    STDMETHODIMP_(NTSTATUS) AllocateAudioBuffer(ULONG RequestedSize, PMDL *AudioBufferMdl, ULONG *ActualSize,
                                                ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType) override;
    STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) override;
    STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency) override;
    STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER Register) override;
    STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER Register) override;
    // IMiniportWaveRTStreamNotification
    STDMETHODIMP_(NTSTATUS) AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,
                                                           PMDL *AudioBufferMdl, ULONG *ActualSize,
                                                           ULONG *OffsetFromFirstPage,
                                                           MEMORY_CACHING_TYPE *CacheType) override;
    STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) override;
    STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT NotificationEvent) override;
    STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT NotificationEvent) override;
    // IDrmAudioStream
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;

    // The engine's calls through the miniport, at DISPATCH_LEVEL, serialised by the engine. The
    // render queue-ahead has what it queued mixed before it returns.
    ULONG QueueAhead();
    VOID QueueBytes(ULONG Bytes);
    VOID Progressed();

    // The device is back at full power: the format again, and a stream that had the engine started
    // gets its directions going again.
    VOID PowerUp();
    // Forgets the miniport (the miniport clears its own pointer to this stream).
    VOID Detach() { m_Miniport = nullptr; }

private:
    LONGLONG ToldBytes(LONGLONG bytes) const;
    struct NotificationNode {
        LIST_ENTRY Link;
        PKEVENT Event;
    };

    PUSBAUDIOADAPTER Adapter() const;
    LONGLONG Position() const;
    ULONG Direction() const { return m_Capture ? kCapture : kRender; }
    ULONG BufferOffset(LONGLONG position) const;
    LONGLONG StreamBytes(LONGLONG position) const;
    VOID NoteReported(LONGLONG bytes);
    VOID FreeNotificationNodes();

    KSSTATE m_State = KSSTATE_STOP;
    CUSBMiniportWaveRT *m_Miniport = nullptr;  // the owner, not referenced
    ULONG m_Pin = 0;
    BOOLEAN m_Capture = FALSE;
    PUCHAR m_Buffer = nullptr;
    ULONG m_BufferSize = 0;
    BOOLEAN m_FormatSet = FALSE;
    USHORT m_FormatTag = 0;
    USHORT m_Channels = 0;
    USHORT m_BitsPerSample = 0;
    ULONG m_SampleRate = 0;
    ULONG m_BlockAlign = 0;
    PPORTWAVERTSTREAM m_PortStream = nullptr;
    ULONG m_NotificationCount = 0;
    LIST_ENTRY m_Events;
    KSPIN_LOCK m_EventLock = 0;
    LONGLONG m_StartPosition = 0;
    // The queue and the notification check in stream bytes since the start, not reduced to the
    // buffer: a move of any length forward or back reads as what it is.
    LONGLONG m_QueuedBytes = 0;
    LONGLONG m_NotifiedBytes = 0;
    // The furthest position the client was told (GetPosition, a signalled notification), in the
    // same stream bytes: behind it the client writes its next pass. Under the report lock.
    LONGLONG m_ReportedBytes = 0;
    KSPIN_LOCK m_ReportLock = 0;
    // Where the position stood when the stream left RUN; a later RUN continues from there.
    LONGLONG m_FrozenBytes = 0;
    BOOLEAN m_HasRun = FALSE;
};
