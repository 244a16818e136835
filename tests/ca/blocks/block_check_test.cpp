// Block checks: structure, block signatures, place in the chain, time
// window, and the per-transaction checks run on the work pool.
#include <chrono>
#include <string>
#include <vector>

#include <optional>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/contract/executor.h"
#include "ca/txbuild/tx_helper.h"
#include "ca/rules/clock.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "tests/ca/rules/benchmark_inspector.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/blocks/block_helper_probe.h"
#include "tests/ca/rules/chain_state.h"
#include "tests/harness/evm_asm.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace chainstate {
namespace {

// Reads the block pool's flags.
class PoolProbe : public BlockHelper {
public:
    static bool MissingPrehash() { return PoolProbe::missing_prehash; }
    static size_t MissingUtxos()
    {
        BlockHelper& helper = *MagicSingleton<BlockHelper>::GetInstance();
        std::lock_guard<std::mutex> lock(helper.*(&PoolProbe::utxo_mutex));
        return (helper.*(&PoolProbe::missing_utxos)).size();
    }
    // Whether the block waits in hash_pending_blocks (0 or 1).
    static size_t Pending(const std::string& hash)
    {
        BlockHelper& helper = *MagicSingleton<BlockHelper>::GetInstance();
        return (helper.*(&PoolProbe::hash_pending_blocks)).count(hash);
    }
};

using blockfix::Key;
using blockfix::MakeBlock;

class BlockCheck : public PoolStateTest {
protected:
    static constexpr uint64_t kNow = kDay2023 + 12 * kHour;
    static constexpr uint64_t kT0 = kNow - kHour;
    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
        genesis_ = MakeBlock(0, "", kT0, {}, signers_);
        Put(genesis_);
    }
    static void Put(const CBlock& block)
    {
        DBReadWriter db;
        blockfix::StoreBlock(db, block);
        Commit(db);
    }
    // A stored block at the height whose successor is to be checked, the
    // last of a line of blocks from the genesis block, each timed `time`
    // (the first `first` when given).
    CBlock Parent(uint64_t height, uint64_t time, std::optional<uint64_t> first = std::nullopt,
                  const std::string& tag = "")
    {
        CBlock parent = genesis_;
        for (uint64_t h = 1; h <= height; ++h)
        {
            parent = MakeBlock(h, parent.hash(), h == 1 && first ? *first : time, {Bare(tag + std::to_string(h))},
                               signers_);
            Put(parent);
        }
        return parent;
    }
    // A transaction of kind "Tx" that is not checked with the full check off,
    // made at the time of the blocks it goes into.
    static CTransaction Bare(const std::string& tag)
    {
        CTransaction tx;
        tx.set_time(kNow);
        tx.set_type(global::ca::kTransactionType);
        tx.set_hash(getsha256hash(tag));
        return tx;
    }

    const std::vector<const Account*> signers_ = blockfix::BlockSigners();
    CBlock genesis_;
};

TEST_F(BlockCheck, StoredBlockIsNotCheckedAgain)
{
    auto bench = MagicSingleton<ZAVbenchmark>::GetInstance();
    bench->OpenBenchmark();
    bench->OpenBenchmark2();
    const CBlock checked = MakeBlock(1, genesis_.hash(), kNow, {}, signers_);
    EXPECT_EQ(ca_algorithm::VerifyBlock(checked), 0);
    EXPECT_TRUE(ZAVbenchmarkInspector::HasBlockRecords(*bench, checked.hash()));

    CBlock stored = MakeBlock(1, genesis_.hash(), kT0, {}, signers_);
    stored.set_version(3);  // would fail every test
    Put(stored);
    EXPECT_EQ(ca_algorithm::VerifyBlock(stored), 0);
    EXPECT_FALSE(PoolProbe::MissingPrehash());
    EXPECT_FALSE(ZAVbenchmarkInspector::HasBlockRecords(*bench, stored.hash()));
    bench.reset();
    MagicSingleton<ZAVbenchmark>::DesInstance();  // switched off again

    CBlock orphan = MakeBlock(1, getsha256hash("unknown"), kNow, {}, signers_);
    EXPECT_EQ(ca_algorithm::VerifyBlock(orphan), -2);
    EXPECT_TRUE(PoolProbe::MissingPrehash());
    CBlock tooHigh = MakeBlock(2, genesis_.hash(), kNow, {}, signers_);
    EXPECT_EQ(ca_algorithm::VerifyBlock(tooHigh), -4);
}

