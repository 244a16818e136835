// Investments, the daily bonus and the unsigned transactions wallets sign
// themselves: built on a real store, signed with keys the wallet holds (not
// the node), handed back through sendMessage to a recording sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "api/interface/tx.h"
#include "ca/txbuild/double_spend_cache.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/amount.h"
#include "ca/rules/clock.h"
#include "ca/flow/tx_flow.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "net/peer_node.h"
#include "tests/ca/rules/chain_state.h"
#include "tests/harness/owner_signs.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/text/base64.h"
#include "utils/accounts/hash.h"
#include "utils/clock/time_util.h"

namespace {

using Outs = std::vector<std::pair<std::string, int64_t>>;

using chainstate::kQualifyingInvest;
using chainstate::kStake;

// What the node handed to the network.
struct Sent {
    // Destination the sender was called with; the tests expect it to equal the transaction's
    // identity.
    std::string node;
    // A copy of the message, so it stays readable after the send call has returned.
    TxMsgReq msg;
};

// Fixture for the wallet and console builders. It fixes the clock at kNow and puts a recording
// lambda in place of the network, so a test can build a transaction, sign it with its own keys and
// look at what would have left the node. The store helpers write straight to the database, without
// going through block or transaction processing.
class WalletTest : public chainstate::ChainStateTest {
protected:
    // Noon of the day that starts at kDay2024. This lies well past 01:00, before which bonus
    // claims are refused, so tests of other rules do not run into that limit.
    static constexpr uint64_t kNow = chainstate::kDay2024 + 12 * kHour;
    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
        // The lambda keeps a pointer to this fixture, so it must not outlive it; TearDown replaces
        // it with an empty sender.
        SetDropshippingSender([this](const std::string& node, const TxMsgReq& msg) {
            sent_.push_back({node, msg});
            // The value is read when a send happens, so a test can change accept_ halfway through
            // and the next send sees it.
            return accept_;
        });
    }
    void TearDown() override
    {
        // Both hooks are process-wide and would otherwise leak into the next test. The sender goes
        // first because it points into this object.
        SetDropshippingSender({});
        SetBlockPackagerForTest({});
        // The singletons carry peers, outputs in use and keys. Dropping them gives the next test
        // an empty peer table and a default account of its own.
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        ChainStateTest::TearDown();
    }

    // A key held by the node (console builders sign with it).
    static std::string LocalAccount()
    {
        // The address is returned while the key stays in the account manager. Builders that sign
        // on the node find it there; wallet tests use a plain Account, which the node never
        // receives.
        Account account(kBase58Ver_Normal);
        EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(account), 0);
        return account.GetBase58();
    }
    // The identity the console builders are expected to write into a transaction on an idle chain.
    static std::string Self() { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr(); }

    // A repeatable output hash: the same tag gives the same hash, so a test can name an output
    // again later, as the VRF input check does with Out("a").
    static std::string Out(const std::string& tag) { return getsha256hash(tag); }
    // Gives addr a spendable output by writing the two records looked up for it: the hash under
    // the address, and the value, as decimal text, under hash and address. No transaction with
    // that hash is stored. The ASSERTs leave this helper but do not stop the calling test.
    static void Fund(const std::string& addr, const std::string& hash, uint64_t value)
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetUtxoHashsByAddress(addr, hash), DB_SUCCESS);
        ASSERT_EQ(db.SetUtxoValueByUtxoHashs(hash, addr, std::to_string(value)), DB_SUCCESS);
        Commit(db);
    }
    // Blocks up to top, the newest 40 s old: the chain is idle.
    static void IdleChain(uint64_t top = 0)
    {
        // The blocks share one timestamp, so the block below the top is as old as the top. That
        // matters to the wallet's bonus claim, which looks at the lower one.
        for (uint64_t h = 0; h <= top; ++h) StoreBlock(h, kNow - 40 * kSecond);
    }
    // One block 5 s old is recent enough for the builders to ask the VRF for a packager instead of
    // choosing a default one.
    static void BusyChain() { StoreBlock(0, kNow - 5 * kSecond); }

    // A staked node in the peer table, disconnected, with `invested` in it.
    static std::string Peer(uint64_t invested = kQualifyingInvest)
    {
        // The temporary key is dropped at once; a peer is used by address and never signs here.
        const std::string addr = Account().GetBase58();
        DBReadWriter db;
        Stake(db, addr, kStake, kNow - 3 * kDay);
        // Passing 0 leaves the node staked but without investors: it can be invested in, yet is
        // not an eligible packager. The investor is a plain label made unique by the node's
        // address, so two peers do not share one.
        if (invested > 0) Invest(db, "investor of " + addr, addr, invested, kNow - 2 * kDay);
        Commit(db);
        // Added after the commit, so the stake and investment are already readable once the peer
        // can be picked.
        EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(Node(addr)));
        return addr;
    }

    // Reads a wallet answer back into a message. A parse failure is recorded and shows the JSON,
    // but the possibly incomplete message is still returned and the test goes on.
    static CTransaction Parse(const std::string& json)
    {
        CTransaction tx;
        EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &tx).ok()) << json;
        return tx;
    }
    // Flattens the outputs to address and amount in their stored order, so a comparison checks the
    // order too.
    static Outs Outputs(const CTransaction& tx)
    {
        Outs outs;
        for (const auto& out : tx.utxo().vout()) outs.emplace_back(out.addr(), out.value());
        return outs;
    }
    // The list holds one owner per input, so an address that funds two inputs appears twice.
    static std::vector<std::string> Owners(const CTransaction& tx)
    {
        return {tx.utxo().owner().begin(), tx.utxo().owner().end()};
    }
    // Recomputes the gas from the finished transaction, so expected change is written as a formula
    // and not as a fixed number. It is returned signed to match the output values it is subtracted
    // from and compared with.
    static int64_t GasOf(const CTransaction& tx)
    {
        uint64_t gas = 0;
        EXPECT_EQ(CalculateGas(tx, gas), 0);
        return static_cast<int64_t>(gas);
    }

    // Signs the unsigned transaction as the wallet holding the keys does:
    // each input, then the UTXO part once per distinct owner, then the whole
    // transaction (by each owner and a declaration's declared key).
    static CTransaction WalletSign(const std::string& json, const std::vector<const Account*>& keys)
    {
        CTransaction tx = Parse(json);
        // Finds the key by address. A missing key marks the test as failed and falls back to the
        // first key, because a reference has to be returned; keys must therefore not be empty.
        const auto keyOf = [&](const std::string& addr) -> const Account& {
            for (const Account* key : keys)
                if (key->GetBase58() == addr) return *key;
            ADD_FAILURE() << "no key for " << addr;
            return *keys.front();
        };
        for (int i = 0; i < tx.utxo().vin_size(); ++i)
        {
            CTxInput* vin = tx.mutable_utxo()->mutable_vin(i);
            // Owners run parallel to the inputs: owner i holds the key for input i.
            const Account& key = keyOf(tx.utxo().owner(i));
            std::string sig;
            // The input is serialized before its signature and public key are set, so the signed
            // bytes contain neither. Setting them first would change the hash being signed.
            EXPECT_TRUE(key.Sign(getsha256hash(vin->SerializeAsString()), sig));
            vin->mutable_vinsign()->set_sign(sig);
            vin->mutable_vinsign()->set_pub(key.GetPubStr());
        }
        // Copied after the inputs are signed and before the first multisign entry exists. The text
        // therefore covers the input signatures, and with several owners they sign the same bytes
        // instead of one covering the signature of another.
        CTxUtxo bare = tx.utxo();
        const std::string utxoText = getsha256hash(bare.SerializeAsString());
        std::vector<std::string> signedBy;
        for (const std::string& owner : tx.utxo().owner())
        {
            // An owner of several inputs signs once. Unstaking, for example, has the same address
            // for the stake input and the gas input and ends with a single multisign entry.
            if (std::find(signedBy.begin(), signedBy.end(), owner) != signedBy.end()) continue;
            signedBy.push_back(owner);
            std::string sig;
            EXPECT_TRUE(keyOf(owner).Sign(utxoText, sig));
            CSign* sign = tx.mutable_utxo()->add_multisign();
            sign->set_sign(sig);
            sign->set_pub(keyOf(owner).GetPubStr());
        }
        // Comes last because it covers the UTXO part as well; any change after this line
        // invalidates it.
        zavtest::SignWhole(tx, keys);
        return tx;
    }
    // Signs the answer and sends it back as the wallet would; the node must
    // forward it to its identity.
    void SubmitSigned(const tx_ack& ack, const std::vector<const Account*>& keys)
    {
        // A fresh copy is parsed and signed on each call, so the answer itself stays unsigned and
        // can be used again.
        CTransaction tx = WalletSign(ack.txJson, keys);
        Vrf vrf;
        // An idle-chain answer carries "{}", which parses into an empty Vrf, so both kinds of
        // answer take this same path.
        ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(ack.vrfJson, &vrf).ok());
        const auto type = static_cast<TxHelper::vrfAgentType>(std::stoi(ack.txType));
        // The count is compared before and after because a test may submit more than once.
        const size_t before = sent_.size();
        ASSERT_EQ(TxHelper::sendMessage(tx, std::stoi(ack.height), vrf, type), 0);
        ASSERT_EQ(sent_.size(), before + 1);
        EXPECT_EQ(sent_.back().node, tx.identity());
        // sendMessage fills the hash into the caller's transaction, which is why it is passed as a
        // modifiable object.
        EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));
    }

    // Grows by one for each call of the sender, refused ones included, in call order.
    std::vector<Sent> sent_;
    // What the sender answers. False makes sendMessage return -12000 although the transaction was
    // well signed.
    bool accept_ = true;
};

