/*
 * Picks the nodes whose public keys fill a transaction's verifySign entries after the packager's
 * own, and checks such a pick on the verifying side. UpdateTxMsg and SendTxMsg both go through
 * ChooseSet to FindSignNode, which either walks a ring placed by a VRF or draws at random among
 * the peers. VerifyTxFlowSignNode repeats the ring walk with the recorded fraction, so filtering,
 * sorting and RandomSelectTxNode have to agree on both sides: a change to one moves the positions
 * of the other. The proposal window, the stake sum and the release of VRF records stand apart from
 * that path.
 */
#include "ca/flow/flow_signers.h"
#include "utils/text/json_bounds.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "ca/rules/amount.h"
#include "ca/rules/qualification.h"
#include "ca/flow/tx_flow.h"
#include "ca/txbuild/tx_helper.h"
#include "ca/rules/vrf.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/unregister_node.h"
#include "utils/accounts/account.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"

namespace {

// Below this reference height stake, invest and initial-account
// transactions may take signers that do not qualify.
constexpr uint64_t kLowHeightBound = 500;
// The ring walk: windows of five positions, 25 positions in all.
constexpr int kWindowWidth = 5;
constexpr int kPositionsVisited = 25;
// Misses a verifier tolerates among a transaction's flow-signer entries.
constexpr int kToleratedMisses = 5;

using ConsensusSource = std::function<std::vector<Node>()>;
std::mutex consensus_source_mutex;
// Held by shared_ptr so that a reader can copy the pointer under the mutex and go on using the
// source after SetConsensusNodeListForTest has replaced it.
std::shared_ptr<const ConsensusSource> consensus_source;

std::vector<Node> ConsensusNodeList()
{
    std::shared_ptr<const ConsensusSource> source;
    {
        std::lock_guard<std::mutex> lock(consensus_source_mutex);
        source = consensus_source;
    }
    // Called with the mutex released: a slow source holds up nobody, and one that sets a new
    // source does not deadlock.
    if (source) return (*source)();
    return MagicSingleton<UnregisterNode>::GetInstance()->GetConsensusNodeList();
}

// Ring positions are indexes into this order, so two nodes with the same list must sort it the
// same way to find the same signers.
void SortByAddress(std::vector<Node>& nodes)
{
    std::sort(nodes.begin(), nodes.end(),
              [](const Node& a, const Node& b) { return a.base58address < b.base58address; });
}

// Keeps the order of its input: a sorted list stays sorted and can go straight into the ring.
std::vector<Node> Qualified(const std::vector<Node>& nodes)
{
    std::vector<Node> qualified;
    for (const Node& node : nodes)
    {
        if (IsQualifiedNode(node.base58address)) qualified.push_back(node);
    }
    return qualified;
}

// The addresses a transaction pays: for a bonus claim only its last output.
std::vector<std::string> Recipients(const CTransaction& tx, bool isBonus)
{
    std::vector<std::string> recipients;
    const auto& vout = tx.utxo().vout();
    if (isBonus)
    {
        // The test for an empty list keeps size() - 1 from being taken of zero.
        if (!vout.empty()) recipients.push_back(vout[vout.size() - 1].addr());
    }
    else
    {
        for (const CTxOutput& out : vout) recipients.push_back(out.addr());
    }
    return recipients;
}

bool Contains(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

bool IsBonus(const CTransaction& tx) { return tx.txtype() == static_cast<uint32_t>(global::ca::kTxTypeBonus); }

// The chosen set: 0 or FindSignNode's failure - 100 with its log.
int ChooseSet(const char* caller, const CTransaction& tx, TxMsgReq& msg, std::set<std::string>& out)
{
    const int ret = FindSignNode(tx, msg, global::ca::kSignNodeThreshold, out);
    if (ret < 0)
    {
        ERRORLOG("{} failed, ret:{} sendid size: {}", caller, ret - 100, out.size());
        // The shift keeps FindSignNode's codes apart from the callers' own -1 and -2: a -5 for too
        // few qualified nodes reaches them as -105.
        return ret - 100;
    }
    // The random choice returns 0 even when it found nobody, so an empty set has to be caught
    // here.
    if (out.empty())
    {
        ERRORLOG("{} failed, sendid size is empty", caller);
        return -1;
    }
    return 0;
}

}  // namespace

void SetConsensusNodeListForTest(ConsensusSource source)
{
    std::lock_guard<std::mutex> lock(consensus_source_mutex);
    if (source)
        consensus_source = std::make_shared<const ConsensusSource>(std::move(source));
    else
        consensus_source.reset();
}

int UpdateTxMsg(CTransaction& tx, TxMsgReq& msg)
{
    std::set<std::string> out;
    if (int ret = ChooseSet("UpdateTxMsg", tx, msg, out); ret != 0) return ret;
    // Counts the chosen addresses before any lookup. Entry 0 is taken, so 19 more are needed: a
    // set of 20 can lose one address to a failed peer lookup, a set of 25 can lose six.
    if (out.size() < static_cast<size_t>(global::ca::kFlowSignNodeCount))
    {
        ERRORLOG("The number of nodes is less than the consensus number, sendid.size:{}", out.size());
        return -2;
    }

    std::vector<std::string> order(out.begin(), out.end());
    // The set iterates in address order and the loop below stops at the full count. Without the
    // shuffle the spare addresses left out would always be the last in that order.
    std::shuffle(order.begin(), order.end(), std::mt19937(std::random_device{}()));

    uint64_t height = msg.txmsginfo().height();
    const int type = TxHelper::GetVrfAgentType(tx, height);
    // Kept for the failure path, which puts the entries back after a partial fill.
    const auto before = tx.verifysign();
    auto* peers = MagicSingleton<PeerNode>::GetInstance().get();
    for (const std::string& addr : order)
    {
        if (tx.verifysign_size() >= global::ca::kFlowSignNodeCount) break;
        DEBUGLOG("sendid id = {} tx time = {} , type = {}", addr, tx.time(), type);
        Node node;
        if (!peers->find_node(addr, node))
        {
            DEBUGLOG("find_node fail!!! base58addr:{}", addr);
            continue;
        }
        // Only the key is written; the signature of the entry stays unset.
        tx.add_verifysign()->set_pub(node.identity);
    }
    // A transaction short of entries fails every block check and takes its
    // block with it: refuse it here instead.
    if (tx.verifysign_size() < global::ca::kFlowSignNodeCount)
    {
        ERRORLOG("Only {} flow-sign entries after the peer lookups, {} needed", tx.verifysign_size(),
                 global::ca::kFlowSignNodeCount);
        *tx.mutable_verifysign() = before;
        return -2;
    }
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    return 0;
}

int SendTxMsg(const CTransaction& tx, TxMsgReq& msg)
{
    std::set<std::string> out;
    // The set is chosen anew, not taken over from UpdateTxMsg, so a random draw can name other
    // nodes. A VRF choice also writes its record into msg, which is why it has to come before the
    // sends.
    if (int ret = ChooseSet("SendTxMsg", tx, msg, out); ret != 0) return ret;
    uint64_t height = msg.txmsginfo().height();
    const int type = TxHelper::GetVrfAgentType(tx, height);
    for (const std::string& addr : out)
    {
        DEBUGLOG("sendid id = {} tx time = {} , type = {}", addr, tx.time(), type);
        net_send_message<TxMsgReq>(addr, msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                   net_com::kPriority_Chain);
    }
    return 0;
}

bool hasPledge(const CTransaction& tx, uint64_t height)
{
    // The bound itself is excluded: height 499 can still pass, 500 cannot.
    if (height >= kLowHeightBound) return false;
    const uint32_t type = tx.txtype();
    if (type == static_cast<uint32_t>(global::ca::kTxTypeStake) ||
        type == static_cast<uint32_t>(global::ca::kTxTypeInvest))
    {
        return true;
    }
    const std::vector<std::string> owners = TxHelper::GetTxOwner(tx);
    // A transaction with a second owner beside the initial account does not count as an
    // initial-account transaction.
    return owners.size() == 1 && owners.front() == global::ca::kInitAccountBase58Addr;
}

int FindSignNode(const CTransaction& tx, TxMsgReq& msg, int threshold, std::set<std::string>& out)
{
    // Later steps cast the threshold to unsigned types, where a negative value would turn into a
    // huge count.
    if (threshold <= 0) return -1;
    const bool isBonus = IsBonus(tx);
    uint64_t height = msg.txmsginfo().height();
    const bool pledge = hasPledge(tx, height);
    if (TxHelper::GetVrfAgentType(tx, height) == TxHelper::vrfAgentType_vrf)
    {
        return filterVrfSignatureNodes(tx, msg, pledge, threshold, out);
    }
    std::vector<Node> candidates;
    filterNodeList(tx, isBonus, height, candidates);
    RandomSelectSignNode(candidates, threshold, pledge, out);
    return 0;
}

void filterConsensusNodeList(const CTransaction& tx, std::vector<Node>& out)
{
    const std::vector<Node> list = ConsensusNodeList();
    // Returns before this node is added, so that a caller can tell a missing consensus list by the
    // empty result.
    if (list.empty()) return;

    const std::vector<std::string> recipients = Recipients(tx, IsBonus(tx));
    const std::vector<std::string> owners(tx.utxo().owner().begin(), tx.utxo().owner().end());
    for (const Node& node : list)
    {
        if (Contains(owners, node.base58address))
        {
            DEBUGLOG("filterConsensusNodeList filter: from addr {}", node.base58address);
        }
        else if (Contains(recipients, node.base58address))
        {
            DEBUGLOG("filterConsensusNodeList filter: to addr {}", node.base58address);
        }
        else if (node.base58address == tx.identity())
        {
            DEBUGLOG("filterConsensusNodeList filter: identity addr {}", node.base58address);
        }
        else
        {
            out.push_back(node);
        }
    }
    // Added without passing the filters. On the packager this is the packager's own record, which
    // the identity test above would have dropped; VerifyTxFlowSignNode adds tx.identity() for the
    // same place in the ring.
    out.push_back(MagicSingleton<PeerNode>::GetInstance()->get_self_node());
}

// Unlike filterConsensusNodeList this does not look at the transaction's owners, but it does drop
// peers that are behind the reference height.
void filterNodeList(const CTransaction& tx, bool isBonus, uint64_t height, std::vector<Node>& out)
{
    const std::vector<Node> peers = MagicSingleton<PeerNode>::GetInstance()->get_nodelist();
    const std::vector<std::string> recipients = Recipients(tx, isBonus);
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    for (const Node& node : peers)
    {
        if (node.base58address == self)
        {
            DEBUGLOG("ownerID filter");
        }
        else if (Contains(recipients, node.base58address))
        {
            DEBUGLOG("FindSignNode filter: exchanger {}", node.base58address);
        }
        else if (node.height < height)
        {
            DEBUGLOG("FindSignNode filter: height {} less than top {}", node.height, height);
        }
        else if (node.base58address == tx.identity())
        {
            DEBUGLOG("FindSignNode filter: identity addr");
        }
        else
        {
            out.push_back(node);
        }
    }
    SortByAddress(out);
}

int filterVrfSignatureNodes(const CTransaction& tx, TxMsgReq& msg, bool hasPledge, int threshold,
                            std::set<std::string>& out)
{
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0) return -2;

