// zav_chainview: what a node's store holds, read while the node runs.
//
//   zav_chainview DATA_DB [--from H] [--addr A]... [--storage CONTRACT SLOT]...
//
// The store is opened as a RocksDB secondary (no lock is taken, so the node
// keeps running), brought up to the node's latest write and copied into a
// private store that the node's own reader code then reads: what is printed
// is one consistent state. Lines, one record each:
//   top N
//   height H HASH...                       (sorted)
//   block H HASH prev P signs S SIGNER,... valid V   (V signatures verify)
//   tx H BLOCK TXHASH txtype T owners A,... identity I verifysign V
//   out TXHASH ADDR VALUE                  (one per output)
//   addr A balance B stake S invested I
//   contract DEPLOYER DEPLOYHASH CONTRACT
//   storage CONTRACT SLOT VALUE
// Exit status 0; 2 for bad arguments, 1 when the store cannot be read.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "ca/contract/host.h"
#include "common/global.h"
#include "db/commit_record.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "mpt/trie.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/evm_utils.h"

namespace fs = std::filesystem;

namespace {

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out.empty() ? "-" : out;
}

// Copies every record of the store at `db_path` into a new store at `copy`
// through a secondary instance kept in `secondary`. Empty on success, else
// the engine's complaint.
std::string CopyStore(const std::string& db_path, const std::string& secondary, const std::string& copy) {
    rocksdb::Options options;
    options.max_open_files = -1;  // required of a secondary
    rocksdb::DB* raw = nullptr;
    rocksdb::Status st = rocksdb::DB::OpenAsSecondary(options, db_path, secondary, &raw);
    if (!st.ok()) return "open as secondary: " + st.ToString();
    std::unique_ptr<rocksdb::DB> source(raw);
    st = source->TryCatchUpWithPrimary();
    if (!st.ok()) return "catch up: " + st.ToString();

    rocksdb::Options target_options;
    target_options.create_if_missing = true;
    rocksdb::DB* target_raw = nullptr;
    st = rocksdb::DB::Open(target_options, copy, &target_raw);
    if (!st.ok()) return "open copy: " + st.ToString();
    std::unique_ptr<rocksdb::DB> target(target_raw);

    rocksdb::WriteBatch batch;
    std::unique_ptr<rocksdb::Iterator> it(source->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) batch.Put(it->key(), it->value());
    if (!it->status().ok()) return "read: " + it->status().ToString();
    rocksdb::WriteOptions sync;
    sync.sync = true;
    st = target->Write(sync, &batch);
    if (!st.ok()) return "write copy: " + st.ToString();
    // The copy is whole and synced: its record says so, as the node's own
    // store keeps one (a store holding records without it does not open).
    CommitRecord reached;
    reached.sequence = target->GetLatestSequenceNumber();
    if (!target->Close().ok()) return "close copy";
    CommitRecordFile record;
    return record.Create(copy, reached) ? "" : "record of the copy: " + std::string(std::strerror(errno));
}

// The value of the outputs of transaction `hash` paid to `addr`.
uint64_t PaidTo(DBReader& reader, const std::string& hash, const std::string& addr) {
    std::string raw;
    CTransaction tx;
    if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS || !tx.ParseFromString(raw)) return 0;
    uint64_t sum = 0;
    for (const auto& out : tx.utxo().vout())
        if (out.addr() == addr) sum += static_cast<uint64_t>(out.value());
    return sum;
}

void PrintAddress(DBReader& reader, const std::string& addr) {
    int64_t balance = 0;
    if (reader.GetBalanceByAddress(addr, balance) != DB_SUCCESS) balance = 0;
    uint64_t stake = 0;
    std::vector<std::string> stakes;
    if (reader.GetStakeAddressUtxo(addr, stakes) == DB_SUCCESS)
        for (const auto& hash : stakes) stake += PaidTo(reader, hash, global::ca::kVirtualStakeAddr);
    uint64_t invested = 0;
    std::vector<std::string> investors;
    if (reader.GetInvestAddrsByBonusAddr(addr, investors) == DB_SUCCESS) {
        for (const auto& investor : investors) {
            std::vector<std::string> utxos;
            if (reader.GetBonusAddrInvestUtxosByBonusAddr(addr, investor, utxos) != DB_SUCCESS) continue;
            for (const auto& hash : utxos) invested += PaidTo(reader, hash, global::ca::kVirtualInvestAddr);
        }
    }
    std::cout << "addr " << addr << " balance " << balance << " stake " << stake << " invested " << invested
              << "\n";
}

