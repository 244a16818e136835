#include "net/dispatcher.h"

#include <string_view>

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <set>

#include <google/protobuf/descriptor.h>

#include "common.pb.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "include/logging.h"
#include "net/envelope.h"
#include "net/net_announce.h"
#include "net/handle_event.h"
#include "net/net_api.h"
#include "net/net_block_broadcast.h"
#include "net/net_check_tx.h"
#include "net/net_test_tools.h"
#include "net/unregister_node.h"
#include "proto/parsed_size.h"
#include "utils/text/compress.h"

namespace {

// What a queued task costs beyond its bytes.
constexpr uint64_t kTaskOverhead = 512;

uint64_t net_data_key(const msg_data& data) { return (static_cast<uint64_t>(data.port) << 32) | data.ip; }

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// The record without the frame's bytes, which are not copied at all: a
// large frame would otherwise be copied twice more only to be dropped.
msg_data RecordWithoutBytes(const msg_data& data) {
    msg_data record;
    record.type = data.type;
    record.fd = data.fd;
    record.port = data.port;
    record.ip = data.ip;
    record.intake = data.intake;
    record.frame.len = data.frame.len;
    record.frame.checksum = data.frame.checksum;
    record.frame.flag = data.frame.flag;
    record.frame.end_flag = data.frame.end_flag;
    return record;
}

}  // namespace

uint64_t ProtobufDispatcher::size_cap(const std::string& type) {
    // The largest payload an honest sender puts in each type, with room to
    // spare; what is not listed (the sync answers carrying many blocks) may
    // take the whole frame.
    static const std::map<std::string, uint64_t> caps = [] {
        std::map<std::string, uint64_t> m;
        // Queries and control messages: a few names, hashes or numbers.
        for (const char* small :
             {"GetBlockReq", "GetBalanceReq", "GetNodeInfoReq", "GetStakeListReq", "GetInvestListReq", "GetUtxoReq",
              "GetAllInvestAddressReq", "GetAllStakeNodeListReq", "GetSignCountListReq", "GetHeightReq",
              "GetBonusListReq", "GetSDKReq", "IsOnChainReq", "GetRestInvestAmountReq", "CheckTxReq", "CheckTxAck",
              "RegisterNodeReq", "SyncNodeReq", "PingReq", "PongReq", "NodeHeightChangedReq",
              "NodeBase58AddrChangedReq", "BuildBlockBroadcastMsgAck", "SeekPreHashByHightReq",
              "FastSyncGetHashReq", "SyncGetSumHashReq", "SyncGetHeightHashReq", "SyncFromZeroGetBlockReq",
              "GetBlockByUtxoReq", "SyncNodeHashReq", "SyncNodeHashAck", "SyncFromZeroGetSumHashReq"})
            m[small] = 64 * KiB;
        // Lists of hashes, heights or sum hashes over the ranges that sync
        // asks for (at most a few thousand entries), with room to spare.
        for (const char* list : {"FastSyncGetHashAck", "FastSyncGetBlockReq", "SyncGetSumHashAck",
                                 "SyncGetHeightHashAck", "SyncGetBlockReq", "SyncFromZeroGetSumHashAck",
                                 "GetBlockByHashReq"})
            m[list] = 16 * MiB;
        // One transaction (never above the largest block, 1,000,000 bytes)
        // with the record of its packager choice.
        m["TxMsgReq"] = MiB + 64 * KiB;
        m["MultiSignTxReq"] = MiB + 64 * KiB;
        // One block with the VRF records of its transactions; a block's
        // failure report names at most its transactions.
        m["BlockMsg"] = 4 * MiB;
        m["BuildBlockBroadcastMsg"] = 4 * MiB;
        m["GetBlockByUtxoAck"] = 4 * MiB;
        m["BlockStatus"] = MiB;
        m["SeekPreHashByHightAck"] = MiB;
        m["EchoReq"] = MiB;
        m["EchoAck"] = MiB;
        // Node lists: the entries a node reads of them.
        m["RegisterNodeAck"] = UnregisterNode::kMaxNodeListBytes;
        m["SyncNodeAck"] = UnregisterNode::kMaxNodeListBytes;
        // The bandwidth test's 10 MiB (once on its way back).
        m["TestNetReq"] = 16 * MiB;
        m["TestNetAck"] = 16 * MiB + 64 * KiB;
        m["PrintMsgReq"] = 16 * MiB;
        // Only the test tools' messages are broadcast through the wrapper.
        m["BroadcastMsgReq"] = 16 * MiB + 64 * KiB;
        return m;
    }();
    auto it = caps.find(type);
    return it == caps.end() ? kMaxInflatedSize : it->second;
}

