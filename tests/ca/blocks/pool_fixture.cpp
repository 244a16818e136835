/*
 * Builds a small chain in a store of its own for each test and takes it down again. Setup stores a
 * block that funds the keys, then the helpers stack signed blocks on it, either written straight
 * to the store or handed to the test to feed in. The store, block pool and clock are process-wide,
 * so teardown must reset them before the next test. Blocks grown here advance top_, which the next
 * growth starts from.
 */
#include "tests/ca/blocks/pool_fixture.h"

#include <algorithm>

#include <rocksdb/iterator.h>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_http_callback.h"
#include "ca/rules/clock.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "utils/text/string_util.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/wait.h"

namespace pooltest {

const uint64_t kT0 = global::ca::kGenesisTime + 5 * 86400ULL * kSecond + 12 * 3600ULL * kSecond;

void PoolTest::SetUp()
{
    dir_ = std::make_unique<nettest::WorkDir>();
    log_ = std::make_unique<rulestest::CapturedLog>();
    MagicSingleton<BlockHelper>::DesInstance();
    ASSERT_TRUE(rulestest::OpenNodeStore());
    // A few seconds after the fixture's blocks: broadcast blocks are taken,
    // and settle their double spends, only while they are fresh.
    SetNow(kT0 + 10 * kSecond);
    ASSERT_TRUE(genesis_.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));

    // Block 1 mints kCoins for each of keys 1 .. 6.
    CTransaction mint;
    // The fields and outputs go in before the hash, which is computed from the finished
    // transaction.
    mint.set_time(kT0);
    mint.set_type(global::ca::kGenesisTransactionType);
    mint.set_txtype(static_cast<uint32_t>(global::ca::kTxTypeGenesis));
    for (int key = 1; key <= 6; ++key)
    {
        CTxOutput* out = mint.mutable_utxo()->add_vout();
        out->set_addr(blockfix::Key(key).GetBase58());
        out->set_value(static_cast<int64_t>(kCoins));
    }
    mint.set_hash(ca_algorithm::CalcTransactionHash(mint));
    mint_ = blockfix::MakeBlock(1, genesis_.hash(), kT0, {mint}, blockfix::BlockSigners());
    StoreDirect(mint_);
    top_ = mint_;

    // The flow signers of the fixture's transfers are qualified nodes, so
    // that its genuine blocks pass the full check of every save.
    DBReadWriter db;
    // Each signer gets its own serial, counting from 1, and a time one day before kT0, so it
    // precedes the fixture's blocks.
    uint32_t serial = 0;
    for (const Account* signer : blockfix::FlowSigners())
        blockfix::Qualify(db, signer->GetBase58(), kT0 - 86400 * kSecond, ++serial);
    ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
}

// Each value is split at "_", sorted and joined again, so "h2_h1" and "h1_h2" both read "h1_h2"
// and two stores that saved the same blocks in different orders compare equal.
std::map<std::string, std::string> DumpStore()
{
    std::map<std::string, std::string> store;
    std::unique_ptr<rocksdb::Iterator> it(
        MagicSingleton<RocksDB>::GetInstance()->GetDB()->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next())
    {
        std::vector<std::string> items;
        StringUtil::SplitString(it->value().ToString(), "_", items);
        std::sort(items.begin(), items.end());
        store[it->key().ToString()] = StringUtil::concat(items, "_");
    }
    return store;
}

void CloseChain()
{
    DBDestory();
    MagicSingleton<BlockHelper>::DesInstance();
    MagicSingleton<CBlockHttpCallback>::DesInstance();
    MagicSingleton<BounsAddrCache>::DesInstance();
    ca_clock::SetForTest({});
}

void PoolTest::TearDown()
{
    // Queued tasks may still use the store and the pool, so they finish before either goes. The
    // working directory goes last, once the store in it is closed.
    DrainPools();
    CloseChain();
    log_.reset();
    dir_.reset();
}

void PoolTest::SetNow(uint64_t now)
{
    // The time is captured by value, so the clock stands still until the next call.
    ca_clock::SetForTest([now] { return now; });
}

