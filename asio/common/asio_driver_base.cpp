/*
 * Implements the frame shared by the mode drivers. COM calls go through the owner to the
 * non-delegating unknown, which answers IASIO under the driver's CLSID. The last release sets
 * released_, runs Teardown and drops the COM hold, while held threads keep the memory until the
 * final Unhold. Each operation passes Admit against the shared state. Reset requests to the host
 * are noted by the mode, deferred while the calling thread holds a ResetDeferringLock, and flushed
 * when the outermost lock is left. A module-wide slot table, guarded by a spin flag, allows one
 * driver object per process.
 */
#include "asio_driver_base.h"

#include <mmsystem.h>

#include "asio_rules.h"
#include "mode_registration.h"
#include "settings_store.h"

// One slot per process. A module's data can be shared by the processes that load it (a shared
// section), so the slot is found by the process id rather than being the module's one pointer.
#define ASIO_INSTANCE_SLOTS 64
// A slot is free while object is null; processId is stamped only after object has been claimed.
struct InstanceSlot {
    volatile LONG processId;
    PVOID volatile object;
};
static InstanceSlot g_instances[ASIO_INSTANCE_SLOTS];
static volatile LONG g_slotsBusy = 0;

namespace {
// Spin lock over the slot table; it is not re-entrant, so a second guard on the same thread would
// spin forever.
struct SlotsGuard {
    SlotsGuard()
    {
        while (InterlockedCompareExchange(&g_slotsBusy, 1, 0) != 0) YieldProcessor();
    }
    ~SlotsGuard() { InterlockedExchange(&g_slotsBusy, 0); }
};
}  // namespace

// Copies at most size-1 characters and always terminates, so size must be at least 1; with size 4,
// "Internal" becomes "Int".
static void CopyBoundedText(char *destination, size_t size, const char *source)
{
    size_t i = 0;
    for (; i + 1 < size && source[i]; ++i) destination[i] = source[i];
    destination[i] = 0;
}

// identity_ is a reference, so the identity passed in must outlive the driver.
CAsioModeDriverBase::CAsioModeDriverBase(const AsioDriverIdentity &identity, const char *objectName, IUnknown *outer)
    : CAsioUnknown(objectName, outer), identity_(identity)
{
    InitializeCriticalSection(&driverLock);
    InitializeCriticalSection(&positionLock_);
}

CAsioModeDriverBase::~CAsioModeDriverBase()
{
    DeleteCriticalSection(&positionLock_);
    DeleteCriticalSection(&driverLock);
}

HRESULT CAsioModeDriverBase::QueryInterface(REFIID riid, void **ppv) { return GetOwner()->QueryInterface(riid, ppv); }
ULONG CAsioModeDriverBase::AddRef() { return GetOwner()->AddRef(); }
ULONG CAsioModeDriverBase::Release() { return GetOwner()->Release(); }

HRESULT CAsioModeDriverBase::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv) return E_POINTER;
    // IASIO has no interface id of its own here: the driver's CLSID serves as one, and every other
    // id falls back to the base, which answers only IUnknown.
    if (IsEqualGUID(riid, *identity_.clsid)) return GetInterface(static_cast<IASIO *>(this), ppv);
    return CAsioUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// holds_ starts at 1 for the COM life. Starting the streaming thread raises it to 2; the last
// release brings it back to 1 here, and the thread's EndHeldThread takes it to 0 and frees the
// object.
ULONG CAsioModeDriverBase::NonDelegatingRelease()
{
    LONG r = InterlockedDecrement(&refCount_);
    if (r != 0) return (ULONG)r;
    // Guard against a release from inside the teardown running it twice.
    refCount_ = 1;
    InterlockedExchange(&released_, 1);
    Teardown();
    Unhold();
    return 0;
}

void CAsioModeDriverBase::Hold() { InterlockedIncrement(&holds_); }

void CAsioModeDriverBase::Unhold()
{
    if (InterlockedDecrement(&holds_) == 0) delete this;
}

// The hold is taken before the thread exists, so the thread can never see the object freed; it is
// undone if creation fails.
HANDLE CAsioModeDriverBase::StartHeldThread(LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags, DWORD *id)
{
    Hold();
    HANDLE thread = CreateModuleThread(routine, parameter, flags, id);
    if (!thread) Unhold();
    return thread;
}

// Unhold may delete the driver, so nothing of it may be touched afterwards; EndModuleThread may
// then free the module and not return.
DWORD CAsioModeDriverBase::EndHeldThread(CAsioModeDriverBase *driver, DWORD code)
{
    driver->Unhold();
    return EndModuleThread(code);
}

