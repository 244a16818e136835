// The checks of the HTTP API's contract requests.
#pragma once

#include <string>

// Check a wallet's contract request (a deploy_contract_req or a
// call_contract_req, with the route's tx_ack) and hand it to the API's
// contract builders. "0" when it passes, else the refusal as text (the call
// handler's texts begin with the source position "file:line"). The key in
// pubstr must be the key of addr. Neither writes into the answer; a
// contract type that is no number, or a deployment whose "TxInfo" has no
// integer "VmType", throws.
std::string handle__deploy_contract_rpc(void* req, void* ack);
std::string handle__call_contract_rpc(void* req, void* ack);
