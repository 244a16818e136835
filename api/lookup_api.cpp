/*
 * Serves the wallet lookups: a route parses the body where it needs one, queries the database or
 * the light client, and copies the result into an answer record sent as JSON text. The stake and
 * disinvest routes stop at an unreadable body, while the other body-reading routes go on with
 * whatever the request record then holds. Database statuses are dropped, so a failed read looks
 * like whatever list the reader left. The on-chain check is the one route with an order to keep:
 * validate the hash, claim a share, then ask the peers. Those shares are the only state this code
 * itself keeps across requests.
 */
#include "api/lookup_api.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include <google/protobuf/util/json_util.h>

#include "api/answer.h"
#include "api/envelope_text.h"
#include "api/interface/json_record.h"
#include "api/interface/tx.h"
#include "ca/light_client.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "transaction.pb.h"
#include "utils/accounts/envelop.h"
#include "utils/clock/time_util.h"

namespace {

void Answer(HttpResponse& res, const std::string& json) { AnswerJson(res, json); }

// Accepts upper and lower case digits. The lambda takes unsigned char because isxdigit is
// undefined for negative values, which a plain char can hold for bytes above 127.
bool IsTxHash(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

// One lock covers the size test and the insert, so two requests cannot both take the last slot.
// The size is tested first, so an address refused for lack of room is never inserted; an address
// already present makes insert report false and leaves the set unchanged.
HttpCheckShare::HttpCheckShare(std::string address) : address_(std::move(address)) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = holders_.size() < static_cast<size_t>(kHttpCheckSlots) && holders_.insert(address_).second;
}

// Only a share that was granted erases its address. If a refused duplicate did so too, it would
// free the slot of the request still running for that address.
HttpCheckShare::~HttpCheckShare() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    holders_.erase(address_);
}

void get_stakeutxo(const HttpRequest& req, HttpResponse& res) {
    get_stakeutxo_ack ack;
    ack.ErrorCode = "0";
    get_stakeutxo_req request;
    if (!request.paseFromJson(req.body)) {
        RefuseUnreadable(ack);
        return Answer(res, ack.paseToString());
    }
    DBReader reader;
    std::vector<std::string> hashes;
    (void)reader.GetStakeAddressUtxo(request.fromAddr, hashes);
    for (const auto& hash : hashes) {
        // Declared afresh for each hash: if the read leaves it empty, the parsed transaction has
        // no outputs and the hash gets no entry.
        std::string raw;
        (void)reader.GetTransactionByHash(hash, raw);
        CTransaction tx;
        (void)tx.ParseFromString(raw);
        // The last stake output counts; a transaction without outputs has
        // no entry.
        uint64_t value = 0;
        // The entry is rewritten at each output with the value known so far. A stake output of 500
        // followed by one to another address writes 500 twice; a transaction whose outputs all go
        // elsewhere is listed with 0.
        for (const auto& out : tx.utxo().vout()) {
            if (out.addr() == global::ca::kVirtualStakeAddr) value = static_cast<uint64_t>(out.value());
            ack.utxos[hash] = value;
        }
    }
    const std::string text = ack.paseToString();
    Answer(res, text);
    DEBUGLOG("get_stakeutxo: {}", text);
}

// The reader takes toAddr, the bonus address, before fromAddr. Both are strings, so swapping them
// would compile and query the wrong pair.
void get_disinvestutxo(const HttpRequest& req, HttpResponse& res) {
    get_disinvestutxo_ack ack;
    ack.ErrorCode = "0";
    get_disinvestutxo_req request;
    if (!request.paseFromJson(req.body)) {
        RefuseUnreadable(ack);
        return Answer(res, ack.paseToString());
    }
    DBReader reader;
    std::vector<std::string> hashes;
    (void)reader.GetBonusAddrInvestUtxosByBonusAddr(request.toAddr, request.fromAddr, hashes);
    std::reverse(hashes.begin(), hashes.end());  // the newest first
    ack.utxos = std::move(hashes);
    const std::string text = ack.paseToString();
    Answer(res, text);
    DEBUGLOG("get_disinvestutxo: {}", text);
}

void get_deployer(const HttpRequest&, HttpResponse& res) {
    DBReader reader;
    deployers_ack ack;
    (void)reader.GetAllDeployerAddr(ack.deployers);
    // Any client may ask: the listing goes to the log, never the terminal.
    DEBUGLOG("get_deployer: {} deployers", ack.deployers.size());
    Answer(res, ack.paseToString());
}

