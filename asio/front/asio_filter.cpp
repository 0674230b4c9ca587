#include "asio_filter.h"

#include <new>
#include <string.h>

#include "front_registry.h"
#include "front_trace.h"

// {9105881A-C47C-4EC4-B296-E26939BBD565}
const CLSID CLSID_KestravoN2Asio = {0x9105881A, 0xC47C, 0x4EC4, {0xB2, 0x96, 0xE2, 0x69, 0x39, 0xBB, 0xD5, 0x65}};

namespace {

// The mode drivers tried at creation, in this order.
const char *const SubDriverNames[] = {"KESTRAVO N-2 USB Audio (Bulk)", "KESTRAVO N-2 USB Audio (Isoch)"};

// One slot per process that has front objects; the module may serve several processes.
FrontProcessState g_states[16];
volatile LONG g_slotsBusy = 0;

// Short holds only: slot ownership, the loaded pointer and the call count.
struct SlotGuard {
    SlotGuard()
    {
        while (InterlockedCompareExchange(&g_slotsBusy, 1, 0) != 0) YieldProcessor();
    }
    ~SlotGuard() { InterlockedExchange(&g_slotsBusy, 0); }
};

FrontProcessState *AcquireState()
{
    LONG self = (LONG)GetCurrentProcessId();
    SlotGuard guard;
    FrontProcessState *free = nullptr;
    for (FrontProcessState &s : g_states) {
        if (s.processId == self) {
            s.users++;
            return &s;
        }
        if (!s.processId && !free) free = &s;
    }
    if (!free) return nullptr;
    InitializeCriticalSection(&free->loadLock);
    InitializeCriticalSection(&free->createLock);
    free->pending = nullptr;
    free->pendingThread = 0;
    free->owner = nullptr;
    free->processId = self;
    free->users = 1;
    free->objects = 0;
    free->list = nullptr;
    free->loaded = nullptr;
    free->calls = 0;
    free->host = nullptr;
    return free;
}

void ReleaseState(FrontProcessState *state)
{
    SlotGuard guard;
    if (--state->users > 0) return;
    DeleteCriticalSection(&state->loadLock);
    DeleteCriticalSection(&state->createLock);
    state->processId = 0;
}

// The state of the calling process, for the relays (which run on the mode driver's threads).
FrontProcessState *CurrentState()
{
    LONG self = (LONG)GetCurrentProcessId();
    for (FrontProcessState &s : g_states)
        if (InterlockedCompareExchange(&s.processId, 0, 0) == self) return &s;
    return nullptr;
}

ASIOCallbacks *HostOf(FrontProcessState *state)
{
    if (!state) return nullptr;
    // The thread making buffers is answered by the host that asks for them.
    if ((DWORD)InterlockedCompareExchange(&state->pendingThread, 0, 0) == GetCurrentThreadId())
        return (ASIOCallbacks *)InterlockedCompareExchangePointer((PVOID volatile *)&state->pending, nullptr, nullptr);
    return (ASIOCallbacks *)InterlockedCompareExchangePointer((PVOID volatile *)&state->host, nullptr, nullptr);
}

void SetHost(FrontProcessState *state, ASIOCallbacks *callbacks)
{
    InterlockedExchangePointer((PVOID volatile *)&state->host, callbacks);
}

// The host whose buffers the mode driver holds, and the front object that made them (under createLock).
void SetSession(FrontProcessState *state, ASIOCallbacks *callbacks, const void *owner)
{
    SetHost(state, callbacks);
    state->owner = owner;
}

// Forgets the session of that host, unless buffers made since belong to another.
void EndSessionOf(FrontProcessState *state, ASIOCallbacks *callbacks)
{
    EnterCriticalSection(&state->createLock);
    if (state->host == callbacks) SetSession(state, nullptr, nullptr);
    LeaveCriticalSection(&state->createLock);
}

}  // namespace

