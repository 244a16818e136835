// New sync: block hashes and blocks of the ranges the sum-hash step found
// different, with the rollback of own blocks the network does not hold,
// and the answers to the same requests of other nodes. The sum-hash step
// and from-zero sync are not in place yet: a round of either mode fails at
// that step without asking any peer, and the node keeps to fast sync for
// the heights the block pool reports.
#include <algorithm>

#include "ca/ca_algorithm.h"
#include "ca/ca_clock.h"
#include "ca/ca_sync_block.h"
#include "common/global_data.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/peer_auth.h"
#include "net/peer_node.h"

namespace {

// Widest height-hash request answered (end - start) and most block hashes
// one block request may name.
constexpr uint64_t kMaxHeightRange = 500;
constexpr size_t kMaxBlockRequest = 5000;
// An own block near the top is rolled back only once older than this.
constexpr uint64_t kRollbackAge = 100000000;

}  // namespace

int SyncBlock::GetSyncSumHashNode(const std::vector<std::string>&, uint64_t, uint64_t, std::map<uint64_t, uint64_t>&,
                                  std::vector<std::string>&, uint64_t&)
{
    return -1;
}

int SyncBlock::GetFromZeroSyncSumHashNode(const std::vector<std::string>&, const std::vector<uint64_t>&, uint64_t,
                                          std::set<std::string>&, std::map<uint64_t, std::string>&)
{
    return -1;
}

int SyncBlock::GetFromZeroSyncBlockData(const std::map<uint64_t, std::string>&, std::vector<uint64_t>&,
                                        std::set<std::string>&, uint64_t)
{
    return -1;
}

// Asks the peers for the hashes of the range, counts who reported each hash, sorts the hashes into
// blocks to fetch and blocks to roll back, then looks through own blocks of the range that no
// answer named. Returns 0 with req_hashes empty or filled together with sync_node_ids; -1 and -2
// the question failed, -3 and -5 the store failed, -4, -6 and -7 a rollback is due but not all
// known peers were asked, -8 a rollback was handed over, -9 no peer reported all needed hashes.
int SyncBlock::GetSyncBlockHashNode(const std::vector<std::string>& send_node_ids, uint64_t start_sync_height,
                                    uint64_t end_sync_height, uint64_t self_node_height, uint64_t chain_height,
                                    std::vector<std::string>& sync_node_ids, std::vector<std::string>& req_hashes)
{
    const size_t send_num = send_node_ids.size();
    std::vector<std::string> answers;
    bool complete = false;
    const auto send = [&](const std::string& id, const std::string& msg_id) {
        DEBUGLOG("new sync get block hash from {}", id);
        SendSyncGetHeightHashReq(id, msg_id, start_sync_height, end_sync_height);
    };
    if (!AskPeers(send_node_ids, ExpectedAnswers(send_num, 0.8), new_sync_wait_s, send, answers, &complete))
        return -1;
    // An incomplete round still counts from half of the asked peers on: of 10 asked, 5 answers go
    // on and 4 give -2.
    if (!complete && static_cast<double>(answers.size()) < static_cast<double>(send_num) * 0.5)
    {
        ERRORLOG("wait sync block hash time out send:{} recv:{}", send_num, answers.size());
        return -2;
    }

    std::map<std::string, std::set<std::string>> reporters;
    uint64_t successful = 0;
    for (const auto& answer : answers)
    {
        SyncGetHeightHashAck ack;
        if (!ack.ParseFromString(answer) || ack.code() != 0) continue;
        ++successful;
        for (const auto& hash : ack.block_hashes()) reporters[hash].insert(ack.self_node_id());
    }
    // The integer division comes first, so the quorum moves in steps of four: 10 to 14 successful
    // answers need 8 reporters, 15 need 12.
    const uint64_t verify_num = successful / 5 * 4;
    req_hashes.clear();

    const uint64_t peer_node_size = MagicSingleton<PeerNode>::GetInstance()->get_nodelist_size();
    const bool all_asked = peer_node_size <= sync_send_new_sync_num;
    const uint64_t now = ca_clock::Now();
    BlockCacheMap rollback;
    // The two rollback tests of a held block the quorum does not report:
    // far below the chain height always; more than 10 below the own height
    // only when old and every known peer was asked (else code).
    const auto judge = [&](const CBlock& block, int not_all_asked_code) {
        // The order tests stand before the subtractions because heights and times are unsigned and
        // would wrap. With chain_height 100 a block at 89 is taken (distance 11), one at 90 is
        // left to the second test.
        const uint64_t h = block.height();
        if (h < chain_height && chain_height - h > 10)
        {
            AddBlockToMap(block, rollback);
            return 0;
        }
        if (h < self_node_height && self_node_height - h > 10 && block.time() < now &&
            now - block.time() > kRollbackAge)
        {
            if (!all_asked) return not_all_asked_code;
            AddBlockToMap(block, rollback);
        }
        return 0;
    };

    DBReader reader;
    std::set<std::string> reported_and_held;
    std::vector<std::string> needed;
    std::set<std::string> fetch_peers;
    for (const auto& [hash, ids] : reporters)
    {
        std::string raw;
        const auto status = reader.GetBlockByBlockHash(hash, raw);
        // Not found is a plain answer here and means the block is missing locally. Other failures
        // stop the pass, since a held block could otherwise pass for a missing one.
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -3;
        const bool held = status == DB_SUCCESS;
        if (held) reported_and_held.insert(hash);
        // Quorum and not held: fetch. Below the quorum but held: test for rollback. In the two
        // remaining cases the node agrees with the quorum or the hash lacks support, and nothing
        // is done.
        if (ids.size() >= verify_num && !held)
        {
            // Keeps the peers that reported all needed hashes so far: {A, B, C} and then {B, C, D}
            // leave {B, C}. The test looks at needed rather than fetch_peers, so an intersection
            // that has run empty is not started afresh.
            if (needed.empty())
            {
                fetch_peers = ids;
            }
            else
            {
                std::set<std::string> common;
                std::set_intersection(fetch_peers.begin(), fetch_peers.end(), ids.begin(), ids.end(),
                                      std::inserter(common, common.end()));
                fetch_peers.swap(common);
            }
            needed.push_back(hash);
        }
        else if (ids.size() < verify_num && held)
        {
            CBlock block;
            if (!block.ParseFromString(raw)) continue;
            if (const int code = judge(block, -4); code != 0) return code;
        }
    }

    const uint64_t last = std::min(end_sync_height, self_node_height);
    if (last >= start_sync_height)
    {
        std::vector<std::string> own;
        const auto status = reader.GetBlockHashesByBlockHeight(start_sync_height, last, own);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -5;
        for (const auto& hash : own)
        {
            // Hashes in this set were settled in the loop above; what remains are own blocks that
            // no usable answer named.
            if (reported_and_held.count(hash) > 0) continue;
            std::string raw;
            CBlock block;
            if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS || !block.ParseFromString(raw)) continue;
            if (const int code = judge(block, -6); code != 0) return code;
        }
    }

    // Rollback goes before fetching: needed is dropped for this pass and req_hashes stays empty.
    if (!rollback.empty())
    {
        if (!all_asked)
        {
            DEBUGLOG("sync_send_new_sync_num:{} < peer_node_size:{}", sync_send_new_sync_num.load(), peer_node_size);
            // Raises the number to the known peers, so a later pass finds all_asked true as long
            // as the number is kept and the peer list has not grown.
            sync_send_new_sync_num = peer_node_size;
            return -7;
        }
        DEBUGLOG("==== new sync rollback ====");
        HandOverBlocks(HandOver::rollback, rollback, global::ca::SaveType::SyncNormal);
        return -8;
    }
    if (needed.empty()) return 0;
    req_hashes = needed;
    sync_node_ids.assign(fetch_peers.begin(), fetch_peers.end());
    // Each needed hash had its quorum, yet no single peer reported them all, so nobody is left to
    // receive the one combined request.
    return sync_node_ids.empty() ? -9 : 0;
}

