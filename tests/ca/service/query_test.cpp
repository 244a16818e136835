// The light-client query service over a real store: the handlers answer on
// the requester's connection (read back from its send cache), and the
// implementations read records written through the database layer.
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "ca/light_client.h"
#include "common.pb.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "net/dispatcher.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"
#include "utils/clock/time_util.h"
#include "tests/harness/wait.h"

using namespace std::chrono_literals;

namespace chainstate {
namespace {

// Requests are built here, handed to the query handlers or straight to their implementations, and
// the protobuf answers checked field by field. A test first writes blocks, transactions and period
// records through DBReadWriter and commits them. It then calls a handler and decodes what that
// queued in the BufferCrol send cache, through Frames, Messages and Answers. Peer table, send
// buffers, write queue and check registry are process-wide singletons, so the fixture rebuilds the
// network ones around a test. For the on-chain check the request blocks on a second thread while
// the test thread plays the peers and feeds answers into the registry.
std::string Addr(const std::string& seed) { return GetBase58Addr("pub-" + seed, kBase58Ver_Normal); }

// The envelopes of the frames in a send cache, each with its frame flag.
std::vector<std::pair<CommonMsg, uint32_t>> Frames(const std::string& cache) {
    // A frame is a 4-byte length, the envelope, then 12 trailing bytes that the length also
    // counts; the flag is the middle word of those 12. With a length of 112 at pos, the envelope
    // is the 100 bytes from pos + 4, the flag sits at pos + 108 and the next frame starts at pos +
    // 116.
    std::vector<std::pair<CommonMsg, uint32_t>> out;
    size_t pos = 0;
    while (pos + 4 <= cache.size()) {
        uint32_t len = 0;
        std::memcpy(&len, cache.data() + pos, 4);
        EXPECT_GE(len, 12u);
        EXPECT_LE(pos + 4 + len, cache.size());
        // EXPECT records a failure but lets the loop go on, so this break is what stops a bad
        // length from being used: below 12, the unsigned len - 12 would wrap to a huge size.
        if (len < 12 || pos + 4 + len > cache.size()) break;
        CommonMsg env;
        EXPECT_TRUE(env.ParseFromString(cache.substr(pos + 4, len - 12)));
        uint32_t flag = 0;
        std::memcpy(&flag, cache.data() + pos + 4 + len - 8, 4);
        out.emplace_back(env, flag);
        pos += 4 + len;
    }
    return out;
}

// Messages of type T in a send cache; every frame must travel uncompressed
// at the chain priority.
template <typename T>
std::vector<T> Messages(const std::string& cache) {
    std::vector<T> out;
    // The compression and priority checks come before the type filter, so a frame of another type
    // in the same cache is checked too. The type is compared with the message's short descriptor
    // name, without a package.
    for (const auto& [env, flag] : Frames(cache)) {
        EXPECT_EQ(env.compress(), 0);
        EXPECT_EQ(flag & 0xF, 14u);
        if (env.type() != T::descriptor()->name()) continue;
        T msg;
        EXPECT_TRUE(msg.ParseFromString(env.data()));
        out.push_back(msg);
    }
    return out;
}

// The write queue is global to the process, so entries left by one test would still be there for
// the next. Popping until it is empty drops them unsent.
void DrainWrites() {
    while (!global::queue_write.IsEmpty()) {
        msg_data d;
        global::queue_write.try_wait_pop(d);
    }
}

// Fixture for the query tests: a store from ChainStateTest, an empty peer table, and one client
// connection that is registered with the send buffers but is not a peer. The tests read answers
// back from that connection's cache, so nothing has to go over a socket.
class Query : public ChainStateTest {
protected:
    void SetUp() override {
        ChainStateTest::SetUp();
        // Network state is cleared before the self id and the client buffer are set, because
        // ResetNet destroys the objects that hold both. A test that calls ResetNet midway has to
        // set the self id again.
        ResetNet();
        MagicSingleton<PeerNode>::GetInstance()->set_self_id(Addr("self"));
        client_.type = 1;
        client_.fd = 300;
        // Addresses are held with the first octet in the lowest byte, so 0x0900000A is 10.0.0.9.
        // The node info test shows the same layout: 0x0403020A is answered as 10.2.3.4.
        client_.ip = 0x0900000A;
        client_.port = 5000;
        MagicSingleton<BufferCrol>::GetInstance()->add_buffer(client_.ip, client_.port, client_.fd);
    }
    void TearDown() override {
        ResetNet();
        // The account manager is dropped as well, so a default address used in one test is not
        // carried into the next. The base class is torn down last, the reverse of SetUp.
        MagicSingleton<AccountManager>::DesInstance();
        ChainStateTest::TearDown();
    }
    static void ResetNet() {
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<BufferCrol>::DesInstance();
        DrainWrites();
    }

    static std::string CacheOf(uint32_t ip, uint16_t port) {
        // The cache is found by packed port and ip, with the port as the first argument. The
        // lookup key must be built from the same pair that was given to add_buffer, or another
        // connection's cache is read.
        return MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(net_data::pack_port_and_ip(port, ip));
    }
    // Answers sent to the test's client connection so far.
    template <typename Ack>
    std::vector<Ack> Answers() const {
        // The cache is decoded from its start at each call and nothing is removed from it, so the
        // result grows over a test. Callers compare counts or take the last element.
        return Messages<Ack>(CacheOf(client_.ip, client_.port));
    }
    // Sends the request through its handler and returns the one answer.
    template <typename Ack, typename Req>
    Ack Ask(int (*handler)(const std::shared_ptr<Req>&, const msg_data&), Req req,
            const std::string& version = global::kVersion) {
        // The version is set on a by-value copy, so the caller's request can be reused and a
        // version it set itself is overwritten. A test that needs some other version passes it as
        // the third argument.
        req.set_version(version);
        // Counting before and after shows that the handler queued exactly one answer of this type
        // before it returned. The handler's own return value is dropped here; tests that check it
        // call the handler directly.
        const size_t before = Answers<Ack>().size();
        handler(std::make_shared<Req>(req), client_);
        const auto answers = Answers<Ack>();
        EXPECT_EQ(answers.size(), before + 1);
        // The answer carries the node's own version even when the request was refused for its
        // version.
        EXPECT_EQ(answers.back().version(), global::kVersion);
        return answers.back();
    }

    // A peer with a connection of its own (so its send cache can be read).
    static Node AddPeer(const std::string& id, uint32_t index, uint32_t height = 0) {
        Node n(id);
        n.public_ip = 0x0100000A + (index << 24);
        n.public_port = 40000 + index;
        n.fd = 100 + static_cast<int32_t>(index);
        n.height = height;
        n.name = "n" + std::to_string(index);
        EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(n));
        MagicSingleton<BufferCrol>::GetInstance()->add_buffer(n.public_ip, n.public_port, n.fd);
        return n;
    }

    // A block at `height` with one signature per signer seed; raises the top.
    static std::string PutBlock(DBReadWriter& db, uint64_t height, uint64_t time,
                                const std::vector<std::string>& signers, const std::vector<CTransaction>& txs = {}) {
        CBlock block;
        block.set_height(static_cast<int64_t>(height));
        block.set_time(time);
        // The key is "pub-" plus the seed, the same text Addr hashes, so a block signed by "p" is
        // listed with Addr("p").
        for (const auto& s : signers) block.add_sign()->set_pub("pub-" + s);
        for (const auto& tx : txs) {
            *block.add_txs() = tx;
            // The block hash is put together here before it is set on the block, and must match
            // the form used below. It consists of height and time only, so two blocks at one
            // height need different times: b490-10 and b490-20. The transaction must already carry
            // its hash.
            EXPECT_EQ(db.SetBlockHashByTransactionHash(tx.hash(), "b" + std::to_string(height) + "-" +
                                                                       std::to_string(time)),
                      DB_SUCCESS);
        }
        block.set_hash("b" + std::to_string(height) + "-" + std::to_string(time));
        EXPECT_EQ(db.SetBlockHeightByBlockHash(block.hash(), static_cast<unsigned>(height)), DB_SUCCESS);
        EXPECT_EQ(db.SetBlockHashByBlockHeight(static_cast<unsigned>(height), block.hash(), true), DB_SUCCESS);
        EXPECT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        uint64_t top = 0;
        // The top only moves up, so blocks may be stored in any height order. The failed read
        // matters for the first block: at height 0 in an empty store, height > top is false, and
        // without that half of the test no top would be written.
        if (db.GetBlockTop(top) != DB_SUCCESS || height > top) {
            EXPECT_EQ(db.SetBlockTop(static_cast<unsigned>(height)), DB_SUCCESS);
        }
        return block.hash();
    }
    // An unspent output of `value` to addr in a stored transaction.
    static std::string PutUtxo(DBReadWriter& db, const std::string& addr, int64_t value) {
        CTransaction tx;
        tx.set_time(value);
        auto* out = tx.mutable_utxo()->add_vout();
        out->set_addr(addr);
        out->set_value(value);
        // A second output of 1000 to someone else lies in the same transaction, so code that
        // summed whole transactions would be caught. Outputs of 5 and 3 must give a balance of 8,
        // not 2008.
        auto* other = tx.mutable_utxo()->add_vout();
        other->set_addr(Addr("someone-else"));
        other->set_value(1000);
        const std::string hash = Store(db, tx);
        // Two index entries are needed beside the transaction: the address leads to the
        // transaction hash, and hash plus address lead to the value, which is stored as decimal
        // text.
        EXPECT_EQ(db.SetUtxoHashsByAddress(addr, hash), DB_SUCCESS);
        EXPECT_EQ(db.SetUtxoValueByUtxoHashs(hash, addr, std::to_string(value)), DB_SUCCESS);
        return hash;
    }

