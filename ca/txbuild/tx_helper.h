// ca/txbuild/: the transaction builder (TxHelper) and its contract
// builders. It stands above the rules and the contract runs, and nothing
// of the rules calls it.
//
// Building transactions: choosing the outputs to spend, checking the
// senders, the builders of every kind signed with the node's keys, their
// unsigned forms for wallets that sign themselves (answered in an
// UnsignedTxAck), the three kinds of signature made with the node's keys,
// who packages a new or a received transaction, and the hand-over of a
// wallet-signed transaction to its packager. Every operation reads committed
// data only and keeps no state; the one lasting effect is the transfer's
// registration in the double-spend cache.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/outputs.h"
#include "ca/txbuild/unsigned_tx.h"
#include "ca_protomsg.pb.h"
#include "transaction.pb.h"

// The selection of outputs (FindUtxo, GetUtxos, Utxo, UtxoSelection,
// kMaxVinSize) is the store's, inherited from SpendableOutputs.
class TxHelper : public SpendableOutputs {
public:
    // The way the packaging node of a transaction is chosen (the numbers of
    // the SDK's vrfAgentType).
    enum vrfAgentType {
        vrfAgentType_defalut = 0,  // the building node packages it
        vrfAgentType_vrf = 1,      // a packager chosen by VRF
        vrfAgentType_local = 2,    // a foreign packager on an idle chain
        vrfAgentType_unknow = 3,   // no local account is staked and invested
    };

    // Kinds of stake: the node stake, written "Net".
    enum emPledgeType { kPledgeType_Node = 0 };

    // The senders may build a transaction for the block at height (top + 1):
    // 0; -1 none, -2 one given twice, -3 not an address, -4 no UTXO list,
    // -6 height 0.
    static int Check(const std::vector<std::string>& fromAddr, uint64_t height);
    // Distinct signer addresses of the inputs, in input order.
    static std::vector<std::string> GetTxOwner(const CTransaction& tx);

    // A signed transfer from local accounts. 0; sender check code - 100;
    // -1 no receiver, -2 a receiver is no address, -3 a receiver is a
    // sender, -4 an amount not above 0, -5 nothing to spend, -12 the outputs
    // are in use by a transfer built here less than 10 s ago, -7 an input
    // signature failed, -8 gas 0, -9 the outputs do not cover amount + gas,
    // -10 an owner signature failed, -11 the VRF kept choosing this node,
    // selection code - 200, or the packager choice's own code.
    static int CreateTxTransaction(const std::vector<std::string>& fromAddr,
                                   const std::map<std::string, int64_t>& toAddr, uint64_t height, CTransaction& outTx,
                                   vrfAgentType& type, Vrf& information);
    // A node stake of at least 100,000,000,000. 0; sender check code - 100;
    // -1 not a normal address, -2 amount 0, -3 amount too small, -4 unknown
    // kind, -5 already staked, -6 nothing to spend, -8 input signature, -9 gas
    // 0, -10 outputs do not cover amount + gas, -11 owner signature,
    // selection code - 200, or the packager choice's code (-6 included).
    static int CreateStakeTransaction(const std::string& fromAddr, uint64_t stakeAmount, uint64_t height,
                                      emPledgeType pledgeType, CTransaction& outTx, vrfAgentType& type,
                                      Vrf& information);
    // Returns the stake made by utxoHash to the address. 0; sender check code
    // - 100; -1 a multi-signature address, unstake rule code - 200, -2
    // nothing to spend, selection code - 300, -4/-5 input signatures, -6
    // gas 0, -7 outputs do not cover the gas, -8 owner signature, or the
    // packager choice's code.
    static int CreatUnstakeTransaction(const std::string& fromAddr, const std::string& utxoHash, uint64_t height,
                                       CTransaction& outTx, vrfAgentType& type, Vrf& information);

    // Ed25519 signature of message with the local key of addr. 0; -1 empty
    // address or message, -2 no such local account, -3 signing failed.
    static int Sign(const std::string& addr, const std::string& message, std::string& signature, std::string& pub);
    // Appends addr's signature over the UTXO part with multiSign cleared.
    // 0; -1 not an address, -2 signing failed.
    static int AddMutilSign(const std::string& addr, CTransaction& tx);
    // Appends addr's signature over the transaction hash; hash unchanged.
    // 0; -1 not an address, -2 serializing failed, -3 signing failed.
    static int AddVerifySign(const std::string& addr, CTransaction& tx);
    // Every owner's signature of the whole transaction (and for a
    // multi-signature declaration the declared key's), made with the local
    // keys into reserve0, replacing what it held. Made last, once every
    // other field but hash and verifySign is final. 0, or the code of
    // TxHelper::Sign for the first that cannot be made.
    static int AddOwnerSigns(CTransaction& tx);

