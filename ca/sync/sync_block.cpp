#include "ca/sync/sync_block.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/blocks/peer_voices.h"
#include "ca/rules/qualification.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/accounts/hash.h"
#include "utils/text/string_util.h"

namespace {

constexpr uint64_t kCountCap = std::numeric_limits<uint32_t>::max();
// From-zero round codes of a sum-hash step that found no sums to follow:
// too few answers held them, or none was agreed.
constexpr int kZeroNoQuorum = -2003;
constexpr int kZeroNoSums = -2004;
// A from-zero round whose holders, every one it tried, delivered no segment.
constexpr int kZeroNoSegment = -3008;
// Times one holder is asked for the blocks of a fast-sync round.
constexpr int kFastSyncAsks = 3;
// A new round whose answering peers were mostly silenced or barred.
constexpr int kFewLeft = -3100;

// The peer choice reads a count as 32 bits; a count kept at most that large
// never claims that every peer was asked while fewer were.
uint64_t SaturatedTimes10(uint64_t count) { return count >= kCountCap / 10 ? kCountCap : count * 10; }
uint64_t SaturatedPlus15(uint64_t count) { return count >= kCountCap - 15 ? kCountCap : count + 15; }
uint32_t AsPeerNum(uint64_t count) { return static_cast<uint32_t>(std::min(count, kCountCap)); }

}  // namespace

void SyncBlock::SetFastSync(uint64_t height)
{
    fast_sync_height = height;
    run_fast_sync = true;
}

int SyncBlock::GetSyncNode(uint32_t num, uint64_t chain_height, const std::vector<std::string>& preferred,
                           std::vector<std::string>& send_node_ids)
{
    uint64_t own_height = 0;
    if (const int code = ReadOwnHeight(own_height); code != 0) return code;
    if (own_height == chain_height)
    {
        if (own_height == last_equal_height)
        {
            // Standing at the chain height for rounds on end: every peer may
            // agree on the height but not on its blocks.
            if (++unchanged_rounds > 5)
            {
                std::vector<std::string> selected;
                if (NeedByzantineAdjustment(chain_height, preferred, selected))
                {
                    const int r = GetSyncNodeBasic(num, chain_height, Below, AtOrAbove, selected, send_node_ids);
                    if (r == 0)
                    {
                        DEBUGLOG("Preparing to solve the forking problem");
                        return 0;
                    }
                    DEBUGLOG("get sync node fail, ret: {}", r);
                    self_height_turn = true;
                }
            }
        }
        else
        {
            unchanged_rounds = 0;
            last_equal_height = own_height;
        }
    }
    if (!self_height_turn && own_height >= chain_height)
    {
        DEBUGLOG("find node base on self height {}", own_height);
        self_height_turn = true;
        return GetSyncNodeBasic(num, own_height, AtOrBelow, Above, preferred, send_node_ids);
    }
    DEBUGLOG("find node base on chain height {}", chain_height);
    self_height_turn = false;
    return GetSyncNodeBasic(num, chain_height, Below, AtOrAbove, preferred, send_node_ids);
}

bool IsFromZeroSyncNeeded(uint64_t own_height, uint64_t chain_height)
{
    if (chain_height <= 100) return false;
    return own_height < ca_algorithm::GetSumHashFloorHeight(chain_height) - 100;
}

uint32_t ExpectedAnswers(size_t asked, double share)
{
    const auto expected = static_cast<uint32_t>(static_cast<double>(asked) * share);
    return std::max<uint32_t>(1, expected);
}

bool AskPeers(const std::vector<std::string>& ids, uint32_t expected, uint32_t timeout_s,
              const std::function<void(const std::string& id, const std::string& msg_id)>& send,
              WaitAnswers& answers, bool* complete, AnswersDecide decide)
{
    if (ids.empty() || SyncBlock::Stopping()) return false;
    GlobalDataManager* registry = GlobalDataManager::GetGlobalDataManager();
    const std::set<std::string> asked(ids.begin(), ids.end());
    std::string msg_id;
    const bool opened = decide ? registry->CreateWait(timeout_s, expected, asked, std::move(decide), msg_id)
                               : registry->CreateWait(timeout_s, expected, asked, msg_id);
    if (!opened) return false;
    for (const auto& id : ids) send(id, msg_id);
    const bool all = registry->WaitData(msg_id, answers);
    if (complete != nullptr) *complete = all;
    return true;
}

