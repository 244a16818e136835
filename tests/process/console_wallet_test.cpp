// The console's wallet entries as an operator meets them on a lone node
// holding the genesis account: each prompt is answered only once it has
// been shown. Alone, the node's own admission finds no flow signers for
// what it builds and refuses it.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "common/global.h"
#include "tests/harness/node_harness.h"

using namespace zavtest;

namespace {

class ConsoleOperator : public ::testing::Test {
protected:
    // Waits until `text` is shown after what was already read; true then.
    bool Shown(const std::string& text, std::chrono::milliseconds timeout = 30s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end)
        {
            const std::string out = node_->Stdout();
            const size_t at = out.find(text, read_);
            if (at != std::string::npos)
            {
                read_ = at + text.size();
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Answers the prompt once it is shown.
    void Answer(const std::string& prompt, const std::string& answer)
    {
        ASSERT_TRUE(Shown(prompt)) << prompt << "\n" << node_->Stdout().substr(read_);
        ASSERT_TRUE(node_->Write(answer + "\n"));
    }
    void Expect(const std::string& text) { EXPECT_TRUE(Shown(text)) << text << "\n" << node_->Stdout().substr(read_); }

    std::unique_ptr<NodeProcess> node_;
    size_t read_ = 0;
};

TEST_F(ConsoleOperator, WalletEntriesOnALoneNode)
{
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    const std::string owner = global::ca::kInitAccountBase58Addr;
    const std::string recipientKey = GenesisRecipientKeys().front();
    const std::string recipient =
        recipientKey.substr(recipientKey.rfind('/') + 1, recipientKey.size() - recipientKey.rfind('/') - 9);

    NodeOptions o;
    o.workdir = MakeTestDir("console-wallet");
    o.args = {"-m"};
    o.config = DefaultConfig();
    InstallKey(o.workdir, GenesisKeyDir() + "/cert/" + owner + ".private");
    node_ = std::make_unique<NodeProcess>(o);
    ASSERT_TRUE(node_->Start());
    const std::string menu = "Please input your choice: \n";

    Answer(menu, "1");
    Answer("input FromAddr :\n", owner);
    Answer("input ToAddr :\n", recipient);
    Answer("input amount :\n", "1.5");
    Expect("Transaction result,ret:-101  txHash:");

    Answer(menu, "2");
    Expect("stake addr: " + owner + "\n");
    Answer("Please enter the amount to stake:\n", "999.99999999");
    Expect("The pledge amount must be greater than 1000 !\n");

    Answer(menu, "3");
    Answer("Please enter unstake addr:\n", owner);
    Answer("-- Current pledge amount: -- \n\nutxo:", "none");
    Expect("Failed to create unstake transaction! The error code is:");

    Answer(menu, "4");
    Answer("Please enter your addr:\n", owner.substr(0, 32));
    Expect("Input addr error!\n");

    Answer(menu, "5");
    Answer("Please enter your addr:\n", owner);
    Answer("Please enter the addr you want to withdraw from:\n", recipient);
    Answer(std::string(102, '=') + "\nPlease enter the utxo you want to withdraw:", "none");
    Expect("Create withdraw transaction error!:");

    Answer(menu, "6");
    Expect("Failed to create bonus transaction! The error code is:");

    Answer(menu, "7");
    Expect("Base58: " + owner + "\n");
    Expect("Block top: 0\n");

    Answer(menu, "0");
    Expect("Exiting, bye!\n");
    const auto status = node_->Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

}  // namespace
