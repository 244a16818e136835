// The settlement of conflicting blocks: every block a node holds takes its
// place in one order (height, then time, then hash: compator::
// BlockSettleOrder), and the store is what applying them in that order
// gives, a block whose check fails against the blocks before it refused
// ("lost"). A block that comes out of order moves what follows it and may
// read or change what it does; the moved blocks are checked again after it.
// The order itself lives low (ca/rules/block_order.h) so that every room
// compares blocks alike.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "ca/blocks/block_http_callback.h"
#include "ca/blocks/block_monitor.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/rules/tx_shape.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"

namespace {
std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }

constexpr int kNotNow = -13;
constexpr int kMissingAtWrite = -14;
// A transaction's store check found an output whose transaction is not
// stored (the code less 30000): this node may lack its block.
bool OutputNotStored(int code) { return code == -30005 || code == -30007 || code == -30008; }

// What the settlement reads of a block, worked out once per block: its
// place in the order, its keys (BlockKeys), the blocks and transactions it
// depends on (DependsOn) and its transactions' hashes.
struct SettleFacts {
    uint64_t height = 0;
    uint64_t time = 0;
    std::string hash;
    std::vector<std::string> keys;
    std::vector<std::string> depends;
    std::vector<std::string> txs;
    size_t bytes = 0;
};
using Facts = std::shared_ptr<const SettleFacts>;

bool Before(const SettleFacts& a, const SettleFacts& b)
{
    return compator::SettlesBefore(a.height, a.time, a.hash, b.height, b.time, b.hash);
}

// A bounded cache of the facts of the blocks met last: a block's bytes
// never change under its hash, so neither do its facts.
class FactsCache {
public:
    Facts Find(const std::string& hash)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = facts_.find(hash);
        return found == facts_.end() ? nullptr : found->second;
    }
    // Where a block saved here stands in the order, kept without its
    // facts: most blocks never meet another in a settlement.
    void Place(const CBlock& block)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!places_.emplace(block.hash(), std::make_pair(static_cast<uint64_t>(block.height()), block.time())).second)
            return;
        place_order_.push_back(block.hash());
        if (place_order_.size() > kMaxPlaces)
        {
            places_.erase(place_order_.front());
            place_order_.pop_front();
        }
    }
    bool PlaceOf(const std::string& hash, uint64_t& height, uint64_t& time)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = places_.find(hash);
        if (found == places_.end()) return false;
        height = found->second.first;
        time = found->second.second;
        return true;
    }
    Facts Of(const CBlock& block)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = facts_.find(block.hash());
            if (found != facts_.end()) return found->second;
        }
        auto facts = std::make_shared<SettleFacts>();
        facts->height = static_cast<uint64_t>(block.height());
        facts->time = block.time();
        facts->hash = block.hash();
        facts->keys = ca_algorithm::BlockKeys(block);
        facts->depends = ca_algorithm::DependsOn(block);
        for (const CTransaction& tx : block.txs()) facts->txs.push_back(tx.hash());
        size_t bytes = facts->hash.size();
        for (const auto* list : {&facts->keys, &facts->depends, &facts->txs})
        {
            for (const std::string& text : *list) bytes += text.size() + sizeof(std::string);
        }
        facts->bytes = bytes;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto [at, added] = facts_.emplace(block.hash(), facts);
        if (!added) return at->second;
        order_.push_back(block.hash());
        held_ += bytes;
        while (order_.size() > kMaxBlocks || held_ > kMaxBytes)
        {
            const auto out = facts_.find(order_.front());
            if (out != facts_.end())
            {
                held_ -= std::min(held_, out->second->bytes);
                facts_.erase(out);
            }
            order_.pop_front();
        }
        return facts;
    }

private:
    static constexpr size_t kMaxPlaces = 65536;
    static constexpr size_t kMaxBlocks = 4096;
    static constexpr size_t kMaxBytes = 64u << 20;
    std::mutex mutex_;
    std::unordered_map<std::string, Facts> facts_;
    std::deque<std::string> order_;
    size_t held_ = 0;
    std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> places_;
    std::deque<std::string> place_order_;
};

FactsCache& Cache()
{
    static FactsCache cache;
    return cache;
}

// The keys of the blocks a settlement takes, and their hashes and their
// transactions', against which the blocks after them are tested.
struct Taken {
    std::set<std::string> keys;
    std::unordered_set<std::string> hashes;

