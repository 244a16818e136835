// The dispatcher's decoding of a received envelope: any bytes as CommonMsg,
// or an envelope put together from a type name of the schemas, a version, a
// compression flag and a payload. Handlers that do nothing are registered
// on every map the node uses, so decoding runs to the end and the tasks are
// queued on the real worker pools. Every outcome is 0 or one of the
// documented codes; a 0 runs each registered handler once with a message of
// its own type; nothing is queued otherwise.
//
// Input: see fuzz/envelope.h; byte 1 of the built form picks one of the
// type names below.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "common.pb.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "interface.pb.h"
#include "net.pb.h"
#include "net/dispatcher.h"
#include "sdk.pb.h"
#include "sync_block.pb.h"
#include "fuzz/envelope.h"
#include "fuzz/fuzz_check.h"

namespace {

std::atomic<int> g_ran{0};
std::atomic<bool> g_registered{false};
std::vector<std::string> g_names;  // registered type names, for the built form

using Pool = ProtobufDispatcher::Pool;

template <typename T>
void Add(ProtobufDispatcher& d, Pool pool) {
    auto cb = [](const std::shared_ptr<T>& msg, const msg_data& data) {
        check(msg && msg->GetDescriptor() == T::descriptor() && data.type == 1);
        g_ran.fetch_add(1);
        return 0;
    };
    switch (pool) {
        case Pool::ca: d.ca_registerCallback<T>(cb); break;
        case Pool::net: d.net_registerCallback<T>(cb); break;
        case Pool::broadcast: d.broadcast_registerCallback<T>(cb); break;
        case Pool::tx: d.tx_registerCallback<T>(cb); break;
        case Pool::syncBlock: d.syncBlock_registerCallback<T>(cb); break;
        case Pool::saveBlock: d.saveBlock_registerCallback<T>(cb); break;
        case Pool::block: d.block_registerCallback<T>(cb); break;
    }
    g_names.push_back(T::descriptor()->full_name());
}

void RegisterAll(ProtobufDispatcher& d) {
    // The maps the node fills, one or two types of each family.
    Add<MultiSignTxReq>(d, Pool::ca);
    Add<BlockStatus>(d, Pool::ca);
    Add<GetBlockReq>(d, Pool::ca);
    Add<GetBalanceReq>(d, Pool::ca);
    Add<GetUtxoReq>(d, Pool::ca);
    Add<GetSDKReq>(d, Pool::ca);
    Add<IsOnChainReq>(d, Pool::ca);
    Add<RegisterNodeReq>(d, Pool::net);
    Add<RegisterNodeAck>(d, Pool::net);
    Add<SyncNodeReq>(d, Pool::net);
    Add<SyncNodeAck>(d, Pool::net);
    Add<PingReq>(d, Pool::net);
    Add<PongReq>(d, Pool::net);
    Add<BroadcastMsgReq>(d, Pool::net);
    Add<CheckTxReq>(d, Pool::net);
    Add<CheckTxAck>(d, Pool::net);
    Add<EchoReq>(d, Pool::net);
    Add<NodeHeightChangedReq>(d, Pool::net);
    Add<NodeBase58AddrChangedReq>(d, Pool::net);
    Add<BuildBlockBroadcastMsg>(d, Pool::broadcast);
    Add<BuildBlockBroadcastMsg>(d, Pool::saveBlock);  // relayed and stored
    Add<TxMsgReq>(d, Pool::tx);
    Add<BlockMsg>(d, Pool::block);
    Add<BuildBlockBroadcastMsgAck>(d, Pool::block);
    Add<FastSyncGetHashReq>(d, Pool::syncBlock);
    Add<SyncGetBlockAck>(d, Pool::syncBlock);
    Add<SyncFromZeroGetBlockAck>(d, Pool::syncBlock);
    Add<GetBlockByUtxoReq>(d, Pool::syncBlock);
    Add<GetBlockByHashAck>(d, Pool::syncBlock);
    Add<SeekPreHashByHightReq>(d, Pool::syncBlock);
    // A type the schemas define with no handler, and one no schema defines.
    g_names.push_back(TxStatus::descriptor()->full_name());
    g_names.push_back("NoSuchMessage");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);
    auto d = MagicSingleton<ProtobufDispatcher>::GetInstance();
    RegisterAll(*d);
    d->set_registration_check([](const msg_data&) { return g_registered.load(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvelope in;
    if (!EnvelopeFromInput(data, size, g_names, in)) return 0;
    g_registered = in.registered;
    const std::string& envelope = in.bytes;

    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    const msg_data received = ReceivedOn(envelope, 7, 0x0100007f, 41516);
    const int before = g_ran.load();
    const int ret = dispatcher->handle(received);
    check(ret == 0 || (ret <= -1 && ret >= ProtobufDispatcher::kOverBudget));

    int expected = 0;
    if (ret == 0) {
        CommonMsg msg;
        check(msg.ParseFromString(envelope));
        const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(msg.type());
        check(type != nullptr);
        expected = static_cast<int>(dispatcher->routes(type->name()).size());
        check(expected > 0);
    }
    // The handlers run on the pools; wait for them (bounded), then make sure
    // nothing more ran than was queued.
    for (int i = 0; i < 10000 && g_ran.load() - before < expected; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    check(g_ran.load() - before == expected);
    return 0;
}
