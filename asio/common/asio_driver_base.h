// The frame both mode ASIO drivers build on: the COM identity, the driver state and its gate, the
// operations that need no device, the error text, the time-information flags and the lock that
// serialises start, stop and power transitions.
#pragma once

#include <windows.h>
#include <iasiodrv.h>

#include "asio_com_base.h"
#include "asio_driver_threads.h"
#include "asio_host_window.h"
#include "asio_states.h"
#include "settings_store.h"

#define ASIO_ERROR_TEXT_CHARS 128
#define ASIO_DRIVER_NAME_CHARS 32
#define ASIO_ERROR_MESSAGE_CHARS 124

#define ASIO_TEXT_INITIALIZED_BEFORE "ASIO driver was initialized before this time.\n"
#define ASIO_TEXT_USED_BY_ANOTHER_HOST "Used by another ASIO host\n"
#define ASIO_TEXT_NO_RESOURCE "No sufficient system resource\n"
#define ASIO_TEXT_NO_DEVICE "No device\n"
#define ASIO_TEXT_NO_CHANNEL "No channel\n"
#define ASIO_TEXT_UNSUPPORTED_BITS "Unsupported bits per sample.\n"
#define ASIO_TEXT_STREAM_NOT_ENDED "The host's buffer switch did not return; streaming was left to end by itself.\n"

// How long a stop waits for the streaming thread, which may be inside the host's callback.
#define ASIO_STREAM_JOIN_MS ASIO_THREAD_JOIN_MS
// How often setSampleRate stops a stream that another thread of the host starts again meanwhile.
#define ASIO_RATE_STOP_ATTEMPTS 3

struct AsioDriverIdentity {
    const CLSID *clsid;  // also the interface id under which IASIO is given
    const char *name;    // getDriverName
    GateFlavour flavour;
};

class CAsioModeDriverBase : public IASIO, public CAsioUnknown {
public:
    CAsioModeDriverBase(const AsioDriverIdentity &identity, const char *objectName, IUnknown *outer);
    ~CAsioModeDriverBase() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    // The last release ends the driver's use (Teardown); the memory goes once no thread of the
    // driver still runs in it.
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // A thread of the driver that may outlive the release (the streaming thread, which may be inside
    // the host's callback; the window thread, on which the host may release the driver) holds the
    // object from before it starts to its very end: the last one out frees it.
    void Hold();
    void Unhold();
    // Starts such a thread, holding the object and the module for it; its routine ends with
    // `return EndHeldThread(driver, code);`, which lets both go (the object may go with it).
    HANDLE StartHeldThread(LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags, DWORD *id);
    static DWORD EndHeldThread(CAsioModeDriverBase *driver, DWORD code);

