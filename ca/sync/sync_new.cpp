// New sync: per-height digests of a window compared with the peers', the
// network's chain height from their tops, the close comparison of a
// disputed height, then block hashes and blocks of the ranges that differ,
// with the rollback of own blocks the network does not hold; and the
// answers to the same requests of other nodes.
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "ca/rules/chain_rules.h"
#include "ca/rules/tx_shape.h"
#include "ca/rules/clock.h"
#include "ca/blocks/block_pool.h"
#include "ca/blocks/peer_voices.h"
#include "ca/sync/sync_block.h"
#include "net/global_data.h"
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
// Widest window a sum-hash request is answered for (end - start).
constexpr uint64_t kMaxSumHashWindow = 1000;
// An own block near the top is rolled back only once older than this.
constexpr uint64_t kRollbackAge = 100000000;
// How far below the own top a range reaches for the blocks the node lacks
// there to be fetched and settled with its own by the order (the reach of
// the block pool's settlement).
constexpr uint64_t kContestedReach = BlockHelper::kContestedReach;
// The most siblings fetched to settle per range and round.
constexpr size_t kMostSettledPerRange = 4;
// The most hashes a height-hash answer may list for start..end.
uint64_t MostListed(uint64_t start, uint64_t end)
{
    const uint64_t heights = end - start + 1;
    constexpr uint64_t perHeight = SyncBlock::kMaxListedPerHeight;
    return heights > kMaxHeightRange + 1 ? (kMaxHeightRange + 1) * perHeight : heights * perHeight;
}

// An own block that the network's agreed hashes lack: added to the
// rollback set when far below the chain height, or when more than 10 below
// the own height and old; the latter only when every known peer was asked,
// else code is returned. 0 otherwise.
int RollbackIfLacked(const CBlock& block, uint64_t chain_height, uint64_t self_node_height, uint64_t now,
                     bool all_asked, int code, BlockCacheMap& rollback)
{
    const uint64_t h = block.height();
    if (h < chain_height && chain_height - h > 10)
    {
        SyncBlock::AddBlockToMap(block, rollback);
        return 0;
    }
    if (h < self_node_height && self_node_height - h > 10 && block.time() < now && now - block.time() > kRollbackAge)
    {
        if (!all_asked) return code;
        SyncBlock::AddBlockToMap(block, rollback);
    }
    return 0;
}

bool AllPeersAsked(uint64_t peer_node_size) { return peer_node_size <= SyncBlock::sync_send_new_sync_num; }

// A majority counts answers: more than half of those that answered, and
// never one peer alone. A peer that stays silent counts for neither side.
bool MostOfAnswers(size_t agreeing, size_t answered) { return agreeing >= 2 && agreeing * 2 > answered; }

// Whether a block the node lacks near the top is listed by enough of the
// answers to be fetched and settled by the block pool: by two of them, or
// by more than a third where fewer than three answered. The pool decides
// on the block itself; the count only keeps one peer among many from
// sending the node after made-up hashes.
bool WorthSettling(size_t listers, size_t answered) { return listers >= 2 || listers * 3 > answered; }

// The digest of the blocks the node stores at height (none: the digest of
// an empty list). False when the height cannot be read.
bool OwnHeightDigest(DBReader& reader, uint64_t height, std::string& digest, bool missing_is_empty)
{
    std::vector<std::string> hashes;
    const auto status = reader.GetBlockHashsByBlockHeight(height, hashes);
    if (status != DB_SUCCESS && !(missing_is_empty && status == DB_NOT_FOUND)) return false;
    return SortedHashesDigest(hashes, digest);
}

// Asks the peers for the block hashes of start..end, expecting 80 % of
// them, or until decide says the answers in hand settle the step: 0; -1
// the wait cannot be opened; -2 fewer than half answered. Peers that let
// the whole wait pass in silence are asked nothing more in the round.
int AskHeightHashes(const std::vector<std::string>& ids, uint64_t start, uint64_t end, WaitAnswers& answers,
                    AnswersDecide decide = nullptr)
{
    bool complete = false;
    const auto send = [&](const std::string& id, const std::string& msg_id) {
        DEBUGLOG("new sync get block hash from {}", id);
        SendSyncGetHeightHashReq(id, msg_id, start, end);
    };
    if (!AskPeers(ids, ExpectedAnswers(ids.size(), 0.8), SyncBlock::new_sync_wait_s, send, answers, &complete,
                  std::move(decide)))
        return -1;
    if (!complete) SyncBlock::Silence(ids, answers);
    if (!complete && static_cast<double>(answers.answers.size()) < static_cast<double>(ids.size()) * 0.5)
    {
        ERRORLOG("wait sync block hash time out send:{} recv:{}", ids.size(), answers.answers.size());
        return -2;
    }
    return 0;
}

