#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "common/magic_singleton.h"
#include "net/socket_buf.h"
#include "net_test_util.h"

using nettest::DrainWork;
using nettest::U32;
using nettest::WireFrame;

namespace {

const uint32_t kIp = inet_addr("10.1.2.3");
const uint16_t kPort = 5123;
const uint64_t kKey = net_data::pack_port_and_ip(kPort, kIp);

// A socket buffer as the table makes it, of a registered peer's connection
// (an unregistered one is refused at an impossible length instead of
// resynchronised; see IntakeLimits).
std::shared_ptr<SocketBuf> MakeBuf(BufferCrol& table, int32_t fd = 9) {
    EXPECT_TRUE(table.add_buffer(kIp, kPort, fd));
    EXPECT_TRUE(table.set_authenticated_id(kKey, "peer"));
    return table.get_socket_buf(kIp, kPort);
}

bool Feed(SocketBuf& buf, const std::string& bytes) { return buf.add_data_to_read_buf(bytes.data(), bytes.size()); }

std::string Envelope(const std::string& type) {
    CommonMsg e;
    e.set_version(global::kNetVersion);
    e.set_type(type);
    e.set_data("x");
    return e.SerializeAsString();
}

}  // namespace

TEST(ConnectionKey, PacksAndSplitsPortAndAddress) {
    const uint64_t key = net_data::pack_port_and_ip(41516, "127.0.0.1");
    EXPECT_EQ(key >> 32, 41516u);
    const uint32_t low = static_cast<uint32_t>(key);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&low);
    EXPECT_EQ((std::vector<int>{bytes[0], bytes[1], bytes[2], bytes[3]}), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(key, net_data::pack_port_and_ip(uint16_t{41516}, inet_addr("127.0.0.1")));

    EXPECT_EQ(net_data::apack_port_and_ip_to_int(key), std::make_pair(uint16_t{41516}, inet_addr("127.0.0.1")));
    EXPECT_EQ(net_data::apack_port_and_ip_to_str(key), std::make_pair(41516, std::string("127.0.0.1")));
    EXPECT_EQ(net_data::apack_port_and_ip_to_str(kKey), std::make_pair(5123, std::string("10.1.2.3")));
}

TEST(Reassembly, FrameFedByteByByteIsQueuedOnceWithItsConnection) {
    BufferCrol table;
    auto buf = MakeBuf(table, 17);
    const std::string frame = WireFrame("hello frame", 6);
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        ASSERT_TRUE(Feed(*buf, frame.substr(i, 1))) << i;
        ASSERT_TRUE(global::queue_work.IsEmpty()) << i;
    }
    EXPECT_TRUE(Feed(*buf, frame.substr(frame.size() - 1)));
    auto records = DrainWork();
    ASSERT_EQ(records.size(), 1u);
    const msg_data& r = records[0];
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.fd, 17);
    EXPECT_EQ(r.ip, kIp);
    EXPECT_EQ(r.port, kPort);
    EXPECT_EQ(r.packet, frame.substr(4));
    EXPECT_EQ(r.frame.data, "hello frame");
    EXPECT_EQ(r.frame.flag, 0u);  // no envelope: the lowest priority, whatever the mark
    EXPECT_TRUE(buf->cache.empty());
}

// The work queue serves by priority: a sender's mark may lower its frame,
// never raise it above what the frame's type is worth here.
TEST(Reassembly, FramesAreQueuedNoHigherThanTheirTypesPriority) {
    const auto envelope = Envelope;
    struct Case {
        const char* what;
        std::string body;
        uint32_t flag, want;
    };
    const Case cases[] = {
        {"query marked urgent", envelope("GetHeightReq"), 15, 14},
        {"relay marked urgent", envelope("BroadcastMsgReq"), 15, 0},
        {"test traffic marked urgent", envelope("TestNetReq"), 15, 0},
        {"control at its own", envelope("PingReq"), 15, 15},
        {"lowered by its sender", envelope("TxMsgReq"), 3, 3},
        {"type nobody defines", envelope("NoSuchTypeReq"), 15, 0},
        {"no envelope", "hello frame", 15, 0},
        {"higher bits kept", envelope("GetHeightReq"), 0x70F, 0x70E},
    };
    BufferCrol table;
    auto buf = MakeBuf(table);
    for (const Case& c : cases) {
        ASSERT_TRUE(Feed(*buf, WireFrame(c.body, c.flag))) << c.what;
        auto records = DrainWork();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].frame.flag, c.want) << c.what;
    }
}

// So a flood marked urgent takes turns with another address's query instead
// of being served before it, whether its type is worth less than its mark or
// is one of the node's own urgent ones.
TEST(Reassembly, AFloodMarkedUrgentDoesNotJumpAnotherAddressesTurn) {
    // Flood type (marked 15) and the other address's frame (at its own
    // type's priority, a block broadcast's being the lowest).
    const std::pair<const char*, std::pair<const char*, uint32_t>> cases[] = {
        {"GetHeightReq", {"GetHeightReq", 14}},
        {"RegisterNodeReq", {"GetHeightReq", 14}},
        {"GetHeightReq", {"BuildBlockBroadcastMsg", 0}},
    };
    for (const auto& [floodType, other_frame] : cases) {
        BufferCrol table;
        auto flooder = MakeBuf(table);
        const uint32_t other = inet_addr("10.1.2.4");
        ASSERT_TRUE(table.add_buffer(other, kPort, 10));
        auto client = table.get_socket_buf(other, kPort);
        std::string flood;
        for (int i = 0; i < 20; ++i) flood += WireFrame(Envelope(floodType), 15);
        ASSERT_TRUE(Feed(*flooder, flood));
        ASSERT_TRUE(Feed(*client, WireFrame(Envelope(other_frame.first), other_frame.second)));
        auto records = DrainWork();
        ASSERT_EQ(records.size(), 21u) << floodType;
        EXPECT_EQ(records[0].ip, kIp) << floodType;
        EXPECT_EQ(records[1].ip, other) << floodType;
    }
}

TEST(Reassembly, CompleteFramesQueuedInOrderAndTailKept) {
    BufferCrol table;
    auto buf = MakeBuf(table);
    const std::string third = WireFrame("third");
    EXPECT_TRUE(Feed(*buf, WireFrame("first") + WireFrame("second") + third.substr(0, 5)));
    auto records = DrainWork();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].frame.data, "first");
    EXPECT_EQ(records[1].frame.data, "second");
    EXPECT_EQ(buf->cache, third.substr(0, 5));

    EXPECT_TRUE(Feed(*buf, third.substr(5)));
    records = DrainWork();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].frame.data, "third");
}

TEST(Reassembly, BadFrameIsDroppedAndGoodFrameBehindItQueued) {
    BufferCrol table;
    auto buf = MakeBuf(table);
    std::string bad = WireFrame("payload to damage");
    bad[6] ^= 0x01;
    const std::string tail = WireFrame("partial");

    EXPECT_FALSE(Feed(*buf, bad + WireFrame("good") + tail.substr(0, 7)));
    auto records = DrainWork();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].frame.data, "good");
    EXPECT_EQ(buf->cache, tail.substr(0, 7));

    // Alone, the damaged frame leaves the cache right after its end marker.
    auto lone = std::make_shared<SocketBuf>();
    EXPECT_FALSE(Feed(*lone, bad + "xyz"));
    EXPECT_TRUE(DrainWork().empty());
    EXPECT_EQ(lone->cache, "xyz");
}

// An impossible length (too long, or too short to hold the trailer) drops
// bytes up to the next end marker; what follows is parsed at once.
TEST(Reassembly, ImpossibleLengthResynchronisesAfterNextEndMarker) {
    const struct { uint32_t len; bool result; } cases[] = {{200000000, true}, {5, false}, {11, false}};
    for (const auto& c : cases) {
        BufferCrol table;
        auto buf = MakeBuf(table);
        const std::string junk = U32(c.len) + std::string(11, 'j') + U32(net_pack::kEndFlag);
        EXPECT_EQ(Feed(*buf, junk + WireFrame("after")), c.result) << c.len;
        auto records = DrainWork();
        ASSERT_EQ(records.size(), 1u) << c.len;
        EXPECT_EQ(records[0].frame.data, "after");
        EXPECT_TRUE(buf->cache.empty());

        // Without any end marker the cache is emptied.
        EXPECT_EQ(Feed(*buf, U32(c.len) + std::string(20, 'j')), c.result) << c.len;
        EXPECT_TRUE(buf->cache.empty()) << c.len;
        EXPECT_TRUE(DrainWork().empty());
    }
}

TEST(Reassembly, EndMarkerOfGoodFrameIsNotChecked) {
    BufferCrol table;
    auto buf = MakeBuf(table);
    EXPECT_TRUE(Feed(*buf, WireFrame("odd end", 1, 0xDEADBEEF)));
    auto records = DrainWork();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].frame.end_flag, 0xDEADBEEFu);
}

TEST(Reassembly, RandomCutsAndGarbageNeverQueueABadFrame) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
        auto random_bytes = [&](size_t n) {
            std::string s(n, '\0');
            for (char& ch : s) ch = static_cast<char>(pick(0, 255));
            return s;
        };

        // Good frames only, cut anywhere: all arrive.
        std::string clean;
        std::vector<std::string> payloads;
        for (int i = 0; i < 30; ++i) {
            payloads.push_back(random_bytes(pick(0, 300)));
            clean += WireFrame(payloads.back(), pick(0, 15));
        }
        // Garbage mixed in: damaged frames, random words and lengths.
        std::string dirty;
        for (int i = 0; i < 60; ++i) {
            switch (pick(0, 4)) {
                case 0: dirty += WireFrame(random_bytes(pick(0, 200))); break;
                case 1: {
                    std::string f = WireFrame(random_bytes(pick(1, 200)));
                    f[pick(0, static_cast<uint32_t>(f.size() - 1))] ^= static_cast<char>(pick(1, 255));
                    dirty += f;
                    break;
                }
                case 2: dirty += random_bytes(pick(1, 64)); break;
                case 3: dirty += U32(pick(0, 0xFFFFFFFF)); break;
                default: dirty += U32(net_pack::kEndFlag); break;
            }
        }

        for (const std::string* stream : {&clean, &dirty}) {
            SocketBuf buf;
            std::vector<msg_data> got;
            for (size_t at = 0; at < stream->size();) {
                size_t n = std::min<size_t>(pick(1, 97), stream->size() - at);
                buf.add_data_to_read_buf(stream->data() + at, n);
                at += n;
                for (auto& r : DrainWork()) got.push_back(std::move(r));
            }
            for (const auto& r : got) {
                ASSERT_EQ(Util::adler32(r.frame.data), r.frame.checksum) << "seed " << seed;
                ASSERT_EQ(r.packet.size() + 4, r.frame.data.size() + 16) << "seed " << seed;
            }
            if (stream == &clean) {
                // The work queue hands records out by priority, so compare
                // what arrived, not the order.
                std::vector<std::string> arrived;
                for (const auto& r : got) arrived.push_back(r.frame.data);
                std::vector<std::string> sent = payloads;
                std::sort(arrived.begin(), arrived.end());
                std::sort(sent.begin(), sent.end());
                EXPECT_EQ(arrived, sent) << "seed " << seed;
                EXPECT_TRUE(buf.cache.empty());
            }
        }
    }
}

