// Developer tools that create transactions from the node's own accounts to
// load a network: typed and file-driven transfers, two endless transfer
// loops, parallel stakes, a ring of investments and a fixed self-delegation.
// Every transaction is built by the signing builders and handed over the way
// the main console hands its own over.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "ca/console/dev_tools.h"
#include "ca/console/tx_generator.h"
#include "ca/txbuild/tx_helper.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/console/console.h"

// Stop request for the loop in TestCreateTx. auto_tx raises it and lowers it again before starting
// a new loop; the loop only reads it.
std::atomic<bool> bStopTx{false};
// Set by TestCreateTx while its loop runs and cleared by the loop itself on the way out. auto_tx
// reads it to choose between offering to stop and starting a new loop.
std::atomic<bool> bIsCreateTx{false};

namespace {

const std::string kFrame(71, '=');

std::mutex seams_mutex;
// Replacements for the stake and investment steps, guarded by seams_mutex. An empty member leaves
// the real path in use.
DevGeneratorSeams seams;

// Returns a copy, so the lock is already free when a caller runs the seam. Worker threads can then
// run seams side by side, and a seam may install new ones without a deadlock.
DevGeneratorSeams CurrentSeams() {
    std::lock_guard<std::mutex> lock(seams_mutex);
    return seams;
}

// One word answer; the end of the input ends the tool.
bool ReadWord(std::string& word) {
    word = ReadConsoleWord();
    if (!word.empty()) return true;
    std::cout << "Input invalid." << std::endl;
    return false;
}

// A decimal coin answer in units, cut toward zero.
bool ReadCoins(uint64_t& units) {
    const std::string word = ReadConsoleWord();
    if (ConsoleAmountToUnits(word, ConsoleRounding::kDown, units)) return true;
    std::cout << "Input invalid." << std::endl;
    return false;
}

// Prints every account, then returns the list without the default one. The result is empty when
// the default account is the only one, so callers must cope with an empty list.
std::vector<std::string> AccountsBesideDefault() {
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    manager->PrintAllAccount();
    std::vector<std::string> accounts;
    manager->GetAccountList(accounts);
    accounts.erase(std::remove(accounts.begin(), accounts.end(), manager->GetDefaultBase58Addr()), accounts.end());
    return accounts;
}

// Builds a transfer for the next height and hands it over; the result of the
// hand-over, or a builder or top failure (logged) as false.
bool SendTransfer(const std::vector<std::string>& from, const std::map<std::string, int64_t>& to, int& ret,
                  std::string& hash) {
    uint64_t top = 0;
    // The height is read once and serves both the builder, as top + 1, and the hand-over, so the
    // two agree even if the chain grows in between.
    if (!ReadConsoleTop(top)) return false;
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    if (TxHelper::CreateTxTransaction(from, to, top + 1, tx, type, vrf) != 0) {
        ERRORLOG("CreateTxTransaction error!!");
        return false;
    }
    // From here the function returns true whatever the hand-over answers; ret carries that answer.
    // On the false paths above, ret and hash keep the caller's values.
    ret = HandOverConsoleTx(tx, type, vrf, top);
    hash = tx.hash();
    return true;
}

// Puts all receivers into a single transaction and logs the outcome. The map holds each address
// once, with its amount in units.
void TransferToAll(const std::vector<std::string>& from, const std::map<std::string, int64_t>& to) {
    int ret = 0;
    std::string hash;
    if (SendTransfer(from, to, ret, hash)) DEBUGLOG("Transaction result, ret:{}  txHash: {}", ret, hash);
}

// An investment or a delegation of units from `from` into `to`, handed over;
// the hand-over's result through ret.
bool SendInvestment(const std::string& from, const std::string& to, uint64_t units, int& ret, std::string& hash) {
    // A seam replaces both building and hand-over and leaves ret and hash untouched. Callers
    // therefore start them at 0 and empty, which is what they see after a seam returns true.
    if (const auto seam = CurrentSeams().invest) return seam(from, to, units);
    uint64_t top = 0;
    if (!ReadConsoleTop(top)) return false;
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    const int built =
        TxHelper::CreateInvestTransaction(from, to, units, top + 1, TxHelper::kInvestType_Normal, tx, type, vrf);
    if (built != 0) {
        ERRORLOG("Failed to create investment transaction! The error code is:{}", built);
        return false;
    }
    ret = HandOverConsoleTx(tx, type, vrf, top);
    hash = tx.hash();
    return true;
}

}  // namespace

