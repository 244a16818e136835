// The JSON-RPC endpoint and the chain-query routes, called as the server
// calls them, over real stores in the build tree.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "block.pb.h"
#include "ca/rules/block_print.h"
#include "common/global.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "net/http_server.h"
#include "utils/accounts/account.h"
#include "tests/api/chain_store.h"
#include "tests/printers/fixture_block.h"
#include "tests/printers/scratch_dir.h"

using nlohmann::json;

namespace {

using Handler = void (*)(const HttpRequest&, HttpResponse&);

// Builds the request by hand and returns whatever the handler filled in, so no socket, routing or
// server default takes part. The output check is an EXPECT because a gtest ASSERT cannot be used
// in a function that returns a value.
HttpResponse Call(Handler handler, const HttpParams& params = {}, const std::string& body = "") {
    HttpRequest req;
    req.params = params;
    req.body = body;
    HttpResponse res;
    // Nothing a client sends reaches the terminal.
    testing::internal::CaptureStdout();
    handler(req, res);
    // Reading the captured text also ends the capture. gtest allows one capture of stdout at a
    // time, so this has to happen before the next Call begins.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return res;
}

std::string ContentType(const HttpResponse& res) { return res.get_header_value("Content-Type"); }

// A store with the genesis block and the signed block at height 1.
class Routes : public ::testing::Test {
protected:
    // gtest makes a new fixture object for each test, so blocks that one test adds, such as the
    // unparsable one at height 2, are not in the store of the next.
    void SetUp() override {
        OpenGenesisStore(scratch_.path().string());
        StoreBlock(GenesisFixtureBlock());
    }
    // Runs before the fixture's members are destroyed, so the store is closed while scratch_ still
    // exists.
    void TearDown() override { DBDestory(); }

