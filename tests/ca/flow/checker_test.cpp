// Conflicts among transactions that are not stored yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_conflicts.h"
#include "common/global.h"
#include "utils/accounts/base58.h"

namespace {

struct Spend {
    std::string hash;
    uint32_t n;
    std::string pub;  // the signer's key bytes
};

// One input per spend.
CTransaction Tx(const std::vector<Spend>& spends, uint64_t time = 1, uint32_t txType = 1,
                const std::string& type = "Tx") {
    CTransaction tx;
    tx.set_type(type);
    tx.set_txtype(txType);
    tx.set_time(time);
    for (const Spend& s : spends) {
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        CTxPrevOutput* prev = vin->add_prevout();
        prev->set_hash(s.hash);
        prev->set_n(s.n);
        vin->mutable_vinsign()->set_pub(s.pub);
    }
    return tx;
}

CBlock Block(int64_t height, uint64_t time, const std::vector<CTransaction>& txs) {
    CBlock block;
    block.set_height(height);
    block.set_time(time);
    for (const auto& tx : txs) *block.add_txs() = tx;
    return block;
}

// A call spending `spends`, whose run left `txInfo` (a "TxInfo" object).
CTransaction Call(const std::vector<Spend>& spends, uint64_t time, const std::string& txInfo) {
    CTransaction tx = Tx(spends, time, global::ca::kTxTypeCallContract);
    tx.set_data(R"({"TxInfo":)" + txInfo + "}");
    return tx;
}
// What a run leaves when it changed contract C (moved its latest
// transaction, wrote records), when it only read C, and when it destroyed C.
const std::string kChangesC = R"({"PrevHash":{"C":"L"},"Storage":{"C_n1":"aa","C_rootHash":"r"}})";
const std::string kWritesC = R"({"PrevHash":{},"Storage":{"C_r":"aa","C_rootHash":"r"}})";
const std::string kReadsC = R"({"PrevHash":{},"Storage":{"C_rootHash":"r"}})";
const std::string kDestroysC = R"({"PrevHash":{},"Storage":null,"selfdestructs":{"C":"D"}})";
const std::string kDeploysD = R"({"PrevHash":{},"Storage":{"_n":"aa","_rootHash":"r"}})";

std::vector<uint64_t> Times(const std::vector<CTransaction>& txs) {
    std::vector<uint64_t> out;
    for (const auto& tx : txs) out.push_back(tx.time());
    return out;
}

}  // namespace

TEST(CheckConflict, KeyIsSpentHashAndSigner) {
    const CTransaction a = Tx({{"h", 0, "keyA"}});
    EXPECT_FALSE(Checker::CheckConflict(a, Tx({{"h", 0, "keyB"}})));  // another signer
    EXPECT_TRUE(Checker::CheckConflict(a, Tx({{"h", 1, "keyA"}})));   // the index does not count
    EXPECT_FALSE(Checker::CheckConflict(a, Tx({{"g", 0, "keyA"}})));
    EXPECT_TRUE(
        Checker::CheckConflict(Tx({{"x", 0, "keyC"}, {"h", 0, "keyA"}}), Tx({{"y", 0, "keyD"}, {"h", 3, "keyA"}})));
}

TEST(CheckConflict, PendingPoolAndBlockSet) {
    const CTransaction tx = Tx({{"h", 0, "keyA"}});
    Checker::PendingPool pool;
    pool[5].emplace_back(Tx({{"g", 0, "keyA"}}), TxMsgReq(), 0);
    EXPECT_FALSE(Checker::CheckConflict(tx, pool));
    pool[7].emplace_back(Tx({{"h", 2, "keyA"}}), TxMsgReq(), 0);
    EXPECT_TRUE(Checker::CheckConflict(tx, pool));

    Checker::BlockSet blocks;
    blocks.insert(Block(3, 1, {Tx({{"g", 0, "keyA"}})}));
    EXPECT_FALSE(Checker::CheckConflict(tx, blocks));
    blocks.insert(Block(4, 1, {Tx({{"h", 0, "keyA"}}, 2, 1, "Genesis")}));
    EXPECT_FALSE(Checker::CheckConflict(tx, blocks));  // a genesis transaction in the set is skipped
    const CTransaction spent = Tx({{"h", 0, "keyA"}}, 9);
    blocks.insert(Block(2, 9, {spent}));
    EXPECT_TRUE(Checker::CheckConflict(tx, blocks));
    // A transaction of type "Genesis" never conflicts with the set.
    EXPECT_FALSE(Checker::CheckConflict(Tx({{"h", 0, "keyA"}}, 1, 1, "Genesis"), blocks));

    // Block against the set: the hash of the waiting block's transaction.
    std::string hash;
    EXPECT_TRUE(Checker::CheckConflict(Block(10, 1, {Tx({{"q", 0, "keyQ"}}), tx}), blocks, &hash));
    EXPECT_EQ(hash, ca_algorithm::CalcTransactionHash(spent));
    hash.clear();
    EXPECT_FALSE(Checker::CheckConflict(Block(10, 1, {Tx({{"q", 0, "keyQ"}})}), blocks, &hash));
    EXPECT_EQ(hash, "");
}

