// The console's wallet commands driven as an operator drives them: answers
// on standard input, the printed text, the log, and the requests that reach
// the node's admission, its packager or its multi-signature handler. Real
// store, real keys, a fixed clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "ca/txbuild/double_spend_cache.h"
#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "net/peer_node.h"
#include "tests/ca/console/console_drive.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/text/base64.h"
#include "utils/accounts/hash.h"

namespace {

using chainstate::kQualifyingInvest;
using chainstate::kStake;

// One request that left the console, and through which exit.
struct HandedOver {
    // Selects which of the two messages below is filled; the other one stays at its defaults.
    std::string exit;  // "admit", "forward" or "multiSign"
    TxMsgReq msg;
    MultiSignTxReq multi;
    // Reads the transaction from whichever message the exit used. For "multiSign" it lies in
    // txraw, for the other two in the transaction info.
    CTransaction tx() const
    {
        CTransaction tx;
        EXPECT_TRUE(tx.ParseFromString(exit == "multiSign" ? multi.txraw() : msg.txmsginfo().tx()));
        return tx;
    }
};

// Puts a recorder behind all three exits of the console, so a test sees what was handed over and
// by which way, while store, accounts and builders stay real. Tests arrange the chain with the
// static helpers, run a command through Drive() and then look at the printed text, the log and
// handed_.
class ConsoleWallet : public chainstate::ChainStateTest {
protected:
    // Noon of a fixed day, so "an hour ago" is still the same day and "two days ago" clearly is
    // not.
    static constexpr uint64_t kNow = chainstate::kDay2024 + 12 * kHour;
    void SetUp() override
    {
        // The base goes first because the store and the clock it sets up are used by everything
        // below.
        ChainStateTest::SetUp();
        SetNow(kNow);
        RecordHandOver();
    }
    void TearDown() override
    {
        // The recorder captures this and must not outlive the fixture. The singletons go before
        // the base closes down, so that no held output, peer or account carries over to the next
        // test.
        SetConsoleHandOverForTest({});
        SetDropshippingSender({});
        SetBlockPackagerForTest({});
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        ChainStateTest::TearDown();
    }

    // Every exit records what it is handed and answers code_.
    void RecordHandOver()
    {
        ConsoleHandOver record;
        // The message is copied, not referenced, so a test can inspect it after the command has
        // returned.
        record.admit = [this](const std::shared_ptr<TxMsgReq>& msg, CTransaction&) {
            handed_.push_back({"admit", *msg, {}});
            // Read at the time of the call, so a test can set code_ just before a command to play
            // a refusal.
            return code_;
        };
        record.forward = [this](const std::shared_ptr<TxMsgReq>& msg, const CTransaction&) {
            handed_.push_back({"forward", *msg, {}});
            return code_;
        };
        record.multiSign = [this](const std::shared_ptr<MultiSignTxReq>& msg) {
            handed_.push_back({"multiSign", {}, *msg});
            return code_;
        };
        SetConsoleHandOverForTest(record);
    }

    // Runs the command with the answers on standard input; what it printed.
    static std::string Drive(const std::string& answers, void (*command)()) { return DriveConsole(answers, command); }

    // The default account, which the commands without an address prompt work for.
    static std::string Self() { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr(); }
    static std::string LocalAccount(Base58Ver ver = kBase58Ver_Normal)
    {
        // The key goes into the account manager, so the builders can sign for this address. A bare
        // Account() in a test is the opposite: a valid address without a local key.
        Account account(ver);
        EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(account), 0);
        return account.GetBase58();
    }
    static void Fund(const std::string& addr, uint64_t value)
    {
        // Shared by all tests of the process and never reset, so each funding gets a number of its
        // own and two equal amounts to one address stay separate outputs.
        static uint32_t serial = 0;
        DBReadWriter db;
        blockfix::Fund(db, addr, value, ++serial);
        Commit(db);
    }
    // Blocks up to top, the newest 40 s old: the chain is idle and the
    // builders name this node as packager.
    static void IdleChain(uint64_t top = 0)
    {
        // Includes height 0, so top + 1 blocks are stored, all with the same time.
        for (uint64_t h = 0; h <= top; ++h) StoreBlock(h, kNow - 40 * kSecond);
    }
    // A staked node, with `invested` in it.
    static std::string StakedNode(uint64_t invested)
    {
        // The key is not kept, so this node can be invested in but cannot sign here.
        const std::string addr = Account().GetBase58();
        DBReadWriter db;
        // Staked a day before the investment, so the investment finds a node that was already
        // staked.
        Stake(db, addr, kStake, kNow - 3 * kDay);
        if (invested > 0) Invest(db, "investor of " + addr, addr, invested, kNow - 2 * kDay);
        Commit(db);
        return addr;
    }
    // Returns the first matching output only, and 0 when there is none, so a result of 0 does not
    // tell a missing output from an empty one.
    static uint64_t ValueTo(const CTransaction& tx, const std::string& addr)
    {
        for (const auto& out : tx.utxo().vout())
            if (out.addr() == addr) return out.value();
        return 0;
    }

