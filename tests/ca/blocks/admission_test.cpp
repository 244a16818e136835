// Admission of a transaction at its packager (DoHandleTx and its checks),
// the hand-over from the issuer (DropshippingTx) and the packager's own
// qualification. Real store, real keys and signatures, a fixed clock, a
// peer table and a consensus list filled here.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/contract/executor.h"
#include "ca/flow/failed_tx_cache.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/amount.h"
#include "ca/blocks/block_storage.h"
#include "ca/rules/clock.h"
#include "ca/flow/flow_signers.h"
#include "ca/flow/tx_flow.h"
#include "ca/flow/pending_pool.h"
#include "ca/rules/vrf.h"
#include "ca/rules/contract_runs.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "net/global.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "tests/ca/blocks/admission_fixture.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/evm_asm.h"
#include "tests/harness/owner_signs.h"
#include "ca/txbuild/tx_helper.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"

namespace admissionfix {
namespace {

using blockfix::Key;

// Keys: 1 this node (the packager), 2 another issuer, 3 the recipient,
// 5 the maker of packager-choice records.
class Admission : public PackagerTest {
protected:
    void SetUp() override
    {
        PackagerTest::SetUp();
        DBReadWriter db;
        selfFunds_ = blockfix::Fund(db, Self().GetBase58(), kFunds, 2);
        otherFunds_ = blockfix::Fund(db, Key(2).GetBase58(), kFunds, 3);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }

    // A signed transfer from `from` (self: its own funds, else key 2's),
    // packaged by this node, without flow signatures.
    CTransaction Tx(uint64_t time, const Account& from = Self()) const
    {
        const std::string& prev = &from == &Self() ? selfFunds_ : otherFunds_;
        CTransaction tx = blockfix::Transfer(from, prev, kFunds, Key(3).GetBase58(), 1000, time, {});
        tx.clear_verifysign();
        tx.set_identity(Self().GetBase58());
        zavtest::SignWhole(tx, from);
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }
    static std::shared_ptr<TxMsgReq> Msg(const CTransaction& tx, uint64_t height, uint32_t type = 0)
    {
        auto msg = std::make_shared<TxMsgReq>();
        msg->set_version(global::kVersion);
        msg->mutable_txmsginfo()->set_type(type);
        msg->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        msg->mutable_txmsginfo()->set_height(height);
        return msg;
    }
    // A call from `from`'s funds of a contract this store does not hold:
    // everything but its run passes, and its run fails.
    CTransaction CallTx(uint64_t time, const Account& from = Self()) const
    {
        CTransaction tx;
        tx.set_time(time);
        tx.set_identity(Self().GetBase58());
        tx.set_type(global::ca::kTransactionType);
        tx.set_consensus(global::ca::kConsensus);
        tx.set_txtype(global::ca::kTxTypeCallContract);
        tx.set_data(R"({"TxInfo":{"DeployHash":")" + std::string(64, 'a') + R"(","DeployerAddr":")" +
                    from.GetBase58() + R"(","Input":"371303c0","OwnerEvmAddr":")" +
                    evm_utils::generateEvmAddr(from.GetPubStr()) +
                    R"(","Output":"","PrevHash":{},"Storage":null,"VmType":0,"contractTip":0,)"
                    R"("contractTransfer":0,"selfdestructs":{}}})");
        CTxUtxo* utxo = tx.mutable_utxo();
        utxo->add_owner(from.GetBase58());
        utxo->add_vin()->add_prevout()->set_hash(&from == &Self() ? selfFunds_ : otherFunds_);
        for (const std::string& addr : {std::string(global::ca::kVirtualDeployContractAddr), from.GetBase58(),
                                        std::string(global::ca::kVirtualBurnGasAddr)})
        {
            utxo->add_vout()->set_addr(addr);
        }
        uint64_t gas = 0;
        CalculateGas(tx, gas);
        utxo->mutable_vout(1)->set_value(static_cast<int64_t>(kFunds - gas));
        utxo->mutable_vout(2)->set_value(static_cast<int64_t>(gas));
        blockfix::Resign(tx, from, {});
        tx.clear_verifysign();
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }
    static int Admit(const std::shared_ptr<TxMsgReq>& msg)
    {
        CTransaction out;
        return DoHandleTx(msg, out);
    }
    static std::map<uint64_t, size_t> Parked()
    {
        return MagicSingleton<FailedTransactionCache>::GetInstance()->counts();
    }
    static bool Seeking(uint64_t height) { return MagicSingleton<BlockStroage>::GetInstance()->is_seek_task(height); }

