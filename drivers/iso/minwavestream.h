// CIsoMiniportWaveRTStream: one WaveRT stream of the wave subdevice. It owns the cyclic buffer
// shared with the audio engine, steps through the KS states, hands the buffer to the adapter in
// spans, keeps the byte position and signals the notification events.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <drmk.h>
#include <stdunk.h>

#include "isointerfaces.h"

class CIsoMiniportWaveRT;

// The byte position the audio engine reads.
struct StreamPosition {
    UCHAR Direction;
    ULONG Size;
    ULONG Position;
    ULONG Previous;
};

// One registered notification event.
struct NotificationEntry {
    LIST_ENTRY Link;
    PKEVENT Event;
};

class CIsoMiniportWaveRTStream : public IMiniportWaveRTStreamNotification, public IDrmAudioStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CIsoMiniportWaveRTStream(PUNKNOWN outer);
    ~CIsoMiniportWaveRTStream() override;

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

    NTSTATUS Init(CIsoMiniportWaveRT *Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                  PKSDATAFORMAT DataFormat);

    // ---- for the miniport's private operations ----
    VOID AdvancePosition(ULONG Bytes);
    VOID HandOverSpan(ULONG Bytes);
    UCHAR SilenceByte() const { return m_BitsPerSample == 8 ? 0x80 : 0; }
    // The access gate: open only in RUN.
    BOOLEAN EnterAccess();
    VOID LeaveAccess();

    // Views for the tests.
    KSSTATE State() const { return m_State; }
    ULONG BufferSize() const { return m_BufferSize; }
    USHORT FormatTag() const { return m_FormatTag; }

private:
    NTSTATUS StartStreaming();
    NTSTATUS StopStreaming();
    VOID OpenAccess();
    VOID CloseAccess();
    VOID SignalEvents();
    VOID FreeEvents();
    ULONG Direction() const { return m_Capture ? kIsoCapture : kIsoRender; }

    // The access gate.
    KSPIN_LOCK m_AccessLock = 0;
    KEVENT m_AccessIdle;
    LONG m_AccessUsers = 0;
    LONG m_AccessClosed = 1;
    KSSTATE m_State = KSSTATE_STOP;
    CIsoMiniportWaveRT *m_Miniport = nullptr;
    ULONG m_Pin = 0;
    UCHAR m_Capture = 0;
    PUCHAR m_Buffer = nullptr;
    ULONG m_BufferSize = 0;
    UCHAR m_FormatSet = 0;
    USHORT m_FormatTag = 0;
    USHORT m_Channels = 0;
    USHORT m_BitsPerSample = 0;
    ULONG m_Rate = 0;
    USHORT m_BlockAlign = 0;
    ULONG m_CaptureSpanOffset = 0;
    ULONG m_RenderSpanOffset = 0;
    PPORTWAVERTSTREAM m_PortStream = nullptr;
    ULONG m_NotificationCount = 1;
    LIST_ENTRY m_Events;
    KSPIN_LOCK m_EventLock = 0;  // the event list and the position it is signalled from
    BOOLEAN m_FirstAdvance = FALSE;
    StreamPosition m_Position = {};
    ULONG m_ContentId = 0;
    BOOLEAN m_Claimed = FALSE;   // the direction's claim is this stream's to give back
};
