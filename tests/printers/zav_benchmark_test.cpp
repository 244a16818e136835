/*
 * Checks what the benchmark probes record, print and write to their result files, with the two
 * switches off and on. CallEveryProbe feeds one object a fixed set of figures, and
 * ZAVbenchmarkInspector reads the fields behind them, so the tests compare stored state as well as
 * output. Switch 1 goes with the throughput figures and benchmark.json, switch 2 with the timings
 * and benchmark2.json. The result files are opened by relative name, so a test that opens a switch
 * first creates a ScratchDir. Some expected results depend on the arguments in CallEveryProbe and
 * change with them.
 */
#include "utils/diagnostics/zav_benchmark.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "ca_protomsg.pb.h"
#include "include/logging.h"
#include "main/main.h"
#include "transaction.pb.h"
#include "tests/printers/scratch_dir.h"

// A view onto a live ZAVbenchmark: its members are references, so they show later changes without
// a new inspector, and the benchmark must outlive it.
struct ZAVbenchmarkInspector {
    explicit ZAVbenchmarkInspector(ZAVbenchmark& b) : b(b) {}
    // Must stay declared ahead of the exposed fields: members are initialised in declaration
    // order, and each of those binds through b.
    ZAVbenchmark& b;
// Declares a reference with the field's own name and type, bound to that field in b.
#define ZAV_EXPOSE(field) decltype(ZAVbenchmark::field)& field = b.field;
    ZAV_EXPOSE(transactionInitiateMap)
    ZAV_EXPOSE(transactionInitiateCache)
    ZAV_EXPOSE(transactionVerifyMap)
    ZAV_EXPOSE(agentTransactionReceiveMap)
    ZAV_EXPOSE(transactionSignReceiveMap)
    ZAV_EXPOSE(transactionSignReceiveCache)
    ZAV_EXPOSE(blockContainsTransactionAmountMap)
    ZAV_EXPOSE(blockVerifyMap)
    ZAV_EXPOSE(blockPoolSaveMap)
    ZAV_EXPOSE(TV)
    ZAV_EXPOSE(BlockContainsTransaction)
    ZAV_EXPOSE(BV)
    ZAV_EXPOSE(VN)
#undef ZAV_EXPOSE

    bool switch1() const { return b.benchmarkSwitch; }
    bool switch2() const { return b.benchmarkSwitch2; }
    // Adds the plain counters to the container sizes, so zero means that none of these holds
    // anything. A non-zero result is not a count of records: a batch size of 50 alone gives 50.
    size_t switch1Entries() const {
        return b.transactionInitiateMap.size() + b.transactionInitiateCache.size() + b.transactionVerifyMap.size() +
               b.agentTransactionReceiveMap.size() + b.transactionSignReceiveMap.size() +
               b.transactionSignReceiveCache.size() + b.blockContainsTransactionAmountMap.size() +
               b.blockVerifyMap.size() + b.blockPoolSaveMap.size() + b.batchSize + b.transactionInitiateAmount +
               b.transactionInitiateHeight;
    }
    // The pending time goes in by value, so after CallEveryProbe this includes 42 for it. Use the
    // result for comparing with zero or with an earlier reading.
    size_t switch2Entries() const {
        return b.TV.size() + b.BlockContainsTransaction.size() + b.BV.size() + b.VN.size() + b.blockPendingTime;
    }
};

