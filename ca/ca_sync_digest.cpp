/*
 * Folds a list of texts into one SHA-256 text that does not depend on the order of the list.
 */
#include "ca/ca_sync_digest.h"

#include <algorithm>

#include "utils/hash.h"

bool SortedHashesDigest(std::vector<std::string>& hashes, std::string& out)
{
    std::sort(hashes.begin(), hashes.end());
    std::string joined;
    for (const std::string& hash : hashes)
    {
        joined += hash;
    }
    // pop_back needs a non-empty text. The list b2, a1 is joined to a1b2 and hashed as a1b.
    if (!joined.empty())
    {
        joined.pop_back();
    }
    out = getsha256hash(joined);
    return true;
}
