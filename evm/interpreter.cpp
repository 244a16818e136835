// Stack words move limb by limb (see uint256): no merging of those moves into
// vector ones, which would stall on the 8-byte stores of the arithmetic.
#pragma GCC optimize("no-tree-slp-vectorize")

#include "evm/interpreter.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "evm/code_analysis.h"
#include "evm/uint256.h"
#include "utils/accounts/keccak.h"

namespace evmc::internal {

// Engine state bound to a host while runs are active on it, for one
// execution (the outermost run and everything nested in it): its transient
// storage with a journal so that a failed frame drops its writes, and what
// the gas budget leaves to its frames.
class RunState {
public:
    // Contracts of one execution share a single map, so the account is part of the key: slot 1 of
    // two accounts gives two entries.
    struct Key {
        evmc::address addr;
        evmc::bytes32 slot;
        bool operator==(const Key& o) const noexcept { return addr == o.addr && slot == o.slot; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            return std::hash<evmc::address>{}(k.addr) * 31 + std::hash<evmc::bytes32>{}(k.slot);
        }
    };
    // One journal record per write. With added set, old is only a placeholder and undoing the
    // write erases the entry; otherwise old is put back.
    struct Undo {
        Key key;
        zavevm::uint256 old;
        bool added;  // the write made the slot's entry
    };
    // What a transient slot and a journal entry are counted as holding:
    // the map node with its key and value, and an undo record.
    static constexpr uint64_t kSlotBytes = 128;
    static constexpr uint64_t kUndoBytes = 96;

    // Enters a run of msg on host; the first run of an execution makes the
    // state, and its gas against the host's budget sets the budget floor.
    static RunState& enter(Host& host, const evmc_message& msg) {
        // Only the run that finds no state creates it, so the floor comes from the outermost gas.
        // With gas 100000 and a budget of 30000 the base is 70000: holding less means more than
        // 30000 is used. A budget at or above the gas sets no floor.
        if (host.run_state_ == nullptr) {
            auto* rs = new RunState(host);
            const int64_t budget = host.gas_budget();
            if (budget >= 0 && budget < msg.gas) rs->floor_base_ = msg.gas - budget;
            host.run_state_ = rs;
        }
        // Nested runs share the state and only raise the count, so each enter needs exactly one
        // leave.
        ++host.run_state_->active_;
        return *host.run_state_;
    }
    // Leaves a run; the end of the outermost run drops the state.
    static void leave(Host& host) noexcept {
        if (host.run_state_ != nullptr && --host.run_state_->active_ == 0) destroy(host);
    }
    // Also called from the host's destructor, where no state may be left: deleting null does
    // nothing.
    static void destroy(Host& host) noexcept {
        delete host.run_state_;
        host.run_state_ = nullptr;
    }
    // Gives back in one go what the slots and journal records still count in the host, so nothing
    // of a finished execution stays charged against its cap.
    ~RunState() { host_.release(held_); }

    // An absent entry reads as zero, and the lookup uses find so that reading adds no entry that
    // would go uncounted.
    zavevm::uint256 tload(const evmc::address& a, const evmc::bytes32& k) const {
        const auto it = tstore_.find(Key{a, k});
        return it == tstore_.end() ? zavevm::uint256{} : it->second;
    }
    // False, writing nothing, when the write would pass the memory cap.
    bool tstore(const evmc::address& a, const evmc::bytes32& k, const zavevm::uint256& v) {
        // The bytes are counted before anything is allocated. The first write to a slot counts 96
        // + 128 = 224 bytes, a later one only 96 for its journal record.
        const Key key{a, k};
        const auto it = tstore_.find(key);
        const bool added = it == tstore_.end();
        const uint64_t bytes = kUndoBytes + (added ? kSlotBytes : 0);
        if (!host_.hold(bytes)) return false;
        held_ += bytes;
        try {
            // The old value is recorded before the map changes, as it could not be read
            // afterwards.
            journal_.push_back(Undo{key, added ? zavevm::uint256{} : it->second, added});
            try {
                tstore_[key] = v;
            } catch (...) {
                // The map insert failed, so its record must go too: a rollback would otherwise
                // give back bytes for a write that did not happen.
                journal_.pop_back();
                throw;
            }
        } catch (...) {
            // Takes back both counts, the host's and this state's own, so they stay in step when
            // the exception leaves.
            host_.release(bytes);
            held_ -= bytes;
            throw;
        }
        return true;
    }
    // The journal length serves as a savepoint: a frame takes it at its start and passes it to
    // rollback when it fails.
    size_t mark() const noexcept { return journal_.size(); }
    // Undoes the newest write first, so a slot written several times ends at its value before the
    // mark. A new slot set to 5 and then 7 goes back to 5, then loses its entry.
    void rollback(size_t mark) noexcept {
        while (journal_.size() > mark) {
            const Undo& u = journal_.back();
            uint64_t bytes = kUndoBytes;
            if (u.added) {
                tstore_.erase(u.key);
                bytes += kSlotBytes;
            } else {
                tstore_[u.key] = u.old;  // the entry exists: nothing is allocated
            }
            host_.release(bytes);
            held_ -= bytes;
            // Last in the loop, because u refers into the journal and dies with this pop.
            journal_.pop_back();
        }
    }

    // The gas budget: a frame whose gas falls below its floor has taken the
    // execution past its budget. The floor of a frame is the outermost
    // run's gas less the budget, less what the suspended frames below it
    // keep (gas a frame holds is gas not yet used).
    static constexpr int64_t kNoFloor = std::numeric_limits<int64_t>::min();
    // Carrying on with a base of 70000: the outer frame has 90000 left, passes 50000 to a call and
    // keeps 40000. The nested floor is 70000 - 40000 = 30000, so the callee may use 20000, which
    // with the 10000 used before makes the budget of 30000. Without a base the minimum is returned
    // as it is, since subtracting from it would overflow.
    int64_t frame_floor() const noexcept { return floor_base_ == kNoFloor ? kNoFloor : floor_base_ - kept_; }
    // A frame keeps `gas` while a call it makes runs.
    void keep(int64_t gas) noexcept { kept_ += gas; }
    // Must get the same amount as the matching keep, or the floors of later frames are shifted.
    void unkeep(int64_t gas) noexcept { kept_ -= gas; }

private:
    explicit RunState(Host& host) : host_(host) {}

    Host& host_;
    int active_ = 0;
    uint64_t held_ = 0;  // what the transient storage counts in the host
    int64_t floor_base_ = kNoFloor;
    // The sum over the suspended frames of the gas they did not pass on.
    int64_t kept_ = 0;
    std::unordered_map<Key, zavevm::uint256, KeyHash> tstore_;
    std::vector<Undo> journal_;
};

}  // namespace evmc::internal

// Defined here because RunState is incomplete in the header. The state goes in the destructor's
// body, while the host's byte count still exists for ~RunState to release into.
evmc::Host::~Host() noexcept { internal::RunState::destroy(*this); }