    std::vector<HandedOver> handed_;
    // What every exit answers; 0 means accepted.
    int code_ = 0;
};

// ---- Account header and amount answers ----

TEST_F(ConsoleWallet, HeaderShowsBalanceInCoinsAndTheTop)
{
    const std::string stars(81, '*');
    // An empty store is no error for the header: the balance and the top are both shown as 0.
    const std::string empty = Drive("", ca_print_basic_info);
    EXPECT_EQ(empty, stars + "\nVersion: " + global::kVersion + "\nBase58: " + Self() +
                         "\nBalance: 0.00000000\nBlock top: 0\n" + stars + "\n");

    // 123456789 units at 100000000 to the coin print as 1.23456789, so all eight decimals are
    // visible.
    Fund(Self(), 123456789);
    StoreBlock(0, kNow);
    // Two blocks, at heights 0 and 1: the header shows the height of the newest, not their number.
    StoreBlock(1, kNow);
    const std::string funded = Drive("", ca_print_basic_info);
    EXPECT_NE(funded.find("\nBalance: 1.23456789\nBlock top: 1\n"), std::string::npos) << funded;
}

// Pins down both conversions. In binary floating point 0.29 times 100000000 comes out just below
// 29000000, so rounding to nearest gives 29000000 and rounding down 28999999. Half a unit,
// 0.000000005, becomes 1 or 0 in the same way. Unifying the two would change the amounts that
// transfers or stakes put into a transaction.
TEST_F(ConsoleWallet, AmountAnswersAndTheirTwoRoundings)
{
    struct Case {
        std::string text;
        // The expected units with kNearest and with kDown respectively.
        uint64_t transfer, stake;
    };
    for (const Case& c : std::vector<Case>{{"0.29", 29000000, 28999999},
                                           {"1.23456789", 123456789, 123456788},
                                           {"0.000000005", 1, 0},
                                           {"0", 0, 0},
                                           {"1000", 100000000000, 100000000000},
                                           {"0007.5", 750000000, 750000000}})
    {
        // A marker no case expects, so a conversion that reports success without writing its
        // result is noticed.
        uint64_t units = 7;
        ASSERT_TRUE(ConsoleAmountToUnits(c.text, ConsoleRounding::kNearest, units)) << c.text;
        EXPECT_EQ(units, c.transfer) << c.text;
        ASSERT_TRUE(ConsoleAmountToUnits(c.text, ConsoleRounding::kDown, units)) << c.text;
        EXPECT_EQ(units, c.stake) << c.text;
    }
    // Signs, exponents, spaces, a comma and a dot without digits on both sides are all refused. So
    // are amounts that are too large: 92233720368.54775808 coins are exactly 2^63 units, one more
    // than a signed 64-bit number holds. The million digits check that length alone does no harm.
    const std::vector<std::string> refused = {"1.",  ".5",  "-1", "1e3", "1,5", "", " 1", "1 ", "+1", "1.2.3", "0x1",
                                              "92233720368.54775808", std::string(400, '9'),
                                              std::string(1000000, '1')};
    for (const std::string& text : refused)
    {
        uint64_t units = 7;
        // Only the first 30 characters go into the message, as one of the texts is a million
        // characters long.
        EXPECT_FALSE(ConsoleAmountToUnits(text, ConsoleRounding::kNearest, units)) << text.substr(0, 30);
        EXPECT_FALSE(ConsoleAmountToUnits(text, ConsoleRounding::kDown, units)) << text.substr(0, 30);
        // A refusal must leave the output untouched; callers may rely on their old value.
        EXPECT_EQ(units, 7u);
    }
    // The largest amounts whose units still fit.
    uint64_t units = 0;
    EXPECT_TRUE(ConsoleAmountToUnits("92233720368", ConsoleRounding::kDown, units));
    // 92233720368 times 100000000 lies just under 2^63 - 1, which is 9223372036854775807, so this
    // whole number of coins still fits.
    EXPECT_EQ(units, 9223372036800000000ULL);
}

