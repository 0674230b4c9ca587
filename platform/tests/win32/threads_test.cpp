// Threads, alertable waits and user APCs, critical sections, time from the machine clock, AVRT.
#include <atomic>

#include "kernel/internal.h"

#include "win32_test.h"
#include "avrt.h"
#include "mmsystem.h"
#include "standin/registry.h"

using namespace standin;

namespace {

class Threads : public Win32Test {};

std::atomic<int> g_apcRuns{0};
DWORD g_apcThread = 0;
VOID NTAPI CountApc(ULONG_PTR value)
{
    g_apcRuns += (int)value;
    g_apcThread = GetCurrentThreadId();
}

struct ApcTarget {
    HANDLE ready;
    HANDLE proceed;
    DWORD nonAlertable = 0;
    DWORD alertable = 0;
    int runsAfterNonAlertable = -1;
};

DWORD WINAPI WaitTwice(LPVOID p)
{
    auto *t = static_cast<ApcTarget *>(p);
    SetEvent(t->ready);
    t->nonAlertable = WaitForSingleObject(t->proceed, INFINITE);
    t->runsAfterNonAlertable = g_apcRuns;
    t->alertable = SleepEx(INFINITE, TRUE);
    return 0;
}

// Queueing only after the worker has signalled ready means the APC reaches a thread that is
// already inside its non-alertable wait on proceed.
TEST_F(Threads, UserApcsRunOnlyInAnAlertableWaitOfTheirThread)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    g_apcRuns = 0;
    ApcTarget target{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, WaitTwice, &target, 0, &tid);
    WaitForSingleObject(target.ready, INFINITE);
    // The test expects QueueUserAPC to report success as exactly 1.
    EXPECT_EQ(QueueUserAPC(CountApc, t, 5), 1u);
    // The pause gives the worker time to run the APC if a non-alertable wait ever did; it stays
    // queued instead.
    Sleep(20);
    EXPECT_EQ(g_apcRuns, 0) << "a non-alertable wait runs no user APC";
    SetEvent(target.proceed);
    // The thread can end only after its alertable SleepEx has returned, and an infinite alertable
    // sleep returns only once an APC has run.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(target.nonAlertable, (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(target.runsAfterNonAlertable, 0);
    EXPECT_EQ(target.alertable, (DWORD)WAIT_IO_COMPLETION);
    EXPECT_EQ(g_apcRuns, 5);
    // g_apcThread was written inside CountApc, so this shows the APC ran on the worker and not on
    // the queueing thread.
    EXPECT_EQ(g_apcThread, tid);
    CloseHandle(t);
    CloseHandle(target.ready);
    CloseHandle(target.proceed);
}

// The APC goes to the calling thread through its pseudo-handle, so only this thread's own waits
// can run it.
TEST_F(Threads, AlertableWaitForObjectsReturnsIoCompletionWhenAnApcRan)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    g_apcRuns = 0;
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QueueUserAPC(CountApc, GetCurrentThread(), 1);
    // With alertable set to FALSE, the wait ignores the pending APC and the never-set event times
    // out after 1000 ms.
    EXPECT_EQ(WaitForSingleObjectEx(e, 1000, FALSE), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(g_apcRuns, 0);
    // The event is still unset, so the infinite wait returns only because it ran the pending APC,
    // which adds 1 to the count.
    EXPECT_EQ(WaitForMultipleObjectsEx(1, &e, FALSE, INFINITE, TRUE), (DWORD)WAIT_IO_COMPLETION);
    EXPECT_EQ(g_apcRuns, 1);
    EXPECT_EQ(SleepEx(0, TRUE), 0u) << "nothing left to run";
    CloseHandle(e);
}

// The start parameter is carried in the pointer value itself, so passing (LPVOID)42 yields exit
// code 42.
DWORD WINAPI ReturnParameter(LPVOID p) { return (DWORD)(ULONG_PTR)p; }

TEST_F(Threads, SuspendedThreadStartsOnResumeAndReportsItsExitCode)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HANDLE t = CreateThread(nullptr, 0, ReturnParameter, (LPVOID)42, CREATE_SUSPENDED, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 50), (DWORD)WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    // ResumeThread returns the previous suspend count, which is 1 for a thread created suspended.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    // Normal priority is restored so the calling thread does not keep running time-critical.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    CloseHandle(t);
}

// A non-alertable infinite sleep never returns by itself, so only TerminateThread can end this
// thread.
DWORD WINAPI BlockForever(LPVOID) { return SleepEx(INFINITE, FALSE); }

TEST_F(Threads, TerminateThreadEndsAWaitingThreadWithTheCodeGiven)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HANDLE t = CreateThread(nullptr, 0, BlockForever, nullptr, 0, nullptr);
    // The pause lets the new thread reach its sleep before it is terminated.
    Sleep(10);
    EXPECT_TRUE(TerminateThread(t, 77));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), (DWORD)WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 77u);
    CloseHandle(t);
}

