// Saving one block from the pool, settling double spends against stored
// blocks, the work after a save, and rollbacks.
#include <algorithm>
#include <iostream>
#include <limits>
#include <set>
#include <unordered_set>
#include <iterator>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_http_callback.h"
#include "ca/blocks/block_monitor.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/clock.h"
#include "ca/flow/pending_pool.h"
#include "ca/flow/tx_flow.h"
#include "ca/txbuild/tx_helper.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_block_broadcast.h"
#include "net/peer_node.h"
#include "utils/accounts/base58.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {
std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }
// Not now: a broadcast block timed ahead of this node's clock, or a block
// whose check this node could not decide; it is kept and tried again.
constexpr int kNotNow = -13;
// An output the full check found but the write did not: fetched, and the
// block tried again (not a loss).
constexpr int kMissingAtWrite = -14;
// A node's standing (its stake and what is invested in it) as a sibling
// key: read by every block it signs, withdrawn by its unstake or by a
// disinvest from it.
const std::string kStandingRead = ca_algorithm::kReadsKey + std::string("standing:");
const std::string kStandingWithdrawn = ca_algorithm::kChangesKey + std::string("standing:");
}  // namespace


bool BlockHelper::OutputsMissing()
{
    std::lock_guard<std::mutex> lock(utxo_mutex);
    return !missing_utxos.empty();
}

int BlockHelper::FetchWhatIsMissing(const CBlock& block, int no_prehash, int no_utxo, int other)
{
    if (missing_prehash)
    {
        ResetMissingPrehash();
        RequestFastSync(static_cast<uint64_t>(block.height()) - 1);
        return no_prehash;
    }
    if (OutputsMissing())
    {
        GetMissBlock();
        return no_utxo;
    }
    return other;
}

int BlockHelper::SaveBlock(const CBlock& block, global::ca::SaveType type, global::ca::BlockObtainMean mean)
{
    struct EndLog {
        const CBlock& block;
        bool broadcast;
        ~EndLog()
        {
            if (broadcast)
                DEBUGLOG("SAVETEST hash: {} , BlockHelper::SaveBlock end: {}", block.hash(), ca_clock::Now());
        }
    } end_log{block, type == global::ca::SaveType::Broadcast};

    {
        std::string raw;
        if (DBReader().GetBlockByBlockHash(block.hash(), raw) == DB_SUCCESS)
        {
            INFOLOG("BlockHelper block {} already in saved , skip", Short(block.hash()));
            return 0;
        }
    }

    Settlement settled;
    const int pre = PreSaveProcess(block, type, mean, settled);
    if (pre < 0) return pre;
    DEBUGLOG("PreSaveProcess doubleSpendCheck ret:{}", pre);

    int ret = 0;
    {
        DBReadWriter writer;
        ResetMissingPrehash();
        ret = ca_algorithm::SaveBlock(writer, block, type, mean);
        if (ret != 0)
        {
            ERRORLOG("save block ret:{}:{}:{}", ret, block.height(), block.hash());
            ret = FetchWhatIsMissing(block, -4, kMissingAtWrite, -6);
        }
        else if (writer.TransactionCommit() != DB_SUCCESS)
        {
            ERRORLOG("Transaction commit fail");
            ret = -7;
        }
    }
    if (ret != 0)
    {
        // Blocks were rolled back in this block's favour and it could not
        // be saved: they are put back (the writer above has let go of
        // what it held), and the block costs no second rollback.
        if (settled.rolled_back)
        {
            RestoreBlocks(settled.removed);
            RememberDoubleSpend(block);
            RememberRolledBackOnce(block);
            DropPending(block.hash());
        }
        return ret;
    }
    INFOLOG("save block ret:{}:{}:{}", 0, block.height(), block.hash());
    if (settled.rolled_back) RecordSettlement(block, settled);
    PostSaveProcess(block, type);
    return 0;
}

int BlockHelper::PreSaveProcess(const CBlock& block, global::ca::SaveType type, global::ca::BlockObtainMean mean)
{
    Settlement settled;
    const int ret = PreSaveProcess(block, type, mean, settled);
    // Called alone, the check keeps what it rolled back removed.
    if (ret == 0 && settled.rolled_back) RecordSettlement(block, settled);
    return ret;
}