// ---- Submission ----

TEST_F(ConsoleWallet, SubmissionGoesToTheChosenPackagerOrToThisNode)
{
    StoreBlock(0, kNow);
    StoreBlock(1, kNow);
    const std::string other = Account().GetBase58();
    // Its content only has to survive the trip unchanged; the loop compares it byte for byte.
    Vrf vrf;
    vrf.set_data(R"({"hash":"h","percentage":0,"range":0})");
    vrf.mutable_vrfsign()->set_pub("proof key");
    struct Case {
        TxHelper::vrfAgentType type;
        std::string identity, exit;
        // Whether the message must contain the proof.
        bool carriesVrf;
    };
    // Two decisions are checked separately. Only the vrf type with another node as identity is
    // forwarded. The proof goes along with the vrf type even when this node packages itself, and
    // is left out for the other types, where a foreign identity does not cause forwarding either.
    for (const Case& c : std::vector<Case>{{TxHelper::vrfAgentType_vrf, other, "forward", true},
                                           {TxHelper::vrfAgentType_vrf, Self(), "admit", true},
                                           {TxHelper::vrfAgentType_defalut, Self(), "admit", false},
                                           {TxHelper::vrfAgentType_local, other, "admit", false}})
    {
        handed_.clear();
        CTransaction tx;
        tx.set_identity(c.identity);
        tx.set_hash("h" + c.exit);
        // The last argument decides how a refusal is reported: true gives the code as it is, false
        // gives it 100 lower, as the end of this test shows.
        ASSERT_EQ(SubmitConsoleTx(tx, c.type, vrf, 1, true), 0);
        ASSERT_EQ(handed_.size(), 1u);
        const HandedOver& out = handed_.front();
        EXPECT_EQ(out.exit, c.exit) << c.type;
        EXPECT_EQ(out.msg.version(), global::kVersion);
        EXPECT_EQ(out.msg.txmsginfo().type(), 0u);
        EXPECT_EQ(out.msg.txmsginfo().height(), 1u);
        EXPECT_EQ(out.msg.txmsginfo().tx(), tx.SerializeAsString());
        EXPECT_EQ(out.msg.has_vrfinfo(), c.carriesVrf) << c.type;
        if (c.carriesVrf) EXPECT_EQ(out.msg.vrfinfo().SerializeAsString(), vrf.SerializeAsString());
        // The second proof field and the node signatures must stay empty at this point.
        EXPECT_FALSE(out.msg.has_txvrfinfo());
        EXPECT_EQ(out.msg.signnodemsg_size(), 0);
    }

    // The node's own exits: a refused send, and admission refusing a
    // transaction without time.
    SetConsoleHandOverForTest({});
    // Every send fails, without any network being touched.
    SetDropshippingSender([](const std::string&, const TxMsgReq&) { return false; });
    CTransaction tx;
    tx.set_identity(other);
    tx.set_hash("refused send");
    // The function is called directly here, not through Drive(), so its output has to be captured
    // separately.
    testing::internal::CaptureStdout();
    EXPECT_EQ(SubmitConsoleTx(tx, TxHelper::vrfAgentType_vrf, vrf, 1, true), -12000);
    // The same refused send as above, now reported 100 lower: -12000 becomes -12100.
    EXPECT_EQ(SubmitConsoleTx(tx, TxHelper::vrfAgentType_vrf, vrf, 1, false), -12100);
    // With its own address as identity the transaction goes to admission instead of to the sender.
    tx.set_identity(Self());
    EXPECT_EQ(SubmitConsoleTx(tx, TxHelper::vrfAgentType_defalut, vrf, 1, false), -104);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Compared as a whole, so each refusal is printed exactly once.
    EXPECT_EQ(printed,
              "Transaction result,ret:-12000  txHash:refused send\n"
              "Transaction result,ret:-12100  txHash:refused send\n"
              "Transaction result,ret:-104  txHash:refused send\n");
    EXPECT_NE(LogText().find("Transaction result,ret:-12100  txHash:refused send"), std::string::npos);
    EXPECT_NE(LogText().find("Unreasonable height!"), std::string::npos);
}

// ---- Transfer ----