// The VRF answers code, or picks `chosen`, and records every input.
struct ScriptedPackager {
    // Anything but 0 is returned as the failure; 0 selects the success branch, which uses
    // `chosen`.
    int code = 0;
    std::string chosen;
    // Shared, because Install copies the struct into the hook. Inputs recorded by that copy are
    // then visible through the test's own object.
    std::shared_ptr<std::vector<std::string>> inputs = std::make_shared<std::vector<std::string>>();

    void Install() const
    {
        // Captured by value, so a temporary such as ScriptedPackager{-3}.Install() keeps working
        // after it is destroyed. A later Install takes the place of the earlier hook.
        SetBlockPackagerForTest([*this](std::string& packager, const std::string& input, Vrf& vrf) {
            inputs->push_back(input);
            if (code != 0)
            {
                // The packager is filled in even on failure, so a builder that ignored the code
                // would carry this name on.
                packager = "self";
                return code;
            }
            packager = chosen;
            vrf.set_data(R"({"hash":"h","percentage":0,"range":0})");
            // A marker, not a real key: tests look for it to show that the proof came through the
            // JSON answer unchanged.
            vrf.mutable_vrfsign()->set_pub("proof key");
            return 0;
        });
    }
};

// ---- Unsigned transfers, stakes and unstakes ----

TEST_F(WalletTest, IdleTransferIsPackagedByAnEligiblePeerAndComesBackSigned)
{
    // One block at height 0, which is why the answer's height is "0" further down.
    IdleChain();
    // The single eligible peer, so the identity can be checked exactly.
    const std::string peer = Peer();
    const Account a;
    const std::string b = Account().GetBase58();
    Fund(a.GetBase58(), Out("a1"), 700000);
    Fund(a.GetBase58(), Out("a2"), 300000);

    tx_ack first;
    ASSERT_EQ(TxHelper::ReplaceCreateTxTransaction({a.GetBase58()}, {{b, 5000}}, first), "0");
    EXPECT_EQ(first.ErrorCode, "0");
    EXPECT_EQ(first.txType, "0");
    // On the idle path no VRF is asked, so the proof stays empty and the type is 0.
    EXPECT_EQ(first.vrfJson, "{}");
    EXPECT_EQ(first.height, "0");
    EXPECT_EQ(first.time, std::to_string(kNow));

    // Nothing a wallet signs or the packager adds is there, nor defaults.
    const nlohmann::json json = nlohmann::json::parse(first.txJson);
    // The JSON leaves out fields that hold their default value, so an absent key here means that
    // nothing was set.
    for (const char* key : {"hash", "verifySign", "version", "n"}) EXPECT_FALSE(json.contains(key)) << key;
    EXPECT_FALSE(json["utxo"].contains("multiSign"));
    EXPECT_FALSE(json["utxo"]["vin"][0].contains("vinSign"));
    EXPECT_FALSE(json["utxo"]["vin"][0].contains("sequence"));

    const CTransaction tx = Parse(first.txJson);
    EXPECT_EQ(tx.identity(), peer);
    EXPECT_EQ(tx.txtype(), 1u);
    EXPECT_EQ(tx.time(), kNow);
    EXPECT_EQ(first.gas, std::to_string(GasOf(tx)));
    // Receiver, change and gas, in that order. Both outputs of the sender are used, so the three
    // amounts add up to 700000 + 300000 = 1000000.
    EXPECT_EQ(Outputs(tx), (Outs{{b, 5000},
                                 {a.GetBase58(), 1000000 - 5000 - GasOf(tx)},
                                 {global::ca::kVirtualBurnGasAddr, GasOf(tx)}}));

    // Nothing was registered: the same request builds the same inputs again.
    tx_ack second;
    ASSERT_EQ(TxHelper::ReplaceCreateTxTransaction({a.GetBase58()}, {{b, 5000}}, second), "0");
    // Had the first call marked its outputs as in use, the second could not have picked them
    // again.
    EXPECT_EQ(Parse(second.txJson).utxo().vin(0).SerializeAsString(), tx.utxo().vin(0).SerializeAsString());

    SubmitSigned(first, {&a});
    const TxMsgReq& msg = sent_.back().msg;
    EXPECT_EQ(msg.version(), global::kVersion);
    EXPECT_EQ(msg.txmsginfo().type(), 0u);
    EXPECT_EQ(msg.txmsginfo().height(), 0u);
    // On an idle chain the receiving node gets no proof at all, not an empty one.
    EXPECT_FALSE(msg.has_vrfinfo());
    CTransaction carried;
    // The transaction travels as serialized bytes inside the message, so it is parsed again to
    // check that the filled-in hash went along.
    ASSERT_TRUE(carried.ParseFromString(msg.txmsginfo().tx()));
    EXPECT_EQ(carried.hash(), ca_algorithm::CalcTransactionHash(carried));
}

