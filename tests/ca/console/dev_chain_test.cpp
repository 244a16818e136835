// The developer console's chain tools on a small store: block ranges, UTXO
// and stake reports (screen or file), the investment tree, transaction data,
// the TPS and reward reports, the gas estimate, and refused answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "ca/console/dev_tools.h"
#include "common/global.h"
#include "db/db_api.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"
#include "tests/ca/console/console_drive.h"
#include "utils/accounts/account.h"

namespace {

// The tests write a small chain straight into the store, then run one console function through
// DriveConsole, which feeds it the space-separated answers and returns what it printed. Reports
// that go to a file are read back by name.
class DevChain : public chainstate::ChainStateTest {
protected:
    static constexpr uint64_t kNow = chainstate::kDay2024;
    // A block of `txs` empty transactions at height, made the top; its hash.
    static std::string Block(uint64_t height, uint64_t time, int txs = 0, const std::string& tag = "") {
        CBlock block;
        block.set_height(height);
        block.set_time(time);
        // The tag is stored as the previous hash, so it gives a block different content without
        // linking it to a real parent.
        block.set_prevhash(tag);
        for (int i = 0; i < txs; ++i) block.add_txs()->set_n(static_cast<uint32_t>(i));
        // The hash is computed from the block's content, so it is set after the other fields and
        // before the block is stored under it.
        block.set_hash(ca_algorithm::CalcBlockHash(block));
        DBReadWriter db;
        EXPECT_EQ(db.SetBlockHashByBlockHeight(height, block.hash(), true), DB_SUCCESS);
        EXPECT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        // The top is set to this height even if it was higher before, so callers add blocks in
        // ascending order.
        EXPECT_EQ(db.SetBlockTop(height), DB_SUCCESS);
        Commit(db);
        return block.hash();
    }
    static std::string Read(const std::string& file) { return ScratchDir::Read(file); }
    // Every call creates a new account, so two calls stand for two different parties.
    static std::string Addr() { return Account().GetBase58(); }
};

TEST_F(DevChain, BlockRangeCutsItsEndsAndRefusesWhatIsNoHeight) {
    std::vector<std::string> hashes;
    for (uint64_t h = 0; h <= 6; ++h) hashes.push_back(Block(h, kNow + h * kSecond));
    // One row is a full console dialogue and what it must lead to. An empty shown or end skips
    // that check, as a refused dialogue prints neither.
    struct Case {
        std::string answers;
        size_t heights;     // progress lines printed
        std::string shown;  // a block hash that must be printed ("" none)
        std::string end;    // the end the progress counts to
    };
    // The answers are start, end, then 0 for the screen or 1 for a file; "a" and "pa" take the
    // place of both heights. With the top at 6, "4 99 0" is cut to heights 4 to 6 and prints three
    // progress lines, while "5 3 0" shrinks to height 3 and prints one.
    for (const Case& c : std::vector<Case>{
             {"5 3 0", 1, hashes[3], "/3"},    // start above end: the end height alone
             {"4 99 0", 3, hashes[6], "/6"},   // end above the top: up to the top
             {"pa 0", 7, hashes[0], "/6"},     // the whole chain, no end asked
             {"a 0", 7, hashes[0], "/6"},
             {"7", 0, "", ""},                 // start above the top
             {"x", 0, "", ""},                 // no height
             {"2 -1", 0, "", ""},              // no height
             {"2 3 5", 0, "", ""}}) {          // neither screen nor file
        const std::string out = DriveConsole(c.answers, [] {
            uint64_t top = 6;
            get_tx_block_info(top);
        });
        EXPECT_EQ(Count(out, "rate of progress------>"), c.heights) << c.answers << "\n" << out;
        if (!c.shown.empty()) EXPECT_NE(out.find(c.shown), std::string::npos) << c.answers;
        // The progress counter starts at 1 whatever the start height, and the number after the
        // slash is the end height, not the number of blocks: the range 4 to 6 begins with "1/6".
        if (!c.end.empty()) EXPECT_NE(out.find("rate of progress------>1" + c.end), std::string::npos) << c.answers;
    }
    EXPECT_NE(DriveConsole("7", [] { uint64_t top = 6; get_tx_block_info(top); }).find("input > amount"),
              std::string::npos);
    EXPECT_NE(DriveConsole("x", [] { uint64_t top = 6; get_tx_block_info(top); }).find("Input invalid."),
              std::string::npos);
    // With start above end the range is not swapped: height 4, which lies between 3 and 5, must
    // not be printed.
    EXPECT_EQ(DriveConsole("5 3 0", [] { uint64_t top = 6; get_tx_block_info(top); }).find(hashes[4]),
              std::string::npos);

    // To a file named after the range.
    DriveConsole("1 2 1", [] { uint64_t top = 6; get_tx_block_info(top); });
    const std::string file = Read("print_block_1_2.txt");
    EXPECT_NE(file.find(hashes[1]), std::string::npos);
    EXPECT_NE(file.find(hashes[2]), std::string::npos);
    // The end height is included, the one after it is not.
    EXPECT_EQ(file.find(hashes[3]), std::string::npos);
}

TEST_F(DevChain, UtxoReportGoesToAFileFromTenUtxos) {
    const std::string nine = Addr();
    const std::string ten = Addr();
    {
        DBReadWriter db;
        // The values run from 100 to 108, so the expected total is 9 x 100 + 36 = 936.
        for (uint32_t i = 0; i < 9; ++i) blockfix::Fund(db, nine, 100 + i, 1000 + i);
        // Ten equal values let the test count the lines ending in " : 100" to see that each UTXO
        // was written once.
        for (uint32_t i = 0; i < 10; ++i) blockfix::Fund(db, ten, 100, 2000 + i);
        Commit(db);
    }
    const std::string screen = DriveConsole(nine, get_balance_by_utxo);
    EXPECT_NE(screen.find("account:" + nine + " utxo list "), std::string::npos) << screen;
    EXPECT_NE(screen.find("address: " + nine + " UTXO total: 9 UTXO gross value:936"), std::string::npos) << screen;
    EXPECT_FALSE(std::filesystem::exists("utxo_" + nine + ".txt"));

    // One UTXO more than before, and the list leaves the screen for the file.
    const std::string quiet = DriveConsole(ten, get_balance_by_utxo);
    EXPECT_EQ(quiet.find("utxo list"), std::string::npos) << quiet;
    const std::string file = Read("utxo_" + ten + ".txt");
    EXPECT_EQ(Count(file, " : 100\n"), 10u) << file;
    EXPECT_NE(file.find("UTXO total: 10 UTXO gross value:1000"), std::string::npos) << file;

    // No address, no file named after it.
    EXPECT_NE(DriveConsole("../x", get_balance_by_utxo).find("Input addr error!"), std::string::npos);
}

TEST_F(DevChain, StakeReportGoesToAFileFromElevenAddresses) {
    std::vector<std::string> staked;
    {
        DBReadWriter db;
        for (int i = 0; i < 10; ++i) {
            staked.push_back(Addr());
            // Each address stakes a different amount, so the line for staked[3] must end in
            // 100000000003 and a mixed-up pairing would fail.
            Stake(db, staked.back(), 100000000000 + i, kNow);
        }
        Commit(db);
    }
    const std::string screen = DriveConsole("", get_all_pledge_addr);
    EXPECT_NE(screen.find("\n---- Pledged address start ----\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find(staked[3] + " : 100000000003\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("---- Number of pledged addresses:10 ----\n\n---- Pledged address end  ----\n\n"),
              std::string::npos)
        << screen;
    {
        DBReadWriter db;
        // The eleventh address tips the report over to the file; the screen then carries nothing
        // but the notice.
        Stake(db, Addr(), 100000000000, kNow);
        Commit(db);
    }
    EXPECT_EQ(DriveConsole("", get_all_pledge_addr), "output to a fileall_pledge.txt\n");
    EXPECT_NE(Read("all_pledge.txt").find("---- Number of pledged addresses:11 ----"), std::string::npos);
}

TEST_F(DevChain, InvestmentTreeCountsTheFirstInvestOutputOfEachTransaction) {
    // Without any investment the function succeeds and prints nothing. The inner check runs while
    // the output is captured.
    EXPECT_EQ(DriveConsole("", [] { EXPECT_EQ(GetBounsAddrInfo(), 0); }), "");

    const std::string node = Addr();
    const std::string investor = Addr();
    {
        DBReadWriter db;
        CTransaction tx = InvestTx(kNow, 500, node);
        // A second output to the same investment address. If it were counted, the total below
        // would be 7800 instead of 500 + 300 = 800.
        auto* second = tx.mutable_utxo()->add_vout();
        second->set_addr(global::ca::kVirtualInvestAddr);
        second->set_value(7000);
        const std::string hash = Store(db, tx);
        // This transaction was altered by hand, so the records leading from node to investor to
        // transaction hash are written by hand as well; the report finds the amount by following
        // them.
        EXPECT_EQ(db.SetBonusAddr(node), DB_SUCCESS);
        EXPECT_EQ(db.SetInvestAddrByBonusAddr(node, investor), DB_SUCCESS);
        EXPECT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr(node, investor, hash), DB_SUCCESS);
        Invest(db, investor, node, 300, kNow);
        Commit(db);
    }
    const std::string out = DriveConsole("", [] { EXPECT_EQ(GetBounsAddrInfo(), 0); });
    // The investor is listed once, with both investments added up.
    EXPECT_EQ(out, "BonusAddr: \033[33m" + node + "\033[0m\nInvestAddr:\n" + investor + "\ntotal invest amount :800\n");

    // An investment hash whose transaction is gone.
    {
        DBReadWriter db;
        // The hash is recorded under the investor but no transaction is stored for it, so the walk
        // fails with -3 instead of skipping the entry.
        EXPECT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr(node, investor, std::string(64, 'e')), DB_SUCCESS);
        Commit(db);
    }
    DriveConsole("", [] { EXPECT_EQ(GetBounsAddrInfo(), -3); });
}

