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
    // A capture-clocked session's shortfall is owed by the tap, and counted by the ring only once
    // given up (GiveUpFrames).
    ULONG bytes = m_Adapter->Session().RenderRing().Read(buffer, frames * F, TRUE);
    return bytes / F;
}

VOID CAsioTap::GiveUpFrames(ULONG frames)
{
    const ULONG F = ClientFrameBytes();
    if (F && frames) m_Adapter->Session().RenderRing().AddShortfall(frames * F);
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
