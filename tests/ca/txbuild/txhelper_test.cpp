// Building transactions from the node's own accounts: output selection,
// sender checks, transfer, stake and unstake, the three signatures and the
// choice of the packaging node. Real store, real keys in a scratch "./cert".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "ca/txbuild/double_spend_cache.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/rules/tx_shape.h"
#include "ca/txbuild/packager.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/hash.h"

namespace {

// Every test gets the base fixture's store and a pinned clock. Accounts, the double spend cache
// and the packager hook are process-wide, so this fixture clears them itself. An address made with
// a bare `Account()` is valid but has no key in the manager, and the tests use such addresses as
// remote parties.
class TxHelperTest : public chainstate::ChainStateTest {
protected:
    // Block and transaction times in the tests are offsets from this one instant, so the ages they
    // compare do not depend on the real clock.
    static constexpr uint64_t kNow = chainstate::kDay2024 + 12 * kHour;
    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
    }
    // The hook and both singletons outlive a test object. Left in place, outputs registered as in
    // use or a scripted VRF answer would leak into the next test, and a leftover account would
    // stay the default one. The base fixture is torn down last.
    void TearDown() override
    {
        SetBlockPackagerForTest({});
        MagicSingleton<DoubleSpendCache>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        ChainStateTest::TearDown();
    }

    // A new local account (the first one made becomes the default).
    static std::string NewAccount(Base58Ver ver = kBase58Ver_Normal)
    {
        // Adding the account to the manager is what makes it local: its key can then be found for
        // signing. A failed add is reported, but the address is still returned.
        Account account(ver);
        EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(account), 0);
        return account.GetBase58();
    }
    // Two local accounts, the first sorting before the second.
    static std::pair<std::string, std::string> SortedPair()
    {
        std::string a = NewAccount(), z = NewAccount();
        // Only the names are swapped. The default account stays the one made first, so in a test
        // that starts with this pair it can be either `a` or `z`.
        if (z < a) std::swap(a, z);
        return {a, z};
    }
    // An unspent output of addr stored under hash with the value text.
    static void Fund(const std::string& addr, const std::string& hash, const std::string& value)
    {
        // An output takes two records: its hash in the address's list, and its value under hash
        // and address. Some tests write the first without the second to get an output that is
        // listed but unreadable. A failing ASSERT here leaves only this helper, and the calling
        // test runs on.
        DBReadWriter db;
        ASSERT_EQ(db.SetUtxoHashsByAddress(addr, hash), DB_SUCCESS);
        ASSERT_EQ(db.SetUtxoValueByUtxoHashs(hash, addr, value), DB_SUCCESS);
        Commit(db);
    }
    // The same tag gives the same hash each time, so a test can name an output again in its
    // expectations without keeping the hash.
    static std::string Out(const std::string& tag) { return getsha256hash(tag); }
    // The newest block at the top is 40 s old: the node packages itself.
    static void IdleChain() { StoreBlock(0, kNow - 40 * kSecond); }

    // A plain vector lets one comparison check the number, the order and the repeats of the
    // owners.
    static std::vector<std::string> Owners(const CTransaction& tx)
    {
        return {tx.utxo().owner().begin(), tx.utxo().owner().end()};
    }
    // Pairs are kept in output order, so comparing the whole list pins position, address and
    // amount together.
    static std::vector<std::pair<std::string, int64_t>> Outputs(const CTransaction& tx)
    {
        std::vector<std::pair<std::string, int64_t>> outs;
        for (const auto& out : tx.utxo().vout()) outs.emplace_back(out.addr(), out.value());
        return outs;
    }
    // Read from the manager at each call, so it is meaningful only once the test has made an
    // account.
    static std::string Self() { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr(); }
};

// ---- Selection and sender checks ----

