/*
 * Builds and signs transfers, stakes and unstakes, and settles which node packages them. Each
 * builder follows one course: check the sender, pick unspent outputs, add signed inputs, set type
 * and data, compute gas, test the funds, add outputs, sign as owner, then fix time, identity and
 * hash. The order matters, because gas is measured on the inputs and data already present, and the
 * owner signatures cover the finished outputs. Results come back through output parameters, and a
 * nonzero code reports failure. The functions at the end compare times with stored blocks and look
 * at local accounts to classify the packager.
 */
#include "ca/ca_txhelper.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "ca/ca_DoubleSpendCache.h"
#include "ca/ca_algorithm.h"
#include "ca/ca_clock.h"
#include "ca/ca_qualification.h"
#include "ca/ca_transaction.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/base58.h"
#include "utils/hash.h"
#include "utils/string_util.h"
#include "utils/zav_benchmark.h"

// These are terminal colour codes, joined to the log texts as adjacent string literals. A text
// opened with RED has to end with RESET, or the terminal output after it stays red.
#define RED "\033[31m"
#define RESET "\033[0m"

namespace {

// The outputs of one address in hash order; false when its UTXO list cannot
// be read. A value that cannot be read is logged and left out.
bool ReadOutputs(DBReader& db, const std::string& addr, std::vector<TxHelper::Utxo>& out)
{
    std::vector<std::string> hashes;
    if (db.GetUtxoHashsByAddress(addr, hashes) != DB_SUCCESS) return false;
    std::sort(hashes.begin(), hashes.end());
    // The list is already sorted, which std::unique relies on to find repeats. A hash listed twice
    // would otherwise be counted twice in the totals.
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    for (const std::string& hash : hashes)
    {
        TxHelper::Utxo utxo;
        utxo.addr = addr;
        utxo.hash = hash;
        std::string text;
        if (db.GetUtxoValueByUtxoHashs(hash, addr, text) != DB_SUCCESS)
        {
            ERRORLOG("GetUtxoValueByUtxoHashs failed! hash = {}, addr = {}", hash, addr);
            continue;
        }
        std::vector<std::string> parts;
        StringUtil::SplitString(text, "_", parts);
        int64_t value = 0;
        try
        {
            // A stored value may hold several amounts: "5_7" gives 12. When a later part fails to
            // parse, the sum so far is dropped with the whole output, since the handler skips to
            // the next hash.
            for (const std::string& part : parts) value += std::stoll(part);
        }
        catch (const std::exception&)
        {
            ERRORLOG("utxo value {} of {} is no number", text, hash);
            continue;
        }
        utxo.value = static_cast<uint64_t>(value);
        // Results are appended and the list is not cleared first. FindUtxo relies on this to
        // gather the outputs of several addresses in one vector.
        out.push_back(std::move(utxo));
    }
    return true;
}

// ---- The steps every signing builder shares ----

// Sender checks; the check's code shifted by -100.
int CheckSenders(const std::vector<std::string>& from, uint64_t height)
{
    const int ret = TxHelper::Check(from, height);
    if (ret != 0)
    {
        ERRORLOG(RED "Check parameters failed! The error code is {}." RESET, ret);
        // The shift keeps these codes apart from the builder's own small ones: a missing UTXO
        // list, -4 from Check, reaches the caller as -104.
        return ret - 100;
    }
    return 0;
}

// Selection of at most maxCount outputs; a failure c gives c - failOffset,
// nothing selected emptyCode.
int SelectOutputs(const std::vector<std::string>& from, uint64_t maxCount, int failOffset, int emptyCode,
                  uint64_t& total, TxHelper::UtxoSelection& selection)
{
    const int ret = TxHelper::FindUtxo(from, maxCount, total, selection);
    if (ret != 0)
    {
        ERRORLOG(RED "FindUtxo failed! The error code is {}." RESET, ret);
        // With an offset of 200 a failure of -1 becomes -201, and with 300 it becomes -301.
        return ret - failOffset;
    }
    if (selection.empty())
    {
        ERRORLOG(RED "Utxo is empty!" RESET);
        return emptyCode;
    }
    return 0;
}

// The distinct owners of the selection in ascending byte order.
std::vector<std::string> OwnersOf(const TxHelper::UtxoSelection& selection)
{
    // The set drops repeats and fixes the order, so the inputs do not depend on the order in which
    // the senders were given. A sender with no selected output is not an owner and gets no input.
    std::set<std::string> owners;
    for (const auto& utxo : selection) owners.insert(utxo.addr);
    return {owners.begin(), owners.end()};
}

// Appends the owner and one input spending prevOuts (hash, n) with the next
// sequence number, then signs the complete input; false when it cannot be
// signed.
bool AddSignedInput(CTransaction& tx, const std::string& owner,
                    const std::vector<std::pair<std::string, uint32_t>>& prevOuts)
{
    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner(owner);
    // Taken before the new input is added, so the first input has sequence 0 and the second has 1.
    const uint32_t sequence = static_cast<uint32_t>(utxo->vin_size());
    CTxInput* vin = utxo->add_vin();
    for (const auto& [hash, n] : prevOuts)
    {
        CTxPrevOutput* prev = vin->add_prevout();
        prev->set_hash(hash);
        prev->set_n(n);
    }
    vin->set_sequence(sequence);
    std::string signature, pub;
    // The signature covers the outpoints and the sequence number, so both must be set by now. The
    // signature fields are filled only afterwards and are not part of the signed bytes.
    if (TxHelper::Sign(owner, getsha256hash(vin->SerializeAsString()), signature, pub) != 0) return false;
    vin->mutable_vinsign()->set_sign(signature);
    vin->mutable_vinsign()->set_pub(pub);
    return true;
}

// Collects everything one owner spends, so that it fits in a single input with a single signature
// however many outputs were selected.
std::vector<std::pair<std::string, uint32_t>> PrevOutsOf(const TxHelper::UtxoSelection& selection,
                                                          const std::string& owner)
{
    std::vector<std::pair<std::string, uint32_t>> prevOuts;
    for (const auto& utxo : selection)
        if (utxo.addr == owner) prevOuts.emplace_back(utxo.hash, utxo.n);
    return prevOuts;
}

// One signed input per owner, in owner order.
bool AddSelectionInputs(CTransaction& tx, const std::vector<std::string>& owners,
                        const TxHelper::UtxoSelection& selection)
{
    for (const std::string& owner : owners)
        if (!AddSignedInput(tx, owner, PrevOutsOf(selection, owner))) return false;
    return true;
}

// Gas for the transaction as it stands, told how many outputs it will have.
int Gas(const CTransaction& tx, uint64_t outputs, uint64_t& gas)
{
    // Starting from 0 matters: for an unknown type text GenerateGas only multiplies the given
    // value, which then stays 0 and is refused below. The builders must therefore set the type
    // before they ask for gas.
    gas = 0;
    if (GenerateGas(tx, outputs, gas) != 0 || gas == 0)
    {
        ERRORLOG(" gas = 0 !");
        return -1;
    }
    return 0;
}

// The build time and how the new transaction will be packaged.
void StartIdentity(const std::vector<std::string>& from, uint64_t height, uint64_t& now,
                   TxHelper::vrfAgentType& type)
{
    // The same reading is used for the age test and later as the transaction's time, unless a
    // repeated packager choice replaces it.
    now = ca_clock::Now();
    TxHelper::GetTxStartIdentity(from, height, now, type);
    DEBUGLOG("GetTxStartIdentity current_time = {} type = {}", now, static_cast<int>(type));
}

// total >= amount + gas, where the sum cannot wrap.
bool Covers(uint64_t total, uint64_t amount, uint64_t gas)
{
    // This has to succeed before a builder computes the change, because the unsigned subtraction
    // would wrap otherwise. With a total of 100 and an amount of 90, a gas of 10 passes and leaves
    // no change, while a gas of 11 fails.
    uint64_t cost = 0;
    const bool wrapped = __builtin_add_overflow(amount, gas, &cost);
    if (wrapped || total < cost)
    {
        ERRORLOG("The total cost = {} is less than the cost = {}", total, wrapped ? UINT64_MAX : cost);
        return false;
    }
    return true;
}

void AddOutput(CTransaction& tx, const std::string& addr, uint64_t value)
{
    CTxOutput* out = tx.mutable_utxo()->add_vout();
    out->set_addr(addr);
    out->set_value(static_cast<int64_t>(value));
}

// Call this after the last output has been added: each signature covers the whole utxo part except
// the signatures themselves.
bool AddOwnerSigns(CTransaction& tx, const std::vector<std::string>& owners)
{
    for (const std::string& owner : owners)
        if (TxHelper::AddMutilSign(owner, tx) != 0) return false;
    return true;
}

// Time, version, consensus, kind, identity (this node, or a packager chosen
// by VRF over vrfHashes and the time) and hash. With retryOnSelf the choice
// is made again with a fresh time, six times in all, while it picks this
// node or a node missing from the peer table; else every failure of the
// choice is returned as it is.
int Finish(CTransaction& tx, global::ca::TxType txType, uint64_t now, TxHelper::vrfAgentType type, Vrf& vrf,
           const std::string& vrfHashes, bool retryOnSelf)
{
    tx.set_time(now);
    tx.set_version(0);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(static_cast<uint32_t>(txType));

    if (type == TxHelper::vrfAgentType_vrf)
    {
        constexpr int kAttempts = 6;
        std::string packager;
        bool chosen = false;
        for (int attempt = 0; attempt < kAttempts && !chosen; ++attempt)
        {
            // The time is part of the text the choice is made over, so a repeat needs a new
            // reading to give the choice a different input.
            uint64_t attemptTime = attempt == 0 ? now : ca_clock::Now();
            packager.clear();
            Vrf choice;
            const int ret = GetBlockPackager(packager, vrfHashes + std::to_string(attemptTime), choice);
            if (ret == 0)
            {
                // The stored time must be the one the packager was chosen with, otherwise the
                // choice could not be reproduced from the transaction. Changing it here leaves the
                // earlier signatures valid, since they cover only the utxo part.
                tx.set_time(attemptTime);
                tx.set_identity(packager);
                vrf = std::move(choice);
                chosen = true;
            }
            else if ((ret != -6 && ret != -7) || !retryOnSelf)
            {
                return ret;
            }
        }
        if (!chosen)
        {
            // Reached only with retryOnSelf, after six refused choices; without it the first
            // failure has already returned.
            ERRORLOG("Packager = {} cannot be the transaction initiator", packager);
            return -11;
        }
    }
    else
    {
        tx.set_identity(MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr());
    }

    DEBUGLOG("GetTxStartIdentity tx time = {}, package = {}", tx.time(), tx.identity());
    // The hash comes last because time and identity are settled only at this point.
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    INFOLOG("Transaction {} of type {} started, packaged by {}", tx.hash(), tx.txtype(), tx.identity());
    return 0;
}

// Joins the hashes in the selection's own order, which need not be the order of the inputs, as
// those are grouped by owner.
std::string SelectionHashes(const TxHelper::UtxoSelection& selection)
{
    std::string text;
    for (const auto& utxo : selection) text += utxo.hash;
    return text;
}

}  // namespace

