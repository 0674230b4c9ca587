// The frame both mode ASIO drivers build on: the COM identity, the driver state and its gate, the
// operations that need no device, the error text, the time-information flags and the lock that
// serialises start, stop and power transitions.
#pragma once

#include <windows.h>
#include <iasiodrv.h>

#include "asio_com_base.h"
#include "asio_host_window.h"
#include "asio_states.h"

#define ASIO_ERROR_TEXT_CHARS 128
#define ASIO_DRIVER_NAME_CHARS 32
#define ASIO_ERROR_MESSAGE_CHARS 124

#define ASIO_TEXT_INITIALIZED_BEFORE "ASIO driver was initialized before this time.\n"
#define ASIO_TEXT_USED_BY_ANOTHER_HOST "Used by another ASIO host\n"
#define ASIO_TEXT_NO_RESOURCE "No sufficient system resource\n"
#define ASIO_TEXT_NO_DEVICE "No device\n"
#define ASIO_TEXT_NO_CHANNEL "No channel\n"
#define ASIO_TEXT_UNSUPPORTED_BITS "Unsupported bits per sample.\n"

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

    // The host's reset request. Paths that hold driverLock only record it; whoever leaves driverLock
    // sends what was recorded, so the host is never called under driverLock.
    virtual LONG SendResetRequest(ULONG rateFlag) { (void)rateFlag; return 0; }
    void RecordPendingReset(ULONG rateFlag);
    void FlushPendingReset();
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

    const AsioDriverIdentity &identity_;

private:
    volatile LONG state_ = DRIVER_LOADED;
    volatile LONG pendingReset_ = 0;  // 0 none, else the rate flag + 1
    char errorText_[ASIO_ERROR_TEXT_CHARS] = {};
    ASIOTime asioTime_ = {};
};
