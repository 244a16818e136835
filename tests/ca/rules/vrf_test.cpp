/*
 * Pins down how nodes agree on a random draw: text is turned into numbers, an Ed25519 signature
 * serves as proof, and its hash is the output others recompute. The rest covers the store that
 * keeps such records by hash for 40 s and the JSON carried in a record's data. Store tests put a
 * test clock in place of the real one, so entries age by setting the time, except where the
 * store's own timer is awaited. Failure cases preset their outputs and check that these stay
 * unchanged.
 */
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ca/rules/clock.h"
#include "ca/rules/vrf.h"
#include "proto/record_data.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/time_units.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "tests/harness/wait.h"

namespace {

// 2024-03-01 00:00:00 UTC.
constexpr uint64_t kStart = 1709251200ULL * kSecond;

// The key of the first Ed25519 test vector of RFC 8032.
Account FixedAccount()
{
    // The 32-byte seed is the whole private key and OpenSSL derives the public half from it, so
    // the proof bytes expected below can be written out as constants.
    const std::string seed = Hex2Str("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    return Account(key, Base58Ver::kBase58Ver_Normal);
}

// Builds a key from the public bytes alone, as another node would hold it. The caller owns it: the
// deleter frees it, so pointers taken with get() must not outlive the returned object.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> PublicKey(const Account& account)
{
    EVP_PKEY* key = nullptr;
    EXPECT_TRUE(GetEDPubKeyByBytes(account.GetPubStr(), key));
    return {key, &EVP_PKEY_free};
}

Vrf Record(const std::string& data)
{
    Vrf vrf;
    setVrf(vrf, "proof", "pub", data);
    return vrf;
}

TEST(VrfNumbers, CharacterSumIndexAndFraction)
{
    VRF vrf;
    struct Case {
        std::string text;
        int64_t sum;
        uint32_t n;
        int index;
        double fraction;
    };
    // The sum of "abc" is 97 + 98 + 99 = 294. The index is the remainder by n, 294 % 5 = 4 and 294
    // % 4 = 2, and the fraction is the last two decimal digits over 100, 0.94.
    const std::vector<Case> cases = {
        {"abc", 294, 5, 4, 0.94},
        {"abc", 294, 4, 2, 0.94},
        // An n of 0 draws 0 instead of dividing by zero.
        {"abc", 294, 0, 0, 0.94},
        {"", 0, 5, 0, 0.0},
        // The bounds of an output's sum: 64 times '0', 64 times 'f'.
        {std::string(64, '0'), 3072, 5, 2, 0.72},
        {std::string(64, 'f'), 6528, 5, 3, 0.28},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vrf.stringToll(c.text), c.sum);
        EXPECT_EQ(vrf.GetRandNum(c.text, c.n), c.index);
        EXPECT_DOUBLE_EQ(vrf.GetRandNum(c.text), c.fraction);
    }
    // Bytes count as signed 8-bit values.
    EXPECT_EQ(vrf.stringToll("\x80\xff" "a"), -128 - 1 + 97);
}

TEST(VrfProof, SameKeyAndInputGiveTheSameProofOnEveryNode)
{
    VRF vrf;
    // Two accounts of the same key stand for the key on two nodes.
    const Account first = FixedAccount();
    const Account second = FixedAccount();
    ASSERT_NE(first.GetKey(), nullptr);

    std::string output1, proof1, output2, proof2;
    ASSERT_EQ(vrf.CreateVRF(first.GetKey(), "abc", output1, proof1), 0);
    ASSERT_EQ(vrf.CreateVRF(second.GetKey(), "abc", output2, proof2), 0);
    EXPECT_EQ(proof1, proof2);
    EXPECT_EQ(output1, output2);
    // Ed25519 signing uses no random number, so proving the same input again yields the same
    // bytes.
    ASSERT_EQ(vrf.CreateVRF(first.GetKey(), "abc", output2, proof2), 0);
    EXPECT_EQ(proof1, proof2);

    // Pure Ed25519 over the 64 hex characters of SHA-256("abc"); the output
    // is the SHA-256 hex of the 64 proof bytes.
    EXPECT_EQ(Str2Hex(proof1),
              "95e4d2cb630635bb26c7f76a1b0d058ad40ee46c484c4b1ce39bd8de9314d231"
              "e4e66b6c618a4fee7b597f73ea2a2bf0923845e08d644ebb62aa563433a32a0a");
    EXPECT_EQ(output1, "14bbffe32f934b23c03e15f38034609ee97756663ebbd4b62cdd4d0d2920a72e");

    // Any node holding the public key recomputes the prover's output.
    auto pub = PublicKey(first);
    std::string checked;
    ASSERT_EQ(vrf.VerifyVRF(pub.get(), "abc", checked, proof1), 0);
    EXPECT_EQ(checked, output1);
}

TEST(VrfProof, RefusedProofsAndKeysLeaveTheOutputs)
{
    VRF vrf;
    const Account prover = FixedAccount();
    // A default-built account brings a key of its own, so its proofs are genuine but belong to
    // another node.
    const Account other;
    std::string output, proof;
    ASSERT_EQ(vrf.CreateVRF(prover.GetKey(), "input", output, proof), 0);

    std::string other_output, other_proof;
    ASSERT_EQ(vrf.CreateVRF(other.GetKey(), "input", other_output, other_proof), 0);
    EXPECT_NE(other_proof, proof);

    auto prover_pub = PublicKey(prover);
    auto other_pub = PublicKey(other);
    std::string tampered = proof;
    tampered[10] ^= 1;
    struct Case {
        const char* what;
        EVP_PKEY* key;
        std::string input;
        std::string proof;
    };
    const std::vector<Case> cases = {
        {"another input", prover_pub.get(), "input2", proof},
        {"another node's key", other_pub.get(), "input", proof},
        {"another node's proof", prover_pub.get(), "input", other_proof},
        {"changed proof", prover_pub.get(), "input", tampered},
        {"empty proof", prover_pub.get(), "input", ""},
        {"no key", nullptr, "input", proof},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The preset text shows that a refusal writes nothing; a caller has to go by the return
        // code, not by the output.
        std::string out = "kept";
        EXPECT_EQ(vrf.VerifyVRF(c.key, c.input, out, c.proof), -1);
        EXPECT_EQ(out, "kept");
    }

    // A key without its private half cannot prove.
    for (EVP_PKEY* key : {prover_pub.get(), static_cast<EVP_PKEY*>(nullptr)})
    {
        std::string out = "kept", out_proof = "kept";
        EXPECT_EQ(vrf.CreateVRF(key, "input", out, out_proof), -1);
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(out_proof, "kept");
    }
}

// Runs the store on a test clock that starts at kStart. The clock is shared by the whole process,
// so TearDown takes it away before another test runs.
class VrfStore : public ::testing::Test {
protected:
    void SetUp() override { SetNow(kStart); }
    void TearDown() override { ca_clock::SetForTest({}); }
    // `now` is captured by value because the function is called after this one has returned, by
    // the store's timer as well.
    static void SetNow(uint64_t now) { ca_clock::SetForTest([now] { return now; }); }

