// Contract transactions from end to end: built by the node's own account,
// checked by running them again against the store, applied to and removed
// from a real chain store on the test genesis.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/iterator.h>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/clock.h"
#include "ca/contract/executor.h"
#include "ca/contract/records.h"
#include "ca/flow/tx_conflicts.h"
#include "ca/rules/contract_runs.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "net/net_block_broadcast.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "evm/interpreter.h"
#include "tests/ca/blocks/block_helper_probe.h"
#include "tests/ca/blocks/pool_fixture.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/contract/contract_chain.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/time_units.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"

namespace {

using nlohmann::json;
using catest::Bin;
using catest::Word;

constexpr uint64_t kFunds = 1000000000000ULL;

using catest::kCount;
using catest::kFail;
using catest::kInc;
using catest::kSpin;
const char* kForward = "58843b36";       // Payer.forward(address,uint256)
const char* kKillThenCall = "4044cff0";  // Killer.killThenCall(address,address)

// Creation code that returns `runtime` (hex, under 256 bytes) as the code.
std::string Creation(const std::string& runtime)
{
    char size[3];
    std::snprintf(size, sizeof size, "%02zx", runtime.size() / 2);
    return "60" + std::string(size) + "80600b600039" + "6000f3" + runtime;
}

class ContractTx : public ::testing::Test {
protected:
    static constexpr uint64_t kT0 = global::ca::kGenesisTime + 5 * 86400ULL * kSecond + 12 * 3600ULL * kSecond;
    void SetUp() override
    {
        dir_ = std::make_unique<ScratchDir>();
        log_ = std::make_unique<rulestest::CapturedLog>();
        Open("a");
        ASSERT_TRUE(genesis_.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));
        top_ = genesis_;
        auto accounts = MagicSingleton<AccountManager>::GetInstance();
        ASSERT_EQ(accounts->AddAccount(me_), 0);
        ASSERT_EQ(accounts->SetDefaultAccount(me_.GetBase58()), 0);
        // Well past the newest block: the chain is idle and this node
        // packages its own transactions.
        ca_clock::SetForTest([] { return kT0 + 3600 * kSecond; });
        mint_ = Mint({{Me(), kFunds}});
        Extend({mint_});
    }
    void TearDown() override
    {
        ca_clock::SetForTest({});
        DBDestory();
        MagicSingleton<AccountManager>::DesInstance();
        MagicSingleton<BlockHelper>::DesInstance();
        MagicSingleton<BounsAddrCache>::DesInstance();
        log_.reset();
        dir_.reset();
    }

    // Opens (creating on first use) the store of node `name` in its own
    // working directory, where it stays: the engine names its files
    // relative to it. One store is open at a time.
    void Open(const std::string& name)
    {
        DBDestory();
        std::filesystem::create_directories(dir_->path() / name);
        std::filesystem::current_path(dir_->path() / name);
        ASSERT_TRUE(rulestest::OpenNodeStore());
    }

    std::string Me() const { return me_.GetBase58(); }
    std::string MeEvm() const { return evm_utils::generateEvmAddr(me_.GetPubStr()); }

    CTransaction Mint(const std::vector<std::pair<std::string, int64_t>>& outs)
    {
        CTransaction tx;
        tx.set_time(kT0);
        tx.set_n(serial_++);
        tx.set_type(global::ca::kGenesisTransactionType);
        tx.set_txtype(static_cast<uint32_t>(global::ca::kTxTypeGenesis));
        for (const auto& [addr, value] : outs)
        {
            CTxOutput* out = tx.mutable_utxo()->add_vout();
            out->set_addr(addr);
            out->set_value(value);
        }
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }
    CBlock Next(const std::vector<CTransaction>& txs)
    {
        return blockfix::MakeBlock(top_.height() + 1, top_.hash(), kT0 + serial_++, txs, {&blockfix::Key(100)});
    }
    static int Save(const CBlock& block)
    {
        DBReadWriter writer;
        const int ret = ca_algorithm::SaveBlock(writer, block, global::ca::SaveType::Broadcast,
                                                global::ca::BlockObtainMean::Normal);
        if (ret == 0)
        {
            EXPECT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        }
        return ret;
    }
    static int Delete(const std::string& hash)
    {
        DBReadWriter writer;
        const int ret = ca_algorithm::DeleteBlock(writer, hash);
        if (ret == 0)
        {
            EXPECT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        }
        return ret;
    }
    // The flow signers of genuine blocks, and this node, which packages
    // others' calls, stand as qualified nodes in the open store.
    void QualifyFlowSigners() const
    {
        DBReadWriter db;
        uint32_t serial = 900;
        std::vector<const Account*> signers = blockfix::FlowSigners();
        signers.push_back(&me_);
        for (const Account* signer : signers)
            blockfix::Qualify(db, signer->GetBase58(), kT0 - 2 * 86400ULL * kSecond, ++serial);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    // The block over its one transaction made genuine: the transaction
    // flow-signed by its packager and the qualified flow signers, the block
    // signed by the packager and 14 of them.
    CBlock Genuine(const CBlock& block, CTransaction tx, const std::vector<const Account*>& others = {}) const
    {
        const Account* packager = tx.identity() == Me() ? &me_ : nullptr;
        for (const Account* other : others)
        {
            if (other->GetBase58() == tx.identity()) packager = other;
        }
        EXPECT_NE(packager, nullptr);
        if (packager == nullptr) return block;
        tx.clear_verifysign();
        std::vector<const Account*> flow{packager};
        for (const Account* f : blockfix::FlowSigners()) flow.push_back(f);
        for (const Account* signer : flow)
        {
            CSign* sign = tx.add_verifysign();
            sign->set_pub(signer->GetPubStr());
            signer->Sign(tx.hash(), *sign->mutable_sign());
        }
        std::vector<const Account*> signers{packager};
        const std::vector<const Account*> more = blockfix::FlowSigners();
        signers.insert(signers.end(), more.begin(), more.begin() + 14);
        return blockfix::MakeBlock(block.height(), block.prevhash(), block.time(), {tx}, signers);
    }
    static int PoolSave(const CBlock& block)
    {
        BlockHelper& pool = *MagicSingleton<BlockHelper>::GetInstance();
        return pool.SaveBlock(block, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::Normal);
    }
    CBlock Extend(const std::vector<CTransaction>& txs)
    {
        CBlock block = Next(txs);
        EXPECT_EQ(Save(block), 0);
        top_ = block;
        return block;
    }

    CTransaction BuildDeploy(const std::string& code, const json& info = json::object())
    {
        CTransaction tx;
        TxHelper::vrfAgentType type;
        Vrf vrf;
        EXPECT_EQ(TxHelper::CreateEvmDeployContractTransaction(Me(), MeEvm(), code, top_.height() + 1, info, tx, type,
                                                               vrf),
                  0);
        EXPECT_EQ(type, TxHelper::vrfAgentType_defalut);
        return tx;
    }
    int BuildCall(const CTransaction& deploy, const std::string& input, CTransaction& tx, uint64_t tip = 0,
                  uint64_t transfer = 0)
    {
        TxHelper::vrfAgentType type;
        Vrf vrf;
        return TxHelper::CreateEvmCallContractTransaction(Me(), Me(), deploy.hash(), input, MeEvm(),
                                                          top_.height() + 1, tx, type, vrf, tip, transfer);
    }
    CTransaction BuildCall(const CTransaction& deploy, const std::string& input)
    {
        CTransaction tx;
        EXPECT_EQ(BuildCall(deploy, input, tx), 0);
        return tx;
    }
    // A call by another of the node's accounts.
    CTransaction BuildCallBy(const Account& caller, const CTransaction& deploy, const std::string& input)
    {
        CTransaction tx;
        TxHelper::vrfAgentType type;
        Vrf vrf;
        EXPECT_EQ(TxHelper::CreateEvmCallContractTransaction(caller.GetBase58(), Me(), deploy.hash(), input,
                                                             evm_utils::generateEvmAddr(caller.GetPubStr()),
                                                             top_.height() + 1, tx, type, vrf, 0, 0),
                  0);
        return tx;
    }
    // Deploys the contract in a block of its own.
    CTransaction Deployed(const std::string& name)
    {
        CTransaction tx = BuildDeploy(Bin(name));
        Extend({tx});
        return tx;
    }
    std::string ContractOf(const CTransaction& deploy) const
    {
        return evm_utils::generateContractAddr(Me() + deploy.hash());
    }
    catest::Addr EvmOf(const CTransaction& deploy) const
    {
        return catest::AddrOfEvm(evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr(Me() + deploy.hash())));
    }
    // What the contract's view function answers now.
    std::string Read(const CTransaction& deploy, const std::string& input)
    {
        ZavHost host;
        std::string output;
        int64_t gas = 0;
        EXPECT_EQ(Evmone::CallContract(Me(), MeEvm(), Me(), deploy.hash(), input, output, host, gas, 0), 0);
        return output;
    }
    int Check(const CTransaction& tx) const { return ca_algorithm::VerifyTransactionTx(tx, top_.height() + 1); }