TEST_F(ConsoleWallet, TransferBuildsFromTheAnswersAndSubmits)
{
    IdleChain(2);
    // Only the sender's key is local; the receiver needs to be no more than a valid address.
    const std::string from = LocalAccount(), to = Account().GetBase58();
    Fund(from, 1000000000);

    // All three answers on one line.
    const std::string printed = Drive(from + " " + to + " 0.29\n", handle_transaction);
    // The prompts are all that is printed: an accepted hand-over is reported in the log, not on
    // the console.
    EXPECT_EQ(printed, "\n\ninput FromAddr :\ninput ToAddr :\ninput amount :\n");
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].exit, "admit");
    EXPECT_EQ(handed_[0].msg.txmsginfo().height(), 2u);  // the top, not top + 1
    EXPECT_FALSE(handed_[0].msg.has_vrfinfo());
    const CTransaction tx = handed_[0].tx();
    EXPECT_EQ(tx.txtype(), 1u);
    // 0.29 coins must arrive as 29000000 units, which shows that transfers round to nearest;
    // rounding down would send 28999999.
    EXPECT_EQ(ValueTo(tx, to), 29000000u);
    EXPECT_NE(LogText().find("Transaction result,ret:0  txHash:" + tx.hash()), std::string::npos);
}

TEST_F(ConsoleWallet, TransferRefusals)
{
    const std::string from = LocalAccount(), to = Account().GetBase58();
    Fund(from, 1000000000);
    // No top yet.
    EXPECT_NE(Drive(from + " " + to + " 1", handle_transaction).find("db get top failed!!\n"), std::string::npos);
    EXPECT_NE(LogText().find("db get top failed!!"), std::string::npos);

    // From here on there is a top, so the remaining refusals come from the answers.
    IdleChain();
    struct Case {
        std::string answers, line;
    };
    // The first three rows fail in the amount check, the third because the input ends before an
    // amount. The last two pass it and are refused by the builder: -4 for an amount of zero, -3
    // for a transfer to oneself.
    for (const Case& c : std::vector<Case>{{from + " " + to + " 1.", "input amount error ! \n"},
                                           {from + " " + to + " -1", "input amount error ! \n"},
                                           {from + " " + to, "input amount error ! \n"},  // end of input
                                           {from + " " + to + " 0", "CreateTxTransaction error!! ret:-4\n"},
                                           {from + " " + from + " 1", "CreateTxTransaction error!! ret:-3\n"}})
    {
        // The answers lack a closing newline; the last word still counts when the input ends right
        // after it.
        const std::string printed = Drive(c.answers, handle_transaction);
        EXPECT_NE(printed.find(c.line), std::string::npos) << c.answers << "\n" << printed;
    }
    EXPECT_NE(LogText().find("CreateTxTransaction error!! ret:-4"), std::string::npos);
    EXPECT_TRUE(handed_.empty());
}

// ---- Multi-signature transfer ----

class MultiSignTransfer : public ConsoleWallet {
protected:
    // Prepares a funded multi-signature sender whose declaration names x and y, with both
    // signatures required. Only the key of x is local at first, so each test that wants the
    // transfer to succeed has to add y.
    void SetUp() override
    {
        ConsoleWallet::SetUp();
        IdleChain(3);
        Account multi(kBase58Ver_MultiSign);
        ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(multi), 0);
        sender = multi.GetBase58();
        x = Account();
        y = Account();
        ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(x), 0);
        // The order of the two signers matters: the co-signatures are expected in the same order.
        Declare(sender, multi.GetPubStr(), R"([")" + x.GetBase58() + R"(",")" + y.GetBase58() + R"("])", 2);
        Fund(sender, 1000000000);
    }

    // The declaration as block saving leaves it: listed, with one output.
    static void Declare(const std::string& addr, const std::string& pub, const std::string& signers,
                        uint64_t threshold, int outputs = 1)
    {
        // The signers are inserted as raw JSON text rather than as a list, so a test can also
        // declare something that is not a list at all.
        CTransaction declaration;
        declaration.set_txtype(global::ca::kTxTypeDeclaration);
        declaration.set_data(R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(pub) + R"(","SignAddrList":)" + signers +
                             R"(,"SignThreshold":)" + std::to_string(threshold) + "}}");
        DBReadWriter db;
        ASSERT_EQ(db.SetMutliSignAddresses(addr), DB_SUCCESS);
        for (int i = 0; i < outputs; ++i)
        {
            // A different time gives each declaration a hash of its own; otherwise two outputs
            // would be the same transaction listed twice.
            declaration.set_time(i);
            ASSERT_EQ(db.SetMutliSignAddressUtxo(addr, Store(db, declaration)), DB_SUCCESS);
        }
        Commit(db);
    }

    std::string sender;
    // The declared co-signers, x first.
    Account x, y;
};

