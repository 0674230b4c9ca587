// CUSBMiniportWaveRT: the WaveRT miniport of the wave subdevice.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

#include "blkinterfaces.h"

class CUSBMiniportWaveRT : public IUsbMiniportWaveRT, public IPowerNotify, public IMiniportAudioSignalProcessing,
                           public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBMiniportWaveRT(PUNKNOWN outer) : CUnknown(outer) {}
    ~CUSBMiniportWaveRT() override;

    IMP_IMiniportWaveRT;
    STDMETHODIMP_(VOID) Reserved1() override {}
    STDMETHODIMP_(VOID) Reserved2() override {}
    STDMETHODIMP_(VOID) Reserved3() override {}
    STDMETHODIMP_(VOID) PipeWasReset() override {}
    STDMETHODIMP_(VOID) Progressed(BOOLEAN Capture) override;
    STDMETHODIMP_(ULONG) QueueAhead(BOOLEAN Capture) override;
    STDMETHODIMP_(VOID) QueueBytes(BOOLEAN Capture, ULONG Bytes) override;
    STDMETHODIMP_(NTSTATUS) ReleaseWaveSubdevice(PDEVICE_OBJECT DeviceObject) override;
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override;
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes) override;

    static NTSTATUS NodePropertyHandler(PPCPROPERTY_REQUEST request);

private:
    PUSBAUDIOADAPTER m_Adapter = nullptr;
    PCFILTER_DESCRIPTOR m_Filter = {};
    BOOLEAN m_FilterBuilt = FALSE;
    ULONG m_StreamSupport = 0;
    ULONG m_PowerState = PowerDeviceD0;
    PPORTWAVERT m_Port = nullptr;
    PDRMPORT2 m_DrmPort = nullptr;
};

NTSTATUS CreateMiniportWaveRT(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);