TEST_F(DevChain, TransactionDataIsPrintedAsJsonOrRefused) {
    std::string withJson;
    std::string plain;
    {
        DBReadWriter db;
        CTransaction tx;
        tx.set_data(R"({"TxInfo":{"Name":"\u00e9t\u00e9","N":1}})");
        withJson = Store(db, tx);
        plain = Store(db, CTransaction());
        Commit(db);
    }
    EXPECT_EQ(DriveConsole(withJson, printTxdata),
              "TX hash: {\n    \"TxInfo\": {\n        \"N\": 1,\n        \"Name\": \"\xC3\xA9t\xC3\xA9\"\n    }\n}\n");
    EXPECT_EQ(DriveConsole(plain, printTxdata), "TX hash: data is not JSON\n");
    // An unknown hash leaves only the prompt on the screen; the reason goes to the log.
    EXPECT_EQ(DriveConsole(std::string(64, 'f'), printTxdata), "TX hash: ");
    EXPECT_NE(LogText().find("GetTransactionByHash failed!"), std::string::npos);
}

TEST_F(DevChain, TpsReportWritesOneFilePerHundredHeights) {
    // Blocks lie one second apart with one transaction each, except height 100, which has three so
    // that the last height of the first file can be told apart.
    for (uint64_t h = 0; h <= 250; ++h) Block(h, kNow + h * kSecond, h == 100 ? 3 : 1);
    // The range is split into steps of 100 and the last step is not cut, so an end of 250 gives a
    // file named 200_300.
    DriveConsole("0 250", tps_count);
    for (const char* name : {"TPS_INFO_0_100.txt", "TPS_INFO_100_200.txt", "TPS_INFO_200_300.txt"}) {
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists("TPS_INFO_300_400.txt"));
    const std::string first = Read("TPS_INFO_0_100.txt");
    EXPECT_NE(first.find("height: 100 block: 1 tx: 3\n"), std::string::npos) << first;
    // Both ends count: heights 0 to 100 are 101 blocks with 100 + 3 = 103 transactions. They span
    // 100 seconds, and 103 / 100 in whole numbers is 1.
    EXPECT_NE(first.find("block sum 101\ntx sum 103\nTPS : 1\n"), std::string::npos) << first;
    // Heights past the top end the last report after its first line.
    EXPECT_EQ(Read("TPS_INFO_200_300.txt"), "TPS_INFO:\n");

    // Boundary blocks of equal time: the span counts as one second.
    Block(300, kNow, 4, "a");
    Block(301, kNow, 2, "b");
    // Called directly, without the prompts and the splitting into hundreds. The two blocks hold 4
    // + 2 transactions, which over one second makes 6; a span of zero could not be divided by.
    get_tx_hash_by_height(300, 301);
    EXPECT_NE(Read("TPS_INFO_300_301.txt").find("TPS : 6\n"), std::string::npos);
    // A repeated run appends.
    get_tx_hash_by_height(300, 301);
    EXPECT_EQ(Count(Read("TPS_INFO_300_301.txt"), "TPS_INFO:"), 2u);

    // A start above the end is refused here, unlike in the block range tool, which falls back to
    // the end height.
    EXPECT_EQ(DriveConsole("5 4", tps_count), "Please input start height:Please input end height:input invalid\n");
    EXPECT_NE(DriveConsole("x", tps_count).find("Input invalid."), std::string::npos);
}

