#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "evm/interpreter.h"
#include "evm/uint256.h"
#include "tests/harness/evm_asm.h"
#include "evm_run.h"

using namespace evmc::literals;
using zavevm::MemoryHost;

namespace {

const std::string kMax = "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
const std::string kMin = "0x8000000000000000000000000000000000000000000000000000000000000000";
const std::string kReturnTop = " PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN";

std::string Hex64(uint64_t v) {
    char buf[65];
    snprintf(buf, sizeof(buf), "%064llx", static_cast<unsigned long long>(v));
    return buf;
}

struct ArithCase {
    std::string program;  // leaves one word on the stack
    std::string expected;
};

TEST(EvmArithmetic, EdgeCases) {
    const std::string ones(64, 'f');
    const ArithCase cases[] = {
        {"PUSH 0 PUSH 7 DIV", Hex64(0)},
        {"PUSH 0 PUSH 7 MOD", Hex64(0)},
        {"PUSH 0 PUSH 7 SDIV", Hex64(0)},
        {"PUSH 0 PUSH 7 SMOD", Hex64(0)},
        {"PUSH 0 PUSH 7 PUSH 9 ADDMOD", Hex64(0)},
        {"PUSH 0 PUSH 7 PUSH 9 MULMOD", Hex64(0)},
        {"PUSH " + kMax + " PUSH " + kMin + " SDIV", kMin.substr(2)},  // MIN / -1 overflows to MIN
        {"PUSH " + kMax + " PUSH " + kMin + " SMOD", Hex64(0)},
        {"PUSH 3 PUSH 8 PUSH 0 SUB SDIV", "ff" + std::string(60, 'f') + "fe"},  // -8 / 3 = -2
        {"PUSH 3 PUSH 8 PUSH 0 SUB SMOD", std::string(62, 'f') + "fe"},        // -8 % 3 = -2
        {"PUSH 3 PUSH 0 SUB PUSH 8 SMOD", Hex64(2)},                          // 8 % -3 = 2: sign of the dividend
        {"PUSH 0xff PUSH 0 SIGNEXTEND", ones},
        {"PUSH 0x7f PUSH 0 SIGNEXTEND", Hex64(0x7f)},
        {"PUSH 0x8000 PUSH 1 SIGNEXTEND", std::string(60, 'f') + "8000"},
        {"PUSH 0xff80 PUSH 0 SIGNEXTEND", std::string(62, 'f') + "80"},
        {"PUSH 0x1ff PUSH 0 SIGNEXTEND", ones},
        {"PUSH 0xff PUSH 31 SIGNEXTEND", Hex64(0xff)},
        {"PUSH 0xff PUSH " + kMax + " SIGNEXTEND", Hex64(0xff)},
        {"PUSH 16 PUSH 0 SUB PUSH 2 SAR", std::string(63, 'f') + "c"},
        {"PUSH " + kMax + " PUSH 300 SAR", ones},
        {"PUSH " + kMin + " PUSH 255 SAR", ones},
        {"PUSH 0x7f PUSH 256 SAR", Hex64(0)},
        {"PUSH 1 PUSH 255 SHL", kMin.substr(2)},
        {"PUSH 1 PUSH 256 SHL", Hex64(0)},
        {"PUSH " + kMin + " PUSH 255 SHR", Hex64(1)},
        {"PUSH " + kMax + " PUSH 0x100000000000000000 SHR", Hex64(0)},
        {"PUSH 0x0102 PUSH 31 BYTE", Hex64(2)},
        {"PUSH 0x0102 PUSH 30 BYTE", Hex64(1)},
        {"PUSH " + kMax + " PUSH 32 BYTE", Hex64(0)},
        {"PUSH 0 PUSH 0 EXP", Hex64(1)},
        {"PUSH 255 PUSH 2 EXP", kMin.substr(2)},
        {"PUSH 256 PUSH 2 EXP", Hex64(0)},
        {"PUSH 200 PUSH 3 EXP", "c21a937a76f3432ffd73d97e447606b683ecf6f6e4a7ae225bfaff1eaaf8b0a1"},
        {"PUSH 7 PUSH " + kMax + " DUP1 ADDMOD", Hex64(2)},
        {"PUSH 12 PUSH " + kMax + " DUP1 MULMOD", Hex64(9)},
        {"PUSH 0x100000000000000000000000000000000000000000000003039 PUSH "
         "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa PUSH " + kMax + " MULMOD",
         "000000000000000000000000000009156cb10000000001518f00000000000006"},
        {"PUSH 0x100000000000000000000000000000001 PUSH " + kMax + " DIV",
         "00000000000000000000000000000000ffffffffffffffffffffffffffffffff"},
        {"PUSH 0x400000000000000000000000000000007 PUSH "
         "0x359ba2b98ca11d6864a331b45ae7114c01ffbdcf60cc16e692fb63c6e219 MOD",
         "00000000000000000000000000000003114ba42f610aaab2236fe2ddcccb430a"},
        {"PUSH 1 PUSH " + kMax + " ADD", Hex64(0)},
        {"PUSH 1 PUSH 0 SUB", ones},
        {"PUSH 2 PUSH 1 SLT PUSH 1 PUSH " + kMax + " SLT ADD", Hex64(2)},  // 1 < 2 and -1 < 1
        {"PUSH " + kMax + " PUSH 1 SGT", Hex64(1)},
        {"PUSH " + kMax + " PUSH 1 GT", Hex64(0)},
    };
    for (const auto& c : cases) {
        MemoryHost host;
        const Outcome r = Exec(host, Asm(c.program + kReturnTop));
        ASSERT_EQ(r.status, EVMC_SUCCESS) << c.program;
        EXPECT_EQ(evmc::hex(r.output), c.expected) << c.program;
    }
}

TEST(EvmArithmetic, DivisionIdentityOnRandomWords) {
    using zavevm::uint256;
    uint64_t seed = 0x1234567;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int i = 0; i < 20000; ++i) {
        uint256 a{next(), next(), next(), next()}, b;
        const int limbs = 1 + i % 4;  // divisors of every width
        for (int k = 0; k < limbs; ++k) b.w[k] = next() >> (i % 3 == 0 ? 40 : 0);
        if (b.is_zero()) continue;
        uint256 q, r;
        zavevm::udivrem(a, b, q, r);
        ASSERT_TRUE(r < b);
        ASSERT_TRUE(q * b + r == a);
        // Products of half-width words fit: MULMOD must agree with MUL then MOD.
        const uint256 x{next(), next(), 0, 0}, y{next(), next() >> 1, 0, 0};
        ASSERT_TRUE(zavevm::mulmod(x, y, b) == (x * y) % b);
        ASSERT_TRUE(zavevm::addmod(x, y, b) == (x + y) % b);
    }
}

