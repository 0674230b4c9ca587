// CWaveRTTap: the WaveRT render stream's queued segments as a render tap, and the adapter's
// operations that start and stop it for the WaveRT stream.
#include "adapter.h"
#include "isotrace.h"

BOOLEAN CWaveRTTap::IsDuplex() { return m_Adapter->HasCaptureInterface(); }

ULONG CWaveRTTap::GetClientBits() { return m_Adapter->WaveRTFormat(kIsoRender)->BitsPerSample; }

ULONG CWaveRTTap::GetClientChannels() { return m_Adapter->WaveRTFormat(kIsoRender)->Channels; }

ULONG CWaveRTTap::PullFrames(ULONG frames, PUCHAR buffer)
{
    const ULONG F = ClientFrameBytes();
    IIsoMiniportWaveRT *miniport = m_Adapter->Miniport();
    if (F == 0 || frames == 0 || !miniport || !miniport->HoldStream(kIsoRender)) return 0;
    // The span handed over and the position moved are both in the client's bytes.
    const ULONG wanted = frames * F;
    miniport->HandOverSpan(kIsoRender, wanted);
    ULONG copied = m_Adapter->TakeRenderChunks(buffer, wanted);
    miniport->AdvancePosition(kIsoRender, copied);
    miniport->ReleaseStream(kIsoRender);
    return copied / F;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StartWaveRTTap(ULONG Direction, ULONG BufferBytes)
{
    if (Direction != kIsoRender) return STATUS_SUCCESS;
    const StreamFormat *f = WaveRTFormat(kIsoRender);
    ULONGLONG perSecond = (ULONGLONG)f->Rate * f->FrameBytes;
    if (perSecond == 0) {
        ISO_TRACE_ERROR("WaveRT tap without a stream format");
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONGLONG percent = (ULONGLONG)BufferBytes * 1000 / perSecond;
    m_WaveRTTap.SetPercent(percent > 100 ? 100 : (ULONG)percent);
    return m_WaveRTTap.Start();
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StopWaveRTTap(ULONG Direction)
{
    if (Direction == kIsoRender) m_WaveRTTap.Stop();
    return STATUS_SUCCESS;
}
