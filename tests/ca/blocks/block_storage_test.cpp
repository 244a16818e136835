// Signature collection at the packager, the broadcast of a finished block
// and the receivers' checks of that broadcast.
#include <gtest/gtest.h>

#include <vector>

#include <utility>

#include <mutex>
#include <set>

#include "ca/blocks/block_monitor.h"
#include "db/db_api.h"
#include "tests/ca/blocks/block_flow_util.h"
#include "tests/ca/rules/rules_fixture.h"

namespace flowtest {
namespace {

class BlockStroageTest : public FlowTest {
protected:
    // An own proposal signed by this node, registered with AddBlock.
    CBlock Proposal(uint64_t time = kNow) {
        CBlock block = Block(5, time, {Tx(own_, time, 200, 20)});
        SignOwn(block);
        EXPECT_EQ(Stroage()->AddBlock(*Msg(block)), 0);
        return block;
    }
    // The copy a verify node (flow key k) signs and returns.
    static BlockMsg Copy(CBlock block, int k) {
        SignWith(block, blockfix::Key(k));
        return *Msg(block);
    }
    std::vector<BlockMsg> Collection(const std::string& hash) {
        auto blocks = StroageProbe::Blocks(*Stroage());
        auto it = blocks.find(hash);
        return it == blocks.end() ? std::vector<BlockMsg>{} : it->second;
    }
};

TEST_F(BlockStroageTest, FourteenCopiesMakeOneBroadcastOfFifteenSignaturesInArrivalOrder) {
    const auto peers = AddKeyPeers(400, 3);
    const CBlock block = Proposal();
    Vrf vrf;
    setVrf(vrf, "proof", "pub", R"({"hash":")" + block.hash() + R"(","range":0})");
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(block.hash(), vrf);

    // Copies with one or three signatures are refused; a second copy of
    // the same verify node takes no second place.
    BlockMsg one = *Msg(block);
    CBlock three = block;
    SignWith(three, blockfix::Key(200));
    SignWith(three, blockfix::Key(201));
    EXPECT_EQ(Stroage()->UpdateBlock(one), -1);
    EXPECT_EQ(Stroage()->UpdateBlock(*Msg(three)), -1);

    const std::vector<int> order = {213, 201, 207, 200, 202, 203, 204, 205, 206, 208, 209, 210, 211, 212};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(Stroage()->UpdateBlock(Copy(block, order[i])), 0);
        if (i == 0) EXPECT_EQ(Stroage()->UpdateBlock(Copy(block, order[i])), 0);
    }
    EXPECT_EQ(Stroage()->UpdateBlock(Copy(block, 214)), 0);  // a 15th copy is ignored

    std::vector<BlockMsg> msgs = Collection(block.hash());
    ASSERT_EQ(msgs.size(), 15u);
    CBlock complete;
    ASSERT_TRUE(complete.ParseFromString(msgs[0].block()));
    ASSERT_EQ(complete.sign_size(), 15);
    EXPECT_EQ(complete.sign(0).pub(), block.sign(0).pub());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(complete.sign(static_cast<int>(i) + 1).pub(), blockfix::Key(order[i]).GetPubStr()) << i;
    }
    EXPECT_EQ(VerifyBlockSign(complete), 0);

    Stroage()->BlockCheck();
    Stroage()->BlockCheck();
    EXPECT_TRUE(Stroage()->isBlock(block.hash()));
    for (const auto& [id, node] : peers) {
        const auto sent = Sent<BuildBlockBroadcastMsg>(node);
        ASSERT_EQ(sent.size(), 1u) << id;
        EXPECT_EQ(sent[0].blockraw(), msgs[0].block());
        EXPECT_EQ(sent[0].id(), own_);
        EXPECT_EQ(sent[0].flag(), 1);
        EXPECT_EQ(sent[0].vrfinfo().data(), vrf.data());
    }
    // The broadcast opened the report collection's broadcast stage.
    const auto statuses = StroageProbe::Statuses(*Stroage());
    ASSERT_EQ(statuses.count(block.hash()), 1u);
    EXPECT_EQ(statuses.at(block.hash()).broadcastType, level1Broadcast);
    EXPECT_EQ(statuses.at(block.hash()).castNum, 3u);
}

TEST_F(BlockStroageTest, AddBlockKeepsTheFirstProposalOfAHash) {
    const CBlock block = Proposal();
    auto second = Msg(block);
    second->set_time(kNow + 1);
    EXPECT_EQ(Stroage()->AddBlock(*second), 0);
    const auto msgs = Collection(block.hash());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].time(), kNow);
    EXPECT_FALSE(Stroage()->isBlock(block.hash()));
    // A copy of a block without collection changes nothing.
    CBlock other = Block(6, kNow, {});
    SignOwn(other);
    EXPECT_EQ(Stroage()->UpdateBlock(Copy(other, 200)), 0);
    EXPECT_TRUE(Stroage()->isBlock(other.hash()));
}

TEST_F(BlockStroageTest, BlocksTenSecondsFromTheirTimeAreDroppedEvenWhenComplete) {
    const auto peers = AddKeyPeers(400, 2);
    struct Case {
        int64_t offset;  // block time relative to the tick's clock
        bool broadcast;
    };
    for (const Case c : {Case{-10000000, false}, Case{10000000, false}, Case{-9999999, true}, Case{9999999, true}}) {
        const CBlock block = Proposal(kNow + c.offset);
        for (int k = 200; k < 214; ++k) Stroage()->UpdateBlock(Copy(block, k));
        Stroage()->BlockCheck();
        EXPECT_TRUE(Stroage()->isBlock(block.hash())) << c.offset;
        EXPECT_EQ(Sent<BuildBlockBroadcastMsg>(peers.begin()->second).size(), c.broadcast ? 1u : 0u) << c.offset;
        ResetPeers();
        AddKeyPeers(400, 2);
    }
    // An incomplete block younger than 10 s waits for later ticks.
    const CBlock waiting = Proposal();
    Stroage()->BlockCheck();
    EXPECT_FALSE(Stroage()->isBlock(waiting.hash()));
}

// ---- Receivers of the broadcast ----

// The chain's store, as relays and forwards read it.
std::mutex stored_mutex;
std::map<std::string, std::string> stored_blocks;
void Store(const CBlock& block) {
    std::lock_guard<std::mutex> lock(stored_mutex);
    stored_blocks[block.hash()] = block.SerializeAsString();
}
void Unstore(const CBlock& block) {
    std::lock_guard<std::mutex> lock(stored_mutex);
    stored_blocks.erase(block.hash());
}
bool ReadStored(const std::string& hash, std::string& raw) {
    std::lock_guard<std::mutex> lock(stored_mutex);
    auto found = stored_blocks.find(hash);
    if (found == stored_blocks.end()) return false;
    raw = found->second;
    return true;
}

