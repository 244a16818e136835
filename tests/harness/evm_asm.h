// A small assembler for test programs: mnemonics separated by white space,
// "PUSH <n>" picks the shortest push (decimal or 0x hex), "PUSHk <n>" a fixed
// width, "@name" places a JUMPDEST named name, ":name" pushes its offset
// (PUSH2), "#<hex>" inserts raw bytes. Throws std::invalid_argument on
// anything else.
#pragma once

#include <string>
#include <string_view>

#include "evm/evmc.h"

evmc::bytes Asm(std::string_view source);
std::string AsmHex(std::string_view source);