    // A packager-choice record proven by key 5 over the transaction, naming
    // the reference block hash.
    static Vrf ChoiceRecord(const CTransaction& tx, const std::string& blockHash)
    {
        std::string input;
        for (const CTxInput& vin : tx.utxo().vin())
            for (const CTxPrevOutput& prev : vin.prevout()) input += prev.hash();
        input += std::to_string(tx.time());
        std::string output, proof;
        EXPECT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(Key(5).GetKey(), input, output, proof), 0);
        nlohmann::json data;
        data["hash"] = blockHash;
        data["percentage"] = 0;
        data["range"] = 0;
        Vrf vrf;
        setVrf(vrf, proof, Key(5).GetPubStr(), data.dump());
        return vrf;
    }

    std::string selfFunds_, otherFunds_;
};

// ---- Parking and the windows ----

TEST_F(Admission, EarlyHeightIsParkedUncheckedByTheStoreAndStaleTimesAreRefused)
{
    const auto early = Msg(Tx(kNow - 3 * kSecond), kTop + 1);
    CTransaction out;
    EXPECT_EQ(DoHandleTx(early, out), 0);
    EXPECT_EQ(Parked(), (std::map<uint64_t, size_t>{{kTop + 1, 1}}));
    EXPECT_FALSE(Seeking(kTop + 1));  // not verified now
    EXPECT_EQ(out.verifysign_size(), 0);
    EXPECT_TRUE(MagicSingleton<CtransactionCache>::GetInstance()->get_cache().empty());
    // The same transaction again is kept once.
    EXPECT_EQ(Admit(early), 0);
    EXPECT_EQ(Parked(), (std::map<uint64_t, size_t>{{kTop + 1, 1}}));

    EXPECT_EQ(Admit(Msg(Tx(kNow - 11 * kSecond), kTop + 1)), -4);
    EXPECT_TRUE(Logged("Unreasonable height!, txHeight:601, selfTop:600"));
    EXPECT_TRUE(Logged("tx timeout:11"));
    EXPECT_EQ(Parked().at(kTop + 1), 1u);
}

TEST_F(Admission, HeightAndTimeWindows)
{
    struct Case {
        uint64_t height;
        int64_t age;  // microseconds before now; negative: ahead
        bool refused;
    };
    for (const Case& c : std::vector<Case>{
             {kTop - 9, 0, false},
             {kTop - 10, 0, true},
             {kTop + 2 - 1, 10 * static_cast<int64_t>(kSecond), false},  // exactly 10 s: on to verification
             {kTop, 10 * static_cast<int64_t>(kSecond) + 1, true},
             {kTop, -10 * static_cast<int64_t>(kSecond) - 1, true},
             {kTop + 2, 11 * static_cast<int64_t>(kSecond), true},
         })
    {
        const auto msg = Msg(Tx(kNow - c.age), c.height);
        const int ret = Admit(msg);
        EXPECT_EQ(ret == -4, c.refused) << c.height << " " << c.age << " " << ret;
        EXPECT_EQ(Seeking(c.height), !c.refused) << c.height << " " << c.age;
        EXPECT_TRUE(Parked().empty()) << c.height << " " << c.age;
    }
}

TEST_F(Admission, TypeIsCheckedAfterTheSeekStarts)
{
    EXPECT_EQ(Admit(Msg(Tx(kNow), kTop, 1)), -5);
    EXPECT_TRUE(Seeking(kTop));
    EXPECT_TRUE(Logged("type Error!"));
}

TEST_F(Admission, VerificationCodesAreOffset)
{
    // A transaction time on the genesis time fails the stateless check with
    // -3, also where it would otherwise have been parked.
    now_ = global::ca::kGenesisTime + 5 * kSecond;
    EXPECT_EQ(Admit(Msg(Tx(global::ca::kGenesisTime), kTop)), -11003);
    EXPECT_EQ(Admit(Msg(Tx(global::ca::kGenesisTime), kTop + 1)), -11003);
    EXPECT_TRUE(Parked().empty());
    now_ = kNow;

    // An output listed for the signer whose transaction paid someone else:
    // the store check's -7.
    DBReadWriter db;
    const std::string foreign = blockfix::Fund(db, Key(4).GetBase58(), kFunds, 40);
    ASSERT_EQ(db.SetUtxoHashsByAddress(Self().GetBase58(), foreign), DB_SUCCESS);
    ASSERT_EQ(db.SetUtxoValueByUtxoHashs(foreign, Self().GetBase58(), std::to_string(kFunds)), DB_SUCCESS);
    ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    CTransaction tx = blockfix::Transfer(Self(), foreign, kFunds, Key(3).GetBase58(), 1000, kNow, {});
    tx.clear_verifysign();
    EXPECT_EQ(Admit(Msg(tx, kTop)), -12007);
    EXPECT_TRUE(Logged("The error code for verifying the transaction body in memory is:-2007"));

    // An unparsable body and a foreign version.
    auto broken = Msg(Tx(kNow), kTop);
    broken->mutable_txmsginfo()->set_tx("\xff\xff");
    EXPECT_EQ(Admit(broken), -2);
    auto old = Msg(Tx(kNow), kTop);
    old->set_version("1_0.1_p");
    EXPECT_EQ(Admit(old), -1);
}