    // Worked out afresh because UpdateTxMsg sets the transaction's hash only after the signers are
    // chosen. It is both the VRF input and the key of the stored records.
    const std::string txHash = ca_algorithm::CalcTransactionHash(tx);
    VRF* vrf = MagicSingleton<VRF>::GetInstance().get();
    std::string output, proof;
    if (int ret = vrf->CreateVRF(account.GetKey(), txHash, output, proof); ret != 0)
    {
        std::cout << "error create:" << ret << std::endl;
        return -3;
    }

    std::vector<Node> nodes;
    filterConsensusNodeList(tx, nodes);
    if (nodes.empty()) return -4;
    // Must come before Qualified, which keeps the order, so that either list chosen below is in
    // ring order.
    SortByAddress(nodes);

    const uint64_t height = msg.txmsginfo().height();
    const std::vector<Node> satisfied = Qualified(nodes);
    // Serves the log and the choice between -6 and -7 at the end; it does not decide which list is
    // walked.
    const size_t suitable = std::count_if(satisfied.begin(), satisfied.end(),
                                          [height](const Node& node) { return node.height >= height; });
    DEBUGLOG("SatisfiedAddrs.size = {},suitableAddrs.size() = {}, outnodelist size = {}, hasPledge = {}",
             satisfied.size(), suitable, nodes.size(), hasPledge);

