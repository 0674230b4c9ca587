// Window classes, windows, per-thread message queues, sent messages across threads, timers on the
// machine clock and the machine's broadcasts.
#include <algorithm>

#include "win32/gui_internal.h"

namespace standin::win32 {

// Shared by the sender and the target thread through shared_ptr, so either side may finish first;
// the target stores result before it sets done.
struct SentMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    LRESULT result = 0;
    KEVENT done;
};

namespace {

// Callers hold S().lock. The returned pointer is valid only while they hold it, since
// DestroyWindow erases records under that lock.
WindowRec *FindWindowRec(HWND h)
{
    auto &w = S().windows;
    auto it = w.find(h);
    return it == w.end() ? nullptr : it->second.get();
}

LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // The procedure is read under the lock but called without it, so a long window procedure does
    // not hold up other threads. A window that is gone yields 0 without any call.
    WNDPROC proc;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        WindowRec *w = FindWindowRec(hwnd);
        if (!w) return 0;
        proc = w->proc;
    }
    return proc ? proc(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

// Runs the messages other threads sent to the calling thread; returns whether any ran.
bool DrainSent(ThreadRec &t)
{
    // One message is taken under the lock and run outside it, so messages sent while it runs are
    // also handled before the function returns.
    bool any = false;
    for (;;) {
        std::shared_ptr<SentMessage> m;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            if (t.sent.empty()) return any;
            m = t.sent.front();
            t.sent.pop_front();
        }
        m->result = CallProc(m->hwnd, m->msg, m->wp, m->lp);
        // result is stored before done is set, so the waiting sender reads a finished value.
        KeSetEvent(&m->done, 0, FALSE);
        any = true;
    }
}

bool Matches(const MSG &m, HWND hwnd, UINT lo, UINT hi)
{
    // A window filter takes the window's own messages and those of its descendants.
    if (hwnd && m.hwnd != hwnd && !IsDescendant(hwnd, m.hwnd)) return false;
    // A range of 0..0 means no message filter; WM_TIMER..WM_TIMER takes timers only.
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

// One pass over the queue: a posted message, a due timer or the quit request.
bool TakeMessage(ThreadRec &t, MSG *out, HWND hwnd, UINT lo, UINT hi, bool remove, LONGLONG *nextDue)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Posted messages come first, in queue order among those that match. When one matches, nextDue
    // is not written.
    for (auto it = t.posted.begin(); it != t.posted.end(); ++it) {
        if (!Matches(*it, hwnd, lo, hi)) continue;
        *out = *it;
        if (remove) t.posted.erase(it);
        return true;
    }
    LONGLONG now = Machine::Get().Now();
    *nextDue = -1;
    Timer *due = nullptr;
    for (Timer &tm : t.timers) {
        MSG probe{tm.hwnd, WM_TIMER, tm.id, 0, 0, {0, 0}};
        if (!Matches(probe, hwnd, lo, hi)) continue;
        // The earliest due timer that matches wins. nextDue is set to the earliest due time among
        // all matching timers, including ones not due yet, or -1 when none match.
        if (tm.due <= now && (!due || tm.due < due->due)) due = &tm;
        if (*nextDue < 0 || tm.due < *nextDue) *nextDue = tm.due;
    }
    // lParam carries the TIMERPROC so that DispatchMessageW can call it, and the time is the
    // machine clock converted from 100-nanosecond ticks to milliseconds.
    if (due) {
        *out = MSG{due->hwnd, WM_TIMER, due->id, (LPARAM)due->proc, (DWORD)(now / 10000), {0, 0}};
        // The timer is rearmed from now, not from its old due time, so a late pump gets no burst
        // of catch-up timers: a 100 ms timer taken 30 ms late is next due 100 ms after it was
        // taken.
        if (remove) due->due = now + (LONGLONG)due->elapse * 10000;
        return true;
    }
    // The quit request is reported only when no posted message or due timer matched, and only if
    // WM_QUIT lies in the filter range.
    if (t.quit && (lo == 0 && hi == 0 ? true : (WM_QUIT >= lo && WM_QUIT <= hi))) {
        *out = MSG{nullptr, WM_QUIT, (WPARAM)t.quitCode, 0, (DWORD)(now / 10000), {0, 0}};
        if (remove) t.quit = false;
        return true;
    }
    return false;
}

