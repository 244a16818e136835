// The chain database as the rest of the node sees it: DBReader reads
// committed records, DBReadWriter is one batch (one pessimistic engine
// transaction) that reads its own writes and commits them at once. Only
// these classes compose keys; the key layout is the node's persisted format.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/rocksdb_read.h"
#include "db/rocksdb_read_writer.h"

// The enum is unscoped, so a status converts to int and DB_SUCCESS is 0: a bare if (status) is
// true for a failure and for a missing record alike. Compare with the names, and tell DB_NOT_FOUND
// apart from DB_ERROR wherever an absent record is normal.
enum DBStatus {
    DB_SUCCESS = 0,
    DB_ERROR = 1,
    DB_BAD_ARGUMENT = 2,
    DB_NOT_FOUND = 3,
};

// MultiReadData and ReadData are the only reads that a batch overrides; the typed getters are not
// virtual and are inherited as they stand. A getter must therefore fetch through those two: one
// that went straight to db_reader_ would bypass the batch and miss what it has written so far.
class DBReader {
public:
    DBReader();
    virtual ~DBReader() = default;
    // Deleting the copy also rules out moving, and it holds for DBReadWriter too, so two objects
    // can never stand for the same batch. Pass readers and batches by reference.
    DBReader(const DBReader&) = delete;
    DBReader& operator=(const DBReader&) = delete;

    virtual DBStatus MultiReadData(const std::vector<std::string>& keys,
                                   std::vector<std::string>& values);
    // DB_NOT_FOUND clears the value.
    virtual DBStatus ReadData(const std::string& key, std::string& value);

    // Blocks
    DBStatus GetBlockHeightByBlockHash(const std::string& block_hash, unsigned int& block_height);
    // One height can hold several blocks, so the result is a list; the form below, with a single
    // string, has room for one hash only.
    DBStatus GetBlockHashsByBlockHeight(uint64_t block_height, std::vector<std::string>& block_hashes);
    DBStatus GetBlockHashByBlockHeight(uint64_t block_height, std::string& hash);
    // Every block hash of the heights from start to end, both included, in
    // height order; DB_NOT_FOUND when some height holds none (the others
    // are still returned).
    DBStatus GetBlockHashesByBlockHeight(uint64_t start_height, uint64_t end_height,
                                         std::vector<std::string>& block_hashes);
    DBStatus GetBlockByBlockHash(const std::string& block_hash, std::string& block);
    DBStatus GetBlocksByBlockHash(const std::vector<std::string>& block_hashes,
                                  std::vector<std::string>& blocks);
    DBStatus GetSumHashByHeight(uint64_t height, std::string& sum_hash);
    // Only ReadData states what becomes of the output when a record is absent. Use a number from
    // this getter or the other numeric ones only after DB_SUCCESS.
    DBStatus GetBlockTop(uint64_t& block_height);

    // Transactions, unspent outputs and balances
    DBStatus GetUtxoHashsByAddress(const std::string& address, std::vector<std::string>& utxo_hashs);
    // The record belongs to the pair of output hash and address, so both are needed to find it.
    // The value comes back as a string, while GetBalanceByAddress gives a signed 64-bit number.
    DBStatus GetUtxoValueByUtxoHashs(const std::string& utxo_hash, const std::string& address,
                                     std::string& balance);
    DBStatus GetTransactionByHash(const std::string& tx_hash, std::string& tx_raw);
    DBStatus GetBlockHashByTransactionHash(const std::string& tx_hash, std::string& block_hash);
    DBStatus GetBalanceByAddress(const std::string& address, int64_t& balance);

    // Staking and multi-signature addresses
    DBStatus GetStakeAddress(std::vector<std::string>& addresses);
    // GetStakeAddress supplies the addresses to ask about here. An address missing from that list
    // is not reached that way, even if outputs are stored for it.
    DBStatus GetStakeAddressUtxo(const std::string& address, std::vector<std::string>& utxos);
    DBStatus GetMutliSignAddress(std::vector<std::string>& addresses);
    DBStatus GetMutliSignAddressUtxo(const std::string& address, std::vector<std::string>& utxos);

