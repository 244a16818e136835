// The developer console's generators, key tools and network statistics on a
// small store with real keys: what the generators hand over (or would ask
// for), their threads and flags, the conversions and the mnemonic check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "ca/txbuild/double_spend_cache.h"
#include "ca/console/dev_tools.h"
#include "ca/console/tx_generator.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "net/global.h"
#include "net/peer_node.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"
#include "tests/ca/console/console_drive.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"
#include "tests/harness/wait.h"

namespace {

using namespace std::chrono_literals;

// Drives the developer console's commands with typed answers and checks three things: the text
// they print, the transactions they hand over and the flags they leave. The fixture replaces the
// console's hand-over with callbacks that store the transaction in a list, so a command runs
// through its real builder but ends in the test. Some commands return while their threads still
// work. Tests therefore poll with WaitFor, which tests its condition before the deadline and again
// about every 10 ms, and read the shared list under its mutex. Teardown raises the stop flags and
// waits for the generators before it removes the callbacks.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = zavtest::kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class DevGen : public chainstate::ChainStateTest {
protected:
    static constexpr uint64_t kNow = chainstate::kDay2024 + 12 * kHour;
    void SetUp() override {
        ChainStateTest::SetUp();
        SetNow(kNow);
        // Both routes end in the same recorder, so a test sees a built transaction whether the
        // command admits it locally or forwards it.
        ConsoleHandOver record;
        record.admit = [this](const std::shared_ptr<TxMsgReq>& msg, CTransaction& tx) {
            return record_admit(msg, tx);
        };
        record.forward = [this](const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx) {
            return record_admit(msg, tx);
        };
        SetConsoleHandOverForTest(record);
    }
    void TearDown() override {
        // The order matters. The two flags stop two different generators, and the wait lets their
        // threads finish while the seams and the recorder are still installed. Clearing those
        // first would let a late transfer run past the test's callbacks.
        bStopTx = true;
        ThreadTest::set_StopTx_flag(true);
        WaitFor([] { return !bIsCreateTx.load() && ThreadTest::RunningTransfers() == 0; });
        SetDevGeneratorSeamsForTest({});
        ThreadTest::SetSeamsForTest({});
        SetConsoleHandOverForTest({});
        // These singletons live as long as the process, so they are destroyed here to keep
        // accounts and other state from reaching the next test.
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        ChainStateTest::TearDown();
    }
    // Parses the bytes inside the message and ignores the transaction object passed beside it, so
    // the tests judge what would really be sent. The lock is needed because generators call this
    // from their own threads. Returning 0 reports success to the command.
    int record_admit(const std::shared_ptr<TxMsgReq>& msg, const CTransaction&) {
        std::lock_guard<std::mutex> lock(mutex_);
        CTransaction tx;
        EXPECT_TRUE(tx.ParseFromString(msg->txmsginfo().tx()));
        handed_.push_back(tx);
        return 0;
    }
    // Returns a copy made under the lock, so a test can walk the result while generator threads
    // still append to the original.
    std::vector<CTransaction> Handed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handed_;
    }
    static std::string Self() { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr(); }
    static std::string LocalAccount() {
        Account account;
        // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
        // in a function that returns a string.
        EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(account), 0);
        return account.GetBase58();
    }
    static void Fund(const std::string& addr, uint64_t value) {
        // The counter is shared by the tests of this process and grows with each call, so no two
        // fundings get the same serial number.
        static uint32_t serial = 0;
        DBReadWriter db;
        blockfix::Fund(db, addr, value, ++serial);
        Commit(db);
    }
    // An idle chain: this node packages what it builds.
    static void IdleChain() { StoreBlock(0, kNow - 40 * kSecond); }
    // Gives the value of the first output to the address, not a sum over several. A result of 0
    // stands for an address that was not paid.
    static int64_t ValueTo(const CTransaction& tx, const std::string& addr) {
        for (const auto& out : tx.utxo().vout())
            if (out.addr() == addr) return out.value();
        return 0;
    }

    std::mutex mutex_;
    std::vector<CTransaction> handed_;
};