void Wake(ThreadRec *t)
{
    // Null is allowed; a non-null thread has its wake event set so that a blocked GetMessageW or
    // wait loop looks at its queue again.
    if (t) KeSetEvent(&t->wake, 0, FALSE);
}

// The caller holds the lock from finding the thread on: a thread's queue goes at its exit, under the
// lock, so it is either still there for the message and the wake or no longer found.
void PostTo(ThreadRec &t, const MSG &m)
{
    // Clearing waitingForInput right away means a thread that is about to block no longer counts
    // as idle.
    t.posted.push_back(m);
    t.waitingForInput = false;
    Wake(&t);
}

}  // namespace

LRESULT SendMessageInternal(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, DWORD timeoutMs, bool *timedOut)
{
    *timedOut = false;
    ThreadRec &self = Thread();
    auto m = std::make_shared<SentMessage>();
    m->hwnd = hwnd;
    m->msg = msg;
    m->wp = wp;
    m->lp = lp;
    // A notification event stays set, so the sender sees it whether the target finishes before or
    // after the sender starts waiting.
    KeInitializeEvent(&m->done, NotificationEvent, FALSE);
    ThreadRec *target;
    {
        // Found and queued under one hold of the lock: the target's queue goes at its exit, under the lock.
        std::lock_guard<std::recursive_mutex> g(S().lock);
        WindowRec *w = FindWindowRec(hwnd);
        if (!w) {
            Fail(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        target = w->thread;
        // A send to the calling thread's own window is not queued; it runs the procedure directly
        // after the lock is released.
        if (target != &self) {
            target->sent.push_back(m);
            target->waitingForInput = false;
            Wake(target);
        }
    }
    if (target == &self) return CallProc(hwnd, msg, wp, lp);
    // The deadline is in machine-clock ticks, and -1 means no deadline.
    LONGLONG deadline = timeoutMs == INFINITE ? -1 : Machine::Get().Now() + (LONGLONG)timeoutMs * 10000;
    // While waiting, the sender answers messages sent to it, so two threads may send to each other.
    for (;;) {
        PVOID objs[2] = {&m->done, &self.wake};
        LARGE_INTEGER t, *pt = nullptr;
        if (deadline >= 0) {
            // The remaining time becomes a relative (negative) timeout, clamped at 0 so that a
            // deadline already passed times out at once.
            t.QuadPart = -std::max<LONGLONG>(deadline - Machine::Get().Now(), 0);
            pt = &t;
        }
        NTSTATUS st = KeWaitForMultipleObjects(2, objs, WaitAny, UserRequest, UserMode, FALSE, pt, nullptr);
        // done may also be set by ThreadWindowsExit when the target ends without running the
        // message; result then keeps its initial 0.
        if (st == STATUS_WAIT_0) return m->result;
        if (st == STATUS_TIMEOUT) {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            // The target may have ended meanwhile (its exit took the message out of its queue).
            for (auto &kv : S().threads) {
                // The message is removed only while the target is still listed in S().threads, so
                // a sender that gave up never has it run later.
                if (kv.second.get() != target) continue;
                auto &q = target->sent;
                q.erase(std::remove(q.begin(), q.end(), m), q.end());
            }
            *timedOut = true;
            Fail(ERROR_TIMEOUT);
            return 0;
        }
        // Woken by input for this thread: answer what was sent to it (posted messages wait in the
        // queue for the thread's own pump, which looks at the queue before it waits).
        DrainSent(self);
    }
}

void ThreadWindowsExit(ThreadRec &t)
{
    // The thread's windows are gathered under the lock and destroyed outside it, because
    // DestroyWindow calls window procedures.
    std::vector<HWND> mine;
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        for (auto &kv : S().windows)
            if (kv.second->thread == &t) mine.push_back(kv.first);
    }
    for (HWND h : mine) DestroyWindow(h);
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // The rest of the sent queue is swapped out under the lock. Each sender is then released
        // with the default result 0.
        pending.swap(t.sent);
    }
    for (auto &m : pending) KeSetEvent(&m->done, 0, FALSE);
}

}  // namespace standin::win32

