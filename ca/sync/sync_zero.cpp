// From-zero sync: a node far below the network fetches whole segments of
// 100 heights, each from one peer, and accepts a segment only when its
// blocks are sound and reproduce the sum hash the peers agree on. A segment
// a holder does not deliver goes to another holder in the same round.
// Accepted segments go to the block pool in ascending order as soon as no
// segment below them is missing; the others wait in the cache.
#include <algorithm>
#include <limits>

#include "ca/rules/chain_rules.h"
#include "ca/rules/tx_shape.h"
#include "ca/sync/sync_block.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/peer_auth.h"
#include "net/peer_node.h"

namespace {

constexpr uint64_t kSegment = 100;
// Most segment heights one sum-hash request is answered for; rounds ask
// at most 11.
constexpr int kMaxSumHashHeights = 100;
// Most blocks a segment answer carries: its heights at the most a height
// may list.
constexpr uint64_t kMostSegmentBlocks = kSegment * SyncBlock::kMaxListedPerHeight;
// Passes of one segment step: the first asks the lowest holders, each
// further one gives the segments still missing to other holders, so that a
// holder that keeps its segment back costs one wait, not the round.
constexpr int kSegmentPasses = 3;

// The lowest of the heights not fetched, or the greatest height when every
// one was.
uint64_t LowestMissing(const std::vector<uint64_t>& heights, const std::set<uint64_t>& fetched)
{
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    for (uint64_t h : heights)
        if (fetched.count(h) == 0) lowest = std::min(lowest, h);
    return lowest;
}

// The blocks of a segment answer for segment height h, or false when one
// of them does not parse, lies outside h - 99 .. h, or is no genuine copy
// (size, signers, hash, signatures): such an answer is dropped whole.
bool CheckedSegment(const SyncFromZeroGetBlockAck& ack, std::vector<CBlock>& blocks)
{
    const uint64_t h = ack.height();
    for (const auto& raw : ack.blocks())
    {
        CBlock block;
        // Size and what the parse would hold are bounded before it runs.
        if (!WithinRecordBounds(CBlock::descriptor(), raw) || !block.ParseFromString(raw))
        {
            ERRORLOG("block parse fail");
            return false;
        }
        if (block.height() + kSegment <= h || block.height() > h) return false;
        if (!GenuineCopy(block)) return false;
        blocks.push_back(std::move(block));
    }
    return true;
}

}  // namespace

