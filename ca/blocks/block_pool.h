// ca/blocks/: the block pipeline. Building a proposal (block_build), the
// verifier stage and signature collection (block_sign, block_storage), the
// broadcast of a finished block and its receivers' check (block_monitor),
// the receiving block pool with saving and fetching of missing blocks
// (block_pool*), the recent-block cache and the HTTP block callback. The
// peer choice and quorum of its fetches it shares with synchronisation
// (sync_peers, peer_voices); a fast sync it asks for through the hook
// below. What the rooms below report or need of it they get through
// RegisterBlockPipeline.
//
// The receiving block pool. Every block that enters the local chain passes
// through it: broadcast blocks, blocks from synchronisation, and blocks
// fetched because a block or an output was missing. Producers only queue;
// one pass of Process (timer "blockpool", 100 ms) rolls back what
// synchronisation asked to remove, saves the queues in a fixed order,
// retries blocks that waited for a missing block and clears the queues.
// The chain rules report through the hooks what a check found missing; the
// pool then fetches it from peers (by output, or by hash on the 3 s timer
// "SeekBlock"). Also here: the check of a block proposal, the network's
// chain height, and the report to the packager of a block that lost a
// double spend.
// One instance per process: MagicSingleton<BlockHelper>.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "block.pb.h"
#include "ca/rules/block_order.h"
#include "ca/blocks/block_cache.h"
#include "ca/blocks/sender_shares.h"
#include "common/global.h"
#include "sync_block.pb.h"

struct msg_data;

// A block or transaction hash to fetch by hash, the older first. The record
// holds each hash once (AddMissingHash). The counters are shared so that a
// pass can raise them on an element inside the ordered set.
struct MissingBlock {
    std::string hash;
    uint64_t time = 0;
    std::shared_ptr<bool> tx_or_block_;       // true: a transaction hash
    std::shared_ptr<uint64_t> trigger_count;  // request passes that asked it

    MissingBlock(const std::string& hash_, uint64_t time_, bool tx_or_block)
        : hash(hash_), time(time_), tx_or_block_(std::make_shared<bool>(tx_or_block)),
          trigger_count(std::make_shared<uint64_t>(0)) {}
    bool operator<(const MissingBlock& other) const
    {
        if (time != other.time) return time < other.time;
        return hash < other.hash;
    }
};

// How a double-spend settlement between an incoming and a stored block
// ended; the block of the result is the stored one when one was found.
enum doubleSpendType {
    doubleSpendType_oldBlockKept = 1,
    doubleSpendType_oldBlockRolledBack = 2,
    doubleSpendType_notFound = 3,
    doubleSpendType_error = 4,
};