TEST_F(DevChain, RewardBreakdownCountsEachClaimAlone) {
    const std::string self = Addr();
    const std::string owner = Addr();
    const std::string a = Addr();
    const std::string b = Addr();
    CBlock block;
    block.set_height(0);
    // The base is midnight UTC in microseconds, and 3723 seconds is 1 h 2 min 3 s. The report
    // prints the parts without leading zeros, as "2023-7-20 1:2:3".
    block.set_time(1689811200ULL * 1000000 + 3723 * kSecond);  // 2023-07-20 01:02:03
    // A claim paying 70 to a and 30 to b, bonus 150; then one paying 200
    // when its bonus is 150: more than the bonus is paid out.
    for (const auto& [paidA, bonus] : std::vector<std::pair<int64_t, uint64_t>>{{70, 150}, {200, 150}}) {
        CTransaction* tx = block.add_txs();
        tx->set_txtype(global::ca::kTxTypeBonus);
        // The claimed total travels in the transaction's JSON data, while the outputs show who was
        // paid; the report needs both.
        tx->set_data(R"({"TxInfo":{"BonusAmount":)" + std::to_string(bonus) + "}}");
        tx->mutable_utxo()->add_owner(owner);
        auto add = [&](const std::string& addr, int64_t value) {
            auto* out = tx->mutable_utxo()->add_vout();
            out->set_addr(addr);
            out->set_value(value);
        };
        add(a, paidA);
        add(b, 30);
        // The owner's own output and the burnt gas are no rewards to others. Counting either would
        // change the shares: the first claim leaves 150 - 70 - 30 = 50 for the node itself.
        add(owner, 999);
        add(global::ca::kVirtualBurnGasAddr, 5);
    }
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    {
        DBReadWriter db;
        EXPECT_EQ(db.SetBlockHashByBlockHeight(0, block.hash(), true), DB_SUCCESS);
        EXPECT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        Commit(db);
    }
    const std::string out = DriveConsole("0 0 " + self, GetRewardAmount);
    // Rewards are listed in address order, and the addresses are new on every run, so the expected
    // text is built for whichever of the two sorts first.
    const std::string first = a < b ? "reward addr:" + a + "reward amount70\nreward addr:" + b + "reward amount30\n"
                                    : "reward addr:" + b + "reward amount30\nreward addr:" + a + "reward amount70\n";
    EXPECT_NE(out.find("2023-7-20 1:2:3(1)\n" + first + "self node reward addr:" + self +
                       "self node reward amount:50total reward amount150"),
              std::string::npos)
        << out;
    // The second claim pays out 200 + 30 = 230 from a bonus of 150, so the node's share stops at 0
    // instead of going below it. The total is again 150, not 300, as nothing carries over from the
    // first claim.
    EXPECT_NE(out.find("self node reward amount:0total reward amount150"), std::string::npos) << out;

    EXPECT_NE(DriveConsole("0 0 nonsense", GetRewardAmount).find("Input addr error!"), std::string::npos);
}

