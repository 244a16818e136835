// Fixture of the admission tests: this node (key 1) as a qualified packager
// of a chain whose top block, at kTop, is a minute old (an idle chain),
// with a fresh store, a captured log and a clock fixed at now_.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/printers/scratch_dir.h"
#include "tests/harness/time_units.h"
#include "utils/accounts/account.h"

namespace admissionfix {

constexpr uint64_t kNow = 1709251200ULL * kSecond;
constexpr uint64_t kTop = 600;
constexpr uint64_t kFunds = 100000000000ULL;

// This node's key (key 1).
const Account& Self();

class PackagerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the top block by one made at `time`, signed by `signers`.
    static void TopBlock(uint64_t time, const std::vector<const Account*>& signers = {});
    // Qualified peers (keys 300 ..) at the top height, in the peer table.
    static void QualifiedPeers(int count);
    bool Logged(const std::string& text) const;
    std::string LogText() const;

    uint64_t now_ = kNow;
    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    std::unique_ptr<rulestest::ScratchStore> store_;
};

}  // namespace admissionfix
