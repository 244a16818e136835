// Life cycle of the chain service and the console commands of the main menu.
#pragma once

// Starts the chain service during start-up; true when it runs.
bool ca_init();
// Stops the chain service in its fixed order and closes the database.
int ca_cleanup();
// Reads the top block height into chain_height: 0, or -1 (unchanged) when
// the database cannot be read.
int get_chain_height(unsigned int& chain_height);
// Lets the network read the chain height through get_chain_height.
void net_register_chain_height_callback();
// Prints version, default address, its balance and the top height.
void ca_print_basic_info();

// Interactive console dialogues of the main menu; each returns when done.
void handle_transaction();
void handle_stake();
void handle_unstake();
void handle_invest();
void handle_disinvest();
void handle_bonus();
void handle_deploy_contract();
void handle_call_contract();
void handle_AccountManger();
// Entries of the account manager: make another account the default one and
// announce it to every peer; generate accounts; export one account's key
// material to "account_private_key.txt" (owner-only).
void handle_SetdefaultAccount();
void gen_key();
void handle_export_private_key();
