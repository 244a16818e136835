// Whole numbers of a transaction's "TxInfo". A number must fit the result:
// the JSON reader's plain conversion would wrap a negative number into a
// huge unsigned one (or cut a large one down), and its cast of a number
// written with a fraction or an exponent that does not fit is undefined.
// Such a value throws std::out_of_range instead, so that a transaction
// carrying one is refused like any other unreadable "TxInfo". Values of
// other JSON kinds are converted as the reader converts them.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "ca/rules/amount.h"

namespace ca_algorithm {

template <typename T>
T TxInfoWhole(const nlohmann::json& value)
{
    if (value.is_number_float())
    {
        // Strictly inside (min - 1, max + 1): the cast truncates toward zero.
        const double d = value.get<double>();
        const double low = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
        const double high = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        if (!(d > low && d < high)) throw std::out_of_range("TxInfo number out of range");
        return static_cast<T>(d);
    }
    if (value.is_number_unsigned())
    {
        const auto number = value.get<uint64_t>();
        if (!std::in_range<T>(number)) throw std::out_of_range("TxInfo number out of range");
        return static_cast<T>(number);
    }
    if (value.is_number_integer())
    {
        const auto number = value.get<int64_t>();
        if (!std::in_range<T>(number)) throw std::out_of_range("TxInfo number out of range");
        return static_cast<T>(number);
    }
    return value.get<T>();
}

inline uint64_t TxInfoUnsigned(const nlohmann::json& value) { return TxInfoWhole<uint64_t>(value); }
inline int TxInfoInt(const nlohmann::json& value) { return TxInfoWhole<int>(value); }

// An amount: a whole number from 0 to kMaxAmount.
inline uint64_t TxInfoAmount(const nlohmann::json& value)
{
    const uint64_t amount = TxInfoUnsigned(value);
    if (!IsLegalAmount(amount)) throw std::out_of_range("TxInfo amount above the largest amount");
    return amount;
}

}  // namespace ca_algorithm
