/*
 * Builds the logger that the logging macros write to, and takes it down again. A message that
 * passes the level goes to the console sink, if enabled, and to a capping sink, which forwards to
 * a rotating file what still fits in the day. The logger is published through an atomic pointer
 * only once complete; before that and after teardown the macros find null and do nothing.
 */
#include "include/logging.h"

#include <execinfo.h>
#include <signal.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace {
// The most the log file takes in one day; past it, lines of that day are
// dropped (one line says so), so that a flood of logged events cannot fill
// the disk.
constexpr uint64_t kMaxLogBytesPerDay = 512ull << 20;

// Written once on the main thread before any worker starts; read everywhere.
std::atomic<std::shared_ptr<spdlog::logger>> g_logger;

// The daily file with a cap on the bytes of each day.
class CappedDailySink : public spdlog::sinks::base_sink<std::mutex> {
public:
    CappedDailySink(std::shared_ptr<spdlog::sinks::sink> file, uint64_t cap) : file_(std::move(file)), cap_(cap) {}

protected:
    // base_sink calls this with its mutex held, so the counters need no lock of their own and the
    // wrapped file sink can be the single-threaded kind.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Whole UTC days since the epoch: hour 49 gives 49 / 24 = day 2. The file rotates at local
        // midnight, so count and file turn over together only while the process runs in UTC, as
        // main sets it.
        const auto day = std::chrono::duration_cast<std::chrono::hours>(msg.time.time_since_epoch()).count() / 24;
        if (day != day_) {
            day_ = day;
            written_ = 0;
            told_ = false;
        }
        const uint64_t size = msg.payload.size() + 96;  // the line's prefix, roughly
        if (written_ + size > cap_) {
            if (!told_) {
                told_ = true;
                spdlog::details::log_msg note(msg.time, msg.source, msg.logger_name, spdlog::level::critical,
                                              "log cap of the day reached: further lines of today are dropped");
                file_->log(note);
            }
            return;
        }
        written_ += size;
        file_->log(msg);
    }
    void flush_() override { file_->flush(); }
    void set_pattern_(const std::string& pattern) override { file_->set_pattern(pattern); }
    // The wrapped sink does the formatting, so the logger's pattern has to be handed on to it.
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
        file_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::sink> file_;
    const uint64_t cap_;
    int64_t day_ = -1;
    uint64_t written_ = 0;
    bool told_ = false;
};
}  // namespace

spdlog::level::level_enum LogLevelFromName(const std::string& name) {
    static const std::pair<const char*, spdlog::level::level_enum> kLevels[] = {
        {"TRACE", spdlog::level::trace}, {"DEBUG", spdlog::level::debug},
        {"INFO", spdlog::level::info},   {"WARN", spdlog::level::warn},
        {"ERROR", spdlog::level::err},   {"CRITICAL", spdlog::level::critical},
        {"OFF", spdlog::level::off},
    };
    for (const auto& [text, level] : kLevels) {
        if (strcasecmp(name.c_str(), text) == 0) return level;
    }
    // "error" matches whatever its case, but "err" is not in the table and ends here as warn.
    return spdlog::level::warn;
}

bool LogInit(const std::string& path, bool console, const std::string& level) {
    return LogInit(path, console, LogLevelFromName(level));
}

bool LogInit(const std::string& path, bool console, spdlog::level::level_enum level) {
    // Off is a success without a logger, and the crash handler is not installed either.
    if (level == spdlog::level::off) return true;
    try {
        std::vector<spdlog::sink_ptr> sinks;
        auto console_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        if (console) sinks.push_back(console_sink);
        // Rotates at 0:00, appends to an existing file and keeps at most seven.
        auto file_sink = std::make_shared<CappedDailySink>(
            std::make_shared<spdlog::sinks::daily_file_sink_st>(path + "/zav.log", 0, 0, false, 7), kMaxLogBytesPerDay);
        sinks.push_back(file_sink);

        auto logger = std::make_shared<spdlog::logger>("zav", sinks.begin(), sinks.end());
        logger->set_level(level);
        // Every line is flushed at once, so the last ones before a crash reach the file.
        logger->flush_on(spdlog::level::trace);
        logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e][-%o][%t][%@:%!]%^[%l]:%v%$",
                            spdlog::pattern_time_type::local);
        logger->set_error_handler([](const std::string& msg) {
            std::cout << " An error occurred in the zav log system: " << msg << std::endl;
        });
        g_logger.store(logger);
    } catch (const spdlog::spdlog_ex& e) {
        std::cout << "Log initialization failed: " << e.what() << std::endl;
        LogFini();
        return false;
    } catch (...) {
        std::cout << "Log initialization failed" << std::endl;
        LogFini();
        return false;
    }
    signal(SIGSEGV, SystemErrorHandler);
    return true;
}

// The caller holds its own reference, so LogFini on another thread cannot destroy the logger in
// the middle of a line.
std::shared_ptr<spdlog::logger> GetSink(LOGSINK) { return g_logger.load(); }

void LogFini() {
    g_logger.store(nullptr);
    spdlog::shutdown();
}

void SystemErrorHandler(int sig) {
    // With the default action back, a second fault in here ends the process, and after the return
    // the faulting instruction runs again and kills it.
    signal(sig, SIG_DFL);
    void* frames[1024];
    int n = backtrace(frames, 1024);
    char** symbols = backtrace_symbols(frames, n);
    ERRORLOG("System error, Stack trace:");
    for (int i = 0; i < n; ++i) {
        ERRORLOG("{}: {}", i, symbols ? symbols[i] : "?");
    }
    free(symbols);
}
