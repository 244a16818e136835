// Arbitrary contract code on the interpreter against the in-memory host,
// under a small gas limit. First byte: revision (London to Cancun) and a
// static call when bit 7 is set; second byte: length of the call data that
// follows (at most 64); the rest is the code. Every run ends with a status
// inside the gas given, and the same code on a fresh world ends the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "evm/memory_host.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr evmc::address kContract{0xc0de};
constexpr evmc::address kSender{0x5e4d};
constexpr int64_t kGas = 200'000;

evmc::result run(evmc_revision rev, uint32_t flags, const evmc::bytes& input, const evmc::bytes& code) {
    zavevm::MemoryHost host(rev);
    host.accounts[kSender].balance = evmc::bytes32{1'000'000};
    host.accounts[kContract].balance = evmc::bytes32{1'000};
    // A second account running the same code, for calls to reach.
    host.accounts[evmc::address{0xca11}].code = code;
    host.tx_context.block_number = 7;
    host.tx_context.block_timestamp = 1'700'000'000;
    host.tx_context.block_gas_limit = 30'000'000;
    return host.run_code(kContract, kSender, code, input, kGas, rev, flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto rev = static_cast<evmc_revision>(EVMC_LONDON + (data[0] & 0x7f) % (EVMC_CANCUN - EVMC_LONDON + 1));
    const uint32_t flags = (data[0] & 0x80) ? EVMC_STATIC : 0;
    const size_t input_size = std::min<size_t>({data[1], 64, size - 2});
    const evmc::bytes input(data + 2, data + 2 + input_size);
    const evmc::bytes code(data + 2 + input_size, data + size);

    const evmc::result a = run(rev, flags, input, code);
    const bool kept_gas = a.status_code == EVMC_SUCCESS || a.status_code == EVMC_REVERT;
    check(a.gas_left >= 0 && a.gas_left <= kGas);
    check(kept_gas || (a.gas_left == 0 && a.output_size == 0));
    check(a.output_size == 0 || a.output_data != nullptr);

    const evmc::result b = run(rev, flags, input, code);
    check(a.status_code == b.status_code && a.gas_left == b.gas_left && a.gas_refund == b.gas_refund &&
          a.output_size == b.output_size &&
          (a.output_size == 0 || std::memcmp(a.output_data, b.output_data, a.output_size) == 0));
    return 0;
}