bool GenuineCopy(const CBlock& block)
{
    return !BlockHelper::Oversized(block) && BlockHelper::VerifyBlockOrigin(block) == 0;
}

namespace
{
// The turns of block answers. An address is in `running` while its build
// runs, in `waiting` while a question of it waits (the latest), and in
// `line` while it waits with no build of its own running, in the order the
// turns go. A line forms only while the cap is reached: a build that ends
// hands its thread to the head of the line.
struct Turns {
    std::mutex mutex;
    std::unordered_set<uint32_t> running;
    std::unordered_map<uint32_t, std::function<void()>> waiting;
    std::deque<uint32_t> line;
    std::atomic<size_t> running_count{0};
};
Turns& turns()
{
    static Turns t;
    return t;
}
}  // namespace

size_t BlockAnswersRunning() { return turns().running_count; }

void AnswerInTurn(const msg_data& from, std::function<void()> build)
{
    Turns& t = turns();
    uint32_t ip = from.ip;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (auto it = t.waiting.find(ip); it != t.waiting.end())
        {
            // The question that waited before goes with its charge.
            it->second = std::move(build);
            DEBUGLOG("block question from {} replaced by a later one of its address", ip);
            return;
        }
        if (t.running.count(ip) > 0 || t.running.size() >= kMostBlockAnswersAtOnce)
        {
            t.waiting.emplace(ip, std::move(build));
            // Behind its own build it joins the line once that ends.
            if (t.running.count(ip) == 0) t.line.push_back(ip);
            return;
        }
        t.running.insert(ip);
        t.running_count = t.running.size();
    }
    while (build)
    {
        try
        {
            build();
        }
        catch (const std::exception& e)
        {
            // The turns go on: the addresses in line wait for this thread.
            ERRORLOG("block answer for {} failed: {}", ip, e.what());
        }
        catch (...)
        {
            ERRORLOG("block answer for {} failed", ip);
        }
        build = nullptr;
        std::lock_guard<std::mutex> lock(t.mutex);
        t.running.erase(ip);
        if (t.waiting.count(ip) > 0) t.line.push_back(ip);
        if (!t.line.empty())
        {
            ip = t.line.front();
            t.line.pop_front();
            auto it = t.waiting.find(ip);
            build = std::move(it->second);
            t.waiting.erase(it);
            t.running.insert(ip);
        }
        t.running_count = t.running.size();
    }
}

msg_data Asker(const msg_data& from)
{
    msg_data out = socket_event(from.type, from.fd, from.ip, from.port);
    out.intake = from.intake;
    return out;
}

namespace
{
// What all block answer builds of the node hold together. A build's share
// is set by the builds running when it grows, and one that grew while few
// ran keeps what it took: without a common sum, builds begun one after
// another could hold far more than the open part.
std::atomic<uint64_t> builds_held{0};
}  // namespace

uint64_t BlockAnswerBuild::Share(uint64_t open, size_t running)
{
    return open / (std::max<size_t>(running, 1) + 1);
}

uint64_t BlockAnswerBuild::AllBuilds(uint64_t open)
{
    return open / (kMostBlockAnswersAtOnce + 1) * kMostBlockAnswersAtOnce;
}

bool BlockAnswerBuild::Count(uint64_t open, uint64_t bytes)
{
    const uint64_t most = AllBuilds(open);
    uint64_t held = builds_held.load();
    do
    {
        if (bytes > most || held > most - bytes) return false;
    } while (!builds_held.compare_exchange_weak(held, held + bytes));
    counted_ += bytes;
    return true;
}

void BlockAnswerBuild::Uncount(uint64_t bytes)
{
    bytes = std::min(bytes, counted_);
    counted_ -= bytes;
    builds_held -= bytes;
}