// The hash list of a code-0 answer that lists no more than the range can
// hold; false for any other answer.
bool ListedHashes(const std::string& answer, uint64_t start, uint64_t end, SyncGetHeightHashAck& ack)
{
    // Sized before it is parsed: an answer longer than the most hashes the
    // range can hold (66 bytes each as written, and the envelope's fields)
    // is no honest one, and its parse could cost far more than its bytes.
    constexpr uint64_t kListedBytes = 67;
    constexpr uint64_t kAckFieldsBytes = 1024;
    if (answer.size() > MostListed(start, end) * kListedBytes + kAckFieldsBytes) return false;
    if (!ack.ParseFromString(answer) || ack.code() != 0) return false;
    if (static_cast<uint64_t>(ack.block_hashes_size()) > MostListed(start, end))
    {
        DEBUGLOG("{} lists {} hashes for heights {} to {}: not counted", ack.self_node_id(), ack.block_hashes_size(),
                 start, end);
        return false;
    }
    return true;
}

// What the close comparison tallies of one answer: its list as listed.
using HashList = std::vector<std::string>;
bool ListOf(const std::string& answer, uint64_t start, uint64_t end, HashList& list)
{
    SyncGetHeightHashAck ack;
    if (!ListedHashes(answer, start, end, ack)) return false;
    list.assign(ack.block_hashes().begin(), ack.block_hashes().end());
    return true;
}

// The own block of a hash; false when it cannot be read or parsed.
bool ReadOwnBlock(DBReader& reader, const std::string& hash, CBlock& block)
{
    std::string raw;
    return reader.GetBlockByBlockHash(hash, raw) == DB_SUCCESS && block.ParseFromString(raw);
}

}  // namespace

