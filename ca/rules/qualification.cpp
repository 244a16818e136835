/*
 * Judges unstakes, investments, withdrawals and bonus claims against the stored chain, and works
 * out the figures a bonus is computed from. Each check narrows down through the store's index
 * lists, from address to hash, then loads the named transaction and takes its amount from the
 * first output to a pseudo-address. The first failed test ends a check with its own code, so the
 * order of the tests decides which code a caller sees. The figures for the day before start from a
 * running total and take off what the day of cur_time added. Nothing here writes to the store.
 */
#include "ca/rules/qualification.h"
#include "utils/text/json_bounds.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "ca/rules/amount.h"
#include "ca/rules/chain_reports.h"
#include "ca/rules/clock.h"
#include "ca/rules/txinfo_number.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "transaction.pb.h"
#include "utils/accounts/base58.h"
#include "utils/clock/time_util.h"

namespace {
// The "30 days" and "1 day" of the names are 60 s on this chain.
constexpr uint64_t kMinStakeAge = 60000000ULL;
constexpr uint64_t kMinInvestAge = 60000000ULL;
constexpr uint64_t kMinInvestAmount = 3499999999ULL;  // an investment must exceed it
constexpr size_t kMaxInvestors = 999;
constexpr uint64_t kMaxInvestPerNode = 6500000000000ULL;
// A lower bound that is itself enough: exactly 1,000,000,000,000 qualifies, one less does not.
constexpr uint64_t kMinBonusAddrInvest = 1000000000000ULL;
constexpr uint64_t kClaimWindowStart = 3600000000ULL;  // 01:00 UTC
// 10 s in microseconds, the unit of every time here. A claim stamped exactly 10 s ahead of now
// still passes, one microsecond more does not.
constexpr uint64_t kMaxFutureTime = 10000000ULL;
// 24 h in microseconds. The comparison that uses it is strict, so an investment exactly 24 h old
// does not count yet.
constexpr uint64_t kBonusInvestAge = 86400000000ULL;

std::mutex circulation_mutex;
std::mutex invest_mutex;
std::mutex burn_mutex;

// The text is handed over as an argument, not as the format string, so braces inside it would be
// printed as they are.
#define RED_ERRORLOG(text) ERRORLOG("\033[31m{}\033[0m", text)

// Value of the first output to the pseudo-address, 0 when there is none.
uint64_t FirstOutputTo(const CTransaction& tx, const std::string& addr)
{
    // Stops at the first match: a further output to the same address is not added. An output of
    // value 0 gives the same result as none, so callers treat 0 as "nothing staked or invested".
    for (const CTxOutput& out : tx.utxo().vout())
    {
        if (out.addr() == addr) return static_cast<uint64_t>(out.value());
    }
    return 0;
}

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Reads and parses a stored transaction: 0, 1 not stored, 2 unparsable.
int ReadTransaction(DBReader& reader, const std::string& hash, CTransaction& tx)
{
    std::string raw;
    // Any status but success counts as not stored, a store error included.
    if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS) return 1;
    return tx.ParseFromString(raw) ? 0 : 2;
}

// Whether a stored transaction is at least `age` old at time `at` (the
// rules' clock for kAgeNow); `missing` when it is not stored or does not
// parse.
bool IsOlderThan(const std::string& hash, uint64_t age, bool missing, uint64_t at)
{
    DBReader reader;
    CTransaction tx;
    if (ReadTransaction(reader, hash, tx) != 0) return missing;
    // kAgeNow is the largest uint64 value, so it can stand for "now" without being mistaken for a
    // transaction time.
    const uint64_t now = at == kAgeNow ? ca_clock::Now() : at;
    // The first test guards the unsigned subtraction: with now 40 and a transaction time of 100
    // the difference would wrap to a huge age. A transaction from the future is therefore never
    // old. An age equal to the limit is enough.
    return now >= tx.time() && now - tx.time() >= age;
}
}  // namespace

