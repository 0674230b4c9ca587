// CAsioTap: the ASIO session's render ring as a render tap, and the engine's hand-overs to the
// session (captured bytes, resets, the render silence).
#include "adapter.h"
#include "isotrace.h"

BOOLEAN CAsioTap::IsDuplex() { return m_Adapter->Session().CaptureRing().HasBuffer(); }

BOOLEAN CAsioTap::IsClientReady() { return m_Adapter->Session().RenderArmedLocked(); }

ULONG CAsioTap::PullFrames(ULONG frames, PUCHAR buffer)
{
    const ULONG F = ClientFrameBytes();
    if (F == 0) return 0;
    // Capture-clocked sessions read whole buffers; the ring counts a shortfall as its deficit.
    ULONG bytes = m_Adapter->Session().RenderRing().Read(buffer, frames * F, m_Duplex ? FALSE : TRUE);
    return bytes / F;
}

ULONG CAsioTap::GetSampleType() { return m_Adapter->Session().Format() == 1 ? 1 : 0; }

ULONG CAsioTap::GetClientBits() { return m_RenderFormat->BitsPerSample; }

ULONG CAsioTap::GetClientChannels() { return m_RenderFormat->Channels; }

VOID CAsioTap::AfterTransfer()
{
    // The ring's own lock was dropped when the read returned; Balance takes both ring locks.
    AsioSession &session = m_Adapter->Session();
    if (session.CaptureRing().HasBuffer())
        SampleRing::Balance(session.CaptureRing(), session.RenderRing());
    else
        session.WakeWorker();
}

VOID CUSBAudioAdapter::SetAsioTapPercent(ULONG percent) { m_AsioTap.SetPercent(percent); }

NTSTATUS CUSBAudioAdapter::StartAsioTap() { return m_AsioTap.Start(); }

VOID CUSBAudioAdapter::StopAsioTap() { m_AsioTap.Stop(); }

UCHAR CUSBAudioAdapter::RenderSilence()
{
    return m_Session.Format() == 1 && m_Session.RenderRing().HasBuffer() ? 0x96 : 0;
}

VOID CUSBAudioAdapter::DeliverAsioCapture(const UCHAR *data, ULONG bytes)
{
    SampleRing &capture = m_Session.CaptureRing();
    if (!capture.HasBuffer()) return;
    capture.Write(data, bytes, FALSE);
    while (m_Session.CompleteReads()) {
    }
    if (m_Session.RenderRing().HasBuffer()) SampleRing::Balance(capture, m_Session.RenderRing());
}

VOID CUSBAudioAdapter::ResetAsioSession() { m_Session.MarkResetAndCancel(); }