class BroadcastReceiverTest : public FlowTest {
protected:
    BroadcastReceiverTest() {
        net_com::clear_block_relay_tables();
        {
            std::lock_guard<std::mutex> lock(stored_mutex);
            stored_blocks.clear();
        }
        DBReadWriter db;
        db.SetBlockTop(100);
        // Flow keys 200 .. 229 are qualified nodes; no other key is.
        for (int k = 200; k < 230; ++k) blockfix::Qualify(db, Addr(k), kNow - 3600ULL * 1000000, static_cast<uint32_t>(k));
        db.TransactionCommit();
        SetBroadcastIntakeForTest([this](const CBlock& block, bool level1) {
            std::lock_guard<std::mutex> lock(queued_mutex_);
            queued_.emplace_back(block, level1);
        });
    }
    ~BroadcastReceiverTest() override { SetBroadcastIntakeForTest(nullptr); }

    // The blocks handed to the pool since the last call, in arrival order.
    std::vector<std::pair<CBlock, bool>> TakeQueuedBroadcastBlocks() {
        std::lock_guard<std::mutex> lock(queued_mutex_);
        return std::exchange(queued_, {});
    }
    std::mutex queued_mutex_;
    std::vector<std::pair<CBlock, bool>> queued_;

    static constexpr int kPackager = 300;

    // A block of packager key `packager` whose ring is flow keys first ..
    // first + ring - 1, signed by the first 14 nodes of the window its VRF
    // draws.
    std::shared_ptr<BuildBlockBroadcastMsg> Honest(uint64_t height, int ring = 20, uint64_t time = kNow,
                                                   int first = 200, int packager = kPackager) {
        CBlock block = Block(height, time, {Tx(Addr(packager), time, first, ring)});
        SignWith(block, blockfix::Key(packager));
        std::string output, proof;
        EXPECT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(blockfix::Key(packager).GetKey(), block.hash(),
                                                                output, proof),
                  0);
        std::vector<std::string> window;
        EXPECT_EQ(GetBlockVerifyNodes(block, output, window), 0);
        window_ = window;
        int signed_ = 0;
        for (const std::string& addr : window) {
            for (int k = first; k < first + ring && signed_ < 14; ++k) {
                if (Addr(k) != addr) continue;
                SignWith(block, blockfix::Key(k));
                ++signed_;
            }
        }
        EXPECT_EQ(signed_, 14);
        auto msg = std::make_shared<BuildBlockBroadcastMsg>();
        msg->set_version(global::kVersion);
        msg->set_id(Addr(packager));
        msg->set_blockraw(block.SerializeAsString());
        setVrf(*msg->mutable_vrfinfo(), proof, blockfix::Key(packager).GetPubStr(),
               R"({"hash":")" + block.hash() + R"(","range":0})");
        msg->set_flag(1);
        return msg;
    }
    static CBlock BlockOf(const BuildBlockBroadcastMsg& msg) {
        CBlock block;
        block.ParseFromString(msg.blockraw());
        return block;
    }
    int Handle(const std::shared_ptr<BuildBlockBroadcastMsg>& msg) {
        return HandleBuildBlockBroadcastMsg(msg, msg_data{});
    }

    rulestest::ScratchStore store_;
    std::vector<std::string> window_;
};

TEST_F(BroadcastReceiverTest, HeightWindowAndLevelOneFlag) {
    struct Case {
        uint64_t height;
        bool castToMe;
        int code;
    };
    // The store's top is 100; a block more than 1000 heights above it is refused.
    for (const Case c : {Case{1100, false, 0}, Case{1101, false, -3}, Case{50, true, 0}, Case{101, false, 0}}) {
        auto msg = Honest(c.height);
        if (c.castToMe) {
            msg->add_castaddrs(Addr(400));
            msg->add_castaddrs(own_);
            msg->set_type(1);
        }
        EXPECT_EQ(Handle(msg), c.code) << c.height;
        const auto queued = TakeQueuedBroadcastBlocks();
        ASSERT_EQ(queued.size(), c.code == 0 ? 1u : 0u) << c.height;
        if (c.code == 0) {
            EXPECT_EQ(queued[0].first.hash(), BlockOf(*msg).hash());
            EXPECT_EQ(queued[0].second, c.castToMe);
        }
    }
}

TEST_F(BroadcastReceiverTest, RefusesBlocksWithoutTheirPackagersVrfOrWithSignersOutsideItsWindow) {
    struct Case {
        const char* name;
        std::function<void(BuildBlockBroadcastMsg&)> spoil;
        int code;
    };
    const std::vector<Case> cases = {
        {"incompatible version", [](BuildBlockBroadcastMsg& m) { m.set_version("0_0.0.1_t"); }, -1},
        {"block does not parse", [](BuildBlockBroadcastMsg& m) { m.set_blockraw("\xff\xff\xff"); }, -2},
        {"no vrfInfo", [](BuildBlockBroadcastMsg& m) { m.clear_vrfinfo(); }, -6},
        {"vrf data not JSON", [](BuildBlockBroadcastMsg& m) { m.mutable_vrfinfo()->set_data("{"); }, -6},
        {"vrf key does not load", [](BuildBlockBroadcastMsg& m) { m.mutable_vrfinfo()->mutable_vrfsign()->set_pub("junk"); },
         -7},
        {"proof over another hash",
         [](BuildBlockBroadcastMsg& m) {
             std::string output, proof;
             MagicSingleton<VRF>::GetInstance()->CreateVRF(blockfix::Key(kPackager).GetKey(), getsha256hash("other"),
                                                           output, proof);
             m.mutable_vrfinfo()->mutable_vrfsign()->set_sign(proof);
         },
         -8},
        {"vrf of another key",
         [](BuildBlockBroadcastMsg& m) {
             std::string output, proof;
             MagicSingleton<VRF>::GetInstance()->CreateVRF(blockfix::Key(301).GetKey(), BlockOf(m).hash(), output,
                                                           proof);
             m.mutable_vrfinfo()->mutable_vrfsign()->set_sign(proof);
             m.mutable_vrfinfo()->mutable_vrfsign()->set_pub(blockfix::Key(301).GetPubStr());
         },
         -9},
    };
    for (const Case& c : cases) {
        auto msg = Honest(200);
        c.spoil(*msg);
        EXPECT_EQ(Handle(msg), c.code) << c.name;
        EXPECT_TRUE(TakeQueuedBroadcastBlocks().empty()) << c.name;
    }

    // A ring of 30 leaves 5 flow signers outside the window of 25: a block
    // signed by one of them is refused; the honest one of that ring passes.
    auto honest = Honest(200, 30);
    EXPECT_EQ(Handle(honest), 0);
    std::string outsider;
    for (int k = 200; k < 230 && outsider.empty(); ++k) {
        if (std::find(window_.begin(), window_.end(), Addr(k)) == window_.end()) outsider = std::to_string(k);
    }
    ASSERT_FALSE(outsider.empty());
    CBlock block = BlockOf(*honest);
    block.mutable_sign()->RemoveLast();
    SignWith(block, blockfix::Key(std::stoi(outsider)));
    honest->set_blockraw(block.SerializeAsString());
    EXPECT_EQ(Handle(honest), -10);
    EXPECT_EQ(TakeQueuedBroadcastBlocks().size(), 1u);
}