int SyncBlock::GetFromZeroSyncSumHashNode(const std::vector<std::string>& send_node_ids,
                                          const std::vector<uint64_t>& heights, uint64_t self_node_height,
                                          std::set<std::string>& ret_node_ids,
                                          std::map<uint64_t, std::string>& sum_hashes, Reporters* agreed_by)
{
    ret_node_ids.clear();
    const size_t send_num = send_node_ids.size();
    const uint64_t peer_node_size = MagicSingleton<PeerNode>::GetInstance()->get_nodelist_size();
    const bool all_asked = sync_send_zero_sync_num >= peer_node_size;
    const double share = peer_node_size < sync_send_zero_sync_num ? 0.9 : 0.8;
    WaitAnswers answers;
    bool complete = false;
    const auto send = [&](const std::string& id, const std::string& msg_id) {
        DEBUGLOG("get from zero sync sum hash from {}", id);
        SendFromZeroSyncGetSumHashReq(id, msg_id, heights);
    };
    if (!AskPeers(send_node_ids, ExpectedAnswers(send_num, share), new_sync_wait_s, send, answers, &complete))
        return -1;
    if (!complete && (answers.answers.empty() || answers.answers.size() < send_num / 2))
    {
        ERRORLOG("wait sync height time out send:{} recv:{}", send_num, answers.answers.size());
        return -2;
    }

    const std::set<uint64_t> asked(heights.begin(), heights.end());
    // Each sum is counted under the height its own reporter named, and an
    // answer names one sum per height: no answer can file another's sum
    // under a height of its choosing. Visited in ascending order of the sum,
    // then of the height.
    std::map<std::pair<std::string, uint64_t>, std::set<std::string>> reporters;
    size_t successful = 0;
    for (size_t i = 0; i < answers.answers.size(); ++i)
    {
        SyncFromZeroGetSumHashAck ack;
        if (!ack.ParseFromString(answers.answers[i])) continue;
        // Holding none of the sum hashes says something only when every
        // known peer was asked.
        if (ack.code() == 0)
        {
            if (all_asked) ++successful;
            continue;
        }
        ++successful;
        const std::string& peer = answers.peers[i];
        std::set<uint64_t> named;
        for (const auto& entry : ack.sum_hashes())
        {
            if (asked.count(entry.height()) == 0 || !named.insert(entry.height()).second) continue;
            reporters[{entry.hash(), entry.height()}].insert(peer);
        }
    }
    const bool quorum = all_asked ? successful >= static_cast<size_t>(static_cast<double>(send_num) * 0.9)
                                  : successful > static_cast<size_t>(static_cast<double>(send_num) * 0.66);
    if (!quorum)
    {
        ERRORLOG("check_byzantine error, send_num = {} , success_count = {}", send_num, successful);
        return -3;
    }

    for (const auto& [reported, ids] : reporters)
    {
        if (static_cast<double>(ids.size()) < 0.66 * static_cast<double>(successful)) continue;
        sum_hashes[reported.second] = reported.first;
        ret_node_ids.insert(ids.begin(), ids.end());
        if (agreed_by != nullptr) (*agreed_by)[reported.second] = ids;
    }
    // A disputed segment next to the own height, one no sum was agreed for:
    // follow its most reported sum hash, but never fewer than half of the
    // answers. A lone sum beside an agreed one disputes nothing.
    const uint64_t next_segment = (self_node_height / kSegment + 1) * kSegment;
    std::set<uint64_t> examined;
    for (const auto& [reported, ids] : reporters)
    {
        const uint64_t height = reported.second;
        if (!all_asked || height > next_segment || sum_hashes.count(height) > 0) continue;
        if (!examined.insert(height).second) continue;
        const std::set<std::string>* most = nullptr;
        std::string most_hash;
        for (const auto& [other, other_ids] : reporters)
        {
            if (other.second == height && (most == nullptr || other_ids.size() > most->size()))
            {
                most = &other_ids;
                most_hash = other.first;
            }
        }
        if (most->size() * 2 <= successful) continue;
        sum_hashes = {{height, most_hash}};
        ret_node_ids = *most;
        if (agreed_by != nullptr) *agreed_by = {{height, *most}};
        break;
    }
    return sum_hashes.empty() ? -4 : 0;
}

int SyncBlock::CompareWithOwnBlocks(DBReader& reader, const std::map<uint64_t, std::vector<std::string>>& segment,
                                    uint64_t self_node_height)
{
    for (const auto& [h, segment_hashes] : segment)
    {
        if (h > self_node_height) break;
        std::vector<std::string> own;
        const auto status = reader.GetBlockHashesByBlockHeight(h, h, own);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -4;
        std::vector<std::string> own_sorted = own;
        std::vector<std::string> segment_sorted = segment_hashes;
        std::string own_digest;
        std::string segment_digest;
        SortedHashesDigest(own_sorted, own_digest);
        SortedHashesDigest(segment_sorted, segment_digest);
        if (own_digest == segment_digest) continue;

        BlockCacheMap rollback;
        for (const auto& hash : own)
        {
            if (std::find(segment_hashes.begin(), segment_hashes.end(), hash) != segment_hashes.end()) continue;
            std::string raw;
            CBlock block;
            if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS || !block.ParseFromString(raw))
            {
                DEBUGLOG("GetBlockByBlockHash failed");
                return -5;
            }
            AddBlockToMap(block, rollback);
        }
        if (!rollback.empty())
        {
            const uint64_t known = MagicSingleton<PeerNode>::GetInstance()->get_nodelist_size();
            if (known > sync_send_zero_sync_num)
            {
                DEBUGLOG("sync_send_zero_sync_num:{} < peer_node_size:{}", sync_send_zero_sync_num.load(), known);
                sync_send_zero_sync_num = known;
                return -6;
            }
            DEBUGLOG("==== GetFromZeroSyncBlockData rollback ====");
            HandOverBlocks(HandOver::rollback, rollback, global::ca::SaveType::SyncNormal);
        }
        DEBUGLOG("self_sum_hash: {}", own_digest);
        DEBUGLOG("other_sum_hash: {}", segment_digest);
        SetFastSync(h);
        INFOLOG("GetFromZeroSyncBlockData height:{} fail,next round will run fast sync", h);
        return -7;
    }
    return 0;
}

