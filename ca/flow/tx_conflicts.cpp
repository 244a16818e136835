#include "ca/flow/tx_conflicts.h"

#include <algorithm>
#include <iterator>

#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "utils/accounts/base58.h"

namespace {

constexpr uint32_t kTxTypeUnstake = 3;
constexpr uint32_t kTxTypeDisinvest = 5;

// Every input key of the transaction, in input and prevOut order.
std::vector<std::string> InputKeys(const CTransaction& tx)
{
    std::vector<std::string> keys;
    for (const CTxInput& vin : tx.utxo().vin())
    {
        const std::string addr = GetBase58Addr(vin.vinsign().pub(), kBase58Ver_Normal);
        for (const CTxPrevOutput& prevout : vin.prevout())
        {
            keys.push_back(prevout.hash() + "_" + addr);
        }
    }
    return keys;
}

bool IsTx(const CTransaction& tx) { return GetTransactionType(tx) == 1; }

}  // namespace

namespace Checker {

bool CheckConflict(const CTransaction& a, const CTransaction& b)
{
    std::vector<std::string> keysA = InputKeys(a);
    std::vector<std::string> keysB = InputKeys(b);
    std::sort(keysA.begin(), keysA.end());
    std::sort(keysB.begin(), keysB.end());
    std::vector<std::string> common;
    std::set_intersection(keysA.begin(), keysA.end(), keysB.begin(), keysB.end(),
                          std::back_inserter(common));
    return !common.empty();
}

bool CheckConflict(const CTransaction& tx, const PendingPool& pool)
{
    for (const auto& [height, entities] : pool)
    {
        for (const TransactionEntity& entity : entities)
        {
            if (CheckConflict(entity.get_transaction(), tx))
            {
                return true;
            }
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
    for (const CBlock& block : blocks)
    {
        for (const CTransaction& blockTx : block.txs())
        {
            if (IsTx(blockTx) && CheckConflict(blockTx, tx))
            {
                return true;
            }
        }
    }
    return false;
}

bool CheckConflict(const CBlock& x, const CBlock& y, std::string* txHash)
{
    for (const CTransaction& txX : x.txs())
    {
        if (!IsTx(txX))
        {
            continue;
        }
        for (const CTransaction& txY : y.txs())
        {
            if (IsTx(txY) && CheckConflict(txX, txY))
            {
                if (txHash != nullptr)
                {
                    *txHash = ca_algorithm::CalcTransactionHash(txX);
                }
                return true;
            }
        }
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
        if (tx.txtype() == kTxTypeDisinvest)
        {
            continue;
        }
        for (const std::string& key : InputKeys(tx))
        {
            auto found = users.find(key);
            if (tx.txtype() == kTxTypeUnstake && found != users.end())
            {
                continue;
            }
            users[key].push_back(&tx);
        }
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
