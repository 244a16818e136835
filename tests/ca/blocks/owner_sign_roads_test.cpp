// What an owner signed is what every road takes: a transaction of each
// kind, signed by its owner, then rewritten in one field its owner meant
// (a member of its "TxInfo", its time, its packager, its kind, or for a
// transfer its recipient) by whoever handled it on its way, who then gives
// it the hash of what it now holds. Every road into the node refuses the
// rewritten one with the code of the owners' signatures (-77, offset as the
// road offsets the stateless check's codes), and lets the one as signed
// pass that check: "/send_message", a peer's TxMsgReq (admission, which is
// also the pending pool's only way in and the road of a parked one), a
// peer's MultiSignTxReq, and a block's checks (a proposal's, a block's
// from the network and the save step's).
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/flow/tx_flow.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/tx_shape.h"
#include "ca/txbuild/packager.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "tests/attack/forgery.h"
#include "tests/ca/blocks/admission_fixture.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/harness/owner_signs.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"
#include "utils/text/base64.h"

namespace admissionfix {
namespace {

using blockfix::Key;

constexpr int64_t kCoin = 100000000;

// Keys: 1 this node (the packager), 21 the owner, 22 a recipient, 23 the
// node invested in, 24 the declared key, 25 .. 26 its co-signers, 27 a
// contract, 30 .. 33 what a rewriter puts in their place.
const Account& Owner() { return Key(21); }
const Account& Declared() { return Key(24); }

std::string Prev(int i) { return getsha256hash("spent " + std::to_string(i)); }

// A transaction of the owner as its wallet builds it for this node to
// package: inputs spending `vins` (an input named by a contract spends
// unsigned), the outputs and the burnt gas, change to the owner taking what
// `in` leaves; then every signature its owner (and a declaration's
// declared key) makes, the whole transaction's last, and its hash.
CTransaction Signed(uint32_t type, const std::string& data, const std::vector<std::pair<std::string, uint32_t>>& vins,
                    std::vector<std::pair<std::string, int64_t>> outs, int64_t in, const std::string& contract = "")
{
    CTransaction tx;
    tx.set_time(kNow);
    tx.set_identity(Self().GetBase58());
    tx.set_type(global::ca::kTransactionType);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(type);
    tx.set_data(data);
    CTxUtxo* u = tx.mutable_utxo();
    u->add_owner(Owner().GetBase58());
    if (!contract.empty()) u->add_owner(contract);
    for (const auto& [hash, n] : vins)
    {
        CTxInput* vin = u->add_vin();
        vin->set_sequence(static_cast<uint32_t>(u->vin_size() - 1));
        CTxPrevOutput* prev = vin->add_prevout();
        prev->set_hash(hash);
        prev->set_n(n);
    }
    if (!contract.empty())
    {
        CTxInput* vin = u->add_vin();
        vin->set_sequence(static_cast<uint32_t>(u->vin_size() - 1));
        vin->add_prevout()->set_hash(Prev(9));
        vin->set_contractaddr(contract);
    }
    outs.emplace_back(Owner().GetBase58(), 0);
    outs.emplace_back(global::ca::kVirtualBurnGasAddr, 0);
    for (const auto& [addr, value] : outs)
    {
        CTxOutput* out = u->add_vout();
        out->set_addr(addr);
        out->set_value(value);
    }
    uint64_t gas = 0;
    EXPECT_EQ(CalculateGas(tx, gas), 0);
    int64_t rest = in - static_cast<int64_t>(gas);
    for (size_t i = 0; i + 2 < outs.size(); ++i) rest -= outs[i].second;
    u->mutable_vout(u->vout_size() - 2)->set_value(rest);
    u->mutable_vout(u->vout_size() - 1)->set_value(static_cast<int64_t>(gas));
    for (CTxInput& vin : *u->mutable_vin())
    {
        if (!vin.contractaddr().empty()) continue;
        vin.mutable_vinsign()->set_pub(Owner().GetPubStr());
        CTxInput bare = vin;
        bare.clear_vinsign();
        vin.mutable_vinsign()->set_sign(forgery::Sign(Owner(), getsha256hash(bare.SerializeAsString())));
    }
    const std::string utxoText = getsha256hash(u->SerializeAsString());
    CSign* multi = u->add_multisign();
    multi->set_pub(Owner().GetPubStr());
    multi->set_sign(forgery::Sign(Owner(), utxoText));
    zavtest::SignWhole(tx, {&Owner(), &Declared()});
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    return tx;
}

std::string Info(const nlohmann::json& info) { return ca_algorithm::TxInfoText(info); }

struct Kind {
    const char* name;
    CTransaction tx;
};

std::vector<Kind> EveryKind()
{
    const std::string owner = Owner().GetBase58(), node = Key(23).GetBase58();
    const int64_t funds = 5000 * kCoin, stake = 1000 * kCoin, invested = 100 * kCoin;
    return {
        {"transfer", Signed(global::ca::kTxTypeTx, "", {{Prev(0), 0}}, {{Key(22).GetBase58(), kCoin}}, funds)},
        {"stake", Signed(global::ca::kTxTypeStake, Info({{"StakeAmount", stake}, {"StakeType", "Net"}}),
                         {{Prev(0), 0}}, {{global::ca::kVirtualStakeAddr, stake}}, funds)},
        {"unstake", Signed(global::ca::kTxTypeUnstake, Info({{"UnstakeUtxo", Prev(1)}}), {{Prev(1), 1}, {Prev(0), 0}},
                           {{owner, stake}}, stake + funds)},
        {"investment",
         Signed(global::ca::kTxTypeInvest,
                Info({{"BonusAddr", node}, {"InvestAmount", invested}, {"InvestType", "Normal"}}), {{Prev(0), 0}},
                {{global::ca::kVirtualInvestAddr, invested}}, funds)},
        {"disinvest", Signed(global::ca::kTxTypeDisinvest, Info({{"BonusAddr", node}, {"DisinvestUtxo", Prev(2)}}),
                             {{Prev(2), 1}, {Prev(0), 0}}, {{owner, invested}}, invested + funds)},
        {"declaration",
         Signed(global::ca::kTxTypeDeclaration,
                Info({{"MultiSignPub", Base64Encode(Declared().GetPubStr())},
                      {"SignAddrList", {Key(25).GetBase58(), Key(26).GetBase58()}},
                      {"SignThreshold", 1}}),
                {{Prev(0), 0}}, {{GetBase58Addr(Declared().GetPubStr(), kBase58Ver_MultiSign), kCoin}}, funds)},
        {"bonus claim", Signed(global::ca::kTxTypeBonus, Info({{"BonusAddrList", 3}, {"BonusAmount", 40 * kCoin}}),
                               {{Prev(0), 0}}, {{Key(22).GetBase58(), 32 * kCoin}}, funds + 40 * kCoin)},
        {"deploy",
         Signed(global::ca::kTxTypeDeployContract,
                Info({{"Code", "6000"}, {"Info", nullptr}, {"Output", ""},
                      {"OwnerEvmAddr", evm_utils::generateEvmAddr(Owner().GetPubStr())}, {"Version", 0},
                      {"VmType", 0}}),
                {{Prev(0), 0}}, {{global::ca::kVirtualDeployContractAddr, 0}}, funds)},
        {"call",
         Signed(global::ca::kTxTypeCallContract,
                Info({{"DeployHash", Prev(3)}, {"DeployerAddr", owner}, {"Input", "371303c0"},
                      {"OwnerEvmAddr", evm_utils::generateEvmAddr(Owner().GetPubStr())}, {"Output", ""},
                      {"Version", 0}, {"VmType", 0}, {"contractTip", 0}, {"contractTransfer", 0}}),
                {{Prev(0), 0}}, {{global::ca::kVirtualDeployContractAddr, 5}, {Key(22).GetBase58(), 10}},
                funds + 10, Key(27).GetBase58())},
    };
}

// Another value of the same shape: an address another's, a hash another,
// a number one more, a list with its first entry the rewriter's.
nlohmann::json Another(const nlohmann::json& value)
{
    if (value.is_number()) return value.get<uint64_t>() + 1;
    if (value.is_array())
    {
        nlohmann::json list = value;
        list[0] = Key(30).GetBase58();
        return list;
    }
    if (!value.is_string()) return "x";
    const std::string text = value.get<std::string>();
    if (CheckBase58Addr(text, kBase58Ver_All)) return Key(31).GetBase58();
    if (text.size() == 64) return getsha256hash(text);
    return text + "0";
}

struct Rewrite {
    std::string field;
    std::function<void(CTransaction&)> apply;
};

// Every field the owner meant, rewritten one at a time.
std::vector<Rewrite> RewritesOf(const CTransaction& tx)
{
    std::vector<Rewrite> rewrites = {
        {"time", [](CTransaction& t) { t.set_time(t.time() + 1000000); }},
        {"identity", [](CTransaction& t) { t.set_identity(Key(32).GetBase58()); }},
        {"kind", [](CTransaction& t) {
             t.set_txtype(t.txtype() == global::ca::kTxTypeTx ? global::ca::kTxTypeStake : global::ca::kTxTypeTx);
         }},
    };
    if (tx.txtype() == global::ca::kTxTypeTx)
        rewrites.push_back({"recipient", [](CTransaction& t) {
                                t.mutable_utxo()->mutable_vout(0)->set_addr(Key(33).GetBase58());
                            }});
    const nlohmann::json info = nlohmann::json::parse(tx.data().empty() ? "{}" : tx.data()).value("TxInfo",
                                                                                                   nlohmann::json());
    if (info.is_object())
    {
        for (const auto& [key, value] : info.items())
        {
            rewrites.push_back({"data " + key, [key = key, value = value](CTransaction& t) {
                                    nlohmann::json changed = nlohmann::json::parse(t.data())["TxInfo"];
                                    changed[key] = Another(value);
                                    t.set_data(ca_algorithm::TxInfoText(changed));
                                }});
        }
    }
    return rewrites;
}

class OwnerSignRoads : public PackagerTest {
protected:
    void SetUp() override
    {
        PackagerTest::SetUp();
        SetDropshippingSender([this](const std::string&, const TxMsgReq&) {
            ++sent_;
            return true;
        });
    }

