/*
 * Runs nested text menus for the node's console and sends each choice to the tool that does the
 * work. menu_advanced leads to the chain and network menus, and the chain menu leads on to the
 * block and test menus. Each one loops: it prints its entries, reads an answer through ReadChoice
 * and acts on it, until 0 or an answer outside its pattern returns to the menu above. Tools run on
 * the menu's own thread, but some start detached threads that go on working after the menu has
 * moved on or closed.
 */
#include "ca/console/dev_menu.h"

#include <unistd.h>

#include <iostream>
#include <regex>
#include <string>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "ca/console/genesis_builder.h"
#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/console/dev_cache.h"
#include "ca/console/dev_tools.h"
#include "ca/contract/executor.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "net/net_test_tools.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "utils/accounts/account_manager.h"
#include "utils/console/console.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {

// Asks for a choice; -1 (after "Input invalid.") when the answer does not
// match the menu's pattern, which closes the menu. The end of the input
// reads as an empty answer and so closes every open menu in turn.
int ReadChoice(const char* pattern) {
    std::cout << "please input your choice:" << std::flush;
    const std::string word = ReadConsoleWord();
    // regex_match must cover the whole word, so patterns such as "^[0-9]|([1][0-9])$" work
    // although each anchor belongs to one alternative only: "11" matches, "1x" does not.
    if (!std::regex_match(word, std::regex(pattern))) {
        std::cout << "Input invalid." << std::endl;
        return -1;
    }
    // Cannot throw with the patterns used here, which admit nothing but one or two digits. A new
    // pattern must keep to digits that fit an int.
    return std::stoi(word);
}

// For numbers that match the pattern but have no action. Unlike a failed match in ReadChoice, this
// leaves the menu open.
void InvalidEntry() { std::cout << "Invalid input." << std::endl; }

void PrintAccounts() {
    std::cout << "AddrList : " << std::endl;
    MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount();
}

}  // namespace

void menu_advanced() {
    // Printed once on entry, not on each pass of the loop.
    ca_print_basic_info();
    while (true) {
        std::cout << "\n"
                  << "1.Ca\n"
                  << "2.Net\n"
                  << "0.Exit\n";
        const int choice = ReadChoice("[0-2]");
        // Covers both 0, the exit entry, and the -1 that ReadChoice returns for a bad answer. The
        // other menus close by the same test.
        if (choice <= 0) return;
        if (choice == 1) menu_ca();
        if (choice == 2) menu_net();
        sleep(1);
    }
}

void menu_ca() {
    while (true) {
        std::cout << "\n\n"
                  << "1.See which addr have been invested.\n"
                  << "2.Calculate pledge yield.\n"
                  << "3.Obtain block information through transaction hash\n"
                  << "4.tps\n"
                  << "5.Check the address and amount of the investee account\n"
                  << "6.View block info.\n"
                  << "7.Rollback block.\n"
                  << "8. Stake List\n"
                  << "11.Test.\n"
                  << "0.Exit.\n";
        // The accounts are listed again on each pass, so changes made by a tool show up before the
        // next choice.
        PrintAccounts();
        // Admits 0 to 19, more than the menu lists. 9, 10 and 12 to 19 reach the default branch,
        // which reports them and shows the menu again.
        const int choice = ReadChoice("^[0-9]|([1][0-9])$");
        if (choice <= 0) return;
        switch (choice) {
            case 1: std::cout << "ret :" << GetBounsAddrInfo() << std::endl; break;
            case 2: std::cout << "ret :" << ca_algorithm::CalcBonusValue() << std::endl; break;
            case 3: get_blockinfo_by_txhash(); break;
            case 4: tps_count(); break;
            case 5: get_investedNodeBlance(); break;
            case 6: menu_blockinfo(); break;
            case 7: MagicSingleton<BlockHelper>::GetInstance()->rollback_test(); break;
            case 8: GetStakeList(); break;
            case 11: menu_test(); break;
            default: InvalidEntry(); break;
        }
    }
}

void menu_net() {
    while (true) {
        std::cout << "\n"
                  << "1.Send message To user.\n"
                  << "2.Show my K bucket.\n"
                  << "3.Kick out node.\n"
                  << "4.Test echo.\n"
                  << "5.Broadcast sending Messages.\n"
                  << "6.Print req and ack.\n"
                  << "7.Print buffers.\n"
                  << "8.Big data send to user.\n"
                  << "9.Show my ID.\n"
                  << "0.Exit\n";
        // Admits 0 to 10. Only 10 has no case, so it ends in the default branch.
        const int choice = ReadChoice("^[0-9]|([1][0])$");
        if (choice <= 0) return;
        switch (choice) {
            case 1: send_message_to_user(); break;
            case 2: show_my_k_bucket(); break;
            case 3: kick_out_node(); break;
            case 4: test_echo(); break;
            case 5: net_com::test_broadcast_message(); break;
            case 6: print_req_and_ack(); break;
            case 7: MagicSingleton<BufferCrol>::GetInstance()->print_bufferes(); break;
            case 8: net_com::test_send_big_data(); break;
            case 9:
                std::cout << "MyID : " << MagicSingleton<PeerNode>::GetInstance()->get_base58addr() << std::endl;
                break;
            default: InvalidEntry(); break;
        }
    }
}