    msg_data client_;
};

// ---- frame ------------------------------------------------------------------

TEST_F(Query, RegistrationPutsEveryQueryOnTheCaPool) {
    RegisterInterface();
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    for (const char* name : {"GetBlockReq", "GetBalanceReq", "GetNodeInfoReq", "GetStakeListReq", "GetInvestListReq",
                             "GetUtxoReq", "GetAllInvestAddressReq", "GetAllStakeNodeListReq", "GetSignCountListReq",
                             "GetHeightReq", "GetBonusListReq", "GetSDKReq", "IsOnChainReq",
                             "GetRestInvestAmountReq"}) {
        // Exactly one route is required, so both a forgotten registration and a doubled one fail
        // here. ASSERT stops the test before routes[0] is read from an empty list.
        const auto routes = dispatcher->routes(name);
        ASSERT_EQ(routes.size(), 1u) << name;
        EXPECT_EQ(routes[0].first, ProtobufDispatcher::Pool::ca) << name;
    }

    // Inner bytes that do not parse reach no handler: no answer at all.
    CommonMsg env;
    env.set_type("GetBlockReq");
    env.set_version(global::kNetVersion);
    // 0xff has the continuation bit of a protobuf varint set, so three of them form a field tag
    // that never ends and the inner parse must fail. The envelope around it is well formed and
    // carries the network version, so the failure comes from the inner message.
    env.set_data("\xff\xff\xff");
    msg_data frame = client_;
    frame.packet = env.SerializeAsString();
    frame.frame.data = frame.packet;
    EXPECT_EQ(dispatcher->handle(frame), -6);
    EXPECT_TRUE(CacheOf(client_.ip, client_.port).empty());
}

TEST_F(Query, IncompatibleVersionAnswersMinusOneWithoutServing) {
    {
        DBReadWriter db;
        // The store holds a block at height 0 and an output for the address asked about, so the
        // empty lists and zero balances below come from the refusal and not from missing data. The
        // last request in the test asks for that same block and gets it.
        PutBlock(db, 0, 5, {"a"});
        PutUtxo(db, Addr("rich"), 7);
        Commit(db);
    }
    for (const std::string version : {"", "x_0.30.0_d", "1_0.29.0_d"}) {
        GetBlockReq block;
        const auto b = Ask<GetBlockAck>(HandleGetBlockReq, block, version);
        EXPECT_EQ(b.code(), -1);
        EXPECT_EQ(b.message(), "The version is wrong");
        EXPECT_EQ(b.list_size(), 0);

        GetBalanceReq balance;
        balance.set_address(Addr("rich"));
        const auto c = Ask<GetBalanceAck>(HandleGetBalanceReq, balance, version);
        EXPECT_EQ(c.code(), -1);
        // The text belongs to code -1 of the balance request, not to the cause: an address was
        // given here and the version was what failed. Clients therefore can't tell the two apart
        // by code or text.
        EXPECT_EQ(c.message(), "addr is empty");
        EXPECT_EQ(c.balance(), 0u);
        EXPECT_TRUE(c.address().empty());

        GetSDKReq sdk;
        sdk.set_type(9);
        const auto s = Ask<GetSDKAck>(HandleGetSDKAllNeedReq, sdk, version);
        EXPECT_EQ(s.code(), -1);
        EXPECT_EQ(s.message(), "");
        // The type the client sent is 9, so a 0 here shows that the request's fields are not
        // copied into the answer before the version is accepted.
        EXPECT_EQ(s.type(), 0u);
    }
    // A served block request carries no message: its table has none for 0.
    GetBlockReq ok;
    const auto b = Ask<GetBlockAck>(HandleGetBlockReq, ok);
    EXPECT_EQ(b.code(), 0);
    EXPECT_EQ(b.message(), "");
    EXPECT_EQ(b.list_size(), 1);
}

TEST_F(Query, FinalCodeIsTheImplementationsLessTheOffsetOfItsRequest) {
    {
        DBReadWriter db;
        PutBlock(db, 0, 5, {"a"});
        Commit(db);
    }
    const std::string bogus = "not-an-address";
    struct Case {
        const char* what;
        std::function<std::pair<int, std::string>()> ask;
        int code;
        std::string message;
    };
    // Reduces answers of different types to code and message, so one table can hold them all. The
    // table's lambdas capture the requests by reference and run later in the loop, so the requests
    // must stay alive and unchanged until then.
    auto pair = [](const auto& a) { return std::make_pair(static_cast<int>(a.code()), a.message()); };
    GetBlockReq block;
    block.set_height(5);  // above the top
    GetBalanceReq balance;
    balance.set_address(bogus);
    GetStakeListReq stake;
    stake.set_addr(bogus);
    GetInvestListReq invest;
    invest.set_addr(bogus);
    GetUtxoReq utxo;
    utxo.set_address(bogus);
    GetAllInvestAddressReq investors;
    investors.set_addr(Addr("nobody-invested"));
    GetBonusListReq bonus;
    bonus.set_bonusaddr(bogus);
    GetSDKReq sdk;
    sdk.add_address(bogus);
    IsOnChainReq check;
    // The loop runs one past the limit, giving kMaxCheckHashes + 1 hashes. SendCheckTxReq itself
    // returns -3 for too many hashes and the answer shows -3 as well, so this request has an
    // offset of 0.
    for (int i = 0; i <= kMaxCheckHashes; ++i) check.add_txhash(std::to_string(i));
    const std::vector<Case> cases = {
        {"block", [&] { return pair(Ask<GetBlockAck>(HandleGetBlockReq, block)); }, -12, "By block height failure"},
        {"balance", [&] { return pair(Ask<GetBalanceAck>(HandleGetBalanceReq, balance)); }, -12, ""},
        {"stake", [&] { return pair(Ask<GetStakeListAck>(HandleGetStakeListReq, stake)); }, -12, ""},
        {"invest", [&] { return pair(Ask<GetInvestListAck>(HandleGetInvestListReq, invest)); }, -12, ""},
        {"utxo", [&] { return pair(Ask<GetUtxoAck>(HandleGetUtxoReq, utxo)); }, -101, ""},
        {"investors",
         [&] { return pair(Ask<GetAllInvestAddressAck>(HandleGetAllInvestAddressReq, investors)); }, -12, ""},
        {"bonus", [&] { return pair(Ask<GetBonusListAck>(HandleGetBonusListReq, bonus)); }, -1002, ""},
        {"sdk", [&] { return pair(Ask<GetSDKAck>(HandleGetSDKAllNeedReq, sdk)); }, -12, ""},
        {"on-chain", [&] { return pair(Ask<IsOnChainAck>(HandleIsOnChainReq, check)); }, -3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ask(), std::make_pair(c.code, c.message)) << c.what;
    }

    // A store that cannot be read.
    DBDestory();
    EXPECT_EQ(pair(Ask<GetHeightAck>(HandleGetHeightReq, GetHeightReq())), std::make_pair(-10001, std::string()));
    const auto info = Ask<GetNodeInfoAck>(HandleGetNodeInfoReqReq, GetNodeInfoReq());
    EXPECT_EQ(pair(info), std::make_pair(-11, std::string("Get Top Failed")));
    // The address is filled in although the top could not be read, so a failed answer may still
    // carry the fields set before the failure.
    EXPECT_FALSE(info.address().empty());
    EXPECT_EQ(pair(Ask<GetRestInvestAmountAck>(HandleGetRestInvestAmountReq, GetRestInvestAmountReq())),
              std::make_pair(-1, std::string("Get invest addrs by node failed!")));
}

TEST_F(Query, AnExceptionIsAnsweredOnceWithMinus99) {
    // The unary plus turns the captureless lambda into a plain function pointer, the form in which
    // HandleQuery takes an implementation. It changes the answer before throwing, so the exception
    // arrives with a half-filled answer.
    auto throws = +[](const std::shared_ptr<GetBlockReq>&, GetBlockAck& ack) -> int {
        ack.set_height(3);
        throw std::runtime_error("broken");
    };
    GetBlockReq req;
    req.set_version(global::kVersion);
    // The last argument is the offset that is taken from an implementation's failure code. It is
    // not applied to an exception: the result is -99, not -109.
    EXPECT_EQ(HandleQuery(std::make_shared<GetBlockReq>(req), client_, GetBlockReqCode, throws, 10), -99);
    const auto answers = Answers<GetBlockAck>();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code(), -99);
    EXPECT_EQ(answers[0].message(), "");
    // The exception's text goes to the log, while the client sees an empty message.
    EXPECT_NE(LogText().find("broken"), std::string::npos);
}

