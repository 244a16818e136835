// Posts every saved and every rolled-back block, as a JSON document, to the
// block browser endpoint named in config.json ("http_callback"). One-way
// and best effort: the text is built on the caller's thread and queued; one
// worker posts the adds and rollbacks in the order they were queued (a
// block rolled back and saved again is last heard as added), one connection
// per post; a failed post is logged and dropped. Unconfigured, it never
// runs.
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
    // Texts the queue holds at most; the oldest gives way.
    static constexpr size_t kMaxQueued = 10000;

    // Starts when config.json names an ip and a port; otherwise logs
    // "Http callback is not config!" and stays stopped.
    CBlockHttpCallback();
    // Stops and joins the workers; texts still queued are not posted.
    ~CBlockHttpCallback();
    CBlockHttpCallback(const CBlockHttpCallback&) = delete;
    CBlockHttpCallback& operator=(const CBlockHttpCallback&) = delete;

    // Stores the endpoint and starts the worker; 1.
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

private:
    // Each text with the path it is posted to ("/addblock" or
    // "/rollbackblock"), in the order queued.
    struct Queue {
        std::list<std::pair<const char*, std::string>> texts;
        std::mutex mutex;
        std::condition_variable signal;
        // The texts queued for one path.
        size_t Count(const char* suffix) const;
    };
    int Push(const char* suffix, const std::string& json);
    int Work();

    Queue queue_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::string ip_;
    int port_ = 0;
    std::string path_;
};