namespace standin {
using namespace win32;

WindowState QueryWindowState(HWND window)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowState st;
    auto it = S().windows.find(window);
    // An unknown handle yields a default WindowState.
    if (it == S().windows.end()) return st;
    st.exists = true;
    st.visible = it->second->visible;
    st.lastShowCommand = it->second->lastShow;
    st.foreground = S().foreground == window;
    return st;
}

static std::vector<HWND> TopLevelWindows(bool allSessions)
{
    std::vector<HWND> out;
    ULONG session = CurrentProcess()->sessionId;
    std::lock_guard<std::recursive_mutex> g(S().lock);
    for (auto &kv : S().windows) {
        WindowRec &w = *kv.second;
        // Message-only and child windows are skipped. With allSessions false, only windows of the
        // caller's session are kept. The list is a snapshot, so callers must expect windows to be
        // gone by the time they use it.
        if (w.messageOnly || (w.style & WS_CHILD)) continue;
        if (!allSessions && w.process->proc->sessionId != session) continue;
        out.push_back(kv.first);
    }
    return out;
}

std::vector<LRESULT> BroadcastPowerEvent(WPARAM event, LPARAM data, DWORD timeoutMs)
{
    std::vector<LRESULT> answers;
    for (HWND h : TopLevelWindows(true)) {
        bool timedOut;
        LRESULT r = SendMessageInternal(h, WM_POWERBROADCAST, event, data, timeoutMs, &timedOut);
        // A window that timed out adds no answer, so the result holds only the windows that
        // answered.
        if (!timedOut) answers.push_back(r);
    }
    return answers;
}

bool BroadcastEndSession(LPARAM flags, DWORD timeoutMs)
{
    auto wins = TopLevelWindows(true);
    bool all = true;
    for (HWND h : wins) {
        bool timedOut;
        LRESULT r = SendMessageInternal(h, WM_QUERYENDSESSION, 0, flags, timeoutMs, &timedOut);
        // Only a window that answered with 0 vetoes; a window that timed out counts as agreeing.
        if (!timedOut && !r) all = false;
    }
    for (HWND h : wins) {
        bool timedOut;
        // Every window gets WM_ENDSESSION, with wParam TRUE only if no window vetoed in the first
        // pass.
        SendMessageInternal(h, WM_ENDSESSION, all ? TRUE : FALSE, flags, timeoutMs, &timedOut);
    }
    return all;
}

}  // namespace standin

