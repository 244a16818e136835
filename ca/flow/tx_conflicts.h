// Conflicts among transactions that are not stored yet: two transactions
// conflict when they spend an output of the same transaction under the same
// signer (input key: prevOut hash + "_" + the signer's version-0 address;
// the output index is not part of the key). Nothing here reads the
// database or keeps state; callers guard the data they pass.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "block.pb.h"
#include "ca/rules/block_order.h"
#include "ca/flow/pending_tx.h"
#include "transaction.pb.h"

namespace Checker {

using BlockSet = std::set<CBlock, compator::BlockTimeAscending>;
using PendingPool = std::map<uint64_t, std::list<TransactionEntity>>;

// True when a and b share an input key.
bool CheckConflict(const CTransaction& a, const CTransaction& b);

// True when some pooled transaction conflicts with tx; heights ascending,
// each list in order, the first conflict ends the search.
bool CheckConflict(const CTransaction& tx, const PendingPool& pool);

// True when tx is an ordinary "Tx" transaction that conflicts with any "Tx"
// transaction of the set's blocks.
bool CheckConflict(const CTransaction& tx, const BlockSet& blocks);

// True when a "Tx" transaction of x conflicts with a "Tx" transaction of y;
// txHash, when given, receives the hash of the one of x.
bool CheckConflict(const CBlock& x, const CBlock& y, std::string* txHash = nullptr);

// Each block of the set, in set order, tested as x against block as y.
bool CheckConflict(const CBlock& block, const BlockSet& blocks, std::string* txHash = nullptr);

// Appends the transactions of the block that reuse an input key of an
// earlier one: per shared key, in ascending key order, all but the earliest
// by time. Disinvests are never recorded; an unstake is recorded for a key
// only while the key is new, so listing its own stake twice is no conflict.
void CheckConflict(const CBlock& block, std::vector<CTransaction>& doubleSpentTransactions);

}  // namespace Checker
