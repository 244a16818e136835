// Contract runs on real nodes. Blocks of contract transactions are built
// here by the node's own transaction builder, run in this process on a
// store of the same chain, issued by the test genesis owner and two
// accounts it funds, all packaged by the owner (on an idle chain the
// building node packages; 19 keys made here, staked and invested on the
// chain, flow-sign), and the nodes get them the way a packager hands a
// finished block to its peers, while the block is fresh. Two nodes hold
// the chain up to the contracts' deployments; one runs on a processor it
// shares with two busy threads of this test.
//
// Each transaction a block carries is run again by each node. The forged
// ones carry what the run of a contract would have given before: payments
// made by delegated calls and calls of code, the effects of a call that
// failed, and a run past the gas ceiling. Both nodes refuse them alike, the
// busy one too, and take the honest ones: a counter that a constructor
// called stays callable, a call that reverted leaves nothing behind, and a
// run whose nested calls each read 8 MiB of input holds no copy of them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/contract/executor.h"
#include "ca/contract/records.h"
#include "ca/rules/vrf.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "mpt/trie.h"
#include "tests/attack/built_chain.h"
#include "tests/attack/forger.h"
#include "tests/attack/forgery.h"
#include "tests/attack/hostile_peers.h"
#include "tests/harness/evm_asm.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"

using namespace zavtest;
using namespace builtchain;
using nlohmann::json;

namespace {

const char* kInc = "371303c0";    // Counter.inc()
const char* kCount = "06661abd";  // Counter.count()

// The processors this test may run on.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

// A thread that keeps one processor busy until it is destroyed.
class BusyThread {
public:
    explicit BusyThread(int cpu)
        : thread_([this, cpu] {
              cpu_set_t set;
              CPU_ZERO(&set);
              CPU_SET(cpu, &set);
              pthread_setaffinity_np(pthread_self(), sizeof set, &set);
              volatile uint64_t spins = 0;
              while (!stop_.load(std::memory_order_relaxed)) ++spins;
          }) {}
    ~BusyThread() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Seconds from the node's first "verifying block" line of the block to the
// line with its verdict, from the log's time stamps; -1 when not found.
double CheckSeconds(const std::string& log, const CBlock& block) {
    auto stamp = [&](size_t at) {
        const size_t line = log.rfind('\n', at) + 1;
        // [YYYY-MM-DD HH:MM:SS.mmm]
        const int h = std::stoi(log.substr(line + 12, 2)), m = std::stoi(log.substr(line + 15, 2));
        return h * 3600.0 + m * 60.0 + std::stod(log.substr(line + 18, 6));
    };
    const size_t from = log.find("verifying block " + block.hash().substr(0, 6));
    size_t to = log.find(":" + std::to_string(block.height()) + ":" + block.hash(), from);
    if (from == std::string::npos || to == std::string::npos) return -1;
    return stamp(to) - stamp(from);
}

}  // namespace

TEST(ContractRun, NodesDecideRunsAlikeAndKeepNothingOfWhatFailed) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    // The runs this process makes to build the calls get the nodes' five
    // minutes too.
    Evmone::SetRunTimeLimitForTest(std::chrono::minutes(5));
    struct RestoreRunLimit {
        ~RestoreRunLimit() { Evmone::SetRunTimeLimitForTest(std::chrono::milliseconds(0)); }
    } restoreRunLimit;
    ChainBuilder chain;
    std::string plain;
    for (int i = 0; i < 20; ++i) plain += "e0";
    const std::string plainB58 = evm_utils::EvmAddrToBase58(evm_utils::stringToEvmAddr(plain));