// A copy from any registered peer, its packager or not, near the top,
// goes on once when the block is stored, built from the stored block and
// the VRF proof that was verified, to peers but the packager and the
// sender. A copy with a forged proof, a failing signature or signers that
// are no qualified nodes takes no place, nor does one from a connection of
// no registered peer; blocks more than 3 below the top are never
// forwarded, and nothing goes when the block is no longer stored.
TEST_F(BroadcastReceiverTest, ACopyFromAnyRegisteredPeerIsForwardedOnceWhenStored) {
    RegisterBlockBroadcastChecks(ReadStored);
    const Node packager = AddPeer(Addr(kPackager), 0);
    std::vector<Node> others;
    for (int i = 1; i <= 8; ++i) others.push_back(AddPeer("peer" + std::to_string(i), static_cast<uint32_t>(i)));
    const Node stranger = ConnectionWithoutRecord("stranger", 20);
    const auto sent = [&](const Node& n) { return Sent<BuildBlockBroadcastMsg>(n); };
    const auto sent_anywhere = [&] {
        size_t count = sent(packager).size();
        for (const Node& n : others) count += sent(n).size();
        return count;
    };

    auto genuine = Honest(101);
    const CBlock block = BlockOf(*genuine);
    auto forged = std::make_shared<BuildBlockBroadcastMsg>(*genuine);
    {
        std::string output, proof;
        MagicSingleton<VRF>::GetInstance()->CreateVRF(blockfix::Key(kPackager).GetKey(), getsha256hash("other"),
                                                      output, proof);
        forged->mutable_vrfinfo()->mutable_vrfsign()->set_sign(proof);
    }
    // Refused copies take no place, whoever sent them.
    auto junk = Honest(102);
    {
        CBlock spoiled = BlockOf(*junk);
        spoiled.mutable_sign(1)->set_sign(spoiled.sign(2).sign());
        junk->set_blockraw(spoiled.SerializeAsString());
    }
    auto unqualified = Honest(102, 20, kNow, 500);
    struct Refused {
        const char* name;
        std::shared_ptr<BuildBlockBroadcastMsg> msg;
        int code;
    };
    for (const Refused& r : {Refused{"forged proof", forged, -8}, Refused{"failing signature", junk, -12},
                             Refused{"signers no qualified nodes", unqualified, -13}}) {
        for (const Node& from : {packager, others[0]})
            EXPECT_EQ(HandleBuildBlockBroadcastMsg(r.msg, From(from)), r.code) << r.name;
        EXPECT_EQ(net_com::held_block_forwards(), 0u) << r.name;
    }
    EXPECT_FALSE(net_com::knows_block_vrf(BlockOf(*junk).hash()));
    // A genuine copy on a connection of no registered peer is saved, not
    // forwarded; the first from a peer that is not its packager, sent as
    // type 1 or 2 alike, is held, and another peer's copy after it takes no
    // second place.
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(genuine, From(stranger)), 0);
    EXPECT_EQ(net_com::held_block_forwards(), 0u);
    genuine->set_type(1);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(genuine, From(others[0])), 0);
    EXPECT_EQ(net_com::held_block_forwards(), 1u);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(genuine, From(others[1])), 0);
    EXPECT_EQ(net_com::held_block_forwards(), 1u);
    EXPECT_EQ(sent_anywhere(), 0u);

    // Stored with other signatures than the copy's: those go out.
    CBlock as_stored = block;
    as_stored.mutable_sign(1)->set_sign(as_stored.sign(2).sign());
    Store(as_stored);
    net_com::release_block_relay(block.hash());
    EXPECT_EQ(net_com::held_block_forwards(), 0u);
    EXPECT_EQ(sent_anywhere(), 0u);  // nothing before the send, outside the pool's lock
    net_com::send_released_blocks();
    EXPECT_TRUE(sent(packager).empty());
    EXPECT_TRUE(sent(others[0]).empty());
    size_t reached = 0;
    for (const Node& n : others) {
        for (const auto& msg : sent(n)) {
            ++reached;
            EXPECT_EQ(msg.type(), 2);
            EXPECT_EQ(msg.castaddrs_size(), 0);
            EXPECT_EQ(msg.blockraw(), as_stored.SerializeAsString());
            EXPECT_EQ(msg.vrfinfo().SerializeAsString(), genuine->vrfinfo().SerializeAsString());
        }
    }
    EXPECT_EQ(reached, 3u);  // max(3, relay_count(8))

    // Again from the packager and another peer, stored again: nothing more.
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(genuine, From(packager)), 0);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(genuine, From(others[1])), 0);
    EXPECT_EQ(net_com::held_block_forwards(), 0u);
    net_com::release_block_relay(block.hash());
    net_com::send_released_blocks();
    EXPECT_EQ(sent_anywhere(), reached);

    // Far below the top, and no longer stored when released (displaced in
    // the pass that stored it): that one waits for its store again and
    // goes once stored.
    struct Case {
        uint64_t height;
        size_t held;
    };
    std::shared_ptr<BuildBlockBroadcastMsg> displaced;
    for (const Case c : {Case{96, 0}, Case{97, 1}}) {
        displaced = Honest(c.height);
        EXPECT_EQ(HandleBuildBlockBroadcastMsg(displaced, From(others[1])), 0) << c.height;
        EXPECT_EQ(net_com::held_block_forwards(), c.held) << c.height;
        net_com::release_block_relay(BlockOf(*displaced).hash());
    }
    net_com::send_released_blocks();
    EXPECT_EQ(net_com::held_block_forwards(), 1u);
    EXPECT_EQ(sent_anywhere(), reached);
    Store(BlockOf(*displaced));
    net_com::release_block_relay(BlockOf(*displaced).hash());
    net_com::send_released_blocks();
    EXPECT_EQ(net_com::held_block_forwards(), 0u);
    EXPECT_EQ(sent_anywhere(), reached + 3);
    RegisterBlockBroadcastChecks();
}