int SyncBlock::GetSyncSumHashNode(const std::vector<std::string>& send_node_ids, uint64_t start_sync_height,
                                  uint64_t end_sync_height, std::map<uint64_t, uint64_t>& sync_need,
                                  std::vector<std::string>& ret_node_ids, uint64_t& chain_height)
{
    DEBUGLOG("GetSyncSumHashNode start_sync_height: {}   end_sync_height: {}", start_sync_height, end_sync_height);
    sync_need.clear();
    ret_node_ids.clear();
    const size_t send_num = send_node_ids.size();
    const uint64_t peer_node_size = MagicSingleton<PeerNode>::GetInstance()->get_nodelist_size();
    const double share = sync_send_new_sync_num > peer_node_size ? 0.9 : 0.8;
    WaitAnswers answers;
    bool complete = false;
    const auto send = [&](const std::string& id, const std::string& msg_id) {
        SendSyncGetSumHashReq(id, msg_id, start_sync_height, end_sync_height);
    };
    if (!AskPeers(send_node_ids, ExpectedAnswers(send_num, share), new_sync_wait_s, send, answers, &complete))
        return -1;
    if (!complete && (answers.answers.empty() || answers.answers.size() < send_num / 2))
    {
        ERRORLOG("wait sync height time out send:{} recv:{}", send_num, answers.answers.size());
        return -2;
    }

    // Per height, the answers behind each digest. An answer counts once per
    // height, and only for single heights inside the asked window.
    std::map<uint64_t, std::map<std::string, std::vector<std::string>>> reporters;
    std::vector<uint64_t> tops;
    for (const auto& answer : answers.answers)
    {
        SyncGetSumHashAck ack;
        if (!ack.ParseFromString(answer)) continue;
        ret_node_ids.push_back(ack.self_node_id());
        tops.push_back(ack.node_block_height());
        std::set<uint64_t> seen;
        for (const auto& entry : ack.sync_sum_hashes())
        {
            const uint64_t h = entry.start_height();
            if (entry.end_height() != h || h < start_sync_height || h > end_sync_height) continue;
            if (!seen.insert(h).second) continue;
            reporters[h][entry.hash()].push_back(ack.self_node_id());
        }
    }

    std::sort(tops.begin(), tops.end());
    const auto verify_num = static_cast<size_t>(static_cast<double>(tops.size()) * 0.66);
    if (verify_num >= tops.size())
    {
        ERRORLOG("get chain height error index:{}:{}", verify_num, tops.size());
        return -3;
    }
    // Never the top a single answer announces while another answered: of
    // two answers the rank would take the higher, whatever it claims.
    chain_height = tops[tops.size() > 1 ? std::min(verify_num, tops.size() - 2) : verify_num];

    DBReader reader;
    std::set<uint64_t> fetch;
    std::set<uint64_t> settle;
    bool stop = false;
    for (const auto& [h, digests] : reporters)
    {
        // The own digest of the height and its most common one (equal
        // counts: the smaller digest text), read once for the height.
        std::optional<std::string> own_at;
        auto most = digests.begin();
        for (auto it = digests.begin(); it != digests.end(); ++it)
            if (it->second.size() > most->second.size()) most = it;
        for (const auto& [digest, ids] : digests)
        {
            if (ids.size() >= verify_num)
            {
                std::string own;
                if (!OwnHeightDigest(reader, h, own, true) || own != digest) fetch.insert(h);
                continue;
            }
            DEBUGLOG("verify error, error height: {} sync_hash_data.second: {} verify_num: {}", h, ids.size(),
                     verify_num);
            uint64_t top = 0;
            if (reader.GetBlockTop(top) != DB_SUCCESS)
            {
                ERRORLOG("(GetSyncSumHashNode) GetBlockTop failed !");
                return -4;
            }
            if (h > top)
            {
                ERRORLOG("error height > self height  error height:{}  self_node_height:{}", h, top);
                // A fast round goes to a height only on a digest most of the
                // answers hold there: one peer reporting a made-up digest
                // above the top would otherwise steer every round.
                if (AllPeersAsked(peer_node_size) && most->second.size() * 2 > tops.size())
                {
                    SetFastSync(h);
                    INFOLOG("new sync fail,next round will run fast sync");
                }
                continue;
            }
            if (chain_height < top || chain_height > top + 500)
            {
                stop = true;
                break;
            }
            if (!own_at)
            {
                std::string own;
                if (!OwnHeightDigest(reader, h, own, false))
                {
                    ERRORLOG("get {}  block hash failed !", h);
                    return -5;
                }
                own_at = own;
            }
            const std::string& own = *own_at;
            // Where no digest has the quorum near the top, nodes may hold
            // conflicting blocks of the height apart, and a count cannot
            // settle them: a near-even split never reaches a majority, and
            // the block that wins by the order may be the one fewer nodes
            // hold. The height's block hashes are compared in the
            // block-hash step, which fetches the blocks the node lacks for
            // the block pool to settle by the order; the round goes on.
            // Only a majority of the answers, every known peer asked, leads
            // to the close comparison. Further down than the pool's
            // settlement reaches, only such a majority decides: the round
            // asks every known peer first, and without one there is
            // nothing to settle here.
            const bool within_reach = h + kContestedReach >= top;
            if (most->first == own)
            {
                if (within_reach && digest != own && WorthSettling(ids.size(), tops.size())) settle.insert(h);
                continue;
            }
            const bool majority = MostOfAnswers(most->second.size(), tops.size());
            if (!AllPeersAsked(peer_node_size) || !majority)
            {
                if (within_reach)
                {
                    DEBUGLOG("height {}: no digest held by most of the {} answers, or not every peer asked: settled "
                             "by the order",
                             h, tops.size());
                    settle.insert(h);
                }
                else if (majority)
                {
                    return -7;
                }
                else
                {
                    DEBUGLOG("height {}: no digest held by most of the {} answers, below the reach of the order",
                             h, tops.size());
                }
                continue;
            }
            ERRORLOG("peer_node_size{}   sync_send_new_sync_num{}   ret_datas.size(){}", peer_node_size,
                     sync_send_new_sync_num.load(), answers.answers.size());
            const int r = GetSyncBlockBySumHashNode(most->second, h, h, top, chain_height);
            if (r != 0)
            {
                ERRORLOG("GetSyncBlockBySumHashNode failed !");
                return -6;
            }
            stop = true;
            break;
        }
        if (stop) break;
    }

    // A disputed height the ranges at the top do not cover is compared on
    // its own.
    const bool top_ranges = chain_height <= end_sync_height + 10;
    for (const uint64_t h : settle)
        if (!top_ranges || h + 10 < chain_height || h > chain_height + 10) fetch.insert(h);
    for (auto it = fetch.begin(); it != fetch.end();)
    {
        const uint64_t first = *it;
        uint64_t last = first;
        while (++it != fetch.end() && *it == last + 1) last = *it;
        sync_need[first] = last;
    }
    if (top_ranges)
    {
        if (chain_height > 10)
        {
            sync_need.emplace(chain_height - 10, chain_height);
            sync_need.emplace(chain_height, chain_height + 10);
        }
        else
        {
            sync_need.emplace(1, chain_height + 10);
        }
    }
    return 0;
}

