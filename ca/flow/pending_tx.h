// One transaction waiting in the packager's pending pool: the transaction,
// the flow message it arrived in, its arrival time and its conflict keys.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ca/rules/chain_rules.h"
#include "ca_protomsg.pb.h"
#include "transaction.pb.h"

class TransactionEntity {
public:
    // timestamp: arrival time in seconds since 1970. The conflict keys are
    // ca_algorithm::ConflictKeys of the transaction, computed here when not
    // given.
    TransactionEntity(CTransaction transaction, TxMsgReq txmsg, int64_t timestamp)
        : TransactionEntity(transaction, std::move(txmsg), timestamp, ca_algorithm::ConflictKeys(transaction))
    {
    }
    TransactionEntity(CTransaction transaction, TxMsgReq txmsg, int64_t timestamp, std::vector<std::string> keys)
        : transaction_(std::move(transaction)), txmsg_(std::move(txmsg)), timestamp_(timestamp),
          keys_(std::move(keys))
    {
    }

    // By reference: the conflict test reads every pooled transaction on
    // each admission.
    const CTransaction& get_transaction() const { return transaction_; }
    // What the transaction must share with no other one of a block.
    const std::vector<std::string>& conflict_keys() const { return keys_; }
    // The flow message; the height of its txMsgInfo is the top the issuer
    // built the transaction on.
    const TxMsgReq& get_txmsg() const { return txmsg_; }
    int64_t get_timestamp() const { return timestamp_; }
    // In a proposal of this node whose block is not saved yet: no further
    // proposal takes it, and it keeps its conflict keys in the pool.
    bool proposed() const { return proposed_; }
    void set_proposed(bool proposed) { proposed_ = proposed; }

private:
    CTransaction transaction_;
    TxMsgReq txmsg_;
    int64_t timestamp_;
    std::vector<std::string> keys_;
    bool proposed_ = false;
};