TEST_F(TxHelperTest, SenderChecksInOrder)
{
    const std::string a = NewAccount(), empty = NewAccount();
    Fund(a, Out("a"), "10");
    struct Case {
        std::vector<std::string> from;
        uint64_t height;
        int code;
    };
    // Most rows break one rule, and the codes show the order of the checks. The lone bad address
    // is paired with height 0, yet gives -3 and not -6, so addresses are judged before the height.
    // `empty` is a valid address without a UTXO list, hence -4.
    const std::vector<Case> cases = {
        {{}, 1, -1},
        {{a, a}, 1, -2},
        {{a, "not-an-address"}, 1, -3},
        {{"not-an-address"}, 0, -3},
        {{a, empty}, 1, -4},
        {{a}, 0, -6},
        {{a}, 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(TxHelper::Check(c.from, c.height), c.code) << c.from.size();

    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    // The sender check's -4 comes back as -104. The shift by 100 keeps it apart from the
    // transfer's own -4, which stands for a bad amount.
    EXPECT_EQ(TxHelper::CreateTxTransaction({empty}, {{a, 1}}, 1, tx, type, vrf), -104);
}

TEST_F(TxHelperTest, SelectionTakesTheLargestAndKeepsEqualValuesInInsertionOrder)
{
    // The set must hold several outputs of equal value: all three nines survive, in ascending
    // order of value and, among equals, in order of insertion.
    TxHelper::UtxoSelection set;
    for (const auto& [value, hash] : std::vector<std::pair<uint64_t, std::string>>{
             {9, "first"}, {1, "one"}, {9, "second"}, {9, "third"}})
        set.insert({value, "x", hash, 0});
    std::vector<std::string> order;
    for (const auto& u : set) order.push_back(u.hash);
    EXPECT_EQ(order, (std::vector<std::string>{"one", "first", "second", "third"}));

    const std::string a = NewAccount(), b = NewAccount();
    // The two largest values belong to different senders, so a limit of 2 must be applied to both
    // senders' outputs together and not to each in turn.
    Fund(a, Out("5"), "5");
    Fund(a, Out("9a"), "9");
    Fund(b, Out("9b"), "9");
    Fund(b, Out("1"), "1");

    // The starting 77 shows that the total is overwritten: adding to it would give 95 instead of 9
    // + 9 = 18.
    uint64_t total = 77;
    TxHelper::UtxoSelection picked;
    ASSERT_EQ(TxHelper::FindUtxo({a, b}, 2, total, picked), 0);
    EXPECT_EQ(total, 18u);
    ASSERT_EQ(picked.size(), 2u);
    for (const auto& u : picked) EXPECT_EQ(u.value, 9u);

    total = 77;
    picked.clear();
    // A limit of zero is a success with nothing picked, and the total is still reset from 77 to 0.
    ASSERT_EQ(TxHelper::FindUtxo({a, b}, 0, total, picked), 0);
    EXPECT_EQ(total, 0u);
    EXPECT_TRUE(picked.empty());

    // A sender without a UTXO list fails the whole selection, untouched.
    total = 77;
    EXPECT_EQ(TxHelper::FindUtxo({a, NewAccount()}, 10, total, picked), -1);
    EXPECT_EQ(total, 77u);
    // `a` comes first and has outputs, yet none of them reach the result when the second sender
    // fails.
    EXPECT_TRUE(picked.empty());
}

TEST_F(TxHelperTest, ValueTextsAreSummedAndUnreadableValuesLeftOut)
{
    const std::string a = NewAccount();
    // One output can carry several amounts joined by an underscore, and they count as one UTXO:
    // 300 + 200 = 500.
    Fund(a, Out("joined"), "300_200");
    {
        DBReadWriter db;  // listed, but no value stored
        ASSERT_EQ(db.SetUtxoHashsByAddress(a, Out("lost")), DB_SUCCESS);
        Commit(db);
    }
    std::vector<TxHelper::Utxo> list;
    // The output without a value is dropped and the call still succeeds, so success does not mean
    // that every listed hash is in the result.
    ASSERT_EQ(TxHelper::GetUtxos(a, list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].value, 500u);
    EXPECT_EQ(list[0].hash, Out("joined"));
    EXPECT_EQ(list[0].addr, a);

    uint64_t total = 0;
    TxHelper::UtxoSelection picked;
    ASSERT_EQ(TxHelper::FindUtxo({a}, 10, total, picked), 0);
    EXPECT_EQ(total, 500u);
    EXPECT_EQ(picked.size(), 1u);

    // An empty address and an address with no list at all are errors, unlike a list whose values
    // cannot be read.
    EXPECT_EQ(TxHelper::GetUtxos("", list), -1);
    EXPECT_EQ(TxHelper::GetUtxos(NewAccount(), list), -1);
}

TEST_F(TxHelperTest, OwnersAreTheDistinctInputSignersInInputOrder)
{
    Account x, y;
    CTransaction tx;
    // x signs inputs 0 and 2, and y signs input 1. The repeat is dropped and the first appearance
    // sets the place, giving x, y. Neither account is in the manager: the owner is derived from
    // the public key in the input.
    for (const Account* who : {&x, &y, &x})
        tx.mutable_utxo()->add_vin()->mutable_vinsign()->set_pub(who->GetPubStr());
    EXPECT_EQ(TxHelper::GetTxOwner(tx), (std::vector<std::string>{x.GetBase58(), y.GetBase58()}));
}

// ---- Transfer ----

TEST_F(TxHelperTest, TransferPaysExactlyAmountAndGasOnAnIdleChain)
{
    IdleChain();
    const std::string a = NewAccount(), b = NewAccount();
    // The sum is 34 + 64 + 102 + 2 = 202, and 202 * 100 = 20200. It is written out by hand so that
    // the expected gas does not come from the code under test.
    const uint64_t gas = 100 * (34 * 1 + 64 * 1 + 34 * (1 + 2) + 2);
    ASSERT_EQ(gas, 20200u);
    // The balance is 20205, which is 5 for the receiver and 20200 for gas, so the change must be
    // exactly zero.
    Fund(a, Out("a"), std::to_string(5 + gas));

    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_unknow;
    Vrf vrf;
    ASSERT_EQ(TxHelper::CreateTxTransaction({a}, {{b, 5}}, 1, tx, type, vrf), 0);

    // The change output is written even when it is 0, so the list has three entries: receiver,
    // change, burnt gas.
    EXPECT_EQ(Outputs(tx), (std::vector<std::pair<std::string, int64_t>>{
                               {b, 5}, {a, 0}, {global::ca::kVirtualBurnGasAddr, static_cast<int64_t>(gas)}}));
    EXPECT_EQ(type, TxHelper::vrfAgentType_defalut);
    EXPECT_EQ(tx.identity(), Self());
    // With the default type the node names itself and no VRF runs, so the proof stays empty.
    EXPECT_EQ(vrf.ByteSizeLong(), 0u);
    EXPECT_EQ(tx.time(), kNow);
    EXPECT_EQ(tx.txtype(), 1u);
    EXPECT_EQ(tx.consensus(), 15u);
    EXPECT_EQ(tx.type(), "Tx");
    EXPECT_TRUE(tx.data().empty());
    // The stored hash must match one computed over the finished transaction, so it has to be set
    // after the fields it covers.
    EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));
    uint64_t finished_gas = 0;
    // The gas is charged while the transaction is still being built. Recomputing it from the
    // finished one must give the same 20200, or the burnt amount would not match.
    ASSERT_EQ(CalculateGas(tx, finished_gas), 0);
    EXPECT_EQ(finished_gas, gas);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);

    // One unit short of amount + gas.
    const std::string c = NewAccount();
    // A fresh account holds 20204. Reusing `a` would run into its output already being registered
    // as in use.
    Fund(c, Out("c"), std::to_string(5 + gas - 1));
    EXPECT_EQ(TxHelper::CreateTxTransaction({c}, {{b, 5}}, 1, tx, type, vrf), -9);
}

