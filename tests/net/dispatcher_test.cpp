#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "common.pb.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "interface.pb.h"
#include "net.pb.h"
#include "sdk.pb.h"
#include "sync_block.pb.h"
#include "net/dispatcher.h"
#include "net/envelope.h"
#include "net/frame_limits.h"
#include "net/pack.h"
#include "net/unregister_node.h"
#include "net_test_util.h"
#include "utils/text/compress.h"
#include "tests/harness/wait.h"

using namespace std::chrono_literals;
using Pool = ProtobufDispatcher::Pool;

namespace {

// The received-frame record of an envelope.
msg_data Received(const CommonMsg& envelope, int32_t fd = 11) {
    msg_data d;
    d.type = 1;
    d.fd = fd;
    d.ip = 0x0200000A;
    d.port = 3333;
    Pack::common_msg_to_pack(envelope, 15, d.frame);
    d.packet = Pack::packag_to_str(d.frame).substr(4);
    return d;
}

template <typename T>
msg_data Received(const T& msg, int compress = 0, int32_t fd = 11) {
    CommonMsg envelope;
    Pack::InitCommonMsg(envelope, msg, 0, compress);
    return Received(envelope, fd);
}

CommonMsg Envelope(const std::string& type, const std::string& version, const std::string& data,
                   int compress = 0) {
    CommonMsg e;
    e.set_type(type);
    e.set_version(version);
    e.set_data(data);
    e.set_compress(compress);
    return e;
}

std::pair<uint32_t, uint64_t> Counter(const std::string& key) {
    std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
    auto it = global::reqCntMap.find(key);
    return it == global::reqCntMap.end() ? std::pair<uint32_t, uint64_t>{0, 0} : it->second;
}

// Records every call of the handlers made from it; calls arrive on pool threads.
struct Calls {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<std::shared_ptr<google::protobuf::Message>> messages;
    std::vector<msg_data> records;

    template <typename T>
    std::function<int(const std::shared_ptr<T>&, const msg_data&)> Handler(std::string name) {
        return [this, name](const std::shared_ptr<T>& msg, const msg_data& data) {
            std::lock_guard<std::mutex> lock(m);
            names.push_back(name);
            messages.push_back(msg);
            records.push_back(data);
            cv.notify_all();
            return -99;  // the dispatcher ignores it
        };
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return names.size() >= n; });
    }
    // Waits until every pool is idle, then reports how many calls there were.
    size_t Settled() {
        auto pools = MagicSingleton<taskPool>::GetInstance();
        zavtest::WaitUntil(
            [&] {
                return pools->ca_active() + pools->ca_pending() + pools->net_active() + pools->net_pending() +
                           pools->broadcast_active() + pools->broadcast_pending() + pools->tx_active() +
                           pools->tx_pending() + pools->syncBlock_active() + pools->syncBlock_pending() +
                           pools->saveBlock_active() + pools->saveBlock_pending() + pools->block_active() +
                           pools->block_pending() ==
                       0;
            },
            1ms);
        std::lock_guard<std::mutex> lock(m);
        return names.size();
    }
};

class Dispatch : public ::testing::Test {
protected:
    Dispatch() { dispatcher.set_registration_check([](const msg_data&) { return true; }); }
    ProtobufDispatcher dispatcher;
    Calls calls;
};

PingReq Ping(const std::string& id) {
    PingReq p;
    p.set_id(id);
    return p;
}

}  // namespace

TEST_F(Dispatch, PingQueuesOnNetPoolAndIsCounted) {
    dispatcher.net_registerCallback<PingReq>(calls.Handler<PingReq>("ping"));
    const PingReq ping = Ping("node-1");
    const auto before = Counter("PingReq");

    msg_data frame = Received(ping, 0, 23);
    EXPECT_EQ(dispatcher.handle(frame), 0);
    ASSERT_TRUE(calls.WaitFor(1));
    EXPECT_EQ(std::static_pointer_cast<PingReq>(calls.messages[0])->id(), "node-1");
    EXPECT_EQ(calls.records[0].fd, 23);
    EXPECT_EQ(calls.records[0].port, 3333);
    // The handler's record names the connection and keeps the frame's
    // header; the bytes are in the message, not held once more per task.
    EXPECT_TRUE(calls.records[0].packet.empty());
    EXPECT_TRUE(calls.records[0].frame.data.empty());
    EXPECT_EQ(calls.records[0].frame.flag, frame.frame.flag);

    const auto after = Counter("PingReq");
    EXPECT_EQ(after.first, before.first + 1);
    EXPECT_EQ(after.second, before.second + ping.SerializeAsString().size());
    ASSERT_EQ(dispatcher.routes("PingReq").size(), 1u);
    EXPECT_EQ(dispatcher.routes("PingReq")[0].first, Pool::net);
}