    ScratchDir scratch_;
};

// Compares the answers as exact text: four-space indent, keys in sorted order, and an empty id
// even where the request named one (7 or "abc"). A readable string method that is not registered
// gives -32601; a body that is no JSON object, or has no string method, gives -32700.
TEST(JsonRpc, AnswersWithoutMethods) {
    const std::string not_found =
        "{\n    \"error\": {\n        \"code\": -32601,\n        \"message\": \"Method not found\"\n    },\n"
        "    \"id\": \"\",\n    \"jsonrpc\": \"2.0\"\n}";
    const std::string internal =
        "{\n    \"error\": {\n        \"code\": -32700,\n        \"message\": \"Internal error\"\n    },\n"
        "    \"id\": \"\",\n    \"jsonrpc\": \"2.0\"\n}";
    const std::pair<const char*, const std::string*> cases[] = {
        {R"({"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":7})", &not_found},
        {R"({"method":"getheight"})", &not_found},
        {R"({"jsonrpc":"1.0","method":"x","id":"abc"})", &not_found},
        {"", &internal},
        {"not json", &internal},
        {R"({"jsonrpc":"2.0","id":1})", &internal},
        {R"({"method":5,"id":1})", &internal},
        {R"([{"method":"x","id":1}])", &internal},
        {R"("method")", &internal},
    };
    for (const auto& [body, expected] : cases) {
        auto res = Call(api_jsonrpc, {}, body);
        EXPECT_EQ(res.body, *expected) << body;
        EXPECT_EQ(ContentType(res), "application/json");
    }
}

TEST(JsonRpc, RegisteredMethodAnswersWithTheRequestId) {
    // rpc_cbs is static and so shared by the whole test program, which is why the test empties it
    // again at its end. The method reads its params by index, so params that are no array make it
    // throw; the failing case below relies on that.
    HttpServer::rpc_cbs["sum"] = [](const json& params) { return json{{"result", params[0].get<int>() + params[1].get<int>()}}; };
    // Parsed before comparing, so key order and spacing do not matter here, unlike in the test
    // above.
    auto number = json::parse(Call(api_jsonrpc, {}, R"({"method":"sum","params":[2,3],"id":7})").body);
    EXPECT_EQ(number, json::parse(R"({"id":7,"jsonrpc":"2.0","result":5})"));
    auto text = json::parse(Call(api_jsonrpc, {}, R"({"method":"sum","params":[2,3],"id":"a"})").body);
    EXPECT_EQ(text["id"], "a");
    // A numeric id that is no int is cut to one, at the ends of its range.
    for (const auto& [id, expected] : std::vector<std::pair<const char*, int>>{
             {"7.9", 7}, {"-7.9", -7}, {"1e300", INT_MAX}, {"-1e300", INT_MIN}}) {
        // The id is pasted in as raw JSON text so that the request carries a number and not a
        // string. Converting 1e300 straight to int would be undefined in C++, so the expected
        // INT_MAX shows that the range is checked first.
        auto cut = json::parse(Call(api_jsonrpc, {}, std::string(R"({"method":"sum","params":[2,3],"id":)") + id + "}").body);
        EXPECT_EQ(cut["id"], expected) << id;
    }
    // No usable id, or a failing method, gives the internal error beside what
    // the answer already holds (the method's result replaced it whole).
    auto no_id = json::parse(Call(api_jsonrpc, {}, R"({"method":"sum","params":[1,1]})").body);
    // 1 + 1 was computed before the missing id was noticed, so result 2 stands beside the error.
    EXPECT_EQ(no_id, json::parse(R"({"error":{"code":-32700,"message":"Internal error"},"id":"","result":2})"));
    // Indexing the JSON string "x" by number throws inside the method; the handler has to turn
    // that into an answer and not let it escape.
    auto failing = json::parse(Call(api_jsonrpc, {}, R"({"method":"sum","params":"x","id":1})").body);
    EXPECT_EQ(failing["error"]["code"], -32700);
    HttpServer::rpc_cbs.clear();
}

// The genesis block is at height 0 and the fixture block at 1, so the top is 1, and it is sent as
// a string.
TEST_F(Routes, Height) {
    auto res = Call(jsonrpc_get_height);
    EXPECT_EQ(res.body, R"({"top":"1","type":""})");
    EXPECT_EQ(ContentType(res), "application/json");
}

// Takes the height of each listed block, in answer order, with repeats kept. It needs a JSON
// array: json::parse throws on an empty body, so tests that expect an empty answer compare the
// text itself.
std::vector<int64_t> Heights(const std::string& body) {
    std::vector<int64_t> out;
    for (const auto& block : json::parse(body)) out.push_back(block["block"]["height"].get<int64_t>());
    return out;
}

// The range runs from top to top + num, both included, and ends early at the chain's top: top 0
// with num 1 gives heights 0 and 1, while top 1 with num 1 gives just 1, as there is no height 2.
// A num of 0, a negative top and a top above the chain give an empty body.
TEST_F(Routes, GetBlockRanges) {
    struct Case {
        HttpParams params;
        std::vector<int64_t> heights;  // empty: an empty answer
    };
    // A missing top counts as 0, but a missing num gives nothing. In the last case the numbers are
    // read up to the first character that does not fit: " 0x" is 0 and "+1 blocks" is 1.
    const Case cases[] = {
        {{{"top", "0"}, {"num", "1"}}, {0, 1}},
        {{{"top", "1"}, {"num", "1"}}, {1}},
        {{{"top", "0"}, {"num", "9"}}, {0, 1}},
        {{{"top", "0"}, {"num", "0"}}, {}},
        {{{"top", "-1"}, {"num", "5"}}, {}},
        {{{"top", "2"}, {"num", "5"}}, {}},
        {{{"num", "5"}}, {0, 1}},
        {{{"top", "0"}}, {}},
        {{{"top", " 0x"}, {"num", "+1 blocks"}}, {0, 1}},
    };
    for (const auto& c : cases) {
        auto res = Call(api_get_block, c.params);
        EXPECT_EQ(res.status, -1);  // nothing set: the server answers 200
        // An empty answer is empty text with no content type, not an empty JSON array, so Heights
        // cannot be used on it.
        if (c.heights.empty()) {
            EXPECT_EQ(res.body, "");
            EXPECT_FALSE(res.has_header("Content-Type"));
        } else {
            EXPECT_EQ(Heights(res.body), c.heights);
            EXPECT_EQ(ContentType(res), "application/json");
        }
    }
    // The documents are the block converter's, compact.
    auto res = Call(api_get_block, {{"top", "1"}, {"num", "1"}});
    json expected;
    BlockInvert(GenesisFixtureBlock().SerializeAsString(), expected);
    // The explicit array wraps the one document, and dump() without an indent writes it compactly,
    // so this compares the answer byte for byte.
    EXPECT_EQ(res.body, json::array({expected}).dump());
}

TEST_F(Routes, GetBlockSkipsUnparsableBlockAndFailsOnMissingOne) {
    // Each of these bytes says that another follows, so the protobuf parse runs off the end and
    // fails. Height 2 is then listed in the store but has no readable block.
    StoreRawBlock(2, "beef", "\xff\xff\xff");
    EXPECT_EQ(Heights(Call(api_get_block, {{"top", "0"}, {"num", "5"}}).body), (std::vector<int64_t>{0, 1}));
    // A listed hash without its block gives nothing at all.
    DBReadWriter writer;
    // The new entry gives height 1 a hash under which no block is stored. Unlike bytes that do not
    // parse, which are skipped, this empties the whole answer, height 0 included. The commit has
    // to succeed first, or the check below would prove nothing.
    ASSERT_EQ(writer.SetBlockHashByBlockHeight(1, "missing"), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    EXPECT_EQ(Call(api_get_block, {{"top", "0"}, {"num", "5"}}).body, "");
}

// Bare blocks "h1" ... "h<top>" at heights 1 to top, each naming the one
// below as its previous block.
void StoreBareHeights(unsigned top) {
    // Starts at 1 because height 0 already holds the genesis block.
    for (unsigned h = 1; h <= top; ++h) {
        CBlock block;
        block.set_height(h);
        block.set_hash("h" + std::to_string(h));
        block.set_prevhash("h" + std::to_string(h - 1));
        StoreRawBlock(h, block.hash(), block.SerializeAsString());
    }
}

TEST(GetBlock, AtMost501Heights) {
    ScratchDir scratch;
    OpenGenesisStore(scratch.path().string());
    // 510 heights leave room above 3 + 500 = 503, so it is the cap that ends the list and not the
    // top of the chain.
    StoreBareHeights(510);
    for (const char* num : {"500", "100000"}) {
        auto heights = Heights(Call(api_get_block, {{"top", "3"}, {"num", num}}).body);
        // 501 and not 500, because num counts the heights after the first. This is an ASSERT since
        // front() and back() need a list that is not empty.
        ASSERT_EQ(heights.size(), 501u) << num;
        EXPECT_EQ(heights.front(), 3);
        EXPECT_EQ(heights.back(), 503);
    }
    DBDestory();
}

// The answer is bounded in bytes too: whole heights while it stays within
// kMaxBlockAnswerBytes, and a first height beyond it is cut after the block
// that crosses the bound.
TEST(GetBlock, AnswerStopsAtTheByteBound) {
    ScratchDir scratch;
    OpenGenesisStore(scratch.path().string());
    // Blocks whose documents take 1.5 MiB each: four at height 1, one at
    // each of the heights 2 to 5.
    const size_t kBlockText = 3u << 19;
    auto store = [&](unsigned height, const std::string& hash) {
        CBlock block;
        block.set_height(height);
        block.set_hash(hash);
        // The filler is a plain letter, which JSON writes without escaping, so the document is
        // hardly longer than the text.
        block.set_merkleroot(std::string(kBlockText, 'm'));
        StoreRawBlock(height, hash, block.SerializeAsString());
    };
    for (const char* hash : {"1a", "1b", "1c", "1d"}) store(1, hash);
    for (unsigned h = 2; h <= 5; ++h) store(h, std::to_string(h));
    struct Case {
        const char* top;
        std::vector<int64_t> heights;
    };
    // From height 2, heights 2 and 3 take about 3 MiB and height 4 would pass the bound, so it is
    // left out whole. From 4 the chain ends after 5. Height 1 alone holds about 6 MiB, so it is
    // cut: the third block crosses the bound and is still included, the fourth is not.
    const Case cases[] = {
        {"2", {2, 3}},
        {"4", {4, 5}},
        {"1", {1, 1, 1}},
    };
    for (const auto& c : cases) {
        const std::string body = Call(api_get_block, {{"top", c.top}, {"num", "10"}}).body;
        EXPECT_EQ(Heights(body), c.heights) << c.top;
        // The most an answer can hold is the bound plus the one block that crosses it; the 1000
        // bytes allow for the other fields and punctuation.
        EXPECT_LE(body.size(), kMaxBlockAnswerBytes + kBlockText + 1000) << c.top;
    }
    DBDestory();
}

// The stored bytes parsed for one answer are bounded too, whatever part of
// them the block documents show: blocks that parse into nothing still
// count, and the answer stops before the block that would pass the bound.
TEST(GetBlock, ParsingStopsAtTheReadBound) {
    ScratchDir scratch;
    OpenGenesisStore(scratch.path().string());
    // Heights 1 to 3 take a quarter of the read bound each, and height 4 takes a quarter plus 1000
    // bytes. All four together are just over the bound, while any three of them stay under it.
    const size_t kQuarter = kMaxBlockReadBytes / 4;
    for (unsigned h = 1; h <= 3; ++h) StoreRawBlock(h, "bad" + std::to_string(h), std::string(kQuarter, '\xff'));
    StoreRawBlock(4, "bad4", std::string(kQuarter + 1000, '\xff'));
    CBlock block;
    block.set_height(5);
    block.set_hash("h5");
    StoreRawBlock(5, block.hash(), block.SerializeAsString());
    // Heights 1 to 3 use three quarters and yield no document; height 4 would pass the bound, so
    // reading stops there and height 5 is not reached.
    EXPECT_EQ(Heights(Call(api_get_block, {{"top", "0"}, {"num", "10"}}).body), (std::vector<int64_t>{0}));
    // Starting at 2 leaves out one quarter: heights 2 to 4 use three quarters plus 1000 bytes, so
    // the small block at height 5 still fits.
    EXPECT_EQ(Heights(Call(api_get_block, {{"top", "2"}, {"num", "10"}}).body), (std::vector<int64_t>{5}));
    // Blocks that parse into nothing count from the first one read.
    EXPECT_EQ(Heights(Call(api_get_block, {{"top", "1"}, {"num", "10"}}).body), (std::vector<int64_t>{}));
    DBDestory();
}

// With pre_hash_flag each row shows the previous hash exactly as a parse of
// the whole block gives it, nothing for bytes that do not parse.
TEST(PrintBlock, PreviousHashesAsTheWholeBlockGivesThem) {
    ScratchDir scratch;
    OpenGenesisStore(scratch.path().string());
    CBlock named;
    // Longer than the six characters a row shows, so the cut is tested as well.
    named.set_prevhash("abcdefgh");
    CBlock twice = named;
    twice.set_prevhash("zyxwvu1");
    CBlock with_txs = named;
    with_txs.add_txs()->set_data(std::string(10000, 'd'));
    // Joined protobuf messages parse as one, and a later value of a single field replaces the
    // earlier. In the fourth entry the previous hash can be read before the bad bytes, yet the
    // block as a whole does not parse, so a reader that stops at the hash would wrongly show it.
    const std::string raws[] = {
        named.SerializeAsString(),
        named.SerializeAsString() + twice.SerializeAsString(),  // the last one counts
        with_txs.SerializeAsString(),
        named.SerializeAsString() + "\xff\xff\xff",
        "\x22\x05" "ab",  // a length beyond the bytes
    };
    unsigned height = 0;
    for (const std::string& raw : raws) {
        ++height;
        StoreRawBlock(height, "b" + std::to_string(height), raw);
    }
    const std::string listing = Call(api_print_block, {{"num", "10"}, {"pre_hash_flag", ""}}).body;
    // Counts again from 1 in the same order, so that each raw block meets the height and the name
    // it was stored under.
    height = 0;
    for (const std::string& raw : raws) {
        ++height;
        CBlock parsed;
        // The parse result decides, not the field: a failed protobuf parse can leave prevhash
        // already filled in.
        const std::string prev = parsed.ParseFromString(raw) ? parsed.prevhash().substr(0, 6) : "";
        // For the first block this is "1", a tab, then "b1(abcdef) "; for the fourth the brackets
        // are empty.
        const std::string row = std::to_string(height) + "\tb" + std::to_string(height) + "(" + prev + ") \n";
        EXPECT_NE(listing.find(row), std::string::npos) << row << listing;
    }
    DBDestory();
}

// "/block" reads every height it lists: the count is bounded as on
// "/get_block", and a count that would walk the whole chain is refused.
TEST(PrintBlock, CountIsBoundedAndAtLeastOne) {
    ScratchDir scratch;
    OpenGenesisStore(scratch.path().string());
    StoreBareHeights(600);
    // Collects the height that starts each row. Lines that do not begin with a digit are passed
    // over, and stol stops at the tab after the number. The cast is needed because isdigit is
    // undefined for negative char values.
    auto rows = [](const std::string& listing) {
        std::vector<long> heights;
        std::istringstream in(listing);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) heights.push_back(std::stol(line));
        }
        return heights;
    };
    // Each entry gives the parameters, the expected number of rows and the first height. The cap
    // is 500 rows exactly, where "/get_block" allows 501 heights. A num too long for a long is
    // capped like any large one, and without num 100 rows are listed.
    const std::tuple<HttpParams, size_t, long> listed[] = {
        {{{"num", "1000000000"}}, 500, 600},
        {{{"num", "1000000000"}, {"pre_hash_flag", ""}}, 500, 600},
        {{{"num", "99999999999999999999"}}, 500, 600},
        {{{"num", "1000000000"}, {"hash", "1"}}, 500, 600},
        {{{"num", "1000000000"}, {"height", "550"}}, 500, 550},
        {{{"num", "500"}}, 500, 600},
        {{{"num", "3"}}, 3, 600},
        {{}, 100, 600},
    };
    for (const auto& [params, count, first] : listed) {
        const auto heights = rows(Call(api_print_block, params).body);
        ASSERT_EQ(heights.size(), count) << params.begin()->second;
        EXPECT_EQ(heights.front(), first);
        // Rows run downwards from the top: 600 - 500 + 1 = 101 is the last height of a capped
        // listing, and 51 when it starts at 550.
        EXPECT_EQ(heights.back(), first - static_cast<long>(count) + 1);
    }
    // "x" is refused since it reads as 0, whereas leaving num out gives the default count.
    for (const char* num : {"0", "-1", "-1000000000", "x"}) {
        auto res = Call(api_print_block, {{"num", num}});
        EXPECT_EQ(res.body, kPrintBlockNumError) << num;
        EXPECT_EQ(ContentType(res), "text/plain");
    }
    DBDestory();
}

