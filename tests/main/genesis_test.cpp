// The built-in genesis blocks: their form, that their hashes and signatures
// are what the chain rules recompute, and that the generator makes the test
// block again from the committed test keys.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "utils/accounts/account.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "tests/harness/node_harness.h"

namespace zavtest {
namespace {

namespace fs = std::filesystem;

// Both built-in blocks, whichever of them this build carries.
namespace test_block {
#include "common/genesis_block_test.inc"
#include "common/genesis_recipients_test.inc"
}
namespace default_block {
#include "common/genesis_block_default.inc"
#include "common/genesis_recipients_default.inc"
}

using RecipientTable = std::pair<const char*, uint64_t>[237];

// The two includes define the same names, so each entry refers to the constants of one namespace.
// The array type carries its length: a table without exactly 237 rows does not compile here.
struct Genesis {
    const char* name;
    const std::string& owner;
    const std::string& raw;
    const std::string& chain_name;
    const RecipientTable& recipients;
};
// The order matters: BuildCarriesTheBlockItIsMadeFor takes the test block by index 0 and the
// default block by index 1.
const Genesis kBlocks[] = {
    {"test", test_block::kInitAccountBase58Addr, test_block::kGenesisBlockRaw, test_block::kGenesisChainName,
     test_block::kGenesisRecipients},
    {"default", default_block::kInitAccountBase58Addr, default_block::kGenesisBlockRaw,
     default_block::kGenesisChainName, default_block::kGenesisRecipients},
};

// ASSERT cannot be used in a function that returns a value, so a failed parse is recorded and the
// block still returned; the caller asserts the transaction count before it indexes.
CBlock Parse(const std::string& raw) {
    CBlock block;
    EXPECT_TRUE(block.ParseFromString(Hex2Str(raw)));
    return block;
}

// A public key that cannot be decoded counts as a failed signature. The decoded key belongs to
// this function, which frees it.
bool Verifies(const CSign& sign, const std::string& text) {
    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(sign.pub(), key)) return false;
    bool ok = ED25519VerifyMessage(text, key, sign.sign());
    EVP_PKEY_free(key);
    return ok;
}

TEST(Genesis, BuildCarriesTheBlockItIsMadeFor) {
#ifdef ZAV_TEST_GENESIS
    const Genesis& carried = kBlocks[0];
#else
    const Genesis& carried = kBlocks[1];
#endif
    EXPECT_EQ(global::ca::kGenesisBlockRaw, carried.raw);
    EXPECT_EQ(global::ca::kInitAccountBase58Addr, carried.owner);
}

class GenesisBlock : public testing::TestWithParam<Genesis> {};

INSTANTIATE_TEST_SUITE_P(BothBlocks, GenesisBlock, testing::ValuesIn(kBlocks),
                         [](const testing::TestParamInfo<Genesis>& p) { return std::string(p.param.name); });

// ASSERT stands where later lines index into what was checked; the rest uses EXPECT, so one run
// shows every field that differs.
TEST_P(GenesisBlock, FormAndHashes) {
    const std::string& raw = GetParam().raw;
    ASSERT_FALSE(raw.empty());
    // Only lower-case digits pass, since the round trip below compares the hex as text.
    EXPECT_EQ(raw.find_first_not_of("0123456789abcdef"), std::string::npos);
    CBlock block;
    ASSERT_TRUE(block.ParseFromString(Hex2Str(raw)));
    EXPECT_EQ(Str2Hex(block.SerializeAsString()), raw);  // canonical encoding

    EXPECT_EQ(block.version(), 0u);
    EXPECT_EQ(block.height(), 0u);
    EXPECT_EQ(block.time(), global::ca::kGenesisTime);
    // The field holds sixty-four '0' characters, the width of a SHA-256 in hex, not 32 zero bytes.
    EXPECT_EQ(block.prevhash(), std::string(64, '0'));
    EXPECT_EQ(block.sign_size(), 0);
    EXPECT_EQ(block.data(), R"({"Name":")" + GetParam().chain_name + R"(","Type":"Genesis"})");
    ASSERT_EQ(block.txs_size(), 1);
    EXPECT_EQ(block.hash(), ca_algorithm::CalcBlockHash(block));
    EXPECT_EQ(block.merkleroot(), ca_algorithm::CalcBlockMerkle(block));

    const CTransaction& tx = block.txs(0);
    const std::string& owner = GetParam().owner;
    EXPECT_EQ(owner.size(), 33u);  // begins with "1", version 0
    EXPECT_TRUE(CheckBase58Addr(owner, kBase58Ver_Normal));
    EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));
    // With a single transaction there is nothing to pair, so the Merkle root is that transaction's
    // hash itself.
    EXPECT_EQ(block.merkleroot(), tx.hash());
    EXPECT_EQ(tx.time(), global::ca::kGenesisTime);
    EXPECT_EQ(tx.type(), global::ca::kGenesisTransactionType);
    EXPECT_EQ(tx.txtype(), 4294967295u);
    EXPECT_EQ(tx.identity(), owner);
    EXPECT_EQ(tx.consensus(), 0u);
    EXPECT_TRUE(tx.data().empty());
    EXPECT_EQ(tx.verifysign_size(), 0);

    const CTxUtxo& utxo = tx.utxo();
    ASSERT_EQ(utxo.owner_size(), 1);
    EXPECT_EQ(utxo.owner(0), owner);
    ASSERT_EQ(utxo.vin_size(), 1);
    ASSERT_EQ(utxo.vin(0).prevout_size(), 1);
    EXPECT_EQ(utxo.vin(0).prevout(0).hash(), std::string(64, '0'));
    EXPECT_EQ(utxo.vin(0).prevout(0).n(), 0u);

    // Outputs: 67,392,763 coins to the genesis address, then 11,001 coins to
    // each recipient of the table in ascending address order; 70,000,000
    // coins in all.
    std::map<std::string, uint64_t> table;
    // The map sorts the rows by address whatever their order in the table, and emplace reports an
    // address listed twice. The figure is 11,000 in each row, while the output checked below
    // carries 11,001 coins.
    for (const auto& [addr, figure] : GetParam().recipients) {
        EXPECT_TRUE(table.emplace(addr, figure).second) << addr << " twice";
        EXPECT_TRUE(CheckBase58Addr(addr, kBase58Ver_Normal)) << addr;
        EXPECT_EQ(figure, 11000u);
    }
    // The genesis account is no recipient, so output 0 is the only one that pays it.
    EXPECT_EQ(table.count(owner), 0u);
    // One output for the owner and 237 for the recipients. The loop below moves one table row on
    // per output, so the count has to be settled first.
    ASSERT_EQ(utxo.vout_size(), 238);
    EXPECT_EQ(utxo.vout(0).addr(), owner);
    // Values are in units of 1/100,000,000 coin: 67,392,763 coins make 6,739,276,300,000,000.
    EXPECT_EQ(utxo.vout(0).value(), 6739276300000000);
    int64_t sum = utxo.vout(0).value();
    auto row = table.begin();
    for (int i = 1; i < utxo.vout_size(); ++i, ++row) {
        sum += utxo.vout(i).value();
        EXPECT_EQ(utxo.vout(i).addr(), row->first) << i;
        EXPECT_EQ(utxo.vout(i).value(), 1100100000000) << i;
        // Output 1 is the first recipient; the owner's output before it takes no part in the
        // address order.
        if (i > 1) {
            EXPECT_LT(utxo.vout(i - 1).addr(), utxo.vout(i).addr()) << i;
        }
    }
    // 237 times 11,001 is 2,607,237 coins; with the owner's 67,392,763 that makes 70,000,000.
    EXPECT_EQ(sum, 7000000000000000);

    // The owner signed the input and the whole UTXO set.
    CTxInput input = utxo.vin(0);
    // A signature cannot cover itself, so it is cleared on a copy before the input is serialized
    // and hashed.
    input.clear_vinsign();
    // Verifying alone would accept a good signature by any key; the address derived from the
    // public key ties it to the owner.
    EXPECT_EQ(GetBase58Addr(utxo.vin(0).vinsign().pub()), owner);
    EXPECT_TRUE(Verifies(utxo.vin(0).vinsign(), getsha256hash(input.SerializeAsString())));
    ASSERT_EQ(utxo.multisign_size(), 1);
    CTxUtxo unsigned_utxo = utxo;
    // Only the set's own signature is cleared. The input keeps its vinsign, so the input must be
    // signed first and any later change to that signature breaks this one.
    unsigned_utxo.clear_multisign();
    EXPECT_EQ(GetBase58Addr(utxo.multisign(0).pub()), owner);
    EXPECT_TRUE(Verifies(utxo.multisign(0), getsha256hash(unsigned_utxo.SerializeAsString())));
}