TEST_F(BlockCheck, StructuralFailures)
{
    // Exactly 1,000,000 bytes pass, one more does not.
    CTransaction padded = Bare("padded");
    CBlock block = MakeBlock(1, genesis_.hash(), kNow, {padded}, signers_);
    while (block.ByteSizeLong() != 1000000)
    {
        const int64_t missing = 1000000 - static_cast<int64_t>(block.ByteSizeLong());
        padded.set_data(std::string(padded.data().size() + missing, 'x'));
        block = MakeBlock(1, genesis_.hash(), kNow, {padded}, signers_);
    }
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, false), 0);
    EXPECT_EQ(ca_algorithm::VerifyBlock(block, false, true, false), 0);
    padded.set_data(padded.data() + "x");
    block = MakeBlock(1, genesis_.hash(), kNow, {padded}, signers_);
    ASSERT_EQ(block.ByteSizeLong(), 1000001u);
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, false), -2);
    EXPECT_EQ(ca_algorithm::VerifyBlock(block, false, true, false), -10002);

    const CTransaction a = Bare("a");
    CTransaction genesisTx = Bare("g");
    genesisTx.set_type(global::ca::kGenesisTransactionType);
    CTransaction unhashed = Bare("u");
    unhashed.clear_hash();
    CBlock wrongHash = MakeBlock(1, genesis_.hash(), kNow, {a}, signers_);
    wrongHash.set_time(kNow + 1);
    CBlock wrongRoot = MakeBlock(1, genesis_.hash(), kNow, {a}, signers_);
    wrongRoot.set_merkleroot(getsha256hash("root"));
    wrongRoot.set_hash(ca_algorithm::CalcBlockHash(wrongRoot));
    CBlock version = MakeBlock(1, genesis_.hash(), kNow, {a}, signers_);
    version.set_version(1);
    // Calls whose runs claim together more gas than a block may use.
    std::vector<CTransaction> claims;
    for (const char* tag : {"c1", "c2", "c3"})
    {
        CTransaction call = Bare(tag);
        call.set_txtype(global::ca::kTxTypeCallContract);
        CTxOutput* gas = call.mutable_utxo()->add_vout();
        gas->set_addr(global::ca::kVirtualDeployContractAddr);
        gas->set_value(static_cast<int64_t>(ca_algorithm::kMaxBlockRunGas / 3 + 1));
        claims.push_back(call);
    }
    const struct {
        const char* name;
        CBlock block;
        int code;
    } cases[] = {
        {"version", version, -1},
        {"hash", wrongHash, -3},
        {"merkle root", wrongRoot, -4},
        {"genesis transaction", MakeBlock(1, genesis_.hash(), kNow, {a, genesisTx}, signers_), -6},
        {"same transaction twice", MakeBlock(1, genesis_.hash(), kNow, {a, a}, signers_), -7},
        {"empty transaction hash", MakeBlock(1, genesis_.hash(), kNow, {unhashed}, signers_), -8},
        {"contract runs past the block's gas", MakeBlock(1, genesis_.hash(), kNow, claims, signers_), -11},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ca_algorithm::MemVerifyBlock(c.block, false), c.code) << c.name;
        EXPECT_EQ(ca_algorithm::VerifyBlock(c.block, false, true, false), c.code - 10000) << c.name;
    }
}