TEST_F(WalletTest, TransferRefusals)
{
    // One key is funded, one is funded just short of the need, and one gets nothing.
    const Account a, poor, none;
    const std::string b = Account().GetBase58();
    tx_ack ack;
    // Asked before the first block is stored, so reading the top height fails ahead of the address
    // and amount checks.
    EXPECT_EQ(TxHelper::ReplaceCreateTxTransaction({a.GetBase58()}, {{b, 1}}, ack), "-1 db get top failed!!");

    IdleChain();
    Peer();
    Fund(a.GetBase58(), Out("a"), 1000000);
    struct Case {
        std::vector<std::string> from;
        std::map<std::string, int64_t> to;
        std::string answer;
    };
    // The rows run against the same funded store and none of them builds a transaction, so the
    // order of the rows does not matter. Paying back to a sending address is refused with its own
    // wallet code, -72015; the others answer in words.
    const std::vector<Case> cases = {
        {{a.GetBase58()}, {{b, 1}, {a.GetBase58(), 1}}, "-72015"},
        {{a.GetBase58()}, {}, "-3 to addr is empty"},
        {{a.GetBase58()}, {{"bad", 1}}, "-4 To address is not base58 address!"},
        {{a.GetBase58()}, {{b, 0}}, "-6 Value is zero!"},
        {{a.GetBase58()}, {{b, ca_algorithm::kMaxAmount + 1}}, "-6 Value is above the largest amount!"},
        // Each is legal, their sum is not.
        {{a.GetBase58()}, {{b, ca_algorithm::kMaxAmount}, {Account().GetBase58(), 1}}, "-6 Value is above the largest amount!"},
        {{none.GetBase58()}, {{b, 1}}, "-2 Check parameters failed! The error code is -104"},
        {{a.GetBase58(), a.GetBase58()}, {{b, 1}}, "-2 Check parameters failed! The error code is -102"},
    };
    for (const Case& c : cases)
    {
        tx_ack untouched;
        // A value set beforehand shows whether a refusal clears or overwrites the caller's answer.
        untouched.type = "kept";
        EXPECT_EQ(TxHelper::ReplaceCreateTxTransaction(c.from, c.to, untouched), c.answer);
        // The expected text comes from a new answer with the same one field set, so a change to
        // any field printed by paseToString shows up.
        EXPECT_EQ(untouched.paseToString(), [] {
            tx_ack fresh;
            fresh.type = "kept";
            return fresh.paseToString();
        }()) << c.answer;
    }

    // One unit short of amount + gas: the gas and time are answered.
    const uint64_t gas = 100 * (34 * 1 + 64 * 1 + 34 * (1 + 2) + 2);
    Fund(poor.GetBase58(), Out("poor"), 5 + gas - 1);
    tx_ack shortAck;
    EXPECT_EQ(TxHelper::ReplaceCreateTxTransaction({poor.GetBase58()}, {{b, 5}}, shortAck), "-72013");
    EXPECT_EQ(shortAck.gas, std::to_string(gas));
    EXPECT_EQ(shortAck.time, std::to_string(kNow));
    // The gas lets a wallet tell its user how much is missing, but there is nothing to sign and no
    // success code is set.
    EXPECT_TRUE(shortAck.txJson.empty());
    EXPECT_TRUE(shortAck.ErrorCode.empty());
}

TEST_F(WalletTest, BusyChainAsksTheVrfOnceAndSendsItsRecordAlong)
{
    BusyChain();
    const Account a;
    const std::string b = Account().GetBase58(), packager = Account().GetBase58();
    Fund(a.GetBase58(), Out("a"), 200000000000);
    std::string stake;
    {
        DBReadWriter db;
        // A stake for the same account, so unstaking can be tried against the same failing
        // packager.
        stake = Stake(db, a.GetBase58(), kStake, kNow - kDay);
        Commit(db);
    }

    ScriptedPackager self{-6};
    self.Install();
    tx_ack ack;
    EXPECT_EQ(TxHelper::ReplaceCreateTxTransaction({a.GetBase58()}, {{b, 1}}, ack),
              "-15 GetBlockPackager error ,error code is -6");
    // One recorded input means the builder gave up after the first failure and did not ask again.
    EXPECT_EQ(self.inputs->size(), 1u);
    // The gas is worked out before the packager is chosen, so it is answered even when that choice
    // fails.
    EXPECT_FALSE(ack.gas.empty());
    EXPECT_EQ(TxHelper::ReplaceCreatUnstakeTransaction(a.GetBase58(), stake, ack),
              "-13 GetBlockPackager error , error code is -6");
    // A second failure code shows that the number in the text is passed on and not fixed.
    ScriptedPackager{-3}.Install();
    EXPECT_EQ(TxHelper::ReplaceCreateTxTransaction({a.GetBase58()}, {{b, 1}}, ack),
              "-15 GetBlockPackager error ,error code is -3");

    ScriptedPackager chosen{0, packager};
    chosen.Install();
    ASSERT_EQ(TxHelper::ReplaceCreateTxTransaction({a.GetBase58()}, {{b, 1}}, ack), "0");
    // Type 1 tells the wallet, and later sendMessage, that the packager came from the VRF and that
    // the proof must go along.
    EXPECT_EQ(ack.txType, "1");
    const CTransaction tx = Parse(ack.txJson);
    EXPECT_EQ(tx.identity(), packager);
    // The VRF input is the hash of the spent output followed by the transaction time in decimal,
    // so the time in the answer has to be the one the draw was made with.
    EXPECT_EQ(chosen.inputs->back(), Out("a") + std::to_string(tx.time()));
    Vrf vrf;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(ack.vrfJson, &vrf).ok());
    EXPECT_EQ(vrf.vrfsign().pub(), "proof key");

    SubmitSigned(ack, {&a});
    EXPECT_EQ(sent_.back().node, packager);
    ASSERT_TRUE(sent_.back().msg.has_vrfinfo());
    // Compared as bytes, so the proof that is sent is the one the wallet handed back, with no
    // field lost on the way through JSON.
    EXPECT_EQ(sent_.back().msg.vrfinfo().SerializeAsString(), vrf.SerializeAsString());
}

