// ca/rules/: the chain rules that every node applies alike, the lowest
// room of the chain service, standing on the store alone. Hashes and
// Merkle roots, the stateless and store checks of transactions and blocks
// (verify), applying and removing blocks (save_rollback), the 100-height
// sum hashes, stakes and sign counts, the daily bonus, the qualification
// rules, the amount arithmetic, "TxInfo" numbers and the rules' clock, a
// transaction's kind and gas (tx_shape), an address's outputs (outputs),
// the VRF (vrf) and the printers of blocks and transactions (block_print).
// The rooms above reach in only through registrations: the contract re-run
// of the store check (contract_runs) and the listeners of what the rules
// report (chain_reports).
//
// Chain rules as free functions over blocks, transactions and the database.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "block.pb.h"
#include "sign.pb.h"
#include "transaction.pb.h"

#include <initializer_list>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ca_algorithm {

// Largest serialized block the chain rules accept, in bytes.
inline constexpr size_t kMaxBlockSize = 1000000;
// The most gas the contract transactions of one block may claim together
// (each its gas cost paid to "VirtualDeployContract"); a run alone may use
// at most Evmone::kMaxRunGas.
inline constexpr uint64_t kMaxBlockRunGas = 400'000'000;

// The serialization of a copy of msg with the given top-level fields
// cleared. Clearing leaves the fields that arrived unknown in place, even
// one that carries a cleared field's number with another wire type: every
// byte a peer sent but the cleared fields counts.
std::string SerializeWithout(const google::protobuf::Message& msg, std::initializer_list<int> fields);

// getsha256hash(SerializeWithout(msg, fields)), computed while msg itself is
// serialized: no copy, and a block is never held whole in memory.
std::string HashWithout(const google::protobuf::Message& msg, std::initializer_list<int> fields);
// HashWithout for each field set, in the order given, from one
// serialization of msg.
std::vector<std::string> HashesWithout(const google::protobuf::Message& msg,
                                       std::initializer_list<std::initializer_list<int>> fieldSets);

// SHA-256 hash text of the serialized transaction with `hash` and
// `verifySign` cleared; the flow signatures are made over this text and so
// stay outside it.
std::string CalcTransactionHash(const CTransaction& tx);

// SHA-256 hash text of the serialized block with `hash` and `sign` cleared;
// the transactions inside count exactly as stored.
std::string CalcBlockHash(const CBlock& block);
// CalcBlockHash and CalcBlockSignPayload from one serialization of the
// block.
void CalcBlockHashAndSignPayload(const CBlock& block, std::string& hash, std::string& payload);

// Merkle root over the `hash` fields of the block's transactions in block
// order: every level joins SHA256hex(left) + SHA256hex(right) and hashes the
// result, an unpaired last node is paired with itself. One transaction gives
// its own hash; no transaction gives the empty text.
std::string CalcBlockMerkle(const CBlock& cblock);

// Checks one signature record over a message: 0 valid; -1 empty signature
// or public key; -2 empty message; -3 the public key is not a DER Ed25519
// key; -4 the signature does not verify (over the text up to its first NUL).
int VerifySign(const CSign& sign, const std::string& serHash);
// Whether a block is what it claims to be: -3 when its hash does not
// recompute, -5 when one of its signatures does not verify over its
// payload, else 0. One serialization serves both; a signature repeated
// word for word is verified once (repeats are found with a set).
int VerifyBlockHashAndSigns(const CBlock& block);

// True when the transaction's identity (its packager) is none of its owners:
// then every verifySign entry is a flow signer, otherwise the first is the
// owner's own signature as packager.
bool IsNeedAgent(const CTransaction& tx);

// The address whose unspent outputs an input spends: for a contract input
// of a deploy or call its contract, else the address of its key (of the
// multi-signature version when multi_sign); empty for a contract input of
// any other kind.
std::string InputSigner(const CTransaction& tx, const CTxInput& vin, bool multi_sign);

// The output each prevOut of the transaction spends, in input and prevOut
// order: its hash, "_" and the address holding it as the store check reads
// it. That is the input's signer, but in input 0 of an unstake or a
// disinvest "VirtualStake" or "VirtualInvest", which holds the stake or
// investment it returns. Two equal entries name one output: its index
// plays no part, since a UTXO is a transaction's outputs to one address.
std::vector<std::string> SpentOutputs(const CTransaction& tx);

