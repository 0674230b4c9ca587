// The user-mode side's per-machine state, errors, processes, modules and threads.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>

#include "kernel/fresh.h"
#include "kernel/image.h"
#include "win32/win32_internal.h"

namespace standin::win32 {

namespace {
// Last error of each thread, read by GetLastError and written by Fail and SetLastError.
thread_local DWORD t_lastError = 0;
// Set only by FailStatus, so a failure raised through Fail alone leaves the previous status here.
thread_local NTSTATUS t_lastStatus = 0;  // the status the last failure was mapped from

void ThreadExitHook(PKTHREAD k);
}  // namespace

State::State()
{
    // Registers ThreadExitHook so the Win32 record of each ending thread is torn down.
    OnThreadExit(ThreadExitHook);
}

State::~State()
{
    // Module images still open are closed. Only processes this State created, those marked owned,
    // have their thread references, object reference and Process freed.
    for (auto &kv : modules)
        if (kv.second->dl) CloseModuleImage(kv.second->dl, "module");
    for (auto &kv : processes) {
        if (!kv.second->owned) continue;
        for (PKTHREAD t : kv.second->threads) ObfDereferenceObject(t);
        ObfDereferenceObject(kv.first->object);
        delete kv.first;
    }
}

void State::Stop()
{
    // The stop hooks are taken out under the lock and run without it, so a hook can wait on
    // threads that need the lock.
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        stopping = true;
        hooks.swap(onStop);
    }
    for (auto &h : hooks) h();
    // Live owned processes are collected under the lock and ended outside it, because EndProcess
    // waits for their threads to finish.
    std::vector<ProcessRec *> live;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        for (auto &kv : processes)
            if (kv.second->owned && !kv.second->ended) live.push_back(kv.second.get());
    }
    for (ProcessRec *pr : live) EndProcess(*pr, 0, false);
    std::lock_guard<std::recursive_mutex> g(lock);
    windows.clear();
    // Each thread's win32 pointer is cleared before the records are destroyed, so no thread keeps
    // a pointer to a freed record.
    for (auto &kv : threads) kv.first->win32 = nullptr;
    threads.clear();
}

State &S() { return Machine::Get().GetService<State>(); }
State *FindS()
{
    // Gives null when no machine is current or it has no State; ThreadExitHook relies on this
    // during shutdown.
    Machine *m = Machine::Current();
    return m ? m->FindService<State>() : nullptr;
}

ProcessRec *ProcOf(Process *p)
{
    // Finds or creates the record for any process. One not made by NewProcess gets a record on
    // first use, as kLocalSystem with admin rights and the kernel image path, and stays unowned so
    // Stop and the destructor leave it alone.
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = s.processes.find(p);
    if (it != s.processes.end()) return it->second.get();
    auto rec = std::make_unique<ProcessRec>();
    rec->proc = p;
    rec->userSid = kLocalSystem;
    rec->admin = true;
    rec->imagePath = u"C:\\Windows\\System32\\ntoskrnl.exe";
    ProcessRec *r = rec.get();
    s.processes.emplace(p, std::move(rec));
    return r;
}

ProcessRec &Proc() { return *ProcOf(CurrentProcess()); }

static ThreadRec *EnsureThreadRec(ThreadImpl *t)
{
    // The record outlives every use on its own thread: it goes at the thread's exit.
    if (t == CurrentThreadImpl() && t->win32) return static_cast<ThreadRec *>(t->win32);
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = s.threads.find(t);
    if (it != s.threads.end()) return it->second.get();
    auto rec = std::make_unique<ThreadRec>();
    rec->impl = t;
    rec->id = t->id;
    // The wake event is a synchronization event, so each set releases one waiter and then resets.
    KeInitializeEvent(&rec->wake, SynchronizationEvent, FALSE);
    ThreadRec *r = rec.get();
    // Storing the record in the thread is what enables the lock-free path above.
    t->win32 = r;
    s.threads.emplace(t, std::move(rec));
    return r;
}

ThreadRec &Thread() { return *EnsureThreadRec(CurrentThreadImpl()); }

ThreadRec *FindThread(DWORD id)
{
    // A linear search by id that takes no lock itself; ThreadMmcss calls it while holding
    // S().lock.
    for (auto &kv : S().threads)
        if (kv.second->id == id) return kv.second.get();
    return nullptr;
}

std::vector<std::function<void(ThreadRec &)>> &ThreadExitServices()
{
    // A single process-wide list, run by ThreadExitHook in registration order for each ending
    // thread.
    static std::vector<std::function<void(ThreadRec &)>> v;
    return v;
}

namespace {

void ThreadExitHook(PKTHREAD k)
{
    // Nothing happens without a State or without a record for the thread. Window teardown runs
    // first, then each exit service, with the lock released, and only then is the record unlinked
    // and destroyed.
    State *s = FindS();
    if (!s) return;
    ThreadRec *rec = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        auto it = s->threads.find(k->impl);
        if (it == s->threads.end()) return;
        rec = it->second.get();
    }
    ThreadWindowsExit(*rec);
    for (auto &f : ThreadExitServices()) f(*rec);
    std::lock_guard<std::recursive_mutex> g(s->lock);
    k->impl->win32 = nullptr;
    s->threads.erase(k->impl);
}
}  // namespace

// ---- helpers ----
std::u16string Lower(const std::u16string &s)
{
    // Lowercases each character separately; module paths are compared as keys in this form.
    std::u16string r(s);
    for (auto &c : r) c = towlower(c);
    return r;
}
std::u16string Lower(const char16_t *s) { return Lower(std::u16string(s ? s : u"")); }

LARGE_INTEGER *MsTimeout(DWORD ms, LARGE_INTEGER &storage)
{
    // INFINITE gives a null timeout, which means wait forever. Any other value becomes a negative,
    // that is relative, count of 100 ns units: 250 ms gives -2,500,000.
    if (ms == INFINITE) return nullptr;
    storage.QuadPart = -(LONGLONG)ms * 10000;
    return &storage;
}

BOOL Fail(DWORD error)
{
    t_lastError = error;
    return FALSE;
}

