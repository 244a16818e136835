// The node's budget of contract re-executions, the dearest check a
// transaction gets (one run may last its whole time limit): at most kSlots
// run at once, and a transaction a peer offers gets a slot only while that
// peer holds none. Admission asks without waiting and refuses what finds no
// slot; a block check must decide, so it waits for one, and while it waits
// no offer takes a slot before it. Reached as
// MagicSingleton<ContractRunSlots>.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "transaction.pb.h"

class ContractRunSlots {
public:
    static constexpr size_t kSlots = 4;

    // A slot while it lives; an empty one holds nothing.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class ContractRunSlots;
        Slot(ContractRunSlots* owner, std::string peer) : owner_(owner), peer_(std::move(peer)) {}
        void Release();
        ContractRunSlots* owner_ = nullptr;
        std::string peer_;
    };

    // A slot for a transaction offered by `peer` (empty: this node's own,
    // bound by the node's limit only), or an empty Slot at once when every
    // slot is taken, a block check waits for one, or the peer holds one.
    Slot TryTake(const std::string& peer);
    // A slot for a block check, waiting until one is free.
    Slot Take();

    // Slots held now; slots handed out since start.
    size_t Held() const;
    uint64_t Given() const;

private:
    void Release(const std::string& peer);

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    size_t held_ = 0;
    size_t waiting_ = 0;
    uint64_t given_ = 0;
    std::set<std::string> peers_;
};

namespace ca_algorithm {

// The last stage of a deploy's or call's store check: its contract run
// once more and the comparison with what the transaction carries (0 or the
// store check's code). The contract room registers it at start
// (Evmone::RegisterContractRunCheck); txInfo is the transaction's parsed
// "TxInfo" object.
using ContractRunCheck = std::function<int(const CTransaction& tx, const nlohmann::json& txInfo)>;
void RegisterContractRunCheck(ContractRunCheck check);
// The registered check's result. Without one this node cannot run
// contracts, so every deploy and call is kTxCannotDecideNow: neither
// accepted nor refused.
int RunContractCheck(const CTransaction& tx, const nlohmann::json& txInfo);

}  // namespace ca_algorithm
