// One transaction waiting in the packager's pending pool: the transaction,
// the flow message it arrived in and its arrival time.
#pragma once

#include <cstdint>
#include <utility>

#include "ca_protomsg.pb.h"
#include "transaction.pb.h"

class TransactionEntity {
public:
    // timestamp: arrival time in seconds since 1970.
    TransactionEntity(CTransaction transaction, TxMsgReq txmsg, int64_t timestamp)
        : transaction_(std::move(transaction)), txmsg_(std::move(txmsg)), timestamp_(timestamp)
    {
    }

    // By reference: the conflict test reads every pooled transaction on
    // each admission.
    const CTransaction& get_transaction() const { return transaction_; }
    // The flow message; the height of its txMsgInfo is the top the issuer
    // built the transaction on.
    const TxMsgReq& get_txmsg() const { return txmsg_; }
    int64_t get_timestamp() const { return timestamp_; }

private:
    CTransaction transaction_;
    TxMsgReq txmsg_;
    int64_t timestamp_;
};
