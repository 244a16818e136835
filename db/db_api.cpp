/*
 * Turns named questions and changes about the chain into records of a key-value store. A getter or
 * setter joins a prefix from the table below with its arguments and passes the key to a few shared
 * helpers, which map the engine's answer to a DBStatus. Records hold raw text, decimal numbers or
 * lists joined by an underscore. A writer's changes belong to its transaction: TransactionCommit
 * saves them together, and a writer destroyed before that rolls them back. The writer also holds
 * marks in BounsAddrCache for the bonus addresses it touches, and gives them up when the
 * transaction ends.
 */
#include "db/db_api.h"

#include <charconv>

#include "common/magic_singleton.h"
#include "db/cache.h"
#include "include/logging.h"
#include "utils/text/string_util.h"

namespace {
// The key layout. Every prefix is part of the stored format, spelling
// included; numbers in keys are plain decimal text.
const std::string kBlockHash2BlockHeightKey = "blkhs2blkht_";
const std::string kBlockHeight2BlockHashKey = "blkht2blkhs_";
const std::string kBlockHeight2SumHashKey = "blkht2sumhs_";
const std::string kBlockHash2BlockRawKey = "blkhs2blkraw_";
// The text of this key comes from kStoreTopKey instead of being spelled here. OpenChainStore
// decides by this record whether a store may be new.
const std::string kBlockTopKey(kStoreTopKey);
const std::string kAddress2UtxoKey = "addr2utxo_";
const std::string kTransactionHash2TransactionRawKey = "txhs2txraw_";
const std::string kTransactionHash2BlockHashKey = "txhs2blkhs_";
const std::string kAddress2BalanceKey = "addr2bal_";
// Serves in two ways: alone it is the key of the list of addresses, and with an address behind it
// the key of that address's utxo list. The address must therefore not be empty, or the two would
// meet in one record.
const std::string kStakeAddrKey = "stakeaddr_";
// Used both alone and as a prefix, in the same way as kStakeAddrKey.
const std::string kMutliSignKey = "mutlisign_";
const std::string kBonusAddrKey = "bonusaddr_";
const std::string kBonusAddr2InvestAddrKey = "bonusaddr2investaddr_";
const std::string kInvestAddr2BonusAddrKey = "investaddr2bonusaddr_";
const std::string kBonusAddrInvestAddr2InvestAddrUtxo = "invest_nodeaddr2investaddrutxo_";
// A whole key, not a prefix: the store has a single record of this total. The same holds for kM2
// and kDM.
const std::string kTotalInvestAmount = "totalinvestamount_";
const std::string kInvestUtxoByPeriodKey = "Investutxo_";
const std::string kBonusUtxoByPeriodKey = "bounsutxo_";
const std::string kSignAddrByPeriodKey = "signAddr_";
const std::string kSignNumberByPeriodKey = "signnumber_";
const std::string kBlockNumberByPeriodKey = "blocknumber_";
const std::string kBurnAmountByPeriodKey = "burnamount_";
// Written by SetTotalCirculation and read back by GetM2.
const std::string kM2 = "M2_";
const std::string kDM = "DM_";
const std::string kAllDeployerAddrKey = "alldeployeraddr_";
const std::string kDeployerAddr2DeployUtxoKey = "deployeraddr2deployutxo_";
const std::string kContractAddr2DeployUtxoKey = "contractaddr2deployutxo_";
const std::string kContractAddr2LatestUtxoKey = "contractaddr2latestutxo_";
const std::string kContractMptKey = "contractmpt_";
// How many stored runs wrote each contract trie node.
const std::string kContractMptUsesKey = "contractmptuses_";
const std::string kInitVersionKey = "initVer_";
// The blocks a settlement of conflicting blocks moves, while it runs.
const std::string kSettlementJournalKey = "settlejournal_";

// Joins the parts of composite keys and is also where ReadList cuts a stored list. An item that
// contained an underscore would come back as two, so listed hashes and addresses must be free of
// it.
const std::string kSeparator = "_";

// The one key built without a prefix. The address comes first here, while the public methods take
// the utxo hash first, so the two arguments change places on the way in.
std::string UtxoValueKey(const std::string& address, const std::string& utxo_hash) {
    return address + kSeparator + utxo_hash;
}

// For a bonus address A and an invest address B the key ends in "A_B", so one record holds the
// utxos of exactly that pair.
std::string BonusInvestUtxoKey(const std::string& bonus_addr, const std::string& invest_addr) {
    return kBonusAddrInvestAddr2InvestAddrUtxo + bonus_addr + kSeparator + invest_addr;
}

// Writes report only success or DB_ERROR; the engine's own status is dropped by the helpers that
// use this.
DBStatus FromBool(bool ok) { return ok ? DB_SUCCESS : DB_ERROR; }
}  // namespace

// ---------------------------------------------------------------- DBReader

DBReader::DBReader() : db_reader_(MagicSingleton<RocksDB>::GetInstance()) {}

// Separates an absent record from a failed read, a difference callers such as OpenChainStore act
// on. For an absent record value is emptied, so no text from an earlier read is left in it.
DBStatus DBReader::ReadData(const std::string& key, std::string& value) {
    if (key.empty()) return DB_BAD_ARGUMENT;
    rocksdb::Status ret_status;
    if (db_reader_.ReadData(key, value, ret_status)) return DB_SUCCESS;
    if (ret_status.IsNotFound()) {
        value.clear();
        return DB_NOT_FOUND;
    }
    return DB_ERROR;
}

