// The developer console of a running node (option -d) driven over standard
// input and output: the menus' answers and returns, the genesis block
// generator, the cache report with its release of the services, and the
// echo test between two nodes.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/global.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"
#include "tests/process/console_operator.h"

namespace zavtest {
using namespace std::chrono_literals;

namespace {

const std::string kChoice = "please input your choice:";
const std::string kTop = "1.Ca\n2.Net\n0.Exit\n" + kChoice;
const std::string kChainMenu = "11.Test.\n0.Exit.\nAddrList : \n";
const std::string kTestMenu = "31. test Delegate\n0. Exit\n" + kChoice;
const std::string kMainMenu = "Please input your choice: \n";

// The developer console is only in builds with ZAV_DEV_CONSOLE (test builds).
#ifdef ZAV_DEV_CONSOLE
#define SKIP_WITHOUT_DEV_CONSOLE()
#else
#define SKIP_WITHOUT_DEV_CONSOLE() GTEST_SKIP() << "the developer console is not built (ZAV_DEV_CONSOLE)"
#endif

class DevConsole : public ConsoleOperator {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DEV_CONSOLE();
        ConsoleOperator::SetUp();
    }
    void StartNode(bool genesisKey, const std::string& level = "OFF") {
        NodeOptions o;
        o.workdir = MakeTestDir("dev-console");
        o.args = {"-d"};
        o.config = DefaultConfig();
        o.config["log"]["level"] = level;
        if (genesisKey) InstallKey(o.workdir, GenesisKeyDir() + "/cert/" + global::ca::kInitAccountBase58Addr + ".private");
        node_ = std::make_unique<NodeProcess>(o);
        ASSERT_TRUE(node_->Start());
    }
    // A choice answered once the menu ending in `menu` is shown.
    void Choose(const std::string& menu, const std::string& choice) { Answer(menu, choice); }
    // The count line of the cache report printed after what was read.
    std::string CountLine() {
        const std::regex line("(?:^|\n)((?:[0-9]+,){58})\n");
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            const std::string out = node_->Stdout().substr(read_);
            std::smatch m;
            if (std::regex_search(out, m, line)) {
                read_ += static_cast<size_t>(m.position(0) + m.length(0));
                return m[1];
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no count line\n" << node_->Stdout().substr(read_);
        return {};
    }
};

std::vector<unsigned long> Numbers(const std::string& line) {
    std::vector<unsigned long> n{0};  // 1-based, like the table
    for (size_t at = 0; at < line.size();) {
        const size_t comma = line.find(',', at);
        n.push_back(std::stoul(line.substr(at, comma - at)));
        at = comma + 1;
    }
    return n;
}

TEST_F(DevConsole, MenusAnswerReturnAndCloseAtTheEndOfInput) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    const std::string owner = global::ca::kInitAccountBase58Addr;
    StartNode(true);
    Expect("Base58: " + owner + "\n");

    Choose(kTop, "1");
    Expect(kChainMenu + owner + " [default]\n");
    for (const std::string& missing : {"9", "10", "12"}) {
        Choose(kChoice, missing);
        Expect("Invalid input.\n" + std::string("\n\n1.See which addr have been invested.\n"));
    }

    // Block information: the listed 1, 5, 6 and 7 have no action.
    Choose(kChoice, "6");
    Expect("\nHeight: 0\n1.Get the total number of transactions \n");
    for (const std::string& listed : {"1", "5", "6", "7"}) {
        Choose(kChoice, listed);
        Expect("Invalid input.\n\nHeight: 0\n");
    }
    Choose(kChoice, "0");

    Choose(kChainMenu, "11");
    Choose(kTestMenu, "1");  // the mnemonic check has no label but runs
    Answer("input mnemonic:\n", "not the words");
    Expect("mnemonic error !!! \n");
    Choose(kTestMenu, "10");  // nothing
    Choose(kTestMenu, "5");   // the genesis block, exactly the built-in one
    Expect("\n" + global::ca::kGenesisBlockRaw + "\n");

    // A running node's count line: nothing fills the block cache, the
    // database cache, the JSON-RPC methods or the descriptor list.
    Choose(kTestMenu, "24");
    const auto counts = Numbers(CountLine());
    ASSERT_EQ(counts.size(), 59u);
    for (const size_t zero : {1, 21, 22, 48, 54}) EXPECT_EQ(counts[zero], 0u) << zero;
    EXPECT_EQ(counts[55], 1u);
    EXPECT_GT(counts[40], 0u);

