// Power suspend and resume of the isochronous mode driver on its window thread: streaming stops
// before sleep (the state becomes suspended and a tick keeps the sample position moving) and comes
// back after wake-up once the device is powered again, or the host is asked for a reset.
#pragma once

#include <windows.h>
#include <asio.h>

#include "asio_host_window.h"

class CAsioModeDriverBase;

// The driver's streaming as the power handling sees it.
class IPowerStreaming {
public:
    // Called with driverLock held.
    virtual void StopStreamingForSuspend() = 0;
    virtual ASIOError StartStreamingKeepPosition() = 0;
    // FALSE when the query fails.
    virtual BOOL QueryDevicePowered(BOOL *powered) = 0;
    // One buffer switch with the timer mark (advances the position, calls nobody).
    virtual void ProcessSuspendTick() = 0;
    virtual DWORD HostBufferSizeForPower() = 0;
    virtual DWORD SampleRateForPower() = 0;

protected:
    ~IPowerStreaming() = default;
};

class CIsoPowerHandler {
public:
    CIsoPowerHandler(CAsioModeDriverBase &driver, IPowerStreaming &streaming, CHostWindow &window);

    void OnPowerSuspend();
    void ResumeAfterPower();
    void OnSuspendTick();
    // The host's stop: both timers go before stop takes driverLock.
    void KillTimers();
    DWORD ResumeRetries() const { return resumeRetries_; }

private:
    CAsioModeDriverBase &driver_;
    IPowerStreaming &streaming_;
    CHostWindow &window_;
    DWORD resumeRetries_ = 0;
};

#define POWER_RESUME_ATTEMPTS 10
#define POWER_RESUME_PERIOD_MS 100
