// Hot paths of accounts and keys: hash texts, addresses, and the signing
// and verifying every transaction, block and VRF proof goes through.
#include <benchmark/benchmark.h>

#include <string>

#include "utils/accounts/account.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"

static void BM_Sha256Hash(benchmark::State& state) {
    const std::string data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(getsha256hash(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Hash)->Arg(64)->Arg(1 << 16);

static void BM_Base58Addr(benchmark::State& state) {
    const Account account;
    for (auto _ : state) benchmark::DoNotOptimize(GetBase58Addr(account.GetPubStr(), kBase58Ver_Normal));
}
BENCHMARK(BM_Base58Addr);

static void BM_CheckBase58Addr(benchmark::State& state) {
    const Account account;
    for (auto _ : state) benchmark::DoNotOptimize(CheckBase58Addr(account.GetBase58(), kBase58Ver_All));
}
BENCHMARK(BM_CheckBase58Addr);

static void BM_SignCopiedAccount(benchmark::State& state) {
    const Account account;
    const std::string hash = getsha256hash("message");
    std::string sig;
    // Callers copy the default account per use; the key object is shared.
    for (auto _ : state) {
        Account copy(account);
        benchmark::DoNotOptimize(copy.Sign(hash, sig));
    }
}
BENCHMARK(BM_SignCopiedAccount)->ThreadRange(1, 4);

static void BM_VerifyFromPublicKeyBytes(benchmark::State& state) {
    const Account account;
    const std::string hash = getsha256hash("message");
    std::string sig;
    account.Sign(hash, sig);
    const std::string pub = account.GetPubStr();
    for (auto _ : state) {
        EVP_PKEY* key = nullptr;
        GetEDPubKeyByBytes(pub, key);
        benchmark::DoNotOptimize(ED25519VerifyMessage(hash, key, sig));
        EVP_PKEY_free(key);
    }
}
BENCHMARK(BM_VerifyFromPublicKeyBytes)->ThreadRange(1, 4);

BENCHMARK_MAIN();
