// Console reporter that also keeps each benchmark's process CPU time per iteration, so an engine
// benchmark can subtract its idle twin and print CPU seconds per audio second.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace sim {

class CpuReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // "Run/engine_x/iterations:5/process_time" -> "Run/engine_x"
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find("/iterations"));
            cpu[name] = r.GetAdjustedCPUTime() / 1e3;  // ms per iteration -> s per audio second
        }
    }
    std::map<std::string, double> cpu;  // CPU seconds per audio second
};

// Runs the registered "engine_<name>" and "idle_<name>" pairs and prints, per name, the share of a
// core the streaming path costs above the idle machine.
inline int RunEngineBenchmarks(int argc, char **argv, std::initializer_list<const char *> names)
{
    benchmark::Initialize(&argc, argv);
    CpuReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The streaming figure holds the stand-in's USB schedule and the simulated device too: the goal
    // (under 0.05 of a core) is the driver module's own share, which scripts/bench.sh measures with perf.
    std::printf("\nCPU per second of audio (goal: the driver module's own share under 0.05 of one core, split by "
                "module in scripts/bench.sh)\n");
    for (const char *name : names) {
        double engine = reporter.cpu["Run/engine_" + std::string(name)];
        double idle = reporter.cpu["Run/idle_" + std::string(name)];
        std::printf("  %-16s streaming %.3f s, stand-in idle %.3f s, engine and USB data path %.3f of a core (%.1fx idle)\n",
                    name, engine, idle, engine - idle, idle > 0 ? engine / idle : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace sim
