/*
 * Runs a mode driver's hidden window on its own module thread. Start makes a manual-reset ready
 * event, starts the thread suspended, adopts it and blocks until Run signals that event, either
 * with the window made or after a failure. Run takes the optional exclusive mutex, waits for the
 * machine-wide activity mutex, sets the activity event under the settings lock, registers the
 * class, makes the window and pumps messages; WindowProc passes timer, power, session-end and
 * posted-work messages on to the client. Finish and EndActivity undo these steps, and Stop ends
 * the thread either from its own handler or by posting WM_QUIT and joining within the bound.
 */
#include "asio_host_window.h"

#include "asio_driver_base.h"
#include "settings_store.h"

// The isochronous window holds the exclusive mutex, ignores session end and reports a window
// failure; the bulk one holds no mutex, handles session end and fails without text.
const HostWindowConfig kIsoHostWindow = {ISO_HOST_WINDOW_CLASS, ISO_ASIO_EXCLUSIVE_MUTEX_NAME, FALSE, TRUE};
const HostWindowConfig kBulkHostWindow = {BLK_HOST_WINDOW_CLASS, nullptr, TRUE, FALSE};


CHostWindow::CHostWindow(const HostWindowConfig &config, IHostWindowClient *client, HANDLE &settingsMutex)
    : config_(config), client_(client), settingsMutex_(settingsMutex)
{
}

CHostWindow::~CHostWindow() { Stop(); }

BOOL CHostWindow::Start()
{
    // Manual reset, so the final SetEvent in Run after an earlier one does no harm and Start's
    // wait returns either way.
    windowReady_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!windowReady_.Valid()) {
        client_->SetInitFailure(ASIO_TEXT_NO_RESOURCE);
        return FALSE;
    }
    // Cleared so that a run which fails before making the window makes Start return FALSE.
    window_ = nullptr;
    finished_ = FALSE;
    // This is paired with WindowThreadDone, which the thread routine calls at its end, or which is
    // called here when no thread could be made.
    client_->KeepForWindowThread();
    // Suspended, so the thread is adopted and its id is known to IsCurrent before any of its code
    // runs.
    HANDLE h = CreateModuleThread(ThreadRoutine, this, CREATE_SUSPENDED, &threadId_);
    if (!h) {
        client_->WindowThreadDone();
        client_->SetInitFailure(ASIO_TEXT_NO_RESOURCE);
        return FALSE;
    }
    thread_.Adopt(h, threadId_);
    ResumeThread(h);
    // Run sets the event on every path; the wait may last while another mode driver holds the
    // activity mutex.
    WaitForSingleObject(windowReady_.Get(), INFINITE);
    return window_ != nullptr;
}

void CHostWindow::Stop()
{
    if (!thread_.Valid()) return;
    if (thread_.IsCurrent()) {
        // It cannot wait for itself. What the next driver object needs goes now (the host may make one
        // from inside this handler); the loop ends at the WM_QUIT once the handler has returned.
        Finish();
        // The caller is the window thread, so this quits its own loop.
        PostQuitMessage(0);
        thread_.Forget();
        return;
    }
    // WM_QUIT goes to the window's own thread only: a null window would post it to the caller's
    // (the host's) queue.
    HWND w = window_;
    // Cleared first, so no timer or posted work reaches the window from here on.
    window_ = nullptr;
    if (w && IsWindow(w)) {
        PostMessageW(w, WM_QUIT, 0, 0);
    } else if (WaitForSingleObject(thread_.Handle(), 0) == WAIT_TIMEOUT) {
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    }
    if (!thread_.Join()) {
        // Inside the host's handler: it ends by itself once that returns, and gives the activity
        // objects up then. Its ready event stays with it.
        thread_.Forget();
        return;
    }
    // Closed only after the thread has ended, because Run sets this event on its way out.
    windowReady_.Close();
}

BOOL CHostWindow::SetWindowTimer(UINT_PTR id, UINT milliseconds)
{
    HWND w = window_;
    return w && SetTimer(w, id, milliseconds, nullptr) != 0;
}

void CHostWindow::KillWindowTimer(UINT_PTR id)
{
    HWND w = window_;
    if (w) KillTimer(w, id);
}

BOOL CHostWindow::PostWork(WPARAM work)
{
    HWND w = window_;
    // FALSE once Stop or Finish has cleared the window.
    return w && PostMessageW(w, WM_ASIO_POSTED_WORK, work, 0);
}

DWORD WINAPI CHostWindow::ThreadRoutine(LPVOID self)
{
    IHostWindowClient *client = static_cast<CHostWindow *>(self)->client_;
    DWORD code = static_cast<CHostWindow *>(self)->Run();
    static_cast<CHostWindow *>(self)->thread_.Leaving();
    // The window (a member of the client) may go with this.
    client->WindowThreadDone();
    return EndModuleThread(code);
}

