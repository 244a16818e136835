#include "net/net_block_broadcast.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <cmath>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>

#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/peer_auth.h"
#include "utils/accounts/account_manager.h"
#include "utils/text/util.h"

namespace {

std::mutex checks_mutex;
net_com::StakedCheck staked_check;        // a test's replacement
net_com::StakedCheck chain_staked_check;  // the chain's
net_com::BlockSoundCheck block_sound_check;
net_com::StoredBlockRead stored_block_read;
net_com::ChainTopRead chain_top_read;

bool is_staked(const std::string& id) {
    net_com::StakedCheck check;
    {
        std::lock_guard<std::mutex> lock(checks_mutex);
        check = staked_check ? staked_check : chain_staked_check;
    }
    return check && check(id);
}

// -4 as well when the chain has not registered its check: nothing unchecked
// is relayed.
int block_sound(const std::string& raw, CBlock& block) {
    net_com::BlockSoundCheck check;
    {
        std::lock_guard<std::mutex> lock(checks_mutex);
        check = block_sound_check;
    }
    if (!check) {
        ERRORLOG("block relay: the chain registered no block check");
        return -4;
    }
    return check(raw, block);
}

// Frames the message once and queues it for each id the peer table knows;
// unknown ids are dropped, as the id form of send_message does.
template <typename Ids>
void send_to_ids(BuildBlockBroadcastMsg& msg, const Ids& ids) {
    if (ids.empty()) return;
    const net_pack pack =
        net_com::frame_message(msg, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Low);
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    for (const std::string& id : ids) {
        Node node;
        if (peers->find_node(id, node)) net_com::send_one_message(node, pack);
    }
}

// Relays wait until the block pool found the block good: a relay must not
// multiply a block this node did not check itself. Entries are few and
// short-lived. A block that is never found good stays until it expires, so
// a sender's blocks may take only a few places: past them its own oldest
// goes, and when the table is full the oldest of the address that holds
// the most, so that no sender can push out the relays of others.
constexpr size_t kMaxHeldRelays = 64;
constexpr size_t kMaxHeldPerAddress = 4;
constexpr auto kRelayLife = std::chrono::seconds(60);
// A forward waits for its block's store, which may wait for the block's
// time (up to a minute ahead) and for a parent fetched meanwhile.
constexpr auto kForwardLife = std::chrono::seconds(180);
// No packager names more relays than this (it would take a million peers);
// a longer list is refused before it is sorted.
constexpr size_t kMaxRelayList = 1024;

struct HeldRelay {
    std::chrono::steady_clock::time_point since;
    BuildBlockBroadcastMsg msg;       // type 2, ready to go
    std::vector<std::string> stretch; // where it goes
    uint32_t from = 0;                // the sender's address
};

// A block received from a registered peer, its VRF, signers and
// signatures verified by the saving handler: forwarded once the block is
// stored.
struct HeldForward {
    std::chrono::steady_clock::time_point since;
    Vrf vrf;               // as verified
    std::string packager;  // neither the packager nor the peer that sent
    std::string sender;    // the copy is sent the block again
    uint32_t from = 0;     // the sender's address
};

std::mutex relay_mutex;
std::map<std::string, HeldRelay> held_relays;  // by block hash
// Blocks found good before their relay arrived.
std::map<std::string, std::chrono::steady_clock::time_point> released_relays;
std::map<std::string, HeldForward> held_forwards;  // by block hash

// Blocks this node relayed, and blocks it forwarded: each goes out once
// either way, however many copies come. A block is recorded when it is
// read as stored and sent, so that one displaced before the send and
// stored again still goes. Kept longer than a block stays near the top at
// the interval blocks come, and bounded. Used under relay_mutex.
constexpr size_t kMaxSentRecord = 4096;
constexpr auto kSentLife = std::chrono::seconds(180);
class SentRecord {
public:
    void add(const std::string& hash, std::chrono::steady_clock::time_point now) {
        while (!order_.empty()) {
            auto oldest = sent_.find(order_.front());
            if (oldest != sent_.end() && now - oldest->second <= kSentLife && sent_.size() < kMaxSentRecord) break;
            if (oldest != sent_.end()) sent_.erase(oldest);
            order_.pop_front();
        }
        if (sent_.emplace(hash, now).second) order_.push_back(hash);
    }
    void clear() {
        sent_.clear();
        order_.clear();
    }
    bool has(const std::string& hash) const {
        auto found = sent_.find(hash);
        return found != sent_.end() && std::chrono::steady_clock::now() - found->second <= kSentLife;
    }

private:
    std::map<std::string, std::chrono::steady_clock::time_point> sent_;
    std::deque<std::string> order_;  // oldest first
};
SentRecord relayed_blocks;
SentRecord forwarded_blocks;

// The verified VRF proofs of blocks not stored yet, whose hash and
// signatures verified too, by block hash: a block that wins a conflict
// before it is stored goes out with its proof. Oldest first out past the
// bound. Any peer's verified broadcasts near the top can flush this table,
// so a proof moves out of it once its block is stored (stored_vrfs).
struct KnownVrf {
    std::chrono::steady_clock::time_point since;
    Vrf vrf;
    std::string packager;  // whose share the entry takes
    uint64_t height = 0;   // of the block, bound to the hash that verified
};
// A packager's blocks keep only its share, its own oldest going first: a
// peer replaying other blocks cannot push out the proof of a winner.
constexpr size_t kMaxKnownVrfs = 256;
constexpr size_t kMaxKnownPerPackager = 16;
std::map<std::string, KnownVrf> known_vrfs;

// The proofs of blocks the pool stored, by block hash: a stored block that
// wins a conflict later goes out with its proof whatever peers broadcast
// meanwhile. Only a stored block takes a place, so what fills the table is
// what the chain stored near its top; an entry goes when its block falls
// more than kPushReach below the highest one kept (so below the top, where
// a winner is never pushed), and a rolled back block's proof goes back to
// the shared table, from where a store brings it back. A packager holds
// at most its share, its own lowest going first; when the table is full
// the lowest of the packager holding the most goes, so that a packager
// paying for many finished blocks pushes out only its own. A proof that
// takes no place stays in the shared table.
struct StoredVrf {
    Vrf vrf;
    std::string packager;
    uint64_t height = 0;
};
constexpr size_t kMaxStoredVrfs = 1024;
constexpr size_t kMaxStoredPerPackager = 64;
std::map<std::string, StoredVrf> stored_vrfs;

// A winner of a conflict with its proof, waiting to be sent once the pool
// let go of its locks, or for its block to be stored.
struct WinnerPush {
    std::chrono::steady_clock::time_point since;
    std::string hash;
    uint64_t height = 0;
    Vrf vrf;
    std::string packager;
};
// Winners not stored when decided, or not readable when sent (rolled
// back), sent when release_block_relay names them.
std::map<std::string, WinnerPush> pending_winners;
// The winners this node pushed at each height near the top, by the
// winner's packager, and when it last pushed there. Each winner goes once,
// whatever conflict it won: a better sibling that displaced the one pushed
// before, and the winner of another conflict at the height alike, so that
// no earlier conflict silences the push of a later winner;
// kMaxPushesAtHeight bounds what a packager signing many siblings can make
// a node send, and winners of other packagers' blocks take none of its
// slots. A winner takes its slot only once it is read as stored and sent.
struct HeightPushes {
    std::chrono::steady_clock::time_point since;
    std::set<std::string> pushed;
};
using PushKey = std::pair<uint64_t, std::string>;  // height, packager
std::map<PushKey, HeightPushes> pushed_heights;
constexpr size_t kMaxPushRecord = 64;
constexpr size_t kMaxPushesAtHeight = 4;
// Peers each push goes to: a constant, so that a conflict costs the
// network about four copies of the winner per node that meets it, however
// many nodes there are. Staked peers first, as the packager's relays, so
// that free registrations cannot soak up the pushes while enough are
// staked; with fewer staked, every staked peer and others to fill.
constexpr size_t kPushFanOut = 4;
// How far below the top a winner may lie and still go out.
constexpr uint64_t kPushReach = 3;

// What goes out with the next send_released_blocks, by block hash, a
// table per kind so that no kind pushes out another: relays and forwards
// each keep the bound and per-address share of the held tables (a relay
// whose block was stored before it came skips the held table, not the
// share), pushes the bound of the push record. They are sent every pass of
// the pool; the bounds matter when no pass runs or one peer floods between
// two.
std::map<std::string, HeldRelay> outgoing_relays;
std::map<std::string, HeldForward> outgoing_forwards;
std::map<std::string, WinnerPush> outgoing_pushes;

// Drops the entries older than life, then the oldest until one more fits
// under bound.
template <typename Map>
void trim(Map& map, std::chrono::steady_clock::time_point now, const auto& time_of,
          std::chrono::seconds life = kRelayLife, size_t bound = kMaxHeldRelays) {
    for (auto it = map.begin(); it != map.end();) {
        if (now - time_of(it->second) > life)
            it = map.erase(it);
        else
            ++it;
    }
    while (map.size() >= bound) {
        auto oldest = std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
            return time_of(a.second) < time_of(b.second);
        });
        map.erase(oldest);
    }
}

