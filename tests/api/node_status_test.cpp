// The texts of the node status pages and the lower limit of "/normal".
#include <gtest/gtest.h>

#include "api/node_status.h"
#include "tests/harness/node_harness.h"

using zavtest::MakeTestDir;
using zavtest::WriteFile;

namespace {

TEST(NodeStatus, NormalLowerLimit) {
    // The limit starts from the mode, the smallest one on a tie. If fewer than three counts differ
    // from it, the mode is the limit. Otherwise the differing counts are sorted, and 1.5 times the
    // distance between a lower and an upper one is taken from the lower. Of four, these are the
    // second and the fourth: 2 7 9 9 gives 7 - 1.5 x (9 - 7) = 4. Of three, they are the first and
    // the last.
    const std::pair<std::vector<int>, int64_t> cases[] = {
        // Mode 5; 4 and 1 are fewer than three: the mode is the limit.
        {{5, 5, 5, 4, 1}, 5},
        // 9 and 8 tie: the smaller, 8, is the mode; 2 7 9 9 gives 7 - 1.5 x 2.
        {{9, 9, 8, 8, 7, 2}, 4},
        {{8, 9, 2, 9, 7, 8}, 4},  // order of the counts does not matter
        // A wide spread: 2 - 1.5 x 98.
        {{10, 10, 10, 1, 2, 50, 100}, -145},
        // No repeat: the smallest count is the mode; 2 3 4 gives 2 - 1.5 x 2.
        {{4, 1, 3, 2}, -1},
        // 1 - 1.5 is cut toward zero.
        {{5, 5, 5, 1, 1, 2, 2}, 0},
        {{7, 7, 8, 8, 8, 8}, 8},
        {{3}, 3},
        {{}, 0},
    };
    for (const auto& [counts, limit] : cases) {
        EXPECT_EQ(NormalLowerLimit(counts), limit) << ::testing::PrintToString(counts);
    }
}

TEST(NodeStatus, ExchangeTexts) {
    const std::string rule(85, '-');
    EXPECT_EQ(IpTallyText({}), "size: 0\n");
    EXPECT_EQ(NormalTallyText({}), "Remove the IP address of the abnormal number of times : \n");

    // 2023-07-19 00:00:00 UTC
    const NodeTallies tallies = {{1689724800000000ull,
                                  {{"10.0.0.1", 5}, {"10.0.0.2", 4}, {"10.0.0.3", 5}, {"10.0.0.4", 1}, {"10.0.0.5", 5}}}};
    // The key is in microseconds: 1689724800000000 / 1000000 gives the second that is printed as a
    // UTC date.
    EXPECT_EQ(IpTallyText(tallies), "size: 1\n" + rule +
                                        "\n2023/07/19 00:00:00\n"
                                        "IP: 10.0.0.1  Count: 5\nIP: 10.0.0.2  Count: 4\nIP: 10.0.0.3  Count: 5\n"
                                        "IP: 10.0.0.4  Count: 1\nIP: 10.0.0.5  Count: 5\n");
    // The counts 5 4 5 1 5 have the mode 5 and just two others, so the limit is 5. Nodes with
    // exactly the limit stay, and those with 4 and 1 are dropped.
    EXPECT_EQ(NormalTallyText(tallies), "Remove the IP address of the abnormal number of times : \n" + rule +
                                            "\n2023/07/19 00:00:00\n"
                                            "IP: 10.0.0.1  Count: 5\nIP: 10.0.0.3  Count: 5\nIP: 10.0.0.5  Count: 5\n");

    // A negative limit keeps every node; each exchange has its own limit.
    const NodeTallies two = {{1000000, {{"a", 10}, {"b", 10}, {"c", 10}, {"d", 1}, {"e", 2}, {"f", 50}, {"g", 100}}},
                             {2000000, {{"h", 9}, {"i", 9}, {"j", 8}, {"k", 8}, {"l", 7}, {"m", 2}}}};
    // The first exchange has the limit -145, the second 9 9 8 8 7 2 has 4. Thus "m" with 2 falls
    // out, while "d" with 1 stays.
    const std::string normal = NormalTallyText(two);
    for (const char* ip : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) {
        EXPECT_NE(normal.find(std::string("IP: ") + ip + "  Count"), std::string::npos) << ip;
    }
    EXPECT_EQ(normal.find("IP: m"), std::string::npos);
    EXPECT_NE(normal.find("1970/01/01 00:00:01\nIP: a"), std::string::npos) << normal;
    EXPECT_NE(normal.find("1970/01/01 00:00:02\nIP: h"), std::string::npos) << normal;
}

TEST(NodeStatus, ReceivedMessages) {
    const std::pair<uint64_t, std::string> megabytes[] = {
        {0, "0"}, {1048576, "1"}, {1500000, "1.43"}, {123, "0.000117"}, {1290000000, "1.23e+03"},
    };
    // A megabyte is 1048576 bytes here, and three significant digits are printed: 1500000 /
    // 1048576 = 1.4305 becomes 1.43, and 1230.2 switches to the exponent form.
    for (const auto& [bytes, text] : megabytes) EXPECT_EQ(MegabytesText(bytes), text) << bytes;

    const std::string rule(42, '-');
    EXPECT_EQ(ReceivedMessagesText({}), rule + "\n" + rule + "\nCount: 0   Total: 0 MB\n\n\n");
    // The lines are sorted by message name, not in the order given. The total comes from the
    // summed bytes: 2548576 / 1048576 = 2.43.
    EXPECT_EQ(ReceivedMessagesText({{"TxMsgReq", {3, 1500000}}, {"EchoReq", {4000000000u, 1048576}}}),
              rule + "\nEchoReq: 4000000000 size: 1 MB\nTxMsgReq: 3 size: 1.43 MB\n" + rule +
                  "\nCount: 4000000003   Total: 2.43 MB\n\n\n");
}

TEST(NodeStatus, PageLayout) {
    const std::string dir = MakeTestDir("status");
    // The length is passed because the text contains zero bytes, at which a plain literal would
    // end. 13 bytes are "./zavnode", "-m" and a zero after each.
    WriteFile(dir + "/cmdline", std::string("./zavnode\0-m\0", 13) + std::string(300, 'x'));
    WriteFile(dir + "/cmdline2", std::string("a\0b\nc", 5));
    // Zero bytes become spaces and the result is cut at 255 characters: 13 + 242.
    EXPECT_EQ(ProcessCommandLine(dir + "/cmdline"), "./zavnode -m " + std::string(242, 'x'));
    // Reading stops at a line break, so "c" is lost.
    EXPECT_EQ(ProcessCommandLine(dir + "/cmdline2"), "a b");
    EXPECT_EQ(ProcessCommandLine(dir + "/missing"), std::nullopt);

    const std::string queues = "queue_read:0\nqueue_work:0\nqueue_write:0\n";
    EXPECT_EQ(QueueCountText(), queues);
    EXPECT_EQ(InfoText("amount:\nA:1\n", "PEERS\n"), "queue:\n" + queues + "\n\namount:\nA:1\n\n\nPEERS\n\n\n");

    const std::string pub = PubText("amount:\n", "PEERS\n", dir + "/cmdline2");
    const std::string pools = "ca_active_task:";
    EXPECT_EQ(pub.rfind("file_name:a b\n" + std::string(34, '=') + "\n" + pools, 0), 0u) << pub;
    const std::string tail = queues + "\n\n" + std::string(42, '-') + "\n";
    const size_t at = pub.find("work_pending_task:");
    ASSERT_NE(at, std::string::npos) << pub;
    // The pool figures vary, so the search resumes at the last pool name used here and looks for
    // the rule and the queue section after it.
    EXPECT_NE(pub.find(std::string(34, '=') + "\n" + tail, at), std::string::npos) << pub;
    const std::string end = "Total: 0 MB\n\n\namount:\n\n\nPEERS\n";
    EXPECT_EQ(pub.substr(pub.size() - end.size()), end);
    // Without the command line the page starts with the worker pools.
    EXPECT_EQ(PubText("", "", dir + "/missing").rfind(pools, 0), 0u);
}

}  // namespace