TEST(EvmGas, ExpChargesPerExponentByte) {
    MemoryHost host;
    EXPECT_EQ(Exec(host, Asm("PUSH 0 PUSH 2 EXP STOP")).gas_used, 3 + 3 + 10);
    EXPECT_EQ(Exec(host, Asm("PUSH 0xff PUSH 2 EXP STOP")).gas_used, 3 + 3 + 10 + 50);
    EXPECT_EQ(Exec(host, Asm("PUSH 0x0100 PUSH 2 EXP STOP")).gas_used, 3 + 3 + 10 + 100);
    EXPECT_EQ(Exec(host, Asm("PUSH " + kMax + " PUSH 2 EXP STOP")).gas_used, 3 + 3 + 10 + 50 * 32);
}

TEST(EvmGas, MemoryExpansion) {
    MemoryHost host;
    // One word: 3 + 3 + 3 (MSTORE) + 3 (memory).
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 0 MSTORE STOP")).gas_used, 12);
    // 33 words: 3 * 33 + 33 * 33 / 512 = 101.
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 1024 MSTORE STOP")).gas_used, 9 + 101);
    // 2049 words: quadratic part 2049^2 / 512 = 8200.
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 65536 MSTORE STOP")).gas_used, 9 + 3 * 2049 + 8200);
    // Growing again charges only the difference; touching paid memory is free.
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 0 MSTORE PUSH 1 PUSH 32 MSTORE PUSH 0 MLOAD STOP")).gas_used,
              9 + 3 + 9 + 3 + 3 + 3);
    // MSTORE8 and MSIZE round up to whole words.
    const Outcome m = Exec(host, Asm("PUSH 1 PUSH 40 MSTORE8 MSIZE" + kReturnTop));
    EXPECT_EQ(evmc::hex(m.output), Hex64(64));
    // A zero-length range touches nothing, whatever its offset.
    EXPECT_EQ(Exec(host, Asm("PUSH 0 PUSH " + kMax + " KECCAK256 STOP")).gas_used, 3 + 3 + 30);
    // Offsets beyond what gas could ever pay end the run.
    for (const char* off : {"0x100000000", "0x10000000000000000"}) {
        const Outcome r = Exec(host, Asm(std::string("PUSH 1 PUSH ") + off + " MSTORE STOP"));
        EXPECT_EQ(r.status, EVMC_OUT_OF_GAS);
        EXPECT_EQ(r.gas_used, 1'000'000);
    }
}

TEST(EvmMemory, OneExecutionHoldsAtMost64MiB) {
    // Gas is plentiful; the frames of one execution still share 64 MiB.
    const int64_t gas = 100'000'000'000;
    MemoryHost host;
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 0x3ffffe0 MSTORE STOP"), {}, gas).status, EVMC_SUCCESS);
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 0x3ffffe1 MSTORE STOP"), {}, gas).status, EVMC_OUT_OF_GAS);
    // The caller holds 40 MiB: its callee cannot take 40 more, and the
    // caller goes on; the next execution has the whole budget again.
    const evmc::bytes code = Asm(
        "CALLDATASIZE :inner JUMPI PUSH 1 PUSH 0x27fffe0 MSTORE "
        "PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL" + kReturnTop +
        " @inner PUSH 1 PUSH 0x27fffe0 MSTORE STOP");
    for (int i = 0; i < 2; ++i) {
        const Outcome r = Exec(host, code, {}, gas);
        ASSERT_EQ(r.status, EVMC_SUCCESS);
        EXPECT_EQ(evmc::hex(r.output), Hex64(0));
        EXPECT_EQ(Exec(host, code, evmc::from_hex("01"), gas).status, EVMC_SUCCESS);
    }
}

TEST(EvmControl, JumpsOnlyToJumpdestOutsidePushData) {
    MemoryHost host;
    // Offset 4 holds 0x5b, but as data of the PUSH1 at offset 3.
    EXPECT_EQ(Exec(host, Asm("PUSH1 4 JUMP PUSH1 0x5b STOP")).status, EVMC_BAD_JUMP_DESTINATION);
    EXPECT_EQ(Exec(host, Asm("PUSH1 2 JUMP JUMPDEST STOP")).status, EVMC_BAD_JUMP_DESTINATION);
    EXPECT_EQ(Exec(host, Asm("PUSH1 4 JUMP STOP JUMPDEST STOP")).status, EVMC_SUCCESS);
    EXPECT_EQ(Exec(host, Asm("PUSH1 100 JUMP")).status, EVMC_BAD_JUMP_DESTINATION);
    EXPECT_EQ(Exec(host, Asm("PUSH " + kMax + " JUMP")).status, EVMC_BAD_JUMP_DESTINATION);
    EXPECT_EQ(Exec(host, Asm("PUSH1 1 PUSH1 100 JUMPI")).status, EVMC_BAD_JUMP_DESTINATION);
    // A false condition does not look at the destination.
    EXPECT_EQ(Exec(host, Asm("PUSH1 0 PUSH1 100 JUMPI STOP")).status, EVMC_SUCCESS);
    // Running off the end of the code stops; a PUSH cut short reads zeros.
    EXPECT_EQ(Exec(host, Asm("PUSH 1")).status, EVMC_SUCCESS);
    const Outcome cut = Exec(host, Asm("#61ff"));
    EXPECT_EQ(cut.status, EVMC_SUCCESS);
    EXPECT_EQ(cut.gas_used, 3);
}

