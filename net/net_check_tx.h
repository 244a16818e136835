// The network side of the on-chain check: a peer asks with a CheckTxReq
// whether transactions are in this node's chain database, and answers
// that come back are filed in the asker's wait (first wait registry), one
// per peer that was asked.
#pragma once

#include <memory>

#include "interface.pb.h"
#include "net/global.h"

// Most hashes one check names; a request naming more is not answered.
inline constexpr int kMaxCheckTxHashes = 100;

// Net-map handler of CheckTxReq: answers on the request's connection with
// one CorresHash per requested hash, in request order (flag 1 when the
// transaction is stored, else 0). -1, unanswered, for an incompatible
// version, -2, unanswered, for more than kMaxCheckTxHashes hashes, -3,
// unanswered, when one is not 64 hexadecimal digits; else 0.
int handleCheckTxReq(const std::shared_ptr<CheckTxReq>& msg, const msg_data& from);

// Net-map handler of CheckTxAck: files the answer under its msg_id,
// attributed to the registered peer of its connection; an answer from a
// connection without one, from a peer that was not asked or that answered
// already, or for a closed wait is dropped. -1 for an incompatible
// version; else 0.
int handleCheckTxAck(const std::shared_ptr<CheckTxAck>& msg, const msg_data& from);
