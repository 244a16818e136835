// Fast sync: settles the blocks of one height on which the node is out of
// step, by a majority of the peers' block hashes of that height, and
// answers the same requests of other nodes.
#include <algorithm>
#include <set>

#include "ca/rules/chain_rules.h"
#include "ca/rules/tx_shape.h"
#include "ca/rules/clock.h"
#include "ca/sync/sync_block.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/dispatcher.h"
#include "net/net_api.h"
#include "net/peer_auth.h"
#include "net/peer_node.h"

namespace {

// Widest hash request answered (end - start); rounds ask a single height.
constexpr uint64_t kMaxHashRange = 1000;
// Most block hashes one block request may name.
constexpr size_t kMaxBlockRequest = 5000;
// A block is listed once it is older than this, and an own block no
// majority holds is rolled back once older than the second.
constexpr uint64_t kListedAge = 59999999;
constexpr uint64_t kRollbackAge = 60000000;

bool OlderThan(uint64_t block_time, uint64_t now, uint64_t age) { return block_time < now && now - block_time > age; }

// The content of a hash answer: per height from start to the lower of end
// and the own top, the hashes of its blocks old enough to be settled.
bool GetHeightBlockHash(uint64_t start, uint64_t end, std::vector<FastSyncBlockHashs>& out)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("(GetHeightBlockHash) GetBlockTop failed !");
        return false;
    }
    const uint64_t now = ca_clock::Now();
    for (uint64_t h = start; h <= end && h <= top; ++h)
    {
        std::vector<std::string> hashes;
        std::vector<std::string> blocks;
        if (reader.GetBlockHashsByBlockHeight(h, hashes) != DB_SUCCESS) return false;
        if (reader.GetBlocksByBlockHash(hashes, blocks) != DB_SUCCESS) return false;
        FastSyncBlockHashs item;
        item.set_height(h);
        for (const auto& raw : blocks)
        {
            CBlock block;
            if (!block.ParseFromString(raw)) return false;
            if (OlderThan(block.time(), now, kListedAge)) item.add_hashs(block.hash());
        }
        out.push_back(std::move(item));
        if (h == end) break;
    }
    return true;
}

// The own block hashes of the heights start to end - 1.
bool GetHeightBlockHash(uint64_t start, uint64_t end, std::map<uint64_t, std::vector<std::string>>& out)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("(GetHeightBlockHash) GetBlockTop failed !");
        return false;
    }
    for (uint64_t h = start; h < end && h <= top; ++h)
    {
        if (reader.GetBlockHashsByBlockHeight(h, out[h]) != DB_SUCCESS) return false;
    }
    return true;
}

bool ReadBlock(DBReader& reader, const std::string& hash, CBlock& block, bool& found)
{
    std::string raw;
    found = reader.GetBlockByBlockHash(hash, raw) == DB_SUCCESS;
    return !found || block.ParseFromString(raw);
}

}  // namespace

size_t SyncAnswerLimit() { return ProtobufDispatcher::kMaxInflatedSize - 64 * 1024; }