    void getDriverName(char *name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char *string) override;
    ASIOError getClockSources(ASIOClockSource *clocks, LONG *numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError controlPanel() override;

    // The state test at the top of every operation: FALSE with the answer when the state refuses it.
    BOOL Admit(AsioOp op, ASIOError *answer);
    LONG State() const;
    void SetState(LONG state);
    // Changes the state only from `from`; TRUE when it did. For the streaming thread, which must
    // not wait for driverLock (a stopper holding it waits for that thread).
    BOOL ChangeState(LONG from, LONG to);
    void SetErrorText(const char *text);
    const char *ErrorText() const { return errorText_; }

    // The time-information flags change from the host's and the streaming thread at once.
    void SetTimeInfoFlags(ULONG flags);
    void ClearTimeInfoFlags(ULONG flags);
    ULONG TimeInfoFlags();
    ASIOTime &AsioTimeRecord() { return asioTime_; }

    // Nanoseconds of the multimedia timer as the ASIO time stamp.
    static void GetAsioSystemTime(ASIOTimeStamp *stamp);

    // The sample position and the time of its last switch: moved by the streaming thread, read by the
    // host's threads (getSamplePosition) as one pair.
    void ResetSamplePosition();
    // Stamps the switch now and moves the position by a buffer; answers the new position.
    double AdvanceSamplePosition(LONG frames);
    void ReadSamplePosition(ASIOSamples *samples, ASIOTimeStamp *stamp);

    // The host's reset request, the same in both modes: the mode notes it (NoteResetRequest); under a
    // ResetDeferringLock it is only recorded and goes once that lock is left; a driver being released
    // sends none. Once the host has been asked, the device channels close as soon as no streaming
    // thread uses them (CloseAfterResetIfFree; stop and disposeBuffers ask again).
    virtual LONG SendResetRequest(ULONG rateFlag = 1);
    LONG ResetsSent() const { return ReadAcquire(&resetsSent_); }
    // The host gave its buffers back: a rate reset it was told of is answered.
    void ResetAnswered() { InterlockedExchange(&rateResetTold_, 0); }
    void RecordPendingReset(ULONG rateFlag);
    void FlushPendingReset();
    void CloseAfterResetIfFree();
    BOOL CloseAfterResetPending() const { return ReadAcquire(&closeAfterReset_) != 0; }
    void ClearCloseAfterReset() { InterlockedExchange(&closeAfterReset_, 0); }
    // Whether the calling thread holds a ResetDeferringLock: its reset requests wait until it is left.
    BOOL DefersResets() const;
    // The streaming thread's reset goes out on the window thread: the host may stop or dispose from
    // inside its asioMessage, and the streaming thread cannot wait for itself. FALSE when no window
    // takes it. RunPostedWork is the window thread's side.
    BOOL PostResetRequest(CHostWindow &window, ULONG rateFlag);
    void RunPostedWork(WPARAM work);
    // The last release has begun: threads of the driver that come back from the host do nothing more.
    BOOL Released() const { return ReadAcquire(&released_) != 0; }

    // The rate the host last read or set. A rate the panel chose since is told to the host once it has
    // given its callbacks: after createBuffers, with the settings left (TellHostOfPanelRate).
    void NoteHostRate(DWORD rate) { hostRate_ = rate; }
    BOOL PanelRateUnknownToHost(DWORD rateInUse) const { return hostRate_ && hostRate_ != rateInUse; }
    void TellHostOfPanelRate(DWORD rateInUse, SettingsLock &lock);

    // At most one driver object per process: the constructor's caller claims the slot first.
    static BOOL ClaimInstanceSlot(void *object);
    static void ReleaseInstanceSlot(void *object);

    // Serialises start, stop and power transitions. It lives as long as the object, so it exists
    // before any thread of the driver starts and is never re-created under one.
    CRITICAL_SECTION driverLock;

protected:
    // Starts the control panel without waiting for it; the answer of controlPanel does not depend on it.
    virtual void LaunchControlPanel();
    // The release's work: streaming ends, buffers go, the driver's threads end (each within the
    // bound), and what the next driver object needs is given up.
    virtual void Teardown() {}

    // The mode's side of the reset request: notes it under the settings and answers the host's
    // callbacks to send it through (none: nothing is sent).
    virtual ASIOCallbacks *NoteResetRequest(ULONG rateFlag)
    {
        (void)rateFlag;
        return nullptr;
    }
    // Closes the device channels after a reset request unless a streaming thread still uses them.
    virtual void CloseChannelsAfterReset() {}
    virtual HANDLE &SettingsMutexRef() { return noSettingsMutex_; }

    // setSampleRate's frame, the same in both modes. A running stream stops for the switch with the
    // settings free: the host's callback may ask for them before it returns, and the stop waits for it
    // (also when another thread of the host started the stream meanwhile). A stop that gave up, its
    // thread let go inside the host's callback, switches nothing under that thread: the host is asked
    // at once to rebuild, and the driver it makes anew takes the rate.
    ASIOError SetRateStoppingFree(ASIOSampleRate rate);
    // Under the settings, while RUNNING: whether the rate needs the stream stopped; notes it as pending.
    virtual BOOL BeginRateSwitch(ASIOSampleRate rate)
    {
        (void)rate;
        return FALSE;
    }
    // The stream was stopped meanwhile by another thread of the host: the pending rate goes.
    virtual void CancelRateSwitch() {}
    // The stop gave up: the rate is kept for the driver the host makes anew.
    virtual void KeepRateForNextDriver(ASIOSampleRate rate) { (void)rate; }
    // Under the settings (deferring resets): the switch itself; `stopped` when the stream was stopped
    // for it, and is to go on at the new rate or the host be told.
    virtual ASIOError SwitchRate(ASIOSampleRate rate, BOOL stopped)
    {
        (void)rate;
        (void)stopped;
        return ASE_NotPresent;
    }

    // The streaming thread; both modes keep the same things about it.
    CStreamingThread stream;

    const AsioDriverIdentity &identity_;

private:
    friend class ResetDeferringLock;
    CRITICAL_SECTION positionLock_;
    double samplePosition_ = 0;
    ASIOTimeStamp switchTime_ = {};
    volatile LONG state_ = DRIVER_LOADED;
    volatile LONG pendingReset_ = 0;  // 0 none, else the rate flag + 1
    volatile LONG released_ = 0;
    HANDLE noSettingsMutex_ = nullptr;
    volatile LONG resetsSent_ = 0;
    // A reset with the rate flag went to the host and its buffers are not yet given back: one event
    // (a rate chosen in the panel, which also ends the kernel's session) is one request.
    volatile LONG rateResetTold_ = 0;
    volatile LONG closeAfterReset_ = 0;
    DWORD hostRate_ = 0;
    volatile LONG holds_ = 1;         // the COM life's own, and one per thread that holds the object
    // The thread that holds the settings through a ResetDeferringLock (one at a time: they are the
    // settings mutex), and how often.
    volatile LONG deferringThread_ = 0;
    LONG deferringDepth_ = 0;
    char errorText_[ASIO_ERROR_TEXT_CHARS] = {};
    ASIOTime asioTime_ = {};
};

// The settings lock of an operation that may ask the host for a reset: the request is sent once the
// settings are left, so a host whose handler waits for a thread of its own that waits for the
// settings meanwhile does not deadlock against the driver.
class ResetDeferringLock {
public:
    ResetDeferringLock(CAsioModeDriverBase &driver, HANDLE &settingsMutex);
    ~ResetDeferringLock();
    ResetDeferringLock(const ResetDeferringLock &) = delete;
    ResetDeferringLock &operator=(const ResetDeferringLock &) = delete;

private:
    CAsioModeDriverBase &driver_;
    SettingsLock lock_;
};
