// Helpers of the chain-rule tests: a unique directory under the build tree,
// a captured log, and a small store.
#pragma once

#include <filesystem>
#include <string>

namespace rulestest {

// A fresh, empty directory under the build tree, removed by the destructor.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag);
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Logs at trace level into its own directory while it lives.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    // Everything logged so far.
    std::string Text() const;

private:
    ScratchDir dir_;
};

// Opens a store in its own directory while it lives.
class ScratchStore {
public:
    ScratchStore();
    ~ScratchStore();

private:
    ScratchDir dir_;
};

}  // namespace rulestest
