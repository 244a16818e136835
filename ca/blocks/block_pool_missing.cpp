// Fetching blocks that a check found missing: by output (the block holding
// a transaction whose output was not found) and by hash (a previous block,
// or the block of a transaction a block spends), and the answers to both.
#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <thread>

#include "ca/rules/chain_rules.h"
#include "ca/rules/tx_shape.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/clock.h"
#include "ca/blocks/sync_peers.h"
#include "ca/flow/tx_flow.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/peer_auth.h"
#include "utils/accounts/hash.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {
// Turns records of missing hashes into requests to selected peers and feeds the checked replies
// back into the block pool. Each fetch registers a wait under a message id, sends the request with
// that id, and blocks until the ack handlers have passed in enough answers or time runs out.
// Fetched copies go through CheckFetched before they count, since a peer may send anything. The
// fetch by output accepts a block when the genuine copies agree byte for byte, while the fetch by
// hash counts votes per hash. The lists of missing items are shared between threads, so their
// mutexes are released before any network wait begins.
constexpr uint64_t kSecond = 1000000ULL;
// With kSeekMinAge this makes a window: a record 10 seconds old is left alone, one 20 seconds old
// is asked for, and one 31 seconds old is dropped. Times are in microseconds.
constexpr uint64_t kSeekDropAge = 30 * kSecond;
constexpr uint64_t kSeekMinAge = 15 * kSecond;
// Compared with "greater than", so a record whose count starts at 0 is still asked for at counts
// 0, 1, 2 and 3, and is dropped when a pass finds it at 4.
constexpr uint64_t kSeekMaxRequests = 3;
constexpr uint32_t kFetchPeers = 10;
constexpr uint32_t kFetchWaitSeconds = 30;

// Answers expected of n asked peers: four fifths, at least one.
uint32_t Expected(size_t asked)
{
    // The cast truncates: 10 asked gives 8, 4 asked gives 3, and 1 asked gives 0, which the
    // maximum raises to 1 so that a wait never expects zero answers.
    return std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<double>(asked) * 0.8));
}

// What a fetched item is. It counts only when it is what was asked (that
// block, or one holding the asked transaction) and a genuine copy: the
// block hash does not cover the signatures, so a copy with the right hash
// and bad signatures or signers would only fail its save and keep a good
// copy out. What was asked is tested first, the signatures last.
enum class Fetched { unasked, broken, genuine };
// The difference between the two refusals matters to SendBlockByHashReq: it skips an unasked item
// but discards the whole answer over a broken one. Empty, malformed or wrongly hashed data
// therefore counts as unasked, and broken is kept for a block that matches the request but fails
// its origin check.
Fetched CheckFetched(const std::string& raw, const std::string& hash, bool tx_or_block, CBlock& block)
{
    // The bounds are tested on the raw bytes, so a record outside them is refused before the
    // parser builds any objects from it.
    if (raw.empty() || !WithinRecordBounds(CBlock::descriptor(), raw) || !block.ParseFromString(raw))
        return Fetched::unasked;
    // The hash field is only the sender's claim. Recomputing it ties the content to the hash, and
    // the comparison with the asked hash below relies on that.
    if (ca_algorithm::CalcBlockHash(block) != block.hash()) return Fetched::unasked;
    const bool asked = !tx_or_block ? block.hash() == hash
                                    : std::any_of(block.txs().begin(), block.txs().end(), [&](const CTransaction& tx) {
                                          // A transaction's hash field is likewise recomputed, but
                                          // only after the cheap comparisons have matched, so a
                                          // block with many transactions costs few hash
                                          // calculations.
                                          return GetTransactionType(tx) == 1 && tx.hash() == hash &&
                                                 ca_algorithm::CalcTransactionHash(tx) == hash;
                                      });
    if (!asked) return Fetched::unasked;
    return BlockHelper::VerifyBlockOrigin(block) == 0 ? Fetched::genuine : Fetched::broken;
}

