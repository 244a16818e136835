// Intake of the block pool and its 100 ms pass.
#include "ca/blocks/block_pool.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <unordered_set>

#include "ca/blocks/block_build.h"
#include "ca/blocks/block_http_callback.h"
#include "ca/blocks/block_storage.h"
#include "ca/rules/chain_reports.h"
#include "ca/rules/chain_rules.h"
#include "ca/flow/pending_pool.h"
#include "ca/flow/tx_conflicts.h"
#include "ca/rules/clock.h"
#include "ca/flow/tx_flow.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_announce.h"
#include "net/net_block_broadcast.h"
#include "utils/accounts/base58.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {
constexpr uint64_t kSecond = 1000000ULL;
constexpr uint64_t kRollbackMinAge = 60 * kSecond;
constexpr uint64_t kHashPendingLife = 60 * kSecond;
constexpr uint64_t kBroadcastStatusLife = 60 * kSecond;
// A broadcast block timed further ahead of this node's clock than a block
// may wait here is not taken now (a block timed ahead by less waits for its
// time in the pool).
constexpr uint64_t kMaxAheadTaken = kHashPendingLife;
static_assert(BlockHelper::kMaxBroadcastAge == kBroadcastStatusLife);
constexpr uint64_t kPendingKeepHeights = 20;
constexpr uint64_t kFetchPrevMaxAbove = 3;
// A save's "not now": the block was kept to be checked again later.
constexpr int kNotNowCode = -13;
// A save's output missing at the write: fetched, and the block tried again.
constexpr int kMissingAtWriteCode = -14;

// SyncBlock::SetFastSync, once the chain service registered it.
std::mutex fast_sync_hook_mutex;
BlockHelper::FastSyncRequest fast_sync_hook;

std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }

// Files value under the block's hash unless the hash is there already or
// the map would exceed its count or its bytes (held, counted by the block's
// serialized size).
template <typename Map, typename Value>
void KeepBounded(Map& map, size_t& held, size_t max_count, size_t max_bytes, const CBlock& block, Value&& value,
                 const char* name)
{
    if (map.count(block.hash()) != 0) return;
    const size_t bytes = block.ByteSizeLong();
    if (map.size() >= max_count || held + bytes > max_bytes)
    {
        ERRORLOG("{} full, block {} not kept", name, Short(block.hash()));
        return;
    }
    map.emplace(block.hash(), std::forward<Value>(value));
    held += bytes;
}

// Takes a block's bytes off a map's total; never below zero, so an entry
// the tally did not see leaves it at worst too low until the map empties.
void Release(size_t& held, const CBlock& block) { held -= std::min(held, block.ByteSizeLong()); }

void MarkPoolStart(const CBlock& block)
{
    MagicSingleton<ZAVbenchmark>::GetInstance()->AddBlockPoolSaveMapStart(block.hash());
}

// A handler thread tells the broadcast side a block is stored without the
// pool's lock, which every rollback holds. Without this lock a rollback
// could remove the block and report it gone between the handler's read and
// its release, and the release would then keep the removed block's proof
// as that of a stored block (high above a lowered top, where it would keep
// the proofs of the blocks stored next out of that table). The read and
// the release take it, and so does a rollback's report of a removed block;
// the pool's own releases hold the pool's lock and need none of it.
std::mutex stored_release_mutex;

// Releases what the broadcast side holds for the block while the store holds
// it: whether it did. One key look-up; the bytes are not compared, as what
// goes on for a stored block is the block as stored.
bool ReleaseIfStored(const CBlock& block)
{
    std::lock_guard<std::mutex> lock(stored_release_mutex);
    unsigned int height = 0;
    if (DBReader().GetBlockHeightByBlockHash(block.hash(), height) != DB_SUCCESS) return false;
    net_com::release_block_relay(block.hash());
    return true;
}
}  // namespace

int BlockHelper::VerifyBlockOrigin(const CBlock& block)
{
    // The signer count first: a block carrying thousands of signatures is
    // refused before any of them is verified. Then hash and signatures
    // from one serialization of the block.
    if (ca_algorithm::VerifyPreSaveBlock(block) < 0)
    {
        ERRORLOG("Verify PreSave Block fail!");
        return -9;
    }
    if (const int ret = ca_algorithm::VerifyBlockHashAndSigns(block); ret != 0)
    {
        ERRORLOG("block {} {}", Short(block.hash()),
                 ret == -3 ? "hash does not recompute" : "carries a signature that does not verify");
        return -9;
    }
    return VerifyBlockSigners(block);
}