TEST_F(MultiSignTransfer, WithoutBothCoSignersNothingIsBuilt)
{
    const std::string to = Account().GetBase58();
    // The key of y is missing here, so the transfer stops before anything reaches an exit.
    const std::string printed = Drive(sender + " " + to + " 1", handle_transaction);
    EXPECT_NE(printed.find("multi-sign co-signer accounts not found\n"), std::string::npos) << printed;
    EXPECT_TRUE(handed_.empty());

    // No output of the sender is held: once the second key is here, the
    // same transfer goes through at once.
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(y), 0);
    const std::string again = Drive(sender + " " + to + " 1", handle_transaction);
    // This message would appear if the failed attempt had left the sender's output marked as in
    // use.
    EXPECT_EQ(again.find("utxo is using!"), std::string::npos) << again;
    ASSERT_EQ(handed_.size(), 1u);
    // A multi-signature sender leaves through its own exit, not through admission or forwarding.
    EXPECT_EQ(handed_[0].exit, "multiSign");
}

TEST_F(MultiSignTransfer, BothCoSignaturesFollowTheSendersAndTheHandlerGetsIt)
{
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(y), 0);
    const std::string to = Account().GetBase58();
    Drive(sender + " " + to + " 0.29", handle_transaction);
    ASSERT_EQ(handed_.size(), 1u);
    const MultiSignTxReq& req = handed_[0].multi;
    EXPECT_EQ(req.version(), global::kVersion);
    // The current top, as with an ordinary transfer, not the height of the next block.
    EXPECT_EQ(req.height(), 3u);
    const CTransaction tx = handed_[0].tx();
    EXPECT_EQ(ValueTo(tx, to), 29000000u);
    // The sender's own signature is at index 0, followed by one for each declared co-signer in the
    // order of the declaration.
    ASSERT_EQ(tx.utxo().multisign_size(), 3);
    EXPECT_EQ(GetBase58Addr(tx.utxo().multisign(1).pub()), x.GetBase58());
    EXPECT_EQ(GetBase58Addr(tx.utxo().multisign(2).pub()), y.GetBase58());
    // The hash must match the transaction in its final form, with the co-signatures already added.
    EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));

    // The node's own handler is reached, prints itself, passes the relay's
    // checks and hands the transfer to admission, which refuses it: this
    // node holds no stake to package it (a new guard: the sender's output is
    // no longer held).
    SetConsoleHandOverForTest({});
    MagicSingleton<DoubleSpendCache>::DesInstance();
    const std::string printed = Drive(sender + " " + Account().GetBase58() + " 1", handle_transaction);
    EXPECT_NE(printed.find("HandleMultiSignTxReq\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Transaction result,ret:-10005  txHash:"), std::string::npos) << printed;
}

TEST_F(MultiSignTransfer, DeclarationIsReadWhole)
{
    std::vector<std::string> signers;
    uint64_t threshold = 0;
    ASSERT_EQ(GetMultiSignDeclaration(sender, signers, threshold), 0);
    EXPECT_EQ(signers, (std::vector<std::string>{x.GetBase58(), y.GetBase58()}));
    EXPECT_EQ(threshold, 2u);
    // A fresh multi-signature address that was never declared.
    EXPECT_EQ(GetMultiSignDeclaration(Account(kBase58Ver_MultiSign).GetBase58(), signers, threshold), -4);

    const std::string a = x.GetBase58(), b = y.GetBase58();
    struct Case {
        std::string signers;
        uint64_t threshold;
        // How many declaration outputs to store, and the code expected for them.
        int outputs, code;
    };
    // One defect per row: two outputs give -6; signers that are no array give -8, even when an
    // object holds two good addresses; an invalid address gives -9; the same signer twice gives
    // -10; a threshold of 3 with only two signers gives -11.
    for (const Case& c : std::vector<Case>{{R"([")" + a + R"(",")" + b + R"("])", 2, 2, -6},
                                           {R"("not a list")", 2, 1, -8},
                                           {R"({"a":")" + a + R"(","b":")" + b + R"("})", 2, 1, -8},
                                           {R"([")" + a + R"(","1bad"])", 2, 1, -9},
                                           {R"([")" + a + R"(",")" + a + R"("])", 2, 1, -10},
                                           {R"([")" + a + R"(",")" + b + R"("])", 3, 1, -11}})
    {
        // A new address for every row, because a second declaration on the same address would
        // itself be a defect.
        Account multi(kBase58Ver_MultiSign);
        Declare(multi.GetBase58(), multi.GetPubStr(), c.signers, c.threshold, c.outputs);
        EXPECT_EQ(GetMultiSignDeclaration(multi.GetBase58(), signers, threshold), c.code) << c.signers;
    }
}