    // False when the node's default address is among the addresses.
    static bool IsNeedAgent(const std::vector<std::string>& fromAddr);
    // True when the identity is none of the owners.
    static bool IsNeedAgent(const CTransaction& tx);
    // The newest block at height is more than timeout seconds away from
    // txTime (microseconds), in either direction; false whenever that
    // cannot be told.
    static bool checkTxTimeOut(const uint64_t& txTime, const uint64_t& timeout, const uint64_t& height);
    // How the identity of a received transaction was chosen; height is the
    // issuer's top.
    static vrfAgentType GetVrfAgentType(const CTransaction& tx, uint64_t& height);
    // How a new transaction for the block at height is to be packaged.
    static void GetTxStartIdentity(const std::vector<std::string>& fromAddr, const uint64_t& height,
                                   const uint64_t& currentTime, vrfAgentType& type);
    // Whether every sender is staked and invested (0), else a local account
    // is (2), else none is (3); an empty list leaves type unchanged.
    static void GetInitiatorType(const std::vector<std::string>& fromAddr, vrfAgentType& type);

    // The "TxInfo" data of a transaction kind: compact JSON with every
    // object's keys in ascending byte order, text outside ASCII as UTF-8.
    static std::string TxInfoData(const nlohmann::json& txInfo);

    // ---- Investments, the daily bonus, and the wallet forms ----

    // Kinds of investment: the one kind, written "Normal".
    enum emInvestType { kInvestType_Normal = 0 };

    // An investment of at least 3,500,000,000 into the staked node bonusAddr.
    // 0; sender check code - 100; -1 the sender or -2 the bonus address is a
    // multi-signature address, -3 amount too small, investment rule code -
    // 200, -4 unknown kind, selection code - 300, -5 nothing to spend, -7
    // input signature, -8 gas 0, -9 outputs do not cover amount + gas, -10
    // owner signature, or the packager choice's code (-6 included).
    static int CreateInvestTransaction(const std::string& fromAddr, const std::string& bonusAddr,
                                       uint64_t investAmount, uint64_t height, emInvestType investType,
                                       CTransaction& outTx, vrfAgentType& type, Vrf& information);
    // Returns the investment utxoHash in bonusAddr. 0; sender check code -
    // 100; -1/-2 multi-signature addresses, -3 not allowed to withdraw it,
    // selection code - 300, -4 nothing to spend, -6/-7 input signatures, -8
    // gas 0, -9 outputs do not cover the gas, -10 owner signature, or the
    // packager choice's code.
    static int CreateDisinvestTransaction(const std::string& fromAddr, const std::string& bonusAddr,
                                          const std::string& utxoHash, uint64_t height, CTransaction& outTx,
                                          vrfAgentType& type, Vrf& information);
    // The daily bonus of the staked node bonusAddr for its investors, each
    // paid its reward less the node's 20 % share. 0; sender check code -
    // 100; -1 a multi-signature address, claim rule code - 200, bonus code -
    // 300, selection code - 400, -2 nothing to spend, -4 input signature, -5
    // gas 0, -7 outputs do not cover the gas, -8 nothing to claim, -9 owner
    // signature, or the packager choice's code.
    static int CreateBonusTransaction(const std::string& bonusAddr, uint64_t height, CTransaction& outTx,
                                      vrfAgentType& type, Vrf& information);

