// Choosing the flow signers of a transaction (the ring walk by VRF, the
// random choice), writing them into verifySign, and the verifier's
// re-derivation; the verify-node window, the stake sum and ClearVRF. Real
// store with staked and invested nodes, real keys, a peer table and a
// consensus list filled here.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "ca/flow/flow_signers.h"
#include "ca/txbuild/tx_helper.h"
#include "ca/rules/vrf.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "net/peer_node.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/time_units.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"

namespace {

using blockfix::Key;

// The one instant shared by stakes, blocks and transactions here, in the units of kSecond. BusyAt
// places its block one second before it, so changing this value moves all of them together.
constexpr uint64_t kTime = 1709251200ULL * kSecond;

// Keys: 1 this node (the packager), 2 the sender, 3 the recipient,
// 300 + i qualified nodes, 400 + i unqualified ones, 500 + i plain nodes of
// the re-derivation tests, 600 + i nodes outside every set.
const Account& Self() { return Key(1); }

// The address and the identity come from the same key, so an entry's public key can be turned back
// into the address of the node it was taken from.
Node NodeOf(const Account& key, uint32_t height)
{
    Node node(key.GetBase58());
    node.identity = key.GetPubStr();
    node.height = height;
    return node;
}

// Covers keys first to first + count - 1, in key order. Key order is not address order, so a test
// that compares with a ring has to sort the list first.
std::vector<Node> Nodes(int first, int count, uint32_t height)
{
    std::vector<Node> nodes;
    for (int i = 0; i < count; ++i) nodes.push_back(NodeOf(Key(first + i), height));
    return nodes;
}

// The first list is taken by value, so the caller's list stays as it was and can be reused for the
// next ring.
std::vector<Node> Concat(std::vector<Node> a, const std::vector<Node>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Named nodes "n00" ... for the walks that need no keys.
std::vector<Node> Named(int count, uint32_t height = 10)
{
    // The zero padding makes text order equal index order for up to 100 nodes, so the node at
    // index 20 is "n20". The ring walk test also reads exactly two digits back out of the log.
    std::vector<Node> nodes;
    for (int i = 0; i < count; ++i)
    {
        Node node(std::string("n") + (i < 10 ? "0" : "") + std::to_string(i));
        node.height = height;
        nodes.push_back(node);
    }
    return nodes;
}

// The tests' own model of the ring: the expected walks start from a list in address order,
// whatever order the network list had.
void SortByAddress(std::vector<Node>& nodes)
{
    std::sort(nodes.begin(), nodes.end(),
              [](const Node& a, const Node& b) { return a.base58address < b.base58address; });
}

// The random fraction a flow-signer record proves.
double RecordFraction(const Vrf& record)
{
    // The fraction is computed from the hash of the record's signature alone, so a test can repeat
    // the choice from the message without asking the code that made it.
    return MagicSingleton<VRF>::GetInstance()->GetRandNum(getsha256hash(record.vrfsign().sign()));
}
std::string RecordTarget(const Vrf& record)
{
    return nlohmann::json::parse(record.data())["targetAddr"].get<std::string>();
}

// Each test gets its own directory, log, store and node identity. The singletons and the consensus
// list are shared by the whole process, so whatever a test puts there must be undone in TearDown
// or it would reach the next test.
class FlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<ScratchDir>();
        log_ = std::make_unique<rulestest::CapturedLog>();
        store_ = std::make_unique<rulestest::ScratchStore>();
        Become(Self());
    }
    void TearDown() override
    {
        // The consensus list and the singletons go first, while the store is still open. The
        // store, log and directory then follow in the reverse of the order in which SetUp made
        // them.
        SetConsensusNodeListForTest({});
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        MagicSingleton<BounsAddrCache>::DesInstance();
        MagicSingleton<VRF>::DesInstance();
        store_.reset();
        log_.reset();
        dir_.reset();
    }

