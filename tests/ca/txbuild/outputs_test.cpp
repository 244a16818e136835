// Inputs and outputs of contract transactions built from real runs.
#include <algorithm>
#include <map>
#include <sstream>

#include "ca/rules/chain_rules.h"
#include "ca/txbuild/packager.h"
#include "ca/txbuild/tx_helper.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "tests/ca/contract/contract_chain.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"

namespace catest {

namespace {

constexpr uint64_t kU = 1000000000000ULL;  // the caller's one output
const std::string kPackager = "1PackagerOfTheTest";

using Outputs = std::vector<std::pair<std::string, int64_t>>;

// Keeps the order of the outputs, which the tests compare along with addresses and amounts.
Outputs OutputsOf(const CTransaction& tx) {
    Outputs out;
    for (const auto& v : tx.utxo().vout()) out.emplace_back(v.addr(), v.value());
    return out;
}

// Recomputes the transaction gas independently of the builder. The number of outputs is given by
// the test and includes the gas and burn outputs. One owner, one spent output, 3 outputs and the
// type "Tx" make 100 * (34 + 64 + 102 + 2) = 20200, plus 100 for each byte of the other texts.
uint64_t TxGas(const CTransaction& tx, uint64_t vouts) {
    uint64_t prevouts = 0;
    for (const auto& vin : tx.utxo().vin()) prevouts += vin.prevout_size();
    return 100 * (34 * tx.utxo().owner_size() + 64 * prevouts + 34 * vouts + tx.type().size() + tx.data().size() +
                  tx.info().size() + tx.reserve0().size() + tx.reserve1().size());
}

class OutputsTest : public ContractChain {
protected:
    void SetUp() override {
        ContractChain::SetUp();
        // Both address forms come from the same key, so the account that calls the contract is
        // also the one that owns and signs the inputs.
        caller = Addr{evm_utils::generateEvmAddr(key.GetPubStr()), key.GetBase58()};
        GiveUtxo(caller.base58, kU);
        ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(key), 0);
        // Fixes the choice of packager and stores its input in the Vrf, where a test can check
        // what the choice was based on.
        SetBlockPackagerForTest([](std::string& packager, const std::string& input, Vrf& vrf) {
            packager = kPackager;
            vrf.set_data(input);
            return 0;
        });
    }
    void TearDown() override {
        // Both the hook and the account manager are global to the process and would carry over
        // into later tests.
        SetBlockPackagerForTest({});
        MagicSingleton<AccountManager>::DesInstance();
        ContractChain::TearDown();
    }
    // An ordinary address whose text sorts before the given one.
    static Addr AddrBefore(const std::string& other) {
        for (uint8_t b = 1;; ++b) {
            Addr a = MakeAddr(b);
            if (a.base58 < other) return a;
        }
    }
    // The outputs the run implies, as a fresh transaction.
    int Build(const RunResult& run, CTransaction& tx, bool sign, uint64_t tip = 0,
              const std::string& tipTo = std::string()) {
        // Type and data are set before the outputs are built, because their length counts towards
        // the transaction gas and so changes what the caller gets back.
        tx.set_type("Tx");
        tx.set_data(nlohmann::json{{"TxInfo", run.txInfo}}.dump());
        std::vector<std::string> spent;
        return Evmone::GenCallOutTx(caller.base58, tipTo.empty() ? caller.base58 : tipTo, run.transfers, run.gas, tx,
                                    tip, spent, sign);
    }

    // The largest outputs of the address in the store.
    static Evmone::NamedInputs Named(const Addr& a) {
        Evmone::NamedInputs named;
        EXPECT_EQ(Evmone::SelectInputs({a.base58}, named), 0);
        return named;
    }

    Account key;
    Addr caller;
};

}  // namespace