TEST(CheckConflict, BlockAgainstBlockSkipsGenesisTransactions) {
    const CTransaction x0 = Tx({{"a", 0, "keyA"}}, 1);
    const CTransaction x1 = Tx({{"h", 0, "keyA"}}, 2);
    const CBlock x = Block(1, 1, {x0, x1});
    std::string hash;
    EXPECT_TRUE(Checker::CheckConflict(x, Block(1, 2, {Tx({{"h", 4, "keyA"}})}), &hash));
    EXPECT_EQ(hash, ca_algorithm::CalcTransactionHash(x1));
    EXPECT_TRUE(Checker::CheckConflict(x, Block(1, 2, {Tx({{"h", 4, "keyA"}})})));
    EXPECT_FALSE(Checker::CheckConflict(x, Block(1, 2, {Tx({{"h", 4, "keyA"}}, 1, 1, "Genesis")})));
    EXPECT_FALSE(Checker::CheckConflict(Block(1, 1, {Tx({{"h", 0, "keyA"}}, 1, 1, "Genesis")}),
                                        Block(1, 2, {Tx({{"h", 4, "keyA"}})})));
}

TEST(CheckConflict, InsideOneBlock) {
    struct Case {
        const char* name;
        std::vector<CTransaction> txs;
        std::vector<uint64_t> reported;  // times of the reported transactions
    };
    const Case cases[] = {
        // Input 0 of an unstake spends the stake, held by "VirtualStake";
        // the stake transaction's change in input 1 is another output.
        {"unstake spending its stake and the stake's change", {Tx({{"s", 1, "keyA"}, {"s", 0, "keyA"}}, 1, 3)}, {}},
        // One output named twice is the stateless check's to refuse; a
        // transaction does not conflict with itself.
        {"transfer naming one output under two indexes", {Tx({{"s", 1, "keyA"}, {"s", 0, "keyA"}}, 1, 1)}, {}},
        {"two unstakes of one stake", {Tx({{"s", 1, "keyA"}}, 1, 3), Tx({{"s", 1, "keyA"}}, 2, 3)}, {2}},
        {"two disinvests of one investment", {Tx({{"i", 1, "keyA"}}, 1, 5), Tx({{"i", 1, "keyA"}}, 2, 5)}, {2}},
        {"an unstake and a transfer of the stake's change", {Tx({{"s", 1, "keyA"}}, 1, 3), Tx({{"s", 0, "keyA"}}, 2)},
         {}},
        {"earliest stays, later ones in time order",
         {Tx({{"h", 0, "keyA"}}, 30), Tx({{"h", 1, "keyA"}}, 10), Tx({{"h", 2, "keyA"}}, 20)},
         {20, 30}},
        {"no shared key", {Tx({{"h", 0, "keyA"}}, 1), Tx({{"h", 0, "keyB"}}, 2)}, {}},
        {"two calls changing one contract", {Call({{"c1", 0, "keyA"}}, 5, kChangesC), Call({{"c2", 0, "keyB"}}, 4, kChangesC)},
         {5}},
    };
    for (const Case& c : cases) {
        std::vector<CTransaction> out = {Tx({}, 99)};  // appended to, not cleared
        Checker::CheckConflict(Block(1, 1, c.txs), out);
        std::vector<uint64_t> expected = {99};
        expected.insert(expected.end(), c.reported.begin(), c.reported.end());
        EXPECT_EQ(Times(out), expected) << c.name;
    }
}

