// The interface between the contract engine and the node: plain records in
// C style (addresses, 32-byte words, messages, results, the transaction
// context), the C++ wrappers of namespace evmc around them, the host base
// class the engine talks to, and the engine object itself.
//
// The engine asks the host about the world (accounts, balances, code,
// storage) and reports every effect (storage writes, nested calls, logs,
// self-destructs) to it. Transient storage, MCOPY and the blob opcodes need
// nothing from the host: the engine keeps them itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// C-style records
// ---------------------------------------------------------------------------

struct evmc_address {
    uint8_t bytes[20];
};

struct evmc_bytes32 {
    uint8_t bytes[32];
};

// A 256-bit number stored big-endian in 32 bytes.
typedef evmc_bytes32 evmc_uint256be;

// Version of this interface; an engine must report exactly this number.
enum { EVMC_ABI_VERSION = 10 };

enum evmc_call_kind {
    EVMC_CALL = 0,
    EVMC_DELEGATECALL = 1,
    EVMC_CALLCODE = 2,
    EVMC_CREATE = 3,
    EVMC_CREATE2 = 4,
};

enum evmc_flags {
    EVMC_STATIC = 1,  // the call and everything under it may not change state
};

struct evmc_message {
    evmc_call_kind kind;
    uint32_t flags;  // EVMC_STATIC
    int32_t depth;   // 0 for the outermost run
    int64_t gas;
    evmc_address recipient;  // the account whose storage and balance the code works on
    evmc_address sender;
    const uint8_t* input_data;
    size_t input_size;
    evmc_uint256be value;
    evmc_bytes32 create2_salt;
    evmc_address code_address;  // the account whose code runs (calls only)
};

enum evmc_status_code {
    EVMC_SUCCESS = 0,
    EVMC_FAILURE = 1,
    EVMC_REVERT = 2,
    EVMC_OUT_OF_GAS = 3,
    EVMC_INVALID_INSTRUCTION = 4,
    EVMC_UNDEFINED_INSTRUCTION = 5,
    EVMC_STACK_OVERFLOW = 6,
    EVMC_STACK_UNDERFLOW = 7,
    EVMC_BAD_JUMP_DESTINATION = 8,
    EVMC_INVALID_MEMORY_ACCESS = 9,
    EVMC_CALL_DEPTH_EXCEEDED = 10,
    EVMC_STATIC_MODE_VIOLATION = 11,
    EVMC_PRECOMPILE_FAILURE = 12,
    EVMC_CONTRACT_VALIDATION_FAILURE = 13,
    EVMC_ARGUMENT_OUT_OF_RANGE = 14,
    EVMC_INTERNAL_ERROR = -1,  // also: the run was cancelled through its host (Host::cancel)
    EVMC_REJECTED = -2,        // the engine does not run this revision
    EVMC_OUT_OF_MEMORY = -3,
};

struct evmc_result;
typedef void (*evmc_release_result_fn)(const evmc_result* result);

struct evmc_result {
    evmc_status_code status_code;
    int64_t gas_left;  // zero for every status but success and revert
    int64_t gas_refund;
    const uint8_t* output_data;
    size_t output_size;
    evmc_release_result_fn release;  // frees the output, may be null
    evmc_address create_address;     // the new account of a successful create
    uint8_t padding[4];
};

// What the host tells the code about the transaction and the block.
struct evmc_tx_context {
    evmc_uint256be tx_gas_price;
    evmc_address tx_origin;
    evmc_address block_coinbase;
    int64_t block_number;
    int64_t block_timestamp;
    int64_t block_gas_limit;
    evmc_uint256be block_prev_randao;
    evmc_uint256be chain_id;
    evmc_uint256be block_base_fee;
};

enum evmc_access_status {
    EVMC_ACCESS_COLD = 0,
    EVMC_ACCESS_WARM = 1,
};

// How a storage write changed its slot; the engine charges SSTORE by it
// (Berlin and later prices, plus 2100 when the slot was cold):
//   UNCHANGED      100    the new value equals the current one
//   MODIFIED       2900   first change of a slot that held a non-zero value
//   MODIFIED_AGAIN 100    a slot already changed earlier in the transaction
//   ADDED          20000  first write of a non-zero value to a zero slot
//   DELETED        2900   first change of a non-zero slot to zero
enum evmc_storage_status {
    EVMC_STORAGE_UNCHANGED = 0,
    EVMC_STORAGE_MODIFIED = 1,
    EVMC_STORAGE_MODIFIED_AGAIN = 2,
    EVMC_STORAGE_ADDED = 3,
    EVMC_STORAGE_DELETED = 4,
};