int BlockHelper::PreSaveProcess(const CBlock& block, global::ca::SaveType type, global::ca::BlockObtainMean mean,
                                Settlement& settled)
{
    settled = {};
    // Whatever road a block came by, it is applied only after the full
    // check, and settled with its stored siblings by one rule.
    const bool broadcast = type == global::ca::SaveType::Broadcast;
    std::vector<CBlock> losers;
    if (!broadcast && VerifyBlockSigners(block) != 0) return -9;
    const int ret = broadcast ? SettleBroadcast(block, mean, losers) : SettleSiblings(block, false, {}, losers);
    if (ret != 0 || losers.empty()) return ret;
    return CheckAndRollBack(block, std::move(losers), settled, broadcast ? -12 : -3);
}

int BlockHelper::CheckResult(const CBlock& block, int ret, int no_prehash, int no_utxo, int other)
{
    if (ret == 0) return 0;
    ERRORLOG("verify block ret:{}:{}:{}", ret, block.height(), block.hash());
    if (ret == ca_algorithm::kBlockCannotDecideNow) return CannotDecideNow(block);
    // The block's hash or signatures are not genuine (MemVerifyBlock's -3
    // and -5): refused as the first filter refuses such a block.
    constexpr int kHashNotGenuine = -3 - 10000;
    constexpr int kSignNotGenuine = -5 - 10000;
    if (ret == kHashNotGenuine || ret == kSignNotGenuine)
    {
        ResetMissingPrehash();
        return -9;
    }
    return FetchWhatIsMissing(block, no_prehash, no_utxo, other);
}

int BlockHelper::CannotDecideNow(const CBlock& block)
{
    // Nothing is known against the block: it is neither refused nor
    // remembered as failed, only checked again at a later pass.
    ResetMissingPrehash();
    INFOLOG("block {} at height {} cannot be decided now; checked again later", Short(block.hash()), block.height());
    WaitForMissing(block);
    return kNotNow;
}

int BlockHelper::SettleBroadcast(const CBlock& block, global::ca::BlockObtainMean mean, std::vector<CBlock>& losers)
{
    uint64_t top = 0;
    if (DBReader().GetBlockTop(top) != DB_SUCCESS) return -1;
    // Timed ahead of this node's clock: not refused, only not saved yet. The
    // block waits and is tried again each pass until its time has come (or
    // it comes again another way), so nodes whose clocks differ a little
    // still end with the same blocks.
    if (block.time() > ca_clock::Now() + ca_clock::kMaxAhead)
    {
        DEBUGLOG("block {} timed {} is ahead of this node's clock: kept for later", Short(block.hash()),
                 block.time());
        WaitForMissing(block);
        return kNotNow;
    }
    const uint64_t height = static_cast<uint64_t>(block.height());
    if (mean == global::ca::BlockObtainMean::Normal && height + kMaxBelowTop < top)
    {
        DEBUGLOG("block_height + 50 < node_height");
        return -2;
    }
    // Hash and signatures are verified by the full check; here only that
    // the signers are bound to the transactions' packager and flow signers.
    if (VerifyBlockSigners(block) != 0) return -9;

    // An output spent already is a conflict only with a stored block that
    // spends it too; one this node has not seen is fetched while the block
    // waits.
    SiblingKeySet spent_keys;
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        std::string utxo;
        const int ret = ca_algorithm::DoubleSpendCheck(tx, false, &utxo);
        if (ret == 0) continue;
        std::string holder;
        const bool spent = ret == -3 || ret == -5 || ret == -7 ||
                           (ret == -8 && !utxo.empty() &&
                            DBReader().GetBlockHashByTransactionHash(utxo, holder) == DB_SUCCESS);
        if (spent)
        {
            for (std::string& key : EnforcedKeys(tx)) spent_keys.insert(std::move(key));
            continue;
        }
        if (ret == -8 && !utxo.empty())
        {
            DEBUGLOG("not found!! <utxo>: {}, ", utxo);
            AddMissingHash(utxo, ca_clock::Now(), true, SenderOf(block));
        }
        WaitForMissing(block);
        DEBUGLOG("DoubleSpendCheck fail!! block height:{}, hash:{}, ret: {}, ", block.height(), Short(block.hash()),
                 ret);
        return ret;
    }
    return SettleSiblings(block, true, std::move(spent_keys), losers);
}