// ---- UTXO selection and sender checks ----

int TxHelper::Check(const std::vector<std::string>& fromAddr, uint64_t height)
{
    if (fromAddr.empty())
    {
        ERRORLOG("Fromaddr is empty!");
        return -1;
    }
    // Works on a sorted copy, so the caller's order survives. That order matters to a transfer,
    // which pays the change to the last sender.
    std::vector<std::string> distinct = fromAddr;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() != fromAddr.size())
    {
        ERRORLOG("Fromaddr have duplicate elements!");
        return -2;
    }
    DBReader db;
    for (const std::string& addr : fromAddr)
    {
        if (!CheckBase58Addr(addr, kBase58Ver_All))
        {
            ERRORLOG("Fromaddr is a non base58 address!");
            return -3;
        }
        std::vector<std::string> hashes;
        if (db.GetUtxoHashsByAddress(addr, hashes) != DB_SUCCESS)
        {
            ERRORLOG(RED "GetUtxoHashsByAddress failed!" RESET);
            return -4;
        }
    }
    // The builders count on this refusal: GetTxStartIdentity later uses height - 1, which would
    // wrap for 0.
    if (height == 0)
    {
        ERRORLOG("height is zero!");
        return -6;
    }
    return 0;
}

// Takes the most valuable outputs first, up to needUtxoAmount pieces; the limit is a count, not a
// sum of coins. Values 3, 9 and 5 with a limit of 2 select 9 and 5 for a total of 14. It does not
// stop once a payment is covered, so the excess returns as change. The selection must be empty on
// entry, because total restarts at 0 while entries already present count towards the limit.
int TxHelper::FindUtxo(const std::vector<std::string>& fromAddr, uint64_t needUtxoAmount, uint64_t& total,
                       UtxoSelection& setOutUtxos)
{
    DBReader db;
    std::vector<Utxo> all;
    for (const std::string& addr : fromAddr)
    {
        if (!ReadOutputs(db, addr, all))
        {
            ERRORLOG("GetUtxoHashsByAddress failed!");
            return -1;
        }
    }
    // The stable sort keeps equal values in sender order and then hash order, so the same outputs
    // lead to the same choice.
    std::stable_sort(all.begin(), all.end(), [](const Utxo& a, const Utxo& b) { return a.value > b.value; });
    total = 0;
    for (const Utxo& utxo : all)
    {
        if (setOutUtxos.size() >= needUtxoAmount) break;
        total += utxo.value;
        setOutUtxos.insert(utxo);
    }
    return 0;
}