TEST_F(Routes, PrintBlock) {
    const std::string top_hash = GenesisFixtureBlock().hash();
    const std::string genesis_hash = GenesisBlock().hash();
    auto plain = Call(api_print_block);
    EXPECT_EQ(ContentType(plain), "text/plain");
    EXPECT_EQ(plain.body, printBlocks(100, false));
    // By default a row shows the first six characters of a hash; the full hash must not appear.
    EXPECT_NE(plain.body.find(top_hash.substr(0, 6)), std::string::npos);
    EXPECT_EQ(plain.body.find(top_hash), std::string::npos);

    // The value of hash matters: "x" leaves the listing short, while "1" switches to full hashes.
    // This differs from pre_hash_flag below, where even "0" switches it on.
    EXPECT_EQ(Call(api_print_block, {{"hash", "x"}}).body, plain.body);
    auto hashes = Call(api_print_block, {{"hash", "1"}, {"num", "2"}}).body;
    EXPECT_NE(hashes.find(top_hash + " "), std::string::npos) << hashes;
    EXPECT_NE(hashes.find(genesis_hash + " "), std::string::npos) << hashes;
    // One row covers just the top block, so the genesis hash is gone; this shows that num still
    // counts when full hashes are asked for.
    EXPECT_EQ(Call(api_print_block, {{"hash", "1"}, {"num", "1"}}).body.find(genesis_hash), std::string::npos);

    // The flag counts by presence; height picks the range listing.
    EXPECT_EQ(Call(api_print_block, {{"pre_hash_flag", "0"}}).body, printBlocks(100, true));
    EXPECT_EQ(Call(api_print_block, {{"height", "1"}, {"num", "1"}}).body, printRangeBlocks(1, 1, false));
    EXPECT_NE(Call(api_print_block, {{"height", "9"}}).body.find("height error,Current height 1"), std::string::npos);
}

