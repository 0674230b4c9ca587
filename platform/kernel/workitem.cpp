// System worker threads: ExQueueWorkItem and I/O work items run at PASSIVE_LEVEL, in queue order.
// As in Windows, items whose routines all wait do not starve the queue: when every worker is held in
// a wait by its item and items are queued, another worker starts (up to kMaxWorkers).
#include <algorithm>

#include "internal.h"

namespace standin {
namespace {

struct Work {
    std::function<void()> run;
    std::function<void()> done;  // the system's part after the routine (dropping what it kept referenced)
    const void *routine;         // the driver's routine and its item, for the unload check
    const void *item;
};

struct Running {
    const void *routine;
    const void *item;
    ThreadImpl *worker;
};

constexpr unsigned kMaxWorkers = 16;

struct Workers {
    std::deque<Work> queue;
    std::vector<Running> running;  // routines running now, at most one a worker
    std::vector<ThreadImpl *> idle;
    std::vector<PKTHREAD> threads;
    unsigned count = 0;     // workers started or starting
    unsigned starting = 0;  // being created, not yet in `threads`
    unsigned max = kMaxWorkers;
    bool stopping = false;
};
Workers g_w;
thread_local bool t_runningItem = false;

// I/O work items from their queueing until the system has dropped its reference after the routine.
std::mutex g_ioLock;
LONG g_ioItems = 0;
KEVENT g_ioIdle;

void IoItemQueued()
{
    std::lock_guard<std::mutex> g(g_ioLock);
    if (g_ioItems++ == 0) KeClearEvent(&g_ioIdle);
}

void IoItemDone()
{
    std::lock_guard<std::mutex> g(g_ioLock);
    if (--g_ioItems == 0) KeSetEvent(&g_ioIdle, IO_NO_INCREMENT, FALSE);
}

void WorkerBody();

// Under the dispatcher lock: items are queued and no worker will take one until a wait ends, as each
// runs an item that waits.
bool StarvedLocked()
{
    if (g_w.stopping || g_w.queue.empty() || !g_w.idle.empty() || g_w.count >= g_w.max) return false;
    if (g_w.running.size() < g_w.count) return false;  // one is between items and takes the next
    for (const Running &r : g_w.running)
        if (r.worker->state != ThreadImpl::State::Waiting) return false;
    return true;
}

// Without the dispatcher lock. The new worker counts as running from its creation, so in virtual
// time the clock does not move past the queued item.
void StartWorkerIfStarved()
{
    unsigned n;
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        if (!StarvedLocked()) return;
        n = g_w.count++;
        g_w.starting++;
    }
    PKTHREAD t = CreateServiceThread("worker " + std::to_string(n), WorkerBody);
    std::lock_guard<std::mutex> g(DispatcherLock());
    g_w.threads.push_back(t);
    g_w.starting--;
}

void WorkerBody()
{
    ThreadImpl *self = CurrentThreadImpl();
    std::unique_lock<std::mutex> lk(DispatcherLock());
    for (;;) {
        if (!g_w.queue.empty()) {
            Work w = std::move(g_w.queue.front());
            g_w.queue.pop_front();
            g_w.running.push_back(Running{w.routine, w.item, self});
            lk.unlock();
            t_runningItem = true;
            w.run();
            t_runningItem = false;
            if (self->irql != PASSIVE_LEVEL) Fatal("a work item returned at IRQL %d", self->irql);
            if (OwnsKernelMutex(self)) Fatal("a work item returned while it owns a mutex");
            lk.lock();
            for (auto it = g_w.running.begin(); it != g_w.running.end(); ++it)
                if (it->worker == self) {
                    g_w.running.erase(it);
                    break;
                }
            if (w.done) {
                lk.unlock();
                w.done();
                lk.lock();
            }
            continue;
        }
        if (g_w.stopping) return;
        g_w.idle.push_back(self);
        self->idleService = true;
        BlockCurrent(lk, self, "the work queue (idle)");
        self->idleService = false;
    }
}

void Enqueue(std::function<void()> f, std::function<void()> done, const void *routine, const void *item)
{
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        g_w.queue.push_back(Work{std::move(f), std::move(done), routine, item});
        if (!g_w.idle.empty()) {
            ThreadImpl *t = g_w.idle.back();
            g_w.idle.pop_back();
            Unwait(t, STATUS_SUCCESS);
            return;
        }
    }
    StartWorkerIfStarved();
}

}  // namespace

void WorkerMayBlock()
{
    if (t_runningItem) StartWorkerIfStarved();
}

std::string WorkQueueStarvedLocked()
{
    if (g_w.queue.empty() || !g_w.idle.empty() || g_w.count < g_w.max || g_w.running.size() < g_w.count) return {};
    for (const Running &r : g_w.running)
        if (r.worker->state != ThreadImpl::State::Waiting) return {};
    return std::to_string(g_w.queue.size()) + " work item(s) queued and the worker limit reached: all " +
           std::to_string(g_w.max) + " workers wait in an item's routine, so none is left to run them";
}

