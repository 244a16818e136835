// ca/flow/: the way of a transaction from its packager to a block, above
// the builder and below the block pipeline. Admission (tx_flow), the
// packager's pending pool, conflicts among pending transactions, the
// flow-signer choice and the parking of early transactions
// (failed_tx_cache). What it needs of the block pipeline (building a
// proposal from the pool, seeking a previous hash) the pipeline registers.
//
// Transaction flow: admission at the packager, the check of block
// signatures and multi-signature transfers.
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
#include "ca/rules/outputs.h"
#include "ca/rules/tx_shape.h"
#include "ca/txbuild/packager.h"
#include "transaction.pb.h"

// The packager's own check at admission that identity is the chosen node
// of the transaction in msg by the record msg.vrfInfo, for the top the
// message carries: 0; -1 the transaction does not parse; then the
// verifier's -1 .. -8 as -2 .. -9 (-5: the named block is not stored yet).
int IsVrfVerifyNode(const std::string& identity, const TxMsgReq& msg);

// Starts the search for the hash of the block at height, on which the
// block at height + 1 will be built (admission asks for it as soon as a
// transaction for that block arrives). The block pipeline registers its
// seek (BlockStroage::commit_seek_task) at start; until then nothing is
// sought.
using PrehashSeek = std::function<void(uint64_t height)>;
void RegisterPrehashSeek(PrehashSeek seek);
void SeekPrehash(uint64_t height);

// Checks every signature on the block against the block signature payload
// (ca_algorithm::CalcBlockSignPayload): 0, also for a block without
// signatures; -1 a signature, its key or the payload is empty; -2 a key
// that does not load; -3 a signature that does not verify.
int VerifyBlockSign(const CBlock& block);

// ---- Admission of new transactions and of multi-signature transfers ----

struct msg_data;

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
// What a packager allows less than its verify nodes on either side of that
// window: a verify node reads its own clock (up to 2 s off the packager's)
// when the proposal reaches it (up to 1 s after it left), so a transaction
// the packager proposes is still in time there.
inline constexpr uint64_t kProposalTimeMargin = 3'000'000;
// True when the transaction's time is less than 10 s less the margin from
// now either way: a proposal may take it now.
bool ProposableInTime(const CTransaction& tx);

// Announces this node's chain height to its peers.
void NotifyNodeHeightChange();

// Ca-map handler of MultiSignTxReq (also called by the console, with a
// context whose fd is negative, which gets no answer): checks a transfer
// from a multi-signature address against its declaration and admits it
// here (its packager) or forwards it to its packager (1). The code, also
// sent back with an empty message, in check order: stateless code - 100,
// -1 no owner, -2 the owner is not a multi-signature address,
// GetMultiSignDeclaration's -4 .. -11, -12 the co-signers (the multiSign
// entries after the owner's own) are not as many as the threshold, -13 one
// is not declared, signs twice or they do not follow the declaration's
// order (CheckMultiSignCosigners, as the store check tests them), store
// code - 200, -14 the top is unreadable, or
// DoHandleTx's code.
int HandleMultiSignTxReq(const std::shared_ptr<MultiSignTxReq>& msg, const msg_data& from);
// The answer texts of HandleMultiSignTxReq's codes (all empty).
std::map<int32_t, std::string> GetMultiSignTxReqCode();

// What the declaration of a multi-signature address says: the addresses
// that may co-sign and how many of them must. 0; -4 addr is not declared, -5 its declaration output cannot
// be read, -6 it has not exactly one, -7 the declaration cannot be read, -8
// it cannot be parsed or lacks "MultiSignPub", "SignThreshold" (an
// unsigned whole number) or "SignAddrList" (an array of 2 .. 100 texts), -9 a listed address is not a normal address, -10 one is
// listed twice, -11 fewer are listed than must sign.
int GetMultiSignDeclaration(const std::string& addr, std::vector<std::string>& signAddrList, uint64_t& threshold);