// ---- Stake and unstake ----

TEST_F(ConsoleWallet, StakeFromTheDefaultAccount)
{
    IdleChain();
    // 3000 coins, so none of the refusals below can be due to the balance.
    Fund(Self(), 300000000000);
    struct Case {
        std::string amount, line;
    };
    // 999.99999999 is one unit short of the minimum. "1e3" is 1000 to many parsers but not a plain
    // decimal here. Zero is not caught by the minimum check: the builder refuses it with -2.
    for (const Case& c : std::vector<Case>{{"999.99999999", "The pledge amount must be greater than 1000 !\n"},
                                           {"1e3", "input stake amount error \n"},
                                           {"0", "Failed to create stake transaction! The error code is:-2\n"}})
    {
        const std::string printed = Drive(c.amount, handle_stake);
        EXPECT_NE(printed.find(c.line), std::string::npos) << c.amount << "\n" << printed;
    }
    EXPECT_TRUE(handed_.empty());

    code_ = -5;  // the admission refuses: logged 100 lower
    const std::string printed = Drive("1000", handle_stake);
    // rfind with position 0 succeeds only at the very start, so this tests a prefix.
    EXPECT_EQ(printed.rfind("\n\nstake addr: " + Self() + "\nPlease enter the amount to stake:\n", 0), 0u) << printed;
    ASSERT_EQ(handed_.size(), 1u);
    const CTransaction tx = handed_[0].tx();
    EXPECT_EQ(tx.txtype(), 2u);
    EXPECT_EQ(ValueTo(tx, global::ca::kVirtualStakeAddr), kStake);
    // -5 from the recorder shows up as -105, and unlike an accepted hand-over it is printed on the
    // console as well.
    EXPECT_NE(printed.find("Transaction result,ret:-105  txHash:" + tx.hash()), std::string::npos) << printed;

    {
        DBReadWriter db;
        // The stake is written to the store directly, since what the recorder receives never
        // reaches the chain.
        Stake(db, Self(), kStake, kNow - kDay);
        Commit(db);
    }
    EXPECT_NE(Drive("1000", handle_stake).find("There has been a pledge transaction before !\n"), std::string::npos);
}

TEST_F(ConsoleWallet, UnstakeListsTheLatestStakeFirst)
{
    IdleChain();
    Fund(Self(), 300000000000);
    std::string first, second;
    {
        DBReadWriter db;
        // The older stake is twice as far down as it looks: the list shows the newest first, so it
        // comes second.
        first = Stake(db, Self(), kStake, kNow - 3 * kDay);
        second = Stake(db, Self(), 2 * kStake, kNow - 2 * kDay);
        Commit(db);
    }
    // Picks the second entry of the list, so a command that simply took the first would be caught
    // below.
    const std::string printed = Drive(Self() + " " + first, handle_unstake);
    // The amounts are listed in units, not in coins: 200000000000 stands for 2000 coins.
    EXPECT_EQ(printed.rfind("\n\nPlease enter unstake addr:\n-- Current pledge amount: -- \n"
                            "utxo: " + second + " value: 200000000000\n"
                            "utxo: " + first + " value: 100000000000\n"
                            "\nutxo:",
                            0),
              0u)
        << printed;
    ASSERT_EQ(handed_.size(), 1u);
    const CTransaction tx = handed_[0].tx();
    EXPECT_EQ(tx.txtype(), 3u);
    // The input must spend the chosen stake.
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).hash(), first);

    // A mistyped address: an empty list, and the builder refuses the hash.
    const std::string none = Drive("nobody nothing", handle_unstake);
    EXPECT_NE(none.find("-- Current pledge amount: -- \n\nutxo:Failed to create unstake transaction! The error "
                        "code is:"),
              std::string::npos)
        << none;
    // Still the one from before: the mistyped address handed over nothing.
    EXPECT_EQ(handed_.size(), 1u);
}

