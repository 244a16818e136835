#include "net/intake.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>
#include <vector>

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
        uint64_t received() const { return all - sending; }
    };
    enum class Kind { queued, partial, sending };

    explicit State(Limits l)
        : limits(l),
          send_room(std::min(l.sending, l.total)),
          send_reserve(std::min(l.send_reserve, send_room)),
          send_open(send_room - send_reserve),
          received_room(l.total - send_room),
          parked_room(std::min(l.parked, received_room)),
          reserve(std::min(l.reserve, received_room - parked_room)),
          open(received_room - parked_room - reserve) {}

    static uint32_t Ip(uint64_t key) { return static_cast<uint32_t>(key); }

    // Whether extra bytes of a kind fit the connection's and its address's
    // bounds. Caller holds mutex.
    Verdict Share(uint64_t key, bool registered, Kind kind, uint64_t extra) const {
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
        return Verdict::ok;
    }

    // Whether extra bytes of an address holding little of what it sent
    // would be the reserve's. Caller holds mutex.
    bool Small(uint32_t ip, uint64_t extra) const {
        uint64_t address = 0;
        if (auto it = by_address.find(ip); it != by_address.end()) address = it->second.received();
        return address + extra <= limits.small_address && extra <= reserve;
    }

    // Whether extra bytes of a kind fit their part of the total, taking the
    // open part only when may_open (a small frame from the reserve's line
    // may not while a large one waits) and the reserve only when may_reserve (a
    // frame that has arrived whole, or no frame). Caller holds mutex.
    // unparked: bytes of a waiting slot that would leave the waiting part
    // with the grant asked for.
    bool Room(uint32_t ip, Kind kind, uint64_t extra, bool may_open, bool may_reserve,
              uint64_t unparked = 0) const {
        if (extra == 0 && unparked == 0) return true;
        // Answers have their part, and only they: they never take the room
        // the line waits for, nor does the line take theirs.
        if (kind == Kind::sending) return SendRoom(ip, extra);
        // Waiting connections' bytes have their own part; small addresses'
        // bytes are counted against the reserve, so that neither keeps the
        // open part from the head of the line.
        const uint64_t held = total - sending - (parked - std::min(parked, unparked));
        if (held + extra > received_room - parked_room) return false;
        // Small addresses' bytes past the reserve are the open part's.
        const uint64_t large = held - std::min({small, reserve, held});
        if (may_open && large + extra <= open) return true;
        return may_reserve && Small(ip, extra) && small + extra <= reserve;
    }

    // Whether extra bytes of unread answers of an address fit the send
    // part: small addresses' bytes are counted against the send reserve
    // first, and what is not theirs must fit the open part. So an address
    // crossing the mark brings what it held before into the open part, and
    // one that stays small takes the reserve while large holders fill the
    // rest. Caller holds mutex.
    bool SendRoom(uint32_t ip, uint64_t extra) const {
        if (sending + extra > send_room) return false;
        uint64_t address = 0;
        if (auto it = by_address.find(ip); it != by_address.end()) address = it->second.sending;
        uint64_t small_after = small_sending;
        if (address + extra <= limits.small_sending)
            small_after += extra;
        else if (address <= limits.small_sending)
            small_after -= address;
        return sending + extra - std::min(small_after, send_reserve) <= send_open;
    }

    Verdict Admit(uint64_t key, bool registered, Kind kind, uint64_t extra, bool may_open = true,
                  bool may_reserve = true) const {
        const Verdict share = Share(key, registered, kind, extra);
        if (share != Verdict::ok) return share;
        return Room(Ip(key), kind, extra, may_open, may_reserve) ? Verdict::ok : Verdict::over_total;
    }

    void Add(uint64_t key, bool registered, Kind kind, uint64_t bytes) {
        if (bytes == 0) return;
        Use& use = conns[key];
        (kind == Kind::queued ? use.queued : kind == Kind::partial ? use.partial : use.sending) += bytes;
        total += bytes;
        Address& address = by_address[Ip(key)];
        address.all += bytes;
        if (!registered) (kind == Kind::sending ? address.unregistered_sending : address.unregistered) += bytes;
        if (kind == Kind::sending) {
            address.sending += bytes;
            sending += bytes;
            const uint64_t before = address.sending - bytes;
            if (address.sending <= limits.small_sending)
                small_sending += bytes;
            else if (before <= limits.small_sending)
                small_sending -= before;  // crossed the mark
            return;
        }
        const uint64_t before = address.received() - bytes;
        if (address.received() <= limits.small_address)
            small += bytes;
        else if (before <= limits.small_address)
            small -= before;  // crossed the mark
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
        const uint64_t before = address.received();
        address.all -= std::min(address.all, bytes);
        if (!registered) {
            uint64_t& part = kind == Kind::sending ? address.unregistered_sending : address.unregistered;
            part -= std::min(part, bytes);
        }
        if (kind == Kind::sending) {
            const uint64_t was = address.sending;
            address.sending -= std::min(address.sending, bytes);
            if (was <= limits.small_sending)
                small_sending -= std::min(small_sending, was - address.sending);
            else if (address.sending <= limits.small_sending)
                small_sending += address.sending;  // back under the mark
        } else if (before <= limits.small_address) {
            small -= std::min(small, before - address.received());
        } else if (address.received() <= limits.small_address) {
            small += address.received();  // back under the mark
        }
        if (address.all == 0) by_address.erase(at);
    }

    // A line: addresses in turn, each with its waiting slots in order.
    struct Line {
        std::deque<uint32_t> turns;
        std::unordered_map<uint32_t, std::deque<Slot*>> slots;
    };
    Line& LineOf(const Slot* slot) { return slot->small_line_ ? small_line : line; }
    void Enqueue(Slot* slot) {
        Line& l = LineOf(slot);
        auto& mine = l.slots[Ip(slot->key_)];
        if (mine.empty()) l.turns.push_back(Ip(slot->key_));
        mine.push_back(slot);
    }
    void Dequeue(Slot* slot) {
        Line& l = LineOf(slot);
        const uint32_t ip = Ip(slot->key_);
        auto it = l.slots.find(ip);
        if (it == l.slots.end()) return;
        auto& mine = it->second;
        mine.erase(std::remove(mine.begin(), mine.end(), slot), mine.end());
        if (mine.empty()) {
            l.slots.erase(it);
            l.turns.erase(std::remove(l.turns.begin(), l.turns.end(), ip), l.turns.end());
        }
    }

    // What frames under way still need to be read whole and handled, by
    // that need: a frame begun in steps (granted one, or waiting for one)
    // needs its whole record and the room its handling takes; a frame
    // complete, the rest of that handling room until its record goes.
    // Each entry points at what its holder holds now, and at what of that
    // is held out of the waiting part (none for a record); need is what it
    // still takes out of the open part, those waiting bytes included, as a
    // grant moves them there. Caller holds mutex.
    void Keep(uint64_t& tracked, const uint64_t* held, uint64_t need, const uint64_t* parked = nullptr) {
        Forget(tracked, held);
        if (need == 0) return;
        tracked = need;
        growing.emplace(std::make_pair(need, held), parked);
    }
    void Forget(uint64_t& tracked, const uint64_t* held) {
        if (tracked != 0) growing.erase({tracked, held});
        tracked = 0;
    }
    static uint64_t Needs(const Slot* slot) {
        const uint64_t whole = slot->whole_ + slot->handle_;
        return whole > slot->bytes_ ? whole - slot->bytes_ : 0;
    }
    void Track(Slot* slot) {
        const bool begun = slot->turn_ == Slot::Turn::granted || slot->turn_ == Slot::Turn::waiting;
        Keep(slot->tracked_, &slot->bytes_, begun ? Needs(slot) + std::min(slot->parked_, slot->bytes_) : 0,
             &slot->parked_);
    }
    void Untrack(Slot* slot) { Forget(slot->tracked_, &slot->bytes_); }

    // The handling room a frame of frame_bytes whose record is record is
    // counted to need beside it: what its message parsed and its handler's
    // copies take (kHandlingCopies times its bytes), within what one frame
    // may hold and what the open part can ever give. Frames up to
    // kHandledAlone are not counted: their handling fits what the large
    // frames leave.
    uint64_t HandlingRoom(uint64_t record, uint64_t frame_bytes) const {
        if (frame_bytes <= kHandledAlone) return 0;
        const uint64_t frame = limits.frame_handled > record ? limits.frame_handled - record : 0;
        const uint64_t room = open > record ? open - record : 0;
        return std::min({frame, room, kHandlingCopies * frame_bytes});
    }
    static constexpr uint64_t kHandlingCopies = 5;
    static constexpr uint64_t kHandledAlone = 1ull << 20;

    // The open part not taken. Caller holds mutex.
    uint64_t OpenFree() const {
        const uint64_t held = total - sending - parked;
        const uint64_t large = held - std::min({small, reserve, held});
        return open > large ? open - large : 0;
    }

    // Whether extra bytes more for slot's frame leave the frames under way
    // able to be read whole and handled in some order: the one that needs
    // least can have it out of what they leave of the open part, and each
    // one handled gives back all it held. A room that only follows what
    // arrived could otherwise be shared out among large frames none of
    // which can finish, or leave a frame read whole no room to be handled.
    // Only what frames under way hold is counted against the open part:
    // anything else there (records being handled, frames reserved whole)
    // goes back without waiting for a frame under way, so room they take
    // now delays the order but cannot break it, and a step refused for it
    // would leave every frame waiting once it was taken. Bytes a waiting
    // frame read are counted as its own in the open part, where a grant
    // moves them, not before: a frame that begins waiting holds none of the
    // open part yet, and counting its bytes there would leave every frame
    // under way refused once a few had waited, with nothing to give back.
    // Caller holds mutex.
    bool Safe(const Slot* slot, uint64_t extra) const {
        auto in_open = [](const uint64_t* held, const uint64_t* parked) {
            return *held - (parked == nullptr ? 0 : std::min(*held, *parked));
        };
        uint64_t avail = open;
        auto take = [&](uint64_t bytes) {
            if (bytes > avail) return false;
            avail -= bytes;
            return true;
        };
        for (const auto& [entry, parked] : growing)
            if (entry.second != &slot->bytes_ && !take(in_open(entry.second, parked))) return false;
        const uint64_t mine_held = slot->bytes_ + extra;
        if (!take(mine_held)) return false;
        const uint64_t mine_whole = slot->whole_ + slot->handle_;
        const uint64_t mine_need = mine_whole > mine_held ? mine_whole - mine_held : 0;
        bool placed = false;
        auto finish = [&](uint64_t need, uint64_t held) {
            if (need > avail) return false;
            avail += held;
            return true;
        };
        for (const auto& [entry, parked] : growing) {
            const auto& [need, held] = entry;
            if (held == &slot->bytes_) continue;
            if (!placed && mine_need <= need) {
                if (!finish(mine_need, mine_held)) return false;
                placed = true;
            }
            if (!finish(need, in_open(held, parked))) return false;
        }
        return placed || finish(mine_need, mine_held);
    }

    // The step the frame in line that needs least to complete asks, while
    // the room for it is not there: the frame the order above serves first,
    // which new frames and others' steps leave that room to, so that frames
    // beginning one after another never keep it waiting. 0 when none waits
    // for room, or when asking is that frame. Caller holds mutex.
    uint64_t Protected(const Slot* asking) const { return ProtectedFor(FirstInLine(), asking); }
    // The frame in line that needs least to complete; null when none waits.
    const Slot* FirstInLine() const {
        const Slot* first = nullptr;
        for (const auto& [ip, slots] : line.slots) {
            if (slots.empty()) continue;
            const Slot* slot = slots.front();
            if (first == nullptr || Needs(slot) < Needs(first)) first = slot;
        }
        return first;
    }
    uint64_t ProtectedFor(const Slot* first, const Slot* asking) const {
        if (first == nullptr || first == asking) return 0;
        const uint64_t asked = Asked(first);
        return Room(Ip(first->key_), Kind::partial, asked, true, false, first->parked_) ? 0 : asked;
    }

    static uint64_t Asked(const Slot* slot) { return slot->want_ > slot->bytes_ ? slot->want_ - slot->bytes_ : 0; }

    // Grants waiting slots for as long as one fits, adding the keys whose
    // turn ended to done: the head of the line first; when it cannot have
    // its room yet, the others that can, those needing least to complete
    // first, so that frames finish and give back what they hold. The large
    // frames' line comes first and never takes the reserve; the small
    // frames' line takes the open part only behind an empty large line,
    // head first. Caller holds mutex.
    static constexpr size_t kTriedAPass = 64;
    void Pump(Line& l, std::vector<uint64_t>& done) {
        const bool small_frames = &l == &small_line;
        while (!l.turns.empty()) {
            // Found once a pass: it changes only when someone is served,
            // and each pass ends there.
            const Slot* first = small_frames ? nullptr : FirstInLine();
            if (TryGrant(l, 0, first, done) != Try::wait) continue;
            if (small_frames) return;
            std::vector<std::pair<uint64_t, size_t>> rest;
            for (size_t i = 1; i < l.turns.size(); ++i) {
                const Slot* slot = l.slots[l.turns[i]].front();
                // The frame the kept step is for goes first: among equal
                // needs it may not be the one the order below puts first.
                rest.emplace_back(slot == first ? 0 : Needs(slot), i);
            }
            // Only the few needing least are tried: they are the ones the
            // order of completion serves first, and each try weighs every
            // frame under way, so trying all would cost the square of the
            // addresses waiting on every give-back, under the lock every
            // read takes. The rest come up as those are served.
            const size_t tried = std::min(rest.size(), kTriedAPass);
            std::partial_sort(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(tried), rest.end());
            bool served = false;
            for (size_t k = 0; k < tried && !served; ++k)
                served = TryGrant(l, rest[k].second, first, done) != Try::wait;
            if (!served) return;
        }
    }

    enum class Try { served, moved, wait };
    // Tries the first waiting slot of the address at turn i of a line:
    // served (granted, or refused for its share: its turn ended), moved to
    // the large frames' line, or still waiting. Caller holds mutex.
    Try TryGrant(Line& l, size_t i, const Slot* first, std::vector<uint64_t>& done) {
        const bool small_frames = &l == &small_line;
        const uint32_t ip = l.turns[i];
        Slot* slot = l.slots[ip].front();
        const uint64_t extra = Asked(slot);
        const uint64_t whole_extra = slot->whole_ > slot->bytes_ ? slot->whole_ - slot->bytes_ : 0;
        if (Share(slot->key_, slot->registered_, Kind::partial, std::max(extra, whole_extra)) != Verdict::ok) {
            Unpark(slot);
            Untrack(slot);
            slot->turn_ = Slot::Turn::refused;
            done.push_back(slot->key_);
            NextTurn(l, i);
            return Try::served;
        }
        const bool completes = slot->want_ >= slot->whole_ && slot->handle_ == 0;
        const uint64_t protect = small_frames ? 0 : ProtectedFor(first, slot);
        if (Room(ip, Kind::partial, extra + protect, !small_frames || line.turns.empty(), small_frames,
                 slot->parked_) &&
            (completes || Safe(slot, extra))) {
            // Its bytes read while waiting leave the waiting part.
            Unpark(slot);
            Add(slot->key_, slot->registered_, Kind::partial, extra);
            slot->bytes_ += extra;
            const auto now = Clock::now();
            if (slot->stepped_) {
                // A further step of a frame under way: its time waiting is
                // not its sender's, so its rate is counted without it.
                slot->granted_at_ += now - slot->waiting_since_;
            } else {
                slot->granted_at_ = slot->begun_at_ = now;
                slot->read_at_grant_ = slot->read_;
            }
            slot->stepped_ = true;
            slot->turn_ = Slot::Turn::granted;
            Track(slot);
            done.push_back(slot->key_);
            NextTurn(l, i);
            return Try::served;
        }
        if (small_frames && !Small(ip, extra)) {
            // Its address has come to hold more since (another of its
            // connections was granted): the reserve is no longer its, so it
            // waits for the open part with the large frames instead of
            // keeping everyone behind it from the reserve.
            NextTurn(l, i);
            slot->small_line_ = false;
            Enqueue(slot);
            return Try::moved;
        }
        return Try::wait;
    }

    // A waiting slot's bytes read while waiting leave the waiting part.
    // Caller holds mutex.
    void Unpark(Slot* slot) {
        parked -= std::min(parked, slot->parked_);
        slot->parked_ = 0;
    }

    // Takes the first slot of the address at turn i off a line: one frame a
    // turn, so an address with more waiting goes to the back.
    static void NextTurn(Line& l, size_t i) {
        const uint32_t ip = l.turns[i];
        auto& mine = l.slots[ip];
        mine.pop_front();
        l.turns.erase(l.turns.begin() + static_cast<std::ptrdiff_t>(i));
        if (mine.empty())
            l.slots.erase(ip);
        else
            l.turns.push_back(ip);
    }

    // The waiting connections' part has no room for bytes more read by a
    // connection of ip: the address whose waiting connections have read the
    // most gives up its latest waiting frames, as long as it holds more
    // than ip would, as a full table gives up its largest holder. false,
    // nothing given up, when that cannot make the room. Those given up are
    // refused for their share on their next turn. Caller holds mutex.
    bool GiveUpParked(uint32_t ip, uint64_t bytes) {
        std::unordered_map<uint32_t, std::vector<Slot*>> slots;
        std::unordered_map<uint32_t, uint64_t> held;
        for (Line* l : {&line, &small_line})
            for (auto& [at, mine] : l->slots)
                for (Slot* slot : mine)
                    if (slot->parked_ > 0) {
                        slots[at].push_back(slot);
                        held[at] += slot->parked_;
                    }
        const uint64_t mine = held[ip] + bytes;
        uint64_t freed = 0;
        std::vector<Slot*> given_up;
        while (parked - std::min(parked, freed) + bytes > parked_room) {
            auto most = std::max_element(held.begin(), held.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
            if (most == held.end() || most->first == ip || most->second <= mine) return false;
            auto& theirs = slots[most->first];
            auto latest = std::max_element(theirs.begin(), theirs.end(), [](const Slot* a, const Slot* b) {
                return a->waiting_since_ < b->waiting_since_;
            });
            Slot* slot = *latest;
            theirs.erase(latest);
            most->second -= slot->parked_;
            freed += slot->parked_;
            given_up.push_back(slot);
        }
        for (Slot* slot : given_up) {
            Dequeue(slot);
            Unpark(slot);
            Untrack(slot);
            slot->turn_ = Slot::Turn::refused;
            given_up_keys.push_back(slot->key_);
        }
        return true;
    }

    // After bytes were given back: serves the line, then tells whose turn
    // ended, unlocked.
    void Release(std::unique_lock<std::mutex>& lock) {
        std::vector<uint64_t> done;
        done.swap(given_up_keys);
        if (line.turns.empty() && small_line.turns.empty() && done.empty()) return;
        Pump(line, done);
        Pump(small_line, done);
        if (done.empty()) return;
        auto hook = on_grant;
        lock.unlock();
        if (hook)
            for (uint64_t key : done) hook(key);
    }

    const Limits limits;
    const uint64_t send_room;      // for unread answers, in two parts:
    const uint64_t send_reserve;   // addresses whose send caches take little,
    const uint64_t send_open;      // anyone
    const uint64_t received_room;  // for the rest, in three parts:
    const uint64_t parked_room;    // bytes read by waiting connections,
    const uint64_t reserve;        // addresses holding little,
    const uint64_t open;           // anyone
    mutable std::mutex mutex;
    std::unordered_map<uint64_t, Use> conns;
    std::unordered_map<uint32_t, Address> by_address;
    uint64_t total = 0;    // every byte of every connection
    uint64_t sending = 0;  // of it, what send caches take
    uint64_t small_sending = 0;  // of that, of addresses whose send caches take at most small_sending
    uint64_t small = 0;    // received, of addresses holding at most small_address of it
    uint64_t parked = 0;   // of waiting slots and of those waiting for whole frames
    size_t unread = 0;     // slots waiting for their frames to arrive whole
    std::map<std::pair<uint64_t, const uint64_t*>, const uint64_t*> growing;  // see Keep
    Line line;             // frames waiting for the open part
    Line small_line;       // whole small frames waiting for the reserve
    std::vector<uint64_t> given_up_keys;  // refused by GiveUpParked, to be told
    std::function<void(uint64_t)> on_grant;
};