namespace {
// The common tail of both multi-reads: the layer's result turned into a
// DBStatus.
DBStatus MultiReadResult(bool found_all, size_t key_count, const std::vector<std::string>& values,
                         const std::vector<rocksdb::Status>& statuses) {
    // Even when the layer reports that it found everything, the number of values must match the
    // number of keys, as callers could not otherwise pair them up.
    if (found_all) return values.size() == key_count ? DB_SUCCESS : DB_ERROR;
    // An absent key outranks other failures: statuses of ok, I/O error and not found give
    // DB_NOT_FOUND, whatever their order.
    for (const auto& st : statuses) {
        if (st.IsNotFound()) return DB_NOT_FOUND;
    }
    return DB_ERROR;
}

// The slices only point into keys and copy nothing, so keys must outlive their use. Both callers
// pass a vector that lives until the read has returned.
std::vector<rocksdb::Slice> ToSlices(const std::vector<std::string>& keys) {
    return std::vector<rocksdb::Slice>(keys.begin(), keys.end());
}
}  // namespace

DBStatus DBReader::MultiReadData(const std::vector<std::string>& keys,
                                 std::vector<std::string>& values) {
    // An empty request is an argument error and not an empty success; GetBlockHashesByBlockHeight
    // relies on this for a reversed range.
    if (keys.empty()) return DB_BAD_ARGUMENT;
    std::vector<rocksdb::Status> statuses;
    bool found_all = db_reader_.MultiReadData(ToSlices(keys), values, statuses);
    return MultiReadResult(found_all, keys.size(), values, statuses);
}

// Reads one record and cuts it into items. When the read fails, items is left untouched, so its
// contents mean something only together with DB_SUCCESS.
DBStatus DBReader::ReadList(const std::string& key, std::vector<std::string>& items) {
    std::string value;
    DBStatus ret = ReadData(key, value);
    if (ret == DB_SUCCESS) StringUtil::SplitString(value, kSeparator, items);
    return ret;
}

// Reads a decimal record into the caller's integer type, which the getters below choose through
// their argument. number is assigned only after the whole text has parsed, so it keeps its old
// value on failure.
template <typename T>
DBStatus DBReader::ReadNumber(const std::string& key, T& number) {
    std::string value;
    DBStatus ret = ReadData(key, value);
    if (ret != DB_SUCCESS) return ret;
    // Heights are stored from 32-bit values; read wide and narrow.
    using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    Wide parsed = 0;
    const char* end = value.data() + value.size();
    // from_chars skips no leading blanks and takes no plus sign; a minus sign is accepted only
    // when parsing into the signed type, as for balances.
    auto [ptr, ec] = std::from_chars(value.data(), end, parsed);
    // ec catches text without digits and values too large for 64 bits; the pointer check catches a
    // tail, as in "12x", where parsing stops at the x.
    if (ec != std::errc() || ptr != end || value.empty()) {
        // Only a damaged store holds such a record; report it instead of
        // handing out a made-up number.
        ERRORLOG("record is not a decimal number key:{} value:{}", key, value);
        return DB_ERROR;
    }
    // Narrows only for the unsigned int of GetBlockHeightByBlockHash, whose setter stores from
    // that same type.
    number = static_cast<T>(parsed);
    return DB_SUCCESS;
}

DBStatus DBReader::GetBlockHeightByBlockHash(const std::string& block_hash,
                                             unsigned int& block_height) {
    // ReadData cannot catch an empty hash, because with the prefix in front the key is no longer
    // empty. The check has to be made before they are joined.
    if (block_hash.empty()) return DB_BAD_ARGUMENT;
    return ReadNumber(kBlockHash2BlockHeightKey + block_hash, block_height);
}

// One height can have several blocks, so the record is a list of hashes.
DBStatus DBReader::GetBlockHashsByBlockHeight(uint64_t block_height,
                                              std::vector<std::string>& block_hashes) {
    return ReadList(kBlockHeight2BlockHashKey + std::to_string(block_height), block_hashes);
}

DBStatus DBReader::GetBlockHashByBlockHeight(uint64_t block_height, std::string& hash) {
    std::vector<std::string> hashes;
    DBStatus ret = GetBlockHashsByBlockHeight(block_height, hashes);
    // Takes the head of the list, the counterpart of the is_mainblock argument that
    // SetBlockHashByBlockHeight passes on. If the list has no items, hash stays unchanged although
    // the status is DB_SUCCESS.
    if (ret == DB_SUCCESS && !hashes.empty()) hash = hashes.front();
    return ret;
}

// Both ends are included: heights 3 to 5 ask for three keys. With start above end no key is made,
// and MultiReadData answers DB_BAD_ARGUMENT while block_hashes keeps its contents.
DBStatus DBReader::GetBlockHashesByBlockHeight(uint64_t start_height, uint64_t end_height,
                                               std::vector<std::string>& block_hashes) {
    std::vector<std::string> keys;
    if (start_height <= end_height) {
        // Written so that an end height of the largest value cannot wrap.
        for (uint64_t height = start_height;; ++height) {
            keys.push_back(kBlockHeight2BlockHashKey + std::to_string(height));
            if (height == end_height) break;
        }
    }
    std::vector<std::string> values;
    DBStatus ret = MultiReadData(keys, values);
    // Gives up only if nothing came back at all. When there are values beside a failure, their
    // hashes are still handed out together with the failing status, so a caller must check the
    // status before taking the range as complete.
    if (values.empty() && ret != DB_SUCCESS) return ret;
    block_hashes.clear();
    // Depends on SplitString adding to the list, since one list gathers the hashes of several
    // heights; that is why it is cleared once, before the loop.
    for (const auto& value : values) StringUtil::SplitString(value, kSeparator, block_hashes);
    return ret;
}

