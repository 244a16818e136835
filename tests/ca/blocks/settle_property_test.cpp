// The settlement's property: a node's store is a function of the set of
// blocks it holds. For each seed a generator makes a set of genuine blocks
// over a few heights holding every kind of conflict (outputs spent twice
// at one height and across heights, an unstake beside blocks its staker
// signed, two calls of one contract, a claim beside a disinvest and a
// later-dated investment, children, blocks that come late), delivers the
// set to four fresh stores, each in another order, by other roads and at
// other times on the injected clock, lets each take in by synchronisation
// what it lacks, and asserts that the stores end alike and that a block on
// the top is still saved.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ca/blocks/sibling_fixture.h"

namespace pooltest {
namespace {
using namespace settlefix;

constexpr int kLateInvestor = 8;  // invested in the node in the base, disinvests
constexpr int kNewInvestor = 9;   // invests in the node after its claim
constexpr int kLastPayer = 10;    // pays in the block made on the settled top
constexpr int kStores = 4;
constexpr int kSeedsPerShard = 25;

// The first keys in which two stores differ, for a failure's message.
std::string Difference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b)
{
    std::string text;
    int shown = 0;
    for (const auto& [key, value] : a)
    {
        const auto found = b.find(key);
        if (found != b.end() && found->second == value) continue;
        text += key + ": " + value.substr(0, 80) + " | " + (found == b.end() ? "(none)" : found->second.substr(0, 80)) + "\n";
        if (++shown == 10) return text;
    }
    for (const auto& [key, value] : b)
    {
        if (a.count(key) != 0) continue;
        text += key + ": (none) | " + value.substr(0, 80) + "\n";
        if (++shown == 10) return text;
    }
    return text;
}

class SettleOrder : public SiblingSettle, public ::testing::WithParamInterface<int> {
protected:
    // Above block 2 of the fixture: height 3 funds the two investors, height
    // 4 holds the staker's stake and backing and key 8's investment in the
    // node, and a contract whose every call writes its storage is recorded.
    void Prepare()
    {
        const uint64_t at = kT0 + 2 * kSecond;
        std::vector<CTransaction> mints;
        for (int key : {kLateInvestor, kNewInvestor, kLastPayer})
        {
            mints.push_back(forgery::Mint(blockfix::Key(key).GetBase58(), kFunds, at + key));
            funds_[key] = {mints.back().hash()};
        }
        b3_ = blockfix::MakeBlock(3, b2_.hash(), at, mints, blockfix::BlockSigners());
        StoreDirect(b3_);
        stake_ = Stake(0, at);
        invest_ = Invest(kLateInvestor, 0, kNode, at);
        b4_ = blockfix::MakeBlock(4, b3_.hash(), at + kSecond, {stake_, Backing(at), invest_}, blockfix::BlockSigners());
        StoreDirect(b4_);
        DBReadWriter db;
        // PUSH1 1 PUSH1 0 SSTORE STOP.
        contract_ = blockfix::DeployRaw(db, blockfix::Key(1).GetBase58(), "600160005500", "writer");
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }

    // The blocks of one seed, on the base. Every block carries one or two
    // transactions of one packager; blocks stand at heights 5 to 8, each on
    // the base's top or on a generated block of the height below, timed
    // apart, and some carry the same transaction as another block.
    std::vector<CBlock> Generate(std::mt19937_64& rng)
    {
        const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        // Within 9 s of each other: a block takes no transaction more than
        // 10 s older than itself.
        const uint64_t base = kT0 + 80 * kSecond;
        const auto at = [&] { return base + (rng() % 8) * kSecond + rng() % kSecond; };
        struct Tx {
            CTransaction tx;
            int packager;
        };
        std::vector<Tx> txs;
        for (int slot : {0, 1})
        {
            for (int variant = 0; variant < 2; ++variant) txs.push_back({NodePays(slot, 10 + variant, at()), kNode});
        }
        txs.push_back({NodePays(2, 12, at()), kNode});
        txs.push_back({Unstake(stake_, at()), kStaker});
        const uint64_t claimed = at();
        txs.push_back({Claim(3, claimed), kNode});
        txs.push_back({Disinvest(kLateInvestor, invest_, at()), kLateInvestor});
        txs.push_back({Invest(kNewInvestor, 0, kNode, claimed + 1 + rng() % (5 * kSecond)), kNewInvestor});
        // The calls are built while the chain is idle, so that each caller
        // packages its own.
        SetNow(base);
        txs.push_back({CallContract(kInvestor, contract_), kInvestor});
        txs.push_back({CallContract(kOtherInvestor, contract_), kOtherInvestor});
        kinds_.clear();
        for (const auto& [kind, at] : std::vector<std::pair<std::string, size_t>>{
                 {"unstake", 5}, {"claim", 6}, {"disinvest", 7}, {"investment", 8}, {"call", 9}, {"other call", 10}})
            kinds_[kind].push_back(txs[at].tx.hash());

        std::vector<CBlock> blocks;
        std::vector<std::vector<CBlock>> by_height(9);
        by_height[4].push_back(b4_);
        std::set<uint64_t> times;
        const auto time_at = [&](uint64_t floor) {
            uint64_t t = std::max(floor, at());
            while (!times.insert(t).second) ++t;
            return t;
        };
        const size_t count = 7 + pick(5);
        for (size_t i = 0; i < count; ++i)
        {
            uint64_t height = 5 + pick(4);
            while (by_height[height - 1].empty()) --height;
            const CBlock& parent = by_height[height - 1][pick(by_height[height - 1].size())];
            CBlock block;
            if (pick(6) == 0)
            {
                // Signed by the staker, whom the unstake takes out.
                block = SignedWith(blockfix::Key(kStaker), parent, 2, 13 + static_cast<int64_t>(i), time_at(0));
                kinds_["block the staker signed"].push_back(block.hash());
            }
            else
            {
                const Tx& first = txs[pick(txs.size())];
                std::vector<CTransaction> in{first.tx};
                const Tx& second = txs[pick(txs.size())];
                if (pick(3) == 0 && second.packager == first.packager && second.tx.hash() != first.tx.hash())
                    in.push_back(second.tx);
                uint64_t floor = 0;
                for (const CTransaction& tx : in) floor = std::max(floor, tx.time());
                block = Genuine(parent, in, time_at(floor), first.packager);
            }
            by_height[height].push_back(block);
            blocks.push_back(block);
        }
        return blocks;
    }

    // Delivers the blocks in their order by the roads `rng` picks, the clock
    // starting at `clock` and moving on with each.
    void Deliver(const std::vector<CBlock>& blocks, std::mt19937_64& rng, uint64_t clock)
    {
        BlockHelper& pool = PoolAccess::Pool();
        for (const CBlock& block : blocks)
        {
            clock += (rng() % 4) * kSecond;
            SetNow(clock);
            switch (rng() % 3)
            {
                case 0:
                    pool.AddBroadcastBlock(block, false, "peer-" + std::to_string(rng() % 3));
                    break;
                case 1:
                    pool.AddSyncBlock({{static_cast<uint64_t>(block.height()), {block}}}, SaveType::SyncNormal);
                    break;
                default:
                    Save(block);
                    break;
            }
            if (rng() % 2 == 0) pool.Process();
        }
    }

    // Whether the store holds one of the hashes (transactions or, for a
    // block kind, blocks) of a kind of `kinds_`.
    static bool Holds(const std::string& kind, const std::vector<std::string>& hashes)
    {
        DBReader reader;
        std::string found;
        return std::any_of(hashes.begin(), hashes.end(), [&](const std::string& hash) {
            return kind.rfind("block", 0) == 0 ? reader.GetBlockByBlockHash(hash, found) == DB_SUCCESS
                                               : reader.GetBlockHashByTransactionHash(hash, found) == DB_SUCCESS;
        });
    }

