// Applying blocks to a real store on the test genesis, removing them again
// and the rollbacks, compared record by record.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <rocksdb/iterator.h>

#include "ca/rules/chain_rules.h"
#include "ca/rules/amount.h"
#include "ca/blocks/block_http_callback.h"
#include "net/net_block_broadcast.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/ca/blocks/block_helper_probe.h"
#include "tests/ca/blocks/http_sink.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/time_units.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "utils/text/string_util.h"
#include "utils/clock/time_util.h"

namespace {

using Store = std::map<std::string, std::string>;

// One signer and the outputs it spends. The key is only borrowed, so the account must outlive the
// call.
struct In {
    const Account* key;
    std::vector<std::pair<std::string, uint32_t>> outpoints;
};
// The value is signed so that a test can build a negative output, which applying has to refuse.
struct Out {
    std::string addr;
    int64_t value;
};

// Signs the hash of the bytes, not the bytes themselves, and stores the public key beside the
// signature.
void SignWith(const Account& key, const std::string& bytes, CSign* out)
{
    std::string signature;
    key.Sign(getsha256hash(bytes), signature);
    out->set_sign(signature);
    out->set_pub(key.GetPubStr());
}

// Tests build transactions with Tx or Mint, wrap them with Block, and apply or remove them with
// Save and Delete. Extend does this for the main chain and moves top_ along; forks go through
// Block and Save so that top_ stays put. Dump before and after, compared directly or through Diff,
// shows whether the store came back to what it was.
class ChainApply : public ::testing::Test {
protected:
    // Blocks without a given time get kT0 plus a small serial number, so their times lie close
    // together and tests can look up day records with Period(kT0).
    static constexpr uint64_t kT0 = global::ca::kGenesisTime + 5 * kDay + 12 * 3600 * kSecond;
    void SetUp() override
    {
        // The scratch directory comes before the store is opened, and the log capture before
        // anything that tests later search for.
        dir_ = std::make_unique<ScratchDir>();
        log_ = std::make_unique<rulestest::CapturedLog>();
        ASSERT_TRUE(rulestest::OpenNodeStore());
        // The genesis block is decoded so that it can serve as the previous block of height 1.
        genesis_.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw));
        top_ = genesis_;
    }
    void TearDown() override
    {
        // The store is closed first and its directory dropped last. The shared objects in between
        // are destroyed because they would carry missing hashes, the callback and cached addresses
        // into the next test.
        DBDestory();
        MagicSingleton<BlockHelper>::DesInstance();
        MagicSingleton<CBlockHttpCallback>::DesInstance();
        MagicSingleton<BounsAddrCache>::DesInstance();
        log_.reset();
        dir_.reset();
    }

    // A "Tx" transaction signed by its inputs' keys.
    CTransaction Tx(uint32_t tx_type, const std::vector<In>& ins, const std::vector<Out>& outs,
                    const std::string& data = "", uint64_t time = kT0)
    {
        CTransaction tx;
        tx.set_time(time);
        // A fresh number per transaction keeps two with the same inputs and outputs apart, such as
        // the two equal mints in ChainKinds.
        tx.set_n(serial_++);
        tx.set_type(global::ca::kTransactionType);
        tx.set_consensus(global::ca::kConsensus);
        tx.set_txtype(tx_type);
        tx.set_data(data);
        for (const auto& in : ins)
        {
            tx.mutable_utxo()->add_owner(in.key->GetBase58());
            CTxInput* vin = tx.mutable_utxo()->add_vin();
            // All outpoints of one signer go into a single input with one signature.
            for (const auto& [hash, n] : in.outpoints)
            {
                auto* prevout = vin->add_prevout();
                prevout->set_hash(hash);
                prevout->set_n(n);
            }
            SignWith(*in.key, vin->SerializeAsString(), vin->mutable_vinsign());
        }
        for (const auto& out : outs)
        {
            auto* vout = tx.mutable_utxo()->add_vout();
            vout->set_addr(out.addr);
            vout->set_value(out.value);
        }
        // Calculated last, over the finished transaction; changing a field afterwards calls for a
        // new hash, as Mint does.
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }
    // Coins out of nothing, as the genesis transaction makes them.
    CTransaction Mint(const std::vector<Out>& outs, uint64_t time = kT0)
    {
        // Tx has already hashed the transaction under the ordinary type, so the hash is calculated
        // again once the type is changed.
        CTransaction tx = Tx(static_cast<uint32_t>(global::ca::kTxTypeGenesis), {}, outs, "", time);
        tx.set_type(global::ca::kGenesisTransactionType);
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }
    // The parent may be any block, not just the top: two blocks given the same parent compete at
    // the same height.
    CBlock Block(const CBlock& prev, const std::vector<CTransaction>& txs, std::vector<const Account*> signers = {},
                 uint64_t time = 0)
    {
        if (signers.empty()) signers = {&a_};
        CBlock block;
        block.set_height(prev.height() + 1);
        block.set_prevhash(prev.hash());
        // Time 0 means "choose one": the serial gives each such block a different time.
        block.set_time(time ? time : kT0 + serial_++);
        for (const auto& tx : txs) *block.add_txs() = tx;
        // The order matters: the Merkle root needs the transactions in place, the block hash needs
        // the root, and the signatures are made over that hash.
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        block.set_hash(ca_algorithm::CalcBlockHash(block));
        for (const Account* key : signers) SignWith(*key, block.hash(), block.add_sign());
        return block;
    }

    // Applies or removes in a batch of its own, committed only after a 0.
    static int Save(const CBlock& block)
    {
        // On a code other than 0 the writer goes out of scope without a commit. That is why tests
        // can expect an unchanged store after a failed save.
        DBReadWriter writer;
        const int ret = ca_algorithm::SaveBlock(writer, block, global::ca::SaveType::Broadcast,
                                                global::ca::BlockObtainMean::Normal);
        if (ret == 0) EXPECT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        return ret;
    }
    static int Delete(const std::string& hash)
    {
        DBReadWriter writer;
        // Leaves top_ alone: a later Extend would still build on the removed block, so tests that
        // go on after removing the top must not count on it.
        const int ret = ca_algorithm::DeleteBlock(writer, hash);
        if (ret == 0) EXPECT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        return ret;
    }
    // Keeps a proof for the block as for a stored block the pool released.
    static void KeepStoredProof(const CBlock& block)
    {
        // The tables are emptied first, so this proof is the only one held for its packager when
        // ProofKeptAsUnstored later adds more.
        net_com::clear_block_relay_tables();
        net_com::remember_block_vrf(block.hash(), Vrf{}, "packager", block.height());
        net_com::release_block_relay(block.hash());
    }
    // Whether the block's proof is kept as that of a block not stored: the
    // packager's further proofs push it out (a stored block's stays).
    static bool ProofKeptAsUnstored(const CBlock& block)
    {
        // Asking changes the tables: sixteen further proofs of the same packager and height are
        // added, and the answer is whether they displaced this one. Use it once per prepared
        // proof.
        for (int i = 0; i < 16; ++i)
            net_com::remember_block_vrf("other " + std::to_string(i), Vrf{}, "packager", block.height());
        return !net_com::knows_block_vrf(block.hash());
    }
    // Blocks 1 .. 25, each alone at its height; the removal of 11 (the 15th,
    // highest first) finds no sign count for its signer. The proof of 25
    // is kept as that of a stored block.
    std::vector<CBlock> ChainFailingAtHeight11()
    {
        std::vector<CBlock> chain;
        // chain[h - 1] holds height h, so chain[10] is height 11, the only block signed by c_.
        for (int h = 1; h <= 25; ++h) chain.push_back(Extend({Mint({{a_.GetBase58(), h}})}, {h == 11 ? &c_ : &a_}));
        DBReadWriter writer;
        // Removing a block lowers its signers' counts for the day. With this record gone, that
        // step fails for block 11 and for no other.
        EXPECT_EQ(writer.RemoveSignNumberByPeriod(Period(chain[10].time()), c_.GetBase58()), DB_SUCCESS);
        EXPECT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        KeepStoredProof(chain[24]);
        return chain;
    }
    // Builds on the current top, saves and makes it the top.
    CBlock Extend(const std::vector<CTransaction>& txs, std::vector<const Account*> signers = {})
    {
        // Only for blocks meant to become the new top. A failed save is reported but does not stop
        // the helper, and top_ moves all the same.
        CBlock block = Block(top_, txs, signers);
        EXPECT_EQ(Save(block), 0);
        top_ = block;
        return block;
    }

    static Store Dump()
    {
        Store store;
        // Reads the database directly, past the typed readers, so a leftover record shows up under
        // whatever key it has. Only committed data is seen.
        std::unique_ptr<rocksdb::Iterator> it(
            MagicSingleton<RocksDB>::GetInstance()->GetDB()->NewIterator(rocksdb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) store[it->key().ToString()] = it->value().ToString();
        return store;
    }
    // Keys whose values differ or that only one side holds. An address's
    // list of unspent outputs is a set: its order is not compared.
    static std::map<std::string, std::pair<std::string, std::string>> Diff(Store a, Store b)
    {
        for (Store* store : {&a, &b})
        {
            for (auto& [key, value] : *store)
            {
                if (key.rfind("addr2utxo_", 0) != 0) continue;
                // Splitting, sorting and joining makes "x_y" and "y_x" equal. A removed and
                // restored output may come back at another place in the list.
                std::vector<std::string> items;
                StringUtil::SplitString(value, "_", items);
                std::sort(items.begin(), items.end());
                value = StringUtil::concat(items, "_");
            }
        }
        std::map<std::string, std::pair<std::string, std::string>> diff;
        for (const auto& [k, v] : a)
        {
            if (!b.count(k) || b.at(k) != v) diff[k] = {v, b.count(k) ? b.at(k) : "<none>"};
        }
        for (const auto& [k, v] : b)
        {
            // Differing values were noted by the first loop, so only keys missing from the first
            // store are left to add.
            if (!a.count(k)) diff[k] = {"<none>", v};
        }
        return diff;
    }
    // What removal may leave behind: burn and investment totals lowered to
    // 0 keep their records.
    static void ExpectRestored(const Store& before, const Store& after)
    {
        for (const auto& [key, values] : Diff(before, after))
        {
            // Only these totals are excused, and only when they were absent before and are "0"
            // now. A total that stood at 5 and came back as 0 still fails.
            const bool total =
                key == "DM_" || key == "totalinvestamount_" || key.rfind("burnamount_", 0) == 0;
            EXPECT_TRUE(total && values.first == "<none>" && values.second == "0")
                << key << ": " << values.first << " -> " << values.second;
        }
    }

    // Outputs are kept by transaction hash and address, not by index. Several payments to one
    // address in one transaction share a record, such as "300_200".
    static std::string Value(const std::string& hash, const std::string& addr)
    {
        DBReader reader;
        std::string value;
        return reader.GetUtxoValueByUtxoHashs(hash, addr, value) == DB_SUCCESS ? value : "<none>";
    }
    static std::string Balance(const std::string& addr)
    {
        DBReader reader;
        int64_t balance = 0;
        return reader.GetBalanceByAddress(addr, balance) == DB_SUCCESS ? std::to_string(balance) : "<none>";
    }
    static uint64_t Top()
    {
        DBReader reader;
        uint64_t top = 0;
        EXPECT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
        return top;
    }
    static uint64_t Period(uint64_t time) { return MagicSingleton<TimeUtil>::GetInstance()->getPeriod(time); }

    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    CBlock genesis_, top_;
    // Four ordinary accounts; a_ signs blocks unless a test names other signers.
    Account a_{kBase58Ver_Normal}, b_{kBase58Ver_Normal}, c_{kBase58Ver_Normal}, d_{kBase58Ver_Normal};
    // Shared by transaction numbers and block times, so no two of them repeat within a test.
    uint32_t serial_ = 1;
};