BOOL FailStatus(NTSTATUS status)
{
    // The status is recorded for RtlGetLastNtStatus before it is mapped to a Win32 error.
    t_lastStatus = status;
    return Fail(Win32ErrorFromStatus(status));
}

DWORD WaitResult(NTSTATUS st)
{
    // Wait statuses keep their index: STATUS_WAIT_0 + 2 becomes WAIT_OBJECT_0 + 2. Any status not
    // listed here sets the last error and gives WAIT_FAILED.
    if (st >= STATUS_WAIT_0 && st <= STATUS_WAIT_63) return WAIT_OBJECT_0 + (DWORD)(st - STATUS_WAIT_0);
    if (st >= STATUS_ABANDONED_WAIT_0 && st <= STATUS_ABANDONED_WAIT_63)
        return WAIT_ABANDONED_0 + (DWORD)(st - STATUS_ABANDONED_WAIT_0);
    if (st == STATUS_USER_APC || st == STATUS_ALERTED) return WAIT_IO_COMPLETION;
    if (st == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    Fail(Win32ErrorFromStatus(st));
    return WAIT_FAILED;
}

NTSTATUS ReferenceHandle(HANDLE h, POBJECT_TYPE type, ACCESS_MASK desired, void **body)
{
    // A null handle is rejected. INVALID_HANDLE_VALUE has the same value as the current-process
    // pseudo-handle, so it is accepted only for process objects.
    if (!h || (h == INVALID_HANDLE_VALUE && type != *PsProcessType)) return STATUS_INVALID_HANDLE;
    return ObReferenceObjectByHandle(h, desired, type, UserMode, body, nullptr);
}

// The handle goes into the current process's table with the given access.
HANDLE InsertHandle(void *body, ACCESS_MASK granted) { return CurrentProcess()->handles.Insert(body, granted); }

// ---- modules ----
namespace {
const char16_t *const kSystemModules[] = {u"kernel32", u"kernelbase", u"user32",   u"advapi32", u"ole32",
                                          u"combase",  u"setupapi",   u"cfgmgr32", u"avrt",     u"winmm",
                                          u"ntdll",    u"psapi",      u"shell32",  u"shlwapi",  u"oleaut32"};

std::u16string BaseName(const std::u16string &path)
{
    // Returns the text after the last slash or backslash: "C:\\a\\b.dll" gives "b.dll", and a name
    // with no separator comes back whole.
    size_t p = path.find_last_of(u"\\/");
    return p == std::u16string::npos ? path : path.substr(p + 1);
}

Module *SystemModule(const std::u16string &path)
{
    // The name is lowercased and a trailing ".dll" is dropped, so "C:\\X\\User32.DLL" matches
    // "user32". Each listed name gets one Module, created on first use over the program's global
    // symbols and marked system; any other name gives null.
    std::u16string base = Lower(BaseName(path));
    if (base.size() > 4 && base.compare(base.size() - 4, 4, u".dll") == 0) base.resize(base.size() - 4);
    for (const char16_t *name : kSystemModules) {
        if (base != name) continue;
        State &s = S();
        std::lock_guard<std::recursive_mutex> g(s.lock);
        auto &slot = s.systemModules[base];
        if (!slot) {
            slot = std::make_unique<Module>();
            slot->windowsPath = u"C:\\Windows\\System32\\" + base + u".dll";
            slot->system = true;
            slot->dl = dlopen(nullptr, RTLD_NOW);
        }
        return slot.get();
    }
    return nullptr;
}

std::string HostPathFor(const std::u16string &path, std::u16string *fullPath)
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // Lookup order: the mapped Windows path, compared case-insensitively; then a readable host
    // path starting with '/'; then a bare name matched against the base names of mapped paths. An
    // empty result means not found, and fullPath is then left untouched.
    std::u16string key = Lower(path);
    auto it = s.modulePaths.find(key);
    if (it != s.modulePaths.end()) {
        *fullPath = it->second.first;
        return it->second.second;
    }
    // A host path (as the I/O manager takes a service's ImagePath) names its module directly.
    if (!path.empty() && path[0] == u'/') {
        std::string host = StandinNarrow(path.c_str());
        if (access(host.c_str(), R_OK) == 0) {
            *fullPath = path;
            return host;
        }
    }
    if (key.find_first_of(u"\\/") == std::u16string::npos) {
        // A bare name without a dot gets ".dll": "foo" is looked up as "foo.dll", while "foo.exe"
        // stays as it is.
        std::u16string withExt = key.find(u'.') == std::u16string::npos ? key + u".dll" : key;
        for (auto &kv : s.modulePaths)
            if (Lower(BaseName(kv.first)) == withExt) {
                *fullPath = kv.second.first;
                return kv.second.second;
            }
    }
    return std::string();
}

}  // namespace

bool MachineFileExists(const std::u16string &path, bool *directory)
{
    *directory = false;
    if (path.empty()) return false;
    // A host path is checked on the host file system. Any other path exists if it is mapped
    // itself, or is a directory if some mapped path lies under it.
    if (path[0] == u'/') {
        struct stat st;
        if (stat(StandinNarrow(path.c_str()).c_str(), &st) != 0) return false;
        *directory = S_ISDIR(st.st_mode);
        return true;
    }
    std::u16string key = Lower(path);
    std::replace(key.begin(), key.end(), u'/', u'\\');
    while (key.size() > 3 && key.back() == u'\\') key.pop_back();
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (s.modulePaths.count(key)) return true;
    // The root keeps its single backslash, so the prefix for a drive is "c:\\", not one ending in
    // two backslashes.
    std::u16string folder = key.back() == u'\\' ? key : key + u"\\";
    for (auto &kv : s.modulePaths)
        if (kv.first.compare(0, folder.size(), folder) == 0) {
            *directory = true;
            return true;
        }
    return false;
}

