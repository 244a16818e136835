// Units of the node's clock, which counts microseconds since the epoch: the
// tests write their times and waits in these, one definition for all
// folders (a unity batch of test files sees every file's constants at once).
#pragma once

#include <cstdint>

inline constexpr uint64_t kSecond = 1000000ULL;
inline constexpr uint64_t kHour = 3600 * kSecond;
inline constexpr uint64_t kDay = 24 * kHour;
