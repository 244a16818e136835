// ProtobufDispatcher: turns the envelope of a received frame into a typed
// message and queues the handler registered for its type name on a worker
// pool. Seven maps, one per pool (ca, net, broadcast, tx, syncBlock,
// saveBlock, block). A type is looked up in block, saveBlock, broadcast,
// ca, net, tx, syncBlock order: block ends the search, saveBlock queues and
// goes on, the first of the other five ends it. Registration happens before
// the network threads start; afterwards only the pause and resume of the
// transaction and block intake change the maps (under their lock).
//
// Each queued task is charged to the frame's connection: the pools' bounds
// make a flooding connection lose its own messages, and the connection's
// intake budget covers the decoded message until its handlers are done. A
// payload above its type's size cap is neither inflated nor parsed, and a
// message is charged, before it is parsed, what it will hold once parsed
// (read from its bytes). The envelope itself is read in place (see
// ScanEnvelope): nothing is built for it. A connection that has not registered may inflate
// at most IntakeBudget::Limits::unregistered_frame bytes.
// One instance per process: MagicSingleton<ProtobufDispatcher>.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "common/magic_singleton.h"
#include "net/frame_limits.h"
#include "net/global.h"

using ProtoCallback = std::function<int(const std::shared_ptr<google::protobuf::Message>&, const msg_data&)>;

class ProtobufDispatcher {
    friend struct CacheDump;  // the developer console's cache report
public:
    // Codes of handle() besides 0 (queued) and the decoding failures -1 to -7.
    static constexpr int kUnregisteredConnection = -8;  // type not allowed before registration
    static constexpr int kInflateFailed = -9;           // compressed data that does not inflate
    static constexpr int kNestedBroadcast = -10;        // a broadcast wrapper inside another
    static constexpr int kOverBudget = -11;             // the connection's budget or a pool refused it
    static constexpr int kTooLarge = -12;               // a payload above its type's size cap
    // Largest payload of any type, inflated or not.
    static constexpr uint64_t kMaxInflatedSize = kMaxPayloadBytes;
    // The same for a connection that has not registered.
    static constexpr uint64_t kMaxInflatedUnregistered = IntakeBudget::Limits{}.unregistered_frame;
    // What a message may take once parsed, as a multiple of its type's cap.
    static constexpr uint64_t kParseRatio = 25;
    // Counter key of every type name the schemas do not define.
    static inline const std::string kUnknownTypeKey = "<unknown>";

    enum class Pool { ca, net, broadcast, tx, syncBlock, saveBlock, block };

    // Answers whether the connection a frame came in on belongs to a
    // registered peer. Until one is set no connection counts as registered.
    using RegistrationCheck = std::function<bool(const msg_data&)>;
    // Set before frames are dispatched.
    void set_registration_check(RegistrationCheck check) { registration_check_ = std::move(check); }
    // Types a connection may send before it has registered.
    static bool allowed_before_registration(const std::string& type);
    // The largest payload (inflated) of a type that is decoded at all:
    // 64 KiB for queries, requests and control messages, a little over
    // 1 MiB for a transaction, 4 MiB for a block, 16 MiB for the lists of
    // sync, what the entries read of them take for node lists,
    // kMaxInflatedSize for what carries many blocks.
    static uint64_t size_cap(const std::string& type);
    // What a type's message may hold once parsed, checked on the estimate
    // before the parse: the largest honest node list for node lists;
    // unbounded (the frame's and its connection's room decide) otherwise.
    static uint64_t parsed_cap(const std::string& type);
    // The priority a type is served at: the one this node itself sends it
    // at (network control, then chain and query traffic, then broadcasts,
    // relays and test traffic); the lowest for a type it does not know.
    static uint32_t type_priority(std::string_view type);
    // A received frame's flag as the work queue reads it: its low four bits
    // (the priority) capped at the priority of the envelope's type, so that
    // no sender serves its frames before others' by marking them urgent; a
    // sender may still lower them. Bytes that are no envelope get the
    // lowest. The other bits are kept.
    static uint32_t served_flag(std::string_view envelope, uint32_t flag);

    // Decodes the frame's envelope and queues the matching handlers: 0 when
    // at least one task was queued, else a negative code.
    int handle(const msg_data& data);
    // The same for envelope bytes carried inside another message (the
    // broadcast wrapper's), on the connection and with the priority of
    // data; data's own frame bytes are not read.
    int handle(const msg_data& data, std::string_view envelope);
    // The pools (with their handlers) a type name is queued on, in order.
    std::vector<std::pair<Pool, ProtoCallback>> routes(const std::string& name) const;
    // The type names registered on one pool's map, in name order.
    std::vector<std::string> names(Pool pool) const;

