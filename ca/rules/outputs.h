// An address's unspent outputs as the store holds them: their balance,
// every one of them, and the choice of the largest to spend. Read from
// committed data only; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Adds to balance the values of the address's unspent outputs (each hash
// counted once; a value text of several amounts joined by "_" is summed).
// 0; -1 empty address; -2 the address has no UTXO list; -3 a value cannot
// be read, the part already added stays.
int GetBalanceByUtxo(const std::string& address, uint64_t& balance);

// The outputs to spend, chosen for the transaction builder and for the
// inputs of a contract transaction. TxHelper offers all of it under its own
// name (TxHelper::FindUtxo, TxHelper::Utxo, ...).
class SpendableOutputs {
public:
    // One spendable output; n is the output number an input spends.
    struct Utxo {
        uint64_t value = 0;
        std::string addr;
        std::string hash;
        uint32_t n = 0;
    };
    // By value only, smaller first; a multiset keeps equal values in
    // insertion order.
    struct UtxoCompare {
        bool operator()(const Utxo& a, const Utxo& b) const { return a.value < b.value; }
    };
    using UtxoSelection = std::multiset<Utxo, UtxoCompare>;

    // Most outputs one transaction spends.
    static constexpr uint32_t kMaxVinSize = 1000;

    // The largest outputs of the senders, at most needUtxoAmount of them,
    // with their total. 0, or -1 (nothing written) when a sender's UTXO list
    // cannot be read. Pass an empty selection.
    static int FindUtxo(const std::vector<std::string>& fromAddr, uint64_t needUtxoAmount, uint64_t& total,
                        UtxoSelection& setOutUtxos);
    // Every readable output of the address, in hash order. 0; -1 empty
    // address or no UTXO list.
    static int GetUtxos(const std::string& address, std::vector<Utxo>& utxos);
};
