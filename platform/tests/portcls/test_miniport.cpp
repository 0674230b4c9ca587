/*
 * A test driver built on port class exposes either a WaveRT filter or, when Config().midi is set,
 * a MIDI filter whose render bytes come back on capture. TestDriverEntry resets the shared state
 * and lets port class fill the dispatch table, then replaces seven major functions with hooks that
 * complete "\asio" opens themselves and pass other requests to PcDispatchIrp. On each device
 * start, port class calls StartDevice, which registers the power-managing adapter and installs one
 * subdevice. The adapter, miniports and streams write their calls into the process-wide CallLog
 * for tests to search, and read Config() to change what they report.
 */
#include "test_miniport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>

namespace pctest {

void CallLog::Add(const std::string &entry)
{
    std::lock_guard<std::mutex> g(lock_);
    entries_.push_back(entry);
}
// Returns a copy taken under the lock, so a test can walk it while driver threads keep adding
// entries.
std::vector<std::string> CallLog::Entries()
{
    std::lock_guard<std::mutex> g(lock_);
    return entries_;
}
void CallLog::Clear()
{
    std::lock_guard<std::mutex> g(lock_);
    entries_.clear();
}
// Returns the index of the first entry at or after from that starts with prefix, or -1.
// rfind(prefix, 0) can only match at position 0, so it is a prefix test, and a negative from
// starts at 0. With entries {"A D3", "B", "A D0"}, Find("A", 1) returns 2.
int CallLog::Find(const std::string &prefix, int from)
{
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = (size_t)std::max(from, 0); i < entries_.size(); ++i)
        if (entries_[i].rfind(prefix, 0) == 0) return (int)i;
    return -1;
}
// Each accessor returns one function-local static shared by the whole process, built on first use
// with C++11's thread-safe initialization.
CallLog &Log()
{
    static CallLog log;
    return log;
}
DriverConfig &Config()
{
    static DriverConfig c;
    return c;
}
DriverState &State()
{
    static DriverState s;
    return s;
}

