// MidiAdapter: holds the device model of a MIDI device, configures it, and passes power changes
// to the registered MIDI miniport's pipes.
#include "midiadapter.h"
#include "midi.h"
#include "midiminiport.h"
#include "blk.h"
#include "blktrace.h"

NTSTATUS CreateMidiAdapter(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    if (!Unknown) return STATUS_INVALID_PARAMETER;
    *Unknown = nullptr;
    auto *adapter = new (PoolType, PCCR_POOL_TAG) MidiAdapter(UnknownOuter);
    if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = PUNKNOWN(static_cast<IMidiAdapter *>(adapter));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

MidiAdapter::~MidiAdapter()
{
    if (m_Device) {
        delete m_Device;
        m_Device = nullptr;
    }
}

NTSTATUS MidiAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMidiAdapter)) {
        *Interface = PVOID(static_cast<IMidiAdapter *>(this));
    } else if (IsEqualGUID(InterfaceId, IID_IAdapterEvents)) {
        *Interface = PVOID(static_cast<IAdapterEvents *>(this));
    } else if (IsEqualGUID(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = PVOID(static_cast<IAdapterPowerManagement *>(this));
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown *>(static_cast<IMidiAdapter *>(this))->AddRef();
    return STATUS_SUCCESS;
}

VOID MidiAdapter::OnSurpriseRemoval()
{
    BLK_TRACE_INFO("MIDI device surprise-removed");
    // The pins stay open until their clients close them; their writes are refused from now on.
    InterlockedExchange(&m_Removed, 1);
}

NTSTATUS MidiAdapter::Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject,
                           CUSBAudioCL *Device)
{
    if (!Device) return STATUS_INVALID_PARAMETER;
    m_PhysicalDeviceObject = PhysicalDeviceObject;
    m_FunctionalDeviceObject = FunctionalDeviceObject;
    m_Device = Device;
    NTSTATUS status = m_Device->Configure();
    BLK_TRACE_INFO("MIDI adapter configured %!STATUS!", status);
    return status;
}

VOID MidiAdapter::SetMiniport(PUNKNOWN Miniport)
{
    m_Miniport = Miniport;
}

void MidiAdapter::PowerChangeState(POWER_STATE NewState)
{
    BLK_TRACE_INFO("MIDI adapter power D%d", int(NewState.DeviceState) - 1);
    PUNKNOWN miniport = m_Miniport;
    if (miniport) static_cast<MidiMiniport *>(static_cast<IMiniportMidi *>(miniport))->PipePower(NewState.DeviceState);
}

NTSTATUS MidiAdapter::QueryPowerChangeState(POWER_STATE)
{
    return STATUS_SUCCESS;
}

NTSTATUS MidiAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    if (PowerDeviceCaps) PowerDeviceCaps->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}