// A block padded with a record that carries the number of `hash` or
// `sign` with another wire type keeps that record as an unknown field: it
// is covered by the hash, so the padded block no longer matches its hash.
TEST_F(BlockCheck, PaddingWithAWrongWireTypeChangesTheHash)
{
    const CBlock block = MakeBlock(1, genesis_.hash(), kNow, {Bare("a")}, signers_);
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, false), 0);
    for (const char* pad : {"1801", "5501020304", "5001"})
    {
        CBlock padded;
        ASSERT_TRUE(padded.ParseFromString(block.SerializeAsString() + Hex2Str(pad))) << pad;
        EXPECT_EQ(padded.hash(), block.hash()) << pad;
        EXPECT_EQ(padded.sign_size(), block.sign_size()) << pad;
        EXPECT_NE(ca_algorithm::CalcBlockHash(padded), block.hash()) << pad;
        EXPECT_NE(ca_algorithm::CalcBlockSignPayload(padded), ca_algorithm::CalcBlockSignPayload(block)) << pad;
        EXPECT_EQ(ca_algorithm::MemVerifyBlock(padded, false), -3) << pad;
        EXPECT_EQ(ca_algorithm::VerifyBlock(padded, false, true, false), -10003) << pad;
    }
}

TEST_F(BlockCheck, EveryBlockSignatureMustVerify)
{
    CBlock block = MakeBlock(1, genesis_.hash(), kNow, {Bare("a")}, signers_);
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, false), 0);
    std::string sig = block.sign(7).sign();
    sig[0] = static_cast<char>(sig[0] ^ 1);
    block.mutable_sign(7)->set_sign(sig);
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, false), -5);
    EXPECT_EQ(ca_algorithm::VerifyBlock(block, false, true, false), -10005);
    // A signature over the hash alone is not one over the block.
    CBlock other = MakeBlock(1, genesis_.hash(), kNow, {Bare("a")}, {});
    std::string overHash;
    ASSERT_TRUE(Key(100).Sign(other.hash(), overHash));
    CSign* s = other.add_sign();
    s->set_pub(Key(100).GetPubStr());
    s->set_sign(overHash);
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(other, false), -5);
}

// A block is timed against its own ancestor 10 heights down (the genesis
// block at most), never against another block stored at that height: a
// later-timed block stored there since moves no verdict.
TEST_F(BlockCheck, TimeWindow)
{
    const CBlock h4 = Parent(4, kT0);
    const CBlock a10 = Parent(10, kT0 + 400 * kSecond, kT0 + 100 * kSecond, "a");
    const CBlock b10 = Parent(10, kT0 + 400 * kSecond, kT0 + 300 * kSecond, "b");
    const uint64_t behind = 10 * kSecond;
    const struct {
        const CBlock& parent;
        uint64_t time;
        int code;
    } cases[] = {
        {h4, genesis_.time() - behind, 0},
        {h4, genesis_.time() - behind - 1, -8},
        {a10, kT0 + 100 * kSecond - behind, 0},
        {a10, kT0 + 100 * kSecond - behind - 1, -8},
        {b10, kT0 + 300 * kSecond - behind, 0},
        {b10, kT0 + 300 * kSecond - behind - 1, -8},
        // Ahead of this node's clock by more than two clocks may differ:
        // not now, never a verdict on the block.
        {a10, kNow + ca_clock::kMaxAhead, 0},
        {a10, kNow + ca_clock::kMaxAhead + 1, ca_algorithm::kBlockCannotDecideNow},
        {a10, kNow + 599 * kSecond, ca_algorithm::kBlockCannotDecideNow},
    };
    for (const auto& c : cases)
    {
        const CBlock block = MakeBlock(c.parent.height() + 1, c.parent.hash(), c.time, {}, signers_);
        EXPECT_EQ(ca_algorithm::VerifyBlock(block, false, true, false), c.code) << block.height() << " " << c.time;
    }
    // An ancestor missing from the line.
    const CBlock loose = MakeBlock(30, getsha256hash("not stored"), kT0, {}, signers_);
    Put(loose);
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(31, loose.hash(), kNow, {}, signers_), false, true, false), -5);
}

TEST_F(BlockCheck, StatelessChecksReportEveryFailureInHashOrder)
{
    CTransaction bad1 = Bare("bad one");
    CTransaction bad2 = Bare("bad two");
    const CBlock block = MakeBlock(1, genesis_.hash(), kNow, {bad1, bad2}, signers_);
    BlockStatus status;
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, true, &status), -10);
    ASSERT_EQ(status.txstatus_size(), 2);
    EXPECT_LT(status.txstatus(0).txhash(), status.txstatus(1).txhash());
    for (const TxStatus& s : status.txstatus()) EXPECT_EQ(s.status(), ca_algorithm::MemVerifyTransactionTx(Bare("x")));
    BlockStatus viaBlock;
    EXPECT_EQ(ca_algorithm::VerifyBlock(block, false, true, true, &viaBlock), -10010);
    EXPECT_EQ(viaBlock.txstatus_size(), 2);
}