BlockAnswerBuild::BlockAnswerBuild(const msg_data& from, size_t base_bytes, size_t entry_bytes)
    : size_(base_bytes), entry_bytes_(entry_bytes)
{
    room_ = size_ <= SyncAnswerLimit();
    if (!room_ || !from.intake) return;
    const uint64_t base = kCopies * base_bytes;
    const uint64_t open = from.intake->open_part();
    if (base <= Share(open, BlockAnswersRunning()) && Count(open, base))
    {
        hold_ = from.intake->another(base);
        if (!hold_) Uncount(base);
    }
    room_ = hold_ != nullptr;
}

BlockAnswerBuild::~BlockAnswerBuild()
{
    hold_ = nullptr;
    Uncount(counted_);
}

bool BlockAnswerBuild::Grow(uint64_t bytes)
{
    if (!hold_ || bytes == 0) return true;
    // Nobody but this build resizes its charge.
    const uint64_t now = hold_->bytes();
    const uint64_t open = hold_->open_part();
    if (now + bytes > Share(open, BlockAnswersRunning())) return false;
    if (!Count(open, bytes)) return false;
    if (hold_->resize(now + bytes)) return true;
    Uncount(bytes);
    return false;
}

void BlockAnswerBuild::Shrink(uint64_t bytes)
{
    if (!hold_ || bytes == 0) return;
    const uint64_t now = hold_->bytes();
    const uint64_t less = std::min(bytes, now);
    hold_->resize(now - less);
    Uncount(less);
}

BlockAnswerBuild::Read BlockAnswerBuild::Take(DBReader& reader, const std::string& hash, std::string& raw)
{
    raw.clear();
    if (!room_) return Read::full;
    // A block's size is known only once it is read: room for the largest
    // first, settled to what it took after.
    uint64_t charged = kCopies * ca_algorithm::kMaxBlockSize;
    if (!Grow(charged))
    {
        room_ = false;
        return Read::full;
    }
    if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS)
    {
        Shrink(charged);
        raw.clear();
        return Read::missing;
    }
    const uint64_t took = kCopies * raw.size();
    const size_t left = SyncAnswerLimit() - std::min(size_, SyncAnswerLimit());
    bool fits = raw.size() + entry_bytes_ <= left;
    if (fits && took > charged)
    {
        fits = Grow(took - charged);
        if (fits) charged = took;
    }
    if (!fits)
    {
        Shrink(charged);
        std::string().swap(raw);
        room_ = false;
        return Read::full;
    }
    Shrink(charged - took);
    size_ += raw.size() + entry_bytes_;
    return Read::taken;
}

bool SyncBlock::RollbackAllowed(uint64_t height, uint64_t own_top)
{
    return height > 0 && height + kMaxRollbackDepth >= own_top;
}

bool SyncBlock::RolledBackBySync(const std::string& hash)
{
    std::lock_guard<std::mutex> lock(rolled_back_mutex_);
    return rolled_back_.count(hash) > 0;
}

namespace
{
constexpr size_t kRememberedSettles = 256;
constexpr auto kSettleRetry = std::chrono::seconds(300);
}  // namespace

bool SyncBlock::SettleFetchedLately(const std::string& hash)
{
    std::lock_guard<std::mutex> lock(settle_mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [fetched, when] : settle_fetched_)
        if (fetched == hash && now - when < kSettleRetry) return true;
    return false;
}

void SyncBlock::RememberSettleFetch(const std::string& hash)
{
    std::lock_guard<std::mutex> lock(settle_mutex_);
    if (settle_fetched_.size() >= kRememberedSettles) settle_fetched_.pop_front();
    settle_fetched_.emplace_back(hash, std::chrono::steady_clock::now());
}

void SyncBlock::Bar(const std::string& id)
{
    if (id.empty() || !barred_peers.insert(id).second) return;
    ERRORLOG("peer {} sent a block copy that is not genuine: asked nothing more this round", id);
}

