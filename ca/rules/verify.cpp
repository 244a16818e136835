// Checks of a transaction against the committed store, and of whole blocks.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "utils/text/json_bounds.h"
#include "ca/rules/amount.h"
#include "ca/rules/chain_reports.h"
#include "ca/rules/txinfo_number.h"
#include "ca/rules/clock.h"
#include "ca/rules/contract_runs.h"
#include "ca/rules/qualification.h"
#include "ca/rules/tx_shape.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/accounts/base58.h"
#include "utils/text/base64.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"
#include "utils/text/string_util.h"
#include "utils/clock/time_util.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace ca_algorithm {

namespace {

using global::ca::TxType;

// Below this block height the flow signers of the genesis account, of
// stakes and of investments need no qualification (the chain's start).
constexpr uint64_t kRelaxedSignerHeight = 500;
constexpr uint64_t kBlockTimeBehind = 10000000ULL;
constexpr uint64_t kBlockTimeRefDepth = 10;
// The part of an investor's bonus its node keeps.
constexpr double kNodeShare = 0.2;

bool IsContractKind(uint32_t type)
{
    return type == global::ca::kTxTypeDeployContract || type == global::ca::kTxTypeCallContract;
}

}  // namespace

// Adds a stored value text, one amount or several joined by "_", to sum.
// False, with sum unchanged, when a part is no decimal amount or the total
// would pass the largest amount: an output whose value cannot be read
// cannot be counted, and counting it as nothing would pass a transaction
// that saving then refuses.
bool AddValueText(uint64_t& sum, const std::string& text)
{
    std::vector<std::string> parts;
    StringUtil::SplitString(text, "_", parts);
    if (parts.empty()) return false;
    uint64_t total = sum;
    for (const std::string& part : parts)
    {
        if (part.empty() || part.size() > 20 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        uint64_t value = 0;
        try
        {
            value = std::stoull(part);
        }
        catch (const std::exception&)
        {
            return false;
        }
        if (!AddAmount(total, value)) return false;
    }
    sum = total;
    return true;
}

namespace {

// The node's share of an investor's bonus, rounded half up in double
// precision as every node computes it.
uint64_t NodeShare(uint64_t amount)
{
    return static_cast<uint64_t>(static_cast<double>(amount) * kNodeShare + 0.5);
}

// Values of a transaction's "TxInfo" that the store check uses.
struct TxInfoValues {
    std::string unstakeUtxo;
    std::string bonusAddr;
    uint64_t investAmount = 0;
    std::string disinvestUtxo;
    uint64_t bonusAmount = 0;
    std::string multiSignPub;
    nlohmann::json info;
};

// Reads the keys of the transaction's kind; throws what the JSON reader
// throws.
void ReadTxInfo(const CTransaction& tx, TxInfoValues& out)
{
    const nlohmann::json data = json_bounds::Parse(tx.data());
    const nlohmann::json& info = data.at("TxInfo");
    switch (tx.txtype())
    {
        case global::ca::kTxTypeUnstake:
            out.unstakeUtxo = info.at("UnstakeUtxo").get<std::string>();
            break;
        case global::ca::kTxTypeInvest:
            out.bonusAddr = info.at("BonusAddr").get<std::string>();
            out.investAmount = ca_algorithm::TxInfoAmount(info.at("InvestAmount"));
            break;
        case global::ca::kTxTypeDisinvest:
            out.disinvestUtxo = info.at("DisinvestUtxo").get<std::string>();
            out.bonusAddr = info.at("BonusAddr").get<std::string>();
            break;
        case global::ca::kTxTypeBonus:
            out.bonusAmount = ca_algorithm::TxInfoAmount(info.at("BonusAmount"));
            break;
        case global::ca::kTxTypeDeclaration: {
            // Read as the stored declaration will be read by every spend.
            ca_algorithm::MultiSignDeclaration declaration;
            if (ca_algorithm::ParseMultiSignDeclaration(info, declaration) != 0)
                throw std::invalid_argument("malformed declaration");
            out.multiSignPub = Base64Decode(declaration.multiSignPub);
            break;
        }
        case global::ca::kTxTypeDeployContract:
        case global::ca::kTxTypeCallContract: {
            const bool isCall = tx.txtype() == global::ca::kTxTypeCallContract;
            if (info.contains("OwnerEvmAddr")) (void)info.at("OwnerEvmAddr").get<std::string>();
            if (isCall)
            {
                (void)info.at("DeployerAddr").get<std::string>();
                (void)info.at("DeployHash").get<std::string>();
                (void)info.at("Input").get<std::string>();
                (void)ca_algorithm::TxInfoAmount(info.at("contractTip"));
                (void)ca_algorithm::TxInfoAmount(info.at("contractTransfer"));
            }
            else
            {
                (void)info.at("Code").get<std::string>();
            }
            (void)info.at("Output").get<std::string>();
            // "Storage", "PrevHash", "log" and "selfdestructs" are compared
            // with the re-execution's as they stand; a run without logs has
            // no "log" at all.
            (void)ca_algorithm::TxInfoInt(info.at("VmType"));
            out.info = info;
            break;
        }
        default:
            break;
    }
}

// The re-run of a deploy or call that the contract room registered; a
// node without one cannot decide a contract transaction.
int VerifyContractRun(const CTransaction& tx, const TxInfoValues& values)
{
    return RunContractCheck(tx, values.info);
}

// What returning a stake or an investment must look like: output 0 pays
// the owner exactly the amount, input 0 holds the returned output at `n` 1
// and nothing else, and later inputs spend outputs at `n` 0 only. Input 0
// is read as held by the pseudo-address, so anything else in it would be
// counted under that address while saving spends it under the owner. The
// four failures give code, code - 1, code - 2 and code - 3.
int CheckWithdrawal(const CTxUtxo& utxo, const std::string& owner, uint64_t amount, const std::string& returned,
                    int code)
{
    if (utxo.vout(0).addr() != owner)
    {
        ERRORLOG("\033[31mThe address of the withdrawal utxo is incorrect!\033[0m");
        return code;
    }
    if (static_cast<uint64_t>(utxo.vout(0).value()) != amount)
    {
        ERRORLOG("\033[31mThe value of the withdrawal utxo is incorrect!\033[0m");
        return code - 1;
    }
    const CTxPrevOutput& first = utxo.vin(0).prevout(0);
    if (utxo.vin(0).prevout_size() != 1 || first.hash() != returned || first.n() != 1) return code - 2;
    for (int i = 1; i < utxo.vin_size(); ++i)
    {
        for (const CTxPrevOutput& prevout : utxo.vin(i).prevout())
        {
            if (prevout.n() != 0) return code - 3;
        }
    }
    return 0;
}

// At most this many jobs of one call go to the work pool, and never more
// than the machine has cores besides the caller's own: the caller drains
// the same checks, and jobs beyond the cores only wait in the queue while
// other work stands behind them.
constexpr size_t kParallelChecks = 50;

size_t ParallelJobs(size_t n)
{
    static const size_t cores = std::max(2u, std::thread::hardware_concurrency());
    return std::min({n, kParallelChecks, cores - 1});
}

// Runs check(i) for every i below n on the work pool, the calling thread
// taking part once it has done its own work, and keeps every result. The
// checks take their indices from one counter, so the pool's queue sees a
// few jobs per call instead of one per check. The checks may read data of
// the caller: Finish (also run on destruction) returns only when every
// check has ended, and a job that starts after that finds nothing left to
// take.
class ParallelChecks {
public:
    ParallelChecks(taskPool& pool, size_t n, std::function<int(size_t)> check)
        : state_(std::make_shared<State>(n, std::move(check)))
    {
        const size_t jobs = ParallelJobs(n);
        for (size_t j = 0; j < jobs; ++j)
        {
            pool.commit_work_task([state = state_] { state->Drain(); });
        }
    }
    ParallelChecks(const ParallelChecks&) = delete;
    ParallelChecks& operator=(const ParallelChecks&) = delete;
    ~ParallelChecks() { Wait(); }

    // The results in the order of the indices; rethrows what a check threw.
    const std::vector<int>& Finish()
    {
        Wait();
        for (const std::exception_ptr& error : state_->errors)
        {
            if (error) std::rethrow_exception(error);
        }
        return state_->results;
    }

private:
    struct State {
        State(size_t n, std::function<int(size_t)> f) : results(n), errors(n), check(std::move(f)) {}

        void Drain()
        {
            const size_t n = results.size();
            for (size_t i = next++; i < n; i = next++)
            {
                try
                {
                    results[i] = check(i);
                }
                catch (...)
                {
                    errors[i] = std::current_exception();
                }
                if (done.fetch_add(1) + 1 == n)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    allDone.notify_all();
                }
            }
        }

        std::atomic<size_t> next{0};
        std::atomic<size_t> done{0};
        std::vector<int> results;
        std::vector<std::exception_ptr> errors;
        std::function<int(size_t)> check;
        std::mutex mutex;
        std::condition_variable allDone;
    };

    void Wait()
    {
        state_->Drain();
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->allDone.wait(lock, [this] { return state_->done.load() == state_->results.size(); });
    }

    std::shared_ptr<State> state_;
};

// Records the failed transaction checks in ascending hash order in
// `status` (when given) and through `report`. `txs` and `results` go
// together, both in ascending hash order. True when any check failed.
template <typename Report>
bool CollectTxResults(const std::vector<const CTransaction*>& txs, const std::vector<int>& results,
                      BlockStatus* status, Report report)
{
    bool failed = false;
    for (size_t i = 0; i < txs.size(); ++i)
    {
        const int ret = results[i];
        if (ret == 0) continue;
        failed = true;
        const std::string& hash = txs[i]->hash();
        if (status)
        {
            TxStatus* txStatus = status->add_txstatus();
            txStatus->set_txhash(hash);
            txStatus->set_status(ret);
        }
        report(ret, hash);
    }
    return failed;
}

// The transactions in ascending order of their hash text.
std::vector<const CTransaction*> ByHash(std::vector<const CTransaction*> txs)
{
    std::sort(txs.begin(), txs.end(),
              [](const CTransaction* a, const CTransaction* b) { return a->hash() < b->hash(); });
    return txs;
}

// What the store says about a flow signer: its address, the answer of the
// bonus-address rule and its node stake time.
struct FlowSignerStanding {
    std::string addr;
    int bonus = 0;
    int64_t pledgeTime = 0;
};

// Answers that are the same for every transaction of one block: the
// standing of each flow signer and the status of the stake address list.
// Each is read from the store once, by the first check that needs it,
// instead of once per transaction; the checks of a block share one set.
class BlockReads {
public:
    // With `defer`, outputs found missing are kept until Report instead of
    // being reported at once: a block's store checks may run before the
    // block is known to reach them.
    explicit BlockReads(bool defer = false) : defer_(defer) {}

    void MissingUtxo(const std::string& hash)
    {
        if (!defer_)
        {
            ca_algorithm::ReportMissingUtxo(hash);
            return;
        }
        std::lock_guard<std::mutex> lock(missingMutex_);
        missing_.push_back(hash);
    }

    // Reports the kept missing outputs.
    void Report()
    {
        std::vector<std::string> missing;
        {
            std::lock_guard<std::mutex> lock(missingMutex_);
            missing.swap(missing_);
        }
        for (const std::string& hash : missing) ca_algorithm::ReportMissingUtxo(hash);
    }

    const FlowSignerStanding& FlowSigner(const std::string& pub)
    {
        Entry* entry = nullptr;
        {
            std::shared_lock<std::shared_mutex> lock(mutex_);
            const auto it = signers_.find(pub);
            if (it != signers_.end()) entry = it->second.get();
        }
        if (entry == nullptr)
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            auto& slot = signers_[pub];
            if (!slot) slot = std::make_unique<Entry>();
            entry = slot.get();
        }
        std::call_once(entry->once, [&] {
            FlowSignerStanding& standing = entry->standing;
            standing.addr = GetBase58Addr(pub, kBase58Ver_Normal);
            standing.bonus = VerifyBonusAddr(standing.addr);
            // The stake time only matters to a signer the bonus rule accepts.
            if (standing.bonus >= 0)
            {
                standing.pledgeTime = GetPledgeTimeByAddr(standing.addr, global::ca::kStakeTypeNode);
            }
        });
        return entry->standing;
    }

    DBStatus StakeAddressStatus(DBReader& db_reader)
    {
        std::call_once(stakeOnce_, [&] {
            std::vector<std::string> stakeAddrs;
            stakeStatus_ = db_reader.GetStakeAddress(stakeAddrs);
        });
        return stakeStatus_;
    }

private:
    struct Entry {
        std::once_flag once;
        FlowSignerStanding standing;
    };
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<Entry>> signers_;
    std::once_flag stakeOnce_;
    DBStatus stakeStatus_ = DB_ERROR;
    const bool defer_;
    std::mutex missingMutex_;
    std::vector<std::string> missing_;
};

