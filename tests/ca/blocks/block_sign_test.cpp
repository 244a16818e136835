/*
 * Pins the return codes of VerifyBlockSign. Signed builds a small block and seals it last, since
 * the signatures cover its data. Each case then spoils one thing in a fresh three-signature block
 * and expects the matching code: -1 for an empty field, -2 for an unusable key, -3 for a mismatch.
 * A block with no signatures gives 0, so the signer count is not judged here.
 */
#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "common/magic_singleton.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/printers/scratch_dir.h"
#include "utils/accounts/account.h"
#include "utils/accounts/account_manager.h"

namespace {

CBlock Signed(int signers) {
    CBlock block;
    block.set_height(3);
    block.set_data("payload");
    blockfix::Seal(block, blockfix::BlockSigners(100, signers));
    return block;
}

}  // namespace

TEST(VerifyBlockSign, EverySignatureOverTheBlockWithoutSignatures) {
    ScratchDir dir;  // the node's accounts, made on first use, go here
    EXPECT_EQ(VerifyBlockSign(Signed(0)), 0);
    EXPECT_EQ(VerifyBlockSign(Signed(3)), 0);

    struct Case {
        const char* name;
        std::function<void(CBlock&)> spoil;
        int code;
    };
    const std::vector<Case> cases = {
        {"empty key", [](CBlock& b) { b.mutable_sign(2)->clear_pub(); }, -1},
        {"empty signature", [](CBlock& b) { b.mutable_sign(0)->clear_sign(); }, -1},
        {"key that does not load", [](CBlock& b) { b.mutable_sign(1)->set_pub("junk"); }, -2},
        {"signature of another key", [](CBlock& b) { b.mutable_sign(1)->set_sign(b.sign(0).sign()); }, -3},
        {"block changed after signing", [](CBlock& b) { b.set_data("payloae"); }, -3},
    };
    for (const Case& c : cases) {
        CBlock block = Signed(3);
        c.spoil(block);
        EXPECT_EQ(VerifyBlockSign(block), c.code) << c.name;
    }
    // Dropped while dir is still in scope, as the accounts live in that directory.
    MagicSingleton<AccountManager>::DesInstance();
}
