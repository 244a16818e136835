#include "net/dispatcher.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <set>

#include <google/protobuf/descriptor.h>

#include "common.pb.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "include/logging.h"
#include "net/net_announce.h"
#include "net/handle_event.h"
#include "net/net_api.h"
#include "net/net_block_broadcast.h"
#include "net/net_check_tx.h"
#include "net/net_test_tools.h"
#include "utils/compress.h"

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
    std::vector<std::string> out;
    for (const auto& entry : *maps[static_cast<int>(pool)]) out.push_back(entry.first);
    return out;
}

int ProtobufDispatcher::handle(const msg_data& data) {
    CommonMsg common_msg;
    if (!common_msg.ParseFromString(data.frame.data)) {
        ERRORLOG("parse CommonMsg error");
        return -1;
    }
    const std::string& type = common_msg.type();
    const google::protobuf::Descriptor* descriptor =
        type.empty() ? nullptr : google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    {
        // Names a peer makes up share one counter, so the map stays small.
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        auto& counter = global::reqCntMap[descriptor != nullptr ? type : kUnknownTypeKey];
        counter.first += 1;
        counter.second += common_msg.data().size();
    }
    if (common_msg.version() != global::kNetVersion) {
        ERRORLOG("common_msg.version() {}", common_msg.version());
        return -2;
    }
    if (type.empty()) {
        ERRORLOG("handle type is empty");
        return -3;
    }
    if (descriptor == nullptr) {
        ERRORLOG("cannot create Descriptor for {}", type);
        return -4;
    }
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (prototype == nullptr) {
        ERRORLOG("cannot create Message for {}", type);
        return -5;
    }
    if (!allowed_before_registration(descriptor->full_name()) && !(registration_check_ && registration_check_(data))) {
        DEBUGLOG("{} from an unregistered connection dropped", type);
        return kUnregisteredConnection;
    }

    std::string inflated;
    const std::string* payload = &common_msg.data();
    if (common_msg.compress() != 0) {
        // Ten times the compressed size, never more than the absolute cap.
        const uint64_t capacity = std::min<uint64_t>(common_msg.data().size() * 10, kMaxInflatedSize);
        Compress raw(common_msg.data(), std::min<uint64_t>(capacity, common_msg.data().size() * 4), capacity);
        if (!raw.success()) {
            ERRORLOG("uncompress failed for {}", type);
            return kInflateFailed;
        }
        inflated = std::move(raw.m_raw_data);
        payload = &inflated;
    }

    std::shared_ptr<google::protobuf::Message> msg(prototype->New());
    if (!msg->ParseFromString(*payload)) {
        ERRORLOG("bad msg for protobuf for {}", type);
        return -6;
    }

    const auto targets = routes(msg->GetDescriptor()->name());
    if (targets.empty()) return -7;
    auto pools = MagicSingleton<taskPool>::GetInstance();
    for (const auto& [pool, callback] : targets) {
        switch (pool) {
            case Pool::ca: pools->commit_ca_task(callback, msg, data); break;
            case Pool::net: pools->commit_net_task(callback, msg, data); break;
            case Pool::broadcast: pools->commit_broadcast_task(callback, msg, data); break;
            case Pool::tx: pools->commit_tx_task(callback, msg, data); break;
            case Pool::syncBlock: pools->commit_syncBlock_task(callback, msg, data); break;
            case Pool::saveBlock: pools->commit_saveBlock_task(callback, msg, data); break;
            case Pool::block: pools->commit_block_task(callback, msg, data); break;
        }
    }
    return 0;
}

void ProtobufDispatcher::registerAll() {
    MagicSingleton<taskPool>::GetInstance()->taskPool_init();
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