int BlockHelper::VerifyBlockSigners(const CBlock& block)
{
    if (ca_algorithm::VerifyPreSaveBlock(block) < 0)
    {
        ERRORLOG("Verify PreSave Block fail!");
        return -9;
    }
    // The packager signs first; the others are flow signers of the block.
    // A block's transactions share a few flow signers: each key is turned
    // into its address once.
    const std::string packager = GetBase58Addr(block.sign(0).pub());
    std::unordered_set<std::string> flow_keys;
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        if (tx.identity() != packager)
        {
            ERRORLOG("block {} signer 0 {} is not the packager {} of tx {}", Short(block.hash()), packager,
                     tx.identity(), Short(tx.hash(), 10));
            return -9;
        }
        for (const CSign& sign : tx.verifysign()) flow_keys.insert(sign.pub());
    }
    std::set<std::string> flow_signers;
    for (const std::string& key : flow_keys) flow_signers.insert(GetBase58Addr(key));
    for (int i = 1; i < block.sign_size(); ++i)
    {
        const std::string signer = GetBase58Addr(block.sign(i).pub());
        if (flow_signers.count(signer) == 0)
        {
            ERRORLOG("block {} signer {} is no flow signer of the block", Short(block.hash()), signer);
            return -9;
        }
    }
    return 0;
}

int BlockHelper::VerifyBlockStanding(const CBlock& block)
{
    if (VerifyBlockSigners(block) != 0) return -9;
    if (const int ret = ca_algorithm::VerifyBlockFlowSigners(block); ret != 0)
    {
        ERRORLOG("block {} at height {} names flow signers that are no qualified nodes here ({})", block.hash(),
                 block.height(), ret);
        return -9;
    }
    return 0;
}

int BlockHelper::VerifyIntakeStanding(const CBlock& block)
{
    if (VerifyBlockStanding(block) == 0) return 0;
    if (VerifyBlockSigners(block) != 0) return -9;
    // A signer's standing read now may have been changed by a stored block
    // after this one in the order: checked in its place, the block may
    // pass, so it must be taken to settle there, not dropped here. When
    // this node cannot tell which blocks after it change what, the block is
    // taken: its settlement then waits, as it would for any read it could
    // not make, rather than this node refusing what another keeps.
    const std::optional<std::set<std::string>> changed = StandingChangedAfter(block);
    if (!changed)
    {
        DEBUGLOG("block {} at height {}: the blocks after it cannot be read now; taken to settle",
                 Short(block.hash()), block.height());
        return 0;
    }
    if (changed->empty() || ca_algorithm::VerifyBlockFlowSigners(block, *changed) != 0) return -9;
    DEBUGLOG("block {} at height {}: a signer's standing was changed by a block after it; taken to settle",
             Short(block.hash()), block.height());
    return 0;
}

std::string BlockHelper::SenderOf(const CBlock& block)
{
    std::lock_guard<std::mutex> lock(status_mutex);
    const std::string sender = status_shares.SenderOf(block.hash());
    if (!sender.empty()) return sender;
    const auto kept = expired_senders.find(block.hash());
    return kept == expired_senders.end() ? std::string() : kept->second;
}

void BlockHelper::MarkHeldByMost(const std::string& hash)
{
    std::lock_guard<std::mutex> lock(held_by_most_mutex);
    if (held_by_most_.size() >= kMostHeldByMost) held_by_most_.pop_front();
    held_by_most_.emplace_back(hash, ca_clock::Now());
}

bool BlockHelper::HeldByMost(const std::string& hash)
{
    const uint64_t now = ca_clock::Now();
    std::lock_guard<std::mutex> lock(held_by_most_mutex);
    return std::any_of(held_by_most_.begin(), held_by_most_.end(), [&](const auto& entry) {
        return entry.first == hash && entry.second <= now && now - entry.second <= kHeldByMostLife;
    });
}

bool BlockHelper::TimelyForBroadcast(const CBlock& block, uint64_t now)
{
    return block.time() <= now + kMaxAheadTaken && block.time() + kMaxBroadcastAge >= now;
}

bool BlockHelper::Oversized(const CBlock& block)
{
    if (block.ByteSizeLong() <= ca_algorithm::kMaxBlockSize) return false;
    ERRORLOG("block {} of {} bytes is larger than a block may be", Short(block.hash()), block.ByteSizeLong());
    return true;
}

