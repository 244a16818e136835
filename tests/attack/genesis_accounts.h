// The test genesis block's recipients as the attack tests on a mesh use
// them: their keys loaded as accounts, their outputs in the genesis
// transaction, the genesis owner (node 0's account, the packager of the
// idle chain); transactions handed to node 0 by an outsider, waited for
// in its store and sent again when lost.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "block.pb.h"
#include "ca/rules/vrf.h"
#include "ca/txbuild/packager.h"
#include "common/global.h"
#include "tests/attack/forger.h"
#include "tests/harness/mesh.h"
#include "tests/harness/net_rounds.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "tests/harness/wait.h"
#include "utils/accounts/account.h"
#include "utils/text/hex_code.h"

namespace zavtest {

inline std::string AddrOf(const std::string& keyFile) { return std::filesystem::path(keyFile).stem().string(); }

inline Account LoadKey(const std::string& keyFile) {
    const std::string dir = MakeTestDir("key");
    InstallKey(dir, keyFile);
    Account account(kBase58Ver_Normal);
    InDir(dir, [&] { account = Account(AddrOf(keyFile)); });
    return account;
}

// The genesis transaction's output of an address: (index, value).
struct GenesisOutputs {
    std::string hash;
    std::map<std::string, std::pair<uint32_t, int64_t>> outputs;
    GenesisOutputs() {
        CBlock block;
        EXPECT_TRUE(block.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));
        const CTransaction& tx = block.txs(0);
        hash = tx.hash();
        for (int i = 0; i < tx.utxo().vout_size(); ++i)
            outputs.emplace(tx.utxo().vout(i).addr(), std::make_pair(static_cast<uint32_t>(i), tx.utxo().vout(i).value()));
    }
};

inline const View::Tx* FindTx(const View& v, const std::string& hash) {
    return v.FindTx([&](const View::Tx& tx) { return tx.hash == hash; });
}

// The genesis owner's account; its address is node 0's id.
inline Account GenesisOwner() {
    Account owner(kBase58Ver_Normal);
    InDir(GenesisKeyDir(), [&] { owner = Account(global::ca::kInitAccountBase58Addr); });
    return owner;
}

// Why a test of `nodes` nodes over the test genesis cannot run here (empty
// when it can).
inline std::string GenesisMeshSkip(int nodes) {
#ifndef ZAV_TEST_GENESIS
    (void)nodes;
    return "the genesis keys belong to the test genesis";
#else
    return TooFewThreadsFor(nodes);
#endif
}

// The parties of a test over the test genesis: the genesis owner (node 0's
// account, whose address `self` is node 0's id: it packages everything on
// the idle chain) and the recipients by key index.
struct GenesisParties {
    GenesisOutputs genesis;
    std::vector<std::string> keys = GenesisRecipientKeys();
    Account owner = GenesisOwner();
    std::string self = owner.GetBase58();
    std::map<int, Account> accounts;

    // Loads the keys of the recipients `roles`.
    explicit GenesisParties(const std::vector<int>& roles) {
        for (const int k : roles) accounts.emplace(k, LoadKey(keys.at(static_cast<size_t>(k))));
    }
    const Account& account(int k) const { return accounts.at(k); }
    std::string addr(int k) const { return accounts.at(k).GetBase58(); }
    // The genesis output of recipient k: ((hash, index), value).
    std::pair<std::pair<std::string, uint32_t>, int64_t> Output(int k) const {
        const auto [index, value] = genesis.outputs.at(addr(k));
        return {{genesis.hash, index}, value};
    }
};

// Recipient key indexes from `first` to `last`.
inline std::vector<int> KeyRange(int first, int last) {
    std::vector<int> roles;
    for (int k = first; k <= last; ++k) roles.push_back(k);
    return roles;
}

// The latest stamp of `txs` (microseconds).
inline uint64_t LatestTime(const std::vector<CTransaction>& txs) {
    uint64_t latest = 0;
    for (const CTransaction& tx : txs) latest = std::max<uint64_t>(latest, tx.time());
    return latest;
}

