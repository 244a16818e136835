/*
 * Searches a transaction's utxo owners for its identity.
 */
#include "ca/ca_txhelper_agent.h"

#include <algorithm>

bool TxHelper::IsNeedAgent(const CTransaction& tx)
{
    const auto& owners = tx.utxo().owner();
    // An empty owner list gives true.
    return std::find(owners.begin(), owners.end(), tx.identity()) == owners.end();
}
