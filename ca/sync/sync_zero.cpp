// From-zero sync: a node far below the network fetches whole segments of
// 100 heights, each from one peer, and accepts a segment only when its
// blocks are sound and reproduce the sum hash the peers agree on. Accepted
// segments wait in the cache until every segment asked for has arrived;
// then they go to the block pool together, in ascending order.
#include <algorithm>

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
                                          std::map<uint64_t, std::string>& sum_hashes)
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
    struct Reported {
        uint64_t height = 0;
        std::set<std::string> ids;
    };
    std::map<std::string, Reported> reporters;
    size_t successful = 0;
    for (const auto& answer : answers.answers)
    {
        SyncFromZeroGetSumHashAck ack;
        if (!ack.ParseFromString(answer)) continue;
        // Holding none of the sum hashes says something only when every
        // known peer was asked.
        if (ack.code() == 0)
        {
            if (all_asked) ++successful;
            continue;
        }
        ++successful;
        for (const auto& entry : ack.sum_hashes())
        {
            if (asked.count(entry.height()) == 0) continue;
            auto [it, fresh] = reporters.try_emplace(entry.hash());
            if (fresh) it->second.height = entry.height();
            it->second.ids.insert(ack.self_node_id());
        }
    }
    const bool quorum = all_asked ? successful >= static_cast<size_t>(static_cast<double>(send_num) * 0.9)
                                  : successful > static_cast<size_t>(static_cast<double>(send_num) * 0.66);
    if (!quorum)
    {
        ERRORLOG("check_byzantine error, send_num = {} , success_count = {}", send_num, successful);
        return -3;
    }

    const uint64_t next_segment = (self_node_height / kSegment + 1) * kSegment;
    for (const auto& [hash, reported] : reporters)
    {
        if (static_cast<double>(reported.ids.size()) >= 0.66 * static_cast<double>(successful))
        {
            sum_hashes[reported.height] = hash;
            ret_node_ids.insert(reported.ids.begin(), reported.ids.end());
            continue;
        }
        if (!all_asked || reported.height > next_segment || sum_hashes.count(reported.height) > 0) continue;
        // A disputed segment next to the own height: follow its most
        // reported sum hash, but never fewer than half of the answers.
        const Reported* most = nullptr;
        std::string most_hash;
        for (const auto& [other_hash, other] : reporters)
        {
            if (other.height == reported.height && (most == nullptr || other.ids.size() > most->ids.size()))
            {
                most = &other;
                most_hash = other_hash;
            }
        }
        if (most->ids.size() * 2 <= successful) continue;
        sum_hashes = {{reported.height, most_hash}};
        ret_node_ids = most->ids;
        break;
    }
    return sum_hashes.empty() ? -4 : 0;
}

int SyncBlock::GetFromZeroSyncBlockData(const std::map<uint64_t, std::string>& sum_hashes,
                                        std::vector<uint64_t>& heights, std::set<std::string>& send_node_ids,
                                        uint64_t self_node_height)
{
    if (send_node_ids.empty() || sum_hashes.empty()) return -1;
    // A peer that served a refused segment is left out while others can
    // take its place: else, holding one of the lowest ids, it would be asked
    // for the same segment again in every round.
    for (auto it = send_node_ids.begin(); it != send_node_ids.end() && send_node_ids.size() > sum_hashes.size();)
        it = from_zero_refused_peers.count(*it) > 0 ? send_node_ids.erase(it) : std::next(it);
    while (send_node_ids.size() > sum_hashes.size()) send_node_ids.erase(std::prev(send_node_ids.end()));
    if (send_node_ids.size() < sum_hashes.size())
    {
        DEBUGLOG("send_node_ids.size() != sum_hashes.size(), {}:{}", send_node_ids.size(), sum_hashes.size());
        return -2;
    }
    std::map<std::string, uint64_t> segment_of;
    auto segment = sum_hashes.begin();
    for (const auto& id : send_node_ids) segment_of[id] = (segment++)->first;

    const std::vector<std::string> ids(send_node_ids.begin(), send_node_ids.end());
    WaitAnswers answers;
    bool complete = false;
    const auto send = [&](const std::string& id, const std::string& msg_id) {
        SendFromZeroSyncGetBlockReq(id, msg_id, segment_of[id]);
        DEBUGLOG("from zero sync get block at height {} from {}", segment_of[id], id);
    };
    if (!AskPeers(ids, static_cast<uint32_t>(ids.size()), new_sync_wait_s, send, answers, &complete)) return -3;
    if (!complete) DEBUGLOG("wait sync block data time out send:{} recv:{}", ids.size(), answers.answers.size());

    DBReader reader;
    std::set<uint64_t> fetched;
    for (const auto& answer : answers.answers)
    {
        SyncFromZeroGetBlockAck ack;
        if (!ack.ParseFromString(answer)) continue;
        std::vector<CBlock> blocks;
        if (!CheckedSegment(ack, blocks))
        {
            from_zero_refused_peers.insert(ack.self_node_id());
            continue;
        }
        std::map<uint64_t, std::vector<std::string>> grouped;
        for (const auto& block : blocks) grouped[block.height()].push_back(block.hash());
        std::string calculated;
        SumHeightsHash(grouped, calculated);
        auto agreed = sum_hashes.find(ack.height());
        if (agreed == sum_hashes.end())
        {
            DEBUGLOG("fail to get sum hash at height {}", ack.height());
            continue;
        }
        if (calculated != agreed->second)
        {
            ERRORLOG("check sum hash at height {} fail, cal_sum_hash:{}, sum_hash:{}", ack.height(), calculated,
                     agreed->second);
            from_zero_refused_peers.insert(ack.self_node_id());
            continue;
        }

        for (auto& [h, segment_hashes] : grouped)
        {
            if (h > self_node_height) break;
            std::vector<std::string> own;
            const auto status = reader.GetBlockHashesByBlockHeight(h, h, own);
            if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -4;
            std::vector<std::string> own_sorted = own;
            std::string own_digest;
            std::string segment_digest;
            SortedHashesDigest(own_sorted, own_digest);
            SortedHashesDigest(segment_hashes, segment_digest);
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

        fetched.insert(ack.height());
        BlockCacheMap set;
        for (const auto& block : blocks) AddBlockToMap(block, set);
        std::lock_guard<std::mutex> lock(sync_from_zero_cache_mutex);
        sync_from_zero_cache[ack.height()] = std::move(set);
    }
    if (fetched.empty()) return -8;

    heights.erase(std::remove_if(heights.begin(), heights.end(), [&](uint64_t h) { return fetched.count(h) > 0; }),
                  heights.end());
    {
        std::lock_guard<std::mutex> lock(sync_from_zero_cache_mutex);
        sync_from_zero_reserve_heights = heights;
    }
    if (heights.empty())
    {
        from_zero_refused_peers.clear();
        // One hand-over at a time; it runs beside the next round.
        if (from_zero_add_thread_.joinable()) from_zero_add_thread_.join();
        from_zero_add_thread_ = std::thread(&SyncBlock::from_zero_sync_add_thread, this);
    }
    return 0;
}

void SyncBlock::from_zero_sync_add_thread()
{
    std::lock_guard<std::mutex> lock(sync_from_zero_cache_mutex);
    INFOLOG("from_zero_sync_add_thread start");
    for (const auto& [height, blocks] : sync_from_zero_cache)
        HandOverBlocks(HandOver::sync, blocks, global::ca::SaveType::SyncFromZero);
    sync_from_zero_cache.clear();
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
