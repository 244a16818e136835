#include "ca/flow/tx_conflicts.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"

namespace {

bool IsTx(const CTransaction& tx) { return GetTransactionType(tx) == 1; }

// Whether two sorted key lists share a key.
bool Share(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end())
    {
        if (*i < *j)
            ++i;
        else if (*j < *i)
            ++j;
        else
            return true;
    }
    return false;
}

// The keys of every "Tx" transaction of the block, each key once.
std::unordered_set<std::string> BlockKeys(const CBlock& block)
{
    std::unordered_set<std::string> keys;
    for (const CTransaction& tx : block.txs())
    {
        if (!IsTx(tx)) continue;
        for (std::string& key : ca_algorithm::ConflictKeys(tx)) keys.insert(std::move(key));
    }
    return keys;
}

bool SharesWith(const std::vector<std::string>& keys, const std::unordered_set<std::string>& others)
{
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) { return others.count(key) != 0; });
}

}  // namespace

namespace Checker {

bool CheckConflict(const CTransaction& a, const CTransaction& b)
{
    return Share(ca_algorithm::ConflictKeys(a), ca_algorithm::ConflictKeys(b));
}

bool CheckConflict(const CTransaction& tx, const PendingPool& pool)
{
    return CheckConflict(ca_algorithm::ConflictKeys(tx), pool);
}

bool CheckConflict(const std::vector<std::string>& keys, const PendingPool& pool)
{
    for (const auto& [height, entities] : pool)
    {
        for (const TransactionEntity& entity : entities)
        {
            if (Share(entity.conflict_keys(), keys)) return true;
        }
    }
    return false;
}

bool CheckConflict(const CTransaction& tx, const BlockSet& blocks)
{
    if (!IsTx(tx))
    {
        return false;
    }
    const std::vector<std::string> keys = ca_algorithm::ConflictKeys(tx);
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const CBlock& block) { return SharesWith(keys, BlockKeys(block)); });
}

bool CheckConflict(const CBlock& x, const CBlock& y, std::string* txHash)
{
    const std::unordered_set<std::string> keysY = BlockKeys(y);
    if (keysY.empty()) return false;
    for (const CTransaction& txX : x.txs())
    {
        if (!IsTx(txX) || !SharesWith(ca_algorithm::ConflictKeys(txX), keysY)) continue;
        if (txHash != nullptr)
        {
            *txHash = ca_algorithm::CalcTransactionHash(txX);
        }
        return true;
    }
    return false;
}

bool CheckConflict(const CBlock& block, const BlockSet& blocks, std::string* txHash)
{
    for (const CBlock& waiting : blocks)
    {
        if (CheckConflict(waiting, block, txHash))
        {
            return true;
        }
    }
    return false;
}

void CheckConflict(const CBlock& block, std::vector<CTransaction>& doubleSpentTransactions)
{
    std::map<std::string, std::vector<const CTransaction*>> users;
    for (const CTransaction& tx : block.txs())
    {
        for (std::string& key : ca_algorithm::ConflictKeys(tx)) users[std::move(key)].push_back(&tx);
    }
    for (auto& [key, txs] : users)
    {
        if (txs.size() <= 1)
        {
            continue;
        }
        std::sort(txs.begin(), txs.end(),
                  [](const CTransaction* a, const CTransaction* b) { return a->time() < b->time(); });
        for (size_t i = 1; i < txs.size(); ++i)
        {
            doubleSpentTransactions.push_back(*txs[i]);
        }
    }
}

}  // namespace Checker