TEST(BufferTable, AddFindAndDelete) {
    BufferCrol table;
    EXPECT_FALSE(table.add_buffer(uint64_t{0}, 5));
    EXPECT_FALSE(table.add_buffer(kKey, 0));
    EXPECT_TRUE(table.add_buffer(kKey, 5));
    EXPECT_FALSE(table.add_buffer(kIp, kPort, 6));  // same key: the first buffer stays
    EXPECT_EQ(table.get_socket_buf(kIp, kPort)->fd, 5);
    EXPECT_TRUE(table.is_exists(kIp, kPort));
    EXPECT_EQ(table.get_socket_buf(kIp, kPort + 1), nullptr);

    // By descriptor: whatever the key.
    const uint64_t other = net_data::pack_port_and_ip(7000, "192.168.9.9");
    EXPECT_TRUE(table.add_buffer(other, 8));
    EXPECT_FALSE(table.delete_buffer(int32_t{99}));
    EXPECT_TRUE(table.delete_buffer(int32_t{8}));
    EXPECT_FALSE(table.is_exists(other));
    EXPECT_TRUE(table.is_exists(kKey));

    EXPECT_FALSE(table.delete_buffer(uint64_t{0}));
    EXPECT_TRUE(table.delete_buffer(kIp, kPort));
    EXPECT_FALSE(table.delete_buffer(kKey));
    EXPECT_FALSE(table.add_read_buffer_queue(kKey, "abcd", 4));
}

TEST(BufferTable, ConnectionsPerAddressAreCountedOnceAsTheyComeAndGo) {
    BufferCrol table;
    const uint32_t other = inet_addr("10.9.9.9");
    EXPECT_TRUE(table.add_buffer(kIp, kPort, 5));
    EXPECT_TRUE(table.add_buffer(kIp, kPort + 1, 6));
    EXPECT_TRUE(table.add_buffer(other, kPort, 7));
    EXPECT_FALSE(table.add_buffer(kIp, kPort, 8));  // a key held already adds nothing
    EXPECT_EQ(table.count_by_ip(kIp), 2u);
    EXPECT_EQ(table.count_by_ip(other), 1u);
    // A buffer still in use elsewhere (a frame of it waiting) counts no
    // more once it left the table, and deleting it again takes nothing.
    auto waiting = table.get_socket_buf(kIp, kPort);
    EXPECT_TRUE(table.delete_buffer(kIp, kPort));
    EXPECT_FALSE(table.delete_buffer(kIp, kPort));
    EXPECT_FALSE(table.delete_buffer(int32_t{5}));
    EXPECT_EQ(table.count_by_ip(kIp), 1u);
    EXPECT_TRUE(table.delete_buffer(int32_t{6}));
    EXPECT_EQ(table.count_by_ip(kIp), 0u);
    EXPECT_EQ(table.count_by_ip(other), 1u);
    EXPECT_TRUE(table.add_buffer(kIp, kPort, 5));
    EXPECT_EQ(table.count_by_ip(kIp), 1u);
}

TEST(BufferTable, FullTableGivesUpAConnectionOfTheAddressHoldingTheMost) {
    BufferCrol table;
    EXPECT_FALSE(table.longest_idle_unregistered());
    // A client with one connection, silent longest; a registered peer with
    // three; an address with three unregistered ones, opened later.
    ASSERT_TRUE(table.add_buffer(kIp, kPort, 5));
    const uint32_t peer = inet_addr("10.9.9.9");
    const uint32_t flood = inet_addr("10.7.7.7");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(table.add_buffer(peer, 6000 + i, 10 + i));
        ASSERT_TRUE(table.set_authenticated_id(net_data::pack_port_and_ip(6000 + i, peer), "peer" + std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // each opened after the one before
        ASSERT_TRUE(table.add_buffer(flood, 7000 + i, 20 + i));
    }
    // The flooding address gives up its oldest, then its next.
    for (int i = 0; i < 2; ++i) {
        const auto chosen = table.longest_idle_unregistered();
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->first, net_data::pack_port_and_ip(7000 + i, flood));
        EXPECT_EQ(chosen->second, 20 + i);
        ASSERT_TRUE(table.delete_buffer(chosen->second));
    }
    // One each: the one silent longest, the client's.
    const auto tie = table.longest_idle_unregistered();
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->second, 5);
}

TEST(BufferTable, SendCacheAppendsPopsAndRefusesPastItsCap) {
    nettest::LogCapture log;
    BufferLimits limits;
    limits.send_cache_cap = 100;
    BufferCrol table(limits);
    ASSERT_TRUE(table.add_buffer(kKey, 5));

    EXPECT_TRUE(table.is_cache_empty(kIp, kPort));
    EXPECT_TRUE(table.is_cache_empty(kIp, kPort + 1));  // unknown key: nothing to send
    EXPECT_FALSE(table.add_write_pack(kKey, ""));
    EXPECT_FALSE(table.add_write_pack(kKey + 1, "abc"));
    EXPECT_TRUE(table.add_write_pack(kKey, std::string(60, 'a')));
    EXPECT_FALSE(table.add_write_pack(kIp, kPort, std::string(41, 'b')));
    EXPECT_TRUE(table.is_exists(kKey));  // refused for overflow, not for a missing key
    EXPECT_TRUE(table.add_write_pack(kIp, kPort, std::string(40, 'c')));
    EXPECT_EQ(table.get_write_buffer_queue(kKey), std::string(60, 'a') + std::string(40, 'c'));
    EXPECT_FALSE(table.is_cache_empty(kIp, kPort));

    table.pop_n_write_buffer_queue(kKey, 70);
    EXPECT_EQ(table.get_write_buffer_queue(kKey), std::string(30, 'c'));
    table.pop_n_write_buffer_queue(kKey, 1000);
    EXPECT_TRUE(table.is_cache_empty(kIp, kPort));
    table.pop_n_write_buffer_queue(kKey + 1, 5);  // unknown key: logged, nothing changes
    EXPECT_EQ(table.get_write_buffer_queue(kKey + 1), "");

    // The default cap holds a frame of the largest length.
    EXPECT_GE(BufferLimits{}.send_cache_cap, uint64_t{kMaxFrameLength} + 4);

    // Before registration a lower cap holds.
    BufferLimits low;
    low.unregistered_send_cache_cap = 10;
    BufferCrol small(low);
    ASSERT_TRUE(small.add_buffer(kKey, 5));
    EXPECT_FALSE(small.add_write_pack(kKey, std::string(11, 'u')));
    ASSERT_TRUE(small.set_authenticated_id(kKey, "peer"));
    EXPECT_TRUE(small.add_write_pack(kKey, std::string(11, 'r')));

    const std::string text = log.Text();
    EXPECT_NE(text.find("add_write_buffer_queue error msg.size == 0"), std::string::npos);
    EXPECT_NE(text.find("no key port_and_ip is " + std::to_string(kKey + 1)), std::string::npos);
    EXPECT_NE(text.find(" port_and_ip is not exist in map, port_and_ip: " + std::to_string(kKey + 1)),
              std::string::npos);
}

TEST(BufferTable, ReportsPartialFramesOlderThanTheTimeOut) {
    BufferLimits limits;
    limits.partial_frame_timeout = std::chrono::hours(1);
    BufferCrol table(limits);
    const uint64_t whole = net_data::pack_port_and_ip(6000, "10.0.0.2");
    ASSERT_TRUE(table.add_buffer(kKey, 5));
    ASSERT_TRUE(table.add_buffer(whole, 6));

    const std::string frame = WireFrame("slow frame");
    ASSERT_TRUE(table.add_read_buffer_queue(kKey, frame.data(), 6));
    ASSERT_TRUE(table.add_read_buffer_queue(whole, frame.data(), static_cast<uint32_t>(frame.size())));
    DrainWork();

    const auto now = SocketBuf::Clock::now();
    EXPECT_TRUE(table.stale_partial_frames(now).empty());
    const auto later = now + std::chrono::hours(1) + std::chrono::seconds(1);
    EXPECT_EQ(table.stale_partial_frames(later), (std::vector<std::pair<uint64_t, int32_t>>{{kKey, 5}}));

    // Completing the frame clears the mark.
    ASSERT_TRUE(table.add_read_buffer_queue(kKey, frame.data() + 6, static_cast<uint32_t>(frame.size() - 6)));
    EXPECT_EQ(DrainWork().size(), 1u);
    EXPECT_TRUE(table.stale_partial_frames(later).empty());
}

namespace {

// Limits of a total that is all send part, and a table of two connections
// of two addresses: kKey (descriptor 5) and kOther (6).
const uint64_t kOther = net_data::pack_port_and_ip(6000, "10.0.0.2");
BufferLimits OnlyASendPart(uint64_t total) {
    BufferLimits limits;
    limits.intake.total = total;
    limits.intake.sending = total;
    limits.intake.send_reserve = 0;
    limits.intake.reserve = 0;
    limits.intake.parked = 0;
    return limits;
}
void AddTwo(BufferCrol& table) {
    ASSERT_TRUE(table.add_buffer(kKey, 5));
    ASSERT_TRUE(table.add_buffer(kOther, 6));
}

}  // namespace

TEST(BufferTable, ReportsPeersReadingTheirAnswersSlowerThanARealRateOnceSendCachesTakeHalfTheirPart) {
    BufferLimits limits = OnlyASendPart(260000);
    limits.unread_answer_grace = std::chrono::hours(1);
    limits.unread_answer_rate = 1000;  // bytes a second
    BufferCrol table(limits);
    const uint64_t reader = kOther;
    AddTwo(table);
    const auto now = SocketBuf::Clock::now();
    const std::chrono::seconds hour = std::chrono::hours(1), second = std::chrono::seconds(1);
    using Found = std::vector<std::pair<uint64_t, int32_t>>;

    // Under half the send part: a slow reader keeps its connection.
    ASSERT_TRUE(table.add_write_pack(kKey, std::string(100000, 'a')));
    EXPECT_TRUE(table.slow_readers(now + 2 * hour).empty());

    // Over half: each answer is due the grace after it was queued plus
    // what it and those before it take at the rate.
    ASSERT_TRUE(table.add_write_pack(reader, std::string(60000, 'b')));
    ASSERT_TRUE(table.add_write_pack(reader, std::string(40000, 'c')));
    ASSERT_GT(table.budget()->held_sending(), limits.intake.sending / 2);
    // The part full: an answer past it is dropped, its connection kept.
    bool slow = true;
    EXPECT_FALSE(table.add_write_pack(kKey, std::string(150000, 'd'), &slow));
    EXPECT_FALSE(slow);
    EXPECT_TRUE(table.slow_readers(now + hour + 59 * second).empty());
    EXPECT_EQ(table.slow_readers(now + hour + 61 * second), (Found{{reader, 6}}));
    EXPECT_EQ(table.slow_readers(now + hour + 101 * second), (Found{{kKey, 5}, {reader, 6}}));
    // The first answer read whole: the second is due at 100 s.
    table.pop_n_write_buffer_queue(reader, 60000);
    EXPECT_EQ(table.slow_readers(now + hour + 99 * second), Found{});
    EXPECT_EQ(table.slow_readers(now + hour + 101 * second), (Found{{kKey, 5}, {reader, 6}}));
    // A reader that keeps up owes nothing, however long it has been busy;
    // and with send caches under half their part again, the slow one
    // stays too.
    table.pop_n_write_buffer_queue(reader, 40000);
    EXPECT_EQ(table.slow_readers(now + 3 * hour), Found{});
}

