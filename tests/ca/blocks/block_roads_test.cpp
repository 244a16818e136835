// Every road into the store runs the full block check. Forged blocks whose
// hash, signatures and signers are genuine (the cheap first filter passes)
// but whose transactions break the rules are refused by broadcast, new
// sync, from-zero sync, fast sync, and when fetched by hash or by output;
// a stored block that such a block would beat in a double spend stays, and
// stored blocks rolled back for a block that then fails its check are put
// back.
#include <functional>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "common/global.h"
#include "db/db_api.h"
#include "tests/attack/forgery.h"
#include "tests/ca/blocks/pool_fixture.h"

namespace pooltest {
namespace {
using global::ca::BlockObtainMean;
using global::ca::SaveType;

class Roads : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        AddPeers(1, 1);
    }
    static int Save(const CBlock& block, SaveType type, BlockObtainMean mean = BlockObtainMean::Normal)
    {
        std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
        return PoolAccess::Pool().SaveBlock(block, type, mean);
    }
    static std::vector<const Account*> Signers(const Account& packager, const std::vector<const Account*>& flow)
    {
        std::vector<const Account*> signers{&packager};
        signers.insert(signers.end(), flow.begin(), flow.begin() + 14);
        return signers;
    }
    static int64_t Balance(const Account& key)
    {
        int64_t balance = 0;
        return DBReader().GetBalanceByAddress(key.GetBase58(), balance) == DB_SUCCESS ? balance : -1;
    }

    // Key 7 holds nothing; it forges with the qualified flow signers, so
    // that each block breaks one rule only.
    struct Forged {
        const char* what;
        CBlock block;
        // Its store check fails on what the blocks before it wrote (a
        // signer's standing): lost in the order and remembered, by every
        // road, rather than refused.
        bool lost = false;
    };
    std::vector<Forged> Forgeries(uint64_t time) const
    {
        const Account& forger = blockfix::Key(7);
        const Account& owner = blockfix::Key(1);
        const auto flow = blockfix::FlowSigners();
        const auto unstaked = blockfix::FlowSigners(300);
        const std::string me = forger.GetBase58();
        const uint64_t t = time - kSecond;
        auto block = [&](const std::vector<CTransaction>& txs, const Account& packager,
                         const std::vector<const Account*>& f) {
            return forgery::Block(2, mint_.hash(), time, txs, Signers(packager, f));
        };
        return {
            {"the owner's key beside the forger's signatures",
             block({forgery::Transfer(forger, forger, owner.GetBase58(), owner.GetPubStr(), Funded(1), kCoins, me,
                                      kCoins / 2, t, flow)},
                   forger, flow)},
            {"no input", block({forgery::Transfer(forger, forger, me, forger.GetPubStr(), "", 0, me, kCoins, t, flow)},
                               forger, flow)},
            {"a mint of kind Genesis beside a genuine transfer",
             block({Pay(1, Funded(1), kCoins, 2, 10, t), forgery::Mint(me, 1000000000000000LL, t)}, owner, flow)},
            {"flow signers that are no qualified nodes",
             block({blockfix::Transfer(owner, Funded(1), kCoins, blockfix::Key(2).GetBase58(), 10, t, unstaked)},
                   owner, unstaked),
             true},
        };
    }
};

TEST_F(Roads, ForgedBlocksAreRefusedByEverySaveAndLeaveEveryBalance)
{
    struct Road {
        SaveType type;
        BlockObtainMean mean;
        int code;
    };
    const std::vector<Road> roads = {
        {SaveType::Broadcast, BlockObtainMean::Normal, -12},   {SaveType::Broadcast, BlockObtainMean::ByPreHash, -12},
        {SaveType::Broadcast, BlockObtainMean::ByUtxo, -12},   {SaveType::SyncNormal, BlockObtainMean::Normal, -3},
        {SaveType::SyncFromZero, BlockObtainMean::Normal, -3},
    };
    for (const Forged& f : Forgeries(kT0 + 2 * kSecond))
    {
        SCOPED_TRACE(f.what);
        ASSERT_EQ(BlockHelper::VerifyBlockOrigin(f.block), 0);  // the first filter lets it through
        for (const Road& road : roads)
        {
            EXPECT_EQ(Save(f.block, road.type, road.mean), f.lost ? -3 : road.code)
                << static_cast<int>(road.type) << "/" << static_cast<int>(road.mean);
            EXPECT_FALSE(Stored(f.block.hash()));
        }
    }
    EXPECT_EQ(Top(), 1u);
    EXPECT_EQ(Balance(blockfix::Key(1)), static_cast<int64_t>(kCoins));
    EXPECT_EQ(Balance(blockfix::Key(7)), -1);

    // The genuine transfer still goes by any of them.
    const CBlock honest = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 2 * kSecond);
    EXPECT_EQ(Save(honest, SaveType::SyncFromZero), 0);
    EXPECT_EQ(Balance(blockfix::Key(2)), static_cast<int64_t>(kCoins + 10));
}

