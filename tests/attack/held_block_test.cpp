// Blocks held back, padded or timed ahead, and padded relays, against a real
// node. The liar is a packager with keys of its own beside the genesis
// owner's key (the chain publishes nothing more): it registers with the node
// as the owner, has the node sign its proposals and broadcasts the blocks.
// A proposal timed 300 s ahead is not signed and the chain goes on; a block
// carrying one signature too many is refused; blocks spending the coin of a
// stored payment, released after it (one a height below it, one at its
// height and earlier, but late), lose to it and roll nothing back; and
// relayed blocks padded with signatures cost the relay next to nothing.
// A stranger's 10,000 self-signed blocks take no place in the node's
// tables: genuine blocks, one waiting for its previous block, are saved
// right after them, and one address's self-signed stake blocks at a low
// height fill only its share of that height. A genuine block replayed
// thousands of times after it was stored costs no further check, one
// stored before any copy came is sent on once, and a small copy naming an
// old stored block under an invented height sends nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/vrf.h"
#include "ca_protomsg.pb.h"
#include "common/global.h"
#include "tests/attack/forger.h"
#include "tests/attack/forgery.h"
#include "tests/attack/owner_liar.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "tests/harness/wait.h"
#include "utils/accounts/account.h"
#include "utils/accounts/base58.h"
#include "utils/text/hex_code.h"

using namespace zavtest;
namespace fs = std::filesystem;

namespace {

// The node under attack (genesis recipient key 0) on a store prepared
// before it starts, and the liar beside it on the Lan.
class Target {
public:
    explicit Target(const std::vector<CBlock>& blocks) {
        const std::string key = GenesisRecipientKeys().at(0);
        dir_ = SyncNet::Dir("held-target");
        if (!blocks.empty()) WriteStore(dir_, blocks);
        InstallKey(dir_, key);
        const std::string addr = fs::path(key).stem().string();
        InDir(dir_, [&] { key_ = Account(addr); });
    }
    // Stores more blocks before the node starts.
    void Append(const std::vector<CBlock>& blocks) { WriteStore(dir_, blocks); }
    // `setup` runs in the node's namespaces first (a test build's switch).
    bool Start(const std::string& setup = "") {
        node_ = net_.Start(dir_, {}, "", setup);
        return node_ != nullptr && WaitListening(*node_, 60s);
    }
    // The liar: registers as `as` (a key the test installs for it) or with
    // a fresh key, and takes commands (see zav_block_forger).
    bool StartLiar(const std::string& as, bool raw, uint32_t height) {
        NodeOptions o;
        o.lan = &net_.lan();
        o.probe = true;
        o.workdir = MakeTestDir("held-liar");
        o.program = std::string(ZAV_BINARY_DIR) + "/zav_block_forger";
        if (!as.empty()) {
            InstallKey(o.workdir, GenesisKeyDir() + "/cert/" + as + ".private");
            o.args = {"--as", as};
        }
        if (raw) o.args.push_back("--raw");
        o.args.push_back("--commands");
        for (const std::string& a : {std::to_string(height), std::string("0"), node_->ip(),
                                     std::to_string(DefaultConfig()["server_port"].get<int>())})
            o.args.push_back(a);
        liar_ = std::make_unique<NodeProcess>(o);
        liarDir_ = o.workdir;
        return liar_->Start() && liar_->WaitForOutput("registered 1\n", 60s);
    }
    // Hands the liar a message to send ("send" a broadcast, "propose" a
    // proposal) and waits until it went.
    bool Liar(const std::string& verb, const google::protobuf::Message& msg) {
        const std::string file = liarDir_ + "/msg" + std::to_string(files_++) + ".bin";
        WriteFile(file, msg.SerializeAsString());
        return liar_->Write(verb + " " + file + "\n") && liar_->WaitForOutput("sent " + file + "\n", 60s);
    }
    // Waits for the liar to print line (whole) on its output.
    bool LiarHeard(const std::string& line, std::chrono::seconds timeout) {
        return liar_->WaitForOutput(line + "\n", timeout);
    }
    std::string LiarOut() const { return liar_->Stdout(); }
    // Waits until the liar printed one of the lines; the first of them it
    // printed, or "" if none came.
    std::string LiarHeardOneOf(const std::vector<std::string>& lines) {
        std::string heard;
        WaitUntil(
            [&] {
                const std::string out = LiarOut();
                for (const std::string& line : lines)
                    if (out.find(line + "\n") != std::string::npos) heard = line;
                return !heard.empty();
            },
            100ms);
        return heard;
    }
    // Waits until the node's log holds one of the texts.
    bool Logged(const std::vector<std::string>& texts, std::chrono::seconds timeout = kPatience) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const std::string log = NodeLog(dir_);
            for (const std::string& text : texts)
                if (log.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    // Waits until `text` stands `times` times in the log; the times it stands.
    size_t LoggedTimes(const std::string& text, size_t times, std::chrono::seconds timeout = kPatience) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        size_t found = 0;
        while (true) {
            const std::string log = NodeLog(dir_);
            found = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
            if (found >= times || std::chrono::steady_clock::now() >= end) return found;
            std::this_thread::sleep_for(200ms);
        }
    }
    std::string Log() const { return NodeLog(dir_); }
    std::optional<StoreView> Store(uint64_t upto) const { return Peek(dir_, upto); }
    bool WaitForTop(uint64_t top, std::chrono::seconds timeout) {
        return WaitForStore(dir_, top, timeout, [top](const StoreView& v) { return v.top == top; }, 200ms);
    }

