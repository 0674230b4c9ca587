// CUSBMiniportWaveRT: describes the filter the device model built, forwards node properties and
// signal-processing modes to the adapter, and releases its subdevice for a rate change.
#include "minwavert.h"
#include "blk.h"
#include "blktrace.h"

NTSTATUS CreateMiniportWaveRT(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    if (!Unknown) return STATUS_INVALID_PARAMETER;
    *Unknown = nullptr;
    auto *miniport = new (PoolType, PCCR_POOL_TAG) CUSBMiniportWaveRT(UnknownOuter);
    if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = PUNKNOWN(static_cast<IMiniportWaveRT *>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

CUSBMiniportWaveRT::~CUSBMiniportWaveRT()
{
    if (m_Adapter) {
        if (m_FilterBuilt) m_Adapter->FreeFilter(&m_Filter);
        m_Adapter->UnsetMiniport(this);
        m_Adapter->Release();
        m_Adapter = nullptr;
    }
    if (m_DrmPort) m_DrmPort->Release();
    if (m_Port) m_Port->Release();
}

NTSTATUS CUSBMiniportWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWaveRT) || IsEqualGUID(InterfaceId, IID_IUsbMiniportWaveRT)) {
        *Interface = PVOID(static_cast<IUsbMiniportWaveRT *>(this));
    } else if (IsEqualGUID(InterfaceId, IID_IPowerNotify)) {
        *Interface = PVOID(static_cast<IPowerNotify *>(this));
    } else if (IsEqualGUID(InterfaceId, IID_IMiniportAudioSignalProcessing)) {
        *Interface = PVOID(static_cast<IMiniportAudioSignalProcessing *>(this));
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown *>(static_cast<IUsbMiniportWaveRT *>(this))->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBMiniportWaveRT::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVERT Port)
{
    if (!Port || !UnknownAdapter) return STATUS_INVALID_PARAMETER;
    m_Port = Port;
    m_Port->AddRef();
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IUsbAudioAdapter, (PVOID *)&m_Adapter);
    if (!NT_SUCCESS(status) || !m_Adapter) {
        m_Adapter = nullptr;
        m_Port->Release();
        m_Port = nullptr;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_StreamSupport = 1;
    m_Adapter->SetMiniport(this);
    status = m_Adapter->BuildFilter(&m_Filter);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_ERROR("filter not built %!STATUS!", status);
        m_Adapter->FreeFilter(&m_Filter);
        m_Adapter->UnsetMiniport(this);
        m_Adapter->Release();
        m_Adapter = nullptr;
        m_Port->Release();
        m_Port = nullptr;
        return status;
    }
    m_FilterBuilt = TRUE;
    if (!NT_SUCCESS(m_Port->QueryInterface(IID_IDrmPort2, (PVOID *)&m_DrmPort))) m_DrmPort = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBMiniportWaveRT::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    if (!Description) return STATUS_INVALID_PARAMETER;
    *Description = &m_Filter;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBMiniportWaveRT::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    // The default intersection of port class serves until the stream is in place.
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBMiniportWaveRT::NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM, ULONG, BOOLEAN,
                                       PKSDATAFORMAT)
{
    if (Stream) *Stream = nullptr;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBMiniportWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    if (!DeviceDescription) {
        BLK_TRACE_ERROR("no device description buffer");
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(DeviceDescription, sizeof *DeviceDescription);
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

VOID CUSBMiniportWaveRT::Progressed(BOOLEAN) {}

ULONG CUSBMiniportWaveRT::QueueAhead(BOOLEAN)
{
    return 0;
}

VOID CUSBMiniportWaveRT::QueueBytes(BOOLEAN, ULONG) {}

NTSTATUS CUSBMiniportWaveRT::ReleaseWaveSubdevice(PDEVICE_OBJECT DeviceObject)
{
    if (!m_Port) return STATUS_DEVICE_NOT_READY;
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = m_Port->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister);
    if (!NT_SUCCESS(status) || !unregister) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    status = unregister->UnregisterSubdevice(DeviceObject, m_Port);
    unregister->Release();
    if (NT_SUCCESS(status)) {
        // The DRM face is the same port: holding it would keep the retired port (and with it
        // this miniport and the adapter) alive.
        if (m_DrmPort) {
            m_DrmPort->Release();
            m_DrmPort = nullptr;
        }
        PPORTWAVERT port = m_Port;
        m_Port = nullptr;
        port->Release();
    }
    return status;
}

VOID CUSBMiniportWaveRT::PowerChangeNotify(POWER_STATE PowerState)
{
    ULONG state = PowerState.DeviceState;
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3) return;
    if (m_Adapter) m_Adapter->SuspendOrResumeClients(state);
    m_PowerState = state;
}

NTSTATUS CUSBMiniportWaveRT::GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes)
{
    if (!m_Adapter) return STATUS_INVALID_DEVICE_STATE;
    return m_Adapter->GetPinModes(Pin, SignalProcessingMode, NumSignalProcessingModes);
}

NTSTATUS CUSBMiniportWaveRT::NodePropertyHandler(PPCPROPERTY_REQUEST request)
{
    if (!request || !request->MajorTarget) return STATUS_INVALID_PARAMETER;
    PUSBMINIPORTWAVERT self = nullptr;
    NTSTATUS status = request->MajorTarget->QueryInterface(IID_IUsbMiniportWaveRT, (PVOID *)&self);
    if (!NT_SUCCESS(status) || !self) return STATUS_INVALID_PARAMETER;
    auto *miniport = static_cast<CUSBMiniportWaveRT *>(self);
    status = miniport->m_Adapter ? miniport->m_Adapter->HandleNodeProperty(request) : STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(status)) BLK_TRACE_ERROR("node property %u failed %!STATUS!", request->PropertyItem->Id, status);
    self->Release();
    return status;
}