IntakeBudget::IntakeBudget(Limits limits) : limits_(limits), state_(std::make_shared<State>(limits)) {}

IntakeBudget::Hold IntakeBudget::Take(const std::shared_ptr<State>& state, uint64_t key, bool registered,
                                      uint64_t bytes) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->Admit(key, registered, State::Kind::queued, bytes) != Verdict::ok) return nullptr;
    state->Add(key, registered, State::Kind::queued, bytes);
    return Hold(new Charge(state, key, registered, bytes));
}

IntakeBudget::Hold IntakeBudget::take(uint64_t key, bool registered, uint64_t bytes) {
    return Take(state_, key, registered, bytes);
}

std::unique_ptr<IntakeBudget::Slot> IntakeBudget::partial_slot(uint64_t key) {
    return std::unique_ptr<Slot>(new Slot(state_, key, static_cast<int>(State::Kind::partial)));
}

std::unique_ptr<IntakeBudget::Slot> IntakeBudget::sending_slot(uint64_t key) {
    return std::unique_ptr<Slot>(new Slot(state_, key, static_cast<int>(State::Kind::sending)));
}

void IntakeBudget::set_grant_hook(std::function<void(uint64_t key)> hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->on_grant = std::move(hook);
}

void IntakeBudget::Slot::Leave() {
    state_->Untrack(this);
    if (turn_ != Turn::waiting && turn_ != Turn::unread) return;
    if (turn_ == Turn::waiting)
        state_->Dequeue(this);
    else
        --state_->unread;
    state_->Unpark(this);
    turn_ = Turn::none;
}