TEST_F(ChainApply, StoredBlockMissingPreviousAndUnstoredRemovalWriteNothing)
{
    const CBlock block = Extend({Mint({{a_.GetBase58(), 1000}})});
    const Store stored = Dump();

    // A block that is already stored counts as success and is skipped, so applying it twice does
    // not pay its outputs twice.
    EXPECT_EQ(Save(block), 0);
    EXPECT_NE(log_->Text().find("block " + block.hash().substr(0, 6) + " already in cache , skip"),
              std::string::npos);

    CBlock orphan = block;
    orphan.set_prevhash(std::string(64, 'f'));
    // The hash must be calculated again, or the block would be taken for the stored one and
    // skipped before its parent is looked up.
    orphan.set_hash(ca_algorithm::CalcBlockHash(orphan));
    auto helper = MagicSingleton<BlockHelper>::GetInstance();
    EXPECT_FALSE(BlockHelperProbe::MissingPrehash(*helper));
    {
        DBReadWriter writer;
        EXPECT_EQ(ca_algorithm::SaveBlock(writer, orphan, global::ca::SaveType::SyncNormal,
                                          global::ca::BlockObtainMean::ByPreHash),
                  -2);
        EXPECT_EQ(writer.TransactionCommit(), DB_SUCCESS);  // nothing was written into it
    }
    EXPECT_TRUE(BlockHelperProbe::MissingPrehash(*helper));

    // Removing a block that is not stored is also a success that changes nothing. The dump after
    // it covers all three attempts.
    EXPECT_EQ(Delete(orphan.hash()), 0);
    EXPECT_EQ(Dump(), stored);
}

