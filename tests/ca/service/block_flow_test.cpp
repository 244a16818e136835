// The verifier stage of block proposals: the packager's own proposal, a
// verify node's check and copy, and the packager's intake of the copies.
#include <gtest/gtest.h>

#include "ca/ca.h"
#include "net/dispatcher.h"
#include "net/intake.h"
#include "proto/parsed_size.h"
#include "tests/ca/blocks/block_flow_util.h"
#include "tests/ca/rules/rules_fixture.h"

namespace flowtest {
namespace {

class BlockFlowTest : public FlowTest {
protected:
    static constexpr int kOther = 300;  // another packager

    // The node's own proposal over a ring of flow keys 200 .. 200 + ring - 1,
    // handed to DoHandleBlock as the block builder does.
    std::shared_ptr<BlockMsg> OwnProposal(int ring, int* code) {
        auto msg = Msg(Block(7, kNow, {Tx(own_, kNow, 200, ring)}));
        *code = DoHandleBlock(msg);
        return msg;
    }
    // The own proposal as it went out, once DoHandleBlock took it.
    CBlock AcceptedProposal(int ring) {
        int code = 1;
        auto msg = OwnProposal(ring, &code);
        EXPECT_EQ(code, 0);
        CBlock block;
        EXPECT_TRUE(block.ParseFromString(msg->block()));
        return block;
    }
    std::vector<std::string> VerifyNodes(const std::string& hash) {
        std::pair<std::string, std::vector<std::string>> nodes;
        MagicSingleton<VRF>::GetInstance()->getVerifyNodes(hash, nodes);
        return nodes.second;
    }
    int KeyOf(const std::string& addr) {
        for (int k = 200; k < 240; ++k)
            if (Addr(k) == addr) return k;
        return -1;
    }
    // A transaction as Tx makes it, flow-signed by keys 200 .. 218 and this
    // node: every verify window of a proposal of it holds this node.
    CTransaction Flowed(const std::string& identity, uint64_t time, uint32_t n = 0) const {
        CTransaction tx = Tx(identity, time, 200, 19, n);
        Account own;
        EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(own), 0);
        CSign* sign = tx.add_verifysign();
        sign->set_pub(own.GetPubStr());
        sign->set_sign("s");
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }
    // The proposal of key k's packager as it sends it to its verify nodes:
    // signed by it, with its VRF over the block hash.
    static std::shared_ptr<BlockMsg> Proposed(CBlock block, int k) {
        SignWith(block, blockfix::Key(k));
        auto msg = Msg(block);
        std::string output, proof;
        EXPECT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(blockfix::Key(k).GetKey(), block.hash(), output,
                                                                proof),
                  0);
        setVrf(*msg->mutable_blockvrfinfo(), proof, blockfix::Key(k).GetPubStr(),
               R"({"hash":")" + block.hash() + R"(","range":0})");
        return msg;
    }
};

