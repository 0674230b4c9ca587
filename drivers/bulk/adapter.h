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
    // The read and clear positions counted since the render start, not reduced to the ring (the
    // two above are these modulo the size): a position clock that steps back reads as smaller.
    LONGLONG ReadBytes;
    LONGLONG ClearedBytes;
    UCHAR Data[kRenderRingBytes];
};

// One capture transfer's buffer from the adapter's fixed pool.
constexpr ULONG kPacketCount = 264;
constexpr ULONG kPacketDataBytes = 16384;
struct PacketBuffer {
    LIST_ENTRY Link;
    ULONG64 FrameStamp;  // capture frames counted before this transfer's
    ULONG Bytes;         // what the transfer delivered (a short transfer holds fewer)
    UCHAR Data[kPacketDataBytes];
};

class StreamingAdapter;

// The context of one bulk transfer and of the chain it belongs to.
struct BulkTransferRequest {
    PVOID Data;
    PVOID Unused;
    ULONG Length;
    StreamingAdapter *Adapter;
    LIST_ENTRY Link;
};

// A region of a WaveRT buffer queued for mixing or capture delivery; never owns memory.
struct WdmBufferEntry {
    LIST_ENTRY Link;
    PUCHAR Start;
    PUCHAR Current;
    ULONG Remaining;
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
    STDMETHODIMP_(NTSTATUS) PrepareWdmStream(BOOLEAN Capture, PUSBMINIPORTWAVERT Miniport) override;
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
    STDMETHODIMP_(VOID) MixRenderSpan(ULONG Skip, ULONG Bytes) override;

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
    STDMETHODIMP_(VOID) ReleaseClaim(ULONG CaptureOn, ULONG RenderOn, USHORT Format) override;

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
    // A direction's streaming thread; stop takes it away while the clients' requests look at it.
    PKTHREAD DirectionThread(ULONG direction) const
    {
        return (PKTHREAD)InterlockedCompareExchangePointer((PVOID volatile *)&m_Thread[direction], nullptr, nullptr);
    }
    BOOLEAN HasInterface(ULONG direction) const;

    // ---- engine ----
public:
    // The write-kick: runs the tick now, or soon when one runs already, so a queued ASIO WRITE
    // reaches the ring (any IRQL <= DISPATCH).
    VOID KickTick();

private:
    NTSTATUS SelectDirectionFormat(ULONG direction);
    NTSTATUS SetupRenderRing();
    NTSTATUS StartDirection(ULONG direction);
    NTSTATUS StopDirection(ULONG direction);
    NTSTATUS SetRunEvent(ULONG direction);
    VOID ClearRunEvent(ULONG direction);
    VOID ParkDirection(ULONG direction);
    VOID StartRunEvents();
    VOID SelectZeroBandwidth(ULONG direction);
    NTSTATUS WaitForClock();
    VOID StartTickTimer();
    VOID StopTickTimer();
    static KDEFERRED_ROUTINE TickDpcRoutine;
    VOID EngineTick();
    VOID ClearConsumed();  // ring lock held
    VOID RestartClearing();  // ring lock held
    VOID EmptyWdmList(ULONG direction);

    // ---- transfer chains ----
    static VOID CaptureThreadRoutine(PVOID context);
    static VOID RenderThreadRoutine(PVOID context);
    VOID CaptureThread();
    VOID RenderThread();
    // One chain step; FALSE when the chain ended for lack of a request or packet (the thread backs off).
    BOOLEAN SubmitCaptureBulk(BulkTransferRequest *request);
    BOOLEAN SubmitRenderBulk(BulkTransferRequest *request);
    static VOID CaptureCompletion(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames);
    static VOID RenderCompletion(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames);
    static KDEFERRED_ROUTINE RenderCompletionDpcRoutine;
    VOID CapturePackets();
    VOID CountStopNotifications();
    NTSTATUS AbortDirectionPipe(ULONG direction);
    NTSTATUS ResetDirectionPipe(ULONG direction);
    VOID NoteDeviceGone(NTSTATUS status);
    VOID StopBothDirections();  // device gone or removed: both stop events, for good
    // Either flag is set on one thread while streaming threads and DPCs read it on others.
    BOOLEAN DeviceLost() const { return ReadAcquire(&m_DeviceGone) || ReadAcquire(&m_Removed) ? TRUE : FALSE; }
    // The power path writes both while the streaming threads read them.
    BOOLEAN PoweredDown() const
    {
        return ReadAcquire(&m_PowerDown) || ReadAcquire(&m_PowerState) != PowerDeviceD0 ? TRUE : FALSE;
    }
    ULONG CaptureFramesIn(ULONG bytes);