namespace {

std::mutex g_nodeLock;
// Records every call VolumeHandler receives, guarded by g_nodeLock; TestDriverEntry clears it and
// NodeCalls copies it out.
std::vector<NodeCall> g_nodeCalls;

const char *StateName(KSSTATE s)
{
    // KSSTATE values 0 to 3 index this table in order; any other value prints "?".
    static const char *names[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};
    return (unsigned)s < 4 ? names[s] : "?";
}

std::string PowerName(POWER_STATE s)
{
    char text[16];
    // DEVICE_POWER_STATE numbers PowerDeviceD0 as 1, so subtracting one gives the D number:
    // PowerDeviceD3 (4) prints "D3".
    snprintf(text, sizeof(text), "D%d", (int)s.DeviceState - 1);
    return text;
}

// ---- descriptors ----
KSDATARANGE_AUDIO AudioRange(const GUID &sub, ULONG flags, ULONG channels, ULONG minBits, ULONG maxBits,
                             ULONG minRate, ULONG maxRate)
{
    // FormatSize covers the whole audio range, so readers know the channel, bit and rate limits
    // follow the header.
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.DataRange.Flags = flags;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = sub;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// Render accepts stereo at 44.1 to 48 kHz, either PCM at 16 to 32 bits or float at exactly 32
// bits; only the float entry is flagged as carrying attributes.
const KSDATARANGE_AUDIO kRenderRanges[] = {
    AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 0, 2, 16, 32, 44100, 48000),
    AudioRange(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, KSDATARANGE_ATTRIBUTES, 2, 32, 32, 44100, 48000),
};
// Capture offers a narrower window: 48 kHz only, 16 to 24 bits.
const KSDATARANGE_AUDIO kCaptureRanges[] = {AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 0, 2, 16, 24, 48000, 48000)};
// One raw signal-processing-mode attribute, listed once in kAttributeList; this list is what
// follows the flagged range in the pointer array.
KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE kRawMode = {{sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 0,
                                                    KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
                                                   AUDIO_SIGNALPROCESSINGMODE_RAW};
PKSATTRIBUTE kRawAttrs[] = {&kRawMode.AttributeHeader};
KSATTRIBUTE_LIST kAttributeList = {1, kRawAttrs};
// The float range carries the attribute flag: its attribute list follows it in the array.
const PKSDATARANGE kRenderRangePtrs[] = {(PKSDATARANGE)&kRenderRanges[0], (PKSDATARANGE)&kRenderRanges[1],
                                         (PKSDATARANGE)&kAttributeList};
const PKSDATARANGE kCaptureRangePtrs[] = {(PKSDATARANGE)&kCaptureRanges[0]};
// A bare range with Flags left zero, so no attribute list is expected after it.
KSDATARANGE PlainRange(ULONG size, const GUID &major, const GUID &sub, const GUID &specifier)
{
    KSDATARANGE r{};
    r.FormatSize = size;
    r.MajorFormat = major;
    r.SubFormat = sub;
    r.Specifier = specifier;
    return r;
}
// The analog format on the bridge pin; it has no specifier, so it carries no wave format.
const KSDATARANGE kBridgeRange =
    PlainRange(sizeof(KSDATARANGE), KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE);
const PKSDATARANGE kBridgeRangePtrs[] = {(PKSDATARANGE)&kBridgeRange};

NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST r)
{
    // The instance holds a channel number; -99 marks a request without one so the recorded call
    // still shows it.
    LONG channel = r->InstanceSize >= sizeof(LONG) ? *static_cast<LONG *>(r->Instance) : -99;
    {
        std::lock_guard<std::mutex> g(g_nodeLock);
        g_nodeCalls.push_back({r->Node, channel, r->Verb});
    }
    // Basic support has three sizes of answer. A zero-length buffer gets the needed size and
    // STATUS_BUFFER_OVERFLOW. A ULONG-sized buffer gets only the access flags. A full buffer gets
    // the whole description.
    if (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // The description, one members header and one stepped range are laid out back to back in
        // the value buffer.
        ULONG need = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
        if (r->ValueSize == 0) {
            r->ValueSize = need;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (r->ValueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        if (r->ValueSize < need) {
            *static_cast<ULONG *>(r->Value) = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
            r->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        auto *d = static_cast<KSPROPERTY_DESCRIPTION *>(r->Value);
        *d = {};
        d->AccessFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        d->DescriptionSize = need;
        d->PropTypeSet.Set = KSPROPTYPESETID_General;
        d->MembersListCount = 1;
        // The members header sits right after the description, and the stepping range right after
        // the header.
        auto *m = reinterpret_cast<KSPROPERTY_MEMBERSHEADER *>(d + 1);
        *m = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0};
        auto *s = reinterpret_cast<KSPROPERTY_STEPPING_LONG *>(m + 1);
        // Values are in 1/65536 dB: the step 0x8000 is 0.5 dB, and the range runs from -96 dB to 0
        // dB.
        s->SteppingDelta = 0x8000;
        s->Reserved = 0;
        s->Bounds.SignedMinimum = -96 * 65536;
        s->Bounds.SignedMaximum = 0;
        r->ValueSize = need;
        return STATUS_SUCCESS;
    }
    // GET always reports -6 dB; SET checks the size but stores nothing, so a later GET still reads
    // -6 dB.
    if (r->ValueSize < sizeof(LONG)) return STATUS_BUFFER_TOO_SMALL;
    if (r->Verb & KSPROPERTY_TYPE_GET) *static_cast<LONG *>(r->Value) = -6 * 65536;
    r->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
}

NTSTATUS ComponentIdHandler(PPCPROPERTY_REQUEST r)
{
    // Answers a zeroed component id with only Version set to 1.
    if (r->ValueSize < sizeof(KSCOMPONENTID)) return STATUS_BUFFER_TOO_SMALL;
    auto *id = static_cast<KSCOMPONENTID *>(r->Value);
    *id = {};
    id->Version = 1;
    r->ValueSize = sizeof(KSCOMPONENTID);
    return STATUS_SUCCESS;
}

// Basic support is flagged here, so basic-support requests on the volume node reach VolumeHandler
// instead of being answered by the port.
const PCPROPERTY_ITEM kVolumeProps[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, VolumeHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeTable, kVolumeProps);
// No basic-support flag: the port answers basic support itself.
const PCPROPERTY_ITEM kFilterProps[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, PCPROPERTY_ITEM_FLAG_GET, ComponentIdHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterTable, kFilterProps);

NTSTATUS JackHandler(PPCPROPERTY_REQUEST r)
{
    // The instance is a pin id. Only pin 1, the bridge pin, has a jack, and a missing instance
    // yields ~0u, which fails that check.
    ULONG pin = r->InstanceSize >= sizeof(ULONG) ? *static_cast<ULONG *>(r->Instance) : ~0u;
    ULONG need = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);
    if (r->ValueSize == 0) {
        r->ValueSize = need;
        return STATUS_BUFFER_OVERFLOW;
    }
    // A short buffer and a wrong pin both fail with STATUS_INVALID_PARAMETER, not a size error.
    if (r->ValueSize < need || pin != 1) return STATUS_INVALID_PARAMETER;
    auto *item = static_cast<KSMULTIPLE_ITEM *>(r->Value);
    *item = {need, 1};
    auto *jack = reinterpret_cast<KSJACK_DESCRIPTION *>(item + 1);
    *jack = {};
    jack->ChannelMapping = KSAUDIO_SPEAKER_STEREO;
    jack->IsConnected = TRUE;
    r->ValueSize = need;
    return STATUS_SUCCESS;
}
const PCPROPERTY_ITEM kJackProps[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, PCPROPERTY_ITEM_FLAG_GET, JackHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(kJackTable, kJackProps);

// The same limit serves as both the global and the per-filter instance count; the bridge pin
// passes 0.
PCPIN_DESCRIPTOR MakePin(ULONG maxInstances, const PKSDATARANGE *ranges, ULONG count, KSPIN_DATAFLOW flow,
                         KSPIN_COMMUNICATION comm, const GUID *category)
{
    PCPIN_DESCRIPTOR p{};
    p.MaxGlobalInstanceCount = maxInstances;
    p.MaxFilterInstanceCount = maxInstances;
    p.KsPinDescriptor.DataRangesCount = count;
    p.KsPinDescriptor.DataRanges = ranges;
    p.KsPinDescriptor.DataFlow = flow;
    p.KsPinDescriptor.Communication = comm;
    p.KsPinDescriptor.Category = category;
    return p;
}

PCPIN_DESCRIPTOR WithTable(PCPIN_DESCRIPTOR p, const PCAUTOMATION_TABLE *table)
{
    p.AutomationTable = table;
    return p;
}

// Pin 0 is the render sink (data flows in), pin 1 the bridge to the speaker with the jack table,
// and pin 2 the capture sink. Pin 0 counts three range pointers because the float range's
// attribute list takes the third slot.
const PCPIN_DESCRIPTOR kWavePins[] = {
    MakePin(1, kRenderRangePtrs, 3, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    WithTable(MakePin(0, kBridgeRangePtrs, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, &KSNODETYPE_SPEAKER),
              &kJackTable),
    MakePin(1, kCaptureRangePtrs, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
};
// Node 0 is the DAC; node 1 is the volume node, whose table routes property requests to
// VolumeHandler.
const PCNODE_DESCRIPTOR kWaveNodes[] = {{0, nullptr, &KSNODETYPE_DAC, nullptr},
                                        {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr}};
// Each entry is from node, from pin, to node, to pin. Render pin 0 feeds volume node pin 1, volume
// output 0 feeds DAC input 1, and DAC output 0 reaches bridge pin 1. Capture pin 2 is connected to
// nothing.
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
const GUID kWaveCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE, KSCATEGORY_REALTIME};
// The filter-level table answers the component id. The field order is version, table, pin size,
// count and list, node size, count and list, connections, then categories.
PCFILTER_DESCRIPTOR kWaveFilter = {0,
                                   &kFilterTable,
                                   sizeof(PCPIN_DESCRIPTOR),
                                   SIZEOF_ARRAY(kWavePins),
                                   kWavePins,
                                   sizeof(PCNODE_DESCRIPTOR),
                                   SIZEOF_ARRAY(kWaveNodes),
                                   kWaveNodes,
                                   SIZEOF_ARRAY(kWaveConnections),
                                   kWaveConnections,
                                   SIZEOF_ARRAY(kWaveCategories),
                                   kWaveCategories};

// ---- adapter ----
class TestAdapter : public CUnknown, public IAdapterPowerManagement {
public:
    DEFINE_STD_CONSTRUCTOR(TestAdapter);
    // Logs its destruction so tests can see when the last reference to the adapter goes away.
    ~TestAdapter() override { Log().Add("Adapter::~"); }
    DECLARE_STD_UNKNOWN();
    IMP_IAdapterPowerManagement;
};

// IUnknown and IAdapterPowerManagement both hand out the same IAdapterPowerManagement view. Any
// other id clears out and fails, and each success adds a reference the caller owns.
NTSTATUS TestAdapter::NonDelegatingQueryInterface(REFIID id, PVOID *out)
{
    if (IsEqualGUID(id, IID_IUnknown)) {
        *out = PVOID(PUNKNOWN(static_cast<IAdapterPowerManagement *>(this)));
    } else if (IsEqualGUID(id, IID_IAdapterPowerManagement)) {
        *out = static_cast<IAdapterPowerManagement *>(this);
    } else {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*out)->AddRef();
    return STATUS_SUCCESS;
}
// Only logs. The sleep test looks for the D3 entry and then a later D0 entry.
void TestAdapter::PowerChangeState(POWER_STATE s) { Log().Add("Adapter::PowerChangeState " + PowerName(s)); }
NTSTATUS TestAdapter::QueryPowerChangeState(POWER_STATE s)
{
    // Agrees to every proposed state and records which one was asked.
    Log().Add("Adapter::QueryPowerChangeState " + PowerName(s));
    return STATUS_SUCCESS;
}
NTSTATUS TestAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps)
{
    Log().Add("Adapter::QueryDeviceCapabilities");
    // Reports that the device tolerates surprise removal; the rest of the capabilities are left as
    // passed in.
    caps->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}

// ---- WaveRT ----
class TestWaveMiniport;

// The mapping of the most recently allocated audio buffer, read through LastBufferMapping. A
// stream clears it on free only if it still points at that stream's buffer.
std::atomic<PVOID> g_lastBuffer{nullptr};

// A simulated stream with no hardware. Its position is computed from interrupt time while running,
// and a 1 ms periodic DPC signals the registered events as the position crosses buffer-period
// boundaries.
class TestWaveStream : public CUnknown, public IMiniportWaveRTStreamNotification, public IPowerNotify,
                       public IDrmAudioStream {
public:
    DEFINE_STD_CONSTRUCTOR(TestWaveStream);
    // The order matters: cancel the timer, drop the raised timer resolution if this stream set it,
    // then flush queued DPCs so OnTick cannot run on a freed object, and only then release the
    // port stream.
    ~TestWaveStream() override
    {
        KeCancelTimer(&timer_);
        if (ticking_) ExSetTimerResolution(0, FALSE);
        KeFlushQueuedDpcs();
        if (port_) port_->Release();
        Log().Add("Stream::~");
    }
    DECLARE_STD_UNKNOWN();
    IMP_IMiniportWaveRTStreamNotification;
    IMP_IPowerNotify;
    IMP_IDrmAudioStream;

    // Must run before the timer or lock is used. The rate and block alignment come from the
    // stream's format and drive BytesNow.
    void Init(PPORTWAVERTSTREAM port, bool capture, ULONG rate, ULONG blockAlign)
    {
        port_ = port;
        port_->AddRef();
        capture_ = capture;
        rate_ = rate;
        blockAlign_ = blockAlign;
        KeInitializeTimer(&timer_);
        KeInitializeDpc(&dpc_, &TestWaveStream::OnTick, this);
        KeInitializeSpinLock(&lock_);
    }

private:
    // Bytes played since the stream entered RUN the first time, advancing with the clock while running.
    ULONGLONG BytesNow()
    {
        ULONGLONG frames = accumulated_;
        // Callers hold lock_. Interrupt time counts in 100 ns units, so elapsed times rate over
        // 10^7 gives frames: 0.5 s (5,000,000) at 48000 Hz is 24000 frames, times a block
        // alignment of 4 is 96000 bytes.
        if (state_ == KSSTATE_RUN) frames += (KeQueryInterruptTime() - runSince_) * rate_ / 10000000ull;
        return frames * blockAlign_;
    }
    static VOID OnTick(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *self = static_cast<TestWaveStream *>(context);
        KIRQL old;
        KeAcquireSpinLock(&self->lock_, &old);
        if (self->state_ == KSSTATE_RUN && self->bufferSize_ && self->notifications_) {
            // Example: a 19200-byte buffer with 2 notifications gives a period of 9600, so at
            // 96000 bytes the boundary index is 10. Events are signalled when that index changes
            // and is a multiple of Config().notifyEvery. If several boundaries pass between ticks,
            // only the newest is checked.
            ULONGLONG period = self->bufferSize_ / self->notifications_;
            ULONGLONG boundary = BytesNowStatic(self) / period;
            if (boundary != self->lastBoundary_) {
                self->lastBoundary_ = boundary;
                if (boundary % Config().notifyEvery == 0)
                    for (auto *e : self->events_) KeSetEvent(e, IO_SOUND_INCREMENT, FALSE);
            }
        }
        KeReleaseSpinLock(&self->lock_, old);
    }
    // A plain forward to BytesNow.
    static ULONGLONG BytesNowStatic(TestWaveStream *s) { return s->BytesNow(); }

    PPORTWAVERTSTREAM port_ = nullptr;
    bool capture_ = false;
    ULONG rate_ = 48000;
    ULONG blockAlign_ = 4;
    // state_, runSince_, accumulated_, bufferSize_, notifications_, lastBoundary_ and events_ are
    // read by OnTick under lock_.
    KSSTATE state_ = KSSTATE_STOP;
    // Interrupt time of the latest entry into RUN.
    ULONGLONG runSince_ = 0;
    // Frames counted in earlier runs, folded in on each exit from RUN and zeroed on STOP.
    ULONGLONG accumulated_ = 0;
    PMDL mdl_ = nullptr;
    PVOID va_ = nullptr;
    ULONG bufferSize_ = 0;
    ULONG notifications_ = 0;
    ULONGLONG lastBoundary_ = 0;
    // True while the periodic timer is armed and the raised timer resolution is in effect; the
    // destructor uses it to undo the resolution.
    bool ticking_ = false;
    // Counts position reads; together with lastReported_ it drives the configured step-back.
    ULONG positionReads_ = 0;
    ULONGLONG lastReported_ = 0;
    std::vector<PKEVENT> events_;
    KTIMER timer_;
    KDPC dpc_;
    KSPIN_LOCK lock_;
};

NTSTATUS TestWaveStream::NonDelegatingQueryInterface(REFIID id, PVOID *out)
{
    // The notification interface derives from the stream interface, so one pointer answers
    // IUnknown and both stream ids.
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IMiniportWaveRTStream) ||
        IsEqualGUID(id, IID_IMiniportWaveRTStreamNotification)) {
        *out = static_cast<IMiniportWaveRTStreamNotification *>(this);
    } else if (IsEqualGUID(id, IID_IPowerNotify)) {
        *out = static_cast<IPowerNotify *>(this);
    } else if (IsEqualGUID(id, IID_IDrmAudioStream)) {
        *out = static_cast<IDrmAudioStream *>(this);
    } else {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*out)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS TestWaveStream::SetContentId(ULONG id, PCDRMRIGHTS rights)
{
    // Logs the content id and both rights flags so tests can check what the port passed down.
    Log().Add("Stream::SetContentId " + std::to_string(id) + " copyProtect=" + std::to_string(rights->CopyProtect) +
              " digitalOutputDisable=" + std::to_string(rights->DigitalOutputDisable));
    return STATUS_SUCCESS;
}
// Refuses every format change; a stream keeps the format it was created with.
NTSTATUS TestWaveStream::SetFormat(PKSDATAFORMAT) { return STATUS_NOT_SUPPORTED; }
NTSTATUS TestWaveStream::SetState(KSSTATE s)
{
    Log().Add(std::string("Stream::SetState ") + StateName(s));
    // With Config().holdRun set, entering RUN signals Config().running and then blocks until a
    // test signals holdRun, which lets a test act while the transition is still in progress.
    if (s == KSSTATE_RUN && Config().holdRun) {
        KeSetEvent(Config().running, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(Config().holdRun, Executive, KernelMode, FALSE, nullptr);
    }
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    if (s == KSSTATE_RUN) {
        // Re-entering RUN, for example from PAUSE, only restarts runSince_; accumulated_ keeps the
        // frames from earlier runs.
        runSince_ = KeQueryInterruptTime();
    } else if (state_ == KSSTATE_RUN) {
        accumulated_ += (KeQueryInterruptTime() - runSince_) * rate_ / 10000000ull;
    }
    // Comes after the fold above, so STOP always restarts the position at 0.
    if (s == KSSTATE_STOP) accumulated_ = 0;
    state_ = s;
    KeReleaseSpinLock(&lock_, old);
    if (s == KSSTATE_RUN && !ticking_) {
        // Every millisecond on a fine timer: the events follow the position closely.
        ExSetTimerResolution(10000, TRUE);
        LARGE_INTEGER due;
        // A negative due time is relative: 10000 units of 100 ns is a first tick after 1 ms, and
        // the period argument repeats it every 1 ms.
        due.QuadPart = -10000;
        KeSetTimerEx(&timer_, due, 1, &dpc_);
        ticking_ = true;
    } else if (s != KSSTATE_RUN && ticking_) {
        KeCancelTimer(&timer_);
        ExSetTimerResolution(0, FALSE);
        ticking_ = false;
    }
    return STATUS_SUCCESS;
}
NTSTATUS TestWaveStream::GetPosition(PKSAUDIO_POSITION p)
{
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    ULONGLONG bytes = BytesNow();
    ULONG size = bufferSize_;
    KeReleaseSpinLock(&lock_, old);
    // Play offset is the byte count modulo the buffer size; it stays 0 before a buffer exists.
    p->PlayOffset = size ? bytes % size : 0;
    ULONG back = Config().positionStepBack;
    // With Config().positionStepBack set, every third read reports the last offset moved back by
    // that many bytes and wrapped. With size 19200, last 100 and back 200, it gives (100 + 19200 -
    // 200) % 19200 = 19100.
    if (back && size && ++positionReads_ % 3 == 0) p->PlayOffset = (lastReported_ + size - back % size) % size;
    lastReported_ = p->PlayOffset;
    // No separate write cursor is simulated, so the write offset equals the play offset.
    p->WriteOffset = p->PlayOffset;
    return STATUS_SUCCESS;
}
NTSTATUS TestWaveStream::AllocateAudioBuffer(ULONG requested, PMDL *mdl, ULONG *actual, ULONG *offset,
                                             MEMORY_CACHING_TYPE *cache)
{
    Log().Add("Stream::AllocateAudioBuffer " + std::to_string(requested));
    PHYSICAL_ADDRESS high;
    // The pages are asked for below 4 GB and mapped cached. If the mapping fails, the pages are
    // freed before returning failure.
    high.QuadPart = 0xFFFFFFFF;
    PMDL m = port_->AllocatePagesForMdl(high, requested);
    if (!m) return STATUS_UNSUCCESSFUL;
    PVOID va = port_->MapAllocatedPages(m, MmCached);
    if (!va) {
        port_->FreePagesFromMdl(m);
        return STATUS_UNSUCCESSFUL;
    }
    mdl_ = m;
    va_ = va;
    g_lastBuffer = va;
    // With Config().reportRequestedSize set, the stream reports the requested size instead of the
    // MDL's byte count, and its own position wraps at that size as well.
    bufferSize_ = Config().reportRequestedSize ? requested : MmGetMdlByteCount(m);
    *mdl = m;
    *actual = bufferSize_;
    *offset = 0;
    *cache = MmCached;
    return STATUS_SUCCESS;
}
VOID TestWaveStream::FreeAudioBuffer(PMDL mdl, ULONG size)
{
    Log().Add("Stream::FreeAudioBuffer " + std::to_string(size));
    // A null MDL only logs. Otherwise the pages are unmapped before they are freed, and every
    // buffer field is reset so the position reads 0 until the next allocation.
    if (!mdl) return;
    if (va_) port_->UnmapAllocatedPages(va_, mdl);
    if (g_lastBuffer == va_) g_lastBuffer = nullptr;
    port_->FreePagesFromMdl(mdl);
    va_ = nullptr;
    mdl_ = nullptr;
    bufferSize_ = 0;
}
VOID TestWaveStream::GetHWLatency(PKSRTAUDIO_HWLATENCY l)
{
    Log().Add("Stream::GetHWLatency");
    // Fixed values: a FIFO of 32 and a codec delay of 4, with no chipset delay.
    l->FifoSize = 32;
    l->ChipsetDelay = 0;
    l->CodecDelay = 4;
}
// No register is exposed; the position can only be read through GetPosition.
NTSTATUS TestWaveStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS TestWaveStream::GetClockRegister(PKSRTAUDIO_HWREGISTER) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS TestWaveStream::AllocateBufferWithNotification(ULONG count, ULONG requested, PMDL *mdl, ULONG *actual,
                                                        ULONG *offset, MEMORY_CACHING_TYPE *cache)
{
    Log().Add("Stream::AllocateBufferWithNotification " + std::to_string(count));
    // Stores the notification count that OnTick divides the buffer by, then allocates exactly as
    // the plain path does.
    notifications_ = count;
    return AllocateAudioBuffer(requested, mdl, actual, offset, cache);
}
VOID TestWaveStream::FreeBufferWithNotification(PMDL mdl, ULONG size) { FreeAudioBuffer(mdl, size); }
NTSTATUS TestWaveStream::RegisterNotificationEvent(PKEVENT e)
{
    Log().Add("Stream::RegisterNotificationEvent");
    KIRQL old;
    // The list is changed under lock_ because OnTick walks it at dispatch level.
    KeAcquireSpinLock(&lock_, &old);
    events_.push_back(e);
    KeReleaseSpinLock(&lock_, old);
    return STATUS_SUCCESS;
}
NTSTATUS TestWaveStream::UnregisterNotificationEvent(PKEVENT e)
{
    Log().Add("Stream::UnregisterNotificationEvent");
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    auto it = std::find(events_.begin(), events_.end(), e);
    bool found = it != events_.end();
    if (found) events_.erase(it);
    KeReleaseSpinLock(&lock_, old);
    // Removes one matching registration; an event never registered gives STATUS_NOT_FOUND.
    return found ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
void TestWaveStream::PowerChangeNotify(POWER_STATE s) { Log().Add("Stream::PowerChangeNotify " + PowerName(s)); }

// Init sets it, and the destructor clears it only if it still points at the miniport being
// destroyed.
TestWaveMiniport *g_currentWave = nullptr;  // the newest wave miniport, for re-registration

// port_ and adapter_ are public so ReregisterWave can unregister and release the port it holds.
class TestWaveMiniport : public CUnknown,
                         public IMiniportWaveRT,
                         public IPowerNotify,
                         public IMiniportAudioSignalProcessing {
public:
    DEFINE_STD_CONSTRUCTOR(TestWaveMiniport);
    ~TestWaveMiniport() override
    {
        if (g_currentWave == this) g_currentWave = nullptr;
        if (port_) port_->Release();
        if (adapter_) adapter_->Release();
        Log().Add("Miniport::~");
    }
    DECLARE_STD_UNKNOWN();
    IMP_IMiniportWaveRT;
    IMP_IPowerNotify;
    IMP_IMiniportAudioSignalProcessing;
    PPORTWAVERT port_ = nullptr;
    PUNKNOWN adapter_ = nullptr;
};

NTSTATUS TestWaveMiniport::NonDelegatingQueryInterface(REFIID id, PVOID *out)
{
    // IUnknown, IMiniport and IMiniportWaveRT share one pointer; power notification and signal
    // processing have their own views.
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportWaveRT)) {
        *out = static_cast<IMiniportWaveRT *>(this);
    } else if (IsEqualGUID(id, IID_IPowerNotify)) {
        *out = static_cast<IPowerNotify *>(this);
    } else if (IsEqualGUID(id, IID_IMiniportAudioSignalProcessing)) {
        *out = static_cast<IMiniportAudioSignalProcessing *>(this);
    } else {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*out)->AddRef();
    return STATUS_SUCCESS;
}
NTSTATUS TestWaveMiniport::GetModes(ULONG pin, GUID *modes, ULONG *count)
{
    // An out-of-range pin fails with STATUS_INVALID_PARAMETER and the bridge pin with
    // STATUS_NOT_SUPPORTED, both with count 0. A buffer with count 0 gets count 1 and
    // STATUS_BUFFER_TOO_SMALL. A null buffer just learns the count. Otherwise the one mode is raw.
    if (!count) return STATUS_INVALID_PARAMETER;
    if (pin >= SIZEOF_ARRAY(kWavePins) || kWavePins[pin].KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
        *count = 0;
        return pin >= SIZEOF_ARRAY(kWavePins) ? STATUS_INVALID_PARAMETER : STATUS_NOT_SUPPORTED;
    }
    if (modes && *count == 0) {
        *count = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (modes) modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    *count = 1;
    return STATUS_SUCCESS;
}
NTSTATUS TestWaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR *d)
{
    // The descriptor must outlive the call, so it is static and shared by every wave miniport. It
    // is rebuilt on each call, so Config() changes take effect at the next request.
    Log().Add("Miniport::GetDescription");
    // A copy the configuration may change.
    static PCPIN_DESCRIPTOR pins[SIZEOF_ARRAY(kWavePins)];
    static PCFILTER_DESCRIPTOR filter;
    std::copy(std::begin(kWavePins), std::end(kWavePins), pins);
    // Only the global limit of render pin 0 follows the configuration; its per-filter limit stays
    // 1.
    pins[0].MaxGlobalInstanceCount = Config().renderGlobalInstances;
    filter = kWaveFilter;
    filter.Pins = pins;
    if (Config().noCategories) {
        filter.CategoryCount = 0;
        filter.Categories = nullptr;
    }
    *d = &filter;
    return STATUS_SUCCESS;
}
NTSTATUS TestWaveMiniport::DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE own, ULONG outLength,
                                                 PVOID result, PULONG resultLength)
{
    // A zero-length or missing buffer is a size query, answered with the size of
    // WAVEFORMATEXTENSIBLE and STATUS_BUFFER_OVERFLOW.
    if (outLength == 0 || !result) {
        Log().Add("Miniport::DataRangeIntersection size");
        *resultLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
        return STATUS_BUFFER_OVERFLOW;
    }
    Log().Add("Miniport::DataRangeIntersection data pin " + std::to_string(pin));
    if (outLength < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) return STATUS_BUFFER_TOO_SMALL;
    auto &a = *reinterpret_cast<KSDATARANGE_AUDIO *>(client);
    auto &b = *reinterpret_cast<KSDATARANGE_AUDIO *>(own);
    // The two ranges are intersected, and the highest channel count, rate and bit depth are
    // picked. A client range of stereo, 44100 to 48000 Hz and 16 to 32 bits against the capture
    // range gives stereo, 48000 Hz and 24 bits, a block of 6 bytes and 288000 bytes per second.
    ULONG channels = std::min(a.MaximumChannels, b.MaximumChannels);
    ULONG rateMax = std::min(a.MaximumSampleFrequency, b.MaximumSampleFrequency);
    ULONG rateMin = std::max(a.MinimumSampleFrequency, b.MinimumSampleFrequency);
    ULONG bitsMax = std::min(a.MaximumBitsPerSample, b.MaximumBitsPerSample);
    ULONG bitsMin = std::max(a.MinimumBitsPerSample, b.MinimumBitsPerSample);
    if (channels < 1 || rateMax < rateMin || bitsMax < bitsMin) return STATUS_NO_MATCH;
    auto *f = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(result);
    // The header is copied from the miniport's own range, so its GUIDs come from there. FormatSize
    // is then set to the full structure, and flags are cleared so no attribute list is expected
    // after the result.
    f->DataFormat = *own;
    f->DataFormat.FormatSize = sizeof(*f);
    f->DataFormat.Flags = 0;
    WAVEFORMATEX &w = f->WaveFormatExt.Format;
    w.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.nChannels = (WORD)channels;
    w.nSamplesPerSec = rateMax;
    w.wBitsPerSample = (WORD)bitsMax;
    w.nBlockAlign = (WORD)(bitsMax * channels / 8);
    w.nAvgBytesPerSec = rateMax * w.nBlockAlign;
    // 22 is the number of extra bytes WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
    w.cbSize = 22;
    f->WaveFormatExt.Samples.wValidBitsPerSample = (WORD)bitsMax;
    f->WaveFormatExt.dwChannelMask = channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0;
    f->WaveFormatExt.SubFormat = own->SubFormat;
    f->DataFormat.SampleSize = w.nBlockAlign;
    *resultLength = sizeof(*f);
    return STATUS_SUCCESS;
}
NTSTATUS TestWaveMiniport::Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT port)
{
    // The resource list is optional: ReregisterWave installs without one, and the log shows
    // "none".
    Log().Add(std::string("Miniport::Init resources ") + (resources ? std::to_string(resources->NumberOfEntries()) : "none"));
    port_ = port;
    port_->AddRef();
    adapter_ = adapter;
    if (adapter_) adapter_->AddRef();
    // The newest initialized miniport becomes the one ReregisterWave acts on.
    g_currentWave = this;
    return STATUS_SUCCESS;
}
NTSTATUS TestWaveMiniport::NewStream(PMINIPORTWAVERTSTREAM *out, PPORTWAVERTSTREAM portStream, ULONG pin,
                                     BOOLEAN capture, PKSDATAFORMAT format)
{
    Log().Add("Miniport::NewStream pin " + std::to_string(pin) + (capture ? " capture" : " render"));
    // The wave format is read as following the KSDATAFORMAT header directly, the layout
    // DataRangeIntersection produces; its rate and block alignment feed the stream's clock.
    auto *wfx = reinterpret_cast<WAVEFORMATEX *>(format + 1);
    auto *s = new (NonPagedPoolNx, 'tSsT') TestWaveStream(nullptr);
    if (!s) return STATUS_INSUFFICIENT_RESOURCES;
    s->Init(portStream, capture, wfx->nSamplesPerSec, wfx->nBlockAlign);
    *out = static_cast<IMiniportWaveRTStreamNotification *>(s);
    (*out)->AddRef();
    return STATUS_SUCCESS;
}
NTSTATUS TestWaveMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION d)
{
    // Every field of the device description is zeroed.
    RtlZeroMemory(d, sizeof(*d));
    return STATUS_SUCCESS;
}
void TestWaveMiniport::PowerChangeNotify(POWER_STATE s) { Log().Add("Miniport::PowerChangeNotify " + PowerName(s)); }