uint64_t ProtobufDispatcher::parsed_cap(const std::string& type) {
    if (type == "RegisterNodeAck" || type == "SyncNodeAck") return UnregisterNode::MaxNodeListParsed();
    return UINT64_MAX;
}

uint32_t ProtobufDispatcher::type_priority(std::string_view type) {
    // What the sender's flag says is not believed beyond these: a flood
    // marked urgent would otherwise be served before every other address's
    // frames, whatever their turns.
    static const std::map<std::string, uint32_t, std::less<>> levels = [] {
        std::map<std::string, uint32_t, std::less<>> m;
        // Registration, node lists, liveness and announcements, and the
        // answer to whether transactions are on chain.
        for (const char* control : {"RegisterNodeReq", "RegisterNodeAck", "SyncNodeReq", "SyncNodeAck", "PingReq",
                                    "PongReq", "NodeHeightChangedReq", "NodeBase58AddrChangedReq", "CheckTxAck"})
            m[control] = net_com::kPriority_Control;
        // Transactions, blocks, synchronisation, and the queries of wallets
        // and light clients (answered at this priority).
        for (const char* chain :
             {"TxMsgReq", "MultiSignTxReq", "CheckTxReq", "BlockMsg", "BuildBlockBroadcastMsgAck", "BlockStatus",
              "FastSyncGetHashReq", "FastSyncGetHashAck", "FastSyncGetBlockReq", "FastSyncGetBlockAck",
              "SyncGetSumHashReq", "SyncGetSumHashAck", "SyncGetHeightHashReq", "SyncGetHeightHashAck",
              "SyncGetBlockReq", "SyncGetBlockAck", "SyncFromZeroGetSumHashReq", "SyncFromZeroGetSumHashAck",
              "SyncFromZeroGetBlockReq", "SyncFromZeroGetBlockAck", "SyncNodeHashReq", "SyncNodeHashAck",
              "GetBlockByUtxoReq", "GetBlockByUtxoAck", "GetBlockByHashReq", "GetBlockByHashAck",
              "SeekPreHashByHightReq", "SeekPreHashByHightAck", "GetBlockReq", "GetBalanceReq", "GetNodeInfoReq",
              "GetStakeListReq", "GetInvestListReq", "GetUtxoReq", "GetAllInvestAddressReq",
              "GetAllStakeNodeListReq", "GetSignCountListReq", "GetHeightReq", "GetBonusListReq", "GetSDKReq",
              "IsOnChainReq", "GetRestInvestAmountReq"})
            m[chain] = net_com::kPriority_Chain;
        // Block broadcasts, relays and the test tools' traffic.
        for (const char* low :
             {"BuildBlockBroadcastMsg", "BroadcastMsgReq", "PrintMsgReq", "EchoReq", "EchoAck", "TestNetReq",
              "TestNetAck"})
            m[low] = net_com::kPriority_Low;
        return m;
    }();
    const auto it = levels.find(type);
    return it == levels.end() ? net_com::kPriority_Low : it->second;
}

uint32_t ProtobufDispatcher::served_flag(std::string_view envelope, uint32_t flag) {
    EnvelopeView view;
    const uint32_t own = ScanEnvelope(envelope, kMaxInflatedSize, view) == EnvelopeScan::ok
                             ? type_priority(view.type)
                             : net_com::kPriority_Low;
    return (flag & ~0xFu) | std::min(flag & 0xFu, own);
}

