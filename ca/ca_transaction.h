// Transaction flow: the shape predicates of a transaction, its gas, the
// spendable balance of an address, the packager choice and the hand-over of
// a transaction to the node that packages it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ca_protomsg.pb.h"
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

// The node that packages a new transaction, chosen by VRF over input (the
// spent-output hashes followed by the build time). 0 with packager and vrf
// filled; -1 the top is unreadable, -2 the blocks of the reference height,
// -3 no default account, -4 no VRF proof, -5 fewer than five candidates,
// -6 the choice is this node itself. The choice itself is not made yet:
// every call answers -1 unless a test installed a choice of its own.
int GetBlockPackager(std::string& packager, const std::string& input, Vrf& vrf);
// Replaces the choice; an empty function restores the node's own.
void SetBlockPackagerForTest(std::function<int(std::string& packager, const std::string& input, Vrf& vrf)> choice);

// Sends the message to the node whose id is the transaction's identity
// (compressed, unencrypted, priority 14). 0 when the send was accepted;
// -12000 when it was refused or no sender is installed.
int DropshippingTx(const std::shared_ptr<TxMsgReq>& txMsg, const CTransaction& tx);
// Installs the network's send (node id, message) -> accepted; an empty
// function removes it.
using TxMsgSender = std::function<bool(const std::string& nodeId, const TxMsgReq& msg)>;
void SetDropshippingSender(TxMsgSender sender);
