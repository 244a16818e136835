/*
 * Checks the limits on nesting depth and value count that are applied to JSON text, and the two
 * parse calls that enforce them. ParseOrDiscard answers refused or malformed text with a discarded
 * value, while Parse throws for the same text.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/text/json_bounds.h"

namespace json_bounds_test {

// Depth 2 gives [[]], balanced text whose deepest level equals the argument.
std::string Nested(size_t depth, char open = '[', char close = ']')
{
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonBounds, DepthIsCountedOutsideStringsOnly)
{
    struct Case {
        std::string text;
        bool within;
    };
    const Case cases[] = {
        {Nested(json_bounds::kMaxDepth), true},
        {Nested(json_bounds::kMaxDepth + 1), false},
        {R"({"a":{"b":{"c":[1,2,{"d":"x"}]}}})", true},
        // Brackets inside strings, with escaped quotes before them, are text.
        {"\"" + std::string(1000, '[') + "\"", true},
        {R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},
        {R"(["\\")" + Nested(json_bounds::kMaxDepth) + "]", false},
        // Unbalanced closers never lower the count below zero.
        {"]]]]" + Nested(json_bounds::kMaxDepth + 1), false},
    };
    for (const auto& c : cases) {
        // The message is cut to 80 characters because some cases are very long.
        EXPECT_EQ(json_bounds::WithinLimits(c.text), c.within) << c.text.substr(0, 80);
    }
}

TEST(JsonBounds, ValuesAreCounted)
{
    const json_bounds::Limits limits{json_bounds::kMaxDepth, 100};
    std::string list = "[0";
    // Starting at 1, the loop adds 89 zeros to the first, so 90 values stay under the limit of
    // 100.
    for (int i = 1; i < 90; ++i) list += ",0";
    list += "]";
    EXPECT_TRUE(json_bounds::WithinLimits(list, limits));
    // Each insert behind the opening bracket adds one empty array: 90 + 20 = 110 elements exceed
    // 100 while the depth is only 2.
    for (int i = 0; i < 20; ++i) list.insert(1, "[],");
    EXPECT_FALSE(json_bounds::WithinLimits(list, limits));
    EXPECT_TRUE(json_bounds::ParseOrDiscard(list, limits).is_discarded());
}

TEST(JsonBounds, ParseRefusesWhatTheScanRefuses)
{
    const std::string deep = "{\"TxInfo\":" + Nested(1000000) + "}";
    EXPECT_TRUE(json_bounds::ParseOrDiscard(deep).is_discarded());
    EXPECT_THROW(json_bounds::Parse(deep), nlohmann::json::exception);
    EXPECT_TRUE(json_bounds::ParseOrDiscard("{\"a\":").is_discarded());
    EXPECT_THROW(json_bounds::Parse("nope"), nlohmann::json::parse_error);

    const auto ok = json_bounds::Parse(R"({"TxInfo":{"StakeAmount":5}})");
    EXPECT_EQ(ok.at("TxInfo").at("StakeAmount").get<int>(), 5);
    EXPECT_EQ(json_bounds::ParseOrDiscard("[1,2]").size(), 2u);
}

}  // namespace json_bounds_test