// Steps shared by both fetches: chain height, top, stakers, peers, a wait
// for those peers. 0 or -1 .. -5.
int PrepareFetch(std::vector<std::string>& nodes, std::string& msg_id)
{
    // No fetch starts while the chain height cannot be told, for example when no peer is
    // connected.
    uint64_t chain_height = 0;
    if (!BlockHelper::obtain_chain_height(chain_height)) return -1;
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -2;
    std::vector<std::string> stakers;
    const DBStatus status = reader.GetStakeAddress(stakers);
    // Having no stakers recorded is not an error: the peer choice then runs with an empty list.
    if (status != DB_SUCCESS && status != DB_NOT_FOUND) return -3;
    if (SyncPeers::GetQualifiedSyncNodes(kFetchPeers, stakers, nodes) != 0 || nodes.empty())
    {
        ERRORLOG("get sync node fail");
        return -4;
    }
    // The set drops repeated names, so the expected number of answers is worked out from distinct
    // peers.
    const std::set<std::string> asked(nodes.begin(), nodes.end());
    // The wait is created before anything is sent, because the request must carry its msg_id and a
    // quick answer must find the wait already there.
    if (!GlobalDataManager::GetGlobalDataManager()->CreateWait(kFetchWaitSeconds, Expected(asked.size()), asked,
                                                               msg_id))
    {
        return -5;
    }
    return 0;
}

// The request for the blocks of these hashes (true: the block holding
// that transaction) under the wait msg_id.
GetBlockByHashReq ByHashRequest(const std::string& msg_id, const std::map<std::string, bool>& missing)
{
    GetBlockByHashReq req;
    req.set_addr(net_get_self_node_id());
    req.set_msg_id(msg_id);
    for (const auto& [hash, tx_or_block] : missing)
    {
        HashType* item = req.add_missinghashs();
        // The peer copies this hash unchanged into its answer, even when it names a transaction,
        // and that is how an answer is matched to its request.
        item->set_hash(hash);
        item->set_tx_or_block(tx_or_block);
    }
    return req;
}

// Sends the request to every node and waits for the answers: 0, or -6 when
// too few came and they are no quorum.
template <typename Req>
int AskAndAwait(const std::vector<std::string>& nodes, const Req& req, const std::string& msg_id,
                WaitAnswers& answers)
{
    for (const std::string& node : nodes)
    {
        net_send_message<Req>(node, req, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Chain);
    }
    // A wait that ends short is not yet a failure: the answers that did come are accepted if
    // check_byzantine finds them enough for the number of nodes asked.
    if (!GlobalDataManager::GetGlobalDataManager()->WaitData(msg_id, answers) &&
        !SyncPeers::check_byzantine(static_cast<int>(nodes.size()), static_cast<int>(answers.answers.size())))
    {
        ERRORLOG("wait sync height time out send:{} recv:{}", nodes.size(), answers.answers.size());
        return -6;
    }
    return 0;
}
}  // namespace

void BlockHelper::SetMissingPrehash() { missing_prehash = true; }
void BlockHelper::ResetMissingPrehash() { missing_prehash = false; }

void BlockHelper::PushMissUTXO(const std::string& tx_hash)
{
    std::lock_guard<std::mutex> lock(utxo_mutex);
    // Nothing stops the same hash from being pushed twice; PopMissUTXO removes every copy at once.
    missing_utxos.push_back(tx_hash);
    // Going over the limit empties the whole list, the hash just pushed included. Fetches already
    // running keep their entries in fetching_utxos and finish as usual.
    if (missing_utxos.size() > kMaxMissingUtxos) missing_utxos.clear();
}

void BlockHelper::PopMissUTXO(const std::string& utxo)
{
    // Both mutexes are taken in one step, which avoids a deadlock with a thread that takes the
    // same two in another order.
    std::scoped_lock lock(pool_mutex, utxo_mutex);
    // Frees one of the kMaxUtxoFetches places and allows this hash to be fetched again should it
    // be pushed later.
    fetching_utxos.erase(utxo);
    missing_utxos.erase(std::remove(missing_utxos.begin(), missing_utxos.end(), utxo), missing_utxos.end());
}