    void Add(const SettleFacts& facts)
    {
        keys.insert(facts.keys.begin(), facts.keys.end());
        hashes.insert(facts.hash);
        hashes.insert(facts.txs.begin(), facts.txs.end());
    }
    // Whether a block of these facts reads or changes what a taken block
    // changes or reads, or depends on one.
    bool Meets(const SettleFacts& facts) const
    {
        return std::any_of(facts.depends.begin(), facts.depends.end(),
                           [&](const std::string& hash) { return hashes.count(hash) != 0; }) ||
               std::any_of(facts.keys.begin(), facts.keys.end(),
                           [&](const std::string& key) { return ca_algorithm::HoldsPartner(keys, key); });
    }
};

// A test build may end the process between a settlement's rollback and
// the saves after it (ZAV_TEST_KILL_IN_SETTLEMENT), as a crash would.
void KillInSettlementForTest()
{
#ifdef ZAV_TEST_GENESIS
    if (std::getenv("ZAV_TEST_KILL_IN_SETTLEMENT") != nullptr)
    {
        ERRORLOG("ZAV_TEST_KILL_IN_SETTLEMENT: killed between a settlement's rollback and its saves");
        std::raise(SIGKILL);
    }
#endif
}

// The journal: each block as an 8-byte little-endian length and its bytes.
std::string EncodeJournal(const std::vector<CBlock>& blocks)
{
    std::string out;
    for (const CBlock& block : blocks)
    {
        const std::string raw = block.SerializeAsString();
        uint64_t size = raw.size();
        for (int i = 0; i < 8; ++i)
        {
            out.push_back(static_cast<char>(size & 0xff));
            size >>= 8;
        }
        out += raw;
    }
    return out;
}

bool DecodeJournal(const std::string& text, std::vector<CBlock>& blocks)
{
    size_t at = 0;
    while (at < text.size())
    {
        if (text.size() - at < 8) return false;
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(text[at + i]);
        at += 8;
        if (size > text.size() - at) return false;
        CBlock block;
        if (!block.ParseFromArray(text.data() + at, static_cast<int>(size))) return false;
        blocks.push_back(std::move(block));
        at += size;
    }
    return true;
}
}  // namespace

std::shared_ptr<const std::vector<std::string>> BlockHelper::KeysOf(const CBlock& block)
{
    Facts facts = Cache().Of(block);
    return std::shared_ptr<const std::vector<std::string>>(facts, &facts->keys);
}