int BlockHelper::SettleSiblings(const CBlock& block, bool broadcast, SiblingKeySet failing,
                                std::vector<CBlock>& losers)
{
    const int no_prehash = broadcast ? -10 : -1;
    const int no_utxo = broadcast ? -11 : -2;
    const int other = broadcast ? -12 : -3;
    // A block whose inputs are spent already cannot pass; else its full
    // check decides, and only the transactions it fails name the keys a
    // stored sibling may have taken from it. Keys the store does not
    // enforce (a contract two calls change) never settle anything.
    int ret = 0;
    const bool spent = !failing.empty();
    if (!spent)
    {
        BlockStatus status;
        ResetMissingPrehash();
        ret = ca_algorithm::VerifyBlock(block, true, false, true, &status);
        if (ret == ca_algorithm::kBlockCannotDecideNow) return CannotDecideNow(block);
        if (ret == -10 && !missing_prehash)
        {
            std::map<std::string, const CTransaction*> by_hash;
            for (const CTransaction& tx : block.txs()) by_hash.emplace(tx.hash(), &tx);
            for (const TxStatus& tx_status : status.txstatus())
            {
                const auto found = by_hash.find(tx_status.txhash());
                if (found == by_hash.end() || tx_status.status() == ca_algorithm::kTxCannotDecideNow) continue;
                for (std::string& key : EnforcedKeys(*found->second)) failing.insert(std::move(key));
            }
        }
    }
    // A block that fails for a reason no sibling gave it (neither a
    // transaction's key nor its signers' standing) settles nothing, nor
    // does one above every stored block.
    if (ret != 0 && failing.empty() && (missing_prehash || ca_algorithm::VerifyBlockFlowSigners(block) == 0))
        return CheckResult(block, ret, no_prehash, no_utxo, other);
    uint64_t top = 0;
    const DBStatus top_read = DBReader().GetBlockTop(top);
    if (top_read != DB_SUCCESS && top_read != DB_NOT_FOUND) return -6;
    // What the block changes that a stored sibling read (a node's stake,
    // investors or standing, a multi-signature address declared), and what
    // it reads that a stored sibling changed, settles with that sibling
    // whatever either verdict: saved the other way round, one of the two
    // would fail, so the rule between them must not depend on which came
    // first.
    SiblingKeySet keys;
    SiblingKeySet reads;
    if (top_read == DB_SUCCESS && static_cast<uint64_t>(block.height()) <= top)
    {
        keys = ChangedKeys(block);
        reads = ReadKeys(block);
    }
    if (keys.empty() && reads.empty() && failing.empty())
        return ret == 0 ? 0 : CheckResult(block, ret, no_prehash, no_utxo, other);
    keys.insert(failing.begin(), failing.end());

    std::vector<StoredRival> rivals;
    // A block that is not fresh displaces no rival, and a fresh one none
    // of another height: the first such rival decides, and the scan ends
    // there. A block sync fetched on the word of most of its peers near the
    // top counts as fresh; a broadcast one never does.
    const uint64_t now = ca_clock::Now();
    const bool held_by_most = !broadcast && top_read == DB_SUCCESS &&
                              static_cast<uint64_t>(block.height()) + kContestedReach >= top &&
                              HeldByMost(block.hash());
    const bool may_displace = held_by_most || Fresh(block, now);
    const int found = StoredRivals(block, keys, rivals, reads, [&](const StoredRival& rival) {
        return !may_displace || rival.block.height() != block.height();
    });
    // A store that cannot be read, or a settlement past its bound, tells
    // nothing against the block.
    if (found != 0) return CannotDecideNow(block);
    if (rivals.empty())
    {
        // A key a block below is known to hold: an output spent in the
        // store. A once-only key is not taken on trust: the block it needs
        // may not have come yet, and a node that got that block first keeps
        // this one.
        const auto held_below = [&](const std::string& key) {
            if (key.empty() || key.front() == '!') return false;
            return SpentInStore(key) == OutputState::kSpent;
        };
        if (ret != 0 && broadcast && !missing_prehash && !OutputsMissing() &&
            std::any_of(failing.begin(), failing.end(), held_below))
        {
            // Refused for an output a stored block below spent: tried again
            // should that block be rolled back, as a node that got them the
            // other way round would keep it.
            DEBUGLOG("block {} fails on a key a block below its height {} holds", Short(block.hash()),
                     block.height());
            RememberDoubleSpend(block, kLostToKeys);
            return -5;
        }
        if (ret != 0) return CheckResult(block, ret, no_prehash, no_utxo, other);
        if (spent)
        {
            DEBUGLOG("block {}: an output it spends is spent by no stored block of height {} or above",
                     Short(block.hash()), block.height());
            if (!broadcast) return other;
            // Lost to the block below that spends it: tried again should
            // that block be rolled back.
            DEBUGLOG("DoubleSpend_blocks.insert(block_hash):{}", Short(block.hash()));
            RememberDoubleSpend(block, kLostToKeys);
            return -5;
        }
        return 0;
    }
    ResetMissingPrehash();
    const auto lose_to = [&](const CBlock& rival) {
        DEBUGLOG("block {} loses a conflict to stored block {} at height {}", Short(block.hash()),
                 Short(rival.hash()), rival.height());
        if (rival.height() == block.height()) PushConflictWinner(rival);
        if (broadcast)
        {
            DEBUGLOG("DoubleSpend_blocks.insert(block_hash):{}", Short(block.hash()));
            RememberDoubleSpend(block, rival.hash());
            checkDoubleBlooming({doubleSpendType_oldBlockKept, rival}, block);
        }
        return broadcast ? -3 : other;
    };
    for (const StoredRival& rival : rivals)
    {
        if (!DisplacesRival(block, rival.block, now, held_by_most)) return lose_to(rival.block);
    }
    // Every output a failing transaction spends that the store holds spent
    // must be spent by one of the rivals; one spent below, or by a block
    // the block does not take the place of, would fail it again once they
    // were rolled back, so it loses now without touching the store.
    for (const std::string& key : failing)
    {
        const OutputState state = SpentInStore(key);
        if (state == OutputState::kUnreadable) return CannotDecideNow(block);
        if (state == OutputState::kHeld) continue;
        const bool held = std::any_of(rivals.begin(), rivals.end(),
                                      [&](const StoredRival& rival) { return rival.keys.count(key) != 0; });
        if (held) continue;
        DEBUGLOG("block {}: output {} is spent by no sibling it displaces", Short(block.hash()), key);
        if (!broadcast) return other;
        RememberDoubleSpend(block, kLostToKeys);
        return -3;
    }
    // So must every signer's standing the store denies: a signer that does
    // not stand once the displaced siblings' withdrawals are undone would
    // fail the block again after their rollback, so it loses now.
    std::set<std::string> withdrawn;
    for (const StoredRival& rival : rivals)
    {
        std::set<std::string> addrs = WithdrawnStanding(rival.block);
        withdrawn.insert(addrs.begin(), addrs.end());
    }
    if (ca_algorithm::VerifyBlockFlowSigners(block, withdrawn) != 0)
    {
        DEBUGLOG("block {}: a signer does not stand, whatever the siblings it displaces withdraw",
                 Short(block.hash()));
        if (!broadcast) return other;
        RememberDoubleSpend(block, kLostToKeys);
        return -3;
    }
    // Work built on a stored block stands: a rival whose rollback would take
    // a block that has a stored child keeps its place, however the two
    // settle by time and hash. Every rival is walked before any is removed.
    for (const StoredRival& rival : rivals)
    {
        std::vector<CBlock> dependents;
        if (ca_algorithm::DependentsOf(rival.block.hash(), dependents) != 0) return CannotDecideNow(block);
        if (!ca_algorithm::BuiltOnOneOf(dependents)) continue;
        DEBUGLOG("stored block {}, or a block that goes with it, has a stored child: it stays",
                 Short(rival.block.hash()));
        return lose_to(rival.block);
    }
    for (StoredRival& rival : rivals)
    {
        DEBUGLOG("block {} displaces stored block {}", Short(block.hash()), Short(rival.block.hash()));
        losers.push_back(std::move(rival.block));
    }
    PushConflictWinner(block);
    return 0;
}