namespace {

// Takes raw bytes and does not check them, which lets a test wrap a transaction that cannot be
// parsed.
std::shared_ptr<TxMsgReq> TxMessage(const std::string& txBytes) {
    auto msg = std::make_shared<TxMsgReq>();
    msg->mutable_txmsginfo()->set_tx(txBytes);
    return msg;
}

// A single verifysign entry is what makes the transaction count as flow-signed for the arrival
// probe, which then ignores it.
std::string TxBytes(const std::string& hash, bool flowSigned) {
    CTransaction tx;
    tx.set_hash(hash);
    if (flowSigned) tx.add_verifysign()->set_pub("p");
    return tx.SerializeAsString();
}

// Calls every probe once with plausible arguments; returns the sum of the
// int results of the switch-2 probes.
int CallEveryProbe(ZAVbenchmark& b) {
    // Comes before the first creation is added, since no batch completes while the size is 0.
    b.SetTransactionInitiateBatchSize(1);
    b.AddTransactionInitiateMap(10, 20);
    b.ClearTransactionInitiateMap();
    // The two checks add up to 5 + 7 = 12 us, the figure behind the rate expected in
    // SummariesAppendToResultFiles.
    b.AddtransactionMemVerifyMap("tx", 5);
    b.AddtransactionDBVerifyMap("tx", 7);
    b.AddTransactionSignReceiveMap("tx");
    b.CalculateTransactionSignReceivePerSecond("tx", 100);
    // Left unsigned on purpose: a flow-signed transaction would not be recorded.
    b.AddAgentTransactionReceiveMap(TxMessage(TxBytes("tx", false)));
    b.AddBlockContainsTransactionAmountMap("blk", 3);
    b.AddBlockVerifyMap("blk", 9);
    b.AddBlockPoolSaveMapStart("blk");
    b.AddBlockPoolSaveMapEnd("blk");
    b.IncreaseTransactionInitiateAmount();
    uint64_t v = 42;
    int results = b.SetBlockPendingTime(v);
    // These loops cover the full range of valid kinds, 1..5 for a transaction and 1..8 for a
    // block. A kind added to a probe needs its loop extended and the expected sum of 15 raised.
    for (uint16_t kind = 1; kind <= 5; ++kind) results += b.SetByTxHash("tx", &v, kind);
    for (uint16_t kind = 1; kind <= 8; ++kind) results += b.SetByBlockHash("blk", &v, kind, &v, &v, &v);
    results += b.SetTxHashByBlockHash("blk", "tx");
    return results;
}

}  // namespace

