/*
 * Assembles UTXO transactions of several kinds and ends them in one of two ways: signed with this
 * node's accounts for the console, or unsigned as JSON for a wallet. A Build function runs the
 * steps in a fixed order: check the senders and the request, select outputs, add inputs and data,
 * price the gas, fix the build time and packaging type, check the cost, add the outputs. It leaves
 * its result in the transaction and a Draft, and a Report decides whether a refusal is logged for
 * the console or answered as text. Signing builds then pass through SignOwners and Finish, wallet
 * builds through FinishUnsigned. The order matters because the UTXO signatures cover finished
 * inputs and outputs, and the owners sign the whole transaction only once its packager is known.
 * The rest supplies the signatures, the packaging type and the submission of transactions that
 * wallets have signed.
 */
#include "ca/txbuild/tx_helper.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <memory>
#include <random>
#include <utility>

#include <google/protobuf/util/json_util.h>

#include "ca/txbuild/double_spend_cache.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/amount.h"
#include "ca/rules/clock.h"
#include "ca/rules/qualification.h"
#include "ca/rules/tx_shape.h"
#include "ca/txbuild/packager.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/text/base64.h"
#include "utils/accounts/hash.h"
#include "utils/text/string_util.h"
#include "utils/diagnostics/zav_benchmark.h"

// The colour codes are macros, not constants, so that they join the neighbouring string literals
// at compile time.
#define RED "\033[31m"
#define RESET "\033[0m"

namespace {

// ---- The steps every builder shares ----

// The file name and line of a check, which some wallet answers start with.
#define SOURCE_POSITION() (std::string(__FILE_NAME__) + ":" + std::to_string(__LINE__))

// How one build reports. A signing build for the console returns the code
// of a refusal and logs its reason; an unsigned build for a wallet answers a
// text instead (for some kinds preceded by the source position of the
// check) and writes its gas and build time into the wallet's answer.
class Report {
public:
    // Leaves ack_ null, and that null pointer is the whole distinction between the families:
    // Signs() tests nothing else.
    Report() = default;
    explicit Report(UnsignedTxAck& ack, bool positioned = false) : ack_(&ack), positioned_(positioned) {}

    bool Signs() const { return ack_ == nullptr; }
    // Dereferences ack_ without a test, so it may be called only on a Report made with an answer;
    // FinishUnsigned, which wallet builds alone reach, is its caller here.
    UnsignedTxAck& Ack() const { return *ack_; }
    const std::string& Answer() const { return answer_; }

    // A refusal by the check at line: code, with consoleLog logged for the
    // console and walletLog for a wallet, which is answered answer.
    int Refuse(int code, int line, const std::string& answer, const std::string& consoleLog = "",
               const std::string& walletLog = "")
    {
        // An empty text logs nothing, so a check that passes only code and answer stays silent for
        // both families.
        const std::string& log = Signs() ? consoleLog : walletLog;
        if (!log.empty()) ERRORLOG("{}", log);
        // Position and answer are joined without a separator, so a text that needs a gap has to
        // bring its own leading blank. The answer is stored for the console too, where nobody
        // reads it.
        answer_ = positioned_ ? std::string(__FILE_NAME__) + ":" + std::to_string(line) + answer : answer;
        return code;
    }
    // The selected outputs do not cover the cost: code, "-72013" for a
    // wallet, never positioned. The console always logs it.
    int RefuseCost(int code, uint64_t total, uint64_t cost, bool walletLogs)
    {
        // cost may be UINT64_MAX here, which is how Cost reports a sum that wrapped.
        if (Signs() || walletLogs) ERRORLOG("The total cost = {} is less than the cost = {}", total, cost);
        answer_ = "-72013";
        return code;
    }
    // The gas and the build time are known before the cost is checked.
    void Costs(uint64_t gas, uint64_t now)
    {
        // Since the builders call this before comparing total with cost, a wallet refused with
        // "-72013" still finds the gas and the build time in its answer.
        if (Signs()) return;
        ack_->gas = std::to_string(gas);
        ack_->time = std::to_string(now);
    }

private:
    UnsignedTxAck* ack_ = nullptr;
    bool positioned_ = false;
    std::string answer_;
};
// A macro, because __LINE__ has to expand at the check that refuses; inside a function it would
// give the same line for every refusal.
#define REFUSE(report, code, ...) (report).Refuse((code), __LINE__, __VA_ARGS__)

// A transaction built up to its owner signatures, and what finishing it
// needs.
struct Draft {
    // The signing builders copy this to their caller even after a refusal, so a build refused
    // before StartIdentity reports the VRF type.
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_vrf;
    uint64_t now = 0;       // the build time
    std::string vrfHashes;  // the spent outputs the packager choice is made over
};

// Sender checks; the check's code shifted by -100.
int CheckSenders(Report& r, const std::vector<std::string>& from, uint64_t height)
{
    // The shift keeps these codes apart from the builder's own small ones. A repeated sender makes
    // Check return -2: the builder returns -102, a wallet reads "-2 Check parameters failed! The
    // error code is -102", and the console log shows the plain -2.
    const int ret = TxHelper::Check(from, height);
    if (ret == 0) return 0;
    return REFUSE(r, ret - 100, "-2 Check parameters failed! The error code is " + std::to_string(ret - 100),
                  RED "Check parameters failed! The error code is " + std::to_string(ret) + "." RESET);
}

// Selection of at most maxCount outputs; a failure c gives c - failOffset
// (answered failAnswer and that code), nothing selected emptyCode
// (answered emptyAnswer).
int SelectOutputs(Report& r, const std::vector<std::string>& from, uint64_t maxCount, int failOffset,
                  const std::string& failAnswer, int emptyCode, const std::string& emptyAnswer, uint64_t& total,
                  TxHelper::UtxoSelection& selection, bool walletLogsEmpty = false)
{
    // total receives the sum the callers later compare with the cost. With failOffset 200, a
    // failure of -1 comes back as -201, and the same shifted number ends the wallet's answer.
    const int ret = TxHelper::FindUtxo(from, maxCount, total, selection);
    if (ret != 0)
    {
        return REFUSE(r, ret - failOffset, failAnswer + std::to_string(ret - failOffset),
                      RED "FindUtxo failed! The error code is " + std::to_string(ret) + "." RESET);
    }
    if (selection.empty())
    {
        // The console logs an empty selection every time, a wallet build only when its builder
        // asks for it through walletLogsEmpty.
        const std::string log = RED "Utxo is empty!" RESET;
        return REFUSE(r, emptyCode, emptyAnswer, log, walletLogsEmpty ? log : "");
    }
    return 0;
}

// The distinct owners of the selection in ascending byte order.
std::vector<std::string> OwnersOf(const TxHelper::UtxoSelection& selection)
{
    // The set removes repeats and sorts in one step. The resulting order becomes the order of the
    // inputs, and through the owner list that of the UTXO signatures.
    std::set<std::string> owners;
    for (const auto& utxo : selection) owners.insert(utxo.addr);
    return {owners.begin(), owners.end()};
}

// Appends the owner and one input spending prevOuts (hash, n) with the next
// sequence number; with sign, then signs the complete input. 0, or the code
// of TxHelper::Sign when it cannot be signed.
int AddInput(CTransaction& tx, const std::string& owner, const std::vector<std::pair<std::string, uint32_t>>& prevOuts,
             bool sign)
{
    CTxUtxo* utxo = tx.mutable_utxo();
    // One owner is added per input, so owner i belongs to input i. Unstaking and disinvesting call
    // this twice for the same address and list it twice; SignOwners allows for that.
    utxo->add_owner(owner);
    // Read before add_vin, so the first input gets 0 and the second 1; read afterwards, the
    // numbering would start at 1.
    const uint32_t sequence = static_cast<uint32_t>(utxo->vin_size());
    CTxInput* vin = utxo->add_vin();
    for (const auto& [hash, n] : prevOuts)
    {
        CTxPrevOutput* prev = vin->add_prevout();
        prev->set_hash(hash);
        prev->set_n(n);
    }
    vin->set_sequence(sequence);
    if (!sign) return 0;
    // The signature covers the serialised input with its prevouts and sequence while vinsign is
    // still unset. Everything else must therefore be in place first, and a later change to the
    // input would make the signature wrong.
    std::string signature, pub;
    if (int ret = TxHelper::Sign(owner, getsha256hash(vin->SerializeAsString()), signature, pub); ret != 0)
        return ret;
    vin->mutable_vinsign()->set_sign(signature);
    vin->mutable_vinsign()->set_pub(pub);
    return 0;
}

std::vector<std::pair<std::string, uint32_t>> PrevOutsOf(const TxHelper::UtxoSelection& selection,
                                                          const std::string& owner)
{
    // Keeps the order of the selection, so an owner's prevouts appear in the order FindUtxo
    // delivered them.
    std::vector<std::pair<std::string, uint32_t>> prevOuts;
    for (const auto& utxo : selection)
        if (utxo.addr == owner) prevOuts.emplace_back(utxo.hash, utxo.n);
    return prevOuts;
}

// One input per owner of the selection, in owner order, signed or not;
// false when one cannot be signed.
bool AddSelectionInputs(CTransaction& tx, const TxHelper::UtxoSelection& selection, bool sign)
{
    // Stops at the first owner that cannot be signed and leaves the inputs added so far in tx, so
    // a caller must give up the build on false. Without signing, AddInput returns 0 and the result
    // is true.
    for (const std::string& owner : OwnersOf(selection))
        if (AddInput(tx, owner, PrevOutsOf(selection, owner), sign) != 0) return false;
    return true;
}

// Gas for the transaction as it stands, told how many outputs it will have;
// 0 when it cannot be had (GenerateGas logs that).
uint64_t GasFor(const CTransaction& tx, uint64_t outputs)
{
    // The outputs are passed as a number because the builders price the gas before adding them:
    // the change depends on the gas, so the change output cannot exist yet. Inputs, data and type
    // have to be set before the call.
    uint64_t gas = 0;
    if (GenerateGas(tx, outputs, gas) != 0) return 0;
    return gas;
}

// The build time and how the new transaction will be packaged.
void StartIdentity(const std::vector<std::string>& from, uint64_t height, Draft& d, bool logged = true)
{
    // One reading of the clock serves both the packaging decision and, through Stamp, the
    // transaction's time. height is the one the transaction is built for; the chain's age is
    // measured at the height below it.
    d.now = ca_clock::Now();
    TxHelper::GetTxStartIdentity(from, height, d.now, d.type);
    if (logged) DEBUGLOG("GetTxStartIdentity current_time = {} type = {}", d.now, static_cast<int>(d.type));
}

// amount + gas; UINT64_MAX where the sum wraps, which no selection covers.
uint64_t Cost(uint64_t amount, uint64_t gas)
{
    // Without the overflow test, an amount of 10 with a gas of UINT64_MAX would wrap to a cost of
    // 9 and pass the comparison with total. Once that comparison passes, total - amount - gas
    // cannot go below zero.
    uint64_t cost = 0;
    return __builtin_add_overflow(amount, gas, &cost) ? UINT64_MAX : cost;
}

void AddOutput(CTransaction& tx, const std::string& addr, uint64_t value)
{
    // A value of zero still makes an output, so the number of outputs stays the one the gas was
    // priced for, even when the change is nothing.
    CTxOutput* out = tx.mutable_utxo()->add_vout();
    out->set_addr(addr);
    out->set_value(static_cast<int64_t>(value));
}

// Every distinct owner signs the UTXO part, in owner order.
bool SignOwners(CTransaction& tx)
{
    // Repeats are dropped by searching, which keeps the order of first appearance; an unstaking
    // sender listed for two inputs signs once. Call this after the outputs are added, because each
    // signature covers the whole UTXO part.
    std::vector<std::string> owners;
    for (const std::string& owner : tx.utxo().owner())
        if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
    for (const std::string& owner : owners)
        if (TxHelper::AddMutilSign(owner, tx) != 0) return false;
    return true;
}

// Time, version, consensus and kind.
void Stamp(CTransaction& tx, global::ca::TxType txType, uint64_t now)
{
    // These fields lie outside the UTXO part, so stamping them after SignOwners leaves the owners'
    // UTXO signatures valid. ChoosePackager may still replace the time.
    tx.set_time(now);
    tx.set_version(0);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(static_cast<uint32_t>(txType));
}

// The packager chosen by VRF over vrfHashes and the build time becomes the
// identity, and the time the one the choice was made at. With retryOnSelf
// the choice is made again with a fresh time, six times in all, while it
// picks this node or a node missing from the peer table (-11 after the
// sixth); else every failure of the choice is returned as it is.
int ChoosePackager(CTransaction& tx, uint64_t now, Vrf& vrf, const std::string& vrfHashes, bool retryOnSelf)
{
    // The time is part of the text the choice is made over, so a new attempt needs a new time to
    // be able to give another packager. The first attempt uses the build time itself.
    constexpr int kAttempts = 6;
    std::string packager;
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        uint64_t attemptTime = attempt == 0 ? now : ca_clock::Now();
        packager.clear();
        // A local result, so that the caller's vrf is written only when an attempt succeeds.
        Vrf choice;
        const int ret = GetBlockPackager(packager, vrfHashes + std::to_string(attemptTime), choice);
        if (ret == 0)
        {
            // The time stored has to be the one that went into the VRF text just above; after a
            // retry that is no longer the build time.
            tx.set_time(attemptTime);
            tx.set_identity(packager);
            vrf = std::move(choice);
            return 0;
        }
        // With retryOnSelf only -6 and -7 lead to another attempt, and any other code ends the
        // loop at once. Without it the first failure is returned, whichever it is.
        if ((ret != -6 && ret != -7) || !retryOnSelf) return ret;
    }
    ERRORLOG("Packager = {} cannot be the transaction initiator", packager);
    return -11;
}

