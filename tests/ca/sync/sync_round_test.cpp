// The sync thread and its rounds: mode choice, windows, segment heights,
// peer counts and the codes of the new and from-zero rounds, with stand-in
// steps.
#include <chrono>
#include <limits>

#include "ca/blocks/block_pool.h"
#include "common/magic_singleton.h"
#include "tests/ca/sync/sync_fixture.h"

namespace {

using synctest::PeerId;

constexpr uint64_t kCap = std::numeric_limits<uint32_t>::max();

class SyncRound : public synctest::SyncTest {
protected:
    struct Call {
        char mode;
        uint64_t a, b;
    };
    // Rounds that record what they were asked and return the given results.
    void StandInRounds(bool fast_ok = true, int new_result = 0, int zero_result = 0)
    {
        auto& steps = SyncBlock::steps();
        steps.fast_round = [this, fast_ok](const std::vector<std::string>&, uint64_t, uint64_t start, uint64_t end) {
            calls_.push_back({'f', start, end});
            return fast_ok;
        };
        steps.new_round = [this, new_result](const std::vector<std::string>&, uint64_t, uint64_t, uint64_t start,
                                             uint64_t end) {
            calls_.push_back({'n', start, end});
            return new_result;
        };
        steps.zero_round = [this, zero_result](SyncBlock&, const std::vector<std::string>&, uint64_t, uint64_t own) {
            calls_.push_back({'z', own, 0});
            return zero_result;
        };
    }
    void Round(uint64_t chain, uint64_t own) { sync_.RunRound(chain, own, {}); }
    static void SetTop(uint64_t top)
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetBlockTop(top), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }

    SyncBlock sync_;
    std::vector<Call> calls_;
};

TEST(SyncFromZero, NeededFarBelowTheChainOnly)
{
    struct Case {
        uint64_t own, chain;
        bool needed;
    };
    for (const Case c : {Case{99, 250, true}, Case{100, 250, false}, Case{0, 200, false}, Case{0, 100, false},
                         Case{0, 101, false}, Case{0, 201, true}})
        EXPECT_EQ(IsFromZeroSyncNeeded(c.own, c.chain), c.needed) << c.own << " " << c.chain;
}

TEST_F(SyncRound, NewSyncWindows)
{
    StandInRounds();
    struct Case {
        uint64_t own, chain, start, end;
    };
    for (const Case c : {Case{30, 30, 1, 31}, Case{1000, 1005, 950, 1001}, Case{1000, 1011, 950, 1050},
                         Case{5, 7, 1, 55}, Case{50, 50, 1, 51}, Case{51, 51, 1, 52}})
    {
        calls_.clear();
        Round(c.chain, c.own);
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].mode, 'n');
        EXPECT_EQ(calls_[0].a, c.start) << c.own << " " << c.chain;
        EXPECT_EQ(calls_[0].b, c.end) << c.own << " " << c.chain;
    }
}

TEST_F(SyncRound, FromZeroRoundThatFindsNoSumsGoesOnWithNewSync)
{
    // Nobody holds the sums asked for (-2004), too few answers held them
    // (-2003), or no holder tried delivered a segment (-3008): the round
    // runs a new sync at once. Any other outcome ends the round.
    struct Case {
        int zero;
        bool then_new;
    };
    for (const Case c : {Case{-2004, true}, Case{-2003, true}, Case{-3008, true}, Case{-2002, false}, Case{-3001, false},
                         Case{-1002, false}, Case{0, false}})
    {
        StandInRounds(true, 0, c.zero);
        calls_.clear();
        Round(2000, 10);
        ASSERT_FALSE(calls_.empty());
        EXPECT_EQ(calls_[0].mode, 'z') << c.zero;
        ASSERT_EQ(calls_.size(), c.then_new ? 2u : 1u) << c.zero;
        if (c.then_new)
        {
            EXPECT_EQ(calls_[1].mode, 'n');
            EXPECT_EQ(calls_[1].a, 1u);
            EXPECT_EQ(calls_[1].b, 60u);
        }
    }
}

TEST_F(SyncRound, FastRequestAboveTheOwnHeightFetchesTheNextHeight)
{
    StandInRounds();
    SyncBlock::SetFastSync(500);
    Round(300, 200);
    SyncBlock::SetFastSync(150);
    Round(300, 200);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[0].mode, 'f');
    EXPECT_EQ(calls_[0].a, 201u);
    EXPECT_EQ(calls_[0].b, 201u);
    EXPECT_EQ(calls_[1].a, 150u);
    EXPECT_FALSE(SyncBlock::run_fast_sync);
    // The request height stays the base of the new rounds.
    Round(300, 200);
    EXPECT_EQ(calls_[2].mode, 'n');
    EXPECT_EQ(calls_[2].a, 100u);
}

