// BlockStroage: the store of blocks in the making. It keeps, per block
// hash, the report collection that decides whether a block that failed on
// other nodes is built again. The collections are not kept yet: the
// broadcast's hand-over of its level-1 nodes finds no collection and so
// changes nothing.
// One instance per process: MagicSingleton<BlockStroage>.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "block.pb.h"

class BlockStroage {
public:
    // Switches the block's collection to the broadcast stage: from now on
    // only the nodes the broadcast delivered to may report failures about
    // it. Without a collection for the hash nothing changes.
    void AddBlockStatus(const std::string& blockHash, const CBlock& block, const std::set<std::string>& relays);

    // Previous-hash seeking. Until the seek itself lands these only record
    // the heights whose task was asked for.
    bool is_seek_task(uint64_t height);
    void commit_seek_task(uint64_t height);
    void Force_commit_seek_task(uint64_t height);

private:
    std::mutex seek_mutex_;
    std::set<uint64_t> seek_heights_;
};

// ---- Failure reports ----
// Sends the report to the node destNode (priority 14, uncompressed); 0
// whatever the send gives.
int doProtoBlockStatus(const BlockStatus& status, const std::string& destNode);
