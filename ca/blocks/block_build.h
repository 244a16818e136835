// Turning the pending transactions of one height into a block proposal:
// CreateBlock fills the block on the agreed previous hash, BuildBlock adds
// the VRF records of its VRF-packaged transactions and hands it to the
// packager's verifier stage (DoHandleBlock).
#pragma once

#include <vector>

#include "block.pb.h"
#include "ca/flow/pending_tx.h"
#include "ca_protomsg.pb.h"

// Fills cblock with the transactions, in order, at the height after the
// one the first transaction was issued on. 0; -3 no seek task for the
// previous height, -4 its hash not found within 6 s, -5 it was found empty.
int CreateBlock(std::vector<TransactionEntity>& txs, CBlock& cblock);

// Builds the proposal and submits it as the packager's own. 0; -1 no
// transactions; CreateBlock's code - 100 (the previous hash is sought
// again); -3000 / -4000 a transaction's VRF record is missing; -3090 the
// refused block cannot be read back; else DoHandleBlock's code - 4000.
// status, when given, receives the block check's report on a refused
// proposal: the transactions it names.
int BuildBlock(std::vector<TransactionEntity>& txs, BlockStatus* status = nullptr);