namespace zavevm {

using evmc::internal::RunState;

namespace {

constexpr int kStackLimit = 1024;
constexpr int kCallDepthLimit = 1024;
constexpr uint64_t kMaxMemory = 0xffffffffULL;  // larger offsets can never be paid for
constexpr size_t kMaxInitCodeSize = 49152;
// A cold account thus costs 100 + 2500 = 2600 in total.
constexpr int64_t kColdAccountExtra = 2500;  // on top of the warm price of 100
constexpr int64_t kColdSloadExtra = 2000;
// Unlike the extras above, this is added in full to the price by storage status, as SSTORE has no
// static price.
constexpr int64_t kColdSstore = 2100;
constexpr int64_t kCallValue = 9000;
constexpr int64_t kCallStipend = 2300;
constexpr int64_t kNewAccount = 25000;
// The full cold price, not an extra: the static 5000 of SELFDESTRUCT contains no warm access.
constexpr int64_t kSelfdestructColdBeneficiary = 2600;

// SSTORE prices by storage status (see evmc_storage_status).
constexpr int64_t kSstoreCost[5] = {100, 2900, 100, 20000, 2900};

// What DISPATCH tests before it jumps to a handler. Handlers rely on it and do not check the stack
// height themselves.
struct OpInfo {
    int16_t gas;       // static price
    int16_t min_h;     // stack height needed
    int16_t max_h;     // highest stack height that leaves room for the result
    bool defined;
};

using OpTable = std::array<OpInfo, 256>;

// Builds the prices and stack limits of one revision, indexed by opcode. Opcodes that came later
// stay undefined in the older tables, which is all that keeps them out of an older run, as the
// label table in run has handlers for them regardless.
OpTable make_table(evmc_revision rev) {
    OpTable t{};
    // Undefined opcodes fail the stack check, whose handler tells them apart.
    for (auto& o : t) o = OpInfo{0, std::numeric_limits<int16_t>::max(), kStackLimit, false};
    // Takes the operands an opcode needs and the words it leaves in their place. Only growth
    // lowers the limit: ADD (2 in, 1 out) may run at height 1024, PUSH1 (0 in, 1 out) at 1023 at
    // most.
    auto def = [&](int op, int gas, int req, int out) {
        t[op] = OpInfo{static_cast<int16_t>(gas), static_cast<int16_t>(req),
                       static_cast<int16_t>(kStackLimit - std::max(0, out - req)), true};
    };
    def(0x00, 0, 0, 0);
    def(0x01, 3, 2, 1);
    def(0x02, 5, 2, 1);
    def(0x03, 3, 2, 1);
    def(0x04, 5, 2, 1);
    def(0x05, 5, 2, 1);
    def(0x06, 5, 2, 1);
    def(0x07, 5, 2, 1);
    def(0x08, 8, 3, 1);
    def(0x09, 8, 3, 1);
    // The base price of EXP; its handler adds 50 for each byte of the exponent.
    def(0x0a, 10, 2, 1);
    def(0x0b, 5, 2, 1);
    for (int op = 0x10; op <= 0x14; ++op) def(op, 3, 2, 1);
    def(0x15, 3, 1, 1);
    def(0x16, 3, 2, 1);
    def(0x17, 3, 2, 1);
    def(0x18, 3, 2, 1);
    def(0x19, 3, 1, 1);
    def(0x1a, 3, 2, 1);
    def(0x1b, 3, 2, 1);
    def(0x1c, 3, 2, 1);
    def(0x1d, 3, 2, 1);
    def(0x20, 30, 2, 1);
    def(0x30, 2, 0, 1);
    // 100 is the price of a warm account. This handler, like those of the other opcodes that touch
    // an account or slot, adds the cold part once the host has told the access status.
    def(0x31, 100, 1, 1);
    def(0x32, 2, 0, 1);
    def(0x33, 2, 0, 1);
    def(0x34, 2, 0, 1);
    def(0x35, 3, 1, 1);
    def(0x36, 2, 0, 1);
    def(0x37, 3, 3, 0);
    def(0x38, 2, 0, 1);
    def(0x39, 3, 3, 0);
    def(0x3a, 2, 0, 1);
    def(0x3b, 100, 1, 1);
    def(0x3c, 100, 4, 0);
    def(0x3d, 2, 0, 1);
    def(0x3e, 3, 3, 0);
    def(0x3f, 100, 1, 1);
    def(0x40, 20, 1, 1);
    for (int op = 0x41; op <= 0x46; ++op) def(op, 2, 0, 1);
    def(0x47, 5, 0, 1);
    def(0x48, 2, 0, 1);  // BASEFEE, London
    if (rev >= EVMC_CANCUN) {
        def(0x49, 3, 1, 1);  // BLOBHASH
        def(0x4a, 2, 0, 1);  // BLOBBASEFEE
    }
    def(0x50, 2, 1, 0);
    def(0x51, 3, 1, 1);
    def(0x52, 3, 2, 0);
    def(0x53, 3, 2, 0);
    def(0x54, 100, 1, 1);
    // Zero here because the price depends on what the write does to the slot; the handler charges
    // it.
    def(0x55, 0, 2, 0);
    def(0x56, 8, 1, 0);
    def(0x57, 10, 2, 0);
    def(0x58, 2, 0, 1);
    def(0x59, 2, 0, 1);
    def(0x5a, 2, 0, 1);
    def(0x5b, 1, 0, 0);
    if (rev >= EVMC_CANCUN) {
        def(0x5c, 100, 1, 1);  // TLOAD
        def(0x5d, 100, 2, 0);  // TSTORE
        def(0x5e, 3, 3, 0);    // MCOPY
    }
    if (rev >= EVMC_SHANGHAI) def(0x5f, 2, 0, 1);  // PUSH0
    for (int op = 0x60; op <= 0x7f; ++op) def(op, 3, 0, 1);
    // DUPn needs n words and leaves n + 1, so DUP1 is entered as 1 in, 2 out. SWAPn needs n + 1
    // and leaves as many.
    for (int n = 1; n <= 16; ++n) def(0x7f + n, 3, n, n + 1);
    for (int n = 1; n <= 16; ++n) def(0x8f + n, 3, n + 1, n + 1);
    // 375 for the log and 375 for each topic: LOG2 costs 1125 and takes 4 words, offset, size and
    // two topics. The price by data size is added in op_log_impl.
    for (int n = 0; n <= 4; ++n) def(0xa0 + n, 375 * (n + 1), n + 2, 0);
    def(0xf0, 32000, 3, 1);
    def(0xf1, 100, 7, 1);
    def(0xf2, 100, 7, 1);
    def(0xf3, 0, 2, 0);
    def(0xf4, 100, 6, 1);
    def(0xf5, 32000, 4, 1);
    def(0xfa, 100, 6, 1);
    def(0xfd, 0, 2, 0);
    def(0xfe, 0, 0, 0);  // INVALID: defined, but always fails
    def(0xff, 5000, 1, 0);
    return t;
}

// The tables are built once, on the first call. The index has no check of its own: rev must lie
// between London and Cancun, which run_message makes sure of before a frame exists. Cancun, 12,
// gives index 3.
const OpTable& table_for(evmc_revision rev) {
    static const OpTable tables[4] = {make_table(EVMC_LONDON), make_table(EVMC_PARIS), make_table(EVMC_SHANGHAI),
                                      make_table(EVMC_CANCUN)};
    return tables[rev - EVMC_LONDON];
}

// Keeps the low 20 bytes of the word, which sit at offset 12 in big-endian form; the upper 12
// bytes are dropped, whatever they hold.
inline evmc::address to_address(const uint256& v) noexcept {
    uint8_t buf[32];
    store_be32(buf, v);
    evmc::address a;
    std::memcpy(a.bytes, buf + 12, 20);
    return a;
}
inline uint256 from_address(const evmc_address& a) noexcept {
    uint8_t buf[32] = {};
    std::memcpy(buf + 12, a.bytes, 20);
    return load_be32(buf);
}
inline evmc::bytes32 to_bytes32(const uint256& v) noexcept {
    evmc::bytes32 b;
    store_be32(b.bytes, v);
    return b;
}
inline uint256 from_bytes32(const evmc_bytes32& b) noexcept { return load_be32(b.bytes); }

// Rounds up: 0 bytes are 0 words, 32 are 1, 33 are 2.
inline int64_t num_words(uint64_t size) noexcept { return static_cast<int64_t>((size + 31) / 32); }
// The total price of a memory of that size, not of a step: 1024 words cost 3072 + 2048 = 5120.
// Callers charge the difference of two totals. The offset limits in Frame::expand keep the square
// well within 64 bits.
inline int64_t memory_cost(int64_t words) noexcept { return 3 * words + words * words / 512; }

// A frame's memory and return data count against what the execution may
// hold (Host::hold): past the cap an expansion fails as one that cannot be
// paid, and so does taking on return data.
struct Frame {
    // Host, message and run state are held by reference, so they must outlive the frame.
    evmc::Host& host;
    const evmc_message& msg;
    evmc_revision rev;
    RunState& rs;
    const int64_t floor;  // of the gas budget (RunState::frame_floor)
    // Grows by whole words and does not shrink during a run, so its size is a multiple of 32.
    std::vector<uint8_t> memory;
    evmc::bytes return_data;
    evmc_tx_context ctx{};
    bool ctx_loaded = false;

