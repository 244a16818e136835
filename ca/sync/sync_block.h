// ca/sync/: block synchronisation with the network (fast, new and
// from-zero sync, the fork probe), on the peer choice and quorum it shares
// with the block pipeline (SyncPeers, one voice per remote address).
//
// Block synchronisation: keeps the local chain in step with the network.
// One sync thread runs a round 50 s after the previous one ended (a test
// build lets ZAV_TEST_SYNC_ROUND_MS shorten the pause); a round
// estimates the network's chain height, chooses peers and runs one mode:
// fast sync (a single height the block pool could not settle), from-zero
// sync (far below the chain) or new sync (near it). Fetched blocks and
// rollbacks go to the block pool. The handlers answer the same requests of
// other nodes. The digests below are what nodes compare while they
// synchronise (height digests, the stored 100-height sum hashes, the fork
// check), so they are part of the storage and wire format.
// One instance per process: MagicSingleton<SyncBlock>.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ca/blocks/block_cache.h"
#include "ca/blocks/sync_peers.h"
#include "ca/rules/chain_rules.h"
#include "net/global_data.h"
#include "common/global.h"
#include "net/global.h"
#include "net/peer_node.h"
#include "db/db_api.h"
#include "sync_block.pb.h"

// Tally record of one reported block hash in a fast-sync hash step.
struct fast_sync_helper {
    uint32_t hits = 0;          // answers that listed the hash
    std::set<std::string> ids;  // their senders
    uint64_t height = 0;        // height under which it was first listed
};

// The peer choice and the quorum test (GetSyncNodeBasic,
// GetSyncNodeSimplify, check_byzantine) are the block pipeline's too,
// inherited from SyncPeers.
class SyncBlock : public SyncPeers {
public:
    ~SyncBlock();

    // Starts the sync thread (once); the first round runs one wait after.
    void ThreadStart();
    // Wakes the thread's wait and returns once the thread has ended: a
    // waiting thread runs no further round, a running round stops before
    // its next request or hand-over to the block pool.
    void ThreadStop();

    // Asks the next round for a fast sync of height; the block pool calls
    // it from its own thread when it cannot save a block.
    static void SetFastSync(uint64_t height);

    // One sync round on a known chain height, own height and qualified
    // stake addresses: prunes the from-zero cache, chooses the mode, runs
    // it and adjusts the peer counts and the fast-sync request.
    void RunRound(uint64_t chain_height, uint64_t own_height, const std::vector<std::string>& stakes);

    // The modes. Codes of the new round: 0; 99 fetched with a fast sync
    // pending; 2 block step failed with a fast sync pending; -1 end below
    // start; step codes offset by -1000 (peers), -2000 (sum hashes), -3000
    // (block hashes), -4000 (blocks). From-zero: 0, or -1000 (peers),
    // -2000 (sum hashes), -3000 (blocks) offsets.
    static bool RunFastSyncOnce(const std::vector<std::string>& stakes, uint64_t chain_height, uint64_t start,
                                uint64_t end);
    static int RunNewSyncOnce(const std::vector<std::string>& stakes, uint64_t chain_height, uint64_t own_height,
                              uint64_t start, uint64_t end);
    int RunFromZeroSyncOnce(const std::vector<std::string>& stakes, uint64_t chain_height, uint64_t own_height);

