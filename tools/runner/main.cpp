// The runner: boots a simulated machine and shows what it holds.
#include <cstdio>
#include <cstring>
#include <string>

#include "standin/machine.h"

using namespace standin;

namespace {

void Usage()
{
    std::printf("usage: kestravo_runner [--real-time]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    MachineOptions options;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--real-time")) {
            options.clock = ClockMode::Real;
        } else {
            Usage();
            return 2;
        }
    }
    Machine &m = Machine::Boot(options);
    RTL_OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    RtlGetVersion(&v);
    LARGE_INTEGER freq;
    KeQueryPerformanceCounter(&freq);

    std::printf("KESTRAVO N-2 simulated machine\n");
    std::printf("  clock:        %s\n", m.Clock() == ClockMode::Virtual ? "virtual" : "real");
    std::printf("  OS version:   %u.%u build %u\n", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
    std::printf("  perf counter: %lld Hz\n", (long long)freq.QuadPart);
    std::printf("  timer tick:   %.3f ms\n", KeQueryTimeIncrement() / 10000.0);
    std::printf("  threads:\n");
    for (const std::string &t : m.DescribeThreads()) std::printf("  %s\n", t.c_str());

    // Let a second of machine time pass on a periodic timer to show the clock at work.
    ExSetTimerResolution(10000, TRUE);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    KeSetTimerEx(&timer, due, 1, nullptr);
    LONGLONG start = m.Now();
    int ticks = 0;
    while (m.Now() - start < 10000000) {
        KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
        ++ticks;
    }
    KeCancelTimer(&timer);
    ExSetTimerResolution(0, FALSE);
    std::printf("  1 ms timer:   %d expiries in one second of machine time\n", ticks);
    std::string leaks = PoolLeakReport();
    std::printf("  pool:         %s\n", leaks.empty() ? "nothing outstanding" : leaks.c_str());
    Machine::Shutdown();
    return 0;
}
