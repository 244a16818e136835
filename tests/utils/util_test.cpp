/*
 * Checks Adler-32 against known values and a plain reference loop, and pins the result code for
 * each kind of version text. Zero means compatible, and the negative codes tell the refusals
 * apart.
 */
#include <gtest/gtest.h>

#include "common/global.h"
#include "utils/text/util.h"

TEST(Adler32, KnownValues) {
    // For abc the low half is 1 + 97 + 98 + 99 = 0x127 and the high half 98 + 196 + 295 = 0x24D.
    EXPECT_EQ(Util::adler32(std::string("abc")), 0x024D0127u);
    EXPECT_EQ(Util::adler32(nullptr, 0), 1u);
    EXPECT_EQ(Util::adler32(std::string("Wikipedia")), 0x11E60398u);
    // Long input: the modular reduction must hold over many blocks.
    std::string ff(100000, '\xff');
    // The reference reduces after every byte, so its sums cannot overflow.
    uint32_t a = 1, b = 0;
    for (unsigned char c : ff) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(Util::adler32(ff), (b << 16) | a);
}

TEST(VersionCompatibility, Table) {
    struct Case { const char* version; int want; } cases[] = {
        {"1_0.30.0_d", 0}, {"1_0.30.7_d", 0}, {"1__0.30.0_d", 0}, {"30", 0},
        {"1_0.31.0_d", -5}, {"1_1.30.0_d", -5}, {"1_0.30.0_r", -5}, {"1_0.30.0", -5},
        {"1_030.30.0_d", -5}, {"1_0.30_d", -5},
        {"29", -3}, {"2_0.30.0_d", -6}, {"5_1.0.0", -4}, {"0_1.0.0", -4},
        {"3_4.0.4", 0}, {"3_4.1.0", 0}, {"3_4.0.4_x", 0}, {"3_4.0.3", -7}, {"3_10.0.0", -7},
        {"4_3.1.0", 0}, {"4_3.0.9", -8}, {"4_3.1", -8},
        {"", -1}, {"a_b_c_d", -2}, {"___", -2},
        // No number, or one beyond int, at the start of the platform piece.
        {"x_0.30.0_d", -4}, {"99999999999_0.30.0_d", -4}, {" +1_0.30.0_d", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::IsVersionCompatible(c.version), c.want) << '"' << c.version << '"';
    // A build must accept its own version.
    EXPECT_EQ(Util::IsVersionCompatible(global::kVersion), 0);
}
