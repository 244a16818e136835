// A packager that rewrites what wallets signed before passing it on, on
// real nodes. Wallets (accounts of the chain built in this process) sign
// an investment in one node, a call storing 5 in a contract, and a
// declaration of a multi-signature address with two co-signers. Their
// packager, whose flow signers collude with it, hands the nodes blocks in
// which it rewrote each: the investment goes to another node, the call
// stores 7 (its contract run again for the new input, so that its outputs
// are those of the run), the declaration names the packager's own
// co-signers; each block is hashed, flow-signed and signed as a genuine
// one. Every node refuses each for its owner's signature of the whole
// transaction, and takes the block of the three as the wallets signed
// them: the investment is in the node its wallet chose, the contract holds
// 5, the address has its wallet's co-signers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "db/db_api.h"
#include "tests/attack/built_chain.h"
#include "tests/harness/evm_asm.h"
#include "utils/accounts/base58.h"

using namespace zavtest;
using namespace builtchain;

namespace {

constexpr int64_t kCoin = 100000000;
// store(uint256): keeps its argument in slot 0.
const char* kStore = "6057361d";

// The call's input storing v.
std::string StoreInput(uint64_t v) { return std::string(kStore) + Word(v); }

// tx with its "TxInfo" member `key` set to `value`.
CTransaction WithMember(CTransaction tx, const std::string& key, const json& value) {
    json info = json::parse(tx.data()).at("TxInfo");
    info[key] = value;
    tx.set_data(ca_algorithm::TxInfoText(info));
    return tx;
}

}  // namespace

TEST(RewrittenTx, EveryNodeRefusesWhatAPackagerRewroteAndTakesWhatTheWalletsSigned) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    ChainBuilder chain;
    const CTransaction store = chain.Deploy(Creation(Asm("PUSH1 4 CALLDATALOAD PUSH1 0 SSTORE STOP")));
    const uint64_t height = DeployedAndOpen(chain, store) - 1;
    ContractNodes net(chain, height);
    ASSERT_NO_FATAL_FAILURE(net.Start(3));

    // What three wallets sign, on the same state: the issuers and a flow
    // signer with coins to spare.
    const Account& investor = chain.issuer(0);
    const Account& caller = chain.issuer(1);
    const Account& declarer = chain.signer(2);
    const std::string chosen = chain.signer(0).GetBase58(), other = chain.signer(1).GetBase58();
    const Account declared(kBase58Ver_MultiSign);
    const std::vector<std::string> cosigners = {Account().GetBase58(), Account().GetBase58()};
    const std::vector<std::string> theirs = {Account().GetBase58(), Account().GetBase58()};
    chain.TimeNext(NowUs());
    const CTransaction invest = chain.Invest(investor, chosen, 50 * kCoin);
    const CTransaction call = chain.Call(caller, store, StoreInput(5));
    const CTransaction declaration = chain.Declare(declarer, declared, cosigners, 1, 10 * kCoin);

    // What the packager hands on instead: its rewrites, hashed and
    // flow-signed anew. The call's data is that of its own run storing 7,
    // whose outputs are the wallet's call's.
    CTransaction investElsewhere = WithMember(invest, "BonusAddr", other);
    const CTransaction seven = chain.Call(caller, store, StoreInput(7));
    ASSERT_EQ(seven.utxo().vout_size(), call.utxo().vout_size());
    for (int i = 0; i < call.utxo().vout_size(); ++i) {
        ASSERT_EQ(seven.utxo().vout(i).addr(), call.utxo().vout(i).addr());
        ASSERT_EQ(seven.utxo().vout(i).value(), call.utxo().vout(i).value());
    }
    CTransaction callSeven = call;
    callSeven.set_data(seven.data());
    CTransaction declarationOfTheirs = WithMember(declaration, "SignAddrList", theirs);
    for (CTransaction* rewritten : {&investElsewhere, &callSeven, &declarationOfTheirs}) {
        chain.Repackage(*rewritten);
        ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(*rewritten), -77);
    }

    // Each rewrite in a block of its own: refused on every node.
    for (const CTransaction* rewritten : {&investElsewhere, &callSeven, &declarationOfTheirs}) {
        const CBlock block = chain.Block({*rewritten});
        ASSERT_NO_FATAL_FAILURE(net.Send(block, false, -10010));
        for (NodeProcess* node : net.nodes())
            EXPECT_NE(NodeLog(*node).find("MemVerifyTransactionTx Error:-77, txHash:" + rewritten->hash()),
                      std::string::npos)
                << node->workdir();
    }
    // The three as their wallets signed them: taken everywhere.
    const CBlock signedBlock = chain.Block({invest, call, declaration});
    chain.Append(signedBlock);
    ASSERT_NO_FATAL_FAILURE(net.Send(signedBlock, true));
    chain.Close();
    net.KillAll();

    const std::string multi = declared.GetBase58();
    CheckEachStore(net.nodes(), height, [&](DBReader& reader, const std::string& dir) {
        // The investment is in the node its wallet chose, and nowhere else.
        std::vector<std::string> utxos;
        EXPECT_EQ(reader.GetBonusAddrInvestUtxosByBonusAddr(chosen, investor.GetBase58(), utxos), DB_SUCCESS) << dir;
        EXPECT_EQ(utxos, std::vector<std::string>{invest.hash()}) << dir;
        utxos.clear();
        EXPECT_EQ(reader.GetBonusAddrInvestUtxosByBonusAddr(other, investor.GetBase58(), utxos), DB_NOT_FOUND)
            << dir;
        // The contract holds what the wallet's call stored.
        EXPECT_EQ(Slot(chain.ContractOf(store), 0), Word(5)) << dir;
        // The address is declared as its wallet declared it.
        std::vector<std::string> declarations;
        EXPECT_EQ(reader.GetMutliSignAddressUtxo(multi, declarations), DB_SUCCESS) << dir;
        EXPECT_EQ(declarations, std::vector<std::string>{declaration.hash()}) << dir;
        std::string hash;
        for (const CTransaction* rewritten : {&investElsewhere, &callSeven, &declarationOfTheirs})
            EXPECT_EQ(reader.GetBlockHashByTransactionHash(rewritten->hash(), hash), DB_NOT_FOUND) << dir;
    });
}