void SyncBlock::Silence(const std::vector<std::string>& asked, const WaitAnswers& answers)
{
    const std::set<std::string> answered(answers.peers.begin(), answers.peers.end());
    for (const auto& id : asked)
        if (answered.count(id) == 0 && silent_peers.insert(id).second)
            DEBUGLOG("peer {} let a whole wait pass in silence: asked nothing more this round", id);
}

std::vector<std::string> SyncBlock::Unbarred(const std::vector<std::string>& ids)
{
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (barred_peers.count(id) == 0 && silent_peers.count(id) == 0) out.push_back(id);
    return out;
}

SyncBlock::Steps::Steps()
    : fast_round(&SyncBlock::RunFastSyncOnce),
      new_round(&SyncBlock::RunNewSyncOnce),
      zero_round([](SyncBlock& sync, const std::vector<std::string>& stakes, uint64_t chain, uint64_t own) {
          return sync.RunFromZeroSyncOnce(stakes, chain, own);
      }),
      zero_block_data([](SyncBlock& sync, const std::map<uint64_t, std::string>& sum_hashes,
                         std::vector<uint64_t>& heights, std::set<std::string>& ids, uint64_t own,
                         const Reporters* reporters) {
          return sync.GetFromZeroSyncBlockData(sum_hashes, heights, ids, own, reporters);
      })
{
}

SyncBlock::Steps& SyncBlock::steps()
{
    static Steps steps;
    return steps;
}

SyncBlock::~SyncBlock()
{
    if (sync_thread_.joinable()) ThreadStop();
    if (from_zero_add_thread_.joinable()) from_zero_add_thread_.join();
}

void SyncBlock::ThreadStart()
{
    if (sync_height_cnt > kWindowCap) sync_height_cnt = kWindowCap;
    if (sync_thread_.joinable()) return;
    sync_stopping = false;
    sync_thread_runing_ = true;
    sync_thread_ = std::thread(&SyncBlock::SyncThreadLoop, this);
}

void SyncBlock::ThreadStop()
{
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        sync_thread_runing_ = false;
        sync_stopping = true;
    }
    wait_cond_.notify_all();
    // The chain service closes the store after this returns: wait until no
    // round can touch it any more.
    if (sync_thread_.joinable() && sync_thread_.get_id() != std::this_thread::get_id()) sync_thread_.join();
    if (from_zero_add_thread_.joinable()) from_zero_add_thread_.join();
}

void SyncBlock::SyncThreadLoop()
{
    while (sync_thread_runing_)
    {
        {
            std::unique_lock<std::mutex> lock(wait_mutex_);
            wait_cond_.wait_for(lock, std::chrono::milliseconds(round_wait_ms.load()),
                                [this] { return !sync_thread_runing_; });
        }
        if (!sync_thread_runing_) break;

        uint64_t chain_height = 0;
        if (!BlockHelper::obtain_chain_height(chain_height)) continue;
        DBReader reader;
        uint64_t own_height = 0;
        if (reader.GetBlockTop(own_height) != DB_SUCCESS) continue;
        std::vector<std::string> stake_addrs;
        const auto status = reader.GetStakeAddress(stake_addrs);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) continue;
        std::vector<std::string> qualified;
        for (const auto& addr : stake_addrs)
        {
            if (VerifyBonusAddr(addr) != 0)
            {
                DEBUGLOG("{} doesn't get invested, skip", addr);
                continue;
            }
            qualified.push_back(addr);
        }
        RunRound(chain_height, own_height, qualified);
    }
}