// Threads that already fetched their copy through CurrentSeams finish with the old seams; calls
// made later get the new ones.
void SetDevGeneratorSeamsForTest(DevGeneratorSeams replacement) {
    std::lock_guard<std::mutex> lock(seams_mutex);
    seams = std::move(replacement);
}

// Gathers senders and receivers by prompt and sends one transaction from all of them to all of
// them. Nothing is built until every answer has been read, so a bad answer at any point leaves
// without a transfer.
void multi_tx() {
    uint64_t senders = 0;
    std::cout << "Number of initiator accounts:" << std::flush;
    if (!DevReadUnsigned(senders)) return;
    std::vector<std::string> from;
    // Counting from 1 makes the prompts match the typed count: 3 asks for accounts 1, 2 and 3,
    // while 0 asks for none.
    for (uint64_t i = 1; i <= senders; ++i) {
        std::cout << "Initiating account" << i << ": " << std::flush;
        std::string addr;
        if (!ReadWord(addr)) return;
        from.push_back(addr);
    }
    uint64_t receivers = 0;
    std::cout << "Number of receiver accounts:" << std::flush;
    if (!DevReadUnsigned(receivers)) return;
    std::map<std::string, int64_t> to;
    for (uint64_t j = 1; j <= receivers; ++j) {
        std::cout << "Receiving account" << j << ": " << std::flush;
        std::string addr;
        if (!ReadWord(addr)) return;
        std::cout << "amount : " << std::flush;
        uint64_t units = 0;
        if (!ReadCoins(units)) return;
        to.emplace(addr, static_cast<int64_t>(units));  // a repeated receiver keeps its first amount
    }
    TransferToAll(from, to);
}

void multiTx() {
    // The name is relative to the working directory. Opening the file before the first prompt
    // spares the user the questions when it is missing.
    std::ifstream file("toaddr.txt");
    if (!file) {
        std::cout << "open file error" << std::endl;
        return;
    }
    std::cout << "input fromaddr >:" << std::flush;
    std::string from;
    if (!ReadWord(from)) return;
    std::cout << "input amount>:" << std::flush;
    uint64_t units = 0;
    if (!ReadCoins(units)) return;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
        // getline removes only the newline, so a file with CRLF line ends would leave a carriage
        // return inside each address. Blank lines are kept, which keeps the typed indexes equal to
        // the file's line numbers counted from 0.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    file.close();
    uint64_t first = 0;
    uint64_t last = 0;
    std::cout << "please input start index>:" << std::flush;
    if (!DevReadUnsigned(first)) return;
    std::cout << "please input end index>:" << std::flush;
    if (!DevReadUnsigned(last)) return;
    // Cuts the end index to the last line: with 5 lines, an answer of 10 becomes 4. The size test
    // comes first because size() - 1 would wrap around on an empty file.
    if (!lines.empty() && last >= lines.size()) last = lines.size() - 1;
    std::map<std::string, int64_t> to;
    // Both indexes are inclusive and start at 0, so 2 and 4 take three lines. Each receiver gets
    // the full amount, and an address listed twice is paid once. A start above the end selects
    // nobody.
    for (uint64_t i = first; i <= last && i < lines.size(); ++i) to.emplace(lines[i], static_cast<int64_t>(units));
    TransferToAll({from}, to);
}

void TestCreateTx(const std::vector<std::string>& accounts, const int& intervalMicroseconds) {
    // One account would be its own receiver, and the index step below would then move to 1, past
    // the end of the list.
    if (accounts.size() < 2) {
        std::cout << "Insufficient number of accounts" << std::endl;
        return;
    }
    bIsCreateTx = true;
    const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(intervalMicroseconds)); };
    size_t i = 0;
    while (true) {
        if (bStopTx.load()) {
            std::cout << "Close the deal!" << std::endl;
            bIsCreateTx = false;
            return;
        }
        // With accounts A, B and C the index runs 0, 1, 2, 1, 2, giving A to B, B to C, C to A,
        // then B to C again. After the first round A only receives. The index moves on before any
        // check below, so a skipped transfer is not tried again with the same pair.
        const std::string from = accounts[i];
        const std::string to = accounts[(i + 1) % accounts.size()];
        // After the last account has paid the first, the round starts again
        // from the second account.
        i = i + 1 == accounts.size() ? 1 : i + 1;

        const int64_t whole = rand() % 10;
        const int64_t hundredths = rand() % 100;
        // A coin is 100000000 units and a hundredth is 1000000. With whole 3 and hundredths 7 this
        // gives 307000000 units, and amounts range from 0 to 9.99 coins.
        const int64_t units = whole * 100000000 + hundredths * 1000000;
        // Both draws can be 0, which would make an empty payment. The next pair is tried at once,
        // without the pause.
        if (units == 0) {
            std::cout << "aomunt = 0" << std::endl;
            continue;
        }
        if (!MagicSingleton<AccountManager>::GetInstance()->IsExist(from)) {
            DEBUGLOG("Illegal account.");
            pause();
            continue;
        }
        int ret = 0;
        std::string hash;
        if (!SendTransfer({from}, {{to, units}}, ret, hash)) {
            // The pause also applies to failures; without it, a builder that keeps failing would
            // make this loop spin at full speed.
            pause();
            continue;
        }
        std::ostringstream amount;
        // The zero fill keeps the hundredths two digits wide: 3 and 7 print as 3.07, where plain
        // output would show 3.7.
        amount << whole << "." << std::setw(2) << std::setfill('0') << hundredths;
        std::cout << kFrame << "\n=====Transaction initiator:" << from << "\n=====Transaction recipient:" << to
                  << "\n=====Transaction amount:" << amount.str() << "\n" << kFrame << std::endl;
        pause();
    }
}