    // The roads' codes for tx, in the order of Roads().
    std::vector<int> Codes(const CTransaction& tx)
    {
        std::vector<int> codes;
        codes.push_back(ca_algorithm::MemVerifyTransactionTx(tx));
        // The wallet's road: the route sets the hash itself.
        CTransaction posted = tx;
        posted.clear_hash();
        codes.push_back(TxHelper::sendMessage(posted, static_cast<int>(kTop), Vrf(), TxHelper::vrfAgentType_defalut));
        // A peer's hand-over to this node, its packager.
        auto msg = std::make_shared<TxMsgReq>();
        msg->set_version(global::kVersion);
        msg->mutable_txmsginfo()->set_type(0);
        msg->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        msg->mutable_txmsginfo()->set_height(kTop);
        CTransaction admitted;
        codes.push_back(DoHandleTx(msg, admitted));
        // A peer's multi-signature request.
        auto req = std::make_shared<MultiSignTxReq>();
        req->set_version(global::kVersion);
        req->set_height(kTop);
        req->set_txraw(tx.SerializeAsString());
        msg_data local;
        local.fd = -1;
        codes.push_back(HandleMultiSignTxReq(req, local));
        // A block holding it: the proposal's and the network block's
        // stateless check, and the full check the save step runs.
        const CBlock block = blockfix::BlockOnTop({tx}, kNow);
        BlockStatus status;
        const int mem = ca_algorithm::MemVerifyBlock(block, true, &status);
        codes.push_back(mem == -10 && status.txstatus_size() == 1 ? status.txstatus(0).status() : mem);
        codes.push_back(ca_algorithm::VerifyBlock(block, false, false, true));
        return codes;
    }
    static const std::vector<std::string>& Roads()
    {
        static const std::vector<std::string> roads = {"stateless check", "/send_message",      "TxMsgReq",
                                                       "MultiSignTxReq",  "block check (stateless)", "full block check"};
        return roads;
    }
    // What each road answers for a transaction whose owners' signature of
    // the whole transaction fails.
    static const std::vector<int>& Refused()
    {
        static const std::vector<int> codes = {-77, -77, -11077, -177, -77, -10010};
        return codes;
    }