    // Investments
    DBStatus GetBonusaddr(std::vector<std::string>& addresses);
    DBStatus GetInvestAddrsByBonusAddr(const std::string& bonus_addr,
                                       std::vector<std::string>& invest_addrs);
    DBStatus GetBonusAddrByInvestAddr(const std::string& invest_addr,
                                      std::vector<std::string>& bonus_addrs);
    // The last step of a walk: GetBonusaddr gives the bonus addresses, GetInvestAddrsByBonusAddr
    // the investors of one of them, and this the outputs of one such pair.
    DBStatus GetBonusAddrInvestUtxosByBonusAddr(const std::string& bonus_addr,
                                                const std::string& invest_addr,
                                                std::vector<std::string>& utxos);

    // Per-period records
    DBStatus GetBonusUtxoByPeriod(const uint64_t& period, std::vector<std::string>& utxos);
    DBStatus GetInvestUtxoByPeriod(const uint64_t& period, std::vector<std::string>& utxos);
    DBStatus GetSignAddrByPeriod(const uint64_t& period, std::vector<std::string>& addrs);
    // There is one number for each pair of period and address; GetSignAddrByPeriod gives the
    // addresses to ask for within a period.
    DBStatus GetSignNumberByPeriod(const uint64_t& period, const std::string& addr,
                                   uint64_t& sign_number);
    DBStatus GetBlockNumberByPeriod(const uint64_t& period, uint64_t& block_amount);
    DBStatus GetburnAmountByPeriod(const uint64_t& period, uint64_t& burn_amount);

    // Chain totals
    DBStatus GetDM(uint64_t& total_amount);
    DBStatus GetTotalInvestAmount(uint64_t& total_amount);
    DBStatus GetM2(uint64_t& total_amount);

    // Contracts
    DBStatus GetAllDeployerAddr(std::vector<std::string>& deployer_addrs);
    DBStatus GetDeployUtxoByDeployerAddr(const std::string& deployer_addr,
                                         std::vector<std::string>& deploy_utxos);
    DBStatus GetContractDeployUtxoByContractAddr(const std::string& contract_addr,
                                                 std::string& deploy_utxo);
    DBStatus GetLatestUtxoByContractAddr(const std::string& contract_addr, std::string& utxo);
    DBStatus GetMptValueByMptKey(const std::string& mpt_key, std::string& mpt_value);

    // The blocks a settlement of conflicting blocks moves, while it runs.
    DBStatus GetSettlementJournal(std::string& journal);

private:
    // Private, so DBReadWriter cannot call it and reads its lists through the inherited getters.
    DBStatus ReadList(const std::string& key, std::vector<std::string>& items);
    // T is deduced from the output variable: an int64_t gives a signed read, a uint64_t an
    // unsigned one. The body is not in this header, so each T has to be instantiated where the
    // template is defined.
    template <typename T>
    DBStatus ReadNumber(const std::string& key, T& number);

    // A batch carries this member too, as part of its base, but cannot reach it; its own reads use
    // db_read_writer_.
    RocksDBReader db_reader_;
};

// Being a DBReader, a batch can be handed to code that only reads, which then works on the
// uncommitted state. Keep batches short: keys a pessimistic transaction has written stay locked
// until it ends, and RocksDB::CloseWhenDrained waits for the open transactions that BeginBatch
// counted, leaving the store open if its limit runs out first.
class DBReadWriter : public DBReader {
public:
    // A constructor has no status to return, yet RocksDB::BeginBatch gives no transaction when the
    // store is not open or is shutting down. Check the status of the calls that follow.
    explicit DBReadWriter(const std::string& txn_name = std::string());
    // This body runs before the members and the base are destroyed, so db_read_writer_ and the
    // marked addresses are still usable in it. Marks still held must be released by then, since
    // the list of them goes with the object.
    ~DBReadWriter() override;

    DBStatus MultiReadData(const std::vector<std::string>& keys,
                           std::vector<std::string>& values) override;
    // After WriteData("k", "5") this gives "5" for "k" at once, while a separate DBReader still
    // gets the committed value until TransactionCommit succeeds.
    DBStatus ReadData(const std::string& key, std::string& value) override;

    // Rolls back what is open and begins a new transaction on this object.
    DBStatus ReTransactionInit();
    // DB_SUCCESS from a setter only means that the batch took the change; this status decides
    // whether the store has it. For more writes on the same object, call ReTransactionInit first.
    DBStatus TransactionCommit();
    DBStatus TransactionRollBack();

