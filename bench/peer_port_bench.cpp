// What the largest input of each peer message type costs the node: every
// type the node registers, sent once at the largest size its connection may
// send it (1 MiB before registration, else the type's size cap, at most
// 100 MB), in the shape that costs most: empty entries of its most costly
// repeated field, or, for a type that carries a transaction, block or
// envelope in its bytes, that inner record made of empty entries. Each goes
// through the dispatcher, with the connection's intake charge, into the
// node's own handlers over a scratch store with the genesis block, and is
// measured until every pool is idle again: the dispatcher's code, the
// process's processor time and the peak of its resident memory above what
// it held before. One line per type.
//
// Runs in a scratch folder made under the current directory; run it without
// a network (unshare --net --mount), as handlers may try to reach peers.
// Built with the tests (it reads /proc through their helpers).
//
// peer_port_bench [type [repetitions]]: only the lines of that type (and
// "CommonMsg" for the padded envelopes), each sent that many times, so that
// one line can be timed against another build's. The last lines ask a
// light client's block list at a height of forty blocks of 900 KB, once and
// from thirty connections at once (the "bytes" column counts the
// questions).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include "ca/ca.h"
#include "ca/light_client.h"
#include "common.pb.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "block.pb.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "net/dispatcher.h"
#include "net/global.h"
#include "net/intake.h"
#include "net/pack.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "proto/parsed_size.h"
#include "tests/attack/hostile_peers.h"
#include "tests/net/net_test_util.h"
#include "utils/accounts/account_manager.h"
#include "utils/text/util.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr uint32_t kIp = 0x0900000A;
constexpr uint16_t kPort = 5000;
constexpr uint64_t kLargestFrame = kMaxFrameLength;

std::string Tag(int number, int wire) { return nettest::Varint((static_cast<uint64_t>(number) << 3) | wire); }

std::string Delimited(int number, const std::string& body) { return Tag(number, 2) + nettest::Varint(body.size()) + body; }

// Empty entries of a repeated field (messages or texts), or single-byte
// values of a repeated scalar (packed), filling about `size` bytes.
std::string Entries(const FieldDescriptor* f, uint64_t size) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        const std::string one = Tag(f->number(), 2) + std::string(1, '\0');
        std::string out;
        out.reserve(size);
        while (out.size() + one.size() <= size) out += one;
        return out;
    }
    const uint64_t body = size > 8 ? size - 8 : 0;
    return Delimited(f->number(), std::string(body, '\x01'));
}

// The bytes of a message of `type` of about `size` bytes that parse into
// the most: empty entries of its most costly repeated field, one level down
// through a singular message field when that costs more.
std::string Costliest(const Descriptor* type, uint64_t size, int depth = 0) {
    std::string best;
    uint64_t bestCost = 0;
    const auto consider = [&](std::string bytes) {
        uint64_t cost = 0;
        if (parsed_size::Estimate(type, bytes, cost) && cost > bestCost) {
            bestCost = cost;
            best = std::move(bytes);
        }
    };
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* f = type->field(i);
        if (f->is_repeated()) {
            consider(Entries(f, size));
        } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth < 1 && size > 16) {
            consider(Delimited(f->number(), Costliest(f->message_type(), size - 16, depth + 1)));
        }
    }
    if (best.empty()) {
        // No repeated field: the largest text.
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldDescriptor* f = type->field(i);
            if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && size > 16)
                return Delimited(f->number(), std::string(size - 16, 'a'));
        }
    }
    return best;
}

// Records that travel inside bytes fields: a transaction, a block or an
// envelope made of empty entries, put where the type carries it.
std::string Carried(const std::string& name, uint64_t size) {
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    // Never above the largest block, which no record in the chain passes.
    const uint64_t most = std::min<uint64_t>(size, 1000000) - 64;
    const auto inner = [&](const char* type) { return Costliest(pool->FindMessageTypeByName(type), most); };
    if (name == "TxMsgReq") return Delimited(2, Delimited(2, inner("CTransaction")));
    if (name == "MultiSignTxReq") return Delimited(3, inner("CTransaction"));
    if (name == "BlockMsg") return Delimited(5, inner("CBlock"));
    if (name == "BuildBlockBroadcastMsg") return Delimited(2, inner("CBlock"));
    if (name == "SyncGetBlockAck") return Delimited(2, inner("CBlock"));
    if (name == "FastSyncGetBlockAck") return Delimited(2, Delimited(2, inner("CBlock")));
    if (name == "SyncFromZeroGetBlockAck") return Delimited(4, inner("CBlock"));
    if (name == "BroadcastMsgReq") return Delimited(2, inner("CommonMsg"));
    return "";
}

double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Result {
    int code = 0;
    double cpu_ms = 0;
    size_t peak_kib = 0;
    double wall_ms = 0;
};

