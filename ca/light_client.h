// The light-client query service: 14 requests that light clients, SDKs and
// other nodes send over the peer-to-peer port (blocks, balances, UTXOs, the
// height, the node's identity, stake and investment lists, bonuses, sign
// counts, the node list, on-chain checks and the SDK bundle).
//
// Each request is answered exactly once, on the connection it came in on,
// with this node's version, a code (0 success, negative failure) and the
// message the request's code table holds for that code; a request of an
// incompatible version gets -1 and is not served. Handlers run on the ca
// worker pool and keep no state between requests.
//
// The implementations (…Impl, SendCheckTxReq, GetSDKAllNeed) fill an answer
// and return their own code; HTTP routes and the console call some of them
// directly, without the version test, offset or message.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/global.h"
#include "include/logging.h"
#include "interface.pb.h"
#include "net/global.h"
#include "net/net_api.h"
#include "net/net_check_tx.h"
#include "ca/flow/answer.h"
#include "sdk.pb.h"
#include "utils/text/util.h"

// The frame of every query handler: version test, implementation, final
// code (the implementation's code minus `offset` when it is not 0) and one
// answer on every way out. An exception escaping the implementation is
// logged and answered with -99.
template <typename Req, typename Ack>
int HandleQuery(const std::shared_ptr<Req>& req, const msg_data& from, std::map<int, std::string> (*table)(),
                int (*impl)(const std::shared_ptr<Req>&, Ack&), int offset) {
    const std::map<int, std::string> codes = table();
    Ack ack;
    int code = 0;
    // Armed before anything can fail: every way out answers exactly once.
    ScopeExit answer([&] { ReturnAckCode<Ack>(from, codes, ack, code); });

    if (Util::IsVersionCompatible(req->version()) != 0) {
        code = -1;
        return code;
    }
    try {
        code = impl(req, ack);
    } catch (const std::exception& e) {
        ERRORLOG("{} failed with an exception: {}", Req::descriptor()->name(), e.what());
        code = -99;
        return code;
    } catch (...) {
        ERRORLOG("{} failed with an unknown exception", Req::descriptor()->name());
        code = -99;
        return code;
    }
    if (code != 0) code -= offset;
    return code;
}

// Puts the 14 handlers on the dispatcher's ca map; called once, first thing
// of the chain service's start.
void RegisterInterface();

// Code tables: code to answer message, built anew per call.
std::map<int, std::string> GetBlockReqCode();
std::map<int, std::string> GetBalanceReqCode();
std::map<int, std::string> GetNodeInfoReqCode();
std::map<int, std::string> GetStakeListReqCode();
std::map<int, std::string> GetInvestListReqCode();
std::map<int, std::string> GetUtxoReqCode();
std::map<int, std::string> GetAllInvestAddressReqCode();
std::map<int, std::string> GetAllStakeNodeListReqCode();
std::map<int, std::string> GetSignCountListReqCode();
std::map<int, std::string> GetHeightReqCode();
std::map<int, std::string> GetBonusListReqCode();
std::map<int, std::string> GetSDKAllNeedReq();
std::map<int, std::string> GetOnChianReqCode();
std::map<int, std::string> GetRestInvestAmountReqCode();

// Handlers: version test, implementation, final code (the implementation's
// code minus the request's offset when non-zero), one answer.
int HandleGetBlockReq(const std::shared_ptr<GetBlockReq>& req, const msg_data& from);
int HandleGetBalanceReq(const std::shared_ptr<GetBalanceReq>& req, const msg_data& from);
int HandleGetNodeInfoReqReq(const std::shared_ptr<GetNodeInfoReq>& req, const msg_data& from);
int HandleGetStakeListReq(const std::shared_ptr<GetStakeListReq>& req, const msg_data& from);
int HandleGetInvestListReq(const std::shared_ptr<GetInvestListReq>& req, const msg_data& from);
int HandleGetUtxoReq(const std::shared_ptr<GetUtxoReq>& req, const msg_data& from);
int HandleGetAllInvestAddressReq(const std::shared_ptr<GetAllInvestAddressReq>& req, const msg_data& from);
int HandleGetAllStakeNodeListReq(const std::shared_ptr<GetAllStakeNodeListReq>& req, const msg_data& from);
int HandleGetSignCountListReq(const std::shared_ptr<GetSignCountListReq>& req, const msg_data& from);
int HandleGetHeightReq(const std::shared_ptr<GetHeightReq>& req, const msg_data& from);
int HandleGetBonusListReq(const std::shared_ptr<GetBonusListReq>& req, const msg_data& from);
int HandleGetSDKAllNeedReq(const std::shared_ptr<GetSDKReq>& req, const msg_data& from);
int HandleIsOnChainReq(const std::shared_ptr<IsOnChainReq>& req, const msg_data& from);
int HandleGetRestInvestAmountReq(const std::shared_ptr<GetRestInvestAmountReq>& req, const msg_data& from);