BlockHelper::OutputState BlockHelper::SpentInStore(const std::string& key)
{
    // An output key is a 64-character hash, "_" and the address; the
    // virtual addresses keep stakes and investments by other records.
    constexpr size_t kHashSize = 64;
    if (key.size() <= kHashSize + 1 || key[kHashSize] != '_' || key.front() == '!' || key.front() == '#')
        return OutputState::kHeld;
    const std::string addr = key.substr(kHashSize + 1);
    if (addr.rfind("Virtual", 0) == 0) return OutputState::kHeld;
    std::string value;
    switch (DBReader().GetUtxoValueByUtxoHashs(key.substr(0, kHashSize), addr, value))
    {
    case DB_SUCCESS:
        return OutputState::kHeld;
    case DB_NOT_FOUND:
        return OutputState::kSpent;
    default:
        return OutputState::kUnreadable;
    }
}

std::vector<std::string> BlockHelper::EnforcedKeys(const CTransaction& tx)
{
    SiblingKeySet keys;
    AddTxSiblingKeys(tx, keys);
    std::vector<std::string> enforced;
    for (const std::string& key : keys)
    {
        if (key.rfind('#', 0) != 0) enforced.push_back(key);
    }
    return enforced;
}

BlockHelper::SiblingKeySet BlockHelper::ChangedKeys(const CBlock& block)
{
    SiblingKeySet changed;
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        const uint32_t type = tx.txtype();
        // A deploy fills its address, which a sibling's run may have read
        // as empty; its other keys are its run's, which the store's check
        // settles.
        if (type == global::ca::kTxTypeDeployContract)
        {
            const std::string made = ca_algorithm::DeployedContractAddr(tx);
            if (!made.empty()) changed.insert(ca_algorithm::kChangesKey + ("#" + made));
            continue;
        }
        const bool withdraws = type == global::ca::kTxTypeUnstake || type == global::ca::kTxTypeDisinvest;
        if (!withdraws && type != global::ca::kTxTypeDeclaration) continue;
        SiblingKeySet keys;
        AddTxSiblingKeys(tx, keys);
        for (const std::string& key : keys)
        {
            const bool declared = !withdraws && key.rfind("!declare:", 0) == 0;
            if (declared || (withdraws && key.rfind(ca_algorithm::kChangesKey, 0) == 0)) changed.insert(key);
        }
    }
    return changed;
}