void menu_blockinfo() {
    while (true) {
        // Read afresh on each pass, so the height shown follows the chain while the menu stays
        // open. It starts at 0, which gives it a defined value before the call.
        uint64_t top = 0;
        DBReader().GetBlockTop(top);
        std::cout << "\n"
                  << "Height: " << top << std::endl;
        std::cout << "1.Get the total number of transactions \n"
                     "2.Get transaction block details\n"
                     "5.Get device password \n"
                     "6.Set device password\n"
                     "7.Get device private key\n"
                     "0.Exit \n";
        const int choice = ReadChoice("^[0-7]$");
        if (choice <= 0) return;
        // The pattern admits 0 to 7, but 2 is the only number with an action here. The others
        // print "Invalid input." and the menu comes back at once, without the pause below.
        if (choice != 2) {
            InvalidEntry();
            continue;
        }
        // Passes the height that was printed above, not a newer one, so the tool starts from what
        // the user saw.
        get_tx_block_info(top);
        sleep(1);
    }
}

void menu_test() {
    while (true) {
        std::cout << "\n"
                  << "2. Output the block in database\n"
                  << "3. PrintAllAccount\n"
                  << "4. Query balance according to utxo\n"
                  << "5. Imitate create tx\n"
                  << "6. Create multi thread automatic transaction\n"
                  << "7. Create multi thread automatic stake transaction\n"
                  << "8. Multi account transaction\n"
                  << "9. Automatic investment\n"
                  << "10. print block cache\n"
                  << "11. Print Signable Verification Nodes\n"
                  << "12. Generate account addresses that EVM can.\n"
                  << "13. Query all stake addresses\n"
                  << "14. Automatic disordered transaction (simplified version)\n"
                  << "15. get TX data.\n"
                  << "16. get checksum EvmAddr.\n"
                  << "17. Benchmark\n"
                  << "18. Benchmark Clear\n"
                  << "19. Benchmark automatic write\n"
                  << "20. PrintBenchmarkSummary_DoHandleTx\n"
                  << "21. Get simple transaction count\n"
                  << "22. multiTx\n"
                  << "23. Get reward amount\n"
                  << "24. Get CacheSize\n"
                  << "25. Clear Cache\n"
                  << "26. Get CacheSize to file\n"
                  << "27. destroy all cache object\n"
                  << "28. Precomputed gas\n"
                  << "29. evm addr to base58\n"
                  << "30. generate evm addr\n"
                  << "31. test Delegate\n"
                  << "0. Exit\n";
        // Admits exactly 0 to 31, and the switch has a case for each number from 1 up, which is
        // why it needs no default. An added entry needs both a wider pattern and a case, or
        // ReadChoice would close the menu on it.
        const int choice = ReadChoice("^[0-9]|([1][0-9])|([2][0-9])|([3][0-1])$");
        if (choice <= 0) return;
        switch (choice) {
            // The printed list starts at 2, yet 1 is accepted and runs the mnemonic check.
            case 1: gen_mnemonic(); break;
            case 2: print_database_block(); break;
            case 3: MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount(); break;
            case 4: get_balance_by_utxo(); break;
            case 5: imitate_create_tx_struct(); break;
            // This tool and the ones behind 7 and 14 return once their threads are started, so
            // their output can appear between later menus. To stop a running loop, choose 6 or 14
            // again and pick the closing entry.
            case 6: Create_multi_thread_automatic_transaction(); break;
            case 7: Create_multi_thread_automatic_stake_transaction(); break;
            case 8: multi_tx(); break;
            // Holds the menu for about a second per account while the ring of investments is
            // started.
            case 9: Auto_investment(); break;
            case 10: break;
            case 11: print_verify_node(); break;
            case 12: test_address_mapping(); break;
            case 13: get_all_pledge_addr(); break;
            case 14: auto_tx(); break;
            case 15: printTxdata(); break;
            case 16: evmAddrConversion(); break;
            case 17: MagicSingleton<ZAVbenchmark>::GetInstance()->PrintBenchmarkSummary(false); break;
            case 18: MagicSingleton<ZAVbenchmark>::GetInstance()->Clear(); break;
            case 19: printBenchmarkToFile(); break;
            case 20: MagicSingleton<ZAVbenchmark>::GetInstance()->PrintBenchmarkSummary_DoHandleTx(true); break;
            case 21: MagicSingleton<ZAVbenchmark>::GetInstance()->PrintTxCount(); break;
            case 22: multiTx(); break;
            case 23: GetRewardAmount(); break;
            // Entries 24 to 27 share one function; the argument 0 to 3 selects the action.
            case 24: PrintCache(0); break;
            case 25: PrintCache(1); break;
            case 26: PrintCache(2); break;
            case 27: PrintCache(3); break;
            case 28:
                // The only tool whose result can close this menu: false returns straight to the
                // chain menu, skipping the pause.
                if (!PrecomputeGas()) return;
                break;
            case 29: evmAddrToBase58(); break;
            case 30: generateEvmAddr(); break;
            case 31: tests_handle_invest(); break;
        }
        sleep(1);
    }
}