// The "TxInfo" of every kind but a plain transfer; false, logged, when it
// does not parse.
bool ReadKindInfo(const CTransaction& tx, TxInfoValues& values)
{
    if (tx.txtype() == global::ca::kTxTypeTx)
    {
        return true;
    }
    try
    {
        ReadTxInfo(tx, values);
    }
    catch (...)
    {
        ERRORLOG("\033[31mJSON failed to parse data field!\033[0m");
        return false;
    }
    return true;
}

// The signer address of every input, in input order.
std::vector<std::string> InputSigners(const CTransaction& tx)
{
    const bool isMultiSign = IsMultiSign(tx);
    std::vector<std::string> signers;
    signers.reserve(tx.utxo().vin_size());
    for (const CTxInput& vin : tx.utxo().vin()) signers.push_back(InputSigner(tx, vin, isMultiSign));
    return signers;
}

// DoubleSpendCheck on a transaction whose "TxInfo" and input signers were
// read already.
int CheckSpentOutputs(const CTransaction& tx, const TxInfoValues& values, const std::vector<std::string>& signers,
                      DBReader& db_reader, bool missing_block, std::string* missing_utxo, BlockReads& reads)
{
    const uint32_t type = tx.txtype();
    for (int i = 0; i < tx.utxo().vin_size(); ++i)
    {
        const CTxInput& vin = tx.utxo().vin(i);
        const std::string& addr = signers[i];
        std::vector<std::string> hashList;
        if (db_reader.GetUtxoHashsByAddress(addr, hashList) != DB_SUCCESS)
        {
            ERRORLOG("\033[31mGetUtxoHashsByAddress failed! addr:{}\033[0m", addr);
            return -2;
        }
        std::unordered_set<std::string> held(hashList.begin(), hashList.end());

        if (type == global::ca::kTxTypeStake && vin.prevout_size() > 0)
        {
            std::vector<std::string> stakes;
            if (db_reader.GetStakeAddressUtxo(addr, stakes) != DB_NOT_FOUND)
            {
                ERRORLOG("There has been a pledge transaction before!");
                return -3;
            }
        }
        for (const CTxPrevOutput& prevout : vin.prevout())
        {
            // A stake spends its inputs as any other kind does: each must be
            // held, or saving fails on every node.
            const std::string& hash = prevout.hash();
            if (type == global::ca::kTxTypeUnstake && hash == values.unstakeUtxo && prevout.n() == 1)
            {
                std::vector<std::string> stakes;
                if (db_reader.GetStakeAddressUtxo(addr, stakes) != DB_SUCCESS)
                {
                    ERRORLOG("\033[31mGetStakeAddressUtxo failed!\033[0m");
                    return -4;
                }
                held.insert(stakes.begin(), stakes.end());
                if (held.count(hash) == 0)
                {
                    if (missing_utxo) *missing_utxo = hash;
                    return -5;
                }
                continue;
            }
            if (type == global::ca::kTxTypeDisinvest && hash == values.disinvestUtxo && prevout.n() == 1)
            {
                std::vector<std::string> investments;
                if (db_reader.GetBonusAddrInvestUtxosByBonusAddr(values.bonusAddr, addr, investments) != DB_SUCCESS)
                {
                    ERRORLOG("\033[31mGetBonusAddrInvestUtxosByBonusAddr failed!\033[0m");
                    return -6;
                }
                held.insert(investments.begin(), investments.end());
                if (held.count(hash) == 0)
                {
                    if (missing_utxo) *missing_utxo = hash;
                    return -7;
                }
                continue;
            }
            if (held.count(hash) == 0)
            {
                if (missing_utxo) *missing_utxo = hash;
                if (missing_block)
                {
                    DEBUGLOG("turn_on_missing_block_protocol");
                    reads.MissingUtxo(hash);
                }
                DEBUGLOG("GetUtxoHashsByAddress fail (addr:{}, txHashs:{})", addr, hash);
                return -8;
            }
        }
    }
    return 0;
}