// ---- Invest and disinvest ----

TEST_F(ConsoleWallet, InvestChecksItsAnswersThenBuilds)
{
    IdleChain();
    // Staked but without investments, so no earlier investment affects the amounts tried here.
    const std::string node = StakedNode(0);
    const std::string own = LocalAccount();
    Fund(own, 5000000000);
    // Too short to be a valid address, though all its characters come from one.
    const std::string shortAddr = own.substr(0, 32);

    const std::string refused = Drive(shortAddr + " " + node + " 35", handle_invest);
    EXPECT_NE(refused.find("Please enter your addr:\nInput addr error!\n"), std::string::npos) << refused;
    // The dialogue ends at the first bad address and does not go on to ask for the node.
    EXPECT_EQ(refused.find("delegate to"), std::string::npos);
    EXPECT_NE(LogText().find("Input addr error!"), std::string::npos);

    const std::string multi = LocalAccount(kBase58Ver_MultiSign);
    Fund(multi, 5000000000);
    struct Case {
        std::string answers, line;
    };
    // "3.5." fails as a number. 34.99999999 is a valid number but one unit below the 35 coins
    // accepted at the end, and the builder answers -3. A multi-signature account is refused with
    // -1 although it is funded.
    for (const Case& c : std::vector<Case>{
             {own + " " + node + " 3.5.", "Input delegate fee error!\n"},
             {own + " " + node + " 34.99999999", "Failed to create investment transaction! The error code is:-3\n"},
             {multi + " " + node + " 35", "Failed to create investment transaction! The error code is:-1\n"}})
    {
        const std::string printed = Drive(c.answers, handle_invest);
        EXPECT_NE(printed.find(c.line), std::string::npos) << c.answers << "\n" << printed;
    }
    // The log says "invest fee" where the console says "delegate fee"; both texts are checked, so
    // they must be changed separately.
    EXPECT_NE(LogText().find("Input invest fee error!"), std::string::npos);
    EXPECT_NE(LogText().find("Failed to create investment transaction! The error code is:-1"), std::string::npos);
    EXPECT_TRUE(handed_.empty());

    const std::string printed = Drive(own + " " + node + " 35", handle_invest);
    EXPECT_NE(printed.find("AddrList:\n"), std::string::npos);
    // The command lists the local accounts first and marks the default one.
    EXPECT_NE(printed.find(Self() + " [default]\n"), std::string::npos);
    ASSERT_EQ(handed_.size(), 1u);
    const CTransaction tx = handed_[0].tx();
    EXPECT_EQ(tx.txtype(), 4u);
    // 35 coins in units, placed on the virtual investment address.
    EXPECT_EQ(ValueTo(tx, global::ca::kVirtualInvestAddr), 3500000000u);
}

TEST_F(ConsoleWallet, DisinvestListsTheInvestmentsOfThePair)
{
    IdleChain();
    const std::string node = StakedNode(0);
    const std::string own = LocalAccount();
    Fund(own, 5000000000);
    const std::string heading = std::string(39, '=') + " Current delegate amount: " + std::string(39, '=');
    // 39 signs, 26 characters of text and 39 signs again. The closing line has 102, two fewer, so
    // the two widths cannot share one constant.
    ASSERT_EQ(heading.size(), 104u);
    const std::string closing(102, '=');

    const std::string refused = Drive(own.substr(0, 32) + " " + node, handle_disinvest);
    EXPECT_NE(refused.find("Input addr error!\n"), std::string::npos);
    EXPECT_EQ(refused.find("withdraw from"), std::string::npos);
    // In contrast to the invest command, this refusal is shown on the console only.
    EXPECT_EQ(LogText().find("Input addr error!"), std::string::npos);

    // Without investments the heading and the closing line follow each other directly, and the
    // made-up output is refused by the builder.
    const std::string empty = Drive(own + " " + node + " x", handle_disinvest);
    EXPECT_NE(empty.find(heading + "\n" + closing + "\nPlease enter the utxo you want to withdraw:Create withdraw "
                                                     "transaction error!:"),
              std::string::npos)
        << empty;
    EXPECT_NE(LogText().find("Create withdraw transaction error!:"), std::string::npos);

    std::string older, newer;
    {
        DBReadWriter db;
        // Two investments by the same account in the same node, a day apart, so the order of the
        // list can be checked.
        older = Invest(db, own, node, 3500000000, kNow - 3 * kDay);
        newer = Invest(db, own, node, 3600000000, kNow - 2 * kDay);
        Commit(db);
    }
    // Chooses the entry listed last, since the newest comes first.
    const std::string printed = Drive(own + " " + node + " " + older, handle_disinvest);
    EXPECT_NE(printed.find(heading + "\nUtxo: " + newer + "\nUtxo: " + older + "\n" + closing + "\n"),
              std::string::npos)
        << printed;
    // Exactly one in the whole test, so neither of the refused attempts handed anything over.
    ASSERT_EQ(handed_.size(), 1u);
    const CTransaction tx = handed_[0].tx();
    EXPECT_EQ(tx.txtype(), 5u);
}

