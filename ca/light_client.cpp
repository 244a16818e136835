/*
 * Answers the questions light clients put to this node about the chain: blocks, balances, stakes,
 * investments, bonuses, known peers and whether transactions are on the chain. RegisterInterface
 * ties each request type to its handler; a handler passes HandleQuery the request, a table of code
 * texts and the function that fills the answer and returns a code. Those functions open their own
 * DBReader, check the request before reading for it, and give a negative code on failure. Queries
 * share the cache of block faces and the counts of running on-chain checks and large bundles,
 * guarded by mutexes or atomics. A handler that charges the asker for memory or takes a slot does
 * so before HandleQuery and keeps it until that returns.
 */
#include "ca/light_client.h"
#include "utils/text/json_bounds.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/blocks/peer_voices.h"
#include "ca/rules/qualification.h"
#include "ca/txbuild/tx_helper.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/dispatcher.h"
#include "net/ip_port.h"
#include "net/peer_node.h"
#include "transaction.pb.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/clock/time_util.h"
#include "utils/text/hex_code.h"
#include "utils/text/util.h"

namespace {

// Takes addresses of either version, so a query may name a multi-signature address as well as a
// normal one.
bool IsAddress(const std::string& addr) { return CheckBase58Addr(addr, kBase58Ver_All); }

// What queries show of a stored block: its hash, height, time and its
// signers' keys, as a full parse would give them.
struct BlockFace {
    std::string hash;
    int64_t height = 0;
    uint64_t time = 0;
    std::vector<std::string> signers;  // the pub of each signature, in order
    // An estimate of the memory a face takes, from size() and not capacity(), so a copy counts the
    // same as its original. BlockFaceCache relies on that: it adds the figure of the face handed
    // in and later subtracts that of its stored copy.
    size_t Bytes() const {
        size_t n = sizeof(BlockFace) + hash.size();
        for (const auto& s : signers) n += sizeof(std::string) + s.size();
        return n;
    }
};

// Reads a block's face from its outer fields in place: the transactions
// and the rest are skipped by their stated lengths, so a block costs a look
// at a few dozen bytes, not a parse of everything in it. False when the
// bytes are no block.
bool ReadBlockFace(const std::string& raw, BlockFace& face) {
    using google::protobuf::internal::WireFormatLite;
    // The field numbers of the block message, and kSignPub that of the key inside one signature,
    // which is why 2 appears twice. They must follow the message definition: nothing ties them to
    // it, and a changed number there would make the fields be skipped here without an error.
    constexpr int kTime = 2, kHash = 3, kHeight = 5, kSign = 10, kSignPub = 2;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(raw.data()),
                                              static_cast<int>(std::min<size_t>(raw.size(), INT32_MAX)));
    // A face used for an earlier block must not keep its signers, which are appended below.
    face = BlockFace{};
    // ReadTag gives 0 at the end of the bytes and also for a bad tag, so the end of this loop
    // alone does not mean success; the last line of the function tells the two apart.
    for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
        const int field = WireFormatLite::GetTagFieldNumber(tag);
        const auto wire = WireFormatLite::GetTagWireType(tag);
        // The wire type is tested along with the number: a known number with another wire type
        // falls through to SkipField, as a full parse would treat it as an unknown field.
        if ((field == kTime || field == kHeight) && wire == WireFormatLite::WIRETYPE_VARINT) {
            uint64_t value = 0;
            if (!in.ReadVarint64(&value)) return false;
            if (field == kTime)
                face.time = value;
            else
                face.height = static_cast<int64_t>(value);
            continue;
        }
        if ((field == kHash || field == kSign) && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            uint32_t length = 0;
            // A length past the bytes left would set no limit at all.
            if (!in.ReadVarint32(&length) || length > raw.size()) return false;
            // A hash given twice replaces the one before, as in a parse where the last value of a
            // single field counts.
            if (field == kHash) {
                if (!in.ReadString(&face.hash, static_cast<int>(length))) return false;
                continue;
            }
            // One signature: only its key is kept (the last one given, as a
            // parse keeps it).
            const auto limit = in.PushLimit(static_cast<int>(length));
            std::string pub;
            // The limit pushed above makes ReadTag give 0 at the end of this signature, so the
            // loop cannot run on into the fields of the block that follow it.
            for (uint32_t inner; (inner = in.ReadTag()) != 0;) {
                if (WireFormatLite::GetTagFieldNumber(inner) == kSignPub &&
                    WireFormatLite::GetTagWireType(inner) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                    uint32_t n = 0;
                    if (!in.ReadVarint32(&n) || !in.ReadString(&pub, static_cast<int>(n))) return false;
                    continue;
                }
                if (!WireFormatLite::SkipField(&in, inner)) return false;
            }
            // Tests that the loop ended at the limit and not on a bad tag. It has to come before
            // PopLimit, which clears the mark that ConsumedEntireMessage reads.
            if (!in.ConsumedEntireMessage()) return false;
            in.PopLimit(limit);
            // A signature without a key still adds an empty text, so there are as many signers as
            // signatures and their order is kept.
            face.signers.push_back(std::move(pub));
            continue;
        }
        if (!WireFormatLite::SkipField(&in, tag)) return false;
    }
    // Empty bytes are a valid message without fields and pass with an empty face, so a caller that
    // needs the hash has to test for it, as FillItem does.
    return in.ConsumedEntireMessage();
}

// The faces of stored blocks read lately, by hash: a block's bytes never
// change under its hash, so light clients asking about the same heights
// again cost a look-up, not a read. Bounded in bytes; the oldest go first.
class BlockFaceCache {
public:
    // Gives back a copy, since another thread may drop the entry as soon as the lock is released.
    // A hit does not move the entry in order_: faces leave in the order they came, however often
    // they are asked for.
    std::optional<BlockFace> Find(const std::string& hash) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = faces_.find(hash);
        if (it == faces_.end()) return std::nullopt;
        return it->second;
    }
    // Files the face under the hash it carries. Two queries may both miss the same block, read it
    // and come here; emplace then fails for the second, which returns before order_ and bytes_
    // would count the block twice.
    void Keep(const BlockFace& face) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (face.hash.empty() || !faces_.emplace(face.hash, face).second) return;
        order_.push_back(face.hash);
        bytes_ += face.Bytes();
        // Drops the oldest faces until the rest fit. The find cannot miss, because order_ and
        // faces_ hold the same hashes, one entry each. A face larger than the whole bound pushes
        // out all others and then itself, which leaves the cache empty and bytes_ at 0.
        while (bytes_ > kMaxBlockFaceCache && !order_.empty()) {
            const auto it = faces_.find(order_.front());
            bytes_ -= it->second.Bytes();
            faces_.erase(it);
            order_.pop_front();
        }
    }

private:
    // Guards the three members below, which have to change together.
    std::mutex mutex_;
    std::unordered_map<std::string, BlockFace> faces_;
    // The keys of faces_ in the order they were added, the oldest in front.
    std::deque<std::string> order_;
    // The sum of Bytes() over the faces held.
    size_t bytes_ = 0;
};

// One cache for the whole process, made on first use; the language makes that first use safe among
// threads.
BlockFaceCache& Faces() {
    static BlockFaceCache cache;
    return cache;
}