TEST_F(DevChain, GasEstimateOfATransfer) {
    const std::string from = Addr();
    const std::string to = Addr();
    {
        DBReadWriter db;
        blockfix::Fund(db, from, 5000, 1);
        Commit(db);
    }
    const std::string dashes(39, '-');
    // One UTXO, three planned outputs, type "Tx": 100 x (34 + 64 + 34 x 3 + 2).
    std::string out;
    // The sum in the brackets is 202, and times 100 that is 20200.
    out = DriveConsole(from + " " + to, [] { EXPECT_TRUE(PrecomputeGas()); });
    EXPECT_NE(out.find(dashes + "\ngas = 20200\n"), std::string::npos) << out;
    // Paying oneself plans two outputs.
    out = DriveConsole(from + " " + from, [] { EXPECT_TRUE(PrecomputeGas()); });
    // With one planned output fewer the sum is 34 + 64 + 34 x 2 + 2 = 168, hence 16800.
    EXPECT_NE(out.find("gas = 16800\n"), std::string::npos) << out;
    // The receiver was never funded, so as a sender it has no UTXO to plan with and the estimate
    // returns false.
    out = DriveConsole(to + " " + from, [] { EXPECT_FALSE(PrecomputeGas()); });
    EXPECT_NE(out.find("FindUtxo failed!"), std::string::npos) << out;
}

TEST_F(DevChain, BenchmarkWriterRefusesANonPositiveInterval) {
    EXPECT_EQ(DriveConsole("0", printBenchmarkToFile),
              "enter write time interval (unit second) :time interval less or equal to 0\n");
    // A negative number is read as a number and then refused for its value, whereas an empty
    // answer fails earlier, as invalid input.
    EXPECT_NE(DriveConsole("-3", printBenchmarkToFile).find("time interval less or equal to 0"), std::string::npos);
    EXPECT_NE(DriveConsole("", printBenchmarkToFile).find("Input invalid."), std::string::npos);
    // None of the refused answers may have switched the automatic writing on.
    EXPECT_FALSE(bBenchmarkAutoWrite.load());
}

}  // namespace
