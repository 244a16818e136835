// The developer console's tools: chain inspection, network, key and address
// tools, test transaction generators and statistics. Each reads its answers
// from standard input through the console reader, prints to standard output
// (some write a report file in the working directory) and returns to its
// menu. Transactions go the way the main console's commands send them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- Answers ----
// A number answer is one word converted whole: digits only for an unsigned
// answer, an optional '-' first for a signed one. Anything else, and the end
// of the input, prints "Input invalid." and gives false: the tool ends there.
bool DevReadUnsigned(uint64_t& value);
bool DevReadSigned(int64_t& value);

// ---- Chain inspection ----
void GetStakeList();
// 0, or -1 (investors), -2 (investment hashes), -3 (a transaction) or -4
// (a parse) when that read fails.
int GetBounsAddrInfo();
void get_blockinfo_by_txhash();
void get_investedNodeBlance();
// top: the chain top its menu read for this cycle.
void get_tx_block_info(uint64_t& top);
void print_database_block();
void get_balance_by_utxo();
void get_all_pledge_addr();
void printTxdata();
void print_verify_node();

// ---- Network ----
void send_message_to_user();
void show_my_k_bucket();
void kick_out_node();
void test_echo();
void print_req_and_ack();

// ---- Keys and addresses ----
void gen_mnemonic();
void evmAddrConversion();
void evmAddrToBase58();
void generateEvmAddr();

// ---- Test transaction generators ----
// Stop flag and run flag of the transfer loop of TestCreateTx.
extern std::atomic<bool> bStopTx;
extern std::atomic<bool> bIsCreateTx;

void multi_tx();
void multiTx();
void auto_tx();
void Create_multi_thread_automatic_transaction();
void Create_multi_thread_automatic_stake_transaction();
void Auto_investment();
void tests_handle_invest();
// Thread bodies: one stake of from; one investment of amount (decimal coins)
// from `from` into `to`.
void TestCreateStake_2(const std::string& from);
void TestCreateInvestment(const std::string& from, const std::string& to, const std::string& amount);
// Small random transfers from each account to the next, around the list,
// waiting the interval after each, until bStopTx is set. After the first
// round the first account no longer sends.
void TestCreateTx(const std::vector<std::string>& accounts, const int& intervalMicroseconds);
// Replaceable parts for tests; an empty member restores the node's own:
// `stake` runs in place of TestCreateStake_2's build and hand-over, `invest`
// in place of an investment's build and hand-over (true: handed over).
struct DevGeneratorSeams {
    std::function<void(const std::string& from)> stake;
    std::function<bool(const std::string& from, const std::string& to, uint64_t units)> invest;
};
void SetDevGeneratorSeamsForTest(DevGeneratorSeams seams);
// The stake each account of the parallel stakes asks for: the smallest the
// stake builder takes.
inline constexpr uint64_t kDevStakeAmount = 100000000000;

// ---- Statistics and benchmark ----
extern std::atomic<bool> bBenchmarkAutoWrite;

void tps_count();
// Appends the report of the heights start to end to "TPS_INFO_<start>_<end>.txt".
void get_tx_hash_by_height(int64_t start, int64_t end);
void GetRewardAmount();
// The gas a transfer would cost; false (after its message) when it cannot be
// computed, which closes the test menu.
bool PrecomputeGas();
void printBenchmarkToFile();