TEST(EvmControl, StackLimitsAndBadOpcodesTakeAllGas) {
    MemoryHost host;
    std::string push1024, push1025;
    for (int i = 0; i < 1024; ++i) push1024 += "PC ";
    push1025 = push1024 + "PC";
    EXPECT_EQ(Exec(host, Asm(push1024 + " STOP")).status, EVMC_SUCCESS);
    EXPECT_EQ(Exec(host, Asm(push1024 + " DUP1")).status, EVMC_STACK_OVERFLOW);
    const Outcome over = Exec(host, Asm(push1025));
    EXPECT_EQ(over.status, EVMC_STACK_OVERFLOW);
    EXPECT_EQ(over.gas_used, 1'000'000);
    EXPECT_EQ(Exec(host, Asm("PUSH 1 ADD")).status, EVMC_STACK_UNDERFLOW);
    EXPECT_EQ(Exec(host, Asm("PUSH 1 SWAP1")).status, EVMC_STACK_UNDERFLOW);
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 1 SWAP1 STOP")).status, EVMC_SUCCESS);
    const Outcome undef = Exec(host, Asm("#0c"));
    EXPECT_EQ(undef.status, EVMC_UNDEFINED_INSTRUCTION);
    EXPECT_EQ(undef.gas_used, 1'000'000);
    const Outcome inv = Exec(host, Asm("INVALID"));
    EXPECT_EQ(inv.status, EVMC_INVALID_INSTRUCTION);
    EXPECT_EQ(inv.gas_used, 1'000'000);
}

TEST(EvmRevisions, OpcodesFollowTheRevision) {
    MemoryHost host;
    EXPECT_EQ(Exec(host, Asm("PUSH0 STOP"), {}, 100000, EVMC_PARIS).status, EVMC_UNDEFINED_INSTRUCTION);
    EXPECT_EQ(Exec(host, Asm("PUSH0 STOP"), {}, 100000, EVMC_SHANGHAI).status, EVMC_SUCCESS);
    for (const char* op : {"PUSH 1 TLOAD", "PUSH 1 PUSH 1 TSTORE", "PUSH 0 PUSH 0 PUSH 0 MCOPY", "PUSH 0 BLOBHASH",
                           "BLOBBASEFEE"}) {
        EXPECT_EQ(Exec(host, Asm(std::string(op) + " STOP"), {}, 100000, EVMC_SHANGHAI).status,
                  EVMC_UNDEFINED_INSTRUCTION)
            << op;
        EXPECT_EQ(Exec(host, Asm(std::string(op) + " STOP"), {}, 100000, EVMC_CANCUN).status, EVMC_SUCCESS) << op;
    }
    EXPECT_EQ(Exec(host, Asm("BASEFEE STOP"), {}, 100000, EVMC_LONDON).status, EVMC_SUCCESS);
    EXPECT_EQ(Exec(host, Asm("STOP"), {}, 100000, EVMC_BERLIN).status, EVMC_REJECTED);
    // Init code above 49152 bytes: allowed before Shanghai, out of gas after.
    const std::string big = "PUSH 49153 PUSH 0 PUSH 0 CREATE STOP";
    EXPECT_EQ(Exec(host, Asm(big), {}, 10'000'000, EVMC_PARIS).status, EVMC_SUCCESS);
    EXPECT_EQ(Exec(host, Asm(big), {}, 10'000'000, EVMC_SHANGHAI).status, EVMC_OUT_OF_GAS);
}

TEST(EvmContext, BlobOpcodesReadZeroAndContextComesFromHost) {
    MemoryHost host;
    host.tx_context.block_number = 1000;
    host.tx_context.chain_id = evmc::bytes32{77};
    host.tx_context.tx_origin = evmc::address{0xabc};
    EXPECT_EQ(evmc::hex(Exec(host, Asm("PUSH 0 BLOBHASH" + kReturnTop)).output), Hex64(0));
    EXPECT_EQ(evmc::hex(Exec(host, Asm("BLOBBASEFEE" + kReturnTop)).output), Hex64(0));
    EXPECT_EQ(evmc::hex(Exec(host, Asm("CHAINID" + kReturnTop)).output), Hex64(77));
    EXPECT_EQ(evmc::hex(Exec(host, Asm("ORIGIN" + kReturnTop)).output), Hex64(0xabc));
    EXPECT_EQ(evmc::hex(Exec(host, Asm("CALLER" + kReturnTop)).output), Hex64(0x5e4d));
    EXPECT_EQ(evmc::hex(Exec(host, Asm("ADDRESS" + kReturnTop)).output), Hex64(0xc0de));
    // Only the 256 most recent blocks have hashes.
    EXPECT_EQ(evmc::hex(Exec(host, Asm("PUSH 1000 BLOCKHASH" + kReturnTop)).output), Hex64(0));
    EXPECT_EQ(evmc::hex(Exec(host, Asm("PUSH 743 BLOCKHASH" + kReturnTop)).output), Hex64(0));
    EXPECT_EQ(evmc::hex(Exec(host, Asm("PUSH 744 BLOCKHASH" + kReturnTop)).output),
              evmc::hex(host.get_block_hash(744)));
    const evmc::bytes input = evmc::from_hex("0102030405");
    EXPECT_EQ(evmc::hex(Exec(host, Asm("PUSH 3 CALLDATALOAD" + kReturnTop), input).output),
              "0405" + std::string(60, '0'));
    EXPECT_EQ(evmc::hex(Exec(host, Asm("PUSH " + kMax + " CALLDATALOAD" + kReturnTop), input).output), Hex64(0));
    EXPECT_EQ(evmc::hex(Exec(host, Asm("PUSH 8 PUSH 2 PUSH 0 CALLDATACOPY PUSH 8 PUSH 0 RETURN"), input).output),
              "0304050000000000");
}

TEST(EvmGas, OutOfGasAtTheExactBoundary) {
    // 3 + 3 + cold slot 2100 + added slot 20000.
    const evmc::bytes code = Asm("PUSH 1 PUSH 0 SSTORE");
    {
        MemoryHost host;
        const Outcome ok = Exec(host, code, {}, 22106);
        EXPECT_EQ(ok.status, EVMC_SUCCESS);
        EXPECT_EQ(ok.gas_used, 22106);
        EXPECT_EQ(Word(host.storage_at(kContract, evmc::bytes32{0})), Hex64(1));
    }
    {
        MemoryHost host;
        const Outcome oog = Exec(host, code, {}, 22105);
        EXPECT_EQ(oog.status, EVMC_OUT_OF_GAS);
        EXPECT_EQ(oog.gas_used, 22105);
    }
    // A write never runs on 2300 gas or less, whatever it would cost.
    MemoryHost host;
    EXPECT_EQ(Exec(host, Asm("PUSH 0 PUSH 0 SSTORE"), {}, 2306).status, EVMC_OUT_OF_GAS);
    EXPECT_EQ(Exec(host, Asm("PUSH 0 PUSH 0 SSTORE"), {}, 2307 + 2100).status, EVMC_SUCCESS);
    // MSTORE needs 3 + 3 for the first word.
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 0 MSTORE"), {}, 12).status, EVMC_SUCCESS);
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 0 MSTORE"), {}, 11).status, EVMC_OUT_OF_GAS);
}

