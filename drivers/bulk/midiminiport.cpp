// MidiMiniport: the filter of the MIDI subdevice, its streams, the cable tables that decide when
// the pipes open, run, stop and close, the render event ring and the capture dispatch.
#include "midiminiport.h"
#include "midi.h"
#include "midistream.h"
#include "blk.h"

#include <ksmedia.h>

namespace {

KSDATARANGE_MUSIC g_MidiStreamingRange = {
    {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
      KSDATAFORMAT_SPECIFIER_NONE}},
    KSMUSIC_TECHNOLOGY_PORT,
    0,
    0,
    0xFFFF};
KSDATARANGE g_MidiBusRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                               KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE g_MidiStreamingRanges[] = {PKSDATARANGE(&g_MidiStreamingRange)};
PKSDATARANGE g_MidiBusRanges[] = {&g_MidiBusRange};

// Bridge pin names: only Data1 changes with the cable.
const GUID kCaptureBridgeName = {0x06301AC0, 0x30AF, 0x4CDD, {0xB5, 0x2A, 0xB6, 0x4D, 0x4C, 0xDB, 0x32, 0x58}};
const GUID kRenderBridgeName = {0x1347EA7F, 0x1574, 0x4BCF, {0xA9, 0xCD, 0x38, 0x31, 0x1E, 0x9E, 0x39, 0xC9}};
const GUID kMidiJackNodeType = {0x265E0C3F, 0xFA39, 0x4DF3, {0xAB, 0x04, 0xBE, 0x01, 0xB9, 0x1E, 0x29, 0x9A}};
const GUID kPowerNotifyId = {0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
const GUID kMusicTechnologyId = {0xC096DF9D, 0xFB09, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
const GUID kPinCountId = {0x5DADB7DC, 0xA2CB, 0x4540, {0xA4, 0xA8, 0x42, 0x5E, 0xE4, 0xAE, 0x90, 0x51}};

VOID InitTable(MidiCableTable *table)
{
    RtlZeroMemory(table->Entries, sizeof table->Entries);
    KeInitializeSpinLock(&table->Lock);
    KeInitializeMutex(&table->Mutex, 0);
}

class TableMutex {
public:
    explicit TableMutex(MidiCableTable &table) : m_Table(table)
    {
        KeWaitForSingleObject(&m_Table.Mutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~TableMutex() { KeReleaseMutex(&m_Table.Mutex, FALSE); }

private:
    MidiCableTable &m_Table;
};

}  // namespace

NTSTATUS CreateMidiMiniport(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    if (!Unknown) return STATUS_INVALID_PARAMETER;
    *Unknown = nullptr;
    auto *miniport = new (PoolType, PCCR_POOL_TAG) MidiMiniport(UnknownOuter);
    if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = PUNKNOWN(static_cast<IMiniportMidi *>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

MidiMiniport::MidiMiniport(PUNKNOWN outer) : CUnknown(outer)
{
    KeInitializeSpinLock(&m_RenderRingLock);
    InitTable(&m_CaptureTable);
    InitTable(&m_RenderTable);
    m_CapturePipe.Setup(this, TRUE);
    m_RenderPipe.Setup(this, FALSE);
    RtlZeroMemory(&m_Filter, sizeof m_Filter);
}

MidiMiniport::~MidiMiniport()
{
    // Every stream has gone, so both pipes are closed; a pipe left open is closed here.
    m_CapturePipe.Close();
    m_RenderPipe.Close();
    Cleanup();
}

VOID MidiMiniport::Cleanup()
{
    if (m_Port) {
        m_Port->Release();
        m_Port = nullptr;
    }
    if (m_Adapter) {
        if (m_Registered) m_Adapter->SetMiniport(nullptr);
        m_Registered = FALSE;
        m_Adapter->Release();
        m_Adapter = nullptr;
    }
    if (m_ServiceGroup) {
        m_ServiceGroup->Release();
        m_ServiceGroup = nullptr;
    }
    if (m_RenderRing) {
        ExFreePoolWithTag(m_RenderRing, MSUA_POOL_TAG);
        m_RenderRing = nullptr;
    }
    m_Device = nullptr;
}

NTSTATUS MidiMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniportMidi) ||
        IsEqualGUID(InterfaceId, IID_IMiniport)) {
        *Interface = PVOID(static_cast<IMiniportMidi *>(this));
        static_cast<IUnknown *>(static_cast<IMiniportMidi *>(this))->AddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(InterfaceId, kPowerNotifyId)) {
        MIDI_TRACE("MIDI miniport: no IPowerNotify");
    } else if (IsEqualGUID(InterfaceId, kMusicTechnologyId)) {
        MIDI_TRACE("MIDI miniport: no IMusicTechnology");
    } else if (IsEqualGUID(InterfaceId, kPinCountId)) {
        MIDI_TRACE("MIDI miniport: no IPinCount");
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS MidiMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTMIDI Port, PSERVICEGROUP *)
{
    if (!UnknownAdapter || !Port) return STATUS_INVALID_PARAMETER;
    m_Port = Port;
    m_Port->AddRef();

    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IMidiAdapter, (PVOID *)&m_Adapter);
    if (!NT_SUCCESS(status) || !m_Adapter) {
        m_Adapter = nullptr;
        Cleanup();
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_Device = m_Adapter->GetDevice();
    if (!m_Device) {
        Cleanup();
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_CaptureCables = m_Device->MidiCaptureCableCount();
    m_RenderCables = m_Device->MidiRenderCableCount();
    if (m_CaptureCables > kMidiCables || m_RenderCables > kMidiCables) {
        Cleanup();
        return STATUS_NOT_SUPPORTED;
    }

    status = PcNewServiceGroup(&m_ServiceGroup, nullptr);
    if (!NT_SUCCESS(status) || !m_ServiceGroup) {
        m_ServiceGroup = nullptr;
        Cleanup();
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }

    m_RenderRead = m_RenderWrite = 0;
    m_RenderRing = (PUCHAR)ExAllocatePoolWithTag(g_BlkNonPagedPool, kRenderEventSlots * 4, MSUA_POOL_TAG);
    if (!m_RenderRing) {
        Cleanup();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_CapturePipe.Setup(this, TRUE);
    m_RenderPipe.Setup(this, FALSE);
    BuildFilter();
    // Registered with the adapter only once nothing can fail any more.
    m_Adapter->SetMiniport(PUNKNOWN(static_cast<IMiniportMidi *>(this)));
    m_Registered = TRUE;
    MIDI_TRACE("MIDI miniport: %u render and %u capture cables", m_RenderCables, m_CaptureCables);
    return STATUS_SUCCESS;
}

VOID MidiMiniport::BuildFilter()
{
    const ULONG R = m_RenderCables, C = m_CaptureCables;
    RtlZeroMemory(m_Pins, sizeof m_Pins);
    RtlZeroMemory(m_Nodes, sizeof m_Nodes);
    RtlZeroMemory(m_Connections, sizeof m_Connections);
    for (ULONG j = 0; j < C; j++) {
        m_PinNames[j] = kCaptureBridgeName;
        m_PinNames[j].Data1 += j;
    }
    for (ULONG j = 0; j < R; j++) {
        m_PinNames[C + j] = kRenderBridgeName;
        m_PinNames[C + j].Data1 += j;
    }
    auto pin = [&](ULONG k, bool streaming, KSPIN_DATAFLOW flow, const GUID *name) {
        PCPIN_DESCRIPTOR &p = m_Pins[k];
        p.MaxGlobalInstanceCount = p.MaxFilterInstanceCount = p.MinFilterInstanceCount = streaming ? 1 : 0;
        p.KsPinDescriptor.DataRangesCount = 1;
        p.KsPinDescriptor.DataRanges = streaming ? g_MidiStreamingRanges : g_MidiBusRanges;
        p.KsPinDescriptor.DataFlow = flow;
        p.KsPinDescriptor.Communication = streaming ? KSPIN_COMMUNICATION_SINK : KSPIN_COMMUNICATION_BRIDGE;
        p.KsPinDescriptor.Category = streaming ? &KSNODETYPE_SYNTHESIZER : &KSCATEGORY_AUDIO;
        p.KsPinDescriptor.Name = name;
    };
    for (ULONG j = 0; j < R; j++) pin(j, true, KSPIN_DATAFLOW_IN, nullptr);
    for (ULONG j = 0; j < C; j++) pin(R + j, false, KSPIN_DATAFLOW_IN, &m_PinNames[j]);
    for (ULONG j = 0; j < C; j++) pin(R + C + j, true, KSPIN_DATAFLOW_OUT, nullptr);
    for (ULONG j = 0; j < R; j++) pin(R + 2 * C + j, false, KSPIN_DATAFLOW_OUT, &m_PinNames[C + j]);
    const ULONG pins = 2 * R + 2 * C;
    for (ULONG k = 0; k < pins; k++) m_Nodes[k].Type = &kMidiJackNodeType;

    ULONG n = 0;
    auto connect = [&](ULONG fromNode, ULONG fromPin, ULONG toNode, ULONG toPin) {
        m_Connections[n].FromNode = fromNode;
        m_Connections[n].FromNodePin = fromPin;
        m_Connections[n].ToNode = toNode;
        m_Connections[n].ToNodePin = toPin;
        n++;
    };
    for (ULONG k = 0; k < R + C; k++) connect(PCFILTER_NODE, k, k, 1);
    for (ULONG j = 0; j < C; j++) {
        ULONG k = R + C + j;
        connect(R + j, 0, k, 1);
        connect(k, 0, PCFILTER_NODE, k);
    }
    for (ULONG j = 0; j < R; j++) {
        ULONG k = R + 2 * C + j;
        connect(j, 0, k, 1);
        connect(k, 0, PCFILTER_NODE, k);
    }

    m_Filter.Version = 0;
    m_Filter.AutomationTable = nullptr;
    m_Filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_Filter.PinCount = pins;
    m_Filter.Pins = m_Pins;
    m_Filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_Filter.NodeCount = pins;
    m_Filter.Nodes = m_Nodes;
    m_Filter.ConnectionCount = n;
    m_Filter.Connections = m_Connections;
    m_Filter.CategoryCount = 0;
    m_Filter.Categories = nullptr;
}

NTSTATUS MidiMiniport::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    if (!Description) return STATUS_INVALID_PARAMETER;
    *Description = &m_Filter;
    return STATUS_SUCCESS;
}

NTSTATUS MidiMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

void MidiMiniport::Service() {}

NTSTATUS MidiMiniport::NewStream(PMINIPORTMIDISTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE, ULONG Pin,
                                 BOOLEAN Capture, PKSDATAFORMAT, PSERVICEGROUP *ServiceGroup)
{
    if (!Stream) return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    auto *stream = new (g_BlkNonPagedPool, USBA_POOL_TAG) MidiStream(OuterUnknown);
    if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
    stream->AddRef();

    const ULONG R = m_RenderCables, C = m_CaptureCables;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG cable = 0;
    if (Pin < R) {
        cable = Pin;
    } else if (Pin - R < C) {
        cable = Pin - R;
    } else {
        ULONG d = Pin - R - C;
        if (d < C) cable = d;
        else if (d - C < R) cable = d - C;
        else status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) status = stream->Init(this, UCHAR(cable), Capture);
    if (NT_SUCCESS(status)) {
        MidiCableTable &table = Table(Capture);
        KIRQL irql;
        KeAcquireSpinLock(&table.Lock, &irql);
        if (table.Entries[cable].Stream) {
            status = STATUS_ACCESS_DENIED;
        } else {
            table.Entries[cable].Stream = stream;
        }
        KeReleaseSpinLock(&table.Lock, irql);
    }
    MIDI_TRACE("MIDI NewStream pin %u %s cable %u %!STATUS!", Pin, Capture ? "capture" : "render", cable, status);
    if (NT_SUCCESS(status)) {
        stream->AddRef();
        *Stream = stream;
        if (ServiceGroup) {
            *ServiceGroup = m_ServiceGroup;
            if (m_ServiceGroup) m_ServiceGroup->AddRef();
        }
    }
    stream->Release();
    return status;
}

// ---- cable tables ----

NTSTATUS MidiMiniport::AcquireCable(BOOLEAN capture, ULONG cable)
{
    MidiCableTable &table = Table(capture);
    TableMutex hold(table);
    KIRQL irql;
    KeAcquireSpinLock(&table.Lock, &irql);
    bool any = false;
    for (ULONG i = 0; i < kMidiCables; i++) any = any || table.Entries[i].State != kCableStopped;
    ULONG old = table.Entries[cable].State;
    table.Entries[cable].State = kCableAcquired;
    KeReleaseSpinLock(&table.Lock, irql);
    NTSTATUS status = any ? STATUS_SUCCESS : PipeOf(capture).Open();
    if (!NT_SUCCESS(status)) {
        KeAcquireSpinLock(&table.Lock, &irql);
        table.Entries[cable].State = old;
        KeReleaseSpinLock(&table.Lock, irql);
    }
    MIDI_TRACE("MIDI acquire %s cable %u %!STATUS!", capture ? "capture" : "render", cable, status);
    return status;
}

NTSTATUS MidiMiniport::RunCable(BOOLEAN capture, ULONG cable)
{
    MidiCableTable &table = Table(capture);
    TableMutex hold(table);
    KIRQL irql;
    KeAcquireSpinLock(&table.Lock, &irql);
    bool any = false;
    for (ULONG i = 0; i < kMidiCables; i++) any = any || table.Entries[i].State == kCableRunning;
    ULONG old = table.Entries[cable].State;
    table.Entries[cable].State = kCableRunning;
    KeReleaseSpinLock(&table.Lock, irql);
    NTSTATUS status = any ? STATUS_SUCCESS : PipeOf(capture).Start();
    if (!NT_SUCCESS(status)) {
        KeAcquireSpinLock(&table.Lock, &irql);
        table.Entries[cable].State = old;
        KeReleaseSpinLock(&table.Lock, irql);
    }
    MIDI_TRACE("MIDI run %s cable %u %!STATUS!", capture ? "capture" : "render", cable, status);
    return status;
}

NTSTATUS MidiMiniport::PauseCable(BOOLEAN capture, ULONG cable)
{
    MidiCableTable &table = Table(capture);
    TableMutex hold(table);
    KIRQL irql;
    KeAcquireSpinLock(&table.Lock, &irql);
    table.Entries[cable].State = kCableAcquired;
    bool any = false;
    for (ULONG i = 0; i < kMidiCables; i++) any = any || table.Entries[i].State == kCableRunning;
    KeReleaseSpinLock(&table.Lock, irql);
    NTSTATUS status = any ? STATUS_SUCCESS : PipeOf(capture).Stop();
    MIDI_TRACE("MIDI pause %s cable %u %!STATUS!", capture ? "capture" : "render", cable, status);
    return status;
}

NTSTATUS MidiMiniport::StopCable(BOOLEAN capture, ULONG cable)
{
    MidiCableTable &table = Table(capture);
    TableMutex hold(table);
    KIRQL irql;
    KeAcquireSpinLock(&table.Lock, &irql);
    table.Entries[cable].State = kCableStopped;
    bool any = false;
    for (ULONG i = 0; i < kMidiCables; i++) any = any || table.Entries[i].State != kCableStopped;
    KeReleaseSpinLock(&table.Lock, irql);
    NTSTATUS status = any ? STATUS_SUCCESS : PipeOf(capture).Close();
    MIDI_TRACE("MIDI stop %s cable %u %!STATUS!", capture ? "capture" : "render", cable, status);
    return status;
}

NTSTATUS MidiMiniport::ReleaseCable(BOOLEAN capture, ULONG cable, MidiStream *stream)
{
    if (cable >= kMidiCables) return STATUS_NOT_FOUND;
    MidiCableTable &table = Table(capture);
    KIRQL irql;
    KeAcquireSpinLock(&table.Lock, &irql);
    NTSTATUS status = STATUS_NOT_FOUND;
    if (table.Entries[cable].Stream == stream) {
        table.Entries[cable].Stream = nullptr;
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&table.Lock, irql);
    return status;
}

// ---- render event ring ----

BOOLEAN MidiMiniport::PushRenderEvent(const UCHAR event[4])
{
    if (!m_RenderRing) return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderRingLock, &irql);
    ULONG next = (m_RenderWrite + 1) % kRenderEventSlots;
    BOOLEAN pushed = FALSE;
    if (next != m_RenderRead) {
        RtlCopyMemory(m_RenderRing + m_RenderWrite * 4, event, 4);
        m_RenderWrite = next;
        pushed = TRUE;
    }
    KeReleaseSpinLock(&m_RenderRingLock, irql);
    MIDI_TRACE("MIDI out event %02x %02x %02x %02x%s", event[0], event[1], event[2], event[3], pushed ? "" : " (ring full)");
    return pushed;
}

ULONG MidiMiniport::DrainRenderEvents(PUCHAR buffer, ULONG size)
{
    if (!m_RenderRing || !buffer) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderRingLock, &irql);
    ULONG n = 0;
    while (n + 4 <= size && m_RenderRead != m_RenderWrite) {
        RtlCopyMemory(buffer + n, m_RenderRing + m_RenderRead * 4, 4);
        m_RenderRead = (m_RenderRead + 1) % kRenderEventSlots;
        n += 4;
    }
    KeReleaseSpinLock(&m_RenderRingLock, irql);
    return n;
}

VOID MidiMiniport::EmptyRenderEvents()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderRingLock, &irql);
    m_RenderRead = m_RenderWrite = 0;
    KeReleaseSpinLock(&m_RenderRingLock, irql);
}

// ---- capture ----

VOID MidiMiniport::DispatchCaptureEvents(const UCHAR *data, ULONG length)
{
    if (!data || length < 4) return;
    KIRQL irql;
    KeAcquireSpinLock(&m_CaptureTable.Lock, &irql);
    for (ULONG i = 0; i + 4 <= length; i += 4) {
        const MidiCable &entry = m_CaptureTable.Entries[data[i] >> 4];
        MIDI_TRACE("MIDI in event %02x %02x %02x %02x", data[i], data[i + 1], data[i + 2], data[i + 3]);
        if (entry.State != kCableRunning || !entry.Stream) continue;
        const UCHAR event[4] = {UCHAR(data[i] & 0xF), data[i + 1], data[i + 2], data[i + 3]};
        entry.Stream->PushCaptureEvent(event);
    }
    KeReleaseSpinLock(&m_CaptureTable.Lock, irql);
}

VOID MidiMiniport::NotifyPort()
{
    if (m_Port) m_Port->Notify(nullptr);
}

VOID MidiMiniport::PipePower(DEVICE_POWER_STATE state)
{
    if (state != PowerDeviceD0) return;
    TableMutex hold(m_CaptureTable);
    m_CapturePipe.ResumeIfIdle();
}
