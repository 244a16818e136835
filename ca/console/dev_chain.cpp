// Developer tools that read the local chain: stake and investment lists,
// blocks, UTXOs, transaction data, signing verification nodes, the TPS and
// reward reports, the gas estimate and the benchmark writer.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "utils/text/json_bounds.h"
#include "ca/rules/chain_rules.h"
#include "ca/console/dev_tools.h"
#include "ca/flow/flow_signers.h"
#include "ca/light_client.h"
#include "ca/rules/qualification.h"
#include "ca/rules/block_print.h"
#include "ca/flow/tx_flow.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "interface.pb.h"
#include "net/peer_node.h"
#include "transaction.pb.h"
#include "utils/accounts/base58.h"
#include "utils/console/console.h"
#include "utils/diagnostics/zav_benchmark.h"

// The switch shared by printBenchmarkToFile and the thread it starts: true means keep writing. It
// is atomic because the console side sets it while the writer thread reads it.
std::atomic<bool> bBenchmarkAutoWrite{false};

namespace {

// Terminal escape sequences for colours. Each coloured piece of text has to end with kReset, or
// the terminal goes on in that colour.
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kReset = "\033[0m";

// Returns false so that a reader can report the error and fail in a single expression.
bool InputInvalid() {
    std::cout << "Input invalid." << std::endl;
    return false;
}

// Accepts the digits 0 to 9 and nothing else: no sign, no blanks, no empty word. The caller's
// value is written only on success, so a default set beforehand survives bad input. The largest
// 64-bit number has 20 digits, hence the length limit, which counts leading zeros too.
bool ParseDigits(const std::string& word, uint64_t& value) {
    if (word.empty() || word.size() > 20) return false;
    uint64_t v = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With v at 1844674407370955161 a next digit of 5 passes and gives the largest value,
        // 18446744073709551615; with 6 the bound drops to 1844674407370955160 and the word is
        // refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

// The blocks of one height, earliest first: 0, -1 when the height's hash
// list, -2 when one of its blocks cannot be read.
int BlocksAtHeight(DBReader& reader, uint64_t height, std::vector<CBlock>& blocks) {
    std::vector<std::string> hashes;
    // Every status other than success counts as a failure here, a height without an entry
    // included.
    if (reader.GetBlockHashsByBlockHeight(height, hashes) != DB_SUCCESS) return -1;
    for (const auto& hash : hashes) {
        std::string raw;
        CBlock block;
        // On -2 the blocks read before the bad one stay in the caller's vector, unsorted, so the
        // vector is usable only after a result of 0.
        if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS || !block.ParseFromString(raw)) return -2;
        blocks.push_back(std::move(block));
    }
    // Sorting makes front() the earliest and back() the latest block, which the TPS report relies
    // on. Being stable, it leaves blocks with equal times in the order of the hash list. The whole
    // vector is sorted, so callers pass an empty one.
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const CBlock& a, const CBlock& b) { return a.time() < b.time(); });
    return 0;
}

// What tx pays to addr, over all its outputs.
uint64_t ValueTo(const CTransaction& tx, const std::string& addr) {
    uint64_t sum = 0;
    for (const auto& out : tx.utxo().vout()) {
        if (out.addr() == addr) sum += static_cast<uint64_t>(out.value());
    }
    return sum;
}

}  // namespace

// The message is printed only when parsing fails, because the right side of the || is not
// evaluated otherwise. On failure value keeps what it had.
bool DevReadUnsigned(uint64_t& value) {
    return ParseDigits(ReadConsoleWord(), value) || InputInvalid();
}

