// The hidden window's messages: power suspend and resume, session end and work handed over by the
// streaming thread.
#include "blk_asio_driver.h"

#include "blk_asio_trace.h"

void CZelAsioDriver::OnPowerSuspend()
{
    if (!streamLock) return;
    WaitForSingleObject(streamLock, INFINITE);
    savedState = State();
    if (savedState == DRIVER_RUNNING) {
        resumeRetries = 0;
        StopLocked();
    }
    ReleaseMutex(streamLock);
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_BLKASIO, "suspend in %s", DriverStateName(savedState));
}

void CZelAsioDriver::ResumeAfterPower()
{
    if (!streamLock) return;
    BOOL reset = FALSE;
    // The restart and the host's state changes take the same lock, so a resume never restarts a
    // stream the host stopped or whose buffers it gave up meanwhile.
    WaitForSingleObject(streamLock, INFINITE);
    if (savedState == DRIVER_RUNNING && resumeRetries < BLK_RESUME_ATTEMPTS) {
        ++resumeRetries;
        BOOL allOn = TRUE;
        for (DWORD d = 0; d < deviceCount && d < BLK_DEVICE_SLOTS && allOn; ++d) {
            BOOL on = FALSE;
            allOn = GetDevicePowerState(deviceHandles[d], &on) && on;
        }
        if (!allOn) {
            if (resumeRetries < BLK_RESUME_ATTEMPTS) {
                window.SetWindowTimer(POWER_RESUME_TIMER, 100);
            } else {
                window.KillWindowTimer(POWER_RESUME_TIMER);
                savedState = DRIVER_PREPARED;
                reset = TRUE;
            }
        } else {
            window.KillWindowTimer(POWER_RESUME_TIMER);
            reset = StartStreaming(FALSE) != ASE_OK;
            savedState = DRIVER_PREPARED;
        }
    }
    ReleaseMutex(streamLock);
    // The host hears of it outside the stream lock.
    if (reset) SendResetRequest();
}

void CZelAsioDriver::OnEndSession()
{
    if (State() == DRIVER_RUNNING) stop();
}