TEST(BufferTable, ASendCacheIsChargedTheMemoryItTakesAndGivesItBack) {
    BufferLimits limits;
    limits.intake.address_sending = 1500000;
    BufferCrol table(limits);
    ASSERT_TRUE(table.add_buffer(kKey, 5));
    auto budget = table.budget();
    ASSERT_TRUE(table.add_write_pack(kKey, std::string(1000000, 'a')));
    const uint64_t one = budget->held(kKey);
    EXPECT_GE(one, 1000000u);
    // Written but for a little: the written front is memory still held.
    table.pop_n_write_buffer_queue(kKey, 400000);
    EXPECT_GE(budget->held(kKey), 1000000u);
    // Growing past the address's share drops the answer; the connection
    // stays (the slow-reader scan judges it).
    bool slow = true;
    EXPECT_FALSE(table.add_write_pack(kKey, std::string(1000000, 'b'), &slow));
    EXPECT_FALSE(slow);
    // All read: the room goes back.
    table.pop_n_write_buffer_queue(kKey, 600000);
    EXPECT_LT(budget->held(kKey), 100000u);
    // A small answer read whole leaves nothing charged to the answers'
    // part: drained caches kept room would fill the reserve for addresses
    // holding little with room no slow-reader rule gives back.
    ASSERT_TRUE(table.add_write_pack(kKey, std::string(60000, 'c')));
    table.pop_n_write_buffer_queue(kKey, 60000);
    EXPECT_LT(budget->held_sending(), 1000u);
    // Many small answers unread are charged what each takes to keep (its
    // string and the allocator's share), not only their bytes.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(table.add_write_pack(kKey, std::string(40, 'd')));
    EXPECT_GE(budget->held(kKey), 1000u * (40 + sizeof(std::string)));
    table.pop_n_write_buffer_queue(kKey, 1000 * 40);
    EXPECT_LT(budget->held_sending(), 1000u);
    ASSERT_TRUE(table.delete_buffer(kKey));
    EXPECT_EQ(budget->held_total(), 0u);
}

TEST(BufferTable, AReaderLeavingARemainderUnreadHoldsTheRemainderAndIsASlowReader) {
    // Send part 2,000,000 bytes; answers due an hour after they are queued
    // plus 1 ms a byte.
    BufferLimits limits = OnlyASendPart(2000000);
    limits.unread_answer_grace = std::chrono::hours(1);
    limits.unread_answer_rate = 1000;
    BufferCrol table(limits);
    AddTwo(table);
    auto budget = table.budget();

    // A large answer read but for its last 300 bytes: the charge is the
    // remainder, not the answer (nor room kept for it).
    ASSERT_TRUE(table.add_write_pack(kKey, std::string(1000000, 'a')));
    table.pop_n_write_buffer_queue(kKey, 1000000 - 300);
    EXPECT_EQ(table.get_write_buffer_queue(kKey), std::string(300, 'a'));
    EXPECT_LT(budget->held(kKey), 1000u);
    table.pop_n_write_buffer_queue(kKey, 300);
    EXPECT_EQ(budget->held_total(), 0u);

    // Another reader holds over half the send part, so slow readers count.
    ASSERT_TRUE(table.add_write_pack(kOther, std::string(1100000, 'o')));
    // Small answers, each read but for a remainder of 3 bytes as the next
    // comes: each answer's own due moves on, but the cache never drains.
    ASSERT_TRUE(table.add_write_pack(kKey, std::string(10, 'b')));
    const auto first = SocketBuf::Clock::now();
    table.pop_n_write_buffer_queue(kKey, 7);
    SocketBuf::Clock::time_point last;
    for (int i = 0; i < 5; ++i) {
        // Answers asked further apart than their bytes take at the rate
        // (60 bytes in all: 60 ms).
        const auto apart = SocketBuf::Clock::now() + std::chrono::milliseconds(20);
        while (SocketBuf::Clock::now() < apart) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        last = SocketBuf::Clock::now();
        ASSERT_TRUE(table.add_write_pack(kKey, std::string(10, 'c')));
        table.pop_n_write_buffer_queue(kKey, 10);
    }
    ASSERT_EQ(table.get_write_buffer_queue(kKey).size(), 3u);
    ASSERT_GT(last - first, std::chrono::milliseconds(61));
    // The newest answer is not due yet, but all queued since the cache
    // last drained is: the reader is slow.
    const auto slow = table.slow_readers(last + std::chrono::hours(1) + std::chrono::milliseconds(1));
    EXPECT_NE(std::find(slow.begin(), slow.end(), std::make_pair(kKey, int32_t{5})), slow.end());
}

TEST(BufferTable, SmallAnswersBehindOneOfTheLargestSizeStayWithinTheCap) {
    BufferLimits limits;
    limits.send_cache_cap = 1000000;
    limits.intake.address_sending = 1000000;
    BufferCrol table(limits);
    ASSERT_TRUE(table.add_buffer(kKey, 5));
    ASSERT_TRUE(table.set_authenticated_id(kKey, "peer"));
    ASSERT_TRUE(table.add_write_pack(kKey, std::string(990000, 'a')));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(table.add_write_pack(kKey, std::string(200, 'b'))) << i;
    EXPECT_LE(table.budget()->held(kKey), limits.send_cache_cap);
}

TEST(BufferTable, RegisteringWhileAnswersWaitKeepsThemCharged) {
    // Room for the two answers and what keeping each costs, no more.
    BufferCrol table(OnlyASendPart(60200));
    const uint64_t other = kOther;
    AddTwo(table);
    ASSERT_TRUE(table.add_write_pack(kKey, std::string(40000, 'a')));
    ASSERT_TRUE(table.add_write_pack(other, std::string(20000, 'b')));
    // The total is taken when the client registers and reads a byte: its
    // cache's memory moves to the registered kind whole, not to nothing.
    ASSERT_TRUE(table.set_authenticated_id(kKey, "peer"));
    table.pop_n_write_buffer_queue(kKey, 1);
    EXPECT_GE(table.budget()->held(kKey), 40000u);
    EXPECT_GE(table.budget()->held_total(), 60000u);
}

TEST(IntakeLimits, UnregisteredConnectionsHoldLittleAndBigAnnouncementsAreRefused) {
    BufferLimits limits;
    limits.intake.unregistered_frame = 1000;
    limits.intake.unregistered_connection = 3000;
    limits.intake.unregistered_address = 5000;
    BufferCrol table(limits);
    const uint64_t first = net_data::pack_port_and_ip(7001, kIp), second = net_data::pack_port_and_ip(7002, kIp),
                   other = net_data::pack_port_and_ip(7003, "10.9.9.9");
    for (uint64_t key : {first, second, other}) ASSERT_TRUE(table.add_buffer(key, 5));
    auto feed = [&](uint64_t key, const std::string& bytes) {
        table.add_read_buffer_queue(key, bytes.data(), static_cast<uint32_t>(bytes.size()));
    };
    // A record holds its frame twice plus its overhead: 1336 bytes here.
    const std::string frame = WireFrame(std::string(400, 'q'));
    std::vector<msg_data> held;
    auto take = [&] {
        auto got = DrainWork();
        for (auto& r : got) held.push_back(std::move(r));
        return got.size();
    };
    for (int i = 0; i < 3; ++i) feed(first, frame);
    EXPECT_EQ(take(), 2u);  // the third passes the connection's 3000 bytes
    for (int i = 0; i < 3; ++i) feed(second, frame);
    EXPECT_EQ(take(), 1u);  // the address's 5000 bytes
    for (int i = 0; i < 2; ++i) feed(other, frame);
    EXPECT_EQ(take(), 2u);  // another address has its own share
    EXPECT_EQ(table.budget()->held(first), 2672u);

    // Handled records give their bytes back.
    held.clear();
    EXPECT_EQ(table.budget()->held_total(), 0u);
    feed(second, frame);
    EXPECT_EQ(take(), 1u);

    // A partial frame counts too: past the connection's budget it goes.
    feed(first, frame + frame);
    EXPECT_EQ(take(), 2u);
    feed(first, WireFrame(std::string(900, 'z')).substr(0, 500));
    EXPECT_TRUE(table.is_refused(kIp, 7001));
    EXPECT_TRUE(table.get_socket_buf(kIp, 7001)->cache.empty());

    // Announcing a frame above the unregistered limit: refused at once.
    feed(other, U32(1000 + 13));
    EXPECT_TRUE(table.is_refused(inet_addr("10.9.9.9"), 7003));

    // Once registered, a connection may send large frames.
    held.clear();
    ASSERT_TRUE(table.set_authenticated_id(second, "P"));
    feed(second, WireFrame(std::string(5000, 'r')));
    EXPECT_EQ(take(), 1u);
    EXPECT_FALSE(table.is_refused(kIp, 7002));
    held.clear();
    DrainWork();
}

TEST(IntakeLimits, AFrameCompletedIsNoLongerCountedAsPartialOnceQueued) {
    // Room for one record of this frame (1836 bytes) and little more: the
    // bytes of the frame that arrived first must not count twice when its
    // last byte arrives.
    BufferLimits limits;
    limits.intake.unregistered_frame = 1000;
    limits.intake.unregistered_connection = 2200;
    BufferCrol table(limits);
    const uint64_t key = net_data::pack_port_and_ip(7101, kIp);
    ASSERT_TRUE(table.add_buffer(key, 5));
    const std::string frame = WireFrame(std::string(650, 'q'));
    ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data(), static_cast<uint32_t>(frame.size() - 1)));
    // A frame begun is charged at once for its record, its bytes as they
    // arrive included.
    EXPECT_EQ(table.budget()->held(key), 2 * (frame.size() - 4) + 512);
    ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data() + frame.size() - 1, 1));
    auto got = DrainWork();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(table.budget()->held(key), 2 * (frame.size() - 4) + 512);
    got.clear();
    EXPECT_EQ(table.budget()->held(key), 0u);
}

TEST(IntakeLimits, TheTotalIsHardAndItsLastPartGoesToAddressesHoldingLittle) {
    IntakeBudget::Limits limits;
    limits.total = 11000;
    limits.sending = 1000;
    limits.reserve = 1000;
    limits.small_address = 300;
    limits.registered_connection = 10000;
    limits.parked = 0;
    IntakeBudget budget(limits);
    const uint64_t flooder = net_data::pack_port_and_ip(1, "10.0.0.1"),
                   client = net_data::pack_port_and_ip(2, "10.0.0.2"),
                   other = net_data::pack_port_and_ip(3, "10.0.0.3");
    auto a = budget.take(flooder, true, 8000);
    auto a2 = budget.take(flooder, true, 1000);
    ASSERT_TRUE(a && a2);
    // Past the open part: no share lets the sum grow for a large holder.
    EXPECT_FALSE(budget.take(flooder, true, 100));
    EXPECT_FALSE(budget.take(other, true, 400));
    // An address holding little gets the reserve, up to its small share.
    auto c = budget.take(client, false, 200);
    EXPECT_TRUE(c);
    EXPECT_FALSE(budget.take(client, false, 200));
    // Unread answers count in the total, in a part of their own.
    auto sending = budget.sending_slot(other);
    EXPECT_EQ(sending->set(true, 900), IntakeBudget::Verdict::ok);
    EXPECT_EQ(sending->set(true, 1100), IntakeBudget::Verdict::over_total);
    EXPECT_EQ(budget.held_total(), 10100u);
    auto partial = budget.partial_slot(other);
    EXPECT_EQ(partial->set(true, 400), IntakeBudget::Verdict::over_total);
    EXPECT_TRUE(a2->resize(100));  // shrinking always works
    EXPECT_FALSE(c->resize(20000));
    a.reset();
    a2.reset();
    EXPECT_EQ(budget.held(flooder), 0u);
    EXPECT_EQ(partial->set(true, 9000), IntakeBudget::Verdict::ok);
    // Slots give back what they hold when they go, once.
    sending.reset();
    partial.reset();
    EXPECT_EQ(budget.held(other), 0u);
    EXPECT_EQ(budget.held_total(), 200u);
}