// An empty address returns before the list is cleared, so the caller's old entries stay; on a
// failed read the list has already been emptied. Outputs with an unreadable value are missing from
// the result although it reports 0.
int TxHelper::GetUtxos(const std::string& address, std::vector<Utxo>& utxos)
{
    if (address.empty()) return -1;
    utxos.clear();
    DBReader db;
    if (!ReadOutputs(db, address, utxos))
    {
        ERRORLOG("GetUtxoHashsByAddress failed!");
        return -1;
    }
    return 0;
}

// Derives the addresses from the public keys in the input signatures, not from the owner field.
// Each address appears once, in order of first use, so an unstake signed twice by one account
// yields a single entry.
std::vector<std::string> TxHelper::GetTxOwner(const CTransaction& tx)
{
    std::vector<std::string> owners;
    for (const CTxInput& vin : tx.utxo().vin())
    {
        std::string addr = GetBase58Addr(vin.vinsign().pub(), kBase58Ver_Normal);
        if (std::find(owners.begin(), owners.end(), addr) == owners.end()) owners.push_back(std::move(addr));
    }
    return owners;
}

// ---- Builders ----

std::string TxHelper::TxInfoData(const nlohmann::json& txInfo)
{
    nlohmann::json data;
    data["TxInfo"] = txInfo;
    // Writes compact JSON of the form {"TxInfo":{...}}. The replace handler substitutes bytes that
    // are not valid UTF-8, where the default handler would throw.
    return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int TxHelper::CreateTxTransaction(const std::vector<std::string>& fromAddr,
                                  const std::map<std::string, int64_t>& toAddr, uint64_t height, CTransaction& outTx,
                                  vrfAgentType& type, Vrf& information)
{
    // Counted before any check, so refused attempts are included in the figure.
    MagicSingleton<ZAVbenchmark>::GetInstance()->IncreaseTransactionInitiateAmount();

    if (int ret = CheckSenders(fromAddr, height); ret != 0) return ret;

    if (toAddr.empty())
    {
        ERRORLOG("to addr is empty");
        return -1;
    }
    uint64_t amount = 0;
    for (const auto& [addr, value] : toAddr)
    {
        if (!CheckBase58Addr(addr, kBase58Ver_All))
        {
            ERRORLOG(RED "To address is not base58 address!" RESET);
            return -2;
        }
        if (std::find(fromAddr.begin(), fromAddr.end(), addr) != fromAddr.end())
        {
            ERRORLOG(RED "From address and to address is equal!" RESET);
            return -3;
        }
        if (value <= 0)
        {
            ERRORLOG(RED "Value is zero!" RESET);
            return -4;
        }
        // Amounts that together pass the coin's range can never be paid.
        if (__builtin_add_overflow(amount, static_cast<uint64_t>(value), &amount)) amount = UINT64_MAX;
    }

    uint64_t total = 0;
    UtxoSelection selection;
    if (int ret = SelectOutputs(fromAddr, kMaxVinSize, 200, -5, total, selection); ret != 0) return ret;

    // Earlier failures leave the caller's message untouched. Failures from here on can leave it
    // partly built, so it is only usable when the result is 0.
    outTx.Clear();
    const std::vector<std::string> owners = OwnersOf(selection);

    // Refuse outputs another transfer built here is spending right now.
    std::vector<std::string> spends;
    for (const std::string& addr : fromAddr)
    {
        std::set<std::string> hashes;
        for (const auto& utxo : selection)
            if (utxo.addr == addr) hashes.insert(utxo.hash);
        // An address A spending h1 and h2 gives "A_h1_h2", and a sender with nothing selected
        // gives just "A_". The set puts the hashes in order, so the same spends always produce the
        // same text.
        std::string entry = addr + "_";
        for (auto it = hashes.begin(); it != hashes.end(); ++it) entry += (it == hashes.begin() ? "" : "_") + *it;
        spends.push_back(std::move(entry));
    }
    if (MagicSingleton<DoubleSpendCache>::GetInstance()->AddFromAddr(spends) != 0)
    {
        std::cout << "utxo is using!" << std::endl;
        return -12;
    }

    if (!AddSelectionInputs(outTx, owners, selection))
    {
        ERRORLOG("sign fail");
        return -7;
    }
    outTx.set_type(global::ca::kTransactionType);

    uint64_t gas = 0;
    // The two extra outputs are the change and the burnt gas, which do not exist yet. One owner,
    // two spent outputs and one recipient come to 34 + 128 + 102 = 264, hence 26400, plus 100 for
    // each byte of the counted texts.
    if (Gas(outTx, toAddr.size() + 2, gas) != 0) return -8;

    uint64_t now = 0;
    StartIdentity(fromAddr, height, now, type);

    // An amount capped at UINT64_MAX ends here with -9, since adding any gas to it overflows.
    if (!Covers(total, amount, gas)) return -9;

    for (const auto& [addr, value] : toAddr) AddOutput(outTx, addr, static_cast<uint64_t>(value));
    // The outputs add up to exactly what is spent: with a total of 100000, an amount of 60000 and
    // a gas of 26400, the change is 13600. The change output is written even when it is 0.
    AddOutput(outTx, fromAddr.back(), total - amount - gas);
    AddOutput(outTx, global::ca::kVirtualBurnGasAddr, gas);

    if (!AddOwnerSigns(outTx, owners))
    {
        ERRORLOG("addd mutil sign fail");
        return -10;
    }
    return Finish(outTx, global::ca::kTxTypeTx, now, type, information, SelectionHashes(selection), true);
}

// Locks coins of a single ordinary address by paying them to the virtual stake address. Inputs,
// gas and signatures follow the same steps as a transfer, but a packager choice that falls on this
// node is returned as a failure instead of being repeated.
int TxHelper::CreateStakeTransaction(const std::string& fromAddr, uint64_t stakeAmount, uint64_t height,
                                     emPledgeType pledgeType, CTransaction& outTx, vrfAgentType& type,
                                     Vrf& information)
{
    const std::vector<std::string> from{fromAddr};
    if (int ret = CheckSenders(from, height); ret != 0) return ret;

    if (!CheckBase58Addr(fromAddr, kBase58Ver_Normal))
    {
        ERRORLOG(RED "From address invlaid!" RESET);
        return -1;
    }
    if (stakeAmount == 0)
    {
        ERRORLOG(RED "Stake amount is zero !" RESET);
        return -2;
    }
    // The smallest accepted stake is 100000000000 units; one unit less returns -3.
    if (stakeAmount <= 99999999999ULL)
    {
        std::cout << "The pledge amount must be greater than 1000 !" << std::endl;
        return -3;
    }
    if (pledgeType != kPledgeType_Node)
    {
        ERRORLOG(RED "Unknown stake type!" RESET);
        return -4;
    }
    {
        DBReader db;
        std::vector<std::string> stakes;
        // Only a clear "not found" lets the stake go on. An existing stake and a failed read both
        // end in -5.
        if (db.GetStakeAddressUtxo(fromAddr, stakes) != DB_NOT_FOUND)
        {
            std::cout << "There has been a pledge transaction before !" << std::endl;
            return -5;
        }
    }

    uint64_t total = 0;
    UtxoSelection selection;
    if (int ret = SelectOutputs(from, kMaxVinSize, 200, -6, total, selection); ret != 0) return ret;

    outTx.Clear();
    const std::vector<std::string> owners = OwnersOf(selection);
    if (!AddSelectionInputs(outTx, owners, selection)) return -8;

    nlohmann::json txInfo;
    txInfo["StakeType"] = global::ca::kStakeTypeNet;
    txInfo["StakeAmount"] = stakeAmount;
    // The data must be in place before gas is computed, because its byte length is part of the
    // charge.
    outTx.set_data(TxInfoData(txInfo));
    outTx.set_type(global::ca::kTransactionType);

    uint64_t gas = 0;
    if (Gas(outTx, 3, gas) != 0) return -9;

    uint64_t now = 0;
    StartIdentity(from, height, now, type);

    if (!Covers(total, stakeAmount, gas)) return -10;

    AddOutput(outTx, global::ca::kVirtualStakeAddr, stakeAmount);
    AddOutput(outTx, fromAddr, total - stakeAmount - gas);
    AddOutput(outTx, global::ca::kVirtualBurnGasAddr, gas);

    if (!AddOwnerSigns(outTx, owners)) return -11;
    return Finish(outTx, global::ca::kTxTypeStake, now, type, information, SelectionHashes(selection), false);
}

// Releases one earlier stake. The stake's output is spent by an input of its own, and ordinary
// outputs of the same address pay the gas.
int TxHelper::CreatUnstakeTransaction(const std::string& fromAddr, const std::string& utxoHash, uint64_t height,
                                      CTransaction& outTx, vrfAgentType& type, Vrf& information)
{
    const std::vector<std::string> from{fromAddr};
    if (int ret = CheckSenders(from, height); ret != 0) return ret;

    if (CheckBase58Addr(fromAddr, kBase58Ver_MultiSign))
    {
        ERRORLOG(RED "FromAddr is not normal base58 addr." RESET);
        return -1;
    }
    uint64_t stakedAmount = 0;
    if (int ret = IsQualifiedToUnstake(fromAddr, utxoHash, stakedAmount); ret != 0)
    {
        ERRORLOG(RED "FromAddr is not qualified to unstake! The error code is {}." RESET, ret);
        // Qualification failures take the -200 range, which is why the selection below is shifted
        // by 300 instead of 200.
        return ret - 200;
    }

    // One input is the stake's own, so the selection leaves room for it.
    uint64_t total = 0;
    UtxoSelection selection;
    if (int ret = SelectOutputs(from, kMaxVinSize - 1, 300, -2, total, selection); ret != 0) return ret;

    outTx.Clear();
    // The stake's input comes first, with sequence 0, and the gas inputs follow as sequence 1.
    // Each call also records the owner, so the address is listed twice and gas counts it twice,
    // though it signs as owner only once below.
    if (!AddSignedInput(outTx, fromAddr, {{utxoHash, 1}})) return -4;
    if (!AddSignedInput(outTx, fromAddr, PrevOutsOf(selection, fromAddr))) return -5;

    nlohmann::json txInfo;
    txInfo["UnstakeUtxo"] = utxoHash;
    outTx.set_data(TxInfoData(txInfo));
    outTx.set_version(0);
    outTx.set_type(global::ca::kTransactionType);

    uint64_t gas = 0;
    if (Gas(outTx, 3, gas) != 0) return -6;

    uint64_t now = 0;
    StartIdentity(from, height, now, type);

    // The amount is 0 because the stake goes back in full and cannot help to pay the gas; the
    // selected outputs have to cover it alone.
    if (!Covers(total, 0, gas)) return -7;

    AddOutput(outTx, fromAddr, stakedAmount);
    AddOutput(outTx, fromAddr, total - gas);
    AddOutput(outTx, global::ca::kVirtualBurnGasAddr, gas);

    if (!AddOwnerSigns(outTx, {fromAddr})) return -8;
    return Finish(outTx, global::ca::kTxTypeUnstake, now, type, information, utxoHash + SelectionHashes(selection),
                  false);
}

// ---- Signatures ----

int TxHelper::Sign(const std::string& addr, const std::string& message, std::string& signature, std::string& pub)
{
    // The result tells an empty argument (-1), an account this node does not hold (-2) and a
    // failed signing (-3) apart. The public key is filled only on success.
    if (addr.empty() || message.empty()) return -1;
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->FindAccount(addr, account) != 0)
    {
        ERRORLOG("account {} doesn't exist", addr);
        return -2;
    }
    if (!account.Sign(message, signature)) return -3;
    pub = account.GetPubStr();
    return 0;
}

