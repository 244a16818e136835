/*
 * Current reads the open-file limit, tries to raise it and passes the result to Split, which
 * reserves the fixed parts and divides the rest between store tables and peers.
 */
#include "common/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace descriptors {

Plan Split(uint64_t limit, uint64_t hard_limit) {
    Plan plan;
    plan.limit = limit;
    plan.hard_limit = hard_limit;
    plan.enough = limit >= kNeeded;
    const uint64_t fixed = kHttp + kOther + kStoreOwn;
    const uint64_t left = limit > fixed ? limit - fixed : 0;
    plan.store_tables = std::clamp<uint64_t>(left / 4, kStoreTablesMin, kStoreTablesMax);
    // A limit of 1024 leaves 328 after the fixed 696: 82 for tables and 246 for peers. At 776 the
    // remaining 80 gives the minimum 64 and 16. Below that the minimums still apply, so the parts
    // exceed the limit and enough is false.
    plan.peers = left > plan.store_tables ? std::max(left - plan.store_tables, kPeersMin) : kPeersMin;
    return plan;
}

const Plan& Current() {
    static const Plan plan = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = limit.rlim_max = 1024;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWanted) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min<rlim_t>(kWanted, limit.rlim_max);
            // The raised value is adopted only once setrlimit succeeds, so the plan describes the
            // limit really in force.
            if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        const uint64_t current = limit.rlim_cur == RLIM_INFINITY ? kWanted : limit.rlim_cur;
        const uint64_t hard = limit.rlim_max == RLIM_INFINITY ? kWanted : limit.rlim_max;
        return Split(current, hard);
    }();
    return plan;
}

std::string ShortageLine(const Plan& plan) {
    return "the open file limit is " + std::to_string(plan.limit) + " (hard limit " + std::to_string(plan.hard_limit) +
           "), below the " + std::to_string(kNeeded) +
           " the node needs for its peers, its HTTP clients and its store; raise it with ulimit -n or LimitNOFILE";
}

}  // namespace descriptors
