// DBReader / DBReadWriter: the key layout against raw engine reads, the
// getter families, argument refusals and the batch life cycle.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "common/magic_singleton.h"
#include "tests/db/db_test_util.h"

using dbtest::DbTest;
using dbtest::DumpStore;
using dbtest::RawGet;
using Records = std::map<std::string, std::string>;
using List = std::vector<std::string>;

class ApiTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        OpenStore();
    }
    // Runs one batch and commits it; returns the records it added or changed
    // (a removed record shows as "<deleted>").
    Records Apply(const std::function<DBStatus(DBReadWriter&)>& write) {
        Records before = DumpStore();
        DBReadWriter batch;
        EXPECT_EQ(write(batch), DB_SUCCESS);
        EXPECT_EQ(batch.TransactionCommit(), DB_SUCCESS);
        Records after = DumpStore();
        Records diff;
        for (const auto& [k, v] : after) {
            auto it = before.find(k);
            if (it == before.end() || it->second != v) diff[k] = v;
        }
        for (const auto& [k, v] : before) {
            if (!after.count(k)) diff[k] = "<deleted>";
        }
        return diff;
    }
};

TEST_F(ApiTest, SettersWriteTheExactKeyLayout) {
    const std::string A = "1AbcAddr";
    const std::string B = "1BonusAddr";
    const std::string H = "aa11";
    uint64_t total = 7000000000000000;
    struct Case {
        const char* name;
        std::function<DBStatus(DBReadWriter&)> write;
        Records expected;
    };
    const Case cases[] = {
        {"block height", [&](auto& w) { return w.SetBlockHeightByBlockHash("bh", 4294967295u); },
         {{"blkhs2blkht_bh", "4294967295"}}},
        {"height 0 list", [&](auto& w) { return w.SetBlockHashByBlockHeight(0, "g"); },
         {{"blkht2blkhs_0", "g"}}},
        {"block raw", [&](auto& w) { return w.SetBlockByBlockHash("bh", std::string("\0\x01raw", 5)); },
         {{"blkhs2blkraw_bh", std::string("\0\x01raw", 5)}}},
        {"sum hash", [&](auto& w) { return w.SetSumHashByHeight(200, "sum"); },
         {{"blkht2sumhs_200", "sum"}}},
        {"top", [&](auto& w) { return w.SetBlockTop(100); }, {{"blktop_", "100"}}},
        {"utxo list", [&](auto& w) { return w.SetUtxoHashsByAddress(A, H); },
         {{"addr2utxo_" + A, H}}},
        {"utxo value has no prefix", [&](auto& w) { return w.SetUtxoValueByUtxoHashs(H, A, "5_6"); },
         {{A + "_" + H, "5_6"}}},
        {"tx raw", [&](auto& w) { return w.SetTransactionByHash(H, "tx"); }, {{"txhs2txraw_" + H, "tx"}}},
        {"tx block", [&](auto& w) { return w.SetBlockHashByTransactionHash(H, "bh"); },
         {{"txhs2blkhs_" + H, "bh"}}},
        {"negative balance", [&](auto& w) { return w.SetBalanceByAddress(A, -12); },
         {{"addr2bal_" + A, "-12"}}},
        {"stakers", [&](auto& w) { return w.SetStakeAddresses(A); }, {{"stakeaddr_", A}}},
        {"one staker", [&](auto& w) { return w.SetStakeAddressUtxo(A, H); }, {{"stakeaddr_" + A, H}}},
        {"multisign", [&](auto& w) { return w.SetMutliSignAddresses("3M"); }, {{"mutlisign_", "3M"}}},
        {"multisign utxo", [&](auto& w) { return w.SetMutliSignAddressUtxo("3M", H); },
         {{"mutlisign_3M", H}}},
        {"bonus addrs", [&](auto& w) { return w.SetBonusAddr(B); }, {{"bonusaddr_", B}}},
        {"investors", [&](auto& w) { return w.SetInvestAddrByBonusAddr(B, A); },
         {{"bonusaddr2investaddr_" + B, A}}},
        {"invested in", [&](auto& w) { return w.SetBonusAddrByInvestAddr(A, B); },
         {{"investaddr2bonusaddr_" + A, B}}},
        {"invest utxos", [&](auto& w) { return w.SetBonusAddrInvestAddrUtxoByBonusAddr(B, A, H); },
         {{"invest_nodeaddr2investaddrutxo_" + B + "_" + A, H}}},
        {"total invest", [&](auto& w) { return w.SetTotalInvestAmount(total); },
         {{"totalinvestamount_", "7000000000000000"}}},
        {"invest period", [&](auto& w) { return w.SetInvestUtxoByPeriod(7, H); }, {{"Investutxo_7", H}}},
        {"bonus period", [&](auto& w) { return w.SetBonusUtxoByPeriod(7, H); }, {{"bounsutxo_7", H}}},
        {"signers", [&](auto& w) { return w.SetSignAddrByPeriod(7, A); }, {{"signAddr_7", A}}},
        {"sign number has no separator", [&](auto& w) { return w.SetSignNumberByPeriod(7, A, 3); },
         {{"signnumber_7" + A, "3"}}},
        {"block number", [&](auto& w) { return w.SetBlockNumberByPeriod(7, 12); },
         {{"blocknumber_7", "12"}}},
        {"burn", [&](auto& w) { return w.SetburnAmountByPeriod(7, 0); }, {{"burnamount_7", "0"}}},
        {"M2", [&](auto& w) { return w.SetTotalCirculation(total); }, {{"M2_", "7000000000000000"}}},
        {"DM", [&](auto& w) { return w.SetDM(total); }, {{"DM_", "7000000000000000"}}},
        {"version", [&](auto& w) { return w.SetInitVer("1_0.30.0_d"); }, {{"initVer_", "1_0.30.0_d"}}},
        {"deployers", [&](auto& w) { return w.SetDeployerAddr(A); }, {{"alldeployeraddr_", A}}},
        {"deploys", [&](auto& w) { return w.SetDeployUtxoByDeployerAddr(A, H); },
         {{"deployeraddr2deployutxo_" + A, H}}},
        {"contract deploy", [&](auto& w) { return w.SetContractDeployUtxoByContractAddr("C", H); },
         {{"contractaddr2deployutxo_C", H}}},
        {"contract latest", [&](auto& w) { return w.SetLatestUtxoByContractAddr("C", H); },
         {{"contractaddr2latestutxo_C", H}}},
        {"trie node", [&](auto& w) { return w.SetMptValueByMptKey("C_nh", "c0ff"); },
         {{"contractmpt_C_nh", "c0ff"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Apply(c.write), c.expected);
    }
    EXPECT_EQ(total, 7000000000000000u) << "the total setters leave their argument alone";

    // Removers take away exactly their record.
    const Case removers[] = {
        {"height", [&](auto& w) { return w.DeleteBlockHeightByBlockHash("bh"); },
         {{"blkhs2blkht_bh", "<deleted>"}}},
        {"list of height 0", [&](auto& w) { return w.RemoveBlockHashByBlockHeight(0, "g"); },
         {{"blkht2blkhs_0", "<deleted>"}}},
        {"raw", [&](auto& w) { return w.DeleteBlockByBlockHash("bh"); }, {{"blkhs2blkraw_bh", "<deleted>"}}},
        {"sum", [&](auto& w) { return w.RemoveSumHashByHeight(200); }, {{"blkht2sumhs_200", "<deleted>"}}},
        {"utxo value", [&](auto& w) { return w.RemoveUtxoValueByUtxoHashs(H, A, "ignored"); },
         {{A + "_" + H, "<deleted>"}}},
        {"one staker, not the stakers",
         [&](auto& w) { return w.RemoveStakeAddressUtxo(A, H); }, {{"stakeaddr_" + A, "<deleted>"}}},
        {"stakers", [&](auto& w) { return w.RemoveStakeAddresses(A); }, {{"stakeaddr_", "<deleted>"}}},
        {"multisign", [&](auto& w) { return w.RemoveMutliSignAddresses("3M"); }, {{"mutlisign_", "<deleted>"}}},
        {"sign number", [&](auto& w) { return w.RemoveSignNumberByPeriod(7, A); },
         {{"signnumber_7" + A, "<deleted>"}}},
        {"block number", [&](auto& w) { return w.RemoveBlockNumberByPeriod(7); },
         {{"blocknumber_7", "<deleted>"}}},
        {"signers", [&](auto& w) { return w.RemoveSignAddrberByPeriod(7, A); }, {{"signAddr_7", "<deleted>"}}},
        {"invest utxos",
         [&](auto& w) { return w.RemoveBonusAddrInvestAddrUtxoByBonusAddr(B, A, H); },
         {{"invest_nodeaddr2investaddrutxo_" + B + "_" + A, "<deleted>"}}},
        {"trie node", [&](auto& w) { return w.RemoveMptValueByMptKey("C_nh"); },
         {{"contractmpt_C_nh", "<deleted>"}}},
        {"contract deploy", [&](auto& w) { return w.RemoveContractDeployUtxoByContractAddr("C"); },
         {{"contractaddr2deployutxo_C", "<deleted>"}}},
    };
    for (const auto& c : removers) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Apply(c.write), c.expected);
    }
}