// Compare-exchange with equal values serves as an atomic read.
LONG CAsioModeDriverBase::State() const { return InterlockedCompareExchange(const_cast<volatile LONG *>(&state_), 0, 0); }
void CAsioModeDriverBase::SetState(LONG state) { InterlockedExchange(&state_, state); }
BOOL CAsioModeDriverBase::ChangeState(LONG from, LONG to) { return InterlockedCompareExchange(&state_, to, from) == from; }

void CAsioModeDriverBase::SetErrorText(const char *text) { CopyBoundedText(errorText_, sizeof(errorText_), text); }

BOOL CAsioModeDriverBase::Admit(AsioOp op, ASIOError *answer)
{
    // Any verdict other than the three named ones is answered as ASE_NotPresent.
    switch (StateGate(identity_.flavour, op, State())) {
    case GateVerdict::Run:
        return TRUE;
    case GateVerdict::InitTwice:
        SetErrorText(ASIO_TEXT_INITIALIZED_BEFORE);
        *answer = ASIOFalse;
        return FALSE;
    case GateVerdict::OkNoEffect:
        *answer = ASE_OK;
        return FALSE;
    case GateVerdict::NotPresent:
    default:
        *answer = ASE_NotPresent;
        return FALSE;
    }
}

void CAsioModeDriverBase::getDriverName(char *name)
{
    if (name) CopyBoundedText(name, ASIO_DRIVER_NAME_CHARS, identity_.name);
}

LONG CAsioModeDriverBase::getDriverVersion() { return 1; }

void CAsioModeDriverBase::getErrorMessage(char *string)
{
    if (string) CopyBoundedText(string, ASIO_ERROR_MESSAGE_CHARS, errorText_);
}

ASIOError CAsioModeDriverBase::getClockSources(ASIOClockSource *clocks, LONG *numSources)
{
    ASIOError answer;
    if (!Admit(AsioOp::GetClockSources, &answer)) return answer;
    if (!clocks || !numSources) return ASE_InvalidParameter;
    // A host that offered no entry gets none written, only the count.
    if (*numSources >= 1) {
        clocks[0].index = 0;
        clocks[0].associatedChannel = -1;
        clocks[0].associatedGroup = -1;
        clocks[0].isCurrentSource = ASIOTrue;
        CopyBoundedText(clocks[0].name, sizeof(clocks[0].name), "Internal");
    }
    *numSources = 1;
    return ASE_OK;
}

ASIOError CAsioModeDriverBase::setClockSource(LONG reference)
{
    ASIOError answer;
    if (!Admit(AsioOp::SetClockSource, &answer)) return answer;
    // Only source 0 exists; selecting it again still marks the clock source as changed for the
    // host.
    if (reference != 0) return ASE_NotPresent;
    SetTimeInfoFlags(kClockSourceChanged);
    return ASE_OK;
}

void CAsioModeDriverBase::LaunchControlPanel() { ::LaunchControlPanel(FALSE); }

ASIOError CAsioModeDriverBase::controlPanel()
{
    LaunchControlPanel();
    return ASE_OK;
}

void CAsioModeDriverBase::SetTimeInfoFlags(ULONG flags)
{
    // Or and And change single bits atomically, so the host's thread and the streaming thread
    // never lose each other's flags; TimeInfoFlags reads by or-ing 0.
    InterlockedOr(reinterpret_cast<volatile LONG *>(&asioTime_.timeInfo.flags), (LONG)flags);
}

void CAsioModeDriverBase::ClearTimeInfoFlags(ULONG flags)
{
    InterlockedAnd(reinterpret_cast<volatile LONG *>(&asioTime_.timeInfo.flags), ~(LONG)flags);
}

ULONG CAsioModeDriverBase::TimeInfoFlags()
{
    return (ULONG)InterlockedOr(reinterpret_cast<volatile LONG *>(&asioTime_.timeInfo.flags), 0);
}

void CAsioModeDriverBase::GetAsioSystemTime(ASIOTimeStamp *stamp)
{
    // timeGetTime gives milliseconds, and multiplying by 1,000,000 gives nanoseconds: 1500 ms
    // becomes 1.5e9, which is then split into hi and lo.
    double t = (double)timeGetTime() * 1000000.0;
    SplitSamplePosition(t, &stamp->hi, &stamp->lo);
}