TEST_F(BlockFlowTest, OwnProposalIsSignedRegisteredAndSentToTheVerifyNodesItsVrfDraws) {
    const auto peers = AddKeyPeers(200, 20);
    const CBlock block = AcceptedProposal(20);
    ASSERT_EQ(block.sign_size(), 1);
    EXPECT_EQ(GetBase58Addr(block.sign(0).pub()), own_);
    EXPECT_EQ(VerifyBlockSign(block), 0);
    EXPECT_FALSE(Stroage()->isBlock(block.hash()));

    // A ring of 20 gives the whole ring as verify nodes; each gets the
    // proposal once, and the report collection expects each of them.
    const auto nodes = VerifyNodes(block.hash());
    EXPECT_EQ(nodes.size(), 20u);
    std::pair<std::string, Vrf> record;
    ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getVrfInfo(block.hash(), record));
    for (const auto& [id, node] : peers) {
        const auto sent = Sent<BlockMsg>(node);
        ASSERT_EQ(sent.size(), 1u) << id;
        EXPECT_EQ(sent[0].block(), block.SerializeAsString());
        EXPECT_EQ(sent[0].blockvrfinfo().SerializeAsString(), record.second.SerializeAsString()) << id;
    }
    const auto statuses = StroageProbe::Statuses(*Stroage());
    ASSERT_EQ(statuses.count(block.hash()), 1u);
    EXPECT_EQ(statuses.at(block.hash()).verifyNodes.size(), 20u);
    EXPECT_EQ(statuses.at(block.hash()).verifyNodesNumber, 12u);

    // The block's VRF record proves the draw over the block hash.
    EXPECT_EQ(record.second.data(), R"({"hash":")" + block.hash() + R"(","range":0})");
    std::vector<std::string> window;
    std::string output;
    EVP_PKEY* key = nullptr;
    ASSERT_TRUE(GetEDPubKeyByBytes(record.second.vrfsign().pub(), key));
    EXPECT_EQ(MagicSingleton<VRF>::GetInstance()->VerifyVRF(key, block.hash(), output, record.second.vrfsign().sign()), 0);
    EVP_PKEY_free(key);
    EXPECT_EQ(GetBlockVerifyNodes(block, output, window), 0);
    EXPECT_EQ(window, nodes);
}

TEST_F(BlockFlowTest, TooFewFlowSignersForAWindow) {
    int code = 0;
    auto msg = OwnProposal(14, &code);
    EXPECT_EQ(code, -403);
}

TEST_F(BlockFlowTest, VerifyNodeChecksSignsAndReturnsItsCopyToThePackager) {
    const Node packager = AddPeer(Addr(kOther), 1);
    struct Case {
        const char* name;
        std::string identity;
        uint64_t txTime;
        int code;
    };
    const std::vector<Case> cases = {
        {"honest", Addr(kOther), kNow, 0},
        {"transaction of another packager", Addr(301), kNow, -12},
        {"transaction 10 s old", Addr(kOther), kNow - 10000000, -13},
    };
    for (const Case& c : cases) {
        const CBlock block = Block(8, kNow, {Flowed(c.identity, c.txTime)});
        auto msg = Proposed(block, kOther);
        EXPECT_EQ(HandleBlock(msg, msg_data{}), c.code) << c.name;
        const auto sent = Sent<BlockMsg>(packager);
        ASSERT_EQ(sent.size(), c.code == 0 ? 1u : 0u) << c.name;
        // A refusal names the transaction at fault to the packager.
        const auto reports = Sent<BlockStatus>(packager);
        ASSERT_EQ(reports.size(), c.code == 0 ? 0u : 1u) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(reports[0].status(), c.code) << c.name;
            ASSERT_EQ(reports[0].txstatus_size(), 1) << c.name;
            EXPECT_EQ(reports[0].txstatus(0).txhash(), block.txs(0).hash()) << c.name;
        }
        if (c.code == 0) {
            CBlock copy;
            ASSERT_TRUE(copy.ParseFromString(sent[0].block()));
            ASSERT_EQ(copy.sign_size(), 2);
            EXPECT_EQ(GetBase58Addr(copy.sign(1).pub()), own_);
            EXPECT_EQ(VerifyBlockSign(copy), 0);
        }
        ResetPeers();
        AddPeer(Addr(kOther), 1);
    }
}