int TxHelper::AddMutilSign(const std::string& addr, CTransaction& tx)
{
    if (!CheckBase58Addr(addr, kBase58Ver_All)) return -1;
    // Signs a copy without the signatures gathered so far, so each owner signs the same bytes and
    // the order of signing does not change them.
    CTxUtxo utxo = tx.utxo();
    utxo.clear_multisign();
    std::string signature, pub;
    if (Sign(addr, getsha256hash(utxo.SerializeAsString()), signature, pub) != 0) return -2;
    CSign* sign = tx.mutable_utxo()->add_multisign();
    sign->set_sign(signature);
    sign->set_pub(pub);
    return 0;
}

int TxHelper::AddVerifySign(const std::string& addr, CTransaction& tx)
{
    if (!CheckBase58Addr(addr, kBase58Ver_All))
    {
        ERRORLOG("illegal address {}", addr);
        return -1;
    }
    // The hash and earlier verify signatures are left out, so several signers cover the same
    // bytes. Time, identity and owner signatures are included, so they must be final before this
    // is called.
    CTransaction copy = tx;
    copy.clear_hash();
    copy.clear_verifysign();
    const std::string serialized = copy.SerializeAsString();
    if (serialized.empty())
    {
        ERRORLOG("fail to serialize trasaction");
        return -2;
    }
    std::string signature, pub;
    if (Sign(addr, getsha256hash(serialized), signature, pub) != 0)
    {
        ERRORLOG("fail to sign message");
        return -3;
    }
    DEBUGLOG("-------------------add verify sign addr = {} --------------------------", addr);
    CSign* sign = tx.add_verifysign();
    sign->set_sign(signature);
    sign->set_pub(pub);
    return 0;
}