// Makes room in a table of held relays (or forwards) for one more of
// address from: its own oldest goes when it holds its share, the oldest of
// the address holding the most when the table is full. relay_mutex is
// held.
template <typename Held>
void make_room(Held& held_relays, std::chrono::steady_clock::time_point now, uint32_t from,
               std::chrono::seconds life = kRelayLife) {
    for (auto it = held_relays.begin(); it != held_relays.end();) {
        if (now - it->second.since > life)
            it = held_relays.erase(it);
        else
            ++it;
    }
    std::map<uint32_t, size_t> per_address;
    for (const auto& entry : held_relays) ++per_address[entry.second.from];
    uint32_t evict_from = from;
    bool evict = per_address[from] >= kMaxHeldPerAddress;
    if (!evict && held_relays.size() >= kMaxHeldRelays) {
        evict = true;
        evict_from = std::max_element(per_address.begin(), per_address.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                     })->first;
    }
    if (!evict) return;
    auto oldest = held_relays.end();
    for (auto it = held_relays.begin(); it != held_relays.end(); ++it) {
        if (it->second.from != evict_from) continue;
        if (oldest == held_relays.end() || it->second.since < oldest->second.since) oldest = it;
    }
    if (oldest != held_relays.end()) held_relays.erase(oldest);
}

// Puts a relay or forward in a table of its kind (held or queued) under
// the table's share of its sender's address; one held for the block
// already stays. relay_mutex is held.
template <typename Table, typename Entry>
void hold_in(Table& table, const std::string& hash, Entry entry, std::chrono::steady_clock::time_point now,
             std::chrono::seconds life) {
    if (table.count(hash) != 0) return;
    make_room(table, now, entry.from, life);
    table.emplace(hash, std::move(entry));
}