// The address of the contract a deploy makes: from the signer of its first
// input and its hash. Empty for any other kind, or a deploy without inputs.
std::string DeployedContractAddr(const CTransaction& tx);

// A transaction's read and write keys, the one account of what it takes
// from the chain's state and what it changes there. The block check, the
// pending pool, the proposal check and the block pool's settlement all read
// them from here: no two transactions of a block or of the pending pool may
// hold a conflicting pair, and of two blocks holding one, the one later in
// the block order (block_order.h) is checked after the other. The keys:
// each output spent (SpentOutputs) and, for a deploy or call, each contract
// its run changed (storage written, latest transaction moved,
// self-destructed), the latter as "#" + address; an address its run found
// no contract at ("PrevHash" naming it with "") reads "!<#" + address, which
// the deploy making a contract there changes ("!>#" + address, besides its
// "#" + address); the allowance a kind may use only once: a bonus claim's
// node and day ("!bonus:"), a stake's address ("!stake:"), an investor's
// one investment ("!invest:", also held by its disinvest, which frees it)
// and an investment's node ("!investin:"), a declaration's address
// ("!declare:", also taken by a transfer out of that multi-signature
// address). Kinds that read what another kind changes carry directed keys:
// an unstake changes its node ("!>node:"), which an investment in it and
// its claim read ("!<node:"); a disinvest or an investment changes its
// node's investors ("!>investors:"), which the node's claim reads
// ("!<investors:"). Every transaction changes the day records of its own
// day ("!>day:" + period: the gas it burns, the claim or investment it
// adds); a claim reads the chain's totals at the end of the day before its
// own, which the records of every other day move ("!<days~" + its period,
// with the marker "!<days~" that tells a key set holds such a read), and
// the total investment, which a disinvest moves whatever the day of what
// it returns ("!<invtotal", "!>invtotal"). Distinct, in ascending order. Two
// transactions conflict when a key of one has a partner (HoldsPartner) among
// the other's.
std::vector<std::string> ConflictKeys(const CTransaction& tx);

// The keys of a block: its transactions' ConflictKeys, what the full check
// reads beyond them (the standing of every node whose signature it carries,
// its signers after the packager and its transactions' flow signers, as
// "!<node:" and "!<investors:"), and what saving it writes beyond them (the
// sign counts and block count of its own day, "!>day:"). A signer's
// standing is a block's read, not its transaction's: a block that holds a
// node's unstake beside a transaction that node flow-signed checks both
// against the store before it, so only blocks need keep them apart.
// Distinct, in ascending order.
std::vector<std::string> BlockKeys(const CBlock& block);

