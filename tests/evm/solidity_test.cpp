// Real contracts (tests/evm/fixtures/contracts.sol, compiled by solc) deployed
// and called through the in-memory host.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "evm/interpreter.h"
#include "evm_run.h"
#include "utils/accounts/keccak.h"

using zavevm::MemoryHost;

namespace {

// Fixtures hold hex text, decoded here into raw creation code. Callers append ABI-encoded
// constructor arguments to the result, because solc's creation code reads them from its own tail.
evmc::bytes LoadBin(const std::string& name) {
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/tests/evm/fixtures/" + name + ".bin");
    std::stringstream ss;
    ss << in.rdbuf();
    return evmc::from_hex(ss.str());
}

// The ABI function selector is the first four bytes of the signature's Keccak-256 hash. The
// signature must be canonical, with no spaces or parameter names and with full type names such as
// uint256, or the hash picks no matching function.
evmc::bytes Selector(const std::string& signature) {
    const auto d = Keccak256(signature);
    return evmc::bytes(d.data(), 4);
}

// The W overloads build 32-byte big-endian ABI words, so calldata can be put together with +.
// W(300) is thirty zero bytes followed by 01 2c.
evmc::bytes W(uint64_t v) { return evmc::bytes(evmc::bytes32{v}.bytes, 32); }
evmc::bytes W(const evmc::address& a) {
    evmc::bytes w(12, 0);
    return w + evmc::bytes(a.bytes, 20);
}
evmc::bytes W(const evmc::bytes32& b) { return evmc::bytes(b.bytes, 32); }

evmc::bytes32 Keccak(const evmc::bytes& data) {
    const auto d = Keccak256(data.data(), data.size());
    evmc::bytes32 r;
    std::memcpy(r.bytes, d.data(), 32);
    return r;
}

// Reverses W(address) by skipping the 12 padding bytes. Output shorter than one word yields the
// zero address.
evmc::address AddressWord(const evmc::bytes& out) {
    evmc::address a;
    if (out.size() >= 32) std::memcpy(a.bytes, out.data() + 12, 20);
    return a;
}

// Folds the last eight bytes in big-endian order, so a word ending in 01 2c gives 1 * 256 + 44 =
// 300. Higher bytes are ignored. Below eight bytes the start index wraps past size(), the loop
// never runs and the result is 0.
uint64_t Low64(const evmc::bytes& word) {
    uint64_t v = 0;
    for (size_t i = word.size() - 8; i < word.size(); ++i) v = (v << 8) | word[i];
    return v;
}

constexpr int64_t kGas = 10'000'000;

// One host serves every call made through a Chain, so storage, nonces and logs carry over from
// step to step and the order of calls in a test matters. Each test builds its own Chain to start
// fresh.
struct Chain {
    MemoryHost host;

    evmc::address Deploy(const evmc::bytes& code) {
        evmc_message msg{};
        msg.kind = EVMC_CREATE;
        msg.gas = kGas;
        msg.sender = kSender;
        // The message only borrows this pointer, so code has to stay alive until transact returns.
        msg.input_data = code.data();
        msg.input_size = code.size();
        const evmc::result r = host.transact(msg);
        // EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions
        // returning void.
        EXPECT_EQ(r.status_code, EVMC_SUCCESS);
        return r.create_address;
    }

    evmc::result Call(const evmc::address& to, const evmc::bytes& data) {
        return host.transact(CallMessage(to, data, kGas));
    }