    static json TxInfo(const CTransaction& tx) { return json::parse(tx.data()).at("TxInfo"); }
    static void SetTxInfo(CTransaction& tx, const json& info) { tx.set_data(TxHelper::TxInfoData(info)); }
    // The stored records under a key prefix.
    static std::map<std::string, std::string> Records(const std::string& prefix)
    {
        std::map<std::string, std::string> records;
        std::unique_ptr<rocksdb::Iterator> it(
            MagicSingleton<RocksDB>::GetInstance()->GetDB()->NewIterator(rocksdb::ReadOptions()));
        for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
            records[it->key().ToString()] = it->value().ToString();
        return records;
    }
    static std::string Latest(const std::string& contract)
    {
        DBReader reader;
        std::string hash;
        return reader.GetLatestUtxoByContractAddr(contract, hash) == DB_SUCCESS ? hash : "<none>";
    }
    static std::string DeployRecord(const std::string& contract)
    {
        DBReader reader;
        std::string hash;
        return reader.GetContractDeployUtxoByContractAddr(contract, hash) == DB_SUCCESS ? hash : "<none>";
    }

    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    Account me_{kBase58Ver_Normal};
    CBlock genesis_, top_;
    CTransaction mint_;
    uint32_t serial_ = 1;
};

// A counter deployed and then called, each in a later block: every
// transaction built on one node passes both checks on another node that
// holds the same chain, and both stores end with the same counter.
TEST_F(ContractTx, CounterDeployedAndCalledPassesTheChecksOfASecondNode)
{
    Open("b");
    ASSERT_EQ(Save(top_), 0);

    auto relay = [&](const CTransaction& tx) {
        Open("b");
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
        EXPECT_EQ(Check(tx), 0);
        const CBlock block = Next({tx});
        EXPECT_EQ(Save(block), 0);
        Open("a");
        EXPECT_EQ(Save(block), 0);
        top_ = block;
    };

    Open("a");
    const CTransaction deploy = BuildDeploy(Bin("Counter"));
    relay(deploy);
    Open("a");
    const CTransaction call = BuildCall(deploy, kInc);
    EXPECT_EQ(TxInfo(call).at("log").size(), 1u);
    relay(call);

    for (const char* node : {"a", "b"})
    {
        Open(node);
        EXPECT_EQ(Read(deploy, kCount), Word(2)) << node;
        EXPECT_EQ(Latest(ContractOf(deploy)), call.hash()) << node;
    }
}

