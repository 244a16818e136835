// Store writer of the crash test, run like a node: in its own namespaces,
// in the working directory whose "./data.db" it opens the way the node does
// (a new store gets the genesis block).
//
//   crash_writer apply CHAIN [SNAPSHOTS|-] [KILL_AFTER_US]
//       saves the blocks of CHAIN (each a u32 length and a serialized
//       CBlock, in height order) above the store's top through the block
//       saving path, one committed batch per block, printing "saving U"
//       before the first block, "saved H" after each block and "took U" at
//       the end (U: microseconds since the start); with
//       SNAPSHOTS, writes the store's contents after the open and after
//       every block to SNAPSHOTS/H. With KILL_AFTER_US, a thread sends the
//       process SIGKILL that long after the start (or, written "+U", after
//       the first block's save began), wherever the writing stands then: a kill from outside
//       could not be timed as finely.
//   crash_writer rollback HEIGHT [KILL_AFTER_US]
//       removes every block above HEIGHT as the node does when the network
//       holds other blocks (ca_algorithm::RollBackToHeight: one committed
//       batch per ten blocks), printing "rolling U" before and "rolled R"
//       (its result) after.
//   crash_writer replace CHAIN [KILL_AFTER_US]
//       hands the last block of CHAIN to the node's block pool as a
//       broadcast block (BlockHelper::SaveBlock): a block that wins a double
//       spend against stored blocks makes the pool roll them back before it
//       saves the block. Prints "replacing U" before, "replaced R" (its
//       result) after, then "first batch U" (when its first batch was
//       committed).
//   crash_writer dump FILE
//       opens the store and writes its contents to FILE.
//
// For rollback and replace, KILL_AFTER_US written "+U" counts from the
// start of the operation, written "@U" from its first committed batch (the
// moment the store's top first changes).
//
// A content file has one line per record, "hex(key) hex(value)", in key
// order; an address's unspent-output list is a set, so its items are
// sorted. Exit status 0 on success; any failure prints its cause and exits
// 1.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include "block.pb.h"
#include "ca/blocks/block_pool.h"
#include "ca/ca.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "utils/text/hex_code.h"
#include "utils/text/string_util.h"

namespace {

int Fail(const std::string& why) {
    std::cout << "error: " << why << std::endl;
    return 1;
}

bool WriteContents(const std::string& path) {
    std::unique_ptr<rocksdb::Iterator> it(
        MagicSingleton<RocksDB>::GetInstance()->GetDB()->NewIterator(rocksdb::ReadOptions()));
    std::ostringstream out;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const std::string key = it->key().ToString();
        std::string value = it->value().ToString();
        if (key.rfind("addr2utxo_", 0) == 0) {
            std::vector<std::string> items;
            StringUtil::SplitString(value, "_", items);
            std::sort(items.begin(), items.end());
            value = StringUtil::concat(items, "_");
        }
        out << Str2Hex(key) << ' ' << Str2Hex(value) << '\n';
    }
    if (!it->status().ok()) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << out.str();
    return static_cast<bool>(file.flush());
}

std::vector<CBlock> ReadChain(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<CBlock> chain;
    uint32_t len = 0;
    while (in.read(reinterpret_cast<char*>(&len), 4)) {
        std::string raw(len, '\0');
        if (!in.read(raw.data(), len)) break;
        chain.emplace_back();
        if (!chain.back().ParseFromString(raw)) chain.pop_back();
    }
    return chain;
}

uint64_t Top() {
    DBReader reader;
    uint64_t top = 0;
    reader.GetBlockTop(top);
    return top;
}