TEST_F(ApiTest, DeletedBalanceLeavesNoRecordAndReadsAsNotFound) {
    const std::string A = "1Zero";
    Apply([&](auto& w) { return w.SetBalanceByAddress(A, 500); });
    EXPECT_EQ(Apply([&](auto& w) { return w.DeleteBalanceByAddress(A); }),
              (Records{{"addr2bal_" + A, "<deleted>"}}));
    std::string raw;
    EXPECT_FALSE(RawGet("addr2bal_" + A, raw));
    int64_t balance = 99;
    EXPECT_EQ(DBReader().GetBalanceByAddress(A, balance), DB_NOT_FOUND);
    EXPECT_EQ(balance, 99) << "a number getter leaves its output alone when nothing is read";
}

TEST_F(ApiTest, GetterFamilies) {
    Apply([](DBReadWriter& w) {
        DBStatus s = w.SetUtxoHashsByAddress("1A", "t1");
        if (s == DB_SUCCESS) s = w.SetUtxoHashsByAddress("1A", "t2");
        if (s == DB_SUCCESS) s = w.SetUtxoHashsByAddress("1B", "t3");
        if (s == DB_SUCCESS) s = w.SetBlockHashByBlockHeight(3, "b3");
        if (s == DB_SUCCESS) s = w.SetBlockHashByBlockHeight(3, "b3x", true);
        if (s == DB_SUCCESS) s = w.SetBlockHashByBlockHeight(4, "b4");
        if (s == DB_SUCCESS) s = w.SetSignNumberByPeriod(2, "1A", 18446744073709551615ull);
        return s;
    });
    DBReader reader;

    // Lists append to what the caller already holds.
    List utxos{"keep"};
    EXPECT_EQ(reader.GetUtxoHashsByAddress("1A", utxos), DB_SUCCESS);
    EXPECT_EQ(reader.GetUtxoHashsByAddress("1B", utxos), DB_SUCCESS);
    EXPECT_EQ(utxos, (List{"keep", "t1", "t2", "t3"}));
    EXPECT_EQ(reader.GetUtxoHashsByAddress("1None", utxos), DB_NOT_FOUND);
    EXPECT_EQ(utxos.size(), 4u) << "a missing list leaves the caller's list alone";

    // Texts are cleared when missing; numbers keep their value.
    std::string text = "old";
    EXPECT_EQ(reader.GetTransactionByHash("nope", text), DB_NOT_FOUND);
    EXPECT_EQ(text, "");
    EXPECT_EQ(reader.ReadData("", text), DB_BAD_ARGUMENT);
    uint64_t count = 0;
    EXPECT_EQ(reader.GetSignNumberByPeriod(2, "1A", count), DB_SUCCESS);
    EXPECT_EQ(count, 18446744073709551615ull);

    // First of list: the one stored first, or the one put at the front.
    std::string first;
    EXPECT_EQ(reader.GetBlockHashByBlockHeight(3, first), DB_SUCCESS);
    EXPECT_EQ(first, "b3x");
    first = "untouched";
    EXPECT_EQ(reader.GetBlockHashByBlockHeight(9, first), DB_NOT_FOUND);
    EXPECT_EQ(first, "untouched");

    // Ranges: one multi-read, lowest height first, missing heights skipped.
    List hashes{"old"};
    EXPECT_EQ(reader.GetBlockHashesByBlockHeight(3, 4, hashes), DB_SUCCESS);
    EXPECT_EQ(hashes, (List{"b3x", "b3", "b4"}));
    EXPECT_EQ(reader.GetBlockHashesByBlockHeight(2, 6, hashes), DB_NOT_FOUND);
    EXPECT_EQ(hashes, (List{"b3x", "b3", "b4"}));
    hashes = {"old"};
    EXPECT_EQ(reader.GetBlockHashesByBlockHeight(5, 4, hashes), DB_BAD_ARGUMENT);
    EXPECT_EQ(hashes, List{"old"});
    EXPECT_EQ(reader.GetBlockHashesByBlockHeight(18446744073709551615ull, 18446744073709551615ull,
                                                 hashes),
              DB_NOT_FOUND)
        << "the largest height ends the range instead of wrapping";

    // Sum hashes only at non-zero multiples of 100.
    std::string sum = "x";
    EXPECT_EQ(reader.GetSumHashByHeight(0, sum), DB_BAD_ARGUMENT);
    EXPECT_EQ(reader.GetSumHashByHeight(150, sum), DB_BAD_ARGUMENT);
    EXPECT_EQ(sum, "x");
    EXPECT_EQ(reader.GetSumHashByHeight(200, sum), DB_NOT_FOUND);
    unsigned int height = 5;
    EXPECT_EQ(reader.GetBlockHeightByBlockHash("", height), DB_BAD_ARGUMENT);
    EXPECT_EQ(reader.GetBlockByBlockHash("", text), DB_BAD_ARGUMENT);
}

