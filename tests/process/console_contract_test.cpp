// The console's contract entries as an operator meets them on a lone node
// holding the genesis account: the deployment dialogue answered over
// standard input with a counter in "./contract", the builder running it, and
// the call dialogue listing what the chain holds. Alone, the node's own
// admission refuses what it builds, so nothing reaches a block here.
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/global.h"
#include "tests/harness/node_harness.h"
#include "tests/process/console_operator.h"

namespace zavtest {

namespace {

TEST_F(ConsoleOperator, ContractDialoguesOnALoneNode)
{
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    const std::string owner = global::ca::kInitAccountBase58Addr;
    std::string code = ReadFile(std::string(ZAV_SOURCE_DIR) + "/tests/ca/fixtures/Counter.bin");
    while (!code.empty() && (code.back() == '\n' || code.back() == ' ')) code.pop_back();

    NodeOptions o;
    o.workdir = MakeTestDir("console-contract");
    o.args = {"-m"};
    o.config = DefaultConfig();
    InstallKey(o.workdir, GenesisKeyDir() + "/cert/" + owner + ".private");
    std::filesystem::create_directories(o.workdir + "/contract");
    WriteFile(o.workdir + "/contract/contract", code);
    WriteFile(o.workdir + "/contract/abi.json", R"([{"name":"inc","type":"function"}])");
    node_ = std::make_unique<NodeProcess>(o);
    ASSERT_TRUE(node_->Start());
    const std::string menu = "Please input your choice: \n";

    Answer(menu, "8");
    Expect(owner + " [default]\n");
    Answer("Please enter your addr:\n", owner);
    Answer("Please enter contract type: (0: EVM) \n", "0");
    Answer("Please enter contract name: \n", "Counter");
    Answer("Please enter contract language: (0: Solidity) \n", "0");
    Answer("e.g. 0.5.0\n", "0.8.17");
    Answer("e.g. ERC-20 \n", "0");
    Answer("Please enter contract logo url: (0 to skip) \n", "0");
    Answer("./contract/source.sol) \n", "0");
    Answer("./contract/abi.json) \n", "0");
    Answer("./contract/userdoc.json) \n", "0");
    Answer("./contract/devdoc.json)  \n", "0");
    Answer("Please enter compiler Version: (0 to skip) \n", "0.8.17+commit.8df45f5f");
    Answer("./contract/compiler_options.json) \n", "0");
    Answer("./contract/srcmap.txt) \n", "0");
    Answer("./contract/srcmap_runtime.txt) \n", "0");
    Answer("./contract/metadata.json) \n", "0");
    Answer("./contract/otherdata.json) \n", "0");
    Answer("./contract/contract) \n", "0");
    Expect("code :" + code + "\n");
    Answer("Please enter input data (enter 0 to skip):\n", "0");
    // Built and handed to the node's own admission, which refuses alone:
    // a lone node has no flow signers to give the transaction.
    Expect("Transaction result,ret:-101  txHash:");

    Answer(menu, "9");
    Answer("Please enter your addr:\n", owner);
    const std::string deployers = "=====================deployers=====================\n";
    Expect(deployers + deployers);
    Answer("Please enter to addr:\n", owner);
    const std::string utxos = "=====================deployed utxos=====================\n";
    Expect(utxos + utxos);
    Answer("Please enter tx hash:\n", std::string(64, 'a'));
    Answer("Please enter args:\n", "0x371303c0");
    Answer("input contract tip amount :\n", "0");
    Answer("input contract transfer amount :\n", "0");
    Expect("get contract transaction failed!!\n");

    ExitFromMenu(menu);
}

}  // namespace
}  // namespace zavtest