int SyncBlock::GetFromZeroSyncBlockData(const std::map<uint64_t, std::string>& sum_hashes,
                                        std::vector<uint64_t>& heights, std::set<std::string>& send_node_ids,
                                        uint64_t self_node_height, const Reporters* reporters)
{
    if (send_node_ids.empty() || sum_hashes.empty()) return -1;
    // A peer that served a refused segment is left out while others can take
    // its place: else, holding one of the lowest ids, it would be asked for
    // the same segment again in every round.
    for (auto it = send_node_ids.begin(); it != send_node_ids.end() && send_node_ids.size() > sum_hashes.size();)
        it = from_zero_refused_peers.count(*it) > 0 ? send_node_ids.erase(it) : std::next(it);
    // Every holder that may serve a segment in this round, in ascending
    // order; the first pass asks the lowest ones.
    const std::vector<std::string> holders(send_node_ids.begin(), send_node_ids.end());
    while (send_node_ids.size() > sum_hashes.size()) send_node_ids.erase(std::prev(send_node_ids.end()));
    if (send_node_ids.size() < sum_hashes.size())
    {
        DEBUGLOG("send_node_ids.size() != sum_hashes.size(), {}:{}", send_node_ids.size(), sum_hashes.size());
        return -2;
    }
    // Each segment still missing, in ascending order, to the first of the
    // candidates not given one yet that reported its sum: a holder that
    // reported another sum there, or none, would keep it back or serve a
    // segment that fails.
    const auto assign = [&](const std::vector<std::string>& candidates, const std::set<uint64_t>& done) {
        std::map<std::string, uint64_t> out;
        for (const auto& [h, sum] : sum_hashes)
        {
            if (done.count(h) > 0) continue;
            const std::set<std::string>* named = nullptr;
            if (reporters != nullptr)
            {
                const auto found = reporters->find(h);
                if (found == reporters->end()) continue;
                named = &found->second;
            }
            for (const auto& id : candidates)
            {
                if (out.count(id) > 0 || (named != nullptr && named->count(id) == 0)) continue;
                out[id] = h;
                break;
            }
        }
        return out;
    };
    std::map<std::string, uint64_t> segment_of =
        assign(reporters != nullptr ? holders : std::vector<std::string>(send_node_ids.begin(), send_node_ids.end()),
               {});

    DBReader reader;
    std::set<uint64_t> fetched;
    std::set<std::string> asked_in_round;
    // Holders that delivered every segment asked of them in this round, in
    // the order they did, and those that did not.
    std::vector<std::string> served;
    std::set<std::string> left_out;
    // The height the chain reaches once what this step handed over is saved.
    uint64_t handed_to = self_node_height;
    for (int pass = 0; !segment_of.empty(); ++pass)
    {
        std::vector<std::string> ids;
        for (const auto& entry : segment_of) ids.push_back(entry.first);
        asked_in_round.insert(ids.begin(), ids.end());
        left_out.insert(ids.begin(), ids.end());
        WaitAnswers answers;
        bool complete = false;
        const auto send = [&](const std::string& id, const std::string& msg_id) {
            SendFromZeroSyncGetBlockReq(id, msg_id, segment_of.at(id));
            DEBUGLOG("from zero sync get block at height {} from {}", segment_of.at(id), id);
        };
        if (!AskPeers(ids, static_cast<uint32_t>(ids.size()), new_sync_wait_s, send, answers, &complete))
        {
            if (pass == 0) return -3;
            break;
        }
        if (!complete) DEBUGLOG("wait sync block data time out send:{} recv:{}", ids.size(), answers.answers.size());

        for (size_t i = 0; i < answers.answers.size(); ++i)
        {
            const std::string& peer = answers.peers[i];
            const auto asked = segment_of.find(peer);
            SyncFromZeroGetBlockAck ack;
            if (asked == segment_of.end() || !ack.ParseFromString(answers.answers[i])) continue;
            // Only the segment asked of a holder counts from it; another one
            // leaves its own undelivered.
            if (ack.height() != asked->second)
            {
                DEBUGLOG("{} answered segment {} when asked for {}", peer, ack.height(), asked->second);
                continue;
            }
            std::vector<CBlock> blocks;
            if (!CheckedSegment(ack, blocks))
            {
                from_zero_refused_peers.insert(peer);
                continue;
            }
            std::map<uint64_t, std::vector<std::string>> grouped;
            for (const auto& block : blocks) grouped[block.height()].push_back(block.hash());
            std::string calculated;
            SumHeightsHash(grouped, calculated);
            const std::string& agreed = sum_hashes.at(asked->second);
            if (calculated != agreed)
            {
                ERRORLOG("check sum hash at height {} fail, cal_sum_hash:{}, sum_hash:{}", ack.height(), calculated,
                         agreed);
                from_zero_refused_peers.insert(peer);
                continue;
            }
            if (const int differs = CompareWithOwnBlocks(reader, grouped, self_node_height); differs != 0)
                return differs;

            fetched.insert(ack.height());
            left_out.erase(peer);
            if (std::find(served.begin(), served.end(), peer) == served.end()) served.push_back(peer);
            BlockCacheMap set;
            for (const auto& block : blocks) AddBlockToMap(block, set);
            std::lock_guard<std::mutex> lock(sync_from_zero_cache_mutex);
            sync_from_zero_cache[ack.height()] = std::move(set);
        }
        // What arrived goes to the pool at once, as far as no segment below
        // it is missing.
        handed_to = HandOverSegmentsBelow(handed_to, LowestMissing(heights, fetched));

        // A holder that let its wait pass, answered another segment or
        // served a refused one is left out for the round: each segment still
        // missing goes to the next holder, one not asked yet in the round
        // first, then one that delivered.
        segment_of.clear();
        if (pass + 1 >= kSegmentPasses) break;
        std::vector<std::string> next;
        for (const auto& id : holders)
            if (asked_in_round.count(id) == 0 && from_zero_refused_peers.count(id) == 0) next.push_back(id);
        for (const auto& id : served)
            if (left_out.count(id) == 0 && from_zero_refused_peers.count(id) == 0) next.push_back(id);
        segment_of = assign(next, fetched);
    }
    if (fetched.empty()) return -8;

    heights.erase(std::remove_if(heights.begin(), heights.end(), [&](uint64_t h) { return fetched.count(h) > 0; }),
                  heights.end());
    {
        std::lock_guard<std::mutex> lock(sync_from_zero_cache_mutex);
        sync_from_zero_reserve_heights = heights;
    }
    if (heights.empty()) from_zero_refused_peers.clear();
    return 0;
}