// Each committed recipient key belongs to its output of the test block:
// key k pays output k + 1, and the owner key is the genesis account's.
TEST(GenesisKeys, TestKeysOwnTheTestBlocksOutputs) {
    // A file that is missing or holds no readable key gives an empty string, which matches no
    // address.
    auto address_of = [](const std::string& file) {
        FILE* pem = fopen(file.c_str(), "r");
        EVP_PKEY* key = pem ? PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
        if (pem) fclose(pem);
        return key ? Account(key, kBase58Ver_Normal).GetBase58() : std::string();
    };
    const CBlock block = Parse(test_block::kGenesisBlockRaw);
    ASSERT_EQ(block.txs_size(), 1);
    const CTxUtxo& utxo = block.txs(0).utxo();
    const std::string owner = test_block::kInitAccountBase58Addr;
    EXPECT_EQ(address_of(GenesisKeyDir() + "/cert/" + owner + ".private"), owner);

    const std::vector<std::string> keys = GenesisRecipientKeys();
    ASSERT_EQ(keys.size() + 1, static_cast<size_t>(utxo.vout_size()));
    // The key list has to come in the order of the outputs. Name and content are checked apart: a
    // key stored under another account's address passes the first check and fails the second.
    for (size_t k = 0; k < keys.size(); ++k) {
        const std::string& addr = utxo.vout(static_cast<int>(k) + 1).addr();
        EXPECT_EQ(fs::path(keys[k]).filename(), addr + ".private") << k;
        EXPECT_EQ(address_of(keys[k]), addr) << keys[k];
    }
}

