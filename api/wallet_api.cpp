/*
 * Serves the wallet's HTTP routes, turning JSON requests into transactions and accepting finished
 * ones for sending. The building routes parse a request record, convert its text amounts to
 * integer units of 1/100000000 coin, let a TxHelper builder or a contract handler fill a tx_ack,
 * and answer with that record. send_message takes a tx_ack as its request, rebuilds the protobuf
 * messages from the JSON texts inside it and passes them to TxHelper::sendMessage. The handlers
 * keep no state between requests.
 */
#include "api/wallet_api.h"

#include <cmath>
#include <stdexcept>

#include <google/protobuf/util/json_util.h>

#include "api/answer.h"
#include "api/contract_rpc.h"
#include "api/envelope_text.h"
#include "api/interface/json_record.h"
#include "api/interface/tx.h"
#include "ca/ca.h"
#include "ca/txbuild/tx_helper.h"
#include "transaction.pb.h"
#include "utils/accounts/hash.h"
#include "utils/text/json_bounds.h"

namespace {

constexpr const char* kInvalidAmount = "invalid amount";

void Answer(HttpResponse& res, const std::string& json) { AnswerJson(res, json); }

// Both contract routes: an unreadable request gets no body at all.
template <class Req>
void ContractRoute(const HttpRequest& req, HttpResponse& res, std::string (*handler)(void*, void*)) {
    Req request;
    if (!request.paseFromJson(req.body)) return;
    tx_ack ack;
    // The handler takes both records as untyped pointers, so Req must be the type that this
    // handler expects. Its result is "0" or the error text.
    const std::string result = handler(&request, &ack);
    if (result != "0") {
        ack.ErrorCode = "-1";
        ack.ErrorMessage = result;
    }
    Answer(res, ack.paseToString());
}

// The pledge and investment kinds: a decimal prefix read as 64 bits, then cut
// to the builders' 32.
int32_t TypeField(const std::string& text) { return static_cast<int32_t>(std::stoll(text)); }

// Applies a builder's answer to the route's record.
void TakeBuilderResult(tx_ack& ack, const std::string& result, const char* refusedCode) {
    // On success the record stays as the builder left it. The builder has already run when this is
    // called, so on a refusal the code and message set here are the last word.
    if (result == "0") return;
    ack.ErrorMessage = result;
    ack.ErrorCode = refusedCode;
}

void RefuseAmount(tx_ack& ack, const char* code, HttpResponse& res) {
    ack.ErrorCode = code;
    ack.ErrorMessage = kInvalidAmount;
    Answer(res, ack.paseToString());
}

// A whole decimal number that fits an int: optional sign, digits only.
std::optional<int> WholeInt(const std::string& text) {
    // stoi would skip leading blanks, so other characters are refused first. Signs inside the text
    // pass this test and are caught by the used check: "12-3" stops after 2 of 4 characters.
    if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return std::nullopt;
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used != text.size()) return std::nullopt;
        return value;
    } catch (const std::logic_error&) {
        // logic_error is the base of both exceptions of stoi: invalid_argument for a lone "+",
        // out_of_range for "99999999999".
        return std::nullopt;
    }
}

}  // namespace

