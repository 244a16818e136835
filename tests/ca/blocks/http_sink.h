// A block-browser stand-in on a loopback port the test opens: it records
// every POST (path and body) and answers with a settable status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "tests/harness/wait.h"

class HttpSink {
public:
    HttpSink() {
        server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            posts_.emplace_back(req.path, req.body);
            res.status = status_;
            res.set_content("ok", "text/plain");
            cv_.notify_all();
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttpSink() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    void set_status(int status) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
    }
    // Waits (as long as the tests' patience by default) for at least n
    // posts; then all of them, in order.
    std::vector<std::pair<std::string, std::string>> WaitFor(size_t n,
                                                             std::chrono::milliseconds limit = zavtest::kPatience) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return posts_.size() >= n; });
        return posts_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    int status_ = 200;
    std::vector<std::pair<std::string, std::string>> posts_;
};
