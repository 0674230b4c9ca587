// Port class: adapter drivers, ports and miniports, filter descriptors and automation tables,
// service groups, resource lists and adapter power management.
#pragma once

#include "wdm.h"
#include "punknown.h"
#include "stdunk.h"
#include "ks.h"
#include "ksmedia.h"
#include "drmk.h"

// The port class library's part of an adapter's device extension; the driver's fields follow it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 512, "port class device extension");

#ifndef SIZEOF_ARRAY
#define SIZEOF_ARRAY(a) (sizeof(a) / sizeof((a)[0]))
#endif

// ---- DMA device description (asked of WaveRT miniports) -------------------------------------------------
#ifndef STANDIN_DEVICE_DESCRIPTION_DEFINED
#define STANDIN_DEVICE_DESCRIPTION_DEFINED
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    Vmcs,
    ACPIBus,
    MaximumInterfaceType
} INTERFACE_TYPE, *PINTERFACE_TYPE;

typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, Width64Bits, WidthNoWrap, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;
#endif

// ---- resource lists -----------------------------------------------------------------------------------
typedef UCHAR CM_RESOURCE_TYPE;
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DECLARE_INTERFACE_(IResourceList, IUnknown) {
    STDMETHOD_(ULONG, NumberOfEntries)() = 0;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(CM_RESOURCE_TYPE Type) = 0;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    STDMETHOD_(NTSTATUS, AddEntry)(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                                   PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) = 0;
    STDMETHOD_(NTSTATUS, AddEntryFromParent)(IResourceList * Parent, CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)() = 0;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)() = 0;
};
typedef IResourceList *PRESOURCELIST;

// ---- service sinks and groups ---------------------------------------------------------------------
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);

DECLARE_INTERFACE_(IServiceSink, IUnknown) {
    STDMETHOD_(void, RequestService)() = 0;
};
typedef IServiceSink *PSERVICESINK;
#define IMP_IServiceSink STDMETHODIMP_(void) RequestService() override

DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
    STDMETHOD_(NTSTATUS, AddMember)(PSERVICESINK pServiceSink) = 0;
    STDMETHOD_(void, RemoveMember)(PSERVICESINK pServiceSink) = 0;
    STDMETHOD_(void, SupportDelayedService)() = 0;
    STDMETHOD_(void, RequestDelayedService)(ULONGLONG ullDelay) = 0;
    STDMETHOD_(void, CancelDelayedService)() = 0;
};
typedef IServiceGroup *PSERVICEGROUP;

// ---- automation tables ------------------------------------------------------------------------------
typedef struct _PCPROPERTY_ITEM PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
typedef struct _PCMETHOD_ITEM PCMETHOD_ITEM, *PPCMETHOD_ITEM;
typedef struct _PCEVENT_ITEM PCEVENT_ITEM, *PPCEVENT_ITEM;

// A property request as the port hands it to a handler. Instance holds what follows the
// KSPROPERTY (or KSNODEPROPERTY) in the request; Value is the caller's value buffer. A handler
// sets ValueSize to the bytes it returned. For basic support, a handler that answers leaves its
// answer in Value; Verb carries the KSPROPERTY_TYPE_* flags of the request.
typedef struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport
    PUNKNOWN MinorTarget;  // the stream, for a pin instance; else null
    ULONG Node;            // ULONG(-1) when the request is not for a node
    const PCPROPERTY_ITEM *PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;

typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

struct _PCPROPERTY_ITEM {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW KSPROPERTY_TYPE_SERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW KSPROPERTY_TYPE_UNSERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE KSPROPERTY_TYPE_SERIALIZESIZE
#define PCPROPERTY_ITEM_FLAG_SERIALIZE \
    (PCPROPERTY_ITEM_FLAG_SERIALIZERAW | PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW | PCPROPERTY_ITEM_FLAG_SERIALIZESIZE)
    PCPFNPROPERTY_HANDLER Handler;
};

struct _PCMETHOD_ITEM {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
};