    // The key becomes this node's default account and identity, at height.
    static void Become(const Account& key, uint32_t height = 100)
    {
        // The account and the peer table must name the same key: one signs, the other says who
        // this node is. The ASSERT only leaves this helper, so after a failure here the calling
        // test still runs on, already marked as failed.
        auto accounts = MagicSingleton<AccountManager>::GetInstance();
        accounts->AddAccount(key);
        ASSERT_EQ(accounts->SetDefaultAccount(key.GetBase58()), 0);
        auto peers = MagicSingleton<PeerNode>::GetInstance();
        peers->set_self_id(key.GetBase58());
        peers->set_self_identity(key.GetPubStr());
        peers->set_self_height(height);
    }
    // The nodes form the peer table and the consensus list.
    static void Network(const std::vector<Node>& nodes)
    {
        // Dropping the table removes the nodes of an earlier case, but it also loses this node's
        // own id, identity and height. That is why Become runs again before the nodes are added.
        MagicSingleton<PeerNode>::DesInstance();
        auto peers = MagicSingleton<PeerNode>::GetInstance();
        Become(Self());
        for (const Node& node : nodes) peers->add_or_update(node);
        // The lambda holds its own copy of the nodes, because it is called long after the caller's
        // list, often a temporary, is gone.
        SetConsensusNodeListForTest([nodes] { return nodes; });
    }
    // Node stakes and qualifying investments for keys first .. first+count-1.
    static void Qualify(int first, int count)
    {
        // Several ranges or repeated calls add up in the store. The bonus address cache is dropped
        // after the commit, so that a result computed before these stakes existed cannot be served
        // later.
        DBReadWriter db;
        for (int i = first; i < first + count; ++i) blockfix::Qualify(db, Key(i).GetBase58(), kTime, i);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
        MagicSingleton<BounsAddrCache>::DesInstance();
    }
    // A block at height whose time makes a transaction of kTime busy-chain
    // (packager chosen by VRF) at that reference height.
    static void BusyAt(uint64_t height)
    {
        DBReadWriter db;
        blockfix::StoreBlock(db, blockfix::MakeBlock(height, "p", kTime - kSecond, {}, {}));
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    // A transaction of the sender (key 2) to the recipient (key 3), packaged
    // by this node.
    static CTransaction Tx(global::ca::TxType type = global::ca::kTxTypeTx)
    {
        // The sender both owns the utxo and signs its only input, while the packager is another
        // key. Tests that need a node to package its own transaction must change the owner and the
        // input's public key together.
        CTransaction tx;
        tx.set_time(kTime);
        tx.set_type(global::ca::kTransactionType);
        tx.set_txtype(static_cast<uint32_t>(type));
        tx.set_identity(Self().GetBase58());
        tx.mutable_utxo()->add_owner(Key(2).GetBase58());
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        vin->add_prevout()->set_hash(getsha256hash("spent"));
        vin->mutable_vinsign()->set_pub(Key(2).GetPubStr());
        // The order of the outputs matters: the recipient is at index 0 and the burn address last.
        // The claim test swaps in its own addresses by these indexes.
        tx.mutable_utxo()->add_vout()->set_addr(Key(3).GetBase58());
        tx.mutable_utxo()->add_vout()->set_addr(global::ca::kVirtualBurnGasAddr);
        // The hash is taken last, over the finished fields. A test that edits the result
        // afterwards keeps this old hash unless it computes a new one.
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }
    // Only vrfinfo is filled, with placeholder text. The flow-signer record belongs in txvrfinfo,
    // which stays unset here, so has_txvrfinfo tells whether FindSignNode wrote one.
    static TxMsgReq Msg(const CTransaction& tx, uint64_t height)
    {
        TxMsgReq msg;
        msg.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        msg.mutable_txmsginfo()->set_height(height);
        setVrf(*msg.mutable_vrfinfo(), "proof", "pub", R"({"hash":"h","percentage":0,"range":0})");
        return msg;
    }

    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    std::unique_ptr<rulestest::ScratchStore> store_;
};

// ---- The ring walk ----

TEST_F(FlowTest, RingWalkVisitsFiveWindowsAroundTheStartInOrder)
{
    std::set<std::string> out;
    std::string target;
    // The start is 0.5 * 40 = 20. The five windows of five are centred on 20, 14, 27, 7 and 34,
    // and the two on the lower side are walked downwards, which is why 16 to 12 and 9 to 5 appear
    // in falling order.
    RandomSelectTxNode(Named(40), 0.5, global::ca::kSignNodeThreshold, 10, out, target, true);
    EXPECT_EQ(target, "n20");

    std::vector<int> expected;
    for (int p : {18, 19, 20, 21, 22, 16, 15, 14, 13, 12, 25, 26, 27, 28, 29, 9, 8, 7, 6, 5, 32, 33, 34, 35, 36})
        expected.push_back(p);
    std::vector<int> inserted;
    // The result is a std::set, which forgets the order of insertion, so the order is read from
    // the log. Rewording those log messages breaks this test even if the walk is unchanged.
    const std::string text = log_->Text();
    const std::regex insert("(?:base58address = |upper_bound = |lower_bound = )n(\\d\\d)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), insert); it != std::sregex_iterator(); ++it)
        inserted.push_back(std::stoi((*it)[1]));
    EXPECT_EQ(inserted, expected);
    EXPECT_EQ(out.size(), 25u);
}

TEST_F(FlowTest, RingWalkSizeSelfAndHeight)
{
    struct Case {
        const char* name;
        int ring;
        std::string self;
        int lowNode;          // a node at height 5 (-1: none)
        bool heightFilter;
        size_t size;          // signers found
        std::string absent;   // a ring node left out
    };
    // A ring needs at least 33 nodes; with 32 nothing is chosen and the target is not written. A
    // node that is passed over is not replaced by a further one, so the count falls from 25 to 24.
    const std::vector<Case> cases = {
        {"ring of 32", 32, "", -1, true, 0, ""},
        {"ring of 33", 33, "", -1, true, 25, ""},
        {"passes over itself", 40, "n20", -1, true, 24, "n20"},
        {"packager passes over a low node", 40, "", 18, true, 24, "n18"},
        {"verifier keeps a low node", 40, "", 18, false, 25, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Set anew for every case, since the peer table outlives the loop pass and "n20" would
        // otherwise remain this node's id in the cases after it.
        MagicSingleton<PeerNode>::GetInstance()->set_self_id(c.self.empty() ? Self().GetBase58() : c.self);
        std::vector<Node> nodes = Named(c.ring);
        if (c.lowNode >= 0) nodes[c.lowNode].height = 5;
        std::set<std::string> out;
        std::string target = "keep";
        RandomSelectTxNode(nodes, 0.5, global::ca::kSignNodeThreshold, 10, out, target, c.heightFilter);
        EXPECT_EQ(out.size(), c.size);
        // For 33 nodes the start is 0.5 * 33 = 16.5, cut down to 16, the same as the integer
        // division here. The target names the start position even when that node is passed over,
        // as in the case where this node is "n20".
        EXPECT_EQ(target, c.ring < 33 ? "keep" : nodes[c.ring / 2].base58address);
        if (!c.absent.empty()) EXPECT_EQ(out.count(c.absent), 0u);
    }
}

// ---- Candidates ----

TEST_F(FlowTest, CandidatesLeaveOutOwnersRecipientsAndPackager)
{
    const Node sender = NodeOf(Key(2), 100), recipient = NodeOf(Key(3), 100);
    const Node packager = NodeOf(Key(4), 100), low = NodeOf(Key(5), 1);
    const std::vector<Node> others = Nodes(600, 2, 100);
    CTransaction tx = Tx();
    tx.set_identity(packager.base58address);
    // The burn output of Tx() is the last; a claim pays the recipient last.
    CTransaction claim = tx;
    // In the claim the recipient moves to the last output and a plain node takes the first. That
    // node shows whether the code looks at the last output only or at all of them.
    claim.set_txtype(global::ca::kTxTypeBonus);
    claim.mutable_utxo()->mutable_vout(1)->set_addr(recipient.base58address);
    claim.mutable_utxo()->mutable_vout(0)->set_addr(others[0].base58address);

    const auto addrs = [](const std::vector<Node>& nodes) {
        std::vector<std::string> list;
        for (const Node& node : nodes) list.push_back(node.base58address);
        return list;
    };
    const std::string self = Self().GetBase58();
    // This node is put into the list on purpose. The consensus filter keeps it in its place and
    // also appends it at the end, so it appears twice in the expected lists. The node at height 1
    // stays too, because this filter does not look at heights.
    Network({sender, recipient, packager, others[0], NodeOf(Self(), 100), low, others[1]});

    std::vector<Node> out;
    filterConsensusNodeList(tx, out);
    EXPECT_EQ(addrs(out), (std::vector<std::string>{others[0].base58address, self, low.base58address,
                                                    others[1].base58address, self}));
    out.clear();
    filterConsensusNodeList(claim, out);  // only the last output is left out
    EXPECT_EQ(addrs(out), (std::vector<std::string>{others[0].base58address, self, low.base58address,
                                                    others[1].base58address, self}));

    // The random choice keeps owners, drops this node, recipients, the
    // packager and nodes below the height; sorted.
    out.clear();
    // With 50 as the least height, the node at height 1 drops out. The sender stays, unlike in the
    // consensus filter above.
    filterNodeList(tx, false, 50, out);
    std::vector<std::string> expected = {sender.base58address, others[0].base58address, others[1].base58address};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(addrs(out), expected);
    // Of a claim only the last output counts as its recipient.
    out.clear();
    filterNodeList(claim, true, 50, out);
    EXPECT_EQ(addrs(out), expected);
    out.clear();
    // With the flag false every output of the claim counts, so the node paid by the first output
    // is left out along with the recipient.
    filterNodeList(claim, false, 50, out);
    expected = {sender.base58address, others[1].base58address};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(addrs(out), expected);

    // An empty consensus list gives an empty result: this node is not appended to nothing.
    SetConsensusNodeListForTest([] { return std::vector<Node>{}; });
    out.clear();
    filterConsensusNodeList(tx, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(FlowTest, LowHeightExceptionForStakeInvestAndTheInitialAccount)
{
    CBlock genesis;
    // The initial account's public key is read from the genesis block, as the constant holds only
    // its address. The address check makes sure the right input was read before the cases rely on
    // it.
    ASSERT_TRUE(genesis.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));
    const std::string initPub = genesis.txs(0).utxo().vin(0).vinsign().pub();
    ASSERT_EQ(GetBase58Addr(initPub), global::ca::kInitAccountBase58Addr);
    // This is an ordinary transfer by type, so the exception it gets can come only from its
    // signer. One more input signed by another key is enough to lose it.
    CTransaction init = Tx();
    init.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->set_pub(initPub);
    CTransaction initAndOther = init;
    initAndOther.mutable_utxo()->add_vin()->mutable_vinsign()->set_pub(Key(2).GetPubStr());

    struct Case {
        const char* name;
        CTransaction tx;
        uint64_t height;
        bool pledge;
    };
    const std::vector<Case> cases = {
        {"stake 499", Tx(global::ca::kTxTypeStake), 499, true},
        {"stake 500", Tx(global::ca::kTxTypeStake), 500, false},
        {"invest 0", Tx(global::ca::kTxTypeInvest), 0, true},
        {"transfer", Tx(), 10, false},
        {"bonus", Tx(global::ca::kTxTypeBonus), 10, false},
        {"initial account", init, 499, true},
        {"initial account 500", init, 500, false},
        {"initial account and another owner", initAndOther, 10, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasPledge(c.tx, c.height), c.pledge);
    }
}

// ---- The VRF choice ----

TEST_F(FlowTest, VrfChoiceWalksQualifiedNodesOnceThereAre45)
{
    // All 45 keys are staked once, up front. The cases vary how many of them stand in the network
    // list, so 44 means 44 reachable qualified nodes, not 44 stakes in the store.
    Qualify(300, 45);
    const std::vector<Node> unqualified = Nodes(400, 6, 100);
    struct Case {
        const char* name;
        int qualified;
        global::ca::TxType type;
        uint64_t height;
        int code;
        bool allCandidates;  // the ring holds every candidate, not the qualified only
    };
    // With fewer than 45 qualified nodes a transfer fails with -5, while a stake below height 500
    // may use every candidate. From 45 on the stake too is held to qualified nodes, and at height
    // 500 its exception is gone.
    const std::vector<Case> cases = {
        {"44 transfer", 44, global::ca::kTxTypeTx, 10, -5, false},
        {"44 stake", 44, global::ca::kTxTypeStake, 10, 0, true},
        {"45 transfer", 45, global::ca::kTxTypeTx, 10, 0, false},
        {"45 stake", 45, global::ca::kTxTypeStake, 10, 0, false},
        {"40 stake at 499", 40, global::ca::kTxTypeStake, 499, 0, true},
        {"40 stake at 500", 40, global::ca::kTxTypeStake, 500, -5, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The 44 and 45 transfer cases build the same transaction, hence the same hash, so records
        // left from one case would be found under the hash of the next.
        MagicSingleton<VRF>::DesInstance();
        BusyAt(c.height);
        // Qualified nodes stand at 500, high enough for every case, and the others at 100. At
        // height 499 the others still take up places in the ring, but the walk passes over them as
        // too low.
        const std::vector<Node> candidates = Concat(Nodes(300, c.qualified, 500), unqualified);
        Network(candidates);
        const CTransaction tx = Tx(c.type);
        TxMsgReq msg = Msg(tx, c.height);
        std::set<std::string> out;
        ASSERT_EQ(FindSignNode(tx, msg, global::ca::kSignNodeThreshold, out), c.code);
        if (c.code != 0)
        {
            // UpdateTxMsg passes the failure on shifted by 100, so -5 from the choice comes back
            // as -105 and stays apart from its own codes.
            CTransaction copy = tx;
            EXPECT_EQ(UpdateTxMsg(copy, msg), c.code - 100);
            continue;
        }
        // The same walk over the expected ring, from the proven fraction.
        std::vector<Node> ring = c.allCandidates ? Concat(candidates, {NodeOf(Self(), 100)})
                                                 : Nodes(300, c.qualified, 500);
        // The expected set is built by the same walk over a ring assembled by hand. This checks
        // who is in the ring and which fraction was used; the walk itself is checked by the ring
        // walk tests.
        SortByAddress(ring);
        std::set<std::string> expected;
        std::string target;
        RandomSelectTxNode(ring, RecordFraction(msg.txvrfinfo()), global::ca::kSignNodeThreshold, c.height,
                           expected, target, true);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(RecordTarget(msg.txvrfinfo()), target);
        EXPECT_EQ(out.count(Self().GetBase58()), 0u);
        if (!c.allCandidates)
        {
            for (const Node& node : unqualified) EXPECT_EQ(out.count(node.base58address), 0u);
        }
    }
}

TEST_F(FlowTest, VrfChoiceFailsOnASmallRingOrTooFewSigners)
{
    Qualify(300, 31);
    BusyAt(10);
    struct Case {
        const char* name;
        int nodes;
        uint32_t height;
        int code;
    };
    // 31 nodes and this node make a ring of 32: no signers at all.
    const std::vector<Case> cases = {
        {"31 at the height", 31, 10, -7},
        {"31 below the height", 31, 9, -6},
        {"no consensus list", 0, 10, -4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Network(Nodes(300, c.nodes, c.height));
        const CTransaction tx = Tx(global::ca::kTxTypeStake);
        TxMsgReq msg = Msg(tx, 10);
        std::set<std::string> out;
        EXPECT_EQ(FindSignNode(tx, msg, global::ca::kSignNodeThreshold, out), c.code);
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(msg.has_txvrfinfo());
    }
    // A request for zero signers is refused with -1, and this needs no network set up for it.
    TxMsgReq msg = Msg(Tx(), 10);
    std::set<std::string> out;
    EXPECT_EQ(FindSignNode(Tx(), msg, 0, out), -1);
}

// The packager writes 20 entries; a verifier on a store of its own, with its
// own view of the network, re-derives the set from the record.
TEST_F(FlowTest, AdmittedTransactionCarriesTwentyEntriesThatAVerifierAccepts)
{
    Qualify(300, 45);
    BusyAt(10);
    const std::vector<Node> nodes = Nodes(300, 45, 100);
    Network(nodes);
    CTransaction tx = Tx();
    // The packager's signature must be entry 0 before UpdateTxMsg runs. The copy taken next serves
    // to show that this entry is unchanged afterwards, and as a fresh start for the refused
    // attempt.
    ASSERT_EQ(TxHelper::AddVerifySign(Self().GetBase58(), tx), 0);
    const CTransaction signedOnce = tx;
    TxMsgReq msg = Msg(tx, 10);

    ASSERT_EQ(UpdateTxMsg(tx, msg), 0);
    ASSERT_EQ(tx.verifysign_size(), global::ca::kFlowSignNodeCount);
    EXPECT_EQ(tx.verifysign(0).SerializeAsString(), signedOnce.verifysign(0).SerializeAsString());
    EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));
    const std::string txHash = tx.hash();

    std::pair<std::string, std::vector<std::string>> chosen;
    ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getVerifyNodes(txHash, chosen));
    std::set<std::string> entries;
    // Entries 1 to 19 name chosen nodes but carry no signature yet. Collecting their addresses in
    // a set and finding 19 proves that no node was written twice.
    for (int i = 1; i < tx.verifysign_size(); ++i)
    {
        EXPECT_TRUE(tx.verifysign(i).sign().empty());
        const std::string addr = GetBase58Addr(tx.verifysign(i).pub());
        EXPECT_NE(std::find(chosen.second.begin(), chosen.second.end(), addr), chosen.second.end());
        entries.insert(addr);
    }
    EXPECT_EQ(entries.size(), 19u);
    std::pair<std::string, Vrf> stored;
    ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getVrfInfo(txHash, stored));
    EXPECT_EQ(stored.second.SerializeAsString(), msg.txvrfinfo().SerializeAsString());
    ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getTxVrfInfo(txHash, stored));
    EXPECT_EQ(stored.second.SerializeAsString(), msg.vrfinfo().SerializeAsString());

    // Only 18 of the chosen nodes are in the peer table: refused, and the
    // transaction keeps its single entry.
    for (size_t i = 18; i < chosen.second.size(); ++i)
        MagicSingleton<PeerNode>::GetInstance()->delete_node(chosen.second[i]);
    // Besides the packager's entry 19 more are needed, and 18 reachable nodes fall one short. It
    // starts from the single-entry copy, since tx already carries its twenty entries.
    CTransaction shortTx = signedOnce;
    TxMsgReq again = Msg(shortTx, 10);
    EXPECT_EQ(UpdateTxMsg(shortTx, again), -2);
    EXPECT_EQ(shortTx.SerializeAsString(), signedOnce.SerializeAsString());

    // The verifier (node 300): another store with the same stakes; its
    // consensus list holds the packager and not itself.
    const double rand = RecordFraction(msg.txvrfinfo());
    const std::string target = RecordTarget(msg.txvrfinfo());
    // The packager's store is closed before the verifier's is opened, and the cache goes with it,
    // so the stakes can only be read from the new store. The fraction and target were copied out
    // beforehand.
    store_.reset();
    MagicSingleton<BounsAddrCache>::DesInstance();
    ASSERT_TRUE(DBInit("verifier.db"));
    Qualify(300, 45);
    // The view lacks node 300 and has the packager instead. The verifier adds itself, and the
    // packager has no stake, so the qualified ring is again nodes 300 to 344 and the same walk
    // results.
    std::vector<Node> view(nodes.begin() + 1, nodes.end());
    view.push_back(NodeOf(Self(), 100));
    SetConsensusNodeListForTest([view] { return view; });
    Become(Key(300));
    EXPECT_EQ(VerifyTxFlowSignNode(tx, rand, 10, target), 0);
    // store_ is already empty here, so TearDown would not close this database; it has to be closed
    // by hand.
    DBDestory();
}

// ---- The verifier's tolerance ----

TEST_F(FlowTest, VerifierToleratesFiveStrayEntries)
{
    // 40 nodes, none qualified: the verifier's ring is the whole list with
    // itself and the packager (key 4), 42 addresses; rand 0.5 starts at 21.
    const Account& packager = Key(4);
    const std::vector<Node> nodes = Nodes(500, 40, 100);
    SetConsensusNodeListForTest([nodes] { return nodes; });
    // The ring is built by hand from the list plus this node and the packager: 40 + 2 = 42
    // addresses, and 0.5 * 42 = 21 is the start.
    std::vector<Node> ring = Concat(nodes, {NodeOf(Self(), 100), NodeOf(packager, 100)});
    SortByAddress(ring);
    std::set<std::string> set;
    std::string target;
    RandomSelectTxNode(ring, 0.5, global::ca::kSignNodeThreshold, 0, set, target, false);
    ASSERT_EQ(target, ring[21].base58address);
    // The pointers refer to the accounts that Key hands out, so those must stay in place while the
    // outsiders' keys are made later. This node and the packager are not collected, even if the
    // walk chose the packager.
    std::vector<const Account*> members;
    for (int i = 0; i < 40; ++i)
        if (set.count(Key(500 + i).GetBase58())) members.push_back(&Key(500 + i));
    ASSERT_GE(members.size(), 19u);

    CTransaction base = Tx();
    base.set_identity(packager.GetBase58());
    // Without a utxo there are no owners or recipients to leave out, so the ring keeps its 42
    // addresses.
    base.clear_utxo();
    // Entries 1 .. 19: members, then outsiders at the given places.
    const auto withEntries = [&](int outsiders, int at, int repeats) {
        CTransaction tx = base;
        tx.add_verifysign()->set_pub(packager.GetPubStr());
        std::vector<std::string> pubs;
        // The total is kept at 19 in every case. With 6 repeats there are 13 different members and
        // 6 more copies of the first, which puts that member on 7 entries.
        for (int i = 0; i < 19 - outsiders - repeats; ++i) pubs.push_back(members[i]->GetPubStr());
        for (int i = 0; i < repeats; ++i) pubs.push_back(members[0]->GetPubStr());
        for (int i = 0; i < outsiders; ++i)
            pubs.insert(pubs.begin() + std::min<size_t>(at, pubs.size()), Key(600 + i).GetPubStr());
        for (const std::string& pub : pubs) tx.add_verifysign()->set_pub(pub);
        return tx;
    };
    struct Case {
        const char* name;
        int outsiders, at, repeats, code;
    };
    // Five stray entries pass and six fail, wherever they stand among the 19. A repeated member
    // counts as stray after its first entry: on 6 entries it makes 5 strays, on 7 it makes 6.
    const std::vector<Case> cases = {
        {"the set", 0, 0, 0, 0},
        {"5 outside", 5, 0, 0, 0},
        {"6 outside first", 6, 0, 0, -3},
        {"6 outside amid", 6, 7, 0, -3},
        {"6 outside last", 6, 19, 0, -3},
        {"one member on 6 entries", 0, 0, 5, 0},
        {"one member on 7 entries", 0, 0, 6, -3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyTxFlowSignNode(withEntries(c.outsiders, c.at, c.repeats), 0.5, 0, target), c.code);
    }

    // The target must stand within two positions before and one after the
    // start.
    const CTransaction tx = withEntries(0, 0, 0);
    for (int offset : {-2, -1, 0, 1})
        EXPECT_EQ(VerifyTxFlowSignNode(tx, 0.5, 0, ring[21 + offset].base58address), 0) << offset;
    for (int offset : {-3, 2})
        EXPECT_EQ(VerifyTxFlowSignNode(tx, 0.5, 0, ring[21 + offset].base58address), -2) << offset;

    SetConsensusNodeListForTest([] { return std::vector<Node>{}; });
    EXPECT_EQ(VerifyTxFlowSignNode(tx, 0.5, 0, target), -1);
}

// ---- The random choice ----

TEST_F(FlowTest, RandomChoiceTakesQualifiedNodesFirst)
{
    Qualify(300, 5);
    const std::vector<Node> qualified = Nodes(300, 5, 1000);
    Network(Concat(qualified, Nodes(400, 30, 1000)));
    // This node packages its own transaction: no VRF.
    CTransaction tx = Tx(global::ca::kTxTypeStake);
    // Owner and signing key both become this node, which is also the packager, so the choice goes
    // the random way and no flow-signer record is written.
    tx.mutable_utxo()->set_owner(0, Self().GetBase58());
    tx.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->set_pub(Self().GetPubStr());
    TxMsgReq msg = Msg(tx, 10);
    for (bool pledge : {false, true})
    {
        SCOPED_TRACE(pledge);
        // Height 600 is past the limit of 500, so the stake may use qualified nodes only, and 5
        // are accepted as a success. At height 10 the same 5 are topped up from the other 30 to
        // reach 25.
        msg.mutable_txmsginfo()->set_height(pledge ? 10 : 600);
        std::set<std::string> out;
        ASSERT_EQ(FindSignNode(tx, msg, global::ca::kSignNodeThreshold, out), 0);
        EXPECT_EQ(out.size(), pledge ? 25u : 5u);
        for (const Node& node : qualified) EXPECT_EQ(out.count(node.base58address), 1u);
        EXPECT_FALSE(msg.has_txvrfinfo());
    }
    std::set<std::string> out;
    // Asking for 9 out of 5 gives all 5 rather than failing. An empty source leaves what is
    // already in the set.
    RandomPickNodes(qualified, 9, out);
    EXPECT_EQ(out.size(), 5u);
    RandomPickNodes({}, 9, out);
    EXPECT_EQ(out.size(), 5u);
}

// ---- Verify-node window, stake sum, ClearVRF ----

TEST(FlowSendList, WindowOfTheRing)
{
    // Names repeat after the given number of distinct ones, so a ring can be long enough and still
    // yield too few different addresses. Starting at 100 gives every name three digits, so text
    // order follows the index.
    const auto ring = [](int size, int distinct) {
        auto list = std::make_unique<Cycliclist<std::string>>();
        for (int i = 0; i < size; ++i) list->push_back("a" + std::to_string(100 + i % distinct));
        return list;
    };
    const auto names = [](std::vector<int> indexes) {
        std::vector<std::string> list;
        for (int i : indexes) list.push_back("a" + std::to_string(100 + i));
        std::sort(list.begin(), list.end());
        return list;
    };
    struct Case {
        const char* name;
        int size, distinct, start, code;
        std::vector<std::string> out;
        int startAfter;
    };
    // A start of -3 in a ring of 30 wraps to 27. The window of 25 is then 27, 28, 29 and 0 to 21.
    std::vector<int> wrapped = {27, 28, 29};
    for (int i = 0; i <= 21; ++i) wrapped.push_back(i);
    std::vector<int> first20;
    for (int i = 0; i < 20; ++i) first20.push_back(i);
    // The start is moved along with the walk: -3 + 25 = 22. A ring of 20 is taken whole and leaves
    // it alone. In the last case 25 steps over 24 distinct names meet the first name twice, so 24
    // remain and the code is -3, with the start already moved to 25.
    const std::vector<Case> cases = {
        {"14", 14, 14, 0, -1, {}, 0},
        {"20", 20, 20, 5, 0, names(first20), 5},
        {"30 from -3", 30, 30, -3, 0, names(wrapped), 22},
        {"small ring of 14 distinct", 16, 14, 0, -2, {}, 0},
        {"large ring of 24 distinct", 30, 24, 0, -3, {}, 25},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto list = ring(c.size, c.distinct);
        int start = c.start;
        std::vector<std::string> out;
        EXPECT_EQ(filterSendList(start, *list, out), c.code);
        if (c.code == 0)
        {
            EXPECT_EQ(out, c.out);
        }
        EXPECT_EQ(start, c.startAfter);
    }
}

TEST_F(FlowTest, StakeSumCountsNodeStakesOnly)
{
    const std::string addr = Key(2).GetBase58();
    {
        DBReadWriter db;
        // Every amount is different, so the sum shows which stakes were counted: 100 for the node
        // type and 100 + 50 = 150 for the unknown type. Text that is not JSON, or has no
        // StakeType, counts for neither.
        const std::vector<std::pair<std::string, int64_t>> stakes = {
            {R"({"TxInfo":{"StakeAmount":100,"StakeType":"Net"}})", 100},
            {R"({"TxInfo":{"StakeAmount":50,"StakeType":"Other"}})", 50},
            {"not json", 70},
            {R"({"TxInfo":{"StakeAmount":30}})", 30},
        };
        for (const auto& [data, amount] : stakes)
        {
            CTransaction stake;
            stake.set_data(data);
            CTxOutput* out = stake.mutable_utxo()->add_vout();
            out->set_addr(global::ca::kVirtualStakeAddr);
            out->set_value(amount);
            // The second output pays 1000 back to the owner's address. It would swamp the sums if
            // outputs other than the one to the stake address were counted.
            out = stake.mutable_utxo()->add_vout();
            out->set_addr(addr);
            out->set_value(1000);
            const std::string hash = ca_algorithm::CalcTransactionHash(stake);
            ASSERT_EQ(db.SetTransactionByHash(hash, stake.SerializeAsString()), DB_SUCCESS);
            ASSERT_EQ(db.SetStakeAddressUtxo(addr, hash), DB_SUCCESS);
        }
        // A listed stake that is not stored is passed over.
        ASSERT_EQ(db.SetStakeAddressUtxo(addr, getsha256hash("absent")), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    // The starting 7 shows that the sum replaces the old value instead of being added to it. An
    // address without stakes returns -1 and leaves the amount as it was.
    uint64_t amount = 7;
    EXPECT_EQ(SearchStake(addr, amount, global::ca::kStakeTypeNode), 0);
    EXPECT_EQ(amount, 100u);
    EXPECT_EQ(SearchStake(addr, amount, global::ca::kStakeTypeUnknown), 0);
    EXPECT_EQ(amount, 150u);
    EXPECT_EQ(SearchStake(Key(3).GetBase58(), amount, global::ca::kStakeTypeNode), -1);
    EXPECT_EQ(amount, 150u);
    EXPECT_NE(log_->Text().find("GetStakeAddressUtxo fail db_status:"), std::string::npos);
}

TEST_F(FlowTest, ClearVrfLeavesEveryRecord)
{
    CBlock block;
    block.set_hash("block");
    for (const char* hash : {"tx1", "tx2"})
    {
        CTransaction* tx = block.add_txs();
        tx->set_type(global::ca::kTransactionType);
        tx->set_hash(hash);
    }
    // The raw pointer is borrowed from the singleton and holds until TearDown destroys the
    // instance.
    VRF* vrf = MagicSingleton<VRF>::GetInstance().get();
    Vrf record;
    setVrf(record, "proof", "pub", "{}");
    for (const char* hash : {"block", "tx1", "tx2"})
    {
        vrf->addVrfInfo(hash, record);
        vrf->addTxVrfInfo(hash, record);
        vrf->addVerifyNodes(hash, {"n"});
    }
    // Three hashes with three kinds of record each make nine entries, and all nine must still be
    // found after the call, for the block's own hash as well as for its transactions.
    ClearVRF(block);
    for (const char* hash : {"block", "tx1", "tx2"})
    {
        SCOPED_TRACE(hash);
        std::pair<std::string, Vrf> out;
        EXPECT_TRUE(vrf->getVrfInfo(hash, out));
        EXPECT_TRUE(vrf->getTxVrfInfo(hash, out));
        std::pair<std::string, std::vector<std::string>> nodes;
        EXPECT_TRUE(vrf->getVerifyNodes(hash, nodes));
    }
}

}  // namespace