    // ---- Windows streams ----
    ULONG WdmFrameBytes(ULONG direction) const;
    ULONG WdmToRingBytes(ULONG bytes);
    VOID FeedWdmRender();  // a render stream starts running: placed a margin ahead, then fed
    ULONG MixWdmRender(ULONG ringOffset, ULONG ringBytes);  // ring lock held
    VOID MixWdmRenderWrapped(ULONG ringSkip, ULONG ringBytes);              // ring lock held: at the WDM write position
    ULONG QueuedWdmRenderBytes();                           // ring lock held: Windows bytes on the render list
    VOID DeliverWdmCapture(PUCHAR data, ULONG bytes);
    UCHAR SilenceByte();

    // ---- the ASIO client port's engine hooks (the client port fills them in) ----
    // From the tick, ring lock held: copies the queued WRITEs up to the render position.
    VOID ServiceClientWrites(LONGLONG renderPosition);
    // From the capture delivery, once per USB packet of a captured transfer.
    VOID PutCaptureFrames(PUCHAR data, ULONG channels, ULONG bytesPerSample, ULONG frames);
    // From the capture delivery after each captured transfer.
    VOID ServeReads();

    // ---- clients ----
    VOID StopAllClients();
    VOID ResumeAllClients();
    BOOLEAN AnyClientStarted() const { return m_AnyClientStarted; }
    // Users of a direction's streaming (a Windows stream from PAUSE on, a started ASIO client).
    ULONG Users(ULONG direction);
    VOID CancelAllClientRequests() { CancelRequests(nullptr, kCancelReads | kCancelWrites); }
    VOID ReleaseClaimCounts(BOOLEAN capture, BOOLEAN render, BOOLEAN dsd);

    // ---- client data and the rings (ring lock > client-list lock > client / READ-queue lock) ----
    VOID CopyClientWrites(AsioClientContext *client, LONGLONG limit, PKLOCK_QUEUE_HANDLE clientList);
    ULONG CopyWriteToRing(const UCHAR *data, ULONG length, ULONG offset);
    VOID WriteRingFrames(ULONG offset, const UCHAR *frames, ULONG count);
    static VOID PutRingFrames(PUCHAR ring, const UCHAR *source, ULONG channels, ULONG bytesPerSample, ULONG frames);
    ULONG ReadCaptureRing(PUCHAR destination, PULONG offset, ULONG length);
    BOOLEAN RenderInError() { return KeReadStateEvent(&m_ErrorEvent[kRender]) != 0; }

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
    LONG volatile m_PowerState = PowerDeviceD0;  // written with WriteRelease
    LONG volatile m_PowerDown = FALSE;           // written with WriteRelease
    KMUTEX m_Mutex;
    ULONG m_RememberedRate = 0;
    ULONG m_FixedRate = 0;
    ULONG m_ClockSourceId = 0;
    LONG volatile m_Reapply = 0;
    StreamFormat m_Requested[2] = {};
    BOOLEAN m_FormatSet[2] = {};
    DeviceFormat m_Current[2] = {};
    ULONG m_DsdNativeCapable = 0;
    LONG volatile m_Removed = FALSE;  // interlocked
    LONG m_WdmMarginMs[3] = {4, 4, 4};  // full speed, high speed, SuperSpeed
    // The render position (frames) at which the next Windows data is mixed: WdmWritePosition
    // unreduced, so a stream that runs again can tell whether its earlier data is still ahead.
    LONGLONG m_WdmWriteFrame = 0;
    BOOLEAN m_ModelAVariant = FALSE;
    USHORT m_IdVendor = 0;
    USHORT m_IdProduct = 0;
    ProgressCounter m_CaptureProgress;
    RenderProgressCounter m_RenderProgress;
    // Lock order: adapter mutex, then the run-count lock. The ring lock is taken before the render
    // transfer lock, which is taken before the Windows render list lock; the ring lock is also taken
    // before the client-list lock, and that before a client's lock or READ-queue lock. The chain,
    // packet, completed-render and Windows capture list locks are taken alone (the capture list
    // lock only in the capture delivery and at stop).

