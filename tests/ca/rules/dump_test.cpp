// Readable dumps of blocks and transactions on standard output.
#include <gtest/gtest.h>

#include <string>

#include "ca/rules/chain_rules.h"
#include "utils/accounts/base58.h"

namespace {

// Built here and not taken from the printer, so a change to the length or character of its line
// makes these tests fail.
const std::string kSeparator(120, '=');

// Returns exactly what PrintBlock writes. The capture starts right before the call and ends with
// the read, and since the framework allows one capture of standard output at a time, callers must
// not have one open.
std::string DumpOf(const CBlock& block) {
    testing::internal::CaptureStdout();
    ca_algorithm::PrintBlock(block);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// With no transactions the header fields run straight on into data, info and time, and the
// separator appears once, at the end. info is not set here, yet its label is still written with
// nothing after it.
TEST(PrintBlock, EmptyBlock) {
    CBlock block;
    block.set_version(1);
    block.set_hash("bh");
    block.set_prevhash("ph");
    // A negative height shows that the field is printed as a signed number.
    block.set_height(-2);
    block.set_merkleroot("");
    block.set_data("bd");
    block.set_time(1689724800000001ull);
    EXPECT_EQ(DumpOf(block),
              "version:1\nhash:bh\nprevhash:ph\nheight:-2\nmerkleroot:\ndata:bd\ninfo:\n"
              "time:1689724800000001\n" +
                  kSeparator + "\n");
}

// Covers the nested part of the dump: signers, inputs, outputs and owners, each at its own
// indentation. The values differ from one another, so a swapped or misplaced field shows up in the
// comparison. The transaction's part opens with its own separator, so this block's dump has two.
TEST(PrintBlock, TransferWithAContractInput) {
    CBlock block;
    block.set_height(7);
    block.set_hash("bh");
    block.set_prevhash("ph");
    block.set_merkleroot("mr");
    block.set_info("bi");
    block.set_time(123);
    CTransaction* tx = block.add_txs();
    tx->set_version(0);
    tx->set_time(5);
    tx->set_n(3);
    tx->set_identity("1Packager");
    tx->set_hash("th");
    tx->set_data("{}");
    tx->set_info("ti");
    tx->set_type("Tx");      // not written
    tx->set_consensus(15);   // not written
    tx->set_reserve0("r0");  // not written
    // Signers are dumped as the address derived from the public key, not as the key, so any text
    // serves as a key here and the expectation derives the address in the same way.
    tx->add_verifysign()->set_pub("packager key");
    tx->add_verifysign()->set_pub("signer key");
    CTxUtxo* utxo = tx->mutable_utxo();
    utxo->add_owner("1Caller");
    utxo->add_owner("1Contract");
    CTxInput* signedVin = utxo->add_vin();
    signedVin->add_prevout()->set_hash("p0");
    signedVin->mutable_prevout(0)->set_n(1);
    signedVin->add_prevout()->set_hash("p1");
    signedVin->mutable_vinsign()->set_pub("caller key");
    // This input carries a contract address and no signature. Its dump ends with a contractaddr
    // line where the signed input has scriptSig.addr.
    CTxInput* contractVin = utxo->add_vin();
    contractVin->set_sequence(1);
    contractVin->add_prevout()->set_hash("p2");
    contractVin->set_contractaddr("1Contract");
    utxo->add_vout()->set_addr("1Payee");
    // A negative amount has to keep its sign in the dump.
    utxo->mutable_vout(0)->set_value(-5);
    utxo->add_vout()->set_addr("VirtualBurnGas");
    utxo->mutable_vout(1)->set_value(7);
    utxo->add_multisign()->set_pub("not written");

    const std::string expected = "version:0\nhash:bh\nprevhash:ph\nheight:7\nmerkleroot:mr\n" + kSeparator +
                                 "\n"
                                 "\ttx.version:0\n"
                                 "\ttx.time:5\n"
                                 "\t\tsign_pre_hash.addr:" +
                                 GetBase58Addr("packager key") +
                                 "\n"
                                 "\t\tsign_pre_hash.addr:" +
                                 GetBase58Addr("signer key") +
                                 "\n"
                                 "\t\tvin.sequence:0\n"
                                 "\t\t\tprevout.hash:p0\n"
                                 "\t\t\tprevout.n:1\n"
                                 "\t\t\tprevout.hash:p1\n"
                                 "\t\t\tprevout.n:0\n"
                                 "\t\t\tscriptSig.addr:" +
                                 GetBase58Addr("caller key") +
                                 "\n"
                                 "\t\tvin.sequence:1\n"
                                 "\t\t\tprevout.hash:p2\n"
                                 "\t\t\tprevout.n:0\n"
                                 "\t\t\tcontractaddr:1Contract\n"
                                 "\t\tvout.scriptpubkey:1Payee\n"
                                 "\t\tvout.value:-5\n"
                                 "\t\tvout.scriptpubkey:VirtualBurnGas\n"
                                 "\t\tvout.value:7\n"
                                 "\ttx.owner:1Caller, 1Contract, \n"
                                 "\ttx.n:3\n"
                                 "\ttx.identity:1Packager\n"
                                 "\ttx.hash:th\n"
                                 "\ttx.data:{}\n"
                                 "\ttx.info:ti\n"
                                 "data:\n"
                                 "info:bi\n"
                                 "time:123\n" +
                                 kSeparator + "\n";
    // The whole text is compared, so the order of the lines counts as well: inputs come before
    // outputs, and owner, n, identity and hash follow them although most were set earlier. The
    // second and third prevout show n as 0 because it was not set, and the owner list keeps a
    // comma and a space after its last entry.
    EXPECT_EQ(DumpOf(block), expected);
}

// A default transaction still prints its labels, with 0 for numbers and nothing for texts. The
// owner line then lacks the trailing comma seen above, and there are no signer, input or output
// lines. The text starts with the separator, which shows that PrintTx itself writes it, and none
// follows at the end.
TEST(PrintTx, WithoutOwners) {
    testing::internal::CaptureStdout();
    ca_algorithm::PrintTx(CTransaction());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              kSeparator +
                  "\n\ttx.version:0\n\ttx.time:0\n\ttx.owner:\n\ttx.n:0\n\ttx.identity:\n\ttx.hash:\n"
                  "\ttx.data:\n\ttx.info:\n");
}
