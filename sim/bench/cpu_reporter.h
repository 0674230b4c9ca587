// Console reporter that also keeps each benchmark's process CPU time per iteration, so an engine
// benchmark can subtract its idle twin and print CPU seconds per audio second.
#pragma once

#include <benchmark/benchmark.h>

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

}  // namespace sim
