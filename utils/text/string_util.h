// Splitting and trimming of texts (database lists joined by "_", versions,
// server files).
#pragma once

#include <string>
#include <vector>

namespace StringUtil {
// Appends every non-empty part between occurrences of the whole separator;
// the list is not cleared first. An empty separator gives the whole text as
// one item.
void SplitString(const std::string& text, const std::string& sep, std::vector<std::string>& items);
// Removes leading (left) and trailing (right) blanks, tabs, CR and LF.
void Trim(std::string& text, bool left, bool right);
// Every item followed by the separator, then the last character of the
// result removed (when there is one). With an empty separator that drops
// the last character of the last item: the sync digests depend on it.
std::string concat(const std::vector<std::string>& items, const std::string& sep);
// The text with every control character (below 0x20, and 0x7f) written as
// \xHH, so that text from elsewhere cannot drive the terminal it is
// printed on.
std::string EscapeControl(const std::string& text);
}  // namespace StringUtil

void Trim(std::string& text, bool left, bool right);
