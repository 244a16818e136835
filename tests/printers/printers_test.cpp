/*
 * Pins the exact text of the block and transaction printers, the chain listings and the database
 * dump. Tests of the pure printers pass a message and a string stream and compare the text with
 * literals or golden files. The listing tests first fill a RocksDB store in a scratch directory
 * through DBReadWriter and commit it, since the printers under test read it back through the
 * global database. That database has to be closed before its directory goes away.
 */
#include "ca/rules/block_print.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/printers/fixture_block.h"
#include "tests/printers/scratch_dir.h"

namespace {

// The node runs in UTC; so must the date lines here.
class Printers : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Universal", 1);
        // Makes the C library pick up the changed TZ, on which local time conversion depends.
        tzset();
    }
};

std::string Golden(const std::string& name) {
    // The path starts at the source tree, so the tests don't depend on the working directory.
    return ScratchDir::Read(std::filesystem::path(ZAV_SOURCE_DIR) / "tests" / "printers" / "golden" / name);
}

std::string TxText(const CTransaction& tx) {
    std::ostringstream text;
    printTx(tx, false, text);
    return text.str();
}

// The data summary lines of a transaction dump.
std::string SummaryOf(const CTransaction& tx) {
    std::string text = TxText(tx);
    // The 9 is the length of the marker "data -> \n", so the result starts right after it and
    // stops just before the version line. An empty result means that no summary was printed.
    auto from = text.find("data -> \n") + 9;
    return text.substr(from, text.find("version -> ") - from);
}

}  // namespace

TEST_F(Printers, FormatTime) {
    // Times are microseconds: 1700000000123456 is shown as second 1700000000, and the full number
    // follows in parentheses. Date parts are not padded with zeros, and the colour reset comes
    // before the line break.
    struct Case { uint64_t time; bool coloured; std::string want; } cases[] = {
        {1689724800000000, false, "2023-7-19 0:0:0(1689724800000000)\n"},
        {1689724800000000, true, "\033[1m\033[40;37m2023-7-19 0:0:0(1689724800000000)\033[0m\n"},
        {1700000000123456, false, "2023-11-14 22:13:20(1700000000123456)\n"},
        {0, false, "1970-1-1 0:0:0(0)\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(PrintFormatTime(c.time, c.coloured, out), 0);
        EXPECT_EQ(out.str(), c.want);
    }
}

TEST_F(Printers, BlockGoldenTexts) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the fixture block stands on the test genesis block";
#endif
    CBlock block = GenesisFixtureBlock();
    // Asserted before the golden comparison, so that missing keys are reported as such and not as
    // a long text difference.
    ASSERT_EQ(block.txs(0).utxo().vin(0).vinsign().sign().size(), 64u) << "test keys missing";
    for (bool coloured : {false, true}) {
        std::ostringstream out;
        EXPECT_EQ(printBlock(block, coloured, out), 0);
        EXPECT_EQ(out.str(), Golden(coloured ? "genesis_fixture_coloured.txt" : "genesis_fixture_plain.txt"));
        // The plain form is what the HTTP block dump serves: no escapes at all.
        if (!coloured) {
            EXPECT_EQ(out.str().find('\033'), std::string::npos);
        }
    }
}

TEST_F(Printers, BlockWithoutSignaturesGoesOnWithTime) {
    CBlock block;
    block.set_time(1689724800000000);
    std::ostringstream out;
    printBlock(block, false, out);
    // The signature count in brackets is 0 and the time line follows directly, with no signature
    // lines or gap between them.
    EXPECT_NE(out.str().find("\nblockverifySign[0]\nTime-> 2023-7-19 0:0:0(1689724800000000)\n"), std::string::npos)
        << out.str();
}

