// The pool's services to the block flow: the network's chain height, the
// check of a block proposal, and the report to the packager of a block
// that lost a double spend.
#include <gtest/gtest.h>

#include "ca/blocks/block_pool.h"
#include "ca/rules/clock.h"
#include "common/magic_singleton.h"
#include "net/net_api.h"
#include "net/peer_node.h"
#include "tests/ca/blocks/pool_fixture.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/hash.h"

namespace pooltest {
namespace {

class FlowedBlock : public PoolTest {};

TEST_F(FlowedBlock, ChainHeightIsAHighPeerHeight)
{
    struct Case {
        int peers;
        uint64_t expected;  // heights are 1 .. peers
    };
    // The k-th highest: k is the larger of the usual rank (the highest up to
    // 20 peers, the second highest up to 25, then the 25th highest, or the
    // 26th where the double product truncates low) and a third of the
    // peers, and at least 2 once two peers are heard.
    for (const Case& c : std::vector<Case>{
             {1, 1}, {2, 1}, {3, 2}, {4, 3}, {10, 7}, {21, 15}, {25, 17}, {30, 6}, {55, 30}, {100, 67}})
    {
        Reset();
        for (int i = 0; i < c.peers; ++i)
        {
            const std::string id = "peer-" + std::to_string(i);
            AddPeer(id, static_cast<uint32_t>(i));
            MagicSingleton<PeerNode>::GetInstance()->update_height(id, static_cast<uint32_t>(c.peers - i));
        }
        uint64_t height = 0;
        EXPECT_TRUE(BlockHelper::obtain_chain_height(height)) << c.peers;
        EXPECT_EQ(height, c.expected) << c.peers;
    }
    Reset();
    uint64_t untouched = 7;
    EXPECT_FALSE(BlockHelper::obtain_chain_height(untouched));
    EXPECT_EQ(untouched, 7u);
}

TEST_F(FlowedBlock, ChainHeightIsNotLiftedByOneAddressOrHearsay)
{
    // Three honest peers at 100. One address opens 30 identities announcing
    // 10^9, and records nobody is connected to claim the same: the estimate
    // hears four voices and stays at the honest top.
    for (int i = 0; i < 3; ++i)
    {
        const std::string id = "honest-" + std::to_string(i);
        AddPeer(id, static_cast<uint32_t>(i));
        MagicSingleton<PeerNode>::GetInstance()->update_height(id, 100);
    }
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    for (int i = 0; i < 30; ++i)
    {
        Node liar("liar-" + std::to_string(i));
        liar.public_ip = 0x0B000001u;
        liar.public_port = 50000 + i;
        liar.fd = 500 + i;
        liar.height = 1000000000u;
        ASSERT_TRUE(peers->add(liar));
        Node hearsay("hearsay-" + std::to_string(i));
        hearsay.public_ip = 0x0C000001u + i;
        hearsay.public_port = 50000 + i;
        hearsay.height = 1000000000u;
        ASSERT_TRUE(peers->add(hearsay));
    }
    uint64_t height = 0;
    ASSERT_TRUE(BlockHelper::obtain_chain_height(height));
    EXPECT_EQ(height, 100u);
    // The liar's address also holds an honest identity: its lowest height
    // is the address's voice.
    Node shared("shared");
    shared.public_ip = 0x0B000001u;
    shared.public_port = 60000;
    shared.fd = 600;
    shared.height = 90;
    ASSERT_TRUE(peers->add(shared));
    ASSERT_TRUE(BlockHelper::obtain_chain_height(height));
    EXPECT_EQ(height, 100u);
}

TEST_F(FlowedBlock, ProposalMustFitTheLocalChain)
{
    const CBlock top = GrowTo(100);
    const uint64_t now = top.time() + kSecond;
    SetNow(now);
    const std::string unknown = getsha256hash("unknown");
    CBlock version = Genuine(top, {}, top.time() + kSecond);
    version.set_version(1);
    CBlock no_hash = Genuine(top, {}, top.time() + kSecond);
    no_hash.clear_hash();
    struct Case {
        CBlock block;
        int expected;
    };
    std::vector<Case> cases{
        {version, -1},
        {no_hash, -2},
        {Genuine(90, unknown, {}, top.time()), -4},
        {Genuine(102, unknown, {}, top.time()), -5},
        {Genuine(91, unknown, {}, top.time()), -12},  // inside the window
        {Genuine(101, unknown, {}, top.time()), -12},
        {top, -10},
        // On time: at most 5 s ahead of this node's clock, at most 10 s
        // behind it.
        {Genuine(101, unknown, {}, now + ca_clock::kMaxAhead), -12},
        {Genuine(101, unknown, {}, now + ca_clock::kMaxAhead + 1), -6},
        {Genuine(101, unknown, {}, now + 300 * kSecond), -6},
        {Genuine(101, unknown, {}, now - ca_clock::kProposalWindow), -12},
        {Genuine(101, unknown, {}, now - ca_clock::kProposalWindow - 1), -6},
    };
    BlockHelper& pool = PoolAccess::Pool();
    EXPECT_EQ(pool.VerifyFlowedBlock(cases[4].block), -7);  // no peer: no chain height
    AddPeers(1, 100);
    for (const Case& c : cases) EXPECT_EQ(pool.VerifyFlowedBlock(c.block), c.expected) << c.block.height();

    // A block that fits goes on to the full check: it passes with the
    // fixture's qualified flow signers, and fails with signers that hold no
    // stake.
    const CBlock fits = Spending(top, 1, top.time() + kSecond);
    BlockStatus status;
    EXPECT_EQ(pool.VerifyFlowedBlock(fits, &status), 0);
    const std::vector<const Account*> unstaked = blockfix::FlowSigners(300);
    std::vector<const Account*> signers{&blockfix::Key(1)};
    signers.insert(signers.end(), unstaked.begin(), unstaked.begin() + 14);
    const CBlock unqualified = blockfix::MakeBlock(
        101, top.hash(), top.time() + kSecond,
        {blockfix::Transfer(blockfix::Key(1), Funded(1), kCoins, blockfix::Key(6).GetBase58(), 10, top.time(),
                            unstaked)},
        signers);
    EXPECT_EQ(pool.VerifyFlowedBlock(unqualified, &status), -14);
}

TEST_F(FlowedBlock, InputSpentTwiceInOneBlockNamesTheLaterTransaction)
{
    AddPeers(1, 1);
    const CTransaction first = Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond);
    const CTransaction later = Pay(1, Funded(1), kCoins, 3, 10, kT0 + 2 * kSecond);
    const CBlock block = Genuine(mint_, {later, first}, kT0 + 3 * kSecond);
    BlockStatus status;
    EXPECT_EQ(PoolAccess::Pool().VerifyFlowedBlock(block, &status), -13);
    ASSERT_EQ(status.txstatus_size(), 1);
    EXPECT_EQ(status.txstatus(0).txhash(), later.hash());
    EXPECT_EQ(status.txstatus(0).status(), -66);
    EXPECT_EQ(PoolAccess::Pool().VerifyFlowedBlock(block), -13);
}

TEST_F(FlowedBlock, LoserIsReportedToItsPackagerOnce)
{
    const Node packager = AddPeer(blockfix::Key(1).GetBase58(), 0);
    const CTransaction spend = Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond);
    const CBlock winner = Genuine(mint_, {Pay(1, Funded(1), kCoins, 4, 10, kT0)}, kT0 + kSecond, 1);
    const CTransaction again = Pay(1, Funded(1), kCoins, 3, 10, kT0 + kSecond);
    const CTransaction unrelated = Pay(2, Funded(2), kCoins, 3, 10, kT0 + kSecond);
    const CBlock loser = Genuine(mint_, {spend, unrelated, again}, kT0 + 2 * kSecond, 1);