// Two transactions whose runs change one contract conflict as a double
// spend does: in the pool, between sibling blocks, inside a block. A
// contract only read, or created by a deploy, is no one else's.
TEST(CheckConflict, RunsChangingOneContract) {
    const struct {
        const char* name;
        std::string a, b;
        bool conflict;
    } cases[] = {
        {"both move its latest transaction", kChangesC, kChangesC, true},
        {"one writes a record of it", kChangesC, kWritesC, true},
        {"one destroys it", kWritesC, kDestroysC, true},
        {"one only reads it", kChangesC, kReadsC, false},
        {"both only read it", kReadsC, kReadsC, false},
        {"a deploy's own records", kDeploysD, kDeploysD, false},
        {"data that does not parse", "{", kChangesC, false},
    };
    for (const auto& c : cases) {
        const CTransaction a = Call({{"a", 0, "keyA"}}, 1, c.a);
        const CTransaction b = Call({{"b", 0, "keyB"}}, 2, c.b);
        EXPECT_EQ(Checker::CheckConflict(a, b), c.conflict) << c.name;
        Checker::PendingPool pool;
        pool[3].emplace_back(a, TxMsgReq(), 0);
        EXPECT_EQ(Checker::CheckConflict(b, pool), c.conflict) << c.name;
        EXPECT_EQ(Checker::CheckConflict(Block(3, 1, {a}), Block(3, 2, {b})), c.conflict) << c.name;
    }
    // A transfer has no run: its data, whatever it says, names no contract.
    CTransaction transfer = Tx({{"t", 0, "keyC"}}, 3);
    transfer.set_data(R"({"TxInfo":)" + kChangesC + "}");
    EXPECT_FALSE(Checker::CheckConflict(transfer, Call({{"a", 0, "keyA"}}, 1, kChangesC)));
}