IntakeBudget::Slot::~Slot() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    Leave();
    state_->Remove(key_, registered_, static_cast<State::Kind>(kind_), bytes_);
    state_->Release(lock);
}

IntakeBudget::Verdict IntakeBudget::Slot::set(bool registered, uint64_t bytes) {
    const auto kind = static_cast<State::Kind>(kind_);
    std::unique_lock<std::mutex> lock(state_->mutex);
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
        bytes_ = bytes;
    } else {
        state_->Remove(key_, registered, kind, bytes_ - bytes);
        bytes_ = bytes;
        state_->Release(lock);
    }
    return Verdict::ok;
}

uint64_t IntakeBudget::Slot::bytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return bytes_;
}

IntakeBudget::Verdict IntakeBudget::Slot::reserve(bool registered, uint64_t want, uint64_t frame_bytes,
                                                   uint64_t holding, uint64_t at_hand, uint64_t whole_want) {
    const auto kind = static_cast<State::Kind>(kind_);
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    Recharge(registered);
    read_ = holding;
    whole_want = std::max(whole_want, want);
    const uint32_t ip = State::Ip(key_);
    // What was read is held already: only the parked part bounds it.
    auto hold_read = [&](bool parked) {
        if (holding <= bytes_) return true;
        const uint64_t extra = holding - bytes_;
        if (s.Share(key_, registered_, kind, extra) != Verdict::ok) return false;
        if (parked && s.parked + extra > s.parked_room) return false;
        s.Add(key_, registered_, kind, extra);
        if (parked) {
            s.parked += extra;
            parked_ += extra;
        }
        bytes_ = holding;
        s.Track(this);
        return true;
    };
    if (turn_ == Turn::granted && (frame_ != frame_bytes || whole_ != whole_want)) {
        // Not the frame reserved (the stream was resynchronised): anew.
        s.Untrack(this);
        turn_ = Turn::none;
    }
    switch (turn_) {
        case Turn::granted: {
            if (want <= want_) return Verdict::ok;
            // A further step of the frame under way: it takes the open part
            // only while the frames begun can still all complete; otherwise
            // it waits, holding what it has.
            const uint64_t extra = want > bytes_ ? want - bytes_ : 0;
            const Verdict share = s.Share(key_, registered_, kind, extra);
            if (share != Verdict::ok) return share;
            const bool completes = want >= whole_ && handle_ == 0;
            if (s.Room(ip, kind, extra + s.Protected(this), true, false) && (completes || s.Safe(this, extra))) {
                s.Add(key_, registered_, kind, extra);
                bytes_ += extra;
                want_ = want;
                s.Track(this);
                return Verdict::ok;
            }
            want_ = want;
            turn_ = Turn::waiting;
            small_line_ = false;
            waiting_since_ = Clock::now();
            s.Enqueue(this);
            s.Track(this);
            s.Release(lock);
            return Verdict::waiting;
        }
        case Turn::refused:
            turn_ = Turn::none;
            return Verdict::over_share;
        case Turn::waiting: return hold_read(true) ? Verdict::waiting : Verdict::over_total;
        // Waited to arrive whole: asked anew with what is at hand now.
        case Turn::unread: Leave(); break;
        case Turn::none: break;
    }
    want = std::max(want, holding);
    whole_want = std::max(whole_want, want);
    const uint64_t extra = want > bytes_ ? want - bytes_ : 0;
    // The connection's and its address's share bound the whole frame, not
    // the step: a frame that could never be held is refused as it begins.
    if (s.Share(key_, registered_, kind, whole_want > bytes_ ? whole_want - bytes_ : 0) != Verdict::ok)
        return Verdict::over_share;
    // The reserve takes a frame only whole, and out of turn only while no
    // small frame waits for it; the open part takes a step short of the
    // whole only while the frames begun can still all complete. Others
    // waiting never keep a frame from beginning where there is room.
    const bool whole = std::max(at_hand, holding) >= frame_bytes;
    const bool completes = want >= whole_want;
    frame_ = frame_bytes;
    whole_ = whole_want;
    // A frame read in steps is counted to need the room of its handling
    // too, so that room following bytes leaves it that once it is whole.
    handle_ = completes ? 0 : s.HandlingRoom(whole_want, frame_bytes);
    want_ = want;
    stepped_ = false;
    const bool open_ok = s.Room(ip, kind, extra + s.Protected(this), true, false) && (completes || s.Safe(this, extra));
    const bool reserve_ok = !open_ok && whole && completes && s.small_line.turns.empty() &&
                            s.Room(ip, kind, extra, false, true);
    if (open_ok || reserve_ok) {
        s.Add(key_, registered_, kind, extra);
        bytes_ += extra;
        turn_ = Turn::granted;
        stepped_ = true;
        granted_at_ = begun_at_ = Clock::now();
        read_at_grant_ = read_;
        s.Track(this);
        return Verdict::ok;
    }
    // The total is taken: the frame waits its turn with what was read.
    const bool small_frame = s.Small(ip, whole_want > bytes_ ? whole_want - bytes_ : 0);
    const uint64_t before = bytes_;
    if (s.parked + std::max(bytes_, holding) > s.parked_room) s.GiveUpParked(ip, std::max(bytes_, holding));
    if (!hold_read(false) || s.parked + bytes_ > s.parked_room) {
        if (bytes_ > before) s.Remove(key_, registered_, kind, bytes_ - before);
        bytes_ = before;
        s.Untrack(this);
        if (!s.given_up_keys.empty()) s.Release(lock);  // tells those given up
        return Verdict::over_total;
    }
    s.parked += bytes_;
    parked_ = bytes_;
    small_line_ = small_frame && completes;
    if (small_line_ && !whole) {
        // Not read on until the rest is at hand: a slow sender holds no
        // reservation meanwhile.
        turn_ = Turn::unread;
        ++s.unread;
        if (!s.given_up_keys.empty()) s.Release(lock);  // tells those given up
        return Verdict::unread;
    }
    turn_ = Turn::waiting;
    waiting_since_ = Clock::now();
    s.Enqueue(this);
    s.Track(this);
    // Room may have come back since the head last looked.
    s.Release(lock);
    return Verdict::waiting;
}