    const Account& key() const { return key_; }
    NodeProcess& node() { return *node_; }
    SyncNet& net() { return net_; }
    std::string Report() const { return net_.Logs() + (liar_ ? "---- liar\n" + Tail(liar_->Stdout(), 3000) : ""); }
    void Stop() {
        if (liar_) liar_->Write("quit\n");
        net_.KillAll();
    }

private:
    SyncNet net_;
    std::string dir_;
    Account key_;
    NodeProcess* node_ = nullptr;
    std::unique_ptr<NodeProcess> liar_;
    std::string liarDir_;
    int files_ = 0;
};

// The store holds the test chain to height 15 and, at 16, a block without
// transactions, so that the owner's output of height 15 is unspent at the
// top: the coin the liar pays with and spends again. The node runs on it,
// the liar registered with it as the owner.
struct OwnerOnTheTop {
    static std::vector<CBlock> With(std::vector<CBlock> blocks, const CBlock& last) {
        blocks.push_back(last);
        return blocks;
    }
    bool Start() { return target.Start() && target.StartLiar(liar.owner().GetBase58(), false, 16); }

    const Chains chains{15};
    const CBlock empty = chains.Empty(16, chains.At(15).hash(), chains.At(15).time() + 5 * kSecond);
    Target target{With(chains.Main(), empty)};
    const Liar liar{target.key()};

    // A forger registered with the node at the top sends the items; all
    // of them went out.
    void Forge(const std::vector<std::string>& items) {
        const std::unique_ptr<NodeProcess> forger =
            StartForger(target.net().lan(), {target.node().ip()}, 16, items, std::chrono::seconds(5));
        ASSERT_NE(forger, nullptr) << target.Report();
        std::string out;
        ASSERT_TRUE(ForgerSent(*forger, out, 300s)) << out << target.Report();
        ASSERT_NE(out.find("registered 1"), std::string::npos) << out;
    }

    // The owner's genuine block on the top (17) is saved; then a child (19)
    // sent before its parent (18) waits, its parent's hash recorded for
    // fetching, and both are saved once the parent comes. The three blocks.
    void ChildBeforeParent(std::vector<CBlock>& saved) {
        const auto [coin, value] = chains.ChangeOf(15);
        const CTransaction payment = liar.Pay(coin, value, 1000, NowUs());
        const CBlock paid = liar.Block(17, empty.hash(), NowUs(), payment, 14);
        ASSERT_TRUE(target.Liar("send", liar.Broadcast(paid))) << target.Report();
        ASSERT_TRUE(target.WaitForTop(17, 120s)) << target.Report();

        const auto [change, changeValue] = ChangeOf(payment);
        const CTransaction second = liar.Pay(change, changeValue, 1000, NowUs());
        const CBlock parent = liar.Block(18, paid.hash(), NowUs(), second, 14);
        const auto [change2, changeValue2] = ChangeOf(second);
        const CTransaction third = liar.Pay(change2, changeValue2, 1000, NowUs());
        const CBlock child = liar.Block(19, parent.hash(), NowUs() + 1000, third, 14);
        ASSERT_TRUE(target.Liar("send", liar.Broadcast(child))) << target.Report();
        EXPECT_TRUE(target.Logged({"missing_blocks.insert height:19, hash:" + child.hash().substr(0, 6)}, 60s))
            << target.Report();
        ASSERT_TRUE(target.Liar("send", liar.Broadcast(parent))) << target.Report();
        ASSERT_TRUE(target.WaitForTop(19, 120s)) << target.Report();

        const auto view = target.Store(20);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->hashes.at(17), std::vector<std::string>{paid.hash()});
        EXPECT_EQ(view->hashes.at(18), std::vector<std::string>{parent.hash()});
        EXPECT_EQ(view->hashes.at(19), std::vector<std::string>{child.hash()});
        saved = {paid, parent, child};
    }
};

