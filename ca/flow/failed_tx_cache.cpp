/*
 * Holds transactions that arrive ahead of the chain, divides the space among the connections that
 * sent them, and gives them back to admission once their height is reached. Add asks Fits whether
 * a message may enter and, when only the owner's share allows it, has MakeRoom evict from the
 * largest other holder; Check, run by the timer, is the regular way out. The lists, hash sets,
 * totals and per-owner tables describe the same entries, so they change together under
 * parked_mutex. Fits, MakeRoom, Forget and ClearLocked expect that lock to be held, while Retry
 * takes it itself and must be called without it.
 */
#include "ca/flow/failed_tx_cache.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/flow/tx_flow.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "transaction.pb.h"

namespace {
// The admission window: a transaction further than this from now is refused.
constexpr uint64_t kTimeWindow = 10000000;

// The larger operand comes first because an unsigned difference would wrap: times 5 and 8 give 3
// in either order, so a transaction time may lie ahead of the clock as well as behind it.
uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }
}  // namespace

FailedTransactionCache::FailedTransactionCache() { Start_Timer(); }

// The timer's callback holds a bare `this`, so the loop is cancelled before the members it uses go
// away.
FailedTransactionCache::~FailedTransactionCache() { retry_timer.Cancel(); }

void FailedTransactionCache::Start_Timer()
{
    retry_timer.AsyncLoop(kPeriodMs, [this] {
        // is_empty releases its shared lock before Check takes the exclusive one; the mutex is not
        // recursive, so the two must not nest.
        if (!is_empty()) Check();
    });
}

// Ends only the passes: what is parked stays, and Add keeps accepting, but nothing expires or is
// retried until Start_Timer runs again.
void FailedTransactionCache::stop_Timer() { retry_timer.Cancel(); }

bool FailedTransactionCache::is_empty()
{
    std::shared_lock<std::shared_mutex> lock(parked_mutex);
    return parked.empty();
}

uint64_t FailedTransactionCache::Cost(uint64_t txBytes) { return txBytes + kEntryOverhead; }

int FailedTransactionCache::Add(uint64_t height, const TxMsgReq& msg, uint64_t owner)
{
    CTransaction tx;
    if (!ParseBoundedTx(msg.txmsginfo().tx(), tx)) return -1;
    // The hash is computed from the parsed body, so the check for duplicates rests on the content
    // and not on a hash the message carries.
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    return Add(height, msg, tx, owner);
}

int FailedTransactionCache::Add(uint64_t height, const TxMsgReq& msg, const CTransaction& tx, uint64_t owner)
{
    ParkedTx entry;
    entry.msg.set_version(msg.version());
    *entry.msg.mutable_txmsginfo() = msg.txmsginfo();
    if (msg.has_vrfinfo()) *entry.msg.mutable_vrfinfo() = msg.vrfinfo();
    entry.hash = tx.hash();
    entry.time = tx.time();
    entry.owner = owner;
    // Charged once msg and hash are filled, as both count: a message of 1000 bytes with a 64-byte
    // hash costs 1000 + 64 + 256 = 1320. The figure is stored so that Forget gives back exactly
    // what was taken.
    entry.bytes = Cost(entry.msg.ByteSizeLong() + entry.hash.size());

    std::unique_lock<std::shared_mutex> lock(parked_mutex);
    // Comes before the room check, so a repeat neither evicts anyone nor is charged, even when it
    // arrives from another owner; the first owner keeps the charge.
    if (auto it = parked_hashes.find(height); it != parked_hashes.end() && it->second.count(entry.hash) > 0) return 0;
    const int fit = Fits(height, entry.bytes, owner);
    // A fit of 1 goes straight in; only 0 leads to eviction. The tables are touched after this
    // last refusal, so a refused message leaves no charge of its own behind.
    if (fit < 0 || (fit == 0 && !MakeRoom(height, entry.bytes, owner))) return -1;
    parked_hashes[height].insert(entry.hash);
    ++parked_total;
    parked_bytes += entry.bytes;
    Use& use = by_owner[owner];
    ++use.count;
    use.bytes += entry.bytes;
    ++by_height_owner[height][owner];
    // Moved last, because the lines above still read the entry's hash and bytes.
    parked[height].push_back(std::move(entry));
    return 0;
}

// Also true when Add would first have to evict others. The answer holds only while the lock does,
// so another message may take the room before Add is called.
bool FailedTransactionCache::HasRoom(uint64_t height, uint64_t bytes, uint64_t owner)
{
    std::shared_lock<std::shared_mutex> lock(parked_mutex);
    return Fits(height, Cost(bytes + 64), owner) >= 0;  // and its hash
}