TEST_F(WalletTest, EachKindAnswersItsOwnPackagerFailure)
{
    BusyChain();
    // Installed once for the whole test, so what differs between the answers below comes from the
    // builders and not from the hook.
    ScriptedPackager{-6}.Install();
    const std::string a = LocalAccount(), node = Account().GetBase58();
    const Account multiKey;
    Fund(a, Out("a"), 200000000000);
    std::string investment;
    {
        DBReadWriter db;
        Stake(db, node, kStake, kNow - 3 * kDay);
        // This makes `a` an investor of the node, which the disinvest calls need and which bars
        // `a` from investing there again.
        investment = Invest(db, a, node, 3500000000, kNow - 2 * kDay);
        Commit(db);
    }
    // Investing needs an address that is not yet an investor; with `a` the call would stop at the
    // qualification check and never reach the packager.
    const Account fresh;
    Fund(fresh.GetBase58(), Out("fresh"), 200000000000);

    tx_ack ack;
    EXPECT_EQ(TxHelper::ReplaceCreateStakeTransaction(a, kStake, 0, ack),
              "-15 GetBlockPackager error , error code is -6");
    EXPECT_EQ(TxHelper::ReplaceCreateInvestTransaction(fresh.GetBase58(), node, 3500000000, 0, ack),
              "-15 GetBlockPackager error , error code is -6");
    EXPECT_EQ(TxHelper::ReplaceCreateDisinvestTransaction(a, node, investment, ack),
              "-14 GetBlockPackager error , error code is -6");
    EXPECT_EQ(TxHelper::ReplaceCreateDeclareTransaction(a, GetBase58Addr(multiKey.GetPubStr(), kBase58Ver_MultiSign),
                                                        1, multiKey.GetPubStr(), {a, node}, 2, ack),
              "-23 GetBlockPackager error , error code is -6");

    // The console's investment kinds pass the choice's code on, unretried.
    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    // A second new investor, this time with its key in the node, for the console builder.
    const std::string b = LocalAccount();
    Fund(b, Out("b"), 200000000000);
    EXPECT_EQ(TxHelper::CreateInvestTransaction(b, node, 3500000000, 1, TxHelper::kInvestType_Normal, tx, type, vrf),
              -6);
    EXPECT_EQ(TxHelper::CreateDisinvestTransaction(a, node, investment, 1, tx, type, vrf), -6);
}

TEST_F(WalletTest, StakeAndUnstakeForms)
{
    IdleChain();
    Peer();
    // Separate accounts, because an address that already has a stake is refused a second one.
    const Account a, staked;
    const std::string multi = Account(kBase58Ver_MultiSign).GetBase58();
    Fund(a.GetBase58(), Out("a"), 200000000000);
    Fund(staked.GetBase58(), Out("s"), 200000000000);
    // Funded as well, so the refusal of a multi-signature sender cannot be put down to missing
    // money.
    Fund(multi, Out("m"), 200000000000);
    std::string stake;
    {
        DBReadWriter db;
        stake = Stake(db, staked.GetBase58(), kStake, kNow - kDay);
        Commit(db);
    }

    tx_ack ack;
    testing::internal::CaptureStdout();
    const std::string tooSmall = TxHelper::ReplaceCreateStakeTransaction(a.GetBase58(), kStake - 1, 0, ack);
    // A wallet's amount is a client's input: it never reaches the terminal.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find(std::to_string(kStake - 1)), std::string::npos);
    // The answer begins with the source file and a line number. The pattern accepts any digits
    // there, so moving code in that file does not break the test.
    EXPECT_TRUE(std::regex_match(tooSmall, std::regex(
                                               R"(tx_helper\.cpp:[0-9]+-5 The pledge amount must be greater than 100000000000)")))
        << tooSmall;
    EXPECT_EQ(TxHelper::ReplaceCreateStakeTransaction(multi, kStake, 0, ack), "-3 From address invlaid!");
    EXPECT_EQ(TxHelper::ReplaceCreateStakeTransaction(a.GetBase58(), 0, 0, ack), "-4 Stake amount is zero !");
    EXPECT_EQ(TxHelper::ReplaceCreateStakeTransaction(a.GetBase58(), ca_algorithm::kMaxAmount + 1, 0, ack),
              "-4 Stake amount is above the largest amount!");
    EXPECT_EQ(TxHelper::ReplaceCreateStakeTransaction(a.GetBase58(), kStake, 1, ack), "-6 Unknown stake type!");
    EXPECT_EQ(TxHelper::ReplaceCreateStakeTransaction(staked.GetBase58(), kStake, 0, ack),
              "-7 There has been a pledge transaction before !");

    tx_ack stakeAck;
    ASSERT_EQ(TxHelper::ReplaceCreateStakeTransaction(a.GetBase58(), kStake, 0, stakeAck), "0");
    const CTransaction stakeTx = Parse(stakeAck.txJson);
    EXPECT_EQ(stakeTx.txtype(), 2u);
    // Compared as exact text, key order and spacing included.
    EXPECT_EQ(stakeTx.data(), R"({"TxInfo":{"StakeAmount":100000000000,"StakeType":"Net"}})");
    SubmitSigned(stakeAck, {&a});

    EXPECT_EQ(TxHelper::ReplaceCreatUnstakeTransaction(multi, stake, ack), "-3 FromAddr is not normal base58 addr.");
    // A hash that names no stake fails in the qualification rule, whose own code, -202, is
    // appended to the text.
    EXPECT_EQ(TxHelper::ReplaceCreatUnstakeTransaction(a.GetBase58(), Out("no stake"), ack),
              "-4 FromAddr is not qualified to unstake! The error code is -202");
    tx_ack unstakeAck;
    ASSERT_EQ(TxHelper::ReplaceCreatUnstakeTransaction(staked.GetBase58(), stake, unstakeAck), "0");
    const CTransaction unstakeTx = Parse(unstakeAck.txJson);
    // The stake and the output that pays the gas are separate inputs of the same address, hence
    // two equal entries.
    EXPECT_EQ(Owners(unstakeTx), (std::vector<std::string>{staked.GetBase58(), staked.GetBase58()}));
    EXPECT_EQ(unstakeTx.utxo().vin(0).prevout(0).hash(), stake);
    // The stake is spent through output 1 of its transaction and comes ahead of the gas input.
    EXPECT_EQ(unstakeTx.utxo().vin(0).prevout(0).n(), 1u);
    EXPECT_EQ(unstakeTx.txtype(), 3u);
    SubmitSigned(unstakeAck, {&staked});
}