TEST_F(Printers, DataSummary) {
    const std::string full = "  TxType : {}\n  Consensus : 15\n  Gas : 0\n  Cost : 0\n";
    auto lines = [&](const std::string& type, const std::string& extra) {
        std::string text = full;
        // Works on a copy, so the template keeps its {} for the next case. The 2 is the length of
        // that mark.
        return text.replace(text.find("{}"), 2, type) + extra;
    };
    // A summary is all or nothing. A stake whose amount is the string "500", or an unstake without
    // UnstakeUtxo, loses even the four common lines, while type 4 needs no more than a TxInfo. The
    // type is printed as a signed number, so 4294967295 shows as -1.
    struct Case { uint32_t txType; std::string data; std::string want; } cases[] = {
        {1, R"({"TxInfo":{}})", ""},  // transfers never get a summary
        {4294967295u, R"({"TxInfo":{}})", lines("-1", "")},
        {2, R"({"other":1})", ""},  // no TxInfo: nothing, not even TxType
        {2, R"({"TxInfo":{"StakeAmount":500,"StakeType":"Net"}})",
         lines("2", "  StakeType : Net\n  StakeAmount : 500\n")},
        {2, R"({"TxInfo":{"StakeAmount":"500","StakeType":"Net"}})", ""},
        {3, R"({"TxInfo":{"UnstakeUtxo":"u1"}})", lines("3", "  UnstakeUtxo : u1\n")},
        {3, R"({"TxInfo":{}})", ""},
        {4, R"({"TxInfo":{}})", lines("4", "")},
        {4, "not json", ""},
        {7, "", ""},
    };
    for (const auto& c : cases) {
        CTransaction tx;
        tx.set_txtype(c.txType);
        tx.set_consensus(15);
        tx.set_data(c.data);
        EXPECT_EQ(SummaryOf(tx), c.want) << c.txType << " " << c.data;
        // The raw data always closes the dump.
        EXPECT_TRUE(TxText(tx).ends_with("----------------------------\n" + c.data + "\n"));
    }
}