TEST_F(Routes, BlockInfo) {
    StoreRawBlock(2, "beef", "\xff\xff\xff");
    const CBlock block = GenesisFixtureBlock();
    std::ostringstream text;
    // Printed into a string by the same function, so the test follows the layout of the text
    // without spelling it out.
    printBlock(block, false, text);
    // The cases go one step further each time: no hash given, a hash with no block, a block that
    // does not parse, and a good one. An empty block_hash counts as none.
    const std::pair<HttpParams, std::string> cases[] = {
        {{}, "get block_hash error"},
        {{{"block_hash", ""}}, "get block_hash error"},
        {{{"block_hash", "unknown"}}, "block_hash error"},
        {{{"block_hash", "beef"}}, "block ParseFromString error"},
        {{{"block_hash", block.hash()}}, text.str()},
    };
    for (const auto& [params, expected] : cases) {
        auto res = Call(api_get_block_info, params);
        EXPECT_EQ(res.body, expected);
        EXPECT_EQ(ContentType(res), "text/plain");
    }
}

TEST_F(Routes, TxInfo) {
    const CBlock block = GenesisFixtureBlock();
    const CTransaction& tx = block.txs(0);
    std::string tx_json;
    // The answer carries the transaction as JSON text inside a string field, not as a nested
    // object, so the expected text comes from the same protobuf converter.
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(tx, &tx_json).ok());
    auto found = Call(api_get_tx_info, {}, json{{"txhash", tx.hash()}}.dump());
    EXPECT_EQ(ContentType(found), "application/json");
    EXPECT_EQ(found.body, json({{"ErrorCode", ""}, {"ErrorMessage", ""}, {"blockhash", block.hash()},
                                {"blockheight", 1}, {"tx", tx_json}, {"type", ""}})
                              .dump());

    // Transactions whose records are incomplete.
    DBReadWriter writer;
    // Each record set breaks at a different step: "noblock" has no block hash, "noheight" names a
    // block whose height is unknown, and "garbage" links to the real block so that the lookup gets
    // as far as parsing the transaction. They give -2, -3 and -4.
    ASSERT_EQ(writer.SetTransactionByHash("noblock", tx.SerializeAsString()), DB_SUCCESS);
    ASSERT_EQ(writer.SetTransactionByHash("noheight", tx.SerializeAsString()), DB_SUCCESS);
    ASSERT_EQ(writer.SetBlockHashByTransactionHash("noheight", "unknownblock"), DB_SUCCESS);
    ASSERT_EQ(writer.SetTransactionByHash("garbage", "\xff\xff"), DB_SUCCESS);
    ASSERT_EQ(writer.SetBlockHashByTransactionHash("garbage", block.hash()), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);

    const std::tuple<std::string, const char*, const char*> cases[] = {
        {json{{"txhash", "unknown"}}.dump(), "-1", "txhash error"},
        {"not json", "-1", "txhash error"},
        {"{}", "-1", "txhash error"},
        {json{{"txhash", "noblock"}}.dump(), "-2", "Block error"},
        {json{{"txhash", "noheight"}}.dump(), "-3", "Block error"},
        {json{{"txhash", "garbage"}}.dump(), "-4", "tx ParseFromString error"},
    };
    for (const auto& [body, code, message] : cases) {
        // Errors keep every field at its empty value, even for "noheight", whose block hash had
        // been found by then.
        EXPECT_EQ(Call(api_get_tx_info, {}, body).body,
                  json({{"ErrorCode", code}, {"ErrorMessage", message}, {"blockhash", ""}, {"blockheight", 0},
                        {"tx", ""}, {"type", ""}})
                      .dump())
            << body;
    }
}