class BlockHelper {
    friend struct CacheDump;  // the developer console's cache report
public:
    // Bounds that keep the queues from growing without limit.
    static constexpr size_t kMaxMissingUtxos = 10;
    static constexpr size_t kMaxUtxoFetches = 4;
    static constexpr size_t kMaxPendingHeights = 999;
    static constexpr size_t kMaxPendingPerHeight = 100;
    static constexpr size_t kMaxMissingBlocks = 1000;
    static constexpr size_t kMaxSeekHashes = 16;
    // What peers can make the pool hold between passes: blocks waiting for
    // their previous block (bytes), blocks waiting for something missing,
    // lost double spends (count and bytes), and broadcast blocks seen.
    static constexpr size_t kMaxPendingBytes = 64u << 20;
    static constexpr size_t kMaxHashPendingBlocks = 1000;
    static constexpr size_t kMaxHashPendingBytes = 64u << 20;
    static constexpr size_t kMaxDoubleSpendBlocks = 1000;
    static constexpr size_t kMaxDoubleSpendBytes = 32u << 20;
    static constexpr size_t kMaxBroadcastStatus = 10000;
    // Each sender address may hold at most this part of each table a
    // peer's block can fill (the duplicate record, the tables of blocks
    // waiting for their previous block or for something missing, and the
    // record of hashes to fetch); a full table makes room by taking from
    // the address that holds the most.
    static constexpr size_t kSenderShareDivisor = 8;
    // Of blocks waiting for their previous block, heights included: a few
    // addresses cannot take every height.
    static constexpr size_t kMaxPendingPerSender = kMaxPendingHeights / kSenderShareDivisor;
    // On top of that, a sender's part of one height's blocks waiting for
    // their previous block, and of their bytes: one address cannot fill a
    // height and keep out a genuine child sent before its parent.
    static constexpr size_t kMaxPendingPerHeightPerSender = kMaxPendingPerHeight / kSenderShareDivisor;
    static constexpr size_t kMaxPendingBytesPerSender = kMaxPendingBytes / kSenderShareDivisor;
    // Highest a broadcast block may stand above the top to be taken: one
    // from-zero round brings at most this many heights, so a block further
    // up cannot be joined to the chain before it is asked for again.
    static constexpr uint64_t kMaxHeightAboveTop = 1000;
    // Lowest a broadcast block may stand below the top to be taken.
    static constexpr uint64_t kMaxBelowTop = 50;
    // How far below the top a block may stand and still move stored blocks
    // (the settlement, below).
    static constexpr uint64_t kSettleReach = 10;
    // Lost blocks fall out of reach of any block that could come before
    // them once they stand this far below the top: forgotten.
    static constexpr uint64_t kLostBelowTop = kMaxBelowTop + kSettleReach;
    // A block larger than the chain rules allow is not taken by any intake.
    static bool Oversized(const CBlock& block);
    // A broadcast block older than the duplicate record lives (60 s after
    // its time) is not taken by broadcast: it is a replay or a block held
    // back, and synchronisation brings what the node lacks.
    static constexpr uint64_t kMaxBroadcastAge = 60'000'000;
    // Whether a broadcast block's time lets it be taken at now (this
    // node's clock): no more than 60 s ahead, no more than 60 s old.
    static bool TimelyForBroadcast(const CBlock& block, uint64_t now);

    using SeekBlocks = std::vector<std::pair<CBlock, std::string>>;
    using DoubleSpendResult = std::pair<doubleSpendType, CBlock>;

    // Clears the constructing thread's missing-previous-block flag.
    BlockHelper() { missing_prehash = false; }

    // ---- Intake (each waits for the pool lock) ----
    // A finished block from its packager; status: this node was one of the
    // broadcast's first-level relays; sender: the remote address it came
    // from (empty: this node). Dropped unless it is on time (timed at most
    // 60 s ahead, which is "not now", and at most 60 s ago), at most 50
    // heights below the top, its signers stand (VerifyIntakeStanding) and
    // its hash and signatures are genuine, all before it takes a place in
    // any table. A copy of a block stored already, or of a hash the
    // duplicate record holds, is checked no further (a look-up each): it
    // only releases the stored block's relay, or sets the status it brings.
    // Conflicting blocks all stay queued: a pass tries them in the order
    // (BlockSettleOrder), and each settles with those saved before it.
    void AddBroadcastBlock(const CBlock& block, bool status, const std::string& sender = {});
    // Blocks of new sync (SyncNormal) and from-zero sync (SyncFromZero), and
    // of fast sync; each block is saved with the type it came with.
    void AddSyncBlock(const BlockCacheMap& blocks, global::ca::SaveType type);
    void AddFastSyncBlock(const BlockCacheMap& blocks, global::ca::SaveType type);
    // Replaces the blocks to roll back; only blocks older than 60 s go.
    void AddRollbackBlock(const BlockCacheMap& blocks);
    // A block fetched because it holds a missing output.
    void AddMissingBlock(const CBlock& block);
    // Blocks fetched by hash, each with the hash that was asked.
    void AddSeekBlock(const SeekBlocks& blocks);
    // Sync's word that most of the peers it asked list this block beside an
    // own block at its height near the top that most of them do not list.
    // The settlement does not read it (a block settles by the order on
    // every road); sync reads it back. At most kMostHeldByMost hashes are
    // kept, the oldest giving way.
    void MarkHeldByMost(const std::string& hash);
    // Whether sync gave that word for the block within kHeldByMostLife.
    bool HeldByMost(const std::string& hash);
    static constexpr uint64_t kContestedReach = kSettleReach;
    static constexpr uint64_t kHeldByMostLife = 300'000'000;
    static constexpr size_t kMostHeldByMost = 256;

    // One pass; a pass never overlaps another.
    void Process();
    // Passes stop saving synchronised blocks; nothing turns it back on.
    void stopSaveBlock();