void CheckNoWorkItemsInto(uintptr_t lo, uintptr_t hi, const char *module)
{
    std::lock_guard<std::mutex> g(DispatcherLock());
    auto in = [&](const void *p) { return (uintptr_t)p >= lo && (uintptr_t)p < hi; };
    for (const Work &w : g_w.queue)
        if (in(w.routine) || in(w.item))
            Fatal("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: %s unloaded with a work item queued that "
                  "points into it", module);
    // A routine still running would return into the unmapped image.
    for (const Running &r : g_w.running)
        if (in(r.routine) || in(r.item))
            Fatal("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: %s unloaded while a work item routine of "
                  "it still runs", module);
}

PKEVENT IoWorkItemsIdle() { return &g_ioIdle; }

void StartWorkers(Machine &m)
{
    g_ioItems = 0;
    KeInitializeEvent(&g_ioIdle, NotificationEvent, TRUE);
    g_w.queue.clear();
    g_w.running.clear();
    g_w.idle.clear();
    g_w.stopping = false;
    unsigned n = m.Options().workerThreads;
    g_w.max = std::max(n, kMaxWorkers);
    g_w.count = n;
    g_w.starting = 0;
    for (unsigned i = 0; i < n; ++i) {
        PKTHREAD t = CreateServiceThread("worker " + std::to_string(i), WorkerBody);
        std::lock_guard<std::mutex> g(DispatcherLock());
        g_w.threads.push_back(t);
    }
}

void StopWorkers()
{
    for (;;) {
        std::vector<PKTHREAD> threads;
        {
            std::lock_guard<std::mutex> g(DispatcherLock());
            g_w.stopping = true;
            for (ThreadImpl *t : g_w.idle) Unwait(t, STATUS_SUCCESS);
            g_w.idle.clear();
            if (g_w.threads.empty() && !g_w.starting) break;
            threads.swap(g_w.threads);
        }
        // A worker started just before the stop is joined on the next round.
        if (threads.empty()) std::this_thread::yield();
        for (PKTHREAD t : threads) JoinThread(t);
    }
}

}  // namespace standin

using namespace standin;

// An I/O work item names the driver's own object (a device object, or for IoQueueWorkItemEx its driver
// object too); while the item is queued and its routine runs, the system keeps a reference on that
// object, so the device object stays and the driver's image stays mapped until the routine returns.
struct _IO_WORKITEM {
    PVOID object;
    bool queued;
};

constexpr ULONG kWorkItemTag = 'kWoI';

namespace {

void QueueIo(PIO_WORKITEM w, std::function<void()> run, const void *routine, bool driverObjectToo,
             const char *what)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, what);
    PVOID object = w->object;
    POBJECT_TYPE type = ObIsObject(object) ? ObTypeOf(object) : nullptr;
    if (type != *IoDeviceObjectType && !(driverObjectToo && type == *IoDriverObjectType))
        Fatal("%s on a work item allocated for %p, which is not %s", what, object,
              driverObjectToo ? "a device or driver object" : "a device object");
    if (w->queued) Fatal("%s on a work item that is already queued", what);
    w->queued = true;
    ObfReferenceObject(object);
    IoItemQueued();
    Enqueue([w, run = std::move(run)]() {
        // Dequeued first: the routine may free or queue its item again.
        w->queued = false;
        run();
    }, [object]() {
        ObfDereferenceObject(object);
        IoItemDone();
    }, routine, w);
}

}  // namespace

extern "C" {

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    PWORKER_THREAD_ROUTINE r = WorkItem->WorkerRoutine;
    PVOID p = WorkItem->Parameter;
    Enqueue([r, p]() { r(p); }, nullptr, (const void *)r, WorkItem);
}

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    auto *w = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), kWorkItemTag));
    if (!w) return nullptr;
    w->object = DeviceObject;
    w->queued = false;
    return w;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
    if (IoWorkItem->queued) Fatal("IoFreeWorkItem on a work item that is still queued");
    ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context)
{
    auto device = static_cast<PDEVICE_OBJECT>(IoWorkItem->object);
    QueueIo(IoWorkItem, [device, WorkerRoutine, Context]() { WorkerRoutine(device, Context); },
            (const void *)WorkerRoutine, false, "IoQueueWorkItem");
}

VOID IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context)
{
    PVOID object = IoWorkItem->object;
    QueueIo(IoWorkItem, [object, IoWorkItem, WorkerRoutine, Context]() { WorkerRoutine(object, Context, IoWorkItem); },
            (const void *)WorkerRoutine, true, "IoQueueWorkItemEx");
}

ULONG IoSizeofWorkItem(void) { return sizeof(IO_WORKITEM); }

}  // extern "C"
