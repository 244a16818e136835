// Runs test programs on the engine against an in-memory world.
#pragma once

#include <string>

#include "evm/evmc.h"
#include "evm/memory_host.h"

inline constexpr evmc::address kContract{0xc0de};
inline constexpr evmc::address kSender{0x5e4d};

struct Outcome {
    evmc_status_code status;
    int64_t gas_used;
    evmc::bytes output;
};

// Installs code at kContract and runs it as the outermost call of a new
// transaction from kSender.
Outcome Exec(zavevm::MemoryHost& host, const evmc::bytes& code, const evmc::bytes& input = {},
             int64_t gas = 1'000'000, evmc_revision rev = EVMC_CANCUN, uint32_t flags = 0);

// A call of to from kSender, for MemoryHost::transact.
evmc_message CallMessage(const evmc::address& to, const evmc::bytes& input, int64_t gas);

// The word as 64 lower-case hex digits.
std::string Word(const evmc::bytes32& w);
// The 32-byte output read as a word in hex.
std::string WordHex(const evmc::bytes& output);
