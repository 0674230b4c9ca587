// The wave subdevice's miniport: binds to the adapter, describes the filter the adapter built and
// unregisters the subdevice when the adapter changes its fixed rate.
#include "minwavert.h"
#include "iso.h"
#include "isotrace.h"

NTSTATUS CreateIsoMiniportWaveRT(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    if (!Unknown) return STATUS_INVALID_PARAMETER;
    STD_CREATE_BODY_(CIsoMiniportWaveRT, Unknown, UnknownOuter, PoolType, PMINIPORTWAVERT);
}

CIsoMiniportWaveRT::~CIsoMiniportWaveRT()
{
    if (m_Adapter) m_Adapter->Release();
    if (m_Port) m_Port->Release();
}

NTSTATUS CIsoMiniportWaveRT::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown))
        *object = PVOID(PUNKNOWN(static_cast<PMINIPORTWAVERT>(this)));
    else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT) ||
             IsEqualGUID(iid, IID_IIsoMiniportWaveRT))
        *object = PVOID(static_cast<IIsoMiniportWaveRT *>(this));
    else if (IsEqualGUID(iid, IID_IPowerNotify))
        *object = PVOID(static_cast<IPowerNotify *>(this));
    if (!*object) return STATUS_INVALID_PARAMETER;
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVERT Port)
{
    if (!UnknownAdapter || !Port) return STATUS_INVALID_PARAMETER;
    m_Port = Port;
    m_Port->AddRef();
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IIsoAudioAdapter, (PVOID *)&m_Adapter);
    if (!NT_SUCCESS(status)) {
        m_Adapter = nullptr;
        m_Port->Release();
        m_Port = nullptr;
        return status;
    }
    m_PowerState = PowerDeviceD0;
    m_Adapter->SetMiniport(this);
    status = m_Adapter->BuildFilter();
    if (!NT_SUCCESS(status)) {
        ISO_TRACE_ERROR("filter not built %!STATUS!", status);
        m_Adapter->SetMiniport(nullptr);
        m_Adapter->Release();
        m_Adapter = nullptr;
        m_Port->Release();
        m_Port = nullptr;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    if (!Description) return STATUS_INVALID_PARAMETER;
    *Description = m_Adapter ? m_Adapter->GetFilterDescriptor() : nullptr;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                                  PULONG)
{
    return STATUS_NO_MATCH;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM, ULONG,
                                                      BOOLEAN, PKSDATAFORMAT)
{
    if (Stream) *Stream = nullptr;
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    if (!DeviceDescription) {
        ISO_TRACE_WARN("no device description buffer");
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(DeviceDescription, sizeof(*DeviceDescription));
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(VOID) CIsoMiniportWaveRT::FillSilence(ULONG, PVOID Buffer, ULONG Bytes)
{
    if (Buffer && Bytes) RtlZeroMemory(Buffer, Bytes);
}

STDMETHODIMP_(NTSTATUS) CIsoMiniportWaveRT::UnregisterWaveSubdevice(PDEVICE_OBJECT DeviceObject)
{
    if (!m_Port) return STATUS_UNSUCCESSFUL;
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = m_Port->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister);
    if (!NT_SUCCESS(status)) return status;
    PPORTWAVERT port = m_Port;
    status = unregister->UnregisterSubdevice(DeviceObject, port);
    unregister->Release();
    if (NT_SUCCESS(status)) {
        m_Port = nullptr;
        port->Release();
    }
    return status;
}

VOID CIsoMiniportWaveRT::DropPort()
{
    if (m_Adapter) m_Adapter->SetMiniport(nullptr);
    if (m_Port) {
        PPORTWAVERT port = m_Port;
        m_Port = nullptr;
        port->Release();
    }
}

STDMETHODIMP_(void) CIsoMiniportWaveRT::PowerChangeNotify(POWER_STATE PowerState)
{
    if (PowerState.DeviceState == (DEVICE_POWER_STATE)m_PowerState) return;
    if (PowerState.DeviceState < PowerDeviceD0 || PowerState.DeviceState > PowerDeviceD3) {
        ISO_TRACE_ERROR("power state %u", (ULONG)PowerState.DeviceState);
        return;
    }
    m_PowerState = PowerState.DeviceState;
}