enum evmc_revision {
    EVMC_FRONTIER = 0,
    EVMC_HOMESTEAD = 1,
    EVMC_TANGERINE_WHISTLE = 2,
    EVMC_SPURIOUS_DRAGON = 3,
    EVMC_BYZANTIUM = 4,
    EVMC_CONSTANTINOPLE = 5,
    EVMC_PETERSBURG = 6,
    EVMC_ISTANBUL = 7,
    EVMC_BERLIN = 8,
    EVMC_LONDON = 9,
    EVMC_PARIS = 10,
    EVMC_SHANGHAI = 11,
    EVMC_CANCUN = 12,
    EVMC_MAX_REVISION = EVMC_CANCUN,
    EVMC_LATEST_STABLE_REVISION = EVMC_CANCUN,
};

namespace evmc {
class Host;
class result;
}  // namespace evmc

// An engine instance. Made by a factory, released through destroy().
struct evmc_vm {
    int abi_version;
    const char* name;
    const char* version;
    void (*destroy)(evmc_vm* vm);
    evmc::result (*execute)(evmc_vm* vm, evmc::Host& host, evmc_revision rev, const evmc_message& msg,
                            const uint8_t* code, size_t code_size);
};

inline bool evmc_is_abi_compatible(const evmc_vm* vm) noexcept {
    return vm != nullptr && vm->abi_version == EVMC_ABI_VERSION;
}

// The node's engine: runs the revisions London (9) to Cancun (12); other
// revisions end with EVMC_REJECTED. Returns null only when out of memory.
evmc_vm* evmc_create_evmone() noexcept;

// ---------------------------------------------------------------------------
// C++ layer
// ---------------------------------------------------------------------------

namespace evmc {

using bytes = std::basic_string<uint8_t>;
using bytes_view = std::basic_string_view<uint8_t>;

struct address : evmc_address {
    constexpr address(evmc_address init = {}) noexcept : evmc_address{init} {}
    // The number v big-endian in the last 8 bytes (address(1) is 0x00..01).
    explicit constexpr address(uint64_t v) noexcept : evmc_address{} {
        for (int i = 0; i < 8; ++i) bytes[19 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
    explicit constexpr operator bool() const noexcept {
        for (auto b : bytes)
            if (b != 0) return true;
        return false;
    }
    operator bytes_view() const noexcept { return {bytes, sizeof(bytes)}; }
};

struct bytes32 : evmc_bytes32 {
    constexpr bytes32(evmc_bytes32 init = {}) noexcept : evmc_bytes32{init} {}
    explicit constexpr bytes32(uint64_t v) noexcept : evmc_bytes32{} {
        for (int i = 0; i < 8; ++i) bytes[31 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
    explicit constexpr operator bool() const noexcept {
        for (auto b : bytes)
            if (b != 0) return true;
        return false;
    }
    operator bytes_view() const noexcept { return {bytes, sizeof(bytes)}; }
};

using uint256be = bytes32;

inline bool operator==(const evmc_address& a, const evmc_address& b) noexcept {
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}
inline bool operator!=(const evmc_address& a, const evmc_address& b) noexcept { return !(a == b); }
inline bool operator<(const evmc_address& a, const evmc_address& b) noexcept {
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) < 0;
}
inline bool operator>(const evmc_address& a, const evmc_address& b) noexcept { return b < a; }
inline bool operator<=(const evmc_address& a, const evmc_address& b) noexcept { return !(b < a); }
inline bool operator>=(const evmc_address& a, const evmc_address& b) noexcept { return !(a < b); }

inline bool operator==(const evmc_bytes32& a, const evmc_bytes32& b) noexcept {
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}
inline bool operator!=(const evmc_bytes32& a, const evmc_bytes32& b) noexcept { return !(a == b); }
inline bool operator<(const evmc_bytes32& a, const evmc_bytes32& b) noexcept {
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) < 0;
}
inline bool operator>(const evmc_bytes32& a, const evmc_bytes32& b) noexcept { return b < a; }
inline bool operator<=(const evmc_bytes32& a, const evmc_bytes32& b) noexcept { return !(b < a); }
inline bool operator>=(const evmc_bytes32& a, const evmc_bytes32& b) noexcept { return !(a < b); }

inline bool is_zero(const evmc_address& a) noexcept { return a == address{}; }
inline bool is_zero(const evmc_bytes32& a) noexcept { return a == bytes32{}; }

// Lower-case hex, two digits per byte, no prefix.
std::string hex(bytes_view data);
inline std::string hex(const evmc_address& a) { return hex(bytes_view{a.bytes, sizeof(a.bytes)}); }
inline std::string hex(const evmc_bytes32& b) { return hex(bytes_view{b.bytes, sizeof(b.bytes)}); }

struct hex_error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Decodes hex text: an optional "0x" in front and white space anywhere are
// skipped; an odd number of digits or any other character throws hex_error.
bytes from_hex(std::string_view text);

namespace literals {
namespace internal {
constexpr int hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : 0;
}
// Reads exactly 2 * sizeof(T::bytes) characters, byte i from characters 2i
// and 2i + 1; no prefix, no checks. The caller makes sure the text is long
// enough and made of hex digits.
template <typename T>
constexpr T from_hex(const char* s) noexcept {
    T r{};
    for (size_t i = 0; i < sizeof(r.bytes); ++i)
        r.bytes[i] = static_cast<uint8_t>((hex_digit(s[2 * i]) << 4) | hex_digit(s[2 * i + 1]));
    return r;
}
}  // namespace internal

// 0x-prefixed literals of full length: 0x00..01_address, 0x..._bytes32.
constexpr address operator""_address(const char* s) noexcept {
    return internal::from_hex<address>(s + 2);
}
constexpr bytes32 operator""_bytes32(const char* s) noexcept {
    return internal::from_hex<bytes32>(s + 2);
}
}  // namespace literals

// The outcome of a run. Owns its output bytes; copying copies them. Making
// or copying one with output throws std::bad_alloc when memory runs out.
class result : public evmc_result {
public:
    // The zero record: success, no gas left, no output.
    result() noexcept : evmc_result{} {}
    result(evmc_status_code status, int64_t gas_left, int64_t gas_refund, const uint8_t* output,
           size_t output_size);
    result(evmc_status_code status, int64_t gas_left, const uint8_t* output = nullptr,
           size_t output_size = 0)
        : result(status, gas_left, 0, output, output_size) {}
    // Takes over a raw result together with the duty to release it.
    explicit result(const evmc_result& raw) noexcept : evmc_result{raw} {}
    result(const result& other);
    result(result&& other) noexcept : evmc_result{other} { other.release = nullptr; }
    result& operator=(const result& other);
    result& operator=(result&& other) noexcept;
    ~result() noexcept {
        if (release != nullptr) release(this);
    }
    // Hands the raw record, and the duty to release it, to the caller.
    evmc_result release_raw() noexcept {
        evmc_result raw = *this;
        release = nullptr;
        return raw;
    }
};

namespace internal {
class RunState;  // what the engine keeps per host for the runs on it
}

// The world as the engine sees it. A node's host derives from it; every
// operation is called by the engine during a run and must not throw.
// Nested calls come back through call(), on the same thread, and the host
// runs them with an engine of its own choice. A host serves one execution,
// on one thread, at a time (cancel() excepted). The engine ends a frame as
// failed when the host refuses what it would hold (hold()), and ends every
// frame once the host is halted.
class Host {
public:
    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    virtual ~Host() noexcept;