// Full checks of signed transfers: a funded one passes, unfunded ones are
// reported, and a short flow-signature list stops the check before any
// store check starts.
TEST_F(BlockCheck, FullCheckOfTransfers)
{
    const std::vector<const Account*> flow = blockfix::FlowSigners();
    const Account& payer = Key(1);
    std::string funded;
    std::string fundedOther;
    {
        DBReadWriter db;
        uint32_t serial = 0;
        for (const Account* signer : flow) blockfix::Qualify(db, signer->GetBase58(), kT0 - 2 * kDay, ++serial);
        funded = blockfix::Fund(db, payer.GetBase58(), 100000000, ++serial);
        fundedOther = blockfix::Fund(db, Key(2).GetBase58(), 100000000, ++serial);
        Commit(db);
    }
    const CBlock h1 = Parent(1, kT0);
    const uint64_t time = kNow - kSecond;
    const CTransaction good = blockfix::Transfer(payer, funded, 100000000, Key(3).GetBase58(), 1000, time, flow);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(good), 0);
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), kNow, {good}, signers_)), 0);

    const CTransaction lost1 =
        blockfix::Transfer(payer, getsha256hash("lost 1"), 100000000, Key(3).GetBase58(), 1000, time, flow);
    const CTransaction lost2 =
        blockfix::Transfer(payer, getsha256hash("lost 2"), 100000000, Key(3).GetBase58(), 1000, time, flow);
    BlockStatus status;
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), kNow, {good, lost1, lost2}, signers_), false, true,
                                        true, &status),
              -10);
    ASSERT_EQ(status.txstatus_size(), 2);
    EXPECT_LT(status.txstatus(0).txhash(), status.txstatus(1).txhash());
    for (const TxStatus& s : status.txstatus()) EXPECT_EQ(s.status(), -30008);

    // Each signer is judged on its own: one unqualified signer fails only
    // the transaction it signed.
    std::vector<const Account*> withStranger = flow;
    withStranger[7] = &Key(300);
    const CTransaction strange =
        blockfix::Transfer(Key(2), fundedOther, 100000000, Key(3).GetBase58(), 1000, time, withStranger);
    status.Clear();
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), kNow, {good, strange}, signers_), false, true, true,
                                        &status),
              -10);
    ASSERT_EQ(status.txstatus_size(), 1);
    EXPECT_EQ(status.txstatus(0).txhash(), strange.hash());
    EXPECT_EQ(status.txstatus(0).status(), -37);

    const std::vector<const Account*> fewer(flow.begin(), flow.end() - 1);
    const CTransaction short19 = blockfix::Transfer(payer, funded, 100000000, Key(3).GetBase58(), 7, time, fewer);
    const CBlock shortBlock = MakeBlock(2, h1.hash(), kNow, {short19, lost1}, signers_);
    EXPECT_EQ(ca_algorithm::VerifyBlock(shortBlock, true, true, false), 0);
    EXPECT_EQ(ca_algorithm::VerifyBlock(shortBlock, true, true, true), -9);
    EXPECT_EQ(PoolProbe::MissingUtxos(), 0u);  // lost1 was never checked
}

