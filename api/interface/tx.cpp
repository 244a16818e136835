/*
 * Binds each JSON record to the shared reader and printer through a Fields overload that lists its
 * keys with pointers to the record's own members. A call to paseFromJson builds that table for the
 * object and lets Read store through the pointers; paseToString builds the same table and lets
 * Print read through them. The macros at the end generate both methods, so a key is written down
 * once for both directions. Table order decides how far reading gets before a value of the wrong
 * kind stops it, but not the order of printed keys.
 */
#include "api/interface/tx.h"

#include <vector>

#include "api/interface/json_record.h"

using namespace json_record;

namespace {

// Each record as a table over the shared reader and printer, in reading
// order (which is the declaration order except where noted).

std::vector<Field> Fields(tx_req& r) {
    // A body holding "toAddr":[{"addr":"A","value":"5"}] gives toAddr["A"] = "5"; the number 5
    // instead of the text "5" is the wrong kind and ends the reading with false. Entries are added
    // to what the map already holds, while the list is replaced as a whole.
    return {Text("type", r.type),
            List("fromAddr", r.fromAddr),
            Map("toAddr", r.toAddr, "addr")};
}

std::vector<Field> Fields(tx_ack& r) {
    // The members come from the base UnsignedTxAck. The transaction and the vrf part are JSON
    // carried as text: printing escapes them into strings, and reading gives back the text without
    // parsing what is inside.
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            Text("txJson", r.txJson),
            Text("height", r.height),
            Text("vrfJson", r.vrfJson),
            Text("txType", r.txType),
            Text("time", r.time),
            Text("gas", r.gas)};
}

std::vector<Field> Fields(rpc_ack& r) {
    // Codes are text here too, so "ErrorCode":"0" is read while "ErrorCode":0 fails and leaves the
    // message and txhash after it unread.
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            Text("txhash", r.txhash)};
}

std::vector<Field> Fields(get_stake_req& r) {
    return {Text("type", r.type),
            Text("fromAddr", r.fromAddr),
            Text("stake_amount", r.stake_amount),
            Text("PledgeType", r.PledgeType)};
}

std::vector<Field> Fields(get_unstake_req& r) {
    return {Text("type", r.type),
            Text("fromAddr", r.fromAddr),
            Text("utxo_hash", r.utxo_hash)};
}

std::vector<Field> Fields(get_invest_req& r) {
    return {Text("type", r.type),
            Text("fromAddr", r.fromAddr),
            Text("toAddr", r.toAddr),
            Text("invest_amount", r.invest_amount),
            Text("investType", r.investType)};
}

std::vector<Field> Fields(get_disinvest_req& r) {
    return {Text("type", r.type),
            Text("fromAddr", r.fromAddr),
            Text("toAddr", r.toAddr),
            Text("utxo_hash", r.utxo_hash)};
}

std::vector<Field> Fields(get_declare_req& r) {
    // The list is built completely before it is assigned: ["A", 5] fails on its second item and
    // leaves signAddrList as it was, with signThreshold not reached.
    return {Text("type", r.type),
            Text("fromAddr", r.fromAddr),
            Text("toAddr", r.toAddr),
            Text("amount", r.amount),
            Text("multiSignPub", r.multiSignPub),
            List("signAddrList", r.signAddrList),
            Text("signThreshold", r.signThreshold)};
}

std::vector<Field> Fields(get_bonus_req& r) {
    // Keys match case by case. This record wants "Addr"; a body with "addr" is still read with
    // true, but the member keeps its old value.
    return {Text("type", r.type),
            Text("Addr", r.Addr)};
}

// The error members are read before "top" and never printed.
std::vector<Field> Fields(the_top& r) {
    // A wrong kind in either error member stops the reading before the height is stored.
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode, false),
            Text("ErrorMessage", r.ErrorMessage, false),
            Text("top", r.top)};
}

std::vector<Field> Fields(balance_req& r) {
    return {Text("type", r.type),
            Text("addr", r.addr)};
}

std::vector<Field> Fields(balance_ack& r) {
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            Text("addr", r.addr),
            Text("balance", r.balance)};
}

