// The USB audio device model: control interface, entity graph, streaming interfaces,
// configuration, pipes, clock, control and vendor requests.
#include "usbaudio.h"
#include "usbatrace.h"

using namespace usba;

namespace {

constexpr LONG kMaxClockChainDepth = 8;

// Minimum lengths of the class-specific descriptors, as far as this model reads them.
ULONG MinEntityLength(bool uac2, UCHAR subtype)
{
    if (uac2) {
        switch (subtype) {
        case kAcInputTerminal: return 16;
        case kAcOutputTerminal: return 11;
        case kAcFeatureUnit: return 5;  // shorter than 6: no channels
        case kAc2ClockSource: return 6;
        case kAc2ClockSelector: return 5;
        default: return 4;
        }
    }
    switch (subtype) {
    case kAcInputTerminal: return 8;
    case kAcOutputTerminal: return 8;
    case kAcFeatureUnit: return 6;  // shorter than 7, or bControlSize 0: no channels
    default: return 4;
    }
}

ULONG AsGeneralMinLength(bool uac2) { return uac2 ? 16 : 7; }
ULONG FormatTypeMinLength(bool uac2) { return uac2 ? 6 : 8; }
constexpr ULONG kCsEndpointMinLength = 4;

bool IsEndpointUsable(const UCHAR *ep, bool highSpeed)
{
    if ((ep[3] & 3) != 1) return true;  // not isochronous
    return highSpeed ? ep[6] < 5 : ep[6] < 16;
}

}  // namespace

CUSBAudioCL::CUSBAudioCL(UsbAudioFlavour flavour) : CUSBCL(flavour)
{
    POOL_TYPE pool = UsbaNonPagedPool();
    ExInitializeNPagedLookasideList(&m_RangeLookaside, nullptr, nullptr,
                                    pool == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0, sizeof(DataRangeEntry),
                                    USBA_POOL_TAG, 0);
    KeInitializeSpinLock(&m_PipeLock);
}

CUSBAudioCL::~CUSBAudioCL()
{
    FreeStreamingInterfaces();
    FreeEntities();
    ExDeleteNPagedLookasideList(&m_RangeLookaside);
}

VOID CUSBAudioCL::FreeStreamingInterfaces()
{
    while (m_StreamingInterfaces) {
        StreamingInterface *si = m_StreamingInterfaces;
        m_StreamingInterfaces = si->Next;
        FreeDataRanges(si);
        if (si->Alternates) ExFreePoolWithTag(si->Alternates, USBA_POOL_TAG);
        ExFreePoolWithTag(si, USBA_POOL_TAG);
    }
    m_StreamingCount = 0;
    m_RenderInterface = nullptr;
    m_CaptureInterface = nullptr;
}

VOID CUSBAudioCL::FreeEntities()
{
    while (m_Entities) {
        CUSBAudioEntity *e = m_Entities;
        m_Entities = e->m_Next;
        delete e;
    }
}

UCHAR CUSBAudioCL::ControlClass() const { return m_VendorClassStreaming ? kClassVendor : kClassAudio; }

// The bulk function's streaming interfaces are vendor-class even beside an audio-class control
// interface (the MIDI function); the isochronous function uses one class for both.
UCHAR CUSBAudioCL::StreamingClass() const { return IsIso() ? ControlClass() : kClassVendor; }

// ---- set-up ----