std::set<std::string> BlockHelper::WithdrawnStanding(const CBlock& block)
{
    std::set<std::string> addrs;
    for (const std::string& key : ChangedKeys(block))
    {
        if (key.rfind(kStandingWithdrawn, 0) == 0) addrs.insert(key.substr(kStandingWithdrawn.size()));
    }
    return addrs;
}

BlockHelper::SiblingKeySet BlockHelper::ReadKeys(const CBlock& block)
{
    SiblingKeySet reads;
    for (const std::string& key : SiblingKeys(block))
    {
        if (key.rfind(ca_algorithm::kReadsKey, 0) == 0) reads.insert(key);
    }
    return reads;
}

BlockHelper::SiblingKeySet BlockHelper::SiblingKeys(const CBlock& block)
{
    SiblingKeySet keys;
    for (int i = 1; i < block.sign_size(); ++i) keys.insert(kStandingRead + GetBase58Addr(block.sign(i).pub()));
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) == 1) AddTxSiblingKeys(tx, keys);
    }
    return keys;
}

void BlockHelper::AddTxSiblingKeys(const CTransaction& tx, SiblingKeySet& keys)
{
    for (int i = ca_algorithm::IsNeedAgent(tx) ? 0 : 1; i < tx.verifysign_size(); ++i)
        keys.insert(kStandingRead + GetBase58Addr(tx.verifysign(i).pub()));
    const uint32_t type = tx.txtype();
    static const std::string changed_node = ca_algorithm::kChangesKey + std::string("node:");
    static const std::string changed_investors = ca_algorithm::kChangesKey + std::string("investors:");
    for (std::string& key : ca_algorithm::ConflictKeys(tx))
    {
        // An unstake changes its staker's node, a disinvest its node's
        // investors: either may end the node's standing.
        if (type == global::ca::kTxTypeUnstake && key.rfind(changed_node, 0) == 0)
            keys.insert(kStandingWithdrawn + key.substr(changed_node.size()));
        if (type == global::ca::kTxTypeDisinvest && key.rfind(changed_investors, 0) == 0)
            keys.insert(kStandingWithdrawn + key.substr(changed_investors.size()));
        keys.insert(std::move(key));
    }
}