// ---- Investments ----

class InvestTest : public WalletTest {
protected:
    void SetUp() override
    {
        WalletTest::SetUp();
        IdleChain();
        // Staked but without investments: a valid target that does not count as an eligible
        // packager, so tests decide for themselves whether one exists.
        node = Peer(0);
    }
    std::string node;
};

TEST_F(InvestTest, ConsoleInvestsFromTheMinimumOnAndNamesThisNode)
{
    const std::string a = LocalAccount();
    // Enough for one investment of the minimum: 5000000000 - 3500000000 leaves 1500000000 for gas
    // and change.
    Fund(a, Out("a"), 5000000000);
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_unknow;
    Vrf vrf;
    const auto normal = TxHelper::kInvestType_Normal;
    // One unit below the minimum is refused; the next line accepts the minimum itself.
    EXPECT_EQ(TxHelper::CreateInvestTransaction(a, node, 3499999999, 1, normal, tx, type, vrf), -3);
    ASSERT_EQ(TxHelper::CreateInvestTransaction(a, node, 3500000000, 1, normal, tx, type, vrf), 0);
    EXPECT_EQ(tx.data(),
              R"({"TxInfo":{"BonusAddr":")" + node + R"(","InvestAmount":3500000000,"InvestType":"Normal"}})");
    EXPECT_EQ(tx.txtype(), 4u);
    EXPECT_EQ(Owners(tx), (std::vector<std::string>{a}));
    EXPECT_EQ(Outputs(tx), (Outs{{global::ca::kVirtualInvestAddr, 3500000000},
                                 {a, 1500000000 - GasOf(tx)},
                                 {global::ca::kVirtualBurnGasAddr, GasOf(tx)}}));
    EXPECT_EQ(type, TxHelper::vrfAgentType_defalut);
    // With an idle chain the console builder names this node's own account as packager, where the
    // wallet builder looks for an eligible peer.
    EXPECT_EQ(tx.identity(), Self());
    // The console builder signs with the node's key, so its result passes the memory check without
    // a signing step in the test.
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
}

TEST_F(InvestTest, RefusalsInCheckOrder)
{
    const std::string a = LocalAccount(), invested = LocalAccount();
    const std::string multi = Account(kBase58Ver_MultiSign).GetBase58();
    const std::string unstaked = Account().GetBase58();
    // The tag is the address itself, which gives the three accounts different output hashes.
    for (const std::string& who : {a, invested, multi}) Fund(who, Out(who), 5000000000);
    {
        DBReadWriter db;
        Invest(db, invested, node, 3500000000, kNow - 2 * kDay);
        Commit(db);
    }
    // The same request goes through both builders: `code` is what the console one returns,
    // `answer` what the wallet one says.
    struct Case {
        std::string from, to;
        uint64_t amount;
        int type;
        int code;
        std::string answer;
    };
    // The rows follow the order of the checks: sender, receiver, amount, qualification, kind,
    // funds. The row with `invested` and kind 1 breaks two rules, and -201 shows which one is
    // reached first. The last row asks for 6000000000 from an account holding 5000000000.
    const std::vector<Case> cases = {
        {multi, node, 3500000000, 0, -1, "-3 FromAddr is not normal base58 addr."},
        {a, multi, 3500000000, 0, -2, "-4 To address is not base58 address!"},
        {a, node, 3499999999, 0, -3, "-72014"},
        {a, node, ca_algorithm::kMaxAmount + 1, 0, -3, "-72014"},
        {a, unstaked, 3500000000, 0, -203, "-72016"},
        // The qualification comes before the kind.
        {invested, node, 3500000000, 1, -201, "-72016"},
        {a, node, 3500000000, 1, -4, "-7 Unknown invest type!"},
        {a, node, 6000000000, 0, -9, "-72013"},
    };
    for (const Case& c : cases)
    {
        CTransaction tx;
        TxHelper::vrfAgentType type;
        Vrf vrf;
        EXPECT_EQ(TxHelper::CreateInvestTransaction(c.from, c.to, c.amount, 1,
                                                    static_cast<TxHelper::emInvestType>(c.type), tx, type, vrf),
                  c.code)
            << c.answer;
        tx_ack ack;
        EXPECT_EQ(TxHelper::ReplaceCreateInvestTransaction(c.from, c.to, c.amount, c.type, ack), c.answer);
    }

    // The node's total would pass 6,500,000,000,000.
    {
        DBReadWriter db;
        // This is 6496500000001. Together with the new 3500000000 it makes 6500000000001, one
        // above the limit, even before the 3500000000 that `invested` already put into this node.
        Invest(db, "big investor", node, 6500000000000 - 3500000000 + 1, kNow - 2 * kDay);
        Commit(db);
    }
    tx_ack ack;
    EXPECT_EQ(TxHelper::ReplaceCreateInvestTransaction(a, node, 3500000000, 0, ack), "-72017");
    // The wallet gets a bare number, while the rule's own code, -209, goes to the log. Reaching
    // the limit has an answer different from the -72016 of the other qualification failures.
    EXPECT_NE(LogText().find("-6 FromAddr is not qualified to invest! The error code is -209"), std::string::npos);
}