DBStatus DBReader::GetBlockByBlockHash(const std::string& block_hash, std::string& block) {
    if (block_hash.empty()) return DB_BAD_ARGUMENT;
    return ReadData(kBlockHash2BlockRawKey + block_hash, block);
}

// Fetches the raw blocks in one multi-read. An empty list of hashes ends in DB_BAD_ARGUMENT, and
// the status speaks for the request as a whole, not for single blocks.
DBStatus DBReader::GetBlocksByBlockHash(const std::vector<std::string>& block_hashes,
                                        std::vector<std::string>& blocks) {
    std::vector<std::string> keys;
    keys.reserve(block_hashes.size());
    for (const auto& hash : block_hashes) keys.push_back(kBlockHash2BlockRawKey + hash);
    return MultiReadData(keys, blocks);
}

DBStatus DBReader::GetSumHashByHeight(uint64_t height, std::string& sum_hash) {
    // Sum hashes are looked up only at multiples of 100 above zero: 100 and 200 reach the store,
    // while 0 and 150 are refused as arguments.
    if (height == 0 || height % 100 != 0) return DB_BAD_ARGUMENT;
    return ReadData(kBlockHeight2SumHashKey + std::to_string(height), sum_hash);
}

// OpenChainStore takes DB_NOT_FOUND as a possibly new store and other failures as damage, so the
// two answers must stay distinct.
DBStatus DBReader::GetBlockTop(uint64_t& block_height) { return ReadNumber(kBlockTopKey, block_height); }

// Gives the hashes only; the amount behind a hash is a record of its own, read with
// GetUtxoValueByUtxoHashs.
DBStatus DBReader::GetUtxoHashsByAddress(const std::string& address,
                                         std::vector<std::string>& utxo_hashs) {
    return ReadList(kAddress2UtxoKey + address, utxo_hashs);
}

// The amount is returned as stored text and is not parsed or checked here, unlike the balances
// read through ReadNumber.
DBStatus DBReader::GetUtxoValueByUtxoHashs(const std::string& utxo_hash, const std::string& address,
                                           std::string& balance) {
    return ReadData(UtxoValueKey(address, utxo_hash), balance);
}

DBStatus DBReader::GetTransactionByHash(const std::string& tx_hash, std::string& tx_raw) {
    return ReadData(kTransactionHash2TransactionRawKey + tx_hash, tx_raw);
}

DBStatus DBReader::GetBlockHashByTransactionHash(const std::string& tx_hash, std::string& block_hash) {
    return ReadData(kTransactionHash2BlockHashKey + tx_hash, block_hash);
}

// An address without a record gives DB_NOT_FOUND and leaves balance as it was; it is not reported
// as zero.
DBStatus DBReader::GetBalanceByAddress(const std::string& address, int64_t& balance) {
    return ReadNumber(kAddress2BalanceKey + address, balance);
}

// Reads the bare prefix as a key, which holds the list of addresses; GetStakeAddressUtxo puts an
// address behind the same prefix.
DBStatus DBReader::GetStakeAddress(std::vector<std::string>& addresses) {
    return ReadList(kStakeAddrKey, addresses);
}

DBStatus DBReader::GetStakeAddressUtxo(const std::string& address, std::vector<std::string>& utxos) {
    return ReadList(kStakeAddrKey + address, utxos);
}

DBStatus DBReader::GetMutliSignAddress(std::vector<std::string>& addresses) {
    return ReadList(kMutliSignKey, addresses);
}

DBStatus DBReader::GetMutliSignAddressUtxo(const std::string& address, std::vector<std::string>& utxos) {
    return ReadList(kMutliSignKey + address, utxos);
}

DBStatus DBReader::GetBonusaddr(std::vector<std::string>& addresses) {
    return ReadList(kBonusAddrKey, addresses);
}

// This index and the one behind GetBonusAddrByInvestAddr describe the same links from opposite
// sides. They are separate records, each with its own setter and remover.
DBStatus DBReader::GetInvestAddrsByBonusAddr(const std::string& bonus_addr,
                                             std::vector<std::string>& invest_addrs) {
    return ReadList(kBonusAddr2InvestAddrKey + bonus_addr, invest_addrs);
}

DBStatus DBReader::GetBonusAddrByInvestAddr(const std::string& invest_addr,
                                            std::vector<std::string>& bonus_addrs) {
    return ReadList(kInvestAddr2BonusAddrKey + invest_addr, bonus_addrs);
}

DBStatus DBReader::GetBonusAddrInvestUtxosByBonusAddr(const std::string& bonus_addr,
                                                      const std::string& invest_addr,
                                                      std::vector<std::string>& utxos) {
    return ReadList(BonusInvestUtxoKey(bonus_addr, invest_addr), utxos);
}