IntakeBudget::Hold IntakeBudget::Slot::settle(bool registered, uint64_t rest) {
    const auto kind = static_cast<State::Kind>(kind_);
    std::unique_lock<std::mutex> lock(state_->mutex);
    Recharge(registered);
    state_->Untrack(this);
    Hold hold;
    if (turn_ == Turn::granted) {
        // The reservation passes to the record whole: nothing to admit. Its
        // handling room stays counted among what frames under way need.
        const uint64_t record = bytes_;
        state_->Remove(key_, registered_, kind, record);
        state_->Add(key_, registered_, State::Kind::queued, record);
        hold = Hold(new Charge(state_, key_, registered_, record));
        hold->whole_ = record + handle_;
        hold->Track();
        bytes_ = 0;
    } else {
        state_->Remove(key_, registered_, kind, bytes_);
        bytes_ = 0;
    }
    turn_ = Turn::none;
    handle_ = 0;
    state_->Add(key_, registered_, kind, rest);
    bytes_ = rest;
    state_->Release(lock);
    return hold;
}

void IntakeBudget::Slot::Recharge(bool registered) {
    if (registered == registered_) return;
    // Registered meanwhile: what is held (a reservation too) moves to the
    // other kind's counts; the total does not change.
    const auto kind = static_cast<State::Kind>(kind_);
    state_->Remove(key_, registered_, kind, bytes_);
    registered_ = registered;
    state_->Add(key_, registered_, kind, bytes_);
}