TEST_F(InvestTest, WalletInvestNamesAnEligiblePeerOrNoOne)
{
    const Account a;
    Fund(a.GetBase58(), Out("a"), 5000000000);
    tx_ack alone;
    ASSERT_EQ(TxHelper::ReplaceCreateInvestTransaction(a.GetBase58(), node, 3500000000, 0, alone), "0");
    // Having no eligible peer is not an error here: the answer is still "0" and the identity stays
    // empty.
    EXPECT_EQ(Parse(alone.txJson).identity(), "");

    // Uses the default qualifying investment, which makes this peer the one possible choice.
    const std::string peer = Peer();
    tx_ack ack;
    ASSERT_EQ(TxHelper::ReplaceCreateInvestTransaction(a.GetBase58(), node, 3500000000, 0, ack), "0");
    EXPECT_EQ(Parse(ack.txJson).identity(), peer);
    EXPECT_EQ(Parse(ack.txJson).txtype(), 4u);
    SubmitSigned(ack, {&a});

    tx_ack poor;
    // The amount is legal, but it leaves 1 unit of the 5000000000 for gas. The account still holds
    // the full sum, since the submission above was recorded and not applied to the store.
    EXPECT_EQ(TxHelper::ReplaceCreateInvestTransaction(a.GetBase58(), node, 4999999999, 0, poor), "-72013");
    EXPECT_FALSE(poor.gas.empty());
    EXPECT_EQ(poor.time, std::to_string(kNow));
}

TEST_F(InvestTest, DisinvestReturnsTheInvestmentBesidesTheChange)
{
    const std::string a = LocalAccount();
    const Account wallet;
    std::string investment, walletInvestment;
    {
        DBReadWriter db;
        investment = Invest(db, a, node, 3500000000, kNow - 2 * kDay);
        walletInvestment = Invest(db, wallet.GetBase58(), node, 4000000000, kNow - 2 * kDay);
        Commit(db);
    }
    // Pays the gas; the investment being withdrawn is not used for that.
    Fund(a, Out("a"), 90000);

    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    ASSERT_EQ(TxHelper::CreateDisinvestTransaction(a, node, investment, 1, tx, type, vrf), 0);
    EXPECT_EQ(Owners(tx), (std::vector<std::string>{a, a}));
    // Two inputs but one distinct owner, hence one signature over the UTXO part.
    EXPECT_EQ(tx.utxo().multisign_size(), 1);
    ASSERT_EQ(tx.utxo().vin_size(), 2);
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).hash(), investment);
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).n(), 1u);
    // The sequence numbers the inputs from 0, so the gas input after the investment has 1.
    EXPECT_EQ(tx.utxo().vin(1).sequence(), 1u);
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"BonusAddr":")" + node + R"(","DisinvestUtxo":")" + investment + R"("}})");
    EXPECT_EQ(tx.txtype(), 5u);
    // The investment comes back whole as an output of its own; the gas is taken from the 90000
    // alone.
    EXPECT_EQ(Outputs(tx),
              (Outs{{a, 3500000000}, {a, 90000 - GasOf(tx)}, {global::ca::kVirtualBurnGasAddr, GasOf(tx)}}));
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);

    // The wallet's investor holds no outputs of its own to pay the gas.
    EXPECT_EQ(TxHelper::CreateDisinvestTransaction(wallet.GetBase58(), node, walletInvestment, 1, tx, type, vrf),
              -104);
    tx_ack ack;
    EXPECT_EQ(TxHelper::ReplaceCreateDisinvestTransaction(wallet.GetBase58(), node, walletInvestment, ack),
              "-2 Check parameters failed! The error code is -104");
    Fund(wallet.GetBase58(), Out("w"), 90000);
    // Once funded, the request gets as far as the investment itself, which belongs to `a`. The
    // next line tries the reverse through the console builder.
    EXPECT_EQ(TxHelper::ReplaceCreateDisinvestTransaction(wallet.GetBase58(), node, investment, ack), "-72015");
    EXPECT_EQ(TxHelper::CreateDisinvestTransaction(a, node, walletInvestment, 1, tx, type, vrf), -3);

    // Gives the wallet's disinvest an eligible packager to name, as `node` is not in its place by
    // itself.
    Peer();
    ASSERT_EQ(TxHelper::ReplaceCreateDisinvestTransaction(wallet.GetBase58(), node, walletInvestment, ack), "0");
    SubmitSigned(ack, {&wallet});
}

// ---- The daily bonus ----

// A staked node that signed normally yesterday; three investors of more
// than a day earn 7, 8 and 3 in address order (the node is one of them),
// and a large young investment qualifies the node without earning yet.
class BonusTest : public WalletTest {
protected:
    void SetUp() override
    {
        WalletTest::SetUp();
        // Two blocks, at heights 0 and 1, because the wallet's claim works one below the top and
        // needs a block there.
        IdleChain(1);
        Peer();
    }

    // Rewards are amount x 0.1936 / 365 at the lowest invested share of 2024.
    void Chain(const std::string& claimer, const std::vector<uint64_t>& amounts)
    {
        investors = {Account().GetBase58(), Account().GetBase58(), claimer};
        // Rewards come back in a map ordered by address. Sorting first ties amounts[i] to the i-th
        // reward, although the addresses are random and the claimer may land in any of the three
        // places.
        std::sort(investors.begin(), investors.end());
        DBReadWriter db;
        SignedNormallyYesterday(db, claimer, kNow);
        Stake(db, claimer, kStake, kNow - 3 * kDay);
        for (size_t i = 0; i < investors.size(); ++i) Invest(db, investors[i], claimer, amounts[i], kNow - 2 * kDay);
        // One hour old, too young to earn, but large enough for the node to count as sufficiently
        // invested.
        Invest(db, "young investor", claimer, kQualifyingInvest, kNow - kHour);
        BonusTotals(db, 1000, 10000, 0);
        Commit(db);
        // An output to pay the gas of the claim with.
        Fund(claimer, Out(claimer), 900000);
    }
    std::vector<std::string> investors;
};