// Directed conflict keys: a reading and a changing form of one name.
inline constexpr const char* kReadsKey = "!<";
inline constexpr const char* kChangesKey = "!>";
inline bool IsDirectedKey(const std::string& key)
{
    return key.size() >= 2 && key[0] == '!' && (key[1] == '<' || key[1] == '>');
}
// The key another transaction must hold for a conflict with one holding
// `key`: the key itself, or for a directed key the other direction (two
// reads, or two changes, of one name do not conflict).
std::string ConflictPartner(const std::string& key);
// A read of every day's records but one: "!<days~" + period meets every
// "!>day:" + another period. The bare marker stands in a key set beside
// such reads, so that a day key is matched against them only where one is.
inline constexpr const char* kOtherDaysKey = "!<days~";
inline constexpr const char* kDayKey = "!>day:";
// Whether a day key and a read of other days meet: day holds "!>day:" +
// period, other "!<days~" + period.
bool DaysMeet(const std::string& day, const std::string& other);
// Whether `keys` (an ordered set of keys) holds a partner of `key`; no
// copy of a key that is not directed. The reads of other days and the day
// keys a key may meet are found by range: the range holds one key per day,
// so at most two are looked at, however many keys the set holds.
template <typename Set>
bool HoldsPartner(const Set& keys, const std::string& key)
{
    static_assert(requires(const Set& set, const std::string& text) { set.upper_bound(text); },
                  "an ordered set: an unordered one would be scanned whole for every day key");
    if (!IsDirectedKey(key)) return keys.count(key) != 0;
    const bool day = key.compare(0, 6, kDayKey) == 0;
    const bool otherDays = !day && key.size() > 7 && key.compare(0, 7, kOtherDaysKey) == 0;
    if (!day && !otherDays) return keys.count(ConflictPartner(key)) != 0;
    if (day && keys.count(kOtherDaysKey) == 0) return false;
    const std::string prefix = day ? kOtherDaysKey : kDayKey;
    for (auto it = keys.upper_bound(prefix); it != keys.end() && it->compare(0, prefix.size(), prefix) == 0; ++it)
    {
        if (day ? DaysMeet(key, *it) : DaysMeet(*it, key)) return true;
    }
    return false;
}
// Whether two key lists (ascending, as ConflictKeys and BlockKeys give
// them) conflict.
bool KeysConflict(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whether the transaction is well formed on its own: envelope, the
// "TxInfo" of its kind, owners, inputs, outputs and burnt gas, and every
// signature it carries. No database, no clock comparison; 0, or the
// negative code of the first failing check. Never throws. No prevOut may
// spend an output (SpentOutputs) another prevOut spends. The owner
// signatures (multiSign) are counted before any is verified: exactly one
// per signing owner in owner order (-66 for another count, -69 for another
// signer or order); a multi-signature address's transfer: its own key
// first, then at most 100 more, no key twice (-66). A signature repeated
// word for word is verified once. The owners' signatures of the whole
// transaction are checked right after the envelope, before anything reads
// its data: -77 when one is missing, malformed, by another key or does not
// verify; a declaration's signature by its declared key: -78.
int MemVerifyTransactionTx(const CTransaction& tx);

// ---- The owners' signatures of the whole transaction ----
// The inputs' (vinSign) and the UTXO record's (multiSign) signatures leave
// out the kind, the time, the packager and the "TxInfo" data; whoever
// handles a transaction on its way could change those. So every owner also
// signs the whole transaction: the SHA-256 hex text of it serialized with
// `hash`, `verifySign` and `reserve0` empty (CalcOwnerSignText), which
// covers its input and UTXO signatures too, so it is made last. The
// signatures travel in `reserve0`, which no other transaction fills: one
// per signer of WholeTxSigners, in that order, and for a multi-signature
// declaration one more, last, by the declared key. Each is the lower-case
// hex of the signer's DER public key (44 bytes) followed by that of its
// Ed25519 signature (64 bytes), kOwnerSignTextSize characters, with nothing
// between them. Gas does not count them.
inline constexpr size_t kOwnerSignKeyBytes = 44;
inline constexpr size_t kOwnerSignBytes = 64;
inline constexpr size_t kOwnerSignTextSize = 2 * (kOwnerSignKeyBytes + kOwnerSignBytes);

std::string CalcOwnerSignText(const CTransaction& tx);
// Who signs the whole transaction, in the order of the signatures: every
// owner once, in owner order, but the contracts whose outputs a deploy or
// a call spends (the same signers as of multiSign).
std::vector<std::string> WholeTxSigners(const CTransaction& tx);
// How many signatures `reserve0` must carry: one per WholeTxSigners entry,
// one more for a multi-signature declaration.
size_t OwnerSignCount(const CTransaction& tx);
// The `reserve0` text of the signatures, in the order given.
std::string WriteOwnerSigns(const std::vector<CSign>& signs);
// Reads exactly `count` signatures from a `reserve0` text: false, signs
// cleared, unless it is exactly that many in the form above. Its size is
// compared before a character is read.
bool ReadOwnerSigns(const std::string& text, size_t count, std::vector<CSign>& signs);

// How much older than its block a transaction in it may be, in
// microseconds: the admission window. A packager takes a transaction only
// while it is within that window of its own clock, proposes it only while
// it is 3 s (kProposalTimeMargin) further inside, stamps the block before
// that test and sends it after: an honest block's transactions are less
// than 7 s older than it, which leaves 3 s for its clock being set back in
// between. A block holding an older one (a transaction held back for later
// use) is refused by MemVerifyBlock with -12.
inline constexpr uint64_t kTxTimeWindow = 10'000'000;

// A multi-signature declaration as its "TxInfo" states it.
struct MultiSignDeclaration {
    std::string multiSignPub;          // the key, as written (base64)
    std::vector<std::string> signers;  // "SignAddrList", in order
    uint64_t threshold = 0;            // "SignThreshold"
};

// Reads a declaration's "TxInfo", the one reading the transaction check,
// the store check and the reader of a stored declaration share, so a
// declaration saved is one every later spend can use. Strict types:
// "MultiSignPub" a text, "SignThreshold" an unsigned whole number (no
// 1.0, no -0), "SignAddrList" an array of texts. 0; -1 a key missing or of
// another type, -2 fewer than 2 or more than 100 co-signers, -3 a
// co-signer no normal address, -4 one named twice, -5 fewer co-signers than
// the threshold. Never throws.
int ParseMultiSignDeclaration(const nlohmann::json& info, MultiSignDeclaration& out);

// The data text of a kind's "TxInfo" object as every builder writes it:
// {"TxInfo":...}, compact, every object's keys in ascending byte order,
// text outside ASCII as UTF-8 (a byte that is none replaced).
std::string TxInfoText(const nlohmann::json& txInfo);

// Readable dumps on standard output, one flushed line at a time.
void PrintTx(const CTransaction& tx);
void PrintBlock(const CBlock& block);

}  // namespace ca_algorithm

