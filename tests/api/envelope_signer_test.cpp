// The API's Base64 codec, its envelope texts and the remote signer client
// against a fake signing service on a loopback address of this test.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/envelope_text.h"
#include "api/interface/tx.h"
#include "api/remote_signer.h"
#include "ca/rules/chain_rules.h"
#include "common/config.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "transaction.pb.h"
#include "utils/accounts/account.h"
#include "utils/accounts/envelop.h"
#include "utils/accounts/hash.h"
#include "tests/printers/scratch_dir.h"

using nlohmann::json;

namespace {

// Tests three layers that build on each other: the Base64 codec, the JSON envelope records whose
// fields use it, and the client that asks a remote service for signatures. Envelopes are sealed
// and opened between freshly made key holders, with wrong keys and forged records in between. For
// the signer, FakeSigner serves HTTP on a thread of its own, UseSigner points the global Config at
// it, and each test swaps in the answers it needs. Tests that load a Config drop it at the end,
// because it is shared by the whole process.
std::string Enc(const std::string& bytes) {
    return Base64().Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}
// A negative len means the whole text. Otherwise only that many characters are decoded, as with
// "YWJj" and 2, which leaves "YW" and gives "a".
std::string Dec(const std::string& text, int len = -1) {
    return Base64().Decode(text.data(), len < 0 ? static_cast<int>(text.size()) : len);
}

TEST(Base64Codec, EncodesStrictlyAndDecodesLeniently) {
    EXPECT_EQ(Enc("abc"), "YWJj");
    EXPECT_EQ(Enc("a"), "YQ==");
    EXPECT_EQ(Enc("ab"), "YWI=");
    EXPECT_EQ(Enc(""), "");
    EXPECT_EQ(Base64().Encode(reinterpret_cast<const unsigned char*>("abc"), -1), "");

    // Characters outside the alphabet are skipped, while a null ends the text. In "YQ=Q" the "="
    // is passed over and the last Q counts as a third digit: 24, 16, 16 give the bytes 0x61 and
    // 0x04, with two bits left over. An "=" after a single digit yields nothing, since six bits
    // make no byte.
    const std::tuple<std::string, int, std::string> cases[] = {
        {"YWJj", -1, "abc"},
        {"YW Jj", -1, "abc"},
        {"Y\nWJ\r\nj", -1, "abc"},
        {"YW\x80J\xffj", -1, "abc"},
        {"YWJj", 2, "a"},
        {"YQ==", -1, "a"},
        {"YQ=Q", -1, std::string("\x61\x04", 2)},
        {"Y=", -1, ""},
        {"Y=Q", -1, ""},
        {"YQ", -1, "a"},
        {std::string("YW\0Jj", 5), -1, "a"},
        {"!!", -1, ""},
    };
    for (const auto& [text, len, bytes] : cases) EXPECT_EQ(Dec(text, len), bytes) << text;

    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // 256 bytes are 85 groups of three and one byte more, so this covers each byte value and a
    // padded end.
    EXPECT_EQ(Dec(Enc(all)), all);
}

TEST(EnvelopeText, PlainAndSealedRecords) {
    envelop sender, receiver, stranger;
    std::string plain;
    // With an empty receiver key nothing is encrypted: the record has isEcode "0" and just the
    // Base64 of the message. Comparing parsed JSON makes the order of the fields irrelevant.
    ASSERT_TRUE(RSAEnCode("hello", &sender, "", plain));
    EXPECT_EQ(json::parse(plain), json({{"cipher_text", ""}, {"isEcode", "0"}, {"sign_message", ""},
                                        {"strEncTxt", "aGVsbG8="}, {"strpub", ""}, {"type", ""}}));
    std::string out;
    ASSERT_TRUE(RSADeCode(plain, &receiver, "", out));
    EXPECT_EQ(out, "aGVsbG8=");  // the stored Base64 text, not the message

    std::string sealed;
    ASSERT_TRUE(RSAEnCode("secret message", &sender, receiver.getPubstr(), sealed));
    // A sealed record carries its sender's public key, but opening it still needs the key the
    // caller expects.
    EXPECT_EQ(Dec(json::parse(sealed)["strpub"].get<std::string>()), sender.getPubstr());
    ASSERT_TRUE(RSADeCode(sealed, &receiver, sender.getPubstr(), out));
    EXPECT_EQ(out, "secret message");

    // Without the expected sender's key, with another key, or with the
    // wrong receiver, the record does not open, and all alike.
    testing::internal::CaptureStdout();
    // Given a value first, to show that a failed RSADeCode empties the output.
    out = "x";
    EXPECT_FALSE(RSADeCode(sealed, &receiver, "", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(RSADeCode(sealed, &receiver, stranger.getPubstr(), out));
    EXPECT_FALSE(RSADeCode(sealed, &stranger, sender.getPubstr(), out));
    EXPECT_EQ(out, "");
    // A record that names the stranger as sender while sealed by another.
    json forged = json::parse(sealed);
    // The named sender and the expected key now agree, so only the signature, made with another
    // key, can give the forgery away.
    forged["strpub"] = Enc(stranger.getPubstr());
    EXPECT_FALSE(RSADeCode(forged.dump(), &receiver, stranger.getPubstr(), out));
    EXPECT_FALSE(RSADeCode("not json", &receiver, sender.getPubstr(), out));
    EXPECT_FALSE(RSAEnCode("m", &sender, "not a key", sealed));
    testing::internal::GetCapturedStdout();

    // The node's own keys open what was sealed for them.
    std::string forNode;
    ASSERT_TRUE(RSAEnCode("to the node", &sender, MagicSingleton<envelop>::GetInstance()->getPubstr(), forNode));
    std::string key = sender.getPubstr();
    // No receiver is passed: the process-wide envelop, whose key the text was sealed for, opens
    // it.
    ASSERT_TRUE(tool_DeCode(forNode, out, key));
    EXPECT_EQ(out, "to the node");
}

// ---- Remote signer ----

// A signing service on a loopback address of its own, at the signer port.
class FakeSigner {
public:
    using Answer = std::function<json(const json& request)>;
    // The handler and the thread both hold this, so the object must stay where it was built.
    explicit FakeSigner(Answer answer) : answer_(std::move(answer)) {
        std::random_device rd;
        host_ = "127." + std::to_string(1 + rd() % 250) + "." + std::to_string(rd() % 250) + "." +
                std::to_string(2 + rd() % 250);
        // Runs on a server thread. Only calls is atomic; messages and contentType are to be read
        // after the client call has returned.
        server_.Post("/getsigvalue_req", [this](const httplib::Request& req, httplib::Response& res) {
            ++calls;
            const json request = json::parse(req.body);
            messages.push_back(request["message"]);
            contentType = req.get_header_value("content-type");
            res.set_content(answer_(request).dump(), "application/json");
        });
        // Binding happens here and not on the thread, so ok() is final when the constructor
        // returns and clients can connect from then on.
        ok_ = server_.bind_to_port(host_, kRemoteSignerPort);
        if (ok_) thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FakeSigner() {
        // Makes listen_after_bind return; without it the join would never end. If binding failed
        // there is no thread to join.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    const std::string& host() const { return host_; }

    std::atomic<int> calls{0};
    std::vector<std::string> messages;
    std::string contentType;

private:
    Answer answer_;
    httplib::Server server_;
    std::thread thread_;
    std::string host_;
    bool ok_ = false;
};

void UseSigner(const ScratchDir& scratch, const std::string& host) {
    auto doc = json::parse(global::kConfigJson);
    if (!host.empty()) doc["remote_signer"] = host;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Config reads it.
    std::ofstream(scratch.path() / "config.json") << doc.dump();
    // An existing Config would be handed out again with its old values, so it is dropped before
    // the new file is read.
    MagicSingleton<Config>::DesInstance();
    bool ok = false;
    MagicSingleton<Config>::GetInstance(ok);
    ASSERT_TRUE(ok);
}

json SignedBy(const Account& account, const std::string& message) {
    std::string sign;
    EXPECT_TRUE(account.Sign(message, sign));
    // The error code is text, not a number, and both the signature and the key travel as Base64.
    return {{"ErrorCode", "0"}, {"signature", Enc(sign)}, {"pub", Enc(account.GetPubStr())}};
}

// At least one owner is required, since the first one also receives the output.
CTransaction OwnedBy(const std::vector<std::string>& owners) {
    CTransaction tx;
    for (const auto& o : owners) tx.mutable_utxo()->add_owner(o);
    auto* out = tx.mutable_utxo()->add_vout();
    out->set_addr(owners[0]);
    out->set_value(5);
    return tx;
}

TEST(RemoteSigner, AppendsOnlyGenuineSignatures) {
    ScratchDir scratch;
    Account owner(kBase58Ver_Normal), other(kBase58Ver_Normal), multi(kBase58Ver_MultiSign);
    std::function<json(const json&)> answer;
    // The signer calls answer through a reference, so assigning a new function changes its
    // behaviour between calls. Declared before the signer, answer also outlives the server thread.
    FakeSigner signer([&](const json& request) { return answer(request); });
    ASSERT_TRUE(signer.ok());
    UseSigner(scratch, signer.host());

    // Good answers for two owners, both asked the same digest.
    CTransaction tx = OwnedBy({owner.GetBase58(), multi.GetBase58()});
    answer = [&](const json& r) { return SignedBy(r["addr"] == owner.GetBase58() ? owner : other, r["message"]); };
    ASSERT_EQ(AddMutilSign_rpc(owner.GetBase58(), tx), 0);
    ASSERT_EQ(AddMutilSign_rpc(multi.GetBase58(), tx), 0);  // a "3..." address: no address test of the key
    ASSERT_EQ(tx.utxo().multisign_size(), 2);
    EXPECT_EQ(tx.utxo().multisign(0).pub(), owner.GetPubStr());
    EXPECT_EQ(tx.utxo().multisign(1).pub(), other.GetPubStr());
    ASSERT_EQ(signer.messages.size(), 2u);
    // The second request was made when the first signature was already in the transaction. Equal
    // messages show that the digest leaves the signatures out.
    EXPECT_EQ(signer.messages[0], signer.messages[1]);
    CTxUtxo bare = tx.utxo();
    bare.clear_multisign();
    EXPECT_EQ(signer.messages[0], getsha256hash(bare.SerializeAsString()));
    EXPECT_EQ(signer.contentType, "application/json");

    // Answers that must not count: the transaction stays as it was.
    const std::string before = tx.SerializeAsString();
    // The first row holds a genuine signature, but its key does not belong to the address asked
    // for. The second has the right key with a signature over other text.
    const std::tuple<const char*, std::function<json(const json&)>> refused[] = {
        {"another address's key", [&](const json& r) { return SignedBy(other, r["message"]); }},
        {"a bad signature", [&](const json& r) { return SignedBy(owner, "something else"); }},
        {"no signature", [&](const json&) { return json{{"ErrorCode", "0"}, {"pub", Enc(owner.GetPubStr())}}; }},
        {"not a record", [&](const json&) { return json::array(); }},
    };
    for (const auto& [what, fn] : refused) {
        answer = fn;
        EXPECT_EQ(AddMutilSign_rpc(owner.GetBase58(), tx), -2) << what;
        EXPECT_EQ(tx.SerializeAsString(), before) << what;
    }
    // An answer that reports an error is refused with the same code as a bad signature.
    answer = [&](const json&) { return json{{"ErrorCode", "1"}, {"ErrorMessage", "key locked"}}; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(AddMutilSign_rpc(owner.GetBase58(), tx), -2);
    // The signer's text goes to the log, never to the terminal.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(tx.SerializeAsString(), before);

    // Text that is no address has its own code, -1, unlike the -2 for a useless answer.
    EXPECT_EQ(AddMutilSign_rpc("not an address", tx), -1);
    MagicSingleton<Config>::DesInstance();
}

// The owners' signatures of the whole transaction: each into its owner's
// place, over the text without them, and only by that owner's key.
TEST(RemoteSigner, SignsEachOwnersPlaceOfTheWholeTransaction) {
    ScratchDir scratch;
    Account first(kBase58Ver_Normal), second(kBase58Ver_Normal), other(kBase58Ver_Normal);
    std::function<json(const json&)> answer = [&](const json& r) {
        return SignedBy(r["addr"] == first.GetBase58() ? first : second, r["message"]);
    };
    FakeSigner signer([&](const json& request) { return answer(request); });
    ASSERT_TRUE(signer.ok());
    UseSigner(scratch, signer.host());

    CTransaction tx = OwnedBy({first.GetBase58(), second.GetBase58()});
    // The second owner signs first, yet the signatures are read back below in the order of the
    // owners.
    ASSERT_EQ(AddOwnerSign_rpc(second.GetBase58(), tx), 0);  // in any order
    ASSERT_EQ(AddOwnerSign_rpc(first.GetBase58(), tx), 0);
    std::vector<CSign> signs;
    ASSERT_TRUE(ca_algorithm::ReadOwnerSigns(tx.reserve0(), 2, signs));
    EXPECT_EQ(signs[0].pub(), first.GetPubStr());
    EXPECT_EQ(signs[1].pub(), second.GetPubStr());
    // One text serves for both checks although the signatures were added one after the other, so
    // adding one does not invalidate the other.
    for (const CSign& sign : signs) EXPECT_EQ(ca_algorithm::VerifySign(sign, ca_algorithm::CalcOwnerSignText(tx)), 0);

    const std::string before = tx.SerializeAsString();
    // The signature itself is valid but made by a key that is not the first owner's. The one
    // already in place must survive the refusal.
    answer = [&](const json& r) { return SignedBy(other, r["message"]); };
    EXPECT_EQ(AddOwnerSign_rpc(first.GetBase58(), tx), -2);
    EXPECT_EQ(tx.SerializeAsString(), before);
    EXPECT_EQ(AddOwnerSign_rpc(other.GetBase58(), tx), -1);  // no owner of it
    MagicSingleton<Config>::DesInstance();
}

TEST(RemoteSigner, OffOrUnreachableGivesNoSignature) {
    ScratchDir scratch;
    Account owner(kBase58Ver_Normal);
    std::atomic<int> asked{0};
    FakeSigner signer([&](const json& r) { ++asked; return SignedBy(owner, r["message"]); });
    ASSERT_TRUE(signer.ok());

    // The fake signer is running all the same, so its count of zero shows that no request was
    // sent.
    UseSigner(scratch, "");  // no signer configured: nobody is asked
    CTransaction tx = OwnedBy({owner.GetBase58()});
    EXPECT_EQ(AddMutilSign_rpc(owner.GetBase58(), tx), -2);
    EXPECT_EQ(signer.calls, 0);

    std::string sign, pub;
    // The fake signer listens only on kRemoteSignerPort, so one port higher the client finds no
    // signer and must report failure.
    EXPECT_FALSE(jsonrpc_get_sigvalue(signer.host(), kRemoteSignerPort + 1, owner.GetBase58(), "m", sign, pub));
    EXPECT_TRUE(jsonrpc_get_sigvalue(signer.host(), kRemoteSignerPort, owner.GetBase58(), "m", sign, pub));
    EXPECT_EQ(pub, owner.GetPubStr());

    // A host that is no IPv4 address is refused with the configuration.
    auto doc = json::parse(global::kConfigJson);
    doc["remote_signer"] = "signer.example";
    std::ofstream(scratch.path() / "config.json") << doc.dump();
    MagicSingleton<Config>::DesInstance();
    bool ok = false;
    testing::internal::CaptureStderr();
    MagicSingleton<Config>::GetInstance(ok);
    // The message has to name the setting, so that the user can find the bad line.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\"remote_signer\""), std::string::npos);
    EXPECT_FALSE(ok);
    // Drops the refused configuration, so that the next user of Config builds a new one.
    MagicSingleton<Config>::DesInstance();
}

}  // namespace