TEST(ZAVbenchmark, ProbesRecordNothingWhileSwitchesAreOff) {
    ScratchDir dir;
    ZAVbenchmark b;
    ZAVbenchmarkInspector in(b);
    // The sum is 1 for the pending time, 5 transaction kinds, 8 block kinds and 1 for the hash
    // link. With the switch on each of them answers 0 instead.
    EXPECT_EQ(CallEveryProbe(b), 15);  // every switch-2 probe answers 1
    testing::internal::CaptureStdout();
    b.PrintTxCount();
    b.PrintBenchmarkSummary(false);
    b.PrintBenchmarkSummary_DoHandleTx(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Turning one switch on must not bring in what was dropped while it was off.
    b.OpenBenchmark();
    // The same object is used on purpose: a probe that had kept its data aside while switched off
    // would show up in the counts below.
    b.OpenBenchmark2();
    EXPECT_EQ(in.switch1Entries(), 0u);
    EXPECT_EQ(in.switch2Entries(), 0u);

    // And with the switches on the same calls do record.
    EXPECT_EQ(CallEveryProbe(b), 0);
    EXPECT_GT(in.switch1Entries(), 0u);
    EXPECT_GT(in.switch2Entries(), 0u);
}

// Runs once per option with the roles of the two files swapped. A reset file holds an empty JSON
// array, not nothing, so that it parses when a summary is appended.
TEST(ZAVbenchmark, EachOptionResetsOnlyItsOwnFile) {
    ScratchDir dir;
    for (bool second : {false, true}) {
        const char* own = second ? "benchmark2.json" : "benchmark.json";
        const char* other = second ? "benchmark.json" : "benchmark2.json";
        ScratchDir::Write(own, "[{\"old\":1}]");
        ScratchDir::Write(other, "untouched");
        // A new object for each pass, so the switch opened in the first does not carry over into
        // the second.
        ZAVbenchmark b;
        second ? b.OpenBenchmark2() : b.OpenBenchmark();
        EXPECT_EQ(ZAVbenchmarkInspector(b).switch1(), !second);
        EXPECT_EQ(ZAVbenchmarkInspector(b).switch2(), second);
        EXPECT_EQ(ScratchDir::Read(own), "[]");
        EXPECT_EQ(ScratchDir::Read(other), "untouched");
    }
}

TEST(ZAVbenchmark, OptionTResetsBenchmarkFileBeforeOtherOptions) {
    ScratchDir dir;
    ScratchDir::Write("benchmark.json", "[{\"old\":1}]");
    ScratchDir::Write("benchmark2.json", "untouched");
    // Held in strings because argv needs writable char pointers, which literals do not give.
    std::string t = "-t", c = "-c", name = "zavnode";
    char* argv[] = {name.data(), t.data(), c.data()};
    bool menu = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(HandleOptions(3, argv, menu), 2);  // -c still ends the process
    // The text is dropped, but the call is needed to end the capture: googletest allows one stdout
    // capture at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(menu);
    EXPECT_EQ(ScratchDir::Read("benchmark.json"), "[]");
    EXPECT_EQ(ScratchDir::Read("benchmark2.json"), "untouched");
}

TEST(ZAVbenchmark, UnwritableResultFileLeavesSwitchOn) {
    ScratchDir dir;
    // A directory in the file's place makes opening it for writing fail even for root, whom
    // permission bits would not stop.
    std::filesystem::create_directory("benchmark.json");
    std::filesystem::create_directory("benchmark2.json");
    ZAVbenchmark b;
    testing::internal::CaptureStdout();
    b.OpenBenchmark();
    b.OpenBenchmark2();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open benchmark file failed!can't print benchmark to file\n"
              "Open benchmark2 file failed!can't print benchmark to file\n");
    EXPECT_TRUE(ZAVbenchmarkInspector(b).switch1());
    EXPECT_TRUE(ZAVbenchmarkInspector(b).switch2());
}

