#include "net/net_block_broadcast.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <cmath>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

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

// Sends a held relay or forward once its block is stored: with the stored
// bytes, so that a copy of the same hash signed by others, held first,
// never goes out in place of the block the pool found good.
void send_as_stored(BuildBlockBroadcastMsg& msg, const std::string& hash, const std::vector<std::string>& ids) {
    net_com::StoredBlockRead read;
    {
        std::lock_guard<std::mutex> lock(checks_mutex);
        read = stored_block_read;
    }
    std::string raw;
    if (read && read(hash, raw) && raw != msg.blockraw()) msg.set_blockraw(raw);
    send_to_ids(msg, ids);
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

struct HeldRelay {
    std::chrono::steady_clock::time_point since;
    BuildBlockBroadcastMsg msg;       // type 2, ready to go
    std::vector<std::string> stretch; // where it goes
    uint32_t from = 0;                // the sender's address
    bool forward = false;             // a direct copy passed on, not a relay
};

std::mutex relay_mutex;
std::map<std::string, HeldRelay> held_relays;  // by block hash
// Blocks found good before their relay arrived.
std::map<std::string, std::chrono::steady_clock::time_point> released_relays;

// Blocks this node sent on: a forward goes out only for a block sent on by
// no relay or forward before, however many copies come (a relay goes out
// as the packager named it, after a forward too). Kept longer than a
// broadcast block is taken, and bounded.
constexpr size_t kMaxSentRecord = 4096;
constexpr auto kSentLife = std::chrono::seconds(180);
std::map<std::string, std::chrono::steady_clock::time_point> sent_blocks;
std::deque<std::string> sent_order;  // oldest first

// relay_mutex is held.
void record_sent(const std::string& hash, std::chrono::steady_clock::time_point now) {
    while (!sent_order.empty()) {
        auto oldest = sent_blocks.find(sent_order.front());
        if (oldest != sent_blocks.end() && now - oldest->second <= kSentLife && sent_blocks.size() < kMaxSentRecord)
            break;
        if (oldest != sent_blocks.end()) sent_blocks.erase(oldest);
        sent_order.pop_front();
    }
    if (sent_blocks.emplace(hash, now).second) sent_order.push_back(hash);
}

// Whether a forward of the block would repeat a send. relay_mutex is held.
bool sent_already(const std::string& hash) {
    auto found = sent_blocks.find(hash);
    return found != sent_blocks.end() && std::chrono::steady_clock::now() - found->second <= kSentLife;
}

// The hash field of a serialized block, read without parsing the block:
// top-level fields are skipped over, nothing is allocated but the hash.
// Empty when the bytes are not a well-formed record or carry no hash.
std::string block_hash_of(const std::string& raw) {
    using google::protobuf::internal::WireFormatLite;
    constexpr int kHashField = 3;      // CBlock.hash
    constexpr size_t kHashLimit = 128; // a hash is 64 characters
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(raw.data()),
                                              static_cast<int>(raw.size()));
    std::string hash;
    while (true) {
        const uint32_t tag = in.ReadTag();
        if (tag == 0) return in.ConsumedEntireMessage() ? hash : std::string();
        if (WireFormatLite::GetTagFieldNumber(tag) == kHashField &&
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            uint32_t size = 0;
            if (!in.ReadVarint32(&size) || size > kHashLimit || !in.ReadString(&hash, static_cast<int>(size)))
                return {};
            continue;
        }
        if (!WireFormatLite::SkipField(&in, tag)) return {};
    }
}

template <typename Map>
void trim(Map& map, std::chrono::steady_clock::time_point now, const auto& time_of) {
    for (auto it = map.begin(); it != map.end();) {
        if (now - time_of(it->second) > kRelayLife)
            it = map.erase(it);
        else
            ++it;
    }
    while (map.size() >= kMaxHeldRelays) {
        auto oldest = std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
            return time_of(a.second) < time_of(b.second);
        });
        map.erase(oldest);
    }
}

// Makes room for one more relay of address from: its own oldest goes when
// it holds its share, the oldest of the address holding the most when the
// table is full. relay_mutex is held.
void make_room(std::chrono::steady_clock::time_point now, uint32_t from) {
    for (auto it = held_relays.begin(); it != held_relays.end();) {
        if (now - it->second.since > kRelayLife)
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

// Holds the relay until release_block_relay names its block, or sends it
// at once when that happened already. A block held already keeps its
// first relay.
// A held forward gives way to a relay of the same block: the relay's
// stretch is what the packager chose. Nothing goes out twice (see
// sent_blocks).
void hold_relay(const std::string& hash, BuildBlockBroadcastMsg msg, std::vector<std::string> stretch,
                uint32_t from, bool forward) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(relay_mutex);
        if (forward && sent_already(hash)) return;
        if (released_relays.count(hash) == 0) {
            auto held = held_relays.find(hash);
            if (held != held_relays.end()) {
                if (forward || !held->second.forward) return;
                held_relays.erase(held);
            }
            make_room(now, from);
            held_relays[hash] = HeldRelay{now, std::move(msg), std::move(stretch), from, forward};
            return;
        }
        record_sent(hash, now);
    }
    send_as_stored(msg, hash, stretch);
}

