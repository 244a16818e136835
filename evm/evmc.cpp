/*
 * Holds the parts of the evmc layer that need a body of their own: results that own a heap copy of
 * their output, hex text in both directions, and the engine object. A run enters through
 * VM::execute, goes through the function pointer in evmc_vm to engine_execute and on to
 * zavevm::execute. Results come back by value; their release pointer is set exactly when there is
 * output to free.
 */
#include "evm/evmc.h"

#include <cstdlib>
#include <new>

#include "evm/interpreter.h"
#include "utils/text/hex_code.h"

namespace evmc {

namespace {

void free_output(const evmc_result* r) { std::free(const_cast<uint8_t*>(r->output_data)); }

// A malloc'ed copy of the bytes, or null for none. Memory that runs out
// throws std::bad_alloc: an output silently left empty would read as a
// result the run never gave.
const uint8_t* copy_bytes(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) return nullptr;
    auto* p = static_cast<uint8_t*>(std::malloc(size));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, data, size);
    return p;
}

// Overwrites r without releasing what it held, so r must own no output. It also zeroes
// create_address, which is why the copy constructor sets that field afterwards.
void fill(evmc_result& r, evmc_status_code status, int64_t gas_left, int64_t gas_refund, const uint8_t* output,
          size_t output_size) {
    r = evmc_result{};
    r.status_code = status;
    r.gas_left = gas_left;
    r.gas_refund = gas_refund;
    r.output_data = copy_bytes(output, output_size);
    r.output_size = r.output_data != nullptr ? output_size : 0;
    r.release = r.output_data != nullptr ? free_output : nullptr;
}

}  // namespace

result::result(evmc_status_code status, int64_t gas_left, int64_t gas_refund, const uint8_t* output,
               size_t output_size)
    : evmc_result{} {
    fill(*this, status, gas_left, gas_refund, output, output_size);
}

result::result(const result& other) : evmc_result{} {
    fill(*this, other.status_code, other.gas_left, other.gas_refund, other.output_data, other.output_size);
    create_address = other.create_address;
}

result& result::operator=(const result& other) {
    // The copy is finished before this object changes, so a std::bad_alloc leaves the old result
    // intact.
    if (this != &other) *this = result(other);
    return *this;
}

result& result::operator=(result&& other) noexcept {
    if (this != &other) {
        // The old output has to go before the record is overwritten, since its pointer is lost
        // then.
        if (release != nullptr) release(this);
        static_cast<evmc_result&>(*this) = other;
        other.release = nullptr;
    }
    return *this;
}

std::string hex(bytes_view data) {
    std::string s;
    AppendHex(s, data.data(), data.size());
    return s;
}

bytes from_hex(std::string_view text) {
    // The prefix counts only at the very start: after leading white space the 'x' throws.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    bytes out;
    out.reserve(text.size() / 2);
    // The first digit of a pair waits here, -1 meaning none. White space may split a pair: "a b"
    // gives the byte 0xab.
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw hex_error("invalid hex digit");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>((high << 4) | v));
            high = -1;
        }
    }
    if (high >= 0) throw hex_error("odd number of hex digits");
    return out;
}

result VM::execute(Host& host, evmc_revision rev, const evmc_message& msg, const uint8_t* code, size_t code_size) {
    if (vm_ == nullptr) return result(EVMC_INTERNAL_ERROR, 0);
    return vm_->execute(vm_, host, rev, msg, code, code_size);
}

}  // namespace evmc

namespace {

evmc::result engine_execute(evmc_vm*, evmc::Host& host, evmc_revision rev, const evmc_message& msg,
                            const uint8_t* code, size_t code_size) {
    return zavevm::execute(host, rev, msg, code, code_size);
}

void engine_destroy(evmc_vm* vm) { delete vm; }

}  // namespace

evmc_vm* evmc_create_evmone() noexcept {
    return new (std::nothrow) evmc_vm{EVMC_ABI_VERSION, "zavevm", "1.0.0", engine_destroy, engine_execute};
}
