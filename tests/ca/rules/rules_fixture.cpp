/*
 * Ties the process-wide logger and database to the life of a test object: constructors open them,
 * destructors close them. The paths are relative, so the working directory must not change while a
 * helper lives.
 */
#include "tests/ca/rules/rules_fixture.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "db/chain_store.h"
#include "db/rocksdb.h"
#include "include/logging.h"

namespace rulestest {

CapturedLog::CapturedLog() {
    std::filesystem::create_directories("logs");
    EXPECT_TRUE(LogInit("logs", false, "TRACE"));
}

CapturedLog::~CapturedLog() {
    LogFini();
}

std::string CapturedLog::Text() const {
    // Lines still buffered in the sink would be absent from the files read below.
    if (auto sink = GetSink(LOGMAIN)) sink->flush();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator("logs")) text += ScratchDir::Read(entry.path());
    return text;
}

bool OpenNodeStore() {
    std::string cause;
    const bool opened = OpenChainStore("./data.db", cause);
    EXPECT_TRUE(opened) << cause;
    return opened;
}

ScratchStore::ScratchStore() {
    EXPECT_TRUE(DBInit("data.db"));
}

ScratchStore::~ScratchStore() {
    DBDestory();
}

}  // namespace rulestest
