#include "utils/text/json_bounds.h"

#include <string>

namespace json_bounds {

bool WithinLimits(std::string_view text, const Limits& limits)
{
    size_t depth = 0;
    // A text holds one value more than its separators between values, and
    // each container's first member is counted with the container.
    size_t values = 1;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character never ends the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > limits.maxDepth) return false;
                if (++values > limits.maxValues) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            case ',':
                if (++values > limits.maxValues) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

nlohmann::json ParseOrDiscard(std::string_view text, const Limits& limits)
{
    if (!WithinLimits(text, limits)) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json Parse(std::string_view text, const Limits& limits)
{
    if (!WithinLimits(text, limits)) {
        // The library's own error type, so that callers that catch its
        // exceptions catch this refusal too.
        throw nlohmann::json::parse_error::create(
            101, nlohmann::detail::position_t{}, "JSON nested too deep or holding too many values", nullptr);
    }
    return nlohmann::json::parse(text);
}

}  // namespace json_bounds