bool ProtobufDispatcher::allowed_before_registration(const std::string& type) {
    // Registration itself, and what wallets and light clients send.
    static const std::set<std::string> allowed = {
        "RegisterNodeReq",    "RegisterNodeAck",      "GetBlockReq",         "GetBalanceReq",
        "GetNodeInfoReq",     "GetStakeListReq",      "GetInvestListReq",    "GetUtxoReq",
        "GetAllInvestAddressReq", "GetAllStakeNodeListReq", "GetSignCountListReq", "GetHeightReq",
        "GetBonusListReq",    "GetSDKReq",            "IsOnChainReq",        "GetRestInvestAmountReq",
        "MultiSignTxReq",
    };
    return allowed.count(type) != 0;
}

std::vector<std::pair<ProtobufDispatcher::Pool, ProtoCallback>> ProtobufDispatcher::routes(
    const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(maps_mutex_);
    if (auto it = block_map_.find(name); it != block_map_.end()) return {{Pool::block, it->second}};
    std::vector<std::pair<Pool, ProtoCallback>> found;
    if (auto it = saveBlock_map_.find(name); it != saveBlock_map_.end()) found.emplace_back(Pool::saveBlock, it->second);
    const std::array<std::pair<Pool, const Map*>, 5> rest = {{{Pool::broadcast, &broadcast_map_},
                                                              {Pool::ca, &ca_map_},
                                                              {Pool::net, &net_map_},
                                                              {Pool::tx, &tx_map_},
                                                              {Pool::syncBlock, &syncBlock_map_}}};
    for (const auto& [pool, map] : rest) {
        if (auto it = map->find(name); it != map->end()) {
            found.emplace_back(pool, it->second);
            break;
        }
    }
    return found;
}

std::vector<std::string> ProtobufDispatcher::names(Pool pool) const {
    const Map* maps[] = {&ca_map_, &net_map_, &broadcast_map_, &tx_map_, &syncBlock_map_, &saveBlock_map_, &block_map_};
    std::shared_lock<std::shared_mutex> lock(maps_mutex_);
    std::vector<std::string> out;
    for (const auto& entry : *maps[static_cast<int>(pool)]) out.push_back(entry.first);
    return out;
}

int ProtobufDispatcher::handle(const msg_data& data) { return handle(data, data.frame.data); }