std::optional<int64_t> AmountToUnits(const std::string& text) {
    double amount = 0;
    try {
        // Reads a leading number and ignores what follows it. Text that does not begin with a
        // number leaves this function as std::invalid_argument, as only out_of_range is caught.
        amount = std::stod(text);
    } catch (const std::out_of_range&) {
        return std::nullopt;  // too large (or too small) for a double
    }
    // stod also accepts "inf" and "nan", which must not reach the conversion to an integer.
    if (!std::isfinite(amount) || amount < 0) return std::nullopt;
    // Half a unit is added before the cut, so a product that lands just below a whole number is
    // not cut to the one beneath. "1.5" becomes 150000000.5 and then 150000000.
    const double units = (amount + 0.000000005) * 100000000;
    // The bound is 2 to the power 63. Converting a double of that size or more to int64_t is
    // undefined, so it is refused first.
    if (!(units < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(units);
}

void get_transaction(const HttpRequest& req, HttpResponse& res) {
    tx_ack ack;
    ack.ErrorCode = "0";
    tx_req request;
    if (!request.paseFromJson(req.body)) {
        RefuseUnreadable(ack);
        return Answer(res, ack.paseToString());
    }
    // The counts are checked before any amount is converted or the builder is called.
    if (request.fromAddr.size() > kMaxTransferSenders || request.toAddr.size() > kMaxTransferRecipients) {
        ack.ErrorCode = "-5";
        ack.ErrorMessage = kTooManyAddresses;
        return Answer(res, ack.paseToString());
    }
    // Every amount is converted before the builder runs, so one bad amount refuses the whole
    // transfer.
    std::map<std::string, int64_t> toAmounts;
    for (const auto& [addr, amount] : request.toAddr) {
        const auto units = AmountToUnits(amount);
        if (!units) return RefuseAmount(ack, "-5", res);
        toAmounts[addr] = *units;
    }
    // This route refuses with "-5", where the other building routes use "-1".
    TakeBuilderResult(ack, TxHelper::ReplaceCreateTxTransaction(request.fromAddr, toAmounts, ack), "-5");
    Answer(res, ack.paseToString());
}

void get_stake(const HttpRequest& req, HttpResponse& res) {
    get_stake_req request;
    (void)request.paseFromJson(req.body);
    tx_ack ack;
    const auto units = AmountToUnits(request.stake_amount);
    // Read before the amount is judged: a type that stoll cannot read ends in its exception even
    // when the amount would be refused as well.
    const int32_t pledgeType = TypeField(request.PledgeType);
    // Set ahead of the amount check, so a refusal carries the type too.
    ack.type = "getStake_ack";
    ack.ErrorCode = "0";
    if (!units) return RefuseAmount(ack, "-1", res);
    // AmountToUnits gives no negative value, so the cast to unsigned keeps the amount.
    TakeBuilderResult(ack,
                      TxHelper::ReplaceCreateStakeTransaction(request.fromAddr, static_cast<uint64_t>(*units),
                                                              pledgeType, ack),
                      "-1");
    Answer(res, ack.paseToString());
}

void get_unstake(const HttpRequest& req, HttpResponse& res) {
    get_unstake_req request;
    (void)request.paseFromJson(req.body);
    tx_ack ack;
    ack.type = "getUnstake_ack";
    ack.ErrorCode = "0";
    // No number is converted on this route; address and hash go to the builder as the record holds
    // them.
    TakeBuilderResult(ack, TxHelper::ReplaceCreatUnstakeTransaction(request.fromAddr, request.utxo_hash, ack), "-1");
    Answer(res, ack.paseToString());
}

void get_invest(const HttpRequest& req, HttpResponse& res) {
    get_invest_req request;
    (void)request.paseFromJson(req.body);
    tx_ack ack;
    // Same order as in get_stake: both texts are converted first, then type and code are set, then
    // a bad amount is refused.
    const auto units = AmountToUnits(request.invest_amount);
    const int32_t investType = TypeField(request.investType);
    ack.type = "getInvest_ack";
    ack.ErrorCode = "0";
    if (!units) return RefuseAmount(ack, "-1", res);
    TakeBuilderResult(ack,
                      TxHelper::ReplaceCreateInvestTransaction(request.fromAddr, request.toAddr,
                                                               static_cast<uint64_t>(*units), investType, ack),
                      "-1");
    Answer(res, ack.paseToString());
}

void get_disinvest(const HttpRequest& req, HttpResponse& res) {
    get_disinvest_req request;
    (void)request.paseFromJson(req.body);
    tx_ack ack;
    ack.type = "getDisInvest_ack";
    ack.ErrorCode = "0";
    TakeBuilderResult(
        ack, TxHelper::ReplaceCreateDisinvestTransaction(request.fromAddr, request.toAddr, request.utxo_hash, ack), "-1");
    Answer(res, ack.paseToString());
}

void get_bonus(const HttpRequest& req, HttpResponse& res) {
    get_bonus_req request;
    (void)request.paseFromJson(req.body);
    tx_ack ack;
    ack.type = "getDisInvest_ack";
    ack.ErrorCode = "0";
    TakeBuilderResult(ack, TxHelper::ReplaceCreateBonusTransaction(request.Addr, ack), "-1");
    Answer(res, ack.paseToString());
}

void get_declare(const HttpRequest& req, HttpResponse& res) {
    get_declare_req request;
    (void)request.paseFromJson(req.body);
    tx_ack ack;
    // Whole coins; a fraction is ignored.
    const long long coins = std::stoll(request.amount);
    // The key comes as base64 text and the builder is given the decoded bytes.
    const std::string multiSignPub =
        Base64().Decode(request.multiSignPub.data(), static_cast<int>(request.multiSignPub.size()));
    const long long threshold = std::stoll(request.signThreshold);
    ack.type = "get_declare_req";
    ack.ErrorCode = "0";
    // The limit keeps the multiplication by 100000000 within 64 signed bits: 92233720368 coins
    // pass and 92233720369 are refused.
    if (coins < 0 || coins > INT64_MAX / 100000000) return RefuseAmount(ack, "-1", res);
    TakeBuilderResult(ack,
                      TxHelper::ReplaceCreateDeclareTransaction(request.fromAddr, request.toAddr,
                                                                static_cast<uint64_t>(coins) * 100000000, multiSignPub,
                                                                request.signAddrList,
                                                                static_cast<uint64_t>(threshold), ack),
                      "-1");
    Answer(res, ack.paseToString());
}

void deploy_contract(const HttpRequest& req, HttpResponse& res) {
    ContractRoute<deploy_contract_req>(req, res, handle__deploy_contract_rpc);
}

void call_contract(const HttpRequest& req, HttpResponse& res) {
    ContractRoute<call_contract_req>(req, res, handle__call_contract_rpc);
}

void send_message(const HttpRequest& req, HttpResponse& res) {
    rpc_ack answer;
    auto refuse = [&](const char* code, const char* message) {
        answer.ErrorCode = code;
        answer.ErrorMessage = message;
        Answer(res, answer.paseToString());
    };
    // The request is the same record type that the building routes answer with.
    tx_ack request;
    if (!request.paseFromJson(req.body)) return refuse("-20001", "bad error pase fail");
    // The JSON inside the record is bounded as the record is before the
    // protobuf reader builds a message of it: every array element there
    // becomes a message of its own.
    CTransaction tx;
    if (!json_bounds::WithinLimits(request.txJson, json_record::kLimits) ||
        !google::protobuf::util::JsonStringToMessage(request.txJson, &tx).ok()) {
        return refuse("-20002", "txJson error");
    }
    // Swapping with an empty temporary releases the buffer at once, so a large text is not held
    // beside the message during sending.
    std::string().swap(request.txJson);  // the message holds it now
    Vrf vrf;
    // The vrf text is required for "1". For other kinds it may be empty, which leaves vrf blank,
    // but a text that is present must still parse.
    const bool vrfNeeded = request.txType == "1";
    if ((vrfNeeded || !request.vrfJson.empty()) &&
        (!json_bounds::WithinLimits(request.vrfJson, json_record::kLimits) ||
         !google::protobuf::util::JsonStringToMessage(request.vrfJson, &vrf).ok())) {
        return refuse("-20003", "vrfJson error");
    }
    const auto height = WholeInt(request.height);
    const auto txType = WholeInt(request.txType);
    // txType names one of the four packaging kinds.
    if (!height || !txType || *txType < TxHelper::vrfAgentType_defalut || *txType > TxHelper::vrfAgentType_unknow) {
        // The range is checked on the integer before it is cast to the enum below.
        return refuse("-20004", "height or txType error");
    }

    // Taken from the transaction as parsed, before sendMessage gets it, and returned whatever code
    // the sending gives.
    answer.txhash = getsha256hash(tx.SerializeAsString());
    const int code = TxHelper::sendMessage(tx, *height, vrf, static_cast<TxHelper::vrfAgentType>(*txType));
    answer.ErrorCode = std::to_string(code);
    Answer(res, answer.paseToString());
}