NTSTATUS CUSBAudioCL::Initialize(PDEVICE_OBJECT lowerDeviceObject, ULONG irpCount, PBOOLEAN midiPresent)
{
    if (midiPresent) *midiPresent = FALSE;
    NTSTATUS status = CUSBCL::Initialize(lowerDeviceObject, irpCount);
    if (!NT_SUCCESS(status)) return status;

    DescriptorRange config = Configuration();
    if (!IsIso()) {
        // A MIDI-streaming interface marks an audio-class function, otherwise the function is vendor-class.
        bool midi = NT_SUCCESS(FindMidiInterface());
        if (midiPresent) *midiPresent = midi ? TRUE : FALSE;
        m_VendorClassStreaming = midi ? FALSE : TRUE;
    } else {
        m_VendorClassStreaming = MatchesModel(m_VendorClassModels, m_VendorClassModelCount);
    }

    m_ControlInterface = FindInterfaceDescriptor(-1, 0, ControlClass(), kSubclassAudioControl);
    if (!m_ControlInterface) {
        USBA_TRACE_ERROR("no audio-control interface of class 0x%02x", ControlClass());
        return STATUS_NOT_SUPPORTED;
    }
    const UCHAR *end = config.End();
    for (const UCHAR *d = config.Next(m_ControlInterface); d; d = config.Next(d)) {
        if (d[1] == kDescInterface) {
            end = d;
            break;
        }
    }
    const UCHAR *header = config.Next(m_ControlInterface);
    if (!header || header[1] != kCsInterface || header[0] < 8 || header[2] != kAcHeader) {
        USBA_TRACE_ERROR("no class-specific header after the audio-control interface");
        return STATUS_NOT_SUPPORTED;
    }
    m_Header = header;
    m_Uac2 = Le16(header + 3) == 0x0200;
    ULONG total = Le16(header + (m_Uac2 ? 6 : 5));
    if (total < header[0] || (ULONG_PTR)(end - header) < total) {
        USBA_TRACE_ERROR("class-specific extent of %u bytes does not fit the control interface", total);
        return STATUS_NOT_SUPPORTED;
    }

    status = CreateEntities(header);
    if (!NT_SUCCESS(status)) return status;
    status = CreateStreamingInterfaces();
    if (!NT_SUCCESS(status)) return status;

    for (StreamingInterface *si = m_StreamingInterfaces; si; si = si->Next) {
        // Every alternate's terminal link must name a terminal, not only alternate 1's.
        for (ULONG alt = 1; alt < si->AlternateCount; alt++) {
            const UCHAR *general = si->Alternates[alt].AsGeneral;
            if (!general) {
                if (alt == 1) {
                    USBA_TRACE_ERROR("interface %u: alternate 1 has no AS_GENERAL", si->InterfaceNumber);
                    return STATUS_NOT_SUPPORTED;
                }
                continue;
            }
            CUSBAudioTerminal *terminal = GetStreamingTerminal(si, alt);
            if (!terminal) {
                USBA_TRACE_ERROR("interface %u alternate %u: terminal link %u names no terminal",
                                 si->InterfaceNumber, alt, general[3]);
                return STATUS_NOT_SUPPORTED;
            }
            if (alt == 1) si->Terminal = terminal;
        }
        if (!si->Direction && !m_RenderInterface) m_RenderInterface = si;
        if (si->Direction && !m_CaptureInterface) m_CaptureInterface = si;
    }
    if (IsIso()) {
        m_SharedClock = m_RenderInterface && m_CaptureInterface &&
                        (!m_Uac2 || m_RenderInterface->Terminal->GetClockSourceID() ==
                                        m_CaptureInterface->Terminal->GetClockSourceID());
    }
    return STATUS_SUCCESS;
}

bool CUSBAudioCL::MatchesModel(const UsbDeviceId *ids, ULONG count) const
{
    const USB_DEVICE_DESCRIPTOR &dd = DeviceDescriptor();
    for (ULONG i = 0; ids && i < count; i++) {
        if ((ids[i].Vendor == 0 || ids[i].Vendor == dd.idVendor) && ids[i].Product == dd.idProduct) return true;
    }
    return false;
}

