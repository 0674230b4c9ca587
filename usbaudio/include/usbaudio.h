// The USB Audio Class 1.0/2.0 device model both kernel drivers are built on: the audio-control
// interface and its entity graph, the audio-streaming interfaces and their alternate settings,
// configuration, pipes, clock and control requests, the KS filter and data ranges derived from
// the descriptors, and format and alternate-setting selection.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include "usbcl.h"
#include "usbaudioentity.h"

// What a WaveRT stream needs to reach a direction's data pipe.
struct StreamPipeInfo {
    ULONG Reserved0;
    PDEVICE_OBJECT LowerDeviceObject;
    ULONG64 Reserved1;
    USBD_PIPE_HANDLE PipeHandle;
};

// Descriptors of one alternate setting, all pointing into the configuration copy (null when absent).
struct AlternateSettingEntry {
    const UCHAR *Interface;
    const UCHAR *DataEndpoint;
    const UCHAR *AsGeneral;
    const UCHAR *FormatType;
    const UCHAR *CsEndpoint;
    const UCHAR *FeedbackEndpoint;
};

// One data range of a streaming interface and its list link.
struct DataRangeEntry {
    KSDATARANGE_AUDIO Range;
    BOOLEAN Supported;
    LIST_ENTRY Link;
};

struct StreamingInterface {
    StreamingInterface *Next;
    UCHAR InterfaceNumber;
    UCHAR Direction;  // 1 IN (capture), 0 OUT (render)
    ULONG AlternateCount;
    ULONG CurrentAlternate;
    AlternateSettingEntry *Alternates;
    CUSBAudioTerminal *Terminal;
    BOOLEAN HasDataPipe;
    USBD_PIPE_INFORMATION DataPipe;
    ULONG DataRangeCount;
    PKSDATARANGE *DataRanges;  // owned pointer array (tag "USBA"), may end with the attribute list
    BOOLEAN HasAttributeSlot;  // the last pointer is the attribute list, not a range
    ULONG CurrentRate;
    USHORT DsdMode;
    LIST_ENTRY DataRangeList;
    // Isochronous flavour: the feedback pipe of the current alternate.
    BOOLEAN HasFeedbackPipe;
    USBD_PIPE_INFORMATION FeedbackPipe;
    // Isochronous flavour: packet sizes of the selected format and the render feedback values.
    ULONG FrameBytes;
    ULONG NominalPacketBytes;
    ULONG MinimumPacketBytes;
    ULONG MaximumPacketBytes;
    BOOLEAN WholeFrames;
    ULONG LatestFeedback;      // 16.16 frames per packet interval
    ULONG FeedbackInUse;
    KSPIN_LOCK FeedbackLock;
    ULONG FractionAccumulator;
    ULONG LastParsedFeedback;
};

// Pins and nodes of a built filter carry their place in the signal path after their descriptor
// (port class steps through the arrays by PinSize and NodeSize). After the build each path's
// elements are linked in a ring in path order; an element on no path is linked to itself.
struct FilterPathElement {
    CUSBAudioEntity *Entity;  // the terminal of a pin, the unit of a node (none for ADC and DAC)
    ULONG Index;
    BOOLEAN IsPin;
    LIST_ENTRY Path;
};

struct FilterPinEntry {
    PCPIN_DESCRIPTOR Descriptor;
    FilterPathElement Element;
    BOOLEAN Streaming;
};

struct FilterNodeEntry {
    PCNODE_DESCRIPTOR Descriptor;
    FilterPathElement Element;
};

// A USB vendor and product id pair (vendor 0 matches any vendor).
struct UsbDeviceId {
    USHORT Vendor;
    USHORT Product;
};

// Upper bound on the data ranges one interface may advertise (a fine clock resolution would
// otherwise ask for one allocation per step).
constexpr ULONG kMaxDataRangesPerInterface = 1024;

class CUSBAudioCL : public CUSBCL {
public:
    explicit CUSBAudioCL(UsbAudioFlavour flavour = UsbAudioFlavour::Bulk);
    ~CUSBAudioCL() override;