TEST_F(TxHelperTest, TransferOrdersOwnersByAddressAndPaysChangeToTheLastSender)
{
    IdleChain();
    const auto [a, z] = SortedPair();
    const std::string b = NewAccount();
    Fund(a, Out("a1"), "100000");
    Fund(a, Out("a2"), "200000");
    Fund(z, Out("z"), "300000");

    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    // The senders are passed as z, a, against their sorted order, so that the order of inputs and
    // the choice of the change address can be told apart.
    ASSERT_EQ(TxHelper::CreateTxTransaction({z, a}, {{b, 1000}}, 1, tx, type, vrf), 0);
    EXPECT_EQ(Owners(tx), (std::vector<std::string>{a, z}));
    ASSERT_EQ(tx.utxo().vin_size(), 2);
    EXPECT_EQ(tx.utxo().vin(0).sequence(), 0u);
    EXPECT_EQ(tx.utxo().vin(1).sequence(), 1u);
    // A's outputs in ascending value.
    ASSERT_EQ(tx.utxo().vin(0).prevout_size(), 2);
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).hash(), Out("a1"));
    EXPECT_EQ(tx.utxo().vin(0).prevout(1).hash(), Out("a2"));
    EXPECT_EQ(tx.utxo().vin(1).prevout(0).hash(), Out("z"));
    // There is one signature for each owner, not for each spent output: three outputs, two
    // signatures.
    EXPECT_EQ(tx.utxo().multisign_size(), 2);
    // Change follows the caller's order, where `a` is last, and not the order of the inputs, where
    // `z` is last.
    EXPECT_EQ(tx.utxo().vout(1).addr(), a);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
}