// ---- MIDI: render bytes come back on the capture pin ----
KSDATARANGE_MUSIC MusicRange()
{
    // A MIDI port range open on all 16 channels.
    KSDATARANGE_MUSIC r{};
    r.DataRange = PlainRange(sizeof(KSDATARANGE_MUSIC), KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
                             KSDATAFORMAT_SPECIFIER_NONE);
    r.Technology = KSMUSIC_TECHNOLOGY_PORT;
    r.ChannelMask = 0xFFFF;
    return r;
}
const KSDATARANGE_MUSIC kMidiRange = MusicRange();
const PKSDATARANGE kMidiRangePtrs[] = {(PKSDATARANGE)&kMidiRange};
// Pin 0 takes render data in and pin 1 sends captured data out; both use the same range and allow
// one instance.
const PCPIN_DESCRIPTOR kMidiPins[] = {
    MakePin(1, kMidiRangePtrs, 1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    MakePin(1, kMidiRangePtrs, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
};
const GUID kMidiCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
// No automation table, nodes or connections: the two pins are not linked in the topology, only
// through the miniport's loop.
PCFILTER_DESCRIPTOR kMidiFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, kMidiPins, sizeof(PCNODE_DESCRIPTOR), 0,
                                   nullptr, 0, nullptr, SIZEOF_ARRAY(kMidiCategories), kMidiCategories};

class TestMidiMiniport;

// Each stream keeps a counted back-pointer to its miniport, taken in NewStream and released in the
// destructor, and a flag for its direction.
class TestMidiStream : public CUnknown, public IMiniportMidiStream {
public:
    DEFINE_STD_CONSTRUCTOR(TestMidiStream);
    ~TestMidiStream() override;
    DECLARE_STD_UNKNOWN();
    IMP_IMiniportMidiStream;
    TestMidiMiniport *miniport = nullptr;
    bool capture = false;
};

// loop is the shared byte queue: render Write pushes into it and capture Read pops from it, both
// under lock. captureStream is the open capture stream, if any.
class TestMidiMiniport : public CUnknown, public IMiniportMidi {
public:
    DEFINE_STD_CONSTRUCTOR(TestMidiMiniport);
    ~TestMidiMiniport() override
    {
        if (group_) group_->Release();
        if (port_) port_->Release();
        Log().Add("MidiMiniport::~");
    }
    DECLARE_STD_UNKNOWN();
    IMP_IMiniportMidi;

    PPORTMIDI port_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    std::mutex lock;
    std::deque<UCHAR> loop;
    TestMidiStream *captureStream = nullptr;
};

TestMidiStream::~TestMidiStream()
{
    // Clears the miniport's capture pointer before dropping the reference NewStream took on the
    // miniport.
    if (capture && miniport) miniport->captureStream = nullptr;
    if (miniport) static_cast<IMiniportMidi *>(miniport)->Release();
}

NTSTATUS TestMidiStream::NonDelegatingQueryInterface(REFIID id, PVOID *out)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IMiniportMidiStream)) {
        *out = static_cast<IMiniportMidiStream *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}
