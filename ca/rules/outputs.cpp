/*
 * Reads an address's unspent outputs from the database, as a balance or as a list to spend from.
 * Both ways drop repeated hashes and add up the "_"-separated parts of a stored value. They differ
 * on an unreadable value: the balance fails, while the list goes on without that output. FindUtxo
 * and GetUtxos share the list reader, which appends to the vector it is given.
 */
#include "ca/rules/outputs.h"

#include <algorithm>
#include <exception>

#include "db/db_api.h"
#include "include/logging.h"
#include "utils/text/string_util.h"

// Adds to balance instead of setting it, so the caller chooses the starting value. After -3 it may
// already contain the outputs read before the failing one.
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
    // unique removes only neighbouring equals, hence the sort. A hash left in twice would have its
    // whole value counted twice.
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
            // One hash may pay the address several times: "10_5" counts as 15.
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

// The outputs of one address in hash order; false when its UTXO list cannot
// be read. A value that cannot be read is logged and left out.
bool ReadOutputs(DBReader& db, const std::string& addr, std::vector<SpendableOutputs::Utxo>& out)
{
    std::vector<std::string> hashes;
    if (db.GetUtxoHashsByAddress(addr, hashes) != DB_SUCCESS) return false;
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    for (const std::string& hash : hashes)
    {
        SpendableOutputs::Utxo utxo;
        utxo.addr = addr;
        utxo.hash = hash;
        std::string text;
        if (db.GetUtxoValueByUtxoHashs(hash, addr, text) != DB_SUCCESS)
        {
            ERRORLOG("GetUtxoValueByUtxoHashs failed! hash = {}, addr = {}", hash, addr);
            continue;
        }
        std::vector<std::string> parts;
        StringUtil::SplitString(text, "_", parts);
        int64_t value = 0;
        try
        {
            for (const std::string& part : parts) value += std::stoll(part);
        }
        catch (const std::exception&)
        {
            ERRORLOG("utxo value {} of {} is no number", text, hash);
            continue;
        }
        utxo.value = static_cast<uint64_t>(value);
        out.push_back(std::move(utxo));
    }
    return true;
}

}  // namespace

// needUtxoAmount is a number of outputs, not a sum of money. Outputs already in setOutUtxos count
// towards it but not towards total, which restarts at 0.
int SpendableOutputs::FindUtxo(const std::vector<std::string>& fromAddr, uint64_t needUtxoAmount,
                               uint64_t& total, UtxoSelection& setOutUtxos)
{
    DBReader db;
    std::vector<Utxo> all;
    for (const std::string& addr : fromAddr)
    {
        if (!ReadOutputs(db, addr, all))
        {
            ERRORLOG("GetUtxoHashsByAddress failed!");
            return -1;
        }
    }
    // Largest first, so the allowed number of outputs carries the most value: from 5, 9 and 7 with
    // a limit of 2 it takes 9 and 7, total 16. Being stable, the sort keeps equal values in
    // address order, then hash order.
    std::stable_sort(all.begin(), all.end(), [](const Utxo& a, const Utxo& b) { return a.value > b.value; });
    total = 0;
    for (const Utxo& utxo : all)
    {
        if (setOutUtxos.size() >= needUtxoAmount) break;
        total += utxo.value;
        setOutUtxos.insert(utxo);
    }
    return 0;
}

int SpendableOutputs::GetUtxos(const std::string& address, std::vector<Utxo>& utxos)
{
    if (address.empty()) return -1;
    // Needed because ReadOutputs appends. An empty address returns earlier and leaves the caller's
    // list untouched.
    utxos.clear();
    DBReader db;
    if (!ReadOutputs(db, address, utxos))
    {
        ERRORLOG("GetUtxoHashsByAddress failed!");
        return -1;
    }
    return 0;
}