// Blocks near a height (10 below from height 500 on) with their signers,
// oldest first, and the time of the newest block at the height itself.
// 0; -2 no blocks at the look-up height, the blocks at the height itself
// passing the bound below (the faces read are kept: asking again goes
// further), or, on the peer port, no room to answer in its connection's
// share. Only each block's hash, time and signers are read, from the cache
// of such faces or one stored block at a time, at most kMaxBlockListRead
// bytes of stored blocks for the two heights, the height itself first;
// list blocks past it, or past kMaxBlockListAnswer bytes of list, are not
// listed.
constexpr uint64_t kMaxBlockListRead = 16ull << 20;
constexpr size_t kMaxBlockListAnswer = 256 << 10;
// What one listed signer takes in the answer, at most (an address and its
// field's framing).
constexpr size_t kAddressBytes = 40;
// The faces of stored blocks kept for the block queries, in bytes.
constexpr size_t kMaxBlockFaceCache = 4ull << 20;
int GetBlockReqImpl(const std::shared_ptr<GetBlockReq>& req, GetBlockAck& ack);
// Balance of the address's unspent outputs and the top. 0; -1 empty
// address, -2 not an address, -3 no UTXO list, -4 list unreadable, -5 a
// transaction unreadable, -6 one does not parse.
int GetBalanceReqImpl(const std::shared_ptr<GetBalanceReq>& req, GetBalanceAck& ack);
// Unspent outputs by hash. 0; -1 empty or not an address, -11 no UTXO list.
int GetUtxoReqImpl(const std::shared_ptr<GetUtxoReq>& req, GetUtxoAck& ack);
// 0; -1 the top is unreadable.
int GetHeightReqImpl(const std::shared_ptr<GetHeightReq>& req, GetHeightAck& ack);
// Default address, public IP, top and version. 0; -1 the top is unreadable.
int GetNodeInfoReqImpl(const std::shared_ptr<GetNodeInfoReq>& req, GetNodeInfoAck& ack);

// Stakes of an address, newest stored first; unusable records are left
// out. 0; -1 empty, -2 not an address, -3 no stake list, -4 empty list.
int GetStakeListReqImpl(const std::shared_ptr<GetStakeListReq>& req, GetStakeListAck& ack);
// Investments made by an address. 0; -1 empty, -2 not an address, -3 no
// bonus addresses, -4 an investment list unreadable, -5 one is empty.
int GetInvestListReqImpl(const std::shared_ptr<GetInvestListReq>& req, GetInvestListAck& ack);
// Investors of a bonus address with what each invested. 0; -1 empty or
// not an address, -2 no investors, -3 empty list, -4 an investment list
// unreadable, -5 a transaction unreadable.
int GetAllInvestAddressReqImpl(const std::shared_ptr<GetAllInvestAddressReq>& req, GetAllInvestAddressAck& ack);
// Room left for investment in a bonus address. 0; -1 investors unreadable,
// -2 999 investors or more, -3 an investment list unreadable, -4 a
// transaction unreadable, -5 one does not parse.
int GetRestInvestAmountReqImpl(const std::shared_ptr<GetRestInvestAmountReq>& req, GetRestInvestAmountAck& ack);

// Today's bonus of each investor of a bonus address. 0; -1 empty, -2 not
// an address, or the bonus rule's code minus 10.
int GetBonusListReqImpl(const std::shared_ptr<GetBonusListReq>& req, GetBonusListAck& ack);
// Yesterday's sign counts. 0; -1 the default address is invalid, -2 it
// signed abnormally.
int GetSignCountListReqImpl(const std::shared_ptr<GetSignCountListReq>& req, GetSignCountListAck& ack);
// Every peer in id order, then the node itself; always 0. The request may
// be null.
int GetAllStakeNodeListReqImpl(const std::shared_ptr<GetAllStakeNodeListReq>& req, GetAllStakeNodeListAck& ack);

// Asks every peer whether it holds each transaction and answers per
// distinct hash (ascending) the number of holders over 80 % of the peers.
// 0; -1 no wait could be opened, -2 too few answers within 10 s, -3 more
// than kMaxCheckHashes hashes, -4 kMaxConcurrentChecks checks already run.
constexpr int kMaxCheckHashes = kMaxCheckTxHashes;
constexpr int kMaxConcurrentChecks = 4;
int SendCheckTxReq(const std::shared_ptr<IsOnChainReq>& req, IsOnChainAck& ack);
// On the peer port (HandleIsOnChainReq) a check also needs each hash to be
// 64 hexadecimal digits (-5 otherwise, nothing asked), and a remote address
// holds one check at a time, the port as a whole at most kMaxPeerChecks of
// the slots (-4 beyond).
constexpr int kMaxPeerChecks = kMaxConcurrentChecks - 1;

// Everything an SDK needs to build transactions for its addresses (at most
// kMaxSdkAddresses distinct ones; at most kMaxSdkUtxos outputs answered, the
// first ones of each address in turn). 0; -1 no address, -5 more than
// kMaxSdkAddresses, -2 not an address, -6 an address named twice, -3 no
// qualified node or height 0, -4 no blocks at the qualified height, -11 an
// address without UTXO list. What the request names reaches only the log,
// at debug level.
// The stored blocks of the qualified height come to at most
// kMaxSdkBlockBytes (the blocks past it are left out). On the peer port the
// answer is held about kSdkAnswerCopies times over while it is sent (the
// answer, the envelope's copy, the envelope serialized, the frame), and
// its blocks are charged that many times to the asker first: a connection
// without room for that takes at most kSmallSdkBlockBytes of blocks, and
// one without room even for that is answered -4.
constexpr int kMaxSdkAddresses = 10;
constexpr size_t kMaxSdkUtxos = 1000;
constexpr uint64_t kMaxSdkBlockBytes = 2ull << 20;
constexpr uint64_t kSmallSdkBlockBytes = 512ull << 10;
constexpr uint64_t kSdkAnswerCopies = 4;
int GetSDKAllNeed(const std::shared_ptr<GetSDKReq>& req, GetSDKAck& ack);
int GetSDKAllNeedSmall(const std::shared_ptr<GetSDKReq>& req, GetSDKAck& ack);
