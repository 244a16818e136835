// Spreading a finished block. The packager sends it straight to every peer
// in a small network at low heights; otherwise to a random set of level-1
// relays among its staked peers, each of which forwards it once to the
// stretch of its own sorted peer list that lies between its neighbouring
// relays, as much of it as a relay in a network of its size covers. A
// node that got a block from any registered peer sends it on once to a few
// peers after storing it, so that a block handed to some nodes only, by
// its packager or by anyone, reaches every node, and two siblings handed
// to different nodes each meet the other everywhere. Saving the received block is the block pipeline's
// business: the dispatcher hands the same message to the saving handler as
// well. What the broadcast needs to know of the chain (stakes, whether a
// block is sound) reaches it through the checks the chain service
// registers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "net/global.h"
#include "net/net_api.h"
#include "net/peer_node.h"

namespace net_com {

// Largest peer count that still gets the block directly below height 500,
// and the relay count of a network of fewer than 225 peers.
inline constexpr size_t kBroadcastThreshold = 15;
// Blocks up to this height are spread without regard to stakes.
inline constexpr int64_t kLowHeightLimit = 499;

// Sends the block of msg (whose blockRaw the caller serialized) to its
// receivers, setting msg's type (2 direct, 1 through relays) and castAddrs
// (the relays), and hands the receivers to the caller through receivers
// (when given) for its block status record. False, sending nothing, when
// broadcast_allowed refuses or blockRaw does not parse. Every copy goes out
// compressed at priority 0, whatever the options say.
bool BlockBroadcast_message(BuildBlockBroadcastMsg& msg, Compress compress, Encrypt encrypt, Priority priority,
                            std::set<std::string>* receivers = nullptr);

// The largest n with n * (n + 1) <= peers: the relay count of a network of
// at least 225 peers.
size_t relay_count(size_t peers);
// k distinct ids drawn uniformly from the records; none (logged) when the
// list is shorter than k, all when it has exactly k.
std::set<std::string> choose_relays(const std::vector<Node>& from, size_t k);
// Neighbour lists of me in the sorted relay ring: up[i] is the (i + 1)-th
// relay before me, down[i] the (i + 1)-th after; both empty when me is not
// a relay or there are at most three relays.
void relay_neighbours(const std::vector<std::string>& sorted_relays, const std::string& me,
                      std::vector<std::string>& up, std::vector<std::string>& down);

// Whether a peer holds a node stake.
using StakedCheck = std::function<bool(const std::string& id)>;
// Whether a serialized block is what it claims to be, block receiving it
// parsed: 0 when it carries the signatures of a finished block, its hash
// recomputes and its signatures verify; -2 when it is larger than a block
// may be or does not parse, -4 when the hash does not recompute, -5 when
// its signatures are not those of a finished block (counted before any is
// verified), -6 when one fails; before the hash or any signature is
// verified, -8 when it lies more than 3 from the top (or, by the chain's
// check, is timed more than 60 s from its clock) and -7 when a signer
// is no qualified node at its height. A block within that reach whose hash
// the chain stored (kSoundStored) or this node verified before
// (kSoundKnown: block_relay_known) is not checked again: its copy's bytes
// are not what goes out, so a replay costs a look-up and no signature.
using BlockSoundCheck = std::function<int(const std::string& raw, CBlock& block)>;
inline constexpr int kSoundKnown = 1;
inline constexpr int kSoundStored = 2;
// The serialized block the chain stored under a hash; false when none is.
using StoredBlockRead = std::function<bool(const std::string& hash, std::string& raw)>;
// The height of the chain's top block; none when it cannot be read.
using ChainTopRead = std::function<std::optional<uint64_t>()>;
// The chain's checks, registered by the chain service at start-up. Until
// then no peer counts as staked and no relay is forwarded. With `stored`,
// a relay or forward goes out with the bytes of the block as stored (its
// signatures may differ from those of the copy held for it). With `top`,
// a conflict's winner more than 3 below the top when it is sent does not
// go.
void register_chain_checks(StakedCheck staked, BlockSoundCheck sound, StoredBlockRead stored = {},
                           ChainTopRead top = {});
// Replaces the chain's stake check (tests); an empty function restores it.
void set_staked_check(StakedCheck check);

// The block pool found the block good (it is stored). Nothing is read or
// sent here, so the pool may call it under its lock: its relay, held by
// handleBroadcastMsg, goes out with the next send_released_blocks, or
// with the one after it arrives when that is within 60 s; its forward,
// held by hold_block_forward, likewise if the block was never forwarded
// before. Both carry the block as stored; one that cannot be read when
// sent is held again (its time unchanged) for the next store. Each block
// is relayed at most once and forwarded at most once, counted when it is
// read and sent (records of 4096 hashes each, 180 s). Released relays and
// forwards wait for the send under the held tables' bounds and shares (64,
// 4 of one address each), pushes under their own (64). A proof kept for
// the block (remember_block_vrf) moves to a table of stored blocks' proofs
// that no broadcast can flush: it stays while the block is no more than 3
// below the highest block kept there (and the top, when a send reads it)
// and is not rolled back (at most 1024, at most 64 of one packager; its
// own lowest, or when full the lowest of the packager holding the most,
// going first). A proof that takes no place there stays where it was.
// The block pool calls it as well for each block a failed displacement
// puts back. A caller that read the block as stored makes sure no rollback
// reports the block gone (block_rolled_back) between that read and this
// call: else the proof of a removed block would be kept as stored.
void release_block_relay(const std::string& block_hash);
// The chain rolled the block back, or removed it in a rollback that then
// failed: its kept proof goes back among those of blocks not stored, so
// that a store brings it back.
void block_rolled_back(const std::string& block_hash);
// The saving handler verified a copy that came from a registered peer
// (sender; its packager or anyone else, whatever type the copy claims):
// its VRF proof, that its signers are qualified nodes the proof drew, its
// hash and signatures, and that the block lies near the top. Once stored,
// the block goes (with the next send_released_blocks) to max(3,
// relay_count) random peers but the packager and the sender, as type 2
// with the VRF proof kept when the block verified (remember_block_vrf; the
// copy's own proof is not used: a copy of a known hash is not verified
// again), and nothing is held without one. The first copy held keeps its
// place, under the share of the sender's address (from), unless the
// packager's own copy comes next, which takes it over; a block forwarded
// before is not held again.
// With `stored` (the chain read the block as stored, as sync or a fetch
// may have stored it before any copy came) the forward is queued at once
// rather than held for a store.
void hold_block_forward(const std::string& block_hash, const std::string& sender, uint32_t from,
                        bool stored = false);
// The saving handler verified the block's VRF proof, hash and signatures
// (no more than 3 above the top): the proof is kept until the block is
// stored (256 blocks, at most 16 of one packager, 180 s; an expired entry
// is replaced) so that the block can go out again with it if it wins a
// conflict. A block whose proof is kept as stored keeps that one.
void remember_block_vrf(const std::string& block_hash, const Vrf& vrf, const std::string& packager,
                        uint64_t height);
// Whether a proof is kept for the block, stored or not.
bool knows_block_vrf(const std::string& block_hash);
// Whether this node verified the block's hash and signatures already: its
// proof is kept, or its relay is held, queued or went out.
bool block_relay_known(const std::string& block_hash);
// The block pool met two conflicting blocks at one height and this one
// won. The push is decided here, cheaply and under no store read, and goes
// out with send_released_blocks: as stored, as type 2 with its kept proof,
// to 4 peers but its packager, staked ones first: 4 random staked peers
// while that many are known, else every staked peer and random others to
// fill. Each winner goes once, at most 4 winners of one packager at one
// height, each counted once it is read as stored and sent (a record of 64
// heights and packagers, 180 s from the last push there). Nothing goes
// without a kept proof.
void push_conflict_winner(const std::string& block_hash, uint64_t height);
// Sends the relays, forwards and pushes released or decided since the last
// call, reading each block once; the caller holds no lock of the block
// pool. A winner that cannot be read (not stored yet, or rolled back)
// goes when release_block_relay names it (within 180 s, at most 64 wait).
// Without a registered store a relay goes with the bytes held for it, and
// no forward or push goes; with one, a relay keeps no bytes of the peer.
void send_released_blocks();
// Relays held and not yet released (at most 64, at most 4 of one sender's
// address, each for 60 s); forwards likewise (for 180 s, a block may wait
// for its time), in a table of their own.
size_t held_block_relays();
size_t held_block_forwards();
// Empties the tables above and every other one kept here: relays and
// forwards held, released or queued, pushes waiting or decided, the
// records of what went and the kept proofs (tests: each starts clean).
void clear_block_relay_tables();

}  // namespace net_com

// Broadcast-map handler of BuildBlockBroadcastMsg: forwards a relayed block
// (type 1, this node among castAddrs) to its stretch of peers as type 2,
// once release_block_relay says the block was checked and stored. The
// stretch runs between the nearest pair of relays around this node that it
// knows, but only its peers nearest this node go: at most
// 2 * max(3, relay_count) of its own peer count, whatever castAddrs names.
// A name castAddrs repeats counts once; a castAddrs of more than 1024
// names relays nothing.
// Only a block that came on the connection of a registered peer and passes
// the chain's BlockSoundCheck is held for forwarding (a copy of a block
// stored or verified before, unchecked, only with the chain's store: the
// relay then goes as stored, at once when stored); nothing of a copy
// this node does not relay is parsed. 0 unless: -1 incompatible version,
// -2 blockRaw too large or does not parse, -3 not from a registered peer,
// -4 the hash does not recompute (or the chain registered no check), -5
// the signatures are not those of a finished block, -8 the block lies
// more than 3 from the top or is timed more than 60 s from the clock, -7 a
// signer is no qualified node at its height (both before anything is
// verified), -6 a signature fails.
int handleBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const msg_data& from);
