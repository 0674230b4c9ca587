// The sample tables' bandwidth beside memcpy. Each cell runs over stereo runs of three lengths: 2048
// frames (in the first-level caches), 192000 frames (one second at 192 kHz: past the second level) and
// 4194304 frames (tens of megabytes: past most last-level caches). Bytes are counted on the
// destination side; after the runs each cell's time is compared with memcpy of its destination bytes
// and of its source bytes (min and median over the repetitions), at the level the processor offers
// and with the plain loops. memcpy here uses the widest vectors the processor has; the cells may use
// only 16-byte vectors (the kernel saves no wider state for them), so a third yardstick is a copy of
// the destination bytes with 16-byte vectors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sample_tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t kChannels = 2;

struct Buffers {
    std::vector<uint8_t> source, destination;
    Buffers(size_t frames, uint32_t sourceBytes, uint32_t destinationBytes)
        : source(frames * kChannels * sourceBytes), destination(frames * kChannels * destinationBytes)
    {
        std::mt19937 random(7);
        for (auto &b : source) b = uint8_t(random());
        for (auto &b : destination) b = uint8_t(random() & 0x3F);
    }
};

void Table(benchmark::State &state, bool mix, uint32_t destinationBytes, uint32_t sourceBytes, bool plain)
{
    const size_t frames = size_t(state.range(0));
    Buffers b(frames, sourceBytes, destinationBytes);
    blk::LimitSampleTableLevel(plain ? blk::kSampleLevelPlain : blk::kSampleLevelSse41);
    for (auto _ : state) {
        if (mix) {
            blk::MixFrames(b.destination.data(), kChannels, destinationBytes, kChannels * destinationBytes,
                           b.source.data(), kChannels, sourceBytes, kChannels * sourceBytes, uint32_t(frames));
        } else {
            blk::ConvertFrames(b.destination.data(), kChannels, destinationBytes, kChannels * destinationBytes,
                               b.source.data(), kChannels, sourceBytes, kChannels * sourceBytes, uint32_t(frames));
        }
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
    }
    blk::LimitSampleTableLevel(blk::kSampleLevelSse41);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.destination.size()));
    state.SetLabel("level " + std::to_string(plain ? 0 : blk::SampleTableLevel()));
}

void Memcpy(benchmark::State &state, uint32_t bytes)
{
    const size_t frames = size_t(state.range(0));
    Buffers b(frames, bytes, bytes);
    for (auto _ : state) {
        std::memcpy(b.destination.data(), b.source.data(), b.destination.size());
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.destination.size()));
}

// A copy with 16-byte vectors, four at a time (kept a loop: the compiler would turn a plain one into
// a memcpy call).
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void CopyVectors16(uint8_t *d, const uint8_t *s,
                                                                                  size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        __m128i a = _mm_loadu_si128((const __m128i *)(s + i)), b = _mm_loadu_si128((const __m128i *)(s + i + 16));
        __m128i c = _mm_loadu_si128((const __m128i *)(s + i + 32)), e = _mm_loadu_si128((const __m128i *)(s + i + 48));
        _mm_storeu_si128((__m128i *)(d + i), a);
        _mm_storeu_si128((__m128i *)(d + i + 16), b);
        _mm_storeu_si128((__m128i *)(d + i + 32), c);
        _mm_storeu_si128((__m128i *)(d + i + 48), e);
    }
#endif
    for (; i < n; ++i) d[i] = s[i];
}

void Copy16(benchmark::State &state, uint32_t bytes)
{
    const size_t frames = size_t(state.range(0));
    Buffers b(frames, bytes, bytes);
    for (auto _ : state) {
        CopyVectors16(b.destination.data(), b.source.data(), b.destination.size());
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.destination.size()));
}