TEST_F(Query, AnswersGoBackOnTheRequestersConnection) {
    {
        DBReadWriter db;
        PutBlock(db, 0, 5, {"a"});
        Commit(db);
    }
    // A connection outside the peer table (a light client): two requests,
    // two answers.
    Ask<GetHeightAck>(HandleGetHeightReq, GetHeightReq());
    Ask<GetHeightAck>(HandleGetHeightReq, GetHeightReq());
    EXPECT_EQ(Answers<GetHeightAck>().size(), 2u);

    // A peer's connection: the answer goes through its record.
    const Node peer = AddPeer(Addr("peer"), 1);
    msg_data from;
    // Only the descriptor is filled in, without address or port, so the handler has to find the
    // peer by it. Ask can't be used here because it reads the cache of client_, and the answer
    // lands in the peer's.
    from.fd = peer.fd;
    auto req = std::make_shared<GetHeightReq>();
    req->set_version(global::kVersion);
    EXPECT_EQ(HandleGetHeightReq(req, from), 0);
    const auto answers = Messages<GetHeightAck>(CacheOf(peer.public_ip, peer.public_port));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].message(), " GetHeight Success ");
}

// ---- chain reads -----------------------------------------------------------

TEST_F(Query, BlocksAreListedTenBelowFromHeight500) {
    {
        DBReadWriter db;
        // Both heights with two blocks are stored newest first, so an answer that kept storage
        // order would fail the order checks below.
        PutBlock(db, 490, 20, {"x"});
        PutBlock(db, 490, 10, {"p", "q"});
        PutBlock(db, 495, 30, {"r"});
        PutBlock(db, 499, 40, {"s"});
        PutBlock(db, 500, 70, {"t"});
        PutBlock(db, 500, 60, {"u"});
        Commit(db);
    }
    GetBlockReq req;
    // 499 is the last height that is answered with its own blocks. From 500 on the list comes from
    // ten below.
    req.set_height(499);
    auto a = Ask<GetBlockAck>(HandleGetBlockReq, req);
    EXPECT_EQ(a.code(), 0);
    EXPECT_EQ(a.height(), 499u);
    EXPECT_EQ(a.timestamp(), 40u);
    ASSERT_EQ(a.list_size(), 1);
    EXPECT_EQ(a.list(0).blockhash(), "b499-40");

    req.set_height(500);
    a = Ask<GetBlockAck>(HandleGetBlockReq, req);
    // 500 - 10 = 490 is the height listed and reported, while the timestamp is still taken from
    // height 500, where the newer of 60 and 70 wins. The two fields therefore describe different
    // heights.
    EXPECT_EQ(a.height(), 490u);
    EXPECT_EQ(a.timestamp(), 70u);  // newest at 500 itself
    ASSERT_EQ(a.list_size(), 2);
    EXPECT_EQ(a.list(0).blockhash(), "b490-10");  // oldest first
    EXPECT_EQ(std::vector<std::string>(a.list(0).addr().begin(), a.list(0).addr().end()),
              (std::vector<std::string>{Addr("p"), Addr("q")}));
    EXPECT_EQ(a.list(1).blockhash(), "b490-20");

    // Above the top but within 10: the blocks 10 below, no height or time.
    req.set_height(505);
    a = Ask<GetBlockAck>(HandleGetBlockReq, req);
    EXPECT_EQ(a.code(), 0);
    EXPECT_EQ(a.message(), "");
    ASSERT_EQ(a.list_size(), 1);
    EXPECT_EQ(a.list(0).blockhash(), "b495-30");
    EXPECT_EQ(a.height(), 0u);
    EXPECT_EQ(a.timestamp(), 0u);
}

TEST_F(Query, BlocksPassingTheReadBoundAreRefusedNotAnsweredWithoutHeightOrTime) {
    // Eighteen blocks of 1 MB at height 7: more than one query may read.
    constexpr int kBlocks = 18;
    {
        DBReadWriter db;
        for (int i = 0; i < kBlocks; ++i) {
            CBlock block;
            block.set_height(7);
            block.set_time(9000 + static_cast<uint64_t>(i));
            block.add_sign()->set_pub("pub-big");
            // The payload alone has the largest size the constant names, so 18 such blocks pass
            // the read bound whatever the other fields add. Times run from 9000 to 9017, so the
            // newest block is the last one and a cut list would show in the timestamp.
            block.set_data(std::string(ca_algorithm::kMaxBlockSize, 'd'));
            block.set_hash("big7-" + std::to_string(i));
            ASSERT_EQ(db.SetBlockHeightByBlockHash(block.hash(), 7), DB_SUCCESS);
            ASSERT_EQ(db.SetBlockHashByBlockHeight(7, block.hash(), true), DB_SUCCESS);
            ASSERT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        }
        ASSERT_EQ(db.SetBlockTop(7), DB_SUCCESS);
        Commit(db);
    }
    GetBlockReq req;
    req.set_height(7);
    // Each answer is whole or a failure; the faces read are kept, so
    // asking again completes it.
    bool whole = false;
    // Up to two refusals are accepted, then the third ask must succeed. An answer with code 0 that
    // lacks blocks, height or time fails at once, because clients could not tell it from a
    // complete one.
    for (int ask = 0; ask < 3 && !whole; ++ask) {
        const auto a = Ask<GetBlockAck>(HandleGetBlockReq, req);
        if (a.code() != 0) {
            EXPECT_EQ(a.code(), -12) << "ask " << ask;
            continue;
        }
        whole = true;
        EXPECT_EQ(a.height(), 7u) << "ask " << ask;
        EXPECT_EQ(a.timestamp(), 9000u + kBlocks - 1) << "ask " << ask;
        EXPECT_EQ(a.list_size(), kBlocks) << "ask " << ask;
    }
    EXPECT_TRUE(whole);
}

TEST_F(Query, BalanceUtxosHeightAndNodeInfo) {
    const std::string rich = Addr("rich");
    std::vector<std::string> hashes;
    {
        DBReadWriter db;
        PutBlock(db, 0, 5, {"a"});
        hashes.push_back(PutUtxo(db, rich, 5));
        hashes.push_back(PutUtxo(db, rich, 3));
        Commit(db);
    }
    // The answer lists outputs in hash order, not in the order they were stored, so the expected
    // hashes are sorted before comparing.
    std::sort(hashes.begin(), hashes.end());

    GetBalanceReq balance;
    balance.set_address(rich);
    auto b = Ask<GetBalanceAck>(HandleGetBalanceReq, balance);
    EXPECT_EQ(b.code(), 0);
    EXPECT_EQ(b.message(), "Get Amount Success");
    EXPECT_EQ(b.balance(), 8u);  // the other outputs are someone else's
    EXPECT_EQ(b.address(), rich);
    balance.set_address(Addr("never-paid"));
    EXPECT_EQ(Ask<GetBalanceAck>(HandleGetBalanceReq, balance).code(), -13);

    GetUtxoReq utxo;
    utxo.set_address(rich);
    auto u = Ask<GetUtxoAck>(HandleGetUtxoReq, utxo);
    EXPECT_EQ(u.message(), "Get Utxo Success");
    ASSERT_EQ(u.utxos_size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(u.utxos(i).hash(), hashes[i]);
        // n is the output's position in its transaction. PutUtxo puts the address's own output
        // first, hence 0 in both.
        EXPECT_EQ(u.utxos(i).n(), 0u);
    }
    utxo.set_address(Addr("never-paid"));
    u = Ask<GetUtxoAck>(HandleGetUtxoReq, utxo);
    // An address without outputs fails, but its address is still echoed, unlike in a request
    // refused for its version.
    EXPECT_EQ(u.code(), -111);
    EXPECT_EQ(u.address(), Addr("never-paid"));

    const auto h = Ask<GetHeightAck>(HandleGetHeightReq, GetHeightReq());
    EXPECT_EQ(h.code(), 0);
    EXPECT_EQ(h.height(), 0u);

    MagicSingleton<PeerNode>::GetInstance()->set_self_ip_p(0x0403020A);
    const auto info = Ask<GetNodeInfoAck>(HandleGetNodeInfoReqReq, GetNodeInfoReq());
    EXPECT_EQ(info.code(), 0);
    EXPECT_EQ(info.message(), "Get Node Info Success");
    EXPECT_EQ(info.ip(), "10.2.3.4");
    EXPECT_EQ(info.gas(), 0u);
    EXPECT_EQ(info.ver(), global::kVersion);
    // This is the default account's address, which is separate from the self id that the fixture
    // gives the peer table.
    EXPECT_EQ(info.address(), MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr());
}

