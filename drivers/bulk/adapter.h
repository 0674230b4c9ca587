// StreamingAdapter: the adapter object of a device with audio streaming interfaces. It owns the
// device model and the streaming engine and carries the driver's private interfaces.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

#include "blk.h"
#include "blkinterfaces.h"
#include "asioclient.h"
#include "progress.h"

// A direction's requested format.
struct StreamFormat {
    USHORT FormatTag;
    ULONG Channels;
    ULONG BitsPerSample;
    ULONG Rate;
    ULONG FrameBytes;
};

// What the selected alternate setting delivers.
struct DeviceFormat {
    USHORT FormatTag;
    ULONG Channels;
    ULONG BitsPerSample;
    ULONG Rate;
    ULONG FrameBytes;
};

constexpr ULONG kRenderRingBytes = 8388608;
constexpr ULONG kAsioCaptureRingBytes = 0xC00000;
constexpr ULONG kDefaultAsioBufferSize = 32768;

struct RenderRing {
    ULONG Size;
    ULONG ClearPosition;
    ULONG ReadPosition;
    ULONG ClearDistance;
    ULONG WdmWritePosition;
    UCHAR Data[kRenderRingBytes];
};

struct AsioCaptureRing {
    ULONG WriteOffset;
    ULONG64 FrameBase;
    PUCHAR Buffer;
    ULONG Size;
};