// ---- Bonus claim ----

// A default account staked, signing normally yesterday, with three
// investors of more than a day and a young qualifying investment.
class ConsoleBonus : public ConsoleWallet {
protected:
    void SetUp() override
    {
        ConsoleWallet::SetUp();
        IdleChain(1);
    }
    void Chain(const std::vector<uint64_t>& amounts)
    {
        // The node's own account is one of its investors, so its address can appear twice in the
        // table: at its sorted place and in the closing line.
        investors = {Account().GetBase58(), Account().GetBase58(), Self()};
        // Sorted because the table is printed in address order. The amounts are assigned by
        // position afterwards, so the expected rewards hold whichever random addresses come up.
        std::sort(investors.begin(), investors.end());
        DBReadWriter db;
        SignedNormallyYesterday(db, Self(), kNow);
        Stake(db, Self(), kStake, kNow - 3 * kDay);
        for (size_t i = 0; i < investors.size(); ++i) Invest(db, investors[i], Self(), amounts[i], kNow - 2 * kDay);
        // Large enough to qualify but only an hour old; it must not get a line in the table.
        Invest(db, "young investor", Self(), kQualifyingInvest, kNow - kHour);
        BonusTotals(db, 1000, 10000, 0);
        Commit(db);
        // 900000 units in an ordinary output, apart from the stake and the investments.
        Fund(Self(), 900000);
    }
    std::vector<std::string> investors;
};

TEST_F(ConsoleBonus, ClaimPrintsTheTableAndSubmits)
{
    Chain({13200, 15100, 5700});  // rewards 7, 8 and 3
    const std::string printed = Drive("", handle_bonus);
    // Compared as a whole: three investors in address order, then the node's own line with 4, and
    // none for the young investment.
    EXPECT_EQ(printed, "\033[33mClaim Addr : Claim Amount\033[0m\n" + investors[0] + ":7\n" + investors[1] + ":8\n" +
                           investors[2] + ":3\n" + Self() + ":4\n");
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].tx().txtype(), 99u);

    // A second claim the same day.
    {
        DBReadWriter db;
        // The claim is stored under the public key, so the account itself is needed and not just
        // its address.
        Account self;
        ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(self), 0);
        // 18 is the sum of the three investors' rewards, 7 + 8 + 3. An hour before noon is the
        // same day, which is what blocks the next claim.
        Claim(db, self.GetPubStr(), kNow - kHour, 18);
        Commit(db);
    }
    const std::string again = Drive("", handle_bonus);
    EXPECT_EQ(again.rfind("Failed to create bonus transaction! The error code is:", 0), 0u) << again;
    // A single line means the refusal came before the table was printed.
    EXPECT_EQ(Count(again, "\n"), 1u) << again;
    EXPECT_NE(LogText().find("Not allowed to Bonus!"), std::string::npos);
    EXPECT_EQ(handed_.size(), 1u);
}

TEST_F(ConsoleBonus, ClaimOfNothingShowsTheTableThenRefuses)
{
    // The same chain with stakes of 100 units per investor, so small that every reward comes out
    // as 0.
    Chain({100, 100, 100});
    const std::string printed = Drive("", handle_bonus);
    // Here the table is printed first and the refusal follows it, the reverse of the second claim
    // on one day, which shows no table.
    EXPECT_EQ(printed, "\033[33mClaim Addr : Claim Amount\033[0m\n" + investors[0] + ":0\n" + investors[1] + ":0\n" +
                           investors[2] + ":0\n" + Self() + ":0\n" +
                           "Failed to create bonus transaction! The error code is:-8\n");
    EXPECT_TRUE(handed_.empty());
}

}  // namespace