// Reads block faces for one query, from the cache or the store, within the
// query's bound of stored bytes read.
class BlockFaceReader {
public:
    // With ok the face is filled. With missing and over it is left as it was. With malformed it
    // may hold the fields read before the bad one, so a caller that goes on must clear it.
    enum class Got { ok, missing, malformed, over };
    explicit BlockFaceReader(DBReader& reader) : reader_(reader) {}
    Got Read(const std::string& hash, BlockFace& face) {
        // A cached face costs nothing of the bound and is given even after the bound is spent. So
        // a query that ended with over gets further when asked again, as long as the faces it read
        // are still cached.
        if (auto found = Faces().Find(hash)) {
            face = std::move(*found);
            return Got::ok;
        }
        // Tested before a read, when the size of the next block is not known yet, so the total can
        // pass the bound by part of one block: with a bound of 100 and 90 read, a block of 40 is
        // still read, making 130, and the next one is refused.
        if (read_ >= kMaxBlockListRead) return Got::over;
        std::string raw;
        if (reader_.GetBlockByBlockHash(hash, raw) != DB_SUCCESS) return Got::missing;
        // Counted before the parse, so that malformed blocks use up the bound too.
        read_ += raw.size();
        if (!ReadBlockFace(raw, face)) return Got::malformed;
        Faces().Keep(face);
        return Got::ok;
    }

private:
    DBReader& reader_;
    uint64_t read_ = 0;
};

// Every peer of the table in id order, then the node's own record.
std::vector<Node> PeersAndSelf() {
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    std::vector<Node> nodes = peers->get_nodelist(kNodeTypeAll, false);
    nodes.push_back(peers->get_self_node());
    return nodes;
}

// A null result becomes an empty text, since a std::string must not be built from a null pointer.
std::string DottedIp(uint32_t ip) {
    const char* text = IpPort::ipsz(ip);
    return text == nullptr ? std::string() : std::string(text);
}

// The "TxInfo" object of a transaction's data; null when there is none.
nlohmann::json TxInfo(const CTransaction& tx) {
    nlohmann::json data = json_bounds::ParseOrDiscard(tx.data());
    if (!data.is_object()) return nullptr;
    auto it = data.find("TxInfo");
    return it == data.end() ? nullptr : *it;
}

// The texts logged when a stake or investment record is left out.
struct ItemLogs {
    // Logged in two cases: the record is not in the store, or what was stored parses to a
    // transaction without a hash.
    const char* tx_error;
    const char* block_hash_error;
    const char* block_error;
};

// Fills a stake or investment list item from the record `utxo`: false (and
// logged) when the record is unusable, false silently when it has no owner.
template <typename Item>
bool FillItem(DBReader& reader, const std::string& utxo, const std::string& virtual_addr, const ItemLogs& logs,
              bool stake, Item& item) {
    std::string raw;
    if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS) {
        ERRORLOG("{}", logs.tx_error);
        return false;
    }
    CTransaction tx;
    tx.ParseFromString(raw);
    // Only records with exactly three outputs are shown. Bytes that do not give such a
    // transaction, for example one without outputs, are left out here.
    if (tx.utxo().vout_size() != 3) {
        ERRORLOG("invalid tx");
        return false;
    }
    if (tx.hash().empty()) {
        ERRORLOG("{}", logs.tx_error);
        return false;
    }
    std::string block_hash;
    if (reader.GetBlockHashByTransactionHash(tx.hash(), block_hash) != DB_SUCCESS) {
        ERRORLOG("{}", logs.block_hash_error);
        return false;
    }
    // Only the block's hash and height are shown: its face, not the block.
    BlockFace block;
    // The reader is made anew for each record, so its bound on bytes read starts afresh with each
    // item and does not limit the list as a whole.
    const auto got = BlockFaceReader(reader).Read(block_hash, block);
    if (got == BlockFaceReader::Got::missing) {
        ERRORLOG("{}", logs.block_error);
        return false;
    }
    // Covers a block that is malformed and one that parses but carries no hash, which would give
    // an item with an empty block hash.
    if (got != BlockFaceReader::Got::ok || block.hash.empty()) {
        ERRORLOG("Block error");
        return false;
    }
    // owner(0) is read below and needs at least one entry.
    if (tx.utxo().owner_size() == 0) return false;

    item.set_blockhash(block.hash);
    item.set_blockheight(static_cast<uint32_t>(block.height));
    item.set_utxo(utxo);
    item.set_time(tx.time());
    item.set_fromaddr(tx.utxo().owner(0));
    // The amount is that of the first output to the virtual address. With outputs of 1000 to it,
    // 50 back to the owner and 3 elsewhere, the item shows 1000. If no output goes there, the item
    // is still listed, with neither receiver nor amount.
    for (const auto& out : tx.utxo().vout()) {
        if (out.addr() == virtual_addr) {
            item.set_toaddr(out.addr());
            item.set_amount(static_cast<uint64_t>(out.value()));
            break;
        }
    }
    // A stake shows just its "StakeType" text, an investment the whole "TxInfo" object as JSON
    // text. Data that lacks them leaves the detail unset and does not drop the item.
    if (tx.txtype() != global::ca::kTxTypeTx) {
        const nlohmann::json info = TxInfo(tx);
        if (stake) {
            if (info.is_object() && info.contains("StakeType") && info["StakeType"].is_string()) {
                item.set_detail(info["StakeType"].get<std::string>());
            }
        } else if (!info.is_null()) {
            item.set_detail(info.dump());
        }
    }
    return true;
}

// Sum of the "VirtualInvest" outputs of a transaction: all of them, or the
// first one only.
uint64_t InvestedIn(const CTransaction& tx, bool first_only) {
    // For outputs of 300 and 200 to the virtual address and 50 to another, the sum is 500, or 300
    // with first_only. The list of investors adds up all of them, the remaining room of a node
    // only the first of each transaction.
    uint64_t sum = 0;
    for (const auto& out : tx.utxo().vout()) {
        if (out.addr() != global::ca::kVirtualInvestAddr) continue;
        sum += static_cast<uint64_t>(out.value());
        if (first_only) break;
    }
    return sum;
}

// The on-chain checks running now, across the query handler and the HTTP
// route: each holds a thread for up to the answer wait's time-out.
std::atomic<int> g_running_checks{0};

// Takes one of kMaxConcurrentChecks places for as long as the object lives. It counts first and
// judges by the value before its own addition, so two threads cannot both get the last place. With
// room for 8, the thread that finds 7 is let in and the one that finds 8 is refused.
class CheckSlot {
public:
    CheckSlot() : held_(g_running_checks.fetch_add(1) < kMaxConcurrentChecks) {
        // A refused slot takes its own addition back at once. Until then the count is one too
        // high, which can refuse another caller for a moment but cannot let one too many in.
        if (!held_) g_running_checks.fetch_sub(1);
    }
    ~CheckSlot() {
        if (held_) g_running_checks.fetch_sub(1);
    }
    bool held() const { return held_; }

private:
    bool held_;
};

// The on-chain checks that light clients on the peer port run now: one per
// remote address, and never all the slots, so that neither one client nor
// the peer port as a whole holds every check.
std::mutex g_peer_checks_mutex;
std::set<uint32_t> g_peer_checks;

// Takes the place of one remote address in g_peer_checks for as long as the object lives. This
// comes on top of the CheckSlot that SendCheckTxReq takes, which also counts checks from
// elsewhere.
class PeerCheckSlot {
public:
    explicit PeerCheckSlot(uint32_t ip) : ip_(ip) {
        std::lock_guard<std::mutex> lock(g_peer_checks_mutex);
        // The size is tested first, so an address refused for lack of room is not left in the set.
        // The insert then fails if the address already has a check running. Both happen under one
        // lock, so the set cannot grow past kMaxPeerChecks.
        held_ = g_peer_checks.size() < static_cast<size_t>(kMaxPeerChecks) && g_peer_checks.insert(ip).second;
    }
    ~PeerCheckSlot() {
        // A slot that was refused because the address was already there must not erase it: the
        // entry belongs to the check still running.
        if (!held_) return;
        std::lock_guard<std::mutex> lock(g_peer_checks_mutex);
        g_peer_checks.erase(ip_);
    }
    // A copy would erase the address when it goes, while the first slot still counts on it.
    PeerCheckSlot(const PeerCheckSlot&) = delete;
    PeerCheckSlot& operator=(const PeerCheckSlot&) = delete;
    bool held() const { return held_; }

private:
    uint32_t ip_;
    bool held_ = false;
};