TEST_F(TxHelperTest, TransferSpendsAtMostAThousandOutputs)
{
    IdleChain();
    const auto [a, z] = SortedPair();
    const std::string b = NewAccount();
    {
        DBReadWriter db;
        // The values run from 1000000 to 1001000, all above z's 999. With room for 1000 outputs,
        // both a0 and z's only output are left out.
        for (int i = 0; i < 1001; ++i)
        {
            const std::string hash = Out("a" + std::to_string(i));
            ASSERT_EQ(db.SetUtxoHashsByAddress(a, hash), DB_SUCCESS);
            ASSERT_EQ(db.SetUtxoValueByUtxoHashs(hash, a, std::to_string(1000000 + i)), DB_SUCCESS);
        }
        Commit(db);
    }
    Fund(z, Out("z"), "999");

    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    ASSERT_EQ(TxHelper::CreateTxTransaction({a, z}, {{b, 1}}, 1, tx, type, vrf), 0);
    // None of z's outputs is spent, so z is neither an owner nor an input, although it was named
    // as a sender.
    EXPECT_EQ(Owners(tx), (std::vector<std::string>{a}));
    ASSERT_EQ(tx.utxo().vin_size(), 1);
    EXPECT_EQ(tx.utxo().vin(0).prevout_size(), 1000);
    // The smallest of A's outputs is the one left behind.
    for (const auto& prev : tx.utxo().vin(0).prevout()) EXPECT_NE(prev.hash(), Out("a0"));
    // z still gets the change, because that goes to the last sender named whether or not it paid
    // anything.
    EXPECT_EQ(tx.utxo().vout(1).addr(), z);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
}

TEST_F(TxHelperTest, TransferReceiverChecksComeBeforeSelection)
{
    IdleChain();
    const auto [a, z] = SortedPair();
    const std::string b = NewAccount();
    Fund(a, Out("a"), "1000000");
    Fund(z, Out("z"), "1000000");
    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    struct Case {
        std::map<std::string, int64_t> to;
        int code;
    };
    // The third row pays `z`, which is also a sender: -3. The valid receiver `b` beside it does
    // not save the request.
    const std::vector<Case> cases = {
        {{}, -1},
        {{{"bad", 1}}, -2},
        {{{b, 1}, {z, 1}}, -3},
        {{{b, 0}}, -4},
        {{{b, -5}}, -4},
    };
    for (const Case& c : cases) EXPECT_EQ(TxHelper::CreateTxTransaction({a, z}, c.to, 1, tx, type, vrf), c.code);
    // None of them registered the outputs as in use.
    EXPECT_EQ(TxHelper::CreateTxTransaction({a, z}, {{b, 1}}, 1, tx, type, vrf), 0);
}

TEST_F(TxHelperTest, SecondTransferOfTheSameOutputsWithinTenSecondsIsRefused)
{
    IdleChain();
    const std::string a = NewAccount(), b = NewAccount();
    Fund(a, Out("a"), "1000000");
    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    // This success registers the output as in use, and the pinned clock keeps the next call inside
    // the ten seconds.
    ASSERT_EQ(TxHelper::CreateTxTransaction({a}, {{b, 1}}, 1, tx, type, vrf), 0);
    testing::internal::CaptureStdout();
    // The amount differs from the first transfer, so the refusal depends on the outputs spent and
    // not on an identical request.
    EXPECT_EQ(TxHelper::CreateTxTransaction({a}, {{b, 2}}, 1, tx, type, vrf), -12);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("utxo is using!"), std::string::npos);
}

// The VRF answers retryCode (-6: this node, -7: a node missing from the
// peer table) a number of times, then picks chosen.
struct RetryingPackager {
    // Calls before this count is reached answer `retryCode`. Later ones give `code` if it is set,
    // or else `chosen`.
    int selfPicks;
    std::string chosen;
    int code = 0;
    int retryCode = -6;
    // Shared because the installed hook holds a copy of this struct. Through the pointer, the
    // test's own object sees the inputs that the copy records.
    std::shared_ptr<std::vector<std::string>> inputs = std::make_shared<std::vector<std::string>>();

    void Install() const
    {
        // The count sits behind a pointer so that copies of the hook share it and the non-mutable
        // lambda can advance it. Each Install starts again from zero.
        auto calls = std::make_shared<int>(0);
        SetBlockPackagerForTest([*this, calls](std::string& packager, const std::string& input, Vrf& vrf) {
            // Recorded before any answer is chosen, so refused attempts are counted as well.
            inputs->push_back(input);
            if ((*calls)++ < selfPicks)
            {
                // A name is filled in although the call fails. It must not end up as the
                // transaction's identity.
                packager = "self";
                return retryCode;
            }
            if (code != 0) return code;
            packager = chosen;
            vrf.set_data(R"({"hash":"h","percentage":0,"range":0})");
            return 0;
        });
    }
};

