// The pending pool's block builder: which entries go into a proposal, on
// which previous hash, and which leave the pool afterwards.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ca/blocks/block_build.h"
#include "ca/flow/pending_pool.h"
#include "ca/rules/chain_rules.h"
#include "tests/ca/blocks/block_flow_util.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/time_units.h"
#include "tests/harness/wait.h"

namespace flowtest {
namespace {

constexpr uint64_t kTop = 50;
const std::string kAgreed = getsha256hash("block 50");

// Runs the builder's steps without its thread.
class PoolProbe : public CtransactionCache {
public:
    static void Pass(CtransactionCache& pool) { (pool.*(&PoolProbe::build_pass))(); }
    static size_t Needed(CtransactionCache& pool, const Entities& txs) {
        return (pool.*(&PoolProbe::get_needed_cache))(txs).size();
    }
    // No tick wakes the builder from now on.
    static void StopTicks(CtransactionCache& pool) { (pool.*(&PoolProbe::build_timer)).Cancel(); }
};

std::shared_ptr<CtransactionCache> Pool() { return MagicSingleton<CtransactionCache>::GetInstance(); }

class PoolBuildTest : public FlowTest {
protected:
    PoolBuildTest() {
        MagicSingleton<CtransactionCache>::DesInstance();
        {
            DBReadWriter db;
            blockfix::StoreBlock(db, Block(kTop, kNow - 60 * kSecond, {}));
            db.SetBlockTop(kTop);
            EXPECT_EQ(db.TransactionCommit(), DB_SUCCESS);
        }
        // The flow signers of the pool's transactions, which also answer
        // the previous-hash seek.
        for (int k = 200; k < 220; ++k) {
            peers_.push_back(AddPeer(Addr(k), static_cast<uint32_t>(k)));
            MagicSingleton<PeerNode>::GetInstance()->update_height(Addr(k), kTop);
        }
    }
    ~PoolBuildTest() override { MagicSingleton<CtransactionCache>::DesInstance(); }

    // A transaction of this node issued at kTop, spending its own input,
    // with the twenty flow signers from firstSigner on.
    CTransaction Pending(uint64_t time, const std::string& input, uint32_t n = 0, int firstSigner = 200) {
        CTransaction tx = Tx(own_, time, firstSigner, 20, n);
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        vin->add_prevout()->set_hash(input);
        vin->mutable_vinsign()->set_pub(blockfix::Key(1).GetPubStr());
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }
    static int Add(const CTransaction& tx, uint64_t issuedAt = kTop) {
        TxMsgReq msg;
        msg.mutable_txmsginfo()->set_height(issuedAt);
        msg.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        return Pool()->add_cache(tx, msg);
    }
    static std::vector<std::string> Pooled(uint64_t height) {
        std::vector<std::string> hashes;
        const auto pool = Pool()->get_cache();
        auto found = pool.find(height);
        if (found == pool.end()) return hashes;
        for (const TransactionEntity& entity : found->second) hashes.push_back(entity.get_transaction().hash());
        return hashes;
    }

    // Answers every seek request for kTop with the agreed hash until the
    // seek task of kTop is done.
    void Agree() {
        auto result = Stroage()->GetPrehash(kTop);
        ASSERT_TRUE(result.valid());
        std::set<std::string> answered;
        const auto until = std::chrono::steady_clock::now() + zavtest::kPatience;
        while (std::chrono::steady_clock::now() < until &&
               result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            for (const Node& peer : peers_) {
                const auto sent = Sent<SeekPreHashByHightReq>(peer);
                if (sent.empty() || !answered.insert(peer.base58address + sent.back().msg_id()).second) continue;
                auto ack = std::make_shared<SeekPreHashByHightAck>();
                ack->set_self_node_id(peer.base58address);
                ack->set_msg_id(sent.back().msg_id());
                ack->set_seek_height(kTop);
                ack->add_prehashes(kAgreed);
                HandleSeekGetPreHashAck(ack, From(peer));
            }
        }
        ASSERT_EQ(result.get(), (SeekPreHashResult{kAgreed, 100}));
    }

