// The wallet lookup routes: the stake and investment outputs an address can
// undo, contract deployers and their deployments, the room left for
// investment in a node, the stake-node list, whether a transaction is on
// chain, and the node's envelope public key. Every answer is JSON.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "net/http_message.h"

#include "api/interface/tx.h"
#include "ca/light_client.h"
#include "interface.pb.h"

void get_stakeutxo(const HttpRequest& req, HttpResponse& res);
void get_disinvestutxo(const HttpRequest& req, HttpResponse& res);
void get_deployer(const HttpRequest& req, HttpResponse& res);
void get_deployerutxo(const HttpRequest& req, HttpResponse& res);
void get_restinvest(const HttpRequest& req, HttpResponse& res);
void get_all_stake_node_list_ack(const HttpRequest& req, HttpResponse& res);
// A check that gives no rate answers its code with the asked hash and an
// empty "pro". The hash must be 64 hexadecimal digits (else "-5" and
// kInvalidTxHash, and no peer is asked). The route holds at most
// kHttpCheckSlots of the checks' shared slots, one per remote address (else
// "-4" and kChecksBusy): the peers' own IsOnChainReq keep the others.
inline constexpr int kHttpCheckSlots = kMaxConcurrentChecks / 2;
inline constexpr const char* kInvalidTxHash = "txhash must be 64 hexadecimal digits";
inline constexpr const char* kChecksBusy = "too many on-chain checks running";
void get_isonchain(const HttpRequest& req, HttpResponse& res);

// The route's share of the on-chain check slots, claimed for the object's
// life: held() when fewer than kHttpCheckSlots are held and `address` holds
// none.
class HttpCheckShare {
public:
    explicit HttpCheckShare(std::string address);
    ~HttpCheckShare();
    HttpCheckShare(const HttpCheckShare&) = delete;
    HttpCheckShare& operator=(const HttpCheckShare&) = delete;
    bool held() const { return held_; }

private:
    static inline std::mutex mutex_;
    static inline std::set<std::string> holders_;
    std::string address_;
    bool held_ = false;
};
void get_rsa_pub(const HttpRequest& req, HttpResponse& res);

// The answer of "/get_isonchain" for the check of txhash that returned code
// with answer: the first rate's hash and rate, or the asked hash and no
// rate when the check gave none.
get_isonchain_ack IsOnChainAnswer(const std::string& txhash, int code, const IsOnChainAck& answer);