TEST_F(OutputsTest, ValuePassedOnGoesStraightFromTheCaller) {
    const Contract k = Deploy(caller, Bin("Payer"));
    const Addr d = AddrBefore(k.addr.base58);
    // The call brings 500, of which the contract passes on 200 and keeps 300. The contract spends
    // no output of its own, so the caller is the single owner.
    RunResult run = Call(caller, k, "58843b36" + Word(d) + Word(200), 500, false);
    ASSERT_EQ(run.ret, 0);

    CTransaction tx;
    ASSERT_EQ(Build(run, tx, true), 0);
    // Five outputs: run gas, receiver, contract, the caller's change and the burnt gas.
    const int64_t g = static_cast<int64_t>(TxGas(tx, 5));
    const int64_t G = run.gas;
    EXPECT_EQ(OutputsOf(tx), (Outputs{{"VirtualDeployContract", G},
                                      {d.base58, 200},
                                      {k.addr.base58, 300},
                                      {caller.base58, static_cast<int64_t>(kU) - 500 - G - g},
                                      {"VirtualBurnGas", g}}));
    ASSERT_EQ(tx.utxo().owner_size(), 1);
    EXPECT_EQ(tx.utxo().owner(0), caller.base58);
    EXPECT_FALSE(tx.utxo().vin(0).vinsign().pub().empty());
    EXPECT_TRUE(tx.utxo().vin(0).contractaddr().empty());
}

TEST_F(OutputsTest, ContractPayingFromItsOwnOutputsIsAnUnsignedPayer) {
    const Contract k = Deploy(caller, Bin("Payer"));
    // Given before the call, so that the contract can pay the 200 although the call itself brings
    // nothing. It is left with 800, and the caller pays just the two kinds of gas.
    GiveUtxo(k.addr.base58, 1000);
    const Addr d = AddrBefore(k.addr.base58);
    RunResult run = Call(caller, k, "58843b36" + Word(d) + Word(200), 0, false);
    ASSERT_EQ(run.ret, 0);

    CTransaction signedTx, rebuilt;
    ASSERT_EQ(Build(run, signedTx, true), 0);
    const int64_t g = static_cast<int64_t>(TxGas(signedTx, 5));
    const int64_t G = run.gas;
    EXPECT_EQ(OutputsOf(signedTx), (Outputs{{"VirtualDeployContract", G},
                                            {d.base58, 200},
                                            {k.addr.base58, 800},
                                            {caller.base58, static_cast<int64_t>(kU) - G - g},
                                            {"VirtualBurnGas", g}}));
    // The contract's input first: unsigned, naming the contract.
    ASSERT_EQ(signedTx.utxo().vin_size(), 2);
    EXPECT_EQ(signedTx.utxo().owner(0), k.addr.base58);
    EXPECT_EQ(signedTx.utxo().vin(0).contractaddr(), k.addr.base58);
    EXPECT_TRUE(signedTx.utxo().vin(0).vinsign().sign().empty());
    EXPECT_EQ(signedTx.utxo().vin(1).sequence(), 1u);
    EXPECT_FALSE(signedTx.utxo().vin(1).vinsign().sign().empty());

    // The unsigned rebuild of a checking node: the same outputs, and the
    // same inputs once the signatures are left aside.
    ASSERT_EQ(Build(run, rebuilt, false), 0);
    EXPECT_EQ(Evmone::VerifyUtxo(signedTx, rebuilt), 0);
    for (int i = 0; i < 2; ++i) {
        // Works on copies, so that both transactions keep their inputs intact for the comparisons
        // that follow.
        CTxInput a = signedTx.utxo().vin(i), b = rebuilt.utxo().vin(i);
        a.clear_vinsign();
        EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString()) << i;
    }

    // Outputs in another order, or one missing, do not match.
    CTransaction reordered = rebuilt;
    // Swaps the outputs of the receiver and the contract: the same entries in a different order.
    reordered.mutable_utxo()->mutable_vout()->SwapElements(1, 2);
    EXPECT_EQ(Evmone::VerifyUtxo(signedTx, reordered), -2);
    // The order is still wrong at this point, yet the code is -1, so the number of outputs is
    // compared before their content.
    reordered.mutable_utxo()->mutable_vout()->RemoveLast();
    EXPECT_EQ(Evmone::VerifyUtxo(signedTx, reordered), -1);
}