    // Whether each of the three maps holds the hash.
    static void ExpectHeld(VRF& store, const std::string& hash, bool held)
    {
        std::pair<std::string, Vrf> record;
        std::pair<std::string, std::vector<std::string>> nodes;
        EXPECT_EQ(store.getVrfInfo(hash, record), held) << hash;
        EXPECT_EQ(store.getTxVrfInfo(hash, record), held) << hash;
        EXPECT_EQ(store.getVerifyNodes(hash, nodes), held) << hash;
    }
    // The tag goes in as record data and as the only node, so a read shows which insertion it came
    // from.
    static void AddEverywhere(VRF& store, const std::string& hash, const std::string& tag)
    {
        store.addVrfInfo(hash, Record(tag));
        store.addTxVrfInfo(hash, Record(tag));
        store.addVerifyNodes(hash, {tag});
    }
};

TEST_F(VrfStore, FirstInsertionUnderAHashWins)
{
    VRF store;
    AddEverywhere(store, "h1", "first");
    // 30 s is within the 40 s limit, so the first entries are still there when the second ones
    // arrive.
    SetNow(kStart + 30 * kSecond);
    AddEverywhere(store, "h1", "second");

    std::pair<std::string, Vrf> record{"untouched", Record("untouched")};
    ASSERT_TRUE(store.getVrfInfo("h1", record));
    EXPECT_EQ(record.first, "h1");
    EXPECT_EQ(record.second.data(), "first");
    EXPECT_EQ(record.second.vrfsign().sign(), "proof");
    ASSERT_TRUE(store.getTxVrfInfo("h1", record));
    EXPECT_EQ(record.second.data(), "first");
    std::pair<std::string, std::vector<std::string>> nodes;
    ASSERT_TRUE(store.getVerifyNodes("h1", nodes));
    EXPECT_EQ(nodes, (std::pair<std::string, std::vector<std::string>>{"h1", {"first"}}));

    // The later insertion did not refresh the time either: the entries go
    // 40 s after the first one.
    SetNow(kStart + 40 * kSecond + 1);
    // The second insertion is only about 10 s old here, so an entry whose time had been refreshed
    // would survive this sweep.
    store.Sweep();
    ExpectHeld(store, "h1", false);

    // Absent hashes leave the out pair as it was.
    std::pair<std::string, Vrf> absent{"untouched", Record("untouched")};
    EXPECT_FALSE(store.getVrfInfo("h1", absent));
    EXPECT_EQ(absent.first, "untouched");
    EXPECT_EQ(absent.second.data(), "untouched");
}

TEST_F(VrfStore, MapsAreSeparate)
{
    VRF store;
    store.addVrfInfo("block", Record("verifiers"));
    store.addTxVrfInfo("tx", Record("packager"));
    store.addVerifyNodes("nodes", {"1A", "1B"});
    std::pair<std::string, Vrf> record;
    std::pair<std::string, std::vector<std::string>> nodes;
    EXPECT_FALSE(store.getTxVrfInfo("block", record));
    EXPECT_FALSE(store.getVerifyNodes("block", nodes));
    EXPECT_FALSE(store.getVrfInfo("tx", record));
    EXPECT_FALSE(store.getVrfInfo("nodes", record));
    EXPECT_TRUE(store.getVrfInfo("block", record));
    EXPECT_TRUE(store.getTxVrfInfo("tx", record));
    EXPECT_TRUE(store.getVerifyNodes("nodes", nodes));
}

TEST_F(VrfStore, SweepDropsEntriesOlderThanFortySeconds)
{
    VRF store;
    AddEverywhere(store, "old", "old");
    SetNow(kStart + 10 * kSecond);
    AddEverywhere(store, "young", "young");

    SetNow(kStart + 40 * kSecond);
    // An age of exactly 40 s is still within the limit; one clock unit more is not.
    store.Sweep();
    ExpectHeld(store, "old", true);

    SetNow(kStart + 40 * kSecond + 1);
    store.Sweep();
    ExpectHeld(store, "old", false);
    ExpectHeld(store, "young", true);

    // A clock set back makes the remaining entries lie ahead of it: they go.
    SetNow(kStart);
    store.Sweep();
    ExpectHeld(store, "young", false);
}

TEST_F(VrfStore, RemoveLeavesTheRecord)
{
    VRF store;
    AddEverywhere(store, "h1", "first");
    // The call takes nothing out of the three maps; in these tests entries leave by age alone,
    // through the sweep.
    store.removeVrfInfo("h1");
    ExpectHeld(store, "h1", true);
}

TEST_F(VrfStore, TimerSweepsOnItsOwn)
{
    VRF store;
    AddEverywhere(store, "h1", "first");
    // The test clock puts the entries past the limit at once, but the sweep itself waits for the
    // timer, which follows real time.
    SetNow(kStart + 41 * kSecond);
    // The timer runs every 3 s of real time; allow for a slow machine.
    std::pair<std::string, Vrf> record;
    zavtest::WaitUntil([&] { return !store.getVrfInfo("h1", record); }, std::chrono::milliseconds(50));
    ExpectHeld(store, "h1", false);
}

class VrfData : public ::testing::Test {
protected:
    std::string LogText() const { return log_->Text(); }

private:
    // Declared before the log, so the directory exists when the logger opens its files there and
    // is removed only after the logger has closed.
    ScratchDir dir_;
    std::unique_ptr<rulestest::CapturedLog> log_ = std::make_unique<rulestest::CapturedLog>();
};

TEST(VrfRecord, SetVrfFillsTheRecord)
{
    Vrf vrf;
    // A proof is raw bytes; without the explicit length the string would end at the zero byte and
    // hold one byte instead of three.
    setVrf(vrf, std::string("\x01\x00\x02", 3), "der", "{}");
    EXPECT_EQ(vrf.vrfsign().sign(), std::string("\x01\x00\x02", 3));
    EXPECT_EQ(vrf.vrfsign().pub(), "der");
    EXPECT_EQ(vrf.data(), "{}");
}

TEST_F(VrfData, EachFormReadsItsOwnRecords)
{
    std::string hash;
    // Starts at a value none of these records holds, so the 0 below is known to have been read.
    int range = -5;
    ASSERT_EQ(getVrfdata(Record(VrfPackagerData("blk")), hash, range), 0);
    EXPECT_EQ(hash, "blk");
    EXPECT_EQ(range, 0);
    ASSERT_EQ(getVrfdata(Record(VrfVerifierData("blk2")), hash, range), 0);
    EXPECT_EQ(hash, "blk2");

    std::string target;
    // The type of the third argument picks the form: an int reads "range", a string reads
    // "targetAddr".
    ASSERT_EQ(getVrfdata(Record(VrfFlowSignerData("tx", "1Target")), hash, target), 0);
    EXPECT_EQ(hash, "tx");
    EXPECT_EQ(target, "1Target");
    EXPECT_EQ(LogText().find("getVrfdata json parse fail !"), std::string::npos);
}

TEST_F(VrfData, MissingOrMistypedKeysFailWithTheirLog)
{
    // The last entry is 2^32, which cut down to 32 bits would pass for a range of 0, so it has to
    // be refused instead.
    const std::vector<std::string> range_failures = {
        VrfFlowSignerData("tx", "1Target"),  // no "range"
        "",
        "not json",
        "[]",
        R"({"range":0})",
        R"({"hash":1,"range":0})",
        R"({"hash":"h","range":"0"})",
        R"({"hash":"h","range":4294967296})",
    };
    for (const std::string& data : range_failures)
    {
        SCOPED_TRACE(data);
        std::string hash = "kept";
        int range = -5;
        EXPECT_EQ(getVrfdata(Record(data), hash, range), -1);
        // Some of these records hold a good hash; it is kept back as well, since nothing is
        // written unless both keys read well.
        EXPECT_EQ(hash, "kept");
        EXPECT_EQ(range, -5);
    }
    EXPECT_NE(LogText().find("[error]:getVrfdata json parse fail !"), std::string::npos);

    // The same rule for the string form: the first two records carry a usable hash, and still
    // neither output changes.
    const std::vector<std::string> target_failures = {
        VrfPackagerData("blk"),  // no "targetAddr"
        R"({"hash":"h","targetAddr":7})",
        "{",
    };
    for (const std::string& data : target_failures)
    {
        SCOPED_TRACE(data);
        std::string hash = "kept", target = "kept";
        EXPECT_EQ(getVrfdata(Record(data), hash, target), -1);
        EXPECT_EQ(hash, "kept");
        EXPECT_EQ(target, "kept");
    }
}

}  // namespace