    // Takes a complete key as stored. Code outside these classes should use the typed setters, so
    // that the key layout stays in one place.
    DBStatus WriteData(const std::string& key, const std::string& value);
    DBStatus DeleteData(const std::string& key);
    DBStatus MergeValue(const std::string& key, const std::string& value, bool first_or_last = false);
    // Needs the item as well as the key, because one key can hold several; DeleteData takes the
    // key alone and drops them all.
    DBStatus RemoveMergeValue(const std::string& key, const std::string& value);

    // Blocks
    DBStatus SetBlockHeightByBlockHash(const std::string& block_hash, const unsigned int block_height);
    DBStatus DeleteBlockHeightByBlockHash(const std::string& block_hash);
    // Heights are unsigned int in the setters but uint64_t in most getters, so a caller holding a
    // 64-bit height must keep it within the range of unsigned int.
    DBStatus SetBlockHashByBlockHeight(const unsigned int block_height, const std::string& block_hash,
                                       bool is_mainblock = false);
    // The hash says which block of the height goes. If height 7 holds A and B, removing A leaves B
    // for GetBlockHashsByBlockHeight(7).
    DBStatus RemoveBlockHashByBlockHeight(const unsigned int block_height, const std::string& block_hash);
    DBStatus SetBlockByBlockHash(const std::string& block_hash, const std::string& block);
    DBStatus DeleteBlockByBlockHash(const std::string& block_hash);
    DBStatus SetSumHashByHeight(uint64_t height, const std::string& sum_hash);
    DBStatus RemoveSumHashByHeight(uint64_t height);
    DBStatus SetBlockTop(const unsigned int block_height);

    // Transactions, unspent outputs and balances
    DBStatus SetUtxoHashsByAddress(const std::string& address, const std::string& utxo_hash);
    DBStatus RemoveUtxoHashsByAddress(const std::string& address, const std::string& utxo_hash);
    DBStatus SetUtxoValueByUtxoHashs(const std::string& utxo_hash, const std::string& address,
                                     const std::string& value);
    DBStatus RemoveUtxoValueByUtxoHashs(const std::string& utxo_hash, const std::string& address,
                                        const std::string& value);
    DBStatus SetTransactionByHash(const std::string& tx_hash, const std::string& tx_raw);
    DBStatus DeleteTransactionByHash(const std::string& tx_hash);
    // The transaction and the hash of its block are separate records with their own deletes, so
    // undoing a transaction takes both.
    DBStatus SetBlockHashByTransactionHash(const std::string& tx_hash, const std::string& block_hash);
    DBStatus DeleteBlockHashByTransactionHash(const std::string& tx_hash);
    // Takes the whole new balance, not a change. To spend 30 from 100, read 100 and write 70; a
    // second spend of 20 in the same batch then reads 70 and writes 50.
    DBStatus SetBalanceByAddress(const std::string& address, int64_t balance);
    DBStatus DeleteBalanceByAddress(const std::string& address);

    // Staking and multi-signature addresses
    DBStatus SetStakeAddresses(const std::string& address);
    DBStatus RemoveStakeAddresses(const std::string& address);
    DBStatus SetStakeAddressUtxo(const std::string& stake_addr, const std::string& utxo);
    DBStatus RemoveStakeAddressUtxo(const std::string& stake_addr, const std::string& utxo);
    DBStatus SetMutliSignAddresses(const std::string& address);
    DBStatus RemoveMutliSignAddresses(const std::string& address);
    DBStatus SetMutliSignAddressUtxo(const std::string& address, const std::string& utxo);
    DBStatus RemoveMutliSignAddressUtxo(const std::string& address, const std::string& utxo);

    // Investments
    DBStatus SetBonusAddr(const std::string& bonus_addr);
    DBStatus RemoveBonusAddr(const std::string& bonus_addr);
    DBStatus SetInvestAddrByBonusAddr(const std::string& bonus_addr, const std::string& invest_addr);
    DBStatus RemoveInvestAddrByBonusAddr(const std::string& bonus_addr, const std::string& invest_addr);
    // The reverse direction of SetInvestAddrByBonusAddr. Each direction has its own setter and
    // remover, so change both in one batch or the two lookups will disagree.
    DBStatus SetBonusAddrByInvestAddr(const std::string& invest_addr, const std::string& bonus_addr);
    DBStatus RemoveBonusAddrByInvestAddr(const std::string& invest_addr, const std::string& bonus_addr);
    // Both also mark the bonus address in the investment cache.
    DBStatus SetBonusAddrInvestAddrUtxoByBonusAddr(const std::string& bonus_addr,
                                                   const std::string& invest_addr,
                                                   const std::string& utxo);
    DBStatus RemoveBonusAddrInvestAddrUtxoByBonusAddr(const std::string& bonus_addr,
                                                      const std::string& invest_addr,
                                                      const std::string& utxo);