namespace {

bool SymbolInModule(Module *m, void *sym)
{
    // A system module accepts any symbol. For any other module the object containing sym must
    // share its load base, so a dlsym hit found in one of its dependencies is rejected.
    if (m->system) return true;
    struct link_map *lm = nullptr;
    if (dlinfo(m->dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return false;
    Dl_info info;
    if (!dladdr(sym, &info)) return false;
    return (uintptr_t)info.dli_fbase == (uintptr_t)lm->l_addr;
}

void *ModuleSymbol(Module *m, const char *name)
{
    // A module whose image has been closed has no symbols.
    if (!m->dl) return nullptr;
    void *p = HostSymbol(m->dl, name);
    if (p && !SymbolInModule(m, p)) return nullptr;
    return p;
}

typedef BOOL(WINAPI *DllMainFn)(HINSTANCE, DWORD, LPVOID);

// The main module of a process: its program, or for a process made by the test and runner face,
// a module that stands for its image and resolves the program's global symbols.
Module *ImageModule(ProcessRec &pr)
{
    if (pr.image) return pr.image;
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto &slot = s.systemModules[u"image:" + StandinWiden(std::to_string(pr.proc->id).c_str())];
    if (!slot) {
        slot = std::make_unique<Module>();
        slot->windowsPath = pr.imagePath;
        slot->system = true;
        slot->dl = dlopen(nullptr, RTLD_NOW);
    }
    return slot.get();
}

bool IsModule(Module *m)
{
    // Lets an HMODULE be checked against every known module before it is dereferenced.
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (auto &kv : s.modules)
        if (kv.second.get() == m) return true;
    for (auto &kv : s.systemModules)
        if (kv.second.get() == m) return true;
    return false;
}
}  // namespace

Module *LoadModule(const std::u16string &path, DWORD *error)
{
    // One Module exists per host path and is shared by all processes; its image is reopened if an
    // earlier release closed it. pr.modules counts loads per process, and dlRefs counts the
    // processes holding it.
    if (Module *sys = SystemModule(path)) return sys;
    std::u16string full;
    std::string host = HostPathFor(path, &full);
    if (host.empty()) {
        *error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    State &s = S();
    ProcessRec &pr = Proc();
    Module *m;
    bool attach = false;
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        auto &slot = s.modules[host];
        if (!slot) {
            slot = std::make_unique<Module>();
            slot->windowsPath = full;
            slot->hostPath = host;
        }
        m = slot.get();
        if (!m->dl) {
            m->dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!m->dl) {
                // The host loader's reason is printed before the Win32 error is returned.
                std::fprintf(stderr, "LoadLibrary %s: %s\n", host.c_str(), dlerror());
                *error = ERROR_MOD_NOT_FOUND;
                return nullptr;
            }
        }
        int &count = pr.modules[m];
        // DllMain gets DLL_PROCESS_ATTACH only on this process's first load, and it runs with the
        // lock released.
        if (count++ == 0) {
            m->dlRefs++;
            attach = true;
        }
    }
    if (attach) {
        if (auto dllMain = (DllMainFn)ModuleSymbol(m, "DllMain")) {
            // When attach fails, DllMain gets DLL_PROCESS_DETACH, this process's hold is undone,
            // and the image is closed if no other process holds it; the caller sees
            // ERROR_DLL_INIT_FAILED.
            if (!dllMain((HINSTANCE)m, DLL_PROCESS_ATTACH, nullptr)) {
                dllMain((HINSTANCE)m, DLL_PROCESS_DETACH, nullptr);
                {
                    std::lock_guard<std::recursive_mutex> g(s.lock);
                    pr.modules.erase(m);
                    if (--m->dlRefs == 0) {
                        CloseModuleImage(m->dl, "module");
                        m->dl = nullptr;
                    }
                }
                *error = ERROR_DLL_INIT_FAILED;
                return nullptr;
            }
        }
    }
    return m;
}

void ReleaseModule(ProcessRec &pr, Module *m, bool callDetach)
{
    // System modules and modules this process does not hold are ignored. Each call drops one load,
    // and only the last load leads to detach and release.
    if (m->system) return;
    State &s = S();
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        auto it = pr.modules.find(m);
        if (it == pr.modules.end()) return;
        if (--it->second > 0) return;
        pr.modules.erase(it);
    }
    // Detach runs outside the lock, and only when the caller asks for it.
    if (callDetach)
        if (auto dllMain = (DllMainFn)ModuleSymbol(m, "DllMain")) dllMain((HINSTANCE)m, DLL_PROCESS_DETACH, nullptr);
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // The image is closed once no process holds it, except when it is this process's own image
    // module.
    if (--m->dlRefs == 0 && m->dl && m != pr.image) {
        CloseModuleImage(m->dl, "module");
        m->dl = nullptr;
    }
}

// A thread whose routine lies in an in-process COM server returns through the server's code: had
// CoFreeUnusedLibraries unloaded it meanwhile (the server says it may go, and only COM holds it),
// the thread would run code that is gone. Such a thread holds the module itself and ends with
// FreeLibraryAndExitThread.
void CheckReturnIntoHeldServer(void *routine)
{
    Dl_info info = {};
    // A routine that lies in no shared object cannot belong to a COM server.
    if (!dladdr(routine, &info) || !info.dli_fname) return;
    ProcessRec &pr = Proc();
    Module *server = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        for (Module *m : pr.comServers) {
            struct link_map *lm = nullptr;
            // A server is matched by comparing its link-map file name with the file that holds the
            // routine.
            if (m->dl && dlinfo(m->dl, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name &&
                std::strcmp(lm->l_name, info.dli_fname) == 0)
                server = m;
        }
        if (!server) return;
        auto it = pr.modules.find(server);
        // The check applies only when the process's single hold on the server is COM's own; a
        // thread that took its own reference raises the count above 1.
        if (it == pr.modules.end() || it->second > 1) return;
    }
    auto canUnload = (LPFNCANUNLOADNOW)ModuleSymbol(server, "DllCanUnloadNow");
    // The fatal report comes only when the server itself says it can be unloaded.
    if (canUnload && canUnload() == S_OK)
        Fatal("a thread of %s returned through its code while the module could be unloaded (it says it may go "
              "and only COM holds it): a thread that may outlive the server's objects holds the module and ends "
              "with FreeLibraryAndExitThread",
              StandinNarrow(server->windowsPath.c_str()).c_str());
}