void PrintContracts(DBReader& reader) {
    std::vector<std::string> deployers;
    if (reader.GetAllDeployerAddr(deployers) != DB_SUCCESS) return;
    for (const auto& deployer : deployers) {
        std::vector<std::string> hashes;
        if (reader.GetDeployUtxoByDeployerAddr(deployer, hashes) != DB_SUCCESS) continue;
        for (const auto& hash : hashes)
            std::cout << "contract " << deployer << " " << hash << " "
                      << evm_utils::generateContractAddr(deployer + hash) << "\n";
    }
}

void PrintStorage(const std::string& contract, const std::string& slot) {
    std::string value = "-";
    std::string root;
    try {
        if (zavcontract::ReadStorageRoot(contract, root) == 0 && !root.empty()) {
            trie storage(root, contract);
            value = storage.Get(slot);
            if (value.empty()) value = "-";
        }
    } catch (const std::exception& e) {
        value = std::string("unreadable:") + e.what();
    }
    std::cout << "storage " << contract << " " << slot << " " << value << "\n";
}

int Usage() {
    std::cerr << "usage: zav_chainview DATA_DB [--from H] [--addr A]... [--storage CONTRACT SLOT]...\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) return Usage();
    const std::string db_path = argv[1];
    uint64_t from = 0;
    std::vector<std::string> addrs;
    std::vector<std::pair<std::string, std::string>> slots;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--from" && i + 1 < argc) {
            from = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--addr" && i + 1 < argc) {
            addrs.push_back(argv[++i]);
        } else if (arg == "--storage" && i + 2 < argc) {
            slots.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            return Usage();
        }
    }
    if (!fs::is_directory(db_path)) {
        std::cerr << "no store at " << db_path << "\n";
        return 1;
    }

    char pattern[] = "/tmp/zav-chainview-XXXXXX";
    const char* dir_c = mkdtemp(pattern);
    if (dir_c == nullptr) {
        std::cerr << "no temporary directory\n";
        return 1;
    }
    const std::string dir = dir_c;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    const std::string failure = CopyStore(db_path, dir + "/secondary", dir + "/copy");
    if (!failure.empty()) {
        std::cerr << failure << "\n";
        return 1;
    }
    if (!DBInit(dir + "/copy")) {
        std::cerr << "the copy does not open\n";
        return 1;
    }
    {
        DBReader reader;
        uint64_t top = 0;
        if (reader.GetBlockTop(top) != DB_SUCCESS) {
            std::cerr << "no top\n";
            DBDestory();
            return 1;
        }
        std::cout << "top " << top << "\n";
        for (uint64_t h = from; h <= top; ++h) {
            std::vector<std::string> hashes;
            reader.GetBlockHashsByBlockHeight(h, hashes);
            std::sort(hashes.begin(), hashes.end());
            std::cout << "height " << h;
            for (const auto& hash : hashes) std::cout << " " << hash;
            std::cout << "\n";
            for (const auto& hash : hashes) {
                std::string raw;
                CBlock block;
                if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS || !block.ParseFromString(raw)) {
                    std::cout << "block " << h << " " << hash << " unreadable\n";
                    continue;
                }
                std::vector<std::string> signers;
                const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
                int valid = 0;
                for (const auto& sign : block.sign()) {
                    signers.push_back(GetBase58Addr(sign.pub()));
                    if (ca_algorithm::VerifySign(sign, payload) == 0) ++valid;
                }
                std::cout << "block " << h << " " << hash << " prev " << block.prevhash() << " signs "
                          << block.sign_size() << " " << Join(signers) << " valid " << valid << "\n";
                for (const auto& tx : block.txs()) {
                    std::vector<std::string> owners(tx.utxo().owner().begin(), tx.utxo().owner().end());
                    std::cout << "tx " << h << " " << hash << " " << tx.hash() << " txtype " << tx.txtype()
                              << " owners " << Join(owners) << " identity "
                              << (tx.identity().empty() ? "-" : tx.identity()) << " verifysign "
                              << tx.verifysign_size() << "\n";
                    for (const auto& out : tx.utxo().vout())
                        std::cout << "out " << tx.hash() << " " << out.addr() << " " << out.value() << "\n";
                }
            }
        }
        for (const auto& addr : addrs) PrintAddress(reader, addr);
        PrintContracts(reader);
        for (const auto& [contract, slot] : slots) PrintStorage(contract, slot);
    }
    DBDestory();
    return 0;
}