int SyncBlock::GetSyncBlockBySumHashNode(const std::vector<std::string>& send_node_ids, uint64_t start_sync_height,
                                         uint64_t end_sync_height, uint64_t self_node_height, uint64_t chain_height)
{
    // The list of hashes more than half of the answered lists agree on (at
    // least two) settles the range; one dissenting answer does not undo
    // what the majority agrees on, and a peer that stays silent counts for
    // neither side. So the wait ends as soon as one list has more than half
    // of the asked peers, or none can reach a majority however the peers
    // still to answer do.
    const size_t asked = send_node_ids.size();
    struct Tally {
        std::map<HashList, size_t> counts;
        size_t answered = 0;
        size_t lists = 0;
    };
    auto tally = std::make_shared<Tally>();
    const AnswersDecide decide = [tally, asked, start_sync_height, end_sync_height](const std::string&,
                                                                                   const std::string& answer) {
        Tally& t = *tally;
        ++t.answered;
        HashList list;
        if (ListOf(answer, start_sync_height, end_sync_height, list))
        {
            ++t.lists;
            if (++t.counts[list] * 2 > asked) return true;
        }
        // Each peer still to answer may add one list, to the best one or a
        // new one.
        const size_t to_come = asked - std::min(asked, t.answered);
        size_t most = 0;
        for (const auto& [list, n] : t.counts) most = std::max(most, n);
        return (most + to_come) * 2 <= t.lists + to_come;
    };
    WaitAnswers answers;
    if (const int code = AskHeightHashes(send_node_ids, start_sync_height, end_sync_height, answers, decide);
        code != 0)
        return code;
    std::map<HashList, size_t> lists;
    size_t listed = 0;
    for (const auto& answer : answers.answers)
    {
        HashList list;
        if (!ListOf(answer, start_sync_height, end_sync_height, list)) continue;
        ++lists[list];
        ++listed;
    }
    auto most = lists.begin();
    for (auto it = lists.begin(); it != lists.end(); ++it)
        if (it->second > most->second) most = it;
    if (most == lists.end() || !MostOfAnswers(most->second, listed))
    {
        DEBUGLOG("Byzantium failed");
        return -3;
    }
    const std::vector<std::string> agreed = most->first;

    DBReader reader;
    std::vector<std::string> own;
    const auto status = reader.GetBlockHashesByBlockHeight(start_sync_height, end_sync_height, own);
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        DEBUGLOG("GetBlockHashesByBlockHeight failed");
        return -4;
    }
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -4;
    const uint64_t peer_node_size = MagicSingleton<PeerNode>::GetInstance()->get_nodelist_size();
    const uint64_t now = ca_clock::Now();
    const std::set<std::string> agreed_set(agreed.begin(), agreed.end());
    BlockCacheMap rollback;
    for (const auto& hash : own)
    {
        if (agreed_set.count(hash) > 0) continue;
        CBlock block;
        if (!ReadOwnBlock(reader, hash, block))
        {
            DEBUGLOG("GetBlockByBlockHash failed");
            return -5;
        }
        if (!RollbackAllowed(static_cast<uint64_t>(block.height()), top)) continue;
        if (RollbackIfLacked(block, chain_height, self_node_height, now, AllPeersAsked(peer_node_size), -5,
                             rollback) != 0)
            return -5;
    }
    // The peers agreeing on the list are a majority of the answers counted,
    // not yet of the network.
    if (RollBackWhatMostLack(rollback)) return -7;
    std::vector<std::string> missing;
    for (const auto& hash : agreed)
    {
        std::string raw;
        if (reader.GetBlockByBlockHash(hash, raw) == DB_NOT_FOUND) missing.push_back(hash);
    }
    const int r = GetSyncBlockData(send_node_ids, missing);
    if (r != 0)
    {
        DEBUGLOG("GetSyncBlockData failed {}", r);
        return -8;
    }
    return 0;
}