// Queues a decided push to go out with send_released_blocks. relay_mutex
// is held.
void queue_push(WinnerPush push) {
    if (outgoing_pushes.count(push.hash) == 0)
        trim(outgoing_pushes, push.since, [](const WinnerPush& p) { return p.since; }, kSentLife, kMaxPushRecord);
    const std::string hash = push.hash;
    outgoing_pushes[hash] = std::move(push);
}

bool store_registered() {
    std::lock_guard<std::mutex> lock(checks_mutex);
    return static_cast<bool>(stored_block_read);
}

// Holds the relay until release_block_relay names its block, or queues it
// at once when that happened already or the chain read the block as stored
// (by sync or a fetch, whose release may be long gone). A block held or
// queued already keeps its first relay.
void hold_relay(const std::string& hash, BuildBlockBroadcastMsg msg, std::vector<std::string> stretch,
                uint32_t from, bool stored) {
    // With the chain's store the block goes as stored: the peer's bytes
    // are not kept.
    if (store_registered()) msg.clear_blockraw();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(relay_mutex);
    // A stored block's copies each release its relay again: a relay that
    // went out once is not held or sent again.
    if (relayed_blocks.has(hash) || outgoing_relays.count(hash) != 0) return;
    HeldRelay relay{now, std::move(msg), std::move(stretch), from};
    auto held = held_relays.find(hash);
    if (released_relays.erase(hash) == 0 && !stored) {
        hold_in(held_relays, hash, std::move(relay), now, kRelayLife);
        return;
    }
    if (held != held_relays.end()) {
        relay = std::move(held->second);
        held_relays.erase(held);
    }
    hold_in(outgoing_relays, hash, std::move(relay), now, kSentLife);
}

// The peers a relay sends a block on to: its sorted peer list taken as a
// ring from first (a relay before this node in the packager's list)
// forward to last (one after it), both included, never this node. That
// stretch follows the list the packager wrote, so only the peers of it
// nearest this node's place in the ring go, at most twice as many as a
// packager picks relays in a network of this node's size (never fewer
// than 6), or four times the ring's share of each relay the list names
// and this node knows, whichever is more: about the two gaps between an
// honest packager's neighbouring relays, while a list naming this node's
// far neighbours, or naming every node a relay, makes the relays of one
// block send no more than four times the ring between them.
std::vector<std::string> relay_stretch(const std::vector<std::string>& peers, const std::string& me,
                                       const std::string& first, const std::string& last, size_t named) {
    const size_t n = peers.size();
    if (n == 0) return {};
    // Relays are drawn at random, so some gaps between them are several
    // times the mean: each relay may also reach four times its mean share
    // of the ring (n / named relays known here), which keeps what all the
    // relays of one list send together within 4n whatever the list.
    const size_t reach = std::max<size_t>(2 * std::max<size_t>(3, net_com::relay_count(n)),
                                          (4 * n + std::max<size_t>(named, 1) - 1) / std::max<size_t>(named, 1));
    // The first peer after this node in id order; the walks out of its
    // place meet last going forward and first going back, as both lists
    // are sorted alike.
    const size_t place = static_cast<size_t>(std::upper_bound(peers.begin(), peers.end(), me) - peers.begin()) % n;
    const auto walk = [&](size_t at, size_t step, const std::string& end) {
        std::vector<std::string> out;
        for (size_t seen = 0; seen < n; ++seen, at = (at + step) % n) {
            if (peers[at] != me) out.push_back(peers[at]);
            if (peers[at] == end) break;
        }
        return out;
    };
    const std::vector<std::string> after = walk(place, 1, last);
    const std::vector<std::string> before = walk((place + n - 1) % n, n - 1, first);
    std::vector<std::string> stretch;
    for (size_t i = 0; stretch.size() < reach && (i < after.size() || i < before.size()); ++i) {
        if (i < after.size()) stretch.push_back(after[i]);
        if (i < before.size() && stretch.size() < reach) stretch.push_back(before[i]);
    }
    return stretch;
}

// The peers this node knows, read once per send: whom forwards and pushes
// may go to. The stakes are asked only when a push needs them, once.
class PeerChoice {
public:
    explicit PeerChoice(std::string me) : me_(std::move(me)) {
        for (const Node& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false))
            if (node.base58address != me_) peers_.push_back(node);
    }

    // A forward: as many as a packager's relays in a network of this size,
    // and never fewer than kMinForward (all when there are fewer), drawn at
    // random among the peers but the packager and the sender.
    std::vector<std::string> forward(const std::string& packager, const std::string& sender) const {
        const std::vector<Node> candidates = without(without(peers_, packager), sender);
        const size_t wanted = std::max(kMinForward, net_com::relay_count(candidates.size()));
        return draw(candidates, wanted);
    }

    // A push: kPushFanOut peers but the packager, staked ones first. With
    // fewer staked peers than that, all of them go first and the others
    // fill the rest, so that a push reaches every staked peer this node
    // knows.
    std::vector<std::string> push(const std::string& packager) {
        if (!staked_split_) split_staked();
        const std::vector<Node> staked = without(staked_, packager);
        if (staked.size() >= kPushFanOut) return draw(staked, kPushFanOut);
        std::vector<std::string> chosen;
        for (const Node& node : staked) chosen.push_back(node.base58address);
        for (const std::string& id : draw(without(unstaked_, packager), kPushFanOut - staked.size()))
            chosen.push_back(id);
        return chosen;
    }