TEST_F(Dispatch, RejectedEnvelopesGiveTheirCodes) {
    dispatcher.net_registerCallback<PingReq>(calls.Handler<PingReq>("ping"));
    const std::string ping = Ping("x").SerializeAsString();
    const struct { CommonMsg envelope; int code; std::string counted_as; } cases[] = {
        {Envelope("PingReq", "3", ping), -2, "PingReq"},
        {Envelope("PingReq", "030", ping), -2, "PingReq"},
        {Envelope("PingReq", "30 ", ping), -2, "PingReq"},
        {Envelope("", "30", ping), -3, ProtobufDispatcher::kUnknownTypeKey},
        {Envelope("NoSuchMessage", "30", ping), -4, ProtobufDispatcher::kUnknownTypeKey},
        {Envelope("PingReq", "30", "\xFF\xFF\xFF"), -6, "PingReq"},
        {Envelope("GetTxPendingListReq", "30", ""), -7, "GetTxPendingListReq"},
        {Envelope("google.protobuf.Any", "30", ""), -7, "google.protobuf.Any"},
    };
    for (const auto& c : cases) {
        const auto before = Counter(c.counted_as);
        EXPECT_EQ(dispatcher.handle(Received(c.envelope)), c.code) << "'" << c.envelope.type() << "'";
        EXPECT_EQ(Counter(c.counted_as).first, before.first + 1) << "'" << c.envelope.type() << "'";
    }

    // Bytes that are no envelope: nothing counted.
    msg_data junk;
    junk.frame.data = "\x0A\x05\x33";
    size_t keys = 0;
    {
        // Keys counted before, the shared one included when an earlier
        // unknown name made it.
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        keys = global::reqCntMap.size() + (global::reqCntMap.count(ProtobufDispatcher::kUnknownTypeKey) == 0 ? 1 : 0);
    }
    EXPECT_EQ(dispatcher.handle(junk), -1);
    {
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        EXPECT_EQ(global::reqCntMap.size(), keys);
    }
    EXPECT_EQ(calls.Settled(), 0u);
}

TEST_F(Dispatch, UnknownNamesShareOneCounter) {
    size_t keys = 0;
    {
        // Keys counted before, the shared one included when an earlier
        // unknown name made it.
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        keys = global::reqCntMap.size() + (global::reqCntMap.count(ProtobufDispatcher::kUnknownTypeKey) == 0 ? 1 : 0);
    }
    const auto before = Counter(ProtobufDispatcher::kUnknownTypeKey);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(dispatcher.handle(Received(Envelope("Made_Up_" + std::to_string(i), "30", "ab"))), -4);
    std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
    EXPECT_EQ(global::reqCntMap.size(), keys);
    EXPECT_EQ(global::reqCntMap[ProtobufDispatcher::kUnknownTypeKey].first, before.first + 1000);
    EXPECT_EQ(global::reqCntMap[ProtobufDispatcher::kUnknownTypeKey].second, before.second + 2000);
}

TEST_F(Dispatch, BlockBroadcastGoesToSaveBlockThenBroadcastSharingOneMessage) {
    dispatcher.broadcast_registerCallback<BuildBlockBroadcastMsg>(calls.Handler<BuildBlockBroadcastMsg>("relay"));
    dispatcher.saveBlock_registerCallback<BuildBlockBroadcastMsg>(calls.Handler<BuildBlockBroadcastMsg>("save"));
    dispatcher.tx_registerCallback<BuildBlockBroadcastMsg>(calls.Handler<BuildBlockBroadcastMsg>("never"));

    auto routes = dispatcher.routes("BuildBlockBroadcastMsg");
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].first, Pool::saveBlock);
    EXPECT_EQ(routes[1].first, Pool::broadcast);

    BuildBlockBroadcastMsg block;
    block.set_id("packager");
    std::string raw;
    for (int i = 0; i < 500; ++i) raw += static_cast<char>(i * 7919 % 251);
    block.set_blockraw(raw);
    EXPECT_EQ(dispatcher.handle(Received(block, 1)), 0);
    ASSERT_TRUE(calls.WaitFor(2));
    EXPECT_EQ(calls.Settled(), 2u);
    std::sort(calls.names.begin(), calls.names.end());
    EXPECT_EQ(calls.names, (std::vector<std::string>{"relay", "save"}));
    EXPECT_EQ(calls.messages[0], calls.messages[1]);
    EXPECT_EQ(std::static_pointer_cast<BuildBlockBroadcastMsg>(calls.messages[0])->blockraw(), block.blockraw());
}

