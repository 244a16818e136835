// A property of the whole class of rules about other transactions: seeded
// transactions of every kind, honest and hostile (outputs named twice,
// spent or unreadable outputs, conflicting once-only allowances, missing
// co-signers, declarations of another address, an unstake or a disinvest
// beside an investment in or a claim of the same node), packed into sibling
// blocks. Any block the full check accepts is saved whole, and sibling
// blocks that the settlement lets stand together give the same verdicts
// and the same store in every order they are saved.
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/iterator.h>

#include "ca/blocks/block_http_callback.h"
#include "ca/blocks/block_pool.h"
#include "ca/flow/tx_conflicts.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/attack/forgery.h"
#include "tests/ca/blocks/pool_fixture.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/owner_signs.h"
#include "tests/harness/time_units.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/text/base64.h"
#include "utils/text/hex_code.h"
#include "utils/text/string_util.h"

namespace onceprop {
namespace {

using blockfix::Key;
using blockfix::Save;
using Store = std::map<std::string, std::string>;

constexpr uint64_t kT0 = global::ca::kGenesisTime + 5 * kDay + 12 * 3600 * kSecond;
constexpr int kUsers = 3;
constexpr int kSlots = 6;                          // funded outputs per user
constexpr int64_t kFunds = 10000000000000;         // 100,000 coins per output
constexpr int64_t kStakeAmount = 100000000000;     // the smallest stake
constexpr int64_t kSmallInvest = 4000000000;       // 40 coins
constexpr int64_t kLargeInvest = 5400000000000;    // 54,000 coins: two pass the node's 65,000
constexpr int kSiblings = 3;
// The siblings' time: the staker's stake and the backer's investment are
// more than a minute old, so that both may be returned.
constexpr uint64_t kSiblingTime = kT0 + 120 * kSecond;
constexpr int kSeeds = 24;

const Account& User(int u) { return Key(400 + u); }
// Nodes that sign, are invested in and package the multi-signature spends.
const Account& Node(int i) { return Key(200 + i); }
std::vector<const Account*> Flow() { return blockfix::FlowSigners(200, 19); }
const Account& Packager() { return Node(19); }
// Multi-signature keys: 0 declared before the siblings, 1 and 2 not.
const Account& Multi(int i)
{
    static const Account keys[] = {Account(kBase58Ver_MultiSign), Account(kBase58Ver_MultiSign),
                                   Account(kBase58Ver_MultiSign)};
    return keys[i];
}
const Account& Cosigner(int i) { return Key(500 + i); }
// A user that staked on the chain, and one that invested in it there.
constexpr int kStaker = 1;
constexpr int kBacker = 2;
constexpr int64_t kBacking = 1000000000000;  // 10,000 coins

// Flow signatures of the packager and of every flow signer, after the
// content (co-signatures included) is final.
void FlowSign(CTransaction& tx, const Account& packager)
{
    tx.clear_verifysign();
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    CSign* own = tx.add_verifysign();
    own->set_pub(packager.GetPubStr());
    own->set_sign(forgery::Sign(packager, tx.hash()));
    for (const Account* f : Flow())
    {
        CSign* sign = tx.add_verifysign();
        sign->set_pub(f->GetPubStr());
        sign->set_sign(forgery::Sign(*f, tx.hash()));
    }
}

std::string DeclarationData(const Account& multi)
{
    return R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(multi.GetPubStr()) + R"(","SignAddrList":[")" +
           Cosigner(0).GetBase58() + R"(",")" + Cosigner(1).GetBase58() + R"(",")" + Cosigner(2).GetBase58() +
           R"("],"SignThreshold":2}})";
}

class OnceOnlyProperty : public ::testing::Test {
protected:
    void TearDown() override { Close(); }

    void Close()
    {
        if (!open_) return;
        pooltest::CloseChain();
        log_.reset();
        dir_.reset();
        open_ = false;
    }

    static Store Dump() { return pooltest::DumpStore(); }

