// Transaction hash, block hash, Merkle root and the sync digest of hash lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "ca/sync/sync_block.h"
#include "transaction.pb.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"

namespace {

// Pins the digests that identify transactions and blocks, and the rule for which bytes go into
// them. SampleTx builds a transaction without `hash` or flow signatures, so its plain
// serialization is what gets hashed, and the tests then add or change fields to see whether the
// digest moves. Block tests go in the order the data depends on: transaction hashes, then the
// Merkle root over them, then the block hash over both. The streamed block hash is checked against
// the same bytes cut first and hashed afterwards, and literal digests fix the Merkle root and the
// digest of sorted hash lists.
const std::string kH0 = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
const std::string kH1 = "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed";
const std::string kH2 = "3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3";
// SHA-256 of zero bytes, which is what a record with no field set serializes to.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Leaves `hash` and `verifySign` unset on purpose: callers compare the transaction hash with the
// digest of the whole serialization, which only holds while there is nothing to cut out.
CTransaction SampleTx()
{
    CTransaction tx;
    tx.set_time(1689724800000001ull);
    tx.set_identity("1PackagerAddress");
    tx.set_type("Tx");
    tx.set_consensus(15);
    tx.set_txtype(1);
    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner("1Owner");
    CTxInput* vin = utxo->add_vin();
    vin->add_prevout()->set_hash(kH0);
    vin->mutable_vinsign()->set_sign("s");
    vin->mutable_vinsign()->set_pub("p");
    CTxOutput* out = utxo->add_vout();
    out->set_addr("1Receiver");
    out->set_value(100);
    utxo->add_multisign()->set_pub("p");
    return tx;
}

}  // namespace

TEST(TransactionHash, FixedVectors)
{
    EXPECT_EQ(ca_algorithm::CalcTransactionHash(CTransaction()), kEmptyDigest);
    CTransaction genesis_type;
    // With this one field set the hashed input is six bytes: the tag 48 (9 * 8 + 0) and the varint
    // ff ff ff ff 0f.
    genesis_type.set_txtype(4294967295u);
    EXPECT_EQ(ca_algorithm::CalcTransactionHash(genesis_type),
              "9fe31e8913a9d52e1c8b65eb282f68f5004475b93b63f36ad219e7916fc7c650");
}

TEST(TransactionHash, CoversEverythingButHashAndFlowSignatures)
{
    const CTransaction base = SampleTx();
    const std::string hash = ca_algorithm::CalcTransactionHash(base);
    EXPECT_EQ(hash, getsha256hash(base.SerializeAsString()));

    CTransaction signed_tx = base;
    signed_tx.set_hash(hash);
    // Signatures are added after the hash is known, so the hash must stay the same however many
    // signers follow.
    for (int i = 0; i < 20; ++i) signed_tx.add_verifysign()->set_pub("signer" + std::to_string(i));
    EXPECT_EQ(ca_algorithm::CalcTransactionHash(signed_tx), hash);
    // The caller's record is not touched.
    EXPECT_EQ(signed_tx.verifysign_size(), 20);
    EXPECT_EQ(signed_tx.hash(), hash);

    // Any other field changes the hash, down to the empty-but-present utxo.
    const std::vector<void (*)(CTransaction&)> changes = {
        [](CTransaction& t) { t.set_info("i"); },
        [](CTransaction& t) { t.set_reserve1("r"); },
        [](CTransaction& t) { t.set_n(1); },
        [](CTransaction& t) { t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->set_sign("t"); },
        [](CTransaction& t) { t.mutable_utxo()->mutable_multisign(0)->set_sign("m"); },
        [](CTransaction& t) { t.mutable_utxo()->mutable_vin(0)->mutable_prevout(0)->set_n(1); },
        [](CTransaction& t) { t.set_data(R"({"TxInfo":{"UnstakeUtxo":"x"}})"); },
        [](CTransaction& t) { t.clear_utxo(); },
    };
    // Signatures nested in the utxo (`vinSign`, `multiSign`) do count; only the top-level
    // `verifySign` is left out. Each change starts from a fresh copy of `base`, so one change
    // cannot hide another.
    for (size_t i = 0; i < changes.size(); ++i)
    {
        CTransaction changed = base;
        changes[i](changed);
        EXPECT_NE(ca_algorithm::CalcTransactionHash(changed), hash) << "change " << i;
    }
    CTransaction empty_utxo;
    // mutable_utxo() alone marks the message as present, which serializes as 32 00 (field 6,
    // length 0) instead of nothing.
    empty_utxo.mutable_utxo();
    EXPECT_NE(ca_algorithm::CalcTransactionHash(empty_utxo), kEmptyDigest);
}

