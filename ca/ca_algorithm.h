// Chain rules as free functions over blocks, transactions and the database.
#pragma once

#include <string>

#include "block.pb.h"
#include "sign.pb.h"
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

// Checks one signature record over a message: 0 valid; -1 empty signature
// or public key; -2 empty message; -3 the public key is not a DER Ed25519
// key; -4 the signature does not verify (over the text up to its first NUL).
int VerifySign(const CSign& sign, const std::string& serHash);

// Whether the transaction is well formed on its own: envelope, the
// "TxInfo" of its kind, owners, inputs, outputs and burnt gas, and every
// signature it carries. No database, no clock comparison; 0, or the
// negative code of the first failing check. Never throws.
int MemVerifyTransactionTx(const CTransaction& tx);

// Readable dumps on standard output, one flushed line at a time.
void PrintTx(const CTransaction& tx);
void PrintBlock(const CBlock& block);

}  // namespace ca_algorithm