TEST_F(DevGen, TypedTransferKeepsTheFirstAmountOfARepeatedReceiver) {
    IdleChain();
    Fund(Self(), 1000000000);
    const std::string to = LocalAccount();
    // The answers read as one sender, then two receivers with an amount each. The same receiver
    // comes twice, with 1.5 and 2; the first amount counts, and 1.5 coins at 100000000 units each
    // make 150000000.
    const std::string out = DriveConsole("1 " + Self() + " 2 " + to + " 1.5 " + to + " 2", multi_tx);
    ASSERT_EQ(Handed().size(), 1u) << out;
    EXPECT_EQ(ValueTo(Handed()[0], to), 150000000);

    // Three ways to fail: a count that is no number, a negative amount, and input that ends after
    // the first of two announced senders. None may hand anything over, so the count below stays at
    // 1.
    for (const std::string& answers : {std::string("x"), "1 " + Self() + " 1 " + to + " -2", std::string("2 ") + Self()}) {
        EXPECT_NE(DriveConsole(answers, multi_tx).find("Input invalid."), std::string::npos) << answers;
    }
    EXPECT_EQ(Handed().size(), 1u);
}

TEST_F(DevGen, FileDrivenTransferReadsCrLfLinesAndCutsTheEndIndex) {
    IdleChain();
    Fund(Self(), 10000000000);
    // Must come before the file is written below, since it checks the answer to a missing file.
    EXPECT_EQ(DriveConsole("", multiTx), "open file error\n");
    const std::vector<std::string> receivers = {LocalAccount(), LocalAccount(), LocalAccount()};
    // The stream is a temporary that closes at the end of this statement, so the lines are on disk
    // before the command reads them. A carriage return left on a line would spoil the address and
    // the matches below.
    std::ofstream("toaddr.txt") << receivers[0] << "\r\n" << receivers[1] << "\r\n" << receivers[2] << "\r\n";

    // Indices count from 0 and the end is included. Start 1 with end 99 is cut to the last of
    // three lines, so receivers 1 and 2 get 0.5 coins, or 50000000 units, and receiver 0 gets
    // nothing.
    DriveConsole(Self() + " 0.5 1 99", multiTx);
    ASSERT_EQ(Handed().size(), 1u);
    EXPECT_EQ(ValueTo(Handed()[0], receivers[0]), 0);
    EXPECT_EQ(ValueTo(Handed()[0], receivers[1]), 50000000);
    EXPECT_EQ(ValueTo(Handed()[0], receivers[2]), 50000000);

    // Start 3 and end 2 choose nobody: the builder refuses.
    DriveConsole(Self() + " 0.5 3 2", multiTx);
    EXPECT_EQ(Handed().size(), 1u);
    EXPECT_NE(LogText().find("CreateTxTransaction error!!"), std::string::npos);
}

TEST_F(DevGen, InvestmentRingRunsOneSecondApart) {
    std::vector<std::string> accounts = {LocalAccount(), LocalAccount(), LocalAccount()};
    // The command pairs accounts in sorted order, so the expected ring needs the same order.
    std::sort(accounts.begin(), accounts.end());
    std::mutex mutex;
    std::vector<std::tuple<std::string, std::string, uint64_t, std::chrono::steady_clock::time_point>> calls;
    SetDevGeneratorSeamsForTest({{}, [&](const std::string& from, const std::string& to, uint64_t units) {
                                     std::lock_guard<std::mutex> lock(mutex);
                                     calls.emplace_back(from, to, units, std::chrono::steady_clock::now());
                                     return false;
                                 }});
    EXPECT_NE(DriveConsole("ten", Auto_investment).find("Input delegate fee error!"), std::string::npos);
    EXPECT_NE(DriveConsole("-1", Auto_investment).find("Input delegate fee error!"), std::string::npos);

    DriveConsole("35.5", Auto_investment);
    // The lock is taken anew for each poll, which leaves the delegating threads room to record
    // their calls in between.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return std::get<3>(a) < std::get<3>(b); });
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::get<0>(calls[i]), accounts[i]);
        // The modulo closes the ring: 0 delegates to 1, 1 to 2, and 2 back to 0.
        EXPECT_EQ(std::get<1>(calls[i]), accounts[(i + 1) % 3]);
        EXPECT_EQ(std::get<2>(calls[i]), 3550000000u);
        // The calls are meant to be one second apart; 900 ms leaves some room for uneven thread
        // starts.
        if (i > 0) EXPECT_GE(std::get<3>(calls[i]) - std::get<3>(calls[i - 1]), 900ms);
    }
}