// The signing family's end: stamp, identity (this node, or a packager
// chosen by VRF), the owners' signatures of the whole transaction (signFailed
// when one cannot be made) and hash; the owners have signed the UTXO part.
int Finish(CTransaction& tx, global::ca::TxType txType, const Draft& d, Vrf& vrf, bool retryOnSelf, int signFailed)
{
    // The stamp goes first because ChoosePackager may overwrite the time. Packager,
    // whole-transaction signatures and hash then follow in that order, each step working on what
    // the earlier ones wrote.
    Stamp(tx, txType, d.now);
    if (d.type == TxHelper::vrfAgentType_vrf)
    {
        if (int ret = ChoosePackager(tx, d.now, vrf, d.vrfHashes, retryOnSelf); ret != 0) return ret;
    }
    else
    {
        // On an idle chain this node packages the transaction itself; vrf is not written on this
        // path.
        tx.set_identity(MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr());
    }

    DEBUGLOG("GetTxStartIdentity tx time = {}, package = {}", tx.time(), tx.identity());
    // The owners sign the whole transaction once its packager is named.
    if (TxHelper::AddOwnerSigns(tx) != 0) return signFailed;
    // Computed last, when no further step here changes the transaction.
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    INFOLOG("Transaction {} of type {} started, packaged by {}", tx.hash(), tx.txtype(), tx.identity());
    return 0;
}

// Protobuf JSON with the default options.
std::string ToJson(const google::protobuf::Message& message)
{
    std::string json;
    // Every text of these messages was checked or built here, so printing
    // cannot fail on bad UTF-8.
    (void)google::protobuf::util::MessageToJsonString(message, &json);
    return json;
}

