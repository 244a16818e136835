/*
 * Reduces lists of block hashes to one digest in two levels: the hashes of a height first, then
 * the digests of all heights through the same routine.
 */
#include "ca/ca_sync_block.h"

#include <algorithm>

#include "utils/hash.h"
#include "utils/string_util.h"

bool SortedHashesDigest(std::vector<std::string>& hashes, std::string& out)
{
    std::sort(hashes.begin(), hashes.end());
    out = getsha256hash(StringUtil::concat(hashes, ""));
    return true;
}

bool SyncBlock::SumHeightsHash(const std::map<uint64_t, std::vector<std::string>>& height_blocks,
                               std::string& out)
{
    std::vector<std::string> height_digests;
    height_digests.reserve(height_blocks.size());
    for (const auto& [height, hashes] : height_blocks)
    {
        // The digest sorts its argument in place, so it works on a copy and leaves the caller's
        // map untouched.
        std::vector<std::string> copy = hashes;
        std::string digest;
        SortedHashesDigest(copy, digest);
        height_digests.push_back(std::move(digest));
    }
    return SortedHashesDigest(height_digests, out);
}
