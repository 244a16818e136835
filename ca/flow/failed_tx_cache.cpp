#include "ca/flow/failed_tx_cache.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/flow/tx_flow.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "transaction.pb.h"

namespace {
// The admission window: a transaction further than this from now is refused.
constexpr uint64_t kTimeWindow = 10000000;

uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }
}  // namespace

FailedTransactionCache::FailedTransactionCache() { Start_Timer(); }

FailedTransactionCache::~FailedTransactionCache() { retry_timer.Cancel(); }

void FailedTransactionCache::Start_Timer()
{
    retry_timer.AsyncLoop(kPeriodMs, [this] {
        if (!is_empty()) Check();
    });
}

void FailedTransactionCache::stop_Timer() { retry_timer.Cancel(); }

bool FailedTransactionCache::is_empty()
{
    std::shared_lock<std::shared_mutex> lock(parked_mutex);
    return parked.empty();
}

int FailedTransactionCache::Add(uint64_t height, const TxMsgReq& msg)
{
    ParkedTx entry;
    entry.msg = msg;
    CTransaction tx;
    if (tx.ParseFromString(msg.txmsginfo().tx()))
    {
        entry.hash = ca_algorithm::CalcTransactionHash(tx);
        entry.time = tx.time();
    }
    else
    {
        // Admission parks only what parses; anything else is keyed by its
        // bytes and leaves at the first pass (time 0 is out of the window).
        entry.hash = msg.txmsginfo().tx();
    }

    std::unique_lock<std::shared_mutex> lock(parked_mutex);
    std::set<std::string>& hashes = parked_hashes[height];
    if (hashes.count(entry.hash) > 0) return 0;
    if (hashes.size() >= max_per_height || parked_total >= max_parked)
    {
        if (hashes.empty()) parked_hashes.erase(height);
        return -1;
    }
    hashes.insert(entry.hash);
    parked[height].push_back(std::move(entry));
    ++parked_total;
    return 0;
}

void FailedTransactionCache::Check()
{
    uint64_t top = 0;
    if (DBReader().GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        top = 0;
    }
    const std::vector<Node> peers = MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false);
    const size_t needed = std::min(kRetryPeers, peers.size());
    const uint64_t now = ca_clock::Now();

    std::vector<TxMsgReq> retries;
    {
        std::unique_lock<std::shared_mutex> lock(parked_mutex);
        for (auto it = parked.begin(); it != parked.end();)
        {
            const uint64_t height = it->first;
            auto& list = it->second;
            const size_t before = list.size();
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const ParkedTx& p) {
                                          if (Distance(now, p.time) <= kTimeWindow) return false;
                                          parked_hashes[height].erase(p.hash);
                                          DEBUGLOG("parked transaction {} at height {} dropped: out of the time window",
                                                   p.hash.substr(0, 6), height);
                                          return true;
                                      }),
                       list.end());
            parked_total -= before - list.size();

            const size_t reached = static_cast<size_t>(std::count_if(
                peers.begin(), peers.end(), [height](const Node& n) { return uint64_t{n.height} >= height; }));
            bool remove = list.empty();
            if (!remove && reached >= needed && top >= height)
            {
                for (ParkedTx& p : list) retries.push_back(std::move(p.msg));
                remove = true;
            }
            else if (!remove && height > top + kDropAbove)
            {
                remove = true;
            }
            if (remove)
            {
                parked_total -= list.size();
                parked_hashes.erase(height);
                it = parked.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    // Handed over outside the lock: the hand-over may run admission, which
    // can park again.
    for (const TxMsgReq& msg : retries) Retry(msg);
}

void FailedTransactionCache::Retry(const TxMsgReq& msg)
{
    std::function<void(const TxMsgReq&)> hook;
    {
        std::shared_lock<std::shared_mutex> lock(parked_mutex);
        hook = retry_hook;
    }
    if (hook)
    {
        hook(msg);
        return;
    }
    MagicSingleton<taskPool>::GetInstance()->commit_tx_task([msg] { RetryParkedTx(msg); });
}

std::map<uint64_t, size_t> FailedTransactionCache::counts()
{
    std::shared_lock<std::shared_mutex> lock(parked_mutex);
    std::map<uint64_t, size_t> out;
    for (const auto& [height, list] : parked) out[height] = list.size();
    return out;
}

void FailedTransactionCache::SetLimitsForTest(size_t perHeight, size_t total)
{
    std::unique_lock<std::shared_mutex> lock(parked_mutex);
    max_per_height = perHeight;
    max_parked = total;
}

void FailedTransactionCache::SetRetryForTest(std::function<void(const TxMsgReq&)> retry)
{
    std::unique_lock<std::shared_mutex> lock(parked_mutex);
    retry_hook = std::move(retry);
}

void RetryParkedTx(const TxMsgReq& msg)
{
    CTransaction tx;
    const int ret = DoHandleTx(std::make_shared<TxMsgReq>(msg), tx);
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    if (ret != 0)
        DEBUGLOG("TTT tx verify <fail!!!> txhash:{}, ret:{}", tx.hash(), ret);
    else
        DEBUGLOG("TTT tx verify <success> txhash:{}", tx.hash());
}