TEST_F(Dispatch, BlockMapEndsTheSearchAndSaveBlockAloneIsEnough) {
    dispatcher.block_registerCallback<BlockMsg>(calls.Handler<BlockMsg>("block"));
    dispatcher.saveBlock_registerCallback<BlockMsg>(calls.Handler<BlockMsg>("save"));
    dispatcher.ca_registerCallback<BlockMsg>(calls.Handler<BlockMsg>("ca"));
    EXPECT_EQ(dispatcher.handle(Received(BlockMsg())), 0);
    ASSERT_TRUE(calls.WaitFor(1));
    EXPECT_EQ(calls.Settled(), 1u);
    EXPECT_EQ(calls.names[0], "block");

    dispatcher.saveBlock_registerCallback<TxMsgReq>(calls.Handler<TxMsgReq>("save-only"));
    EXPECT_EQ(dispatcher.handle(Received(TxMsgReq())), 0);
    ASSERT_TRUE(calls.WaitFor(2));
    EXPECT_EQ(calls.Settled(), 2u);
    EXPECT_EQ(calls.names[1], "save-only");
}

TEST_F(Dispatch, RegistrationReplacesAndRemovalErases) {
    dispatcher.tx_registerCallback<TxMsgReq>(calls.Handler<TxMsgReq>("first"));
    dispatcher.tx_registerCallback<TxMsgReq>(calls.Handler<TxMsgReq>("second"));
    EXPECT_EQ(dispatcher.handle(Received(TxMsgReq())), 0);
    ASSERT_TRUE(calls.WaitFor(1));
    EXPECT_EQ(calls.Settled(), 1u);
    EXPECT_EQ(calls.names[0], "second");

    dispatcher.block_unRegisterCallback<TxMsgReq>();  // not held there: nothing changes
    EXPECT_EQ(dispatcher.routes("TxMsgReq").size(), 1u);
    dispatcher.tx_unRegisterCallback<TxMsgReq>();
    EXPECT_EQ(dispatcher.handle(Received(TxMsgReq())), -7);

    // The free templates work on the process-wide dispatcher.
    auto shared = MagicSingleton<ProtobufDispatcher>::GetInstance();
    block_register_callback<BlockMsg>(calls.Handler<BlockMsg>("b"));
    saveBlock_register_callback<BuildBlockBroadcastMsg>(calls.Handler<BuildBlockBroadcastMsg>("s"));
    broadcast_register_callback<BuildBlockBroadcastMsg>(calls.Handler<BuildBlockBroadcastMsg>("r"));
    tx_register_callback<TxMsgReq>(calls.Handler<TxMsgReq>("t"));
    ca_register_callback<GetHeightReq>(calls.Handler<GetHeightReq>("c"));
    syncBlock_register_callback<SeekPreHashByHightReq>(calls.Handler<SeekPreHashByHightReq>("y"));
    EXPECT_EQ(shared->routes("BlockMsg")[0].first, Pool::block);
    EXPECT_EQ(shared->routes("BuildBlockBroadcastMsg").size(), 2u);
    EXPECT_EQ(shared->routes("TxMsgReq")[0].first, Pool::tx);
    EXPECT_EQ(shared->routes("GetHeightReq")[0].first, Pool::ca);
    EXPECT_EQ(shared->routes("SeekPreHashByHightReq")[0].first, Pool::syncBlock);
    block_unregister_callback<BlockMsg>();
    saveBlock_unregister_callback<BuildBlockBroadcastMsg>();
    broadcast_unregister_callback<BuildBlockBroadcastMsg>();
    tx_unregister_callback<TxMsgReq>();
    EXPECT_TRUE(shared->routes("BlockMsg").empty());
    EXPECT_TRUE(shared->routes("BuildBlockBroadcastMsg").empty());
    EXPECT_TRUE(shared->routes("TxMsgReq").empty());
}

// Compressed payloads inflate to at most ten times their size; anything
// that does not inflate is dropped with a code of its own.
TEST_F(Dispatch, InflationLimitAndFailures) {
    dispatcher.net_registerCallback<PingReq>(calls.Handler<PingReq>("ping"));
    auto zlib_ratio_gap = [](size_t k) {
        const std::string raw = Ping(std::string(k, 'a')).SerializeAsString();
        return static_cast<long>(raw.size()) - 10 * static_cast<long>(Compress(raw).m_compress_data.size());
    };
    int exact = -1, one_more = -1;
    for (int k = 1; k < 3000 && (exact < 0 || one_more < 0); ++k) {
        if (exact < 0 && zlib_ratio_gap(k) == 0) exact = k;
        if (one_more < 0 && zlib_ratio_gap(k) == 1) one_more = k;
    }
    ASSERT_GT(exact, 0);
    ASSERT_GT(one_more, 0);

    auto compressed = [](const std::string& raw) {
        return Envelope("PingReq", "30", Compress(raw).m_compress_data, 1);
    };
    const std::string exact_raw = Ping(std::string(exact, 'a')).SerializeAsString();
    EXPECT_EQ(dispatcher.handle(Received(compressed(exact_raw))), 0);
    ASSERT_TRUE(calls.WaitFor(1));
    EXPECT_EQ(std::static_pointer_cast<PingReq>(calls.messages[0])->id(), std::string(exact, 'a'));

    std::string corrupt = Compress(exact_raw).m_compress_data;
    corrupt[corrupt.size() / 2] ^= 0x55;
    const struct { CommonMsg envelope; const char* what; } failing[] = {
        {compressed(Ping(std::string(one_more, 'a')).SerializeAsString()), "ten times plus one"},
        {Envelope("PingReq", "30", corrupt, 1), "corrupt stream"},
        {Envelope("PingReq", "30", "", 1), "compressed but empty"},
        {Envelope("PingReq", "30", exact_raw, 1), "plain bytes marked compressed"},
    };
    for (const auto& f : failing)
        EXPECT_EQ(dispatcher.handle(Received(f.envelope)), ProtobufDispatcher::kInflateFailed) << f.what;
    EXPECT_EQ(calls.Settled(), 1u);
}

