// The wallet routes: unsigned transactions built by the node for a wallet
// that signs them itself (transfer, stake, unstake, invest, disinvest, bonus
// claim, multi-signature declaration), the two contract requests, and
// "/send_message", which takes the signed transaction back and hands it to
// its packager. Every answer is JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "net/http_message.h"

// A coin amount as units of 1/100000000: the text read as std::stod reads
// it (longest valid prefix), plus half a unit, truncated. Nothing when the
// amount is negative, not finite or past 2^63 - 1 units; text that does not
// begin with a number throws, as std::stod does.
std::optional<int64_t> AmountToUnits(const std::string& text);

// The address lists of a transfer request, bounded before any of them is
// looked up: the chain takes a transaction of at most 100 inputs (one per
// sending address) and 1,000 outputs (one per recipient, the change and
// the gas). Longer lists are refused with "-5" and kTooManyAddresses.
inline constexpr size_t kMaxTransferSenders = 100;
inline constexpr size_t kMaxTransferRecipients = 998;
inline constexpr const char* kTooManyAddresses = "too many addresses";
void get_transaction(const HttpRequest& req, HttpResponse& res);
void get_stake(const HttpRequest& req, HttpResponse& res);
void get_unstake(const HttpRequest& req, HttpResponse& res);
void get_invest(const HttpRequest& req, HttpResponse& res);
void get_disinvest(const HttpRequest& req, HttpResponse& res);
// The bonus answer carries the label "getDisInvest_ack".
void get_bonus(const HttpRequest& req, HttpResponse& res);
// No route leads here.
void get_declare(const HttpRequest& req, HttpResponse& res);
// An unreadable request gets no body; otherwise the tx_ack, empty when the
// request passes its checks (the node builds no contract transactions for
// wallets).
void deploy_contract(const HttpRequest& req, HttpResponse& res);
void call_contract(const HttpRequest& req, HttpResponse& res);
// Refuses what it cannot read, sending nothing: -20001 body, -20002
// "txJson", -20003 "vrfJson", -20004 "height" or "txType"; otherwise the
// result of TxHelper::sendMessage, with the transaction's hash.
void send_message(const HttpRequest& req, HttpResponse& res);
