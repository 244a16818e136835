/*
 * Turns assembler text into EVM bytecode for the tests. Asm splits the source at white space and
 * walks the tokens twice: the first pass records the offset of each label, the second emits the
 * code again with those offsets filled in, so a label can be used before it is placed. This works
 * because a token takes the same number of bytes in both passes. Opcodes supplies the mnemonic
 * table, and Number turns an operand into its shortest big-endian bytes.
 */
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/harness/evm_asm.h"

namespace {

const std::map<std::string, int>& Opcodes() {
    // Built on the first call and then shared, so the find and end iterators that Asm compares
    // come from the same map.
    static const std::map<std::string, int> ops = [] {
        std::map<std::string, int> m = {
            {"STOP", 0x00}, {"ADD", 0x01}, {"MUL", 0x02}, {"SUB", 0x03}, {"DIV", 0x04}, {"SDIV", 0x05},
            {"MOD", 0x06}, {"SMOD", 0x07}, {"ADDMOD", 0x08}, {"MULMOD", 0x09}, {"EXP", 0x0a},
            {"SIGNEXTEND", 0x0b}, {"LT", 0x10}, {"GT", 0x11}, {"SLT", 0x12}, {"SGT", 0x13}, {"EQ", 0x14},
            {"ISZERO", 0x15}, {"AND", 0x16}, {"OR", 0x17}, {"XOR", 0x18}, {"NOT", 0x19}, {"BYTE", 0x1a},
            {"SHL", 0x1b}, {"SHR", 0x1c}, {"SAR", 0x1d}, {"KECCAK256", 0x20}, {"ADDRESS", 0x30},
            {"BALANCE", 0x31}, {"ORIGIN", 0x32}, {"CALLER", 0x33}, {"CALLVALUE", 0x34},
            {"CALLDATALOAD", 0x35}, {"CALLDATASIZE", 0x36}, {"CALLDATACOPY", 0x37}, {"CODESIZE", 0x38},
            {"CODECOPY", 0x39}, {"GASPRICE", 0x3a}, {"EXTCODESIZE", 0x3b}, {"EXTCODECOPY", 0x3c},
            {"RETURNDATASIZE", 0x3d}, {"RETURNDATACOPY", 0x3e}, {"EXTCODEHASH", 0x3f}, {"BLOCKHASH", 0x40},
            {"COINBASE", 0x41}, {"TIMESTAMP", 0x42}, {"NUMBER", 0x43}, {"PREVRANDAO", 0x44},
            {"GASLIMIT", 0x45}, {"CHAINID", 0x46}, {"SELFBALANCE", 0x47}, {"BASEFEE", 0x48},
            {"BLOBHASH", 0x49}, {"BLOBBASEFEE", 0x4a}, {"POP", 0x50}, {"MLOAD", 0x51}, {"MSTORE", 0x52},
            {"MSTORE8", 0x53}, {"SLOAD", 0x54}, {"SSTORE", 0x55}, {"JUMP", 0x56}, {"JUMPI", 0x57},
            {"PC", 0x58}, {"MSIZE", 0x59}, {"GAS", 0x5a}, {"JUMPDEST", 0x5b}, {"TLOAD", 0x5c},
            {"TSTORE", 0x5d}, {"MCOPY", 0x5e}, {"PUSH0", 0x5f}, {"LOG0", 0xa0}, {"LOG1", 0xa1},
            {"LOG2", 0xa2}, {"LOG3", 0xa3}, {"LOG4", 0xa4}, {"CREATE", 0xf0}, {"CALL", 0xf1},
            {"CALLCODE", 0xf2}, {"RETURN", 0xf3}, {"DELEGATECALL", 0xf4}, {"CREATE2", 0xf5},
            {"STATICCALL", 0xfa}, {"REVERT", 0xfd}, {"INVALID", 0xfe}, {"SELFDESTRUCT", 0xff},
        };
        // Each base is one below the family's first opcode because the names count from 1: PUSH1
        // is 0x60 and PUSH32 0x7f, DUP1 is 0x80, SWAP1 is 0x90.
        for (int i = 1; i <= 32; ++i) m["PUSH" + std::to_string(i)] = 0x5f + i;
        for (int i = 1; i <= 16; ++i) m["DUP" + std::to_string(i)] = 0x7f + i;
        for (int i = 1; i <= 16; ++i) m["SWAP" + std::to_string(i)] = 0x8f + i;
        return m;
    }();
    return ops;
}

// Big-endian bytes of a decimal or 0x number, without leading zeros (one
// zero byte for zero).
evmc::bytes Number(const std::string& text) {
    evmc::bytes out;
    if (text.rfind("0x", 0) == 0) {
        std::string h = text.substr(2);
        // Two digits make a byte, so an odd count gets a zero in front: 0xabc is read as 0a bc.
        if (h.size() % 2) h = "0" + h;
        out = evmc::from_hex(h);
    } else {
        // Decimal: repeated multiply-add on a big-endian byte string.
        out = {0};
        for (char c : text) {
            if (c < '0' || c > '9') throw std::invalid_argument("bad number: " + text);
            int carry = c - '0';
            // Multiplies the number so far by ten and adds the digit, starting at the last byte.
            // For "300", "30" has left 1e; the last digit makes 300 = 0x12c, so that byte becomes
            // 2c and the carry 1 goes in front, giving 01 2c.
            for (size_t i = out.size(); i-- > 0;) {
                int v = out[i] * 10 + carry;
                out[i] = static_cast<uint8_t>(v & 0xff);
                carry = v >> 8;
            }
            while (carry) {
                out.insert(out.begin(), static_cast<uint8_t>(carry & 0xff));
                carry >>= 8;
            }
        }
    }
    // The scan stops before the last byte, so zero keeps one byte and "PUSH 0" becomes 60 00. A
    // bare "0x" has no bytes at all and is made zero below.
    size_t z = 0;
    while (z + 1 < out.size() && out[z] == 0) ++z;
    out.erase(0, z);
    if (out.empty()) out = {0};
    return out;
}

}  // namespace

