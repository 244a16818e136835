// A wallet's signed transaction as "/send_message" takes it: the request
// record, the transaction and VRF texts inside it in protobuf's JSON form,
// the height and packaging kind as text, and the checks of the transaction
// before it leaves the node. The packager is reached through the node's own
// sender hook, which here keeps what would go out instead of sending it.
//
// The answer is always the route's JSON record; it reports success exactly
// when one transaction went out, and that transaction is the one whose hash
// the answer names, and passes the same checks again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include "net/http_message.h"

#include "api/interface/tx.h"
#include "api/wallet_api.h"
#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "fuzz/fuzz_check.h"
#include "transaction.pb.h"

namespace {

std::vector<TxMsgReq> g_sent;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);
    SetDropshippingSender([](const std::string&, const TxMsgReq& msg) {
        g_sent.push_back(msg);
        return true;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpRequest req;
    req.body.assign(reinterpret_cast<const char*>(data), size);
    HttpResponse res;
    g_sent.clear();
    send_message(req, res);

    rpc_ack answer;
    check(answer.paseFromJson(res.body));
    check(answer.ErrorCode != "0" || g_sent.size() == 1);
    if (answer.ErrorCode != "0") {
        check(g_sent.empty());
        return 0;
    }
    CTransaction tx;
    check(tx.ParseFromString(g_sent[0].txmsginfo().tx()));
    check(ca_algorithm::MemVerifyTransactionTx(tx) == 0);
    check(answer.txhash == tx.hash());
    return 0;
}
