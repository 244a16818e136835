// Parking of early transactions: when a parked height is retried, dropped
// or kept, the time window of the pass, the bounds, and the retried
// message going through admission again. Real store for the top, a peer
// table filled here, a fixed clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ca/flow/failed_tx_cache.h"
#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_storage.h"
#include "ca/rules/clock.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "net/peer_node.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/printers/scratch_dir.h"
#include "tests/harness/time_units.h"
#include "tests/harness/wait.h"

namespace {

class Parking : public ::testing::Test {
protected:
    static constexpr uint64_t kNow = 1709251200ULL * kSecond;
    void SetUp() override
    {
        dir_ = std::make_unique<ScratchDir>();
        log_ = std::make_unique<rulestest::CapturedLog>();
        store_ = std::make_unique<rulestest::ScratchStore>();
        ca_clock::SetForTest([this] { return now_; });
        Fresh();
    }
    void TearDown() override
    {
        ca_clock::SetForTest({});
        MagicSingleton<FailedTransactionCache>::DesInstance();
        MagicSingleton<BlockStroage>::DesInstance();
        MagicSingleton<PeerNode>::DesInstance();
        store_.reset();
        log_.reset();
        dir_.reset();
    }

    // An empty cache whose timer is stopped and whose retries are recorded.
    FailedTransactionCache& Fresh()
    {
        MagicSingleton<FailedTransactionCache>::DesInstance();
        auto cache = MagicSingleton<FailedTransactionCache>::GetInstance();
        cache->stop_Timer();
        retried_.clear();
        retriedOwners_.clear();
        cache->SetRetryForTest([this](const TxMsgReq& msg, uint64_t owner) {
            retried_.push_back(msg);
            retriedOwners_.push_back(owner);
        });
        return *cache;
    }
    static void Top(uint64_t top)
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetBlockTop(static_cast<unsigned int>(top)), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    // `total` peers, the first `reached` of them at height, the rest below.
    static void Peers(size_t total, size_t reached, uint64_t height)
    {
        MagicSingleton<PeerNode>::DesInstance();
        for (size_t i = 0; i < total; ++i)
        {
            Node node("peer" + std::to_string(100 + i));
            node.height = static_cast<uint32_t>(i < reached ? height : height - 1);
            MagicSingleton<PeerNode>::GetInstance()->add_or_update(node);
        }
    }
    // A flow message of a transaction made at `time` (n tells them apart),
    // padded by `pad` bytes of data.
    static TxMsgReq Msg(uint64_t time, uint64_t height, uint32_t n = 0, size_t pad = 0)
    {
        CTransaction tx;
        tx.set_time(time);
        tx.set_n(n);
        tx.set_data(std::string(pad, 'd'));
        tx.set_type(global::ca::kTransactionType);
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        TxMsgReq msg;
        msg.set_version(global::kVersion);
        msg.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        msg.mutable_txmsginfo()->set_height(height);
        return msg;
    }
    static FailedTransactionCache& Cache() { return *MagicSingleton<FailedTransactionCache>::GetInstance(); }
    bool Logged(const std::string& text) const { return log_->Text().find(text) != std::string::npos; }