// ---- Packager identity ----

bool TxHelper::IsNeedAgent(const std::vector<std::string>& fromAddr)
{
    // A transaction needs another node as agent when this node's default account is not among the
    // senders.
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    return std::find(fromAddr.begin(), fromAddr.end(), self) == fromAddr.end();
}

// Judges a finished transaction by its identity: if the packager is one of the owners, no agent
// was involved.
bool TxHelper::IsNeedAgent(const CTransaction& tx)
{
    const auto& owners = tx.utxo().owner();
    return std::find(owners.begin(), owners.end(), tx.identity()) == owners.end();
}

// True when the transaction's time lies more than timeout seconds from the newest block at that
// height, in either direction. False also covers a zero time, unreadable blocks and a height
// without blocks, so callers cannot tell "recent" from "unknown".
bool TxHelper::checkTxTimeOut(const uint64_t& txTime, const uint64_t& timeout, const uint64_t& height)
{
    if (txTime == 0)
    {
        ERRORLOG("tx time = {} ", txTime);
        return false;
    }
    DBReader db;
    std::vector<std::string> hashes;
    const DBStatus status = db.GetBlockHashesByBlockHeight(height, height, hashes);
    if (status == DB_NOT_FOUND)
    {
        ERRORLOG("can't GetBlockHashesByBlockHeight, DBStatus::DB_NOT_FOUND");
        return false;
    }
    if (status != DB_SUCCESS)
    {
        ERRORLOG("can't GetBlockHashesByBlockHeight, fail!!!");
        return false;
    }
    if (hashes.empty()) return false;

    std::vector<CBlock> blocks;
    for (const std::string& hash : hashes)
    {
        std::string raw;
        if (db.GetBlockByBlockHash(hash, raw) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockByBlockHash error block hash = {} ", hash);
            return false;
        }
        CBlock block;
        if (!block.ParseFromString(raw))
        {
            ERRORLOG("block parse from string fail = {} ", raw);
            return false;
        }
        blocks.push_back(std::move(block));
    }
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const CBlock& a, const CBlock& b) { return a.time() < b.time(); });
    // After the ascending sort the last block has the latest time, whatever order the database
    // returned the hashes in.
    const CBlock& newest = blocks.back();
    if (newest.time() == 0)
    {
        ERRORLOG("block time = {}  ", newest.time());
        return false;
    }
    const uint64_t distance = txTime > newest.time() ? txTime - newest.time() : newest.time() - txTime;
    // Times are in microseconds, so 30 seconds become 30000000. A distance of exactly that still
    // counts as in time; 30000001 does not.
    if (timeout * 1000000ULL < distance)
    {
        DEBUGLOG("vrf Issuing transaction More than 30 seconds time = {}, tx time= {}, top = {} ", distance, txTime,
                 height);
        return true;
    }
    return false;
}