// The wallet family's end: stamp and identity (a packager chosen by VRF in
// one attempt, whose failure c answers packagerFailure followed by c; on an
// idle chain a qualified peer), then the answer: no signatures, no hash.
std::string FinishUnsigned(Report& r, CTransaction& tx, global::ca::TxType txType, const Draft& d,
                           uint64_t answerHeight, const std::string& packagerFailure)
{
    Stamp(tx, txType, d.now);
    // Stays empty when no VRF choice is made, so vrfJson is then the JSON of an empty message.
    Vrf vrf;
    if (d.type == TxHelper::vrfAgentType_vrf)
    {
        // The single attempt keeps the transaction's time equal to d.now, which Costs has already
        // written into the answer; a retry would stamp a later time than the one the wallet was
        // told.
        if (int ret = ChoosePackager(tx, d.now, vrf, d.vrfHashes, false); ret != 0)
        {
            // Called for the text alone, as the wallet gets no numeric code. With a positioned
            // Report the source position is put in front, as for the other bonus refusals.
            REFUSE(r, ret, packagerFailure + std::to_string(ret));
            return r.Answer();
        }
    }
    else
    {
        tx.set_identity(TxHelper::GetEligibleNodes());
    }
    DEBUGLOG("GetTxStartIdentity tx time = {}, package = {}", tx.time(), tx.identity());

    // Completes the answer whose gas and time Costs filled in during the build. ErrorCode is set
    // only here, at the end, so a refused build never writes "0" into it.
    UnsignedTxAck& ack = r.Ack();
    ack.txJson = ToJson(tx);
    ack.vrfJson = ToJson(vrf);
    ack.ErrorCode = "0";
    ack.height = std::to_string(answerHeight);
    ack.txType = std::to_string(static_cast<int>(d.type));
    return "0";
}

// Any status other than success gives false, and top must not be used then.
bool ReadTop(uint64_t& top)
{
    DBReader db;
    return db.GetBlockTop(top) == DB_SUCCESS;
}

// Joins the hashes in selection order without a separator. Two selected outputs of the same
// transaction put its hash in twice, so the text follows the outputs, not the distinct
// transactions.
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
    // Sorting a copy leaves the caller's order alone, which matters because a transfer pays its
    // change to the last sender. Three senders with one repeated shrink to two, and the differing
    // sizes give -2.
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
        // Only the status counts; the hashes are dropped. Any status but success refuses the
        // sender, so an address for which the database reports not-found ends with -4.
        if (db.GetUtxoHashsByAddress(addr, hashes) != DB_SUCCESS)
        {
            ERRORLOG(RED "GetUtxoHashsByAddress failed!" RESET);
            return -4;
        }
    }
    // Tested last, so a wrong sender is reported ahead of a zero height. Later steps subtract one
    // from the height and rely on it not being zero here.
    if (height == 0)
    {
        ERRORLOG("height is zero!");
        return -6;
    }
    return 0;
}

// The addresses are derived from the public keys in the input signatures, not taken from the owner
// list, so this is for transactions whose inputs are signed. Each address appears once, in the
// order of the inputs.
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
    return ca_algorithm::TxInfoText(txInfo);
}