// Takes the two lists that GetSyncBlockHashNode fills, asks for the whole hash list and hands the
// matching blocks over. Empty lists count as done. The result 0 means that the answers were worked
// through, not that each block of req_hashes arrived.
int SyncBlock::GetSyncBlockData(const std::vector<std::string>& send_node_ids,
                                const std::vector<std::string>& req_hashes)
{
    if (send_node_ids.empty() || req_hashes.empty()) return 0;
    std::vector<std::string> answers;
    bool complete = false;
    const auto send = [&](const std::string& id, const std::string& msg_id) {
        SendSyncGetBlockReq(id, msg_id, req_hashes);
        DEBUGLOG("new sync block from {}", id);
    };
    if (!AskPeers(send_node_ids, ExpectedAnswers(send_node_ids.size(), 0.8), new_sync_wait_s, send, answers,
                  &complete))
        return -1;
    // One answer is enough here, unlike for the hashes, because each block is checked by itself
    // and needs no majority.
    if (!complete && answers.empty())
    {
        ERRORLOG("wait sync block data time out send:{} recv:{}", send_node_ids.size(), answers.size());
        return -2;
    }
    const std::set<std::string> wanted(req_hashes.begin(), req_hashes.end());
    BlockCacheMap blocks;
    for (const auto& answer : answers)
    {
        SyncGetBlockAck ack;
        if (!ack.ParseFromString(answer)) continue;
        for (const auto& raw : ack.blocks())
        {
            CBlock block;
            // The hash field is the sender's claim: it must be one that was asked for, and
            // CalcBlockHash must give the same text for the content, so a different body under a
            // wanted hash is dropped.
            if (!block.ParseFromString(raw) || wanted.count(block.hash()) == 0) continue;
            if (ca_algorithm::CalcBlockHash(block) != block.hash()) continue;
            AddBlockToMap(block, blocks);
        }
    }
    HandOverBlocks(HandOver::sync, blocks, global::ca::SaveType::SyncNormal);
    return 0;
}