// Sum hashes of 100-height segments, sign statistics, stake time, the
// inflation table and the daily bonus.
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/global.h"
#include "db/db_api.h"

class DBReader;
class DBReadWriter;

// Sorts the list ascending as byte strings (it stays sorted for the caller),
// joins the texts without separator, drops the very last character of the
// joined text and writes the SHA-256 hash text of the rest into out. Every
// node must drop that character, or no digest agrees across the network.
// An empty list gives the digest of the empty text. Always true.
bool SortedHashesDigest(std::vector<std::string>& hashes, std::string& out);

namespace ca_algorithm {

// For every height in ascending order the SortedHashesDigest of a copy
// of its hashes; out = SortedHashesDigest of those per-height digests,
// which are sorted as text (not by height) before they are joined. The
// result depends only on the set of hashes per height. Always true; an
// empty map gives the digest of the empty text.
bool SumHeightsHash(const std::map<uint64_t, std::vector<std::string>>& height_blocks, std::string& out);

// Segments are the heights k*100+1 .. (k+1)*100; the sum hash of a complete
// segment is stored under its last height. Ceiling: the last height of the
// height's segment (100 for height 0). Floor: the last height of the
// segment before it (0 in the first segment); never pass 0.
uint64_t GetSumHashCeilingHeight(uint64_t height);
uint64_t GetSumHashFloorHeight(uint64_t height);

// SumHeightsHash of the block hashes stored at the heights
// start .. end-1, read through the caller's batch (its uncommitted writes
// included). False, with out unchanged, when a height holds no block.
bool CalculateHeightSumHash(uint64_t start_height, uint64_t end_height, DBReadWriter& db_writer,
                            std::string& sum_hash);

// After the block at this height was written into the batch: stores the
// sum hash of its segment when the segment is complete (rewriting it when a
// fork lands in a complete segment). 0; -1 the top is unreadable, -2 a
// height of the segment holds no block, -3 the write failed. Never commits.
int CalcHeightsSumHash(uint64_t block_height, DBReadWriter& db_writer);

// Sign counts of every signer of the period before the time's, and the
// signers that signed fewer blocks than 110 % of the average number of
// signatures per signer (15 per block). 0; -1 no signer list, -2 a count
// unreadable, -3 no block count, -4 no block or no signer that day.
int GetAbnormalSignAddrListByPeriod(uint64_t& cur_time, std::map<std::string, uint64_t>& abnormal_addr_list,
                                    std::unordered_map<std::string, uint64_t>& addr_sign_cnt);

// Time of the node stake transaction with which the address's node stake,
// summed in time order, first exceeded 99,999,999,999; 0 when it never did
// or the address holds no stake. -1 unknown stake kind, -2 stake list
// unreadable, -3 a stake transaction unreadable, -4 it does not parse, -5
// its data is not the expected JSON. Reads committed data only, through a
// reader of its own whatever reader the caller offers.
int64_t GetPledgeTimeByAddr(const std::string& addr, global::ca::StakeType stake_type,
                            DBReader* db_reader_ptr = nullptr);

// Yearly inflation rate of the time's UTC year (2023 .. 2042) at the
// invested-share column (percent - 1, 0 .. 89). 0; -1 a year without a
// row, -2 a column outside the table.
int GetInflationRate(const uint64_t& cur_time, const uint64_t& column, double& inflation_rate);

// Daily bonus of every counting investor of the bonus address at that time
// (set in values; nothing changes on failure). 0; -1 the bonus address did
// not sign normally the previous day, -2 no investment yesterday, -3 burn
// above circulation, -4 earning rate above 0.22; the failures of the rules
// called, offset by -100 (sign statistics), -200 (investments), -300
// (circulation), -400 (investment total), -500 (burn), -600 (rate).
int CalcBonusValue(uint64_t& cur_time, const std::string& bonus_addr,
                   std::map<std::string, uint64_t>& values);
// The same for the default account now, printing its working.
int CalcBonusValue();

}  // namespace ca_algorithm