DBStatus DBReader::GetBonusUtxoByPeriod(const uint64_t& period, std::vector<std::string>& utxos) {
    return ReadList(kBonusUtxoByPeriodKey + std::to_string(period), utxos);
}

DBStatus DBReader::GetInvestUtxoByPeriod(const uint64_t& period, std::vector<std::string>& utxos) {
    return ReadList(kInvestUtxoByPeriodKey + std::to_string(period), utxos);
}

DBStatus DBReader::GetSignAddrByPeriod(const uint64_t& period, std::vector<std::string>& addrs) {
    return ReadList(kSignAddrByPeriodKey + std::to_string(period), addrs);
}

DBStatus DBReader::GetSignNumberByPeriod(const uint64_t& period, const std::string& addr,
                                         uint64_t& sign_number) {
    // The address follows the period with no separator: period 12 and address A give
    // "signnumber_12A". The setter and the remover build the key in the same way and have to
    // change together with this line.
    return ReadNumber(kSignNumberByPeriodKey + std::to_string(period) + addr, sign_number);
}

DBStatus DBReader::GetBlockNumberByPeriod(const uint64_t& period, uint64_t& block_amount) {
    return ReadNumber(kBlockNumberByPeriodKey + std::to_string(period), block_amount);
}

DBStatus DBReader::GetburnAmountByPeriod(const uint64_t& period, uint64_t& burn_amount) {
    return ReadNumber(kBurnAmountByPeriodKey + std::to_string(period), burn_amount);
}

DBStatus DBReader::GetDM(uint64_t& total_amount) { return ReadNumber(kDM, total_amount); }

DBStatus DBReader::GetTotalInvestAmount(uint64_t& total_amount) {
    return ReadNumber(kTotalInvestAmount, total_amount);
}

// Returns the total that SetTotalCirculation stored; the names differ, but the key is the same.
DBStatus DBReader::GetM2(uint64_t& total_amount) { return ReadNumber(kM2, total_amount); }

DBStatus DBReader::GetAllDeployerAddr(std::vector<std::string>& deployer_addrs) {
    return ReadList(kAllDeployerAddrKey, deployer_addrs);
}

DBStatus DBReader::GetDeployUtxoByDeployerAddr(const std::string& deployer_addr,
                                               std::vector<std::string>& deploy_utxos) {
    return ReadList(kDeployerAddr2DeployUtxoKey + deployer_addr, deploy_utxos);
}

// A contract has a single deploy utxo, read as plain text, while a deployer has a list of them.
DBStatus DBReader::GetContractDeployUtxoByContractAddr(const std::string& contract_addr,
                                                       std::string& deploy_utxo) {
    return ReadData(kContractAddr2DeployUtxoKey + contract_addr, deploy_utxo);
}

DBStatus DBReader::GetLatestUtxoByContractAddr(const std::string& contract_addr, std::string& utxo) {
    return ReadData(kContractAddr2LatestUtxoKey + contract_addr, utxo);
}

DBStatus DBReader::GetMptValueByMptKey(const std::string& mpt_key, std::string& mpt_value) {
    return ReadData(kContractMptKey + mpt_key, mpt_value);
}

// ------------------------------------------------------------ DBReadWriter

DBReadWriter::DBReadWriter(const std::string& txn_name)
    : db_read_writer_(MagicSingleton<RocksDB>::GetInstance(), txn_name) {
    // Begins the transaction, so a writer can be used as soon as it exists. A constructor has no
    // status to return; a failure here shows only in the log.
    ReTransactionInit();
}

DBReadWriter::~DBReadWriter() {
    // Drops what was not committed. After a successful commit the flag is down and this does
    // nothing.
    TransactionRollBack();
    // Whatever happened to the transaction, its marks end with it.
    ReleaseBonusAddrMarks();
}

// Maps results as DBReader::ReadData does, but asks the object that holds this writer's
// transaction instead of db_reader_.
DBStatus DBReadWriter::ReadData(const std::string& key, std::string& value) {
    if (key.empty()) return DB_BAD_ARGUMENT;
    rocksdb::Status ret_status;
    if (db_read_writer_.ReadData(key, value, ret_status)) return DB_SUCCESS;
    if (ret_status.IsNotFound()) {
        value.clear();
        return DB_NOT_FOUND;
    }
    return DB_ERROR;
}

DBStatus DBReadWriter::MultiReadData(const std::vector<std::string>& keys,
                                     std::vector<std::string>& values) {
    if (keys.empty()) return DB_BAD_ARGUMENT;
    std::vector<rocksdb::Status> statuses;
    bool found_all = db_read_writer_.MultiReadData(ToSlices(keys), values, statuses);
    return MultiReadResult(found_all, keys.size(), values, statuses);
}

// Ends a transaction still open, discarding its changes, and begins a new one. If the rollback
// fails nothing new is begun, so two transactions are not mixed. It is also the way to go on
// writing after a commit, which opens no successor.
DBStatus DBReadWriter::ReTransactionInit() {
    if (TransactionRollBack() != DB_SUCCESS) return DB_ERROR;
    // Raised before the engine is asked, so after a failed start the next rollback still reaches
    // the engine instead of returning early.
    auto_oper_trans_ = true;
    if (!db_read_writer_.TransactionInit()) {
        ERRORLOG("transction init error");
        return DB_ERROR;
    }
    return DB_SUCCESS;
}