// A host whose writes always report one chosen status.
class FixedStatusHost : public MemoryHost {
public:
    evmc_storage_status status = EVMC_STORAGE_UNCHANGED;
    evmc_storage_status set_storage(const evmc::address& a, const evmc::bytes32& k,
                                    const evmc::bytes32& v) noexcept override {
        MemoryHost::set_storage(a, k, v);
        return status;
    }
};

TEST(EvmGas, SstoreIsChargedByTheStatusTheHostReports) {
    const std::pair<evmc_storage_status, int64_t> prices[] = {
        {EVMC_STORAGE_UNCHANGED, 100},     {EVMC_STORAGE_MODIFIED, 2900}, {EVMC_STORAGE_MODIFIED_AGAIN, 100},
        {EVMC_STORAGE_ADDED, 20000},       {EVMC_STORAGE_DELETED, 2900},
    };
    for (const auto& [status, price] : prices) {
        FixedStatusHost host;
        host.status = status;
        EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 0 SSTORE")).gas_used, 6 + 2100 + price) << status;
        // Warm slot: no access surcharge.
        EXPECT_EQ(Exec(host, Asm("PUSH 0 SLOAD PUSH 1 PUSH 0 SSTORE")).gas_used, 3 + 2100 + 6 + price) << status;
    }
}

TEST(EvmGas, StorageAccountingOfTheMemoryHost) {
    struct Case {
        uint64_t original;
        std::string program;
        int64_t gas;
    };
    // Prices of EIP-2200 as revised by EIP-2929/3529, slot cold at first use.
    const Case cases[] = {
        {0, "PUSH 0 PUSH 0 SSTORE", 6 + 2100 + 100},
        {0, "PUSH 1 PUSH 0 SSTORE", 6 + 2100 + 20000},
        {1, "PUSH 2 PUSH 0 SSTORE", 6 + 2100 + 2900},
        {1, "PUSH 0 PUSH 0 SSTORE", 6 + 2100 + 2900},
        {1, "PUSH 2 PUSH 0 SSTORE PUSH 3 PUSH 0 SSTORE", 12 + 2100 + 2900 + 100},
        {0, "PUSH 0 SLOAD PUSH 0 SLOAD POP POP", 6 + 2100 + 100 + 4},
    };
    for (const auto& c : cases) {
        MemoryHost host;
        if (c.original) host.accounts[kContract].storage[evmc::bytes32{0}].current = evmc::bytes32{c.original};
        EXPECT_EQ(Exec(host, Asm(c.program)).gas_used, c.gas) << c.program;
    }
}

TEST(EvmData, ReturnAndRevertData) {
    MemoryHost host;
    const Outcome ret = Exec(host, Asm("PUSH 0xaabb PUSH 0 MSTORE PUSH 2 PUSH 30 RETURN"));
    EXPECT_EQ(ret.status, EVMC_SUCCESS);
    EXPECT_EQ(evmc::hex(ret.output), "aabb");
    const Outcome rev = Exec(host, Asm("PUSH 0xaabb PUSH 0 MSTORE PUSH 2 PUSH 30 REVERT"));
    EXPECT_EQ(rev.status, EVMC_REVERT);
    EXPECT_EQ(evmc::hex(rev.output), "aabb");
    EXPECT_EQ(rev.gas_used, 3 + 3 + 3 + 3 + 3 + 3);  // gas left is kept on revert
    // Failures other than revert give no output and no gas back.
    const Outcome bad = Exec(host, Asm("PUSH 1 PUSH 0 MSTORE INVALID"));
    EXPECT_TRUE(bad.output.empty());
}

