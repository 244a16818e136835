// Transaction flow: the shape predicates of a transaction, its gas and the
// spendable balance of an address.
#pragma once

#include <cstdint>
#include <string>

#include "transaction.pb.h"

// 0 for a "Genesis" transaction, 1 for an ordinary "Tx", -1 for any other
// type text.
int GetTransactionType(const CTransaction& tx);

// True for a transfer (txType 1) with exactly one owner, that owner a
// multi-signature address, and exactly one input.
bool IsMultiSign(const CTransaction& tx);

// Gas of a finished "Tx" or "Genesis" transaction:
// 100 x (34 x owners + 64 x spent outputs + 34 x outputs + the byte lengths
// of type, data, info, reserve0 and reserve1). For any other type text the
// caller's gas is only multiplied by 100. 0, or -1 when the gas is 0.
int CalculateGas(const CTransaction& tx, uint64_t& gas);

// The same figure for a transaction still being built: voutSize stands for
// the outputs it will have; the outputs already present do not count.
int GenerateGas(const CTransaction& tx, uint64_t voutSize, uint64_t& gas);

// Adds to balance the values of the address's unspent outputs (each hash
// counted once; a value text of several amounts joined by "_" is summed).
// 0; -1 empty address; -2 the address has no UTXO list; -3 a value cannot
// be read, the part already added stays.
int GetBalanceByUtxo(const std::string& address, uint64_t& balance);