// Stage 9 of the store check: the flow signers must be qualified nodes;
// the packager is exempt when it is an owner, and every signer below height
// 500 for the genesis account's spends, stakes and investments.
bool RelaxedSigners(const CTransaction& tx, uint64_t height)
{
    const uint32_t type = tx.txtype();
    const std::string owner = tx.utxo().owner_size() > 0 ? tx.utxo().owner(0) : std::string();
    return height <= kRelaxedSignerHeight &&
           (owner == global::ca::kInitAccountBase58Addr || type == global::ca::kTxTypeStake ||
            type == global::ca::kTxTypeInvest);
}

// Whether a signer stands as a qualified node: 0, -37 or -38.
int SignerStanding(const std::string& pub, BlockReads& reads)
{
    const FlowSignerStanding& signer = reads.FlowSigner(pub);
    if (signer.bonus < 0)
    {
        ERRORLOG("VerifyBonusAddr error ret:{} sign_addr:({})", signer.bonus, signer.addr);
        return -37;
    }
    return signer.pledgeTime <= 0 ? -38 : 0;
}

int CheckFlowSigners(const CTransaction& tx, uint64_t height, BlockReads& reads)
{
    if (RelaxedSigners(tx, height)) return 0;
    for (int i = ca_algorithm::IsNeedAgent(tx) ? 0 : 1; i < tx.verifysign_size(); ++i)
    {
        if (const int ret = SignerStanding(tx.verifysign(i).pub(), reads); ret != 0) return ret;
    }
    return 0;
}

