// Order of the block pipeline's set of blocks waiting to be saved.
#pragma once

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

}  // namespace compator
