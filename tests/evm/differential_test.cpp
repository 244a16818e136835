// Runs a corpus of programs on the engine and on @ethereumjs/evm (installed
// with npm into the build tree) and requires both to agree on status, gas
// used, output and the storage left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness/evm_asm.h"
#include "evm_run.h"

using zavevm::MemoryHost;

namespace {

// Programs are written as assembler text with an input, a gas limit and a revision, then assembled
// and handed to a node script as one JSON array. The script's results come back in the same order,
// and each program is run again here on a host of its own and compared with the entry at the same
// index. Node and npm are needed: without them the comparison skips, or fails when CI is set, and
// a second test starts this binary again to check both outcomes. The version below decides both
// whether an installed package is good enough and which one npm fetches.
constexpr const char* kEvmJsVersion = "10.1.3";

// One program for both engines. The source is assembler text, while the input is bare hex without
// 0x. Most entries give only the first three members and take the defaults for gas and revision.
struct Case {
    std::string name;
    std::string source;
    std::string input;
    int64_t gas = 1'000'000;
    evmc_revision rev = EVMC_CANCUN;
};

// Gives the name under which the other engine knows the revision. A revision without its own case
// falls to "cancun", so a new one in the corpus needs a case here, or the two sides would run
// under different rules.
const char* HardforkName(evmc_revision rev) {
    switch (rev) {
        case EVMC_LONDON:
            return "london";
        case EVMC_PARIS:
            return "paris";
        case EVMC_SHANGHAI:
            return "shanghai";
        default:
            return "cancun";
    }
}

// Operands for the tables, chosen around edges: zero, byte and word sizes, 64-bit overflow and the
// sign bit. The order matters, because the three-operand tables take the first seven only, 0x0 to
// 0x100.
const std::vector<std::string>& Values() {
    static const std::vector<std::string> v = {
        "0x0",
        "0x1",
        "0x2",
        "0x1f",
        "0x20",
        "0xff",
        "0x100",
        "0xffffffffffffffff",
        "0x10000000000000000",
        "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "0x8000000000000000000000000000000000000000000000000000000000000000",
        "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe",
        "0x9c1e6cd57ae1b3a2d9a1f2b25c4f4e2a13b0f1d8e7c6b5a4938271605f4e3d",
        "0x3b9aca00000000000000000000000000000000000000000001",
        "0xfffffffffffffffffffffffffffffff7",
    };
    return v;
}

// Applies op to every pair (or triple) of values and returns all results.
std::string Table(const std::string& op, int arity) {
    const auto& v = Values();
    std::string src;
    size_t slot = 0;
    // Three operands over all 16 values would make 4096 results; seven values make 343. Two
    // operands use the whole list, 256 results or 8192 bytes of output.
    const size_t n = arity == 3 ? 7 : v.size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t k = 0; k < (arity == 3 ? n : 1); ++k) {
                if (arity == 3) src += "PUSH32 " + v[k] + " ";
                // The value pushed last is on top, so v[i] is the first operand, v[j] the second
                // and v[k] the third: SUB gives v[i] - v[j], ADDMOD gives (v[i] + v[j]) % v[k].
                // Each result gets its own 32-byte slot, so a mismatch in the output can be traced
                // back to its operands.
                src += "PUSH32 " + v[j] + " PUSH32 " + v[i] + " " + op + " PUSH " + std::to_string(32 * slot++) +
                       " MSTORE ";
            }
    return src + "PUSH " + std::to_string(32 * slot) + " PUSH 0 RETURN";
}