// If the tool cannot be started, the result goes back with its status unset; callers assert on the
// status before they read the exit code.
RunResult RunGenerator(const std::string& workdir) {
    NodeOptions options;
    options.workdir = workdir;
    options.program = std::string(ZAV_BINARY_DIR) + "/tools/zav_genesis_gen";
    NodeProcess tool(options);
    RunResult result;
    if (!tool.Start()) return result;
    // Should the tool read its input, it meets end of file instead of waiting for the time limit.
    tool.CloseStdin();
    result.status = tool.Wait(60s);
    result.out = tool.Stdout();
    result.err = tool.Stderr();
    return result;
}

TEST(GenesisGenerator, MakesTheTestBlockAgainFromTheTestKey) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    // Both runs must print the same bytes as the built-in block. Ed25519 signatures are
    // deterministic, so a difference means that something else, such as the current time, got into
    // the block.
    for (int run = 0; run < 2; ++run) {
        const std::string dir = MakeTestDir("generator");
        // Another account beside it: the genesis account is still the one
        // that signs.
        InstallKey(dir, GenesisRecipientKeys().front());
        InstallKey(dir, GenesisKeyDir() + "/cert/" + global::ca::kInitAccountBase58Addr + ".private");
        RunResult r = RunGenerator(dir);
        ASSERT_TRUE(r.status && r.status->exited) << r.err;
        EXPECT_EQ(r.status->code, 0) << r.err;
        // The whole of stdout is compared, so any extra message there fails the test as well.
        EXPECT_EQ(r.out, "\n" + global::ca::kGenesisBlockRaw + "\n") << "run " << run;
    }
}

TEST(GenesisGenerator, WithoutTheGenesisKeyPrintsNoBlock) {
    // A recipient's key, and no key at all (the generator's account manager
    // then makes a fresh one).
    for (const std::string& key : {GenesisRecipientKeys().back(), std::string()}) {
        const std::string dir = MakeTestDir("generator-nokey");
        // The empty string stands for the case with no key installed.
        if (!key.empty()) InstallKey(dir, key);
        RunResult r = RunGenerator(dir);
        ASSERT_TRUE(r.status && r.status->exited) << r.err;
        // The failure must show in the exit code as well as in the text, and the exact match on
        // stdout rules out a block printed beside the message.
        EXPECT_EQ(r.status->code, 1);
        EXPECT_EQ(r.out, "The Genesis account is not in the node list !\n") << key;
    }
}

}  // namespace
}  // namespace zavtest
