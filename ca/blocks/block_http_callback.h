// Posts every saved and every rolled-back block, as a JSON document, to the
// block browser endpoint named in config.json ("http_callback"). One-way
// and best effort: the text is built on the caller's thread and queued; two
// workers post the queues in order, one connection per post; a failed post
// is logged and dropped. Unconfigured, it never runs.
// One instance per process: MagicSingleton<CBlockHttpCallback>.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "block.pb.h"

class CBlockHttpCallback {
    friend struct CacheDump;  // the developer console's cache report
public:
    // Texts each queue holds at most; the oldest gives way.
    static constexpr size_t kMaxQueued = 10000;

    // Starts when config.json names an ip and a port; otherwise logs
    // "Http callback is not config!" and stays stopped.
    CBlockHttpCallback();
    // Stops and joins the workers; texts still queued are not posted.
    ~CBlockHttpCallback();
    CBlockHttpCallback(const CBlockHttpCallback&) = delete;
    CBlockHttpCallback& operator=(const CBlockHttpCallback&) = delete;

    // Stores the endpoint and starts both workers; 1.
    int Start(const std::string& ip, int port, const std::string& path);
    // Workers end at their next loop test.
    void Stop();
    bool IsRunning() const { return running_; }

    int AddBlock(const CBlock& block);
    // 0 for an empty text (nothing queued), else 1.
    int AddBlock(const std::string& json);
    int RollbackBlock(const CBlock& block);
    int RollbackBlockStr(const std::string& json);
    // Queues a marker text on the add queue.
    void Test();

    // The document of one block: "hash", "height", "time" and "tx" (the
    // "Tx" and "Genesis" transactions, or null), pretty-printed with four
    // blanks, keys in byte order.
    static std::string ToJson(const CBlock& block);
    // One POST of json to path + suffix; true when any answer came.
    bool SendBlockHttp(const std::string& json, const std::string& suffix);

    int AddBlockWork(const std::string& suffix);
    int RollbackBlockWork(const std::string& suffix);

private:
    struct Queue {
        std::list<std::string> texts;
        std::mutex mutex;
        std::condition_variable signal;
    };
    static int Push(Queue& queue, const std::string& json, const char* name);
    int Work(Queue& queue, const std::string& suffix);

    Queue add_;
    Queue rollback_;
    std::thread add_worker_;
    std::thread rollback_worker_;
    std::atomic<bool> running_{false};
    std::string ip_;
    int port_ = 0;
    std::string path_;
};
