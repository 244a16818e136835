/*
 * Assembles a block from pending transactions of one height and submits it as a BlockMsg.
 * BuildBlock drives the work: CreateBlock fills the block and waits on a future from BlockStroage
 * for the previous hash, then the VRF singleton supplies the records looked up by transaction
 * hash, and DoHandleBlock takes the finished message. A failure at any of these steps ends the
 * build with a negative code. The benchmark figures are filed under the block hash, so they can be
 * recorded only once that hash is set.
 */
#include "ca/blocks/block_build.h"
#include "utils/text/json_bounds.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_storage.h"
#include "ca/rules/clock.h"
#include "ca/flow/flow_signers.h"
#include "ca/blocks/block_sign.h"
#include "ca/flow/tx_flow.h"
#include "ca/txbuild/tx_helper.h"
#include "ca/rules/vrf.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "utils/accounts/hash.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {
// How long a pass waits for the previous hash of one height.
constexpr auto kPrehashWait = std::chrono::seconds(6);
}  // namespace

int CreateBlock(std::vector<TransactionEntity>& txs, CBlock& cblock)
{
    cblock.Clear();
    cblock.set_version(0);
    cblock.set_time(ca_clock::Now());

    // The first transaction alone decides the height, so the batch must be non-empty and share one
    // height. Transactions issued on height 100 give block 101, which needs the previous hash of
    // height 100.
    const uint64_t height = txs.front().get_txmsg().txmsginfo().height();
    cblock.set_height(static_cast<int64_t>(height + 1));
    for (const TransactionEntity& entity : txs) *cblock.add_txs() = entity.get_transaction();

    const std::shared_future<SeekPreHashResult> prehash = MagicSingleton<BlockStroage>::GetInstance()->GetPrehash(height);
    // A shared_future without state must not be waited on, so this check has to come before
    // wait_for.
    if (!prehash.valid())
    {
        ERRORLOG("future_Prehash invalid,hight:{}", height);
        return -3;
    }
    if (prehash.wait_for(kPrehashWait) == std::future_status::timeout)
    {
        ERRORLOG("seek prehash timeout, hight:{}", height);
        return -4;
    }
    const std::string prevHash = prehash.get().first;
    if (prevHash.empty())
    {
        ERRORLOG("seek prehash <fail>!!!,hight:{},prehash:{}", height, prevHash);
        return -5;
    }
    DEBUGLOG("seek prehash <success>!!!,hight:{},prehash:{},blockHeight:{}", height, prevHash, height + 1);
    const uint64_t seekedAt = ca_clock::Now();
    cblock.set_prevhash(prevHash);

    // The root is stored before the hash is computed, so CalcBlockHash sees a block that already
    // carries its transactions, previous hash and Merkle root.
    cblock.set_merkleroot(ca_algorithm::CalcBlockMerkle(cblock));
    cblock.set_hash(ca_algorithm::CalcBlockHash(cblock));

    auto benchmark = MagicSingleton<ZAVbenchmark>::GetInstance();
    benchmark->SetByBlockHash(cblock.hash(), &seekedAt, 8);
    benchmark->AddBlockContainsTransactionAmountMap(cblock.hash(), txs.size());
    return 0;
}

int BuildBlock(std::vector<TransactionEntity>& txs, BlockStatus* status)
{
    // CreateBlock reads txs.front(), which is undefined on an empty vector.
    if (txs.empty())
    {
        ERRORLOG("Txs is empty!");
        return -1;
    }

    CBlock cblock;
    int ret = CreateBlock(txs, cblock);
    if (ret != 0)
    {
        if (ret == -3 || ret == -4 || ret == -5)
        {
            // CreateBlock sets the height before any of its failure returns, so subtracting one
            // gives back the height whose hash was sought: 100 for block 101. The caller then gets
            // -103, -104 or -105.
            MagicSingleton<BlockStroage>::GetInstance()->Force_commit_seek_task(cblock.height() - 1);
        }
        ERRORLOG("Create block failed!");
        return ret - 100;
    }

    std::string serBlock = cblock.SerializeAsString();
    ca_algorithm::PrintBlock(cblock);
    auto benchmark = MagicSingleton<ZAVbenchmark>::GetInstance();
    {
        const uint64_t start = ca_clock::Now();
        const uint64_t end = ca_clock::Now();
        const uint64_t blockTime = cblock.time();
        const uint64_t spent = end - start;
        const uint64_t txCount = static_cast<uint64_t>(cblock.txs_size());
        const uint64_t height = cblock.height();
        benchmark->SetByBlockHash(cblock.hash(), &blockTime, 1, &spent, &txCount, &height);
    }

    auto msg = std::make_shared<BlockMsg>();
    msg->set_version(global::kVersion);
    msg->set_time(ca_clock::Now());
    msg->set_block(serBlock);

    auto vrfService = MagicSingleton<VRF>::GetInstance();
    for (const CTransaction& tx : cblock.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        const std::string txHash = ca_algorithm::CalcTransactionHash(tx);
        benchmark->SetTxHashByBlockHash(cblock.hash(), txHash);

        // This is again the height the transactions were issued on, not that of the new block.
        uint64_t height = cblock.height() - 1;
        if (TxHelper::GetVrfAgentType(tx, height) != TxHelper::vrfAgentType_vrf) continue;

        std::pair<std::string, Vrf> vrf;
        // Both records are required. Each transaction that gets this far adds one entry to each
        // list, so entries at the same index belong to the same transaction.
        if (!vrfService->getVrfInfo(txHash, vrf))
        {
            ERRORLOG("getVrfInfo failed!");
            return -3000;
        }
        *msg->add_vrfinfo() = vrf.second;

        std::pair<std::string, Vrf> txVrf;
        if (!vrfService->getTxVrfInfo(txHash, txVrf))
        {
            ERRORLOG("getTxVrfInfo failed!");
            return -4000;
        }
        nlohmann::json data = json_bounds::ParseOrDiscard(txVrf.second.data());
        // A record whose data is not JSON cannot name its transaction.
        if (!data.is_object())
        {
            ERRORLOG("getTxVrfInfo failed!");
            return -4000;
        }
        // Indexing by key throws on JSON such as an array or a number, hence the object check
        // above. An existing txhash is overwritten.
        data["txhash"] = txHash;
        txVrf.second.set_data(data.dump());
        *msg->add_txvrfinfo() = txVrf.second;
    }

    ret = DoHandleBlock(msg, status);
    if (ret == 0)
    {
        // The pool keeps with each entry the proposal it went out in.
        if (status != nullptr) status->set_blockhash(cblock.hash());
        return 0;
    }

    ERRORLOG("DoHandleBlock failed The error code is {}", ret);
    CBlock refused;
    // The block is read back from the message, so ClearVRF works on what the message holds after
    // the refusal. An accepted proposal never reaches this cleanup.
    if (!refused.ParseFromString(msg->block()))
    {
        ERRORLOG("fail to serialization!!");
        return -3090;
    }
    ClearVRF(refused);
    // The refusal code is shifted: -5 becomes -4005. As ret is not zero here, a plain -4000 still
    // means a missing or unusable VRF record.
    return ret - 4000;
}
