// ca/console/: the node's console. The wallet, contract and account
// commands of the main menu (declared here), the developer console's menus
// and tools (dev_menu.h, dev_tools.h, dev_cache.h), the test-transaction
// generator (tx_generator.h) and the genesis block printer
// (genesis_builder.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ca/txbuild/tx_helper.h"
#include "interface.pb.h"

// ---- Rules shared by the console's transaction commands ----

// An amount answer: one or more digits, optionally a point and one or more
// digits, nothing else.
bool IsConsoleAmount(const std::string& text);
// How an amount answer becomes units: a transfer rounds to the nearest
// unit, a stake or an investment drops what is below one unit.
enum class ConsoleRounding { kNearest, kDown };
// The units of an amount answer; false when it is no amount or its units
// do not fit a signed 64-bit number. Never throws.
bool ConsoleAmountToUnits(const std::string& text, ConsoleRounding rounding, uint64_t& units);
// The top height a console build starts from; false, logged and printed as
// "db get top failed!!", when it cannot be read.
bool ReadConsoleTop(uint64_t& top);
// Hands a built transaction to its packager: the VRF-chosen other node, or
// this node's own admission. A command other than a transfer takes 100 off
// a non-zero result (keepResult false). The result is logged, and printed
// as well when negative; tx holds the transaction as handed over.
int SubmitConsoleTx(CTransaction& tx, TxHelper::vrfAgentType type, const Vrf& vrf, uint64_t top, bool keepResult);
// The hand-over alone, without the result rules and the log line: the
// request to the VRF-chosen other node, or this node's own admission.
int HandOverConsoleTx(CTransaction& tx, TxHelper::vrfAgentType type, const Vrf& vrf, uint64_t top);

// Where the console's transactions leave it; an empty member restores the
// node's own (DoHandleTx, DropshippingTx, HandleMultiSignTxReq).
struct ConsoleHandOver {
    std::function<int(const std::shared_ptr<TxMsgReq>&, CTransaction&)> admit;
    std::function<int(const std::shared_ptr<TxMsgReq>&, const CTransaction&)> forward;
    std::function<int(const std::shared_ptr<MultiSignTxReq>&)> multiSign;
};
void SetConsoleHandOverForTest(ConsoleHandOver handOver);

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
// The deployment dialogue's answer patterns, each tested against the whole
// answer in one pass (no backtracking, no recursion): a language version
// such as 0.8.17-beta.1+commit.3, a standard "ERC-" and digits, a logo URL,
// a compiler version of three numbers and any rest.
bool IsContractLanguageVersion(const std::string& text);
bool IsContractStandard(const std::string& text);
bool IsContractLogoUrl(const std::string& text);
bool IsCompilerVersion(const std::string& text);
void handle_AccountManger();
// Entries of the account manager: make another account the default one and
// announce it to every peer; generate accounts; export one account's key
// material to "account_private_key.txt" (owner-only).
void handle_SetdefaultAccount();
void gen_key();
void handle_export_private_key();
// Removes, from the working directory, the temporary files that exports cut
// short by a kill left behind: they hold key material.
void RemoveExportLeftovers();