// VerifyTransactionTx with the answers shared by the transactions of one
// block.
// reference: the time a claim's time is held to, the time of the block
// that holds it (kAgeNow: the rules' clock, for a transaction not yet in a
// block).
int CheckTxInStore(const CTransaction& tx, uint64_t height, bool missing_block, bool strict_bonus_time,
                   BlockReads& reads, uint64_t reference, ContractRun run = ContractRun::kNow)
{
    const uint64_t startTime = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
    const uint32_t type = tx.txtype();
    const CTxUtxo& utxo = tx.utxo();
    const std::string owner = utxo.owner_size() > 0 ? utxo.owner(0) : std::string();

    // Stage 1: "TxInfo".
    TxInfoValues values;
    if (!ReadKindInfo(tx, values))
    {
        return -1;
    }

    DBReader db_reader;
    const std::vector<std::string> signers = InputSigners(tx);

    // Stage 2: spent outputs still held. Only a missing output counts here;
    // the other failures are left to the stages below.
    {
        std::string missingUtxo;
        const int ret = CheckSpentOutputs(tx, values, signers, db_reader, missing_block, &missingUtxo, reads);
        if (ret != 0)
        {
            DEBUGLOG("DoubleSpendCheck missing_utxo:{}, ret:{}", missingUtxo, ret);
            if (ret == -5 || ret == -7 || (ret == -8 && !missingUtxo.empty()))
            {
                std::string blockHash;
                if (db_reader.GetBlockHashByTransactionHash(missingUtxo, blockHash) == DB_SUCCESS)
                {
                    return ret - 20000;
                }
                return ret - 30000;
            }
        }
    }

    // Stage 3: input total, each output counted once however often it is
    // named, as saving spends it once.
    uint64_t vinAmount = 0;
    std::set<std::pair<std::string, std::string>> counted;
    for (int i = 0; i < utxo.vin_size(); ++i)
    {
        const CTxInput& vin = utxo.vin(i);
        std::string addr = signers[i];
        for (int j = 0; j < vin.prevout_size(); ++j)
        {
            // The stake or investment returned is held by the pseudo-address
            // for all of the first input.
            if (i == 0 && j == 0)
            {
                if (type == global::ca::kTxTypeUnstake) addr = global::ca::kVirtualStakeAddr;
                if (type == global::ca::kTxTypeDisinvest) addr = global::ca::kVirtualInvestAddr;
            }
            const std::string& hash = vin.prevout(j).hash();
            if (!counted.emplace(hash, addr).second) continue;
            // An output whose value is not held under that address, or does
            // not read as an amount, fails: saving could not spend it.
            std::string value;
            const DBStatus read = db_reader.GetUtxoValueByUtxoHashs(hash, addr, value);
            if (read != DB_SUCCESS)
            {
                reads.MissingUtxo(hash);
                ERRORLOG("GetUtxoValueByUtxoHashs failed! hash:{}, addr:{}", hash, addr);
                if (read != DB_NOT_FOUND) return kTxCannotDecideNow;
                return -4;
            }
            if (!AddValueText(vinAmount, value))
            {
                ERRORLOG("Input value unreadable or total passes the largest amount, hash:{}, addr:{}", hash, addr);
                return -4;
            }
        }
    }

    // Stage 4: the bonus paid out of nothing.
    std::map<std::string, uint64_t> bonusValues;
    const uint64_t vinAmountBeforeBonus = vinAmount;
    if (type == global::ca::kTxTypeBonus)
    {
        uint64_t claimTime = tx.time();
        const int ret = CalcBonusValue(claimTime, owner, bonusValues);
        if (ret < 0)
        {
            ERRORLOG("\033[31mFailed to obtain the amount claimed by the investor ret:({})\033[0m", ret);
            return -2;
        }
        uint64_t bonusSum = 0;
        for (const auto& [addr, amount] : bonusValues)
        {
            if (!AddAmount(bonusSum, amount)) return -3;
        }
        if (bonusSum != values.bonusAmount || !AddAmount(vinAmount, bonusSum)) return -3;
    }

    // Stage 5: balance.
    // Summed so that no output can wrap the total back to the inputs'.
    uint64_t voutAmount = 0;
    bool voutLegal = true;
    for (const CTxOutput& vout : utxo.vout())
    {
        if (!AddAmount(voutAmount, vout.value()))
        {
            ERRORLOG("Output total passes the largest amount at value {}", vout.value());
            voutLegal = false;
            break;
        }
    }
    if (!voutLegal || voutAmount != vinAmount)
    {
        ERRORLOG("Input is not equal to output ,vout_amount = {}, vin_amount = {}", voutAmount, vinAmount);
        return -4;
    }

    // Stage 6: every spent output was paid to its signer.
    for (int i = 0; i < utxo.vin_size(); ++i)
    {
        for (const CTxPrevOutput& prevout : utxo.vin(i).prevout())
        {
            std::string raw;
            if (db_reader.GetTransactionByHash(prevout.hash(), raw) != DB_SUCCESS)
            {
                ERRORLOG("get tx failed");
                return -5;
            }
            CTransaction prevTx;
            if (!prevTx.ParseFromString(raw) || prevTx.hash().empty()) return -6;
            const auto& vouts = prevTx.utxo().vout();
            const bool paid = std::any_of(vouts.begin(), vouts.end(),
                                          [&](const CTxOutput& out) { return out.addr() == signers[i]; });
            if (!paid) return -7;
        }
    }

    // Stage 7: the rules of the kind.
    switch (type)
    {
        case global::ca::kTxTypeStake: {
            std::vector<std::string> stakes;
            if (db_reader.GetStakeAddressUtxo(owner, stakes) == DB_SUCCESS)
            {
                ERRORLOG("There has been a pledge transaction before !");
                return -8;
            }
            break;
        }
        case global::ca::kTxTypeUnstake: {
            uint64_t staked = 0;
            const int ret = IsQualifiedToUnstake(owner, values.unstakeUtxo, staked, tx.time());
            if (ret != 0)
            {
                ERRORLOG("\033[31mNot allowed to invest!\033[0m");
                return ret - 200;
            }
            const int withdrawal = CheckWithdrawal(utxo, owner, staked, values.unstakeUtxo, -10);
            if (withdrawal != 0) return withdrawal;
            break;
        }
        case global::ca::kTxTypeInvest: {
            if (utxo.owner_size() != 1) return -14;
            const int ret = CheckInvestQualification(owner, values.bonusAddr, values.investAmount);
            if (ret != 0)
            {
                ERRORLOG("\033[31mNot allowed to invest!\033[0m");
                return ret - 300;
            }
            break;
        }
        case global::ca::kTxTypeDisinvest: {
            uint64_t invested = 0;
            const int ret = IsQualifiedToDisinvest(owner, values.bonusAddr, values.disinvestUtxo, invested, tx.time());
            if (ret != 0)
            {
                ERRORLOG("\033[31mNot allowed to Dinvest!\033[0m");
                return ret - 400;
            }
            const int withdrawal = CheckWithdrawal(utxo, owner, invested, values.disinvestUtxo, -16);
            if (withdrawal != 0) return withdrawal;
            break;
        }
        case global::ca::kTxTypeDeclaration: {
            DBReader declaration_reader;
            std::vector<std::string> declared;
            const DBStatus status = declaration_reader.GetMutliSignAddress(declared);
            if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -20;
            const std::string addr = GetBase58Addr(values.multiSignPub, kBase58Ver_MultiSign);
            if (std::find(declared.begin(), declared.end(), addr) != declared.end()) return -21;
            // Saving declares the address output 0 pays (the first
            // multi-signature output): it must be the key's own address,
            // or the check above tested another address than the one
            // saving declares.
            if (utxo.vout_size() == 0 || utxo.vout(0).addr() != addr) return -41;
            break;
        }
        case global::ca::kTxTypeBonus: {
            if (utxo.owner_size() != 1) return -22;
            const int ret = CheckBonusQualification(owner, tx.time(), strict_bonus_time, reference);
            if (ret != 0)
            {
                ERRORLOG("\033[31mNot allowed to Bonus!\033[0m");
                return ret - 400;
            }
            // Every investor of the node is paid exactly once, and the
            // change, with the node's shares, goes to the claimant: a share
            // left out or paid twice never flows to another address.
            uint64_t shares = 0;
            const int changeIndex = utxo.vout_size() - 2;
            std::set<std::string> paid;
            for (int i = 0; i < changeIndex; ++i)
            {
                const CTxOutput& vout = utxo.vout(i);
                const auto it = bonusValues.find(vout.addr());
                if (it == bonusValues.end() || !paid.insert(vout.addr()).second) return -24;
                const uint64_t share = NodeShare(it->second);
                if (share > it->second || static_cast<uint64_t>(vout.value()) != it->second - share) return -23;
                if (!AddAmount(shares, share)) return -23;
            }
            if (changeIndex < 0 || paid.size() != bonusValues.size()) return -24;
            // The change: the inputs less the gas plus the node's shares; a
            // total that cannot be formed matches no change.
            const CTxOutput& change = utxo.vout(changeIndex);
            uint64_t expected = vinAmountBeforeBonus;
            const bool formed =
                AddAmount(expected, shares) && SubAmount(expected, utxo.vout(changeIndex + 1).value());
            if (change.addr() != owner || !formed || static_cast<uint64_t>(change.value()) != expected)
            {
                return -25;
            }
            break;
        }
        case global::ca::kTxTypeTx: {
            if (!IsMultiSign(tx)) break;
            const int ret = CheckMultiSignCosigners(tx);
            if (ret != 0) return ret;
            break;
        }
        default:
            // A deploy's or call's run comes last, after every cheaper stage.
            break;
    }

    // Stage 8.
    {
        const DBStatus status = reads.StakeAddressStatus(db_reader);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -34;
    }

    // Stage 9.
    if (const int ret = CheckFlowSigners(tx, height, reads); ret != 0) return ret;

    // A deploy makes its contract only where none is. A run of a sibling
    // block that found the address empty is no concern of this check: the
    // two blocks settle by their conflict keys, whichever came first.
    if (type == global::ca::kTxTypeDeployContract)
    {
        const std::string made = DeployedContractAddr(tx);
        std::string record;
        const DBStatus deployed = db_reader.GetContractDeployUtxoByContractAddr(made, record);
        if (deployed != DB_SUCCESS && deployed != DB_NOT_FOUND) return kTxCannotDecideNow;
        if (deployed == DB_SUCCESS)
        {
            ERRORLOG("deploy {}: a contract is at {} already", tx.hash(), made);
            return -29;
        }
    }

    // The contract run, by far the dearest stage: under one of the node's
    // few run slots.
    if (IsContractKind(type) && run == ContractRun::kNow)
    {
        const ContractRunSlots::Slot slot = MagicSingleton<ContractRunSlots>::GetInstance()->Take();
        if (const int ret = VerifyContractRun(tx, values); ret != 0) return ret;
    }

    // Stage 10.
    if (type == global::ca::kTxTypeTx)
    {
        const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
        MagicSingleton<ZAVbenchmark>::GetInstance()->AddtransactionDBVerifyMap(tx.hash(), now - startTime);
    }
    return 0;
}

}  // namespace

