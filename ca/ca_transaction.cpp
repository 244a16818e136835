#include "ca/ca_transaction.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/global.h"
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

// ---- Admission of new transactions and of multi-signature transfers ----

std::shared_ptr<TxMsgReq> MakeTxMsgReq(const CTransaction& tx, uint64_t top, const Vrf& vrf, int type)
{
    auto msg = std::make_shared<TxMsgReq>();
    msg->set_version(global::kVersion);
    TxMsgInfo* info = msg->mutable_txmsginfo();
    info->set_type(0);
    info->set_tx(tx.SerializeAsString());
    info->set_height(top);
    if (type == 1) *msg->mutable_vrfinfo() = vrf;
    return msg;
}

int DoHandleTx(const std::shared_ptr<TxMsgReq>& msg, CTransaction& outTx)
{
    (void)msg;
    (void)outTx;
    ERRORLOG("transaction admission is not available");
    return -1;
}

int HandleMultiSignTxReq(const std::shared_ptr<MultiSignTxReq>& msg, const msg_data& from)
{
    (void)msg;
    (void)from;
    std::cout << "HandleMultiSignTxReq" << std::endl;
    ERRORLOG("multi-signature admission is not available");
    return -1;
}

int GetMultiSignDeclaration(const std::string& addr, std::vector<std::string>& signAddrList, uint64_t& threshold)
{
    DBReader db;
    std::vector<std::string> declared;
    const DBStatus listed = db.GetMutliSignAddress(declared);
    if (listed != DB_SUCCESS && listed != DB_NOT_FOUND) return -3;
    if (std::find(declared.begin(), declared.end(), addr) == declared.end()) return -4;

    std::vector<std::string> outputs;
    if (db.GetMutliSignAddressUtxo(addr, outputs) != DB_SUCCESS) return -5;
    if (outputs.size() != 1) return -6;

    std::string raw;
    if (db.GetTransactionByHash(outputs.front(), raw) != DB_SUCCESS) return -7;
    CTransaction declaration;
    if (!declaration.ParseFromString(raw)) return -8;
    const nlohmann::json data = nlohmann::json::parse(declaration.data(), nullptr, false);
    if (data.is_discarded() || !data.is_object() || !data.contains("TxInfo")) return -8;
    const nlohmann::json& info = data["TxInfo"];
    if (!info.is_object() || !info.contains("MultiSignPub") || !info.contains("SignThreshold") ||
        !info.contains("SignAddrList"))
        return -8;
    const nlohmann::json& list = info["SignAddrList"];
    if (!info["SignThreshold"].is_number_unsigned() || !list.is_array()) return -8;

    std::vector<std::string> signers;
    for (const nlohmann::json& entry : list)
    {
        if (!entry.is_string() || !CheckBase58Addr(entry.get<std::string>(), kBase58Ver_Normal)) return -9;
        const std::string signer = entry.get<std::string>();
        if (std::find(signers.begin(), signers.end(), signer) != signers.end()) return -10;
        signers.push_back(signer);
    }
    const uint64_t needed = info["SignThreshold"].get<uint64_t>();
    if (signers.size() < needed) return -11;
    signAddrList = std::move(signers);
    threshold = needed;
    return 0;
}
