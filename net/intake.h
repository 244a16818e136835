// IntakeBudget: one hard bound on what peers can make the node hold, from
// their sockets to the message handlers and back to their send caches.
//
// Every byte a connection makes the node hold is charged to it and to its
// remote address: the partial frame in its read cache (registered or not),
// each received frame from the moment it is cut out of the stream until the
// last copy of its record (work queue, handler tasks, the parsed message)
// is gone, and the answers waiting unread in its send cache. A connection
// that has not registered may hold little, and all unregistered connections
// of one address together little more; a registered one may hold a few
// frames of the largest size.
//
// The sum over all connections never passes `total`, split in two parts
// that never lend to each other: what connections make the node hold of
// what they sent (partial frames, queued frames, parsed messages) takes the
// received part, their unread answers the send part (`sending`). So
// answers that keep coming never take the room a frame waits for, and a
// line of frames never starves answers (sync answers and the node's own
// broadcasts included). An answer past the send part, or past its
// address's share of it, is refused; the send caches' owners judge their
// readers (a crowded send part closes those that fall behind). The last
// `send_reserve` bytes of the send part go only to addresses whose send
// caches take little (`small_sending`): peers that ask for large answers
// and read none cannot take the room of a light client's answer.
//
// The last `reserve` bytes of the received part go only to addresses that
// hold almost nothing of it (`small_address`): a light client's query still
// gets in while flooders hold the rest. A frame takes the reserve only once
// it has arrived whole (read, or waiting in the socket to be read at once):
// a sender that announces a small frame and goes slow holds none of it, and
// until its frame is whole it is not read on. Small frames that find the
// reserve taken wait in a line of their own, addresses in turn, which the
// large frames' line does not hold up. A new frame past the received part
// waits (below); any other charge past it (a message once parsed) is
// refused, whatever its share.
//
// A frame begun is reserved as its bytes arrive, partial bytes and queued
// record together: the record what came will make and a step ahead of it,
// never what its length field announces (a small frame whole at once).
// When the received part is taken the frame, or its next step, waits in
// line instead of being refused: addresses take turns in the order they
// first waited, one frame each, and room given back goes to the head of
// the line first, then to those in it needing least to complete (then the
// small frames' line, from the reserve). A step short of a frame's whole
// is granted only while the frames begun could all still complete in some
// order, counting only what they hold (what else holds the open part goes
// back on its own). A frame waiting keeps nobody from beginning where there
// is room, except the step the frame in line needing least to complete
// waits for, which nobody else takes meanwhile, so that it is never
// starved. What a waiting connection has read already is held out of a
// small part of the received part (`parked`) the open part leaves free;
// when it is full, the address whose waiting connections have read the
// most gives up its latest waiting frame for a newcomer of another address
// that would hold less (refused for its share on its next turn).
//
// A charge is an object shared by the copies of a record; its bytes are
// given back, once, when the last copy goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>

// The bounds of an IntakeBudget.
struct IntakeLimits {
    // All connections together, every kind of bytes: the hard total.
    uint64_t total = 256ull << 20;
    // The part of the total unread answers take, and only they. Its open
    // part (all but send_reserve), 67 MiB, fits answers of the largest size
    // (a send cache's cap, 33 MiB) to two peers at once, or one with many
    // smaller ones beside it. The received part keeps the rest: its open
    // part, 148 MiB, fits the largest bulk answer being handled
    // (frame_handled) with room beside.
    uint64_t sending = 72ull << 20;
    // The part of the send part kept for addresses whose send caches take
    // at most small_sending: peers that ask for large answers and read
    // none take only the open part, so a light client's answer and the
    // node's own small messages still find room while the slow-reader rule
    // has yet to close them. A drained send cache keeps no room, so only
    // unread answers count; the reserve takes 80 addresses each holding
    // the mark unread to fill (and they only keep it while large holders
    // leave the send part under half full, with the open part free; past
    // half, unread answers close their connections once due). The mark is
    // per address: connections sharing one address share it. The reserve
    // is what the open part can spare beside two answers of the largest
    // size.
    uint64_t send_reserve = 5ull << 20;
    uint64_t small_sending = 64ull << 10;
    // The part of the received part kept for addresses holding at most
    // small_address of it.
    uint64_t reserve = 32ull << 20;
    uint64_t small_address = 256ull << 10;
    // The bytes already read by connections waiting in line; taken from the
    // received part (a read is at most a few KiB).
    uint64_t parked = 4ull << 20;
    // A registered connection: a bulk answer of the largest size as
    // received, inflated and parsed, with the reservation of the next frame
    // of that size begun behind it (a frame is reserved at twice its
    // length), and its unread answers.
    uint64_t registered_connection = 192ull << 20;
    // What one frame being handled may hold: its record (the frame's bytes
    // twice), its payload inflated and the message parsed: a bulk answer of
    // the largest size that compression did not shrink takes about 128 MiB
    // (2 x 32 MiB record, 32 MiB inflated, 32 MiB of blocks parsed). A
    // message that would hold more once parsed is refused before it is
    // parsed.
    uint64_t frame_handled = 132ull << 20;
    uint64_t unregistered_connection = 3ull << 20;
    uint64_t unregistered_address = 8ull << 20;  // all unregistered connections of an address
    // Unread answers of all unregistered connections of an address.
    uint64_t unregistered_address_sending = 32ull << 20;
    // The memory the send caches of all connections of an address take:
    // an answer of the largest size with room to grow around it, and
    // others beside it; the rest of the send part is other addresses'.
    uint64_t address_sending = 48ull << 20;
    // Largest frame, and largest inflated payload, a connection may send
    // before it has registered: a light-client query is small.
    uint64_t unregistered_frame = 1ull << 20;
};