    // The choice of the fast and new rounds: alternately peers above the own
    // height and peers at or above the chain height while the node is at the
    // chain height; after more than 5 calls at one unchanged height the fork
    // probe runs first and its majority camp is preferred. Codes as above.
    static int GetSyncNode(uint32_t num, uint64_t chain_height, const std::vector<std::string>& preferred,
                           std::vector<std::string>& send_node_ids);
    // Fast sync of one height. The hash step asks the peers for their block
    // hashes of start..end (a listing counts only under an asked height),
    // hands to the pool for rollback own blocks whose height more than half
    // of the asked peers list without them, and gives the majority hashes
    // still to fetch with the peers that reported all of them; false when
    // there is nothing to fetch or no such peer. The block step fetches them
    // from one peer and hands them to the pool when every wanted copy is
    // genuine (the hashes of the blocks handed over go to delivered); else
    // that peer is barred and false. The round asks a holder that delivered
    // part again for the rest while it delivers more, then the next holder.
    static bool GetFastSyncSumHashNode(const std::vector<std::string>& send_node_ids, uint64_t start_sync_height,
                                       uint64_t end_sync_height, std::vector<FastSyncBlockHashs>& wanted,
                                       std::vector<std::string>& ret_node_ids, uint64_t chain_height);
    static bool GetFastSyncBlockData(const std::string& node_id, const std::vector<FastSyncBlockHashs>& wanted,
                                     uint64_t chain_height, std::set<std::string>* delivered = nullptr);
    // Inserts the block into the set of its height; a block of equal height
    // and time as one already there is not added.
    static void AddBlockToMap(const CBlock& block, BlockCacheMap& sync_block_data);

    // Fork probe: asks the qualified peers standing at the chain height for
    // the digest of their recent blocks; true, with the larger camp's ids,
    // when the answers split into exactly two digests.
    static bool NeedByzantineAdjustment(uint64_t chain_height, const std::vector<std::string>& preferred,
                                        std::vector<std::string>& selected);
    static bool CheckRequirementAndFilterQualifyingNodes(uint64_t chain_height,
                                                         const std::vector<std::string>& preferred,
                                                         const std::vector<Node>& nodes,
                                                         std::vector<std::string>& qualifying);
    using SumHashTally = std::map<std::string, std::pair<uint64_t, std::vector<std::string>>>;
    static bool GetSyncNodeSumhashInfo(const std::vector<Node>& nodes, const std::vector<std::string>& qualifying,
                                       SumHashTally& tally);
    static bool GetSelectedAddr(SumHashTally& tally, std::vector<std::string>& selected);

    // ca_algorithm::SumHeightsHash, the digest the chain rules store for
    // every 100-height segment.
    static bool SumHeightsHash(const std::map<uint64_t, std::vector<std::string>>& height_blocks,
                               std::string& out)
    {
        return ca_algorithm::SumHeightsHash(height_blocks, out);
    }

    // Rollbacks on the network's word. Sync rolls back an own block only
    // when more than half of the peers that answer with the list of that
    // block's height (at least two) lack it, and only within this many
    // heights below the own top (a rollback removes every block above a
    // block that stands alone at its height, so this bounds what one step
    // can remove); the genesis block never.
    static constexpr uint64_t kMaxRollbackDepth = 100;
    // The most block hashes a sync answer may list for one height: a height
    // holds one block per node that packaged at it (every node of an idle
    // chain may), far fewer than this. An answer listing more for a height
    // is not counted.
    static constexpr uint64_t kMaxListedPerHeight = 1000;
    static bool RollbackAllowed(uint64_t height, uint64_t own_top);
    // Asks every connected peer (one voice per address) for the hashes of
    // the lowest height among the candidates (own blocks the step's answers
    // lack) and hands over for rollback those that more than half of the
    // peers answering with the height's list (at least two) report it
    // without, at least half of the asked answering so; true when any
    // went. A peer that is silent or does not stand at the height says
    // nothing either way.
    static bool RollBackWhatMostLack(const BlockCacheMap& candidates);
    // Whether sync handed this block over for rollback lately: it is
    // fetched again on a majority's word, not only on the fetch quorum.
    static bool RolledBackBySync(const std::string& hash);
    // Hashes fetched to settle a sibling, remembered for 300 s (at most
    // 256): one that lost, or that its listers did not send, is not
    // fetched again every round.
    static bool SettleFetchedLately(const std::string& hash);
    static void RememberSettleFetch(const std::string& hash);
    // Peers that sent a copy of a block that is not genuine: asked nothing
    // more in the round (a round's mode clears the set when it starts).
    static inline std::set<std::string> barred_peers;
    static void Bar(const std::string& id);
    // Peers that let a whole answer wait of the round pass in silence: not
    // asked again in the round, so that they stretch one wait, not each.
    static inline std::set<std::string> silent_peers;
    static void Silence(const std::vector<std::string>& asked, const WaitAnswers& answers);
    // The ids neither barred nor silent in this round.
    static std::vector<std::string> Unbarred(const std::vector<std::string>& ids);

