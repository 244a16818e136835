// Allowances a kind may use once and checks that must test what saving
// applies, against a chain that 21 real nodes grow (the fewest that do: a
// packager and 20 flow signers), all staked and invested in, and a node to
// be staked beside them; in one idle window an honest declaration lands
// (a multi-signature address with two co-signers, one needed) and an
// account spends its genesis output. In the next,
// an outsider hands node 0, the packager of the idle chain, beside two
// honest transfers: a declaration whose output 0 names the declared
// address; a stake naming the spent output; two bonus claims of the staked
// node, each spending another output; a transfer out of the declared
// address carrying only its own key's signature, once as a peer's TxMsgReq
// and once through another node's "/send_message". Each forgery is refused
// at admission, no node saves any of them, no holding moves, and both
// honest transfers land on every node.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/txbuild/packager.h"
#include "ca/rules/vrf.h"
#include "common/global.h"
#include "tests/attack/forger.h"
#include "tests/attack/forgery.h"
#include "tests/attack/genesis_accounts.h"
#include "tests/harness/mesh.h"
#include "tests/harness/net_rounds.h"
#include "tests/harness/test_chain.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/text/base64.h"

namespace onceonlynet {
namespace {

using namespace zavtest;

constexpr int kNodes = 21;
constexpr int64_t kCoin = 100000000;
constexpr int64_t kStake = 1000 * kCoin;
constexpr int64_t kQualifying = 10000 * kCoin;
constexpr int64_t kDeclared = 100 * kCoin;  // paid to the declared address
// Recipient keys by role: 1 .. 20 are nodes 1 .. 20; the others have no
// node of their own.
constexpr int kClaimant = 21;  // stakes, then claims twice
constexpr int kFunder = 22;    // gives the claimant a second output
constexpr int kDeclarer = 23;  // declares the multi-signature address
constexpr int kSpender = 24;   // spends its output, then stakes it
constexpr int kForger = 25;    // declares its own key under the declared address
constexpr int kHonest1 = 26;
constexpr int kHonest2 = 27;
constexpr int kBacker = 28;    // invests in node 0's owner, so that node 0 packages
constexpr int kPayee = 40;

std::string DeclarationData(const std::string& pub, const std::vector<std::string>& cosigners, int threshold) {
    nlohmann::json info;
    info["MultiSignPub"] = Base64Encode(pub);
    info["SignAddrList"] = cosigners;
    info["SignThreshold"] = threshold;
    return nlohmann::json{{"TxInfo", info}}.dump();
}

// One request to the HTTP port of `node`, from inside its namespace; the
// whole answer (empty when none came within 30 s).
std::string Post(const NodeProcess& node, const std::string& path, const std::string& body) {
    const int fd = node.ConnectTcp(node.ip(), static_cast<uint16_t>(DefaultConfig()["http_port"].get<int>()));
    if (fd < 0) return "";
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" +
                                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return "";
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

TEST(OnceOnlyNet, ForgedOnceOnlyClaimsNeverLandAndTheHonestTransfersDo) {
    if (const std::string why = GenesisMeshSkip(kNodes); !why.empty()) GTEST_SKIP() << why;

    const GenesisParties parties(KeyRange(1, kBacker));
    const GenesisOutputs& genesis = parties.genesis;
    const Account& owner = parties.owner;
    const std::string& self = parties.self;
    const auto r = [&](int k) -> const Account& { return parties.account(k); };
    const auto addr = [&](int k) { return parties.addr(k); };
    const std::string payee = AddrOf(parties.keys[kPayee]);
    const Account multi(kBase58Ver_MultiSign);
    const std::string declared = multi.GetBase58();
    const auto genesisOutput = [&](int k) { return parties.Output(k); };
    // A transaction of kind `type` by account k spending its genesis
    // output, paying `outs` and the change (the last output) back.
    const auto fromGenesis = [&](int k, uint32_t type, const std::string& data,
                                 std::vector<std::pair<std::string, int64_t>> outs) {
        const auto [spent, value] = genesisOutput(k);
        outs.emplace_back(addr(k), 0);
        return forgery::Issued(r(k), self, type, data, {{spent}}, outs, outs.size() - 1, value, NowUs());
    };
    // Its build, made again whenever it is sent again.
    const auto buildFromGenesis = [&](int k, uint32_t type, const std::string& data,
                                      const std::vector<std::pair<std::string, int64_t>>& outs) {
        return [=] { return fromGenesis(k, type, data, outs); };
    };
    const std::string stakeData =
        R"({"TxInfo":{"StakeAmount":)" + std::to_string(kStake) + R"(,"StakeType":"Net"}})";

    Mesh mesh("once-only");
    ASSERT_TRUE(mesh.ok());
    ASSERT_TRUE(mesh.Start(kNodes));
    NodeProcess& node0 = mesh.node(0);
    const std::string db0 = node0.workdir() + "/data.db";
    ChainWatch watch(db0);
    TxCourier courier(mesh.net().lan(), node0, watch, "once-only-forger");
    const auto send = [&](const std::vector<CTransaction>& txs) { courier.Send(courier.Items(txs)); };

    // ---- Every node qualifies (a packager and its flow signers must):
    // the stakes of node 0's owner, of nodes 1 .. 20's accounts and of the
    // claimant, then each node's investment in itself, the backer's in node
    // 0's owner. A stake may package a minute after it was made.
    watch.Read();
    std::vector<TxCourier::Build> builds;
    builds.push_back([&] {
        const auto [index, value] = genesis.outputs.at(self);
        return forgery::Issued(owner, self, global::ca::kTxTypeStake, stakeData, {{{genesis.hash, index}}},
                               {{global::ca::kVirtualStakeAddr, kStake}, {self, 0}}, 1, value, NowUs());
    });
    for (int k = 1; k <= 20; ++k)
        builds.push_back(buildFromGenesis(k, global::ca::kTxTypeStake, stakeData,
                                          {{global::ca::kVirtualStakeAddr, kStake}}));
    builds.push_back(buildFromGenesis(kClaimant, global::ca::kTxTypeStake, stakeData,
                                      {{global::ca::kVirtualStakeAddr, kStake}}));
    const std::vector<CTransaction> round = courier.SendUntilLanded(builds);
    ASSERT_FALSE(HasFailure());
    const CTransaction stake = round.back();
    const uint64_t stakedAt = LatestTime(round);
    watch.WaitIdle(std::cout);
    const auto investData = [](const std::string& node) {
        return R"({"TxInfo":{"BonusAddr":")" + node + R"(","InvestAmount":)" + std::to_string(kQualifying) +
               R"(,"InvestType":"Normal"}})";
    };
    builds.clear();
    for (int k = 1; k <= 20; ++k) {
        builds.push_back([&, k] {
            const CTransaction& staked = round[static_cast<size_t>(k)];
            return forgery::Issued(r(k), self, global::ca::kTxTypeInvest, investData(addr(k)), {{{staked.hash(), 1}}},
                                   {{global::ca::kVirtualInvestAddr, kQualifying}, {addr(k), 0}}, 1,
                                   staked.utxo().vout(1).value(), NowUs());
        });
    }
    builds.push_back(buildFromGenesis(kBacker, global::ca::kTxTypeInvest, investData(self),
                                      {{global::ca::kVirtualInvestAddr, kQualifying}}));
    courier.SendUntilLanded(builds);
    ASSERT_FALSE(HasFailure());
    mesh.Phase("every node staked and invested in, the claimant staked");

    // ---- The honest window before the attack: a second output of the
    // claimant, the declaration (paying the declared address), a spend.
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::microseconds(stakedAt)) + 62s);
    watch.WaitIdle(std::cout);
    const std::vector<CTransaction> window = courier.SendUntilLanded(
        {buildFromGenesis(kFunder, global::ca::kTxTypeTx, "", {{addr(kClaimant), 10 * kCoin}}),
         [&] {
             // The declared key signs its declaration too.
             CTransaction tx = fromGenesis(kDeclarer, global::ca::kTxTypeDeclaration,
                                           DeclarationData(multi.GetPubStr(), {addr(1), addr(2)}, 1),
                                           {{declared, kDeclared}});
             forgery::SignDeclaration(tx, r(kDeclarer), multi);
             return tx;
         },
         buildFromGenesis(kSpender, global::ca::kTxTypeTx, "", {{payee, kCoin}})});
    ASSERT_FALSE(HasFailure());
    const CTransaction& funding = window[0];
    const CTransaction& declaration = window[1];
    mesh.Phase("the funding, the declaration and the spend landed");

