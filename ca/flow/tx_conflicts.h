// Conflicts among transactions that are not stored yet: two transactions
// conflict when they share a conflict key (ca_algorithm::ConflictKeys and
// KeysConflict): an output both spend (a transaction's outputs to one
// address, whatever index names them), a contract both change, an
// allowance both use, or what one reads and the other changes. Nothing here reads the database
// or keeps state; callers guard the data they pass.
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

// True when a and b share a conflict key.
bool CheckConflict(const CTransaction& a, const CTransaction& b);

// True when some pooled transaction conflicts with tx; heights ascending,
// each list in order, the first conflict ends the search. The second form
// takes the transaction's ConflictKeys.
bool CheckConflict(const CTransaction& tx, const PendingPool& pool);
bool CheckConflict(const std::vector<std::string>& keys, const PendingPool& pool);

// True when tx is an ordinary "Tx" transaction that conflicts with one of
// the set's blocks (its ca_algorithm::BlockKeys).
bool CheckConflict(const CTransaction& tx, const BlockSet& blocks);

// True when x and y conflict as the settlement keeps blocks apart: by
// their ca_algorithm::BlockKeys. txHash, when given, receives the hash of
// the first "Tx" transaction of x whose keys meet y's; it stays as it was
// when only what x reads or writes as a block (its signers' standing, its
// day) meets y.
bool CheckConflict(const CBlock& x, const CBlock& y, std::string* txHash = nullptr);

// Each block of the set, in set order, tested as x against block as y.
bool CheckConflict(const CBlock& block, const BlockSet& blocks, std::string* txHash = nullptr);

// Appends the transactions of the block that conflict with an earlier one
// by time that is not itself reported, each once, in time order. A
// transaction is never in conflict with itself (an output it names twice
// fails its stateless check).
void CheckConflict(const CBlock& block, std::vector<CTransaction>& doubleSpentTransactions);

}  // namespace Checker
