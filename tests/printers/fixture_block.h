// Hand-built chain records shared by the printer and block JSON tests.
#pragma once

#include <string>

#include "block.pb.h"

void Sign(CSign* sign, const std::string& s, const std::string& p);
// Height 7, two block signatures; a stake with two inputs (1 and 2 spent
// outputs), a transfer, a transaction of an unknown type and an unstake
// whose data is not JSON.
CBlock FixtureBlock();