NTSTATUS CUSBAudioCL::CreateEntities(const UCHAR *header)
{
    FreeEntities();
    DescriptorRange config = Configuration();
    if (!config.At(header)) return STATUS_NOT_SUPPORTED;
    ULONG total = Le16(header + (m_Uac2 ? 6 : 5));
    const UCHAR *limit = header + total;
    if (limit > config.End()) limit = config.End();
    // Descriptors must lie wholly inside the class-specific extent.
    DescriptorRange extent(header, limit);
    CUSBAudioEntity **tail = &m_Entities;
    POOL_TYPE pool = UsbaNonPagedPool();

    enum Kind { Stop, NotModelled, Input, Output, Feature, Source, Selector, Processing };
    for (const UCHAR *d = extent.Next(header); d; d = extent.Next(d)) {
        if (d[1] != kCsInterface) continue;
        UCHAR subtype = d[0] >= 3 ? d[2] : 0;
        Kind kind = Stop;
        if (m_Uac2) {
            switch (subtype) {
            case kAcInputTerminal: kind = Input; break;
            case kAcOutputTerminal: kind = Output; break;
            case kAcFeatureUnit: kind = Feature; break;
            case kAc2ClockSource: kind = Source; break;
            case kAc2ClockSelector: kind = Selector; break;
            case kAcMixerUnit:
            case kAcSelectorUnit:
            case kAc2EffectUnit:
            case kAc2ProcessingUnit:
            case kAc2ExtensionUnit:
            case kAc2ClockMultiplier:
            case kAc2SampleRateConverter: kind = NotModelled; break;
            default: kind = Stop; break;
            }
        } else {
            switch (subtype) {
            case kAcInputTerminal: kind = Input; break;
            case kAcOutputTerminal: kind = Output; break;
            case kAcFeatureUnit: kind = Feature; break;
            case kAc1ProcessingUnit: kind = Processing; break;
            case kAcMixerUnit:
            case kAcSelectorUnit:
            case kAc1ExtensionUnit: kind = NotModelled; break;
            default: kind = Stop; break;
            }
        }
        if (kind == Stop) break;
        if (kind == NotModelled && !IsIso()) {
            USBA_TRACE_ERROR("unit subtype %u is not modelled", subtype);
            return STATUS_NOT_IMPLEMENTED;
        }
        ULONG need = MinEntityLength(m_Uac2, subtype);
        if (kind == Selector && d[0] >= 5) need = 5 + d[4];
        if (kind == NotModelled) need = 4;
        if (d[0] < need) {
            USBA_TRACE_ERROR("entity descriptor subtype %u of %u bytes, %u needed", subtype, d[0], need);
            break;
        }
        CUSBAudioEntity *entity = nullptr;
        switch (kind) {
        case Input: entity = new (pool, USBA_POOL_TAG) CUSBAudioInputTerminal(this, d); break;
        case Output: entity = new (pool, USBA_POOL_TAG) CUSBAudioOutputTerminal(this, d); break;
        case Feature: entity = new (pool, USBA_POOL_TAG) CUSBAudioFeatureUnit(this, d); break;
        case Source: entity = new (pool, USBA_POOL_TAG) CUSBAudioClockSource(this, d); break;
        case Selector: entity = new (pool, USBA_POOL_TAG) CUSBAudioClockSelector(this, d); break;
        case Processing: entity = new (pool, USBA_POOL_TAG) CUSBAudioProcessingUnit(this, d); break;
        case NotModelled: entity = new (pool, USBA_POOL_TAG) CUSBAudioUnknownEntity(this, d); break;
        case Stop: break;
        }
        if (!entity) {
            USBA_TRACE_ERROR("entity not allocated");
            break;
        }
        entity->DumpDescriptor();
        *tail = entity;
        tail = &entity->m_Next;
    }

    NTSTATUS status = STATUS_SUCCESS;
    for (CUSBAudioEntity *e = m_Entities; e; e = e->m_Next) status = e->Resolve();
    return status;
}

CUSBAudioEntity *CUSBAudioCL::FindEntity(LONG id)
{
    if (id < 0 || id > 0xFF) return nullptr;
    for (CUSBAudioEntity *e = m_Entities; e; e = e->m_Next) {
        if (e->GetID() == id) return e;
    }
    return nullptr;
}

NTSTATUS CUSBAudioCL::ClassRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector, UCHAR channel,
                                   UCHAR entityId, USHORT wLength, PVOID data, PULONG transferred)
{
    NTSTATUS status = ControlRequest(bmRequestType, bRequest, (USHORT)((controlSelector << 8) | channel),
                                     (USHORT)((entityId << 8) | ControlInterfaceNumber()), wLength, data,
                                     transferred);
    if (!NT_SUCCESS(status))
        USBA_TRACE_ERROR("class request 0x%02x/0x%02x cs %u ch %u entity %u failed %!STATUS!", bmRequestType,
                         bRequest, controlSelector, channel, entityId, status);
    return status;
}

bool CUSBAudioCL::EnterClockChain()
{
    if (m_ClockDepth >= kMaxClockChainDepth) {
        USBA_TRACE_ERROR("clock selectors nest deeper than %d (a cycle?)", kMaxClockChainDepth);
        return false;
    }
    m_ClockDepth++;
    return true;
}

VOID CUSBAudioCL::LeaveClockChain() { m_ClockDepth--; }

// ---- streaming interfaces ----