TEST_F(Dispatch, UnregisteredConnectionMaySendOnlyRegistrationAndQueries) {
    std::vector<int32_t> registered_fds = {11};
    dispatcher.set_registration_check(
        [&](const msg_data& d) { return std::count(registered_fds.begin(), registered_fds.end(), d.fd) != 0; });
    dispatcher.net_registerCallback<PingReq>(calls.Handler<PingReq>("ping"));
    dispatcher.net_registerCallback<RegisterNodeReq>(calls.Handler<RegisterNodeReq>("register"));
    dispatcher.ca_registerCallback<GetHeightReq>(calls.Handler<GetHeightReq>("height"));
    dispatcher.ca_registerCallback<MultiSignTxReq>(calls.Handler<MultiSignTxReq>("multisign"));

    const int32_t stranger = 12;
    EXPECT_EQ(dispatcher.handle(Received(Ping("p"), 0, stranger)), ProtobufDispatcher::kUnregisteredConnection);
    EXPECT_EQ(dispatcher.handle(Received(RegisterNodeReq(), 0, stranger)), 0);
    EXPECT_EQ(dispatcher.handle(Received(GetHeightReq(), 0, stranger)), 0);
    EXPECT_EQ(dispatcher.handle(Received(MultiSignTxReq(), 0, stranger)), 0);
    ASSERT_TRUE(calls.WaitFor(3));
    EXPECT_EQ(calls.Settled(), 3u);
    std::sort(calls.names.begin(), calls.names.end());
    EXPECT_EQ(calls.names, (std::vector<std::string>{"height", "multisign", "register"}));

    EXPECT_EQ(dispatcher.handle(Received(Ping("p"), 0, 11)), 0);
    ASSERT_TRUE(calls.WaitFor(4));

    // With no check installed no connection counts as registered.
    ProtobufDispatcher fresh;
    fresh.net_registerCallback<PingReq>(calls.Handler<PingReq>("ping"));
    EXPECT_EQ(fresh.handle(Received(Ping("p"), 0, 11)), ProtobufDispatcher::kUnregisteredConnection);
    EXPECT_EQ(calls.Settled(), 4u);
}

TEST_F(Dispatch, IntakeOfTransactionsAndBlocksStopsAndResumes) {
    dispatcher.broadcast_registerCallback<BuildBlockBroadcastMsg>(calls.Handler<BuildBlockBroadcastMsg>("relay"));
    dispatcher.saveBlock_registerCallback<BuildBlockBroadcastMsg>(calls.Handler<BuildBlockBroadcastMsg>("save"));
    dispatcher.tx_registerCallback<TxMsgReq>(calls.Handler<TxMsgReq>("tx"));
    dispatcher.block_registerCallback<BlockMsg>(calls.Handler<BlockMsg>("block"));
    dispatcher.block_registerCallback<BuildBlockBroadcastMsgAck>(calls.Handler<BuildBlockBroadcastMsgAck>("ack"));
    dispatcher.net_registerCallback<PingReq>(calls.Handler<PingReq>("ping"));
    auto all = [&] {
        return std::vector<int>{dispatcher.handle(Received(BuildBlockBroadcastMsg())),
                                dispatcher.handle(Received(TxMsgReq())), dispatcher.handle(Received(BlockMsg())),
                                dispatcher.handle(Received(BuildBlockBroadcastMsgAck()))};
    };

    for (int round = 0; round < 2; ++round) {  // repeated calls change nothing more
        dispatcher.CUnRegisterStopTxForSync();
        dispatcher.CUnRegisterStopTxForSync();
        EXPECT_EQ(all(), (std::vector<int>{-7, -7, -7, -7}));
        EXPECT_TRUE(dispatcher.names(Pool::saveBlock).empty());
        EXPECT_TRUE(dispatcher.names(Pool::block).empty());
        EXPECT_EQ(dispatcher.handle(Received(Ping("p"))), 0);  // the rest still runs

        dispatcher.CRegisterStopTxForSync();
        dispatcher.CRegisterStopTxForSync();
        EXPECT_EQ(all(), (std::vector<int>{0, 0, 0, 0}));
        EXPECT_EQ(dispatcher.names(Pool::block), (std::vector<std::string>{"BlockMsg", "BuildBlockBroadcastMsgAck"}));
    }
    // Each resumed round: save and relay, tx, block, ack, plus the ping.
    ASSERT_TRUE(calls.WaitFor(12));
    EXPECT_EQ(calls.Settled(), 12u);
}