struct _PCEVENT_ITEM {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
};

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM *Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM *Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM *Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                                  \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable), \
                                                (const PCPROPERTY_ITEM *)PropertyTable,                 \
                                                0, 0, NULL, 0, 0, NULL, 0}
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable)               \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable), \
                                                (const PCPROPERTY_ITEM *)PropertyTable,                 \
                                                0, 0, NULL,                                             \
                                                sizeof(EventTable[0]), SIZEOF_ARRAY(EventTable),        \
                                                (const PCEVENT_ITEM *)EventTable, 0}

// ---- filter descriptors -----------------------------------------------------------------------------
typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE *AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112, "PCPIN_DESCRIPTOR layout");

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE *AutomationTable;
    const GUID *Type;
    const GUID *Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32, "PCNODE_DESCRIPTOR layout");

typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
#define PCFILTER_NODE KSFILTER_NODE
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16, "PCCONNECTION_DESCRIPTOR layout");

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE *AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR *Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR *Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR *Connections;
    ULONG CategoryCount;
    const GUID *Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80, "PCFILTER_DESCRIPTOR layout");

// ---- class and interface ids ------------------------------------------------------------------------
DEFINE_GUID(CLSID_PortWaveRT, 0xCC9BE57A, 0xEB9E, 0x42B4, 0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA);
DEFINE_GUID(CLSID_PortMidi, 0xB4C90A43, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortMidi, 0xB4C90A40, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportMidi, 0xB4C90A41, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportMidiStream, 0xB4C90A42, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortWaveRT, 0x339FF909, 0x68A9, 0x4310, 0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD);
DEFINE_GUID(IID_IPortWaveRTStream, 0x1809CE5A, 0x64BC, 0x4E62, 0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93);
DEFINE_GUID(IID_IMiniportWaveRT, 0x0F9FC4D6, 0x6061, 0x4F3C, 0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A);
DEFINE_GUID(IID_IMiniportWaveRTStream, 0x000AC9AB, 0xFAAB, 0x4F3D, 0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0);
DEFINE_GUID(IID_IMiniportWaveRTStreamNotification, 0x23759128, 0x96F1, 0x423B, 0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21);
DEFINE_GUID(IID_IPinCount, 0x5DADB7DC, 0xA2CB, 0x4540, 0xA4, 0xA8, 0x42, 0x5E, 0xE4, 0xAE, 0x90, 0x51);
DEFINE_GUID(IID_IMusicTechnology, 0xC096DF9D, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89);

// ---- ports ------------------------------------------------------------------------------------------
typedef interface IRegistryKey *PREGISTRYKEY;

#define DEFINE_ABSTRACT_PORT()                                                                           \
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,         \
                               PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) = 0;                \
    STDMETHOD_(NTSTATUS, GetDeviceProperty)(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, \
                                            PVOID PropertyBuffer, PULONG ResultLength) = 0;             \
    STDMETHOD_(NTSTATUS, NewRegistryKey)(PREGISTRYKEY * OutRegistryKey, PUNKNOWN OuterUnknown,          \
                                         ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,              \
                                         POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,      \
                                         PULONG Disposition) = 0;

DECLARE_INTERFACE_(IPort, IUnknown) {
    DEFINE_ABSTRACT_PORT()
};
typedef IPort *PPORT;

DECLARE_INTERFACE_(IPortWaveRT, IPort) {
};
typedef IPortWaveRT *PPORTWAVERT;

// The port's side of one WaveRT stream: the pages of the cyclic buffer. AllocatePagesForMdl may
// deliver fewer bytes than asked (MmGetMdlByteCount tells how many).
DECLARE_INTERFACE_(IPortWaveRTStream, IUnknown) {
    STDMETHOD_(PMDL, AllocatePagesForMdl)(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) = 0;
    STDMETHOD_(PMDL, AllocateContiguousPagesForMdl)(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                    SIZE_T TotalBytes) = 0;
    STDMETHOD_(PVOID, MapAllocatedPages)(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) = 0;
    STDMETHOD_(void, UnmapAllocatedPages)(PVOID BaseAddress, PMDL MemoryDescriptorList) = 0;
    STDMETHOD_(void, FreePagesFromMdl)(PMDL MemoryDescriptorList) = 0;
    STDMETHOD_(ULONG, GetPhysicalPagesCount)(PMDL MemoryDescriptorList) = 0;
    STDMETHOD_(PHYSICAL_ADDRESS, GetPhysicalPageAddress)(PMDL MemoryDescriptorList, ULONG Index) = 0;
};
typedef IPortWaveRTStream *PPORTWAVERTSTREAM;

