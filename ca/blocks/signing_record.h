// What a node signed, as verify node or as packager, so that it never signs
// two transactions that hold one key in blocks that could both be completed
// or taken: one could undo a payment made with the other, whoever packages
// them and at whatever height.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block.pb.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/clock.h"

// The keys two signed transactions may not both hold: each output a
// transaction spends and each allowance it may use once, as the chain's
// conflict keys name them. What a transaction reads of what another kind
// changes (the directed keys: a node's stake, its investors, the day
// records) and contract state, which successive calls of one contract
// share, are no double use: the block check and the order of conflicting
// blocks settle them.
std::vector<std::string> SigningKeys(const CTransaction& tx);

// Each signed transaction's keys are kept kKeep from the last signature of
// a proposal naming it: such a proposal is signed at most kMaxAhead before
// its block's time, the block it completes is taken by broadcast until
// kMaxBroadcastAge after that time by the clock of the node taking it, and
// that clock may be behind this node's by as much again as kMaxAhead
// allows. A recorded transaction that another one
// meets and that the store holds in a block below the other's proposal is
// forgotten: the block check tests the other against it (one at the
// proposal's height or above could come after the proposal in the order of
// blocks, and lose to it). Bounded per packager and in total: a full record
// gives up its biggest holder's transactions, keeping their keys alone,
// which refuse every proposal holding one until the transaction would have
// gone. Given-up keys are held in a filter of fixed size per period of
// kGiveUpPeriod in which they go, so giving up never runs out of room (and
// never lets a given-up key through); another key may read as given up
// while its period lasts, which only refuses. What it cannot remember, the
// node does not sign. Keys and
// transactions are held as 128-bit digests under a secret of the process,
// so that nobody can make two share one. Thread-safe.
class SigningRecord {
public:
    static constexpr uint64_t kKeep = 2 * ca_clock::kMaxAhead + BlockHelper::kMaxBroadcastAge;
    // Recorded transactions a proposal may meet before it is refused
    // without looking them up in the store.
    static constexpr size_t kMaxLookups = 256;

    struct Limits {
        size_t keys;           // keys recorded, all packagers together
        size_t packager_keys;  // keys recorded for one packager
        size_t given_up_bits;  // bits of the filter of one period's given-up keys
    };
    // 131,072 given-up keys in one period's filter (256 KiB) read another
    // key as given up once in about 400.
    static constexpr Limits kLimits{size_t{1} << 17, size_t{1} << 14, size_t{1} << 21};
    explicit SigningRecord(Limits limits = kLimits) : limits_(limits) {}

    struct Id {
        uint64_t high = 0;
        uint64_t low = 0;
        bool operator==(const Id&) const = default;
        auto operator<=>(const Id&) const = default;
    };
    static Id IdOf(const std::string& text);

    struct Proposal {
        struct Tx {
            std::string hash;
            Id id;
            std::vector<Id> keys;
        };
        std::string packager;
        uint64_t height = 0;
        std::vector<Tx> txs;
    };
    // A proposal of the packager at the height whose transactions (hash and
    // keys) are these.
    static Proposal Make(const std::string& packager, uint64_t height,
                         const std::vector<std::pair<std::string, std::vector<std::string>>>& txs);
    // The "Tx" transactions of a proposal of the packager, with their
    // SigningKeys.
    static Proposal Of(const std::string& packager, const CBlock& block);

    // Before the block check: true when no key of the proposal meets a key
    // given up or another recorded transaction that the store does not hold
    // below the proposal's height (those it holds there are forgotten: the
    // block check weighs the proposal after them); else false with the
    // proposal's transactions at fault.
    bool Screen(const Proposal& p, uint64_t now, std::set<std::string>& at_fault);
    // After the block check: records the proposal's keys, in one step with
    // the test that none meets a key given up or another recorded
    // transaction. False when one does (its transactions at fault), or when
    // the record cannot take the proposal (nothing at fault): beyond its
    // packager's share, or with the record full and its packager the
    // biggest holder or the keys given up at their bound.
    bool Record(const Proposal& p, uint64_t now, std::set<std::string>& at_fault);

    // Keys recorded, and keys given up that have not gone by the last time
    // the record was used.
    size_t Keys() const;
    size_t GivenUp() const;

    // The span of a given-up filter: a given-up key refuses until the end
    // of the period in which it would have gone.
    static constexpr uint64_t kGiveUpPeriod = 5'000'000;

private:
    struct IdHash {
        size_t operator()(const Id& id) const { return static_cast<size_t>(id.low); }
    };
    struct Signed {
        std::string hash;
        std::string packager;
        uint64_t at = 0;
        std::vector<Id> keys;
    };

    // Given-up keys of the transactions that go in one period. A filter is
    // reused only for a later period once its own has ended: the filters
    // cover more periods than kKeep spans, with room for a clock stepping
    // back.
    struct GivenUpPeriod {
        uint64_t period = 0;
        size_t keys = 0;
        std::vector<uint64_t> bits;
    };
    static constexpr size_t kGiveUpPeriods = 2 * (kKeep / kGiveUpPeriod + 2);

    // What the proposal meets: the number of its keys given up and of
    // recorded transactions met.
    struct Met {
        size_t given_up = 0;
        size_t recorded = 0;
    };
    Met Meet(const Proposal& p, std::set<std::string>& at_fault, std::map<Id, std::set<std::string>>* met) const;
    size_t HeldBy(const std::string& packager) const;
    void Forget(const Id& tx);
    void GiveUp(const std::set<std::string>& packagers);
    void AddGivenUp(const Id& key, uint64_t until);
    bool IsGivenUp(const Id& key) const;
    void Trim(uint64_t now);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<Id, Signed, IdHash> txs_;
    std::unordered_map<Id, Id, IdHash> holders_;  // key to the transaction holding it
    std::set<std::pair<uint64_t, Id>> by_time_;
    std::unordered_map<std::string, size_t> held_;  // keys recorded per packager
    size_t keys_ = 0;
    std::vector<GivenUpPeriod> given_up_ = std::vector<GivenUpPeriod>(kGiveUpPeriods);
    uint64_t now_ = 0;  // the latest time the record was used at
};