    // The chain every seed starts from, the same each time it is made: the
    // test genesis; block 1 funds every user's outputs, multi-signature
    // address 0 and a declarer; block 2 spends each user's last output,
    // declares address 0 and stakes the staker; block 3 invests the backer
    // in the staker; the nodes are staked and invested in (records), and one
    // user output's value is made unreadable.
    void Open()
    {
        Close();
        dir_ = std::make_unique<ScratchDir>();
        log_ = std::make_unique<rulestest::CapturedLog>();
        ASSERT_TRUE(rulestest::OpenNodeStore());
        open_ = true;
        ca_clock::SetForTest([] { return kT0 + kHour; });
        CBlock genesis;
        ASSERT_TRUE(genesis.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));

        std::vector<CTransaction> mints;
        funded_.assign(kUsers, {});
        for (int u = 0; u < kUsers; ++u)
        {
            for (int s = 0; s < kSlots; ++s)
            {
                CTransaction mint = forgery::Mint(User(u).GetBase58(), kFunds, kT0 + u * kSlots + s);
                funded_[u].push_back(mint.hash());
                mints.push_back(mint);
            }
        }
        multiFunded_.clear();
        for (int s = 0; s < kSlots; ++s)
        {
            const CTransaction multiFund = forgery::Mint(Multi(0).GetBase58(), kFunds, kT0 + 100 + s);
            multiFunded_.push_back(multiFund.hash());
            mints.push_back(multiFund);
        }
        const CTransaction declarerFund = forgery::Mint(User(0).GetBase58(), kFunds, kT0 + 200);
        mints.push_back(declarerFund);
        const CTransaction stakerFund = forgery::Mint(User(kStaker).GetBase58(), kFunds, kT0 + 201);
        const CTransaction backerFund = forgery::Mint(User(kBacker).GetBase58(), kFunds, kT0 + 202);
        mints.push_back(stakerFund);
        mints.push_back(backerFund);
        const CBlock b1 = blockfix::MakeBlock(1, genesis.hash(), kT0 + kSecond, mints, blockfix::BlockSigners());
        ASSERT_EQ(Save(b1), 0);

        std::vector<CTransaction> spends;
        spent_.clear();
        for (int u = 0; u < kUsers; ++u)
        {
            const std::string last = funded_[u].back();
            funded_[u].pop_back();
            spent_.push_back(last);
            CTransaction tx = blockfix::Transfer(User(u), last, kFunds, Key(3).GetBase58(), 1000, kT0 + 2 * kSecond,
                                                 Flow());
            spends.push_back(tx);
        }
        spends.push_back(Declaration(User(0), declarerFund.hash(), Multi(0), Multi(0).GetBase58(),
                                     kT0 + 2 * kSecond));
        stake_ = Signed(User(kStaker), global::ca::kTxTypeStake, StakeData(), {{stakerFund.hash(), 0}},
                        {{global::ca::kVirtualStakeAddr, kStakeAmount}, {User(kStaker).GetBase58(), 0}}, kFunds,
                        kT0 + 2 * kSecond);
        spends.push_back(stake_);
        const CBlock b2 = blockfix::MakeBlock(2, b1.hash(), kT0 + 2 * kSecond, spends, blockfix::BlockSigners());
        ASSERT_EQ(Save(b2), 0);
        backing_ = Signed(User(kBacker), global::ca::kTxTypeInvest, InvestData(User(kStaker), kBacking),
                          {{backerFund.hash(), 0}},
                          {{global::ca::kVirtualInvestAddr, kBacking}, {User(kBacker).GetBase58(), 0}}, kFunds,
                          kT0 + 3 * kSecond);
        top_ = blockfix::MakeBlock(3, b2.hash(), kT0 + 3 * kSecond, {backing_}, blockfix::BlockSigners());
        ASSERT_EQ(Save(top_), 0) << log_->Text();

        DBReadWriter db;
        for (int i = 0; i < 20; ++i) blockfix::Qualify(db, Node(i).GetBase58(), kT0 - 3 * kDay, 900 + i);
        // User 0's first output: held, but its value cannot be read.
        unreadable_ = funded_[0].front();
        ASSERT_EQ(db.RemoveUtxoValueByUtxoHashs(unreadable_, User(0).GetBase58(), std::to_string(kFunds)),
                  DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }

    static std::string StakeData()
    {
        return R"({"TxInfo":{"StakeAmount":)" + std::to_string(kStakeAmount) + R"(,"StakeType":"Net"}})";
    }
    static std::string InvestData(const Account& node, int64_t amount)
    {
        return R"({"TxInfo":{"BonusAddr":")" + node.GetBase58() + R"(","InvestAmount":)" + std::to_string(amount) +
               R"(,"InvestType":"Normal"}})";
    }
    // A transaction of `from` packaged by it and flow-signed: see
    // forgery::Issued (the last output takes the change).
    static CTransaction Signed(const Account& from, uint32_t type, const std::string& data,
                               const std::vector<std::pair<std::string, uint32_t>>& spent,
                               const std::vector<std::pair<std::string, int64_t>>& outs, int64_t in, uint64_t time)
    {
        std::vector<std::vector<std::pair<std::string, uint32_t>>> vins;
        for (const auto& prev : spent) vins.push_back({prev});
        CTransaction tx =
            forgery::Issued(from, from.GetBase58(), type, data, vins, outs, outs.size() - 1, in, time);
        forgery::SignAll(tx, from, from, from.GetPubStr(), Flow());
        return tx;
    }

    static CTransaction Declaration(const Account& from, const std::string& prev, const Account& multi,
                                    const std::string& output0, uint64_t time)
    {
        CTransaction tx = forgery::Issued(from, from.GetBase58(), global::ca::kTxTypeDeclaration,
                                          DeclarationData(multi), {{{prev, 0}}},
                                          {{output0, 1000}, {from.GetBase58(), 0}}, 1, kFunds, time);
        forgery::SignAll(tx, from, from, from.GetPubStr(), Flow());
        forgery::SignDeclaration(tx, from, multi, Flow());
        return tx;
    }

    // What a transaction uses: its kind (0 transfer, 1 stake, 2 investment,
    // 3 declaration, 4 multi-signature spend, 5 the staker's unstake, 6 the
    // backer's disinvest, 7 the staker's bonus claim), its user and the node
    // or key it names.
    struct Choice {
        int kind = 0;
        int user = 0;
        int sub = 0;
    };