// ---- The whole road into the pool ----

TEST_F(Admission, AdmittedTransactionWaitsInThePoolWithTwentyEntries)
{
    QualifiedPeers(25);
    const CTransaction tx = Tx(kNow);
    const auto msg = Msg(tx, kTop);
    const std::string received = msg->SerializeAsString();
    CTransaction out;
    ASSERT_EQ(DoHandleTx(msg, out), 0) << LogText();
    EXPECT_EQ(msg->SerializeAsString(), received);  // the message stays as it came
    EXPECT_TRUE(Seeking(kTop));

    const auto pool = MagicSingleton<CtransactionCache>::GetInstance()->get_cache();
    ASSERT_EQ(pool.size(), 1u);
    ASSERT_EQ(pool.begin()->first, kTop + 1);
    ASSERT_EQ(pool.begin()->second.size(), 1u);
    const CTransaction pooled = pool.begin()->second.front().get_transaction();
    EXPECT_EQ(pooled.SerializeAsString(), out.SerializeAsString());
    ASSERT_EQ(pooled.verifysign_size(), global::ca::kFlowSignNodeCount);
    EXPECT_EQ(GetBase58Addr(pooled.verifysign(0).pub()), Self().GetBase58());
    EXPECT_EQ(ca_algorithm::VerifySign(pooled.verifysign(0), pooled.hash()), 0);
    EXPECT_EQ(pooled.hash(), tx.hash());

    // The same transaction a second time conflicts with the pooled one,
    // and is refused before its checks run again.
    EXPECT_EQ(Admit(msg), -6);
    EXPECT_TRUE(Logged("transaction " + tx.hash() + " spends an output or changes a contract a pending one does"));
    EXPECT_FALSE(Logged("add to CtransactionCache fail"));
    EXPECT_EQ(MagicSingleton<CtransactionCache>::GetInstance()->get_cache().begin()->second.size(), 1u);
}