bool BlockHelper::SiblingsConflict(const SiblingKeySet& keys, const SiblingKeySet& other)
{
    const SiblingKeySet& small = keys.size() <= other.size() ? keys : other;
    const SiblingKeySet& large = keys.size() <= other.size() ? other : keys;
    return std::any_of(small.begin(), small.end(),
                       [&](const std::string& key) { return ca_algorithm::HoldsPartner(large, key); });
}

int BlockHelper::StoredRivals(const CBlock& block, const SiblingKeySet& keys, std::vector<StoredRival>& rivals,
                              const SiblingKeySet& reads, const std::function<bool(const StoredRival&)>& last)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop fail!!!");
        return kSettleUnreadable;
    }
    // The hashes of every height are counted before any block is read or
    // parsed: past the bound the answer would depend on what it cut, so the
    // block is not decided now, and a block retried at a crowded height
    // costs only the index reads.
    std::vector<std::vector<std::string>> heights;
    size_t count = 0;
    for (uint64_t height = static_cast<uint64_t>(block.height()); height <= top; ++height)
    {
        std::vector<std::string> hashes;
        const DBStatus listed = reader.GetBlockHashsByBlockHeight(height, hashes);
        if (listed == DB_NOT_FOUND) continue;
        if (listed != DB_SUCCESS) return kSettleUnreadable;
        count += hashes.size();
        if (count > kMaxSettleBlocks)
        {
            ERRORLOG("block {}: more than {} stored blocks from its height {} to settle with", Short(block.hash()),
                     kMaxSettleBlocks, block.height());
            return kSettleTooLarge;
        }
        heights.push_back(std::move(hashes));
    }
    // Read a height at a time, so that only one height's blocks are held.
    for (const std::vector<std::string>& hashes : heights)
    {
        std::vector<std::string> raws;
        if (!hashes.empty() && reader.GetBlocksByBlockHash(hashes, raws) != DB_SUCCESS)
        {
            ERRORLOG("GetBlocksByBlockHash fail from height {}", block.height());
            return kSettleUnreadable;
        }
        for (const std::string& raw : raws)
        {
            CBlock stored;
            if (!stored.ParseFromString(raw) || stored.hash() == block.hash()) continue;
            SiblingKeySet stored_keys = SiblingKeys(stored);
            if (!SiblingsConflict(keys, stored_keys) && (reads.empty() || !SiblingsConflict(reads, ChangedKeys(stored))))
                continue;
            rivals.push_back({std::move(stored), std::move(stored_keys)});
            if (last && last(rivals.back())) return 0;
        }
    }
    return 0;
}