TEST_F(DevGen, SelfDelegationAsksTenThousandCoinsOfTheDefaultAccount) {
    std::vector<std::tuple<std::string, std::string, uint64_t>> calls;
    // No mutex and no wait here, unlike the ring test: the call has been made by the time the
    // command returns.
    SetDevGeneratorSeamsForTest({{}, [&](const std::string& from, const std::string& to, uint64_t units) {
                                     calls.emplace_back(from, to, units);
                                     return true;
                                 }});
    const std::string out = DriveConsole("", tests_handle_invest);
    ASSERT_EQ(calls.size(), 1u);
    // 10000 coins at 100000000 units each are 1000000000000 units.
    EXPECT_EQ(calls[0], std::make_tuple(Self(), Self(), uint64_t{1000000000000}));
    EXPECT_NE(out.find("Please enter the amount to delegate:\n10000\n"), std::string::npos) << out;
}

TEST_F(DevGen, ParallelStakesPassTheBuilder) {
    IdleChain();
    const std::vector<std::string> stakers = {LocalAccount(), LocalAccount()};
    for (const auto& addr : stakers) Fund(addr, 200000000000);
    DriveConsole("", Create_multi_thread_automatic_stake_transaction);
    ASSERT_TRUE(WaitFor([&] { return Handed().size() == 2; })) << LogText();
    for (const CTransaction& tx : Handed()) {
        EXPECT_EQ(tx.txtype(), static_cast<uint32_t>(global::ca::kTxTypeStake));
        EXPECT_EQ(ValueTo(tx, global::ca::kVirtualStakeAddr), static_cast<int64_t>(kDevStakeAmount));
        // Only the two funded accounts may stake; the default account is left out.
        EXPECT_NE(tx.utxo().owner(0), Self());
    }
}

TEST_F(DevGen, TransferCycleGeneratorRunsOnceUntilClosed) {
    std::atomic<int> transfers{0};
    // The counter is atomic because transfers run on the generator's threads.
    ThreadTest::SetSeamsForTest({[&](const std::string&, const std::string&) { ++transfers; }, {}});
    LocalAccount();
    EXPECT_EQ(DriveConsole("1 1 1", Create_multi_thread_automatic_transaction).find("has run"), std::string::npos);
    EXPECT_FALSE(bStopTx_2.load());
    // The running generator is reported straight after the menu choice, so no further answers are
    // needed.
    EXPECT_NE(DriveConsole("1", Create_multi_thread_automatic_transaction).find("has run"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return transfers.load() > 0; }));
    DriveConsole("2", Create_multi_thread_automatic_transaction);
    EXPECT_TRUE(bStopTx_2.load());
    EXPECT_NE(DriveConsole("7", Create_multi_thread_automatic_transaction).find(" invalui"), std::string::npos);
    // Answers that are no numbers leave it stopped.
    EXPECT_NE(DriveConsole("1 -1", Create_multi_thread_automatic_transaction).find("Input invalid."),
              std::string::npos);
    EXPECT_TRUE(bStopTx_2.load());
}

TEST_F(DevGen, TransferLoopStartsAsksAndCloses) {
    // One account: the loop refuses to run.
    EXPECT_EQ(DriveConsole("", [] { TestCreateTx({Self()}, 1); }), "Insufficient number of accounts\n");
    EXPECT_FALSE(bIsCreateTx.load());
    EXPECT_NE(DriveConsole("-1", auto_tx).find("Input invalid."), std::string::npos);

    IdleChain();
    LocalAccount();
    DriveConsole("0.01", auto_tx);  // nothing to spend: every step is refused by the builder
    ASSERT_TRUE(WaitFor([] { return bIsCreateTx.load(); }));
    EXPECT_EQ(DriveConsole("0", auto_tx), "1. Close the transaction\n0. Continue trading\n>>>\n");
    // Gives the loop time to end, so that the next check would notice if the answer 0 had stopped
    // it.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(bIsCreateTx.load());
    EXPECT_NE(DriveConsole("5", auto_tx).find("Error!"), std::string::npos);
    DriveConsole("1", auto_tx);
    EXPECT_TRUE(WaitFor([] { return !bIsCreateTx.load(); }));
}