    // ---- Saving (callers hold the pool lock) ----
    // Saves the block in its place in the block order (BlockSettleOrder),
    // settling it with the stored blocks after it (Settle): 0 when stored
    // (or stored already). Every road: -9 its hash or signatures are not
    // genuine or its signers are not its packager and flow signers; -3
    // lost: its full check fails against the blocks before it in the order
    // (remembered in DoubleSpend_blocks and checked again should a block
    // before it come or go), or it would move stored blocks though it
    // stands more than kSettleReach below the top, or it depends on a block
    // after it; -13 not now (this node could not decide its check: a
    // contract run it could not finish, a store it could not read, a
    // settlement past its bound; kept for the passes of the next 60 s,
    // never refused). Broadcast: -1 no top, -13 also when timed more than
    // ca_clock::kMaxAhead ahead of this node's clock, -2 more than 50 below
    // the top (mean Normal only), -10 previous block missing, -11 an output
    // missing (its block is fetched), -12 a failure no order can mend (its
    // time window, its structure). The sync roads: -1 previous block
    // missing, -2 an output missing, -3 the failures of -12. After the
    // check: -4 the previous block is missing at the write (a fast sync
    // below is asked for), -14 an output is missing at the write (fetched,
    // and the block tried again), -6 the write failed, -7 the commit.
    int SaveBlock(const CBlock& block, global::ca::SaveType type, global::ca::BlockObtainMean mean);
    // The order that settles every conflict between blocks (one home:
    // ca/rules/block_order.h). A block more than kSettleReach heights below
    // the top moves nothing: one whose place would move stored blocks
    // loses. Honest blocks reach every node within seconds of their time,
    // long before the chain grows that many heights above them, and honest
    // nodes' tops stand within a height or two of each other, so they meet
    // every honest conflict within the reach alike.
    using BlockSettleOrder = compator::BlockSettleOrder;
    // What a block's coming takes with it, in the order (Plan): the stored
    // blocks after it whose verdict it may change (their keys, BlockKeys,
    // meet its own or those of one already taken, or they depend on one:
    // built on it, spending what it made, running on contract state it
    // wrote), and the remembered lost blocks after it likewise. Read a
    // height at a time from the block's height to the top, each parsed
    // once; at most kMaxSettleBlocks stored blocks.
    struct SettlePlan {
        std::vector<CBlock> stored;
        std::vector<CBlock> lost;
        // The block depends on a stored block after it in the order: it
        // can never be checked before that block, so it is lost.
        bool depends_on_later = false;
        // The store's top when the plan was made.
        uint64_t top = 0;
    };
    static constexpr size_t kMaxSettleBlocks = 2000;
    static constexpr int kSettleTooLarge = -2;
    static constexpr int kSettleUnreadable = -1;
    // 0, kSettleUnreadable or kSettleTooLarge (the block is then not
    // decided now, never refused on part of what follows it).
    int Plan(const CBlock& block, SettlePlan& plan);
    // The block's keys, computed once per block (a bounded cache).
    static std::shared_ptr<const std::vector<std::string>> KeysOf(const CBlock& block);
    // Nodes whose standing a stored block after this one in the order, at
    // most kSettleReach heights above it, changes (its keys "!>node:" and
    // "!>investors:"); nullopt when this node cannot tell now. Each
    // height's stored blocks are read once while they stay the same.
    std::optional<std::set<std::string>> StandingChangedAfter(const CBlock& block);
    static constexpr size_t kMaxStandingHeights = 64;
    // After a save: children waiting in pending_blocks are saved, the own
    // height and the pending pool are updated (PostTransactionProcess, on
    // the ca pool). The block browser hears of the save where it is
    // written (CheckAndWrite), in order with the rollbacks.
    void PostSaveProcess(const CBlock& block, global::ca::SaveType type);
    static void PostTransactionProcess(const CBlock& block);

    // ---- Crash safety of a settlement ----
    // Before a settlement removes stored blocks, they and the block that
    // displaces them are written to the store's settlement journal, which
    // is cleared once each of them is settled again. A node killed between
    // the two finds the journal at start (LoadJournal): its blocks are
    // settled again by the first pass, in the order, so the node holds
    // every block it held, or the blocks that displace them.
    void LoadJournal();