TEST_F(TxHelperTest, TransferAsksTheVrfAgainWhileItPicksThisNode)
{
    StoreBlock(0, kNow - 5 * kSecond);  // busy chain
    const std::string a = NewAccount(), b = NewAccount();
    // A valid address that is not local, so the identity can only have come from the hook.
    const std::string x = Account().GetBase58();
    Fund(a, Out("a"), "1000000");
    // Every read of the clock moves it on by one second.
    auto ticks = std::make_shared<std::atomic<uint64_t>>(0);
    // This replaces the pinned clock. Without a moving time, each attempt would hand the VRF the
    // same input.
    ca_clock::SetForTest([ticks] { return kNow + (*ticks)++ * kSecond; });

    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    for (int retryCode : {-6, -7})
    {
        SCOPED_TRACE(retryCode);
        *ticks = 0;  // the chain stays busy for each round
        // Output `a` is spent again in each build here. Without a fresh cache, the next transfer
        // would be refused with -12 before it showed anything about retries.
        MagicSingleton<DoubleSpendCache>::DesInstance();
        RetryingPackager vrf5{5, x, 0, retryCode};
        vrf5.Install();
        ASSERT_EQ(TxHelper::CreateTxTransaction({a}, {{b, 1}}, 1, tx, type, vrf), 0);
        EXPECT_EQ(type, TxHelper::vrfAgentType_vrf);
        EXPECT_EQ(tx.identity(), x);
        // Five refusals and one answer make six calls, the most that can succeed.
        ASSERT_EQ(vrf5.inputs->size(), 6u);
        // The VRF input is the spent output's hash followed by the time. The last one must carry
        // the time the transaction ended up with, or the proof would not belong to it.
        EXPECT_EQ(vrf5.inputs->back(), Out("a") + std::to_string(tx.time()));
        EXPECT_NE(vrf5.inputs->front(), vrf5.inputs->back());  // each attempt at its own time
        EXPECT_FALSE(vrf.data().empty());
        // Time and identity changed during the retries, so the hash must have been computed for
        // the final attempt.
        EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);

        MagicSingleton<DoubleSpendCache>::DesInstance();
        // A seventh call would have been given x. Getting -11 shows that the builder stops after
        // six.
        RetryingPackager{6, x, 0, retryCode}.Install();
        EXPECT_EQ(TxHelper::CreateTxTransaction({a}, {{b, 1}}, 1, tx, type, vrf), -11);
    }

    *ticks = 0;
    MagicSingleton<DoubleSpendCache>::DesInstance();
    // One refusal, then a different failure: -3 reaches the caller unchanged and not as the -11 of
    // used-up attempts.
    RetryingPackager{1, x, -3}.Install();
    EXPECT_EQ(TxHelper::CreateTxTransaction({a}, {{b, 1}}, 1, tx, type, vrf), -3);

    // The node's own choice finds no five signers in the unsigned top block.
    MagicSingleton<DoubleSpendCache>::DesInstance();
    SetBlockPackagerForTest({});
    EXPECT_EQ(TxHelper::CreateTxTransaction({a}, {{b, 1}}, 1, tx, type, vrf), -5);
}

// ---- Stake and unstake ----

TEST_F(TxHelperTest, StakeWritesItsFrameAndOutputs)
{
    IdleChain();
    const std::string a = NewAccount();
    Fund(a, Out("a"), "200000000000");
    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    ASSERT_EQ(TxHelper::CreateStakeTransaction(a, 100000000000, 1, TxHelper::kPledgeType_Node, tx, type, vrf), 0);
    // An exact text match, so the key order, the number format and the lack of spaces are all
    // fixed.
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"StakeAmount":100000000000,"StakeType":"Net"}})");
    EXPECT_EQ(tx.txtype(), 2u);
    uint64_t gas = 0;
    ASSERT_EQ(CalculateGas(tx, gas), 0);
    // The input is 200000000000. After the stake of 100000000000, the gas comes out of the
    // sender's change and not out of the staked amount.
    EXPECT_EQ(Outputs(tx), (std::vector<std::pair<std::string, int64_t>>{
                               {global::ca::kVirtualStakeAddr, 100000000000},
                               {a, 100000000000 - static_cast<int64_t>(gas)},
                               {global::ca::kVirtualBurnGasAddr, static_cast<int64_t>(gas)}}));
    EXPECT_EQ(tx.identity(), Self());
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
}

