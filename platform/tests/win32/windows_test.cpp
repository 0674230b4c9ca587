// Windows and messages: cross-thread SendMessageW, posted and thread messages, timers on the machine
// clock, and the machine's broadcasts reaching hidden top-level windows.
#include <atomic>
#include <vector>

#include "win32_test.h"

using namespace standin;

namespace {

// One logged message, with the thread that handled it and the machine tick at that moment.
struct Seen {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    DWORD thread;
    ULONGLONG tick;
};
std::vector<Seen> g_seen;
// Window procedures run on window threads while tests read the log, so every append takes this
// lock.
std::mutex g_seenLock;

// Logs the messages it knows, then answers them. WM_USER returns wp doubled, so 21 gives 42. A
// suspend is accepted with TRUE and other power events get 7. Log-off is refused and other session
// ends are accepted. WM_USER + 1 stops timer 1 and quits with code 3. Everything else goes to
// DefWindowProcW.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_TIMER:
    case WM_POWERBROADCAST:
    case WM_QUERYENDSESSION:
    case WM_ENDSESSION:
    case WM_USER:
    case WM_USER + 1: {
        std::lock_guard<std::mutex> g(g_seenLock);
        g_seen.push_back({msg, wp, lp, GetCurrentThreadId(), GetTickCount64()});
        break;
    }
    default:
        break;
    }
    if (msg == WM_USER) return (LRESULT)(wp * 2);
    if (msg == WM_POWERBROADCAST) return wp == PBT_APMSUSPEND ? TRUE : 7;
    if (msg == WM_QUERYENDSESSION) return lp == ENDSESSION_LOGOFF ? FALSE : TRUE;
    if (msg == WM_USER + 1) {
        KillTimer(hwnd, 1);
        PostQuitMessage(3);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Registers a class of the calling process and creates one window of it on the calling thread.
HWND CreateTestWindow(LPCWSTR className, WNDPROC proc, DWORD style, HWND parent)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.lpszClassName = className;
    RegisterClassExW(&wc);
    return CreateWindowExW(0, className, TEXT(""), style, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
}

// hwnd is written by the window thread before it sets ready. quitCode stays -1 until the loop
// ends. A timerMs of 0 sets no timer.
struct WindowThread {
    HANDLE ready;
    bool messageOnly;
    HWND hwnd = nullptr;
    int quitCode = -1;
    UINT timerMs = 0;
};

DWORD WINAPI RunWindow(LPVOID p)
{
    auto *w = static_cast<WindowThread *>(p);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = w->messageOnly ? TEXT("TestMessageOnly") : TEXT("TestHidden");
    RegisterClassExW(&wc);
    // With messageOnly set the window's parent is HWND_MESSAGE; otherwise it is a hidden top-level
    // window.
    w->hwnd = CreateWindowExW(0, wc.lpszClassName, TEXT("Test Window"), WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                              w->messageOnly ? HWND_MESSAGE : nullptr, nullptr, nullptr, nullptr);
    if (w->timerMs) SetTimer(w->hwnd, 1, w->timerMs, nullptr);
    SetEvent(w->ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // GetMessageW returned 0 for WM_QUIT, whose wParam holds the code given to PostQuitMessage.
    w->quitCode = (int)msg.wParam;
    DestroyWindow(w->hwnd);
    return 0;
}

class Windows : public Win32Test {
protected:
    void SetUp() override
    {
        Win32Test::SetUp();
        g_seen.clear();
    }
    // Waiting on ready makes w.hwnd valid when Start returns; the event is closed at once because
    // nothing waits on it later.
    HANDLE Start(WindowThread &w)
    {
        w.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE t = CreateThread(nullptr, 0, RunWindow, &w, 0, nullptr);
        WaitForSingleObject(w.ready, INFINITE);
        CloseHandle(w.ready);
        return t;
    }
    // WM_USER + 1 makes the window quit its loop and destroy the window, and the thread ends; the
    // wait covers all of that.
    void Stop(WindowThread &w, HANDLE t)
    {
        PostMessageW(w.hwnd, WM_USER + 1, 0, 0);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
};

TEST_F(Windows, SendMessageAcrossThreadsRunsOnTheWindowsThreadAndReturnsItsAnswer)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    WindowThread w{nullptr, false};
    HANDLE t = Start(w);
    DWORD windowThread = GetWindowThreadProcessId(w.hwnd, nullptr);
    EXPECT_EQ(SendMessageW(w.hwnd, WM_USER, 21, 0), 42);
    // Only WM_USER is logged here, so exactly one entry shows the send ran once.
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].thread, windowThread);
    EXPECT_NE(windowThread, GetCurrentThreadId());
    // The class lookup is case-blind: "testhidden" finds the class "TestHidden".
    EXPECT_EQ(FindWindowW(TEXT("testhidden"), nullptr), w.hwnd);
    EXPECT_EQ(FindWindowW(nullptr, TEXT("Test Window")), w.hwnd);
    DWORD pid = 0;
    GetWindowThreadProcessId(w.hwnd, &pid);
    EXPECT_EQ(pid, GetCurrentProcessId());
    Stop(w, t);
    EXPECT_EQ(w.quitCode, 3);
    EXPECT_FALSE(IsWindow(w.hwnd));
    // After the window is destroyed the send returns 0 and sets ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_EQ(SendMessageW(w.hwnd, WM_USER, 1, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windows, TimerMessagesFollowTheMachineClock)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    WindowThread w{nullptr, false};
    w.timerMs = 100;
    timeBeginPeriod(1);  // expiries land on clock ticks: 1 ms ticks make them exact
    ULONGLONG start = GetTickCount64();
    HANDLE t = Start(w);
    // A 350 ms sleep covers three 100 ms expiries (100, 200, 300), counted from a start taken
    // before the window thread began.
    Sleep(350);
    Stop(w, t);
    timeEndPeriod(1);
    std::vector<ULONGLONG> ticks;
    for (const Seen &s : g_seen)
        if (s.msg == WM_TIMER) ticks.push_back(s.tick - start);
    EXPECT_EQ(ticks, (std::vector<ULONGLONG>{100, 200, 300}));
}

