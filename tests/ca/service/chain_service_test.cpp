// Start and stop of the chain service: the clock check, what ca_init starts
// and registers, and what ca_cleanup leaves running (nothing of its own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/ca.h"
#include "ca/txbuild/double_spend_cache.h"
#include "ca/flow/failed_tx_cache.h"
#include "ca/blocks/block_storage.h"
#include "common/config.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "net/dispatcher.h"
#include "net/http_server.h"
#include "net/net_tcp.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/printers/scratch_dir.h"
#include "utils/clock/time_util.h"

namespace {

// 2023/07/19 00:00:00 UTC.
constexpr uint64_t kT = 1689724800ULL * 1000000ULL;

// Fixture whose members exist before SetUp runs and go away only after TearDown. GoogleTest builds
// a new one for each test, while the TimeUtil hooks are static and have to be put back by hand.
class ChainService : public ::testing::Test {
protected:
    void SetUp() override {
        // Freezing the local clock at kT makes the printed UTC line and the one-second limits
        // exact, however long a test takes.
        TimeUtil::SetClockForTest([] { return kT; });
        // No test asks a public time server: by default the "server" agrees.
        TimeUtil::SetNtpSourceForTest([] { return kT; });
    }
    void TearDown() override {
        // The hooks would otherwise outlive this fixture and feed a fixed time to later tests in
        // the same process. An empty callable clears each one.
        TimeUtil::SetNtpSourceForTest({});
        TimeUtil::SetClockForTest({});
    }
    std::string LogText() const { return log_.Text(); }