TEST_F(ContractTx, DeployTxInfoKeysAreInByteOrder)
{
    const CTransaction deploy = BuildDeploy(Bin("Counter"), json());
    const std::string data = deploy.data();
    std::vector<std::string> keys;
    const json doc = json::parse(data);  // items() refers into it: it must outlive the loop
    for (const auto& [key, value] : doc.at("TxInfo").items()) keys.push_back(key);
    // nlohmann's object keeps its keys sorted, so check the text itself.
    size_t last = 0;
    for (const char* key : {"Code", "Info", "Output", "OwnerEvmAddr", "PrevHash", "Storage", "Version",
                                   "VmType", "selfdestructs"})
    {
        const size_t at = data.find("\"" + std::string(key) + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    const json info = TxInfo(deploy);
    EXPECT_TRUE(info.at("Info").is_null());
    EXPECT_EQ(info.at("Version"), 0);
    EXPECT_EQ(info.at("VmType"), 0);
    EXPECT_FALSE(info.contains("log"));
    EXPECT_EQ(deploy.txtype(), 7u);
    EXPECT_EQ(deploy.identity(), Me());
    EXPECT_EQ(deploy.hash(), ca_algorithm::CalcTransactionHash(deploy));

    const CTransaction counter = Deployed("Counter");
    CTransaction call;
    ASSERT_EQ(BuildCall(counter, kInc, call), 0);
    const json callInfo = TxInfo(call);
    EXPECT_EQ(callInfo.at("contractTip"), 0);
    EXPECT_EQ(callInfo.at("contractTransfer"), 0);
    EXPECT_EQ(callInfo.at("Output"), Word(2));
}

// A failed run is its code - 10 and leaves the transaction as it was; a run
// that never ends included, which the gas ceiling ends.
TEST_F(ContractTx, FailedRunLeavesTheTransactionUntouched)
{
    const CTransaction counter = Deployed("Counter");
    CTransaction untouched;
    untouched.set_data("as the caller left it");
    for (const auto& [input, code] : std::vector<std::pair<std::string, int>>{{kFail, -14}, {kSpin, -14}})
    {
        CTransaction tx = untouched;
        EXPECT_EQ(BuildCall(counter, input, tx), code) << input;
        EXPECT_EQ(tx.SerializeAsString(), untouched.SerializeAsString()) << input;
    }
    CTransaction tx = untouched;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    EXPECT_EQ(TxHelper::CreateEvmDeployContractTransaction(Me(), MeEvm(), "not hex", 2, json(), tx, type, vrf),
              Evmone::kBadCode - 10);
    EXPECT_EQ(tx.SerializeAsString(), untouched.SerializeAsString());
}

// Each forged part of a call that the run does not imply is refused.
TEST_F(ContractTx, ReExecutionRefusesWhatTheRunDoesNotImply)
{
    const CTransaction counter = Deployed("Counter");
    const CTransaction call = BuildCall(counter, kInc);
    ASSERT_EQ(Check(call), 0);

    auto withInfo = [&](auto change) {
        CTransaction tx = call;
        json info = TxInfo(tx);
        change(info);
        SetTxInfo(tx, info);
        return tx;
    };
    auto withUtxo = [&](auto change) {
        CTransaction tx = call;
        change(*tx.mutable_utxo());
        return tx;
    };
    // The sender signs its changed input again.
    auto withInput = [&](auto change) {
        return withUtxo([&](CTxUtxo& u) {
            CTxInput* vin = u.mutable_vin(0);
            change(*vin);
            vin->clear_vinsign();
            std::string signature;
            ASSERT_TRUE(me_.Sign(getsha256hash(vin->SerializeAsString()), signature));
            vin->mutable_vinsign()->set_sign(signature);
            vin->mutable_vinsign()->set_pub(me_.GetPubStr());
        });
    };
    // Same-length changes: the transaction gas, and so the outputs, stay.
    auto flip = [](const std::string& hex) { return (hex[0] == '0' ? "1" : "0") + hex.substr(1); };
    const Account stranger(kBase58Ver_Normal);
    const std::vector<std::pair<const char*, std::pair<CTransaction, int>>> cases = {
        {"log data", {withInfo([&](json& i) { i["log"][0]["data"] = flip(i["log"][0]["data"]); }), -29}},
        {"storage", {withInfo([&](json& i) {
             for (auto& [key, value] : i["Storage"].items()) value = flip(value);
         }), -29}},
        {"output", {withInfo([](json& i) { i["Output"] = Word(3); }), -29}},
        // Members the run neither reads nor makes: the data is the run's to
        // the byte.
        {"version", {withInfo([](json& i) { i["Version"] = 1; }), -29}},
        {"a member of another name", {withInfo([](json& i) {
             i.erase("Version");
             i["Versiom"] = 0;
         }), -29}},
        {"VmType", {withInfo([](json& i) { i["VmType"] = 1; }), -26}},
        {"owner absent", {withInfo([](json& i) { i.erase("OwnerEvmAddr"); }), -99}},
        {"owner empty", {withInfo([](json& i) { i["OwnerEvmAddr"] = ""; }), -99}},
        {"owner 39 digits", {withInfo([](json& i) { i["OwnerEvmAddr"] = i["OwnerEvmAddr"].get<std::string>().substr(1); }), -99}},
        {"owner of another key", {withInfo([&](json& i) { i["OwnerEvmAddr"] = evm_utils::generateEvmAddr(stranger.GetPubStr()); }), -99}},
        {"deploy unknown", {withInfo([](json& i) { i["DeployHash"] = std::string(64, 'e'); }), -702}},
        {"outputs reordered", {withUtxo([](CTxUtxo& u) { u.mutable_vout()->SwapElements(1, 2); }), -3}},
        {"prevout n", {withInput([](CTxInput& vin) { vin.mutable_prevout(0)->set_n(1); }), -3}},
        {"output named twice", {withInput([](CTxInput& vin) { *vin.add_prevout() = vin.prevout(0); }), -3}},
        {"sequence", {withInput([](CTxInput& vin) { vin.set_sequence(1); }), -3}},
        {"contractAddr", {withInput([&](CTxInput& vin) { vin.set_contractaddr(Me()); }), -65}},
        {"owner signature of another key",
         {withUtxo([&](CTxUtxo& u) { u.mutable_multisign(0)->set_pub(stranger.GetPubStr()); }), -3}},
        {"no owner signature", {withUtxo([](CTxUtxo& u) { u.clear_multisign(); }), -3}},
        {"sender signature", {withUtxo([](CTxUtxo& u) { u.mutable_vin(0)->mutable_vinsign()->set_sign("x"); }), -65}},
    };
    for (const auto& [name, c] : cases) EXPECT_EQ(Check(c.first), c.second) << name;
}

// A contract paying out of its own outputs spends them unsigned; only a
// live contract may.
TEST_F(ContractTx, ContractInputMustNameALiveContract)
{
    const CTransaction payer = Deployed("Payer");
    const std::string contract = ContractOf(payer);
    Extend({Mint({{contract, 1000}})});
    const catest::Addr to = catest::MakeAddr(0x44);
    const CTransaction call = BuildCall(payer, std::string(kForward) + Word(to) + Word(300));
    ASSERT_EQ(call.utxo().vin_size(), 2);
    ASSERT_EQ(call.utxo().vin(0).contractaddr(), contract);
    ASSERT_EQ(Check(call), 0);

    // Once the contract is gone its outputs cannot be spent unsigned.
    {
        DBReadWriter writer;
        ASSERT_EQ(writer.RemoveContractDeployUtxoByContractAddr(contract), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    EXPECT_EQ(Check(call), -3);
}

// Two nodes receive the same two sibling blocks, a caller's call and a
// block built beside it, in opposite orders. A payment to the caller or to
// the contract the call makes pay touches nothing the call's run saw (its
// balances are the outputs it spends): both nodes keep both blocks and end
// with the same contract storage. A write of a contract the call only reads
// conflicts with it as two writes do (they share the contract's key, and
// each names the latest record it found), and so does destroying a
// contract whose code the call only looks at: the two settle by the block
// order, the call (timed first) staying on both nodes whichever block came
// first, and the other lost after it.
TEST_F(ContractTx, SiblingBlocksGiveACallTheSameVerdictInEitherOrder)
{
    const Account caller(kBase58Ver_Normal);
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(caller), 0);
    std::vector<CBlock> base{top_};
    base.push_back(Extend({Mint({{caller.GetBase58(), static_cast<int64_t>(kFunds)}})}));
    const CTransaction counter = BuildDeploy(Bin("Counter"));
    base.push_back(Extend({counter}));
    const CTransaction payer = BuildDeploy(Bin("Payer"));
    base.push_back(Extend({payer}));
    base.push_back(Extend({Mint({{ContractOf(payer), 1000}})}));
    // Runtimes by hand: one that destroys itself (CALLER SELFDESTRUCT), one
    // that only reads its code size (PUSH20 it EXTCODESIZE POP STOP), each
    // behind creation code that returns it.
    const auto creation = Creation;
    const CTransaction doomed = BuildDeploy(creation("33ff"));
    base.push_back(Extend({doomed}));
    const CTransaction looker = BuildDeploy(creation("73" + EvmOf(doomed).evm + "3b5000"));
    base.push_back(Extend({looker}));
    const CBlock fork = top_;

    struct Row {
        const char* name;
        std::function<CTransaction()> call, sibling;
        bool bothKept;
    };
    const catest::Addr to = catest::MakeAddr(0x44);
    const std::vector<Row> rows = {
        {"pays 1 unit to the caller", [&] { return BuildCallBy(caller, counter, kInc); },
         [&] { return Mint({{caller.GetBase58(), 1}}); }, true},
        {"pays 1 unit to the contract the call makes pay",
         [&] { return BuildCallBy(caller, payer, std::string(kForward) + Word(to) + Word(300)); },
         [&] { return Mint({{ContractOf(payer), 1}}); }, true},
        {"writes the contract the call only reads", [&] { return BuildCallBy(caller, counter, kCount); },
         [&] { return BuildCall(counter, kInc); }, false},
        {"destroys a contract the call only looks at", [&] { return BuildCallBy(caller, looker, "00"); },
         [&] { return BuildCall(doomed, "00"); }, false},
    };
    int round = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        ++round;
        for (const std::string& node : {b, a})
        {
            Open(node);
            for (const CBlock& block : base) ASSERT_EQ(Save(block), 0);
        }
        top_ = fork;
        const CTransaction call = row.call(), sibling = row.sibling();
        ASSERT_EQ(Check(call), 0);
        EXPECT_EQ(Checker::CheckConflict(call, sibling), !row.bothKept);
        CBlock callBlock = Next({call}), siblingBlock = Next({sibling});

        if (!row.bothKept)
        {
            // Conflicting siblings settle through the block pool, by the
            // order: the call, earlier, stays on both nodes, whichever came
            // first, and the sibling is lost after it.
            callBlock = Genuine(callBlock, call, {&caller});
            siblingBlock = Genuine(siblingBlock, sibling, {&caller});
            std::map<std::string, std::vector<int>> saved;
            std::map<std::string, std::map<std::string, std::string>> kept;
            for (const auto& [node, order] : std::vector<std::pair<std::string, std::vector<const CBlock*>>>{
                     {a, {&callBlock, &siblingBlock}}, {b, {&siblingBlock, &callBlock}}})
            {
                Open(node);
                QualifyFlowSigners();
                MagicSingleton<BlockHelper>::DesInstance();
                for (const CBlock* block : order) saved[node].push_back(PoolSave(*block));
                std::string raw;
                EXPECT_EQ(DBReader().GetBlockByBlockHash(callBlock.hash(), raw), DB_SUCCESS) << node;
                EXPECT_EQ(DBReader().GetBlockByBlockHash(siblingBlock.hash(), raw), DB_NOT_FOUND) << node;
                kept[node] = pooltest::DumpStore();
            }
            EXPECT_EQ(saved[a], (std::vector<int>{0, -3}));
            EXPECT_EQ(saved[b], (std::vector<int>{0, 0}));
            EXPECT_TRUE(kept[a] == kept[b]) << "the nodes' stores differ";
            continue;
        }

        std::map<std::string, std::vector<int>> verdicts;
        std::map<std::string, std::map<std::string, std::string>> records;
        for (const auto& [node, order] : std::vector<std::pair<std::string, std::vector<const CBlock*>>>{
                 {a, {&callBlock, &siblingBlock}}, {b, {&siblingBlock, &callBlock}}})
        {
            Open(node);
            ASSERT_EQ(Save(*order[0]), 0);
            verdicts[node].push_back(0);
            verdicts[node].push_back(Save(*order[1]));
            records[node] = Records("contractmpt_");
            records[node]["latest counter"] = Latest(ContractOf(counter));
            records[node]["latest payer"] = Latest(ContractOf(payer));
        }
        EXPECT_EQ(verdicts[a], (std::vector<int>{0, 0}));
        EXPECT_EQ(verdicts[b], (std::vector<int>{0, 0}));
        EXPECT_EQ(records[a], records[b]);
    }
}

// A run that found no contract at an address fails, by its store check as
// by saving, once a deploy filled it, and lands again once that deploy is
// rolled back. The look holds no deploy back by itself: in sibling blocks
// the two settle by their conflict keys, whichever came first, and a look
// at a lower height leaves a later deploy free, so nobody can block a
// deploy for good by looking at its address first.
TEST_F(ContractTx, ALookAtAnEmptyAddressFailsOnceADeployFillsItAndHoldsNoLaterDeployBack)
{
    // PUSH1 0 CALLDATALOAD EXTCODESIZE POP STOP, behind creation code.
    const CTransaction looker = BuildDeploy(Creation("6000353b5000"));
    std::vector<CBlock> base{top_};
    base.push_back(Extend({looker}));
    const Account other(kBase58Ver_Normal);
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(other), 0);
    base.push_back(Extend({Mint({{other.GetBase58(), static_cast<int64_t>(kFunds)}})}));
    const CBlock parent = top_;
    const CTransaction deploy = BuildDeploy(Bin("Counter"));
    const CTransaction call = BuildCallBy(other, looker, Word(EvmOf(deploy)));
    EXPECT_EQ(TxInfo(call).at("PrevHash").at(ContractOf(deploy)), "");
    EXPECT_TRUE(Checker::CheckConflict(call, deploy));
    const CBlock callBlock = Next({call}), deployBlock = Next({deploy});

    Open("deploy_first");
    for (const CBlock& block : base) ASSERT_EQ(Save(block), 0);
    top_ = parent;
    ASSERT_EQ(Save(deployBlock), 0);
    EXPECT_EQ(Check(call), -29);
    EXPECT_EQ(Save(callBlock), -64);
    ASSERT_EQ(Delete(deployBlock.hash()), 0);
    EXPECT_EQ(Check(call), 0);
    EXPECT_EQ(Save(callBlock), 0);
    EXPECT_EQ(DeployRecord(ContractOf(deploy)), "<none>");

    // The look one height below: the deploy lands on top of it.
    Open("lower");
    for (const CBlock& block : base) ASSERT_EQ(Save(block), 0);
    top_ = parent;
    ASSERT_EQ(Save(callBlock), 0);
    top_ = callBlock;
    EXPECT_EQ(Check(deploy), 0);
    Extend({deploy});
    EXPECT_EQ(DeployRecord(ContractOf(deploy)), deploy.hash());
    EXPECT_EQ(Check(BuildCall(deploy, kInc)), 0);
}

// A precompile and an address the run itself created can never hold a
// deployed contract, so a run that looks at them names neither; an empty
// address it looks at is named with "".
TEST_F(ContractTx, ARunNamesOnlyEmptyAddressesADeployCouldFill)
{
    // CREATE2 of empty code (salt 0), then EXTCODESIZE of the address the
    // input names and of precompile 1.
    const CTransaction looker = BuildDeploy(Creation("6000600060006000f550" "6000353b50" "60013b50" "00"));
    Extend({looker});
    const evmc::address self = evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr(Me() + looker.hash()));
    const catest::Addr created = catest::AddrOfEvm(zavevm::create2_address(self, evmc::bytes32{}, nullptr, 0));
    const std::string precompile = evm_utils::EvmAddrToBase58(evmc::address{1});
    struct Case {
        const char* name;
        catest::Addr looked;
        bool named;
    };
    for (const Case& c : {Case{"created by the run", created, false}, Case{"empty", catest::MakeAddr(0x44), true}})
    {
        SCOPED_TRACE(c.name);
        const CTransaction call = BuildCall(looker, Word(c.looked));
        const json prev = TxInfo(call).at("PrevHash");
        EXPECT_FALSE(prev.contains(precompile));
        EXPECT_EQ(prev.contains(c.looked.base58), c.named);
        if (c.named) EXPECT_EQ(prev.at(c.looked.base58), "");
        EXPECT_EQ(Check(call), 0);
    }
}

