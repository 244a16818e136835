// Fork probe: a node that has stood at the chain height for several rounds
// may sit on a fork that every peer at that height agrees on by height but
// not by blocks. The qualified peers at the chain height are asked for the
// digest of their recent blocks; a split into two camps names the larger.
#include "ca/rules/chain_rules.h"
#include "ca/blocks/peer_voices.h"
#include "ca/sync/sync_block.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/dispatcher.h"
#include "net/net_api.h"
#include "net/peer_auth.h"
#include "net/peer_node.h"

// Runs three steps and stops at the first that fails. One node list serves both the height filter
// and the network size, so the two judge the same snapshot. Peers are appended to selected only
// when the last step succeeds.
bool SyncBlock::NeedByzantineAdjustment(uint64_t chain_height, const std::vector<std::string>& preferred,
                                        std::vector<std::string>& selected)
{
    const std::vector<Node> nodes =
        OneVoicePerAddress(MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false));
    std::vector<std::string> qualifying;
    if (!CheckRequirementAndFilterQualifyingNodes(chain_height, preferred, nodes, qualifying)) return false;
    SumHashTally tally;
    if (!GetSyncNodeSumhashInfo(nodes, qualifying, tally)) return false;
    return GetSelectedAddr(tally, selected);
}

// Keeps the preferred peers standing exactly at chain_height. True doesn't promise that any were
// found: an empty result is turned away by GetSyncNodeSumhashInfo. On false, qualifying may
// already hold some peers.
bool SyncBlock::CheckRequirementAndFilterQualifyingNodes(uint64_t chain_height,
                                                         const std::vector<std::string>& preferred,
                                                         const std::vector<Node>& nodes,
                                                         std::vector<std::string>& qualifying)
{
    const std::set<std::string> wanted(preferred.begin(), preferred.end());
    uint32_t above = 0;
    for (const Node& node : nodes)
    {
        if (node.height > chain_height)
        {
            // Up to three higher peers are tolerated; the fourth ends the probe, since the given
            // height is then not taken as the network's top. Every node in the list counts here,
            // preferred or not.
            if (++above >= 4)
            {
                DEBUGLOG("chain height isn't top hight in the network");
                return false;
            }
        }
        else if (node.height == chain_height && wanted.count(node.base58address) > 0)
        {
            qualifying.push_back(node.base58address);
        }
    }
    return true;
}

// Asks each qualifying peer for its digest and groups the answers by digest, each group holding a
// count and the ids of its senders.
bool SyncBlock::GetSyncNodeSumhashInfo(const std::vector<Node>& nodes, const std::vector<std::string>& qualifying,
                                       SumHashTally& tally)
{
    // Nobody to ask: no wait, no answer to expect.
    if (qualifying.empty()) return false;
    // In a large network a few qualifying peers may be slow; never expect
    // fewer than one, nor a count that cannot be reached.
    const size_t margin = (nodes.size() > 44 && qualifying.size() > 5) ? 5 : 0;
    // With 45 nodes and 6 qualifying peers one answer is enough; with 5 qualifying peers, or only
    // 44 nodes, all of them are expected. The margin applies only above 5 peers, so the
    // subtraction cannot reach zero or wrap.
    const auto expected = static_cast<uint32_t>(qualifying.size() - margin);
    DEBUGLOG("receive_requirement size: {}", expected);

    WaitAnswers answers;
    bool complete = false;
    // The msg_id goes out in the request and comes back in the ack, where it ties the answer to
    // this wait.
    const auto send = [](const std::string& id, const std::string& msg_id) {
        DEBUGLOG("get sync node hash from {}", id);
        SendSyncNodeHashReq(id, msg_id);
    };
    if (!AskPeers(qualifying, expected, probe_wait_s, send, answers, &complete))
    {
        ERRORLOG("Create wait fail");
        return false;
    }
    // A round short of the expected count is dropped whole, and the answers that did arrive are
    // not tallied.
    if (!complete)
    {
        ERRORLOG("wait sync node hash time out send:{} recv:{}", qualifying.size(), answers.answers.size());
        return false;
    }
    for (const auto& answer : answers.answers)
    {
        SyncNodeHashAck ack;
        // An unreadable answer is skipped although it counted toward the expected number, so the
        // tally can hold fewer votes than that. If none parse, the tally stays empty and
        // GetSelectedAddr returns false.
        if (!ack.ParseFromString(answer))
        {
            ERRORLOG("SyncNodeHashAck parse fail");
            continue;
        }
        // The first sight of a digest creates its entry with a count of zero. From then on the
        // count and the id list grow together.
        auto& entry = tally[ack.hash()];
        ++entry.first;
        entry.second.push_back(ack.self_node_id());
    }
    return true;
}