    // Declared before log_, so it is built first and destroyed last.
    ScratchDir dir_;
    rulestest::CapturedLog log_;
};

// A UDP port on the loopback address that takes requests and never answers.
class SilentTimeServer {
public:
    // Binds to port 0, so the kernel picks a free port and parallel runs do not collide.
    SilentTimeServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding matters even though nothing ever reads the socket: requests to a bound port are
        // queued in silence, whereas a closed port could answer with an ICMP error and end the
        // wait early.
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        // Only the kernel knows the chosen port. It comes back in network byte order, hence ntohs.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentTimeServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(ChainService, ClockCheckAllowsOneSecondEitherWay) {
    struct Case {
        // Offset in microseconds, the unit of kT.
        int64_t ntp_minus_local;
        int result;
        const char* ntp_text;
    };
    // The limit is inclusive: 1000000 passes and 1000001 fails. The text drops the fraction, so
    // +1000001 still prints 00:00:01, while -1000001 lands on 23:59:58.999999 and prints 23:59:58.
    // An offset of -kT gives time 0, the epoch.
    const Case cases[] = {
        {0, 0, "2023/07/19 00:00:00"},
        {1000000, 0, "2023/07/19 00:00:01"},
        {-1000000, 0, "2023/07/18 23:59:59"},
        {1000001, -1, "2023/07/19 00:00:01"},
        {-1000001, -1, "2023/07/18 23:59:58"},
        {-static_cast<int64_t>(kT), -1, "1970/01/01 00:00:00"},  // no server answered
    };
    for (const Case& c : cases) {
        // The sum is signed so that negative offsets work, and kT (about 1.7e15) fits easily. The
        // captured case lives in the array, which outlasts the loop.
        TimeUtil::SetNtpSourceForTest([&c] { return static_cast<uint64_t>(static_cast<int64_t>(kT) + c.ntp_minus_local); });
        // Each capture must be closed by GetCapturedStdout before the next one begins, so both
        // belong inside the loop body.
        testing::internal::CaptureStdout();
        EXPECT_EQ(checkNtpTime(), c.result) << c.ntp_minus_local;
        const std::string expected = std::string("UTC Time: 2023/07/19 00:00:00\nNtp Time: ") + c.ntp_text + "\n" +
                                     (c.result == 0 ? "" : "time check fail\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << c.ntp_minus_local;
    }
    // Read once after all cases, so this shows that each message was logged at least once, not
    // which case logged it.
    const std::string log = LogText();
    EXPECT_NE(log.find("ntp timestamp check success"), std::string::npos);
    EXPECT_NE(log.find("ntp timestamp check fail"), std::string::npos);
}

TEST_F(ChainService, ChainHeightIsTheLowThirtyTwoBitsOfTheTop) {
    rulestest::ScratchStore store;
    // A marker value: a failed lookup has to leave the output argument untouched.
    unsigned height = 77;
    EXPECT_EQ(get_chain_height(height), -1);
    EXPECT_EQ(height, 77u);
    {
        DBReadWriter writer;
        // 4294967301 is 2^32 + 5, so cutting it to 32 bits leaves the 5 expected below.
        ASSERT_EQ(writer.WriteData("blktop_", "4294967301"), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    // The network reads it through the callback that registration hands it.
    net_register_chain_height_callback();
    // Fatal on purpose, because the next line calls through the callback.
    ASSERT_TRUE(net_callback::chain_height_callback);
    EXPECT_EQ(net_callback::chain_height_callback(height), 0);
    EXPECT_EQ(height, 5u);
}

// One whole life: start without a reachable time server and without the
// HTTP API, the registrations the network then completes, and the stop.
TEST_F(ChainService, StartsWithoutTimeServerOrHttpAndStopsEveryTimer) {
    rulestest::ScratchStore store;
    auto config = nlohmann::json::parse(global::kConfigJson);
    config["rpc"] = false;
    // The changed settings have to be in place before ca_init, which decides from them whether to
    // register the HTTP routes.
    ASSERT_EQ(MagicSingleton<Config>::GetInstance()->_Parse(config), 0);
    SilentTimeServer silent;
    // The port is copied into the lambda, so the hook does not refer to the socket object, which
    // is destroyed before TearDown clears the hook.
    TimeUtil::SetNtpSourceForTest(
        [port = silent.port()] { return TimeUtil().getNtpTimestampFrom({"127.0.0.1"}, port, 1000, 3); });

    testing::internal::CaptureStdout();
    // Start succeeds although the clock check fails: with no answer the time is 0, printed as
    // 1970, and the failure is only reported.
    EXPECT_TRUE(ca_init());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "UTC Time: 2023/07/19 00:00:00\nNtp Time: 1970/01/01 00:00:00\ntime check fail\n");
    EXPECT_TRUE(HttpServer::cbs.empty()) << "rpc false must not register the HTTP routes";
    EXPECT_TRUE(std::filesystem::is_directory("contract"));

    EXPECT_FALSE(global::ca::blockpool_timer.IsExpired());
    EXPECT_FALSE(global::ca::seekblock_timer.IsExpired());
    // This timer is not started by ca_init, so it reads as expired both here and after the stop.
    EXPECT_TRUE(global::ca::database_timer.IsExpired());
    EXPECT_TRUE(MagicSingleton<BlockStroage>::GetInstance()->TimerRunning());
    EXPECT_TRUE(MagicSingleton<DoubleSpendCache>::GetInstance()->TimerRunning());

    // The network registers its own handlers next; then the seven maps hold
    // exactly these names.
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    dispatcher->registerAll();
    using Pool = ProtobufDispatcher::Pool;
    using Names = std::vector<std::string>;
    // Whole vectors are compared, so a missing, extra or reordered name fails. Lists are in byte
    // order. The parentheses around Names keep the commas inside the braces from splitting the
    // macro arguments.
    EXPECT_EQ(dispatcher->names(Pool::syncBlock),
              (Names{"FastSyncGetBlockAck", "FastSyncGetBlockReq", "FastSyncGetHashAck", "FastSyncGetHashReq",
                     "GetBlockByHashAck", "GetBlockByHashReq", "GetBlockByUtxoAck", "GetBlockByUtxoReq",
                     "SeekPreHashByHightAck", "SeekPreHashByHightReq", "SyncFromZeroGetBlockAck",
                     "SyncFromZeroGetBlockReq", "SyncFromZeroGetSumHashAck", "SyncFromZeroGetSumHashReq",
                     "SyncGetBlockAck", "SyncGetBlockReq", "SyncGetHeightHashAck", "SyncGetHeightHashReq",
                     "SyncGetSumHashAck", "SyncGetSumHashReq", "SyncNodeHashAck", "SyncNodeHashReq"}));
    EXPECT_EQ(dispatcher->names(Pool::tx), Names{"TxMsgReq"});
    EXPECT_EQ(dispatcher->names(Pool::saveBlock), Names{"BuildBlockBroadcastMsg"});
    EXPECT_EQ(dispatcher->names(Pool::block), (Names{"BlockMsg", "BuildBlockBroadcastMsgAck"}));
    EXPECT_EQ(dispatcher->names(Pool::ca),
              (Names{"BlockStatus", "GetAllInvestAddressReq", "GetAllStakeNodeListReq", "GetBalanceReq",
                     "GetBlockReq", "GetBonusListReq", "GetHeightReq", "GetInvestListReq", "GetNodeInfoReq",
                     "GetRestInvestAmountReq", "GetSDKReq", "GetSignCountListReq", "GetStakeListReq",
                     "GetUtxoReq", "IsOnChainReq", "MultiSignTxReq"}));
    // Only the count is checked for this map, so a new network handler means changing this number.
    EXPECT_EQ(dispatcher->names(Pool::net).size(), 16u);
    EXPECT_EQ(dispatcher->names(Pool::broadcast), Names{"BuildBlockBroadcastMsg"});
    // A received block broadcast is stored and relayed.
    const auto routes = dispatcher->routes("BuildBlockBroadcastMsg");
    // Fatal, since the next lines index both entries. Their order is checked too: saving comes
    // before relaying.
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].first, Pool::saveBlock);
    EXPECT_EQ(routes[1].first, Pool::broadcast);

    // The stop creates the failed-transaction cache when nothing had, and
    // stops its timer as well.
    MagicSingleton<FailedTransactionCache>::DesInstance();
    ca_cleanup();
    EXPECT_TRUE(global::ca::blockpool_timer.IsExpired());
    EXPECT_TRUE(global::ca::seekblock_timer.IsExpired());
    EXPECT_TRUE(global::ca::database_timer.IsExpired());
    EXPECT_FALSE(MagicSingleton<FailedTransactionCache>::GetInstance()->TimerRunning());
    EXPECT_FALSE(MagicSingleton<BlockStroage>::GetInstance()->TimerRunning());
    EXPECT_FALSE(MagicSingleton<DoubleSpendCache>::GetInstance()->TimerRunning());
    // The store is closed.
    uint64_t top = 0;
    // The read has to fail with DB_ERROR, which shows that ca_cleanup closed the database while
    // the scratch store object was still in scope.
    EXPECT_EQ(DBReader().GetBlockTop(top), DB_ERROR);
}

}  // namespace