bool SyncBlock::GetFastSyncSumHashNode(const std::vector<std::string>& send_node_ids, uint64_t start_sync_height,
                                       uint64_t end_sync_height, std::vector<FastSyncBlockHashs>& wanted,
                                       std::vector<std::string>& ret_node_ids, uint64_t chain_height)
{
    DEBUGLOG("fast sync start_sync_height: {}   tend_sync_height: {}", start_sync_height, end_sync_height);
    wanted.clear();
    ret_node_ids.clear();

    const size_t send_num = send_node_ids.size();
    WaitAnswers answers;
    bool complete = false;
    const auto send = [&](const std::string& id, const std::string& msg_id) {
        DEBUGLOG("fast sync get block hash from {}", id);
        SendFastSyncGetHashReq(id, msg_id, start_sync_height, end_sync_height);
    };
    if (!AskPeers(send_node_ids, ExpectedAnswers(send_num, 0.8), answer_wait_s, send, answers, &complete))
        return false;
    if (!complete && static_cast<double>(answers.answers.size()) < static_cast<double>(send_num) * 0.5)
    {
        ERRORLOG("wait sync height time out send:{} recv:{}", send_num, answers.answers.size());
        return false;
    }

    // One hit per answer that lists a hash, however often it lists it, and
    // only under a height that was asked. Per answer, the list of each
    // asked height it reports: the evidence a rollback needs.
    std::map<std::string, fast_sync_helper> tally;
    std::vector<std::map<uint64_t, std::set<std::string>>> listings;
    for (const auto& answer : answers.answers)
    {
        FastSyncGetHashAck ack;
        if (!ack.ParseFromString(answer)) continue;
        auto& heights = listings.emplace_back();
        std::set<std::string> listed;
        for (const auto& item : ack.hashs())
        {
            const uint64_t h = item.height();
            if (h < start_sync_height || h > end_sync_height) continue;
            if (static_cast<uint64_t>(item.hashs_size()) > SyncBlock::kMaxListedPerHeight) continue;
            auto [list, fresh] = heights.try_emplace(h);
            if (!fresh) continue;
            for (const auto& hash : item.hashs())
            {
                list->second.insert(hash);
                if (!listed.insert(hash).second) continue;
                auto [it, first] = tally.try_emplace(hash);
                if (first) it->second.height = h;
                ++it->second.hits;
                it->second.ids.insert(ack.self_node_id());
            }
        }
    }
    const size_t parsed = listings.size();

    const uint64_t now = ca_clock::Now();
    std::map<uint64_t, std::vector<std::string>> own_hashes;
    if (!GetHeightBlockHash(start_sync_height, end_sync_height, own_hashes))
    {
        ERRORLOG("query database fail");
        return false;
    }
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("query database fail");
        return false;
    }

    const double majority = 0.66 * static_cast<double>(parsed);
    const auto is_majority = [&](const std::string& hash) {
        auto it = tally.find(hash);
        return it != tally.end() && static_cast<double>(it->second.hits) >= majority;
    };
    std::vector<std::string> requests;
    std::set<uint64_t> majority_heights;
    for (const auto& [hash, record] : tally)
    {
        if (!is_majority(hash)) continue;
        const uint64_t h = record.height;
        majority_heights.insert(h);
        // A majority hash the node holds at another height is no block of
        // this height.
        unsigned int held_at = 0;
        if (reader.GetBlockHeightByBlockHash(hash, held_at) == DB_SUCCESS && held_at != h) continue;
        auto own = own_hashes.find(h);
        if (own == own_hashes.end() || std::find(own->second.begin(), own->second.end(), hash) == own->second.end())
            requests.push_back(hash);
    }

    // Own blocks of the asked heights. One goes back only when more than
    // half of the asked peers report its height's list without it and it is
    // old enough to be listed, and then when a peer listed it, or when a
    // majority hash of its height exists and it lies more than 10 below the
    // chain height.
    BlockCacheMap rollback;
    uint64_t repair_height = 0;
    for (uint64_t h = start_sync_height; h <= end_sync_height && h <= top && rollback.empty(); ++h)
    {
        std::vector<std::string> own_at_height;
        const auto status = reader.GetBlockHashesByBlockHeight(h, h, own_at_height);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND)
        {
            ERRORLOG("GetBlockHashesByBlockHeight error");
            return false;
        }
        std::sort(own_at_height.begin(), own_at_height.end());
        for (const auto& own_hash : own_at_height)
        {
            size_t without = 0;
            for (const auto& heights : listings)
            {
                auto list = heights.find(h);
                if (list != heights.end() && list->second.count(own_hash) == 0) ++without;
            }
            if (without * 2 <= send_num) continue;
            CBlock block;
            bool found = false;
            if (!ReadBlock(reader, own_hash, block, found))
            {
                ERRORLOG("block parse fail");
                return false;
            }
            if (!found)
            {
                ERRORLOG("GetBlockByBlockHash failed");
                return false;
            }
            const bool listed_old = tally.count(own_hash) > 0 && OlderThan(block.time(), now, kRollbackAge);
            // Peers list only blocks older than kListedAge: that they leave
            // out a younger one says nothing about it.
            const bool far_below = majority_heights.count(h) > 0 && h < chain_height && chain_height - h > 10 &&
                                   OlderThan(block.time(), now, kRollbackAge);
            if ((!listed_old && !far_below) || !RollbackAllowed(h, top)) continue;
            AddBlockToMap(block, rollback);
            repair_height = h;
        }
    }

    if (!rollback.empty())
    {
        const uint64_t known = MagicSingleton<PeerNode>::GetInstance()->get_nodelist_size();
        if (sync_send_fast_sync_num < known)
        {
            // Rolling back on the word of some peers only could follow a
            // minority: ask every peer first.
            ERRORLOG("fast sync asked {} peers of {} known, rollback waits for all", sync_send_fast_sync_num.load(),
                     known);
            fast_sync_height = repair_height;
            run_fast_sync_next = true;
            sync_send_fast_sync_num = known;
            return false;
        }
        DEBUGLOG("==== fast sync rollback ====");
        HandOverBlocks(HandOver::rollback, rollback, global::ca::SaveType::SyncNormal);
        return false;
    }
    if (requests.empty()) return false;

    std::set<std::string> holders = tally[requests.front()].ids;
    for (const auto& hash : requests)
    {
        const auto& ids = tally[hash].ids;
        std::set<std::string> common;
        std::set_intersection(holders.begin(), holders.end(), ids.begin(), ids.end(),
                              std::inserter(common, common.end()));
        holders.swap(common);
    }
    ret_node_ids.assign(holders.begin(), holders.end());

    for (const auto& hash : requests)
    {
        const uint64_t h = tally[hash].height;
        auto group = std::find_if(wanted.begin(), wanted.end(),
                                  [h](const FastSyncBlockHashs& g) { return g.height() == h; });
        if (group == wanted.end())
        {
            wanted.emplace_back();
            wanted.back().set_height(h);
            group = wanted.end() - 1;
        }
        group->add_hashs(hash);
    }
    return !ret_node_ids.empty();
}

