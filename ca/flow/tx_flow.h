// ca/flow/: the way of a transaction from its issuer to a block. Hand-over
// and admission (tx_flow), the packager's pending pool, conflicts among
// pending transactions, the flow-signer choice, the VRF records, the
// parking of early transactions (failed_tx_cache) and the local
// double-spend guard.
//
// Transaction flow: the shape predicates of a transaction, its gas, the
// spendable balance of an address, the packager choice and the hand-over of
// a transaction to the node that packages it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "interface.pb.h"
#include "ca/rules/chain_rules.h"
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
// spent-output hashes followed by the build time) among the signers 2 to 6
// of the earliest block at the reference height (top - 10, or top below
// 50). 0 with packager and vrf filled; -1 the top is unreadable, -2 the
// blocks of the reference height are unreadable, -3 no default account,
// -4 no VRF proof, -5 the reference block has fewer than seven signatures,
// -6 the choice is this node itself, -7 the choice is not in the peer
// table (the transfer builder retries -6 and -7 with a new time).
int GetBlockPackager(std::string& packager, const std::string& input, Vrf& vrf);
// Replaces the choice by a scripted one; an empty function restores the
// node's own.
void SetBlockPackagerForTest(std::function<int(std::string& packager, const std::string& input, Vrf& vrf)> choice);

// The verifier's check that tx.identity is the packager the record proves,
// for a transaction built on top refTop (a proposal's height less one): 0;
// -1 the record lacks "hash" or "range", -2 its key does not parse, -3 its
// proof does not verify over the transaction's inputs and time, -4 the
// block it names is not stored, -5 it does not parse, -6 it has fewer than
// seven signatures, -7 identity is not the chosen node, -8 the block it
// names is not the reference block of refTop (the earliest stored at
// refTop - 10, or at refTop below 50; equal times: the lower hash). The
// record's key is the issuing node's, which the transaction does not name.
int IsVrfVerifyNode(const CTransaction& tx, const Vrf& vrf, uint64_t refTop);
// The packager's own check at admission that identity is the chosen node
// of the transaction in msg by the record msg.vrfInfo, for the top the
// message carries: 0; -1 the transaction does not parse; then the
// verifier's -1 .. -8 as -2 .. -9 (-5: the named block is not stored yet).
int IsVrfVerifyNode(const std::string& identity, const TxMsgReq& msg);

// Sends the message to the node whose id is the transaction's identity
// (compressed, unencrypted, priority 14). 0 when the send was accepted;
// -12000, sending nothing, when the packager is not a connected peer (the
// network would drop the frame unseen) or the installed sender refuses.
int DropshippingTx(const std::shared_ptr<TxMsgReq>& txMsg, const CTransaction& tx);
// Replaces the network's send (node id, message) -> accepted; an empty
// function restores it.
using TxMsgSender = std::function<bool(const std::string& nodeId, const TxMsgReq& msg)>;
void SetDropshippingSender(TxMsgSender sender);

// Checks every signature on the block against the block signature payload
// (ca_algorithm::CalcBlockSignPayload): 0, also for a block without
// signatures; -1 a signature, its key or the payload is empty; -2 a key
// that does not load; -3 a signature that does not verify.
int VerifyBlockSign(const CBlock& block);

// ---- Admission of new transactions and of multi-signature transfers ----

struct msg_data;

// The request that hands a newly built transaction to its packager: the
// node's version, the transaction with the top height it was built on (the
// builder was given top + 1), and the VRF record of the packager choice
// when type is 1 (vrfAgentType_vrf).
std::shared_ptr<TxMsgReq> MakeTxMsgReq(const CTransaction& tx, uint64_t top, const Vrf& vrf, int type);

// Whether serialized bytes from outside may be parsed as a transaction or a
// block of `type`: at most ca_algorithm::kMaxBlockSize bytes (no larger one
// can be in the chain), holding once parsed (read from the bytes before the
// parse) at most eight times that.
bool WithinRecordBounds(const google::protobuf::Descriptor* type, const std::string& raw);
// A serialized transaction from outside, parsed only within those bounds.
// False, tx cleared, otherwise or when it does not parse.
bool ParseBoundedTx(const std::string& raw, CTransaction& tx);

// The packager's admission of a transaction: 0 when it was pooled, or
// parked until the local chain reaches the height it was built on (an
// early height, a VRF reference block not stored yet, too few flow signers
// at that height, or to be checked again because this node could not
// decide a check now: a contract run it could not finish, a record it
// could not read), charged there to `owner` (the connection's key, port <<
// 32 | address; 0 for the node's own). Cheap and decisive checks first: a
// conflict with a pending transaction, the stateless and the store check
// but for a contract run, the VRF choice, the flow signers and the final
// transaction as the block check sees it, and only then a deploy's or
// call's contract run, under a run slot of ContractRunSlots taken for the
// owner's remote address. Refusals: -1 incompatible version, -2 the body is
// larger than a block or does not parse (ParseBoundedTx), -3 the top is
// unreadable, -4 height outside top - 9 .. top + 1 or time more than 10 s
// from now, -5 message type not 0, -6 a conflict with a pending
// transaction (an output both spend, a contract both change: a transaction
// sent again is refused so before its checks), or the own signature or the
// pool failed, -7 parking refuses it (checked before the stateless check),
// -8 no run slot free (for this peer); the stateless check's code - 11000
// for an early transaction; VerifyTxMsgReq's code - 10000 (the contract
// run's code - 12000); IsVrfVerifyNode's code - 10; UpdateTxMsg's code -
// 100 (-102 too when fewer than 20 flow entries result); the final
// transaction's stateless code - 11000 or flow-signer code - 12000. From
// the parse on, outTx receives the working transaction (with the flow
// entries it gained).
int DoHandleTx(const std::shared_ptr<TxMsgReq>& msg, CTransaction& outTx, uint64_t owner = 0);