TEST_F(SyncRound, TheEleventhFastRequestIsDropped)
{
    StandInRounds(false);
    for (int i = 0; i < 10; ++i)
    {
        SyncBlock::SetFastSync(100);
        Round(200, 200);
    }
    EXPECT_EQ(SyncBlock::sync_send_fast_sync_num, 10u + 15u * 10u);
    SyncBlock::SetFastSync(100);
    Round(200, 200);
    SyncBlock::SetFastSync(100);
    Round(200, 200);
    ASSERT_EQ(calls_.size(), 12u);
    EXPECT_EQ(calls_[10].mode, 'n');
    EXPECT_EQ(calls_[11].mode, 'f');
    EXPECT_EQ(SyncBlock::fast_sync_attempts, 1u);
}

TEST_F(SyncRound, PositiveNewResultKeepsTheFastRequest)
{
    StandInRounds(true, 99);
    SyncBlock::run_fast_sync = false;
    SyncBlock::fast_sync_height = 180;
    Round(200, 200);  // a step of the round asked for a fast sync
    SyncBlock::run_fast_sync = true;
    EXPECT_EQ(SyncBlock::sync_send_new_sync_num, 250u);
    Round(200, 200);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].mode, 'f');
    EXPECT_EQ(calls_[1].a, 180u);
    EXPECT_EQ(SyncBlock::sync_send_fast_sync_num, 10u);

    // A failing round clears the request and grows the count; success
    // resets both.
    StandInRounds(true, -5);
    SyncBlock::SetFastSync(190);
    SyncBlock::fast_sync_attempts = 10;
    Round(200, 200);
    EXPECT_FALSE(SyncBlock::run_fast_sync);
    EXPECT_EQ(SyncBlock::fast_sync_height, 0u);
    EXPECT_EQ(SyncBlock::sync_send_new_sync_num, 2500u);
    StandInRounds(true, 0);
    Round(200, 200);
    EXPECT_EQ(SyncBlock::sync_send_new_sync_num, 25u);
}

TEST_F(SyncRound, PeerCountsStopAtThe32BitMaximum)
{
    StandInRounds(false, -1, -1);
    SyncBlock::sync_send_new_sync_num = 1000000000;
    Round(200, 200);
    EXPECT_EQ(SyncBlock::sync_send_new_sync_num, kCap);
    Round(200, 200);
    EXPECT_EQ(SyncBlock::sync_send_new_sync_num, kCap);

    SyncBlock::sync_send_zero_sync_num = 400000000;
    Round(2000, 10);
    EXPECT_EQ(calls_.back().mode, 'z');
    EXPECT_EQ(SyncBlock::sync_send_zero_sync_num, 4000000000u);
    Round(2000, 10);
    EXPECT_EQ(SyncBlock::sync_send_zero_sync_num, kCap);

    SyncBlock::sync_send_fast_sync_num = kCap - 3;
    SyncBlock::SetFastSync(5);
    Round(2000, 10);
    EXPECT_EQ(SyncBlock::sync_send_fast_sync_num, kCap);
    StandInRounds(true, 0, 0);
    Round(2000, 10);
    EXPECT_EQ(SyncBlock::sync_send_zero_sync_num, 20u);
}

TEST_F(SyncRound, FromZeroSegmentHeights)
{
    SetTop(150);
    AddPeers(0, 25, 2000);
    std::vector<uint64_t> asked;
    auto& steps = SyncBlock::steps();
    static std::vector<uint64_t>* seen = nullptr;
    seen = &asked;
    steps.zero_sum_hash = [](const std::vector<std::string>&, const std::vector<uint64_t>& heights, uint64_t,
                             std::set<std::string>&, std::map<uint64_t, std::string>&, SyncBlock::Reporters*) {
        *seen = heights;
        return -4;
    };
    const auto heights = [](uint64_t first, uint64_t last) {
        std::vector<uint64_t> out;
        for (uint64_t h = first; h <= last; h += 100) out.push_back(h);
        return out;
    };
    EXPECT_EQ(sync_.RunFromZeroSyncOnce({}, 2000, 150), -2004);
    EXPECT_EQ(asked, heights(200, 1200));
    EXPECT_EQ(sync_.RunFromZeroSyncOnce({}, 520, 150), -2004);
    EXPECT_EQ(asked, heights(200, 400));

    // Left-over heights are taken as they are.
    sync_.sync_from_zero_reserve_heights = {700, 300};
    EXPECT_EQ(sync_.RunFromZeroSyncOnce({}, 520, 150), -2004);
    EXPECT_EQ(asked, (std::vector<uint64_t>{700, 300}));
    EXPECT_TRUE(sync_.sync_from_zero_reserve_heights.empty());

    // No more heights than peers.
    ResetNet();
    AddPeers(0, 3, 2000);
    EXPECT_EQ(sync_.RunFromZeroSyncOnce({}, 2000, 150), -2004);
    EXPECT_EQ(asked, heights(200, 400));
    ResetNet();
    EXPECT_EQ(sync_.RunFromZeroSyncOnce({}, 2000, 150), -1001);
}