TEST_F(ApiTest, ManyBlocksByHashKeepTheOrderOfTheHashes) {
    Apply([](DBReadWriter& w) {
        DBStatus s = w.SetBlockByBlockHash("h1", "block1");
        if (s == DB_SUCCESS) s = w.SetBlockByBlockHash("h3", "block3");
        return s;
    });
    List blocks{"stale"};
    EXPECT_EQ(DBReader().GetBlocksByBlockHash({"h3", "h2", "h1"}, blocks), DB_NOT_FOUND);
    EXPECT_EQ(blocks, (List{"block3", "", "block1"}));
    EXPECT_EQ(DBReader().GetBlocksByBlockHash({"h1", "h3"}, blocks), DB_SUCCESS);
    EXPECT_EQ(blocks, (List{"block1", "block3"}));
    EXPECT_EQ(DBReader().GetBlocksByBlockHash({}, blocks), DB_BAD_ARGUMENT);
}

TEST_F(ApiTest, DamagedNumberRecordIsAnErrorNotANumber) {
    Apply([](DBReadWriter& w) {
        DBStatus s = w.WriteData("blktop_", "12abc");
        if (s == DB_SUCCESS) s = w.WriteData("DM_", "-5");
        return s;
    });
    uint64_t top = 1;
    EXPECT_EQ(DBReader().GetBlockTop(top), DB_ERROR);
    EXPECT_EQ(DBReader().GetDM(top), DB_ERROR);
    EXPECT_EQ(top, 1u);
}