namespace {

// One repeated character makes a hash easy to recognise by the six characters that the short
// listings show.
std::string HashOf(char c) { return std::string(64, c); }

// Heights 0 to 5 with hashes "aaa...", "bbb...", ...; height 2 also holds a
// block "000..." (sorted first, stored second, newer); height 3 also lists a
// block "deadbe..." whose record is missing.
class PrinterStore : public Printers {
protected:
    void SetUp() override {
        // This override hides the base version, so it must be called for the time zone to be set.
        Printers::SetUp();
        dir_ = std::make_unique<ScratchDir>();
        ASSERT_TRUE(DBInit((dir_->path() / "data.db").string()));
        DBReadWriter writer;
        // Height 0 gets 'a' and an empty previous hash; height 3 gets 'd', previous 'c' and time
        // 103.
        for (int h = 0; h <= 5; ++h) Store(writer, h, HashOf('a' + h), h == 0 ? "" : HashOf('a' + h - 1), 100 + h);
        Store(writer, 2, HashOf('0'), HashOf('b'), 500);
        ASSERT_EQ(writer.SetBlockHashByBlockHeight(3, "deadbe" + std::string(58, 'f')), DB_SUCCESS);
        // Store doesn't touch the top height, so it is set by hand to match the highest block.
        ASSERT_EQ(writer.SetBlockTop(5), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    void TearDown() override {
        // The database is closed before the scratch directory that holds its files is removed.
        DBDestory();
        dir_.reset();
    }
    static void Store(DBReadWriter& writer, int height, const std::string& hash, const std::string& prev,
                      uint64_t time) {
        CBlock block;
        block.set_height(height);
        block.set_hash(hash);
        block.set_prevhash(prev);
        block.set_time(time);
        // A failed ASSERT returns from this helper only; SetUp goes on, with the failure recorded.
        ASSERT_EQ(writer.SetBlockByBlockHash(hash, block.SerializeAsString()), DB_SUCCESS);
        // Adds to the hashes listed at this height and keeps earlier ones, which is how height 2
        // comes to hold two blocks.
        ASSERT_EQ(writer.SetBlockHashByBlockHeight(height, hash), DB_SUCCESS);
    }
    std::unique_ptr<ScratchDir> dir_;
};

// Frame shared by the listings. An out-of-range start gives the head and an error text, with no
// tail.
const std::string kHead = "top:\n--------------\n";
const std::string kTail = "--------------\n";

}  // namespace

TEST_F(PrinterStore, Listings) {
    const std::string all = "5\tffffff \n4\teeeeee \n3\tdddddd deadbe \n2\t000000 cccccc \n1\tbbbbbb \n0\taaaaaa \n";
    // A count of zero or less in printBlocks means all heights, and a count larger than the chain
    // stops at height 0. Ranges run downwards, so start 3 with count 2 gives heights 3 and 2. The
    // hash without a record is listed by itself, and gets empty parentheses when previous hashes
    // are asked for.
    struct Case { std::string got, want; } cases[] = {
        {printBlocks(0, false), kHead + all + kTail},
        {printBlocks(-2, false), kHead + all + kTail},
        {printBlocks(1, false), kHead + "5\tffffff \n" + kTail},
        {printRangeBlocks(5, 100, false), kHead + all + kTail},
        {printRangeBlocks(3, 2, true),
         kHead + "3\tdddddd(cccccc) deadbe() \n2\t000000(bbbbbb) cccccc(bbbbbb) \n" + kTail},
        {printRangeBlocks(0, 0, true), kHead + "0\taaaaaa() \n" + kTail},
        {printRangeBlocks(6, 10, false), kHead + "height error,Current height 5"},
        {printRangeBlocks(-1, 10, false), kHead + "height error,Current height 5"},
        {printBlocksHash(2, true),
         kHead + "5\n" + HashOf('f') + "(eeeeee) \n\n4\n" + HashOf('e') + "(dddddd) \n\n" + kTail},
        {printBlocksHash(1, false), kHead + "5\n" + HashOf('f') + " \n\n" + kTail},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// A listing with previous hashes reads each listed block whole: it stops
// before the block that would take the stored bytes read past the bound,
// with the later row it belongs to; a first row is cut before it.
TEST_F(Printers, ListingWithPreviousHashesStopsAtItsReadBound) {
    ScratchDir dir;
    ASSERT_TRUE(DBInit((dir.path() / "data.db").string()));
    // Two blocks of 5/8 make 10/8 and exceed the bound. Two of 7/16 make 14/16 and fit, with room
    // for the other fields, but a third makes 21/16.
    const size_t big = kMaxListingReadBytes * 5 / 8, bigger = kMaxListingReadBytes * 7 / 16;
    {
        DBReadWriter writer;
        // Height 3 holds two blocks of 5/8 of the bound; heights 2 to 0
        // hold one of 7/16 each.
        auto store = [&](int height, char c, size_t padding) {
            CBlock block;
            block.set_height(height);
            block.set_hash(HashOf(c));
            // The previous hash uses the next letter, so the stored blocks go up in steps of two
            // letters and no hash appears twice in the expected text.
            block.set_prevhash(HashOf(static_cast<char>(c + 1)));
            block.add_txs()->set_data(std::string(padding, 'p'));
            ASSERT_EQ(writer.SetBlockByBlockHash(HashOf(c), block.SerializeAsString()), DB_SUCCESS);
            ASSERT_EQ(writer.SetBlockHashByBlockHeight(height, HashOf(c)), DB_SUCCESS);
        };
        store(3, 'a', big);
        store(3, 'c', big);
        store(2, 'e', bigger);
        store(1, 'g', bigger);
        store(0, 'i', bigger);
        ASSERT_EQ(writer.SetBlockTop(3), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    // In the first case the second block of height 3 would pass the bound, so the row ends after
    // one. In the second, heights 2 and 1 fit and height 0 is left out whole. Without previous
    // hashes the bound doesn't apply, and all five blocks are listed.
    struct Case { std::string got, want; } cases[] = {
        {printBlocks(10, true), kHead + "3\taaaaaa(bbbbbb) \n" + kTail},
        {printRangeBlocks(2, 10, true), kHead + "2\teeeeee(ffffff) \n1\tgggggg(hhhhhh) \n" + kTail},
        {printBlocks(10, false), kHead + "3\taaaaaa cccccc \n2\teeeeee \n1\tgggggg \n0\tiiiiii \n" + kTail},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    // Closed here because dir is destroyed when the test returns.
    DBDestory();
}

TEST_F(PrinterStore, RocksdbDump) {
    std::ostringstream out;
    // Progress goes to standard output while the dump goes to the given stream, so the two are
    // checked separately.
    testing::internal::CaptureStdout();
    EXPECT_EQ(printRocksdb(2, 2, false, out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rate of progress------>1/2\n");
    // Both blocks of height 2, older first although its hash sorts last.
    auto older = out.str().find("BlockHash -> " + HashOf('c'));
    auto newer = out.str().find("BlockHash -> " + HashOf('0'));
    // npos is the largest size value, so without these checks a missing newer block would still
    // pass the comparison below.
    ASSERT_NE(older, std::string::npos);
    ASSERT_NE(newer, std::string::npos);
    EXPECT_LT(older, newer);

    out.str("");
    testing::internal::CaptureStdout();
    EXPECT_EQ(printRocksdb(0, 1, false, out), 0);  // start 0 ends after height 0
    // The total after the slash is the second argument, not the number of heights dumped, so the
    // second line reads 2/1.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rate of progress------>1/1\nrate of progress------>2/1\n");
    EXPECT_LT(out.str().find("height [1]"), out.str().find("height [0]"));

    out.str("");
    testing::internal::CaptureStdout();
    // A start above the end is refused with -1 before anything is written to either output.
    EXPECT_EQ(printRocksdb(3, 2, false, out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out.str(), "");
}

// The unreadable top counts as height 0, and its row has no hashes. This relies on the other tests
// closing the database when they finish.
TEST_F(Printers, ListingWithoutReadableTopShowsHeightZeroOnly) {
    // No store open: every read fails.
    EXPECT_EQ(printBlocks(0, true), kHead + "0\t\n" + kTail);
}
