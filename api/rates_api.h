// "/get_rates_info": the previous day's economic figures of the chain
// (circulating supply less burnt gas, burnt gas, invested total, the
// invested share, the bonus claimed) and the annual rate investors earn.
#pragma once

#include <cstdint>
#include <functional>

#include "net/http_message.h"
#include <nlohmann/json.hpp>

void api_get_rates_info(const HttpRequest& req, HttpResponse& res);

// The bonus claimed in the day that holds `time` (microseconds), or -2 the
// day's claim list cannot be read, -3 a claim is missing, -4 one does not
// parse. A claim without a numeric "TxInfo" "BonusAmount" throws.
int64_t get_circulation_before_yesterday(uint64_t time);

// Where the figures come from; the route uses the chain's own.
struct RatesSources {
    std::function<int(uint64_t now, uint64_t& circulation)> circulation;
    std::function<int(uint64_t now, uint64_t& burn)> burn;
    std::function<int(uint64_t now, uint64_t& invested)> investment;
    std::function<int(uint64_t now, uint64_t column, double& rate)> inflation;
    std::function<int64_t(uint64_t time)> claims;
};
RatesSources ChainRatesSources();
// The answer object at `now` (microseconds).
nlohmann::json RatesInfo(uint64_t now, const RatesSources& sources);
