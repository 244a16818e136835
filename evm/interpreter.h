// The node's EVM interpreter. It runs one frame of code; nested calls and
// creates go to Host::call, which decides what runs (the engine has no
// precompiles of its own).
#pragma once

#include "evm/code_analysis.h"
#include "evm/evmc.h"

namespace zavevm {

// Runs code as msg asks under the rules of rev (London to Cancun; other
// revisions are rejected). Never throws. Memory that runs out cancels the
// execution (Host::cancel); a halted host runs nothing.
evmc::result execute(evmc::Host& host, evmc_revision rev, const evmc_message& msg, const uint8_t* code,
                     size_t code_size) noexcept;
// The same over code analysed before (a host that keeps the analysis of the
// contracts it calls saves looking it up by content at every call).
evmc::result execute(evmc::Host& host, evmc_revision rev, const evmc_message& msg,
                     const AnalysedCode& code) noexcept;

// Address of an account made by CREATE: the last 20 bytes of
// Keccak-256(RLP([sender, nonce])).
evmc::address create_address(const evmc::address& sender, uint64_t nonce) noexcept;

// Address of an account made by CREATE2: the last 20 bytes of
// Keccak-256(0xff ++ sender ++ salt ++ Keccak-256(init_code)).
evmc::address create2_address(const evmc::address& sender, const evmc::bytes32& salt, const uint8_t* init_code,
                              size_t init_code_size) noexcept;

}  // namespace zavevm