bool SyncBlock::RollBackWhatMostLack(const BlockCacheMap& candidates)
{
    if (candidates.empty()) return false;
    // The lowest height first: its rollback takes along what stands on it,
    // and a later round sees what is left.
    const uint64_t height = candidates.begin()->first;
    const auto& set = candidates.begin()->second;
    std::vector<std::string> voices;
    for (const Node& node :
         OneVoicePerAddress(MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, true)))
        voices.push_back(node.base58address);
    // A block goes when more than half of the peers that answer with the
    // height's list (the witnesses, at least two) lack it; a peer that is
    // silent, below the height or listing nonsense is no witness, and at
    // least half of the asked addresses must be witnesses: two peers must
    // not decide while the others have no view of the height. The wait
    // ends as soon as every candidate's fate is sealed however the peers
    // still to answer do.
    const size_t voice_count = voices.size();
    // The judge holds its own copy of what it counts: it must not reach into
    // the caller's map, whatever becomes of the wait.
    struct Tally {
        std::map<std::string, size_t> lacking;
        size_t answered = 0;
        size_t witnesses = 0;
    };
    auto tally = std::make_shared<Tally>();
    for (const CBlock& block : set) tally->lacking[block.hash()] = 0;
    const AnswersDecide decide = [tally, voice_count, height](const std::string&, const std::string& answer) {
        Tally& t = *tally;
        ++t.answered;
        SyncGetHeightHashAck ack;
        if (ListedHashes(answer, height, height, ack))
        {
            ++t.witnesses;
            const std::set<std::string> listed(ack.block_hashes().begin(), ack.block_hashes().end());
            for (auto& [hash, n] : t.lacking)
                if (listed.count(hash) == 0) ++n;
        }
        const size_t to_come = voice_count - std::min(voice_count, t.answered);
        // Whether half of the asked are witnesses already, or can no longer
        // be.
        const bool enough = t.witnesses * 2 >= voice_count;
        const bool never_enough = (t.witnesses + to_come) * 2 < voice_count;
        for (const auto& [hash, n] : t.lacking)
        {
            // Sealed: a majority even if every peer still to answer holds
            // the block, or none even if every one lacks it.
            const bool goes = enough && n >= 2 && n * 2 > t.witnesses + to_come;
            const bool stays = never_enough || (n + to_come) * 2 <= t.witnesses + to_come;
            if (!goes && !stays) return false;
        }
        return true;
    };
    WaitAnswers answers;
    if (AskHeightHashes(voices, height, height, answers, decide) != 0) return false;
    std::map<std::string, size_t> lacking;
    size_t witnesses = 0;
    for (const auto& answer : answers.answers)
    {
        SyncGetHeightHashAck ack;
        if (!ListedHashes(answer, height, height, ack)) continue;
        ++witnesses;
        const std::set<std::string> listed(ack.block_hashes().begin(), ack.block_hashes().end());
        for (const CBlock& block : set)
            if (listed.count(block.hash()) == 0) ++lacking[block.hash()];
    }
    if (witnesses * 2 < voice_count)
    {
        INFOLOG("height {}: {} of the {} peers asked list it, too few to roll back on", height, witnesses,
                voice_count);
        return false;
    }
    BlockCacheMap confirmed;
    for (const CBlock& block : set)
    {
        const size_t without = lacking[block.hash()];
        if (MostOfAnswers(without, witnesses))
        {
            AddBlockToMap(block, confirmed);
            continue;
        }
        INFOLOG("block {} at height {} stays: {} of the {} peers that list the height lack it ({} asked)",
                block.hash().substr(0, 6), height, without, witnesses, voices.size());
    }
    if (confirmed.empty()) return false;
    DEBUGLOG("==== new sync rollback ====");
    HandOverBlocks(HandOver::rollback, confirmed, global::ca::SaveType::SyncNormal);
    return true;
}