void BlockHelper::WaitForMissing(const CBlock& block)
{
    if (hash_pending_blocks.count(block.hash()) != 0) return;
    const std::string sender = SenderOf(block);
    if (!hash_pending_shares.HasRoom(sender))
    {
        ERRORLOG("hash_pending_blocks: {} holds its share, block {} not kept", sender, Short(block.hash()));
        return;
    }
    const size_t bytes = block.ByteSizeLong();
    while (hash_pending_blocks.size() >= kMaxHashPendingBlocks || hash_pending_bytes + bytes > kMaxHashPendingBytes)
    {
        // Full: the address holding the most gives way, never one that
        // holds less than this block's sender.
        const std::string out = hash_pending_shares.Displaceable(sender);
        if (out.empty())
        {
            ERRORLOG("hash_pending_blocks full, block {} not kept", Short(block.hash()));
            return;
        }
        hash_pending_shares.Remove(out);
        auto found = hash_pending_blocks.find(out);
        if (found == hash_pending_blocks.end()) continue;
        DEBUGLOG("hash_pending_blocks full: {} gives way to {}", Short(out), Short(block.hash()));
        Release(hash_pending_bytes, found->second.second);
        hash_pending_blocks.erase(found);
    }
    hash_pending_blocks.emplace(block.hash(), std::make_pair(ca_clock::Now(), block));
    hash_pending_bytes += bytes;
    hash_pending_shares.Add(block.hash(), sender);
}

bool BlockHelper::KeepWaiting(const CBlock& block, const std::string& sender)
{
    const uint64_t height = static_cast<uint64_t>(block.height());
    if (pending_tally.height_of.count(block.hash()) != 0) return false;
    const size_t bytes = block.ByteSizeLong();
    const size_t sender_bytes = pending_tally.bytes.count(sender) != 0 ? pending_tally.bytes.at(sender) : 0;
    auto shares = pending_tally.at_height.find(height);
    if (!pending_shares.HasRoom(sender) ||
        (shares != pending_tally.at_height.end() && !shares->second.HasRoom(sender)) ||
        (!sender.empty() && sender_bytes + bytes > kMaxPendingBytesPerSender))
    {
        ERRORLOG("blocks waiting for their parent at height {}: {} holds its share, block {} not kept", height,
                 sender, Short(block.hash()));
        return false;
    }
    // Every height taken: the address holding the most entries gives up its
    // newest entry that is alone at its height, so a height comes free;
    // never for a sender holding about as much.
    if (pending_blocks.count(height) == 0 && pending_blocks.size() >= kMaxPendingHeights)
    {
        const std::string largest = pending_shares.Largest(sender);
        std::string out;
        if (!largest.empty())
        {
            const auto& keys = pending_shares.KeysOf(largest);
            for (auto key = keys.rbegin(); key != keys.rend() && out.empty(); ++key)
            {
                const auto at = pending_tally.height_of.find(*key);
                if (at == pending_tally.height_of.end()) continue;
                const auto entry = pending_blocks.find(at->second);
                if (entry != pending_blocks.end() && entry->second.size() == 1) out = *key;
            }
        }
        if (out.empty())
        {
            ERRORLOG("pending_blocks holds {} heights, block {} not kept", pending_blocks.size(), Short(block.hash()));
            return false;
        }
        DEBUGLOG("pending_blocks holds every height: {} gives way to {}", Short(out), Short(block.hash()));
        DropWaiting(out);
        shares = pending_tally.at_height.find(height);
    }
    // A full height: the address holding the most of it gives way, never
    // one holding about as little as this block's sender.
    while (shares != pending_tally.at_height.end() && pending_blocks.count(height) != 0 &&
           pending_blocks.at(height).size() >= kMaxPendingPerHeight)
    {
        const std::string largest = shares->second.Largest(sender);
        const std::string out = largest.empty() ? std::string() : shares->second.NewestOf(largest);
        if (out.empty())
        {
            ERRORLOG("pending_blocks full at height {}, block {} not kept", height, Short(block.hash()));
            return false;
        }
        DEBUGLOG("pending_blocks full at height {}: {} gives way to {}", height, Short(out), Short(block.hash()));
        DropWaiting(out);
        shares = pending_tally.at_height.find(height);
    }
    // Full bytes: likewise the address holding the most bytes, provided it
    // holds more than the sender would with this block.
    while (pending_bytes + bytes > kMaxPendingBytes)
    {
        std::string largest;
        size_t most = 0;
        for (const auto& [who, held] : pending_tally.bytes)
        {
            if (who.empty() || held <= most) continue;
            largest = who;
            most = held;
        }
        const std::string out = largest.empty() || (!sender.empty() && most <= sender_bytes + bytes)
                                    ? std::string()
                                    : pending_shares.NewestOf(largest);
        if (out.empty())
        {
            ERRORLOG("pending_blocks full, block {} not kept", Short(block.hash()));
            return false;
        }
        DEBUGLOG("pending_blocks full: {} gives way to {}", Short(out), Short(block.hash()));
        DropWaiting(out);
    }
    pending_blocks[height].emplace(block.prevhash(), block);
    pending_bytes += bytes;
    pending_shares.Add(block.hash(), sender);
    pending_tally.at_height.try_emplace(height, kMaxPendingPerHeightPerSender).first->second.Add(block.hash(), sender);
    pending_tally.bytes[sender] += bytes;
    pending_tally.height_of.emplace(block.hash(), height);
    return true;
}