    CBlock b3_, b4_;
    CTransaction stake_, invest_;
    std::string contract_;
    // The hashes of each kind of conflict a seed's blocks hold.
    std::map<std::string, std::vector<std::string>> kinds_;
};

TEST_P(SettleOrder, EveryOrderOfTheSameBlocksEndsWithTheSameStore)
{
    // The kinds some seed's stores held: a generator whose conflicts all
    // failed on their own would leave only plain payments to compare.
    std::set<std::string> held;
    size_t moved = 0, lost = 0;
    for (int seed = GetParam() * kSeedsPerShard; seed < (GetParam() + 1) * kSeedsPerShard; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Reopen();
        Prepare();
        std::mt19937_64 rng(static_cast<uint64_t>(seed));
        const std::vector<CBlock> blocks = Generate(rng);
        uint64_t last = 0;
        for (const CBlock& block : blocks) last = std::max(last, block.time());

        std::vector<std::map<std::string, std::string>> stores;
        for (int store = 0; store < kStores; ++store)
        {
            if (store > 0)
            {
                Reopen();
                Prepare();
            }
            std::vector<CBlock> order = blocks;
            if (store == 0)
                std::sort(order.begin(), order.end(), BlockHelper::BlockSettleOrder());
            else
                std::shuffle(order.begin(), order.end(), rng);
            // Some stores see the blocks while they are new, others long
            // after their time.
            const uint64_t start = kT0 + 70 * kSecond + (rng() % 4) * 40 * kSecond;
            Deliver(order, rng, start);
            // What synchronisation brings: every block, once its time has
            // come on every clock.
            SetNow(std::max(last, start + 100 * kSecond) + 20 * kSecond);
            BlockHelper& pool = PoolAccess::Pool();
            for (const CBlock& block : order)
                pool.AddSyncBlock({{static_cast<uint64_t>(block.height()), {block}}}, SaveType::SyncNormal);
            for (int pass = 0; pass < 4; ++pass) pool.Process();
            stores.push_back(DumpStore());
            // Each store's log: the next store starts a fresh one.
            const std::string log = LogText();
            moved += Moved(log);
            lost += log.find(" is lost: ") != std::string::npos ? 1 : 0;
            if (store == 0)
            {
                for (const auto& [kind, hashes] : kinds_)
                {
                    if (Holds(kind, hashes)) held.insert(kind);
                }
            }
            if (store > 0)
            {
                EXPECT_TRUE(stores[store] == stores[0])
                    << "store " << store << " differs:\n" << Difference(stores[0], stores[store]);
                if (stores[store] != stores[0]) return;
            }
        }

        // Block making goes on: a block on the top is saved.
        const uint64_t top = Top();
        std::vector<std::string> hashes;
        ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(top, hashes), DB_SUCCESS);
        const CTransaction pay = blockfix::Transfer(blockfix::Key(kLastPayer), funds_.at(kLastPayer)[0], kFunds,
                                                    blockfix::Key(2).GetBase58(), 5, kT0 + 300 * kSecond,
                                                    blockfix::FlowSigners());
        SetNow(kT0 + 305 * kSecond);
        EXPECT_EQ(Save(Genuine(top + 1, hashes.front(), {pay}, kT0 + 301 * kSecond, kLastPayer)), 0) << LogText();
        EXPECT_EQ(Top(), top + 1);
    }
    for (const char* kind : {"unstake", "claim", "disinvest", "investment", "call", "other call", "block the staker signed"})
        EXPECT_EQ(held.count(kind), 1u) << "no seed's store held a " << kind;
    // And the settlement did its work: stored blocks were moved, and blocks lost.
    EXPECT_GT(moved, 0u);
    EXPECT_GT(lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SettleOrder, ::testing::Range(0, 8));

}  // namespace
}  // namespace pooltest