uint64_t SyncBlock::HandOverSegmentsBelow(uint64_t height, uint64_t below)
{
    // One hand-over at a time; it runs beside the next pass or round.
    if (from_zero_add_thread_.joinable()) from_zero_add_thread_.join();
    // Only segments that follow the height without a gap can be saved: the
    // run of cached segments from the one holding the next height on, up to
    // a missing one.
    {
        std::lock_guard<std::mutex> lock(sync_from_zero_cache_mutex);
        auto first = sync_from_zero_cache.begin();
        if (first == sync_from_zero_cache.end() || first->first >= below ||
            first->first > ca_algorithm::GetSumHashCeilingHeight(height + 1))
            return height;
        auto last = first;
        for (auto next = std::next(first);
             next != sync_from_zero_cache.end() && next->first < below && next->first == last->first + kSegment; ++next)
            last = next;
        below = last->first + 1;
        height = std::max(height, last->first);
    }
    from_zero_add_thread_ = std::thread(&SyncBlock::from_zero_sync_add_thread, this, below);
    return height;
}

void SyncBlock::from_zero_sync_add_thread(uint64_t below)
{
    std::lock_guard<std::mutex> lock(sync_from_zero_cache_mutex);
    INFOLOG("from_zero_sync_add_thread start");
    const auto end = sync_from_zero_cache.lower_bound(below);
    for (auto it = sync_from_zero_cache.begin(); it != end; ++it)
        HandOverBlocks(HandOver::sync, it->second, global::ca::SaveType::SyncFromZero);
    sync_from_zero_cache.erase(sync_from_zero_cache.begin(), end);
}