TEST_F(TxHelperTest, StakeRefusals)
{
    IdleChain();
    const std::string a = NewAccount(), staked = NewAccount(), multi = NewAccount(kBase58Ver_MultiSign);
    Fund(a, Out("a"), "200000000000");
    Fund(multi, Out("m"), "200000000000");
    {
        DBReadWriter db;
        Stake(db, staked, 100000000000, kNow - kDay);
        // Its only listed output has no value: a selection would find nothing.
        ASSERT_EQ(db.SetUtxoHashsByAddress(staked, Out("none")), DB_SUCCESS);
        Commit(db);
    }
    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    const auto node = TxHelper::kPledgeType_Node;
    EXPECT_EQ(TxHelper::CreateStakeTransaction(multi, 100000000000, 1, node, tx, type, vrf), -1);
    EXPECT_EQ(TxHelper::CreateStakeTransaction(a, 0, 1, node, tx, type, vrf), -2);
    testing::internal::CaptureStdout();
    // One unit below the amount that the previous test stakes successfully, so 100000000000 is the
    // smallest stake accepted.
    EXPECT_EQ(TxHelper::CreateStakeTransaction(a, 99999999999, 1, node, tx, type, vrf), -3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("The pledge amount must be greater than 1000 !"),
              std::string::npos);
    EXPECT_EQ(TxHelper::CreateStakeTransaction(a, 100000000000, 1, static_cast<TxHelper::emPledgeType>(1), tx, type,
                                               vrf),
              -4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TxHelper::CreateStakeTransaction(staked, 100000000000, 1, node, tx, type, vrf), -5);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("There has been a pledge transaction before !"),
              std::string::npos);
    // The account holds 200000000000, so a stake of 300000000000 cannot be covered.
    EXPECT_EQ(TxHelper::CreateStakeTransaction(a, 300000000000, 1, node, tx, type, vrf), -10);
    // Height 0 fails the sender check with -6, reported as -106, the same shift as for a transfer.
    EXPECT_EQ(TxHelper::CreateStakeTransaction(a, 100000000000, 0, node, tx, type, vrf), -106);
}

TEST_F(TxHelperTest, StakeAndUnstakeTakeTheVrfsFirstAnswer)
{
    StoreBlock(0, kNow - 5 * kSecond);  // busy chain
    const std::string a = NewAccount();
    Fund(a, Out("a"), "200000000000");
    std::string stake;
    {
        DBReadWriter db;
        stake = Stake(db, a, 100000000000, kNow - kDay);
        Commit(db);
    }
    const std::string b = NewAccount();
    Fund(b, Out("b"), "200000000000");
    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;

    // A single refusal is enough to tell the builders apart: a transfer would ask again, while a
    // stake passes -6 straight to its caller.
    RetryingPackager once{1, Account().GetBase58()};
    once.Install();
    EXPECT_EQ(TxHelper::CreateStakeTransaction(b, 100000000000, 1, TxHelper::kPledgeType_Node, tx, type, vrf), -6);
    EXPECT_EQ(once.inputs->size(), 1u);
    // The hook's counter carries on from the failed stake. This is its second call, so it answers
    // with the chosen node and the unstake goes through.
    EXPECT_EQ(TxHelper::CreatUnstakeTransaction(a, stake, 1, tx, type, vrf), 0);
    // The stake's hash leads, then the output that pays the gas, then the time, matching the order
    // of the inputs.
    EXPECT_EQ(once.inputs->back(), stake + Out("a") + std::to_string(tx.time()));
    EXPECT_EQ(tx.identity(), once.chosen);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
}

TEST_F(TxHelperTest, UnstakeSpendsTheStakeFirstAndReturnsIt)
{
    IdleChain();
    const std::string a = NewAccount();
    Fund(a, Out("a1"), "30000");
    Fund(a, Out("a2"), "40000");
    std::string stake;
    {
        DBReadWriter db;
        stake = Stake(db, a, 100000000000, kNow - kDay);
        Commit(db);
    }
    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    ASSERT_EQ(TxHelper::CreatUnstakeTransaction(a, stake, 1, tx, type, vrf), 0);
    // Here the owners have one entry for each input, so the same address stands twice. A transfer
    // lists an address once.
    EXPECT_EQ(Owners(tx), (std::vector<std::string>{a, a}));
    ASSERT_EQ(tx.utxo().vin_size(), 2);
    EXPECT_EQ(tx.utxo().vin(0).sequence(), 0u);
    ASSERT_EQ(tx.utxo().vin(0).prevout_size(), 1);
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).hash(), stake);
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).n(), 1u);
    EXPECT_EQ(tx.utxo().vin(1).sequence(), 1u);
    EXPECT_EQ(tx.utxo().vin(1).prevout_size(), 2);
    // Two inputs of one address still need only one signature.
    EXPECT_EQ(tx.utxo().multisign_size(), 1);
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"UnstakeUtxo":")" + stake + R"("}})");
    EXPECT_EQ(tx.txtype(), 3u);
    uint64_t gas = 0;
    ASSERT_EQ(CalculateGas(tx, gas), 0);
    // The stake returns whole. Gas is taken from the ordinary outputs, so the change is 30000 +
    // 40000 less the gas.
    EXPECT_EQ(Outputs(tx), (std::vector<std::pair<std::string, int64_t>>{
                               {a, 100000000000},
                               {a, 70000 - static_cast<int64_t>(gas)},
                               {global::ca::kVirtualBurnGasAddr, static_cast<int64_t>(gas)}}));
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
}

