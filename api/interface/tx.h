// The JSON records of the HTTP API: plain classes whose members are named
// after their JSON keys. paseFromJson fills them from a JSON text (false only
// for text that is not JSON or a value of the wrong kind; missing keys are
// reported on standard output and keep their defaults); paseToString prints
// them as compact JSON with keys in ascending byte order. Amounts, heights
// and codes travel as decimal text; an empty map prints as null.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ca/txbuild/unsigned_tx.h"

// The request body of "/get_transaction_req": an unsigned transfer.
struct tx_req {
    std::string type;
    std::vector<std::string> fromAddr;
    std::map<std::string, std::string> toAddr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// The answer of the transaction builder routes, and the body that returns
// the signed transaction to "/send_message": the builder's members.
struct tx_ack : UnsignedTxAck {
    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// The answer of "/send_message".
struct rpc_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::string txhash;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_stake_req {
    std::string type;
    std::string fromAddr;
    std::string stake_amount;
    std::string PledgeType;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_unstake_req {
    std::string type;
    std::string fromAddr;
    std::string utxo_hash;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_invest_req {
    std::string type;
    std::string fromAddr;
    std::string toAddr;
    std::string invest_amount;
    std::string investType;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_disinvest_req {
    std::string type;
    std::string fromAddr;
    std::string toAddr;
    std::string utxo_hash;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// A multi-signature declaration request.
struct get_declare_req {
    std::string type;
    std::string fromAddr;
    std::string toAddr;
    std::string amount;
    std::string multiSignPub;
    std::vector<std::string> signAddrList;
    std::string signThreshold;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_bonus_req {
    std::string type;
    std::string Addr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// The answer of "/get_height"; the error members are read but never printed.
struct the_top {
    std::string type;
    std::string top;
    std::string ErrorCode;
    std::string ErrorMessage;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct balance_req {
    std::string type;
    std::string addr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct balance_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::string addr;
    std::string balance;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_tx_info_req {
    std::string type;
    std::string txhash;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// "blockheight" is a JSON number.
struct get_tx_info_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::string tx;
    uint64_t blockheight = 0;
    std::string blockhash;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_isonchain_req {
    std::string type;
    std::string txhash;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_isonchain_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::string txhash;
    std::string pro;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_restinverst_req {
    std::string type;
    std::string addr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_restinverst_ack {
    std::string type;
    std::string addr;
    std::string amount;
    std::string message;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_stakeutxo_req {
    std::string type;
    std::string fromAddr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// Only printed; each amount prints as a JSON number.
struct get_stakeutxo_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::map<std::string, uint64_t> utxos;

    std::string paseToString() const;
};

struct get_disinvestutxo_req {
    std::string type;
    std::string fromAddr;
    std::string toAddr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct get_disinvestutxo_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::vector<std::string> utxos;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct stake_node_list {
    std::string type;
    std::string addr;
    std::string name;
    std::string ip;
    std::string identity;
    std::string logo;
    std::string height;
    std::string version;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// The description of a contract, carried as text in a deploy request.
struct contract_info {
    std::string type;
    std::string name;
    std::string language;
    std::string languageVersion;
    std::string standard;
    std::string logo;
    std::string source;
    std::string ABI;
    std::string userDoc;
    std::string developerDoc;
    std::string compilerVersion;
    std::string compilerOptions;
    std::string srcMap;
    std::string srcMapRuntime;
    std::string metadata;
    std::string other;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct deploy_contract_req {
    std::string type;
    std::string addr;
    std::string nContractType;
    std::string info;
    std::string contract;
    std::string data;
    std::string pubstr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct call_contract_req {
    std::string type;
    std::string addr;
    std::string deployer;
    std::string deployutxo;
    std::string args;
    std::string pubstr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct deploy_utxo_req {
    std::string type;
    std::string addr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct deploy_utxo_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::vector<std::string> utxos;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// The error members are read but never printed.
struct deployers_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::vector<std::string> deployers;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// The envelope text of the envelope functions.
struct rsa_code {
    std::string type;
    std::string isEcode;
    std::string strEncTxt;
    std::string cipher_text;
    std::string sign_message;
    std::string strpub;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

struct rsa_pubstr_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::string rsa_pubstr;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// Sent to a remote signer.
struct getsigvalue_req {
    std::string type;
    std::string addr;
    std::string message;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};

// A remote signer's answer.
struct getsigvalue_ack {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::string signature;
    std::string pub;

    bool paseFromJson(std::string json);
    std::string paseToString() const;
};