// ---- processes ----
static ProcessRec *NewProcess(const ProcessOptions &o)
{
    // Builds the kernel object and the Process, then the owned record. Admin is forced for
    // kLocalSystem. Ids go up by 4 from nextProcessId, and the record becomes visible last, under
    // the lock.
    State &s = S();
    auto *p = new Process;
    auto *k = static_cast<PKPROCESS>(ObCreateObject(*PsProcessType, sizeof(KPROCESS)));
    k->Header.Type = ProcessObject;
    InitializeListHead(&k->Header.WaitListHead);
    k->impl = p;
    p->object = k;
    p->sessionId = o.sessionId;
    p->wow64 = o.wow64;
    p->name = StandinNarrow(BaseName(o.imagePath).c_str());
    auto rec = std::make_unique<ProcessRec>();
    rec->proc = p;
    rec->owned = true;
    rec->userSid = o.userSid;
    rec->admin = o.admin || o.userSid == kLocalSystem;
    rec->imagePath = o.imagePath;
    ProcessRec *r = rec.get();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    p->id = s.nextProcessId += 4;
    s.processes.emplace(p, std::move(rec));
    return r;
}

static void SignalProcess(PKPROCESS process) { SignalObject(&process->Header, 1); }

void EndProcess(ProcessRec &pr, DWORD code, bool fromInside)
{
    State &s = S();
    std::vector<PKTHREAD> others;
    PKTHREAD self = KeGetCurrentThread();
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        // The ended flag makes a second call return at once, so each process is ended only once.
        if (pr.ended) return;
        pr.ended = true;
        pr.exitCode = code;
        for (PKTHREAD t : pr.threads)
            if (t != self) others.push_back(t);
    }
    for (PKTHREAD t : others) RequestThreadTermination(t, (NTSTATUS)code);
    // Every other thread is asked to end and then waited for before any module is released.
    for (PKTHREAD t : others) KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
    std::vector<Module *> mods;
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        for (auto &kv : pr.modules) mods.push_back(kv.first);
    }
    // Modules are released, and handles closed, with the ending process as the current one, then
    // the previous process is restored.
    Process *previous = SetCurrentProcess(pr.proc);
    for (Module *m : mods) {
        {
            std::lock_guard<std::recursive_mutex> g(s.lock);
            auto it = pr.modules.find(m);
            if (it == pr.modules.end()) continue;
            // The count is forced to 1 so one ReleaseModule drops the module however often it was
            // loaded. DllMain detach runs only when the process ends from inside.
            it->second = 1;
        }
        ReleaseModule(pr, m, fromInside);
    }
    std::multiset<UINT> periods;
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        periods.swap(pr.timerPeriods);
    }
    // Each stored period is in milliseconds and is withdrawn in 100 ns units: 1 ms is 10000.
    for (UINT period : periods) RequestTimerResolution(period * 10000, false);  // a process's requests end with it
    // Its handles close in its own context, as the exiting process's do on Windows: a driver's
    // cleanup gives back what it mapped into the process.
    pr.proc->handles.CloseAll(pr.proc);
    SetCurrentProcess(previous);
    if (pr.proc->onExit) pr.proc->onExit(pr.proc);
    // Ending from outside, or from an adopted thread, signals the process at once.
    if (!fromInside || self->impl->adopted) {
        SignalProcess(pr.proc->object);
        return;
    }
    // The process is over when its last thread, the caller, has ended: a system worker waits for
    // that and then signals the process.
    struct Reaper {
        // A work item that holds references to the last thread and the process until the worker
        // has signalled the process, then drops them and frees itself.
        WORK_QUEUE_ITEM item;
        PKTHREAD thread;
        PKPROCESS process;
    };
    auto *r = new Reaper{};
    r->thread = self;
    r->process = pr.proc->object;
    ObfReferenceObject(self);
    ObfReferenceObject(r->process);
    ExInitializeWorkItem(
        &r->item,
        [](PVOID p) {
            auto *r = static_cast<Reaper *>(p);
            KeWaitForSingleObject(r->thread, Executive, KernelMode, FALSE, nullptr);
            SignalProcess(r->process);
            ObfDereferenceObject(r->thread);
            ObfDereferenceObject(r->process);
            delete r;
        },
        r);
    ExQueueWorkItem(&r->item, DelayedWorkQueue);
}

}  // namespace standin::win32

// ---- the test and runner face ----
namespace standin {
using namespace win32;

Process *CreateUserProcess(const ProcessOptions &options) { return NewProcess(options)->proc; }

// Ending from outside sends no DllMain detach calls.
void EndUserProcess(Process *process, DWORD exitCode) { EndProcess(*ProcOf(process), exitCode, false); }

Process *FindUserProcess(DWORD processId)
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (auto &kv : s.processes)
        if (kv.first->id == processId) return kv.first;
    return nullptr;
}

DWORD UserProcessId(Process *process) { return process->id; }

// ProcOf gives a record even to a process it has not seen, and that record reads as not ended.
bool UserProcessEnded(Process *process)
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    return ProcOf(process)->ended;
}

// Makes process the current one for the scope's lifetime and restores the previous one afterwards.
ProcessScope::ProcessScope(Process *process) : previous_(SetCurrentProcess(process)) {}
ProcessScope::~ProcessScope() { SetCurrentProcess(previous_); }

void MapModule(const std::u16string &windowsPath, const std::string &hostPath)
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // The key is the lowercased path; the value keeps the original spelling and the host file.
    // Mapping the same path again replaces the entry.
    s.modulePaths[Lower(windowsPath)] = {windowsPath, hostPath};
}

int ModuleLoadCount(const std::u16string &windowsPath)
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    std::u16string key = Lower(windowsPath);
    // Counts the processes holding the module, not the total of their load counts.
    int n = 0;
    for (auto &kv : s.processes)
        for (auto &m : kv.second->modules)
            if (Lower(m.first->windowsPath) == key && m.second > 0) ++n;
    return n;
}

MmcssState ThreadMmcss(DWORD threadId)
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    ThreadRec *t = FindThread(threadId);
    return t ? t->mmcss : MmcssState{};
}

