// Outputs named twice and contracts changed twice, against a chain that 21
// real nodes grow (the fewest that do: a packager and 20 flow signers). An
// outsider hands node 0, the packager of the idle chain, transactions it
// built with genesis recipients' keys: an unstake and a disinvest that name
// the returned output twice, which would mint it again, and, one a second
// for half a minute, fresh copies of a transfer naming one output under two
// indexes, each of which would make node 0's next block fail its check.
// Meanwhile two accounts call one contract at node 0's console, each call
// changing it: in one block they would make saving fail on every node.
// None of the forgeries lands and no balance moves; the first call lands
// while the copies still come; the second lands in a block of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block.pb.h"
#include "ca/flow/tx_flow.h"
#include "common/global.h"
#include "tests/attack/forger.h"
#include "tests/attack/forgery.h"
#include "tests/attack/genesis_accounts.h"
#include "tests/harness/mesh.h"
#include "tests/harness/net_rounds.h"
#include "tests/harness/test_chain.h"
#include "utils/accounts/account.h"
#include "utils/text/hex_code.h"

namespace spentnet {
namespace {

using namespace zavtest;
namespace fs = std::filesystem;

constexpr int kNodes = 21;
constexpr int64_t kCoin = 100000000;
constexpr int64_t kStake = 1000 * kCoin;
constexpr int64_t kQualifying = 10000 * kCoin;
constexpr int64_t kInvest = 100 * kCoin;
// Recipient keys by role: 1 .. 20 are nodes 1 .. 20; the others have no
// node of their own.
constexpr int kStaker = 21;     // stakes, then forges an unstake
constexpr int kInvestor = 22;   // invests in kStaker, then forges a disinvest
constexpr int kCounter = 23;    // forges the transfer counting its output twice
constexpr int kBacker = 24;     // invests in the genesis owner (node 0)
constexpr int kCaller = 30;     // calls the contract second from node 0's console
constexpr int kFirstCaller = 31;  // calls the contract first from node 0's console
constexpr int kDeployer = 32;   // deploys the contract from node 0's console
constexpr int kPayee = 40;
const char* kSetExtra = "a234fb5b";  // Counter.setExtra(uint256)

std::string Word(uint64_t v) {
    std::ostringstream out;
    out << std::hex << std::setw(64) << std::setfill('0') << v;
    return out.str();
}

const View::Tx* FindCall(const View& v, const std::string& caller) {
    return v.FindTx([&](const View::Tx& tx) {
        return tx.txtype == global::ca::kTxTypeCallContract && !tx.owners.empty() && tx.owners[0] == caller;
    });
}

// The answers of a call of Counter.setExtra(value) at the console, one
// after another (the console reads them as it asks).
std::string CallAnswers(const std::string& caller, const std::string& deployer, const std::string& deployHash,
                        uint64_t value) {
    return "9\n" + caller + "\n" + deployer + "\n" + deployHash + "\n0x" + kSetExtra + Word(value) + "\n0\n0\n";
}

TEST(SpentOnceNet, ForgeriesNeverLandAndTwoCallsOfOneContractLandOnePerBlock) {
    if (const std::string why = GenesisMeshSkip(kNodes); !why.empty()) GTEST_SKIP() << why;

    const GenesisParties parties(KeyRange(1, kBacker));
    const GenesisOutputs& genesis = parties.genesis;
    const std::vector<std::string>& keys = parties.keys;
    const Account& owner = parties.owner;
    const std::string& self = parties.self;
    const auto r = [&](int k) -> const Account& { return parties.account(k); };
    const auto addr = [&](int k) { return parties.addr(k); };
    // The deployer and each caller hold only their genesis output: a
    // deployment or call typed again spends what the first spent, so that
    // only one of them can land.
    const std::string deployer = AddrOf(keys[kDeployer]);
    const std::string firstCaller = AddrOf(keys[kFirstCaller]);
    const std::string caller = AddrOf(keys[kCaller]);
    const std::string payee = AddrOf(keys[kPayee]);

    Mesh mesh("spent-once");
    mesh.AddKey(0, keys[kDeployer]);
    mesh.AddKey(0, keys[kFirstCaller]);
    mesh.AddKey(0, keys[kCaller]);
    ASSERT_TRUE(mesh.ok());
    ASSERT_TRUE(mesh.Start(kNodes));
    NodeProcess& node0 = mesh.node(0);
    const std::string db0 = node0.workdir() + "/data.db";
    {
        std::string code = ReadFile(std::string(ZAV_SOURCE_DIR) + "/tests/ca/fixtures/Counter.bin");
        while (!code.empty() && (code.back() == '\n' || code.back() == ' ')) code.pop_back();
        fs::create_directories(node0.workdir() + "/contract");
        WriteFile(node0.workdir() + "/contract/contract", code);
    }
    Console console{{[&](const std::string& text) { return node0.Write(text); }, [&] { return node0.Stdout(); }}};
    ASSERT_TRUE(console.Shown(kMenuPrompt));
    ChainWatch watch(db0);
    TxCourier courier(mesh.net().lan(), node0, watch, "spent-once-forger");
    const auto items = [&](const std::vector<CTransaction>& txs) { return courier.Items(txs); };
    // Types `answers` at node 0's console again in the next idle window for
    // as long as `seen` finds nothing in node 0's store, a minute after they
    // were last typed (at `typed`) and with the chain quiet for 20 s: what
    // was typed may be lost on the way (a proposal that failed on a busy
    // machine, an expired one), and its owner types it again. Node 0's store
    // once `seen` finds it, or as it is after ten times the patience.
    const auto typedUntilSeen = [&](const std::string& what, const std::string& answers, const std::function<bool(const View&)>& seen,
                                    Clock::time_point typed) {
        // The whole chain: the reads while waiting for the idle window
        // move the watch past blocks not looked at here.
        const auto read = [&] {
            watch.Read();
            return ChainView(db0);
        };
        View v = read();
        for (const auto by = Clock::now() + 10 * kPatience; !seen(v) && Clock::now() < by;) {
            std::this_thread::sleep_for(1s);
            v = read();
            if (seen(v) || Clock::now() - typed < 60s || Clock::now() - watch.last_change() < 20s) continue;
            watch.WaitIdle(std::cout);
            if (seen(v = read())) break;
            std::cout << "typing " << what << " again" << std::endl;
            console.read = node0.Stdout().size();
            if (!console.io.write(answers)) break;
            typed = Clock::now();
        }
        return v;
    };

    // ---- Stakes of node 0's owner, nodes 1 .. 20's accounts and the staker.
    std::map<int, CTransaction> stakes;
    std::vector<TxCourier::Build> builds;
    const std::string stakeData =
        R"({"TxInfo":{"StakeAmount":)" + std::to_string(kStake) + R"(,"StakeType":"Net"}})";
    const auto stakeOf = [&](const Account& who) {
        return [&, who] {
            const auto [index, value] = genesis.outputs.at(who.GetBase58());
            return forgery::Issued(who, self, global::ca::kTxTypeStake, stakeData, {{{genesis.hash, index}}},
                                   {{global::ca::kVirtualStakeAddr, kStake}, {who.GetBase58(), 0}}, 1, value,
                                   NowUs());
        };
    };
    builds.push_back(stakeOf(owner));
    for (int k = 1; k <= kStaker; ++k) builds.push_back(stakeOf(r(k)));
    watch.Read();
    {
        const std::vector<CTransaction> landed = courier.SendUntilLanded(builds);
        for (int k = 1; k <= kStaker; ++k) stakes.emplace(k, landed[static_cast<size_t>(k)]);
    }
    mesh.Phase("stakes landed");

    // ---- Investments qualifying every node, the investor's in the
    // staker; then, node 0 qualified to take it, the contract's deployment
    // at node 0's console.
    watch.WaitIdle(std::cout);
    const auto investData = [](const std::string& bonus, int64_t amount) {
        return R"({"TxInfo":{"BonusAddr":")" + bonus + R"(","InvestAmount":)" + std::to_string(amount) +
               R"(,"InvestType":"Normal"}})";
    };
    const auto investOf = [&](const Account& who, const std::string& bonus, int64_t amount,
                              const std::pair<std::string, uint32_t>& spends, int64_t value) {
        return [&, who, bonus, amount, spends, value] {
            return forgery::Issued(who, self, global::ca::kTxTypeInvest, investData(bonus, amount), {{spends}},
                                   {{global::ca::kVirtualInvestAddr, amount}, {who.GetBase58(), 0}}, 1, value,
                                   NowUs());
        };
    };
    builds.clear();
    for (int k = 1; k <= 20; ++k) {
        const CTransaction& stake = stakes.at(k);
        builds.push_back(investOf(r(k), addr(k), kQualifying, {stake.hash(), 1}, stake.utxo().vout(1).value()));
    }
    const auto genesisOutput = [&](int k) { return parties.Output(k); };
    builds.push_back(investOf(r(kBacker), self, kQualifying, genesisOutput(kBacker).first,
                              genesisOutput(kBacker).second));
    builds.push_back(investOf(r(kInvestor), addr(kStaker), kInvest, genesisOutput(kInvestor).first,
                              genesisOutput(kInvestor).second));
    const std::vector<CTransaction> investments = courier.SendUntilLanded(builds);
    const CTransaction investment = investments.back();
    const uint64_t investedAt = LatestTime(investments);
    watch.WaitIdle(std::cout);
    const std::string deployAnswers = std::string("8\n") + deployer +
                                      "\n0\nCounter\n0\n0.8.28\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n";
    ASSERT_TRUE(console.io.write(deployAnswers));
    View v = typedUntilSeen(
        "the deployment", deployAnswers, [](const View& seen) { return !seen.contracts.empty(); }, Clock::now());
    ASSERT_EQ(v.contracts.size(), 1u) << console.Unread();
    const std::string deployHash = v.contracts[0][1];
    const std::string contract = v.contracts[0][2];
    mesh.Phase("investments and the deployment landed");

    const std::vector<std::string> watched = {addr(kStaker), addr(kInvestor), addr(kCounter)};
    const std::map<std::string, View::Account> before = Holdings(db0, watched);

    // ---- The forgeries, while two accounts call the contract. Investments
    // may be returned a minute after they were made.
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::microseconds(investedAt)) + 62s);
    watch.WaitIdle(std::cout);
    const auto staked = stakes.at(kStaker);
    const CTransaction unstake = forgery::Issued(
        r(kStaker), self, global::ca::kTxTypeUnstake, R"({"TxInfo":{"UnstakeUtxo":")" + staked.hash() + R"("}})",
        {{{staked.hash(), 1}, {staked.hash(), 1}}, {{staked.hash(), 0}}},
        {{addr(kStaker), kStake}, {addr(kStaker), 0}}, 1, 2 * kStake + staked.utxo().vout(1).value(), NowUs());
    const CTransaction disinvest = forgery::Issued(
        r(kInvestor), self, global::ca::kTxTypeDisinvest,
        R"({"TxInfo":{"BonusAddr":")" + addr(kStaker) + R"(","DisinvestUtxo":")" + investment.hash() + R"("}})",
        {{{investment.hash(), 1}, {investment.hash(), 1}}, {{investment.hash(), 0}}},
        {{addr(kInvestor), kInvest}, {addr(kInvestor), 0}}, 1, 2 * kInvest + investment.utxo().vout(1).value(),
        NowUs());
    std::vector<CTransaction> forged = {unstake, disinvest};
    const auto [counted, counterValue] = genesisOutput(kCounter);
    // Copies of the counter's double spend, one a second, each timed as it
    // goes: their items, the copies added to `forged`.
    constexpr int kCopies = 30;
    const auto copies = [&] {
        const uint64_t copiesFrom = NowUs();
        std::vector<std::string> list;
        for (int i = 0; i < kCopies; ++i) {
            forged.push_back(forgery::Issued(r(kCounter), self, global::ca::kTxTypeTx, "",
                                             {{counted, {counted.first, counted.second + 1}}},
                                             {{payee, 2 * counterValue - 1000 * kCoin}, {addr(kCounter), 0}}, 1,
                                             2 * counterValue, copiesFrom + static_cast<uint64_t>(i) * kSecond));
            list.push_back(items({forged.back()}).front());
            list.push_back(ForgerPause(1s));
        }
        return list;
    };
    std::vector<std::string> list = items({unstake, disinvest});
    for (const std::string& item : copies()) list.push_back(item);