// otherTry starts at -1, which is neither TRUE nor FALSE, so an unwritten result can be told apart
// from a refusal.
struct CsShared {
    CRITICAL_SECTION cs;
    BOOL otherTry = -1;
};

DWORD WINAPI TryFromOtherThread(LPVOID p)
{
    auto *s = static_cast<CsShared *>(p);
    s->otherTry = TryEnterCriticalSection(&s->cs);
    // The worker leaves only if it entered, which keeps the section's recursion count balanced.
    if (s->otherTry) LeaveCriticalSection(&s->cs);
    return 0;
}

TEST_F(Threads, CriticalSectionIsRecursiveForItsOwnerAndExcludesOthers)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    CsShared s;
    InitializeCriticalSection(&s.cs);
    EnterCriticalSection(&s.cs);
    // The owner enters a second time, so its recursion count is now 2 and it must leave twice (2
    // to 1 to 0) before another thread can take the section.
    EXPECT_TRUE(TryEnterCriticalSection(&s.cs));
    HANDLE t = CreateThread(nullptr, 0, TryFromOtherThread, &s, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_FALSE(s.otherTry);
    LeaveCriticalSection(&s.cs);
    LeaveCriticalSection(&s.cs);
    // After both leaves the count is 0, so a fresh thread's TryEnterCriticalSection succeeds.
    t = CreateThread(nullptr, 0, TryFromOtherThread, &s, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_TRUE(s.otherTry);
    DeleteCriticalSection(&s.cs);
}

// The owner ends inside the section: by returning, or terminated where it waits.
DWORD WINAPI EnterAndReturn(LPVOID p)
{
    EnterCriticalSection(&static_cast<CsShared *>(p)->cs);
    return 0;
}

DWORD WINAPI EnterAndBlock(LPVOID p)
{
    EnterCriticalSection(&static_cast<CsShared *>(p)->cs);
    return SleepEx(INFINITE, FALSE);
}

// Each case runs in EXPECT_DEATH, so the next taker must abort with the message matched by the
// pattern. The calling thread never owned the section, so the stale owner is always the ended
// thread. In the TryEnter case the call aborts as well instead of returning FALSE.
TEST_F(Threads, ACriticalSectionWhoseOwnerEndedInsideItStopsItsNextTaker)
{
    struct Case {
        const char *name;
        LPTHREAD_START_ROUTINE owner;
        bool terminate;
        bool tryEnter;
    } cases[] = {
        {"owner returned, next EnterCriticalSection", EnterAndReturn, false, false},
        {"owner terminated, next EnterCriticalSection", EnterAndBlock, true, false},
        {"owner terminated, next TryEnterCriticalSection", EnterAndBlock, true, true},
    };
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    for (const Case &c : cases) {
        EXPECT_DEATH(
            {
                CsShared s;
                InitializeCriticalSection(&s.cs);
                DWORD id = 0;
                HANDLE t = CreateThread(nullptr, 0, c.owner, &s, 0, &id);
                Sleep(10);
                if (c.terminate) TerminateThread(t, 1);
                WaitForSingleObject(t, INFINITE);
                if (c.tryEnter)
                    TryEnterCriticalSection(&s.cs);
                else
                    EnterCriticalSection(&s.cs);
            },
            "CriticalSection: critical section 0x[0-9a-f]+ is still owned by thread [0-9]+, which ended inside it")
            << c.name;
    }
}

// No process is created here, so the clocks are read from the fixture's own thread.
TEST_F(Threads, TimeComesFromTheMachineClock)
{
    ULONGLONG tick0 = GetTickCount64();
    DWORD mm0 = timeGetTime();
    LARGE_INTEGER f, c0, c1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c0);
    Sleep(250);
    QueryPerformanceCounter(&c1);
    EXPECT_EQ(GetTickCount64() - tick0, 250u) << "virtual time passes exactly while every thread waits";
    EXPECT_EQ(timeGetTime() - mm0, 250u);
    // Counter ticks times 1000, divided by the frequency, gives milliseconds, so a 250 ms sleep
    // must read as 250.
    EXPECT_EQ((c1.QuadPart - c0.QuadPart) * 1000 / f.QuadPart, 250);
    EXPECT_EQ(timeBeginPeriod(1), (MMRESULT)TIMERR_NOERROR);
    EXPECT_EQ(TimerResolution(), 10000u);
    EXPECT_EQ(timeEndPeriod(1), (MMRESULT)TIMERR_NOERROR);
    // A period of 0 is refused with TIMERR_NOCANDO.
    EXPECT_EQ(timeBeginPeriod(0), (MMRESULT)TIMERR_NOCANDO);
}