int CheckMultiSignCosigners(const CTransaction& tx)
{
    std::vector<std::string> declared;
    uint64_t threshold = 0;
    const int ret = ReadMultiSignDeclaration(tx.utxo().owner(0), declared, threshold);
    if (ret == -4) return -45;
    if (ret == -5 || ret == -7) return kTxCannotDecideNow;
    if (ret != 0) return -42;
    const auto& signs = tx.utxo().multisign();
    if (signs.size() < 1 || static_cast<uint64_t>(signs.size() - 1) != threshold) return -43;
    // Each co-signer is searched after the previous one's place: declared
    // order, and no one twice.
    size_t next = 0;
    for (int i = 1; i < signs.size(); ++i)
    {
        const std::string signer = GetBase58Addr(signs.Get(i).pub(), kBase58Ver_Normal);
        const auto at = std::find(declared.begin() + static_cast<std::ptrdiff_t>(next), declared.end(), signer);
        if (at == declared.end()) return -44;
        next = static_cast<size_t>(at - declared.begin()) + 1;
    }
    return 0;
}


uint64_t ClaimedRunGas(const CTransaction& tx)
{
    if (!IsContractKind(tx.txtype()) || tx.utxo().vout_size() == 0) return 0;
    const CTxOutput& first = tx.utxo().vout(0);
    if (first.addr() != global::ca::kVirtualDeployContractAddr || first.value() <= 0) return 0;
    return static_cast<uint64_t>(first.value());
}

int DoubleSpendCheck(const CTransaction& tx, bool missing_block, std::string* missing_utxo)
{
    TxInfoValues values;
    if (!ReadKindInfo(tx, values))
    {
        return -1;
    }
    DBReader db_reader;
    BlockReads reads;
    return CheckSpentOutputs(tx, values, InputSigners(tx), db_reader, missing_block, missing_utxo, reads);
}

int VerifyTransactionTx(const CTransaction& tx, uint64_t height, bool missing_block, bool strict_bonus_time,
                        ContractRun run)
{
    BlockReads reads;
    return CheckTxInStore(tx, height, missing_block, strict_bonus_time, reads, kAgeNow, run);
}

int VerifyContractTx(const CTransaction& tx)
{
    if (!IsContractKind(tx.txtype())) return 0;
    TxInfoValues values;
    if (!ReadKindInfo(tx, values)) return -1;
    return VerifyContractRun(tx, values);
}

int VerifyFlowSigners(const CTransaction& tx, uint64_t height)
{
    BlockReads reads;
    return CheckFlowSigners(tx, height, reads);
}

int VerifyBlockFlowSigners(const CBlock& block, const std::set<std::string>& excused)
{
    BlockReads reads;
    const auto stands = [&](const std::string& pub) {
        const int ret = SignerStanding(pub, reads);
        return ret != 0 && excused.count(reads.FlowSigner(pub).addr) != 0 ? 0 : ret;
    };
    const uint64_t height = static_cast<uint64_t>(block.height());
    // The block's own signers after the packager first, at most one read
    // each: every one of them is a flow signer the full check asks to be a
    // qualified node (the packager's slot is the identity, never among
    // them). Only a signer named by a transaction that the low heights
    // exempt is let pass, as the full check lets it.
    for (int i = 1; i < block.sign_size(); ++i)
    {
        const std::string& pub = block.sign(i).pub();
        bool exempt = false;
        if (height <= kRelaxedSignerHeight)
        {
            for (const CTransaction& tx : block.txs())
            {
                if (!RelaxedSigners(tx, height)) continue;
                for (const CSign& sign : tx.verifysign()) exempt = exempt || sign.pub() == pub;
                if (exempt) break;
            }
        }
        if (exempt) continue;
        if (const int ret = stands(pub); ret != 0) return ret;
    }
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1 || RelaxedSigners(tx, height)) continue;
        for (int i = ca_algorithm::IsNeedAgent(tx) ? 0 : 1; i < tx.verifysign_size(); ++i)
        {
            if (const int ret = stands(tx.verifysign(i).pub()); ret != 0) return ret;
        }
    }
    return 0;
}