    Frame(evmc::Host& h, const evmc_message& m, evmc_revision r, RunState& state)
        : host{h}, msg{m}, rev{r}, rs{state}, floor{state.frame_floor()} {}
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    // Gives back both counts by the present sizes, so each change of either buffer has to adjust
    // the host's count by the same number.
    ~Frame() { host.release(memory.size() + return_data.size()); }

    // The release comes first because it needs the old size.
    void clear_return_data() noexcept {
        host.release(return_data.size());
        return_data = evmc::bytes();
    }
    // False, with no return data, when the bytes would pass the cap.
    bool set_return_data(const uint8_t* data, size_t size) {
        // The old bytes are given back first, so that they do not stand against the cap while the
        // new ones are counted.
        clear_return_data();
        if (size == 0) return true;
        if (!host.hold(size)) return false;
        try {
            return_data.assign(data, size);
        } catch (...) {
            // The buffer is still empty after a failed assign, so the destructor would not give
            // these bytes back.
            host.release(size);
            throw;
        }
        return true;
    }

    // Asks the host at the first use only. Code that reads no transaction or block value costs no
    // fetch.
    const evmc_tx_context& tx() {
        if (!ctx_loaded) {
            ctx = host.get_tx_context();
            ctx_loaded = true;
        }
        return ctx;
    }

    // Makes room for [off, off + size) and charges the expansion. False when
    // the range cannot be paid. A zero size touches nothing.
    bool expand(int64_t& gas, const uint256& off, const uint256& size, uint64_t& o, uint64_t& s) {
        // With size zero the offset is not looked at, however large it is, and o becomes 0.
        // Callers must therefore test s before they use the memory.
        if (size.is_zero()) {
            o = s = 0;
            return true;
        }
        // Both limits together keep o + s below 2^33, so neither the sum nor the price computed in
        // grow can overflow.
        if (!off.fits64() || !size.fits64() || off.w[0] > kMaxMemory || size.w[0] > kMaxMemory) return false;
        o = off.w[0];
        s = size.w[0];
        const uint64_t end = o + s;
        // Memory within the present size is paid for already and costs nothing more.
        return end <= memory.size() || grow(gas, end);
    }

