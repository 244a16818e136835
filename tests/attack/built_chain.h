// A chain built in this process for real nodes: each block is made by the
// node's own transaction builder over a store of this process (the test
// genesis owner packages; two accounts it funds issue; 19 keys made here,
// staked and invested on the chain, flow-sign), and nodes started on the
// chain so far get the blocks the way a packager hands a finished block to
// its peers, while it is fresh. Needs a ZAV_TEST_GENESIS build.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/contract/executor.h"
#include "ca/contract/records.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/rules/vrf.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "mpt/trie.h"
#include "tests/attack/forger.h"
#include "tests/attack/forgery.h"
#include "tests/harness/evm_asm.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"

namespace builtchain {

using namespace zavtest;
using nlohmann::json;

inline std::string Word(uint64_t v) { return evmc::hex(evmc::bytes32{v}); }

// Creation code that returns `runtime` as the deployed code.
inline std::string Creation(const evmc::bytes& runtime) {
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
    // Flow signer i, staked and invested in once AddIssuers ran.
    const Account& signer(size_t i) const { return flow_.at(i); }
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

    // An investment of `amount` by `from` in the staked `node`.
    CTransaction Invest(const Account& from, const std::string& node, uint64_t amount) {
        return Build(from, [&](CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            return TxHelper::CreateInvestTransaction(from.GetBase58(), node, amount, next(),
                                                     TxHelper::kInvestType_Normal, tx, type, vrf);
        });
    }
    // A declaration by `from` of the multi-signature address of `declared`'s
    // key, `threshold` of `cosigners` to sign for it, paying it `amount`:
    // built as for a wallet, packaged by the owner, signed by `from` and by
    // the declared key.
    CTransaction Declare(const Account& from, const Account& declared, const std::vector<std::string>& cosigners,
                         uint64_t threshold, uint64_t amount) {
        const uint64_t now = time_ - kSecond;
        ca_clock::SetForTest([now] { return now; });
        UnsignedTxAck ack;
        std::string answer;
        InDir(dir_, [&] {
            answer = TxHelper::ReplaceCreateDeclareTransaction(
                from.GetBase58(), GetBase58Addr(declared.GetPubStr(), kBase58Ver_MultiSign), amount,
                declared.GetPubStr(), cosigners, threshold, ack);
        });
        EXPECT_EQ(answer, "0");
        CTransaction tx;
        EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(ack.txJson, &tx).ok());
        tx.set_identity(owner_.GetBase58());
        Resign(tx, &declared);
        return tx;
    }
    // The signatures of a transaction that an issuer built here, made
    // anew once it was changed: as Build makes them, and for a declaration
    // also by the key it declares.
    void Resign(CTransaction& tx, const Account* declared = nullptr) const {
        Sign(tx);
        if (declared == nullptr) return;
        std::vector<const Account*> flow{&owner_};
        for (const Account& signer : flow_) flow.push_back(&signer);
        forgery::SignDeclaration(tx, Issuer(tx), *declared, flow);
    }
    // The hash and the flow signatures (the owner's as its packager, then
    // the 19 others) made anew over what tx holds now, its owners'
    // signatures left as they are: what a packager does to a transaction it
    // changed on its way.
    void Repackage(CTransaction& tx) const {
        tx.clear_verifysign();
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        std::vector<const Account*> flow{&owner_};
        for (const Account& signer : flow_) flow.push_back(&signer);
        for (const Account* signer : flow) {
            CSign* sign = tx.add_verifysign();
            sign->set_pub(signer->GetPubStr());
            sign->set_sign(forgery::Sign(*signer, tx.hash()));
        }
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
        const Account& from = Issuer(tx);
        forgery::SignAll(tx, owner_, from, from.GetPubStr(), flow);
    }
    // The account here that issued tx (its first owner).
    const Account& Issuer(const CTransaction& tx) const {
        const Account* from = &owner_;
        for (const std::vector<Account>* accounts : {&issuers_, &flow_})
            for (const Account& account : *accounts)
                if (account.GetBase58() == tx.utxo().owner(0)) from = &account;
        return *from;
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

inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

// A slot of a contract in the store of an ended node ("" for none).
inline std::string Slot(const std::string& contract, uint64_t slot) {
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

    // The block to every node, which is to refuse it (ok false; its check
    // answering `refusal`) or take it; waits for each verdict. A node takes
    // a broadcast block only while it is fresh, at most a minute old, and
    // checks it once it is at most 5 s ahead of its clock: one timed ahead
    // is sent when it is 3 s ahead.
    void Send(const CBlock& block, bool ok, int refusal = -10) {
        const uint64_t due = block.time() - 3 * kSecond, now = NowUs();
        if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        const std::string item = ForgerItem(forgerDir_, forgery::Broadcast(block, chain_.owner(), vrf_), sent_++);
        auto forger = StartForger(net_.lan(), ips_, static_cast<uint32_t>(block.height()), {item}, 120s);
        ASSERT_NE(forger, nullptr);
        ASSERT_TRUE(forger->WaitForOutput("sent\n", 120s)) << forger->Stdout();
        for (NodeProcess* node : nodes_) {
            // Refused by its own check, or for a key a block below holds.
            const std::string refused =
                "verify block ret:" + std::to_string(refusal) + ":" + std::to_string(block.height()) + ":" +
                block.hash();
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

// On each node's store (the nodes stopped): that it reached `top`, and
// `check`.
inline void CheckEachStore(const std::vector<NodeProcess*>& nodes, uint64_t top,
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

// Stores the deploy in a block of its own and lets the issuers in; the
// height of the second block the test then sends.
inline uint64_t DeployedAndOpen(ChainBuilder& chain, const CTransaction& deploy) {
    chain.Append(chain.Block({deploy}));
    chain.AddIssuers();
    return chain.next() + 1;
}

}  // namespace builtchain