namespace {

// Each kind is built by one function for both families, up to the owner
// signatures; the console's and the wallet's ends follow it.

int BuildTransfer(Report& r, const std::vector<std::string>& fromAddr, const std::map<std::string, int64_t>& toAddr,
                  uint64_t height, CTransaction& tx, Draft& d)
{
    // The checks run before tx is touched: a refusal up to the selection leaves the caller's
    // transaction as it was. The numbers inside the wallet texts are separate from the returned
    // codes, so both have to be kept when a check changes.
    if (int ret = CheckSenders(r, fromAddr, height); ret != 0) return ret;

    if (toAddr.empty()) return REFUSE(r, -1, "-3 to addr is empty", "to addr is empty");
    uint64_t amount = 0;
    // The map yields each recipient once and in address order, and the outputs below are added in
    // that same order.
    for (const auto& [addr, value] : toAddr)
    {
        if (!CheckBase58Addr(addr, kBase58Ver_All))
            return REFUSE(r, -2, "-4 To address is not base58 address!", RED "To address is not base58 address!" RESET);
        if (std::find(fromAddr.begin(), fromAddr.end(), addr) != fromAddr.end())
            return REFUSE(r, -3, "-72015", RED "From address and to address is equal!" RESET);
        // The signed value has to be tested before it is added, as a negative one would turn into
        // a huge number once treated as unsigned. Both amount refusals share the code -4.
        if (value <= 0) return REFUSE(r, -4, "-6 Value is zero!", RED "Value is zero!" RESET);
        if (!ca_algorithm::AddAmount(amount, value))
            return REFUSE(r, -4, "-6 Value is above the largest amount!", RED "Value is above the largest amount!" RESET);
    }

    uint64_t total = 0;
    TxHelper::UtxoSelection selection;
    if (int ret = SelectOutputs(r, fromAddr, TxHelper::kMaxVinSize, 200, "-7 FindUtxo failed! The error code is ", -5,
                                "-8 Utxo is empty!", total, selection);
        ret != 0)
        return ret;

    // Drops whatever the caller's object held, so that old inputs or outputs cannot end up in the
    // new transaction.
    tx.Clear();
    if (r.Signs())
    {
        // Refuse outputs another transfer built here is spending right now;
        // a wallet's transaction is not registered, so it may ask again.
        std::vector<std::string> spends;
        for (const std::string& addr : fromAddr)
        {
            // The set sorts the hashes and removes repeats, so the same outputs give the same
            // entry whatever order they were selected in. An address holding hashes h2 and h1
            // becomes "addr_h1_h2".
            std::set<std::string> hashes;
            for (const auto& utxo : selection)
                if (utxo.addr == addr) hashes.insert(utxo.hash);
            std::string entry = addr + "_";
            for (auto it = hashes.begin(); it != hashes.end(); ++it) entry += (it == hashes.begin() ? "" : "_") + *it;
            spends.push_back(std::move(entry));
        }
        // The outputs are registered before anything is signed, so a conflict stops the build with
        // no signature made. Only the console gets here, which is why -12 comes without an answer
        // text.
        if (MagicSingleton<DoubleSpendCache>::GetInstance()->AddFromAddr(spends) != 0)
        {
            std::cout << "utxo is using!" << std::endl;
            return -12;
        }
    }

    if (!AddSelectionInputs(tx, selection, r.Signs())) return REFUSE(r, -7, "", "sign fail");
    tx.set_type(global::ca::kTransactionType);

    // The two extra outputs are the change and the gas: three recipients make five. The number
    // must match the outputs added below.
    const uint64_t gas = GasFor(tx, toAddr.size() + 2);
    if (gas == 0) return REFUSE(r, -8, " -11 gas = 0 !");

    StartIdentity(fromAddr, height, d);
    r.Costs(gas, d.now);
    // This comparison is what makes the subtraction for the change valid. With a total of 1000, an
    // amount of 700 and a gas of 50, the cost is 750 and the change 250; a total of 749 is
    // refused.
    if (total < Cost(amount, gas)) return r.RefuseCost(-9, total, Cost(amount, gas), true);

    for (const auto& [addr, value] : toAddr) AddOutput(tx, addr, static_cast<uint64_t>(value));
    // With several senders the whole change goes to the last one in the caller's list, not back to
    // each in proportion.
    AddOutput(tx, fromAddr.back(), total - amount - gas);
    AddOutput(tx, global::ca::kVirtualBurnGasAddr, gas);
    d.vrfHashes = SelectionHashes(selection);
    return 0;
}

int BuildStake(Report& r, const std::string& fromAddr, uint64_t stakeAmount, int32_t pledgeType, uint64_t height,
               CTransaction& tx, Draft& d)
{
    // The limit itself is accepted, as only smaller amounts are refused. Zero and amounts above
    // the legal maximum are sorted out earlier, with -2.
    constexpr uint64_t kMinStake = 100000000000ULL;
    const std::vector<std::string> from{fromAddr};
    if (int ret = CheckSenders(r, from, height); ret != 0) return ret;

    // CheckSenders accepts every address version; staking narrows that to normal addresses.
    if (!CheckBase58Addr(fromAddr, kBase58Ver_Normal))
        return REFUSE(r, -1, "-3 From address invlaid!", RED "From address invlaid!" RESET);
    if (stakeAmount == 0) return REFUSE(r, -2, "-4 Stake amount is zero !", RED "Stake amount is zero !" RESET);
    if (!ca_algorithm::IsLegalAmount(stakeAmount))
        return REFUSE(r, -2, "-4 Stake amount is above the largest amount!",
                      RED "Stake amount is above the largest amount!" RESET);
    if (stakeAmount < kMinStake)
    {
        // A wallet's amount is a client's input: it reaches only the log.
        if (r.Signs())
            std::cout << "The pledge amount must be greater than 1000 !" << std::endl;
        else
            DEBUGLOG("The pledge amount {} is below {}", stakeAmount, kMinStake);
        // The stake Report is not positioned, so this one check writes the source position into
        // its answer by hand, ahead of the "-5".
        return REFUSE(r, -3,
                      SOURCE_POSITION() + "-5 The pledge amount must be greater than " + std::to_string(kMinStake));
    }
    if (pledgeType != TxHelper::kPledgeType_Node)
        return REFUSE(r, -4, "-6 Unknown stake type!", RED "Unknown stake type!" RESET);
    {
        DBReader db;
        std::vector<std::string> stakes;
        // Three outcomes matter: not-found lets both families go on, success refuses both, and any
        // other status stops the console but not the wallet.
        const DBStatus status = db.GetStakeAddressUtxo(fromAddr, stakes);
        // The console stakes only an address known to hold no stake; a
        // wallet is refused only when a stake could be read.
        if (r.Signs() ? status != DB_NOT_FOUND : status == DB_SUCCESS)
        {
            if (r.Signs()) std::cout << "There has been a pledge transaction before !" << std::endl;
            return REFUSE(r, -5, "-7 There has been a pledge transaction before !");
        }
    }

    uint64_t total = 0;
    TxHelper::UtxoSelection selection;
    if (int ret = SelectOutputs(r, from, TxHelper::kMaxVinSize, 200, "-8 FindUtxo failed! The error code is ", -6,
                                "-9 Utxo is empty!", total, selection);
        ret != 0)
        return ret;

    tx.Clear();
    if (!AddSelectionInputs(tx, selection, r.Signs())) return -8;

    // The data has to be in the transaction before GasFor is called, because the gas is computed
    // for the transaction as it stands at that point.
    nlohmann::json txInfo;
    txInfo["StakeType"] = global::ca::kStakeTypeNet;
    txInfo["StakeAmount"] = stakeAmount;
    tx.set_data(TxHelper::TxInfoData(txInfo));
    tx.set_type(global::ca::kTransactionType);

    // Three outputs follow: the stake, the change and the gas.
    const uint64_t gas = GasFor(tx, 3);
    if (gas == 0) return REFUSE(r, -9, "-12 gas = 0 !");

    StartIdentity(from, height, d);
    r.Costs(gas, d.now);
    if (total < Cost(stakeAmount, gas)) return r.RefuseCost(-10, total, Cost(stakeAmount, gas), true);

    // The stake is paid to a virtual address, so the outputs do not name the staker as its owner;
    // the sender appears in the owner list and in the change.
    AddOutput(tx, global::ca::kVirtualStakeAddr, stakeAmount);
    AddOutput(tx, fromAddr, total - stakeAmount - gas);
    AddOutput(tx, global::ca::kVirtualBurnGasAddr, gas);
    d.vrfHashes = SelectionHashes(selection);
    return 0;
}

int BuildUnstake(Report& r, const std::string& fromAddr, const std::string& utxoHash, uint64_t height,
                 CTransaction& tx, Draft& d)
{
    const std::vector<std::string> from{fromAddr};
    if (int ret = CheckSenders(r, from, height); ret != 0) return ret;

    if (CheckBase58Addr(fromAddr, kBase58Ver_MultiSign))
        return REFUSE(r, -1, "-3 FromAddr is not normal base58 addr.",
                      RED "FromAddr is not normal base58 addr." RESET);
    // Filled in by the qualification check and paid back below. A failure of -3 is returned as
    // -203; the wallet's text carries -203 too, the console log the plain -3.
    uint64_t stakedAmount = 0;
    if (int ret = IsQualifiedToUnstake(fromAddr, utxoHash, stakedAmount); ret != 0)
    {
        return REFUSE(r, ret - 200, "-4 FromAddr is not qualified to unstake! The error code is " + std::to_string(ret - 200),
                      RED "FromAddr is not qualified to unstake! The error code is " + std::to_string(ret) + "." RESET);
    }

    // One input is the stake's own, so the selection leaves room for it.
    uint64_t total = 0;
    TxHelper::UtxoSelection selection;
    if (int ret = SelectOutputs(r, from, TxHelper::kMaxVinSize - 1, 300, "-5 FindUtxo failed! The error code is ", -2,
                                "-6 Utxo is empty!", total, selection);
        ret != 0)
        return ret;

    tx.Clear();
    // The stake's output gets an input of its own with sequence 0, and the selected outputs share
    // the next one with sequence 1. Separate codes tell which of the two could not be signed.
    if (AddInput(tx, fromAddr, {{utxoHash, 1}}, r.Signs()) != 0) return -4;
    if (AddInput(tx, fromAddr, PrevOutsOf(selection, fromAddr), r.Signs()) != 0) return -5;

    nlohmann::json txInfo;
    txInfo["UnstakeUtxo"] = utxoHash;
    tx.set_data(TxHelper::TxInfoData(txInfo));
    tx.set_version(0);
    tx.set_type(global::ca::kTransactionType);

    const uint64_t gas = GasFor(tx, 3);
    if (gas == 0) return REFUSE(r, -6, "-10 gas = 0 !");

    StartIdentity(from, height, d);
    r.Costs(gas, d.now);
    // The selection has to cover the gas alone, because the staked amount enters through its own
    // input and leaves whole through its own output.
    if (total < gas) return r.RefuseCost(-7, total, gas, false);

    // Stake and change return to the sender as two outputs. With a stake of 500, a selection of 80
    // and a gas of 5, the outputs are 500, 75 and 5, which equals the 580 that went in.
    AddOutput(tx, fromAddr, stakedAmount);
    AddOutput(tx, fromAddr, total - gas);
    AddOutput(tx, global::ca::kVirtualBurnGasAddr, gas);
    // The hash of the stake comes first, in the order of the inputs, so the text covers every
    // output the transaction spends.
    d.vrfHashes = utxoHash + SelectionHashes(selection);
    return 0;
}

// The multi-signature tests of the investment kinds: neither the sender nor
// the bonus address may be one.
int CheckInvestAddresses(Report& r, const std::string& fromAddr, const std::string& bonusAddr)
{
    // CheckSenders has let multi-signature senders through, so they have to be refused here. Both
    // investment builders call this right after it and pass its codes on unchanged.
    if (CheckBase58Addr(fromAddr, kBase58Ver_MultiSign))
        return REFUSE(r, -1, "-3 FromAddr is not normal base58 addr.",
                      RED "FromAddr is not normal base58 addr." RESET);
    if (CheckBase58Addr(bonusAddr, kBase58Ver_MultiSign))
        return REFUSE(r, -2, "-4 To address is not base58 address!", RED "To address is not base58 address!" RESET);
    return 0;
}

int BuildInvest(Report& r, const std::string& fromAddr, const std::string& bonusAddr, uint64_t investAmount,
                int32_t investType, uint64_t height, CTransaction& tx, Draft& d)
{
    // Smallest investment, itself accepted. An amount above the legal maximum and one below this
    // limit share the code -3 and the answer "-72014"; only the logs tell them apart.
    constexpr uint64_t kMinInvest = 3500000000ULL;
    const std::vector<std::string> from{fromAddr};
    if (int ret = CheckSenders(r, from, height); ret != 0) return ret;
    if (int ret = CheckInvestAddresses(r, fromAddr, bonusAddr); ret != 0) return ret;

    if (!ca_algorithm::IsLegalAmount(investAmount))
        return REFUSE(r, -3, "-72014", "Invest amount is above the largest amount!",
                      "-5 Invest amount is above the largest amount!");
    if (investAmount < kMinInvest)
    {
        return REFUSE(r, -3, "-72014", "The invest amount must be at least " + std::to_string(kMinInvest),
                      "-5 Invest less = " + std::to_string(kMinInvest));
    }
    // A result of -9 is returned as -209 and answered "-72017", while the other failures are
    // answered "-72016". The console logs the plain code and the wallet's log the shifted one.
    if (int ret = CheckInvestQualification(fromAddr, bonusAddr, investAmount); ret != 0)
    {
        // -9: the node's invested total would pass its limit.
        return REFUSE(r, ret - 200, ret == -9 ? "-72017" : "-72016",
                      RED "FromAddr is not qualified to invest! The error code is " + std::to_string(ret) + "." RESET,
                      "-6 FromAddr is not qualified to invest! The error code is " + std::to_string(ret - 200));
    }
    if (investType != TxHelper::kInvestType_Normal)
        return REFUSE(r, -4, "-7 Unknown invest type!", RED "Unknown invest type!" RESET);

    uint64_t total = 0;
    TxHelper::UtxoSelection selection;
    if (int ret = SelectOutputs(r, from, TxHelper::kMaxVinSize, 300, "-8 FindUtxo failed! The error code is ", -5,
                                "-9 Utxo is empty!", total, selection);
        ret != 0)
        return ret;

    tx.Clear();
    if (!AddSelectionInputs(tx, selection, r.Signs())) return -7;

    nlohmann::json txInfo;
    // The invested amount is paid to a virtual address, so the outputs do not tell which node it
    // is meant for; that is recorded here, in the data.
    txInfo["BonusAddr"] = bonusAddr;
    txInfo["InvestAmount"] = investAmount;
    txInfo["InvestType"] = global::ca::kInvestTypeNormal;
    tx.set_data(TxHelper::TxInfoData(txInfo));
    tx.set_type(global::ca::kTransactionType);

    const uint64_t gas = GasFor(tx, 3);
    if (gas == 0)
    {
        std::cout << "GenerateGas gas = " << gas << std::endl;
        return REFUSE(r, -8, "-12 gas = 0 !");
    }

    StartIdentity(from, height, d, false);
    r.Costs(gas, d.now);
    // As in a transfer, the selection must cover amount and gas together. An amount of 4000000000
    // with a gas of 2000 needs at least 4000002000, and what exceeds that is the change.
    if (total < Cost(investAmount, gas)) return r.RefuseCost(-9, total, Cost(investAmount, gas), true);

    AddOutput(tx, global::ca::kVirtualInvestAddr, investAmount);
    AddOutput(tx, fromAddr, total - investAmount - gas);
    AddOutput(tx, global::ca::kVirtualBurnGasAddr, gas);
    d.vrfHashes = SelectionHashes(selection);
    return 0;
}

int BuildDisinvest(Report& r, const std::string& fromAddr, const std::string& bonusAddr, const std::string& utxoHash,
                   uint64_t height, CTransaction& tx, Draft& d)
{
    const std::vector<std::string> from{fromAddr};
    if (int ret = CheckSenders(r, from, height); ret != 0) return ret;
    if (int ret = CheckInvestAddresses(r, fromAddr, bonusAddr); ret != 0) return ret;

    uint64_t investedAmount = 0;
    // Every reason for a refusal becomes the same -3 and "-72015"; the specific code is not passed
    // on.
    if (IsQualifiedToDisinvest(fromAddr, bonusAddr, utxoHash, investedAmount) != 0)
        return REFUSE(r, -3, "-72015", RED "FromAddr is not qualified to divest!." RESET);

    // One input is the investment's own, so the selection leaves room for it.
    uint64_t total = 0;
    TxHelper::UtxoSelection selection;
    if (int ret = SelectOutputs(r, from, TxHelper::kMaxVinSize - 1, 300, "-6 FindUtxo failed! The error code is ", -4,
                                "-7 Utxo is empty!", total, selection, true);
        ret != 0)
        return ret;

    tx.Clear();
    // The investment's own output is the first input. A wallet build does not sign, so the two
    // signing refusals here concern the console.
    if (int ret = AddInput(tx, fromAddr, {{utxoHash, 1}}, r.Signs()); ret != 0)
        return REFUSE(r, -6, "", "invest utxo_hash Sign error:" + std::to_string(ret));
    if (AddInput(tx, fromAddr, PrevOutsOf(selection, fromAddr), r.Signs()) != 0) return -7;

    nlohmann::json txInfo;
    txInfo["BonusAddr"] = bonusAddr;
    txInfo["DisinvestUtxo"] = utxoHash;
    tx.set_data(TxHelper::TxInfoData(txInfo));
    tx.set_type(global::ca::kTransactionType);

    const uint64_t gas = GasFor(tx, 3);
    if (gas == 0) return REFUSE(r, -8, "-11 gas = 0 !");

    StartIdentity(from, height, d, false);
    r.Costs(gas, d.now);
    // Only the gas is paid from the selection, as the invested amount comes in through the first
    // input and goes back whole.
    if (total < gas) return r.RefuseCost(-9, total, gas, false);

    AddOutput(tx, fromAddr, investedAmount);
    AddOutput(tx, fromAddr, total - gas);
    AddOutput(tx, global::ca::kVirtualBurnGasAddr, gas);
    // The hash of the investment leads, followed by those of the selection, matching the order of
    // the inputs.
    d.vrfHashes = utxoHash + SelectionHashes(selection);
    return 0;
}

// The node keeps 20 % of an investor's reward, rounded half up.
uint64_t BonusShare(uint64_t reward)
{
    // A reward of 13 gives 2.6 + 0.5 = 3.1, cut to 3, and leaves the investor 10; a reward of 12
    // gives 2.9, cut to 2, and also leaves 10. The caller takes the investor's part as the
    // difference, so no unit is lost to rounding.
    return static_cast<uint64_t>(0.2 * static_cast<double>(reward) + 0.5);
}

// The claim pays every investor its reward less the node's share, and the
// node its change and the shares; its wallet answers carry the position.
int BuildBonus(Report& r, const std::string& bonusAddr, uint64_t height, CTransaction& tx, Draft& d)
{
    const std::vector<std::string> from{bonusAddr};
    // Calls Check directly because the texts differ from the other kinds: the returned code is
    // shifted by -100, but the answer carries the plain one.
    if (int ret = TxHelper::Check(from, height); ret != 0)
        return REFUSE(r, ret - 100, "Check parameters failed" + std::to_string(ret), "Check parameters failed");
    if (CheckBase58Addr(bonusAddr, kBase58Ver_MultiSign))
        return REFUSE(r, -1, "Default is not normal base58 addr.", RED "Default is not normal base58 addr." RESET);

    // The same moment is used for the qualification and for the rewards, so both judge the claim
    // at one time. The transaction gets a later reading of its own from StartIdentity.
    uint64_t now = ca_clock::Now();
    if (int ret = CheckBonusQualification(bonusAddr, now, true); ret != 0)
        return REFUSE(r, ret - 200, "Not allowed to Bonus!" + std::to_string(ret), RED "Not allowed to Bonus!" RESET);
    std::map<std::string, uint64_t> rewards;
    // Only negative results are failures here, unlike the other checks, which refuse anything but
    // zero.
    if (int ret = ca_algorithm::CalcBonusValue(now, bonusAddr, rewards); ret < 0)
    {
        return REFUSE(r, ret - 300, "Failed to obtain the amount claimed by the investor ret" + std::to_string(ret),
                      "Failed to obtain the amount claimed by the investor ret:(" + std::to_string(ret) + ")");
    }

    uint64_t total = 0;
    TxHelper::UtxoSelection selection;
    // Does not go through SelectOutputs because a bonus failure answers the unshifted code, while
    // the returned one is shifted by -400.
    const int found = TxHelper::FindUtxo(from, TxHelper::kMaxVinSize - 1, total, selection);
    if (found != 0)
    {
        const std::string text = "FindUtxo failed! The error code is " + std::to_string(found);
        return REFUSE(r, found - 400, text, text);
    }
    if (selection.empty()) return REFUSE(r, -2, "FindUtxo failed! The error code is 0", "Utxo is empty!");

    tx.Clear();
    if (!AddSelectionInputs(tx, selection, r.Signs())) return -4;

    // What the investors receive and the node's shares add up to the rewards.
    uint64_t claimed = 0;
    for (const auto& [investor, reward] : rewards) claimed += reward;
    nlohmann::json txInfo;
    // Counts the outputs: one per investor, one for the node and one for the gas. The same number
    // goes to GasFor below.
    txInfo["BonusAddrList"] = rewards.size() + 2;
    txInfo["BonusAmount"] = claimed;
    tx.set_data(TxHelper::TxInfoData(txInfo));
    tx.set_type(global::ca::kTransactionType);

    const uint64_t gas = GasFor(tx, rewards.size() + 2);
    if (gas == 0) return REFUSE(r, -5, " gas = 0 !");

    StartIdentity(from, height, d, false);
    r.Costs(gas, d.now);
    // The selection has to pay the gas alone. The rewards are not taken from the inputs, so the
    // outputs exceed the inputs by the claimed total.
    if (total < gas) return r.RefuseCost(-7, total, gas, false);

    // The console shows the claim; a wallet's request (any client may
    // send one) is only logged.
    std::ostringstream claims;
    // Take a total of 100, a gas of 5 and rewards of 13 and 12. The shares are 3 and 2, the
    // investors get 10 each, the node 100 - 5 + 5 = 100 and the gas output 5. That is 125: the
    // inputs plus the claimed 25.
    uint64_t shares = 0;
    for (const auto& [investor, reward] : rewards)
    {
        const uint64_t share = BonusShare(reward);
        shares += share;
        AddOutput(tx, investor, reward - share);
        // Lists the reward before the node's share is taken off, so the figures shown add up to
        // more than the claim.
        claims << investor << ":" << reward << std::endl;
    }
    AddOutput(tx, bonusAddr, total - gas + shares);
    AddOutput(tx, global::ca::kVirtualBurnGasAddr, gas);
    claims << bonusAddr << ":" << shares << std::endl;
    if (r.Signs())
        std::cout << "\033[33m" << "Claim Addr : Claim Amount" << RESET << std::endl << claims.str() << std::flush;
    else
        DEBUGLOG("Claim Addr : Claim Amount\n{}", claims.str());

    // Catches both an empty reward map and one holding only zeros. It runs after the list has been
    // shown, so the console prints the claim even when it is then refused.
    if (claimed == 0) return REFUSE(r, -8, "The claim amount is 0", "The claim amount is 0");
    d.vrfHashes = SelectionHashes(selection);
    return 0;
}

}  // namespace