private:
    static constexpr size_t kMinForward = 3;

    void split_staked() {
        staked_split_ = true;
        net_com::StakedCheck check;
        {
            std::lock_guard<std::mutex> lock(checks_mutex);
            check = staked_check ? staked_check : chain_staked_check;
        }
        for (const Node& node : peers_)
            (check && check(node.base58address) ? staked_ : unstaked_).push_back(node);
    }
    static std::vector<Node> without(const std::vector<Node>& nodes, const std::string& id) {
        std::vector<Node> out;
        for (const Node& node : nodes)
            if (node.base58address != id) out.push_back(node);
        return out;
    }
    // count distinct ids at random, all when there are no more.
    static std::vector<std::string> draw(const std::vector<Node>& from, size_t count) {
        const std::set<std::string> chosen = net_com::choose_relays(from, std::min(from.size(), count));
        return {chosen.begin(), chosen.end()};
    }

    std::string me_;
    std::vector<Node> peers_;
    bool staked_split_ = false;
    std::vector<Node> staked_;
    std::vector<Node> unstaked_;
};

// A type-2 copy of a stored block sent by this node, built afresh: the
// stored bytes and the VRF proof the saving handler verified, never a
// peer's envelope.
BuildBlockBroadcastMsg own_copy(const std::string& me, std::string raw, const Vrf& vrf) {
    BuildBlockBroadcastMsg msg;
    msg.set_version(global::kVersion);
    msg.set_id(me);
    msg.set_flag(1);
    msg.set_type(2);
    msg.set_blockraw(std::move(raw));
    *msg.mutable_vrfinfo() = vrf;
    return msg;
}

// Whether winner may still be pushed under key: not pushed there yet and
// a slot free; take marks it pushed. relay_mutex is held.
bool push_slot(const PushKey& key, const std::string& winner, std::chrono::steady_clock::time_point now,
               bool take) {
    auto record = pushed_heights.find(key);
    if (record != pushed_heights.end() && now - record->second.since > kSentLife) {
        pushed_heights.erase(record);
        record = pushed_heights.end();
    }
    if (record == pushed_heights.end()) {
        if (!take) return true;
        trim(pushed_heights, now, [](const HeightPushes& h) { return h.since; }, kSentLife, kMaxPushRecord);
        record = pushed_heights.emplace(key, HeightPushes{}).first;
    }
    HeightPushes& at = record->second;
    if (at.pushed.count(winner) != 0) return false;
    if (at.pushed.size() >= kMaxPushesAtHeight) {
        DEBUGLOG("winner {} at height {} not pushed: {} pushes of its packager there already", winner.substr(0, 6),
                 key.first, at.pushed.size());
        return false;
    }
    if (take) {
        at.since = now;
        at.pushed.insert(winner);
    }
    return true;
}

// Drops the kept proofs of stored blocks more than kPushReach below the
// top. relay_mutex is held.
void drop_stored_vrfs_below(uint64_t top) {
    for (auto it = stored_vrfs.begin(); it != stored_vrfs.end();) {
        if (it->second.height + kPushReach < top)
            it = stored_vrfs.erase(it);
        else
            ++it;
    }
}

// The lowest of packager's kept proofs of stored blocks, with how many it
// holds. relay_mutex is held.
std::pair<std::map<std::string, StoredVrf>::iterator, size_t> lowest_stored_of(const std::string& packager) {
    auto lowest = stored_vrfs.end();
    size_t own = 0;
    for (auto it = stored_vrfs.begin(); it != stored_vrfs.end(); ++it) {
        if (it->second.packager != packager) continue;
        ++own;
        if (lowest == stored_vrfs.end() || it->second.height < lowest->second.height) lowest = it;
    }
    return {lowest, own};
}

// Keeps the proof of a block the pool stored where no broadcast can flush
// it; false when it takes no place. relay_mutex is held.
bool keep_stored_vrf(const std::string& hash, StoredVrf entry) {
    if (stored_vrfs.count(hash) != 0) return true;
    uint64_t highest = entry.height;
    for (const auto& [h, kept] : stored_vrfs) highest = std::max(highest, kept.height);
    drop_stored_vrfs_below(highest);
    if (entry.height + kPushReach < highest) return false;
    std::string evict_from = entry.packager;
    auto [lowest, own] = lowest_stored_of(entry.packager);
    if (own < kMaxStoredPerPackager && stored_vrfs.size() >= kMaxStoredVrfs) {
        std::map<std::string, size_t> per_packager;
        for (const auto& [h, kept] : stored_vrfs) ++per_packager[kept.packager];
        evict_from = std::max_element(per_packager.begin(), per_packager.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                     })->first;
        std::tie(lowest, own) = lowest_stored_of(evict_from);
    } else if (own < kMaxStoredPerPackager) {
        lowest = stored_vrfs.end();
    }
    if (lowest != stored_vrfs.end()) {
        // A packager's own block no higher than what it keeps takes no place.
        if (evict_from == entry.packager && lowest->second.height >= entry.height) return false;
        stored_vrfs.erase(lowest);
    }
    stored_vrfs.emplace(hash, std::move(entry));
    return true;
}