DWORD Win32ErrorFromStatus(NTSTATUS status)
{
    struct Entry {
        NTSTATUS status;
        DWORD error;
    };
    static const Entry table[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_TIMEOUT, WAIT_TIMEOUT},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_NO_MORE_FILES, ERROR_NO_MORE_FILES},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
        {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_PARAMETER_1, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_PARAMETER_3, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_PARAMETER_4, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_PARAMETER_MIX, ERROR_INVALID_PARAMETER},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        {STATUS_OBJECT_PATH_INVALID, ERROR_BAD_PATHNAME},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_OBJECT_PATH_SYNTAX_BAD, ERROR_BAD_PATHNAME},
        {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {STATUS_MUTANT_NOT_OWNED, ERROR_NOT_OWNER},
        {STATUS_SEMAPHORE_LIMIT_EXCEEDED, ERROR_TOO_MANY_POSTS},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_CANNOT_DELETE, ERROR_ACCESS_DENIED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_REINITIALIZATION_NEEDED, ERROR_DEVICE_REINITIALIZATION_NEEDED},
        {STATUS_DEVICE_DATA_ERROR, ERROR_CRC},
        {STATUS_DEVICE_POWER_FAILURE, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
        {STATUS_UNEXPECTED_IO_ERROR, ERROR_IO_DEVICE},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_FILE_CLOSED, ERROR_FILE_INVALID},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
        {STATUS_DEVICE_PROTOCOL_ERROR, ERROR_IO_DEVICE},
        {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
        {STATUS_RETRY, ERROR_RETRY},
        {STATUS_REQUEST_ABORTED, ERROR_REQUEST_ABORTED},
        {STATUS_KEY_DELETED, ERROR_KEY_DELETED},
        {STATUS_REGISTRY_CORRUPT, ERROR_REGISTRY_CORRUPT},
        {STATUS_DLL_NOT_FOUND, ERROR_MOD_NOT_FOUND},
        {STATUS_ENTRYPOINT_NOT_FOUND, ERROR_PROC_NOT_FOUND},
        {STATUS_NAME_TOO_LONG, ERROR_FILENAME_EXCED_RANGE},
        {STATUS_POWER_STATE_INVALID, ERROR_NOT_READY},
        {STATUS_DATA_ERROR, ERROR_CRC},
    };
    // Linear search that takes the first match; any status not listed gives
    // ERROR_MR_MID_NOT_FOUND.
    for (const Entry &e : table)
        if (e.status == status) return e.error;
    return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace standin

using namespace standin;
using namespace standin::win32;

namespace {
char g_processHeap;  // its address is the process heap's handle
const HANDLE kProcessHeap = &g_processHeap;
}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
VOID WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
NTSTATUS NTAPI RtlGetLastNtStatus(void) { return t_lastStatus; }

// ---- processes ----
HANDLE WINAPI GetCurrentProcess(void) { return NtCurrentProcess(); }
DWORD WINAPI GetCurrentProcessId(void) { return CurrentProcess()->id; }

DWORD WINAPI GetProcessId(HANDLE Process)
{
    void *body;
    NTSTATUS st = ReferenceHandle(Process, *PsProcessType, PROCESS_QUERY_LIMITED_INFORMATION, &body);
    // On failure the id returned is 0.
    if (!NT_SUCCESS(st)) return (DWORD)FailStatus(st);
    DWORD id = static_cast<PKPROCESS>(body)->impl->id;
    ObfDereferenceObject(body);
    return id;
}

BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD *pSessionId)
{
    Process *p = FindUserProcess(dwProcessId);
    // The system process is found by id even though it has no user-process record.
    if (!p && dwProcessId == SystemProcess()->id) p = SystemProcess();
    if (!p || !pSessionId) return Fail(ERROR_INVALID_PARAMETER);
    *pSessionId = p->sessionId;
    return TRUE;
}

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID, LPCWSTR,
                           LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation)
{
    // The program comes from lpApplicationName, or else from the command line's first token. A
    // quoted token runs to the closing quote: "\"C:\\A B\\x.exe\" -q" gives C:\\A B\\x.exe. An
    // unquoted one ends at the first space.
    if (!lpProcessInformation || !lpStartupInfo || (!lpApplicationName && !lpCommandLine))
        return Fail(ERROR_INVALID_PARAMETER);
    std::u16string app;
    if (lpApplicationName) {
        app = lpApplicationName;
    } else {
        std::u16string cmd = lpCommandLine;
        if (!cmd.empty() && cmd[0] == u'"') {
            size_t end = cmd.find(u'"', 1);
            app = cmd.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
        } else {
            app = cmd.substr(0, cmd.find(u' '));
        }
    }
    std::u16string full;
    // The program must resolve through HostPathFor, or the call fails with ERROR_FILE_NOT_FOUND.
    if (HostPathFor(app, &full).empty()) return Fail(ERROR_FILE_NOT_FOUND);
    ProcessRec &parent = Proc();
    // The child takes its session, user, admin right and wow64 flag from the calling process.
    ProcessOptions o;
    o.imagePath = full;
    o.sessionId = CurrentProcess()->sessionId;
    o.userSid = parent.userSid;
    o.admin = parent.admin;
    o.wow64 = CurrentProcess()->wow64;
    ProcessRec *pr = NewProcess(o);
    DWORD error = 0;
    Module *image;
    {
        ProcessScope scope(pr->proc);
        // The image is loaded in the child's context, so its DllMain and its load count belong to
        // the child.
        image = LoadModule(full, &error);
    }
    typedef int(WINAPI * WinMainFn)(HINSTANCE, HINSTANCE, LPWSTR, int);
    WinMainFn entry = image ? (WinMainFn)ModuleSymbol(image, "wWinMain") : nullptr;
    // An image without wWinMain is released and the child is ended. The error is ERROR_BAD_FORMAT
    // if the image loaded, otherwise the load's own error.
    if (!entry) {
        if (image) {
            ProcessScope scope(pr->proc);
            ReleaseModule(*pr, image, true);
        }
        EndProcess(*pr, 0, false);
        return Fail(image ? ERROR_BAD_FORMAT : error);
    }
    pr->image = image;
    int show = (lpStartupInfo->dwFlags & STARTF_USESHOWWINDOW) ? lpStartupInfo->wShowWindow : SW_SHOWDEFAULT;
    auto cmdLine = std::make_shared<std::u16string>(lpCommandLine ? lpCommandLine : u"");
    auto gate = std::make_shared<KEVENT>();
    KeInitializeEvent(gate.get(), NotificationEvent, FALSE);
    PKTHREAD t = standin::CreateThread(
        pr->proc, StandinNarrow(BaseName(full).c_str()),
        [entry, image, cmdLine, show, gate] {
            // The first thread waits on the gate, so it starts only when the gate opens;
            // wWinMain's return value becomes the exit code through ExitProcess.
            KeWaitForSingleObject(gate.get(), Executive, UserMode, FALSE, nullptr);
            int rc = entry((HINSTANCE)image, nullptr, cmdLine->data(), show);
            ExitProcess((UINT)rc);
        },
        false);
    ThreadRec *tr = EnsureThreadRec(t->impl);
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        pr->threads.push_back(t);
        // CREATE_SUSPENDED starts the suspend count at 1, and the gate stays shut until
        // ResumeThread brings the count to 0.
        tr->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
        tr->gate = gate;
    }
    if (!(dwCreationFlags & CREATE_SUSPENDED)) KeSetEvent(gate.get(), 0, FALSE);
    ObfReferenceObject(pr->proc->object);
    lpProcessInformation->hProcess = InsertHandle(pr->proc->object, PROCESS_ALL_ACCESS);
    ObfDereferenceObject(pr->proc->object);
    lpProcessInformation->hThread = InsertHandle(t, THREAD_ALL_ACCESS);
    lpProcessInformation->dwProcessId = pr->proc->id;
    lpProcessInformation->dwThreadId = t->impl->id;
    // Success clears the last error.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

