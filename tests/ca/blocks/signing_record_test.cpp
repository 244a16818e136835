// The signing record on small bounds: a packager beyond its share, a full
// record giving up its biggest holder (as often as it fills), keys given up
// refusing whatever holds them until the period they would have gone in
// ends; and the keys a transaction is recorded under.
#include <gtest/gtest.h>

#include <algorithm>

#include "ca/blocks/signing_record.h"
#include "ca/rules/chain_rules.h"
#include "common/global.h"

namespace {

using Txs = std::vector<std::pair<std::string, std::vector<std::string>>>;

SigningRecord::Proposal P(const std::string& packager, const Txs& txs)
{
    return SigningRecord::Make(packager, 10, txs);
}

constexpr uint64_t kT0 = 1'700'000'000'000'000ULL;

// n transactions "<tag>-i" of the packager, each spending key "<tag>-key-i".
SigningRecord::Proposal Spends(const std::string& packager, const std::string& tag, int n)
{
    Txs txs;
    for (int i = 0; i < n; ++i) txs.push_back({tag + "-" + std::to_string(i), {tag + "-key-" + std::to_string(i)}});
    return P(packager, txs);
}

TEST(SigningRecord, AFullRecordGivesUpItsBiggestHolderAndStillRefusesWhatItHeld)
{
    SigningRecord record({.keys = 10, .packager_keys = 6, .given_up_bits = 1 << 12});
    struct Step {
        const char* name;
        SigningRecord::Proposal p;
        uint64_t after;  // microseconds after kT0
        bool taken;
        std::set<std::string> at_fault;
    };
    const std::vector<Step> steps = {
        {"A takes its share", Spends("A", "a", 6), 0, true, {}},
        {"A beyond its share", Spends("A", "a2", 1), 1, false, {}},
        {"B fills the record", Spends("B", "b", 4), 2, true, {}},
        {"C's key gives up A, the biggest holder", Spends("C", "c", 1), 3, true, {}},
        {"a key A held, in another transaction", P("D", Txs{{"d", {"a-key-0"}}}), 4, false, {"d"}},
        {"a key A held, in A's own transaction", P("A", Txs{{"a-0", {"a-key-0"}}}), 5, false, {"a-0"}},
        {"a key B holds, in another transaction", P("E", Txs{{"e", {"b-key-1"}}}), 6, false, {"e"}},
        {"B's transaction again", P("B", Txs{{"b-1", {"b-key-1"}}}), 7, true, {}},
        {"D records two", Spends("D", "d", 2), 8, true, {}},
        {"F fills the record again", Spends("F", "f", 3), 10, true, {}},
        // B (4) is the biggest now: its own proposal finds no room, and
        // gives up nobody.
        {"the biggest holder's own proposal", Spends("B", "b2", 1), 11, false, {}},
        // Another's proposal gives B up, however many keys were
        // given up before, so that a full record never refuses everyone.
        {"G's key gives up B", Spends("G", "g", 1), 11, true, {}},
        {"a key B held, in another transaction", P("H", Txs{{"h", {"b-key-2"}}}), 12, false, {"h"}},
        // Every key goes kKeep after its last signature; a given-up one at
        // the end of the period it would have gone in.
        {"a key A held when it would have gone", P("D", Txs{{"d", {"a-key-0"}}}), SigningRecord::kKeep + 12,
         false, {"d"}},
        {"a key A held once its period ended", P("D", Txs{{"d", {"a-key-0"}}}),
         SigningRecord::kKeep + SigningRecord::kGiveUpPeriod + 12, true, {}},
    };
    for (const Step& step : steps)
    {
        std::set<std::string> at_fault;
        EXPECT_EQ(record.Record(step.p, kT0 + step.after, at_fault), step.taken) << step.name;
        EXPECT_EQ(at_fault, step.at_fault) << step.name;
    }
    EXPECT_EQ(record.GivenUp(), 0u);
    EXPECT_EQ(record.Keys(), 1u);
}

// Spent outputs and once-only allowances, not what a kind reads of what
// another changes: a stake is recorded under its output and its address's
// one stake, not under the node it makes.
TEST(SigningRecord, KeysAreSpentOutputsAndOnceOnlyAllowances)
{
    CTransaction stake;
    stake.set_type(global::ca::kTransactionType);
    stake.set_txtype(global::ca::kTxTypeStake);
    stake.mutable_utxo()->add_owner("1Staker");
    CTxInput* vin = stake.mutable_utxo()->add_vin();
    vin->add_prevout()->set_hash("coin");
    const std::vector<std::string> all = ca_algorithm::ConflictKeys(stake);
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& k) { return ca_algorithm::IsDirectedKey(k); }));
    const std::vector<std::string> kept = SigningKeys(stake);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].rfind("!stake:", 0), 0u);
    EXPECT_EQ(kept[1].rfind("coin_", 0), 0u);
}

}  // namespace