TEST_F(Windows, PowerAndSessionBroadcastsReachHiddenTopLevelWindowsOnly)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    WindowThread hidden{nullptr, false}, messageOnly{nullptr, true};
    HANDLE t1 = Start(hidden);
    HANDLE t2 = Start(messageOnly);
    // The window was created without WS_VISIBLE, so it starts hidden.
    EXPECT_FALSE(QueryWindowState(hidden.hwnd).visible);
    std::vector<LRESULT> answers = BroadcastPowerEvent(PBT_APMSUSPEND);
    // Only the hidden top-level window answers; the message-only window gets no broadcast, so the
    // single answer is the TRUE given for suspend.
    EXPECT_EQ(answers, (std::vector<LRESULT>{TRUE}));
    BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
    // The procedure refused the log-off, so the query fails and WM_ENDSESSION follows with wp
    // FALSE.
    EXPECT_FALSE(BroadcastEndSession(ENDSESSION_LOGOFF)) << "the window refused a log-off";
    std::vector<std::pair<UINT, WPARAM>> got;
    for (const Seen &s : g_seen) got.push_back({s.msg, s.wp});
    EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_POWERBROADCAST, PBT_APMSUSPEND},
                                                         {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},
                                                         {WM_QUERYENDSESSION, 0},
                                                         {WM_ENDSESSION, FALSE}}));
    // ShowWindow returns the previous visibility, which is FALSE for a window that was hidden.
    EXPECT_TRUE(ShowWindow(hidden.hwnd, SW_SHOWNORMAL) == FALSE);
    EXPECT_TRUE(SetForegroundWindow(hidden.hwnd));
    WindowState st = QueryWindowState(hidden.hwnd);
    EXPECT_TRUE(st.visible && st.foreground);
    EXPECT_EQ(st.lastShowCommand, SW_SHOWNORMAL);
    Stop(hidden, t1);
    Stop(messageOnly, t2);
}

TEST_F(Windows, AnEndedWindowThreadReleasesItsSendersAndItsWindows)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    WindowThread w{nullptr, false};
    HANDLE t = Start(w);
    // The thread ends without destroying its window: the window goes with it.
    EXPECT_TRUE(PostThreadMessageW(GetWindowThreadProcessId(w.hwnd, nullptr), WM_QUIT, 0, 0));
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_FALSE(IsWindow(w.hwnd));
    // The test treats thread id 12345 as one that does not exist.
    EXPECT_FALSE(PostThreadMessageW(12345, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_THREAD_ID);
}