class IntakeBudget {
public:
    using Limits = IntakeLimits;

    class Charge;
    using Hold = std::shared_ptr<Charge>;

    // Why a charge was refused.
    enum class Verdict {
        ok,
        over_share,  // the connection's or its address's bound: its own doing
        over_total,  // its part of the total is taken: the node is busy, not this peer's fault
        waiting,     // a frame's reservation waits in line for room
        // A small frame of an address holding little finds the open part
        // taken: it may have the reserve once it has arrived whole, and is
        // not read on until then.
        unread,
    };
    using Clock = std::chrono::steady_clock;

    explicit IntakeBudget(Limits limits = {});
    const Limits& limits() const { return limits_; }

    // Charges bytes to the connection key ((port << 32) | ip); null when a
    // bound refuses them.
    Hold take(uint64_t key, bool registered, uint64_t bytes);

    // What a connection's buffer holds of one kind (its partial frame, its
    // unread answers), set as it changes and given back when the slot goes.
    class Slot;
    std::unique_ptr<Slot> partial_slot(uint64_t key);
    std::unique_ptr<Slot> sending_slot(uint64_t key);

    // Bytes charged now: to one connection (everything), to all.
    uint64_t held(uint64_t key) const;
    uint64_t held_total() const;
    // Of it, what send caches take, and the part of the total they may.
    uint64_t held_sending() const;
    uint64_t send_part() const;
    // The part of the received part anyone may take: what is left once the
    // reserve for small addresses and the waiting connections' part are
    // kept.
    uint64_t open_part() const;
    // Connections waiting in line for a reservation.
    size_t waiting() const;
    // Whether anyone waits in a line or for a small frame to arrive whole.
    bool lined_up() const;

    // Called, outside the budget's lock, with the key of a connection whose
    // reservation left the line (granted, or refused for its share).
    void set_grant_hook(std::function<void(uint64_t key)> hook);

    // A frame's reservation held: when it was granted (moved on by the
    // time its further steps waited in line), the frame's length, how many
    // of its bytes have been read since, and when its first step was
    // granted (never moved: it tells one frame from the next).
    struct Reservation {
        Clock::time_point granted_at;
        uint64_t frame;
        uint64_t arrived;
        Clock::time_point begun;
    };

private:
    struct State;
    friend class Slot;
    static Hold Take(const std::shared_ptr<State>& state, uint64_t key, bool registered, uint64_t bytes);
    const Limits limits_;
    std::shared_ptr<State> state_;
};

class IntakeBudget::Charge {
public:
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    uint64_t bytes() const;
    // Changes the charge to bytes; false, unchanged, when a bound refuses
    // the growth. Shrinking always succeeds.
    bool resize(uint64_t bytes);
    // The most one connection of its kind may hold: no charge grows past it.
    uint64_t ceiling() const;
    // A further charge of bytes to the same connection, of its kind when
    // this one was taken: one that its holder alone resizes, so that what
    // it grows is never undone by another holder settling this one. Null
    // when a bound refuses bytes.
    Hold another(uint64_t bytes) const;
    // The open part of the budget it was taken from.
    uint64_t open_part() const;
    // What a message may take once parsed: what its connection has room for
    // beside the record's charge, and what one frame may hold beside its
    // record and its inflated payload.
    uint64_t parse_room(uint64_t record_bytes, uint64_t inflated_bytes) const;
    // Adds extra bytes to the charge as one step (handlers sharing a record
    // may grow it at once); false, unchanged, when a bound refuses them.
    bool grow(uint64_t extra);
    // Gives back bytes added by grow (never more than the charge holds).
    void shrink(uint64_t less);

private:
    friend class IntakeBudget;
    Charge(std::shared_ptr<State> state, uint64_t key, bool registered, uint64_t bytes)
        : state_(std::move(state)), key_(key), registered_(registered), bytes_(bytes) {}

    // Keeps what handling the frame may still need counted among what
    // frames under way need; gives back less bytes. Caller holds the
    // state's mutex.
    void Track();
    void Less(uint64_t less);