// The only signing builder that lets ChoosePackager retry. type is set before the result is
// examined, so the caller gets it on a refusal too. Failing to sign the UTXO part and failing to
// sign the whole transaction both give -10.
int TxHelper::CreateTxTransaction(const std::vector<std::string>& fromAddr,
                                  const std::map<std::string, int64_t>& toAddr, uint64_t height, CTransaction& outTx,
                                  vrfAgentType& type, Vrf& information)
{
    MagicSingleton<ZAVbenchmark>::GetInstance()->IncreaseTransactionInitiateAmount();
    Report r;
    Draft d;
    const int ret = BuildTransfer(r, fromAddr, toAddr, height, outTx, d);
    type = d.type;
    if (ret != 0) return ret;
    if (!SignOwners(outTx))
    {
        ERRORLOG("addd mutil sign fail");
        return -10;
    }
    return Finish(outTx, global::ca::kTxTypeTx, d, information, true, -10);
}

// Gives up on the first failed packager choice and returns that code unchanged. The pledge type
// goes down as a plain integer, since the wallet family passes a number that may match no
// enumerator, and BuildStake refuses such values.
int TxHelper::CreateStakeTransaction(const std::string& fromAddr, uint64_t stakeAmount, uint64_t height,
                                     emPledgeType pledgeType, CTransaction& outTx, vrfAgentType& type,
                                     Vrf& information)
{
    Report r;
    Draft d;
    const int ret = BuildStake(r, fromAddr, stakeAmount, pledgeType, height, outTx, d);
    type = d.type;
    if (ret != 0) return ret;
    if (!SignOwners(outTx)) return -11;
    return Finish(outTx, global::ca::kTxTypeStake, d, information, false, -11);
}

