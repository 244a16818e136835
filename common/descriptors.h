// How the process's open-file limit is shared out. Every table that holds
// descriptors has its part, and the parts add up to no more than the limit:
// peer connections (inbound and outbound alike), the HTTP server's
// connections, the store's table files and its own files, and a margin for
// the rest (standard streams, logs, key and config files, the pid lock, the
// epoll set, outgoing HTTP posts, time queries). So no table, however full,
// can leave another without a descriptor: a store that cannot open a file
// ends the node.
#pragma once

#include <cstdint>
#include <string>

namespace descriptors {

// The limit the node raises itself to when the hard limit allows.
inline constexpr uint64_t kWanted = 100000;
// The HTTP server's connections and its listening socket.
inline constexpr uint64_t kHttp = 512 + 8;
// Everything that is no table of its own.
inline constexpr uint64_t kOther = 128;
// The store's files beside its table files: write-ahead logs, manifest,
// lock, info log, the record of its last save, and the file each
// background job may be writing.
inline constexpr uint64_t kStoreOwn = 48;
// The store's table files: a quarter of what is left, within these bounds.
inline constexpr uint64_t kStoreTablesMin = 64;
inline constexpr uint64_t kStoreTablesMax = 4096;
// The fewest peer connections a node can work with.
inline constexpr uint64_t kPeersMin = 16;
// The smallest limit that holds every part.
inline constexpr uint64_t kNeeded = kHttp + kOther + kStoreOwn + kStoreTablesMin + kPeersMin;

struct Plan {
    uint64_t limit = 0;       // the open-file limit in force
    uint64_t hard_limit = 0;  // how far it could be raised
    uint64_t store_tables = 0;
    uint64_t peers = 0;
    bool enough = false;      // limit >= kNeeded
};

// The shares for a given limit.
Plan Split(uint64_t limit, uint64_t hard_limit);

// The process's plan: the first call raises the limit towards kWanted (as
// far as the hard limit allows) and splits it; later calls return the same.
const Plan& Current();

// What to tell the operator when the limit is below kNeeded.
std::string ShortageLine(const Plan& plan);

}  // namespace descriptors
