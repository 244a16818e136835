// The clock of the chain's time rules (bonus-claim window, stake and
// investment ages, the local double-spend window, how far a block may be
// timed ahead): the node's UTC clock in microseconds, which a test may
// replace by a fixed one so that no result depends on the hour at which it
// runs.
#pragma once

#include <cstdint>
#include <functional>

namespace ca_clock {
// How far ahead of this node's clock a block or a proposal may be timed.
// Two nodes whose start-up clock check passes (within 1 s of NTP time) are
// at most 2 s apart; the rest is margin. A block timed further ahead is not
// refused for good: it is "not now", and waits or comes again.
inline constexpr uint64_t kMaxAhead = 5'000'000;
// A proposal is checked, signed and broadcast within this time of its
// block's time: the packager drops a block that has not gathered its
// signatures by then, and verify nodes sign nothing older.
inline constexpr uint64_t kProposalWindow = 10'000'000;

// The current UTC time in microseconds.
uint64_t Now();
// Replaces the clock; an empty function restores the node's clock.
void SetForTest(std::function<uint64_t()> clock);
}  // namespace ca_clock