// The key is ignored because one mint transaction pays them all: its hash is the same for each,
// and the output's address tells them apart.
std::string PoolTest::Funded(int /*key*/) const { return mint_.txs(0).hash(); }

CTransaction PoolTest::Pay(int from, const std::string& prev, uint64_t in_value, int to, uint64_t amount,
                           uint64_t time)
{
    return blockfix::Transfer(blockfix::Key(from), prev, in_value, blockfix::Key(to).GetBase58(), amount, time,
                              blockfix::FlowSigners());
}

CBlock PoolTest::Genuine(uint64_t height, const std::string& prev_hash, const std::vector<CTransaction>& txs,
                         uint64_t time, int packager)
{
    std::vector<const Account*> signers{&blockfix::Key(packager)};
    const std::vector<const Account*> flow = blockfix::FlowSigners();
    // The packager signs first, followed by the first 14 flow signers, 15 in all; the flow list
    // must hold at least 14.
    signers.insert(signers.end(), flow.begin(), flow.begin() + 14);
    return blockfix::MakeBlock(height, prev_hash, time, txs, signers);
}

CBlock PoolTest::Genuine(const CBlock& prev, const std::vector<CTransaction>& txs, uint64_t time, int packager)
{
    return Genuine(static_cast<uint64_t>(prev.height()) + 1, prev.hash(), txs, time, packager);
}

// The payment is dated one second before its block. Two calls with the same key spend the same
// output, which gives a test conflicting blocks. The key must be one the mint funded, 1 to 6.
CBlock PoolTest::Spending(uint64_t height, const std::string& prev_hash, int key, uint64_t time) const
{
    return Genuine(height, prev_hash, {Pay(key, Funded(key), kCoins, 6, 10, time - kSecond)}, time, key);
}

CBlock PoolTest::Spending(const CBlock& prev, int key, uint64_t time) const
{
    return Spending(static_cast<uint64_t>(prev.height()) + 1, prev.hash(), key, time);
}

// Leaves top_ alone, so a caller that wants later growth to build on this block must set it.
void PoolTest::StoreDirect(const CBlock& block)
{
    DBReadWriter writer;
    ASSERT_EQ(ca_algorithm::SaveBlock(writer, block, global::ca::SaveType::SyncFromZero,
                                      global::ca::BlockObtainMean::Normal),
              0);
    ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
}

// From block 1 at kT0, GrowTo(3) adds block 2 at one second past kT0 and block 3 at two. If top_
// is already at or above the height, nothing is written.
CBlock PoolTest::GrowTo(uint64_t height)
{
    while (static_cast<uint64_t>(top_.height()) < height)
    {
        top_ = Genuine(top_, {}, top_.time() + kSecond);
        StoreDirect(top_);
    }
    return top_;
}

bool PoolTest::Stored(const std::string& hash)
{
    std::string raw;
    // A status other than DB_SUCCESS gives false, so a failed read looks the same as an absent
    // block.
    return DBReader().GetBlockByBlockHash(hash, raw) == DB_SUCCESS;
}

uint64_t PoolTest::Top()
{
    uint64_t top = 0;
    EXPECT_EQ(DBReader().GetBlockTop(top), DB_SUCCESS);
    return top;
}

void PoolTest::DrainPools()
{
    auto pools = MagicSingleton<taskPool>::GetInstance();
    if (zavtest::WaitUntil([&] {
            // Pending tasks count as well as active ones, since a queued task has not started yet.
            // A timeout records a failure but does not stop the caller, so teardown still runs on.
            return pools->ca_active() + pools->ca_pending() + pools->syncBlock_active() + pools->syncBlock_pending() ==
                   0;
        }))
        return;
    ADD_FAILURE() << "worker pools still busy";
}

std::vector<Node> PoolTest::AddPeers(int count, uint32_t height, int first)
{
    std::vector<Node> peers;
    for (int i = first; i < first + count; ++i)
    {
        const std::string id = "peer-" + std::to_string(i);
        peers.push_back(AddPeer(id, static_cast<uint32_t>(i)));
        // The height is set twice: in the peer table and in the copy returned to the test.
        MagicSingleton<PeerNode>::GetInstance()->update_height(id, height);
        peers.back().height = height;
    }
    return peers;
}

}  // namespace pooltest