    virtual NTSTATUS Initialize(PDEVICE_OBJECT lowerDeviceObject, ULONG irpCount, PBOOLEAN midiPresent);
    virtual NTSTATUS Configure();
    virtual NTSTATUS CreateStreamingInterfaces();
    virtual NTSTATUS ParseStreamingInterface(StreamingInterface *si);
    virtual ULONG GetChannelCount(StreamingInterface *si, ULONG alternate);

    // Isochronous flavour: the models whose audio function uses vendor-class (0xFF) interfaces.
    VOID SetVendorClassModels(const UsbDeviceId *ids, ULONG count)
    {
        m_VendorClassModels = ids;
        m_VendorClassModelCount = count;
    }

    // Isochronous flavour: the models whose configuration request must name every interface.
    VOID SetAllInterfaceModels(const UsbDeviceId *ids, ULONG count)
    {
        m_AllInterfaceModels = ids;
        m_AllInterfaceModelCount = count;
    }
    // The USB MIDI streaming interface, its two endpoints and its cables (bulk flavour);
    // STATUS_NOT_SUPPORTED when there is no usable one.
    NTSTATUS FindMidiInterface();
    ULONG MidiRenderCableCount() const { return m_MidiRenderCables; }    // embedded MIDI IN jacks
    ULONG MidiCaptureCableCount() const { return m_MidiCaptureCables; }  // embedded MIDI OUT jacks
    const UCHAR *MidiInterface() const { return m_MidiInterface; }
    const UCHAR *MidiInEndpoint() const { return m_MidiInEndpoint; }
    const UCHAR *MidiOutEndpoint() const { return m_MidiOutEndpoint; }

