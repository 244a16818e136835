// Posts stored and removed blocks to the configured block browser. Until
// the posting workers exist it only keeps the blocks handed to it for
// rollback, in order, and its workers never run unless switched on.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "block.pb.h"

class CBlockHttpCallback {
public:
    CBlockHttpCallback() = default;

    // Whether the posting workers run.
    bool IsRunning() const { return running_; }
    void SetRunning(bool running) { running_ = running; }

    // Queues a removed block for posting to the rollback endpoint; true
    // when it was queued, false when the queue is full.
    bool RollbackBlock(const CBlock& block);
    // The removed blocks queued so far, oldest first.
    std::vector<CBlock> RollbackQueue() const;

private:
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::vector<CBlock> rollback_queue_;
};