    // Grows the memory to hold [0, end), charging the expansion.
    __attribute__((noinline)) bool grow(int64_t& gas, uint64_t end) {
        // Empty memory grown to end 33 takes 2 words and costs 6; a third word later costs 9 - 6 =
        // 3.
        const int64_t new_words = num_words(end);
        const int64_t cost = memory_cost(new_words) - memory_cost(static_cast<int64_t>(memory.size() / 32));
        // Gas may be left negative here. That does no harm, as the failed frame returns zero gas.
        if ((gas -= cost) < 0) return false;
        const uint64_t more = static_cast<uint64_t>(new_words) * 32 - memory.size();
        // Counted before the resize, so the cap is tested before memory is taken.
        if (!host.hold(more)) return false;
        try {
            memory.resize(static_cast<size_t>(new_words) * 32);
        } catch (...) {
            host.release(more);
            throw;
        }
        return true;
    }
};

// Copies size bytes of src (src_size long) from src_off into dst, zeros
// beyond its end.
inline void copy_padded(uint8_t* dst, const uint8_t* src, size_t src_size, const uint256& src_off, size_t size) {
    // With 4 source bytes, offset 2 and size 32, two bytes are copied and 30 zeros follow. An
    // offset at or past the end copies none, so a null src with size 0 is not read.
    size_t n = 0;
    if (src_off.fits64() && src_off.w[0] < src_size) {
        const size_t off = static_cast<size_t>(src_off.w[0]);
        n = std::min(size, src_size - off);
        std::memcpy(dst, src + off, n);
    }
    if (n < size) std::memset(dst + n, 0, size - n);
}

// Gas requests of 2^63 or more become the largest int64. The caller then cuts them to what the
// frame can pass on, so a huge request means as much as possible.
inline int64_t clamp_gas(const uint256& v) noexcept {
    if (!v.fits64() || v.w[0] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v.w[0]);
}

// Only success and revert hand back gas and output; any other status drops both, whatever the
// frame still had.
evmc::result make_result(evmc_status_code status, int64_t gas, const uint8_t* out, size_t size) {
    if (status != EVMC_SUCCESS && status != EVMC_REVERT) return evmc::result(status, 0, nullptr, 0);
    return evmc::result(status, gas, out, size);
}

// The cold opcodes live outside the interpreter loop: its frame stays small
// (nested calls recurse through it, up to 1024 deep) and its registers stay
// with the hot opcodes. Each returns EVMC_SUCCESS to go on, or the status
// that ends the frame; sp is the stack top as the loop has it.
#define OUTLINE __attribute__((noinline))
#define FAIL(code_) return (code_)
// In the outlined handlers these macros return from the function. The loop below defines the same
// names anew to jump to its finish label instead.
#define CHARGE(amount_)                                    \
    do {                                                   \
        if ((gas -= (amount_)) < 0) return EVMC_OUT_OF_GAS; \
    } while (0)
#define EXPAND(off_, size_, o_, s_) \
    if (!f.expand(gas, (off_), (size_), (o_), (s_))) return EVMC_OUT_OF_GAS

// Hands m to the host while the frame, holding gas, keeps what it does not
// pass on (the gas budget counts it as unused).
evmc::result call_keeping(Frame& f, const evmc_message& m, int64_t gas) {
    // With 64000 gas and 63000 passed on, 1000 is kept. The destructor takes it off the total
    // again once the host has returned, so that later floors do not count it twice.
    const int64_t kept = gas - m.gas;
    f.rs.keep(kept);
    struct Unkeep {
        RunState& rs;
        int64_t kept;
        ~Unkeep() { rs.unkeep(kept); }
    } unkeep{f.rs, kept};
    return f.host.call(m);
}

OUTLINE evmc_status_code op_log_impl(Frame& f, int n, const uint256* sp, int64_t& gas) {
    // The static check precedes any charge, so the frame ends with the violation even when the gas
    // would not have been enough either.
    if (f.msg.flags & EVMC_STATIC) FAIL(EVMC_STATIC_MODE_VIOLATION);
    uint64_t o, s;
    EXPAND(sp[-1], sp[-2], o, s);
    // 8 gas for each byte of data. The size is below 2^32 after EXPAND, so the product fits.
    CHARGE(8 * static_cast<int64_t>(s));
    evmc::bytes32 topics[4];
    for (int i = 0; i < n; ++i) topics[i] = to_bytes32(sp[-3 - i]);
    // Points straight into the frame's memory, which a later expansion may move: the bytes are
    // good for the host only during this call.
    f.host.emit_log(f.msg.recipient, s ? f.memory.data() + o : nullptr, s, topics, static_cast<size_t>(n));
    return EVMC_SUCCESS;
}

// Takes value, offset, size and, for CREATE2, the salt, from the top down. The result goes into
// the lowest of these slots, and the loop then lowers sp onto it. Failures of the create itself
// push zero and let the frame go on; only the returned error statuses end it.
OUTLINE evmc_status_code op_create_impl(Frame& f, bool create2, uint256* sp, int64_t& gas) {
    const evmc_message& msg = f.msg;
    if (msg.flags & EVMC_STATIC) FAIL(EVMC_STATIC_MODE_VIOLATION);
    const uint256 value = sp[-1];
    uint64_t o, s;
    EXPAND(sp[-2], sp[-3], o, s);
    evmc::bytes32 salt{};
    // Must be read before the result slot is cleared, because for CREATE2 that is the same slot.
    if (create2) salt = to_bytes32(sp[-4]);
    uint256& result = create2 ? sp[-4] : sp[-3];
    // Zero stands for failure, so the early exits below need only return.
    result = uint256{};
    if (f.rev >= EVMC_SHANGHAI) {
        // Init code over the limit ends the whole frame, in contrast to a lack of balance or
        // depth, which pushes zero.
        if (s > kMaxInitCodeSize) FAIL(EVMC_OUT_OF_GAS);
        CHARGE(2 * num_words(s));
    }
    // CREATE2 hashes the init code to get the address, hence 6 more per word: 100 bytes are 4
    // words and cost 24.
    if (create2) CHARGE(6 * num_words(s));
    // Done before the early exits, so that a create that is not carried out also leaves no old
    // return data behind.
    f.clear_return_data();
    if (msg.depth >= kCallDepthLimit) return EVMC_SUCCESS;
    if (!value.is_zero() && from_bytes32(f.host.get_balance(msg.recipient)) < value) return EVMC_SUCCESS;
    // The flags stay zero: a static frame did not get this far, so there is no static bit to pass
    // on.
    evmc_message m{};
    m.kind = create2 ? EVMC_CREATE2 : EVMC_CREATE;
    m.depth = msg.depth + 1;
    // A 64th stays with the caller: of 6400 gas, 100 is kept and 6300 passed on.
    m.gas = gas - gas / 64;
    m.sender = msg.recipient;
    m.input_data = s ? f.memory.data() + o : nullptr;
    m.input_size = s;
    m.value = to_bytes32(value);
    m.create2_salt = salt;
    const evmc::result r = call_keeping(f, m, gas);
    // Charges what the new frame used: 6300 passed on and 300 returned cost 6000.
    gas -= m.gas - r.gas_left;
    // Only a revert leaves return data after a create. After a success it stays empty and the
    // address goes to the stack.
    if (r.status_code == EVMC_REVERT && !f.set_return_data(r.output_data, r.output_size)) return EVMC_OUT_OF_GAS;
    if (r.status_code == EVMC_SUCCESS) result = from_address(r.create_address);
    return EVMC_SUCCESS;
}

// Serves CALL, CALLCODE, DELEGATECALL and STATICCALL. It reads the operands, pays for memory,
// access and value, builds the message and settles gas and return data afterwards. A callee that
// fails pushes zero without ending this frame.
OUTLINE evmc_status_code op_call_impl(Frame& f, uint8_t op, uint256* sp, int64_t& gas) {
    const evmc_message& msg = f.msg;
    // CALL and CALLCODE take a value; DELEGATECALL and STATICCALL do not.
    const bool has_value_arg = op == 0xf1 || op == 0xf2;
    const int64_t gas_arg = clamp_gas(sp[-1]);
    const evmc::address dest = to_address(sp[-2]);
    const uint256 value = has_value_arg ? sp[-3] : uint256{};
    // Without a value the four range operands sit one slot higher, so args points at the first of
    // them and the rest is the same for all opcodes.
    const uint256* args = has_value_arg ? sp - 4 : sp - 3;  // in_off, in_size, out_off, out_size downwards
    // Copies, not references: the result slot cleared below is the one that held ret_size.
    const uint256 in_off = args[0], in_size = args[-1], ret_off = args[-2], ret_size = args[-3];
    uint256& result = has_value_arg ? sp[-7] : sp[-6];
    result = uint256{};
    const bool has_value = !value.is_zero();
    // Only CALL moves value to another account. CALLCODE with a value runs on the frame's own
    // account and is allowed in a static frame.
    if (op == 0xf1 && has_value && (msg.flags & EVMC_STATIC)) FAIL(EVMC_STATIC_MODE_VIOLATION);
    uint64_t io, is, ro, rs;
    EXPAND(in_off, in_size, io, is);
    // The output range is paid for before the call, whether or not the callee returns anything.
    // Memory may move here, so the input pointer is taken only after both expansions.
    EXPAND(ret_off, ret_size, ro, rs);
    if (f.host.access_account(dest) == EVMC_ACCESS_COLD) CHARGE(kColdAccountExtra);
    if (has_value) {
        int64_t cost = kCallValue;
        // The price of a new account concerns CALL alone, as the recipient of CALLCODE is the
        // running account.
        if (op == 0xf1 && !f.host.account_exists(dest)) cost += kNewAccount;
        CHARGE(cost);
    }
    evmc_message m{};
    m.depth = msg.depth + 1;
    // The request is capped at all but a 64th: with 6400 gas a request of 10000 becomes 6300, one
    // of 1000 stays 1000.
    m.gas = std::min(gas_arg, gas - gas / 64);
    m.input_data = is ? f.memory.data() + io : nullptr;
    m.input_size = is;
    m.code_address = dest;
    // Inherited, so everything under a static call stays static.
    m.flags = msg.flags;
    switch (op) {
        case 0xf1:
            m.kind = EVMC_CALL;
            m.recipient = dest;
            m.sender = msg.recipient;
            m.value = to_bytes32(value);
            break;
        case 0xf2:
            m.kind = EVMC_CALLCODE;
            m.recipient = msg.recipient;
            m.sender = msg.recipient;
            m.value = to_bytes32(value);
            break;
        case 0xf4:
            m.kind = EVMC_DELEGATECALL;
            m.recipient = msg.recipient;
            // DELEGATECALL runs foreign code as if it were the present frame's own: sender and
            // value are those this frame was called with, and no balance is checked.
            m.sender = msg.sender;
            m.value = msg.value;
            break;
        default:  // STATICCALL
            m.kind = EVMC_CALL;
            m.flags |= EVMC_STATIC;
            m.recipient = dest;
            m.sender = msg.recipient;
            break;
    }
    if (has_value) {  // the stipend is the callee's to keep, free for the caller
        // Added to both sides, so the part the caller keeps is unchanged. With 64000 gas, 1000
        // requested and 500 used, the callee gets 3300 and returns 2800, and the caller ends at
        // 66300 - 500 = 65800.
        m.gas += kCallStipend;
        gas += kCallStipend;
    }
    f.clear_return_data();
    if (msg.depth >= kCallDepthLimit) return EVMC_SUCCESS;
    if (has_value && from_bytes32(f.host.get_balance(msg.recipient)) < value) return EVMC_SUCCESS;
    const evmc::result r = call_keeping(f, m, gas);
    // A revert's output is kept as well as that of a success, so the caller can read the reason.
    if (!f.set_return_data(r.output_data, r.output_size)) return EVMC_OUT_OF_GAS;
    // Copies the shorter of the two lengths. The rest of the output range keeps its old bytes, it
    // is not zeroed.
    if (rs != 0 && r.output_size != 0)
        std::memcpy(f.memory.data() + ro, r.output_data, std::min<size_t>(rs, r.output_size));
    gas -= m.gas - r.gas_left;
    if (r.status_code == EVMC_SUCCESS) result = uint256{1};
    return EVMC_SUCCESS;
}

OUTLINE evmc_status_code op_selfdestruct_impl(Frame& f, const uint256* sp, int64_t& gas) {
    if (f.msg.flags & EVMC_STATIC) FAIL(EVMC_STATIC_MODE_VIOLATION);
    const evmc::address beneficiary = to_address(sp[-1]);
    if (f.host.access_account(beneficiary) == EVMC_ACCESS_COLD) CHARGE(kSelfdestructColdBeneficiary);
    // The new account price applies only when there is a balance to move and the beneficiary does
    // not exist yet.
    if (!evmc::is_zero(f.host.get_balance(f.msg.recipient)) && !f.host.account_exists(beneficiary))
        CHARGE(kNewAccount);
    f.host.selfdestruct(f.msg.recipient, beneficiary);
    return EVMC_SUCCESS;
}

OUTLINE evmc_status_code op_extcodecopy_impl(Frame& f, const uint256* sp, int64_t& gas) {
    const evmc::address a = to_address(sp[-1]);
    const uint256 dst = sp[-2], src = sp[-3], size = sp[-4];
    uint64_t o, s;
    EXPAND(dst, size, o, s);
    CHARGE(3 * num_words(s));
    if (f.host.access_account(a) == EVMC_ACCESS_COLD) CHARGE(kColdAccountExtra);
    if (s != 0) {
        // An offset beyond 64 bits becomes the largest size_t rather than being cut to its low
        // limb, which could fall inside the code.
        const size_t from = src.fits64() ? static_cast<size_t>(src.w[0]) : std::numeric_limits<size_t>::max();
        const size_t n = f.host.copy_code(a, from, f.memory.data() + o, s);
        // The count returned by the host tells how much was written; the rest is zeroed so that
        // old memory does not show through.
        if (n < s) std::memset(f.memory.data() + o + n, 0, s - n);
    }
    return EVMC_SUCCESS;
}

#undef FAIL
#undef CHARGE
#undef EXPAND
#undef OUTLINE

// The stack lives on the heap, not on the thread's stack: nested calls
// recurse through the host, up to 1024 frames deep. Released stacks are kept
// per thread for the next frame, so a call costs no fresh 32 KiB.
class StackBuf {
public:
    // A stack from the pool still holds words of an earlier frame. They are not cleared: the
    // height check in DISPATCH admits no read of a slot this frame has not written.
    StackBuf() {
        auto& pool = Pool();
        if (pool.empty()) {
            data_.reset(new uint256[kStackLimit]);
        } else {
            data_ = std::move(pool.back());
            pool.pop_back();
        }
    }
    ~StackBuf() {
        auto& pool = Pool();
        if (pool.size() < kPoolLimit) {
            // A destructor must not throw. If the pool cannot grow, data_ still owns the stack and
            // frees it as the member is destroyed.
            try {
                pool.push_back(std::move(data_));
            } catch (...) {
            }
        }
    }
    uint256* get() const noexcept { return data_.get(); }

private:
    // At 32 KiB each, a thread keeps at most 512 KiB of idle stacks.
    static constexpr size_t kPoolLimit = 16;
    static std::vector<std::unique_ptr<uint256[]>>& Pool() {
        thread_local std::vector<std::unique_ptr<uint256[]>> pool;
        return pool;
    }
    std::unique_ptr<uint256[]> data_;
};

// The interpreter loop. Each handler ends by jumping straight to the handler of the next opcode,
// so there is no central switch. All ways out lead through the finish label, which settles the
// budget and builds the result.
evmc::result run(Frame& f, const AnalysedCode& ac, int64_t gas) {
    // Indexed by opcode, so the order of entries matters and all 256 must be present. Where a
    // label serves several opcodes, its handler reads op to tell them apart.
    static const void* const labels[256] = {
#define L(name) &&name
        // 0x00
        L(op_stop), L(op_add), L(op_mul), L(op_sub), L(op_div), L(op_sdiv), L(op_mod), L(op_smod),
        L(op_addmod), L(op_mulmod), L(op_exp), L(op_signextend), L(op_undef), L(op_undef), L(op_undef),
        L(op_undef),
        // 0x10
        L(op_lt), L(op_gt), L(op_slt), L(op_sgt), L(op_eq), L(op_iszero), L(op_and), L(op_or), L(op_xor),
        L(op_not), L(op_byte), L(op_shl), L(op_shr), L(op_sar), L(op_undef), L(op_undef),
        // 0x20
        L(op_keccak), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        L(op_undef), L(op_undef),
        // 0x30
        L(op_address), L(op_balance), L(op_origin), L(op_caller), L(op_callvalue), L(op_calldataload),
        L(op_calldatasize), L(op_calldatacopy), L(op_codesize), L(op_codecopy), L(op_gasprice),
        L(op_extcodesize), L(op_extcodecopy), L(op_returndatasize), L(op_returndatacopy), L(op_extcodehash),
        // 0x40
        L(op_blockhash), L(op_coinbase), L(op_timestamp), L(op_number), L(op_prevrandao), L(op_gaslimit),
        L(op_chainid), L(op_selfbalance), L(op_basefee), L(op_blobhash), L(op_blobbasefee), L(op_undef),
        L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        // 0x50
        L(op_pop), L(op_mload), L(op_mstore), L(op_mstore8), L(op_sload), L(op_sstore), L(op_jump),
        L(op_jumpi), L(op_pc), L(op_msize), L(op_gas), L(op_jumpdest), L(op_tload), L(op_tstore), L(op_mcopy),
        L(op_push0),
        // 0x60 - 0x7f
        L(op_push1), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn),
        L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn),
        L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn),
        L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_pushn), L(op_push32),
        // 0x80 - 0x8f
        L(op_dup), L(op_dup), L(op_dup), L(op_dup), L(op_dup), L(op_dup), L(op_dup), L(op_dup), L(op_dup),
        L(op_dup), L(op_dup), L(op_dup), L(op_dup), L(op_dup), L(op_dup), L(op_dup),
        // 0x90 - 0x9f
        L(op_swap), L(op_swap), L(op_swap), L(op_swap), L(op_swap), L(op_swap), L(op_swap), L(op_swap),
        L(op_swap), L(op_swap), L(op_swap), L(op_swap), L(op_swap), L(op_swap), L(op_swap), L(op_swap),
        // 0xa0
        L(op_log), L(op_log), L(op_log), L(op_log), L(op_log), L(op_undef), L(op_undef), L(op_undef),
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        // 0xb0
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        // 0xc0
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        // 0xd0
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        // 0xe0
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef), L(op_undef),
        // 0xf0
        L(op_create), L(op_call), L(op_call), L(op_return), L(op_call), L(op_create), L(op_undef), L(op_undef),
        L(op_undef), L(op_undef), L(op_call), L(op_undef), L(op_undef), L(op_revert), L(op_invalid),
        L(op_selfdestruct),
