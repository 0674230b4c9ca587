// System worker threads: ExQueueWorkItem and I/O work items run at PASSIVE_LEVEL, in queue order.
#include "internal.h"

namespace standin {
namespace {

struct Work {
    std::function<void()> run;
    const void *routine;  // the driver's routine and its item, for the unload check
    const void *item;
};

struct Workers {
    std::deque<Work> queue;
    std::vector<ThreadImpl *> idle;
    std::vector<PKTHREAD> threads;
    bool stopping = false;
};
Workers g_w;

void WorkerBody()
{
    ThreadImpl *self = CurrentThreadImpl();
    std::unique_lock<std::mutex> lk(DispatcherLock());
    for (;;) {
        if (!g_w.queue.empty()) {
            auto f = std::move(g_w.queue.front().run);
            g_w.queue.pop_front();
            lk.unlock();
            f();
            if (self->irql != PASSIVE_LEVEL) Fatal("a work item returned at IRQL %d", self->irql);
            if (OwnsKernelMutex(self)) Fatal("a work item returned while it owns a mutex");
            lk.lock();
            continue;
        }
        if (g_w.stopping) return;
        g_w.idle.push_back(self);
        self->idleService = true;
        BlockCurrent(lk, self, "the work queue (idle)");
        self->idleService = false;
    }
}

void Enqueue(std::function<void()> f, const void *routine, const void *item)
{
    std::lock_guard<std::mutex> g(DispatcherLock());
    g_w.queue.push_back(Work{std::move(f), routine, item});
    if (!g_w.idle.empty()) {
        ThreadImpl *t = g_w.idle.back();
        g_w.idle.pop_back();
        Unwait(t, STATUS_SUCCESS);
    }
}

}  // namespace

void CheckNoWorkItemsInto(uintptr_t lo, uintptr_t hi, const char *module)
{
    std::lock_guard<std::mutex> g(DispatcherLock());
    for (const Work &w : g_w.queue) {
        auto in = [&](const void *p) { return (uintptr_t)p >= lo && (uintptr_t)p < hi; };
        if (in(w.routine) || in(w.item))
            Fatal("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: %s unloaded with a work item queued that "
                  "points into it", module);
    }
}

void StartWorkers(Machine &m)
{
    g_w.queue.clear();
    g_w.idle.clear();
    g_w.stopping = false;
    for (unsigned i = 0; i < m.Options().workerThreads; ++i)
        g_w.threads.push_back(CreateServiceThread("worker " + std::to_string(i), WorkerBody));
}

void StopWorkers()
{
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        g_w.stopping = true;
        for (ThreadImpl *t : g_w.idle) Unwait(t, STATUS_SUCCESS);
        g_w.idle.clear();
    }
    for (PKTHREAD t : g_w.threads) JoinThread(t);
    g_w.threads.clear();
}

}  // namespace standin

using namespace standin;

struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    bool queued;
};

constexpr ULONG kWorkItemTag = 'kWoI';

extern "C" {

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    PWORKER_THREAD_ROUTINE r = WorkItem->WorkerRoutine;
    PVOID p = WorkItem->Parameter;
    Enqueue([r, p]() { r(p); }, (const void *)r, WorkItem);
}

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    auto *w = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), kWorkItemTag));
    if (!w) return nullptr;
    w->device = DeviceObject;
    w->queued = false;
    return w;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    if (IoWorkItem->queued) Fatal("IoFreeWorkItem on a work item that is still queued");
    ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

static void QueueIo(PIO_WORKITEM w, std::function<void()> run, const void *routine)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    if (w->queued) Fatal("IoQueueWorkItem on a work item that is already queued");
    w->queued = true;
    // The device object stays referenced until the routine has run.
    if (w->device && ObIsObject(w->device)) ObfReferenceObject(w->device);
    Enqueue([w, run = std::move(run)]() {
        PDEVICE_OBJECT dev = w->device;
        w->queued = false;
        run();
        if (dev && ObIsObject(dev)) ObfDereferenceObject(dev);
    }, routine, w);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context)
{
    QueueIo(IoWorkItem, [IoWorkItem, WorkerRoutine, Context]() { WorkerRoutine(IoWorkItem->device, Context); },
            (const void *)WorkerRoutine);
}

VOID IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context)
{
    QueueIo(IoWorkItem,
            [IoWorkItem, WorkerRoutine, Context]() { WorkerRoutine(IoWorkItem->device, Context, IoWorkItem); },
            (const void *)WorkerRoutine);
}

ULONG IoSizeofWorkItem(void) { return sizeof(IO_WORKITEM); }

}  // extern "C"