    // The fraction of the ring at which the walk starts, derived from the VRF output and so tied
    // to the transaction hash.
    const double rand = vrf->GetRandNum(output);
    const std::vector<Node>* walked = nullptr;
    if (satisfied.size() >= static_cast<size_t>(global::ca::kNeed_node_threshold))
    {
        DEBUGLOG("SatisfiedAddrs.size() >= global::ca::kNeed_node_threshold");
        walked = &satisfied;
    }
    else if (hasPledge)
    {
        DEBUGLOG("SatisfiedAddrs.size() < global::ca::kNeed_node_threshold && hasPledge");
        walked = &nodes;
    }
    else
    {
        DEBUGLOG("Insufficient qualified signature nodes");
        return -5;
    }

    std::string targetAddr;
    // A ring too short for the walk leaves out as it was, which then shows up below as too few
    // signers. The height filter is on here, unlike in the verifier's walk.
    RandomSelectTxNode(*walked, rand, threshold, height, out, targetAddr, true);

    std::vector<std::string> chosen;
    for (const std::string& addr : out)
    {
        DEBUGLOG("filterVrfSignatureNodes nextNodes addr = {} ,tx hash = {}", addr, tx.hash().substr(0, 6));
        chosen.push_back(addr);
    }
    vrf->addVerifyNodes(txHash, chosen);