TEST_F(ChainApply, CompetingBlocksKeepTheTopUntilTheLastOfTheTopHeightGoes)
{
    const CBlock b1 = Extend({});
    const CBlock b2 = Extend({});
    // Now two blocks share height 2 and two share height 1. The other signer tells the forks from
    // the main chain.
    const CBlock fork2 = Block(b1, {}, {&b_});
    const CBlock fork1 = Block(genesis_, {}, {&b_});
    ASSERT_EQ(Save(fork2), 0);
    ASSERT_EQ(Save(fork1), 0);
    EXPECT_EQ(Top(), 2u);
    DBReader reader;
    std::vector<std::string> at2;
    ASSERT_EQ(reader.GetBlockHashsByBlockHeight(2, at2), DB_SUCCESS);
    EXPECT_EQ(at2, (std::vector<std::string>{b2.hash(), fork2.hash()}));

    // The top height depends on what is left there: with b2 gone, fork2 still holds height 2. Only
    // when fork2 goes too does the top drop to b1 at height 1.
    EXPECT_EQ(Delete(b2.hash()), 0);
    EXPECT_EQ(Top(), 2u);
    EXPECT_EQ(Delete(fork1.hash()), 0);
    EXPECT_EQ(Top(), 2u);
    EXPECT_EQ(Delete(fork2.hash()), 0);
    EXPECT_EQ(Top(), 1u);
}

