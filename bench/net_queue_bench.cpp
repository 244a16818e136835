// The network's work queue: a frame record in and out, one sender or many,
// beside the raw cost of moving the record twice (what any queue must do).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "net/global.h"

namespace {

msg_data Record(uint32_t ip) {
    msg_data d;
    d.type = 1;
    d.ip = ip;
    d.port = 4000;
    d.packet = std::string(100, 'f');
    d.frame.data = std::string(80, 'd');
    return d;
}

}  // namespace

// The raw cost: the record moved in and out of a slot.
static void BM_RecordMoveTwice(benchmark::State& state) {
    msg_data slot;
    msg_data d = Record(1);
    for (auto _ : state) {
        slot = std::move(d);
        d = std::move(slot);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_RecordMoveTwice);

// `range(0)` records held, from `range(1)` senders in turn: each iteration
// pushes one and pops one.
static void BM_WorkQueuePushPop(benchmark::State& state) {
    MsgQueue queue("Bench");
    const auto held = static_cast<uint32_t>(state.range(0));
    const auto senders = static_cast<uint32_t>(state.range(1));
    for (uint32_t i = 0; i < held; ++i) {
        msg_data d = Record(i % senders);
        queue.push(d);
    }
    msg_data out;
    uint32_t i = 0;
    for (auto _ : state) {
        msg_data d = Record(++i % senders);
        queue.push(d);
        queue.try_wait_pop(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WorkQueuePushPop)->Args({0, 1})->Args({1000, 1})->Args({1000, 100})->Args({10000, 1000});

BENCHMARK_MAIN();
