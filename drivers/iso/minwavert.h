// CIsoMiniportWaveRT: the WaveRT miniport of the wave subdevice, bound to the adapter, which builds
// and owns the filter description. It answers intersection, makes one stream per direction and
// lets the engine reach the open streams through its private interface.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

#include "isointerfaces.h"

class CIsoMiniportWaveRTStream;

// Guards one direction's stream pointer: engine calls enter it at DISPATCH_LEVEL, the stream's
// destruction closes it and waits until nobody is inside.
struct StreamSlotGate {
    KSPIN_LOCK Lock;
    KEVENT Idle;
    LONG Users;
    LONG Closed;
};

class CIsoMiniportWaveRT : public IIsoMiniportWaveRT,
                           public IPowerNotify,
                           public IMiniportAudioSignalProcessing,
                           public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CIsoMiniportWaveRT(PUNKNOWN outer);
    ~CIsoMiniportWaveRT() override;

    IMP_IMiniportWaveRT;
    STDMETHODIMP_(VOID) FillSilence(ULONG Direction, PVOID Buffer, ULONG Bytes) override;
    STDMETHODIMP_(VOID) AdvancePosition(ULONG Direction, ULONG Bytes) override;
    STDMETHODIMP_(BOOLEAN) HoldStream(ULONG Direction) override;
    STDMETHODIMP_(VOID) ReleaseStream(ULONG Direction) override;
    STDMETHODIMP_(VOID) HandOverSpan(ULONG Direction, ULONG Bytes) override;
    STDMETHODIMP_(VOID) TouchStream(ULONG Direction) override;
    STDMETHODIMP_(NTSTATUS) UnregisterWaveSubdevice(PDEVICE_OBJECT DeviceObject) override;
    IMP_IPowerNotify;
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes) override;

    IIsoAudioAdapter *Adapter() const { return m_Adapter; }
    // A registration that failed after Init: the port and this miniport hold each other; this
    // side lets go so both can go, and the adapter forgets a miniport that will not serve.
    VOID DropPort();
    // The stream's destruction: no engine call reaches it after this returns.
    VOID CloseStreamSlot(ULONG Direction, CIsoMiniportWaveRTStream *Stream);
    // The filter's component id.
    static NTSTATUS ComponentIdHandler(PPCPROPERTY_REQUEST Request);

private:
    CIsoMiniportWaveRTStream *EnterSlot(ULONG direction);
    VOID LeaveSlot(ULONG direction);
    VOID ForgetAdapter();

    IIsoAudioAdapter *m_Adapter = nullptr;
    PPORTWAVERT m_Port = nullptr;
    CIsoMiniportWaveRTStream *m_Stream[2] = {};  // render, capture
    StreamSlotGate m_Gate[2];
    ULONG m_PowerState = PowerDeviceD0;
};

// The filter's own properties (the component id).
extern const PCAUTOMATION_TABLE IsoFilterAutomation;

NTSTATUS CreateIsoMiniportWaveRT(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);
