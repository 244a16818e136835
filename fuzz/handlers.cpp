// Received envelopes through the dispatcher into the node's own handlers: the
// table the node registers at start (network, chain and query handlers) over
// a real store with the genesis block and the node's own account, in a
// scratch folder. What needs a running network is left out: no sockets, no
// timers, no sync thread. Answers go to the send cache of the connection the
// envelope came in on and must be well-formed frames of this node's version.
//
// Input as for the decoding target (fuzz/envelope.h), byte 1 of the built
// form picking one of the registered type names. Each input waits until
// every pool is idle again, so that a fault is charged to the input that
// caused it.
//
// Runs in a scratch folder made under the current directory at start; run it
// without a network (unshare --net), as handlers may try to reach peers an
// input names.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "ca/ca.h"
#include "ca/light_client.h"
#include "common.pb.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/rocksdb.h"
#include "fuzz/envelope.h"
#include "fuzz/fuzz_check.h"
#include "main/main.h"
#include "net/dispatcher.h"
#include "net/global.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "utils/accounts/account_manager.h"

namespace {

constexpr uint32_t kClientIp = 0x0900000A;
constexpr uint16_t kClientPort = 5000;
int g_client_fd = -1;
bool g_registered = false;
std::vector<std::string> g_names;  // registered type names, for the built form
std::filesystem::path g_scratch;

void RemoveScratch() {
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
}

// Pool threads are pinned to processors at start; keep them on the ones
// this process was given, so that a run stays within its share.
void KeepThreadsOn(const cpu_set_t& allowed) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid > 0) sched_setaffinity(tid, sizeof allowed, &allowed);
    }
    closedir(dir);
}

bool PoolsIdle() { return MagicSingleton<taskPool>::GetInstance()->all_idle(); }

// Every frame in the client's send cache: length, envelope of this node's
// version, flag and checksum fields. The cache is emptied.
void CheckAnswers() {
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const uint64_t key = net_data::pack_port_and_ip(kClientPort, kClientIp);
    const std::string cache = buffers->get_write_buffer_queue(key);
    size_t pos = 0;
    while (pos < cache.size()) {
        check(pos + 4 <= cache.size());
        uint32_t len = 0;
        std::memcpy(&len, cache.data() + pos, 4);
        check(len >= 12 && pos + 4 + len <= cache.size());
        CommonMsg env;
        check(env.ParseFromString(cache.substr(pos + 4, len - 12)));
        check(env.version() == global::kNetVersion && !env.type().empty());
        pos += 4 + len;
    }
    buffers->pop_n_write_buffer_queue(key, cache.size());
    // Write events for the cache are not served here.
    msg_data ignored;
    while (!global::queue_write.IsEmpty()) global::queue_write.try_wait_pop(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);
    char name[] = "handlers-fuzz-XXXXXX";
    if (!mkdtemp(name)) abort();
    g_scratch = std::filesystem::absolute(name);
    std::atexit(RemoveScratch);
    std::filesystem::current_path(g_scratch);
    if (!InitConfig() || !InitAccount() || !InitRocksDb()) {
        std::fprintf(stderr, "the scratch node does not start\n");
        abort();
    }
    // Closed at the end of the run as the node closes it at its stop, before
    // the engine's own statics go.
    std::atexit([] { DBShutdown(); });
    MagicSingleton<PeerNode>::GetInstance()->set_self_id(
        MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr());

    // A descriptor of the process's own that handlers may close without harm.
    g_client_fd = ::dup(STDERR_FILENO);
    check(MagicSingleton<BufferCrol>::GetInstance()->add_buffer(kClientIp, kClientPort, g_client_fd));

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    auto d = MagicSingleton<ProtobufDispatcher>::GetInstance();
    RegisterChainRooms();
    RegisterInterface();
    RegisterCallback();
    d->registerAll();
    KeepThreadsOn(allowed);
    d->set_registration_check([](const msg_data&) { return g_registered; });

    using Pool = ProtobufDispatcher::Pool;
    for (Pool pool : {Pool::ca, Pool::net, Pool::broadcast, Pool::tx, Pool::syncBlock, Pool::saveBlock, Pool::block})
        for (const std::string& n : d->names(pool)) g_names.push_back(n);
    g_names.push_back("TxStatus");  // defined by the schemas, handled by no one
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvelope envelope;
    if (!EnvelopeFromInput(data, size, g_names, envelope)) return 0;
    g_registered = envelope.registered;

    // A handler may have dropped the connection's buffer with the peer.
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    if (!buffers->is_exists(kClientIp, kClientPort)) {
        if (fcntl(g_client_fd, F_GETFD) == -1) g_client_fd = ::dup(STDERR_FILENO);
        check(buffers->add_buffer(kClientIp, kClientPort, g_client_fd));
    }

    const msg_data received = ReceivedOn(envelope.bytes, g_client_fd, kClientIp, kClientPort);
    const int ret = MagicSingleton<ProtobufDispatcher>::GetInstance()->handle(received);
    check(ret == 0 || (ret <= -1 && ret >= ProtobufDispatcher::kOverBudget));
    // Handlers that wait for peers' answers give up after their time-outs;
    // the run's -timeout marks an input that keeps the pools busy too long.
    while (!PoolsIdle()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    CheckAnswers();
    return 0;
}
