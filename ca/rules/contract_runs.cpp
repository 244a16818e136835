/*
 * Counts held slots and waiting block checks under one mutex, and hands each slot out as a
 * move-only Slot whose destructor gives it back and wakes a waiter. A Slot keeps a bare pointer to
 * its ContractRunSlots, which must therefore outlive it. The contract check below is independent
 * of the slots: RunContractCheck takes none itself.
 */
#include "ca/rules/contract_runs.h"

#include <utility>

#include "ca/rules/chain_rules.h"
#include "common/hook.h"
#include "include/logging.h"

ContractRunSlots::Slot::Slot(Slot&& other) noexcept : owner_(other.owner_), peer_(std::move(other.peer_))
{
    other.owner_ = nullptr;
}

ContractRunSlots::Slot& ContractRunSlots::Slot::operator=(Slot&& other) noexcept
{
    if (this != &other)
    {
        // The slot held so far goes back first; overwriting owner_ alone would leave it counted as
        // held.
        Release();
        owner_ = other.owner_;
        peer_ = std::move(other.peer_);
        other.owner_ = nullptr;
    }
    return *this;
}

ContractRunSlots::Slot::~Slot() { Release(); }

void ContractRunSlots::Slot::Release()
{
    if (owner_ == nullptr) return;
    owner_->Release(peer_);
    owner_ = nullptr;
}

ContractRunSlots::Slot ContractRunSlots::TryTake(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ >= kSlots || waiting_ > 0) return Slot();
    // Tested after the limit, so a refusal there leaves no name in peers_. The insert both tests
    // and records the peer.
    if (!peer.empty() && !peers_.insert(peer).second) return Slot();
    ++held_;
    ++given_;
    return Slot(this, peer);
}

ContractRunSlots::Slot ContractRunSlots::Take()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the wait, which unlocks the mutex: from here on TryTake refuses even when a
    // slot is free.
    ++waiting_;
    freed_.wait(lock, [this] { return held_ < kSlots; });
    --waiting_;
    ++held_;
    ++given_;
    return Slot(this, std::string());
}

size_t ContractRunSlots::Held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

uint64_t ContractRunSlots::Given() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return given_;
}

void ContractRunSlots::Release(const std::string& peer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --held_;
        if (!peer.empty()) peers_.erase(peer);
    }
    freed_.notify_one();
}

namespace ca_algorithm {

namespace {
Hook<ContractRunCheck> run_check;
}  // namespace

void RegisterContractRunCheck(ContractRunCheck check) { run_check.Set(std::move(check)); }

int RunContractCheck(const CTransaction& tx, const nlohmann::json& txInfo)
{
    const auto check = run_check.Get();
    if (!check)
    {
        ERRORLOG("contract transaction {} not checked: this node runs no contracts", tx.hash());
        return kTxCannotDecideNow;
    }
    return (*check)(tx, txInfo);
}

}  // namespace ca_algorithm
