// The signing record on small bounds: a packager beyond its share, a full
// record giving up its biggest holder, keys given up refusing whatever holds
// them until they would have gone, reads and changes of one name.
#include <gtest/gtest.h>

#include "ca/blocks/signing_record.h"

namespace {

using Txs = std::vector<std::pair<std::string, std::vector<std::string>>>;

constexpr uint64_t kT0 = 1'700'000'000'000'000ULL;

// n transactions "<tag>-i" of the packager, each spending key "<tag>-key-i".
SigningRecord::Proposal Spends(const std::string& packager, const std::string& tag, int n)
{
    SigningRecord::Proposal p{packager, {}};
    for (int i = 0; i < n; ++i)
        p.txs.push_back({tag + "-" + std::to_string(i), {tag + "-key-" + std::to_string(i)}});
    return p;
}

TEST(SigningRecord, AFullRecordGivesUpItsBiggestHolderAndStillRefusesWhatItHeld)
{
    SigningRecord record({.keys = 10, .packager_keys = 6, .given_up = 8});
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
        {"a key A held, in another transaction", {"D", Txs{{"d", {"a-key-0"}}}}, 4, false, {"d"}},
        {"a key A held, in A's own transaction", {"A", Txs{{"a-0", {"a-key-0"}}}}, 5, false, {"a-0"}},
        {"a key B holds, in another transaction", {"E", Txs{{"e", {"b-key-1"}}}}, 6, false, {"e"}},
        {"B's transaction again", {"B", Txs{{"b-1", {"b-key-1"}}}}, 7, true, {}},
        {"two reads of one name", {"D", Txs{{"r1", {"!<node:X"}}, {"r2", {"!<node:X"}}}}, 8, true, {}},
        {"a change of that name", {"E", Txs{{"u", {"!>node:X"}}}}, 9, false, {"u"}},
        {"F fills the record again", Spends("F", "f", 3), 10, true, {}},
        // B (4) is the biggest now; its fingerprints would pass their bound.
        {"nobody to give up within the fingerprints' bound", Spends("G", "g", 1), 11, false, {}},
        // Every key, fingerprints too, goes kKeep after its last signature.
        {"a key A held once it would have gone", {"D", Txs{{"d", {"a-key-0"}}}}, SigningRecord::kKeep + 12, true,
         {}},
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

}  // namespace