NTSTATUS TestMidiStream::SetFormat(PKSDATAFORMAT) { return STATUS_SUCCESS; }
NTSTATUS TestMidiStream::SetState(KSSTATE s)
{
    Log().Add(std::string(capture ? "MidiCapture::SetState " : "MidiRender::SetState ") + StateName(s));
    return STATUS_SUCCESS;
}
NTSTATUS TestMidiStream::Read(PVOID buffer, ULONG length, PULONG bytesRead)
{
    std::lock_guard<std::mutex> g(miniport->lock);
    // Copies up to length bytes in order from the front of the queue; an empty queue yields 0
    // bytes and still succeeds.
    ULONG n = (ULONG)std::min<size_t>(length, miniport->loop.size());
    for (ULONG i = 0; i < n; ++i) {
        static_cast<PUCHAR>(buffer)[i] = miniport->loop.front();
        miniport->loop.pop_front();
    }
    *bytesRead = n;
    return STATUS_SUCCESS;
}
NTSTATUS TestMidiStream::Write(PVOID buffer, ULONG length, PULONG written)
{
    {
        std::lock_guard<std::mutex> g(miniport->lock);
        // Takes at most 3 bytes a call, as a small hardware FIFO would.
        ULONG n = std::min<ULONG>(length, 3);
        for (ULONG i = 0; i < n; ++i) miniport->loop.push_back(static_cast<PUCHAR>(buffer)[i]);
        *written = n;
    }
    // The "hardware" has data: the port is told to pull it.
    miniport->port_->Notify(miniport->group_);
    return STATUS_SUCCESS;
}