// Whether a forward of the block is held or a copy was sent on: a further
// direct copy then costs no check.
bool forward_needless(const std::string& hash) {
    std::lock_guard<std::mutex> lock(relay_mutex);
    return sent_already(hash) || held_relays.count(hash) != 0;
}

// The peers a forward goes to: as many as a packager's relays in a network
// of this size, and never fewer than kMinForward (all when there are
// fewer), drawn at random among the peers but this node and the sender.
constexpr size_t kMinForward = 3;
std::vector<std::string> forward_targets(const std::string& me, const std::string& sender) {
    std::vector<Node> candidates;
    for (const Node& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false))
        if (node.base58address != me && node.base58address != sender) candidates.push_back(node);
    const size_t k = std::min(candidates.size(), std::max(kMinForward, net_com::relay_count(candidates.size())));
    const std::set<std::string> chosen = net_com::choose_relays(candidates, k);
    return {chosen.begin(), chosen.end()};
}

}  // namespace

namespace net_com {

void release_block_relay(const std::string& block_hash) {
    HeldRelay relay;
    {
        std::lock_guard<std::mutex> lock(relay_mutex);
        auto found = held_relays.find(block_hash);
        if (found == held_relays.end()) {
            const auto now = std::chrono::steady_clock::now();
            trim(released_relays, now, [](const auto& t) { return t; });
            released_relays[block_hash] = now;
            return;
        }
        relay = std::move(found->second);
        held_relays.erase(found);
        record_sent(block_hash, std::chrono::steady_clock::now());
    }
    DEBUGLOG("block relay released: {}", block_hash.substr(0, 6));
    send_as_stored(relay.msg, block_hash, relay.stretch);
}

size_t held_block_relays() {
    std::lock_guard<std::mutex> lock(relay_mutex);
    return held_relays.size();
}

void register_chain_checks(StakedCheck staked, BlockSoundCheck sound, StoredBlockRead stored) {
    std::lock_guard<std::mutex> lock(checks_mutex);
    chain_staked_check = std::move(staked);
    block_sound_check = std::move(sound);
    stored_block_read = std::move(stored);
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
    // A relayed copy (type 1) goes on to this relay's stretch, a direct
    // copy (type 2) once to a few peers: a block handed to some nodes only
    // reaches the others, and a node that holds a conflicting sibling
    // sees both. The saving handler reads the block of every copy itself.
    if (msg->type() != 1 && msg->type() != 2) return 0;
    const bool forward = msg->type() == 2;

    // Sending on multiplies a block; only blocks from known peers that are
    // what they claim to be go on, each once. What costs nothing comes
    // first: the sender, whether this node sends it on at all; then the
    // block's size and signature count, before it is parsed whole or
    // verified.
    const std::string sender = net_com::registered_peer(from);
    if (sender.empty()) {
        DEBUGLOG("block relay: not from a registered peer");
        return -3;
    }
    const std::string me = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    std::vector<std::string> up, down;
    if (forward) {
        const std::string hash = block_hash_of(msg->blockraw());
        if (hash.empty()) return -2;
        if (forward_needless(hash)) return 0;
    } else {
        std::vector<std::string> relays(msg->castaddrs().begin(), msg->castaddrs().end());
        if (relays.empty()) {
            std::cout << " error castaddr empty" << std::endl;
            return 0;
        }
        std::sort(relays.begin(), relays.end());
        net_com::relay_neighbours(relays, me, up, down);
        if (up.empty()) return 0;
    }

    CBlock block;
    const int sound = block_sound(msg->blockraw(), block);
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
    if (sound != 0) {
        ERRORLOG("block relay: block {} carries a bad signature", block.hash().substr(0, 6));
        return -6;
    }

    if (forward) {
        // Held like a relay, so that only a block the pool found good goes
        // on; the receivers are no level-1 relays of it.
        BuildBlockBroadcastMsg copy = *msg;
        copy.clear_castaddrs();
        hold_relay(block.hash(), std::move(copy), forward_targets(me, sender), from.ip, true);
        return 0;
    }

    // Peer ids in id order (the table's order), taken as a ring.
    std::vector<std::string> peers;
    for (const Node& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false))
        peers.push_back(node.base58address);
    for (size_t i = 0; i < up.size(); ++i) {
        const auto first = std::find(peers.begin(), peers.end(), up[i]);
        const auto last = std::find(peers.begin(), peers.end(), down[i]);
        if (first == peers.end() || last == peers.end()) continue;
        std::vector<std::string> stretch;
        for (size_t at = static_cast<size_t>(first - peers.begin());; at = (at + 1) % peers.size()) {
            if (peers[at] != me) stretch.push_back(peers[at]);
            if (peers[at] == down[i]) break;
        }
        // The saving handler reads the received message at the same time;
        // only a copy is changed.
        BuildBlockBroadcastMsg copy = *msg;
        copy.set_type(2);
        hold_relay(block.hash(), std::move(copy), std::move(stretch), from.ip, false);
        break;
    }
    return 0;
}