int BlockHelper::GetMissBlock()
{
    std::string utxo;
    {
        std::lock_guard<std::mutex> lock(utxo_mutex);
        if (missing_utxos.empty())
        {
            INFOLOG("utxo is empty!");
            return 0;
        }
        // Only the newest entry is looked at. While it is being fetched, this call returns 0 and
        // starts nothing for the older ones.
        utxo = missing_utxos.back();
        if (fetching_utxos.count(utxo) != 0 || fetching_utxos.size() >= kMaxUtxoFetches) return 0;
        // Marked under the same lock as the test above, so two callers cannot both start a fetch
        // of this hash. The mark is lifted by PopMissUTXO when the fetch ends.
        fetching_utxos.insert(utxo);
    }
    // The fetch can block for the whole wait, so it gets a thread of its own. The hash is captured
    // by value because the detached thread outlives this call.
    std::thread([utxo] { SendBlockByUtxoReq(utxo); }).detach();
    return 1;
}

void BlockHelper::AddMissingHash(const std::string& hash, uint64_t time, bool tx_or_block, const std::string& sender)
{
    // Guards missing_blocks and missing_shares together. Each record needs its matching share
    // entry, so both must change under the same lock.
    std::lock_guard<std::mutex> lock(missing_mutex);
    // One record a hash, whatever time a later sender gives it.
    if (std::any_of(missing_blocks.begin(), missing_blocks.end(), [&](const MissingBlock& m) { return m.hash == hash; }))
        return;
    const MissingBlock record(hash, time, tx_or_block);
    // A sender that has used up its share is refused even when the set still has free places.
    if (!missing_shares.HasRoom(sender))
    {
        ERRORLOG("missing_blocks: {} holds its share, {} not recorded", sender, hash);
        return;
    }
    while (missing_blocks.size() >= kMaxMissingBlocks)
    {
        // Full: the address holding the most gives way, never one that
        // holds less than this record's sender.
        const std::string out = missing_shares.Displaceable(sender);
        if (out.empty())
        {
            ERRORLOG("missing_blocks is full, {} not recorded", hash);
            return;
        }
        // The share goes even if no record with that hash is found, so that the next round of the
        // loop is not offered the same hash again.
        missing_shares.Remove(out);
        auto found = std::find_if(missing_blocks.begin(), missing_blocks.end(),
                                  [&](const MissingBlock& m) { return m.hash == out; });
        if (found != missing_blocks.end()) missing_blocks.erase(found);
    }
    missing_blocks.insert(record);
    missing_shares.Add(hash, sender);
}

void BlockHelper::SeekBlockThread()
{
    std::map<std::string, bool> request;
    {
        // Held for the whole scan, database lookups included, but released before the request is
        // sent, as that may wait for peers for many seconds.
        std::lock_guard<std::mutex> lock(missing_mutex);
        if (missing_blocks.empty())
        {
            DEBUGLOG("missing_blocks.empty() == true");
            return;
        }
        DEBUGLOG("SeekBlockThread start");
        const uint64_t now = ca_clock::Now();
        std::vector<std::set<MissingBlock>::iterator> removals;
        DBReader reader;
        for (auto it = missing_blocks.begin(); it != missing_blocks.end(); ++it)
        {
            // The subtraction is unsigned. A record timed ahead of this clock gets age 0 instead
            // of a huge value that would drop it at once.
            const uint64_t age = now > it->time ? now - it->time : 0;
            if (age > kSeekDropAge || *it->trigger_count > kSeekMaxRequests)
            {
                DEBUGLOG("missing_Hash:{}, timeout:({}),*iter->trigger_count:({}),*iter->tx_or_block_:{}", it->hash,
                         age > kSeekDropAge, *it->trigger_count > kSeekMaxRequests, *it->tx_or_block_);
                // Removal is put off until the scan is over. Erasing from a set leaves the other
                // iterators valid, so the collected ones can still be used then.
                removals.push_back(it);
                continue;
            }
            // Ending the scan here, rather than skipping one record, relies on the set running
            // from the oldest time to the newest: everything after this record is then too young
            // as well.
            if (age <= kSeekMinAge) break;
            const bool duplicate = request.count(it->hash) != 0;
            // A pass asks for a bounded number of hashes; the rest wait
            // for later passes without being counted.
            if (!duplicate && request.size() >= kMaxSeekHashes) continue;
            std::string found;
            // The block may have arrived by another route since it was recorded. For a transaction
            // hash, knowing which block holds it is enough to drop the record.
            const DBStatus status = *it->tx_or_block_ ? reader.GetBlockHashByTransactionHash(it->hash, found)
                                                      : reader.GetBlockByBlockHash(it->hash, found);
            if (status == DB_SUCCESS)
            {
                removals.push_back(it);
                continue;
            }
            if (!duplicate)
            {
                DEBUGLOG("missing_Hash:{},*iter->trigger_count:{},*iter->tx_or_block_:{}", it->hash,
                         *it->trigger_count, *it->tx_or_block_);
                request[it->hash] = *it->tx_or_block_;
            }
            else
            {
                removals.push_back(it);
            }
            // Elements of a set are const, so the count sits behind a pointer and can change
            // without taking the record out and putting it back. Only records that reach this
            // point use up one of their tries.
            ++*it->trigger_count;
        }
        for (auto it : removals)
        {
            DEBUGLOG("missing_blocks.erase_Hash:{}", it->hash);
            // The share is given up first, because the hash is read from the record that the next
            // line destroys.
            missing_shares.Remove(it->hash);
            missing_blocks.erase(it);
        }
    }
    // The call blocks until answers come or the wait ends, so the next pass in this thread starts
    // only after that.
    if (!request.empty()) SendBlockByHashReq(request);
}

