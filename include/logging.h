// The node's one logger "zav": a daily file sink plus an optional colour
// console sink, built once at start. Call sites log through the macros
// below, which do nothing (and evaluate nothing) while no logger exists.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

enum LOGSINK { LOGMAIN = 0 };

spdlog::level::level_enum LogLevelFromName(const std::string& name);
bool LogInit(const std::string& path, bool console, const std::string& level);
bool LogInit(const std::string& path, bool console, spdlog::level::level_enum level);
std::shared_ptr<spdlog::logger> GetSink(LOGSINK sink);
void LogFini();
void SystemErrorHandler(int sig);

#define ZAV_LOG(lvl, ...)                                                                  \
    do {                                                                                   \
        if (auto zav_log_sink_ = GetSink(LOGMAIN))                                         \
            zav_log_sink_->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, lvl, \
                               __VA_ARGS__);                                               \
    } while (0)

#define TRACELOG(...) ZAV_LOG(spdlog::level::trace, __VA_ARGS__)
#define DEBUGLOG(...) ZAV_LOG(spdlog::level::debug, __VA_ARGS__)
#define INFOLOG(...) ZAV_LOG(spdlog::level::info, __VA_ARGS__)
#define WARNLOG(...) ZAV_LOG(spdlog::level::warn, __VA_ARGS__)
#define ERRORLOG(...) ZAV_LOG(spdlog::level::err, __VA_ARGS__)
#define CRITICALLOG(...) ZAV_LOG(spdlog::level::critical, __VA_ARGS__)