void SendFromZeroSyncGetSumHashReq(const std::string& node_id, const std::string& msg_id,
                                   const std::vector<uint64_t>& heights)
{
    SyncFromZeroGetSumHashReq req;
    req.set_self_node_id(net_get_self_node_id());
    req.set_msg_id(msg_id);
    for (uint64_t h : heights) req.add_heights(h);
    net_send_message(node_id, req, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

void SendFromZeroSyncGetSumHashAck(const std::string& node_id, const std::string& msg_id,
                                   const std::vector<uint64_t>& heights)
{
    DEBUGLOG("handle FromZeroSyncGetSumHashAck from {}", node_id);
    DBReader reader;
    SyncFromZeroGetSumHashAck ack;
    int asked = 0;
    for (uint64_t h : heights)
    {
        if (++asked > kMaxSumHashHeights) break;
        DEBUGLOG("FromZeroSyncGetSumHashAck get height {}", h);
        std::string sum_hash;
        if (reader.GetSumHashByHeight(h, sum_hash) != DB_SUCCESS)
        {
            DEBUGLOG("fail to get sum hash height at height {}", h);
            continue;
        }
        auto* entry = ack.add_sum_hashes();
        entry->set_height(h);
        entry->set_hash(sum_hash);
    }
    DEBUGLOG("sum hash size {}:{}", ack.sum_hashes_size(), ack.sum_hashes_size());
    ack.set_code(ack.sum_hashes_size() > 0 ? 1 : 0);
    ack.set_self_node_id(net_get_self_node_id());
    ack.set_msg_id(msg_id);
    DEBUGLOG("SyncFromZeroGetSumHashAck: id:{} , msg_id:{}", node_id, msg_id);
    net_send_message(node_id, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

void SendFromZeroSyncGetBlockReq(const std::string& node_id, const std::string& msg_id, uint64_t height)
{
    SyncFromZeroGetBlockReq req;
    req.set_self_node_id(net_get_self_node_id());
    req.set_msg_id(msg_id);
    req.set_height(height);
    net_send_message(node_id, req, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

void SendFromZeroSyncGetBlockAck(const std::string& node_id, const std::string& msg_id, uint64_t height,
                                 const msg_data& from)
{
    if (height < kSegment)
    {
        DEBUGLOG("sum height {} less than sum hash range", height);
        return;
    }
    DBReader reader;
    std::vector<std::string> hashes;
    if (reader.GetBlockHashesByBlockHeight(height - (kSegment - 1), height, hashes) != DB_SUCCESS)
    {
        DEBUGLOG("GetBlockHashesByBlockHeight at height {}:{} fail", height - (kSegment - 1), height);
        return;
    }
    // A segment travels whole or not at all: one listing more blocks than
    // any answer counts is not read.
    if (hashes.size() > kMostSegmentBlocks)
    {
        DEBUGLOG("segment at height {} lists {} blocks, more than an answer carries", height, hashes.size());
        return;
    }
    SyncFromZeroGetBlockAck ack;
    ack.set_self_node_id(net_get_self_node_id());
    ack.set_msg_id(msg_id);
    ack.set_height(height);
    BlockAnswerBuild build(from, msg_id.size(), 16);
    for (const auto& hash : hashes)
    {
        std::string raw;
        if (build.Take(reader, hash, raw) != BlockAnswerBuild::Read::taken)
        {
            DEBUGLOG("segment at height {} unanswered: a block is missing or the answer has no room", height);
            return;
        }
        ack.add_blocks(std::move(raw));
    }
    DEBUGLOG("response sum hash blocks at height {} to {}", height, node_id);
    net_send_message(node_id, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

int HandleFromZeroSyncGetSumHashReq(const std::shared_ptr<SyncFromZeroGetSumHashReq>& msg, const msg_data& from)
{
    DEBUGLOG("SyncFromZeroGetSumHashReq: id:{}, msg_id:{}", msg->self_node_id(), msg->msg_id());
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    const std::vector<uint64_t> heights(msg->heights().begin(), msg->heights().end());
    SendFromZeroSyncGetSumHashAck(msg->self_node_id(), msg->msg_id(), heights);
    return 0;
}

int HandleFromZeroSyncGetSumHashAck(const std::shared_ptr<SyncFromZeroGetSumHashAck>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
    return 0;
}

int HandleFromZeroSyncGetBlockReq(const std::shared_ptr<SyncFromZeroGetBlockReq>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    if (msg->height() < kSegment) return 0;
    AnswerInTurn(from, [msg, asker = Asker(from)] {
        SendFromZeroSyncGetBlockAck(msg->self_node_id(), msg->msg_id(), msg->height(), asker);
    });
    return 0;
}

int HandleFromZeroSyncGetBlockAck(const std::shared_ptr<SyncFromZeroGetBlockAck>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
    return 0;
}