TEST_F(ChainApply, SignerStatisticsOfADayComeAndGo)
{
    const Store before = Dump();
    // a_ signs both blocks and b_ only the first, so the day should show counts of 2 and 1 over 2
    // blocks.
    const CBlock first = Extend({}, {&a_, &b_});
    const CBlock second = Extend({}, {&a_});
    const uint64_t day = Period(first.time());
    DBReader reader;
    std::vector<std::string> signers;
    ASSERT_EQ(reader.GetSignAddrByPeriod(day, signers), DB_SUCCESS);
    EXPECT_EQ(signers, (std::vector<std::string>{a_.GetBase58(), b_.GetBase58()}));
    uint64_t count = 0;
    EXPECT_EQ(reader.GetSignNumberByPeriod(day, a_.GetBase58(), count), DB_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(reader.GetSignNumberByPeriod(day, b_.GetBase58(), count), DB_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(reader.GetBlockNumberByPeriod(day, count), DB_SUCCESS);
    EXPECT_EQ(count, 2u);

    // Taking back the second block lowers the count of a_ from 2 to 1 and keeps its record; the
    // record goes only with the first block.
    ASSERT_EQ(Delete(second.hash()), 0);
    EXPECT_EQ(reader.GetSignNumberByPeriod(day, a_.GetBase58(), count), DB_SUCCESS);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(Delete(first.hash()), 0);
    EXPECT_EQ(Dump(), before);  // list, counts and block count all gone
}

TEST_F(ChainApply, CoinsMoveAndComeBack)
{
    const std::string A = a_.GetBase58(), B = b_.GetBase58(), C = c_.GetBase58(), D = d_.GetBase58();
    const std::string burn = global::ca::kVirtualBurnGasAddr;
    const CTransaction mint = Mint({{A, 1000}}), mint2 = Mint({{A, 500}});
    Extend({mint, mint2});
    EXPECT_EQ(Value(mint.hash(), A), "1000");
    EXPECT_EQ(Balance(A), "1500");
    const Store minted = Dump();

    // The outpoint listed twice is spent once; B paid twice keeps both.
    const CTransaction pay = Tx(1, {{&a_, {{mint.hash(), 0}, {mint.hash(), 0}}}},
                                {{B, 300}, {B, 200}, {A, 480}, {burn, 20}});
    // A second transaction of the block paying B again reads the first's balance.
    const CTransaction again = Tx(1, {{&a_, {{mint2.hash(), 0}}}}, {{B, 100}, {D, 0}, {A, 390}, {burn, 10}});
    // The first payment splits 1000 into 300, 200, 480 and 20 burnt, the second 500 into 100, 0,
    // 390 and 10 burnt. That leaves B with 500 + 100 = 600, A with 480 + 390 = 870, and 30 burnt.
    const CBlock moved = Extend({pay, again});
    EXPECT_EQ(Value(pay.hash(), B), "300_200");
    EXPECT_EQ(Value(again.hash(), B), "100");
    EXPECT_EQ(Balance(B), "600");
    EXPECT_EQ(Balance(A), "870");
    EXPECT_EQ(Value(again.hash(), D), "0");
    EXPECT_EQ(Balance(D), "0");
    DBReader reader;
    uint64_t burnt = 0;
    EXPECT_EQ(reader.GetDM(burnt), DB_SUCCESS);
    EXPECT_EQ(burnt, 30u);
    EXPECT_EQ(reader.GetburnAmountByPeriod(Period(kT0), burnt), DB_SUCCESS);
    EXPECT_EQ(burnt, 30u);

    // B spends all it has: its balance record goes.
    const CTransaction spend = Tx(1, {{&b_, {{pay.hash(), 0}, {again.hash(), 0}}}}, {{C, 590}, {burn, 10}});
    // Spends 500 + 100 = 600 as 590 to C and 10 burnt. The joined record "300_200" is used up as a
    // whole, so it disappears together with the balance.
    const CBlock spent = Extend({spend});
    EXPECT_EQ(Balance(B), "<none>");
    EXPECT_EQ(Value(pay.hash(), B), "<none>");
    EXPECT_EQ(Balance(C), "590");

    ASSERT_EQ(Delete(spent.hash()), 0);
    EXPECT_EQ(Value(pay.hash(), B), "500");  // one sum where "300_200" stood
    EXPECT_EQ(Balance(B), "600");
    EXPECT_EQ(Balance(C), "<none>");
    // The removal has to cope with the merged "500", as the separate values are no longer in the
    // store.
    ASSERT_EQ(Delete(moved.hash()), 0);
    ExpectRestored(minted, Dump());
}

TEST_F(ChainApply, FailuresReturnTheirStepCode)
{
    const std::string A = a_.GetBase58();
    const CTransaction mint = Mint({{A, 1000}});
    Extend({mint});
    const std::string unknown = std::string(64, 'e');
    // Unusable data gives -67: text that is not JSON, no "TxInfo", a field of the wrong type, or a
    // missing field. An output that is not stored gives -69, and one larger than its owner's
    // balance gives -72.
    const std::vector<std::pair<int, CTransaction>> cases = {
        {-67, Tx(2, {{&a_, {{mint.hash(), 0}}}}, {{A, 1000}}, "not json")},
        {-67, Tx(2, {{&a_, {{mint.hash(), 0}}}}, {{A, 1000}}, R"({"Other":{}})")},
        {-67, Tx(3, {{&a_, {{mint.hash(), 0}}}}, {{A, 1000}}, R"({"TxInfo":{"UnstakeUtxo":7}})")},
        {-67, Tx(8, {{&a_, {{mint.hash(), 0}}}}, {{A, 1000}}, R"({"TxInfo":{}})")},
        {-69, Tx(1, {{&a_, {{unknown, 0}}}}, {{A, 5}})},
        {-72, Tx(1, {{&a_, {{mint.hash(), 0}}}}, {{A, 5}})},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        if (i == cases.size() - 1)
        {
            // A value larger than the balance recorded for its owner.
            DBReadWriter writer;
            // The output is worth 1000 but the balance now says 999. This case must stay last,
            // since the lowered balance would disturb the others, which spend from A too.
            ASSERT_EQ(writer.SetBalanceByAddress(A, 999), DB_SUCCESS);
            ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        }
        // Taken after the balance was changed by hand, so the comparison sees only what the failed
        // save did.
        const Store before = Dump();
        EXPECT_EQ(Save(Block(top_, {cases[i].second})), cases[i].first) << i;
        EXPECT_EQ(Dump(), before) << i;
    }
    // The -69 case asked for the missing transaction. Its hash is still on top at the end, so the
    // -72 case after it pushed none.
    EXPECT_EQ(BlockHelperProbe::TopMissingUtxo(*MagicSingleton<BlockHelper>::GetInstance()), unknown);
}

// A stake returned by an unstake, and an investment returned by a disinvest,
// with the records of every kind, applied and removed again.
class ChainKinds : public ChainApply {
protected:
    void SetUp() override
    {
        ChainApply::SetUp();
        A = a_.GetBase58(), B = b_.GetBase58(), C = c_.GetBase58(), M = multi_.GetBase58();
        // Two mints give each account two separate outputs: the first set of transactions spends
        // from mint_, the later ones from mint2_, so they do not compete for the same coins.
        mint_ = Mint({{A, 100000}, {B, 100000}, {C, 100000}});
        mint2_ = Mint({{A, 100000}, {B, 100000}, {C, 100000}});
        Extend({mint_, mint2_});
        // Taken after the mints, so that removing a test's own blocks should lead back to this
        // state.
        base_ = Dump();
    }
    CTransaction Stake(const CTransaction& from)
    {
        // The whole mint output is used: 1000 staked, 98990 back to A and 10 burnt make 100000.
        // The staked amount in the data matches the first output.
        return Tx(2, {{&a_, {{from.hash(), 0}}}}, {{stake_addr, 1000}, {A, 98990}, {burn, 10}},
                  R"({"TxInfo":{"StakeAmount":1000,"StakeType":"Net"}})");
    }
    CTransaction Invest(const CTransaction& from)
    {
        // A is the node invested in and B the investor: 500 + 99490 + 10 = 100000.
        return Tx(4, {{&b_, {{from.hash(), 0}}}}, {{invest_addr, 500}, {B, 99490}, {burn, 10}},
                  R"({"TxInfo":{"BonusAddr":")" + A + R"(","InvestAmount":500,"InvestType":"Normal"}})");
    }
    CTransaction Declare()
    {
        // The first output names the multi-signature address being declared; KindStepFailures
        // shows that an ordinary address there is refused.
        return Tx(6, {{&c_, {{mint_.hash(), 0}}}}, {{M, 10}, {C, 99980}, {burn, 10}}, R"({"TxInfo":{}})");
    }
    CTransaction Claim()
    {
        // C is paid twice on purpose, so its record holds two joined values, "50_99910". The 70 in
        // the data is what the circulation grows by.
        return Tx(99, {{&c_, {{mint2_.hash(), 0}}}}, {{B, 30}, {C, 50}, {C, 99910}, {burn, 10}},
                  R"({"TxInfo":{"BonusAmount":70}})");
    }
    CTransaction Unstake(const std::string& stake, const CTransaction& from, const std::string& change)
    {
        // The outpoint with index 1 marks the stake being returned, the other one pays. With A as
        // the change address both outputs merge into one record; another address gets its own.
        return Tx(3, {{&a_, {{stake, 1}, {from.hash(), 0}}}}, {{A, 1000}, {change, 20}, {burn, 10}},
                  R"({"TxInfo":{"UnstakeUtxo":")" + stake + R"("}})");
    }
    CTransaction Disinvest(const std::string& invest, const CTransaction& from)
    {
        // Works like Unstake, with the investment at index 1 and the node named in the data as
        // well.
        return Tx(5, {{&b_, {{invest, 1}, {from.hash(), 0}}}}, {{B, 500}, {B, 99480}, {burn, 10}},
                  R"({"TxInfo":{"BonusAddr":")" + A + R"(","DisinvestUtxo":")" + invest + R"("}})");
    }
    // Takes the reader's method as a parameter, so one helper serves several lists. The status is
    // dropped: a record that does not exist reads as an empty list.
    static std::vector<std::string> List(DBStatus (DBReader::*read)(std::vector<std::string>&))
    {
        DBReader reader;
        std::vector<std::string> items;
        (reader.*read)(items);
        return items;
    }
    // As with List, a missing total reads as 0, so a check for 0 here does not prove that a record
    // exists.
    static uint64_t Total(DBStatus (DBReader::*read)(uint64_t&))
    {
        DBReader reader;
        uint64_t total = 0;
        (reader.*read)(total);
        return total;
    }
    static std::vector<std::string> InvestList(uint64_t period)
    {
        DBReader reader;
        std::vector<std::string> items;
        reader.GetInvestUtxoByPeriod(period, items);
        return items;
    }

    const std::string burn = global::ca::kVirtualBurnGasAddr;
    const std::string stake_addr = global::ca::kVirtualStakeAddr;
    const std::string invest_addr = global::ca::kVirtualInvestAddr;
    // An account of the multi-signature kind, because declaring checks the kind of address.
    Account multi_{kBase58Ver_MultiSign};
    std::string A, B, C, M;
    CTransaction mint_, mint2_;
    Store base_;
};

TEST_F(ChainKinds, AllSixKindsApplyAndRemove)
{
    // Read beforehand because the start value comes from the prepared store; the claim is checked
    // by its growth of 70.
    const uint64_t m2 = Total(&DBReader::GetM2);
    const CTransaction stake = Stake(mint_), invest = Invest(mint_), declare = Declare(), claim = Claim();
    // The first block holds the kinds that create records, the second the two that take a stake
    // and an investment back. They cannot share this step, as the second pair needs the hashes and
    // records of the first.
    const CBlock first = Extend({stake, invest, declare, claim});
    const Store after_first = Dump();

    EXPECT_EQ(List(&DBReader::GetStakeAddress), std::vector<std::string>{A});
    EXPECT_EQ(List(&DBReader::GetBonusaddr), std::vector<std::string>{A});
    EXPECT_EQ(List(&DBReader::GetMutliSignAddress), std::vector<std::string>{M});
    EXPECT_EQ(Total(&DBReader::GetTotalInvestAmount), 500u);
    EXPECT_EQ(InvestList(Period(kT0)), std::vector<std::string>{invest.hash()});
    EXPECT_EQ(Total(&DBReader::GetM2), m2 + 70);
    EXPECT_EQ(Value(claim.hash(), C), "50_99910");
    EXPECT_EQ(Value(claim.hash(), B), "30");

    const CTransaction unstake = Unstake(stake.hash(), mint2_, A);
    const CTransaction disinvest = Disinvest(invest.hash(), mint2_);
    const CBlock second = Extend({unstake, disinvest});
    // The node leaves the list when its only investor goes, and the investment leaves both the
    // total and its day's list.
    EXPECT_TRUE(List(&DBReader::GetStakeAddress).empty());
    EXPECT_TRUE(List(&DBReader::GetBonusaddr).empty());
    EXPECT_EQ(Total(&DBReader::GetTotalInvestAmount), 0u);
    EXPECT_TRUE(InvestList(Period(kT0)).empty());
    EXPECT_EQ(Value(unstake.hash(), A), "1000_20");
    EXPECT_EQ(Value(disinvest.hash(), B), "500_99480");
    EXPECT_EQ(Value(stake.hash(), stake_addr), "1000");  // the returned stake is not spent here

    ASSERT_EQ(Delete(second.hash()), 0);
    // No difference at all is allowed here. The totals already existed before the second block, so
    // they must return exactly: investments 500, 0, 500 and burnt coins 40, 60, 40.
    EXPECT_TRUE(Diff(after_first, Dump()).empty());
    ASSERT_EQ(Delete(first.hash()), 0);
    // Before the first block the burn and investment totals had no record, so the looser
    // comparison that accepts a "0" is used.
    ExpectRestored(base_, Dump());
}

TEST_F(ChainKinds, UnstakeChangeToAnotherAddressKeepsItsOwnRecord)
{
    const CTransaction stake = Stake(mint_);
    Extend({stake});
    // With the change going to B, the unstake writes two separate records, "1000" and "20", and
    // its removal has to find and delete both.
    const CTransaction unstake = Unstake(stake.hash(), mint2_, B);
    const CBlock block = Extend({unstake});
    EXPECT_EQ(Value(unstake.hash(), A), "1000");
    EXPECT_EQ(Value(unstake.hash(), B), "20");
    ASSERT_EQ(Delete(block.hash()), 0);
    EXPECT_EQ(Value(unstake.hash(), A), "<none>");
    EXPECT_EQ(Value(unstake.hash(), B), "<none>");
    // Removing the unstake must also put A back among the stakers, as its stake is in force again.
    EXPECT_EQ(List(&DBReader::GetStakeAddress), std::vector<std::string>{A});
}

TEST_F(ChainKinds, KindStepFailures)
{
    const CTransaction stake = Stake(mint_), invest = Invest(mint_);
    // Apart from giving the stake and the investment, this declares M once, so the second
    // declaration below fails.
    Extend({stake, invest, Declare()});
    const std::string unknown = std::string(64, 'd');
    // The codes follow the step that fails: -22 is an ordinary address in a declaration, -24 a
    // multi-signature address already declared, and -45 a disinvest naming an investment that is
    // not stored.
    const std::vector<std::pair<int, CTransaction>> cases = {
        // No outpoint names the stake or carries index 1.
        {-21, Tx(3, {{&a_, {{mint2_.hash(), 0}}}}, {{A, 1000}, {A, 20}, {burn, 10}},
                 R"({"TxInfo":{"UnstakeUtxo":")" + unknown + R"("}})")},
        {-22, Tx(6, {{&a_, {{mint2_.hash(), 0}}}}, {{A, 10}}, R"({"TxInfo":{}})")},
        {-24, Tx(6, {{&a_, {{mint2_.hash(), 0}}}}, {{M, 10}}, R"({"TxInfo":{}})")},
        {-45, Disinvest(unknown, mint2_)},
    };
    // A refused block changes neither the store nor top_, so all cases can build on the same
    // parent.
    for (const auto& [code, tx] : cases) EXPECT_EQ(Save(Block(top_, {tx})), code) << tx.txtype();
    EXPECT_EQ(BlockHelperProbe::TopMissingUtxo(*MagicSingleton<BlockHelper>::GetInstance()), unknown);

    // The bonus claim needs the circulation record start-up writes.
    {
        DBReadWriter writer;
        // Deleted in the same writer that then applies the block, so the step sees the record as
        // gone. The writer is not committed, and the store keeps it.
        ASSERT_EQ(writer.DeleteData("M2_"), DB_SUCCESS);
        EXPECT_EQ(ca_algorithm::SaveBlock(writer, Block(top_, {Claim()}), global::ca::SaveType::Broadcast,
                                          global::ca::BlockObtainMean::Normal),
                  -51);
    }
}

TEST_F(ChainKinds, InvestmentNoLongerListedLeavesTheTotal)
{
    const CTransaction invest = Invest(mint_);
    const CBlock invested = Extend({invest});
    {
        DBReadWriter writer;
        // Takes the investment off its day's list by hand, while the total still counts it as 500.
        ASSERT_EQ(writer.RemoveInvestUtxoByPeriod(Period(kT0), invest.hash()), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    const CBlock disinvested = Extend({Disinvest(invest.hash(), mint2_)});
    // The total is lowered only when the investment is found on its day's list. It was not, so 500
    // stays, though the node's listing is removed as usual.
    EXPECT_EQ(Total(&DBReader::GetTotalInvestAmount), 500u);
    EXPECT_TRUE(List(&DBReader::GetBonusaddr).empty());
    // Removing the disinvest lists the investment again and counts it back.
    ASSERT_EQ(Delete(disinvested.hash()), 0);
    // Removing the disinvest adds the amount without asking whether it was taken off before: 500 +
    // 500 = 1000. A change to how the two records are kept together would show in this number.
    EXPECT_EQ(Total(&DBReader::GetTotalInvestAmount), 1000u);
    EXPECT_EQ(InvestList(Period(kT0)), std::vector<std::string>{invest.hash()});
    // An investment taken off its day's list leaves the total when removed.
    {
        DBReadWriter writer;
        ASSERT_EQ(writer.RemoveInvestUtxoByPeriod(Period(kT0), invest.hash()), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    // The same rule holds when the investment itself is removed: it is not listed, so the total
    // stays at 1000.
    ASSERT_EQ(Delete(invested.hash()), 0);
    EXPECT_EQ(Total(&DBReader::GetTotalInvestAmount), 1000u);
    EXPECT_TRUE(List(&DBReader::GetBonusaddr).empty());
}

// ---- sum hashes and rollbacks -------------------------------------------

std::string SumHashOf(uint64_t first, uint64_t last)
{
    DBReadWriter writer;
    std::string sum;
    // The end of the range is exclusive, hence last + 1: asking for 201 to 300 passes 301.
    EXPECT_TRUE(ca_algorithm::CalculateHeightSumHash(first, last + 1, writer, sum));
    return sum;
}

std::string StoredSumHash(uint64_t height)
{
    DBReader reader;
    std::string sum;
    return reader.GetSumHashByHeight(height, sum) == DB_SUCCESS ? sum : "<none>";
}

TEST_F(ChainApply, RemovalKeepsSegmentSumHashesInLine)
{
    std::vector<CBlock> chain{genesis_};
    // Genesis sits at index 0, so chain[h] is the block of height h here. Three full segments of
    // 100 are built, and a segment's sum hash is stored at its last height.
    for (int h = 1; h <= 300; ++h) chain.push_back(Extend({Mint({{a_.GetBase58(), h}})}));
    const std::string full300 = StoredSumHash(300);
    EXPECT_EQ(full300, SumHashOf(201, 300));

    // A fork inside the complete segment rewrites its sum hash; removing it
    // recomputes the segment over the heights below the top.
    const CBlock fork = Block(chain[249], {Mint({{b_.GetBase58(), 1}})}, {&b_});
    ASSERT_EQ(Save(fork), 0);
    EXPECT_NE(StoredSumHash(300), full300);
    ASSERT_EQ(Delete(fork.hash()), 0);
    // The stored value now covers 201 to 299 and so differs from the first one, although the same
    // blocks are stored again.
    EXPECT_EQ(StoredSumHash(300), SumHashOf(201, 299));

    // A target at or above the top leaves nothing to remove, which is a success and not an error.
    EXPECT_EQ(ca_algorithm::RollBackToHeight(300), 0);
    EXPECT_EQ(ca_algorithm::RollBackToHeight(301), 0);
    EXPECT_EQ(Top(), 300u);

    // Removing 300 .. 201 ends with 201, the last block of its height.
    const std::string sum200 = StoredSumHash(200);
    EXPECT_EQ(ca_algorithm::RollBackToHeight(200), 0);
    EXPECT_EQ(Top(), 200u);
    EXPECT_EQ(StoredSumHash(300), "<none>");
    EXPECT_EQ(StoredSumHash(200), sum200);
}

TEST_F(ChainApply, RollBackToHeightCommitsEveryTenAndPostsOnlyAfterSuccess)
{
    HttpSink sink;
    // The callback is pointed at a local sink, so that what would go to the block browser can be
    // counted.
    MagicSingleton<CBlockHttpCallback>::GetInstance()->Start("127.0.0.1", sink.port(), "");
    const Store empty = Dump();
    const std::vector<CBlock> chain = ChainFailingAtHeight11();
    // The code adds up the failures of three nested steps to -1110. Blocks 25 to 16 were committed
    // as a group of ten; the next group fails at 11, so 15 to 12 are not committed either and the
    // top stays at 15.
    EXPECT_EQ(ca_algorithm::RollBackToHeight(0), -10 - 100 - 1000);
    EXPECT_EQ(Top(), 15u);  // the ten highest stay removed
    EXPECT_TRUE(ProofKeptAsUnstored(chain[24]));  // reported gone all the same
    DBReader reader;
    for (int h = 1; h <= 25; ++h)
    {
        std::string raw;
        EXPECT_EQ(reader.GetBlockByBlockHash(chain[h - 1].hash(), raw), h <= 15 ? DB_SUCCESS : DB_NOT_FOUND) << h;
    }

    {
        DBReadWriter writer;
        // Puts back the count that was missing, with the 1 it had, so block 11 can now be removed
        // and the second rollback gets all the way down.
        ASSERT_EQ(writer.SetSignNumberByPeriod(Period(chain[10].time()), c_.GetBase58(), 1), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    EXPECT_EQ(ca_algorithm::RollBackToHeight(0), 0);
    ExpectRestored(empty, Dump());
    // Only the successful rollback posted: its 15 blocks, in removal order.
    sink.WaitFor(15);
    // Waits a little longer for a sixteenth post that should not come; a late post of the failed
    // attempt would show up here.
    const auto posted = sink.WaitFor(16, std::chrono::milliseconds(300));
    ASSERT_EQ(posted.size(), 15u);
    for (size_t i = 0; i < posted.size(); ++i)
    {
        EXPECT_EQ(posted[i].first, "/rollbackblock");
        // The posts arrive lowest height first: index 0 is block 1, although removal starts at the
        // top.
        EXPECT_EQ(nlohmann::json::parse(posted[i].second)["hash"], chain[i].hash());
    }
}

// The same failure by hash: the caller learns it from the code and gets
// the ten blocks that went; the error names them and those still stored,
// and they are reported gone, though not to the block browser.
TEST_F(ChainApply, RollBackByHashFailingPartWayTellsWhatWentAndWhatStays)
{
    HttpSink sink;
    MagicSingleton<CBlockHttpCallback>::GetInstance()->Start("127.0.0.1", sink.port(), "");
    const std::vector<CBlock> chain = ChainFailingAtHeight11();
    std::vector<CBlock> removed;
    // The failure and the list are both needed: the code says that it stopped, the list which
    // blocks were committed as removed before that.
    EXPECT_EQ(ca_algorithm::RollBackByHash(chain[0].hash(), removed), -10 - 100 - 1000);
    EXPECT_EQ(Top(), 15u);
    ASSERT_EQ(removed.size(), 10u);
    // The list is in removal order, highest first: index 0 is block 25 and index 9 is block 16.
    for (size_t i = 0; i < removed.size(); ++i) EXPECT_EQ(removed[i].hash(), chain[24 - i].hash()) << i;
    const std::string log = log_->Text();
    const size_t said = log.find("after removing 10 of 25 blocks; removed: " + chain[24].hash());
    ASSERT_NE(said, std::string::npos);
    // The search starts at the first message, so both parts must belong to the same report and not
    // to an earlier log line.
    EXPECT_NE(log.find("still stored: " + chain[14].hash(), said), std::string::npos);
    EXPECT_TRUE(ProofKeptAsUnstored(chain[24]));
    // The wait must time out without a post, since the browser is told only about a rollback that
    // finished.
    EXPECT_TRUE(sink.WaitFor(1, std::chrono::milliseconds(300)).empty());
}

TEST_F(ChainApply, RollBackByHashTakesDependentsAndSparesTheRest)
{
    HttpSink sink;
    MagicSingleton<CBlockHttpCallback>::GetInstance()->Start("127.0.0.1", sink.port(), "");
    const std::string A = a_.GetBase58(), B = b_.GetBase58();
    const CBlock b1 = Extend({});
    const CTransaction mint = Mint({{A, 1000}});
    // The root sits at height 2, with the child at 3 and the grandchild at 4. The spender and the
    // unrelated block below are also at height 2, beside the root.
    const CBlock root = Extend({mint});
    const CBlock child = Extend({});
    const CBlock grandchild = Extend({});
    // Beside the child: one block built on b1 that spends the root's output,
    // and one that neither builds on nor spends anything removed.
    const CBlock spender = Block(b1, {Tx(1, {{&a_, {{mint.hash(), 0}}}}, {{B, 1000}})}, {&b_});
    const CBlock unrelated = Block(b1, {Mint({{B, 5}})}, {&c_});
    ASSERT_EQ(Save(spender), 0);
    ASSERT_EQ(Save(unrelated), 0);

    // An unknown hash leaves nothing to remove and returns 0. The blocks checked below are
    // therefore taken by the second call.
    EXPECT_EQ(ca_algorithm::RollBackByHash(std::string(64, 'a')), 0);
    EXPECT_EQ(ca_algorithm::RollBackByHash(root.hash()), 0);

    DBReader reader;
    std::string raw;
    // Two kinds of dependence lead to removal: building on a removed block, as the child and
    // grandchild do, and spending an output of one, as the spender does.
    for (const CBlock* gone : {&root, &child, &grandchild, &spender})
        EXPECT_EQ(reader.GetBlockByBlockHash(gone->hash(), raw), DB_NOT_FOUND);
    EXPECT_EQ(reader.GetBlockByBlockHash(unrelated.hash(), raw), DB_SUCCESS);
    // Heights 3 and 4 are empty now, but the unrelated block still holds height 2, so the top
    // stops there.
    EXPECT_EQ(Top(), 2u);
    EXPECT_EQ(Balance(A), "<none>");

    // Removed highest first, posted lowest first.
    const std::string log = log_->Text();
    // A child has to go before its parent, and the log is where the order can be seen.
    EXPECT_LT(log.find("begin delete block " + grandchild.hash()), log.find("begin delete block " + child.hash()));
    EXPECT_LT(log.find("begin delete block " + child.hash()), log.find("begin delete block " + root.hash()));
    std::vector<std::string> posted;
    for (const auto& post : sink.WaitFor(4)) posted.push_back(nlohmann::json::parse(post.second)["hash"]);
    ASSERT_EQ(posted.size(), 4u);
    // The root and the spender share height 2, yet the root must be posted first because the other
    // depends on it.
    EXPECT_EQ(posted.front(), root.hash());
    EXPECT_EQ(posted.back(), grandchild.hash());
}

// A block may spend a sibling stored before it; the removal takes both
// whatever order the store lists the height in, and spares the rest.
TEST_F(ChainApply, RollBackByHashTakesSameHeightDependentsInAnyListedOrder)
{
    const std::string A = a_.GetBase58(), B = b_.GetBase58(), C = c_.GetBase58();
    const CBlock b1 = Extend({});
    const CTransaction mint = Mint({{A, 1000}});
    const CBlock root = Extend({mint});
    // The dependence runs through two steps within one height: this spends the root's mint, and
    // the next transaction spends this one's output.
    const CTransaction first = Tx(1, {{&a_, {{mint.hash(), 0}}}}, {{B, 1000}});
    const CTransaction second = Tx(1, {{&b_, {{first.hash(), 0}}}}, {{C, 1000}});
    const CBlock spender = Block(b1, {first}, {&b_});
    const CBlock onward = Block(b1, {second}, {&c_});
    const CBlock unrelated = Block(b1, {Mint({{B, 5}})}, {&d_});
    // Saved in spending order, because a block that spends an output not yet stored would be
    // refused.
    ASSERT_EQ(Save(spender), 0);
    ASSERT_EQ(Save(onward), 0);
    ASSERT_EQ(Save(unrelated), 0);
    const auto height = static_cast<unsigned int>(spender.height());
    {
        // The spender listed last at its height, after what spends it.
        DBReadWriter writer;
        // Taking the hash out and adding it again moves it to the end of the list. A single pass
        // in listed order would then meet the onward block before it knows that the spender goes.
        ASSERT_EQ(writer.RemoveBlockHashByBlockHeight(height, spender.hash()), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHashByBlockHeight(height, spender.hash(), false), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    std::vector<std::string> listed;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(height, listed), DB_SUCCESS);
    // Makes sure the unusual order was really set up; without it the test could pass without
    // trying the case.
    ASSERT_EQ(listed.back(), spender.hash());

    EXPECT_EQ(ca_algorithm::RollBackByHash(root.hash()), 0);
    DBReader reader;
    std::string raw;
    for (const CBlock* gone : {&root, &spender, &onward})
        EXPECT_EQ(reader.GetBlockByBlockHash(gone->hash(), raw), DB_NOT_FOUND);
    for (const CBlock* kept : {&b1, &unrelated}) EXPECT_EQ(reader.GetBlockByBlockHash(kept->hash(), raw), DB_SUCCESS);
    EXPECT_EQ(Balance(A), "<none>");
    EXPECT_EQ(Balance(C), "<none>");
    // The 1000 that passed through B is gone in both directions, and the 5 from the unrelated
    // block stay.
    EXPECT_EQ(Balance(B), "5");
    // What the removed blocks spent and made is gone with them.
    std::vector<std::string> outputs;
    const DBStatus outputsOfC = reader.GetUtxoHashsByAddress(C, outputs);
    // Both forms count as "nothing left": no record for the address, or a record with an empty
    // list.
    EXPECT_TRUE(outputsOfC == DB_NOT_FOUND || outputs.empty());
}

// After a rollback the top goes down past heights left without a block; a
// height the store cannot read may hold blocks, so it stops the lowering
// with the store's error instead of being passed.
TEST(RollbackTop, LowersOnlyPastHeightsKnownEmpty)
{
    // What the pretend store answers for one height: a status and the hashes listed there.
    struct Listing {
        DBStatus status;
        std::vector<std::string> hashes;
    };
    // One case: the heights with a prepared answer, then the status and the height expected at the
    // end.
    struct Row {
        const char* name;
        std::map<uint64_t, Listing> heights;  // others are not found
        DBStatus want;
        uint64_t wantHeight;
    };
    const std::vector<Row> rows = {
        {"full top stays", {{5, {DB_SUCCESS, {"h5"}}}}, DB_SUCCESS, 5},
        {"missing and empty heights are passed", {{5, {DB_SUCCESS, {}}}, {3, {DB_SUCCESS, {"h3"}}}}, DB_SUCCESS, 3},
        {"down to 0 at most", {}, DB_SUCCESS, 0},
        {"an unreadable height stops it", {{4, {DB_ERROR, {}}}, {3, {DB_SUCCESS, {"h3"}}}}, DB_ERROR, 4},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The search starts at 5 in all rows. In the second row 5 is listed but empty and 4 is not
        // found, so it ends at 3. In the last one 5 is not found and 4 cannot be read, so it ends
        // at 4 with the error.
        uint64_t height = 5;
        // The reader is passed in as a function, so a failing read can be played without damaging
        // a store.
        const DBStatus got = ca_algorithm::HighestFullHeight(
            [&](uint64_t h, std::vector<std::string>& hashes) {
                const auto it = row.heights.find(h);
                if (it == row.heights.end()) return DB_NOT_FOUND;
                hashes = it->second.hashes;
                return it->second.status;
            },
            height);
        EXPECT_EQ(got, row.want);
        // The height counts even when the status is an error: it must be the one that could not be
        // read, not the one below it.
        EXPECT_EQ(height, row.wantHeight);
    }
}

}  // namespace

// Applying and removing never wraps a balance or a total: a sum that would
// pass the largest amount, a negative output and a "TxInfo" amount out of
// range are refused with their step's code, and nothing is written.
TEST_F(ChainKinds, AmountsOutOfRangeAreRefused)
{
    using ca_algorithm::kMaxAmount;
    const std::string payee = d_.GetBase58();
    {
        // The payee already holds the largest amount.
        DBReadWriter writer;
        // With the balance already at the limit, a payment of a single unit is enough to pass it.
        ASSERT_EQ(writer.SetBalanceByAddress(payee, kMaxAmount), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    // The negative output is balanced by the others: -1 + 99991 + 10 still makes 100000. A check
    // of the sum alone would let it through, so the output itself has to be refused.
    const std::vector<std::pair<int, CTransaction>> cases = {
        {-84, Tx(1, {{&a_, {{mint_.hash(), 0}}}}, {{payee, 1}, {A, 99989}, {burn, 10}})},
        {-84, Tx(1, {{&a_, {{mint_.hash(), 0}}}}, {{B, -1}, {A, 99991}, {burn, 10}})},
        {-67, Tx(4, {{&b_, {{mint_.hash(), 0}}}}, {{invest_addr, 500}, {B, 99490}, {burn, 10}},
                 R"({"TxInfo":{"BonusAddr":")" + A + R"(","InvestAmount":-5,"InvestType":"Normal"}})")},
        {-67, Tx(99, {{&c_, {{mint2_.hash(), 0}}}}, {{C, 99990}, {burn, 10}}, R"({"TxInfo":{"BonusAmount":-1}})")},
    };
    for (const auto& [code, tx] : cases)
    {
        // Taken anew for each case and compared after it, which shows that the steps before the
        // refusal left nothing behind.
        const Store before = Dump();
        EXPECT_EQ(Save(Block(top_, {tx})), code) << tx.txtype();
        EXPECT_EQ(Dump(), before) << tx.txtype();
    }

    // A bonus that would lift the circulation past the largest amount.
    {
        DBReadWriter writer;
        uint64_t circulation = static_cast<uint64_t>(kMaxAmount);
        // Only this uncommitted writer sees the raised circulation, so the next part works with
        // the real one. The claim of 70 would go past the limit and gives -53.
        ASSERT_EQ(writer.SetTotalCirculation(circulation), DB_SUCCESS);
        EXPECT_EQ(ca_algorithm::SaveBlock(writer, Block(top_, {Claim()}), global::ca::SaveType::Broadcast,
                                          global::ca::BlockObtainMean::Normal),
                  -53);
    }
    // Removing an investment larger than the recorded total.
    const CTransaction invest = Invest(mint_);
    // The refused blocks did not move top_, so this one still builds on the mints.
    const CBlock block = Extend({invest});
    {
        DBReadWriter writer;
        // One unit less than the 500 invested. Subtracting would go below zero in an unsigned
        // total, so the removal is refused with -27.
        uint64_t total = 499;
        ASSERT_EQ(writer.SetTotalInvestAmount(total), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    EXPECT_EQ(Delete(block.hash()), -27);
}