DBStatus DBReadWriter::TransactionCommit() {
    rocksdb::Status ret_status;
    if (db_read_writer_.TransactionCommit(ret_status)) {
        // With the flag down, the destructor and ReTransactionInit have nothing to roll back. When
        // the commit fails, the flag and the marks stay, and the transaction can still be rolled
        // back.
        auto_oper_trans_ = false;
        ReleaseBonusAddrMarks();
        return DB_SUCCESS;
    }
    ERRORLOG("TransactionCommit faild:{}:{}", static_cast<int>(ret_status.code()),
             ret_status.ToString());
    return DB_ERROR;
}

DBStatus DBReadWriter::TransactionRollBack() {
    // With no transaction open this is a success, which lets the destructor and ReTransactionInit
    // call it without asking first.
    if (!auto_oper_trans_) return DB_SUCCESS;
    rocksdb::Status ret_status;
    if (db_read_writer_.TransactionRollBack(ret_status)) {
        // Nothing is open any more: a later ReTransactionInit may begin anew.
        auto_oper_trans_ = false;
        ReleaseBonusAddrMarks();
        return DB_SUCCESS;
    }
    ERRORLOG("transction rollback code:{} info:{}", static_cast<int>(ret_status.code()),
             ret_status.ToString());
    return DB_ERROR;
}

DBStatus DBReadWriter::WriteData(const std::string& key, const std::string& value) {
    rocksdb::Status ret_status;
    return FromBool(db_read_writer_.WriteData(key, value, ret_status));
}

DBStatus DBReadWriter::DeleteData(const std::string& key) {
    rocksdb::Status ret_status;
    return FromBool(db_read_writer_.DeleteData(key, ret_status));
}

// Adds value to the list stored under key; first_or_last is handed to the layer below. Setters
// that pass no third argument use the default from the declaration.
DBStatus DBReadWriter::MergeValue(const std::string& key, const std::string& value, bool first_or_last) {
    rocksdb::Status ret_status;
    return FromBool(db_read_writer_.MergeValue(key, value, ret_status, first_or_last));
}

// Takes one item out of a list, where DeleteData drops the whole record. A setter built on
// MergeValue therefore has its counterpart here.
DBStatus DBReadWriter::RemoveMergeValue(const std::string& key, const std::string& value) {
    rocksdb::Status ret_status;
    return FromBool(db_read_writer_.RemoveMergeValue(key, value, ret_status));
}

// Tells the shared cache that this address's investments are changing. The set remembers which
// addresses this transaction already holds, so several changes to one address take a single hold.
void DBReadWriter::MarkBonusAddrChanged(const std::string& bonus_addr) {
    auto cache = MagicSingleton<BounsAddrCache>::GetInstance();
    // insert reports true only for an address not yet in the set. Without that test two changes
    // would hold twice, while ReleaseBonusAddrMarks releases once.
    if (marked_bonus_addrs_.insert(bonus_addr).second) cache->hold_dirty(bonus_addr);
    cache->is_dirty(bonus_addr, true);
}

// Releases one hold per remembered address and then forgets them, so a second call, as from the
// destructor after a commit, releases nothing twice.
void DBReadWriter::ReleaseBonusAddrMarks() {
    if (marked_bonus_addrs_.empty()) return;
    auto cache = MagicSingleton<BounsAddrCache>::GetInstance();
    for (const auto& addr : marked_bonus_addrs_) cache->release_dirty(addr);
    marked_bonus_addrs_.clear();
}

// Writes just one of the records that make up a block. The height list, the raw block and the top
// have setters of their own, and as WriteGenesisBlock shows, a caller puts them into one
// transaction to keep them in step.
DBStatus DBReadWriter::SetBlockHeightByBlockHash(const std::string& block_hash,
                                                 const unsigned int block_height) {
    return WriteData(kBlockHash2BlockHeightKey + block_hash, std::to_string(block_height));
}

DBStatus DBReadWriter::DeleteBlockHeightByBlockHash(const std::string& block_hash) {
    return DeleteData(kBlockHash2BlockHeightKey + block_hash);
}

// Adds a hash to the list of its height instead of replacing what is there. is_mainblock becomes
// first_or_last of the merge, which matters because GetBlockHashByBlockHeight returns the front
// item.
DBStatus DBReadWriter::SetBlockHashByBlockHeight(const unsigned int block_height,
                                                 const std::string& block_hash, bool is_mainblock) {
    return MergeValue(kBlockHeight2BlockHashKey + std::to_string(block_height), block_hash,
                      is_mainblock);
}

// Removes this hash only; other blocks at the same height stay listed.
DBStatus DBReadWriter::RemoveBlockHashByBlockHeight(const unsigned int block_height,
                                                    const std::string& block_hash) {
    return RemoveMergeValue(kBlockHeight2BlockHashKey + std::to_string(block_height), block_hash);
}

DBStatus DBReadWriter::SetBlockByBlockHash(const std::string& block_hash, const std::string& block) {
    return WriteData(kBlockHash2BlockRawKey + block_hash, block);
}

DBStatus DBReadWriter::DeleteBlockByBlockHash(const std::string& block_hash) {
    return DeleteData(kBlockHash2BlockRawKey + block_hash);
}

