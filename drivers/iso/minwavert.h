// CIsoMiniportWaveRT: the WaveRT miniport of the wave subdevice, bound to the adapter, which
// builds and owns the filter description.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

#include "isointerfaces.h"

class CIsoMiniportWaveRT : public IIsoMiniportWaveRT, public IPowerNotify, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CIsoMiniportWaveRT(PUNKNOWN outer) : CUnknown(outer) {}
    ~CIsoMiniportWaveRT() override;

    IMP_IMiniportWaveRT;
    STDMETHODIMP_(VOID) FillSilence(ULONG Direction, PVOID Buffer, ULONG Bytes) override;
    STDMETHODIMP_(VOID) AdvancePosition(ULONG, ULONG) override {}
    STDMETHODIMP_(BOOLEAN) HoldStream(ULONG) override { return FALSE; }
    STDMETHODIMP_(VOID) ReleaseStream(ULONG) override {}
    STDMETHODIMP_(VOID) HandOverSpan(ULONG, ULONG) override {}
    STDMETHODIMP_(VOID) TouchStream(ULONG) override {}
    STDMETHODIMP_(NTSTATUS) UnregisterWaveSubdevice(PDEVICE_OBJECT DeviceObject) override;
    IMP_IPowerNotify;
    IIsoAudioAdapter *Adapter() const { return m_Adapter; }
    // A registration that failed after Init: the port and this miniport hold each other; this
    // side lets go so both can go, and the adapter forgets a miniport that will not serve.
    VOID DropPort();

private:
    IIsoAudioAdapter *m_Adapter = nullptr;
    PPORTWAVERT m_Port = nullptr;
    ULONG m_PowerState = PowerDeviceD0;
};

NTSTATUS CreateIsoMiniportWaveRT(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);