// A run spends only the outputs of contracts whose balance it read: a call
// that also names another contract's output, given back whole, is refused.
TEST_F(ContractTx, ACallSpendsOnlyTheContractOutputsItsRunUsed)
{
    const CTransaction counter = Deployed("Counter");
    const CTransaction payer = Deployed("Payer");
    const std::string contract = ContractOf(payer);
    const CTransaction fund = Mint({{contract, 1000}});
    Extend({fund});
    CTransaction call = BuildCall(counter, kInc);
    ASSERT_EQ(Check(call), 0);
    CTxUtxo* utxo = call.mutable_utxo();
    utxo->add_owner(contract);
    CTxInput* vin = utxo->add_vin();
    vin->add_prevout()->set_hash(fund.hash());
    vin->set_sequence(1);
    vin->set_contractaddr(contract);
    CTxOutput* back = utxo->add_vout();
    *back = utxo->vout(utxo->vout_size() - 2);
    *utxo->mutable_vout(utxo->vout_size() - 2) = utxo->vout(utxo->vout_size() - 3);
    utxo->mutable_vout(utxo->vout_size() - 3)->set_addr(contract);
    utxo->mutable_vout(utxo->vout_size() - 3)->set_value(1000);
    EXPECT_EQ(Check(call), -3);
    std::filesystem::current_path(dir_->path());  // where the log is
    EXPECT_NE(log_->Text().find("which its run did not use"), std::string::npos);
}