#undef L
    };

    const OpInfo* const ops = table_for(f.rev).data();
    // No step below compares pc with the code size, so this relies on analysed code being readable
    // past its end: after a PUSH32 in the last position the loop reads 32 more bytes and then an
    // opcode.
    const uint8_t* const code = ac.code;
    const uint8_t* const jumpdest = ac.jumpdest;
    const evmc_message& msg = f.msg;
    const bool is_static = (msg.flags & EVMC_STATIC) != 0;
    const int64_t floor = f.floor;
    StackBuf stack_buf;
    uint256* const stack = stack_buf.get();
    uint256* sp = stack;  // one past the top
    size_t pc = 0;
    uint8_t op = 0;
    evmc_status_code status = EVMC_SUCCESS;
    uint64_t out_off = 0, out_size = 0;

#define FAIL(code_)       \
    do {                  \
        status = (code_); \
        goto finish;      \
    } while (0)
#define CHARGE(amount_)                                         \
    do {                                                        \
        if ((gas -= (amount_)) < 0) FAIL(EVMC_OUT_OF_GAS);    \
    } while (0)
// The stack is checked before the gas, so an opcode that fails both ends with the stack error. Gas
// is signed, which lets one subtraction serve as the comparison too.
#define DISPATCH()                                                                        \
    do {                                                                                  \
        op = code[pc];                                                                    \
        const OpInfo& info_ = ops[op];                                                    \
        const auto h_ = sp - stack;                                                       \
        if (__builtin_expect(h_ < info_.min_h || h_ > info_.max_h, 0)) goto stack_error;  \
        if (__builtin_expect((gas -= info_.gas) < 0, 0)) FAIL(EVMC_OUT_OF_GAS);         \
        goto* labels[op];                                                                 \
    } while (0)
// For opcodes of one byte. Pushes and taken jumps set pc themselves and use DISPATCH.
#define NEXT() \
    do {       \
        ++pc;  \
        DISPATCH(); \
    } while (0)
#define EXPAND(off_, size_, o_, s_) \
    if (!f.expand(gas, (off_), (size_), (o_), (s_))) FAIL(EVMC_OUT_OF_GAS)
// Done at jumps, calls and bulk operations rather than at each opcode: code without them only runs
// forward and soon ends. Without a budget the floor is the smallest int64 and the gas test cannot
// be true.
#define CHECK_CANCEL() \
    if (__builtin_expect(f.host.halted() || gas < floor, 0)) goto halt

    DISPATCH();

op_undef:
    FAIL(EVMC_UNDEFINED_INSTRUCTION);

halt:
    // Past the gas budget the whole execution has failed, not this frame.
    if (gas < floor) f.host.stop();
    // A cancelled host takes precedence, since then nothing about the code is known; a stopped
    // host or a passed budget counts as out of gas.
    FAIL(f.host.cancelled() ? EVMC_INTERNAL_ERROR : EVMC_OUT_OF_GAS);

