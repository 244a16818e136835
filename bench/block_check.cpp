// Cost of checking blocks of 1,000 transfers against the bare Ed25519
// verifications they require.
//
// On a store prepared for it (every payer funded, the 19 flow signers
// staked and invested in), each block goes through the last test before
// saving and the full check with the switches of the save step. Beside it,
// the same cores verify the signatures the blocks require with OpenSSL
// alone: their 15 block signatures each and, per transfer, its UTXO
// signature, its owner's signature of the whole transaction and its
// packager's flow signature (a one-owner transfer's input signature is
// covered by its UTXO signature), each key parsed from its bytes once per
// thread as the check does. The report gives the ratio, whose goal is
// at most 1.5, and the time of saving the checked blocks beside the time of
// checking them, whose ratio's goal is at most 2.
//
// Run under callgrind (valgrind --tool=callgrind), it also writes the
// instruction counts of each stretch (check, bare, save) to the profile
// files, one dump per stretch; a loaded machine does not skew those.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZAV_PROFILE_ZERO() CALLGRIND_ZERO_STATS
#define ZAV_PROFILE_DUMP(label) CALLGRIND_DUMP_STATS_AT(label)
#else
#define ZAV_PROFILE_ZERO()
#define ZAV_PROFILE_DUMP(label)
#endif

#include "ca/rules/chain_rules.h"
#include "ca/ca.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/ca/rules/block_fixture.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/clock/time_util.h"

namespace {
constexpr int kTransfers = 1000;
constexpr uint64_t kHeight = 1050;  // inside a segment: saving it completes no sum hash
constexpr uint64_t kFunds = 100000000;
constexpr int kRuns = 5;
// Room for transactions in a block, below the 1,000,000-byte cap.
constexpr size_t kBlockRoom = 990000;

using Clock = std::chrono::steady_clock;

// Processor time of the whole process, all threads, in milliseconds.
double CpuMillis()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Wall and processor time of one stretch of work. On a machine that other
// work shares, the processor time shows the cost that the wall time hides.
struct Span {
    double wall = 0;
    double cpu = 0;
    Clock::time_point start{};
    double cpuStart = 0;