    // A failed gas estimate closes the test menu; a good one shows it again.
    Choose(kTestMenu, "28");
    Answer("please input fromaddr >:", "nobody");
    Answer("please input toaddr >:", "nobody");
    Expect("FindUtxo failed!\n\n\n1.See which addr have been invested.");
    Choose(kChainMenu, "11");
    Choose(kTestMenu, "28");
    Answer("please input fromaddr >:", owner);
    Answer("please input toaddr >:", owner);
    Expect("gas = ");
    Choose(kTestMenu, "32");
    Expect("Input invalid.\n\n\n1.See which addr have been invested.");

    Choose(kChoice, "20");  // no entry pattern of the chain menu: back to the top
    Expect("Input invalid.\n");

    Choose(kTop, "2");
    Choose(kChoice, "10");
    Expect("Invalid input.\n");
    Choose(kChoice, "6");
    Expect(std::string(42, '-') + "\nTotal: ");
    Choose(kChoice, "3");
    Answer("input id:\n", "1NoSuchNode");
    Expect("Kick out node succeed!\n");
    Choose(kChoice, "9");
    Expect("MyID : " + owner + "\n");
    Choose(kChoice, "0");

    // The end of the input closes the open menus one after another; the
    // main menu then stops reading and the node runs on.
    Choose(kTop, "1");
    Choose(kChainMenu, "11");
    ASSERT_TRUE(Shown(kTestMenu));
    node_->CloseStdin();
    Expect("Input invalid.\n");
    Expect(kChainMenu);
    Expect(kTop);
    Expect(kMainMenu);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(node_->Running());
    node_->Signal(SIGTERM);
    node_->Wait(30s);
}

TEST_F(DevConsole, ReleasingTheServicesLeavesTheNodeRunning) {
    StartNode(false, "error");
    Choose(kTop, "1");
    Choose(kChainMenu, "11");
    // Without the genesis key the generator prints no block.
    Choose(kTestMenu, "5");
    Expect("The Genesis account is not in the node list !\n\n");

    Choose(kTestMenu, "27");
    Expect("start DesInstance\n");
    Expect("end DesInstance\n");
    // The store is closed: an empty memory report, then the counts.
    Choose(kTestMenu, "24");
    EXPECT_EQ(Numbers(CountLine()).size(), 59u);

    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(node_->Running());
    Choose(kTestMenu, "2");  // reads the closed store
    Expect("top:\n");
    Choose(kTestMenu, "3");
    Expect(" [default]\n");
    EXPECT_TRUE(node_->Running());

    std::string logs;
    WaitUntil(
        [&] {
            logs.clear();
            for (const auto& entry : std::filesystem::directory_iterator(node_->workdir() + "/logs"))
                logs += ReadFile(entry.path());
            return logs.find("rocksdb not init") != std::string::npos;
        },
        100ms);
    EXPECT_NE(logs.find("rocksdb not init"), std::string::npos);
    node_->Signal(SIGTERM);
    node_->Wait(30s);
}

TEST(DevConsoleNetwork, EchoComesBackFromThePeer) {
    SKIP_WITHOUT_DEV_CONSOLE();
    Network net;
    ASSERT_TRUE(net.ok());
    NodeProcess* peer = net.StartNode({});
    ASSERT_NE(peer, nullptr);
    ASSERT_FALSE(net.Probe(peer->ip()).empty());
    NodeProcess* node = net.StartNode({peer->ip()}, "", nlohmann::json::object(), {"-d"});
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->WaitForOutput(kTop));
    ASSERT_TRUE(node->Write("2\n"));

    // Until the peer is in the table.
    const bool joined = WaitUntil(
        [&] {
            EXPECT_TRUE(node->Write("2\n"));
            std::this_thread::sleep_for(500ms);
            return node->Stdout().find("PeerNode size is: 1\n") != std::string::npos;
        },
        0ms);
    ASSERT_TRUE(joined) << node->Stdout();

    const uint64_t before = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    ASSERT_TRUE(node->Write("4\nping\n"));
    ASSERT_TRUE(node->WaitForOutput("\tmessage:ping_")) << node->Stdout();
    const std::string out = node->Stdout();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("echo from id:(1[0-9A-Za-z]+)\tmessage:ping_([0-9]+)\n")));
    const uint64_t stamp = std::stoull(m[2]);
    EXPECT_GE(stamp + 1000000, before);  // the node's clock, microseconds
    EXPECT_LT(stamp, before + 60000000);
}

}  // namespace
}  // namespace zavtest
