// A liar that packages with the genesis owner's key (the chain publishes
// nothing more) and flow keys of its own, for the attack tests that hand
// real nodes blocks with every hash and signature correct.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "block.pb.h"
#include "ca/rules/vrf.h"
#include "ca_protomsg.pb.h"
#include "common/global.h"
#include "tests/attack/forgery.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "utils/accounts/account.h"

namespace zavtest {

// The liar's keys: the genesis owner's (packager and payer) and 18 flow keys
// of its own; the node's key joins them as a flow signer, so that the node
// is one of the blocks' signers.
class Liar {
public:
    explicit Liar(const Account& node) : node_(node) {
        InDir(GenesisKeyDir(), [&] { owner_ = Account(global::ca::kInitAccountBase58Addr); });
        for (int i = 0; i < global::ca::kFlowSignNodeCount - 2; ++i) flow_.emplace_back(kBase58Ver_Normal);
    }
    const Account& owner() const { return owner_; }

    // The owner pays `amount` of its output (utxo, worth value) to a key of
    // the liar's, at time.
    CTransaction Pay(const std::string& utxo, uint64_t value, uint64_t amount, uint64_t time) const {
        std::vector<const Account*> flow{&node_};
        for (const Account& f : flow_) flow.push_back(&f);
        return forgery::Transfer(owner_, owner_, owner_.GetBase58(), owner_.GetPubStr(), utxo, value,
                                 flow_[0].GetBase58(), amount, time, flow);
    }
    // A block of tx signed by the owner (its packager) and `more` others:
    // the node first, then the liar's flow keys.
    CBlock Block(uint64_t height, const std::string& prev, uint64_t time, const CTransaction& tx, int more) const {
        std::vector<const Account*> signers{&owner_};
        if (more > 0) signers.push_back(&node_);
        for (int i = 1; i < more; ++i) signers.push_back(&flow_[i - 1]);
        return forgery::Block(height, prev, time, {tx}, signers);
    }
    // The finished block as its packager broadcasts it, with its VRF over
    // the block hash; type 1 through the relays named, else type 2.
    BuildBlockBroadcastMsg Broadcast(const CBlock& block, const std::vector<std::string>& relays = {}) const {
        return forgery::Broadcast(block, owner_, vrf_, relays);
    }
    // The proposal as its packager sends it to the verify nodes, with its
    // VRF over the block hash.
    BlockMsg Proposal(const CBlock& block) const {
        BlockMsg msg;
        msg.set_version(global::kVersion);
        msg.set_time(NowUs());
        msg.set_block(block.SerializeAsString());
        *msg.mutable_blockvrfinfo() = forgery::BlockVrf(block, owner_, vrf_);
        return msg;
    }

private:
    const Account& node_;
    Account owner_;
    std::vector<Account> flow_;
    mutable VRF vrf_;
};

inline std::pair<std::string, uint64_t> ChangeOf(const CTransaction& tx) {
    return {tx.hash(), static_cast<uint64_t>(tx.utxo().vout(1).value())};
}

}  // namespace zavtest
