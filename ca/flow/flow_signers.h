// Flow signers: the nodes whose public keys join the packager's signature in
// a transaction's 20 verifySign entries.
//
// For a transaction whose packager was chosen by VRF the set comes from a
// walk over a ring of consensus nodes (sorted by address) that starts where
// a second VRF, over the transaction hash, points; every verifier of the
// block re-derives the set and refuses a transaction that strays too far
// from it. Any other transaction gets signers drawn at random. Also here:
// the verify-node window of a block proposal, the stake sum of an address
// and the release of a block's VRF records.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "common/global.h"
#include "net/peer_node.h"
#include "transaction.pb.h"
#include "utils/console/cycliclist.hpp"

// Chooses the flow signers of an admitted transaction (entry 0, the
// packager's signature, already in place) and appends their public keys as
// unsigned entries until verifySign holds 20; then sets the hash. 0; -1 no
// signer at all; -2 fewer than 20 signers, or fewer than 20 entries after
// the peer-table lookups; FindSignNode's failure - 100. On failure
// verifySign is left as it was.
int UpdateTxMsg(CTransaction& tx, TxMsgReq& msg);
// Chooses the set the same way and sends msg to each chosen node instead
// of writing entries. 0, -1 or FindSignNode's failure - 100.
int SendTxMsg(const CTransaction& tx, TxMsgReq& msg);

// The set of up to threshold flow signers: by VRF (filterVrfSignatureNodes)
// when the packager was chosen by VRF, else at random. 0; -1 threshold not
// positive; the VRF choice's failure.
int FindSignNode(const CTransaction& tx, TxMsgReq& msg, int threshold, std::set<std::string>& out);

// True when stake, invest and initial-account transactions may use nodes
// that do not qualify: the reference height is below 500.
bool hasPledge(const CTransaction& tx, uint64_t height);

// Candidates of the VRF choice: the consensus nodes but the transaction's
// owners, recipients (a bonus claim: the last output only) and packager,
// then this node's own record. Empty when the consensus list is.
void filterConsensusNodeList(const CTransaction& tx, std::vector<Node>& out);
// Candidates of the random choice: the peers but this node, the recipients,
// the packager and peers below height, sorted by address.
void filterNodeList(const CTransaction& tx, bool isBonus, uint64_t height, std::vector<Node>& out);

// The VRF choice: the ring walk over the qualified candidates (over all of
// them while fewer than 45 qualify and hasPledge holds). On 15 or more
// signers it records the flow-signer VRF in msg.txvrfInfo and the VRF store.
// 0; -2 no default account; -3 no VRF proof; -4 no candidates; -5 too few
// qualified nodes; -6 / -7 fewer than 15 signers, with fewer / at least 15
// qualified nodes at the reference height.
int filterVrfSignatureNodes(const CTransaction& tx, TxMsgReq& msg, bool hasPledge, int threshold,
                            std::set<std::string>& out);

// The ring walk: five windows of five positions around nodes.size() x rand
// (the ring needs at least 33 nodes, else nothing changes). Passes over this
// node and, with heightFilter, nodes below height. targetAddr: the address
// at the start position.
void RandomSelectTxNode(const std::vector<Node>& nodes, double rand, int threshold, uint64_t height,
                        std::set<std::string>& out, std::string& targetAddr, bool heightFilter);
// The random choice: up to threshold qualified nodes, topped up from the
// others when hasPledge holds.
void RandomSelectSignNode(const std::vector<Node>& nodes, int threshold, bool hasPledge, std::set<std::string>& out);
// Adds the addresses of min(count, nodes) distinct random nodes.
void RandomPickNodes(const std::vector<Node>& nodes, uint64_t count, std::set<std::string>& out);

// The verifier's re-derivation of a VRF-chosen flow-signer set with the
// record's random fraction, the reference height and its targetAddr. 0; -1
// no consensus candidates; -2 targetAddr is not within the four positions
// around the start; -3 more than five entries (after entry 0) name nodes
// outside the set, an address repeating an earlier entry counting as one.
int VerifyTxFlowSignNode(const CTransaction& tx, double rand, uint64_t height, const std::string& targetAddr);

// The verify-node window of a block proposal: 25 addresses of the ring from
// start on (every address of a ring of 15 to 24), sorted and distinct.
// 0; -1 a ring of 14 or fewer; -2 / -3 a window of a small / large ring left
// too small.
int filterSendList(int& start, Cycliclist<std::string>& ring, std::vector<std::string>& out);

// Sum of the address's stakes (of node stakes only for kStakeTypeNode):
// 0, or -1 when its stake list is unreadable or empty.
int SearchStake(const std::string& address, uint64_t& amount, global::ca::StakeType type);

// Offers every "Tx" transaction's and the block's VRF records for removal;
// the records stay until the VRF store's sweep.
void ClearVRF(const CBlock& block);

// Replaces the source of the consensus node list; an empty function
// restores the node-list exchange's.
void SetConsensusNodeListForTest(std::function<std::vector<Node>()> source);
