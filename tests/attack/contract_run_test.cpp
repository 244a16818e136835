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
using nlohmann::json;

namespace {

const char* kInc = "371303c0";    // Counter.inc()
const char* kCount = "06661abd";  // Counter.count()

std::string Word(uint64_t v) { return evmc::hex(evmc::bytes32{v}); }

// Creation code that returns `runtime` as the deployed code.
std::string Creation(const evmc::bytes& runtime) {
    const std::string size = std::to_string(runtime.size());
    const evmc::bytes init = Asm("PUSH2 " + size + " DUP1 PUSH2 13 PUSH1 0 CODECOPY PUSH1 0 RETURN");
    return evmc::hex(init + runtime);
}

// Builds the chain: every block is saved into a store of this process as
// it is made, so that the next transaction is built on the state the
// nodes will have.
class ChainBuilder {
public:
    ChainBuilder() : dir_(MakeTestDir("contract-chain")) {
        InDir(GenesisKeyDir(), [&] { owner_ = Account(global::ca::kInitAccountBase58Addr); });
        for (int i = 0; i < global::ca::kFlowSignNodeCount - 1; ++i) flow_.emplace_back(kBase58Ver_Normal);
        for (int i = 0; i < 2; ++i) issuers_.emplace_back(kBase58Ver_Normal);
        InDir(dir_, [&] {
            EXPECT_TRUE(InitRocksDb());
            DBReader reader;
            std::string hash, raw;
            EXPECT_EQ(reader.GetBlockHashByBlockHeight(0, hash), DB_SUCCESS);
            EXPECT_EQ(reader.GetBlockByBlockHash(hash, raw), DB_SUCCESS);
            EXPECT_TRUE(top_.ParseFromString(raw));
            auto accounts = MagicSingleton<AccountManager>::GetInstance();
            EXPECT_EQ(accounts->AddAccount(owner_), 0);
            for (Account& issuer : issuers_) EXPECT_EQ(accounts->AddAccount(issuer), 0);
            for (Account& signer : flow_) EXPECT_EQ(accounts->AddAccount(signer), 0);
            EXPECT_EQ(accounts->SetDefaultAccount(owner_.GetBase58()), 0);
        });
        // Blocks a minute apart, from an hour ago: each transaction is
        // built on a chain idle for more than 30 s.
        time_ = NowUs() - 3600 * kSecond;
    }
    ~ChainBuilder() { Close(); }
    // Closes the store of this process (one store is open at a time).
    void Close() {
        if (closed_) return;
        closed_ = true;
        ca_clock::SetForTest({});
        MagicSingleton<AccountManager>::DesInstance();
        DBDestory();
    }

    const Account& owner() const { return owner_; }
    // The two accounts AddIssuers pays, which issue transactions as the
    // owner does.
    const Account& issuer(size_t i) const { return issuers_.at(i); }
    static std::string EvmAddr(const Account& who) { return evm_utils::generateEvmAddr(who.GetPubStr()); }
    uint64_t next() const { return static_cast<uint64_t>(top_.height()) + 1; }
    // Times the next block (and the transactions built for it, a second
    // before it); else it comes a minute after the top.
    void TimeNext(uint64_t time) { time_ = time; }

    // A transaction built for the next block.
    CTransaction Deploy(const std::string& creation) {
        return Build(owner_, [&](CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            return TxHelper::CreateEvmDeployContractTransaction(owner_.GetBase58(), EvmAddr(owner_), creation, next(),
                                                                json::object(), tx, type, vrf);
        });
    }
    // A call of a contract the owner deployed, issued by `from`.
    CTransaction Call(const Account& from, const CTransaction& deploy, const std::string& input, uint64_t value = 0) {
        return Build(from, [&](CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            return TxHelper::CreateEvmCallContractTransaction(from.GetBase58(), owner_.GetBase58(), deploy.hash(),
                                                              input, EvmAddr(from), next(), tx, type, vrf, 0, value);
        });
    }
    // Three blocks that let the other issuers' transactions in: only those
    // of the genesis owner may be flow-signed by nodes that are not
    // qualified. The owner pays the issuers and the flow signers, then the
    // owner and each flow signer stake and invest in themselves.
    void AddIssuers() {
        constexpr int64_t kCoin = 100'000'000;
        const int64_t stake = 1'000 * kCoin, invest = 10'000 * kCoin;
        std::vector<const Account*> nodes{&owner_};
        for (const Account& signer : flow_) nodes.push_back(&signer);
        const CTransaction pay = Build(owner_, [&](CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            std::map<std::string, int64_t> to;
            for (const Account& issuer : issuers_) to[issuer.GetBase58()] = 100'000 * kCoin;
            for (const Account& signer : flow_) to[signer.GetBase58()] = stake + invest + 100 * kCoin;
            return TxHelper::CreateTxTransaction({owner_.GetBase58()}, to, next(), tx, type, vrf);
        });
        Append(Block({pay}));
        std::vector<CTransaction> stakes, invests;
        for (const Account* node : nodes) {
            stakes.push_back(Build(*node, [&](CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
                return TxHelper::CreateStakeTransaction(node->GetBase58(), stake, next(), TxHelper::kPledgeType_Node,
                                                        tx, type, vrf);
            }));
        }
        Append(Block(stakes));
        for (const Account* node : nodes) {
            invests.push_back(Build(*node, [&](CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
                return TxHelper::CreateInvestTransaction(node->GetBase58(), node->GetBase58(), invest, next(),
                                                         TxHelper::kInvestType_Normal, tx, type, vrf);
            }));
        }
        Append(Block(invests));
    }
    std::string ContractOf(const CTransaction& deploy) const {
        return evm_utils::generateContractAddr(owner_.GetBase58() + deploy.hash());
    }
    std::string EvmOf(const CTransaction& deploy) const {
        return evm_utils::generateEvmAddr(owner_.GetBase58() + deploy.hash());
    }

