// The wallet routes, the contract request checks, the lookup routes and the
// rates figures, called as the server calls them over real stores in the
// build tree.
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "api/contract_rpc.h"
#include "api/envelope_text.h"
#include "api/interface/tx.h"
#include "api/lookup_api.h"
#include "api/rates_api.h"
#include "api/wallet_api.h"
#include "ca/ca.h"
#include "ca/rules/chain_rules.h"
#include "ca/contract/executor.h"
#include "ca/contract/host.h"
#include "ca/flow/tx_flow.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "transaction.pb.h"
#include "utils/accounts/account.h"
#include "utils/text/base64.h"
#include "utils/accounts/envelop.h"
#include "utils/accounts/hash.h"
#include "utils/clock/time_util.h"
#include "tests/api/chain_store.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/owner_signs.h"
#include "tests/printers/scratch_dir.h"

using nlohmann::json;

namespace {

using Handler = void (*)(const HttpRequest&, HttpResponse&);

// Runs a route without a server. An exception from the handler is passed on, so tests can expect
// it.
HttpResponse Call(Handler handler, const std::string& body) {
    HttpRequest req;
    req.body = body;
    HttpResponse res;
    // GoogleTest allows one capture of stdout at a time, so a handler or test that starts its own
    // must not run inside this one.
    testing::internal::CaptureStdout();  // records report missing keys there
    try {
        handler(req, res);
    } catch (...) {
        // The capture has to end on this path too; left open, the next call's CaptureStdout would
        // abort the test program.
        testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();
    return res;
}

// The answer must be JSON: json::parse throws on an empty body, so tests of routes that answer
// nothing use Call instead.
json CallJson(Handler handler, const json& body) { return json::parse(Call(handler, body.dump()).body); }

// The length is passed explicitly because key bytes may contain NUL.
std::string B64(const std::string& bytes) {
    return Base64().Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// The answer with every field present and empty. It is compared as text, so the alphabetical order
// of the keys matters.
const std::string kEmptyAck =
    R"({"ErrorCode":"","ErrorMessage":"","gas":"","height":"","time":"","txJson":"","txType":"","type":"","vrfJson":""})";

class Wallet : public ::testing::Test {
protected:
    // Each test opens a fresh genesis store in its own scratch directory, so nothing one test
    // stores is seen by the next.
    void SetUp() override { OpenGenesisStore(scratch_.path().string()); }
    // The store is closed here, before the fixture's destruction takes scratch_ with it.
    void TearDown() override { DBDestory(); }

    // Stores a transaction under its hash (computed when it has none).
    static std::string Store(CTransaction tx, const std::function<void(DBReadWriter&, const std::string&)>& more = {}) {
        // The hash is taken while the hash field is still empty and set afterwards. `tx` is a
        // copy, so the caller's transaction stays without one.
        if (tx.hash().empty()) tx.set_hash(getsha256hash(tx.SerializeAsString()));
        DBReadWriter writer;
        EXPECT_EQ(writer.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
        // Index entries written by `more` go into the same database transaction as the record
        // itself and are committed together with it.
        if (more) more(writer, tx.hash());
        EXPECT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        return tx.hash();
    }
    // `time` lets a test store several transactions with the same outputs: it changes the
    // serialized bytes and with them the hash.
    static CTransaction WithOutputs(const std::vector<std::pair<std::string, int64_t>>& outs, uint64_t time = 1) {
        CTransaction tx;
        tx.set_time(time);
        for (const auto& [addr, value] : outs) {
            auto* out = tx.mutable_utxo()->add_vout();
            out->set_addr(addr);
            out->set_value(value);
        }
        return tx;
    }

    ScratchDir scratch_;
};

TEST(Amounts, RoundToTheNearestUnitAndRefuseWhatCannotBeAnAmount) {
    // One coin is 100,000,000 units. So 0.000000005 is half a unit and rounds up to 1, while
    // 0.000000004 is 0.4 of a unit and becomes 0. The amount 92233720368.54775807 would be the
    // largest int64_t, but as a double it rounds to 2^63, one more than fits, and is refused.
    const std::tuple<const char*, std::optional<int64_t>> cases[] = {
        {"1.1", 110000000},
        {"1.23456789", 123456789},
        {"100.999999995", 10100000000},
        {"0.000000005", 1},
        {"0.000000004", 0},
        {" 2abc", 200000000},  // the longest number at the front counts
        {"-1", std::nullopt},
        {"1e300", std::nullopt},
        {"1e400", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"92233720368.54775807", std::nullopt},
        {"92233720368", 9223372036800000000},
    };
    for (const auto& [text, units] : cases) EXPECT_EQ(AmountToUnits(text), units) << text;
    // There are two kinds of failure: text that does not begin with a number throws, while a
    // number that cannot be an amount gives nullopt. Callers have to handle both.
    EXPECT_THROW(AmountToUnits(""), std::invalid_argument);
    EXPECT_THROW(AmountToUnits("abc"), std::invalid_argument);
}

TEST_F(Wallet, BuilderRoutesReportRefusalsInTheirOwnForm) {
    const std::string owner = global::ca::kInitAccountBase58Addr;
    EXPECT_EQ(Call(get_transaction, "not json").body,
              R"({"ErrorCode":"-1","ErrorMessage":"bad error pase fail","gas":"","height":"","time":"","txJson":"","txType":"","type":"","vrfJson":""})");

    auto noTo = CallJson(get_transaction, {{"fromAddr", {owner}}});
    // This route answers -5 for a refusal by the builder and puts the builder's own code, here -3,
    // at the front of the message.
    EXPECT_EQ(noTo["ErrorCode"], "-5");
    EXPECT_EQ(noTo["ErrorMessage"], "-3 to addr is empty");

    const std::string other = Account(kBase58Ver_Normal).GetBase58();
    // The amount rounds to 0 units, which is a valid result of the conversion, so it is the
    // builder that refuses it with its -6.
    auto zero = CallJson(get_transaction, {{"fromAddr", {owner}}, {"toAddr", {{{"addr", other}, {"value", "0.000000004"}}}}});
    EXPECT_EQ(zero["ErrorCode"], "-5");
    EXPECT_EQ(zero["ErrorMessage"], "-6 Value is zero!");

    // Amounts that cannot be one are refused before any builder runs.
    for (const char* amount : {"-1", "1e300"}) {
        auto bad = CallJson(get_transaction, {{"fromAddr", {owner}}, {"toAddr", {{{"addr", other}, {"value", amount}}}}});
        EXPECT_EQ(bad["ErrorCode"], "-5") << amount;
        EXPECT_EQ(bad["ErrorMessage"], "invalid amount") << amount;
        EXPECT_EQ(bad["txJson"], "") << amount;
        // For the same bad amount get_stake answers -1 where get_transaction answers -5; the
        // message is what they share.
        auto stake = CallJson(get_stake, {{"fromAddr", owner}, {"stake_amount", amount}, {"PledgeType", "0"}});
        EXPECT_EQ(stake["ErrorCode"], "-1") << amount;
        EXPECT_EQ(stake["ErrorMessage"], "invalid amount") << amount;
        auto invest = CallJson(get_invest, {{"fromAddr", owner}, {"toAddr", other}, {"invest_amount", amount}, {"investType", "0"}});
        EXPECT_EQ(invest["ErrorMessage"], "invalid amount") << amount;
    }

    // A missing amount or kind is no number: the request fails as a whole.
    EXPECT_THROW(Call(get_stake, json{{"fromAddr", owner}, {"PledgeType", "0"}}.dump()), std::invalid_argument);
    EXPECT_THROW(Call(get_invest, json{{"fromAddr", owner}, {"invest_amount", "1"}}.dump()), std::invalid_argument);

    const std::tuple<Handler, const char*> labels[] = {
        {get_stake, "getStake_ack"},      {get_unstake, "getUnstake_ack"},       {get_disinvest, "getDisInvest_ack"},
        {get_bonus, "getDisInvest_ack"},  {get_invest, "getInvest_ack"},
    };
    // One body with the fields of all five requests, so that the same loop can serve every
    // handler. The sender is a fresh account that owns nothing in the store.
    const json body = {{"fromAddr", other}, {"toAddr", owner}, {"Addr", other}, {"utxo_hash", "00"},
                       {"stake_amount", "1"}, {"PledgeType", "0"}, {"invest_amount", "1"}, {"investType", "0"}};
    for (const auto& [handler, label] : labels) {
        auto ack = CallJson(handler, body);
        EXPECT_EQ(ack["type"], label);
        EXPECT_EQ(ack["ErrorCode"], "-1") << label;  // an unfunded sender
        EXPECT_NE(ack["ErrorMessage"], "") << label;
        EXPECT_EQ(ack["txJson"], "") << label;
    }
}

// Address lists longer than a transaction the chain takes are refused
// before any address is looked up; at the bounds the builder decides.
TEST_F(Wallet, TransferAddressListsAreBounded) {
    // The made-up names are no real addresses. That does not disturb the cases over the bound,
    // where the length is judged before any address is looked at.
    auto names = [](const char* prefix, size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    };
    auto recipients = [](const std::vector<std::string>& addrs) {
        json list = json::array();
        for (const auto& addr : addrs) list.push_back({{"addr", addr}, {"value", "1"}});
        return list;
    };
    const std::string owner = global::ca::kInitAccountBase58Addr;
    struct Case {
        size_t senders, receivers;
        bool refused;
    };
    // Each bound is tried at its last allowed value and one above it, with the other list kept at
    // a single entry.
    const Case cases[] = {
        {kMaxTransferSenders + 1, 1, true},
        {1, kMaxTransferRecipients + 1, true},
        {kMaxTransferSenders, 1, false},
        {1, kMaxTransferRecipients, false},
    };
    for (const auto& c : cases) {
        // One name fewer than wanted, because the owner is put in front and takes a place in the
        // list.
        std::vector<std::string> from = names("1from", c.senders - 1);
        from.insert(from.begin(), owner);
        auto ack = CallJson(get_transaction, {{"fromAddr", from}, {"toAddr", recipients(names("1to", c.receivers))}});
        EXPECT_EQ(ack["ErrorCode"], "-5") << c.senders << " " << c.receivers;
        // Lists within the bounds fail later, also with -5, so only the message shows whether the
        // length was the reason.
        EXPECT_EQ(ack["ErrorMessage"] == kTooManyAddresses, c.refused) << c.senders << " " << c.receivers;
        EXPECT_EQ(ack["txJson"], "");
    }
}

TEST_F(Wallet, TransferIsBuiltUnsignedForTheWallet) {
    const std::string owner = global::ca::kInitAccountBase58Addr;
    const std::string to = Account(kBase58Ver_Normal).GetBase58();
    auto ack = CallJson(get_transaction, {{"fromAddr", {owner}}, {"toAddr", {{{"addr", to}, {"value", "1.1"}}}}});
    ASSERT_EQ(ack["ErrorCode"], "0") << ack.dump();
    // The store holds nothing but the genesis block, so the height is 0.
    EXPECT_EQ(ack["height"], "0");
    CTransaction tx;
    // txJson is a string that itself contains JSON, so it is parsed a second time, as a protobuf
    // message.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(ack["txJson"].get<std::string>(), &tx).ok());
    ASSERT_GE(tx.utxo().vout_size(), 1);
    EXPECT_EQ(tx.utxo().vout(0).addr(), to);
    // The amount text "1.1" times 100,000,000 units.
    EXPECT_EQ(tx.utxo().vout(0).value(), 110000000);
    // The input comes without a signature, as the signing is left to the holder of the key.
    EXPECT_TRUE(tx.utxo().vin(0).vinsign().sign().empty());
}

TEST_F(Wallet, SendMessageRefusesWhatItCannotRead) {
    const std::string tx = "{\"time\":\"5\"}";
    // The parts are judged in the order of the codes: the body, txJson, vrfJson, then height and
    // txType. A type 0 request may leave vrfJson out, as the -20004 cases do, but with type 1 an
    // empty one is refused. Numbers must be complete: "1x" and "" fail, and so does 99999999999,
    // which is more than 32 bits hold.
    const std::tuple<std::string, const char*, const char*> cases[] = {
        {"not json", "-20001", "bad error pase fail"},
        {json{{"txJson", 5}}.dump(), "-20001", "bad error pase fail"},
        {json{{"txJson", "{\"nofield\":1}"}, {"height", "1"}, {"txType", "0"}}.dump(), "-20002", "txJson error"},
        {json{{"txJson", ""}, {"height", "1"}, {"txType", "0"}}.dump(), "-20002", "txJson error"},
        {json{{"txJson", tx}, {"vrfJson", "{\"x\":1}"}, {"height", "1"}, {"txType", "0"}}.dump(), "-20003", "vrfJson error"},
        {json{{"txJson", tx}, {"vrfJson", ""}, {"height", "1"}, {"txType", "1"}}.dump(), "-20003", "vrfJson error"},
        {json{{"txJson", tx}, {"height", "abc"}, {"txType", "0"}}.dump(), "-20004", "height or txType error"},
        {json{{"txJson", tx}, {"height", "1"}, {"txType", "1x"}}.dump(), "-20004", "height or txType error"},
        {json{{"txJson", tx}, {"height", ""}, {"txType", "0"}}.dump(), "-20004", "height or txType error"},
        {json{{"txJson", tx}, {"height", "1"}, {"txType", "7"}}.dump(), "-20004", "height or txType error"},
        {json{{"txJson", tx}, {"height", "99999999999"}, {"txType", "0"}}.dump(), "-20004", "height or txType error"},
    };
    for (const auto& [body, code, message] : cases) {
        auto res = Call(send_message, body);
        EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
        // Compared as a dumped text, so an additional field in the answer would fail the test as
        // well.
        EXPECT_EQ(res.body, json({{"ErrorCode", code}, {"ErrorMessage", message}, {"txhash", ""}, {"type", ""}}).dump())
            << body;
    }
    // A readable but unsigned transaction reaches the check, which refuses
    // it; the hash is that of the bytes as received.
    CTransaction parsed;
    // Parsed in the test too, because the expected hash is over the protobuf bytes, not over the
    // JSON text that was sent.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(tx, &parsed).ok());
    auto checked = CallJson(send_message, {{"txJson", tx}, {"height", "1"}, {"txType", "0"}});
    EXPECT_EQ(checked["txhash"], getsha256hash(parsed.SerializeAsString()));
    EXPECT_NE(checked["ErrorCode"], "0");
    // The check's own codes are negative numbers carried as text; which one it is does not matter
    // here.
    EXPECT_LT(std::stoi(checked["ErrorCode"].get<std::string>()), 0);
}

// A wallet that signs what the node built: every input, then every owner
// over the UTXO set, then the whole transaction.
void WalletSign(CTransaction& tx, const Account& key) {
    for (auto& vin : *tx.mutable_utxo()->mutable_vin()) {
        // The signature covers the input without its signature field, so an old one is cleared
        // before the bytes are hashed.
        vin.clear_vinsign();
        std::string sign;
        // ASSERT in a helper leaves only the helper. After a failure the calling test goes on with
        // a partly signed transaction.
        ASSERT_TRUE(key.Sign(getsha256hash(vin.SerializeAsString()), sign));
        vin.mutable_vinsign()->set_sign(sign);
        vin.mutable_vinsign()->set_pub(key.GetPubStr());
    }
    // This copy already holds the signed inputs, so the owner's signature covers them too;
    // changing an input afterwards would break it. Only the list of owner signatures is taken out
    // before hashing.
    CTxUtxo bare = tx.utxo();
    bare.clear_multisign();
    std::string sign;
    ASSERT_TRUE(key.Sign(getsha256hash(bare.SerializeAsString()), sign));
    auto* entry = tx.mutable_utxo()->add_multisign();
    entry->set_sign(sign);
    entry->set_pub(key.GetPubStr());
    // Comes last, since any later change to the transaction would no longer match this signature.
    zavtest::SignWhole(tx, key);
}

TEST_F(Wallet, SignedTransferGoesToItsPackager) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    const std::string owner = global::ca::kInitAccountBase58Addr;
    std::filesystem::create_directories("cert");
    // copy_file without options fails when the target exists, so the working directory must not
    // already hold this key.
    std::filesystem::copy_file(zavtest::GenesisKeyDir() + "/cert/" + owner + ".private", "cert/" + owner + ".private");
    const Account key(owner);
    // Makes sure the copied key was really loaded; a different key would only show up later as a
    // refused signature.
    ASSERT_EQ(key.GetBase58(), owner);

    std::vector<std::pair<std::string, TxMsgReq>> sent;
    // Replaces the network: what would go to the packager is collected in `sent`, and returning
    // true reports a successful send.
    SetDropshippingSender([&](const std::string& node, const TxMsgReq& msg) {
        sent.emplace_back(node, msg);
        return true;
    });
    auto ack = CallJson(get_transaction, {{"fromAddr", {owner}},
                                          {"toAddr", {{{"addr", Account(kBase58Ver_Normal).GetBase58()}, {"value", "2"}}}}});
    ASSERT_EQ(ack["ErrorCode"], "0") << ack.dump();
    CTransaction tx;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(ack["txJson"].get<std::string>(), &tx).ok());
    // The chain is idle and the store knows no qualified peer, so the
    // builder named no packager; the wallet names one before it signs.
    EXPECT_EQ(tx.identity(), "");
    const std::string packager = Account(kBase58Ver_Normal).GetBase58();
    // Has to precede WalletSign, because a change to the identity after signing would invalidate
    // the signature over the whole transaction.
    tx.set_identity(packager);
    WalletSign(tx, key);
    std::string signedJson;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(tx, &signedJson).ok());

    for (const char* txType : {"0", "1"}) {
        sent.clear();
        // Starting from the node's own answer keeps its height, the way a wallet hands back what
        // it was given.
        json back = ack;
        back["txJson"] = signedJson;
        back["txType"] = txType;
        // An empty vrfJson is refused for type 1 with -20003, while "{}" is readable as a message
        // without any fields set.
        if (back["vrfJson"] == "") back["vrfJson"] = "{}";
        auto answer = CallJson(send_message, back);
        EXPECT_EQ(answer["ErrorCode"], "0") << answer.dump();
        EXPECT_EQ(answer["txhash"], getsha256hash(tx.SerializeAsString()));
        // Must stop the test on failure, since the next lines index into `sent`.
        ASSERT_EQ(sent.size(), 1u) << txType;
        EXPECT_EQ(sent[0].first, packager);
        // Type 1 passes the VRF data on to the packager; type 0 leaves it out even though the
        // request had it.
        EXPECT_EQ(sent[0].second.has_vrfinfo(), std::string(txType) == "1") << txType;
        CTransaction carried;
        ASSERT_TRUE(carried.ParseFromString(sent[0].second.txmsginfo().tx()));
        // The hash is filled in on the way: the forwarded transaction carries the one the client
        // was told.
        EXPECT_EQ(carried.hash(), answer["txhash"]);
    }

    // A broken owner signature is the stateless check's refusal: nothing
    // is sent.
    sent.clear();
    CTransaction broken = tx;
    std::string bad = broken.utxo().multisign(0).sign();
    // Flipping one bit keeps the length of the signature, so the refusal has to come from
    // verifying it and not from its size.
    bad[0] = static_cast<char>(bad[0] ^ 1);
    broken.mutable_utxo()->mutable_multisign(0)->set_sign(bad);
    std::string brokenJson;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(broken, &brokenJson).ok());
    json back = ack;
    back["txJson"] = brokenJson;
    auto refused = CallJson(send_message, back);
    EXPECT_NE(refused["ErrorCode"], "0");
    // Repeats what the route does before checking, namely hashing the bytes and then setting the
    // hash, so both checks see the same transaction.
    broken.set_hash(getsha256hash(broken.SerializeAsString()));
    // The route hands the code of the check to the client unchanged.
    EXPECT_EQ(refused["ErrorCode"], std::to_string(ca_algorithm::MemVerifyTransactionTx(broken)));
    EXPECT_TRUE(sent.empty());
    // The installed sender refers to the local `sent`, so it is removed before that vector goes
    // out of scope.
    SetDropshippingSender({});
}

