#include "api/http_api.h"
#include "utils/text/json_bounds.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "api/api_test_drivers.h"
#include "api/interface/json_record.h"
#include "api/interface/tx.h"
#include "api/log_search.h"
#include "api/lookup_api.h"
#include "api/node_status.h"
#include "api/rates_api.h"
#include "api/system_info.h"
#include "api/wallet_api.h"
#include "block.pb.h"
#include "ca/rules/block_print.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/http_server.h"
#include "transaction.pb.h"
#include "utils/accounts/base58.h"

#include "ca/flow/tx_flow.h"
#include "common/magic_singleton.h"
#include "net/peer_node.h"

using nlohmann::json;

void ca_register_http_callbacks() {
    struct Route {
        const char* path;
        HttpServer::Handler handler;
        // The most bytes of a large answer (see registerCallback); 0 for
        // the routes whose answers stay small.
        size_t largest_answer = 0;
    };
    // The route table in its fixed order; the rows of the test-driver,
    // wallet and lookup routes go where their comments stand. Diagnostic
    // and test-driver routes answer only behind the debug gate.
    const auto debug = HttpServer::debugOnly;
    const Route routes[] = {
        {"/", api_jsonrpc},
        {"/block", api_print_block, kMaxListingAnswerBytes},
        {"/info", debug(api_info)},
        {"/get_block", api_get_block, kMaxBlockAnswerBytes},
        {"/log", debug(api_get_log_line)},
        {"/system_info", debug(get_all_system_info)},
        {"/bandwidth", debug(api_get_real_bandwidth)},
        {"/block_info", api_get_block_info, kMaxBlockTextBytes},
        {"/get_tx_info", api_get_tx_info, kMaxTxInfoBytes},
        {"/pub", debug(api_pub)},
        {"/startautotx", debug(api_start_autotx)},
        {"/endautotx", debug(api_end_autotx)},
        {"/autotxstatus", debug(api_status_autotx)},
        {"/filterheight", debug(api_filter_height)},
        {"/echo", debug(api_test_echo)},
        {"/ip", debug(api_ip)},
        {"/normal", debug(api_normal)},
        {"/get_height", jsonrpc_get_height},
        {"/get_balance", jsonrpc_get_balance},
        {"/deploy_contract_req", deploy_contract},
        {"/call_contract_req", call_contract},
        {"/get_transaction_req", get_transaction},
        {"/get_stakeutxo_req", get_stakeutxo},
        {"/get_disinvestutxo_req", get_disinvestutxo},
        {"/get_stake_req", get_stake},
        {"/get_unstake_req", get_unstake},
        {"/get_invest_req", get_invest},
        {"/get_disinvest_req", get_disinvest},
        {"/get_rates_info", api_get_rates_info},
        {"/get_bonus_req", get_bonus},
        {"/send_message", send_message},
        {"/get_rsa_pub_req", get_rsa_pub},
        {"/get_isonchain", get_isonchain},
        {"/deployers_req", get_deployer},
        {"/deploy_utxo_req", get_deployerutxo},
        {"/get_restinverst_req", get_restinvest},
        {"/get_all_stake_node_list_ack", get_all_stake_node_list_ack},
    };
    for (const Route& route : routes) HttpServer::registerCallback(route.path, route.handler, route.largest_answer);
    HttpServer::start();
}

long ParamToLong(const HttpRequest& req, const char* name, long fallback) {
    if (!req.has_param(name)) return fallback;
    // strtol is the atol rule with a defined result on overflow.
    return std::strtol(req.get_param_value(name).c_str(), nullptr, 10);
}

namespace {

// Parameters that the routes treat as a C int.
int ParamToInt(const HttpRequest& req, const char* name, int fallback) {
    return static_cast<int>(ParamToLong(req, name, fallback));
}

uint64_t ChainTop(DBReader& reader) {
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) top = 0;
    return top;
}

}  // namespace

void api_jsonrpc(const HttpRequest& req, HttpResponse& res) {
    json answer;
    answer["jsonrpc"] = "2.0";
    try {
        const json request = json_bounds::Parse(req.body, json_record::kLimits);
        const std::string method = request.at("method").get<std::string>();
        auto it = HttpServer::rpc_cbs.find(method);
        if (it == HttpServer::rpc_cbs.end()) {
            answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
            answer["id"] = "";
        } else {
            const auto params = request.find("params");
            answer = it->second(params == request.end() ? json() : *params);
            const json& id = request.at("id");
            if (id.is_number_float()) {
                // Cut to an integer; a value beyond int's range takes the
                // nearest end instead of being undefined.
                answer["id"] = static_cast<int>(std::clamp(id.get<double>(), double{INT_MIN}, double{INT_MAX}));
            } else if (id.is_number()) {
                answer["id"] = id.get<int>();
            } else {
                answer["id"] = id.get<std::string>();
            }
            answer["jsonrpc"] = "2.0";
        }
    } catch (const std::exception&) {
        // A method may have replaced the answer with something that is no
        // object; the error still has to be an object member.
        if (!answer.is_object()) answer = {{"jsonrpc", "2.0"}};
        answer["error"] = {{"code", -32700}, {"message", "Internal error"}};
        answer["id"] = "";
    }
    res.set_content(answer.dump(4), "application/json");
}

