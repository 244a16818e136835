#include "ca/flow/tx_conflicts.h"

#include <algorithm>
#include <iterator>

#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"

namespace {

bool IsTx(const CTransaction& tx) { return GetTransactionType(tx) == 1; }

bool Share(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    return ca_algorithm::KeysConflict(a, b);
}

bool SharesWith(const std::vector<std::string>& keys, const std::set<std::string>& others)
{
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& key) { return ca_algorithm::HoldsPartner(others, key); });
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
                       [&](const CBlock& block) { return Share(keys, ca_algorithm::BlockKeys(block)); });
}

bool CheckConflict(const CBlock& x, const CBlock& y, std::string* txHash)
{
    // The blocks' own keys, as the settlement keeps blocks apart: what
    // their transactions read and write, and what only a block reads (its
    // signers' standing) or writes (the records of its day).
    const std::vector<std::string> keysY = ca_algorithm::BlockKeys(y);
    for (const CTransaction& txX : x.txs())
    {
        if (!IsTx(txX) || !Share(ca_algorithm::ConflictKeys(txX), keysY)) continue;
        if (txHash != nullptr)
        {
            *txHash = ca_algorithm::CalcTransactionHash(txX);
        }
        return true;
    }
    return Share(ca_algorithm::BlockKeys(x), keysY);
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
    // The transactions by time (a stable order keeps ties as the block
    // holds them); each one conflicting with an earlier one kept is
    // reported once, however many keys it shares.
    std::vector<const CTransaction*> txs;
    for (const CTransaction& tx : block.txs()) txs.push_back(&tx);
    std::stable_sort(txs.begin(), txs.end(),
                     [](const CTransaction* a, const CTransaction* b) { return a->time() < b->time(); });
    std::set<std::string> kept;
    for (const CTransaction* tx : txs)
    {
        const std::vector<std::string> keys = ca_algorithm::ConflictKeys(*tx);
        if (SharesWith(keys, kept))
        {
            doubleSpentTransactions.push_back(*tx);
            continue;
        }
        kept.insert(keys.begin(), keys.end());
    }
}

}  // namespace Checker