    // The next block, holding txs, sealed by the owner and 14 flow signers.
    CBlock Block(const std::vector<CTransaction>& txs) const {
        std::vector<const Account*> signers{&owner_};
        for (int i = 0; i < global::ca::kConsensus - 1; ++i) signers.push_back(&flow_[i]);
        return forgery::Block(next(), top_.hash(), time_, txs, signers);
    }
    // Saves the block here; the chain goes on from it.
    void Append(const CBlock& block) {
        DBReadWriter writer;
        ASSERT_EQ(ca_algorithm::SaveBlock(writer, block, global::ca::SaveType::SyncFromZero,
                                          global::ca::BlockObtainMean::Normal),
                  0);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        top_ = block;
        blocks_.push_back(block);
        time_ = block.time() + 60 * kSecond;
    }
    const std::vector<CBlock>& Blocks() const { return blocks_; }
    // Runs f with the store of this process closed (f may open another).
    // The store opens again by its full path: the engine goes on compacting
    // it in the background, after this process has left its directory.
    void Aside(const std::function<void()>& f) {
        DBDestory();
        f();
        ASSERT_TRUE(DBInit(dir_ + "/data.db"));
    }

    // A payment of the amounts by `from`.
    CTransaction Pay(const Account& from, const std::map<std::string, int64_t>& to) {
        return Build(from, [&](CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            return TxHelper::CreateTxTransaction({from.GetBase58()}, to, next(), tx, type, vrf);
        });
    }