// Envelope bytes received on the client's connection with the charge its
// socket buffer would have taken.
Result SendEnvelope(IntakeBudget& budget, bool registered, std::string envelope) {
    msg_data d;
    d.type = 1;
    d.fd = 3;
    d.ip = kIp;
    d.port = kPort;
    net_pack pack;
    pack.data = std::move(envelope);
    pack.len = static_cast<int32_t>(pack.data.size() + 12);
    pack.checksum = Util::adler32(pack.data);
    d.packet = Pack::packag_to_str(pack).substr(4);
    d.frame = pack;
    pack = net_pack();
    d.intake = budget.take(net_data::pack_port_and_ip(kPort, kIp), registered, 2 * uint64_t{d.packet.size()} + 512);

    zavtest::ResetPeak(getpid());
    const size_t before = zavtest::RssKiB(getpid());
    const double cpu = ProcessSeconds();
    const auto start = std::chrono::steady_clock::now();
    Result r;
    r.code = d.intake ? MagicSingleton<ProtobufDispatcher>::GetInstance()->handle(d) : ProtobufDispatcher::kOverBudget;
    d = msg_data();
    while (!MagicSingleton<taskPool>::GetInstance()->all_idle()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.cpu_ms = (ProcessSeconds() - cpu) * 1000;
    const size_t peak = zavtest::PeakKiB(getpid());
    r.peak_kib = peak > before ? peak - before : 0;
    // Answers and write events are not served here.
    MagicSingleton<BufferCrol>::GetInstance()->pop_n_write_buffer_queue(net_data::pack_port_and_ip(kPort, kIp),
                                                                        1 << 30);
    msg_data ignored;
    while (!global::queue_write.IsEmpty()) global::queue_write.try_wait_pop(ignored);
    return r;
}

// One envelope of `type` carrying `payload`.
Result Send(IntakeBudget& budget, bool registered, const std::string& type, const std::string& payload) {
    CommonMsg env;
    env.set_version(global::kNetVersion);
    env.set_type(type);
    env.set_data(payload);
    return SendEnvelope(budget, registered, env.SerializeAsString());
}

// Forty blocks of 900 KB, each with fifteen signatures, stored at height 1
// of the scratch store: the costliest height a light client may ask about.
void StoreManyLargeBlocksAtHeightOne() {
    std::vector<std::string> at_zero;
    DBReadWriter writer;
    writer.GetBlockHashsByBlockHeight(0, at_zero);
    for (int i = 0; i < 40; ++i) {
        CBlock block;
        block.set_time(1700000000000000ULL + static_cast<uint64_t>(i));
        block.set_prevhash(at_zero.empty() ? "" : at_zero[0]);
        block.set_height(1);
        block.set_data(std::string(900000, static_cast<char>('a' + i % 26)));
        for (int k = 0; k < 15; ++k) {
            CSign* sign = block.add_sign();
            sign->set_pub(std::string(44, static_cast<char>('k' + k)));
            sign->set_sign(std::string(64, 's'));
        }
        block.set_hash(std::to_string(100 + i) + std::string(61, 'h'));
        writer.SetBlockHeightByBlockHash(block.hash(), 1);
        writer.SetBlockHashByBlockHeight(1, block.hash(), true);
        writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString());
    }
    writer.SetBlockTop(1);
    writer.TransactionCommit();
}