    virtual bool account_exists(const address& addr) const noexcept = 0;
    virtual bytes32 get_storage(const address& addr, const bytes32& key) const noexcept = 0;
    virtual evmc_storage_status set_storage(const address& addr, const bytes32& key,
                                            const bytes32& value) noexcept = 0;
    virtual uint256be get_balance(const address& addr) const noexcept = 0;
    virtual size_t get_code_size(const address& addr) const noexcept = 0;
    virtual bytes32 get_code_hash(const address& addr) const noexcept = 0;
    virtual size_t copy_code(const address& addr, size_t code_offset, uint8_t* buffer_data,
                             size_t buffer_size) const noexcept = 0;
    virtual void selfdestruct(const address& addr, const address& beneficiary) noexcept = 0;
    virtual result call(const evmc_message& msg) noexcept = 0;
    virtual evmc_tx_context get_tx_context() const noexcept = 0;
    virtual bytes32 get_block_hash(int64_t block_number) const noexcept = 0;
    virtual void emit_log(const address& addr, const uint8_t* data, size_t data_size,
                          const bytes32 topics[], size_t num_topics) noexcept = 0;
    virtual evmc_access_status access_account(const address& addr) noexcept = 0;
    virtual evmc_access_status access_storage(const address& addr, const bytes32& key) noexcept = 0;