int ProtobufDispatcher::handle(const msg_data& data, std::string_view envelope) {
    // Read in place: a field the envelope does not define, one given twice
    // or a payload above what any type may carry is refused before anything
    // is built for it.
    EnvelopeView common_msg;
    switch (ScanEnvelope(envelope, kMaxInflatedSize, common_msg)) {
        case EnvelopeScan::ok: break;
        case EnvelopeScan::too_large:
            DEBUGLOG("envelope of {} bytes dropped: its payload is above every type's cap", envelope.size());
            return kTooLarge;
        default: ERRORLOG("parse CommonMsg error"); return -1;
    }
    // No schema names a type this long: it is not looked up.
    constexpr size_t kMaxTypeName = 128;
    const std::string type(common_msg.type.substr(0, kMaxTypeName + 1));
    const google::protobuf::Descriptor* descriptor =
        type.empty() || type.size() > kMaxTypeName
            ? nullptr
            : google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    {
        // Names a peer makes up share one counter, so the map stays small.
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        auto& counter = global::reqCntMap[descriptor != nullptr ? type : kUnknownTypeKey];
        counter.first += 1;
        counter.second += common_msg.data.size();
    }
    if (common_msg.version != global::kNetVersion) {
        DEBUGLOG("common_msg.version() {}", std::string(common_msg.version.substr(0, 16)));
        return -2;
    }
    if (type.empty()) {
        ERRORLOG("handle type is empty");
        return -3;
    }
    if (descriptor == nullptr) {
        DEBUGLOG("cannot create Descriptor for {}", type);
        return -4;
    }
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (prototype == nullptr) {
        DEBUGLOG("cannot create Message for {}", type);
        return -5;
    }
    const bool registered = registration_check_ && registration_check_(data);
    if (!registered && !allowed_before_registration(descriptor->full_name())) {
        DEBUGLOG("{} from an unregistered connection dropped", type);
        return kUnregisteredConnection;
    }

    // Nothing is inflated or parsed for a type no handler takes.
    const auto targets = routes(descriptor->name());
    if (targets.empty()) return -7;

    // What the frame's record already holds, charged to its connection.
    const uint64_t record_bytes = data.intake ? data.intake->bytes() : 0;
    // No payload above its type's cap is inflated or parsed (and none above
    // 1 MiB before registration).
    const uint64_t cap = std::min(size_cap(descriptor->name()), registered ? kMaxInflatedSize : kMaxInflatedUnregistered);
    std::string inflated;
    std::string_view payload = common_msg.data;
    if (common_msg.compress != 0) {
        // Ten times the compressed size, never more than the cap, and
        // charged before it is taken.
        const uint64_t capacity = std::min<uint64_t>(common_msg.data.size() * 10, cap);
        if (data.intake && !data.intake->resize(record_bytes + capacity)) {
            DEBUGLOG("{} dropped: inflating it passes the connection's budget", type);
            return kOverBudget;
        }
        // Inflated straight from the frame's bytes, into room for all of
        // the capacity taken at once: neither the compressed bytes nor what
        // came out so far is copied on the way.
        inflated.reserve(capacity);
        if (!Compress::Inflate(common_msg.data, std::min<uint64_t>(capacity, common_msg.data.size() * 4), capacity,
                               inflated)) {
            DEBUGLOG("uncompress failed for {}", type);
            return kInflateFailed;
        }
        payload = inflated;
    } else if (payload.size() > cap) {
        DEBUGLOG("{} of {} bytes dropped: above its type's cap", type, payload.size());
        return kTooLarge;
    }

    // What the message will hold once parsed, read from its bytes: charged
    // before the parse, so that entries of two bytes that parse into
    // objects of dozens cost their connection what they cost the node.
    // The scan stops once the frame or its connection could not take what
    // it found.
    // No honest message parses into more than a few times its bytes
    // (strings and nested records of real fields); a type's messages may
    // take kParseRatio times its cap, whatever room the frame leaves.
    const uint64_t type_room = std::min(parsed_cap(descriptor->name()), kParseRatio * cap);
    // The inflated payload holds the room taken for it, not only its bytes.
    const uint64_t payload_bytes = common_msg.compress != 0 ? inflated.capacity() : 0;
    const uint64_t room = std::min(
        data.intake ? data.intake->parse_room(record_bytes, payload_bytes) : UINT64_MAX,
        type_room);
    uint64_t message_bytes = 0;
    if (!parsed_size::Estimate(descriptor, payload, message_bytes, room)) {
        DEBUGLOG("bad msg for protobuf for {}", type);
        return -6;
    }
    if (message_bytes > type_room) {
        DEBUGLOG("{} dropped: once parsed it holds more than its type's largest honest message", type);
        return kTooLarge;
    }
    if (message_bytes > room) {
        DEBUGLOG("{} dropped: once parsed it passes what one frame may hold", type);
        return kOverBudget;
    }
    const uint64_t task_bytes = message_bytes + targets.size() * kTaskOverhead;
    if (data.intake && !data.intake->resize(record_bytes + payload_bytes + task_bytes)) {
        DEBUGLOG("{} dropped: once parsed it passes the connection's budget", type);
        return kOverBudget;
    }

    std::shared_ptr<google::protobuf::Message> msg(prototype->New());
    if (!msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        DEBUGLOG("bad msg for protobuf for {}", type);
        return -6;
    }
    inflated = std::string();

    // The tasks share the message; their copies of the record carry the
    // connection and the frame's header, not its bytes again (the message
    // holds what they said), so a large frame is not held once per task.
    msg_data task_record = RecordWithoutBytes(data);
    const uint64_t owner = net_data_key(data);
    const uint64_t bytes = message_bytes / targets.size() + kTaskOverhead;
    auto pools = MagicSingleton<taskPool>::GetInstance();
    size_t queued = 0;
    for (const auto& [pool, callback] : targets) {
        bool ok = false;
        switch (pool) {
            case Pool::ca: ok = pools->commit_ca_task(callback, msg, task_record, owner, bytes); break;
            case Pool::net: ok = pools->commit_net_task(callback, msg, task_record, owner, bytes); break;
            case Pool::broadcast: ok = pools->commit_broadcast_task(callback, msg, task_record, owner, bytes); break;
            case Pool::tx: ok = pools->commit_tx_task(callback, msg, task_record, owner, bytes); break;
            case Pool::syncBlock: ok = pools->commit_syncBlock_task(callback, msg, task_record, owner, bytes); break;
            case Pool::saveBlock: ok = pools->commit_saveBlock_task(callback, msg, task_record, owner, bytes); break;
            case Pool::block: ok = pools->commit_block_task(callback, msg, task_record, owner, bytes); break;
        }
        if (ok) ++queued;
    }
    // The received record goes when this returns: the charge keeps what
    // the tasks hold. Given back by difference, as a task may have started
    // and charged more to the same record meanwhile.
    if (data.intake) data.intake->shrink(record_bytes + payload_bytes);
    if (queued == 0) {
        DEBUGLOG("{} dropped: the pool holds too much of its connection's work", type);
        return kOverBudget;
    }
    return 0;
}

