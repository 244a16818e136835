#include "ca/ca_block_http_callback.h"

namespace {
// Nothing drains the queue before the posting workers exist; a bound keeps
// a long-running node from holding every removed block.
constexpr size_t kMaxQueuedRollbacks = 10000;
}

bool CBlockHttpCallback::RollbackBlock(const CBlock& block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (rollback_queue_.size() >= kMaxQueuedRollbacks) return false;
    rollback_queue_.push_back(block);
    return true;
}

std::vector<CBlock> CBlockHttpCallback::RollbackQueue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rollback_queue_;
}