    // ---- The chain the nodes start with: the contracts, one per block, and
    // what the other issuers need.
    std::string counterCode = ReadFile(std::string(ZAV_SOURCE_DIR) + "/tests/ca/fixtures/Counter.bin");
    while (!counterCode.empty() && std::isspace(static_cast<unsigned char>(counterCode.back()))) counterCode.pop_back();
    auto deploy = [&](const std::string& creation) {
        const CTransaction tx = chain.Deploy(creation);
        chain.Append(chain.Block({tx}));
        return tx;
    };
    const CTransaction counter = deploy(counterCode);
    // Its constructor calls the counter, then stores 1000 where the counter
    // keeps its count: the deploy becomes the counter's latest transaction.
    deploy(AsmHex("PUSH 0x" + std::string(kInc) + " PUSH 224 SHL PUSH 0 MSTORE PUSH 0 PUSH 0 PUSH 4 PUSH 0 PUSH 0 "
                  "PUSH 0x" + chain.EvmOf(counter) + " GAS CALL POP PUSH 1000 PUSH 0 SSTORE PUSH 0 PUSH 0 RETURN"));
    const CTransaction lib = deploy(Creation(Asm("PUSH 1 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN")));
    // Five delegated calls, a call of code with value and a static call of
    // the library.
    std::string delegating;
    for (int i = 0; i < 5; ++i) delegating += "PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0x" + chain.EvmOf(lib) + " GAS DELEGATECALL POP ";
    delegating += "PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 3 PUSH 0x" + chain.EvmOf(lib) + " GAS CALLCODE POP ";
    delegating += "PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0x" + chain.EvmOf(lib) + " GAS STATICCALL POP STOP";
    const CTransaction delegator = deploy(Creation(Asm(delegating)));
    // Calls itself; the inner call writes, logs and passes value on, then
    // reverts; the outer one writes slot 2 and succeeds.
    const CTransaction reverter = deploy(Creation(Asm(
        "PUSH 0 CALLDATALOAD PUSH 248 SHR :inner JUMPI "
        "PUSH 1 PUSH 0 MSTORE8 PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL POP "
        "PUSH 9 PUSH 2 SSTORE STOP "
        "@inner PUSH 42 PUSH 1 SSTORE PUSH 0x1234 PUSH 0 PUSH 0 LOG1 "
        "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 7 PUSH 0x" + plain + " GAS CALL POP PUSH 0 PUSH 0 REVERT")));
    // Hashes until 60 million gas are left: a run of about 140 million gas
    // of the dearest work per gas there is.
    const CTransaction heavy =
        deploy(Creation(Asm("@l PUSH 32 PUSH 0 KECCAK256 POP PUSH 60000000 GAS GT :l JUMPI STOP")));
    // 100 calls of itself, each with its 8 MiB of memory as input.
    const CTransaction fan = deploy(Creation(Asm(
        "CALLDATASIZE PUSH 32 LT :callee JUMPI PUSH 1 PUSH 0x7fffe0 MSTORE PUSH 0 "
        "@loop PUSH 0 PUSH 0 PUSH 0x800000 PUSH 0 PUSH 0 ADDRESS PUSH 20000 CALL POP "
        "PUSH 1 ADD DUP1 PUSH 100 GT :loop JUMPI STOP @callee PUSH 0x7fffe0 CALLDATALOAD POP STOP")));
    const CTransaction spin = deploy(Creation(Asm("@l PUSH 32 PUSH 0 KECCAK256 POP :l JUMP")));
    // Two more issuers, so that calls of one height share a block.
    chain.AddIssuers();

    // ---- Two nodes on this chain; the second shares its processor with two
    // busy threads. Two heights are sent.
    const std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    const int busyCpu = cpus.back();
    const uint64_t top = chain.next() + 1;
    ContractNodes net(chain, top);
    ASSERT_NO_FATAL_FAILURE(net.Start(2, [&](size_t i) {
        return i == 1 ? "taskset -cp " + std::to_string(busyCpu) + " $$ >/dev/null" : std::string();
    }));
    const std::vector<NodeProcess*>& nodes = net.nodes();
    const BusyThread busy1(busyCpu), busy2(busyCpu);
    auto send = [&](const CBlock& block, bool ok) { net.Send(block, ok); };

    // ---- The first height: three calls, one by each issuer. Timed 25 s
    // ago, so that the next height, timed more than 30 s after it (each
    // transaction is built on a chain idle for longer than that), is due
    // soon after. A verdict may take minutes on a busy machine: the height
    // is built again, timed afresh, before each block of it is sent, so
    // that none is stale when it goes.
    struct FirstHeight {
        CTransaction inc, delegated, forgedDelegated, reverted, forgedReverted;
    };
    const auto firstHeight = [&] {
        chain.TimeNext(NowUs() - 25 * kSecond);
        FirstHeight h;
        h.inc = chain.Call(chain.owner(), counter, kInc);
        EXPECT_EQ(json::parse(h.inc.data()).at("TxInfo").at("Output"), Word(3));

        // Value moves only with the call: 100 to the delegator, nothing to
        // the library. The forgery pays what delegated calls and a call of
        // code once moved: 100 five times and 3 more from the caller to the
        // library.
        h.delegated = chain.Call(chain.issuer(0), delegator, "00", 100);
        h.forgedDelegated = chain.Forge(h.delegated, [&](CTxUtxo& utxo, json&) {
            CTxOutput* out = utxo.add_vout();
            *out = utxo.vout(utxo.vout_size() - 2);
            for (int i = utxo.vout_size() - 1; i > 1; --i) *utxo.mutable_vout(i) = utxo.vout(i - 1);
            utxo.mutable_vout(1)->set_addr(chain.ContractOf(lib));
            utxo.mutable_vout(1)->set_value(503);
        });

        // The reverted inner call: the forgery keeps its payment of 7 and
        // its log.
        h.reverted = chain.Call(chain.issuer(1), reverter, "00", 50);
        EXPECT_FALSE(json::parse(h.reverted.data()).at("TxInfo").contains("log"));
        h.forgedReverted = chain.Forge(h.reverted, [&](CTxUtxo& utxo, json& info) {
            CTxOutput* out = utxo.add_vout();
            *out = utxo.vout(utxo.vout_size() - 2);
            for (int i = utxo.vout_size() - 1; i > 1; --i) *utxo.mutable_vout(i) = utxo.vout(i - 1);
            utxo.mutable_vout(1)->set_addr(plainB58);
            utxo.mutable_vout(1)->set_value(7);
            utxo.mutable_vout(2)->set_value(utxo.vout(2).value() - 7);
            info["log"] = json::array({{{"creator", chain.EvmOf(reverter)}, {"data", ""}, {"topics", {Word(0x1234)}}}});
        });
        return h;
    };