using namespace standin;
using namespace standin::win32;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW *wc)
{
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName) ||
        !wc->lpfnWndProc) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ProcessRec &pr = Proc();
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Classes are keyed by process and lower-case name, so names are case-insensitive and two
    // processes may each register the same name.
    auto key = std::make_pair(&pr, Lower(wc->lpszClassName));
    if (S().classes.count(key)) {
        Fail(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    S().classes[key] = WindowClass{wc->lpszClassName, wc->lpfnWndProc, wc->hInstance, wc->cbWndExtra};
    // The atom comes from one counter shared by all processes and is not stored, so later lookups
    // go by name only.
    static ATOM next = 0xC000;
    return next++;
}

ATOM WINAPI RegisterClassW(const WNDCLASSW *wc)
{
    if (!wc) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Fields that WNDCLASSEXW has but WNDCLASSW lacks stay zero.
    WNDCLASSEXW ex{};
    ex.cbSize = sizeof(ex);
    ex.style = wc->style;
    ex.lpfnWndProc = wc->lpfnWndProc;
    ex.cbWndExtra = wc->cbWndExtra;
    ex.hInstance = wc->hInstance;
    ex.lpszClassName = wc->lpszClassName;
    return RegisterClassExW(&ex);
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE)
{
    if (!lpClassName) return Fail(ERROR_INVALID_PARAMETER);
    ProcessRec &pr = Proc();
    std::lock_guard<std::recursive_mutex> g(S().lock);
    std::u16string name = Lower(lpClassName);
    // The call is refused while any window of this process still uses the class.
    for (auto &kv : S().windows)
        if (kv.second->process == &pr && Lower(kv.second->className) == name) return Fail(ERROR_CLASS_HAS_WINDOWS);
    if (!S().classes.erase(std::make_pair(&pr, name))) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
    return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam)
{
    if (!lpClassName || IS_INTRESOURCE(lpClassName)) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ProcessRec &pr = Proc();
    ThreadRec &t = Thread();
    HWND hwnd;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        auto it = S().classes.find(std::make_pair(&pr, Lower(lpClassName)));
        // The process's own classes are searched before the system classes every process has.
        const WindowClass *cls = it != S().classes.end() ? &it->second : FindSystemClass(Lower(lpClassName));
        if (!cls) {
            Fail(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        bool child = (dwStyle & WS_CHILD) != 0;
        // A child window needs an existing parent; HWND_MESSAGE does not count as one.
        if (child && (!hWndParent || hWndParent == HWND_MESSAGE || !FindWindowRec(hWndParent))) {
            Fail(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        auto w = std::make_unique<WindowRec>();
        // Handles go up in steps of 4 from nextWindow and are never reused while the machine state
        // lives.
        hwnd = (HWND)(S().nextWindow += 4);
        w->hwnd = hwnd;
        w->className = cls->name;
        w->title = lpWindowName ? lpWindowName : u"";
        w->proc = cls->proc;
        w->parent = hWndParent == HWND_MESSAGE ? nullptr : hWndParent;
        w->enabled = (dwStyle & WS_DISABLED) == 0;
        // CW_USEDEFAULT becomes 0 for both position and size.
        int x = X == CW_USEDEFAULT ? 0 : X, y = Y == CW_USEDEFAULT ? 0 : Y;
        int cx = nWidth == CW_USEDEFAULT ? 0 : nWidth, cy = nHeight == CW_USEDEFAULT ? 0 : nHeight;
        w->rect = RECT{x, y, x + cx, y + cy};
        w->thread = &t;
        w->threadId = t.id;
        w->process = &pr;
        w->style = dwStyle;
        w->exStyle = dwExStyle;
        w->messageOnly = hWndParent == HWND_MESSAGE;
        w->visible = (dwStyle & WS_VISIBLE) != 0;
        w->instance = hInstance;
        w->id = (LONG_PTR)hMenu;
        // The record goes in before WM_NCCREATE, so the procedure can already call functions on
        // hwnd while it is being created.
        S().windows[hwnd] = std::move(w);
    }
    CREATESTRUCTW cs{lpParam, hInstance, hMenu, hWndParent == HWND_MESSAGE ? nullptr : hWndParent,
                     nHeight, nWidth, Y, X, (LONG)dwStyle, lpWindowName, lpClassName, dwExStyle};
    // An NCCREATE result of 0 or a CREATE result of -1 destroys the window, and the caller gets
    // null.
    if (!CallProc(hwnd, WM_NCCREATE, 0, (LPARAM)&cs) || CallProc(hwnd, WM_CREATE, 0, (LPARAM)&cs) == -1) {
        DestroyWindow(hwnd);
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Success clears the last error explicitly.
    SetLastError(ERROR_SUCCESS);
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd)
{
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        WindowRec *w = FindWindowRec(hWnd);
        if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        // Only the thread that owns the window may destroy it.
        if (w->thread->impl != CurrentThreadImpl()) return Fail(ERROR_ACCESS_DENIED);
    }
    CallProc(hWnd, WM_DESTROY, 0, 0);
    // Children go after their parent's WM_DESTROY and before its WM_NCDESTROY; owned windows too.
    for (;;) {
        HWND child = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            for (auto &kv : S().windows)
                if (kv.second->parent == hWnd) {
                    child = kv.first;
                    break;
                }
        }
        if (!child) break;
        // Each pass finds the first child left. A child that cannot be destroyed, such as one
        // owned by another thread, is detached so the loop does not find it again.
        if (!DestroyWindow(child)) {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            if (WindowRec *c = FindWindowRec(child)) c->parent = nullptr;
        }
    }
    CallProc(hWnd, WM_NCDESTROY, 0, 0);
    GuiWindowGone(hWnd);
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = FindWindowRec(hWnd);
    // The procedure may have destroyed the window itself during WM_DESTROY or WM_NCDESTROY; the
    // call still succeeds then.
    if (!w) return TRUE;
    ThreadRec *t = w->thread;
    // The window's timers and posted messages leave its thread's queue with it.
    t->timers.erase(std::remove_if(t->timers.begin(), t->timers.end(), [&](const Timer &tm) { return tm.hwnd == hWnd; }),
                    t->timers.end());
    t->posted.erase(std::remove_if(t->posted.begin(), t->posted.end(), [&](const MSG &m) { return m.hwnd == hWnd; }),
                    t->posted.end());
    if (S().foreground == hWnd) S().foreground = nullptr;
    S().windows.erase(hWnd);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return FindWindowRec(hWnd) ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = FindWindowRec(hWnd);
    return w && w->visible ? TRUE : FALSE;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    LRESULT r;
    // GuiDefault handles the messages of GUI state first; the cases below serve the rest.
    if (GuiDefault(hWnd, Msg, wParam, lParam, &r)) return r;
    switch (Msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    // By default a window agrees to end the session and answers power and device broadcasts with
    // TRUE.
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_POWERBROADCAST:
        return TRUE;
    case WM_DEVICECHANGE:
        return TRUE;
    default:
        return 0;
    }
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName)
{
    ULONG session = CurrentProcess()->sessionId;
    std::lock_guard<std::recursive_mutex> g(S().lock);
    for (auto &kv : S().windows) {
        WindowRec &w = *kv.second;
        // The search covers top-level windows in the caller's session only, in handle order. A
        // null name matches any window, and names compare without regard to case.
        if (w.messageOnly || (w.style & WS_CHILD) || w.process->proc->sessionId != session) continue;
        if (lpClassName && _wcsicmp(w.className.c_str(), lpClassName) != 0) continue;
        if (lpWindowName && _wcsicmp(w.title.c_str(), lpWindowName) != 0) continue;
        return kv.first;
    }
    // Not finding a window returns null with the last error cleared.
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}

BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam)
{
    if (!lpEnumFunc) return Fail(ERROR_INVALID_PARAMETER);
    for (HWND h : TopLevelWindows(false)) {
        // A window destroyed by an earlier callback call is skipped.
        if (!IsWindow(h)) continue;
        // A callback that returns FALSE stops the walk, yet EnumWindows still returns TRUE.
        if (!lpEnumFunc(h, lParam)) return TRUE;
    }
    return TRUE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = FindWindowRec(hWnd);
    // Fail returns FALSE, so failure yields thread id 0.
    if (!w) return (DWORD)Fail(ERROR_INVALID_WINDOW_HANDLE);
    if (lpdwProcessId) *lpdwProcessId = w->process->proc->id;
    return w->threadId;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = FindWindowRec(hWnd);
    if (!w || !lpString || nMaxCount <= 0) return (int)Fail(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    // The title is cut to nMaxCount - 1 characters and always terminated: "Hello" with nMaxCount 3
    // gives "He" and returns 2.
    int n = std::min<int>((int)w->title.size(), nMaxCount - 1);
    std::copy(w->title.begin(), w->title.begin() + n, lpString);
    lpString[n] = 0;
    return n;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = FindWindowRec(hWnd);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    w->title = lpString ? lpString : u"";
    return TRUE;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = FindWindowRec(hWnd);
    if (!w) return (LONG_PTR)Fail(ERROR_INVALID_WINDOW_HANDLE);
    switch (nIndex) {
    case GWLP_USERDATA:
        return w->userData;
    case GWLP_WNDPROC:
        return (LONG_PTR)w->proc;
    case GWLP_HINSTANCE:
        return (LONG_PTR)w->instance;
    case GWLP_ID:
        return w->id;
    case GWL_STYLE:
        // Visibility and enabling come from their current flags, not from the style stored at
        // creation, so ShowWindow is reflected here.
        return (LONG_PTR)((w->style & ~(DWORD)(WS_VISIBLE | WS_DISABLED)) | (w->visible ? WS_VISIBLE : 0) |
                          (w->enabled ? 0 : WS_DISABLED));
    case GWLP_HWNDPARENT:
        return (LONG_PTR)w->parent;
    case GWL_EXSTYLE:
        return (LONG_PTR)w->exStyle;
    default: {
        LONG_PTR v;
        // Other non-negative indices go to the dialog extra values; anything else fails with 0.
        if (nIndex >= 0 && DialogLong(hWnd, nIndex, false, 0, &v)) return v;
    }
        return (LONG_PTR)Fail(ERROR_INVALID_INDEX);
    }
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = FindWindowRec(hWnd);
    if (!w) return (LONG_PTR)Fail(ERROR_INVALID_WINDOW_HANDLE);
    LONG_PTR old;
    // Only user data, the window procedure and the id can be set here, besides dialog extra
    // values.
    switch (nIndex) {
    case GWLP_USERDATA:
        old = w->userData;
        w->userData = dwNewLong;
        return old;
    case GWLP_WNDPROC:
        old = (LONG_PTR)w->proc;
        // The new procedure applies from the next CallProc, which reads it afresh each time.
        w->proc = (WNDPROC)dwNewLong;
        return old;
    case GWLP_ID:
        old = w->id;
        w->id = dwNewLong;
        return old;
    default:
        if (nIndex >= 0 && DialogLong(hWnd, nIndex, true, dwNewLong, &old)) return old;
        return (LONG_PTR)Fail(ERROR_INVALID_INDEX);
    }
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (!lpMsg) return Fail(ERROR_INVALID_PARAMETER);
    ThreadRec &t = Thread();
    // Messages sent from other threads run even when the call only peeks.
    DrainSent(t);
    LONGLONG next;
    return TakeMessage(t, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, &next) ? TRUE
                                                                                                        : FALSE;
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (!lpMsg) return Fail(ERROR_INVALID_PARAMETER);
    ThreadRec &t = Thread();
    for (;;) {
        DrainSent(t);
        LONGLONG next = -1;
        // FALSE is returned only for WM_QUIT; the quit message is removed all the same.
        if (TakeMessage(t, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, &next))
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        LARGE_INTEGER timeout, *pt = nullptr;
        if (next >= 0) {
            // The wait lasts until the earliest matching timer is due, but at least one tick. With
            // no timer at all it waits without a timeout.
            timeout.QuadPart = -std::max<LONGLONG>(next - Machine::Get().Now(), 1);
            pt = &timeout;
        }
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            // The thread counts as waiting for input only when both its queues are empty.
            t.waitingForInput = t.posted.empty() && t.sent.empty();
        }
        // A post, a send, a quit request or a timer change sets wake and ends this wait.
        KeWaitForSingleObject(&t.wake, UserRequest, UserMode, FALSE, pt);
        std::lock_guard<std::recursive_mutex> g(S().lock);
        t.waitingForInput = false;
    }
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE *pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD)
{
    // One slot past the handles holds the queue's wake event, so nCount must stay below
    // MAXIMUM_WAIT_OBJECTS.
    if (nCount >= MAXIMUM_WAIT_OBJECTS || (nCount && !pHandles)) {
        Fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    ThreadRec &t = Thread();
    ObjectRefs refs;
    for (DWORD i = 0; i < nCount; ++i) {
        // Each handle needs SYNCHRONIZE and a waitable type. The failed object is not counted, so
        // refs drops only the references taken before it.
        NTSTATUS st = ReferenceHandle(pHandles[i], nullptr, SYNCHRONIZE, &refs.objects[i]);
        if (NT_SUCCESS(st) && !Waitable(ObTypeOf(refs.objects[i]))) {
            ObfDereferenceObject(refs.objects[i]);
            st = STATUS_INVALID_HANDLE;
        }
        if (!NT_SUCCESS(st)) {
            FailStatus(st);
            return WAIT_FAILED;
        }
        refs.count++;
    }
    LONGLONG deadline = dwMilliseconds == INFINITE ? -1 : Machine::Get().Now() + (LONGLONG)dwMilliseconds * 10000;
    for (;;) {
        // Input: a posted or sent message, the quit request or a timer that is due.
        LONGLONG nextTimer = -1;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            LONGLONG now = Machine::Get().Now();
            // Input is a queued message, the quit request or a timer already due.
            bool input = !t.posted.empty() || !t.sent.empty() || t.quit;
            for (const Timer &tm : t.timers) {
                if (tm.due <= now) input = true;
                if (nextTimer < 0 || tm.due < nextTimer) nextTimer = tm.due;
            }
            // Input ends the wait only when waiting for any object, and it is reported as
            // WAIT_OBJECT_0 + nCount.
            if (input && !fWaitAll) return WAIT_OBJECT_0 + nCount;
        }
        PVOID objects[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < nCount; ++i) objects[i] = refs.objects[i];
        objects[nCount] = &t.wake;
        LONGLONG until = deadline;
        // The wait also ends at the next timer's due time, so a timer becoming due is seen as
        // input.
        if (nextTimer >= 0 && (until < 0 || nextTimer < until)) until = nextTimer;
        LARGE_INTEGER tm, *pt = nullptr;
        if (until >= 0) {
            tm.QuadPart = -std::max<LONGLONG>(until - Machine::Get().Now(), 0);
            pt = &tm;
        }
        KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
        NTSTATUS st = KeWaitForMultipleObjects(nCount + 1, objects, fWaitAll ? WaitAll : WaitAny, UserRequest, UserMode,
                                               FALSE, pt, blocks);
        // Woken by the queue (a timer change wakes it too) or a timer's time: look again.
        if (st == (NTSTATUS)(STATUS_WAIT_0 + nCount)) continue;
        // A timeout before the caller's own deadline came from a timer, so the loop goes around
        // again.
        if (st == STATUS_TIMEOUT && (deadline < 0 || Machine::Get().Now() < deadline)) continue;
        return WaitResult(st);
    }
}

// No character messages are made from key messages.
BOOL WINAPI TranslateMessage(const MSG *) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG *lpMsg)
{
    if (!lpMsg) return 0;
    // A timer with a TIMERPROC calls that function instead of the window procedure.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        ((TIMERPROC)lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
        return 0;
    }
    // Thread messages, which have a null hwnd, have no procedure to run.
    if (!lpMsg->hwnd) return 0;
    return CallProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    MSG m{hWnd, Msg, wParam, lParam, GetTickCount(), {0, 0}};
    std::lock_guard<std::recursive_mutex> g(S().lock);
    ThreadRec *t;
    // A null hwnd posts a thread message to the calling thread.
    if (!hWnd) {
        t = &Thread();
    } else {
        WindowRec *w = FindWindowRec(hWnd);
        if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        t = w->thread;
    }
    PostTo(*t, m);
    return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    MSG m{nullptr, Msg, wParam, lParam, GetTickCount(), {0, 0}};
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // FindThread needs the lock, which is already held here.
    ThreadRec *t = FindThread(idThread);
    if (!t) return Fail(ERROR_INVALID_THREAD_ID);
    PostTo(*t, m);
    return TRUE;
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    bool timedOut;
    return SendMessageInternal(hWnd, Msg, wParam, lParam, INFINITE, &timedOut);
}

LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                                   PDWORD_PTR lpdwResult)
{
    bool timedOut;
    LRESULT r = SendMessageInternal(hWnd, Msg, wParam, lParam, uTimeout, &timedOut);
    // Success requires that the send did not time out and that the window still exists afterwards.
    // The flags are ignored.
    if (timedOut || !IsWindow(hWnd)) return 0;
    if (lpdwResult) *lpdwResult = (DWORD_PTR)r;
    return 1;
}

VOID WINAPI PostQuitMessage(int nExitCode)
{
    ThreadRec &t = Thread();
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // Quit is a flag, not a queued message, so a second call only replaces the exit code.
        t.quit = true;
        t.quitCode = nExitCode;
    }
    Wake(&t);
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    // Shorter intervals are raised to USER_TIMER_MINIMUM.
    uElapse = std::max<UINT>(uElapse, USER_TIMER_MINIMUM);
    ThreadRec *t;
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (hWnd) {
        WindowRec *w = FindWindowRec(hWnd);
        if (!w) return (UINT_PTR)Fail(ERROR_INVALID_WINDOW_HANDLE);
        // Window timers can be set only by the thread that owns the window.
        if (w->thread->impl != CurrentThreadImpl()) return (UINT_PTR)Fail(ERROR_ACCESS_DENIED);
        t = w->thread;
    } else {
        t = &Thread();
        // A thread timer always gets a fresh id and nIDEvent is ignored, so every such call
        // creates a new timer.
        static UINT_PTR nextId = 0x7FFF;
        nextId++;
        nIDEvent = nextId;
    }
    LONGLONG due = Machine::Get().Now() + (LONGLONG)uElapse * 10000;
    // Setting the same window and id again resets the interval, due time and procedure of the
    // existing timer.
    for (Timer &tm : t->timers)
        if (tm.hwnd == hWnd && tm.id == nIDEvent) {
            tm.elapse = uElapse;
            tm.due = due;
            tm.proc = lpTimerFunc;
            // The wake lets a waiting GetMessageW or MsgWaitForMultipleObjects work out its
            // timeout again.
            Wake(t);
            return hWnd ? 1 : nIDEvent;
        }
    t->timers.push_back(Timer{hWnd, nIDEvent, uElapse, due, lpTimerFunc});
    Wake(t);
    return hWnd ? 1 : nIDEvent;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    ThreadRec *t;
    if (hWnd) {
        WindowRec *w = FindWindowRec(hWnd);
        if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        t = w->thread;
    } else {
        t = &Thread();
    }
    auto it = std::find_if(t->timers.begin(), t->timers.end(),
                           [&](const Timer &tm) { return tm.hwnd == hWnd && tm.id == uIDEvent; });
    // An unknown window and id pair fails.
    if (it == t->timers.end()) return Fail(ERROR_INVALID_PARAMETER);
    t->timers.erase(it);
    // A WM_TIMER already taken is not recalled; none is generated after this.
    return TRUE;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Any existing window may become the foreground, whatever its thread or process.
    if (!FindWindowRec(hWnd)) return FALSE;
    S().foreground = hWnd;
    return TRUE;
}