// The peer port's on-chain check: the count and the form of every hash
// first, then the check itself.
int PeerOnChainCheck(const std::shared_ptr<IsOnChainReq>& req, IsOnChainAck& ack) {
    // The count goes first, so that the form test below runs over a bounded list. SendCheckTxReq
    // repeats the count for callers that do not come through here. An empty list passes both
    // tests.
    if (req->txhash_size() > kMaxCheckHashes) return -3;
    if (!std::all_of(req->txhash().begin(), req->txhash().end(), IsHashText)) return -5;
    return SendCheckTxReq(req, ack);
}

// Has the form of PeerOnChainCheck, so the handler can pass it to HandleQuery in its place when no
// slot was free. It gives the same -4 as SendCheckTxReq does when all checks are taken.
int PeerChecksBusy(const std::shared_ptr<IsOnChainReq>&, IsOnChainAck&) { return -4; }

// Used when the asker's allowance has no room for the answer. It reads nothing and gives the -2
// that GetBlockReqImpl also gives when it cannot list the height or stay within its bound.
int NoRoomForBlockList(const std::shared_ptr<GetBlockReq>&, GetBlockAck& ack) {
    ack.set_version(global::kVersion);
    return -2;
}

// As above for the bundle: it fills the version and type, as SdkBundle does before its checks, and
// gives the -4 that SdkBundle gives when the block hashes cannot be read.
int NoRoomForSdkBlocks(const std::shared_ptr<GetSDKReq>& req, GetSDKAck& ack) {
    ack.set_version(global::kVersion);
    ack.set_type(req->type());
    return -4;
}

// The longest an on-chain check waits for its peers' answers, and so about how long it can hold
// its thread and its slot.
constexpr uint32_t kCheckWaitSeconds = 10;
// The most that may be invested in one node in total; GetRestInvestAmountReqImpl answers what is
// left of it.
constexpr uint64_t kMaxInvestTotal = 6500000000000ULL;
// The most investors one node may have, the one about to invest included.
constexpr size_t kMaxInvestors = 999;

}  // namespace

// ---- registration ---------------------------------------------------------

void RegisterInterface() {
    // The template argument chooses the request type that a handler is called for, so it has to
    // agree with the handler's parameter. A new query needs its line here, or its requests do not
    // reach its handler.
    ca_register_callback<GetBlockReq>(HandleGetBlockReq);
    ca_register_callback<GetBalanceReq>(HandleGetBalanceReq);
    ca_register_callback<GetNodeInfoReq>(HandleGetNodeInfoReqReq);
    ca_register_callback<GetStakeListReq>(HandleGetStakeListReq);
    ca_register_callback<GetInvestListReq>(HandleGetInvestListReq);
    ca_register_callback<GetUtxoReq>(HandleGetUtxoReq);
    ca_register_callback<GetAllInvestAddressReq>(HandleGetAllInvestAddressReq);
    ca_register_callback<GetAllStakeNodeListReq>(HandleGetAllStakeNodeListReq);
    ca_register_callback<GetSignCountListReq>(HandleGetSignCountListReq);
    ca_register_callback<GetHeightReq>(HandleGetHeightReq);
    ca_register_callback<GetBonusListReq>(HandleGetBonusListReq);
    ca_register_callback<GetSDKReq>(HandleGetSDKAllNeedReq);
    ca_register_callback<IsOnChainReq>(HandleIsOnChainReq);
    ca_register_callback<GetRestInvestAmountReq>(HandleGetRestInvestAmountReq);
}

// ---- code tables ----------------------------------------------------------

std::map<int, std::string> GetBlockReqCode() {
    // Each table is passed to HandleQuery as a function, beside the one that returns the codes. A
    // code added to an answering function should get its text in the table that goes with it.
    return {{-1, "The version is wrong"}, {-12, "By block height failure"}};
}

std::map<int, std::string> GetBalanceReqCode() {
    return {{0, "Get Amount Success"},          {-1, "addr is empty"},
            {-2, "base58 addr invalid"},        {-3, "search balance not found"},
            {-4, "get tx failed"},              {-5, "GetTransactionByHash failed!"},
            {-6, "parse tx failed"}};
}

std::map<int, std::string> GetNodeInfoReqCode() {
    return {{0, "Get Node Info Success"}, {-1, "Invalid Version"}, {-11, "Get Top Failed"}, {-12, "Get Gas Failed"}};
}

std::map<int, std::string> GetStakeListReqCode() {
    return {{0, "Get Stake List Success"},
            {-1, "addr is empty !"},
            {-2, "base58 addr invalid"},
            {-3, "Get Stake utxo error"},
            {-4, "No stake"}};
}

std::map<int, std::string> GetInvestListReqCode() {
    return {{0, "Get Invest List Success"},
            {-1, "addr is empty !"},
            {-2, "base58 addr invalid !"},
            {-3, "GetBonusAddr failed !"},
            {-4, "GetBonusAddrInvestUtxos failed !"},
            {-5, "No Invest"}};
}

// The -12 comes from GetUtxoReqImpl lowering the code of TxHelper::GetUtxos by 10: a -2 from there
// becomes -12, clear of the -1 for a bad address.
std::map<int, std::string> GetUtxoReqCode() {
    return {{0, "Get Utxo Success"},
            {-1, "The addr is empty / Base58 addr invalid"},
            {-12, "GetUtxos : GetUtxoHashsByAddress failed !"}};
}

std::map<int, std::string> GetAllInvestAddressReqCode() {
    return {{0, "Get AllInvestAddress Success"},
            {-1, "The addr is empty / Base58 addr invalid"},
            {-2, "GetInvestAddrsByBonusAddr failed !"},
            {-3, "No Invested addrs !"},
            {-4, "GetBonusAddrInvestUtxos failed !"},
            {-5, "GetTransactionByHash failed !"}};
}

std::map<int, std::string> GetAllStakeNodeListReqCode() {
    return {{0, "Get GetAllStakeNode List Success"},
            {-1, "GetStakeAddress failed !"},
            {-12, "GetStakeAddressUtxo failed !"},
            {-21, "No failure of the transaction."},
            {-24, "GetBonusAddrInvestUtxos failed !"},
            {-25, "GetTransactionByHash failed !"}};
}

std::map<int, std::string> GetSignCountListReqCode() {
    return {{0, "Get SignCountList List Success"},
            {-1, "defaultAddr is invalid !"},
            {-2, "GetBonusaddr failed !"},
            {-3, "GetInvestAddrsByBonusAddr failed !"},
            {-4, "BounsdAddrs < 1 || BounsdAddrs > 999"},
            {-5, "GetBonusAddrInvestUtxosByBonusAddr failed !"},
            {-6, "GetTransactionByHash failed !"},
            {-7, "Parse tx failed !"},
            {-8, "Total amount invested < 5000 !"},
            {-9, "GetSignUtxoByAddr failed !"}};
}

std::map<int, std::string> GetHeightReqCode() {
    return {{0, " GetHeight Success "}, {-1, " Get Block Height fail"}};
}

// From -11 on, these are codes of CalcBonusValue lowered by 10 in GetBonusListReqImpl: -1 becomes
// -11 and -101 becomes -111.
std::map<int, std::string> GetBonusListReqCode() {
    return {{0, "Get Stake List Success !"},
            {-1, "addr is empty !"},
            {-2, "base58 is invalid !"},
            {-11, "addr is AbnormalSignAddr !"},
            {-111, "GetInvestAddrsByBonusAddr failed !"},
            {-112, "GetBonusAddrInvestUtxosByBonusAddr failed!"},
            {-113, "GetTransactionByHash failed !"},
            {-114, "Parse Transaction failed !"},
            {-115, "GetInvestAndDivestUtxoByAddr failed !"},
            {-116, "GetTransactionByHash failed !"},
            {-117, "Parse Transaction failed !"},
            {-118, "Unknown transaction type !"},
            {-119, "mpInvestAddr2Amount is empty !"},
            {-211, "GetM2 failed !"},
            {-212, "GetBonusUtxo failed !"},
            {-213, "GetTransactionByHash failed !"},
            {-214, "Parse Transaction failed !"},
            {-311, "GetTotalInvestAmount failed !"},
            {-312, "GetAllInvestUtxo failed !"},
            {-313, "GetTransactionByHash failed !"},
            {-314, "Parse Transaction failed !"}};
}