// Tx-map handler of TxMsgReq: admission of a transaction handed over by its
// issuer; no answer is sent. DoHandleTx's code.
int HandleTx(const std::shared_ptr<TxMsgReq>& msg, const msg_data& from);

// The admission checks: -1 the body is larger than a block or does not
// parse; the stateless check's code - 1000; the store check's code (for the
// next height, its contract run as `run` says) - 2000; then
// VerifyPackagerQualification. The second form takes the transaction
// parsed and the height it was built on.
int VerifyTxMsgReq(const TxMsgReq& msg, ca_algorithm::ContractRun run = ca_algorithm::ContractRun::kNow);
int VerifyTxMsgReq(const CTransaction& tx, uint64_t height,
                   ca_algorithm::ContractRun run = ca_algorithm::ContractRun::kNow);

// Whether this node may package the transaction. Stakes, invests and the
// initial account's spends need nothing. An unstake: -3 the node's stake is
// unreadable, -4 it is 99,999,999,999 or less, -5000 no node stake time. A
// disinvest: VerifyBonusAddr's code - 4000 when this node signs first. Any
// other kind: -5 / -6 as -3 / -4, VerifyBonusAddr's code - 4000 when this
// node signs first, -5000 no node stake time.
int VerifyPackagerQualification(const CTransaction& tx);

// True when height lies in top - 9 .. top + 1 of the local chain.
bool checkTop(uint64_t height);

// 0 when the transaction's time is less than 10 s from now either way,
// else -1.
int VerifyTxTimeOut(const CTransaction& tx);

// Announces this node's chain height to its peers.
void NotifyNodeHeightChange();

// Ca-map handler of MultiSignTxReq (also called by the console, with a
// context whose fd is negative, which gets no answer): checks a transfer
// from a multi-signature address against its declaration and admits it
// here (its packager) or forwards it to its packager (1). The code, also
// sent back with an empty message, in check order: stateless code - 100,
// -1 no owner, -2 the owner is not a multi-signature address,
// GetMultiSignDeclaration's -3 .. -11, -12 the co-signers (the multiSign
// entries after the owner's own) are not as many as the threshold or one
// signs twice, -13 one is not declared or they do not follow the
// declaration's order, store code - 200, -14 the top is unreadable, or
// DoHandleTx's code.
int HandleMultiSignTxReq(const std::shared_ptr<MultiSignTxReq>& msg, const msg_data& from);
// The answer texts of HandleMultiSignTxReq's codes (all empty).
std::map<int32_t, std::string> GetMultiSignTxReqCode();

// What the declaration of a multi-signature address says: the addresses
// that may co-sign and how many of them must. 0; -3 the declared addresses
// cannot be read, -4 addr is not declared, -5 its declaration output cannot
// be read, -6 it has not exactly one, -7 the declaration cannot be read, -8
// it cannot be parsed or lacks "MultiSignPub", "SignThreshold" or
// "SignAddrList", -9 a listed address is not a normal address, -10 one is
// listed twice, -11 fewer are listed than must sign.
int GetMultiSignDeclaration(const std::string& addr, std::vector<std::string>& signAddrList, uint64_t& threshold);

// ---- Block proposals: the packager's and the verify nodes' stage ----

// Handler of BlockMsg: the result of DoHandleBlock. A block outside
// WithinRecordBounds is refused before it is parsed (-19). A block without
// signature is never taken from a peer (-18): only this node's own
// proposal is signed as such. A verify node's copy counts only when it came
// on a connection authenticated as its signer (-17); on any failure the
// block's VRF records are offered for removal.
int HandleBlock(const std::shared_ptr<BlockMsg>& msg, const msg_data& from);
// One proposal at one of its three stops, told apart by its signatures:
// the own new proposal (none: checked, signed, registered and sent to the
// verify nodes), a proposal to verify (one: its signature, then its
// transactions' packager, time and VRF evidence, then the block check with
// its contract runs; signed and returned) or a verify node's copy back
// (two, the first the own); any other count -14 before any check. A verify
// node does not sign a proposal that spends an output in another
// transaction than a proposal of the same packager at the same height it
// signed within the last minute (-19). 0 or the failing code. status, when
// given, receives the block check's report on an own proposal that fails
// it (the transactions it names).
int DoHandleBlock(const std::shared_ptr<BlockMsg>& msg, BlockStatus* status = nullptr);
// Draws the verify nodes by VRF over the block hash, records the VRF and
// the nodes, opens the block's report collection and sends the proposal to
// each node. 0; -1 no default account, -2 no VRF, -3 no window, -4 a node
// outside the ring.
int SearchNodeToSendMsg(BlockMsg& msg);
// Appends the own signature over the block signature payload. 0 or -1.
int AddBlockSign(CBlock& block);
// Handler of BuildBlockBroadcastMsgAck: -1 incompatible version, else 0.
int HandleAddBlockAck(const std::shared_ptr<BuildBlockBroadcastMsgAck>& msg, const msg_data& from);
// The verify-node window of a block for a VRF output: the distinct
// addresses of the "Tx" transactions' flow signers in ascending order form
// the ring; the window starts at ring size x random fraction - 12. 0 or
// filterSendList's code; window sorted.
int GetBlockVerifyNodes(const CBlock& block, const std::string& vrfOutput, std::vector<std::string>& window);
