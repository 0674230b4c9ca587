// CUSBMiniportWaveRT: the WaveRT miniport of the wave subdevice.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

#include "blkinterfaces.h"

class CUSBMiniportWaveRTStream;

// The wave filter's private property set for applications that control the device through KS.
DEFINE_GUID(KSPROPSETID_DacControl, 0xDF63878C, 0xCBB4, 0x47E1, 0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7);
constexpr ULONG KSPROPERTY_DACCONTROL_SAMPLE_RATE = 5;
constexpr ULONG KSPROPERTY_DACCONTROL_DSD_NATIVE = 0x100;

// Value of KSPROPERTY_DACCONTROL_SAMPLE_RATE.
struct DacControlSampleRate {
    ULONG CurrentRate;
    ULONG MinimumRate;
    ULONG MaximumRate;
    ULONG DsdNativeCapable;
};
static_assert(sizeof(DacControlSampleRate) == 16, "DacControlSampleRate layout");

class CUSBMiniportWaveRT : public IUsbMiniportWaveRT, public IPowerNotify, public IMiniportAudioSignalProcessing,
                           public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBMiniportWaveRT(PUNKNOWN outer);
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
    static NTSTATUS ComponentIdHandler(PPCPROPERTY_REQUEST request);
    static NTSTATUS DacControlHandler(PPCPROPERTY_REQUEST request);
    // The filter's own properties: the component id and the DacControl set.
    static const PCAUTOMATION_TABLE FilterAutomation;

    // For the streams.
    PUSBAUDIOADAPTER Adapter() const { return m_Adapter; }
    PDRMPORT2 DrmPort() const { return m_DrmPort; }
    // A stream going away: no engine call reaches it after this returns.
    VOID StreamClosing(CUSBMiniportWaveRTStream *Stream, BOOLEAN Capture);

private:
    static CUSBMiniportWaveRT *FromRequest(PPCPROPERTY_REQUEST request);
    NTSTATUS SampleRateProperty(PPCPROPERTY_REQUEST request);
    NTSTATUS DsdNativeProperty(PPCPROPERTY_REQUEST request);

    PUSBAUDIOADAPTER m_Adapter = nullptr;
    PCFILTER_DESCRIPTOR m_Filter = {};
    BOOLEAN m_FilterBuilt = FALSE;
    ULONG m_StreamSupport = 0;
    ULONG m_PowerState = PowerDeviceD0;
    PPORTWAVERT m_Port = nullptr;
    PDRMPORT2 m_DrmPort = nullptr;
    // One stream per direction. The engine's DPC calls read them under the direction's lock; the
    // mutex keeps a closing stream from going while power handling calls it.
    CUSBMiniportWaveRTStream *m_Stream[2] = {};
    KSPIN_LOCK m_StreamLock[2] = {};
    KMUTEX m_StreamMutex;
};

NTSTATUS CreateMiniportWaveRT(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);