void IntakeBudget::Slot::hold(bool registered, uint64_t bytes) {
    const auto kind = static_cast<State::Kind>(kind_);
    std::unique_lock<std::mutex> lock(state_->mutex);
    Leave();
    turn_ = Turn::none;
    state_->Remove(key_, registered_, kind, bytes_);
    registered_ = registered;
    state_->Add(key_, registered_, kind, bytes);
    bytes_ = bytes;
    state_->Release(lock);
}

bool IntakeBudget::Slot::waiting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return turn_ == Turn::waiting;
}

bool IntakeBudget::Slot::unread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return turn_ == Turn::unread;
}

std::optional<IntakeBudget::Clock::time_point> IntakeBudget::Slot::waiting_since() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (turn_ != Turn::waiting) return std::nullopt;
    return waiting_since_;
}

std::optional<IntakeBudget::Reservation> IntakeBudget::Slot::reservation() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (turn_ != Turn::granted) return std::nullopt;
    return Reservation{granted_at_, frame_, read_ > read_at_grant_ ? read_ - read_at_grant_ : 0, begun_at_};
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

uint64_t IntakeBudget::send_part() const { return state_->send_room; }

uint64_t IntakeBudget::open_part() const { return state_->open; }

uint64_t IntakeBudget::held_total() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->total;
}

