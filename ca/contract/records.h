// What the chain database says about deployed contracts, as contract runs
// read it: the deployed code of a live contract, the storage root its
// latest transaction names, and the UTXO balance of an address.
//
// The code and the root are kept in bounded process-wide caches keyed by
// the transaction that holds them (a transaction never changes once
// stored), so that a run touching a contract reads and parses its deploy
// and latest transactions at most once per process while they stay cached,
// not at every call. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "evm/code_analysis.h"
#include "evm/evmc.h"

class CTransaction;

namespace zavcontract {

// A contract's deployed code: "TxInfo"."Output" of its deploy transaction,
// its hash as ZavAccount::set_code forms it, and its jump analysis. Empty
// code when "Output" is empty or cannot be read as hex text (such a
// contract runs nothing).
struct DeployedCode {
    evmc::bytes code;
    evmc::bytes hash_bytes;  // CodeHashBytes(code)
    bool readable = true;    // "Output" was read (false: not JSON text or not hex)
    std::shared_ptr<const zavevm::AnalysedCode> analysis;  // null for empty code
};

// Results of the readers below besides 0.
enum RecordStatus {
    kNotFound = -1,     // the address is no live contract (no record)
    kStoreError = -2,   // a record exists or should, but the store could not give it
    kUnparsable = -3,   // a stored transaction does not parse
    kNoRootKey = -4,    // "Storage" of the latest transaction is unreadable or lacks the root key
};

// The deploy transaction of a live contract: 0, kNotFound, kStoreError,
// kUnparsable.
int ReadDeployTransaction(const std::string& contract, CTransaction& tx);
// The deployed code in a deploy transaction's data. Throws when the JSON or
// the hex cannot be read.
evmc::bytes DeployedCodeOf(const CTransaction& deployTx);
// The deployed code of a live contract, through the cache: 0, kNotFound,
// kStoreError, kUnparsable. Throws std::bad_alloc only.
int LoadDeployedCode(const std::string& contract, std::shared_ptr<const DeployedCode>& code);
// The storage root the contract's latest transaction names ("" for a null
// "Storage"): under "_rootHash" when that transaction is the contract's own
// deploy (it ran before the contract had an address), else under the
// contract's address + "_rootHash". 0, kNotFound (no latest transaction
// recorded), kStoreError, kUnparsable, kNoRootKey.
int ReadStorageRoot(const std::string& contract, std::string& root);
// The Keccak-256 digest of code as ZavAccount::set_code stores it: the
// digest read as a number in hex without leading zeros, back to bytes (a
// digest that starts with zero bytes gives fewer than 32).
evmc::bytes CodeHashBytes(const evmc::bytes& code);
// The sum of the address's unspent outputs (0 for an address without any);
// false when the store could not give it.
bool UtxoBalance(const std::string& addr, uint64_t& balance);

}  // namespace zavcontract