int BlockHelper::Plan(const CBlock& block, SettlePlan& plan)
{
    plan = {};
    DBReader reader;
    uint64_t top = 0;
    const DBStatus top_read = reader.GetBlockTop(top);
    if (top_read != DB_SUCCESS && top_read != DB_NOT_FOUND) return kSettleUnreadable;
    plan.top = top;
    const uint64_t height = static_cast<uint64_t>(block.height());
    const auto after = [&](uint64_t h, uint64_t time, const std::string& hash) {
        return compator::SettlesBefore(height, block.time(), block.hash(), h, time, hash);
    };

    // Every stored and lost block after it, with its facts. A stored block
    // is read only when its place is not known (a block saved here is) or
    // it follows the block.
    struct Candidate {
        Facts facts;
        const CBlock* lost = nullptr;
    };
    std::vector<Candidate> candidates;
    for (const auto& [hash, held] : DoubleSpend_blocks)
    {
        if (hash != block.hash() && after(static_cast<uint64_t>(held.height()), held.time(), hash))
            candidates.push_back({Cache().Of(held), &held});
    }
    size_t count = 0;
    for (uint64_t h = height; top_read == DB_SUCCESS && h <= top; ++h)
    {
        std::vector<std::string> hashes;
        const DBStatus listed = reader.GetBlockHashsByBlockHeight(h, hashes);
        if (listed == DB_NOT_FOUND) continue;
        if (listed != DB_SUCCESS) return kSettleUnreadable;
        count += hashes.size();
        if (count > kMaxSettleBlocks)
        {
            ERRORLOG("block {}: more than {} stored blocks from its height {} to settle with", Short(block.hash()),
                     kMaxSettleBlocks, height);
            return kSettleTooLarge;
        }
        std::vector<std::string> unread;
        for (const std::string& hash : hashes)
        {
            if (hash == block.hash()) continue;
            uint64_t at = 0, time = 0;
            if (h == height && Cache().PlaceOf(hash, at, time) && !after(at, time, hash)) continue;
            if (Facts facts = Cache().Find(hash))
            {
                if (after(facts->height, facts->time, hash)) candidates.push_back({facts, nullptr});
            }
            else
            {
                unread.push_back(hash);
            }
        }
        if (unread.empty()) continue;
        std::vector<std::string> raws;
        if (reader.GetBlocksByBlockHash(unread, raws) != DB_SUCCESS) return kSettleUnreadable;
        for (const std::string& raw : raws)
        {
            CBlock stored;
            if (!stored.ParseFromString(raw)) return kSettleUnreadable;
            Cache().Place(stored);
            if (after(static_cast<uint64_t>(stored.height()), stored.time(), stored.hash()))
                candidates.push_back({Cache().Of(stored), nullptr});
        }
    }
    if (candidates.empty()) return 0;
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return Before(*a.facts, *b.facts); });

    const Facts own = Cache().Of(block);
    // A block spending what a block after it made, or running on state one
    // wrote, fails wherever it stands before that block.
    std::unordered_set<std::string> made_after;
    for (const Candidate& candidate : candidates)
    {
        if (candidate.lost != nullptr) continue;
        made_after.insert(candidate.facts->hash);
        made_after.insert(candidate.facts->txs.begin(), candidate.facts->txs.end());
    }
    plan.depends_on_later = std::any_of(own->depends.begin(), own->depends.end(),
                                        [&](const std::string& hash) { return made_after.count(hash) != 0; });
    if (plan.depends_on_later) return 0;

    Taken taken;
    taken.Add(*own);
    std::vector<std::string> stored;
    for (const Candidate& candidate : candidates)
    {
        if (!taken.Meets(*candidate.facts)) continue;
        taken.Add(*candidate.facts);
        if (candidate.lost != nullptr)
        {
            plan.lost.push_back(*candidate.lost);
            continue;
        }
        stored.push_back(candidate.facts->hash);
    }
    if (stored.empty()) return 0;
    std::vector<std::string> raws;
    if (reader.GetBlocksByBlockHash(stored, raws) != DB_SUCCESS) return kSettleUnreadable;
    for (const std::string& raw : raws)
    {
        plan.stored.emplace_back();
        if (!plan.stored.back().ParseFromString(raw)) return kSettleUnreadable;
    }
    return 0;
}

std::optional<std::set<std::string>> BlockHelper::StandingChangedAfter(const CBlock& block)
{
    std::set<std::string> changed;
    const uint64_t height = static_cast<uint64_t>(block.height());
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return std::nullopt;
    const uint64_t last = std::min(top, height + kSettleReach);
    size_t count = 0;
    static const std::string kNode = ca_algorithm::kChangesKey + std::string("node:");
    static const std::string kInvestors = ca_algorithm::kChangesKey + std::string("investors:");
    std::lock_guard<std::mutex> lock(standing_mutex);
    for (uint64_t h = height; h <= last; ++h)
    {
        std::vector<std::string> hashes;
        const DBStatus listed = reader.GetBlockHashsByBlockHeight(h, hashes);
        if (listed == DB_NOT_FOUND) continue;
        if (listed != DB_SUCCESS) return std::nullopt;
        count += hashes.size();
        if (count > kMaxSettleBlocks) return std::nullopt;
        std::sort(hashes.begin(), hashes.end());
        auto found = standing_.find(h);
        if (found == standing_.end() || found->second.hashes != hashes)
        {
            std::vector<std::string> raws;
            if (reader.GetBlocksByBlockHash(hashes, raws) != DB_SUCCESS) return std::nullopt;
            HeightStanding entry;
            entry.hashes = hashes;
            for (const std::string& raw : raws)
            {
                CBlock stored;
                if (!stored.ParseFromString(raw)) return std::nullopt;
                std::set<std::string> addrs;
                for (const std::string& key : *KeysOf(stored))
                {
                    if (key.rfind(kNode, 0) == 0) addrs.insert(key.substr(kNode.size()));
                    if (key.rfind(kInvestors, 0) == 0) addrs.insert(key.substr(kInvestors.size()));
                }
                if (addrs.empty()) continue;
                CBlock stub;
                stub.set_height(stored.height());
                stub.set_time(stored.time());
                stub.set_hash(stored.hash());
                entry.changes.emplace_back(std::move(stub), std::move(addrs));
            }
            if (found == standing_.end() && standing_.size() >= kMaxStandingHeights) standing_.erase(standing_.begin());
            found = standing_.insert_or_assign(h, std::move(entry)).first;
        }
        for (const auto& [stub, addrs] : found->second.changes)
        {
            if (BlockSettleOrder()(block, stub)) changed.insert(addrs.begin(), addrs.end());
        }
    }
    return changed;
}

