// The user-mode side of the machine as tests and the runner see it: simulated processes (session,
// user, 32-bit or 64-bit), running a thread inside one, ending one, where module paths lead, and
// what the user-mode services recorded (scheduler tasks, window state) and the broadcasts they send.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../windows.h"

namespace standin {

struct Process;

// Well-known users for simulated processes.
inline constexpr const char16_t *kUserAlice = u"S-1-5-21-1004336348-1177238915-682003330-1001";
inline constexpr const char16_t *kUserBob = u"S-1-5-21-1004336348-1177238915-682003330-1002";
inline constexpr const char16_t *kLocalSystem = u"S-1-5-18";

struct ProcessOptions {
    std::u16string imagePath = u"C:\\Windows\\System32\\test.exe";
    ULONG sessionId = 1;
    std::u16string userSid = kUserAlice;
    bool admin = false;  // the token holds BUILTIN\Administrators
    bool wow64 = false;  // a 32-bit process: 32-bit registry view
};

// Creates a process with no threads of its own; it lives until EndUserProcess or shutdown.
Process *CreateUserProcess(const ProcessOptions &options = {});
// Ends a process from outside, as TerminateProcess does: its threads end, its handles are closed
// (which abandons mutexes its threads still own and cancels its pending I/O), its object is signalled.
// A thread ends (TerminateThread, TerminateProcess, process end) as on Windows: none of its code runs
// any more (no destructors, no unwinding); its exit services run, its mutexes are abandoned and its
// requests cancelled before its object is signalled. It ends in the user-mode wait it is in, else at
// its next one: a thread that never enters the stand-in again cannot be stopped.
void EndUserProcess(Process *process, DWORD exitCode = 0);
Process *FindUserProcess(DWORD processId);
DWORD UserProcessId(Process *process);
bool UserProcessEnded(Process *process);

// Runs the calling thread inside a process for the scope's lifetime.
class ProcessScope {
public:
    explicit ProcessScope(Process *process);
    ~ProcessScope();
    ProcessScope(const ProcessScope &) = delete;
    ProcessScope &operator=(const ProcessScope &) = delete;

private:
    Process *previous_;
};

// Where a module's Windows path leads on this host (LoadLibraryW, CreateProcessW, InprocServer32).
// A path without a directory matches any mapping with that file name; an absolute host path (as
// the I/O manager takes a service's ImagePath) is taken as it is.
void MapModule(const std::u16string &windowsPath, const std::string &hostPath);
// Number of processes that have the module (by Windows path) loaded.
int ModuleLoadCount(const std::u16string &windowsPath);

// Message boxes: each MessageBox call is recorded (its text as Unicode) and answered at once, by the
// test's answer function when one is set, else with the default button (the first, unless
// MB_DEFBUTTON2 or MB_DEFBUTTON3 picks another): IDOK for MB_OK.
struct MessageBoxRecord {
    DWORD processId = 0;
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
};
std::vector<MessageBoxRecord> MessageBoxesShown();
void ClearMessageBoxes();
void SetMessageBoxAnswer(std::function<int(const MessageBoxRecord &)> answer);  // empty: the default button

// The Multimedia Class Scheduler state of a thread (by thread id).
struct MmcssState {
    bool joined = false;
    std::u16string task;
    int priority = 0;  // AVRT_PRIORITY
    DWORD taskIndex = 0;
};
MmcssState ThreadMmcss(DWORD threadId);

// Window state recorded by ShowWindow and SetForegroundWindow.
struct WindowState {
    bool exists = false;
    bool visible = false;
    int lastShowCommand = -1;
    bool foreground = false;
};
WindowState QueryWindowState(HWND window);

// Machine broadcasts, sent to every top-level window (message-only windows get none); each
// window's answer is collected; a window whose thread does not answer within the time-out is skipped.
std::vector<LRESULT> BroadcastPowerEvent(WPARAM event, LPARAM data = 0, DWORD timeoutMs = 20000);
// WM_QUERYENDSESSION then WM_ENDSESSION (TRUE when every window agreed); returns whether all agreed.
bool BroadcastEndSession(LPARAM flags = 0, DWORD timeoutMs = 20000);

// The Win32 error Windows reports for an NTSTATUS.
DWORD Win32ErrorFromStatus(NTSTATUS status);

}  // namespace standin