NTSTATUS TestMidiMiniport::NonDelegatingQueryInterface(REFIID id, PVOID *out)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportMidi)) {
        *out = static_cast<IMiniportMidi *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}
NTSTATUS TestMidiMiniport::GetDescription(PPCFILTER_DESCRIPTOR *d)
{
    // The uncategorised copy is built once, on first call; Config().midiCategories chooses which
    // of the two descriptors is returned.
    static PCFILTER_DESCRIPTOR uncategorised = [] {
        PCFILTER_DESCRIPTOR f = kMidiFilter;
        f.CategoryCount = 0;
        f.Categories = nullptr;
        return f;
    }();
    *d = Config().midiCategories ? &kMidiFilter : &uncategorised;
    return STATUS_SUCCESS;
}
NTSTATUS TestMidiMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    // Every intersection request gets STATUS_NOT_IMPLEMENTED.
    return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS TestMidiMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTMIDI port, PSERVICEGROUP *group)
{
    Log().Add("MidiMiniport::Init");
    port_ = port;
    port_->AddRef();
    // If the service group cannot be made, the port reference is still held and released by the
    // destructor.
    NTSTATUS status = PcNewServiceGroup(&group_, nullptr);
    if (!NT_SUCCESS(status)) return status;
    *group = group_;
    group_->AddRef();
    return STATUS_SUCCESS;
}
// Does nothing; captured data only moves when Write calls Notify.
void TestMidiMiniport::Service() {}
NTSTATUS TestMidiMiniport::NewStream(PMINIPORTMIDISTREAM *out, PUNKNOWN outer, POOL_TYPE pool, ULONG pin,
                                     BOOLEAN capture, PKSDATAFORMAT, PSERVICEGROUP *group)
{
    Log().Add("MidiMiniport::NewStream pin " + std::to_string(pin));
    // The stream is built with the outer unknown the port passes. The miniport reference taken
    // here is released by the stream's destructor, and the service group goes back with a
    // reference for the caller.
    auto *s = new (pool, 'tSsT') TestMidiStream(outer);
    if (!s) return STATUS_INSUFFICIENT_RESOURCES;
    s->miniport = this;
    AddRef();
    s->capture = capture;
    if (capture) captureStream = s;
    *out = static_cast<IMiniportMidiStream *>(s);
    (*out)->AddRef();
    *group = group_;
    group_->AddRef();
    return STATUS_SUCCESS;
}

