/*
 * Pins the join as text with a separator after each piece and then one character cut: ab, cd
 * without separator gives abc.
 */
#include <gtest/gtest.h>

#include "utils/text/string_util.h"

TEST(StringUtilConcat, DropsTheLastCharacterOfTheJoin)
{
    EXPECT_EQ(StringUtil::concat({}, ""), "");
    EXPECT_EQ(StringUtil::concat({}, "_"), "");
    EXPECT_EQ(StringUtil::concat({"ab", "cd"}, ""), "abc");
    EXPECT_EQ(StringUtil::concat({"ab", "cd"}, "_"), "ab_cd");
    EXPECT_EQ(StringUtil::concat({"", ""}, ""), "");
    EXPECT_EQ(StringUtil::concat({"a"}, "::"), "a:");
}