std::vector<HWND> g_enumerated;
// Returning TRUE keeps the enumeration going through every window.
BOOL CALLBACK Collect(HWND h, LPARAM) { g_enumerated.push_back(h); return TRUE; }

TEST_F(Windows, EnumWindowsListsTheSessionsTopLevelWindows)
{
    Process *p = Track(NewProcess(1));
    Process *other = Track(NewProcess(2));
    WindowThread mine{nullptr, false}, theirs{nullptr, false}, messageOnly{nullptr, true};
    HANDLE t1, t2, t3;
    {
        ProcessScope scope(p);
        t1 = Start(mine);
        t3 = Start(messageOnly);
    }
    {
        ProcessScope scope(other);
        t2 = Start(theirs);
    }
    {
        ProcessScope scope(p);
        g_enumerated.clear();
        EnumWindows(Collect, 0);
        // Only the session-1 top-level window is listed; the session-2 window and the message-only
        // window are left out.
        EXPECT_EQ(g_enumerated, (std::vector<HWND>{mine.hwnd}));
        Stop(mine, t1);
        Stop(messageOnly, t3);
    }
    ProcessScope scope(other);
    Stop(theirs, t2);
}

}  // namespace

namespace {

struct Pair {
    HWND a = nullptr, b = nullptr;
    HANDLE ready;
    std::atomic<int> nested{0};
};
// Window procedures get no context pointer, so both windows find the pair through this global.
Pair *g_pair;

LRESULT CALLBACK PingPongProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_USER) {
        // a asks b, which asks a back while a still waits: a answers the nested send.
        HWND other = hwnd == g_pair->a ? g_pair->b : g_pair->a;
        // wp counts the hops left. From 5 the chain runs a(5), b(4), a(3), b(2), a(1), b(0). The
        // last call returns 1 and each level adds 1, for 6 in total.
        if (wp > 0) return 1 + SendMessageW(other, WM_USER, wp - 1, 0);
        g_pair->nested++;
        return 1;
    }
    if (msg == WM_USER + 1) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

DWORD WINAPI PingPongThread(LPVOID p)
{
    HWND h = CreateTestWindow(TEXT("PingPong"), PingPongProc, 0, HWND_MESSAGE);
    *static_cast<HWND *>(p) = h;
    SetEvent(g_pair->ready);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
    DestroyWindow(h);
    return 0;
}

TEST_F(Windows, ThreadsThatSendToEachOtherAnswerWhileTheyWait)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    Pair pair;
    g_pair = &pair;
    // ready resets itself, so each wait below takes one thread's signal; that is why the test
    // waits after each CreateThread.
    pair.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE ta = CreateThread(nullptr, 0, PingPongThread, &pair.a, 0, nullptr);
    WaitForSingleObject(pair.ready, INFINITE);
    HANDLE tb = CreateThread(nullptr, 0, PingPongThread, &pair.b, 0, nullptr);
    WaitForSingleObject(pair.ready, INFINITE);
    // a's thread is blocked in its send to b when b sends back, so it must answer sent messages
    // while it waits.
    EXPECT_EQ(SendMessageW(pair.a, WM_USER, 5, 0), 6) << "a -> b -> a -> b -> a -> b, each answered";
    EXPECT_EQ(pair.nested, 1);
    PostMessageW(pair.a, WM_USER + 1, 0, 0);
    PostMessageW(pair.b, WM_USER + 1, 0, 0);
    WaitForSingleObject(ta, INFINITE);
    WaitForSingleObject(tb, INFINITE);
    for (HANDLE h : {ta, tb, pair.ready}) CloseHandle(h);
}

}  // namespace

