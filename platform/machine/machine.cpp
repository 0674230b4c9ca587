// Boot and shutdown of the simulated machine.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernel/internal.h"

namespace standin {
namespace {
Machine *g_machine = nullptr;
}

void Fatal(const char *format, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::fprintf(stderr, "*** STOP (stand-in bug check): %s\n", buf);
    std::fflush(stderr);
    std::abort();
}

Machine::Machine(const MachineOptions &options) : options_(options) {}
Machine::~Machine() = default;

void StopServices(Machine &m)
{
    std::vector<Service *> order;
    {
        std::lock_guard<std::mutex> g(m.servicesLock_);
        order = m.serviceOrder_;
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->Stop();
    // Destroy in reverse order of creation.
    std::lock_guard<std::mutex> g(m.servicesLock_);
    for (auto it = m.serviceOrder_.rbegin(); it != m.serviceOrder_.rend(); ++it) {
        for (auto s = m.services_.begin(); s != m.services_.end(); ++s)
            if (s->second.get() == *it) {
                m.services_.erase(s);
                break;
            }
    }
    m.serviceOrder_.clear();
}

Machine &Machine::Boot(const MachineOptions &options)
{
    if (g_machine) Fatal("Machine::Boot while a machine is running");
    ResetPool();
    ResetTrace();
    ResetObjects();
    g_machine = new Machine(options);
    StartKernel(*g_machine);
    StartWorkers(*g_machine);
    return *g_machine;
}

void Machine::Shutdown()
{
    if (!g_machine) return;
    StopServices(*g_machine);
    // Handles a test or driver left open would otherwise carry into the next machine.
    KernelHandles().CloseAll(SystemProcess());
    StopWorkers();
    StopKernel(*g_machine);
    delete g_machine;
    g_machine = nullptr;
}

Machine *Machine::Current() { return g_machine; }

Machine &Machine::Get()
{
    if (!g_machine) Fatal("no machine is booted");
    return *g_machine;
}

}  // namespace standin

using namespace standin;

extern "C" {

VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
{
    Fatal("KeBugCheckEx 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", code, (unsigned long long)p1,
          (unsigned long long)p2, (unsigned long long)p3, (unsigned long long)p4);
}

VOID KeBugCheck(ULONG code) { KeBugCheckEx(code, 0, 0, 0, 0); }

VOID StandinPagedCheck(const char *where)
{
    KIRQL irql = CurrentThreadImpl()->irql;
    if (irql > APC_LEVEL) Fatal("IRQL_NOT_LESS_OR_EQUAL: pageable code %s entered at IRQL %d", where, irql);
}

VOID StandinAssertFailed(const char *expr, const char *file, int line)
{
    Fatal("assertion failed: %s (%s:%d)", expr, file, line);
}

}  // extern "C"