    evmc::bytes Output(const evmc::address& to, const evmc::bytes& data) {
        const evmc::result r = Call(to, data);
        EXPECT_EQ(r.status_code, EVMC_SUCCESS);
        // Copies the bytes out before r releases its buffer. With a null output_data, data.data()
        // merely stands in as a pointer for a zero-length copy.
        return evmc::bytes(r.output_data ? r.output_data : data.data(), r.output_size);
    }
};

TEST(EvmSolidity, TokenBalancesEventsAndRevertReason) {
    Chain c;
    const evmc::address token = c.Deploy(LoadBin("Token") + W(1000));
    EXPECT_EQ(token, zavevm::create_address(kSender, 0));

    // An event's first topic is the full 32-byte hash of its signature, not a four-byte selector;
    // 33 is the length of that string.
    const evmc::bytes32 transfer_topic = Keccak(evmc::bytes(
        reinterpret_cast<const uint8_t*>("Transfer(address,address,uint256)"), 33));
    ASSERT_EQ(c.host.logs.size(), 1u);
    EXPECT_EQ(c.host.logs[0].topics[0], transfer_topic);
    // The zero sender topic marks the constructor's initial supply as a mint.
    EXPECT_EQ(c.host.logs[0].topics[1], evmc::bytes32{});
    EXPECT_EQ(c.host.logs[0].topics[2], evmc::bytes32{0x5e4d});  // kSender as a word
    EXPECT_EQ(Low64(c.host.logs[0].data), 1000u);

    // balanceOf lives at keccak(holder . slot 0); totalSupply in slot 1.
    EXPECT_EQ(c.host.storage_at(token, Keccak(W(kSender) + W(0))), evmc::bytes32{1000});
    EXPECT_EQ(c.host.storage_at(token, evmc::bytes32{1}), evmc::bytes32{1000});

    const evmc::address bob{0xb0b};
    EXPECT_EQ(Low64(c.Output(token, Selector("transfer(address,uint256)") + W(bob) + W(300))), 1u);
    EXPECT_EQ(Low64(c.Output(token, Selector("balanceOf(address)") + W(kSender))), 700u);
    EXPECT_EQ(Low64(c.Output(token, Selector("balanceOf(address)") + W(bob))), 300u);
    ASSERT_EQ(c.host.logs.size(), 2u);
    EXPECT_EQ(Low64(c.host.logs[1].data), 300u);

    // Too much: reverts with Error("insufficient balance") and changes nothing.
    const evmc::result r = c.Call(token, Selector("transfer(address,uint256)") + W(bob) + W(10000));
    ASSERT_EQ(r.status_code, EVMC_REVERT);
    // A revert hands back unused gas, whereas other EVM failures consume all of it.
    EXPECT_GT(r.gas_left, 0);
    const std::string out(reinterpret_cast<const char*>(r.output_data), r.output_size);
    // 08c379a0 is the selector of Error(string), which Solidity puts before an encoded revert
    // reason.
    EXPECT_EQ(evmc::hex(evmc::bytes(r.output_data, 4)), "08c379a0");
    EXPECT_NE(out.find("insufficient balance"), std::string::npos);
    EXPECT_EQ(Low64(c.Output(token, Selector("balanceOf(address)") + W(bob))), 300u);
    EXPECT_EQ(c.host.logs.size(), 2u);
}

TEST(EvmSolidity, FactoryCreatesChildrenWithBothOpcodes) {
    Chain c;
    const evmc::address factory = c.Deploy(LoadBin("Factory"));
    const evmc::address first = AddressWord(c.Output(factory, Selector("make(uint256)") + W(7)));
    EXPECT_EQ(first, zavevm::create_address(factory, 1));  // a new contract's nonce starts at 1
    EXPECT_EQ(c.host.storage_at(first, evmc::bytes32{0}), evmc::bytes32{7});
    // Comparing the whole word also checks that the 12 bytes above the address are zero.
    EXPECT_EQ(evmc::bytes(c.host.storage_at(first, evmc::bytes32{1}).bytes, 32), W(factory));

    const evmc::bytes32 salt{0x5a17};
    const evmc::address second =
        AddressWord(c.Output(factory, Selector("makeSalted(uint256,bytes32)") + W(9) + W(salt)));
    // CREATE2 hashes the complete init code, so the constructor argument must be appended exactly
    // as the factory does it; another value would give another address.
    const evmc::bytes init = LoadBin("Child") + W(9);
    EXPECT_EQ(second, zavevm::create2_address(factory, salt, init.data(), init.size()));
    // The same salt again collides: the creation fails and so does the call.
    EXPECT_EQ(c.Call(factory, Selector("makeSalted(uint256,bytes32)") + W(9) + W(salt)).status_code,
              EVMC_REVERT);

    // The children hold 7 and 9, doubled to 14 and 18. The failed creation above must not have
    // added to the sum.
    EXPECT_EQ(Low64(c.Output(factory, Selector("doubleAll()"))), 14u + 18u);
    EXPECT_EQ(Low64(c.Output(second, Selector("value()"))), 18u);
}

TEST(EvmSolidity, TransientLockSeesNestedReentry) {
    Chain c;
    const evmc::address lock = c.Deploy(LoadBin("Lock"));
    EXPECT_EQ(Low64(c.Output(lock, Selector("enter(bool)") + W(0))), 1u);
    // The nested call sees the flag its caller set in transient storage.
    const evmc::result r = c.Call(lock, Selector("enter(bool)") + W(1));
    ASSERT_EQ(r.status_code, EVMC_REVERT);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(r.output_data), r.output_size).find("reentered"),
              std::string::npos);
    // The result moves from 1 to 2, so the reverted call in between left no count behind.
    EXPECT_EQ(Low64(c.Output(lock, Selector("enter(bool)") + W(0))), 2u);
    // Nothing of the transient slot reached persistent storage.
    EXPECT_EQ(c.host.accounts[lock].storage.size(), 1u);
}

TEST(EvmSolidity, PureComputation) {
    Chain c;
    const evmc::address hasher = c.Deploy(LoadBin("Hasher"));
    evmc::bytes32 h{0x1234};
    // Each round hashes 64 bytes, the previous hash followed by the counter; swapping the two
    // would change every result.
    for (uint64_t i = 0; i < 5; ++i) h = Keccak(W(h) + W(i));
    EXPECT_EQ(c.Output(hasher, Selector("hashLoop(bytes32,uint256)") + W(evmc::bytes32{0x1234}) + W(5)),
              W(h));
    // fib(90) still fits in 64 bits, so Low64 drops nothing.
    EXPECT_EQ(Low64(c.Output(hasher, Selector("fib(uint256)") + W(90))), 2880067194370816120ULL);
    // join("ab", "cd"): two dynamic strings in, one out.
    const evmc::bytes in = Selector("join(string,string)") + W(64) + W(128) + W(2) +
                           evmc::from_hex("6162" + std::string(60, '0')) + W(2) +
                           evmc::from_hex("6364" + std::string(60, '0'));
    const evmc::bytes out = c.Output(hasher, in);
    // The 96 bytes are an offset word, a length word and one padded data word. The check is fatal
    // because the reads below index into them.
    ASSERT_EQ(out.size(), 96u);
    EXPECT_EQ(Low64(evmc::bytes(out.data() + 32, 32)), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 64), 5), "ab-cd");
}

}  // namespace
