// The runner: boots a simulated machine, shows what it holds and plugs simulated N-2 devices.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/n2_device.h"
#include "standin/machine.h"
#include "standin/pnp.h"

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
    std::printf("  threads:\n");
    for (const std::string &t : m.DescribeThreads()) std::printf("  %s\n", t.c_str());
    // Plug simulated KESTRAVO N-2 functions and show what Plug and Play made of them. No package
    // driver is installed yet, so each device node stays without a service.
    const sim::N2Profile profiles[] = {sim::N2Profile::BulkSuperSpeed(), sim::N2Profile::IsoDuplex(),
                                       sim::N2Profile::Uac1()};
    for (const auto &profile : profiles) {
        auto device = sim::N2Device::Create(profile);
        PDEVICE_OBJECT pdo = device->Plug();
        DeviceNodeInfo info;
        if (pdo && ThePnpManager().DeviceOf(pdo, &info)) {
            std::printf("  plugged %-22s %s\n", profile.name.c_str(), StandinNarrow(info.instancePath.c_str()).c_str());
            for (const auto &id : info.hardwareIds) std::printf("      hardware id %s\n", StandinNarrow(id.c_str()).c_str());
            std::printf("      service: %s\n", info.service.empty() ? "(none installed)" : StandinNarrow(info.service.c_str()).c_str());
        }
        if (pdo) UsbUnplug(pdo);
    }
    UsbWaitForRemovals();

    std::string leaks = PoolLeakReport();
    std::printf("  pool:         %s\n", leaks.empty() ? "nothing outstanding" : leaks.c_str());
    Machine::Shutdown();
    return 0;
}
