// Signed transfers and blocks for the block-check tests and the block-check
// benchmark: keys made here, records written straight into the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "block.pb.h"
#include "db/db_api.h"
#include "transaction.pb.h"
#include "utils/accounts/account.h"

namespace blockfix {

// The i-th key of this process (made on first use).
const Account& Key(int i);

// Keys 100 .. 114 sign blocks, 200 .. 218 flow-sign besides the packager.
std::vector<const Account*> BlockSigners(int first = 100, int count = 15);
std::vector<const Account*> FlowSigners(int first = 200, int count = 19);

// A creating transaction paying value to addr, stored in a block record,
// with the address's UTXO list entry and value. Returns its hash.
std::string Fund(DBReadWriter& db, const std::string& addr, uint64_t value, uint32_t serial);

// A node stake and 10,000 coins invested in addr: a qualified flow signer.
void Qualify(DBReadWriter& db, const std::string& addr, uint64_t time, uint32_t serial);

// A transfer of amount from `from` (spending prev worth in_value) to `to`,
// change back to `from`, gas burnt; signed by `from`, packaged by `from`
// (flow signature 0) and flow-signed by the others.
CTransaction Transfer(const Account& from, const std::string& prev, uint64_t in_value, const std::string& to,
                      uint64_t amount, uint64_t time, const std::vector<const Account*>& flow);

// Signs every input, the UTXO record, the hash and the flow signatures of
// a transaction of `from` anew, after its outputs were changed.
void Resign(CTransaction& tx, const Account& from, const std::vector<const Account*>& flow);

// Sets Merkle root and hash and signs the block with each signer.
void Seal(CBlock& block, const std::vector<const Account*>& signers);

// A sealed block over txs.
CBlock MakeBlock(uint64_t height, const std::string& prev_hash, uint64_t time, const std::vector<CTransaction>& txs,
                 const std::vector<const Account*>& signers);

// A sealed block over txs on the first block stored at the top height.
CBlock BlockOnTop(const std::vector<CTransaction>& txs, uint64_t time,
                  const std::vector<const Account*>& signers = BlockSigners());

// Saves the block in a batch of its own (as the block pipeline does),
// committed only after a 0 and when `commit`; SaveBlock's code.
int Save(const CBlock& block, bool commit = true);

// Writes the block record, its height and the height's hash list.
void StoreBlock(DBReadWriter& db, const CBlock& block);

// Records a contract of `deployer` whose deployed code is `runtimeHex`, with
// no storage, as saving its deploy block would (deploy and latest records,
// the deployer's lists), under the hash of `tag` and the code. Returns the
// deploy transaction's hash.
std::string DeployRaw(DBReadWriter& db, const std::string& deployer, const std::string& runtimeHex,
                      const std::string& tag);

}  // namespace blockfix
