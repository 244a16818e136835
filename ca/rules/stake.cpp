// A node's standing: the previous day's sign statistics and the time since
// which an address is a staked node.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "utils/text/json_bounds.h"
#include "ca/rules/amount.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "transaction.pb.h"
#include "utils/clock/time_util.h"

namespace ca_algorithm {

namespace {
// Signatures of every finished block.
constexpr uint64_t kSignaturesPerBlock = 15;
// A node stake above this makes a staked node.
constexpr uint64_t kNodeStakeThreshold = 99999999999ULL;
}  // namespace

int GetAbnormalSignAddrListByPeriod(uint64_t& cur_time, std::map<std::string, uint64_t>& abnormal_addr_list,
                                    std::unordered_map<std::string, uint64_t>& addr_sign_cnt)
{
    // On the genesis day this wraps and names no stored period: -1.
    const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(cur_time) - 1;
    DBReader db_reader;
    std::vector<std::string> sign_addrs;
    if (db_reader.GetSignAddrByPeriod(period, sign_addrs) != DB_SUCCESS)
    {
        ERRORLOG("GetSignAddrByPeriod error Period:{}", period);
        return -1;
    }
    for (const std::string& addr : sign_addrs)
    {
        uint64_t count = 0;
        if (db_reader.GetSignNumberByPeriod(period, addr, count) != DB_SUCCESS)
        {
            ERRORLOG("GetSignNumberByPeriod error Period:{},addr:{}", period, addr);
            return -2;
        }
        addr_sign_cnt[addr] = count;
    }
    uint64_t block_count = 0;
    if (db_reader.GetBlockNumberByPeriod(period, block_count) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockNumberByPeriod error Period:{}", period);
        return -3;
    }
    if (block_count == 0 || addr_sign_cnt.empty()) return -4;

    // Integer average, then the 10 % margin in doubles, truncated: every
    // node must draw the line at the same count.
    const uint64_t average = block_count * kSignaturesPerBlock / addr_sign_cnt.size();
    const auto threshold = static_cast<uint64_t>(average + average * 0.1);
    for (const auto& [addr, count] : addr_sign_cnt)
    {
        if (count < threshold) abnormal_addr_list[addr] = count;
    }
    DEBUGLOG("all sign number = {}, abnormal_addr_list number = {},BlockAverage = {}", addr_sign_cnt.size(),
             abnormal_addr_list.size(), threshold);
    return 0;
}

int64_t GetPledgeTimeByAddr(const std::string& addr, global::ca::StakeType stake_type, DBReader* db_reader_ptr)
{
    // The offered reader sees committed data just like a reader of our own,
    // and a batch passed as reader must not make its open writes count.
    (void)db_reader_ptr;
    if (stake_type != global::ca::kStakeTypeNode)
    {
        ERRORLOG("unknow pledge type");
        return -1;
    }
    DBReader db_reader;
    std::vector<std::string> utxos;
    DBStatus status = db_reader.GetStakeAddressUtxo(addr, utxos);
    if (status == DB_NOT_FOUND)
    {
        TRACELOG("DB_NOT_FOUND");
        return 0;
    }
    if (status != DB_SUCCESS)
    {
        ERRORLOG("fail to query addr pledge");
        return -2;
    }

    std::vector<CTransaction> stakes;
    for (const std::string& hash : utxos)
    {
        std::string raw;
        if (db_reader.GetTransactionByHash(hash, raw) != DB_SUCCESS)
        {
            ERRORLOG("faile to query trasaction");
            return -3;
        }
        CTransaction tx;
        if (!tx.ParseFromString(raw))
        {
            ERRORLOG("trasaction parse fail");
            return -4;
        }
        if (tx.txtype() == global::ca::kTxTypeTx) continue;
        try
        {
            const nlohmann::json data = json_bounds::Parse(tx.data());
            if (tx.txtype() == global::ca::kTxTypeStake &&
                data.at("TxInfo").at("StakeType").get<std::string>() == global::ca::kStakeTypeNet)
            {
                stakes.push_back(std::move(tx));
            }
        }
        catch (const std::exception&)
        {
            ERRORLOG("get pledge trasaction fail");
            return -5;
        }
    }

    std::sort(stakes.begin(), stakes.end(),
              [](const CTransaction& a, const CTransaction& b) { return a.time() < b.time(); });
    uint64_t total = 0;
    uint64_t when = 0;
    for (const CTransaction& tx : stakes)
    {
        for (const CTxOutput& out : tx.utxo().vout())
        {
            if (out.addr() == global::ca::kVirtualStakeAddr)
            {
                // A stake that is no legal amount counts nothing.
                if (AddAmount(total, out.value())) when = tx.time();
                break;
            }
        }
        if (total > kNodeStakeThreshold) break;
    }
    if (total > kNodeStakeThreshold) return static_cast<int64_t>(when);
    TRACELOG("node type pledge amount is {}", total);
    return 0;
}

}  // namespace ca_algorithm
