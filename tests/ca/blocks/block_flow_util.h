// Helpers of the block-flow tests: a node with its own account, a peer
// table whose send caches show what went out, a fixed clock, fresh
// BlockStroage and VRF singletons (the tick stopped, so tests run it), and
// proposals built from keys made here.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/blocks/block_pool.h"
#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_storage.h"
#include "ca/rules/clock.h"
#include "ca/blocks/block_sign.h"
#include "ca/flow/tx_flow.h"
#include "ca/rules/vrf.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/net/peer_util.h"
#include "utils/accounts/account.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"
#include "tests/harness/wait.h"

namespace flowtest {

// 2026-01-01 00:00:00 UTC.
inline constexpr uint64_t kNow = 1767225600000000ULL;

// Reads the protected collections of BlockStroage.
class StroageProbe : public BlockStroage {
public:
    static std::map<std::string, std::vector<BlockMsg>> Blocks(BlockStroage& s) {
        std::shared_lock<std::shared_mutex> lock(s.*(&StroageProbe::_blockMutex));
        return s.*(&StroageProbe::_blockCnt);
    }
    static std::map<std::string, BlockStatusWrapper> Statuses(BlockStroage& s) {
        std::lock_guard<std::mutex> lock(s.*(&StroageProbe::_statusMutex));
        return s.*(&StroageProbe::_blockStatusMap);
    }
    static std::vector<uint64_t> SeekHeights(BlockStroage& s) {
        std::shared_lock<std::shared_mutex> lock(s.*(&StroageProbe::_prehashMutex));
        std::vector<uint64_t> out;
        for (const auto& entry : s.*(&StroageProbe::_preHashMap)) out.push_back(entry.first);
        return out;
    }
};

inline std::shared_ptr<BlockStroage> Stroage() { return MagicSingleton<BlockStroage>::GetInstance(); }

// Waits until the block and syncBlock pools have nothing left to run.
inline void DrainPools() {
    auto pools = MagicSingleton<taskPool>::GetInstance();
    if (zavtest::WaitUntil(
            [&] {
                return pools->block_active() == 0 && pools->block_pending() == 0 && pools->syncBlock_active() == 0 &&
                       pools->syncBlock_pending() == 0;
            },
            std::chrono::milliseconds(5)))
        return;
    ADD_FAILURE() << "worker pools did not drain";
}

class FlowTest : public nettest::PeerTest {
protected:
    FlowTest() {
        ca_clock::SetForTest([this]() { return now_; });
        MagicSingleton<VRF>::DesInstance();
        MagicSingleton<BlockStroage>::DesInstance();
        Stroage()->StopTimer();
        own_ = nettest::WorkDir::DefaultAddr();
        MagicSingleton<PeerNode>::GetInstance()->set_self_id(own_);
        // The road is tested here; the check of a proposal against the
        // chain has tests of its own and would need a whole chain here.
        BlockHelper::SetFlowedBlockCheckForTest([](const CBlock& block, BlockStatus*) {
            if (block.version() != 0) return -1;
            if (block.hash().empty()) return -2;
            return 0;
        });
    }
    ~FlowTest() override {
        BlockHelper::SetFlowedBlockCheckForTest(nullptr);
        DrainPools();
        MagicSingleton<BlockStroage>::DesInstance();
        MagicSingleton<VRF>::DesInstance();
        ca_clock::SetForTest(nullptr);
    }

    // An empty peer table (and send caches); the node keeps its id.
    void ResetPeers() {
        nettest::PeerTest::Reset();
        MagicSingleton<PeerNode>::GetInstance()->set_self_id(own_);
    }

    static const std::string& Addr(int key) {
        static std::map<int, std::string> cache;
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        auto it = cache.find(key);
        if (it == cache.end()) it = cache.emplace(key, blockfix::Key(key).GetBase58()).first;
        return it->second;
    }

    // A "Tx" transaction packaged by identity, which is also its owner (so
    // no VRF evidence applies), carrying the public keys of flow keys
    // first .. first + count - 1 in verifySign.
    CTransaction Tx(const std::string& identity, uint64_t time, int first, int count, uint32_t n = 0) const {
        CTransaction tx;
        tx.set_time(time);
        tx.set_n(n);
        tx.set_identity(identity);
        tx.set_type(global::ca::kTransactionType);
        tx.set_txtype(global::ca::kTxTypeTx);
        tx.mutable_utxo()->add_owner(identity);
        for (int i = 0; i < count; ++i) {
            CSign* sign = tx.add_verifysign();
            sign->set_pub(blockfix::Key(first + i).GetPubStr());
            sign->set_sign("s");
        }
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }

    static CBlock Block(uint64_t height, uint64_t time, const std::vector<CTransaction>& txs) {
        CBlock block;
        block.set_version(0);
        block.set_time(time);
        block.set_height(static_cast<int64_t>(height));
        block.set_prevhash(getsha256hash("prev " + std::to_string(height)));
        for (const CTransaction& tx : txs) *block.add_txs() = tx;
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        block.set_hash(ca_algorithm::CalcBlockHash(block));
        return block;
    }

    static void SignWith(CBlock& block, const Account& who) {
        CSign* sign = block.add_sign();
        std::string sig;
        who.Sign(ca_algorithm::CalcBlockSignPayload(block), sig);
        sign->set_sign(sig);
        sign->set_pub(who.GetPubStr());
    }
    static void SignOwn(CBlock& block) {
        Account own;
        ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(own), 0);
        SignWith(block, own);
    }

    static std::shared_ptr<BlockMsg> Msg(const CBlock& block) {
        auto msg = std::make_shared<BlockMsg>();
        msg->set_version(global::kVersion);
        msg->set_time(kNow);
        msg->set_block(block.SerializeAsString());
        return msg;
    }

    // Peers for the flow keys, so that sends to them are captured.
    std::map<std::string, Node> AddKeyPeers(int first, int count) {
        std::map<std::string, Node> out;
        for (int i = 0; i < count; ++i) out[Addr(first + i)] = AddPeer(Addr(first + i), static_cast<uint32_t>(first + i));
        return out;
    }

    nettest::WorkDir work_;
    std::string own_;
    uint64_t now_ = kNow;
};

}  // namespace flowtest
