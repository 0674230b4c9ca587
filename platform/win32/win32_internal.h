// Internals of the user-mode side: per-machine state, process and thread records.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/internal.h"
#include "standin/usermode.h"

namespace standin::win32 {

struct Module {
    std::u16string windowsPath;
    std::string hostPath;
    void *dl = nullptr;
    bool system = false;  // a platform pseudo-module (kernel32, user32, ...)
    int dlRefs = 0;       // processes that have it loaded
};

struct ComServer {
    Module *module;
};

struct ProcessRec {
    Process *proc = nullptr;
    bool owned = false;  // the Process was created here
    std::u16string userSid;
    bool admin = false;
    std::u16string imagePath;
    Module *image = nullptr;
    std::map<Module *, int> modules;  // load counts
    std::vector<PKTHREAD> threads;    // referenced
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    std::multiset<UINT> timerPeriods;  // timeBeginPeriod requests still held (released at process end)
    // COM
    int comInits = 0;
    std::vector<Module *> comServers;
};

// Security of user-mode objects: an owner and a DACL, SIDs in text form.
struct Ace {
    bool allow;
    ACCESS_MASK mask;
    std::u16string sid;
    bool inherit = false;  // CONTAINER_INHERIT_ACE: passes to keys created under a key
};
struct Security {
    bool nullDacl = false;
    std::vector<Ace> aces;
    std::u16string owner;  // the owner's SID: the creator's user unless the descriptor names one
};
// The SIDs a process's token holds (user, Everyone, Authenticated Users, Users, ..., Administrators).
std::vector<std::u16string> TokenSids(const ProcessRec &pr);
std::u16string SidText(const SID *sid);
// What the token gets of an object: rights are mapped (generic to specific) by map; rights named
// beside MAXIMUM_ALLOWED must all be granted; 0 when the request cannot be granted.
ACCESS_MASK AccessGranted(const Security &sec, const ProcessRec &pr, ACCESS_MASK desired,
                          ACCESS_MASK (*map)(ACCESS_MASK));
// The owner and DACL a security descriptor names (absolute form); false when it is malformed.
// hasDacl tells whether it carries a DACL at all.
bool ReadDescriptor(const SECURITY_DESCRIPTOR *sd, Security *out, bool *hasDacl);

struct SentMessage;

// An overlapped request while its issuer may still ask for the result.
struct PendingIo {
    KEVENT done;
    PFILE_OBJECT file;
    PKTHREAD thread;
    std::atomic<bool> completed{false};
};

// A RegisterDeviceNotificationW registration.
struct DeviceNotify {
    HWND hwnd;
    GUID classGuid;
    bool allClasses;
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT elapse;
    LONGLONG due;
    TIMERPROC proc;
};

// A thread's requests still in the I/O manager: the thread does not end before they complete.
struct IoCounter {
    std::mutex lock;
    LONG outstanding = 0;
    KEVENT idle;  // notification: set while nothing is outstanding
    IoCounter() { KeInitializeEvent(&idle, NotificationEvent, TRUE); }
    void Issued()
    {
        std::lock_guard<std::mutex> g(lock);
        if (outstanding++ == 0) KeResetEvent(&idle);
    }
    void Completed()
    {
        std::lock_guard<std::mutex> g(lock);
        if (--outstanding == 0) KeSetEvent(&idle, 0, FALSE);
    }
};

struct ThreadRec {
    ThreadImpl *impl = nullptr;
    DWORD id = 0;
    KEVENT wake;  // synchronization event: a message, a sent message or a timer change
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    bool waitingForInput = false;  // blocked in GetMessageW with nothing queued
    // AVRT
    MmcssState mmcss;
    std::shared_ptr<IoCounter> io = std::make_shared<IoCounter>();
    // COM
    int comInits = 0;
    bool comSta = false;  // the apartment joined by the first CoInitializeEx
    // CreateThread with CREATE_SUSPENDED: the thread waits on its gate until resumed
    std::shared_ptr<KEVENT> gate;
    LONG suspendCount = 0;
};

struct WindowRec {
    HWND hwnd;
    std::u16string className;
    std::u16string title;
    WNDPROC proc;
    ThreadRec *thread;
    DWORD threadId;
    ProcessRec *process;
    DWORD style;
    DWORD exStyle;
    bool messageOnly;
    bool visible;
    int lastShow = -1;
    LONG_PTR userData = 0;
    HINSTANCE instance;
    LONG_PTR id = 0;
    // hierarchy and geometry (gui.cpp)
    HWND parent = nullptr;  // a child window's parent, or a top-level window's owner
    bool enabled = true;
    RECT rect{};  // in the parent's client coordinates; a top-level window's in screen coordinates
};

struct WindowClass {
    std::u16string name;
    WNDPROC proc;
    HINSTANCE instance;
    int wndExtra;
};

// ---- per-machine state ----
class State : public Service {
public:
    State();
    ~State() override;
    void Stop() override;

