// The wallet lookup routes: the stake and investment outputs an address can
// undo, contract deployers and their deployments, the room left for
// investment in a node, the stake-node list, whether a transaction is on
// chain, and the node's envelope public key. Every answer is JSON.
#pragma once

#include <string>

#include <httplib.h>

#include "api/interface/tx.h"
#include "interface.pb.h"

void get_stakeutxo(const httplib::Request& req, httplib::Response& res);
void get_disinvestutxo(const httplib::Request& req, httplib::Response& res);
void get_deployer(const httplib::Request& req, httplib::Response& res);
void get_deployerutxo(const httplib::Request& req, httplib::Response& res);
void get_restinvest(const httplib::Request& req, httplib::Response& res);
void get_all_stake_node_list_ack(const httplib::Request& req, httplib::Response& res);
// A check that gives no rate answers its code with the asked hash and an
// empty "pro".
void get_isonchain(const httplib::Request& req, httplib::Response& res);
void get_rsa_pub(const httplib::Request& req, httplib::Response& res);

// The answer of "/get_isonchain" for the check of txhash that returned code
// with answer: the first rate's hash and rate, or the asked hash and no
// rate when the check gave none.
get_isonchain_ack IsOnChainAnswer(const std::string& txhash, int code, const IsOnChainAck& answer);
