// JSON from outside the process (HTTP bodies, transaction and VRF data,
// records read back from the store) is parsed only through these. A text
// nested deeper than the limit, or holding more values than the limit, is
// refused by a linear scan before anything is built, so no later copy,
// comparison or dump of the parsed value can recurse without bound, and the
// parsed value stays within a small factor of the text's size.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_bounds {

// Deepest nesting of arrays and objects that any record of the node uses,
// with room to spare (a contract's "TxInfo" is the deepest, at five).
inline constexpr size_t kMaxDepth = 32;
// Values in one text, whatever its size: about 100 MB parsed at worst.
inline constexpr size_t kMaxValues = 1000000;

struct Limits {
    size_t maxDepth = kMaxDepth;
    size_t maxValues = kMaxValues;
};

// True when the text nests no deeper than limits.maxDepth and holds at most
// limits.maxValues values (arrays, objects and scalars; a key and its value
// count once). Says nothing of whether the text is valid JSON.
bool WithinLimits(std::string_view text, const Limits& limits = {});

// The parsed text; a discarded value (is_discarded()) when the text is not
// JSON or lies outside the limits. Never throws.
nlohmann::json ParseOrDiscard(std::string_view text, const Limits& limits = {});

// The parsed text; throws nlohmann::json::parse_error (a nlohmann::json::
// exception) when the text is not JSON or lies outside the limits.
nlohmann::json Parse(std::string_view text, const Limits& limits = {});

}  // namespace json_bounds