// Accepts whatever height it is given, but GetSumHashByHeight reads back only multiples of 100
// above zero.
DBStatus DBReadWriter::SetSumHashByHeight(uint64_t height, const std::string& sum_hash) {
    return WriteData(kBlockHeight2SumHashKey + std::to_string(height), sum_hash);
}

DBStatus DBReadWriter::RemoveSumHashByHeight(uint64_t height) {
    return DeleteData(kBlockHeight2SumHashKey + std::to_string(height));
}

// Replaces the stored height without comparing, so the top can move down as well as up. The block
// records themselves are not touched.
DBStatus DBReadWriter::SetBlockTop(const unsigned int block_height) {
    return WriteData(kBlockTopKey, std::to_string(block_height));
}

// Lists the hash under the address but stores no amount; SetUtxoValueByUtxoHashs has to be called
// as well, as WriteGenesisBlock does.
DBStatus DBReadWriter::SetUtxoHashsByAddress(const std::string& address, const std::string& utxo_hash) {
    return MergeValue(kAddress2UtxoKey + address, utxo_hash);
}

DBStatus DBReadWriter::RemoveUtxoHashsByAddress(const std::string& address,
                                                const std::string& utxo_hash) {
    return RemoveMergeValue(kAddress2UtxoKey + address, utxo_hash);
}

// There is one record for a pair of hash and address, so a second call with the same pair replaces
// the first amount and does not add to it.
DBStatus DBReadWriter::SetUtxoValueByUtxoHashs(const std::string& utxo_hash, const std::string& address,
                                               const std::string& value) {
    return WriteData(UtxoValueKey(address, utxo_hash), value);
}

// The last argument is unnamed and plays no part: the record goes whatever amount it holds. The
// hash in the address's list is removed separately, with RemoveUtxoHashsByAddress.
DBStatus DBReadWriter::RemoveUtxoValueByUtxoHashs(const std::string& utxo_hash,
                                                  const std::string& address, const std::string&) {
    return DeleteData(UtxoValueKey(address, utxo_hash));
}

DBStatus DBReadWriter::SetTransactionByHash(const std::string& tx_hash, const std::string& tx_raw) {
    return WriteData(kTransactionHash2TransactionRawKey + tx_hash, tx_raw);
}

DBStatus DBReadWriter::DeleteTransactionByHash(const std::string& tx_hash) {
    return DeleteData(kTransactionHash2TransactionRawKey + tx_hash);
}

DBStatus DBReadWriter::SetBlockHashByTransactionHash(const std::string& tx_hash,
                                                     const std::string& block_hash) {
    return WriteData(kTransactionHash2BlockHashKey + tx_hash, block_hash);
}

DBStatus DBReadWriter::DeleteBlockHashByTransactionHash(const std::string& tx_hash) {
    return DeleteData(kTransactionHash2BlockHashKey + tx_hash);
}

// Stores the new balance itself, not a change to it: after 50, a call with 20 leaves 20 and not
// 70. The caller does the arithmetic first.
DBStatus DBReadWriter::SetBalanceByAddress(const std::string& address, int64_t balance) {
    return WriteData(kAddress2BalanceKey + address, std::to_string(balance));
}

// Afterwards the address reads as DB_NOT_FOUND, which is not the same answer as a stored balance
// of 0.
DBStatus DBReadWriter::DeleteBalanceByAddress(const std::string& address) {
    return DeleteData(kAddress2BalanceKey + address);
}

// Lists the address only. Its utxos go into another record through SetStakeAddressUtxo, and
// neither call updates the other's record.
DBStatus DBReadWriter::SetStakeAddresses(const std::string& address) {
    return MergeValue(kStakeAddrKey, address);
}

DBStatus DBReadWriter::RemoveStakeAddresses(const std::string& address) {
    return RemoveMergeValue(kStakeAddrKey, address);
}

DBStatus DBReadWriter::SetStakeAddressUtxo(const std::string& stake_addr, const std::string& utxo) {
    return MergeValue(kStakeAddrKey + stake_addr, utxo);
}

// Emptying an address's utxos does not take the address off the list of stakers; that needs
// RemoveStakeAddresses.
DBStatus DBReadWriter::RemoveStakeAddressUtxo(const std::string& stake_addr, const std::string& utxo) {
    return RemoveMergeValue(kStakeAddrKey + stake_addr, utxo);
}

// Follows the two-level scheme of the stake records: this list names the addresses, and
// SetMutliSignAddressUtxo fills one list per address.
DBStatus DBReadWriter::SetMutliSignAddresses(const std::string& address) {
    return MergeValue(kMutliSignKey, address);
}

DBStatus DBReadWriter::RemoveMutliSignAddresses(const std::string& address) {
    return RemoveMergeValue(kMutliSignKey, address);
}

DBStatus DBReadWriter::SetMutliSignAddressUtxo(const std::string& address, const std::string& utxo) {
    return MergeValue(kMutliSignKey + address, utxo);
}

DBStatus DBReadWriter::RemoveMutliSignAddressUtxo(const std::string& address, const std::string& utxo) {
    return RemoveMergeValue(kMutliSignKey + address, utxo);
}

DBStatus DBReadWriter::SetBonusAddr(const std::string& bonus_addr) {
    return MergeValue(kBonusAddrKey, bonus_addr);
}

DBStatus DBReadWriter::RemoveBonusAddr(const std::string& bonus_addr) {
    return RemoveMergeValue(kBonusAddrKey, bonus_addr);
}