    // Per-period records
    DBStatus SetBonusUtxoByPeriod(const uint64_t& period, const std::string& utxo);
    DBStatus RemoveBonusUtxoByPeriod(const uint64_t& period, const std::string& utxo);
    DBStatus SetInvestUtxoByPeriod(const uint64_t& period, const std::string& utxo);
    DBStatus RemoveInvestUtxoByPeriod(const uint64_t& period, const std::string& utxo);
    DBStatus SetSignAddrByPeriod(const uint64_t& period, const std::string& addr);
    DBStatus RemoveSignAddrberByPeriod(const uint64_t& period, const std::string& addr);
    DBStatus SetSignNumberByPeriod(const uint64_t& period, const std::string& addr,
                                   const uint64_t& sign_number);
    DBStatus RemoveSignNumberByPeriod(const uint64_t& period, const std::string& addr);
    DBStatus SetBlockNumberByPeriod(const uint64_t& period, const uint64_t& block_amount);
    DBStatus RemoveBlockNumberByPeriod(const uint64_t& period);
    // This amount has no remover, unlike the block number above; taking a block back means writing
    // the earlier amount again.
    DBStatus SetburnAmountByPeriod(const uint64_t& period, const uint64_t& burn_amount);

    // Chain totals
    DBStatus SetDM(uint64_t& total_amount);
    DBStatus SetTotalInvestAmount(uint64_t& total_amount);
    DBStatus SetTotalCirculation(uint64_t& total_circulation);
    DBStatus SetInitVer(const std::string& version);
    // The blocks a settlement of conflicting blocks moves, while it runs.
    DBStatus SetSettlementJournal(const std::string& journal);
    // Deleting the journal in the batch that finishes the settlement makes both take effect
    // together. A journal still present afterwards then means that a settlement did not finish.
    DBStatus DeleteSettlementJournal();

    // Contracts
    DBStatus SetDeployerAddr(const std::string& deployer_addr);
    DBStatus RemoveDeployerAddr(const std::string& deployer_addr);
    DBStatus SetDeployUtxoByDeployerAddr(const std::string& deployer_addr, const std::string& deploy_utxo);
    DBStatus RemoveDeployUtxoByDeployerAddr(const std::string& deployer_addr,
                                            const std::string& deploy_utxo);
    DBStatus SetContractDeployUtxoByContractAddr(const std::string& contract_addr,
                                                 const std::string& deploy_utxo);
    DBStatus RemoveContractDeployUtxoByContractAddr(const std::string& contract_addr);
    DBStatus SetLatestUtxoByContractAddr(const std::string& contract_addr, const std::string& utxo);
    DBStatus RemoveLatestUtxoByContractAddr(const std::string& contract_addr);
    DBStatus SetMptValueByMptKey(const std::string& mpt_key, const std::string& mpt_value);
    // Several stored runs can share a trie node, so go by the count from ChangeMptNodeUses before
    // removing one. With two runs, undoing the first leaves 1 and the node must stay; undoing the
    // second leaves 0 and it can go.
    DBStatus RemoveMptValueByMptKey(const std::string& mpt_key);
    // Counts the stored runs that wrote a trie node: delta is +1 when one is
    // applied, -1 when one is removed; uses gets the count after. A node
    // whose count is not recorded gives DB_NOT_FOUND for -1 and stays.
    DBStatus ChangeMptNodeUses(const std::string& mpt_key, int delta, uint64_t& uses);

private:
    // Marks a bonus address dirty in the investment cache and keeps it
    // marked until this batch has ended (committed or rolled back).
    void MarkBonusAddrChanged(const std::string& bonus_addr);
    // Belongs after the commit or rollback, not before: with the mark gone early, the cache could
    // take up the old committed records as current while the batch is still about to change them.
    void ReleaseBonusAddrMarks();

    RocksDBReadWriter db_read_writer_;
    bool auto_oper_trans_ = false;
    // A set, so an address changed several times in one batch is held once and released once.
    std::set<std::string> marked_bonus_addrs_;
};