TEST_F(Dispatch, UnregisteredConnectionInflatesOneMebibyteAtMost) {
    dispatcher.set_registration_check([](const msg_data& d) { return d.fd == 11; });
    // A type allowed before registration whose own cap lies above 1 MiB.
    dispatcher.ca_registerCallback<MultiSignTxReq>(calls.Handler<MultiSignTxReq>("multisign"));
    // Letters that zlib packs about twice, well inside the ten-times rule.
    auto letters = [](size_t n) {
        std::string s(n, 'a');
        uint32_t x = 12345;
        for (char& c : s) c = static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
        return s;
    };
    MultiSignTxReq big;
    big.set_txraw(letters(ProtobufDispatcher::kMaxInflatedUnregistered + 1000));
    const int32_t stranger = 12;
    EXPECT_EQ(dispatcher.handle(Received(big, 1, stranger)), ProtobufDispatcher::kInflateFailed);
    EXPECT_EQ(dispatcher.handle(Received(big, 1, 11)), 0);
    big.set_txraw(letters(ProtobufDispatcher::kMaxInflatedUnregistered - 1000));
    EXPECT_EQ(dispatcher.handle(Received(big, 1, stranger)), 0);
    ASSERT_TRUE(calls.WaitFor(2));
    EXPECT_EQ(calls.Settled(), 2u);
}

TEST_F(Dispatch, EachTypeHasASizeCapBeforeItIsInflatedOrParsed) {
    dispatcher.ca_registerCallback<GetSDKReq>(calls.Handler<GetSDKReq>("sdk"));
    dispatcher.tx_registerCallback<TxMsgReq>(calls.Handler<TxMsgReq>("tx"));
    dispatcher.block_registerCallback<BlockMsg>(calls.Handler<BlockMsg>("block"));
    dispatcher.syncBlock_registerCallback<SyncGetBlockAck>(calls.Handler<SyncGetBlockAck>("blocks"));
    // A message of `type` whose payload is exactly `size` bytes: one bytes
    // or text field of random letters (zlib halves them, inside the
    // ten-times rule).
    auto sized = [](const std::string& type, uint64_t size) {
        std::string filler(size, 'a');
        uint32_t x = 777;
        for (char& c : filler) c = static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
        const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
        std::unique_ptr<google::protobuf::Message> m(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
        // Every type here has a text field numbered 1.
        m->GetReflection()->SetString(m.get(), d->FindFieldByNumber(1), filler);
        const size_t overhead = m->ByteSizeLong() - size;
        m->GetReflection()->SetString(m.get(), d->FindFieldByNumber(1), filler.substr(0, size - overhead));
        return m->SerializeAsString();
    };
    const struct {
        const char* type;
        uint64_t cap;
    } cases[] = {
        {"GetSDKReq", 64 * 1024},
        {"TxMsgReq", 1024 * 1024 + 64 * 1024},
        {"BlockMsg", 4 * 1024 * 1024},
        {"SyncGetBlockAck", ProtobufDispatcher::kMaxInflatedSize},
    };
    size_t queued = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(ProtobufDispatcher::size_cap(c.type), c.cap) << c.type;
        if (c.cap > 8 * 1024 * 1024) continue;  // the frame limit's business
        const std::string at = sized(c.type, c.cap), over = sized(c.type, c.cap + 1);
        ASSERT_EQ(at.size(), c.cap);
        ASSERT_EQ(over.size(), c.cap + 1);
        EXPECT_EQ(dispatcher.handle(Received(Envelope(c.type, "30", at))), 0) << c.type;
        EXPECT_EQ(dispatcher.handle(Received(Envelope(c.type, "30", Compress(at).m_compress_data, 1))), 0) << c.type;
        EXPECT_EQ(dispatcher.handle(Received(Envelope(c.type, "30", over))), ProtobufDispatcher::kTooLarge) << c.type;
        EXPECT_EQ(dispatcher.handle(Received(Envelope(c.type, "30", Compress(over).m_compress_data, 1))),
                  ProtobufDispatcher::kInflateFailed)
            << c.type;
        queued += 2;
    }
    ASSERT_TRUE(calls.WaitFor(queued));
    EXPECT_EQ(calls.Settled(), queued);
}

