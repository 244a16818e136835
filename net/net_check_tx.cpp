/*
 * Answers peers' questions about which transactions the chain database holds, and files the
 * replies to such questions. A request is checked whole before the database is opened, so a
 * refused one costs no look-up and gets no reply. The reply repeats the request's msg_id, which is
 * the key the ack handler files an answer under.
 */
#include "net/net_check_tx.h"

#include "common/global.h"
#include "net/global_data.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/peer_auth.h"
#include "utils/text/hex_code.h"
#include "utils/text/util.h"

int handleCheckTxReq(const std::shared_ptr<CheckTxReq>& msg, const msg_data& from) {
    if (Util::IsVersionCompatible(msg->version()) != 0) {
        DEBUGLOG("CheckTxReq: incompatible version {}", msg->version().substr(0, 64));
        return -1;
    }
    if (msg->txhash_size() > kMaxCheckTxHashes) {
        DEBUGLOG("CheckTxReq: {} hashes, more than {}", msg->txhash_size(), kMaxCheckTxHashes);
        return -2;
    }
    // Only hashes are looked up and echoed.
    for (const std::string& hash : msg->txhash()) {
        if (!IsHashText(hash)) {
            DEBUGLOG("CheckTxReq naming something else than a hash");
            return -3;
        }
    }
    DBReader reader;
    CheckTxAck ack;
    ack.set_version(global::kVersion);
    ack.set_msg_id(msg->msg_id());
    std::string raw;
    for (const std::string& hash : msg->txhash()) {
        CorresHash* entry = ack.add_flaghash();
        entry->set_hash(hash);
        // A result other than DB_SUCCESS gives 0, so a failed read looks to the asker like a
        // transaction that is not stored.
        entry->set_flag(reader.GetTransactionByHash(hash, raw) == DB_SUCCESS ? 1 : 0);
    }
    net_com::send_message(from, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Control);
    return 0;
}

int handleCheckTxAck(const std::shared_ptr<CheckTxAck>& msg, const msg_data& from) {
    if (Util::IsVersionCompatible(msg->version()) != 0) {
        ERRORLOG("CheckTxAck: incompatible version {}", msg->version());
        return -1;
    }
    // A dropped answer is only logged and still returns 0.
    if (!net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, msg->msg_id(), *msg)) {
        DEBUGLOG("CheckTxAck for wait {} dropped", msg->msg_id());
    }
    return 0;
}
