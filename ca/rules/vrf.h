// The chain's verifiable random function and the node's store of VRF records.
//
// Proof: the Ed25519 signature of the SHA-256 hex of an input; output: the
// SHA-256 hex of the proof. An output becomes a random index (character sum
// modulo n) or a random fraction ((character sum modulo 100) / 100). The
// store keeps the node's own VRF records, the packager-choice records that
// came with transactions and the node lists chosen with them, each for 40 s
// after its first insertion; a 3 s timer sweeps it. Reached as
// MagicSingleton<VRF>.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "ca_protomsg.pb.h"
#include "common/timer.h"

class VRF {
    friend struct CacheDump;  // the developer console's cache report
public:
    // Starts the 3 s sweep.
    VRF();
    ~VRF() = default;
    VRF(const VRF&) = delete;
    VRF& operator=(const VRF&) = delete;

    // Proves input with the private key pkey: 0 with proof (64 bytes) and
    // output, or -1 when signing fails (output untouched).
    int CreateVRF(EVP_PKEY* pkey, const std::string& input, std::string& output, std::string& proof);
    // Checks proof over input with the public key pkey: 0 with the output the
    // prover drew, or -1 (output untouched). Compares no output.
    int VerifyVRF(EVP_PKEY* pkey, const std::string& input, std::string& output, const std::string& proof);

    // Sum of the bytes of a text, each taken as a signed 8-bit value.
    int64_t stringToll(const std::string& text);
    // Random index: character sum of output modulo n; 0 when n is 0.
    int GetRandNum(const std::string& output, uint32_t n);
    // Random fraction: (character sum modulo 100) / 100.0.
    double GetRandNum(const std::string& output);

    // Records and node lists keep the first insertion under a hash and its
    // time; later insertions under that hash are ignored.
    void addVrfInfo(const std::string& hash, const Vrf& vrf);
    void addTxVrfInfo(const std::string& hash, const Vrf& vrf);
    void addVerifyNodes(const std::string& hash, const std::vector<std::string>& nodes);

    // True with (hash, copy) when the hash is stored; false, out untouched.
    bool getVrfInfo(const std::string& hash, std::pair<std::string, Vrf>& out);
    bool getTxVrfInfo(const std::string& hash, std::pair<std::string, Vrf>& out);
    bool getVerifyNodes(const std::string& hash, std::pair<std::string, std::vector<std::string>>& out);

    // Leaves the store as it is: records leave it only through the sweep.
    void removeVrfInfo(const std::string& hash);

    // One sweep: drops every entry inserted more than 40 s ago (or whose time
    // lies ahead of the clock). The timer runs it every 3 s.
    void Sweep();

private:
    std::map<std::string, std::pair<Vrf, uint64_t>> vrfCache;
    std::map<std::string, std::pair<Vrf, uint64_t>> txvrfCache;
    std::map<std::string, std::pair<std::vector<std::string>, uint64_t>> vrfVerifyNode;
    std::shared_mutex vrfInfoMutex;
    std::shared_mutex vrfNodeMutex;
    // Last, so that it stops (and joins the sweep) before the maps go.
    CTimer timer;
};

// Fills a record: Vrfsign.sign = proof, Vrfsign.pub = pub, data = data.
void setVrf(Vrf& vrf, const std::string& proof, const std::string& pub, const std::string& data);

// Reads "hash" and the number "range" of a packager-choice or verify-node
// record: 0, or -1 with an error log when data is not a JSON object holding
// both with their types (outputs untouched).
int getVrfdata(const Vrf& vrf, std::string& hash, int& range);
// Reads "hash" and "targetAddr" of a flow-signer record, the same way.
int getVrfdata(const Vrf& vrf, std::string& hash, std::string& targetAddr);