    // The proposals the verify nodes received.
    std::vector<CBlock> Proposals() const {
        std::vector<CBlock> blocks;
        for (const BlockMsg& msg : Sent<BlockMsg>(peers_.front())) {
            CBlock block;
            EXPECT_TRUE(block.ParseFromString(msg.block()));
            blocks.push_back(block);
        }
        return blocks;
    }
    static std::vector<std::string> Hashes(const CBlock& block) {
        std::vector<std::string> hashes;
        for (const CTransaction& tx : block.txs()) hashes.push_back(tx.hash());
        return hashes;
    }
    // Pools the transactions and lets the first pass, on the agreed hash,
    // propose them: that proposal.
    CBlock Proposed(const std::vector<CTransaction>& txs) {
        for (const CTransaction& tx : txs) EXPECT_EQ(Add(tx), 0);
        Stroage()->commit_seek_task(kTop);
        Agree();
        PassOutput();
        const auto proposals = Proposals();
        EXPECT_EQ(proposals.size(), 1u);
        return proposals.empty() ? CBlock() : proposals[0];
    }
    // Verify node k's signed copy of a proposal, back at this node.
    static void Copy(const CBlock& proposal, int k) {
        CBlock signedCopy = proposal;
        CSign* sign = signedCopy.add_sign();
        sign->set_pub(blockfix::Key(k).GetPubStr());
        sign->set_sign("copy");
        BlockMsg msg;
        msg.set_block(signedCopy.SerializeAsString());
        ASSERT_EQ(Stroage()->UpdateBlock(msg), 0);
    }
    // Verify node k's report on a proposal, naming transactions.
    static BlockStatus Report(const CBlock& block, int k, int status, const std::vector<std::string>& named) {
        BlockStatus out;
        out.set_blockhash(block.hash());
        out.set_status(status);
        out.set_id(Addr(k));
        for (const std::string& hash : named) out.add_txstatus()->set_txhash(hash);
        return out;
    }
    // One tick gives `proposal` up; the next pass proposes `expected`.
    void ExpectGivenUpAndProposedAgain(const CBlock& proposal, const std::vector<std::string>& expected) {
        Stroage()->BlockCheck();
        EXPECT_TRUE(Stroage()->isBlock(proposal.hash()));
        PoolProbe::Pass(*Pool());
        const auto again = Proposals();
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(Hashes(again.back()), expected);
    }
    std::string PassOutput() {
        testing::internal::CaptureStdout();
        PoolProbe::Pass(*Pool());
        return testing::internal::GetCapturedStdout();
    }
    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    rulestest::ScratchStore store_;
    rulestest::CapturedLog log_;
    std::vector<Node> peers_;
};

TEST_F(PoolBuildTest, EmptyPoolBuildsNothingAndASecondSpendIsRefused) {
    PoolProbe::Pass(*Pool());
    EXPECT_TRUE(Proposals().empty());
    EXPECT_FALSE(Stroage()->is_seek_task(kTop));

    const CTransaction first = Pending(kNow, "input");
    const CTransaction second = Pending(kNow + 1, "input");
    EXPECT_EQ(Add(first), 0);
    EXPECT_EQ(Add(second), -1);
    EXPECT_EQ(Pooled(kTop + 1), std::vector<std::string>{first.hash()});
}

// A proposal takes only what every verify node will find in time: an
// entry 11 s old has expired, one 8 s old (or timed 8 s ahead) would be
// refused by a verify node whose clock runs a little ahead, or that gets the
// proposal a little later; it waits. The proposed entries stay until the
// block is saved, and only then are they "successfully packaged".
TEST_F(PoolBuildTest, BuildsTheNextHeightOnTheAgreedHashWithoutTimedOutEntries) {
    const CTransaction a = Pending(kNow - kSecond, "a");
    const CTransaction stale = Pending(kNow - 11 * kSecond, "stale");
    const CTransaction aged = Pending(kNow - 8 * kSecond, "aged");
    const CTransaction ahead = Pending(kNow + 8 * kSecond, "ahead");
    const CTransaction b = Pending(kNow, "b");
    for (const CTransaction& tx : {a, stale, aged, ahead, b}) ASSERT_EQ(Add(tx), 0);
    Stroage()->commit_seek_task(kTop);
    Agree();

    const std::string out = PassOutput();
    const auto proposals = Proposals();
    ASSERT_EQ(proposals.size(), 1u);
    const CBlock& block = proposals[0];
    EXPECT_EQ(block.height(), static_cast<int64_t>(kTop + 1));
    EXPECT_EQ(block.prevhash(), kAgreed);
    EXPECT_EQ(block.time(), kNow);
    EXPECT_EQ(Hashes(block), (std::vector<std::string>{a.hash(), b.hash()}));
    EXPECT_EQ(block.hash(), ca_algorithm::CalcBlockHash(block));
    EXPECT_FALSE(Stroage()->isBlock(block.hash()));  // held for the verify nodes' copies

    EXPECT_TRUE(Has(out, "transaction expired: " + stale.hash() + "\n"));
    EXPECT_FALSE(Has(out, "successfully packaged"));
    EXPECT_EQ(Pooled(kTop + 1), (std::vector<std::string>{a.hash(), aged.hash(), ahead.hash(), b.hash()}));
    // Out for signatures: a second spend of a proposed output is refused
    // still, and the next pass proposes nothing more.
    EXPECT_EQ(Add(Pending(kNow, "a")), -1);
    EXPECT_FALSE(Has(PassOutput(), "packag"));
    EXPECT_EQ(Proposals().size(), 1u);

    Pool()->block_saved(block);
    const std::string saved = PassOutput();
    EXPECT_TRUE(Has(saved, "transaction " + a.hash() + " successfully packaged\n"));
    EXPECT_TRUE(Has(saved, "transaction " + b.hash() + " successfully packaged\n"));
    EXPECT_EQ(Pooled(kTop + 1), (std::vector<std::string>{aged.hash(), ahead.hash()}));
}

// A proposal that ends short of signatures gives its entries back: the next
// proposal takes them again.
TEST_F(PoolBuildTest, AProposalShortOfSignaturesGivesItsEntriesBack) {
    const CTransaction a = Pending(kNow, "a");
    ASSERT_EQ(Add(a), 0);
    Stroage()->commit_seek_task(kTop);
    Agree();
    PassOutput();
    const auto proposals = Proposals();
    ASSERT_EQ(proposals.size(), 1u);
    const auto entries = [] { return Pool()->get_cache().at(kTop + 1); };
    EXPECT_EQ(PoolProbe::Needed(*Pool(), entries()), 0u);

    // Still short of signatures 6 s on, while its entry can still be
    // proposed: given up, the entry goes into the next proposal.
    now_ = kNow + 6 * kSecond;
    Stroage()->BlockCheck();
    PoolProbe::Pass(*Pool());  // takes the note before it builds
    const auto again = Proposals();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(Hashes(again.back()), std::vector<std::string>{a.hash()});
    EXPECT_EQ(Pooled(kTop + 1), std::vector<std::string>{a.hash()});
}

// A proposal short of signatures is given up as soon as the verify nodes
// that have not refused it are too few to complete it (fourteen copies of
// twenty), not only at its time-out: its entries go into the next proposal
// while they are young.
TEST_F(PoolBuildTest, AProposalIsGivenUpOnceItsWindowCannotCompleteIt) {
    const CTransaction a = Pending(kNow, "a");
    const CBlock first = Proposed({a});
    ASSERT_FALSE(HasFatalFailure());
    // Thirteen copies, six refusals: the last verify node may still sign.
    for (int k = 200; k < 213; ++k) Copy(first, k);
    for (int k = 213; k < 219; ++k) Stroage()->AddBlockStatus(Report(first, k, -13, {}));
    Stroage()->BlockCheck();
    EXPECT_FALSE(Stroage()->isBlock(first.hash()));
    PoolProbe::Pass(*Pool());
    EXPECT_EQ(Proposals().size(), 1u);

    // It refuses too: given up at once, the entry is proposed again.
    Stroage()->AddBlockStatus(Report(first, 219, -13, {}));
    ExpectGivenUpAndProposedAgain(first, std::vector<std::string>{a.hash()});
}

// Given up on refusals that name a transaction, a proposal gives back only
// its other entries: the next proposal goes without the refused one, as a
// rebuild would. The reports that come in after it, enough to rebuild it,
// send no second proposal of the same entries at that height.
TEST_F(PoolBuildTest, AProposalGivenUpOnRefusalsLeavesOutWhatTheyNamedAndIsNotRebuilt) {
    const CTransaction a = Pending(kNow, "a");
    const CTransaction b = Pending(kNow, "b");
    const CBlock first = Proposed({a, b});
    ASSERT_FALSE(HasFatalFailure());
    for (int k = 200; k < 209; ++k) Stroage()->AddBlockStatus(Report(first, k, -13, {b.hash()}));
    ExpectGivenUpAndProposedAgain(first, std::vector<std::string>{a.hash()});

    for (int k = 209; k < 212; ++k) Stroage()->AddBlockStatus(Report(first, k, -13, {b.hash()}));
    DrainPools();
    EXPECT_EQ(Proposals().size(), 2u);
}

// Given up when it runs out of time, a proposal still leaves out what
// enough refusals named (nine of the twelve reports that would rebuild it,
// too few to keep its window of twenty-five from completing it): proposed
// again it would only have the next proposal refused. What fewer reports
// named, or named only as not decidable now, goes into the next proposal.
TEST_F(PoolBuildTest, AProposalGivenUpOnTimeLeavesOutWhatEnoughRefusalsNamed) {
    const CTransaction a = Pending(kNow, "a");
    const CTransaction b = Pending(kNow, "b", 0, 205);
    const CBlock first = Proposed({a, b});
    ASSERT_FALSE(HasFatalFailure());
    for (int k = 200; k < 209; ++k) Stroage()->AddBlockStatus(Report(first, k, -13, {b.hash()}));
    Stroage()->AddBlockStatus(Report(first, 209, -13, {a.hash()}));
    Stroage()->AddBlockStatus(Report(first, 210, BlockHelper::kFlowedCannotDecideNow, {a.hash()}));
    Stroage()->BlockCheck();
    PoolProbe::Pass(*Pool());
    ASSERT_EQ(Proposals().size(), 1u);  // its window may still complete it

    now_ = kNow + 5 * kSecond;
    ExpectGivenUpAndProposedAgain(first, std::vector<std::string>{a.hash()});
}

// Verify nodes that could not decide a transaction now, with one refusal
// beside them, do not keep it out of the next proposal after a time-out:
// they may decide it then.
TEST_F(PoolBuildTest, AProposalGivenUpOnTimeKeepsWhatRefusalsAloneDidNotName) {
    const CTransaction a = Pending(kNow, "a");
    const CBlock first = Proposed({a});
    ASSERT_FALSE(HasFatalFailure());
    Stroage()->AddBlockStatus(Report(first, 200, -13, {a.hash()}));
    for (int k = 201; k < 209; ++k)
        Stroage()->AddBlockStatus(Report(first, k, BlockHelper::kFlowedCannotDecideNow, {a.hash()}));
    now_ = kNow + 5 * kSecond;
    ExpectGivenUpAndProposedAgain(first, std::vector<std::string>{a.hash()});
}

// Withholders that leave proposal after proposal one copy short cost no
// transaction while it can still be proposed: once the copies stop (1.5 s
// after the last, its verify nodes had 2 s), the proposal is given up and
// its entries are proposed again at once, so a transaction outlasts more
// short proposals than the one it could when each was held until its
// entries could wait no longer.
TEST_F(PoolBuildTest, ProposalsLeftShortByWithholdersAreGivenUpOnceTheirCopiesStop) {
    const CTransaction a = Pending(kNow, "a");
    CBlock proposal = Proposed({a});
    ASSERT_FALSE(HasFatalFailure());
    // Three proposals in a row: thirteen copies come, then nothing; the
    // copies of the second come a second after it went out.
    const uint64_t lastCopies[] = {0, kSecond, 0};
    uint64_t sent = kNow;
    for (size_t round = 0; round < 3; ++round) {
        now_ = sent + lastCopies[round];
        for (int k = 200; k < 213; ++k) Copy(proposal, k);
        const uint64_t givenUp = std::max(sent + 2 * kSecond, now_ + kSecond + kSecond / 2);
        now_ = givenUp - 1;
        Stroage()->BlockCheck();
        ASSERT_FALSE(Stroage()->isBlock(proposal.hash())) << "round " << round;
        now_ = givenUp;
        Stroage()->BlockCheck();
        ASSERT_TRUE(Stroage()->isBlock(proposal.hash())) << "round " << round;
        PoolProbe::Pass(*Pool());
        const auto proposals = Proposals();
        ASSERT_EQ(proposals.size(), round + 2);
        proposal = proposals.back();
        EXPECT_EQ(Hashes(proposal), std::vector<std::string>{a.hash()}) << "round " << round;
        sent = givenUp;
    }
    // The fourth, 6.5 s after `a`'s time, finds every verify node but one.
    for (int k = 200; k < 214; ++k) Copy(proposal, k);
    Stroage()->BlockCheck();
    EXPECT_TRUE(Stroage()->isBlock(proposal.hash()));  // complete: broadcast
    PoolProbe::Pass(*Pool());
    EXPECT_EQ(Proposals().size(), 4u);
}

// A window whose copies were slow to come (a busy machine) is waited on
// as long again after its last copy before it counts as quiet.
TEST_F(PoolBuildTest, ASlowWindowIsWaitedOnAsLongAsItsCopiesTook) {
    const CTransaction a = Pending(kNow, "a");
    const CBlock proposal = Proposed({a});
    ASSERT_FALSE(HasFatalFailure());
    now_ = kNow + 2 * kSecond;
    for (int k = 200; k < 213; ++k) Copy(proposal, k);
    now_ = kNow + 4 * kSecond - 1;  // 1.5 s quiet would have given it up
    Stroage()->BlockCheck();
    EXPECT_FALSE(Stroage()->isBlock(proposal.hash()));
    now_ = kNow + 4 * kSecond;
    Stroage()->BlockCheck();
    EXPECT_TRUE(Stroage()->isBlock(proposal.hash()));
}

// A few verify nodes answering at once do not cut the others' time short:
// under half the copies it needs, a proposal is not counted quiet.
TEST_F(PoolBuildTest, AFewEarlyCopiesDoNotMakeAWindowQuiet) {
    const CTransaction a = Pending(kNow, "a");
    const CBlock proposal = Proposed({a});
    ASSERT_FALSE(HasFatalFailure());
    for (int k = 200; k < 206; ++k) Copy(proposal, k);
    now_ = kNow + 4 * kSecond;
    Stroage()->BlockCheck();
    EXPECT_FALSE(Stroage()->isBlock(proposal.hash()));  // quiet for 4 s, yet held
}

// Left short of signatures by verify nodes none of which has answered yet
// (they may only be slow), a proposal is held
// while its entries can wait: given up 5 s after its time at the latest,
// sooner when its oldest transaction would otherwise be too old (7 s) for
// the next proposal, though its verify nodes have 2 s to answer.
struct ShortHold {
    const char* name;
    uint64_t oldestAge;  // of the proposal's oldest transaction when proposed
    uint64_t heldUntil;  // after the proposal's time
    bool oldestAgain;    // the oldest goes into the next proposal
};
void PrintTo(const ShortHold& c, std::ostream* os) { *os << c.name; }
class ShortProposalTest : public PoolBuildTest, public testing::WithParamInterface<ShortHold> {};

TEST_P(ShortProposalTest, IsHeldWhileItsEntriesCanWait) {
    const ShortHold& c = GetParam();
    const CTransaction oldest = Pending(kNow - c.oldestAge, "oldest");
    const CTransaction fresh = Pending(kNow, "fresh");
    const CBlock first = Proposed({oldest, fresh});
    ASSERT_FALSE(HasFatalFailure());

    now_ = kNow + c.heldUntil - 1;
    Stroage()->BlockCheck();
    EXPECT_FALSE(Stroage()->isBlock(first.hash()));
    now_ = kNow + c.heldUntil;
    Stroage()->BlockCheck();
    EXPECT_TRUE(Stroage()->isBlock(first.hash()));
    PoolProbe::Pass(*Pool());
    const auto again = Proposals();
    ASSERT_EQ(again.size(), 2u);
    const std::vector<std::string> expected =
        c.oldestAgain ? std::vector<std::string>{oldest.hash(), fresh.hash()} : std::vector<std::string>{fresh.hash()};
    EXPECT_EQ(Hashes(again.back()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    PoolBuildTest, ShortProposalTest,
    testing::Values(ShortHold{"fresh", 0, 5 * kSecond, true},
                    ShortHold{"three_seconds_old", 3 * kSecond, 3 * kSecond + kSecond / 2, true},
                    ShortHold{"six_seconds_old", 6 * kSecond, 2 * kSecond, false}),
    [](const testing::TestParamInfo<ShortHold>& info) { return std::string(info.param.name); });

// Entries back from a proposal wake the builder: they are proposed again
// without waiting for a tick.
TEST_F(PoolBuildTest, EntriesBackFromAProposalWakeTheBuilder) {
    const CTransaction a = Pending(kNow, "a");
    const CBlock first = Proposed({a});
    ASSERT_FALSE(HasFatalFailure());
    PoolProbe::StopTicks(*Pool());
    ASSERT_TRUE(Pool()->process());

    now_ = kNow + 5 * kSecond;
    testing::internal::CaptureStdout();
    Stroage()->BlockCheck();
    EXPECT_TRUE(zavtest::WaitUntil([&] { return Proposals().size() == 2; }));
    Pool()->Stop();
    testing::internal::GetCapturedStdout();
    const auto again = Proposals();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(Hashes(again.back()), std::vector<std::string>{a.hash()});
}

// Verify nodes that cannot decide a proposal now say so: the packager gives
// it up at once rather than proposing the same entries again straight away,
// and the next pass proposes them again. Reports that name a transaction
// still rebuild without it.
TEST_F(PoolBuildTest, AProposalItsVerifyNodesCannotDecideGivesItsEntriesToTheNextPass) {
    const CTransaction a = Pending(kNow, "a");
    const CTransaction b = Pending(kNow, "b");
    const CBlock first = Proposed({a, b});
    ASSERT_FALSE(HasFatalFailure());
    // Eleven cannot decide, the twelfth refuses naming `b`: one vote is
    // short of the nine that drop a transaction.
    for (int k = 200; k < 211; ++k) {
        Stroage()->AddBlockStatus(Report(first, k, BlockHelper::kFlowedCannotDecideNow, {}));
    }
    Stroage()->AddBlockStatus(Report(first, 211, -13, {b.hash()}));
    DrainPools();
    EXPECT_EQ(Proposals().size(), 1u);                // not proposed again at once
    EXPECT_TRUE(Stroage()->isBlock(first.hash()));  // a late copy completes it no more
    now_ = kNow + kSecond;
    EXPECT_FALSE(Has(PassOutput(), "packag"));
    const auto again = Proposals();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(Hashes(again.back()), (std::vector<std::string>{a.hash(), b.hash()}));
    EXPECT_EQ(Pooled(kTop + 1), (std::vector<std::string>{a.hash(), b.hash()}));

    // Nine reports naming `b` among twelve rebuild the proposal without it.
    for (int k = 200; k < 212; ++k) {
        Stroage()->AddBlockStatus(Report(again.back(), k, k < 209 ? -13 : BlockHelper::kFlowedCannotDecideNow,
                                         k < 209 ? std::vector<std::string>{b.hash()} : std::vector<std::string>{}));
    }
    DrainPools();
    const auto rebuilt = Proposals();
    ASSERT_EQ(rebuilt.size(), 3u);
    EXPECT_EQ(Hashes(rebuilt.back()), std::vector<std::string>{a.hash()});

    // One verify node that cannot decide, fewer than it takes to leave a
    // transaction out, gives nothing up: the proposal is rebuilt.
    for (int k = 200; k < 212; ++k) {
        Stroage()->AddBlockStatus(
            Report(rebuilt.back(), k, k == 200 ? BlockHelper::kFlowedCannotDecideNow : -13, {}));
    }
    DrainPools();
    const auto kept = Proposals();
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(Hashes(kept.back()), std::vector<std::string>{a.hash()});
}

// Verify nodes that name the transaction they cannot decide now: the
// proposal is rebuilt at once without it, and it goes back to the pool for
// the next pass instead of waiting there, proposed, until it expires; the
// few that refuse it outright do not make it lost. The old proposal's
// time-out later gives back nothing that is out again in a newer one.
TEST_F(PoolBuildTest, ATransactionItsVerifyNodesCannotDecideIsLeftOutAndProposedAgain) {
    const CTransaction a = Pending(kNow, "a");
    const CTransaction b = Pending(kNow, "b");
    const CBlock first = Proposed({a, b});
    ASSERT_FALSE(HasFatalFailure());
    // Of twelve, nine cannot decide `b` and three refuse it.
    for (int k = 200; k < 212; ++k) {
        const int status = k < 209 ? BlockHelper::kFlowedCannotDecideNow : -13;
        Stroage()->AddBlockStatus(Report(first, k, status, {b.hash()}));
    }
    DrainPools();
    const auto rebuilt = Proposals();
    ASSERT_EQ(rebuilt.size(), 2u);
    EXPECT_EQ(Hashes(rebuilt.back()), std::vector<std::string>{a.hash()});

    now_ = kNow + kSecond;
    EXPECT_FALSE(Has(PassOutput(), "packag"));
    const auto next = Proposals();
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(Hashes(next.back()), std::vector<std::string>{b.hash()});
    EXPECT_EQ(Pooled(kTop + 1), (std::vector<std::string>{a.hash(), b.hash()}));

    // Past the give-up time of the first two proposals, not of the third:
    // only the rebuilt one's `a` comes back; `b`, out in the third, is not
    // proposed a second time beside it.
    now_ = kNow + 5 * kSecond + kSecond / 2;
    Stroage()->BlockCheck();
    PoolProbe::Pass(*Pool());
    const auto after = Proposals();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(Hashes(after.back()), std::vector<std::string>{a.hash()});
    EXPECT_EQ(PoolProbe::Needed(*Pool(), Pool()->get_cache().at(kTop + 1)), 0u);
}

// A transaction refused by eight verify nodes and named undecided by one
// more is refused: left out, it is not given back to the pool, neither as
// undecided nor when the rebuilt proposal goes nowhere.
TEST_F(PoolBuildTest, ATransactionRefusedByMostIsNotGivenBackByOneThatCannotDecideIt) {
    const CTransaction a = Pending(kNow, "a");
    const CTransaction b = Pending(kNow, "b");
    const CBlock first = Proposed({a, b});
    ASSERT_FALSE(HasFatalFailure());
    BlockHelper::SetFlowedBlockCheckForTest([](const CBlock&, BlockStatus*) { return -12; });
    for (int k = 200; k < 212; ++k) {
        const int status = k == 208 ? BlockHelper::kFlowedCannotDecideNow : -13;
        Stroage()->AddBlockStatus(
            Report(first, k, status, k < 209 ? std::vector<std::string>{b.hash()} : std::vector<std::string>{}));
    }
    DrainPools();
    ASSERT_EQ(Proposals().size(), 1u);  // the rebuilt one was refused
    BlockHelper::SetFlowedBlockCheckForTest([](const CBlock&, BlockStatus*) { return 0; });

    now_ = kNow + kSecond;
    PoolProbe::Pass(*Pool());
    const auto next = Proposals();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(Hashes(next.back()), std::vector<std::string>{a.hash()});
    // Nor does the first proposal's time-out give it back.
    now_ = kNow + 5 * kSecond + kSecond / 2;
    Stroage()->BlockCheck();
    PoolProbe::Pass(*Pool());
    EXPECT_EQ(Proposals().size(), 2u);
}

TEST_F(PoolBuildTest, WithoutASeekTaskTheEntriesWaitAndTheNextPassBuilds) {
    const CTransaction tx = Pending(kNow, "a");
    ASSERT_EQ(Add(tx), 0);
    const std::string out = PassOutput();
    EXPECT_TRUE(Proposals().empty());
    EXPECT_TRUE(Has(log_.Text(), "-103 build block fail"));
    EXPECT_FALSE(Has(out, "packag"));
    EXPECT_EQ(Pooled(kTop + 1), std::vector<std::string>{tx.hash()});

    // The failed pass started the seek; once it agrees, the next pass builds.
    ASSERT_TRUE(Stroage()->is_seek_task(kTop));
    Agree();
    PoolProbe::Pass(*Pool());
    const auto proposals = Proposals();
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].prevhash(), kAgreed);
    EXPECT_EQ(Pooled(kTop + 1), std::vector<std::string>{tx.hash()});
    EXPECT_TRUE(Pool()->get_cache().at(kTop + 1).front().proposed());
}

TEST_F(PoolBuildTest, ARefusedProposalDropsOnlyTheTransactionsItsCheckNames) {
    const CTransaction a = Pending(kNow, "a");
    const CTransaction bad = Pending(kNow, "bad");
    const CTransaction b = Pending(kNow, "b");
    for (const CTransaction& tx : {a, bad, b}) ASSERT_EQ(Add(tx), 0);
    BlockHelper::SetFlowedBlockCheckForTest([&bad](const CBlock&, BlockStatus* status) {
        TxStatus* named = status->add_txstatus();
        named->set_txhash(bad.hash());
        named->set_status(-66);
        return -13;
    });
    Stroage()->commit_seek_task(kTop);
    Agree();

    const std::string out = PassOutput();
    EXPECT_TRUE(Proposals().empty());
    EXPECT_TRUE(Has(log_.Text(), "-4033 build block fail"));
    EXPECT_TRUE(Has(out, "transaction " + bad.hash() + " packaging fail\n"));
    EXPECT_FALSE(Has(out, a.hash() + " packaging fail"));
    EXPECT_EQ(Pooled(kTop + 1), (std::vector<std::string>{a.hash(), b.hash()}));

    // A refusal that names nothing drops nothing.
    BlockHelper::SetFlowedBlockCheckForTest([](const CBlock&, BlockStatus*) { return -12; });
    PoolProbe::Pass(*Pool());
    EXPECT_EQ(Pooled(kTop + 1), (std::vector<std::string>{a.hash(), b.hash()}));
}

TEST_F(PoolBuildTest, ABlockTakesEntriesWhileTheyTotalAtMost990000Bytes) {
    // A transaction of exactly `bytes` serialized bytes.
    auto sized = [](size_t bytes, uint32_t n) {
        CTransaction tx;
        tx.set_n(n);
        tx.set_time(kNow);
        for (size_t pad = bytes; pad > 0; --pad) {
            tx.set_data(std::string(pad, 'x'));
            if (tx.ByteSizeLong() <= bytes) break;
        }
        EXPECT_EQ(tx.ByteSizeLong(), bytes);
        return tx;
    };
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        size_t taken;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", {400000, 400000, 190000}, 3},
        {"one byte over", {400000, 400000, 190001}, 2},
        {"a later small one waits behind", {400000, 590001, 20}, 1},
        {"one entry over the limit", {990001}, 0},
    };
    for (const Case& c : cases) {
        CtransactionCache::Entities entities;
        uint32_t n = 0;
        for (size_t bytes : c.sizes) entities.emplace_back(sized(bytes, ++n), TxMsgReq(), 0);
        EXPECT_EQ(PoolProbe::Needed(*Pool(), entities), c.taken) << c.name;
    }
}

TEST_F(PoolBuildTest, ContractRunsThatDoNotFitTheBlocksGasWaitAndTheRestGoOn) {
    // A call claiming `gas` for its run (0: a transfer).
    auto claiming = [](uint64_t gas, uint32_t n) {
        CTransaction tx;
        tx.set_n(n);
        tx.set_time(kNow);
        if (gas == 0) return tx;
        tx.set_txtype(global::ca::kTxTypeCallContract);
        CTxOutput* out = tx.mutable_utxo()->add_vout();
        out->set_addr(global::ca::kVirtualDeployContractAddr);
        out->set_value(static_cast<int64_t>(gas));
        return tx;
    };
    const uint64_t quarter = ca_algorithm::kMaxBlockRunGas / 4;
    struct Case {
        const char* name;
        std::vector<uint64_t> claims;
        size_t taken;
    };
    const std::vector<Case> cases = {
        {"exactly the block's gas", {2 * quarter, quarter, quarter}, 3},
        {"a call past it waits, the rest go on", {2 * quarter, 3 * quarter, 0, quarter, quarter + 1}, 3},
        {"one call above the block's gas", {4 * quarter + 1, 0}, 1},
    };
    for (const Case& c : cases) {
        CtransactionCache::Entities entities;
        uint32_t n = 0;
        for (uint64_t gas : c.claims) entities.emplace_back(claiming(gas, ++n), TxMsgReq(), 0);
        EXPECT_EQ(PoolProbe::Needed(*Pool(), entities), c.taken) << c.name;
    }
}

TEST_F(PoolBuildTest, TheBuilderRunsOnTheTimerAndNoPassStartsAfterStop) {
    ASSERT_EQ(Add(Pending(kNow, "a")), 0);
    ASSERT_TRUE(Pool()->process());
    // The first tick's pass finds no seek task and starts one.
    ASSERT_TRUE(zavtest::WaitUntil([] { return Stroage()->is_seek_task(kTop); }, std::chrono::milliseconds(50)));
    Agree();

    Pool()->Stop();
    ASSERT_EQ(Add(Pending(kNow, "b"), kTop + 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_FALSE(Stroage()->is_seek_task(kTop + 1));
    EXPECT_EQ(Pooled(kTop + 2).size(), 1u);
}

}  // namespace
}  // namespace flowtest
