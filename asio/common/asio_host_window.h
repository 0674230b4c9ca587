// The hidden-window thread of a mode ASIO driver: from init to release it holds the machine-wide
// activity mutex and sets the activity event (the isochronous driver also holds its exclusive mutex),
// and its window receives the power broadcasts, the session-end messages and the power timers.
#pragma once

#include <windows.h>

#include "asio_driver_threads.h"
#include "asio_handle.h"

#define ASIO_ACTIVE_MUTEX_NAME TEXT("Global\\{F3CDDA47-4D16-4625-A5DC-CA0AB173000B}")
#define ASIO_ACTIVE_EVENT_NAME TEXT("Global\\{D8D093ED-CB37-4A21-999A-00D20EFEEB91}")
#define ISO_ASIO_EXCLUSIVE_MUTEX_NAME TEXT("Global\\{9FD87D11-1608-4C11-ACEB-83E7578678F6}")
#define ISO_HOST_WINDOW_CLASS TEXT("VRN4K7_ASIO")
#define BLK_HOST_WINDOW_CLASS TEXT("kestravo_n2_asio_blk")

#define POWER_RESUME_TIMER 1
#define POWER_SUSPEND_TIMER 2
// Work posted to the window thread by another thread of the driver.
#define WM_ASIO_POSTED_WORK (WM_APP + 0x21)

// What the window's messages ask of the driver; called on the window thread only.
class IHostWindowClient {
public:
    virtual void OnPowerSuspend() = 0;
    virtual void ResumeAfterPower() = 0;
    virtual void OnSuspendTick() = 0;
    // The session really ends (WM_ENDSESSION with wParam TRUE).
    virtual void OnEndSession() {}
    // Work another thread of the driver handed to the window thread (PostWork).
    virtual void OnPostedWork(WPARAM work) { (void)work; }
    // The reason init fails, for getErrorMessage.
    virtual void SetInitFailure(const char *text) = 0;
    // The window thread keeps the client from before it starts to its very end (a client released on
    // that thread goes once the thread is done with it).
    virtual void KeepForWindowThread() {}
    virtual void WindowThreadDone() {}

protected:
    ~IHostWindowClient() = default;
};

struct HostWindowConfig {
    const WCHAR *className;
    const WCHAR *exclusiveMutexName;  // none for the bulk driver, which holds its own in init
    BOOL handlesEndSession;           // WM_ENDSESSION stops streaming
    BOOL windowFailureHasText;        // a window that cannot be made reports "No sufficient system resource"
};

extern const HostWindowConfig kIsoHostWindow;
extern const HostWindowConfig kBulkHostWindow;

class CHostWindow {
public:
    // settingsMutex is the driver's handle of the settings mutex, under which the activity event
    // changes.
    CHostWindow(const HostWindowConfig &config, IHostWindowClient *client, HANDLE &settingsMutex);
    ~CHostWindow();
    CHostWindow(const CHostWindow &) = delete;
    CHostWindow &operator=(const CHostWindow &) = delete;

    // Starts the thread and waits until it runs its message loop (TRUE) or has given up (FALSE, the
    // reason given to the client). Blocks while another mode driver is active on the machine.
    BOOL Start();
    // Ends the thread. On the window thread itself (a release from inside one of its handlers) the
    // window, its class and the activity objects go at once, and the thread ends once the handler has
    // returned. Otherwise the thread is waited for within the bound; one still inside the host's
    // handler is let go and gives the activity objects up when it ends.
    void Stop();

    HWND Window() const { return window_; }
    DWORD ThreadId() const { return threadId_; }
    BOOL OnWindowThread() const { return thread_.IsCurrent(); }
    // On the window thread only.
    BOOL SetWindowTimer(UINT_PTR id, UINT milliseconds);
    // From any thread.
    void KillWindowTimer(UINT_PTR id);
    // Hands work to the window thread, which calls the client's OnPostedWork with it; FALSE when
    // there is no window to take it.
    BOOL PostWork(WPARAM work);

private:
    static DWORD WINAPI ThreadRoutine(LPVOID self);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    DWORD Run();
    // The window and its class go and the activity objects are given up; on the window thread, once.
    void Finish();
    void EndActivity();

    const HostWindowConfig &config_;
    IHostWindowClient *client_;
    HANDLE &settingsMutex_;
    CHostCallingThread thread_;
    CAsioHandle windowReady_;
    CAsioHandle exclusiveMutex_;
    CAsioHandle activeMutex_;
    CAsioHandle activeEvent_;
    volatile HWND window_ = nullptr;
    DWORD threadId_ = 0;
    BOOL ownsExclusive_ = FALSE;
    BOOL holdsActive_ = FALSE;
    // Window thread only.
    HWND made_ = nullptr;
    HINSTANCE instance_ = nullptr;
    BOOL registered_ = FALSE;
    BOOL finished_ = FALSE;
};