std::map<int, std::string> GetSDKAllNeedReq() { return {{0, "GetSDKAllNeedReq Success"}}; }

std::map<int, std::string> GetOnChianReqCode() { return {{0, "Get  List Success"}, {-1, "version unCompatible"}}; }

std::map<int, std::string> GetRestInvestAmountReqCode() {
    return {{0, "success"},
            {-1, "Get invest addrs by node failed!"},
            {-2, "The account number to be invested have been invested by 999 people!"},
            {-3, "GetBonusAddrInvestUtxosByBonusAddr failed!"},
            {-4, "GetTransactionByHash failed!"},
            {-5, "Failed to parse transaction body!"}};
}

// ---- handlers -------------------------------------------------------------

int HandleGetBlockReq(const std::shared_ptr<GetBlockReq>& req, const msg_data& from) {
    // A stored block in hand and the answer, charged to the asker before
    // anything is read.
    const HeldExtra held(from.intake, ca_algorithm::kMaxBlockSize + 2 * kMaxBlockListAnswer);
    // The charge is made whether or not it fits; held.ok() then decides which function answers.
    // held lives to the end of this function, so the room stays charged while HandleQuery reads
    // and answers.
    return HandleQuery(req, from, GetBlockReqCode, held.ok() ? GetBlockReqImpl : NoRoomForBlockList, 10);
}
int HandleGetBalanceReq(const std::shared_ptr<GetBalanceReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetBalanceReqCode, GetBalanceReqImpl, 10);
}
int HandleGetNodeInfoReqReq(const std::shared_ptr<GetNodeInfoReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetNodeInfoReqCode, GetNodeInfoReqImpl, 10);
}
int HandleGetStakeListReq(const std::shared_ptr<GetStakeListReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetStakeListReqCode, GetStakeListReqImpl, 10);
}
int HandleGetInvestListReq(const std::shared_ptr<GetInvestListReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetInvestListReqCode, GetInvestListReqImpl, 10);
}
int HandleGetUtxoReq(const std::shared_ptr<GetUtxoReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetUtxoReqCode, GetUtxoReqImpl, 100);
}
int HandleGetAllInvestAddressReq(const std::shared_ptr<GetAllInvestAddressReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetAllInvestAddressReqCode, GetAllInvestAddressReqImpl, 10);
}
int HandleGetAllStakeNodeListReq(const std::shared_ptr<GetAllStakeNodeListReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetAllStakeNodeListReqCode, GetAllStakeNodeListReqImpl, 100);
}
int HandleGetSignCountListReq(const std::shared_ptr<GetSignCountListReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetSignCountListReqCode, GetSignCountListReqImpl, 10);
}
int HandleGetHeightReq(const std::shared_ptr<GetHeightReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetHeightReqCode, GetHeightReqImpl, 10000);
}
int HandleGetBonusListReq(const std::shared_ptr<GetBonusListReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetBonusListReqCode, GetBonusListReqImpl, 1000);
}
int HandleGetSDKAllNeedReq(const std::shared_ptr<GetSDKReq>& req, const msg_data& from) {
    // The stored blocks the bundle carries, as many times as the answer is
    // held while it is sent, charged to the asker first. Only a few bundles
    // take the larger bound at once, so that a stream of small requests
    // cannot take much of the room large frames wait for.
    static std::atomic<int> large_bundles{0};
    constexpr int kLargeBundlesAtOnce = 4;
    // fetch_add gives the count before this call: the first four at once see 0 to 3 and go on, a
    // fifth sees 4 and takes the small bundle.
    if (large_bundles.fetch_add(1) < kLargeBundlesAtOnce) {
        // Gives the place back on either way out of this block. If the larger charge does not fit,
        // control falls out of the block, which releases that charge and the place before the
        // smaller charge is tried below.
        const ScopeExit done([] { large_bundles.fetch_sub(1); });
        const HeldExtra held(from.intake, kSdkAnswerCopies * kMaxSdkBlockBytes);
        if (held.ok()) return HandleQuery(req, from, GetSDKAllNeedReq, GetSDKAllNeed, 10);
    } else {
        // This call was counted but got no place, so it takes its count back itself; no ScopeExit
        // was set up for it.
        large_bundles.fetch_sub(1);
    }
    // The charge matches the bound GetSDKAllNeedSmall puts on its blocks. The two have to change
    // together, or an answer could hold more than was charged for it.
    const HeldExtra small(from.intake, kSdkAnswerCopies * kSmallSdkBlockBytes);
    return HandleQuery(req, from, GetSDKAllNeedReq, small.ok() ? GetSDKAllNeedSmall : NoRoomForSdkBlocks, 10);
}
int HandleIsOnChainReq(const std::shared_ptr<IsOnChainReq>& req, const msg_data& from) {
    // Held until HandleQuery has returned, so a second check from the same address during that
    // time gets -4, over whichever connection it comes.
    const PeerCheckSlot slot(from.ip);
    return HandleQuery(req, from, GetOnChianReqCode, slot.held() ? PeerOnChainCheck : PeerChecksBusy, 0);
}
int HandleGetRestInvestAmountReq(const std::shared_ptr<GetRestInvestAmountReq>& req, const msg_data& from) {
    return HandleQuery(req, from, GetRestInvestAmountReqCode, GetRestInvestAmountReqImpl, 0);
}

// ---- chain reads ----------------------------------------------------------