// An outsider handing transactions to node 0 of a mesh as TxMsgReq, built
// on the top node 0's store shows, and waiting for them in that store.
class TxCourier {
public:
    TxCourier(Lan& lan, NodeProcess& node0, ChainWatch& watch, const std::string& name)
        : lan_(lan), node0_(node0), watch_(watch), dir_(MakeTestDir(name)) {}

    // The tool's items for `txs`.
    std::vector<std::string> Items(const std::vector<CTransaction>& txs) {
        std::vector<std::string> out;
        for (const CTransaction& tx : txs)
            out.push_back(ForgerItem(dir_, *MakeTxMsgReq(tx, static_cast<uint64_t>(watch_.top()), Vrf(), 0),
                                     count_++));
        return out;
    }
    // Runs the tool over `items` to its end.
    void Send(const std::vector<std::string>& items) {
        std::string out;
        EXPECT_TRUE(RunForger(lan_, {node0_.ip()}, static_cast<uint32_t>(watch_.top()), items, out)) << out;
        EXPECT_NE(out.find("registered 1"), std::string::npos) << out;
    }
    // Builds a transaction afresh: stamped now, spending what the first
    // build spent, so that of all builds at most one can land.
    using Build = std::function<CTransaction()>;

    // Builds and sends every one of `builds`, then goes on as Resend.
    std::vector<CTransaction> SendUntilLanded(const std::vector<Build>& builds) {
        std::vector<CTransaction> txs;
        for (const Build& build : builds) txs.push_back(build());
        Send(Items(txs));
        return Resend(txs, builds);
    }

    // Waits until a build of each of `sent` is in node 0's store. A
    // transaction may be lost without any fault (a proposal that failed on a
    // busy machine gives its transactions up, a pooled one expires), and a
    // wallet sends it again: once a minute passed since the last sending and
    // the chain has been quiet for 20 s, those missing are built again by
    // `builds` and sent in the next idle window. Gives up after
    // kLandingPatience (a failure). The builds that landed, in order.
    std::vector<CTransaction> Resend(const std::vector<CTransaction>& sent, const std::vector<Build>& builds) {
        std::vector<std::vector<CTransaction>> versions;
        for (const CTransaction& tx : sent) versions.push_back({tx});
        std::vector<CTransaction> landed(sent.size());
        std::vector<bool> done(sent.size(), false);
        const auto missing = [&] {
            // The whole chain: the reads while waiting for the idle window
            // move the watch past blocks this has not looked at.
            watch_.Read();
            const View v = ChainView(watch_.db());
            std::vector<size_t> left;
            for (size_t i = 0; i < versions.size(); ++i) {
                for (const CTransaction& tx : versions[i])
                    if (!done[i] && FindTx(v, tx.hash())) {
                        landed[i] = tx;
                        done[i] = true;
                    }
                if (!done[i]) left.push_back(i);
            }
            return left;
        };
        const auto by = Clock::now() + kLandingPatience;
        auto sentAt = Clock::now();
        for (std::vector<size_t> left = missing(); !left.empty(); left = missing()) {
            const auto now = Clock::now();
            if (now > by) {
                ADD_FAILURE() << left.size() << " of " << sent.size() << " never landed\n"
                              << Tail(NodeLog(node0_), 4000);
                for (const size_t i : left) landed[i] = versions[i].back();
                return landed;
            }
            if (now - sentAt < std::chrono::seconds(60) || now - watch_.last_change() < std::chrono::seconds(20)) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            watch_.WaitIdle(std::cout);
            left = missing();
            if (left.empty()) break;
            std::vector<CTransaction> again;
            for (const size_t i : left) {
                again.push_back(builds.at(i)());
                versions[i].push_back(again.back());
            }
            std::cout << "sending again " << again.size() << " of " << sent.size() << " that did not land"
                      << std::endl;
            Send(Items(again));
            sentAt = Clock::now();
        }
        return landed;
    }

private:
    // How long transactions may take to land, sent again as often as they
    // are lost: far beyond what a slow network of 21 busy nodes takes.
    static constexpr std::chrono::seconds kLandingPatience = 10 * kPatience;

    Lan& lan_;
    NodeProcess& node0_;
    ChainWatch& watch_;
    std::string dir_;
    size_t count_ = 0;
};

}  // namespace zavtest