    // Each forgery alone first: a block sent after the honest one of its
    // height would be its rival, set aside unchecked.
    const CTransaction forgedDelegated = firstHeight().forgedDelegated;
    ASSERT_NO_FATAL_FAILURE(send(chain.Block({forgedDelegated}), false));
    const CTransaction forgedReverted = firstHeight().forgedReverted;
    ASSERT_NO_FATAL_FAILURE(send(chain.Block({forgedReverted}), false));
    const FirstHeight honest = firstHeight();
    const CBlock first = chain.Block({honest.inc, honest.delegated, honest.reverted});
    chain.Append(first);
    ASSERT_NO_FATAL_FAILURE(send(first, true));

    // ---- The second height: the long runs.
    chain.TimeNext(first.time() + 32 * kSecond);
    // A call of the endless loop that claims the whole ceiling: its run
    // ends at the ceiling, the same on every node.
    const CTransaction template_ = chain.Call(chain.owner(), counter, kCount);
    const CTransaction endless = chain.Forge(template_, [&](CTxUtxo& utxo, json& info) {
        info["DeployHash"] = spin.hash();
        info["Input"] = "00";
        info["Output"] = "";
        utxo.mutable_vout(0)->set_value(Evmone::kMaxRunGas);
    });
    const CTransaction heavyCall = chain.Call(chain.owner(), heavy, "00");
    EXPECT_GT(ca_algorithm::ClaimedRunGas(heavyCall), 100'000'000u);
    const CTransaction fanCall = chain.Call(chain.issuer(0), fan, "00");
    EXPECT_GT(ca_algorithm::ClaimedRunGas(fanCall), 135'000'000u);
    const CBlock endlessBlock = chain.Block({endless});
    ASSERT_NO_FATAL_FAILURE(send(endlessBlock, false));
    // The endless run's verdict may have taken long enough to make the
    // height stale: built again, timed afresh, if so.
    const auto second = [&] {
        if (NowUs() < first.time() + 40 * kSecond) return chain.Block({heavyCall, fanCall});
        chain.TimeNext(NowUs() - 5 * kSecond);
        return chain.Block({chain.Call(chain.owner(), heavy, "00"), chain.Call(chain.issuer(0), fan, "00")});
    }();
    chain.Append(second);
    ASSERT_NO_FATAL_FAILURE(send(second, true));
    chain.Close();

    const std::vector<std::pair<std::string, std::string>> codes{
        {forgedDelegated.hash(), "-3"}, {forgedReverted.hash(), "-3"}, {endless.hash(), "-704"}};
    for (NodeProcess* node : nodes) {
        const std::string log = NodeLog(*node);
        for (const auto& [hash, code] : codes)
            EXPECT_NE(log.find("The error code is " + code + ". txHash:" + hash), std::string::npos)
                << node->workdir() << " " << hash;
        EXPECT_EQ(log.find("cannot be decided now"), std::string::npos) << node->workdir();
    }
    for (const auto& [name, block] : {std::pair{"endless run", &endlessBlock}, std::pair{"long runs", &second}}) {
        std::cout << "check of the block of the " << name << ":";
        for (NodeProcess* node : nodes) std::cout << " " << CheckSeconds(NodeLog(*node), *block) << " s";
        std::cout << " (idle node, busy node)" << std::endl;
    }
    // The fan-out's 800 MiB of inputs were never held.
    const size_t peakKiB = PeakKiB(nodes[0]->pid());
    std::cout << "peak resident memory of the idle node: " << peakKiB / 1024 << " MiB" << std::endl;
    EXPECT_LT(peakKiB, size_t{600} * 1024);
    net.KillAll();