// The store checks run in the same pass as the stateless ones, but a block
// that fails before its store stage reports no missing output; one that
// reaches it reports each.
TEST_F(BlockCheck, MissingOutputsAreReportedOnlyWhenTheStoreStageIsReached)
{
    const std::vector<const Account*> flow = blockfix::FlowSigners();
    {
        DBReadWriter db;
        uint32_t serial = 0;
        for (const Account* signer : flow) blockfix::Qualify(db, signer->GetBase58(), kT0 - 2 * kDay, ++serial);
        Commit(db);
    }
    const CBlock h1 = Parent(1, kT0);
    const uint64_t time = kNow - kSecond;
    std::vector<CTransaction> lost;
    for (int i = 0; i < 8; ++i)
    {
        lost.push_back(blockfix::Transfer(Key(1), getsha256hash("gone " + std::to_string(i)), 100000000,
                                          Key(3).GetBase58(), 1000, time, flow));
    }
    const size_t before = PoolProbe::MissingUtxos();
    std::vector<CTransaction> withBad = lost;
    withBad.push_back(Bare("not a transfer"));
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), kNow, withBad, signers_), true, true, true), -10010);
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), kNow + ca_clock::kMaxAhead + 1, lost, signers_), true,
                                        true, true),
              ca_algorithm::kBlockCannotDecideNow);
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), genesis_.time() - kHour, lost, signers_), true, true,
                                        true),
              -8);
    EXPECT_EQ(PoolProbe::MissingUtxos(), before);

    BlockStatus status;
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), kNow, lost, signers_), true, true, true, &status),
              -10);
    EXPECT_EQ(status.txstatus_size(), 8);
    EXPECT_EQ(PoolProbe::MissingUtxos(), before + 8);  // the helper keeps at most 10
}

// A block of a contract call: the run may use no more gas than the call
// claims, and a run this node cannot finish decides nothing. Such a block
// is neither refused nor stored: the pool keeps it to check it again.
TEST_F(BlockCheck, ContractRunsAreBoundByTheirClaimAndLocalTroubleDecidesNothing)
{
    const std::vector<const Account*> flow = blockfix::FlowSigners();
    const Account& payer = Key(1);
    std::string deployHash;
    {
        DBReadWriter db;
        uint32_t serial = 0;
        for (const Account* signer : flow) blockfix::Qualify(db, signer->GetBase58(), kT0 - 2 * kDay, ++serial);
        blockfix::Fund(db, payer.GetBase58(), 1000000000000ULL, ++serial);
        // A contract of the payer that counts to 300000 and stops.
        deployHash = blockfix::DeployRaw(db, payer.GetBase58(),
                                         AsmHex("PUSH 300000 @l PUSH 1 SWAP1 SUB DUP1 :l JUMPI STOP"), "block check");
        Commit(db);
    }
    const CBlock h1 = Parent(1, kT0);

    // Built as the payer's console builds it, then flow-signed.
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    ASSERT_EQ(accounts->AddAccount(payer), 0);
    ASSERT_EQ(accounts->SetDefaultAccount(payer.GetBase58()), 0);
    CTransaction call;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    ASSERT_EQ(TxHelper::CreateEvmCallContractTransaction(payer.GetBase58(), payer.GetBase58(), deployHash, "00",
                                                         evm_utils::generateEvmAddr(payer.GetPubStr()), 2, call, type,
                                                         vrf, 0, 0),
              0);
    MagicSingleton<AccountManager>::DesInstance();
    auto flowSign = [&](CTransaction& tx) {
        tx.clear_verifysign();
        for (const Account* signer : std::vector<const Account*>{&payer})
        {
            CSign* sign = tx.add_verifysign();
            sign->set_pub(signer->GetPubStr());
            signer->Sign(tx.hash(), *sign->mutable_sign());
        }
        for (const Account* signer : flow)
        {
            CSign* sign = tx.add_verifysign();
            sign->set_pub(signer->GetPubStr());
            signer->Sign(tx.hash(), *sign->mutable_sign());
        }
    };
    flowSign(call);
    ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(call), 0);
    const uint64_t claimed = ca_algorithm::ClaimedRunGas(call);
    EXPECT_GT(claimed, 2000000u);
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), kNow, {call}, signers_)), 0);

    // The claim moved to the change: the run passes it and is stopped
    // there; a claim above what any run may use is refused unrun.
    struct Claim {
        const char* what;
        int64_t claim;
        int code;
    };
    const Claim forged[] = {{"one below", static_cast<int64_t>(claimed) - 1, -704},
                            {"above the ceiling", Evmone::kMaxRunGas + 1, -3}};
    for (const Claim& c : forged)
    {
        CTransaction tx = call;
        CTxUtxo* utxo = tx.mutable_utxo();
        const int change = utxo->vout_size() - 2;
        utxo->mutable_vout(change)->set_value(utxo->vout(change).value() - (c.claim - utxo->vout(0).value()));
        utxo->mutable_vout(0)->set_value(c.claim);
        blockfix::Resign(tx, payer, flow);
        BlockStatus status;
        EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), kNow, {tx}, signers_), false, true, true, &status),
                  -10)
            << c.what;
        ASSERT_EQ(status.txstatus_size(), 1) << c.what;
        EXPECT_EQ(status.txstatus(0).status(), c.code) << c.what;
    }

    // A machine that cannot finish the run in its time: nothing is decided
    // about the call, which is named as undecided, and a block of it is
    // neither refused nor taken; a transaction that does fail still fails
    // the block, alone.
    const CTransaction lost = blockfix::Transfer(Key(2), getsha256hash("lost"), 100000000, Key(3).GetBase58(), 1000,
                                                 kNow - kSecond, flow);
    std::vector<const Account*> sealers{&payer};
    sealers.insert(sealers.end(), flow.begin(), flow.begin() + 14);
    const CBlock block = MakeBlock(2, h1.hash(), kNow, {call}, sealers);
    // Every run is held until its wall clock has passed, however fast the
    // machine is.
    Evmone::SetRunTimeLimitForTest(std::chrono::milliseconds(1));
    Evmone::StallRunsForTest(true);
    BlockStatus status;
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(call, 2), ca_algorithm::kTxCannotDecideNow);
    EXPECT_EQ(ca_algorithm::VerifyBlock(block, false, true, true, &status), ca_algorithm::kBlockCannotDecideNow);
    ASSERT_EQ(status.txstatus_size(), 1);
    EXPECT_EQ(status.txstatus(0).txhash(), call.hash());
    EXPECT_EQ(status.txstatus(0).status(), ca_algorithm::kTxCannotDecideNow);
    BlockStatus failed;
    EXPECT_EQ(ca_algorithm::VerifyBlock(MakeBlock(2, h1.hash(), kNow, {call, lost}, signers_), false, true, true,
                                        &failed),
              -10);
    ASSERT_EQ(failed.txstatus_size(), 1);
    EXPECT_EQ(failed.txstatus(0).txhash(), lost.hash());

    BlockHelper& pool = *MagicSingleton<BlockHelper>::GetInstance();
    EXPECT_EQ(pool.SaveBlock(block, global::ca::SaveType::SyncNormal, global::ca::BlockObtainMean::Normal), -13);
    EXPECT_EQ(PoolProbe::Pending(block.hash()), 1u);
    std::string raw;
    EXPECT_EQ(DBReader().GetBlockByBlockHash(block.hash(), raw), DB_NOT_FOUND);

    // Given its time, the same machine passes it.
    Evmone::StallRunsForTest(false);
    Evmone::SetRunTimeLimitForTest(std::chrono::milliseconds(0));
    EXPECT_EQ(ca_algorithm::VerifyBlock(block, true, false, true), 0);
}