// A call that pays a contract leaves one transaction's outputs with both
// the contract and the sender; the sender's next call, paid from both,
// names that transaction twice, once per holder, and lands.
TEST_F(ContractTx, DepositThenWithdrawByOneSenderBothLand)
{
    const CTransaction payer = Deployed("Payer");
    const std::string contract = ContractOf(payer);
    const catest::Addr to = catest::MakeAddr(0x44);
    CTransaction deposit;
    ASSERT_EQ(BuildCall(payer, std::string(kForward) + Word(to) + Word(200), deposit, 0, 500), 0);
    ASSERT_EQ(Check(deposit), 0);
    Extend({deposit});

    const CTransaction withdraw = BuildCall(payer, std::string(kForward) + Word(to) + Word(100));
    std::set<std::string> holders;
    for (const CTxInput& vin : withdraw.utxo().vin())
        for (const CTxPrevOutput& prevout : vin.prevout())
            if (prevout.hash() == deposit.hash()) holders.insert(vin.contractaddr().empty() ? Me() : vin.contractaddr());
    ASSERT_EQ(holders, (std::set<std::string>{Me(), contract}));
    EXPECT_EQ(Check(withdraw), 0);
    Extend({withdraw});
    EXPECT_EQ(Latest(contract), withdraw.hash());
}

