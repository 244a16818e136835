// The built-in genesis block: its form, and that its hashes and signatures
// are what the chain rules recompute.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "block.pb.h"
#include "ca/ca_algorithm.h"
#include "common/global.h"
#include "utils/account.h"
#include "utils/base58.h"
#include "utils/hash.h"
#include "utils/hex_code.h"

namespace {

// Both built-in blocks, whichever of them this build carries.
namespace test_block {
#include "common/genesis_block_test.inc"
}
namespace default_block {
#include "common/genesis_block_default.inc"
}

struct Genesis {
    const char* name;
    const std::string& owner;
    const std::string& raw;
};
const Genesis kBlocks[] = {
    {"test", test_block::kInitAccountBase58Addr, test_block::kGenesisBlockRaw},
    {"default", default_block::kInitAccountBase58Addr, default_block::kGenesisBlockRaw},
};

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

TEST_P(GenesisBlock, FormAndHashes) {
    const std::string& raw = GetParam().raw;
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.find_first_not_of("0123456789abcdef"), std::string::npos);
    CBlock block;
    ASSERT_TRUE(block.ParseFromString(Hex2Str(raw)));
    EXPECT_EQ(Str2Hex(block.SerializeAsString()), raw);  // canonical encoding

    EXPECT_EQ(block.version(), 0u);
    EXPECT_EQ(block.height(), 0u);
    EXPECT_EQ(block.time(), global::ca::kGenesisTime);
    EXPECT_EQ(block.prevhash(), std::string(64, '0'));
    EXPECT_EQ(block.sign_size(), 0);
    EXPECT_EQ(block.data().find(R"("Type":"Genesis")"), block.data().size() - 17);
    ASSERT_EQ(block.txs_size(), 1);
    EXPECT_EQ(block.hash(), ca_algorithm::CalcBlockHash(block));
    EXPECT_EQ(block.merkleroot(), ca_algorithm::CalcBlockMerkle(block));

    const CTransaction& tx = block.txs(0);
    const std::string& owner = GetParam().owner;
    EXPECT_EQ(owner.size(), 33u);  // begins with "1", version 0
    EXPECT_TRUE(CheckBase58Addr(owner, kBase58Ver_Normal));
    EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));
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

    // Outputs: the genesis address first, then distinct holders with equal
    // amounts; all of them add up to the circulation.
    ASSERT_GE(utxo.vout_size(), 1);
    EXPECT_EQ(utxo.vout(0).addr(), owner);
    int64_t sum = 0;
    std::set<std::string> addrs;
    for (int i = 0; i < utxo.vout_size(); ++i) {
        sum += utxo.vout(i).value();
        EXPECT_TRUE(CheckBase58Addr(utxo.vout(i).addr(), kBase58Ver_Normal));
        EXPECT_TRUE(addrs.insert(utxo.vout(i).addr()).second);
        if (i > 1) {
            EXPECT_EQ(utxo.vout(i).value(), utxo.vout(1).value());
        }
    }
    EXPECT_EQ(sum, 7000000000000000);

    // The owner signed the input and the whole UTXO set.
    CTxInput input = utxo.vin(0);
    input.clear_vinsign();
    EXPECT_EQ(GetBase58Addr(utxo.vin(0).vinsign().pub()), owner);
    EXPECT_TRUE(Verifies(utxo.vin(0).vinsign(), getsha256hash(input.SerializeAsString())));
    ASSERT_EQ(utxo.multisign_size(), 1);
    CTxUtxo unsigned_utxo = utxo;
    unsigned_utxo.clear_multisign();
    EXPECT_EQ(GetBase58Addr(utxo.multisign(0).pub()), owner);
    EXPECT_TRUE(Verifies(utxo.multisign(0), getsha256hash(unsigned_utxo.SerializeAsString())));
}

}  // namespace