TEST(ZAVbenchmark, ThroughputProbes) {
    ScratchDir dir;
    ZAVbenchmark b;
    ZAVbenchmarkInspector in(b);
    b.OpenBenchmark();

    // A batch size of 0 never completes a batch.
    b.AddTransactionInitiateMap(100, 200);
    b.AddTransactionInitiateMap(300, 400);
    EXPECT_TRUE(in.transactionInitiateCache.empty());
    // Drops the two creations still waiting, which would otherwise be counted into the batch of
    // two below.
    b.ClearTransactionInitiateMap();

    // Two creations of 1000 and 3000 us: average 2000 us, 500 per second.
    b.SetTransactionInitiateBatchSize(2);
    b.AddTransactionInitiateMap(5000, 6000);
    b.AddTransactionInitiateMap(7000, 10000);
    // A finished batch is filed under the start time of its first creation, here 5000. The count
    // is asserted first because operator[] would add a missing entry.
    ASSERT_EQ(in.transactionInitiateCache.count(5000), 1u);
    EXPECT_DOUBLE_EQ(in.transactionInitiateCache[5000].first, 2000);
    EXPECT_DOUBLE_EQ(in.transactionInitiateCache[5000].second, 500);
    EXPECT_TRUE(in.transactionInitiateMap.empty());

    // The total appears once both checks have reported.
    b.AddtransactionMemVerifyMap("tx", 250);
    EXPECT_EQ(in.transactionVerifyMap["tx"].verifyTime, 0u);
    b.AddtransactionDBVerifyMap("tx", 750);
    const auto& record = in.transactionVerifyMap["tx"];
    // 250 + 750 = 1000 us in total gives 1000000 / 1000 = 1000 per second, and the memory check
    // alone gives 1000000 / 250 = 4000.
    EXPECT_EQ(record.verifyTime, 1000u);
    EXPECT_DOUBLE_EQ(record.verifyAmountPerSecond, 1000);
    EXPECT_DOUBLE_EQ(record.memVerifyAmountPerSecond, 4000);
    // A check of 0 us is divided as floating point, so the rate becomes infinity and does not
    // trap.
    b.AddtransactionDBVerifyMap("zero", 0);
    EXPECT_TRUE(std::isinf(in.transactionVerifyMap["zero"].dbVerifyAmountPerSecond));

    // Block verify keeps the first report, the transaction count the last.
    b.AddBlockVerifyMap("blk", 10);
    b.AddBlockVerifyMap("blk", 20);
    EXPECT_EQ(in.blockVerifyMap["blk"].first, 10u);
    b.AddBlockContainsTransactionAmountMap("blk", 3);
    b.AddBlockContainsTransactionAmountMap("blk", 4);
    EXPECT_EQ(in.blockContainsTransactionAmountMap["blk"], 4);

    // Storage time only for a block that entered the pool.
    b.AddBlockPoolSaveMapEnd("never-entered");
    // Uses count() because operator[] would itself create the entry being ruled out.
    EXPECT_EQ(in.blockPoolSaveMap.count("never-entered"), 0u);
    b.AddBlockPoolSaveMapStart("blk");
    // The pair holds the time of entry and the time of saving; the second stays 0 until the end
    // probe runs.
    uint64_t entered = in.blockPoolSaveMap["blk"].first;
    b.AddBlockPoolSaveMapStart("blk");
    EXPECT_EQ(in.blockPoolSaveMap["blk"].first, entered);
    EXPECT_EQ(in.blockPoolSaveMap["blk"].second, 0u);
    b.AddBlockPoolSaveMapEnd("blk");
    // Not strictly greater, since the clock may not have advanced between the two probes.
    EXPECT_GE(in.blockPoolSaveMap["blk"].second, entered);

    // Arrivals: only parseable transactions not yet flow-signed, first time kept.
    b.AddAgentTransactionReceiveMap(TxMessage("\x08"));
    b.AddAgentTransactionReceiveMap(TxMessage(TxBytes("signed", true)));
    b.AddAgentTransactionReceiveMap(nullptr);
    EXPECT_TRUE(in.agentTransactionReceiveMap.empty());
    b.AddAgentTransactionReceiveMap(TxMessage(TxBytes("fresh", false)));
    uint64_t arrived = in.agentTransactionReceiveMap["fresh"];
    // Makes sure a second arrival would carry a later time; without the pause an overwrite could
    // go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    b.AddAgentTransactionReceiveMap(TxMessage(TxBytes("fresh", false)));
    EXPECT_EQ(in.agentTransactionReceiveMap["fresh"], arrived);
    EXPECT_EQ(in.agentTransactionReceiveMap.size(), 1u);

    // Counting transfers: the height is taken once; an unreadable top gives 1.
    b.IncreaseTransactionInitiateAmount();
    b.IncreaseTransactionInitiateAmount();
    testing::internal::CaptureStdout();
    b.PrintTxCount();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "there're 2 simple transactions hash been initiated since height 1\n");

    // Signature gathering: nothing without arrivals, then time since the first.
    b.CalculateTransactionSignReceivePerSecond("tx", 99);
    EXPECT_TRUE(in.transactionSignReceiveCache.empty());
    b.AddTransactionSignReceiveMap("tx");
    uint64_t first = in.transactionSignReceiveMap["tx"].front();
    // One signature in the 2000 us since the first arrival makes 1000000 / 2000 = 500 per second.
    b.CalculateTransactionSignReceivePerSecond("tx", first + 2000);
    EXPECT_EQ(in.transactionSignReceiveCache["tx"].first, 2000u);
    EXPECT_DOUBLE_EQ(in.transactionSignReceiveCache["tx"].second, 500);
}