// ---- Contract requests ----

json DeployBody(const Account& account) {
    // `info` is JSON kept as text inside the request, and `pubstr` is the key that `addr` was
    // derived from. The cases below replace single fields of this body.
    return {{"addr", account.GetBase58()}, {"nContractType", "0"}, {"info", json{{"name", "c"}}.dump()},
            {"contract", "6001"}, {"data", "0"}, {"pubstr", B64(account.GetPubStr())}};
}

TEST_F(Wallet, DeployRequestChecks) {
    const Account me(kBase58Ver_Normal);
    // A body that cannot be read, or has a field of the wrong type like the numeric address below,
    // gets no answer text at all.
    EXPECT_EQ(Call(deploy_contract, "not json").body, "");
    EXPECT_EQ(Call(deploy_contract, json{{"addr", 1}}.dump()).body, "");
    // A readable request gets the empty acknowledgement whatever was decided, so the reasons can
    // only be tested on the value the inner function returns.
    EXPECT_EQ(Call(deploy_contract, DeployBody(me).dump()).body, kEmptyAck);

    // Calls the inner function directly to get at the reason, and checks each time that nothing of
    // it reaches the acknowledgement.
    auto refusal = [&](json body) {
        deploy_contract_req req;
        EXPECT_TRUE(req.paseFromJson(body.dump()));
        tx_ack ack;
        testing::internal::CaptureStdout();
        const std::string r = handle__deploy_contract_rpc(&req, &ack);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ack.paseToString(), kEmptyAck);
        return r;
    };
    const std::string badInfo = json{{"ABI", json::object()}}.dump();
    // With a wrong type and a bad `info` together the answer is the one about `info`, so that is
    // read before the type is judged. An empty key is refused like a foreign one.
    const std::tuple<json, const char*> cases[] = {
        {{{"nContractType", "1"}}, "unknow error"},
        {{{"nContractType", "1"}, {"info", badInfo}}, "contract_info pase fail"},
        {{{"info", badInfo}}, "contract_info pase fail"},
        {{{"addr", "1abc"}}, "base58 error!"},
        {{{"pubstr", B64(Account(kBase58Ver_Normal).GetPubStr())}}, "pubstr does not match addr"},
        {{{"pubstr", ""}}, "pubstr does not match addr"},
        {{{"data", "0x6001"}}, "0"},
    };
    for (const auto& [change, text] : cases) {
        json body = DeployBody(me);
        // Overwrites only the keys named in `change`; the rest of the request stays as it was.
        body.update(change);
        EXPECT_EQ(refusal(body), text) << change.dump();
    }
    json notNumber = DeployBody(me);
    // A type that is no number is not a refusal with a text but an exception, and the
    // acknowledgement is left untouched.
    notNumber["nContractType"] = "abc";
    deploy_contract_req req;
    req.paseFromJson(notNumber.dump());
    tx_ack ack;
    EXPECT_THROW(handle__deploy_contract_rpc(&req, &ack), std::invalid_argument);
    EXPECT_EQ(ack.paseToString(), kEmptyAck);
}

