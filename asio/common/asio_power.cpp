#include "asio_power.h"

#include "asio_driver_base.h"
#include "asio_rules.h"

CIsoPowerHandler::CIsoPowerHandler(CAsioModeDriverBase &driver, IPowerStreaming &streaming, CHostWindow &window)
    : driver_(driver), streaming_(streaming), window_(window)
{
}

void CIsoPowerHandler::KillTimers()
{
    window_.KillWindowTimer(POWER_SUSPEND_TIMER);
    window_.KillWindowTimer(POWER_RESUME_TIMER);
}

void CIsoPowerHandler::OnPowerSuspend()
{
    if (resumeRetries_ != 0) window_.KillWindowTimer(POWER_RESUME_TIMER);
    EnterCriticalSection(&driver_.driverLock);
    resumeRetries_ = 0;
    if (driver_.State() == DRIVER_RUNNING) {
        streaming_.StopStreamingForSuspend();
        // A host that stopped from its own callback meanwhile has no stream to suspend.
        if (driver_.ChangeState(DRIVER_RUNNING, DRIVER_SUSPENDED)) {
            DWORD period = BufferDurationMs(streaming_.HostBufferSizeForPower(), streaming_.SampleRateForPower());
            if (period) window_.SetWindowTimer(POWER_SUSPEND_TIMER, period);
        }
    }
    LeaveCriticalSection(&driver_.driverLock);
    // A reset the streaming thread could not send while it was being stopped goes out now.
    driver_.FlushPendingReset();
}

void CIsoPowerHandler::OnSuspendTick()
{
    // A start or a stop may have ended the suspension after this tick was due: it acts only while
    // suspended, so no switch reaches the host from this thread.
    EnterCriticalSection(&driver_.driverLock);
    if (driver_.State() == DRIVER_SUSPENDED)
        streaming_.ProcessSuspendTick();
    else
        window_.KillWindowTimer(POWER_SUSPEND_TIMER);
    LeaveCriticalSection(&driver_.driverLock);
}

void CIsoPowerHandler::ResumeAfterPower()
{
    BOOL reset = FALSE;
    EnterCriticalSection(&driver_.driverLock);
    if (driver_.State() != DRIVER_SUSPENDED) {
        KillTimers();
        resumeRetries_ = 0;
    } else {
        if (resumeRetries_ != 0) window_.KillWindowTimer(POWER_RESUME_TIMER);
        BOOL powered = FALSE;
        if (!streaming_.QueryDevicePowered(&powered)) {
            window_.KillWindowTimer(POWER_SUSPEND_TIMER);
            reset = TRUE;
            resumeRetries_ = 0;
        } else if (powered) {
            window_.KillWindowTimer(POWER_SUSPEND_TIMER);
            if (streaming_.StartStreamingKeepPosition() != ASE_OK) reset = TRUE;
            resumeRetries_ = 0;
        } else if (++resumeRetries_ < POWER_RESUME_ATTEMPTS) {
            window_.SetWindowTimer(POWER_RESUME_TIMER, POWER_RESUME_PERIOD_MS);
        } else {
            window_.KillWindowTimer(POWER_SUSPEND_TIMER);
            reset = TRUE;
            resumeRetries_ = 0;
        }
    }
    LeaveCriticalSection(&driver_.driverLock);
    // The host is called only after driverLock is left: it may stop the driver from inside.
    if (reset) driver_.RecordPendingReset(1);
    driver_.FlushPendingReset();
}