// A kind allowed once (or up to a limit) per address uses that allowance
// as a key, spending different outputs notwithstanding: two bonus claims
// of one node on one day, two stakes of one address, two investments of
// one investor or in one node, two declarations of one address.
TEST(CheckConflict, OnceOnlyAllowances) {
    constexpr uint64_t kDay = 86400ULL * 1000000ULL;
    constexpr uint64_t kNoon = 1691625600ULL * 1000000ULL + kDay / 2;
    const auto kind = [](uint32_t type, const std::string& owner, uint64_t time, const std::string& info) {
        const std::string spent = std::to_string(type) + owner + std::to_string(time) + info;
        CTransaction tx = Tx({{spent, 0, "key" + owner}}, time, type);
        tx.mutable_utxo()->add_owner(owner);
        if (!info.empty()) tx.set_data(R"({"TxInfo":)" + info + "}");
        return tx;
    };
    const auto invest = [](const std::string& node) {
        return R"({"BonusAddr":")" + node + R"(","InvestAmount":4000000000,"InvestType":"Normal"})";
    };
    const auto declare = [](const std::string& pub) { return R"({"MultiSignPub":")" + pub + R"("})"; };
    const auto disinvest = [](const std::string& node) {
        return R"({"BonusAddr":")" + node + R"(","DisinvestUtxo":")" + std::string(64, 'a') + R"("})";
    };
    using global::ca::kTxTypeBonus;
    using global::ca::kTxTypeDeclaration;
    using global::ca::kTxTypeDisinvest;
    using global::ca::kTxTypeInvest;
    using global::ca::kTxTypeStake;
    using global::ca::kTxTypeUnstake;
    const struct {
        const char* name;
        CTransaction a, b;
        bool conflict;
    } cases[] = {
        {"two claims of one node, one day", kind(kTxTypeBonus, "N", kNoon, ""),
         kind(kTxTypeBonus, "N", kNoon + kDay / 3, ""), true},
        // A claim states amounts worked out from the totals at the end of
        // the day before its own, which any other day's records move.
        {"claims of one node, two days", kind(kTxTypeBonus, "N", kNoon, ""),
         kind(kTxTypeBonus, "N", kNoon + kDay, ""), true},
        {"a claim and a transfer of its day", kind(kTxTypeBonus, "N", kNoon, ""),
         kind(global::ca::kTxTypeTx, "P", kNoon + 1, ""), false},
        {"a claim and a transfer of the day before", kind(kTxTypeBonus, "N", kNoon, ""),
         kind(global::ca::kTxTypeTx, "P", kNoon - kDay, ""), true},
        {"claims of two nodes", kind(kTxTypeBonus, "N", kNoon, ""), kind(kTxTypeBonus, "M", kNoon, ""), false},
        {"two stakes of one address", kind(kTxTypeStake, "S", 1, ""), kind(kTxTypeStake, "S", 2, ""), true},
        {"stakes of two addresses", kind(kTxTypeStake, "S", 1, ""), kind(kTxTypeStake, "T", 2, ""), false},
        {"one investor in two nodes", kind(kTxTypeInvest, "I", 1, invest("N")),
         kind(kTxTypeInvest, "I", 2, invest("M")), true},
        {"two investors in one node", kind(kTxTypeInvest, "I", 1, invest("N")),
         kind(kTxTypeInvest, "J", 2, invest("N")), true},
        {"two investors in two nodes", kind(kTxTypeInvest, "I", 1, invest("N")),
         kind(kTxTypeInvest, "J", 2, invest("M")), false},
        {"two declarations of one key", kind(kTxTypeDeclaration, "D", 1, declare("cHViMQ==")),
         kind(kTxTypeDeclaration, "E", 2, declare("cHViMQ==")), true},
        {"declarations of two keys", kind(kTxTypeDeclaration, "D", 1, declare("cHViMQ==")),
         kind(kTxTypeDeclaration, "E", 2, declare("cHViMg==")), false},
        {"a stake and a claim of one address", kind(kTxTypeStake, "N", kNoon, ""),
         kind(kTxTypeBonus, "N", kNoon, ""), true},
        {"a stake and an unstake of one address", kind(kTxTypeStake, "N", 1, ""), kind(kTxTypeUnstake, "N", 2, ""),
         true},
        {"a stake by a node and an investment in it", kind(kTxTypeStake, "N", 1, ""),
         kind(kTxTypeInvest, "I", 2, invest("N")), true},
        {"a stake by a node and an investment in another", kind(kTxTypeStake, "N", 1, ""),
         kind(kTxTypeInvest, "I", 2, invest("M")), false},
        {"a stake and another address's claim", kind(kTxTypeStake, "N", kNoon, ""),
         kind(kTxTypeBonus, "M", kNoon, ""), false},
        // What one kind changes and another reads: the node's stake, its
        // investors as the claim pays them.
        {"an unstake by a node and an investment in it", kind(kTxTypeUnstake, "N", 1, ""),
         kind(kTxTypeInvest, "I", 2, invest("N")), true},
        {"an unstake by a node and its claim", kind(kTxTypeUnstake, "N", kNoon, ""),
         kind(kTxTypeBonus, "N", kNoon + kDay, ""), true},
        {"a disinvest from a node and its claim", kind(kTxTypeDisinvest, "I", kNoon, disinvest("N")),
         kind(kTxTypeBonus, "N", kNoon, ""), true},
        {"an unstake by a node and an investment in another", kind(kTxTypeUnstake, "N", 1, ""),
         kind(kTxTypeInvest, "I", 2, invest("M")), false},
        // A disinvest moves the total investment every claim reads.
        {"a disinvest from a node and another node's claim", kind(kTxTypeDisinvest, "I", kNoon, disinvest("N")),
         kind(kTxTypeBonus, "M", kNoon, ""), true},
        {"a disinvest and an investment in one node", kind(kTxTypeDisinvest, "I", 1, disinvest("N")),
         kind(kTxTypeInvest, "J", 2, invest("N")), true},
        {"a disinvest and an investment in another node", kind(kTxTypeDisinvest, "I", 1, disinvest("N")),
         kind(kTxTypeInvest, "J", 2, invest("M")), false},
        {"two disinvests from one node", kind(kTxTypeDisinvest, "I", 1, disinvest("N")),
         kind(kTxTypeDisinvest, "J", 2, disinvest("N")), false},
        {"an investment in a node and its claim", kind(kTxTypeInvest, "I", kNoon, invest("N")),
         kind(kTxTypeBonus, "N", kNoon, ""), true},
        {"an investment in a node and another node's claim", kind(kTxTypeInvest, "I", kNoon, invest("N")),
         kind(kTxTypeBonus, "M", kNoon, ""), false},
        {"an unstake by a node and a disinvest from it", kind(kTxTypeUnstake, "N", 1, ""),
         kind(kTxTypeDisinvest, "I", 2, disinvest("N")), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Checker::CheckConflict(c.a, c.b), c.conflict) << c.name;
        Checker::PendingPool pool;
        pool[3].emplace_back(c.a, TxMsgReq(), 0);
        EXPECT_EQ(Checker::CheckConflict(c.b, pool), c.conflict) << c.name;
        // Each block of its transaction's own time: a block writes the
        // records of its day, which a claim of another day reads.
        EXPECT_EQ(Checker::CheckConflict(Block(3, c.a.time(), {c.a}), Block(3, c.b.time(), {c.b})), c.conflict)
            << c.name;
        // Either order: the changing and the reading side alike.
        EXPECT_EQ(Checker::CheckConflict(c.b, c.a), c.conflict) << c.name;
        std::vector<CTransaction> later;
        Checker::CheckConflict(Block(3, 1, {c.a, c.b}), later);
        EXPECT_EQ(later.size(), c.conflict ? 1u : 0u) << c.name;
    }
    // One claim beside an unstake and a disinvest of its node, and beside
    // another claim of its day, is reported once.
    std::vector<CTransaction> later;
    Checker::CheckConflict(Block(3, 1, {kind(kTxTypeUnstake, "N", kNoon, ""),
                                        kind(kTxTypeDisinvest, "I", kNoon + 1, disinvest("N")),
                                        kind(kTxTypeBonus, "N", kNoon + 2, "")}),
                           later);
    EXPECT_EQ(Times(later), (std::vector<uint64_t>{kNoon + 2}));
}