    std::shared_ptr<State> state_;
    const uint64_t key_;
    const bool registered_;  // as the connection was when charged
    // Guarded by the state's mutex: the bytes charged, what the frame's
    // record and handling were counted to need in all (0: nothing counted)
    // and what is still counted.
    uint64_t bytes_;
    uint64_t whole_ = 0;
    uint64_t tracked_ = 0;
};

// Bytes a handler holds beside its frame's message for a while (a block
// parsed from it, an answer serialized from it), added to the frame's
// charge before they are taken and given back, once, when this goes.
// Without a charge (a record this node made itself) nothing is counted.
class HeldExtra {
public:
    HeldExtra(const IntakeBudget::Hold& charge, uint64_t bytes);
    ~HeldExtra();
    HeldExtra(const HeldExtra&) = delete;
    HeldExtra& operator=(const HeldExtra&) = delete;
    // Whether the bytes are charged (or need not be): false when a bound
    // refused them, and then the step they were for must not be taken.
    bool ok() const { return ok_; }

private:
    IntakeBudget::Hold charge_;
    uint64_t bytes_ = 0;
    bool ok_ = true;
};

class IntakeBudget::Slot {
public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Sets the bytes held now, charged as the connection's kind is now;
    // growth is checked (unchanged on refusal), shrinking always succeeds.
    Verdict set(bool registered, uint64_t bytes);
    uint64_t bytes() const;

    // Partial frames only. A frame begins, or goes on: reserves want bytes
    // (the queued record its bytes so far and the next step of them will
    // make) of whole_want (the record of the whole frame; 0: want is the
    // whole) for a frame of frame_bytes, while holding already holds bytes
    // read of it (each call reports how many have been read so far) and
    // at_hand of it can be read at once (read, and waiting in the socket).
    // ok once reserved (at once or, on a later call, granted from a line);
    // waiting while in line (holding, or the steps granted before, stay
    // charged); unread while a small frame waits to arrive whole (holding
    // stays charged; the next call asks anew); over_share for the
    // connection's or address's bound on the whole frame; over_total when
    // even what was read finds no room. Calls for the same step repeat the
    // answer; a larger want of the frame reserved asks its next step.
    //
    // A step short of the whole is granted only while the frames begun
    // could still all complete in some order (each one complete gives back
    // all it held once handled): room that follows bytes is never shared
    // out among large frames none of which can finish. Frames waiting in
    // line keep nobody from beginning where there is room, but the step
    // the one of them needing least to complete waits for.
    Verdict reserve(bool registered, uint64_t want, uint64_t frame_bytes, uint64_t holding, uint64_t at_hand = 0,
                    uint64_t whole_want = 0);
    // The reserved frame is complete: its reservation becomes the queued
    // record's charge (null without a reservation) and the slot holds rest,
    // the bytes read past it.
    Hold settle(bool registered, uint64_t rest);
    // Holds bytes already read with no frame reserved (a length field not
    // yet whole, or what is left after a frame dropped).
    void hold(bool registered, uint64_t bytes);
    bool waiting() const;
    // Whether the frame begun waits to arrive whole (Verdict::unread).
    bool unread() const;
    // When the frame began to wait in line; empty when it does not wait.
    std::optional<Clock::time_point> waiting_since() const;
    // The reservation held; empty when none is.
    std::optional<Reservation> reservation() const;

private:
    friend class IntakeBudget;
    Slot(std::shared_ptr<State> state, uint64_t key, int kind) : state_(std::move(state)), key_(key), kind_(kind) {}
    // Moves what is held to the counts of the connection's kind now.
    // Caller holds the state's mutex.
    void Recharge(bool registered);
    // Leaves the line or the wait for a whole frame, giving back the
    // parked count of what it holds. Caller holds the state's mutex.
    void Leave();

    std::shared_ptr<State> state_;
    const uint64_t key_;
    const int kind_;
    // The rest guarded by the state's mutex.
    enum class Turn { none, waiting, unread, granted, refused };
    bool registered_ = false;
    uint64_t bytes_ = 0;
    Turn turn_ = Turn::none;
    uint64_t want_ = 0;   // the step asked (granted when the turn is)
    uint64_t whole_ = 0;  // the whole frame's record
    uint64_t handle_ = 0;  // and the room its handling is counted to need
    uint64_t frame_ = 0;
    uint64_t tracked_ = 0;  // what it still needs, as kept among the frames begun (0: not kept)
    uint64_t parked_ = 0;   // of bytes_, what is counted in the waiting part
    bool stepped_ = false;  // a step of the frame begun was granted
    bool small_line_ = false;  // waits in the small frames' line
    Clock::time_point granted_at_{};
    Clock::time_point begun_at_{};
    Clock::time_point waiting_since_{};
    // Bytes of the frame read, as last reported, and when it was granted.
    uint64_t read_ = 0;
    uint64_t read_at_grant_ = 0;
};