void CopyText(char *destination, size_t size, const char *text)
{
    size_t n = strlen(text);
    if (n + 1 > size) n = size - 1;
    memcpy(destination, text, n);
    destination[n] = 0;
}

IASIO *BeginCall(FrontProcessState *state)
{
    SlotGuard guard;
    IASIO *driver = state->loaded;
    if (driver) InterlockedIncrement(&state->calls);
    return driver;
}

void EndCall(FrontProcessState *state) { InterlockedDecrement(&state->calls); }

IASIO *ExchangeLoaded(FrontProcessState *state, IASIO *driver)
{
    IASIO *previous;
    {
        SlotGuard guard;
        previous = state->loaded;
        state->loaded = driver;
    }
    // A call that took the previous driver ends before it is released.
    if (previous)
        while (InterlockedCompareExchange(&state->calls, 0, 0) != 0) Sleep(1);
    return previous;
}

const char *AsioSelectorName(LONG selector)
{
    static const char *const names[] = {"kAsioSelectorSupported",   "kAsioEngineVersion",     "kAsioResetRequest",
                                        "kAsioBufferSizeChange",    "kAsioResyncRequest",     "kAsioLatenciesChanged",
                                        "kAsioSupportsTimeInfo",    "kAsioSupportsTimeCode",  "kAsioMMCCommand",
                                        "kAsioSupportsInputMonitor", "kAsioSupportsInputGain", "kAsioSupportsInputMeter",
                                        "kAsioSupportsOutputGain",  "kAsioSupportsOutputMeter", "kAsioOverload",
                                        "kAsioNumMessageSelectors"};
    if (selector < 1 || selector > 16) return "Unknown";
    return names[selector - 1];
}

CAsioUnknown *AsioFilter::CreateInstance(IUnknown *outer, HRESULT *hr)
{
    AsioFilter *filter = new (std::nothrow) AsioFilter(outer);
    if (!filter) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (!filter->state_) {
        delete filter;
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    *hr = S_OK;
    return filter;
}

ASIOCallbacks AsioFilter::relay_ = {AsioFilter::RelayBufferSwitch, AsioFilter::RelaySampleRateDidChange,
                                     AsioFilter::RelayAsioMessage, AsioFilter::RelayBufferSwitchTimeInfo};

AsioFilter::AsioFilter(IUnknown *outer) : CAsioUnknown("AsioFilter", outer)
{
    state_ = AcquireState();
    if (!state_) return;
    EnterCriticalSection(&state_->loadLock);
    state_->objects++;
    if (state_->list && BeginCall(state_)) {
        // Another front object of this process has a mode driver: this one shares it.
        EndCall(state_);
        loaded_ = 1;
    } else {
        for (const char *name : SubDriverNames) {
            if (!state_->list) {
                state_->list = new (std::nothrow) SubDriverList(state_);
                SetSession(state_, nullptr, nullptr);
            }
            if (state_->list && state_->list->LoadSubDriver(name)) loaded_ = 1;
        }
    }
    LeaveCriticalSection(&state_->loadLock);
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_FRONT, "front object made, mode driver loaded %d", (int)loaded_);
}

AsioFilter::~AsioFilter()
{
    if (!state_) return;
    // Before this object stops counting, so the mode driver is still there; under no front lock.
    EndOwnSession();
    EnterCriticalSection(&state_->loadLock);
    // Counted under the lock: of objects released at once on several threads, exactly one is the last.
    BOOL last = --state_->objects == 0;
    // The last front object of the process releases the mode driver.
    if (last && state_->list) {
        delete state_->list;
        state_->list = nullptr;
    }
    LeaveCriticalSection(&state_->loadLock);
    ReleaseState(state_);
}

