// Runs a test inside a fresh working directory under the build tree, so
// that "./cert/" and other relative paths are private to the test; and
// writes key files into it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>

class ScopedWorkdir {
public:
    ScopedWorkdir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
        for (auto& c : name)
            if (c == '/') c = '_';
        dir_ = std::filesystem::path(ZAV_BINARY_DIR) / "test-work" / "accounts" /
               (name + "." + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~ScopedWorkdir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path old_;
};

// Writes key as an unencrypted PEM private key file.
inline void WritePem(const std::string& path, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(path.c_str(), "wb");
    ASSERT_NE(bio, nullptr);
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
}
