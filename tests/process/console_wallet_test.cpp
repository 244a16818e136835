// The console's wallet entries as an operator meets them on a lone node
// holding the genesis account: each prompt is answered only once it has
// been shown. Alone, the node's own admission finds no flow signers for
// what it builds and refuses it.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "common/global.h"
#include "tests/harness/node_harness.h"
#include "tests/process/console_operator.h"

namespace zavtest {

namespace {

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

    ExitFromMenu(menu);
}

}  // namespace
}  // namespace zavtest