void SendSyncGetHeightHashReq(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                              uint64_t end_height)
{
    SyncGetHeightHashReq req;
    req.set_self_node_id(net_get_self_node_id());
    req.set_msg_id(msg_id);
    req.set_start_height(start_height);
    req.set_end_height(end_height);
    net_send_message(node_id, req, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

// Fills ack and sends nothing; HandleSyncGetHeightHashReq sends it, refusals included. Codes: -1
// end below start, -2 range too wide, -3 own top unreadable, -4 start above the own top, -5 hashes
// unreadable, 0 with the hashes.
void SendSyncGetHeightHashAck(SyncGetHeightHashAck& ack, const std::string& node_id, const std::string& msg_id,
                              uint64_t start_height, uint64_t end_height)
{
    (void)node_id;
    if (end_height < start_height)
    {
        ack.set_code(-1);
        return;
    }
    // Relies on the test above, without which the unsigned difference could wrap. Heights 100 to
    // 600 pass, 100 to 601 give -2.
    if (end_height - start_height > kMaxHeightRange)
    {
        ack.set_code(-2);
        return;
    }
    ack.set_self_node_id(net_get_self_node_id());
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop(txn, top)");
        ack.set_code(-3);
        return;
    }
    ack.set_msg_id(msg_id);
    // The range is cut to what this node holds, so start has to be tested again: 950 to 1000 with
    // top 900 becomes 950 to 900 and gives -4.
    end_height = std::min(end_height, top);
    if (end_height < start_height)
    {
        ack.set_code(-4);
        return;
    }
    std::vector<std::string> hashes;
    if (reader.GetBlockHashesByBlockHeight(start_height, end_height, hashes) != DB_SUCCESS)
    {
        ack.set_code(-5);
        return;
    }
    std::sort(hashes.begin(), hashes.end());
    for (auto& hash : hashes) ack.add_block_hashes(std::move(hash));
    ack.set_code(0);
}

void SendSyncGetBlockReq(const std::string& node_id, const std::string& msg_id,
                         const std::vector<std::string>& block_hashes)
{
    SyncGetBlockReq req;
    req.set_self_node_id(net_get_self_node_id());
    req.set_msg_id(msg_id);
    for (const auto& hash : block_hashes) req.add_block_hashes(hash);
    net_send_message(node_id, req, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

// An empty list, more than kMaxBlockRequest hashes or a failed read get no reply at all, so the
// asker notices it only by waiting.
void SendSyncGetBlockAck(const std::string& node_id, const std::string& msg_id,
                         const std::vector<std::string>& block_hashes)
{
    if (block_hashes.size() > kMaxBlockRequest) return;
    std::vector<std::string> blocks;
    if (block_hashes.empty() || DBReader().GetBlocksByBlockHash(block_hashes, blocks) != DB_SUCCESS) return;
    SyncGetBlockAck ack;
    ack.set_msg_id(msg_id);
    // Whole blocks in the asked order, as many as fit in one frame; the
    // asker asks for the rest in its next round.
    size_t size = msg_id.size();
    for (auto& raw : blocks)
    {
        size += raw.size() + 16;
        // Stops at the first block that does not fit, even if a later one would, so the answer is
        // an unbroken start of the list read.
        if (size > SyncAnswerLimit()) break;
        ack.add_blocks(std::move(raw));
    }
    net_send_message(node_id, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

// self_node_id is both the claimed sender and the address of the reply, so it is checked against
// the connection before it is used. A mismatch is dropped without an answer.
int HandleSyncGetHeightHashReq(const std::shared_ptr<SyncGetHeightHashReq>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    SyncGetHeightHashAck ack;
    SendSyncGetHeightHashAck(ack, msg->self_node_id(), msg->msg_id(), msg->start_height(), msg->end_height());
    net_send_message(msg->self_node_id(), ack, net_com::kCompress_True, net_com::kEncrypt_False,
                     net_com::kPriority_Chain);
    return 0;
}

// GetSyncBlockHashNode counts reporters by self_node_id, hence the check of that id before the
// answer is filed under its msg_id.
int HandleSyncGetHeightHashAck(const std::shared_ptr<SyncGetHeightHashAck>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), msg->SerializeAsString());
    return 0;
}

int HandleSyncGetBlockReq(const std::shared_ptr<SyncGetBlockReq>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    const std::vector<std::string> hashes(msg->block_hashes().begin(), msg->block_hashes().end());
    SendSyncGetBlockAck(msg->self_node_id(), msg->msg_id(), hashes);
    return 0;
}

// Block answers carry no sender id, as SendSyncGetBlockAck sets none; GetSyncBlockData judges
// their blocks by hash.
int HandleSyncGetBlockAck(const std::shared_ptr<SyncGetBlockAck>& msg, const msg_data& from)
{
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), msg->SerializeAsString());
    return 0;
}
