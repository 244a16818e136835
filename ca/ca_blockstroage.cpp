/*
 * Remembers block heights in a set guarded by seek_mutex_, and sends block status reports to one
 * named node. A height stays in the set once committed, as nothing here takes it out.
 */
#include "ca/ca_blockstroage.h"

#include "net/net_api.h"

void BlockStroage::AddBlockStatus(const std::string& /*blockHash*/, const CBlock& /*block*/,
                                  const std::set<std::string>& /*relays*/) {}

bool BlockStroage::is_seek_task(uint64_t height)
{
    std::lock_guard<std::mutex> lock(seek_mutex_);
    return seek_heights_.count(height) > 0;
}

void BlockStroage::commit_seek_task(uint64_t height)
{
    std::lock_guard<std::mutex> lock(seek_mutex_);
    // Committing a height a second time leaves the set as it was.
    seek_heights_.insert(height);
}

void BlockStroage::Force_commit_seek_task(uint64_t height)
{
    std::lock_guard<std::mutex> lock(seek_mutex_);
    seek_heights_.insert(height);
}

// ---- Failure reports ----

int doProtoBlockStatus(const BlockStatus& status, const std::string& destNode)
{
    net_send_message<BlockStatus>(destNode, status, net_com::kPriority_Chain);
    return 0;
}
