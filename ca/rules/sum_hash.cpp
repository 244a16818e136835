// Sum hashes of the 100-height segments of the chain.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ca/rules/chain_rules.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/accounts/hash.h"
#include "utils/text/string_util.h"

// Condenses each run of 100 block heights into one hash, stored under the run's last height.
// CalcHeightsSumHash decides whether the segment around a height is complete, takes its bounds
// from the ceiling and floor helpers, and has CalculateHeightSumHash read the block hashes. These
// are digested per height, then the digests together. Every digest sorts its input first, so the
// order in which the store returns hashes cannot change the result.
bool SortedHashesDigest(std::vector<std::string>& hashes, std::string& out)
{
    std::sort(hashes.begin(), hashes.end());
    out = getsha256hash(StringUtil::concat(hashes, ""));
    return true;
}

namespace ca_algorithm {

namespace {
constexpr uint64_t kSegment = 100;
}

uint64_t GetSumHashCeilingHeight(uint64_t height)
{
    if (height == 0) return kSegment;
    if (height % kSegment == 0) return height;
    return (height / kSegment + 1) * kSegment;
}

// A multiple of 100 closes its segment, so its floor is one segment lower: 300 and 250 both give
// 200.
uint64_t GetSumHashFloorHeight(uint64_t height)
{
    if (height % kSegment == 0) return height - kSegment;
    return (height / kSegment) * kSegment;
}

bool SumHeightsHash(const std::map<uint64_t, std::vector<std::string>>& height_blocks, std::string& out)
{
    std::vector<std::string> height_digests;
    height_digests.reserve(height_blocks.size());
    for (const auto& [height, hashes] : height_blocks)
    {
        // The digest sorts in place, and the caller's map is const.
        std::vector<std::string> copy = hashes;
        std::string digest;
        SortedHashesDigest(copy, digest);
        height_digests.push_back(std::move(digest));
    }
    return SortedHashesDigest(height_digests, out);
}

// end_height is exclusive. One failed height read fails the whole sum, leaving sum_hash untouched.
bool CalculateHeightSumHash(uint64_t start_height, uint64_t end_height, DBReadWriter& db_writer,
                            std::string& sum_hash)
{
    std::map<uint64_t, std::vector<std::string>> height_blocks;
    for (uint64_t height = start_height; height < end_height; ++height)
    {
        std::vector<std::string> hashes;
        if (db_writer.GetBlockHashsByBlockHeight(height, hashes) != DB_SUCCESS)
        {
            ERRORLOG("calculate sum hash fail");
            return false;
        }
        height_blocks.emplace(height, std::move(hashes));
    }
    return SumHeightsHash(height_blocks, sum_hash);
}

int CalcHeightsSumHash(uint64_t block_height, DBReadWriter& db_writer)
{
    if (block_height == 0) return 0;
    const uint64_t ceiling = GetSumHashCeilingHeight(block_height);
    if (block_height % kSegment != 0)
    {
        // The block just written completes its segment only at the last
        // height; below it the segment is complete only once the top has
        // passed it (a fork saved into an older segment).
        uint64_t top = 0;
        if (db_writer.GetBlockTop(top) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockTop error!");
            return -1;
        }
        // With top 280, a block at 250 stores nothing; with top 320 its segment is summed again.
        if (top < ceiling) return 0;
    }

    std::string sum_hash;
    // For height 250 this reads 201 to 300: floor 200 plus 1, up to but excluding 301.
    if (!CalculateHeightSumHash(GetSumHashFloorHeight(block_height) + 1, ceiling + 1, db_writer, sum_hash))
    {
        return -2;
    }
    if (db_writer.SetSumHashByHeight(ceiling, sum_hash) != DB_SUCCESS)
    {
        return -3;
    }
    INFOLOG("set height sum hash at height {} hash: {}, key: {}", block_height, sum_hash, ceiling);
    return 0;
}

}  // namespace ca_algorithm