    // ---- engine state ----
    ULONG m_PacketsPerTransfer[2] = {};
    ULONG m_CaptureTransferLength = 0;
    NPAGED_LOOKASIDE_LIST m_EntryLookaside;    // WdmBufferEntry
    NPAGED_LOOKASIDE_LIST m_RequestLookaside;  // BulkTransferRequest
    BOOLEAN m_LookasidesReady = FALSE;
    PKTHREAD volatile m_Thread[2] = {};
    KEVENT m_StopEvent[2];
    KEVENT m_RunEvent[2];
    KEVENT m_ErrorEvent[2];
    KEVENT m_IdleEvent[2];
    KSEMAPHORE m_InFlight[2];
    KSPIN_LOCK m_WdmListLock[2] = {};
    LIST_ENTRY m_WdmList[2];
    LONG volatile m_WdmActive[2] = {};  // WriteRelease / ReadAcquire: the DPCs read it
    KSPIN_LOCK m_RenderTransferLock = 0;
    LIST_ENTRY m_RenderTransferList;
    ULONG m_ChainCount[2] = {};
    KSPIN_LOCK m_ChainLock[2] = {};
    KSPIN_LOCK m_PacketLock = 0;
    LIST_ENTRY m_FilledList;
    LIST_ENTRY m_FreeList;
    BOOLEAN m_DeliveringPackets = FALSE;  // a capture completion is delivering the filled list (packet lock)
    KSPIN_LOCK m_RunCountLock = 0;
    ULONG m_RunCount[2] = {};
    KDPC m_RenderCompletionDpc;
    KSPIN_LOCK m_CompletedRenderLock = 0;
    LIST_ENTRY m_CompletedRenderList;
    LONG volatile m_DeviceGone = FALSE;  // interlocked
    ULONG m_RingPacketCount = 0;
    ULONG m_RenderTransferSize = 0;
    ULONG m_RenderTransferIndex = 0;
    ULONG64 volatile m_CaptureFrameCount = 0;
    KSPIN_LOCK m_RingLock = 0;
    KTIMER m_TickTimer;
    KDPC m_TickDpc;
    KDPC m_WriteKickDpc;
    LONG volatile m_TickGuard = 0;
    BOOLEAN m_TickRunning = FALSE;

    // ---- clients ----
    KSPIN_LOCK m_ClientListLock = 0;
    LIST_ENTRY m_ClientList;
    KSPIN_LOCK m_ClaimLock = 0;
    ULONG m_CaptureClaims = 0;
    ULONG m_RenderClaims = 0;
    ULONG m_DsdClaim = 0;
    BOOLEAN volatile m_AnyClientStarted = FALSE;
    ULONG m_AsioBufferSize = kDefaultAsioBufferSize;
    ULONG m_AsioMargin = 0;  // ring lock
    LONG volatile m_ErrorCount = 0;  // runs of client writes too late for some of their frames
    BOOLEAN m_Resync = FALSE;  // ring lock
    AsioCaptureRing m_CaptureRing = {};

    PacketBuffer m_Packets[kPacketCount];
    RenderRing m_Ring;  // last: the big block
};

// The factory StartDevice calls: the adapter with one reference on its IUsbAudioAdapter.
NTSTATUS CreateStreamingAdapter(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                CUSBAudioCL *Device);