// A stranger with keys of its own: a packager and 19 flow signers, none of
// them a node of the chain, and the block signers among them.
struct Stranger {
    Stranger() {
        for (int i = 0; i < global::ca::kFlowSignNodeCount - 1; ++i) flow.emplace_back(kBase58Ver_Normal);
        for (const Account& a : flow) flowRefs.push_back(&a);
        signers.push_back(&packager);
        signers.insert(signers.end(), flowRefs.begin(), flowRefs.begin() + (global::ca::kConsensus - 1));
    }
    // A transfer of its own, signed by all of its keys.
    CTransaction Pay(uint64_t time) const {
        return forgery::Transfer(packager, packager, packager.GetBase58(), packager.GetPubStr(), "", 0,
                                 packager.GetBase58(), 1000, time, flowRefs);
    }

    const Account packager{kBase58Ver_Normal};
    std::vector<Account> flow;
    std::vector<const Account*> flowRefs;
    std::vector<const Account*> signers;
};

TEST(HeldBlock, ProposalAheadPaddedBlockAndHeldBackSpendsAllLoseAndTheChainGoesOn) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    OwnerOnTheTop scene;
    ASSERT_TRUE(scene.Start()) << scene.target.Report();
    const Chains& chains = scene.chains;
    const CBlock& empty = scene.empty;
    Target& target = scene.target;
    const Liar& liar = scene.liar;
    const auto [coin, value] = chains.ChangeOf(15);

    // A proposal timed 300 s ahead: not signed, reported to its packager
    // as not on time (-6); the same payment in a block timed now is signed.
    // The payment is stamped just before each proposal, so that the wait
    // for the first answer cannot make it old; one the node still found old
    // (-13) is stamped and proposed again.
    const uint64_t t0 = NowUs();
    CTransaction payment = liar.Pay(coin, value, 1000, t0);
    const CBlock ahead = liar.Block(17, empty.hash(), t0 + 300 * kSecond, payment, 0);
    ASSERT_TRUE(target.Liar("propose", liar.Proposal(ahead))) << target.Report();
    EXPECT_TRUE(target.LiarHeard("status " + ahead.hash() + " -6", kPatience)) << target.Report();
    CBlock onTime;
    std::string heard;
    for (int attempt = 0; attempt < 3 && heard.rfind("reply ", 0) != 0; ++attempt) {
        payment = liar.Pay(coin, value, 1000, NowUs());
        onTime = liar.Block(17, empty.hash(), NowUs(), payment, 0);
        ASSERT_TRUE(target.Liar("propose", liar.Proposal(onTime))) << target.Report();
        heard = target.LiarHeardOneOf(
            {"reply " + Str2Hex(liar.Block(17, empty.hash(), onTime.time(), payment, 1).SerializeAsString()),
             "status " + onTime.hash() + " -13"});
    }
    ASSERT_EQ(heard.rfind("reply ", 0), 0u) << target.Report();
    EXPECT_EQ(target.LiarOut().find("reply " + Str2Hex(ahead.SerializeAsString())), std::string::npos);

    // The chain goes on: the signed payment, finished, is stored.
    const CBlock paid = liar.Block(17, empty.hash(), onTime.time(), payment, 14);
    ASSERT_TRUE(target.Liar("send", liar.Broadcast(paid))) << target.Report();
    ASSERT_TRUE(target.WaitForTop(17, kPatience)) << target.Report();

    // One signature too many (a signer twice): refused before any check of
    // it; the same block with its 15 signatures is stored.
    const auto [change, changeValue] = ChangeOf(payment);
    const CBlock next = liar.Block(18, paid.hash(), NowUs(), liar.Pay(change, changeValue, 1000, NowUs()), 14);
    CBlock padded = next;
    *padded.add_sign() = next.sign(7);
    ASSERT_TRUE(target.Liar("send", liar.Broadcast(padded))) << target.Report();
    EXPECT_TRUE(target.Logged({"block " + next.hash().substr(0, 6) + " carries 16 signatures, not 15"}))
        << target.Report();
    ASSERT_TRUE(target.Liar("send", liar.Broadcast(next))) << target.Report();
    ASSERT_TRUE(target.WaitForTop(18, kPatience)) << target.Report();

    // The chain grows past the settlement's reach above the payment.
    CBlock above = next;
    CTransaction spent = next.txs(0);
    for (uint64_t height = 19; height <= 18 + BlockHelper::kSettleReach; ++height) {
        const auto [c, v] = ChangeOf(spent);
        spent = liar.Pay(c, v, 1000, NowUs());
        above = liar.Block(height, above.hash(), NowUs(), spent, 14);
        ASSERT_TRUE(target.Liar("send", liar.Broadcast(above))) << target.Report();
        ASSERT_TRUE(target.WaitForTop(height, kPatience)) << target.Report();
    }
    const uint64_t top = static_cast<uint64_t>(above.height());

    // Spends of the paid coin the liar had signed and held back, released
    // now: one a height below the payment (made just before it), one at
    // its height, made before it and 20 s ago. Each comes before the
    // payment in the block order, but more than the reach below the top:
    // both lose, and nothing is rolled back.
    const CBlock below = liar.Block(16, chains.At(15).hash(), paid.time() - kSecond,
                                    liar.Pay(coin, value, 2000, paid.time() - kSecond), 14);
    const uint64_t madeLate = NowUs() - 20 * kSecond;
    ASSERT_LT(madeLate, paid.time());
    const CBlock late = liar.Block(17, empty.hash(), madeLate, liar.Pay(coin, value, 3000, madeLate), 14);
    for (const CBlock* held : {&below, &late}) {
        ASSERT_TRUE(target.Liar("send", liar.Broadcast(*held))) << target.Report();
        EXPECT_TRUE(target.Logged({"block " + held->hash().substr(0, 6) + " at height " +
                                   std::to_string(held->height()) + " is lost"}))
            << held->height() << "\n" << target.Report();
    }

    const auto view = target.Store(top + 2);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->top, top);
    EXPECT_EQ(view->hashes.at(16), std::vector<std::string>{empty.hash()});
    EXPECT_EQ(view->hashes.at(17), std::vector<std::string>{paid.hash()});
    EXPECT_EQ(view->hashes.at(18), std::vector<std::string>{next.hash()});
    target.Stop();
}

