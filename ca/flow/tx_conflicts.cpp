#include "ca/flow/tx_conflicts.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"

namespace {

bool IsTx(const CTransaction& tx) { return GetTransactionType(tx) == 1; }

// The keys of every "Tx" transaction of the block.
ca_algorithm::ConflictSet BlockKeys(const CBlock& block)
{
    ca_algorithm::ConflictSet keys;
    for (const CTransaction& tx : block.txs())
    {
        if (!IsTx(tx)) continue;
        keys.Add(ca_algorithm::ConflictKeys(tx));
    }
    return keys;
}

}  // namespace

namespace Checker {

bool CheckConflict(const CTransaction& a, const CTransaction& b)
{
    return ca_algorithm::KeysConflict(ca_algorithm::ConflictKeys(a), ca_algorithm::ConflictKeys(b));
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
            if (ca_algorithm::KeysConflict(entity.conflict_keys(), keys)) return true;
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
                       [&](const CBlock& block) { return BlockKeys(block).Conflicts(keys); });
}

bool CheckConflict(const CBlock& x, const CBlock& y, std::string* txHash)
{
    const ca_algorithm::ConflictSet keysY = BlockKeys(y);
    if (keysY.empty()) return false;
    for (const CTransaction& txX : x.txs())
    {
        if (!IsTx(txX) || !keysY.Conflicts(ca_algorithm::ConflictKeys(txX))) continue;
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
    // A payment key conflicts only with its partner: the payments to an
    // address join the users of the contract key of that address, if any.
    for (auto it = users.begin(); it != users.end();)
    {
        if (it->first.empty() || it->first[0] != ca_algorithm::kPaymentKeyMark)
        {
            ++it;
            continue;
        }
        const auto partner = users.find(ca_algorithm::ConflictPartner(it->first));
        if (partner != users.end())
        {
            for (const CTransaction* tx : it->second)
            {
                if (std::find(partner->second.begin(), partner->second.end(), tx) == partner->second.end())
                    partner->second.push_back(tx);
            }
        }
        it = users.erase(it);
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