TEST_F(OutputsTest, ChangeGasAndShortfalls) {
    const Contract k = Deploy(caller, Bin("Payer"));
    const Addr d = MakeAddr(0x21), e = MakeAddr(0x22);

    // Outputs that exactly cover the payments leave a change of 0.
    GiveUtxo(k.addr.base58, 200);
    RunResult exact = Call(caller, k, "58843b36" + Word(d) + Word(200), 0, false);
    ASSERT_EQ(exact.ret, 0);
    CTransaction tx;
    ASSERT_EQ(Build(exact, tx, true), 0);
    const Outputs out = OutputsOf(tx);
    // The contract's zero change must appear as an output of its own and not be left out.
    EXPECT_NE(std::find(out.begin(), out.end(), std::make_pair(k.addr.base58, int64_t{0})), out.end());

    // No gas used: the gas output is still there, with 0.
    RunResult none;
    none.txInfo = nlohmann::json::object();
    CTransaction plain;
    ASSERT_EQ(Build(none, plain, true), 0);
    // Three outputs remain when nothing is transferred: run gas, change and burnt gas.
    const int64_t g = static_cast<int64_t>(TxGas(plain, 3));
    EXPECT_EQ(OutputsOf(plain), (Outputs{{"VirtualDeployContract", 0},
                                         {caller.base58, static_cast<int64_t>(kU) - g},
                                         {"VirtualBurnGas", g}}));

    // A tip must cover the transaction gas.
    CTransaction tipped;
    // A tip of 1 is far below the transaction gas, which is 100 for each counted byte.
    EXPECT_EQ(Build(none, tipped, true, 1), -11);

    // Two payments of a contract beyond its outputs, and a caller that
    // cannot pay the gas.
    RunResult twice;
    // Each payment fits into the contract's 200, but together they need 250, so payments of one
    // payer have to be added up before they are checked.
    twice.transfers = {{k.addr.base58, d.base58, 150}, {k.addr.base58, e.base58, 100}};
    CTransaction over;
    EXPECT_EQ(Build(twice, over, false), -10);
    RunResult costly;
    // The run gas equals the caller's whole output, which leaves nothing for the transaction gas.
    costly.gas = static_cast<int64_t>(kU);
    CTransaction poor;
    EXPECT_EQ(Build(costly, poor, true), -10);
}

TEST_F(OutputsTest, FilledCallIsFramedSignedAndHashed) {
    const Contract k = Deploy(caller, Bin("Counter"));
    RunResult run = Call(caller, k, "371303c0", 0, false);
    ASSERT_EQ(run.ret, 0);

    // Starts as unknown, so that the later check proves the call has set it.
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_unknow;
    Vrf vrf;
    CTransaction tx;
    // A tip is only taken from the deployer itself.
    const Addr other = MakeAddr(0x31);
    // A tip of 100000 for an address other than the caller is refused with -2. The next call has
    // no tip but an invalid address, and fails with -1.
    EXPECT_EQ(Evmone::FillCallOutTx(caller.base58, other.base58, run.transfers, Named(caller), run.txInfo, 5, run.gas, tx, type, vrf,
                                    100000),
              -2);
    EXPECT_EQ(Evmone::FillCallOutTx(caller.base58, "not-an-address", run.transfers, Named(caller), run.txInfo, 5, run.gas, tx, type,
                                    vrf, 0),
              -1);

    // The refused calls were given the same transaction, so it is emptied to keep anything they
    // left out of the result.
    tx.Clear();
    const uint64_t tip = 10000000;  // above the transaction gas
    ASSERT_EQ(Evmone::FillCallOutTx(caller.base58, caller.base58, run.transfers, Named(caller), run.txInfo, 5, run.gas, tx, type,
                                    vrf, tip),
              0);
    EXPECT_EQ(type, TxHelper::vrfAgentType_vrf);
    EXPECT_EQ(tx.identity(), kPackager);
    EXPECT_EQ(tx.txtype(), 8u);
    EXPECT_EQ(tx.consensus(), 15u);
    EXPECT_EQ(tx.type(), "Tx");
    EXPECT_EQ(tx.data(), nlohmann::json({{"TxInfo", run.txInfo}}).dump());
    EXPECT_NE(tx.time(), 0u);
    EXPECT_EQ(tx.utxo().multisign_size(), 1);
    // Recomputed from the finished transaction: a field changed after hashing that the hash covers
    // would show up here.
    EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));
    // The packager choice runs over the spent outputs and the time.
    EXPECT_EQ(vrf.data(), tx.utxo().vin(0).prevout(0).hash() + std::to_string(tx.time()));
    const Outputs out = OutputsOf(tx);
    ASSERT_GE(out.size(), 2u);
    // Index 0 is the gas output; the tip comes right after it as an output to the caller.
    EXPECT_EQ(out[1], std::make_pair(caller.base58, static_cast<int64_t>(tip)));
}

}  // namespace catest