// Relayed blocks padded with signatures: 10 MB of 7,000 signatures cycled,
// and 7,000 distinct ones within a block's size. The relay (and the
// saving handler beside it) refuses both by their size and count before it
// verifies any signature: the signatures are forged, so a handler that
// verified one first would refuse the block for it instead.
TEST(HeldBlock, RelayedBlocksPaddedWithSignaturesAreCountedBeforeAnyIsVerified) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    Target target({});
    ASSERT_TRUE(target.Start()) << target.Report();
    ASSERT_TRUE(target.StartLiar("", true, 0)) << target.Report();

    CBlock block;
    block.set_version(0);
    block.set_height(1);
    block.set_prevhash(std::string(64, 'a'));
    block.set_time(NowUs());
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    const Account signer(kBase58Ver_Normal);
    const std::string forged = forgery::Sign(signer, "not this block");
    CBlock distinct = block;
    for (int i = 0; i < 7000; ++i) {
        // Distinct signers: the key's bytes with the index written over its
        // last ones.
        std::string pub = signer.GetPubStr();
        const std::string index = std::to_string(i);
        pub.replace(pub.size() - index.size(), index.size(), index);
        CSign* sign = distinct.add_sign();
        sign->set_pub(pub);
        sign->set_sign(forged);
    }
    ASSERT_LE(distinct.ByteSizeLong(), ca_algorithm::kMaxBlockSize);
    CBlock huge = distinct;
    const size_t each = distinct.ByteSizeLong() / 7000 + 1;
    for (size_t i = distinct.ByteSizeLong() / each; i < 10u * 1000 * 1000 / each; ++i)
        *huge.add_sign() = distinct.sign(static_cast<int>(i % 7000));
    const Liar liar(target.key());
    const std::vector<std::string> relays = {target.key().GetBase58(), "relay-a", "relay-b", "relay-c"};

    ASSERT_TRUE(target.Liar("send", liar.Broadcast(huge, relays))) << target.Report();
    ASSERT_TRUE(target.Liar("send", liar.Broadcast(distinct, relays))) << target.Report();
    // Refused by its size (by whichever layer counts it first: the frame
    // as it arrives, the message's type cap, or the block's) and by its
    // signature count, in both handlers.
    EXPECT_TRUE(target.Logged({"block of " + std::to_string(huge.ByteSizeLong()) + " bytes refused",
                               "BuildBlockBroadcastMsg of ", "dropped: above its type's cap"}))
        << target.Report();
    EXPECT_EQ(target.LoggedTimes("carries 7000 signatures, not 15", 2), 2u) << target.Report();
    const std::string log = target.Log();
    EXPECT_EQ(log.find("carries a bad signature"), std::string::npos) << target.Report();
    EXPECT_EQ(log.find("does not recompute"), std::string::npos) << target.Report();
    target.Stop();
}