    static Span Start()
    {
        Span span;
        span.start = Clock::now();
        span.cpuStart = CpuMillis();
        return span;
    }
    Span& Stop()
    {
        wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        cpu = CpuMillis() - cpuStart;
        return *this;
    }
    void KeepBest(const Span& run)
    {
        if (wall == 0 || run.wall < wall) wall = run.wall;
        if (cpu == 0 || run.cpu < cpu) cpu = run.cpu;
    }
    std::string Text() const
    {
        return std::to_string(wall) + " ms (" + std::to_string(cpu) + " ms)";
    }
};

// One signature as it arrives: public key bytes, message text, signature.
struct BareSig {
    std::string pub;
    std::string message;
    std::string sign;
};

BareSig Bare(const CSign& sign, const std::string& message) { return {sign.pub(), message, sign.sign()}; }

// Verifies all signatures on as many threads as the block check uses (the
// calling thread and one pool job per further core). A key arrives as
// bytes: each thread parses every key it meets once, as the node's
// verification does, so the bare cost holds what any verifier must do
// with a key it has not seen before.
bool VerifyAll(const std::vector<BareSig>& sigs)
{
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
    {
        pool.emplace_back([&] {
            using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
            std::unordered_map<std::string, KeyPtr> keys;
            for (size_t i = next++; i < sigs.size(); i = next++)
            {
                auto found = keys.find(sigs[i].pub);
                if (found == keys.end())
                {
                    EVP_PKEY* raw = nullptr;
                    if (!GetEDPubKeyByBytes(sigs[i].pub, raw))
                    {
                        ok = false;
                        continue;
                    }
                    found = keys.emplace(sigs[i].pub, KeyPtr(raw, &EVP_PKEY_free)).first;
                }
                if (!ED25519VerifyMessage(sigs[i].message, found->second.get(), sigs[i].sign)) ok = false;
            }
        });
    }
    for (std::thread& t : pool) t.join();
    return ok;
}

// Prepares the store, checks and saves the blocks and prints the figures;
// 1 when something did not go as planned.
int Run()
{
    const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
    const std::vector<const Account*> flow = blockfix::FlowSigners();
    const std::vector<const Account*> signers = blockfix::BlockSigners();
    std::vector<std::string> funded(kTransfers);
    CBlock parent;
    {
        DBReadWriter db;
        uint32_t serial = 0;
        for (const Account* signer : flow) blockfix::Qualify(db, signer->GetBase58(), now - 86400000000ULL, ++serial);
        for (int i = 0; i < kTransfers; ++i)
        {
            const std::string payer = blockfix::Key(1000 + i).GetBase58();
            funded[i] = blockfix::Fund(db, payer, kFunds, ++serial);
            db.SetBalanceByAddress(payer, kFunds);  // what saving the spending block lowers
        }
        // The line of blocks down to the one the time window reads.
        parent = blockfix::MakeBlock(kHeight - 10, getsha256hash("ref"), now - 20000000, {}, signers);
        blockfix::StoreBlock(db, parent);
        for (uint64_t height = kHeight - 9; height < kHeight; ++height)
        {
            parent = blockfix::MakeBlock(height, parent.hash(), now - 10000000, {}, signers);
            blockfix::StoreBlock(db, parent);
        }
        db.SetBlockTop(static_cast<unsigned>(parent.height()));
        if (db.TransactionCommit() != DB_SUCCESS)
        {
            std::cerr << "cannot prepare the store" << std::endl;
            return 1;
        }
    }
    std::vector<CTransaction> txs;
    txs.reserve(kTransfers);
    for (int i = 0; i < kTransfers; ++i)
    {
        txs.push_back(blockfix::Transfer(blockfix::Key(1000 + i), funded[i], kFunds,
                                         blockfix::Key(1000 + (i + 1) % kTransfers).GetBase58(), 1000, now - 1000000,
                                         flow));
    }
    // 1,000 transfers with 20 flow signatures each are larger than one
    // block may be: they go into as few blocks as the size cap allows.
    std::vector<CBlock> blocks;
    std::vector<CTransaction> chunk;
    size_t chunkBytes = 0;
    for (const CTransaction& tx : txs)
    {
        const size_t bytes = tx.ByteSizeLong() + 8;
        if (chunkBytes + bytes > kBlockRoom)
        {
            blocks.push_back(blockfix::MakeBlock(kHeight, parent.hash(), now, chunk, signers));
            chunk.clear();
            chunkBytes = 0;
        }
        chunk.push_back(tx);
        chunkBytes += bytes;
    }
    blocks.push_back(blockfix::MakeBlock(kHeight, parent.hash(), now, chunk, signers));

    std::vector<BareSig> sigs;
    for (const CBlock& block : blocks)
    {
        const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
        for (const CSign& s : block.sign()) sigs.push_back(Bare(s, payload));
    }
    for (const CTransaction& tx : txs)
    {
        CTxUtxo utxo = tx.utxo();
        utxo.clear_multisign();
        const std::string utxoHash = getsha256hash(utxo.SerializeAsString());
        for (const CSign& s : tx.utxo().multisign()) sigs.push_back(Bare(s, utxoHash));
        std::vector<CSign> owners;
        if (!ca_algorithm::ReadOwnerSigns(tx.reserve0(), ca_algorithm::OwnerSignCount(tx), owners))
        {
            std::cerr << "a transfer carries no owner signature" << std::endl;
            return 1;
        }
        const std::string ownerText = ca_algorithm::CalcOwnerSignText(tx);
        for (const CSign& s : owners) sigs.push_back(Bare(s, ownerText));
        sigs.push_back(Bare(tx.verifysign(0), tx.hash()));
    }

    // The work pool as the node runs it: started outside the timing, warmed
    // up and each thread pinned to a processor by the node's own
    // initialisation (which prints the number of threads).
    MagicSingleton<taskPool>::GetInstance()->taskPool_init();
    Span check;
    Span bare;
    for (int run = 0; run < kRuns; ++run)
    {
        ZAV_PROFILE_ZERO();
        Span checkRun = Span::Start();
        for (const CBlock& block : blocks)
        {
            const int pre = ca_algorithm::VerifyPreSaveBlock(block);
            const int full = ca_algorithm::VerifyBlock(block, true, false, true, nullptr);
            if (pre != 0 || full != 0)
            {
                std::cerr << "a block did not pass: " << pre << " " << full << std::endl;
                return 1;
            }
        }
        check.KeepBest(checkRun.Stop());
        ZAV_PROFILE_DUMP("check");
        Span bareRun = Span::Start();
        if (!VerifyAll(sigs))
        {
            std::cerr << "a bare verification failed" << std::endl;
            return 1;
        }
        bare.KeepBest(bareRun.Stop());
        ZAV_PROFILE_DUMP("bare");
    }

    // The checked blocks saved as the block pool saves them: each in one
    // batch, committed. Between runs the blocks are removed again (not
    // timed), so that every run saves onto the same store.
    Span save;
    double firstSave = 0;
    for (int run = 0; run < kRuns; ++run)
    {
        ZAV_PROFILE_ZERO();
        Span saveRun = Span::Start();
        for (const CBlock& block : blocks)
        {
            DBReadWriter db;
            const int ret = ca_algorithm::SaveBlock(db, block, global::ca::SaveType::Broadcast,
                                                    global::ca::BlockObtainMean::Normal);
            if (ret != 0 || db.TransactionCommit() != DB_SUCCESS)
            {
                std::cerr << "a block was not saved: " << ret << std::endl;
                return 1;
            }
        }
        save.KeepBest(saveRun.Stop());
        ZAV_PROFILE_DUMP("save");
        if (run == 0) firstSave = saveRun.wall;
        if (run + 1 == kRuns) break;
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        {
            DBReadWriter db;
            const int ret = ca_algorithm::DeleteBlock(db, it->hash());
            if (ret != 0 || db.TransactionCommit() != DB_SUCCESS)
            {
                std::cerr << "a saved block could not be removed: " << ret << std::endl;
                return 1;
            }
        }
    }

    std::cout << kTransfers << " transfers in " << blocks.size() << " blocks of at most 1,000,000 bytes, best of "
              << kRuns << " runs (wall time; processor time of all threads in brackets)" << std::endl;
    std::cout << "block checks (VerifyPreSaveBlock + VerifyBlock, full): " << check.Text() << std::endl;
    std::cout << "bare Ed25519 verifications (" << sigs.size() << ", " << std::thread::hardware_concurrency()
              << " threads): " << bare.Text() << std::endl;
    std::cout << "ratio: " << check.wall / bare.wall << " (goal at most 1.5); processor time ratio: "
              << check.cpu / bare.cpu << std::endl;
    std::cout << "saving the blocks (SaveBlock, one committed batch each): " << save.Text() << "; first run "
              << firstSave << " ms" << std::endl;
    std::cout << "saving against checking: " << save.wall / check.wall
              << " (goal at most 2); processor time ratio: " << save.cpu / check.cpu << std::endl;

    return 0;
}

}  // namespace

int main()
{
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                     ("block_check_data-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    if (!DBInit("data.db"))
    {
        std::cerr << "cannot open the store in " << dir << std::endl;
        return 1;
    }
    // The rooms wired together as a started node has them.
    RegisterChainRooms();
    const int ret = Run();
    // The work pool's threads are stopped before the store closes.
    MagicSingleton<taskPool>::DesInstance();
    DBDestory();
    std::filesystem::current_path(dir.parent_path());
    std::filesystem::remove_all(dir);
    return ret;
}
