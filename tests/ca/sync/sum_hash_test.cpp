/*
 * Checks the digests that sum up block hashes over segments of 100 heights, from the rounding of
 * heights through in-memory digests to the values kept in the store. The store tests write block
 * hashes and the top into an open batch, call CalcHeightsSumHash, and read the result back from
 * that batch under the segment's last height. Hashes and top must be in place before the call,
 * because they decide whether a segment is complete and what goes into its sum. Expected values
 * are fixed digests or come from ExpectedSumHash, which digests the same stored hashes by another
 * route.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "ca/sync/sync_block.h"
#include "tests/ca/rules/chain_state.h"

namespace {
class SumHashStore : public chainstate::ChainStateTest {};

// The result for no heights at all. It is also compared with a stored sum to rule out that a full
// segment was digested as if it were empty.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string BlockHash(uint64_t height, char fork = 'a')
{
    // The letter keeps heights apart once zeros are appended: 1 gives "1a00..." and 10 gives
    // "10a0...", whereas bare digits would pad to the same text. It also tells forks of one height
    // apart.
    std::string hash = std::to_string(height) + fork;
    return hash + std::string(64 - hash.size(), '0');
}

// Stores one block hash per height from..to and moves the top to `to`.
void StoreChain(DBReadWriter& db, uint64_t from, uint64_t to)
{
    // A failed ASSERT leaves just this helper, not the calling test, which goes on with a partly
    // stored chain.
    for (uint64_t h = from; h <= to; ++h) ASSERT_EQ(db.SetBlockHashByBlockHeight(h, BlockHash(h)), DB_SUCCESS);
    ASSERT_EQ(db.SetBlockTop(to), DB_SUCCESS);
}

// The sum hash of the given heights as stored in the batch, computed
// independently of the store walk.
std::string ExpectedSumHash(DBReadWriter& db, uint64_t first, uint64_t last)
{
    std::map<uint64_t, std::vector<std::string>> heights;
    // Both bounds are included here, while CalculateHeightSumHash stops before its end: heights 1
    // to 100 are (1, 100) here and (1, 101) there. EXPECT is used because ASSERT cannot return
    // from a function that yields a string.
    for (uint64_t h = first; h <= last; ++h) EXPECT_EQ(db.GetBlockHashsByBlockHeight(h, heights[h]), DB_SUCCESS);
    std::string out;
    SyncBlock::SumHeightsHash(heights, out);
    return out;
}

TEST(SumHashSegments, CeilingAndFloorHeights)
{
    const std::vector<std::pair<uint64_t, uint64_t>> ceilings = {{0, 100},   {1, 100},   {99, 100},
                                                                 {100, 100}, {101, 200}, {200, 200}};
    for (const auto& [height, ceiling] : ceilings)
        EXPECT_EQ(ca_algorithm::GetSumHashCeilingHeight(height), ceiling) << height;
    // The floor is strictly below the height, so 100 gives 0 and not 100. A segment thus runs from
    // floor + 1 to ceiling: height 199 belongs to 101 to 200.
    const std::vector<std::pair<uint64_t, uint64_t>> floors = {{1, 0},     {99, 0},    {100, 0},
                                                               {101, 100}, {199, 100}, {200, 100}};
    for (const auto& [height, floor] : floors) EXPECT_EQ(ca_algorithm::GetSumHashFloorHeight(height), floor) << height;
}

TEST(SyncDigests, FixedVectors)
{
    std::vector<std::string> pair = {std::string(64, 'b'), std::string(64, 'a')};
    std::string out;
    EXPECT_TRUE(SortedHashesDigest(pair, out));
    EXPECT_EQ(out, "6538d80f338cacdd4f1ffff4b6ce5ea44c0c1e7499e58693a2b3a6665e9b4f56");
    // The caller's vector is itself sorted: it went in as b, a and comes back as a, b.
    EXPECT_EQ(pair, (std::vector<std::string>{std::string(64, 'a'), std::string(64, 'b')}));

    EXPECT_TRUE(SyncBlock::SumHeightsHash({}, out));
    EXPECT_EQ(out, kEmptyDigest);
    // The same two hashes as in the pair above give another digest, because each height is
    // digested first and the sum is taken over those results.
    EXPECT_TRUE(SyncBlock::SumHeightsHash({{1, {std::string(64, 'a')}}, {2, {std::string(64, 'b')}}}, out));
    EXPECT_EQ(out, "00bc9f4a08e75cccc2834a2749c70ea674137bdebad8e5e9ad0a73219db063de");
}

TEST(SyncDigests, SumDependsOnlyOnTheHashesPerHeight)
{
    const std::string x = std::string(64, 'x'), y = std::string(64, 'y'), z = std::string(64, 'z');
    std::string a, b, c;
    SyncBlock::SumHeightsHash({{5, {x, y}}, {6, {z}}}, a);
    SyncBlock::SumHeightsHash({{5, {y, x}}, {6, {z}}}, b);
    EXPECT_EQ(a, b);
    // Per-height digests are sorted as text, so which height holds which set
    // does not matter either; moving a hash to another height does.
    SyncBlock::SumHeightsHash({{7, {z}}, {9, {y, x}}}, c);
    EXPECT_EQ(a, c);
    SyncBlock::SumHeightsHash({{5, {x}}, {6, {y, z}}}, c);
    EXPECT_NE(a, c);
}

TEST_F(SumHashStore, SegmentSumHashIsStoredWhenItsLastBlockIsSaved)
{
    DBReadWriter db;
    std::string stored;
    for (uint64_t h = 1; h <= 99; ++h)
    {
        StoreChain(db, h, h);
        // Returns 0 although nothing is stored yet, so 0 also means that there was nothing to do.
        ASSERT_EQ(ca_algorithm::CalcHeightsSumHash(h, db), 0) << h;
    }
    EXPECT_EQ(db.GetSumHashByHeight(100, stored), DB_NOT_FOUND);

    StoreChain(db, 100, 100);
    ASSERT_EQ(ca_algorithm::CalcHeightsSumHash(100, db), 0);
    ASSERT_EQ(db.GetSumHashByHeight(100, stored), DB_SUCCESS);
    EXPECT_EQ(stored, ExpectedSumHash(db, 1, 100));
    EXPECT_NE(stored, kEmptyDigest);
    EXPECT_EQ(ca_algorithm::CalcHeightsSumHash(0, db), 0);
}

TEST_F(SumHashStore, ForkInACompleteSegmentRewritesItsSumHash)
{
    DBReadWriter db;
    StoreChain(db, 1, 150);
    ASSERT_EQ(db.SetBlockHashByBlockHeight(120, BlockHash(120, 'b')), DB_SUCCESS);
    // Height 120 belongs to the segment ending at 200, but the top is 150, so the call succeeds
    // without writing.
    ASSERT_EQ(ca_algorithm::CalcHeightsSumHash(120, db), 0);
    std::string stored;
    EXPECT_EQ(db.GetSumHashByHeight(200, stored), DB_NOT_FOUND);

    StoreChain(db, 151, 230);
    ASSERT_EQ(ca_algorithm::CalcHeightsSumHash(200, db), 0);
    std::string before;
    ASSERT_EQ(db.GetSumHashByHeight(200, before), DB_SUCCESS);

    ASSERT_EQ(db.SetBlockHashByBlockHeight(120, BlockHash(120, 'c')), DB_SUCCESS);
    // With the top at 230 the segment 101 to 200 is complete, so a late block in its middle is
    // enough to recompute the sum.
    ASSERT_EQ(ca_algorithm::CalcHeightsSumHash(120, db), 0);
    ASSERT_EQ(db.GetSumHashByHeight(200, stored), DB_SUCCESS);
    EXPECT_NE(stored, before);
    EXPECT_EQ(stored, ExpectedSumHash(db, 101, 200));
    std::vector<std::string> at120;
    ASSERT_EQ(db.GetBlockHashsByBlockHeight(120, at120), DB_SUCCESS);
    // Hashes of one height are added, not replaced: 'a' from StoreChain, then 'b' and 'c'.
    EXPECT_EQ(at120.size(), 3u);
}

TEST_F(SumHashStore, ForksStoredInAnotherOrderGiveTheSameSumHash)
{
    std::string first, second;
    {
        DBReadWriter db;
        StoreChain(db, 1, 100);
        ASSERT_EQ(db.SetBlockHashByBlockHeight(50, BlockHash(50, 'b')), DB_SUCCESS);
        ASSERT_TRUE(ca_algorithm::CalculateHeightSumHash(1, 101, db, first));
    }
    {
        // The first batch was never committed, so this one starts without its hashes; the check on
        // at50 below would fail otherwise.
        DBReadWriter db;
        for (uint64_t h = 1; h <= 100; ++h)
        {
            if (h == 50)
            {
                ASSERT_EQ(db.SetBlockHashByBlockHeight(h, BlockHash(50, 'b')), DB_SUCCESS);
            }
            ASSERT_EQ(db.SetBlockHashByBlockHeight(h, BlockHash(h)), DB_SUCCESS);
        }
        // No top is set in this batch: summing a given range needs just the hashes of its heights.
        ASSERT_TRUE(ca_algorithm::CalculateHeightSumHash(1, 101, db, second));
        std::vector<std::string> at50;
        ASSERT_EQ(db.GetBlockHashsByBlockHeight(50, at50), DB_SUCCESS);
        // Confirms that the fork really is stored first here, without which equal sums would prove
        // nothing about order.
        ASSERT_EQ(at50.front(), BlockHash(50, 'b'));
    }
    EXPECT_EQ(first, second);
}

TEST_F(SumHashStore, SumHashFailuresWriteNothing)
{
    DBReadWriter db;
    std::string out = "untouched";
    // An empty range is the digest of nothing.
    EXPECT_TRUE(ca_algorithm::CalculateHeightSumHash(5, 5, db, out));
    EXPECT_EQ(out, kEmptyDigest);

    // No top yet: a block inside a segment cannot tell whether it is complete.
    ASSERT_EQ(db.SetBlockHashByBlockHeight(1, BlockHash(1)), DB_SUCCESS);
    EXPECT_EQ(ca_algorithm::CalcHeightsSumHash(1, db), -1);
    EXPECT_NE(LogText().find("GetBlockTop error!"), std::string::npos);

    for (uint64_t h = 1; h <= 100; ++h)
    {
        if (h != 50)
        {
            ASSERT_EQ(db.SetBlockHashByBlockHeight(h, BlockHash(h)), DB_SUCCESS);
        }
    }
    // Makes the segment look complete, so that the gap at height 50 is what the following calls
    // run into.
    ASSERT_EQ(db.SetBlockTop(100), DB_SUCCESS);
    out = "untouched";
    EXPECT_FALSE(ca_algorithm::CalculateHeightSumHash(1, 101, db, out));
    EXPECT_EQ(out, "untouched");
    // Differs from the -1 above: there the top could not be read, here the sum could not be
    // computed.
    EXPECT_EQ(ca_algorithm::CalcHeightsSumHash(100, db), -2);
    EXPECT_NE(LogText().find("calculate sum hash fail"), std::string::npos);
    std::string stored;
    EXPECT_EQ(db.GetSumHashByHeight(100, stored), DB_NOT_FOUND);
}

}  // namespace