// A peer whose copy of a block was held first cannot drop the block's
// forward by pushing its own copies out of its share: the packager's copy
// took that place over.
TEST_F(BroadcastReceiverTest, APackagersCopyKeepsItsForwardWhatAnotherPeerSendsAfter) {
    RegisterBlockBroadcastChecks(ReadStored);
    const Node packager = AddPeer(Addr(kPackager), 0);
    std::vector<Node> others;
    for (int i = 1; i <= 4; ++i) others.push_back(AddPeer("peer" + std::to_string(i), static_cast<uint32_t>(i)));
    auto genuine = Honest(101);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(genuine, From(others[0])), 0);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(genuine, From(packager)), 0);
    for (int ring = 21; ring < 25; ++ring)
        EXPECT_EQ(HandleBuildBlockBroadcastMsg(Honest(101, ring), From(others[0])), 0) << ring;
    EXPECT_EQ(net_com::held_block_forwards(), 5u);
    Store(BlockOf(*genuine));
    net_com::release_block_relay(BlockOf(*genuine).hash());
    net_com::send_released_blocks();
    size_t reached = 0;
    for (const Node& n : others) reached += Sent<BuildBlockBroadcastMsg>(n).size();
    EXPECT_EQ(reached, 3u);
    EXPECT_TRUE(Sent<BuildBlockBroadcastMsg>(packager).empty());
    RegisterBlockBroadcastChecks();
}

// The winner of a conflict goes out with the proof this node verified, as
// stored, to four peers but its packager, once the pool let go of its lock.
// Each winner goes once, whatever conflict at its height it won, up to four
// winners of a height; a winner whose proof this node never verified, or
// far below the top, does not go, and one not yet stored goes once stored.
TEST_F(BroadcastReceiverTest, EachWinnerOfAConflictIsPushedOnceUpToFourAHeight) {
    RegisterBlockBroadcastChecks(ReadStored);
    const Node packager = AddPeer(Addr(kPackager), 0);
    std::vector<Node> others;
    for (int i = 1; i <= 8; ++i) others.push_back(AddPeer("peer" + std::to_string(i), static_cast<uint32_t>(i)));
    // Copies come on a connection of no registered peer: their proofs are
    // kept, and nothing but pushes goes out.
    const msg_data copy = From(ConnectionWithoutRecord("stranger", 20));
    const auto pushed = [&](const std::shared_ptr<BuildBlockBroadcastMsg>& of) {
        net_com::send_released_blocks();
        // Whatever reaches packager 300 counts against its own blocks, which
        // must never go back to it; another packager's may reach it.
        size_t count = 0;
        for (const auto& msg : Sent<BuildBlockBroadcastMsg>(packager))
            count += of->id() == Addr(kPackager) || msg.blockraw() == of->blockraw();
        for (const Node& n : others) {
            for (const auto& msg : Sent<BuildBlockBroadcastMsg>(n)) {
                if (msg.blockraw() != of->blockraw()) continue;
                ++count;
                EXPECT_EQ(msg.type(), 2);
                EXPECT_EQ(msg.vrfinfo().SerializeAsString(), of->vrfinfo().SerializeAsString());
            }
        }
        return count;
    };
    // Siblings of height 101, each stored with its proof verified here.
    std::vector<std::shared_ptr<BuildBlockBroadcastMsg>> sib;
    for (int ring = 20; ring < 25; ++ring) {
        sib.push_back(Honest(101, ring));
        Store(BlockOf(*sib.back()));
    }

    PushConflictWinner(BlockOf(*sib[0]));
    EXPECT_EQ(pushed(sib[0]), 0u);  // no proof verified here
    for (const auto& msg : sib) EXPECT_EQ(HandleBuildBlockBroadcastMsg(msg, copy), 0);
    EXPECT_EQ(pushed(sib[0]), 0u);  // no conflict, nothing goes
    // A later winner at the height goes too (a better sibling, or another
    // conflict's), and each once; the fifth does not.
    for (size_t i = 0; i < sib.size(); ++i) {
        PushConflictWinner(BlockOf(*sib[i]));
        PushConflictWinner(BlockOf(*sib[i]));
        EXPECT_EQ(pushed(sib[i]), i < 4 ? 4u : 0u) << i;  // four, never the packager
    }

    // Won before it was stored: goes when stored, once.
    auto b = Honest(100);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(b, copy), 0);
    PushConflictWinner(BlockOf(*b));
    EXPECT_EQ(pushed(b), 0u);
    Store(BlockOf(*b));
    net_com::release_block_relay(BlockOf(*b).hash());
    EXPECT_EQ(pushed(b), 4u);
    net_com::release_block_relay(BlockOf(*b).hash());
    EXPECT_EQ(pushed(b), 4u);

    // Far below the top.
    auto old = Honest(96);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(old, copy), 0);
    Store(BlockOf(*old));
    PushConflictWinner(BlockOf(*old));
    EXPECT_EQ(pushed(old), 0u);

    // Winners of another packager's blocks at height 101 take none of the
    // slots packager 300 used up there; winners never stored take none.
    std::vector<std::shared_ptr<BuildBlockBroadcastMsg>> unstored;
    for (int ring = 20; ring < 24; ++ring) {
        unstored.push_back(Honest(101, ring, kNow, 200, 301));
        EXPECT_EQ(HandleBuildBlockBroadcastMsg(unstored.back(), copy), 0);
        PushConflictWinner(BlockOf(*unstored.back()));
        EXPECT_EQ(pushed(unstored.back()), 0u);
    }
    auto stored = Honest(101, 24, kNow, 200, 301);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(stored, copy), 0);
    Store(BlockOf(*stored));
    PushConflictWinner(BlockOf(*stored));
    EXPECT_EQ(pushed(stored), 4u);

    // Won before it was stored, and stored once the top moved more than 3
    // above it: it does not go.
    auto late = Honest(102, 20, kNow, 200, 302);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(late, copy), 0);
    PushConflictWinner(BlockOf(*late));
    EXPECT_EQ(pushed(late), 0u);
    {
        DBReadWriter db;
        db.SetBlockTop(106);
        db.TransactionCommit();
    }
    Store(BlockOf(*late));
    net_com::release_block_relay(BlockOf(*late).hash());
    EXPECT_EQ(pushed(late), 0u);
    RegisterBlockBroadcastChecks();
}

