// The verifier stage of block proposals: the packager signs its proposal
// and sends it to the verify nodes a VRF over the block hash draws; each
// verify node checks and signs it and returns its copy; the packager
// collects the copies in BlockStroage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "block.pb.h"
#include "ca_protomsg.pb.h"

struct msg_data;

// Handler of BlockMsg: the result of DoHandleBlock. A block outside
// WithinRecordBounds, or one whose connection has no room for it parsed
// twice (charged to the frame's connection before the first parse), is
// refused before it is parsed (-19). A block without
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
// node signs only a proposal whose packager's VRF over the block hash
// (blockVrfInfo, made with the packager's key) draws it as a verify node
// (else -37, unanswered). It does not sign a proposal, nor send its own,
// with a transaction
// holding a key (each output it spends, each once-only allowance:
// SigningKeys) that another transaction
// of a proposal it signed holds, whoever packaged that one and at whatever
// height, for 70 s after its last signature of a proposal naming that
// transaction (the 5 s a proposal may be timed ahead, the 60 s its block
// is taken by broadcast, and 5 s for the clocks of the nodes taking it),
// unless the store holds the other one by the time
// the proposal is checked; nor one its record, full, cannot take (-19 for
// both; status names an own proposal's transactions at fault). A verify
// node that refuses a proposal (its transactions' checks, -19 or the block
// check) sends its packager a report naming the transactions at fault. An own proposal
// holding a transaction that would not be in time at its verify nodes
// (ProposableInTime) is not sent (-38). 0 or the failing code. status, when
// given, receives the report on an own proposal that fails (the
// transactions it names).
int DoHandleBlock(const std::shared_ptr<BlockMsg>& msg, BlockStatus* status = nullptr);
// Draws the verify nodes by VRF over the block hash, records the VRF and
// the nodes, opens the block's report collection and sends the proposal,
// with the VRF record in blockVrfInfo, to each node. 0; -1 no default account, -2 no VRF, -3 no window, -4 a node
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
