#include "ca/blocks/signing_record.h"

#include <algorithm>
#include <functional>
#include <random>

#include "ca/rules/chain_rules.h"
#include "ca/rules/tx_shape.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/accounts/hash.h"

std::vector<std::string> SigningKeys(const CTransaction& tx)
{
    std::vector<std::string> keys = ca_algorithm::ConflictKeys(tx);
    std::erase_if(keys, [](const std::string& key) {
        return ca_algorithm::IsDirectedKey(key) || key.compare(0, 1, "#") == 0;
    });
    return keys;
}

SigningRecord::Id SigningRecord::IdOf(const std::string& text)
{
    static const std::string secret = [] {
        std::random_device device;
        std::string out;
        for (int i = 0; i < 8; ++i) out += std::to_string(device()) + ':';
        return out;
    }();
    const std::string digest = getsha256hash(secret + text);
    return {std::stoull(digest.substr(0, 16), nullptr, 16), std::stoull(digest.substr(16, 16), nullptr, 16)};
}

SigningRecord::Proposal SigningRecord::Make(const std::string& packager, uint64_t height,
                                            const std::vector<std::pair<std::string, std::vector<std::string>>>& txs)
{
    Proposal out{packager, height, {}};
    for (const auto& [hash, keys] : txs)
    {
        Proposal::Tx tx{hash, IdOf(hash), {}};
        for (const std::string& key : keys) tx.keys.push_back(IdOf(key));
        out.txs.push_back(std::move(tx));
    }
    return out;
}

SigningRecord::Proposal SigningRecord::Of(const std::string& packager, const CBlock& block)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> txs;
    for (const CTransaction& tx : block.txs())
        if (GetTransactionType(tx) == 1) txs.emplace_back(tx.hash(), SigningKeys(tx));
    return Make(packager, static_cast<uint64_t>(block.height()), txs);
}

bool SigningRecord::Screen(const Proposal& p, uint64_t now, std::set<std::string>& at_fault)
{
    std::map<Id, std::set<std::string>> met;
    std::vector<std::pair<Id, std::string>> others;
    Met counted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Trim(now);
        counted = Meet(p, at_fault, &met);
        for (const auto& [other, txs] : met) others.emplace_back(other, txs_.at(other).hash);
    }
    if (counted.given_up > 0 || counted.recorded > 0)
        ERRORLOG("proposal of {} at height {}: {} keys given up and {} signed transactions met", p.packager, p.height,
                 counted.given_up, counted.recorded);
    if (met.size() > kMaxLookups)
    {
        for (const auto& [other, txs] : met) at_fault.insert(txs.begin(), txs.end());
        return false;
    }
    DBReader reader;
    std::vector<Id> stored;
    for (const auto& [other, hash] : others)
    {
        std::string blockHash;
        unsigned int height = 0;
        if (reader.GetBlockHashByTransactionHash(hash, blockHash) == DB_SUCCESS &&
            reader.GetBlockHeightByBlockHash(blockHash, height) == DB_SUCCESS && height < p.height)
            stored.push_back(other);
        else
            at_fault.insert(met.at(other).begin(), met.at(other).end());
    }
    if (!stored.empty())
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Id& tx : stored) Forget(tx);
    }
    return at_fault.empty();
}

bool SigningRecord::Record(const Proposal& p, uint64_t now, std::set<std::string>& at_fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Trim(now);
    Meet(p, at_fault, nullptr);
    if (!at_fault.empty())
    {
        ERRORLOG("signing record: {} transactions of {} meet what this node signed", at_fault.size(), p.packager);
        return false;
    }
    size_t fresh = 0;
    for (const Proposal::Tx& tx : p.txs)
        if (txs_.count(tx.id) == 0) fresh += tx.keys.size();
    const size_t share = limits_.packager_keys - std::min(limits_.packager_keys, HeldBy(p.packager));
    if (fresh > share)
    {
        ERRORLOG("signing record: {} keys of {} beyond its share", fresh, p.packager);
        return false;
    }
    if (keys_ + fresh > limits_.keys)
    {
        // The biggest holders, one after the other, until the keys fit; none
        // when the proposal's own packager comes first. Chosen in one pass
        // and given up in one: a record full of small holders costs no
        // pass over it for each.
        std::vector<std::pair<size_t, std::string>> by_size;
        by_size.reserve(held_.size());
        for (const auto& [packager, keys] : held_) by_size.emplace_back(keys, packager);
        std::sort(by_size.begin(), by_size.end(), std::greater<>());
        std::set<std::string> giving;
        size_t freed = 0;
        for (const auto& [keys, packager] : by_size)
        {
            if (keys_ - freed + fresh <= limits_.keys || packager == p.packager) break;
            giving.insert(packager);
            freed += keys;
        }
        if (keys_ - freed + fresh > limits_.keys)
        {
            ERRORLOG("signing record full: {} keys of {} not recorded", fresh, p.packager);
            return false;
        }
        GiveUp(giving);
    }
    for (const Proposal::Tx& tx : p.txs)
    {
        auto found = txs_.find(tx.id);
        if (found != txs_.end())
        {
            by_time_.erase({found->second.at, tx.id});
            found->second.at = std::max(found->second.at, now);
            by_time_.emplace(found->second.at, tx.id);
            continue;
        }
        std::vector<Id> keys;
        for (const Id& key : tx.keys)
            if (holders_.emplace(key, tx.id).second) keys.push_back(key);
        held_[p.packager] += keys.size();
        keys_ += keys.size();
        by_time_.emplace(now, tx.id);
        txs_.emplace(tx.id, Signed{tx.hash, p.packager, now, std::move(keys)});
    }
    return true;
}

