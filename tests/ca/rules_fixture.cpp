/*
 * Gives each helper its own directory under the build tree, named by process id and a counter, so
 * tests running at the same time do not share files. The logger and database themselves stay one
 * per process.
 */
#include "tests/ca/rules_fixture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "db/rocksdb.h"
#include "include/logging.h"

namespace rulestest {

ScratchDir::ScratchDir(const std::string& tag)
{
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::path(ZAV_BINARY_DIR) / "test-tmp" / "ca";
    path_ = base / (tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // Process ids are reused, so an old run may have left this name behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // The error_code form reports a failed removal instead of throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

CapturedLog::CapturedLog() : dir_("log") { EXPECT_TRUE(LogInit(dir_.path().string(), false, "TRACE")); }

// The logger closes here, before dir_ is destroyed and its files are removed.
CapturedLog::~CapturedLog() { LogFini(); }

std::string CapturedLog::Text() const
{
    if (auto sink = GetSink(LOGMAIN)) sink->flush();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    {
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
    }
    return text;
}

ScratchStore::ScratchStore() : dir_("store") { EXPECT_TRUE(DBInit((dir_.path() / "data.db").string())); }

ScratchStore::~ScratchStore() { DBDestory(); }

}  // namespace rulestest
