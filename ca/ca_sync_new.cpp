// Steps of new sync and from-zero sync. Until they are in place a round of
// either mode fails at its first step without asking any peer, and the
// node keeps to fast sync for the heights the block pool reports.
#include "ca/ca_sync_block.h"

int SyncBlock::GetSyncSumHashNode(const std::vector<std::string>&, uint64_t, uint64_t, std::map<uint64_t, uint64_t>&,
                                  std::vector<std::string>&, uint64_t&)
{
    return -1;
}

int SyncBlock::GetSyncBlockHashNode(const std::vector<std::string>&, uint64_t, uint64_t, uint64_t, uint64_t,
                                    std::vector<std::string>&, std::vector<std::string>&)
{
    return -1;
}

int SyncBlock::GetSyncBlockData(const std::vector<std::string>&, const std::vector<std::string>&) { return -1; }

int SyncBlock::GetFromZeroSyncSumHashNode(const std::vector<std::string>&, const std::vector<uint64_t>&, uint64_t,
                                          std::set<std::string>&, std::map<uint64_t, std::string>&)
{
    return -1;
}

int SyncBlock::GetFromZeroSyncBlockData(const std::map<uint64_t, std::string>&, std::vector<uint64_t>&,
                                        std::set<std::string>&, uint64_t)
{
    return -1;
}
