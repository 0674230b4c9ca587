// Internals of the stand-in kernel shared by the platform's components (never by system code).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "standin/machine.h"

namespace standin {

struct ThreadImpl;
struct Process;

// ---- object manager ----
struct ObjectTypeInfo {
    const char *name;
    // Runs when the last reference goes, before the memory is freed.
    void (*deleteProc)(void *body);
    // Runs when a handle is closed; handlesLeft is the object's remaining handle count.
    void (*closeProc)(void *body, Process *process, LONG handlesLeft);
};

}  // namespace standin

struct _OBJECT_TYPE {
    standin::ObjectTypeInfo info;
};

namespace standin {

// Creates an object with one reference and a zeroed body of the given size.
void *ObCreateObject(POBJECT_TYPE type, size_t bodySize);
bool ObIsObject(const void *body);
POBJECT_TYPE ObTypeOf(const void *body);
LONG_PTR ObReferenceCount(const void *body);
LONG ObHandleCount(const void *body);
int64_t ObLiveObjects();

class HandleTable {
public:
    explicit HandleTable(bool kernel) : kernel_(kernel) {}
    ~HandleTable();
    // Takes a new reference for the handle.
    HANDLE Insert(void *body, ACCESS_MASK granted);
    NTSTATUS Reference(HANDLE h, POBJECT_TYPE expected, ACCESS_MASK desired, void **body,
                       ACCESS_MASK *granted = nullptr);
    NTSTATUS Close(HANDLE h, Process *owner);
    void CloseAll(Process *owner);
    size_t Count();
    bool IsKernel() const { return kernel_; }

private:
    struct Entry {
        void *body;
        ACCESS_MASK granted;
    };
    bool kernel_;
    std::mutex lock_;
    std::unordered_map<uintptr_t, Entry> entries_;
    uintptr_t next_ = 4;
};

constexpr uintptr_t kKernelHandleBit = uintptr_t(1) << 63;
inline bool IsKernelHandle(HANDLE h) { return ((uintptr_t)h & kKernelHandleBit) != 0 && h != NtCurrentProcess() && h != NtCurrentThread(); }

// ---- processes ----
struct Process {
    ULONG id = 0;
    ULONG sessionId = 0;
    std::string name;
    bool wow64 = false;  // a 32-bit process
    HandleTable handles{false};
    PKPROCESS object = nullptr;
    std::function<void(Process *)> onExit;  // the user-mode side's teardown
    void *win32 = nullptr;                  // the user-mode side's per-process record
};

Process *SystemProcess();
Process *CurrentProcess();
HandleTable &KernelHandles();
// Runs the calling thread in another process's context until restored.
Process *SetCurrentProcess(Process *p);

// ---- threads ----
struct WaitEntry {
    LIST_ENTRY link;  // Flink is null once taken off the object's list
    DISPATCHER_HEADER *object;
    ThreadImpl *thread;
    USHORT key;
    UCHAR type;  // the object's type when the wait began (reports never touch the object)
};

// Resources of a stand-in frame (object references held across a user-mode wait) that are released
// when the thread is ended inside that frame: such an end runs none of the thread's own code.
struct EndRelease {
    EndRelease *next = nullptr;
    void (*release)(EndRelease *self) = nullptr;
};

struct ThreadImpl {
    PKTHREAD k = nullptr;
    std::string name;
    // Changed by the thread itself (a process scope, a process's end), read by any thread walking
    // the thread list.
    std::atomic<Process *> process{nullptr};
    // The thread's own wait block. `wm` guards the wake hand-over (waitPhase, wakeStatus), the APC
    // queues, the owned-mutex list and the wait description; a waker takes it after the object's lock.
    std::mutex wm;
    std::condition_variable cv;
    enum class State { Running, Waiting, Terminated };
    std::atomic<State> state{State::Running};
    enum class Phase { Idle, Waiting, Woken } waitPhase = Phase::Idle;
    NTSTATUS wakeStatus = STATUS_SUCCESS;
    LONGLONG wokenAt = 0;  // real mode: when the wake was handed over
    std::atomic<bool> claimed{false};  // waitPhase became Woken: read without wm by a spinning waiter
    WAIT_TYPE waitType = WaitAny;
    ULONG waitCount = 0;
    WaitEntry waits[MAXIMUM_WAIT_OBJECTS];
    bool hasDeadline = false;  // under the dispatcher lock
    std::multimap<LONGLONG, ThreadImpl *>::iterator deadlineIt;
    bool alertable = false;
    KPROCESSOR_MODE waitMode = KernelMode;
    const char *waitWhat = nullptr;  // for deadlock reports
    bool idleService = false;  // an idle DPC or worker thread: not a deadlock by itself
    bool machineService = false;  // a DPC or worker thread of the machine itself
    KIRQL irql = PASSIVE_LEVEL;
    std::deque<std::function<void()>> kernelApcs;
    std::deque<std::function<void()>> userApcs;
    LIST_ENTRY ownedMutants;
    bool adopted = false;
    // Machine clock reads of an adopted thread, and the work the machine saw it do (registry writes):
    // one that keeps reading the clock while time stands still, and does nothing else, polls.
    std::atomic<uint64_t> clockReads{0};
    std::atomic<uint64_t> progress{0};
    bool system = true;
    LONG priority = 8;
    NTSTATUS exitStatus = STATUS_SUCCESS;
    ULONG id = 0;
    void *win32 = nullptr;  // the user-mode side's per-thread record
    // Termination requested (TerminateThread, process end): taken at the thread's next user-mode wait.
    // Set under wm; the thread itself reads it in its waits without the lock.
    std::atomic<bool> terminating{false};
    bool ending = false;  // its exit services are running
    NTSTATUS terminateStatus = STATUS_SUCCESS;
    EndRelease *releases = nullptr;  // innermost first
    // Spin locks held, oldest first (the lock-order check), and the lock pairs already recorded.
    static constexpr unsigned kHeldMax = 16;
    static constexpr unsigned kOrderSeen = 64;
    PKSPIN_LOCK held[kHeldMax];
    unsigned heldCount = 0;
    unsigned orderEpoch = 0;
    uintptr_t orderSeen[kOrderSeen][2] = {};
};

ThreadImpl *CurrentThreadImpl();
// The calling thread did work the machine sees (a registry write): a thread doing it is no poll.
void NoteThreadProgress();
// The thread owns a kernel mutex (KeInitializeMutex), not only user-mode mutants.
bool OwnsKernelMutex(ThreadImpl *t);
ThreadImpl *ImplOf(PKTHREAD t);
// Creates a machine thread in a process; the returned object carries one reference for the caller.
PKTHREAD CreateThread(Process *process, const std::string &name, std::function<void()> body, bool system);
// Asks a machine thread to end as Windows' thread termination does: at its next user-mode wait (at
// once when it is in one) it ends without running any more of its code: no destructors, no unwinding.
// A thread that never enters the stand-in again cannot be stopped.
void RequestThreadTermination(PKTHREAD thread, NTSTATUS status);
// Ends the calling machine thread where it stands: its frames' EndRelease records, the exit hooks
// (before its object is signalled), its mutexes abandoned; its host thread never runs again.
[[noreturn]] void EndCurrentThreadInPlace(NTSTATUS status);
// Ends the calling machine thread by unwinding its frames to the thread's start, then runs
// afterUnwind there (still as that thread): code that must not run while the caller's frames may
// still be returned into, such as releasing the module they lie in.
[[noreturn]] void EndCurrentThreadUnwinding(NTSTATUS status, std::function<void()> afterUnwind);
// Frames register what they must give back if the thread ends inside them.
void PushEndRelease(EndRelease *r);
void PopEndRelease(EndRelease *r);
// Starts one of the machine's own service threads (DPC, worker), which teardown checks ignore.
PKTHREAD CreateServiceThread(const std::string &name, std::function<void()> body);

// ---- dispatcher internals ----
// The dispatcher lock guards the clock, timers, wait deadlines, the DPC and work queues and the
// thread list. Dispatcher objects (state and wait list) are guarded by their own object lock;
// a thread's wait block by the thread's `wm`. Order: dispatcher lock, object locks (ascending), wm.
std::mutex &DispatcherLock();
// With the dispatcher lock held: block the calling thread until another thread calls Unwait on it.
NTSTATUS BlockCurrent(std::unique_lock<std::mutex> &lk, ThreadImpl *t, const char *what);
// Wakes a thread blocked in BlockCurrent or in a wait (which then leaves its objects' lists itself).
void Unwait(ThreadImpl *t, NTSTATUS status);
// Sets an object's signal state and satisfies the waiters it can (takes the object's lock).
void SignalObject(DISPATCHER_HEADER *object, LONG state);
// A user-mode mutant created owned: owned by the thread from the start.
void TakeMutantOwnership(PKMUTANT mutant, ThreadImpl *thread);
// A mutant whose last reference goes: taken off its owner's list.
void ForgetMutantOwner(PKMUTANT mutant);
PKTHREAD MutantOwner(PKMUTANT mutant);
ULONG TimerResolution();
void RequestTimerResolution(ULONG hundredNs, bool set);  // user-mode timeBeginPeriod/timeEndPeriod
LONGLONG SystemTimeBase();  // system time (since 1601) at boot
// A device's own periodic interrupt: a timer that fires every period (100 ns units) from now, not
// bound to the system timer resolution. KeCancelTimer stops it. A ride-along timer also fires with
// any other timer or wait time-out that expires before it: a device model that must look at memory
// before machine code next runs sleeps until then and no longer.
void SetDeviceTimer(PKTIMER timer, LONGLONG period, PKDPC dpc, bool rideAlong = false);
// A DPC that stands for hardware (a device's interrupt on its own clock) is never made late; a host
// controller's completion pass is late only by the share of completions (see SetLateness).
void MarkDeviceDpc(PKDPC dpc);
void MarkCompletionDpc(PKDPC dpc);
// Whether seeded lateness is on.
bool LatenessOn();
// Fatal when a set timer or a queued DPC lies in [base, base + size) (memory being freed).
void CheckNoTimersOrDpcsIn(const void *base, size_t size, const char *what);
// Fatal when a set timer or a queued DPC lies in or calls into a module's image [lo, hi).
void CheckNoTimersOrDpcsInto(uintptr_t lo, uintptr_t hi, const char *module);
// Fatal when a queued or running work item calls into a module's image [lo, hi).
void CheckNoWorkItemsInto(uintptr_t lo, uintptr_t hi, const char *module);
// Signalled while no I/O work item is queued or running (the system's reference on its object dropped).
PKEVENT IoWorkItemsIdle();
// The calling thread is about to wait: when it is a worker running an item and no other worker is
// left to take the queued items, another worker starts.
void WorkerMayBlock();
// Under the dispatcher lock: why queued items wait for a worker when none can start (the limit reached
// with every worker waiting in an item's routine), or empty.
std::string WorkQueueStarvedLocked();

// Fatal checks.
void RequireIrqlAtMost(KIRQL max, const char *what);

// ---- machine lifecycle hooks for the kernel's own parts ----
void StartKernel(Machine &m);
void StopKernel(Machine &m);
void ResetPool();
void ResetObjects();
void ResetTrace();
void StartWorkers(Machine &m);
void StopWorkers();

}  // namespace standin

struct _KTHREAD {
    DISPATCHER_HEADER Header;
    standin::ThreadImpl *impl;
};

struct _KPROCESS {
    DISPATCHER_HEADER Header;
    standin::Process *impl;
};
