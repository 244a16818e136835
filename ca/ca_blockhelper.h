// The receiving block pool. The chain rules report to it, through the two
// hooks below, what a check found missing: the transaction behind an unspent
// output it could not find, and a block whose previous block is not stored.
#pragma once

#include <atomic>
#include <mutex>
#include <stack>
#include <string>

class BlockHelper {
public:
    BlockHelper() = default;

    // Pushes the hash of a transaction whose output was not found onto the
    // stack of missing outputs; a stack that then holds more than 10 hashes
    // is emptied, so a flood of misses never grows it.
    void PushMissUTXO(const std::string& tx_hash);
    // Raises the flag that a block arrived whose previous block is not stored.
    void SetMissingPrehash();

protected:
    std::mutex utxo_mutex;
    std::stack<std::string> missing_utxos;
    std::atomic<bool> missing_prehash{false};
};
