// A fresh working directory per test process under the build tree, so
// result files of parallel tests never meet.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// Moves the whole process into a directory named after the running test and its pid, then moves
// back and deletes it on destruction, so tests can use bare relative file names. It must be built
// inside a running test, because current_test_info() is null elsewhere and the constructor reads
// through it.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::path(ZAV_BINARY_DIR) / "tests" / "printers" / "scratch" /
                (std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(getpid()));
        // Process ids are reused, so a killed run may have left a directory of this same name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchDir() {
        // The process steps out before the directory is deleted. The error_code overload keeps a
        // failed delete from throwing out of the destructor.
        std::filesystem::current_path(old_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

    static std::string Read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void Write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file) << text;
    }

private:
    std::filesystem::path path_, old_;
};