void BlockHelper::DropWaiting(const std::string& hash)
{
    const auto where = pending_tally.height_of.find(hash);
    if (where == pending_tally.height_of.end())
    {
        pending_shares.Remove(hash);
        return;
    }
    const uint64_t height = where->second;
    pending_tally.height_of.erase(where);
    const std::string sender = pending_shares.SenderOf(hash);
    pending_shares.Remove(hash);
    if (auto shares = pending_tally.at_height.find(height); shares != pending_tally.at_height.end())
    {
        shares->second.Remove(hash);
    }
    auto entry = pending_blocks.find(height);
    if (entry == pending_blocks.end()) return;
    for (auto it = entry->second.begin(); it != entry->second.end(); ++it)
    {
        if (it->second.hash() != hash) continue;
        const size_t bytes = it->second.ByteSizeLong();
        Release(pending_bytes, it->second);
        auto held = pending_tally.bytes.find(sender);
        if (held != pending_tally.bytes.end())
        {
            held->second -= std::min(held->second, bytes);
            if (held->second == 0) pending_tally.bytes.erase(held);
        }
        entry->second.erase(it);
        break;
    }
    if (entry->second.empty())
    {
        pending_blocks.erase(entry);
        pending_tally.at_height.erase(height);
    }
}

void BlockHelper::SettleWaiting(const CBlock& block)
{
    const auto where = pending_tally.height_of.find(block.hash());
    if (where == pending_tally.height_of.end()) return;
    const std::string sender = pending_shares.SenderOf(block.hash());
    if (sender.empty()) return;
    const uint64_t height = where->second;
    const size_t bytes = block.ByteSizeLong();
    pending_shares.Remove(block.hash());
    pending_shares.Add(block.hash(), {});
    if (auto shares = pending_tally.at_height.find(height); shares != pending_tally.at_height.end())
    {
        shares->second.Remove(block.hash());
        shares->second.Add(block.hash(), {});
    }
    auto held = pending_tally.bytes.find(sender);
    if (held != pending_tally.bytes.end())
    {
        held->second -= std::min(held->second, bytes);
        if (held->second == 0) pending_tally.bytes.erase(held);
    }
    pending_tally.bytes[std::string()] += bytes;
}

void BlockHelper::DropPending(const std::string& hash)
{
    auto found = hash_pending_blocks.find(hash);
    if (found == hash_pending_blocks.end()) return;
    Release(hash_pending_bytes, found->second.second);
    hash_pending_blocks.erase(found);
    hash_pending_shares.Remove(hash);
}