TEST_F(Wallet, CallRequestChecks) {
    const Account me(kBase58Ver_Normal);
    const std::string deployer = Account(kBase58Ver_Normal).GetBase58();
    // Stores a deployment whose data is the only thing that varies, which is enough to give each
    // one a hash of its own.
    auto deployment = [&](const std::string& data) {
        CTransaction tx = WithOutputs({{deployer, 1}});
        tx.set_data(data);
        return Store(tx);
    };
    // The route wants VmType as the number 0. The number 1 is refused with a message, while the
    // string "0" and data that is not JSON end in an exception.
    const std::string evm = deployment(R"({"TxInfo":{"VmType":0}})");
    const std::string other = deployment(R"({"TxInfo":{"VmType":1}})");
    const std::string text = deployment(R"({"TxInfo":{"VmType":"0"}})");
    const std::string notJson = deployment("x");

    const json base = {{"addr", me.GetBase58()}, {"deployer", deployer}, {"deployutxo", evm},
                       {"args", "0x6001"}, {"pubstr", B64(me.GetPubStr())}};
    EXPECT_EQ(Call(call_contract, base.dump()).body, kEmptyAck);
    EXPECT_EQ(Call(call_contract, "[").body, "");

    const std::tuple<json, const char*> cases[] = {
        {{{"addr", "x"}}, "Input addr error!"},
        {{{"deployer", ""}}, "Input addr error!"},
        {{{"deployutxo", std::string(64, 'a')}}, "get contract transaction failed!!"},
        {{{"deployutxo", other}}, "unkown"},
        {{{"pubstr", B64(Account(kBase58Ver_Normal).GetPubStr())}}, "pubstr does not match addr"},
    };
    for (const auto& [change, message] : cases) {
        json body = base;
        body.update(change);
        auto ack = CallJson(call_contract, body);
        EXPECT_EQ(ack["ErrorCode"], "-1") << change.dump();
        const std::string got = ack["ErrorMessage"];
        // Messages begin with some text, a colon and digits, and then the reason directly. The
        // pattern leaves the digits open, so they may change freely. `message` goes into the
        // pattern unescaped, so a new reason with special characters needs escaping.
        EXPECT_TRUE(std::regex_search(got, std::regex(std::string("^[^:]+:[0-9]+") + message + "$"))) << got;
    }
    for (const std::string& hash : {text, notJson}) {
        json body = base;
        body["deployutxo"] = hash;
        EXPECT_ANY_THROW(Call(call_contract, body.dump())) << hash;
    }
}