int GetBlockReqImpl(const std::shared_ptr<GetBlockReq>& req, GetBlockAck& ack) {
    ack.set_version(global::kVersion);
    // From height 500 on, light clients are shown blocks 10 below the asked
    // height, which no longer change.
    const uint64_t height = req->height();
    // 499 is looked up as 499, 500 as 490 and 600 as 590. Only the list uses this height; the
    // newest time below is taken at the height asked for.
    const uint64_t lookup = height > 499 ? height - 10 : height;

    DBReader reader;
    std::vector<std::string> hashes;
    if (reader.GetBlockHashsByBlockHeight(lookup, hashes) != DB_SUCCESS) return -2;

    // Only what the answer shows is read of each block (its hash, time and
    // signers), one stored block in hand at a time, and no more than
    // kMaxBlockListRead bytes of stored blocks for the two heights together.
    BlockFaceReader faces(reader);

    // The newest time at the asked height first: it needs every block
    // there, and a time left out would be a wrong answer, not a shorter
    // one. Past the bound the query fails (the faces read are kept, so
    // asking again goes further); a block that cannot be read ends the
    // answer without a time, after the list.
    enum class Newest { ok, unknown, over } newest_state = Newest::ok;
    uint64_t newest = 0;
    std::vector<std::string> newest_hashes;
    // A failed listing does not fail the query: the loop below is then skipped or stops at once,
    // and the list goes out without a time.
    if (reader.GetBlockHashesByBlockHeight(height, height, newest_hashes) != DB_SUCCESS) {
        ERRORLOG("can't GetBlockHashesByBlockHeight");
        newest_state = Newest::unknown;
    }
    for (const auto& hash : newest_hashes) {
        // The breaks inside the switch leave only the switch, so the loop itself is ended here, on
        // the round after the state changed.
        if (newest_state != Newest::ok) break;
        BlockFace face;
        switch (faces.Read(hash, face)) {
            case BlockFaceReader::Got::ok: newest = std::max(newest, face.time); break;
            case BlockFaceReader::Got::missing:
                ERRORLOG("GetBlockByBlockHash error block hash = {} ", hash);
                newest_state = Newest::unknown;
                break;
            case BlockFaceReader::Got::malformed:
                // The stored bytes themselves are not worth a log line of
                // their size.
                ERRORLOG("block parse from string fail = {} ", hash);
                newest_state = Newest::unknown;
                break;
            case BlockFaceReader::Got::over: newest_state = Newest::over; break;
        }
    }
    // Leaves before anything is listed, so an answer cut short by the bound is not mistaken for
    // one that merely lacks a time.
    if (newest_state == Newest::over) return -2;

    // Then the list, within what is left of the bound: blocks past it are
    // not listed.
    auto by_time = [](const BlockFace& a, const BlockFace& b) { return a.time < b.time; };
    std::vector<BlockFace> listed;
    size_t answer_bytes = 0;
    for (const auto& hash : hashes) {
        BlockFace face;
        // A block that cannot be read is listed empty.
        const auto read = faces.Read(hash, face);
        if (read == BlockFaceReader::Got::over) break;
        // A malformed block may have left some fields in the face. Cleared, it is listed with an
        // empty hash and no signers, and its time of 0 sorts it to the front.
        if (read != BlockFaceReader::Got::ok) face = BlockFace{};
        // A signer is sent as an address, not as its key, so it is counted at kAddressBytes. The
        // block that crosses the limit is not listed, and neither are those after it, even if a
        // smaller one would still fit.
        answer_bytes += face.hash.size() + face.signers.size() * kAddressBytes;
        if (answer_bytes > kMaxBlockListAnswer) break;
        listed.push_back(std::move(face));
    }
    // Sorted only after the bounds were applied, so which blocks are left out follows the store's
    // order and not their time. Blocks of equal time keep the store's order.
    std::stable_sort(listed.begin(), listed.end(), by_time);
    for (const auto& face : listed) {
        BlockItem* item = ack.add_list();
        item->set_blockhash(face.hash);
        for (const auto& pub : face.signers) item->add_addr(GetBase58Addr(pub, kBase58Ver_Normal));
    }

    // The list is complete as far as it goes, but without a known newest time both the time and
    // the height stay unset, while the code is still 0.
    if (newest_state != Newest::ok) return 0;
    ack.set_timestamp(newest);
    // The height of the listed blocks, not the one asked for: a request for 600 gets 590 here,
    // beside the newest time at 600.
    ack.set_height(lookup);
    return 0;
}

int GetBalanceReqImpl(const std::shared_ptr<GetBalanceReq>& req, GetBalanceAck& ack) {
    ack.set_version(global::kVersion);
    const std::string& addr = req->address();
    if (addr.empty()) return -1;
    if (!IsAddress(addr)) return -2;

    DBReader reader;
    uint64_t top = 0;
    // Read before the outputs. Failing to read it does not end the query, because the balance does
    // not depend on it.
    reader.GetBlockTop(top);
    std::vector<std::string> utxos;
    const DBStatus status = reader.GetUtxoHashsByAddress(addr, utxos);
    // An address without any outputs gets a code of its own, apart from a store that could not be
    // read; it is not answered with a balance of 0.
    if (status == DB_NOT_FOUND) return -3;
    if (status != DB_SUCCESS) return -4;

    uint64_t balance = 0;
    for (const auto& utxo : utxos) {
        std::string raw;
        if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS) return -5;
        CTransaction tx;
        if (!tx.ParseFromString(raw)) return -6;
        // Each listed hash names a whole transaction, and all its outputs to the address are
        // added: 70 and 30 to the address and 5 to another add 100. One record that cannot be read
        // ends the query, since a sum without it would be too low.
        for (const auto& out : tx.utxo().vout()) {
            if (out.addr() == addr) balance += static_cast<uint64_t>(out.value());
        }
    }
    ack.set_address(addr);
    ack.set_balance(balance);
    ack.set_height(top);
    return 0;
}

int GetUtxoReqImpl(const std::shared_ptr<GetUtxoReq>& req, GetUtxoAck& ack) {
    ack.set_version(global::kVersion);
    const std::string& addr = req->address();
    if (addr.empty() || !IsAddress(addr)) return -1;
    ack.set_address(addr);

    std::vector<TxHelper::Utxo> utxos;
    const int ret = TxHelper::GetUtxos(addr, utxos);
    // Lowered by 10 to keep the codes of GetUtxos apart from the -1 above.
    if (ret != 0) return ret - 10;
    for (const auto& u : utxos) {
        Utxo* item = ack.add_utxos();
        item->set_hash(u.hash);
        item->set_value(u.value);
        item->set_n(u.n);
    }
    return 0;
}

int GetHeightReqImpl(const std::shared_ptr<GetHeightReq>& req, GetHeightAck& ack) {
    ack.set_version(global::kVersion);
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -1;
    ack.set_height(top);
    return 0;
}

int GetNodeInfoReqImpl(const std::shared_ptr<GetNodeInfoReq>& req, GetNodeInfoAck& ack) {
    ack.set_version(global::kVersion);
    ack.set_address(MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr());
    ack.set_ip(DottedIp(MagicSingleton<PeerNode>::GetInstance()->get_self_node().public_ip));
    DBReader reader;
    uint64_t top = 0;
    // The address and the IP are already in the answer by now, so they are there even with a -1.
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -1;
    ack.set_height(top);
    ack.set_ver(global::kVersion);
    return 0;
}

// ---- stakes and investments -----------------------------------------------

int GetStakeListReqImpl(const std::shared_ptr<GetStakeListReq>& req, GetStakeListAck& ack) {
    ack.set_version(global::kVersion);
    const std::string& addr = req->addr();
    if (addr.empty()) return -1;
    if (!IsAddress(addr)) return -2;

    DBReader reader;
    std::vector<std::string> utxos;
    if (reader.GetStakeAddressUtxo(addr, utxos) != DB_SUCCESS) return -3;
    if (utxos.empty()) return -4;
    // Turns the store's order round, so the record it lists last comes first in the answer.
    std::reverse(utxos.begin(), utxos.end());

    static const ItemLogs kLogs{"Get stake tx error", "Get stake block hash error", "Get stake block error"};
    for (const auto& utxo : utxos) {
        StakeItem item;
        // A record that FillItem refuses is left out and the rest still go out, so a code of 0 can
        // come with a shorter list or an empty one.
        if (FillItem(reader, utxo, global::ca::kVirtualStakeAddr, kLogs, true, item)) {
            *ack.add_list() = std::move(item);
        }
    }
    return 0;
}

int GetInvestListReqImpl(const std::shared_ptr<GetInvestListReq>& req, GetInvestListAck& ack) {
    ack.set_version(global::kVersion);
    const std::string& addr = req->addr();
    if (addr.empty()) return -1;
    if (!IsAddress(addr)) return -2;

    DBReader reader;
    std::vector<std::string> bonus_addrs;
    if (reader.GetBonusAddrByInvestAddr(addr, bonus_addrs) != DB_SUCCESS) return -3;

    static const ItemLogs kLogs{"Get invest tx error", "Get pledge block hash error", "Get invest block error"};
    for (const auto& bonus_addr : bonus_addrs) {
        std::vector<std::string> utxos;
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(bonus_addr, addr, utxos) != DB_SUCCESS) return -4;
        // A bonus address listed for this investor is expected to have at least one record. One
        // without any ends the whole query, not just its own part.
        if (utxos.empty()) return -5;
        // Reversed within one bonus address; the items stay grouped by bonus address, in the
        // store's order of those.
        std::reverse(utxos.begin(), utxos.end());
        for (const auto& utxo : utxos) {
            InvestItem item;
            if (FillItem(reader, utxo, global::ca::kVirtualInvestAddr, kLogs, false, item)) {
                *ack.add_list() = std::move(item);
            }
        }
    }
    return 0;
}