TEST_F(Dispatch, AMessageIsChargedWhatItHoldsOnceParsedBeforeItIsParsed) {
    dispatcher.syncBlock_registerCallback<SyncGetBlockAck>(calls.Handler<SyncGetBlockAck>("blocks"));
    // Either bound refuses alone: the connection's share, or what one frame
    // may hold while the connection has room for far more.
    IntakeBudget::Limits by_connection, by_frame;
    by_connection.registered_connection = 24 * 1024 * 1024;
    by_frame.frame_handled = 24 * 1024 * 1024;
    ASSERT_GT(by_frame.registered_connection, 96u * 1024 * 1024);
    // Two megabytes either way: one block of bytes, or a million empty
    // entries that parse into a million strings.
    SyncGetBlockAck one;
    one.add_blocks(std::string(2000000, 'b'));
    std::string empty_entries;
    for (int i = 0; i < 1000000; ++i) empty_entries += std::string("\x12\x00", 2);
    const struct {
        const char* what;
        std::string payload;
        int code;
    } cases[] = {
        {"one block", one.SerializeAsString(), 0},
        {"a million empty entries", empty_entries, ProtobufDispatcher::kOverBudget},
    };
    for (const auto& limits : {by_connection, by_frame}) {
        IntakeBudget budget(limits);
        for (const auto& c : cases) {
            msg_data d = Received(Envelope("SyncGetBlockAck", "30", c.payload));
            const uint64_t key = (uint64_t{d.port} << 32) | d.ip;
            d.intake = budget.take(key, true, 2 * d.frame.data.size());
            ASSERT_TRUE(d.intake) << c.what;
            EXPECT_EQ(dispatcher.handle(d), c.code) << c.what << ", connection share " << limits.registered_connection;
            d.intake.reset();
            ASSERT_TRUE(calls.WaitFor(1));
            EXPECT_EQ(calls.Settled(), 1u);
        }
        // The handler's record holds the charge while it lives, and only that.
        EXPECT_GT(budget.held_total(), 0u);
        {
            std::lock_guard<std::mutex> lock(calls.m);
            calls.records.clear();
            calls.names.clear();
        }
        EXPECT_EQ(budget.held_total(), 0u);
    }
}

TEST_F(Dispatch, ABulkAnswerOfTheLargestSizeIsParsedWithinWhatOneFrameMayHold) {
    dispatcher.syncBlock_registerCallback<SyncGetBlockAck>(calls.Handler<SyncGetBlockAck>("blocks"));
    IntakeBudget budget;
    // Blocks of the largest size, as many as the largest payload carries,
    // sent plain and compressed (bytes that compress as little as signed
    // data does).
    SyncGetBlockAck bulk;
    uint64_t seed = 88172645463325252ull;
    while (bulk.ByteSizeLong() + 1000010 <= kMaxPayloadBytes) {
        std::string block(1000000, '\0');
        for (char& c : block) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            c = static_cast<char>(seed);
        }
        bulk.add_blocks(std::move(block));
    }
    ASSERT_GE(bulk.blocks_size(), 33);
    const std::string payload = bulk.SerializeAsString();
    for (int compress : {0, 1}) {
        const std::string data = compress ? Compress(payload).m_compress_data : payload;
        msg_data d = Received(Envelope("SyncGetBlockAck", "30", data, compress));
        const uint64_t key = (uint64_t{d.port} << 32) | d.ip;
        d.intake = budget.take(key, true, 2 * d.frame.data.size() + 512);
        ASSERT_TRUE(d.intake) << compress;
        EXPECT_EQ(dispatcher.handle(d), 0) << compress;
        d.intake.reset();
        ASSERT_TRUE(calls.WaitFor(1));
        // Each answer alone: the handler lets the first go before the next.
        std::lock_guard<std::mutex> lock(calls.m);
        calls.records.clear();
        calls.messages.clear();
        calls.names.clear();
    }
}