TEST_F(SyncRound, NewRoundCodes)
{
    SetTop(100);
    AddPeers(0, 30, 120);
    static std::vector<std::pair<uint64_t, uint64_t>> ranges_asked;
    static uint64_t network_seen = 0;
    static int sum_code = 0, hash_code = 0, data_code = 0;
    auto& steps = SyncBlock::steps();
    steps.sum_hash = [](const std::vector<std::string>& peers, uint64_t, uint64_t, std::map<uint64_t, uint64_t>& need,
                        std::vector<std::string>& ids, uint64_t& network) {
        need = {{111, 120}, {101, 110}};
        ids = peers;
        network = 118;
        return sum_code;
    };
    steps.block_hash = [](const std::vector<std::string>&, uint64_t first, uint64_t last, uint64_t, uint64_t network,
                          std::vector<std::string>&, std::vector<std::string>&, SyncBlock::SettleFetches&) {
        ranges_asked.emplace_back(first, last);
        network_seen = network;
        return first == 111 ? hash_code : 0;
    };
    steps.block_data = [](const std::vector<std::string>&, const std::vector<std::string>&, uint32_t,
                          std::vector<std::string>*) { return data_code; };

    struct Case {
        int sum, hash, data;
        bool fast;
        int code;
    };
    for (const Case c : {Case{-3, 0, 0, false, -2003}, Case{0, -4, 0, false, -3004}, Case{0, 0, -2, false, -4002},
                         Case{0, 0, -2, true, 2}, Case{0, 0, 0, true, 99}, Case{0, 0, 0, false, 0},
                         Case{1, 0, 0, false, 0}})
    {
        sum_code = c.sum;
        hash_code = c.hash;
        data_code = c.data;
        SyncBlock::run_fast_sync = c.fast;
        ranges_asked.clear();
        EXPECT_EQ(SyncBlock::RunNewSyncOnce({}, 120, 100, 50, 150), c.code) << c.sum << c.hash << c.data;
    }
    EXPECT_EQ(ranges_asked, (std::vector<std::pair<uint64_t, uint64_t>>{{101, 110}, {111, 120}}));
    EXPECT_EQ(network_seen, 118u);
    EXPECT_EQ(SyncBlock::RunNewSyncOnce({}, 120, 100, 51, 50), -1);
    ResetNet();
    EXPECT_EQ(SyncBlock::RunNewSyncOnce({}, 120, 100, 50, 150), -1001);
}