int BlockHelper::SaveBlock(const CBlock& block, global::ca::SaveType type, global::ca::BlockObtainMean mean)
{
    struct EndLog {
        const CBlock& block;
        bool broadcast;
        ~EndLog()
        {
            if (broadcast)
                DEBUGLOG("SAVETEST hash: {} , BlockHelper::SaveBlock end: {}", block.hash(), ca_clock::Now());
        }
    } end_log{block, type == global::ca::SaveType::Broadcast};

    {
        std::string raw;
        if (DBReader().GetBlockByBlockHash(block.hash(), raw) == DB_SUCCESS)
        {
            INFOLOG("BlockHelper block {} already in saved , skip", Short(block.hash()));
            return 0;
        }
    }
    // Lost: nothing before it in the order changed since, or it would have
    // been taken out of the record to be tried again.
    if (DoubleSpend_blocks.count(block.hash()) != 0)
    {
        DEBUGLOG("block {} is remembered as lost", Short(block.hash()));
        return -3;
    }
    const bool broadcast = type == global::ca::SaveType::Broadcast;
    if (broadcast)
    {
        uint64_t top = 0;
        if (DBReader().GetBlockTop(top) != DB_SUCCESS) return -1;
        // Timed ahead of this node's clock: not refused, only not saved yet.
        // The block waits and is tried again each pass until its time has
        // come (or it comes again another way).
        if (block.time() > ca_clock::Now() + ca_clock::kMaxAhead)
        {
            DEBUGLOG("block {} timed {} is ahead of this node's clock: kept for later", Short(block.hash()),
                     block.time());
            WaitForMissing(block);
            return kNotNow;
        }
        if (mean == global::ca::BlockObtainMean::Normal && static_cast<uint64_t>(block.height()) + kMaxBelowTop < top)
        {
            DEBUGLOG("block_height + 50 < node_height");
            return -2;
        }
    }
    if (VerifyBlockSigners(block) != 0) return -9;
    // A block built on a lost block can stand nowhere.
    if (DoubleSpend_blocks.count(block.prevhash()) != 0)
    {
        if (VerifyBlockOrigin(block) != 0) return -9;
        return Lose(block, "its parent is lost");
    }

    SettlePlan plan;
    if (Plan(block, plan) != 0) return CannotDecideNow(block);
    // Out of reach: a block this far below the top moves nothing, so a
    // block whose place needs anything moved loses.
    const bool beyond = !plan.stored.empty() && static_cast<uint64_t>(block.height()) + kSettleReach < plan.top;
    if (plan.depends_on_later || beyond)
    {
        // Remembered only once known genuine: the record is no place for
        // blocks of forged signatures.
        if (VerifyBlockOrigin(block) != 0) return -9;
        return Lose(block, plan.depends_on_later ? "it depends on a block after it in the order"
                                                 : "it would move stored blocks from beyond the settlement's reach");
    }
    std::vector<CBlock> saved;
    const int ret = Settle(block, type, mean, std::move(plan), saved);
    for (const CBlock& done : saved) PostSaveProcess(done, type);
    return ret;
}