TEST_F(Dispatch, NodeListsAreCappedAtTheEntriesANodeReadsBeforeTheyAreParsed) {
    dispatcher.net_registerCallback<SyncNodeAck>(calls.Handler<SyncNodeAck>("list"));
    dispatcher.net_registerCallback<RegisterNodeAck>(calls.Handler<RegisterNodeAck>("registration"));
    // Entries of the largest size, their texts random letters as ids, keys
    // and signatures are (nodes send lists compressed).
    uint32_t x = 777;
    auto entry = [&] {
        NodeInfo n = UnregisterNode::LargestEntry();
        for (std::string* text : {n.mutable_sign(), n.mutable_identity(), n.mutable_base58addr(),
                                  n.mutable_public_base58addr(), n.mutable_name(), n.mutable_logo(),
                                  n.mutable_version()})
            for (char& c : *text) c = static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
        return n;
    };
    ASSERT_TRUE(UnregisterNode::Listable(entry()));
    auto list = [&](size_t entries) {
        SyncNodeAck ack;
        ack.set_ids(std::string(35, 'i'));
        ack.set_msg_id(std::string(64, 'f'));
        for (size_t i = 0; i < entries; ++i) *ack.add_nodes() = entry();
        return ack.SerializeAsString();
    };
    RegisterNodeAck registration;
    registration.set_msg_id(std::string(64, 'f'));
    for (size_t i = 0; i <= UnregisterNode::kMaxNodesPerAnswer; ++i) *registration.add_nodes() = entry();
    // Empty entries of two bytes each, well under the byte cap: parsed,
    // each would be an object of its own.
    std::string empty_entries;
    for (int i = 0; i < 100000; ++i) empty_entries += std::string("\x0a\x00", 2);
    const size_t most = UnregisterNode::kMaxNodesPerAnswer;
    const struct {
        const char* what;
        const char* type;
        std::string payload;
        int code;
    } cases[] = {
        {"the largest honest list", "SyncNodeAck", list(most), 0},
        {"the largest honest registration answer", "RegisterNodeAck", registration.SerializeAsString(), 0},
        {"a list past the byte cap", "SyncNodeAck", list(most + 2), ProtobufDispatcher::kTooLarge},
        {"a list of empty entries", "SyncNodeAck", empty_entries, ProtobufDispatcher::kTooLarge},
        {"a registration answer of empty entries", "RegisterNodeAck", empty_entries, ProtobufDispatcher::kTooLarge},
    };
    size_t queued = 0;
    for (const auto& c : cases) {
        EXPECT_LE(ProtobufDispatcher::size_cap(c.type), UnregisterNode::kMaxNodeListBytes);
        // Compressed, what is refused here fails the inflation bound first.
        for (int compress : c.code == 0 ? std::vector<int>{0, 1} : std::vector<int>{0}) {
            const std::string data = compress ? Compress(c.payload).m_compress_data : c.payload;
            EXPECT_EQ(dispatcher.handle(Received(Envelope(c.type, "30", data, compress))), c.code)
                << c.what << (compress ? ", compressed" : "");
            queued += c.code == 0;
        }
    }
    ASSERT_TRUE(calls.WaitFor(queued));
    EXPECT_EQ(calls.Settled(), queued);
}

TEST_F(Dispatch, FrameOverItsConnectionsBudgetIsDroppedAndGivenBack) {
    dispatcher.net_registerCallback<PingReq>(calls.Handler<PingReq>("ping"));
    IntakeBudget::Limits limits;
    limits.registered_connection = 3000;
    IntakeBudget budget(limits);
    msg_data d = Received(Ping(std::string(600, 'p')));
    const uint64_t key = (uint64_t{d.port} << 32) | d.ip;
    d.intake = budget.take(key, true, 2000);
    ASSERT_TRUE(d.intake);
    // The handler's copy of the record and the message pass the 3000 bytes.
    EXPECT_EQ(dispatcher.handle(d), ProtobufDispatcher::kOverBudget);
    d.intake.reset();
    EXPECT_EQ(budget.held(key), 0u);
    EXPECT_EQ(calls.Settled(), 0u);
}

TEST_F(Dispatch, WhatAHandlerChargesToItsRecordOutlastsTheDispatchersGiveBack) {
    // A handler that holds a copy while it works charges it to the frame's
    // record at once, possibly before the dispatcher has given back the
    // received bytes; that give-back must not take the copy's bytes with it.
    constexpr uint64_t kCopy = 100000;
    std::mutex m;
    std::vector<IntakeBudget::Hold> charges;
    dispatcher.net_registerCallback<PingReq>([&](const std::shared_ptr<PingReq>&, const msg_data& data) {
        EXPECT_TRUE(data.intake && data.intake->grow(kCopy));
        std::lock_guard<std::mutex> lock(m);
        charges.push_back(data.intake);
        return 0;
    });
    IntakeBudget budget;
    // Whichever runs first, the handler or the give-back, in many rounds.
    for (int round = 0; round < 200; ++round) {
        msg_data d = Received(Ping(std::string(600, 'p')));
        const uint64_t key = (uint64_t{d.port} << 32) | d.ip;
        d.intake = budget.take(key, true, 2000);
        ASSERT_TRUE(d.intake);
        ASSERT_EQ(dispatcher.handle(d), 0);
    }
    calls.Settled();
    zavtest::WaitUntil([&] { std::lock_guard<std::mutex> lock(m); return charges.size() == 200; }, 1ms);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(charges.size(), 200u);
    for (const auto& charge : charges) {
        ASSERT_GT(charge->bytes(), kCopy);
        charge->shrink(kCopy);
        EXPECT_GT(charge->bytes(), 0u);
    }
    charges.clear();
    EXPECT_EQ(budget.held_total(), 0u);
}

TEST(DispatchReport, IdlePoolsGiveTwentyFourZeroLines) {
    ProtobufDispatcher dispatcher;
    std::ostringstream oss;
    oss << "before\n";
    dispatcher.task_info(oss);
    std::string want = "before\n";
    for (const char* pool : {"ca", "net", "broadcast", "tx", "syncBlock", "saveBlock", "block", "work"}) {
        want += std::string(pool) + "_active_task:0\n";
        want += std::string(pool) + "_pending_task:0\n";
        want += "==================================\n";
    }
    EXPECT_EQ(oss.str(), want);
}

