#include "ca/ca_transaction.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/base58.h"
#include "utils/string_util.h"

int GetTransactionType(const CTransaction& tx)
{
    if (tx.type() == global::ca::kGenesisTransactionType)
    {
        return 0;
    }
    if (tx.type() == global::ca::kTransactionType)
    {
        return 1;
    }
    return -1;
}

bool IsMultiSign(const CTransaction& tx)
{
    return tx.utxo().owner_size() == 1 && CheckBase58Addr(tx.utxo().owner(0), kBase58Ver_MultiSign) &&
           tx.utxo().vin_size() == 1 && tx.txtype() == 1;
}

namespace {

// Shared body of CalculateGas and GenerateGas; only the output count differs.
int GasOf(const CTransaction& tx, uint64_t voutSize, uint64_t& gas)
{
    const int type = GetTransactionType(tx);
    if (type == 0 || type == 1)
    {
        gas = 0;
        for (const CTxInput& vin : tx.utxo().vin())
        {
            gas += 64 * vin.prevout_size();
        }
        gas += 34 * tx.utxo().owner_size();
        gas += 34 * voutSize;
        gas += tx.type().size() + tx.data().size() + tx.info().size() + tx.reserve0().size() +
               tx.reserve1().size();
    }
    gas *= 100;
    if (gas == 0)
    {
        ERRORLOG(" gas = 0 !");
        return -1;
    }
    return 0;
}

}  // namespace

int CalculateGas(const CTransaction& tx, uint64_t& gas)
{
    return GasOf(tx, static_cast<uint64_t>(tx.utxo().vout_size()), gas);
}

int GenerateGas(const CTransaction& tx, uint64_t voutSize, uint64_t& gas)
{
    return GasOf(tx, voutSize, gas);
}

int GetBalanceByUtxo(const std::string& address, uint64_t& balance)
{
    if (address.empty())
    {
        return -1;
    }
    DBReader db_reader;
    std::vector<std::string> utxo_hashs;
    if (db_reader.GetUtxoHashsByAddress(address, utxo_hashs) != DB_SUCCESS)
    {
        return -2;
    }
    std::sort(utxo_hashs.begin(), utxo_hashs.end());
    utxo_hashs.erase(std::unique(utxo_hashs.begin(), utxo_hashs.end()), utxo_hashs.end());

    for (const std::string& hash : utxo_hashs)
    {
        std::string value;
        if (db_reader.GetUtxoValueByUtxoHashs(hash, address, value) != DB_SUCCESS)
        {
            return -3;
        }
        std::vector<std::string> parts;
        StringUtil::SplitString(value, "_", parts);
        uint64_t amount = 0;
        try
        {
            for (const std::string& part : parts)
            {
                amount += std::stoull(part);
            }
        }
        catch (const std::exception&)
        {
            // The store writes only decimal texts; anything else is a value
            // that cannot be read.
            return -3;
        }
        balance += amount;
    }
    return 0;
}

namespace {
using PackagerChoice = std::function<int(std::string&, const std::string&, Vrf&)>;
std::mutex packager_choice_mutex;
std::shared_ptr<const PackagerChoice> packager_choice;
}  // namespace

int GetBlockPackager(std::string& packager, const std::string& input, Vrf& vrf)
{
    std::shared_ptr<const PackagerChoice> choice;
    {
        std::lock_guard<std::mutex> lock(packager_choice_mutex);
        choice = packager_choice;
    }
    if (choice) return (*choice)(packager, input, vrf);
    return -1;
}

void SetBlockPackagerForTest(PackagerChoice choice)
{
    std::lock_guard<std::mutex> lock(packager_choice_mutex);
    if (choice)
        packager_choice = std::make_shared<const PackagerChoice>(std::move(choice));
    else
        packager_choice.reset();
}

namespace {
std::mutex tx_sender_mutex;
std::shared_ptr<const TxMsgSender> tx_sender;
}  // namespace

int DropshippingTx(const std::shared_ptr<TxMsgReq>& txMsg, const CTransaction& tx)
{
    std::shared_ptr<const TxMsgSender> sender;
    {
        std::lock_guard<std::mutex> lock(tx_sender_mutex);
        sender = tx_sender;
    }
    if (!sender || !txMsg || !(*sender)(tx.identity(), *txMsg))
    {
        ERRORLOG("Failed to send the transaction {} to {}", tx.hash(), tx.identity());
        return -12000;
    }
    return 0;
}

void SetDropshippingSender(TxMsgSender sender)
{
    std::lock_guard<std::mutex> lock(tx_sender_mutex);
    if (sender)
        tx_sender = std::make_shared<const TxMsgSender>(std::move(sender));
    else
        tx_sender.reset();
}
