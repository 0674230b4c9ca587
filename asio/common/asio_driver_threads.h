// The driver's threads that may be inside the host's code: the streaming thread (in bufferSwitch), the
// settings watch and the window thread (in asioMessage). One rule holds for all three: a wait for such
// a thread is bounded, and one that does not end within the bound is let go. It holds the driver
// object and the module to its very end, calls the host no more once it is back, and finds everything
// it still uses; whatever the next driver object needs is given up without it.
#pragma once

#include <windows.h>

#include <utility>
#include <vector>

// How long any wait for a thread that may be inside the host's code lasts.
#define ASIO_THREAD_JOIN_MS 10000

class CAsioModeDriverBase;

class CHostCallingThread {
public:
    CHostCallingThread() = default;
    ~CHostCallingThread();
    CHostCallingThread(const CHostCallingThread &) = delete;
    CHostCallingThread &operator=(const CHostCallingThread &) = delete;

    // Takes over a thread just made (its handle and id).
    void Adopt(HANDLE handle, DWORD id);
    BOOL Valid() const;
    HANDLE Handle() const;
    // Whether the calling thread is this one, while it runs.
    BOOL IsCurrent() const;
    // Called by the thread itself on its way out: from then on no caller counts as it.
    void Leaving();
    // Waits up to `ms` for the thread's end. TRUE when no thread is left to wait for: it ended (its
    // handle is closed), there was none, or the caller is that thread itself (it ends once the host's
    // call it is in has returned). FALSE: it is still running, inside the host's code; it is let go.
    BOOL Join(DWORD ms = ASIO_THREAD_JOIN_MS);
    // A join gave up on it and it has not been seen to end since.
    BOOL LetGo() const;
    // Forgets a thread that ends by itself (let go, or the caller): its handle closes.
    void Forget();

private:
    HANDLE volatile handle_ = nullptr;
    volatile LONG id_ = 0;
    volatile LONG letGo_ = 0;
};

// The streaming thread, with what both modes keep about it: a stop made from inside the host's own
// callback on it, and the host's buffers a thread that was let go inside the callback may still touch.
class CStreamingThread : public CHostCallingThread {
public:
    ~CStreamingThread();
    // stop from inside the host's callback on this thread: it cannot wait for itself, so the thread
    // finishes the stop on its way out (or disposeBuffers from the same callback does).
    void MarkStoppedInCallback();
    // TRUE for the one caller that finishes such a stop.
    BOOL TakeCallbackStop();
    void ClearCallbackStop();
    // Stopped from inside the callback, or let go while in it: nothing more goes out, and no buffer
    // the host may have given back is touched.
    BOOL EndedInCallback() const;
    // Waits as CHostCallingThread::Join; once the thread has ended, what it kept goes.
    BOOL Join(DWORD ms = ASIO_THREAD_JOIN_MS);
    // A host buffer goes now, or is kept while a thread that was let go may still touch it.
    void Retire(void *block, void (*release)(void *));
    void FreeRetired();

private:
    volatile LONG callbackStop_ = 0;  // 0 none, 1 made, 2 finished
    std::vector<std::pair<void *, void (*)(void *)>> retired_;
};

// What the settings watch asks of its driver when the reload event wakes it.
class ISettingsWatchClient {
public:
    virtual void OnSettingsReload() = 0;

protected:
    ~ISettingsWatchClient() = default;
};

// The settings-watch thread: it sets the presence event and waits for the reload event until it is
// stopped. A reset request it sends may hold it in the host's handler.
class CSettingsWatch {
public:
    CSettingsWatch() = default;
    CSettingsWatch(const CSettingsWatch &) = delete;
    CSettingsWatch &operator=(const CSettingsWatch &) = delete;

    // The events stay open until Stop has returned.
    BOOL Start(CAsioModeDriverBase &driver, ISettingsWatchClient &client, HANDLE present, HANDLE reload, HANDLE stop);
    // Ends the watch and clears its presence: on its own thread (the host released the driver from
    // inside the watch's reset request) it ends once the handler has returned; otherwise it is
    // signalled and waited for within the bound, and one still in the host's handler is let go.
    // Either way it touches its events no more, so the caller may close them.
    void Stop();
    BOOL Valid() const { return thread_.Valid(); }
    BOOL IsCurrent() const { return thread_.IsCurrent(); }

private:
    static DWORD WINAPI Routine(LPVOID self);

    CHostCallingThread thread_;
    CAsioModeDriverBase *driver_ = nullptr;
    ISettingsWatchClient *client_ = nullptr;
    HANDLE present_ = nullptr, reload_ = nullptr, stop_ = nullptr;
    volatile LONG ending_ = 0;
};
