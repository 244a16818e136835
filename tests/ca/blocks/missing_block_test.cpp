// Fetching missing blocks from peers, by hash and by output, and answering
// such fetches: which records are asked for, which answers count, and the
// bounds on fetches and requests.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "ca/blocks/block_pool.h"
#include "common/global.h"
#include "net/net_api.h"
#include "tests/ca/blocks/pool_fixture.h"
#include "utils/accounts/hash.h"
#include "tests/harness/wait.h"

namespace pooltest {
namespace {

// Plays the peers' side of the pool's block fetches and then looks at what the pool has recorded.
// In most tests records of missing hashes go in first, Exchange runs the pass or fetch, and a
// callback sees each request with the peer it went to and answers through the node's own ack
// handlers. By-hash results are read from HashPending, by-output results from UtxoMissing. The
// last test turns the roles round: requests arrive from a peer and the acks sent back are
// examined. Ages are counted from the clock set with SetNow, so a pass can be repeated without any
// record growing older.
class MissingBlocks : public PoolTest {
protected:
    // A by-hash answer of peer carrying the (hash, block) items.
    static void AnswerByHash(const GetBlockByHashReq& req, const Node& peer,
                             const std::vector<std::pair<std::string, CBlock>>& items)
    {
        // Repeats the msg_id of the request and names the same peer it is delivered from, so the
        // answer belongs to the fetch that is waiting.
        auto ack = std::make_shared<GetBlockByHashAck>();
        ack->set_addr(peer.base58address);
        ack->set_msg_id(req.msg_id());
        for (const auto& [hash, block] : items)
        {
            HashType* item = ack->add_blocks();
            // Hash and block are given separately, so a test can send a block under a hash that is
            // not its own.
            item->set_hash(hash);
            item->set_block_raw(block.SerializeAsString());
        }
        EXPECT_EQ(HandleBlockByHashAck(ack, From(peer)), 0);
    }
    // A set loses order and repeats, so a test that cares about the number of items in the request
    // must check missinghashs_size as well.
    static std::set<std::string> Asked(const GetBlockByHashReq& req)
    {
        std::set<std::string> hashes;
        for (const HashType& item : req.missinghashs()) hashes.insert(item.hash());
        return hashes;
    }
    static uint64_t Counter(const std::string& hash)
    {
        for (const MissingBlock& m : PoolAccess::Missing())
        {
            if (m.hash == hash) return *m.trigger_count;
        }
        // 99 means that no record exists. It cannot be mistaken for a count, since a hash is
        // dropped after four requests.
        return 99;
    }
};

TEST_F(MissingBlocks, PreviousBlockFlagIsPerThread)
{
    BlockHelper& pool = PoolAccess::Pool();
    pool.SetMissingPrehash();
    // Starts as true, so the check below holds only if the other thread really ran and read its
    // own unset flag.
    bool other = true;
    std::thread([&] { other = PoolAccess::MissingPrehash(); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(PoolAccess::MissingPrehash());
    pool.ResetMissingPrehash();
    EXPECT_FALSE(PoolAccess::MissingPrehash());
}

TEST_F(MissingBlocks, SeekPassAsksForHashesMissingFifteenToThirtySeconds)
{
    const std::vector<Node> peers = AddPeers(1, 1);
    const uint64_t now = kT0 + 1000 * kSecond;
    SetNow(now);
    BlockHelper& pool = PoolAccess::Pool();
    const std::string young = getsha256hash("10 s"), due = getsha256hash("20 s"), old = getsha256hash("31 s");
    // The ages cover each case: 31 s is too old and gets dropped, 20 s is due, 19 s is due but the
    // block is already stored, 10 s is too young and waits. The second record for the 20 s hash
    // adds nothing, so five calls leave four records.
    pool.AddMissingHash(old, now - 31 * kSecond, false);
    pool.AddMissingHash(due, now - 20 * kSecond, true);
    pool.AddMissingHash(mint_.hash(), now - 19 * kSecond, false);  // held by now
    pool.AddMissingHash(due, now - 18 * kSecond, true);
    pool.AddMissingHash(young, now - 10 * kSecond, false);
    EXPECT_EQ(PoolAccess::Missing().size(), 4u);  // one record a hash, whatever its time

    std::set<std::string> asked;
    bool flag = false;
    // The peer answers with no blocks, so the hash stays missing after the pass and its record
    // remains with a count of one.
    Exchange<GetBlockByHashReq>([&] { pool.SeekBlockThread(); }, peers,
                                [&](const GetBlockByHashReq& req, const Node& peer) {
                                    asked = Asked(req);
                                    EXPECT_EQ(req.missinghashs_size(), 1);
                                    // The record for this hash was added with true, and the
                                    // request must carry that on, since it tells the peer whether
                                    // the hash is that of a transaction or of a block.
                                    flag = req.missinghashs(0).tx_or_block();
                                    EXPECT_EQ(req.addr(), net_get_self_node_id());
                                    AnswerByHash(req, peer, {});
                                });
    EXPECT_EQ(asked, std::set<std::string>{due});
    EXPECT_TRUE(flag);
    EXPECT_EQ(Counter(due), 1u);
    EXPECT_EQ(Counter(young), 0u);
    EXPECT_EQ(Counter(old), 99u);
    EXPECT_EQ(Counter(mint_.hash()), 99u);
    // Of the four records the pass removed the one past 30 s and the one whose block is held; the
    // due and the young one are left.
    EXPECT_EQ(PoolAccess::Missing().size(), 2u);

    // Asked at most four times, then dropped.
    for (int pass = 2; pass <= 4; ++pass)
    {
        Exchange<GetBlockByHashReq>([&] { pool.SeekBlockThread(); }, peers,
                                    [&](const GetBlockByHashReq& req, const Node& peer) { AnswerByHash(req, peer, {}); });
        EXPECT_EQ(Counter(due), static_cast<uint64_t>(pass));
    }
    // The fifth pass finds the count at four and removes the record. The clock has not moved, so
    // the hash is still 20 s old and it is the count, not the age, that ends it.
    pool.SeekBlockThread();
    EXPECT_EQ(Counter(due), 99u);
}

// Each sender records at most its share of the hashes to fetch; a full
// record makes room from the address holding the most for one holding
// less, never for one that holds about as much, and always for this node.
TEST_F(MissingBlocks, AFullRecordOfHashesMakesRoomFromItsLargestHolder)
{
    BlockHelper& pool = PoolAccess::Pool();
    const uint64_t now = kT0;
    // The part of the whole record one sender may fill. The size check after the loop also needs
    // the divisor to go into the maximum without remainder.
    const size_t share = BlockHelper::kMaxMissingBlocks / BlockHelper::kSenderShareDivisor;
    const auto addr = [](size_t s) { return "10.0.1." + std::to_string(s); };
    const auto hash = [](const std::string& who, size_t i) { return getsha256hash(who + "/" + std::to_string(i)); };
    const auto recorded = [](const std::string& h) {
        return std::any_of(PoolAccess::Missing().begin(), PoolAccess::Missing().end(),
                           [&](const MissingBlock& m) { return m.hash == h; });
    };
    for (size_t s = 0; s < BlockHelper::kSenderShareDivisor; ++s)
    {
        // Runs to share inclusive, one more than is allowed: the last hash of each address is
        // refused, and all the addresses together fill the record exactly.
        for (size_t i = 0; i <= share; ++i)
            pool.AddMissingHash(hash(addr(s), i), now + i, false, addr(s));
    }
    ASSERT_EQ(PoolAccess::Missing().size(), BlockHelper::kMaxMissingBlocks);
    EXPECT_FALSE(recorded(hash(addr(0), share)));

    // A sender that holds nothing gets in at the cost of an address with a full share. The record
    // given up is the earliest of the first address, and the total stays at the maximum.
    pool.AddMissingHash(hash("honest", 0), now, false, "10.0.2.1");
    EXPECT_TRUE(recorded(hash("honest", 0)));
    EXPECT_FALSE(recorded(hash(addr(0), 0)));
    EXPECT_EQ(PoolAccess::Missing().size(), BlockHelper::kMaxMissingBlocks);

    // This address has just lost one record and holds share - 1, while the largest holders have
    // share. A difference of one is too small to push another out, so the hash is refused.
    pool.AddMissingHash(hash(addr(0), 1000), now, false, addr(0));
    EXPECT_FALSE(recorded(hash(addr(0), 1000)));
    // Without a sender the hash is this node's own. The first address is no longer among the
    // largest holders, so the second one gives up its earliest record.
    pool.AddMissingHash(hash("own", 0), now, false);
    EXPECT_TRUE(recorded(hash("own", 0)));
    EXPECT_FALSE(recorded(hash(addr(1), 0)));
    EXPECT_EQ(PoolAccess::Missing().size(), BlockHelper::kMaxMissingBlocks);
}

TEST_F(MissingBlocks, SeekPassAsksForAtMostSixteenHashes)
{
    const std::vector<Node> peers = AddPeers(1, 1);
    const uint64_t now = kT0 + 1000 * kSecond;
    SetNow(now);
    std::vector<std::string> hashes;
    for (int i = 0; i < 20; ++i)
    {
        hashes.push_back(getsha256hash("due " + std::to_string(i)));
        // Each hash is one time unit younger than the one before, and all are about 25 s old, so
        // all twenty are due. Order of adding and order of age agree, which makes the first
        // sixteen the expected ones.
        PoolAccess::Pool().AddMissingHash(hashes.back(), now - 25 * kSecond + static_cast<uint64_t>(i), false);
    }
    std::set<std::string> asked;
    Exchange<GetBlockByHashReq>([&] { PoolAccess::Pool().SeekBlockThread(); }, peers,
                                [&](const GetBlockByHashReq& req, const Node& peer) {
                                    asked = Asked(req);
                                    AnswerByHash(req, peer, {});
                                });
    EXPECT_EQ(asked, std::set<std::string>(hashes.begin(), hashes.begin() + 16));
    EXPECT_EQ(Counter(hashes[15]), 1u);
    // A hash left out for lack of room is not charged with a request, so it keeps all four of its
    // tries for later passes.
    EXPECT_EQ(Counter(hashes[16]), 0u);
    EXPECT_EQ(PoolAccess::Missing().size(), 20u);
}

TEST_F(MissingBlocks, ByHashTakesWhatFourFifthsOfTheAnswersCarry)
{
    const CBlock a = Spending(mint_, 1, kT0 + 2 * kSecond);
    const CBlock b = Spending(mint_, 2, kT0 + 3 * kSecond);
    const CBlock c = Spending(mint_, 3, kT0 + 4 * kSecond);
    const CBlock wrong = Spending(mint_, 4, kT0 + 5 * kSecond);

    // 7 asked, 5 answer: a in all 5 (5 > 4), b in 4 (each copy counts
    // once: not more than four fifths), c in 5 of which 2 carry another
    // block under its hash.
    const std::vector<Node> peers = AddPeers(7, 1);
    int answered = 0;
    // Starts at a value that is not success, so a fetch that never ran cannot pass for one that
    // returned 0.
    int ret = 1;
    // False asks for a block by its own hash; the next test passes true to ask by the hash of a
    // transaction.
    const std::map<std::string, bool> ask{{a.hash(), false}, {b.hash(), false}, {c.hash(), false}};
    Exchange<GetBlockByHashReq>([&] { ret = SendBlockByHashReq(ask); }, peers,
                                [&](const GetBlockByHashReq& req, const Node& peer) {
                                    const int i = answered++;
                                    // The last two peers stay silent, so the shares are counted
                                    // over five answers: four fifths of 5 is 4, and a block needs
                                    // more than 4 copies.
                                    if (i >= 5) return;
                                    std::vector<std::pair<std::string, CBlock>> items;
                                    items.emplace_back(a.hash(), a);
                                    if (i < 4) items.emplace_back(b.hash(), b);
                                    items.emplace_back(c.hash(), i < 2 ? wrong : c);
                                    AnswerByHash(req, peer, items);
                                });
    // Success speaks for the fetch as a whole, not for each hash: b and c were asked for and not
    // taken.
    EXPECT_EQ(ret, 0);
    DrainPools();
    EXPECT_EQ(PoolAccess::HashPending().count(a.hash()), 1u);
    EXPECT_EQ(PoolAccess::HashPending().count(b.hash()), 0u);
    EXPECT_EQ(PoolAccess::HashPending().count(c.hash()), 0u);
    EXPECT_EQ(PoolAccess::HashPending().count(wrong.hash()), 0u);
    EXPECT_EQ(PoolAccess::HashPending().size(), 1u);
}

TEST_F(MissingBlocks, ByHashWithOneAnswerTakesItsBlockAndByTransactionTheHoldingBlock)
{
    const CBlock b = Spending(mint_, 2, kT0 + 3 * kSecond);
    const std::vector<Node> peers = AddPeers(1, 1);
    int ret = 1;
    // The answer comes under the transaction's hash, as it was asked for, but the block is then
    // recorded under its own hash, as the last check shows. With one answer, its single copy is
    // enough.
    Exchange<GetBlockByHashReq>([&] { ret = SendBlockByHashReq({{b.txs(0).hash(), true}}); }, peers,
                                [&](const GetBlockByHashReq& req, const Node& peer) {
                                    AnswerByHash(req, peer, {{b.txs(0).hash(), b}});
                                });
    EXPECT_EQ(ret, 0);
    DrainPools();
    EXPECT_EQ(PoolAccess::HashPending().count(b.hash()), 1u);
}

TEST_F(MissingBlocks, ByOutputNeedsEveryCountedAnswerToCarryTheSameBlock)
{
    const CTransaction tx = Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond);
    // Both blocks hold the transaction and differ in time, so their hashes differ and two answers
    // carrying them disagree.
    const CBlock x = Genuine(mint_, {tx}, kT0 + 2 * kSecond);
    const CBlock y = Genuine(mint_, {tx}, kT0 + 3 * kSecond);
    const std::vector<Node> peers = AddPeers(3, 1);  // 2 answers expected

    // Gives the n-th block to the n-th peer asked and leaves the remaining peers silent, so the
    // list passed in decides both how many answers come and what they carry.
    auto run = [&](const std::vector<CBlock>& blocks) {
        int ret = 1;
        size_t i = 0;
        Exchange<GetBlockByUtxoReq>([&] { ret = SendBlockByUtxoReq(tx.hash()); }, peers,
                                    [&](const GetBlockByUtxoReq& req, const Node& peer) {
                                        if (i >= blocks.size()) return;
                                        EXPECT_EQ(req.utxo(), tx.hash());
                                        auto ack = std::make_shared<GetBlockByUtxoAck>();
                                        ack->set_addr(peer.base58address);
                                        ack->set_utxo(req.utxo());
                                        ack->set_msg_id(req.msg_id());
                                        ack->set_block_raw(blocks[i++].SerializeAsString());
                                        EXPECT_EQ(HandleBlockByUtxoAck(ack, From(peer)), 0);
                                    });
        return ret;
    };
    // Each block has one of two counted answers, so there is no agreement and nothing may be
    // recorded.
    EXPECT_EQ(run({x, y}), -7);
    EXPECT_TRUE(PoolAccess::UtxoMissing().empty());
    // A block that does not hold the transaction does not count.
    EXPECT_EQ(run({mint_, x}), 0);
    ASSERT_EQ(PoolAccess::UtxoMissing().size(), 1u);
    EXPECT_EQ(PoolAccess::UtxoMissing().front().hash(), x.hash());
}

TEST_F(MissingBlocks, AtMostFourFetchesByOutputAndOnePerHash)
{
    BlockHelper& pool = PoolAccess::Pool();
    {
        // Fetches end (no peers) and then wait for the pool lock to leave.
        std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
        // Called with the pool lock held by this thread, as is PushMissUTXO, so neither may take
        // that lock itself. Holding it also keeps fetches that are done from removing their
        // hashes, so the number under way is known at each check.
        EXPECT_EQ(pool.GetMissBlock(), 0);  // nothing missing
        for (int i = 1; i <= 4; ++i)
        {
            pool.PushMissUTXO("tx" + std::to_string(i));
            // Returns 1 when a fetch was started and 0 when none was, be it that nothing is
            // missing, that the hash is already being fetched, or that four fetches are running.
            EXPECT_EQ(pool.GetMissBlock(), 1);
            EXPECT_EQ(pool.GetMissBlock(), 0);  // already fetched
        }
        pool.PushMissUTXO("tx5");
        EXPECT_EQ(pool.GetMissBlock(), 0);
        EXPECT_EQ(PoolAccess::MissingUtxos().size(), 5u);
    }
    // The lock had to be released first, or the four fetches could never take their hashes off.
    // The condition locks for each look, and the result of the wait is judged by the size check
    // that follows.
    zavtest::WaitUntil([] {
        std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
        return PoolAccess::MissingUtxos().size() == 1;
    });
    // Each fetch took its own hash off, wherever it was on the stack.
    std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
    ASSERT_EQ(PoolAccess::MissingUtxos().size(), 1u);
    // The waiting hash was pushed last and so lay on top. Had each fetch removed the top instead
    // of its own hash, tx1 would be left here.
    EXPECT_EQ(PoolAccess::MissingUtxos().back(), "tx5");
}

TEST_F(MissingBlocks, AnswersCarryOnlyHeldBlocksForTheAskingPeer)
{
    const CBlock b2 = Spending(mint_, 1, kT0 + 2 * kSecond);
    StoreDirect(b2);
    const std::vector<Node> peers = AddPeers(2, 1);
    const Node& asker = peers[0];
    const std::string unknown = getsha256hash("unknown");

    // The address written in the request can vary, but the request always arrives over the asker's
    // connection. The handler returns 0 even when it refuses to answer, so the acks sent are the
    // thing to look at.
    auto by_hash = [&](const std::vector<std::pair<std::string, bool>>& hashes, const std::string& addr) {
        auto req = std::make_shared<GetBlockByHashReq>();
        req->set_addr(addr);
        req->set_msg_id("wait");
        for (const auto& [hash, tx] : hashes)
        {
            HashType* item = req->add_missinghashs();
            item->set_hash(hash);
            item->set_tx_or_block(tx);
        }
        EXPECT_EQ(HandleBlockByHashReq(req, From(asker)), 0);
        auto acks = Sent<GetBlockByHashAck>(asker);
        // Clears what was sent so that the next call sees only its own acks. The peers go with it
        // and must be added again; the stored block stays.
        Reset();
        AddPeers(2, 1);
        return acks;
    };
    auto acks = by_hash({{b2.hash(), false}, {b2.txs(0).hash(), true}, {unknown, false}}, asker.base58address);
    ASSERT_EQ(acks.size(), 1u);
    // One ack carries both finds: the same block once under its own hash and once under that of
    // its transaction. The unknown hash is simply left out.
    ASSERT_EQ(acks[0].blocks_size(), 2);
    EXPECT_EQ(acks[0].msg_id(), "wait");
    EXPECT_EQ(acks[0].addr(), net_get_self_node_id());
    for (const HashType& item : acks[0].blocks())
    {
        EXPECT_EQ(item.block_raw(), b2.SerializeAsString());
        EXPECT_EQ(item.tx_or_block(), item.hash() == b2.txs(0).hash());
    }

    EXPECT_TRUE(by_hash({{unknown, false}}, asker.base58address).empty());
    EXPECT_TRUE(by_hash({{b2.hash(), false}}, peers[1].base58address).empty());  // not the asker's connection
    // The first hash is held and would be answered alone. With 16 unknown ones it makes 17, one
    // above the limit of a request, and the whole request goes unanswered.
    std::vector<std::pair<std::string, bool>> seventeen{{b2.hash(), false}};
    for (int i = 0; i < 16; ++i) seventeen.emplace_back(getsha256hash(std::to_string(i)), false);
    EXPECT_TRUE(by_hash(seventeen, asker.base58address).empty());

    auto by_output = [&](const std::string& addr) {
        auto req = std::make_shared<GetBlockByUtxoReq>();
        req->set_addr(addr);
        req->set_utxo(b2.txs(0).hash());
        req->set_msg_id("wait");
        EXPECT_EQ(HandleBlockByUtxoReq(req, From(asker)), 0);
        auto acks = Sent<GetBlockByUtxoAck>(asker);
        Reset();
        AddPeers(2, 1);
        return acks;
    };
    const auto utxo_acks = by_output(asker.base58address);
    ASSERT_EQ(utxo_acks.size(), 1u);
    EXPECT_EQ(utxo_acks[0].block_raw(), b2.SerializeAsString());
    EXPECT_EQ(utxo_acks[0].utxo(), b2.txs(0).hash());
    // As with hashes, a request that names another peer than the one it came from gets no answer,
    // although the block is held.
    EXPECT_TRUE(by_output(peers[1].base58address).empty());
}

}  // namespace
}  // namespace pooltest