TEST_F(Routes, Balance) {
    const std::string owner = global::ca::kInitAccountBase58Addr;
    // Dropping the first character is enough to make the address invalid. A body that is no JSON
    // gets the very same answer.
    auto invalid = Call(jsonrpc_get_balance, {}, json{{"addr", owner.substr(1)}}.dump());
    EXPECT_EQ(invalid.body, R"({"ErrorCode":"-1","ErrorMessage":"address is invalid ","addr":"","balance":"","type":""})");
    EXPECT_EQ(Call(jsonrpc_get_balance, {}, "not json").body, invalid.body);

    // A fresh key: never paid by the genesis block or any fixture.
    auto unpaid = Call(jsonrpc_get_balance, {}, json{{"addr", Account(kBase58Ver_Normal).GetBase58()}}.dump());
    // An unpaid address is an error with balance "0", while an invalid one leaves balance empty.
    EXPECT_EQ(unpaid.body, R"({"ErrorCode":"-2","ErrorMessage":"search balance failed","addr":"","balance":"0","type":""})");

    auto paid = json::parse(Call(jsonrpc_get_balance, {}, json{{"addr", owner}}.dump()).body);
    EXPECT_EQ(paid["ErrorCode"], "");
    // Read from the genesis block's first output and not written as a number, so the test still
    // holds if that amount changes.
    EXPECT_EQ(paid["balance"], std::to_string(GenesisBlock().txs(0).utxo().vout(0).value()));
}