    // One transaction of a kind drawn at random, or the twin of an earlier
    // choice (the same kind, user and node or key: another claim on its
    // allowance). Its input is mostly one of the user's outputs not handed
    // out yet; now and then one handed out before (a repeat), one spent in
    // block 2, or the unreadable one.
    CTransaction Draw(std::mt19937_64& rng, uint64_t time, Choice& choice, bool twin)
    {
        const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
        if (!twin)
        {
            static constexpr int kKinds[] = {0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7};
            choice.kind = kKinds[pick(16)];
            choice.user = pick(kUsers);
            if (choice.kind >= 5) choice.user = choice.kind == 6 ? kBacker : kStaker;
            choice.sub = pick(3);
        }
        const int u = choice.user;
        const Account& user = User(u);
        const auto input = [&]() -> std::string {
            const int roll = pick(24);
            if (roll == 0) return spent_[static_cast<size_t>(pick(kUsers))];
            if (roll == 1 && !used_.empty()) return used_[static_cast<size_t>(pick(static_cast<int>(used_.size())))];
            std::vector<std::string>& mine = fresh_[static_cast<size_t>(u)];
            if (roll == 2 || mine.empty()) return unreadable_;
            const std::string out = mine.back();
            mine.pop_back();
            used_.push_back(out);
            return out;
        };
        const auto issued = [&](const Account& from, uint32_t type, const std::string& data,
                                std::vector<std::pair<std::string, int64_t>> outs, size_t change) {
            CTransaction tx =
                forgery::Issued(from, from.GetBase58(), type, data, {{{input(), 0}}}, outs, change, kFunds, time);
            forgery::SignAll(tx, from, from, from.GetPubStr(), Flow());
            return tx;
        };
        // The unreadable output is user 0's: others naming it fail as not held.
        switch (choice.kind)
        {
            case 0:  // transfer
                return issued(user, global::ca::kTxTypeTx, "",
                              {{Key(3).GetBase58(), 1000 + pick(1000)}, {user.GetBase58(), 0}}, 1);
            case 1:  // stake
                return issued(user, global::ca::kTxTypeStake,
                              R"({"TxInfo":{"StakeAmount":)" + std::to_string(kStakeAmount) +
                                  R"(,"StakeType":"Net"}})",
                              {{global::ca::kVirtualStakeAddr, kStakeAmount}, {user.GetBase58(), 0}}, 1);
            case 2: {  // investment in two nodes or the staker, now and then a large one
                const int64_t amount = pick(3) == 0 ? kLargeInvest : kSmallInvest;
                const Account& node = choice.sub == 2 ? User(kStaker) : Node(choice.sub);
                return issued(user, global::ca::kTxTypeInvest, InvestData(node, amount),
                              {{global::ca::kVirtualInvestAddr, amount}, {user.GetBase58(), 0}}, 1);
            }
            case 5: {  // the staker's unstake: the stake, then its change
                const Account& staker = User(kStaker);
                const int64_t change = stake_.utxo().vout(1).value();
                CTransaction tx = forgery::Issued(
                    staker, staker.GetBase58(), global::ca::kTxTypeUnstake,
                    R"({"TxInfo":{"UnstakeUtxo":")" + stake_.hash() + R"("}})",
                    {{{stake_.hash(), 1}}, {{stake_.hash(), 0}}},
                    {{staker.GetBase58(), kStakeAmount}, {staker.GetBase58(), 0}}, 1, kStakeAmount + change, time);
                forgery::SignAll(tx, staker, staker, staker.GetPubStr(), Flow());
                return tx;
            }
            case 6: {  // the backer's disinvest from the staker
                const Account& backer = User(kBacker);
                const int64_t change = backing_.utxo().vout(1).value();
                CTransaction tx = forgery::Issued(
                    backer, backer.GetBase58(), global::ca::kTxTypeDisinvest,
                    R"({"TxInfo":{"BonusAddr":")" + User(kStaker).GetBase58() + R"(","DisinvestUtxo":")" +
                        backing_.hash() + R"("}})",
                    {{{backing_.hash(), 1}}, {{backing_.hash(), 0}}},
                    {{backer.GetBase58(), kBacking}, {backer.GetBase58(), 0}}, 1, kBacking + change, time);
                forgery::SignAll(tx, backer, backer, backer.GetPubStr(), Flow());
                return tx;
            }
            case 7:  // the staker's claim of the day, paying the backer
                return issued(User(kStaker), global::ca::kTxTypeBonus,
                              R"({"TxInfo":{"BonusAddrList":3,"BonusAmount":1000}})",
                              {{User(kBacker).GetBase58(), 800}, {User(kStaker).GetBase58(), 0}}, 1);
            case 3: {  // declaration, now and then naming another address in output 0
                const int m = choice.sub;
                const std::string out0 = pick(4) == 0 ? Multi((m + 1) % 3).GetBase58() : Multi(m).GetBase58();
                CTransaction tx = issued(user, global::ca::kTxTypeDeclaration, DeclarationData(Multi(m)),
                                         {{out0, 1000}, {user.GetBase58(), 0}}, 1);
                forgery::SignDeclaration(tx, user, Multi(m), Flow());
                return tx;
            }
            default: {  // a spend of multi-signature address 0 with 0 .. 3 co-signers
                const Account& multi = Multi(0);
                const std::string prev = multiFresh_.empty() ? multiFunded_.front() : multiFresh_.back();
                if (!multiFresh_.empty()) multiFresh_.pop_back();
                CTransaction tx = forgery::Transfer(Packager(), multi, multi.GetBase58(), multi.GetPubStr(), prev,
                                                    kFunds, Key(3).GetBase58(), 1000 + pick(1000), time, Flow());
                CTxUtxo bare = tx.utxo();
                bare.clear_multisign();
                const std::string message = getsha256hash(bare.SerializeAsString());
                // Mostly the threshold of two; else none, one, or a third
                // that is no co-signer.
                const int roll = pick(6);
                const int cosigners = roll < 3 ? 2 : roll - 3 + (roll == 5 ? 1 : 0);
                for (int c = 0; c < cosigners; ++c)
                {
                    const Account& who = c == 2 ? Key(3) : Cosigner(c);
                    CSign* sign = tx.mutable_utxo()->add_multisign();
                    sign->set_pub(who.GetPubStr());
                    sign->set_sign(forgery::Sign(who, message));
                }
                // The address signs the whole transaction over its co-signers.
                zavtest::SignWhole(tx, multi);
                FlowSign(tx, Packager());
                return tx;
            }
        }
    }

    // The siblings of one seed, on the chain made by Open.
    std::vector<CBlock> Siblings(uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        used_.clear();
        fresh_ = funded_;
        fresh_[0].erase(fresh_[0].begin());  // the unreadable one
        multiFresh_ = multiFunded_;
        std::vector<CBlock> blocks;
        std::vector<Choice> choices;
        for (int b = 0; b < kSiblings; ++b)
        {
            std::vector<CTransaction> txs;
            const int n = 1 + static_cast<int>(rng() % 3);
            for (int i = 0; i < n; ++i)
            {
                // Half of a later sibling's transactions are twins of earlier ones.
                const bool twin = !choices.empty() && rng() % 2 == 0;
                Choice choice = twin ? choices[rng() % choices.size()] : Choice{};
                txs.push_back(Draw(rng, kSiblingTime - 10 * kSecond + b * 100 + i, choice, twin));
                choices.push_back(choice);
                // The property is about the rules that read the store: a
                // transaction its own signatures or shape refuse would only
                // take its block out of the settlement.
                EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(txs.back()), 0) << "kind " << choice.kind;
            }
            // Drop repeats of one transaction: a block holding one twice is
            // refused by its structure and teaches nothing here.
            std::set<std::string> hashes;
            std::vector<CTransaction> unique;
            for (const CTransaction& tx : txs)
            {
                if (hashes.insert(tx.hash()).second) unique.push_back(tx);
            }
            blocks.push_back(blockfix::MakeBlock(4, top_.hash(), kSiblingTime + b, unique,
                                                 blockfix::BlockSigners()));
        }
        return blocks;
    }

    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    bool open_ = false;
    std::vector<std::vector<std::string>> funded_;
    std::vector<std::string> spent_;
    std::vector<std::vector<std::string>> fresh_;
    std::vector<std::string> used_;
    std::string unreadable_;
    std::vector<std::string> multiFunded_;
    std::vector<std::string> multiFresh_;
    CTransaction stake_;
    CTransaction backing_;
    CBlock top_;
};