size_t SigningRecord::Keys() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
}

size_t SigningRecord::GivenUp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t keys = 0;
    for (const GivenUpPeriod& period : given_up_)
        if (!period.bits.empty() && (period.period + 1) * kGiveUpPeriod > now_) keys += period.keys;
    return keys;
}

// The proposal's transactions whose keys meet a given-up key or another
// recorded transaction go to at_fault; with met, a transaction met goes
// there instead, under the proposal's transactions that meet it. Nothing is
// logged here: a proposal may hold as many keys as a block holds inputs.
SigningRecord::Met SigningRecord::Meet(const Proposal& p, std::set<std::string>& at_fault,
                                       std::map<Id, std::set<std::string>>* met) const
{
    Met counted;
    for (const Proposal::Tx& tx : p.txs)
    {
        for (const Id& key : tx.keys)
        {
            if (IsGivenUp(key))
            {
                ++counted.given_up;
                at_fault.insert(tx.hash);
            }
            const auto found = holders_.find(key);
            if (found == holders_.end() || found->second == tx.id) continue;
            ++counted.recorded;
            if (met != nullptr)
                (*met)[found->second].insert(tx.hash);
            else
                at_fault.insert(tx.hash);
        }
    }
    return counted;
}

size_t SigningRecord::HeldBy(const std::string& packager) const
{
    const auto found = held_.find(packager);
    return found == held_.end() ? 0 : found->second;
}

void SigningRecord::Forget(const Id& tx)
{
    const auto found = txs_.find(tx);
    if (found == txs_.end()) return;
    const Signed& record = found->second;
    for (const Id& key : record.keys) holders_.erase(key);
    auto held = held_.find(record.packager);
    if (held != held_.end())
    {
        held->second -= std::min(held->second, record.keys.size());
        if (held->second == 0) held_.erase(held);
    }
    keys_ -= std::min(keys_, record.keys.size());
    by_time_.erase({record.at, tx});
    txs_.erase(found);
}

// Gives up every transaction of the packagers, keeping each of its keys
// until the transaction would have gone.
void SigningRecord::GiveUp(const std::set<std::string>& packagers)
{
    std::vector<Id> gone;
    for (const auto& [tx, record] : txs_)
    {
        if (packagers.count(record.packager) == 0) continue;
        for (const Id& key : record.keys) AddGivenUp(key, record.at + kKeep);
        gone.push_back(tx);
    }
    ERRORLOG("signing record full: the {} transactions of {} packagers are given up", gone.size(), packagers.size());
    for (const Id& tx : gone) Forget(tx);
}

namespace {
// The bits of a filter of `bits` bits that stand for a key: four, from the
// key's two halves (a digest under the process secret, so that nobody can
// aim a key at another's bits).
template <typename Visit>
void FilterBits(uint64_t high, uint64_t low, size_t bits, Visit visit)
{
    const uint64_t step = low | 1;
    for (uint64_t i = 0; i < 4; ++i) visit(static_cast<size_t>((high + i * step) % bits));
}
}  // namespace

void SigningRecord::AddGivenUp(const Id& key, uint64_t until)
{
    const uint64_t period = until / kGiveUpPeriod;
    GivenUpPeriod& filter = given_up_[period % kGiveUpPeriods];
    // A filter of an earlier period has ended (see kGiveUpPeriods); one of a
    // later period, left by a clock that stepped back, takes the key too,
    // and keeps it longer.
    if (filter.bits.empty() || filter.period < period)
    {
        filter.bits.assign((limits_.given_up_bits + 63) / 64, 0);
        filter.period = period;
        filter.keys = 0;
    }
    FilterBits(key.high, key.low, filter.bits.size() * 64,
               [&](size_t bit) { filter.bits[bit / 64] |= uint64_t{1} << (bit % 64); });
    ++filter.keys;
}

bool SigningRecord::IsGivenUp(const Id& key) const
{
    for (const GivenUpPeriod& filter : given_up_)
    {
        if (filter.bits.empty()) continue;
        bool all = true;
        FilterBits(key.high, key.low, filter.bits.size() * 64, [&](size_t bit) {
            if ((filter.bits[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) all = false;
        });
        if (all) return true;
    }
    return false;
}

void SigningRecord::Trim(uint64_t now)
{
    now_ = std::max(now_, now);
    while (!by_time_.empty() && by_time_.begin()->first + kKeep < now)
    {
        const Id tx = by_time_.begin()->second;
        Forget(tx);
    }
    // A filter goes once its period has ended: every key in it would have
    // gone by then.
    for (GivenUpPeriod& filter : given_up_)
    {
        if (!filter.bits.empty() && (filter.period + 1) * kGiveUpPeriod <= now)
        {
            filter.bits.clear();
            filter.bits.shrink_to_fit();
            filter.keys = 0;
        }
    }
}
