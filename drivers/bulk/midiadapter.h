// MidiAdapter: the adapter object of a device with a USB MIDI streaming interface. It owns the
// device model and knows the registered MIDI miniport (for power).
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

#include "blkinterfaces.h"

class MidiAdapter : public IAdapterEvents, public IMidiAdapter, public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit MidiAdapter(PUNKNOWN outer) : CUnknown(outer) {}
    ~MidiAdapter() override;

    // IAdapterEvents
    STDMETHODIMP_(VOID) OnSurpriseRemoval() override;
    STDMETHODIMP_(ULONG) GetFrameBytes(ULONG) override { return 0; }
    STDMETHODIMP_(ULONG) BytesToFrames(ULONG, ULONG) override { return 0; }
    // IMidiAdapter
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject,
                                 CUSBAudioCL *Device) override;
    STDMETHODIMP_(VOID) SetMiniport(PUNKNOWN Miniport) override;
    STDMETHODIMP_(CUSBAudioCL *) GetDevice() override { return m_Device; }
    STDMETHODIMP_(BOOLEAN) IsRemoved() override { return InterlockedCompareExchange(&m_Removed, 0, 0) != 0; }
    // IAdapterPowerManagement
    IMP_IAdapterPowerManagement;

private:
    PDEVICE_OBJECT m_PhysicalDeviceObject = nullptr;
    PDEVICE_OBJECT m_FunctionalDeviceObject = nullptr;
    CUSBAudioCL *m_Device = nullptr;
    PUNKNOWN m_Miniport = nullptr;  // no reference: the miniport clears it when it goes
    LONG m_Removed = 0;
};