    // Unsigned forms for a wallet: the transaction the signing builder would
    // make, without signatures and hash, for the block after the current
    // top, answered as JSON in ack with its packager choice. On an idle
    // chain a qualified peer (GetEligibleNodes) packages it instead of this
    // node. The answer is "0", or the refusal as text; ack keeps what was
    // written before a refusal (gas and time once they are known).
    static std::string ReplaceCreateTxTransaction(const std::vector<std::string>& fromAddr,
                                                  const std::map<std::string, int64_t>& toAddr, UnsignedTxAck& ack);
    static std::string ReplaceCreateStakeTransaction(const std::string& fromAddr, uint64_t stakeAmount,
                                                     int32_t pledgeType, UnsignedTxAck& ack);
    static std::string ReplaceCreatUnstakeTransaction(const std::string& fromAddr, const std::string& utxoHash,
                                                      UnsignedTxAck& ack);
    static std::string ReplaceCreateInvestTransaction(const std::string& fromAddr, const std::string& bonusAddr,
                                                      uint64_t investAmount, int32_t investType, UnsignedTxAck& ack);
    static std::string ReplaceCreateDisinvestTransaction(const std::string& fromAddr, const std::string& bonusAddr,
                                                         const std::string& utxoHash, UnsignedTxAck& ack);
    // Checked at the top itself, answering top - 1 as height; its refusals
    // start with the source position of the check.
    static std::string ReplaceCreateBonusTransaction(const std::string& bonusAddr, UnsignedTxAck& ack);
    // Declares the multi-signature address of multiSignPub (key bytes),
    // funded with amount from fromAddr: signAddrList (2 to 100 normal
    // addresses, kept as given) of whom signThreshold must sign.
    static std::string ReplaceCreateDeclareTransaction(const std::string& fromAddr, const std::string& toAddr,
                                                       uint64_t amount, const std::string& multiSignPub,
                                                       const std::vector<std::string>& signAddrList,
                                                       uint64_t signThreshold, UnsignedTxAck& ack);

    // Takes back a wallet-signed transaction: sets its hash, checks it on
    // its own and hands it to the node its identity names, with the VRF
    // record when type is vrfAgentType_vrf. 0; the check's code (nothing is
    // sent); -12000 the send failed.
    static int sendMessage(CTransaction& tx, int height, const Vrf& information, vrfAgentType type);
    // A peer, connected or not, that is staked and holds at least
    // 1,000,000,000,000 of investments, drawn at random; empty when none is.
    static std::string GetEligibleNodes();

    // ---- Contract deploy and call ----
    // Both run the contract once against the committed chain state, write
    // the run's inputs and results into "TxInfo" and complete, sign and hash
    // the transaction for the block at height (top + 1). A failed run gives
    // its code - 10 and leaves outTx as passed; -1 the run's results cannot
    // be exported; otherwise the completion's code.

    // Deploys the creation code (hex, constructor input appended) from the
    // local account fromAddr, whose EVM address is ownerEvmAddr; info is the
    // caller's description of the contract, stored as given.
    static int CreateEvmDeployContractTransaction(const std::string& fromAddr, const std::string& ownerEvmAddr,
                                                  const std::string& code, uint64_t height,
                                                  const nlohmann::json& info, CTransaction& outTx,
                                                  vrfAgentType& type, Vrf& information);
    // Calls the contract that deployerAddr deployed in deployHash with the
    // input (hex without "0x"), sending contractTransfer to it and paying
    // contractTip to the deployer.
    static int CreateEvmCallContractTransaction(const std::string& fromAddr, const std::string& deployerAddr,
                                                const std::string& deployHash, const std::string& input,
                                                const std::string& ownerEvmAddr, uint64_t height,
                                                CTransaction& outTx, vrfAgentType& type, Vrf& information,
                                                uint64_t contractTip, uint64_t contractTransfer);
};

// The signed completion of a contract transaction after its run: the run's
// value transfers become signed inputs and outputs (Evmone::GenCallOutTx),
// then the packager, the owner signature and the hash follow.
struct transferInfo;

namespace Evmone {

using NamedInputs = std::map<std::string, std::vector<SpendableOutputs::Utxo>>;

// Completes a call transaction (frame, inputs, outputs, packager, owner
// signature, hash); the tip goes to the deployer. type gets the packaging
// kind, vrf the packager choice. -1 for a deployer that is no address.
// The inputs spend exactly the named outputs (Evmone::NamedInputs).
int FillCallOutTx(const std::string& fromAddr, const std::string& deployerAddr,
                  const std::vector<transferInfo>& transfers, const NamedInputs& named,
                  const nlohmann::json& txInfo, uint64_t height, int64_t gasCost, CTransaction& tx,
                  TxHelper::vrfAgentType& type, Vrf& vrf, uint64_t contractTip);
// The same for a deploy, without tip.
int FillDeployOutTx(const std::string& fromAddr, const std::string& toAddr,
                    const std::vector<transferInfo>& transfers, const NamedInputs& named,
                    const nlohmann::json& txInfo, int64_t gasCost, uint64_t height, CTransaction& tx,
                    TxHelper::vrfAgentType& type, Vrf& vrf);

}  // namespace Evmone