int SyncBlock::GetSyncBlockHashNode(const std::vector<std::string>& send_node_ids, uint64_t start_sync_height,
                                    uint64_t end_sync_height, uint64_t self_node_height, uint64_t chain_height,
                                    std::vector<std::string>& sync_node_ids, std::vector<std::string>& req_hashes,
                                    SettleFetches& settle)
{
    settle.clear();
    WaitAnswers answers;
    if (const int code = AskHeightHashes(send_node_ids, start_sync_height, end_sync_height, answers); code != 0)
        return code;

    // One report per answer and hash.
    std::map<std::string, std::set<std::string>> reporters;
    uint64_t successful = 0;
    for (const auto& answer : answers.answers)
    {
        SyncGetHeightHashAck ack;
        if (!ListedHashes(answer, start_sync_height, end_sync_height, ack)) continue;
        ++successful;
        for (const auto& hash : ack.block_hashes()) reporters[hash].insert(ack.self_node_id());
    }
    const uint64_t verify_num = successful / 5 * 4;
    // Below 5 answers the quorum above is 0, and a hash that one peer alone
    // lists would be fetched beside the others, from the peers that hold
    // them all: none, so one such peer answering among the first would stop
    // every round. A hash is fetched on a majority's word there.
    const uint64_t fetch_num = verify_num > 0 ? verify_num : successful / 2 + 1;
    req_hashes.clear();

    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -3;
    // The own blocks of the asked heights. What the answers list counts
    // only for these heights: a hash the node holds at another height says
    // nothing about this range, whoever lists it.
    std::vector<std::string> own;
    if (start_sync_height <= top)
    {
        const auto status =
            reader.GetBlockHashesByBlockHeight(start_sync_height, std::min(end_sync_height, top), own);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -5;
    }
    const std::set<std::string> own_in_range(own.begin(), own.end());

    // A range within kContestedReach of the own top may hold conflicting
    // blocks that nodes hold apart, and no count settles those: a near-even
    // split never reaches the quorum, and the block that wins by the order
    // may be the one fewer nodes hold. A block enough answers list there
    // that the node lacks is fetched as well, and the block pool settles it
    // with the own blocks by the order every node applies to the same
    // blocks. A range reaching further down is not: the listed hashes do
    // not say at which of its heights they stand.
    const bool near_top = start_sync_height + kContestedReach >= top;
    std::vector<std::string> needed;
    std::set<std::string> fetch_peers;
    // Whether a listed hash is a block the node holds at another height:
    // then it says nothing about this range. -3 when the store fails.
    const auto held_elsewhere = [&](const std::string& hash) {
        unsigned int height = 0;
        const auto status = reader.GetBlockHeightByBlockHash(hash, height);
        if (status == DB_SUCCESS)
        {
            DEBUGLOG("listed block {} lies at height {}, outside {} to {}: not counted", hash.substr(0, 6), height,
                     start_sync_height, end_sync_height);
            return 1;
        }
        return status == DB_NOT_FOUND ? 0 : -3;
    };
    for (const auto& [hash, ids] : reporters)
    {
        if (own_in_range.count(hash) > 0) continue;
        // A block sync rolled back comes back once a majority lists it.
        // Decided first: only a hash the answers agree on costs a lookup.
        const bool wanted = ids.size() >= fetch_num || (ids.size() * 2 > successful && RolledBackBySync(hash));
        if (!wanted) continue;
        const int elsewhere = held_elsewhere(hash);
        if (elsewhere < 0) return elsewhere;
        if (elsewhere > 0) continue;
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

    // Short of the quorum, a hash enough answers list near the top is
    // fetched on its own, from its own listers (the most listed first): the
    // peers that hold the blocks the quorum agrees on stay as they are. A
    // hash fetched so before is not fetched again for a while: it lost to
    // an own block, or its listers did not send it. Listers that lately
    // named a block they then did not send count for no hash here, and
    // among hashes listed equally often the order is one no peer can
    // foresee: made-up hashes listed by a few peers cannot keep taking
    // the places of a real block listed by as many.
    if (near_top)
    {
        const std::set<std::string> discounted = NamedUndelivered(send_node_ids);
        struct Candidate {
            size_t listers;
            std::string rank;
            const std::string* hash;
        };
        std::vector<Candidate> candidates;
        for (const auto& [hash, ids] : reporters)
        {
            if (own_in_range.count(hash) > 0) continue;
            if (ids.size() >= fetch_num || (ids.size() * 2 > successful && RolledBackBySync(hash))) continue;
            const auto counted = static_cast<size_t>(std::count_if(
                ids.begin(), ids.end(), [&](const std::string& id) { return discounted.count(id) == 0; }));
            if (!WorthSettling(counted, successful)) continue;
            candidates.push_back({counted, UnforeseenRank(hash), &hash});
        }
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.listers != b.listers ? a.listers > b.listers : a.rank < b.rank;
        });
        // Listers may name thousands of blocks the node holds at other
        // heights: the look-ups a range costs are bounded too.
        size_t looked_up = 0;
        for (const Candidate& candidate : candidates)
        {
            const std::string& hash = *candidate.hash;
            const size_t listers = candidate.listers;
            if (settle.size() >= kMostSettledPerRange || looked_up >= 4 * kMostSettledPerRange) break;
            if (SettleFetchedLately(hash)) continue;
            ++looked_up;
            const int elsewhere = held_elsewhere(hash);
            if (elsewhere < 0) return elsewhere;
            if (elsewhere > 0) continue;
            const std::set<std::string>& ids = reporters.at(hash);
            INFOLOG("block {} listed by {} of {} answers near the top, short of the quorum: fetched to settle",
                    hash.substr(0, 6), listers, successful);
            settle.emplace_back(hash, std::vector<std::string>(ids.begin(), ids.end()));
        }
    }

    // Own blocks that fewer than the quorum list are candidates when far
    // below the chain, or old and below the own height; the network then
    // has to confirm that it lacks them.
    const uint64_t peer_node_size = MagicSingleton<PeerNode>::GetInstance()->get_nodelist_size();
    const bool all_asked = AllPeersAsked(peer_node_size);
    const uint64_t now = ca_clock::Now();
    BlockCacheMap rollback;
    for (const auto& hash : own)
    {
        auto it = reporters.find(hash);
        const bool reported = it != reporters.end();
        if (reported && it->second.size() >= verify_num) continue;
        CBlock block;
        if (!ReadOwnBlock(reader, hash, block)) continue;
        const auto height = static_cast<uint64_t>(block.height());
        if (!reported && height > self_node_height) continue;
        if (!RollbackAllowed(height, top)) continue;
        const int code = RollbackIfLacked(block, chain_height, self_node_height, now, all_asked, reported ? -4 : -6,
                                          rollback);
        if (code != 0) return code;
    }

    if (!rollback.empty())
    {
        if (!all_asked)
        {
            DEBUGLOG("sync_send_new_sync_num:{} < peer_node_size:{}", sync_send_new_sync_num.load(), peer_node_size);
            sync_send_new_sync_num = peer_node_size;
            return -7;
        }
        if (RollBackWhatMostLack(rollback)) return -8;
    }
    if (needed.empty()) return 0;
    req_hashes = needed;
    sync_node_ids.assign(fetch_peers.begin(), fetch_peers.end());
    return sync_node_ids.empty() ? -9 : 0;
}

