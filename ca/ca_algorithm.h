// Chain rules as free functions over blocks, transactions and the database.
#pragma once

#include <string>

#include "block.pb.h"
#include "transaction.pb.h"

namespace ca_algorithm {

// SHA-256 hash text of the serialized transaction with `hash` and
// `verifySign` cleared. Works on its own copy; the flow signatures are made
// over this text and so stay outside it.
std::string CalcTransactionHash(CTransaction tx);

// SHA-256 hash text of the serialized block with `hash` and `sign` cleared;
// the transactions inside count exactly as stored.
std::string CalcBlockHash(CBlock block);

// Merkle root over the `hash` fields of the block's transactions in block
// order: every level joins SHA256hex(left) + SHA256hex(right) and hashes the
// result, an unpaired last node is paired with itself. One transaction gives
// its own hash; no transaction gives the empty text.
std::string CalcBlockMerkle(CBlock cblock);

}  // namespace ca_algorithm
