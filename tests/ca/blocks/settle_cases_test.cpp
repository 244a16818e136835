// The conflicts that once kept two nodes apart, each delivered in both
// orders and by every road into the block pool (broadcast, new and
// from-zero sync, fast sync, a fetch by output, a fetch by hash): every
// delivery ends with the blocks the order keeps, and all of them with the
// same store. Then the settlement's own traces: the block browser hears a
// moved block come back, and a settlement cut short between its rollback
// and its saves is settled again from the store's journal at start.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/blocks/block_http_callback.h"
#include "tests/ca/blocks/http_sink.h"
#include "tests/ca/blocks/sibling_fixture.h"

namespace pooltest {
namespace {
using namespace settlefix;

constexpr int kOldInvestor = 8;  // invested in the node the day before, disinvests
constexpr int kAfterClaimInvestor = 9;  // invests in the node after its claim

class JournalAccess : public BlockHelper {
public:
    static int Write(const std::vector<CBlock>& blocks)
    {
        return (PoolAccess::Pool().*(&JournalAccess::WriteJournal))(blocks);
    }
};

class SettleCases : public SiblingSettle {
protected:
    // Height 3 funds keys 8 and 9 and holds the staker's stake and backing;
    // key 8 invested 40 coins in the node the day before, so that the
    // invested share (the day before's totals) stands just at 46 % and its
    // disinvest makes it 45 %; a contract whose every call writes its
    // storage is recorded.
    void Prepare()
    {
        const uint64_t at = kT0 - 23 * 3600 * kSecond;
        const CTransaction mint8 = forgery::Mint(blockfix::Key(kOldInvestor).GetBase58(), kFunds, at - 2 * kSecond);
        const CTransaction mint9 = forgery::Mint(blockfix::Key(kAfterClaimInvestor).GetBase58(), kFunds, at - kSecond);
        funds_[kOldInvestor] = {mint8.hash()};
        funds_[kAfterClaimInvestor] = {mint9.hash()};
        b3_ = blockfix::MakeBlock(3, b2_.hash(), kT0 + 2 * kSecond, {mint8, mint9}, blockfix::BlockSigners());
        StoreDirect(b3_);
        {
            // 46 % of 22,000 coins once key 8's 40 are added below (the
            // staker's backing, of the claim's day, counts for the day after).
            DBReadWriter db;
            ChainRecords::BonusTotals(db, 1001200000000 - kInvestAmount, 2200000000000, 0);
            ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
        }
        stake_ = Stake(0, kT0 + 2 * kSecond);
        invest_ = Invest(kOldInvestor, 0, kNode, at);
        b4_ = blockfix::MakeBlock(4, b3_.hash(), kT0 + 3 * kSecond, {stake_, Backing(kT0 + 2 * kSecond), invest_},
                                  blockfix::BlockSigners());
        StoreDirect(b4_);
        DBReadWriter db;
        // PUSH1 1 PUSH1 0 SSTORE STOP.
        contract_ = blockfix::DeployRaw(db, blockfix::Key(1).GetBase58(), "600160005500", "writer");
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }

    // A call of the recorded contract by key, built as its own packager
    // while the chain is idle, a few seconds before the blocks that hold it
    // (a block takes no transaction more than 10 s older than itself).
    CTransaction Call(int key) const
    {
        SetNow(kT0 + 95 * kSecond);
        return CallContract(key, contract_);
    }

    struct Road {
        const char* name;
        std::function<void(const CBlock&)> deliver;
    };
    std::vector<Road> Roads() const
    {
        BlockHelper& pool = PoolAccess::Pool();
        const auto at = [](const CBlock& b) { return BlockCacheMap{{static_cast<uint64_t>(b.height()), {b}}}; };
        return {
            {"broadcast", [&pool](const CBlock& b) { pool.AddBroadcastBlock(b, false, "peer-1"); }},
            {"new sync", [&pool, at](const CBlock& b) { pool.AddSyncBlock(at(b), SaveType::SyncNormal); }},
            {"sync from zero", [&pool, at](const CBlock& b) { pool.AddSyncBlock(at(b), SaveType::SyncFromZero); }},
            {"fast sync", [&pool, at](const CBlock& b) { pool.AddFastSyncBlock(at(b), SaveType::SyncFromZero); }},
            {"fetched by output", [&pool](const CBlock& b) { pool.AddMissingBlock(b); }},
            {"fetched by hash", [&pool](const CBlock& b) { pool.AddSeekBlock({{b, b.hash()}}); }},
        };
    }