int SyncBlock::GetSyncBlockData(const std::vector<std::string>& send_node_ids,
                                const std::vector<std::string>& req_hashes, uint32_t wait_s,
                                std::vector<std::string>* undelivered)
{
    if (undelivered != nullptr) undelivered->clear();
    if (send_node_ids.empty() || req_hashes.empty()) return 0;
    if (wait_s == 0) wait_s = new_sync_wait_s;
    const std::set<std::string> wanted(req_hashes.begin(), req_hashes.end());
    // The first genuine copy of each wanted block; a copy that is not
    // genuine bars its sender for the round and never takes the place of
    // another peer's.
    std::map<std::string, CBlock> kept;
    std::vector<std::string> remaining = Unbarred(send_node_ids);
    // A peer whose answer was not genuine may have been the only one
    // counted: the peers that have not answered are asked again for what
    // is still missing, a bounded number of times.
    constexpr int kPasses = 3;
    for (int pass = 0; pass < kPasses && !remaining.empty() && kept.size() < wanted.size(); ++pass)
    {
        std::vector<std::string> missing;
        for (const auto& hash : req_hashes)
            if (kept.count(hash) == 0 &&
                std::find(missing.begin(), missing.end(), hash) == missing.end())
                missing.push_back(hash);
        WaitAnswers answers;
        bool complete = false;
        const auto send = [&](const std::string& id, const std::string& msg_id) {
            SendSyncGetBlockReq(id, msg_id, missing);
            DEBUGLOG("new sync block from {}", id);
        };
        if (!AskPeers(remaining, ExpectedAnswers(remaining.size(), 0.8), wait_s, send, answers, &complete))
        {
            if (pass == 0) return -1;
            break;
        }
        if (!complete) Silence(remaining, answers);
        if (!complete && answers.answers.empty())
        {
            ERRORLOG("wait sync block data time out send:{} recv:{}", remaining.size(), answers.answers.size());
            if (pass == 0)
            {
                if (undelivered != nullptr) undelivered->assign(wanted.begin(), wanted.end());
                return -2;
            }
            break;
        }
        std::set<std::string> answered;
        for (size_t i = 0; i < answers.answers.size(); ++i)
        {
            const std::string& peer = answers.peers[i];
            answered.insert(peer);
            SyncGetBlockAck ack;
            if (!ack.ParseFromString(answers.answers[i])) continue;
            for (const auto& raw : ack.blocks())
            {
                CBlock block;
                if (!WithinRecordBounds(CBlock::descriptor(), raw) || !block.ParseFromString(raw) ||
                    wanted.count(block.hash()) == 0)
                    continue;
                if (kept.count(block.hash()) > 0) continue;
                if (!GenuineCopy(block))
                {
                    Bar(peer);
                    break;
                }
                kept.emplace(block.hash(), std::move(block));
            }
        }
        std::vector<std::string> next;
        for (const auto& id : remaining)
            if (answered.count(id) == 0) next.push_back(id);
        next = Unbarred(next);
        remaining.swap(next);
    }
    if (undelivered != nullptr)
        for (const std::string& hash : wanted)
            if (kept.count(hash) == 0) undelivered->push_back(hash);
    BlockCacheMap blocks;
    for (const auto& [hash, block] : kept) AddBlockToMap(block, blocks);
    HandOverBlocks(HandOver::sync, blocks, global::ca::SaveType::SyncNormal);
    return 0;
}