VOID WINAPI ExitProcess(UINT uExitCode)
{
    // The thread's pending I/O is drained first. Ending from inside runs DllMain detach calls, and
    // the thread then ends without returning.
    DrainThreadIo();
    EndProcess(Proc(), uExitCode, true);
    EndCurrentThread(uExitCode);
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hProcess, *PsProcessType, PROCESS_TERMINATE, &body);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    Process *p = static_cast<PKPROCESS>(body)->impl;
    ObfDereferenceObject(body);
    // Ending the caller's own process never returns; any other process is ended from outside, with
    // no DllMain detach calls.
    if (p == CurrentProcess()) ExitProcess(uExitCode);
    EndProcess(*ProcOf(p), uExitCode, false);
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hProcess, *PsProcessType, PROCESS_QUERY_LIMITED_INFORMATION, &body);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    ProcessRec *pr = ProcOf(static_cast<PKPROCESS>(body)->impl);
    ObfDereferenceObject(body);
    if (!lpExitCode) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::recursive_mutex> g(S().lock);
    *lpExitCode = pr->ended ? pr->exitCode : STILL_ACTIVE;
    return TRUE;
}

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId)
{
    Process *p = FindUserProcess(dwProcessId);
    if (!p) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ProcessRec *target = ProcOf(p);
    ProcessRec &self = Proc();
    // A process of another user can be opened only by an admin caller. The requested access is
    // granted as asked.
    if (target->userSid != self.userSid && !self.admin) {
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return InsertHandle(p->object, dwDesiredAccess);
}

DWORD WINAPI GetProcessImageFileNameW(HANDLE hProcess, LPWSTR lpImageFileName, DWORD nSize)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hProcess, *PsProcessType, 0, &body);
    if (!NT_SUCCESS(st)) return (DWORD)FailStatus(st);
    ACCESS_MASK granted = 0;
    void *again;
    // The granted access is read by a second reference. The current-process pseudo-handle counts
    // as full access.
    if (hProcess != NtCurrentProcess()) {
        OBJECT_HANDLE_INFORMATION info{};
        if (NT_SUCCESS(ObReferenceObjectByHandle(hProcess, 0, *PsProcessType, UserMode, &again, &info))) {
            granted = info.GrantedAccess;
            ObfDereferenceObject(again);
        }
    } else {
        granted = PROCESS_ALL_ACCESS;
    }
    ProcessRec *pr = ProcOf(static_cast<PKPROCESS>(body)->impl);
    ObfDereferenceObject(body);
    if (!(granted & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)))
        return (DWORD)Fail(ERROR_ACCESS_DENIED);
    std::u16string path = pr->imagePath;
    // A drive-letter path is given in device form: "C:\\Windows\\x.exe" becomes
    // "\\Device\\HarddiskVolume2\\Windows\\x.exe".
    if (path.size() >= 2 && path[1] == u':') path = u"\\Device\\HarddiskVolume2" + path.substr(2);
    // Returns the length without the terminator; a buffer that is missing or too small gives 0 and
    // ERROR_INSUFFICIENT_BUFFER.
    if (!lpImageFileName || path.size() + 1 > nSize) return (DWORD)Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(path.begin(), path.end(), lpImageFileName);
    lpImageFileName[path.size()] = 0;
    return (DWORD)path.size();
}

BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hProcess, *PsProcessType, 0, &body);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    if (Wow64Process) *Wow64Process = static_cast<PKPROCESS>(body)->impl->wow64 ? TRUE : FALSE;
    ObfDereferenceObject(body);
    return TRUE;
}

