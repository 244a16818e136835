// The shape of a transaction as every room reads it: its kind, whether it
// is a multi-signature transfer, its gas, and the bounds within which bytes
// from outside may be parsed as a transaction or a block at all.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/descriptor.h>

#include "transaction.pb.h"

// 0 for a "Genesis" transaction, 1 for an ordinary "Tx", -1 for any other
// type text.
int GetTransactionType(const CTransaction& tx);

// True for a transfer (txType 1) with exactly one owner, that owner a
// multi-signature address, and exactly one input.
bool IsMultiSign(const CTransaction& tx);

// Gas of a finished "Tx" or "Genesis" transaction:
// 100 x (34 x owners + 64 x spent outputs + 34 x outputs + the byte lengths
// of type, data, info and reserve1). For any other type text the
// caller's gas is only multiplied by 100. 0, or -1 when the gas is 0.
int CalculateGas(const CTransaction& tx, uint64_t& gas);

// The same figure for a transaction still being built: voutSize stands for
// the outputs it will have; the outputs already present do not count.
int GenerateGas(const CTransaction& tx, uint64_t voutSize, uint64_t& gas);

// Whether serialized bytes from outside may be parsed as a transaction or a
// block of `type`: at most ca_algorithm::kMaxBlockSize bytes (no larger one
// can be in the chain), holding once parsed (read from the bytes before the
// parse) at most eight times that.
// parsed, when given, receives what the bytes hold once parsed (its upper
// bound, as read from them).
bool WithinRecordBounds(const google::protobuf::Descriptor* type, const std::string& raw,
                        uint64_t* parsed = nullptr);
// A serialized transaction from outside, parsed only within those bounds.
// False, tx cleared, otherwise or when it does not parse.
bool ParseBoundedTx(const std::string& raw, CTransaction& tx);