// ---- stakes and investments ------------------------------------------------

class StakeQuery : public Query {
protected:
    // A stored stake or investment of `owner` with `outputs` outputs (the
    // first to the pseudo-address), in a block at `height` unless 0.
    static std::string Record(DBReadWriter& db, const std::string& owner, CTransaction tx, int outputs,
                              uint64_t height) {
        // The transaction comes in by value, so owner and padding are added to a copy. Outputs are
        // filled up with 1 to the owner until the count is reached; when there are too many, a
        // single one is removed, so the count asked for may be at most one below what tx brings.
        tx.mutable_utxo()->add_owner(owner);
        while (tx.utxo().vout_size() < outputs) {
            auto* out = tx.mutable_utxo()->add_vout();
            out->set_addr(owner);
            out->set_value(1);
        }
        if (tx.utxo().vout_size() > outputs) tx.mutable_utxo()->mutable_vout()->RemoveLast();
        const std::string hash = Store(db, tx);
        if (height != 0) {
            std::string raw;
            // PutBlock links a transaction to its block by tx.hash(), so it is given the copy read
            // back from the store and not the local one. The block takes the transaction's time,
            // which is why a stake of time 100 at height 7 lies in block b7-100.
            db.GetTransactionByHash(hash, raw);
            CTransaction stored;
            stored.ParseFromString(raw);
            PutBlock(db, height, tx.time(), {"v"}, {stored});
        }
        return hash;
    }
};

TEST_F(StakeQuery, StakesNewestFirstAndUnusableRecordsLeftOut) {
    const std::string a = Addr("staker");
    std::string first, second;
    {
        DBReadWriter db;
        first = Record(db, a, StakeTx(100, 200000000000, "Net"), 3, 7);
        second = Record(db, a, StakeTx(200, 300000000000, "Net"), 3, 8);
        // Two records that must be skipped: one with two outputs instead of three, one that no
        // block holds. Both are newer than the good ones, so they would head the list if they were
        // let through, and each leaves its own line in the log.
        const std::string two_outputs = Record(db, a, StakeTx(300, 5, "Net"), 2, 9);
        const std::string no_block = Record(db, a, StakeTx(400, 6, "Net"), 3, 0);
        for (const auto& h : {first, second, two_outputs, no_block}) db.SetStakeAddressUtxo(a, h);
        Commit(db);
    }
    GetStakeListReq req;
    req.set_addr(a);
    const auto ack = Ask<GetStakeListAck>(HandleGetStakeListReq, req);
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "Get Stake List Success");
    ASSERT_EQ(ack.list_size(), 2);
    EXPECT_EQ(ack.list(0).utxo(), second);
    EXPECT_EQ(ack.list(1).utxo(), first);
    const StakeItem& item = ack.list(1);
    EXPECT_EQ(item.blockhash(), "b7-100");
    EXPECT_EQ(item.blockheight(), 7u);
    EXPECT_EQ(item.amount(), 200000000000u);
    EXPECT_EQ(item.time(), 100u);
    EXPECT_EQ(item.fromaddr(), a);
    EXPECT_EQ(item.toaddr(), "VirtualStake");
    EXPECT_EQ(item.detail(), "Net");
    EXPECT_NE(LogText().find("invalid tx"), std::string::npos);
    EXPECT_NE(LogText().find("Get stake block hash error"), std::string::npos);

    req.set_addr(Addr("never-staked"));
    EXPECT_EQ(Ask<GetStakeListAck>(HandleGetStakeListReq, req).code(), -13);
    req.set_addr("");
    // Three failures have three codes: -11 for an empty address, -12 for a malformed one (in the
    // table test above), -13 for a well-formed one without stakes.
    EXPECT_EQ(Ask<GetStakeListAck>(HandleGetStakeListReq, req).code(), -11);
}

TEST_F(StakeQuery, InvestmentsListedAndSummed) {
    const std::string investor = Addr("investor");
    const std::string node = Addr("node");
    std::string hash;
    {
        DBReadWriter db;
        // Two outputs to the pseudo-address: the list and the investor
        // totals count both, the room left counts the first only.
        CTransaction tx = InvestTx(100, 400, node);
        auto* extra = tx.mutable_utxo()->add_vout();
        extra->set_addr(global::ca::kVirtualInvestAddr);
        extra->set_value(50);
        hash = Record(db, investor, tx, 3, 4);
        // The queries reach an investment by different paths, so the links are written in both
        // directions, node to investor and investor to node, together with the entry that leads
        // from the pair to the transaction.
        db.SetBonusAddr(node);
        db.SetInvestAddrByBonusAddr(node, investor);
        db.SetBonusAddrByInvestAddr(investor, node);
        db.SetBonusAddrInvestAddrUtxoByBonusAddr(node, investor, hash);
        Commit(db);
    }
    GetInvestListReq list;
    list.set_addr(investor);
    const auto l = Ask<GetInvestListAck>(HandleGetInvestListReq, list);
    EXPECT_EQ(l.code(), 0);
    ASSERT_EQ(l.list_size(), 1);
    EXPECT_EQ(l.list(0).toaddr(), "VirtualInvest");
    EXPECT_EQ(l.list(0).amount(), 400u);
    EXPECT_EQ(l.list(0).detail(), R"({"BonusAddr":")" + node + R"(","InvestAmount":400,"InvestType":"Normal"})");

    GetAllInvestAddressReq all;
    all.set_addr(node);
    const auto t = Ask<GetAllInvestAddressAck>(HandleGetAllInvestAddressReq, all);
    EXPECT_EQ(t.code(), 0);
    EXPECT_EQ(t.message(), "Get AllInvestAddress Success");
    ASSERT_EQ(t.list_size(), 1);
    EXPECT_EQ(t.list(0).addr(), investor);
    // Both outputs to the pseudo-address are added here: 400 + 50 = 450.
    EXPECT_EQ(t.list(0).value(), 450u);

    GetRestInvestAmountReq rest;
    rest.set_base58(node);
    auto r = Ask<GetRestInvestAmountAck>(HandleGetRestInvestAmountReq, rest);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.message(), "success");
    // The limit less the first output: 6500000000000 - 400 = 6499999999600. The extra 50 is not
    // taken off.
    EXPECT_EQ(r.amount(), 6500000000000u - 400);
    EXPECT_EQ(r.base58(), node);

    // No investors, and no form test at all: the full amount.
    for (const std::string& addr : {Addr("lonely"), std::string()}) {
        rest.set_base58(addr);
        r = Ask<GetRestInvestAmountAck>(HandleGetRestInvestAmountReq, rest);
        EXPECT_EQ(r.code(), 0) << addr;
        EXPECT_EQ(r.amount(), 6500000000000u) << addr;
    }
}

