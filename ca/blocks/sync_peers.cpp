/*
 * Picks the connected peers a request goes to and decides whether enough of their answers agree. A
 * choice starts from the stored top block height, reads the peer table anew, keeps one voice per
 * remote address, and appends ids to the caller's list only once the choice has succeeded. The
 * choice among qualified peers falls back on the general draw when none of them is connected.
 * Nothing is remembered between calls, so two calls in a row may name different peers.
 */
#include "ca/blocks/sync_peers.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include "ca/blocks/peer_voices.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"

// The callers hand a nonzero code on unchanged, before they touch their out list; own_height is
// meaningful only after 0.
int SyncPeers::ReadOwnHeight(uint64_t& own_height)
{
    const auto status = DBReader().GetBlockTop(own_height);
    if (status == DB_SUCCESS) return 0;
    ERRORLOG("get block top fail");
    return -10 - static_cast<int>(status);
}

// Below and AtOrAbove are exact opposites, as are AtOrBelow and Above: against a reference of 100,
// a peer at 100 is not Below and is AtOrAbove.
bool SyncPeers::Below(uint64_t peer, uint64_t ref) { return peer < ref; }
bool SyncPeers::AtOrAbove(uint64_t peer, uint64_t ref) { return peer >= ref; }
bool SyncPeers::AtOrBelow(uint64_t peer, uint64_t ref) { return peer <= ref; }
bool SyncPeers::Above(uint64_t peer, uint64_t ref) { return peer > ref; }

// usable must hold only for peers that excluded lets through: the second branch counts with one
// test and draws with the other, and would not end if too few of the counted peers could be drawn.
int SyncPeers::GetSyncNodeBasic(uint32_t num, uint64_t height, const HeightTest& excluded,
                                const HeightTest& usable, const std::vector<std::string>& preferred,
                                std::vector<std::string>& send_node_ids)
{
    DEBUGLOG("{} Nodes have passed qualification verification", preferred.size());
    // Answers are tallied per peer: ask one identity per remote address.
    std::vector<Node> nodes =
        OneVoicePerAddress(MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false));
    if (nodes.empty())
    {
        ERRORLOG("node is empty");
        return -1;
    }
    // A request for nine or fewer, or for more than there are, means every peer: with 30 peers,
    // num 5 becomes 30 and num 12 stays 12. The branch for all peers then applies neither the
    // height tests nor the preferred ids.
    if (num > nodes.size() || num <= 9) num = static_cast<uint32_t>(nodes.size());

    std::vector<std::string> out;
    if (nodes.size() <= num)
    {
        for (const auto& node : nodes) out.push_back(node.base58address);
    }
    else if (preferred.size() < num)
    {
        const auto count = std::count_if(nodes.begin(), nodes.end(),
                                         [&](const Node& n) { return usable(n.height, height); });
        if (count < static_cast<std::ptrdiff_t>(num))
        {
            DEBUGLOG("Number of satisfying height less {}", num);
            return -2;
        }
        // Excluded peers stay in the pool and may be drawn again; there are
        // at least num usable ones, so the draw ends.
        std::vector<Node> pool = nodes;
        while (out.size() < num && !pool.empty())
        {
            const size_t i = static_cast<size_t>(std::rand()) % pool.size();
            if (excluded(pool[i].height, height)) continue;
            out.push_back(pool[i].base58address);
            // A peer taken leaves the pool, so that none is named twice and gets two votes.
            pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    else
    {
        // Preferred peers go first. Each draw leaves the pool whether taken or not, so the loop
        // ends even when wanted ids are not connected or are excluded.
        std::set<std::string> wanted(preferred.begin(), preferred.end());
        std::vector<Node> pool = nodes;
        while (!wanted.empty() && out.size() < num && !pool.empty())
        {
            const size_t i = static_cast<size_t>(std::rand()) % pool.size();
            const Node& node = pool[i];
            if (!excluded(node.height, height) && wanted.erase(node.base58address) > 0)
                out.push_back(node.base58address);
            pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // The places still open go to any other peer not excluded; the search of out skips those
        // already taken.
        std::vector<Node> rest = nodes;
        while (out.size() < num && !rest.empty())
        {
            const size_t i = static_cast<size_t>(std::rand()) % rest.size();
            const Node& node = rest[i];
            if (!excluded(node.height, height) &&
                std::find(out.begin(), out.end(), node.base58address) == out.end())
                out.push_back(node.base58address);
            rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // Only the branch with preferred ids can fall short, as it counts no usable peers beforehand.
    // For num 12, six peers pass and five give -3, with send_node_ids untouched.
    if (static_cast<double>(out.size()) < static_cast<double>(num) * 0.5)
    {
        for (const auto& node : nodes) DEBUGLOG("Node height:{}", node.height);
        ERRORLOG("send_node_ids size: {}", 0);
        return -3;
    }
    send_node_ids.insert(send_node_ids.end(), out.begin(), out.end());
    return 0;
}

int SyncPeers::GetSyncNodeSimplify(uint32_t num, uint64_t chain_height,
                                   const std::vector<std::string>& preferred,
                                   std::vector<std::string>& send_node_ids)
{
    (void)chain_height;
    uint64_t own_height = 0;
    if (const int code = ReadOwnHeight(own_height); code != 0) return code;
    DEBUGLOG("find node base on self height {}", own_height);
    // The two tests are opposites, which the draw needs in order to end.
    return GetSyncNodeBasic(num, own_height, Below, AtOrAbove, preferred, send_node_ids);
}

int SyncPeers::GetQualifiedSyncNodes(uint32_t num, const std::vector<std::string>& qualified,
                                     std::vector<std::string>& send_node_ids)
{
    uint64_t own_height = 0;
    if (const int code = ReadOwnHeight(own_height); code != 0) return code;
    const std::set<std::string> wanted(qualified.begin(), qualified.end());
    std::vector<Node> candidates;
    std::vector<Node> below;
    for (const Node& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false))
    {
        if (wanted.count(node.base58address) == 0) continue;
        (Below(node.height, own_height) ? below : candidates).push_back(node);
    }
    // Qualified peers below the own height still decide: a node holding a
    // block the network lacks must hear them, and letting any peer decide
    // would hand the vote to free registrations. Any peer is asked only
    // when no qualified peer is connected at all.
    if (candidates.empty()) candidates.swap(below);
    // Addresses are reduced after the split by height, so that a lower peer cannot stand in for a
    // higher one behind the same address.
    std::vector<Node> pool = OneVoicePerAddress(candidates);
    if (pool.empty())
    {
        DEBUGLOG("no qualified peer connected: any peer is asked");
        return GetSyncNodeBasic(num, own_height, Below, AtOrAbove, qualified, send_node_ids);
    }
    std::shuffle(pool.begin(), pool.end(), std::mt19937(std::random_device()()));
    // Here num is taken literally, even below ten, and fewer peers than num still count as
    // success. Without the shuffle the cut would keep whichever peers come first.
    if (pool.size() > num) pool.resize(num);
    for (const Node& node : pool) send_node_ids.push_back(node.base58address);
    return 0;
}

// Half is not enough: of 4 answers 3 must agree, of 5 also 3. A total of 0 or above 10 fails
// whatever the hits.
bool SyncPeers::check_byzantine(int total, int hits)
{
    if (total >= 1 && total <= 10 && hits * 2 > total && hits <= total)
    {
        DEBUGLOG("byzantine success total {} hit {}", total, hits);
        return true;
    }
    DEBUGLOG("byzantine fail total {} hit {}", total, hits);
    return false;
}
