// Hot paths of the common services: service lookup, the frame checksum and
// payload compression.
#include <benchmark/benchmark.h>

#include <string>

#include "common/magic_singleton.h"
#include "utils/text/compress.h"
#include "utils/clock/time_util.h"
#include "utils/text/util.h"

static void BM_SingletonLookup(benchmark::State& state) {
    MagicSingleton<TimeUtil>::GetInstance();
    for (auto _ : state) benchmark::DoNotOptimize(MagicSingleton<TimeUtil>::GetInstance());
}
BENCHMARK(BM_SingletonLookup)->ThreadRange(1, 8);

static void BM_Adler32(benchmark::State& state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(Util::adler32(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Adler32)->Arg(1 << 10)->Arg(1 << 20);

static void BM_CompressRoundTrip(benchmark::State& state) {
    std::string raw;
    for (int i = 0; raw.size() < static_cast<size_t>(state.range(0)); ++i) raw += std::to_string(i) + ",";
    for (auto _ : state) {
        Compress c(raw);
        Compress d(c.m_compress_data, c.m_compress_data.size() * 10);
        benchmark::DoNotOptimize(d.m_raw_data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CompressRoundTrip)->Arg(1 << 12)->Arg(1 << 20);

BENCHMARK_MAIN();