void SyncBlock::RunRound(uint64_t chain_height, uint64_t own_height, const std::vector<std::string>& stakes)
{
    {
        std::lock_guard<std::mutex> lock(sync_from_zero_cache_mutex);
        sync_from_zero_cache.erase(sync_from_zero_cache.begin(), sync_from_zero_cache.lower_bound(own_height));
    }
    if (fast_sync_attempts > 9 && run_fast_sync)
    {
        fast_sync_attempts = 0;
        run_fast_sync = false;
    }

    if (run_fast_sync)
    {
        ++fast_sync_attempts;
        uint64_t height = fast_sync_height;
        if (height > own_height) height = own_height + 1;
        INFOLOG("begin fast sync {} {} ", height, height);
        if (steps().fast_round(stakes, chain_height, height, height))
        {
            sync_send_fast_sync_num = 10;
        }
        else
        {
            sync_send_fast_sync_num = SaturatedPlus15(sync_send_fast_sync_num);
            DEBUGLOG("fast sync fail");
        }
        run_fast_sync = false;
        if (run_fast_sync_next.exchange(false)) run_fast_sync = true;
    }
    else
    {
        if (IsFromZeroSyncNeeded(own_height, chain_height))
        {
            INFOLOG("begin from zero sync");
            const int r = steps().zero_round(*this, stakes, chain_height, own_height);
            if (r != 0)
            {
                sync_send_zero_sync_num = SaturatedTimes10(sync_send_zero_sync_num);
                ERRORLOG("from zero sync fail ret: {}", r);
            }
            else
            {
                sync_send_zero_sync_num = 20;
            }
            // Nobody held the sums of the segments asked for: the height
            // that sent the round there is not one the peers stand on, so
            // the round goes on with a new sync at once instead of asking
            // for the same sums again next round. Neither does a round whose
            // holders all kept their segments back end without a fetch.
            if (r != kZeroNoSums && r != kZeroNoQuorum && r != kZeroNoSegment) return;
            INFOLOG("from zero sync fetched nothing, new sync instead");
        }
        const uint64_t base = fast_sync_height != 0 ? fast_sync_height.load() : own_height;
        const uint64_t cnt = sync_height_cnt;
        const uint64_t start = base > cnt ? base - cnt : 1;
        const uint64_t end = (chain_height < 10 || chain_height > base + 10) ? base + cnt : base + 1;
        INFOLOG("begin new sync {} {} ", start, end);
        const int r = steps().new_round(stakes, chain_height, base, start, end);
        if (r <= 0)
        {
            fast_sync_height = 0;
            run_fast_sync = false;
        }
        sync_send_new_sync_num = r == 0 ? 25 : SaturatedTimes10(sync_send_new_sync_num);
        DEBUGLOG("RunNewSyncOnce sync return: {}", r);
    }
}

bool SyncBlock::RunFastSyncOnce(const std::vector<std::string>& stakes, uint64_t chain_height, uint64_t start,
                                uint64_t end)
{
    if (end < start) return false;
    barred_peers.clear();
    silent_peers.clear();
    std::vector<std::string> peers;
    if (GetSyncNode(AsPeerNum(sync_send_fast_sync_num), chain_height, stakes, peers) != 0)
    {
        ERRORLOG("get sync node fail");
        return false;
    }
    INFOLOG("begin GetFastSyncSumHashNode {} {} ", start, end);
    std::vector<FastSyncBlockHashs> wanted;
    std::vector<std::string> holders;
    if (!GetFastSyncSumHashNode(peers, start, end, wanted, holders, chain_height))
    {
        ERRORLOG("get sync sum hash fail");
        return false;
    }
    // A holder that sends part of what is wanted does not end the round: it
    // is asked again for the rest while it sends more, at most
    // kFastSyncAsks times (one that sends a block an answer cannot hold the
    // round for as many waits as there are blocks), then the next holder is
    // asked for what is still missing.
    for (const auto& id : holders)
    {
        for (int asks = 0; asks < kFastSyncAsks && !wanted.empty(); ++asks)
        {
            if (Stopping()) return false;
            if (barred_peers.count(id) > 0) break;
            DEBUGLOG("fast sync block from {}", id);
            std::set<std::string> delivered;
            if (!GetFastSyncBlockData(id, wanted, chain_height, &delivered)) break;
            for (auto& group : wanted)
            {
                auto* hashes = group.mutable_hashs();
                hashes->erase(std::remove_if(hashes->begin(), hashes->end(),
                                             [&](const std::string& h) { return delivered.count(h) > 0; }),
                              hashes->end());
            }
            std::erase_if(wanted, [](const FastSyncBlockHashs& group) { return group.hashs_size() == 0; });
        }
        if (wanted.empty()) return true;
    }
    return false;
}

