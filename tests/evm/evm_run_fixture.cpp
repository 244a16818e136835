/*
 * Runs bytecode through the host and reduces the result to status, gas spent and output bytes, and
 * builds zero-value call messages.
 */
#include "evm_run.h"

Outcome Exec(zavevm::MemoryHost& host, const evmc::bytes& code, const evmc::bytes& input, int64_t gas,
             evmc_revision rev, uint32_t flags) {
    const evmc::result r = host.run_code(kContract, kSender, code, input, gas, rev, flags);
    // A null output pointer is replaced by code's, as a valid start for an empty copy.
    return {r.status_code, gas - r.gas_left, evmc::bytes(r.output_data ? r.output_data : code.data(), r.output_size)};
}

std::string Word(const evmc::bytes32& w) { return evmc::hex(w); }

std::string WordHex(const evmc::bytes& output) { return evmc::hex(output); }

evmc_message CallMessage(const evmc::address& to, const evmc::bytes& input, int64_t gas) {
    evmc_message msg{};
    msg.kind = EVMC_CALL;
    msg.gas = gas;
    msg.sender = kSender;
    msg.recipient = to;
    msg.code_address = to;
    // Borrowed, not copied: input must outlive the message.
    msg.input_data = input.data();
    msg.input_size = input.size();
    return msg;
}