void BlockHelper::AddBroadcastBlock(const CBlock& block, bool status, const std::string& sender)
{
    // Checked before any lock: a forged block must not occupy a queue, and
    // the signature checks are the costly part, so the cheap bounds of time
    // and height come first.
    if (Oversized(block)) return;
    const uint64_t now = ca_clock::Now();
    if (block.time() > now + kMaxAheadTaken)
    {
        ERRORLOG("broadcast block {} is timed ahead: {}, not taken now", Short(block.hash()), block.time());
        return;
    }
    if (block.time() + kMaxBroadcastAge < now)
    {
        ERRORLOG("broadcast block {} timed {} is too old to be taken by broadcast", Short(block.hash()),
                 block.time());
        return;
    }
    {
        uint64_t top = 0;
        const uint64_t height = static_cast<uint64_t>(block.height());
        if (DBReader().GetBlockTop(top) == DB_SUCCESS && height + kMaxBelowTop < top)
        {
            DEBUGLOG("block_height + 50 < node_height");
            return;
        }
    }
    // A copy of a block stored or recorded already costs a look-up and no
    // signature: the hash leaves out the signatures, so such a copy may
    // carry anyone's and takes no place. A stored block's copy only
    // releases its relay; a recorded one only sets the status it brings
    // (which the copy's envelope names, signed by no one either way).
    // Only a hash that recomputes names a stored or recorded block (one
    // hash, no signature).
    if (ca_algorithm::CalcBlockHash(block) != block.hash()) return;
    if (ReleaseIfStored(block)) return;
    {
        std::lock_guard<std::mutex> lock(status_mutex);
        auto found = broadcast_status.find(block.hash());
        if (found != broadcast_status.end())
        {
            if (status) found->second.first = true;
            return;
        }
    }
    // No table takes a block before what the full check will ask of it
    // anyway and costs no signature: signers bound to its transactions and
    // qualified by this node's store. Then hash and signatures.
    if (VerifyIntakeStanding(block) != 0) return;
    DEBUGLOG("block pool checks the signatures of block {}", Short(block.hash()));
    if (VerifyBlockOrigin(block) != 0) return;
    // Stored meanwhile, so checked: its relay need not wait for a save.
    ReleaseIfStored(block);

    std::lock_guard<std::mutex> broadcast_lock(broadcast_mutex);
    std::lock_guard<std::mutex> pool_lock(pool_mutex);
    {
        std::lock_guard<std::mutex> lock(status_mutex);
        auto found = broadcast_status.find(block.hash());
        if (found != broadcast_status.end())
        {
            DEBUGLOG("+++Duplicate Block hash:{}, status:{}", Short(block.hash()), status);
            if (status) found->second = {true, block.time()};
            return;
        }
    }
    if (DoubleSpend_blocks.count(block.hash()) != 0)
    {
        DEBUGLOG("DoubleSpend_blocks block_hash:{}", Short(block.hash()));
        return;
    }
    DEBUGLOG("Duplicate Block hash:{}, status:{}", Short(block.hash()), status);
    {
        std::lock_guard<std::mutex> lock(status_mutex);
        if (!status_shares.HasRoom(sender))
        {
            ERRORLOG("broadcast_status: {} holds its share, block {} not taken", sender, Short(block.hash()));
            return;
        }
        if (broadcast_status.size() >= kMaxBroadcastStatus)
        {
            const std::string out = status_shares.Displaceable(sender);
            if (out.empty() || broadcast_status.erase(out) == 0)
            {
                ERRORLOG("broadcast_status full, block {} not taken", Short(block.hash()));
                return;
            }
            status_shares.Remove(out);
        }
        broadcast_status[block.hash()] = {status, block.time()};
        status_shares.Add(block.hash(), sender);
    }

    // A queued rival is not erased here: the newcomer may yet fail its own
    // check. Both wait for the pass, which tries the winner first.
    DEBUGLOG("broadcast_blocks broadcast_blocks.size:{}", broadcast_blocks.size());
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        DEBUGLOG("Get self_node_height error");
        return;
    }
    const uint64_t height = static_cast<uint64_t>(block.height());
    std::string raw;
    if (reader.GetBlockByBlockHash(block.prevhash(), raw) != DB_SUCCESS)
    {
        if (height > top + kMaxHeightAboveTop) return;
        INFOLOG("pending_blocks height:{}, hash:{}, status:{}", height, Short(block.hash()), status);
        if (KeepWaiting(block, sender)) MarkPoolStart(block);
        uint64_t now_top = 0;
        if (reader.GetBlockTop(now_top) != DB_SUCCESS)
        {
            INFOLOG("GetBlockTop Error");
            now_top = 0;
        }
        if (height <= now_top + kFetchPrevMaxAbove)
        {
            DEBUGLOG("missing_blocks.insert height:{}, hash:{}, prevhash:{}, ", height, Short(block.hash()),
                     Short(block.prevhash()));
            AddMissingHash(block.prevhash(), ca_clock::Now(), false, sender);
        }
        return;
    }
    INFOLOG("broadcast_blocks height:{}, hash:{}, status:{}", height, Short(block.hash()), status);
    if (height <= top + kMaxHeightAboveTop)
    {
        MarkPoolStart(block);
        broadcast_blocks.insert(block);
    }
}

void BlockHelper::AddSyncBlock(const BlockCacheMap& blocks, global::ca::SaveType type)
{
    std::lock_guard<std::mutex> lock(pool_mutex);
    DEBUGLOG("AddSyncBlock sync_block_data.size(): {}", blocks.size());
    for (const auto& [height, set] : blocks)
    {
        for (const CBlock& block : set)
        {
            if (Oversized(block)) continue;
            MarkPoolStart(block);
            sync_blocks.emplace(block, type);
        }
    }
}