// A push goes to staked peers only while at least four are known; with
// fewer, every staked peer gets it and others fill up to four.
TEST_F(BroadcastReceiverTest, APushReachesStakedPeersFirst) {
    RegisterBlockBroadcastChecks(ReadStored);
    std::vector<Node> peers;
    for (int i = 1; i <= 10; ++i) peers.push_back(AddPeer("peer" + std::to_string(i), static_cast<uint32_t>(i)));
    struct Case {
        size_t staked;  // the first this many peers
        uint64_t height;
    };
    for (const Case c : {Case{5, 101}, Case{3, 102}, Case{2, 103}}) {
        std::set<std::string> staked;
        for (size_t i = 0; i < c.staked; ++i) staked.insert(peers[i].base58address);
        net_com::set_staked_check([&](const std::string& id) { return staked.count(id) != 0; });
        auto winner = Honest(c.height);
        EXPECT_EQ(HandleBuildBlockBroadcastMsg(winner, From(peers[9])), 0);
        Store(BlockOf(*winner));
        PushConflictWinner(BlockOf(*winner));
        net_com::send_released_blocks();
        size_t reached = 0, to_staked = 0;
        for (const Node& n : peers) {
            for (const auto& msg : Sent<BuildBlockBroadcastMsg>(n)) {
                if (msg.blockraw() != winner->blockraw()) continue;
                ++reached;
                to_staked += staked.count(n.base58address);
            }
        }
        EXPECT_EQ(reached, 4u) << c.staked;
        EXPECT_EQ(to_staked, std::min<size_t>(c.staked, 4)) << c.staked;
    }
    net_com::set_staked_check(nullptr);
    RegisterBlockBroadcastChecks();
}

// Once the pool stored a block, its proof is kept with the stored block:
// verified broadcasts of 300 packagers, which flush the proofs of blocks
// not stored yet, leave it, and the block is pushed when it wins a
// conflict. A rolled back block's proof goes back to the shared table and
// returns with its store, whether the pool puts the block back or stores
// it again; a winner rolled back between its win and the send goes once
// stored again. The proof goes once its block lies more than 3 below the
// highest stored block.
TEST_F(BroadcastReceiverTest, AStoredBlocksProofOutlastsAFlushUntilRolledBackOrBelowTheTop) {
    RegisterBlockBroadcastChecks(ReadStored);
    std::vector<Node> others;
    for (int i = 1; i <= 8; ++i) others.push_back(AddPeer("peer" + std::to_string(i), static_cast<uint32_t>(i)));
    const auto pushed = [&](const std::shared_ptr<BuildBlockBroadcastMsg>& of) {
        net_com::send_released_blocks();
        size_t count = 0;
        for (const Node& n : others) {
            for (const auto& msg : Sent<BuildBlockBroadcastMsg>(n)) {
                if (msg.blockraw() != of->blockraw()) continue;
                ++count;
                EXPECT_EQ(msg.vrfinfo().SerializeAsString(), of->vrfinfo().SerializeAsString());
            }
        }
        return count;
    };
    const auto known = [](const std::shared_ptr<BuildBlockBroadcastMsg>& msg) {
        return net_com::knows_block_vrf(BlockOf(*msg).hash());
    };
    // Verified, then stored by the pool.
    const auto store = [&](const std::shared_ptr<BuildBlockBroadcastMsg>& msg) {
        ASSERT_EQ(Handle(msg), 0);
        Store(BlockOf(*msg));
        net_com::release_block_relay(BlockOf(*msg).hash());
    };
    // Blocks of a packager no other test here uses.
    constexpr int kOwn = 303;
    std::vector<std::shared_ptr<BuildBlockBroadcastMsg>> winner;
    for (int ring = 20; ring < 24; ++ring) {
        winner.push_back(Honest(101, ring, kNow, 200, kOwn));
        store(winner.back());
    }
    auto unstored = Honest(102, 20, kNow, 200, kOwn);
    ASSERT_EQ(Handle(unstored), 0);
    for (int p = 600; p < 900; ++p) ASSERT_EQ(Handle(Honest(101 + p % 3, 20, kNow, 200, p)), 0) << p;
    TakeQueuedBroadcastBlocks();
    EXPECT_FALSE(known(unstored));  // the shared table was flushed
    for (const auto& w : winner) EXPECT_TRUE(known(w));
    PushConflictWinner(BlockOf(*winner[0]));
    EXPECT_EQ(pushed(winner[0]), 4u);

    // Rolled back: nothing of it is pushed while it is not stored, and its
    // proof is back among those a flush takes.
    const auto roll_back = [](const std::shared_ptr<BuildBlockBroadcastMsg>& msg) {
        Unstore(BlockOf(*msg));
        net_com::block_rolled_back(BlockOf(*msg).hash());
    };
    roll_back(winner[1]);
    EXPECT_TRUE(known(winner[1]));
    PushConflictWinner(BlockOf(*winner[1]));
    EXPECT_EQ(pushed(winner[1]), 0u);
    // Put back by the pool, which stores it again.
    Store(BlockOf(*winner[1]));
    net_com::release_block_relay(BlockOf(*winner[1]).hash());
    for (int p = 600; p < 900; ++p) ASSERT_EQ(Handle(Honest(101 + p % 3, 21, kNow, 200, p)), 0) << p;
    TakeQueuedBroadcastBlocks();
    EXPECT_TRUE(known(winner[1]));
    EXPECT_EQ(pushed(winner[1]), 4u);
    // Won while stored, gone when sent: goes once stored again.
    PushConflictWinner(BlockOf(*winner[2]));
    roll_back(winner[2]);
    EXPECT_EQ(pushed(winner[2]), 0u);
    Store(BlockOf(*winner[2]));
    net_com::release_block_relay(BlockOf(*winner[2]).hash());
    EXPECT_EQ(pushed(winner[2]), 4u);

    // A block stored at 105: 101 lies more than 3 below it, 102 does not.
    auto edge = Honest(102, 21, kNow, 200, kOwn);
    store(edge);
    {
        DBReadWriter db;
        db.SetBlockTop(104);
        db.TransactionCommit();
    }
    store(Honest(105, 20, kNow, 200, kOwn));
    EXPECT_FALSE(known(winner[3]));
    EXPECT_TRUE(known(edge));
    PushConflictWinner(BlockOf(*edge));
    EXPECT_EQ(pushed(edge), 4u);
    RegisterBlockBroadcastChecks();
}

