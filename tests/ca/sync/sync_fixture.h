// Fixture of the sync tests: a chain store, a fixed clock and a peer table
// of made-up connections per test; short answer waits; the blocks handed to
// the block pool; and a way to answer the requests a step sends while it
// waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "ca/sync/sync_block.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"
#include "tests/net/peer_util.h"

namespace synctest {

constexpr uint64_t kNow = chainstate::kDay2024;

struct HandedOver {
    SyncBlock::HandOver kind;
    BlockCacheMap blocks;
    global::ca::SaveType type;
};

// A block that a save can take as it is: one transfer packaged by key 100
// and flow-signed by keys 101 to 119, the block signed by keys 100 to 114.
inline CBlock GenuineBlock(uint64_t height, const std::string& prev, uint64_t time)
{
    const CTransaction tx = blockfix::Transfer(blockfix::Key(100), "", 0, blockfix::Key(101).GetBase58(), 1,
                                               time - kSecond, blockfix::FlowSigners(101, 19));
    return blockfix::MakeBlock(height, prev, time, {tx}, blockfix::BlockSigners(100, 15));
}

// Copies of a genuine block that carry its hash but that no save takes:
// each is refused before or at its signatures.
inline std::vector<std::pair<std::string, CBlock>> BrokenCopies(const CBlock& block)
{
    std::vector<std::pair<std::string, CBlock>> out;
    CBlock garbled = block;
    garbled.mutable_sign(3)->set_sign(std::string(64, 'x'));
    out.emplace_back("a garbled signature", garbled);
    CBlock swapped = block;
    swapped.mutable_sign(3)->set_sign(block.sign(4).sign());
    out.emplace_back("another signer's signature", swapped);
    CBlock fewer = block;
    fewer.mutable_sign()->RemoveLast();
    out.emplace_back("14 signers", fewer);
    CBlock strangers = block;
    strangers.clear_sign();
    const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
    for (const Account* key : blockfix::BlockSigners(300, 15))
    {
        std::string sig;
        key->Sign(payload, sig);
        CSign* sign = strangers.add_sign();
        sign->set_pub(key->GetPubStr());
        sign->set_sign(sig);
    }
    out.emplace_back("valid signatures of 15 keys that are not its signers", strangers);
    CBlock changed = block;
    changed.set_time(block.time() + 1);
    out.emplace_back("content changed under its hash", changed);
    return out;
}

inline std::string PeerId(int i)
{
    char id[16];
    std::snprintf(id, sizeof id, "peer%03d", i);
    return id;
}

// A step asks its peers and goes on once a share of them (80 or 90 %,
// truncated, at least one) answered, counting the answers in by then. A
// tally test lets exactly that many peers answer and asks this many, the
// rest staying silent: the node counts every answer, however slowly they
// come in.
inline int AskedFor(int answers, double share)
{
    int asked = answers;
    while (std::max(1, static_cast<int>(static_cast<double>(asked) * share)) < answers) ++asked;
    return asked;
}

class SyncTest : public chainstate::ChainStateTest {
protected:
    void SetUp() override
    {
        chainstate::ChainStateTest::SetUp();
        ResetNet();
        SetNow(kNow);
        SyncBlock::sync_height_cnt = 50;
        SyncBlock::sync_send_new_sync_num = 25;
        SyncBlock::sync_send_fast_sync_num = 10;
        SyncBlock::sync_send_zero_sync_num = 20;
        SyncBlock::fast_sync_height = 0;
        SyncBlock::run_fast_sync = false;
        SyncBlock::run_fast_sync_next = false;
        SyncBlock::fast_sync_attempts = 0;
        SyncBlock::self_height_turn = false;
        SyncBlock::last_equal_height = 0;
        SyncBlock::unchanged_rounds = 0;
        SyncBlock::sync_stopping = false;
        SyncBlock::barred_peers.clear();
        SyncBlock::silent_peers.clear();
        SyncBlock::answer_wait_s = 1;
        SyncBlock::probe_wait_s = 1;
        SyncBlock::hand_over_observer = [this](SyncBlock::HandOver kind, const BlockCacheMap& blocks,
                                               global::ca::SaveType type) {
            handed_.push_back({kind, blocks, type});
        };
        std::srand(7);
    }
    void TearDown() override
    {
        SyncBlock::hand_over_observer = nullptr;
        SyncBlock::steps() = SyncBlock::Steps();
        ResetNet();
        chainstate::ChainStateTest::TearDown();
    }
    static void ResetNet()
    {
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<BufferCrol>::DesInstance();
        while (!global::queue_write.IsEmpty())
        {
            msg_data d;
            global::queue_write.try_wait_pop(d);
        }
    }