void BlockHelper::AddSeekBlock(const SeekBlocks& blocks)
{
    std::lock_guard<std::mutex> lock(pool_mutex);
    for (const auto& [block, asked] : blocks)
    {
        // The block may have entered the pool while the fetch was under way; a second copy is
        // skipped.
        if (hash_pending_blocks.count(block.hash()) != 0 || Oversized(block)) continue;
        // Agreed on by a quorum of peers, yet it takes a place only as a
        // broadcast block would.
        if (VerifyIntakeStanding(block) != 0) continue;
        MagicSingleton<ZAVbenchmark>::GetInstance()->AddBlockPoolSaveMapStart(block.hash());
        WaitForMissing(block);
        DEBUGLOG("AddSeekBlock missing_block_hash:{}, tx_or_block_hash:{}", block.hash().substr(0, 6), asked);
    }
}

int SendBlockByUtxoReq(const std::string& utxo)
{
    // Whatever the outcome, this fetch's hash leaves the stack.
    struct Pop {
        const std::string& utxo;
        ~Pop() { MagicSingleton<BlockHelper>::GetInstance()->PopMissUTXO(utxo); }
    } pop{utxo};

    DEBUGLOG("begin get missing block utxo {}", utxo);
    std::vector<std::string> nodes;
    std::string msg_id;
    const int prepared = PrepareFetch(nodes, msg_id);
    if (prepared != 0) return prepared;

    GetBlockByUtxoReq req;
    req.set_addr(net_get_self_node_id());
    req.set_utxo(utxo);
    req.set_msg_id(msg_id);
    WaitAnswers answers;
    // Even a failed wait leads through the destructor of pop, so a hash that nobody answers for
    // does not hold its fetch place forever.
    const int waited = AskAndAwait(nodes, req, msg_id, answers);
    if (waited != 0) return waited;

    bool any_raw = false;
    std::string reference;
    CBlock block;
    for (const std::string& answer : answers.answers)
    {
        GetBlockByUtxoAck ack;
        if (!ack.ParseFromString(answer)) continue;
        if (!ack.block_raw().empty()) any_raw = true;
        CBlock candidate;
        // Bad copies are passed over rather than ending the fetch: if 8 peers answer and 7 send
        // nothing usable, the one genuine copy is still taken.
        if (CheckFetched(ack.block_raw(), utxo, true, candidate) != Fetched::genuine) continue;
        // An empty reference can stand for "none yet" because CheckFetched never calls empty data
        // genuine.
        if (reference.empty())
        {
            reference = ack.block_raw();
            block = candidate;
        }
        else if (ack.block_raw() != reference)
        {
            ERRORLOG("get different block");
            return -7;
        }
    }
    if (reference.empty())
    {
        if (!any_raw)
        {
            ERRORLOG("block_raw is empty!");
            return -8;
        }
        // Reached when data came but none of it passed CheckFetched, so besides unparsable bytes
        // it covers a wrong block and bad signatures.
        ERRORLOG("block_raw parse fail!");
        return -9;
    }
    MagicSingleton<BlockHelper>::GetInstance()->AddMissingBlock(block);
    return 0;
}