int BlockHelper::CheckAndRollBack(const CBlock& block, std::vector<CBlock> losers, Settlement& settled, int other)
{
    // A block remembered as lost has had its chance (or waits for its
    // winner to go): whatever road it comes by again, it rolls nothing back.
    if (DoubleSpend_blocks.count(block.hash()) != 0 || RolledBackOnce(block.hash()))
    {
        DEBUGLOG("block {} is remembered as lost: nothing rolled back for it", Short(block.hash()));
        DropPending(block.hash());
        return other;
    }
    // The spends the block makes are held by the losers, so the store side
    // of the full check can pass only once they are gone. Everything that
    // does not depend on them is checked first, so that a forged block
    // removes nothing.
    ResetMissingPrehash();
    int ret = ca_algorithm::VerifyBlock(block, true, false, false, nullptr);
    if (ret == 0)
    {
        ret = ca_algorithm::MemVerifyBlock(block, true, nullptr);
        if (ret != 0) ret -= 10000;  // as VerifyBlock gives it
    }
    if (ret != 0) return CheckResult(block, ret, other + 2, other + 1, other);

    // What the rollbacks remove is kept, in the order it went, to be put
    // back should the block then fail the store side of its check. A
    // rollback may also take late blocks below the block's height.
    std::vector<CBlock> removed;
    for (const CBlock& loser : losers)
    {
        DEBUGLOG("DoubleSpend_blocks PBlock roll oldBackHash:{} at newBlockHash:{}", Short(loser.hash()),
                 Short(block.hash()));
        std::vector<CBlock> gone;
        ret = ca_algorithm::RollBackByHash(loser.hash(), gone);
        for (CBlock& b : gone) removed.push_back(std::move(b));
        if (ret != 0)
        {
            ERRORLOG("PBlock rollback hash {} fail, ret:{}", loser.hash(), ret);
            RestoreBlocks(removed);
            return -6;
        }
    }

    DEBUGLOG("verifying block {}", Short(block.hash()));
    ResetMissingPrehash();
    ret = ca_algorithm::VerifyBlock(block, true, false, true, nullptr);
    if (ret != 0)
    {
        // Whatever the reason, even one this node could not decide now, the
        // block has had its one rollback: it is remembered as lost (until
        // its record expires) and leaves the queue, so that no block rolls
        // the chain back and forth on every pass.
        ERRORLOG("verify block ret:{}:{}:{} once its rivals were rolled back; restoring them", ret,
                 block.height(), block.hash());
        ResetMissingPrehash();
        RestoreBlocks(removed);
        RememberDoubleSpend(block);
        RememberRolledBackOnce(block);
        DropPending(block.hash());
        return other;
    }
    settled.rolled_back = true;
    settled.losers = std::move(losers);
    settled.removed = std::move(removed);
    return 0;
}

void BlockHelper::RecordSettlement(const CBlock& block, const Settlement& settled)
{
    std::unordered_set<std::string> displaced;
    for (const CBlock& loser : settled.losers)
    {
        displaced.insert(loser.hash());
        checkDoubleBlooming({doubleSpendType_oldBlockRolledBack, loser}, block);
    }
    // What the displaced blocks had refused is tried again now; they, and
    // what went only because it depended on them, are tried again should
    // the block itself be displaced later. Only the displaced are refused
    // meanwhile.
    RetryLosersOf(settled.removed);
    // Charged to whoever sent the displacing block: a displaced block's
    // first relay cannot keep its record out by filling its own share.
    const std::string displacer = SenderOf(block);
    for (const CBlock& gone : settled.removed)
    {
        if (displaced.count(gone.hash()) != 0)
            RememberDoubleSpend(gone, block.hash(), displacer);
        else
            RememberWentWith(gone, block.hash());
    }
}

void BlockHelper::RestoreBlocks(const std::vector<CBlock>& removed)
{
    // Each block went before the blocks it depends on, so the reverse order
    // puts every block back after what it depends on.
    for (auto it = removed.rbegin(); it != removed.rend(); ++it)
    {
        const CBlock& stored = *it;
        DBReadWriter writer;
        std::string raw;
        if (writer.GetBlockByBlockHash(stored.hash(), raw) == DB_SUCCESS) continue;
        const int ret = ca_algorithm::SaveBlock(writer, stored, global::ca::SaveType::SyncNormal,
                                                global::ca::BlockObtainMean::Normal);
        if (ret != 0 || writer.TransactionCommit() != DB_SUCCESS)
        {
            ERRORLOG("block {} at height {} removed by a rollback could not be put back, ret:{}; tried again later",
                     Short(stored.hash()), stored.height(), ret);
            WaitForMissing(stored);
            continue;
        }
        INFOLOG("block {} at height {} put back", Short(stored.hash()), stored.height());
        // Stored again: its kept proof, and what waits for its store,
        // go on as for any block stored.
        net_com::release_block_relay(stored.hash());
    }
}