    // ---- Both stores: the honest chain, and only what the runs imply.
    CheckEachStore(nodes, top, [&](DBReader& reader, const std::string&) {
        EXPECT_EQ(Slot(chain.ContractOf(counter), 0), Word(3));
        EXPECT_EQ(Slot(chain.ContractOf(reverter), 1), "");
        EXPECT_EQ(Slot(chain.ContractOf(reverter), 2), Word(9));
        std::vector<std::string> utxos;
        EXPECT_EQ(reader.GetUtxoHashsByAddress(chain.ContractOf(lib), utxos), DB_NOT_FOUND);
        EXPECT_EQ(reader.GetUtxoHashsByAddress(plainB58, utxos), DB_NOT_FOUND);
        EXPECT_EQ(reader.GetUtxoHashsByAddress(chain.ContractOf(delegator), utxos), DB_SUCCESS);
    });
}

// How long after the first block LandInTurnAndCheck times the second: half
// a minute, so that the chain is idle again for the second's issuer.
constexpr uint64_t kSecondBlockAfter = 32 * kSecond;

// Lands `first` and then `second` (stamped for its own block) on the nodes,
// each in a block of its own kSecondBlockAfter apart, closes the chain and
// stops the nodes; then CheckEachStore.
void LandInTurnAndCheck(ChainBuilder& chain, ContractNodes& net, const CTransaction& first, const CTransaction& second,
                        uint64_t top, const std::function<void(DBReader&, const std::string&)>& check) {
    const CBlock one = chain.Block({first});
    chain.Append(one);
    ASSERT_NO_FATAL_FAILURE(net.Send(one, true));
    chain.TimeNext(one.time() + kSecondBlockAfter);
    const CBlock two = chain.Block({second});
    chain.Append(two);
    ASSERT_NO_FATAL_FAILURE(net.Send(two, true));
    chain.Close();
    net.KillAll();
    CheckEachStore(net.nodes(), top, check);
}

// A deploy of the owner, stamped for a block at deployAt, and issuer 0's
// call of `looker` (which reads the code size of the address its input
// names) at the address that deploy fills, stamped for a block at lookAt,
// both built on the same state; the next block comes at lookAt.
std::pair<CTransaction, CTransaction> DeployAndLook(ChainBuilder& chain, const CTransaction& looker, uint64_t lookAt,
                                                    uint64_t deployAt) {
    chain.TimeNext(deployAt);
    CTransaction deploy = chain.Deploy(Creation(Asm("STOP")));
    const evmc::address made =
        evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr(chain.owner().GetBase58() + deploy.hash()));
    chain.TimeNext(lookAt);
    CTransaction look =
        chain.Call(chain.issuer(0), looker, std::string(24, '0') + evmc::hex(evmc::bytes_view(made.bytes, 20)));
    return {std::move(deploy), std::move(look)};
}

// A call waits for its block while a payment of one unit to its caller and
// one of one unit to the contract it calls, sent at the same time, land
// first. The call's run sees only the outputs it spends, which the
// payments do not touch: every node takes both blocks, the call counts,
// and all hold the same storage.
TEST(ContractRun, PaymentsToACallerAndItsContractLeaveAPendingCallStanding) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    ChainBuilder chain;
    std::string counterCode = ReadFile(std::string(ZAV_SOURCE_DIR) + "/tests/ca/fixtures/Counter.bin");
    while (!counterCode.empty() && std::isspace(static_cast<unsigned char>(counterCode.back()))) counterCode.pop_back();
    const CTransaction counter = chain.Deploy(counterCode);
    const uint64_t top = DeployedAndOpen(chain, counter);
    ContractNodes net(chain, top);
    ASSERT_NO_FATAL_FAILURE(net.Start(2));

    // Built on the same state: the call by the first issuer, stamped for
    // the second block (a block may hold no transaction more than 10 s
    // older than itself), the payments by the owner for the first.
    const uint64_t first = NowUs() - 25 * kSecond;
    chain.TimeNext(first + kSecondBlockAfter);
    const CTransaction call = chain.Call(chain.issuer(0), counter, kInc);
    chain.TimeNext(first);
    const CTransaction pay =
        chain.Pay(chain.owner(), {{chain.issuer(0).GetBase58(), 1}, {chain.ContractOf(counter), 1}});
    const auto checked = [&](DBReader& reader, const std::string& dir) {
        EXPECT_EQ(Slot(chain.ContractOf(counter), 0), Word(2)) << dir;
        std::string latest;
        EXPECT_EQ(reader.GetLatestUtxoByContractAddr(chain.ContractOf(counter), latest), DB_SUCCESS);
        EXPECT_EQ(latest, call.hash());
    };
    ASSERT_NO_FATAL_FAILURE(LandInTurnAndCheck(chain, net, pay, call, top, checked));
}

