// The per-code jump-destination analyses: shared, keyed by content,
// bounded.
#include "evm/code_analysis.h"

#include <gtest/gtest.h>

#include "tests/evm/evm_run.h"

using zavevm::AnalysisCache;

TEST(AnalysisCache, SharesOneAnalysisPerCodeContent) {
    AnalysisCache cache;
    // PUSH1 4 JUMP STOP JUMPDEST STOP; the 0x5b inside PUSH1 data is no
    // destination.
    evmc::bytes code = evmc::from_hex("600456005b00");
    const auto first = cache.get(code.data(), code.size());
    EXPECT_EQ(cache.get(code.data(), code.size()).get(), first.get()) << "analysed once, shared";
    const evmc::bytes copy = code;
    EXPECT_EQ(cache.get(copy.data(), copy.size()).get(), first.get()) << "same code elsewhere";
    EXPECT_EQ(std::vector<uint8_t>(first->jumpdest, first->jumpdest + 6), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0}));

    // The same buffer refilled with other code of the same size.
    code = evmc::from_hex("605b56005800");
    const auto other = cache.get(code.data(), code.size());
    EXPECT_NE(other.get(), first.get());
    EXPECT_EQ(std::vector<uint8_t>(other->jumpdest, other->jumpdest + 6), (std::vector<uint8_t>(6, 0)));
    EXPECT_EQ(cache.entries(), 2u);
}

TEST(AnalysisCache, DropsTheLeastRecentlyUsedBeyondItsBounds) {
    const evmc::bytes a(40, 0x5b), b(40, 0x01), c(40, 0x02);
    AnalysisCache byCount(2);
    const auto heldA = byCount.get(a.data(), a.size());
    byCount.get(b.data(), b.size());
    byCount.get(a.data(), a.size());  // a is now the more recent
    byCount.get(c.data(), c.size());  // b leaves
    EXPECT_EQ(byCount.entries(), 2u);
    EXPECT_EQ(byCount.get(a.data(), a.size()).get(), heldA.get());
    EXPECT_EQ(byCount.get(b.data(), b.size())->size, 40u);  // analysed anew; c leaves
    EXPECT_EQ(byCount.get(a.data(), a.size()).get(), heldA.get());

    AnalysisCache byBytes(100, 100);
    byBytes.get(a.data(), a.size());
    byBytes.get(b.data(), b.size());
    byBytes.get(c.data(), c.size());  // 120 bytes: a leaves
    EXPECT_EQ(byBytes.entries(), 2u);
    const evmc::bytes huge(101, 0x00);
    const auto kept = byBytes.get(huge.data(), huge.size());  // larger than the bound: not kept
    EXPECT_EQ(kept->size, 101u);
    EXPECT_EQ(byBytes.entries(), 2u);
    // A run still holding an analysis that left keeps it intact.
    EXPECT_EQ(heldA->jumpdest[39], 1);
}

TEST(AnalysisCache, EngineSeesCodeChangedInPlace) {
    // The engine's cache is keyed by content: a jump that was valid in the
    // code that ran before is judged on the code that runs now.
    zavevm::MemoryHost host;
    evmc::bytes code = evmc::from_hex("600456005b00");
    EXPECT_EQ(Exec(host, code).status, EVMC_SUCCESS);
    code[4] = 0x00;
    EXPECT_EQ(Exec(host, code).status, EVMC_BAD_JUMP_DESTINATION);
    code[4] = 0x5b;
    EXPECT_EQ(Exec(host, code).status, EVMC_SUCCESS);
}
