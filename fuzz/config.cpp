// config.json as an operator may leave it: any bytes. Loading either succeeds
// or returns an error code; a loaded file stays loadable, with every other
// setting unchanged, after the node writes its own address back. The name and
// logo checks that also judge peers' texts see the same bytes.
//
// Runs in a scratch folder made under the current directory at start.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/config.h"
#include "fuzz/fuzz_check.h"

namespace {

std::filesystem::path scratch;

void removeScratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[] = "config-fuzz-XXXXXX";
    if (!mkdtemp(name)) abort();
    scratch = std::filesystem::absolute(name);
    std::atexit(removeScratch);
    std::filesystem::current_path(scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(Config::kFileName, std::ios::binary | std::ios::trunc);
        out << text;
    }
    bool ok = false;
    Config first(ok);
    if (ok) {
        check(first.SetIP("10.1.2.3") == 0);
        bool again_ok = false;
        Config again(again_ok);
        check(again_ok);
        Config::Info a, b;
        Config::Log la, lb;
        Config::HttpCallback ca, cb;
        first.GetInfo(a), again.GetInfo(b), first.GetLog(la), again.GetLog(lb);
        first.GetHttpCallback(ca), again.GetHttpCallback(cb);
        check(again.GetIP() == "10.1.2.3" && first.GetIP() == "10.1.2.3");
        check(a.name == b.name && a.logo == b.logo && la.console == lb.console && la.level == lb.level &&
              la.path == lb.path && ca.ip == cb.ip && ca.port == cb.port && ca.path == cb.path);
        check(first.GetServer() == again.GetServer() && first.GetServerPort() == again.GetServerPort() &&
              first.GetHttpPort() == again.GetHttpPort() && first.GetRpc() == again.GetRpc() &&
              first.GetVersion() == again.GetVersion());
    }

    const size_t cut = text.find('\n');
    const std::string name = text.substr(0, cut);
    const std::string logo = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    const int peer = Config::VerifyPeerInfo(name, logo, 0x0100007f);
    check(peer == 0 || peer == -1 || peer == -2);
    return 0;
}
