// The HTTP API's routes: the route table that ca_register_http_callbacks
// hands to the server, the JSON-RPC endpoint and the chain-query routes
// (all read-only, each request with its own DBReader), and the module's
// small helpers. Every handler answers through the response it is given.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/http_message.h"

// Registers the route table in its fixed order, then starts the server.
// Called once by the process's start-up, right after the chain service has
// started and before the network, when "rpc" is true.
void ca_register_http_callbacks();

// "/": JSON-RPC 2.0 over the methods of HttpServer::rpc_cbs.
void api_jsonrpc(const HttpRequest& req, HttpResponse& res);
// "/get_height": the chain top as a the_top record.
void jsonrpc_get_height(const HttpRequest& req, HttpResponse& res);
// "/block": block hashes per height as text (parameters num, height, hash,
// pre_hash_flag); num is cut to kMaxListedHeights, and a num of 0 or less
// answers kPrintBlockNumError.
inline constexpr int kMaxListedHeights = 500;
inline constexpr const char* kPrintBlockNumError = "num error: num must be 1 or more";
void api_print_block(const HttpRequest& req, HttpResponse& res);
// The largest answers the routes below build, which the server sets aside
// before it runs them: a listing of 500 heights; one block of at most
// 1,000,000 stored bytes as text (hexadecimal signatures double their
// bytes); one stored transaction as JSON (base64 bytes).
inline constexpr size_t kMaxListingAnswerBytes = 1u << 20;
inline constexpr size_t kMaxBlockTextBytes = 3u << 20;
inline constexpr size_t kMaxTxInfoBytes = 2u << 20;
// "/get_block": the block documents of heights top to top + num (num at
// most 500) as one JSON array; any failure answers nothing. The answer
// stops before the first height that would take it past
// kMaxBlockAnswerBytes: it holds whole heights, at least the first one (cut
// after the block that crosses the bound when that height alone does).
// Stored block bytes parsed for one answer are bounded the same way by
// kMaxBlockReadBytes: the answer then stops before the height whose block
// would pass it (the first height is cut after the block before it).
inline constexpr size_t kMaxBlockAnswerBytes = 4u << 20;
inline constexpr size_t kMaxBlockReadBytes = 16u << 20;
void api_get_block(const HttpRequest& req, HttpResponse& res);
// "/block_info": one block as text, by block_hash.
void api_get_block_info(const HttpRequest& req, HttpResponse& res);
// "/get_tx_info": a stored transaction with its block hash and height.
void api_get_tx_info(const HttpRequest& req, HttpResponse& res);

// "/get_balance": the balance of an address as a balance_ack record.
void jsonrpc_get_balance(const HttpRequest& req, HttpResponse& res);

// "/filterheight": the own top and the peers that stand at it, as text.
void api_filter_height(const HttpRequest& req, HttpResponse& res);

// A numeric query parameter by the C atol rule (blanks, sign, digits;
// anything else gives 0), or `fallback` when the parameter is absent.
long ParamToLong(const HttpRequest& req, const char* name, long fallback);

// Splits text into lines and groups them into pages of n lines, each line
// ending with "\n"; the last page may be shorter. Nothing for an empty text
// or an n below 1.
std::vector<std::string> paginate(const std::string& text, int n);

struct ProcessInfo {
    std::string cmdline;                 // first line of /proc/<pid>/cmdline, NULs kept
    int fdCount = 0;                     // number of descriptor targets read
    std::vector<std::string> fdTargets;  // where /proc/<pid>/fd/* lead
};
// Every process of /proc by id.
std::map<pid_t, ProcessInfo> ScanProcesses();
// The process ids (names that are numbers of at least 1) of a process
// directory such as "/proc", ascending; nothing when it cannot be read.
std::optional<std::vector<pid_t>> ListProcessIds(const std::string& proc = "/proc");