    // Steps of new sync and from-zero sync (their own module).
    static int GetSyncSumHashNode(const std::vector<std::string>& send_node_ids, uint64_t start_sync_height,
                                  uint64_t end_sync_height, std::map<uint64_t, uint64_t>& sync_need,
                                  std::vector<std::string>& ret_node_ids, uint64_t& chain_height);
    // Close comparison of a disputed range with the peers that reported its
    // most common digest: rolls back own blocks they lack or fetches theirs.
    static int GetSyncBlockBySumHashNode(const std::vector<std::string>& send_node_ids, uint64_t start_sync_height,
                                         uint64_t end_sync_height, uint64_t self_node_height, uint64_t chain_height);
    // Block hashes of a range: a listed hash counts only when it is not a
    // block the node holds at another height; own blocks of the range that
    // fewer than 4/5 of the answers list are weighed by
    // RollBackWhatMostLack; hashes to fetch and the peers that listed them
    // all come back. In a range starting within 10 of the own top, hashes
    // the node lacks that two answers list (or more than a third of them,
    // where fewer than three answered) short of the quorum come back in
    // `settle` with their own listers (at most 4, the most listed first,
    // none fetched so within the last 300 s), to be fetched apart, for the
    // block pool to settle with the own blocks by the order.
    using SettleFetches = std::vector<std::pair<std::string, std::vector<std::string>>>;
    static int GetSyncBlockHashNode(const std::vector<std::string>& send_node_ids, uint64_t start_sync_height,
                                    uint64_t end_sync_height, uint64_t self_node_height, uint64_t chain_height,
                                    std::vector<std::string>& sync_node_ids, std::vector<std::string>& req_hashes,
                                    SettleFetches& settle);
    // Fetches the blocks and hands over the first genuine copy of each; a
    // peer sending another is barred, and peers that have not answered are
    // asked again for what is missing (at most three passes). Each pass
    // waits at most wait_s (0: new_sync_wait_s). With undelivered, the
    // wanted hashes of which no asked peer sent a genuine copy come back
    // there (none when nobody could be asked).
    static int GetSyncBlockData(const std::vector<std::string>& send_node_ids,
                                const std::vector<std::string>& req_hashes, uint32_t wait_s = 0,
                                std::vector<std::string>* undelivered = nullptr);
    // The longest wait for a block fetched to settle: its few listers named
    // it a moment before, and a peer does not answer for a block it does
    // not hold, so listers of a made-up hash, or of one they have given up
    // since, would otherwise hold the round for a whole new-sync wait.
    static constexpr uint32_t kSettleWaitSeconds = 10;
    // From-zero sum hashes: each reported sum counts under the height its
    // reporter named it for (one per height and answer); the agreed ones
    // and their reporters come back (all together in ret_node_ids, and per
    // height in reporters when given).
    using Reporters = std::map<uint64_t, std::set<std::string>>;
    static int GetFromZeroSyncSumHashNode(const std::vector<std::string>& send_node_ids,
                                          const std::vector<uint64_t>& heights, uint64_t self_node_height,
                                          std::set<std::string>& ret_node_ids,
                                          std::map<uint64_t, std::string>& sum_hashes,
                                          Reporters* reporters = nullptr);
    // From-zero segments: the k-th segment to the k-th lowest holder; a
    // holder that lets the wait pass, answers another segment or serves one
    // failing its agreed sum (then marked refused) is left out for the
    // round, and its segment goes to the next holder (unasked ones first,
    // then those that delivered), in at most three passes. Each
    // pass hands the cached segments below the lowest one still missing to
    // the pool. With reporters, a segment goes only to a holder that
    // reported its agreed sum (the lowest such one not yet given a segment
    // in the pass). -8 when no segment came.
    int GetFromZeroSyncBlockData(const std::map<uint64_t, std::string>& sum_hashes, std::vector<uint64_t>& heights,
                                 std::set<std::string>& send_node_ids, uint64_t self_node_height,
                                 const Reporters* reporters = nullptr);

