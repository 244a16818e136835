// Renderers of stored blocks and transactions: text dumps for operators and
// logs (plain, or coloured for a terminal), block listings per height, and
// the block JSON document of the HTTP block routes. They only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

class CBlock;
class CTransaction;

// One date line: year-month-day hour:minute:second in local time (the node
// runs in UTC), no field zero-padded, then the microseconds in parentheses.
int PrintFormatTime(uint64_t time, bool isConsoleOutput, std::ostream& stream);
// Multi-line dumps; each line is flushed. isConsoleOutput adds colours.
int printBlock(const CBlock& block, bool isConsoleOutput, std::ostream& stream);
int printTx(const CTransaction& tx, bool isConsoleOutput, std::ostream& stream);

// Block hashes per height, newest height first; num > 0 limits the rows.
// With pre_hash_flag each listed block's stored bytes are read for its
// previous hash: the rows stop before the one whose block would take the
// bytes read past kMaxListingReadBytes (the first row is listed, cut before
// that block when it alone passes the bound).
inline constexpr size_t kMaxListingReadBytes = 16u << 20;
std::string printBlocks(int num = 0, bool pre_hash_flag = false);
std::string printBlocksHash(int num = 0, bool pre_hash_flag = false);
std::string printRangeBlocks(int startNum = 0, int num = 0, bool pre_hash_flag = false);

// Dumps every block of the heights end down to start onto stream, reporting
// progress on standard output; -1 when start > end.
int printRocksdb(uint64_t start, uint64_t end, bool isConsoleOutput, std::ostream& stream);

// Converts one serialized block, as stored, into the block document served
// by the HTTP API: sets out["block"] and out["tx"] (null when no transaction
// is exported) and leaves the other members of out alone. Unparseable bytes
// are logged and leave out unchanged. A transaction whose data is not valid
// JSON is still exported, without its "data" member.
void BlockInvert(const std::string& blockRaw, nlohmann::json& out);