// ---- Lookups ----

TEST_F(Wallet, StakeAndInvestmentOutputs) {
    // The two routes differ in how they write an empty list: null for stakes, [] for investments.
    // Clients see this difference, so it is fixed here as text.
    EXPECT_EQ(Call(get_stakeutxo, "").body,
              R"({"ErrorCode":"-1","ErrorMessage":"bad error pase fail","type":"","utxos":null})");
    EXPECT_EQ(Call(get_disinvestutxo, "").body,
              R"({"ErrorCode":"-1","ErrorMessage":"bad error pase fail","type":"","utxos":[]})");

    const std::string staker = Account(kBase58Ver_Normal).GetBase58();
    // An address without stakes is a success with null, told from the failure above by the code.
    EXPECT_EQ(Call(get_stakeutxo, json{{"fromAddr", staker}}.dump()).body,
              R"({"ErrorCode":"0","ErrorMessage":"","type":"","utxos":null})");

    // Stores the transaction and links it to the staker in one commit, because the lookup starts
    // from that link.
    auto stake = [&](CTransaction tx) {
        return Store(tx, [&](DBReadWriter& w, const std::string& hash) { w.SetStakeAddressUtxo(staker, hash); });
    };
    // Of this transaction only the 100 sent to "VirtualStake" is reported; the 5 for the gas are
    // not added.
    const std::string a = stake(WithOutputs({{"VirtualStake", 100}, {"VirtualBurnGas", 5}}, 1));
    // Has an output but none to "VirtualStake", so it is listed with the value 0 and not left out.
    const std::string b = stake(WithOutputs({{staker, 7}}, 2));
    stake(CTransaction());  // no outputs: no entry
    auto ack = CallJson(get_stakeutxo, {{"fromAddr", staker}});
    EXPECT_EQ(ack["ErrorCode"], "0");
    json expected = json::array();
    // The map sorts by hash, which is the order in which the route returns the entries. The hashes
    // depend on a random account, so the order cannot be written down in advance.
    for (const auto& [hash, value] : std::map<std::string, int>{{a, 100}, {b, 0}}) {
        expected.push_back({{"utxo", hash}, {"value", value}});
    }
    EXPECT_EQ(ack["utxos"], expected);

    const std::string node = Account(kBase58Ver_Normal).GetBase58();
    std::vector<std::string> stored;
    // The outputs are the same each time, so the differing times are what gives three separate
    // hashes.
    for (uint64_t t : {1, 2, 3}) {
        stored.push_back(Store(WithOutputs({{"VirtualInvest", 1}}, t), [&](DBReadWriter& w, const std::string& hash) {
            w.SetBonusAddrInvestAddrUtxoByBonusAddr(node, staker, hash);
        }));
    }
    auto invest = CallJson(get_disinvestutxo, {{"fromAddr", staker}, {"toAddr", node}});
    // The last investment stored comes first.
    EXPECT_EQ(invest["utxos"], json({stored[2], stored[1], stored[0]}));
    EXPECT_EQ(invest["ErrorCode"], "0");
}

