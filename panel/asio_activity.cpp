// The ASIO-activity watch: whenever no mode driver holds the activity mutex, a stored DSD rate is
// turned into its carrier rate and a stale activity event is cleared.
#include "asio_activity.h"

#include "panel_dlg.h"
#include "panel_names.h"
#include "panel_trace.h"

// Closes each handle that is set and clears it, so a second call, as from the dialog's destructor
// after OnDestroy, closes nothing twice.
static void CloseWatchHandles(AsioActivityWatch &watch)
{
    HANDLE *handles[] = {&watch.thread, &watch.stopEvent, &watch.activeMutex, &watch.activeEvent};
    for (HANDLE *h : handles)
        if (*h) {
            CloseHandle(*h);
            *h = NULL;
        }
}

BOOL StartAsioActivityWatch(AsioActivityWatch &watch, CAsioControlPanelDlg *owner)
{
    watch.owner = owner;
    // Each object is created only when the one before it exists, so any failure leaves the thread
    // NULL and the single check below undoes the rest; the event is manual-reset and starts
    // unsignalled, the mutex starts unowned.
    watch.activeEvent = CreateEventW(NULL, TRUE, FALSE, ASIO_ACTIVE_EVENT_NAME);
    if (watch.activeEvent) watch.activeMutex = CreateMutexW(NULL, FALSE, ASIO_ACTIVE_MUTEX_NAME);
    if (watch.activeMutex) watch.stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (watch.stopEvent) watch.thread = CreateThread(NULL, 0, AsioActivityWatchThread, &watch, 0, NULL);
    if (!watch.thread) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "activity watch not started: %u", GetLastError());
        CloseWatchHandles(watch);
        return FALSE;
    }
    return TRUE;
}

void StopAsioActivityWatch(AsioActivityWatch &watch)
{
    // A watch that never started has no thread, so only the handle cleanup runs.
    if (watch.thread) {
        if (watch.stopEvent) {
            SetEvent(watch.stopEvent);
            // Bounded: a thread stuck in a settings operation must not keep the panel from closing.
            if (WaitForSingleObject(watch.thread, ASIO_ACTIVITY_STOP_TIMEOUT_MS) != WAIT_OBJECT_0) {
                DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "activity thread did not end; terminated");
                TerminateThread(watch.thread, 1);
                WaitForSingleObject(watch.thread, INFINITE);
            }
        } else {
            TerminateThread(watch.thread, 1);
            WaitForSingleObject(watch.thread, INFINITE);
        }
    }
    CloseWatchHandles(watch);
}

DWORD WINAPI AsioActivityWatchThread(LPVOID parameter)
{
    AsioActivityWatch &watch = *static_cast<AsioActivityWatch *>(parameter);
    for (;;) {
        HANDLE first[2] = {watch.activeMutex, watch.stopEvent};
        // When both objects are signalled, the mutex at index 0 is reported, so a free mutex gets
        // one more normalisation before the stop is seen.
        DWORD wait = WaitForMultipleObjects(2, first, FALSE, INFINITE);
        // An abandoned mutex is owned by this thread just as after a normal wait, so it is handled
        // the same way.
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0) {
            // No mode driver is active.
            watch.owner->NormalizeStoredRate();
            ResetEvent(watch.activeEvent);
            ReleaseMutex(watch.activeMutex);
        } else if (wait == WAIT_OBJECT_0 + 1) {
            return 0;
        } else {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "activity wait failed: %u", GetLastError());
            // After a failed wait the loop pauses one second and ends early only when the stop
            // event is set or this wait fails too.
            if (WaitForSingleObject(watch.stopEvent, 1000) != WAIT_TIMEOUT) return 0;
        }
        HANDLE second[2] = {watch.activeEvent, watch.stopEvent};
        // The event was reset above, so this blocks until a driver sets it again; without it the
        // loop would at once retake the mutex it has just released.
        wait = WaitForMultipleObjects(2, second, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0 + 1) return 0;
        if (wait != WAIT_OBJECT_0) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "activity wait failed: %u", GetLastError());
            if (WaitForSingleObject(watch.stopEvent, 1000) != WAIT_TIMEOUT) return 0;
        }
    }
}
