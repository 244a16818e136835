// BlockMonitor: broadcasts a block that carries its 15 signatures.
// HandleBuildBlockBroadcastMsg: what every receiver of that broadcast
// checks before the block pool takes the block.
// RegisterBlockBroadcastChecks: the chain's checks the network's broadcast
// asks (stakes of peers, soundness of a relayed block).
// One instance per process: MagicSingleton<BlockMonitor>.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "block.pb.h"

#include "ca_protomsg.pb.h"
#include "net/net_block_broadcast.h"

struct msg_data;

class BlockMonitor {
public:
    // Broadcasts the block with the packager's VRF over its hash. 0 when
    // the network took the broadcast, -1 otherwise.
    int SendBroadcastAddBlock(const std::string& blockRaw, uint64_t height, uint64_t maxSend);
};

// Hands the network's block broadcast its chain checks (net_com::
// register_chain_checks); the chain service calls it with its handlers.
// Relays and forwards go out with the block as `stored` reads it (the
// chain's store when empty).
void RegisterBlockBroadcastChecks(net_com::StoredBlockRead stored = {});

// 0 when the block went to the block pool; -1 incompatible version, -2
// blockRaw does not parse, -3 more than 10,000 above the top, -11 not
// exactly 15 signatures of 15 signers, -6 / -7 / -8 the VRF record lacks
// its data / its key / a proof over the block hash, -9 the VRF key is not
// the packager's, -10 a signer lies outside the verify-node window that VRF
// draws. Within 3 of the top and timed within 60 s of this node's clock
// either way: -13 a signer is no qualified node at the block's height (the
// pool's own standing check, made before anything is verified or kept),
// -12 the hash does not recompute or a signature fails, else the proof is
// kept (net_com::remember_block_vrf), and a block that came on the
// connection of a registered peer is held for a forward
// (net_com::hold_block_forward), sent once it is stored (at the next send
// when it is stored already). A copy of a block whose proof is kept is
// checked no further (no proof, no signature: 0 whatever it carries), and
// a block the chain stored has only the proof checked, against the stored
// block, which then goes to the pool in place of the copy (near the top;
// away from it nothing is checked and the pool drops the copy).
int HandleBuildBlockBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const msg_data& from);

// The block pool met a conflict between two blocks of one height and
// `winner` won (it displaces a stored block, or a newcomer lost to it):
// within 3 of the top, the push of the winner with its kept proof is
// decided (net_com::push_conflict_winner) and goes out with
// net_com::send_released_blocks once the pool let go of its lock.
void PushConflictWinner(const CBlock& winner);

// Tests: while set, the blocks HandleBuildBlockBroadcastMsg accepts go to
// this intake (block, level-1 flag) instead of the block pool; an empty
// function restores the pool.
using BroadcastIntake = std::function<void(const CBlock& block, bool level1)>;
void SetBroadcastIntakeForTest(BroadcastIntake intake);
// Tests of the relay's spread: while set, it replaces the relay's check of
// a block's distance from the top and its signers' standing (0, -7 or -8);
// an empty function restores the chain's.
using RelayStanding = std::function<int(const CBlock& block)>;
void SetRelayStandingForTest(RelayStanding standing);