    if (out.size() >= static_cast<size_t>(global::ca::kConsensus))
    {
        nlohmann::json data;
        data["hash"] = txHash;
        // The start address travels with the proof so that a verifier can compare it with its own
        // start position.
        data["targetAddr"] = targetAddr;
        Vrf record;
        setVrf(record, proof, account.GetPubStr(), data.dump());
        *msg.mutable_txvrfinfo() = record;
        vrf->addVrfInfo(txHash, record);
        // Stores the other VRF record, the one msg already carried, under the same transaction
        // hash.
        vrf->addTxVrfInfo(txHash, msg.vrfinfo());
        return 0;
    }

    DEBUGLOG("Insufficient number of nodes = {}", out.size());
    // Enough nodes are at the height but the walk met too few of them: with 60 qualified nodes, 20
    // of them high enough, the 25 positions visited may hold only 10 of those.
    if (suitable >= static_cast<size_t>(global::ca::kConsensus)) return -7;
    ERRORLOG("suitableAddrs = {} Less than Consensus = {}", suitable, global::ca::kConsensus);
    return -6;
}

void RandomSelectTxNode(const std::vector<Node>& nodes, double rand, int threshold, uint64_t height,
                        std::set<std::string>& out, std::string& targetAddr, bool heightFilter)
{
    for (const Node& node : nodes) DEBUGLOG("RandomSelectTxNode node base58 : {}", node.base58address);

    // Truncated toward zero: 50 nodes and a fraction of 0.5 give position 25, and a fraction below
    // 1 stays inside the list.
    const int pos = static_cast<int>(static_cast<double>(nodes.size()) * rand);
    Cycliclist<Node> ring;
    for (const Node& node : nodes) ring.push_back(node);

    const int range = threshold / 10;
    // The windows and the gaps between them span 4 * range + 24 positions, so a ring of this
    // length is walked without meeting a position twice. Threshold 25 gives range 2, a span of 32
    // and a minimum of 33.
    const int minimum = 4 * range + kPositionsVisited;
    if (ring.size() < minimum)
    {
        ERRORLOG("The number of looping linked lists = {} is less than the threshold number = {}", ring.size(),
                 minimum);
        return;
    }

    // Taken before any filter, so it may name this node or one below the height that the walk
    // itself passes over.
    targetAddr = ring[pos].base58address;
    DEBUGLOG("RandomSelectTxNode target_addr = {}, rand_num: {}, range: {}", targetAddr, rand, range);
    const std::string self = net_get_self_node_id();

    enum class Window { kFirst, kDown, kUp };
    // Visits one position; false ends the walk.
    const auto visit = [&](int position, Window window) {
        const Node& node = ring[position];
        // A node passed over still uses up its position. The walk does not reach further to
        // replace it, so fewer than 25 addresses can come out.
        if (heightFilter && node.height < height) return true;
        if (out.size() > static_cast<size_t>(threshold))
        {
            if (window != Window::kFirst)
                DEBUGLOG("out_nodes size = {} > sign_node_threshold = {}", out.size(), threshold);
            return false;
        }
        // On the packager this skips the node that already signs entry 0. On a verifier it drops
        // the verifier's own address from the expected set, which costs one of the tolerated
        // misses if that node is among the signers.
        if (node.base58address == self)
        {
            if (window == Window::kFirst)
                DEBUGLOG("start_pos->data.base58address == ownerID:{}", self);
            else
                DEBUGLOG("curr_node->data.base58address == ownerID:{}", self);
            return true;
        }
        out.insert(node.base58address);
        if (window == Window::kFirst)
            DEBUGLOG("start_pos->data.base58address = {}", node.base58address);
        else if (window == Window::kDown)
            DEBUGLOG("out_nodes.insert(curr_node->data.base58address)  upper_bound = {}", node.base58address);
        else
            DEBUGLOG("out_nodes.insert(curr_node->data.base58address) lower_bound = {}", node.base58address);
        return true;
    };

    // low is the first position of the start window and high the one just past its end. With
    // position 25 and range 2 they are 23 and 28, and the window covers 23 to 27. Near either end
    // of the list positions turn negative or pass the size, so the walk relies on the ring's index
    // wrapping round.
    int low = pos - range;
    int high = low + kWindowWidth;
    int visited = 0;
    for (int i = 0; i < kWindowWidth; ++i, ++visited)
    {
        if (!visit(low + i, Window::kFirst)) return;
    }
    bool down = true;
    // Alternates down and up until 25 positions are used. From low 23 and high 28 with range 2 the
    // windows are 21 to 17, 30 to 34, 14 to 10 and 37 to 41.
    while (visited < kPositionsVisited)
    {
        if (down)
        {
            const int first = low - range;
            for (int i = 0; i < kWindowWidth; ++i, ++visited)
            {
                if (!visit(first - i, Window::kDown)) return;
            }
            // Moves to the position just below the last one visited: from 23 to 16 after the
            // window that ended at 17. The upward branch mirrors this, from 28 to 35 after 34.
            low = low - range - kWindowWidth;
        }
        else
        {
            const int first = high + range;
            for (int i = 0; i < kWindowWidth; ++i, ++visited)
            {
                if (!visit(first + i, Window::kUp)) return;
            }
            high = high + range + kWindowWidth;
        }
        down = !down;
    }
}