bool IsMoreThan30DaysForUnstake(const std::string& utxo, uint64_t at)
{
    // With false for a missing transaction, a stake that is not stored ends an unstake with -5,
    // the code for a stake that is too young.
    return IsOlderThan(utxo, kMinStakeAge, false, at);
}

bool IsMoreThan1DayForDivest(const std::string& utxo, uint64_t at)
{
    // With true for a missing transaction, IsQualifiedToDisinvest goes on to its own read and can
    // name the real cause, -6 or -7.
    return IsOlderThan(utxo, kMinInvestAge, true, at);
}

int IsQualifiedToUnstake(const std::string& from_addr, const std::string& utxo_hash, uint64_t& staked_amount,
                         uint64_t at)
{
    DBReader reader;
    std::vector<std::string> stake_addrs;
    // DB_NOT_FOUND is a failure here too: a store without a list of stakers gives -1, not -2.
    if (reader.GetStakeAddress(stake_addrs) != DB_SUCCESS)
    {
        RED_ERRORLOG("Get all stake address failed!");
        return -1;
    }
    if (!Contains(stake_addrs, from_addr))
    {
        RED_ERRORLOG("The account number has not staked assets!");
        return -2;
    }
    std::vector<std::string> utxos;
    if (reader.GetStakeAddressUtxo(from_addr, utxos) != DB_SUCCESS)
    {
        RED_ERRORLOG("Get stake utxo from address failed!");
        return -3;
    }
    // The hash must come from this address's own stakes. Without this test a sender could name the
    // stake of another address, since the steps below look at the hash alone.
    if (!Contains(utxos, utxo_hash))
    {
        RED_ERRORLOG("The utxo to be de staked is not in the staked utxo!");
        return -4;
    }
    if (!IsMoreThan30DaysForUnstake(utxo_hash, at))
    {
        RED_ERRORLOG("The staked utxo is not more than 30 days");
        return -5;
    }
    CTransaction tx;
    const int read = ReadTransaction(reader, utxo_hash, tx);
    if (read == 1)
    {
        RED_ERRORLOG("Stake tx not found!");
        return -6;
    }
    if (read == 2)
    {
        RED_ERRORLOG("Failed to parse transaction body!");
        return -7;
    }
    // 0 covers both a transaction without a stake output and one whose first stake output is worth
    // nothing.
    const uint64_t amount = FirstOutputTo(tx, global::ca::kVirtualStakeAddr);
    if (amount == 0)
    {
        RED_ERRORLOG("Stake value is zero!");
        return -8;
    }
    staked_amount = amount;
    return 0;
}