// A proposal is held parsed twice at once (the handler's and the check's):
// both are charged to its frame's connection before the first parse, and
// given back once the handler is done.
TEST_F(BlockFlowTest, AProposalIsParsedOnlyWhenItsConnectionHasRoomForBothParses) {
    const Node packager = AddPeer(Addr(kOther), 1);
    const auto proposal = Proposed(Block(8, kNow, {Flowed(Addr(kOther), kNow)}), kOther);
    CBlock block;
    ASSERT_TRUE(block.ParseFromString(proposal->block()));
    uint64_t parsed = 0;
    ASSERT_TRUE(parsed_size::Estimate(CBlock::descriptor(), block.SerializeAsString(), parsed));
    constexpr uint64_t kFrame = 4096;  // what the frame's record holds
    const struct {
        const char* name;
        uint64_t room;
        int code;
    } cases[] = {
        {"one byte short of both parses", kFrame + 2 * parsed - 1, -19},
        {"room for both parses", kFrame + 2 * parsed, 0},
    };
    for (const auto& c : cases) {
        IntakeLimits limits;
        limits.registered_connection = c.room;
        IntakeBudget budget(limits);
        msg_data from;
        from.intake = budget.take(1, true, kFrame);
        ASSERT_TRUE(from.intake) << c.name;
        EXPECT_EQ(HandleBlock(std::make_shared<BlockMsg>(*proposal), from), c.code) << c.name;
        EXPECT_EQ(budget.held(1), kFrame) << c.name;
        EXPECT_EQ(Sent<BlockMsg>(packager).size(), c.code == 0 ? 1u : 0u) << c.name;
        ResetPeers();
        AddPeer(Addr(kOther), 1);
    }
}