void ProtobufDispatcher::CUnRegisterStopTxForSync() {
    std::unique_lock<std::shared_mutex> lock(maps_mutex_);
    const std::pair<Map*, std::string> entries[] = {
        {&broadcast_map_, BuildBlockBroadcastMsg::descriptor()->name()},
        {&saveBlock_map_, BuildBlockBroadcastMsg::descriptor()->name()},
        {&tx_map_, "TxMsgReq"},
        {&block_map_, "BlockMsg"},
        {&block_map_, "BuildBlockBroadcastMsgAck"},
    };
    for (const auto& [map, name] : entries) {
        auto it = map->find(name);
        if (it == map->end()) continue;  // already out
        paused_.emplace_back(map, *it);
        map->erase(it);
    }
}

void ProtobufDispatcher::CRegisterStopTxForSync() {
    std::unique_lock<std::shared_mutex> lock(maps_mutex_);
    for (auto& [map, entry] : paused_) (*map)[entry.first] = std::move(entry.second);
    paused_.clear();
}

void ProtobufDispatcher::registerAll() {
    MagicSingleton<taskPool>::GetInstance()->taskPool_init();
    // Worked out once, before the first node list comes.
    UnregisterNode::MaxNodeListParsed();
    net_registerCallback<RegisterNodeReq>(handleRegisterNodeReq);
    net_registerCallback<RegisterNodeAck>(handleRegisterNodeAck);
    net_registerCallback<SyncNodeReq>(handleSyncNodeReq);
    net_registerCallback<SyncNodeAck>(handleSyncNodeAck);
    net_registerCallback<BroadcastMsgReq>(handleBroadcastMsgReq);
    net_registerCallback<CheckTxReq>(handleCheckTxReq);
    net_registerCallback<CheckTxAck>(handleCheckTxAck);
    net_registerCallback<PrintMsgReq>(handlePrintMsgReq);
    net_registerCallback<EchoReq>(handleEchoReq);
    net_registerCallback<EchoAck>(handleEchoAck);
    net_registerCallback<TestNetAck>(handleNetTestAck);
    net_registerCallback<TestNetReq>(handleNetTestReq);
    net_registerCallback<NodeHeightChangedReq>(handleNodeHeightChangedReq);
    net_registerCallback<NodeBase58AddrChangedReq>(handleNodeBase58AddrChangedReq);
    broadcast_registerCallback<BuildBlockBroadcastMsg>(handleBroadcastMsg);
    net_registerCallback<PingReq>(handlePingReq);
    net_registerCallback<PongReq>(handlePongReq);
}

void ProtobufDispatcher::task_info(std::ostringstream& oss) {
    auto pools = MagicSingleton<taskPool>::GetInstance();
    const std::string separator(34, '=');
    auto report = [&](const char* name, size_t active, size_t pending) {
        oss << name << "_active_task:" << active << std::endl;
        oss << name << "_pending_task:" << pending << std::endl;
        oss << separator << std::endl;
    };
    report("ca", pools->ca_active(), pools->ca_pending());
    report("net", pools->net_active(), pools->net_pending());
    report("broadcast", pools->broadcast_active(), pools->broadcast_pending());
    report("tx", pools->tx_active(), pools->tx_pending());
    report("syncBlock", pools->syncBlock_active(), pools->syncBlock_pending());
    report("saveBlock", pools->saveBlock_active(), pools->saveBlock_pending());
    report("block", pools->block_active(), pools->block_pending());
    report("work", pools->work_active(), pools->work_pending());
}