stack_error:
    // Undefined opcodes land here because the height they ask for, 32767, exceeds any possible
    // one.
    if (!ops[op].defined) FAIL(EVMC_UNDEFINED_INSTRUCTION);
    FAIL((sp - stack) < ops[op].min_h ? EVMC_STACK_UNDERFLOW : EVMC_STACK_OVERFLOW);

op_stop:
    FAIL(EVMC_SUCCESS);

op_add:
    // The pattern of the binary opcodes: the top word is the left operand, the result replaces the
    // second word and sp drops by one. For SUB a top of 7 over 3 gives 4.
    sp[-2] = sp[-1] + sp[-2];
    --sp;
    NEXT();
op_mul:
    sp[-2] = sp[-1] * sp[-2];
    --sp;
    NEXT();
op_sub:
    sp[-2] = sp[-1] - sp[-2];
    --sp;
    NEXT();
op_div:
    sp[-2] = sp[-1] / sp[-2];
    --sp;
    NEXT();
op_sdiv:
    sp[-2] = sdiv(sp[-1], sp[-2]);
    --sp;
    NEXT();
op_mod:
    sp[-2] = sp[-1] % sp[-2];
    --sp;
    NEXT();
op_smod:
    sp[-2] = smod(sp[-1], sp[-2]);
    --sp;
    NEXT();
op_addmod:
    sp[-3] = addmod(sp[-1], sp[-2], sp[-3]);
    sp -= 2;
    NEXT();
op_mulmod:
    sp[-3] = mulmod(sp[-1], sp[-2], sp[-3]);
    sp -= 2;
    NEXT();
op_exp: {
    const uint256& e = sp[-2];
    // Counts the bytes the exponent needs: 255 has one and adds 50, 256 has two and adds 100, 0
    // adds nothing.
    CHARGE(50 * static_cast<int64_t>((bit_length(e) + 7) / 8));
    sp[-2] = exp(sp[-1], e);
    --sp;
    NEXT();
}
op_signextend:
    sp[-2] = signextend(sp[-1], sp[-2]);
    --sp;
    NEXT();
op_lt:
    sp[-2] = uint256{sp[-1] < sp[-2] ? 1u : 0u};
    --sp;
    NEXT();
op_gt:
    sp[-2] = uint256{sp[-1] > sp[-2] ? 1u : 0u};
    --sp;
    NEXT();
op_slt:
    sp[-2] = uint256{slt(sp[-1], sp[-2]) ? 1u : 0u};
    --sp;
    NEXT();
op_sgt:
    // Signed greater-than is signed less-than with its operands exchanged.
    sp[-2] = uint256{slt(sp[-2], sp[-1]) ? 1u : 0u};
    --sp;
    NEXT();
op_eq:
    sp[-2] = uint256{sp[-1] == sp[-2] ? 1u : 0u};
    --sp;
    NEXT();
op_iszero:
    sp[-1] = uint256{sp[-1].is_zero() ? 1u : 0u};
    NEXT();
op_and:
    sp[-2] = sp[-1] & sp[-2];
    --sp;
    NEXT();
op_or:
    sp[-2] = sp[-1] | sp[-2];
    --sp;
    NEXT();
op_xor:
    sp[-2] = sp[-1] ^ sp[-2];
    --sp;
    NEXT();
op_not:
    sp[-1] = ~sp[-1];
    NEXT();
op_byte:
    sp[-2] = byte_of(sp[-1], sp[-2]);
    --sp;
    NEXT();
op_shl:
    // The whole word has to be tested: the low limb of 2^64 is 0 and would otherwise pass for no
    // shift at all.
    sp[-2] = sp[-1].fits64() && sp[-1].w[0] < 256 ? shl(sp[-2], static_cast<unsigned>(sp[-1].w[0])) : uint256{};
    --sp;
    NEXT();
op_shr:
    sp[-2] = sp[-1].fits64() && sp[-1].w[0] < 256 ? shr(sp[-2], static_cast<unsigned>(sp[-1].w[0])) : uint256{};
    --sp;
    NEXT();
op_sar:
    // Large shifts go to sar as 256 and not to a plain zero, because a negative number shifted out
    // completely must become all ones.
    sp[-2] = sar(sp[-2], sp[-1].fits64() && sp[-1].w[0] < 256 ? static_cast<unsigned>(sp[-1].w[0]) : 256u);
    --sp;
    NEXT();

op_keccak: {
    CHECK_CANCEL();  // bulk work: code without jumps can still run long
    uint64_t o, s;
    EXPAND(sp[-1], sp[-2], o, s);
    // On top of the static 30: hashing 64 bytes costs 30 + 12 = 42, plus any memory expansion.
    CHARGE(6 * num_words(s));
    const auto d = Keccak256(s ? f.memory.data() + o : nullptr, s);
    sp[-2] = load_be32(d.data());
    --sp;
    NEXT();
}

op_address:
    *sp++ = from_address(msg.recipient);
    NEXT();
op_balance: {
    const evmc::address a = to_address(sp[-1]);
    if (f.host.access_account(a) == EVMC_ACCESS_COLD) CHARGE(kColdAccountExtra);
    sp[-1] = from_bytes32(f.host.get_balance(a));
    NEXT();
}
op_origin:
    *sp++ = from_address(f.tx().tx_origin);
    NEXT();
op_caller:
    *sp++ = from_address(msg.sender);
    NEXT();
op_callvalue:
    *sp++ = from_bytes32(msg.value);
    NEXT();
op_calldataload: {
    uint8_t buf[32];
    // Call data reads as zeros past its end, so any offset is valid here.
    copy_padded(buf, msg.input_data, msg.input_size, sp[-1], 32);
    sp[-1] = load_be32(buf);
    NEXT();
}
op_calldatasize:
    *sp++ = uint256{msg.input_size};
    NEXT();
op_calldatacopy:
op_codecopy:
op_returndatacopy: {
    // The three copies share prices and operand order and differ only in the source and in how
    // they treat its end.
    CHECK_CANCEL();
    const uint256 dst = sp[-1], src = sp[-2], size = sp[-3];
    sp -= 3;
    uint64_t o, s;
    EXPAND(dst, size, o, s);
    CHARGE(3 * num_words(s));
    if (op == 0x3e) {  // reading past the return data is an error, not zeros
        const uint256 end = src + size;
        // The comparison with src catches a sum that wraps at 2^256. With 10 bytes of return data,
        // offset 8 and size 4 end at 12 and fail; offset 11 fails even with size 0.
        if (!src.fits64() || !size.fits64() || end < src || !end.fits64() || end.w[0] > f.return_data.size())
            FAIL(EVMC_INVALID_MEMORY_ACCESS);
    }
    if (s != 0) {
        if (op == 0x37)
            copy_padded(f.memory.data() + o, msg.input_data, msg.input_size, src, s);
        else if (op == 0x39)
            copy_padded(f.memory.data() + o, code, ac.size, src, s);
        else
            std::memcpy(f.memory.data() + o, f.return_data.data() + src.w[0], s);
    }
    NEXT();
}
op_codesize:
    *sp++ = uint256{ac.size};
    NEXT();
op_gasprice:
    *sp++ = from_bytes32(f.tx().tx_gas_price);
    NEXT();
op_extcodesize: {
    const evmc::address a = to_address(sp[-1]);
    if (f.host.access_account(a) == EVMC_ACCESS_COLD) CHARGE(kColdAccountExtra);
    sp[-1] = uint256{f.host.get_code_size(a)};
    NEXT();
}
op_extcodecopy:
    CHECK_CANCEL();
    if (const auto st = op_extcodecopy_impl(f, sp, gas); st != EVMC_SUCCESS) FAIL(st);
    sp -= 4;
    NEXT();
op_returndatasize:
    *sp++ = uint256{f.return_data.size()};
    NEXT();