std::string CalcBlockSignPayload(const CBlock& block)
{
    return HashWithout(block, {CBlock::kSignFieldNumber});
}

namespace {

// The store checks of a block's transactions, when they run in the same
// pass as its stateless checks. A worker with no stateless check left takes
// a store check, which starts only once the caller has opened the gate (the
// block's time window and flow signature counts hold) and only for a
// transaction whose stateless check passed, while no check of the block has
// failed. The missing outputs they find wait in `reads` until the block is
// known to reach its store stage.
class StoreStage {
public:
    StoreStage(uint64_t height, bool missing_block, bool strict_bonus_time, uint64_t reference)
        : height_(height), missingBlock_(missing_block), strictBonusTime_(strict_bonus_time), reference_(reference)
    {
    }

    void Open(bool run)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (decided_) return;
            decided_ = true;
            run_ = run;
        }
        opened_.notify_all();
    }

    bool WaitOpen()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return decided_; });
        return run_;
    }

    int Check(const CTransaction& tx)
    {
        return CheckTxInStore(tx, height_, missingBlock_, strictBonusTime_, reads_, reference_);
    }

    BlockReads& Reads() { return reads_; }

private:
    const uint64_t height_;
    const bool missingBlock_;
    const bool strictBonusTime_;
    const uint64_t reference_;
    BlockReads reads_{true};
    std::mutex mutex_;
    std::condition_variable opened_;
    bool decided_ = false;
    bool run_ = false;
};

// Closes the gate of a store stage whose caller left before deciding, so
// that the checks waiting at it end.
class GateGuard {
public:
    explicit GateGuard(StoreStage* stage) : stage_(stage) {}
    GateGuard(const GateGuard&) = delete;
    GateGuard& operator=(const GateGuard&) = delete;
    ~GateGuard()
    {
        if (stage_) stage_->Open(false);
    }

private:
    StoreStage* stage_;
};

// The stateless half of a block check in two steps, so that a caller can
// read the store while it runs: Start schedules the work, Finish collects
// it. Hash, Merkle root, block signatures and, with the full check, the
// stateless check of every transaction run side by side; they only read
// the block, so the codes are then taken in the order of the tests as if
// each had waited for the one before. Given a store stage, the same pass
// then runs the store checks, whose results StoreResults gives. The work
// reads the caller's block, which must outlive this object; its
// destruction waits for the work.
class BlockMemCheck {
public:
    int Start(taskPool& pool, const CBlock& block, bool is_verify, StoreStage* store = nullptr)
    {
        if (block.version() != 0) return -1;
        if (block.ByteSizeLong() > kMaxBlockSize) return -2;
        // What the contract runs claim together, before any of them runs.
        uint64_t runGas = 0;
        for (const CTransaction& tx : block.txs())
        {
            if (!AddAmount(runGas, ClaimedRunGas(tx)) || runGas > kMaxBlockRunGas)
            {
                ERRORLOG("the contract runs of block {} claim more gas than a block may use", block.hash());
                return -11;
            }
        }

        block_ = &block;
        txs_.reserve(block.txs_size());
        for (const CTransaction& tx : block.txs()) txs_.push_back(&tx);
        txs_ = ByHash(std::move(txs_));
        txChecks_ = is_verify ? txs_.size() : 0;
        store_ = is_verify ? store : nullptr;
        if (store_) txResults_ = std::make_unique<std::atomic<int>[]>(txs_.size());
        for (size_t j = 0; store_ && j < txs_.size(); ++j) txResults_[j].store(kPending);
        const size_t checks = kFirstTx + txChecks_ + (store_ ? txs_.size() : 0);
        checks_ = std::make_unique<ParallelChecks>(pool, checks, [this](size_t i) { return Check(i); });
        return 0;
    }

    int Finish(BlockStatus* status)
    {
        const std::vector<int>& results = checks_->Finish();
        // The hash fails before the Merkle root, the root before the
        // signatures.
        if (results[kHashAndSignatures] == kBadHash) return kBadHash;
        if (results[kMerkleRoot] != 0) return results[kMerkleRoot];
        if (results[kHashAndSignatures] != 0)
        {
            ERRORLOG("block {} carries a signature that does not verify", block_->hash());
            return results[kHashAndSignatures];
        }
        if (results[kStructure] != 0) return results[kStructure];
        if (txChecks_ == 0) return 0;
        const std::vector<int> txResults(results.begin() + kFirstTx, results.begin() + kFirstTx + txChecks_);
        const bool failed = CollectTxResults(txs_, txResults, status, [](int ret, const std::string& hash) {
            ERRORLOG("AAAC MemVerifyTransactionTx Error:{}, txHash:{}", ret, hash);
        });
        return failed ? -10 : 0;
    }

    // After a Finish that returned 0 with a store stage whose gate was
    // opened to run: every transaction's store check, in ascending hash
    // order, with the transactions in that order.
    std::vector<int> StoreResults() const
    {
        const std::vector<int>& results = checks_->Finish();
        return std::vector<int>(results.begin() + kFirstTx + txChecks_, results.end());
    }
    const std::vector<const CTransaction*>& TxsByHash() const { return txs_; }

private:
    // The first checks test the block, the longest first; then one
    // stateless check per transaction and, with a store stage, one store
    // check per transaction, each in ascending hash order. The block's hash
    // and its signature payload come from one serialization, so one check
    // takes both.
    static constexpr size_t kHashAndSignatures = 0;
    static constexpr size_t kMerkleRoot = 1;
    static constexpr size_t kStructure = 2;
    static constexpr size_t kFirstTx = 3;
    static constexpr int kBadHash = -3;
    // A stateless result not yet known; a store check left out.
    static constexpr int kPending = std::numeric_limits<int>::min();
    static constexpr int kNotRun = std::numeric_limits<int>::min() + 1;