int CheckInvestQualification(const std::string& from_addr, const std::string& to_addr, uint64_t invest_amount)
{
    DBReader reader;
    std::vector<std::string> bonus_addrs;
    // An investor holds investments in one bonus address at a time: a list that names even one
    // refuses the new investment, also when that one is to_addr.
    if (reader.GetBonusAddrByInvestAddr(from_addr, bonus_addrs) == DB_SUCCESS && !bonus_addrs.empty())
    {
        RED_ERRORLOG("The investor have already invested in a node!");
        return -1;
    }
    // The limit itself is refused: 3,499,999,999 fails and 3,500,000,000 is the smallest amount
    // that passes.
    if (invest_amount <= kMinInvestAmount)
    {
        RED_ERRORLOG("The investment amount is less than 35");
        return -2;
    }
    if (ca_algorithm::GetPledgeTimeByAddr(to_addr, global::ca::kStakeTypeNode) <= 0)
    {
        RED_ERRORLOG("The account to be invested has not spent 500 to access the Internet!");
        return -3;
    }
    std::vector<std::string> investors;
    const DBStatus status = reader.GetInvestAddrsByBonusAddr(to_addr, investors);
    // Not found means that nobody has invested in this address yet; the list stays empty and the
    // sum below starts and stays at 0.
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        RED_ERRORLOG("Get invest addrs by node failed!");
        return -4;
    }
    // The new investor is counted in: with 998 stored investors the count is 999 and passes, with
    // 999 it would be 1000 and fails.
    if (investors.size() + 1 > kMaxInvestors)
    {
        RED_ERRORLOG("The account number to be invested have been invested by 999 people!");
        return -5;
    }
    // What the address already holds is added up from the investment transactions themselves, so
    // the work grows with the number of its investments. One that cannot be read refuses the
    // check, as the sum would come out too low.
    uint64_t sum = 0;
    for (const std::string& investor : investors)
    {
        std::vector<std::string> utxos;
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(to_addr, investor, utxos) != DB_SUCCESS)
        {
            ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr failed!");
            return -6;
        }
        for (const std::string& hash : utxos)
        {
            CTransaction tx;
            const int read = ReadTransaction(reader, hash, tx);
            if (read == 1)
            {
                ERRORLOG("GetTransactionByHash failed!");
                return -7;
            }
            if (read == 2)
            {
                ERRORLOG("Failed to parse transaction body!");
                return -8;
            }
            if (!ca_algorithm::AddAmount(sum, FirstOutputTo(tx, global::ca::kVirtualInvestAddr)))
            {
                RED_ERRORLOG("The total amount invested in a single node will be more than 65000!");
                return -9;
            }
        }
    }
    // The new amount is added before the comparison, and the limit itself is allowed:
    // 6,496,000,000,000 stored plus 4,000,000,000 makes exactly 6,500,000,000,000 and passes, one
    // more fails. A sum that AddAmount refuses gets the same code.
    if (!ca_algorithm::AddAmount(sum, invest_amount) || sum > kMaxInvestPerNode)
    {
        RED_ERRORLOG("The total amount invested in a single node will be more than 65000!");
        return -9;
    }
    return 0;
}

int IsQualifiedToDisinvest(const std::string& from_addr, const std::string& to_addr, const std::string& utxo_hash,
                           uint64_t& invested_amount, uint64_t at)
{
    DBReader reader;
    std::vector<std::string> bonus_addrs;
    if (reader.GetBonusAddrByInvestAddr(from_addr, bonus_addrs) != DB_SUCCESS)
    {
        ERRORLOG("GetBonusAddrByInvestAddr failed!");
        return -1;
    }
    if (!Contains(bonus_addrs, to_addr))
    {
        RED_ERRORLOG("The account has not invested assets to node!");
        return -2;
    }
    std::vector<std::string> utxos;
    // The list belongs to a pair of addresses, bonus address first and investor second, the
    // reverse of this function's own parameter order.
    if (reader.GetBonusAddrInvestUtxosByBonusAddr(to_addr, from_addr, utxos) != DB_SUCCESS)
    {
        ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr failed!");
        return -3;
    }
    if (!Contains(utxos, utxo_hash))
    {
        RED_ERRORLOG("The utxo to divest is not in the utxos that have been invested!");
        return -4;
    }
    if (!IsMoreThan1DayForDivest(utxo_hash, at))
    {
        RED_ERRORLOG("The invested utxo is not more than 1 day!");
        return -5;
    }
    CTransaction tx;
    const int read = ReadTransaction(reader, utxo_hash, tx);
    if (read == 1)
    {
        ERRORLOG("Invest tx not found!");
        return -6;
    }
    if (read == 2)
    {
        ERRORLOG("Failed to parse transaction body!");
        return -7;
    }
    // A missing key or a value of another type makes the JSON calls throw; the catch turns that
    // into -10, so a badly formed investment cannot throw out of this check.
    try
    {
        const nlohmann::json data = json_bounds::Parse(tx.data());
        // The index lists led to this hash; the transaction's own data must name the same bonus
        // address, or the two disagree and nothing may be withdrawn.
        if (data.at("TxInfo").at("BonusAddr").get<std::string>() != to_addr)
        {
            RED_ERRORLOG("The node to be divested is not invested!");
            return -8;
        }
    }
    catch (const std::exception& e)
    {
        ERRORLOG("Invest tx data is not the expected JSON: {}", e.what());
        return -10;
    }
    const uint64_t amount = FirstOutputTo(tx, global::ca::kVirtualInvestAddr);
    if (amount == 0)
    {
        RED_ERRORLOG("The invested value is zero!");
        return -9;
    }
    invested_amount = amount;
    return 0;
}