void SendSyncGetSumHashReq(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                           uint64_t end_height)
{
    SyncGetSumHashReq req;
    req.set_self_node_id(net_get_self_node_id());
    req.set_msg_id(msg_id);
    req.set_start_height(start_height);
    req.set_end_height(end_height);
    net_send_message(node_id, req, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

void SendSyncGetSumHashAck(const std::string& node_id, const std::string& msg_id, uint64_t start_height,
                           uint64_t end_height)
{
    if (end_height < start_height || end_height - start_height > kMaxSumHashWindow) return;
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop(txn, top)");
        return;
    }
    const uint64_t last = std::min(end_height, top);
    if (start_height > last) return;
    SyncGetSumHashAck ack;
    ack.set_self_node_id(net_get_self_node_id());
    ack.set_msg_id(msg_id);
    ack.set_node_block_height(top);
    for (uint64_t h = start_height; h <= last; ++h)
    {
        std::string digest;
        if (!OwnHeightDigest(reader, h, digest, false)) return;
        auto* entry = ack.add_sync_sum_hashes();
        entry->set_start_height(h);
        entry->set_end_height(h);
        entry->set_hash(digest);
    }
    net_send_message(node_id, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

int HandleSyncGetSumHashReq(const std::shared_ptr<SyncGetSumHashReq>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    SendSyncGetSumHashAck(msg->self_node_id(), msg->msg_id(), msg->start_height(), msg->end_height());
    return 0;
}

int HandleSyncGetSumHashAck(const std::shared_ptr<SyncGetSumHashAck>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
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

void SendSyncGetHeightHashAck(SyncGetHeightHashAck& ack, const std::string& node_id, const std::string& msg_id,
                              uint64_t start_height, uint64_t end_height)
{
    (void)node_id;
    if (end_height < start_height)
    {
        ack.set_code(-1);
        return;
    }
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

void SendSyncGetBlockAck(const std::string& node_id, const std::string& msg_id,
                         const std::vector<std::string>& block_hashes, const msg_data& from)
{
    if (block_hashes.size() > kMaxBlockRequest) return;
    if (block_hashes.empty()) return;
    // A hash asked again is answered once, where it was first asked.
    std::vector<const std::string*> asked;
    asked.reserve(block_hashes.size());
    std::unordered_set<std::string_view> seen;
    for (const auto& hash : block_hashes)
        if (seen.insert(hash).second) asked.push_back(&hash);

    BlockAnswerBuild build(from, msg_id.size(), 16);
    DBReader reader;
    SyncGetBlockAck ack;
    ack.set_msg_id(msg_id);
    // Whole blocks in the asked order, as many as fit in one frame and the
    // asker's charge, read one at a time so that nothing is read past them;
    // the asker asks for the rest in its next round. A hash this node does
    // not hold gets no answer at all, nor does a question none of whose
    // blocks fits.
    for (const std::string* hash : asked)
    {
        std::string raw;
        const auto read = build.Take(reader, *hash, raw);
        if (read == BlockAnswerBuild::Read::missing) return;
        if (read == BlockAnswerBuild::Read::full) break;
        ack.add_blocks(std::move(raw));
    }
    if (ack.blocks_size() == 0) return;
    net_send_message(node_id, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

int HandleSyncGetHeightHashReq(const std::shared_ptr<SyncGetHeightHashReq>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    SyncGetHeightHashAck ack;
    SendSyncGetHeightHashAck(ack, msg->self_node_id(), msg->msg_id(), msg->start_height(), msg->end_height());
    net_send_message(msg->self_node_id(), ack, net_com::kCompress_True, net_com::kEncrypt_False,
                     net_com::kPriority_Chain);
    return 0;
}

int HandleSyncGetHeightHashAck(const std::shared_ptr<SyncGetHeightHashAck>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
    return 0;
}

int HandleSyncGetBlockReq(const std::shared_ptr<SyncGetBlockReq>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    const auto asked = static_cast<size_t>(msg->block_hashes_size());
    if (asked == 0 || asked > kMaxBlockRequest) return 0;
    AnswerInTurn(from, [msg, asker = Asker(from)] {
        const std::vector<std::string> hashes(msg->block_hashes().begin(), msg->block_hashes().end());
        SendSyncGetBlockAck(msg->self_node_id(), msg->msg_id(), hashes, asker);
    });
    return 0;
}

int HandleSyncGetBlockAck(const std::shared_ptr<SyncGetBlockAck>& msg, const msg_data& from)
{
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
    return 0;
}
