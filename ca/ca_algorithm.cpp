/*
 * Computes the hash texts of transactions and blocks and the Merkle root of a block's
 * transactions. The root is built from the stored hash fields, so these must be filled in before
 * it is asked for.
 */
#include "ca/ca_algorithm.h"

#include <algorithm>
#include <vector>

#include "utils/hash.h"

namespace ca_algorithm {

std::string CalcTransactionHash(CTransaction tx)
{
    tx.clear_hash();
    tx.clear_verifysign();
    return getsha256hash(tx.SerializeAsString());
}

std::string CalcBlockHash(CBlock block)
{
    block.clear_hash();
    block.clear_sign();
    return getsha256hash(block.SerializeAsString());
}

std::string CalcBlockMerkle(CBlock cblock)
{
    if (cblock.txs_size() == 0)
    {
        return "";
    }
    // All levels live in one growing list; `start` is the first node of the
    // current level and `count` its width.
    std::vector<std::string> nodes;
    nodes.reserve(2 * cblock.txs_size());
    for (const CTransaction& tx : cblock.txs())
    {
        nodes.push_back(tx.hash());
    }
    size_t start = 0;
    size_t count = nodes.size();
    // With three transactions the parents of (0,1) and (2,2) land at 3 and 4, start becomes 3 and
    // count 2; their parent lands at 5, count becomes 1 and the last node is the root.
    while (count > 1)
    {
        for (size_t i = 0; i < count; i += 2)
        {
            const size_t j = std::min(i + 1, count - 1);
            std::string joined = getsha256hash(nodes[start + i]) + getsha256hash(nodes[start + j]);
            nodes.push_back(getsha256hash(joined));
        }
        start += count;
        count = (count + 1) / 2;
    }
    return nodes.back();
}

}  // namespace ca_algorithm