void AsioFilter::EndOwnSession()
{
    EnterCriticalSection(&state_->createLock);
    BOOL own = state_->owner == this;
    // Its host gets no call from here on.
    if (own) SetSession(state_, nullptr, nullptr);
    LeaveCriticalSection(&state_->createLock);
    if (!own) return;
    // The mode driver's buffers go as its own release would let them go, and the other front objects
    // find it ready for buffers of theirs. No front lock is held: the mode driver may be inside a
    // call to the host that comes back into the front driver.
    if (IASIO *driver = BeginCall(state_)) {
        ASIOError stopped = driver->stop();
        ASIOError disposed = driver->disposeBuffers();
        EndCall(state_);
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_FRONT, "session of a released object ended: %d %d",
                            (int)stopped, (int)disposed);
    }
}

HRESULT AsioFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, CLSID_KestravoN2Asio)) return GetInterface(static_cast<IASIO *>(this), ppv);
    return CAsioUnknown::NonDelegatingQueryInterface(riid, ppv);
}

template <typename F>
ASIOError AsioFilter::Forward(const char *operation, F call, bool perBuffer)
{
    UCHAR level = perBuffer ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_INFORMATION;
    IASIO *driver = BeginCall(state_);
    if (!driver) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_FRONT, "%s: no mode driver", operation);
        return ASE_NotPresent;
    }
    DoTraceLevelMessage(level, TRACE_FRONT, "> %s", operation);
    ASIOError result = call(driver);
    EndCall(state_);
    DoTraceLevelMessage(level, TRACE_FRONT, "< %s %d", operation, (int)result);
    return result;
}

ASIOBool AsioFilter::init(void *)
{
    // The mode driver's own init ran while it was loaded.
    IASIO *driver = BeginCall(state_);
    if (driver) EndCall(state_);
    return driver ? ASIOTrue : ASIOFalse;
}

void AsioFilter::getDriverName(char *name)
{
    IASIO *driver = BeginCall(state_);
    if (!driver) {
        if (name) CopyText(name, 32, FRONT_DRIVER_NAME);
        return;
    }
    driver->getDriverName(name);
    EndCall(state_);
}

LONG AsioFilter::getDriverVersion()
{
    return Forward("getDriverVersion", [](IASIO *d) { return (ASIOError)d->getDriverVersion(); });
}

void AsioFilter::getErrorMessage(char *string)
{
    IASIO *driver = BeginCall(state_);
    if (!driver) {
        if (string) CopyText(string, 124, "No device found.");
        return;
    }
    driver->getErrorMessage(string);
    EndCall(state_);
}

ASIOError AsioFilter::start()
{
    return Forward("start", [](IASIO *d) { return d->start(); });
}

ASIOError AsioFilter::stop()
{
    return Forward("stop", [](IASIO *d) { return d->stop(); });
}

ASIOError AsioFilter::getChannels(LONG *numInputChannels, LONG *numOutputChannels)
{
    return Forward("getChannels", [&](IASIO *d) { return d->getChannels(numInputChannels, numOutputChannels); });
}

ASIOError AsioFilter::getLatencies(LONG *inputLatency, LONG *outputLatency)
{
    return Forward("getLatencies", [&](IASIO *d) { return d->getLatencies(inputLatency, outputLatency); });
}

ASIOError AsioFilter::getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity)
{
    return Forward("getBufferSize",
                   [&](IASIO *d) { return d->getBufferSize(minSize, maxSize, preferredSize, granularity); });
}

ASIOError AsioFilter::canSampleRate(ASIOSampleRate sampleRate)
{
    return Forward("canSampleRate", [&](IASIO *d) { return d->canSampleRate(sampleRate); });
}

ASIOError AsioFilter::getSampleRate(ASIOSampleRate *sampleRate)
{
    return Forward("getSampleRate", [&](IASIO *d) { return d->getSampleRate(sampleRate); });
}

ASIOError AsioFilter::setSampleRate(ASIOSampleRate sampleRate)
{
    return Forward("setSampleRate", [&](IASIO *d) { return d->setSampleRate(sampleRate); });
}