// A stranger with keys of its own (a packager and 19 flow signers, none of
// them a node of the chain) sends 10,050 blocks, every hash and signature
// correct: a third on parents nobody holds, at heights within reach of the
// top, the rest on the stored top, timed 20 s ahead (a block the node would
// keep for later were it genuine). None takes a place in any table of the
// node: each is refused by its signers' standing before anything is kept.
// Genuine blocks of the owner then go on as before: one straight on the
// top, then a child that comes before its parent, waits for it (its
// parent's hash recorded for fetching) and is saved right after it.
TEST(HeldBlock, AStrangersSelfSignedBlocksTakeNoPlaceAndGenuineBlocksAreStillSaved) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    OwnerOnTheTop scene;
    ASSERT_TRUE(scene.Start()) << scene.target.Report();

    // The stranger's blocks, built on four threads (each signature is the
    // stranger's own, so each block costs the node its checks).
    constexpr size_t kForged = 10050;
    const Stranger stranger;
    const uint64_t t0 = NowUs();
    const CTransaction pay = stranger.Pay(t0 - kSecond);
    const std::string dir = MakeTestDir("stranger");
    std::vector<std::string> items(kForged);
    {
        std::vector<std::thread> builders;
        constexpr size_t kThreads = 4;
        for (size_t t = 0; t < kThreads; ++t) {
            builders.emplace_back([&, t] {
                VRF vrf;
                for (size_t i = t; i < kForged; i += kThreads) {
                    const bool orphan = i % 3 == 0;
                    const std::string prev =
                        orphan ? getsha256hash("nobody holds " + std::to_string(i)) : scene.empty.hash();
                    const uint64_t height = orphan ? 17 + (i / 3) % 3 : 17;
                    const uint64_t time = (orphan ? t0 : t0 + 20 * kSecond) + i;
                    const CBlock b = forgery::Block(height, prev, time, {pay}, stranger.signers);
                    items[i] = ForgerItem(dir, forgery::Broadcast(b, stranger.packager, vrf), i);
                }
            });
        }
        for (std::thread& b : builders) b.join();
    }
    ASSERT_NO_FATAL_FAILURE(scene.Forge(items));
    // The node has read them: the last one sent was refused too.
    EXPECT_TRUE(scene.target.Logged({"names flow signers that are no qualified nodes here"}, 120s))
        << scene.target.Report();

    // The owner's genuine blocks go on, a child before its parent too.
    std::vector<CBlock> saved;
    ASSERT_NO_FATAL_FAILURE(scene.ChildBeforeParent(saved));

    const std::string log = scene.target.Log();
    for (const char* full : {"broadcast_status full", "hash_pending_blocks full", "missing_blocks is full",
                             "holds its share"}) {
        EXPECT_EQ(log.find(full), std::string::npos) << full;
    }
    scene.target.Stop();
}

// A registered peer replays a genuine block the node stored, relayed to it
// (type 1, the node among its relays), a thousand times as it was and a
// thousand times with a signature spoiled (the hash leaves the signatures
// out). No copy costs a proof or signature check: the relay, the saving
// handler and the pool each checked the block at most once, when it first
// came, as the node logs each such check. The next genuine block is saved.
TEST(HeldBlock, AReplayedStoredBlockCostsNoCheckAndTheNextBlockIsSaved) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    OwnerOnTheTop scene;
    ASSERT_TRUE(scene.Start()) << scene.target.Report();
    Target& target = scene.target;
    const std::vector<std::string> relays = {target.key().GetBase58(), "relay-a", "relay-b", "relay-c"};

    const auto [coin, value] = scene.chains.ChangeOf(15);
    const CTransaction payment = scene.liar.Pay(coin, value, 1000, NowUs());
    const CBlock paid = scene.liar.Block(17, scene.empty.hash(), NowUs(), payment, 14);
    const BuildBlockBroadcastMsg relayed = scene.liar.Broadcast(paid, relays);
    ASSERT_TRUE(target.Liar("send", relayed)) << target.Report();
    ASSERT_TRUE(target.WaitForTop(17, 120s)) << target.Report();

    constexpr size_t kReplays = 2000;
    BuildBlockBroadcastMsg spoiled = relayed;
    {
        CBlock block = paid;
        block.mutable_sign(1)->set_sign(block.sign(2).sign());
        spoiled.set_blockraw(block.SerializeAsString());
    }
    const std::string dir = MakeTestDir("replay");
    const std::string asSent = ForgerItem(dir, relayed, 0);
    const std::string forged = ForgerItem(dir, spoiled, 1);
    std::vector<std::string> items;
    for (size_t i = 0; i < kReplays; ++i) items.push_back(i % 2 == 0 ? asSent : forged);
    ASSERT_NO_FATAL_FAILURE(scene.Forge(items));
    const std::string shortHash = paid.hash().substr(0, 6);
    EXPECT_EQ(target.LoggedTimes("HandleBuildBlockBroadcastMsg begin, block Height:17,hash:" + shortHash,
                                 kReplays + 1, 120s),
              kReplays + 1)
        << target.Report();

    const auto [change, changeValue] = ChangeOf(payment);
    const CBlock next =
        scene.liar.Block(18, paid.hash(), NowUs(), scene.liar.Pay(change, changeValue, 1000, NowUs()), 14);
    ASSERT_TRUE(target.Liar("send", scene.liar.Broadcast(next, relays))) << target.Report();
    ASSERT_TRUE(target.WaitForTop(18, 120s)) << target.Report();

    const std::string log = target.Log();
    for (const char* check : {"block relay checks the signatures of block ",
                              "broadcast receiver checks the proof of block ",
                              "block pool checks the signatures of block "}) {
        const std::string line = check + shortHash;
        size_t found = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
        EXPECT_LE(found, 1u) << line;
    }
    const auto view = target.Store(18);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->hashes.at(17), std::vector<std::string>{paid.hash()});
    EXPECT_EQ(view->hashes.at(18), std::vector<std::string>{next.hash()});
    target.Stop();
}

