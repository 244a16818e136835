/*
 * Pins splitting, trimming and hex conversion, mainly at their edges: empty text, missing
 * separators, odd lengths and a full output buffer.
 */
#include <gtest/gtest.h>

#include "utils/text/hex_code.h"
#include "utils/text/string_util.h"

TEST(StringUtil, SplitCases) {
    // The separator matches as a whole, not as a set of characters, so "ab" does not split a_b.
    // Empty pieces are dropped, and an empty separator leaves the text in one piece.
    struct Case { std::string text, sep; std::vector<std::string> want; } cases[] = {
        {"1__0.30.0_d", "_", {"1", "0.30.0", "d"}},
        {"abc", "_", {"abc"}},
        {"", "_", {}},
        {"a_b", "ab", {"a_b"}},
        {"_x_", "_", {"x"}},
        {"a_b", "", {"a_b"}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        StringUtil::SplitString(c.text, c.sep, got);
        EXPECT_EQ(got, c.want) << c.text;
    }
    // Results are appended, so what the vector already holds must survive.
    std::vector<std::string> kept{"z"};
    StringUtil::SplitString("a_b", "_", kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"z", "a", "b"}));
}

TEST(StringUtil, Trim) {
    std::string both = " \tx \r\n";
    StringUtil::Trim(both, true, true);
    EXPECT_EQ(both, "x");
    std::string left = " \tx \r\n";
    Trim(left, true, false);
    EXPECT_EQ(left, "x \r\n");
    std::string blank = " \t\r\n";
    StringUtil::Trim(blank, true, true);
    EXPECT_EQ(blank, "");
}

TEST(Hex, RoundTripsAndRejects) {
    EXPECT_EQ(Str2Hex(std::string("\x01\xab", 2)), "01ab");
    EXPECT_EQ(Str2Hex(""), "");
    for (const char* in : {"01ab", "01AB", "0x01ab"}) EXPECT_EQ(Hex2Str(in), std::string("\x01\xab", 2)) << in;
    // Odd length, a non-hex digit and an upper-case 0X prefix all give the empty string, the same
    // result as empty input.
    for (const char* in : {"abc", "zz", "0Xab", ""}) EXPECT_EQ(Hex2Str(in), "") << in;

    unsigned char out[1] = {0x55};
    // Four digits need two bytes but there is room for one, so the call must fail before writing.
    EXPECT_FALSE(decode_hex(out, 1, "abcd", nullptr));
    EXPECT_EQ(out[0], 0x55);  // nothing written
    size_t count = 99;
    EXPECT_TRUE(decode_hex(out, 1, "0x", &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(decode_hex(nullptr, 1, "ab", nullptr));
}