BOOL WINAPI GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION Buffer, PDWORD ReturnedLength)
{
    if (!ReturnedLength) return Fail(ERROR_INVALID_PARAMETER);
    KAFFINITY all = 0;
    ULONG count = KeQueryActiveProcessorCount(&all);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> recs;
    auto add = [&](ULONG_PTR mask, LOGICAL_PROCESSOR_RELATIONSHIP rel) -> SYSTEM_LOGICAL_PROCESSOR_INFORMATION & {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
        r.ProcessorMask = mask;
        r.Relationship = rel;
        recs.push_back(r);
        return recs.back();
    };
    // A fixed topology is built: each processor gets a core and its own L1 data, L1 instruction
    // and L2 cache, and one L3, one package and one NUMA node cover all processors. With 4
    // processors that is 4*4 + 3 = 19 records.
    for (ULONG i = 0; i < count; ++i) {
        add((ULONG_PTR)1 << i, RelationProcessorCore).ProcessorCore.Flags = 0;
        auto &l1d = add((ULONG_PTR)1 << i, RelationCache);
        l1d.Cache = CACHE_DESCRIPTOR{1, 8, 64, 32768, CacheData};
        auto &l1i = add((ULONG_PTR)1 << i, RelationCache);
        l1i.Cache = CACHE_DESCRIPTOR{1, 8, 64, 32768, CacheInstruction};
        auto &l2 = add((ULONG_PTR)1 << i, RelationCache);
        l2.Cache = CACHE_DESCRIPTOR{2, 8, 64, 262144, CacheUnified};
    }
    auto &l3 = add(all, RelationCache);
    l3.Cache = CACHE_DESCRIPTOR{3, 16, 64, 8388608, CacheUnified};
    add(all, RelationProcessorPackage);
    add(all, RelationNumaNode).NumaNode.NodeNumber = 0;
    DWORD need = (DWORD)(recs.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // A null buffer, or one that is too short, gets the needed size and ERROR_INSUFFICIENT_BUFFER,
    // which lets callers query the size first.
    if (!Buffer || *ReturnedLength < need) {
        *ReturnedLength = need;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(Buffer, recs.data(), need);
    *ReturnedLength = need;
    return TRUE;
}

// ---- modules ----
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    // A null or empty name fails with ERROR_INVALID_PARAMETER.
    if (!lpLibFileName || !*lpLibFileName) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = 0;
    Module *m = LoadModule(lpLibFileName, &error);
    if (!m) Fail(error);
    return (HMODULE)m;
}

// The file handle and flags are ignored; the call loads exactly as LoadLibraryW does.
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) { return LoadLibraryW(lpLibFileName); }

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    auto *m = (Module *)hLibModule;
    if (!m || !IsModule(m)) return Fail(ERROR_INVALID_HANDLE);
    // Drops one load in the current process and runs DllMain detach when that was the last load.
    ReleaseModule(Proc(), m, true);
    return TRUE;
}

VOID WINAPI FreeLibraryAndExitThread(HMODULE hLibModule, DWORD dwExitCode)
{
    // The thread runs no code of the module after this: the module may go before the thread ends.
    // Its frames are unwound first, so the host thread really ends instead of parking, and the
    // module is released only once none of them is left.
    auto *m = (Module *)hLibModule;
    if (!m || !IsModule(m)) {
        Fail(ERROR_INVALID_HANDLE);
        // Even with an invalid handle the thread still ends, with ERROR_INVALID_HANDLE as its last
        // error.
        ExitThread(dwExitCode);
    }
    standin::EndCurrentThreadUnwinding((NTSTATUS)dwExitCode, [m] { FreeLibrary((HMODULE)m); });
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    auto *m = (Module *)hModule;
    // A null module means the process's main module.
    if (!m) m = ImageModule(Proc());
    if (!m || !IsModule(m) || !lpProcName) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Lookups by ordinal are not served and fail with ERROR_PROC_NOT_FOUND.
    if (IS_INTRESOURCE(lpProcName)) {
        Fail(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void *p = ModuleSymbol(m, lpProcName);
    if (!p) Fail(ERROR_PROC_NOT_FOUND);
    return (FARPROC)p;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    ProcessRec &pr = Proc();
    if (!lpModuleName) return (HMODULE)ImageModule(pr);
    if (Module *sys = SystemModule(lpModuleName)) return (HMODULE)sys;
    std::u16string want = Lower(lpModuleName);
    bool bare = want.find_first_of(u"\\/") == std::u16string::npos;
    if (bare && want.find(u'.') == std::u16string::npos) want += u".dll";
    std::lock_guard<std::recursive_mutex> g(S().lock);
    for (auto &kv : pr.modules) {
        std::u16string path = Lower(kv.first->windowsPath);
        // A full path must match entirely, case-insensitively, while a bare name matches the base
        // name; "Foo" is looked for as "foo.dll".
        if (path == want || (bare && Lower(BaseName(path)) == want)) return (HMODULE)kv.first;
    }
    Fail(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::u16string path;
    if (!hModule) {
        path = Proc().imagePath;
    } else {
        auto *m = (Module *)hModule;
        if (!IsModule(m)) return (DWORD)Fail(ERROR_MOD_NOT_FOUND);
        path = m->windowsPath;
    }
    if (!lpFilename || nSize == 0) return (DWORD)Fail(ERROR_INSUFFICIENT_BUFFER);
    // Truncation keeps nSize-1 characters plus a terminator and returns nSize: a 10-character path
    // with nSize 5 copies 4 characters and returns 5.
    if (path.size() + 1 > nSize) {
        std::copy(path.begin(), path.begin() + (nSize - 1), lpFilename);
        lpFilename[nSize - 1] = 0;
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(path.begin(), path.end(), lpFilename);
    lpFilename[path.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return (DWORD)path.size();
}

// ---- threads ----
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    // The thread waits on a gate that opens only after its record exists, so exit services find
    // the record even for a routine that returns at once.
    if (!lpStartAddress) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ProcessRec &pr = Proc();
    // The gate opens once the thread's record exists, so its exit services find it however short it is.
    auto gate = std::make_shared<KEVENT>();
    KeInitializeEvent(gate.get(), NotificationEvent, FALSE);
    PKTHREAD t = standin::CreateThread(
        pr.proc, "user thread",
        [lpStartAddress, lpParameter, gate] {
            KeWaitForSingleObject(gate.get(), Executive, UserMode, FALSE, nullptr);
            DWORD rc = lpStartAddress(lpParameter);
            // The routine's return value becomes the thread's exit status, after the check that it
            // did not return into a COM server that could be unloaded.
            CheckReturnIntoHeldServer((void *)lpStartAddress);
            CurrentThreadImpl()->exitStatus = (NTSTATUS)rc;
        },
        false);
    ThreadRec *tr = EnsureThreadRec(t->impl);
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        pr.threads.push_back(t);
        tr->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
        tr->gate = gate;
    }
    if (!(dwCreationFlags & CREATE_SUSPENDED)) KeSetEvent(gate.get(), 0, FALSE);
    if (lpThreadId) *lpThreadId = t->impl->id;
    return InsertHandle(t, THREAD_ALL_ACCESS);
}

DWORD WINAPI ResumeThread(HANDLE hThread)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hThread, *PsThreadType, THREAD_SUSPEND_RESUME, &body);
    // Failure returns (DWORD)-1, that is FALSE - 1.
    if (!NT_SUCCESS(st)) return (DWORD)FailStatus(st) - 1;
    auto *k = static_cast<PKTHREAD>(body);
    DWORD previous = 0;
    std::shared_ptr<KEVENT> open;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        auto it = S().threads.find(k->impl);
        if (it != S().threads.end()) {
            ThreadRec &tr = *it->second;
            previous = (DWORD)tr.suspendCount;
            // Returns the count before this call; the gate opens when the count reaches 0. A
            // thread without a record returns 0.
            if (tr.suspendCount > 0 && --tr.suspendCount == 0) open = tr.gate;
        }
    }
    if (open) KeSetEvent(open.get(), 0, FALSE);
    ObfDereferenceObject(body);
    return previous;
}

