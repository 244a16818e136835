/*
 * Keeps recent spends in memory and compares a new transaction's spend texts with them as sets of
 * "_"-separated pieces. The records map each transaction's whole list of texts to the time it was
 * added. AddFromAddr holds one mutex from the first comparison to the insert, so two concurrent
 * calls cannot both pass before either is recorded. CheckLoop, run by the timer, takes the same
 * mutex to erase old entries.
 */
#include "ca/txbuild/double_spend_cache.h"

#include <algorithm>
#include <iostream>
#include <iterator>

#include "ca/rules/clock.h"
#include "include/logging.h"
#include "utils/text/string_util.h"

namespace {
// In microseconds, the unit it shares with ca_clock::Now(): 10,000,000 is 10 s.
constexpr uint64_t kRecordLifetime = 10000000ULL;
constexpr int kCheckPeriodMs = 100;

// Sorted because std::set_intersection needs both ranges in order: "A_h2_h1" gives A, h1, h2.
std::vector<std::string> SortedPieces(const std::string& spend_text)
{
    std::vector<std::string> pieces;
    StringUtil::SplitString(spend_text, "_", pieces);
    std::sort(pieces.begin(), pieces.end());
    return pieces;
}
}  // namespace

// Started in the body, when the mutex and the map that CheckLoop uses are already constructed.
DoubleSpendCache::DoubleSpendCache() { check_timer.AsyncLoop(kCheckPeriodMs, &DoubleSpendCache::CheckLoop, this); }

// The timer runs CheckLoop on the records, which die before it does.
DoubleSpendCache::~DoubleSpendCache() { StopTimer(); }

int DoubleSpendCache::AddFromAddr(const std::vector<std::string>& addr_utxos)
{
    std::lock_guard<std::mutex> lock(records_mutex);
    const uint64_t now = ca_clock::Now();
    for (const std::string& spend_text : addr_utxos)
    {
        std::vector<std::string> pieces;
        StringUtil::SplitString(spend_text, "_", pieces);
        // front() on an empty vector is undefined, so a text without pieces is skipped.
        if (pieces.empty()) continue;
        const std::string& addr = pieces.front();
        std::sort(pieces.begin(), pieces.end());

        for (const auto& [recorded, time] : records)
        {
            auto same_addr = std::find_if(recorded.begin(), recorded.end(), [&addr](const std::string& text) {
                return text.substr(0, text.find('_')) == addr;
            });
            if (same_addr == recorded.end()) continue;
            const std::vector<std::string> recorded_pieces = SortedPieces(*same_addr);
            std::vector<std::string> common;
            std::set_intersection(pieces.begin(), pieces.end(), recorded_pieces.begin(), recorded_pieces.end(),
                                  std::back_inserter(common));
            // Age is tested here too, so blocking does not depend on the sweep: a record from
            // 5,000,000 blocks up to 14,999,999 and is ignored from 15,000,000.
            if (now >= time + kRecordLifetime || common.size() <= 1) continue;
            // The common pieces hold the address itself and the reused outputs.
            auto used = std::find_if(common.begin(), common.end(),
                                     [&addr](const std::string& piece) { return piece != addr; });
            if (used == common.end()) continue;
            ERRORLOG("utxo:{} is using!", *used);
            std::cout << "utxo:" << *used << "is using!";
            return -1;
        }
    }
    records.emplace(addr_utxos, now);
    return 0;
}

void DoubleSpendCache::CheckLoop()
{
    std::lock_guard<std::mutex> lock(records_mutex);
    const uint64_t now = ca_clock::Now();
    for (auto it = records.begin(); it != records.end();)
    {
        if (it->second + kRecordLifetime < now)
        {
            DEBUGLOG("DoubleSpendCache::Remove ");
            // erase invalidates the iterator and returns the next one, so only the other branch
            // advances.
            it = records.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

// Expired records then stay in the map, but AddFromAddr still ignores them by age.
void DoubleSpendCache::StopTimer() { check_timer.Cancel(); }