// A block the node stored before any copy of it came, as sync or a fetch
// stores one, is sent on once when a registered peer's copy comes, built
// from the store: a first copy with a spoiled signature (the hash leaves
// the signatures out) is checked as the stored block, not as itself, and
// the copies after it send nothing more.
TEST(HeldBlock, ABlockStoredBeforeAnyCopyCameIsSentOnOnce) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    OwnerOnTheTop scene;
    Target& target = scene.target;
    const auto [coin, value] = scene.chains.ChangeOf(15);
    const CBlock paid =
        scene.liar.Block(17, scene.empty.hash(), NowUs(), scene.liar.Pay(coin, value, 1000, NowUs()), 14);
    ASSERT_NO_FATAL_FAILURE(target.Append({paid}));
    ASSERT_TRUE(target.Start()) << target.Report();
    ASSERT_TRUE(target.WaitForTop(17, 60s)) << target.Report();

    const BuildBlockBroadcastMsg sent = scene.liar.Broadcast(paid);
    BuildBlockBroadcastMsg spoiled = sent;
    {
        CBlock block = paid;
        block.mutable_sign(1)->set_sign(block.sign(2).sign());
        spoiled.set_blockraw(block.SerializeAsString());
    }
    const std::string dir = MakeTestDir("stored-first");
    ASSERT_NO_FATAL_FAILURE(scene.Forge({ForgerItem(dir, spoiled, 0)}));
    const std::string released = "block forward released: " + paid.hash().substr(0, 6);
    EXPECT_EQ(target.LoggedTimes(released, 1, 60s), 1u) << target.Report();

    ASSERT_NO_FATAL_FAILURE(scene.Forge({ForgerItem(dir, sent, 1), ForgerItem(dir, spoiled, 2)}));
    const std::string begun = "HandleBuildBlockBroadcastMsg begin, block Height:17,hash:" + paid.hash().substr(0, 6);
    EXPECT_EQ(target.LoggedTimes(begun, 3, 60s), 3u) << target.Report();
    // Passes of the pool after the last copy send nothing more.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(target.LoggedTimes(released, 2, 0s), 1u) << target.Report();
    target.Stop();
}

