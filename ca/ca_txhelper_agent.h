// Whether a transaction was handed to a packaging node other than its
// owners.
#pragma once

#include "transaction.pb.h"

class TxHelper {
public:
    // True when the transaction's identity (its packaging node) is none of
    // its utxo owners.
    static bool IsNeedAgent(const CTransaction& tx);
};