std::vector<Field> Fields(get_tx_info_req& r) {
    return {Text("type", r.type),
            Text("txhash", r.txhash)};
}

// "blockhash" is read before "blockheight".
std::vector<Field> Fields(get_tx_info_ack& r) {
    // The one number among the readable records: 7.9 is stored as 7 and -1 wraps to
    // 18446744073709551615, while the text "7" is the wrong kind. Since it is read last, such a
    // failure leaves the members before it filled.
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            Text("tx", r.tx),
            Text("blockhash", r.blockhash),
            Number("blockheight", r.blockheight)};
}

std::vector<Field> Fields(get_isonchain_req& r) {
    return {Text("type", r.type),
            Text("txhash", r.txhash)};
}

std::vector<Field> Fields(get_isonchain_ack& r) {
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            Text("txhash", r.txhash),
            Text("pro", r.pro)};
}

std::vector<Field> Fields(get_restinverst_req& r) {
    return {Text("type", r.type),
            Text("addr", r.addr)};
}

std::vector<Field> Fields(get_restinverst_ack& r) {
    return {Text("type", r.type),
            Text("addr", r.addr),
            Text("amount", r.amount),
            Text("message", r.message)};
}

std::vector<Field> Fields(get_stakeutxo_req& r) {
    return {Text("type", r.type),
            Text("fromAddr", r.fromAddr)};
}

std::vector<Field> Fields(get_stakeutxo_ack& r) {
    // The member's type selects the number overload of Map, which Read refuses with an error, so
    // this table serves printing only. An entry u1 of 100 prints as {"utxo":"u1","value":100}.
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            Map("utxos", r.utxos, "utxo")};
}

std::vector<Field> Fields(get_disinvestutxo_req& r) {
    return {Text("type", r.type),
            Text("fromAddr", r.fromAddr),
            Text("toAddr", r.toAddr)};
}

std::vector<Field> Fields(get_disinvestutxo_ack& r) {
    // An empty list prints as [], unlike an empty map.
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            List("utxos", r.utxos)};
}

std::vector<Field> Fields(stake_node_list& r) {
    // Describes a single node despite the name, with the height as text and not as a number.
    return {Text("type", r.type),
            Text("addr", r.addr),
            Text("name", r.name),
            Text("ip", r.ip),
            Text("identity", r.identity),
            Text("logo", r.logo),
            Text("height", r.height),
            Text("version", r.version)};
}

std::vector<Field> Fields(contract_info& r) {
    return {Text("type", r.type),
            Text("name", r.name),
            Text("language", r.language),
            Text("languageVersion", r.languageVersion),
            Text("standard", r.standard),
            Text("logo", r.logo),
            Text("source", r.source),
            Text("ABI", r.ABI),
            Text("userDoc", r.userDoc),
            Text("developerDoc", r.developerDoc),
            Text("compilerVersion", r.compilerVersion),
            Text("compilerOptions", r.compilerOptions),
            Text("srcMap", r.srcMap),
            Text("srcMapRuntime", r.srcMapRuntime),
            Text("metadata", r.metadata),
            Text("other", r.other)};
}

std::vector<Field> Fields(deploy_contract_req& r) {
    // The info member must arrive as a JSON string. A nested object such as "info":{"name":"x"} is
    // the wrong kind; the text inside needs its own reading, for which contract_info has the
    // matching keys.
    return {Text("type", r.type),
            Text("addr", r.addr),
            Text("nContractType", r.nContractType),
            Text("info", r.info),
            Text("contract", r.contract),
            Text("data", r.data),
            Text("pubstr", r.pubstr)};
}

std::vector<Field> Fields(call_contract_req& r) {
    return {Text("type", r.type),
            Text("addr", r.addr),
            Text("deployer", r.deployer),
            Text("deployutxo", r.deployutxo),
            Text("args", r.args),
            Text("pubstr", r.pubstr)};
}

std::vector<Field> Fields(deploy_utxo_req& r) {
    return {Text("type", r.type),
            Text("addr", r.addr)};
}

std::vector<Field> Fields(deploy_utxo_ack& r) {
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            List("utxos", r.utxos)};
}