TEST(ZAVbenchmark, TimingProbeKinds) {
    ScratchDir dir;
    ZAVbenchmark b;
    ZAVbenchmarkInspector in(b);
    b.OpenBenchmark2();
    uint64_t p = 1, q = 2, r = 3, s = 4;

    // Kinds outside 1..8 change nothing but still answer 0.
    EXPECT_EQ(b.SetByBlockHash("blk", &p, 0, &q, &r, &s), 0);
    EXPECT_EQ(b.SetByBlockHash("blk", &p, 9, &q, &r, &s), 0);
    EXPECT_EQ(b.SetByTxHash("tx", &p, 6), 0);
    // Zero also shows that an unknown kind leaves no empty record behind under its hash.
    EXPECT_EQ(in.switch2Entries(), 0u);

    uint64_t pending = 77;
    b.SetBlockPendingTime(pending);
    // Each case pairs the slots a kind must fill with the values expected there, index by index.
    // Kind 1 spreads p, q, r and s over slots 1, 3, 5 and 6. Kind 6 puts the pending time, 77, in
    // slot 7 and then p and q in slots 8 and 9. Kinds 4 and 5 are absent because they write to VN,
    // checked further down.
    struct Case { uint16_t kind; std::vector<int> slots; std::vector<uint64_t> values; } cases[] = {
        {1, {1, 3, 5, 6}, {1, 2, 3, 4}}, {2, {2}, {1}}, {3, {4}, {1}},
        {6, {7, 8, 9}, {77, 1, 2}},      {7, {10, 11}, {1, 2}}, {8, {12}, {1}},
    };
    for (const auto& c : cases) {
        // A separate hash for each kind keeps slots filled by one case from showing up in the
        // next.
        std::string hash = "block" + std::to_string(c.kind);
        b.SetByBlockHash(hash, &p, c.kind, &q, &r, &s);
        const auto& slot = in.BV[hash].slot;
        for (int i = 1; i <= 12; ++i) {
            auto at = std::find(c.slots.begin(), c.slots.end(), i);
            // Slots the case does not name must still be 0, so a kind that writes too much fails
            // as well.
            uint64_t want = at == c.slots.end() ? 0 : c.values[at - c.slots.begin()];
            EXPECT_EQ(slot[i], want) << "kind " << c.kind << " slot " << i;
        }
    }
    // Kinds 4 and 5 fill two halves of one record: height and txNumber from the first call,
    // memVerifyTime and txVerifyTime from the second. Neither may wipe what the other wrote.
    b.SetByBlockHash("v", &p, 4, &q);
    b.SetByBlockHash("v", &r, 5, &s);
    const auto& node = in.VN["v"];
    EXPECT_EQ((std::vector<uint64_t>{node.height, node.txNumber, node.memVerifyTime, node.txVerifyTime}),
              (std::vector<uint64_t>{1, 2, 3, 4}));

    for (uint16_t kind = 1; kind <= 4; ++kind) {
        uint64_t v = 10 + kind;
        b.SetByTxHash("tx", &v, kind);
        // Transaction slots count from 0, so kind 1 with value 11 lands in slot 0 and kind 4 with
        // value 14 in slot 3.
        EXPECT_EQ(in.TV["tx"].slot[kind - 1], v);
    }
    EXPECT_FALSE(in.TV["tx"].flag);
    // Kind 5 sets the flag and needs no time, so a null pointer is accepted here.
    b.SetByTxHash("tx", nullptr, 5);
    EXPECT_TRUE(in.TV["tx"].flag);

    b.SetTxHashByBlockHash("blk", "tx");
    b.SetTxHashByBlockHash("blk", "tx");
    EXPECT_EQ(in.BlockContainsTransaction.count("blk"), 2u);  // duplicates kept
}

TEST(ZAVbenchmark, ClearWithSwitchOffOnlyStopsMemoryWatch) {
    ZAVbenchmark b;
    testing::internal::CaptureStdout();
    b.Clear();
    // Nothing printed: not the "please wait" that comes before the pause.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(ZAVbenchmarkInspector(b).switch1());
}