// Shows the medians and keeps each repetition's CPU seconds per iteration by name (CPU time: on a
// loaded machine the wall clock also counts the time the benchmark was not running).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        std::vector<Run> medians;
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") medians.push_back(r);
                continue;
            }
            if (r.iterations == 0) continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find("/min_time"));
            name = name.substr(0, name.find("/repeats"));
            seconds[name].push_back(r.cpu_accumulated_time / double(r.iterations));
        }
        if (!medians.empty()) ConsoleReporter::ReportRuns(medians);
    }
    std::map<std::string, std::vector<double>> seconds;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Register()
{
    struct Cell {
        const char *name;
        bool mix;
        uint32_t destination, source;
    };
    const Cell cells[] = {
        {"copy_32_from_16", false, 4, 2}, {"copy_32_from_24", false, 4, 3}, {"copy_32_from_32", false, 4, 4},
        {"mix_16_from_16", true, 2, 2},   {"mix_16_from_24", true, 2, 3},   {"mix_16_from_32", true, 2, 4},
        {"mix_24_from_16", true, 3, 2},   {"mix_24_from_24", true, 3, 3},   {"mix_24_from_32", true, 3, 4},
        {"mix_32_from_16", true, 4, 2},   {"mix_32_from_24", true, 4, 3},   {"mix_32_from_32", true, 4, 4},
    };
    const int64_t lengths[] = {2048, 192000, 4194304};
    auto configure = [&](benchmark::internal::Benchmark *b) {
        for (int64_t frames : lengths) b->Arg(frames);
        b->Repetitions(5)->MinTime(0.05);
    };
    for (const Cell &c : cells) {
        configure(benchmark::RegisterBenchmark((std::string("Table/") + c.name).c_str(), Table, c.mix, c.destination,
                                               c.source, false));
        configure(benchmark::RegisterBenchmark((std::string("Plain/") + c.name).c_str(), Table, c.mix, c.destination,
                                               c.source, true));
    }
    for (uint32_t bytes : {2u, 3u, 4u}) {
        configure(benchmark::RegisterBenchmark(("Memcpy/bytes_" + std::to_string(bytes * 8)).c_str(), Memcpy, bytes));
        configure(benchmark::RegisterBenchmark(("Copy16/bytes_" + std::to_string(bytes * 8)).c_str(), Copy16, bytes));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Register();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // memcpy's time over the cell's time: 1.0 is memcpy's bandwidth, the goal for the common cells 0.50.
    std::printf("\nshare of memcpy's bandwidth: memcpy of the same destination bytes (dst) and of the same source\n"
                "bytes (src), and a 16-byte-vector copy of the destination bytes (v16); min / median over the\n"
                "repetitions (noisy on a shared machine)\n");
    std::printf("  %-22s %9s  %-19s %-19s %-19s\n", "cell / frames", "MB/s dst", "dst min / median", "src min / median",
                "v16 min / median");
    for (const auto &[name, times] : reporter.seconds) {
        bool table = name.rfind("Table/", 0) == 0, plain = name.rfind("Plain/", 0) == 0;
        if (!table && !plain) continue;
        // <Table|Plain>/<op>_<dst>_from_<src>/<frames>
        std::string cell = name.substr(name.find('/') + 1);
        size_t under = cell.find('_'), from = cell.find("_from_"), slash = cell.find('/');
        uint32_t dstBits = uint32_t(std::stoul(cell.substr(under + 1))), srcBits = uint32_t(std::stoul(cell.substr(from + 6)));
        std::string frames = cell.substr(slash + 1);
        auto share = [&](uint32_t bits, bool best, const char *yardstick = "Memcpy") {
            auto it = reporter.seconds.find(std::string(yardstick) + "/bytes_" + std::to_string(bits) + "/" + frames);
            if (it == reporter.seconds.end()) return 0.0;
            double base = best ? *std::min_element(it->second.begin(), it->second.end()) : Median(it->second);
            double own = best ? *std::min_element(times.begin(), times.end()) : Median(times);
            return own > 0 ? base / own : 0.0;
        };
        double bytes = double(std::stoull(frames)) * kChannels * dstBits / 8;
        std::printf("  %-22s %9.0f  %5.2f / %-11.2f %5.2f / %-11.2f %5.2f / %-11.2f%s\n", cell.c_str(),
                    bytes / Median(times) / 1e6, share(dstBits, true), share(dstBits, false), share(srcBits, true),
                    share(srcBits, false), share(dstBits, true, "Copy16"), share(dstBits, false, "Copy16"),
                    plain ? "  plain loops" : "");
    }
    benchmark::Shutdown();
    return 0;
}