    // ---- The pool's one way into synchronisation ----
    // Asks the next sync round for a fast sync of a height the pool could
    // not settle. The chain service registers SyncBlock::SetFastSync with its
    // handlers; until then a request is only logged.
    using FastSyncRequest = std::function<void(uint64_t height)>;
    static void SetFastSyncHook(FastSyncRequest hook);
    static void RequestFastSync(uint64_t height);
    // Rolls back the queued blocks, highest first: 0, or -2 at the first
    // failure.
    int RollbackBlocks();
    // Console menu of manual rollbacks (standard input and output).
    void rollback_test();

    // ---- Missing blocks ----
    // The flag is per thread: a check reports a missing previous block to
    // the save running on the same thread only.
    void SetMissingPrehash();
    void ResetMissingPrehash();
    // A stack of at most 10 transaction hashes; an 11th empties it.
    void PushMissUTXO(const std::string& tx_hash);
    // Ends the fetch of utxo and removes that hash from the stack.
    void PopMissUTXO(const std::string& utxo);
    // Starts a fetch thread for the top hash: 1; 0 when the stack is empty,
    // that hash is being fetched already or 4 fetches run.
    int GetMissBlock();
    // One seek pass over missing_blocks: asks for at most the 16 oldest
    // hashes missing for more than 15 s.
    void SeekBlockThread();
    // Records a hash to fetch by hash (at most 1000 records, a sender
    // address its share of them).
    void AddMissingHash(const std::string& hash, uint64_t time, bool tx_or_block, const std::string& sender = {});

    // ---- Proposal check, chain height, conflict reports ----
    // 0, or -1 version, -2 no hash, -3 no top, -4/-5 below/above the height
    // window, -6 not on time (more than ca_clock::kMaxAhead ahead of this
    // node's clock, or more than ca_clock::kProposalWindow behind it), -7 no
    // chain height, -8 too old, -9/-10 reading / stored
    // already, -11/-12 reading / no previous block, -13 an input spent twice
    // in the block (-66 per later transaction in status), -14 block check,
    // kFlowedCannotDecideNow when this node could not decide the block
    // check now (the transactions it could not decide are named in status
    // with ca_algorithm::kTxCannotDecideNow; none failed).
    int VerifyFlowedBlock(const CBlock& block, BlockStatus* status = nullptr);
    static constexpr int kFlowedCannotDecideNow = -15;
    // Tests of the proposal road stand in this check of a proposal with
    // their own; an empty function restores the real check.
    using FlowedBlockCheck = std::function<int(const CBlock& block, BlockStatus* status)>;
    static void SetFlowedBlockCheckForTest(FlowedBlockCheck check);
    // The network's chain height from the heights the connected peers
    // announced, one voice per remote address (the lowest height of an
    // address): the ChainHeightRank(n)-th highest of the n voices. False
    // when no peer is connected.
    static bool obtain_chain_height(uint64_t& chain_height);
    // k of the k-th highest of n heights: the larger of the rank peers have
    // always used (the highest up to 20 voices, the second highest up to
    // 25, about the 25th highest above) and ceil(n / 3); at least 2 when
    // n >= 2, so no single voice decides while another is heard. 0 for n = 0.
    static size_t ChainHeightRank(size_t n);
    // Reports the loser of a settlement to its packager when this node
    // received the loser as a first-level relay.
    void checkDoubleBlooming(const DoubleSpendResult& result, const CBlock& block);
    // One BlockStatus (-99) naming every transaction of loser that collides
    // with one of winner, sent to loser's packager unless that is this node.
    static void makeTxStatusMsg(const CBlock& winner, const CBlock& loser);

