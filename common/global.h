// Process-wide constants shared by every part of the node: version texts,
// genesis data, the default configuration, transaction-kind and
// pseudo-address texts, and the named chain timers.
#pragma once

#include <cstdint>
#include <string>

#include "common/timer.h"

namespace global {

// Version of the peer-to-peer envelope; also the one accepted single-part
// version text.
inline const std::string kNetVersion = "30";
inline const std::string kVersionNumber = "0.30.0";
inline const std::string kPlatformNumber = "1";
// Full version: platform, version number and build flag, joined by "_".
inline const std::string kVersion = kPlatformNumber + "_" + kVersionNumber + "_d";
// Lowest version numbers accepted from clients of platforms 3 and 4.
inline const std::string kMinVersionPlatform3 = "4.0.4";
inline const std::string kMinVersionPlatform4 = "3.1.0";

// Built-in default of config.json. The default seed list points at loopback
// addresses so that a node started with it never sends traffic elsewhere
// until the operator names real seed nodes.
inline const std::string kConfigJson =
    R"({"http_callback":{"ip":"","path":"","port":0},"rpc":true,"http_port":11190,)"
    R"("info":{"logo":"","name":""},"ip":"","log":{"console":false,"level":"OFF","path":"./logs"},)"
    R"("server":["127.0.0.2","127.0.0.3"],"server_port":41516,"version":"0.30"})";

// Processors online; recorded by main at start (initialised from the system
// so that code running before that, such as tests, sees a sane value).
extern int cpu_nums;

namespace ca {

// 2023-07-19 00:00:00 UTC in microseconds: genesis time and day 0.
inline constexpr uint64_t kGenesisTime = 1689724800000000ULL;
// Genesis address and the serialized genesis block (lower-case hex).
extern const std::string kInitAccountBase58Addr;
extern const std::string kGenesisBlockRaw;

inline const std::string kGenesisTransactionType = "Genesis";
inline const std::string kTransactionType = "Tx";

inline const std::string kVirtualStakeAddr = "VirtualStake";
inline const std::string kVirtualInvestAddr = "VirtualInvest";
inline const std::string kVirtualBurnGasAddr = "VirtualBurnGas";
inline const std::string kVirtualDeployContractAddr = "VirtualDeployContract";

inline const std::string kStakeTypeNet = "Net";
inline const std::string kInvestTypeNormal = "Normal";

// Kinds of stake; the node stake is written "Net" in a stake's "TxInfo".
enum StakeType {
    kStakeTypeUnknown = 0,
    kStakeTypeNode = 1,
};

// The `txType` of a transaction (stored unsigned: genesis is 4294967295).
enum TxType {
    kTxTypeGenesis = -1,
    kTxTypeUnknown = 0,
    kTxTypeTx = 1,
    kTxTypeStake = 2,
    kTxTypeUnstake = 3,
    kTxTypeInvest = 4,
    kTxTypeDisinvest = 5,
    kTxTypeDeclaration = 6,
    kTxTypeDeployContract = 7,
    kTxTypeCallContract = 8,
    kTxTypeBonus = 99,
};

// The virtual machine a contract runs on; the EVM is the only one.
enum VmType {
    EVM = 0,
};

// Why a block is saved, and how it came; the block pool's bookkeeping.
enum class SaveType {
    SyncNormal = 0,
    SyncFromZero = 1,
    Broadcast = 2,
};
enum class BlockObtainMean {
    Normal = 0,
    ByPreHash = 1,
    ByUtxo = 2,
};

// Signatures of a finished block (packager + 14 verifiers).
inline constexpr int kConsensus = 15;
// Flow-signature entries of a transaction in a block.
inline constexpr int kFlowSignNodeCount = 20;
// Ring positions visited when choosing flow signers; largest verifier count.
inline constexpr int kSignNodeThreshold = 25;
// Qualified nodes a chain needs before flow signers come from them alone.
inline constexpr int kNeed_node_threshold = 45;

// Chain timers, created idle. The chain service starts the first two and
// cancels all three at stop.
extern CTimer blockpool_timer;
extern CTimer seekblock_timer;
extern CTimer database_timer;

}  // namespace ca
}  // namespace global