DECLARE_INTERFACE_(IPortMidi, IPort) {
    STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) = 0;
    STDMETHOD_(void, RegisterServiceGroup)(PSERVICEGROUP ServiceGroup) = 0;
};
typedef IPortMidi *PPORTMIDI;

DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown) {
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};
typedef IUnregisterSubdevice *PUNREGISTERSUBDEVICE;

// ---- miniports --------------------------------------------------------------------------------------
#define DEFINE_ABSTRACT_MINIPORT()                                                                   \
    STDMETHOD_(NTSTATUS, GetDescription)(PPCFILTER_DESCRIPTOR * Description) = 0;                    \
    STDMETHOD_(NTSTATUS, DataRangeIntersection)(ULONG PinId, PKSDATARANGE DataRange,                 \
                                                PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength, \
                                                PVOID ResultantFormat, PULONG ResultantFormatLength) = 0;

#define IMP_IMiniport                                                                                    \
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description) override;                  \
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,                   \
                                                  PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength, \
                                                  PVOID ResultantFormat, PULONG ResultantFormatLength) override

DECLARE_INTERFACE_(IMiniport, IUnknown) {
    DEFINE_ABSTRACT_MINIPORT()
};
typedef IMiniport *PMINIPORT;

// WaveRT
DECLARE_INTERFACE_(IMiniportWaveRTStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) = 0;
    STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) = 0;
    STDMETHOD_(NTSTATUS, GetPosition)(PKSAUDIO_POSITION Position) = 0;
    STDMETHOD_(NTSTATUS, AllocateAudioBuffer)(ULONG RequestedSize, PMDL * AudioBufferMdl, ULONG * ActualSize,
                                              ULONG * OffsetFromFirstPage, MEMORY_CACHING_TYPE * CacheType) = 0;
    STDMETHOD_(VOID, FreeAudioBuffer)(PMDL AudioBufferMdl, ULONG BufferSize) = 0;
    STDMETHOD_(VOID, GetHWLatency)(PKSRTAUDIO_HWLATENCY hwLatency) = 0;
    STDMETHOD_(NTSTATUS, GetPositionRegister)(PKSRTAUDIO_HWREGISTER Register) = 0;
    STDMETHOD_(NTSTATUS, GetClockRegister)(PKSRTAUDIO_HWREGISTER Register) = 0;
};
typedef IMiniportWaveRTStream *PMINIPORTWAVERTSTREAM;

#define IMP_IMiniportWaveRTStream                                                                      \
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;                              \
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;                                          \
    STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION Position) override;                          \
    STDMETHODIMP_(NTSTATUS) AllocateAudioBuffer(ULONG RequestedSize, PMDL *AudioBufferMdl,             \
                                                ULONG *ActualSize, ULONG *OffsetFromFirstPage,        \
                                                MEMORY_CACHING_TYPE *CacheType) override;             \
    STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) override;              \
    STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency) override;                        \
    STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER Register) override;             \
    STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER Register) override

DECLARE_INTERFACE_(IMiniportWaveRTStreamNotification, IMiniportWaveRTStream) {
    STDMETHOD_(NTSTATUS, AllocateBufferWithNotification)(ULONG NotificationCount, ULONG RequestedSize,
                                                         PMDL * AudioBufferMdl, ULONG * ActualSize,
                                                         ULONG * OffsetFromFirstPage,
                                                         MEMORY_CACHING_TYPE * CacheType) = 0;
    STDMETHOD_(VOID, FreeBufferWithNotification)(PMDL AudioBufferMdl, ULONG BufferSize) = 0;
    STDMETHOD_(NTSTATUS, RegisterNotificationEvent)(PKEVENT NotificationEvent) = 0;
    STDMETHOD_(NTSTATUS, UnregisterNotificationEvent)(PKEVENT NotificationEvent) = 0;
};
typedef IMiniportWaveRTStreamNotification *PMINIPORTWAVERTSTREAMNOTIFICATION;