    // Sync state, shared by all rounds and steps; atomic because the block
    // pool's thread sets the fast-sync request.
    static inline std::atomic<uint32_t> sync_height_cnt{50};
    static inline std::atomic<uint64_t> sync_send_new_sync_num{25};
    static inline std::atomic<uint64_t> sync_send_fast_sync_num{10};
    static inline std::atomic<uint64_t> sync_send_zero_sync_num{20};
    static inline std::atomic<uint64_t> fast_sync_height{0};
    static inline std::atomic<bool> run_fast_sync{false};
    static inline std::atomic<bool> run_fast_sync_next{false};
    static inline std::atomic<uint32_t> fast_sync_attempts{0};

    // State of GetSyncNode (the sync thread's alone).
    static inline std::atomic<bool> self_height_turn{false};
    static inline std::atomic<uint64_t> last_equal_height{0};
    static inline std::atomic<uint32_t> unchanged_rounds{0};

    // Seconds of the answer waits and of the pause between rounds; tests
    // shorten them.
    static inline std::atomic<uint32_t> answer_wait_s{30};
    static inline std::atomic<uint32_t> new_sync_wait_s{90};
    static inline std::atomic<uint32_t> probe_wait_s{60};
    static inline std::atomic<int64_t> round_wait_ms{50000};

    // The rounds run through these; tests put stand-ins in their place.
    struct Steps {
        std::function<bool(const std::vector<std::string>&, uint64_t, uint64_t, uint64_t)> fast_round;
        std::function<int(const std::vector<std::string>&, uint64_t, uint64_t, uint64_t, uint64_t)> new_round;
        std::function<int(SyncBlock&, const std::vector<std::string>&, uint64_t, uint64_t)> zero_round;
        decltype(&GetSyncSumHashNode) sum_hash = &GetSyncSumHashNode;
        decltype(&GetSyncBlockHashNode) block_hash = &GetSyncBlockHashNode;
        decltype(&GetSyncBlockData) block_data = &GetSyncBlockData;
        decltype(&GetFromZeroSyncSumHashNode) zero_sum_hash = &GetFromZeroSyncSumHashNode;
        std::function<int(SyncBlock&, const std::map<uint64_t, std::string>&, std::vector<uint64_t>&,
                          std::set<std::string>&, uint64_t, const Reporters*)>
            zero_block_data;
        Steps();
    };
    static Steps& steps();

    // What goes to the block pool, seen before it is handed over.
    enum class HandOver { sync, fast_sync, rollback };
    static inline std::function<void(HandOver, const BlockCacheMap&, global::ca::SaveType)> hand_over_observer;

    // Set by ThreadStop, cleared by ThreadStart: steps stop before their
    // next request or hand-over.
    static inline std::atomic<bool> sync_stopping{false};
    static bool Stopping() { return sync_stopping; }

