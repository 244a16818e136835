#include "api/rates_api.h"
#include "utils/text/json_bounds.h"

#include <cstdint>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>

#include <boost/multiprecision/cpp_dec_float.hpp>

#include "ca/rules/chain_rules.h"
#include "ca/rules/qualification.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "transaction.pb.h"
#include "utils/clock/time_util.h"

using nlohmann::json;

namespace {

constexpr uint64_t kDayMicros = 86400000000ULL;
constexpr double kAprCeiling = 0.22;

template <class T>
std::string Significant(const T& value, int digits) {
    std::ostringstream text;
    text << std::setprecision(digits) << value;
    return text.str();
}

// The rate an investor earns: the inflation rate over the invested share,
// taken through 8- and 2-digit texts and 50-digit arithmetic, kept to eight
// decimals. Nothing when it passes the ceiling. The 8-digit text of a rate
// of 1 or more is in exponent form, which must not be read back by its
// leading digits: the text is read back whole, as a 50-digit number.
std::optional<double> AnnualRate(double inflation, unsigned percent) {
    using Decimal = boost::multiprecision::cpp_dec_float_50;
    const Decimal r(Significant(inflation, 8));
    const Decimal s(Significant(percent / 100.0, 2));
    const Decimal units("100000000");
    const Decimal q = (r / s) * units;
    const Decimal n = boost::multiprecision::trunc(Decimal(Significant(q, 8)));
    if (n > Decimal(Significant(kAprCeiling, 8)) * units) return std::nullopt;
    return n.convert_to<double>() / 100000000.0;
}

// The invested share in whole percent (rounded), bounded to 35..90. The
// share can be far above 1 (the figures are read, not enforced); the bound
// is applied before the cut to an integer, which is then always defined.
unsigned StakingPercent(double ratio) {
    const double scaled = 100 * (ratio + 0.005);
    if (!(scaled < 90)) return 90;  // also a share that is no number
    const auto percent = static_cast<unsigned>(scaled);
    return percent <= 35 ? 35 : percent;
}

}  // namespace

int64_t get_circulation_before_yesterday(uint64_t time) {
    const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(time);
    DBReadWriter reader;  // never committed: reads only
    std::vector<std::string> hashes;
    const DBStatus status = reader.GetBonusUtxoByPeriod(period, hashes);
    if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -2;
    uint64_t sum = 0;
    for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) {
        std::string raw;
        if (reader.GetTransactionByHash(*it, raw) != DB_SUCCESS) return -3;
        CTransaction tx;
        if (!tx.ParseFromString(raw)) return -4;
        if (tx.txtype() == global::ca::kTxTypeTx) continue;
        const uint64_t amount = json_bounds::Parse(tx.data()).at("TxInfo").at("BonusAmount").get<uint64_t>();
        // A day's claims cannot add up past the signed result: such a
        // record cannot be right.
        if (amount > static_cast<uint64_t>(INT64_MAX) - sum) return -4;
        sum += amount;
    }
    return static_cast<int64_t>(sum);
}

RatesSources ChainRatesSources() {
    RatesSources sources;
    sources.circulation = [](uint64_t now, uint64_t& out) { return GetTotalCirculationYesterday(now, out); };
    sources.burn = [](uint64_t now, uint64_t& out) { return GetTotalBurnYesterday(now, out); };
    sources.investment = [](uint64_t now, uint64_t& out) { return GetTotalInvestmentYesterday(now, out); };
    sources.inflation = [](uint64_t now, uint64_t column, double& rate) {
        return ca_algorithm::GetInflationRate(now, column, rate);
    };
    sources.claims = get_circulation_before_yesterday;
    return sources;
}

json RatesInfo(uint64_t now, const RatesSources& sources) {
    json out = json::object();
    auto fail = [&](int64_t code, const char* message) {
        out["Code"] = std::to_string(code);
        out["Message"] = message;
        return out;
    };
    uint64_t circulation = 0, burn = 0, invested = 0;
    if (int code = sources.circulation(now, circulation); code < 0) {
        return fail(code - 100, "GetTotalCirculationYesterday error");
    }
    const uint64_t yesterday = now - kDayMicros;
    if (int code = sources.burn(now, burn); code < 0) return fail(code - 200, "GetTotalBurnYesterday error");
    if (burn > circulation) return fail(-6, "CirculatingSupply error");
    circulation -= burn;

    const int64_t claimed = sources.claims(yesterday);
    if (claimed < 0) return fail(claimed - 300, "get_circulation_before_yesterday error");
    out["ClaimReward"] = std::to_string(claimed);
    out["CirculatingSupply"] = std::to_string(circulation);
    out["TotalBurnYesterday"] = std::to_string(burn);

    if (int code = sources.investment(now, invested); code < 0) {
        return fail(code - 400, "GetTotalInvestmentYesterday error");
    }
    out["TotalStaked"] = std::to_string(invested);
    // No supply counts as nothing invested.
    const double ratio = circulation == 0 ? 0.0 : static_cast<double>(invested) / static_cast<double>(circulation);
    const unsigned percent = StakingPercent(ratio);
    out["StakingRate"] = std::to_string(ratio);

    double rate = 0;
    if (int code = sources.inflation(now, percent - 1, rate); code < 0) {
        return fail(code - 500, "GetInflationRate error");
    }
    const std::optional<double> apr = AnnualRate(rate, percent);
    if (!apr) return fail(-5, "EarningRate2 error");
    out["CurrentAPR"] = std::to_string(*apr);
    out["Code"] = "0";
    out["Message"] = "";
    return out;
}

void api_get_rates_info(const HttpRequest&, HttpResponse& res) {
    const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
    res.set_content(RatesInfo(now, ChainRatesSources()).dump(), "application/json");
}
