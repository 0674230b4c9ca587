// CAsioTap: the ASIO session's render ring as a render tap, and the engine's hand-overs to the
// session (captured bytes, resets, the render silence).
#include "adapter.h"
#include "isotrace.h"

// The session's rings are not yet wired to the tap: it has no client, is never duplex and pulls nothing.
BOOLEAN CAsioTap::IsDuplex() { return FALSE; }

BOOLEAN CAsioTap::IsClientReady() { return FALSE; }

ULONG CAsioTap::PullFrames(ULONG, PUCHAR) { return 0; }

ULONG CAsioTap::GetSampleType() { return m_Adapter->Session().Format() == 1 ? 1 : 0; }

ULONG CAsioTap::GetClientBits() { return m_RenderFormat->BitsPerSample; }

ULONG CAsioTap::GetClientChannels() { return m_RenderFormat->Channels; }

VOID CAsioTap::AfterTransfer() {}

VOID CUSBAudioAdapter::SetAsioTapPercent(ULONG percent) { m_AsioTap.SetPercent(percent); }

NTSTATUS CUSBAudioAdapter::StartAsioTap() { return m_AsioTap.Start(); }

VOID CUSBAudioAdapter::StopAsioTap() { m_AsioTap.Stop(); }

UCHAR CUSBAudioAdapter::RenderSilence()
{
    return m_Session.Format() == 1 && m_Session.RenderRing().HasBuffer() ? 0x96 : 0;
}

VOID CUSBAudioAdapter::DeliverAsioCapture(const UCHAR *, ULONG) {}

VOID CUSBAudioAdapter::ResetAsioSession() {}