int SendBlockByUtxoAck(const std::string& utxo, const std::string& addr, const std::string& msg_id)
{
    DEBUGLOG("handle get missing block utxo {}", utxo);
    DBReader reader;
    std::string block_hash;
    // On this and the failures below nothing is sent back, so the asker's wait simply gets no
    // answer from this node.
    if (reader.GetBlockHashByTransactionHash(utxo, block_hash) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockHashByTransactionHash fail!");
        return -1;
    }
    std::string raw;
    if (reader.GetBlockByBlockHash(block_hash, raw) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockByBlockHash fail!");
        return -2;
    }
    if (raw.empty())
    {
        ERRORLOG("blockstr is empty fail!");
        return -3;
    }
    GetBlockByUtxoAck ack;
    ack.set_addr(net_get_self_node_id());
    ack.set_utxo(utxo);
    ack.set_msg_id(msg_id);
    ack.set_block_raw(raw);
    net_send_message<GetBlockByUtxoAck>(addr, ack, net_com::kCompress_True, net_com::kEncrypt_False,
                                        net_com::kPriority_Chain);
    return 0;
}

int SendBlockByHashReq(const std::map<std::string, bool>& missing)
{
    DEBUGLOG("SendBlockByHashReq Start");
    std::vector<std::string> nodes;
    std::string msg_id;
    const int prepared = PrepareFetch(nodes, msg_id);
    if (prepared != 0) return prepared;

    const GetBlockByHashReq req = ByHashRequest(msg_id, missing);
    WaitAnswers answers;
    const int waited = AskAndAwait(nodes, req, msg_id, answers);
    if (waited != 0) return waited;

    size_t parsed = 0;
    // hash -> (count, first genuine copy). An answer carrying a copy of an
    // asked block that is not genuine gives no vote at all; it still counts
    // among the answers, so it cannot lower the quorum.
    std::map<std::string, std::pair<uint64_t, std::string>> tally;
    for (const std::string& answer : answers.answers)
    {
        GetBlockByHashAck ack;
        if (!ack.ParseFromString(answer)) continue;
        // Counted before the content is judged. This is the base of the quorum, so an answer with
        // no usable blocks makes it harder to reach, not easier.
        ++parsed;
        std::map<std::string, std::string> votes;  // one vote per hash and answer
        bool genuine = true;
        for (const HashType& item : ack.blocks())
        {
            // Whether the hash means a block or a transaction is taken from this node's own
            // request, not from the flag in the answer.
            auto asked = missing.find(item.hash());
            if (asked == missing.end() || votes.count(item.hash()) != 0) continue;
            CBlock block;
            const Fetched fetched = CheckFetched(item.block_raw(), item.hash(), asked->second, block);
            if (fetched == Fetched::unasked) continue;
            if (fetched == Fetched::broken)
            {
                ERRORLOG("{} sent a copy of {} that is not genuine: its answer is not counted", ack.addr(),
                         item.hash().substr(0, 6));
                genuine = false;
                break;
            }
            // Votes are held per answer and reach the tally only when the whole answer has been
            // read, so a broken copy near its end also cancels the good ones before it.
            votes.emplace(item.hash(), item.block_raw());
        }
        if (!genuine) continue;
        for (const auto& [hash, raw] : votes)
        {
            // The first genuine copy is kept; every answer counts once.
            auto [entry, fresh] = tally.try_emplace(hash, 0, raw);
            (void)fresh;
            ++entry->second.first;
        }
    }

    // The division comes first and drops the remainder: 10 answers give 8, so 9 votes are needed,
    // and 8 answers give 4, so 5 are needed.
    const uint64_t needed = parsed / 5 * 4;
    BlockHelper::SeekBlocks found;
    for (const auto& [hash, entry] : tally)
    {
        if (entry.first <= needed) continue;
        CBlock block;
        if (!block.ParseFromString(entry.second))
        {
            ERRORLOG("block_raw parse fail!");
            return -7;
        }
        found.emplace_back(block, hash);
    }
    // The blocks enter the pool in a pool task instead of this thread. The list is captured by
    // value since this function may return before the task runs.
    MagicSingleton<taskPool>::GetInstance()->commit_syncBlock_task(
        [found] { MagicSingleton<BlockHelper>::GetInstance()->AddSeekBlock(found); });
    return 0;
}