int CheckBonusQualification(const std::string& bonus_addr, const uint64_t& tx_time, bool verify_abnormal,
                            uint64_t reference)
{
    const uint64_t now = reference == kAgeNow ? ca_clock::Now() : reference;
    // getMorningTime takes microseconds but returns seconds, hence the factor.
    const uint64_t morning =
        static_cast<uint64_t>(MagicSingleton<TimeUtil>::GetInstance()->getMorningTime(static_cast<int64_t>(now))) *
        1000000ULL;
    if (verify_abnormal)
    {
        // Both bounds are measured from now, not from the claim's own day, so a claim stamped
        // 23:59 yesterday is too early. The window opens slightly before the hour: at 00:59:50 a
        // claim stamped 01:00:00 is just 10 s ahead and passes.
        if (tx_time > now + kMaxFutureTime || tx_time < morning + kClaimWindowStart) return -1;
    }
    else if (tx_time > now + kMaxFutureTime)
    {
        return -2;
    }

    DBReader reader;
    std::vector<std::string> claims;
    // The list is that of the claim's own day, so a day has one claim per address. Not found means
    // nobody has claimed yet.
    const DBStatus status =
        reader.GetBonusUtxoByPeriod(MagicSingleton<TimeUtil>::GetInstance()->getPeriod(tx_time), claims);
    if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -3;
    // One unreadable claim is enough to refuse: it might be this address's own, and then a second
    // claim would pass.
    for (auto it = claims.rbegin(); it != claims.rend(); ++it)
    {
        CTransaction tx;
        const int read = ReadTransaction(reader, *it, tx);
        if (read == 1)
        {
            ca_algorithm::ReportMissingUtxo(*it);
            return -4;
        }
        if (read == 2) return -5;
        // The claimer is the signer of the first input. The size test comes first because vin(0)
        // needs an input to exist.
        if (tx.utxo().vin_size() > 0 && GetBase58Addr(tx.utxo().vin(0).vinsign().pub(), kBase58Ver_Normal) == bonus_addr)
        {
            return -6;
        }
    }
    if (VerifyBonusAddr(bonus_addr) < 0) return -7;
    return ca_algorithm::GetPledgeTimeByAddr(bonus_addr, global::ca::kStakeTypeNode) > 0 ? 0 : -8;
}

int VerifyBonusAddr(const std::string& bonus_addr)
{
    uint64_t invested = 0;
    // A failed lookup in the cache gives the same -99 as too small an investment, so callers
    // cannot tell the two apart.
    if (MagicSingleton<BounsAddrCache>::GetInstance()->get_amount(bonus_addr, invested) < 0) return -99;
    return invested < kMinBonusAddrInvest ? -99 : 0;
}

bool IsQualifiedNode(const std::string& addr)
{
    return ca_algorithm::GetPledgeTimeByAddr(addr, global::ca::kStakeTypeNode) > 0 && VerifyBonusAddr(addr) == 0;
}