ASIOError AsioFilter::getClockSources(ASIOClockSource *clocks, LONG *numSources)
{
    return Forward("getClockSources", [&](IASIO *d) { return d->getClockSources(clocks, numSources); });
}

ASIOError AsioFilter::setClockSource(LONG reference)
{
    return Forward("setClockSource", [&](IASIO *d) { return d->setClockSource(reference); });
}

ASIOError AsioFilter::getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp)
{
    return Forward("getSamplePosition", [&](IASIO *d) { return d->getSamplePosition(sPos, tStamp); }, true);
}

ASIOError AsioFilter::getChannelInfo(ASIOChannelInfo *info)
{
    return Forward("getChannelInfo", [&](IASIO *d) { return d->getChannelInfo(info); });
}

ASIOError AsioFilter::createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks *callbacks)
{
    return Forward("createBuffers", [&](IASIO *d) -> ASIOError {
        // The relay always stands in for the host's callbacks, so the mode driver never sees them
        // missing: refused here as it would refuse them.
        if (!callbacks) return ASE_InvalidParameter;
        EnterCriticalSection(&state_->createLock);
        InterlockedExchangePointer((PVOID volatile *)&state_->pending, callbacks);
        InterlockedExchange(&state_->pendingThread, (LONG)GetCurrentThreadId());
        ASIOError result = d->createBuffers(bufferInfos, numChannels, bufferSize, &relay_);
        // A refused call leaves a stream that runs with the host it has.
        if (result == ASE_OK) SetSession(state_, callbacks, this);
        InterlockedExchange(&state_->pendingThread, 0);
        InterlockedExchangePointer((PVOID volatile *)&state_->pending, nullptr);
        LeaveCriticalSection(&state_->createLock);
        return result;
    });
}

ASIOError AsioFilter::disposeBuffers()
{
    return Forward("disposeBuffers", [this](IASIO *d) {
        ASIOCallbacks *disposed = state_->host;
        ASIOError result = d->disposeBuffers();
        // Only buffers that are gone take the host's callbacks with them.
        if (result == ASE_OK) EndSessionOf(state_, disposed);
        return result;
    });
}

ASIOError AsioFilter::controlPanel()
{
    return Forward("controlPanel", [](IASIO *d) { return d->controlPanel(); });
}

ASIOError AsioFilter::future(LONG selector, void *opt)
{
    return Forward("future", [&](IASIO *d) { return d->future(selector, opt); });
}

ASIOError AsioFilter::outputReady()
{
    return Forward("outputReady", [](IASIO *d) { return d->outputReady(); }, true);
}

void AsioFilter::RelayBufferSwitch(LONG index, ASIOBool directProcess)
{
    ASIOCallbacks *host = HostOf(CurrentState());
    DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, TRACE_FRONT, "bufferSwitch %d", (int)index);
    if (host && host->bufferSwitch) host->bufferSwitch(index, directProcess);
}

void AsioFilter::RelaySampleRateDidChange(ASIOSampleRate rate)
{
    ASIOCallbacks *host = HostOf(CurrentState());
    if (host && host->sampleRateDidChange) host->sampleRateDidChange(rate);
}

LONG AsioFilter::RelayAsioMessage(LONG selector, LONG value, void *message, double *opt)
{
    ASIOCallbacks *host = HostOf(CurrentState());
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_FRONT, "asioMessage %s %d", AsioSelectorName(selector),
                        (int)value);
    return host && host->asioMessage ? host->asioMessage(selector, value, message, opt) : 0;
}

ASIOTime *AsioFilter::RelayBufferSwitchTimeInfo(ASIOTime *params, LONG index, ASIOBool directProcess)
{
    ASIOCallbacks *host = HostOf(CurrentState());
    DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, TRACE_FRONT, "bufferSwitchTimeInfo %d", (int)index);
    return host && host->bufferSwitchTimeInfo ? host->bufferSwitchTimeInfo(params, index, directProcess) : params;
}