std::map<std::string, CBlock> FetchGenuineBlocks(const std::vector<std::string>& peers,
                                                const std::vector<std::string>& hashes, uint32_t timeout_s)
{
    std::map<std::string, bool> wanted;
    // Repeats collapse in the map and hashes past the limit are left out: HandleBlockByHashReq
    // ignores a request with more than kMaxSeekHashes entries altogether.
    for (const std::string& hash : hashes)
        if (wanted.size() < BlockHelper::kMaxSeekHashes) wanted.emplace(hash, false);
    const std::set<std::string> asked(peers.begin(), peers.end());
    if (wanted.empty() || asked.empty()) return {};
    // The judge keeps the first genuine copy of each block; the wait ends
    // once each has one. A copy that is not genuine only costs its checks.
    auto found = std::make_shared<std::map<std::string, CBlock>>();
    // Shares the result map through a shared pointer, so the map stays alive for as long as the
    // registry keeps the judge.
    const auto decide = [found, wanted](const std::string&, const std::string& answer) {
        GetBlockByHashAck ack;
        if (!ack.ParseFromString(answer)) return false;
        for (const HashType& item : ack.blocks())
        {
            // A block already found is not checked again, which spares the signature checks for
            // every later copy.
            if (wanted.count(item.hash()) == 0 || found->count(item.hash()) != 0) continue;
            CBlock block;
            if (CheckFetched(item.block_raw(), item.hash(), false, block) == Fetched::genuine)
                found->emplace(item.hash(), std::move(block));
        }
        return found->size() == wanted.size();
    };
    GlobalDataManager* registry = GlobalDataManager::GetGlobalDataManager();
    std::string msg_id;
    // The count is set to all asked peers, so without the judge's early end the wait goes on until
    // everyone has answered or timeout_s has passed.
    if (!registry->CreateWait(timeout_s, static_cast<uint32_t>(asked.size()), asked, decide, msg_id)) return {};
    const GetBlockByHashReq req = ByHashRequest(msg_id, wanted);
    for (const std::string& peer : asked)
        net_send_message<GetBlockByHashReq>(peer, req, net_com::kCompress_True, net_com::kEncrypt_False,
                                            net_com::kPriority_Chain);
    WaitAnswers answers;
    // The outcome is not tested, because a partial result is useful: a caller asking for 5 blocks
    // may get 3 and must look for each hash in the map.
    registry->WaitData(msg_id, answers);
    // The judge is told nothing more once the wait has returned.
    return *found;
}

namespace
{
constexpr size_t kRememberedNamers = 256;
constexpr auto kUndeliveredFor = std::chrono::seconds(600);
std::mutex undelivered_mutex;
// Kept in order of recording, oldest at the front, since entries are added only at the back. The
// steady clock keeps ages right when the system time is changed.
std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> undelivered;
}  // namespace

void RecordUndelivered(const std::vector<std::string>& namers)
{
    std::lock_guard<std::mutex> lock(undelivered_mutex);
    const auto now = std::chrono::steady_clock::now();
    for (const std::string& namer : namers)
    {
        // A namer recorded again is held from now, once.
        undelivered.erase(std::remove_if(undelivered.begin(), undelivered.end(),
                                         [&](const auto& entry) { return entry.first == namer; }),
                          undelivered.end());
        // The older entry of this namer is already gone here, so recording it again in a full list
        // does not push out another one.
        if (undelivered.size() >= kRememberedNamers) undelivered.pop_front();
        undelivered.emplace_back(namer, now);
    }
}

std::set<std::string> NamedUndelivered(const std::vector<std::string>& peers)
{
    const std::set<std::string> wanted(peers.begin(), peers.end());
    std::set<std::string> found;
    std::lock_guard<std::mutex> lock(undelivered_mutex);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [namer, when] : undelivered)
        if (now - when < kUndeliveredFor && wanted.count(namer) != 0) found.insert(namer);
    return found;
}

void ForgetUndelivered()
{
    std::lock_guard<std::mutex> lock(undelivered_mutex);
    undelivered.clear();
}

