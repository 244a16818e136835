// The shares of the open-file limit never add up to more than the limit,
// so that no table, however full, can take another's descriptors.
#include <gtest/gtest.h>

#include "common/descriptors.h"

TEST(Descriptors, SharesFitEveryLimitThatHoldsThem) {
    using namespace descriptors;
    for (const uint64_t limit : {kNeeded, kNeeded + 1, uint64_t{1000}, uint64_t{1024}, uint64_t{4096},
                                 uint64_t{20000}, uint64_t{65536}, kWanted, uint64_t{1} << 20}) {
        SCOPED_TRACE(limit);
        const Plan plan = Split(limit, limit);
        EXPECT_TRUE(plan.enough);
        EXPECT_LE(kHttp + kOther + kStoreOwn + plan.store_tables + plan.peers, limit);
        EXPECT_GE(plan.store_tables, kStoreTablesMin);
        EXPECT_LE(plan.store_tables, kStoreTablesMax);
        EXPECT_GE(plan.peers, kPeersMin);
    }
    // Below what the shares need the limit is refused, never squeezed.
    for (const uint64_t limit : {uint64_t{0}, uint64_t{256}, kNeeded - 1}) {
        SCOPED_TRACE(limit);
        EXPECT_FALSE(Split(limit, limit).enough);
        EXPECT_NE(ShortageLine(Split(limit, 4096)).find("below the " + std::to_string(kNeeded)), std::string::npos);
    }
}