// SignOwners has to follow BuildUnstake, when both inputs and all outputs are present; a signature
// made earlier would cover an incomplete UTXO part. Either signing step failing gives -8.
int TxHelper::CreatUnstakeTransaction(const std::string& fromAddr, const std::string& utxoHash, uint64_t height,
                                      CTransaction& outTx, vrfAgentType& type, Vrf& information)
{
    Report r;
    Draft d;
    const int ret = BuildUnstake(r, fromAddr, utxoHash, height, outTx, d);
    type = d.type;
    if (ret != 0) return ret;
    if (!SignOwners(outTx)) return -8;
    return Finish(outTx, global::ca::kTxTypeUnstake, d, information, false, -8);
}

// Runs the same builder as the wallet's investment, so a rule changed in BuildInvest applies to
// both. What is particular to the console is the height given by the caller and the signatures
// made here.
int TxHelper::CreateInvestTransaction(const std::string& fromAddr, const std::string& bonusAddr,
                                      uint64_t investAmount, uint64_t height, emInvestType investType,
                                      CTransaction& outTx, vrfAgentType& type, Vrf& information)
{
    Report r;
    Draft d;
    const int ret = BuildInvest(r, fromAddr, bonusAddr, investAmount, investType, height, outTx, d);
    type = d.type;
    if (ret != 0) return ret;
    if (!SignOwners(outTx)) return -10;
    return Finish(outTx, global::ca::kTxTypeInvest, d, information, false, -10);
}

// utxoHash names the investment to withdraw, and the builder has checked it against both addresses
// before it is spent. Failing to sign gives -10 at either signing step.
int TxHelper::CreateDisinvestTransaction(const std::string& fromAddr, const std::string& bonusAddr,
                                         const std::string& utxoHash, uint64_t height, CTransaction& outTx,
                                         vrfAgentType& type, Vrf& information)
{
    Report r;
    Draft d;
    const int ret = BuildDisinvest(r, fromAddr, bonusAddr, utxoHash, height, outTx, d);
    type = d.type;
    if (ret != 0) return ret;
    if (!SignOwners(outTx)) return -10;
    return Finish(outTx, global::ca::kTxTypeDisinvest, d, information, false, -10);
}

// The caller's height is used as it is. The signatures come from the claiming node's account, as
// its address is the only sender.
int TxHelper::CreateBonusTransaction(const std::string& bonusAddr, uint64_t height, CTransaction& outTx,
                                     vrfAgentType& type, Vrf& information)
{
    Report r;
    Draft d;
    const int ret = BuildBonus(r, bonusAddr, height, outTx, d);
    type = d.type;
    if (ret != 0) return ret;
    if (!SignOwners(outTx)) return -9;
    return Finish(outTx, global::ca::kTxTypeBonus, d, information, false, -9);
}

// ---- Unsigned transactions for wallets ----

std::string TxHelper::ReplaceCreateTxTransaction(const std::vector<std::string>& fromAddr,
                                                 const std::map<std::string, int64_t>& toAddr, UnsignedTxAck& ack)
{
    // Counted before any check, as in the console's version, so refused requests are included in
    // the number.
    MagicSingleton<ZAVbenchmark>::GetInstance()->IncreaseTransactionInitiateAmount();
    uint64_t top = 0;
    if (!ReadTop(top)) return "-1 db get top failed!!";
    Report r(ack);
    Draft d;
    CTransaction tx;
    // Builds for the height after the top but answers the top itself. The numeric code is dropped
    // because a wallet reads only the text.
    if (BuildTransfer(r, fromAddr, toAddr, top + 1, tx, d) != 0) return r.Answer();
    return FinishUnsigned(r, tx, global::ca::kTxTypeTx, d, top, "-15 GetBlockPackager error ,error code is ");
}

// The top is read before a Report exists, so a failure there is answered directly and leaves ack
// untouched. pledgeType comes as a plain number and is checked in BuildStake.
std::string TxHelper::ReplaceCreateStakeTransaction(const std::string& fromAddr, uint64_t stakeAmount,
                                                    int32_t pledgeType, UnsignedTxAck& ack)
{
    uint64_t top = 0;
    if (!ReadTop(top)) return "-1 db get top failed!!";
    Report r(ack);
    Draft d;
    CTransaction tx;
    if (BuildStake(r, fromAddr, stakeAmount, pledgeType, top + 1, tx, d) != 0) return r.Answer();
    return FinishUnsigned(r, tx, global::ca::kTxTypeStake, d, top, "-15 GetBlockPackager error , error code is ");
}