int BlockHelper::Settle(const CBlock& block, global::ca::SaveType type, global::ca::BlockObtainMean mean,
                        SettlePlan plan, std::vector<CBlock>& saved)
{
    const bool broadcast = type == global::ca::SaveType::Broadcast;
    const int other = broadcast ? -12 : -3;
    // The lost blocks a save may let pass are checked after it, in order.
    const auto check_lost = [&](const std::vector<CBlock>& lost) {
        for (const CBlock& held : lost)
        {
            auto found = DoubleSpend_blocks.find(held.hash());
            if (found == DoubleSpend_blocks.end()) continue;
            const CBlock copy = found->second;
            ForgetDoubleSpend(found);
            if (CheckAndWrite(copy, global::ca::SaveType::SyncNormal, global::ca::BlockObtainMean::Normal) == 0)
                saved.push_back(copy);
        }
    };
    if (plan.stored.empty())
    {
        const int ret = CheckAndWrite(block, type, mean);
        if (ret == 0)
        {
            saved.push_back(block);
            check_lost(plan.lost);
        }
        return ret;
    }

    // The blocks after it are moved only for a block that passes every
    // check that reads nothing they wrote: a forged block moves nothing.
    ResetMissingPrehash();
    int ret = ca_algorithm::VerifyBlock(block, true, false, false, nullptr);
    if (ret == 0)
    {
        ret = ca_algorithm::MemVerifyBlock(block, true, nullptr);
        if (ret != 0) ret -= 10000;  // as VerifyBlock gives it
    }
    if (ret != 0)
    {
        if (const std::optional<int> answer = AnswerWithoutFetching(block, ret)) return *answer;
        if (missing_prehash) WaitForMissing(block);
        return FetchWhatIsMissing(block, broadcast ? -10 : -1, broadcast ? -11 : -2, other);
    }

    // What it spends and who signed it, against what the moved blocks hold:
    // an output whose transaction this node lacks is fetched while the
    // block waits; one spent by a block before it, or a signer whose
    // standing no moved block changes and the store denies, fails it
    // wherever the moved blocks go, so it loses at once.
    std::unordered_set<std::string> moved_keys;
    std::set<std::string> excused;
    static const std::string kNode = ca_algorithm::kChangesKey + std::string("node:");
    static const std::string kInvestors = ca_algorithm::kChangesKey + std::string("investors:");
    for (const CBlock& b : plan.stored)
    {
        for (const std::string& key : *KeysOf(b))
        {
            moved_keys.insert(key);
            if (key.rfind(kNode, 0) == 0) excused.insert(key.substr(kNode.size()));
            if (key.rfind(kInvestors, 0) == 0) excused.insert(key.substr(kInvestors.size()));
        }
    }
    const auto lose = [&](const char* why) { return Lose(block, why); };
    {
        DBReader reader;
        for (const CTransaction& tx : block.txs())
        {
            if (GetTransactionType(tx) != 1) continue;
            for (const std::string& key : ca_algorithm::SpentOutputs(tx))
            {
                constexpr size_t kHashSize = 64;
                if (key.size() <= kHashSize + 1 || key[kHashSize] != '_') continue;
                const std::string made_by = key.substr(0, kHashSize);
                const std::string holder = key.substr(kHashSize + 1);
                if (lost_txs.count(made_by) != 0) return lose("it spends what a lost block made");
                std::string holding_block;
                const DBStatus made = reader.GetBlockHashByTransactionHash(made_by, holding_block);
                if (made == DB_NOT_FOUND)
                {
                    DEBUGLOG("not found!! <utxo>: {}, ", made_by);
                    AddMissingHash(made_by, ca_clock::Now(), true, SenderOf(block));
                    WaitForMissing(block);
                    return broadcast ? -11 : -2;
                }
                if (made != DB_SUCCESS) return CannotDecideNow(block);
                // Stakes and investments are held by other records.
                if (holder.rfind("Virtual", 0) == 0 || moved_keys.count(key) != 0) continue;
                std::string value;
                const DBStatus held = reader.GetUtxoValueByUtxoHashs(made_by, holder, value);
                if (held == DB_NOT_FOUND) return lose("an output it spends is spent by a block before it");
                if (held != DB_SUCCESS) return CannotDecideNow(block);
            }
        }
    }
    if (ca_algorithm::VerifyBlockFlowSigners(block, excused) != 0)
        return lose("a signer does not stand, whatever the moved blocks change");

    // Everything the rollbacks will take, journaled before any goes.
    std::vector<CBlock> journal;
    std::unordered_set<std::string> journaled;
    for (const CBlock& root : plan.stored)
    {
        if (journaled.count(root.hash()) != 0) continue;
        std::vector<CBlock> with;
        if (ca_algorithm::DependentsOf(root.hash(), with) != 0) return CannotDecideNow(block);
        for (CBlock& b : with)
        {
            if (journaled.insert(b.hash()).second) journal.push_back(std::move(b));
        }
    }
    journal.push_back(block);
    if (WriteJournal(journal) != 0) return CannotDecideNow(block);
    std::vector<CBlock> removed;
    int rolled = 0;
    for (auto it = plan.stored.rbegin(); it != plan.stored.rend() && rolled == 0; ++it)
    {
        DEBUGLOG("block {} moves stored block {} at height {}", Short(block.hash()), Short(it->hash()), it->height());
        std::vector<CBlock> gone;
        rolled = ca_algorithm::RollBackByHash(it->hash(), gone);
        for (CBlock& b : gone) removed.push_back(std::move(b));
    }
    if (rolled != 0) ERRORLOG("a settlement's rollback failed ({}): the blocks it removed are checked again", rolled);
    KillInSettlementForTest();

    // The block, what went and the lost blocks it may let pass, in the
    // order, each checked against what stands before it. A lost block is
    // taken out of the record to be checked; it goes back if it fails.
    std::vector<CBlock> order;
    std::unordered_set<std::string> listed;
    if (rolled == 0 && listed.insert(block.hash()).second) order.push_back(block);
    for (const CBlock& b : removed)
    {
        if (listed.insert(b.hash()).second) order.push_back(b);
    }
    for (const CBlock& b : plan.lost)
    {
        auto found = DoubleSpend_blocks.find(b.hash());
        if (found == DoubleSpend_blocks.end() || !listed.insert(b.hash()).second) continue;
        order.push_back(found->second);
        ForgetDoubleSpend(found);
    }
    std::sort(order.begin(), order.end(), BlockSettleOrder());
    std::unordered_set<std::string> moved;
    for (const CBlock& b : removed) moved.insert(b.hash());
    const std::string mover = SenderOf(block);
    int own = rolled == 0 ? other : -6;
    bool displaced_sibling = false;
    for (const CBlock& next : order)
    {
        const bool is_block = next.hash() == block.hash();
        const int r = is_block ? CheckAndWrite(next, type, mean)
                               : CheckAndWrite(next, global::ca::SaveType::SyncNormal,
                                               global::ca::BlockObtainMean::Normal);
        if (is_block) own = r;
        if (r == 0)
        {
            saved.push_back(next);
            continue;
        }
        // A moved block lost is charged to whoever sent the block that moved
        // it, so that its first sender cannot keep its record out.
        auto lost = DoubleSpend_blocks.find(next.hash());
        if (is_block || moved.count(next.hash()) == 0 || lost == DoubleSpend_blocks.end()) continue;
        const CBlock copy = lost->second;
        ForgetDoubleSpend(lost);
        RememberDoubleSpend(copy, mover);
        if (copy.height() != block.height()) continue;
        displaced_sibling = true;
        checkDoubleBlooming({doubleSpendType_oldBlockRolledBack, copy}, block);
    }
    if (own == 0 && displaced_sibling) PushConflictWinner(block);
    ClearJournal();
    return own;
}