    // From-zero sync: verified segments waiting for their hand-over and the
    // segment heights left over by the last round.
    std::map<uint64_t, BlockCacheMap> sync_from_zero_cache;
    // Hands every cached segment below `below`, in ascending height, to the
    // block pool as from-zero blocks and takes them out of the cache.
    void from_zero_sync_add_thread(uint64_t below = std::numeric_limits<uint64_t>::max());
    std::vector<uint64_t> sync_from_zero_reserve_heights;
    std::mutex sync_from_zero_cache_mutex;
    // Peers that served a segment failing its agreed sum (or not genuine)
    // since the last round that fetched every segment it asked for (used by
    // the sync thread only).
    std::set<std::string> from_zero_refused_peers;

private:
    void SyncThreadLoop();
    // The own blocks of a verified segment's heights up to the own height
    // against the segment's: 0 when they agree; else what the segment step
    // returns (-4, -5 unreadable; -6 every peer to be asked first; -7 a
    // rollback handed over when own blocks are missing from the segment,
    // and a fast sync requested at the first height that differs).
    static int CompareWithOwnBlocks(DBReader& reader, const std::map<uint64_t, std::vector<std::string>>& segment,
                                    uint64_t self_node_height);
    // Starts the hand-over, after the one under way, of the cached segments
    // below `below` that follow `height` without a gap, when there are any;
    // the height they reach (or `height`).
    uint64_t HandOverSegmentsBelow(uint64_t height, uint64_t below);
    static void HandOverBlocks(HandOver kind, const BlockCacheMap& blocks, global::ca::SaveType type);

    static constexpr uint32_t kWindowCap = 200;
    // The hashes sync handed over for rollback, oldest first, at most
    // kRememberedRollbacks of them.
    static constexpr size_t kRememberedRollbacks = 1000;
    static inline std::mutex rolled_back_mutex_;
    static inline std::deque<std::string> rolled_back_order_;
    static inline std::set<std::string> rolled_back_;
    static inline std::mutex settle_mutex_;
    static inline std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> settle_fetched_;

    std::thread sync_thread_;
    std::thread from_zero_add_thread_;
    std::atomic<bool> sync_thread_runing_{false};
    std::mutex wait_mutex_;
    std::condition_variable wait_cond_;
};

// True when the chain is above 100 and the own height lies below the floor
// of the chain height's segment minus 100: far enough down for from-zero sync.
bool IsFromZeroSyncNeeded(uint64_t own_height, uint64_t chain_height);

// Answers that a step asking `asked` peers waits for: the share of them,
// truncated, but at least one.
uint32_t ExpectedAnswers(size_t asked, double share);

// Bytes an answer's blocks may fill: the frame limit less room for the
// envelope around them.
size_t SyncAnswerLimit();

// Block answers are built one at a time per remote address, and at most
// kMostBlockAnswersAtOnce of them at once for the whole node, so that
// however many addresses ask, the other sync threads stay free for the
// node's own sync and the cheap questions. build runs at once on the
// caller's thread when its address has none under way and the node is
// below the cap; else it waits, holding no thread. One question of an
// address waits at most, the latest: an honest syncing peer asks again,
// with a new id, when its question went unanswered for a while, and the
// older one is stale. Waiting addresses take turns in the order they began
// to wait, each on the thread of a build that ended; an address whose
// build just ended waits behind those already waiting. A waiting question
// keeps its frame, and so its charge, until it is built or replaced.
inline constexpr size_t kMostBlockAnswersAtOnce = 8;
void AnswerInTurn(const msg_data& from, std::function<void()> build);
// Block answers being built now.
size_t BlockAnswersRunning();
// The connection a question came in on and its charge, without the frame's
// bytes: what an answer built later needs of it.
msg_data Asker(const msg_data& from);