TEST_F(Wallet, DeployersRestInvestAndEnvelopeKey) {
    testing::internal::CaptureStdout();
    HttpResponse res;
    get_deployer(HttpRequest(), res);
    // Any client may ask: nothing of it reaches the terminal.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(res.body, R"({"deployers":[],"type":""})");

    const std::string deployer = Account(kBase58Ver_Normal).GetBase58();
    // The deployer needs two entries: one in the list of deployers, and one that leads from the
    // address to the deployments.
    const std::string hash = Store(WithOutputs({{deployer, 1}}), [&](DBReadWriter& w, const std::string& h) {
        w.SetDeployerAddr(deployer);
        w.SetDeployUtxoByDeployerAddr(deployer, h);
    });
    // A default json is sent as the body "null", which this route accepts since it needs nothing
    // from the request.
    EXPECT_EQ(CallJson(get_deployer, json()), json({{"deployers", {deployer}}, {"type", ""}}));
    EXPECT_EQ(CallJson(get_deployerutxo, {{"addr", deployer}})["utxos"], json({hash}));
    // An unknown address gives an empty list, not an error.
    EXPECT_EQ(CallJson(get_deployerutxo, {{"addr", "nobody"}})["utxos"], json::array());

    // The empty address is not refused. The amount is in units: 65,000 times the 100,000,000 units
    // of one coin.
    EXPECT_EQ(Call(get_restinvest, json{{"addr", ""}}.dump()).body,
              R"({"addr":"","amount":"6500000000000","message":"","type":""})");

    const auto first = CallJson(get_rsa_pub, json());
    // The key must stay the same between calls, or data encrypted with the first answer could not
    // be opened after the second.
    EXPECT_EQ(first, CallJson(get_rsa_pub, json()));
    EXPECT_EQ(Base64Decode(first["rsa_pubstr"].get<std::string>()), MagicSingleton<envelop>::GetInstance()->getPubstr());
}