// A verify node signs no two transactions holding one output or once-only
// allowance, whoever packages them and at whatever height, for 70 s after
// it last signed a proposal naming the first: a conflicting block could
// still be completed or taken by broadcast until then. A rebuilt proposal
// (the same transactions) is signed again, and so are unrelated ones, and
// spends meeting a transaction the store holds below them. A node the
// packager's draw leaves out signs nothing.
TEST_F(BlockFlowTest, VerifyNodeSignsNoSecondSpendOfAnOutput) {
    rulestest::ScratchStore store;
    constexpr int kA = kOther, kB = kOther + 1, kOwn = -1;
    const Node packagerA = AddPeer(Addr(kA), 1);
    AddPeer(Addr(kB), 2);
    // A transfer packaged by key `by` spending output `coin` of key `owner`
    // (both owners when they differ: a two-owner transfer, its packager one
    // of them); `n` tells transactions of one spend apart.
    const auto spend = [this](int by, int owner, const std::string& coin, uint32_t n) {
        CTransaction tx = Flowed(Addr(by), now_, n);
        if (owner != by) tx.mutable_utxo()->add_owner(Addr(owner));
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        vin->add_prevout()->set_hash(coin);
        vin->mutable_vinsign()->set_pub(blockfix::Key(owner).GetPubStr());
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    };
    const std::string coin = getsha256hash("coin");
    const std::string late = getsha256hash("late coin");
    struct Step {
        const char* name;
        uint64_t after_s;  // seconds on the clock since the table began
        int packager;
        uint64_t height;
        std::function<std::vector<CTransaction>()> txs;
        int code;
    };
    CTransaction pay, latePay, held;
    const std::vector<Step> steps = {
        {"the first spend", 0, kA, 8, [&] { return std::vector{pay = spend(kA, kA, coin, 1)}; }, 0},
        {"another spend at the same height", 1, kA, 8,
         [&] { return std::vector{spend(kA, kA, getsha256hash("other"), 1), spend(kA, kA, coin, 2)}; }, -19},
        {"a rebuild of the first", 2, kA, 8, [&] { return std::vector{pay}; }, 0},
        {"the second spend a height up", 3, kA, 9, [&] { return std::vector{spend(kA, kA, coin, 3)}; }, -19},
        {"the second spend by another packager", 4, kB, 8, [&] { return std::vector{spend(kB, kA, coin, 4)}; },
         -19},
        {"an unrelated proposal of the other packager", 5, kB, 9,
         [&] { return std::vector{spend(kB, kB, getsha256hash("b's coin"), 1)}; }, 0},
        // The first spend is signed again at 2 s: kept until 72 s.
        {"a second spend at 71 s", 71, kA, 12, [&] { return std::vector{spend(kA, kA, coin, 5)}; }, -19},
        {"a second spend at 73 s", 73, kA, 12, [&] { return std::vector{spend(kA, kA, coin, 6)}; }, 0},
        // A proposal holding another output first, then one spending the
        // late coin 59 s later: a third spend 61 s after the first is still
        // refused.
        {"a proposal of another output", 100, kA, 13,
         [&] { return std::vector{spend(kA, kA, getsha256hash("early"), 1)}; }, 0},
        {"a spend in the same record 59 s later", 159, kA, 13,
         [&] { return std::vector{latePay = spend(kA, kA, late, 1)}; }, 0},
        {"a late spend 61 s after the first", 161, kA, 13, [&] { return std::vector{spend(kA, kA, late, 2)}; },
         -19},
        // This node signs as packager what it signs as verify node.
        {"this node's own proposal of a late spend", 162, kOwn, 13,
         [&] {
             CTransaction mine = Flowed(own_, now_, 3);
             mine.mutable_utxo()->add_owner(Addr(kA));
             CTxInput* vin = mine.mutable_utxo()->add_vin();
             vin->add_prevout()->set_hash(late);
             vin->mutable_vinsign()->set_pub(blockfix::Key(kA).GetPubStr());
             mine.set_hash(ca_algorithm::CalcTransactionHash(mine));
             return std::vector{mine};
         },
         -19},
        // A spend the store holds below the proposal is the block check's
        // to weigh; one it holds at the proposal's height could come after
        // the proposal in the order of blocks.
        {"a spend to be stored", 200, kA, 14,
         [&] { return std::vector{held = spend(kA, kA, getsha256hash("held"), 1)}; }, 0},
        {"a spend meeting one the store holds at its height", 201, kB, 14,
         [&] {
             DBReadWriter db;
             EXPECT_EQ(db.SetBlockHashByTransactionHash(held.hash(), getsha256hash("its block")), DB_SUCCESS);
             EXPECT_EQ(db.SetBlockHeightByBlockHash(getsha256hash("its block"), 14), DB_SUCCESS);
             EXPECT_EQ(db.TransactionCommit(), DB_SUCCESS);
             return std::vector{spend(kB, kA, getsha256hash("held"), 2)};
         },
         -19},
        {"a spend meeting one the store holds below it", 202, kB, 15,
         [&] { return std::vector{spend(kB, kA, getsha256hash("held"), 3)}; }, 0},
    };
    for (const Step& step : steps) {
        now_ = kNow + step.after_s * 1000000ULL;
        const std::vector<CTransaction> txs = step.txs();
        const CBlock block = Block(step.height, now_, txs);
        if (step.packager == kOwn) {
            BlockStatus report;
            EXPECT_EQ(DoHandleBlock(Msg(block), &report), step.code) << step.name;
            ASSERT_EQ(report.txstatus_size(), 1) << step.name;
            EXPECT_EQ(report.txstatus(0).txhash(), txs.back().hash()) << step.name;
            continue;
        }
        EXPECT_EQ(HandleBlock(Proposed(block, step.packager), msg_data{}), step.code) << step.name;
        if (step.packager == kA) {
            EXPECT_EQ(Sent<BlockMsg>(packagerA).size(), step.code == 0 ? 1u : 0u) << step.name;
        }
        // A refusal names the spend at fault, and only that one.
        if (step.code != 0 && step.packager == kA) {
            const auto reports = Sent<BlockStatus>(packagerA);
            ASSERT_EQ(reports.size(), 1u) << step.name;
            EXPECT_EQ(reports[0].status(), -19) << step.name;
            ASSERT_EQ(reports[0].txstatus_size(), 1) << step.name;
            EXPECT_EQ(reports[0].txstatus(0).txhash(), txs.back().hash()) << step.name;
        }
        ResetPeers();
        AddPeer(Addr(kA), 1);
        AddPeer(Addr(kB), 2);
    }
    (void)latePay;

    // Outside the draw: the same transactions, with flow signers that leave
    // this node out of the window, or the draw made with another key than
    // the packager's, or no draw at all.
    now_ = kNow + 300 * 1000000ULL;
    const CTransaction fresh = spend(kA, kA, getsha256hash("fresh"), 1);
    CTransaction outside = Tx(Addr(kA), now_, 200, 20);
    const auto foreignDraw = [&] {
        auto msg = Proposed(Block(15, now_, {fresh}), kA);
        auto other = Proposed(Block(15, now_, {fresh}), kB);
        *msg->mutable_blockvrfinfo() = other->blockvrfinfo();
        return msg;
    };
    const auto noDraw = [&] {
        auto msg = Proposed(Block(15, now_, {fresh}), kA);
        msg->clear_blockvrfinfo();
        return msg;
    };
    for (const auto& msg : {Proposed(Block(15, now_, {outside}), kA), foreignDraw(), noDraw()}) {
        EXPECT_EQ(HandleBlock(msg, msg_data{}), -37);
        EXPECT_TRUE(Sent<BlockMsg>(packagerA).empty());
        EXPECT_TRUE(Sent<BlockStatus>(packagerA).empty());
    }
    EXPECT_EQ(HandleBlock(Proposed(Block(15, now_, {fresh}), kA), msg_data{}), 0);
}

