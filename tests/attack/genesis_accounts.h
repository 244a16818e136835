// The test genesis block's recipients as the attack tests on a mesh use
// them: their keys loaded as accounts, their outputs in the genesis
// transaction, the genesis owner (node 0's account, the packager of the
// idle chain); transactions handed to node 0 by an outsider and waited
// for in its store.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "block.pb.h"
#include "ca/rules/vrf.h"
#include "ca/txbuild/packager.h"
#include "common/global.h"
#include "tests/attack/forger.h"
#include "tests/harness/net_rounds.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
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
    // Node 0's store once every hash of `hashes` is in it, or as it is
    // after `limit` (a failure, with the tail of node 0's log).
    View Landed(const std::vector<std::string>& hashes, std::chrono::seconds limit) {
        const auto by = Clock::now() + limit;
        for (;;) {
            const View v = watch_.Read();
            if (std::all_of(hashes.begin(), hashes.end(), [&](const std::string& h) { return FindTx(v, h); })) return v;
            if (Clock::now() > by) {
                ADD_FAILURE() << "not all landed\n" << Tail(NodeLog(node0_), 4000);
                return v;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

private:
    Lan& lan_;
    NodeProcess& node0_;
    ChainWatch& watch_;
    std::string dir_;
    size_t count_ = 0;
};

}  // namespace zavtest