class StreamingAdapter : public IAdapterEvents,
                         public IUsbAudioAdapter,
                         public IAdapterPowerManagement,
                         public IDsdNativeControl,
                         public IAsioClientPort,
                         public ITransferModeControl,
                         public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit StreamingAdapter(PUNKNOWN outer);
    ~StreamingAdapter() override;

    // ---- IAdapterEvents ----
    STDMETHODIMP_(VOID) OnSurpriseRemoval() override;
    STDMETHODIMP_(ULONG) GetFrameBytes(ULONG Direction) override;
    STDMETHODIMP_(ULONG) BytesToFrames(ULONG Direction, ULONG Bytes) override;

    // ---- IUsbAudioAdapter ----
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject,
                                 CUSBAudioCL *Device) override;
    STDMETHODIMP_(VOID) SetMiniport(PUSBMINIPORTWAVERT Miniport) override;
    STDMETHODIMP_(NTSTATUS) GetPinDefaultFormat(ULONG Pin, PULONG Channels, PULONG Bits, PULONG Rate) override;
    STDMETHODIMP_(NTSTATUS) SetStreamFormat(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                            ULONG Rate) override;
    STDMETHODIMP_(NTSTATUS) ResetRenderAndSetFormat(ULONG Direction, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                                    ULONG Rate) override;
    STDMETHODIMP_(NTSTATUS) ClearStreamFormat(ULONG Direction) override;
    STDMETHODIMP_(NTSTATUS) StartStreaming() override;
    STDMETHODIMP_(NTSTATUS) StopStreaming() override;
    STDMETHODIMP_(NTSTATUS) PrepareWdmStream(BOOLEAN Capture) override;
    STDMETHODIMP_(NTSTATUS) EndWdmStream(BOOLEAN Capture) override;
    STDMETHODIMP_(VOID) QueueRenderBuffer(PVOID Pointer, ULONG Bytes) override;
    STDMETHODIMP_(VOID) QueueCaptureBuffer(PVOID Pointer, ULONG Bytes) override;
    STDMETHODIMP_(NTSTATUS) HandleNodeProperty(PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) IntersectPinFormat(ULONG Pin, PULONG Channels, PULONG MinimumBits, PULONG MaximumBits,
                                               PULONG MinimumRate, PULONG MaximumRate) override;
    STDMETHODIMP_(NTSTATUS) GetPinModes(ULONG Pin, GUID *Modes, PULONG Count) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG Rate) override;
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG Rate, BOOLEAN Force) override;
    STDMETHODIMP_(NTSTATUS) GetFixedSampleRate(PULONG Rate) override;
    STDMETHODIMP_(NTSTATUS) SetFixedSampleRate(ULONG Rate, BOOLEAN Force) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRateRange(PULONG Minimum, PULONG Maximum) override;
    STDMETHODIMP_(VOID) SuspendOrResumeClients(ULONG Mode) override;
    STDMETHODIMP_(NTSTATUS) BuildFilter(PPCFILTER_DESCRIPTOR Filter) override;
    STDMETHODIMP_(VOID) FreeFilter(PPCFILTER_DESCRIPTOR Filter) override;
    STDMETHODIMP_(NTSTATUS) GetSerialString(USHORT Language, PVOID Buffer, ULONG Length) override;
    STDMETHODIMP_(ULONG) WdmBytesPerTransfer(BOOLEAN Capture) override;
    STDMETHODIMP_(LONGLONG) GetStreamPosition(ULONG Direction) override;
    STDMETHODIMP_(NTSTATUS) GetDataRanges(ULONG Direction, PKSDATARANGE_AUDIO Ranges, PULONG Count) override;
    STDMETHODIMP_(NTSTATUS) OpenPipeInfo(ULONG Direction, StreamPipeInfo *Info) override;
    STDMETHODIMP_(NTSTATUS) ClaimAsio(BOOLEAN Capture, BOOLEAN Render, BOOLEAN Dsd) override;
    STDMETHODIMP_(VOID) ReleaseAsio(BOOLEAN Capture, BOOLEAN Render) override;
    STDMETHODIMP_(VOID) UnsetMiniport(PUSBMINIPORTWAVERT Miniport) override;
    STDMETHODIMP_(NTSTATUS) ResumeStreaming() override;

    // ---- IAdapterPowerManagement ----
    IMP_IAdapterPowerManagement;

    // ---- IDsdNativeControl ----
    STDMETHODIMP_(NTSTATUS) SetDsdNative(USHORT Value) override;
    STDMETHODIMP_(ULONG) IsDsdNativeCapable() override;

    // ---- IAsioClientPort ----
    STDMETHODIMP_(VOID) RegisterClient(AsioClientContext *Context) override;
    STDMETHODIMP_(VOID) UnregisterClient(AsioClientContext *Context) override;
    STDMETHODIMP_(NTSTATUS) QueueWrite(PIRP Irp) override;
    STDMETHODIMP_(VOID) CancelRequests(PFILE_OBJECT FileObject, ULONG Flags) override;
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop() override;
    STDMETHODIMP_(NTSTATUS) SetBufferSize(ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) SetClockSource(ULONG Id, BOOLEAN Force) override;
    STDMETHODIMP_(NTSTATUS) GetUsbSpeed(PULONG Speed) override;
    STDMETHODIMP_(ULONG) TakeErrorCount() override;
    STDMETHODIMP_(ULONG) GetMargin() override;
    STDMETHODIMP_(NTSTATUS) SetMargin(ULONG Frames) override;
    STDMETHODIMP_(VOID) UpdateAnyStarted() override;
    STDMETHODIMP_(NTSTATUS) Claim(ULONG CaptureOn, ULONG RenderOn, USHORT Format) override;
    STDMETHODIMP_(VOID) ReleaseClaim(ULONG CaptureOn, ULONG RenderOn) override;

    // ---- ITransferModeControl ----
    STDMETHODIMP_(NTSTATUS) SetMode(ULONG Mode) override;

    // A queued WRITE being cancelled on its own.
    VOID CancelOneWrite(PIRP irp);

    // The DeviceModelA variant answers the bulk granularity as its frame size.
    VOID MakeModelAVariant() { m_ModelAVariant = TRUE; }