// The flow signers of a VRF-packaged transaction are its packager's draw:
// a record proven with any other key is refused before its proof counts.
TEST_F(BlockFlowTest, VerifyNodeTakesFlowSignerEvidenceOnlyUnderThePackagersKey) {
    AddPeer(Addr(kOther), 1);
    // Packaged by kOther for owner 301: the packager was chosen by VRF.
    CTransaction tx = Flowed(Addr(kOther), kNow);
    tx.mutable_utxo()->set_owner(0, Addr(301));
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    const CBlock block = Block(8, kNow, {tx});
    struct Case {
        const char* name;
        int prover;  // whose key makes the proof
        int named;   // whose key the record names
        int code;
    };
    const std::vector<Case> cases = {
        {"another node's record", 301, 301, -7},
        {"the packager's key, another's proof", 301, kOther, -8},
        // Past key and proof; the test node has no consensus list to draw
        // the flow signers from again.
        {"the packager's record", kOther, kOther, -9},
    };
    for (const Case& c : cases) {
        std::string output, proof;
        ASSERT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(blockfix::Key(c.prover).GetKey(), tx.hash(), output,
                                                                proof),
                  0);
        auto msg = Proposed(block, kOther);
        setVrf(*msg->add_vrfinfo(), proof, blockfix::Key(c.named).GetPubStr(),
               R"({"hash":")" + tx.hash() + R"(","targetAddr":")" + Addr(200) + R"("})");
        EXPECT_EQ(HandleBlock(msg, msg_data{}), c.code) << c.name;
    }
}

TEST_F(BlockFlowTest, VerifyNodeReportsAFailingBlockCheckToThePackager) {
    const Node packager = AddPeer(Addr(kOther), 1);
    CBlock block = Block(8, kNow, {Flowed(Addr(kOther), kNow)});
    block.set_version(1);
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    EXPECT_EQ(HandleBlock(Proposed(block, kOther), msg_data{}), -21);
    const auto reports = Sent<BlockStatus>(packager);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].blockhash(), block.hash());
    EXPECT_EQ(reports[0].status(), -1);
    EXPECT_EQ(reports[0].id(), own_);
    EXPECT_TRUE(Sent<BlockMsg>(packager).empty());
}