int GetAllInvestAddressReqImpl(const std::shared_ptr<GetAllInvestAddressReq>& req, GetAllInvestAddressAck& ack) {
    ack.set_version(global::kVersion);
    const std::string& addr = req->addr();
    if (addr.empty() || !IsAddress(addr)) return -1;
    ack.set_addr(addr);

    DBReader reader;
    std::vector<std::string> investors;
    if (reader.GetInvestAddrsByBonusAddr(addr, investors) != DB_SUCCESS) return -2;
    if (investors.empty()) return -3;
    for (const auto& investor : investors) {
        std::vector<std::string> utxos;
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(addr, investor, utxos) != DB_SUCCESS) return -4;
        uint64_t sum = 0;
        for (const auto& utxo : utxos) {
            std::string raw;
            if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS) return -5;
            CTransaction tx;
            tx.ParseFromString(raw);
            // Adds up all the investment outputs, where GetRestInvestAmountReqImpl takes the first
            // one only.
            sum += InvestedIn(tx, false);
        }
        InvestAddressItem* item = ack.add_list();
        item->set_addr(investor);
        item->set_value(sum);
    }
    return 0;
}

int GetRestInvestAmountReqImpl(const std::shared_ptr<GetRestInvestAmountReq>& req, GetRestInvestAmountAck& ack) {
    const std::string& bonus_addr = req->base58();
    DBReader reader;
    std::vector<std::string> investors;
    const DBStatus status = reader.GetInvestAddrsByBonusAddr(bonus_addr, investors);
    // Not found means that nobody has invested in this address yet. The query goes on with no
    // investors and answers the full limit.
    if (status != DB_SUCCESS && status != DB_NOT_FOUND) {
        ERRORLOG("Get invest addrs by node failed!");
        return -1;
    }
    // The one is the investor still to come: with 998 there are 999 in all and the query goes on,
    // with 999 there would be 1000 and it gives -2.
    if (investors.size() + 1 > kMaxInvestors) {
        ERRORLOG("The account number to be invested have been invested by 999 people!");
        return -2;
    }
    // What all investors together have put in; the answer is the limit less this sum. With
    // 6,000,000,000,000 invested, 500,000,000,000 are left. A record that cannot be read ends the
    // query, since leaving it out would promise too much room.
    uint64_t sum = 0;
    for (const auto& investor : investors) {
        std::vector<std::string> utxos;
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(bonus_addr, investor, utxos) != DB_SUCCESS) {
            ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr failed!");
            return -3;
        }
        for (const auto& utxo : utxos) {
            std::string raw;
            if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS) {
                ERRORLOG("GetTransactionByHash failed!");
                return -4;
            }
            CTransaction tx;
            if (!tx.ParseFromString(raw)) {
                ERRORLOG("Failed to parse transaction body!");
                return -5;
            }
            sum += InvestedIn(tx, true);
        }
    }
    ack.set_base58(bonus_addr);
    // The chain refuses investments beyond the limit; a store that holds
    // more anyway leaves no room rather than a wrapped-around amount.
    ack.set_amount(sum >= kMaxInvestTotal ? 0 : kMaxInvestTotal - sum);
    return 0;
}

// ---- bonus, sign counts, node list ----------------------------------------

int GetBonusListReqImpl(const std::shared_ptr<GetBonusListReq>& req, GetBonusListAck& ack) {
    ack.set_version(global::kVersion);
    const std::string& bonus_addr = req->bonusaddr();
    if (bonus_addr.empty()) return -1;
    if (!IsAddress(bonus_addr)) return -2;
    ack.set_bonusaddr(bonus_addr);

    uint64_t now = ca_clock::Now();
    std::map<std::string, uint64_t> values;
    const int ret = ca_algorithm::CalcBonusValue(now, bonus_addr, values);
    // A -1 from the calculation becomes -11, so it cannot be taken for the empty address above.
    if (ret != 0) return ret - 10;
    // The map is ordered by its keys, so the items come sorted by investor address.
    for (const auto& [investor, value] : values) {
        BonusItem* item = ack.add_list();
        item->set_addr(investor);
        item->set_value(value);
    }
    return 0;
}

int GetSignCountListReqImpl(const std::shared_ptr<GetSignCountListReq>& req, GetSignCountListAck& ack) {
    ack.set_version(global::kVersion);
    // The answer is about this node's own default address and the present time; nothing in the
    // request changes it.
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    if (!IsAddress(self)) return -1;

    uint64_t now = ca_clock::Now();
    std::map<std::string, uint64_t> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    // A day without sign records is no failure here: its list is empty.
    ca_algorithm::GetAbnormalSignAddrListByPeriod(now, abnormal, counts);
    // Refused when this node itself is on the abnormal list; other addresses on that list do not
    // matter here.
    if (abnormal.count(self) != 0) return -2;
    for (const auto& [addr, count] : counts) {
        SignCount* item = ack.add_list();
        item->set_addr(addr);
        item->set_count(static_cast<uint32_t>(count));
    }
    return 0;
}

int GetAllStakeNodeListReqImpl(const std::shared_ptr<GetAllStakeNodeListReq>& req, GetAllStakeNodeListAck& ack) {
    ack.set_version(global::kVersion);
    // Comes from the peer table in memory and not from the store. No stake is tested, so every
    // known peer is listed, staked or not; Qualified below is the test that the SDK bundle
    // applies.
    for (const Node& node : PeersAndSelf()) {
        StakeNode* item = ack.add_list();
        item->set_addr(node.base58address);
        item->set_name(node.name);
        item->set_ip(DottedIp(node.public_ip));
        item->set_identity(node.identity);
        item->set_logo(node.logo);
        item->set_height(node.height);
        item->set_version(node.version);
    }
    ack.set_code(0);
    ack.set_message("success");
    return 0;
}

// ---- on-chain check -------------------------------------------------------