// Stores one direction of the link. SetBonusAddrByInvestAddr stores the other, and a caller that
// writes or removes one has to do the same with its twin for both lookups to agree.
DBStatus DBReadWriter::SetInvestAddrByBonusAddr(const std::string& bonus_addr,
                                                const std::string& invest_addr) {
    return MergeValue(kBonusAddr2InvestAddrKey + bonus_addr, invest_addr);
}

DBStatus DBReadWriter::RemoveInvestAddrByBonusAddr(const std::string& bonus_addr,
                                                   const std::string& invest_addr) {
    return RemoveMergeValue(kBonusAddr2InvestAddrKey + bonus_addr, invest_addr);
}

DBStatus DBReadWriter::SetBonusAddrByInvestAddr(const std::string& invest_addr,
                                                const std::string& bonus_addr) {
    return MergeValue(kInvestAddr2BonusAddrKey + invest_addr, bonus_addr);
}

DBStatus DBReadWriter::RemoveBonusAddrByInvestAddr(const std::string& invest_addr,
                                                   const std::string& bonus_addr) {
    return RemoveMergeValue(kInvestAddr2BonusAddrKey + invest_addr, bonus_addr);
}

// This method and its remover are the two that mark the cache, because they change the utxos of an
// investment; the setters of the address lists above leave it alone.
DBStatus DBReadWriter::SetBonusAddrInvestAddrUtxoByBonusAddr(const std::string& bonus_addr,
                                                             const std::string& invest_addr,
                                                             const std::string& utxo) {
    // The mark comes before the merge, so it is in place by the time the data changes. It is also
    // set when the merge then fails, and ends with the transaction in either case.
    MarkBonusAddrChanged(bonus_addr);
    return MergeValue(BonusInvestUtxoKey(bonus_addr, invest_addr), utxo);
}

DBStatus DBReadWriter::RemoveBonusAddrInvestAddrUtxoByBonusAddr(const std::string& bonus_addr,
                                                                const std::string& invest_addr,
                                                                const std::string& utxo) {
    MarkBonusAddrChanged(bonus_addr);
    return RemoveMergeValue(BonusInvestUtxoKey(bonus_addr, invest_addr), utxo);
}

// The period is part of the key as decimal text, so each period has its own list and removing from
// one leaves the others alone.
DBStatus DBReadWriter::SetBonusUtxoByPeriod(const uint64_t& period, const std::string& utxo) {
    return MergeValue(kBonusUtxoByPeriodKey + std::to_string(period), utxo);
}

DBStatus DBReadWriter::RemoveBonusUtxoByPeriod(const uint64_t& period, const std::string& utxo) {
    return RemoveMergeValue(kBonusUtxoByPeriodKey + std::to_string(period), utxo);
}

DBStatus DBReadWriter::SetInvestUtxoByPeriod(const uint64_t& period, const std::string& utxo) {
    return MergeValue(kInvestUtxoByPeriodKey + std::to_string(period), utxo);
}

DBStatus DBReadWriter::RemoveInvestUtxoByPeriod(const uint64_t& period, const std::string& utxo) {
    return RemoveMergeValue(kInvestUtxoByPeriodKey + std::to_string(period), utxo);
}

// Records who signed in a period. How often an address signed is a separate number, stored with
// SetSignNumberByPeriod.
DBStatus DBReadWriter::SetSignAddrByPeriod(const uint64_t& period, const std::string& addr) {
    return MergeValue(kSignAddrByPeriodKey + std::to_string(period), addr);
}

DBStatus DBReadWriter::RemoveSignAddrberByPeriod(const uint64_t& period, const std::string& addr) {
    return RemoveMergeValue(kSignAddrByPeriodKey + std::to_string(period), addr);
}

// Replaces the count for this period and address; the caller passes the new total, not an
// increment.
DBStatus DBReadWriter::SetSignNumberByPeriod(const uint64_t& period, const std::string& addr,
                                             const uint64_t& sign_number) {
    return WriteData(kSignNumberByPeriodKey + std::to_string(period) + addr,
                     std::to_string(sign_number));
}

DBStatus DBReadWriter::RemoveSignNumberByPeriod(const uint64_t& period, const std::string& addr) {
    return DeleteData(kSignNumberByPeriodKey + std::to_string(period) + addr);
}

// Stores a total for the period in place of the earlier one, so adding a block means reading,
// raising and writing it back.
DBStatus DBReadWriter::SetBlockNumberByPeriod(const uint64_t& period, const uint64_t& block_amount) {
    return WriteData(kBlockNumberByPeriodKey + std::to_string(period), std::to_string(block_amount));
}

DBStatus DBReadWriter::RemoveBlockNumberByPeriod(const uint64_t& period) {
    return DeleteData(kBlockNumberByPeriodKey + std::to_string(period));
}

DBStatus DBReadWriter::SetburnAmountByPeriod(const uint64_t& period, const uint64_t& burn_amount) {
    return WriteData(kBurnAmountByPeriodKey + std::to_string(period), std::to_string(burn_amount));
}

DBStatus DBReadWriter::SetDM(uint64_t& total_amount) {
    return WriteData(kDM, std::to_string(total_amount));
}

DBStatus DBReadWriter::SetTotalInvestAmount(uint64_t& total_amount) {
    return WriteData(kTotalInvestAmount, std::to_string(total_amount));
}