TEST_F(BlockFlowTest, CheckThisNodeCannotDecideIsNotSignedAndTheReportNamesOnlyTheUndecidedTransactions) {
    // A contract run this node could not finish: the proposal goes without
    // its signature, and the packager hears so, with the transaction of
    // the block the check could not decide named, and nothing else the
    // check listed.
    const Node packager = AddPeer(Addr(kOther), 1);
    const CTransaction undecided = Flowed(Addr(kOther), kNow);
    const CTransaction other = Flowed(Addr(kOther), kNow, 1);
    BlockHelper::SetFlowedBlockCheckForTest([&](const CBlock&, BlockStatus* status) {
        status->add_txstatus()->set_txhash("half-made verdict");
        TxStatus* foreign = status->add_txstatus();
        foreign->set_txhash(getsha256hash("not in the block"));
        foreign->set_status(ca_algorithm::kTxCannotDecideNow);
        TxStatus* named = status->add_txstatus();
        named->set_txhash(undecided.hash());
        named->set_status(ca_algorithm::kTxCannotDecideNow);
        return BlockHelper::kFlowedCannotDecideNow;
    });
    const CBlock block = Block(8, kNow, {undecided, other});
    EXPECT_EQ(HandleBlock(Proposed(block, kOther), msg_data{}), BlockHelper::kFlowedCannotDecideNow - 20);
    const auto reports = Sent<BlockStatus>(packager);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].blockhash(), block.hash());
    EXPECT_EQ(reports[0].status(), BlockHelper::kFlowedCannotDecideNow);
    EXPECT_EQ(reports[0].id(), own_);
    ASSERT_EQ(reports[0].txstatus_size(), 1);
    EXPECT_EQ(reports[0].txstatus(0).txhash(), undecided.hash());
    EXPECT_TRUE(Sent<BlockMsg>(packager).empty());
}

TEST_F(BlockFlowTest, OwnProposalFailingTheCheckTellsTheBuilderNotThePeers) {
    const auto peers = AddKeyPeers(200, 20);
    CBlock block = Block(8, kNow, {Tx(own_, kNow, 200, 20)});
    block.set_version(1);
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    BlockStatus status;
    EXPECT_EQ(DoHandleBlock(Msg(block), &status), -21);
    EXPECT_EQ(status.blockhash(), block.hash());
    EXPECT_EQ(status.status(), -1);
    EXPECT_EQ(status.id(), own_);
    EXPECT_TRUE(Stroage()->isBlock(block.hash()));
    for (const auto& [id, node] : peers) EXPECT_TRUE(Cache(node).empty()) << id;
}

TEST_F(BlockFlowTest, SignatureCountsThatNeedNoSending) {
    const auto peers = AddKeyPeers(200, 20);
    // One signature, the node's own: signed, nothing sent back.
    CBlock mine = Block(9, kNow, {});
    SignOwn(mine);
    auto msg = Msg(mine);
    EXPECT_EQ(DoHandleBlock(msg), 0);
    CBlock signedTwice;
    ASSERT_TRUE(signedTwice.ParseFromString(msg->block()));
    EXPECT_EQ(signedTwice.sign_size(), 2);

    // Two signatures, the first another node's: refused before any check
    // or signature of this node.
    CBlock two = Block(9, kNow, {});
    SignWith(two, blockfix::Key(kOther));
    SignWith(two, blockfix::Key(301));
    auto twoMsg = Msg(two);
    EXPECT_EQ(DoHandleBlock(twoMsg), -14);
    CBlock unchanged;
    ASSERT_TRUE(unchanged.ParseFromString(twoMsg->block()));
    EXPECT_EQ(unchanged.sign_size(), 2);
    CBlock forged = two;
    forged.mutable_sign(1)->set_sign(forged.sign(0).sign());
    EXPECT_EQ(DoHandleBlock(Msg(forged)), -14);

    for (const auto& [id, node] : peers) EXPECT_TRUE(Cache(node).empty()) << id;
}

// A proposal without signature is one this node builds itself; handed over
// by a peer it would go out to the verify nodes signed as this node's own.
TEST_F(BlockFlowTest, UnsignedProposalFromAPeerIsNeitherSignedNorSentOn) {
    const auto peers = AddKeyPeers(200, 20);
    auto msg = Msg(Block(7, kNow, {Tx(own_, kNow, 200, 20)}));
    EXPECT_EQ(HandleBlock(msg, msg_data{}), -18);
    CBlock block;
    ASSERT_TRUE(block.ParseFromString(msg->block()));
    EXPECT_EQ(block.sign_size(), 0);
    EXPECT_TRUE(Stroage()->isBlock(block.hash()));  // no collection opened for it
    std::pair<std::string, std::vector<std::string>> nodes;
    EXPECT_FALSE(MagicSingleton<VRF>::GetInstance()->getVerifyNodes(block.hash(), nodes));
    for (const auto& [id, node] : peers) EXPECT_TRUE(Cache(node).empty()) << id;
}