    uint64_t now_ = kNow;
    std::vector<TxMsgReq> retried_;
    std::vector<uint64_t> retriedOwners_;
    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    std::unique_ptr<rulestest::ScratchStore> store_;
};

TEST_F(Parking, HeightIsRetriedOnceTheChainAndEnoughPeersReachedIt)
{
    constexpr uint64_t H = 101;
    enum Outcome { kRetried, kKept, kDropped };
    struct Case {
        const char* what;
        uint64_t top;
        size_t peers, reached;
        Outcome outcome;
    };
    for (const Case& c : std::vector<Case>{
             {"30 of 40 peers and the chain", H, 40, 30, kRetried},
             {"29 of 40 peers", H + 5, 40, 29, kKept},
             {"all 20 of 20 peers", H, 20, 20, kRetried},
             {"19 of 20 peers", H, 20, 19, kKept},
             {"peers but not the chain", H - 1, 40, 40, kKept},
             {"two above the top", H - 2, 40, 0, kKept},
             {"three above the top", H - 3, 40, 40, kDropped},
         })
    {
        Fresh();
        Top(c.top);
        Peers(c.peers, c.reached, H);
        const TxMsgReq first = Msg(kNow - kSecond, H, 1), second = Msg(kNow, H, 2);
        ASSERT_EQ(Cache().Add(H, first), 0);
        ASSERT_EQ(Cache().Add(H, second), 0);
        Cache().Check();
        if (c.outcome == kRetried)
        {
            ASSERT_EQ(retried_.size(), 2u) << c.what;
            EXPECT_EQ(retried_[0].SerializeAsString(), first.SerializeAsString()) << c.what;
            EXPECT_EQ(retried_[1].SerializeAsString(), second.SerializeAsString()) << c.what;
        }
        else
        {
            EXPECT_TRUE(retried_.empty()) << c.what;
        }
        EXPECT_EQ(Cache().is_empty(), c.outcome != kKept) << c.what;
    }
}

TEST_F(Parking, PassDropsMessagesThatLeftTheTimeWindow)
{
    Top(100);
    Peers(1, 0, 101);
    ASSERT_EQ(Cache().Add(101, Msg(kNow - 10 * kSecond, 101, 1)), 0);
    ASSERT_EQ(Cache().Add(101, Msg(kNow - 10 * kSecond - 1, 101, 2)), 0);
    ASSERT_EQ(Cache().Add(102, Msg(kNow + 11 * kSecond, 102, 3)), 0);
    Cache().Check();
    EXPECT_EQ(Cache().counts(), (std::map<uint64_t, size_t>{{101, 1}}));
    EXPECT_TRUE(Logged("out of the time window"));

    // Once the chain gets there, the one left is retried.
    Top(101);
    Peers(1, 1, 101);
    Cache().Check();
    ASSERT_EQ(retried_.size(), 1u);
    CTransaction tx;
    ASSERT_TRUE(tx.ParseFromString(retried_[0].txmsginfo().tx()));
    EXPECT_EQ(tx.n(), 1u);
}

TEST_F(Parking, RetriedMessageThatAgedIsRefusedByAdmission)
{
    Top(101);
    Peers(1, 1, 101);
    const TxMsgReq msg = Msg(kNow - 9 * kSecond, 101);
    ASSERT_EQ(Cache().Add(101, msg), 0);
    Cache().Check();
    ASSERT_EQ(retried_.size(), 1u);
    // The tx pool runs it two seconds later.
    now_ += 2 * kSecond;
    RetryParkedTx(retried_[0], retriedOwners_[0]);
    CTransaction tx;
    ASSERT_TRUE(tx.ParseFromString(msg.txmsginfo().tx()));
    EXPECT_TRUE(Logged("TTT tx verify <fail!!!> txhash:" + tx.hash() + ", ret:-4")) << log_->Text();
    EXPECT_TRUE(Logged("tx timeout:11"));
}

TEST_F(Parking, BoundedPerHeightAndInAllAndATransactionIsKeptOnce)
{
    // The bounds as the node runs with them.
    for (uint32_t n = 0; n < FailedTransactionCache::kMaxPerHeight; ++n) ASSERT_EQ(Cache().Add(7, Msg(kNow, 7, n)), 0);
    EXPECT_EQ(Cache().Add(7, Msg(kNow, 7, 20000)), -1);
    EXPECT_EQ(Cache().Add(7, Msg(kNow, 7, 3)), 0);  // a repeat is no addition
    EXPECT_EQ(Cache().counts().at(7), FailedTransactionCache::kMaxPerHeight);

    Fresh().SetLimitsForTest(3, 5);
    EXPECT_EQ(Cache().Add(1, Msg(kNow, 1, 1)), 0);
    EXPECT_EQ(Cache().Add(1, Msg(kNow, 1, 1)), 0);
    EXPECT_EQ(Cache().Add(1, Msg(kNow, 1, 2)), 0);
    EXPECT_EQ(Cache().Add(1, Msg(kNow, 1, 3)), 0);
    EXPECT_EQ(Cache().Add(1, Msg(kNow, 1, 4)), -1);
    EXPECT_EQ(Cache().Add(2, Msg(kNow, 2, 1)), 0);  // the same transaction under another height
    EXPECT_EQ(Cache().Add(2, Msg(kNow, 2, 2)), 0);
    EXPECT_EQ(Cache().Add(3, Msg(kNow, 3, 1)), -1);  // five in all
    EXPECT_EQ(Cache().counts(), (std::map<uint64_t, size_t>{{1, 3}, {2, 2}}));

    // Room comes back as the pass removes messages.
    Top(1);
    Peers(0, 0, 1);
    Cache().Check();
    EXPECT_EQ(retried_.size(), 3u);
    EXPECT_EQ(Cache().Add(3, Msg(kNow, 3, 1)), 0);
}

TEST_F(Parking, KeepsOnlyWhatAdmissionReadsChargedToItsConnection)
{
    TxMsgReq msg = Msg(kNow, 7, 1, 5000);
    *msg.mutable_vrfinfo()->mutable_data() = "{\"hash\":\"h\"}";
    // What admission never reads again.
    msg.mutable_txvrfinfo()->set_data(std::string(100000, 'v'));
    for (int i = 0; i < 1000; ++i) msg.add_prevblkhashs(std::string(64, 'p'));
    msg.add_signnodemsg()->set_id(std::string(100000, 's'));
    ASSERT_EQ(Cache().Add(7, msg, 42), 0);
    EXPECT_LT(Cache().bytes(42), 5000u + 1024);
    EXPECT_EQ(Cache().bytes(), Cache().bytes(42));

    Top(7);
    Peers(0, 0, 7);
    Cache().Check();
    ASSERT_EQ(retried_.size(), 1u);
    EXPECT_EQ(retried_[0].txmsginfo().SerializeAsString(), msg.txmsginfo().SerializeAsString());
    EXPECT_EQ(retried_[0].vrfinfo().SerializeAsString(), msg.vrfinfo().SerializeAsString());
    EXPECT_EQ(retried_[0].version(), msg.version());
    EXPECT_FALSE(retried_[0].has_txvrfinfo());
    EXPECT_EQ(retried_[0].prevblkhashs_size(), 0);
    EXPECT_EQ(retried_[0].signnodemsg_size(), 0);
    EXPECT_EQ(Cache().bytes(), 0u);

    // A body larger than a block is not parked at all.
    EXPECT_EQ(Cache().Add(7, Msg(kNow, 7, 2, ca_algorithm::kMaxBlockSize)), -1);
}

TEST_F(Parking, AFloodingConnectionFillsItsShareAndOthersStillPark)
{
    constexpr uint64_t kFlooder = 1, kHonest = 2, kThird = 3;
    const uint64_t size = Msg(kNow, 9, 0, 10000).ByteSizeLong();
    const uint64_t one = FailedTransactionCache::Cost(size + 64);
    struct Case {
        const char* what;
        size_t perHeight, total;
        uint64_t bytes;
    };
    for (const Case& c : std::vector<Case>{
             {"bytes", 100000, 100000, 40 * one},
             {"count in all", 100000, 40, UINT64_MAX},
             {"count at the height", 40, 100000, UINT64_MAX},
         })
    {
        Fresh().SetLimitsForTest(c.perHeight, c.total, c.bytes);
        uint32_t n = 0;
        // The flooder takes everything there is.
        while (Cache().Add(9, Msg(kNow, 9, ++n, 10000), kFlooder) == 0 && n < 1000) {}
        const auto flooded = Cache().counts().at(9);
        EXPECT_GE(flooded, 39u) << c.what;
        EXPECT_LE(flooded, 40u) << c.what;
        EXPECT_FALSE(Cache().HasRoom(9, size, kFlooder)) << c.what;

        // Another connection still parks up to its half, each time in
        // place of one of the flooder's newest.
        EXPECT_TRUE(Cache().HasRoom(9, size, kHonest)) << c.what;
        for (int i = 0; i < 19; ++i) ASSERT_EQ(Cache().Add(9, Msg(kNow, 9, ++n, 10000), kHonest), 0) << c.what << i;
        EXPECT_EQ(Cache().counts().at(9), flooded) << c.what;
        EXPECT_NEAR(Cache().bytes(kHonest), 19 * one, 19 * 4) << c.what;
        // The flooder, above its half, gets nothing back.
        EXPECT_EQ(Cache().Add(9, Msg(kNow, 9, ++n, 10000), kFlooder), -1) << c.what;
        // A third connection: thirds now.
        for (int i = 0; i < 13; ++i) ASSERT_EQ(Cache().Add(9, Msg(kNow, 9, ++n, 10000), kThird), 0) << c.what << i;
        EXPECT_EQ(Cache().Add(9, Msg(kNow, 9, ++n, 10000), kThird), -1) << c.what;
        EXPECT_EQ(Cache().counts().at(9), flooded) << c.what;
        if (c.bytes != UINT64_MAX) EXPECT_LE(Cache().bytes(), c.bytes) << c.what;

        // Everything leaves with the pass, and the books are square.
        Top(9);
        Peers(0, 0, 9);
        Cache().Check();
        EXPECT_TRUE(Cache().is_empty()) << c.what;
        EXPECT_EQ(Cache().bytes(), 0u) << c.what;
        EXPECT_EQ(Cache().bytes(kHonest), 0u) << c.what;
        Top(0);
    }
}

TEST_F(Parking, RetryIsChargedToTheConnectionThatParkedIt)
{
    // Connection keys: port << 32 | address.
    constexpr uint64_t kA = (4001ull << 32) | 0x0A00000Bu, kB = (4002ull << 32) | 0x0A00000Cu;
    Fresh().SetLimitsForTest(2, 2);
    Top(101);
    Peers(1, 1, 101);
    ASSERT_EQ(Cache().Add(101, Msg(kNow, 101, 1), kA), 0);
    ASSERT_EQ(Cache().Add(101, Msg(kNow, 101, 2), kB), 0);
    Cache().Check();
    ASSERT_EQ(retried_.size(), 2u);
    EXPECT_EQ(retriedOwners_, (std::vector<uint64_t>{kA, kB}));

    // A fills the cache; a retry of its own that must park again finds its
    // share taken, as its first offer would, while B's still finds room.
    ASSERT_EQ(Cache().Add(200, Msg(kNow, 200, 3), kA), 0);
    ASSERT_EQ(Cache().Add(200, Msg(kNow, 200, 4), kA), 0);
    const auto hashOf = [](const TxMsgReq& m) {
        CTransaction tx;
        tx.ParseFromString(m.txmsginfo().tx());
        return tx.hash();
    };
    const TxMsgReq mine = Msg(kNow, 150, 5), theirs = Msg(kNow, 150, 6);
    RetryParkedTx(mine, kA);
    RetryParkedTx(theirs, kB);
    EXPECT_TRUE(Logged("TTT tx verify <fail!!!> txhash:" + hashOf(mine) + ", ret:-7")) << log_->Text();
    EXPECT_TRUE(Logged("txhash:" + hashOf(theirs)));
    EXPECT_FALSE(Logged("txhash:" + hashOf(theirs) + ", ret:-7"));
}

TEST_F(Parking, TimerLeavesAnEmptyCacheAlone)
{
    // No top is stored: a pass would log that it cannot read it.
    MagicSingleton<FailedTransactionCache>::DesInstance();
    auto cache = MagicSingleton<FailedTransactionCache>::GetInstance();
    std::this_thread::sleep_for(std::chrono::milliseconds(FailedTransactionCache::kPeriodMs + 500));
    EXPECT_FALSE(Logged("db get top failed!!"));

    cache->SetRetryForTest([](const TxMsgReq&, uint64_t) {});
    ASSERT_EQ(cache->Add(5, Msg(kNow, 5)), 0);
    EXPECT_TRUE(zavtest::WaitUntil([&] { return Logged("db get top failed!!"); }, std::chrono::milliseconds(100)));
    cache->stop_Timer();
}

}  // namespace