TEST_F(StakeQuery, RoomLeftStopsAt999Investors) {
    const std::string node = Addr("crowded");
    {
        DBReadWriter db;
        // One stored investment of 2 is shared by the 998 investors, since the sum goes over
        // investor entries and looks the transaction up for each. The room left is 6500000000000 -
        // 1996.
        const std::string hash = Store(db, InvestTx(100, 2, node));
        for (int i = 0; i < 998; ++i) {
            const std::string investor = "inv" + std::to_string(i);
            db.SetInvestAddrByBonusAddr(node, investor);
            db.SetBonusAddrInvestAddrUtxoByBonusAddr(node, investor, hash);
        }
        Commit(db);
    }
    auto req = std::make_shared<GetRestInvestAmountReq>();
    req->set_base58(node);
    GetRestInvestAmountAck ack;
    // Called without the handler, so the code is the implementation's own and no version is
    // needed.
    EXPECT_EQ(GetRestInvestAmountReqImpl(req, ack), 0);
    EXPECT_EQ(ack.amount(), 6500000000000u - 2 * 998);
    {
        DBReadWriter db;
        // The 999th investor gets no transaction entry, yet the result is the refusal for the
        // count and not a lookup failure. The answer stays untouched, so amount 0 here must be
        // read together with the code.
        db.SetInvestAddrByBonusAddr(node, "inv998");
        Commit(db);
    }
    GetRestInvestAmountAck full;
    EXPECT_EQ(GetRestInvestAmountReqImpl(req, full), -2);
    EXPECT_EQ(full.amount(), 0u);
    EXPECT_TRUE(full.base58().empty());
}

// ---- bonus, sign counts, node list ------------------------------------------

TEST_F(Query, BonusListInvestorsAscending) {
    const std::string node = Addr("bonus-node");
    const uint64_t now = kDay2023 + 12 * kHour;
    // The clock is fixed at noon, so yesterday's period is the current one less 1 and a run near
    // midnight can't shift it between writing and asking.
    SetNow(now);
    {
        // The chain of the bonus rule's own tests: the node signed normally
        // yesterday, investments two days old.
        const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(now) - 1;
        DBReadWriter db;
        db.SetSignAddrByPeriod(period, node);
        // Sign counts, block count and totals must all be in place before the request, as the
        // bonus is worked out from stored figures. A second signer is added so that the node is
        // not the only one of the period.
        db.SetSignNumberByPeriod(period, node, 30);
        db.SetSignAddrByPeriod(period, "peer");
        db.SetSignNumberByPeriod(period, "peer", 1);
        db.SetBlockNumberByPeriod(period, 2);
        for (const auto& [investor, amount] : std::map<std::string, int64_t>{
                 {"inv-c", 1000000}, {"inv-a", 100000000}, {"inv-b", 1}}) {
            Invest(db, investor, node, amount, now - 2 * kDay);
        }
        uint64_t invested = 1000, circulation = 10000, burn = 0;
        db.SetTotalInvestAmount(invested);
        db.SetTotalCirculation(circulation);
        db.SetDM(burn);
        Commit(db);
    }
    GetBonusListReq req;
    req.set_bonusaddr(node);
    const auto ack = Ask<GetBonusListAck>(HandleGetBonusListReq, req);
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "Get Stake List Success !");
    EXPECT_EQ(ack.bonusaddr(), node);
    ASSERT_EQ(ack.list_size(), 3);
    EXPECT_EQ(ack.list(0).addr(), "inv-a");
    EXPECT_EQ(ack.list(0).value(), 60273u);
    EXPECT_EQ(ack.list(1).addr(), "inv-b");
    EXPECT_EQ(ack.list(2).addr(), "inv-c");

    // A bonus address that did not sign yesterday.
    req.set_bonusaddr(Addr("idle"));
    const auto idle = Ask<GetBonusListAck>(HandleGetBonusListReq, req);
    // Not having signed has its own code, apart from the -1002 of a malformed address, so a client
    // can tell an idle node from a typing error.
    EXPECT_EQ(idle.code(), -1011);
    EXPECT_EQ(idle.message(), "");
}

TEST_F(Query, SignCountsOfYesterday) {
    const uint64_t now = kDay2023 + 12 * kHour;
    SetNow(now);
    // Nothing recorded yesterday (as on the chain's first day).
    auto ack = Ask<GetSignCountListAck>(HandleGetSignCountListReq, GetSignCountListReq());
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "Get SignCountList List Success");
    EXPECT_EQ(ack.list_size(), 0);

    const std::string me = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(now);
    {
        DBReadWriter db;
        db.SetSignAddrByPeriod(period - 1, "busy");
        db.SetSignNumberByPeriod(period - 1, "busy", 40);
        // The number of blocks goes with the sign counts of the same period. The node itself has
        // no record here and the request still succeeds; it fails further down, once a count of 1
        // is recorded for it.
        db.SetBlockNumberByPeriod(period - 1, 2);
        db.SetSignAddrByPeriod(period, "today");  // not yesterday: not listed
        db.SetSignNumberByPeriod(period, "today", 9);
        Commit(db);
    }
    ack = Ask<GetSignCountListAck>(HandleGetSignCountListReq, GetSignCountListReq());
    EXPECT_EQ(ack.code(), 0);
    ASSERT_EQ(ack.list_size(), 1);
    EXPECT_EQ(ack.list(0).addr(), "busy");
    EXPECT_EQ(ack.list(0).count(), 40u);

    // The node itself signed too few yesterday.
    {
        DBReadWriter db;
        db.SetSignAddrByPeriod(period - 1, me);
        db.SetSignNumberByPeriod(period - 1, me, 1);
        Commit(db);
    }
    // The whole request fails because of the answering node's own count, though "busy" is still on
    // record and was listed a moment ago.
    EXPECT_EQ(Ask<GetSignCountListAck>(HandleGetSignCountListReq, GetSignCountListReq()).code(), -12);
}

TEST_F(Query, NodeListIsEveryPeerThenTheNodeItself) {
    auto alone = Ask<GetAllStakeNodeListAck>(HandleGetAllStakeNodeListReq, GetAllStakeNodeListReq());
    EXPECT_EQ(alone.code(), 0);
    EXPECT_EQ(alone.message(), "Get GetAllStakeNode List Success");
    ASSERT_EQ(alone.list_size(), 1);
    EXPECT_EQ(alone.list(0).addr(), Addr("self"));

    // peer-b is added before peer-a and the list is expected by id, so insertion order would fail.
    // Height and name come from the peer table, where AddPeer put them.
    AddPeer("peer-b", 2, 12);
    AddPeer("peer-a", 1, 11);
    // A peer with nothing but an id, without descriptor or address, is still listed.
    Node unconnected("peer-c");
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(unconnected));
    // The direct form, as the HTTP route calls it: no request at all.
    GetAllStakeNodeListAck ack;
    // A null request must be accepted, so the implementation may not read from it. It sets the
    // text "success" itself, while the handler above answered with the text for code 0.
    EXPECT_EQ(GetAllStakeNodeListReqImpl(nullptr, ack), 0);
    EXPECT_EQ(ack.message(), "success");
    ASSERT_EQ(ack.list_size(), 4);
    EXPECT_EQ(ack.list(0).addr(), "peer-a");
    EXPECT_EQ(ack.list(0).ip(), "10.0.0.2");
    EXPECT_EQ(ack.list(0).height(), 11u);
    EXPECT_EQ(ack.list(0).name(), "n1");
    EXPECT_EQ(ack.list(1).addr(), "peer-b");
    EXPECT_EQ(ack.list(2).addr(), "peer-c");
    EXPECT_EQ(ack.list(3).addr(), Addr("self"));
}

// ---- on-chain check ---------------------------------------------------------

class OnChain : public Query {
protected:
    // The open answer waits of the check registry.
    static std::vector<std::string> OpenWaits(size_t at_least) {
        // The registry is shared with the thread that runs the check, so its map is read under its
        // mutex. The ids are gathered in the same locked step that finds enough of them, so a wait
        // can't close between counting and reading. On a timeout the empty result makes at(0) in
        // the callers throw.
        auto* reg = GlobalDataManager::GetGlobalDataManager();
        std::vector<std::string> ids;
        const bool opened = zavtest::WaitUntil([&] {
            std::lock_guard<std::mutex> lock(reg->mutex_);
            if (reg->global_data_.size() < at_least) return false;
            for (const auto& [id, data] : reg->global_data_) ids.push_back(id);
            return true;
        });
        if (opened) return ids;
        ADD_FAILURE() << "no answer wait opened";
        return {};
    }
    // Builds what a single peer would send back: one flag per hash, 1 for a hash it holds. The
    // same hash may appear twice, which one test uses.
    static std::string Answer(const std::vector<std::pair<std::string, uint32_t>>& flags) {
        CheckTxAck ack;
        for (const auto& [hash, flag] : flags) {
            auto* pair = ack.add_flaghash();
            pair->set_hash(hash);
            pair->set_flag(flag);
        }
        return ack.SerializeAsString();
    }
    static std::vector<std::string> Peers(int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back("peer" + std::to_string(i));
            AddPeer(ids.back(), static_cast<uint32_t>(i + 1));
        }
        return ids;
    }
    static std::future<std::pair<int, IsOnChainAck>> Check(const std::vector<std::string>& hashes, uint64_t time) {
        auto req = std::make_shared<IsOnChainReq>();
        for (const auto& h : hashes) req->add_txhash(h);
        req->set_time(time);
        // SendCheckTxReq blocks until enough peers have answered or its wait runs out, so it needs
        // a thread of its own; launch::async rules out a deferred start that would only run at
        // get(). The request is shared into the lambda because this function returns first.
        return std::async(std::launch::async, [req] {
            IsOnChainAck ack;
            const int ret = SendCheckTxReq(req, ack);
            return std::make_pair(ret, ack);
        });
    }
    static std::vector<std::pair<std::string, double>> Rates(const IsOnChainAck& ack) {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& r : ack.percentage()) out.emplace_back(r.hash(), r.rate());
        return out;
    }
};