HWND WINAPI GetForegroundWindow(void)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return S().foreground;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = FindWindowRec(hWnd);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    BOOL was = w->visible ? TRUE : FALSE;
    // Every command except SW_HIDE shows the window. The return value is the previous visibility.
    w->visible = nCmdShow != SW_HIDE;
    w->lastShow = nCmdShow;
    return was;
}

BOOL WINAPI IsIconic(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    WindowRec *w = FindWindowRec(hWnd);
    // A window is iconic only when its last show command minimized it.
    return w && (w->lastShow == SW_MINIMIZE || w->lastShow == SW_SHOWMINIMIZED) ? TRUE : FALSE;
}

// Cursors and icons draw nothing here: a stable non-null handle per stock resource.
HCURSOR WINAPI LoadCursorW(HINSTANCE, LPCWSTR lpCursorName)
{
    // Only ordinal names are accepted; each maps to a fixed base plus the ordinal, with cursors
    // and icons on separate bases.
    if (!IS_INTRESOURCE(lpCursorName)) return Fail(ERROR_FILE_NOT_FOUND), nullptr;
    return (HCURSOR)(0x10000 + (ULONG_PTR)lpCursorName);
}

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName)
{
    // With a module handle the icon is looked up in that module; without one, stock ordinals map
    // as cursors do.
    if (hInstance) {
        HICON icon = ModuleIcon(hInstance, lpIconName);
        if (!icon) Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
        return icon;
    }
    if (!IS_INTRESOURCE(lpIconName)) return Fail(ERROR_FILE_NOT_FOUND), nullptr;
    return (HICON)(0x20000 + (ULONG_PTR)lpIconName);
}

LPWSTR WINAPI CharLowerW(LPWSTR lpsz)
{
    // A value that passes IS_INTRESOURCE carries a single character in its low word, and the
    // converted character is returned as the value.
    if (IS_INTRESOURCE(lpsz)) return (LPWSTR)(ULONG_PTR)towlower((WCHAR)(ULONG_PTR)lpsz);
    for (WCHAR *p = lpsz; *p; ++p) *p = towlower(*p);
    return lpsz;
}

LPWSTR WINAPI CharUpperW(LPWSTR lpsz)
{
    if (IS_INTRESOURCE(lpsz)) return (LPWSTR)(ULONG_PTR)towupper((WCHAR)(ULONG_PTR)lpsz);
    for (WCHAR *p = lpsz; *p; ++p) *p = towupper(*p);
    return lpsz;
}

}  // extern "C"