TEST_F(DevGen, AddressConversionsTakeTheHexWithOrWithoutPrefix) {
    const std::string hex = "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
    const std::string checksum = evm_utils::EvmAddrToChecksum(hex);
    EXPECT_EQ(checksum, "5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
    const std::string prompt = "Please enter non-checksummed version addr:\n";
    // The prefix is returned as typed: present with 0x, absent without it.
    EXPECT_EQ(DriveConsole("0x" + hex, evmAddrConversion), prompt + "0x" + checksum + "\n");
    EXPECT_EQ(DriveConsole(hex, evmAddrConversion), prompt + checksum + "\n");

    const std::string base58 = DriveConsole(hex, evmAddrToBase58);
    EXPECT_EQ(base58, DriveConsole("0x" + hex, evmAddrToBase58));
    EXPECT_EQ(base58, "Please md160 addr:\n" + evm_utils::EvmAddrToBase58(hex) + "\n");
}

TEST_F(DevGen, MnemonicCheckComparesWhatIsTyped) {
    std::string mnemonic;
    // Success is a positive return value here, whereas AddAccount reports it with 0.
    ASSERT_GT(MagicSingleton<AccountManager>::GetInstance()->GetMnemonic(Self(), mnemonic), 0);
    // The menu's choice ends the first line; the mnemonic is the next one.
    const std::string right = DriveConsole("1\n" + mnemonic + "\n", gen_mnemonic);
    EXPECT_NE(right.find("pubStr : "), std::string::npos) << right;
    EXPECT_EQ(right.find("not equal!"), std::string::npos) << right;
    EXPECT_EQ(right.find("mnemonic error"), std::string::npos) << right;
    EXPECT_EQ(right.find(mnemonic), std::string::npos);  // never shown

    // Dropping the last two characters damages only the end of the phrase, so a near miss must be
    // refused as well.
    const std::string shorter = DriveConsole("1\n" + mnemonic.substr(0, mnemonic.size() - 2) + "\n", gen_mnemonic);
    EXPECT_EQ(Count(shorter, "not equal!\n"), 2u) << shorter;
    EXPECT_NE(shorter.find("mnemonic error !!! \n"), std::string::npos);
    EXPECT_NE(DriveConsole("1", gen_mnemonic).find("Input invalid."), std::string::npos);
    EXPECT_TRUE(MagicSingleton<AccountManager>::GetInstance()->IsExist(Self()));
}

TEST_F(DevGen, ReceivedMessageStatisticsInMegabytes) {
    // The counters are global to the process. They are swapped out so the test starts from an
    // empty map, and swapped back at the end.
    std::map<std::string, std::pair<uint32_t, uint64_t>> saved;
    {
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        saved.swap(global::reqCntMap);
    }
    const std::string dashes(42, '-');
    EXPECT_EQ(DriveConsole("", print_req_and_ack), dashes + "\n" + dashes + "\nTotal: 0 MB\n");
    {
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        global::reqCntMap["EchoReq"] = {2, 1048576};
        global::reqCntMap["BlockMsg"] = {1, 1500000};
    }
    // The map sorts by name, so BlockMsg precedes EchoReq although it was added later. A megabyte
    // is 1048576 bytes: 1500000 bytes give 1.43, 1048576 give 1, and together they give 2.43.
    EXPECT_EQ(DriveConsole("", print_req_and_ack), dashes + "\nBlockMsg: 1 size: 1.43 MB\nEchoReq: 2 size: 1 MB\n" +
                                                       dashes + "\nTotal: 2.43 MB\n");
    std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
    global::reqCntMap.swap(saved);
}

TEST_F(DevGen, KickingOutAnUnknownIdStillSucceeds) {
    EXPECT_EQ(DriveConsole("1NoSuchNodeXXXXXXXXXXXXXXXXXXXXXX", kick_out_node), "input id:\nKick out node succeed!\n");
}

}  // namespace