void get_deployerutxo(const HttpRequest& req, HttpResponse& res) {
    deploy_utxo_req request;
    (void)request.paseFromJson(req.body);
    DBReader reader;
    deploy_utxo_ack ack;
    (void)reader.GetDeployUtxoByDeployerAddr(request.addr, ack.utxos);
    DEBUGLOG("get_deployerutxo: {} deployed utxos", ack.utxos.size());
    Answer(res, ack.paseToString());
}

// The status of the query is dropped and the address is taken from its answer, not from the
// request. If the query fails without filling the answer, the client gets an empty address and the
// amount "0".
void get_restinvest(const HttpRequest& req, HttpResponse& res) {
    get_restinverst_req request;
    (void)request.paseFromJson(req.body);
    auto query = std::make_shared<GetRestInvestAmountReq>();
    query->set_version(global::kVersion);
    query->set_base58(request.addr);
    GetRestInvestAmountAck answer;
    (void)GetRestInvestAmountReqImpl(query, answer);
    get_restinverst_ack ack;
    ack.addr = answer.base58();
    ack.amount = std::to_string(answer.amount());
    Answer(res, ack.paseToString());
}

void get_all_stake_node_list_ack(const HttpRequest&, HttpResponse& res) {
    GetAllStakeNodeListAck answer;
    const int code = GetAllStakeNodeListReqImpl(nullptr, answer);
    // A nonzero result replaces the code in the message; on zero, whatever the call itself put
    // there stays.
    if (code != 0) answer.set_code(code);
    std::string text;
    // When the conversion fails, the body is this bare sentence and not JSON, so a client cannot
    // rely on parsing it.
    if (!google::protobuf::util::MessageToJsonString(answer, &text).ok()) {
        json_record::Report("protobuff to json fail");
        text = "protobuff to json fail";
    }
    Answer(res, text);
}

void get_isonchain(const HttpRequest& req, HttpResponse& res) {
    get_isonchain_req request;
    (void)request.paseFromJson(req.body);
    auto refuse = [&](const char* code, const char* message) {
        get_isonchain_ack ack;
        ack.ErrorCode = code;
        ack.ErrorMessage = message;
        Answer(res, ack.paseToString());
    };
    // Every peer is sent the hash: only a hash goes out.
    if (!IsTxHash(request.txhash)) return refuse("-5", kInvalidTxHash);
    // A named local holds the slot until the function returns, across the whole peer query; an
    // unnamed temporary would release it at the end of this statement. Coming after the hash test,
    // it costs a malformed request no slot.
    HttpCheckShare share(req.remote_addr);
    if (!share.held()) return refuse("-4", kChecksBusy);
    auto query = std::make_shared<IsOnChainReq>();
    query->set_version(global::kVersion);
    query->add_txhash(request.txhash);
    query->set_time(MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp());
    IsOnChainAck answer;
    const int code = SendCheckTxReq(query, answer);
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(answer, &text);
    DEBUGLOG("get_isonchain: {}", text);

    Answer(res, IsOnChainAnswer(request.txhash, code, answer).paseToString());
}

// The code does not choose the branch: a nonzero code with a rate reports both. Code -3 without a
// rate gives ErrorCode "-3", the asked hash and an empty pro. Only the first entry is read, which
// suits the route because it asks about a single hash.
get_isonchain_ack IsOnChainAnswer(const std::string& txhash, int code, const IsOnChainAck& answer) {
    get_isonchain_ack ack;
    if (answer.percentage_size() > 0) {
        ack.txhash = answer.percentage(0).hash();
        ack.pro = std::to_string(answer.percentage(0).rate());
    } else {
        ack.txhash = txhash;
    }
    ack.ErrorCode = std::to_string(code);
    return ack;
}

void get_rsa_pub(const HttpRequest&, HttpResponse& res) {
    const std::string pub = MagicSingleton<envelop>::GetInstance()->getPubstr();
    rsa_pubstr_ack ack;
    // The size goes along with the pointer, so the key's length does not depend on a terminating
    // zero.
    ack.rsa_pubstr = Base64().Encode(reinterpret_cast<const unsigned char*>(pub.data()), static_cast<int>(pub.size()));
    Answer(res, ack.paseToString());
}