#define IMP_IMiniportWaveRTStreamNotification                                                          \
    IMP_IMiniportWaveRTStream;                                                                         \
    STDMETHODIMP_(NTSTATUS) AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, \
                                                           PMDL *AudioBufferMdl, ULONG *ActualSize,    \
                                                           ULONG *OffsetFromFirstPage,                 \
                                                           MEMORY_CACHING_TYPE *CacheType) override;   \
    STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) override;   \
    STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT NotificationEvent) override;            \
    STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT NotificationEvent) override

DECLARE_INTERFACE_(IMiniportWaveRT, IMiniport) {
    STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) = 0;
    STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTWAVERTSTREAM * Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                    BOOLEAN Capture, PKSDATAFORMAT DataFormat) = 0;
    STDMETHOD_(NTSTATUS, GetDeviceDescription)(PDEVICE_DESCRIPTION DeviceDescription) = 0;
};
typedef IMiniportWaveRT *PMINIPORTWAVERT;

#define IMP_IMiniportWaveRT                                                                            \
    IMP_IMiniport;                                                                                     \
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) override; \
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, \
                                      BOOLEAN Capture, PKSDATAFORMAT DataFormat) override;             \
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override

// MIDI
DECLARE_INTERFACE_(IMiniportMidiStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) = 0;
    STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) = 0;
    STDMETHOD_(NTSTATUS, Read)(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) = 0;
    STDMETHOD_(NTSTATUS, Write)(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) = 0;
};
typedef IMiniportMidiStream *PMINIPORTMIDISTREAM;

#define IMP_IMiniportMidiStream                                                                  \
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;                        \
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;                                    \
    STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) override; \
    STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) override

DECLARE_INTERFACE_(IMiniportMidi, IMiniport) {
    STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                               PSERVICEGROUP * ServiceGroup) = 0;
    STDMETHOD_(void, Service)() = 0;
    STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTMIDISTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                    ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                    PSERVICEGROUP * ServiceGroup) = 0;
};
typedef IMiniportMidi *PMINIPORTMIDI;

#define IMP_IMiniportMidi                                                                          \
    IMP_IMiniport;                                                                                 \
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port, \
                                 PSERVICEGROUP *ServiceGroup) override;                            \
    STDMETHODIMP_(void) Service() override;                                                        \
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, \
                                      ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,        \
                                      PSERVICEGROUP *ServiceGroup) override

// Optional miniport interfaces
DECLARE_INTERFACE_(IPinCount, IUnknown) {
    STDMETHOD_(void, PinCount)(ULONG PinId, PULONG FilterNecessary, PULONG FilterCurrent, PULONG FilterPossible,
                               PULONG GlobalCurrent, PULONG GlobalPossible) = 0;
};
typedef IPinCount *PPINCOUNT;

DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown) {
    STDMETHOD_(NTSTATUS, GetModes)(ULONG Pin, GUID * SignalProcessingMode, ULONG * NumSignalProcessingModes) = 0;
};
typedef IMiniportAudioSignalProcessing *PMINIPORTAUDIOSIGNALPROCESSING;
#define IMP_IMiniportAudioSignalProcessing \
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes) override

// ---- power ------------------------------------------------------------------------------------------
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) = 0;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(POWER_STATE NewStateQuery) = 0;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
typedef IAdapterPowerManagement *PADAPTERPOWERMANAGEMENT;
#define IMP_IAdapterPowerManagement                                                        \
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;                   \
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;     \
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override

DECLARE_INTERFACE_(IPowerNotify, IUnknown) {
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE PowerState) = 0;
};
typedef IPowerNotify *PPOWERNOTIFY;
#define IMP_IPowerNotify STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override

// ---- library functions ------------------------------------------------------------------------------
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

extern "C" {
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS ntStatus);
NTSTATUS PcNewPort(PPORT *OutPort, REFCLSID ClassId);
NTSTATUS PcNewMiniport(PMINIPORT *OutMiniport, REFCLSID ClassId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
NTSTATUS PcNewServiceGroup(PSERVICEGROUP *OutServiceGroup, PUNKNOWN OuterUnknown);
NTSTATUS PcNewResourceList(PRESOURCELIST *OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject);
NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE RequestedNewState);
ULONGLONG PcGetTimeInterval(ULONGLONG Since);
}
