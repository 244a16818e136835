/*
 * Runs the operator's console loop: it prints the choices, reads one word from standard input,
 * turns it into a number and calls the matching handler on the same thread, so the next prompt
 * waits until that handler returns. The loop ends in two different ways. End of input returns to
 * the caller and leaves the node running, while choice 0 ends the whole process through StopNode.
 */
#include "main/menu.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "include/logging.h"
#include "main/main.h"

// Comparing whole words instead of converting a number turns away forms such as "07", "+1" or
// "1x", which all give -1.
int ParseMenuChoice(const std::string& word) {
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') return word[0] - '0';
    if (word == "10") return 10;
    return -1;
}

void menu() {
    ca_print_basic_info();
    while (true) {
        std::cout << "\n\n"
                  << "1.Transaction\n"
                  << "2.Stake\n"
                  << "3.Unstake\n"
                  << "4.Delegate\n"
                  << "5.Withdraw\n"
                  << "6.Get Bonus\n"
                  << "7.PrintAccountInfo\n"
                  << "8.Deploy contract\n"
                  << "9.Call contract\n"
                  << "10.Account Manager\n"
                  << "0.Exit\n"
                  << "Please input your choice: " << std::endl;
        std::string word;
        if (!(std::cin >> word)) {
            // Standard input is gone (closed terminal, detached start): the
            // node keeps running without its console.
            INFOLOG("standard input closed; the menu stops reading");
            return;
        }
        const int choice = ParseMenuChoice(word);
        if (choice < 0) {
            std::cout << "Invalid input." << std::endl;
            continue;
        }
        switch (choice) {
            // StopNode is declared noreturn, so this case needs no break and cannot fall into the
            // transaction entry.
            case 0:
                std::cout << "Exiting, bye!" << std::endl;
                // The menu's exit leaves the pid file behind.
                StopNode(false);
            case 1: handle_transaction(); break;
            case 2: handle_stake(); break;
            case 3: handle_unstake(); break;
            case 4: handle_invest(); break;
            case 5: handle_disinvest(); break;
            case 6: handle_bonus(); break;
            case 7: ca_print_basic_info(); break;
            case 8: handle_deploy_contract(); break;
            case 9: handle_call_contract(); break;
            case 10: handle_AccountManger(); break;
        }
        sleep(1);
    }
}
