// Client of a remote signing service for multi-signature owners whose keys
// the node does not hold: it asks the service at the configured
// "remote_signer" host (port 3309) to sign a transaction's UTXO digest, or
// the whole transaction, and adds the signature to the transaction. No
// route calls it.
#pragma once

#include <string>

#include "transaction.pb.h"

inline constexpr int kRemoteSignerPort = 3309;

// Asks the signer to sign message for addr. True only when it answered
// "ErrorCode" "0" with a signature that verifies with the returned key over
// message and, for a normal ("1...") address, a key of that address; sign
// and pub then hold the decoded bytes. False without connecting when no
// signer is configured. Time-outs: 3 s to connect, 5 s to read.
bool jsonrpc_get_sigvalue(const std::string& addr, const std::string& message, std::string& sign, std::string& pub);
// The same against a given host and port.
bool jsonrpc_get_sigvalue(const std::string& host, int port, const std::string& addr, const std::string& message,
                          std::string& sign, std::string& pub);

// Appends the signer's signature for addr over the digest of the
// transaction's UTXO set (its multiSign list left out, so every owner signs
// the same digest). 0; -1 addr is no address; -2 no valid signature (the
// transaction is unchanged).
int AddMutilSign_rpc(const std::string& addr, CTransaction& tx);
// Puts the signer's signature for addr of the whole transaction
// (ca_algorithm::CalcOwnerSignText) into addr's place among the owners'
// signatures in reserve0 (a declaration's declared key goes by its
// multi-signature address); the other places keep theirs, or hold zeros
// until they are signed. Made once every other signature but the flow
// signatures is on the transaction; its hash is the caller's to set. 0; -1
// addr signs nothing of the transaction; -2 no valid signature by addr's
// key (the transaction is unchanged).
int AddOwnerSign_rpc(const std::string& addr, CTransaction& tx);