void jsonrpc_get_height(const HttpRequest&, HttpResponse& res) {
    DBReader reader;
    the_top ack;
    ack.top = std::to_string(ChainTop(reader));
    res.set_content(ack.paseToString(), "application/json");
}

void jsonrpc_get_balance(const HttpRequest& req, HttpResponse& res) {
    balance_req request;
    request.paseFromJson(req.body);
    balance_ack ack;
    if (!CheckBase58Addr(request.addr, kBase58Ver_All)) {
        ack.ErrorCode = "-1";
        ack.ErrorMessage = "address is invalid ";
        res.set_content(ack.paseToString(), "application/json");
        return;
    }
    uint64_t balance = 0;
    if (GetBalanceByUtxo(request.addr, balance) != 0) {
        ack.ErrorCode = "-2";
        ack.ErrorMessage = "search balance failed";
    }
    ack.balance = std::to_string(balance);
    res.set_content(ack.paseToString(), "application/json");
}

void api_print_block(const HttpRequest& req, HttpResponse& res) {
    // Every listed height is read (and with pre_hash_flag every block of
    // it parsed): the count is bounded as on "/get_block", and a count of
    // 0 or less, which would walk the whole chain, is refused.
    const long requested = ParamToLong(req, "num", 100);
    if (requested <= 0) {
        res.set_content(kPrintBlockNumError, "text/plain");
        return;
    }
    const int num = static_cast<int>(std::min<long>(requested, kMaxListedHeights));
    const int height = ParamToInt(req, "height", 0);
    const bool hash = ParamToInt(req, "hash", 0) != 0;
    const bool pre_hash_flag = req.has_param("pre_hash_flag");
    std::string text;
    if (hash) {
        text = printBlocksHash(num, pre_hash_flag);
    } else if (height != 0) {
        text = printRangeBlocks(height, num, pre_hash_flag);
    } else {
        text = printBlocks(num, pre_hash_flag);
    }
    HttpServer::setContent(res, std::move(text), "text/plain");
}

void api_get_block(const HttpRequest& req, HttpResponse& res) {
    const int top = ParamToInt(req, "top", 0);
    const int num = std::min(ParamToInt(req, "num", 0), kMaxListedHeights);
    if (top < 0 || num <= 0) {
        ERRORLOG("api_get_block top < 0||num <= 0");
        return;
    }
    DBReader reader;
    const uint64_t chain_top = ChainTop(reader);
    if (chain_top < static_cast<uint64_t>(top)) {
        ERRORLOG("api_get_block begin > mytop");
        return;
    }
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(top) + num, chain_top);
    // The array is written block by block, as its compact dump would be;
    // only one block's document is held at a time, and the answer is
    // written in place, in room taken once for the largest answer.
    std::string text;
    text.reserve(kMaxBlockAnswerBytes + 2);
    text += '[';
    bool first_block = true;
    // Stored bytes parsed so far: the parsing stops at kMaxBlockReadBytes
    // as the answer stops at its own bound, so the work is bounded before
    // each block is parsed, whatever part of a block its document shows.
    size_t parsed = 0;
    bool over = false;
    for (uint64_t height = top; height <= end && !over; ++height) {
        const bool first_height = height == static_cast<uint64_t>(top);
        std::vector<std::string> hashes;
        if (reader.GetBlockHashsByBlockHeight(height, hashes) != DB_SUCCESS) return;
        // Where this height's blocks begin in the answer.
        const size_t mark = text.size();
        for (const auto& hash : hashes) {
            std::string raw;
            if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS) return;
            // The first block read is always parsed, even alone beyond the
            // bound; from then on the bound holds whether or not earlier
            // blocks parsed.
            if (parsed > 0 && parsed + raw.size() > kMaxBlockReadBytes) {
                over = true;
                break;
            }
            parsed += raw.size();
            json block;
            BlockInvert(raw, block);
            // A stored block that does not parse is left out.
            if (block.is_null()) continue;
            if (!first_block) text += ',';
            first_block = false;
            text += block.dump();
            // A first height beyond the bound is cut after the block that
            // crosses it.
            if (first_height && text.size() - mark > kMaxBlockAnswerBytes) break;
        }
        // Later heights are answered whole or not at all.
        if (!first_height && (over || text.size() > kMaxBlockAnswerBytes)) {
            text.resize(mark);
            break;
        }
    }
    text += ']';
    HttpServer::setContent(res, std::move(text), "application/json");
}

