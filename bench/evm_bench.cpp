// The engine's benchmark.
//
//   evm_bench CODEHEX [INPUTHEX [GAS [RUNS]]]
//     runs the bytecode as a call with that input and gas limit against an
//     in-memory host (one fresh account, empty storage, Cancun rules) and
//     prints the first run's status (0 success, 1 failure, 2 revert), gas
//     used and output, and the mean time of RUNS further runs.
//   evm_bench
//     runs the built-in workloads and prints the gas per second of each.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "evm/evmc.h"
#include "evm/memory_host.h"

namespace {

constexpr evmc::address kAccount{0xc0de};
constexpr evmc::address kCaller{0x5e4d};
constexpr evmc::address kCallee{0xca11ee};

struct Run {
    evmc_status_code status;
    int64_t gas_used;
    evmc::bytes output;
    double ns;
};

// callee, when not empty, is installed at kCallee before the run.
Run RunOnce(const evmc::bytes& code, const evmc::bytes& input, int64_t gas, const evmc::bytes& callee = {}) {
    zavevm::MemoryHost host;
    if (!callee.empty()) host.accounts[kCallee].code = callee;
    const auto start = std::chrono::steady_clock::now();
    const evmc::result r = host.run_code(kAccount, kCaller, code, input, gas);
    const auto end = std::chrono::steady_clock::now();
    return {r.status_code, gas - r.gas_left, evmc::bytes(r.output_data ? r.output_data : code.data(), r.output_size),
            std::chrono::duration<double, std::nano>(end - start).count()};
}

// Status as the benchmark reports it: 0 success, 2 revert, 1 anything else.
int StatusNumber(evmc_status_code s) { return s == EVMC_SUCCESS ? 0 : s == EVMC_REVERT ? 2 : 1; }

double MeanNs(const evmc::bytes& code, const evmc::bytes& input, int64_t gas, int runs,
              const evmc::bytes& callee = {}) {
    double total = 0;
    for (int i = 0; i < runs; ++i) total += RunOnce(code, input, gas, callee).ns;
    return runs > 0 ? total / runs : 0;
}

struct Workload {
    const char* name;
    const char* code;
    evmc::bytes (*callee)();  // code at kCallee, or null
};

// A contract of 8 KB whose every call stops at once: what a call costs
// besides the work it does.
evmc::bytes ShortCallee() {
    evmc::bytes code{0x00};
    const evmc::bytes filler = evmc::from_hex("5b6001600201");
    while (code.size() < 8192) code.insert(code.end(), filler.begin(), filler.end());
    return code;
}

// Each loops a fixed number of times on the stack counter it starts with.
const Workload kWorkloads[] = {
    // 100000 rounds of MUL, ADD, XOR, DIV, SHL on a full-width accumulator.
    {"arith_loop", "6001620186a05b9081026007018118808290040160031b906001900380610006575060005260206000f3",
     nullptr},
    // 100000 rounds of KECCAK256 over 64 bytes, the digest stored back.
    {"keccak_loop", "620186a05b60406000206000526001900380610004575060206000f3", nullptr},
    // 1000 rounds of SLOAD, SSTORE to a new slot, SLOAD.
    {"storage_loop", "6103e85b8054600101815580545060019003806100035700", nullptr},
    // 1000 CALLs without input or value into the contract at kCallee.
    {"short_calls", "6103e85b6000600060006000600062ca11ee5af150600190038061000357" "00", ShortCallee},
};

}  // namespace

namespace {

constexpr const char* kUsage = "usage: evm_bench [CODEHEX [INPUTHEX [GAS [RUNS]]]]\n";

// A whole decimal number from min to max; false for anything else.
bool ParseNumber(const char* text, long long min, long long max, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0 && out >= min && out <= max;
}

bool ParseHex(const char* text, evmc::bytes& out) {
    try {
        out = evmc::from_hex(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        if (argc >= 2) {
            evmc::bytes code, input;
            long long gas = 100'000'000, runs = 10;
            if (argc > 5 || !ParseHex(argv[1], code) || (argc >= 3 && !ParseHex(argv[2], input)) ||
                (argc >= 4 && !ParseNumber(argv[3], 0, INT64_MAX, gas)) ||
                (argc >= 5 && !ParseNumber(argv[4], 0, 1'000'000'000, runs))) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            const Run first = RunOnce(code, input, gas);
            const double ns = MeanNs(code, input, gas, static_cast<int>(runs));
            std::printf("status: %d\ngas_used: %lld\noutput: %s\nns_per_run: %.0f\n", StatusNumber(first.status),
                        static_cast<long long>(first.gas_used), evmc::hex(first.output).c_str(), ns);
            return 0;
        }
        std::printf("%-14s %12s %14s %12s\n", "workload", "gas_used", "ns_per_run", "Mgas/s");
        for (const auto& w : kWorkloads) {
            const evmc::bytes code = evmc::from_hex(w.code);
            const evmc::bytes callee = w.callee ? w.callee() : evmc::bytes{};
            const Run first = RunOnce(code, {}, 100'000'000, callee);
            if (first.status != EVMC_SUCCESS) throw std::runtime_error(std::string(w.name) + " failed");
            const double ns = MeanNs(code, {}, 100'000'000, 20, callee);
            std::printf("%-14s %12lld %14.0f %12.1f\n", w.name, static_cast<long long>(first.gas_used), ns,
                        static_cast<double>(first.gas_used) / ns * 1e3);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "evm_bench: %s\n", e.what());
        return 2;
    }
}