// ---- the driver ----

bool IsAsio(PIRP irp)
{
    // Compares the opened file name with "\asio" ignoring case; a request without a file object is
    // never treated as an asio open.
    PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
    UNICODE_STRING asio;
    RtlInitUnicodeString(&asio, u"\\asio");
    return f && RtlCompareUnicodeString(&f->FileName, &asio, TRUE) == 0;
}

NTSTATUS Forward(PDEVICE_OBJECT d, PIRP irp)
{
    // depth is per thread, so it rises only when a hook is re-entered on the same thread while
    // PcDispatchIrp is still running.
    static thread_local int depth = 0;
    DriverState &s = State();
    s.forwarded++;
    ++depth;
    // On failure compare_exchange_weak reloads seen, so the loop retries until maxHookDepth is at
    // least depth, even against other threads.
    for (int seen = s.maxHookDepth; depth > seen && !s.maxHookDepth.compare_exchange_weak(seen, depth);) {
    }
    NTSTATUS status = PcDispatchIrp(d, irp);
    --depth;
    return status;
}

// The hooks keep "\asio" for themselves and pass everything else on, as the package's drivers do.
NTSTATUS CreateHook(PDEVICE_OBJECT d, PIRP irp)
{
    // An asio open is completed here, and its file is tagged with the address of State() so
    // OtherHook can recognise it later.
    if (!IsAsio(irp)) return Forward(d, irp);
    State().asioOpens++;
    IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2 = (PVOID)&State();
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
NTSTATUS OtherHook(PDEVICE_OBJECT d, PIRP irp)
{
    PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // Requests on a tagged file complete at once with success; everything else, including requests
    // with no file object, goes to port class.
    if (f && f->FsContext2 == (PVOID)&State()) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    return Forward(d, irp);
}

// Makes a WaveRT port and a miniport, initializes the port with the miniport and adapter, and
// registers it under name. The local references on both are dropped before returning, whether it
// succeeds or fails.
NTSTATUS InstallWave(PDEVICE_OBJECT fdo, PUNKNOWN adapter, PRESOURCELIST resources, const std::u16string &name)
{
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveRT);
    if (!NT_SUCCESS(status)) return status;
    auto *mp = new (NonPagedPoolNx, 'rCcP') TestWaveMiniport(nullptr);
    if (!mp) {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUNKNOWN miniport = static_cast<IMiniportWaveRT *>(mp);
    miniport->AddRef();
    status = port->Init(fdo, nullptr, miniport, adapter, resources);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(name.c_str()), port);
    miniport->Release();
    port->Release();
    return status;
}