TEST(IntakeLimits, LargeNonReadersLeaveTheSendReserveToAddressesWhoseAnswersAreSmall) {
    IntakeBudget::Limits limits;
    limits.total = 13000;
    limits.sending = 3000;
    limits.send_reserve = 1000;
    limits.small_sending = 300;
    limits.address_sending = 2500;
    limits.reserve = 0;
    limits.parked = 0;
    IntakeBudget budget(limits);
    auto key = [](int i) { return net_data::pack_port_and_ip(1, "10.0.1." + std::to_string(i)); };
    using V = IntakeBudget::Verdict;
    // Two peers ask for answers of 500 bytes and read none: each send cache
    // grows until refused. Together they take the open part and no more.
    std::vector<std::unique_ptr<IntakeBudget::Slot>> large;
    for (int i = 0; i < 2; ++i) {
        large.push_back(budget.sending_slot(key(i)));
        for (uint64_t bytes = 500; bytes <= limits.address_sending; bytes += 500)
            if (large.back()->set(true, bytes) != V::ok) break;
    }
    EXPECT_EQ(budget.held_sending(), 2000u);
    // Addresses whose send caches take little still place their answers,
    // each up to the mark: passing it, an address's bytes are the open
    // part's, which is taken.
    auto first = budget.sending_slot(key(10));
    EXPECT_EQ(first->set(false, 300), V::ok);
    EXPECT_EQ(first->set(false, 301), V::over_total);
    EXPECT_EQ(first->bytes(), 300u);
    // Many of them fill the reserve, never more: each holds at most the
    // mark, so the reserve takes send_reserve / small_sending of them.
    std::vector<std::unique_ptr<IntakeBudget::Slot>> small;
    for (int i = 11; i < 14; ++i) {
        small.push_back(budget.sending_slot(key(i)));
        small.back()->set(false, 300);
    }
    EXPECT_EQ(small[0]->bytes(), 300u);
    EXPECT_EQ(small[1]->bytes(), 300u);
    EXPECT_EQ(small[2]->bytes(), 0u);
    EXPECT_EQ(small[2]->set(false, 100), V::ok);
    EXPECT_EQ(budget.held_sending(), limits.sending);
    // One of them read: its room goes to the next small answer, not to the
    // large holders.
    small[0].reset();
    EXPECT_EQ(large[0]->set(true, large[0]->bytes() + 100), V::over_total);
    EXPECT_EQ(small[2]->set(false, 300), V::ok);
    // A large holder gone: the open part takes others' large answers again,
    // and a small address may pass the mark there.
    large[0].reset();
    EXPECT_EQ(first->set(false, 800), V::ok);
    EXPECT_EQ(large[1]->set(true, large[1]->bytes() + 1200), V::ok);
    EXPECT_EQ(large[1]->set(true, large[1]->bytes() + 1), V::over_total);
}

TEST(IntakeLimits, BytesAHandlerHoldsBesideItsMessageAreChargedFirstAndGivenBackOnce) {
    IntakeLimits limits;
    limits.registered_connection = 10000;
    IntakeBudget budget(limits);
    auto charge = budget.take(kKey, true, 4000);
    ASSERT_TRUE(charge);
    {
        const HeldExtra parse(charge, 5000);
        EXPECT_TRUE(parse.ok());
        EXPECT_EQ(budget.held(kKey), 9000u);
        // Past the connection's share: refused, nothing taken.
        const HeldExtra copy(charge, 1001);
        EXPECT_FALSE(copy.ok());
        EXPECT_EQ(budget.held(kKey), 9000u);
    }
    EXPECT_EQ(budget.held(kKey), 4000u);
    // A record this node made itself has no charge: nothing to count.
    EXPECT_TRUE(HeldExtra(nullptr, uint64_t{1} << 40).ok());
    charge.reset();
    EXPECT_EQ(budget.held_total(), 0u);
}

TEST(IntakeLimits, PartialFramesAndUnreadAnswersAreChargedAndGivenBackWhenTheBufferGoes) {
    BufferLimits limits;
    limits.intake.registered_connection = 200000;
    limits.send_cache_cap = 60000;
    BufferCrol table(limits);
    const uint64_t key = net_data::pack_port_and_ip(7201, kIp);
    ASSERT_TRUE(table.add_buffer(key, 5));
    ASSERT_TRUE(table.set_authenticated_id(key, "peer"));
    // A registered peer's partial frame counts as it arrives: the record
    // of what came and a first step ahead of it (16 KiB), not the length
    // it announced.
    const std::string frame = WireFrame(std::string(50000, 'p'));
    const uint64_t record = 2 * (1000 + (16 << 10) - 4) + 512;
    ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data(), 1000));
    EXPECT_EQ(table.budget()->held(key), record);
    // Unread answers count too, as the memory their cache takes until it
    // is read to the end (their bytes and a little for keeping each).
    ASSERT_TRUE(table.add_write_pack(key, std::string(3000, 'a')));
    const uint64_t with_answer = table.budget()->held(key);
    EXPECT_GE(with_answer, record + 3000);
    EXPECT_LT(with_answer, record + 3100);
    table.pop_n_write_buffer_queue(key, 1000);
    EXPECT_EQ(table.budget()->held(key), with_answer);
    // Past its share the answer is refused and its reader named slow.
    bool slow = false;
    EXPECT_FALSE(table.add_write_pack(key, std::string(60000, 'b'), &slow));
    EXPECT_TRUE(slow);
    // A frame announced past the connection's share closes it.
    const uint64_t second = net_data::pack_port_and_ip(7202, kIp);
    ASSERT_TRUE(table.add_buffer(second, 6));
    ASSERT_TRUE(table.set_authenticated_id(second, "peer2"));
    const std::string big = WireFrame(std::string(120000, 'q'));
    EXPECT_FALSE(table.add_read_buffer_queue(second, big.data(), 100));
    EXPECT_TRUE(table.is_refused(kIp, 7202));
    EXPECT_EQ(table.budget()->held(second), 0u);
    // The connection goes while a user still holds its buffer: its bytes
    // are given back once, when the last user lets it go.
    auto held = table.get_socket_buf(kIp, 7201);
    ASSERT_TRUE(table.delete_buffer(key));
    EXPECT_GT(table.budget()->held(key), 0u);
    held.reset();
    EXPECT_EQ(table.budget()->held(key), 0u);
    EXPECT_EQ(table.budget()->held_total(), 0u);
}

TEST(FdMutex, OneMutexPerDescriptorKeptForTheRun) {
    const uint64_t before = GetMutexSize();
    std::mutex* a = get_fd_mutex(40001);
    std::mutex* b = get_fd_mutex(40002);
    EXPECT_NE(a, b);
    EXPECT_EQ(get_fd_mutex(40001), a);
    EXPECT_EQ(GetMutexSize(), before + 2);
}

namespace {

// A table whose open part holds `attackers` reservations of `attacker`
// bytes and half of `honest` more: the honest frame finds the total taken.
struct LineFixture {
    static constexpr uint64_t kHonestPayload = 20000, kAttackerPayload = 19900;
    static uint64_t Record(uint64_t payload) { return 2 * (payload + 12) + 512; }

    explicit LineFixture(int attackers) : table(Limits(attackers)) {
        table.set_rearm([this](int32_t fd, uint64_t) { rearmed.push_back(fd); });
    }
    static BufferLimits Limits(int attackers) {
        BufferLimits limits;
        IntakeLimits& in = limits.intake;
        in.small_address = 4096;
        in.reserve = 8192;
        in.parked = 65536;
        in.registered_connection = 1 << 20;
        in.sending = 1 << 20;
        in.total = attackers * Record(kAttackerPayload) + Record(kHonestPayload) / 2 + in.reserve + in.parked +
                   in.sending;
        return limits;
    }
    std::shared_ptr<SocketBuf> Connect(uint64_t key, int32_t fd, bool registered = true) {
        EXPECT_TRUE(table.add_buffer(key, fd));
        if (registered) EXPECT_TRUE(table.set_authenticated_id(key, "peer" + std::to_string(key)));
        return table.get_socket_buf(static_cast<uint32_t>(key), static_cast<uint16_t>(key >> 32));
    }
    // Reads as the read thread does: the turn ends parked or not.
    void Read(SocketBuf& buf, const std::string& bytes) {
        buf.add_data_to_read_buf(bytes.data(), bytes.size());
        buf.end_read_turn([](bool) {});
    }
    void Close(uint64_t key, std::shared_ptr<SocketBuf>& buf) {
        table.delete_buffer(key);
        buf.reset();
    }
    // What the epoll thread has armed once it served the grants noted.
    std::vector<int32_t>& Rearmed() {
        table.serve_grants();
        return rearmed;
    }
    std::vector<uint64_t> Granted() {
        std::vector<uint64_t> keys;
        for (int32_t fd : Rearmed()) keys.push_back(by_fd.at(fd));
        return keys;
    }

    BufferCrol table;
    std::vector<int32_t> rearmed;
    std::map<int32_t, uint64_t> by_fd;
};

}  // namespace

TEST(IntakeLine, AnHonestFrameFindingTheTotalTakenWaitsItsTurnAndIsReadWhole) {
    for (int n : {4, 16, 64}) {
        SCOPED_TRACE(n);
        LineFixture f(n);
        std::vector<uint64_t> keys;
        std::vector<std::shared_ptr<SocketBuf>> attackers;
        const std::string attack = WireFrame(std::string(LineFixture::kAttackerPayload, 'a'));
        for (int i = 0; i < n; ++i) {
            const uint64_t key = net_data::pack_port_and_ip(7000, "10.0." + std::to_string(i / 200) + "." +
                                                                      std::to_string(i % 200 + 1));
            keys.push_back(key);
            f.by_fd[100 + i] = key;
            attackers.push_back(f.Connect(key, 100 + i));
            // Sent but for its last byte: each holds its whole record.
            f.Read(*attackers.back(), attack.substr(0, attack.size() - 1));
            ASSERT_FALSE(attackers.back()->parked());
        }
        const uint64_t honest_key = net_data::pack_port_and_ip(8000, "10.9.0.1");
        f.by_fd[9] = honest_key;
        auto honest = f.Connect(honest_key, 9);
        const std::string frame = WireFrame(std::string(LineFixture::kHonestPayload, 'h'));
        f.Read(*honest, frame.substr(0, 1000));
        EXPECT_TRUE(honest->parked());
        EXPECT_FALSE(honest->refused());
        EXPECT_EQ(f.table.budget()->held(honest_key), 1000u);  // what was read, no more

        // A newcomer whose frame fits the room left begins at once: the
        // frame waiting for more room holds nobody up...
        const uint64_t newcomer_key = net_data::pack_port_and_ip(8001, "10.8.0.1");
        f.by_fd[10] = newcomer_key;
        auto newcomer = f.Connect(newcomer_key, 10);
        // (while anyone waits, a connection reads a frame not yet reserved
        // no further than its length field before asking its room)
        EXPECT_EQ(newcomer->read_allowance(10240), 4u);
        EXPECT_EQ(attackers[1]->read_allowance(1 << 20), 1u + 4);
        f.Read(*newcomer, WireFrame(std::string(3000, 'n')));
        EXPECT_FALSE(newcomer->parked());
        EXPECT_EQ(DrainWork().size(), 1u);
        // ...but one that finds no room waits behind it: an attacker's
        // later frame.
        std::vector<msg_data> held;
        f.Read(*attackers[0], attack.substr(attack.size() - 1) + attack.substr(0, 100));
        for (auto& r : DrainWork()) held.push_back(std::move(r));
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(attackers[0]->parked());
        // A light client holding little still gets its query in.
        const uint64_t light_key = net_data::pack_port_and_ip(8002, "10.7.0.1");
        auto light = f.Connect(light_key, 11, false);
        f.Read(*light, WireFrame("query"));
        EXPECT_FALSE(light->parked());
        EXPECT_EQ(DrainWork().size(), 1u);

        // Waiting is not stalling (within a registered peer's bound); the
        // frames left short of their last byte are.
        const auto later = SocketBuf::Clock::now() + std::chrono::seconds(200);
        std::vector<std::pair<uint64_t, int32_t>> stale = f.table.stale_partial_frames(later), expected;
        for (int i = 1; i < n; ++i) expected.emplace_back(keys[i], 100 + i);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(stale, expected);
        EXPECT_TRUE(f.Rearmed().empty());
        for (int i = 1; i < n; ++i) f.Close(keys[i], attackers[i]);
        // Room goes to the line in order: the honest frame first, the
        // attacker's later frame after it.
        EXPECT_EQ(f.Granted(), (std::vector<uint64_t>{honest_key, keys[0]}));
        EXPECT_FALSE(honest->parked());

        f.Read(*honest, frame.substr(1000));
        auto got = DrainWork();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].packet, frame.substr(4));
        EXPECT_FALSE(f.table.is_refused(static_cast<uint32_t>(honest_key), 8000));
    }
}

