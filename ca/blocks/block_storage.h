// BlockStroage: the packager's store of blocks in the making.
//
// - Signature collections: the own proposal and the verify nodes' signed
//   copies, per block hash; the 100 ms tick broadcasts a block once it
//   carries 15 signatures and drops it 10 s after its time.
// - Report collections: the failure reports of verify nodes (before the
//   broadcast) and level-1 relays (after it); enough of them rebuild the
//   block without the transactions most of them named.
// - Seek tasks: per height, the hash that the peers agree the block at that
//   height has; the block builder takes its previous hash from there.
// One instance per process: MagicSingleton<BlockStroage>; the constructor
// starts the tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "common/thread_pool.h"
#include "common/timer.h"

struct msg_data;

// Stage of a report collection: reports come from the verify nodes of the
// proposal, then, once the block is broadcast, from its level-1 relays.
enum BroadcastType { verifyBroadcast = 0, level1Broadcast = 1 };

// The failure reports collected on one block.
struct BlockStatusWrapper {
    std::string blockHash;
    CBlock block;  // the proposal, then the broadcast 15-signature block
    BroadcastType broadcastType = verifyBroadcast;
    uint32_t verifyNodesNumber = 0;  // reports that rebuild in the verifier stage
    uint32_t castNum = 0;            // level-1 relays of the broadcast
    std::vector<BlockStatus> blockStatusList;  // accepted reports of this stage
    std::set<std::string> verifyNodes;         // verify nodes yet to report
    std::set<std::string> level1Nodes;         // relays yet to report
    std::set<uint32_t> reporterAddresses;      // remote addresses heard in this stage
    std::map<std::string, Vrf> vrfMap;    // flow-signer records, and the block's own
    std::map<std::string, Vrf> txvrfMap;  // packager-choice records
};

// Agreed hash at a height and the agreement in percent; ("", 0) on failure.
using SeekPreHashResult = std::pair<std::string, uint16_t>;

class BlockStroage {
    friend struct CacheDump;  // the developer console's cache report
public:
    BlockStroage();
    ~BlockStroage();
    BlockStroage(const BlockStroage&) = delete;
    BlockStroage& operator=(const BlockStroage&) = delete;

    // The 100 ms tick: BlockCheck, then ExpiredDeleteCheck.
    void StartTimer();
    void StopTimer();
    bool TimerRunning() const { return !_blockTimer.IsExpired(); }

    // ---- Signature collections ----
    // Registers the own signed proposal; a second one of the same hash is
    // ignored. 0.
    int AddBlock(const BlockMsg& msg);
    // Adds a verify node's two-signature copy: -1 when the block does not
    // carry exactly two signatures; else 0, also when it is ignored (no
    // collection, collection full, or this signer's copy already held).
    int UpdateBlock(const BlockMsg& msg);
    // Appends the second signature of every copy to the first message's
    // block, in arrival order.
    void composeEndBlockmsg(std::vector<BlockMsg>& msgs);
    // One tick: broadcasts complete blocks, drops blocks 10 s from their
    // time, gives up proposals short of signatures (their entries back in
    // the pool, without what enough refusals named); either way the
    // collection goes.
    void BlockCheck();
    // Erases a collection; the caller holds the block lock.
    void Remove(const std::string& hash);
    // True when no collection is held under the hash.
    bool isBlock(const std::string& hash);

    // ---- Report collections ----
    // Opens the verifier stage of an own proposal.
    void AddBlockStatus(const std::string& blockHash, const CBlock& block, const std::vector<std::string>& verifyNodes,
                        const Vrf& vrf);
    // Switches a collection to the broadcast stage: from now on only the
    // nodes the broadcast delivered to may report.
    void AddBlockStatus(const std::string& blockHash, const CBlock& block, const std::set<std::string>& relays);
    // Records a report; the report that reaches the threshold schedules the
    // rebuild on the block pool. A report that came over the network names
    // the remote address it came from: one report per address counts in a
    // stage, however many identities speak from there (a further one is
    // refused after CheckData took its sender, logged with -8).
    void AddBlockStatus(const BlockStatus& status, std::optional<uint32_t> from_address = std::nullopt);
    // 0, or why the report is refused: -1 status not negative, -2 unknown
    // block, -3 / -5 sender not expected in the verifier / broadcast stage,
    // -4 / -6 enough reports already, -7 more than 5 s after the block's
    // time. The status lock is held.
    int CheckData(const BlockStatus& status);
    // Forgets collections 15 s after their block's time.
    void ExpiredDeleteCheck();
    // Builds the block again without the reported and timed-out
    // transactions and submits it as a new own proposal. A transaction left
    // out only because its verify nodes could not decide it now goes back to
    // the pool for a later proposal.
    void newbuildBlockByBlockStatus(const std::string& blockHash);
    // Header of a rebuilt block: same height and previous hash, new time,
    // Merkle root and hash. 0.
    int initNewBlock(const CBlock& oldBlock, CBlock& newBlock);