// Strips one leading minus and parses the rest as a magnitude. A lone "-" fails because nothing is
// left to parse, "+5" fails because the plus is no digit, and "-0" gives 0.
bool DevReadSigned(int64_t& value) {
    const std::string word = ReadConsoleWord();
    const bool negative = !word.empty() && word[0] == '-';
    uint64_t magnitude = 0;
    if (!ParseDigits(negative ? word.substr(1) : word, magnitude)) return InputInvalid();
    // The negative range reaches one further than the positive one: 9223372036854775808 is
    // accepted only behind a minus sign.
    if (magnitude > (negative ? 9223372036854775808ULL : 9223372036854775807ULL)) return InputInvalid();
    // Negates while still unsigned, where wrapping is defined. For 5 this gives 2^64 - 5, which
    // becomes -5 as a signed number. Converting first and negating afterwards would overflow for
    // the smallest 64-bit value.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// ---- Chain inspection ----

void GetStakeList() {
    DBReader reader;
    std::vector<std::string> addrs;
    reader.GetStakeAddress(addrs);
    std::cout << "StakeList :" << std::endl;
    for (const auto& addr : addrs) std::cout << addr << std::endl;
}

// Returns 0 when each bonus address was printed, -1 when a list of investors cannot be read, or
// the code of get_amount. It stops at the first failure, so the output before it stays on the
// screen and may end in the middle of an address.
int GetBounsAddrInfo() {
    DBReader reader;
    std::vector<std::string> bonusAddrs;
    reader.GetBonusaddr(bonusAddrs);
    for (const auto& bonusAddr : bonusAddrs) {
        std::cout << "BonusAddr: " << kYellow << bonusAddr << kReset << std::endl;
        std::vector<std::string> investors;
        DBStatus ret = reader.GetInvestAddrsByBonusAddr(bonusAddr, investors);
        // A bonus address without investors is a normal case: it prints an empty list and goes on
        // to its total.
        if (ret != DB_SUCCESS && ret != DB_NOT_FOUND) return -1;
        std::cout << "InvestAddr:" << std::endl;
        for (const auto& investor : investors) std::cout << investor << std::endl;
        // The first "VirtualInvest" output of each investment, summed the
        // way the qualification rules sum it.
        uint64_t total = 0;
        if (const int sum = MagicSingleton<BounsAddrCache>::GetInstance()->get_amount(bonusAddr, total); sum != 0) {
            return sum;
        }
        std::cout << "total invest amount :" << total << std::endl;
    }
    return 0;
}

// Needs two lookups, from the transaction hash to the hash of its block and from there to the
// block itself, as the height is stored only in the block.
void get_blockinfo_by_txhash() {
    std::cout << "Tx Hash : ";
    const std::string txHash = ReadConsoleWord();
    DBReader reader;
    std::string blockHash;
    reader.GetBlockHashByTransactionHash(txHash, blockHash);
    // Success is judged by the string and not by the status: a hash that was not filled in means
    // the transaction is in no known block.
    if (blockHash.empty()) {
        std::cout << kRed << "Error : GetBlockHashByTransactionHash failed !" << kReset << std::endl;
        return;
    }
    std::string raw;
    reader.GetBlockByBlockHash(blockHash, raw);
    CBlock block;
    // A failed parse can leave some fields set. Clearing them makes an unreadable block show
    // height 0 instead of a half-read value.
    if (!block.ParseFromString(raw)) block.Clear();
    std::cout << kGreen << "Block Hash : " << blockHash << kReset << std::endl;
    std::cout << kGreen << "Block height : " << block.height() << kReset << std::endl;
}

// Builds the request message by hand and calls its handler within the process, so the list on the
// screen is the handler's own answer. A code other than 0 is printed and logged, and the answer is
// then left unread.
void get_investedNodeBlance() {
    std::cout << "Please enter the address you need to inquire: " << std::endl;
    auto req = std::make_shared<GetAllInvestAddressReq>();
    req->set_version(global::kVersion);
    req->set_addr(ReadConsoleWord());
    GetAllInvestAddressAck ack;
    const int ret = GetAllInvestAddressReqImpl(req, ack);
    if (ret != 0) {
        std::cout << "code: " << ret << std::endl;
        ERRORLOG("get_investedNodeBlance failed!");
        return;
    }
    std::cout << "------------" << ack.addr() << "------------" << std::endl;
    for (const auto& item : ack.list()) {
        std::cout << "addr:" << item.addr() << "\tamount:" << item.value() << std::endl;
    }
}

// Prints a range of blocks, with top as the highest height allowed; top is only read, although it
// is passed by reference. Bad input at one of the prompts ends the command before anything is
// printed or a file is created.
void get_tx_block_info(uint64_t& top) {
    std::cout << "amount: " << top << std::endl;
    std::cout << "pleace input start: " << std::flush;
    const std::string word = ReadConsoleWord();
    uint64_t start = 0;
    uint64_t end = top;
    // The words "a" and "pa" choose the whole chain, 0 to top, and skip the question for the end.
    if (word != "a" && word != "pa") {
        if (!ParseDigits(word, start)) {
            InputInvalid();
            return;
        }
        if (start > top) {
            std::cout << "input > amount" << std::endl;
            return;
        }
        std::cout << "pleace input end: " << std::flush;
        if (!DevReadUnsigned(end)) return;
        // Pulls the range into order without asking again. With top 100, a start of 50 and an end
        // of 20 print block 20 alone, while 90 and 500 print 90 to 100. As start was checked
        // against top, it cannot exceed end after the second line either.
        if (start > end) start = end;
        if (end > top) end = top;
    }
    std::cout << "Print to screen[0] or file[1] " << std::flush;
    uint64_t where = 0;
    if (!DevReadUnsigned(where)) return;
    // Numbers other than 0 and 1 print nothing.
    if (where == 0) {
        printRocksdb(start, end, true, std::cout);
    } else if (where == 1) {
        const std::string name = "print_block_" + std::to_string(start) + "_" + std::to_string(end) + ".txt";
        // The name carries the adjusted range, and an existing file for that range is replaced.
        std::ofstream file(name, std::ios::trunc);
        if (!file) {
            std::cout << "Open file failed!" << std::endl;
            return;
        }
        printRocksdb(start, end, true, file);
    }
}

void print_database_block() { std::cout << printBlocks(100, false) << std::endl; }

void get_balance_by_utxo() {
    std::cout << "Inquiry address:" << std::flush;
    const std::string addr = ReadConsoleWord();
    // The address becomes part of a file name: only a real address may.
    if (!CheckBase58Addr(addr, kBase58Ver_All)) {
        std::cout << "Input addr error!" << std::endl;
        return;
    }
    DBReader reader;
    std::vector<std::string> hashes;
    reader.GetUtxoHashsByAddress(addr, hashes);

    std::ofstream file;
    // Up to nine entries go to the screen, ten or more to a file named after the address.
    const bool toFile = hashes.size() > 9;
    if (toFile) {
        file.open("utxo_" + addr + ".txt", std::ios::trunc);
        if (!file) {
            ERRORLOG("Open file failed!");
            return;
        }
    }
    // One reference serves both targets, so the report is written by the same code either way. The
    // file object is declared outside the if above because it has to stay open until the function
    // returns.
    std::ostream& out = toFile ? static_cast<std::ostream&>(file) : std::cout;
    out << "account:" << addr << " utxo list " << std::endl;
    uint64_t gross = 0;
    for (const auto& hash : hashes) {
        uint64_t value = 0;
        std::string raw;
        CTransaction tx;
        // A transaction that cannot be read or parsed is listed with value 0, and its hash still
        // counts in the total. A transaction with several outputs to the address gets one line
        // with their sum, so "UTXO total" is a number of hashes, not of outputs.
        if (reader.GetTransactionByHash(hash, raw) == DB_SUCCESS && tx.ParseFromString(raw)) value = ValueTo(tx, addr);
        out << hash << " : " << value << std::endl;
        gross += value;
    }
    out << "address: " << addr << " UTXO total: " << hashes.size() << " UTXO gross value:" << gross << std::endl;
}

void get_all_pledge_addr() {
    DBReader reader;
    std::vector<std::string> addrs;
    reader.GetStakeAddress(addrs);
    std::ofstream file;
    // Ten addresses still fit the screen; from eleven on the list goes to the file, which is
    // replaced on each run.
    const bool toFile = addrs.size() > 10;
    if (toFile) {
        std::cout << "output to a file" << "all_pledge.txt" << std::endl;
        file.open("all_pledge.txt", std::ios::trunc);
        if (!file) {
            std::cout << "Open file failed!" << std::endl;
            return;
        }
    }
    std::ostream& out = toFile ? static_cast<std::ostream&>(file) : std::cout;
    out << std::endl << "---- Pledged address start ----" << std::endl;
    for (const auto& addr : addrs) {
        uint64_t amount = 0;
        // Sets the amount back to 0 on failure, so a value left behind by a failed search cannot
        // be printed. The address is still listed and counted.
        if (SearchStake(addr, amount, global::ca::kStakeTypeNode) != 0) amount = 0;
        out << addr << " : " << amount << std::endl;
    }
    out << "---- Number of pledged addresses:" << addrs.size() << " ----" << std::endl << std::endl;
    out << "---- Pledged address end  ----" << std::endl << std::endl;
}

// Shows the data field of a transaction as indented JSON. A missing or unreadable transaction is
// only logged, while data that is not JSON is reported on the screen.
void printTxdata() {
    std::cout << "TX hash: " << std::flush;
    const std::string hash = ReadConsoleWord();
    DBReader reader;
    std::string raw;
    if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS) {
        ERRORLOG("GetTransactionByHash failed!");
        return;
    }
    CTransaction tx;
    if (!tx.ParseFromString(raw)) {
        ERRORLOG("Transaction Parse failed!");
        return;
    }
    const nlohmann::json data = json_bounds::ParseOrDiscard(tx.data());
    // Text that does not parse yields a discarded value and not an exception, so it has to be
    // tested for before use.
    if (tx.data().empty() || data.is_discarded()) {
        std::cout << "data is not JSON" << std::endl;
        return;
    }
    // Four spaces of indent, with characters outside ASCII left as they are. The replace handler
    // puts a substitute character where a string holds invalid UTF-8; the default handler would
    // throw.
    std::cout << data.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// Keeps the listed peers that have both a positive pledge time and a bonus address that passes its
// check, then writes them to a file. The second check runs only for nodes that pass the first.
void print_verify_node() {
    std::vector<Node> kept;
    for (const Node& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist()) {
        if (ca_algorithm::GetPledgeTimeByAddr(node.base58address, global::ca::kStakeTypeNode) > 0 &&
            VerifyBonusAddr(node.base58address) == 0) {
            kept.push_back(node);
        }
    }
    // Opened only after the selection is complete, and each run replaces the list of the run
    // before.
    std::ofstream file("verify_node.txt", std::ios::trunc);
    if (!file) {
        std::cout << "Open file failed!" << std::endl;
        return;
    }
    const std::string dashes(108, '-');
    file << dashes << std::endl;
    for (const Node& node : kept) file << "  base58(" << node.base58address << ")" << std::endl;
    file << dashes << std::endl;
    file << "PeerNode size is: " << kept.size() << std::endl;
}

// ---- Statistics ----

// The start and end heights of a report; false (after its message) when
// either is no number or the end lies below the start.
static bool ReadHeightRange(int64_t& start, int64_t& end) {
    std::cout << "Please input start height:" << std::flush;
    if (!DevReadSigned(start)) return false;
    std::cout << "Please input end height:" << std::flush;
    if (!DevReadSigned(end)) return false;
    // Equal heights are accepted and mean a range of one height.
    if (end >= start) return true;
    std::cout << "input invalid" << std::endl;
    return false;
}

// Splits the range into steps of 100 heights and leaves each step to get_tx_hash_by_height, which
// writes a file for it. When start is not below end after the limit to the top, no step runs and
// no file appears.
void tps_count() {
    int64_t start = 0;
    int64_t end = 0;
    if (!ReadHeightRange(start, end)) return;
    // Heights beyond the top hold nothing to count; a wide range would
    // otherwise write one file per 100 empty heights.
    uint64_t top = 0;
    DBReader().GetBlockTop(top);
    // The casts keep the comparison signed. Comparing directly with the unsigned top would turn a
    // negative end into a huge number and raise it to the top.
    if (end > static_cast<int64_t>(top)) end = static_cast<int64_t>(top);
    for (int64_t h = start; h < end; h += 100) get_tx_hash_by_height(h, h + 100);
}

// Counts blocks and transactions from end down to start, both included, so 0 to 100 covers 101
// heights. It then divides the transactions by the time between the first and the last block. The
// file is opened for appending, so a second run of the same range adds another report below the
// first.
void get_tx_hash_by_height(int64_t start, int64_t end) {
    if (end < start) {
        std::cout << "input invalid" << std::endl;
        return;
    }
    const std::string name = "TPS_INFO_" + std::to_string(start) + "_" + std::to_string(end) + ".txt";
    std::ofstream file(name, std::ios::app);
    if (!file) {
        std::cout << "Open file failed!" << std::endl;
        return;
    }
    file << "TPS_INFO:" << std::endl;
    DBReader reader;
    uint64_t blockSum = 0;
    uint64_t txSum = 0;
    // The counter is signed on purpose: with start 0 the loop ends when h reaches -1, which an
    // unsigned counter could never do.
    for (int64_t h = end; h >= start; --h) {
        std::vector<std::string> hashes;
        // The first height that cannot be read ends the report. The lines written so far stay in
        // the file, without sums or a TPS value.
        if (h < 0 || reader.GetBlockHashsByBlockHeight(static_cast<uint64_t>(h), hashes) != DB_SUCCESS) {
            ERRORLOG("(get_tx_hash_by_height) GetBlockHashsByBlockHeight  Failed!!");
            return;
        }
        uint64_t txs = 0;
        for (const auto& hash : hashes) {
            std::string raw;
            CBlock block;
            // A block that cannot be read still counts as a block, since its hash is listed, but
            // adds no transactions.
            if (reader.GetBlockByBlockHash(hash, raw) == DB_SUCCESS && block.ParseFromString(raw)) {
                txs += static_cast<uint64_t>(block.txs_size());
            }
        }
        file << "height: " << h << " block: " << hashes.size() << " tx: " << txs << std::endl;
        blockSum += hashes.size();
        txSum += txs;
    }
    file << "block sum " << blockSum << std::endl;
    file << "tx sum " << txSum << std::endl;

    std::vector<CBlock> first;
    std::vector<CBlock> last;
    // The counting loop keeps no blocks, so the two outer heights are read again for their times.
    if (BlocksAtHeight(reader, static_cast<uint64_t>(start), first) != 0 || first.empty()) {
        ERRORLOG("GetBlockHashsByBlockHeight fail  top = {} ", start);
        return;
    }
    if (BlocksAtHeight(reader, static_cast<uint64_t>(end), last) != 0 || last.empty()) {
        ERRORLOG("GetBlockHashsByBlockHeight fail  top = {} ", end);
        return;
    }
    // Block times are in microseconds, so the difference between the latest block at end and the
    // earliest at start is turned into whole seconds. Times of 1000000 and 11500000 give 10, and
    // 250 transactions then make a TPS of 25.
    int64_t span = (static_cast<int64_t>(last.back().time()) - static_cast<int64_t>(first.front().time())) / 1000000;
    // Ranges shorter than a second, or with times running backwards, count as one second. Without
    // this the division below could be by zero, or by a negative number turned into a huge
    // unsigned one.
    if (span < 1) span = 1;
    file << "TPS : " << txSum / static_cast<uint64_t>(span) << std::endl;
}

// Goes through the heights from start to end, both included, and prints the time of each block
// followed by the payouts of its bonus transactions. Output appears as the walk proceeds, so a
// height that fails leaves the earlier ones on the screen.
void GetRewardAmount() {
    int64_t start = 0;
    int64_t end = 0;
    if (!ReadHeightRange(start, end)) return;
    std::cout << "Please input the base58address\xEF\xBC\x9A" << std::flush;
    const std::string addr = ReadConsoleWord();
    if (!CheckBase58Addr(addr, kBase58Ver_All)) {
        std::cout << "Input addr error!" << std::endl;
        return;
    }
    DBReader reader;
    uint64_t bonus = 0;
    for (int64_t h = start; h <= end; ++h) {
        std::vector<CBlock> blocks;
        // A negative height is treated like one whose hash list cannot be read, because the cast
        // would make it a huge height.
        const int ret = h < 0 ? -1 : BlocksAtHeight(reader, static_cast<uint64_t>(h), blocks);
        if (ret == -1) {
            ERRORLOG("(get_tx_hash_by_height) GETBlockHashsByBlockHeight  Failed!!");
            return;
        }
        if (ret != 0) {
            ERRORLOG("(GetBlockByBlockHash) GetBlockByBlockHash Failed!!");
            return;
        }
        for (const CBlock& block : blocks) {
            const time_t seconds = static_cast<time_t>(block.time() / 1000000);
            struct tm t {};
            // Block times are microseconds, cut to seconds above and shown in UTC. gmtime_r fills
            // the local struct and not a shared buffer. Years count from 1900 and months from 0,
            // hence the additions; the parts are not padded, so a time may read 7:4:9.
            gmtime_r(&seconds, &t);
            std::cout << t.tm_year + 1900 << "-" << t.tm_mon + 1 << "-" << t.tm_mday << " " << t.tm_hour << ":"
                      << t.tm_min << ":" << t.tm_sec << "(1)" << std::endl;
            for (const CTransaction& tx : block.txs()) {
                if (tx.txtype() != static_cast<uint32_t>(global::ca::kTxTypeBonus)) continue;
                const nlohmann::json data = json_bounds::ParseOrDiscard(tx.data());
                if (data.is_discarded()) {
                    ERRORLOG("{}JSON failed to parse data field!{}", kRed, kReset);
                } else {
                    const auto info = data.find("TxInfo");
                    // On data that is no JSON object, find returns end(), so arrays and plain
                    // numbers drop out here without an exception. The amount is taken only when it
                    // is stored as an unsigned number.
                    if (info != data.end() && info->is_object()) {
                        const auto amount = info->find("BonusAmount");
                        if (amount != info->end() && amount->is_number_unsigned()) bonus = amount->get<uint64_t>();
                    }
                }
                // The payouts of this claim alone.
                uint64_t paid = 0;
                std::map<std::string, uint64_t> rewards;
                for (const auto& owner : tx.utxo().owner()) {
                    if (owner == addr) continue;
                    for (const auto& out : tx.utxo().vout()) {
                        // Outputs back to the owner in hand and to the gas burn address are no
                        // payouts to others, so they stay out of both the list and the sum.
                        if (out.addr() == owner || out.addr() == global::ca::kVirtualBurnGasAddr) continue;
                        rewards[out.addr()] = static_cast<uint64_t>(out.value());
                        paid += static_cast<uint64_t>(out.value());
                    }
                }
                for (const auto& [to, value] : rewards) {
                    std::cout << "reward addr:" << to << "reward amount" << value << std::endl;
                }
                if (bonus != 0) {
                    // What is left for the node is the bonus minus the payouts: 100 with 95 paid
                    // out gives 5. The comparison comes first because the unsigned subtraction
                    // would wrap to a huge number if more than the bonus had been paid.
                    std::cout << "self node reward addr:" << addr
                              << "self node reward amount:" << (paid > bonus ? 0 : bonus - paid)
                              << "total reward amount" << bonus << std::flush;
                }
            }
        }
    }
}

// Assembles a draft transaction from the sender's unspent outputs just to have its gas worked out;
// the draft is neither signed nor sent here. Returns false, after a message, when there are no
// outputs to spend or the gas cannot be worked out.
bool PrecomputeGas() {
    std::cout << "please input fromaddr >:" << std::flush;
    const std::string from = ReadConsoleWord();
    std::cout << "please input toaddr >:" << std::flush;
    const std::string to = ReadConsoleWord();

    uint64_t total = 0;
    TxHelper::UtxoSelection utxos;
    if (TxHelper::FindUtxo({from}, TxHelper::kMaxVinSize, total, utxos) != 0) {
        std::cout << "FindUtxo failed!" << std::endl;
        return false;
    }
    if (utxos.empty()) {
        std::cout << "utxo is empty!" << std::endl;
        return false;
    }
    CTransaction tx;
    // Groups the outputs by owner, in address order. The map holds pointers into utxos, so that
    // selection must stay alive and unchanged while the inputs are built.
    std::map<std::string, std::vector<const TxHelper::Utxo*>> byOwner;
    for (const auto& utxo : utxos) byOwner[utxo.addr].push_back(&utxo);
    uint32_t sequence = 0;
    for (const auto& [owner, owned] : byOwner) {
        tx.mutable_utxo()->add_owner(owner);
        // Each owner gets one input that carries all of that owner's outputs, numbered from 0.
        // Three outputs of a single sender thus become one input with three previous outputs and
        // sequence 0.
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        for (const TxHelper::Utxo* utxo : owned) {
            CTxPrevOutput* prev = vin->add_prevout();
            prev->set_hash(utxo->hash);
            prev->set_n(utxo->n);
        }
        vin->set_sequence(sequence++);
    }
    if (tx.utxo().owner_size() == 0) {
        std::cout << "Tx owner is empty!" << std::endl;
        return false;
    }
    tx.set_data("");
    tx.set_type(global::ca::kTransactionType);
    // Only the number of entries reaches GenerateGas; the amounts do not. There are normally
    // three: receiver, sender and burn address. The keys of a map are unique, so sending to
    // oneself leaves two.
    const std::map<std::string, uint64_t> outputs{{to, 0}, {from, total}, {global::ca::kVirtualBurnGasAddr, 0}};
    uint64_t gas = 0;
    if (GenerateGas(tx, outputs.size(), gas) != 0) {
        std::cout << "Generate gas fail!" << std::endl;
        return false;
    }
    std::cout << std::string(39, '-') << std::endl;
    std::cout << "gas = " << gas << std::endl;
    return true;
}

// Works as a toggle: a call while the writer is switched on turns it off, and any other call asks
// for an interval and starts it.
void printBenchmarkToFile() {
    if (bBenchmarkAutoWrite.load()) {
        // Only lowers the flag and does not wait for the thread, which looks at it again after its
        // current sleep. With an interval of 3600 seconds the thread may thus linger for up to an
        // hour.
        bBenchmarkAutoWrite = false;
        std::cout << "benchmark automic write has stoped" << std::endl;
        return;
    }
    std::cout << "enter write time interval (unit second) :" << std::flush;
    int64_t seconds = 0;
    if (!DevReadSigned(seconds)) return;
    if (seconds <= 0) {
        std::cout << "time interval less or equal to 0" << std::endl;
        return;
    }
    // Has to be set before the thread starts, or the first test of the loop could see false and
    // end the thread at once.
    bBenchmarkAutoWrite = true;
    // The interval is captured by value because the detached thread outlives this call and its
    // local variables. Each round writes both summaries first and sleeps afterwards, so the first
    // output does not wait for an interval to pass.
    std::thread([seconds] {
        while (bBenchmarkAutoWrite.load()) {
            auto benchmark = MagicSingleton<ZAVbenchmark>::GetInstance();
            benchmark->PrintBenchmarkSummary(true);
            benchmark->PrintBenchmarkSummary_DoHandleTx(true);
            // A year at most: longer waits overflow the clock's arithmetic.
            std::this_thread::sleep_for(std::chrono::seconds(std::min<int64_t>(seconds, 365LL * 86400)));
        }
    }).detach();
}