    ASSERT_TRUE(console.io.write(CallAnswers(firstCaller, deployer, deployHash, 5) +
                                 CallAnswers(caller, deployer, deployHash, 7)));
    auto forger = StartForger(mesh.net().lan(), {node0.ip()}, static_cast<uint32_t>(watch.top()), list);
    ASSERT_NE(forger, nullptr);
    // The first call lands while the copies still come: on a busy machine
    // the blocks may take longer than one forger's copies, and more come
    // from a new one until the call is seen. A call lost on the way (its
    // proposal failed, it expired) is typed again, as its caller would.
    const View::Tx* first = nullptr;
    for (int round = 0; !first && round < 8; ++round) {
        if (round > 0) {
            std::string out;
            EXPECT_TRUE(ForgerSent(*forger, out)) << out;
            if (Clock::now() - watch.last_change() >= 32s) {
                std::cout << "typing the first call again" << std::endl;
                console.read = node0.Stdout().size();
                ASSERT_TRUE(console.io.write(CallAnswers(firstCaller, deployer, deployHash, 5)));
            }
            forger = StartForger(mesh.net().lan(), {node0.ip()}, static_cast<uint32_t>(watch.top()), copies());
            ASSERT_NE(forger, nullptr);
        }
        while (!first && forger->Stdout().find("sent\n") == std::string::npos) {
            std::this_thread::sleep_for(1s);
            v = watch.Read();
            first = FindCall(v, firstCaller);
        }
    }
    ASSERT_NE(first, nullptr) << "no block while the copies came\n" << Tail(NodeLog(node0), 6000);
    const uint64_t firstHeight = first->height;
    mesh.Phase("the first call landed at height " + std::to_string(firstHeight) + " while the copies came");
    std::string out;
    EXPECT_TRUE(ForgerSent(*forger, out)) << out;
    // Each forgery reached admission and its stateless check refused it.
    const std::string log = NodeLog(node0);
    for (const auto& [tx, code] : {std::pair{unstake, -11040}, std::pair{disinvest, -11040},
                                   std::pair{forged[2], -11041}, std::pair{forged.back(), -11041}})
        EXPECT_NE(log.find("trasaction " + tx.hash() + " turnover fail " + std::to_string(code)), std::string::npos)
            << tx.hash();