bool SyncBlock::GetFastSyncBlockData(const std::string& node_id, const std::vector<FastSyncBlockHashs>& wanted,
                                     uint64_t chain_height, std::set<std::string>* delivered)
{
    if (wanted.empty())
    {
        DEBUGLOG("no byzantine data available");
        return true;
    }
    WaitAnswers answers;
    bool complete = false;
    const auto send = [&](const std::string& id, const std::string& msg_id) {
        SendFastSyncGetBlockReq(id, msg_id, wanted);
    };
    if (!AskPeers({node_id}, 1, answer_wait_s, send, answers, &complete))
    {
        DEBUGLOG("create wait fail");
        return false;
    }
    if (!complete)
    {
        ERRORLOG("wait fast sync data for {} fail", node_id);
        return false;
    }
    FastSyncGetBlockAck ack;
    if (!ack.ParseFromString(answers.answers.front()))
    {
        DEBUGLOG("FastSyncGetBlockAck parse fail");
        return false;
    }

    std::set<std::string> wanted_hashes;
    for (const auto& group : wanted) wanted_hashes.insert(group.hashs().begin(), group.hashs().end());
    std::vector<const FastSyncBlock*> entries;
    for (const auto& entry : ack.blocks()) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FastSyncBlock* a, const FastSyncBlock* b) { return a->height() < b->height(); });
    std::set<std::string> taken;
    BlockCacheMap blocks;
    for (const FastSyncBlock* entry : entries)
    {
        for (const auto& raw : entry->blocks())
        {
            CBlock block;
            if (!WithinRecordBounds(CBlock::descriptor(), raw) || !block.ParseFromString(raw) ||
                wanted_hashes.count(block.hash()) == 0)
                continue;
            if (taken.count(block.hash()) > 0) continue;
            // A copy that is not genuine would fail its save and hold the
            // height up: nothing of this peer is taken, the next holder is
            // asked.
            if (!GenuineCopy(block))
            {
                Bar(node_id);
                return false;
            }
            DEBUGLOG("FastSync  block.height(): {} \tblock.hash(): {}", block.height(), block.hash());
            taken.insert(block.hash());
            AddBlockToMap(block, blocks);
        }
    }
    // A peer that delivered nothing usable must not end the round: the
    // next holder is asked instead.
    if (blocks.empty())
    {
        DEBUGLOG("return data empty");
        return false;
    }

    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop fail");
        return false;
    }
    const auto type = IsFromZeroSyncNeeded(top, chain_height) ? global::ca::SaveType::SyncFromZero
                                                              : global::ca::SaveType::SyncNormal;
    HandOverBlocks(HandOver::fast_sync, blocks, type);
    if (delivered != nullptr) delivered->swap(taken);
    return true;
}