    // ---- Ending an execution early ----
    // Two reasons end every run on this host, nested ones included, at its
    // next jump, call or bulk operation; the request stays for the host's
    // lifetime.
    // cancel(): the machine could not finish the execution (time limit,
    // memory, a record that could not be read). Nothing about the code
    // follows from it; the frames end with EVMC_INTERNAL_ERROR. Safe from
    // any thread.
    void cancel() noexcept { halt_.fetch_or(kCancelled, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return (halt_.load(std::memory_order_relaxed) & kCancelled) != 0; }
    // stop(): the execution broke a bound every node applies alike (its gas
    // budget, the memory cap); it has failed, whatever its frames return.
    // The frames end with EVMC_OUT_OF_GAS. From the run's own thread.
    void stop() noexcept { halt_.fetch_or(kStopped, std::memory_order_relaxed); }
    bool stopped() const noexcept { return (halt_.load(std::memory_order_relaxed) & kStopped) != 0; }
    bool halted() const noexcept { return halt_.load(std::memory_order_relaxed) != 0; }

    // ---- What one execution holds ----
    // Everything an execution holds (the frames' memory and return data,
    // transient storage, and whatever the host keeps of it) is counted here
    // in bytes, by fixed figures that every node computes alike, against
    // one cap. Used from the run's own thread.
    static constexpr uint64_t kMemoryCap = uint64_t{64} << 20;
    // Counts n more bytes; false, counting nothing, when that would pass
    // the cap.
    bool hold(uint64_t n) noexcept {
        if (n > kMemoryCap - held_) return false;
        held_ += n;
        return true;
    }
    // Counts n more bytes that are held already and cannot be given back
    // (records loaded on the way); false when the count is now past the cap.
    bool hold_anyway(uint64_t n) noexcept {
        held_ += n;
        return held_ <= kMemoryCap;
    }
    void release(uint64_t n) noexcept { held_ -= n < held_ ? n : held_; }
    uint64_t held() const noexcept { return held_; }

    // ---- Gas budget ----
    // The most gas the outermost run may use: once the gas used by all its
    // frames together passes it, the execution is stopped (stop()); gas the
    // frames still hold counts as unused. Negative: no budget. A checker
    // that knows what an execution must cost sets it, so that a run that
    // cannot end at that cost ends as soon as it passes it.
    void set_gas_budget(int64_t budget) noexcept { gas_budget_ = budget; }
    int64_t gas_budget() const noexcept { return gas_budget_; }

private:
    friend class internal::RunState;
    static constexpr uint8_t kCancelled = 1;
    static constexpr uint8_t kStopped = 2;
    std::atomic<uint8_t> halt_{0};
    uint64_t held_ = 0;
    int64_t gas_budget_ = -1;
    internal::RunState* run_state_ = nullptr;  // exists while a run is active
};

// Owns an engine instance.
class VM {
public:
    VM() noexcept = default;
    explicit VM(evmc_vm* vm) noexcept : vm_{vm} {}
    VM(const VM&) = delete;
    VM& operator=(const VM&) = delete;
    VM(VM&& other) noexcept : vm_{other.vm_} { other.vm_ = nullptr; }
    VM& operator=(VM&& other) noexcept {
        if (this != &other) {
            reset();
            vm_ = other.vm_;
            other.vm_ = nullptr;
        }
        return *this;
    }
    ~VM() noexcept { reset(); }

    explicit operator bool() const noexcept { return vm_ != nullptr; }
    bool is_abi_compatible() const noexcept { return evmc_is_abi_compatible(vm_); }
    int abi_version() const noexcept { return vm_ ? vm_->abi_version : 0; }
    const char* name() const noexcept { return vm_ ? vm_->name : ""; }
    const char* version() const noexcept { return vm_ ? vm_->version : ""; }
    evmc_vm* get_raw_pointer() const noexcept { return vm_; }

    // Runs code as msg asks, against host, under the rules of rev.
    result execute(Host& host, evmc_revision rev, const evmc_message& msg, const uint8_t* code,
                   size_t code_size);

private:
    void reset() noexcept {
        if (vm_ != nullptr) vm_->destroy(vm_);
        vm_ = nullptr;
    }
    evmc_vm* vm_ = nullptr;
};

}  // namespace evmc

namespace std {
template <>
struct hash<evmc::address> {
    size_t operator()(const evmc::address& a) const noexcept {
        uint64_t x, y;
        uint32_t z;
        std::memcpy(&x, a.bytes, 8);
        std::memcpy(&y, a.bytes + 8, 8);
        std::memcpy(&z, a.bytes + 16, 4);
        return static_cast<size_t>((x * 0x9e3779b97f4a7c15ULL) ^ (y + 0x7f4a7c159e3779b9ULL) ^ (uint64_t{z} << 17));
    }
};
template <>
struct hash<evmc::bytes32> {
    size_t operator()(const evmc::bytes32& b) const noexcept {
        uint64_t w[4];
        std::memcpy(w, b.bytes, 32);
        return static_cast<size_t>((w[0] * 0x9e3779b97f4a7c15ULL) ^ (w[1] + (w[2] << 7)) ^ (w[3] * 31));
    }
};
}  // namespace std