namespace
{
// How many of ids are among stakes.
size_t Staked(const std::vector<std::string>& stakes, const std::vector<std::string>& ids)
{
    const std::set<std::string> staked(stakes.begin(), stakes.end());
    const std::set<std::string> distinct(ids.begin(), ids.end());
    return static_cast<size_t>(
        std::count_if(distinct.begin(), distinct.end(), [&](const std::string& id) { return staked.count(id) > 0; }));
}
}  // namespace

int SyncBlock::RunNewSyncOnce(const std::vector<std::string>& stakes, uint64_t chain_height, uint64_t own_height,
                              uint64_t start, uint64_t end)
{
    if (end < start) return -1;
    barred_peers.clear();
    silent_peers.clear();
    std::vector<std::string> peers;
    int c = GetSyncNode(AsPeerNum(sync_send_new_sync_num), chain_height, stakes, peers);
    if (c != 0)
    {
        ERRORLOG("get sync node fail");
        return c - 1000;
    }
    DEBUGLOG("GetSyncSumHashNode begin:{}:{}", start, end);
    std::map<uint64_t, uint64_t> ranges;
    std::vector<std::string> answering;
    uint64_t network_height = 0;
    c = steps().sum_hash(peers, start, end, ranges, answering, network_height);
    if (c < 0)
    {
        ERRORLOG("get sync sum hash fail");
        return c - 2000;
    }
    DEBUGLOG("GetSyncSumHashNode success:{}:{}", start, end);
    for (const auto& [first, last] : ranges)
    {
        DEBUGLOG("GetSyncBlockHashNode begin:{}:{}", first, last);
        std::vector<std::string> holders;
        std::vector<std::string> wanted;
        // Peers that answer are never silenced and a liar answers at once:
        // once most of the round's answering peers fell silent or were
        // barred, those left are no longer a fair sample to follow.
        const std::vector<std::string> asked = Unbarred(answering);
        if (asked.size() * 2 <= answering.size())
        {
            ERRORLOG("{} of the round's {} answering peers are left: the round ends", asked.size(), answering.size());
            return kFewLeft;
        }
        SettleFetches settle;
        c = steps().block_hash(asked, first, last, own_height, network_height, holders, wanted, settle);
        if (c != 0) return c - 3000;
        DEBUGLOG("GetSyncBlockHashNode success:{}:{}", first, last);
        DEBUGLOG("GetSyncBlockData begin:{}", wanted.size());
        c = steps().block_data(Unbarred(holders), wanted, new_sync_wait_s, nullptr);
        // A sibling fetched to settle comes from its own listers, after the
        // blocks the quorum agrees on, whatever became of those.
        // Free registrations can make up most of the asked addresses: the
        // pool hears that a sibling is held widely, and may swap the own
        // top block for it however old, only on the word of at least half
        // of the staked peers that answered (two at least): an even split
        // is settled by the order, not left standing.
        const size_t staked_asked = Staked(stakes, asked);
        const uint32_t settle_wait = std::min(new_sync_wait_s.load(), kSettleWaitSeconds);
        for (const auto& [hash, listers] : settle)
        {
            RememberSettleFetch(hash);
            const size_t staked_listers = Staked(stakes, listers);
            if (staked_listers >= 2 && staked_listers * 2 >= staked_asked)
                MagicSingleton<BlockHelper>::GetInstance()->MarkHeldByMost(hash);
            else
                DEBUGLOG("sibling {} listed by {} of {} staked peers asked: fetched, not held by most",
                         hash.substr(0, 6), staked_listers, staked_asked);
            std::vector<std::string> undelivered;
            if (steps().block_data(Unbarred(listers), {hash}, settle_wait, &undelivered) != 0)
                DEBUGLOG("sibling {} to settle not fetched", hash.substr(0, 6));
            // Every lister named it and none sent it: their lists weigh
            // nothing in the choice of what to settle for a while.
            if (!undelivered.empty())
            {
                DEBUGLOG("sibling {} to settle not sent by any of its {} listers", hash.substr(0, 6),
                         listers.size());
                RecordUndelivered(listers);
            }
        }
        if (c != 0) return run_fast_sync ? 2 : c - 4000;
        DEBUGLOG("GetSyncBlockData success:{}", wanted.size());
    }
    return run_fast_sync ? 99 : 0;
}