    std::recursive_mutex lock;
    std::map<Process *, std::unique_ptr<ProcessRec>> processes;
    std::map<ThreadImpl *, std::unique_ptr<ThreadRec>> threads;
    std::map<std::u16string, void *> names;  // named objects: namespace key -> body (no reference)
    std::map<std::string, std::unique_ptr<Module>> modules;  // by host path
    std::map<std::u16string, std::pair<std::u16string, std::string>> modulePaths;  // lower-case path -> (path, host path)
    std::map<std::u16string, std::unique_ptr<Module>> systemModules;
    // windows
    std::map<HWND, std::unique_ptr<WindowRec>> windows;
    std::map<std::pair<ProcessRec *, std::u16string>, WindowClass> classes;
    uintptr_t nextWindow = 0x10010;
    HWND foreground = nullptr;
    ULONG nextProcessId = 1000;
    bool stopping = false;
    // device notifications and other services hook their teardown here
    std::vector<std::function<void()>> onStop;
    // dialogs, controls, focus, GDI objects and drawing records (gui.cpp)
    std::shared_ptr<void> gui;
    // overlapped requests by their OVERLAPPED, while the caller may still ask for the result
    std::map<OVERLAPPED *, std::shared_ptr<PendingIo>> pendingIo;
    // RegNotifyChangeKeyValue registrations not yet fired (by registry watch id)
    struct KeyWatch {
        Process *process;
        HANDLE key;
        ThreadImpl *thread;  // null when not bound to the thread's life
        std::function<void()> signal;  // signals the event, once
    };
    std::map<uint64_t, KeyWatch> keyWatches;
    // RegisterDeviceNotificationW registrations
    std::vector<std::unique_ptr<DeviceNotify>> deviceNotify;
    uint64_t pnpNotification = 0;
    // MessageBox calls, and the test's answer to them
    std::vector<MessageBoxRecord> messageBoxes;
    std::function<int(const MessageBoxRecord &)> messageBoxAnswer;
};

State &S();
State *FindS();
ProcessRec &Proc();                 // the calling thread's process
ProcessRec *ProcOf(Process *p);     // creates the record for a process seen for the first time
ThreadRec &Thread();                // the calling thread
ThreadRec *FindThread(DWORD id);    // with S().lock held

// ---- helpers ----
std::u16string Lower(const std::u16string &s);
std::u16string Lower(const char16_t *s);
LARGE_INTEGER *MsTimeout(DWORD ms, LARGE_INTEGER &storage);
BOOL Fail(DWORD error);  // sets the last error, returns FALSE
BOOL FailStatus(NTSTATUS status);
DWORD WaitResult(NTSTATUS st);

// Object types of the user-mode objects.
extern _OBJECT_TYPE EventType;
extern _OBJECT_TYPE MutantType;
extern _OBJECT_TYPE SemaphoreType;
// Objects a user-mode wait accepts.
bool Waitable(POBJECT_TYPE type);

// Object references held across a wait, dropped on every way out (also when the thread is ended).
struct ObjectRefs : EndRelease {
    PVOID objects[MAXIMUM_WAIT_OBJECTS + 1];
    ULONG count = 0;
    ObjectRefs()
    {
        release = [](EndRelease *r) { static_cast<ObjectRefs *>(r)->Drop(); };
        PushEndRelease(this);
    }
    ObjectRefs(const ObjectRefs &) = delete;
    ObjectRefs &operator=(const ObjectRefs &) = delete;
    ~ObjectRefs()
    {
        PopEndRelease(this);
        Drop();
    }
    void Drop()
    {
        for (ULONG i = 0; i < count; ++i) ObfDereferenceObject(objects[i]);
        count = 0;
    }
};

// Handles of the calling process.
NTSTATUS ReferenceHandle(HANDLE h, POBJECT_TYPE type, ACCESS_MASK desired, void **body);
HANDLE InsertHandle(void *body, ACCESS_MASK granted);

// Process and module services shared by COM.
Module *LoadModule(const std::u16string &path, DWORD *error);
void ReleaseModule(ProcessRec &pr, Module *m, bool callDetach);
// Fatal when a thread whose routine lies in an in-process COM server returns through it while the
// server could be unloaded.
void CheckReturnIntoHeldServer(void *routine);
void EndProcess(ProcessRec &pr, DWORD code, bool fromInside);

// Cancels the calling thread's requests and waits until they completed: before a thread ends, as
// the I/O manager does, so no completion writes into what the thread leaves behind.
void DrainThreadIo();
// Ends the calling thread (its requests drained first).
[[noreturn]] void EndCurrentThread(DWORD code);

// Run on a thread as it ends (windows, pending I/O).
std::vector<std::function<void(ThreadRec &)>> &ThreadExitServices();

// Window hierarchy and dialogs (gui.cpp): classes every process has, a window's GUI state going
// away, and the dialog window extra values.
const WindowClass *FindSystemClass(const std::u16string &lowerName);
void GuiWindowGone(HWND hwnd);
bool DialogLong(HWND hwnd, int index, bool set, LONG_PTR value, LONG_PTR *out);
bool IsDescendant(HWND ancestor, HWND hwnd);  // with S().lock held; a window is its own descendant

// Windows: called at thread exit.
void ThreadWindowsExit(ThreadRec &t);
LRESULT SendMessageInternal(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, DWORD timeoutMs, bool *timedOut);

// The ANSI code page (codepage.cpp): one byte a character both ways.
std::u16string AnsiToWide(const char *s, size_t n);
std::u16string AnsiToWide(const char *s);  // null gives an empty string
std::string WideToAnsi(const char16_t *s, size_t n);
std::string WideToAnsi(const std::u16string &s);

// Whether the machine has a file at a Windows path: a mapped module (or a folder on a mapped
// module's path, *directory set), or an existing absolute host path (core.cpp).
bool MachineFileExists(const std::u16string &path, bool *directory);

}  // namespace standin::win32
