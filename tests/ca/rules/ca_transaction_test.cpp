// Transaction kind predicates, gas and the balance summed from unspent outputs.
#include <gtest/gtest.h>

#include <string>

#include "ca/rules/outputs.h"
#include "ca/rules/tx_shape.h"
#include "db/db_api.h"
#include "tests/ca/rules/rules_fixture.h"
#include "utils/accounts/account.h"

namespace {

// 1 owner, one input spending 2 outputs, 3 outputs, data of 10 bytes.
CTransaction GasSample(const std::string& type) {
    // type and data hold 2 + 10 = 12 bytes. The expectations below move by 100 for each counted
    // byte of text, so these make up 1200 of the 27600 for a "Tx" sample.
    CTransaction tx;
    tx.set_type(type);
    tx.set_data("0123456789");
    tx.set_identity("not counted");
    tx.set_txtype(2);
    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner("1Owner");
    CTxInput* vin = utxo->add_vin();
    vin->add_prevout()->set_hash("a");
    vin->add_prevout()->set_hash("b");
    vin->mutable_vinsign()->set_pub("not counted either");
    for (int i = 0; i < 3; ++i) utxo->add_vout()->set_value(1000000 * i);
    return tx;
}

}  // namespace

TEST(TransactionKind, TypeTextAndMultiSignShape) {
    CTransaction tx;
    EXPECT_EQ(GetTransactionType(tx), -1);
    tx.set_type("Genesis");
    EXPECT_EQ(GetTransactionType(tx), 0);
    tx.set_type("Tx");
    EXPECT_EQ(GetTransactionType(tx), 1);
    tx.set_type("tx");
    // The text is matched exactly, case included; a wrongly cased type is treated like an unset
    // one.
    EXPECT_EQ(GetTransactionType(tx), -1);

    const std::string multi = Account(kBase58Ver_MultiSign).GetBase58();
    const std::string normal = Account().GetBase58();
    struct Case {
        uint32_t txType;
        std::vector<std::string> owners;
        int vins;
        bool expected;
    };
    // The first case qualifies, and each of the others changes one property of it, so a failing
    // case points to the condition that broke.
    const Case cases[] = {
        {1, {multi}, 1, true},          {2, {multi}, 1, false},  // only a transfer
        {1, {normal}, 1, false},                                 // owner not multi-signature
        {1, {multi}, 2, false},                                  // one input only
        {1, {multi, normal}, 1, false},                          // one owner only
    };
    for (const Case& c : cases) {
        CTransaction t;
        t.set_txtype(c.txType);
        for (const auto& o : c.owners) t.mutable_utxo()->add_owner(o);
        for (int i = 0; i < c.vins; ++i) t.mutable_utxo()->add_vin();
        EXPECT_EQ(IsMultiSign(t), c.expected) << c.txType << " " << c.owners.size() << " " << c.vins;
    }
}

TEST(Gas, FormulaOverShapeAndTextSizes) {
    // Starting at 7 shows that the result replaces the caller's value: a sum would give 27607. The
    // later calls reuse the variable and again expect the plain result.
    uint64_t gas = 7;
    ASSERT_EQ(CalculateGas(GasSample("Tx"), gas), 0);
    EXPECT_EQ(gas, 27600u);
    // With 2 as the second argument, for a sample that has 3 outputs, the gas is 3400 lower than
    // the 27600 above.
    ASSERT_EQ(GenerateGas(GasSample("Tx"), 2, gas), 0);
    EXPECT_EQ(gas, 24200u);
    // "Genesis" is 5 bytes longer than "Tx".
    ASSERT_EQ(CalculateGas(GasSample("Genesis"), gas), 0);
    EXPECT_EQ(gas, 28100u);

    // info and reserve1 count byte for byte; reserve0, the owners'
    // signatures that cover the gas, does not.
    CTransaction longer = GasSample("Tx");
    longer.set_info("i");
    longer.set_reserve0("rr");
    longer.set_reserve1("rrr");
    // One byte of info and three of reserve1 add 4 * 100 = 400 to 27600; counting the two bytes of
    // reserve0 would give 28200.
    ASSERT_EQ(CalculateGas(longer, gas), 0);
    EXPECT_EQ(gas, 28000u);
}

TEST(Gas, OtherTypeTextKeepsTheCallersGas) {
    ScratchDir dir;
    rulestest::CapturedLog log;
    uint64_t gas = 0;
    // No gas is computed for an empty type, so the 0 passed in stays, and the call answers -1 with
    // a line in the log.
    EXPECT_EQ(CalculateGas(GasSample(""), gas), -1);
    EXPECT_EQ(gas, 0u);
    EXPECT_NE(log.Text().find(" gas = 0 !"), std::string::npos);
    gas = 3;
    // Unlike CalculateGas above, this call reports success for a type it does not know, and the 3
    // passed in ends up as 300.
    EXPECT_EQ(GenerateGas(GasSample("Other"), 3, gas), 0);
    EXPECT_EQ(gas, 300u);
}

TEST(BalanceByUtxo, SumsEachHashOnceAndJoinedAmounts) {
    // Declared before the store and therefore destroyed after it, so the directory outlasts the
    // store opened in it.
    ScratchDir dir;
    rulestest::ScratchStore store;
    const std::string addr = "1Holder";
    {
        DBReadWriter writer;
        // Written raw: the same hash listed twice.
        ASSERT_EQ(writer.WriteData("addr2utxo_" + addr, "h1_h2_h1"), DB_SUCCESS);
        ASSERT_EQ(writer.SetUtxoValueByUtxoHashs("h1", addr, "1000"), DB_SUCCESS);
        // Amounts under one hash are joined by an underscore, so h2 is worth 500 + 700 = 1200.
        // With h1 counted once the balance is 2200; counting it twice would give 3200.
        ASSERT_EQ(writer.SetUtxoValueByUtxoHashs("h2", addr, "500_700"), DB_SUCCESS);
        // h9 is listed but gets no value, which later stops the sum with -3 after the 5 of h1.
        ASSERT_EQ(writer.WriteData("addr2utxo_1Broken", "h1_h9"), DB_SUCCESS);
        ASSERT_EQ(writer.SetUtxoValueByUtxoHashs("h1", "1Broken", "5"), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    uint64_t balance = 0;
    EXPECT_EQ(GetBalanceByUtxo(addr, balance), 0);
    EXPECT_EQ(balance, 2200u);

    // Added to what the caller passes.
    balance = 10;
    EXPECT_EQ(GetBalanceByUtxo(addr, balance), 0);
    EXPECT_EQ(balance, 2210u);

    // An empty address and an address without a list have codes of their own, and neither call
    // adds to the balance.
    balance = 0;
    EXPECT_EQ(GetBalanceByUtxo("", balance), -1);
    EXPECT_EQ(GetBalanceByUtxo("1Nobody", balance), -2);
    EXPECT_EQ(balance, 0u);
    // A missing value stops the sum; what was added stays.
    EXPECT_EQ(GetBalanceByUtxo("1Broken", balance), -3);
    EXPECT_EQ(balance, 5u);
}