// Returns 1 if joining the task or raising its priority fails and 2 if leaving fails. It holds its
// membership until the event passed in p is set, so the test can inspect it while it is in place.
DWORD WINAPI JoinProAudio(LPVOID p)
{
    DWORD index = 0;
    HANDLE h = AvSetMmThreadCharacteristicsW(TEXT("Pro Audio"), &index);
    if (!h || !AvSetMmThreadPriority(h, AVRT_PRIORITY_HIGH)) return 1;
    WaitForSingleObject((HANDLE)p, INFINITE);
    return AvRevertMmThreadCharacteristics(h) ? 0 : 2;
}

TEST_F(Threads, SchedulerTaskAndPriorityAreRecordedPerThread)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid;
    HANDLE t = CreateThread(nullptr, 0, JoinProAudio, done, 0, &tid);
    // The short sleep gives the worker time to join before its state is read.
    Sleep(5);
    MmcssState st = ThreadMmcss(tid);
    EXPECT_TRUE(st.joined);
    EXPECT_EQ(st.task, u"Pro Audio");
    EXPECT_EQ(st.priority, AVRT_PRIORITY_HIGH);
    EXPECT_FALSE(ThreadMmcss(GetCurrentThreadId()).joined);
    SetEvent(done);
    WaitForSingleObject(t, INFINITE);
    // code starts at 9 so that an unwritten exit code cannot pass for success.
    DWORD code = 9;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    DWORD index = 0;
    // An unknown task name yields a null handle and ERROR_INVALID_TASK_NAME.
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(TEXT("No Such Task"), &index), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_TASK_NAME);
    CloseHandle(t);
    CloseHandle(done);
}

// The scheduler's tasks are the subkeys of its profile: a machine without "Pro Audio" there refuses it.
TEST_F(Threads, ATaskMissingFromTheSchedulerProfileIsRefused)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    // Checking that the subkey exists first makes the later refusal a result of deleting it.
    ASSERT_TRUE(TheRegistry().Exists(std::u16string(kMmcssTasksKey) + u"\\Pro Audio"));
    ASSERT_TRUE(NT_SUCCESS(TheRegistry().DeleteTree(std::u16string(kMmcssTasksKey) + u"\\Pro Audio")));
    DWORD index = 0;
    // Clearing the last error ensures the error checked next was set by the call that follows.
    SetLastError(0);
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(TEXT("Pro Audio"), &index), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_TASK_NAME);
    EXPECT_FALSE(ThreadMmcss(GetCurrentThreadId()).joined);
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(TEXT("Tasks\\Audio"), &index), nullptr) << "a name, not a path";
    // The lower-case name is still accepted, so deleting one task's subkey left the other tasks
    // usable.
    HANDLE audio = AvSetMmThreadCharacteristicsW(TEXT("audio"), &index);
    ASSERT_NE(audio, nullptr) << "names are case-blind; the other tasks stay";
    EXPECT_TRUE(AvRevertMmThreadCharacteristics(audio));
}

// The exit code carries the worker's own last error back to the test.
DWORD WINAPI SetOwnError(LPVOID) { SetLastError(ERROR_BUSY); return GetLastError(); }

TEST_F(Threads, LastErrorBelongsToEachThread)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    SetLastError(ERROR_FILE_NOT_FOUND);
    HANDLE t = CreateThread(nullptr, 0, SetOwnError, nullptr, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    DWORD code;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, (DWORD)ERROR_BUSY);
    // Setting ERROR_BUSY on the worker left the calling thread's ERROR_FILE_NOT_FOUND unchanged.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

// A thread that holds a mutex through a guard whose destructor would release it, and waits inside a
// noexcept frame: ending it must run neither the guard nor anything else of its code.
struct Holder {
    HANDLE mutex;
    HANDLE ready;
    // Both flags stay false unless the guard's destructor or the code after the endless sleep
    // actually runs.
    std::atomic<bool> destructorRan{false};
    std::atomic<bool> returned{false};
};

struct ReleaseOnExit {
    Holder *h;
    ~ReleaseOnExit()
    {
        h->destructorRan = true;
        ReleaseMutex(h->mutex);
    }
};

void HoldAndWait(Holder *h) noexcept
{
    // The thread owns the mutex before the guard exists, so only the guard's destructor would
    // release it.
    WaitForSingleObject(h->mutex, INFINITE);
    ReleaseOnExit guard{h};
    // ready is set only after the guard is built, so the test never ends the thread before the
    // guard is in place.
    SetEvent(h->ready);
    Sleep(INFINITE);
    // This line is reached only if Sleep(INFINITE) returns.
    h->returned = true;
}

DWORD WINAPI HoldMutex(LPVOID p)
{
    HoldAndWait(static_cast<Holder *>(p));
    return 0;
}