// n envelopes at once, as n connections of one address would send them.
Result SendAtOnce(IntakeBudget& budget, bool registered, const std::string& envelope, int n) {
    std::vector<msg_data> frames;
    for (int i = 0; i < n; ++i) {
        msg_data d;
        d.type = 1;
        d.fd = 3;
        d.ip = kIp;
        d.port = static_cast<uint16_t>(kPort + 1 + i);
        net_pack pack;
        pack.data = envelope;
        pack.len = static_cast<int32_t>(pack.data.size() + 12);
        pack.checksum = Util::adler32(pack.data);
        d.packet = Pack::packag_to_str(pack).substr(4);
        d.frame = pack;
        d.intake = budget.take(net_data::pack_port_and_ip(d.port, kIp), registered, 2 * uint64_t{d.packet.size()} + 512);
        MagicSingleton<BufferCrol>::GetInstance()->add_buffer(kIp, d.port, ::dup(STDERR_FILENO));
        frames.push_back(std::move(d));
    }
    zavtest::ResetPeak(getpid());
    const size_t before = zavtest::RssKiB(getpid());
    const double cpu = ProcessSeconds();
    const auto start = std::chrono::steady_clock::now();
    Result r;
    for (auto& d : frames) r.code = MagicSingleton<ProtobufDispatcher>::GetInstance()->handle(d);
    frames.clear();
    while (!MagicSingleton<taskPool>::GetInstance()->all_idle()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.cpu_ms = (ProcessSeconds() - cpu) * 1000;
    const size_t peak = zavtest::PeakKiB(getpid());
    r.peak_kib = peak > before ? peak - before : 0;
    for (int i = 0; i < n; ++i)
        MagicSingleton<BufferCrol>::GetInstance()->delete_buffer(kIp, static_cast<uint16_t>(kPort + 1 + i));
    msg_data ignored;
    while (!global::queue_write.IsEmpty()) global::queue_write.try_wait_pop(ignored);
    return r;
}

// An envelope of `size` bytes: a height query followed by empty fields no
// envelope defines (two bytes each).
std::string PaddedEnvelope(uint64_t size) {
    CommonMsg env;
    env.set_version(global::kNetVersion);
    env.set_type("GetHeightReq");
    std::string bytes = env.SerializeAsString();
    bytes.reserve(size);
    while (bytes.size() + 2 <= size) bytes += std::string("\x4A\x00", 2);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    google::protobuf::SetLogHandler(nullptr);
    char name[] = "peer-port-bench-XXXXXX";
    if (!mkdtemp(name)) return 1;
    const std::filesystem::path scratch = std::filesystem::absolute(name);
    std::filesystem::current_path(scratch);
    if (!InitConfig() || !InitAccount() || !InitRocksDb()) {
        std::cerr << "peer_port_bench: the scratch node does not start" << std::endl;
        return 1;
    }
    MagicSingleton<PeerNode>::GetInstance()->set_self_id(
        MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr());
    MagicSingleton<BufferCrol>::GetInstance()->add_buffer(kIp, kPort, ::dup(STDERR_FILENO));
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    RegisterChainRooms();
    RegisterInterface();
    RegisterCallback();
    dispatcher->registerAll();
    bool registered = false;
    dispatcher->set_registration_check([&](const msg_data&) { return registered; });

    using Pool = ProtobufDispatcher::Pool;
    std::vector<std::string> names;
    for (Pool pool : {Pool::ca, Pool::net, Pool::broadcast, Pool::tx, Pool::syncBlock, Pool::saveBlock, Pool::block})
        for (const std::string& n : dispatcher->names(pool))
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);

    IntakeBudget budget;
    std::printf("%-28s %-12s %12s %-10s %6s %10s %10s %10s\n", "type", "connection", "bytes", "shape", "code",
                "cpu ms", "peak MiB", "wall ms");
    for (const std::string& type : names) {
        if (!only.empty() && type != only) continue;
        registered = !ProtobufDispatcher::allowed_before_registration(type);
        const uint64_t limit = registered ? kLargestFrame - 64 : budget.limits().unregistered_frame - 64;
        const uint64_t size = std::min<uint64_t>(ProtobufDispatcher::size_cap(type), limit);
        const Descriptor* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
        const std::vector<std::pair<const char*, std::string>> shapes = {{"entries", Costliest(d, size)},
                                                                         {"carried", Carried(type, size)}};
        for (const auto& [shape, payload] : shapes) {
            if (payload.empty()) continue;
            for (int rep = 0; rep < repetitions; ++rep) {
                const Result r = Send(budget, registered, type, payload);
                std::printf("%-28s %-12s %12zu %-10s %6d %10.1f %10.1f %10.1f\n", type.c_str(),
                            registered ? "registered" : "any", payload.size(), shape, r.code, r.cpu_ms,
                            static_cast<double>(r.peak_kib) / 1024, r.wall_ms);
                std::fflush(stdout);
            }
        }
    }
    // The envelope itself, padded to the largest frame of each kind of
    // connection.
    for (const bool reg : {false, true}) {
        if (!only.empty() && only != "CommonMsg") break;
        registered = reg;
        const uint64_t size = reg ? kLargestFrame - 64 : budget.limits().unregistered_frame - 64;
        const Result r = SendEnvelope(budget, reg, PaddedEnvelope(size));
        std::printf("%-28s %-12s %12zu %-10s %6d %10.1f %10.1f %10.1f\n", "CommonMsg", reg ? "registered" : "any",
                    static_cast<size_t>(size), "padded", r.code, r.cpu_ms, static_cast<double>(r.peak_kib) / 1024,
                    r.wall_ms);
        std::fflush(stdout);
    }
    // A light client's block list at a height of forty blocks of 900 KB,
    // asked once and by thirty connections at once.
    if (only.empty() || only == "GetBlockReq") {
        StoreManyLargeBlocksAtHeightOne();
        registered = false;
        GetBlockReq req;
        req.set_version(global::kVersion);
        req.set_height(1);
        CommonMsg env;
        env.set_version(global::kNetVersion);
        env.set_type("GetBlockReq");
        env.set_data(req.SerializeAsString());
        for (const int n : {1, 30}) {
            for (int rep = 0; rep < repetitions; ++rep) {
                const Result r = SendAtOnce(budget, false, env.SerializeAsString(), n);
                std::printf("%-28s %-12s %12d %-10s %6d %10.1f %10.1f %10.1f\n", "GetBlockReq", "any", n,
                            "40x900KB", r.code, r.cpu_ms, static_cast<double>(r.peak_kib) / 1024, r.wall_ms);
                std::fflush(stdout);
            }
        }
    }
    DBShutdown();
    std::error_code ec;
    std::filesystem::current_path(scratch.parent_path());
    std::filesystem::remove_all(scratch, ec);
    std::_Exit(0);  // the pools' threads are not stopped
}