TEST(Params, AtolRule) {
    // Leading blanks and one sign are accepted, and digits are read up to the first other
    // character, so "0x10" is 0. Text without a number gives 0 and not the default.
    const std::tuple<const char*, long> cases[] = {
        {"12", 12}, {" 12abc", 12}, {"-3", -3}, {"+7", 7}, {"abc", 0}, {"", 0}, {"0x10", 0}, {"\t5", 5},
    };
    for (const auto& [text, value] : cases) {
        HttpRequest req;
        req.params.emplace("n", text);
        req.params.emplace("n", "99");  // the first value counts
        EXPECT_EQ(ParamToLong(req, "n", -9), value) << text;
    }
    // The default of -9 is used just when the parameter is absent.
    EXPECT_EQ(ParamToLong(HttpRequest(), "n", -9), -9);
}

TEST(Helpers, Paginate) {
    // Each page holds up to n lines and each line ends in a newline, added if the text lacked it.
    // Five lines by two give pages of 2, 2 and 1. A final newline starts no extra page, blank
    // lines count as lines, and n = 0 gives no pages.
    const std::tuple<std::string, int, std::vector<std::string>> cases[] = {
        {"a\nb\nc\nd\ne", 2, {"a\nb\n", "c\nd\n", "e\n"}},
        {"a\nb\n", 2, {"a\nb\n"}},
        {"a\n\nb", 5, {"a\n\nb\n"}},
        {"", 3, {}},
        {"a", 0, {}},
    };
    for (const auto& [text, n, pages] : cases) EXPECT_EQ(paginate(text, n), pages) << text << " " << n;
}

TEST(Helpers, ScanProcessesFindsThisProcess) {
    auto processes = ScanProcesses();
    // Checked before the lookup below, because operator[] on a map would add an empty entry for a
    // missing pid.
    ASSERT_TRUE(processes.count(getpid()));
    const ProcessInfo& self = processes[getpid()];
    // Ties the test to the name of its program: the command line that runs it has to contain
    // "test_api".
    EXPECT_NE(self.cmdline.find("test_api"), std::string::npos);
    // Standard input, output and error account for the three.
    EXPECT_GE(self.fdCount, 3);
    EXPECT_EQ(self.fdCount, static_cast<int>(self.fdTargets.size()));
    EXPECT_FALSE(processes.count(0));
}

}  // namespace