TEST_F(OnceOnlyProperty, AcceptedBlocksSaveWholeAndSiblingsSettleAlikeInEveryOrder)
{
    int accepted = 0;
    int refused = 0;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed)
    {
        Open();
        const std::vector<CBlock> siblings = Siblings(seed);
        // Alone on the chain: a block the full check accepts saves whole.
        std::vector<int> alone;
        for (const CBlock& block : siblings)
        {
            alone.push_back(ca_algorithm::VerifyBlock(block));
            if (alone.back() == 0)
            {
                EXPECT_EQ(Save(block, false), 0) << "seed " << seed << ": accepted block fails to save";
                ++accepted;
            }
            else
            {
                ++refused;
            }
        }
        // The siblings the settlement lets stand together (none shares a
        // conflict key with an earlier one), in one order and in the
        // reverse, which turns every pair around: each is checked against
        // the store with the others saved before it.
        std::vector<size_t> together;
        for (size_t i = 0; i < siblings.size(); ++i)
        {
            bool conflicts = false;
            for (size_t j : together) conflicts = conflicts || Checker::CheckConflict(siblings[i], siblings[j]);
            if (!conflicts) together.push_back(i);
        }
        std::map<size_t, int> firstVerdicts;
        Store firstStore;
        for (const bool first : {true, false})
        {
            if (!first) std::reverse(together.begin(), together.end());
            Open();
            std::map<size_t, int> verdicts;
            for (size_t i : together)
            {
                const int ret = ca_algorithm::VerifyBlock(siblings[i]);
                verdicts[i] = ret == 0 ? 0 : 1;
                if (ret == 0)
                {
                    EXPECT_EQ(Save(siblings[i]), 0) << "seed " << seed << ": accepted sibling fails";
                }
            }
            const Store store = Dump();
            if (first)
            {
                firstVerdicts = verdicts;
                firstStore = store;
                for (size_t i : together)
                {
                    EXPECT_EQ(verdicts[i], alone[i] == 0 ? 0 : 1)
                        << "seed " << seed << ": sibling " << i << " judged otherwise after the others";
                }
                continue;
            }
            EXPECT_EQ(verdicts, firstVerdicts) << "seed " << seed << ": verdicts depend on the order";
            EXPECT_TRUE(store == firstStore) << "seed " << seed << ": the store depends on the order";
        }
    }
    // The generator made both kinds of block.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace onceprop