void CAsioModeDriverBase::ResetSamplePosition()
{
    EnterCriticalSection(&positionLock_);
    samplePosition_ = 0;
    LeaveCriticalSection(&positionLock_);
}

double CAsioModeDriverBase::AdvanceSamplePosition(LONG frames)
{
    ASIOTimeStamp now;
    // The time is taken before the lock so the timer call does not lengthen it; the stamp and the
    // position change together, so ReadSamplePosition always gets a matching pair.
    GetAsioSystemTime(&now);
    EnterCriticalSection(&positionLock_);
    switchTime_ = now;
    samplePosition_ += frames;
    const double position = samplePosition_;
    LeaveCriticalSection(&positionLock_);
    return position;
}

void CAsioModeDriverBase::ReadSamplePosition(ASIOSamples *samples, ASIOTimeStamp *stamp)
{
    EnterCriticalSection(&positionLock_);
    *stamp = switchTime_;
    SplitSamplePosition(samplePosition_, &samples->hi, &samples->lo);
    LeaveCriticalSection(&positionLock_);
}

// The first pass refuses if this process already owns a live slot. The second pass claims the
// first free slot by compare-exchanging its object from null, then stamps the process id. When all
// 64 slots are taken, the claim answers FALSE.
BOOL CAsioModeDriverBase::ClaimInstanceSlot(void *object)
{
    LONG self = (LONG)GetCurrentProcessId();
    SlotsGuard guard;
    for (InstanceSlot &slot : g_instances)
        if (InterlockedCompareExchange(&slot.processId, 0, 0) == self &&
            InterlockedCompareExchangePointer(&slot.object, nullptr, nullptr) != nullptr)
            return FALSE;
    for (InstanceSlot &slot : g_instances) {
        if (InterlockedCompareExchangePointer(&slot.object, object, nullptr) != nullptr) continue;
        InterlockedExchange(&slot.processId, self);
        return TRUE;
    }
    return FALSE;
}

void CAsioModeDriverBase::ReleaseInstanceSlot(void *object)
{
    SlotsGuard guard;
    // The loop does not stop at the first match, so every slot holding the object is cleared.
    for (InstanceSlot &slot : g_instances) {
        if (InterlockedCompareExchangePointer(&slot.object, object, object) != object) continue;
        InterlockedExchange(&slot.processId, 0);
        InterlockedExchangePointer(&slot.object, nullptr);
    }
}

void CAsioModeDriverBase::RecordPendingReset(ULONG rateFlag)
{
    // A request with the rate flag wins over one without.
    LONG wanted = (LONG)(rateFlag ? 2 : 1);
    // pendingReset_ only ever rises, from 1 (no rate flag) to 2 (rate flag). If it reads 1 and a
    // flagged request arrives, it becomes 2; if it reads 2 and an unflagged request arrives, it
    // stays 2. A failed exchange retries with the value seen.
    LONG seen = InterlockedCompareExchange(&pendingReset_, 0, 0);
    while (seen < wanted) {
        LONG previous = InterlockedCompareExchange(&pendingReset_, wanted, seen);
        if (previous == seen) break;
        seen = previous;
    }
}

LONG CAsioModeDriverBase::SendResetRequest(ULONG rateFlag)
{
    // The order is: nothing once released; the mode notes the request; nothing without a host
    // message callback; then the close of the channels is armed before the request is deferred or
    // sent.
    if (Released()) return 0;
    ASIOCallbacks *host = NoteResetRequest(rateFlag);
    if (!host || !host->asioMessage) return 0;
    InterlockedExchange(&closeAfterReset_, 1);
    // The host hears of it with the settings free: its handler may wait for a thread of its own that
    // waits for them.
    if (DefersResets()) {
        RecordPendingReset(rateFlag);
        return 0;
    }
    // While a rate reset is still unanswered (ResetAnswered not yet called), a second one is not
    // sent again and answers 1 as though the host took it.
    if (rateFlag && InterlockedExchange(&rateResetTold_, 1)) {
        CloseAfterResetIfFree();
        return 1;
    }
    InterlockedIncrement(&resetsSent_);
    const LONG answer = host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    // A host that did not take it may be asked again.
    if (rateFlag && !answer) InterlockedExchange(&rateResetTold_, 0);
    // Released meanwhile (from inside the handler, or while this thread waited in it): nothing more.
    CloseAfterResetIfFree();
    return answer;
}

void CAsioModeDriverBase::CloseAfterResetIfFree()
{
    if (ReadAcquire(&closeAfterReset_) && !Released()) CloseChannelsAfterReset();
}