    // ---- The second call, built again on the first.
    v = typedUntilSeen("the second call", CallAnswers(caller, deployer, deployHash, 7),
                       [&](const View& seen) { return FindCall(seen, caller) != nullptr; }, Clock::now() - 1h);
    const View::Tx* second = FindCall(v, caller);
    const uint64_t secondHeight = second ? second->height : 0;
    ASSERT_GT(secondHeight, firstHeight) << Tail(NodeLog(node0), 6000);
    mesh.Phase("the second call landed at height " + std::to_string(secondHeight));
    mesh.Stop();

    // Every store: the same blocks, no forgery, the calls in two blocks, the
    // contract as the second call left it, the forgers' holdings unchanged.
    const std::string extraSlot = Word(1);
    const View ref = ChainView(db0, {}, 1);
    for (int k = 0; k < kNodes; ++k) {
        std::vector<std::string> extra = {"--storage", contract, extraSlot};
        for (const std::string& a : watched) extra.insert(extra.end(), {"--addr", a});
        const View store = ChainView(mesh.node(k).workdir() + "/data.db", extra, 1);
        EXPECT_EQ(store.heights, ref.heights) << "node " << k;
        for (const CTransaction& tx : forged) EXPECT_EQ(FindTx(store, tx.hash()), nullptr) << "node " << k;
        const View::Tx* a = FindCall(store, firstCaller);
        const View::Tx* b = FindCall(store, caller);
        ASSERT_TRUE(a && b) << "node " << k;
        EXPECT_NE(a->block, b->block) << "node " << k;
        EXPECT_EQ(store.storage.count(contract + " " + extraSlot) ? store.storage.at(contract + " " + extraSlot) : "",
                  Word(7))
            << "node " << k;
        for (const std::string& who : watched) {
            EXPECT_EQ(store.accounts.at(who).balance, before.at(who).balance) << "node " << k << " " << who;
            EXPECT_EQ(store.accounts.at(who).stake, before.at(who).stake) << "node " << k << " " << who;
            EXPECT_EQ(store.accounts.at(who).invested, before.at(who).invested) << "node " << k << " " << who;
        }
    }
}

}  // namespace
}  // namespace spentnet