// Works as a switch: while a loop is running it only offers to stop it, otherwise it asks for an
// interval and starts one.
void auto_tx() {
    if (bIsCreateTx.load()) {
        std::cout << "1. Close the transaction" << std::endl;
        std::cout << "0. Continue trading" << std::endl;
        std::cout << ">>>" << std::endl;
        uint64_t choice = 0;
        if (!DevReadUnsigned(choice)) return;
        if (choice == 1) {
            // This only asks for the stop. The loop sees the flag at the start of its next pass,
            // after any pause in progress, and then clears bIsCreateTx itself.
            bStopTx = true;
        } else if (choice != 0) {
            std::cout << "Error!" << std::endl;
        }
        return;
    }
    // A stop request left from an earlier run would end the new loop on its first check.
    bStopTx = false;
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    manager->PrintAllAccount();
    std::vector<std::string> accounts;
    manager->GetAccountList(accounts);
    std::cout << "Interval time (seconds):" << std::flush;
    const std::string word = ReadConsoleWord();
    // The loop's pause is an int of microseconds.
    if (!IsConsoleAmount(word) || std::strtod(word.c_str(), nullptr) * 1000000 > INT_MAX) {
        std::cout << "Input invalid." << std::endl;
        return;
    }
    // Fractions of a second are accepted: 0.5 becomes 500000.
    const int interval = static_cast<int>(std::strtod(word.c_str(), nullptr) * 1000000);
    // std::thread copies its arguments, so the references TestCreateTx takes point to the thread's
    // own copies and outlive this function.
    std::thread(TestCreateTx, accounts, interval).detach();
}

void Create_multi_thread_automatic_transaction() {
    std::cout << "1. tx " << std::endl << "2. close" << std::endl << "chose:" << std::flush;
    uint64_t choice = 0;
    if (!DevReadUnsigned(choice)) return;
    if (choice == 2) {
        ThreadTest::set_StopTx_flag(true);
        return;
    }
    if (choice != 1) {
        std::cout << " invalui" << std::endl;
        return;
    }
    // A false flag means a run is in progress, so a second one is refused. The flag is lowered
    // below, before the thread starts.
    if (!bStopTx_2.load()) {
        std::cout << "has run" << std::endl;
        return;
    }
    uint64_t seconds = 0;
    uint64_t count = 0;
    std::cout << "Interval time (seconds):" << std::flush;
    if (!DevReadUnsigned(seconds)) return;
    std::cout << "Interval frequency :" << std::flush;
    if (!DevReadUnsigned(count)) return;
    // Both values are narrowed when the thread starts, to int and uint32_t. Larger answers would
    // silently turn into other numbers.
    if (seconds > INT_MAX || count > UINT32_MAX) {
        std::cout << "Input invalid." << std::endl;
        return;
    }
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    manager->PrintAllAccount();
    std::vector<std::string> accounts;
    manager->GetAccountList(accounts);
    bStopTx_2 = false;
    std::thread(ThreadTest::test_createTx, static_cast<uint32_t>(count), accounts, static_cast<int>(seconds)).detach();
}