enum class EndBy { TerminateThread, TerminateProcess };
// Google Test calls this to print the parameter, and INSTANTIATE_TEST_SUITE_P below uses it to
// name each instance.
void PrintTo(EndBy e, std::ostream *os) { *os << (e == EndBy::TerminateThread ? "TerminateThread" : "TerminateProcess"); }

class ThreadEnd : public Threads, public ::testing::WithParamInterface<EndBy> {};

TEST_P(ThreadEnd, RunsNoneOfTheThreadsCodeAndAbandonsItsMutex)
{
    Process *owner = Track(NewProcess(1));
    Process *other = Track(NewProcess(1));
    Holder h;
    HANDLE thread;
    {
        ProcessScope scope(owner);
        h.mutex = CreateMutexW(nullptr, FALSE, TEXT("Global\\HeldByTheEnded"));
        h.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, HoldMutex, &h, 0, nullptr);
        WaitForSingleObject(h.ready, INFINITE);
    }
    ProcessScope scope(other);
    HANDLE m = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, TEXT("Global\\HeldByTheEnded"));
    ASSERT_NE(m, nullptr);
    // A zero timeout returns WAIT_TIMEOUT because the held thread in the owner process still owns
    // the mutex.
    EXPECT_EQ(WaitForSingleObject(m, 0), (DWORD)WAIT_TIMEOUT);
    if (GetParam() == EndBy::TerminateThread) {
        // The thread handle was opened while the owner process was in scope, so it is used inside
        // that scope again.
        ProcessScope inOwner(owner);
        EXPECT_TRUE(TerminateThread(thread, 5));
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), (DWORD)WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 5u);
        CloseHandle(thread);
    } else {
        EndUserProcess(owner, 5);
    }
    // WAIT_ABANDONED hands ownership to this process's wait, which is why it is released just
    // below.
    EXPECT_EQ(WaitForSingleObject(m, 0), (DWORD)WAIT_ABANDONED) << "the guard never released it";
    EXPECT_FALSE(h.destructorRan);
    EXPECT_FALSE(h.returned);
    ReleaseMutex(m);
    CloseHandle(m);
    // Only after TerminateThread does the owner process still exist, so only then are its handles
    // closed.
    if (GetParam() == EndBy::TerminateThread) {
        ProcessScope inOwner(owner);
        CloseHandle(h.mutex);
        CloseHandle(h.ready);
    }
}

INSTANTIATE_TEST_SUITE_P(By, ThreadEnd, ::testing::Values(EndBy::TerminateThread, EndBy::TerminateProcess),
                         [](const auto &i) { return ::testing::PrintToString(i.param); });

void ExitInsideNoexcept() noexcept
{
    // ExitThread ends the thread from inside a noexcept frame. Unwinding out of it would reach the
    // guard in ExitFromNoexcept, which the test expects never to run.
    ExitThread(9);
}

DWORD WINAPI ExitFromNoexcept(LPVOID p)
{
    ReleaseOnExit guard{static_cast<Holder *>(p)};
    ExitInsideNoexcept();
    return 0;
}

TEST_F(Threads, ExitThreadEndsWithoutUnwindingThroughNoexceptFrames)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    Holder h;
    h.mutex = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, ExitFromNoexcept, &h, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), (DWORD)WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    // Exit code 9 comes from ExitThread, since ExitFromNoexcept never reaches its own return.
    EXPECT_EQ(code, 9u);
    EXPECT_FALSE(h.destructorRan);
    CloseHandle(t);
    CloseHandle(h.mutex);
}

DWORD WINAPI WatchAndReturn(LPVOID p)
{
    HKEY key;
    // The key opened here is never closed, so the registration made next still holds it when the
    // thread ends.
    RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Short"), 0, KEY_NOTIFY, &key);
    // The asynchronous registration returns at once and the thread ends straight after. The event
    // passed in p is expected to be signalled as that registration ends with its thread.
    return (DWORD)RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, (HANDLE)p, TRUE);
}

TEST_F(Threads, ExitServicesRunBeforeTheThreadIsSignalledHoweverShortItIs)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HKEY key;
    RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Short"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The check repeats for 20 rounds because the thread's end and the event's signal could race.
    for (int i = 0; i < 20; ++i) {
        ResetEvent(ev);
        HANDLE t = CreateThread(nullptr, 0, WatchAndReturn, ev, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, INFINITE), (DWORD)WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeThread(t, &code);
        ASSERT_EQ(code, (DWORD)ERROR_SUCCESS);
        // The event must already be set once the thread handle is signalled, which puts the
        // registration's end before the thread's signal.
        ASSERT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_OBJECT_0) << "round " << i << ": the registration outlived its thread";
        CloseHandle(t);
    }
    CloseHandle(ev);
    RegCloseKey(key);
}

}  // namespace
