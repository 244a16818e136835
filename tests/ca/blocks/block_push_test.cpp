// The HTTP block push (documents, posting order, bounds) and the recent-block
// cache over a real store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ca/blocks/block_http_callback.h"
#include "ca/blocks/block_cache.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "tests/ca/blocks/http_sink.h"
#include "tests/ca/rules/rules_fixture.h"

namespace {

// Feeds small hand-built blocks to the push and to the cache and checks what comes out: JSON text,
// posts reaching a local HTTP sink, or the heights a cache holds. Tx and HashedBlock build those
// blocks with only the fields set here, no signatures. The posting tests depend on call order,
// since texts queued before Start wait for it and a block added after Stop must never arrive. The
// cache tests fill the store first, then call CacheInit, and read the window back through GetCache
// or Calculate.
CTransaction Tx(const std::string& type, uint32_t tx_type, const std::string& hash,
                std::vector<std::string> owners, std::vector<std::pair<std::string, int64_t>> outs,
                const std::string& data = "") {
    CTransaction tx;
    tx.set_type(type);
    tx.set_txtype(tx_type);
    tx.set_hash(hash);
    // The time depends on the length of the hash, so expected documents can state it: "th" gives
    // 1700000000000002, and a one-letter hash gives 1700000000000001.
    tx.set_time(1700000000000000 + hash.size());
    tx.set_data(data);
    for (auto& o : owners) tx.mutable_utxo()->add_owner(o);
    for (auto& [addr, value] : outs) {
        auto* out = tx.mutable_utxo()->add_vout();
        out->set_addr(addr);
        out->set_value(value);
    }
    return tx;
}

// A block of the given height, time and hash holding txs.
CBlock HashedBlock(int64_t height, uint64_t time, const std::string& hash, std::vector<CTransaction> txs = {}) {
    CBlock b;
    b.set_height(height);
    b.set_time(time);
    b.set_hash(hash);
    for (auto& tx : txs) *b.add_txs() = tx;
    return b;
}

TEST(BlockPushDocument, TransferBlockExactText) {
    const CBlock block = HashedBlock(7, 1700000000000001, "bh",
                               {Tx("Tx", 1, "th", {"1From"}, {{"1To", 5}, {"1From", -1}})});
    // Compares the raw text, so member order (alphabetical), the four-space indent and the missing
    // newline at the end are all fixed here. A change output of -1 must stay a signed number.
    EXPECT_EQ(CBlockHttpCallback::ToJson(block),
              "{\n"
              "    \"hash\": \"bh\",\n"
              "    \"height\": 7,\n"
              "    \"time\": 1700000000000001,\n"
              "    \"tx\": [\n"
              "        {\n"
              "            \"from\": [\n"
              "                \"1From\"\n"
              "            ],\n"
              "            \"hash\": \"th\",\n"
              "            \"time\": 1700000000000002,\n"
              "            \"to\": [\n"
              "                {\n"
              "                    \"pub\": \"1To\",\n"
              "                    \"value\": 5\n"
              "                },\n"
              "                {\n"
              "                    \"pub\": \"1From\",\n"
              "                    \"value\": -1\n"
              "                }\n"
              "            ],\n"
              "            \"type\": 1\n"
              "        }\n"
              "    ]\n"
              "}");
}

TEST(BlockPushDocument, KindsOfTransactions) {
    struct Case {
        const char* name;
        CTransaction tx;
        nlohmann::json expected;  // the transaction object, or null when skipped
    };
    // An empty owner or output list leaves "from" or "to" out altogether instead of giving an
    // empty array. Type 99 has "data" even when there is nothing to show, as null. The Genesis
    // case names its outputs "addr" where the others use "pub", and its type must print unsigned,
    // as 4294967295.
    const std::vector<Case> cases = {
        {"bonus: TxInfo members re-sorted",
         Tx("Tx", 99, "b", {"1A"}, {{"1A", 3}}, R"({"TxInfo":{"Z":1,"A":{"y":2,"b":3}}})"),
         nlohmann::json::parse(R"({"data":{"A":{"b":3,"y":2},"Z":1},"from":["1A"],"hash":"b",
                                   "time":1700000000000001,"to":[{"pub":"1A","value":3}],"type":99})")},
        {"bonus without TxInfo", Tx("Tx", 99, "b", {"1A"}, {}, R"({"Other":1})"),
         nlohmann::json::parse(R"({"data":null,"from":["1A"],"hash":"b","time":1700000000000001,"type":99})")},
        {"bonus data not an object", Tx("Tx", 99, "b", {}, {}, "not json"),
         nlohmann::json::parse(R"({"data":null,"hash":"b","time":1700000000000001,"type":99})")},
        {"stake never carries data", Tx("Tx", 2, "s", {"1A"}, {}, R"({"TxInfo":{"StakeType":"Net"}})"),
         nlohmann::json::parse(R"({"from":["1A"],"hash":"s","time":1700000000000001,"type":2})")},
        {"genesis", Tx("Genesis", 0xFFFFFFFFu, "g", {}, {{"1G", 10}}),
         nlohmann::json::parse(R"({"hash":"g","time":1700000000000001,"to":[{"addr":"1G","value":10}],
                                   "type":4294967295})")},
        {"other type text skipped", Tx("Contract", 1, "c", {"1A"}, {}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing the text back makes the comparison independent of layout.
        const auto doc = nlohmann::json::parse(CBlockHttpCallback::ToJson(HashedBlock(1, 2, "h", {c.tx})));
        if (c.expected.is_null()) {
            // When the only transaction is skipped, "tx" is null, not an empty array.
            EXPECT_TRUE(doc["tx"].is_null());
        } else {
            ASSERT_EQ(doc["tx"].size(), 1u);
            EXPECT_EQ(doc["tx"][0], c.expected);
        }
    }
    // Sorted members and pretty-printing hold inside "data" too.
    const std::string text =
        CBlockHttpCallback::ToJson(HashedBlock(1, 2, "h", {Tx("Tx", 99, "b", {}, {}, R"({"TxInfo":{"Z":1,"A":2}})")}));
    // The sixteen spaces are four levels of four: document, "tx" array, transaction, "data". They
    // show that the parsed object is nested in the document, not carried as an escaped string.
    EXPECT_NE(text.find("\"data\": {\n                \"A\": 2,\n                \"Z\": 1\n"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::parse(CBlockHttpCallback::ToJson(HashedBlock(1, 2, "h")))["tx"].is_null());
}

class BlockPush : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last and outlives the log capture.
    ScratchDir dir_;
    rulestest::CapturedLog log_;
};

TEST_F(BlockPush, UnconfiguredNeverRuns) {
    CBlockHttpCallback callback;
    EXPECT_FALSE(callback.IsRunning());
    const std::string log = log_.Text();
    EXPECT_NE(log.find("Http callback is not config!"), std::string::npos);
}

TEST_F(BlockPush, PostsAddsAndRollbacksInTheOrderQueuedOnceAndNothingAfterStop) {
    HttpSink sink;
    sink.set_status(500);  // an error answer counts as delivered
    // Held by pointer so that the test can destroy it, and so join its worker, before the final
    // count.
    auto callback = std::make_unique<CBlockHttpCallback>();
    callback->Start("127.0.0.1", sink.port(), "/browser");
    EXPECT_TRUE(callback->IsRunning());
    // Empty text is turned down with 0 and takes no place in the queue; otherwise an empty body
    // would be the first post heard below.
    EXPECT_EQ(callback->AddBlock(std::string()), 0);
    EXPECT_EQ(callback->AddBlock(HashedBlock(1, 1, "first")), 1);
    EXPECT_EQ(callback->AddBlock(HashedBlock(2, 2, "second")), 1);
    EXPECT_EQ(callback->RollbackBlock(HashedBlock(2, 2, "second")), 1);
    EXPECT_EQ(callback->AddBlock(HashedBlock(2, 2, "second")), 1);
    // Adds and rollbacks go out as one stream in the order queued: the
    // browser's last word on a block is the store's.
    auto posts = sink.WaitFor(4);
    // Stops here if the wait ended early, before the bodies are parsed.
    ASSERT_EQ(posts.size(), 4u);
    std::vector<std::string> heard;
    for (const auto& [path, body] : posts) {
        heard.push_back(path + " " + nlohmann::json::parse(body)["hash"].get<std::string>());
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"/browser/addblock first", "/browser/addblock second",
                                               "/browser/rollbackblock second", "/browser/addblock second"}));

    callback->Stop();
    EXPECT_FALSE(callback->IsRunning());
    callback->AddBlock(HashedBlock(3, 3, "late"));
    callback.reset();  // joins the worker
    // Asks for a fifth post that must not come. The wait is expected to run out, hence the short
    // limit.
    EXPECT_EQ(sink.WaitFor(5, std::chrono::milliseconds(300)).size(), 4u);
}

TEST_F(BlockPush, FullQueueDropsTheOldest) {
    HttpSink sink;
    CBlockHttpCallback callback;  // unconfigured: nothing drains yet
    // The bound is inclusive, so one text too many goes in: with a limit of N, texts 0 to N are
    // queued and text 0 is pushed out, leaving 1 to N.
    for (size_t i = 0; i <= CBlockHttpCallback::kMaxQueued; ++i) callback.AddBlock("text " + std::to_string(i));
    EXPECT_NE(log_.Text().find("the oldest is dropped"), std::string::npos);
    callback.Start("127.0.0.1", sink.port(), "");
    // Ten thousand real HTTP posts: on a loaded machine or in an instrumented
    // build they take longer than the sink's usual wait.
    const auto posts = sink.WaitFor(CBlockHttpCallback::kMaxQueued, std::chrono::seconds(120));
    // Must hold before front() and back(), which are undefined on an empty list.
    ASSERT_EQ(posts.size(), CBlockHttpCallback::kMaxQueued);
    // Plain text is posted as it was given, without being wrapped in a document.
    EXPECT_EQ(posts.front().second, "text 1");
    EXPECT_EQ(posts.back().second, "text " + std::to_string(CBlockHttpCallback::kMaxQueued));
}

TEST(BlockCompare, HighestFirstThenNewestAndEqualKeysKeepTheFirst) {
    std::set<CBlock, CBlockCompare> set;
    set.insert(HashedBlock(5, 10, "a"));
    set.insert(HashedBlock(5, 10, "b"));  // same height and time: ignored
    set.insert(HashedBlock(5, 20, "c"));
    // Height outranks time: this block has the lowest time of all and still comes first.
    set.insert(HashedBlock(9, 1, "d"));
    std::vector<std::string> order;
    for (const auto& b : set) order.push_back(b.hash());
    EXPECT_EQ(order, (std::vector<std::string>{"d", "c", "a"}));
}

// A store whose heights 0 .. top each hold one block (two at height 1).
class BlockCacheStore : public ::testing::Test {
protected:
    void Fill(uint64_t top) {
        DBReadWriter writer;
        for (uint64_t h = 0; h <= top; ++h) {
            Put(writer, HashedBlock(h, 1000 + h, "b" + std::to_string(h)));
            // Time 5000 against 1001 for "b1" makes this the newer block at height 1, which the
            // ordering check relies on.
            if (h == 1) Put(writer, HashedBlock(1, 5000, "b1x"));
        }
        ASSERT_EQ(writer.SetBlockTop(top), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    // Each block needs three entries: its body by hash, its hash by height and its height by hash.
    // The ASSERT macros require a void function.
    static void Put(DBReadWriter& writer, const CBlock& b) {
        ASSERT_EQ(writer.SetBlockByBlockHash(b.hash(), b.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHashByBlockHeight(b.height(), b.hash(), false), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHeightByBlockHash(b.hash(), b.height()), DB_SUCCESS);
    }
    // Outlives the log and the store below it, because members are destroyed in reverse order.
    ScratchDir dir_;
    rulestest::CapturedLog log_;
    rulestest::ScratchStore store_;
};

// Counts heights, not blocks, so two blocks at one height add one.
struct CountHeights : CCalBlockCacheInterface {
    int Process(const BlockCacheMap& cache) override { return static_cast<int>(cache.size()); }
};

TEST_F(BlockCacheStore, WindowLoadsAddsAndRemoves) {
    CBlockCache cache;
    CountHeights count;
    // Before CacheInit the callback's result is replaced by -999, which no count can equal.
    EXPECT_EQ(cache.Calculate(count), -999);
    EXPECT_EQ(cache.Add(HashedBlock(3, 1, "x")), -1);  // not ready, at or above the lowest (0)
    EXPECT_EQ(cache.Remove(3, "x"), -1);

    Fill(300);
    ASSERT_TRUE(cache.CacheInit());
    BlockCacheMap map;
    cache.GetCache(map);
    EXPECT_EQ(map.begin()->first, 0u);
    EXPECT_EQ(map.rbegin()->first, 300u);
    // Checked first because begin() on an empty set must not be dereferenced.
    ASSERT_EQ(map[1].size(), 2u);
    EXPECT_EQ(map[1].begin()->hash(), "b1x");  // newest first
    // Heights 0 to 300 make 301, although 302 blocks were stored.
    EXPECT_EQ(cache.Calculate(count), 301);

    EXPECT_EQ(cache.Remove(999, "b999"), 0);
    EXPECT_NE(log_.Text().find("not found block height 999 in the cache"), std::string::npos);
    // An unknown hash at a known height also returns 0 and, as the size check below shows, removes
    // nothing.
    EXPECT_EQ(cache.Remove(1, "nope"), 0);
    EXPECT_EQ(cache.Remove(1, "b1x"), 0);
    cache.GetCache(map);
    // Height 1 stays in the window while "b1" is left there.
    EXPECT_EQ(map[1].size(), 1u);
    EXPECT_EQ(cache.Add(HashedBlock(301, 1, "b301")), 0);
    // The window is still below its full size of 1001 heights, so the new top is added and height
    // 0 stays: 301 + 1 = 302.
    EXPECT_EQ(cache.Calculate(count), 302);
}

TEST_F(BlockCacheStore, FullWindowSlidesBothWays) {
    Fill(5000);
    CBlockCache cache;
    ASSERT_TRUE(cache.CacheInit());
    BlockCacheMap map;
    cache.GetCache(map);
    // Both ends count: 4000 to 5000 is 1001 heights.
    EXPECT_EQ(map.size(), 1001u);
    EXPECT_EQ(map.begin()->first, 4000u);

    // Below the lowest: ignored. A new top: the lowest height goes.
    EXPECT_EQ(cache.Add(HashedBlock(3999, 1, "old")), 0);
    // Height 5001 enters and 4000 leaves, so the window becomes 4001 to 5001, again 1001 heights.
    EXPECT_EQ(cache.Add(HashedBlock(5001, 1, "b5001")), 0);
    cache.GetCache(map);
    EXPECT_EQ(map.begin()->first, 4001u);
    EXPECT_EQ(map.size(), 1001u);

    // The last block of a height in a full cache: the next lower height is
    // read back from the store.
    EXPECT_EQ(cache.Remove(5001, "b5001"), 0);
    cache.GetCache(map);
    // Uses count() because map[5001] would insert the very height whose absence is being checked.
    EXPECT_EQ(map.count(5001), 0u);
    EXPECT_EQ(map.begin()->first, 4000u);
    // This block left the cache when 5001 was added, so finding it again shows that it was
    // reloaded.
    EXPECT_EQ(map.begin()->second.begin()->hash(), "b4000");
}

}  // namespace