// Two callers' calls built on one state of a contract, each changing it:
// each passes its checks alone, but they conflict as two spends of one
// output do, and the block check refuses a block holding both, which no
// node could save. In two blocks, the second built on the first, both land.
TEST_F(ContractTx, TwoCallsChangingOneContractLandInTwoBlocksNeverInOne)
{
    const Account other(kBase58Ver_Normal);
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(other), 0);
    Extend({Mint({{other.GetBase58(), static_cast<int64_t>(kFunds)}})});
    const CTransaction deploy = Deployed("Counter");
    const std::string contract = ContractOf(deploy);

    const CTransaction mine = BuildCall(deploy, std::string(catest::kSetExtra) + Word(5));
    const CTransaction theirs = BuildCallBy(other, deploy, std::string(catest::kSetExtra) + Word(7));
    ASSERT_EQ(TxInfo(mine).at("PrevHash").at(contract), deploy.hash());
    EXPECT_EQ(Check(mine), 0);
    EXPECT_EQ(Check(theirs), 0);
    EXPECT_TRUE(Checker::CheckConflict(mine, theirs));

    const CBlock both = Next({mine, theirs});
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(both), -9);
    EXPECT_EQ(Save(both), -64);  // what the check keeps out

    Extend({mine});
    EXPECT_NE(Check(theirs), 0);  // it ran against a state that moved on
    const CTransaction again = BuildCallBy(other, deploy, std::string(catest::kSetExtra) + Word(7));
    EXPECT_EQ(Check(again), 0);
    Extend({again});
    EXPECT_EQ(Latest(contract), again.hash());
}

// A contract runs after every cheaper stage of the store check, and a
// block's store checks, runs included, start only once the block's own
// checks, its signatures among them, have passed.
TEST_F(ContractTx, TheRunComesAfterEveryCheaperStage)
{
    const CTransaction deploy = Deployed("Counter");
    CTransaction call = BuildCall(deploy, kInc);
    std::vector<const Account*> flow;
    {
        DBReadWriter db;
        for (int i = 0; i < global::ca::kFlowSignNodeCount - 1; ++i)
        {
            flow.push_back(&blockfix::Key(700 + i));
            blockfix::Qualify(db, flow.back()->GetBase58(), kT0, 700 + i);
        }
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    ContractRunSlots& slots = *MagicSingleton<ContractRunSlots>::GetInstance();

    CTransaction unqualified = call;
    unqualified.add_verifysign()->set_pub(me_.GetPubStr());
    for (int i = 0; i < global::ca::kFlowSignNodeCount - 1; ++i)
        unqualified.add_verifysign()->set_pub(blockfix::Key(800 + i).GetPubStr());
    uint64_t given = slots.Given();
    EXPECT_EQ(Check(unqualified), -37);
    EXPECT_EQ(slots.Given(), given);

    // As admission leaves it: this node's flow signature, then 19 signers.
    std::string signature;
    ASSERT_TRUE(me_.Sign(call.hash(), signature));
    CSign* own = call.add_verifysign();
    own->set_pub(me_.GetPubStr());
    own->set_sign(signature);
    for (const Account* signer : flow) call.add_verifysign()->set_pub(signer->GetPubStr());
    CBlock block = Next({call});
    // Signatures enough that checking them outlasts the transaction's own
    // check, the last one forged.
    std::vector<const Account*> signers;
    for (int i = 0; i < 300; ++i) signers.push_back(&blockfix::Key(900 + i));
    CBlock forged = blockfix::MakeBlock(block.height(), block.prevhash(), block.time(), {call}, signers);
    forged.mutable_sign(299)->set_sign(std::string(64, 'x'));
    EXPECT_EQ(ca_algorithm::VerifyBlock(forged), -10005);
    EXPECT_EQ(slots.Given(), given);
    EXPECT_EQ(ca_algorithm::VerifyBlock(block), 0);
    EXPECT_EQ(slots.Given(), given + 1);
    EXPECT_EQ(slots.Held(), 0u);
}

// A run's trie nodes count the stored runs that wrote them and go with the
// last of them: a store holds what applying its blocks gives, whatever was
// applied and removed before.
TEST_F(ContractTx, RecordsAndNodesComeWithTheBlockAndGoWithIt)
{
    const CTransaction deploy = BuildDeploy(Bin("Counter"));
    const std::string contract = ContractOf(deploy);
    const CBlock deployBlock = Extend({deploy});
    EXPECT_EQ(DeployRecord(contract), deploy.hash());
    EXPECT_EQ(Latest(contract), deploy.hash());
    {
        DBReader reader;
        std::vector<std::string> deployers, deploys;
        EXPECT_EQ(reader.GetAllDeployerAddr(deployers), DB_SUCCESS);
        EXPECT_EQ(deployers, std::vector<std::string>{Me()});
        EXPECT_EQ(reader.GetDeployUtxoByDeployerAddr(Me(), deploys), DB_SUCCESS);
        EXPECT_EQ(deploys, std::vector<std::string>{deploy.hash()});
    }
    const auto nodesAfterDeploy = Records("contractmpt_");
    ASSERT_FALSE(nodesAfterDeploy.empty());
    for (const auto& [key, value] : nodesAfterDeploy)
        EXPECT_NE(key.find(contract + "_"), std::string::npos) << key;

    // Two calls built on the same state: the second one's run found a
    // latest transaction that is no longer the latest.
    const CTransaction first = BuildCall(deploy, kInc), second = BuildCall(deploy, kInc);
    const CBlock callBlock = Extend({first});
    EXPECT_EQ(Latest(contract), first.hash());
    EXPECT_EQ(Read(deploy, kCount), Word(2));
    EXPECT_EQ(Save(Next({second})), -64);
    CTransaction unknown = second;
    json info = TxInfo(unknown);
    info["PrevHash"] = {{catest::MakeAddr(0x55).base58, deploy.hash()}};
    SetTxInfo(unknown, info);
    EXPECT_EQ(Save(Next({unknown})), -63);
    const auto nodesAfterCall = Records("contractmpt_");

    EXPECT_NE(nodesAfterCall, nodesAfterDeploy);

    // Removal puts the records back and takes the nodes only the call wrote.
    ASSERT_EQ(Delete(callBlock.hash()), 0);
    top_ = deployBlock;
    EXPECT_EQ(Latest(contract), deploy.hash());
    EXPECT_EQ(Read(deploy, kCount), Word(1));
    EXPECT_EQ(Records("contractmpt_"), nodesAfterDeploy);
    ASSERT_EQ(Delete(deployBlock.hash()), 0);
    EXPECT_EQ(DeployRecord(contract), "<none>");
    EXPECT_EQ(Latest(contract), "<none>");
    DBReader reader;
    std::vector<std::string> deployers;
    reader.GetAllDeployerAddr(deployers);
    EXPECT_TRUE(deployers.empty());
    EXPECT_TRUE(Records("contractmpt_").empty());
    EXPECT_TRUE(Records("contractmptuses_").empty());
}

// A call whose block goes takes with it every later stored block whose
// run read what it wrote, also one built on another branch: the counter
// then is what the calls still stored give.
TEST_F(ContractTx, RollingBackACallTakesTheRunsBuiltOnItsState)
{
    const Account other(kBase58Ver_Normal);
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(other), 0);
    const CTransaction deploy = Deployed("Counter");
    const std::string contract = ContractOf(deploy);
    const CBlock parent = top_;
    const CBlock first = Extend({BuildCall(deploy, kInc)});
    top_ = parent;
    const CBlock beside = Extend({Mint({{other.GetBase58(), static_cast<int64_t>(kFunds)}})});
    const CTransaction later = BuildCallBy(other, deploy, kInc);
    ASSERT_EQ(TxInfo(later).at("PrevHash").at(contract), first.txs(0).hash());
    const CBlock laterBlock = Extend({later});
    ASSERT_EQ(Read(deploy, kCount), Word(3));

    ASSERT_EQ(ca_algorithm::RollBackByHash(first.hash()), 0);
    DBReader reader;
    std::string raw;
    EXPECT_EQ(reader.GetBlockByBlockHash(laterBlock.hash(), raw), DB_NOT_FOUND);
    EXPECT_EQ(reader.GetBlockByBlockHash(beside.hash(), raw), DB_SUCCESS);
    EXPECT_EQ(Latest(contract), deploy.hash());
    EXPECT_EQ(Read(deploy, kCount), Word(1));
    // Built again on what is stored, the call lands and counts once more.
    top_ = beside;
    Extend({BuildCallBy(other, deploy, kInc)});
    EXPECT_EQ(Read(deploy, kCount), Word(2));
}