// Keeps a verified proof of a block not stored in the shared table, under
// its packager's share. relay_mutex is held.
void keep_known_vrf(const std::string& hash, KnownVrf entry) {
    trim(known_vrfs, entry.since, [](const KnownVrf& k) { return k.since; }, kSentLife, kMaxKnownVrfs);
    auto own_oldest = known_vrfs.end();
    size_t own = 0;
    for (auto it = known_vrfs.begin(); it != known_vrfs.end(); ++it) {
        if (it->second.packager != entry.packager) continue;
        ++own;
        if (own_oldest == known_vrfs.end() || it->second.since < own_oldest->second.since) own_oldest = it;
    }
    if (own >= kMaxKnownPerPackager) known_vrfs.erase(own_oldest);
    known_vrfs[hash] = std::move(entry);
}

// The proof kept for a block, verified by the saving handler, with its
// packager: the one a stored block goes out with, whatever proof the copy
// that brought it carried. Both null when none is kept. relay_mutex is
// held.
std::pair<const Vrf*, const std::string*> kept_proof(const std::string& hash) {
    if (auto kept = stored_vrfs.find(hash); kept != stored_vrfs.end())
        return {&kept->second.vrf, &kept->second.packager};
    if (auto known = known_vrfs.find(hash); known != known_vrfs.end())
        return {&known->second.vrf, &known->second.packager};
    return {nullptr, nullptr};
}

// Records hash in record unless it is there already: whether the block
// goes out now. Taken under relay_mutex.
bool first_send(SentRecord& record, const std::string& hash) {
    std::lock_guard<std::mutex> lock(relay_mutex);
    if (record.has(hash)) return false;
    record.add(hash, std::chrono::steady_clock::now());
    return true;
}

}  // namespace

namespace net_com {

void release_block_relay(const std::string& block_hash) {
    std::lock_guard<std::mutex> lock(relay_mutex);
    const auto now = std::chrono::steady_clock::now();
    // Stored: its proof leaves the table that broadcasts can flush, if it
    // takes a place in the stored blocks' one.
    if (auto known = known_vrfs.find(block_hash); known != known_vrfs.end()) {
        if (keep_stored_vrf(block_hash, StoredVrf{known->second.vrf, known->second.packager, known->second.height}))
            known_vrfs.erase(known);
    }
    // Decided when it won: sent with the next pushes, once.
    if (auto winner = pending_winners.find(block_hash); winner != pending_winners.end()) {
        if (now - winner->second.since <= kSentLife) {
            WinnerPush push = std::move(winner->second);
            push.since = now;
            queue_push(std::move(push));
        }
        pending_winners.erase(winner);
    }
    auto held = held_forwards.find(block_hash);
    if (held != held_forwards.end()) {
        if (!forwarded_blocks.has(block_hash))
            hold_in(outgoing_forwards, block_hash, std::move(held->second), now, kSentLife);
        held_forwards.erase(held);
    }
    auto found = held_relays.find(block_hash);
    if (found == held_relays.end()) {
        trim(released_relays, now, [](const auto& t) { return t; });
        released_relays[block_hash] = now;
    } else {
        DEBUGLOG("block relay released: {}", block_hash.substr(0, 6));
        hold_in(outgoing_relays, block_hash, std::move(found->second), now, kSentLife);
        held_relays.erase(found);
    }
}

void block_rolled_back(const std::string& block_hash) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(relay_mutex);
    auto kept = stored_vrfs.find(block_hash);
    if (kept == stored_vrfs.end()) return;
    // The block may be put back or stored again: its proof waits in the
    // shared table as that of any block not stored.
    StoredVrf entry = std::move(kept->second);
    stored_vrfs.erase(kept);
    if (known_vrfs.count(block_hash) == 0)
        keep_known_vrf(block_hash, KnownVrf{now, std::move(entry.vrf), std::move(entry.packager), entry.height});
}

void remember_block_vrf(const std::string& block_hash, const Vrf& vrf, const std::string& packager,
                        uint64_t height) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(relay_mutex);
    if (stored_vrfs.count(block_hash) != 0) return;
    // A live entry stays; an expired one is replaced, so that a block near
    // the top is not verified again on every copy once the chain idles.
    if (auto found = known_vrfs.find(block_hash); found != known_vrfs.end()) {
        if (now - found->second.since <= kSentLife) return;
        known_vrfs.erase(found);
    }
    keep_known_vrf(block_hash, KnownVrf{now, vrf, packager, height});
}

namespace {
// relay_mutex is held.
bool knows_vrf(const std::string& block_hash) {
    if (stored_vrfs.count(block_hash) != 0) return true;
    auto found = known_vrfs.find(block_hash);
    return found != known_vrfs.end() && std::chrono::steady_clock::now() - found->second.since <= kSentLife;
}
}  // namespace

bool knows_block_vrf(const std::string& block_hash) {
    std::lock_guard<std::mutex> lock(relay_mutex);
    return knows_vrf(block_hash);
}

bool block_relay_known(const std::string& block_hash) {
    std::lock_guard<std::mutex> lock(relay_mutex);
    return knows_vrf(block_hash) || held_relays.count(block_hash) != 0 || outgoing_relays.count(block_hash) != 0 ||
           relayed_blocks.has(block_hash);
}