TEST(IntakeLine, AFrameWaitingBehindALargeOneCutBeforeItKeepsNoRoomOfIt) {
    constexpr uint64_t kPayload = 1 << 20;
    const uint64_t record = 2 * (kPayload + 12) + 512;
    BufferLimits limits;
    IntakeLimits& in = limits.intake;
    in.small_address = 4096;
    in.reserve = 8192;
    in.parked = 65536;
    in.registered_connection = 16 << 20;
    in.sending = 0;
    in.total = record + record / 2 + in.reserve + in.parked;  // room for one such frame
    BufferCrol table(limits);
    auto buf = MakeBuf(table);
    // The large frame in reads of 10 KiB, the next one's first bytes in the
    // read that ends it.
    const std::string frame = WireFrame(std::string(kPayload, 'l'));
    const std::string bytes = frame + frame.substr(0, 100);
    for (size_t at = 0; at < bytes.size(); at += 10240) Feed(*buf, bytes.substr(at, 10240));
    const auto held = DrainWork();  // its record stays charged: the next waits
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(buf->parked());
    // The cache, written whole by the frame cut from it, holds what was
    // read of the waiting one, charged as such, and little room besides.
    EXPECT_LT(buf->cache.capacity(), 64u << 10);
}

TEST(IntakeLine, AParkedConnectionClosedLeavesTheLineAndGivesBackItsBytesOnce) {
    LineFixture f(1);
    const std::string attack = WireFrame(std::string(LineFixture::kAttackerPayload, 'a'));
    const uint64_t attacker_key = net_data::pack_port_and_ip(7000, "10.0.0.1");
    auto attacker = f.Connect(attacker_key, 100);
    f.Read(*attacker, attack.substr(0, attack.size() - 1));
    const uint64_t honest_key = net_data::pack_port_and_ip(8000, "10.9.0.1");
    auto honest = f.Connect(honest_key, 9);
    const std::string frame = WireFrame(std::string(LineFixture::kHonestPayload, 'h'));
    f.Read(*honest, frame.substr(0, 3000));
    ASSERT_TRUE(honest->parked());
    EXPECT_EQ(f.table.budget()->waiting(), 1u);

    // A user still holds the buffer when the connection goes: nothing is
    // given back twice, and its turn never comes.
    auto user = honest;
    f.Close(honest_key, honest);
    user.reset();
    EXPECT_EQ(f.table.budget()->held(honest_key), 0u);
    EXPECT_EQ(f.table.budget()->waiting(), 0u);
    f.Close(attacker_key, attacker);
    EXPECT_TRUE(f.Rearmed().empty());
    EXPECT_EQ(f.table.budget()->held_total(), 0u);
}

TEST(IntakeLine, AddressesTakeTurnsOneFrameEachInTheOrderTheyFirstWaited) {
    IntakeLimits limits;
    limits.total = 10000;
    limits.sending = 0;
    limits.reserve = 0;
    limits.parked = 1000;
    limits.registered_connection = 10000;
    IntakeBudget budget(limits);
    std::vector<uint64_t> granted;
    budget.set_grant_hook([&](uint64_t key) { granted.push_back(key); });
    auto blocker = budget.take(net_data::pack_port_and_ip(1, "10.0.0.9"), true, 9000);
    ASSERT_TRUE(blocker);
    const uint64_t a1 = net_data::pack_port_and_ip(1, "10.0.0.1"), a2 = net_data::pack_port_and_ip(2, "10.0.0.1"),
                   b1 = net_data::pack_port_and_ip(1, "10.0.0.2");
    std::map<uint64_t, std::unique_ptr<IntakeBudget::Slot>> slots;
    for (uint64_t key : {a1, a2, b1}) {
        slots[key] = budget.partial_slot(key);
        EXPECT_EQ(slots[key]->reserve(true, 1000, 500, 10), IntakeBudget::Verdict::waiting);
        // Asking again while waiting changes nothing.
        EXPECT_EQ(slots[key]->reserve(true, 1000, 500, 10), IntakeBudget::Verdict::waiting);
    }
    EXPECT_EQ(budget.held_total(), 9030u);
    ASSERT_TRUE(blocker->resize(8000));
    EXPECT_EQ(granted, (std::vector<uint64_t>{a1}));
    ASSERT_TRUE(blocker->resize(7000));
    EXPECT_EQ(granted, (std::vector<uint64_t>{a1, b1}));
    blocker.reset();
    EXPECT_EQ(granted, (std::vector<uint64_t>{a1, b1, a2}));
    for (uint64_t key : {a1, a2, b1}) {
        EXPECT_EQ(slots[key]->reserve(true, 1000, 500, 10), IntakeBudget::Verdict::ok);
        ASSERT_TRUE(slots[key]->reservation());
        EXPECT_EQ(slots[key]->reservation()->frame, 500u);
    }
    // The reservation becomes the record's charge, nothing admitted anew.
    auto record = slots[a1]->settle(true, 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->bytes(), 1000u);
    EXPECT_EQ(budget.held_total(), 3000u);
    record.reset();
    slots.clear();
    EXPECT_EQ(budget.held_total(), 0u);
}

TEST(IntakeLine, AnswersAndTheLineEachHaveAPartOfTheTotalOfTheirOwn) {
    // Room comes back in pieces while answers keep growing: whatever the
    // piece, the head of the line gets what was given back, and answers
    // still grow while it waits.
    for (uint64_t piece : {100u, 300u, 700u}) {
        SCOPED_TRACE(piece);
        IntakeLimits limits;
        limits.total = 12000;
        limits.sending = 3000;
        limits.reserve = 0;
        limits.parked = 1000;
        limits.registered_connection = 10000;
        IntakeBudget budget(limits);
        std::vector<uint64_t> granted;
        budget.set_grant_hook([&](uint64_t key) { granted.push_back(key); });
        const uint64_t holder = net_data::pack_port_and_ip(1, "10.0.0.9"),
                       head = net_data::pack_port_and_ip(1, "10.0.0.1"),
                       reader = net_data::pack_port_and_ip(1, "10.0.0.2");
        auto blocker = budget.take(holder, true, 8000);  // the whole open part
        ASSERT_TRUE(blocker);
        auto line = budget.partial_slot(head);
        ASSERT_EQ(line->reserve(true, 1000, 500, 0), IntakeBudget::Verdict::waiting);
        // The send part's room is not the line's: answers read to the end
        // grant nothing.
        auto answers = budget.sending_slot(reader);
        ASSERT_EQ(answers->set(true, 2000), IntakeBudget::Verdict::ok);
        ASSERT_EQ(answers->set(true, 0), IntakeBudget::Verdict::ok);
        EXPECT_TRUE(granted.empty());
        uint64_t given = 0;
        while (given < 1000) {
            given += piece;
            ASSERT_TRUE(blocker->resize(8000 - given));
            EXPECT_EQ(answers->set(true, given), IntakeBudget::Verdict::ok);
            EXPECT_EQ(granted.empty(), given < 1000) << given;
        }
        EXPECT_EQ(granted, std::vector<uint64_t>{head});
        EXPECT_EQ(line->reserve(true, 1000, 500, 0), IntakeBudget::Verdict::ok);
        // An answer past the send part is refused, whatever the rest holds.
        ASSERT_TRUE(blocker->resize(0));
        EXPECT_EQ(answers->set(true, 3001), IntakeBudget::Verdict::over_total);
        EXPECT_EQ(answers->set(true, 3000), IntakeBudget::Verdict::ok);
    }
}

namespace {

// Reserved frames must arrive at 1,000 bytes a second after a grace of 10 s.
BufferLimits AtATestRate() {
    BufferLimits limits;
    limits.frame_rate = 1000;  // bytes a second
    limits.reserved_frame_grace = std::chrono::seconds(10);
    return limits;
}

}  // namespace

TEST(IntakeLine, AReservedFrameMustKeepArrivingAtItsRate) {
    BufferLimits limits = AtATestRate();
    limits.unregistered_partial_timeout = std::chrono::seconds(10);
    BufferCrol table(limits);
    using std::chrono::milliseconds;
    using Found = std::vector<std::pair<uint64_t, int32_t>>;
    const uint64_t key = net_data::pack_port_and_ip(7300, "10.3.0.1");
    struct Case {
        const char* what;
        bool registered;
        uint64_t payload;
        uint64_t arrived;  // bytes read after the 50 that reserved it
        milliseconds limit;  // from the grant: closed once past it
    };
    // Past the grace, the bytes read since the grant must keep up with the
    // rate: a grant left idle goes after the grace, a frame whole but its
    // last byte after the grace and its length at the rate; before
    // registering, never past its time-out.
    for (const Case& c : {Case{"idle grant", true, 5000, 0, milliseconds(10000)},
                          Case{"part way", true, 5000, 2000, milliseconds(12000)},
                          Case{"all but the last byte", true, 5000, 4965, milliseconds(14965)},
                          Case{"unregistered, part way", false, 500, 300, milliseconds(10000)}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(table.add_buffer(key, 5));
        if (c.registered) ASSERT_TRUE(table.set_authenticated_id(key, "peer"));
        const std::string frame = WireFrame(std::string(c.payload, 'r'));
        const auto before = SocketBuf::Clock::now();
        ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data(), 50));
        const auto after = SocketBuf::Clock::now();
        if (c.arrived > 0)
            ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data() + 50, static_cast<uint32_t>(c.arrived)));
        EXPECT_EQ(table.stale_partial_frames(before + c.limit - milliseconds(10)), Found{});
        EXPECT_EQ(table.stale_partial_frames(after + c.limit + milliseconds(10)), (Found{{key, 5}}));
        ASSERT_TRUE(table.delete_buffer(key));
    }

    // A sender ahead of the rate banks none of it: seen ahead, it must go
    // on from there, so a frame sent all but its last byte at once and then
    // held still goes after the grace, not after its length at the rate.
    {
        ASSERT_TRUE(table.add_buffer(key, 5));
        ASSERT_TRUE(table.set_authenticated_id(key, "peer"));
        const std::string frame = WireFrame(std::string(30000, 'b'));
        ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data(), 50));
        const auto granted = SocketBuf::Clock::now();
        ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data() + 50, static_cast<uint32_t>(frame.size() - 51)));
        const auto seen = granted + std::chrono::seconds(1);
        EXPECT_EQ(table.stale_partial_frames(seen), Found{});
        EXPECT_EQ(table.stale_partial_frames(seen + milliseconds(9990)), Found{});
        EXPECT_EQ(table.stale_partial_frames(seen + milliseconds(10010)), (Found{{key, 5}}));
        ASSERT_TRUE(table.delete_buffer(key));
    }

    // A peer sending at the rate is never closed, however large its frame
    // and however late each second's bytes come within the grace.
    ASSERT_TRUE(table.add_buffer(key, 5));
    ASSERT_TRUE(table.set_authenticated_id(key, "peer"));
    const std::string frame = WireFrame(std::string(30000, 'h'));
    ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data(), 50));
    const auto after = SocketBuf::Clock::now();
    for (size_t at = 50, second = 1; at + 1000 < frame.size(); at += 1000, ++second) {
        ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data() + at, 1000));
        EXPECT_EQ(table.stale_partial_frames(after + std::chrono::seconds(second + 9)), Found{}) << second;
    }
    ASSERT_TRUE(table.delete_buffer(key));
}

