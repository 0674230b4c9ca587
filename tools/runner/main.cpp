// The runner: boots a simulated machine, shows what it holds and plugs simulated N-2 devices.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "standin/machine.h"
#include "standin/pnp.h"

using namespace standin;

namespace {

const char kUsage[] =
    "usage: kestravo_runner [--real-time] [--bulk | --both | --uac1 | --midi] [--help]\n"
    "\n"
    "Boots a simulated Windows machine, installs the package (so far: both kernel drivers, the\n"
    "co-installer and the Control Panel applet), plugs simulated KESTRAVO N-2 functions and shows the\n"
    "device nodes and the driver device installation chose for each. Exits non-zero when the\n"
    "installation failed, a device's driver did not start or pool was left allocated.\n"
    "\n"
    "  (none)       the isochronous UAC2 function (duplex)\n"
    "  --bulk       the bulk-mode function (SuperSpeed)\n"
    "  --both       the isochronous and the bulk-mode function together\n"
    "  --uac1       a USB Audio Class 1.0 function\n"
    "  --midi       the bulk-mode function with a USB MIDI interface\n"
    "  --real-time  run the machine on the wall clock instead of virtual time\n"
    "  --help       this text\n"
    "\n"
    "Not yet run: streaming (an ASIO host playing a test signal through the front ASIO driver, checked\n"
    "sample by sample at the device) needs the ASIO drivers and the ASIO host, not built yet.\n";

}  // namespace

int main(int argc, char **argv)
{
    MachineOptions options;
    const char *scenario = "iso";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--real-time")) {
            options.clock = ClockMode::Real;
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--bulk") || !std::strcmp(argv[i], "--both") ||
                   !std::strcmp(argv[i], "--uac1") || !std::strcmp(argv[i], "--midi")) {
            scenario = argv[i] + 2;
        } else {
            std::fputs(kUsage, stderr);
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
    // Plug the scenario's simulated KESTRAVO N-2 functions and show what Plug and Play made of them.
    std::vector<sim::N2Profile> profiles;
    if (!std::strcmp(scenario, "bulk")) profiles = {sim::N2Profile::BulkSuperSpeed()};
    else if (!std::strcmp(scenario, "both")) profiles = {sim::N2Profile::IsoDuplex(), sim::N2Profile::BulkSuperSpeed()};
    else if (!std::strcmp(scenario, "uac1")) profiles = {sim::N2Profile::Uac1()};
    else if (!std::strcmp(scenario, "midi")) profiles = {sim::N2Profile::BulkMidi()};
    else profiles = {sim::N2Profile::IsoDuplex()};
    // The package as the installation leaves it: the drivers built so far, the co-installer, the
    // Control Panel applet and the setup values.
    NTSTATUS installed = sim::install::InstallPackage();
    std::printf("  installed:    %s\n", NT_SUCCESS(installed) ? "kernel drivers, co-installer, Control Panel applet"
                                                                : "FAILED");
    std::printf("  not built:    ASIO drivers (the front and the bulk ASIO driver), so nothing streams\n");
    std::printf("  stand-in:     Windows (kernel, Plug and Play, USB host, port class, registry) and the N-2\n"
                "                hardware are simulated; the drivers above are the package's own code\n");
    std::printf("  scenario:     %s (plug and install; nothing streams yet)\n", scenario);
    bool allStarted = true;
    for (const auto &profile : profiles) {
        auto device = sim::N2Device::Create(profile);
        PDEVICE_OBJECT pdo = device->Plug();
        DeviceNodeInfo info;
        if (pdo && ThePnpManager().DeviceOf(pdo, &info)) {
            std::printf("  plugged %-22s %s\n", profile.name.c_str(), StandinNarrow(info.instancePath.c_str()).c_str());
            for (const auto &id : info.hardwareIds) std::printf("      hardware id %s\n", StandinNarrow(id.c_str()).c_str());
            if (!info.started) allStarted = false;
            if (info.service.empty())
                std::printf("      service: (none installed)\n");
            else if (info.started)
                std::printf("      service: %s, started\n", StandinNarrow(info.service.c_str()).c_str());
            else
                std::printf("      service: %s, not started (0x%08X)\n", StandinNarrow(info.service.c_str()).c_str(),
                            (unsigned)info.problem);
        }
        if (pdo) UsbUnplug(pdo);
    }
    UsbWaitForRemovals();

    std::string leaks = PoolLeakReport();
    std::printf("  pool:         %s\n", leaks.empty() ? "nothing outstanding" : leaks.c_str());
    Machine::Shutdown();
    return NT_SUCCESS(installed) && allStarted && leaks.empty() ? 0 : 1;
}