    // Warms and pins the worker pools, then registers the network's own
    // handlers.
    void registerAll();
    // Stops the intake of transactions and blocks: the broadcast and
    // saveBlock entries of BuildBlockBroadcastMsg, the tx entry of TxMsgReq
    // and the block entries of BlockMsg and BuildBlockBroadcastMsgAck are
    // taken out (frames of those types then end with -7). Repeated calls
    // change nothing more.
    void CUnRegisterStopTxForSync();
    // Puts the five entries back with the handlers they held when the
    // intake stopped; nothing to do when it runs. Repeated calls change
    // nothing more.
    void CRegisterStopTxForSync();
    // Appends the load of the eight worker pools.
    void task_info(std::ostringstream& oss);

    template <typename T>
    void ca_registerCallback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        Register<T>(ca_map_, std::move(cb));
    }
    template <typename T>
    void net_registerCallback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        Register<T>(net_map_, std::move(cb));
    }
    template <typename T>
    void broadcast_registerCallback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        Register<T>(broadcast_map_, std::move(cb));
    }
    template <typename T>
    void tx_registerCallback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        Register<T>(tx_map_, std::move(cb));
    }
    template <typename T>
    void syncBlock_registerCallback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        Register<T>(syncBlock_map_, std::move(cb));
    }
    template <typename T>
    void saveBlock_registerCallback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        Register<T>(saveBlock_map_, std::move(cb));
    }
    template <typename T>
    void block_registerCallback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        Register<T>(block_map_, std::move(cb));
    }

    template <typename T>
    void broadcast_unRegisterCallback() {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        broadcast_map_.erase(T::descriptor()->name());
    }
    template <typename T>
    void saveBlock_unRegisterCallback() {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        saveBlock_map_.erase(T::descriptor()->name());
    }
    template <typename T>
    void tx_unRegisterCallback() {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        tx_map_.erase(T::descriptor()->name());
    }
    template <typename T>
    void block_unRegisterCallback() {
        std::unique_lock<std::shared_mutex> lock(maps_mutex_);
        block_map_.erase(T::descriptor()->name());
    }

private:
    using Map = std::map<std::string, ProtoCallback>;

    template <typename T>
    static void Register(Map& map, std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
        map[T::descriptor()->name()] = [cb = std::move(cb)](const std::shared_ptr<google::protobuf::Message>& msg,
                                                           const msg_data& data) {
            // The message was created from the descriptor of this very name.
            return cb(std::static_pointer_cast<T>(msg), data);
        };
    }

    Map ca_map_;
    Map net_map_;
    Map broadcast_map_;
    Map tx_map_;
    Map syncBlock_map_;
    Map saveBlock_map_;
    Map block_map_;
    // Guards the seven maps and the paused entries.
    mutable std::shared_mutex maps_mutex_;
    // The entries the intake pause took out, with the map each came from;
    // empty while the intake runs.
    std::vector<std::pair<Map*, std::pair<std::string, ProtoCallback>>> paused_;
    RegistrationCheck registration_check_;
};

template <typename T>
void ca_register_callback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->ca_registerCallback<T>(std::move(cb));
}
template <typename T>
void broadcast_register_callback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->broadcast_registerCallback<T>(std::move(cb));
}
template <typename T>
void tx_register_callback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->tx_registerCallback<T>(std::move(cb));
}
template <typename T>
void syncBlock_register_callback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->syncBlock_registerCallback<T>(std::move(cb));
}
template <typename T>
void saveBlock_register_callback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->saveBlock_registerCallback<T>(std::move(cb));
}
template <typename T>
void block_register_callback(std::function<int(const std::shared_ptr<T>&, const msg_data&)> cb) {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->block_registerCallback<T>(std::move(cb));
}

template <typename T>
void broadcast_unregister_callback() {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->broadcast_unRegisterCallback<T>();
}
template <typename T>
void saveBlock_unregister_callback() {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->saveBlock_unRegisterCallback<T>();
}
template <typename T>
void tx_unregister_callback() {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->tx_unRegisterCallback<T>();
}
template <typename T>
void block_unregister_callback() {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->block_unRegisterCallback<T>();
}