evmc::bytes Asm(std::string_view source) {
    std::vector<std::string> tokens;
    {
        std::istringstream in{std::string(source)};
        std::string t;
        while (in >> t) tokens.push_back(t);
    }
    std::map<std::string, size_t> labels;
    evmc::bytes out;
    for (int pass = 0; pass < 2; ++pass) {
        out.clear();
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string t = tokens[i];
            if (t[0] == '@') {
                labels[t.substr(1)] = out.size();
                out.push_back(0x5b);
                continue;
            }
            if (t[0] == ':') {
                const auto it = labels.find(t.substr(1));
                // In the first pass the label may still lie ahead; offset 0 then holds its place,
                // and the second pass overwrites it.
                if (pass == 1 && it == labels.end()) throw std::invalid_argument("unknown label " + t);
                const size_t at = it == labels.end() ? 0 : it->second;
                // PUSH2 whatever the offset, so that the length does not depend on a value the
                // first pass does not know yet. Offset 0x0123 gives 61 01 23.
                out.push_back(0x61);
                out.push_back(static_cast<uint8_t>(at >> 8));
                out.push_back(static_cast<uint8_t>(at));
                continue;
            }
            if (t[0] == '#') {
                out += evmc::from_hex(t.substr(1));
                continue;
            }
            // Mnemonics may be in either case; label names were handled above and keep theirs.
            for (auto& c : t) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            if (t == "PUSH") {
                if (++i >= tokens.size()) throw std::invalid_argument("PUSH without value");
                const evmc::bytes v = Number(tokens[i]);
                if (v.size() > 32) throw std::invalid_argument("value too large");
                // The operand has 1 to 32 bytes here, which selects PUSH1 to PUSH32: 300 becomes
                // 61 01 2c.
                out.push_back(static_cast<uint8_t>(0x5f + v.size()));
                out += v;
                continue;
            }
            const auto it = Opcodes().find(t);
            if (it == Opcodes().end()) throw std::invalid_argument("unknown mnemonic " + t);
            out.push_back(static_cast<uint8_t>(it->second));
            // PUSH1 to PUSH32 take the next token as operand. PUSH0 (0x5f) lies just outside the
            // range and takes none.
            if (it->second >= 0x60 && it->second <= 0x7f) {
                const size_t n = static_cast<size_t>(it->second - 0x5f);
                if (++i >= tokens.size()) throw std::invalid_argument(t + " without value");
                const evmc::bytes v = Number(tokens[i]);
                if (v.size() > n) throw std::invalid_argument("value too wide for " + t);
                // Zeros go in front to fill the fixed width without changing the value: "PUSH4 1"
                // gives 63 00 00 00 01.
                out += evmc::bytes(n - v.size(), 0);
                out += v;
            }
        }
    }
    return out;
}

std::string AsmHex(std::string_view source) { return evmc::hex(Asm(source)); }
