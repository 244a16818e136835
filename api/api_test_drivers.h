// The test-driver routes an operator uses against a running node: start,
// stop and query the automatic test-transaction generator ("/startautotx",
// "/endautotx", "/autotxstatus"), measure the bandwidth to one peer with a
// 10 MiB test message ("/bandwidth") and broadcast an echo and see who
// answered ("/echo"). Every answer is plain text.
#pragma once

#include "net/http_message.h"

// "/startautotx": starts the generator with "Interval" (seconds between
// batches) and "Interval_frequency" (transfers per batch); a start after a
// successful start stops it instead.
void api_start_autotx(const HttpRequest& req, HttpResponse& res);
// "/endautotx": stops the generator.
void api_end_autotx(const HttpRequest& req, HttpResponse& res);
// "/autotxstatus": whether the generator's stop flag is clear.
void api_status_autotx(const HttpRequest& req, HttpResponse& res);

// Answers the generator's state: true (and "auto tx is going :") while its
// stop flag is clear, false ("auto tx is end!:") otherwise.
bool api_status_autotx_test(HttpResponse& res);
// Stops the generator and answers "end auto tx:".
void api_end_autotx_test(HttpResponse& res);

// "/bandwidth": sends a bandwidth test to the peer "base58", or answers the
// result of the last one.
void api_get_real_bandwidth(const HttpRequest& req, HttpResponse& res);
// "/echo": "order" send, print, clear (with "time") or all_clear.
void api_test_echo(const HttpRequest& req, HttpResponse& res);