TEST(EvmData, Keccak256) {
    MemoryHost host;
    EXPECT_EQ(evmc::hex(Exec(host, Asm("PUSH 0 PUSH 0 KECCAK256" + kReturnTop)).output),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    const Outcome z = Exec(host, Asm("PUSH 32 PUSH 0 KECCAK256" + kReturnTop));
    EXPECT_EQ(evmc::hex(z.output), "290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563");
    // "abc" stored at the end of the first word.
    EXPECT_EQ(evmc::hex(Exec(host, Asm("PUSH 0x616263 PUSH 0 MSTORE PUSH 3 PUSH 29 KECCAK256" + kReturnTop)).output),
              "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
    // 30 + 6 per word + memory: 3 + 3 + 30 + 6 + 3.
    EXPECT_EQ(Exec(host, Asm("PUSH 32 PUSH 0 KECCAK256 STOP")).gas_used, 45);
    EXPECT_EQ(Exec(host, Asm("PUSH 33 PUSH 0 KECCAK256 STOP")).gas_used, 3 + 3 + 30 + 12 + 6);
}

TEST(EvmHost, LogsGoToTheHost) {
    for (int n = 0; n <= 4; ++n) {
        MemoryHost host;
        std::string program = "PUSH 0x11223344 PUSH 0 MSTORE";
        for (int t = n; t >= 1; --t) program += " PUSH " + std::to_string(t);
        program += " PUSH 4 PUSH 28 LOG" + std::to_string(n) + " STOP";
        const Outcome r = Exec(host, Asm(program));
        ASSERT_EQ(r.status, EVMC_SUCCESS);
        EXPECT_EQ(r.gas_used, 6 + 6 + 3 * n + 6 + 375 * (n + 1) + 8 * 4);
        ASSERT_EQ(host.logs.size(), 1u);
        EXPECT_EQ(host.logs[0].creator, kContract);
        EXPECT_EQ(evmc::hex(host.logs[0].data), "11223344");
        ASSERT_EQ(host.logs[0].topics.size(), static_cast<size_t>(n));
        for (int t = 0; t < n; ++t) EXPECT_EQ(host.logs[0].topics[t], evmc::bytes32{static_cast<uint64_t>(t + 1)});
    }
}

TEST(EvmHost, StaticModeForbidsStateChanges) {
    const char* writes[] = {
        "PUSH 1 PUSH 0 SSTORE",
        "PUSH 1 PUSH 0 TSTORE",
        "PUSH 0 PUSH 0 LOG0",
        "PUSH 0 PUSH 0 PUSH 0 CREATE",
        "PUSH 0 PUSH 0 PUSH 0 PUSH 0 CREATE2",
        "PUSH 1 SELFDESTRUCT",
        "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 1 PUSH 0x1234 PUSH 10000 CALL",
    };
    for (const char* w : writes) {
        MemoryHost host;
        const Outcome r = Exec(host, Asm(std::string(w) + " STOP"), {}, 100000, EVMC_CANCUN, EVMC_STATIC);
        EXPECT_EQ(r.status, EVMC_STATIC_MODE_VIOLATION) << w;
        EXPECT_EQ(r.gas_used, 100000) << w;
    }
    MemoryHost host;
    // Reading and calls without value stay allowed.
    EXPECT_EQ(Exec(host, Asm("PUSH 0 SLOAD PUSH 0 TLOAD PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0x1234 PUSH 10000 "
                             "CALL STOP"),
                   {}, 100000, EVMC_CANCUN, EVMC_STATIC)
                  .status,
              EVMC_SUCCESS);
    // STATICCALL passes the flag down: the callee's write fails, the caller goes on.
    const evmc::address writer{0xaaaa};
    host.accounts[writer].code = Asm("PUSH 1 PUSH 0 SSTORE STOP");
    const Outcome r = Exec(host, Asm("PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0xaaaa PUSH 50000 STATICCALL" + kReturnTop));
    EXPECT_EQ(r.status, EVMC_SUCCESS);
    EXPECT_EQ(evmc::hex(r.output), Hex64(0));
    EXPECT_EQ(host.nested_calls.back().flags & EVMC_STATIC, static_cast<uint32_t>(EVMC_STATIC));
    EXPECT_EQ(Word(host.storage_at(writer, evmc::bytes32{0})), Hex64(0));
}

TEST(EvmHost, NestedCallGetsAtMost63Of64) {
    MemoryHost host;
    const evmc::address callee{0xbbbb};
    host.accounts[callee].code = Asm("GAS" + kReturnTop);
    // Before CALL: 5 x PUSH1 + PUSH2 + GAS = 20, output memory 3, CALL 100 + cold 2500.
    const Outcome r = Exec(host, Asm("PUSH 32 PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0xbbbb GAS CALL POP PUSH 32 PUSH 0 RETURN"),
                           {}, 100000);
    ASSERT_EQ(r.status, EVMC_SUCCESS);
    const int64_t available = 100000 - 23 - 2600;
    ASSERT_EQ(host.nested_calls.size(), 1u);
    EXPECT_EQ(host.nested_calls[0].gas, available - available / 64);
    EXPECT_EQ(host.nested_calls[0].depth, 1);
    // The callee saw its gas minus 2 for GAS; it used 2 + 3 + 3 + 3 + 3 + 3 (PUSH, MSTORE, memory, PUSHes).
    EXPECT_EQ(evmc::hex(r.output), Hex64(static_cast<uint64_t>(available - available / 64 - 2)));
    // A smaller request is passed as asked; value adds the 2300 stipend.
    MemoryHost h2;
    h2.accounts[kContract].balance = evmc::bytes32{10};
    h2.accounts[callee].code = Asm("STOP");
    const Outcome v = Exec(h2, Asm("PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0xbbbb PUSH 5000 CALL STOP PUSH 0 PUSH 0 "
                                   "PUSH 0 PUSH 0 PUSH 1 PUSH 0xbbbb PUSH 5000 CALL STOP"));
    ASSERT_EQ(v.status, EVMC_SUCCESS);
    EXPECT_EQ(h2.nested_calls[0].gas, 5000);
    MemoryHost h3;
    h3.accounts[kContract].balance = evmc::bytes32{10};
    h3.accounts[callee].code = Asm("STOP");
    const Outcome v2 = Exec(h3, Asm("PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 1 PUSH 0xbbbb PUSH 5000 CALL STOP"));
    ASSERT_EQ(v2.status, EVMC_SUCCESS);
    EXPECT_EQ(h3.nested_calls[0].gas, 5000 + 2300);
    // 7 pushes + 100 + cold 2500 + value 9000; the stipend, unused, comes back to the caller.
    EXPECT_EQ(v2.gas_used, 21 + 100 + 2500 + 9000 - 2300);
    EXPECT_EQ(Word(h3.accounts[callee].balance), Hex64(1));
}

TEST(EvmHost, CallDepthStopsAt1024) {
    MemoryHost host;
    // Counts its frames in slot 0, then calls itself with all the gas it may pass.
    const evmc::bytes code = Asm(
        "PUSH 0 SLOAD PUSH 1 ADD PUSH 0 SSTORE "
        "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 ADDRESS GAS CALL STOP");
    std::thread t([&] {
        const Outcome r = Exec(host, code, {}, 400'000'000'000);
        EXPECT_EQ(r.status, EVMC_SUCCESS);
    });
    t.join();
    EXPECT_EQ(Word(host.storage_at(kContract, evmc::bytes32{0})), Hex64(1025));
}

TEST(EvmHost, CreateAndCreate2GoThroughTheHost) {
    // Fixed vectors of the two address rules.
    EXPECT_EQ(zavevm::create_address(0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0_address, 0),
              0xcd234a471b72ba2f1ccf0a70fcaba648a5eecd8d_address);
    EXPECT_EQ(zavevm::create_address(0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0_address, 1),
              0x343c43a37d37dff08ae8c4a11544c718abb4fcf8_address);
    const uint8_t zero = 0;
    EXPECT_EQ(zavevm::create2_address(evmc::address{}, evmc::bytes32{}, &zero, 1),
              0x4d1a2e2bb4f88f0250f26ffff098b0b30b26bf38_address);
    EXPECT_EQ(zavevm::create2_address(0xdeadbeef00000000000000000000000000000000_address,
                                      0x000000000000000000000000feed000000000000000000000000000000000000_bytes32,
                                      &zero, 1),
              0xd04116cdd17bebe565eb2422f2497e06cc1c9833_address);

    // Init code that deploys the 2-byte runtime 0x60ff: PUSH2 0x60ff PUSH 0 MSTORE PUSH 2 PUSH 30 RETURN.
    const evmc::bytes init = Asm("PUSH2 0x60ff PUSH 0 MSTORE PUSH 2 PUSH 30 RETURN");
    ASSERT_LE(init.size(), 32u);
    evmc::bytes32 word{};
    std::memcpy(word.bytes, init.data(), init.size());
    const std::string store = "PUSH32 0x" + evmc::hex(word) + " PUSH 0 MSTORE ";
    const std::string n = std::to_string(init.size());
    for (bool two : {false, true}) {
        MemoryHost host;
        host.accounts[kContract].nonce = 5;
        const std::string create = two ? "PUSH 0x42 PUSH " + n + " PUSH 0 PUSH 0 CREATE2" : "PUSH " + n + " PUSH 0 PUSH 0 CREATE";
        const Outcome r = Exec(host, Asm(store + create + kReturnTop));
        ASSERT_EQ(r.status, EVMC_SUCCESS);
        const evmc::address expected =
            two ? zavevm::create2_address(kContract, evmc::bytes32{0x42}, init.data(), init.size())
                : zavevm::create_address(kContract, 5);
        EXPECT_EQ(evmc::hex(r.output), "000000000000000000000000" + evmc::hex(expected));
        EXPECT_EQ(evmc::hex(host.accounts[expected].code), "60ff");
        ASSERT_EQ(host.nested_calls.size(), 1u);
        EXPECT_EQ(host.nested_calls[0].kind, two ? EVMC_CREATE2 : EVMC_CREATE);
    }
    // A reverting constructor: address 0, its revert data readable.
    MemoryHost host;
    const evmc::bytes bad = Asm("PUSH 0xee PUSH 0 MSTORE PUSH 1 PUSH 31 REVERT");
    std::memset(word.bytes, 0, 32);
    std::memcpy(word.bytes, bad.data(), bad.size());
    const Outcome r = Exec(host, Asm("PUSH32 0x" + evmc::hex(word) + " PUSH 0 MSTORE PUSH " +
                                     std::to_string(bad.size()) +
                                     " PUSH 0 PUSH 0 CREATE PUSH 0 MSTORE RETURNDATASIZE PUSH 0 PUSH 32 "
                                     "RETURNDATACOPY PUSH 33 PUSH 0 RETURN"));
    ASSERT_EQ(r.status, EVMC_SUCCESS);
    EXPECT_EQ(evmc::hex(r.output), Hex64(0) + "ee");
}

TEST(EvmHost, SelfdestructChargesColdAndNewBeneficiaries) {
    MemoryHost host;
    // Nothing to pass on: 3 + 5000 + cold 2600.
    EXPECT_EQ(Exec(host, Asm("PUSH 0x1234 SELFDESTRUCT")).gas_used, 7603);
    ASSERT_EQ(host.selfdestructs.size(), 1u);
    EXPECT_EQ(host.selfdestructs[0].first, kContract);
    EXPECT_EQ(host.selfdestructs[0].second, evmc::address{0x1234});
    // A balance sent to an account that does not exist yet costs 25000 more.
    MemoryHost rich;
    rich.accounts[kContract].balance = evmc::bytes32{5};
    const Outcome r = Exec(rich, Asm("PUSH 0x1234 SELFDESTRUCT PUSH 1 PUSH 1 SSTORE"));
    EXPECT_EQ(r.status, EVMC_SUCCESS);
    EXPECT_EQ(r.gas_used, 7603 + 25000);
    EXPECT_EQ(rich.accounts[evmc::address{0x1234}].balance, evmc::bytes32{5});
    EXPECT_TRUE(evmc::is_zero(rich.storage_at(kContract, evmc::bytes32{1})));  // nothing runs after it
}

TEST(EvmHost, SelfdestructRemovesOnlyAccountsMadeInTheSameTransaction) {
    const evmc::address heir{0x1234};
    // A contract of an earlier transaction hands its balance on and stays.
    MemoryHost host;
    host.accounts[kContract].balance = evmc::bytes32{7};
    host.accounts[kContract].storage[evmc::bytes32{1}].current = evmc::bytes32{1};
    ASSERT_EQ(Exec(host, Asm("PUSH 0x1234 SELFDESTRUCT")).status, EVMC_SUCCESS);
    ASSERT_EQ(host.accounts.count(kContract), 1u);
    EXPECT_FALSE(host.accounts[kContract].code.empty());
    EXPECT_EQ(host.storage_at(kContract, evmc::bytes32{1}), evmc::bytes32{1});
    EXPECT_EQ(host.get_balance(heir), evmc::bytes32{7});
    // One made in this transaction (with 4 of value) is gone at its end; when
    // it names itself as beneficiary its balance is gone with it.
    for (const bool to_self : {false, true}) {
        MemoryHost h;
        h.accounts[kContract].balance = evmc::bytes32{10};
        const evmc::bytes init = Asm(to_self ? "ADDRESS SELFDESTRUCT" : "PUSH 0x1234 SELFDESTRUCT");
        evmc::bytes32 word{};
        std::memcpy(word.bytes, init.data(), init.size());
        const Outcome r = Exec(h, Asm("PUSH32 0x" + evmc::hex(word) + " PUSH 0 MSTORE PUSH " +
                                      std::to_string(init.size()) + " PUSH 0 PUSH 4 CREATE" + kReturnTop));
        ASSERT_EQ(r.status, EVMC_SUCCESS);
        const evmc::address child = zavevm::create_address(kContract, 0);
        EXPECT_EQ(evmc::hex(r.output), "000000000000000000000000" + evmc::hex(child));
        EXPECT_EQ(h.accounts.count(child), 0u) << to_self;
        EXPECT_EQ(h.get_balance(heir), evmc::bytes32{to_self ? 0u : 4u});
        EXPECT_EQ(h.get_balance(kContract), evmc::bytes32{6});
    }
}

TEST(EvmData, ReturnDataCopyPastTheEndFails) {
    MemoryHost host;
    host.accounts[evmc::address{0xbbbb}].code = Asm("PUSH 4 PUSH 0 RETURN");
    const std::string call = "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0xbbbb GAS STATICCALL POP ";
    EXPECT_EQ(Exec(host, Asm(call + "PUSH 4 PUSH 0 PUSH 0 RETURNDATACOPY STOP")).status, EVMC_SUCCESS);
    EXPECT_EQ(Exec(host, Asm(call + "PUSH 5 PUSH 0 PUSH 0 RETURNDATACOPY STOP")).status, EVMC_INVALID_MEMORY_ACCESS);
    EXPECT_EQ(Exec(host, Asm(call + "PUSH 1 PUSH 4 PUSH 0 RETURNDATACOPY STOP")).status, EVMC_INVALID_MEMORY_ACCESS);
    EXPECT_EQ(Exec(host, Asm(call + "PUSH 0 PUSH 4 PUSH 0 RETURNDATACOPY STOP")).status, EVMC_SUCCESS);
}

TEST(EvmTransient, SharedAcrossNestedCallsRevertedWithFramesDroppedAtTheEnd) {
    // Without input: TSTORE(1, 42), call self with input 1 (reads) and with
    // input 2 (writes 7, then reverts); return what the reader saw and what
    // slot 1 holds afterwards. With input 1: return TLOAD(1). Input 2: write
    // and revert.
    const evmc::bytes code = Asm(
        "CALLDATASIZE :main JUMPI "
        "PUSH 42 PUSH 1 TSTORE "
        "PUSH 1 PUSH 0 MSTORE8 "
        "PUSH 32 PUSH 32 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL POP "
        "PUSH 2 PUSH 0 MSTORE8 "
        "PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL POP "
        "PUSH 1 TLOAD PUSH 64 MSTORE "
        "PUSH 64 PUSH 32 RETURN "
        "@main PUSH 0 CALLDATALOAD PUSH 248 SHR PUSH 2 EQ :writer JUMPI "
        "PUSH 1 TLOAD PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN "
        "@writer PUSH 7 PUSH 1 TSTORE PUSH 0 PUSH 0 REVERT");
    MemoryHost host;
    const Outcome r = Exec(host, code);
    ASSERT_EQ(r.status, EVMC_SUCCESS);
    EXPECT_EQ(evmc::hex(r.output), Hex64(42) + Hex64(42));
    // A new execution starts from empty transient storage.
    const Outcome again = Exec(host, code, evmc::from_hex("01"));
    EXPECT_EQ(evmc::hex(again.output), Hex64(0));
    // TLOAD and TSTORE cost 100 each.
    EXPECT_EQ(Exec(host, Asm("PUSH 1 PUSH 1 TSTORE PUSH 1 TLOAD STOP")).gas_used, 9 + 200);
}

TEST(EvmMemory, McopyHandlesOverlapAndCharges) {
    MemoryHost host;
    const Outcome r = Exec(host, Asm("PUSH 0x0102030405 PUSH 0 MSTORE PUSH 5 PUSH 27 PUSH 29 MCOPY PUSH 32 PUSH 0 RETURN"));
    ASSERT_EQ(r.status, EVMC_SUCCESS);
    EXPECT_EQ(evmc::hex(r.output).substr(54), "0102010203");  // 34 bytes written, copy as if through a buffer
    // 3 + 3 per word + expansion to 64 bytes.
    EXPECT_EQ(Exec(host, Asm("PUSH 32 PUSH 0 PUSH 32 MCOPY STOP")).gas_used, 9 + 3 + 3 + 6);
    EXPECT_EQ(Exec(host, Asm("PUSH 0 PUSH " + kMax + " PUSH " + kMax + " MCOPY STOP")).gas_used, 9 + 3);
}

// The engine looks for a cancellation before every jump, call and bulk
// operation, so a run stops within one such step: milliseconds. A stopped
// run tells itself from one that went on to its end (never, or 20000
// hashes of 1 MiB) by its status; how promptly it stops on a loaded machine
// decides nothing.

TEST(EvmCancel, CancelStopsRunsNestedOnesIncluded) {
    for (bool nested : {false, true}) {
        MemoryHost host;
        host.accounts[evmc::address{0xbbbb}].code = Asm("@loop :loop JUMP");
        const evmc::bytes code =
            nested ? Asm("PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0xbbbb GAS STATICCALL @l :l JUMP") : Asm("@loop :loop JUMP");
        auto run = std::async(std::launch::async, [&] { return Exec(host, code, {}, int64_t{1} << 60); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        host.cancel();
        ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(run.get().status, EVMC_INTERNAL_ERROR);
        // A cancelled host runs nothing more.
        EXPECT_EQ(Exec(host, Asm("STOP")).status, EVMC_INTERNAL_ERROR);
    }
}

TEST(EvmCancel, CancelStopsStraightLineBulkWork) {
    // No jumps at all: 20000 hashes of 1 MiB each, far longer than the wait
    // below, each one short enough that a stop between two is prompt.
    std::string program;
    for (int i = 0; i < 20000; ++i) program += "PUSH 0x100000 PUSH 0 KECCAK256 POP ";
    MemoryHost host;
    const evmc::bytes code = Asm(program);
    auto run = std::async(std::launch::async, [&] { return Exec(host, code, {}, int64_t{1} << 60); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host.cancel();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.get().status, EVMC_INTERNAL_ERROR);
}

// A gas budget stops an execution as soon as its frames together have used
// more, and never one that ends within it: a run that costs c passes with
// budget c, and is stopped with c - 1, the stipend of a call with value and
// nested frames included.
TEST(EvmBudget, StopsOnlyAnExecutionThatPassesItsBudget) {
    const evmc::address callee{0xca11};
    struct Case {
        const char* what;
        std::string program;
    };
    const Case cases[] = {
        {"a loop", "PUSH 300 @l PUSH 1 SWAP1 SUB DUP1 :l JUMPI STOP"},
        {"calls with value, their stipend unused",
         "PUSH 20 @l PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 1 PUSH 0xca11 PUSH 0 CALL POP PUSH 1 SWAP1 SUB DUP1 :l JUMPI STOP"},
        {"nested frames doing work",
         "PUSH 5 @l PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 PUSH 0xca11 GAS CALL POP PUSH 1 SWAP1 SUB DUP1 :l JUMPI STOP"},
        {"a creation", "PUSH 0x600a600c60003960006000f3 PUSH 0 MSTORE PUSH 12 PUSH 20 PUSH 0 CREATE POP STOP"},
    };
    const evmc::bytes callee_code = Asm("PUSH 50 @l PUSH 1 SWAP1 SUB DUP1 :l JUMPI STOP");
    auto run = [&](const std::string& program, int64_t budget, bool& stopped) {
        MemoryHost host;
        host.accounts[kContract].balance = evmc::bytes32{1000};
        host.accounts[callee].code = callee_code;
        host.set_gas_budget(budget);
        const Outcome o = Exec(host, Asm(program), {}, 10'000'000);
        stopped = host.stopped();
        return o;
    };
    for (const Case& c : cases) {
        bool stopped = false;
        const Outcome free = run(c.program, -1, stopped);
        ASSERT_EQ(free.status, EVMC_SUCCESS) << c.what;
        EXPECT_FALSE(stopped) << c.what;
        const Outcome exact = run(c.program, free.gas_used, stopped);
        EXPECT_EQ(exact.status, EVMC_SUCCESS) << c.what;
        EXPECT_EQ(exact.gas_used, free.gas_used) << c.what;
        EXPECT_FALSE(stopped) << c.what;
        const Outcome over = run(c.program, free.gas_used - 1, stopped);
        EXPECT_NE(over.status, EVMC_SUCCESS) << c.what;
        EXPECT_TRUE(stopped) << c.what;
    }
}

// Stopped, an execution has failed by the rules; cancelled, the machine
// could not finish it. Either ends every frame and runs nothing more.
TEST(EvmHalt, StopAndCancelEndEveryFrame) {
    MemoryHost stopped_host;
    stopped_host.stop();
    EXPECT_EQ(Exec(stopped_host, Asm("STOP")).status, EVMC_OUT_OF_GAS);
    EXPECT_FALSE(stopped_host.cancelled());
    MemoryHost cancelled_host;
    cancelled_host.cancel();
    EXPECT_EQ(Exec(cancelled_host, Asm("STOP")).status, EVMC_INTERNAL_ERROR);
    EXPECT_FALSE(cancelled_host.stopped());
}

// Transient storage counts against what an execution may hold: past the
// cap a TSTORE fails as one that cannot be paid, and all of it is given
// back when the execution ends, with the memory and return data of its
// frames.
TEST(EvmMemory, TransientStorageAndFramesCountAgainstTheCap) {
    MemoryHost host;
    host.accounts[evmc::address{0xca11}].code = Asm("PUSH 1 PUSH 2 TSTORE PUSH 200 PUSH 0 RETURN");
    const std::string program =
        "PUSH 0 @l DUP1 DUP1 TSTORE PUSH 1 ADD DUP1 PUSH 40 GT :l JUMPI POP "
        "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0xca11 GAS STATICCALL POP "
        "PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 PUSH 0xca11 GAS CALL POP STOP";
    EXPECT_EQ(Exec(host, Asm(program)).status, EVMC_SUCCESS);
    EXPECT_EQ(host.held(), 0u);
    // 40 new slots take 40 * 224 bytes: with less room the run fails.
    ASSERT_TRUE(host.hold(evmc::Host::kMemoryCap - 40 * 224 + 1));
    const uint64_t before = host.held();
    EXPECT_EQ(Exec(host, Asm(program)).status, EVMC_OUT_OF_GAS);
    EXPECT_EQ(host.held(), before);
    host.release(before);
    EXPECT_EQ(Exec(host, Asm(program)).status, EVMC_SUCCESS);
}

TEST(EvmKit, FactoryHexAndResults) {
    evmc::VM vm{evmc_create_evmone()};
    ASSERT_TRUE(vm);
    EXPECT_TRUE(vm.is_abi_compatible());
    EXPECT_EQ(vm.abi_version(), 10);
    EXPECT_EQ(evmc::hex(evmc::from_hex("0x0A ff\n10")), "0aff10");
    EXPECT_TRUE(evmc::from_hex("").empty());
    EXPECT_THROW(evmc::from_hex("abc"), evmc::hex_error);
    EXPECT_THROW(evmc::from_hex("zz"), evmc::hex_error);
    const std::string text = "00000000000000000000000000000000000000000000000000000000000000ff";
    EXPECT_EQ(evmc::literals::internal::from_hex<evmc::bytes32>(text.c_str()), evmc::bytes32{0xff});
    const uint8_t out[] = {1, 2, 3};
    evmc::result a(EVMC_REVERT, 7, out, 3);
    evmc::result b = a;  // copies own their bytes
    a = evmc::result(EVMC_SUCCESS, 0);
    EXPECT_EQ(b.status_code, EVMC_REVERT);
    EXPECT_EQ(evmc::hex(evmc::bytes_view(b.output_data, b.output_size)), "010203");
    // Malformed requests are refused, not run.
    MemoryHost host;
    evmc_message msg{};
    msg.gas = -1;
    EXPECT_EQ(vm.execute(host, EVMC_CANCUN, msg, nullptr, 0).status_code, EVMC_ARGUMENT_OUT_OF_RANGE);
    msg.gas = 100;
    EXPECT_EQ(vm.execute(host, EVMC_CANCUN, msg, nullptr, 5).status_code, EVMC_ARGUMENT_OUT_OF_RANGE);
    msg.input_size = 3;
    EXPECT_EQ(vm.execute(host, EVMC_CANCUN, msg, out, 1).status_code, EVMC_ARGUMENT_OUT_OF_RANGE);
    msg.input_size = 0;
    EXPECT_EQ(vm.execute(host, EVMC_CANCUN, msg, nullptr, 0).status_code, EVMC_SUCCESS);
    const evmc::result zero, zero_copy = zero;
    EXPECT_EQ(zero_copy.status_code, EVMC_SUCCESS);
    EXPECT_EQ(zero_copy.gas_left, 0);
    EXPECT_EQ(zero_copy.output_size, 0u);
    evmc_result raw{};
    raw.status_code = EVMC_FAILURE;
    const evmc::result c{raw};
    EXPECT_EQ(c.output_size, 0u);
}

}  // namespace