    CBlock b3_, b4_;
    CTransaction stake_, invest_;
    std::string contract_;
};

TEST_F(SettleCases, EachConflictEndsAlikeInBothOrdersByEveryRoad)
{
    struct Case {
        const char* name;
        // The blocks in one order of arrival; the other is its reverse.
        std::function<std::vector<CBlock>()> blocks;
        std::vector<bool> kept;  // by index in the first order
        uint64_t now;            // the clock while they arrive
    };
    const uint64_t t = kT0 + 100 * kSecond;
    const std::vector<Case> cases = {
        {"a signer's standing and its unstake above the block it signed",
         [&] {
             // Z and B at height 5, U (the staker's unstake) on Z; U comes
             // before the block its staker signed.
             const CBlock z = Genuine(b4_, {NodePays(2, 10, t - kSecond)}, t - 1, kNode);
             const CBlock b = SignedWith(blockfix::Key(kStaker), b4_, 1, 11, t);
             return std::vector<CBlock>{z, Genuine(z, {Unstake(stake_, t)}, t + 1, kStaker), b};
         },
         {true, true, true}, t + 5 * kSecond},
        {"two calls of one contract in sibling blocks",
         [&] {
             const CTransaction first = Call(kInvestor), second = Call(kOtherInvestor);
             return std::vector<CBlock>{Genuine(b4_, {first}, t, kInvestor),
                                        Genuine(b4_, {second}, t + 1, kOtherInvestor)};
         },
         {true, false}, t + 5 * kSecond},
        {"a disinvest before a claim moves the totals it states",
         [&] {
             const CTransaction claim = Claim(3, t);
             const CTransaction disinvest = Disinvest(kOldInvestor, invest_, t - kSecond);
             return std::vector<CBlock>{Genuine(b4_, {disinvest}, t - 1, kOldInvestor), Genuine(b4_, {claim}, t, kNode)};
         },
         {true, false}, t + 5 * kSecond},
        {"an investment dated after a claim, ordered before it",
         [&] {
             const CTransaction claim = Claim(3, t);
             return std::vector<CBlock>{Genuine(b4_, {Invest(kAfterClaimInvestor, 0, kNode, t + kSecond)}, t + kSecond, kAfterClaimInvestor),
                                        Genuine(b4_, {claim}, t + 2 * kSecond, kNode)};
         },
         {true, false}, t + 5 * kSecond},
        {"a claim dated ahead of every clock but within its block's time",
         [&] {
             return std::vector<CBlock>{Genuine(b4_, {Claim(3, t + 9 * kSecond)}, t, kNode),
                                        Genuine(b4_, {NodePays(0, 12, t)}, t + 1, kNode)};
         },
         {true, true}, t - 2 * kSecond},
        {"one output spent at a height and above it on another block",
         [&] {
             const CBlock other = Genuine(b4_, {NodePays(1, 13, t - kSecond)}, t + 1, kNode);
             return std::vector<CBlock>{Genuine(b4_, {NodePays(0, 14, t - kSecond)}, t, kNode), other,
                                        Genuine(other, {NodePays(0, 15, t - kSecond)}, t + 2, kNode)};
         },
         {true, true, false}, t + 5 * kSecond},
        {"an earlier sibling released long after its time",
         [&] {
             return std::vector<CBlock>{Genuine(b4_, {NodePays(0, 16, t - kSecond)}, t + 1, kNode),
                                        Genuine(b4_, {NodePays(0, 17, t - kSecond)}, t, kNode)};
         },
         {false, true}, t + 40 * kSecond},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reopen();
        Prepare();
        const std::vector<CBlock> blocks = c.blocks();
        std::map<std::string, std::string> first;
        for (const bool reversed : {false, true})
        {
            std::vector<CBlock> order = blocks;
            if (reversed) std::reverse(order.begin(), order.end());
            for (size_t r = 0; r < Roads().size(); ++r)
            {
                Reopen();
                Prepare();
                const Road road = Roads()[r];
                SCOPED_TRACE(std::string(road.name) + (reversed ? ", reversed" : ""));
                SetNow(c.now);
                for (const CBlock& block : order)
                {
                    road.deliver(block);
                    PoolAccess::Pool().Process();
                }
                // What a road's intake dropped (a block too old for a
                // broadcast) synchronisation brings.
                SetNow(c.now + 20 * kSecond);
                for (const CBlock& block : order)
                {
                    if (!Stored(block.hash()))
                        PoolAccess::Pool().AddSyncBlock({{static_cast<uint64_t>(block.height()), {block}}},
                                                        SaveType::SyncNormal);
                }
                PoolAccess::Pool().Process();
                for (size_t i = 0; i < blocks.size(); ++i)
                    EXPECT_EQ(Stored(blocks[i].hash()), c.kept[i]) << "block " << i << "\n" << LogText();
                const auto store = DumpStore();
                if (first.empty())
                    first = store;
                else
                    EXPECT_TRUE(store == first) << "the store depends on the road or the order";
            }
        }
    }
}

// A moved block saved again is posted to the block browser as added after
// it was posted as rolled back, in that order.
TEST_F(SettleCases, TheBlockBrowserHearsAMovedBlockComeBack)
{
    HttpSink sink;
    MagicSingleton<CBlockHttpCallback>::GetInstance()->Start("127.0.0.1", sink.port(), "");
    Prepare();
    const uint64_t t = kT0 + 100 * kSecond;
    SetNow(t + 5 * kSecond);
    // W, the staker's unstake, after the block its staker signs: checked
    // after that block, W is saved again.
    const CBlock w = Genuine(b4_, {Unstake(stake_, t)}, t + 1, kStaker);
    const CBlock b = SignedWith(blockfix::Key(kStaker), b4_, 1, 11, t);
    ASSERT_EQ(Save(w), 0) << LogText();
    ASSERT_EQ(Save(b), 0) << LogText();
    EXPECT_EQ(Moved(LogText()), 1u);
    EXPECT_TRUE(Stored(w.hash()));
    // The browser's last word on W is that it is added, as the store holds it.
    std::vector<std::string> heard;
    for (const auto& [path, body] : sink.WaitFor(4))
    {
        if (nlohmann::json::parse(body)["hash"] == w.hash()) heard.push_back(path);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"/addblock", "/rollbackblock", "/addblock"}));
}