size_t IntakeBudget::waiting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t n = 0;
    for (const auto* l : {&state_->line, &state_->small_line})
        for (const auto& [ip, slots] : l->slots) n += slots.size();
    return n;
}

bool IntakeBudget::lined_up() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->line.turns.empty() || !state_->small_line.turns.empty() || state_->unread > 0;
}

void IntakeBudget::Charge::Track() {
    state_->Keep(tracked_, &bytes_, whole_ > bytes_ ? whole_ - bytes_ : 0);
}

IntakeBudget::Charge::~Charge() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->Forget(tracked_, &bytes_);
    state_->Remove(key_, registered_, State::Kind::queued, bytes_);
    state_->Release(lock);
}

uint64_t IntakeBudget::Charge::bytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return bytes_;
}

bool IntakeBudget::Charge::resize(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (bytes > bytes_) {
        if (state_->Admit(key_, registered_, State::Kind::queued, bytes - bytes_) != Verdict::ok) return false;
        state_->Add(key_, registered_, State::Kind::queued, bytes - bytes_);
        bytes_ = bytes;
        Track();
    } else {
        Less(bytes_ - bytes);
        state_->Release(lock);
    }
    return true;
}

bool IntakeBudget::Charge::grow(uint64_t extra) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (extra > UINT64_MAX - bytes_) return false;
    if (state_->Admit(key_, registered_, State::Kind::queued, extra) != Verdict::ok) return false;
    state_->Add(key_, registered_, State::Kind::queued, extra);
    bytes_ += extra;
    Track();
    return true;
}