// A packager's stored blocks take only its share of the stored proofs:
// one paying for a thousand finished blocks pushes out its own, and when
// many fill the table the newcomer takes a place of the one holding the
// most. A proof that takes no place stays among those of blocks not
// stored.
TEST_F(BroadcastReceiverTest, StoredBlocksOfOnePackagerTakeOnlyItsShareOfTheKeptProofs) {
    RegisterBlockBroadcastChecks(ReadStored);
    const Vrf vrf = Honest(102)->vrfinfo();
    const auto stored = [&](const std::string& hash, const std::string& packager, uint64_t height) {
        net_com::remember_block_vrf(hash, vrf, packager, height);
        net_com::release_block_relay(hash);
    };
    struct Case {
        int packagers;  // filling 1024 stored blocks at 102
        bool last_kept;
    };
    for (const Case c : {Case{1, false}, Case{128, true}}) {
        const std::string tag = std::to_string(c.packagers);
        for (int i = 0; i < 1024; ++i)
            stored(tag + " fill " + std::to_string(i), "packager F" + std::to_string(i % c.packagers), 102);
        stored(tag + " newcomer", "packager P", 102);
        // Lower than all its packager keeps in a full share: no place.
        stored(tag + " low", "packager F0", 101);
        EXPECT_TRUE(net_com::knows_block_vrf(tag + " low")) << c.packagers;
        // Only stored blocks' proofs outlast a flush.
        for (int p = 600; p < 900; ++p)
            ASSERT_EQ(Handle(Honest(101 + p % 3, 20 + c.packagers % 7, kNow, 200, p)), 0) << p;
        TakeQueuedBroadcastBlocks();
        EXPECT_TRUE(net_com::knows_block_vrf(tag + " newcomer")) << c.packagers;
        EXPECT_EQ(net_com::knows_block_vrf(tag + " fill 1023"), c.last_kept) << c.packagers;
    }
    RegisterBlockBroadcastChecks();
}

// A relay (type 1, this node among its relays) checks what costs nothing
// first: a block far from the top or timed where the pool would not take
// it is refused before its hash is recomputed, and one whose hash does not
// recompute or whose signers stand nowhere before any signature is
// verified, so garbage signatures are never reached.
TEST_F(BroadcastReceiverTest, ARelayChecksReachAndStandingBeforeAnySignature) {
    RegisterBlockBroadcastChecks(ReadStored);
    const Node sender = AddPeer(Addr(kPackager), 0);
    const auto relayed = [&](std::shared_ptr<BuildBlockBroadcastMsg> msg, bool garbage, bool rehash = false) {
        CBlock block = BlockOf(*msg);
        if (garbage)
            for (int i = 0; i < block.sign_size(); ++i) block.mutable_sign(i)->set_sign(std::string(64, 'g'));
        if (rehash) block.set_hash(std::string(64, 'f'));
        msg->set_blockraw(block.SerializeAsString());
        msg->set_type(1);
        msg->clear_castaddrs();
        for (const std::string& relay : {own_, std::string("0r1"), std::string("0r2"), std::string("2r1"),
                                         std::string("2r2")})
            msg->add_castaddrs(relay);
        return msg;
    };
    struct Case {
        const char* name;
        std::shared_ptr<BuildBlockBroadcastMsg> msg;
        int code;
    };
    const std::vector<Case> cases = {
        {"genuine, near the top", relayed(Honest(101), false), 0},
        {"garbage signatures of qualified signers", relayed(Honest(101), true), -6},
        {"hash that does not recompute, qualified signers", relayed(Honest(102), false, true), -4},
        {"garbage signatures of signers that stand nowhere", relayed(Honest(101, 20, kNow, 500), true), -7},
        {"wrong hash, signers that stand nowhere", relayed(Honest(102, 20, kNow, 500), false, true), -4},
        {"4 above the top, garbage signatures", relayed(Honest(104), true), -8},
        {"4 below the top, garbage signatures", relayed(Honest(96), true), -8},
        {"far above, signers that stand nowhere", relayed(Honest(5000, 20, kNow, 500), true), -8},
        {"61 s old, garbage signatures", relayed(Honest(102, 20, kNow - 61000000), true), -8},
        {"61 s ahead, garbage signatures", relayed(Honest(102, 20, kNow + 61000000), true), -8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handleBroadcastMsg(c.msg, From(sender)), c.code);
    }
    RegisterBlockBroadcastChecks();
}