int SyncBlock::RunFromZeroSyncOnce(const std::vector<std::string>& stakes, uint64_t chain_height,
                                   uint64_t own_height)
{
    std::vector<std::string> peers;
    int c = GetSyncNodeSimplify(AsPeerNum(sync_send_zero_sync_num), chain_height, stakes, peers);
    if (c != 0) return c - 1000;

    std::vector<uint64_t> heights;
    {
        std::lock_guard<std::mutex> lock(sync_from_zero_cache_mutex);
        heights.swap(sync_from_zero_reserve_heights);
    }
    if (heights.empty())
    {
        uint64_t last = ca_algorithm::GetSumHashFloorHeight(chain_height) - 100;
        const uint64_t first = ca_algorithm::GetSumHashCeilingHeight(own_height);
        if (last > first && last - first > 1000) last = first + 1000;
        heights.push_back(first);
        for (uint64_t h = first + 100; h <= last && heights.size() < peers.size(); h += 100) heights.push_back(h);
    }
    std::ostringstream text;
    for (uint64_t h : heights) text << " " << h;
    DEBUGLOG("GetFromZeroSyncSumHashNode begin{}", text.str());

    std::set<std::string> agreeing;
    std::map<uint64_t, std::string> sum_hashes;
    Reporters reporters;
    c = steps().zero_sum_hash(peers, heights, own_height, agreeing, sum_hashes, &reporters);
    if (c < 0)
    {
        ERRORLOG("get sync sum hash fail");
        return c - 2000;
    }
    DEBUGLOG("GetFromZeroSyncSumHashNode success");
    DEBUGLOG("GetFromZeroSyncBlockData begin");
    c = steps().zero_block_data(*this, sum_hashes, heights, agreeing, own_height, &reporters);
    if (c != 0) return c - 3000;
    DEBUGLOG("GetSyncBlockData success");
    return 0;
}

void SyncBlock::AddBlockToMap(const CBlock& block, BlockCacheMap& sync_block_data)
{
    sync_block_data[block.height()].insert(block);
}

void SyncBlock::HandOverBlocks(HandOver kind, const BlockCacheMap& blocks, global::ca::SaveType type)
{
    if (Stopping()) return;
    if (kind == HandOver::rollback)
    {
        // Whatever step chose them: never the genesis block, never deeper
        // than the bound below the own top.
        uint64_t top = 0;
        if (DBReader().GetBlockTop(top) != DB_SUCCESS) return;
        BlockCacheMap allowed;
        for (const auto& [height, set] : blocks)
        {
            if (!RollbackAllowed(height, top))
            {
                ERRORLOG("rollback at height {} refused: own top {}, at most {} below it", height, top,
                         kMaxRollbackDepth);
                continue;
            }
            allowed[height] = set;
        }
        if (allowed.empty()) return;
        {
            std::lock_guard<std::mutex> lock(rolled_back_mutex_);
            for (const auto& [height, set] : allowed)
            {
                for (const CBlock& block : set)
                {
                    if (!rolled_back_.insert(block.hash()).second) continue;
                    rolled_back_order_.push_back(block.hash());
                    if (rolled_back_order_.size() > kRememberedRollbacks)
                    {
                        rolled_back_.erase(rolled_back_order_.front());
                        rolled_back_order_.pop_front();
                    }
                }
            }
        }
        if (hand_over_observer) hand_over_observer(kind, allowed, type);
        MagicSingleton<BlockHelper>::GetInstance()->AddRollbackBlock(allowed);
        return;
    }
    if (hand_over_observer) hand_over_observer(kind, blocks, type);
    BlockHelper* pool = MagicSingleton<BlockHelper>::GetInstance().get();
    switch (kind)
    {
        case HandOver::sync: pool->AddSyncBlock(blocks, type); break;
        case HandOver::fast_sync: pool->AddFastSyncBlock(blocks, type); break;
        case HandOver::rollback: break;
    }
}