TEST(TransactionHash, UnknownFieldsFromTheWireCount)
{
    const CTransaction base = SampleTx();
    const std::string wire = base.SerializeAsString() + Hex2Str("a2010178");  // field 20: "x"
    CTransaction received;
    ASSERT_TRUE(received.ParseFromString(wire));
    // Protobuf keeps unknown fields and writes them after the known ones. The extra field stands
    // at the end of `wire`, so the bytes come back unchanged.
    EXPECT_EQ(received.SerializeAsString(), wire);
    EXPECT_NE(ca_algorithm::CalcTransactionHash(received), ca_algorithm::CalcTransactionHash(base));
    EXPECT_EQ(ca_algorithm::CalcTransactionHash(received), getsha256hash(wire));

    // A record that carries the number of `hash` (5) or `verifySign` (12)
    // with another wire type is unknown to the schema, not the cleared
    // field: it counts like any other byte.
    for (const char* pad : {"2801", "6001", "2d01020304"})
    {
        // The pads decode as 28 = 5 * 8 + 0 (field 5 as varint), 60 = 12 * 8 + 0 (field 12 as
        // varint) and 2d = 5 * 8 + 5 (field 5 as four fixed bytes). Cutting by field number alone
        // would wrongly drop them.
        const std::string padded = base.SerializeAsString() + Hex2Str(pad);
        CTransaction tx;
        ASSERT_TRUE(tx.ParseFromString(padded)) << pad;
        EXPECT_NE(ca_algorithm::CalcTransactionHash(tx), ca_algorithm::CalcTransactionHash(base)) << pad;
        EXPECT_EQ(ca_algorithm::CalcTransactionHash(tx), getsha256hash(padded)) << pad;
    }
}

TEST(BlockHash, CoversEverythingButHashAndSignatures)
{
    CBlock block;
    block.set_time(1689724800000002ull);
    block.set_prevhash(std::string(64, '0'));
    block.set_height(1);
    CTransaction tx = SampleTx();
    // The hash must be set before the transaction is copied into the block, because the Merkle
    // root is built from the stored hashes.
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    *block.add_txs() = tx;
    // The root has to be in place before the block hash is taken, since `merkleRoot` is part of
    // the hashed bytes.
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    const std::string hash = ca_algorithm::CalcBlockHash(block);
    EXPECT_EQ(hash, getsha256hash(block.SerializeAsString()));

    CBlock signed_block = block;
    signed_block.set_hash(hash);
    for (int i = 0; i < 15; ++i) signed_block.add_sign()->set_pub("v" + std::to_string(i));
    EXPECT_EQ(ca_algorithm::CalcBlockHash(signed_block), hash);
    EXPECT_EQ(signed_block.sign_size(), 15);

    // The transactions count as stored, flow signatures included.
    CBlock changed = block;
    // The Merkle root does not move here, as the transaction's own hash is unchanged; the block
    // hash moves because it covers the serialized transaction itself.
    changed.mutable_txs(0)->add_verifysign()->set_pub("f");
    EXPECT_NE(ca_algorithm::CalcBlockHash(changed), hash);
    changed = block;
    changed.set_reserve0("x");
    EXPECT_NE(ca_algorithm::CalcBlockHash(changed), hash);
}

