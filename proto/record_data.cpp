/*
 * Turns typed values into JSON text and reads such text back. The transaction builders hand their
 * object to MakeTxInfoData, which wraps and dumps it, and ParseTxInfo undoes the wrapping; the VRF
 * builders dump theirs bare. Both readers set their output only on success.
 */
#include "proto/record_data.h"
#include "utils/text/json_bounds.h"

using nlohmann::json;

// nlohmann::json keeps object members in a std::map, so dump() already lists
// them in ascending byte order of the key; the default indent gives the
// compact form.

std::string MakeTxInfoData(const json& txInfo)
{
    json data;
    data["TxInfo"] = txInfo;
    return data.dump();
}

bool ParseTxInfo(const std::string& data, json& txInfo)
{
    json parsed = json_bounds::ParseOrDiscard(data);
    if (parsed.is_discarded() || !parsed.is_object())
    {
        return false;
    }
    auto it = parsed.find("TxInfo");
    // A member that is present but null, a text or an array is refused too.
    if (it == parsed.end() || !it->is_object())
    {
        return false;
    }
    txInfo = std::move(*it);
    return true;
}

std::string StakeTxData(uint64_t stakeAmount, const std::string& stakeType)
{
    // A braced list whose entries are all pairs starting with a text becomes an object, not an
    // array.
    return MakeTxInfoData({{"StakeAmount", stakeAmount}, {"StakeType", stakeType}});
}

std::string UnstakeTxData(const std::string& unstakeUtxo)
{
    return MakeTxInfoData({{"UnstakeUtxo", unstakeUtxo}});
}

std::string InvestTxData(const std::string& bonusAddr, uint64_t investAmount, const std::string& investType)
{
    return MakeTxInfoData({{"BonusAddr", bonusAddr}, {"InvestAmount", investAmount}, {"InvestType", investType}});
}

std::string DisinvestTxData(const std::string& bonusAddr, const std::string& disinvestUtxo)
{
    return MakeTxInfoData({{"BonusAddr", bonusAddr}, {"DisinvestUtxo", disinvestUtxo}});
}

std::string DeclarationTxData(const std::string& multiSignPub, const std::vector<std::string>& signAddrList,
                              uint64_t signThreshold)
{
    // Only object keys are sorted: the addresses keep the caller's order, so another order gives
    // other bytes.
    return MakeTxInfoData(
        {{"MultiSignPub", multiSignPub}, {"SignAddrList", signAddrList}, {"SignThreshold", signThreshold}});
}

std::string BonusTxData(uint64_t bonusAmount, uint64_t bonusAddrList)
{
    // BonusTxData(7, 2) gives {"TxInfo":{"BonusAddrList":2,"BonusAmount":7}}.
    return MakeTxInfoData({{"BonusAddrList", bonusAddrList}, {"BonusAmount", bonusAmount}});
}

std::string VrfPackagerData(const std::string& blockHash)
{
    return json{{"hash", blockHash}, {"percentage", 0}, {"range", 0}}.dump();
}

std::string VrfFlowSignerData(const std::string& txHash, const std::string& targetAddr)
{
    return json{{"hash", txHash}, {"targetAddr", targetAddr}}.dump();
}

std::string VrfVerifierData(const std::string& blockHash)
{
    return json{{"hash", blockHash}, {"range", 0}}.dump();
}

bool VrfDataAddTxHash(const std::string& data, const std::string& txHash, std::string& out)
{
    json parsed = json_bounds::ParseOrDiscard(data);
    if (parsed.is_discarded() || !parsed.is_object())
    {
        return false;
    }
    // Replaces a "txhash" already there; otherwise the key sorts in after "range".
    parsed["txhash"] = txHash;
    try
    {
        // A throw here comes before the assignment, so out keeps its old value.
        out = parsed.dump();
    }
    catch (const json::exception&)
    {
        return false;  // a text inside is not UTF-8
    }
    return true;
}