std::string TxHelper::ReplaceCreatUnstakeTransaction(const std::string& fromAddr, const std::string& utxoHash,
                                                     UnsignedTxAck& ack)
{
    uint64_t top = 0;
    if (!ReadTop(top)) return "-1 db get top failed!!";
    Report r(ack);
    Draft d;
    CTransaction tx;
    // Nothing is signed in this family, so the stake's output is listed as an input without a
    // signature and the wallet has to add its own.
    if (BuildUnstake(r, fromAddr, utxoHash, top + 1, tx, d) != 0) return r.Answer();
    return FinishUnsigned(r, tx, global::ca::kTxTypeUnstake, d, top, "-13 GetBlockPackager error , error code is ");
}

std::string TxHelper::ReplaceCreateInvestTransaction(const std::string& fromAddr, const std::string& bonusAddr,
                                                     uint64_t investAmount, int32_t investType, UnsignedTxAck& ack)
{
    uint64_t top = 0;
    if (!ReadTop(top)) return "-1 db get top failed!!";
    Report r(ack);
    Draft d;
    CTransaction tx;
    // The outputs are selected but not reserved, so two requests in a row may be offered the same
    // ones.
    if (BuildInvest(r, fromAddr, bonusAddr, investAmount, investType, top + 1, tx, d) != 0) return r.Answer();
    return FinishUnsigned(r, tx, global::ca::kTxTypeInvest, d, top, "-15 GetBlockPackager error , error code is ");
}

std::string TxHelper::ReplaceCreateDisinvestTransaction(const std::string& fromAddr, const std::string& bonusAddr,
                                                        const std::string& utxoHash, UnsignedTxAck& ack)
{
    uint64_t top = 0;
    if (!ReadTop(top)) return "-1 db get top failed!!";
    Report r(ack);
    Draft d;
    CTransaction tx;
    // BuildDisinvest fills a local transaction; the wallet sees it only as JSON in ack, and only
    // when FinishUnsigned succeeds.
    if (BuildDisinvest(r, fromAddr, bonusAddr, utxoHash, top + 1, tx, d) != 0) return r.Answer();
    return FinishUnsigned(r, tx, global::ca::kTxTypeDisinvest, d, top,
                          "-14 GetBlockPackager error , error code is ");
}

std::string TxHelper::ReplaceCreateBonusTransaction(const std::string& bonusAddr, UnsignedTxAck& ack)
{
    // Positioned, so each refusal of a claim starts with file name and line, including the failed
    // read of the top just below.
    Report r(ack, true);
    uint64_t top = 0;
    if (!ReadTop(top))
    {
        REFUSE(r, -1, "db get top failed!!");
        return r.Answer();
    }
    // The claim is checked at the top itself and answers the height below
    // it; the wallet returns that height with the signed claim.
    Draft d;
    CTransaction tx;
    if (BuildBonus(r, bonusAddr, top, tx, d) != 0) return r.Answer();
    // top - 1 cannot wrap: a top of zero is refused inside BuildBonus by the zero-height test of
    // Check. It is also the height whose blocks the idle test was measured against, because
    // StartIdentity looks one below the height it is given.
    return FinishUnsigned(r, tx, global::ca::kTxTypeBonus, d, top - 1, "GetBlockPackager fail");
}

// Builds the declaration of a multi-signature address, funded with amount from a normal address.
// It has no console counterpart, so the checks return their texts directly, and a Report is made
// only for the costs and the shared ending.
std::string TxHelper::ReplaceCreateDeclareTransaction(const std::string& fromAddr, const std::string& toAddr,
                                                      uint64_t amount, const std::string& multiSignPub,
                                                      const std::vector<std::string>& signAddrList,
                                                      uint64_t signThreshold, UnsignedTxAck& ack)
{
    constexpr size_t kMinSigners = 2, kMaxSigners = 100;
    uint64_t top = 0;
    if (!ReadTop(top)) return SOURCE_POSITION() + "-1 db get top failed!!";
    const uint64_t height = top + 1;
    const std::vector<std::string> from{fromAddr};
    if (int ret = TxHelper::Check(from, height); ret != 0)
        return "-2 Check parameters failed! The error code is " + std::to_string(ret - 100);
    if (!CheckBase58Addr(fromAddr, kBase58Ver_Normal)) return "-4 fromaddr CheckBase58Addr error";
    if (toAddr.empty()) return "-5 toAddr is empty";
    if (!CheckBase58Addr(toAddr, kBase58Ver_MultiSign)) return "-6 toAddr CheckBase58Addr error";
    if (amount == 0) return "-7 amount <= 0";
    if (!ca_algorithm::IsLegalAmount(amount)) return "-7 amount above the largest amount";
    if (multiSignPub.empty()) return "-8 multiSignPub is empty";
    // Deriving the address from the key ties the two together: a key belonging to another address
    // is refused before it can be written into the declaration.
    if (GetBase58Addr(multiSignPub, kBase58Ver_MultiSign) != toAddr) return "-9 toAddr CheckBase58Addr error";
    if (signAddrList.size() < kMinSigners || signAddrList.size() > kMaxSigners)
        return "-10 signAddrList.size() < 2 || signAddrList.size() > 100";
    // A threshold above the number of signers could never be reached.
    if (signThreshold > signAddrList.size()) return "-11 signThreshold > signAddrList.size()";
    for (const std::string& signer : signAddrList)
        if (!CheckBase58Addr(signer, kBase58Ver_Normal)) return "-12 signAddrList CheckBase58Addr error";
    {
        DBReader db;
        std::vector<std::string> declared;
        const DBStatus status = db.GetMutliSignAddress(declared);
        // Not-found is accepted because it simply means nothing has been declared yet. With any
        // other failure a repeated declaration could not be ruled out, so the request is refused.
        if (status != DB_SUCCESS && status != DB_NOT_FOUND) return "-13 DBStatus::DB_NOT_FOUND != db_status";
        if (std::find(declared.begin(), declared.end(), toAddr) != declared.end()) return "-14 not find toAddr";
    }

    uint64_t total = 0;
    UtxoSelection selection;
    if (int ret = FindUtxo(from, kMaxVinSize, total, selection); ret != 0)
        return "-15 FindUtxo failed! The error code is " + std::to_string(ret - 200);
    if (selection.empty()) return "-16 Utxo is empty!";

    CTransaction tx;
    // The result can be ignored, since adding inputs without signing has no way to fail.
    AddSelectionInputs(tx, selection, false);
    nlohmann::json txInfo;
    txInfo["SignThreshold"] = signThreshold;
    // The key is raw bytes, which JSON text cannot carry as they are. AddOwnerSigns undoes this
    // encoding to find the key's account.
    txInfo["MultiSignPub"] = Base64Encode(multiSignPub);
    txInfo["SignAddrList"] = signAddrList;
    tx.set_data(TxInfoData(txInfo));
    tx.set_type(global::ca::kTransactionType);

    const uint64_t gas = GasFor(tx, 3);
    if (gas == 0) return "-19 gas = 0 !";

    Report r(ack);
    Draft d;
    StartIdentity(from, height, d, false);
    r.Costs(gas, d.now);
    // Computed once and used for both the test and the change, so the subtraction below cannot go
    // under zero. A wrapped sum becomes UINT64_MAX and is refused.
    const uint64_t cost = Cost(amount, gas);
    if (total < cost)
        return "-21 The total " + std::to_string(total) + " of the outputs is less than the cost " + std::to_string(cost);

    AddOutput(tx, toAddr, amount);
    AddOutput(tx, fromAddr, total - cost);
    AddOutput(tx, global::ca::kVirtualBurnGasAddr, gas);
    d.vrfHashes = SelectionHashes(selection);
    return FinishUnsigned(r, tx, global::ca::kTxTypeDeclaration, d, top,
                          "-23 GetBlockPackager error , error code is ");
}

// ---- Wallet submission and eligible packagers ----

int TxHelper::sendMessage(CTransaction& tx, int height, const Vrf& information, vrfAgentType type)
{
    // Set first because the verification and the message below both take the transaction, and
    // should see it with its hash.
    tx.set_hash(getsha256hash(tx.SerializeAsString()));
    // A wallet's signatures are checked before anything leaves this node.
    if (int ret = ca_algorithm::MemVerifyTransactionTx(tx); ret != 0) return ret;

    // Reached only by a transaction that passed verification. The result of the sending is
    // returned unchanged, so a nonzero value may come from either step.
    return DropshippingTx(MakeTxMsgReq(tx, static_cast<uint64_t>(height), information, type), tx);
}