// The block hash and the block signature payload are computed while the
// block is serialized; they must equal the hash of the cut serialization
// for any block, records crossing the stream's chunk boundaries included.
TEST(BlockHash, StreamedHashEqualsTheHashOfTheCutSerialization)
{
    CBlock small;
    small.set_height(7);
    small.set_hash(std::string(64, 'a'));
    small.add_sign()->set_sign("s");

    CBlock large = small;
    large.set_time(1689724800000002ull);
    large.set_prevhash(std::string(64, '0'));
    for (int i = 0; i < 1000; ++i)
    {
        CTransaction tx = SampleTx();
        tx.set_time(1689724800000000ull + static_cast<uint64_t>(i));
        // Lengths from 0 to 299 vary the size of the records, so that they meet chunk boundaries
        // at different offsets.
        tx.set_info(std::string(static_cast<size_t>(i % 300), 'i'));
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        *large.add_txs() = tx;
    }
    for (int i = 0; i < 15; ++i) large.add_sign()->set_pub(std::string(44, static_cast<char>('A' + i)));

    // Unknown fields of every wire type after the known ones, among them
    // the numbers of `hash` (3) and `sign` (10) with other wire types.
    CBlock unknown;
    // In order: field 100 as varint, 101 as eight fixed bytes, 101 as four fixed bytes, 100 as the
    // text "xyz", then 3 as varint, 10 as four fixed bytes and 3 as eight fixed bytes. For
    // example, a0 06 is the varint 800 = 100 * 8 + 0.
    ASSERT_TRUE(unknown.ParseFromString(large.SerializeAsString() +
                                        Hex2Str("a0060a" "a9060102030405060708" "ad0601020304" "a2060378797a"
                                                "1801" "5501020304" "190102030405060708")));

    for (const CBlock* block : {&small, &large, &unknown})
    {
        for (std::initializer_list<int> fields :
             {std::initializer_list<int>{CBlock::kHashFieldNumber, CBlock::kSignFieldNumber},
              std::initializer_list<int>{CBlock::kSignFieldNumber}, std::initializer_list<int>{}})
        {
            // The three lists cut both fields, cut the signatures but keep `hash`, and cut
            // nothing, so the last compares the streamed hash with that of the full serialization.
            EXPECT_EQ(ca_algorithm::HashWithout(*block, fields),
                      getsha256hash(ca_algorithm::SerializeWithout(*block, fields)));
        }
    }
    EXPECT_EQ(ca_algorithm::CalcBlockHash(large),
              getsha256hash(ca_algorithm::SerializeWithout(large, {CBlock::kHashFieldNumber, CBlock::kSignFieldNumber})));
    EXPECT_NE(ca_algorithm::CalcBlockHash(unknown), ca_algorithm::CalcBlockHash(large));
}

TEST(BlockMerkle, FixedVectors)
{
    const auto merkle = [](const std::vector<std::string>& hashes) {
        CBlock block;
        for (const std::string& h : hashes) block.add_txs()->set_hash(h);
        return ca_algorithm::CalcBlockMerkle(block);
    };
    EXPECT_EQ(merkle({}), "");
    // A single hash is returned as it is, without being hashed again.
    EXPECT_EQ(merkle({kH0}), kH0);
    EXPECT_EQ(merkle({kH0, kH1}), "400f1027616f34f4501790a3aad2650764ad8f9f6a1994b97cafe642a34fe8cc");
    EXPECT_EQ(merkle({kH0, kH1, kH2}), "578805e81a720600ad4fd85e158d730aa4d5cc6ca04f3ac6cacd4f749ae694ae");
    EXPECT_NE(merkle({kH1, kH0}), merkle({kH0, kH1}));
    const std::string zeros(64, '0'), ones(64, '1'), twos(64, '2');
    EXPECT_EQ(merkle({zeros, ones}), "8d5848a2a8a2a611a737a3b0650a8c1a6787727e6f7d2e6829a7171ecfd68ac0");
    EXPECT_EQ(merkle({zeros, ones, twos}), "62f37863c6458979ba3b7ee8b2443f7519f9cb4e736af10ee06186fffe78b6cc");
    // An empty hash still takes part as an empty text.
    EXPECT_EQ(merkle({kH0, ""}), getsha256hash(getsha256hash(kH0) + getsha256hash("")));
}

TEST(SortedHashesDigest, DropsTheLastCharacterOfTheSortedJoin)
{
    std::string out;
    std::vector<std::string> none;
    EXPECT_TRUE(SortedHashesDigest(none, out));
    // An empty list is no error: it succeeds and gives the digest of an empty text, unlike the
    // Merkle root, which is an empty string for a block with no transactions.
    EXPECT_EQ(out, kEmptyDigest);

    std::vector<std::string> one = {kH0};
    SortedHashesDigest(one, out);
    EXPECT_EQ(out, "90b8b4f82b74f6c1602c861fe5c846668d0afd55dc3381c7d19a7e9f4dfa051d");

    // Either order gives the same digest; the list is left sorted.
    const std::string two = "5300f0cfcb1097ea1576d5250adaff6b992109d7c726ad4b44134f12b2d685f9";
    std::vector<std::string> pair = {kH1, kH2};
    SortedHashesDigest(pair, out);
    EXPECT_EQ(out, two);
    // The input vector is sorted in place, so a caller that needs its own order must pass a copy.
    // Here "3f..." moves in front of "76...".
    EXPECT_EQ(pair, (std::vector<std::string>{kH2, kH1}));
    std::vector<std::string> reversed = {kH2, kH1};
    SortedHashesDigest(reversed, out);
    EXPECT_EQ(out, two);
}
