// What the chain rules tell the rooms above them while they check, save and
// remove blocks. Reports only: the rules' verdict never depends on whether
// anybody listens. The block pipeline registers its listeners at start
// (RegisterBlockPipeline); until then, and in a program without it, nobody
// listens and a report goes nowhere.
#pragma once

#include <functional>
#include <string>

#include "block.pb.h"

namespace ca_algorithm {

struct ChainReports {
    // An output a check or a save needed is not stored: the hash of the
    // transaction that made it.
    std::function<void(const std::string& utxoHash)> missingUtxo;
    // A block's previous block is not stored.
    std::function<void()> missingPrevBlock;
    // A stored block was removed by a rollback (called lowest first, after
    // the removal was committed). completed is false when the rollback
    // failed after removing it: the block is gone all the same, but what
    // the rollback was to remove is not.
    std::function<void(const CBlock& block, bool completed)> rolledBack;
};

// Replaces the listeners; an empty member stops that report.
void RegisterChainReports(ChainReports reports);

// The reports, made by the rules.
void ReportMissingUtxo(const std::string& utxoHash);
void ReportMissingPrevBlock();
void ReportRolledBack(const CBlock& block, bool completed);

}  // namespace ca_algorithm