// Checks of transactions against the committed store and of whole blocks.
namespace ca_algorithm {

// Every input spends an output its signer still holds. 0; -1 the data of a
// non-transfer does not parse; -2 a signer's output list is unreadable; -3
// a stake by an address that already staked; -4/-6 the stake or investment
// list of an unstake or disinvest is unreadable; -5/-7 the stake or
// investment output is not listed; -8 an output is not held (its hash is
// reported missing, ReportMissingUtxo, when missing_block is on). The hash not found
// goes to missing_utxo when given.
int DoubleSpendCheck(const CTransaction& tx, bool missing_block, std::string* missing_utxo = nullptr);

// When the store check re-executes a deploy's or call's contract: as its
// last stage, under a run slot it waits for (kNow), or not at all (kLater:
// the caller runs VerifyContractTx once its own cheaper checks passed).
enum class ContractRun { kNow, kLater };

// The transaction checked against the committed store for a block of the
// given height: outputs held, amounts balanced (each output counted once),
// the rules of its kind, qualified flow signers and, last, the contract
// run. Only for transactions that passed MemVerifyTransactionTx. 0 or a
// negative code; never writes the store. kTxCannotDecideNow when this node
// could not finish the check (a contract run that ran out of time or
// memory, or a record it could not read): the transaction is neither
// accepted nor refused and is checked again later.
// Beyond the table of the rules: -41 a declaration whose output 0 is not
// the address of its key; a transfer out of a multi-signature address -45
// when it is not declared, -42 its declaration unusable, -43 co-signers
// other in number than its threshold, -44 one not declared or out of the
// declared order (CheckMultiSignCosigners).
int VerifyTransactionTx(const CTransaction& tx, uint64_t height, bool missing_block = false,
                        bool strict_bonus_time = true, ContractRun run = ContractRun::kNow);
inline constexpr int kTxCannotDecideNow = -800;

// A transfer out of a multi-signature address (owner 0): the address must
// be declared, and besides the address's own signature (first, checked
// without the store) it carries exactly the declared threshold of
// signatures of declared co-signers, distinct and in the declaration's
// order, so that a forwarder cannot give the transaction a second hash by
// reordering them. 0; -45 not declared; -42 the declaration cannot be used;
// -43 another number of co-signers; -44 a co-signer not declared or out of
// order; kTxCannotDecideNow when the declaration could not be read.
int CheckMultiSignCosigners(const CTransaction& tx);

// The contract run a kLater store check left out, for a caller holding a
// slot of ContractRunSlots: 0 (also for any other kind), -1 the data does
// not parse, kTxCannotDecideNow, or the run's code as the store check gives
// it.
int VerifyContractTx(const CTransaction& tx);

// The store check's flow-signer stage alone: 0, -37 or -38.
int VerifyFlowSigners(const CTransaction& tx, uint64_t height);
// The same stage for a block's signers after signer 0 and every "Tx"
// transaction at the block's height, each signer read once: 0, -37 or -38.
// A signer whose address is in `excused` passes whatever its standing.
int VerifyBlockFlowSigners(const CBlock& block, const std::set<std::string>& excused = {});

// Adds a stored value text, one amount or several joined by "_", to sum.
// False, with sum unchanged, when a part is no decimal amount or the total
// would pass the largest amount.
bool AddValueText(uint64_t& sum, const std::string& text);

// The gas a deploy or call claims to have used: the value of its first
// output, "VirtualDeployContract" (0 for another output or another kind).
uint64_t ClaimedRunGas(const CTransaction& tx);

// Block on its own: version, size, hash, Merkle root, every block
// signature, kinds, unique hashes, no two transactions sharing a conflict
// key (ConflictKeys: -9), the gas its contract runs claim together (at
// most kMaxBlockRunGas, else -11) and no transaction more than
// kTxTimeWindow older than the block (-12); with is_verify also the stateless check
// of every transaction, in parallel on the work pool. Failed transactions
// go to status in ascending hash order.
int MemVerifyBlock(const CBlock& block, bool is_verify = true, BlockStatus* status = nullptr);

// The full check of a block not yet stored: its place after a stored
// block, its time window (not before its own ancestor 10 heights down, the
// genesis block at most, less 10 s: -8, with -5 / -6 / -7 for an ancestor
// missing, unreadable or not parsing), MemVerifyBlock (codes less 10000)
// and, with is_verify, 20 flow signatures and the store check of every
// transaction in parallel (-10 when one failed). A block already stored
// gives 0 at once. kBlockCannotDecideNow when the block is timed more
// than ca_clock::kMaxAhead ahead of this node's clock ("not now", never a
// verdict), or when no transaction failed but the check of one could not
// be decided on this node now; such transactions are listed in status with
// the code kTxCannotDecideNow, and the block is to be checked again later.
// Without strict_bonus_time (a block to be saved) a claim's time is held
// to the block's own time, never to this node's clock.
int VerifyBlock(const CBlock& block, bool missing_block = false, bool strict_bonus_time = true,
                bool is_verify = true, BlockStatus* status = nullptr);
inline constexpr int kBlockCannotDecideNow = -11;

// Exactly 15 signatures of 15 distinct signing addresses: 0, else -1. The
// count is taken before any address is derived, so a block padded with
// signatures costs nothing more.
int VerifyPreSaveBlock(const CBlock& block);

// The text every block signature signs: the SHA-256 hex of the block
// serialized with an empty signature list.
std::string CalcBlockSignPayload(const CBlock& block);

}  // namespace ca_algorithm

