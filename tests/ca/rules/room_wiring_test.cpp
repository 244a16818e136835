// What the chain rules do without the rooms above them, and what they hand
// to those rooms once they register: the contract re-run of the store
// check, and the reports of missing outputs and previous blocks. A program
// of the rules alone registers nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/rules/chain_reports.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/contract_runs.h"
#include "common/global.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"

namespace chainstate {
namespace {

// A deploy whose "TxInfo" the store check reads without complaint.
CTransaction Deploy()
{
    CTransaction tx;
    tx.set_type(global::ca::kTransactionType);
    tx.set_txtype(global::ca::kTxTypeDeployContract);
    tx.set_hash(std::string(64, 'd'));
    nlohmann::json info;
    info["Code"] = "6000";
    info["Output"] = "";
    info["VmType"] = global::ca::VmType::EVM;
    nlohmann::json data;
    data["TxInfo"] = info;
    tx.set_data(data.dump());
    return tx;
}

class RoomWiring : public ChainStateTest {
protected:
    void TearDown() override
    {
        ca_algorithm::RegisterContractRunCheck({});
        ca_algorithm::RegisterChainReports({});
        ChainStateTest::TearDown();
    }
};

TEST_F(RoomWiring, ContractTransactionsWaitForTheContractRoom)
{
    const CTransaction deploy = Deploy();
    // Nobody runs contracts: neither accepted nor refused.
    EXPECT_EQ(ca_algorithm::VerifyContractTx(deploy), ca_algorithm::kTxCannotDecideNow);

    std::vector<std::string> seen;
    for (const int verdict : {0, -29, ca_algorithm::kTxCannotDecideNow})
    {
        ca_algorithm::RegisterContractRunCheck([&seen, verdict](const CTransaction& tx, const nlohmann::json& info) {
            seen.push_back(tx.hash() + " " + info.at("Code").get<std::string>());
            return verdict;
        });
        EXPECT_EQ(ca_algorithm::VerifyContractTx(deploy), verdict);
    }
    EXPECT_EQ(seen, std::vector<std::string>(3, deploy.hash() + " 6000"));

    // A transfer never reaches the re-run; an empty check is none at all.
    CTransaction transfer;
    transfer.set_txtype(global::ca::kTxTypeTx);
    EXPECT_EQ(ca_algorithm::VerifyContractTx(transfer), 0);
    ca_algorithm::RegisterContractRunCheck({});
    EXPECT_EQ(ca_algorithm::VerifyContractTx(deploy), ca_algorithm::kTxCannotDecideNow);
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(RoomWiring, ReportsGoToWhoeverListensAndChangeNoVerdict)
{
    const Account& owner = blockfix::Key(1);
    {
        DBReadWriter db;
        blockfix::Fund(db, owner.GetBase58(), 1000, 1);
        Commit(db);
    }
    const std::string unknown(64, 'e');
    const CTransaction spend = blockfix::Transfer(owner, unknown, 1000, blockfix::Key(2).GetBase58(), 10,
                                                  kDay2023, blockfix::FlowSigners());
    CBlock orphan = blockfix::MakeBlock(5, std::string(64, 'f'), kDay2023, {spend}, blockfix::BlockSigners());

    std::vector<std::string> missing;
    int prevMissing = 0;
    auto verdicts = [&] {
        std::string found;
        std::vector<int> out{ca_algorithm::DoubleSpendCheck(spend, true, &found),
                             ca_algorithm::DoubleSpendCheck(spend, false)};
        EXPECT_EQ(found, unknown);
        DBReadWriter db;
        out.push_back(ca_algorithm::SaveBlock(db, orphan, global::ca::SaveType::Broadcast,
                                              global::ca::BlockObtainMean::Normal));
        return out;
    };

    // Nobody listens: the same verdicts, nothing reported.
    const std::vector<int> alone = verdicts();
    EXPECT_EQ(alone, (std::vector<int>{-8, -8, -2}));

    ca_algorithm::ChainReports reports;
    reports.missingUtxo = [&missing](const std::string& hash) { missing.push_back(hash); };
    reports.missingPrevBlock = [&prevMissing] { ++prevMissing; };
    ca_algorithm::RegisterChainReports(reports);
    EXPECT_EQ(verdicts(), alone);
    // Only the check told to ask for missing blocks reports the output.
    EXPECT_EQ(missing, std::vector<std::string>{unknown});
    EXPECT_EQ(prevMissing, 1);
}

}  // namespace
}  // namespace chainstate