// A registered peer relays (type 1, the node among its relays, its two
// neighbours there both peers of the node) a copy of a few hundred bytes
// whose hash field names a block stored long ago, under an invented
// height on the top, the time now and 15 signatures: the node refuses it
// for its hash, before any look-up, and sends nothing for it. The relay
// of the genuine block that comes next reaches the listening peer, and
// the old block has not reached it before.
TEST(HeldBlock, ACopyNamingAnOldStoredBlockIsRefusedForItsHashAndSendsNothing) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    OwnerOnTheTop scene;
    ASSERT_TRUE(scene.Start()) << scene.target.Report();
    Target& target = scene.target;
    // A second peer, so that the liar's relay list can name two known
    // neighbours of the node; the liar listens.
    std::unique_ptr<NodeProcess> other;
    std::string out;
    ASSERT_TRUE(StartedAndSent(target.net().lan(), {target.node().ip()}, 16, {}, other, out)) << out;
    const size_t at = out.find("address ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string otherAddr = out.substr(at + 8, out.find('\n', at) - at - 8);
    // The node's neighbours in the sorted ring are the liar and the other
    // peer; a fourth name lies opposite the node.
    std::vector<std::string> ring = {target.key().GetBase58(), scene.liar.owner().GetBase58(), otherAddr};
    std::sort(ring.begin(), ring.end());
    const auto me = static_cast<size_t>(std::find(ring.begin(), ring.end(), target.key().GetBase58()) - ring.begin());
    const std::vector<std::string> relays = {ring[0], ring[1], ring[2], ring[(me + 1) % 3] + "0"};

    const auto [coin, value] = scene.chains.ChangeOf(15);
    const CTransaction payment = scene.liar.Pay(coin, value, 1000, NowUs());
    const CBlock old = scene.chains.At(3);
    CBlock forged = scene.liar.Block(17, scene.empty.hash(), NowUs(), payment, 14);
    forged.set_hash(old.hash());
    ASSERT_TRUE(target.Liar("send", scene.liar.Broadcast(forged, relays))) << target.Report();
    EXPECT_TRUE(target.Logged({"block relay: hash " + old.hash().substr(0, 6) + " does not recompute"}, 60s))
        << target.Report();

    const CBlock paid = scene.liar.Block(17, scene.empty.hash(), NowUs(), payment, 14);
    ASSERT_TRUE(target.Liar("send", scene.liar.Broadcast(paid, relays))) << target.Report();
    ASSERT_TRUE(target.WaitForTop(17, 120s)) << target.Report();
    EXPECT_TRUE(target.LiarHeard("block " + paid.hash(), 60s)) << target.Report();
    EXPECT_EQ(target.LiarOut().find("block " + old.hash()), std::string::npos) << target.Report();
    target.Stop();
}

// Below height 500 a stake lets its signers pass without standing, so a
// stranger's self-signed stake blocks pass the intake. One address sends
// 150 of them at one height on parents nobody holds: it fills only its
// share of that height, and the owner's genuine child, sent before its
// parent, still waits there and is saved once the parent comes.
TEST(HeldBlock, OneAddressesLowStakeBlocksLeaveRoomForAGenuineChildBeforeItsParent) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    OwnerOnTheTop scene;
    ASSERT_TRUE(scene.Start()) << scene.target.Report();

    constexpr size_t kForged = 150;
    const Stranger stranger;
    const uint64_t t0 = NowUs();
    CTransaction stake = stranger.Pay(t0 - kSecond);
    stake.set_txtype(global::ca::kTxTypeStake);
    forgery::SignAll(stake, stranger.packager, stranger.packager, stranger.packager.GetPubStr(), stranger.flowRefs);
    const std::string dir = MakeTestDir("low-stakes");
    std::vector<std::string> items;
    VRF vrf;
    for (size_t i = 0; i < kForged; ++i) {
        const CBlock b = forgery::Block(19, getsha256hash("nobody holds " + std::to_string(i)), t0 + i, {stake},
                                        stranger.signers);
        items.push_back(ForgerItem(dir, forgery::Broadcast(b, stranger.packager, vrf), i));
    }
    ASSERT_NO_FATAL_FAILURE(scene.Forge(items));
    // Every stake passed the intake's checks and came to the table.
    ASSERT_EQ(scene.target.LoggedTimes("pending_blocks height:19, ", kForged, 120s), kForged)
        << scene.target.Report();

    std::vector<CBlock> saved;
    ASSERT_NO_FATAL_FAILURE(scene.ChildBeforeParent(saved));
    scene.target.Stop();
}

