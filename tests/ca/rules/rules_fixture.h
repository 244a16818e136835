// Helpers of the chain-rule tests, used inside a ScratchDir (the working
// directory of the test while it lives): a captured log and a small store.
#pragma once

#include <string>

#include "tests/printers/scratch_dir.h"

namespace rulestest {

// Logs at trace level into "logs" of the working directory while it lives.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    // Everything logged so far.
    std::string Text() const;
};

// Opens "./data.db" as the node does at start (OpenChainStore: the genesis
// block in a new store); false, with a failed expectation naming the cause,
// when it cannot.
bool OpenNodeStore();

// Opens the store "data.db" in the working directory while it lives.
class ScratchStore {
public:
    ScratchStore();
    ~ScratchStore();
};

}  // namespace rulestest
