// Fixture of the block-pool tests: a real store on the test genesis in a
// working directory of its own, a fixed clock, a peer table, funded keys,
// qualified flow signers (keys 200 .. 218) and genuine blocks (packager plus
// 14 of its transactions' flow signers) that pass the full block check, and
// read access to the pool's queues.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block.pb.h"
#include "ca/blocks/block_pool.h"
#include "common/magic_singleton.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/net/peer_util.h"
#include "tests/harness/time_units.h"
#include "tests/harness/wait.h"

namespace pooltest {

// Every entry of the open store; lists ("_"-joined: an address's outputs,
// a height's blocks), which grow in the order blocks are saved, as sets.
std::map<std::string, std::string> DumpStore();

// Closes the chain store and drops the block pool, the HTTP callback and
// the bonus address cache with it, and gives the clock back.
void CloseChain();

// Day 5 after genesis, noon: the time of the fixture's blocks.
extern const uint64_t kT0;
constexpr uint64_t kCoins = 1000000000;  // what each funded key holds

// The pool's queues, read and changed by tests.
class PoolAccess : public BlockHelper {
public:
    static BlockHelper& Pool() { return *MagicSingleton<BlockHelper>::GetInstance(); }
    static std::mutex& PoolMutex() { return Pool().*(&PoolAccess::pool_mutex); }
    static BlockSet& Broadcast() { return Pool().*(&PoolAccess::broadcast_blocks); }
    static auto& Status() { return Pool().*(&PoolAccess::broadcast_status); }
    static auto& DoubleSpend() { return Pool().*(&PoolAccess::DoubleSpend_blocks); }
    static auto& Pending() { return Pool().*(&PoolAccess::pending_blocks); }
    static auto& HashPending() { return Pool().*(&PoolAccess::hash_pending_blocks); }
    static auto& Missing() { return Pool().*(&PoolAccess::missing_blocks); }
    static auto& UtxoMissing() { return Pool().*(&PoolAccess::utxo_missing_blocks); }
    static auto& RollbackQueue() { return Pool().*(&PoolAccess::rollback_blocks); }
    static auto& MissingUtxos() { return Pool().*(&PoolAccess::missing_utxos); }
    static bool SaveEnabled() { return Pool().*(&PoolAccess::sync_save_enabled); }
    static bool MissingPrehash() { return PoolAccess::missing_prehash; }
    static int RunRollbacks() { return Pool().RollbackBlocks(); }
    static void RecordDoubleSpend(const CBlock& block)
    {
        (Pool().*(&PoolAccess::RememberDoubleSpend))(block, std::nullopt);
    }
    // Files the block's hash as broadcast by sender.
    static void SentBy(const CBlock& block, const std::string& sender)
    {
        std::lock_guard<std::mutex> lock(Pool().*(&PoolAccess::status_mutex));
        (Pool().*(&PoolAccess::status_shares)).Add(block.hash(), sender);
    }
    // Whose share the block is charged to in the pool's tables.
    static std::string ChargedTo(const CBlock& block) { return (Pool().*(&PoolAccess::SenderOf))(block); }
    static void StopWaiting(const CBlock& block)
    {
        std::lock_guard<std::mutex> lock(PoolMutex());
        (Pool().*(&PoolAccess::DropWaiting))(block.hash());
    }
};

class PoolTest : public nettest::PeerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    static void SetNow(uint64_t now);
    // A fresh store and pool in place of the test's own: SetUp again.
    void Reopen()
    {
        TearDown();
        Reset();
        SetUp();
    }
    std::string LogText() const { return log_->Text(); }

    // Key i's funded output (a mint in block 1, worth kCoins).
    std::string Funded(int key) const;
    // A transfer from key `from` of `amount` to key `to`, spending prev
    // (worth in_value), packaged by `from` and flow-signed by keys 200..218.
    static CTransaction Pay(int from, const std::string& prev, uint64_t in_value, int to, uint64_t amount,
                            uint64_t time);
    // A genuine block on prev: signed by the transactions' packager (key
    // `packager`) and 14 of the flow signers.
    static CBlock Genuine(const CBlock& prev, const std::vector<CTransaction>& txs, uint64_t time, int packager = 1);
    static CBlock Genuine(uint64_t height, const std::string& prev_hash, const std::vector<CTransaction>& txs,
                          uint64_t time, int packager = 1);
    // A genuine block whose packager `key` pays 10 of its funded output to
    // key 6 (each key can do so once on a chain).
    CBlock Spending(const CBlock& prev, int key, uint64_t time) const;
    CBlock Spending(uint64_t height, const std::string& prev_hash, int key, uint64_t time) const;
    // Writes the block with the chain rules alone and commits it.
    static void StoreDirect(const CBlock& block);
    // Empty genuine blocks on the top until it reaches height; the last.
    CBlock GrowTo(uint64_t height);
    static bool Stored(const std::string& hash);
    static uint64_t Top();
    // Waits until the worker pools ran everything queued.
    static void DrainPools();
    // Connected, authenticated peers "peer-<first>" .. at the height.
    static std::vector<Node> AddPeers(int count, uint32_t height, int first = 0);

    // Runs request on a thread of its own, waits until a new request of
    // type Req went out to each peer in turn, lets answer(req, peer) reply for
    // it, and joins.
    template <typename Req>
    static void Exchange(const std::function<void()>& request, const std::vector<Node>& peers,
                         const std::function<void(const Req&, const Node&)>& answer)
    {
        std::vector<size_t> before;
        for (const Node& peer : peers) before.push_back(Sent<Req>(peer).size());
        std::thread worker(request);
        for (size_t p = 0; p < peers.size(); ++p)
        {
            const Node& peer = peers[p];
            std::vector<Req> sent;
            zavtest::WaitUntil([&] {
                sent = Sent<Req>(peer);
                return sent.size() > before[p];
            });
            if (sent.size() <= before[p])
            {
                ADD_FAILURE() << "no request to " << peer.base58address;
                continue;
            }
            answer(sent.back(), peer);
        }
        worker.join();
    }

    CBlock genesis_;
    CBlock mint_;  // block 1: funds keys 1 .. 6
    CBlock top_;

private:
    std::unique_ptr<nettest::WorkDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
};

}  // namespace pooltest