// Amounts outside 0 .. the largest amount and sums that would wrap are
// refused at admission by the check that catches them (stateless codes
// less 11000, store codes less 12000), and so is a padded transaction;
// the largest legal sum is admitted.
TEST_F(Admission, AmountsOutOfRangeAndPaddedTransactionsAreRefused)
{
    using ca_algorithm::kMaxAmount;
    QualifiedPeers(25);
    const std::string self = Self().GetBase58();
    const std::string payee = Key(3).GetBase58();
    // Self's transfer with its kind, data and outputs replaced, signed anew.
    const auto made = [&](uint32_t txType, const std::string& data, const std::vector<std::pair<std::string, int64_t>>& outs,
                          const std::string& funds) {
        CTransaction tx = Tx(kNow);
        tx.set_txtype(txType);
        tx.set_data(data);
        tx.mutable_utxo()->mutable_vin(0)->mutable_prevout(0)->set_hash(funds);
        tx.mutable_utxo()->clear_vout();
        for (const auto& [addr, value] : outs)
        {
            CTxOutput* out = tx.mutable_utxo()->add_vout();
            out->set_addr(addr);
            out->set_value(value);
        }
        CTxOutput* burn = tx.mutable_utxo()->add_vout();
        burn->set_addr(global::ca::kVirtualBurnGasAddr);
        uint64_t gas = 0;
        CalculateGas(tx, gas);
        burn->set_value(static_cast<int64_t>(gas));
        blockfix::Resign(tx, Self(), {});
        tx.clear_verifysign();
        tx.set_identity(self);
        return tx;
    };
    const auto transfer = [&](const std::vector<std::pair<std::string, int64_t>>& outs) {
        return made(global::ca::kTxTypeTx, "", outs, selfFunds_);
    };
    const int64_t kInt64Max = std::numeric_limits<int64_t>::max();
    // 18 outputs of the largest amount and a change that brings their sum,
    // modulo 2^64, back to the input less the gas.
    std::vector<std::pair<std::string, int64_t>> wrapping(18, {payee, kMaxAmount});
    wrapping.emplace_back(self, 0);
    const uint64_t gas = [&] {
        uint64_t g = 0;
        CalculateGas(transfer(wrapping), g);
        return g;
    }();
    wrapping.back().second = static_cast<int64_t>(kFunds + (~uint64_t{0} - 18 * static_cast<uint64_t>(kMaxAmount) + 1) - gas);
    const std::string invest = R"({"TxInfo":{"BonusAddr":")" + Key(5).GetBase58() + R"(","InvestType":"Normal","InvestAmount":)";
    const std::string stake = R"({"TxInfo":{"StakeAmount":100000000000,"StakeType":"Net"}})";
    const std::string disinvest =
        R"({"TxInfo":{"BonusAddr":")" + Key(5).GetBase58() + R"(","DisinvestUtxo":")" + selfFunds_ + R"("}})";
    const struct {
        const char* name;
        CTransaction tx;
        int code;
    } cases[] = {
        {"2^63-1 twice and a change", transfer({{payee, kInt64Max}, {payee, kInt64Max}, {self, 1000}}), -11059},
        {"legal outputs whose sum wraps", transfer(wrapping), -12004},
        {"InvestAmount -5", made(4, invest + "-5}}", {{global::ca::kVirtualInvestAddr, -5}, {self, 1}}, selfFunds_),
         -11026},
        {"InvestAmount 2^64-5",
         made(4, invest + "18446744073709551611}}", {{global::ca::kVirtualInvestAddr, -5}, {self, 1}}, selfFunds_),
         -11026},
        {"InvestAmount above the largest amount",
         made(4, invest + std::to_string(kMaxAmount + 1) + "}}",
              {{global::ca::kVirtualInvestAddr, kMaxAmount + 1}, {self, 1}}, selfFunds_),
         -11026},
        {"negative stake change",
         made(2, stake, {{global::ca::kVirtualStakeAddr, 100000000000}, {self, -1}}, selfFunds_), -11048},
        {"negative disinvest", made(5, disinvest, {{self, -1}, {self, 1}}, selfFunds_), -11059},
        {"negative bonus", made(99, R"({"TxInfo":{"BonusAddrList":3,"BonusAmount":-1}})", {{payee, 1}, {self, 1}}, selfFunds_),
         -11026},
    };
    for (const auto& c : cases) EXPECT_EQ(Admit(Msg(c.tx, kTop)), c.code) << c.name;

    // A record with the number of `hash` and another wire type: the
    // transaction no longer matches its hash.
    CTransaction padded;
    ASSERT_TRUE(padded.ParseFromString(Tx(kNow).SerializeAsString() + std::string("\x28\x01", 2)));
    EXPECT_EQ(Admit(Msg(padded, kTop)), -11005);

    // The largest legal sum goes into the pool.
    std::string largest;
    {
        DBReadWriter db;
        largest = blockfix::Fund(db, self, static_cast<uint64_t>(kMaxAmount), 50);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    CTransaction edge = made(global::ca::kTxTypeTx, "", {{payee, 0}, {self, 0}}, largest);
    edge.mutable_utxo()->mutable_vout(0)->set_value(kMaxAmount - edge.utxo().vout(2).value());
    blockfix::Resign(edge, Self(), {});
    edge.clear_verifysign();
    EXPECT_EQ(Admit(Msg(edge, kTop)), 0) << LogText();
}

TEST_F(Admission, FlowSignerChoiceParksOrRefuses)
{
    // No peer to flow-sign on an idle chain: the choice fails with -1.
    EXPECT_EQ(Admit(Msg(Tx(kNow), kTop)), -101);
    EXPECT_TRUE(Logged("UpdateTxMsg failed"));

    // A busy chain: a reference block (ten below the top) whose candidates
    // are all this node; the consensus list holds too few qualified nodes
    // at this height.
    const std::vector<const Account*> signers = {&Key(100), &Key(101), &Self(), &Self(), &Self(), &Self(), &Self()};
    TopBlock(kNow - kSecond);
    const CBlock reference = blockfix::MakeBlock(kTop - 10, "prev", kNow - 30 * kSecond, {}, signers);
    {
        DBReadWriter db;
        blockfix::StoreBlock(db, reference);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    Node lone(Key(400).GetBase58());
    lone.height = kTop;
    SetConsensusNodeListForTest([lone] { return std::vector<Node>{lone}; });
    const CTransaction tx = Tx(kNow, Key(2));
    auto msg = Msg(tx, kTop);
    *msg->mutable_vrfinfo() = ChoiceRecord(tx, reference.hash());
    EXPECT_EQ(Admit(msg), 0);
    EXPECT_EQ(Parked(), (std::map<uint64_t, size_t>{{kTop, 1}}));
    EXPECT_TRUE(Logged("TTT NodelistHeight discontent"));
    EXPECT_TRUE(MagicSingleton<CtransactionCache>::GetInstance()->get_cache().empty());
}

TEST_F(Admission, PackagerChoiceIsCheckedOnABusyChain)
{
    TopBlock(kNow - kSecond);
    const CTransaction tx = Tx(kNow, Key(2));

    // The reference block is not stored yet: parked.
    auto waiting = Msg(tx, kTop);
    *waiting->mutable_vrfinfo() = ChoiceRecord(tx, getsha256hash("not stored"));
    EXPECT_EQ(Admit(waiting), 0);
    EXPECT_TRUE(Logged("TTT block not found, repeat commit tx"));
    EXPECT_EQ(Parked(), (std::map<uint64_t, size_t>{{kTop, 1}}));

    // A record without its reference: refused with -2 - 10.
    auto bare = Msg(tx, kTop);
    setVrf(*bare->mutable_vrfinfo(), "proof", Key(5).GetPubStr(), "{}");
    EXPECT_EQ(Admit(bare), -12);
    EXPECT_TRUE(Logged("TTT I am not a transaction issuing node"));

    // A record naming a stored block that is not the reference block of
    // the top the transaction was built on (here the top block itself):
    // refused with -9 - 10, never parked.
    std::vector<std::string> hashes;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(kTop, hashes), DB_SUCCESS);
    auto elsewhere = Msg(tx, kTop);
    *elsewhere->mutable_vrfinfo() = ChoiceRecord(tx, hashes.back());
    EXPECT_EQ(Admit(elsewhere), -19);
    EXPECT_EQ(Parked(), (std::map<uint64_t, size_t>{{kTop, 1}}));
}

// A deploy's or call's contract runs only once every other check passed,
// the packager choice and the flow signers included, under one of the
// node's run slots, one per requesting peer; a multi-signature request
// that is no multi-signature transfer never reaches its store check.
TEST_F(Admission, AContractRunsLastUnderTheRequestingPeersSlot)
{
    QualifiedPeers(25);
    ContractRunSlots& slots = *MagicSingleton<ContractRunSlots>::GetInstance();
    const auto msg = Msg(CallTx(kNow), kTop);
    // The call's own run refuses it: a call's code (-700 - n) less 12000.
    const auto refusedByItsRun = [](int code) { return code < -12700 && code > -12800; };
    // Connection keys (port << 32 | address) of two remote addresses.
    constexpr uint64_t kConnectionOf7 = (uint64_t{41516} << 32) | 7;
    constexpr uint64_t kConnectionOf8 = (uint64_t{41516} << 32) | 8;
    CTransaction out;
    {
        const ContractRunSlots::Slot held = slots.TryTake("ip 7");
        ASSERT_TRUE(held);
        const uint64_t given = slots.Given();
        EXPECT_EQ(DoHandleTx(msg, out, kConnectionOf7), -8);
        EXPECT_TRUE(Logged("no contract run slot"));
        EXPECT_EQ(slots.Given(), given);
        EXPECT_EQ(out.verifysign_size(), global::ca::kFlowSignNodeCount);  // every other step was passed
        EXPECT_PRED1(refusedByItsRun, DoHandleTx(msg, out, kConnectionOf8)) << LogText();
        EXPECT_EQ(slots.Given(), given + 1);
    }
    EXPECT_EQ(slots.Held(), 0u);

    const uint64_t given = slots.Given();
    MultiSignTxReq relayed;
    relayed.set_version(global::kVersion);
    relayed.set_txraw(CallTx(kNow).SerializeAsString());
    msg_data local;
    local.fd = -1;
    EXPECT_EQ(HandleMultiSignTxReq(std::make_shared<MultiSignTxReq>(relayed), local), -2);

    // A busy chain: the packager choice refuses the call before any run.
    TopBlock(kNow - kSecond);
    const CTransaction busy = CallTx(kNow, Key(2));
    auto bare = Msg(busy, kTop);
    setVrf(*bare->mutable_vrfinfo(), "proof", Key(5).GetPubStr(), "{}");
    EXPECT_EQ(Admit(bare), -12);
    EXPECT_EQ(slots.Given(), given);
}

// A parked call that comes back to admission runs under its sender's slot,
// as its first offer did: a sender holding its slot gets no second run.
TEST_F(Admission, AParkedCallIsRetriedUnderItsSendersSlot)
{
    QualifiedPeers(25);
    ContractRunSlots& slots = *MagicSingleton<ContractRunSlots>::GetInstance();
    const auto msg = Msg(CallTx(kNow), kTop);
    constexpr uint64_t kConnectionOf7 = (uint64_t{41516} << 32) | 7;
    constexpr uint64_t kConnectionOf8 = (uint64_t{41516} << 32) | 8;
    {
        const ContractRunSlots::Slot held = slots.TryTake("ip 7");
        ASSERT_TRUE(held);
        const uint64_t given = slots.Given();
        RetryParkedTx(*msg, kConnectionOf7);
        EXPECT_TRUE(Logged("(peer \"ip 7\")")) << LogText();
        EXPECT_EQ(slots.Given(), given);
        // Not lost: it waits parked under the same connection for the slot.
        EXPECT_EQ(Parked(), (std::map<uint64_t, size_t>{{kTop, 1}}));
        EXPECT_GT(MagicSingleton<FailedTransactionCache>::GetInstance()->bytes(kConnectionOf7), 0u);
        RetryParkedTx(*msg, kConnectionOf8);
        EXPECT_EQ(slots.Given(), given + 1);
    }
    EXPECT_EQ(slots.Held(), 0u);
}

// A contract call whose run this node cannot finish in its time is
// neither refused nor pooled: it is parked and comes back to admission.
TEST_F(Admission, CallWhoseRunCannotBeFinishedIsParkedNotRefused)
{
    QualifiedPeers(25);
    std::string deployHash;
    {
        // A contract of this node that counts to 300000 and stops.
        DBReadWriter db;
        deployHash = blockfix::DeployRaw(db, Self().GetBase58(),
                                         AsmHex("PUSH 300000 @l PUSH 1 SWAP1 SUB DUP1 :l JUMPI STOP"), "admission");
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    CTransaction call;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    ASSERT_EQ(TxHelper::CreateEvmCallContractTransaction(Self().GetBase58(), Self().GetBase58(), deployHash, "00",
                                                         evm_utils::generateEvmAddr(Self().GetPubStr()), kTop + 1,
                                                         call, type, vrf, 0, 0),
              0);
    Evmone::SetRunTimeLimitForTest(std::chrono::milliseconds(1));
    Evmone::StallRunsForTest(true);
    EXPECT_EQ(Admit(Msg(call, kTop)), 0);
    Evmone::StallRunsForTest(false);
    Evmone::SetRunTimeLimitForTest(std::chrono::milliseconds(0));
    EXPECT_EQ(Parked(), (std::map<uint64_t, size_t>{{kTop, 1}}));
    EXPECT_TRUE(MagicSingleton<CtransactionCache>::GetInstance()->get_cache().empty());
    EXPECT_FALSE(Logged("Verify fail"));
    // With the time to finish it, the same call is admitted.
    EXPECT_EQ(Admit(Msg(call, kTop)), 0) << LogText();
    EXPECT_EQ(MagicSingleton<CtransactionCache>::GetInstance()->get_cache().size(), 1u);
}

TEST_F(Admission, FullParkingRefusesWithItsOwnCode)
{
    MagicSingleton<FailedTransactionCache>::GetInstance()->SetLimitsForTest(1, 10);
    EXPECT_EQ(Admit(Msg(Tx(kNow - kSecond), kTop + 1)), 0);
    EXPECT_EQ(Admit(Msg(Tx(kNow - 2 * kSecond), kTop + 1)), -7);
    EXPECT_TRUE(Logged("parking full"));
}

TEST(AdmissionClock, TenSecondsEitherWayIsOutOfTime)
{
    ca_clock::SetForTest([] { return kNow; });
    CTransaction tx;
    struct Case {
        uint64_t time;
        int expected;
    };
    for (const Case& c : std::vector<Case>{{kNow - 10 * kSecond, -1},
                                           {kNow - 9 * kSecond, 0},
                                           {kNow + 9 * kSecond, 0},
                                           {kNow + 10 * kSecond, -1}})
    {
        tx.set_time(c.time);
        EXPECT_EQ(VerifyTxTimeOut(tx), c.expected) << c.time;
    }
    ca_clock::SetForTest({});

    tx.set_type("tx");
    EXPECT_EQ(GetTransactionType(tx), -1);
}

// ---- Packager qualification ----

class PackagerQualification : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto accounts = MagicSingleton<AccountManager>::GetInstance();
        accounts->AddAccount(Self());
        ASSERT_EQ(accounts->SetDefaultAccount(Self().GetBase58()), 0);
    }
    void TearDown() override
    {
        Close();
        MagicSingleton<AccountManager>::DesInstance();
    }
    void Close()
    {
        store_.reset();
        log_.reset();
        dir_.reset();
        MagicSingleton<BounsAddrCache>::DesInstance();
    }
    // A fresh store where this node has a node stake of `stake` and
    // `invested` invested in it (0: none).
    void Chain(int64_t stake, int64_t invested)
    {
        Close();
        dir_ = std::make_unique<ScratchDir>();
        log_ = std::make_unique<rulestest::CapturedLog>();
        store_ = std::make_unique<rulestest::ScratchStore>();
        DBReadWriter db;
        const std::string self = Self().GetBase58();
        if (stake > 0)
        {
            const std::string hash = Stored(db, global::ca::kTxTypeStake, global::ca::kVirtualStakeAddr, stake,
                                            R"({"TxInfo":{"StakeAmount":)" + std::to_string(stake) +
                                                R"(,"StakeType":"Net"}})");
            ASSERT_EQ(db.SetStakeAddresses(self), DB_SUCCESS);
            ASSERT_EQ(db.SetStakeAddressUtxo(self, hash), DB_SUCCESS);
        }
        if (invested > 0)
        {
            const std::string investor = "investor";
            const std::string hash = Stored(db, global::ca::kTxTypeInvest, global::ca::kVirtualInvestAddr, invested,
                                            R"({"TxInfo":{"BonusAddr":")" + self + R"(","InvestAmount":)" +
                                                std::to_string(invested) + R"(,"InvestType":"Normal"}})");
            ASSERT_EQ(db.SetBonusAddr(self), DB_SUCCESS);
            ASSERT_EQ(db.SetInvestAddrByBonusAddr(self, investor), DB_SUCCESS);
            ASSERT_EQ(db.SetBonusAddrByInvestAddr(investor, self), DB_SUCCESS);
            ASSERT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr(self, investor, hash), DB_SUCCESS);
        }
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    static std::string Stored(DBReadWriter& db, global::ca::TxType type, const std::string& pseudo, int64_t value,
                              const std::string& data)
    {
        CTransaction tx;
        tx.set_time(kNow - 3600 * kSecond);
        tx.set_txtype(type);
        tx.set_data(data);
        auto* out = tx.mutable_utxo()->add_vout();
        out->set_addr(pseudo);
        out->set_value(value);
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        EXPECT_EQ(db.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
        return tx.hash();
    }
    // A transaction of the kind spent by key 2; `firstSigner` set: that key
    // signed it first.
    static CTransaction Kind(global::ca::TxType type, const Account* firstSigner = nullptr)
    {
        CTransaction tx;
        tx.set_txtype(type);
        tx.mutable_utxo()->add_vin()->mutable_vinsign()->set_pub(Key(2).GetPubStr());
        if (firstSigner) tx.add_verifysign()->set_pub(firstSigner->GetPubStr());
        return tx;
    }

    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    std::unique_ptr<rulestest::ScratchStore> store_;
};

TEST_F(PackagerQualification, NodeStakeAndInvestmentRules)
{
    constexpr int64_t kAtThreshold = 99999999999, kStake = 100000000000;
    constexpr int64_t kShort = 999999999999, kInvest = 1000000000000;
    struct Case {
        const char* what;
        int64_t stake, invested;
        CTransaction tx;
        int expected;
    };
    const std::vector<Case> cases = {
        {"transfer, stake at the threshold", kAtThreshold, kInvest, Kind(global::ca::kTxTypeTx), -6},
        {"stake, stake at the threshold", kAtThreshold, kInvest, Kind(global::ca::kTxTypeStake), 0},
        {"invest, stake at the threshold", kAtThreshold, kInvest, Kind(global::ca::kTxTypeInvest), 0},
        {"stake, no stake at all", 0, 0, Kind(global::ca::kTxTypeStake), 0},
        {"unstake, no stake", 0, 0, Kind(global::ca::kTxTypeUnstake), -3},
        {"unstake, stake at the threshold", kAtThreshold, 0, Kind(global::ca::kTxTypeUnstake), -4},
        {"unstake, staked node", kStake, 0, Kind(global::ca::kTxTypeUnstake), 0},
        {"transfer, no stake", 0, kInvest, Kind(global::ca::kTxTypeTx), -5},
        {"transfer, investment short", kStake, kShort, Kind(global::ca::kTxTypeTx), -99 - 4000},
        {"transfer, first signed elsewhere", kStake, kShort, Kind(global::ca::kTxTypeTx, &Key(7)), 0},
        {"transfer, qualified", kStake, kInvest, Kind(global::ca::kTxTypeTx, &Self()), 0},
        {"disinvest, investment short", kStake, kShort, Kind(global::ca::kTxTypeDisinvest), -99 - 4000},
        {"disinvest, first signed elsewhere", 0, 0, Kind(global::ca::kTxTypeDisinvest, &Key(7)), 0},
    };
    for (const Case& c : cases)
    {
        Chain(c.stake, c.invested);
        EXPECT_EQ(VerifyPackagerQualification(c.tx), c.expected) << c.what;
    }
}

TEST_F(Admission, TransferRefusedByAnUnderStakedPackager)
{
    // Admission's offset on the packager rule: the node stake is exactly
    // 99,999,999,999 once the fixture's stake is replaced.
    DBReadWriter db;
    std::vector<std::string> stakes;
    ASSERT_EQ(db.GetStakeAddressUtxo(Self().GetBase58(), stakes), DB_SUCCESS);
    for (const std::string& hash : stakes) ASSERT_EQ(db.RemoveStakeAddressUtxo(Self().GetBase58(), hash), DB_SUCCESS);
    CTransaction stake;
    stake.set_time(kNow - 3600 * kSecond);
    stake.set_txtype(global::ca::kTxTypeStake);
    stake.set_data(R"({"TxInfo":{"StakeAmount":99999999999,"StakeType":"Net"}})");
    auto* out = stake.mutable_utxo()->add_vout();
    out->set_addr(global::ca::kVirtualStakeAddr);
    out->set_value(99999999999);
    stake.set_hash(ca_algorithm::CalcTransactionHash(stake));
    ASSERT_EQ(db.SetTransactionByHash(stake.hash(), stake.SerializeAsString()), DB_SUCCESS);
    ASSERT_EQ(db.SetStakeAddressUtxo(Self().GetBase58(), stake.hash()), DB_SUCCESS);
    ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    EXPECT_EQ(Admit(Msg(Tx(kNow), kTop)), -10006);
    EXPECT_TRUE(Logged("stake amount less than kMinStakeAmt"));
}

// ---- The issuer's hand-over ----

TEST_F(Admission, HandOverGoesOnlyToAConnectedPackager)
{
    const CTransaction tx = Tx(kNow, Key(2));
    const auto msg = Msg(tx, kTop);
    // Unknown id, then a record without connection: nothing sent, nothing
    // admitted here.
    EXPECT_EQ(DropshippingTx(msg, tx), -12000);
    Node offline(Self().GetBase58());
    MagicSingleton<PeerNode>::GetInstance()->add_or_update(offline);
    EXPECT_EQ(DropshippingTx(msg, tx), -12000);
    EXPECT_TRUE(global::queue_write.IsEmpty());
    EXPECT_FALSE(Seeking(kTop));
    EXPECT_TRUE(MagicSingleton<CtransactionCache>::GetInstance()->get_cache().empty());

    // A connected packager gets the message on its connection.
    MagicSingleton<PeerNode>::DesInstance();
    Node online(Self().GetBase58());
    online.fd = 77;
    online.public_ip = 0x0100000A;
    online.public_port = 41516;
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(online));
    MagicSingleton<BufferCrol>::GetInstance()->add_buffer(online.public_ip, online.public_port, online.fd);
    EXPECT_EQ(DropshippingTx(msg, tx), 0);
    EXPECT_FALSE(MagicSingleton<BufferCrol>::GetInstance()
                     ->get_write_buffer_queue(net_data::pack_port_and_ip(online.public_port, online.public_ip))
                     .empty());
}

}  // namespace
}  // namespace admissionfix