TEST_F(Roads, EveryQueueOfThePoolRefusesThem)
{
    BlockHelper& pool = PoolAccess::Pool();
    // A broadcast block and one fetched by hash must stand (signers that
    // are qualified nodes here) before they take any place, so a forgery
    // there is dropped before the block check that logs its verdict.
    struct Queue {
        const char* road;
        bool dropped_at_intake;
        std::function<void(const CBlock&)> queue;
    };
    const std::vector<Queue> queues = {
        {"broadcast", true, [&](const CBlock& b) { pool.AddBroadcastBlock(b, true); }},
        {"new sync", false, [&](const CBlock& b) { pool.AddSyncBlock({{2, {b}}}, SaveType::SyncNormal); }},
        {"from zero", false, [&](const CBlock& b) { pool.AddSyncBlock({{2, {b}}}, SaveType::SyncFromZero); }},
        {"fast sync", false, [&](const CBlock& b) { pool.AddFastSyncBlock({{2, {b}}}, SaveType::SyncFromZero); }},
        {"fetched by hash", true, [&](const CBlock& b) { pool.AddSeekBlock({{b, b.hash()}}); }},
        {"fetched by output", false, [&](const CBlock& b) { pool.AddMissingBlock(b); }},
    };
    uint64_t time = kT0 + 2 * kSecond;
    for (const auto& [road, dropped_at_intake, queue] : queues)
    {
        SCOPED_TRACE(road);
        for (const Forged& f : Forgeries(time += kSecond))
        {
            SCOPED_TRACE(f.what);
            queue(f.block);
            pool.Process();
            EXPECT_FALSE(Stored(f.block.hash()));
            if (!dropped_at_intake) EXPECT_NE(LogText().find(":2:" + f.block.hash()), std::string::npos);
        }
    }
    EXPECT_EQ(Top(), 1u);
    EXPECT_EQ(Balance(blockfix::Key(1)), static_cast<int64_t>(kCoins));
    EXPECT_EQ(Balance(blockfix::Key(7)), -1);
}

// A signature repeated word for word is verified once and keeps the
// verdict of its first copy; a copy with other signature bytes under the
// same key is verified on its own.
TEST_F(Roads, SignaturesRepeatedWordForWordKeepTheirVerdictButNoFinishedBlockCarriesThem)
{
    const CBlock genuine = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 2 * kSecond);
    CBlock padded = genuine;
    for (int i = 0; i < 300; ++i) *padded.add_sign() = genuine.sign(i % genuine.sign_size());
    EXPECT_EQ(ca_algorithm::VerifyBlockHashAndSigns(padded), 0);
    // A finished block carries exactly its 15 signatures.
    EXPECT_EQ(BlockHelper::VerifyBlockOrigin(padded), -9);
    EXPECT_EQ(BlockHelper::VerifyBlockOrigin(genuine), 0);

    CBlock altered = padded;
    CSign* copy = altered.add_sign();
    *copy = genuine.sign(3);
    std::string bytes = copy->sign();
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    copy->set_sign(bytes);
    EXPECT_EQ(ca_algorithm::VerifyBlockHashAndSigns(altered), -5);
    EXPECT_EQ(BlockHelper::VerifyBlockOrigin(altered), -9);
}

// Earlier, same height, same output: each comes before the stored spender
// in the order. One carries the owner's key beside the forger's signatures
// (refused by its own check); the other is signed by the owner with flow
// signers that are no qualified nodes, whatever the spender changes (lost).
// Neither moves anything: the stored spender and its child stay.
TEST_F(Roads, ForgedEarlierBlockAtTheHeightOfAStoredSpenderRollsNothingBack)
{
    const CBlock stored = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 3 * kSecond);
    ASSERT_EQ(Save(stored, SaveType::Broadcast), 0);
    const CBlock child = Genuine(stored, {}, kT0 + 4 * kSecond);
    StoreDirect(child);

    const auto forgeries = Forgeries(kT0 + 2 * kSecond);
    for (const Forged* f : {&forgeries.front(), &forgeries.back()})
    {
        SCOPED_TRACE(f->what);
        EXPECT_EQ(Save(f->block, SaveType::Broadcast), f->lost ? -3 : -12);
        EXPECT_FALSE(Stored(f->block.hash()));
    }
    EXPECT_EQ(LogText().find("moves stored block"), std::string::npos);
    EXPECT_TRUE(Stored(stored.hash()));
    EXPECT_TRUE(Stored(child.hash()));
    EXPECT_EQ(Top(), 3u);
    EXPECT_EQ(Balance(blockfix::Key(2)), static_cast<int64_t>(kCoins + 10));
    EXPECT_EQ(Balance(blockfix::Key(1)), stored.txs(0).utxo().vout(1).value());
}

}  // namespace
}  // namespace pooltest