void BlockHelper::AddFastSyncBlock(const BlockCacheMap& blocks, global::ca::SaveType type)
{
    std::lock_guard<std::mutex> lock(pool_mutex);
    for (const auto& [height, set] : blocks)
    {
        for (const CBlock& block : set)
        {
            if (Oversized(block)) continue;
            MarkPoolStart(block);
            fast_sync_blocks.emplace(block, type);
        }
    }
}

void BlockHelper::AddRollbackBlock(const BlockCacheMap& blocks)
{
    std::lock_guard<std::mutex> lock(pool_mutex);
    rollback_blocks = blocks;
}

void BlockHelper::AddMissingBlock(const CBlock& block)
{
    if (Oversized(block)) return;
    std::lock_guard<std::mutex> lock(pool_mutex);
    MarkPoolStart(block);
    utxo_missing_blocks.push_back(block);
}

void BlockHelper::stopSaveBlock() { sync_save_enabled = false; }

void BlockHelper::Process()
{
    // The relays and forwards of blocks the last pass stored, and the
    // winners of conflicts it met, go out here, where no lock of the pool
    // is held: reading and framing a block of up to 1 MB holds up no save.
    net_com::send_released_blocks();
    if (processing_.exchange(true))
    {
        DEBUGLOG("BlockPoll::Process is processing_");
        return;
    }
    std::lock_guard<std::mutex> lock(pool_mutex);

    uint64_t top = 0;
    if (DBReader().GetBlockTop(top) != DB_SUCCESS)
    {
        processing_ = false;
        return;
    }
    const uint64_t now = ca_clock::Now();

    // Runs at every end of the pass once the top was read.
    auto clean_up = [&] {
        processing_ = false;
        uint64_t new_top = 0;
        if (DBReader().GetBlockTop(new_top) != DB_SUCCESS) new_top = 0;
        if (new_top != top)
        {
            net_send_node_height_changed();
            DEBUGLOG("NotifyNodeHeightChange update ok.");
        }
        fast_sync_blocks.clear();
        for (auto it = pending_blocks.begin(); it != pending_blocks.end();)
        {
            if (it->first + kPendingKeepHeights <= new_top)
            {
                DEBUGLOG("pending_blocks.erase height:{}", it->first);
                std::vector<std::string> hashes;
                for (const auto& waiting : it->second) hashes.push_back(waiting.second.hash());
                ++it;
                for (const std::string& hash : hashes) DropWaiting(hash);
            }
            else
            {
                ++it;
            }
        }
        if (pending_blocks.empty())
        {
            pending_bytes = 0;
            pending_shares.Clear();
            pending_tally.Clear();
        }
        if (hash_pending_blocks.empty())
        {
            hash_pending_bytes = 0;
            hash_pending_shares.Clear();
        }
        rollback_blocks.clear();
        sync_blocks.clear();
        broadcast_blocks.clear();
        // A lost block that fell this far below the top is out of reach of
        // any block that could come before it: forgotten.
        for (auto it = DoubleSpend_blocks.begin(); it != DoubleSpend_blocks.end();)
        {
            if (static_cast<uint64_t>(it->second.height()) + kLostBelowTop < new_top)
            {
                DEBUGLOG("AAAC DoubleSpend_blocks deleteBlockHash:{}", Short(it->first));
                ForgetDoubleSpend(it++);
            }
            else
            {
                ++it;
            }
        }
        if (DoubleSpend_blocks.empty())
        {
            double_spend_bytes = 0;
            lost_txs.clear();
            double_spend_shares.Clear();
        }
        std::lock_guard<std::mutex> status_lock(status_mutex);
        const auto still_held = [&](const std::string& hash) {
            return pending_tally.height_of.count(hash) != 0 || hash_pending_blocks.count(hash) != 0 ||
                   DoubleSpend_blocks.count(hash) != 0;
        };
        for (auto it = expired_senders.begin(); it != expired_senders.end();)
        {
            if (still_held(it->first))
                ++it;
            else
                it = expired_senders.erase(it);
        }
        for (auto it = broadcast_status.begin(); it != broadcast_status.end();)
        {
            if (it->second.second + kBroadcastStatusLife <= now)
            {
                // A block that still waits stays charged to its sender.
                const std::string sender = status_shares.SenderOf(it->first);
                if (!sender.empty() && still_held(it->first)) expired_senders[it->first] = sender;
                status_shares.Remove(it->first);
                it = broadcast_status.erase(it);
            }
            else
                ++it;
        }
    };

    // The blocks of a settlement a kill cut short are settled again first,
    // in the order: the store then holds every one of them, or what
    // displaces them. One this node cannot decide now stays in the journal.
    if (!journal_backlog_.empty())
    {
        const std::vector<CBlock> journaled = journal_backlog_;
        std::vector<CBlock> undecided;
        for (const CBlock& block : journaled)
        {
            journal_backlog_.erase(std::remove_if(journal_backlog_.begin(), journal_backlog_.end(),
                                                  [&](const CBlock& b) { return b.hash() == block.hash(); }),
                                   journal_backlog_.end());
            const int ret = SaveBlock(block, global::ca::SaveType::SyncNormal, global::ca::BlockObtainMean::Normal);
            if (ret == -13) undecided.push_back(block);
        }
        journal_backlog_ = std::move(undecided);
        ClearJournal();
    }

    // Only blocks older than 60 s are rolled back: a younger one may still
    // be spreading through the network.
    for (auto it = rollback_blocks.begin(); it != rollback_blocks.end();)
    {
        auto& set = it->second;
        for (auto b = set.begin(); b != set.end();)
        {
            if (b->time() + kRollbackMinAge >= now)
            {
                DEBUGLOG("RollBackBlock No timeout blockHash:{}", Short(b->hash()));
                b = set.erase(b);
            }
            else
            {
                ++b;
            }
        }
        if (set.empty())
        {
            DEBUGLOG("rollback_blocks[*{}*].empty()", it->first);
            it = rollback_blocks.erase(it);
        }
        else
        {
            ++it;
        }
    }
    if (RollbackBlocks() != 0)
    {
        clean_up();
        return;
    }

    uint64_t chain_height = 0;
    if (!obtain_chain_height(chain_height))
    {
        // A node without peers meets this on every pass, ten times a
        // second: said at most once a minute, with the passes since.
        static std::atomic<int64_t> said_at{INT64_MIN};
        static std::atomic<uint64_t> unsaid{0};
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        int64_t last = said_at.load();
        if ((last == INT64_MIN || now - last >= 60) && said_at.compare_exchange_strong(last, now))
        {
            const uint64_t passes = unsaid.exchange(0);
            if (passes == 0) ERRORLOG("fail to get chain height");
            else ERRORLOG("fail to get chain height ({} more times in the last minute)", passes);
        }
        else
        {
            ++unsaid;
        }
        clean_up();
        return;
    }

    for (const auto& [block, type] : fast_sync_blocks)
    {
        const uint64_t height = static_cast<uint64_t>(block.height());
        const auto mean =
            height + 1 == top ? global::ca::BlockObtainMean::ByPreHash : global::ca::BlockObtainMean::Normal;
        DEBUGLOG("fast_sync_blocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(block.hash()), height,
                 Short(block.prevhash()));
        const int ret = SaveBlock(block, type, mean);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DEBUGLOG("fast_sync save block height: {}\tblock hash: {}\tresult: {}", height, Short(block.hash()), ret);
        if (ret == -2)
        {
            DEBUGLOG("next run fast sync, sync height: {}", height - 1);
            RequestFastSync(height - 1);
            clean_up();
            return;
        }
        if (ret != 0) break;
    }

    for (const CBlock& block : utxo_missing_blocks)
    {
        DEBUGLOG("utxo_missing_blocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(block.hash()),
                 block.height(), Short(block.prevhash()));
        SaveBlock(block, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::ByUtxo);
    }
    utxo_missing_blocks.clear();

    for (const auto& [block, type] : sync_blocks)
    {
        if (!sync_save_enabled)
        {
            clean_up();
            return;
        }
        DEBUGLOG("chain height: {}, height: {}, sync type: {}", chain_height, block.height(), static_cast<int>(type));
        DEBUGLOG("sync_blocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(block.hash()), block.height(),
                 Short(block.prevhash()));
        // Each block is settled on its own: one lost or lacking something
        // holds back none of the others (a child of one that failed waits
        // for it, and a sibling stands on its own).
        SaveBlock(block, type, global::ca::BlockObtainMean::Normal);
    }

    // Conflicting blocks all wait here and are tried in the order: each
    // settles with those saved before it.
    std::vector<const CBlock*> queued;
    queued.reserve(broadcast_blocks.size());
    for (const CBlock& block : broadcast_blocks) queued.push_back(&block);
    for (const CBlock* queued_block : queued)
    {
        const CBlock& block = *queued_block;
        std::string raw;
        if (DBReader().GetBlockByBlockHash(block.hash(), raw) == DB_SUCCESS)
        {
            INFOLOG("block {} already saved", Short(block.hash()));
            continue;
        }
        DEBUGLOG("broadcast_blocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(block.hash()), block.height(),
                 Short(block.prevhash()));
        SaveBlock(block, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::Normal);
    }

    // Saves below may add entries (a failed retry keeps its own); iterate a
    // copy of the keys and look each up again. Lower heights first, as the
    // broadcast queue goes, so that a block tried again with the loser it
    // sat on meets it saved.
    std::vector<std::pair<CBlock, std::string>> order;
    for (const auto& [hash, entry] : hash_pending_blocks)
    {
        CBlock head;
        head.set_height(entry.second.height());
        head.set_time(entry.second.time());
        head.set_hash(hash);
        order.emplace_back(std::move(head), hash);
    }
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return BlockSettleOrder()(a.first, b.first); });
    std::vector<std::string> keys;
    for (auto& entry : order) keys.push_back(std::move(entry.second));
    for (const std::string& key : keys)
    {
        auto it = hash_pending_blocks.find(key);
        if (it == hash_pending_blocks.end()) continue;
        const CBlock block = it->second.second;
        const uint64_t age = ca_clock::Now() - it->second.first;
        if (age > kHashPendingLife)
        {
            DEBUGLOG("hash_pending_blocks.erase timeout block height:{}, hash:{}", block.height(),
                     Short(block.hash()));
            DropPending(key);
            continue;
        }
        DEBUGLOG("hash_pending_blocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(block.hash()),
                 block.height(), Short(block.prevhash()));
        // Decided: saved, lost in the order (remembered, and queued again
        // only when what refused it changes), not genuine or refused.
        const int ret = SaveBlock(block, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::ByUtxo);
        if (ret == 0 || ret == -3 || ret == -9 || ret == -12)
        {
            DEBUGLOG("hash_pending_blocks Add <{}> block height:{}, hash:{}", ret == 0 ? "success" : "lost",
                     block.height(), Short(block.hash()));
            // At once: a later save of this pass may queue it again.
            DropPending(key);
        }
        else
        {
            DEBUGLOG("hash_pending_blocks Add <fail> block height:{}, hash:{}", block.height(), Short(block.hash()));
        }
    }

    clean_up();
}