TEST(IntakeLine, TimeHeldBackForTheAddressShareIsNotCountedAgainstTheSender) {
    BufferCrol table(AtATestRate());  // an idle stranger goes after 60 s
    using std::chrono::seconds;
    using Found = std::vector<std::pair<uint64_t, int32_t>>;
    auto buffer = [&](uint64_t key) {
        const auto [port, ip] = net_data::apack_port_and_ip_to_int(key);
        return table.get_socket_buf(ip, port);
    };
    // A peer's frame is reserved, then its read turn ends with its address
    // past its share: the node reads it no further until woken.
    const uint64_t key = net_data::pack_port_and_ip(7301, "10.3.0.2");
    ASSERT_TRUE(table.add_buffer(key, 5));
    ASSERT_TRUE(table.set_authenticated_id(key, "peer"));
    const std::string frame = WireFrame(std::string(5000, 'r'));
    ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data(), 50));
    // A client that has not registered, idle, held back the same way.
    const uint64_t client = net_data::pack_port_and_ip(7302, "10.3.0.3");
    ASSERT_TRUE(table.add_buffer(client, 6));
    bool armed_waiting = false;
    buffer(key)->end_read_turn([&](bool waiting) { armed_waiting = waiting; }, true);
    EXPECT_TRUE(armed_waiting);
    buffer(client)->end_read_turn([](bool) {}, true);
    const auto held_from = SocketBuf::Clock::now();

    // The idle grant would go 10 s after it was granted: the time held
    // back is counted out, up to one grace more.
    EXPECT_EQ(table.stale_partial_frames(held_from + seconds(19)), Found{});
    EXPECT_EQ(table.stale_partial_frames(held_from + seconds(21)), (Found{{key, 5}}));
    EXPECT_EQ(table.idle_connections(held_from + seconds(3600)), Found{});

    // Woken: from then on the sender's own delay counts again.
    EXPECT_TRUE(buffer(key)->take_grant());
    EXPECT_TRUE(buffer(client)->take_grant());
    const auto woken = SocketBuf::Clock::now();
    EXPECT_EQ(table.stale_partial_frames(woken + seconds(11)), (Found{{key, 5}}));
    EXPECT_EQ(table.idle_connections(woken + seconds(61)), (Found{{client, 6}}));

    ASSERT_TRUE(table.delete_buffer(key));

    // One grace a frame, not one each time its count begins anew: a sender
    // seen ahead once it was held back 10 s has none of that time again.
    const uint64_t ahead = net_data::pack_port_and_ip(7303, "10.3.0.4");
    ASSERT_TRUE(table.add_buffer(ahead, 7));
    ASSERT_TRUE(table.set_authenticated_id(ahead, "ahead"));
    const std::string large = WireFrame(std::string(30000, 'a'));
    ASSERT_TRUE(table.add_read_buffer_queue(ahead, large.data(), 50));
    ASSERT_TRUE(table.add_read_buffer_queue(ahead, large.data() + 50, 20000));  // 20 s ahead of the rate
    buffer(ahead)->end_read_turn([](bool) {}, true);
    const auto ahead_held = SocketBuf::Clock::now();
    EXPECT_EQ(table.stale_partial_frames(ahead_held + seconds(10)), Found{});  // seen ahead: counted anew
    EXPECT_EQ(table.stale_partial_frames(ahead_held + seconds(19)), Found{});
    EXPECT_EQ(table.stale_partial_frames(ahead_held + seconds(21)), (Found{{ahead, 7}}));
}

TEST(IntakeLine, AFullWaitingPartGivesUpTheAddressThatReadTheMostNotTheNewcomer) {
    // The open part taken; the part for what waiting connections read has
    // room for three reads of 10 KiB.
    BufferLimits limits;
    IntakeLimits& in = limits.intake;
    in.sending = 0;
    in.reserve = 0;
    in.parked = 40000;
    in.total = 100000 + in.parked;
    BufferCrol table(limits);
    auto taken = table.budget()->take(net_data::pack_port_and_ip(7400, "10.4.0.9"), true, 100000);
    ASSERT_TRUE(taken);
    const std::string frame = WireFrame(std::string(200000, 'f'));
    auto connect = [&](uint16_t port, const char* ip, int32_t fd) {
        const uint64_t key = net_data::pack_port_and_ip(port, ip);
        EXPECT_TRUE(table.add_buffer(key, fd));
        EXPECT_TRUE(table.set_authenticated_id(key, "p" + std::to_string(key)));
        auto buf = table.get_socket_buf(inet_addr(ip), port);
        buf->add_data_to_read_buf(frame.data(), 10240);
        EXPECT_TRUE(buf->parked());
        return buf;
    };
    // One address's three connections fill it with a read each...
    std::vector<std::shared_ptr<SocketBuf>> flood;
    for (int i = 0; i < 3; ++i) flood.push_back(connect(static_cast<uint16_t>(7401 + i), "10.4.0.1", 30 + i));
    // ...and another address's peer still waits its turn: the flooder's
    // latest frame is given up, its connection refused on its next turn.
    auto honest = connect(7410, "10.4.0.2", 40);
    EXPECT_FALSE(honest->refused());
    for (auto& buf : flood) buf->resume();
    EXPECT_FALSE(flood[0]->refused());
    EXPECT_FALSE(flood[1]->refused());
    EXPECT_TRUE(flood[2]->refused());
    EXPECT_LE(table.budget()->held_total(), in.total);
    // An address holding no more than the newcomer would is not given up:
    // the newcomer is refused.
    const uint64_t late = net_data::pack_port_and_ip(7420, "10.4.0.3");
    ASSERT_TRUE(table.add_buffer(late, 50));
    ASSERT_TRUE(table.set_authenticated_id(late, "late"));
    auto buf = table.get_socket_buf(inet_addr("10.4.0.3"), 7420);
    buf->add_data_to_read_buf(frame.data(), 20480);
    EXPECT_TRUE(buf->refused());
}

TEST(IntakeLine, AFrameGrantedAStepAfterWaitingInLineBanksNothingItSentBefore) {
    // Room for one small frame's record and a little: a further step of a
    // frame under way waits while another holds the room.
    BufferLimits limits = AtATestRate();
    IntakeLimits& in = limits.intake;
    in.sending = 0;
    in.reserve = 0;
    in.parked = 65536;
    in.total = 100000 + in.parked;
    BufferCrol table(limits);
    using std::chrono::seconds;
    using Found = std::vector<std::pair<uint64_t, int32_t>>;
    const uint64_t key = net_data::pack_port_and_ip(7304, "10.3.0.5");
    ASSERT_TRUE(table.add_buffer(key, 5));
    ASSERT_TRUE(table.set_authenticated_id(key, "peer"));
    auto buf = table.get_socket_buf(inet_addr("10.3.0.5"), 7304);
    const std::string frame = WireFrame(std::string(30000, 'w'));
    ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data(), 50));
    const auto granted = SocketBuf::Clock::now();
    // 6000 bytes at once, 6 s ahead of the rate: seen ahead a second in,
    // it must go on at the rate from there.
    ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data() + 50, 6000));
    const auto seen = granted + seconds(1);
    EXPECT_EQ(table.stale_partial_frames(seen), Found{});
    auto other = table.budget()->take(net_data::pack_port_and_ip(7305, "10.3.0.6"), true, 60000);
    ASSERT_TRUE(other);
    table.add_read_buffer_queue(key, frame.data() + 6050, 2000);
    ASSERT_TRUE(buf->parked());
    other.reset();
    ASSERT_FALSE(buf->parked());
    // Granted: its wait is not counted, and what it sent before it was seen
    // ahead is not counted again. 2000 bytes since: 2 s after the grace.
    EXPECT_EQ(table.stale_partial_frames(seen + seconds(11)), Found{});
    EXPECT_EQ(table.stale_partial_frames(seen + seconds(13)), (Found{{key, 5}}));
    buf.reset();
    ASSERT_TRUE(table.delete_buffer(key));
}

TEST(IntakeLine, AStrangerWaitsInLineABoundedTimeThenGoesAndGivesBackItsBytesOnce) {
    LineFixture f(1);
    // A registered peer's reservation takes the open part.
    const uint64_t holder_key = net_data::pack_port_and_ip(7000, "10.0.0.1");
    auto holder = f.Connect(holder_key, 100);
    const std::string held_frame = WireFrame(std::string(LineFixture::kAttackerPayload, 'a'));
    f.Read(*holder, held_frame.substr(0, held_frame.size() - 1));
    const uint64_t before = f.table.budget()->held_total();
    // A stranger's frame, a registered peer's and the stranger's second
    // connection's wait behind it, in that order.
    const std::string frame = WireFrame(std::string(15000, 's'));
    const uint64_t first_key = net_data::pack_port_and_ip(8000, "10.9.0.1"),
                   peer_key = net_data::pack_port_and_ip(8001, "10.9.0.2"),
                   stranger_key = net_data::pack_port_and_ip(8002, "10.9.0.1");
    f.by_fd[9] = stranger_key;
    f.by_fd[10] = peer_key;
    f.by_fd[11] = first_key;
    auto first = f.Connect(first_key, 11, false);
    auto peer = f.Connect(peer_key, 10);
    auto stranger = f.Connect(stranger_key, 9, false);
    const auto waited = SocketBuf::Clock::now();
    f.Read(*first, frame.substr(0, 700));
    f.Read(*peer, frame.substr(0, 700));
    f.Read(*stranger, frame.substr(0, 700));
    ASSERT_TRUE(first->parked() && stranger->parked() && peer->parked());
    EXPECT_EQ(f.table.budget()->held_total(), before + 2100);

    // Waiting is not stalling, for any, until the strangers have waited
    // their time (the holder's grant left idle is stale after the grace);
    // then the address's longest waiting keeps its place.
    using Found = std::vector<std::pair<uint64_t, int32_t>>;
    EXPECT_EQ(f.table.stale_partial_frames(waited + std::chrono::seconds(29)), (Found{{holder_key, 100}}));
    Found expected{{holder_key, 100}, {stranger_key, 9}};
    std::sort(expected.begin(), expected.end());
    Found found = f.table.stale_partial_frames(SocketBuf::Clock::now() + std::chrono::seconds(31));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    // A registered peer waits longer, but not for ever.
    found = f.table.stale_partial_frames(SocketBuf::Clock::now() + std::chrono::seconds(301));
    EXPECT_NE(std::find(found.begin(), found.end(), std::pair<uint64_t, int32_t>{peer_key, 10}), found.end());
    EXPECT_TRUE(f.table.idle_connections(SocketBuf::Clock::now() + std::chrono::hours(1)).empty());

    // Closed, the stranger leaves the line and gives back what it read,
    // once; the others still wait, the stranger's first connection first.
    auto user = stranger;
    f.Close(stranger_key, stranger);
    user.reset();
    EXPECT_EQ(f.table.budget()->held_total(), before + 1400);
    EXPECT_EQ(f.table.budget()->waiting(), 2u);
    f.Close(holder_key, holder);
    EXPECT_EQ(f.Granted(), (std::vector<uint64_t>{first_key, peer_key}));
}

TEST(IntakeLine, AReservationMadeBeforeRegisteringCarriesTheFrameThroughIt) {
    BufferCrol table;
    const uint64_t key = net_data::pack_port_and_ip(7400, "10.4.0.1");
    ASSERT_TRUE(table.add_buffer(key, 5));
    const std::string frame = WireFrame(std::string(500, 'u'));
    const uint64_t record = 2 * (frame.size() - 4) + 512;
    ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data(), 100));
    EXPECT_EQ(table.budget()->held(key), record);
    // Registered while the frame is under way: the same reservation, now
    // counted as a registered connection's, becomes its record.
    ASSERT_TRUE(table.set_authenticated_id(key, "peer"));
    ASSERT_TRUE(table.add_read_buffer_queue(key, frame.data() + 100, static_cast<uint32_t>(frame.size() - 100)));
    auto got = DrainWork();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packet, frame.substr(4));
    EXPECT_EQ(table.budget()->held(key), record);
    got.clear();
    EXPECT_EQ(table.budget()->held_total(), 0u);
}