void RandomSelectSignNode(const std::vector<Node>& nodes, int threshold, bool hasPledge, std::set<std::string>& out)
{
    std::vector<Node> qualified, other;
    for (const Node& node : nodes)
    {
        (IsQualifiedNode(node.base58address) ? qualified : other).push_back(node);
    }
    if (!qualified.empty()) RandomPickNodes(qualified, static_cast<uint64_t>(threshold), out);
    // Here each qualified node has been taken already. With threshold 25 and 18 qualified nodes,
    // up to 7 of the others are drawn.
    if (qualified.size() < static_cast<size_t>(threshold) && hasPledge && !other.empty())
    {
        RandomPickNodes(other, static_cast<uint64_t>(threshold) - qualified.size(), out);
    }
    // Reached when out already held addresses on entry: the surplus is cut by a new draw over old
    // and new ones alike, so earlier entries are not sure to stay.
    if (threshold >= 0 && out.size() > static_cast<size_t>(threshold))
    {
        const std::vector<std::string> all(out.begin(), out.end());
        std::vector<Node> pool;
        for (const std::string& addr : all) pool.emplace_back(addr);
        out.clear();
        RandomPickNodes(pool, static_cast<uint64_t>(threshold), out);
    }
}

void RandomPickNodes(const std::vector<Node>& nodes, uint64_t count, std::set<std::string>& out)
{
    // Also keeps nodes.size() - 1 below from wrapping round to the largest index.
    if (nodes.empty()) return;
    // The cap at nodes.size() lets the draw loop end, since there are no more distinct indexes
    // than that. Positions are distinct, but two nodes with one address still add a single entry.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(nodes.size(), count));
    std::mt19937 engine(std::random_device{}());
    std::uniform_int_distribution<size_t> index(0, nodes.size() - 1);
    std::set<size_t> drawn;
    while (drawn.size() < k) drawn.insert(index(engine));
    for (size_t i : drawn) out.insert(nodes[i].base58address);
}