std::optional<int> BlockHelper::AnswerWithoutFetching(const CBlock& block, int ret)
{
    ERRORLOG("verify block ret:{}:{}:{}", ret, block.height(), block.hash());
    if (ret == ca_algorithm::kBlockCannotDecideNow) return CannotDecideNow(block);
    constexpr int kHashNotGenuine = -3 - 10000;
    constexpr int kSignNotGenuine = -5 - 10000;
    if (ret == kHashNotGenuine || ret == kSignNotGenuine)
    {
        ResetMissingPrehash();
        return -9;
    }
    return std::nullopt;
}

int BlockHelper::CheckAndWrite(const CBlock& block, global::ca::SaveType type, global::ca::BlockObtainMean mean)
{
    const bool broadcast = type == global::ca::SaveType::Broadcast;
    const int no_prehash = broadcast ? -10 : -1;
    const int no_utxo = broadcast ? -11 : -2;
    const int other = broadcast ? -12 : -3;
    {
        std::string raw;
        if (DBReader().GetBlockByBlockHash(block.hash(), raw) == DB_SUCCESS) return 0;
    }
    BlockStatus status;
    ResetMissingPrehash();
    const int ret = ca_algorithm::VerifyBlock(block, true, false, true, &status);
    if (ret != 0)
    {
        if (const std::optional<int> answer = AnswerWithoutFetching(block, ret)) return *answer;
        if (missing_prehash)
        {
            // Its parent lost in the order: it can stand nowhere. Else the
            // parent is fetched while the block waits.
            if (DoubleSpend_blocks.count(block.prevhash()) != 0)
            {
                ResetMissingPrehash();
                return Lose(block, "its parent is lost");
            }
            WaitForMissing(block);
            return FetchWhatIsMissing(block, no_prehash, no_utxo, other);
        }
        switch (FailureOf(block, ret, status))
        {
            case Failure::kLost:
                return Lose(block, "its check fails after the blocks before it");
            case Failure::kLacking:
                // An output whose block this node lacks: fetched while the
                // block waits.
                WaitForMissing(block);
                GetMissBlock();
                return no_utxo;
            default:
                return other;
        }
    }
    DBReadWriter writer;
    ResetMissingPrehash();
    int saved = ca_algorithm::SaveBlock(writer, block, type, mean);
    if (saved != 0)
    {
        ERRORLOG("save block ret:{}:{}:{}", saved, block.height(), block.hash());
        return FetchWhatIsMissing(block, -4, kMissingAtWrite, -6);
    }
    if (writer.TransactionCommit() != DB_SUCCESS)
    {
        ERRORLOG("Transaction commit fail");
        return -7;
    }
    Cache().Place(block);
    // Queued here, as the rollback of a block is queued where it is
    // committed: the block browser hears saves and rollbacks in the order
    // the store took them, so a block put back is last heard as added.
    auto callback = MagicSingleton<CBlockHttpCallback>::GetInstance();
    if (callback->IsRunning()) callback->AddBlock(block);
    INFOLOG("save block ret:{}:{}:{}", 0, block.height(), block.hash());
    return 0;
}

