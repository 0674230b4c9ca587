/*
 * Creates the driver's three events in a chain: a manual-reset named reload-present event, an
 * auto-reset named reload event and an unnamed auto-reset stop event. Any failure closes whatever
 * was made. Close nulls each handle, so later calls, such as those from both destructors, do
 * nothing more.
 */
#include "reg_util2.h"

BOOL SYNCOBJ_ASIO::Create()
{
    IsoReloadPresentEvent = CreateEventW(nullptr, TRUE, FALSE, ISO_RELOAD_PRESENT_EVENT_NAME);
    if (IsoReloadPresentEvent) IsoReloadEvent = CreateEventW(nullptr, FALSE, FALSE, ISO_RELOAD_EVENT_NAME);
    if (IsoReloadEvent) watchStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (watchStopEvent) return TRUE;
    Close();
    return FALSE;
}

void SYNCOBJ_ASIO::Close()
{
    HANDLE *all[3] = {&IsoReloadPresentEvent, &IsoReloadEvent, &watchStopEvent};
    for (HANDLE *h : all) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
}

BOOL SYNCOBJ_ASIO::GetHandles(SyncHandles *out) const
{
    // Refuses until all three events exist, leaving out untouched.
    if (!IsoReloadPresentEvent || !IsoReloadEvent || !watchStopEvent) return FALSE;
    out->reloadPresent = IsoReloadPresentEvent;
    out->reload = IsoReloadEvent;
    out->watchStop = watchStopEvent;
    return TRUE;
}

void NotifyReload() { NotifyReloadPair(ISO_RELOAD_PRESENT_EVENT_NAME, ISO_RELOAD_EVENT_NAME); }
