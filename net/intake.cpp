#include "net/intake.h"

#include <algorithm>

struct IntakeBudget::State {
    // What one connection holds, by kind.
    struct Use {
        uint64_t queued = 0;
        uint64_t partial = 0;
        uint64_t sending = 0;
        uint64_t all() const { return queued + partial + sending; }
    };
    // What one address holds: everything, and what its unregistered
    // connections hold (received, and unread answers).
    struct Address {
        uint64_t all = 0;
        uint64_t unregistered = 0;
        uint64_t unregistered_sending = 0;
        uint64_t sending = 0;  // what the send caches of all its connections take
    };
    enum class Kind { queued, partial, sending };

    explicit State(Limits l) : limits(l) {}

    static uint32_t Ip(uint64_t key) { return static_cast<uint32_t>(key); }

    // Whether extra bytes of a kind may be charged to the connection.
    // Caller holds mutex.
    Verdict Admit(uint64_t key, bool registered, Kind kind, uint64_t extra) const {
        if (extra == 0) return Verdict::ok;
        uint64_t conn = 0, conn_received = 0;
        if (auto it = conns.find(key); it != conns.end()) {
            conn = it->second.all();
            conn_received = it->second.queued + it->second.partial;
        }
        Address address;
        if (auto it = by_address.find(Ip(key)); it != by_address.end()) address = it->second;
        if (kind == Kind::sending) {
            // Unread answers have the send cache's own cap per connection.
            if (!registered && address.unregistered_sending + extra > limits.unregistered_address_sending)
                return Verdict::over_share;
            if (address.sending + extra > limits.address_sending) return Verdict::over_share;
        } else if (!registered) {
            if (conn_received + extra > limits.unregistered_connection) return Verdict::over_share;
            if (address.unregistered + extra > limits.unregistered_address) return Verdict::over_share;
        } else if (conn + extra > limits.registered_connection) {
            return Verdict::over_share;
        }
        const uint64_t open = limits.total - std::min(limits.reserve, limits.total);
        if (total + extra <= open) return Verdict::ok;
        if (total + extra <= limits.total && address.all + extra <= limits.small_address) return Verdict::ok;
        return Verdict::over_total;
    }

    void Add(uint64_t key, bool registered, Kind kind, uint64_t bytes) {
        Use& use = conns[key];
        (kind == Kind::queued ? use.queued : kind == Kind::partial ? use.partial : use.sending) += bytes;
        total += bytes;
        Address& address = by_address[Ip(key)];
        address.all += bytes;
        if (!registered) (kind == Kind::sending ? address.unregistered_sending : address.unregistered) += bytes;
        if (kind == Kind::sending) {
            address.sending += bytes;
            sending += bytes;
        }
    }

    void Remove(uint64_t key, bool registered, Kind kind, uint64_t bytes) {
        auto it = conns.find(key);
        if (it == conns.end()) return;
        uint64_t& slot =
            kind == Kind::queued ? it->second.queued : kind == Kind::partial ? it->second.partial : it->second.sending;
        bytes = std::min(bytes, slot);
        slot -= bytes;
        total -= bytes;
        if (kind == Kind::sending) sending -= bytes;
        if (it->second.all() == 0) conns.erase(it);
        auto at = by_address.find(Ip(key));
        if (at == by_address.end()) return;
        Address& address = at->second;
        address.all -= std::min(address.all, bytes);
        if (!registered) {
            uint64_t& part = kind == Kind::sending ? address.unregistered_sending : address.unregistered;
            part -= std::min(part, bytes);
        }
        if (kind == Kind::sending) address.sending -= std::min(address.sending, bytes);
        if (address.all == 0) by_address.erase(at);
    }

    const Limits limits;
    mutable std::mutex mutex;
    std::unordered_map<uint64_t, Use> conns;
    std::unordered_map<uint32_t, Address> by_address;
    uint64_t total = 0;    // every byte of every connection
    uint64_t sending = 0;  // of it, what send caches take
};

IntakeBudget::IntakeBudget(Limits limits) : limits_(limits), state_(std::make_shared<State>(limits)) {}

IntakeBudget::Hold IntakeBudget::take(uint64_t key, bool registered, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->Admit(key, registered, State::Kind::queued, bytes) != Verdict::ok) return nullptr;
    state_->Add(key, registered, State::Kind::queued, bytes);
    return Hold(new Charge(state_, key, registered, bytes));
}

std::unique_ptr<IntakeBudget::Slot> IntakeBudget::partial_slot(uint64_t key) {
    return std::unique_ptr<Slot>(new Slot(state_, key, static_cast<int>(State::Kind::partial)));
}

std::unique_ptr<IntakeBudget::Slot> IntakeBudget::sending_slot(uint64_t key) {
    return std::unique_ptr<Slot>(new Slot(state_, key, static_cast<int>(State::Kind::sending)));
}

IntakeBudget::Slot::~Slot() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->Remove(key_, registered_, static_cast<State::Kind>(kind_), bytes_);
}

IntakeBudget::Verdict IntakeBudget::Slot::set(bool registered, uint64_t bytes) {
    const auto kind = static_cast<State::Kind>(kind_);
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (registered != registered_) {
        // Registered meanwhile: what it holds moves to the other kind
        // unchecked (the memory is there either way); only growth past it
        // is checked.
        state_->Remove(key_, registered_, kind, bytes_);
        state_->Add(key_, registered, kind, bytes_);
        registered_ = registered;
    }
    if (bytes > bytes_) {
        const Verdict verdict = state_->Admit(key_, registered, kind, bytes - bytes_);
        if (verdict != Verdict::ok) return verdict;
        state_->Add(key_, registered, kind, bytes - bytes_);
    } else {
        state_->Remove(key_, registered, kind, bytes_ - bytes);
    }
    bytes_ = bytes;
    return Verdict::ok;
}

uint64_t IntakeBudget::Slot::bytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return bytes_;
}

uint64_t IntakeBudget::held(uint64_t key) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->conns.find(key);
    return it == state_->conns.end() ? 0 : it->second.all();
}

uint64_t IntakeBudget::held_sending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->sending;
}

uint64_t IntakeBudget::held_total() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->total;
}

IntakeBudget::Charge::~Charge() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->Remove(key_, registered_, State::Kind::queued, bytes_);
}

uint64_t IntakeBudget::Charge::bytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return bytes_;
}

bool IntakeBudget::Charge::resize(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (bytes > bytes_) {
        if (state_->Admit(key_, registered_, State::Kind::queued, bytes - bytes_) != Verdict::ok) return false;
        state_->Add(key_, registered_, State::Kind::queued, bytes - bytes_);
    } else {
        state_->Remove(key_, registered_, State::Kind::queued, bytes_ - bytes);
    }
    bytes_ = bytes;
    return true;
}

uint64_t IntakeBudget::Charge::ceiling() const {
    return registered_ ? state_->limits.registered_connection : state_->limits.unregistered_connection;
}