int GetInvestmentAmountAndDuration(const std::string& bonus_addr, const uint64_t& cur_time, const uint64_t& zero_time,
                                   std::map<std::string, std::pair<uint64_t, uint64_t>>& invest_addr_amount)
{
    DBReadWriter db_writer;
    const int64_t morning_s = MagicSingleton<TimeUtil>::GetInstance()->getMorningTime(static_cast<int64_t>(cur_time));
    const uint64_t day_end = static_cast<uint64_t>(morning_s + 86399) * 1000000ULL;

    std::vector<std::string> investors;
    // Pass an empty map: it is not cleared here, and entries left in it would keep the last line
    // from returning -7.
    if (db_writer.GetInvestAddrsByBonusAddr(bonus_addr, investors) != DB_SUCCESS) return -1;
    for (const std::string& investor : investors)
    {
        std::vector<std::string> utxos;
        if (db_writer.GetBonusAddrInvestUtxosByBonusAddr(bonus_addr, investor, utxos) != DB_SUCCESS) return -2;
        // CheckInvestQualification refuses an investor who already invests, so a list with none or
        // several entries means the records are not as expected, and the whole calculation stops
        // rather than skip the investor.
        if (utxos.size() != 1) return -3;
        CTransaction tx;
        const int read = ReadTransaction(db_writer, utxos.front(), tx);
        if (read == 1) return -4;
        if (read == 2) return -5;
        // Also keeps the subtractions below from wrapping, as both times are unsigned there.
        if (tx.time() >= cur_time) return -6;

        if (cur_time - tx.time() <= kBonusInvestAge)
        {
            DEBUGLOG("Investment time is less than 24 hours, waiting time:{}",
                     (cur_time - tx.time()) / 3600000000ULL);
            continue;
        }
        if (tx.time() >= zero_time && tx.time() <= day_end) continue;
        invest_addr_amount[investor] = {FirstOutputTo(tx, global::ca::kVirtualInvestAddr), 0};
    }
    return invest_addr_amount.empty() ? -7 : 0;
}

int GetTotalCirculationYesterday(const uint64_t& cur_time, uint64_t& total_circulation)
{
    DBReadWriter db_writer;
    std::vector<std::string> claims;
    {
        // Held for the two index reads only; the claims are loaded and parsed after it is
        // released.
        std::lock_guard<std::mutex> lock(circulation_mutex);
        // Written straight into the caller's variable: after a later failure it holds the running
        // total or an unfinished result, so use it only when 0 is returned.
        if (db_writer.GetM2(total_circulation) != DB_SUCCESS) return -1;
        const DBStatus status =
            db_writer.GetBonusUtxoByPeriod(MagicSingleton<TimeUtil>::GetInstance()->getPeriod(cur_time), claims);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -2;
    }
    uint64_t claimed = 0;
    for (auto it = claims.rbegin(); it != claims.rend(); ++it)
    {
        CTransaction tx;
        const int read = ReadTransaction(db_writer, *it, tx);
        if (read == 1) return -3;
        if (read == 2) return -4;
        // A plain transfer carries no "BonusAmount"; reading it as a claim would fail the whole
        // calculation.
        if (tx.txtype() == global::ca::kTxTypeTx) continue;
        try
        {
            const uint64_t bonus = ca_algorithm::TxInfoAmount(json_bounds::Parse(tx.data()).at("TxInfo").at("BonusAmount"));
            // Thrown inside the try so that an overflowing sum takes the same way out, with a log
            // line and -4, as data that cannot be read.
            if (!ca_algorithm::AddAmount(claimed, bonus)) throw std::out_of_range("claims above the largest amount");
        }
        catch (const std::exception& e)
        {
            ERRORLOG("bonus claim {} data is not the expected JSON: {}", *it, e.what());
            return -4;
        }
    }
    // Today's claims were added to the circulation: they cannot exceed it.
    if (!ca_algorithm::SubAmount(total_circulation, claimed)) return -2;
    return 0;
}