op_extcodehash: {
    const evmc::address a = to_address(sp[-1]);
    if (f.host.access_account(a) == EVMC_ACCESS_COLD) CHARGE(kColdAccountExtra);
    sp[-1] = from_bytes32(f.host.get_code_hash(a));
    NEXT();
}
op_blockhash: {
    const int64_t number = f.tx().block_number;
    const uint256 n = sp[-1];
    // Only the last 256 blocks can be asked for: at block 1000 that is 744 to 999. The current
    // block and anything outside the range give zero.
    const int64_t lowest = number > 256 ? number - 256 : 0;
    if (n.fits64() && n.w[0] < static_cast<uint64_t>(number) && n.w[0] >= static_cast<uint64_t>(lowest))
        sp[-1] = from_bytes32(f.host.get_block_hash(static_cast<int64_t>(n.w[0])));
    else
        sp[-1] = uint256{};
    NEXT();
}
op_coinbase:
    *sp++ = from_address(f.tx().block_coinbase);
    NEXT();
op_timestamp:
    *sp++ = uint256{static_cast<uint64_t>(f.tx().block_timestamp)};
    NEXT();
op_number:
    *sp++ = uint256{static_cast<uint64_t>(f.tx().block_number)};
    NEXT();
op_prevrandao:
    *sp++ = from_bytes32(f.tx().block_prev_randao);
    NEXT();
op_gaslimit:
    *sp++ = uint256{static_cast<uint64_t>(f.tx().block_gas_limit)};
    NEXT();
op_chainid:
    *sp++ = from_bytes32(f.tx().chain_id);
    NEXT();
op_selfbalance:
    *sp++ = from_bytes32(f.host.get_balance(msg.recipient));
    NEXT();
op_basefee:
    *sp++ = from_bytes32(f.tx().block_base_fee);
    NEXT();
op_blobhash:  // the host knows no blobs: every index reads zero
    sp[-1] = uint256{};
    NEXT();
op_blobbasefee:
    *sp++ = uint256{};
    NEXT();

op_pop:
    --sp;
    NEXT();
op_mload: {
    uint64_t o, s;
    // Offsets need not be aligned: a read at 1 ends at 33 and makes the memory 64 bytes long.
    EXPAND(sp[-1], uint256{32}, o, s);
    sp[-1] = load_be32(f.memory.data() + o);
    NEXT();
}
op_mstore: {
    uint64_t o, s;
    EXPAND(sp[-1], uint256{32}, o, s);
    store_be32(f.memory.data() + o, sp[-2]);
    sp -= 2;
    NEXT();
}
op_mstore8: {
    uint64_t o, s;
    EXPAND(sp[-1], uint256{1}, o, s);
    // Stores only the lowest byte of the word, whatever the others hold.
    f.memory[o] = static_cast<uint8_t>(sp[-2].w[0]);
    sp -= 2;
    NEXT();
}
op_sload: {
    const evmc::bytes32 key = to_bytes32(sp[-1]);
    // A cold slot costs 100 + 2000 = 2100. The access is reported before the read, and the frame
    // ends without reading if it cannot pay.
    if (f.host.access_storage(msg.recipient, key) == EVMC_ACCESS_COLD) CHARGE(kColdSloadExtra);
    sp[-1] = from_bytes32(f.host.get_storage(msg.recipient, key));
    NEXT();
}
op_sstore: {
    if (is_static) FAIL(EVMC_STATIC_MODE_VIOLATION);
    if (gas <= kCallStipend) FAIL(EVMC_OUT_OF_GAS);  // a stipend never pays for a write
    const evmc::bytes32 key = to_bytes32(sp[-1]);
    const evmc::bytes32 value = to_bytes32(sp[-2]);
    sp -= 2;
    int64_t cost = 0;
    if (f.host.access_storage(msg.recipient, key) == EVMC_ACCESS_COLD) cost = kColdSstore;
    // The price follows from the status, so the host carries out the write before the gas is
    // charged. When the charge fails the frame ends, and undoing the write is left to the host:
    // the engine itself rolls back only transient storage.
    const auto st = f.host.set_storage(msg.recipient, key, value);
    // A cold zero slot set to a non-zero value costs 2100 + 20000 = 22100. A status outside the
    // table is charged the highest price instead of reading past the array.
    cost += (st >= 0 && st <= 4) ? kSstoreCost[st] : kSstoreCost[EVMC_STORAGE_ADDED];
    CHARGE(cost);
    NEXT();
}
op_jump: {
    CHECK_CANCEL();
    const uint256& d = sp[-1];
    // The size test must precede the lookup, as jumpdest is indexed by the destination. pc lands
    // on the JUMPDEST itself, which then costs its 1 gas.
    if (!d.fits64() || d.w[0] >= ac.size || !jumpdest[d.w[0]]) FAIL(EVMC_BAD_JUMP_DESTINATION);
    pc = static_cast<size_t>(d.w[0]);
    --sp;
    DISPATCH();
}
op_jumpi: {
    CHECK_CANCEL();
    // The destination is checked only when the jump is taken; with a zero condition a bad one goes
    // unnoticed.
    if (!sp[-2].is_zero()) {
        const uint256& d = sp[-1];
        if (!d.fits64() || d.w[0] >= ac.size || !jumpdest[d.w[0]]) FAIL(EVMC_BAD_JUMP_DESTINATION);
        pc = static_cast<size_t>(d.w[0]);
        sp -= 2;
        DISPATCH();
    }
    sp -= 2;
    NEXT();
}
op_pc:
    *sp++ = uint256{pc};
    NEXT();
op_msize:
    *sp++ = uint256{f.memory.size()};
    NEXT();
op_gas:
    *sp++ = uint256{static_cast<uint64_t>(gas)};
    NEXT();
op_jumpdest:
    NEXT();
op_tload:
    sp[-1] = f.rs.tload(msg.recipient, to_bytes32(sp[-1]));
    NEXT();
op_tstore:
    if (is_static) FAIL(EVMC_STATIC_MODE_VIOLATION);
    // Keyed by the recipient, so code run by DELEGATECALL works on the transient slots of the
    // account that called it. Running into the memory cap ends the frame as out of gas.
    if (!f.rs.tstore(msg.recipient, to_bytes32(sp[-1]), sp[-2])) FAIL(EVMC_OUT_OF_GAS);
    sp -= 2;
    NEXT();
op_mcopy: {
    CHECK_CANCEL();
    const uint256 dst = sp[-1], src = sp[-2], size = sp[-3];
    sp -= 3;
    // A zero size costs only the static price and expands nothing, whatever the offsets are.
    if (!size.is_zero()) {
        // One expansion to the end of the farther range.
        const uint256& far = dst < src ? src : dst;
        uint64_t o, s;
        // The farther range covers the nearer one too. Success also shows that both offsets are
        // within bounds, so their low limbs can be used directly below.
        EXPAND(far, size, o, s);
        CHARGE(3 * num_words(s));
        // The ranges may overlap, which memcpy does not allow. The memory pointers are taken after
        // the expansion, which may have moved the buffer.
        std::memmove(f.memory.data() + dst.w[0], f.memory.data() + src.w[0], s);
    }
    NEXT();
}
op_push0:
    *sp++ = uint256{};
    NEXT();
op_push1:
    *sp++ = uint256{code[pc + 1]};
    pc += 2;
    DISPATCH();
op_pushn: {
    // The opcode tells the length: 0x61 pushes 2 bytes, 0x7e pushes 31. pc then skips the opcode
    // and its data, so data bytes are not run as code.
    const size_t n = op - 0x5f;
    *sp++ = load_push(code + pc + 1, n);
    pc += n + 1;
    DISPATCH();
}
op_push32:
    *sp++ = load_be32(code + pc + 1);
    pc += 33;
    DISPATCH();