TEST_F(OnChain, RatesAreHoldersOverEightyPercentOfThePeers) {
    const auto peers = Peers(10);
    auto* reg = GlobalDataManager::GetGlobalDataManager();

    // Eight of ten answer: "h1" held by all eight, "h2" by four (one of them
    // naming it twice), "h0" by none. A hash asked twice is asked once.
    auto check = Check({"h2", "h1", "h0", "h2"}, 777);
    const std::string id = OpenWaits(1).at(0);
    for (int i = 0; i < 8; ++i) {
        std::vector<std::pair<std::string, uint32_t>> flags = {{"h1", 1}, {"h2", i < 4 ? 1u : 0u}, {"h0", 0}};
        // peer0 names h2 twice. Counted by entry, h2 would have five holders and a rate of 5 / 8 =
        // 0.625; counted by peer it has four and a rate of 0.5.
        if (i == 0) flags.push_back({"h2", 1});
        EXPECT_TRUE(reg->AddWaitData(id, peers[i], Answer(flags)));
    }
    auto [ret, ack] = check.get();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(ack.time(), 777u);
    // The divisor is 80% of the peers asked: 10 * 0.8 = 8, so h1 gives 8 / 8 = 1.0 and h2 gives 4
    // / 8 = 0.5. Rates come back sorted by hash, whereas the question below keeps the order of
    // first mention.
    EXPECT_EQ(Rates(ack), (std::vector<std::pair<std::string, double>>{{"h0", 0.0}, {"h1", 1.0}, {"h2", 0.5}}));

    // What every peer was asked.
    const Node first = [] {
        Node n;
        MagicSingleton<PeerNode>::GetInstance()->find_node("peer0", n);
        return n;
    }();
    const auto asked = Messages<CheckTxReq>(CacheOf(first.public_ip, first.public_port));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].msg_id(), id);
    EXPECT_EQ(asked[0].version(), global::kVersion);
    EXPECT_EQ(std::vector<std::string>(asked[0].txhash().begin(), asked[0].txhash().end()),
              (std::vector<std::string>{"h2", "h1", "h0"}));

    // All ten answered before the wait was collected: 1.25.
    auto all = Check({"h1"}, 1);
    const std::string id2 = OpenWaits(1).at(0);
    {
        std::shared_ptr<GlobalData> wait;
        {
            std::lock_guard<std::mutex> lock(reg->mutex_);
            // The shared pointer is copied under the registry's mutex, which is released before
            // the wait's own mutex is taken. The two are not held together, and the wait stays
            // alive even if the registry drops it.
            wait = reg->global_data_.at(id2);
        }
        std::lock_guard<std::mutex> lock(wait->mutex_);
        // AddWaitData could let the check wake at the eighth answer and miss the last two. Filling
        // in all ten under one lock makes the count certain: 10 / 8 = 1.25, so a rate may exceed
        // 1. Erasing the peer from asked_ marks it as having answered.
        for (const auto& p : peers) {
            wait->asked_.erase(p);
            wait->answers_.push_back(Answer({{"h1", 1}}));
        }
        wait->cond_.notify_all();
    }
    EXPECT_EQ(Rates(all.get().second), (std::vector<std::pair<std::string, double>>{{"h1", 1.25}}));
}

TEST_F(OnChain, TooFewAnswersFailAfterTheWait) {
    const auto peers = Peers(10);
    auto check = Check({"h1"}, 5);
    const std::string id = OpenWaits(1).at(0);
    auto* reg = GlobalDataManager::GetGlobalDataManager();
    // Ten peers need eight answers, so seven is the largest number that still fails. The duplicate
    // and the stranger below would each make it eight if they were counted.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(reg->AddWaitData(id, peers[i], Answer({{"h1", 1}})));
    // One peer answering twice, or one never asked, does not make up the count.
    EXPECT_FALSE(reg->AddWaitData(id, peers[0], Answer({{"h1", 1}})));
    EXPECT_FALSE(reg->AddWaitData(id, "stranger", Answer({{"h1", 1}})));
    auto [ret, ack] = check.get();
    EXPECT_EQ(ret, -2);
    // Neither time nor rates are set on failure, so an answer without them is not mistaken for one
    // where no peer holds the hash.
    EXPECT_EQ(ack.time(), 0u);
    EXPECT_EQ(ack.percentage_size(), 0);
}

TEST_F(OnChain, OnePeerIsWaitedForAndNoPeerMeansZero) {
    const auto peers = Peers(1);
    auto check = Check({"h1"}, 5);
    const std::string id = OpenWaits(1).at(0);
    EXPECT_TRUE(GlobalDataManager::GetGlobalDataManager()->AddWaitData(id, peers[0], Answer({{"h1", 1}})));
    // With one peer the divisor is 0.8 and is not rounded: 1 / 0.8 = 1.25.
    EXPECT_EQ(Rates(check.get().second), (std::vector<std::pair<std::string, double>>{{"h1", 1.25}}));

    ResetNet();
    MagicSingleton<PeerNode>::GetInstance()->set_self_id(Addr("self"));
    auto req = std::make_shared<IsOnChainReq>();
    req->add_txhash("h1");
    req->set_time(8);
    IsOnChainAck ack;
    // No second thread is needed, as there is nobody to wait for. The result is a success with
    // rate 0.0, so the code alone does not tell whether a peer was asked.
    EXPECT_EQ(SendCheckTxReq(req, ack), 0);
    EXPECT_EQ(ack.time(), 8u);
    EXPECT_EQ(Rates(ack), (std::vector<std::pair<std::string, double>>{{"h1", 0.0}}));
}

TEST_F(OnChain, ChecksAreBoundedInSizeAndNumber) {
    const auto peers = Peers(1);
    std::vector<std::future<std::pair<int, IsOnChainAck>>> running;
    // Fills every slot with a check whose question stays unanswered for now. They must still be
    // waiting when the extra check is made, so that call should follow without delay.
    for (int i = 0; i < kMaxConcurrentChecks; ++i) running.push_back(Check({"h"}, i));
    const auto ids = OpenWaits(kMaxConcurrentChecks);
    // A check opens its wait before it sends its question: the snapshot is
    // taken once every running check's question is in the cache.
    const auto asked = [] { return Messages<CheckTxReq>(CacheOf(0x0100000A + (1u << 24), 40001)).size(); };
    ASSERT_TRUE(zavtest::WaitUntil([&] { return asked() >= static_cast<size_t>(kMaxConcurrentChecks); }));

    // A fifth check is refused at once and sends nothing.
    const auto before = CacheOf(0x0100000A + (1u << 24), 40001);
    auto req = std::make_shared<IsOnChainReq>();
    req->add_txhash("h");
    IsOnChainAck ack;
    EXPECT_EQ(SendCheckTxReq(req, ack), -4);
    // Comparing the whole cache shows that the refused check queued not even part of a question.
    // This works because the earlier wait made sure that no running check could still add to it.
    EXPECT_EQ(CacheOf(0x0100000A + (1u << 24), 40001), before);

    for (const auto& id : ids) {
        GlobalDataManager::GetGlobalDataManager()->AddWaitData(id, peers[0], Answer({{"h", 1}}));
    }
    for (auto& r : running) EXPECT_EQ(r.get().first, 0);

    // The slots are free again; too many hashes are refused before asking.
    for (int i = 0; i < kMaxCheckHashes; ++i) req->add_txhash("x" + std::to_string(i));
    EXPECT_EQ(SendCheckTxReq(req, ack), -3);
}