// The argument is only read, but as a non-const reference it cannot bind to a constant. This is
// why WriteGenesisBlock first copies its constant into a local variable. SetDM and
// SetTotalInvestAmount have the same form.
DBStatus DBReadWriter::SetTotalCirculation(uint64_t& total_circulation) {
    return WriteData(kM2, std::to_string(total_circulation));
}

// A single record that is overwritten; OpenChainStore does so at every successful opening, so it
// names the version that opened the store last.
DBStatus DBReadWriter::SetInitVer(const std::string& version) {
    return WriteData(kInitVersionKey, version);
}

// DB_NOT_FOUND is the normal answer when no settlement has left a journal. The text is handed over
// as stored, without being interpreted here.
DBStatus DBReader::GetSettlementJournal(std::string& journal) {
    return ReadData(kSettlementJournalKey, journal);
}

// The journal is one record, so a new one replaces the old; there is room for one settlement at a
// time.
DBStatus DBReadWriter::SetSettlementJournal(const std::string& journal) {
    return WriteData(kSettlementJournalKey, journal);
}

DBStatus DBReadWriter::DeleteSettlementJournal() {
    return DeleteData(kSettlementJournalKey);
}

DBStatus DBReadWriter::SetDeployerAddr(const std::string& deployer_addr) {
    return MergeValue(kAllDeployerAddrKey, deployer_addr);
}

DBStatus DBReadWriter::RemoveDeployerAddr(const std::string& deployer_addr) {
    return RemoveMergeValue(kAllDeployerAddrKey, deployer_addr);
}

// Fills the deployer's own list; the list of deployers is kept separately by SetDeployerAddr.
DBStatus DBReadWriter::SetDeployUtxoByDeployerAddr(const std::string& deployer_addr,
                                                   const std::string& deploy_utxo) {
    return MergeValue(kDeployerAddr2DeployUtxoKey + deployer_addr, deploy_utxo);
}

DBStatus DBReadWriter::RemoveDeployUtxoByDeployerAddr(const std::string& deployer_addr,
                                                      const std::string& deploy_utxo) {
    return RemoveMergeValue(kDeployerAddr2DeployUtxoKey + deployer_addr, deploy_utxo);
}

DBStatus DBReadWriter::SetContractDeployUtxoByContractAddr(const std::string& contract_addr,
                                                           const std::string& deploy_utxo) {
    return WriteData(kContractAddr2DeployUtxoKey + contract_addr, deploy_utxo);
}

DBStatus DBReadWriter::RemoveContractDeployUtxoByContractAddr(const std::string& contract_addr) {
    return DeleteData(kContractAddr2DeployUtxoKey + contract_addr);
}

// Overwrites the previous utxo and keeps no trace of it, so a caller that undoes a change must
// know the earlier value and set it again.
DBStatus DBReadWriter::SetLatestUtxoByContractAddr(const std::string& contract_addr,
                                                   const std::string& utxo) {
    return WriteData(kContractAddr2LatestUtxoKey + contract_addr, utxo);
}

DBStatus DBReadWriter::RemoveLatestUtxoByContractAddr(const std::string& contract_addr) {
    return DeleteData(kContractAddr2LatestUtxoKey + contract_addr);
}

// Stores the node's value only. The count of its uses is another record, changed through
// ChangeMptNodeUses.
DBStatus DBReadWriter::SetMptValueByMptKey(const std::string& mpt_key, const std::string& mpt_value) {
    return WriteData(kContractMptKey + mpt_key, mpt_value);
}

DBStatus DBReadWriter::RemoveMptValueByMptKey(const std::string& mpt_key) {
    return DeleteData(kContractMptKey + mpt_key);
}

// Raises or lowers the use count of a trie node and returns the new count in uses. The node itself
// is not touched, so a caller that sees 0 decides what becomes of it.
DBStatus DBReadWriter::ChangeMptNodeUses(const std::string& mpt_key, int delta, uint64_t& uses) {
    std::string text;
    const std::string key = kContractMptUsesKey + mpt_key;
    const DBStatus read = ReadData(key, text);
    // An absent count is a valid start and stands for zero; other read failures end the call
    // before uses is assigned.
    if (read != DB_SUCCESS && read != DB_NOT_FOUND) return read;
    uses = 0;
    if (read == DB_SUCCESS) {
        try {
            // stoull throws when the text does not begin with a number or the number is too large;
            // the catch turns this into a status, and the stored count stays as it is.
            uses = std::stoull(text);
        } catch (const std::exception&) {
            return DB_ERROR;
        }
    }
    // Lowering a count that was not recorded changes nothing and says so, which lets the caller
    // tell such a node from one whose count has just dropped to 0. Raising goes on from zero.
    if (delta < 0 && read == DB_NOT_FOUND) return DB_NOT_FOUND;
    if (delta < 0) {
        // Takes off at most what is there, since an unsigned count would wrap below zero: 3 with
        // delta -1 gives 2, and 2 with delta -5 gives 0.
        uses -= std::min<uint64_t>(uses, static_cast<uint64_t>(-delta));
    } else {
        uses += static_cast<uint64_t>(delta);
    }
    // A count of zero is kept as no record at all, which matches how an absent one is read above.
    // A later decrease then gets DB_NOT_FOUND.
    return uses == 0 ? DeleteData(key) : WriteData(key, std::to_string(uses));
}