void BlockHelper::PostSaveProcess(const CBlock& block, global::ca::SaveType type)
{
    MagicSingleton<ZAVbenchmark>::GetInstance()->AddBlockPoolSaveMapEnd(block.hash());
    // Checked and stored: a relay this node holds for it may go on.
    net_com::release_block_relay(block.hash());
    MagicSingleton<taskPool>::GetInstance()->commit_ca_task([copy = block] { PostTransactionProcess(copy); });
    SettleWaiting(block);

    const uint64_t child_height = static_cast<uint64_t>(block.height()) + 1;
    auto found = pending_blocks.find(child_height);
    if (found != pending_blocks.end())
    {
        std::vector<CBlock> children;
        auto range = found->second.equal_range(block.hash());
        for (auto it = range.first; it != range.second; ++it) children.push_back(it->second);
        for (const CBlock& child : children)
        {
            DEBUGLOG("pending_blocks Add block height:{}, hash:{}", child.height(), child.hash());
            SaveBlock(child, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::ByPreHash);
        }
    }
}

void BlockHelper::PostTransactionProcess(const CBlock& block)
{
    // The stored top, not this block's height: blocks saved out of order
    // (a fork, a fetched block) must not lower the announced height.
    uint64_t top = 0;
    if (DBReader().GetBlockTop(top) == DB_SUCCESS)
    {
        MagicSingleton<PeerNode>::GetInstance()->set_self_height(static_cast<uint32_t>(top));
    }
    auto callback = MagicSingleton<CBlockHttpCallback>::GetInstance();
    if (callback->IsRunning()) callback->AddBlock(block);
    // This node's proposed transactions in it leave the pending pool now.
    MagicSingleton<CtransactionCache>::GetInstance()->block_saved(block);
}

int BlockHelper::RollbackBlocks()
{
    for (auto it = rollback_blocks.rbegin(); it != rollback_blocks.rend(); ++it)
    {
        for (const CBlock& block : it->second)
        {
            DEBUGLOG("roll back {} at height {}", block.hash(), it->first);
            std::vector<CBlock> removed;
            const int ret = ca_algorithm::RollBackByHash(block.hash(), removed);
            // What lost to a block that went is tried again.
            RetryLosersOf(removed);
            if (ret != 0)
            {
                ERRORLOG("rollback hash {} fail, ret: {}", block.hash(), ret);
                return -2;
            }
        }
    }
    return 0;
}

void BlockHelper::rollback_test()
{
    std::lock_guard<std::mutex> lock(pool_mutex);
    std::cout << "1.Rollback block from Height" << std::endl;
    std::cout << "2.Rollback block from Hash" << std::endl;
    std::cout << "0.Quit" << std::endl;
    int choice = -1;
    if (!(std::cin >> choice))
    {
        std::cin.clear();
        std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        std::cout << "Input error !" << std::endl;
        return;
    }
    switch (choice)
    {
    case 1: {
        std::cout << "Rollback block height: ";
        uint32_t height = 0;
        if (!(std::cin >> height))
        {
            std::cin.clear();
            std::cout << "Input error !" << std::endl;
            return;
        }
        const int ret = ca_algorithm::RollBackToHeight(height);
        if (ret != 0)
        {
            std::cout << std::endl << "ca_algorithm::RollBackToHeight:" << ret << std::endl;
            return;
        }
        MagicSingleton<PeerNode>::GetInstance()->set_self_height();
        break;
    }
    case 2: {
        std::cout << "Rollback block hash: ";
        std::string hash;
        std::cin >> hash;
        std::vector<CBlock> removed;
        const int ret = ca_algorithm::RollBackByHash(hash, removed);
        RetryLosersOf(removed);
        if (ret != 0) std::cout << std::endl << "ca_algorithm::RollBackByHash:" << ret << std::endl;
        break;
    }
    case 0:
        return;
    default:
        std::cout << "Input error !" << std::endl;
        break;
    }
}