void push_conflict_winner(const std::string& block_hash, uint64_t height) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(relay_mutex);
    WinnerPush push{now, block_hash, height, {}, {}};
    if (auto kept = stored_vrfs.find(block_hash); kept != stored_vrfs.end()) {
        push.vrf = kept->second.vrf;
        push.packager = kept->second.packager;
    } else {
        auto found = known_vrfs.find(block_hash);
        // A winner whose proof this node never verified cannot be sent:
        // receivers take a block only with its packager's proof.
        if (found == known_vrfs.end() || now - found->second.since > kSentLife) return;
        push.vrf = found->second.vrf;
        push.packager = found->second.packager;
    }
    if (!push_slot(PushKey{height, push.packager}, block_hash, now, false)) return;
    pending_winners.erase(block_hash);
    queue_push(std::move(push));
}

void send_released_blocks() {
    // A relay, a forward and a push of one block share one read of it.
    struct Outgoing {
        std::optional<HeldRelay> relay;
        std::optional<HeldForward> forward;
        std::optional<WinnerPush> push;
    };
    std::map<std::string, Outgoing> ready;
    {
        std::lock_guard<std::mutex> lock(relay_mutex);
        for (auto& [hash, relay] : outgoing_relays) ready[hash].relay = std::move(relay);
        for (auto& [hash, forward] : outgoing_forwards) ready[hash].forward = std::move(forward);
        for (auto& [hash, push] : outgoing_pushes) ready[hash].push = std::move(push);
        outgoing_relays.clear();
        outgoing_forwards.clear();
        outgoing_pushes.clear();
    }
    if (ready.empty()) return;
    StoredBlockRead read;
    ChainTopRead top_read;
    {
        std::lock_guard<std::mutex> lock(checks_mutex);
        read = stored_block_read;
        top_read = chain_top_read;
    }
    // A winner stored late may have fallen far below the top meanwhile,
    // and a copy may name an old stored block: no block more than
    // kPushReach below the top goes out, by the stored block's own height.
    std::optional<uint64_t> top;
    if (top_read) {
        top = top_read();
        if (top) {
            std::lock_guard<std::mutex> lock(relay_mutex);
            drop_stored_vrfs_below(*top);
        }
    }
    const std::string me = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    PeerChoice peers(me);
    for (auto& [hash, out] : ready) {
        if (out.push && top && out.push->height + kPushReach < *top) {
            DEBUGLOG("winner {} at height {} not pushed: the top is {}", hash.substr(0, 6), out.push->height, *top);
            out.push.reset();
        }
        // A relay goes out with the proof the saving handler verified for
        // the block, never the proof of the first copy held (a copy of a
        // stored or known block is not checked): none kept yet (its copy
        // still in the saving handler), it waits for the next send within
        // its life, before the block is read.
        std::optional<Vrf> relay_vrf;
        if (out.relay && read) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> lock(relay_mutex);
            if (const Vrf* kept = kept_proof(hash).first; kept != nullptr) {
                relay_vrf = *kept;
            } else {
                if (now - out.relay->since <= kRelayLife && !relayed_blocks.has(hash))
                    hold_in(outgoing_relays, hash, std::move(*out.relay), now, kSentLife);
                out.relay.reset();
            }
        }
        if (!out.relay && !out.forward && !out.push) continue;
        // Without the chain's store there is no block as stored: a relay
        // goes with the bytes held for it, nothing else goes.
        std::string raw;
        const bool readable = read && read(hash, raw);
        if (!readable && read) {
            // Not stored yet, or displaced since it was released: each
            // waits again for its block's store, a relay or forward within
            // the life it had, a push for 180 s from now.
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> lock(relay_mutex);
            DEBUGLOG("block {} not stored when sent: held again", hash.substr(0, 6));
            if (out.relay && !relayed_blocks.has(hash))
                hold_in(held_relays, hash, std::move(*out.relay), now, kRelayLife);
            if (out.forward && !forwarded_blocks.has(hash))
                hold_in(held_forwards, hash, std::move(*out.forward), now, kForwardLife);
            if (out.push) {
                trim(pending_winners, now, [](const WinnerPush& p) { return p.since; }, kSentLife, kMaxPushRecord);
                out.push->since = now;
                pending_winners[hash] = std::move(*out.push);
            }
            continue;
        }
        if (readable && top) {
            CBlock stored;
            if (!stored.ParseFromString(raw) || static_cast<uint64_t>(stored.height()) + kPushReach < *top) {
                DEBUGLOG("block {} lies far below the top {}: not sent", hash.substr(0, 6), *top);
                continue;
            }
        }
        if (out.relay && (readable || !out.relay->msg.blockraw().empty()) && first_send(relayed_blocks, hash)) {
            // A copy of the same hash signed by others, held first, never
            // goes out in place of the block the pool found good.
            if (readable) out.relay->msg = own_copy(me, raw, *relay_vrf);
            send_to_ids(out.relay->msg, out.relay->stretch);
        }
        if (!readable) continue;
        if (out.forward && first_send(forwarded_blocks, hash)) {
            DEBUGLOG("block forward released: {}", hash.substr(0, 6));
            BuildBlockBroadcastMsg msg = own_copy(me, raw, out.forward->vrf);
            send_to_ids(msg, peers.forward(out.forward->packager, out.forward->sender));
        }
        if (out.push) {
            {
                std::lock_guard<std::mutex> lock(relay_mutex);
                if (!push_slot(PushKey{out.push->height, out.push->packager}, hash, std::chrono::steady_clock::now(),
                               true))
                    continue;
            }
            DEBUGLOG("winner of a conflict at height {} pushed: {}", out.push->height, hash.substr(0, 6));
            BuildBlockBroadcastMsg msg = own_copy(me, std::move(raw), out.push->vrf);
            send_to_ids(msg, peers.push(out.push->packager));
        }
    }
}

