// The clock of the chain's time rules (bonus-claim window, stake and
// investment ages, the local double-spend window): the node's UTC clock in
// microseconds, which a test may replace by a fixed one so that no result
// depends on the hour at which it runs.
#pragma once

#include <cstdint>
#include <functional>

namespace ca_clock {
// The current UTC time in microseconds.
uint64_t Now();
// Replaces the clock; an empty function restores the node's clock.
void SetForTest(std::function<uint64_t()> clock);
}  // namespace ca_clock