// A deploy's address is known as soon as its transaction is: a call that
// looks at it first, landing a block before the deploy, finds no contract
// there and is kept, and the deploy still lands above it on every node. A
// cheap look cannot hold a deploy back.
TEST(ContractRun, ALookAtAPendingDeploysAddressDoesNotHoldItBack) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    ChainBuilder chain;
    // Reads the code size of the address its input names.
    const CTransaction looker = chain.Deploy(Creation(Asm("PUSH1 0 CALLDATALOAD EXTCODESIZE POP STOP")));
    const uint64_t top = DeployedAndOpen(chain, looker);
    ContractNodes net(chain, top);
    ASSERT_NO_FATAL_FAILURE(net.Start(2));

    // The deploy and the look at its address, built on the same state, each
    // stamped for its block.
    const uint64_t first = NowUs() - 25 * kSecond;
    const auto built = DeployAndLook(chain, looker, first, first + kSecondBlockAfter);
    const CTransaction& deploy = built.first;
    const CTransaction& look = built.second;
    ASSERT_EQ(json::parse(look.data()).at("TxInfo").at("PrevHash").at(chain.ContractOf(deploy)), "");
    const auto checked = [&](DBReader& reader, const std::string& dir) {
        std::string hash;
        EXPECT_EQ(reader.GetContractDeployUtxoByContractAddr(chain.ContractOf(deploy), hash), DB_SUCCESS) << dir;
        EXPECT_EQ(hash, deploy.hash());
        EXPECT_EQ(reader.GetBlockHashByTransactionHash(look.hash(), hash), DB_SUCCESS) << dir;
    };
    ASSERT_NO_FATAL_FAILURE(LandInTurnAndCheck(chain, net, look, deploy, top, checked));
}

// A deploy and a look at its address, built on the same state, in sibling
// blocks that reach the two nodes in opposite orders: the look comes first
// in the block order and read the address as it stood, so the node that
// stored the deploy first moves it and saves it again after the look, and
// both end with both blocks and the contract at the address. A late look
// cannot split the nodes over what a run saw.
TEST(ContractRun, ADeployAndALookAtItsAddressInSiblingBlocksSettleAlikeOnEveryNode) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    ChainBuilder chain;
    // Reads the code size of the address its input names.
    const CTransaction looker = chain.Deploy(Creation(Asm("PUSH1 0 CALLDATALOAD EXTCODESIZE POP STOP")));
    const uint64_t height = DeployedAndOpen(chain, looker) - 1;
    ContractNodes net(chain, height);
    ASSERT_NO_FATAL_FAILURE(net.Start(2));

    const uint64_t time = NowUs() + 10 * kSecond;
    const auto built = DeployAndLook(chain, looker, time, time);
    const CTransaction& deploy = built.first;
    const CTransaction& look = built.second;
    ASSERT_EQ(json::parse(look.data()).at("TxInfo").at("PrevHash").at(chain.ContractOf(deploy)), "");
    const CBlock looked = chain.Block({look});
    chain.TimeNext(time + kSecond);
    const CBlock deployed = chain.Block({deploy});
    ASSERT_EQ(looked.height(), deployed.height());
    ASSERT_NO_FATAL_FAILURE(net.SendEach({{looked, deployed}, {deployed, looked}}, [&](const StoreView& view) {
        return view.Holds(height, looked.hash()) && view.Holds(height, deployed.hash());
    }));
    chain.Close();
    net.KillAll();
    CheckEachStore(net.nodes(), height, [&](DBReader& reader, const std::string& dir) {
        std::string hash;
        EXPECT_EQ(reader.GetContractDeployUtxoByContractAddr(chain.ContractOf(deploy), hash), DB_SUCCESS) << dir;
        EXPECT_EQ(reader.GetLatestUtxoByContractAddr(chain.ContractOf(deploy), hash), DB_SUCCESS) << dir;
        EXPECT_EQ(reader.GetBlockHashByTransactionHash(look.hash(), hash), DB_SUCCESS) << dir;
        EXPECT_EQ(reader.GetBlockHashByTransactionHash(deploy.hash(), hash), DB_SUCCESS) << dir;
    });
}
