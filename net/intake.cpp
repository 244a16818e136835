#include "net/intake.h"

#include <algorithm>

struct IntakeBudget::State {
    struct Use {
        uint64_t queued = 0;
        uint64_t partial = 0;  // unregistered connections only
    };

    explicit State(Limits l) : limits(l) {}

    static uint32_t Ip(uint64_t key) { return static_cast<uint32_t>(key); }

    // Whether extra bytes may be charged to the connection. Caller holds
    // mutex.
    bool Admit(uint64_t key, bool registered, uint64_t extra, uint64_t extra_partial) const {
        uint64_t queued = 0, partial = 0;
        if (auto it = conns.find(key); it != conns.end()) {
            queued = it->second.queued;
            partial = it->second.partial;
        }
        if (!registered) {
            if (queued + partial + extra + extra_partial > limits.unregistered_connection) return false;
            uint64_t address = 0;
            if (auto it = by_address.find(Ip(key)); it != by_address.end()) address = it->second;
            if (address + extra + extra_partial > limits.unregistered_address) return false;
        } else if (queued + extra > limits.registered_connection) {
            return false;
        }
        if (extra == 0 || total + extra <= limits.total) return true;
        // Past the total: only a connection below its fair share.
        const uint64_t holders = std::max<uint64_t>(conns.size() + (conns.count(key) ? 0 : 1), 1);
        return queued + extra <= limits.total / holders;
    }

    void Add(uint64_t key, bool registered, uint64_t bytes) {
        Use& use = conns[key];
        use.queued += bytes;
        total += bytes;
        if (!registered) by_address[Ip(key)] += bytes;
    }

    void Remove(uint64_t key, bool registered, uint64_t bytes) {
        auto it = conns.find(key);
        if (it == conns.end()) return;
        it->second.queued -= bytes;
        total -= bytes;
        if (!registered) SubAddress(Ip(key), bytes);
        if (it->second.queued == 0 && it->second.partial == 0) conns.erase(it);
    }

    void SubAddress(uint32_t ip, uint64_t bytes) {
        auto it = by_address.find(ip);
        if (it == by_address.end()) return;
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) by_address.erase(it);
    }

    const Limits limits;
    mutable std::mutex mutex;
    std::unordered_map<uint64_t, Use> conns;
    std::unordered_map<uint32_t, uint64_t> by_address;  // unregistered bytes per address
    uint64_t total = 0;                                 // queued bytes of all connections
};

IntakeBudget::IntakeBudget(Limits limits) : limits_(limits), state_(std::make_shared<State>(limits)) {}

IntakeBudget::Hold IntakeBudget::take(uint64_t key, bool registered, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->Admit(key, registered, bytes, 0)) return nullptr;
    state_->Add(key, registered, bytes);
    return Hold(new Charge(state_, key, registered, bytes));
}

bool IntakeBudget::set_partial(uint64_t key, bool registered, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->conns.find(key);
    const uint64_t before = it == state_->conns.end() ? 0 : it->second.partial;
    if (registered || bytes == 0) {
        if (it != state_->conns.end()) {
            state_->SubAddress(State::Ip(key), before);
            it->second.partial = 0;
            if (it->second.queued == 0) state_->conns.erase(it);
        }
        return true;
    }
    if (bytes > before && !state_->Admit(key, false, 0, bytes - before)) return false;
    State::Use& use = state_->conns[key];
    state_->SubAddress(State::Ip(key), use.partial);
    use.partial = bytes;
    state_->by_address[State::Ip(key)] += bytes;
    return true;
}

void IntakeBudget::forget(uint64_t key) { set_partial(key, false, 0); }

uint64_t IntakeBudget::held(uint64_t key) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->conns.find(key);
    return it == state_->conns.end() ? 0 : it->second.queued + it->second.partial;
}

uint64_t IntakeBudget::held_total() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->total;
}

IntakeBudget::Charge::~Charge() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->Remove(key_, registered_, bytes_);
}

bool IntakeBudget::Charge::resize(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (bytes > bytes_) {
        if (!state_->Admit(key_, registered_, bytes - bytes_, 0)) return false;
        state_->Add(key_, registered_, bytes - bytes_);
    } else {
        state_->Remove(key_, registered_, bytes_ - bytes);
    }
    bytes_ = bytes;
    return true;
}

uint64_t IntakeBudget::Charge::ceiling() const {
    return registered_ ? state_->limits.registered_connection : state_->limits.unregistered_connection;
}