// A block that came late at a lower height and spends what a block built
// on the one rolled back made goes with them, though the walk meets it
// before what it depends on; a sibling that depends on nothing removed
// stays.
TEST_F(ContractTx, RollingBackTakesALateBlockBelowThatDependsOnIt)
{
    const Account holder(kBase58Ver_Normal);
    const CBlock parent = top_;
    const CBlock start = Extend({Mint({{Me(), 1}})});
    const CTransaction made = Mint({{holder.GetBase58(), static_cast<int64_t>(kFunds)}});
    const CBlock built = Extend({made});
    top_ = parent;
    const CBlock late = Extend({blockfix::Transfer(holder, made.hash(), kFunds, Me(), 1, kT0, {})});
    top_ = parent;
    const CBlock beside = Extend({Mint({{Me(), 2}})});

    ASSERT_EQ(ca_algorithm::RollBackByHash(start.hash()), 0);
    DBReader reader;
    std::string raw;
    for (const CBlock* gone : {&start, &built, &late})
        EXPECT_EQ(reader.GetBlockByBlockHash(gone->hash(), raw), DB_NOT_FOUND) << gone->height();
    EXPECT_EQ(reader.GetBlockByBlockHash(beside.hash(), raw), DB_SUCCESS);
}

// Blocks that came late at a height below the one rolled back go with it
// when they spend what it made or ran on what its call wrote; blocks there
// that depend on nothing removed stay, and the counter is what the calls
// still stored give.
TEST_F(ContractTx, RollingBackTakesLateBlocksBelowIt)
{
    const Account holder(kBase58Ver_Normal), other(kBase58Ver_Normal);
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(other), 0);
    Extend({Mint({{other.GetBase58(), static_cast<int64_t>(kFunds)}})});
    const CTransaction deploy = Deployed("Counter");
    const std::string contract = ContractOf(deploy);
    const CBlock grand = top_;
    const CBlock parent = Extend({Mint({{Me(), 3}})});
    const CTransaction made = Mint({{holder.GetBase58(), static_cast<int64_t>(kFunds)}});
    const CTransaction call = BuildCall(deploy, kInc);
    const CBlock start = Extend({made, call});
    top_ = grand;
    const CBlock spender = Extend({blockfix::Transfer(holder, made.hash(), kFunds, Me(), 1, kT0, {})});
    top_ = grand;
    const CTransaction ranOn = BuildCallBy(other, deploy, kInc);
    ASSERT_EQ(TxInfo(ranOn).at("PrevHash").at(contract), call.hash());
    const CBlock runner = Extend({ranOn});
    top_ = grand;
    const CBlock beside = Extend({Mint({{Me(), 2}})});
    ASSERT_EQ(Read(deploy, kCount), Word(3));

    ASSERT_EQ(ca_algorithm::RollBackByHash(start.hash()), 0);
    DBReader reader;
    std::string raw;
    for (const CBlock* gone : {&start, &spender, &runner})
        EXPECT_EQ(reader.GetBlockByBlockHash(gone->hash(), raw), DB_NOT_FOUND) << gone->hash();
    for (const CBlock* kept : {&parent, &beside})
        EXPECT_EQ(reader.GetBlockByBlockHash(kept->hash(), raw), DB_SUCCESS) << kept->hash();
    EXPECT_EQ(Latest(contract), deploy.hash());
    EXPECT_EQ(Read(deploy, kCount), Word(1));
    uint64_t top = 0;
    ASSERT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
    EXPECT_EQ(top, parent.height());
}