TEST_F(ApiTest, BatchLifeCycle) {
    {
        DBReadWriter batch;
        ASSERT_EQ(batch.SetBlockTop(1), DB_SUCCESS);
        ASSERT_EQ(batch.SetUtxoHashsByAddress("1A", "t1"), DB_SUCCESS);
        uint64_t top = 0;
        EXPECT_EQ(batch.GetBlockTop(top), DB_SUCCESS) << "a batch reads its own writes";
        EXPECT_EQ(top, 1u);
        EXPECT_EQ(DBReader().GetBlockTop(top), DB_NOT_FOUND) << "others do not before commit";
    }
    EXPECT_TRUE(DumpStore().empty()) << "a batch destroyed without commit leaves no trace";

    DBReadWriter batch;
    ASSERT_EQ(batch.SetBlockTop(2), DB_SUCCESS);
    ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    EXPECT_EQ(batch.SetBlockTop(3), DB_ERROR) << "no transaction after a commit";
    EXPECT_EQ(batch.TransactionCommit(), DB_ERROR);
    EXPECT_NE(LogText().find("TransactionCommit faild:10:"), std::string::npos);

    ASSERT_EQ(batch.ReTransactionInit(), DB_SUCCESS);
    ASSERT_EQ(batch.SetBlockTop(4), DB_SUCCESS);
    ASSERT_EQ(batch.TransactionRollBack(), DB_SUCCESS);
    // After an explicit roll-back the object can begin again.
    ASSERT_EQ(batch.ReTransactionInit(), DB_SUCCESS);
    ASSERT_EQ(batch.SetBlockTop(5), DB_SUCCESS);
    ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    uint64_t top = 0;
    EXPECT_EQ(DBReader().GetBlockTop(top), DB_SUCCESS);
    EXPECT_EQ(top, 5u);

    // Removing from a missing list, or an item that is not there, succeeds.
    ASSERT_EQ(batch.ReTransactionInit(), DB_SUCCESS);
    EXPECT_EQ(batch.RemoveUtxoHashsByAddress("1Nobody", "t9"), DB_SUCCESS);
    EXPECT_EQ(batch.RemoveUtxoHashsByAddress("1A", "t9"), DB_SUCCESS);
    EXPECT_EQ(batch.WriteData("k", ""), DB_ERROR) << "refused values are errors here";
    EXPECT_EQ(batch.DeleteData(""), DB_ERROR);
}