// A verify node that refuses a proposal tells its packager which
// transactions are at fault, whatever the refusal: a transaction 11 s old
// beside a fresh one (out of time, -13), and a second proposal at one
// height spending the coin of a signed one in another transaction (-19).
// Only the transactions at fault are named, so that the packager proposes
// the others again without them.
TEST(HeldBlock, EveryRefusedProposalNamesTheTransactionsAtFault) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    OwnerOnTheTop scene;
    ASSERT_TRUE(scene.Start()) << scene.target.Report();
    const auto [coin, value] = scene.chains.ChangeOf(15);

    // The fresh one is stamped just before its proposal; should the node
    // still find it old (a machine slow to pass the proposal on), the two
    // are stamped and proposed again.
    bool onlyAgedNamed = false;
    for (int attempt = 0; attempt < 3 && !onlyAgedNamed; ++attempt) {
        const uint64_t t0 = NowUs();
        const CTransaction fresh = scene.liar.Pay(coin, value, 1000, t0);
        const CTransaction aged = scene.liar.Pay(coin, value, 2000, t0 - 11 * kSecond);
        const CBlock mixed = forgery::Block(17, scene.empty.hash(), t0, {fresh, aged}, {&scene.liar.owner()});
        ASSERT_TRUE(scene.target.Liar("propose", scene.liar.Proposal(mixed))) << scene.target.Report();
        EXPECT_TRUE(scene.target.LiarHeard("status " + mixed.hash() + " -13", kPatience)) << scene.target.Report();
        EXPECT_TRUE(scene.target.LiarHeard("named " + mixed.hash() + " " + aged.hash() + " -13", kPatience))
            << scene.target.Report();
        onlyAgedNamed = scene.target.LiarOut().find("named " + mixed.hash() + " " + fresh.hash()) == std::string::npos;
    }
    EXPECT_TRUE(onlyAgedNamed) << scene.target.Report();

    // Signed once; another spend of the same coin at that height is refused
    // and named. The signed one is stamped just before its proposal, as
    // above.
    CBlock first;
    std::string heard;
    for (int attempt = 0; attempt < 3 && heard.rfind("reply ", 0) != 0; ++attempt) {
        const CTransaction fresh = scene.liar.Pay(coin, value, 1000, NowUs());
        first = scene.liar.Block(17, scene.empty.hash(), NowUs(), fresh, 0);
        ASSERT_TRUE(scene.target.Liar("propose", scene.liar.Proposal(first))) << scene.target.Report();
        heard = scene.target.LiarHeardOneOf(
            {"reply " + Str2Hex(scene.liar.Block(17, scene.empty.hash(), first.time(), fresh, 1).SerializeAsString()),
             "status " + first.hash() + " -13"});
    }
    ASSERT_EQ(heard.rfind("reply ", 0), 0u) << scene.target.Report();
    const CTransaction other = scene.liar.Pay(coin, value, 3000, NowUs());
    const CBlock second = scene.liar.Block(17, scene.empty.hash(), NowUs(), other, 0);
    ASSERT_TRUE(scene.target.Liar("propose", scene.liar.Proposal(second))) << scene.target.Report();
    EXPECT_TRUE(scene.target.LiarHeard("status " + second.hash() + " -19", kPatience)) << scene.target.Report();
    EXPECT_TRUE(scene.target.LiarHeard("named " + second.hash() + " " + other.hash() + " -19", kPatience))
        << scene.target.Report();
    scene.target.Stop();
}

// A node killed in a settlement, between the rollback of the block it
// displaces and the save of the block that displaces it (a test build's
// switch ends it there, as a crash would): the rolled-back block is gone
// from its store and the newcomer not in it. Started again, it settles both
// from the store's journal: it holds the newcomer, the block first in the
// order, and the displaced block is lost to it, as on any node that got the
// two the other way round.
TEST(HeldBlock, ANodeKilledInASettlementRestartsWithEveryBlockItHeldOrItsWinner) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the kill switch exists only in test builds";
#endif
    // The liar leaves with the node it talks to: a word to it after the
    // kill finds its pipe closed.
    std::signal(SIGPIPE, SIG_IGN);
    OwnerOnTheTop scene;
    ASSERT_TRUE(scene.target.Start("export ZAV_TEST_KILL_IN_SETTLEMENT=1")) << scene.target.Report();
    ASSERT_TRUE(scene.target.StartLiar(scene.liar.owner().GetBase58(), false, 16)) << scene.target.Report();
    Target& target = scene.target;
    const Liar& liar = scene.liar;
    const auto [coin, value] = scene.chains.ChangeOf(15);

    // The later spend is stored; the earlier one, the same coin at the same
    // height, comes after it and displaces it.
    const uint64_t t = NowUs();
    const CBlock later = liar.Block(17, scene.empty.hash(), t + kSecond, liar.Pay(coin, value, 1000, t), 14);
    const CBlock earlier = liar.Block(17, scene.empty.hash(), t, liar.Pay(coin, value, 2000, t), 14);
    ASSERT_TRUE(target.Liar("send", liar.Broadcast(later))) << target.Report();
    ASSERT_TRUE(target.WaitForTop(17, kPatience)) << target.Report();
    ASSERT_TRUE(target.Liar("send", liar.Broadcast(earlier))) << target.Report();
    const auto ended = target.node().Wait(kPatience);
    ASSERT_TRUE(ended.has_value()) << target.Report();
    EXPECT_FALSE(ended->exited);
    EXPECT_EQ(ended->code, SIGKILL);
    target.Stop();
    {
        const auto view = target.Store(18);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->top, 16u) << "the rollback was not committed before the kill";
    }

    ASSERT_TRUE(target.Start()) << target.Report();
    EXPECT_TRUE(target.Logged({"a settlement was cut short: its 2 blocks are settled again"})) << target.Report();
    ASSERT_TRUE(target.WaitForTop(17, kPatience)) << target.Report();
    target.Stop();
    const auto view = target.Store(18);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->hashes.at(17), std::vector<std::string>{earlier.hash()});
    EXPECT_EQ(view->hashes.at(16), std::vector<std::string>{scene.empty.hash()});
}

}  // namespace