// Only a transaction hash is sent to the peers; with no peer the check
// answers at once.
TEST(OnChain, RouteTakesOneHashOf64HexDigits) {
    // Upper and lower case digits are both accepted. Lengths one below and one above 64, a letter
    // after "f" and a trailing blank are refused, and so is a text of 4 MiB.
    const std::pair<std::string, const char*> cases[] = {
        {std::string(64, 'a'), "0"},
        {std::string(32, 'F') + std::string(32, '9'), "0"},
        {"", "-5"},
        {std::string(63, 'a'), "-5"},
        {std::string(65, 'a'), "-5"},
        {std::string(63, 'a') + "g", "-5"},
        {std::string(63, 'a') + " ", "-5"},
        {std::string(4u << 20, 'a'), "-5"},
    };
    for (const auto& [hash, code] : cases) {
        auto ack = CallJson(get_isonchain, {{"txhash", hash}});
        EXPECT_EQ(ack["ErrorCode"], code) << hash.size();
        // The code is wrapped in a std::string because comparing two char pointers would compare
        // addresses and not text.
        EXPECT_EQ(ack["ErrorMessage"], std::string(code) == "-5" ? kInvalidTxHash : "") << hash.size();
    }
}

// The route holds at most half the check slots, one per address.
TEST(OnChain, RouteShareOfTheCheckSlots) {
    // The steps below are written for exactly two slots, so with another number the test stops
    // here.
    ASSERT_EQ(kHttpCheckSlots, 2);
    // Held in an optional so that the slot can be given back in the middle of the test; a share
    // returns it when destroyed.
    std::optional<HttpCheckShare> first(std::in_place, "10.0.0.1");
    EXPECT_TRUE(first->held());
    // The same address is turned away although a slot is free. Destroying this refused share must
    // not release the slot of the first one.
    EXPECT_FALSE(HttpCheckShare("10.0.0.1").held());
    HttpCheckShare second("10.0.0.2");
    EXPECT_TRUE(second.held());
    // A new address, but both slots are taken.
    EXPECT_FALSE(HttpCheckShare("10.0.0.3").held());
    first.reset();
    // The temporary gives its slot back at the end of the statement, which is why the next line
    // can take it again.
    EXPECT_TRUE(HttpCheckShare("10.0.0.3").held());
    EXPECT_TRUE(HttpCheckShare("10.0.0.1").held());
}