// Does the same as InstallWave for the MIDI port, under the fixed name "Midi".
NTSTATUS InstallMidi(PDEVICE_OBJECT fdo, PUNKNOWN adapter, PRESOURCELIST resources)
{
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortMidi);
    if (!NT_SUCCESS(status)) return status;
    auto *mp = new (NonPagedPoolNx, 'rCcP') TestMidiMiniport(nullptr);
    PUNKNOWN miniport = static_cast<IMiniportMidi *>(mp);
    miniport->AddRef();
    status = port->Init(fdo, nullptr, miniport, adapter, resources);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Midi"), port);
    miniport->Release();
    port->Release();
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST resources)
{
    Log().Add("StartDevice");
    auto *a = new (NonPagedPoolNx, 'rCcP') TestAdapter(nullptr);
    if (!a) return STATUS_INSUFFICIENT_RESOURCES;
    PUNKNOWN adapter = PUNKNOWN(static_cast<IAdapterPowerManagement *>(a));
    adapter->AddRef();
    // Power management is registered before the subdevice, and a failure there skips the install.
    NTSTATUS status = PcRegisterAdapterPowerManagement(adapter, fdo);
    if (NT_SUCCESS(status))
        status = Config().midi ? InstallMidi(fdo, adapter, resources)
                               : InstallWave(fdo, adapter, resources, Config().waveName);
    // The device object and adapter are stored even on failure. State keeps the adapter pointer
    // without a reference of its own.
    State().fdo = fdo;
    State().adapter = adapter;
    adapter->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // The extension holds port class's area plus one pointer-sized slot; the object limit comes
    // from Config().
    return PcAddAdapterDevice(driver, pdo, StartDevice, Config().maxObjects,
                              PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ULONG_PTR));
}

}  // namespace

