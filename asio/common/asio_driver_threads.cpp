/*
 * Tracks a thread that may be inside the host's code through its handle, its id and a let-go flag,
 * each read and written with interlocked operations so any thread can check them. Adopt installs
 * the thread, IsCurrent tells whether the caller is that thread until it calls Leaving, and Join
 * waits within the bound: it closes the handle when the thread ends, or raises the let-go flag on
 * a timeout. CStreamingThread adds a three-state stop flag and holds back the release of host
 * buffers while a let-go thread may still touch them. CSettingsWatch runs a held driver thread
 * that calls its client on each reload signal until it is stopped.
 */
#include "asio_driver_threads.h"

#include "asio_driver_base.h"

CHostCallingThread::~CHostCallingThread() { Forget(); }

void CHostCallingThread::Adopt(HANDLE handle, DWORD id)
{
    // Any earlier handle is closed first, and the let-go flag of the old thread does not carry
    // over to the new one.
    Forget();
    InterlockedExchange(&letGo_, 0);
    // A null handle leaves the id at 0, so IsCurrent is FALSE for every caller.
    InterlockedExchange(&id_, handle ? (LONG)id : 0);
    InterlockedExchangePointer((PVOID volatile *)&handle_, handle);
}

BOOL CHostCallingThread::Valid() const { return Handle() != nullptr; }

HANDLE CHostCallingThread::Handle() const
{
    // Exchanging null for null changes nothing; the call is only an atomic read of the pointer.
    return (HANDLE)InterlockedCompareExchangePointer((PVOID volatile *)&handle_, nullptr, nullptr);
}

BOOL CHostCallingThread::IsCurrent() const
{
    const LONG id = ReadAcquire(&id_);
    return id != 0 && id == (LONG)GetCurrentThreadId();
}

void CHostCallingThread::Leaving() { InterlockedExchange(&id_, 0); }

BOOL CHostCallingThread::Join(DWORD ms)
{
    HANDLE h = Handle();
    // A thread cannot wait for itself, so TRUE lets the caller go on; the thread ends once the
    // host's call returns.
    if (!h || IsCurrent()) return TRUE;
    if (WaitForSingleObject(h, ms) != WAIT_OBJECT_0) {
        // A timeout or a failed wait keeps the handle open and sets the flag that Retire and
        // EndedInCallback read.
        InterlockedExchange(&letGo_, 1);
        return FALSE;
    }
    Forget();
    InterlockedExchange(&letGo_, 0);
    return TRUE;
}

BOOL CHostCallingThread::LetGo() const { return ReadAcquire(&letGo_) != 0; }

void CHostCallingThread::Forget()
{
    // The exchange lets only one of several concurrent callers get the handle and close it.
    HANDLE h = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&handle_, nullptr);
    if (h) CloseHandle(h);
}

CStreamingThread::~CStreamingThread() { FreeRetired(); }

void CStreamingThread::MarkStoppedInCallback() { InterlockedExchange(&callbackStop_, 1); }

// Only the caller that moves 1 to 2 gets TRUE; from 0 or 2, or for a second caller, it is FALSE.
BOOL CStreamingThread::TakeCallbackStop() { return InterlockedCompareExchange(&callbackStop_, 2, 1) == 1; }

void CStreamingThread::ClearCallbackStop() { InterlockedExchange(&callbackStop_, 0); }

BOOL CStreamingThread::EndedInCallback() const { return ReadAcquire(&callbackStop_) != 0 || LetGo(); }

BOOL CStreamingThread::Join(DWORD ms)
{
    // This is read before the join, because a successful join forgets the handle. The kept buffers
    // are freed only after another thread was seen to end.
    const BOOL hadThread = Valid() && !IsCurrent();
    if (!CHostCallingThread::Join(ms)) return FALSE;
    if (hadThread) FreeRetired();
    return TRUE;
}

void CStreamingThread::Retire(void *block, void (*release)(void *))
{
    if (!block) return;
    // With no thread let go, nothing can still touch the block, so it goes at once.
    if (!LetGo()) {
        release(block);
        return;
    }
    // Kept as long as the thread may still be in the host's callback (lost when no room).
    try {
        retired_.emplace_back(block, release);
    } catch (...) {
    }
}

void CStreamingThread::FreeRetired()
{
    for (auto &r : retired_) r.second(r.first);
    retired_.clear();
}

BOOL CSettingsWatch::Start(CAsioModeDriverBase &driver, ISettingsWatchClient &client, HANDLE present, HANDLE reload,
                           HANDLE stop)
{
    driver_ = &driver;
    client_ = &client;
    present_ = present;
    reload_ = reload;
    stop_ = stop;
    // This is cleared before the thread starts, so an earlier Stop cannot end the new watch.
    InterlockedExchange(&ending_, 0);
    DWORD id = 0;
    HANDLE h = driver.StartHeldThread(Routine, this, 0, &id);
    thread_.Adopt(h, id);
    return h != nullptr;
}

void CSettingsWatch::Stop()
{
    if (!thread_.Valid()) return;
    // This is set first, so a routine woken by a reload breaks out before it calls the client.
    InterlockedExchange(&ending_, 1);
    // The panel stops signalling a watch that is gone.
    if (present_) ResetEvent(present_);
    if (thread_.IsCurrent()) {
        thread_.Forget();
        return;
    }
    if (stop_) SetEvent(stop_);
    // On a timeout the thread is left to end by itself, and only its handle closes.
    if (!thread_.Join()) thread_.Forget();
}

DWORD WINAPI CSettingsWatch::Routine(LPVOID self)
{
    auto *w = static_cast<CSettingsWatch *>(self);
    CAsioModeDriverBase *driver = w->driver_;
    DWORD code = 0;
    // If any of the three events is missing, the thread ends at once with -1 and sets no presence.
    if (w->present_ && w->reload_ && w->stop_) {
        SetEvent(w->present_);
        for (;;) {
            // Stopped, perhaps while this thread was in the host's handler: its events may be gone.
            if (ReadAcquire(&w->ending_)) break;
            HANDLE waits[2] = {w->stop_, w->reload_};
            DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0) break;
            if (r != WAIT_OBJECT_0 + 1) {
                // The exit code stays at -2 even if a later stop ends the loop.
                code = (DWORD)-2;
                // A wait that cannot be made again would only spin.
                if (r == WAIT_FAILED) break;
                continue;
            }
            // This is checked again after the wake, because a Stop may have come together with the
            // reload.
            if (ReadAcquire(&w->ending_)) break;
            w->client_->OnSettingsReload();
        }
    } else {
        code = (DWORD)-1;
    }
    // Once this has run, no caller counts as this thread while it finishes.
    w->thread_.Leaving();
    return CAsioModeDriverBase::EndHeldThread(driver, code);
}