TEST(OnChain, AnswerOfTheCheck) {
    IsOnChainAck rated;
    auto* rate = rated.add_percentage();
    rate->set_hash("ab");
    rate->set_rate(0.8);
    // The rate is printed with six decimals, and the code 0 of the check becomes the text "0".
    EXPECT_EQ(IsOnChainAnswer("ab", 0, rated).paseToString(),
              R"({"ErrorCode":"0","ErrorMessage":"","pro":"0.800000","txhash":"ab","type":""})");
    // Too few peers answered: no rate, the asked hash, the check's code.
    EXPECT_EQ(IsOnChainAnswer("cd", -2, IsOnChainAck()).paseToString(),
              R"({"ErrorCode":"-2","ErrorMessage":"","pro":"","txhash":"cd","type":""})");
}

// The engine run at a chosen revision: PUSH0 exists from Shanghai on, so
// the London rules the API asks for refuse it.
TEST_F(Wallet, EngineRunFollowsTheRevision) {
    const evmc::bytes code = {0x5f, 0x00};  // PUSH0 STOP
    evmc_message message{};
    message.kind = EVMC_CALL;
    message.gas = 100000;
    // The same code and gas under two rule sets, so the revision alone decides between the
    // refusal, -4, and the success, 0.
    const std::tuple<evmc_revision, int> cases[] = {{EVMC_LONDON, -4}, {EVMC_CANCUN, 0}};
    for (const auto& [revision, result] : cases) {
        // A new host for every run, so that nothing left by the first revision affects the second.
        ZavHost host;
        std::string output;
        int64_t gas = 0;
        EXPECT_EQ(Evmone::ExecuteByEvmone(message, code, host, output, gas, revision), result) << revision;
    }
}

TEST_F(Wallet, StakeNodeListEndsWithTheNodeItself) {
    auto doc = CallJson(get_all_stake_node_list_ack, json());
    ASSERT_TRUE(doc.contains("list")) << doc.dump();
    EXPECT_FALSE(doc.contains("code"));
    EXPECT_EQ(doc["version"], global::kVersion);
}

// ---- Rates ----

struct Figures {
    // The defaults make a good answer: 300,000 of 1,000,000 is 30 %, raised to the lower bound of
    // 35, and 0.077 / 0.35 = 0.22 is the highest rate of return accepted.
    uint64_t circulation = 1000000;
    uint64_t burn = 0;
    uint64_t invested = 300000;
    double rate = 0.077;
    int64_t claims = 0;
    int failing = 0;  // 1 circulation, 2 burn, 3 investment, 4 inflation
    // Receives the column the inflation source was asked for. The start value is one that no case
    // expects, so a call that never happened is noticed.
    uint64_t column = 999;
};

// The sources keep a reference to `f`, so it must outlive them. In return a test can change a
// figure between calls and read back the column.
RatesSources Seam(Figures& f) {
    RatesSources s;
    // The figure is written even when the source reports failure, so a caller that ignored the
    // code would go on with a plausible value.
    s.circulation = [&](uint64_t, uint64_t& out) { out = f.circulation; return f.failing == 1 ? -1 : 0; };
    s.burn = [&](uint64_t, uint64_t& out) { out = f.burn; return f.failing == 2 ? -3 : 0; };
    s.investment = [&](uint64_t, uint64_t& out) { out = f.invested; return f.failing == 3 ? -2 : 0; };
    s.inflation = [&](uint64_t, uint64_t column, double& rate) {
        f.column = column;
        rate = f.rate;
        return f.failing == 4 ? -1 : 0;
    };
    s.claims = [&](uint64_t) { return f.claims; };
    return s;
}

TEST(Rates, InvestedShareBoundsAndRounding) {
    // The share is rounded to the nearest percent and held between 35 and 90: 525 of 1000 is 52.5
    // and becomes 53, 894 becomes 89, 950 is cut to 90. With no circulation there is no division
    // and the lower bound applies.
    const std::tuple<uint64_t, uint64_t, unsigned> cases[] = {
        {1000, 300, 35}, {1000, 950, 90}, {1000, 525, 53}, {1000, 896, 90}, {1000, 894, 89}, {0, 0, 35},
    };
    for (const auto& [circulation, invested, percent] : cases) {
        Figures f;
        f.circulation = circulation;
        f.invested = invested;
        // Low enough to stay under the ceiling for every share here: even at 35 % it is only about
        // 0.029.
        f.rate = 0.01;
        auto out = RatesInfo(1, Seam(f));
        // Columns count from 0, so 35 % is column 34.
        EXPECT_EQ(f.column, percent - 1) << invested << "/" << circulation;
        EXPECT_EQ(out["Code"], "0");
    }
}

// The figures are read, not enforced: a share far above the circulation
// and rates whose APR is 1 or more (their 8-digit text is in exponent
// form) must neither be undefined nor slip under the ceiling.
TEST(Rates, ExtremeFiguresAreBoundedAndRefusedByTheirTrueValue) {
    Figures huge;
    huge.circulation = 1;
    huge.invested = UINT64_MAX;
    huge.rate = 0.01;
    EXPECT_EQ(RatesInfo(1, Seam(huge))["Code"], "0");
    // The share is cut to 90 %, which is the last column, 89.
    EXPECT_EQ(huge.column, 89u);

    // At 0.3499999999 the quotient is about 0.9999999997, just below 1, but 8 digits round it up
    // to 1. The refusal must rest on the number and not on its text.
    for (const double rate : {0.35, 0.3499999999, 0.5, 7.7, 1e10}) {
        Figures f;  // p 35: the APR is rate / 0.35
        f.rate = rate;
        auto out = RatesInfo(1, Seam(f));
        EXPECT_EQ(out["Code"], "-5") << rate;
        EXPECT_EQ(out["Message"], "EarningRate2 error") << rate;
        EXPECT_FALSE(out.contains("CurrentAPR")) << rate;
    }
}