// Applying blocks to the chain state and removing them again.
namespace ca_algorithm {

// Writes every effect of a verified block into the caller's batch, which
// the caller commits only after a 0: the block records, the signers' day
// statistics, spent inputs, new outputs and balances, burnt gas, the
// records of each transaction kind and a completed segment's sum hash.
// 0 also for a block already stored; else the negative code of the first
// failing step (the sum hash's code lowered by 10000). The writes before a
// failure stay in the batch. A transaction that pays one address several
// times stores its amounts joined by "_" under (hash, address).
int SaveBlock(DBReadWriter& db_writer, const CBlock& block, global::ca::SaveType save_type,
              global::ca::BlockObtainMean obtain_mean);

// Removes one stored block's effects inside the caller's batch; 0 also for
// a hash that is not stored, else the negative code of the failing step;
// -90 for the genesis block, which is never removed.
int DeleteBlock(DBReadWriter& db_writer, const std::string& block_hash);

// Remove every block above the height, or the block and every block built
// on it or spending its transactions, highest first, committing after
// every tenth block and the last; the removed blocks are then reported
// (ReportRolledBack) lowest first. 0; their own negative codes, or the removal's
// code lowered by 1000 (a failure keeps the batches already committed: it
// is logged at error with the blocks removed and those still stored, and
// the removed ones are reported as removed by a rollback that did not
// complete). RollBackByHash refuses the genesis block with -11, and gives
// -7 when every block went but the top could not be set after them
// (reported likewise).
int RollBackToHeight(uint64_t height);
int RollBackByHash(const std::string& block_hash);
// As above; `removed` gets every block whose removal was committed, in the
// order they went (each before the blocks it depends on), also when the
// rollback then fails: putting them back in the reverse order restores the
// store.
int RollBackByHash(const std::string& block_hash, std::vector<CBlock>& removed);
// The hashes of the blocks and transactions a block depends on: its
// parent, the transactions whose outputs it spends and those whose
// contract state or code its runs used ("DeployHash", "PrevHash").
std::vector<std::string> DependsOn(const CBlock& block);
// What RollBackByHash would remove with the block, nothing removed: the
// block first, then every stored block that depends on it (built on it,
// spending what it made, running on contract state it wrote); empty for a
// block that is not stored. 0 or RollBackByHash's code.
int DependentsOf(const std::string& block_hash, std::vector<CBlock>& dependents);

// Lowers `height` past every height whose block list `hashes_at` finds
// missing or empty, down to 0 at most. DB_SUCCESS, or the first other
// status the lookup gives, with `height` at the height that gave it.
DBStatus HighestFullHeight(const std::function<DBStatus(uint64_t, std::vector<std::string>&)>& hashes_at,
                           uint64_t& height);

}  // namespace ca_algorithm