    // ---- entities and class requests ----
    NTSTATUS CreateEntities(const UCHAR *header);
    CUSBAudioEntity *FindEntity(LONG id);
    CUSBAudioEntity *FirstEntity() const { return m_Entities; }
    NTSTATUS ClassRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector, UCHAR channel, UCHAR entityId,
                          USHORT wLength, PVOID data, PULONG transferred = nullptr);
    // Selector chains nest through this counter, so a cycle in the descriptors ends, not recurses.
    bool EnterClockChain();
    VOID LeaveClockChain();

    // ---- streaming interfaces ----
    StreamingInterface *FirstStreamingInterface() const { return m_StreamingInterfaces; }
    LONG StreamingInterfaceCount() const { return m_StreamingCount; }
    StreamingInterface *GetStreamingInterface(ULONG direction) const
    {
        return direction ? m_CaptureInterface : m_RenderInterface;
    }
    ULONG GetAlternateSetting(ULONG direction);
    NTSTATUS GetPipeInfo(ULONG direction, StreamPipeInfo *info);
    ULONG GetBulkMaxPacketSize();
    BOOLEAN IsAudioClass20() const { return m_Uac2; }
    NTSTATUS RecvBulkData(PVOID buffer, ULONG length, TransferCompletionCallback callback, PVOID context);
    NTSTATUS SendBulkData(PVOID buffer, PMDL mdl, ULONG length, TransferCompletionCallback callback, PVOID context);
    // Every streaming interface's pipes (configuration), or one interface's (its selection): a
    // selection never touches the record of the other direction, whose transfers may be running.
    NTSTATUS OpenPipes();
    NTSTATUS OpenInterfacePipes(StreamingInterface *si);
    // A consistent copy of an interface's data or feedback pipe (FALSE: none; `pipe` may be null).
    // The pipe records change under a spin lock, so readers at any IRQL up to DISPATCH_LEVEL take
    // a copy here rather than reading the record while a selection rewrites it.
    BOOLEAN GetDataPipe(const StreamingInterface *si, PUSBD_PIPE_INFORMATION pipe);
    BOOLEAN GetFeedbackPipe(const StreamingInterface *si, PUSBD_PIPE_INFORMATION pipe);
    NTSTATUS CheckEndpointInterval(PUSBD_PIPE_INFORMATION pipe);
    CUSBAudioTerminal *GetStreamingTerminal(StreamingInterface *si, ULONG alternate);
    CUSBAudioTerminal *FindInputTerminal(StreamingInterface *si, ULONG alternate);
    ULONG GetTerminalChannelCount(StreamingInterface *si, ULONG alternate);
    const UCHAR *AudioControlInterface() const { return m_ControlInterface; }
    UCHAR ControlInterfaceNumber() const { return m_ControlInterface ? m_ControlInterface[2] : 0; }
    BOOLEAN SharedClock() const { return m_SharedClock; }

    // ---- clock ----
    BOOLEAN IsClockStable(ULONG direction);
    NTSTATUS SelectClockSource(UCHAR clockId, BOOLEAN force);
    NTSTATUS ApplySampleRate(BOOLEAN force);
    const UCHAR *GetClockSelectorInputs(PULONG count);
    ULONG CurrentSampleRate() const { return m_CurrentSampleRate; }
    VOID SetCurrentSampleRate(ULONG rate) { m_CurrentSampleRate = rate; }

    // ---- controls ----
    NTSTATUS GetMute(CUSBAudioFeatureUnit *unit, ULONG channel, PUCHAR value);
    NTSTATUS SetMute(CUSBAudioFeatureUnit *unit, ULONG channel, UCHAR value);
    NTSTATUS GetVolume(CUSBAudioFeatureUnit *unit, ULONG channel, PSHORT value);
    NTSTATUS SetVolume(CUSBAudioFeatureUnit *unit, ULONG channel, SHORT value);
    NTSTATUS GetVolumeRange(CUSBAudioFeatureUnit *unit, ULONG channel, PSHORT minimum, PSHORT maximum,
                            PSHORT resolution);

    // ---- vendor requests ----
    NTSTATUS SetDsdNativeMode(USHORT value);
    USHORT GetDsdNativeMode();
    NTSTATUS SetTransferMode(USHORT mode);

    // ---- data ranges and filter ----
    virtual NTSTATUS BuildDataRanges(StreamingInterface *si);
    VOID FreeDataRanges(StreamingInterface *si);
    NTSTATUS BuildFilter(PPCFILTER_DESCRIPTOR filter);
    VOID FreeFilter(PPCFILTER_DESCRIPTOR filter);
    NTSTATUS IsSampleRateSupported(ULONG direction, ULONG rate);
    NTSTATUS GetSampleRateRange(PULONG minimum, PULONG maximum);
    NTSTATUS GetMaxFormatForRate(ULONG direction, ULONG rate, PULONG channels, PULONG bits);
    NTSTATUS GetDataRanges(ULONG direction, PKSDATARANGE_AUDIO ranges, PULONG count);
    NTSTATUS FindDataRange(ULONG direction, ULONG *channels, ULONG *bitsA, ULONG *bitsB, ULONG *rateA, ULONG *rateB);
    // Number of filters built from this model that are still alive. Their pins hold their own
    // copies of the ranges, so rebuilding the model's ranges never pulls memory from under them.
    LONG LiveFilterCount() const { return m_LiveFilters; }
    // The wave miniport's filter automation table and node property handler (mute, volume).
    VOID SetFilterAutomation(const PCAUTOMATION_TABLE *filterTable, PCPFNPROPERTY_HANDLER nodeHandler);

    // ---- format selection ----
    NTSTATUS FindAlternateSetting(StreamingInterface *si, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                  PULONG outChannels, PULONG outBits, PULONG outAlternate);
    NTSTATUS QueryStreamingFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                  PULONG outChannels, PULONG outBits);
    NTSTATUS IsStreamingFormatSupported(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate);
    NTSTATUS SelectStreamingFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG packetsPerTransfer, PULONG outChannels, PULONG outBits,
                                   PULONG outTransferBytes);

    // The clock entity of a streaming interface's terminal (null when absent or not a clock).
    CUSBAudioClock *GetInterfaceClock(StreamingInterface *si);
    // Max packet bytes of an endpoint descriptor, counting the extra high-bandwidth transactions.
    ULONG EndpointBytesPerInterval(const UCHAR *endpoint);