    // ---- Previous-hash seeking ----
    // The result of the height's task; not valid when there is none.
    std::shared_future<SeekPreHashResult> GetPrehash(uint64_t height);
    bool is_seek_task(uint64_t height);
    // Starts a task for the height unless one is held.
    void commit_seek_task(uint64_t height);
    // Starts a task for the height, replacing a held one.
    void Force_commit_seek_task(uint64_t height);
    // The body of a task: asks up to 10 peers for their hashes at the height.
    SeekPreHashResult SeekPreHashThread(uint64_t seekHeight);
    // Asks the nodes and takes a hash at least 70 % of the answers name.
    SeekPreHashResult SeekPreHashByNode(const std::vector<std::string>& nodes, uint64_t seekHeight,
                                        uint64_t selfNodeHeight, uint64_t chainHeight);

    // Seek tasks that run at once; further ones wait for a thread.
    static constexpr size_t kSeekThreads = 8;

protected:
    // Starts the task and files its future; the seek lock is held.
    void SubmitSeekTask(uint64_t height);

    std::shared_mutex _blockMutex;
    std::map<std::string, std::vector<BlockMsg>> _blockCnt;
    // When the last copy of each collection came in (block lock).
    std::map<std::string, uint64_t> _lastCopyAt;

    std::shared_mutex _prehashMutex;
    std::map<uint64_t, std::shared_future<SeekPreHashResult>> _preHashMap;

    std::mutex _statusMutex;
    std::map<std::string, BlockStatusWrapper> _blockStatusMap;
    const double _failureRate = 0.75;

    // Seek tasks run on threads of their own: they wait for answers that
    // the syncBlock pool handles, so running them there could take every
    // thread that their answers need. Destroyed before the maps above, so
    // that no task outlives them; a task still queued then returns at once.
    std::atomic<bool> _seekStopping{false};
    FifoThreadPool _seekPool{kSeekThreads};

    // Last, so that the tick stops before the collections go.
    CTimer _blockTimer;
};

// What a seek knows of the blocks named at its height, given each with the
// peers that named it: the blocks it stores, and with fetch those it could
// fetch besides, by hash.
using SeekBlocksReader = std::function<std::map<std::string, CBlock>(
    const std::map<std::string, std::vector<std::string>>& named, bool fetch)>;
// The vote over the answers of one seek: each parsed answer counts, each
// hash once per answer and only when the answer is for seekHeight; the
// hash named by at least 70 % of them wins (the first in text order on a
// tie), else ("", 0). With read, conflicting blocks of the height (at most
// 4, each named by two answers, or by more than a third where fewer than
// three answered) count as the one that comes first in the block order
// (BlockHelper::BlockSettleOrder) when the node stores that one: an answer
// naming a later one names the block the network gives up for it, so a
// split over conflicting blocks does not stop the seek. Blocks the node
// lacks are asked for (fetch) only when the blocks it stores do not settle
// the seek.
SeekPreHashResult CountSeekPreHashVotes(uint64_t seekHeight, const std::vector<std::string>& answers,
                                        const SeekBlocksReader& read = {});

// Up to num peers at or above the own height, drawn from the qualified
// addresses whenever one of them is connected
// (SyncPeers::GetQualifiedSyncNodes). 0, or -1.
int GetPrehashFindNode(uint32_t num, uint64_t chainHeight, const std::vector<std::string>& pledgeAddrs,
                       std::vector<std::string>& nodes);
void SendSeekGetPreHashReq(const std::string& nodeId, const std::string& msgId, uint64_t seekHeight);
// Fills the answer with the hashes this node stores at seekHeight.
void SendSeekGetPreHashAck(SeekPreHashByHightAck& ack, const std::string& nodeId, const std::string& msgId,
                           uint64_t seekHeight);
// Answers only a request whose self_node_id is the peer of its connection.
int HandleSeekGetPreHashReq(const std::shared_ptr<SeekPreHashByHightReq>& req, const msg_data& from);
// Files an answer with its wait only when self_node_id is the connection's
// peer and that peer was asked.
int HandleSeekGetPreHashAck(const std::shared_ptr<SeekPreHashByHightAck>& ack, const msg_data& from);

// Sends a failure report to destNode (uncompressed, priority 14). 0.
int doProtoBlockStatus(const BlockStatus& status, const std::string& destNode);
// Takes a report only when its id is the peer of its connection. 0.
int HandleBlockStatusMsg(const std::shared_ptr<BlockStatus>& msg, const msg_data& from);