TEST(BlockTimeAscending, HeightThenTime) {
    Checker::BlockSet blocks;
    blocks.insert(Block(2, 5, {}));
    blocks.insert(Block(1, 9, {}));
    blocks.insert(Block(2, 3, {}));
    blocks.insert(Block(2, 3, {Tx({{"h", 0, "k"}})}));  // same height and time: dropped
    std::vector<std::pair<int64_t, uint64_t>> order;
    for (const auto& b : blocks) order.emplace_back(b.height(), b.time());
    EXPECT_EQ(order, (std::vector<std::pair<int64_t, uint64_t>>{{1, 9}, {2, 3}, {2, 5}}));
}

// What a block reads or writes as a block meets its sibling's transactions
// as the settlement keeps them apart: a block signed by a node against a
// sibling holding that node's unstake, and a block of one day against a
// sibling's claim of the next.
TEST(CheckConflict, BlocksMeetByTheirOwnKeys) {
    constexpr uint64_t kDay = 86400ULL * 1000000ULL;
    constexpr uint64_t kNoon = 1691625600ULL * 1000000ULL + kDay / 2;
    const std::string node = GetBase58Addr("keyN");
    CTransaction unstake = Tx({{"s", 1, "keyN"}}, kNoon, global::ca::kTxTypeUnstake);
    unstake.mutable_utxo()->add_owner(node);
    CTransaction claim = Tx({{"c", 0, "keyM"}}, kNoon + kDay, global::ca::kTxTypeBonus);
    claim.mutable_utxo()->add_owner(GetBase58Addr("keyM"));

    CBlock signedByNode = Block(3, kNoon, {Tx({{"t", 0, "keyT"}}, kNoon)});
    signedByNode.add_sign()->set_pub("keyP");  // the packager
    signedByNode.add_sign()->set_pub("keyN");
    const CBlock withUnstake = Block(4, kNoon + 1, {unstake});
    std::string hash = "none";
    EXPECT_TRUE(Checker::CheckConflict(signedByNode, withUnstake, &hash));
    EXPECT_EQ(hash, "none");  // no transaction of the signed block meets it
    EXPECT_TRUE(Checker::CheckConflict(withUnstake, signedByNode, &hash));
    EXPECT_EQ(hash, ca_algorithm::CalcTransactionHash(unstake));
    Checker::BlockSet blocks{signedByNode};
    EXPECT_TRUE(Checker::CheckConflict(unstake, blocks));

    const CBlock dayBefore = Block(3, kNoon, {Tx({{"u", 0, "keyU"}}, kNoon + kDay)});
    const CBlock withClaim = Block(4, kNoon + kDay, {claim});
    EXPECT_TRUE(Checker::CheckConflict(dayBefore, withClaim));
    EXPECT_TRUE(Checker::CheckConflict(withClaim, dayBefore));
    EXPECT_FALSE(Checker::CheckConflict(Block(3, kNoon + kDay, {Tx({{"u", 0, "keyU"}}, kNoon + kDay)}), withClaim));
}

