// taskPool: the node's eight named worker pools. Message handlers of the
// network dispatcher and jobs of the chain run on them. One instance per
// process, reached through MagicSingleton<taskPool>.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "common/thread_pool.h"

namespace google::protobuf {
class Message;
}

// Pool threads seen by the warm-up, ordered by native handle, and the lock
// that guards the set.
extern std::set<pthread_t> thread_ids;
extern std::mutex gettidMutex;

// The warm-up task: records the running pool thread.
void Gettid();

class taskPool {
public:
    using MessagePtr = std::shared_ptr<google::protobuf::Message>;

    taskPool();
    ~taskPool() = default;  // members go in reverse order: work first, ca last

    // Runs 100 warm-up tasks per thread on every pool, prints the number of
    // threads seen and pins each of them to the next processor in turn.
    void taskPool_init();

    // Message tasks: the handler runs with copies of the message pointer and
    // the message context; its result is discarded. A task charged to an
    // owner (the connection it came from) with its size shares the pool's
    // bound: false when that refused it (FifoThreadPool). Owner 0: a task of
    // the node's own, never refused.
    template <typename H, typename Ctx>
    bool commit_ca_task(H&& handler, const MessagePtr& msg, const Ctx& ctx, uint64_t owner = 0, uint64_t bytes = 0) { return Bind(ca_, std::forward<H>(handler), msg, ctx, owner, bytes); }
    template <typename H, typename Ctx>
    bool commit_net_task(H&& handler, const MessagePtr& msg, const Ctx& ctx, uint64_t owner = 0, uint64_t bytes = 0) { return Bind(net_, std::forward<H>(handler), msg, ctx, owner, bytes); }
    template <typename H, typename Ctx>
    bool commit_broadcast_task(H&& handler, const MessagePtr& msg, const Ctx& ctx, uint64_t owner = 0, uint64_t bytes = 0) { return Bind(broadcast_, std::forward<H>(handler), msg, ctx, owner, bytes); }
    template <typename H, typename Ctx>
    bool commit_tx_task(H&& handler, const MessagePtr& msg, const Ctx& ctx, uint64_t owner = 0, uint64_t bytes = 0) { return Bind(tx_, std::forward<H>(handler), msg, ctx, owner, bytes); }
    template <typename H, typename Ctx>
    bool commit_syncBlock_task(H&& handler, const MessagePtr& msg, const Ctx& ctx, uint64_t owner = 0, uint64_t bytes = 0) { return Bind(syncBlock_, std::forward<H>(handler), msg, ctx, owner, bytes); }
    template <typename H, typename Ctx>
    bool commit_saveBlock_task(H&& handler, const MessagePtr& msg, const Ctx& ctx, uint64_t owner = 0, uint64_t bytes = 0) { return Bind(saveBlock_, std::forward<H>(handler), msg, ctx, owner, bytes); }
    template <typename H, typename Ctx>
    bool commit_block_task(H&& handler, const MessagePtr& msg, const Ctx& ctx, uint64_t owner = 0, uint64_t bytes = 0) { return Bind(block_, std::forward<H>(handler), msg, ctx, owner, bytes); }

    // Any parameterless callable; it is copied into the task.
    template <typename F>
    void commit_ca_task(F&& task) { ca_.schedule(std::forward<F>(task)); }
    template <typename F>
    void commit_tx_task(F&& task) { tx_.schedule(std::forward<F>(task)); }
    template <typename F>
    void commit_syncBlock_task(F&& task) { syncBlock_.schedule(std::forward<F>(task)); }
    template <typename F>
    void commit_block_task(F&& task) { block_.schedule(std::forward<F>(task)); }
    template <typename F>
    void commit_work_task(F&& task) { work_.schedule(std::forward<F>(task)); }

    size_t ca_active() const { return ca_.active(); }
    size_t ca_pending() const { return ca_.pending(); }
    size_t net_active() const { return net_.active(); }
    size_t net_pending() const { return net_.pending(); }
    size_t broadcast_active() const { return broadcast_.active(); }
    size_t broadcast_pending() const { return broadcast_.pending(); }
    size_t tx_active() const { return tx_.active(); }
    size_t tx_pending() const { return tx_.pending(); }
    size_t syncBlock_active() const { return syncBlock_.active(); }
    size_t syncBlock_pending() const { return syncBlock_.pending(); }
    size_t saveBlock_active() const { return saveBlock_.active(); }
    size_t saveBlock_pending() const { return saveBlock_.pending(); }
    size_t block_active() const { return block_.active(); }
    size_t block_pending() const { return block_.pending(); }
    size_t work_active() const { return work_.active(); }
    size_t work_pending() const { return work_.pending(); }
    // No task running or waiting in any of the eight pools (each read apart:
    // no single snapshot).
    bool all_idle() const {
        for (const FifoThreadPool* p : {&ca_, &net_, &broadcast_, &tx_, &syncBlock_, &saveBlock_, &block_, &work_})
            if (p->active() + p->pending() != 0) return false;
        return true;
    }

private:
    template <typename H, typename Ctx>
    static bool Bind(FifoThreadPool& pool, H&& handler, const MessagePtr& msg, const Ctx& ctx, uint64_t owner,
                     uint64_t bytes) {
        return pool.schedule([handler = std::forward<H>(handler), msg, ctx]() mutable { (void)handler(msg, ctx); },
                             owner, bytes);
    }

    FifoThreadPool ca_{15};
    FifoThreadPool net_{15};
    FifoThreadPool broadcast_{10};
    FifoThreadPool tx_{50};
    FifoThreadPool syncBlock_{25};
    FifoThreadPool saveBlock_{50};
    FifoThreadPool block_{50};
    FifoThreadPool work_{50};
};
