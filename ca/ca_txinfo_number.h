// Whole numbers of a transaction's "TxInfo". They are read as the JSON
// reader reads them, except that a number written with a fraction or an
// exponent must fit the result: the reader's plain cast of one that does not
// is undefined, so such a value throws std::out_of_range instead (a
// transaction that carries one is refused like any other unreadable
// "TxInfo").
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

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
    return value.get<T>();
}

inline uint64_t TxInfoUnsigned(const nlohmann::json& value) { return TxInfoWhole<uint64_t>(value); }
inline int TxInfoInt(const nlohmann::json& value) { return TxInfoWhole<int>(value); }

}  // namespace ca_algorithm