void StartBlockPoolTimers()
{
    MagicSingleton<BlockHelper>::GetInstance()->LoadJournal();
    global::ca::blockpool_timer.AsyncLoop(100, [] { MagicSingleton<BlockHelper>::GetInstance()->Process(); });
    global::ca::seekblock_timer.AsyncLoop(3000,
                                          [] { MagicSingleton<BlockHelper>::GetInstance()->SeekBlockThread(); });
    // One pass now, so that blocks missing at start are asked for at once.
    MagicSingleton<BlockHelper>::GetInstance()->SeekBlockThread();
}

void RegisterBlockPipeline()
{
    ca_algorithm::ChainReports reports;
    reports.missingUtxo = [](const std::string& utxoHash) {
        MagicSingleton<BlockHelper>::GetInstance()->PushMissUTXO(utxoHash);
    };
    reports.missingPrevBlock = [] { MagicSingleton<BlockHelper>::GetInstance()->SetMissingPrehash(); };
    reports.rolledBack = [](const CBlock& block, bool completed) {
        {
            std::lock_guard<std::mutex> lock(stored_release_mutex);
            net_com::block_rolled_back(block.hash());
        }
        // The block browser hears only of rollbacks that completed.
        if (!completed) return;
        auto callback = MagicSingleton<CBlockHttpCallback>::GetInstance();
        if (callback->IsRunning()) callback->RollbackBlock(block);
    };
    ca_algorithm::RegisterChainReports(std::move(reports));
    RegisterPoolBlockBuilder(
        [](std::vector<TransactionEntity>& txs, BlockStatus* status) { return BuildBlock(txs, status); });
    RegisterPrehashSeek(
        [](uint64_t height) { MagicSingleton<BlockStroage>::GetInstance()->commit_seek_task(height); });
}

void StopBlockPoolTimers()
{
    global::ca::blockpool_timer.Cancel();
    global::ca::seekblock_timer.Cancel();
    MagicSingleton<BlockHelper>::GetInstance()->stopSaveBlock();
}

void BlockHelper::SetFastSyncHook(FastSyncRequest hook)
{
    std::lock_guard<std::mutex> lock(fast_sync_hook_mutex);
    fast_sync_hook = std::move(hook);
}

void BlockHelper::RequestFastSync(uint64_t height)
{
    FastSyncRequest hook;
    {
        std::lock_guard<std::mutex> lock(fast_sync_hook_mutex);
        hook = fast_sync_hook;
    }
    if (hook)
        hook(height);
    else
        ERRORLOG("no fast sync registered: height {} stays unsettled", height);
}
