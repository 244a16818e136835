/*
 * Makes the accounts, stored records and signed blocks that block tests work on. Accounts come
 * from one shared table, so an index names the same key wherever it is used. Funding and
 * qualifying pass their transactions through one helper that stamps, hashes and stores them, then
 * add the index entries that point at the returned hash. Blocks are filled first and sealed last,
 * because the signatures rest on the finished content. Functions that take a DBReadWriter leave
 * the commit to the caller, while Save opens and commits a batch of its own.
 */
#include "tests/ca/rules/block_fixture.h"

#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <mutex>

#include "ca/rules/chain_rules.h"
#include "ca/rules/tx_shape.h"
#include "common/global.h"
#include "tests/attack/forgery.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"

namespace blockfix {

const Account& Key(int i)
{
    // The lock covers lookup and insertion together. References handed out stay valid as the table
    // grows, since std::map does not move its elements and nothing here erases one.
    static std::mutex lock;
    static std::map<int, Account> keys;
    std::lock_guard<std::mutex> guard(lock);
    auto it = keys.find(i);
    // Looking up first means an Account is constructed only for an index not seen before.
    if (it == keys.end()) it = keys.emplace(i, Account(kBase58Ver_Normal)).first;
    return it->second;
}

namespace {
// Range(100, 3) gives keys 100, 101 and 102 in that order; a count of zero gives an empty list.
// The pointers refer to Key's table, so the caller must not delete them.
std::vector<const Account*> Range(int first, int count)
{
    std::vector<const Account*> keys;
    for (int i = 0; i < count; ++i) keys.push_back(&Key(first + i));
    return keys;
}

std::string Sign(const Account& who, const std::string& message)
{
    std::string sig;
    who.Sign(message, sig);
    return sig;
}

// Works on its own copy, so the caller's transaction keeps its old fields and only the returned
// hash tells where the record is. The hash is set after the serial and type, and before
// serializing, so the stored bytes carry it.
std::string StoreTx(DBReadWriter& db, CTransaction tx, uint32_t serial)
{
    tx.set_n(serial);
    tx.set_type(global::ca::kTransactionType);
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    db.SetTransactionByHash(tx.hash(), tx.SerializeAsString());
    db.SetBlockHashByTransactionHash(tx.hash(), getsha256hash("funding block"));
    return tx.hash();
}
}  // namespace

std::vector<const Account*> BlockSigners(int first, int count) { return Range(first, count); }
std::vector<const Account*> FlowSigners(int first, int count) { return Range(first, count); }

// The value is written both in the output and as decimal text under hash and address, and the two
// must agree. Calls with the same address and value differ only in the serial.
std::string Fund(DBReadWriter& db, const std::string& addr, uint64_t value, uint32_t serial)
{
    CTransaction tx;
    tx.set_time(global::ca::kGenesisTime + 1);
    tx.set_txtype(global::ca::kTxTypeTx);
    CTxOutput* out = tx.mutable_utxo()->add_vout();
    out->set_addr(addr);
    out->set_value(static_cast<int64_t>(value));
    const std::string hash = StoreTx(db, tx, serial);
    db.SetUtxoHashsByAddress(addr, hash);
    db.SetUtxoValueByUtxoHashs(hash, addr, std::to_string(value));
    return hash;
}

void Qualify(DBReadWriter& db, const std::string& addr, uint64_t time, uint32_t serial)
{
    // At 100,000,000 units to the coin, the stake is 1,000 coins and the investment 10,000.
    constexpr int64_t kStake = 100000000000;
    constexpr int64_t kInvest = 1000000000000;
    CTransaction stake;
    stake.set_time(time);
    stake.set_txtype(global::ca::kTxTypeStake);
    stake.set_data(R"({"TxInfo":{"StakeAmount":)" + std::to_string(kStake) + R"(,"StakeType":"Net"}})");
    CTxOutput* out = stake.mutable_utxo()->add_vout();
    // The output pays the virtual address, so only the two stake entries written below tie this
    // stake to addr.
    out->set_addr(global::ca::kVirtualStakeAddr);
    out->set_value(kStake);
    const std::string stakeHash = StoreTx(db, stake, serial);
    db.SetStakeAddresses(addr);
    db.SetStakeAddressUtxo(addr, stakeHash);

    // A label made from addr rather than a key's address, which gives each qualified node an
    // investor of its own.
    const std::string investor = "investor-of-" + addr;
    CTransaction invest;
    invest.set_time(time);
    invest.set_txtype(global::ca::kTxTypeInvest);
    invest.set_data(R"({"TxInfo":{"BonusAddr":")" + addr + R"(","InvestAmount":)" + std::to_string(kInvest) +
                    R"(,"InvestType":"Normal"}})");
    out = invest.mutable_utxo()->add_vout();
    out->set_addr(global::ca::kVirtualInvestAddr);
    out->set_value(kInvest);
    const std::string investHash = StoreTx(db, invest, serial);
    db.SetBonusAddr(addr);
    db.SetInvestAddrByBonusAddr(addr, investor);
    db.SetBonusAddrByInvestAddr(investor, addr);
    db.SetBonusAddrInvestAddrUtxoByBonusAddr(addr, investor, investHash);
}

CTransaction Transfer(const Account& from, const std::string& prev, uint64_t in_value, const std::string& to,
                      uint64_t amount, uint64_t time, const std::vector<const Account*>& flow)
{
    return forgery::Transfer(from, from, from.GetBase58(), from.GetPubStr(), prev, in_value, to, amount, time, flow);
}

void Resign(CTransaction& tx, const Account& from, const std::vector<const Account*>& flow)
{
    forgery::SignAll(tx, from, from, from.GetPubStr(), flow);
}

void Seal(CBlock& block, const std::vector<const Account*>& signers)
{
    // Dropping old signatures lets a changed block be sealed again without keeping stale ones.
    block.clear_sign();
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    // Taken once, after the hash is set and before any signature is added, so every signer signs
    // the same bytes. Signatures follow the order of the list: the first signer is at position 0.
    const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
    for (const Account* signer : signers)
    {
        CSign* sign = block.add_sign();
        sign->set_pub(signer->GetPubStr());
        sign->set_sign(Sign(*signer, payload));
    }
}

// Transactions keep the order given. A field changed after this returns needs another Seal.
CBlock MakeBlock(uint64_t height, const std::string& prev_hash, uint64_t time, const std::vector<CTransaction>& txs,
                 const std::vector<const Account*>& signers)
{
    CBlock block;
    block.set_version(0);
    block.set_height(height);
    block.set_prevhash(prev_hash);
    block.set_time(time);
    for (const CTransaction& tx : txs) *block.add_txs() = tx;
    Seal(block, signers);
    return block;
}

CBlock BlockOnTop(const std::vector<CTransaction>& txs, uint64_t time, const std::vector<const Account*>& signers)
{
    DBReader reader;
    uint64_t top = 0;
    std::vector<std::string> hashes;
    // The bench links this file without the test framework: a failure to
    // read the top is thrown, which a test reports as its failure.
    if (reader.GetBlockTop(top) != DB_SUCCESS || reader.GetBlockHashsByBlockHeight(top, hashes) != DB_SUCCESS)
        throw std::runtime_error("the stored top cannot be read");
    // With the top at 7 the new block gets height 8 and the first hash listed at 7 as its
    // predecessor; an empty list gives an empty predecessor.
    return MakeBlock(top + 1, hashes.empty() ? std::string() : hashes.front(), time, txs, signers);
}

int Save(const CBlock& block, bool commit)
{
    DBReadWriter writer;
    const int ret =
        ca_algorithm::SaveBlock(writer, block, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::Normal);
    // A nonzero code skips the commit and is returned as it is. A failed commit throws, so with
    // commit set a returned 0 means the block was committed.
    if (ret == 0 && commit && writer.TransactionCommit() != DB_SUCCESS)
        throw std::runtime_error("the saved block cannot be committed");
    return ret;
}

// Runs no block check and writes no records for the transactions inside, unlike Save, which goes
// through SaveBlock.
void StoreBlock(DBReadWriter& db, const CBlock& block)
{
    db.SetBlockByBlockHash(block.hash(), block.SerializeAsString());
    db.SetBlockHeightByBlockHash(block.hash(), static_cast<unsigned int>(block.height()));
    db.SetBlockHashByBlockHeight(static_cast<unsigned int>(block.height()), block.hash(), false);
}

std::string DeployRaw(DBReadWriter& db, const std::string& deployer, const std::string& runtimeHex,
                      const std::string& tag)
{
    // The deployer is not part of this hash, but it does enter the contract address below.
    // Deploying the same code twice for one deployer as separate contracts therefore takes
    // different tags.
    const std::string hash = getsha256hash(tag + runtimeHex);
    CTransaction deploy;
    deploy.set_type(global::ca::kTransactionType);
    deploy.set_txtype(global::ca::kTxTypeDeployContract);
    deploy.set_hash(hash);
    deploy.set_data(nlohmann::json{{"TxInfo", {{"Output", runtimeHex}, {"Storage", nullptr}}}}.dump());
    const std::string contract = evm_utils::generateContractAddr(deployer + hash);
    db.SetTransactionByHash(hash, deploy.SerializeAsString());
    db.SetBlockHashByTransactionHash(hash, "block of " + hash);
    db.SetContractDeployUtxoByContractAddr(contract, hash);
    db.SetLatestUtxoByContractAddr(contract, hash);
    db.SetDeployUtxoByDeployerAddr(deployer, hash);
    db.SetDeployerAddr(deployer);
    return hash;
}

}  // namespace blockfix
