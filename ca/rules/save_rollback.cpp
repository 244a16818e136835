// Applying a verified block to the chain state, removing blocks again, and
// the rollbacks of block sets built on the removal.
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "utils/text/json_bounds.h"
#include "ca/rules/amount.h"
#include "ca/rules/chain_reports.h"
#include "ca/rules/block_print.h"
#include "ca/rules/tx_shape.h"
#include "ca/rules/txinfo_number.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/evm_utils.h"
#include "utils/text/string_util.h"
#include "utils/clock/time_util.h"

namespace ca_algorithm {

namespace {

// Each guards one read-modify-write of a group of totals between
// concurrent saving and removal; none is held while another is taken.
std::mutex investMutex;       // total investment, per-day invest lists
std::mutex circulationMutex;  // total circulation, per-day bonus lists
std::mutex burnMutex;         // burnt gas totals

using nlohmann::json;

// The store's per-day key. Applying and removal must derive it from the same time, or removal
// would look in another day's list and miss the entry.
uint64_t Period(uint64_t time) { return MagicSingleton<TimeUtil>::GetInstance()->getPeriod(time); }

// Uses the normal address version in every case; where the owner may be a multi-signature address
// or a contract, InputOwner is the one to call.
std::string Owner(const CTxInput& vin) { return GetBase58Addr(vin.vinsign().pub(), kBase58Ver_Normal); }

bool Contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

// A list read where not-found means empty. False on any other failure.
bool ListOrEmpty(DBStatus status, std::vector<std::string>& items)
{
    if (status == DB_NOT_FOUND)
    {
        // Clears what a reused vector may still hold, so that not found really reads as empty.
        items.clear();
        return true;
    }
    return status == DB_SUCCESS;
}

// A number read where not-found means 0. False on any other failure.
template <typename T>
bool ReadOrZero(DBStatus status, T& value)
{
    if (status == DB_NOT_FOUND) value = 0;
    return status == DB_SUCCESS || status == DB_NOT_FOUND;
}

// Tells whether an index has lost its last entry, so that the record above it can go as well. A
// failed read gives false, which keeps the upper record.
bool NotFoundOrEmpty(DBStatus status, const std::vector<std::string>& items)
{
    return status == DB_NOT_FOUND || (status == DB_SUCCESS && items.empty());
}

// Sum of a UTXO value text: one decimal amount or several joined by "_".
// False when a part is no amount or the sum passes the largest amount.
bool SumUtxoValue(const std::string& value, int64_t& amount)
{
    // Example: "30_12" splits into two parts and gives 42. The result is written only after the
    // last part was read, so a failure leaves amount untouched.
    std::vector<std::string> parts;
    StringUtil::SplitString(value, "_", parts);
    if (parts.empty()) return false;
    int64_t sum = 0;
    try
    {
        for (const std::string& part : parts)
        {
            size_t used = 0;
            const int64_t one = std::stoll(part, &used);
            // stoll stops at the first character that is no digit and reports how far it came: for
            // "30x" it reads 2 of 3 characters, and the text is refused instead of counting as 30.
            if (used != part.size() || !AddAmount(sum, one)) return false;
        }
    }
    catch (const std::exception&)
    {
        return false;
    }
    amount = sum;
    return true;
}

// Builds the text that SumUtxoValue takes apart again: 30 and 12 become "30_12".
std::string Join(const std::vector<std::string>& values)
{
    std::string joined;
    for (const std::string& value : values)
    {
        if (!joined.empty()) joined += "_";
        joined += value;
    }
    return joined;
}

// The owner of an input as spending and restoring see it; 0, or -34 / -36.
int InputOwner(const CTransaction& tx, const CTxInput& vin, bool multi, std::string& addr)
{
    // An input without a contract address belongs to its signer, so it needs a public key. In a
    // deploy or call, an input with one belongs to the contract, which cannot sign, so a key there
    // is refused.
    if (vin.contractaddr().empty())
    {
        if (vin.vinsign().pub().empty()) return -34;
        // The same public key gives a different address for each version; with the wrong one, the
        // outputs would be looked up under an address that never received them.
        addr = GetBase58Addr(vin.vinsign().pub(), multi ? kBase58Ver_MultiSign : kBase58Ver_Normal);
        return 0;
    }
    if (tx.txtype() == global::ca::kTxTypeDeployContract || tx.txtype() == global::ca::kTxTypeCallContract)
    {
        if (!vin.vinsign().pub().empty()) return -36;
        addr = vin.contractaddr();
        return 0;
    }
    addr.clear();
    return 0;
}

// The returned stake or investment outpoint of an unstake or a disinvest,
// which is not among the owner's unspent outputs.
bool IsReturnedOutpoint(const CTransaction& tx, const json& tx_info, const CTxPrevOutput& prevout)
{
    // Output 1 is the staked or invested one. When an unstake names stake H, the outpoint (H, 1)
    // is passed over, while (H, 0) is an ordinary output and is spent like any other.
    if (prevout.n() != 1) return false;
    if (tx.txtype() == global::ca::kTxTypeUnstake) return prevout.hash() == tx_info.at("UnstakeUtxo").get<std::string>();
    if (tx.txtype() == global::ca::kTxTypeDisinvest)
        return prevout.hash() == tx_info.at("DisinvestUtxo").get<std::string>();
    return false;
}

// Values of one transaction's outputs, grouped per paid address.
enum class ValueGroup { kPlain, kReturn, kClaimer };

ValueGroup GroupOf(const CTransaction& tx, const std::string& addr)
{
    // Every output of an unstake or a disinvest is grouped, whoever it pays; in a bonus claim only
    // those to the claimer are, and the other payees count as plain.
    if (tx.txtype() == global::ca::kTxTypeUnstake || tx.txtype() == global::ca::kTxTypeDisinvest)
        return ValueGroup::kReturn;
    if (tx.txtype() == global::ca::kTxTypeBonus && tx.utxo().owner_size() > 0 && addr == tx.utxo().owner(0))
        return ValueGroup::kClaimer;
    return ValueGroup::kPlain;
}

// The first outpoint of an input that names the returned transaction or
// carries index 1; null when it has none.
const CTxPrevOutput* ReturnOutpoint(const CTxInput& vin, const std::string& returned_hash)
{
    for (const auto& prevout : vin.prevout())
    {
        // Either condition is enough here, while IsReturnedOutpoint asks for both. The pointer
        // leads into vin and is good only as long as vin is; callers merely test it for null.
        if (prevout.hash() == returned_hash || prevout.n() == 1) return &prevout;
    }
    return nullptr;
}

// ---- kind steps, apply -------------------------------------------------

int ApplyStake(DBReadWriter& db, const CTransaction& tx)
{
    if (tx.utxo().vin_size() == 0) return 0;
    // The staker is the signer of the first input; RemoveStake and RemoveUnstake find the address
    // in the same way.
    const std::string addr = Owner(tx.utxo().vin(0));
    if (!CheckBase58Addr(addr, kBase58Ver_All))
    {
        ERRORLOG("CheckBase58Addr error!");
        return -13;
    }
    if (db.SetStakeAddressUtxo(addr, tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetStakeAddressUtxo error! addr:{} hash:{}", addr, tx.hash());
        return -14;
    }
    std::vector<std::string> stake_addrs;
    const DBStatus ret = db.GetStakeAddress(stake_addrs);
    if (!ListOrEmpty(ret, stake_addrs))
    {
        ERRORLOG("GetStakeAddress error! ret:{}", static_cast<int>(ret));
        return -15;
    }
    // The address joins the list of stakers with its first stake only. IsQualifiedToUnstake looks
    // there before it reads the stakes themselves.
    if (!Contains(stake_addrs, addr) && db.SetStakeAddresses(addr) != DB_SUCCESS)
    {
        ERRORLOG("SetStakeAddresses addr:{}", addr);
        return -16;
    }
    return 0;
}

// Takes the stake off the list of each input's signer that carries the returned outpoint, and
// drops the signer from the stakers when no stake is left. Missing keys in tx_info throw, which
// SaveBlock turns into its own code.
int ApplyUnstake(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    const std::string stake_hash = tx_info.at("UnstakeUtxo").get<std::string>();
    bool found = false;
    for (const auto& vin : tx.utxo().vin())
    {
        if (ReturnOutpoint(vin, stake_hash) == nullptr) continue;
        found = true;
        const std::string addr = Owner(vin);
        if (!CheckBase58Addr(addr, kBase58Ver_All))
        {
            ERRORLOG("CheckBase58Addr error! addr:{}", addr);
            return -17;
        }
        if (db.RemoveStakeAddressUtxo(addr, stake_hash) != DB_SUCCESS)
        {
            ERRORLOG("RemoveStakeAddressUtxo error");
            return -18;
        }
        std::vector<std::string> stakes;
        // Read after the removal and through the same writer, so the list must already lack this
        // stake. The step relies on the writer's reads seeing its own uncommitted changes, as do
        // most steps here.
        const DBStatus ret = db.GetStakeAddressUtxo(addr, stakes);
        if (NotFoundOrEmpty(ret, stakes))
        {
            if (db.RemoveStakeAddresses(addr) != DB_SUCCESS)
            {
                ERRORLOG("RemoveStakeAddresses addr:{}", addr);
                return -19;
            }
        }
        else if (ret != DB_SUCCESS)
        {
            ERRORLOG("GetStakeAddressUtxo ret:{}", static_cast<int>(ret));
            return -20;
        }
    }
    // Without a matching input no record was changed; letting the block pass would leave the stake
    // listed although it was returned.
    if (!found)
    {
        ERRORLOG(" TxType unknow");
        return -21;
    }
    return 0;
}

int ApplyDeclaration(DBReadWriter& db, const CTransaction& tx)
{
    std::string multi_addr;
    // The first output to a multi-signature address is the one being declared; outputs to other
    // kinds of address are passed over.
    for (const auto& vout : tx.utxo().vout())
    {
        if (CheckBase58Addr(vout.addr(), kBase58Ver_MultiSign))
        {
            multi_addr = vout.addr();
            break;
        }
    }
    if (multi_addr.empty())
    {
        ERRORLOG("addr.size() == 0");
        return -22;
    }
    std::vector<std::string> multi_addrs;
    const DBStatus ret = db.GetMutliSignAddress(multi_addrs);
    if (!ListOrEmpty(ret, multi_addrs))
    {
        ERRORLOG("DB error! db_status:{}", static_cast<int>(ret));
        return -23;
    }
    // Reached when the address is already listed. A second declaration is refused, which is why
    // ReadMultiSignDeclaration can insist on exactly one record per address.
    if (Contains(multi_addrs, multi_addr))
    {
        ERRORLOG("can't find addr from mutliaddrs! addr:{} ", multi_addr);
        return -24;
    }
    if (db.SetMutliSignAddresses(multi_addr) != DB_SUCCESS)
    {
        ERRORLOG(" SetMutliSignAddresses error! addr:{}", multi_addr);
        return -25;
    }
    if (db.SetMutliSignAddressUtxo(multi_addr, tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetMutliSignAddressUtxo addr:{}", multi_addr);
        return -26;
    }
    return 0;
}

// Keeps three indexes in step: the list of bonus addresses, the investors of each with their
// investments, and the bonus addresses of each investor. Then it raises the total and enters the
// hash in its day's list. ApplyDisinvest and RemoveInvest undo all of these, so a new index has to
// be added there too.
int ApplyInvest(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    const std::string bonus_addr = tx_info.at("BonusAddr").get<std::string>();
    const uint64_t amount = TxInfoAmount(tx_info.at("InvestAmount"));

    std::vector<std::string> bonus_addrs;
    DBStatus ret = db.GetBonusaddr(bonus_addrs);
    if (!ListOrEmpty(ret, bonus_addrs))
    {
        ERRORLOG("GetBonusaddr error ret:{}", static_cast<int>(ret));
        return -27;
    }
    // The bonus address is listed with its first investor only; it leaves the list again when the
    // last one goes.
    if (!Contains(bonus_addrs, bonus_addr) && db.SetBonusAddr(bonus_addr) != DB_SUCCESS)
    {
        ERRORLOG("can't find invest_node from invest_nodes");
        return -28;
    }

    if (tx.utxo().vin_size() > 0)
    {
        const std::string addr = Owner(tx.utxo().vin(0));
        if (!CheckBase58Addr(addr, kBase58Ver_All))
        {
            ERRORLOG("CheckBase58Addr addr:{}", addr);
            return -29;
        }
        if (db.SetBonusAddrInvestAddrUtxoByBonusAddr(bonus_addr, addr, tx.hash()) != DB_SUCCESS)
        {
            ERRORLOG("SetBonusAddrInvestAddrUtxoByBonusAddr addr:{} invest_node:{}", addr, bonus_addr);
            return -30;
        }
        std::vector<std::string> investors;
        ret = db.GetInvestAddrsByBonusAddr(bonus_addr, investors);
        if (!ListOrEmpty(ret, investors))
        {
            ERRORLOG("GetInvestAddrsByBonusAddr ret:{}", static_cast<int>(ret));
            return -31;
        }
        if (!Contains(investors, addr) && db.SetInvestAddrByBonusAddr(bonus_addr, addr) != DB_SUCCESS)
        {
            ERRORLOG("can't find addr from invest_addrs addr:{}", addr);
            return -32;
        }
        std::vector<std::string> invested;
        ret = db.GetBonusAddrByInvestAddr(addr, invested);
        if (!ListOrEmpty(ret, invested))
        {
            ERRORLOG("GetBonusAddrByInvestAddr addr:{}", addr);
            return -33;
        }
        if (!Contains(invested, bonus_addr) && db.SetBonusAddrByInvestAddr(addr, bonus_addr) != DB_SUCCESS)
        {
            ERRORLOG("can't find invest_node from invest_nodes addr:{} ,invest_node{}", addr, bonus_addr);
            return -34;
        }
    }

    // Taken only now: the indexes above belong to single addresses, while the total and the day's
    // list are shared by all investments and are read, changed and written back.
    std::lock_guard<std::mutex> lock(investMutex);
    uint64_t total = 0;
    ret = db.GetTotalInvestAmount(total);
    if (!ReadOrZero(ret, total)) return -35;
    if (!AddAmount(total, amount) || db.SetTotalInvestAmount(total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalInvestAmount error! {}", total);
        return -36;
    }
    const uint64_t period = Period(tx.time());
    // More than a record for the day: ApplyDisinvest and RemoveInvest take the amount off the
    // total only while the hash is on this list.
    if (db.SetInvestUtxoByPeriod(period, tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetInvestUtxoByPeriod Period:{},hash:{}", period, tx.hash());
        return -37;
    }
    return 0;
}

// The first "VirtualInvest" output of an investment, 0 when it has none.
int64_t InvestedValue(const CTransaction& invest_tx)
{
    for (const auto& vout : invest_tx.utxo().vout())
    {
        if (vout.addr() == global::ca::kVirtualInvestAddr) return vout.value();
    }
    return 0;
}

// Works in two parts. The first takes the investment out of the address indexes for each input
// that returns it; the second takes its amount off the total and its hash off the list of the day
// it was made. The amount is read from the stored investment, not from this transaction.
int ApplyDisinvest(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    const std::string invest_hash = tx_info.at("DisinvestUtxo").get<std::string>();
    const std::string bonus_addr = tx_info.at("BonusAddr").get<std::string>();
    bool found = false;
    for (const auto& vin : tx.utxo().vin())
    {
        if (ReturnOutpoint(vin, invest_hash) == nullptr) continue;
        found = true;
        const std::string addr = Owner(vin);
        if (!CheckBase58Addr(addr, kBase58Ver_All))
        {
            ERRORLOG("CheckBase58Addr error addr:{}", addr);
            return -38;
        }
        if (db.RemoveBonusAddrInvestAddrUtxoByBonusAddr(bonus_addr, addr, invest_hash) != DB_SUCCESS)
        {
            ERRORLOG("RemoveBonusAddrInvestAddrUtxoByBonusAddr error invested_node:{},addr:{},divest_utxo_hash:{}",
                     bonus_addr, addr, invest_hash);
            return -39;
        }
        // Three records may go after the investment itself: the investor from the bonus address's
        // list, the bonus address when that was its last investor, and the bonus address from the
        // investor's own list. While another investment of the pair remains, all three stay.
        std::vector<std::string> utxos;
        const DBStatus ret = db.GetBonusAddrInvestUtxosByBonusAddr(bonus_addr, addr, utxos);
        if (NotFoundOrEmpty(ret, utxos))
        {
            if (db.RemoveInvestAddrByBonusAddr(bonus_addr, addr) != DB_SUCCESS)
            {
                ERRORLOG("RemoveInvestAddrByBonusAddr invested_node:{},addr:{}", bonus_addr, addr);
                return -40;
            }
            std::vector<std::string> investors;
            if (NotFoundOrEmpty(db.GetInvestAddrsByBonusAddr(bonus_addr, investors), investors) &&
                db.RemoveBonusAddr(bonus_addr) != DB_SUCCESS)
            {
                ERRORLOG("RemoveBonusAddr error invested_node:{}", bonus_addr);
                return -41;
            }
            if (db.RemoveBonusAddrByInvestAddr(addr, bonus_addr) != DB_SUCCESS)
            {
                ERRORLOG("RemoveBonusAddrByInvestAddr error! addr:{},invested_node:{}", addr, bonus_addr);
                return -42;
            }
        }
        else if (ret != DB_SUCCESS)
        {
            ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr error! ret:{}", static_cast<int>(ret));
            return -43;
        }
    }
    if (!found)
    {
        ERRORLOG("unknow type");
        return -44;
    }

    std::string invest_raw;
    // The investment must be stored: its first output gives the amount and its time gives the day.
    // A missing one is reported before the block fails.
    if (db.GetTransactionByHash(invest_hash, invest_raw) != DB_SUCCESS)
    {
        ca_algorithm::ReportMissingUtxo(invest_hash);
        ERRORLOG("GetTransactionByHash error! divest_utxo_hash:{},strTx:{}", invest_hash, invest_raw);
        return -45;
    }
    CTransaction invest_tx;
    if (!invest_tx.ParseFromString(invest_raw))
    {
        ERRORLOG("InvestTx.ParseFromString(strTx) = {} ", invest_raw);
        return -46;
    }
    const int64_t invested = InvestedValue(invest_tx);

    std::lock_guard<std::mutex> lock(investMutex);
    // The day of the investment, not of the withdrawal: one made on day 10 and withdrawn on day 15
    // leaves the list of day 10.
    const uint64_t period = Period(invest_tx.time());
    std::vector<std::string> period_list;
    DBStatus ret = db.GetInvestUtxoByPeriod(period, period_list);
    if (!ListOrEmpty(ret, period_list))
    {
        ERRORLOG("DBStatus::DB_SUCCESS != ret && DBStatus::DB_NOT_FOUND != ret {}", static_cast<int>(ret));
        return -47;
    }
    // An investment that is not on its day's list is no longer part of the total, so there is
    // nothing to take off. This keeps the same amount from being subtracted twice.
    if (!Contains(period_list, invest_hash)) return 0;
    uint64_t total = 0;
    if (db.GetTotalInvestAmount(total) != DB_SUCCESS)
    {
        ERRORLOG("GetTotalInvestAmount error! Totalinvest:{}", total);
        return -48;
    }
    if (!SubAmount(total, invested) || db.SetTotalInvestAmount(total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalInvestAmount error! Totalinvest:{}", total);
        return -49;
    }
    if (db.RemoveInvestUtxoByPeriod(period, invest_hash) != DB_SUCCESS)
    {
        ERRORLOG("RemoveInvestUtxoByPeriod error! Period:{},divest_utxo_hash:{}", period, invest_hash);
        return -50;
    }
    return 0;
}

int ApplyBonus(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    // Read before the lock is taken and before this step writes, so a claim with a bad amount
    // throws without having touched the totals.
    const uint64_t bonus = TxInfoAmount(tx_info.at("BonusAmount"));
    std::lock_guard<std::mutex> lock(circulationMutex);
    uint64_t circulation = 0;
    // The circulation must already exist, unlike the invested total, which starts at 0 when it is
    // not found.
    if (db.GetM2(circulation) != DB_SUCCESS)
    {
        ERRORLOG("GetM2 error! TotalCirculation:{}", circulation);
        return -51;
    }
    const uint64_t period = Period(tx.time());
    // This entry is how CheckBonusQualification finds an earlier claim of the day, how the
    // circulation of the day before is worked out, and how RemoveBonus knows that the amount was
    // counted.
    if (db.SetBonusUtxoByPeriod(period, tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetBonusUtxoByPeriod error! Period:{},hash:{}", period, tx.hash());
        return -52;
    }
    if (!AddAmount(circulation, bonus) || db.SetTotalCirculation(circulation) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalCirculation TotalCirculation:{}", circulation);
        return -53;
    }
    return 0;
}

// ---- contract records ---------------------------------------------------

// A "Storage" key that names a contract's root, not a trie node. Throws on
// a key too short to tell.
bool IsRootEntry(const std::string& key)
{
    // "rootHash" has 8 characters. A shorter key cannot end in it, and size() - 8 would wrap
    // around for it, so it throws; saving and removing a block each turn that into a failure code.
    if (key.size() < 8) throw std::out_of_range("contract storage key too short: " + key);
    return key.compare(key.size() - 8, 8, "rootHash") == 0;
}

// The deployer of a deploy transaction and the address of its contract.
void DeployParties(const CTransaction& tx, std::string& deployer, std::string& contract)
{
    // Needs at least one input, as the deployer is the signer of the first one. The callers test
    // vin_size before they come here.
    deployer = Owner(tx.utxo().vin(0));
    contract = DeployedContractAddr(tx);
}

// An address a run named with "" held no contract when it ran; it must
// hold none now. Nothing is kept of the look: a deploy there in a sibling
// block settles with this block by their conflict keys before either is
// saved.
int ApplyAbsentLook(DBReadWriter& db, const std::string& addr, int moved, int failed)
{
    std::string record;
    // Both lookups run before the loop body does, and both must report not found. The record read
    // is not used, only the status: a hit gives the moved code, a store error the failed one.
    for (const DBStatus found :
         {db.GetContractDeployUtxoByContractAddr(addr, record), db.GetLatestUtxoByContractAddr(addr, record)})
    {
        if (found == DB_SUCCESS)
        {
            ERRORLOG("a contract is at {}, where the run found none", addr);
            return moved;
        }
        if (found != DB_NOT_FOUND) return failed;
    }
    return 0;
}

// Moves the latest-transaction record of every contract whose storage the
// run changed to this transaction; each must still be the one the run
// found. notFound, moved and failed are the step's three codes.
int MoveLatest(DBReadWriter& db, const CTransaction& tx, const json& prev_hash, int notFound, int moved, int failed)
{
    // The object maps a contract's address to the transaction that was its latest when the run
    // looked. Comparing it with the store detects a run based on old state: if the run found T1
    // and the record says T2 by now, its results no longer fit and the block is refused.
    for (const auto& [contract, value] : prev_hash.items())
    {
        const std::string expected = value.get<std::string>();
        // In a deploy an empty key is passed over here; ApplyDeploy writes the record of the new
        // contract itself, under its real address.
        if (contract.empty() && tx.txtype() == global::ca::kTxTypeDeployContract) continue;
        // An empty hash means the run found no contract there. Such an entry is only looked at and
        // moves no record, so RestoreContracts has nothing to put back for it.
        if (expected.empty())
        {
            if (int r = ApplyAbsentLook(db, contract, moved, failed); r != 0) return r;
            continue;
        }
        std::string latest;
        if (db.GetLatestUtxoByContractAddr(contract, latest) != DB_SUCCESS) return notFound;
        if (latest != expected)
        {
            ERRORLOG("contract {} has moved on to {}, the run found {}", contract, latest, expected);
            return moved;
        }
        if (db.SetLatestUtxoByContractAddr(contract, tx.hash()) != DB_SUCCESS) return failed;
    }
    return 0;
}

// Contracts that self-destructed in the run are no longer live.
int RemoveDestroyed(DBReadWriter& db, const json& selfdestructs)
{
    // The values are not used here but must be strings, or get throws. They are the deploy hashes
    // that RestoreContracts writes back when the block is removed, so a wrong one has to fail now.
    for (const auto& [contract, value] : selfdestructs.items())
    {
        (void)value.get<std::string>();
        if (contract.empty()) continue;
        DEBUGLOG("RemoveContractDeployUtxoByContractAddr,addr:{}", contract);
        if (db.RemoveContractDeployUtxoByContractAddr(contract) != DB_SUCCESS) return -50;
    }
    return 0;
}

// Stores the trie nodes of the run; keys of the contract being deployed
// start with "_" and get its address in front.
int StoreNodes(DBReadWriter& db, const json& storage, const std::string& deployed, int failed)
{
    // No storage at all is allowed and stores nothing.
    if (storage.is_null()) return 0;
    for (const auto& [key, value] : storage.items())
    {
        if (IsRootEntry(key)) continue;
        const std::string node = value.get<std::string>();
        // Example: when contract C is deployed, the key "_abcdefgh" becomes "C_abcdefgh", while a
        // key that already starts with an address stays as it is. key[0] exists, because
        // IsRootEntry has thrown on anything shorter than 8 characters. DropNodes must build the
        // same name.
        const std::string full = !deployed.empty() && key[0] == '_' ? deployed + key : key;
        uint64_t uses = 0;
        // The node and its count of writers go together: each stored run that writes a node adds
        // one, and DropNodes takes one off.
        if (db.SetMptValueByMptKey(full, node) != DB_SUCCESS || db.ChangeMptNodeUses(full, 1, uses) != DB_SUCCESS)
            return failed;
    }
    return 0;
}

// Reads every key it needs before the first write of this step. Then it records the new contract,
// moves the records of the contracts the run used, drops the destroyed ones, lists the deployer
// and stores the trie nodes. RemoveDeploy takes the same records back.
int ApplyDeploy(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    if (tx.utxo().vin_size() == 0) return 0;
    std::string deployer, contract;
    DeployParties(tx, deployer, contract);
    std::cout << "ContractAddress: " << contract << std::endl;
    std::cout << "EvmAddress: " << evm_utils::EvmAddrToChecksum(evm_utils::generateEvmAddr(deployer + tx.hash()))
              << std::endl;
    (void)tx_info.at("Output").get<std::string>();
    const json& prev_hash = tx_info.at("PrevHash");
    const json& selfdestructs = tx_info.at("selfdestructs");
    const json& storage = tx_info.at("Storage");

    if (db.SetContractDeployUtxoByContractAddr(contract, tx.hash()) != DB_SUCCESS) return -54;
    if (int r = MoveLatest(db, tx, prev_hash, -55, -56, -57); r != 0) return r;
    if (int r = RemoveDestroyed(db, selfdestructs); r != 0) return r;
    // Needed because MoveLatest passes over the empty key of a deploy. From here on the new
    // contract has a latest transaction, which the next run on it must name.
    if (db.SetLatestUtxoByContractAddr(contract, tx.hash()) != DB_SUCCESS) return -58;
    if (db.SetDeployUtxoByDeployerAddr(deployer, tx.hash()) != DB_SUCCESS) return -59;
    std::vector<std::string> deployers;
    const DBStatus ret = db.GetAllDeployerAddr(deployers);
    if (!ListOrEmpty(ret, deployers)) return -60;
    // A deployer is listed once, however many contracts it deploys; RemoveDeploy takes it off with
    // its last one.
    if (!Contains(deployers, deployer) && db.SetDeployerAddr(deployer) != DB_SUCCESS) return -61;
    return StoreNodes(db, storage, contract, -62);
}

int ApplyCall(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    const json& prev_hash = tx_info.at("PrevHash");
    const json& selfdestructs = tx_info.at("selfdestructs");
    const json& storage = tx_info.at("Storage");
    if (int r = MoveLatest(db, tx, prev_hash, -63, -64, -65); r != 0) return r;
    if (int r = RemoveDestroyed(db, selfdestructs); r != 0) return r;
    // A call creates no contract of its own, so the empty address keeps every key as it is
    // written.
    return StoreNodes(db, storage, std::string(), -66);
}

// Puts back what applying the run moved: the previous latest transaction of
// each changed contract and the deploy record of each destroyed one.
int RestoreContracts(DBReadWriter& db, const std::string& removed, const json& prev_hash, const json& selfdestructs,
                     int failed)
{
    // For contracts, removal is conditional where applying was not: a record is set back from this
    // transaction to the one before it, and a record that names some other transaction is left
    // alone.
    for (const auto& [contract, value] : prev_hash.items())
    {
        const std::string previous = value.get<std::string>();
        if (contract.empty()) continue;
        // The run found no contract here and applying moved nothing, so there is no earlier
        // transaction to restore.
        if (previous.empty()) continue;
        // Put back only while the record still names the transaction
        // removed: a later run that moved it on keeps what it stored.
        std::string latest;
        const DBStatus found = db.GetLatestUtxoByContractAddr(contract, latest);
        if (found != DB_SUCCESS && found != DB_NOT_FOUND) return failed;
        if (found == DB_SUCCESS && latest != removed)
        {
            ERRORLOG("contract {} has moved on to {}; its record stays at removal of {}", contract, latest, removed);
            continue;
        }
        std::cout << "delete_addr: " << contract << std::endl;
        std::cout << "strPrevTxHash: " << previous << std::endl;
        if (db.SetLatestUtxoByContractAddr(contract, previous) != DB_SUCCESS) return failed;
    }
    // Applying dropped the deploy records of these contracts, and the transaction's data is where
    // their hashes are kept, so they are written back from there.
    for (const auto& [contract, value] : selfdestructs.items())
    {
        const std::string deploy_hash = value.get<std::string>();
        if (contract.empty()) continue;
        DEBUGLOG("SetContractDeployUtxoByContractAddr,addr:{},value:{}", contract, deploy_hash);
        if (db.SetContractDeployUtxoByContractAddr(contract, deploy_hash) != DB_SUCCESS) return -50;
    }
    return 0;
}

// A trie node goes with the last stored run that wrote it: nodes are named
// by their content, so another stored run may have written the same one,
// and each node counts its writers. A node whose count is not recorded
// stays. A malformed "Storage" fails removal as it fails applying.
int DropNodes(DBReadWriter& db, const json& storage, const std::string& deployed, int failed)
{
    if (storage.is_null()) return 0;
    for (const auto& [key, value] : storage.items())
    {
        if (IsRootEntry(key)) continue;
        const std::string full = !deployed.empty() && key[0] == '_' ? deployed + key : key;
        uint64_t uses = 0;
        // Example: two stored runs wrote the same node, so its count is 2. Removing the first run
        // leaves 1 and the node stays; removing the second leaves 0 and the node goes.
        const DBStatus counted = db.ChangeMptNodeUses(full, -1, uses);
        if (counted == DB_NOT_FOUND) continue;
        if (counted != DB_SUCCESS) return failed;
        if (uses == 0 && db.RemoveMptValueByMptKey(full) != DB_SUCCESS) return failed;
    }
    return 0;
}

// Takes back what ApplyDeploy wrote, with the same keys required. The contract's own records are
// deleted outright, since nothing came before them, while the other contracts the run used are set
// back to their earlier transactions.
int RemoveDeploy(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    if (tx.utxo().vin_size() == 0) return 0;
    std::string deployer, contract;
    DeployParties(tx, deployer, contract);
    (void)tx_info.at("Output").get<std::string>();
    const json& prev_hash = tx_info.at("PrevHash");
    const json& selfdestructs = tx_info.at("selfdestructs");
    const json& storage = tx_info.at("Storage");

    if (db.RemoveContractDeployUtxoByContractAddr(contract) != DB_SUCCESS) return -50;
    if (int r = RestoreContracts(db, tx.hash(), prev_hash, selfdestructs, -51); r != 0) return r;
    if (db.RemoveLatestUtxoByContractAddr(contract) != DB_SUCCESS) return -52;
    if (db.RemoveDeployUtxoByDeployerAddr(deployer, tx.hash()) != DB_SUCCESS) return -53;
    std::vector<std::string> deploys;
    // Read after this deploy has gone from the list: the deployer is dropped only when none of its
    // deploys is left.
    if (NotFoundOrEmpty(db.GetDeployUtxoByDeployerAddr(deployer, deploys), deploys) &&
        db.RemoveDeployerAddr(deployer) != DB_SUCCESS)
    {
        return -54;
    }
    return DropNodes(db, storage, contract, -54);
}

int RemoveCall(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    const json& prev_hash = tx_info.at("PrevHash");
    const json& selfdestructs = tx_info.at("selfdestructs");
    const json& storage = tx_info.at("Storage");
    if (int r = RestoreContracts(db, tx.hash(), prev_hash, selfdestructs, -56); r != 0) return r;
    return DropNodes(db, storage, std::string(), -56);
}

// Runs the apply step of the transaction's kind. Throws what the JSON
// reader throws.
int ApplyKindStep(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    // A kind without a case needs no records beyond inputs, outputs and the transaction itself. A
    // kind added here needs its counterpart in RemoveKindStep, or removal would leave its records
    // behind.
    switch (tx.txtype())
    {
    case global::ca::kTxTypeStake:
        return ApplyStake(db, tx);
    case global::ca::kTxTypeUnstake:
        return ApplyUnstake(db, tx, tx_info);
    case global::ca::kTxTypeInvest:
        return ApplyInvest(db, tx, tx_info);
    case global::ca::kTxTypeDisinvest:
        return ApplyDisinvest(db, tx, tx_info);
    case global::ca::kTxTypeDeclaration:
        return ApplyDeclaration(db, tx);
    case global::ca::kTxTypeBonus:
        return ApplyBonus(db, tx, tx_info);
    case global::ca::kTxTypeDeployContract:
        return ApplyDeploy(db, tx, tx_info);
    case global::ca::kTxTypeCallContract:
        return ApplyCall(db, tx, tx_info);
    default:
        return 0;
    }
}

// ---- kind steps, remove ------------------------------------------------

int RemoveStake(DBReadWriter& db, const CTransaction& tx)
{
    if (tx.utxo().vin_size() == 0) return 0;
    const std::string addr = Owner(tx.utxo().vin(0));
    if (!CheckBase58Addr(addr, kBase58Ver_All))
    {
        ERRORLOG("CheckBase58Addr error! addr:{}", addr);
        return -14;
    }
    if (db.RemoveStakeAddressUtxo(addr, tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("RemoveStakeAddressUtxo error! addr:{},tx.hash:{}", addr, tx.hash());
        return -15;
    }
    std::vector<std::string> stakes;
    const DBStatus ret = db.GetStakeAddressUtxo(addr, stakes);
    // The staker leaves the list with the last stake only. After a failed read NotFoundOrEmpty is
    // false, and the address stays listed.
    if (NotFoundOrEmpty(ret, stakes) && db.RemoveStakeAddresses(addr) != DB_SUCCESS)
    {
        ERRORLOG("RemoveStakeAddressUtxo error! ret:{}", static_cast<int>(ret));
        return -16;
    }
    return 0;
}

int RemoveUnstake(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    const std::string stake_hash = tx_info.at("UnstakeUtxo").get<std::string>();
    if (tx.utxo().vin_size() == 0) return 0;
    const std::string addr = Owner(tx.utxo().vin(0));
    if (!CheckBase58Addr(addr, kBase58Ver_All))
    {
        ERRORLOG("CheckBase58Addr error! addr:{}", addr);
        return -17;
    }
    // Puts the stake back under the signer of the first input. The amount needs no restoring, as
    // it is read from the stake transaction whenever it is wanted.
    if (db.SetStakeAddressUtxo(addr, stake_hash) != DB_SUCCESS)
    {
        ERRORLOG("SetStakeAddressUtxo addr:{},utxo_hash:{}", addr, stake_hash);
        return -18;
    }
    std::vector<std::string> stake_addrs;
    const DBStatus ret = db.GetStakeAddress(stake_addrs);
    if (!ListOrEmpty(ret, stake_addrs))
    {
        ERRORLOG("GetStakeAddress error! ret:{}", static_cast<int>(ret));
        return -19;
    }
    // The unstake may have taken the address's last stake and dropped it from the stakers; without
    // this, a restored stake could not be returned again, since IsQualifiedToUnstake looks at this
    // list first.
    if (!Contains(stake_addrs, addr) && db.SetStakeAddresses(addr) != DB_SUCCESS)
    {
        ERRORLOG("SetStakeAddresses error! can't find addr from pledge_addrs addr:{}", addr);
        return -20;
    }
    return 0;
}

int RemoveDeclaration(DBReadWriter& db, const CTransaction& tx)
{
    if (tx.utxo().vout_size() == 0) return 0;
    const std::string multi_addr = tx.utxo().vout(0).addr();
    if (!CheckBase58Addr(multi_addr, kBase58Ver_MultiSign)) return -47;
    if (db.RemoveMutliSignAddressUtxo(multi_addr, tx.hash()) != DB_SUCCESS) return -48;
    std::vector<std::string> utxos;
    if (NotFoundOrEmpty(db.GetMutliSignAddressUtxo(multi_addr, utxos), utxos) &&
        db.RemoveMutliSignAddresses(multi_addr) != DB_SUCCESS)
    {
        return -49;
    }
    return 0;
}

// Undoes ApplyInvest in two parts, the address indexes first and the total with the day's list
// after them. The amount is the one in the transaction's data, which is also what applying added
// to the total.
int RemoveInvest(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    const std::string bonus_addr = tx_info.at("BonusAddr").get<std::string>();
    const uint64_t amount = TxInfoAmount(tx_info.at("InvestAmount"));
    if (tx.utxo().vin_size() > 0)
    {
        const std::string addr = Owner(tx.utxo().vin(0));
        if (db.RemoveBonusAddrInvestAddrUtxoByBonusAddr(bonus_addr, addr, tx.hash()) != DB_SUCCESS)
        {
            ERRORLOG("RemoveBonusAddrInvestAddrUtxoByBonusAddr error invest_node:{},addr:{},tx.hash:{}", bonus_addr,
                     addr, tx.hash());
            return -21;
        }
        std::vector<std::string> utxos;
        // The same chain as in ApplyDisinvest: the investor goes from the bonus address when no
        // investment of the pair is left, the bonus address goes when it has no investor left, and
        // then the investor's own list is corrected.
        if (NotFoundOrEmpty(db.GetBonusAddrInvestUtxosByBonusAddr(bonus_addr, addr, utxos), utxos))
        {
            if (db.RemoveInvestAddrByBonusAddr(bonus_addr, addr) != DB_SUCCESS)
            {
                ERRORLOG("RemoveInvestAddrByBonusAddr error! invest_node:{},addr:{}", bonus_addr, addr);
                return -22;
            }
            std::vector<std::string> investors;
            if (NotFoundOrEmpty(db.GetInvestAddrsByBonusAddr(bonus_addr, investors), investors) &&
                db.RemoveBonusAddr(bonus_addr) != DB_SUCCESS)
            {
                ERRORLOG("RemoveBonusAddr invest_node:{}", bonus_addr);
                return -23;
            }
            if (db.RemoveBonusAddrByInvestAddr(addr, bonus_addr) != DB_SUCCESS)
            {
                ERRORLOG("RemoveBonusAddrByInvestAddr addr:{},invest_node:{}", addr, bonus_addr);
                return -24;
            }
        }
    }

    std::lock_guard<std::mutex> lock(investMutex);
    const uint64_t period = Period(tx.time());
    std::vector<std::string> period_list;
    if (!ListOrEmpty(db.GetInvestUtxoByPeriod(period, period_list), period_list)) return -25;
    // The day's list decides whether the amount is still part of the total. Not listed means it
    // was already taken off, and subtracting again would make the total too small.
    if (!Contains(period_list, tx.hash())) return 0;
    uint64_t total = 0;
    if (db.GetTotalInvestAmount(total) != DB_SUCCESS)
    {
        ERRORLOG("GetTotalInvestAmount Totalinves:{}", total);
        return -26;
    }
    if (!SubAmount(total, amount) || db.SetTotalInvestAmount(total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalInvestAmount error! Totalinvest:{}", total);
        return -27;
    }
    if (db.RemoveInvestUtxoByPeriod(period, tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("RemoveInvestUtxoByPeriod error! Period:{},tx.hash:{}", period, tx.hash());
        return -28;
    }
    return 0;
}

int RemoveDisinvest(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    const std::string invest_hash = tx_info.at("DisinvestUtxo").get<std::string>();
    const std::string bonus_addr = tx_info.at("BonusAddr").get<std::string>();

    std::vector<std::string> bonus_addrs;
    if (!ListOrEmpty(db.GetBonusaddr(bonus_addrs), bonus_addrs)) return -29;
    // The disinvest may have taken away the last investor, and the bonus address with it, so it is
    // listed again before its investor is.
    if (!Contains(bonus_addrs, bonus_addr) && db.SetBonusAddr(bonus_addr) != DB_SUCCESS) return -30;

    if (tx.utxo().vin_size() > 0)
    {
        const std::string addr = Owner(tx.utxo().vin(0));
        if (!CheckBase58Addr(addr, kBase58Ver_All)) return -31;
        if (db.SetBonusAddrInvestAddrUtxoByBonusAddr(bonus_addr, addr, invest_hash) != DB_SUCCESS) return -32;
        std::vector<std::string> investors;
        if (!ListOrEmpty(db.GetInvestAddrsByBonusAddr(bonus_addr, investors), investors)) return -33;
        if (!Contains(investors, addr) && db.SetInvestAddrByBonusAddr(bonus_addr, addr) != DB_SUCCESS) return -34;
        std::vector<std::string> invested;
        if (!ListOrEmpty(db.GetBonusAddrByInvestAddr(addr, invested), invested)) return -35;
        if (!Contains(invested, bonus_addr) && db.SetBonusAddrByInvestAddr(addr, bonus_addr) != DB_SUCCESS) return -36;
    }

    std::string invest_raw;
    // The investment has to be stored still, so a disinvest must be removed before the block that
    // holds its investment. RemovalOrder sees to that, as the disinvest names the investment among
    // its inputs.
    if (db.GetTransactionByHash(invest_hash, invest_raw) != DB_SUCCESS) return -37;
    CTransaction invest_tx;
    if (!invest_tx.ParseFromString(invest_raw)) return -38;
    const int64_t invested = InvestedValue(invest_tx);

    std::lock_guard<std::mutex> lock(investMutex);
    const uint64_t period = Period(invest_tx.time());
    std::vector<std::string> period_list;
    if (!ListOrEmpty(db.GetInvestUtxoByPeriod(period, period_list), period_list)) return -39;
    // Already on its day's list means already part of the total. Adding it again would count it
    // twice.
    if (Contains(period_list, invest_hash)) return 0;
    uint64_t total = 0;
    if (db.GetTotalInvestAmount(total) != DB_SUCCESS) return -40;
    if (!AddAmount(total, invested) || db.SetTotalInvestAmount(total) != DB_SUCCESS) return -41;
    if (db.SetInvestUtxoByPeriod(period, invest_hash) != DB_SUCCESS) return -42;
    return 0;
}

int RemoveBonus(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    const uint64_t bonus = TxInfoAmount(tx_info.at("BonusAmount"));
    std::lock_guard<std::mutex> lock(circulationMutex);
    const uint64_t period = Period(tx.time());
    std::vector<std::string> claims;
    if (!ListOrEmpty(db.GetBonusUtxoByPeriod(period, claims), claims)) return -43;
    // Only a claim still on its day's list has its bonus taken off the circulation, which makes a
    // second removal harmless to the total.
    if (!Contains(claims, tx.hash())) return 0;
    uint64_t circulation = 0;
    if (db.GetM2(circulation) != DB_SUCCESS) return -44;
    if (!SubAmount(circulation, bonus) || db.SetTotalCirculation(circulation) != DB_SUCCESS) return -45;
    if (db.RemoveBonusUtxoByPeriod(period, tx.hash()) != DB_SUCCESS) return -46;
    return 0;
}

int RemoveKindStep(DBReadWriter& db, const CTransaction& tx, const json& tx_info)
{
    // The kinds are the same as in ApplyKindStep, each with the step that reverses it. The steps
    // read the same tx_info as applying did and throw on the same missing keys.
    switch (tx.txtype())
    {
    case global::ca::kTxTypeStake:
        return RemoveStake(db, tx);
    case global::ca::kTxTypeUnstake:
        return RemoveUnstake(db, tx, tx_info);
    case global::ca::kTxTypeInvest:
        return RemoveInvest(db, tx, tx_info);
    case global::ca::kTxTypeDisinvest:
        return RemoveDisinvest(db, tx, tx_info);
    case global::ca::kTxTypeDeclaration:
        return RemoveDeclaration(db, tx);
    case global::ca::kTxTypeBonus:
        return RemoveBonus(db, tx, tx_info);
    case global::ca::kTxTypeDeployContract:
        return RemoveDeploy(db, tx, tx_info);
    case global::ca::kTxTypeCallContract:
        return RemoveCall(db, tx, tx_info);
    default:
        return 0;
    }
}

// ---- saving --------------------------------------------------------------

int SaveSigners(DBReadWriter& db, const CBlock& block)
{
    // Keeps three kinds of per-day record, all under the day of the block's time: which addresses
    // signed, how many signatures each gave, and how many blocks there were. DeleteSigners lowers
    // them again.
    const uint64_t period = Period(block.time());
    std::vector<std::string> signers;
    const DBStatus ret = db.GetSignAddrByPeriod(period, signers);
    if (!ListOrEmpty(ret, signers))
    {
        ERRORLOG("GetSignAddrByPeriod error! ret:{}", static_cast<int>(ret));
        return -8;
    }
    for (const auto& sign : block.sign())
    {
        const std::string addr = GetBase58Addr(sign.pub(), kBase58Ver_Normal);
        if (!CheckBase58Addr(addr, kBase58Ver_Normal)) return -9;
        // The address is listed at its first signature of the day; the count below goes up at
        // every one.
        if (!Contains(signers, addr) && db.SetSignAddrByPeriod(period, addr) != DB_SUCCESS)
        {
            ERRORLOG("SetSignAddrByPeriod error! Period:{},vout.addr{}", period, addr);
            return -10;
        }
        uint64_t count = 0;
        const DBStatus count_ret = db.GetSignNumberByPeriod(period, addr, count);
        if (!ReadOrZero(count_ret, count))
        {
            ERRORLOG("GetSignNumberByPeriod error! ret:{}", static_cast<int>(count_ret));
            return -11;
        }
        if (db.SetSignNumberByPeriod(period, addr, count + 1) != DB_SUCCESS)
        {
            ERRORLOG("SetSignNumberByPeriod error! Period:{},vout.addr:{},SignNumber:{}", period, addr, count + 1);
            return -12;
        }
    }
    uint64_t blocks = 0;
    const DBStatus blocks_ret = db.GetBlockNumberByPeriod(period, blocks);
    if (!ReadOrZero(blocks_ret, blocks))
    {
        ERRORLOG("Get BLock Num Failed!");
        return -13;
    }
    if (db.SetBlockNumberByPeriod(period, blocks + 1) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockNumberByPeriod error! Period:{},SignNumber:{}", period, blocks + 1);
        return -14;
    }
    return 0;
}

// An output is a transaction's outputs to one address, whatever index a
// prevOut names: each is spent, and restored, once per transaction. Two
// owners' outputs of one transaction are two outputs, each spent.
std::string OutputKey(const CTxPrevOutput& prevout, const std::string& owner)
{
    // dependentLeft builds the same form, transaction hash, underscore and address, to ask whether
    // a chosen block spent an output. A change here must be made there as well.
    return prevout.hash() + "_" + owner;
}

// For each output spent: drops the hash from the owner's list, reads the value record, deletes it
// and lowers the balance by its sum. RestoreInputs must pass over the same outpoints, or removing
// a block would credit more or less than saving it took.
int SpendInputs(DBReadWriter& db, const CBlock& block, const CTransaction& tx, const json& tx_info)
{
    const bool multi = IsMultiSign(tx);
    std::set<std::string> spent;
    for (const auto& vin : tx.utxo().vin())
    {
        std::string addr;
        if (int ret = InputOwner(tx, vin, multi, addr); ret != 0) return ret;
        for (const auto& prevout : vin.prevout())
        {
            // A returned stake or investment is kept in the stake and investment indexes, which
            // the kind step has already updated; the owner's list of unspent outputs does not hold
            // it, so removing it there would fail.
            if (IsReturnedOutpoint(tx, tx_info, prevout)) continue;
            // One value record holds all that a transaction paid to an owner. With a record of
            // "30_12", the outpoints (H, 0) and (H, 1) both stand for the whole 42: the first
            // spends it, and the second must not look for it again.
            if (!spent.insert(OutputKey(prevout, addr)).second) continue;

            if (db.RemoveUtxoHashsByAddress(addr, prevout.hash()) != DB_SUCCESS)
            {
                ERRORLOG("RemoveUtxoHashsByAddress addr:{},utxo_hash:{}", addr, prevout.hash());
                return -68;
            }
            std::string value;
            int64_t amount = 0;
            // Read before the record is deleted, as this is the only source of the amount here. A
            // record that is missing or makes no sum is reported, and the block is not applied.
            if (db.GetUtxoValueByUtxoHashs(prevout.hash(), addr, value) != DB_SUCCESS ||
                !SumUtxoValue(value, amount))
            {
                ca_algorithm::ReportMissingUtxo(prevout.hash());
                ERRORLOG("GetUtxoValueByUtxoHashs failed!,utxo_hash:{}", prevout.hash());
                return -69;
            }
            if (db.RemoveUtxoValueByUtxoHashs(prevout.hash(), addr, value) != DB_SUCCESS)
            {
                ERRORLOG("RemoveUtxoValueByUtxoHashs failed! addr:{},utxo_hash:{}", addr, prevout.hash());
                return -70;
            }
            int64_t balance = 0;
            const DBStatus ret = db.GetBalanceByAddress(addr, balance);
            if (!ReadOrZero(ret, balance))
            {
                ERRORLOG("GetBalanceByAddress error! ret:{}", static_cast<int>(ret));
                return -71;
            }
            // A balance below the amount spent means the balance and the value records disagree;
            // the block is refused rather than store a wrong balance.
            if (!SubAmount(balance, amount))
            {
                ERRORLOG("SaveBlock vin height:{} hash:{} addr:{} balance:{} - {}", block.height(), block.hash(), addr,
                         balance, amount);
                return -72;
            }
            // An address without funds has no balance record. ReadOrZero reads the absent record
            // as 0 when the address is next paid.
            if (balance == 0)
            {
                if (db.DeleteBalanceByAddress(addr) != DB_SUCCESS)
                {
                    ERRORLOG("DeleteBalanceByAddress error! addr:{}", addr);
                    return -73;
                }
            }
            else if (db.SetBalanceByAddress(addr, balance) != DB_SUCCESS)
            {
                ERRORLOG("SetBalanceByAddress error! addr:{},balance:{}", addr, balance);
                return -74;
            }
        }
    }
    return 0;
}

// Adds (sign +1) or takes back (sign -1) burnt gas of the transaction's day.
// The codes are the first of four consecutive ones (read total, read day,
// write day, write total).
int ChangeBurnt(DBReadWriter& db, const CTransaction& tx, int64_t value, bool add, int first_code)
{
    // With first_code -75 the codes are -75 for reading the total, -76 for reading the day, -77
    // for writing the day and -78 for writing the total. Callers leave these four numbers free for
    // it.
    const uint64_t period = Period(tx.time());
    // Held over both records, so that the day's amount and the total change together for anyone
    // else who comes through here.
    std::lock_guard<std::mutex> lock(burnMutex);
    uint64_t total = 0;
    DBStatus ret = db.GetDM(total);
    if (!ReadOrZero(ret, total))
    {
        ERRORLOG("GetDM error! Totalburn:{}", total);
        return first_code;
    }
    uint64_t day = 0;
    ret = db.GetburnAmountByPeriod(period, day);
    if (!ReadOrZero(ret, day))
    {
        ERRORLOG("GetburnAmountByPeriod error! ret:{}", static_cast<int>(ret));
        return first_code - 1;
    }
    // A total that would pass the largest amount or drop below zero is not
    // written: the store and the block disagree.
    const auto change = [&](uint64_t& sum) { return add ? AddAmount(sum, value) : SubAmount(sum, value); };
    if (!change(day) || db.SetburnAmountByPeriod(period, day) != DB_SUCCESS)
    {
        ERRORLOG("SetburnAmountByPeriod error! Period:{}, burnAmount:{}", period, day);
        return first_code - 2;
    }
    if (!change(total) || db.SetDM(total) != DB_SUCCESS)
    {
        ERRORLOG("SetDM error! Totalburn:{}", total);
        return first_code - 3;
    }
    return 0;
}

// Every paid address of the transaction (the burn address aside) with its
// values in output order, grouped as their value records are written.
struct PaidValues {
    // Plain values reach the store output by output, the other two groups only after the last
    // output. Each map goes from an address to its amounts as text, in the form Join expects.
    std::map<std::string, std::vector<std::string>> plain, returned, claimer;
    // Returns the map itself, not a copy, so that callers append to the stored list directly.
    std::map<std::string, std::vector<std::string>>& Of(ValueGroup group)
    {
        if (group == ValueGroup::kReturn) return returned;
        if (group == ValueGroup::kClaimer) return claimer;
        return plain;
    }
};

// Each output adds to its address's balance at once, and the transaction's hash joins the
// address's list of unspent outputs. The amounts collect per address, because one value record has
// to hold everything the transaction pays to that address.
int SaveOutputs(DBReadWriter& db, const CBlock& block, const CTransaction& tx)
{
    PaidValues paid;
    for (const auto& vout : tx.utxo().vout())
    {
        const std::string& addr = vout.addr();
        // Burnt gas belongs to nobody: it raises the burn totals and gets neither an unspent
        // output nor a balance.
        if (addr == global::ca::kVirtualBurnGasAddr)
        {
            if (int ret = ChangeBurnt(db, tx, vout.value(), true, -75); ret != 0) return ret;
            continue;
        }
        std::vector<std::string> utxo_hashes;
        DBStatus ret = db.GetUtxoHashsByAddress(addr, utxo_hashes);
        if (!ListOrEmpty(ret, utxo_hashes))
        {
            ERRORLOG("GetUtxoHashsByAddress error! ret:{}", static_cast<int>(ret));
            return -79;
        }
        // The hash stands in the list once, even when several outputs of the transaction pay the
        // address.
        if (!Contains(utxo_hashes, tx.hash()))
        {
            ret = db.SetUtxoHashsByAddress(addr, tx.hash());
            if (ret != DB_SUCCESS)
            {
                ERRORLOG("SetUtxoHashsByAddress error! ret:{}", static_cast<int>(ret));
                return -80;
            }
        }

        const ValueGroup group = GroupOf(tx, addr);
        auto& values = paid.Of(group)[addr];
        // Two outputs of 30 and 12 to one address first write "30" and then "30_12", so the last
        // write holds both.
        values.push_back(std::to_string(vout.value()));
        if (group == ValueGroup::kPlain)
        {
            // A repeated address rewrites its record with all its amounts.
            ret = db.SetUtxoValueByUtxoHashs(tx.hash(), addr, Join(values));
            if (ret != DB_SUCCESS)
            {
                ERRORLOG("SetUtxoValueByUtxoHashs error! ret:{}", static_cast<int>(ret));
                return tx.txtype() == global::ca::kTxTypeBonus ? -81 : -82;
            }
        }

        int64_t balance = 0;
        ret = db.GetBalanceByAddress(addr, balance);
        if (!ReadOrZero(ret, balance))
        {
            ERRORLOG("DBStatus::DB_SUCCESS != ret");
            return -83;
        }
        if (!AddAmount(balance, vout.value()))
        {
            ERRORLOG("SaveBlock vout height:{} hash:{} addr:{} balance:{} + {}", block.height(), block.hash(), addr,
                     balance, vout.value());
            return -84;
        }
        if (db.SetBalanceByAddress(addr, balance) != DB_SUCCESS)
        {
            ERRORLOG("SetBalanceByAddress error! vout.addr{},balance:{}", addr, balance);
            return -85;
        }
    }

    // The groups held back are written now, one record per address with all its amounts. The pair
    // carries the code that a failure returns, which tells the two groups apart.
    for (const auto& [group, code] : {std::pair{&paid.returned, -86}, std::pair{&paid.claimer, -87}})
    {
        for (const auto& [addr, values] : *group)
        {
            const DBStatus ret = db.SetUtxoValueByUtxoHashs(tx.hash(), addr, Join(values));
            if (ret != DB_SUCCESS)
            {
                ERRORLOG("SetUtxoValueByUtxoHashs error! ret:{}", static_cast<int>(ret));
                return code;
            }
        }
    }
    return 0;
}

// ---- removing ------------------------------------------------------------

int DeleteSigners(DBReadWriter& db, const CBlock& block)
{
    // The day comes from the block's own time, as in SaveSigners, so the counters lowered are the
    // ones that saving raised.
    const uint64_t period = Period(block.time());
    for (const auto& sign : block.sign())
    {
        const std::string addr = GetBase58Addr(sign.pub(), kBase58Ver_Normal);
        if (!CheckBase58Addr(addr, kBase58Ver_Normal)) return -9;
        uint64_t count = 0;
        if (db.GetSignNumberByPeriod(period, addr, count) != DB_SUCCESS)
        {
            ERRORLOG("GetSignNumberByPeriod Period:{},vout.addr:{},SignNumber:{}", period, addr, count);
            return -10;
        }
        // A count of 1 was this block's signature alone, so both the address and its count go.
        // With 3 the address stays and the count becomes 2.
        if (count < 2)
        {
            if (db.RemoveSignAddrberByPeriod(period, addr) != DB_SUCCESS)
            {
                ERRORLOG("RemoveSignAddrberByPeriod error! Period:{},vout.addr:{}", period, addr);
                return -12;
            }
            if (db.RemoveSignNumberByPeriod(period, addr) != DB_SUCCESS)
            {
                ERRORLOG("RemoveSignNumberByPeriod error! Period:{},vout.addr:{}", period, addr);
                return -13;
            }
        }
        else if (db.SetSignNumberByPeriod(period, addr, count - 1) != DB_SUCCESS)
        {
            ERRORLOG("SetSignNumberByPeriod error! Period:{},vout.addr:{},SignNumber:{}", period, addr, count - 1);
            return -11;
        }
    }
    uint64_t blocks = 0;
    const DBStatus ret = db.GetBlockNumberByPeriod(period, blocks);
    if (!ReadOrZero(ret, blocks))
    {
        ERRORLOG("Get BLock Num Failed!");
        return -14;
    }
    // Treated like the signature counts: the last block of the day removes the record instead of
    // leaving a 0, which also keeps blocks - 1 from wrapping.
    if (blocks < 2)
    {
        if (db.RemoveBlockNumberByPeriod(period) != DB_SUCCESS)
        {
            ERRORLOG("RemoveBlockNumberByPeriod error! Period:{}", period);
            return -16;
        }
    }
    else if (db.SetBlockNumberByPeriod(period, blocks - 1) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockNumberByPeriod error! Period:{},SignNumber:{}", period, blocks - 1);
        return -15;
    }
    return 0;
}

// Gives back what SpendInputs took: the hash in the owner's list, the value record and the
// balance. Spending deleted the value record, so the amount is worked out again from the outputs
// of the spent transaction.
int RestoreInputs(DBReadWriter& db, const CBlock& block, const CTransaction& tx, const json& tx_info)
{
    const bool multi = IsMultiSign(tx);
    std::set<std::string> seen;
    for (const auto& vin : tx.utxo().vin())
    {
        std::string addr;
        if (int ret = InputOwner(tx, vin, multi, addr); ret != 0) return ret;
        for (const auto& prevout : vin.prevout())
        {
            // The same two tests as in SpendInputs, in the same order: what was not spent there
            // must not be credited here, and each output is credited once.
            if (IsReturnedOutpoint(tx, tx_info, prevout)) continue;
            if (!seen.insert(OutputKey(prevout, addr)).second) continue;

            if (db.SetUtxoHashsByAddress(addr, prevout.hash()) != DB_SUCCESS) return -59;
            std::string raw;
            // The transaction that was spent from must still be stored. This is why a block has to
            // be removed before any block whose outputs it spent.
            if (db.GetTransactionByHash(prevout.hash(), raw) != DB_SUCCESS) return -60;
            CTransaction spent_tx;
            if (!spent_tx.ParseFromString(raw)) return -61;
            int64_t amount = 0;
            bool summed = true;
            for (const auto& vout : spent_tx.utxo().vout())
            {
                // All outputs to the owner are added up, whichever index the input named. Outputs
                // of 30 and 12 come back as "42" where saving had written "30_12"; SumUtxoValue
                // reads the same amount from both.
                if (vout.addr() == addr && !AddAmount(amount, vout.value())) summed = false;
            }
            if (!summed)
            {
                ERRORLOG("DeleteBlock vin height:{} hash:{} addr:{} the spent outputs pass the largest amount",
                         block.height(), block.hash(), addr);
                return -64;
            }
            const DBStatus ret = db.SetUtxoValueByUtxoHashs(prevout.hash(), addr, std::to_string(amount));
            if (ret != DB_SUCCESS)
            {
                ERRORLOG("SetUtxoValueByUtxoHashs error! ret:{}", static_cast<int>(ret));
                return -62;
            }
            int64_t balance = 0;
            const DBStatus balance_ret = db.GetBalanceByAddress(addr, balance);
            if (!ReadOrZero(balance_ret, balance))
            {
                return -63;
            }
            if (!AddAmount(balance, amount))
            {
                ERRORLOG("DeleteBlock vin height:{} hash:{} addr:{} balance:{} + {}", block.height(), block.hash(),
                         addr, balance, amount);
                return -64;
            }
            if (db.SetBalanceByAddress(addr, balance) != DB_SUCCESS) return -65;
        }
    }
    return 0;
}

// Takes back the outputs of a transaction: the hash from each payee's list, the value records, and
// the amounts from the balances. Outputs spent by another stored block would already be gone, so
// blocks that depend on this one must be removed first.
int DeleteOutputs(DBReadWriter& db, const CBlock& block, const CTransaction& tx)
{
    PaidValues paid;
    for (const auto& vout : tx.utxo().vout())
    {
        const std::string& addr = vout.addr();
        if (addr == global::ca::kVirtualBurnGasAddr)
        {
            // The same step as in saving with the sign turned round; codes -66 to -69 belong to
            // it.
            if (int ret = ChangeBurnt(db, tx, vout.value(), false, -66); ret != 0) return ret;
            continue;
        }
        if (db.RemoveUtxoHashsByAddress(addr, tx.hash()) != DB_SUCCESS) return -70;
        const ValueGroup group = GroupOf(tx, addr);
        paid.Of(group)[addr].push_back(std::to_string(vout.value()));
        if (group == ValueGroup::kPlain && db.RemoveUtxoValueByUtxoHashs(tx.hash(), addr, "") != DB_SUCCESS)
        {
            ERRORLOG("RemoveUtxoValueByUtxoHashs error! hash:{},addr:{}", tx.hash(), addr);
            return tx.txtype() == global::ca::kTxTypeBonus ? -71 : -72;
        }

        int64_t balance = 0;
        const DBStatus ret = db.GetBalanceByAddress(addr, balance);
        if (!ReadOrZero(ret, balance))
        {
            ERRORLOG("GetBalanceByAddress error! ret:{}", static_cast<int>(ret));
            return -73;
        }
        // Refused when the balance does not cover the output, which means the store does not match
        // the block being removed.
        if (!SubAmount(balance, vout.value()))
        {
            ERRORLOG("DeleteBlock vout height:{} hash:{} addr:{} balance:{} - {}", block.height(), block.hash(), addr,
                     balance, vout.value());
            return -74;
        }
        // An emptied balance is deleted rather than kept as 0, the same rule as in SpendInputs.
        if (balance > 0)
        {
            if (db.SetBalanceByAddress(addr, balance) != DB_SUCCESS)
            {
                ERRORLOG("SetBalanceByAddress vout.addr:{},balance:{}", addr, balance);
                return -76;
            }
        }
        else if (db.DeleteBalanceByAddress(addr) != DB_SUCCESS)
        {
            ERRORLOG("DeleteBalanceByAddress vout.addr:{}", addr);
            return -75;
        }
    }

    // One removal per address, after all outputs, matching the single record SaveOutputs wrote for
    // each address of these groups.
    for (const auto& [group, code] : {std::pair{&paid.returned, -77}, std::pair{&paid.claimer, -78}})
    {
        for (const auto& entry : *group)
        {
            if (db.RemoveUtxoValueByUtxoHashs(tx.hash(), entry.first, "") != DB_SUCCESS)
            {
                ERRORLOG("RemoveUtxoValueByUtxoHashs error! hash:{},addr:{}", tx.hash(), entry.first);
                return code;
            }
        }
    }
    return 0;
}

// Brings the stored sum hash of the removed block's segment in line with
// what remains.
int RefreshSumHash(DBReadWriter& db, uint64_t height, uint64_t old_top)
{
    const uint64_t ceiling = GetSumHashCeilingHeight(height);
    std::string stored;
    // Without a stored sum hash for the segment there is nothing to correct, so a failed read ends
    // the step with success.
    if (db.GetSumHashByHeight(ceiling, stored) != DB_SUCCESS) return 0;
    uint64_t top = 0;
    if (db.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error! top:{}", old_top);
        return -81;
    }
    // Heights such as 101 or 201 are the first of their segment. When the top has dropped below
    // one of them, the segment holds no block any more, and its sum hash is deleted instead of
    // worked out again.
    if (height % 100 == 1)
    {
        if (db.GetBlockTop(top) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockTop error! top:{}", old_top);
            return -82;
        }
        INFOLOG("rollback block height: {}, top: {}", height, top);
        if (top < height)
        {
            if (db.RemoveSumHashByHeight(ceiling) != DB_SUCCESS) return -83;
            INFOLOG("delete height sum hash at height {}", ceiling);
        }
        return 0;
    }
    std::string sum_hash;
    // The range starts at the segment's first height. It is bounded by the new top when the chain
    // now ends inside the segment, otherwise by the segment's ceiling plus 1.
    if (!CalculateHeightSumHash(GetSumHashFloorHeight(height) + 1, std::min(top, ceiling + 1), db, sum_hash))
    {
        return -84;
    }
    if (db.SetSumHashByHeight(ceiling, sum_hash) != DB_SUCCESS) return -85;
    INFOLOG("rollback set height sum hash at height {} hash: {}", ceiling, sum_hash);
    return 0;
}

// ---- rollbacks -----------------------------------------------------------

using RollbackSet = std::multimap<uint64_t, std::string>;

// Logs the removed block as it still stands in the committed store.
int DumpRemovedBlock(const std::string& hash)
{
    // A reader of its own, apart from the writer that holds the pending removal; through that
    // writer the block would already be gone.
    DBReadWriter reader;
    std::string raw;
    const DBStatus ret = reader.GetBlockByBlockHash(hash, raw);
    if (ret == DB_NOT_FOUND) return 0;
    if (ret != DB_SUCCESS)
    {
        ERRORLOG("GetBlockByBlockHash delete_block_hash:{},block_raw:{}", hash, raw);
        return -2;
    }
    CBlock block;
    if (!block.ParseFromString(raw))
    {
        ERRORLOG("ParseFromString error!");
        return -3;
    }
    auto sink = GetSink(LOGMAIN);
    // The text of the block is built only when the log would show it, as printing every
    // transaction of it costs time on a long rollback.
    if (sink && sink->should_log(spdlog::level::debug))
    {
        std::ostringstream text;
        printBlock(block, true, text);
        DEBUGLOG("rollback block --> {}", text.str());
    }
    return 0;
}

// Removes the blocks in the order given: a block before any it depends on.
// `done` is how many of them, from the first, are removed for good, also
// when a later one fails.
int RemoveInOrder(const std::vector<std::string>& order, size_t& done)
{
    // Commits after every tenth block and once more for the rest: 25 blocks make commits of 10, 10
    // and 5. A failure therefore loses at most the batch in progress, and the batches before it
    // stay removed.
    DBReadWriter writer;
    int count = 0;
    done = 0;
    for (const std::string& hash : order)
    {
        ++count;
        TRACELOG("begin delete block {}", hash);
        if (int ret = DeleteBlock(writer, hash); ret != 0)
        {
            ERRORLOG("faill to delete block {}, ret {}", hash, ret);
            // The shift keeps the codes of DeleteBlock apart from the small ones returned below:
            // -58 there comes out as -158.
            return ret - 100;
        }
        DEBUGLOG("RollBackBlock delete block: {}", hash);
        TRACELOG("successfully delete block {}", hash);
        if (int ret = DumpRemovedBlock(hash); ret != 0) return ret;
        if (count == 10)
        {
            if (writer.TransactionCommit() != DB_SUCCESS) return -4;
            // Raised only after the commit succeeded: blocks deleted in a batch that was not
            // committed are still stored and must not be counted.
            done += 10;
            if (writer.ReTransactionInit() != DB_SUCCESS) return -5;
            count = 0;
        }
    }
    // Skipped when the last batch was full or the list was empty, as nothing is pending then.
    if (count > 0 && writer.TransactionCommit() != DB_SUCCESS) return -6;
    done = order.size();
    return 0;
}

// Up to 32 of the hashes, and how many more there are.
std::string HashList(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last)
{
    constexpr long kListed = 32;
    std::string text;
    // With 40 hashes the text names the first 32 and ends in "and 8 more"; an empty range gives
    // "none".
    for (auto it = first; it != last && it - first < kListed; ++it) text += (text.empty() ? "" : " ") + *it;
    if (last - first > kListed) text += " and " + std::to_string(last - first - kListed) + " more";
    return text.empty() ? "none" : text;
}

// As RemoveInOrder; a failure is logged with what went and what stays, as
// the batches committed before it stay.
int RollBackInOrder(const std::vector<std::string>& order, size_t* committed = nullptr)
{
    size_t done = 0;
    const int ret = RemoveInOrder(order, done);
    // Handed out also after a failure, because the caller has to report the blocks that are gone.
    // They are the first ones of the order.
    if (committed != nullptr) *committed = done;
    if (ret != 0)
    {
        ERRORLOG("rollback failed ({}) after removing {} of {} blocks; removed: {}; still stored: {}", ret, done,
                 order.size(), HashList(order.begin(), order.begin() + static_cast<long>(done)),
                 HashList(order.begin() + static_cast<long>(done), order.end()));
    }
    return ret;
}

int RollBackBlock(const RollbackSet& blocks, size_t& committed)
{
    std::vector<std::string> order;
    // The set is sorted by height, lowest first; reading it backwards removes each block before
    // the ones below it. That is enough when whole heights go; RollBackByHash needs the finer
    // RemovalOrder.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) order.push_back(it->second);
    return RollBackInOrder(order, &committed);
}

// Reads the blocks of the set in ascending height order; 0, or which read
// failed: 1 not readable, 2 not parsable.
int ReadRollbackBlocks(DBReader& reader, const RollbackSet& set, std::vector<CBlock>& blocks)
{
    // Call it before the removal, as the blocks can no longer be read from the store afterwards.
    // The result follows the set: ascending height, and equal heights in the order they were
    // added.
    for (const auto& [height, hash] : set)
    {
        std::string raw;
        if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS) return 1;
        CBlock block;
        if (!block.ParseFromString(raw)) return 2;
        blocks.push_back(std::move(block));
    }
    return 0;
}

// Reports the removed blocks, lowest first; completed is false for those of
// a rollback that then failed.
void PostRolledBack(const std::vector<CBlock>& blocks, bool completed = true)
{
    for (const auto& block : blocks) ReportRolledBack(block, completed);
}

}  // namespace

// Applies a block in a fixed order: the block's own records, its signers, then for each
// transaction the kind step, inputs, outputs and lookup records, and the sum hash last. Nothing is
// committed here, and a failure can leave part of the block in the writer, so after a non-zero
// result the caller must not commit it.
int SaveBlock(DBReadWriter& db_writer, const CBlock& block, global::ca::SaveType, global::ca::BlockObtainMean)
{
    std::string raw;
    DBStatus ret = db_writer.GetBlockByBlockHash(block.hash(), raw);
    // Saving a stored block again does nothing and succeeds. Without this test its amounts and
    // counters would be added twice.
    if (ret == DB_SUCCESS)
    {
        INFOLOG("block {} already in cache , skip", block.hash().substr(0, 6));
        return 0;
    }
    if (ret != DB_NOT_FOUND)
    {
        ERRORLOG("DB error!  {}", static_cast<int>(ret));
        return -1;
    }
    // A block is stored only on top of a stored one, so the chain has no gaps. The missing parent
    // is reported before the block is turned away.
    if (db_writer.GetBlockByBlockHash(block.prevhash(), raw) != DB_SUCCESS)
    {
        ca_algorithm::ReportMissingPrevBlock();
        DEBUGLOG("DB error or not found prev block");
        return -2;
    }

    uint64_t top = 0;
    if (db_writer.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error!");
        return -3;
    }
    const auto height = static_cast<unsigned int>(block.height());
    // The top only rises here: a block that comes late, at or below the top, joins its height
    // without changing it.
    if (top < static_cast<uint64_t>(block.height()) && db_writer.SetBlockTop(height) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockTop error! height:{}", block.height());
        return -4;
    }
    if (db_writer.SetBlockHeightByBlockHash(block.hash(), height) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockHeightByBlockHash error! hash:{}", block.hash());
        return -5;
    }
    if (db_writer.SetBlockHashByBlockHeight(height, block.hash(), false) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockHashByBlockHeight error! hash:{}", block.hash());
        return -6;
    }
    if (db_writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString()) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockByBlockHash error! hash:{}", block.hash());
        return -7;
    }
    if (int r = SaveSigners(db_writer, block); r != 0) return r;

    for (const auto& tx : block.txs())
    {
        json tx_info;
        // Only transactions of this type take the kind step and spend inputs; for the others the
        // outputs and the lookup records are all there is.
        if (GetTransactionType(tx) == 1)
        {
            // A plain transfer keeps tx_info null. SpendInputs can take that, because it looks
            // into tx_info only for an unstake or a disinvest.
            if (tx.txtype() != global::ca::kTxTypeTx)
            {
                try
                {
                    tx_info = json_bounds::Parse(tx.data()).at("TxInfo");
                    if (int r = ApplyKindStep(db_writer, tx, tx_info); r != 0) return r;
                }
                catch (const std::exception&)
                {
                    return -67;
                }
            }
            int r = 0;
            // Has its own try because it also runs for plain transfers and may read tx_info.
            // Whatever is thrown becomes the same code as a failed parse.
            try
            {
                r = SpendInputs(db_writer, block, tx, tx_info);
            }
            catch (const std::exception&)
            {
                return -67;
            }
            if (r != 0) return r;
        }
        // Outputs are credited after the inputs were spent, so a transaction cannot pay for itself
        // with its own change. As each transaction is finished before the next begins, a later one
        // in the block can spend what an earlier one paid.
        if (int r = SaveOutputs(db_writer, block, tx); r != 0) return r;

        const std::string tx_raw = tx.SerializeAsString();
        if (db_writer.SetTransactionByHash(tx.hash(), tx_raw) != DB_SUCCESS)
        {
            ERRORLOG("SetTransactionByHash error! tx.hash:{},tx:{}", tx.hash(), tx_raw);
            return -88;
        }
        if (db_writer.SetBlockHashByTransactionHash(tx.hash(), block.hash()) != DB_SUCCESS)
        {
            ERRORLOG("SetBlockHashByTransactionHash error! tx.hash:{},block.hash:{}", tx.hash(), block.hash());
            return -89;
        }
    }

    // The shift keeps these codes apart from the ones above: -3 comes out as -10003.
    if (int r = CalcHeightsSumHash(block.height(), db_writer); r != 0) return r - 10000;
    return 0;
}

// Reverses SaveBlock through the same writer and, like it, commits nothing. The whole block is
// parsed first and worked from that copy, since its stored record is deleted before the
// transactions are undone.
int DeleteBlock(DBReadWriter& db_writer, const std::string& block_hash)
{
    std::string raw;
    DBStatus ret = db_writer.GetBlockByBlockHash(block_hash, raw);
    // A block that is not stored counts as removed, so a repeated removal does no harm.
    if (ret == DB_NOT_FOUND) return 0;
    if (ret != DB_SUCCESS)
    {
        ERRORLOG("GetBlockByBlockHash block_hash:{},block_raw:{}", block_hash, raw);
        return -1;
    }
    CBlock block;
    if (!block.ParseFromString(raw))
    {
        ERRORLOG("ParseFromString error!");
        return -2;
    }
    // The genesis block is the chain's root: every node holds the same one,
    // and nothing may take the store below it.
    if (block.height() == 0)
    {
        ERRORLOG("the genesis block {} is never deleted", block_hash);
        return -90;
    }
    uint64_t top = 0;
    if (db_writer.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error! top:{}", top);
        return -3;
    }
    const auto height = static_cast<unsigned int>(block.height());
    // The top drops only with the last block of its height. With two blocks at height 50, removing
    // the first leaves the top at 50 and removing the second sets it to 49. The hashes are read
    // before this block leaves the index, so a count of 1 means this block alone.
    if (static_cast<uint64_t>(block.height()) == top)
    {
        std::vector<std::string> hashes;
        if (db_writer.GetBlockHashsByBlockHeight(block.height(), hashes) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockHashsByBlockHeight  block.height:{}", block.height());
            return -4;
        }
        if (hashes.size() == 1 && db_writer.SetBlockTop(height - 1) != DB_SUCCESS) return -5;
    }
    if (db_writer.DeleteBlockHeightByBlockHash(block_hash) != DB_SUCCESS)
    {
        ERRORLOG("DeleteBlockHeightByBlockHash block.hash:{}", block_hash);
        return -6;
    }
    if (db_writer.RemoveBlockHashByBlockHeight(height, block_hash) != DB_SUCCESS)
    {
        ERRORLOG("RemoveBlockHashByBlockHeight block.height:{},block.hash:{}", block.height(), block_hash);
        return -7;
    }
    if (db_writer.DeleteBlockByBlockHash(block_hash) != DB_SUCCESS)
    {
        ERRORLOG("DeleteBlockByBlockHash failed block.hash:{}", block_hash);
        return -8;
    }
    if (int r = DeleteSigners(db_writer, block); r != 0) return r;

    for (const auto& tx : block.txs())
    {
        json tx_info;
        if (GetTransactionType(tx) == 1)
        {
            int r = 0;
            try
            {
                // The kind step comes before the inputs, as in saving, and its failure skips them.
                // All of it is inside one try, so every exception ends in the same code.
                if (tx.txtype() != global::ca::kTxTypeTx)
                {
                    tx_info = json_bounds::Parse(tx.data()).at("TxInfo");
                    r = RemoveKindStep(db_writer, tx, tx_info);
                }
                if (r == 0) r = RestoreInputs(db_writer, block, tx, tx_info);
            }
            catch (const std::exception&)
            {
                return -58;
            }
            if (r != 0) return r;
        }
        // Inputs come back before the outputs are taken: an owner who spent 100 and got 30 back as
        // change goes from 30 to 130 and then to 100.
        if (int r = DeleteOutputs(db_writer, block, tx); r != 0) return r;
        if (db_writer.DeleteTransactionByHash(tx.hash()) != DB_SUCCESS)
        {
            ERRORLOG("DeleteTransactionByHash hash:{}", tx.hash());
            return -79;
        }
        if (db_writer.DeleteBlockHashByTransactionHash(tx.hash()) != DB_SUCCESS)
        {
            ERRORLOG("DeleteBlockHashByTransactionHash error! hash:{}", tx.hash());
            return -80;
        }
        // The block has already left the index of its height, so the new sum is made from the
        // remaining blocks. The top passed along is the one from before the removal and is used
        // for log lines only.
        if (int r = RefreshSumHash(db_writer, block.height(), top); r != 0) return r;
    }
    return 0;
}

int RollBackToHeight(uint64_t height)
{
    DBReadWriter reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -1;

    RollbackSet set;
    // Stops above the given height, which itself stays. A height at or above the top chooses
    // nothing and the call succeeds; with 0 the loop ends at height 1 and leaves the genesis block
    // alone.
    for (uint64_t h = top; h > height; --h)
    {
        std::vector<std::string> hashes;
        const DBStatus ret = reader.GetBlockHashsByBlockHeight(h, hashes);
        if (ret != DB_SUCCESS)
        {
            DEBUGLOG("query block height {} fail, ret: {}", h, static_cast<int>(ret));
            return -2;
        }
        for (const auto& hash : hashes) set.emplace(h, hash);
    }
    std::vector<CBlock> blocks;
    // The blocks are read in full while they are still stored, because reporting them afterwards
    // needs their content.
    if (int ret = ReadRollbackBlocks(reader, set, blocks); ret != 0) return ret == 1 ? -3 : -4;
    size_t committed = 0;
    // Removal ran from the highest block down while the list read before runs upwards, so the
    // blocks already gone are the last ones of that list: after 10 of 25, its final ten.
    if (int ret = RollBackBlock(set, committed); ret != 0)
    {
        // The highest went first: those blocks are gone all the same.
        PostRolledBack(std::vector<CBlock>(blocks.end() - static_cast<long>(committed), blocks.end()), false);
        // Each level shifts the code once more: -58 from DeleteBlock is -158 after RemoveInOrder
        // and -1158 here.
        return ret - 1000;
    }
    PostRolledBack(blocks);
    return 0;
}

namespace {

// Each deploy or call names the latest transaction of every contract its
// run read or wrote ("PrevHash"), and a call the deploy whose code it runs
// ("DeployHash"): the transactions whose state or code the run used.
// The "TxInfo" object of a deploy or call; null for any other transaction
// or one without it.
json RunInfo(const CTransaction& tx)
{
    if (tx.txtype() != global::ca::kTxTypeDeployContract && tx.txtype() != global::ca::kTxTypeCallContract)
        return json();
    // Malformed data gives null instead of an exception, as this reader is used for planning and
    // not for judging a transaction.
    json data = json_bounds::ParseOrDiscard(tx.data());
    if (!data.is_object()) return json();
    const auto info = data.find("TxInfo");
    if (info == data.end() || !info->is_object()) return json();
    return std::move(*info);
}

std::vector<std::string> RanOn(const CTransaction& tx)
{
    std::vector<std::string> used;
    const json info = RunInfo(tx);
    if (!info.is_object()) return used;
    const auto deploy = info.find("DeployHash");
    if (deploy != info.end() && deploy->is_string()) used.push_back(deploy->get<std::string>());
    const auto prev = info.find("PrevHash");
    if (prev == info.end() || !prev->is_object()) return used;
    for (const auto& entry : prev->items())
    {
        // An empty hash says that the run found no contract there, so there is no transaction to
        // depend on.
        if (entry.value().is_string() && !entry.value().get_ref<const std::string&>().empty())
            used.push_back(entry.value().get<std::string>());
    }
    return used;
}

}  // namespace

std::vector<std::string> DependsOn(const CBlock& block)
{
    // Mixes block hashes and transaction hashes, and may hold the same one twice. Callers only
    // look each entry up in a set or map that holds both kinds.
    std::vector<std::string> on{block.prevhash()};
    for (const auto& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        for (std::string& hash : RanOn(tx)) on.push_back(std::move(hash));
        for (const auto& vin : tx.utxo().vin())
        {
            for (const auto& prevout : vin.prevout()) on.push_back(prevout.hash());
        }
    }
    return on;
}

namespace {

// The chosen blocks' hashes in the order to remove them: each before every
// chosen block it depends on, whatever order they were chosen in.
std::vector<std::string> RemovalOrder(const std::vector<CBlock>& chosen)
{
    const size_t n = chosen.size();
    std::map<std::string, size_t> home;  // a block's or transaction's hash -> its block
    for (size_t i = 0; i < n; ++i)
    {
        // Both kinds of hash lead to the same block number, so a dependency found by parent, by
        // spent output or by contract run is looked up in one way.
        home.emplace(chosen[i].hash(), i);
        for (const auto& tx : chosen[i].txs()) home.emplace(tx.hash(), i);
    }
    std::vector<std::vector<size_t>> deps(n);
    for (size_t i = 0; i < n; ++i)
    {
        for (const std::string& hash : DependsOn(chosen[i]))
        {
            const auto it = home.find(hash);
            // Hashes outside the chosen blocks do not affect the order, and a block whose
            // transactions use each other must not wait for itself.
            if (it != home.end() && it->second != i) deps[i].push_back(it->second);
        }
    }
    // Depth first, without recursion: a block is listed after all it
    // depends on; the removal runs the list backwards.
    std::vector<char> seen(n, 0);
    std::vector<size_t> listed;
    for (size_t root = 0; root < n; ++root)
    {
        if (seen[root]) continue;
        seen[root] = 1;
        // Each entry is a block and the position of the next dependency to look at. The explicit
        // stack keeps a long chain of blocks from using up the call stack.
        std::vector<std::pair<size_t, size_t>> stack{{root, 0}};
        while (!stack.empty())
        {
            // Copied, not held by reference: emplace_back below may move the stack's contents.
            const size_t v = stack.back().first;
            const size_t k = stack.back().second;
            if (k < deps[v].size())
            {
                ++stack.back().second;
                const size_t d = deps[v][k];
                if (!seen[d])
                {
                    // Marked when it is put on the stack, not when it is finished, so a block
                    // reached along two ways is listed once.
                    seen[d] = 1;
                    stack.emplace_back(d, 0);
                }
                continue;
            }
            // Reached when every dependency has been looked at, so all of them are in the list
            // already.
            listed.push_back(v);
            stack.pop_back();
        }
    }
    std::vector<std::string> order;
    order.reserve(n);
    // With C built on B and B on A, the list is A, B, C and the order returned is C, B, A.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) order.push_back(chosen[*it].hash());
    return order;
}

// The contracts whose latest record saving the transaction moved on to it:
// those its run names, and the one a deploy makes.
std::vector<std::string> ContractsMovedOn(const CTransaction& tx)
{
    std::vector<std::string> contracts;
    const json info = RunInfo(tx);
    if (!info.is_object()) return contracts;
    const auto prev = info.find("PrevHash");
    if (prev != info.end() && prev->is_object())
    {
        for (const auto& entry : prev->items())
        {
            // The empty key is passed over, as in MoveLatest; the contract that a deploy makes is
            // added below under its derived address.
            if (!entry.key().empty()) contracts.push_back(entry.key());
        }
    }
    if (tx.txtype() == global::ca::kTxTypeDeployContract && tx.utxo().vin_size() > 0)
    {
        std::string deployer, contract;
        DeployParties(tx, deployer, contract);
        contracts.push_back(contract);
    }
    return contracts;
}

}  // namespace

DBStatus HighestFullHeight(const std::function<DBStatus(uint64_t, std::vector<std::string>&)>& hashes_at,
                           uint64_t& height)
{
    // height is both the starting point and the result. From 50, with heights 50 and 49 empty, it
    // ends at 48. Height 0 is accepted without a lookup, and after a store error height stays
    // where the error came up.
    while (height > 0)
    {
        std::vector<std::string> hashes;
        const DBStatus found = hashes_at(height, hashes);
        if (found == DB_SUCCESS && !hashes.empty()) return DB_SUCCESS;
        if (found != DB_SUCCESS && found != DB_NOT_FOUND) return found;
        --height;
    }
    return DB_SUCCESS;
}

// Every stored block that depends on the removed one goes with it, at any
// height: a block that came late may sit below it. -12 when the store
// cannot tell whether such a block is left.
int RollBackByHash(const std::string& block_hash)
{
    std::vector<CBlock> removed;
    return RollBackByHash(block_hash, removed);
}

// Reads the block a rollback starts from and walks every stored block that
// goes with it (set and chosen, the start first). 1 when the block is not
// stored, else 0 or the rollback's code.
static int PlanRollback(DBReadWriter& reader, const std::string& block_hash, RollbackSet& set,
                        std::vector<CBlock>& chosen)
{
    std::string raw;
    const DBStatus first = reader.GetBlockByBlockHash(block_hash, raw);
    if (first == DB_NOT_FOUND) return 1;
    if (first != DB_SUCCESS) return -1;
    CBlock start;
    if (!start.ParseFromString(raw)) return -2;
    if (start.height() == 0)
    {
        ERRORLOG("the genesis block {} is never rolled back", block_hash);
        return -11;
    }

    set.clear();
    set.emplace(start.height(), start.hash());
    // Holds the hashes of the chosen blocks and of their transactions together, which is what
    // DependsOn has to be compared with.
    std::set<std::string> removed{start.hash()};
    for (const auto& tx : start.txs()) removed.insert(tx.hash());

    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -3;

    // A block depends on the removed ones when it is built on one of them,
    // spends what one of them made, or ran on contract state one of them
    // wrote. A dependent may come before what it depends on in a walk: at
    // one height, listed before it, or at a lower height (a sibling that
    // came late and spends what a higher block made). The heights are
    // walked again until a walk chooses nothing more.
    auto dependsOnRemoved = [&](const CBlock& block) {
        for (const std::string& hash : DependsOn(block))
        {
            if (removed.count(hash) > 0) return true;
        }
        return false;
    };
    chosen.assign(1, start);
    // The three collections must grow together: set for reading by height, removed for finding
    // further dependents, chosen for working out the order.
    auto take = [&](const CBlock& block) {
        set.emplace(block.height(), block.hash());
        removed.insert(block.hash());
        for (const auto& tx : block.txs()) removed.insert(tx.hash());
        chosen.push_back(block);
    };
    bool stopped = false;
    uint64_t stop_height = 0;
    // Takes the dependents stored at one height: <0 when the store fails,
    // else whether one was taken. When the only block of its height goes,
    // so does every block above it, and what depends on those.
    auto walkHeight = [&](uint64_t h) -> int {
        std::vector<std::string> hashes;
        // Each height up to the top is expected to hold a block, so not found is a failure here as
        // well.
        if (reader.GetBlockHashsByBlockHeight(h, hashes) != DB_SUCCESS) return -4;
        std::vector<std::string> raws;
        if (reader.GetBlocksByBlockHash(hashes, raws) != DB_SUCCESS) return -5;
        bool grew = false;
        bool chosen_alone = false;
        for (const auto& block_raw : raws)
        {
            CBlock block;
            if (!block.ParseFromString(block_raw)) return -6;
            // Blocks chosen in an earlier walk are passed over; this is also what lets the
            // repeated walks come to an end.
            if (removed.count(block.hash()) > 0 || !dependsOnRemoved(block)) continue;
            grew = true;
            take(block);
            // True when the block just taken is the only one at its height. Nothing is then left
            // there for the blocks above to stand on.
            chosen_alone = hashes.size() == 1;
        }
        if (!chosen_alone) return grew ? 1 : 0;
        // From now on everything above this height is chosen, so later walks need not go beyond
        // it. When a walk finds a lone block further down, the mark moves down to it.
        stopped = true;
        stop_height = h;
        for (uint64_t above = h + 1; above <= top; ++above)
        {
            std::vector<std::string> upper;
            if (reader.GetBlockHashsByBlockHeight(above, upper) != DB_SUCCESS) return -8;
            std::vector<std::string> upperRaws;
            if (reader.GetBlocksByBlockHash(upper, upperRaws) != DB_SUCCESS) return -5;
            for (const auto& upper_raw : upperRaws)
            {
                CBlock block;
                if (!block.ParseFromString(upper_raw)) return -6;
                // Taken without asking whether it depends on a removed block. Its transactions
                // join the removed hashes, so blocks further down that used them are found by the
                // next walk.
                if (removed.count(block.hash()) == 0) take(block);
            }
        }
        return 1;
    };
    // Whether something stored outside the chosen blocks still spends an
    // output a chosen transaction made, or ran on a contract record one of
    // them moved on: every paid output (the burnt gas aside) stays listed
    // under its address until spent, and a contract's latest record names
    // the last run that read or wrote it. Such a dependent came late, at a
    // height below the ones walked. 0, or -12 when the store fails.
    auto dependentLeft = [&](bool& left) -> int {
        left = false;
        std::set<std::string> spentByChosen;
        for (const CBlock& block : chosen)
        {
            for (const auto& tx : block.txs())
            {
                if (GetTransactionType(tx) != 1) continue;
                // Outputs whose spender is itself chosen are no sign of a dependent left behind,
                // so they are collected first and passed over below.
                for (std::string& key : SpentOutputs(tx)) spentByChosen.insert(std::move(key));
            }
        }
        for (const CBlock& block : chosen)
        {
            for (const auto& tx : block.txs())
            {
                if (GetTransactionType(tx) != 1) continue;
                std::set<std::string> paid;
                for (const auto& vout : tx.utxo().vout())
                {
                    if (!vout.addr().empty() && vout.addr() != global::ca::kVirtualBurnGasAddr) paid.insert(vout.addr());
                }
                for (const std::string& addr : paid)
                {
                    if (spentByChosen.count(tx.hash() + "_" + addr) > 0) continue;
                    std::vector<std::string> hashes;
                    const DBStatus listed = reader.GetUtxoHashsByAddress(addr, hashes);
                    if (listed != DB_SUCCESS && listed != DB_NOT_FOUND) return -12;
                    // The output was paid, is not spent by a chosen block and yet is no longer
                    // listed as unspent: some block outside the choice has spent it.
                    if (std::find(hashes.begin(), hashes.end(), tx.hash()) == hashes.end())
                    {
                        left = true;
                        return 0;
                    }
                }
                for (const std::string& contract : ContractsMovedOn(tx))
                {
                    std::string latest;
                    const DBStatus found = reader.GetLatestUtxoByContractAddr(contract, latest);
                    if (found == DB_NOT_FOUND) continue;
                    if (found != DB_SUCCESS) return -12;
                    // The contract's record names a transaction that is not being removed, so a
                    // run outside the choice came after this one.
                    if (removed.count(latest) == 0)
                    {
                        left = true;
                        return 0;
                    }
                }
            }
        }
        return 0;
    };
    // The heights from the start up are walked again until a walk chooses
    // nothing more; then, while a dependent is left, the heights below the
    // lowest walked one by one, down to the first block above the genesis.
    uint64_t low = start.height();
    for (bool grew = true; grew;)
    {
        grew = false;
        // Once a height has stopped the walk, everything above it is chosen already, and the top
        // no longer matters.
        const uint64_t last = stopped ? stop_height : top;
        for (uint64_t h = low; h <= last; ++h)
        {
            const int ret = walkHeight(h);
            if (ret < 0) return ret;
            if (ret > 0) grew = true;
            // The bound was fixed before the walk began; if this height has just become the stop,
            // the loop must end here and not go on to the old bound.
            if (stopped && stop_height == h) break;
        }
        if (grew) continue;
        bool left = false;
        if (const int ret = dependentLeft(left); ret != 0) return ret;
        // Goes down one height at a time until a block is taken, then returns to the full walk
        // from the new lowest height, as that block may have dependents above it. The bound of 1
        // keeps the genesis block out.
        while (left && !grew && low > 1)
        {
            --low;
            const int ret = walkHeight(low);
            if (ret < 0) return ret;
            grew = ret > 0;
        }
    }
    return 0;
}

// Plans the whole choice first and removes it afterwards, so a failure while planning or reading
// leaves the store unchanged. Then it lowers the top past empty heights and reports the blocks.
// removed_blocks holds what is really gone, in the order of removal, also when a code other than 0
// is returned.
int RollBackByHash(const std::string& block_hash, std::vector<CBlock>& removed_blocks)
{
    removed_blocks.clear();
    DBReadWriter reader;
    RollbackSet set;
    std::vector<CBlock> chosen;
    const int planned = PlanRollback(reader, block_hash, set, chosen);
    // An unknown block is no failure: there is nothing to remove, and the list stays empty.
    if (planned == 1) return 0;
    if (planned != 0) return planned;

    std::vector<CBlock> blocks;
    if (int ret = ReadRollbackBlocks(reader, set, blocks); ret != 0) return ret == 1 ? -9 : -10;
    // Ordered by dependency and not by height, because a block that came late may sit lower than
    // the one whose output it spends.
    const std::vector<std::string> order = RemovalOrder(chosen);
    size_t committed = 0;
    const int removal = RollBackInOrder(order, &committed);
    {
        std::map<std::string, const CBlock*> byHash;
        for (const CBlock& block : chosen) byHash.emplace(block.hash(), &block);
        // The committed blocks are the first ones of the order. The pointers lead into chosen,
        // which is not changed after the map is filled.
        for (size_t i = 0; i < committed; ++i) removed_blocks.push_back(*byHash.at(order[i]));
    }
    // What went is reported as gone, lowest first, also when the rollback
    // fails now; only a completed one is reported as such.
    const auto failed = [&](int code) {
        PostRolledBack(std::vector<CBlock>(removed_blocks.rbegin(), removed_blocks.rend()), false);
        return code;
    };
    if (removal != 0) return failed(removal - 1000);
    // A height emptied before the one above it was removed is no top.
    {
        DBReadWriter writer;
        // DeleteBlock lowers the top by a single step. If height 49 is emptied first and then 50,
        // the top ends at 49, where no block is left; the search below goes on down to 48.
        uint64_t now = 0;
        const DBStatus read = writer.GetBlockTop(now);
        const uint64_t was = now;
        const DBStatus lowered = read != DB_SUCCESS ? read : HighestFullHeight(
            [&](uint64_t h, std::vector<std::string>& hashes) { return writer.GetBlockHashsByBlockHeight(h, hashes); },
            now);
        // Written and committed only when the search moved the top, so the usual rollback makes no
        // extra commit.
        if (lowered != DB_SUCCESS || (now != was && (writer.SetBlockTop(static_cast<unsigned int>(now)) != DB_SUCCESS ||
                                                     writer.TransactionCommit() != DB_SUCCESS)))
        {
            ERRORLOG("rollback of {} removed its {} blocks but could not set the top after them", block_hash,
                     removed_blocks.size());
            return failed(-7);
        }
    }
    PostRolledBack(blocks);
    return 0;
}

// The plan of RollBackByHash without the removal, so both always agree on what goes. The named
// block itself comes first in the list. After a failure the list is emptied, as a half-made plan
// would look like a complete one.
int DependentsOf(const std::string& block_hash, std::vector<CBlock>& dependents)
{
    dependents.clear();
    DBReadWriter reader;
    RollbackSet set;
    const int planned = PlanRollback(reader, block_hash, set, dependents);
    if (planned == 1) return 0;
    if (planned != 0) dependents.clear();
    return planned;
}

}  // namespace ca_algorithm
