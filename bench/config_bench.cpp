// The config.json name and logo checks, which also run on every peer record:
// the logo check must stay linear in the text, crafted text included.
#include <string>

#include <benchmark/benchmark.h>

#include "common/config.h"

namespace {

void BM_LogoValid(benchmark::State& state) {
    const std::string logo = "https://user:secret@images.example.org:8443/logos/node.png?size=64";
    for (auto _ : state) benchmark::DoNotOptimize(Config::LogoMatches(logo));
}
BENCHMARK(BM_LogoValid);

// Path segments "/a" followed by a byte that fails: exponential for a
// backtracking matcher, linear here. The argument is the text length.
void BM_LogoCrafted(benchmark::State& state) {
    std::string logo = "http://a.io";
    while (logo.size() < static_cast<size_t>(state.range(0)) - 1) logo += "/a";
    logo += " ";
    for (auto _ : state) benchmark::DoNotOptimize(Config::LogoMatches(logo));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(logo.size()));
}
BENCHMARK(BM_LogoCrafted)->Arg(64)->Arg(512)->Arg(4096)->Arg(65536);

void BM_NameCheck(benchmark::State& state) {
    const std::string name(45, 'n');
    for (auto _ : state) benchmark::DoNotOptimize(Config::NameMatches(name));
}
BENCHMARK(BM_NameCheck);

}  // namespace

BENCHMARK_MAIN();