int VerifyTxFlowSignNode(const CTransaction& tx, double rand, uint64_t height, const std::string& targetAddr)
{
    std::vector<Node> list;
    filterConsensusNodeList(tx, list);
    if (list.empty())
    {
        ERRORLOG("VerifyTxFlowSignNode: the consensus node list is empty");
        return -1;
    }
    // The filter drops the packager, while the packager's own list holds it as the self record.
    // Without this entry the positions after it in the ring would be off by one.
    list.emplace_back(tx.identity());

    std::vector<Node> satisfied = Qualified(list);
    // Applies the same qualified-node bound as filterVrfSignatureNodes, so that both sides walk
    // the same kind of list. Sorting follows because the packager was appended at the end.
    std::vector<Node> eligible =
        satisfied.size() >= static_cast<size_t>(global::ca::kNeed_node_threshold) ? std::move(satisfied) : list;
    SortByAddress(eligible);

    DEBUGLOG("VerifyTxFlowSignNode base58Addr tx identity : {}: ,rand_num : {}, eligible nodes size: {}",
             tx.identity(), rand, eligible.size());
    for (const Node& node : eligible)
    {
        DEBUGLOG("VerifyTxFlowSignNode base58Addr:{}, tx hash:{}", node.base58address, tx.hash().substr(0, 6));
    }

    const int pos = static_cast<int>(static_cast<double>(eligible.size()) * rand);
    Cycliclist<std::string> ring;
    for (const Node& node : eligible) ring.push_back(node.base58address);
    bool found = false;
    // Leaves room for lists that differ slightly between nodes: one extra address sorted ahead of
    // the target moves it by one. For position 25 the addresses at 23 to 26 are accepted.
    for (int offset = -2; offset <= 1; ++offset)
    {
        if (ring[pos + offset] == targetAddr)
        {
            DEBUGLOG("VerifyTxFlowSignNode target_addr: {} ", targetAddr);
            found = true;
        }
    }
    if (!found)
    {
        ERRORLOG("VerifyTxFlowSignNode target address : {} not found", targetAddr);
        return -2;
    }

    DEBUGLOG("dohandleblock range = {} , random = {} ", global::ca::kSignNodeThreshold / 10, rand);
    std::set<std::string> expected;
    std::string scratch;
    // Without the height filter the expected set keeps nodes a packager may have passed over as
    // too low, so heights that changed since do not cause misses. A ring too short for the walk
    // leaves the set empty, and each entry then counts as a miss.
    RandomSelectTxNode(eligible, rand, global::ca::kSignNodeThreshold, height, expected, scratch, false);
    for (const std::string& addr : expected) DEBUGLOG("VerifyTxFlowSignNode base58Addr: {}", addr);

    // One key may fill one flow-signer place only: a repeated address is a
    // miss like an address outside the set.
    std::set<std::string> seen;
    int misses = 0;
    // Starts at 1 because entry 0 is the packager's. Of 19 further entries, at least 14 have to
    // name different expected addresses; the sixth miss refuses the transaction.
    for (int i = 1; i < tx.verifysign_size(); ++i)
    {
        const std::string addr = GetBase58Addr(tx.verifysign(i).pub(), kBase58Ver_Normal);
        if (expected.count(addr) == 0 || !seen.insert(addr).second)
        {
            DEBUGLOG("vrf verify sign addr = {} error !", addr);
            if (++misses > kToleratedMisses) return -3;
        }
    }
    return 0;
}