void CAsioModeDriverBase::TellHostOfPanelRate(DWORD rateInUse, SettingsLock &lock)
{
    // Recording the rate makes PanelRateUnknownToHost false from here on. The settings are
    // released before sending, because the host's handler may ask for them.
    hostRate_ = rateInUse;
    lock.Release();
    SendResetRequest(1);
}

ASIOError CAsioModeDriverBase::SetRateStoppingFree(ASIOSampleRate rate)
{
    // The decision is taken under the settings lock, the stop runs with the lock free, and the
    // switch runs under a ResetDeferringLock, so resets raised during the switch go out once it is
    // left. Attempts 1 and 2 may retry; attempt 3 switches with stopped FALSE whatever the state.
    for (int attempt = 1;; ++attempt) {
        BOOL running = FALSE, stopping = FALSE;
        {
            SettingsLock lock(SettingsMutexRef());
            running = State() == DRIVER_RUNNING;
            stopping = running && BeginRateSwitch(rate);
        }
        // ASE_NotPresent stands both for no stop having been tried and for a stop that found the
        // stream already stopped.
        const ASIOError stopped = stopping ? stop() : ASE_NotPresent;
        ResetDeferringLock lock(*this, SettingsMutexRef());
        const BOOL again = attempt < ASIO_RATE_STOP_ATTEMPTS;
        if (!stopping) {
            // Started by another thread of the host meanwhile: stopped with the settings free too.
            if (!running && State() == DRIVER_RUNNING && again) continue;
            return SwitchRate(rate, FALSE);
        }
        if (stopped == ASE_OK) return SwitchRate(rate, TRUE);
        // Any other stop result means the stop gave up: the rate is kept for the next driver, the
        // host is told, and the host still gets ASE_OK.
        if (stopped != ASE_NotPresent) {
            KeepRateForNextDriver(rate);
            hostRate_ = (DWORD)rate;
            SendResetRequest(1);
            return ASE_OK;
        }
        // Stopped by another thread of the host meanwhile, perhaps started again since.
        CancelRateSwitch();
        if (State() == DRIVER_RUNNING && again) continue;
        return SwitchRate(rate, FALSE);
    }
}

void CAsioModeDriverBase::FlushPendingReset()
{
    // The flag is recovered as pending minus 1, so 2 sends a rate reset and 1 sends a plain one;
    // the exchange to 0 makes only one caller flush.
    LONG pending = InterlockedExchange(&pendingReset_, 0);
    if (pending) SendResetRequest((ULONG)(pending - 1));
}

BOOL CAsioModeDriverBase::DefersResets() const
{
    // A stored 0 means no thread defers resets, since 0 is never a valid thread id.
    return InterlockedCompareExchange(const_cast<volatile LONG *>(&deferringThread_), 0, 0) == (LONG)GetCurrentThreadId();
}

ResetDeferringLock::ResetDeferringLock(CAsioModeDriverBase &driver, HANDLE &settingsMutex)
    : driver_(driver), lock_(settingsMutex)
{
    // Only a thread that holds the mutex marks itself: there is one at a time.
    if (!lock_.Held()) return;
    if (driver_.DefersResets()) {
        ++driver_.deferringDepth_;
    } else {
        driver_.deferringDepth_ = 1;
        InterlockedExchange(&driver_.deferringThread_, (LONG)GetCurrentThreadId());
    }
}

ResetDeferringLock::~ResetDeferringLock()
{
    if (!lock_.Held()) return;
    // The outermost lock clears the thread mark before it releases the mutex and flushes after, so
    // the flushed request goes out with the settings free and is not recorded as deferred again.
    BOOL outermost = --driver_.deferringDepth_ == 0;
    if (outermost) InterlockedExchange(&driver_.deferringThread_, 0);
    lock_.Release();
    if (outermost) driver_.FlushPendingReset();
}

// Work posted to the window thread: a reset request, with its rate flag.
#define POSTED_RESET 1
#define POSTED_RESET_WITH_RATE 2

BOOL CAsioModeDriverBase::PostResetRequest(CHostWindow &window, ULONG rateFlag)
{
    return window.PostWork(rateFlag ? POSTED_RESET_WITH_RATE : POSTED_RESET);
}

// Any other work value is ignored here.
void CAsioModeDriverBase::RunPostedWork(WPARAM work)
{
    if (work == POSTED_RESET || work == POSTED_RESET_WITH_RATE) SendResetRequest(work == POSTED_RESET_WITH_RATE ? 1 : 0);
}