// Tests the bounds first and the shares only when one of them is exceeded. Reads the tables
// without changing them, so a shared lock is enough.
int FailedTransactionCache::Fits(uint64_t height, uint64_t bytes, uint64_t owner) const
{
    const auto heightIt = by_height_owner.find(height);
    // heightHolders starts at 1 for a height nobody holds yet: the asking owner would be its only
    // holder.
    size_t atHeight = 0, mineAtHeight = 0, heightHolders = 1;
    if (heightIt != by_height_owner.end())
    {
        for (const auto& [who, count] : heightIt->second) atHeight += count;
        const auto mine = heightIt->second.find(owner);
        if (mine != heightIt->second.end()) mineAtHeight = mine->second;
        heightHolders = heightIt->second.size() + (mine == heightIt->second.end() ? 1 : 0);
    }
    if (parked_total + 1 <= max_parked && parked_bytes + bytes <= max_bytes && atHeight + 1 <= max_per_height) return 1;

    Use mine;
    const auto mineIt = by_owner.find(owner);
    if (mineIt != by_owner.end()) mine = mineIt->second;
    // An owner holding nothing yet counts itself in, so its share is what it would have after
    // joining: with two others present and a limit of 50000, each share is 50000 / 3 = 16666
    // messages.
    const uint64_t holders = by_owner.size() + (mineIt == by_owner.end() ? 1 : 0);
    // All three shares must hold, whichever bound was exceeded. An owner over its byte share is
    // refused even if only the height is full.
    const bool share = mine.count + 1 <= max_parked / holders && mine.bytes + bytes <= max_bytes / holders &&
                       mineAtHeight + 1 <= max_per_height / heightHolders;
    return share ? 0 : -1;
}

// Drops one message per turn and tests again, as one newcomer may need the room of several. With a
// limit of 1200 bytes, three parked messages of 400 and a newcomer of 700, the sums are 1900, 1500
// and then 1100, so two are dropped. The victim is chosen anew each turn, since the largest holder
// can change.
bool FailedTransactionCache::MakeRoom(uint64_t height, uint64_t bytes, uint64_t owner)
{
    for (;;)
    {
        size_t atHeight = 0;
        if (auto it = parked.find(height); it != parked.end()) atHeight = it->second.size();
        const bool heightFull = atHeight + 1 > max_per_height;
        if (!heightFull && parked_total + 1 <= max_parked && parked_bytes + bytes <= max_bytes) return true;

        // The victim: the other owner holding most at this height (when the
        // height is full), or holding the most bytes (otherwise).
        bool found = false;
        // Starting from 0 with a strict comparison, a tie goes to the lowest owner key, the first
        // in map order.
        uint64_t victim = 0, most = 0;
        if (heightFull)
        {
            for (const auto& [who, count] : by_height_owner[height])
                if (who != owner && count > most) found = true, victim = who, most = count;
        }
        else
        {
            // Bytes decide here even when it is the total count that is exceeded.
            for (const auto& [who, use] : by_owner)
                if (who != owner && use.bytes > most) found = true, victim = who, most = use.bytes;
        }
        if (!found) return false;

        // Its newest message: the last one at the highest height it holds
        // (at this height when the height is full).
        const auto dropNewest = [&] {
            for (auto it = parked.rbegin(); it != parked.rend(); ++it)
            {
                if (heightFull && it->first != height) continue;
                auto& list = it->second;
                for (auto e = list.rbegin(); e != list.rend(); ++e)
                {
                    if (e->owner != victim) continue;
                    // Copied because the height is still needed after the map node that holds it
                    // is erased.
                    const uint64_t at = it->first;
                    DEBUGLOG("parked transaction {} at height {} dropped: its connection holds more than its share",
                             e->hash.substr(0, 6), at);
                    // Must precede the erase, as `e` refers to the entry inside the list.
                    Forget(at, *e);
                    // A reverse iterator's base is one past its element, so the base of the next
                    // one is the element itself. The erase invalidates the iterators in use, which
                    // is why the lambda returns without going on.
                    list.erase(std::next(e).base());
                    // A height stays in the map only while it has messages; is_empty relies on
                    // this.
                    if (list.empty())
                    {
                        parked_hashes.erase(at);
                        parked.erase(at);
                    }
                    return true;
                }
            }
            return false;
        };
        const bool removed = dropNewest();
        if (!removed) return false;
    }
}

// Reverses the charges made in Add, so it must run exactly once for each entry that leaves. Owners
// that drop to zero are erased, because Fits divides the bounds by the number of owners in these
// tables and an idle one would shrink everybody's share.
void FailedTransactionCache::Forget(uint64_t height, const ParkedTx& entry)
{
    if (auto it = parked_hashes.find(height); it != parked_hashes.end()) it->second.erase(entry.hash);
    --parked_total;
    parked_bytes -= entry.bytes;
    if (auto it = by_owner.find(entry.owner); it != by_owner.end())
    {
        --it->second.count;
        it->second.bytes -= entry.bytes;
        if (it->second.count == 0) by_owner.erase(it);
    }
    if (auto h = by_height_owner.find(height); h != by_height_owner.end())
    {
        if (auto o = h->second.find(entry.owner); o != h->second.end() && --o->second == 0) h->second.erase(o);
        if (h->second.empty()) by_height_owner.erase(h);
    }
}