// The caller's start moves on by the number of addresses taken from a large ring and stays put for
// a small one.
int filterSendList(int& start, Cycliclist<std::string>& ring, std::vector<std::string>& out)
{
    const int size = ring.size();
    if (size < global::ca::kConsensus)
    {
        ERRORLOG("cycliclist size is >:{}", size);
        return -1;
    }
    const bool small = size < global::ca::kSignNodeThreshold;
    if (small)
    {
        // Tests for the end after pushing, since end() is treated as the last element here; a
        // usual loop up to end() would leave that address out.
        for (auto it = ring.begin();; it++)
        {
            out.push_back(it->value);
            if (it == ring.end()) break;
        }
    }
    else
    {
        // Counts what out already holds, so out should come in empty for a full window. start may
        // run past the ring's size and relies on the index wrapping.
        while (out.size() < static_cast<size_t>(global::ca::kSignNodeThreshold))
        {
            out.push_back(ring[start]);
            ++start;
        }
    }
    std::sort(out.begin(), out.end());
    // unique removes neighbours only, hence the sort before it. A large ring must still have its
    // full count afterwards, so one repeated address in the window ends in -3, while a small ring
    // may lose some down to kConsensus.
    out.erase(std::unique(out.begin(), out.end()), out.end());

    if (small && out.size() < static_cast<size_t>(global::ca::kConsensus))
    {
        ERRORLOG("target addr size is >:{} , less than >:{}", out.size(), global::ca::kSignNodeThreshold);
        return -2;
    }
    if (!small && out.size() < static_cast<size_t>(global::ca::kSignNodeThreshold))
    {
        ERRORLOG("target addr size is >:{} != {}", out.size(), global::ca::kSignNodeThreshold);
        return -3;
    }
    return 0;
}

int SearchStake(const std::string& address, uint64_t& amount, global::ca::StakeType type)
{
    DBReader db;
    std::vector<std::string> hashes;
    const DBStatus status = db.GetStakeAddressUtxo(address, hashes);
    if (status != DB_SUCCESS)
    {
        ERRORLOG("GetStakeAddressUtxo fail db_status:{}", static_cast<int>(status));
        return -1;
    }
    uint64_t sum = 0;
    for (const std::string& hash : hashes)
    {
        std::string raw;
        CTransaction tx;
        // A stake whose transaction cannot be read or parsed is left out of the sum without
        // failing the call.
        if (db.GetTransactionByHash(hash, raw) != DB_SUCCESS || !tx.ParseFromString(raw)) continue;
        // The builders always write the stake kind; a stake without a
        // readable one is not counted.
        const nlohmann::json data = json_bounds::ParseOrDiscard(tx.data());
        // Each key and type is tested before use: operator[] on a const json must not be given a
        // missing key, and get as a string throws for another type.
        if (!data.is_object() || !data.contains("TxInfo") || !data["TxInfo"].is_object()) continue;
        const nlohmann::json& info = data["TxInfo"];
        if (!info.contains("StakeType") || !info["StakeType"].is_string()) continue;
        // Only kStakeTypeNode narrows the sum; with another type each stake with a readable kind
        // counts.
        if (type == global::ca::kStakeTypeNode && info["StakeType"].get<std::string>() != global::ca::kStakeTypeNet)
        {
            continue;
        }
        for (const CTxOutput& out : tx.utxo().vout())
        {
            // Outputs to other addresses, such as change, are not stake. AddAmount is reached for
            // stake outputs only, and its failure ends the whole sum.
            if (out.addr() == global::ca::kVirtualStakeAddr && !ca_algorithm::AddAmount(sum, out.value()))
            {
                ERRORLOG("the stakes of {} pass the largest amount", address);
                return -1;
            }
        }
    }
    // Written only on success, so a failed call leaves the caller's amount unchanged.
    amount = sum;
    return 0;
}

void ClearVRF(const CBlock& block)
{
    VRF* vrf = MagicSingleton<VRF>::GetInstance().get();
    for (const CTransaction& tx : block.txs())
    {
        // The records were stored under the hash worked out before the signer entries were
        // appended, so removal by tx.hash() relies on that hash staying the same once they are
        // added.
        if (GetTransactionType(tx) == 1) vrf->removeVrfInfo(tx.hash());
    }
    vrf->removeVrfInfo(block.hash());
}