TEST_F(BonusTest, ClaimPaysInvestorsLessTheNodesShare)
{
    const std::string node = LocalAccount();
    // By the rate above, 13200 gives 7.001, 15100 gives 8.009 and 5700 gives 3.023; the fractions
    // are dropped, which leaves 7, 8 and 3.
    Chain(node, {13200, 15100, 5700});
    uint64_t now = kNow;
    std::map<std::string, uint64_t> rewards;
    ASSERT_EQ(ca_algorithm::CalcBonusValue(now, node, rewards), 0);
    // Checked ahead of the builder, so a failure in the reward rule is not mistaken for one in the
    // way outputs are built.
    ASSERT_EQ(rewards, (std::map<std::string, uint64_t>{{investors[0], 7}, {investors[1], 8}, {investors[2], 3}}));

    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    testing::internal::CaptureStdout();
    ASSERT_EQ(TxHelper::CreateBonusTransaction(node, 2, tx, type, vrf), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The amount is the total before the node's share is taken: 7 + 8 + 3 = 18.
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"BonusAddrList":5,"BonusAmount":18}})");
    EXPECT_EQ(tx.txtype(), 99u);
    // The node's share: 1 of 7, 2 of 8, 1 of 3.
    EXPECT_EQ(Outputs(tx), (Outs{{investors[0], 6},
                                 {investors[1], 6},
                                 {investors[2], 2},
                                 {node, 900000 - GasOf(tx) + 4},
                                 {global::ca::kVirtualBurnGasAddr, GasOf(tx)}}));
    // The console shows the rewards before the share is taken, and the node's share on a line of
    // its own, so these numbers differ from the outputs.
    EXPECT_EQ(printed, "\033[33mClaim Addr : Claim Amount\033[0m\n" + investors[0] + ":7\n" + investors[1] +
                           ":8\n" + investors[2] + ":3\n" + node + ":4\n");
    EXPECT_EQ(tx.identity(), Self());
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
}

TEST_F(BonusTest, WalletClaimAnswersTheHeightBelowTheTop)
{
    const Account node;
    Chain(node.GetBase58(), {13200, 15100, 5700});
    tx_ack ack;
    testing::internal::CaptureStdout();
    ASSERT_EQ(TxHelper::ReplaceCreateBonusTransaction(node.GetBase58(), ack), "0");
    // Unlike the console's claim, a wallet's prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The chain's top is 1, and the claim answers 0.
    EXPECT_EQ(ack.height, "0");
    // Three investors, the node's change with its share, and the gas.
    EXPECT_EQ(Parse(ack.txJson).utxo().vout_size(), 5);
    SubmitSigned(ack, {&node});
}

