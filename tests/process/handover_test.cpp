// A transaction handed over by its issuer to the packager over the network:
// the packager's chain is busy (its top block was just made), the packager
// choice names a reference block it does not hold yet, so it parks the
// message; the next pass of the parking cache, with the chain and its peer
// at that height, hands the message to admission again.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "ca/rules/vrf.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/owner_signs.h"
#include "tests/harness/time_units.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/text/string_util.h"
#include "utils/clock/time_util.h"

namespace zavtest {

namespace {

// Runs `f` with the working directory set to `dir`.
template <typename F>
void InDir(const std::string& dir, F f)
{
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    f();
    std::filesystem::current_path(old);
}

std::string Sign(const Account& who, const std::string& message)
{
    std::string sig;
    EXPECT_TRUE(who.Sign(message, sig));
    return sig;
}

// The node's store before its start: the genesis block, then a block at
// height 1 made at `time` (signed by nobody: only its height and time are
// read here). The owner's spendable output comes back.
void PrepareStore(const std::string& workdir, const std::string& owner, uint64_t time, std::string& utxo,
                  uint64_t& value)
{
    InDir(workdir, [&] {
        ASSERT_TRUE(InitRocksDb());
        {
            DBReadWriter db;
            CBlock block;
            block.set_height(1);
            block.set_time(time);
            block.set_prevhash("genesis");
            block.set_hash(ca_algorithm::CalcBlockHash(block));
            ASSERT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
            ASSERT_EQ(db.SetBlockHeightByBlockHash(block.hash(), 1), DB_SUCCESS);
            ASSERT_EQ(db.SetBlockHashByBlockHeight(1, block.hash(), false), DB_SUCCESS);
            ASSERT_EQ(db.SetBlockTop(1), DB_SUCCESS);
            ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
        }
        DBReader reader;
        std::vector<std::string> hashes;
        ASSERT_EQ(reader.GetUtxoHashsByAddress(owner, hashes), DB_SUCCESS);
        ASSERT_FALSE(hashes.empty());
        utxo = hashes.front();
        std::string text;
        ASSERT_EQ(reader.GetUtxoValueByUtxoHashs(utxo, owner, text), DB_SUCCESS);
        std::vector<std::string> parts;
        StringUtil::SplitString(text, "_", parts);
        value = 0;
        for (const std::string& part : parts) value += std::stoull(part);
        DBDestory();
    });
}

// A transfer of the genesis owner to the recipient, packaged by packager,
// with the record of a packager choice whose reference block nobody holds.
TxMsgReq HandOver(const Account& owner, const std::string& utxo, uint64_t value, const std::string& recipient,
                  const std::string& packager, uint64_t time)
{
    CTransaction tx;
    tx.set_time(time);
    tx.set_identity(packager);
    tx.set_type(global::ca::kTransactionType);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(global::ca::kTxTypeTx);
    CTxUtxo* out = tx.mutable_utxo();
    out->add_owner(owner.GetBase58());
    CTxInput* vin = out->add_vin();
    vin->add_prevout()->set_hash(utxo);
    vin->mutable_vinsign()->set_pub(owner.GetPubStr());
    for (const std::string& addr : {recipient, owner.GetBase58(), global::ca::kVirtualBurnGasAddr})
        out->add_vout()->set_addr(addr);
    uint64_t gas = 0;
    CalculateGas(tx, gas);
    const uint64_t amount = 100000000;
    out->mutable_vout(0)->set_value(static_cast<int64_t>(amount));
    out->mutable_vout(1)->set_value(static_cast<int64_t>(value - amount - gas));
    out->mutable_vout(2)->set_value(static_cast<int64_t>(gas));
    CTxInput bareVin = *vin;
    bareVin.clear_vinsign();
    vin->mutable_vinsign()->set_sign(Sign(owner, getsha256hash(bareVin.SerializeAsString())));
    CTxUtxo bareUtxo = *out;
    bareUtxo.clear_multisign();
    CSign* multi = out->add_multisign();
    multi->set_pub(owner.GetPubStr());
    multi->set_sign(Sign(owner, getsha256hash(bareUtxo.SerializeAsString())));
    SignWhole(tx, owner);
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));

    std::string output, proof;
    EXPECT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(owner.GetKey(), utxo + std::to_string(time), output, proof),
              0);
    nlohmann::json data;
    data["hash"] = getsha256hash("a block nobody holds");
    data["percentage"] = 0;
    data["range"] = 0;
    TxMsgReq msg;
    msg.set_version(global::kVersion);
    msg.mutable_txmsginfo()->set_type(0);
    msg.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
    msg.mutable_txmsginfo()->set_height(1);
    setVrf(*msg.mutable_vrfinfo(), proof, owner.GetPubStr(), data.dump());
    return msg;
}