// An output named by a text that begins like another kind's key stands
// for no other kind: it meets no day, no node and no contract, from either
// side, in lists and in sets alike. And a set finds the days a key meets
// as the lists do.
TEST(CheckConflict, OutputHashesNameNoOtherKind) {
    constexpr uint64_t kDay = 86400ULL * 1000000ULL;
    constexpr uint64_t kNoon = 1691625600ULL * 1000000ULL + kDay / 2;
    const auto claim = [](const std::string& owner, uint64_t time) {
        CTransaction tx = Tx({{"c" + owner + std::to_string(time), 0, "key" + owner}}, time, global::ca::kTxTypeBonus);
        tx.mutable_utxo()->add_owner(owner);
        return tx;
    };
    const auto forged = [](const std::string& start) {
        return Tx({{start + std::string(64 - start.size(), '1'), 0, "keyF"}}, kNoon);
    };
    const std::vector<CTransaction> txs = {
        forged("!<days~"), forged("!>day:"), forged("!<node:"), forged("!>node:"), forged("#"), forged("!bonus:"),
        claim("N", kNoon), claim("M", kNoon + kDay), Tx({{"t", 0, "keyT"}}, kNoon),
        Tx({{"y", 0, "keyY"}}, kNoon - kDay),
    };
    constexpr size_t kForged = 6;
    // A forged spend meets what the same spend of a true hash meets: the
    // records of its day, nothing of another kind.
    const std::vector<std::string> twin = ca_algorithm::ConflictKeys(Tx({{std::string(64, 'a'), 0, "keyF"}}, kNoon));
    const auto honest = [&](size_t i) { return i < kForged ? twin : ca_algorithm::ConflictKeys(txs[i]); };
    for (size_t i = 0; i < txs.size(); ++i) {
        const std::vector<std::string> a = ca_algorithm::ConflictKeys(txs[i]);
        const std::set<std::string> setA(a.begin(), a.end());
        for (size_t j = 0; j < txs.size(); ++j) {
            if (i == j) continue;
            const std::vector<std::string> b = ca_algorithm::ConflictKeys(txs[j]);
            const bool conflict = ca_algorithm::KeysConflict(a, b);
            if (i < kForged && j < kForged) EXPECT_FALSE(conflict) << i << " " << j;
            if (i < kForged || j < kForged)
                EXPECT_EQ(conflict, i < kForged && j < kForged ? false : ca_algorithm::KeysConflict(honest(i), honest(j)))
                    << i << " " << j;
            EXPECT_EQ(ca_algorithm::KeysConflict(b, a), conflict) << i << " " << j;
            const bool inSet = std::any_of(b.begin(), b.end(),
                                           [&](const std::string& key) { return ca_algorithm::HoldsPartner(setA, key); });
            EXPECT_EQ(inSet, conflict) << i << " " << j;
        }
    }
    // The claims of two days meet, and each meets the transfer of another day.
    const auto keys = [&](size_t i) { return ca_algorithm::ConflictKeys(txs[i]); };
    EXPECT_TRUE(ca_algorithm::KeysConflict(keys(6), keys(7)));
    EXPECT_FALSE(ca_algorithm::KeysConflict(keys(6), keys(8)));
    EXPECT_TRUE(ca_algorithm::KeysConflict(keys(6), keys(9)));
    EXPECT_TRUE(ca_algorithm::KeysConflict(keys(7), keys(8)));
}
