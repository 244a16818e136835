// The order over blocks: the pipeline's set of blocks waiting to be saved,
// and the one order that settles every conflict between blocks.
#pragma once

#include <cstdint>
#include <string>

#include "block.pb.h"

namespace compator {

// Lower height first; at equal heights the earlier time. Two blocks of equal
// height and time are one element of a set ordered so.
struct BlockTimeAscending {
    bool operator()(const CBlock& a, const CBlock& b) const
    {
        if (a.height() != b.height())
        {
            return static_cast<uint64_t>(a.height()) < static_cast<uint64_t>(b.height());
        }
        return a.time() < b.time();
    }
};

// The settlement order: lower height, then earlier time, then lower hash.
// A node's store is what applying the blocks it holds in this order gives,
// each block that conflicts with one before it refused; no two distinct
// blocks are equal in it. Every fact it reads is in the block itself, so
// every node orders any two blocks alike.
inline bool SettlesBefore(uint64_t height_a, uint64_t time_a, const std::string& hash_a, uint64_t height_b,
                          uint64_t time_b, const std::string& hash_b)
{
    if (height_a != height_b) return height_a < height_b;
    if (time_a != time_b) return time_a < time_b;
    return hash_a < hash_b;
}

struct BlockSettleOrder {
    bool operator()(const CBlock& a, const CBlock& b) const
    {
        return SettlesBefore(static_cast<uint64_t>(a.height()), a.time(), a.hash(), static_cast<uint64_t>(b.height()),
                             b.time(), b.hash());
    }
};

}  // namespace compator