TEST_F(TxHelperTest, UnstakeRefusals)
{
    IdleChain();
    const std::string a = NewAccount(), poor = NewAccount(), multi = NewAccount(kBase58Ver_MultiSign);
    Fund(a, Out("a"), "100");
    Fund(multi, Out("m"), "100000");
    std::string stake, poorStake;
    {
        DBReadWriter db;
        stake = Stake(db, a, 100000000000, kNow - kDay);
        poorStake = Stake(db, poor, 100000000000, kNow - kDay);
        // `poor` has a listed output but no value for it, so it has nothing to pay gas with and
        // gets -2. `a` has 100, which is found but falls short, and gets -7.
        ASSERT_EQ(db.SetUtxoHashsByAddress(poor, Out("none")), DB_SUCCESS);
        Commit(db);
    }
    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    EXPECT_EQ(TxHelper::CreatUnstakeTransaction(multi, stake, 1, tx, type, vrf), -1);
    EXPECT_EQ(TxHelper::CreatUnstakeTransaction(a, Out("no stake"), 1, tx, type, vrf), -204);
    EXPECT_EQ(TxHelper::CreatUnstakeTransaction(poor, poorStake, 1, tx, type, vrf), -2);
    EXPECT_EQ(TxHelper::CreatUnstakeTransaction(a, stake, 1, tx, type, vrf), -7);  // 100 cannot pay the gas
}

// ---- Signatures ----

TEST_F(TxHelperTest, SignNeedsALocalKey)
{
    std::string sig, pub;
    const std::string stranger = Account().GetBase58();
    // The address is well formed, so the failure comes from the missing key and leaves a line in
    // the log.
    EXPECT_EQ(TxHelper::Sign(stranger, "text", sig, pub), -2);
    EXPECT_NE(LogText().find("account " + stranger + " doesn't exist"), std::string::npos);
    EXPECT_EQ(TxHelper::Sign("", "text", sig, pub), -1);
    EXPECT_EQ(TxHelper::Sign(NewAccount(), "", sig, pub), -1);
    const std::string a = NewAccount();
    ASSERT_EQ(TxHelper::Sign(a, "text", sig, pub), 0);
    CSign record;
    record.set_sign(sig);
    record.set_pub(pub);
    EXPECT_EQ(ca_algorithm::VerifySign(record, "text"), 0);
}

TEST_F(TxHelperTest, OwnerAndNodeSignatures)
{
    const std::string a = NewAccount(), b = NewAccount();
    CTransaction tx;
    tx.set_time(kNow);
    tx.mutable_utxo()->add_owner(a);
    tx.mutable_utxo()->add_owner(b);
    tx.mutable_utxo()->add_vout()->set_addr(b);
    ASSERT_EQ(TxHelper::AddMutilSign(a, tx), 0);
    // The second signer signs after the first signature is already in place. Both must cover the
    // same text, so signatures are left out of what is signed.
    ASSERT_EQ(TxHelper::AddMutilSign(b, tx), 0);
    EXPECT_EQ(TxHelper::AddMutilSign("bad", tx), -1);
    EXPECT_EQ(TxHelper::AddMutilSign(Account().GetBase58(), tx), -2);
    // Counted after the two failed calls, so a refused signer must add no record.
    ASSERT_EQ(tx.utxo().multisign_size(), 2);
    // Rebuilds the signed text: the UTXO part without its signatures, serialized and then hashed.
    CTxUtxo bare = tx.utxo();
    bare.clear_multisign();
    const std::string utxoText = getsha256hash(bare.SerializeAsString());
    for (const CSign& sign : tx.utxo().multisign()) EXPECT_EQ(ca_algorithm::VerifySign(sign, utxoText), 0);

    // A marker that no real hash equals. Node signing computes the transaction hash for itself and
    // must not overwrite this field.
    tx.set_hash("kept");
    ASSERT_EQ(TxHelper::AddVerifySign(a, tx), 0);
    EXPECT_EQ(tx.hash(), "kept");
    ASSERT_EQ(tx.verifysign_size(), 1);
    // The hash is recomputed with the signature already added and still verifies, so node
    // signatures do not enter the transaction hash.
    EXPECT_EQ(ca_algorithm::VerifySign(tx.verifysign(0), ca_algorithm::CalcTransactionHash(tx)), 0);
    EXPECT_EQ(TxHelper::AddVerifySign("bad", tx), -1);
    EXPECT_EQ(TxHelper::AddVerifySign(Account().GetBase58(), tx), -3);
    EXPECT_EQ(tx.verifysign_size(), 1);
}

// ---- Packager identity ----