// A copy of a block this node verified or stored before is known by its
// hash before anything is checked. The hash leaves out the signatures, so
// such a copy may carry anyone's: it costs no check because it is never
// what goes out. Relayed copies with a failing signature of a block whose
// relay is held, or of a block sync stored (which no store releases
// again), are not verified, and the relay goes as stored; a copy whose
// proof was made over another hash is not verified either, and the send-on
// carries the proof verified first. A block sync stored before any copy
// came is checked as stored (its proof only) and goes on once, at the next
// send, never as the copy.
TEST_F(BroadcastReceiverTest, CopiesOfABlockVerifiedOrStoredBeforeCostNoCheckAndGoOnAsStored) {
    RegisterBlockBroadcastChecks(ReadStored);
    const Node packager = AddPeer(Addr(kPackager), 0);
    std::vector<Node> peers;
    for (const char* id : {"0r1", "0r2", "2r1", "2r2", "2r3"})
        peers.push_back(AddPeer(id, static_cast<uint32_t>(peers.size() + 1)));
    const auto copy_of = [&](const std::shared_ptr<BuildBlockBroadcastMsg>& msg, bool spoil, bool relay) {
        auto copy = std::make_shared<BuildBlockBroadcastMsg>(*msg);
        if (spoil) {
            CBlock block = BlockOf(*copy);
            block.mutable_sign(1)->set_sign(block.sign(2).sign());
            copy->set_blockraw(block.SerializeAsString());
        }
        if (relay) {
            copy->set_type(1);
            for (const std::string& r : {own_, std::string("0r1"), std::string("0r2"), std::string("2r1"),
                                         std::string("2r2")})
                copy->add_castaddrs(r);
        }
        return copy;
    };
    // How many copies of the block went out: every one as stored, and
    // with the proof given.
    const auto went = [&](const CBlock& block, const Vrf& vrf) {
        size_t count = 0;
        for (const Node& n : peers) {
            for (const auto& msg : Sent<BuildBlockBroadcastMsg>(n)) {
                if (BlockOf(msg).hash() != block.hash()) continue;
                EXPECT_EQ(msg.blockraw(), block.SerializeAsString());
                EXPECT_EQ(msg.vrfinfo().SerializeAsString(), vrf.SerializeAsString());
                ++count;
            }
        }
        return count;
    };

    // Held relay: checked once, copies after it with a failing signature
    // pass unchecked and take no second place.
    auto held = Honest(101);
    const CBlock held_block = BlockOf(*held);
    EXPECT_EQ(handleBroadcastMsg(copy_of(held, true, true), From(packager)), -6);
    EXPECT_EQ(handleBroadcastMsg(copy_of(held, false, true), From(packager)), 0);
    EXPECT_EQ(net_com::held_block_relays(), 1u);
    for (const Node& from : peers) EXPECT_EQ(handleBroadcastMsg(copy_of(held, true, true), From(from)), 0);
    EXPECT_EQ(net_com::held_block_relays(), 1u);
    // The saving handler reads every copy: the proof the relay goes with.
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(held, From(peers[4])), 0);
    Store(held_block);
    net_com::release_block_relay(held_block.hash());
    net_com::send_released_blocks();
    EXPECT_GT(went(held_block, held->vrfinfo()), 0u);

    // Known proof: a copy with a proof over another hash is not verified,
    // and the block goes on with the proof that was.
    auto known = Honest(102);
    const CBlock known_block = BlockOf(*known);
    auto forged_proof = copy_of(known, false, false);
    {
        std::string output, proof;
        MagicSingleton<VRF>::GetInstance()->CreateVRF(blockfix::Key(kPackager).GetKey(), getsha256hash("other"),
                                                      output, proof);
        forged_proof->mutable_vrfinfo()->mutable_vrfsign()->set_sign(proof);
    }
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(forged_proof, From(peers[0])), -8);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(known, From(peers[0])), 0);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(forged_proof, From(peers[1])), 0);
    Store(known_block);
    net_com::release_block_relay(known_block.hash());
    net_com::send_released_blocks();
    EXPECT_EQ(went(known_block, known->vrfinfo()), 3u);

    // Stored by sync before any copy came: a relayed and a sent copy, each
    // with a failing signature, go on as stored at the next send without
    // a store releasing them, and only once.
    auto synced = Honest(103);
    const CBlock synced_block = BlockOf(*synced);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetBlockByBlockHash(synced_block.hash(), synced_block.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(db.SetBlockHeightByBlockHash(synced_block.hash(), 103), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    Store(synced_block);
    TakeQueuedBroadcastBlocks();
    EXPECT_EQ(handleBroadcastMsg(copy_of(synced, true, true), From(packager)), 0);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(copy_of(synced, true, false), From(peers[2])), 0);
    const auto queued = TakeQueuedBroadcastBlocks();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].first.SerializeAsString(), synced_block.SerializeAsString());
    EXPECT_EQ(net_com::held_block_relays(), 0u);
    EXPECT_EQ(net_com::held_block_forwards(), 0u);
    net_com::send_released_blocks();
    const size_t sent = went(synced_block, synced->vrfinfo());
    EXPECT_GE(sent, 3u + 1u);  // the forward's three, and the relay's stretch
    EXPECT_EQ(handleBroadcastMsg(copy_of(synced, false, true), From(peers[3])), 0);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(synced, From(peers[3])), 0);
    net_com::send_released_blocks();
    EXPECT_EQ(went(synced_block, synced->vrfinfo()), sent);
    RegisterBlockBroadcastChecks();
}

