#include "ca/blocks/signing_record.h"

#include <algorithm>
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Trim(now);
        Meet(p, at_fault, &met);
        for (const auto& [other, txs] : met) others.emplace_back(other, txs_.at(other).hash);
    }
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
    if (!at_fault.empty()) return false;
    size_t fresh = 0;
    for (const Proposal::Tx& tx : p.txs)
        if (txs_.count(tx.id) == 0) fresh += tx.keys.size();
    const size_t share = limits_.packager_keys - std::min(limits_.packager_keys, HeldBy(p.packager));
    if (fresh > share)
    {
        ERRORLOG("signing record: {} keys of {} beyond its share", fresh, p.packager);
        return false;
    }
    while (keys_ + fresh > limits_.keys)
    {
        const auto biggest = std::max_element(held_.begin(), held_.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; });
        if (biggest == held_.end() || biggest->first == p.packager || !GiveUp(biggest->first))
        {
            ERRORLOG("signing record full: {} keys of {} not recorded", fresh, p.packager);
            return false;
        }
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
    return given_up_.size();
}

// The proposal's transactions whose keys meet a given-up key or another
// recorded transaction go to at_fault; with met, a transaction met goes
// there instead, under the proposal's transactions that meet it.
void SigningRecord::Meet(const Proposal& p, std::set<std::string>& at_fault,
                         std::map<Id, std::set<std::string>>* met) const
{
    for (const Proposal::Tx& tx : p.txs)
    {
        for (const Id& key : tx.keys)
        {
            if (given_up_.count(key) > 0)
            {
                ERRORLOG("tx {} holds a key this node signed and could not keep", tx.hash.substr(0, 6));
                at_fault.insert(tx.hash);
            }
            const auto found = holders_.find(key);
            if (found == holders_.end() || found->second == tx.id) continue;
            ERRORLOG("tx {} of {} meets tx {} of a proposal this node signed", tx.hash.substr(0, 6), p.packager,
                     txs_.at(found->second).hash.substr(0, 6));
            if (met != nullptr)
                (*met)[found->second].insert(tx.hash);
            else
                at_fault.insert(tx.hash);
        }
    }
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

// Gives up every transaction of the packager, keeping each of its keys until
// the transaction would have gone; false, nothing given up, when the keys
// given up would pass their bound.
bool SigningRecord::GiveUp(const std::string& packager)
{
    if (given_up_.size() + HeldBy(packager) > limits_.given_up) return false;
    std::vector<Id> gone;
    for (const auto& [tx, record] : txs_)
    {
        if (record.packager != packager) continue;
        const uint64_t until = record.at + kKeep;
        for (const Id& key : record.keys)
        {
            uint64_t& kept = given_up_[key];
            kept = std::max(kept, until);
            given_up_by_time_.emplace(until, key);
        }
        gone.push_back(tx);
    }
    ERRORLOG("signing record full: the {} transactions of {} are given up", gone.size(), packager);
    for (const Id& tx : gone) Forget(tx);
    return true;
}

void SigningRecord::Trim(uint64_t now)
{
    while (!by_time_.empty() && by_time_.begin()->first + kKeep < now)
    {
        const Id tx = by_time_.begin()->second;
        Forget(tx);
    }
    while (!given_up_by_time_.empty() && given_up_by_time_.begin()->first < now)
    {
        const auto [until, key] = *given_up_by_time_.begin();
        given_up_by_time_.erase(given_up_by_time_.begin());
        const auto found = given_up_.find(key);
        if (found != given_up_.end() && found->second <= until) given_up_.erase(found);
    }
}