BlockHelper::Failure BlockHelper::FailureOf(const CBlock& block, int ret, const BlockStatus& status)
{
    // Only a transaction's store check reads what the blocks before it
    // wrote; every other failure is the block's own.
    if (ret != -10) return Failure::kOwn;
    std::unordered_map<std::string, const CTransaction*> by_hash;
    for (const CTransaction& tx : block.txs()) by_hash.emplace(tx.hash(), &tx);
    bool lacking = false;
    for (const TxStatus& tx_status : status.txstatus())
    {
        const int code = tx_status.status();
        if (code == ca_algorithm::kTxCannotDecideNow) continue;
        if (!OutputNotStored(code)) return Failure::kLost;
        // An output whose block this node lacks is fetched; one a lost
        // block made can never be spent where this block stands.
        const auto tx = by_hash.find(tx_status.txhash());
        if (tx == by_hash.end()) continue;
        for (const CTxInput& vin : tx->second->utxo().vin())
        {
            for (const CTxPrevOutput& prevout : vin.prevout())
            {
                if (lost_txs.count(prevout.hash()) != 0) return Failure::kLost;
            }
        }
        lacking = true;
    }
    return lacking ? Failure::kLacking : Failure::kOwn;
}

int BlockHelper::Lose(const CBlock& block, const char* why)
{
    DEBUGLOG("block {} at height {} is lost: {}", Short(block.hash()), block.height(), why);
    RememberDoubleSpend(block);
    ReportLoss(block);
    return -3;
}

void BlockHelper::ReportLoss(const CBlock& block)
{
    std::vector<std::string> hashes;
    DBReader reader;
    if (reader.GetBlockHashsByBlockHeight(static_cast<uint64_t>(block.height()), hashes) != DB_SUCCESS) return;
    if (hashes.empty() || hashes.size() > kMaxPendingPerHeight) return;
    std::vector<std::string> raws;
    if (reader.GetBlocksByBlockHash(hashes, raws) != DB_SUCCESS) return;
    const auto own = KeysOf(block);
    for (const std::string& raw : raws)
    {
        CBlock sibling;
        if (!sibling.ParseFromString(raw) || !BlockSettleOrder()(sibling, block)) continue;
        if (!ca_algorithm::KeysConflict(*own, *KeysOf(sibling))) continue;
        DEBUGLOG("block {} loses a conflict to stored block {} at height {}", Short(block.hash()),
                 Short(sibling.hash()), sibling.height());
        PushConflictWinner(sibling);
        checkDoubleBlooming({doubleSpendType_oldBlockKept, sibling}, block);
    }
}