// A copy is known by its hash only once the hash recomputes: a copy of a
// few hundred bytes naming an old stored block (even its real proof, which
// is public) under an invented height and time near the top is refused by
// the relay, the saving handler and the pool alike, so nothing old goes
// out, no proof is kept for it, and no invented height reaches the kept
// proofs of stored blocks to push real ones out.
TEST_F(BroadcastReceiverTest, ACopyNamingAStoredBlockCountsOnlyWhenItsHashRecomputes) {
    RegisterBlockBroadcastChecks(ReadStored);
    const Node sender = AddPeer(Addr(kPackager), 0);
    std::vector<Node> peers;
    for (const char* id : {"0r1", "0r2", "2r1", "2r2", "2r3"})
        peers.push_back(AddPeer(id, static_cast<uint32_t>(peers.size() + 1)));
    // A block the chain stored long ago, and a real one at the top whose
    // proof is kept.
    auto old = Honest(90);
    const CBlock old_block = BlockOf(*old);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetBlockByBlockHash(old_block.hash(), old_block.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(db.SetBlockHeightByBlockHash(old_block.hash(), 90), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    Store(old_block);
    auto top = Honest(100);
    const CBlock top_block = BlockOf(*top);
    ASSERT_EQ(Handle(top), 0);
    Store(top_block);
    net_com::release_block_relay(top_block.hash());
    TakeQueuedBroadcastBlocks();

    const auto forged = [&](uint64_t height, bool relay) {
        auto msg = Honest(height);  // 15 signatures, timed now
        CBlock block = BlockOf(*msg);
        block.set_hash(old_block.hash());
        msg->set_blockraw(block.SerializeAsString());
        *msg->mutable_vrfinfo() = old->vrfinfo();
        if (relay) {
            msg->set_type(1);
            for (const std::string& r : {own_, std::string("0r1"), std::string("0r2"), std::string("2r1"),
                                         std::string("2r2")})
                msg->add_castaddrs(r);
        }
        return msg;
    };
    EXPECT_EQ(handleBroadcastMsg(forged(101, true), From(sender)), -4);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(forged(101, false), From(sender)), -4);
    EXPECT_TRUE(TakeQueuedBroadcastBlocks().empty());
    EXPECT_FALSE(net_com::knows_block_vrf(old_block.hash()));
    net_com::send_released_blocks();
    for (const Node& n : peers) EXPECT_TRUE(Sent<BuildBlockBroadcastMsg>(n).empty()) << n.base58address;

    // The pool, handed such a copy while a proof of the old block sits in
    // the shared table under an invented height, releases nothing: the
    // kept proof of the block at the top stays.
    net_com::remember_block_vrf(old_block.hash(), old->vrfinfo(), Addr(kPackager), 1000);
    MagicSingleton<BlockHelper>::GetInstance()->AddBroadcastBlock(BlockOf(*forged(1000, false)), false, "peer");
    EXPECT_TRUE(net_com::knows_block_vrf(top_block.hash()));
    RegisterBlockBroadcastChecks();
}

// A relay goes out as stored with the proof this node verified for the
// block, never the proof of the copy held first (a relay checks no proof,
// and a copy of a stored or known block is checked no further): a first
// copy with a garbage proof goes out with the kept one, and with none kept
// nothing goes.
TEST_F(BroadcastReceiverTest, ARelayGoesWithTheKeptProofNeverTheFirstCopys) {
    RegisterBlockBroadcastChecks(ReadStored);
    const Node sender = AddPeer(Addr(kPackager), 0);
    std::vector<Node> peers;
    for (const char* id : {"0r1", "0r2", "2r1", "2r2", "2r3"})
        peers.push_back(AddPeer(id, static_cast<uint32_t>(peers.size() + 1)));
    const auto garbage_relay = [&](const std::shared_ptr<BuildBlockBroadcastMsg>& msg) {
        auto copy = std::make_shared<BuildBlockBroadcastMsg>(*msg);
        std::string output, proof;
        MagicSingleton<VRF>::GetInstance()->CreateVRF(blockfix::Key(kPackager).GetKey(), getsha256hash("other"),
                                                      output, proof);
        copy->mutable_vrfinfo()->mutable_vrfsign()->set_sign(proof);
        copy->set_type(1);
        for (const std::string& r : {own_, std::string("0r1"), std::string("0r2"), std::string("2r1"),
                                     std::string("2r2")})
            copy->add_castaddrs(r);
        return copy;
    };
    // The copies of a block that went out, each checked to carry proof.
    const auto went = [&](const CBlock& block, const Vrf& proof) {
        size_t count = 0;
        for (const Node& n : peers) {
            for (const auto& msg : Sent<BuildBlockBroadcastMsg>(n)) {
                if (BlockOf(msg).hash() != block.hash()) continue;
                EXPECT_EQ(msg.blockraw(), block.SerializeAsString());
                EXPECT_EQ(msg.vrfinfo().SerializeAsString(), proof.SerializeAsString());
                ++count;
            }
        }
        return count;
    };

    // Held first with a garbage proof; the block's own proof verified by
    // the saving handler from a copy of another peer.
    auto block = Honest(101);
    const CBlock stored = BlockOf(*block);
    EXPECT_EQ(handleBroadcastMsg(garbage_relay(block), From(sender)), 0);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(block, From(peers[4])), 0);
    Store(stored);
    net_com::release_block_relay(stored.hash());
    net_com::send_released_blocks();
    EXPECT_GT(went(stored, block->vrfinfo()), 0u);

    // Stored by sync, its proof never verified here: the relay of a copy
    // with a garbage proof sends nothing.
    auto synced = Honest(102);
    const CBlock synced_block = BlockOf(*synced);
    Store(synced_block);
    EXPECT_EQ(handleBroadcastMsg(garbage_relay(synced), From(sender)), 0);
    net_com::send_released_blocks();
    EXPECT_EQ(went(synced_block, synced->vrfinfo()), 0u);

    // A stored block that fell more than 3 below the top meanwhile goes
    // out no more.
    auto low = Honest(99);
    const CBlock low_block = BlockOf(*low);
    Store(low_block);
    ASSERT_EQ(Handle(low), 0);
    EXPECT_EQ(handleBroadcastMsg(garbage_relay(low), From(sender)), 0);
    {
        DBReadWriter db;
        db.SetBlockTop(103);
        db.TransactionCommit();
    }
    net_com::send_released_blocks();
    EXPECT_EQ(went(low_block, low->vrfinfo()), 0u);
    RegisterBlockBroadcastChecks();
}

// A copy the pool will drop for its time, or one more than 3 above the top,
// costs no signature check and keeps no proof, nor does one whose signers
// are no qualified nodes, however many packager keys sign such blocks; a
// packager's proofs take only its own share, so other packagers' blocks
// never push them out.
TEST_F(BroadcastReceiverTest, OnlyTimelyBlocksNearTheTopAreVerifiedAndProofsTakeTheirPackagersShare) {
    struct Case {
        const char* name;
        uint64_t height;
        int64_t offset;  // of the block's time from the clock
        int code;
        int first = 200;  // of its ring: 500 and up are no qualified nodes
    };
    for (const Case c : {Case{"near the top", 103, 0, -12}, Case{"4 above the top", 104, 0, 0},
                         Case{"61 s old", 101, -61000000, 0}, Case{"61 s ahead", 101, 61000000, 0},
                         Case{"signers no qualified nodes", 103, 0, -13, 500}}) {
        auto msg = Honest(c.height, 20, kNow + c.offset, c.first);
        CBlock spoiled = BlockOf(*msg);
        spoiled.mutable_sign(1)->set_sign(spoiled.sign(2).sign());
        msg->set_blockraw(spoiled.SerializeAsString());
        EXPECT_EQ(Handle(msg), c.code) << c.name;
        EXPECT_FALSE(net_com::knows_block_vrf(spoiled.hash())) << c.name;
        TakeQueuedBroadcastBlocks();
    }

    // An honest winner's proof outlasts 300 blocks of 300 packager keys
    // whose signers stand nowhere, far more than the table of proofs holds.
    auto winner = Honest(102);
    EXPECT_EQ(Handle(winner), 0);
    ASSERT_TRUE(net_com::knows_block_vrf(BlockOf(*winner).hash()));
    for (int p = 600; p < 900; ++p) {
        auto forged = Honest(101 + p % 3, 20, kNow, 500, p);
        ASSERT_EQ(Handle(forged), -13) << p;
        EXPECT_FALSE(net_com::knows_block_vrf(BlockOf(*forged).hash())) << p;
    }
    EXPECT_TRUE(net_com::knows_block_vrf(BlockOf(*winner).hash()));
    TakeQueuedBroadcastBlocks();

    const Vrf vrf = Honest(101)->vrfinfo();
    net_com::remember_block_vrf("winner", vrf, "packager P", 101);
    for (int i = 0; i < 20; ++i) net_com::remember_block_vrf("other " + std::to_string(i), vrf, "packager Q", 101);
    EXPECT_TRUE(net_com::knows_block_vrf("winner"));
    for (int i = 0; i < 15; ++i) net_com::remember_block_vrf("own " + std::to_string(i), vrf, "packager P", 101);
    EXPECT_TRUE(net_com::knows_block_vrf("winner"));
    net_com::remember_block_vrf("own 15", vrf, "packager P", 101);
    EXPECT_FALSE(net_com::knows_block_vrf("winner"));
}

}  // namespace
}  // namespace flowtest