VOID WINAPI ExitThread(DWORD dwExitCode) { EndCurrentThread(dwExitCode); }

BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hThread, *PsThreadType, THREAD_TERMINATE, &body);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    auto *k = static_cast<PKTHREAD>(body);
    // Terminating the calling thread ends it at once without returning.
    if (k == KeGetCurrentThread()) {
        ObfDereferenceObject(body);
        EndCurrentThread(dwExitCode);
    }
    // The thread ends in its current or next user-mode wait, running none of its own code.
    RequestThreadTermination(k, (NTSTATUS)dwExitCode);
    ObfDereferenceObject(body);
    return TRUE;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hThread, *PsThreadType, THREAD_QUERY_INFORMATION, &body);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    auto *k = static_cast<PKTHREAD>(body);
    if (lpExitCode) {
        // The thread's state and status are read under the dispatcher lock. A thread still running
        // reports STILL_ACTIVE.
        std::lock_guard<std::mutex> g(DispatcherLock());
        *lpExitCode = k->impl->state == ThreadImpl::State::Terminated ? (DWORD)k->impl->exitStatus : STILL_ACTIVE;
    }
    ObfDereferenceObject(body);
    return lpExitCode ? TRUE : Fail(ERROR_INVALID_PARAMETER);
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hThread, *PsThreadType, THREAD_SET_INFORMATION, &body);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    // Accepts -2 to 2 plus the idle and time-critical levels, and sets 8 plus the value: priority
    // 1 sets 9.
    bool ok = (nPriority >= -2 && nPriority <= 2) || nPriority == THREAD_PRIORITY_IDLE ||
              nPriority == THREAD_PRIORITY_TIME_CRITICAL;
    if (ok) KeSetPriorityThread(static_cast<PKTHREAD>(body), 8 + nPriority);
    ObfDereferenceObject(body);
    return ok ? TRUE : Fail(ERROR_INVALID_PARAMETER);
}

int WINAPI GetThreadPriority(HANDLE hThread)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hThread, *PsThreadType, THREAD_QUERY_INFORMATION, &body);
    if (!NT_SUCCESS(st)) {
        FailStatus(st);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    // The inverse of SetThreadPriority: a kernel priority of 9 reads as 1.
    int p = (int)KeQueryPriorityThread(static_cast<PKTHREAD>(body)) - 8;
    ObfDereferenceObject(body);
    return p;
}

HANDLE WINAPI GetCurrentThread(void) { return NtCurrentThread(); }
DWORD WINAPI GetCurrentThreadId(void) { return CurrentThreadImpl()->id; }

DWORD WINAPI GetThreadId(HANDLE Thread)
{
    void *body;
    NTSTATUS st = ReferenceHandle(Thread, *PsThreadType, 0, &body);
    if (!NT_SUCCESS(st)) return (DWORD)FailStatus(st);
    DWORD id = static_cast<PKTHREAD>(body)->impl->id;
    ObfDereferenceObject(body);
    return id;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData)
{
    void *body;
    NTSTATUS st = ReferenceHandle(hThread, *PsThreadType, THREAD_SET_INFORMATION, &body);
    // A null routine fails with STATUS_INVALID_PARAMETER, and the reference taken is dropped
    // first. The result is 1 on success and 0 on failure.
    if (!NT_SUCCESS(st) || !pfnAPC) {
        if (NT_SUCCESS(st)) ObfDereferenceObject(body);
        return (DWORD)FailStatus(NT_SUCCESS(st) ? STATUS_INVALID_PARAMETER : st);
    }
    QueueApc(static_cast<PKTHREAD>(body), ApcKind::User, [pfnAPC, dwData] { pfnAPC(dwData); });
    ObfDereferenceObject(body);
    return 1;
}

// ---- memory and debugging ----
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // A request for zero bytes allocates 1 so a valid pointer comes back; LMEM_ZEROINIT selects
    // zeroed memory.
    void *p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (!p) Fail(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    std::free(hMem);
    // Always returns null.
    return nullptr;
}

// The process heap: a block asked for zeroed comes from the machine's zeroed allocation (fresh pages, huge
// where the kernel offers them) with no checked pass over it.
HANDLE WINAPI GetProcessHeap(void) { return kProcessHeap; }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    // Only the process heap is accepted, and any other handle is fatal. Zero-byte non-zeroed
    // requests allocate 1 byte.
    if (hHeap != kProcessHeap) Fatal("HeapAlloc on %p, which is no heap", hHeap);
    void *p = (dwFlags & HEAP_ZERO_MEMORY) ? standin::AllocateZeroed(dwBytes) : std::malloc(dwBytes ? dwBytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem)
{
    (void)dwFlags;
    // Any handle other than the process heap is fatal.
    if (hHeap != kProcessHeap) Fatal("HeapFree on %p, which is no heap", hHeap);
    std::free(lpMem);
    return TRUE;
}

VOID WINAPI OutputDebugStringW(LPCWSTR lpOutputString)
{
    // The text is narrowed and passed as an argument to "%s", so it is never read as a format.
    if (lpOutputString) DbgPrint("%s", StandinNarrow(lpOutputString).c_str());
}

VOID WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
    if (lpOutputString) DbgPrint("%s", lpOutputString);
}

}  // extern "C"
