/*
 * Small helpers that split, trim, join and escape strings. Splitting and joining are not exact
 * inverses, because empty pieces are dropped when splitting. Trimming changes the caller's string
 * in place, while joining and escaping build a new one.
 */
#include "utils/text/string_util.h"

namespace StringUtil {

void SplitString(const std::string& text, const std::string& sep, std::vector<std::string>& items) {
    // An empty separator would match at every position without advancing.
    if (sep.empty()) {
        if (!text.empty()) items.push_back(text);
        return;
    }
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos) break;
        // Leading or adjacent separators leave an empty piece, which is skipped: "a__b" split by
        // "_" gives "a" and "b".
        if (pos > start) items.emplace_back(text, start, pos - start);
        start = pos + sep.size();
    }
    if (start < text.size()) items.emplace_back(text, start);
}

void Trim(std::string& text, bool left, bool right) {
    static const char* kBlank = " \t\r\n";
    if (right) {
        size_t end = text.find_last_not_of(kBlank);
        // All-blank text becomes empty here, and the left pass then has nothing to erase.
        text.erase(end == std::string::npos ? 0 : end + 1);
    }
    if (left) {
        size_t begin = text.find_first_not_of(kBlank);
        text.erase(0, begin == std::string::npos ? text.size() : begin);
    }
}

std::string concat(const std::vector<std::string>& items, const std::string& sep) {
    std::string joined;
    for (const std::string& item : items) {
        joined += item;
        joined += sep;
    }
    // Items "a" and "b" with "_" build "a_b_", which ends as "a_b".
    if (!joined.empty()) joined.pop_back();
    return joined;
}

std::string EscapeControl(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace StringUtil

void Trim(std::string& text, bool left, bool right) { StringUtil::Trim(text, left, right); }