std::string UnforeseenRank(const std::string& hash)
{
    // Drawn once, on the first call, and kept for the life of the process. Ranks can therefore be
    // compared within one run but not between runs or nodes.
    static const std::string key = [] {
        std::random_device device;
        std::string drawn;
        for (int i = 0; i < 8; ++i) drawn += std::to_string(device()) + ":";
        return drawn;
    }();
    return getsha256hash(key + hash);
}

int SendBlockByHashAck(const std::map<std::string, bool>& missing, const std::string& addr,
                       const std::string& msg_id)
{
    GetBlockByHashAck ack;
    ack.set_addr(net_get_self_node_id());
    ack.set_msg_id(msg_id);
    // One hash that cannot be served does not spoil the rest. If the first of three is unknown and
    // the others are found, two blocks are sent and the result is 0; the remembered code is
    // returned only when there is nothing to send.
    int first_failure = 0;
    DBReader reader;
    for (const auto& [hash, tx_or_block] : missing)
    {
        std::string block_hash = hash;
        if (tx_or_block && reader.GetBlockHashByTransactionHash(hash, block_hash) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockHashByTransactionHash fail!");
            if (first_failure == 0) first_failure = -1;
            continue;
        }
        std::string raw;
        if (reader.GetBlockByBlockHash(block_hash, raw) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockByBlockHash fail!");
            if (first_failure == 0) first_failure = -2;
            continue;
        }
        if (raw.empty())
        {
            ERRORLOG("blockstr is empty fail!");
            if (first_failure == 0) first_failure = -3;
            continue;
        }
        HashType* item = ack.add_blocks();
        // The asked hash goes back, not block_hash: for a transaction they differ, and the asker
        // looks the item up by what it asked.
        item->set_hash(hash);
        item->set_tx_or_block(tx_or_block);
        item->set_block_raw(raw);
    }
    if (ack.blocks_size() == 0) return first_failure;
    net_send_message<GetBlockByHashAck>(addr, ack, net_com::kCompress_True, net_com::kEncrypt_False,
                                        net_com::kPriority_Chain);
    return 0;
}

int HandleBlockByUtxoReq(const std::shared_ptr<GetBlockByUtxoReq>& msg, const msg_data& from)
{
    // The address in the message must be the peer registered on this connection, so nobody can
    // have a large answer sent to someone else.
    if (msg->addr().empty() || net_com::registered_peer(from) != msg->addr()) return 0;
    // The stored block read and its answer (framed and compressed),
    // charged to the asker first.
    const HeldExtra held(from.intake, 3 * ca_algorithm::kMaxBlockSize);
    if (!held.ok()) return 0;
    SendBlockByUtxoAck(msg->utxo(), msg->addr(), msg->msg_id());
    return 0;
}

int HandleBlockByUtxoAck(const std::shared_ptr<GetBlockByUtxoAck>& msg, const msg_data& from)
{
    // The same test keeps a peer from answering in another's name, which would let it cast more
    // than one vote.
    if (msg->addr().empty() || net_com::registered_peer(from) != msg->addr()) return 0;
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
    return 0;
}

int HandleBlockByHashReq(const std::shared_ptr<GetBlockByHashReq>& msg, const msg_data& from)
{
    if (msg->addr().empty() || net_com::registered_peer(from) != msg->addr()) return 0;
    // Repeats count towards this limit, as it is tested before the map merges them; the charge
    // below is for distinct hashes only.
    if (static_cast<size_t>(msg->missinghashs_size()) > BlockHelper::kMaxSeekHashes) return 0;
    std::map<std::string, bool> missing;
    for (const HashType& item : msg->missinghashs()) missing[item.hash()] = item.tx_or_block();
    // The stored blocks read and their answer (framed and compressed),
    // charged to the asker first.
    const HeldExtra held(from.intake, 3 * missing.size() * ca_algorithm::kMaxBlockSize);
    if (!held.ok()) return 0;
    SendBlockByHashAck(missing, msg->addr(), msg->msg_id());
    return 0;
}

int HandleBlockByHashAck(const std::shared_ptr<GetBlockByHashAck>& msg, const msg_data& from)
{
    if (msg->addr().empty() || net_com::registered_peer(from) != msg->addr()) return 0;
    net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg);
    return 0;
}