int GetTotalInvestmentYesterday(const uint64_t& cur_time, uint64_t& total_invest)
{
    DBReadWriter db_writer;
    std::vector<std::string> invests;
    {
        std::lock_guard<std::mutex> lock(invest_mutex);
        const DBStatus total_status = db_writer.GetTotalInvestAmount(total_invest);
        // No total has been stored before the first investment; that counts as 0.
        // GetTotalCirculationYesterday treats the same status as a failure.
        if (total_status == DB_NOT_FOUND)
            total_invest = 0;
        else if (total_status != DB_SUCCESS)
            return -1;
        const DBStatus status =
            db_writer.GetInvestUtxoByPeriod(MagicSingleton<TimeUtil>::GetInstance()->getPeriod(cur_time), invests);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -2;
    }
    uint64_t invested_today = 0;
    for (auto it = invests.rbegin(); it != invests.rend(); ++it)
    {
        CTransaction tx;
        const int read = ReadTransaction(db_writer, *it, tx);
        if (read == 1) return -3;
        if (read == 2) return -4;
        // The amount comes from the transaction's output, not from its data, so no JSON is read
        // here.
        if (!ca_algorithm::AddAmount(invested_today, FirstOutputTo(tx, global::ca::kVirtualInvestAddr))) return -4;
    }
    // Today's investments are part of the total: they cannot exceed it.
    if (!ca_algorithm::SubAmount(total_invest, invested_today)) return -2;
    return 0;
}

int GetTotalBurnYesterday(const uint64_t& cur_time, uint64_t& total_burn)
{
    DBReadWriter db_writer;
    std::lock_guard<std::mutex> lock(burn_mutex);
    if (db_writer.GetDM(total_burn) != DB_SUCCESS) return -1;
    uint64_t burn_today = 0;
    const DBStatus status =
        db_writer.GetburnAmountByPeriod(MagicSingleton<TimeUtil>::GetInstance()->getPeriod(cur_time), burn_today);
    if (status == DB_NOT_FOUND)
        burn_today = 0;
    else if (status != DB_SUCCESS)
        return -2;
    DEBUGLOG("burnAmountDay:{}, Totalburn:{}", burn_today, total_burn);
    // Guards the unsigned subtraction: a total of 5 with 7 burnt today gives -3 instead of
    // wrapping to a huge number.
    if (total_burn < burn_today) return -3;
    total_burn -= burn_today;
    return 0;
}

int ReadMultiSignDeclaration(const std::string& addr, std::vector<std::string>& signAddrList, uint64_t& threshold)
{
    // The address's own record, looked up directly: a spend must not cost
    // a read of every address ever declared. No record (or an empty one)
    // means not declared.
    DBReader db;
    std::vector<std::string> outputs;
    const DBStatus found = db.GetMutliSignAddressUtxo(addr, outputs);
    // An absent record and an empty one both mean "not declared"; a store that fails must not look
    // like that, so it gets its own code.
    if (found == DB_NOT_FOUND) return -4;
    if (found != DB_SUCCESS) return -5;
    if (outputs.empty()) return -4;
    if (outputs.size() != 1) return -6;

    std::string raw;
    if (db.GetTransactionByHash(outputs.front(), raw) != DB_SUCCESS) return -7;
    CTransaction declaration;
    if (!declaration.ParseFromString(raw)) return -8;
    // This reader gives back a discarded value instead of throwing, which is why the result is
    // tested and there is no try block.
    const nlohmann::json data = json_bounds::ParseOrDiscard(declaration.data());
    if (data.is_discarded() || !data.is_object() || !data.contains("TxInfo")) return -8;
    ca_algorithm::MultiSignDeclaration parsed;
    // Translates the parser's codes into this function's: -3 becomes -9, -4 becomes -10, -5
    // becomes -11, and any other failure joins the unparsable declarations at -8.
    switch (ca_algorithm::ParseMultiSignDeclaration(data["TxInfo"], parsed))
    {
        case 0:
            break;
        case -3:
            return -9;
        case -4:
            return -10;
        case -5:
            return -11;
        default:
            return -8;
    }
    // The caller's variables are replaced only after every check has passed, so a failure leaves
    // them as they were.
    signAddrList = std::move(parsed.signers);
    threshold = parsed.threshold;
    return 0;
}