TEST_F(TxHelperTest, TimeOutMeasuresFromTheNewestBlockEitherWay)
{
    const uint64_t t = kNow;
    StoreBlock(5, t - 100 * kSecond, "older");
    StoreBlock(5, t, "newer");
    struct Case {
        uint64_t time;
        uint64_t height;
        bool timedOut;
    };
    // The limit is 30 s and must be exceeded: 31 s is late, 30 s is not, before or after the block
    // alike. The last row shows that a time of 0 is never late, however far it is from the block.
    const std::vector<Case> cases = {
        {t + 31 * kSecond, 5, true},
        {t + 30 * kSecond, 5, false},
        {t - 31 * kSecond, 5, true},
        {t + 20 * kSecond, 5, false},  // 120 s from the older block
        {t + 60 * kSecond, 6, false},  // no block there
        {0, 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TxHelper::checkTxTimeOut(c.time, 30, c.height), c.timedOut) << c.time << " " << c.height;
}

TEST_F(TxHelperTest, IdentityOfNewAndReceivedTransactions)
{
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_unknow;
    TxHelper::GetTxStartIdentity({}, 1, kNow, type);
    EXPECT_EQ(type, TxHelper::vrfAgentType_vrf);  // nothing readable
    StoreBlock(0, kNow - 5 * kSecond);
    TxHelper::GetTxStartIdentity({}, 1, kNow, type);
    EXPECT_EQ(type, TxHelper::vrfAgentType_vrf);
    // The block is now 5 + 35 = 40 s old, past the 30 s limit, so the node packages for itself.
    // The request is for height 1 and is judged by the block at height 0.
    TxHelper::GetTxStartIdentity({}, 1, kNow + 35 * kSecond, type);
    EXPECT_EQ(type, TxHelper::vrfAgentType_defalut);

    const std::string a = NewAccount(), other = Account().GetBase58();
    CTransaction tx;
    tx.mutable_utxo()->add_owner(a);
    tx.set_identity(a);
    tx.set_time(kNow - 5 * kSecond);
    uint64_t top = 0;
    // The identity is one of the owners, so the sender packaged it itself and no agent is
    // involved.
    EXPECT_EQ(TxHelper::GetVrfAgentType(tx, top), TxHelper::vrfAgentType_defalut);
    EXPECT_FALSE(TxHelper::IsNeedAgent(tx));
    tx.set_identity(other);
    EXPECT_TRUE(TxHelper::IsNeedAgent(tx));
    EXPECT_EQ(TxHelper::GetVrfAgentType(tx, top), TxHelper::vrfAgentType_vrf);
    // 45 s after the newest block, a foreign identity no longer counts as a VRF choice and becomes
    // local.
    tx.set_time(kNow + 40 * kSecond);
    EXPECT_EQ(TxHelper::GetVrfAgentType(tx, top), TxHelper::vrfAgentType_local);

    // This form takes the senders alone and asks whether the node's default account is among them.
    // The form above compares a transaction's identity with its owners.
    EXPECT_FALSE(TxHelper::IsNeedAgent(std::vector<std::string>{other, Self()}));
    EXPECT_TRUE(TxHelper::IsNeedAgent(std::vector<std::string>{other}));
}

TEST_F(TxHelperTest, InitiatorTypeLooksForAStakedAndInvestedAccount)
{
    const std::string self = NewAccount(), sender = NewAccount();
    const std::string remote = Account().GetBase58();
    // Starting from a real value shows that an empty sender list leaves the type as it was.
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_vrf;
    TxHelper::GetInitiatorType({}, type);
    EXPECT_EQ(type, TxHelper::vrfAgentType_vrf);
    TxHelper::GetInitiatorType({sender}, type);
    EXPECT_EQ(type, TxHelper::vrfAgentType_unknow);
    {
        DBReadWriter db;
        // The local account is invested but not staked, the remote staked
        // and invested: still none local.
        Invest(db, "investor1", self, 1000000000000, kNow - 2 * kDay);
        Invest(db, "investor2", remote, 1000000000000, kNow - 2 * kDay);
        Stake(db, remote, 100000000000, kNow - 3 * kDay);
        Commit(db);
    }
    TxHelper::GetInitiatorType({sender}, type);
    EXPECT_EQ(type, TxHelper::vrfAgentType_unknow);
    // No sender is local here, so the type is the default one, even though no local account
    // qualifies yet.
    TxHelper::GetInitiatorType({remote}, type);
    EXPECT_EQ(type, TxHelper::vrfAgentType_defalut);
    {
        DBReadWriter db;
        Stake(db, self, 100000000000, kNow - 3 * kDay);
        Commit(db);
    }
    // Since the unknown answer, `self` has gained its stake. It is not a sender, so the search
    // covers the node's other local accounts too.
    TxHelper::GetInitiatorType({remote, sender}, type);
    EXPECT_EQ(type, TxHelper::vrfAgentType_local);
}

}  // namespace