    int sent_ = 0;
};

TEST_F(OwnerSignRoads, EveryRewrittenFieldOfEveryKindIsRefusedOnEveryRoad)
{
    for (const Kind& kind : EveryKind())
    {
        // As signed: the stateless check passes, the wallet's road sends
        // it, and no other road refuses it for its owner's signatures.
        ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(kind.tx), 0) << kind.name << "\n" << LogText();
        const int sentBefore = sent_;
        const std::vector<int> signedCodes = Codes(kind.tx);
        EXPECT_EQ(sent_, sentBefore + 1) << kind.name;
        EXPECT_EQ(signedCodes[1], 0) << kind.name;
        EXPECT_EQ(signedCodes[4], 0) << kind.name;
        for (size_t road = 2; road < Roads().size(); ++road)
            EXPECT_NE(signedCodes[road], Refused()[road]) << kind.name << " on " << Roads()[road];

        for (const Rewrite& rewrite : RewritesOf(kind.tx))
        {
            CTransaction rewritten = kind.tx;
            rewrite.apply(rewritten);
            rewritten.set_hash(ca_algorithm::CalcTransactionHash(rewritten));
            const int before = sent_;
            EXPECT_EQ(Codes(rewritten), Refused()) << kind.name << ": " << rewrite.field;
            EXPECT_EQ(sent_, before) << kind.name << ": " << rewrite.field << " left the node";
        }
    }
}

// The owners' signatures of the whole transaction, on the transaction a
// wallet signs: counted and sized before any is read; each by its owner's
// key, over the whole transaction; a declaration's also by its declared
// key. The signature's text and place change nothing else of it.
TEST_F(OwnerSignRoads, OwnerSignaturesAreCountedThenCheckedOneByOne)
{
    const std::vector<Kind> kinds = EveryKind();
    const CTransaction& transfer = kinds[0].tx;
    const CTransaction& declaration = kinds[5].tx;
    ASSERT_EQ(kinds[5].name, std::string("declaration"));
    const auto resealed = [](CTransaction tx, const std::function<void(CTransaction&)>& change) {
        change(tx);
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    };
    const std::string entry = transfer.reserve0();
    ASSERT_EQ(entry.size(), ca_algorithm::kOwnerSignTextSize);
    std::string upper = entry;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        CTransaction tx;
        int code;
    } cases[] = {
        {"none", resealed(transfer, [](CTransaction& t) { t.clear_reserve0(); }), -77},
        {"one short", resealed(transfer, [&](CTransaction& t) { t.set_reserve0(entry.substr(1)); }), -77},
        {"one too many", resealed(transfer, [&](CTransaction& t) { t.set_reserve0(entry + entry); }), -77},
        {"upper-case hex", resealed(transfer, [&](CTransaction& t) { t.set_reserve0(upper); }), -77},
        {"by another key", resealed(transfer, [](CTransaction& t) { zavtest::SignWhole(t, Key(30)); }), -77},
        {"the owner's key under another's signature",
         resealed(transfer,
                  [](CTransaction& t) {
                      zavtest::SignWholeAs(t, Key(30), Owner().GetPubStr());
                  }),
         -77},
        {"the declaration without its declared key",
         resealed(declaration, [](CTransaction& t) { zavtest::SignWhole(t, Owner()); }), -78},
        {"the declaration signed by another key in its place",
         resealed(declaration, [](CTransaction& t) { zavtest::SignWhole(t, {&Owner(), &Key(30)}); }), -78},
        {"the declaration's owner place by the declared key",
         resealed(declaration, [](CTransaction& t) { zavtest::SignWhole(t, Declared()); }), -77},
    };
    for (const Case& c : cases) EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(c.tx), c.code) << c.what;

    // The signatures are not in the gas, and the hash covers them.
    uint64_t with = 0, without = 0;
    CTransaction bare = transfer;
    bare.clear_reserve0();
    ASSERT_EQ(CalculateGas(transfer, with), 0);
    ASSERT_EQ(CalculateGas(bare, without), 0);
    EXPECT_EQ(with, without);
    EXPECT_NE(ca_algorithm::CalcTransactionHash(transfer), ca_algorithm::CalcTransactionHash(bare));
    EXPECT_EQ(ca_algorithm::CalcOwnerSignText(transfer), ca_algorithm::CalcOwnerSignText(bare));
}

// A block may hold no transaction more than the admission window older
// than itself, on every node alike: one held back is refused.
TEST_F(OwnerSignRoads, ABlockHoldsNoTransactionOlderThanTheAdmissionWindow)
{
    const CTransaction transfer = EveryKind()[0].tx;
    for (const auto& [after, code] : std::vector<std::pair<uint64_t, int>>{
             {0, 0}, {ca_algorithm::kTxTimeWindow, 0}, {ca_algorithm::kTxTimeWindow + 1, -12}})
    {
        const CBlock block = blockfix::BlockOnTop({transfer}, transfer.time() + after);
        EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, false), code) << after;
        const int full = ca_algorithm::VerifyBlock(block, false, false, false);
        if (code != 0) EXPECT_EQ(full, code - 10000) << after;
        else EXPECT_NE(full, -10012) << after;
    }
    // A transaction dated after its block is the block's time window's
    // concern, not this bound's.
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(blockfix::BlockOnTop({transfer}, transfer.time() - 60000000), false), 0);
}

}  // namespace
}  // namespace admissionfix