op_dup: {
    // DUP1 is 0x80, giving n = 1, the top word. The room for the copy is assured by max_h.
    const int n = op - 0x7f;
    *sp = sp[-n];
    ++sp;
    NEXT();
}
op_swap: {
    // SWAP1 is 0x90 and exchanges the top with the word right below it.
    const int n = op - 0x8f;
    std::swap(sp[-1], sp[-1 - n]);
    NEXT();
}
op_log: {
    CHECK_CANCEL();
    const int n = op - 0xa0;
    if (const auto st = op_log_impl(f, n, sp, gas); st != EVMC_SUCCESS) FAIL(st);
    sp -= 2 + n;
    NEXT();
}
op_create: {
    const bool create2 = op == 0xf5;
    if (const auto st = op_create_impl(f, create2, sp, gas); st != EVMC_SUCCESS) FAIL(st);
    // Four words in and one out for CREATE2, three in and one out for CREATE; the handler has
    // already written the result where the new top will be.
    sp -= create2 ? 3 : 2;
    // Checked after the call, because the nested run may have halted the host or used up the
    // budget. By now its gas is settled and the kept amount is taken back, so gas and floor can be
    // compared.
    CHECK_CANCEL();
    NEXT();
}
op_call: {
    if (const auto st = op_call_impl(f, op, sp, gas); st != EVMC_SUCCESS) FAIL(st);
    // CALL and CALLCODE take 7 words, the other two 6, and each leaves one.
    sp -= (op == 0xf1 || op == 0xf2) ? 6 : 5;
    CHECK_CANCEL();
    NEXT();
}
op_return:
op_revert: {
    uint64_t o, s;
    EXPAND(sp[-1], sp[-2], o, s);
    // An offset and not a pointer is remembered; finish forms the pointer from it.
    out_off = o;
    out_size = s;
    FAIL(op == 0xf3 ? EVMC_SUCCESS : EVMC_REVERT);
}
op_invalid:
    FAIL(EVMC_INVALID_INSTRUCTION);
op_selfdestruct:
    if (const auto st = op_selfdestruct_impl(f, sp, gas); st != EVMC_SUCCESS) FAIL(st);
    FAIL(EVMC_SUCCESS);

finish:
    // What the frame used, given all it held when it did not end normally,
    // may have taken the execution past its budget since the last check.
    if (__builtin_expect((status == EVMC_SUCCESS || status == EVMC_REVERT ? gas : 0) < floor, 0)) {
        f.host.stop();
        status = EVMC_OUT_OF_GAS;
    }
    // The result copies the output, so it stays valid when the frame and its memory are gone.
    return make_result(status, gas, out_size ? f.memory.data() + out_off : nullptr, out_size);

#undef FAIL
#undef CHARGE
#undef DISPATCH
#undef NEXT
#undef EXPAND
#undef CHECK_CANCEL
}

}  // namespace

namespace {

// Runs msg over the analysed code, or over code[0, code_size) when there is
// none. A failed frame drops its transient writes. Memory that runs out
// cancels the whole execution: what the code would have done is unknown.
evmc::result run_message(evmc::Host& host, evmc_revision rev, const evmc_message& msg, const AnalysedCode* analysed,
                         const uint8_t* code, size_t code_size) noexcept {
    // Has to come before the run, since table_for uses the revision as an index unchecked.
    if (rev < EVMC_LONDON || rev > EVMC_CANCUN) return evmc::result(EVMC_REJECTED, 0);
    if (host.cancelled()) return evmc::result(EVMC_INTERNAL_ERROR, 0);
    if (host.stopped()) return evmc::result(EVMC_OUT_OF_GAS, 0);
    if (msg.gas < 0 || (analysed == nullptr && code == nullptr && code_size != 0) ||
        (msg.input_data == nullptr && msg.input_size != 0))
        return evmc::result(EVMC_ARGUMENT_OUT_OF_RANGE, 0);
    try {
        RunState& rs = RunState::enter(host, msg);
        // Leaves the run on every way out, exceptions included. It is declared after enter has
        // succeeded, so a failed enter is not counted down.
        struct Leave {
            evmc::Host& h;
            ~Leave() { RunState::leave(h); }
        } leave{host};
        // Taken before any code runs: a failure then drops this frame's writes and those of its
        // nested calls, but not what was written earlier in the execution.
        const size_t mark = rs.mark();
        evmc::result r(EVMC_INTERNAL_ERROR, 0);
        try {
            // Holds a share in the analysis for the length of the run, so the code stays alive
            // even if the cache lets go of it.
            std::shared_ptr<const AnalysedCode> made;
            if (analysed == nullptr) {
                // Init code runs once, so it is analysed for this run alone
                // and kept out of the cache, where it would only push out the
                // code of contracts that are called again and again.
                const bool init_code = msg.kind == EVMC_CREATE || msg.kind == EVMC_CREATE2;
                made = init_code ? std::make_shared<const AnalysedCode>(code, code_size)
                                 : AnalysisCache::shared().get(code, code_size);
                analysed = made.get();
            }
            Frame f{host, msg, rev, rs};
            r = run(f, *analysed, msg.gas);
        } catch (const std::bad_alloc&) {
            host.cancel();
            r = evmc::result(EVMC_OUT_OF_MEMORY, 0);
        }
        // Covers a revert as well as the errors. It must happen before Leave is destroyed, which
        // may delete the run state.
        if (r.status_code != EVMC_SUCCESS) rs.rollback(mark);
        return r;
    } catch (...) {
        // Catches what the inner handler does not, such as a failure to create the run state;
        // nothing may leave a noexcept function.
        host.cancel();
        return evmc::result(EVMC_OUT_OF_MEMORY, 0);
    }
}

}  // namespace

evmc::result execute(evmc::Host& host, evmc_revision rev, const evmc_message& msg, const uint8_t* code,
                     size_t code_size) noexcept {
    return run_message(host, rev, msg, nullptr, code, code_size);
}

// For callers that hold the analysis themselves; it is used by address, without a copy, and has to
// live until the run ends.
evmc::result execute(evmc::Host& host, evmc_revision rev, const evmc_message& msg,
                     const AnalysedCode& code) noexcept {
    return run_message(host, rev, msg, &code, nullptr, 0);
}

// Hashes the RLP list of sender and nonce and takes the last 20 bytes. The buffer fits the longest
// case: a list byte, 21 for the address with its prefix and 9 for a nonce of 8 bytes with its
// length. The list byte is filled in last, when the length is known.
evmc::address create_address(const evmc::address& sender, uint64_t nonce) noexcept {
    uint8_t buf[1 + 21 + 9];
    size_t n = 1;
    buf[n++] = 0x80 + 20;
    std::memcpy(buf + n, sender.bytes, 20);
    n += 20;
    // RLP writes zero as the empty string, 0x80. Handling it apart also keeps it from
    // __builtin_clzll, which is undefined for zero.
    if (nonce == 0) {
        buf[n++] = 0x80;
    } else if (nonce < 0x80) {
        buf[n++] = static_cast<uint8_t>(nonce);
    } else {
        // The number of bytes without leading zeros: 1024 has 53 leading zero bits, so 8 - 6 = 2
        // bytes, written as 82 04 00.
        const int len = 8 - __builtin_clzll(nonce) / 8;
        buf[n++] = static_cast<uint8_t>(0x80 + len);
        for (int i = len - 1; i >= 0; --i) buf[n++] = static_cast<uint8_t>(nonce >> (8 * i));
    }
    // The payload is at most 30 bytes, so the short list form is enough. Nonce 1 gives 21 + 1 = 22
    // bytes and the header 0xd6.
    buf[0] = static_cast<uint8_t>(0xc0 + (n - 1));
    const auto d = Keccak256(buf, n);
    evmc::address a;
    std::memcpy(a.bytes, d.data() + 12, 20);
    return a;
}

evmc::address create2_address(const evmc::address& sender, const evmc::bytes32& salt, const uint8_t* init_code,
                              size_t init_code_size) noexcept {
    uint8_t buf[1 + 20 + 32 + 32];
    // This first byte keeps the input apart from that of create_address, whose list header is at
    // most 0xde.
    buf[0] = 0xff;
    std::memcpy(buf + 1, sender.bytes, 20);
    std::memcpy(buf + 21, salt.bytes, 32);
    // Only the hash of the init code enters, at offset 1 + 20 + 32 = 53. With no nonce in it, the
    // address is known before anything is deployed.
    const auto h = Keccak256(init_code, init_code_size);
    std::memcpy(buf + 53, h.data(), 32);
    const auto d = Keccak256(buf, sizeof(buf));
    evmc::address a;
    std::memcpy(a.bytes, d.data() + 12, 20);
    return a;
}

}  // namespace zavevm