TEST_F(ApiTest, SecondBatchOnALockedKeyFails) {
    DBReadWriter first;
    ASSERT_EQ(first.SetUtxoHashsByAddress("1A", "t1"), DB_SUCCESS);
    DBReadWriter second;
    EXPECT_EQ(second.SetUtxoHashsByAddress("1A", "t2"), DB_ERROR);
    EXPECT_EQ(second.SetBlockTop(1), DB_SUCCESS) << "other keys are free";
    ASSERT_EQ(first.TransactionCommit(), DB_SUCCESS);
    EXPECT_EQ(second.SetUtxoHashsByAddress("1A", "t2"), DB_SUCCESS);
    ASSERT_EQ(second.TransactionCommit(), DB_SUCCESS);
    List utxos;
    EXPECT_EQ(DBReader().GetUtxoHashsByAddress("1A", utxos), DB_SUCCESS);
    EXPECT_EQ(utxos, (List{"t1", "t2"}));
}

TEST_F(ApiTest, ConcurrentBatchesLoseNoListItem) {
    // Each thread adds its own items to one shared list, one batch per item.
    // Batches queue on the list key's lock and a batch fails only after
    // waiting for it 1000 ms, the store's lock time-out: the holder was held
    // up that long, which a loaded machine does (a commit's log write
    // throttled behind other processes' disk writes). So a failed batch is
    // retried until a deadline rather than a count of tries; what the test
    // checks is that every committed item is in the list.
    constexpr int kThreads = 4;
    constexpr int kItems = 25;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, deadline] {
            for (int i = 0; i < kItems; ++i) {
                while (std::chrono::steady_clock::now() < deadline) {
                    DBReadWriter batch;
                    if (batch.SetStakeAddresses("1T" + std::to_string(t) + "i" + std::to_string(i)) ==
                            DB_SUCCESS &&
                        batch.TransactionCommit() == DB_SUCCESS) {
                        break;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    List stakers;
    ASSERT_EQ(DBReader().GetStakeAddress(stakers), DB_SUCCESS);
    EXPECT_EQ(stakers.size(), static_cast<size_t>(kThreads * kItems));
    std::sort(stakers.begin(), stakers.end());
    EXPECT_EQ(std::unique(stakers.begin(), stakers.end()), stakers.end());
}