// The build of a block answer, charged to the connection that asked before
// anything is read for it, under a charge of its own beside the question's
// frame (which the dispatcher settles on its own). Each block is read under
// a charge of the largest block in every copy the answer passes through on
// its way to the send cache (message, serialized, compressed, framed),
// settled to what it took once read; the charge goes when the build ends.
// One build holds at most the received part of the intake total divided by
// the builds running plus one, so that the builds together leave room for
// one more, and all builds of the node together hold at most
// kMostBlockAnswersAtOnce parts of that received part split in
// kMostBlockAnswersAtOnce + 1, however they began. A build stops taking blocks once the frame's limit, that share
// or the charge is refused: the asker gets what fits and asks again for
// the rest.
class BlockAnswerBuild {
public:
    // Copies of a block's bytes the answer holds at its largest.
    static constexpr uint64_t kCopies = 4;
    // from: the question's record; base_bytes: what the answer holds beside
    // its blocks (charged at once); entry_bytes: what each block adds to it
    // beside its raw bytes (tags, lengths, grouping).
    BlockAnswerBuild(const msg_data& from, size_t base_bytes, size_t entry_bytes);
    BlockAnswerBuild(const BlockAnswerBuild&) = delete;
    BlockAnswerBuild& operator=(const BlockAnswerBuild&) = delete;
    ~BlockAnswerBuild();

    enum class Read {
        taken,    // raw holds the block, charged and within the frame
        missing,  // this node holds no such block (nothing charged)
        full,     // the frame or the charge has no room for it: stop here
    };
    // Reads the block of hash into raw for the answer.
    Read Take(DBReader& reader, const std::string& hash, std::string& raw);
    // What one build may hold with `running` builds under way (itself among
    // them), of a budget whose open part is open.
    static uint64_t Share(uint64_t open, size_t running);
    // What all builds of the node may hold together, of such a budget.
    static uint64_t AllBuilds(uint64_t open);

private:
    // Adds bytes to the node's sum of build charges, as this build's;
    // false, unchanged, when the sum would pass AllBuilds.
    bool Count(uint64_t open, uint64_t bytes);
    // Takes back from the sum bytes this build counted (never more).
    void Uncount(uint64_t bytes);

    // Each growth is one resize of the build's own charge: it takes all of
    // bytes or, refused, leaves the charge as it was.
    bool Grow(uint64_t bytes);
    void Shrink(uint64_t bytes);

    IntakeBudget::Hold hold_;  // null when the question carries no charge
    size_t size_;  // bytes the answer fills so far
    const size_t entry_bytes_;
    bool room_ = true;  // false once a block found no room: nothing more is read
    uint64_t counted_ = 0;  // what this build added to the node's sum
};

// Opens a wait for one answer from each asked peer, sends each peer its
// request through send(id, msg_id) and collects what arrives within
// timeout_s, with the sender of each answer; the answers stay charged to
// their senders' intake budgets while the caller holds them. False when
// there is nobody to ask, the wait could not be opened or the sync thread
// is stopping (nothing sent then); else true, with *complete telling
// whether the wait ended before its time ran out: without decide, once the
// expected count arrived; with it, once decide said that the answers in
// hand settle what the step concludes or every asked peer answered (one
// that ran out of time undecided is incomplete whatever its count, and
// its silent peers are to be treated as in any wait that timed out);
// decide is told each answer as it is filed, and never after this returns.
using AnswersDecide = std::function<bool(const std::string& peer, const std::string& answer)>;
bool AskPeers(const std::vector<std::string>& ids, uint32_t expected, uint32_t timeout_s,
              const std::function<void(const std::string& id, const std::string& msg_id)>& send,
              WaitAnswers& answers, bool* complete, AnswersDecide decide = nullptr);

// A fetched copy of a block that a save can take as it is: not oversized,
// 15 distinct signers that are its packager and flow signers, its hash
// recomputing and every signature verifying, in that order (the cheap
// tests before the signatures). The block hash does not cover the
// signatures, so a copy with the right hash may still be unusable.
bool GenuineCopy(const CBlock& block);

// Requests and answers of fast sync and the fork probe. A request is
// answered only for the peer its connection is authenticated as; answers
// are filed only for asked peers, once each.
void SendFastSyncGetHashReq(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                            uint64_t end_height);
void SendFastSyncGetHashAck(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                            uint64_t end_height);
void SendFastSyncGetBlockReq(const std::string& node_id, const std::string& msg_id,
                             const std::vector<FastSyncBlockHashs>& hashs);
