// Words of the trie tests: 64 hex digits, the length of a hash and of a key.
#pragma once

#include <string>

namespace mpttest {

// Zeros ending in `last`.
inline std::string word(char last) { return std::string(63, '0') + last; }

}  // namespace mpttest
