// Transactions stamped just under 10 s in the past, otherwise valid, beside
// honest ones at one packager, on a chain that 21 real nodes grow (the
// fewest that do: a packager and 20 flow signers). An outsider hands node
// 0, the packager of the idle chain, a stream over three block rounds:
// stakes of accounts of its own, each spending its own output, stamped
// 9.0 - 9.9 s back, interleaved with the genesis owner's transfers and
// stakes of other accounts made just before they go. Every honest
// transaction lands on every node, the same blocks everywhere; none of the
// aged ones lands, no proposal gives an honest transaction up with them,
// and the holdings they name stay as they were.
// Meanwhile one verify node signs nothing and says nothing, and six more
// leave the first proposal of each height unanswered: that proposal ends
// one signature short (13 copies of the 14 a block needs), and still every
// honest transaction lands as first sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block.pb.h"
#include "ca/txbuild/packager.h"
#include "common/global.h"
#include "tests/attack/forgery.h"
#include "tests/attack/genesis_accounts.h"
#include "tests/harness/mesh.h"
#include "tests/harness/net_rounds.h"
#include "tests/harness/test_chain.h"
#include "tests/harness/time_units.h"
#include "tests/harness/wait.h"
#include "utils/accounts/account.h"

namespace agednet {
namespace {

using namespace zavtest;

constexpr int kNodes = 21;
// Node 20 withholds every signature, nodes 14 .. 19 their first at each
// height.
constexpr int kWithholder = 20;
constexpr int kFirstOneShot = 14;
constexpr int kRounds = 3;
constexpr int kHonestStakesPerRound = 2;
constexpr int kAgedPerRound = 4;
constexpr int64_t kCoin = 100000000;
constexpr int64_t kStake = 1000 * kCoin;
// Recipient keys by role: 1 .. 20 are nodes 1 .. 20; the stakers have no
// node of their own.
constexpr int kFirstHonest = 21;
constexpr int kFirstAged = kFirstHonest + kRounds * kHonestStakesPerRound;
constexpr int kPayee = 40;
static_assert(kFirstAged + kRounds * kAgedPerRound <= kPayee);
// How far back the aged ones are stamped; a fresh transaction takes the
// idle road 32 s after the last block, one stamped this far back only
// this much later.
constexpr auto kAgedBack = std::chrono::seconds(10);

// The outsider: registered with node 0, it sends each TxMsgReq as it is
// handed one, at once, so that a stamp made just before stays as old as
// it was made.
class Sender {
public:
    Sender(Lan& lan, NodeProcess& node0, uint64_t height) {
        NodeOptions o;
        o.lan = &lan;
        o.probe = true;
        o.workdir = MakeTestDir("aged-sender");
        o.program = std::string(ZAV_BINARY_DIR) + "/zav_block_forger";
        o.args = {"--commands", std::to_string(height), "0", node0.ip(),
                  std::to_string(DefaultConfig()["server_port"].get<int>())};
        dir_ = o.workdir;
        process_ = std::make_unique<NodeProcess>(o);
        started_ = process_->Start() && process_->WaitForOutput("registered 1\n", kPatience);
    }
    ~Sender() {
        if (started_) process_->Write("quit\n");
    }
    bool started() const { return started_; }
    std::string Out() const { return process_->Stdout(); }
    // Sends the transaction as built on `top`; true once it went.
    bool Send(const CTransaction& tx, uint64_t top) {
        const std::string file = dir_ + "/tx" + std::to_string(count_++) + ".bin";
        WriteFile(file, MakeTxMsgReq(tx, top, Vrf(), 0)->SerializeAsString());
        return process_->Write("tx " + file + "\n") && process_->WaitForOutput("sent " + file + "\n", kPatience);
    }

private:
    std::string dir_;
    std::unique_ptr<NodeProcess> process_;
    bool started_ = false;
    size_t count_ = 0;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(AgedTxNet, TransactionsAgedJustUnderTheLimitCostNoHonestTransactionAtTheirPackager) {
    if (const std::string why = GenesisMeshSkip(kNodes); !why.empty()) GTEST_SKIP() << why;

    const GenesisParties parties(KeyRange(kFirstHonest, kFirstAged + kRounds * kAgedPerRound - 1));
    const GenesisOutputs& genesis = parties.genesis;
    const Account& owner = parties.owner;
    const std::string& self = parties.self;
    const std::string payee = AddrOf(parties.keys[kPayee]);
    const std::map<int, Account>& r = parties.accounts;
    const auto addr = [&](int k) { return parties.addr(k); };
    const std::string stakeData =
        R"({"TxInfo":{"StakeAmount":)" + std::to_string(kStake) + R"(,"StakeType":"Net"}})";
    // A stake of account k out of its genesis output, stamped at `time`.
    const auto stakeOf = [&](int k, uint64_t time) {
        const auto [index, value] = genesis.outputs.at(addr(k));
        return forgery::Issued(r.at(k), self, global::ca::kTxTypeStake, stakeData, {{{genesis.hash, index}}},
                               {{global::ca::kVirtualStakeAddr, kStake}, {addr(k), 0}}, 1, value, time);
    };

    Mesh mesh("aged");
    ASSERT_TRUE(mesh.ok());
    mesh.AddSetup(kWithholder, "export ZAV_TEST_WITHHOLD_SIGNATURES=all");
    for (int k = kFirstOneShot; k < kWithholder; ++k) mesh.AddSetup(k, "export ZAV_TEST_WITHHOLD_SIGNATURES=first");
    ASSERT_TRUE(mesh.Start(kNodes));
    NodeProcess& node0 = mesh.node(0);
    const std::string db0 = node0.workdir() + "/data.db";
    ChainWatch watch(db0);
    ASSERT_TRUE(WaitUntil([&] { return watch.Read().top >= 0; }, std::chrono::milliseconds(500)));
    Sender sender(mesh.net().lan(), node0, static_cast<uint64_t>(watch.top()));
    ASSERT_TRUE(sender.started()) << sender.Out();
    TxCourier courier(mesh.net().lan(), node0, watch, "aged-courier");

    // The owner's coin: its genesis output, then each transfer's change.
    std::pair<std::string, uint32_t> ownerCoin;
    int64_t ownerValue = 0;
    {
        const auto [index, value] = genesis.outputs.at(self);
        ownerCoin = {genesis.hash, index};
        ownerValue = value;
    }
    std::vector<CTransaction> honest;
    std::vector<CTransaction> aged;
    for (int round = 0; round < kRounds; ++round) {
        // The aged ones take the idle road only once the last block is
        // older than they are by the idle window.
        watch.WaitIdle(std::cout, std::chrono::seconds(32) + kAgedBack);
        const uint64_t top = static_cast<uint64_t>(watch.top());
        // The stream, one transaction a quarter second apart, so that it
        // spans a building pass: aged, honest, aged, aged, honest, aged,
        // honest. Each is stamped just before it goes.
        int nextAged = kFirstAged + round * kAgedPerRound;
        int nextHonest = kFirstHonest + round * kHonestStakesPerRound;
        const auto sendAged = [&] {
            // 9.0 s back for the first of the round, 9.9 s for the last.
            const uint64_t back = 9 * kSecond + static_cast<uint64_t>(nextAged - kFirstAged) % kAgedPerRound * 300000;
            aged.push_back(stakeOf(nextAged++, NowUs() - back));
            ASSERT_TRUE(sender.Send(aged.back(), top)) << sender.Out();
        };
        // The honest ones as sent, and how each is built again when it
        // was lost on the way and must go again.
        std::vector<CTransaction> sent;
        std::vector<TxCourier::Build> builds;
        const auto sendHonest = [&](const TxCourier::Build& build) {
            builds.push_back(build);
            sent.push_back(build());
            ASSERT_TRUE(sender.Send(sent.back(), top)) << sender.Out();
        };
        const auto honestStake = [&](int k) { return [&, k] { return stakeOf(k, NowUs()); }; };
        const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
        sendAged();
        pause();
        sendHonest([&, coin = ownerCoin, value = ownerValue] {
            return forgery::Issued(owner, self, global::ca::kTxTypeTx, "", {{coin}}, {{payee, kCoin}, {self, 0}}, 1,
                                   value, NowUs());
        });
        pause();
        sendAged();
        pause();
        sendAged();
        pause();
        sendHonest(honestStake(nextHonest++));
        pause();
        sendAged();
        pause();
        sendHonest(honestStake(nextHonest++));
        if (HasFatalFailure()) return;

        const std::vector<CTransaction> landed = courier.Resend(sent, builds);
        ASSERT_FALSE(HasFailure()) << "round " << round;
        // The withholders were asked and said nothing; the proposal left
        // short of one signature lost no honest transaction: none had to
        // be sent again.
        if (round == 0)
            for (int k = kFirstOneShot; k <= kWithholder; ++k)
                EXPECT_NE(NodeLog(mesh.node(k)).find("left unsigned and unanswered"), std::string::npos) << "node " << k;
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(landed[i].hash(), sent[i].hash()) << "round " << round << " honest " << i;
        honest.insert(honest.end(), landed.begin(), landed.end());
        const CTransaction& transfer = landed.front();
        ownerCoin = {transfer.hash(), 1};
        ownerValue = transfer.utxo().vout(1).value();
        mesh.Phase("round " + std::to_string(round) + ": its honest transactions landed");
    }

    // No proposal of node 0 held an aged one, so none gave an honest
    // transaction up with it (a proposal that fails on a busy machine for
    // its own reasons is no fault of theirs: what it lost went again).
    // How many aged ones it pooled and let expire is only shown (one that
    // arrived after its 10 s was refused at the door instead).
    const std::string out0 = node0.Stdout();
    for (const CTransaction& tx : aged)
        for (const char* outcome : {" packaging fail", " successfully packaged"})
            EXPECT_EQ(out0.find("transaction " + tx.hash() + outcome), std::string::npos) << tx.hash() << outcome;
    size_t pooled = 0;
    for (const CTransaction& tx : aged) pooled += Count(out0, "transaction expired: " + tx.hash()) > 0 ? 1 : 0;
    std::cout << pooled << " of " << aged.size() << " aged transactions were pooled and expired" << std::endl;

    // Every node holds node 0's blocks.
    const View ref = ChainView(db0, {}, 1);
    std::vector<std::string> dbs;
    for (int k = 0; k < kNodes; ++k) dbs.push_back(mesh.node(k).workdir() + "/data.db");
    const std::vector<size_t> behind =
        WaitStores(dbs, {}, 1, [&](const View& v) { return v.heights == ref.heights; }, 300s);
    EXPECT_TRUE(behind.empty()) << behind.size() << " nodes do not hold node 0's blocks\n" << mesh.Report();
    mesh.Stop();

    // Every store: the honest transactions, no aged one; the stakes and
    // balances they name as they made them.
    std::vector<std::string> watched = {payee};
    for (const auto& [k, account] : r) watched.push_back(account.GetBase58());
    for (int k = 0; k < kNodes; ++k) {
        std::vector<std::string> extra;
        for (const std::string& a : watched) extra.insert(extra.end(), {"--addr", a});
        const View store = ChainView(dbs[static_cast<size_t>(k)], extra, 1);
        EXPECT_EQ(store.heights, ref.heights) << "node " << k;
        for (const CTransaction& tx : honest) EXPECT_NE(FindTx(store, tx.hash()), nullptr) << "node " << k;
        for (const CTransaction& tx : aged) EXPECT_EQ(FindTx(store, tx.hash()), nullptr) << "node " << k;
        EXPECT_EQ(store.accounts.at(payee).balance, genesis.outputs.at(payee).second + kRounds * kCoin)
            << "node " << k;
        for (const auto& [who, account] : r) {
            const auto [index, value] = genesis.outputs.at(account.GetBase58());
            const View::Account& held = store.accounts.at(account.GetBase58());
            if (who < kFirstAged) {
                EXPECT_EQ(held.stake, static_cast<uint64_t>(kStake)) << "node " << k << " staker " << who;
                EXPECT_LT(held.balance, value - kStake) << "node " << k << " staker " << who;
            } else {
                EXPECT_EQ(held.stake, 0u) << "node " << k << " aged " << who;
                EXPECT_EQ(held.balance, value) << "node " << k << " aged " << who;
            }
        }
    }
}

}  // namespace
}  // namespace agednet