// Takes no lock itself. Lists, tables and totals are reset together, since a total left behind
// would count against later messages; the limits stay as set.
void FailedTransactionCache::ClearLocked()
{
    parked.clear();
    parked_hashes.clear();
    by_owner.clear();
    by_height_owner.clear();
    parked_total = 0;
    parked_bytes = 0;
}

void FailedTransactionCache::Check()
{
    uint64_t top = 0;
    if (DBReader().GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        top = 0;
    }
    const std::vector<Node> peers = MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false);
    // With 12 peers all 12 must have reached the height, with 100 any 30 will do; with none the
    // local top alone decides.
    const size_t needed = std::min(kRetryPeers, peers.size());
    const uint64_t now = ca_clock::Now();

    // Each with the connection it was charged to.
    std::vector<std::pair<TxMsgReq, uint64_t>> retries;
    {
        std::unique_lock<std::shared_mutex> lock(parked_mutex);
        for (auto it = parked.begin(); it != parked.end();)
        {
            const uint64_t height = it->first;
            auto& list = it->second;
            // The predicate also does the accounting. This works because remove_if tests each
            // element once, before that element is moved.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const ParkedTx& p) {
                                          if (Distance(now, p.time) <= kTimeWindow) return false;
                                          Forget(height, p);
                                          DEBUGLOG("parked transaction {} at height {} dropped: out of the time window",
                                                   p.hash.substr(0, 6), height);
                                          return true;
                                      }),
                       list.end());

            const size_t reached = static_cast<size_t>(std::count_if(
                peers.begin(), peers.end(), [height](const Node& n) { return uint64_t{n.height} >= height; }));
            bool remove = list.empty();
            bool retry = false;
            // With a top of 100, height 100 is retried once enough peers have it, 101 and 102
            // wait, and 103 is dropped. A reached height short of peers waits until its messages
            // leave the time window.
            if (!remove && reached >= needed && top >= height)
            {
                retry = remove = true;
            }
            else if (!remove && height > top + kDropAbove)
            {
                remove = true;
            }
            if (remove)
            {
                for (ParkedTx& p : list)
                {
                    // Precedes the move into `retries`; the whole height is erased from both maps
                    // after the loop.
                    Forget(height, p);
                    if (retry) retries.emplace_back(std::move(p.msg), p.owner);
                }
                parked_hashes.erase(height);
                it = parked.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    // Handed over outside the lock: the hand-over may run admission, which
    // can park again.
    for (const auto& [msg, owner] : retries) Retry(msg, owner);
}

void FailedTransactionCache::Retry(const TxMsgReq& msg, uint64_t owner)
{
    RetryFn hook;
    {
        std::shared_lock<std::shared_mutex> lock(parked_mutex);
        // Copied under the lock and called after it is released, so a hook may call back into the
        // cache.
        hook = retry_hook;
    }
    if (hook)
    {
        hook(msg, owner);
        return;
    }
    // The task captures the message by value, as Check's `retries` may be gone by the time it
    // runs.
    MagicSingleton<taskPool>::GetInstance()->commit_tx_task([msg, owner] { RetryParkedTx(msg, owner); });
}

std::map<uint64_t, size_t> FailedTransactionCache::counts()
{
    std::shared_lock<std::shared_mutex> lock(parked_mutex);
    std::map<uint64_t, size_t> out;
    for (const auto& [height, list] : parked) out[height] = list.size();
    return out;
}

uint64_t FailedTransactionCache::bytes()
{
    std::shared_lock<std::shared_mutex> lock(parked_mutex);
    return parked_bytes;
}

uint64_t FailedTransactionCache::bytes(uint64_t owner)
{
    std::shared_lock<std::shared_mutex> lock(parked_mutex);
    auto it = by_owner.find(owner);
    return it == by_owner.end() ? 0 : it->second.bytes;
}

// Evicts nothing by itself: lower limits take effect when a later Add needs room.
void FailedTransactionCache::SetLimitsForTest(size_t perHeight, size_t total, uint64_t bytes)
{
    std::unique_lock<std::shared_mutex> lock(parked_mutex);
    max_per_height = perHeight;
    max_parked = total;
    max_bytes = bytes;
}

void FailedTransactionCache::SetRetryForTest(RetryFn retry)
{
    std::unique_lock<std::shared_mutex> lock(parked_mutex);
    retry_hook = std::move(retry);
}

void RetryParkedTx(const TxMsgReq& msg, uint64_t owner)
{
    CTransaction tx;
    // Works on a copy of the message, so `msg` is still whole if it has to be parked again below.
    int ret = DoHandleTx(std::make_shared<TxMsgReq>(msg), tx, owner);
    // A sender's parked calls come back together, but its address runs one
    // contract at a time: a call that found the slot taken waits for the
    // next round under the same owner instead of being lost.
    if (ret == -8 && MagicSingleton<FailedTransactionCache>::GetInstance()->Add(msg.txmsginfo().height(), msg, owner) == 0)
        ret = 0;
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    if (ret != 0)
        DEBUGLOG("TTT tx verify <fail!!!> txhash:{}, ret:{}", tx.hash(), ret);
    else
        DEBUGLOG("TTT tx verify <success> txhash:{}", tx.hash());
}