TEST(ZAVbenchmark, ClearEmptiesThroughputFiguresAndKeepsTimings) {
    ScratchDir dir;
    ZAVbenchmark b;
    ZAVbenchmarkInspector in(b);
    b.OpenBenchmark();
    b.OpenBenchmark2();
    CallEveryProbe(b);
    // Read before clearing, as the reference for the timings, which Clear must leave alone.
    size_t timings = in.switch2Entries();
    testing::internal::CaptureStdout();
    b.Clear();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "please wait\nclear finish\n");
    // The 1 is the batch size set by CallEveryProbe; the maps, the transfer count and the height
    // must all be back at zero.
    EXPECT_EQ(in.switch1Entries(), 1u);  // the batch size survives
    EXPECT_EQ(in.switch2Entries(), timings);
    EXPECT_TRUE(in.switch1());
}

TEST(ZAVbenchmark, SummariesAppendToResultFiles) {
    ScratchDir dir;
    ZAVbenchmark b;
    ZAVbenchmarkInspector in(b);
    b.OpenBenchmark();
    b.OpenBenchmark2();
    CallEveryProbe(b);

    b.PrintBenchmarkSummary(true);
    // A second summary must be added to the array and not replace the first, hence the size of 2.
    b.PrintBenchmarkSummary(true);
    auto summary = nlohmann::json::parse(ScratchDir::Read("benchmark.json"));
    ASSERT_EQ(summary.size(), 2u);
    // The 12 us come from the two checks in CallEveryProbe. The value is stored as text with the
    // six decimals of std::to_string, so the comparison is exact: "83333.333333".
    EXPECT_EQ(summary[0]["Number_of_verifiable_transactions_per_second"], std::to_string(1000000.0 / 12));
    EXPECT_EQ(summary[0]["Number_of_transactions_per_second"], "1");
    EXPECT_EQ(summary[0]["transaction_count_can_be_packed_into_a_full_block_per_second"], std::to_string(3.0));

    b.PrintBenchmarkSummary_DoHandleTx(true);
    auto rows = nlohmann::json::parse(ScratchDir::Read("benchmark2.json"));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["BlockHash"], "blk");
    // Both totals rest on the single "blk" and "tx" pair that CallEveryProbe links.
    EXPECT_EQ(rows[0]["TxTotal"], 1);
    EXPECT_EQ(rows[0]["TxSuccessTotal"], 1);
    // Writing the timings empties these four containers. The pending time is not part of this sum,
    // which is why switch2Entries() is not used.
    EXPECT_EQ(in.BV.size() + in.TV.size() + in.VN.size() + in.BlockContainsTransaction.size(), 0u);

    // A file that does not parse is reported and left as it was, not overwritten with a new array.
    ScratchDir::Write("benchmark.json", "not json");
    testing::internal::CaptureStdout();
    b.PrintBenchmarkSummary(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "benchmark json parse fail\n");
    EXPECT_EQ(ScratchDir::Read("benchmark.json"), "not json");
}

TEST(ZAVbenchmark, MemoryWatchLogsFreeMemory) {
    ScratchDir dir;
    ASSERT_TRUE(LogInit(dir.path().string(), false, "DEBUG"));
    {
        // No switch is opened: constructing the object is enough to start the memory watch. The
        // inner scope destroys it before LogFini() closes the log.
        ZAVbenchmark b;
        std::string log;
        // Polls for at most 200 * 25 ms, about 5 seconds of sleeping, and stops as soon as the
        // line appears.
        for (int i = 0; i < 200 && log.find("could be used") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            for (const auto& file : std::filesystem::directory_iterator(dir.path()))
                log = ScratchDir::Read(file.path());
        }
        EXPECT_NE(log.find("memory left "), std::string::npos) << log;
        EXPECT_NE(log.find(" MB could be used"), std::string::npos) << log;
    }
    LogFini();
}