    int Check(size_t i)
    {
        if (i < kFirstTx + txChecks_)
        {
            int ret = kNotRun;
            try
            {
                ret = CheckStateless(i);
            }
            catch (...)
            {
                Publish(i, kNotRun);
                throw;
            }
            Publish(i, ret);
            return ret;
        }
        const size_t j = i - kFirstTx - txChecks_;
        if (!store_->WaitOpen()) return kNotRun;
        // No store check, contract runs among them, for a block whose own
        // checks (its signatures among them) fail.
        for (size_t done = blockChecksDone_.load(); done < kFirstTx; done = blockChecksDone_.load())
        {
            blockChecksDone_.wait(done);
        }
        int own = txResults_[j].load();
        while (own == kPending)
        {
            txResults_[j].wait(kPending);
            own = txResults_[j].load();
        }
        if (own != 0 || failed_.load() || GetTransactionType(*txs_[j]) != 1) return kNotRun;
        return store_->Check(*txs_[j]);
    }

    // Makes a stateless result known to the store checks.
    void Publish(size_t i, int ret)
    {
        if (ret != 0) failed_.store(true);
        if (i < kFirstTx)
        {
            blockChecksDone_.fetch_add(1);
            blockChecksDone_.notify_all();
            return;
        }
        if (!store_) return;
        std::atomic<int>& slot = txResults_[i - kFirstTx];
        slot.store(ret);
        slot.notify_all();
    }

    int CheckStateless(size_t i) const
    {
        const CBlock& block = *block_;
        switch (i)
        {
            case kHashAndSignatures: {
                // The hash must recompute, and every signature on the block
                // must verify over its payload.
                return VerifyBlockHashAndSigns(block);
            }
            case kMerkleRoot:
                return block.merkleroot() == CalcBlockMerkle(block) ? 0 : -4;
            case kStructure:
                return CheckStructure();
            default:
                return MemVerifyTransactionTx(*txs_[i - kFirstTx]);
        }
    }

    // Kinds (-6), unique (-7) and present (-8) hashes, and no two
    // transactions that conflict (ConflictKeys, -9): saving would apply
    // both, minting the output's coins twice, failing on the contract's
    // moved state on every node, or applying one against what the other's
    // check read. No transaction more than kTxTimeWindow older than the
    // block (-12): one held back would be applied at a time its owner did
    // not choose (an investment earning a bonus it was not there for).
    int CheckStructure() const
    {
        for (const CTransaction& tx : block_->txs())
        {
            if (GetTransactionType(tx) != 1) return -6;
        }
        for (const CTransaction& tx : block_->txs())
        {
            if (block_->time() > tx.time() && block_->time() - tx.time() > kTxTimeWindow)
            {
                ERRORLOG("block {}: transaction {} is {} us older than the block", block_->hash(), tx.hash(),
                         block_->time() - tx.time());
                return -12;
            }
        }
        for (size_t i = 0; i < txs_.size();)
        {
            size_t same = 1;
            while (i + same < txs_.size() && txs_[i + same]->hash() == txs_[i]->hash()) ++same;
            if (same > 1)
            {
                DEBUGLOG("Number of transaction types:{}", same);
                return -7;
            }
            if (txs_[i]->hash().empty()) return -8;
            i += same;
        }
        std::set<std::string> used;
        for (const CTransaction* tx : txs_)
        {
            const std::vector<std::string> keys = ConflictKeys(*tx);
            for (const std::string& key : keys)
            {
                if (!HoldsPartner(used, key)) continue;
                ERRORLOG("block {}: transaction {} spends an output, changes a contract or uses an allowance "
                         "another one does, or changes what another one reads",
                         block_->hash(), tx->hash());
                return -9;
            }
            used.insert(keys.begin(), keys.end());
        }
        return 0;
    }

    const CBlock* block_ = nullptr;
    std::vector<const CTransaction*> txs_;
    size_t txChecks_ = 0;
    StoreStage* store_ = nullptr;
    std::unique_ptr<std::atomic<int>[]> txResults_;
    std::atomic<bool> failed_{false};
    std::atomic<size_t> blockChecksDone_{0};
    std::unique_ptr<ParallelChecks> checks_;
};

// A stored block's parent and time, kept for the time windows of the
// blocks above it: a block's bytes never change under its hash.
struct AncestorStep {
    std::string prevHash;
    uint64_t height = 0;
    uint64_t time = 0;
};

class AncestorSteps {
public:
    bool Find(const std::string& hash, AncestorStep& step)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = steps_.find(hash);
        if (found == steps_.end()) return false;
        step = found->second;
        return true;
    }
    void Keep(const std::string& hash, const AncestorStep& step)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!steps_.emplace(hash, step).second) return;
        order_.push_back(hash);
        if (order_.size() > kMaxSteps)
        {
            steps_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    static constexpr size_t kMaxSteps = 16384;
    std::mutex mutex_;
    std::unordered_map<std::string, AncestorStep> steps_;
    std::deque<std::string> order_;
};

AncestorSteps& Steps()
{
    static AncestorSteps steps;
    return steps;
}

// The time of the block's own ancestor at the reference height (its
// parent's line, kBlockTimeRefDepth heights down, the genesis block at
// most): a fact of the block's chain that no block stored later changes,
// whatever else is stored at that height. 0, or -5 an ancestor is not
// stored, -6 one cannot be read, -7 one does not parse.
int ReadReferenceTime(DBReader& db_reader, const CBlock& parent, uint64_t height, uint64_t& refTime)
{
    const uint64_t refHeight = height > kBlockTimeRefDepth ? height - kBlockTimeRefDepth : 0;
    AncestorStep step{parent.prevhash(), static_cast<uint64_t>(parent.height()), parent.time()};
    while (step.height > refHeight)
    {
        const std::string hash = step.prevHash;
        if (Steps().Find(hash, step)) continue;
        std::string raw;
        const DBStatus read = db_reader.GetBlockByBlockHash(hash, raw);
        if (read == DB_NOT_FOUND) return -5;
        if (read != DB_SUCCESS) return -6;
        CBlock ancestor;
        if (!ancestor.ParseFromString(raw)) return -7;
        const AncestorStep next{ancestor.prevhash(), static_cast<uint64_t>(ancestor.height()), ancestor.time()};
        // Heights fall by one along the line; anything else is no line.
        if (next.height + 1 != step.height) return -7;
        Steps().Keep(hash, next);
        step = next;
    }
    refTime = step.time;
    return 0;
}

}  // namespace

int MemVerifyBlock(const CBlock& block, bool is_verify, BlockStatus* status)
{
    BlockMemCheck check;
    const int ret = check.Start(*MagicSingleton<taskPool>::GetInstance(), block, is_verify);
    return ret != 0 ? ret : check.Finish(status);
}