void hold_block_forward(const std::string& block_hash, const std::string& sender, uint32_t from, bool stored) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(relay_mutex);
    if (forwarded_blocks.has(block_hash) || outgoing_forwards.count(block_hash) != 0) return;
    // The proof and packager are those kept when the block's hash and
    // signatures verified, never the copy's: a copy of a known hash is not
    // verified again, so the proof it carries may be anyone's.
    const auto [vrf, packager] = kept_proof(block_hash);
    if (vrf == nullptr || packager->empty()) return;
    if (stored) {
        // Stored before this copy came (by sync or a fetch): no store is
        // left to release it, so it goes with the next send, as stored.
        HeldForward forward{now, *vrf, *packager, sender, from};
        if (auto held = held_forwards.find(block_hash); held != held_forwards.end()) {
            forward = std::move(held->second);
            held_forwards.erase(held);
        }
        hold_in(outgoing_forwards, block_hash, std::move(forward), now, kSentLife);
        return;
    }
    // The packager's own copy takes over a place another peer's copy held
    // first: else that peer could push its copy out of its own share and so
    // keep the packager's block from going on.
    if (auto held = held_forwards.find(block_hash); held != held_forwards.end()) {
        if (sender != *packager || held->second.sender == held->second.packager) return;
        held_forwards.erase(held);
    }
    hold_in(held_forwards, block_hash, HeldForward{now, *vrf, *packager, sender, from}, now, kForwardLife);
}

size_t held_block_relays() {
    std::lock_guard<std::mutex> lock(relay_mutex);
    return held_relays.size();
}

size_t held_block_forwards() {
    std::lock_guard<std::mutex> lock(relay_mutex);
    return held_forwards.size();
}

void clear_block_relay_tables() {
    std::lock_guard<std::mutex> lock(relay_mutex);
    held_relays.clear();
    released_relays.clear();
    held_forwards.clear();
    relayed_blocks.clear();
    forwarded_blocks.clear();
    known_vrfs.clear();
    stored_vrfs.clear();
    pending_winners.clear();
    pushed_heights.clear();
    outgoing_relays.clear();
    outgoing_forwards.clear();
    outgoing_pushes.clear();
}

void register_chain_checks(StakedCheck staked, BlockSoundCheck sound, StoredBlockRead stored, ChainTopRead top) {
    std::lock_guard<std::mutex> lock(checks_mutex);
    chain_staked_check = std::move(staked);
    block_sound_check = std::move(sound);
    stored_block_read = std::move(stored);
    chain_top_read = std::move(top);
}

void set_staked_check(StakedCheck check) {
    std::lock_guard<std::mutex> lock(checks_mutex);
    staked_check = std::move(check);
}

size_t relay_count(size_t peers) {
    auto n = static_cast<size_t>((std::sqrt(4.0 * static_cast<double>(peers) + 1.0) - 1.0) / 2.0);
    // Settle the rounding of the square root exactly.
    while (n > 0 && n * (n + 1) > peers) --n;
    while ((n + 1) * (n + 2) <= peers) ++n;
    return n;
}

std::set<std::string> choose_relays(const std::vector<Node>& from, size_t k) {
    std::set<std::string> chosen;
    if (from.size() < k) {
        ERRORLOG(" The source is less the num !! [limit:{}],[num:{}]", from.size(), k);
        return chosen;
    }
    if (from.size() == k) {
        for (const Node& node : from) chosen.insert(node.base58address);
        return chosen;
    }
    while (chosen.size() < k) {
        std::random_device device;
        std::ranlux48 engine(device());
        std::uniform_int_distribution<size_t> index(0, from.size() - 1);
        chosen.insert(from[index(engine)].base58address);
    }
    return chosen;
}

void relay_neighbours(const std::vector<std::string>& sorted_relays, const std::string& me,
                      std::vector<std::string>& up, std::vector<std::string>& down) {
    up.clear();
    down.clear();
    const auto found = std::find(sorted_relays.begin(), sorted_relays.end(), me);
    if (found == sorted_relays.end()) return;
    const size_t n = sorted_relays.size();
    const auto before = [n](size_t i) { return (i + n - 1) % n; };
    const auto after = [n](size_t i) { return (i + 1) % n; };
    const auto mine = static_cast<size_t>(found - sorted_relays.begin());
    size_t u = before(mine);
    size_t d = after(mine);
    for (size_t step = 0; step < n / 2; ++step) {
        // Stop where the two walks meet or are about to cross.
        if (u == d || before(u) == d || after(d) == u) break;
        up.push_back(sorted_relays[u]);
        down.push_back(sorted_relays[d]);
        u = before(u);
        d = after(d);
    }
}

