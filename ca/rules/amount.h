// Amounts of the chain rules: the one cap on every amount, and sums and
// differences that refuse instead of wrapping or overflowing.
#pragma once

#include <cstdint>

namespace ca_algorithm {

// The largest amount anything of the chain may hold: an output value, a
// "TxInfo" amount, the sum of a transaction's inputs or outputs, a balance
// or a chain total. 10^18 units are ten billion coins; the genesis issues
// 7 * 10^15 units and twenty years of the highest inflation rate multiply
// that by less than 5, so no honest amount comes near. It stays far below
// 2^63 - 1 so that an amount, converted to a double for the bonus rules,
// still converts back exactly into a signed 64-bit number.
inline constexpr int64_t kMaxAmount = 1000000000000000000LL;

// 0 .. kMaxAmount.
constexpr bool IsLegalAmount(int64_t value) { return value >= 0 && value <= kMaxAmount; }
constexpr bool IsLegalAmount(uint64_t value) { return value <= static_cast<uint64_t>(kMaxAmount); }

// sum op value when both are legal amounts and so is the result; false,
// with sum unchanged, otherwise. op is one of the overflow-checking
// builtins, which compute the exact result of mixed-sign operands.
template <typename Sum, typename Value, typename Op>
constexpr bool ChangeAmount(Sum& sum, Value value, Op op)
{
    if (!IsLegalAmount(sum) || !IsLegalAmount(value)) return false;
    Sum result{};
    if (op(sum, value, &result) || !IsLegalAmount(result)) return false;
    sum = result;
    return true;
}

// sum + value, and sum - value, within 0 .. kMaxAmount (see ChangeAmount).
template <typename Sum, typename Value>
constexpr bool AddAmount(Sum& sum, Value value)
{
    return ChangeAmount(sum, value, [](auto a, auto b, auto* r) { return __builtin_add_overflow(a, b, r); });
}
template <typename Sum, typename Value>
constexpr bool SubAmount(Sum& sum, Value value)
{
    return ChangeAmount(sum, value, [](auto a, auto b, auto* r) { return __builtin_sub_overflow(a, b, r); });
}

}  // namespace ca_algorithm
