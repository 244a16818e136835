/*
 * Turns a signature into a checkable random draw and keeps the related records in three maps keyed
 * by hash. CreateVRF and VerifyVRF both hash the input, then hash the proof, so prover and
 * verifier reach the same output, which GetRandNum reduces to an index or a fraction. The add and
 * get methods share two templates that take the mutex and the map as arguments, while the timer's
 * Sweep removes old entries under the same mutexes. The free functions at the end fill a record
 * and read its JSON data back.
 */
#include "ca/rules/vrf.h"
#include "utils/text/json_bounds.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ca/rules/clock.h"
#include "include/logging.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"

namespace {
constexpr int kSweepPeriodMs = 3000;
// In the clock's units, 40 s. Lookups don't check the age, so an entry stays readable until the
// next sweep, up to about 3 s past its lifetime.
constexpr uint64_t kRecordLifetime = 40000000ULL;

// Drops the entries whose age, as an unsigned difference, exceeds the
// lifetime: a time ahead of the clock wraps to a huge age and goes too.
template <typename Map>
void DropExpired(Map& entries, uint64_t now)
{
    for (auto it = entries.begin(); it != entries.end();)
    {
        // An age equal to the lifetime is kept. With now = 100 and a stored time of 101 the
        // difference wraps to 2^64 - 1, so the entry goes.
        if (now - it->second.second > kRecordLifetime)
            it = entries.erase(it);
        else
            ++it;
    }
}

template <typename Map, typename Value>
void InsertFirst(std::shared_mutex& mutex, Map& entries, const std::string& hash, const Value& value)
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    // The search and the insertion share one exclusive lock, so two threads adding the same hash
    // cannot both find it absent. A repeat doesn't renew the stored time.
    if (entries.find(hash) != entries.end()) return;
    entries.emplace(hash, std::make_pair(value, ca_clock::Now()));
}

template <typename Map, typename Value>
bool Find(std::shared_mutex& mutex, const Map& entries, const std::string& hash, std::pair<std::string, Value>& out)
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto it = entries.find(hash);
    if (it == entries.end()) return false;
    // Copies the value while the shared lock is held, so the caller's pair stays valid after a
    // sweep erases the entry. The stored time is not handed out.
    out = std::make_pair(hash, it->second.first);
    return true;
}

// "hash" (a text) and the member key of a record's data, or false.
bool ReadVrfData(const Vrf& vrf, const char* key, std::string& hash, nlohmann::json& value)
{
    nlohmann::json data = json_bounds::ParseOrDiscard(vrf.data());
    if (data.is_discarded() || !data.is_object()) return false;
    auto hash_it = data.find("hash");
    auto value_it = data.find(key);
    if (hash_it == data.end() || !hash_it->is_string() || value_it == data.end()) return false;
    // Written only once both members are found, but the caller has yet to check the type of value.
    hash = hash_it->get<std::string>();
    value = std::move(*value_it);
    return true;
}

bool ToInt(const nlohmann::json& value, int& out)
{
    // Also true for unsigned numbers in nlohmann::json, hence the inner test before reading as
    // signed.
    if (value.is_number_integer())
    {
        // Unsigned values above the signed range read as unsigned.
        if (value.is_number_unsigned())
        {
            const uint64_t v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
            out = static_cast<int>(v);
            return true;
        }
        const int64_t v = value.get<int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
        out = static_cast<int>(v);
        return true;
    }
    if (value.is_number_float())
    {
        const double v = value.get<double>();
        // The bound is 2^31 itself, so 2147483647.9 passes and truncates to 2147483647. The range
        // is tested before the cast because converting an out-of-range double to int is undefined.
        // Fractions are cut toward zero: 7.9 gives 7.
        if (!std::isfinite(v) || v < std::numeric_limits<int>::min() || v >= 2147483648.0) return false;
        out = static_cast<int>(v);
        return true;
    }
    return false;
}
}  // namespace

VRF::VRF() { timer.AsyncLoop(kSweepPeriodMs, &VRF::Sweep, this); }

int VRF::CreateVRF(EVP_PKEY* pkey, const std::string& input, std::string& output, std::string& proof)
{
    const std::string digest = getsha256hash(input);
    std::string signature;
    if (!ED25519SignMessage(digest, pkey, signature)) return -1;
    // proof is assigned only after signing succeeds, and must be set before the next line hashes
    // it.
    proof = std::move(signature);
    output = getsha256hash(proof);
    return 0;
}