void BlockHelper::RememberDoubleSpend(const CBlock& block, const std::optional<std::string>& charged_to)
{
    if (DoubleSpend_blocks.count(block.hash()) != 0) return;
    const std::string sender = charged_to ? *charged_to : SenderOf(block);
    if (!double_spend_shares.HasRoom(sender))
    {
        // The sender's own oldest record makes room: a sender cannot keep
        // its later losers from being remembered by filling its share.
        const std::string out = double_spend_shares.OldestOf(sender);
        auto found = DoubleSpend_blocks.find(out);
        if (found != DoubleSpend_blocks.end())
            ForgetDoubleSpend(found);
        else
            double_spend_shares.Remove(out);
        if (!double_spend_shares.HasRoom(sender)) return;
    }
    const size_t bytes = block.ByteSizeLong();
    while (DoubleSpend_blocks.size() >= kMaxDoubleSpendBlocks || double_spend_bytes + bytes > kMaxDoubleSpendBytes)
    {
        const std::string out = double_spend_shares.Displaceable(sender);
        if (out.empty())
        {
            ERRORLOG("DoubleSpend_blocks full, block {} not kept", Short(block.hash()));
            return;
        }
        DEBUGLOG("DoubleSpend_blocks full: {} gives way to {}", Short(out), Short(block.hash()));
        auto found = DoubleSpend_blocks.find(out);
        if (found == DoubleSpend_blocks.end())
        {
            double_spend_shares.Remove(out);
            continue;
        }
        ForgetDoubleSpend(found);
    }
    DoubleSpend_blocks.emplace(block.hash(), block);
    for (const CTransaction& tx : block.txs()) lost_txs.emplace(tx.hash(), block.hash());
    double_spend_bytes += bytes;
    double_spend_shares.Add(block.hash(), sender);
}

void BlockHelper::ForgetDoubleSpend(std::map<std::string, CBlock>::iterator it)
{
    double_spend_bytes -= std::min(double_spend_bytes, it->second.ByteSizeLong());
    double_spend_shares.Remove(it->first);
    for (const CTransaction& tx : it->second.txs())
    {
        const auto found = lost_txs.find(tx.hash());
        if (found != lost_txs.end() && found->second == it->first) lost_txs.erase(found);
    }
    DoubleSpend_blocks.erase(it);
}

void BlockHelper::RetryLosersOf(const std::vector<CBlock>& removed)
{
    if (removed.empty() || DoubleSpend_blocks.empty()) return;
    Taken gone;
    const CBlock* first = nullptr;
    for (const CBlock& block : removed)
    {
        gone.Add(*Cache().Of(block));
        if (first == nullptr || BlockSettleOrder()(block, *first)) first = &block;
    }
    std::vector<std::pair<Facts, std::string>> losers;
    for (const auto& [hash, held] : DoubleSpend_blocks)
    {
        if (BlockSettleOrder()(held, *first)) continue;
        losers.emplace_back(Cache().Of(held), hash);
    }
    std::sort(losers.begin(), losers.end(), [](const auto& a, const auto& b) { return Before(*a.first, *b.first); });
    std::vector<CBlock> retried;
    for (const auto& [facts, hash] : losers)
    {
        if (!gone.Meets(*facts)) continue;
        gone.Add(*facts);
        auto found = DoubleSpend_blocks.find(hash);
        if (found == DoubleSpend_blocks.end()) continue;
        DEBUGLOG("lost block {}: what refused it is gone, tried again", Short(hash));
        retried.push_back(found->second);
        ForgetDoubleSpend(found);
    }
    for (const CBlock& block : retried) WaitForMissing(block);
}

int BlockHelper::WriteJournal(const std::vector<CBlock>& blocks)
{
    std::vector<CBlock> all = journal_backlog_;
    all.insert(all.end(), blocks.begin(), blocks.end());
    DBReadWriter writer;
    if (writer.SetSettlementJournal(EncodeJournal(all)) != DB_SUCCESS || writer.TransactionCommit() != DB_SUCCESS)
    {
        ERRORLOG("the settlement journal could not be written");
        return -1;
    }
    return 0;
}

void BlockHelper::ClearJournal()
{
    DBReadWriter writer;
    const DBStatus ret = journal_backlog_.empty() ? writer.DeleteSettlementJournal()
                                                  : writer.SetSettlementJournal(EncodeJournal(journal_backlog_));
    if (ret != DB_SUCCESS || writer.TransactionCommit() != DB_SUCCESS)
        ERRORLOG("the settlement journal could not be cleared");
}

void BlockHelper::LoadJournal()
{
    std::string text;
    const DBStatus read = DBReader().GetSettlementJournal(text);
    if (read == DB_NOT_FOUND || text.empty()) return;
    std::vector<CBlock> blocks;
    if (read != DB_SUCCESS || !DecodeJournal(text, blocks))
    {
        ERRORLOG("the settlement journal cannot be read: its blocks come again only by synchronisation");
        return;
    }
    INFOLOG("a settlement was cut short: its {} blocks are settled again", blocks.size());
    std::lock_guard<std::mutex> lock(pool_mutex);
    std::sort(blocks.begin(), blocks.end(), BlockSettleOrder());
    journal_backlog_ = std::move(blocks);
}