// The error members are read and never printed.
std::vector<Field> Fields(deployers_ack& r) {
    // With nothing set, this prints {"deployers":[],"type":""}, so a code stored in the record
    // does not reach the printed text.
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode, false),
            Text("ErrorMessage", r.ErrorMessage, false),
            List("deployers", r.deployers)};
}

std::vector<Field> Fields(rsa_code& r) {
    // The isEcode flag is text as well; a JSON true or false ends the reading before the members
    // below it.
    return {Text("type", r.type),
            Text("isEcode", r.isEcode),
            Text("strEncTxt", r.strEncTxt),
            Text("cipher_text", r.cipher_text),
            Text("sign_message", r.sign_message),
            Text("strpub", r.strpub)};
}

std::vector<Field> Fields(rsa_pubstr_ack& r) {
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            Text("rsa_pubstr", r.rsa_pubstr)};
}

std::vector<Field> Fields(getsigvalue_req& r) {
    return {Text("type", r.type),
            Text("addr", r.addr),
            Text("message", r.message)};
}

std::vector<Field> Fields(getsigvalue_ack& r) {
    // A document without "signature" or "pub" still reads with true, so success alone does not
    // show that they were filled.
    return {Text("type", r.type),
            Text("ErrorCode", r.ErrorCode),
            Text("ErrorMessage", r.ErrorMessage),
            Text("signature", r.signature),
            Text("pub", r.pub)};
}

// The cast is needed because Field holds pointers to non-const members. The Fields overloads sit
// in the unnamed namespace, where argument-dependent lookup does not find them, so a new one must
// be declared above this template.
template <class R>
std::string PrintRecord(const R& record) {
    // Printing only reads the members the table points at.
    return Print(Fields(const_cast<R&>(record)));
}

}  // namespace

// The table points into *this and lives only for this call. Members are not reset first: a record
// used twice keeps the earlier value of a key missing from the second text.
#define ZAV_RECORD_READ(R) \
    bool R::paseFromJson(std::string json) { return Read(json, Fields(*this)); }
// Can throw: text that is not valid UTF-8 fails when the document is written out, which happens
// outside Print's own error handling.
#define ZAV_RECORD_PRINT(R) \
    std::string R::paseToString() const { return PrintRecord(*this); }
// For records whose struct declares both methods; one that declares a single method takes the
// matching half alone.
#define ZAV_RECORD(R) ZAV_RECORD_READ(R) ZAV_RECORD_PRINT(R)

// A new record needs its struct, a Fields overload and a line here; without the line its methods
// are declared but never defined, which shows up at link time. The printing half alone is used for
// get_stakeutxo_ack, which declares no paseFromJson.
ZAV_RECORD(tx_req)
ZAV_RECORD(tx_ack)
ZAV_RECORD(rpc_ack)
ZAV_RECORD(get_stake_req)
ZAV_RECORD(get_unstake_req)
ZAV_RECORD(get_invest_req)
ZAV_RECORD(get_disinvest_req)
ZAV_RECORD(get_declare_req)
ZAV_RECORD(get_bonus_req)
ZAV_RECORD(the_top)
ZAV_RECORD(balance_req)
ZAV_RECORD(balance_ack)
ZAV_RECORD(get_tx_info_req)
ZAV_RECORD(get_tx_info_ack)
ZAV_RECORD(get_isonchain_req)
ZAV_RECORD(get_isonchain_ack)
ZAV_RECORD(get_restinverst_req)
ZAV_RECORD(get_restinverst_ack)
ZAV_RECORD(get_stakeutxo_req)
ZAV_RECORD_PRINT(get_stakeutxo_ack)
ZAV_RECORD(get_disinvestutxo_req)
ZAV_RECORD(get_disinvestutxo_ack)
ZAV_RECORD(stake_node_list)
ZAV_RECORD(contract_info)
ZAV_RECORD(deploy_contract_req)
ZAV_RECORD(call_contract_req)
ZAV_RECORD(deploy_utxo_req)
ZAV_RECORD(deploy_utxo_ack)
ZAV_RECORD(deployers_ack)
ZAV_RECORD(rsa_code)
ZAV_RECORD(rsa_pubstr_ack)
ZAV_RECORD(getsigvalue_req)
ZAV_RECORD(getsigvalue_ack)
