// Who packages a transaction and how it reaches that node: the VRF choice
// of the packager among the signers of a recent block, the verifier's check
// of that choice, and the hand-over of a built transaction to its packager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ca_protomsg.pb.h"
#include "transaction.pb.h"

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

// Sends the message to the node whose id is the transaction's identity
// (compressed, unencrypted, priority 14). 0 when the send was accepted;
// -12000, sending nothing, when the packager is not a connected peer (the
// network would drop the frame unseen) or the installed sender refuses.
int DropshippingTx(const std::shared_ptr<TxMsgReq>& txMsg, const CTransaction& tx);
// Replaces the network's send (node id, message) -> accepted; an empty
// function restores it.
using TxMsgSender = std::function<bool(const std::string& nodeId, const TxMsgReq& msg)>;
void SetDropshippingSender(TxMsgSender sender);

// The request that hands a newly built transaction to its packager: the
// node's version, the transaction with the top height it was built on (the
// builder was given top + 1), and the VRF record of the packager choice
// when type is 1 (vrfAgentType_vrf).
std::shared_ptr<TxMsgReq> MakeTxMsgReq(const CTransaction& tx, uint64_t top, const Vrf& vrf, int type);