int SendCheckTxReq(const std::shared_ptr<IsOnChainReq>& req, IsOnChainAck& ack) {
    // Anyone may ask, unregistered: bound what one check makes the node send
    // and how many pool threads the checks hold at once.
    if (req->txhash_size() > kMaxCheckHashes) return -3;
    // Lives until the function returns, so the slot covers the whole wait for answers. The count
    // above is tested first and costs no slot.
    CheckSlot slot;
    if (!slot.held()) return -4;

    // One identity per remote address is asked, so an address holding many
    // identities still holds one voice.
    const std::vector<Node> peers =
        OneVoicePerAddress(MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false));
    const size_t n = peers.size();

    // Each distinct hash once, in first-occurrence order: a peer's answer
    // then counts once per hash.
    std::vector<std::string> hashes;
    // Holds how many peers have each asked hash. The keys are set up front from the request, and
    // only these are ever counted or answered.
    std::map<std::string, uint64_t> counts;
    for (const auto& hash : req->txhash()) {
        if (counts.emplace(hash, 0).second) hashes.push_back(hash);
    }

    // Writes the whole answer from counts. It runs at two places, with no peers and after the
    // answers were counted; the failures in between leave the answer unfilled.
    auto fill = [&] {
        ack.set_version(global::kVersion);
        ack.set_time(req->time());
        for (const auto& [hash, count] : counts) {
            SuccessRate* rate = ack.add_percentage();
            rate->set_hash(hash);
            // The share is measured against 80 % of the peers: with 10 of them, 6 that have the
            // hash give 6 / 8 = 0.75 and 8 give 1.0. A count above 80 % gives a rate above 1.
            rate->set_rate(n == 0 ? 0.0 : static_cast<double>(count) / (0.8 * static_cast<double>(n)));
            DEBUGLOG("SendCheckTxReq = {} , == {}, rate = ", count, n);
        }
    };
    // Without peers there is nobody to wait for: every hash gets a rate of 0 at once, and the
    // check succeeds.
    if (n == 0) {
        fill();
        return 0;
    }

    // 80 % of the peers, but at least the one peer there is.
    const uint32_t expected = std::max<uint32_t>(1, static_cast<uint32_t>(n * 4 / 5));
    // The ids serve twice, named to the wait as those asked and used below as the addressees, so
    // both work from the same set.
    std::set<std::string> asked;
    for (const Node& node : peers) asked.insert(node.base58address);

    auto* waits = GlobalDataManager::GetGlobalDataManager();
    std::string wait_id;
    // The wait has to exist before the first message leaves, or a quick answer would find nothing
    // to join. It is told to expect 8 answers of 10 peers, 3 of 4, and 1 of a single peer, where 1
    // * 4 / 5 alone would give 0.
    if (!waits->CreateWait(kCheckWaitSeconds, expected, asked, wait_id)) return -1;

    CheckTxReq check;
    check.set_version(global::kVersion);
    // Carries the id of the wait, by which an answer can be matched to this check.
    check.set_msg_id(wait_id);
    for (const auto& hash : hashes) check.add_txhash(hash);
    for (const auto& id : asked) {
        net_send_message<CheckTxReq>(id, check, net_com::kCompress_False, net_com::kEncrypt_False,
                                     net_com::kPriority_Chain);
    }

    std::vector<std::string> answers;
    if (!waits->WaitData(wait_id, answers)) return -2;

    for (const auto& raw : answers) {
        CheckTxAck answer;
        // An answer that does not parse adds nothing, but its sender still counts in n, so it
        // lowers the rates.
        if (!answer.ParseFromString(raw)) continue;
        std::set<std::string> held;
        for (const auto& pair : answer.flaghash()) {
            // Only a flag of 1 counts as having the transaction. The set holds what this one peer
            // has already reported, so a peer that repeats a hash ten times still adds 1.
            if (pair.flag() != 1 || !held.insert(pair.hash()).second) continue;
            auto it = counts.find(pair.hash());
            // Hashes that were not asked for are ignored. Looking them up with the index operator
            // instead would add them to the answer.
            if (it == counts.end()) continue;
            ++it->second;
            DEBUGLOG("success.second size = {}", it->second);
        }
    }
    fill();
    return 0;
}

// ---- SDK bundle -----------------------------------------------------------

namespace {

// Investors of `bonus_addr`, their investment hashes there and the stored
// investment transactions, appended through the three callbacks.
void CollectInvestments(DBReader& reader, const std::string& bonus_addr,
                        const std::function<void(const std::string&)>& add_investor,
                        const std::function<void(const std::string&)>& add_utxo,
                        const std::function<void(const std::string&, const std::string&, const std::string&)>& add_tx) {
    std::vector<std::string> investors;
    const DBStatus status = reader.GetInvestAddrsByBonusAddr(bonus_addr, investors);
    if (status != DB_SUCCESS) {
        // Not found is the usual case of a node without investors and is not logged; either way
        // nothing is appended.
        if (status != DB_NOT_FOUND) DEBUGLOG("Get invest addrs by node failed!!");
        return;
    }
    // All investors are reported before any of their records is read, so one whose records cannot
    // be read below is still on the list.
    for (const auto& investor : investors) add_investor(investor);
    for (const auto& investor : investors) {
        std::vector<std::string> utxos;
        const DBStatus utxo_status = reader.GetBonusAddrInvestUtxosByBonusAddr(bonus_addr, investor, utxos);
        if (utxo_status != DB_SUCCESS) {
            if (utxo_status != DB_NOT_FOUND) DEBUGLOG("GetBonusAddrInvestUtxosByBonusAddr failed!");
            continue;
        }
        for (const auto& utxo : utxos) {
            // Reported before the transaction is read. The list of hashes can therefore be longer
            // than the list of transactions, and the two must be matched by hash and not by
            // position.
            add_utxo(utxo);
            std::string raw;
            if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS) {
                ERRORLOG("Invest tx not found!");
                continue;
            }
            add_tx(investor, utxo, raw);
        }
    }
}

// A node counts here when it has a stake time as a node and its investments pass VerifyBonusAddr.
// The second test is not run for a node that fails the first.
bool Qualified(const Node& node) {
    return ca_algorithm::GetPledgeTimeByAddr(node.base58address, global::ca::kStakeTypeNode) > 0 &&
           VerifyBonusAddr(node.base58address) == 0;
}

}  // namespace

namespace {
// Declared ahead because the two functions below call it before its body; both declarations are in
// the unnamed namespace and mean the same function.
int SdkBundle(const std::shared_ptr<GetSDKReq>& req, GetSDKAck& ack, uint64_t max_block_bytes);
}  // namespace

int GetSDKAllNeed(const std::shared_ptr<GetSDKReq>& req, GetSDKAck& ack) {
    // The form for a handler that has charged the larger bound; it differs from the small one only
    // in how many bytes of stored blocks may go in.
    return SdkBundle(req, ack, kMaxSdkBlockBytes);
}

int GetSDKAllNeedSmall(const std::shared_ptr<GetSDKReq>& req, GetSDKAck& ack) {
    return SdkBundle(req, ack, kSmallSdkBlockBytes);
}