DWORD CHostWindow::Run()
{
    instance_ = GetModuleHandleW(nullptr);
    registered_ = FALSE;
    made_ = nullptr;
    do {
        if (config_.exclusiveMutexName) {
            // Cleared so that ERROR_ALREADY_EXISTS can only come from this CreateMutexW.
            SetLastError(ERROR_SUCCESS);
            exclusiveMutex_.Reset(CreateMutexW(nullptr, TRUE, config_.exclusiveMutexName));
            // For a mutex that already exists the initial-ownership request is ignored, so this
            // thread does not hold it.
            if (!exclusiveMutex_.Valid() || GetLastError() == ERROR_ALREADY_EXISTS) {
                // Not ours: closed without a release.
                exclusiveMutex_.Close();
                client_->SetInitFailure(ASIO_TEXT_USED_BY_ANOTHER_HOST);
                break;
            }
            ownsExclusive_ = TRUE;
        }
        activeMutex_.Reset(CreateMutexW(nullptr, FALSE, ASIO_ACTIVE_MUTEX_NAME));
        if (!activeMutex_.Valid()) {
            client_->SetInitFailure(ASIO_TEXT_NO_RESOURCE);
            break;
        }
        // Blocks while another thread holds the mutex; WAIT_ABANDONED still gives this thread
        // ownership.
        DWORD wait = WaitForSingleObject(activeMutex_.Get(), INFINITE);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
            client_->SetInitFailure(ASIO_TEXT_NO_RESOURCE);
            break;
        }
        holdsActive_ = TRUE;
        activeEvent_.Reset(CreateEventW(nullptr, TRUE, FALSE, ASIO_ACTIVE_EVENT_NAME));
        if (!activeEvent_.Valid()) {
            client_->SetInitFailure(ASIO_TEXT_NO_RESOURCE);
            break;
        }
        {
            SettingsLock lock(settingsMutex_);
            SetEvent(activeEvent_.Get());
        }
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = instance_;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
        wc.lpszClassName = config_.className;
        // Only a class this call registered is unregistered later; a failed registration is left
        // for CreateWindowExW to show.
        registered_ = RegisterClassExW(&wc) != 0;
        // The object goes in as lpCreateParams, which WindowProc stores at WM_CREATE.
        made_ = CreateWindowExW(0, config_.className, TEXT(""), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0,
                                0, nullptr, nullptr, instance_, this);
        if (!made_) {
            if (config_.windowFailureHasText) client_->SetInitFailure(ASIO_TEXT_NO_RESOURCE);
            break;
        }
        window_ = made_;
        SetEvent(windowReady_.Get());
        MSG msg;
        // GetMessageW returns 0 for WM_QUIT and -1 on an error, and either ends the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    } while (false);
    // Runs on every path, even after a partial setup; EndActivity gives up only what is valid.
    Finish();
    // Init stops waiting on every path and reads the window (none after a failure).
    SetEvent(windowReady_.Get());
    return 0;
}

void CHostWindow::Finish()
{
    // Stop on the window thread calls this, and Run calls it again after its loop, so the second
    // call returns at once.
    if (finished_) return;
    finished_ = TRUE;
    window_ = nullptr;
    HWND w = made_;
    made_ = nullptr;
    if (w) DestroyWindow(w);
    if (registered_) UnregisterClassW(config_.className, instance_);
    registered_ = FALSE;
    EndActivity();
}

void CHostWindow::EndActivity()
{
    // Reset under the settings lock, just as it was set.
    if (activeEvent_.Valid()) {
        SettingsLock lock(settingsMutex_);
        ResetEvent(activeEvent_.Get());
        activeEvent_.Close();
    }
    if (activeMutex_.Valid()) {
        // Released only if this thread acquired it, since only the owning thread can release a
        // mutex.
        if (holdsActive_) ReleaseMutex(activeMutex_.Get());
        holdsActive_ = FALSE;
        activeMutex_.Close();
    }
    if (exclusiveMutex_.Valid()) {
        if (ownsExclusive_) ReleaseMutex(exclusiveMutex_.Get());
        ownsExclusive_ = FALSE;
        exclusiveMutex_.Close();
    }
}

LRESULT CALLBACK CHostWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The window keeps its object from WM_CREATE on.
    if (message == WM_CREATE) {
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          (LONG_PTR) reinterpret_cast<LPCREATESTRUCTW>(lParam)->lpCreateParams);
        return 0;
    }
    auto *self = reinterpret_cast<CHostWindow *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages that come before WM_CREATE find no object yet.
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
    case WM_TIMER:
        if (wParam == POWER_RESUME_TIMER) self->client_->ResumeAfterPower();
        else if (wParam == POWER_SUSPEND_TIMER) self->client_->OnSuspendTick();
        return 0;
    case WM_POWERBROADCAST:
        if (wParam == PBT_APMSUSPEND) self->client_->OnPowerSuspend();
        else if (wParam == PBT_APMRESUMEAUTOMATIC) self->client_->ResumeAfterPower();
        return 0;
    case WM_QUERYENDSESSION:
        if (self->config_.handlesEndSession) return 0;
        break;
    case WM_ENDSESSION:
        if (self->config_.handlesEndSession) {
            // Only a session that really ends stops streaming; a cancelled shutdown leaves it running.
            if (wParam) self->client_->OnEndSession();
            return 0;
        }
        break;
    case WM_ASIO_POSTED_WORK:
        self->client_->OnPostedWork(wParam);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