// `first_save` runs just before the first block is saved.
int Apply(const std::string& chain_path, const std::string& snapshots, const std::function<void()>& first_save) {
    const std::vector<CBlock> chain = ReadChain(chain_path);
    if (chain.empty()) return Fail("no blocks in " + chain_path);
    if (!snapshots.empty() && !WriteContents(snapshots + "/" + std::to_string(Top()))) {
        return Fail("snapshot");
    }
    bool first = true;
    for (const CBlock& block : chain) {
        if (static_cast<uint64_t>(block.height()) <= Top()) continue;  // saved before the last kill
        if (first) first_save();
        first = false;
        DBReadWriter writer;
        const int ret = ca_algorithm::SaveBlock(writer, block, global::ca::SaveType::Broadcast,
                                                global::ca::BlockObtainMean::Normal);
        if (ret != 0) return Fail("SaveBlock " + std::to_string(block.height()) + ": " + std::to_string(ret));
        if (writer.TransactionCommit() != DB_SUCCESS) return Fail("commit " + std::to_string(block.height()));
        if (!snapshots.empty() && !WriteContents(snapshots + "/" + std::to_string(block.height()))) {
            return Fail("snapshot");
        }
        std::cout << "saved " << block.height() << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        return Fail(
            "usage: crash_writer apply CHAIN [SNAPSHOTS|-] [KILL_AFTER_US] | rollback HEIGHT [KILL_AFTER_US] | "
            "replace CHAIN [KILL_AFTER_US] | dump FILE");
    }
    // "+U" counts from the first block's save, so that kills can be aimed
    // at the block writes; a plain U from the start.
    const size_t kill_arg = args[0] == "apply" ? 3 : 2;
    // "@U" (rollback and replace) counts from the moment the store's top
    // first changes, that is the operation's first committed batch.
    auto arm_kill = [&args, kill_arg](bool at_first_save) {
        if (args[0] == "dump" || args.size() <= kill_arg) return;
        const std::string& when = args[kill_arg];
        const bool relative = when[0] == '+' || when[0] == '@';
        if (relative != at_first_save) return;
        const auto delay = std::chrono::microseconds(std::stoll(relative ? when.substr(1) : when));
        if (when[0] == '@') {
            std::thread([delay, from = Top()] {
                while (Top() == from) std::this_thread::sleep_for(std::chrono::microseconds(20));
                std::this_thread::sleep_for(delay);
                kill(getpid(), SIGKILL);
            }).detach();
            return;
        }
        const auto at = std::chrono::steady_clock::now() + delay;
        std::thread([at] {
            std::this_thread::sleep_until(at);
            kill(getpid(), SIGKILL);
        }).detach();
    };
    arm_kill(false);
    if (!InitRocksDb()) return Fail("the store does not open");
    // The rooms wired together as a started node has them.
    RegisterChainRooms();
    auto since_start = [start] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    int ret = 1;
    if (args[0] == "apply") {
        ret = Apply(args[1], args.size() > 2 && args[2] != "-" ? args[2] : "", [&] {
            std::cout << "saving " << since_start() << std::endl;
            arm_kill(true);
        });
        std::cout << "took " << since_start() << std::endl;
    } else if (args[0] == "rollback") {
        std::cout << "rolling " << since_start() << std::endl;
        arm_kill(true);
        const int rolled = ca_algorithm::RollBackToHeight(std::stoull(args[1]));
        std::cout << "rolled " << rolled << std::endl;
        std::cout << "took " << since_start() << std::endl;
        ret = rolled == 0 ? 0 : 1;
    } else if (args[0] == "replace") {
        const std::vector<CBlock> chain = ReadChain(args[1]);
        if (chain.empty()) return Fail("no blocks in " + args[1]);
        // As a node's start does: a settlement cut short by a kill is
        // settled again from its journal first.
        BlockHelper& pool = *MagicSingleton<BlockHelper>::GetInstance();
        pool.LoadJournal();
        pool.Process();
        std::cout << "replacing " << since_start() << std::endl;
        // When the first batch is committed: what follows is the part of
        // the replacement that a kill can cut.
        std::atomic<int64_t> first_batch{-1};
        std::thread([&first_batch, since_start, from = Top()] {
            while (Top() == from) std::this_thread::sleep_for(std::chrono::microseconds(20));
            first_batch = since_start();
        }).detach();
        arm_kill(true);
        // The rival comes as a broadcast does, a second after its time.
        ca_clock::SetForTest([at = chain.back().time() + 1000000] { return at; });
        std::string stored;
        const int replaced =
            DBReader().GetBlockByBlockHash(chain.back().hash(), stored) == DB_SUCCESS
                ? 0
                : pool.SaveBlock(chain.back(), global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::Normal);
        std::cout << "replaced " << replaced << std::endl;
        std::cout << "took " << since_start() << std::endl;
        std::cout << "first batch " << first_batch << std::endl;
        ret = replaced == 0 ? 0 : 1;
    } else if (args[0] == "dump") {
        ret = WriteContents(args[1]) ? 0 : Fail("dump");
    }
    // Like a node that is stopped, the writer never closes its store.
    std::cout.flush();
    _exit(ret);
}