// What a rollback hands back, put back in the reverse of the order it went,
// leaves the store as it was: also the late blocks below the one removed,
// which need the higher block they spend from and run on stored first. A
// block put back keeps its VRF proof as a stored block, out of reach of
// other blocks' proofs.
TEST_F(ContractTx, BlocksARollbackRemovedGoBackWhole)
{
    const Account holder(kBase58Ver_Normal), other(kBase58Ver_Normal);
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(other), 0);
    Extend({Mint({{other.GetBase58(), static_cast<int64_t>(kFunds)}})});
    const CTransaction deploy = Deployed("Counter");
    const CBlock grand = top_;
    Extend({Mint({{Me(), 3}})});
    const CTransaction made = Mint({{holder.GetBase58(), static_cast<int64_t>(kFunds)}});
    const CBlock start = Extend({made, BuildCall(deploy, kInc)});
    const CBlock above = Extend({Mint({{Me(), 4}})});
    top_ = grand;
    const CBlock spender = Extend({blockfix::Transfer(holder, made.hash(), kFunds, Me(), 1, kT0, {})});
    top_ = grand;
    const CBlock runner = Extend({BuildCallBy(other, deploy, kInc)});
    const auto before = Records("");
    const std::string packager = "packager of start";
    net_com::remember_block_vrf(start.hash(), Vrf{}, packager, start.height());
    net_com::release_block_relay(start.hash());

    std::vector<CBlock> removed;
    ASSERT_EQ(ca_algorithm::RollBackByHash(start.hash(), removed), 0);
    for (const CBlock& block : removed) net_com::block_rolled_back(block.hash());
    std::set<std::string> gone;
    for (const CBlock& block : removed) gone.insert(block.hash());
    EXPECT_EQ(gone, (std::set<std::string>{start.hash(), above.hash(), spender.hash(), runner.hash()}));
    ASSERT_NE(Records(""), before);

    BlockHelperProbe::PutBack(removed);
    EXPECT_EQ(Records(""), before);
    // Proofs of its packager's blocks not stored take only their share.
    for (int i = 0; i < 20; ++i)
        net_com::remember_block_vrf("not stored " + std::to_string(i), Vrf{}, packager, start.height());
    EXPECT_TRUE(net_com::knows_block_vrf(start.hash()));
}

// A storage root the process remembers is given only while the store still
// holds the transaction naming it, as a fresh process would answer.
TEST_F(ContractTx, ARememberedStorageRootNeedsItsTransactionStored)
{
    const CTransaction counter = Deployed("Counter");
    const CTransaction inc = BuildCall(counter, kInc);
    Extend({inc});
    std::string root, again;
    ASSERT_EQ(zavcontract::ReadStorageRoot(ContractOf(counter), root), 0);
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(zavcontract::ReadStorageRoot(ContractOf(counter), again), 0);
    EXPECT_EQ(again, root);
    {
        DBReadWriter writer;
        ASSERT_EQ(writer.DeleteTransactionByHash(inc.hash()), DB_SUCCESS);
        ASSERT_EQ(writer.DeleteBlockHashByTransactionHash(inc.hash()), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    EXPECT_EQ(zavcontract::ReadStorageRoot(ContractOf(counter), again), zavcontract::kStoreError);
}

// A contract's latest record goes back only while it names the transaction
// removed: removing an earlier call alone leaves a later call's record.
TEST_F(ContractTx, RemovingACallLeavesALaterCallsRecord)
{
    const Account other(kBase58Ver_Normal);
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(other), 0);
    Extend({Mint({{other.GetBase58(), static_cast<int64_t>(kFunds)}})});
    const CTransaction deploy = Deployed("Counter");
    const std::string contract = ContractOf(deploy);
    const CBlock firstBlock = Extend({BuildCall(deploy, kInc)});
    const CTransaction second = BuildCallBy(other, deploy, kInc);
    Extend({second});
    ASSERT_EQ(Delete(firstBlock.hash()), 0);
    EXPECT_EQ(Latest(contract), second.hash());
    EXPECT_EQ(Read(deploy, kCount), Word(3));
}

// Each deploy's constructor runs in an account of its own, which every
// checking node works out alike: what one constructor is given under its
// address (msg.sender elsewhere) no later one can use.
TEST_F(ContractTx, EachConstructorRunsInAnAccountOfItsOwn)
{
    // ADDRESS PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN: the code deployed is
    // the constructor's own address.
    const std::string code = "3060005260206000f3";
    const CTransaction one = BuildDeploy(code);
    Extend({one});
    const CTransaction two = BuildDeploy(code);
    EXPECT_EQ(Check(two), 0);
    const std::string a = TxInfo(one).at("Output"), b = TxInfo(two).at("Output");
    EXPECT_NE(a, b);
    for (const std::string& own : {a, b})
        EXPECT_NE(own, evmc::hex(evmc::bytes32{}).substr(0, 24) + evmc::hex(Evmone::DeployPlaceholderAddress()));
}

TEST_F(ContractTx, SelfDestructEndsTheContractUntilItsBlockGoes)
{
    const CTransaction payer = Deployed("Payer");
    const CTransaction killer = Deployed("Killer");
    const CTransaction kill =
        BuildCall(killer, std::string(kKillThenCall) + Word(EvmOf(payer)) + Word(catest::MakeAddr(0x66)));
    EXPECT_EQ(TxInfo(kill).at("selfdestructs"), (json{{ContractOf(payer), payer.hash()}}));
    ASSERT_EQ(Check(kill), 0);
    const CBlock block = Extend({kill});
    EXPECT_EQ(DeployRecord(ContractOf(payer)), "<none>");
    ASSERT_EQ(Delete(block.hash()), 0);
    EXPECT_EQ(DeployRecord(ContractOf(payer)), payer.hash());
}

// Contract data without one of its result members cannot be applied or
// removed.
TEST_F(ContractTx, MissingResultMembersFailApplyAndRemove)
{
    const CTransaction counter = Deployed("Counter");
    const CTransaction call = BuildCall(counter, kInc);
    for (const char* member : {"PrevHash", "selfdestructs", "Storage"})
    {
        for (const CTransaction& good : {BuildDeploy(Bin("Counter")), call})
        {
            CTransaction tx = good;
            json info = TxInfo(tx);
            info.erase(member);
            SetTxInfo(tx, info);
            EXPECT_EQ(Save(Next({tx})), -67) << member << " " << tx.txtype();

            // Removing a stored block whose record lost the member.
            const CBlock block = Next({good});
            ASSERT_EQ(Save(block), 0);
            CBlock broken = block;
            *broken.mutable_txs(0) = tx;
            {
                DBReadWriter writer;
                ASSERT_EQ(writer.SetBlockByBlockHash(block.hash(), broken.SerializeAsString()), DB_SUCCESS);
                ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
            }
            EXPECT_EQ(Delete(block.hash()), -58) << member << " " << tx.txtype();
            {
                DBReadWriter writer;
                ASSERT_EQ(writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
                ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
            }
            ASSERT_EQ(Delete(block.hash()), 0);
        }
    }
}

}  // namespace