    // A copy of tx with other outputs and "TxInfo", its gas, change and
    // signatures made anew: what a builder following other rules would
    // have sent.
    CTransaction Forge(const CTransaction& tx, const std::function<void(CTxUtxo&, json&)>& change) const {
        CTransaction forged = tx;
        json data = json::parse(forged.data());
        uint64_t total = 0;
        for (const CTxOutput& out : forged.utxo().vout()) total += static_cast<uint64_t>(out.value());
        change(*forged.mutable_utxo(), data.at("TxInfo"));
        forged.set_data(TxHelper::TxInfoData(data.at("TxInfo")));
        CTxUtxo* utxo = forged.mutable_utxo();
        uint64_t gas = 0;
        CalculateGas(forged, gas);
        utxo->mutable_vout(utxo->vout_size() - 1)->set_value(static_cast<int64_t>(gas));
        uint64_t others = 0;
        const int changeAt = utxo->vout_size() - 2;
        for (int i = 0; i < utxo->vout_size(); ++i)
            if (i != changeAt) others += static_cast<uint64_t>(utxo->vout(i).value());
        utxo->mutable_vout(changeAt)->set_value(static_cast<int64_t>(total - others));
        Sign(forged);
        return forged;
    }

private:
    CTransaction Build(const Account& from,
                       const std::function<int(CTransaction&, TxHelper::vrfAgentType&, Vrf&)>& build) {
        const uint64_t now = time_ - kSecond;
        ca_clock::SetForTest([now] { return now; });
        CTransaction tx;
        TxHelper::vrfAgentType type;
        Vrf vrf;
        int ret = -1;
        InDir(dir_, [&] { ret = build(tx, type, vrf); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(tx.utxo().owner(0), from.GetBase58());
        EXPECT_EQ(tx.identity(), owner_.GetBase58());
        Sign(tx);
        return tx;
    }
    // The issuer's signatures (its one input, the UTXO record), the hash,
    // the packager's flow signature (the owner's) and the 19 others.
    void Sign(CTransaction& tx) const {
        std::vector<const Account*> flow;
        for (const Account& signer : flow_) flow.push_back(&signer);
        const Account* from = &owner_;
        for (const std::vector<Account>* accounts : {&issuers_, &flow_})
            for (const Account& account : *accounts)
                if (account.GetBase58() == tx.utxo().owner(0)) from = &account;
        forgery::SignAll(tx, owner_, *from, from->GetPubStr(), flow);
    }

    std::string dir_;
    Account owner_;
    std::vector<Account> issuers_;
    std::vector<Account> flow_;
    CBlock top_;
    uint64_t time_ = 0;
    std::vector<CBlock> blocks_;
    bool closed_ = false;
};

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

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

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

// A slot of a contract in the store of an ended node ("" for none).
std::string Slot(const std::string& contract, uint64_t slot) {
    std::string root;
    if (zavcontract::ReadStorageRoot(contract, root) != 0 || root.empty()) return "";
    return trie(root, contract).Get(Word(slot));
}

// Nodes started on the chain built so far, each with a key of a genesis
// recipient, which get blocks the way a packager hands a finished block to
// its peers.
class ContractNodes {
public:
    // upto: the highest block the test sends.
    ContractNodes(ChainBuilder& chain, uint64_t upto)
        : chain_(chain), upto_(upto), forgerDir_(MakeTestDir("forger")) {}

    // Starts count nodes; node i first runs pre(i) in its shell (to pin it
    // to a processor, say).
    void Start(size_t count, const std::function<std::string(size_t)>& pre = {}) {
        ASSERT_TRUE(net_.ok());
        std::vector<std::string> dirs;
        for (size_t i = 0; i < count; ++i) dirs.push_back(SyncNet::Dir("contract-run"));
        chain_.Aside([&] {
            for (const std::string& dir : dirs) WriteStore(dir, chain_.Blocks());
        });
        // Every node gives every run five minutes of wall clock (the same
        // on each, as the chain would have it) instead of 10 s: a run that
        // could not be finished in time would only make a node wait, and the
        // tests are of the verdicts, which a loaded machine must not
        // postpone.
        const std::string longRuns = "export ZAV_TEST_RUN_LIMIT_MS=300000";
        for (size_t i = 0; i < dirs.size(); ++i) {
            InstallKey(dirs[i], GenesisRecipientKeys()[i]);
            const std::string extra = pre ? pre(i) : std::string();
            NodeProcess* node = net_.Start(dirs[i], {}, "", extra.empty() ? longRuns : longRuns + "; " + extra);
            ASSERT_NE(node, nullptr) << net_.Logs();
            ASSERT_TRUE(WaitListening(*node, 60s)) << net_.Logs();
            nodes_.push_back(node);
            ips_.push_back(node->ip());
        }
    }

    // The block to every node, which is to refuse it (ok false) or take it;
    // waits for each verdict. A node takes a broadcast block only while it
    // is fresh, at most a minute old, and checks it once it is at most 5 s
    // ahead of its clock: one timed ahead is sent when it is 3 s ahead.
    void Send(const CBlock& block, bool ok) {
        const uint64_t due = block.time() - 3 * kSecond, now = NowUs();
        if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        const std::string item = ForgerItem(forgerDir_, forgery::Broadcast(block, chain_.owner(), vrf_), sent_++);
        auto forger = StartForger(net_.lan(), ips_, static_cast<uint32_t>(block.height()), {item}, 120s);
        ASSERT_NE(forger, nullptr);
        ASSERT_TRUE(forger->WaitForOutput("sent\n", 120s)) << forger->Stdout();
        for (NodeProcess* node : nodes_) {
            // Refused by its own check, or for a key a block below holds.
            const std::string refused =
                "verify block ret:-10:" + std::to_string(block.height()) + ":" + block.hash();
            const std::string heldBelow = "block " + block.hash().substr(0, 6) +
                                          " fails on a key a block below its height " +
                                          std::to_string(block.height()) + " holds";
            const bool decided = WaitFor(
                [&] {
                    if (!ok) {
                        const std::string log = NodeLog(*node);
                        return log.find(refused) != std::string::npos || log.find(heldBelow) != std::string::npos;
                    }
                    const auto view = Peek(node->workdir(), upto_);
                    return view && view->Holds(block.height(), block.hash());
                },
                300s);
            ASSERT_TRUE(decided) << "block " << block.height() << (ok ? " taken" : " refused") << " by "
                                 << node->workdir() << "\n"
                                 << Tail(NodeLog(*node), 6000);
        }
        forger->Signal(SIGKILL);
        forger->Wait(30s);
    }

    // Hands each node its own list of blocks, in that order, all nodes at
    // once, and waits until `settled` holds of every node's store.
    void SendEach(const std::vector<std::vector<CBlock>>& lists, const std::function<bool(const StoreView&)>& settled) {
        uint64_t due = 0;
        for (const auto& list : lists)
            for (const CBlock& block : list) due = std::max(due, block.time() - 3 * kSecond);
        const uint64_t now = NowUs();
        if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        std::vector<std::unique_ptr<NodeProcess>> forgers;
        for (size_t i = 0; i < lists.size() && i < ips_.size(); ++i) {
            std::vector<std::string> items;
            for (const CBlock& block : lists[i])
                items.push_back(ForgerItem(forgerDir_, forgery::Broadcast(block, chain_.owner(), vrf_), sent_++));
            forgers.push_back(
                StartForger(net_.lan(), {ips_[i]}, static_cast<uint32_t>(lists[i].front().height()), items, 120s));
            ASSERT_NE(forgers.back(), nullptr);
        }
        for (const auto& forger : forgers) ASSERT_TRUE(forger->WaitForOutput("sent\n", 120s)) << forger->Stdout();
        for (NodeProcess* node : nodes_) {
            const bool done = WaitFor(
                [&] {
                    const auto view = Peek(node->workdir(), upto_);
                    return view && settled(*view);
                },
                300s);
            ASSERT_TRUE(done) << "not settled on " << node->workdir() << "\n" << Tail(NodeLog(*node), 6000);
        }
        for (const auto& forger : forgers) {
            forger->Signal(SIGKILL);
            forger->Wait(30s);
        }
    }

    const std::vector<NodeProcess*>& nodes() const { return nodes_; }
    void KillAll() { net_.KillAll(); }

private:
    ChainBuilder& chain_;
    uint64_t upto_;
    std::string forgerDir_;
    SyncNet net_;
    std::vector<NodeProcess*> nodes_;
    std::vector<std::string> ips_;
    VRF vrf_;
    size_t sent_ = 0;
};

}  // namespace

// On each node's store (the nodes stopped): that it reached `top`, and
// `check`.
void CheckEachStore(const std::vector<NodeProcess*>& nodes, uint64_t top,
                    const std::function<void(DBReader&, const std::string&)>& check) {
    for (NodeProcess* node : nodes) {
        InDir(node->workdir(), [&] {
            ASSERT_TRUE(InitRocksDb());
            DBReader reader;
            uint64_t stored = 0;
            EXPECT_EQ(reader.GetBlockTop(stored), DB_SUCCESS);
            EXPECT_EQ(stored, top);
            check(reader, node->workdir());
            DBDestory();
        });
    }
}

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

// Stores the deploy in a block of its own and lets the issuers in; the
// height of the second block the test then sends.
uint64_t DeployedAndOpen(ChainBuilder& chain, const CTransaction& deploy) {
    chain.Append(chain.Block({deploy}));
    chain.AddIssuers();
    return chain.next() + 1;
}

// Lands `first` and then `second` on the nodes, each in a block of its own
// half a minute apart, closes the chain and stops the nodes; then
// CheckEachStore.
void LandInTurnAndCheck(ChainBuilder& chain, ContractNodes& net, const CTransaction& first, const CTransaction& second,
                        uint64_t top, const std::function<void(DBReader&, const std::string&)>& check) {
    const CBlock one = chain.Block({first});
    chain.Append(one);
    ASSERT_NO_FATAL_FAILURE(net.Send(one, true));
    chain.TimeNext(one.time() + 32 * kSecond);
    const CBlock two = chain.Block({second});
    chain.Append(two);
    ASSERT_NO_FATAL_FAILURE(net.Send(two, true));
    chain.Close();
    net.KillAll();
    CheckEachStore(net.nodes(), top, check);
}

// A deploy of the owner, built for the next block, and issuer 0's call of
// `looker` (which reads the code size of the address its input names) at
// the address that deploy fills, built on the same state.
std::pair<CTransaction, CTransaction> DeployAndLook(ChainBuilder& chain, const CTransaction& looker) {
    CTransaction deploy = chain.Deploy(Creation(Asm("STOP")));
    const evmc::address made =
        evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr(chain.owner().GetBase58() + deploy.hash()));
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

    // Built on the same state: the call by the first issuer, the payments
    // by the owner.
    chain.TimeNext(NowUs() - 25 * kSecond);
    const CTransaction call = chain.Call(chain.issuer(0), counter, kInc);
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

    // The deploy and the look at its address, built on the same state.
    chain.TimeNext(NowUs() - 25 * kSecond);
    const auto built = DeployAndLook(chain, looker);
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
    chain.TimeNext(time);
    const auto built = DeployAndLook(chain, looker);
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
