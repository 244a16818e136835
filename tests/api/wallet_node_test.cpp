// The wallet routes of a running node, used as a wallet uses them: a
// Python wallet with its own key and its own protobuf modules, and curl,
// both from inside the node's network namespace.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/global.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"

namespace zavtest {
using nlohmann::json;

namespace {

const std::string kUrl = "http://127.0.0.1:11190";

class WalletNode : public ::testing::Test {
protected:
    // Both tests sign with the genesis owner's key.
    void SetUp() override {
#ifndef ZAV_TEST_GENESIS
        GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    }
    void Start() {
        NodeOptions o;
        if (workdir_.empty()) {
            workdir_ = MakeTestDir("wallet-node");
            InstallKey(workdir_, GenesisKeyDir() + "/cert/" + owner_ + ".private");
        }
        o.workdir = workdir_;
        o.config = DefaultConfig();
        node_ = std::make_unique<NodeProcess>(o);
        ASSERT_TRUE(node_->Start());
        ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
        ASSERT_TRUE(zavtest::WaitUntil([&] { return Get("/hello") == "Hello World!!!"; },
                                       std::chrono::milliseconds(100)));
    }
    void Stop() {
        if (node_ && node_->Running()) {
            node_->Signal(SIGTERM);
            node_->Wait();
        }
    }
    void TearDown() override { Stop(); }

    std::string Get(const std::string& path, const std::string& body = "") {
        const std::string out = workdir_ + "/curl.out", in = workdir_ + "/curl.in";
        std::string args;
        if (!body.empty()) {
            WriteFile(in, body);
            args = "-H 'Content-Type: application/json' --data-binary @" + in + " ";
        }
        node_->RunInNode("curl -s -o " + out + " " + args + "'" + kUrl + path + "'");
        return ReadFile(out);
    }

    const std::string owner_ = global::ca::kInitAccountBase58Addr;
    std::string workdir_;
    std::unique_ptr<NodeProcess> node_;
};

TEST_F(WalletNode, WalletSignsWhatTheNodeBuiltAndSendsItBack) {
    Start();
    const std::string modules = workdir_ + "/py";
    ASSERT_EQ(std::system(("mkdir -p " + modules + " && protoc --python_out=" + modules + " -I " ZAV_SOURCE_DIR
                           "/proto " ZAV_SOURCE_DIR "/proto/*.proto")
                              .c_str()),
              0);
    const std::string out = workdir_ + "/wallet.txt";
    const std::string to = std::filesystem::path(GenesisRecipientKeys().at(0)).stem().string();
    const int rc = node_->RunInNode("/usr/bin/python3 " ZAV_SOURCE_DIR "/tests/api/wallet_client.py " + modules +
                                    " " + kUrl + " " + GenesisKeyDir() + "/cert/" + owner_ + ".private " + owner_ +
                                    " " + to + " > " + out + " 2>&1");
    const std::string text = ReadFile(out);
    ASSERT_EQ(rc, 0) << text;
    const json r = json::parse(text);

    EXPECT_EQ(r["built"]["ErrorCode"], "0");
    EXPECT_EQ(r["built"]["height"], "0");
    EXPECT_EQ(r["sent"]["txhash"], r["digest"]);
    // The check passed; what the hand-over to the packager answers is the
    // network's (0 once it sends, -12000 while no send is installed).
    const std::string sent = r["sent"]["ErrorCode"];
    EXPECT_TRUE(sent == "0" || sent == "-12000") << text;
    // A UTXO signature that does not verify, under a whole signature that
    // does: refused by the UTXO signature's own check.
    EXPECT_EQ(r["broken"]["ErrorCode"], "-67") << text;
    // A packager named after the owner signed is refused before it is sent.
    EXPECT_EQ(r["rewritten"]["ErrorCode"], "-77") << text;
    EXPECT_EQ(r["unreadable"],
              json({{"ErrorCode", "-20001"}, {"ErrorMessage", "bad error pase fail"}, {"txhash", ""}, {"type", ""}}));
    EXPECT_EQ(r["badTx"]["ErrorCode"], "-20002");
}

TEST_F(WalletNode, LookupsOverHttp) {
    Start();
    EXPECT_EQ(Get("/get_stakeutxo_req"), R"({"ErrorCode":"-1","ErrorMessage":"bad error pase fail","type":"","utxos":null})");
    EXPECT_EQ(Get("/get_stakeutxo_req", json{{"fromAddr", owner_}}.dump()),
              R"({"ErrorCode":"0","ErrorMessage":"","type":"","utxos":null})");
    EXPECT_EQ(Get("/deployers_req"), R"({"deployers":[],"type":""})");

    // No peers to ask: every one of none holds it. Only a hash is asked.
    const std::string hash(64, 'a');
    EXPECT_EQ(Get("/get_isonchain", json{{"txhash", hash}}.dump()),
              R"({"ErrorCode":"0","ErrorMessage":"","pro":"0.000000","txhash":")" + hash + R"(","type":""})");
    EXPECT_EQ(Get("/get_isonchain", json{{"txhash", "ab"}}.dump()),
              R"({"ErrorCode":"-5","ErrorMessage":"txhash must be 64 hexadecimal digits","pro":"","txhash":"","type":""})");

    const json nodes = json::parse(Get("/get_all_stake_node_list_ack"));
    ASSERT_FALSE(nodes["list"].empty()) << nodes.dump();
    EXPECT_EQ(nodes["list"].back()["addr"], owner_);

    const json rates = json::parse(Get("/get_rates_info"));
    ASSERT_TRUE(rates.contains("Code")) << rates.dump();
    EXPECT_TRUE(rates.contains("Message"));

    const std::string key = Get("/get_rsa_pub_req");
    EXPECT_EQ(json::parse(key)["rsa_pubstr"].get<std::string>().size() > 300, true) << key;
    EXPECT_EQ(Get("/get_rsa_pub_req"), key);
    Stop();
    Start();
    const std::string again = Get("/get_rsa_pub_req");
    EXPECT_FALSE(again.empty());
    EXPECT_NE(again, key);
}

}  // namespace
}  // namespace zavtest