TEST_F(BlockFlowTest, PackagerTakesOneGenuineCopyPerVerifyNodeOnItsOwnConnection) {
    const auto peers = AddKeyPeers(200, 20);
    const CBlock block = AcceptedProposal(20);
    const auto nodes = VerifyNodes(block.hash());
    ASSERT_GE(nodes.size(), 2u);
    const int v = KeyOf(nodes[0]);
    const Node& conn = peers.at(nodes[0]);
    const Node& otherConn = peers.at(nodes[1]);

    auto copyOf = [&](const CBlock& base, int k) {
        CBlock copy = base;
        SignWith(copy, blockfix::Key(k));
        return copy;
    };
    const CBlock genuine = copyOf(block, v);
    CBlock changed = genuine;
    changed.set_data("changed");  // hash no longer recomputes
    CBlock forged = genuine;
    forged.mutable_sign(1)->set_sign(std::string(64, '\x01'));
    const CBlock stranger = copyOf(block, 399);
    AddPeer(Addr(399), 399);

    struct Case {
        const char* name;
        CBlock copy;
        const Node* from;
        int code;
        size_t held;  // messages in the collection afterwards
    };
    const std::vector<Case> cases = {
        {"changed byte", changed, &conn, -15, 1},
        {"forged signature", forged, &conn, -16, 1},
        {"genuine on another connection", genuine, &otherConn, -17, 1},
        {"genuine", genuine, &conn, 0, 2},
        {"the same node again", genuine, &conn, 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HandleBlock(Msg(c.copy), From(*c.from)), c.code) << c.name;
        EXPECT_EQ(StroageProbe::Blocks(*Stroage()).at(block.hash()).size(), c.held) << c.name;
    }
    Node strangerNode;
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->find_node(Addr(399), strangerNode));
    EXPECT_EQ(HandleBlock(Msg(stranger), From(strangerNode)), -3);
}

TEST_F(BlockFlowTest, IncompatibleOrUnreadableProposals) {
    auto msg = Msg(Block(9, kNow, {}));
    msg->set_version("0_0.0.1_t");
    EXPECT_EQ(DoHandleBlock(msg), -1);
    auto junk = Msg(Block(9, kNow, {}));
    junk->set_block("\xff\xff\xff");
    EXPECT_EQ(DoHandleBlock(junk), -2);

    auto ack = std::make_shared<BuildBlockBroadcastMsgAck>();
    ack->set_version(global::kVersion);
    EXPECT_EQ(HandleAddBlockAck(ack, msg_data{}), 0);
    ack->set_version("0_0.0.1_t");
    EXPECT_EQ(HandleAddBlockAck(ack, msg_data{}), -1);
}

TEST(BlockFlowRoutes, RegistrationPutsEachHandlerOnItsPool) {
    RegisterCallback();
    using Pool = ProtobufDispatcher::Pool;
    const std::vector<std::pair<std::string, Pool>> table = {
        {"SeekPreHashByHightReq", Pool::syncBlock}, {"SeekPreHashByHightAck", Pool::syncBlock},
        {"BuildBlockBroadcastMsg", Pool::saveBlock}, {"BlockMsg", Pool::block},
        {"BuildBlockBroadcastMsgAck", Pool::block}, {"BlockStatus", Pool::ca},
    };
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    for (const auto& [name, pool] : table) {
        const auto routes = dispatcher->routes(name);
        ASSERT_EQ(routes.size(), 1u) << name;
        EXPECT_EQ(routes[0].first, pool) << name;
    }
}

}  // namespace
}  // namespace flowtest