    // A peer at the height with a connection authenticated as the peer.
    Node AddPeer(const std::string& id, uint32_t height)
    {
        const uint32_t index = next_index_++;
        Node n(id);
        n.height = height;
        n.public_ip = 0x0A000000u + index + 1;
        n.public_port = 40000 + index;
        n.fd = static_cast<int32_t>(100 + index);
        EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(n));
        auto buffers = MagicSingleton<BufferCrol>::GetInstance();
        buffers->add_buffer(n.public_ip, static_cast<uint16_t>(n.public_port), n.fd);
        buffers->set_authenticated_id(Key(n), id);
        return n;
    }
    // count peers peer<first> .. at the height.
    std::vector<Node> AddPeers(int first, int count, uint32_t height)
    {
        std::vector<Node> out;
        for (int i = first; i < first + count; ++i) out.push_back(AddPeer(PeerId(i), height));
        return out;
    }
    static uint64_t Key(const Node& n)
    {
        return net_data::pack_port_and_ip(static_cast<uint16_t>(n.public_port), n.public_ip);
    }
    static msg_data From(const Node& n)
    {
        return socket_event(1, n.fd, n.public_ip, static_cast<uint16_t>(n.public_port));
    }
    static std::vector<nettest::SentFrame> Frames(const Node& n)
    {
        return nettest::DecodeFrames(MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(Key(n)));
    }
    template <typename T>
    static std::vector<T> Sent(const Node& n)
    {
        return nettest::MessagesOf<T>(MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(Key(n)));
    }

    // Runs the step on its own thread; every frame it sends to one of the
    // peers goes to answer(peer, frame) while it runs.
    template <typename R>
    R Served(const std::function<R()>& step, const std::vector<Node>& peers,
             const std::function<void(const Node&, const nettest::SentFrame&)>& answer)
    {
        auto result = std::async(std::launch::async, step);
        std::map<std::string, size_t> seen;
        const auto poll = [&] {
            for (const Node& peer : peers)
            {
                const auto frames = Frames(peer);
                for (size_t i = seen[peer.base58address]; i < frames.size(); ++i) answer(peer, frames[i]);
                seen[peer.base58address] = frames.size();
            }
        };
        while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) poll();
        return result.get();
    }

    // A block at the height and time, stored and made the top when it is
    // above it; its hash matches its content.
    static CBlock Block(uint64_t height, uint64_t time, const std::string& tag = "")
    {
        CBlock block;
        block.set_height(height);
        block.set_time(time);
        block.set_prevhash(tag);
        block.set_hash(ca_algorithm::CalcBlockHash(block));
        return block;
    }
    static CBlock Store(uint64_t height, uint64_t time, const std::string& tag = "")
    {
        CBlock block = Block(height, time, tag);
        DBReadWriter db;
        uint64_t top = 0;
        db.GetBlockTop(top);
        EXPECT_EQ(db.SetBlockHashByBlockHeight(height, block.hash(), true), DB_SUCCESS);
        EXPECT_EQ(db.SetBlockHeightByBlockHash(block.hash(), static_cast<unsigned int>(height)), DB_SUCCESS);
        EXPECT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        EXPECT_EQ(db.SetBlockTop(std::max(top, height)), DB_SUCCESS);
        EXPECT_EQ(db.TransactionCommit(), DB_SUCCESS);
        return block;
    }
    // One old block per height from..to.
    static void StoreChain(uint64_t from, uint64_t to)
    {
        for (uint64_t h = from; h <= to; ++h) Store(h, kNow - 600 * kSecond);
    }

    // The hashes of the blocks handed over for rollback.
    std::vector<std::string> RolledBack() const
    {
        std::vector<std::string> out;
        for (const auto& h : handed_)
            if (h.kind == SyncBlock::HandOver::rollback)
                for (const auto& [height, set] : h.blocks)
                    for (const auto& b : set) out.push_back(b.hash());
        return out;
    }
    static std::vector<std::string> Ids(const std::vector<Node>& nodes)
    {
        std::vector<std::string> ids;
        for (const Node& n : nodes) ids.push_back(n.base58address);
        return ids;
    }

    std::vector<HandedOver> handed_;

private:
    uint32_t next_index_ = 0;
};

}  // namespace synctest