TEST(Rates, AnswersAndFailures) {
    Figures f;  // 30 % invested: p 35
    f.claims = 12;
    f.burn = 10;
    auto ok = RatesInfo(1, Seam(f));
    // The supply is 1,000,000 - 10 = 999,990, and the staking rate is taken from that reduced
    // figure. The share stays near 30 %, so the APR is 0.077 / 0.35 = 0.22, which is still
    // accepted.
    EXPECT_EQ(ok, json({{"CirculatingSupply", "999990"}, {"ClaimReward", "12"}, {"Code", "0"}, {"CurrentAPR", "0.220000"},
                        {"Message", ""}, {"StakingRate", std::to_string(300000.0 / 999990)},
                        {"TotalBurnYesterday", "10"}, {"TotalStaked", "300000"}}));
    f.claims = 0;
    // No claims at all is a valid figure; only a negative number means failure.
    EXPECT_EQ(RatesInfo(1, Seam(f))["ClaimReward"], "0");

    // Now 0.0771 / 0.35 is about 0.2203, just above the ceiling. The figures found before that
    // step stay in the answer.
    f.rate = 0.0771;
    auto high = RatesInfo(1, Seam(f));
    EXPECT_EQ(high["Code"], "-5");
    EXPECT_EQ(high["Message"], "EarningRate2 error");
    EXPECT_FALSE(high.contains("CurrentAPR"));
    EXPECT_TRUE(high.contains("TotalStaked"));

    // Each step has its own hundred, from which the code of the source is subtracted: -100 - 1 =
    // -101 for the circulation and -200 - 3 = -203 for the burn. The answer then holds nothing but
    // code and message.
    const std::tuple<int, json> failures[] = {
        {1, {{"Code", "-101"}, {"Message", "GetTotalCirculationYesterday error"}}},
        {2, {{"Code", "-203"}, {"Message", "GetTotalBurnYesterday error"}}},
    };
    for (const auto& [which, expected] : failures) {
        Figures g;
        g.failing = which;
        EXPECT_EQ(RatesInfo(1, Seam(g)), expected);
    }
    Figures inv;
    inv.failing = 3;
    auto noInvest = RatesInfo(1, Seam(inv));
    // -400 - 2. The supply was already settled when this step failed, so it remains in the answer.
    EXPECT_EQ(noInvest["Code"], "-402");
    EXPECT_FALSE(noInvest.contains("TotalStaked"));
    EXPECT_TRUE(noInvest.contains("CirculatingSupply"));
    Figures infl;
    infl.failing = 4;
    EXPECT_EQ(RatesInfo(1, Seam(infl))["Code"], "-501");

    Figures claimFails;
    // Gives -300 - 3 = -303. Unlike a failed investment figure, this leaves no supply in the
    // answer.
    claimFails.claims = -3;
    EXPECT_EQ(RatesInfo(1, Seam(claimFails)),
              json({{"Code", "-303"}, {"Message", "get_circulation_before_yesterday error"}}));
    Figures burnt;
    // One more burnt than circulates: the unsigned difference would wrap to a huge supply, so it
    // has to be refused before subtracting.
    burnt.burn = burnt.circulation + 1;
    EXPECT_EQ(RatesInfo(1, Seam(burnt)), json({{"Code", "-6"}, {"Message", "CirculatingSupply error"}}));
}

TEST_F(Wallet, ClaimsOfADayAndTheRouteOverTheStore) {
    // Three days after the genesis; times are in microseconds and a day has 86,400,000,000 of
    // them.
    const uint64_t time = global::ca::kGenesisTime + 3 * 86400000000ULL;
    const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(time);
    EXPECT_EQ(get_circulation_before_yesterday(time), 0);
    // Stores a transaction and enters it among the claims of that period, whatever its type is.
    auto claim = [&](uint32_t txType, const std::string& data) {
        CTransaction tx = WithOutputs({{"x", 1}}, time + txType);
        tx.set_txtype(txType);
        tx.set_data(data);
        return Store(tx, [&](DBReadWriter& w, const std::string& hash) { w.SetBonusUtxoByPeriod(period, hash); });
    };
    claim(global::ca::kTxTypeBonus, R"({"TxInfo":{"BonusAmount":40}})");
    claim(global::ca::kTxTypeBonus, R"({"TxInfo":{"BonusAmount":2}})");
    // Stands in the same index but is no bonus transaction. Its data is not JSON, so trying to
    // read it would fail; the sum stays 40 + 2 = 42.
    claim(global::ca::kTxTypeTx, "not looked at");
    EXPECT_EQ(get_circulation_before_yesterday(time), 42);
    {
        DBReadWriter w;
        // An index entry whose transaction is not stored. The whole sum fails with -3; the claim
        // is not just passed over.
        w.SetBonusUtxoByPeriod(period, std::string(64, 'f'));
        w.TransactionCommit();
    }
    EXPECT_EQ(get_circulation_before_yesterday(time), -3);

    // The route over the genesis store: one flat object of strings.
    HttpResponse res;
    api_get_rates_info(HttpRequest(), res);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    auto doc = json::parse(res.body);
    ASSERT_TRUE(doc.contains("Code")) << res.body;
    // Clients get every value as text, numbers included, so a new field has to be a string too.
    for (const auto& [key, value] : doc.items()) EXPECT_TRUE(value.is_string()) << key;
}

}  // namespace
