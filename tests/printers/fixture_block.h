// Hand-built chain records shared by the printer and block JSON tests.
#pragma once

#include <string>

#include "block.pb.h"

void Sign(CSign* sign, const std::string& s, const std::string& p);
// Height 7, two block signatures; a stake with two inputs (1 and 2 spent
// outputs), a transfer, a transaction of an unknown type and an unstake
// whose data is not JSON.
CBlock FixtureBlock();

// The block at height 1 on top of the built-in test genesis block: one stake
// by the genesis address, signed with the test keys under tests/data/genesis
// (the genesis key signs the input, the UTXO set and as packager; a recipient
// signs as flow signer and verifier).
CBlock GenesisFixtureBlock();
// The built-in genesis block, parsed.
CBlock GenesisBlock();
