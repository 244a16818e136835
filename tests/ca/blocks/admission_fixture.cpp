/*
 * Sets up one node's surroundings for the admission tests and takes them down again. SetUp() opens
 * a scratch store, makes key 1 both the default account and the peer id, qualifies it, and stores
 * a top block; tests then change the chain with TopBlock() and QualifiedPeers(). Much of the state
 * lives in process-wide singletons and hooks, so TearDown() must reset them or one test would leak
 * into the next.
 */
#include "tests/ca/blocks/admission_fixture.h"

#include "ca/flow/failed_tx_cache.h"
#include "ca/blocks/block_storage.h"
#include "ca/rules/clock.h"
#include "ca/flow/flow_signers.h"
#include "ca/flow/tx_flow.h"
#include "ca/flow/pending_pool.h"
#include "ca/rules/vrf.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "net/global.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "utils/accounts/account_manager.h"

namespace admissionfix {

using blockfix::Key;

const Account& Self() { return Key(1); }

void PackagerTest::SetUp()
{
    dir_ = std::make_unique<ScratchDir>();
    log_ = std::make_unique<rulestest::CapturedLog>();
    store_ = std::make_unique<rulestest::ScratchStore>();
    // The hook reads now_ at each call, so a test moves the clock by assigning to now_. It holds
    // `this`, so TearDown() has to remove it before the fixture dies.
    ca_clock::SetForTest([this] { return now_; });
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    accounts->AddAccount(Self());
    ASSERT_EQ(accounts->SetDefaultAccount(Self().GetBase58()), 0);
    MagicSingleton<PeerNode>::GetInstance()->set_self_id(Self().GetBase58());
    // Tests count parked transactions, and a timer running in the background could change those
    // counts.
    MagicSingleton<FailedTransactionCache>::GetInstance()->stop_Timer();

    DBReadWriter db;
    blockfix::Qualify(db, Self().GetBase58(), kNow - 3600 * kSecond, 1);
    // Committed before TopBlock(), which opens a database transaction of its own.
    ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    TopBlock(kNow - 60 * kSecond);
}

void PackagerTest::TearDown()
{
    SetDropshippingSender({});
    SetConsensusNodeListForTest({});
    ca_clock::SetForTest({});
    MagicSingleton<FailedTransactionCache>::DesInstance();
    MagicSingleton<CtransactionCache>::DesInstance();
    MagicSingleton<BlockStroage>::DesInstance();
    MagicSingleton<VRF>::DesInstance();
    MagicSingleton<BounsAddrCache>::DesInstance();
    MagicSingleton<PeerNode>::DesInstance();
    MagicSingleton<AccountManager>::DesInstance();
    MagicSingleton<BufferCrol>::DesInstance();
    // This queue is a plain global that no DesInstance() call resets, so leftover messages are
    // popped by hand; a later test may expect it to be empty.
    while (!global::queue_write.IsEmpty())
    {
        msg_data d;
        global::queue_write.try_wait_pop(d);
    }
    // Released in reverse order of creation, so the directory goes last.
    store_.reset();
    log_.reset();
    dir_.reset();
}

void PackagerTest::TopBlock(uint64_t time, const std::vector<const Account*>& signers)
{
    DBReadWriter db;
    blockfix::StoreBlock(db, blockfix::MakeBlock(kTop, "prev", time, {}, signers));
    ASSERT_EQ(db.SetBlockTop(kTop), DB_SUCCESS);
    ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
}

void PackagerTest::QualifiedPeers(int count)
{
    DBReadWriter db;
    for (int i = 0; i < count; ++i) blockfix::Qualify(db, Key(300 + i).GetBase58(), kNow - 3600 * kSecond, 300 + i);
    ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    // Drops whatever was cached before the new peers' records were committed, so later lookups
    // start from the store.
    MagicSingleton<BounsAddrCache>::DesInstance();
    for (int i = 0; i < count; ++i)
    {
        Node node(Key(300 + i).GetBase58());
        node.identity = Key(300 + i).GetPubStr();
        node.height = kTop;
        MagicSingleton<PeerNode>::GetInstance()->add_or_update(node);
    }
}

// Searches everything captured since SetUp(), so a check that a text is absent covers the whole
// test so far.
bool PackagerTest::Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

std::string PackagerTest::LogText() const { return log_->Text(); }

}  // namespace admissionfix
