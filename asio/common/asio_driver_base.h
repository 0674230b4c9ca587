// The frame both mode ASIO drivers build on: the COM identity, the driver state and its gate, the
// operations that need no device, the error text, the time-information flags and the lock that
// serialises start, stop and power transitions.
#pragma once

#include <windows.h>
#include <iasiodrv.h>

#include "asio_com_base.h"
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
#define ASIO_STREAM_JOIN_MS 10000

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

    // The host's reset request. Paths that hold driverLock only record it; whoever leaves driverLock
    // sends what was recorded, so the host is never called under driverLock.
    virtual LONG SendResetRequest(ULONG rateFlag) { (void)rateFlag; return 0; }
    void RecordPendingReset(ULONG rateFlag);
    void FlushPendingReset();
    // Whether the calling thread holds a ResetDeferringLock: its reset requests wait until it is left.
    BOOL DefersResets() const;
    // The streaming thread's reset goes out on the window thread: the host may stop or dispose from
    // inside its asioMessage, and the streaming thread cannot wait for itself. FALSE when no window
    // takes it. RunPostedWork is the window thread's side.
    BOOL PostResetRequest(CHostWindow &window, ULONG rateFlag);
    void RunPostedWork(WPARAM work);

    // At most one driver object per process: the constructor's caller claims the slot first.
    static BOOL ClaimInstanceSlot(void *object);
    static void ReleaseInstanceSlot(void *object);

    // Serialises start, stop and power transitions. It lives as long as the object, so it exists
    // before any thread of the driver starts and is never re-created under one.
    CRITICAL_SECTION driverLock;

protected:
    // Starts the control panel without waiting for it; the answer of controlPanel does not depend on it.
    virtual void LaunchControlPanel();
    // The release's work: streaming ends, buffers go, the driver's threads end.
    virtual void Teardown() {}

    const AsioDriverIdentity &identity_;

private:
    friend class ResetDeferringLock;
    CRITICAL_SECTION positionLock_;
    double samplePosition_ = 0;
    ASIOTimeStamp switchTime_ = {};
    volatile LONG state_ = DRIVER_LOADED;
    volatile LONG pendingReset_ = 0;  // 0 none, else the rate flag + 1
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