TEST(EnvelopeScanTest, ReadsEveryFieldInPlaceAsTheParserWould) {
    CommonMsg e = Envelope("PingReq", "30", std::string("\0payload\xFF", 9), -3);
    e.set_encrypt(7);
    e.set_pub("p");
    e.set_sign("s");
    e.set_key("k");
    const std::string bytes = e.SerializeAsString();
    EnvelopeView v;
    ASSERT_EQ(ScanEnvelope(bytes, 9, v), EnvelopeScan::ok);
    EXPECT_EQ(v.version, "30");
    EXPECT_EQ(v.type, "PingReq");
    EXPECT_EQ(v.data, e.data());
    EXPECT_EQ(v.compress, -3);  // ten bytes on the wire
    EXPECT_EQ(v.encrypt, 7);
    EXPECT_EQ(v.pub, "p");
    EXPECT_EQ(v.sign, "s");
    EXPECT_EQ(v.key, "k");
    // The views point into the bytes: nothing was copied.
    EXPECT_GE(v.data.data(), bytes.data());
    EXPECT_LT(v.data.data(), bytes.data() + bytes.size());
    EXPECT_EQ(ScanEnvelope(bytes, 8, v), EnvelopeScan::too_large);
    EXPECT_EQ(ScanEnvelope("", 0, v), EnvelopeScan::ok);
}

TEST_F(Dispatch, PaddedRepeatedOrOversizedEnvelopesAreRefusedBeforeAnythingIsBuilt) {
    dispatcher.net_registerCallback<PingReq>(calls.Handler<PingReq>("ping"));
    const std::string good = Envelope("PingReq", "30", Ping("x").SerializeAsString()).SerializeAsString();
    std::string padded = good;
    for (int i = 0; i < 100000; ++i) padded += std::string("\x4A\x00", 2);  // field 9, empty
    // A length field that claims one byte more than any type may carry,
    // with nothing behind it.
    std::string oversized = Envelope("PingReq", "30", "").SerializeAsString() + "\x2A";
    for (uint64_t n = ProtobufDispatcher::kMaxInflatedSize + 1; n != 0; n >>= 7)
        oversized += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    const struct {
        const char* what;
        std::string bytes;
        EnvelopeScan scan;
        int code;
    } cases[] = {
        {"unknown fields", padded, EnvelopeScan::unknown_field, -1},
        {"one unknown varint", good + std::string("\x48\x01", 2), EnvelopeScan::unknown_field, -1},
        {"type twice", good + "\x12\x07PingReq", EnvelopeScan::repeated, -1},
        {"version twice", good + "\x0A\x02" "30", EnvelopeScan::repeated, -1},
        {"data twice", good + std::string("\x2A\x00", 2), EnvelopeScan::repeated, -1},
        {"type as varint", std::string("\x10\x01", 2), EnvelopeScan::malformed, -1},
        {"compress as bytes", std::string("\x22\x00", 2), EnvelopeScan::malformed, -1},
        {"field zero", std::string("\x02\x00", 2), EnvelopeScan::malformed, -1},
        {"truncated", good.substr(0, good.size() - 1), EnvelopeScan::malformed, -1},
        {"type no UTF-8", "\x0A\x02" "30\x12\x02\xC3\x28", EnvelopeScan::malformed, -1},
        {"payload above every cap", oversized, EnvelopeScan::too_large, ProtobufDispatcher::kTooLarge},
    };
    size_t keys = 0;
    {
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        keys = global::reqCntMap.size();
    }
    const auto before = Counter("PingReq");
    for (const auto& c : cases) {
        EnvelopeView v;
        EXPECT_EQ(ScanEnvelope(c.bytes, ProtobufDispatcher::kMaxInflatedSize, v), c.scan) << c.what;
        msg_data d;
        d.frame.data = c.bytes;
        EXPECT_EQ(dispatcher.handle(d), c.code) << c.what;
    }
    // None of them was counted, nor handed to a handler; the genuine one is.
    EXPECT_EQ(Counter("PingReq").first, before.first);
    {
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        EXPECT_EQ(global::reqCntMap.size(), keys);
    }
    EXPECT_EQ(calls.Settled(), 0u);
    msg_data d;
    d.frame.data = good;
    EXPECT_EQ(dispatcher.handle(d), 0);
    EXPECT_TRUE(calls.WaitFor(1));
}

TEST(FrameLimits, TheLargestFrameCarriesTheLargestPayloadOfAnyType) {
    // Every type's cap fits in a frame, and the bulk sync answers are the
    // largest.
    for (const char* type : {"SyncGetBlockAck", "BroadcastMsgReq", "TestNetAck", "BlockMsg", "RegisterNodeAck"})
        EXPECT_LE(ProtobufDispatcher::size_cap(type) + kMaxEnvelopeExtraBytes + 12, uint64_t{kMaxFrameLength})
            << type;
    EXPECT_EQ(ProtobufDispatcher::size_cap("SyncGetBlockAck"), kMaxPayloadBytes);
    EXPECT_LT(uint64_t{kMaxFrameLength}, 34u << 20);
}