void SendFastSyncGetBlockAck(const std::string& node_id, const std::string& msg_id,
                             const std::vector<FastSyncBlockHashs>& hashs, const msg_data& from);
int HandleFastSyncGetHashReq(const std::shared_ptr<FastSyncGetHashReq>& msg, const msg_data& from);
int HandleFastSyncGetHashAck(const std::shared_ptr<FastSyncGetHashAck>& msg, const msg_data& from);
int HandleFastSyncGetBlockReq(const std::shared_ptr<FastSyncGetBlockReq>& msg, const msg_data& from);
int HandleFastSyncGetBlockAck(const std::shared_ptr<FastSyncGetBlockAck>& msg, const msg_data& from);

void SendSyncNodeHashReq(const std::string& node_id, const std::string& msg_id);
void SendSyncNodeHashAck(const std::string& node_id, const std::string& msg_id);
void SendSyncGetSumHashReq(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                           uint64_t end_height);
void SendSyncGetSumHashAck(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                           uint64_t end_height);
int HandleSyncGetSumHashReq(const std::shared_ptr<SyncGetSumHashReq>& msg, const msg_data& from);
int HandleSyncGetSumHashAck(const std::shared_ptr<SyncGetSumHashAck>& msg, const msg_data& from);
void SendSyncGetHeightHashReq(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                              uint64_t end_height);
void SendSyncGetHeightHashAck(SyncGetHeightHashAck& ack, const std::string& node_id, const std::string& msg_id,
                              uint64_t start_height, uint64_t end_height);
void SendSyncGetBlockReq(const std::string& node_id, const std::string& msg_id,
                         const std::vector<std::string>& block_hashes);
// Answers a block question from the connection of `from`, charged to it.
void SendSyncGetBlockAck(const std::string& node_id, const std::string& msg_id,
                         const std::vector<std::string>& block_hashes, const msg_data& from);
int HandleSyncGetHeightHashReq(const std::shared_ptr<SyncGetHeightHashReq>& msg, const msg_data& from);
int HandleSyncGetHeightHashAck(const std::shared_ptr<SyncGetHeightHashAck>& msg, const msg_data& from);
int HandleSyncGetBlockReq(const std::shared_ptr<SyncGetBlockReq>& msg, const msg_data& from);
int HandleSyncGetBlockAck(const std::shared_ptr<SyncGetBlockAck>& msg, const msg_data& from);

void SendFromZeroSyncGetSumHashReq(const std::string& node_id, const std::string& msg_id,
                                   const std::vector<uint64_t>& heights);
void SendFromZeroSyncGetSumHashAck(const std::string& node_id, const std::string& msg_id,
                                   const std::vector<uint64_t>& heights);
void SendFromZeroSyncGetBlockReq(const std::string& node_id, const std::string& msg_id, uint64_t height);
void SendFromZeroSyncGetBlockAck(const std::string& node_id, const std::string& msg_id, uint64_t height,
                                 const msg_data& from);
int HandleFromZeroSyncGetSumHashReq(const std::shared_ptr<SyncFromZeroGetSumHashReq>& msg, const msg_data& from);
int HandleFromZeroSyncGetSumHashAck(const std::shared_ptr<SyncFromZeroGetSumHashAck>& msg, const msg_data& from);
int HandleFromZeroSyncGetBlockReq(const std::shared_ptr<SyncFromZeroGetBlockReq>& msg, const msg_data& from);
int HandleFromZeroSyncGetBlockAck(const std::shared_ptr<SyncFromZeroGetBlockAck>& msg, const msg_data& from);

int HandleSyncNodeHashReq(const std::shared_ptr<SyncNodeHashReq>& msg, const msg_data& from);
int HandleSyncNodeHashAck(const std::shared_ptr<SyncNodeHashAck>& msg, const msg_data& from);
