// The pending pool's passes without the block pipeline: a pass hands each
// pending height to the builder the pipeline registers, and without one
// builds nothing and keeps every entry.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/flow/pending_pool.h"
#include "ca/rules/clock.h"
#include "common/magic_singleton.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/rules_fixture.h"

namespace {

constexpr uint64_t kPendingNow = 1700000000000000ULL;

// Runs one pass of the builder without its thread.
class PendingPassProbe : public CtransactionCache {
public:
    static void Pass(CtransactionCache& pool) { (pool.*(&PendingPassProbe::build_pass))(); }
};

class PendingPool : public ::testing::Test {
protected:
    PendingPool()
    {
        ca_clock::SetForTest([] { return kPendingNow; });
        MagicSingleton<CtransactionCache>::DesInstance();
    }
    ~PendingPool() override
    {
        RegisterPoolBlockBuilder({});
        MagicSingleton<CtransactionCache>::DesInstance();
        ca_clock::SetForTest({});
    }
    static size_t Pending(uint64_t height)
    {
        const auto pool = MagicSingleton<CtransactionCache>::GetInstance()->get_cache();
        const auto found = pool.find(height);
        return found == pool.end() ? 0 : found->second.size();
    }

    // Pools one transfer issued at height 50: it waits for height 51.
    static CTransaction PoolOne()
    {
        const CTransaction tx = blockfix::Transfer(blockfix::Key(1), std::string(64, 'a'), 1000,
                                                   blockfix::Key(2).GetBase58(), 10, kPendingNow, {});
        TxMsgReq msg;
        msg.mutable_txmsginfo()->set_height(50);
        EXPECT_EQ(MagicSingleton<CtransactionCache>::GetInstance()->add_cache(tx, msg), 0);
        return tx;
    }

    ScratchDir dir_;
    rulestest::CapturedLog log_;
};

TEST_F(PendingPool, EntriesWaitForTheBuilderThePipelineRegisters)
{
    const CTransaction tx = PoolOne();
    ASSERT_EQ(Pending(51), 1u);
    CtransactionCache& pool = *MagicSingleton<CtransactionCache>::GetInstance();

    // No builder: the pass builds nothing and the entry stays.
    PendingPassProbe::Pass(pool);
    EXPECT_EQ(Pending(51), 1u);

    std::vector<std::string> built;
    auto builder = [&built](int result) {
        return [&built, result](std::vector<TransactionEntity>& txs, BlockStatus*) {
            for (const TransactionEntity& entity : txs) built.push_back(entity.get_transaction().hash());
            return result;
        };
    };
    // The previous hash still sought: the entry waits for the next pass.
    RegisterPoolBlockBuilder(builder(-104));
    PendingPassProbe::Pass(pool);
    EXPECT_EQ(Pending(51), 1u);
    // Accepted: the entry stays, out for signatures, and is built into no
    // other proposal; it leaves once its block is saved.
    RegisterPoolBlockBuilder(builder(0));
    testing::internal::CaptureStdout();
    PendingPassProbe::Pass(pool);
    PendingPassProbe::Pass(pool);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("packaged"), std::string::npos);
    EXPECT_EQ(Pending(51), 1u);
    CBlock block;
    *block.add_txs() = tx;
    pool.block_saved(block);
    testing::internal::CaptureStdout();
    PendingPassProbe::Pass(pool);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("transaction " + tx.hash() + " successfully packaged"),
              std::string::npos);
    EXPECT_EQ(Pending(51), 0u);
    EXPECT_EQ(built, std::vector<std::string>(2, tx.hash()));
}

// Each proposed entry is out in one proposal: a late word that an older
// proposal of it failed does not make it proposable beside the newer one.
TEST_F(PendingPool, OnlyTheProposalAnEntryIsOutInGivesItBack)
{
    const CTransaction tx = PoolOne();
    ASSERT_EQ(Pending(51), 1u);
    CtransactionCache& pool = *MagicSingleton<CtransactionCache>::GetInstance();

    // Every proposal the builder makes gets the next name.
    std::vector<std::string> proposals;
    RegisterPoolBlockBuilder([&proposals](std::vector<TransactionEntity>&, BlockStatus* status) {
        proposals.push_back("proposal " + std::to_string(proposals.size()));
        status->set_blockhash(proposals.back());
        return 0;
    });
    const auto failed = [&pool, &tx](const std::string& proposal) {
        CBlock block;
        block.set_hash(proposal);
        *block.add_txs() = tx;
        pool.proposal_failed(block);
    };
    PendingPassProbe::Pass(pool);
    failed("proposal 0");
    PendingPassProbe::Pass(pool);
    ASSERT_EQ(proposals.size(), 2u);

    failed("proposal 0");  // late: the entry is out in proposal 1
    PendingPassProbe::Pass(pool);
    EXPECT_EQ(proposals.size(), 2u);

    // Rebuilt, the entry is out in the new proposal: the one it replaced
    // gives nothing back, the new one does.
    CBlock rebuilt;
    rebuilt.set_hash("rebuilt");
    *rebuilt.add_txs() = tx;
    pool.proposal_rebuilt("proposal 1", rebuilt);
    failed("proposal 1");
    PendingPassProbe::Pass(pool);
    EXPECT_EQ(proposals.size(), 2u);
    failed("rebuilt");
    PendingPassProbe::Pass(pool);
    EXPECT_EQ(proposals.size(), 3u);
    EXPECT_EQ(Pending(51), 1u);
}

}  // namespace