    // Hash and signatures genuine: the hash recomputes, 15 distinct
    // signers all verifying, and VerifyBlockSigners. 0 or -9. The cheap
    // first filter of the intake; it decides nothing about saving.
    static int VerifyBlockOrigin(const CBlock& block);
    // Without any signature check: 15 distinct signers, signature 0 is the
    // packager (identity) of every "Tx" transaction, every other signer is
    // a flow signer (verifySign key) of one of them. 0 or -9.
    static int VerifyBlockSigners(const CBlock& block);
    // What a block must show before it takes a place in any table, all of
    // it checked again by the full check: VerifyBlockSigners, and every
    // flow signer of its transactions a qualified node at the block's
    // height by this node's store (the full check's own rule). No
    // signature is verified. 0 or -9.
    static int VerifyBlockStanding(const CBlock& block);
    // VerifyBlockStanding for a block from outside, except that a signer
    // whose standing a stored block after this one in the order, within
    // the reach, changed (StandingChangedAfter) is excused, and so is every
    // signer while this node cannot read those blocks: the block is then
    // taken, to settle in its place as it would had it come first. 0 or -9.
    int VerifyIntakeStanding(const CBlock& block);

protected:
    // The settlement of a block with what follows it in the order: the
    // stored blocks of its plan are rolled back (after the block passed
    // every check that reads nothing they wrote, so that a forged block
    // moves nothing), then it and they and the lost blocks of the plan are
    // checked in the order, each saved when it passes and remembered as
    // lost when it fails. What it saves goes to `saved`, for the work after
    // a save once the whole settlement is done. The block's code.
    int Settle(const CBlock& block, global::ca::SaveType type, global::ca::BlockObtainMean mean, SettlePlan plan,
               std::vector<CBlock>& saved);
    // One block's full check in its place and its write: 0 saved, else
    // the save's code for the road (a loss remembered, a block lacking
    // something kept waiting).
    int CheckAndWrite(const CBlock& block, global::ca::SaveType type, global::ca::BlockObtainMean mean);
    // What a failed full check (ret, with the status it filled) says of the
    // block: kLost, a transaction's store check failed on what the blocks
    // before it wrote (or spends what a lost block made); kLacking, it
    // spends outputs this node has not seen (their blocks are fetched);
    // kOwn, the block fails on its own, whatever stands before it.
    enum class Failure { kLost, kLacking, kOwn };
    Failure FailureOf(const CBlock& block, int ret, const BlockStatus& status);
    // The journal: its blocks as the store holds them (with those of a
    // journal loaded at start and not settled yet) or cleared.
    int WriteJournal(const std::vector<CBlock>& blocks);
    void ClearJournal();
    std::vector<CBlock> journal_backlog_;
    // Drops the block's entry from hash_pending_blocks, if any.
    void DropPending(const std::string& hash);
    // Files a block from sender in pending_blocks at its height: refused
    // when the sender holds its share (entries overall or at the height,
    // or bytes), or when the height's count or the table's bytes are full
    // and no address holds more than the sender would (SenderShares);
    // else the address holding the most gives up its newest entry. Entries
    // of this node (no sender) and entries stored since never give way.
    // Whether the block is filed. The pool lock is held.
    bool KeepWaiting(const CBlock& block, const std::string& sender);
    // Drops one entry of pending_blocks with its accounting.
    void DropWaiting(const std::string& hash);
    // A waiting block stored since: it is charged to no sender any more.
    void SettleWaiting(const CBlock& block);
    // After a failed check or write of the block: a missing previous block
    // asks for a fast sync below it (no_prehash), a missing output starts
    // its fetch (no_utxo); other failures give other.
    int FetchWhatIsMissing(const CBlock& block, int no_prehash, int no_utxo, int other);
    // Whether a check reported an output this node lacks.
    bool OutputsMissing();
    // Keeps a block whose check this node could not decide for a later
    // pass (hash_pending_blocks); -13.
    int CannotDecideNow(const CBlock& block);
    // After a failed verification (ret): the answers that need nothing
    // fetched. A verdict this node cannot make now waits for a later pass;
    // a block whose hash or signatures are not genuine is refused (-9).
    // Else nullopt, and the caller looks for what is missing.
    std::optional<int> AnswerWithoutFetching(const CBlock& block, int ret);
    // Puts the block into hash_pending_blocks unless it is there or the
    // map is full (count or bytes). The pool lock is held.
    void WaitForMissing(const CBlock& block);
    // Remembers a lost block unless it is there: its hash, its
    // transactions' hashes (LostTx) and its bytes. A sender holding its
    // share gives up its own oldest record for it; a full table makes room
    // by taking from the address that holds the most, failing that the
    // record is not kept. charged_to: the address the record is charged
    // to, when not the block's own sender (a displaced block is charged to
    // the sender of the block that displaced it). The pool lock is held.
    void RememberDoubleSpend(const CBlock& block, const std::optional<std::string>& charged_to = std::nullopt);
    // Forgets a remembered lost block: its bytes, share and transactions.
    void ForgetDoubleSpend(std::map<std::string, CBlock>::iterator it);
    // The lost blocks that follow one of the removed blocks in the order
    // and whose keys meet one of theirs, or that depend on one, are
    // forgotten and queued to be tried again (hash_pending_blocks): what
    // refused them is gone.
    void RetryLosersOf(const std::vector<CBlock>& removed);
    // Remembers the block as lost (why: for the log) and reports it: -3.
    int Lose(const CBlock& block, const char* why);
    // The stored siblings at the block's height before it in the order
    // whose keys meet its own: the blocks it lost to, reported to its
    // packager and pushed on.
    void ReportLoss(const CBlock& block);