// An owner who packages the transaction settles the answer before the clock is looked at.
// Otherwise a stale reference height gives the local type and a recent one the VRF type.
TxHelper::vrfAgentType TxHelper::GetVrfAgentType(const CTransaction& tx, uint64_t& height)
{
    if (!IsNeedAgent(tx)) return vrfAgentType_defalut;
    if (checkTxTimeOut(tx.time(), 30, height)) return vrfAgentType_local;
    return vrfAgentType_vrf;
}

void TxHelper::GetTxStartIdentity(const std::vector<std::string>& fromAddr, const uint64_t& height,
                                  const uint64_t& currentTime, vrfAgentType& type)
{
    // For a height of 100 the blocks at 99 are consulted. If they are too old, Finish makes this
    // node the packager; if they are recent or cannot be read, a packager is chosen by VRF.
    type = checkTxTimeOut(currentTime, 30, height - 1) ? vrfAgentType_defalut : vrfAgentType_vrf;
}

// The default type results only when every sender is qualified. The first unqualified sender ends
// the search: the type is local if some account of this node qualifies, and unknown otherwise. An
// empty sender list leaves type unchanged.
void TxHelper::GetInitiatorType(const std::vector<std::string>& fromAddr, vrfAgentType& type)
{
    const auto qualified = [](const std::string& addr) {
        return VerifyBonusAddr(addr) == 0 &&
               ca_algorithm::GetPledgeTimeByAddr(addr, global::ca::kStakeTypeNode) > 0;
    };
    for (const std::string& addr : fromAddr)
    {
        if (qualified(addr))
        {
            type = vrfAgentType_defalut;
            continue;
        }
        std::vector<std::string> accounts;
        MagicSingleton<AccountManager>::GetInstance()->GetAccountList(accounts);
        for (const std::string& account : accounts)
        {
            if (VerifyBonusAddr(account) != 0)
            {
                DEBUGLOG("base58addr = {} , No investment", account);
                continue;
            }
            if (ca_algorithm::GetPledgeTimeByAddr(account, global::ca::kStakeTypeNode) > 0)
            {
                type = vrfAgentType_local;
                return;
            }
            DEBUGLOG("No pledge or insufficient pledge amount base58addr = {} ", account);
        }
        type = vrfAgentType_unknow;
        return;
    }
}