std::string TxHelper::GetEligibleNodes()
{
    // A peer must pass the bonus check and also have a positive pledge time; either alone is not
    // enough. GetInitiatorType applies the same pair of conditions to accounts.
    std::vector<std::string> eligible;
    for (const Node& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false))
    {
        if (VerifyBonusAddr(node.base58address) == 0 &&
            ca_algorithm::GetPledgeTimeByAddr(node.base58address, global::ca::kStakeTypeNode) > 0)
            eligible.push_back(node.base58address);
    }
    // Returning here also protects the draw: with no candidates, size() - 1 would wrap to the
    // largest size_t and the index would point outside the list.
    if (eligible.empty())
    {
        ERRORLOG("GetEligibleNodes:result_node is empty");
        return "";
    }
    DEBUGLOG("GetEligibleNodes: node size: {}", eligible.size());
    std::random_device device;
    std::ranlux48 engine(device());
    // Both bounds are included, so four candidates give an index from 0 to 3, each equally likely.
    std::uniform_int_distribution<size_t> draw(0, eligible.size() - 1);
    const size_t index = draw(engine);
    DEBUGLOG("GetEligibleNodes: rumdom: {}", index);
    return eligible[index];
}

// ---- Signatures ----

int TxHelper::Sign(const std::string& addr, const std::string& message, std::string& signature, std::string& pub)
{
    // The result codes are -1 for an empty address or message, -2 for an address without an
    // account on this node and -3 when the account cannot sign. pub is written only on success.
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
    // Works on a copy without the signatures collected so far, so each owner signs the same bytes
    // and the order of signing does not matter. Left in, the second owner's signature would cover
    // the first one's.
    CTxUtxo utxo = tx.utxo();
    utxo.clear_multisign();
    std::string signature, pub;
    if (Sign(addr, getsha256hash(utxo.SerializeAsString()), signature, pub) != 0) return -2;
    CSign* sign = tx.mutable_utxo()->add_multisign();
    sign->set_sign(signature);
    sign->set_pub(pub);
    return 0;
}

int TxHelper::AddOwnerSigns(CTransaction& tx)
{
    // The signatures are stored by position, so signature i belongs to signer i and this order
    // must be kept up to WriteOwnerSigns.
    std::vector<std::string> signers = ca_algorithm::WholeTxSigners(tx);
    if (tx.txtype() == global::ca::kTxTypeDeclaration)
    {
        // The declared key's account goes by the address it declares.
        nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
        // The order of the tests matters: contains and is_object come before each access, because
        // indexing a missing key would insert it and indexing a value of the wrong type would
        // throw.
        const nlohmann::json* pub = data.is_object() && data.contains("TxInfo") && data["TxInfo"].is_object() &&
                                            data["TxInfo"].contains("MultiSignPub")
                                        ? &data["TxInfo"]["MultiSignPub"]
                                        : nullptr;
        if (pub == nullptr || !pub->is_string()) return -1;
        signers.push_back(GetBase58Addr(Base64Decode(pub->get<std::string>()), kBase58Ver_MultiSign));
    }
    // Cleared before the text is computed, so signatures from an earlier run cannot influence what
    // is signed now.
    tx.clear_reserve0();
    const std::string text = ca_algorithm::CalcOwnerSignText(tx);
    // Collected completely before anything is written: if one signer fails, reserve0 stays empty
    // and never holds a partial set.
    std::vector<CSign> signs(signers.size());
    for (size_t i = 0; i < signers.size(); ++i)
    {
        std::string signature, pub;
        if (const int ret = Sign(signers[i], text, signature, pub); ret != 0) return ret;
        signs[i].set_sign(signature);
        signs[i].set_pub(pub);
    }
    tx.set_reserve0(ca_algorithm::WriteOwnerSigns(signs));
    return 0;
}

int TxHelper::AddVerifySign(const std::string& addr, CTransaction& tx)
{
    if (!CheckBase58Addr(addr, kBase58Ver_All))
    {
        ERRORLOG("illegal address {}", addr);
        return -1;
    }
    // The hash and the earlier verify signatures are removed from a copy only. Each signer thus
    // covers the same content, however many have signed before, while tx keeps its hash and their
    // signatures.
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
    // Appended only after signing has succeeded, so a failure leaves tx unchanged.
    CSign* sign = tx.add_verifysign();
    sign->set_sign(signature);
    sign->set_pub(pub);
    return 0;
}

// ---- Packager identity ----

bool TxHelper::IsNeedAgent(const std::vector<std::string>& fromAddr)
{
    // True when this node's default account is not among the senders, which includes an empty
    // list. Other accounts of the node are not considered.
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    return std::find(fromAddr.begin(), fromAddr.end(), self) == fromAddr.end();
}

bool TxHelper::IsNeedAgent(const CTransaction& tx)
{
    return ca_algorithm::IsNeedAgent(tx);
}

// Tells whether txTime and the newest block at height lie more than timeout seconds apart. false
// means either that they are close enough or that it could not be determined: a zero time, a
// missing height and an unreadable block all end there, and callers treat these cases alike.
bool TxHelper::checkTxTimeOut(const uint64_t& txTime, const uint64_t& timeout, const uint64_t& height)
{
    if (txTime == 0)
    {
        ERRORLOG("tx time = {} ", txTime);
        return false;
    }
    DBReader db;
    std::vector<std::string> hashes;
    // Both bounds are the same height, which may still hold several blocks; the one with the
    // latest time is used below.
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
    const CBlock& newest = blocks.back();
    if (newest.time() == 0)
    {
        ERRORLOG("block time = {}  ", newest.time());
        return false;
    }
    // Taking the larger minus the smaller avoids unsigned wrapping and counts a transaction older
    // than the block in the same way as a newer one.
    const uint64_t distance = txTime > newest.time() ? txTime - newest.time() : newest.time() - txTime;
    // Block and transaction times are in microseconds, hence the factor. A timeout of 30 allows
    // 30000000: a distance of exactly that is still in time, one more is not.
    if (timeout * 1000000ULL < distance)
    {
        DEBUGLOG("vrf Issuing transaction More than 30 seconds time = {}, tx time= {}, top = {} ", distance, txTime,
                 height);
        return true;
    }
    return false;
}

TxHelper::vrfAgentType TxHelper::GetVrfAgentType(const CTransaction& tx, uint64_t& height)
{
    // Tested first, so a transaction that needs no agent gets the default type whatever its age.
    // The age then chooses between local packaging and VRF.
    if (!IsNeedAgent(tx)) return vrfAgentType_defalut;
    if (checkTxTimeOut(tx.time(), 30, height)) return vrfAgentType_local;
    return vrfAgentType_vrf;
}

void TxHelper::GetTxStartIdentity(const std::vector<std::string>& fromAddr, const uint64_t& height,
                                  const uint64_t& currentTime, vrfAgentType& type)
{
    // height is the one being built for, so the blocks below it are examined; it must not be zero,
    // which Check ensures for the builders. More than 30 seconds without a block counts as idle
    // and gives the default type. If the age cannot be determined the result is VRF. The senders
    // play no part.
    type = checkTxTimeOut(currentTime, 30, height - 1) ? vrfAgentType_defalut : vrfAgentType_vrf;
}

void TxHelper::GetInitiatorType(const std::vector<std::string>& fromAddr, vrfAgentType& type)
{
    const auto qualified = [](const std::string& addr) {
        return VerifyBonusAddr(addr) == 0 &&
               ca_algorithm::GetPledgeTimeByAddr(addr, global::ca::kStakeTypeNode) > 0;
    };
    // A qualified sender sets the default type and the loop goes on; the first unqualified one
    // decides the result and ends it. With senders qualified, then unqualified, the type is first
    // the default and then becomes local if some account of this node qualifies, otherwise
    // unknown. An empty list leaves type as the caller set it.
    for (const std::string& addr : fromAddr)
    {
        if (qualified(addr))
        {
            type = vrfAgentType_defalut;
            continue;
        }
        // The node's own accounts are searched only for a sender that does not qualify, and one
        // account with both investment and pledge is enough.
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