void SendFastSyncGetHashReq(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                            uint64_t end_height)
{
    FastSyncGetHashReq req;
    req.set_self_node_id(net_get_self_node_id());
    req.set_msg_id(msg_id);
    req.set_start_height(start_height);
    req.set_end_height(end_height);
    net_send_message(node_id, req, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

void SendFastSyncGetHashAck(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                            uint64_t end_height)
{
    if (end_height < start_height || end_height - start_height > kMaxHashRange) return;
    FastSyncGetHashAck ack;
    ack.set_self_node_id(net_get_self_node_id());
    ack.set_msg_id(msg_id);
    uint64_t top = 0;
    if (DBReader().GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error");
        return;
    }
    ack.set_node_block_height(top);
    std::vector<FastSyncBlockHashs> list;
    if (!GetHeightBlockHash(start_height, end_height, list)) return;
    for (auto& item : list) *ack.add_hashs() = std::move(item);
    net_send_message(node_id, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

void SendFastSyncGetBlockReq(const std::string& node_id, const std::string& msg_id,
                             const std::vector<FastSyncBlockHashs>& hashs)
{
    FastSyncGetBlockReq req;
    req.set_self_node_id(net_get_self_node_id());
    req.set_msg_id(msg_id);
    for (const auto& group : hashs) *req.add_hashs() = group;
    net_send_message(node_id, req, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

void SendFastSyncGetBlockAck(const std::string& node_id, const std::string& msg_id,
                             const std::vector<FastSyncBlockHashs>& hashs, const msg_data& from)
{
    size_t asked = 0;
    for (const auto& group : hashs) asked += static_cast<size_t>(group.hashs_size());
    if (asked > kMaxBlockRequest || hashs.size() > kMaxBlockRequest) return;

    DBReader reader;
    // Own blocks of the asked heights that were asked for, each once.
    std::vector<std::string> wanted;
    std::set<std::string> listed;
    for (const auto& group : hashs)
    {
        std::vector<std::string> own;
        if (reader.GetBlockHashsByBlockHeight(group.height(), own) != DB_SUCCESS) return;
        for (auto& hash : own)
        {
            if (listed.count(hash) == 0 &&
                std::find(group.hashs().begin(), group.hashs().end(), hash) != group.hashs().end())
            {
                listed.insert(hash);
                wanted.push_back(std::move(hash));
            }
        }
    }
    if (wanted.empty()) return;

    BlockAnswerBuild build(from, msg_id.size(), 32);
    FastSyncGetBlockAck ack;
    ack.set_msg_id(msg_id);
    std::string raw;
    for (const auto& hash : wanted)
    {
        // Whole blocks only, as many as fit in one frame and the asker's
        // charge, read one at a time so that nothing is read past them; the
        // asker asks again for the rest.
        const auto read = build.Take(reader, hash, raw);
        if (read == BlockAnswerBuild::Read::missing) return;
        if (read == BlockAnswerBuild::Read::full) break;
        CBlock block;
        if (!block.ParseFromString(raw)) return;
        FastSyncBlock* entry = nullptr;
        for (auto& e : *ack.mutable_blocks())
        {
            if (e.height() == block.height()) entry = &e;
        }
        if (entry == nullptr)
        {
            entry = ack.add_blocks();
            entry->set_height(block.height());
        }
        entry->add_blocks(raw);
    }
    if (ack.blocks_size() == 0) return;
    net_send_message(node_id, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

int HandleFastSyncGetHashReq(const std::shared_ptr<FastSyncGetHashReq>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    SendFastSyncGetHashAck(msg->self_node_id(), msg->msg_id(), msg->start_height(), msg->end_height());
    return 0;
}

int HandleFastSyncGetHashAck(const std::shared_ptr<FastSyncGetHashAck>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
    return 0;
}

int HandleFastSyncGetBlockReq(const std::shared_ptr<FastSyncGetBlockReq>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    size_t asked = 0;
    for (const auto& group : msg->hashs()) asked += static_cast<size_t>(group.hashs_size());
    if (asked > kMaxBlockRequest || static_cast<size_t>(msg->hashs_size()) > kMaxBlockRequest) return 0;
    AnswerInTurn(from, [msg, asker = Asker(from)] {
        const std::vector<FastSyncBlockHashs> groups(msg->hashs().begin(), msg->hashs().end());
        SendFastSyncGetBlockAck(msg->self_node_id(), msg->msg_id(), groups, asker);
    });
    return 0;
}

int HandleFastSyncGetBlockAck(const std::shared_ptr<FastSyncGetBlockAck>& msg, const msg_data& from)
{
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
    return 0;
}