namespace {

// A budget small enough to fill by hand, with a reserve of four small
// addresses' frames.
IntakeLimits ReserveLimits() {
    IntakeLimits limits;
    limits.total = 10000;
    limits.sending = 0;
    limits.reserve = 1040;
    limits.small_address = 300;
    limits.parked = 1000;
    limits.registered_connection = 10000;
    return limits;
}

}  // namespace

TEST(IntakeLine, TheReserveTakesOnlyWholeSmallFramesAndThoseItHasNoRoomForTakeTurns) {
    IntakeBudget budget(ReserveLimits());
    std::vector<uint64_t> granted;
    budget.set_grant_hook([&](uint64_t key) { granted.push_back(key); });
    // A flooder holds the open part and a large frame waits for it.
    auto blocker = budget.take(net_data::pack_port_and_ip(1, "10.0.0.100"), true, 7960);
    ASSERT_TRUE(blocker);
    auto large = budget.partial_slot(net_data::pack_port_and_ip(1, "10.0.0.101"));
    ASSERT_EQ(large->reserve(true, 2000, 1000, 10), IntakeBudget::Verdict::waiting);
    auto key = [](int host) { return net_data::pack_port_and_ip(9, "10.0.1." + std::to_string(host)); };
    std::map<int, std::unique_ptr<IntakeBudget::Slot>> slots;
    auto reserve = [&](int host, uint64_t read, uint64_t at_hand) {
        if (!slots[host]) slots[host] = budget.partial_slot(key(host));
        return slots[host]->reserve(false, 250, 120, read, at_hand);
    };
    using V = IntakeBudget::Verdict;
    struct Case {
        int host;
        uint64_t read, at_hand;
        V verdict;
    };
    const Case cases[] = {
        // Small frames announced and left unfinished hold what was read,
        // no reservation, and are not read on.
        {1, 4, 4, V::unread},
        {2, 4, 60, V::unread},
        {3, 4, 119, V::unread},
        // Whole ones take the reserve out of the large line's turn, each
        // address its small share...
        {11, 120, 120, V::ok},
        {12, 4, 120, V::ok},
        {13, 120, 120, V::ok},
        {14, 120, 120, V::ok},
        // ...until it is taken: then they wait in a line of their own, the
        // unfinished one that came whole in its order.
        {15, 4, 120, V::waiting},
        {1, 4, 120, V::waiting},
        {16, 4, 120, V::waiting},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reserve(c.host, c.read, c.at_hand), c.verdict) << c.host;
    EXPECT_TRUE(budget.lined_up());
    EXPECT_FALSE(slots[2]->reservation());
    EXPECT_TRUE(slots[2]->unread());
    // Room the reserve gets back goes to that line in turn; the large
    // frame at the head of its own line does not hold it up.
    slots[11].reset();
    EXPECT_EQ(granted, (std::vector<uint64_t>{key(15)}));
    slots[12]->settle(false, 0).reset();
    EXPECT_EQ(granted, (std::vector<uint64_t>{key(15), key(1)}));
    EXPECT_EQ(reserve(1, 4, 120), V::ok);
    EXPECT_TRUE(large->waiting());
    // A slow sender gone gives back what it read, once, and leaves no
    // wait behind.
    slots[2].reset();
    slots[3].reset();
    EXPECT_EQ(budget.held(key(2)) + budget.held(key(3)), 0u);
    blocker.reset();
    EXPECT_EQ(granted, (std::vector<uint64_t>{key(15), key(1), net_data::pack_port_and_ip(1, "10.0.0.101"), key(16)}));
    slots.clear();
    large.reset();
    EXPECT_EQ(budget.held_total(), 0u);
    EXPECT_FALSE(budget.lined_up());
}

TEST(IntakeLine, ASmallFrameWhoseAddressCameToHoldMoreMakesWayForTheSmallFramesBehindIt) {
    IntakeBudget budget(ReserveLimits());
    std::vector<uint64_t> granted;
    budget.set_grant_hook([&](uint64_t key) { granted.push_back(key); });
    using V = IntakeBudget::Verdict;
    // The open part is a flooder's and the reserve is all but taken.
    auto blocker = budget.take(net_data::pack_port_and_ip(1, "10.0.0.100"), true, 7960);
    ASSERT_TRUE(blocker);
    std::vector<std::unique_ptr<IntakeBudget::Slot>> holders;
    for (int host = 11; host <= 14; ++host) {
        holders.push_back(budget.partial_slot(net_data::pack_port_and_ip(9, "10.0.1." + std::to_string(host))));
        ASSERT_EQ(holders.back()->reserve(false, 250, 120, 120, 120), V::ok);
    }
    // One address waits with a whole small frame on one connection and a
    // large frame on another; a large frame of another address, then a
    // small one, wait behind.
    const uint64_t a_small = net_data::pack_port_and_ip(1, "10.0.2.1"),
                   a_large = net_data::pack_port_and_ip(2, "10.0.2.1"),
                   c_large = net_data::pack_port_and_ip(1, "10.0.0.101"),
                   b_small = net_data::pack_port_and_ip(1, "10.0.1.15");
    auto as = budget.partial_slot(a_small), al = budget.partial_slot(a_large), cl = budget.partial_slot(c_large),
         bs = budget.partial_slot(b_small);
    ASSERT_EQ(as->reserve(false, 250, 120, 120, 120), V::waiting);
    ASSERT_EQ(al->reserve(true, 2000, 1000, 10), V::waiting);
    ASSERT_EQ(cl->reserve(true, 2000, 1000, 10), V::waiting);
    ASSERT_EQ(bs->reserve(false, 250, 120, 120, 120), V::waiting);
    // Room for one large frame: the address's large frame is granted, so
    // its small frame is no longer the reserve's.
    blocker->shrink(2000);
    EXPECT_EQ(granted, (std::vector<uint64_t>{a_large}));
    // Room the reserve gets back goes to the small frame behind it.
    holders[0].reset();
    holders[1].reset();
    EXPECT_EQ(granted, (std::vector<uint64_t>{a_large, b_small}));
    EXPECT_TRUE(as->waiting());
    // It waits with the large frames and is served in their turn.
    blocker.reset();
    EXPECT_EQ(granted, (std::vector<uint64_t>{a_large, b_small, c_large, a_small}));
    holders.clear();
    as.reset();
    al.reset();
    cl.reset();
    bs.reset();
    EXPECT_EQ(budget.held_total(), 0u);
    EXPECT_FALSE(budget.lined_up());
}

namespace {

// A connection over a real socket pair: the node's end in the table, the
// peer's end to write to.
struct SocketPeer {
    std::shared_ptr<SocketBuf> buf;
    int node = -1, peer = -1;
    SocketPeer(LineFixture& f, uint64_t key) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        node = fds[0];
        peer = fds[1];
        buf = f.Connect(key, node, false);
    }
    ~SocketPeer() {
        close(node);
        close(peer);
    }
    void Send(const std::string& bytes) { EXPECT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // A read turn as the read thread takes it: as much as the buffer lets.
    void ReadTurn() {
        char chunk[10240];
        for (size_t want; (want = buf->read_allowance(sizeof(chunk))) > 0;) {
            const ssize_t n = read(node, chunk, want);
            if (n <= 0) break;
            buf->add_data_to_read_buf(chunk, static_cast<size_t>(n));
            if (buf->parked() || buf->refused()) break;
        }
        buf->end_read_turn([](bool) {});
    }
};

// The open part taken by attackers' reservations and a large frame
// waiting for it; what they hold lives as long as the returned buffers.
std::vector<std::shared_ptr<SocketBuf>> OpenPartTaken(LineFixture& f) {
    std::vector<std::shared_ptr<SocketBuf>> held;
    const std::string attack = WireFrame(std::string(LineFixture::kAttackerPayload, 'a'));
    for (int i = 0; i < 4; ++i) {
        held.push_back(f.Connect(net_data::pack_port_and_ip(7000, "10.0.0." + std::to_string(i + 1)), 100 + i));
        f.Read(*held.back(), attack.substr(0, attack.size() - 1));
    }
    held.push_back(f.Connect(net_data::pack_port_and_ip(8000, "10.9.0.1"), 9));
    f.Read(*held.back(), WireFrame(std::string(LineFixture::kHonestPayload, 'h')).substr(0, 1000));
    EXPECT_TRUE(held.back()->parked());
    // The room it waits for more of taken by one more frame sent but for
    // its last byte: the open part is full.
    const uint64_t left = LineFixture::Record(LineFixture::kHonestPayload) / 2;
    const std::string filler = WireFrame(std::string((left - 512) / 2 - 12, 'f'));
    held.push_back(f.Connect(net_data::pack_port_and_ip(7000, "10.0.0.9"), 108));
    f.Read(*held.back(), filler.substr(0, filler.size() - 1));
    EXPECT_FALSE(held.back()->parked());
    return held;
}

}  // namespace

TEST(IntakeLine, ASenderThatShutsItsSideMidFrameIsReadToTheEndNotLeftWaiting) {
    LineFixture f(4);
    const auto flood = OpenPartTaken(f);
    const std::string small = WireFrame(std::string(1000, 's'));
    // Its writing side shut, or the whole socket closed.
    for (bool close_all : {false, true}) {
        SCOPED_TRACE(close_all);
        const uint64_t key = net_data::pack_port_and_ip(7100, "10.5.0.1");
        {
            SocketPeer quitter(f, key);
            quitter.Send(small.substr(0, small.size() / 2));
            quitter.ReadTurn();
            ASSERT_FALSE(quitter.buf->reservation() || quitter.buf->parked());
            ASSERT_EQ(f.table.budget()->held(key), 4u);
            // Nothing more will come: the socket reads as ready for good,
            // so the read is let through to find the end, once what was
            // sent is read.
            if (close_all) {
                close(quitter.peer);
                quitter.peer = -1;
            } else {
                ASSERT_EQ(shutdown(quitter.peer, SHUT_WR), 0);
            }
            char chunk[4096];
            ssize_t n = 1;
            for (int reads = 0; n > 0 && reads < 1000; ++reads) {
                const size_t want = quitter.buf->read_allowance(sizeof(chunk));
                ASSERT_GT(want, 0u);
                n = read(quitter.node, chunk, want);
                if (n > 0) quitter.buf->add_data_to_read_buf(chunk, static_cast<size_t>(n));
            }
            EXPECT_EQ(n, 0);
            f.Close(key, quitter.buf);
        }
        EXPECT_EQ(f.table.budget()->held(key), 0u);
    }
}

TEST(IntakeLine, AQueryGetsTheReserveWhileSmallFramesLeftUnfinishedHoldNone) {
    LineFixture f(4);
    const auto flood = OpenPartTaken(f);
    // Two small addresses each announce a frame whose reservation would
    // be half the reserve, send half of it and go quiet.
    const std::string small = WireFrame(std::string(1780, 's'));
    ASSERT_EQ(2 * (small.size() - 4) + 512, f.table.budget()->limits().small_address);
    std::vector<std::unique_ptr<SocketPeer>> fillers;
    for (int i = 0; i < 2; ++i) {
        const uint64_t key = net_data::pack_port_and_ip(7100, "10.5.0." + std::to_string(i + 1));
        fillers.push_back(std::make_unique<SocketPeer>(f, key));
        fillers.back()->Send(small.substr(0, small.size() / 2));
        fillers.back()->ReadTurn();
        EXPECT_FALSE(fillers.back()->buf->reservation());
        EXPECT_FALSE(fillers.back()->buf->parked());
        EXPECT_EQ(f.table.budget()->held(key), 4u);  // the length field, no more
    }
    // A light client's query, whole, is read and queued at once.
    SocketPeer light(f, net_data::pack_port_and_ip(7200, "10.6.0.1"));
    light.Send(WireFrame("query"));
    light.ReadTurn();
    EXPECT_EQ(DrainWork().size(), 1u);
    // The fillers' frames, once whole, are read and queued too.
    for (auto& filler : fillers) {
        filler->Send(small.substr(small.size() / 2));
        filler->ReadTurn();
        auto got = DrainWork();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].packet, small.substr(4));
    }
}