std::vector<NodeCall> NodeCalls()
{
    // Returns a copy taken under the lock.
    std::lock_guard<std::mutex> g(g_nodeLock);
    return g_nodeCalls;
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    {
        // The node log and State are reset before port class starts, so each driver load begins
        // clean.
        std::lock_guard<std::mutex> g(g_nodeLock);
        g_nodeCalls.clear();
    }
    State().Reset();
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) return status;
    // PcInitializeAdapterDriver fills the dispatch table first; these hooks then replace seven of
    // its entries and still reach port class through PcDispatchIrp.
    driver->MajorFunction[IRP_MJ_CREATE] = CreateHook;
    driver->MajorFunction[IRP_MJ_CLOSE] = OtherHook;
    driver->MajorFunction[IRP_MJ_CLEANUP] = OtherHook;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = OtherHook;
    driver->MajorFunction[IRP_MJ_READ] = OtherHook;
    driver->MajorFunction[IRP_MJ_WRITE] = OtherHook;
    driver->MajorFunction[IRP_MJ_PNP] = OtherHook;
    return STATUS_SUCCESS;
}

// Unregisters the newest wave subdevice through IUnregisterSubdevice, drops the miniport's port
// reference, then installs a new port and miniport under newName on the stored device object and
// adapter, with no resources. Fails with STATUS_INVALID_DEVICE_STATE if no wave miniport holds a
// port.
NTSTATUS ReregisterWave(const std::u16string &newName)
{
    TestWaveMiniport *mp = g_currentWave;
    if (!mp || !mp->port_) return STATUS_INVALID_DEVICE_STATE;
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = mp->port_->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister);
    if (!NT_SUCCESS(status)) return status;
    status = unregister->UnregisterSubdevice(State().fdo, mp->port_);
    unregister->Release();
    if (!NT_SUCCESS(status)) return status;
    // As the package's miniports do: release the port, then forget it.
    mp->port_->Release();  // the old port, miniport and streams live on while its pins are open
    mp->port_ = nullptr;
    return InstallWave(State().fdo, State().adapter, nullptr, newName);
}

// Returns the newest stream buffer mapping, or null if it was freed or none was made.
PVOID LastBufferMapping() { return g_lastBuffer.load(); }

}  // namespace pctest