TEST_F(OnChain, PeerPortTakesHashTextsAndOneCheckPerAddress) {
    const auto peers = Peers(1);
    const Node asked = [] {
        Node n;
        MagicSingleton<PeerNode>::GetInstance()->find_node("peer0", n);
        return n;
    }();
    // 64 hex digits is the form the handler accepts. The tests above pass short names such as h1
    // straight to SendCheckTxReq, so the form is checked in the handler and not there.
    const std::string hash(64, 'a');
    const auto request = [](std::vector<std::string> hashes) {
        IsOnChainReq req;
        for (auto& h : hashes) req.add_txhash(h);
        return req;
    };
    // The form and the count of the hashes, before any peer is asked.
    const struct {
        const char* what;
        std::vector<std::string> hashes;
        int code;
    } refused[] = {
        {"a short hash", {hash, "h1"}, -5},
        {"65 digits", {hash + "a"}, -5},
        {"a letter past f", {std::string(63, 'a') + "g"}, -5},
        {"101 hashes", std::vector<std::string>(kMaxCheckHashes + 1, hash), -3},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(Ask<IsOnChainAck>(HandleIsOnChainReq, request(r.hashes)).code(), r.code) << r.what;
    }
    // Ask already returned an answer for each refused request, and the peer's cache is still
    // empty: no question went out for them.
    EXPECT_TRUE(CacheOf(asked.public_ip, asked.public_port).empty());

    // Clients at their own addresses, each with a connection.
    const auto client = [](uint32_t n) {
        msg_data d;
        d.type = 1;
        d.fd = 400 + static_cast<int32_t>(n);
        d.ip = 0x0A00000A + (n << 24);
        d.port = 6000;
        MagicSingleton<BufferCrol>::GetInstance()->add_buffer(d.ip, d.port, d.fd);
        return d;
    };
    const auto ask = [&](const msg_data& from) {
        auto req = std::make_shared<IsOnChainReq>(request({hash}));
        req->set_version(global::kVersion);
        // The handler blocks for as long as its check does, so it runs on its own thread and the
        // future yields its return code. Both captures are copies and outlive this call.
        return std::async(std::launch::async, [req, from] { return HandleIsOnChainReq(req, from); });
    };
    const msg_data first = client(1);
    auto running = ask(first);
    // Waits until the first check is registered. Without this, the second request could get in
    // first and the first would be the one refused.
    OpenWaits(1);
    // A second check from the same address is refused at once; another
    // address runs one beside it.
    EXPECT_EQ(ask(first).get(), -4);
    auto beside = ask(client(9));
    for (const auto& id : OpenWaits(2))
        GlobalDataManager::GetGlobalDataManager()->AddWaitData(id, peers[0], Answer({{hash, 1}}));
    EXPECT_EQ(running.get(), 0);
    EXPECT_EQ(beside.get(), 0);

    // All the peer port may hold at once, one slot left for the HTTP API.
    std::vector<std::future<int>> holders;
    // The two earlier checks have finished by now, so their slots are free. The addresses 30 and
    // up, one per holder, keep the per-address rule out of play: client(30) below is refused
    // because the slots are used up.
    for (uint32_t n = 0; n < static_cast<uint32_t>(kMaxPeerChecks); ++n) holders.push_back(ask(client(20 + n)));
    const auto waits = OpenWaits(kMaxPeerChecks);
    EXPECT_EQ(ask(client(30)).get(), -4);
    // An answer that names no hash still counts as an answer, so the checks end with 0.
    for (const auto& id : waits) GlobalDataManager::GetGlobalDataManager()->AddWaitData(id, peers[0], Answer({}));
    for (auto& h : holders) EXPECT_EQ(h.get(), 0);
}

// ---- SDK bundle -------------------------------------------------------------

class Sdk : public Query {
protected:
    // Makes `id` a node stake of `stake` with `invested` invested in it.
    void Qualify(const std::string& id, int64_t stake, int64_t invested) {
        DBReadWriter db;
        Stake(db, id, stake, kDay2023);
        if (invested > 0) Invest(db, Addr("backer-of-" + id), id, invested, kDay2023);
        Commit(db);
        // This call comes after the commit, when the new stake and investment are already in the
        // store.
        MagicSingleton<BounsAddrCache>::GetInstance()->is_dirty(id);
    }
    static GetSDKReq Request(const std::vector<std::string>& addrs, const std::string& toaddr = "") {
        GetSDKReq req;
        for (const auto& a : addrs) req.add_address(a);
        req.set_toaddr(toaddr);
        // Noon of the day on which the stored claims fall, one and two hours after midnight, so
        // they belong to the day asked about. The type is echoed in the answer.
        req.set_time(kDay2023 + 12 * kHour);
        req.set_type(42);
        return req;
    }
    GetSDKAck Bundle(const GetSDKReq& req) {
        // Standard output is captured just around the handler, and stdout_ is replaced at each
        // call, so a check on it covers the latest request only.
        testing::internal::CaptureStdout();
        auto ack = Ask<GetSDKAck>(HandleGetSDKAllNeedReq, req);
        stdout_ = testing::internal::GetCapturedStdout();
        return ack;
    }
    std::string stdout_;
};

TEST_F(Sdk, TheNodeAloneQualifiedGivesItsHeightAndBlocks) {
    const std::string self = Addr("self");
    const std::string a = Addr("a"), b = Addr("b");
    std::string a1, a2, b1, claim1, claim2;
    {
        DBReadWriter db;
        PutBlock(db, 6, 60, {"v"});
        PutBlock(db, 6, 61, {"w"});
        a1 = PutUtxo(db, a, 5);
        a2 = PutUtxo(db, a, 6);
        b1 = PutUtxo(db, b, 7);
        Invest(db, Addr("inv"), a, 10, kDay2023);  // someone invested in a
        claim1 = Claim(db, "pub-c1", kDay2023 + kHour, 1);
        claim2 = Claim(db, "pub-c2", kDay2023 + 2 * kHour, 2);
        Commit(db);
    }
    // Stake and investment are exactly the smallest amounts that qualify, as
    // QualificationThresholds shows.
    Qualify(self, 100000000000, 1000000000000);
    MagicSingleton<PeerNode>::GetInstance()->set_self_height(6);
    // Peers without stake or investment are not listed.
    AddPeer("peer-low", 1, 9);

    const auto ack = Bundle(Request({a, b}));
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "GetSDKAllNeedReq Success");
    EXPECT_EQ(ack.type(), 42u);
    ASSERT_EQ(ack.nodeinfo_size(), 1);
    EXPECT_EQ(ack.nodeinfo(0).base58addr(), self);
    EXPECT_EQ(ack.height(), 6u);
    EXPECT_EQ(ack.blocks_size(), 2);
    ASSERT_EQ(ack.utxos_size(), 3);
    EXPECT_EQ(ack.utxos(0).address(), a);
    EXPECT_EQ(ack.utxos(1).address(), a);
    EXPECT_EQ(ack.utxos(2).address(), b);
    EXPECT_EQ(ack.utxos(2).hash(), b1);
    EXPECT_EQ(ack.utxos(2).value(), 7u);
    // Per-first-address fields: only a's.
    ASSERT_EQ(ack.claiminvestedaddr_size(), 1);
    EXPECT_EQ(ack.claiminvestedaddr(0), Addr("inv"));
    EXPECT_EQ(ack.claimbonustx_size(), 1);
    EXPECT_EQ(ack.pledgeutxo_size(), 0);
    EXPECT_EQ(ack.pledgeaddr_size(), 1);
    EXPECT_EQ(ack.pledgetx_size(), 1);
    // The invested total of each address, in request order.
    ASSERT_EQ(ack.bonusamount_size(), 2);
    EXPECT_EQ(ack.bonusamount(0).address(), a);
    EXPECT_EQ(ack.bonusamount(0).invest_amount(), 10u);
    EXPECT_EQ(ack.bonusamount(1).address(), b);
    EXPECT_EQ(ack.bonusamount(1).invest_amount(), 0u);
    // Empty toaddr: nothing about its investors, still success.
    EXPECT_EQ(ack.investedaddr_size(), 0);
    EXPECT_EQ(ack.bonustx_size(), 0);
    // The day's claims newest stored first, without addresses.
    ASSERT_EQ(ack.claimtx_size(), 2);
    EXPECT_EQ(ack.claimtx(0).utxo(), claim2);
    EXPECT_EQ(ack.claimtx(1).utxo(), claim1);
    EXPECT_TRUE(ack.claimtx(0).address().empty());
    EXPECT_EQ(ack.totalawardamount(), 0u);
    // What the client named never reaches standard output.
    EXPECT_EQ(stdout_, "");
}