protected:
    VOID FreeStreamingInterfaces();
    VOID FreeEntities();
    NTSTATUS CreateConfigurationList(PUSBD_INTERFACE_LIST_ENTRY *list, PLONG count);
    UCHAR StreamingClass() const;
    UCHAR ControlClass() const;
    NTSTATUS BuildDataRangesUac2(StreamingInterface *si, ULONG alternate, LIST_ENTRY *list, PULONG count);
    NTSTATUS BuildDataRangesUac1(StreamingInterface *si, ULONG alternate, LIST_ENTRY *list, PULONG count);
    NTSTATUS AddRange(LIST_ENTRY *list, PULONG count, const KSDATARANGE_AUDIO &range, BOOLEAN flag);
    // Probes a capture alternate's rate; fails only when the device stays on the probed alternate.
    NTSTATUS ConfirmCaptureRate(StreamingInterface *si, ULONG alternate, ULONG rate, PBOOLEAN confirmed);

    BOOLEAN m_Uac2 = FALSE;
    const UCHAR *m_ControlInterface = nullptr;
    const UCHAR *m_Header = nullptr;
    CUSBAudioEntity *m_Entities = nullptr;
    LONG m_StreamingCount = 0;
    StreamingInterface *m_StreamingInterfaces = nullptr;
    StreamingInterface *m_RenderInterface = nullptr;
    StreamingInterface *m_CaptureInterface = nullptr;
    ULONG m_CurrentSampleRate = 0;
    const UCHAR *m_MidiInterface = nullptr;
    const UCHAR *m_MidiInEndpoint = nullptr;
    const UCHAR *m_MidiOutEndpoint = nullptr;
    ULONG m_MidiRenderCables = 0;
    ULONG m_MidiCaptureCables = 0;
    NPAGED_LOOKASIDE_LIST m_RangeLookaside;
    KSPIN_LOCK m_PipeLock;  // the streaming interfaces' pipe records
    BOOLEAN m_SharedClock = FALSE;
    // Model-specific devices: an audio-control class of 0xFF on the isochronous flavour.
    BOOLEAN m_VendorClassStreaming = FALSE;
    bool MatchesModel(const UsbDeviceId *ids, ULONG count) const;
    const UsbDeviceId *m_AllInterfaceModels = nullptr;
    ULONG m_AllInterfaceModelCount = 0;
    const UsbDeviceId *m_VendorClassModels = nullptr;
    ULONG m_VendorClassModelCount = 0;
    LONG m_ClockDepth = 0;
    LONG m_LiveFilters = 0;
    const PCAUTOMATION_TABLE *m_FilterAutomation = nullptr;
    PCPROPERTY_ITEM m_MuteProperty{};
    PCPROPERTY_ITEM m_VolumeProperty{};
    PCAUTOMATION_TABLE m_MuteTable{};
    PCAUTOMATION_TABLE m_VolumeTable{};

    friend class CUSBAudioClockSelector;
};

// Per-model channel counts of the bulk-mode driver.
class CUSBAudioCLFixedChannels32HS16 : public CUSBAudioCL {
public:
    CUSBAudioCLFixedChannels32HS16() : CUSBAudioCL(UsbAudioFlavour::Bulk) {}
    ULONG GetChannelCount(StreamingInterface *si, ULONG alternate) override;
};
class CUSBAudioCLFixedChannels32 : public CUSBAudioCL {
public:
    CUSBAudioCLFixedChannels32() : CUSBAudioCL(UsbAudioFlavour::Bulk) {}
    ULONG GetChannelCount(StreamingInterface *si, ULONG alternate) override;
};
class CUSBAudioCLFixedChannels2 : public CUSBAudioCL {
public:
    CUSBAudioCLFixedChannels2() : CUSBAudioCL(UsbAudioFlavour::Bulk) {}
    ULONG GetChannelCount(StreamingInterface *si, ULONG alternate) override;
};
class CUSBAudioCLFixedChannels8 : public CUSBAudioCL {
public:
    CUSBAudioCLFixedChannels8() : CUSBAudioCL(UsbAudioFlavour::Bulk) {}
    ULONG GetChannelCount(StreamingInterface *si, ULONG alternate) override;
};

// KS property helpers shared by both drivers' miniports.
NTSTATUS PropertyBasicSupport(PPCPROPERTY_REQUEST request, ULONG access, ULONG typeId,
                              UsbAudioFlavour flavour = UsbAudioFlavour::Bulk);
NTSTATUS PropertyValidateSize(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize,
                              UsbAudioFlavour flavour = UsbAudioFlavour::Bulk);