// Builds the whole list in a fixed order. Results are matched by position, and the name is what a
// failed check prints, so names should stay distinct.
std::vector<Case> Corpus() {
    std::vector<Case> c;
    for (const char* op : {"ADD", "MUL", "SUB", "DIV", "SDIV", "MOD", "SMOD", "EXP", "SIGNEXTEND", "LT", "GT", "SLT",
                           "SGT", "EQ", "AND", "OR", "XOR", "BYTE", "SHL", "SHR", "SAR"})
        c.push_back({std::string("table_") + op, Table(op, 2), "", 10'000'000});
    c.push_back({"table_ADDMOD", Table("ADDMOD", 3), "", 10'000'000});
    c.push_back({"table_MULMOD", Table("MULMOD", 3), "", 10'000'000});
    {
        std::string src;
        size_t slot = 0;
        for (const auto& v : Values())
            for (const char* op : {"ISZERO", "NOT"})
                src += "PUSH32 " + v + " " + op + " PUSH " + std::to_string(32 * slot++) + " MSTORE ";
        c.push_back({"table_unary", src + "PUSH " + std::to_string(32 * slot) + " PUSH 0 RETURN", ""});
    }
    // Memory and data copies.
    c.push_back({"memory_mix",
                 "PUSH 0xaabbcc PUSH 5 MSTORE PUSH 0x77 PUSH 100 MSTORE8 PUSH 3 MLOAD PUSH 200 MSTORE MSIZE PUSH 232 "
                 "MSTORE PUSH 40 PUSH 0 PUSH 10 MCOPY PUSH 40 PUSH 20 PUSH 0 MCOPY PUSH 300 PUSH 0 RETURN",
                 ""});
    // The input is 36 bytes long, so the reads run past its end on purpose: CALLDATALOAD at 30
    // gets 6 real bytes and 26 zeros, and the copy of 50 bytes from 3 gets 33 real ones and 17
    // zeros. The copies from 1000 and 100000 lie wholly outside and must give zeros.
    c.push_back({"calldata_copies",
                 "PUSH 0 CALLDATALOAD PUSH 0 MSTORE PUSH 30 CALLDATALOAD PUSH 32 MSTORE "
                 "PUSH 50 PUSH 3 PUSH 64 CALLDATACOPY PUSH 20 PUSH 1000 PUSH 130 CALLDATACOPY "
                 "PUSH 40 PUSH 2 PUSH 150 CODECOPY PUSH 10 PUSH 100000 PUSH 190 CODECOPY "
                 "CALLDATASIZE CODESIZE RETURNDATASIZE PUSH 200 MSTORE PUSH 232 MSTORE PUSH 264 MSTORE "
                 "PUSH 296 PUSH 0 RETURN",
                 "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324"});
    // Sizes on both sides of a 32-byte word, where the gas per word steps up, and of 136 bytes,
    // the block size of Keccak-256, where padding needs another block. The data starts at offset
    // 3, so it is unaligned as well.
    for (int size : {0, 1, 31, 32, 33, 136, 137, 500})
        c.push_back({"keccak_" + std::to_string(size),
                     "PUSH 0x0123456789abcdef PUSH 7 MSTORE PUSH " + std::to_string(size) +
                         " PUSH 3 KECCAK256 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN",
                     ""});
    // The store at 70000 grows memory to 70032 bytes, 2189 words. That costs 3 * 2189 + 2189 *
    // 2189 / 512 = 6567 + 9358 = 15925 gas, so the quadratic part outweighs the linear one.
    c.push_back({"expansion_big", "PUSH 1 PUSH 70000 MSTORE PUSH 9000 PUSH 0 KECCAK256 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN",
                 ""});
    // The offset is near 2^40, so the expansion has to be refused on its price before any memory
    // is taken.
    c.push_back({"expansion_unaffordable", "PUSH 1 PUSH 0xffffffffff MSTORE", ""});
    // Control flow and failures.
    c.push_back({"loop_sum",
                 "PUSH 0 PUSH 300 @loop DUP1 SWAP2 ADD SWAP1 PUSH 1 SWAP1 SUB DUP1 :loop JUMPI POP PUSH 0 MSTORE "
                 "PUSH 32 PUSH 0 RETURN",
                 ""});
    // Assembled, this is 60 04 56 60 5b 00: the byte at 4 is 0x5b but belongs to the second PUSH1,
    // so it is no jump destination.
    c.push_back({"jump_into_push_data", "PUSH1 4 JUMP PUSH1 0x5b STOP", ""});
    c.push_back({"jump_out_of_code", "PUSH 200 JUMP", ""});
    // The condition is zero, so the destination 200, far outside the code, must not be judged at
    // all.
    c.push_back({"jumpi_not_taken", "PUSH 0 PUSH 200 JUMPI PUSH 1 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", ""});
    c.push_back({"stack_underflow", "PUSH 1 ADD", ""});
    {
        std::string pcs;
        // The stack holds 1024 items; the 1025th PC is the one that must fail.
        for (int i = 0; i < 1025; ++i) pcs += "PC ";
        c.push_back({"stack_overflow", pcs, ""});
    }
    c.push_back({"invalid", "PUSH 1 INVALID", ""});
    c.push_back({"undefined_0c", "#0c", ""});
    c.push_back({"revert_with_data", "PUSH 0xdeadbeef PUSH 0 MSTORE PUSH 4 PUSH 28 REVERT", ""});
    // 0x62 is PUSH3 with just one of its three data bytes present. The missing bytes count as
    // zeros and running off the end is a plain stop, so this succeeds.
    c.push_back({"return_truncated_push", "PUSH 1 #62ff", ""});
    // Ten values are stored from the last pushed to the first, BLOBHASH at 0 up to ADDRESS at 288.
    // GAS is among them, so the gas left halfway through is compared too, not just the total.
    c.push_back({"context", "ADDRESS CALLER ORIGIN CALLVALUE GASPRICE PC MSIZE GAS SELFBALANCE PUSH 0 BLOBHASH "
                            "PUSH 0 MSTORE PUSH 32 MSTORE PUSH 64 MSTORE PUSH 96 MSTORE PUSH 128 MSTORE PUSH 160 MSTORE "
                            "PUSH 192 MSTORE PUSH 224 MSTORE PUSH 256 MSTORE PUSH 288 MSTORE PUSH 320 PUSH 0 RETURN",
                 ""});
    // Storage.
    const std::string store1 = "PUSH 1 PUSH 0 SSTORE";
    // Two pushes at 3 each, 2100 for the cold slot and 20000 for setting a zero slot make 22106.
    // One less, in the next case, must fail and leave the slot unset.
    c.push_back({"sstore_exact_gas", store1, "", 22106});
    c.push_back({"sstore_one_short", store1, "", 22105});
    // After the two pushes exactly 2300 gas is left, and SSTORE refuses to run with 2300 or less,
    // even though this write changes nothing and would cost 2200. The next case reaches it with
    // 4401 and passes.
    c.push_back({"sstore_sentry", "PUSH 0 PUSH 0 SSTORE", "", 2306});
    c.push_back({"sstore_above_sentry", "PUSH 0 PUSH 0 SSTORE", "", 4407});
    // Slot 1 goes 5, 6 and back to its original 0, slot 2 is written twice with the same value,
    // and slot 3 is set to the zero it already holds; each has its own price. Slot 4 ends as 7 + 7
    // = 14, and the wide key checks that keys are not cut short.
    c.push_back({"sstore_patterns",
                 "PUSH 5 PUSH 1 SSTORE PUSH 6 PUSH 1 SSTORE PUSH 0 PUSH 1 SSTORE PUSH 7 PUSH 2 SSTORE PUSH 7 PUSH 2 "
                 "SSTORE PUSH 0 PUSH 3 SSTORE PUSH 9 PUSH 0xffffffffffffffffffffffffffffffffffffffff SSTORE "
                 "PUSH 2 SLOAD PUSH 2 SLOAD ADD PUSH 4 SSTORE PUSH 77 SLOAD PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN",
                 ""});
    // Stores n * n under n for n from 60 down to 1. Sixty fresh slots at 22100 each need 1,326,000
    // gas, more than the default limit, hence the larger one.
    c.push_back({"sstore_loop",
                 "PUSH 60 @loop DUP1 DUP1 MUL DUP2 SSTORE DUP1 SLOAD POP PUSH 1 SWAP1 SUB DUP1 :loop JUMPI STOP", "",
                 5'000'000});
    c.push_back({"sstore_then_revert", "PUSH 1 PUSH 0 SSTORE PUSH 0 PUSH 0 REVERT", ""});
    c.push_back({"sstore_then_invalid", "PUSH 1 PUSH 0 SSTORE INVALID", ""});
    // The input is four words, 0x2a, 0, 9 and 1, used as value and key in pairs: slot 0 becomes
    // 0x2a and slot 1 becomes 9.
    c.push_back({"sstore_from_input",
                 "PUSH 0 CALLDATALOAD PUSH 32 CALLDATALOAD SSTORE PUSH 64 CALLDATALOAD PUSH 96 CALLDATALOAD SSTORE",
                 std::string(62, '0') + "2a" + std::string(64, '0') + std::string(62, '0') + "09" +
                     std::string(62, '0') + "01"});
    // Transient storage, also across a call to itself.
    c.push_back({"transient",
                 "CALLDATASIZE :inner JUMPI PUSH 42 PUSH 1 TSTORE PUSH 1 PUSH 0 MSTORE8 "
                 "PUSH 32 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL PUSH 0 MLOAD PUSH 1 TLOAD ADD ADD PUSH 0 "
                 "SSTORE STOP @inner PUSH 1 TLOAD PUSH 1 ADD PUSH 1 TSTORE PUSH 1 TLOAD PUSH 0 MSTORE PUSH 32 PUSH 0 "
                 "RETURN",
                 ""});
    // Calls and account queries around the one contract.
    c.push_back({"calls_and_queries",
                 "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0x1234 PUSH 5000 CALL "
                 "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0x1234 PUSH 5000 CALL ADD "
                 "PUSH 0x1234 BALANCE PUSH 0x5678 EXTCODESIZE ADDRESS EXTCODESIZE PUSH 0x9999 EXTCODEHASH "
                 "ADDRESS EXTCODEHASH PUSH 0 MSTORE PUSH 32 MSTORE PUSH 64 MSTORE PUSH 96 MSTORE PUSH 128 MSTORE "
                 "PUSH 160 MSTORE PUSH 12 PUSH 3 PUSH 200 ADDRESS EXTCODECOPY PUSH 224 PUSH 0 RETURN",
                 ""});
    // A non-empty input selects the inner branch, which returns CALLER: the contract itself under
    // STATICCALL, but the outer caller under DELEGATECALL. The last CALL passes no input, so its
    // callee takes the outer branch and calls itself again; the recursion ends by running short of
    // gas, as each level pays for its calls.
    c.push_back({"self_calls",
                 "CALLDATASIZE :inner JUMPI "
                 "PUSH 32 PUSH 0 PUSH 1 PUSH 31 PUSH 0 ADDRESS GAS STATICCALL "
                 "PUSH 32 PUSH 32 PUSH 1 PUSH 31 ADDRESS GAS DELEGATECALL "
                 "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 ADDRESS PUSH 100000 CALL "
                 "PUSH 64 MSTORE PUSH 96 MSTORE PUSH 128 MSTORE RETURNDATASIZE PUSH 160 MSTORE PUSH 192 PUSH 0 RETURN "
                 "@inner CALLER PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN",
                 ""});
    c.push_back({"static_write_in_callee",
                 "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 ADDRESS PUSH 50000 STATICCALL PUSH 0 MSTORE "
                 "PUSH 32 PUSH 0 RETURN @inner PUSH 1 PUSH 1 SSTORE STOP",
                 ""});
    // The topics are pushed first and the data is 40 bytes from offset 20. The comparison sees a
    // log by its gas: 375, plus 375 for each topic, plus 8 for each data byte, so LOG4 costs 2195
    // before memory.
    for (int n = 0; n <= 4; ++n) {
        std::string src = "PUSH 0x1122 PUSH 0 MSTORE";
        for (int t = 0; t < n; ++t) src += " PUSH " + std::to_string(t + 10);
        c.push_back({"log" + std::to_string(n), src + " PUSH 40 PUSH 20 LOG" + std::to_string(n), ""});
    }
    c.push_back({"create_and_create2",
                 // Init code: return the 3-byte runtime 0x600100.
                 "PUSH32 0x626001006000526003601df30000000000000000000000000000000000000000 PUSH 0 MSTORE "
                 "PUSH 12 PUSH 0 PUSH 0 CREATE PUSH 0x77 PUSH 12 PUSH 0 PUSH 0 CREATE2 "
                 "DUP2 EXTCODESIZE DUP2 EXTCODEHASH "
                 "PUSH 32 MSTORE PUSH 64 MSTORE PUSH 96 MSTORE PUSH 128 MSTORE PUSH 128 PUSH 32 RETURN",
                 ""});
    // The init code reverts with one byte, so CREATE gives 0 and RETURNDATASIZE is 1. After a
    // successful create it is 0, which returndata_after_create checks.
    c.push_back({"create_reverting",
                 "PUSH32 0x60016000fd000000000000000000000000000000000000000000000000000000 PUSH 0 MSTORE "
                 "PUSH 5 PUSH 0 PUSH 0 CREATE RETURNDATASIZE PUSH 0 MSTORE PUSH 32 MSTORE PUSH 64 PUSH 0 RETURN",
                 ""});
    c.push_back({"selfdestruct_cold", "PUSH 5 PUSH 1 SSTORE PUSH 0x1234 SELFDESTRUCT", ""});
    c.push_back({"selfdestruct_to_self", "ADDRESS SELFDESTRUCT", ""});
    // Light failures, out-of-range offsets, failed creates, warm sets and
    // storage undone with a reverted frame, the stipend, static callees.
    c.push_back({"call_value_no_balance", "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 1 PUSH 0x1234 PUSH 5000 CALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 1000000});
    c.push_back({"callcode_value_no_balance", "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 1 PUSH 0x1234 PUSH 5000 CALLCODE PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 1000000});
    c.push_back({"delegatecall_empty", "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0x1234 PUSH 5000 DELEGATECALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 1000000});
    c.push_back({"create_value_no_balance", "PUSH 0 PUSH 0 PUSH 1 CREATE PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 1000000});
    // A request above what is left is not an error: the callee gets at most 63/64 of the remaining
    // gas.
    c.push_back({"call_gas_max", "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0x1234 PUSH32 0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff CALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 1000000});
    // RETURNDATACOPY differs from the other copies: reading past the end of the buffer is a
    // failure, not a fill with zeros. With an empty buffer, offset 1 already fails even though the
    // size is 0.
    c.push_back({"rdc_empty_off1", "PUSH 0 PUSH 1 PUSH 0 RETURNDATACOPY", "", 1000000});
    c.push_back({"rdc_huge_src", "PUSH 0 PUSH 0xffffffffffffffffffff PUSH 0 RETURNDATACOPY", "", 1000000});
    c.push_back({"rdc_huge_size", "PUSH 0xffffffffffffffffffff PUSH 0 PUSH 0 RETURNDATACOPY", "", 1000000});
    c.push_back({"mload_far", "PUSH 0xffffffff MLOAD", "", 1000000});
    // A size of zero touches no memory, so even the largest offset must cost no expansion. The
    // return in the next case follows the same rule.
    c.push_back({"keccak_zero_far", "PUSH 0 PUSH 0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff KECCAK256 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 1000000});
    c.push_back({"return_zero_far", "PUSH 0 PUSH 0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff RETURN", "", 1000000});
    c.push_back({"calldatacopy_far_src", "PUSH 32 PUSH 0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff PUSH 0 CALLDATACOPY PUSH 32 PUSH 0 RETURN", "", 1000000});
    c.push_back({"codecopy_far_src", "PUSH 32 PUSH 0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff PUSH 0 CODECOPY PUSH 32 PUSH 0 RETURN", "", 1000000});
    c.push_back({"extcodecopy_far", "PUSH 32 PUSH 0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff PUSH 0 ADDRESS EXTCODECOPY PUSH 32 PUSH 0 RETURN", "", 1000000});
    c.push_back({"extcodecopy_self", "PUSH 40 PUSH 2 PUSH 0 ADDRESS EXTCODECOPY PUSH 64 PUSH 0 RETURN", "", 1000000});
    c.push_back({"calldataload_far", "PUSH 0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff CALLDATALOAD PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "aabb", 1000000});
    c.push_back({"mstore_far_oog", "PUSH 1 PUSH 0x100000000 MSTORE", "", 1000000});
    // The init code returns the single byte 0xef as the new code, which is refused from London on,
    // so CREATE gives 0.
    c.push_back({"create_ef", "PUSH32 0x60ef60005360016000f300000000000000000000000000000000000000000000 PUSH 0 MSTORE PUSH 10 PUSH 0 PUSH 0 CREATE PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 1000000});
    // Returns 0x6001 = 24577 bytes, one above the limit for deployed code. The gas covers the
    // deposit of 200 a byte, so size is the reason for the failure.
    c.push_back({"create_too_big", "PUSH32 0x6160016000f30000000000000000000000000000000000000000000000000000 PUSH 0 MSTORE PUSH 6 PUSH 0 PUSH 0 CREATE PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 10000000});
    // Returns 0x6000 = 24576 bytes, just within the size limit. The deposit of 200 * 24576 =
    // 4,915,200 exceeds the gas given, so here gas is the reason.
    c.push_back({"create_deposit_short", "PUSH32 0x6160006000f30000000000000000000000000000000000000000000000000000 PUSH 0 MSTORE PUSH 6 PUSH 0 PUSH 0 CREATE PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 3000000});
    // Same salt and same init code, a single zero byte that stops at once, so both calls aim at
    // one address. The first account now has a nonce, which makes the second create fail with 0.
    c.push_back({"create2_collision", "PUSH 0 PUSH 1 PUSH 0 PUSH 0 CREATE2 PUSH 0 PUSH 1 PUSH 0 PUSH 0 CREATE2 PUSH 32 MSTORE PUSH 0 MSTORE PUSH 64 PUSH 0 RETURN", "", 1000000});
    // The init code jumps to itself until its gas is gone. The creator keeps 1/64, about 15,000
    // here, which is enough to store the zero and return it.
    c.push_back({"create_oog_init", "PUSH32 0x5b600056000000000000000000000000000000000000000000000000000000 PUSH 0 MSTORE PUSH 4 PUSH 0 PUSH 0 CREATE PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 1000000});
    // The inner frame touches an account and a slot, then reverts, which must make both cold
    // again: the outer reads pay 2600 and 2100. In warm_kept the inner frame stops normally and
    // they pay 100 each, 4500 less together.
    c.push_back({"warm_revert", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL POP PUSH 0x1234 BALANCE POP PUSH 7 SLOAD POP STOP @inner PUSH 0x1234 BALANCE POP PUSH 7 SLOAD POP PUSH 0 PUSH 0 REVERT", "", 1000000});
    c.push_back({"warm_kept", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL POP PUSH 0x1234 BALANCE POP PUSH 7 SLOAD POP STOP @inner PUSH 0x1234 BALANCE POP PUSH 7 SLOAD POP STOP", "", 1000000});
    // Up to its SSTORE the inner branch spends 2 + 3 + 10 + 1 + 3 + 3 = 22 gas. From 2322 that
    // leaves 2300, which is refused; from 2323, in the next case, it leaves 2301, enough for a
    // write that changes nothing.
    c.push_back({"stipend_sstore", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS PUSH 2322 CALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN @inner PUSH 1 PUSH 1 SSTORE STOP", "", 1000000});
    c.push_back({"stipend_sstore_ok", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS PUSH 2323 CALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN @inner PUSH 0 PUSH 1 SSTORE STOP", "", 1000000});
    c.push_back({"nested_oog", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS PUSH 10000 CALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN @inner @l :l JUMP", "", 1000000});
    c.push_back({"static_log", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 ADDRESS PUSH 50000 STATICCALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN @inner PUSH 0 PUSH 0 LOG0 STOP", "", 1000000});
    c.push_back({"static_create", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 ADDRESS PUSH 50000 STATICCALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN @inner PUSH 0 PUSH 0 PUSH 0 CREATE STOP", "", 1000000});
    c.push_back({"static_selfdestruct", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 ADDRESS PUSH 50000 STATICCALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN @inner ADDRESS SELFDESTRUCT", "", 1000000});
    // A CALL in a static frame is forbidden only when it carries value, so this callee finishes.
    // CALLCODE with value, in the next case, moves nothing to another account and is not forbidden
    // either.
    c.push_back({"static_callvalue0", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 ADDRESS PUSH 50000 STATICCALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN @inner PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0x1234 PUSH 1000 CALL STOP", "", 1000000});
    c.push_back({"static_callcode_value", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 ADDRESS PUSH 50000 STATICCALL PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN @inner PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 1 PUSH 0x1234 PUSH 1000 CALLCODE STOP", "", 1000000});
    // The revert must restore slot 3 to zero and cold, so the outer write of 2 pays the full 2100
    // + 20000 as if the inner one had never happened.
    c.push_back({"revert_then_write", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL POP PUSH 2 PUSH 3 SSTORE STOP @inner PUSH 1 PUSH 3 SSTORE PUSH 0 PUSH 0 REVERT", "", 1000000});
    c.push_back({"extcodehash_mix", "PUSH 1 EXTCODEHASH PUSH 0x1234 EXTCODEHASH ADDRESS EXTCODEHASH PUSH 0 MSTORE PUSH 32 MSTORE PUSH 64 MSTORE PUSH 96 PUSH 0 RETURN", "", 1000000});
    // The source here is memory, so a far offset means an expansion nobody can pay for, where
    // CALLDATACOPY from the same offset just reads zeros.
    c.push_back({"mcopy_far_src", "PUSH 32 PUSH 0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff PUSH 0 MCOPY", "", 1000000});
    c.push_back({"returndata_after_create", "PUSH32 0x60016000f3000000000000000000000000000000000000000000000000000000 PUSH 0 MSTORE PUSH 5 PUSH 0 PUSH 0 CREATE POP RETURNDATASIZE PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 1000000});
    c.push_back({"selfdestruct_then_query", "CALLDATASIZE :inner JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL POP ADDRESS EXTCODESIZE PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN @inner PUSH 0x1234 SELFDESTRUCT", "", 1000000});
    c.push_back({"jump_huge", "PUSH 0xffffffffffffffff01 JUMP", "", 1000000});
    // Random straight-line programs over the pure opcodes, pushes of every
    // width included (fixed seed, so the corpus is the same on every run).
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    // An xorshift generator; its state must not become zero, as it would then stay there. All the
    // random programs draw from this one stream, so an extra draw anywhere changes every program
    // after it.
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    const char* const binary[] = {"ADD", "MUL", "SUB", "DIV", "SDIV", "MOD", "SMOD", "EXP", "SIGNEXTEND", "LT", "GT",
                                  "SLT", "SGT", "EQ", "AND", "OR", "XOR", "BYTE", "SHL", "SHR", "SAR"};
    for (int p = 0; p < 40; ++p) {
        std::string src;
        // The stack height at this point of the program. It is kept exact so that no program
        // underflows: below 3 items a push is forced, and the greediest step, ADDMOD or MULMOD,
        // takes away two.
        int depth = 0;
        for (int i = 0; i < 80; ++i) {
            const uint64_t r = next();
            if (depth < 3 || r % 4 == 0) {
                const int width = 1 + static_cast<int>((r >> 8) % 32);
                std::string digits;
                for (int k = 0; k < width; ++k) {
                    char b[3];
                    // About a quarter of the bytes are cut down to 0 or 1, so that zeros and small
                    // numbers turn up in the operands.
                    snprintf(b, sizeof(b), "%02x", static_cast<unsigned>(next() & ((next() & 3) ? 0xff : 0x01)));
                    digits += b;
                }
                src += "PUSH" + std::to_string(width) + " 0x" + digits + " ";
                ++depth;
            } else if (r % 11 == 1) {
                src += std::string(r % 2 ? "ADDMOD " : "MULMOD ");
                depth -= 2;
            } else if (r % 11 == 2) {
                src += "DUP" + std::to_string(1 + (r >> 16) % std::min(depth, 16)) + " ";
                ++depth;
            } else if (r % 11 == 3) {
                // SWAPn needs n + 1 items, hence depth - 1, while DUPn needs only n. At least 3
                // items are present here, so the divisor is never zero.
                src += "SWAP" + std::to_string(1 + (r >> 16) % std::min(depth - 1, 16)) + " ";
            } else if (r % 11 == 4) {
                src += (r >> 20) % 2 ? "ISZERO " : "NOT ";
            } else if (r % 11 == 5) {
                src += "PUSH " + std::to_string((r >> 16) % 64) + " MSTORE PUSH 64 PUSH " + std::to_string((r >> 24) % 40) +
                       " KECCAK256 ";  // one word replaced by a digest
            } else {
                // The 21 is the length of the list of binary opcodes above and has to change with
                // it.
                src += std::string(binary[(r >> 16) % 21]) + " ";
                --depth;
            }
        }
        // Stores up to eight values from the top of the stack into the 256 bytes returned. With
        // fewer values, the rest of the output shows what earlier stores left in memory.
        for (int k = 0; k < std::min(depth, 8); ++k) src += "PUSH " + std::to_string(32 * k) + " MSTORE ";
        c.push_back({"random_" + std::to_string(p), src + "PUSH 256 PUSH 0 RETURN", ""});
    }
    // Earlier revisions.
    for (evmc_revision rev : {EVMC_LONDON, EVMC_PARIS, EVMC_SHANGHAI, EVMC_CANCUN}) {
        const std::string tag = std::string("_") + HardforkName(rev);
        c.push_back({"push0" + tag, "PUSH0 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN", "", 100000, rev});
        c.push_back({"transient" + tag, "PUSH 1 PUSH 1 TSTORE PUSH 1 TLOAD", "", 100000, rev});
        c.push_back({"mcopy" + tag, "PUSH 32 PUSH 0 PUSH 32 MCOPY", "", 100000, rev});
        // 49153 is one byte above the init code limit of 2 * 24576 that came with Shanghai, so the
        // earlier two revisions run it and the later two fail. The 40000 bytes of the next case
        // are within it, but cost 2 gas for each of their 1250 words from Shanghai on.
        c.push_back({"big_initcode" + tag, "PUSH 49153 PUSH 0 PUSH 0 CREATE STOP", "", 10'000'000, rev});
        c.push_back({"initcode_words" + tag, "PUSH 40000 PUSH 0 PUSH 0 CREATE STOP", "", 10'000'000, rev});
        c.push_back({"storage" + tag, "PUSH 3 PUSH 1 SSTORE PUSH 1 SLOAD PUSH 2 SSTORE PUSH 0 PUSH 1 SSTORE", "", 200000,
                     rev});
    }
    return c;
}

// The tools the comparison needs that are not on the PATH, "" when none.
std::string MissingTools() {
    std::string missing;
    // Only the exit status of the shell's own lookup counts; neither tool is started. With both
    // absent the text is "node and npm".
    for (const char* tool : {"node", "npm"})
        if (std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) != 0)
            missing += missing.empty() ? tool : std::string(" and ") + tool;
    return missing;
}

// A file that cannot be opened gives "", which the version check relies on: without an installed
// package it finds no match and runs the install.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(EvmDifferential, AgreesWithEthereumJs) {
    const std::string missing = MissingTools();
    if (!missing.empty()) {
        // A CI run must compare: there a missing tool is a broken runner,
        // not a reason to pass without checking.
        const char* ci = std::getenv("CI");
        // FAIL and GTEST_SKIP both return from the test, so nothing below runs without the tools.
        // An empty CI variable counts as not set.
        if (ci != nullptr && *ci != '\0') FAIL() << missing << " not available under CI: the comparison cannot run";
        GTEST_SKIP() << missing << " not available: the comparison with @ethereumjs/evm is skipped";
    }
    namespace fs = std::filesystem;
    const std::string dir = std::string(ZAV_BINARY_DIR) + "/evmjs";
    fs::create_directories(dir);
    const std::string pkg = dir + "/node_modules/@ethereumjs/evm/package.json";
    // Matches the raw text of package.json, so an install of another version, or none, leads to
    // npm. Once the pinned version is there, later runs need no network.
    if (ReadFile(pkg).find(std::string("\"version\": \"") + kEvmJsVersion + "\"") == std::string::npos) {
        const std::string v = kEvmJsVersion;
        const std::string cmd = "npm install --prefix '" + dir + "' --no-audit --no-fund --loglevel=error @ethereumjs/evm@" +
                                v + " @ethereumjs/common@" + v + " @ethereumjs/util@" + v + " > '" + dir +
                                "/npm.log' 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "npm install failed, see " << dir << "/npm.log";
    }

    const std::vector<Case> corpus = Corpus();
    nlohmann::json cases = nlohmann::json::array();
    for (const auto& c : corpus)
        cases.push_back({{"name", c.name}, {"code", AsmHex(c.source)}, {"input", c.input}, {"gas", c.gas},
                         {"hardfork", HardforkName(c.rev)}});
    {
        // The block closes the stream, so the whole corpus is on disk before node reads it.
        std::ofstream out(dir + "/corpus.json");
        out << cases.dump();
    }
    // Standard output carries the JSON and nothing else; messages go to node.log, where they
    // cannot spoil the parse.
    const std::string cmd = "node '" + std::string(ZAV_SOURCE_DIR) + "/tests/evm/evmjs_runner.cjs' '" + dir +
                            "' diff '" + dir + "/corpus.json' > '" + dir + "/results.json' 2> '" + dir + "/node.log'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "the runner failed, see " << dir << "/node.log";
    const nlohmann::json theirs = nlohmann::json::parse(ReadFile(dir + "/results.json"));
    // The loop pairs results by index, so a missing entry has to stop the test here rather than
    // shift or overrun the rest.
    ASSERT_EQ(theirs.size(), corpus.size());

    for (size_t i = 0; i < corpus.size(); ++i) {
        const Case& c = corpus[i];
        const nlohmann::json& t = theirs[i];
        // A new host for each program, so that storage, accounts and warm sets never carry over
        // from the one before.
        MemoryHost host{c.rev};
        const evmc::bytes code = Asm(c.source);
        const evmc::bytes input = evmc::from_hex(c.input);
        host.accounts[kContract].code = code;
        host.tx_context.tx_origin = kSender;  // the runner passes the caller as origin
        const evmc::result r = host.transact(CallMessage(kContract, input, c.gas));
        // The shared code is 0 for success, 2 for a revert and 1 for every other failure. The kind
        // of failure is therefore not compared; the other engine's error is only printed to help.
        const int status = r.status_code == EVMC_SUCCESS ? 0 : r.status_code == EVMC_REVERT ? 2 : 1;
        std::map<std::string, std::string> storage;
        // A slot written back to zero still has an entry in the host, as slot 1 of sstore_patterns
        // does. Dropping zeros makes it equal to a slot that was never written.
        for (const auto& [k, s] : host.accounts[kContract].storage)
            if (!evmc::is_zero(s.current)) storage[evmc::hex(k)] = evmc::hex(s.current);
        std::map<std::string, std::string> their_storage;
        for (const auto& [k, v] : t["storage"].items()) their_storage[k] = v.get<std::string>();

        EXPECT_EQ(status, t["status"].get<int>()) << c.name << " (theirs: " << t["error"] << ")";
        // The runner reports gas as a decimal string, so ours is turned into one too. A failure
        // other than a revert uses up everything: sstore_one_short must show 22105.
        EXPECT_EQ(std::to_string(c.gas - r.gas_left), t["gas_used"].get<std::string>()) << c.name;
        EXPECT_EQ(evmc::hex(evmc::bytes_view(r.output_data, r.output_size)), t["output"].get<std::string>())
            << c.name;
        EXPECT_EQ(storage, their_storage) << c.name;
    }
}

}  // namespace

// The binary is reached through this process's number, since /proc/self in the command would mean
// the process reading it and not the test. This process waits for the command, so the path stays
// valid.
TEST(EvmDifferential, MissingToolsFailTheComparisonUnderCi) {
    // The comparison itself, run by this test binary with a PATH that holds
    // neither tool.
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    auto exitCode = [&](const std::string& env) {
        // Clearing the environment keeps a CI variable of the outer run out of the second check.
        // The filter is needed as well: without it the child would run this test too and start
        // further children.
        const std::string cmd = "env -i PATH=/nonexistent HOME=/nonexistent " + env + " " + self +
                                " --gtest_filter=EvmDifferential.AgreesWithEthereumJs > /dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        // A child that did not exit by itself, for example one ended by a signal, gives -1 and so
        // is not mistaken for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_NE(exitCode("CI=1"), 0) << "under CI a missing node or npm fails";
    EXPECT_EQ(exitCode(""), 0) << "elsewhere it skips";
}
