// The sample tables' bandwidth beside memcpy of the same bytes: one second of 192 kHz stereo per
// iteration, counted in destination bytes. After the runs, each cell's share of memcpy is printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sample_tables.h"

namespace {

constexpr uint32_t kFrames = 192000;
constexpr uint32_t kChannels = 2;

struct Buffers {
    std::vector<uint8_t> source, destination;
    Buffers(uint32_t sourceBytes, uint32_t destinationBytes)
        : source(size_t(kFrames) * kChannels * sourceBytes), destination(size_t(kFrames) * kChannels * destinationBytes)
    {
        std::mt19937 random(7);
        for (auto &b : source) b = uint8_t(random());
        for (auto &b : destination) b = uint8_t(random() & 0x3F);
    }
};

void Table(benchmark::State &state, bool mix, uint32_t destinationBytes, uint32_t sourceBytes)
{
    Buffers b(sourceBytes, destinationBytes);
    for (auto _ : state) {
        if (mix) {
            blk::MixFrames(b.destination.data(), kChannels, destinationBytes, kChannels * destinationBytes, b.source.data(),
                           kChannels, sourceBytes, kChannels * sourceBytes, kFrames);
        } else {
            blk::ConvertFrames(b.destination.data(), kChannels, destinationBytes, kChannels * destinationBytes,
                               b.source.data(), kChannels, sourceBytes, kChannels * sourceBytes, kFrames);
        }
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.destination.size()));
}

void Memcpy(benchmark::State &state, uint32_t bytes)
{
    Buffers b(bytes, bytes);
    for (auto _ : state) {
        std::memcpy(b.destination.data(), b.source.data(), b.destination.size());
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.destination.size()));
}

// Collects bytes per second by name so the ratios can be printed after the console report.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = double(it->second);
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

BENCHMARK_CAPTURE(Table, copy_32_from_16, false, 4, 2);
BENCHMARK_CAPTURE(Table, copy_32_from_24, false, 4, 3);
BENCHMARK_CAPTURE(Table, copy_32_from_32, false, 4, 4);
BENCHMARK_CAPTURE(Table, mix_16_from_16, true, 2, 2);
BENCHMARK_CAPTURE(Table, mix_24_from_24, true, 3, 3);
BENCHMARK_CAPTURE(Table, mix_32_from_32, true, 4, 4);
BENCHMARK_CAPTURE(Table, mix_32_from_16, true, 4, 2);
BENCHMARK_CAPTURE(Table, mix_32_from_24, true, 4, 3);
BENCHMARK_CAPTURE(Table, mix_24_from_32, true, 3, 4);
BENCHMARK_CAPTURE(Table, mix_16_from_32, true, 2, 4);
BENCHMARK_CAPTURE(Memcpy, bytes_16, 2);
BENCHMARK_CAPTURE(Memcpy, bytes_24, 3);
BENCHMARK_CAPTURE(Memcpy, bytes_32, 4);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto memcpyFor = [&](uint32_t bytes) {
        auto it = reporter.rates.find("Memcpy/bytes_" + std::to_string(bytes * 8));
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    std::printf("\nshare of memcpy's bandwidth (same destination bytes; goal for the common cells: 0.50 or more)\n");
    for (const auto &[name, rate] : reporter.rates) {
        if (name.rfind("Table/", 0) != 0) continue;
        // Table/<op>_<dst>_from_<src>: compared with memcpy of destination-sized samples.
        size_t at = name.find('_');
        uint32_t bits = uint32_t(std::stoul(name.substr(at + 1, 2)));
        double base = memcpyFor(bits / 8);
        std::printf("  %-24s %8.1f MB/s  %5.2f of memcpy\n", name.c_str() + 6, rate / 1e6, base ? rate / base : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