TEST(HandOver, PackagerParksTheTransactionAndRetriesItOnItsNextPass)
{
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    Lan lan;
    ASSERT_TRUE(lan.ok());

    // The packager holds the first recipient's key; the issuer spends the
    // genesis owner's output, which needs no stake of the packager.
    const std::string owner = global::ca::kInitAccountBase58Addr;
    const std::string packagerKey = GenesisRecipientKeys().front();
    const std::string packagerId = std::filesystem::path(packagerKey).stem().string();
    Account ownerKey;
    InDir(GenesisKeyDir(), [&] { ownerKey = Account(owner); });
    const std::string recipient = std::filesystem::path(GenesisRecipientKeys()[1]).stem().string();

    // The top block is made 20 s ahead of the start, so that the hand-over
    // counts as traffic on a busy chain (at most 30 s after the top) when
    // the node is up within 50 s; the transaction must then reach the node
    // and its next parking pass within the 10 s of its admission window.
    // An attempt a loaded machine made too slow for either proves nothing:
    // it is repeated with a new store, top and transaction, not failed.
    // Attempts start only while a whole one still fits the test's limit.
    const auto began = std::chrono::steady_clock::now();
    for (int attempt = 1;; ++attempt)
    {
        ASSERT_LE(attempt, 20) << "no attempt was quick enough for the busy chain and the admission window";
        ASSERT_LT(std::chrono::steady_clock::now() - began, 420s)
            << "no attempt was quick enough for the busy chain and the admission window";
        NodeOptions o;
        o.workdir = MakeTestDir("handover-packager");
        o.lan = &lan;
        NodeProcess packager(o);
        InstallKey(o.workdir, packagerKey);
        nlohmann::json config = DefaultConfig();
        config["ip"] = packager.ip();
        config["log"]["level"] = "debug";
        WriteConfig(o.workdir, config);

        const uint64_t start = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
        std::string utxo;
        uint64_t value = 0;
        PrepareStore(o.workdir, owner, start + 20 * kSecond, utxo, value);
        ASSERT_TRUE(packager.Start());
        ASSERT_TRUE(packager.WaitAddressWritten(120s)) << packager.Stdout();
        const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
        if (now >= start + 50 * kSecond) continue;

        const TxMsgReq msg = HandOver(ownerKey, utxo, value, recipient, packagerId, now);
        CTransaction tx;
        ASSERT_TRUE(tx.ParseFromString(msg.txmsginfo().tx()));
        const std::string msgFile = MakeTestDir("handover-issuer") + "/txmsg.bin";
        WriteFile(msgFile, msg.SerializeAsString());

        NodeOptions io;
        io.lan = &lan;
        io.program = std::string(ZAV_BINARY_DIR) + "/zav_tx_issuer";
        io.args = {packager.ip(), std::to_string(DefaultConfig()["server_port"].get<int>()), "1", msgFile};
        NodeProcess issuer(io);
        ASSERT_TRUE(issuer.Start());
        issuer.CloseStdin();
        ASSERT_TRUE(issuer.WaitForOutput("sent\n", 120s)) << issuer.Stdout();

        // The message reached the node too late to be parked, or its pass
        // came after the window: the moment was missed.
        const std::string parked = "TTT block not found, repeat commit tx ,txHeight:1, txhash:" + tx.hash();
        const std::string late = "tx timeout:";
        const std::string dropped = "parked transaction " + tx.hash().substr(0, 6) + " at height 1 dropped";
        const std::string done = "TTT tx verify <success> txhash:" + tx.hash();
        std::string log;
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until)
        {
            log = NodeLog(o.workdir);
            if (log.find(done) != std::string::npos || log.find(late) != std::string::npos ||
                log.find(dropped) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (log.find(done) == std::string::npos &&
            (log.find(late) != std::string::npos || log.find(dropped) != std::string::npos))
        {
            std::cout << "attempt " << attempt << " missed the admission window: repeated" << std::endl;
            continue;
        }
        EXPECT_NE(log.find(parked), std::string::npos) << log;
        EXPECT_NE(log.find(done), std::string::npos) << log;
        issuer.Wait(30s);
        break;
    }
}

}  // namespace
}  // namespace zavtest