TEST_F(Sdk, BlocksAreChargedAsOftenAsTheAnswerIsHeldAndFitWhatTheAskerMayHold) {
    // Three blocks of 300 KB at the qualified height: 900 KB in all.
    {
        DBReadWriter db;
        for (int i = 0; i < 3; ++i) {
            CBlock block;
            block.set_height(6);
            block.set_time(6000 + static_cast<uint64_t>(i));
            // Charged four times, a block costs about 4 * 300,000 = 1,200,000 bytes and the three
            // together about 3,600,000. The unregistered bound lies between, with room for one
            // block.
            block.set_data(std::string(300000, 'd'));
            block.set_hash("sdk6-" + std::to_string(i));
            ASSERT_EQ(db.SetBlockHeightByBlockHash(block.hash(), 6), DB_SUCCESS);
            ASSERT_EQ(db.SetBlockHashByBlockHeight(6, block.hash(), true), DB_SUCCESS);
            ASSERT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        }
        ASSERT_EQ(db.SetBlockTop(6), DB_SUCCESS);
        PutUtxo(db, Addr("a"), 5);
        Commit(db);
    }
    Qualify(Addr("self"), 100000000000, 1000000000000);
    MagicSingleton<PeerNode>::GetInstance()->set_self_height(6);
    // Declared outside the loop so that it outlives the charge taken from it for each case.
    IntakeBudget budget;
    GetSDKReq req = Request({Addr("a")});
    req.set_version(global::kVersion);
    struct Case {
        const char* what;
        bool registered;
        uint64_t held;  // what the asker's connection holds already
        int code;
        int blocks;
    };
    // A registered peer has room for every block charged four times; a
    // connection that has not registered only for the smaller bound; one
    // holding nearly all it may, for none.
    for (const Case& c : {Case{"registered", true, 1000, 0, 3}, Case{"unregistered", false, 1000, 0, 1},
                          Case{"unregistered, full", false, budget.limits().unregistered_connection - 1000, -14, 0}}) {
        SCOPED_TRACE(c.what);
        msg_data from = client_;
        // The first argument differs per case: base for the registered one, base + 1 for the
        // unregistered one, base + 3 for the full one. That way the bytes held in one case do not
        // count against another.
        from.intake = budget.take(0x0A000001ull + (c.registered ? 0 : 1) + (c.held > 1000 ? 2 : 0), c.registered,
                                  c.held);
        ASSERT_TRUE(from.intake);
        // The handler is called directly because the message must carry its intake charge, which
        // Ask's client_ lacks. The copy keeps client_'s address and port, so Answers still finds
        // the answer, and the latest is at the back.
        HandleGetSDKAllNeedReq(std::make_shared<GetSDKReq>(req), from);
        const auto ack = Answers<GetSDKAck>().back();
        // Blocks that do not fit shorten the list and the code stays 0 as long as one is sent.
        // With room for none, the request fails with -14.
        EXPECT_EQ(ack.code(), c.code);
        EXPECT_EQ(ack.blocks_size(), c.blocks);
        // The charge for the blocks is given back once answered.
        EXPECT_EQ(from.intake->bytes(), c.held);
    }
}

TEST_F(Sdk, AFewDistinctAddressesAndAThousandOutputsAtMost) {
    const std::string self = Addr("self");
    const std::string a = Addr("a"), b = Addr("b");
    {
        DBReadWriter db;
        PutBlock(db, 6, 60, {"v"});
        // One output more than the answer may hold, with values from 1 to 1001 so that the
        // transactions differ.
        for (int i = 1; i <= 1001; ++i) PutUtxo(db, a, i);
        PutUtxo(db, b, 7);
        Commit(db);
    }
    Qualify(self, 100000000000, 1000000000000);
    MagicSingleton<PeerNode>::GetInstance()->set_self_height(6);

    // The first address's outputs fill the answer; the second gets none.
    auto ack = Bundle(Request({a, b}));
    EXPECT_EQ(ack.code(), 0);
    ASSERT_EQ(ack.utxos_size(), static_cast<int>(kMaxSdkUtxos));
    EXPECT_EQ(ack.utxos(kMaxSdkUtxos - 1).address(), a);
    ASSERT_EQ(ack.bonusamount_size(), 2);
    // In reverse order b's single output comes first and a's fill the other places, so the limit
    // is shared by the addresses in request order. bonusamount is not subject to it: both
    // addresses are reported above.
    ack = Bundle(Request({b, a}));
    ASSERT_EQ(ack.utxos_size(), static_cast<int>(kMaxSdkUtxos));
    EXPECT_EQ(ack.utxos(0).address(), b);

    // Counted and compared before anything is looked up.
    std::vector<std::string> eleven;
    for (int i = 0; i <= kMaxSdkAddresses; ++i) eleven.push_back(Addr("many" + std::to_string(i)));
    const struct {
        const char* what;
        std::vector<std::string> addrs;
        int code;
    } refused[] = {
        {"eleven addresses", eleven, -15},
        {"one address 30,000 times", std::vector<std::string>(30000, a), -15},
        {"an address twice", {a, b, a}, -16},
        {"an address twice among bad ones", {a, "bad", a}, -12},
    };
    for (const auto& r : refused) {
        ack = Bundle(Request(r.addrs));
        EXPECT_EQ(ack.code(), r.code) << r.what;
        EXPECT_EQ(ack.nodeinfo_size(), 0) << r.what;
        EXPECT_EQ(ack.utxos_size(), 0) << r.what;
    }
    EXPECT_EQ(stdout_, "");
}

TEST_F(Sdk, QualificationThresholds) {
    struct Case {
        int64_t stake, invested;
        bool qualified;
    };
    // The first case is one unit short in stake, the second one unit short in investment, the
    // third exactly on both bounds. So both conditions must hold, and the bounds themselves
    // qualify.
    const std::vector<Case> cases = {
        {99999999999, 1000000000000, false},
        {100000000000, 999999999999, false},
        {100000000000, 1000000000000, true},
    };
    const std::string a = Addr("a");
    {
        DBReadWriter db;
        PutBlock(db, 3, 30, {"v"});
        PutUtxo(db, a, 5);
        Commit(db);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string peer = Addr("peer" + std::to_string(i));
        Qualify(peer, cases[i].stake, cases[i].invested);
        AddPeer(peer, static_cast<uint32_t>(i + 1), 3);
    }
    const auto ack = Bundle(Request({a}));
    EXPECT_EQ(ack.code(), 0);
    ASSERT_EQ(ack.nodeinfo_size(), 1);
    EXPECT_EQ(ack.nodeinfo(0).base58addr(), Addr("peer2"));
    EXPECT_EQ(ack.nodeinfo(0).height(), 3u);
    // peer2 was added with index 3, hence port 40003. The node itself has no stake in this test
    // and is therefore not listed.
    EXPECT_EQ(ack.nodeinfo(0).public_port(), 40003u);
}

TEST_F(Sdk, Failures) {
    const std::string a = Addr("a");
    const std::string poor = Addr("poor");
    {
        DBReadWriter db;
        PutBlock(db, 3, 30, {"v"});
        PutUtxo(db, a, 5);
        Commit(db);
    }
    // No qualified node at all.
    auto ack = Bundle(Request({a}));
    EXPECT_EQ(ack.code(), -13);
    EXPECT_EQ(ack.nodeinfo_size(), 0);
    EXPECT_EQ(Bundle(Request({})).code(), -11);

    const std::string peer = Addr("peer");
    Qualify(peer, 100000000000, 1000000000000);
    AddPeer(peer, 1, 3);
    // An address without outputs: the node list and height are there.
    ack = Bundle(Request({a, poor}));
    EXPECT_EQ(ack.code(), -21);
    EXPECT_EQ(ack.message(), "");
    EXPECT_EQ(ack.nodeinfo_size(), 1);
    EXPECT_EQ(ack.height(), 3u);
    // The first address does have an output, yet none is returned: the failure of the second
    // address leaves the whole list out.
    EXPECT_EQ(ack.utxos_size(), 0);

    // The qualified node is above the local chain.
    MagicSingleton<PeerNode>::DesInstance();
    MagicSingleton<PeerNode>::GetInstance()->set_self_id(Addr("self"));
    AddPeer(peer, 1, 4);
    ack = Bundle(Request({a}));
    EXPECT_EQ(ack.code(), -14);
    // The outputs are already in the answer when the blocks fail, so they are gathered first. A
    // client must go by the code, as a failed bundle can look partly filled.
    EXPECT_EQ(ack.utxos_size(), 1);
}

}  // namespace
}  // namespace chainstate
