// Life cycle of the chain service and the console commands of the main menu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ca/txbuild/tx_helper.h"
#include "interface.pb.h"

// Starts the chain service during start-up, once, after the store is open
// and before the network: the query and peer-to-peer handlers, the HTTP API
// when "rpc" is true, the chain timers and threads, the clock check and the
// directory "./contract". Always true.
bool ca_init();
// The chain timers: "blockpool" (100 ms) and "SeekBlock" (3000 ms) of the
// block pool with one missing-block pass at once, then the sync thread, the
// block store and the double-spend guard. Always 0.
int ca_startTimerTask();
// Cancels the "database", "blockpool" and "SeekBlock" timers. Always 0.
int ca_endTimerTask();
// Prints the local and the NTP time ("UTC Time: ", "Ntp Time: "); 0 when
// they differ by at most 1 s, else -1 with "time check fail" (no answer
// from any server counts as NTP time 0). The clock is never set.
int checkNtpTime();
// Stops the chain service in its fixed order (new write batches are refused
// from its start), waits 5 s for the detached threads, and closes the
// store once the open batches have ended. The HTTP server keeps running.
void ca_cleanup();
// Reads the top block height into chain_height: 0, or -1 (unchanged) when
// the database cannot be read.
int get_chain_height(unsigned int& chain_height);
// Lets the network read the chain height through get_chain_height.
void net_register_chain_height_callback();
// Binds the chain's peer-to-peer messages to their handlers, then hands the
// network the chain-height callback. Called once by ca_init.
void RegisterCallback();
// Prints version, default address, its balance and the top height.
void ca_print_basic_info();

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

// ---- Contract requests of the HTTP API ----
// Check a wallet's contract request (a deploy_contract_req or a
// call_contract_req, with the route's tx_ack) and hand it to the API's
// contract builders. "0" when it passes, else the refusal as text (the call
// handler's texts begin with the source position "file:line"). The key in
// pubstr must be the key of addr. Neither writes into the answer; a
// contract type that is no number, or a deployment whose "TxInfo" has no
// integer "VmType", throws.
std::string handle__deploy_contract_rpc(void* req, void* ack);
std::string handle__call_contract_rpc(void* req, void* ack);