void api_get_block_info(const HttpRequest& req, HttpResponse& res) {
    const std::string hash = req.get_param_value("block_hash");
    if (hash.empty()) {
        res.set_content("get block_hash error", "text/plain");
        return;
    }
    DBReader reader;
    std::string raw;
    if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS) {
        res.set_content("block_hash error", "text/plain");
        return;
    }
    CBlock block;
    if (!block.ParseFromString(raw)) {
        res.set_content("block ParseFromString error", "text/plain");
        return;
    }
    std::ostringstream text;
    printBlock(block, false, text);
    HttpServer::setContent(res, std::move(text).str(), "text/plain");
}

void api_get_tx_info(const HttpRequest& req, HttpResponse& res) {
    get_tx_info_req request;
    request.paseFromJson(req.body);
    get_tx_info_ack ack;
    auto answer = [&](const char* code, const char* message) {
        ack.ErrorCode = code;
        ack.ErrorMessage = message;
        res.set_content(ack.paseToString(), "application/json");
    };

    DBReader reader;
    std::string raw, block_hash;
    unsigned int height = 0;
    if (reader.GetTransactionByHash(request.txhash, raw) != DB_SUCCESS) return answer("-1", "txhash error");
    if (reader.GetBlockHashByTransactionHash(request.txhash, block_hash) != DB_SUCCESS) {
        return answer("-2", "Block error");
    }
    if (reader.GetBlockHeightByBlockHash(block_hash, height) != DB_SUCCESS) return answer("-3", "Block error");
    CTransaction tx;
    if (!tx.ParseFromString(raw)) return answer("-4", "tx ParseFromString error");

    // A failed conversion keeps whatever text it produced.
    (void)google::protobuf::util::MessageToJsonString(tx, &ack.tx);
    ack.blockhash = block_hash;
    ack.blockheight = height;
    HttpServer::setContent(res, ack.paseToString(), "application/json");
}

void api_filter_height(const HttpRequest&, HttpResponse& res) {
    DBReader reader;
    const uint64_t top = ChainTop(reader);
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    std::vector<Node> kept;
    for (const Node& node : peers->get_nodelist(static_cast<NodeType>(0), false)) {
        if (node.height == top) kept.push_back(node);
    }
    std::ostringstream text;
    text << "My Top : " << top << "\n"
         << "Public PeerNode size is: " << kept.size() << "\n"
         << peers->nodelist_info(kept) << "\n\n";
    res.set_content(text.str(), "text/plain");
}

std::vector<std::string> paginate(const std::string& text, int n) {
    std::vector<std::string> pages;
    if (n < 1) return pages;
    std::istringstream in(text);
    std::string line, page;
    int lines = 0;
    while (std::getline(in, line)) {
        page += line;
        page += "\n";
        if (++lines == n) {
            pages.push_back(std::move(page));
            page.clear();
            lines = 0;
        }
    }
    if (lines > 0) pages.push_back(std::move(page));
    return pages;
}

std::optional<std::vector<pid_t>> ListProcessIds(const std::string& proc) {
    DIR* dir = opendir(proc.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<pid_t> pids;
    while (const dirent* entry = readdir(dir)) {
        char* rest = nullptr;
        errno = 0;
        const long pid = std::strtol(entry->d_name, &rest, 10);
        if (errno != 0 || rest == entry->d_name || *rest != '\0' || pid < 1 || pid > INT_MAX) continue;
        pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::map<pid_t, ProcessInfo> ScanProcesses() {
    std::map<pid_t, ProcessInfo> processes;
    for (const pid_t pid : ListProcessIds().value_or(std::vector<pid_t>{})) {
        const std::string base = "/proc/" + std::to_string(pid);
        ProcessInfo info;
        std::ifstream cmdline(base + "/cmdline");
        std::getline(cmdline, info.cmdline);
        if (DIR* fds = opendir((base + "/fd").c_str())) {
            while (const dirent* fd = readdir(fds)) {
                if (fd->d_name[0] == '.') continue;
                char target[1024];
                const ssize_t n = readlink((base + "/fd/" + fd->d_name).c_str(), target, sizeof(target) - 1);
                if (n < 0) continue;
                info.fdTargets.emplace_back(target, static_cast<size_t>(n));
            }
            closedir(fds);
        }
        info.fdCount = static_cast<int>(info.fdTargets.size());
        processes[pid] = std::move(info);
    }
    return processes;
}
