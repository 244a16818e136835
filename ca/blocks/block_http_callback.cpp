/*
 * Turns blocks into JSON documents and posts them over HTTP from a background thread. Callers
 * build the text on their own thread and leave it in one mutex-guarded queue, paired with the path
 * suffix it goes to. The worker takes texts from the front, one at a time, and posts each without
 * holding the lock, so a slow endpoint delays no caller. The endpoint fields are written before
 * the thread starts and only read afterwards, which is why they need no lock.
 */
#include "ca/blocks/block_http_callback.h"
#include "utils/text/json_bounds.h"

#include <algorithm>
#include <random>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "transaction.pb.h"

CBlockHttpCallback::CBlockHttpCallback() {
    Config::HttpCallback config;
    MagicSingleton<Config>::GetInstance()->GetHttpCallback(config);
    if (!config.ip.empty() && config.port != 0) {
        Start(config.ip, static_cast<int>(config.port), config.path);
    } else {
        ERRORLOG("Http callback is not config!");
    }
}

CBlockHttpCallback::~CBlockHttpCallback() {
    // The workers use this object: they are woken and joined, never left
    // behind a destroyed instance.
    Stop();
    {
        // Taking the mutex closes a gap: a worker that has just seen running_ true under this lock
        // is already waiting by the time it is acquired here, so the notify cannot slip past it
        // and leave join hanging.
        std::lock_guard<std::mutex> lock(queue_.mutex);
        queue_.signal.notify_all();
    }
    if (worker_.joinable()) worker_.join();
}

int CBlockHttpCallback::Start(const std::string& ip, int port, const std::string& path) {
    // A second call keeps the first endpoint and still returns 1.
    if (worker_.joinable()) return 1;
    ip_ = ip;
    port_ = port;
    path_ = path;
    // Set before the thread exists, or Work could read false and end at once.
    running_ = true;
    worker_ = std::thread([this] { Work(); });
    return 1;
}

void CBlockHttpCallback::Stop() { running_ = false; }

namespace {
constexpr const char* kAddPath = "/addblock";
constexpr const char* kRollbackPath = "/rollbackblock";
}  // namespace

// Takes no lock itself, so the caller must hold the queue's mutex. Suffixes are compared as text,
// not as pointers.
size_t CBlockHttpCallback::Queue::Count(const char* suffix) const {
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(),
                                             [&](const auto& text) { return std::string_view(text.first) == suffix; }));
}

int CBlockHttpCallback::Push(const char* suffix, const std::string& json) {
    if (json.empty()) return 0;
    {
        std::lock_guard<std::mutex> lock(queue_.mutex);
        // An endpoint that stops answering must not let the queue grow
        // without bound.
        if (queue_.texts.size() >= kMaxQueued) {
            ERRORLOG("block callback queue full ({} texts): the oldest is dropped", kMaxQueued);
            queue_.texts.pop_front();
        }
        // Only the suffix pointer is stored, so it must outlive the queue, as the two path
        // constants do.
        queue_.texts.emplace_back(suffix, json);
    }
    queue_.signal.notify_all();
    return 1;
}

int CBlockHttpCallback::AddBlock(const CBlock& block) { return AddBlock(ToJson(block)); }
int CBlockHttpCallback::AddBlock(const std::string& json) { return Push(kAddPath, json); }
int CBlockHttpCallback::RollbackBlock(const CBlock& block) { return RollbackBlockStr(ToJson(block)); }
int CBlockHttpCallback::RollbackBlockStr(const std::string& json) { return Push(kRollbackPath, json); }

void CBlockHttpCallback::Test() {
    std::random_device device;
    std::mt19937 engine(device());
    std::uniform_int_distribution<int> dist(1, 32767);
    AddBlock("Test http callback, ID: " + std::to_string(dist(engine)));
}

std::string CBlockHttpCallback::ToJson(const CBlock& block) {
    nlohmann::json root;
    root["hash"] = block.hash();
    root["height"] = block.height();
    root["time"] = block.time();
    nlohmann::json txs;  // null until a transaction is listed
    for (const auto& tx_bytes : block.txs()) {
        const CTransaction& tx = tx_bytes;
        const bool genesis = tx.type() == global::ca::kGenesisTransactionType;
        if (tx.type() != global::ca::kTransactionType && !genesis) continue;
        nlohmann::json item;
        if (!genesis && tx.txtype() == static_cast<uint32_t>(global::ca::TxType::kTxTypeBonus)) {
            // Data that is not a JSON object carries no "TxInfo": null.
            const nlohmann::json data = json_bounds::ParseOrDiscard(tx.data());
            item["data"] = data.is_object() && data.contains("TxInfo") ? data["TxInfo"] : nlohmann::json();
        }
        item["time"] = tx.time();
        item["hash"] = tx.hash();
        // push_back turns the missing entry into an array; with no owner the "from" key is absent.
        for (const auto& owner : tx.utxo().owner()) item["from"].push_back(owner);
        for (const auto& out : tx.utxo().vout()) {
            nlohmann::json o;
            o[genesis ? "addr" : "pub"] = out.addr();
            o["value"] = out.value();
            item["to"].push_back(o);
        }
        item["type"] = tx.txtype();
        txs.push_back(item);
    }
    root["tx"] = txs;
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw on the caller's
    // thread.
    return root.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool CBlockHttpCallback::SendBlockHttp(const std::string& json, const std::string& suffix) {
    httplib::Client client(ip_, port_);
    client.set_connection_timeout(300, 0);
    client.set_read_timeout(5, 0);
    client.set_write_timeout(5, 0);
    client.set_keep_alive(false);
    client.set_follow_location(false);
    // A path_ of "/api" and the suffix "/addblock" post to "/api/addblock".
    auto res = client.Post((path_ + suffix).c_str(), json, "application/json");
    // Empty only when no response arrived: a status of 404 or 500 still returns true.
    if (!res) {
        DEBUGLOG("Client post failed");
        return false;
    }
    DEBUGLOG("status:{}, Content-Type:{}, body:{}", res->status, res->get_header_value("Content-Type"), res->body);
    return true;
}

int CBlockHttpCallback::Work() {
    while (running_) {
        std::pair<const char*, std::string> text;
        {
            std::unique_lock<std::mutex> lock(queue_.mutex);
            // Tested again after each wake-up, since a wait can end spuriously.
            while (queue_.texts.empty() && running_) {
                DEBUGLOG("Enter waiting for condition variable.");
                queue_.signal.wait(lock);
            }
            if (!running_) break;
            DEBUGLOG("Handle the first block...");
            text = std::move(queue_.texts.front());
            queue_.texts.pop_front();
        }
        SendBlockHttp(text.second, text.first);
    }
    return 1;
}