private:
    // ---- settings ----
    BOOLEAN HasSharedClock();
    NTSTATUS SetClockSourceId(ULONG id, BOOLEAN force);  // adapter mutex held
    NTSTATUS SetStreamFormatLocked(ULONG direction, USHORT tag, ULONG channels, ULONG bits, ULONG rate);
    NTSTATUS StartStreamingLocked();
    NTSTATUS StopStreamingLocked();
    VOID ClearStreamFormatLocked(ULONG direction);
    NTSTATUS ReadTransferMode(PULONG mode);
    VOID AcquireMutex();
    VOID ReleaseMutex();
    BOOLEAN StreamingThreadExists() const;
    BOOLEAN HasInterface(ULONG direction) const;

    // ---- engine ----
    NTSTATUS SelectDirectionFormat(ULONG direction);
    NTSTATUS SetupRenderRing();
    NTSTATUS StartDirection(ULONG direction);
    NTSTATUS StopDirection(ULONG direction);
    VOID SelectZeroBandwidth(ULONG direction);
    NTSTATUS WaitForClock();
    static VOID CaptureThreadRoutine(PVOID context);
    static VOID RenderThreadRoutine(PVOID context);
    VOID RunDirection(ULONG direction);
    VOID AbortDirectionPipe(ULONG direction);

    // ---- clients ----
    VOID StopAllClients();
    VOID ResumeAllClients();
    BOOLEAN AnyClientStarted() const { return m_AnyClientStarted; }
    VOID CancelAllClientRequests() { CancelRequests(nullptr, kCancelReads | kCancelWrites); }

    // ---- KS helpers ----
    const FilterPinEntry *FindPin(ULONG pin);
    const FilterNodeEntry *FindNode(ULONG node);
    ULONG PinToDirection(ULONG pin);
    NTSTATUS VolumeProperty(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit *unit);
    NTSTATUS MuteProperty(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit *unit);

    // ---- members this object owns ----
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
    CUSBAudioCL *m_Device = nullptr;
    PUSBMINIPORTWAVERT volatile m_Miniport = nullptr;
    ULONG m_PowerState = PowerDeviceD0;
    BOOLEAN m_PowerDown = FALSE;
    KMUTEX m_Mutex;
    ULONG m_RememberedRate = 0;
    ULONG m_FixedRate = 0;
    ULONG m_ClockSourceId = 0;
    LONG volatile m_Reapply = 0;
    StreamFormat m_Requested[2] = {};
    BOOLEAN m_FormatSet[2] = {};
    DeviceFormat m_Current[2] = {};
    ULONG m_DsdNativeCapable = 0;
    BOOLEAN m_Removed = FALSE;
    LONG m_WdmMarginMs[3] = {4, 4, 4};  // full speed, high speed, SuperSpeed
    BOOLEAN m_ModelAVariant = FALSE;
    USHORT m_IdVendor = 0;
    USHORT m_IdProduct = 0;
    ProgressCounter m_CaptureProgress;
    RenderProgressCounter m_RenderProgress;

    // ---- engine state ----
    ULONG m_PacketsPerTransfer[2] = {};
    ULONG m_CaptureTransferLength = 0;
    PKTHREAD volatile m_Thread[2] = {};
    KEVENT m_StopEvent[2];
    KEVENT m_RunEvent[2];
    KEVENT m_ThreadExit[2];
    BOOLEAN m_WdmActive[2] = {};
    KSPIN_LOCK m_RunCountLock = 0;
    ULONG m_RunCount[2] = {};
    ULONG m_RingPacketCount = 0;
    ULONG m_RenderTransferSize = 0;
    ULONG m_RenderTransferIndex = 0;
    ULONG64 m_CaptureFrameCount = 0;
    KSPIN_LOCK m_RingLock = 0;

    // ---- clients ----
    KSPIN_LOCK m_ClientListLock = 0;
    LIST_ENTRY m_ClientList;
    KSPIN_LOCK m_ClaimLock = 0;
    ULONG m_CaptureClaims = 0;
    ULONG m_RenderClaims = 0;
    ULONG m_DsdClaim = 0;
    BOOLEAN volatile m_AnyClientStarted = FALSE;
    ULONG m_AsioBufferSize = kDefaultAsioBufferSize;
    ULONG m_AsioMargin = 0;
    LONG volatile m_ErrorCount = 0;
    BOOLEAN m_Resync = FALSE;
    AsioCaptureRing m_CaptureRing = {};

    RenderRing m_Ring;  // last: the big block
};

// The factory StartDevice calls: the adapter with one reference on its IUsbAudioAdapter.
NTSTATUS CreateStreamingAdapter(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                CUSBAudioCL *Device);