// A sibling fetched to settle goes to its own listers in a call of its
// own, after the quorum's blocks and whatever became of those. The block
// pool hears that it is held widely only when at least half of the staked
// peers that answered, two at least, list it (a tie is settled by the
// order): free registrations holding most of the asked addresses have it
// fetched, not marked. Its listers get a short wait: a peer does not
// answer for a block it does not hold, and two listers of a made-up hash
// must not hold the round for a whole new-sync wait.
TEST_F(SyncRound, ASiblingToSettleIsFetchedApartFromItsListers)
{
    SetTop(100);
    const uint32_t round_wait = SyncBlock::new_sync_wait_s;
    SyncBlock::new_sync_wait_s = 3600;
    static std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> fetches;
    static std::vector<uint32_t> waits;
    static std::vector<std::string> listers;
    static std::string sibling;
    auto& steps = SyncBlock::steps();
    steps.sum_hash = [](const std::vector<std::string>& peers, uint64_t, uint64_t, std::map<uint64_t, uint64_t>& need,
                        std::vector<std::string>& ids, uint64_t& network) {
        need = {{101, 101}};
        ids = peers;
        network = 101;
        return 0;
    };
    steps.block_hash = [](const std::vector<std::string>&, uint64_t, uint64_t, uint64_t, uint64_t,
                          std::vector<std::string>& holders, std::vector<std::string>& wanted,
                          SyncBlock::SettleFetches& settle) {
        holders = {"h1", "h2", "h3"};
        wanted = {"q"};
        settle = {{sibling, listers}};
        return 0;
    };
    static bool sent = true;
    steps.block_data = [](const std::vector<std::string>& ids, const std::vector<std::string>& hashes,
                          uint32_t wait_s, std::vector<std::string>* undelivered) {
        fetches.emplace_back(ids, hashes);
        waits.push_back(wait_s);
        if (undelivered != nullptr && !sent) *undelivered = hashes;
        return hashes.front() == "q" ? -2 : 0;
    };
    SyncBlock::run_fast_sync = false;
    BlockHelper& pool = *MagicSingleton<BlockHelper>::GetInstance();
    using Fetch = std::pair<std::vector<std::string>, std::vector<std::string>>;
    struct Case {
        const char* name;
        std::vector<int> stakes, listers;  // of the five peers asked
        bool marked;
        bool sent = true;  // whether a lister sends it
    };
    for (const Case& c : {Case{"two free listers of five asked", {}, {0, 1}, false},
                          Case{"two of three staked list it", {0, 1, 2}, {0, 1}, true},
                          Case{"one staked lister among free ones", {0, 3}, {0, 1, 2}, false},
                          Case{"two of four staked: half", {0, 1, 2, 3}, {0, 1, 4}, true},
                          Case{"one of two staked", {0, 1}, {0, 2}, false},
                          Case{"three of four staked", {0, 1, 2, 3}, {0, 1, 2, 4}, true},
                          Case{"two free listers that do not send it", {}, {1, 3}, false, false}})
    {
        SCOPED_TRACE(c.name);
        ResetNet();
        ForgetUndelivered();
        sent = c.sent;
        AddPeers(0, 5, 120);  // few enough that all are asked
        std::vector<std::string> stakes;
        for (int i : c.stakes) stakes.push_back(PeerId(i));
        listers.clear();
        for (int i : c.listers) listers.push_back(PeerId(i));
        sibling = std::string("s") + c.name;
        fetches.clear();
        waits.clear();
        EXPECT_EQ(SyncBlock::RunNewSyncOnce(stakes, 101, 100, 50, 150), -4002);
        EXPECT_EQ(fetches, (std::vector<Fetch>{{{"h1", "h2", "h3"}, {"q"}}, {listers, {sibling}}}));
        EXPECT_EQ(waits, (std::vector<uint32_t>{3600, SyncBlock::kSettleWaitSeconds}));
        EXPECT_TRUE(SyncBlock::SettleFetchedLately(sibling));
        EXPECT_EQ(pool.HeldByMost(sibling), c.marked);
        EXPECT_FALSE(pool.HeldByMost("q"));
        // Listers of a block none of them sent are recorded: their lists
        // weigh nothing in what is fetched to settle for a while.
        std::vector<std::string> all;
        for (int i = 0; i < 5; ++i) all.push_back(PeerId(i));
        const std::set<std::string> recorded = NamedUndelivered(all);
        EXPECT_EQ(recorded, c.sent ? std::set<std::string>{} : std::set<std::string>(listers.begin(), listers.end()));
    }
    ForgetUndelivered();
    SyncBlock::new_sync_wait_s = round_wait;
}

TEST_F(SyncRound, StopDuringTheWaitEndsTheThreadWithoutARound)
{
    StandInRounds();
    // An hour's wait: a stop that waited for the round would hold the test
    // past its limit.
    SyncBlock::round_wait_ms = 3600000;
    SyncBlock sync;
    sync.ThreadStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sync.ThreadStop();
    EXPECT_TRUE(calls_.empty());
    SyncBlock::round_wait_ms = 50000;
    EXPECT_TRUE(SyncBlock::Stopping());
}

TEST_F(SyncRound, StartCapsTheWindow)
{
    SyncBlock::round_wait_ms = 60000;
    SyncBlock::sync_height_cnt = 500;
    SyncBlock sync;
    sync.ThreadStart();
    EXPECT_EQ(SyncBlock::sync_height_cnt, 200u);
    EXPECT_FALSE(SyncBlock::Stopping());
    sync.ThreadStop();
    SyncBlock::round_wait_ms = 50000;
}

}  // namespace
