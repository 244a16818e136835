// The packager's pending pool: admitted transactions, each with the flow
// message it arrived in, grouped by the height of the block that will hold
// them (the issuer's top + 1), in arrival order. Reached as
// MagicSingleton<CtransactionCache>. A transaction that shares a conflict
// key (an output, a changed contract) with a pooled one is refused, so of
// two admissions of the same spend only the first is pooled, and no block
// gets two transactions that change one contract.
//
// The block builder (process .. Stop) wakes every 3 s, and at once when
// entries come back from a proposal, and turns each pending height into one
// proposal (the registered PoolBlockBuilder, the block
// pipeline's BuildBlock): timed-out entries leave first, then
// the block takes entries in order up to 990,000 serialized bytes; the rest
// wait. A proposal takes only entries whose transactions its verify nodes
// will still find in time (kProposalTimeMargin). Entries of an accepted
// proposal stay, marked proposed, until its block is saved (they leave,
// "successfully packaged") or they time out, and go back to the next
// proposal when it ends short of signatures; of a refused one only those
// the block check names leave, and none while the previous hash is still
// sought.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ca/flow/pending_tx.h"
#include "ca_protomsg.pb.h"
#include "common/timer.h"
#include "transaction.pb.h"

// Turns the entries of one pending height into a proposal and submits it:
// 0 when it was accepted; -103, -104 or -105 while its previous hash is
// still sought; any other code refuses it, with the transactions at fault
// named in status. The block pipeline registers BuildBlock at start; until
// then a pass builds nothing and the entries wait (until they time out).
using PoolBlockBuilder = std::function<int(std::vector<TransactionEntity>& txs, BlockStatus* status)>;
void RegisterPoolBlockBuilder(PoolBlockBuilder builder);

class CtransactionCache {
    friend struct CacheDump;  // the developer console's cache report
public:
    using Pool = std::map<uint64_t, std::list<TransactionEntity>>;

    using Entities = std::list<TransactionEntity>;
    using UsedEntities = std::list<Entities::const_iterator>;

    // Starts the 3 s timer that wakes the builder.
    CtransactionCache();
    ~CtransactionCache();
    CtransactionCache(const CtransactionCache&) = delete;
    CtransactionCache& operator=(const CtransactionCache&) = delete;

    // Pools the transaction under its message's height + 1 with the current
    // time in seconds. 0; -1 when it conflicts with a pooled transaction
    // (nothing pooled). A height holding more than 999,999 entries wakes the
    // block builder.
    int add_cache(const CTransaction& transaction, const TxMsgReq& sendTxMsg);
    // True when a pooled transaction shares a conflict key with the
    // transaction (an output both spend, a contract both change).
    bool check_conflict(const CTransaction& transaction);

    // A copy of the pool, for inspection.
    Pool get_cache();

    // A block was saved: the proposed entries of its transactions leave the
    // pool at the start of the next pass, each with the line "transaction
    // <hash> successfully packaged". Never waits for a pass.
    void block_saved(const CBlock& block);
    // A proposal of this node that will not become a block (it ended short
    // of signatures), or the transactions of one its verify nodes could not
    // decide now: their entries are taken again by the next pass; with
    // propose_now, a pass starts at once for any that came back (they are
    // near the end of their time, and their verify nodes did not refuse
    // them).
    // Only entries still out in that proposal (block's hash) are taken
    // again: one given back before and proposed anew stays proposed.
    void proposal_failed(const CBlock& block, bool propose_now = false);
    // The proposal old_hash was built again as block: its entries still out
    // in the old one are out in the new one now.
    void proposal_rebuilt(const std::string& old_hash, const CBlock& block);

    // Starts the block-building thread (at chain service start-up; a
    // running one is kept). True.
    bool process();
    // Wakes the block-building thread and waits until it has ended; a pass
    // under way completes first, none starts afterwards.
    void Stop();

protected:
    // The body of the building thread: a pass at every wake-up.
    void processing_func();
    // One building pass over every pending height; cache_mutex is held.
    void build_pass();
    // The entries of the next block: the first ones, in order, while their
    // transactions total at most 990,000 serialized bytes (at most
    // 1,000,000 entries).
    UsedEntities get_needed_cache(const Entities& txs);
    // Removes the used entries, each with a line on standard output
    // ("successfully packaged" or "packaging fail"), and reports the rest
    // older than 10 s as expired. True when entries remain.
    bool remove_processed_transaction(const UsedEntities& txs_entities, bool build_success, Entities& tx_entities);
    // remove_processed_transaction on the height's list; an emptied height
    // is collected in tx_cache_iter for erasure.
    void tear_down(const UsedEntities& txs_entities, bool build_success, std::vector<Pool::iterator>& tx_cache_iter,
                   Pool::iterator cache_entity);
    // Drops the entries whose transactions are no longer in time (a
    // verifier would refuse a block carrying them), each with the line
    // "transaction expired: <hash>".
    void remove_timed_out(Entities& tx_entities);

    // The 3 s tick.
    CTimer build_timer;

private:
    // keys: the transaction's ca_algorithm::ConflictKeys.
    bool check_conflict_locked(const std::vector<std::string>& keys) const;
    // Starts a pass as soon as the builder is free: at once when it
    // waits, else right after the pass under way.
    void wake();
    // Applies what block_saved and proposal_failed noted; cache_mutex is
    // held.
    void apply_notes();
    // Marks (or unmarks) an entry as proposed, noting its hash and the
    // proposal it went out in (empty: not known).
    void mark_proposed(TransactionEntity& entity, bool proposed, const std::string& proposal = {});

    Pool cache;
    std::mutex cache_mutex;
    // The builder waits on blockbuilder under wake_mutex, not cache_mutex:
    // a wake-up that comes during a pass (wake_pending) is kept for the
    // next one; a tick is taken only while the builder waits.
    std::mutex wake_mutex;
    std::condition_variable blockbuilder;
    bool wake_pending = false;
    bool waiting = false;
    std::thread build_thread;
    std::atomic<bool> build_continue{true};
    // Hashes of the proposed entries, each with the hash of the proposal it
    // is out in, and what block_saved and proposal_failed noted of them
    // since the last pass (taken after cache_mutex when both are held).
    std::mutex notes_mutex;
    std::map<std::string, std::string> proposed_in;
    std::set<std::string> saved_hashes;
    std::set<std::string> returned_hashes;
};