namespace {

struct Stuck {
    HANDLE ready;
    HANDLE release;
    HWND hwnd;
};

// The thread never pumps messages, so its window can answer no sent message until release is set.
DWORD WINAPI WindowThatDoesNotPump(LPVOID p)
{
    auto *s = static_cast<Stuck *>(p);
    s->hwnd = CreateTestWindow(TEXT("Stuck"), DefWindowProcW, WS_OVERLAPPEDWINDOW, nullptr);
    SetEvent(s->ready);
    WaitForSingleObject(s->release, INFINITE);
    DestroyWindow(s->hwnd);
    return 0;
}

TEST_F(Windows, ABroadcastSkipsAWindowWhoseThreadDoesNotAnswer)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    Stuck s{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr};
    HANDLE t = CreateThread(nullptr, 0, WindowThatDoesNotPump, &s, 0, nullptr);
    WaitForSingleObject(s.ready, INFINITE);
    ULONGLONG start = GetTickCount64();
    // No window answers, so the broadcast returns no answers after the 500 passed as its last
    // argument, as the elapsed ticks show.
    EXPECT_TRUE(BroadcastPowerEvent(PBT_APMSUSPEND, 0, 500).empty());
    EXPECT_EQ(GetTickCount64() - start, 500u);
    DWORD_PTR result = 7;
    // The send gives up after its 100 ms timeout, returns 0 and sets ERROR_TIMEOUT.
    EXPECT_EQ(SendMessageTimeoutW(s.hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 100, &result), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
    SetEvent(s.release);
    WaitForSingleObject(t, INFINITE);
    for (HANDLE h : {t, s.ready, s.release}) CloseHandle(h);
}

}  // namespace

namespace {

TEST_F(Windows, MsgWaitReturnsForObjectsForMessagesAndForDueTimers)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Nothing is queued and the event is unset, so the 50 ms wait times out.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 50, QS_ALLINPUT), (DWORD)WAIT_TIMEOUT);
    // A timer with no window belongs to the thread and posts WM_TIMER to its queue.
    UINT_PTR timer = SetTimer(nullptr, 0, 100, nullptr);
    ULONGLONG start = GetTickCount64();
    // With one handle, WAIT_OBJECT_0 + 1 means input arrived; here that input is the due timer.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), (DWORD)WAIT_OBJECT_0 + 1);
    EXPECT_GE(GetTickCount64() - start, 100u) << "the timer came due";
    MSG m;
    EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, (UINT)WM_TIMER);
    KillTimer(nullptr, timer);
    SetEvent(ev);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), (DWORD)WAIT_OBJECT_0);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    ResetEvent(ev);
    // A message already in the queue makes even a zero-timeout wait return WAIT_OBJECT_0 + 1.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), (DWORD)WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(GetMessageW(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, (UINT)WM_USER);
    HANDLE bogus = (HANDLE)(ULONG_PTR)0x7ff0;
    // A handle value never opened here makes the wait fail with ERROR_INVALID_HANDLE.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &bogus, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(ev);
}

}  // namespace

namespace {

struct Ending {
    HANDLE ready;
    HWND hwnd = nullptr;
};

// Takes the first message without waiting for it and ends at once: its queue goes while others post.
DWORD WINAPI EndOnFirstMessage(LPVOID p)
{
    auto *e = static_cast<Ending *>(p);
    e->hwnd = CreateTestWindow(TEXT("Ending"), DefWindowProcW, 0, HWND_MESSAGE);
    SetEvent(e->ready);
    MSG m;
    // The loop spins without blocking until the first message arrives, then the thread returns
    // without destroying its window.
    while (!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    return 0;
}

TEST_F(Windows, PostingToAWindowWhoseThreadEndsEitherQueuesOrFailsCleanly)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    struct Case {
        const char *name;
        bool toThread;
        DWORD error;
    } cases[] = {
        {"PostMessageW", false, ERROR_INVALID_WINDOW_HANDLE},
        {"PostThreadMessageW", true, ERROR_INVALID_THREAD_ID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 20; ++round) {
            Ending e{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
            DWORD id = 0;
            HANDLE t = CreateThread(nullptr, 0, EndOnFirstMessage, &e, 0, &id);
            WaitForSingleObject(e.ready, INFINITE);
            // Every post while the thread ends lands in its live queue or fails: none reaches a freed one.
            while (c.toThread ? PostThreadMessageW(id, WM_USER, 0, 0) : PostMessageW(e.hwnd, WM_USER, 0, 0)) {
            }
            // The failure must carry the error for that kind of target: a window handle or a
            // thread id.
            ASSERT_EQ(GetLastError(), c.error);
            EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
            // The window did not outlive its thread, even though the thread never destroyed it.
            EXPECT_FALSE(IsWindow(e.hwnd));
            CloseHandle(t);
            CloseHandle(e.ready);
        }
    }
}

}  // namespace
