/*
 * Keeps one replaceable set of listeners and hands each report to its matching member,
 * synchronously, so a slow listener holds up the rule that reports.
 */
#include "ca/rules/chain_reports.h"

#include <utility>

#include "common/hook.h"

namespace ca_algorithm {

namespace {
Hook<ChainReports> reports;
}  // namespace

void RegisterChainReports(ChainReports listeners) { reports.Set(std::move(listeners)); }

void ReportMissingUtxo(const std::string& utxoHash)
{
    const auto listeners = reports.Get();
    // Both tests are needed: no set may be registered yet, and calling an empty std::function
    // would throw into the reporting rule.
    if (listeners && listeners->missingUtxo) listeners->missingUtxo(utxoHash);
}

void ReportMissingPrevBlock()
{
    const auto listeners = reports.Get();
    if (listeners && listeners->missingPrevBlock) listeners->missingPrevBlock();
}

void ReportRolledBack(const CBlock& block, bool completed)
{
    const auto listeners = reports.Get();
    if (listeners && listeners->rolledBack) listeners->rolledBack(block, completed);
}

}  // namespace ca_algorithm