int VRF::VerifyVRF(EVP_PKEY* pkey, const std::string& input, std::string& output, const std::string& proof)
{
    const std::string digest = getsha256hash(input);
    if (!ED25519VerifyMessage(digest, pkey, proof)) return -1;
    output = getsha256hash(proof);
    return 0;
}

int64_t VRF::stringToll(const std::string& text)
{
    int64_t sum = 0;
    // The cast fixes the sign whatever the platform's plain char is, so nodes agree on the sum:
    // "ab" gives 97 + 98 = 195, and a byte 0xFF counts as -1.
    for (char c : text) sum += static_cast<signed char>(c);
    return sum;
}

int VRF::GetRandNum(const std::string& output, uint32_t n)
{
    if (n == 0) return 0;
    // The remainder takes the sign of the sum. A hex digest has only positive characters, so its
    // index lies in 0 to n - 1: a sum of 3272 with n = 10 gives 2.
    return static_cast<int>(stringToll(output) % static_cast<int64_t>(n));
}

// For a hex digest the result runs from 0.00 to 0.99 in steps of 0.01: a sum of 3272 gives 0.72.
double VRF::GetRandNum(const std::string& output) { return static_cast<double>(stringToll(output) % 100) / 100.0; }

void VRF::addVrfInfo(const std::string& hash, const Vrf& vrf) { InsertFirst(vrfInfoMutex, vrfCache, hash, vrf); }

void VRF::addTxVrfInfo(const std::string& hash, const Vrf& vrf) { InsertFirst(vrfInfoMutex, txvrfCache, hash, vrf); }

void VRF::addVerifyNodes(const std::string& hash, const std::vector<std::string>& nodes)
{
    InsertFirst(vrfNodeMutex, vrfVerifyNode, hash, nodes);
}

bool VRF::getVrfInfo(const std::string& hash, std::pair<std::string, Vrf>& out)
{
    return Find(vrfInfoMutex, vrfCache, hash, out);
}

bool VRF::getTxVrfInfo(const std::string& hash, std::pair<std::string, Vrf>& out)
{
    return Find(vrfInfoMutex, txvrfCache, hash, out);
}

bool VRF::getVerifyNodes(const std::string& hash, std::pair<std::string, std::vector<std::string>>& out)
{
    return Find(vrfNodeMutex, vrfVerifyNode, hash, out);
}

void VRF::removeVrfInfo(const std::string& hash) {}

void VRF::Sweep()
{
    const uint64_t now = ca_clock::Now();
    {
        // The inner scope frees this mutex before the node mutex is taken, so the two are never
        // held together here.
        std::unique_lock<std::shared_mutex> lock(vrfInfoMutex);
        DropExpired(vrfCache, now);
        DropExpired(txvrfCache, now);
    }
    std::unique_lock<std::shared_mutex> lock(vrfNodeMutex);
    DropExpired(vrfVerifyNode, now);
}

void setVrf(Vrf& vrf, const std::string& proof, const std::string& pub, const std::string& data)
{
    CSign* sign = vrf.mutable_vrfsign();
    sign->set_sign(proof);
    sign->set_pub(pub);
    vrf.set_data(data);
}

int getVrfdata(const Vrf& vrf, std::string& hash, int& range)
{
    std::string parsed_hash;
    nlohmann::json value;
    int parsed_range = 0;
    // Parsing goes into locals because ReadVrfData may already have set the hash when ToInt
    // refuses the range.
    if (!ReadVrfData(vrf, "range", parsed_hash, value) || !ToInt(value, parsed_range))
    {
        ERRORLOG("getVrfdata json parse fail !");
        return -1;
    }
    hash = std::move(parsed_hash);
    range = parsed_range;
    return 0;
}

int getVrfdata(const Vrf& vrf, std::string& hash, std::string& targetAddr)
{
    std::string parsed_hash;
    nlohmann::json value;
    if (!ReadVrfData(vrf, "targetAddr", parsed_hash, value) || !value.is_string())
    {
        ERRORLOG("getVrfdata json parse fail !");
        return -1;
    }
    hash = std::move(parsed_hash);
    targetAddr = value.get<std::string>();
    return 0;
}