namespace {

// A registered connection of its own address, fed as the read threads feed
// it (end of turn included).
struct Feeder {
    LineFixture& f;
    uint64_t key;
    std::shared_ptr<SocketBuf> buf;
    Feeder(LineFixture& fixture, const std::string& ip, int32_t fd)
        : f(fixture), key(net_data::pack_port_and_ip(9000, ip)), buf(fixture.Connect(key, fd)) {
        f.by_fd[fd] = key;
    }
    void Send(const std::string& bytes) { f.Read(*buf, bytes); }
};

}  // namespace

TEST(IntakeSteps, AFramesRoomFollowsWhatHasArrivedNotWhatItAnnounced) {
    BufferCrol table;
    const uint64_t key = net_data::pack_port_and_ip(9100, "10.6.0.1");
    ASSERT_TRUE(table.add_buffer(key, 5));
    ASSERT_TRUE(table.set_authenticated_id(key, "peer"));
    auto buf = table.get_socket_buf(inet_addr("10.6.0.1"), 9100);
    // A frame of the largest length: what it holds follows its bytes, a
    // step ahead of them (16 KiB, then a quarter of what came), never far.
    const uint32_t len = kMaxFrameLength;
    std::string frame = U32(len) + std::string(len, 'x');
    auto held = [&] { return table.budget()->held(key); };
    ASSERT_TRUE(Feed(*buf, frame.substr(0, 4)));
    EXPECT_LE(held(), 2 * (16u << 10) + 512 + 8);
    size_t at = 4;
    for (uint64_t arrived : {uint64_t{100000}, uint64_t{1} << 20, uint64_t{8} << 20}) {
        Feed(*buf, frame.substr(at, arrived - at));
        at = arrived;
        SCOPED_TRACE(arrived);
        EXPECT_GE(held(), 2 * arrived);
        EXPECT_LE(held(), 2 * (arrived + arrived / 4 + (16 << 10)) + 512);
        EXPECT_LE(buf->cache.capacity(), 2 * (arrived + arrived / 4 + (16 << 10)));
    }
    ASSERT_TRUE(table.delete_buffer(key));
    buf.reset();
    EXPECT_EQ(table.budget()->held_total(), 0u);
}

TEST(IntakeSteps, LargeFramesSharingTooLittleRoomCompleteOneAfterAnotherNeverAllStuck) {
    // Room for one large frame's record and a half: two such frames
    // arriving side by side must not both grow to half and wait for ever.
    constexpr uint64_t kPayload = 400000;
    const uint64_t record = 2 * (kPayload + 12) + 512;
    BufferLimits limits;
    IntakeLimits& in = limits.intake;
    in.sending = 0;
    in.reserve = 0;
    in.parked = 65536;
    in.registered_connection = 16 << 20;
    in.total = record + record / 2 + in.parked;
    BufferCrol table(limits);
    const std::string frame = WireFrame(std::string(kPayload, 'l'));
    std::vector<std::shared_ptr<SocketBuf>> bufs;
    std::vector<size_t> sent(3, 0);
    for (int i = 0; i < 3; ++i) {
        const uint64_t key = net_data::pack_port_and_ip(9200, "10.7.0." + std::to_string(i + 1));
        ASSERT_TRUE(table.add_buffer(key, 20 + i));
        ASSERT_TRUE(table.set_authenticated_id(key, "p" + std::to_string(i)));
        bufs.push_back(table.get_socket_buf(static_cast<uint32_t>(key), 9200));
    }
    // The three send 10 KiB at a time in turn; a connection waiting is not
    // read until the epoll thread re-arms it, its frames handled at once.
    std::vector<msg_data> queued;
    size_t done = 0;
    for (int round = 0; round < 10000 && done < 3; ++round) {
        table.serve_grants();
        for (int i = 0; i < 3; ++i) {
            auto& buf = bufs[i];
            if (sent[i] == frame.size() || buf->parked()) continue;
            const size_t n = std::min<size_t>(10240, frame.size() - sent[i]);
            buf->add_data_to_read_buf(frame.data() + sent[i], n);
            buf->end_read_turn([](bool) {});
            sent[i] += n;
        }
        for (auto& r : DrainWork()) {
            EXPECT_EQ(r.packet, frame.substr(4));
            ++done;  // handled at once: its record goes
        }
        for (auto& buf : bufs) buf->resume();
        EXPECT_LE(table.budget()->held_total(), in.total);
    }
    EXPECT_EQ(done, 3u);
    bufs.clear();
}

TEST(IntakeSteps, ALargeFrameReadWholeFindsTheRoomItsHandlingTakesWhateverOthersSend) {
    // Two frames of 30 MiB from two addresses, sent side by side 64 KiB at
    // a time, and a frame of 8 MiB from a third once they are 20 MiB in:
    // the 8 MiB one, read whole, may still charge its handling (its message
    // parsed and a handler's copies, five times its bytes) although the
    // others' bytes keep coming.
    BufferCrol table;
    struct Sender {
        uint64_t key;
        std::shared_ptr<SocketBuf> buf;
        std::string bytes;
        size_t sent = 0;
    };
    std::vector<Sender> senders;
    for (int i = 0; i < 3; ++i) {
        Sender s;
        s.key = net_data::pack_port_and_ip(9300, "10.8.0." + std::to_string(i + 1));
        ASSERT_TRUE(table.add_buffer(s.key, 30 + i));
        ASSERT_TRUE(table.set_authenticated_id(s.key, "p" + std::to_string(i)));
        s.buf = table.get_socket_buf(static_cast<uint32_t>(s.key), 9300);
        s.bytes = WireFrame(std::string(i == 0 ? 8u << 20 : 30u << 20, 'x'));
        senders.push_back(std::move(s));
    }
    std::vector<msg_data> whole;
    for (int round = 0; round < 20000 && whole.empty(); ++round) {
        table.serve_grants();
        for (auto& s : senders) {
            s.buf->resume();
            if (&s == &senders[0] && senders[1].sent < (20u << 20)) continue;
            if (s.sent == s.bytes.size() || s.buf->parked()) continue;
            const size_t n = std::min<size_t>(65536, s.bytes.size() - s.sent);
            s.buf->add_data_to_read_buf(s.bytes.data() + s.sent, n);
            s.buf->end_read_turn([](bool) {});
            s.sent += n;
        }
        whole = DrainWork();
    }
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_EQ(whole[0].packet.size(), senders[0].bytes.size() - 4);
    EXPECT_TRUE(whole[0].intake->grow(5 * (uint64_t{8} << 20)));
    EXPECT_LE(table.budget()->held_total(), IntakeLimits{}.total);
}

TEST(IntakeSteps, AFrameLongerThanItsTypeMayCarryIsDroppedAsItArrivesHoldingNothing) {
    BufferCrol table;
    auto buf = MakeBuf(table);
    // A height query (64 KiB at most) announced at 16 MiB, then a good
    // frame behind it.
    CommonMsg e;
    e.set_version(global::kNetVersion);
    e.set_type("GetHeightReq");
    e.set_data(std::string(16 << 20, 'q'));
    const std::string oversized = WireFrame(e.SerializeAsString());
    const std::string good = WireFrame(Envelope("GetHeightReq"));
    const std::string bytes = oversized + good;
    uint64_t most = 0;
    for (size_t at = 0; at < bytes.size(); at += 65536) {
        Feed(*buf, bytes.substr(at, 65536));
        most = std::max(most, table.budget()->held(kKey));
    }
    EXPECT_LT(most, 256u << 10);
    auto got = DrainWork();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packet, good.substr(4));
    EXPECT_TRUE(buf->cache.empty());
    // A type that may carry the length is read whole.
    CommonMsg block;
    block.set_version(global::kNetVersion);
    block.set_type("SyncGetBlockAck");
    block.set_data(std::string(1 << 20, 'b'));
    const std::string large = WireFrame(block.SerializeAsString());
    for (size_t at = 0; at < large.size(); at += 65536) Feed(*buf, large.substr(at, 65536));
    EXPECT_EQ(DrainWork().size(), 1u);
}

TEST(IntakeLine, AGrantLandingAsAReadTurnEndsIsNeverLost) {
    // A connection's frame, read whole, waits for room; the room comes back
    // while its read turn ends, in every order the two may take. Each
    // round the frame must end up queued: at once, or when the epoll
    // thread re-arms the connection for the grant.
    const std::string frame = WireFrame(std::string(LineFixture::kHonestPayload, 'h'));
    for (int round = 0; round < 10000; ++round) {
        LineFixture f(1);
        Feeder holder(f, "10.0.0.1", 100);
        const std::string attack = WireFrame(std::string(LineFixture::kAttackerPayload, 'a'));
        holder.buf->add_data_to_read_buf(attack.data(), attack.size() - 1);
        Feeder waiter(f, "10.9.0.1", 9);
        waiter.buf->add_data_to_read_buf(frame.data(), frame.size());
        ASSERT_TRUE(waiter.buf->parked());
        std::atomic<bool> go{false}, over{false};
        std::thread giver([&] {
            while (!go) {
            }
            // Room back: the holder's frame goes.
            f.table.delete_buffer(holder.key);
            holder.buf.reset();
        });
        // Others look at the budget meanwhile: each look at the wait may
        // have to queue for its lock, behind the room given back.
        auto budget = f.table.budget();
        std::thread looker([&] {
            while (!over) budget->held_total();
        });
        bool armed_waiting = false;
        go = true;
        waiter.buf->end_read_turn([&](bool waiting) { armed_waiting = waiting; });
        giver.join();
        over = true;
        looker.join();
        const bool rearmed = !f.Rearmed().empty();
        if (rearmed) {
            // The read turn the grant gives cuts what was read.
            waiter.buf->resume();
        }
        const auto got = DrainWork();
        ASSERT_EQ(got.size(), 1u) << "round " << round << ": armed " << (armed_waiting ? "waiting" : "for reading")
                                  << ", re-armed " << rearmed;
    }
}

TEST(IntakeSteps, FramesThatBeginWaitingNeverLeaveTheFramesUnderWayAllRefused) {
    // Three large frames, each counted to need 12 MiB of a 16 MiB open part
    // (8 MiB of record, 4 MiB of handling): one 6 MiB in, one grown as far
    // as the first can still complete beside it, less than a read short of
    // the limit, and a third that finds no room for its first step and
    // waits with the read that announced it. Those bytes are in the waiting
    // part, not the open one: the first frame must still go on, or every
    // frame would wait with nothing under way left to give room back.
    constexpr uint64_t kMiB = 1 << 20, kFrame = 4 * kMiB, kRecord = 8 * kMiB, kSlack = 1000, kRead = 10000;
    IntakeLimits limits;
    limits.sending = 0;
    limits.send_reserve = 0;
    limits.reserve = 0;
    limits.parked = 64 << 10;
    limits.frame_handled = 12 * kMiB;
    limits.total = 16 * kMiB + limits.parked;
    IntakeBudget budget(limits);
    auto slot = [&](const char* ip) { return budget.partial_slot(net_data::pack_port_and_ip(9, ip)); };
    auto a = slot("10.8.0.1"), b = slot("10.8.0.2"), c = slot("10.8.0.3");
    using V = IntakeBudget::Verdict;
    ASSERT_EQ(a->reserve(true, 6 * kMiB, kFrame, kMiB, 0, kRecord), V::ok);
    ASSERT_EQ(b->reserve(true, 4 * kMiB - kSlack, kFrame, kMiB, 0, kRecord), V::ok);
    ASSERT_EQ(c->reserve(true, 64 << 10, kFrame, kRead, 0, kRecord), V::waiting);
    EXPECT_EQ(a->reserve(true, 7 * kMiB, kFrame, 2 * kMiB, 0, kRecord), V::ok);
    EXPECT_EQ(a->reserve(true, kRecord, kFrame, kFrame, 0, kRecord), V::ok);
}