    BlockHelper::makeTxStatusMsg(winner, loser);
    const auto reports = Sent<BlockStatus>(packager);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].blockhash(), loser.hash());
    EXPECT_EQ(reports[0].status(), -99);
    EXPECT_EQ(reports[0].id(), net_get_self_node_id());
    ASSERT_EQ(reports[0].txstatus_size(), 2);
    EXPECT_EQ(reports[0].txstatus(0).txhash(), spend.hash());
    EXPECT_EQ(reports[0].txstatus(1).txhash(), again.hash());
    for (const TxStatus& s : reports[0].txstatus()) EXPECT_EQ(s.status(), -99);
}

TEST_F(FlowedBlock, OnlyALoserReceivedAsRelayIsReportedAndNeverToThisNode)
{
    const Node packager = AddPeer(blockfix::Key(1).GetBase58(), 0);
    const CBlock stored = Genuine(mint_, {Pay(1, Funded(1), kCoins, 4, 10, kT0)}, kT0 + kSecond, 1);
    const CBlock loser = Genuine(mint_, {Pay(1, Funded(1), kCoins, 5, 10, kT0)}, kT0 + 2 * kSecond, 1);
    BlockHelper& pool = PoolAccess::Pool();

    pool.checkDoubleBlooming({doubleSpendType_oldBlockKept, stored}, loser);  // never seen as broadcast
    PoolAccess::Status()[loser.hash()] = {false, loser.time()};
    pool.checkDoubleBlooming({doubleSpendType_oldBlockKept, stored}, loser);
    pool.checkDoubleBlooming({doubleSpendType_notFound, CBlock()}, loser);
    EXPECT_TRUE(Sent<BlockStatus>(packager).empty());

    PoolAccess::Status()[loser.hash()] = {true, loser.time()};
    pool.checkDoubleBlooming({doubleSpendType_oldBlockKept, stored}, loser);
    ASSERT_EQ(Sent<BlockStatus>(packager).size(), 1u);
    EXPECT_EQ(Sent<BlockStatus>(packager)[0].blockhash(), loser.hash());

    // The stored block lost: it is the one reported.
    PoolAccess::Status()[stored.hash()] = {true, stored.time()};
    pool.checkDoubleBlooming({doubleSpendType_oldBlockRolledBack, stored}, loser);
    ASSERT_EQ(Sent<BlockStatus>(packager).size(), 2u);
    EXPECT_EQ(Sent<BlockStatus>(packager)[1].blockhash(), stored.hash());

    // A block this node packaged is not reported to itself.
    Account own;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(own), 0);
    std::vector<const Account*> signers{&own};
    const auto flow = blockfix::FlowSigners();
    signers.insert(signers.end(), flow.begin(), flow.begin() + 14);
    const CBlock own_loser = blockfix::MakeBlock(2, mint_.hash(), kT0 + 3 * kSecond,
                                                 {loser.txs().begin(), loser.txs().end()}, signers);
    PoolAccess::Status()[own_loser.hash()] = {true, own_loser.time()};
    pool.checkDoubleBlooming({doubleSpendType_oldBlockKept, stored}, own_loser);
    EXPECT_EQ(Sent<BlockStatus>(packager).size(), 2u);
    EXPECT_EQ(LogText().find("destNode:" + own.GetBase58()), std::string::npos);
}

}  // namespace
}  // namespace pooltest