int VerifyBlock(const CBlock& block, bool missing_block, bool strict_bonus_time, bool is_verify,
                BlockStatus* status)
{
    TimeUtil* timeUtil = MagicSingleton<TimeUtil>::GetInstance().get();
    const uint64_t startTime = timeUtil->getUTCTimestamp();
    DBReader db_reader;

    std::string raw;
    const DBStatus own = db_reader.GetBlockByBlockHash(block.hash(), raw);
    if (own == DB_SUCCESS) return 0;
    if (own != DB_NOT_FOUND) return -1;

    if (db_reader.GetBlockByBlockHash(block.prevhash(), raw) != DB_SUCCESS)
    {
        ca_algorithm::ReportMissingPrevBlock();
        return -2;
    }
    CBlock preBlock;
    if (!preBlock.ParseFromString(raw))
    {
        ca_algorithm::ReportMissingPrevBlock();
        return -3;
    }
    // Heights are signed: compared without a subtraction that can overflow.
    if (block.height() <= preBlock.height() || block.height() - 1 != preBlock.height())
    {
        ERRORLOG("++++block.height:{}, pre_block.height:{}, block.prevhash:{}, block.txs_size:{}", block.height(),
                 preBlock.height(), block.prevhash(), block.txs_size());
        return -4;
    }

    // A transaction without all its flow signatures ends the check before
    // any store check is scheduled.
    bool flowSignsShort = false;
    if (is_verify)
    {
        for (const CTransaction& tx : block.txs())
        {
            if (GetTransactionType(tx) == 1 && tx.verifysign_size() != global::ca::kFlowSignNodeCount)
            {
                flowSignsShort = true;
                break;
            }
        }
    }

    // The stateless and the store checks run in one pass over the work
    // pool; the codes are taken as if each stage had waited for the one
    // before: stateless failures, then the time window, then the flow
    // signature count, then the store checks.
    taskPool& pool = *MagicSingleton<taskPool>::GetInstance();
    const uint64_t memStart = timeUtil->getUTCTimestamp();
    // A block to be saved holds its claims to its own time; a proposal to
    // be signed, to the clock of the node that signs it.
    StoreStage store(block.height(), missing_block, strict_bonus_time, strict_bonus_time ? kAgeNow : block.time());
    BlockMemCheck memCheck;
    GateGuard gate(&store);
    int ret = memCheck.Start(pool, block, is_verify, flowSignsShort ? nullptr : &store);
    // The blocks at the reference height are read while the checks run.
    int windowRet = 0;
    if (ret == 0)
    {
        uint64_t refTime = 0;
        windowRet = ReadReferenceTime(db_reader, preBlock, block.height(), refTime);
        // Time window: not before its own ancestor some heights down, and
        // not ahead of this node's clock by more than two clocks may differ
        // (a block timed far ahead would hold back every block ten heights
        // above it). The upper bound is no verdict on the block, only
        // "not now": this node cannot take it yet, and its callers keep or
        // ask again for it.
        const uint64_t upper = ca_clock::Now() + ca_clock::kMaxAhead;
        if (windowRet == 0 && block.time() < refTime - kBlockTimeBehind) windowRet = -8;
        if (windowRet == 0 && block.time() > upper) windowRet = kBlockCannotDecideNow;
        store.Open(windowRet == 0);
        ret = memCheck.Finish(status);
    }
    if (ret != 0)
    {
        ERRORLOG("\033[31mMemVerifyBlock failed! The error code is {}.\033[0m", ret);
        return ret - 10000;
    }
    const uint64_t memEnd = timeUtil->getUTCTimestamp();
    if (windowRet != 0) return windowRet;
    if (flowSignsShort) return -9;

    const uint64_t txStart = timeUtil->getUTCTimestamp();
    if (is_verify)
    {
        store.Reads().Report();
        // A check this node could not decide is no failure of its
        // transaction: it is neither reported nor a reason to refuse, but
        // the block cannot be taken now either.
        std::vector<int> results = memCheck.StoreResults();
        const std::vector<const CTransaction*>& txs = memCheck.TxsByHash();
        std::vector<const CTransaction*> undecided;
        for (size_t i = 0; i < results.size(); ++i)
        {
            if (results[i] != kTxCannotDecideNow) continue;
            undecided.push_back(txs[i]);
            results[i] = 0;
        }
        const bool failed = CollectTxResults(txs, results, status, [](int ret, const std::string& hash) {
            ERRORLOG("\033[31mAAAC VerifyTransactionTx failed! The error code is {}. txHash:{}\033[0m", ret, hash);
        });
        if (failed) return -10;
        if (!undecided.empty())
        {
            ERRORLOG("block {} cannot be decided now: a contract run could not be finished", block.hash());
            // Named with their own code, so that whoever proposed the block
            // can propose the others without them.
            for (const CTransaction* tx : undecided)
            {
                if (status == nullptr) break;
                TxStatus* txStatus = status->add_txstatus();
                txStatus->set_txhash(tx->hash());
                txStatus->set_status(kTxCannotDecideNow);
            }
            return kBlockCannotDecideNow;
        }
    }
    const uint64_t txEnd = timeUtil->getUTCTimestamp();

    auto benchmark = MagicSingleton<ZAVbenchmark>::GetInstance();
    if (is_verify)
    {
        const uint64_t memTime = memEnd - memStart;
        const uint64_t txTime = txEnd - txStart;
        benchmark->SetByBlockHash(block.hash(), &memTime, 5, &txTime);
    }
    benchmark->AddBlockVerifyMap(block.hash(), timeUtil->getUTCTimestamp() - startTime);
    return 0;
}

int VerifyPreSaveBlock(const CBlock& block)
{
    // Exactly as many signatures as signers: a signer that signs twice could
    // stand where the rules look for another signer (the unstake and
    // disinvest rule after a save), and a padded list costs its verifier.
    constexpr size_t kSigners = static_cast<size_t>(global::ca::kConsensus);
    if (static_cast<size_t>(block.sign_size()) != kSigners)
    {
        ERRORLOG("block {} carries {} signatures, not {}", block.hash().substr(0, 6), block.sign_size(), kSigners);
        return -1;
    }
    std::set<std::string> signers;
    for (const CSign& sign : block.sign())
    {
        signers.insert(GetBase58Addr(sign.pub(), kBase58Ver_Normal));
    }
    if (signers.size() != kSigners)
    {
        ERRORLOG("size is >:{}, less than >:{}", signers.size(), global::ca::kConsensus);
        return -1;
    }
    return 0;
}

}  // namespace ca_algorithm