TEST_F(BlockCheck, PreSaveNeedsFifteenSignaturesOfFifteenSigners)
{
    const CBlock fifteen = MakeBlock(1, genesis_.hash(), kNow, {}, signers_);
    EXPECT_EQ(ca_algorithm::VerifyPreSaveBlock(fifteen), 0);
    // A signer that signs twice: 16 signatures of 15 signers.
    CBlock sixteen = fifteen;
    *sixteen.add_sign() = fifteen.sign(3);
    EXPECT_EQ(ca_algorithm::VerifyPreSaveBlock(sixteen), -1);
    EXPECT_NE(LogText().find("carries 16 signatures, not 15"), std::string::npos);
    std::vector<const Account*> shared = signers_;
    shared[14] = shared[0];
    EXPECT_EQ(ca_algorithm::VerifyPreSaveBlock(MakeBlock(1, genesis_.hash(), kNow, {}, shared)), -1);
    EXPECT_NE(LogText().find("size is >:14, less than >:15"), std::string::npos);
    std::vector<const Account*> more = blockfix::BlockSigners(100, 16);
    EXPECT_EQ(ca_algorithm::VerifyPreSaveBlock(MakeBlock(1, genesis_.hash(), kNow, {}, more)), -1);
}

}  // namespace
}  // namespace chainstate
