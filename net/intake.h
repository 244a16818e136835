// IntakeBudget: bounds on what peers can make the node hold between their
// sockets and the message handlers.
//
// Every received frame is charged, from the moment it is cut out of the
// stream until the last copy of its record (work queue, handler tasks) is
// gone, to its connection. A connection that has not registered may hold
// little, and all unregistered connections of one remote address together
// little more; a registered one may hold a few frames of the largest size.
// All connections together are bounded too: past that total only a
// connection below its fair share (the total divided among the connections
// holding anything) is admitted, so a flooding connection loses its own
// frames and never another's. The partial frame in an unregistered
// connection's read cache counts towards its connection and address too.
//
// A charge is an object shared by the copies of a record; its bytes are
// given back when the last copy goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

// The bounds of an IntakeBudget.
struct IntakeLimits {
    uint64_t total = 1024ull << 20;                 // all connections together
    uint64_t registered_connection = 320ull << 20;  // three frames of the largest size
    uint64_t unregistered_connection = 3ull << 20;
    uint64_t unregistered_address = 8ull << 20;  // all unregistered connections of an address
    // Largest frame, and largest inflated payload, a connection may send
    // before it has registered: a light-client query is small.
    uint64_t unregistered_frame = 1ull << 20;
};

class IntakeBudget {
public:
    using Limits = IntakeLimits;

    class Charge;
    using Hold = std::shared_ptr<Charge>;

    explicit IntakeBudget(Limits limits = {});
    const Limits& limits() const { return limits_; }

    // Charges bytes to the connection key ((port << 32) | ip); null when a
    // bound refuses them.
    Hold take(uint64_t key, bool registered, uint64_t bytes);
    // The partial frame a connection's read cache holds now. False when it
    // passes a bound of an unregistered connection (the connection should
    // go); a registered connection's partial frame is bounded by the frame
    // length limit alone.
    bool set_partial(uint64_t key, bool registered, uint64_t bytes);
    // The connection is gone: its partial frame no longer counts.
    void forget(uint64_t key);

    // Bytes charged now: to one connection (partial frame included), to
    // all.
    uint64_t held(uint64_t key) const;
    uint64_t held_total() const;

private:
    struct State;
    const Limits limits_;
    std::shared_ptr<State> state_;
};

class IntakeBudget::Charge {
public:
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    uint64_t bytes() const { return bytes_; }
    // Changes the charge to bytes; false, unchanged, when a bound refuses
    // the growth. Shrinking always succeeds.
    bool resize(uint64_t bytes);
    // The most one connection of its kind may hold: no charge grows past it.
    uint64_t ceiling() const;

private:
    friend class IntakeBudget;
    Charge(std::shared_ptr<State> state, uint64_t key, bool registered, uint64_t bytes)
        : state_(std::move(state)), key_(key), registered_(registered), bytes_(bytes) {}

    std::shared_ptr<State> state_;
    const uint64_t key_;
    const bool registered_;  // as the connection was when charged
    uint64_t bytes_;
};