NTSTATUS CUSBAudioCL::CreateStreamingInterfaces()
{
    NTSTATUS status = STATUS_SUCCESS;
    StreamingInterface **tail = &m_StreamingInterfaces;
    for (ULONG n = (ULONG)ControlInterfaceNumber() + 1; n <= 0xFF; n++) {
        const UCHAR *id = FindInterfaceDescriptor((LONG)n, 0, StreamingClass(), kSubclassAudioStreaming);
        if (!id) break;
        auto *si = (StreamingInterface *)ExAllocatePoolWithTag(UsbaNonPagedPool(), sizeof(StreamingInterface),
                                                               USBA_POOL_TAG);
        if (!si) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(si, sizeof(*si));
        InitializeListHead(&si->DataRangeList);
        si->InterfaceNumber = (UCHAR)n;
        status = ParseStreamingInterface(si);
        if (!NT_SUCCESS(status)) {
            if (si->Alternates) ExFreePoolWithTag(si->Alternates, USBA_POOL_TAG);
            ExFreePoolWithTag(si, USBA_POOL_TAG);
            return status;
        }
        *tail = si;
        tail = &si->Next;
        m_StreamingCount++;
    }
    return status;
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(StreamingInterface *si)
{
    DescriptorRange config = Configuration();
    UCHAR cls = StreamingClass();
    auto altEnd = [&](const UCHAR *id) {
        for (const UCHAR *d = config.Next(id); d; d = config.Next(d))
            if (d[1] == kDescInterface) return d;
        return config.End();
    };

    const UCHAR *alt1 = FindInterfaceDescriptor(si->InterfaceNumber, 1, cls, kSubclassAudioStreaming);
    if (!alt1 || alt1[4] == 0) {
        USBA_TRACE_ERROR("interface %u: alternate 1 missing or without endpoints", si->InterfaceNumber);
        return STATUS_NOT_SUPPORTED;
    }
    DescriptorRange alt1Range(alt1, altEnd(alt1));
    const UCHAR *ep1 = alt1Range.Find(alt1, kDescEndpoint);
    if (!ep1 || ep1[0] < kEndpointDescLength) {
        USBA_TRACE_ERROR("interface %u: alternate 1 has no endpoint descriptor", si->InterfaceNumber);
        return STATUS_NOT_SUPPORTED;
    }
    si->Direction = (ep1[2] & 0x80) ? 1 : 0;

    ULONG count = 2;
    while (count <= 0xFF && FindInterfaceDescriptor(si->InterfaceNumber, (LONG)count, cls, kSubclassAudioStreaming))
        count++;
    si->Alternates = (AlternateSettingEntry *)ExAllocatePoolWithTag(
        UsbaNonPagedPool(), sizeof(AlternateSettingEntry) * count, USBA_POOL_TAG);
    if (!si->Alternates) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(si->Alternates, sizeof(AlternateSettingEntry) * count);
    si->AlternateCount = count;

    bool highSpeed = IsHighSpeed() != FALSE;
    for (ULONG m = 0; m < count; m++) {
        AlternateSettingEntry &entry = si->Alternates[m];
        const UCHAR *id = FindInterfaceDescriptor(si->InterfaceNumber, (LONG)m, m ? cls : -1,
                                                  m ? kSubclassAudioStreaming : -1);
        if (!id) {
            ExFreePoolWithTag(si->Alternates, USBA_POOL_TAG);
            si->Alternates = nullptr;
            si->AlternateCount = 0;
            return STATUS_NOT_SUPPORTED;
        }
        entry.Interface = id;
        if (id[4] == 0) continue;
        DescriptorRange range(id, altEnd(id));
        ULONG seen = 0;
        for (const UCHAR *d = range.Next(id); d && seen < id[4]; d = range.Next(d)) {
            if (d[1] != kDescEndpoint) continue;
            seen++;
            if (d[0] < kEndpointDescLength) continue;
            ULONG usage = (d[3] >> 4) & 3;
            if (m_Uac2) {
                bool usable = IsEndpointUsable(d, highSpeed);
                if (usage != 1 && usable && !entry.DataEndpoint) entry.DataEndpoint = d;
                if (usage == 1 && usable && !entry.FeedbackEndpoint) entry.FeedbackEndpoint = d;
            } else if (!entry.DataEndpoint && (usage == 0 || usage == 2)) {
                entry.DataEndpoint = d;
            }
        }
        if (!m_Uac2 && entry.DataEndpoint) {
            if (entry.DataEndpoint[0] < kAudioEndpointDescLength) {
                USBA_TRACE_WARN("interface %u alternate %u: data endpoint without bSynchAddress", si->InterfaceNumber,
                                m);
            } else {
                UCHAR synch = entry.DataEndpoint[8];
                seen = 0;
                for (const UCHAR *d = range.Next(id); d && seen < id[4] && synch; d = range.Next(d)) {
                    if (d[1] != kDescEndpoint) continue;
                    seen++;
                    if (d[0] >= kEndpointDescLength && d != entry.DataEndpoint && d[2] == synch &&
                        ((d[3] >> 2) & 3) == 0 && IsEndpointUsable(d, highSpeed)) {
                        entry.FeedbackEndpoint = d;
                        break;
                    }
                }
            }
        }
        const UCHAR *general = range.Find(id, kCsInterface, kAsGeneral);
        if (general && general[0] >= AsGeneralMinLength(m_Uac2)) entry.AsGeneral = general;
        const UCHAR *format = range.Find(id, kCsInterface, kAsFormatType);
        if (format && format[0] >= FormatTypeMinLength(m_Uac2)) entry.FormatType = format;
        if (entry.DataEndpoint) {
            const UCHAR *cs = range.Find(entry.DataEndpoint, kCsEndpoint, kEpGeneral);
            if (cs && cs[0] >= kCsEndpointMinLength) entry.CsEndpoint = cs;
        } else {
            USBA_TRACE_WARN("interface %u alternate %u: no data endpoint", si->InterfaceNumber, m);
        }
    }
    return STATUS_SUCCESS;
}

ULONG CUSBAudioCL::GetAlternateSetting(ULONG direction)
{
    StreamingInterface *si = GetStreamingInterface(direction);
    return si ? si->CurrentAlternate : 0;
}

CUSBAudioTerminal *CUSBAudioCL::GetStreamingTerminal(StreamingInterface *si, ULONG alternate)
{
    if (!si || alternate >= si->AlternateCount || !si->Alternates[alternate].AsGeneral) return nullptr;
    CUSBAudioEntity *e = FindEntity(si->Alternates[alternate].AsGeneral[3]);
    return (e && e->IsTerminal()) ? static_cast<CUSBAudioTerminal *>(e) : nullptr;
}

CUSBAudioTerminal *CUSBAudioCL::FindInputTerminal(StreamingInterface *si, ULONG alternate)
{
    CUSBAudioTerminal *t = GetStreamingTerminal(si, alternate);
    if (!t) return nullptr;
    if (t->IsInputTerminal()) return t;
    LONG assoc = t->GetAssocTerminalID();
    if (assoc != 0) {
        CUSBAudioEntity *e = FindEntity(assoc);
        // An association must name an input terminal.
        if (e && e->Subtype() == kAcInputTerminal) return static_cast<CUSBAudioTerminal *>(e);
        return nullptr;
    }
    // Follow the source chain through units (a feature unit usually sits between), bounded.
    CUSBAudioEntity *source = static_cast<CUSBAudioOutputTerminal *>(t)->Source();
    for (int depth = 0; source && depth < 8; depth++) {
        if (source->Subtype() == kAcInputTerminal) return static_cast<CUSBAudioTerminal *>(source);
        if (!source->IsFeatureUnit()) break;
        source = static_cast<CUSBAudioFeatureUnit *>(source)->Source();
    }
    return nullptr;
}

ULONG CUSBAudioCL::GetTerminalChannelCount(StreamingInterface *si, ULONG alternate)
{
    CUSBAudioTerminal *t = FindInputTerminal(si, alternate);
    return t ? t->GetChannelCount() : 0;
}

ULONG CUSBAudioCL::GetChannelCount(StreamingInterface *si, ULONG alternate)
{
    if (!si || alternate >= si->AlternateCount || !si->Alternates[alternate].AsGeneral) return 0;
    if (m_Uac2) return si->Alternates[alternate].AsGeneral[10];
    return GetTerminalChannelCount(si, alternate);
}

ULONG CUSBAudioCLFixedChannels32HS16::GetChannelCount(StreamingInterface *, ULONG)
{
    if (IsSuperSpeed()) return 32;
    if (IsHighSpeed()) return CurrentSampleRate() < 100000 ? 32 : 16;
    return 2;
}
ULONG CUSBAudioCLFixedChannels32::GetChannelCount(StreamingInterface *, ULONG) { return IsHighSpeed() ? 32 : 2; }
ULONG CUSBAudioCLFixedChannels2::GetChannelCount(StreamingInterface *, ULONG) { return 2; }
ULONG CUSBAudioCLFixedChannels8::GetChannelCount(StreamingInterface *, ULONG) { return IsHighSpeed() ? 8 : 2; }

// ---- configuration and pipes ----

NTSTATUS CUSBAudioCL::CreateConfigurationList(PUSBD_INTERFACE_LIST_ENTRY *list, PLONG count)
{
    LONG n = m_StreamingCount + 1 + (m_MidiInterface ? 1 : 0);
    // One more entry for the terminating null pair.
    SIZE_T size = sizeof(USBD_INTERFACE_LIST_ENTRY) * (n + 1);
    auto *entries = (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(UsbaNonPagedPool(), size, USBA_POOL_TAG);
    if (!entries) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(entries, size);
    LONG i = 0;
    entries[i++].InterfaceDescriptor = (PUSB_INTERFACE_DESCRIPTOR)m_ControlInterface;
    for (StreamingInterface *si = m_StreamingInterfaces; si; si = si->Next)
        entries[i++].InterfaceDescriptor = (PUSB_INTERFACE_DESCRIPTOR)si->Alternates[0].Interface;
    if (m_MidiInterface) entries[i++].InterfaceDescriptor = (PUSB_INTERFACE_DESCRIPTOR)m_MidiInterface;
    *list = entries;
    *count = n;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::Configure()
{
    PUSBD_INTERFACE_LIST_ENTRY list = nullptr;
    LONG count = 0;
    NTSTATUS status = IsIso() && MatchesModel(m_AllInterfaceModels, m_AllInterfaceModelCount)
                          ? CreateInterfaceList(&list, &count)
                          : CreateConfigurationList(&list, &count);
    if (!NT_SUCCESS(status)) return status;
    status = ConfigurationRequest(list, count);
    for (StreamingInterface *si = m_StreamingInterfaces; si && NT_SUCCESS(status); si = si->Next) {
        si->CurrentAlternate = 0;
        status = SelectAlternate(si->InterfaceNumber, 0);
    }
    if (NT_SUCCESS(status)) status = OpenPipes();
    ExFreePoolWithTag(list, USBA_POOL_TAG);
    return status;
}

NTSTATUS CUSBAudioCL::OpenPipes()
{
    NTSTATUS status = STATUS_SUCCESS;
    for (StreamingInterface *si = m_StreamingInterfaces; si; si = si->Next) {
        NTSTATUS opened = OpenInterfacePipes(si);
        if (!NT_SUCCESS(opened)) status = opened;
    }
    return status;
}

NTSTATUS CUSBAudioCL::OpenInterfacePipes(StreamingInterface *si)
{
    if (!si) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_PIPE_INFORMATION data, feedback;
    RtlZeroMemory(&data, sizeof(data));
    RtlZeroMemory(&feedback, sizeof(feedback));
    BOOLEAN hasData = FALSE, hasFeedback = FALSE;
    if (si->CurrentAlternate < si->AlternateCount) {
        const AlternateSettingEntry &entry = si->Alternates[si->CurrentAlternate];
        if (entry.DataEndpoint) {
            if (FindPipe(entry.DataEndpoint[2], &data)) {
                hasData = TRUE;
                CheckEndpointInterval(&data);
            } else {
                USBA_TRACE_ERROR("interface %u: no pipe for endpoint 0x%02x", si->InterfaceNumber,
                                 entry.DataEndpoint[2]);
                status = STATUS_NOT_SUPPORTED;
            }
        }
        if (IsIso() && entry.FeedbackEndpoint) {
            if (FindPipe(entry.FeedbackEndpoint[2], &feedback)) {
                hasFeedback = TRUE;
                CheckEndpointInterval(&feedback);
            } else {
                status = STATUS_NOT_SUPPORTED;
            }
        }
    }
    // The record goes from its old pipes to its new ones at once: a reader sees one or the other.
    KIRQL irql;
    KeAcquireSpinLock(&m_PipeLock, &irql);
    si->HasDataPipe = hasData;
    si->DataPipe = data;
    si->HasFeedbackPipe = hasFeedback;
    si->FeedbackPipe = feedback;
    KeReleaseSpinLock(&m_PipeLock, irql);
    return status;
}

BOOLEAN CUSBAudioCL::GetDataPipe(const StreamingInterface *si, PUSBD_PIPE_INFORMATION pipe)
{
    if (!si) return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&m_PipeLock, &irql);
    BOOLEAN has = si->HasDataPipe;
    if (has && pipe) *pipe = si->DataPipe;
    KeReleaseSpinLock(&m_PipeLock, irql);
    return has;
}

BOOLEAN CUSBAudioCL::GetFeedbackPipe(const StreamingInterface *si, PUSBD_PIPE_INFORMATION pipe)
{
    if (!si) return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&m_PipeLock, &irql);
    BOOLEAN has = si->HasFeedbackPipe;
    if (has && pipe) *pipe = si->FeedbackPipe;
    KeReleaseSpinLock(&m_PipeLock, irql);
    return has;
}

NTSTATUS CUSBAudioCL::CheckEndpointInterval(PUSBD_PIPE_INFORMATION pipe)
{
    if (!pipe) {
        USBA_TRACE_WARN("CheckEndpointInterval without a pipe");
        return STATUS_SUCCESS;
    }
    if (pipe->PipeType != UsbdPipeTypeIsochronous) return STATUS_SUCCESS;
    if (IsHighSpeed()) {
        if (pipe->Interval >= 1 && pipe->Interval <= 4) return STATUS_SUCCESS;
        pipe->Interval = pipe->Interval == 0 ? 1 : 4;
        return STATUS_UNSUCCESSFUL;
    }
    if (pipe->Interval == 1) return STATUS_SUCCESS;
    pipe->Interval = 1;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudioCL::GetPipeInfo(ULONG direction, StreamPipeInfo *info)
{
    USBD_PIPE_INFORMATION pipe;
    if (!info || !GetDataPipe(GetStreamingInterface(direction), &pipe)) return STATUS_UNSUCCESSFUL;
    info->Reserved0 = 0;
    info->LowerDeviceObject = LowerDeviceObject();
    info->Reserved1 = 0;
    info->PipeHandle = pipe.PipeHandle;
    return STATUS_SUCCESS;
}

ULONG CUSBAudioCL::GetBulkMaxPacketSize()
{
    if (IsSuperSpeed()) return 1024;
    return IsHighSpeed() ? 512 : 64;
}

NTSTATUS CUSBAudioCL::RecvBulkData(PVOID buffer, ULONG length, TransferCompletionCallback callback, PVOID context)
{
    if (!m_CaptureInterface) return STATUS_INVALID_PARAMETER;
    USBD_PIPE_INFORMATION pipe;
    if (!GetDataPipe(m_CaptureInterface, &pipe)) return STATUS_NOT_SUPPORTED;
    return ReadPipe(&pipe, buffer, length, callback, context);
}

NTSTATUS CUSBAudioCL::SendBulkData(PVOID buffer, PMDL mdl, ULONG length, TransferCompletionCallback callback,
                                   PVOID context)
{
    USBD_PIPE_INFORMATION pipe;
    if (!GetDataPipe(m_RenderInterface, &pipe)) return STATUS_NOT_SUPPORTED;
    TransferContext *tc = AllocateTransferContext();
    if (!tc) return STATUS_INSUFFICIENT_RESOURCES;
    if (length == 0) USBA_TRACE_WARN("render transfer of 0 bytes");
    tc->Callback = callback;
    tc->Context = context;
    tc->Pipe = pipe;
    constexpr USHORT size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    auto urb = (PURB)ExAllocatePoolWithTag(UsbaNonPagedPool(), size, USBA_POOL_TAG);
    if (!urb) {
        FreeTransferContext(tc);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, size);
    UsbBuildInterruptOrBulkTransferRequest(urb, size, tc->Pipe.PipeHandle, buffer, mdl, length, 0, nullptr);
    NTSTATUS status = SubmitUrb(urb, tc);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(urb, USBA_POOL_TAG);
        FreeTransferContext(tc);
    }
    return status;
}

// ---- clock ----

CUSBAudioClock *CUSBAudioCL::GetInterfaceClock(StreamingInterface *si)
{
    if (!si || !si->Terminal) return nullptr;
    return si->Terminal->Clock();
}

BOOLEAN CUSBAudioCL::IsClockStable(ULONG direction)
{
    if (!m_Uac2) return TRUE;
    CUSBAudioClock *clock = GetInterfaceClock(GetStreamingInterface(direction));
    return clock ? clock->IsValid() : FALSE;
}

NTSTATUS CUSBAudioCL::SelectClockSource(UCHAR clockId, BOOLEAN force)
{
    StreamingInterface *si = m_CaptureInterface ? m_CaptureInterface : m_RenderInterface;
    CUSBAudioClock *clock = GetInterfaceClock(si);
    if (!clock || !clock->IsClockSelector()) {
        USBA_TRACE_ERROR("the streaming clock is not a clock selector");
        return STATUS_UNSUCCESSFUL;
    }
    return static_cast<CUSBAudioClockSelector *>(clock)->SelectInput(clockId, force);
}

NTSTATUS CUSBAudioCL::ApplySampleRate(BOOLEAN force)
{
    StreamingInterface *si = m_CaptureInterface ? m_CaptureInterface : m_RenderInterface;
    CUSBAudioClock *clock = GetInterfaceClock(si);
    if (!clock) return STATUS_UNSUCCESSFUL;
    return clock->SetSampleRate(m_CurrentSampleRate, force);
}

const UCHAR *CUSBAudioCL::GetClockSelectorInputs(PULONG count)
{
    if (count) *count = 0;
    StreamingInterface *si = m_CaptureInterface ? m_CaptureInterface : m_RenderInterface;
    CUSBAudioClock *clock = GetInterfaceClock(si);
    if (!clock || !clock->IsClockSelector()) return nullptr;
    auto *selector = static_cast<CUSBAudioClockSelector *>(clock);
    if (count) *count = selector->GetInputCount();
    return selector->GetInputIds();
}

// ---- controls ----

NTSTATUS CUSBAudioCL::GetMute(CUSBAudioFeatureUnit *unit, ULONG channel, PUCHAR value)
{
    if (!unit || !value) return STATUS_INVALID_PARAMETER;
    return unit->ControlRequest(IsIso() ? 0 : channel, FeatureMute, 0x80, kReqCur, value, 1);
}

NTSTATUS CUSBAudioCL::SetMute(CUSBAudioFeatureUnit *unit, ULONG channel, UCHAR value)
{
    if (!unit) return STATUS_INVALID_PARAMETER;
    return unit->ControlRequest(IsIso() ? 0 : channel, FeatureMute, 0x00, kReqCur, &value, 1);
}

NTSTATUS CUSBAudioCL::GetVolume(CUSBAudioFeatureUnit *unit, ULONG channel, PSHORT value)
{
    if (!unit || !value) return STATUS_INVALID_PARAMETER;
    UCHAR data[2];
    NTSTATUS status = unit->ControlRequest(channel, FeatureVolume, 0x80, kReqCur, data, 2);
    if (NT_SUCCESS(status)) *value = (SHORT)Le16(data);
    return status;
}

NTSTATUS CUSBAudioCL::SetVolume(CUSBAudioFeatureUnit *unit, ULONG channel, SHORT value)
{
    if (!unit) return STATUS_INVALID_PARAMETER;
    UCHAR data[2] = {(UCHAR)value, (UCHAR)((USHORT)value >> 8)};
    return unit->ControlRequest(channel, FeatureVolume, 0x00, kReqCur, data, 2);
}

NTSTATUS CUSBAudioCL::GetVolumeRange(CUSBAudioFeatureUnit *unit, ULONG channel, PSHORT minimum, PSHORT maximum,
                                     PSHORT resolution)
{
    if (!unit || !minimum || !maximum || !resolution) return STATUS_INVALID_PARAMETER;
    if (m_Uac2) {
        UCHAR data[8];
        NTSTATUS status = unit->ControlRequest(channel, FeatureVolume, 0x80, kReqRange, data, 8);
        if (!NT_SUCCESS(status)) return status;
        *minimum = (SHORT)Le16(data + 2);
        *maximum = (SHORT)Le16(data + 4);
        *resolution = (SHORT)Le16(data + 6);
        return STATUS_SUCCESS;
    }
    PSHORT out[3] = {minimum, maximum, resolution};
    for (UCHAR i = 0; i < 3; i++) {
        UCHAR data[2];
        NTSTATUS status = unit->ControlRequest(channel, FeatureVolume, 0x80, (UCHAR)(2 + i), data, 2);
        if (!NT_SUCCESS(status)) return status;
        *out[i] = (SHORT)Le16(data);
    }
    return STATUS_SUCCESS;
}

// ---- vendor requests ----

NTSTATUS CUSBAudioCL::SetDsdNativeMode(USHORT value)
{
    for (StreamingInterface *si = m_StreamingInterfaces; si; si = si->Next) {
        NTSTATUS status = ControlRequest(0x41, 0, value, si->InterfaceNumber, 0, nullptr);
        if (!NT_SUCCESS(status)) {
            USBA_TRACE_ERROR("PCM/DSD mode %u on interface %u failed %!STATUS!", value, si->InterfaceNumber, status);
            return status;
        }
        si->DsdMode = value;
    }
    return STATUS_SUCCESS;
}

USHORT CUSBAudioCL::GetDsdNativeMode() { return m_StreamingInterfaces ? m_StreamingInterfaces->DsdMode : 0; }

NTSTATUS CUSBAudioCL::SetTransferMode(USHORT mode) { return ControlRequest(0x40, 1, mode, 0, 0, nullptr); }