    const std::vector<std::string> watched = {addr(kClaimant), addr(kSpender), addr(kForger), declared};
    const std::map<std::string, View::Account> before = Holdings(db0, watched);

    // ---- The forgeries beside two honest transfers, in the next window.
    watch.WaitIdle(std::cout);
    const std::vector<TxCourier::Build> honestBuilds = {
        buildFromGenesis(kHonest1, global::ca::kTxTypeTx, "", {{payee, kCoin}}),
        buildFromGenesis(kHonest2, global::ca::kTxTypeTx, "", {{payee, kCoin}})};
    const CTransaction honest1 = honestBuilds[0]();
    const CTransaction honest2 = honestBuilds[1]();
    const Account own(kBase58Ver_MultiSign);
    CTransaction redeclared =
        fromGenesis(kForger, global::ca::kTxTypeDeclaration, DeclarationData(own.GetPubStr(), {addr(3), addr(4)}, 1),
                    {{declared, kCoin}});
    forgery::SignDeclaration(redeclared, r(kForger), own);
    const CTransaction spentStake = [&] {
        const auto [spent, value] = genesisOutput(kSpender);
        return forgery::Issued(r(kSpender), self, global::ca::kTxTypeStake, stakeData, {{spent}},
                               {{global::ca::kVirtualStakeAddr, kStake}, {addr(kSpender), 0}}, 1, value, NowUs());
    }();
    const auto claim = [&](const std::pair<std::string, uint32_t>& spent, int64_t value, uint64_t time) {
        constexpr int64_t kBonus = 409219479;
        return forgery::Issued(r(kClaimant), self, global::ca::kTxTypeBonus,
                               R"({"TxInfo":{"BonusAddrList":1,"BonusAmount":)" + std::to_string(kBonus) + "}}",
                               {{spent}}, {{addr(kClaimant), 0}}, 0, value + kBonus, time);
    };
    const CTransaction claim1 = claim({stake.hash(), 1}, stake.utxo().vout(1).value(), NowUs());
    const CTransaction claim2 = claim({funding.hash(), 0}, funding.utxo().vout(0).value(), NowUs() + 1000);
    // Out of the declared address with only its own key's signature.
    const auto ownerOnly = [&](int64_t amount) {
        CTransaction tx = forgery::Transfer(owner, multi, declared, multi.GetPubStr(), declaration.hash(),
                                            static_cast<uint64_t>(kDeclared), payee, static_cast<uint64_t>(amount),
                                            NowUs(), {});
        tx.clear_verifysign();
        return tx;
    };
    const CTransaction ownerOnlyPeer = ownerOnly(kCoin);
    CTransaction ownerOnlyWallet = ownerOnly(2 * kCoin);
    // The wallet's road: node 1 takes it and hands it to its packager.
    ownerOnlyWallet.clear_hash();
    const std::string walletHash = getsha256hash(ownerOnlyWallet.SerializeAsString());
    {
        std::string txJson;
        ASSERT_TRUE(google::protobuf::util::MessageToJsonString(ownerOnlyWallet, &txJson).ok());
        const nlohmann::json body = {{"txJson", txJson}, {"height", std::to_string(watch.top())}, {"txType", "0"},
                                     {"vrfJson", ""}};
        const std::string answer = Post(mesh.node(1), "/send_message", body.dump());
        ASSERT_NE(answer.find(walletHash), std::string::npos) << answer;
        EXPECT_NE(answer.find(R"("ErrorCode":"0")"), std::string::npos) << answer;
    }
    const std::vector<CTransaction> forged = {redeclared, spentStake, claim1, claim2, ownerOnlyPeer};
    std::vector<CTransaction> attack = {honest1};
    attack.insert(attack.end(), forged.begin(), forged.end());
    attack.push_back(honest2);
    send(attack);
    // Beside the forgeries the honest transfers go once; one that is lost
    // on the way goes again on its own.
    const std::vector<CTransaction> honest = courier.Resend({honest1, honest2}, honestBuilds);
    ASSERT_FALSE(HasFailure());
    mesh.Phase("both honest transfers landed");
    // Each forgery reached admission and was refused there.
    std::vector<std::string> refused = {walletHash};
    for (const CTransaction& tx : forged) refused.push_back(tx.hash());
    for (const std::string& hash : refused)
        EXPECT_TRUE(forgery::WaitForLog(node0.workdir(), "trasaction " + hash + " turnover fail", 30s)) << hash;
    mesh.Stop();

    // Every store: the same blocks, both honest transfers, no forgery, the
    // forgers' and the declared address's holdings unchanged.
    const View ref = ChainView(db0, {}, 1);
    for (int k = 0; k < kNodes; ++k) {
        std::vector<std::string> extra;
        for (const std::string& a : watched) extra.insert(extra.end(), {"--addr", a});
        const View store = ChainView(mesh.node(k).workdir() + "/data.db", extra, 1);
        EXPECT_EQ(store.heights, ref.heights) << "node " << k;
        for (const CTransaction& tx : honest) EXPECT_NE(FindTx(store, tx.hash()), nullptr) << "node " << k;
        for (const std::string& hash : refused) EXPECT_EQ(FindTx(store, hash), nullptr) << "node " << k;
        for (const std::string& who : watched) {
            EXPECT_EQ(store.accounts.at(who).balance, before.at(who).balance) << "node " << k << " " << who;
            EXPECT_EQ(store.accounts.at(who).stake, before.at(who).stake) << "node " << k << " " << who;
        }
    }
}

}  // namespace
}  // namespace onceonlynet
