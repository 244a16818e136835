// Who may unstake, invest, disinvest and claim the daily bonus, and the
// inputs of the bonus: the investments that count and yesterday's chain
// totals. Consensus rules over the stored chain: every node applies them
// identically, and transactions still pending are not counted. All return 0
// on success and a negative code per failed check, in check order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The time of an age measured now, by the rules' clock, for a transaction
// still to be built; a transaction to be checked gives its own time.
inline constexpr uint64_t kAgeNow = ~uint64_t{0};

// The stake may be returned: `utxo_hash` is one of the address's stakes,
// old enough, with its staked amount (written only when found). -1 the
// staking addresses are unreadable, -2 the address is not staked, -3 its
// stakes are unreadable, -4 the hash is not one of them, -5 the stake is
// too young at time `at` (or not stored), -6 not stored, -7 does not
// parse, -8 staked 0. The age is measured at `at`, the unstake's own time
// (so every node gives the same verdict), or kAgeNow.
int IsQualifiedToUnstake(const std::string& from_addr, const std::string& utxo_hash, uint64_t& staked_amount,
                         uint64_t at = kAgeNow);
// The stake transaction is stored and at least 60 s old at `at`.
bool IsMoreThan30DaysForUnstake(const std::string& utxo, uint64_t at = kAgeNow);

// -1 the investor already invests, -2 amount of 3,499,999,999 or less,
// -3 the bonus address is no staked node, -4 its investors are unreadable,
// -5 it would have more than 999 investors, -6/-7/-8 an investment list or
// transaction is unreadable or does not parse, -9 it would hold more than
// 6,500,000,000,000 in all.
int CheckInvestQualification(const std::string& from_addr, const std::string& to_addr, uint64_t invest_amount);

// The investment may be withdrawn, with its amount (written only when
// found). -1 the investor's bonus addresses are unreadable, -2 the bonus
// address is not one of them, -3 the investments are unreadable, -4 the
// hash is not one of them, -5 younger than 60 s at `at` (as for an
// unstake: the disinvest's own time or kAgeNow), -6 not stored, -7 does
// not parse, -8 invested in another bonus address, -9 invested 0, -10 its
// data is not the expected JSON.
int IsQualifiedToDisinvest(const std::string& from_addr, const std::string& to_addr, const std::string& utxo_hash,
                           uint64_t& invested_amount, uint64_t at = kAgeNow);
// The investment is at least 60 s old at `at`; true also when it is not
// stored (the caller reports that).
bool IsMoreThan1DayForDivest(const std::string& utxo, uint64_t at = kAgeNow);

// The address may claim the daily bonus at tx_time. "Now" is reference:
// the time of the block that holds the claim, so that every node gives a
// saved block the same verdict, or kAgeNow, the rules' clock, for a claim
// still to be built or signed. With the window flag: -1 a time more than
// 10 s ahead of now or before 01:00 UTC of now's day; without: -2 a time
// more than 10 s ahead of now. -3 the day's claims are unreadable, -4 a
// claim is not stored (reported missing, ReportMissingUtxo), -5 does not
// parse, -6 the address already claimed that day, -7 its investment is too
// small (VerifyBonusAddr), -8 it is no staked node.
int CheckBonusQualification(const std::string& bonus_addr, const uint64_t& tx_time, bool verify_abnormal = true,
                            uint64_t reference = kAgeNow);

// 0 when at least 1,000,000,000,000 is invested in the address, else -99.
int VerifyBonusAddr(const std::string& bonus_addr);

// A qualified node: the address holds a node stake and the investment in
// it qualifies (VerifyBonusAddr 0).
bool IsQualifiedNode(const std::string& addr);

// Per investor of the bonus address its invested amount (first of the
// pair; the second stays 0) when the investment is more than 24 h older
// than cur_time and not of cur_time's day (zero_time: the start of that
// day, microseconds). -1 investors unreadable, -2 an investment list
// unreadable, -3 an investor holds not exactly one investment there, -4 the
// investment is not stored, -5 does not parse, -6 is not older than
// cur_time, -7 no investor counts.
int GetInvestmentAmountAndDuration(const std::string& bonus_addr, const uint64_t& cur_time, const uint64_t& zero_time,
                                   std::map<std::string, std::pair<uint64_t, uint64_t>>& invest_addr_amount);

// The chain totals at the end of the day before cur_time's day: the running
// total less what the day of cur_time added. Circulation: -1 the total is
// unreadable, -2 the day's claims, -3 a claim unreadable, -4 it does not
// parse. Investment: -1 .. -4 alike over the day's investments. Burn: -1 the
// total is unreadable, -2 the day's burn, -3 the total is below the day's.
int GetTotalCirculationYesterday(const uint64_t& cur_time, uint64_t& total_circulation);
int GetTotalInvestmentYesterday(const uint64_t& cur_time, uint64_t& total_invest);
int GetTotalBurnYesterday(const uint64_t& cur_time, uint64_t& total_burn);

// The declaration of a multi-signature address, as the store holds it: its
// co-signers ("SignAddrList", in order) and "SignThreshold", read as the
// transaction check reads it (ParseMultiSignDeclaration). The address's
// record is looked up directly. 0; -4 the address is not declared, -5 its
// record is unreadable, -6 it holds not exactly one declaration, -7 the
// declaration is not stored, -8 it does not parse, lacks a key of the right
// type or names fewer than 2 or more than 100 co-signers, -9 a co-signer is
// no normal address, -10 one is named twice, -11 fewer co-signers than the
// threshold.
int ReadMultiSignDeclaration(const std::string& addr, std::vector<std::string>& signAddrList, uint64_t& threshold);