bool SyncBlock::GetSelectedAddr(SumHashTally& tally, std::vector<std::string>& selected)
{
    const size_t receive_num = tally.size();
    DEBUGLOG("receive_num: {}", receive_num);
    for (auto it = tally.begin(); it != tally.end();)
    {
        const double scale = static_cast<double>(it->second.first) / static_cast<double>(receive_num);
        if (scale < 0.34)
        {
            DEBUGLOG("erase sum hash {} which scale is {}", it->first.substr(0, 6), scale);
            it = tally.erase(it);
        }
        else
        {
            ++it;
        }
    }
    DEBUGLOG("sum_hash size: {}", tally.size());
    // Only a split into exactly two remaining digests gives a choice. A single digest means no
    // disagreement to settle, and three or more name no pair to compare.
    if (tally.size() != 2) return false;
    const auto& first = *tally.begin();
    const auto& last = *tally.rbegin();
    DEBUGLOG("first hash {} hits {}; last hash {} hits {}", first.first.substr(0, 6), first.second.first,
             last.first.substr(0, 6), last.second.first);
    // With 5 hits against 3 the five ids are chosen. On a tie the digest that sorts first in the
    // map wins.
    const auto& ids = first.second.first >= last.second.first ? first.second.second : last.second.second;
    selected.insert(selected.end(), ids.begin(), ids.end());
    return true;
}

void SendSyncNodeHashReq(const std::string& node_id, const std::string& msg_id)
{
    SyncNodeHashReq req;
    // The peer sends its ack to this id, and its handler first checks it against the sender.
    req.set_self_node_id(net_get_self_node_id());
    req.set_msg_id(msg_id);
    net_send_message(node_id, req, net_com::kCompress_False, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

void SendSyncNodeHashAck(const std::string& node_id, const std::string& msg_id)
{
    DEBUGLOG("handle SendSyncNodeHashAck from {}", node_id);
    SyncNodeHashAck ack;
    ack.set_self_node_id(net_get_self_node_id());
    ack.set_msg_id(msg_id);

    DBReadWriter reader;
    uint64_t top = 0;
    // On a failed read nothing is sent, so the asking node simply counts one answer fewer.
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error");
        return;
    }
    // The digest of the heights top - cnt .. top - 1; below cnt that run is
    // empty.
    const uint64_t cnt = SyncBlock::sync_height_cnt;
    std::string digest;
    // Tested first because the heights are unsigned: with top = 3 and cnt = 10, top - cnt would
    // wrap to a huge start height. A short chain still answers, with the digest of an empty run.
    // At top = cnt the run starts at height 0.
    if (top < cnt)
    {
        SyncBlock::SumHeightsHash({}, digest);
    }
    else if (!ca_algorithm::CalculateHeightSumHash(top - cnt, top, reader, digest))
    {
        ERRORLOG("CalculateHeightSumHash error");
        return;
    }
    ack.set_hash(digest);
    net_send_message(node_id, ack, net_com::kCompress_False, net_com::kEncrypt_False, net_com::kPriority_Chain);
}

int HandleSyncNodeHashReq(const std::shared_ptr<SyncNodeHashReq>& msg, const msg_data& from)
{
    // The reply goes to the id written in the message, so that id must match the sender. A
    // mismatch is dropped without an answer, and the handler still returns 0.
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    SendSyncNodeHashAck(msg->self_node_id(), msg->msg_id());
    return 0;
}

int HandleSyncNodeHashAck(const std::shared_ptr<SyncNodeHashAck>& msg, const msg_data& from)
{
    // The id in the ack ends up in the tally and perhaps in the selected peers, so it must belong
    // to the sender before the answer is filed under its msg_id for the waiting probe.
    if (!net_com::authenticated_as(from, msg->self_node_id())) return 0;
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
    return 0;
}