namespace {
// Fills the answer part by part. The request, the qualified nodes, the outputs of the addresses
// and the block hashes can each end it with a negative code. Once the block hashes are read
// nothing ends it any more: a part that cannot be read is logged or left out, and the code stays
// 0.
int SdkBundle(const std::shared_ptr<GetSDKReq>& req, GetSDKAck& ack, uint64_t max_block_bytes) {
    ack.set_version(global::kVersion);
    ack.set_type(req->type());
    DEBUGLOG("req type:{}", req->type());

    // Counted, and every address read, before anything is looked up: a few
    // distinct addresses, each of either version.
    if (req->address_size() == 0) {
        DEBUGLOG("request is empty()");
        return -1;
    }
    if (req->address_size() > kMaxSdkAddresses) {
        DEBUGLOG("GetSDKReq with {} addresses refused", req->address_size());
        return -5;
    }
    const std::vector<std::string> addrs(req->address().begin(), req->address().end());
    for (const auto& addr : addrs) {
        if (!IsAddress(addr)) {
            DEBUGLOG("Fromaddr is a non base58 address!");
            return -2;
        }
    }
    // The set drops repeats, so three addresses of which two are equal give a size of 2 against 3
    // and are refused.
    if (std::set<std::string>(addrs.begin(), addrs.end()).size() != addrs.size()) {
        DEBUGLOG("GetSDKReq naming an address twice refused");
        return -6;
    }
    // Stakes, the nodes invested in and the claim fields are looked up for this address alone;
    // outputs and invested amounts are given for all of them.
    const std::string& first = addrs.front();

    std::vector<Node> qualified;
    for (const Node& node : PeersAndSelf()) {
        if (Qualified(node)) qualified.push_back(node);
    }
    // Lowest first, so that back() below is a node of the greatest height. Nodes of equal height
    // keep the order of PeersAndSelf.
    std::stable_sort(qualified.begin(), qualified.end(),
                     [](const Node& a, const Node& b) { return a.height < b.height; });
    for (const Node& node : qualified) {
        SDKNodeInfo* info = ack.add_nodeinfo();
        info->set_height(node.height);
        info->set_listen_ip(node.local_ip);
        info->set_listen_port(node.local_port);
        info->set_public_ip(node.public_ip);
        info->set_public_port(node.public_port);
        info->set_base58addr(node.base58address);
        info->set_pub(node.pub);
        info->set_sign(node.sign);
        info->set_identity(node.identity);
    }
    DEBUGLOG("nodeinfolist = {}", qualified.size());
    // Without a qualified node there is no height to build for.
    if (qualified.empty() || qualified.back().height == 0) return -3;
    // The greatest height among the qualified nodes' records, not the top of this node's own
    // store, which may be behind it.
    const uint64_t height = qualified.back().height;
    ack.set_height(height);

    // All addresses are looked up before any output is put in the answer, so a failure for the
    // second leaves none of the first in it.
    std::vector<std::vector<TxHelper::Utxo>> utxos(addrs.size());
    for (size_t i = 0; i < addrs.size(); ++i) {
        const int ret = TxHelper::GetUtxos(addrs[i], utxos[i]);
        if (ret != 0) {
            DEBUGLOG("TxHelper::GetUtxos");
            return ret - 10;
        }
    }
    // At most kMaxSdkUtxos outputs are answered, the first ones of each
    // address in turn.
    size_t answered = 0;
    for (size_t i = 0; i < addrs.size() && answered < kMaxSdkUtxos; ++i) {
        for (const auto& u : utxos[i]) {
            // With a limit of 3 and addresses of 2 and 5 outputs, the first gives 2 and the second
            // 1. The next comparison finds 3, stops and leaves the count at 4, which ends the
            // outer loop as well.
            if (answered++ == kMaxSdkUtxos) break;
            SDKUtxo* item = ack.add_utxos();
            item->set_address(addrs[i]);
            item->set_hash(u.hash);
            item->set_value(u.value);
            item->set_n(u.n);
        }
    }

    DBReader reader;
    std::vector<std::string> block_hashes;
    if (reader.GetBlockHashsByBlockHeight(height, block_hashes) != DB_SUCCESS) {
        DEBUGLOG("Get block hash failed");
        return -4;
    }
    // The stored blocks of that height, up to max_block_bytes (charged to
    // the asker by its handler): blocks past it are left out.
    uint64_t block_bytes = 0;
    for (const auto& hash : block_hashes) {
        std::string raw;
        reader.GetBlockByBlockHash(hash, raw);
        // Tested before the block is added, so the total stays within what the handler charged.
        // The first block that does not fit ends the list: with a bound of 10, blocks of 6, 5 and
        // 1 give only the 6.
        if (block_bytes + raw.size() > max_block_bytes) break;
        // Has to come before the move below, after which the size of raw can no longer be relied
        // on.
        block_bytes += raw.size();
        ack.add_blocks(std::move(raw));
    }

    std::vector<std::string> stakers;
    const DBStatus stakers_status = reader.GetStakeAddress(stakers);
    if (stakers_status != DB_SUCCESS && stakers_status != DB_NOT_FOUND) {
        ERRORLOG("Get all stake address failed!");
    }
    for (const auto& staker : stakers) ack.add_pledgeaddr(staker);

    std::vector<std::string> own_stakes;
    const DBStatus own_status = reader.GetStakeAddressUtxo(first, own_stakes);
    if (own_status != DB_SUCCESS && own_status != DB_NOT_FOUND) {
        DEBUGLOG("Get stake utxo from address failed!");
    }
    for (const auto& utxo : own_stakes) ack.add_pledgeutxo(utxo);

    // The stakes of all stakers, with the stored transaction of each as raw bytes. A record that
    // cannot be read is skipped without an item.
    for (const auto& staker : stakers) {
        std::vector<std::string> stakes;
        const DBStatus status = reader.GetStakeAddressUtxo(staker, stakes);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) {
            ERRORLOG("Get Stake Address Utxo failed");
        }
        for (const auto& utxo : stakes) {
            std::string raw;
            if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS) {
                ERRORLOG("Get stake tx error");
                continue;
            }
            SDKPledgeTx* item = ack.add_pledgetx();
            item->set_address(staker);
            item->set_utxo(utxo);
            item->set_tx(raw);
        }
    }
    DEBUGLOG("ack.pledgetx() size = {}", ack.pledgetx_size());

    for (const auto& addr : addrs) {
        uint64_t invested = 0;
        const int ret = MagicSingleton<BounsAddrCache>::GetInstance()->get_amount(addr, invested);
        if (ret != 0) {
            DEBUGLOG("invest BonusAddr: {}, ret:{}", addr, ret);
            // An address without a known amount gets no item, so the items must be matched to the
            // asked addresses by address and not by position.
            continue;
        }
        SDKBonusamout* item = ack.add_bonusamount();
        item->set_address(addr);
        item->set_invest_amount(invested);
    }

    std::vector<std::string> invested_in;
    reader.GetBonusAddrByInvestAddr(first, invested_in);
    for (const auto& bonus_addr : invested_in) ack.add_bonusaddr(bonus_addr);
    if (!invested_in.empty()) DEBUGLOG("The investor have already invested in a node!");

    // The investments in the node that toaddr names. The second call further down collects the
    // same for the first asked address, into the claim fields.
    CollectInvestments(
        reader, req->toaddr(), [&](const std::string& a) { ack.add_investedaddr(a); },
        [&](const std::string& u) { ack.add_bonusaddrinvestutxos(u); },
        [&](const std::string& investor, const std::string& utxo, const std::string& raw) {
            SDKBonusTx* item = ack.add_bonustx();
            item->set_address(investor);
            item->set_utxo(utxo);
            item->set_tx(raw);
        });

    // Set in the answer whether or not the read succeeds; a failure is only logged. The total
    // investment below is treated the same way.
    uint64_t m2 = 0;
    if (reader.GetM2(m2) != DB_SUCCESS) DEBUGLOG("GetM2 failed!");
    ack.set_m2(m2);
    uint64_t total_invest = 0;
    if (reader.GetTotalInvestAmount(total_invest) != DB_SUCCESS) DEBUGLOG("GetTotalInvestAmount failed!");
    ack.set_totalinvest(total_invest);

    // The period is chosen by the time in the request and not by this node's clock, unlike in
    // GetSignCountListReqImpl.
    uint64_t time = req->time();
    std::map<std::string, uint64_t> abnormal;
    std::unordered_map<std::string, uint64_t> sign_counts;
    if (ca_algorithm::GetAbnormalSignAddrListByPeriod(time, abnormal, sign_counts) != 0) {
        DEBUGLOG("GetAbnormalSignAddrListByPeriod failed!");
    }
    DEBUGLOG("addr_sign_cnt size = {}", sign_counts.size());
    // All the sign counts of the period go out, not just those of the addresses found abnormal;
    // that list is not sent.
    for (const auto& [addr, count] : sign_counts) {
        AbnormalAddrCnt* item = ack.add_abnormaladdr_cnt();
        item->set_address(addr);
        item->set_count(count);
    }

    CollectInvestments(
        reader, first, [&](const std::string& a) { ack.add_claiminvestedaddr(a); },
        [&](const std::string& u) { ack.add_claimbonusaddrinvestutxos(u); },
        [&](const std::string& investor, const std::string& utxo, const std::string& raw) {
            SDKClaimBonusTx* item = ack.add_claimbonustx();
            item->set_address(investor);
            item->set_utxo(utxo);
            item->set_tx(raw);
        });

    std::vector<std::string> claims;
    // Again the period of the request's own time, so the claims and the sign counts above are
    // taken for the same moment.
    const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(req->time());
    const DBStatus claims_status = reader.GetBonusUtxoByPeriod(period, claims);
    if (claims_status != DB_SUCCESS && claims_status != DB_NOT_FOUND) {
        DEBUGLOG("GetBonusUtxoByPeriod failed!");
    }
    // Goes through the claims from the last to the first. The item is added only once its
    // transaction was read, so here each hash in the answer has its transaction beside it.
    for (auto it = claims.rbegin(); it != claims.rend(); ++it) {
        std::string raw;
        if (reader.GetTransactionByHash(*it, raw) != DB_SUCCESS) {
            DEBUGLOG("Invest tx not found!");
            continue;
        }
        Claimtx* item = ack.add_claimtx();
        item->set_utxo(*it);
        item->set_tx(raw);
    }
    return 0;
}
}  // namespace
