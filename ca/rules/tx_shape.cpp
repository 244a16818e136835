#include "ca/rules/tx_shape.h"

#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "include/logging.h"
#include "proto/parsed_size.h"
#include "utils/accounts/base58.h"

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
        // The owners' signatures of the whole transaction (reserve0) cover
        // its gas output and so are made after it: they cannot count.
        gas += tx.type().size() + tx.data().size() + tx.info().size() + tx.reserve1().size();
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

namespace {

// What the estimate of a parsed transaction or block may reach, as a
// multiple of the bytes limit: an ordinary record holds about three times
// its bytes, one of two-byte empty entries twenty to a hundred times.
constexpr uint64_t kMaxTxParsedFactor = 8;

}  // namespace

bool WithinRecordBounds(const google::protobuf::Descriptor* type, const std::string& raw, uint64_t* parsed)
{
    const uint64_t most = kMaxTxParsedFactor * ca_algorithm::kMaxBlockSize;
    uint64_t estimate = 0;
    const bool within = raw.size() <= ca_algorithm::kMaxBlockSize &&
                        parsed_size::Estimate(type, raw, estimate, most) && estimate <= most;
    if (parsed != nullptr) *parsed = estimate;
    return within;
}

bool ParseBoundedTx(const std::string& raw, CTransaction& tx)
{
    tx.Clear();
    if (!WithinRecordBounds(CTransaction::descriptor(), raw)) return false;
    if (tx.ParseFromString(raw)) return true;
    tx.Clear();
    return false;
}