// Stakes the fixed kDevStakeAmount from one account. It runs on a thread of its own for each
// account, so every call reads the chain height for itself.
void TestCreateStake_2(const std::string& from) {
    if (const auto seam = CurrentSeams().stake) {
        seam(from);
        return;
    }
    uint64_t top = 0;
    if (!ReadConsoleTop(top)) return;
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    if (TxHelper::CreateStakeTransaction(from, kDevStakeAmount, top + 1, TxHelper::kPledgeType_Node, tx, type, vrf) !=
        0) {
        return;
    }
    std::cout << " from: " << from << " amout: " << kDevStakeAmount << std::endl;
    int ret = HandOverConsoleTx(tx, type, vrf, top);
    // Shifts a failed hand-over by 100 and leaves 0 alone: -3 is logged as -103.
    if (ret != 0) ret -= 100;
    DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, tx.hash());
}

void Create_multi_thread_automatic_stake_transaction() {
    // The threads are not waited for, so the tool returns while stakes are still being built. Each
    // thread owns a copy of its address, so the list may go away first.
    for (const auto& addr : AccountsBesideDefault()) std::thread(TestCreateStake_2, addr).detach();
}

// Takes the amount as text so that it can be printed just as the user typed it, and converts it
// again for the builder.
void TestCreateInvestment(const std::string& from, const std::string& to, const std::string& amount) {
    uint64_t units = 0;
    if (!ConsoleAmountToUnits(amount, ConsoleRounding::kDown, units)) return;  // checked before the threads start
    int ret = 0;
    std::string hash;
    if (!SendInvestment(from, to, units, ret, hash)) return;
    std::cout << "=====Transaction initiator:" << from << "\n=====Transaction recipient:" << to
              << "\n=====Transaction amount:" << amount << "\n" << kFrame << "\n\n\n" << std::endl;
}

// Lets each account except the default one invest the same amount in the next, the last one in the
// first. Accounts A, B and C give A to B, B to C and C to A, one thread each and about a second
// apart.
void Auto_investment() {
    std::cout << "input aummot: " << std::flush;
    const std::string amount = ReadConsoleWord();
    uint64_t units = 0;
    if (!ConsoleAmountToUnits(amount, ConsoleRounding::kDown, units)) {
        std::cout << "Input delegate fee error!" << std::endl;
        return;
    }
    const std::vector<std::string> accounts = AccountsBesideDefault();
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    size_t i = 0;
    while (true) {
        // The empty string stands for an empty account list and ends the tool before accounts[i]
        // is touched.
        const std::string from = i < accounts.size() ? accounts[i] : std::string();
        if (from.empty()) {
            DEBUGLOG("Illegal account. from base58addr is null !");
            return;
        }
        if (!manager->IsExist(from)) {
            DEBUGLOG("Illegal account.");
            return;
        }
        // The sender was copied above, so after this step i names the receiver. With a single
        // account i stays 0 and the account invests in itself.
        i = i + 1 == accounts.size() ? 0 : i + 1;
        std::thread(TestCreateInvestment, from, accounts[i], amount).detach();
        // Index 0 as receiver means the ring has closed, so every account has had its turn.
        if (i == 0) return;
        sleep(1);
    }
}

// Asks nothing: the prompts are printed together with their fixed answers. The default account is
// investor and receiver at once, with an amount of 10000 coins.
void tests_handle_invest() {
    std::cout << "\n\nAddrList:" << std::endl;
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    manager->PrintAllAccount();
    const std::string addr = manager->GetDefaultBase58Addr();
    // Runs twice on the same address, once for each role, and differs only in the prompt it
    // prints.
    const auto check = [&](const char* prompt) {
        std::cout << prompt << std::endl << addr << std::endl;
        if (CheckBase58Addr(addr, kBase58Ver_All)) return true;
        ERRORLOG("Input addr error!");
        std::cout << "Input addr error!" << std::endl;
        return false;
    };
    if (!check("Please enter your addr:")) return;
    if (!check("Please enter the addr you want to delegate to:")) return;
    const std::string amount = "10000";
    std::cout << "Please enter the amount to delegate:" << std::endl << amount << std::endl;
    uint64_t units = 0;
    if (!ConsoleAmountToUnits(amount, ConsoleRounding::kDown, units)) {
        ERRORLOG("Input invest fee error!");
        std::cout << "Input delegate fee error!" << std::endl;
        return;
    }
    int ret = 0;
    std::string hash;
    if (!SendInvestment(addr, addr, units, ret, hash)) return;
    // The same shift as in TestCreateStake_2: a failed hand-over is logged 100 lower, success
    // stays 0.
    if (ret != 0) ret -= 100;
    DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, hash);
}
