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

SigningRecord::Proposal SigningRecord::Of(const std::string& packager, const CBlock& block)
{
    Proposal out{packager, static_cast<uint64_t>(block.height()), {}};
    for (const CTransaction& tx : block.txs())
        if (GetTransactionType(tx) == 1) out.txs.emplace_back(tx.hash(), SigningKeys(tx));
    return out;
}

bool SigningRecord::Screen(const Proposal& p, uint64_t now, std::set<std::string>& at_fault)
{
    std::map<std::string, std::set<std::string>> met;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Trim(now);
        Meet(p, at_fault, &met);
    }
    if (met.size() > kMaxLookups)
    {
        for (const auto& [other, txs] : met) at_fault.insert(txs.begin(), txs.end());
        return false;
    }
    DBReader reader;
    std::vector<std::string> stored;
    for (const auto& [other, txs] : met)
    {
        std::string blockHash;
        unsigned int height = 0;
        if (reader.GetBlockHashByTransactionHash(other, blockHash) == DB_SUCCESS &&
            reader.GetBlockHeightByBlockHash(blockHash, height) == DB_SUCCESS && height < p.height)
            stored.push_back(other);
        else
            at_fault.insert(txs.begin(), txs.end());
    }
    if (!stored.empty())
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& tx : stored) Forget(tx);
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
    for (const auto& [tx, keys] : p.txs)
        if (txs_.count(tx) == 0) fresh += keys.size();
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
    for (const auto& [tx, keys] : p.txs)
    {
        auto found = txs_.find(tx);
        if (found != txs_.end())
        {
            by_time_.erase({found->second.at, tx});
            found->second.at = std::max(found->second.at, now);
            by_time_.emplace(found->second.at, tx);
            continue;
        }
        for (const std::string& key : keys) holders_[key].push_back(tx);
        held_[p.packager] += keys.size();
        keys_ += keys.size();
        by_time_.emplace(now, tx);
        txs_.emplace(tx, Signed{p.packager, now, keys});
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
                         std::map<std::string, std::set<std::string>>* met) const
{
    for (const auto& [tx, keys] : p.txs)
    {
        for (const std::string& key : keys)
        {
            if (!given_up_.empty() && given_up_.count(Fingerprint(key)) > 0)
            {
                ERRORLOG("tx {} holds a key this node signed and could not keep", tx.substr(0, 6));
                at_fault.insert(tx);
            }
            const auto found = holders_.find(key);
            if (found == holders_.end()) continue;
            for (const std::string& other : found->second)
            {
                if (other == tx) continue;
                ERRORLOG("tx {} of {} meets tx {} of a proposal this node signed", tx.substr(0, 6), p.packager,
                         other.substr(0, 6));
                if (met != nullptr)
                    (*met)[other].insert(tx);
                else
                    at_fault.insert(tx);
            }
        }
    }
}

size_t SigningRecord::HeldBy(const std::string& packager) const
{
    const auto found = held_.find(packager);
    return found == held_.end() ? 0 : found->second;
}

void SigningRecord::Forget(const std::string& tx)
{
    const auto found = txs_.find(tx);
    if (found == txs_.end()) return;
    const Signed& record = found->second;
    for (const std::string& key : record.keys)
    {
        auto list = holders_.find(key);
        if (list == holders_.end()) continue;
        std::erase(list->second, tx);
        if (list->second.empty()) holders_.erase(list);
    }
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

// Gives up every transaction of the packager, keeping a fingerprint of each
// of its keys until the transaction would have gone; false, nothing given
// up, when the fingerprints would pass their bound.
bool SigningRecord::GiveUp(const std::string& packager)
{
    if (given_up_.size() + HeldBy(packager) > limits_.given_up) return false;
    std::vector<std::string> gone;
    for (const auto& [tx, record] : txs_)
    {
        if (record.packager != packager) continue;
        const uint64_t until = record.at + kKeep;
        for (const std::string& key : record.keys)
        {
            const uint64_t fingerprint = Fingerprint(key);
            uint64_t& kept = given_up_[fingerprint];
            kept = std::max(kept, until);
            given_up_by_time_.emplace(until, fingerprint);
        }
        gone.push_back(tx);
    }
    ERRORLOG("signing record full: the {} transactions of {} are given up", gone.size(), packager);
    for (const std::string& tx : gone) Forget(tx);
    return true;
}

void SigningRecord::Trim(uint64_t now)
{
    while (!by_time_.empty() && by_time_.begin()->first + kKeep < now) Forget(by_time_.begin()->second);
    while (!given_up_by_time_.empty() && given_up_by_time_.begin()->first < now)
    {
        const auto [until, fingerprint] = *given_up_by_time_.begin();
        given_up_by_time_.erase(given_up_by_time_.begin());
        const auto found = given_up_.find(fingerprint);
        if (found != given_up_.end() && found->second <= until) given_up_.erase(found);
    }
}

// A key's fingerprint under a secret of this process, so that nobody can
// make keys that share one.
uint64_t SigningRecord::Fingerprint(const std::string& key)
{
    static const std::string secret = [] {
        std::random_device device;
        std::string out;
        for (int i = 0; i < 4; ++i) out += std::to_string(device()) + ':';
        return out;
    }();
    return std::stoull(getsha256hash(secret + key).substr(0, 16), nullptr, 16);
}
