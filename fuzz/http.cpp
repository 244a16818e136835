// What the HTTP API parses: the JSON-RPC body of "/", the JSON records of
// the request and answer bodies (a wallet's signed transaction for
// "/send_message" among them), query parameters read as numbers, the date
// and text of a log search, and a whole request as the server reads it.
// Byte 0 picks the part, the rest is the request text.
//
// The JSON-RPC answer is always a JSON object with "jsonrpc" "2.0" and an
// "id"; a record that reads prints a text that reads back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/interface/json_record.h"
#include "api/interface/tx.h"
#include "api/log_search.h"
#include "net/http_message.h"
#include "net/http_server.h"
#include "fuzz/fuzz_check.h"

namespace {

template <typename Record>
void RoundTrip(const std::string& text) {
    Record first;
    if (!first.paseFromJson(text)) return;
    std::string printed;
    try {
        printed = first.paseToString();
    } catch (const nlohmann::json::exception&) {
        // Only a member that is no valid UTF-8 may refuse to print, and
        // strict reading never stores one.
        abort();
    }
    // A printed map entry holds every key, so a text at the value bound
    // may print beyond it; only such a text may fail to read back.
    if (!json_bounds::WithinLimits(printed, json_record::kLimits)) return;
    Record second;
    check(second.paseFromJson(printed));
    check(second.paseToString() == printed);
}

void Records(uint8_t pick, const std::string& text) {
    switch (pick % 14) {
        case 0: RoundTrip<tx_ack>(text); break;  // "/send_message"
        case 1: RoundTrip<tx_req>(text); break;
        case 2: RoundTrip<get_stake_req>(text); break;
        case 3: RoundTrip<get_invest_req>(text); break;
        case 4: RoundTrip<get_declare_req>(text); break;
        case 5: RoundTrip<balance_req>(text); break;
        case 6: RoundTrip<get_tx_info_req>(text); break;
        case 7: RoundTrip<deploy_contract_req>(text); break;
        case 8: RoundTrip<call_contract_req>(text); break;
        case 9: RoundTrip<contract_info>(text); break;
        case 10: RoundTrip<deployers_ack>(text); break;
        case 11: RoundTrip<rsa_code>(text); break;
        case 12: RoundTrip<getsigvalue_ack>(text); break;
        default: RoundTrip<stake_node_list>(text); break;
    }
}

void JsonRpc(const std::string& body) {
    HttpRequest req;
    req.body = body;
    HttpResponse res;
    api_jsonrpc(req, res);
    const auto answer = nlohmann::json::parse(res.body, nullptr, false);
    check(answer.is_object() && answer.value("jsonrpc", "") == "2.0" && answer.contains("id"));
}

void Params(const std::string& query) {
    HttpRequest req;
    ParseQueryText(query, req.params);
    for (const char* name : {"num", "top", "height", "hash", "line"}) {
        const long v = ParamToLong(req, name, -7);
        if (!req.has_param(name)) check(v == -7);
    }
    const int n = static_cast<int>(ParamToLong(req, "num", 3));
    const auto pages = paginate(req.get_param_value("time"), n);
    if (n < 1) check(pages.empty());
}

void LogSearch(const std::string& time) {
    ParseDateInText(time);
    FindLogFileByDate({"zav_2026-03-04.log", "zav_2026-03-05.log", "zav_bad.log"}, time);
    const std::string answer = LogSearchAnswer("fuzz-logs", "2026-03-05 10:00:00", time, 3);
    check(answer.size() <= (2u << 20));
}

// A request read is never more than its bytes: the head read ends within
// them, the path and every name and value are no longer than the text they
// came from, and an answer head written from its headers is well formed.
void Request(const std::string& bytes) {
    HttpRequest req;
    const HttpParse parse = ParseRequest(bytes, req);
    check(parse.head_length <= bytes.size());
    check(req.path.size() <= bytes.size() && req.headers.size() <= bytes.size());
    if (parse.status == 0) check(!req.method.empty() && (req.version == "HTTP/1.1" || req.version == "HTTP/1.0"));
    HttpResponse res;
    res.status = parse.status == 0 ? 200 : parse.status;
    for (const auto& [name, value] : req.headers) res.set_header(name, value);
    const std::string head = WriteAnswerHead(res);
    check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
    check(head.find("\r\n\r\n") == head.size() - 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // JSON-RPC methods: the node registers none; these reach the answer
    // paths behind a method: any JSON value as result, the id echoed.
    HttpServer::rpc_cbs["echo"] = [](const nlohmann::json& params) { return params; };
    HttpServer::rpc_cbs["throw"] = [](const nlohmann::json& params) { return params.at("x"); };
    std::filesystem::create_directories("fuzz-logs");
    std::ofstream("fuzz-logs/zav_2026-03-05.log")
        << "[2026-03-05 09:59:59.001] start\nline a\n[2026-03-05 10:00:00.000] tick\nline b\nline c\n"
        << std::string(3000, 'x') << "\n[2026-03-05 10:00:01.000] end\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (data[0] % 5) {
        case 0: JsonRpc(text); break;
        case 1: Records(data[1], text); break;
        case 2: Params(text); break;
        case 3: LogSearch(text); break;
        default: Request(text); break;
    }
    return 0;
}