void IntakeBudget::Charge::shrink(uint64_t less) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    Less(std::min(less, bytes_));
    state_->Release(lock);
}

void IntakeBudget::Charge::Less(uint64_t less) {
    state_->Remove(key_, registered_, State::Kind::queued, less);
    bytes_ -= less;
    // Handling given back is handling done: what is still needed does not
    // grow back.
    whole_ -= std::min(whole_, less);
    Track();
}

HeldExtra::HeldExtra(const IntakeBudget::Hold& charge, uint64_t bytes) {
    if (!charge || bytes == 0) return;
    ok_ = charge->grow(bytes);
    if (!ok_) return;
    charge_ = charge;
    bytes_ = bytes;
}

HeldExtra::~HeldExtra() {
    if (charge_) charge_->shrink(bytes_);
}

uint64_t IntakeBudget::Charge::ceiling() const {
    return registered_ ? state_->limits.registered_connection : state_->limits.unregistered_connection;
}

IntakeBudget::Hold IntakeBudget::Charge::another(uint64_t bytes) const {
    return Take(state_, key_, registered_, bytes);
}

uint64_t IntakeBudget::Charge::open_part() const { return state_->open; }

uint64_t IntakeBudget::Charge::parse_room(uint64_t record_bytes, uint64_t inflated_bytes) const {
    const uint64_t connection = ceiling();
    const uint64_t held = record_bytes + inflated_bytes;
    const uint64_t frame = state_->limits.frame_handled;
    return std::min(connection > record_bytes ? connection - record_bytes : 0, frame > held ? frame - held : 0);
}