bool BlockBroadcast_message(BuildBlockBroadcastMsg& msg, Compress /*compress*/, Encrypt /*encrypt*/,
                            Priority /*priority*/, std::set<std::string>* receivers) {
    auto peer_table = MagicSingleton<PeerNode>::GetInstance();
    if (!broadcast_allowed(peer_table->get_nodelist(kNodeTypeAll, false))) return false;

    CBlock block;
    if (!block.ParseFromString(msg.blockraw())) {
        ERRORLOG("block broadcast: blockRaw does not parse");
        return false;
    }
    const std::vector<Node> peers = peer_table->get_nodelist(kNodeTypeAll, false);
    std::set<std::string> targets;
    if (block.height() <= kLowHeightLimit && peers.size() <= kBroadcastThreshold) {
        msg.set_type(2);
        for (const Node& node : peers) targets.insert(node.base58address);
    } else {
        size_t k = kBroadcastThreshold;
        std::vector<Node> candidates;
        if (block.height() <= kLowHeightLimit) {
            candidates = peers;
        } else {
            for (const Node& node : peers)
                if (is_staked(node.base58address)) candidates.push_back(node);
            if (peers.size() >= kBroadcastThreshold * kBroadcastThreshold) k = relay_count(peers.size());
            k = std::min(k, candidates.size());
        }
        targets = choose_relays(candidates, k);
        msg.set_type(1);
        for (const std::string& id : targets) msg.add_castaddrs(id);
        if (block.height() > kLowHeightLimit && peers.size() >= kBroadcastThreshold * kBroadcastThreshold) {
            for (const std::string& id : targets)
                DEBUGLOG("Level 1 broadcasting address: {} , block hash : {}", id, block.hash().substr(0, 6));
        }
    }
    send_to_ids(msg, targets);

    const std::string short_hash = block.hash().substr(0, 6);
    for (const std::string& id : targets) DEBUGLOG("Level 1 broadcasting address {} , block hash : {}", id, short_hash);
    if (receivers) *receivers = std::move(targets);
    return true;
}

}  // namespace net_com

int handleBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const msg_data& from) {
    DEBUGLOG("HandleBuildBlockBroadcastMsg begin");
    if (Util::IsVersionCompatible(msg->version()) != 0) {
        ERRORLOG("HandleBuildBlockBroadcastMsg IsVersionCompatible");
        return -1;
    }
    // Only a relayed copy is forwarded here; the saving handler reads the
    // block of every copy itself (and forwards a copy from any registered
    // peer once stored).
    if (msg->type() != 1) return 0;

    // A relay multiplies what it forwards; only blocks from known peers
    // that are what they claim to be go on. What costs nothing comes
    // first: the sender, whether this node relays at all; then the block's
    // size and signature count, before it is parsed whole; its distance
    // from the top and its signers' standing before it is verified.
    if (net_com::registered_peer(from).empty()) {
        DEBUGLOG("block relay: not from a registered peer");
        return -3;
    }
    if (msg->castaddrs().empty()) {
        std::cout << " error castaddr empty" << std::endl;
        return 0;
    }
    if (static_cast<size_t>(msg->castaddrs_size()) > kMaxRelayList) {
        DEBUGLOG("block relay: {} relays named", msg->castaddrs_size());
        return 0;
    }
    // A name listed twice is one relay: repeats must not make this node its
    // own neighbour.
    std::vector<std::string> relays(msg->castaddrs().begin(), msg->castaddrs().end());
    std::sort(relays.begin(), relays.end());
    relays.erase(std::unique(relays.begin(), relays.end()), relays.end());
    std::vector<std::string> up, down;
    const std::string me = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    net_com::relay_neighbours(relays, me, up, down);
    if (up.empty()) return 0;

    CBlock block;
    const int sound = block_sound(msg->blockraw(), block);
    // A copy of a block stored or verified before was not checked: only
    // the stored block may go out for it, and without the chain's store
    // there is none.
    const bool unchecked = sound == net_com::kSoundStored || sound == net_com::kSoundKnown;
    if (unchecked && !store_registered()) return 0;
    if (sound == -2) {
        ERRORLOG("HandleBuildBlockBroadcastMsg block ParseFromString failed");
        return -2;
    }
    if (sound == -4) {
        ERRORLOG("block relay: hash {} does not recompute", block.hash().substr(0, 6));
        return -4;
    }
    if (sound == -5) {
        ERRORLOG("block relay: block {} does not carry the signatures of a finished block",
                 block.hash().substr(0, 6));
        return -5;
    }
    if (sound == -7) {
        DEBUGLOG("block relay: block {} has signers that are no qualified nodes at its height",
                 block.hash().substr(0, 6));
        return -7;
    }
    if (sound == -8) {
        DEBUGLOG("block relay: block {} at height {} lies far from the top or its time", block.hash().substr(0, 6),
                 block.height());
        return -8;
    }
    if (sound != 0 && !unchecked) {
        ERRORLOG("block relay: block {} carries a bad signature", block.hash().substr(0, 6));
        return -6;
    }

    // Peer ids in id order (the table's order), taken as a ring.
    std::vector<std::string> peers;
    for (const Node& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false))
        peers.push_back(node.base58address);
    const auto known = [&peers](const std::string& id) { return std::binary_search(peers.begin(), peers.end(), id); };
    const size_t named = static_cast<size_t>(std::count_if(relays.begin(), relays.end(), known));
    for (size_t i = 0; i < up.size(); ++i) {
        if (!known(up[i]) || !known(down[i])) continue;
        // The copy that goes on; the saving handler reads the received
        // message at the same time, so only a copy is changed.
        BuildBlockBroadcastMsg copy = *msg;
        copy.set_type(2);
        hold_relay(block.hash(), std::move(copy), relay_stretch(peers, me, up[i], down[i], named), from.ip,
                   sound == net_com::kSoundStored);
        break;
    }
    return 0;
}