    // The nodes whose standing each height's stored blocks change, by
    // height, while the height holds the same blocks.
    struct HeightStanding {
        std::vector<std::string> hashes;                                    // the height's stored blocks
        std::vector<std::pair<CBlock, std::set<std::string>>> changes;      // a block's height, time and hash,
                                                                            // and whose standing it changes
    };
    std::mutex standing_mutex;
    std::map<uint64_t, HeightStanding> standing_;

    std::mutex held_by_most_mutex;
    std::deque<std::pair<std::string, uint64_t>> held_by_most_;  // hash, when marked

    // The order in which waiting blocks are tried and conflicts settle.
    using BlockSet = std::set<CBlock, BlockSettleOrder>;
    using TypedBlockSet = std::map<CBlock, global::ca::SaveType, compator::BlockTimeAscending>;

    std::mutex pool_mutex;
    std::mutex broadcast_mutex;
    static inline thread_local bool missing_prehash = false;
    std::mutex utxo_mutex;
    std::deque<std::string> missing_utxos;  // back is the top
    std::set<std::string> fetching_utxos;
    BlockSet broadcast_blocks;
    TypedBlockSet sync_blocks;
    TypedBlockSet fast_sync_blocks;
    BlockCacheMap rollback_blocks;
    std::map<uint64_t, std::multimap<std::string, CBlock>> pending_blocks;
    std::map<std::string, std::pair<uint64_t, CBlock>> hash_pending_blocks;
    std::list<CBlock> utxo_missing_blocks;
    std::mutex missing_mutex;
    std::set<MissingBlock> missing_blocks;
    // Blocks lost in the order (SaveBlock's -3), by hash, and the block of
    // each of their transactions.
    std::map<std::string, CBlock> DoubleSpend_blocks;
    std::unordered_map<std::string, std::string> lost_txs;
    SenderShares double_spend_shares{kMaxDoubleSpendBlocks / kSenderShareDivisor};
    std::mutex status_mutex;  // broadcast_status is read by reports on the ca pool
    std::map<std::string, std::pair<bool, uint64_t>> broadcast_status;
    // Who filed the entries of each table: broadcast_status (status_mutex),
    // pending_blocks and hash_pending_blocks (pool lock), missing_blocks
    // (missing_mutex), each keyed by the block's (or fetched) hash.
    SenderShares status_shares{kMaxBroadcastStatus / kSenderShareDivisor};
    // The senders of broadcast_status entries that expired while their
    // block still waited in pending_blocks, hash_pending_blocks or
    // DoubleSpend_blocks (status_mutex): such a block stays
    // charged to whoever sent it, never to this node, whose own entries
    // never give way. An entry goes at the first pass that finds its block
    // in none of those tables, so there are never more than they hold.
    std::map<std::string, std::string> expired_senders;
    SenderShares pending_shares{kMaxPendingPerSender};
    // What each sender holds of pending_blocks: its entries at each height
    // and its bytes; and the height of each entry, by hash.
    struct PendingTally {
        std::map<uint64_t, SenderShares> at_height;
        std::map<std::string, size_t> bytes;
        std::unordered_map<std::string, uint64_t> height_of;
        void Clear()
        {
            at_height.clear();
            bytes.clear();
            height_of.clear();
        }
    };
    PendingTally pending_tally;
    SenderShares hash_pending_shares{kMaxHashPendingBlocks / kSenderShareDivisor};
    SenderShares missing_shares{kMaxMissingBlocks / kSenderShareDivisor};
    // The address a broadcast block came from, also once its duplicate
    // record expired while the block waits; empty when it came another
    // way.
    std::string SenderOf(const CBlock& block);
    // Serialized bytes held in pending_blocks, hash_pending_blocks and
    // DoubleSpend_blocks (under the pool lock).
    size_t pending_bytes = 0;
    size_t hash_pending_bytes = 0;
    size_t double_spend_bytes = 0;
    std::atomic<bool> sync_save_enabled{true};
    std::atomic<bool> processing_{false};
};