// A settlement cut short after its rollback (a kill) leaves its blocks in
// the store's journal: at start they are settled again in the order, so
// the node holds every block it held or the block that displaces them.
TEST_F(SettleCases, ASettlementCutShortIsSettledAgainFromTheJournal)
{
    Prepare();
    const uint64_t t = kT0 + 100 * kSecond;
    SetNow(t + 5 * kSecond);
    const CBlock later = Genuine(b4_, {NodePays(0, 18, t - kSecond)}, t + 1, kNode);
    const CBlock beside = Genuine(b4_, {NodePays(1, 19, t - kSecond)}, t + 2, kNode);
    const CBlock earlier = Genuine(b4_, {NodePays(0, 20, t - kSecond)}, t, kNode);
    ASSERT_EQ(Save(later), 0) << LogText();
    ASSERT_EQ(Save(beside), 0) << LogText();
    {
        std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
        ASSERT_EQ(JournalAccess::Write({later, earlier}), 0);
    }
    ASSERT_EQ(ca_algorithm::RollBackByHash(later.hash()), 0);
    // The node starts again.
    MagicSingleton<BlockHelper>::DesInstance();
    PoolAccess::Pool().LoadJournal();
    PoolAccess::Pool().Process();
    EXPECT_TRUE(Stored(earlier.hash())) << LogText();
    EXPECT_TRUE(Stored(beside.hash()));
    EXPECT_FALSE(Stored(later.hash()));
    std::string journal;
    EXPECT_EQ(DBReader().GetSettlementJournal(journal), DB_NOT_FOUND);
}

}  // namespace
}  // namespace pooltest