TEST_F(BonusTest, RefusedClaims)
{
    const std::string node = LocalAccount();
    const Account walletNode;
    // An investment of 100 earns 100 x 0.1936 / 365 = 0.05, which drops to 0 for each investor, so
    // there is nothing to claim although the node itself qualifies.
    Chain(node, {100, 100, 100});
    CTransaction tx;
    TxHelper::vrfAgentType type;
    Vrf vrf;
    const std::regex positioned(R"(tx_helper\.cpp:[0-9]+(.*))");
    std::smatch match;
    // Takes off the leading file name and line number so that the reason alone is compared. The
    // group is copied into a string before returning, because match points into the answer. An
    // answer without the prefix is labelled and so fails the comparison.
    const auto reason = [&](const std::string& answer) {
        return std::regex_match(answer, match, positioned) ? match[1].str() : "unpositioned: " + answer;
    };

    testing::internal::CaptureStdout();
    EXPECT_EQ(TxHelper::CreateBonusTransaction(node, 2, tx, type, vrf), -8);
    tx_ack ack;
    EXPECT_EQ(reason(TxHelper::ReplaceCreateBonusTransaction(node, ack)), "The claim amount is 0");
    testing::internal::GetCapturedStdout();
    EXPECT_NE(LogText().find("The claim amount is 0"), std::string::npos);

    // Before 01:00 UTC no claim may be made.
    SetNow(chainstate::kDay2024 + kHour - kSecond);
    // The clock stands at 00:59:59. The time is checked before the claim amount, which would still
    // be 0.
    EXPECT_EQ(TxHelper::CreateBonusTransaction(node, 2, tx, type, vrf), -201);
    EXPECT_EQ(reason(TxHelper::ReplaceCreateBonusTransaction(node, ack)), "Not allowed to Bonus!-1");
    // Back to noon, as the checks below must get past the time limit.
    SetNow(kNow);

    // Blocks one second old at the top and below it (the wallet's claim
    // looks there): the chain is busy, and the VRF picks this node.
    StoreBlock(0, kNow - kSecond, "busy");
    StoreBlock(1, kNow - kSecond, "busy");
    ScriptedPackager{-6}.Install();
    {
        DBReadWriter db;
        // This investor earns 20000 x 0.1936 / 365 = 10.6, so 10. The total is no longer 0, and
        // the claim now gets as far as choosing a packager.
        Invest(db, Account().GetBase58(), node, 20000, kNow - 2 * kDay);
        Commit(db);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(TxHelper::CreateBonusTransaction(node, 2, tx, type, vrf), -6);
    EXPECT_EQ(reason(TxHelper::ReplaceCreateBonusTransaction(node, ack)), "GetBlockPackager fail-6");
    testing::internal::GetCapturedStdout();

    // Funded but not qualified as a node, so the inputs are accepted and the bonus rule is what
    // refuses.
    Fund(walletNode.GetBase58(), Out("w"), 900000);
    EXPECT_EQ(reason(TxHelper::ReplaceCreateBonusTransaction(walletNode.GetBase58(), ack)),
              "Not allowed to Bonus!-7");
    // Neither funded nor qualified: the answer shows that the parameters are checked before the
    // right to a bonus.
    EXPECT_EQ(reason(TxHelper::ReplaceCreateBonusTransaction(Account().GetBase58(), ack)),
              "Check parameters failed-4");
}

// ---- Multi-signature declaration ----

TEST_F(WalletTest, DeclarationChecksItsSignersAndKey)
{
    IdleChain();
    Peer();
    const Account funder, multiKey, otherKey;
    // The declared address is derived from the public key that is sent along; the builder checks
    // that the two belong together.
    const std::string multi = GetBase58Addr(multiKey.GetPubStr(), kBase58Ver_MultiSign);
    const std::string s1 = Account().GetBase58(), s2 = Account().GetBase58();
    Fund(funder.GetBase58(), Out("f"), 5000000000);
    const std::string from = funder.GetBase58(), pub = multiKey.GetPubStr();
    // One more than the 100 signers allowed.
    const std::vector<std::string> many(101, s1);
    struct Case {
        std::string from, to, pub;
        std::vector<std::string> signers;
        uint64_t threshold;
        std::string answer;
    };
    // Apart from the last two, each row changes one thing in an otherwise acceptable request, so
    // its answer can be traced to a single check.
    const std::vector<Case> cases = {
        {from, multi, pub, {s1, s2}, 3, "-11 signThreshold > signAddrList.size()"},
        {from, multi, pub, many, 2, "-10 signAddrList.size() < 2 || signAddrList.size() > 100"},
        {from, multi, pub, {s1}, 1, "-10 signAddrList.size() < 2 || signAddrList.size() > 100"},
        {from, GetBase58Addr(otherKey.GetPubStr(), kBase58Ver_MultiSign), pub, {s1, s2}, 2,
         "-9 toAddr CheckBase58Addr error"},
        {"", multi, pub, {s1, s2}, 2, "-2 Check parameters failed! The error code is -103"},
        {from, "", pub, {s1, s2}, 2, "-5 toAddr is empty"},
        {from, s1, pub, {s1, s2}, 2, "-6 toAddr CheckBase58Addr error"},
        {from, multi, "", {s1, s2}, 2, "-8 multiSignPub is empty"},
        {from, multi, pub, {s1, multi}, 2, "-12 signAddrList CheckBase58Addr error"},
        {from, multi, pub, {s1, s2}, 0, "0"},
        {from, multi, pub, {s1, s1}, 2, "0"},
    };
    for (const Case& c : cases)
    {
        tx_ack ack;
        EXPECT_EQ(TxHelper::ReplaceCreateDeclareTransaction(c.from, c.to, 100000000, c.pub, c.signers, c.threshold,
                                                            ack),
                  c.answer);
        if (c.answer == "0")
        {
            const nlohmann::json info = nlohmann::json::parse(Parse(ack.txJson).data())["TxInfo"];
            // The list is stored as given: same order, and repeated entries are kept.
            EXPECT_EQ(info["SignAddrList"].get<std::vector<std::string>>(), c.signers);
        }
    }

    tx_ack ack;
    // The signers are passed in reverse, so the exact text below also shows that they are not
    // sorted.
    ASSERT_EQ(TxHelper::ReplaceCreateDeclareTransaction(from, multi, 100000000, pub, {s2, s1}, 2, ack), "0");
    const CTransaction tx = Parse(ack.txJson);
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(pub) + R"(","SignAddrList":[")" + s2 +
                             R"(",")" + s1 + R"("],"SignThreshold":2}})");
    EXPECT_EQ(tx.txtype(), 6u);
    // The declared address receives the 100000000, and the funder keeps 4900000000 less the gas.
    EXPECT_EQ(Outputs(tx), (Outs{{multi, 100000000},
                                 {from, 5000000000 - 100000000 - GasOf(tx)},
                                 {global::ca::kVirtualBurnGasAddr, GasOf(tx)}}));
    // The declared key signs it too; without it nothing is sent.
    CTransaction funderOnly = WalletSign(ack.txJson, {&funder});
    EXPECT_EQ(TxHelper::sendMessage(funderOnly, std::stoi(ack.height), Vrf(), TxHelper::vrfAgentType_defalut), -78);
    EXPECT_TRUE(sent_.empty());
    // The funder is the owner of the input; the declared key owns none and takes part just in the
    // signature over the whole transaction.
    SubmitSigned(ack, {&funder, &multiKey});

    {
        DBReadWriter db;
        // Marks the address as already declared, after which the same request is refused.
        ASSERT_EQ(db.SetMutliSignAddresses(multi), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(TxHelper::ReplaceCreateDeclareTransaction(from, multi, 100000000, pub, {s1, s2}, 2, ack),
              "-14 not find toAddr");
}

// ---- Eligible packagers and submission ----

TEST_F(WalletTest, EligiblePeersAreStakedAndInvestedEnough)
{
    // An empty peer table gives an empty string, not an error.
    EXPECT_EQ(TxHelper::GetEligibleNodes(), "");
    // One unit short of the qualifying investment. This peer stays in the table for the later
    // checks.
    Peer(kQualifyingInvest - 1);
    EXPECT_EQ(TxHelper::GetEligibleNodes(), "");
    MagicSingleton<PeerNode>::GetInstance()->add(Node(Account().GetBase58()));  // neither
    const std::string eligible = Peer(kQualifyingInvest);
    // Asked repeatedly, because with three peers in the table a single call could return the right
    // one by chance.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(TxHelper::GetEligibleNodes(), eligible);
}

TEST_F(WalletTest, OnlyAWellSignedTransactionIsSent)
{
    IdleChain();
    Peer();
    const Account a;
    Fund(a.GetBase58(), Out("a"), 1000000);
    tx_ack ack;
    ASSERT_EQ(TxHelper::ReplaceCreateTxTransaction({a.GetBase58()}, {{Account().GetBase58(), 1}}, ack), "0");
    const Vrf none;

    CTransaction forged = WalletSign(ack.txJson, {&a});
    // Replaces the owner's signature over the UTXO part with text that no key produced.
    forged.mutable_utxo()->mutable_multisign(0)->set_sign(std::string(64, 'x'));
    // The whole transaction is signed again after the change, so that signature is valid and -67
    // can come just from the broken UTXO one.
    zavtest::SignWhole(forged, a);
    EXPECT_EQ(TxHelper::sendMessage(forged, 0, none, TxHelper::vrfAgentType_defalut), -67);
    // Whatever the route fills after the wallet signed (the hash) is outside
    // what it signed; anything it changes in what the wallet signed is
    // refused before it leaves.
    CTransaction repackaged = WalletSign(ack.txJson, {&a});
    repackaged.set_identity(Account().GetBase58());
    EXPECT_EQ(TxHelper::sendMessage(repackaged, 0, none, TxHelper::vrfAgentType_defalut), -77);
    EXPECT_TRUE(sent_.empty());

    // Kept as a template: sendMessage writes the hash into its argument, so each attempt below
    // starts from a copy.
    const CTransaction good = WalletSign(ack.txJson, {&a});
    CTransaction refused = good;
    accept_ = false;
    EXPECT_EQ(TxHelper::sendMessage(refused, 0, none, TxHelper::vrfAgentType_defalut), -12000);
    // The hash is filled in before the sender is called, so it is there even though the sender
    // refused.
    EXPECT_EQ(refused.hash(), ca_algorithm::CalcTransactionHash(refused));
    // The hash is taken over the transaction as received, so one that comes
    // back with a hash already set no longer matches it.
    EXPECT_EQ(TxHelper::sendMessage(refused, 0, none, TxHelper::vrfAgentType_defalut), -5);
    // With no sender set the result is the same -12000 as for a refusal. A new copy of `good` is
    // needed, since `refused` would stop at -5.
    SetDropshippingSender({});
    CTransaction unsent = good;
    EXPECT_EQ(TxHelper::sendMessage(unsent, 0, none, TxHelper::vrfAgentType_defalut), -12000);
}

}  // namespace