// Fetch of the block holding transaction utxo from up to 10 sync peers; all
// counted answers must carry the same block, and only genuine copies (size,
// signers, hash, signatures) count. 0, or -1 no chain height, -2
// no top, -3 stakes unreadable, -4 no peers, -5 no wait, -6 too few
// answers, -7 different blocks, -8 no block, -9 no usable block.
int SendBlockByUtxoReq(const std::string& utxo);
// Answers a fetch by output: 0; -1 unknown transaction, -2/-3 its block
// unreadable or empty (nothing sent).
int SendBlockByUtxoAck(const std::string& utxo, const std::string& addr, const std::string& msg_id);
// Fetch by hash (hash -> it names a transaction); the blocks four fifths of
// the answers agree on go to AddSeekBlock, each as the first genuine copy
// that came. An answer carrying a copy that is not genuine gives no vote.
// 0, or -1 .. -6 as by output, -7 a block that does not parse.
int SendBlockByHashReq(const std::map<std::string, bool>& missing);
// Genuine copies (size, signers, hash, signatures) of the blocks of these
// hashes (the first kMaxSeekHashes), all asked of each of the peers in one
// wait that ends once each block has a copy, every peer answered, or
// timeout_s passed. The blocks that came, by hash; nothing is saved.
std::map<std::string, CBlock> FetchGenuineBlocks(const std::vector<std::string>& peers,
                                                const std::vector<std::string>& hashes, uint32_t timeout_s);

// Peers that named blocks for a bounded fetch (a sibling to settle, the
// blocks a seek lacks) and then sent no genuine copy of them. Their names
// are left out of the count that gives those fetches their few places for
// a while (600 s; at most 256 peers, the oldest dropped), so that made-up
// hashes cost their namers the places they took. NamedUndelivered returns
// those of peers recorded.
void RecordUndelivered(const std::vector<std::string>& namers);
std::set<std::string> NamedUndelivered(const std::vector<std::string>& peers);
void ForgetUndelivered();
// A rank among hashes named equally often that no peer can foresee: a key
// drawn once per process hashed with the hash, so that made-up hashes
// cannot be chosen to come first.
std::string UnforeseenRank(const std::string& hash);
// Answers with the blocks of the hashes held: 0, or the code of the first
// failure (-1 .. -3 as by output) when none is held (nothing sent).
int SendBlockByHashAck(const std::map<std::string, bool>& missing, const std::string& addr,
                       const std::string& msg_id);

// syncBlock handlers; a request or answer counts only from the peer its
// addr names, on that peer's own connection. Each returns 0.
int HandleBlockByUtxoReq(const std::shared_ptr<GetBlockByUtxoReq>& msg, const msg_data& from);
int HandleBlockByUtxoAck(const std::shared_ptr<GetBlockByUtxoAck>& msg, const msg_data& from);
int HandleBlockByHashReq(const std::shared_ptr<GetBlockByHashReq>& msg, const msg_data& from);
int HandleBlockByHashAck(const std::shared_ptr<GetBlockByHashAck>& msg, const msg_data& from);

// The pool's timers: "blockpool" (100 ms, Process) and "SeekBlock"
// (3000 ms, SeekBlockThread, with one pass at once). Stopping also stops
// the saving of synchronised blocks.
void StartBlockPoolTimers();
void StopBlockPoolTimers();

// Gives the rooms below their listeners from the block pipeline: the chain
// rules' reports (a missing output or previous block to the pool's fetches,
// a rolled-back block to the HTTP callback), the pending pool its block
// builder (BuildBlock) and admission its previous-hash seek
// (BlockStroage::commit_seek_task). Called once where the node starts, and
// by every program that runs the pipeline without starting the service.
void RegisterBlockPipeline();
