// Replays fuzz inputs through the fuzz targets without libFuzzer, in any
// build: `zav_fuzz_replay <target> <file or folder>...` runs the target's
// set-up, the empty input (as libFuzzer does first) and every file given or
// found in the folders, in name order, each in a buffer of its exact size.
// A broken property aborts and a fault crashes the process, naming the
// input: the run fails. The targets come from the generated table below.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "zav_fuzz_targets.inc"

namespace {

// The input under way, for the crash message (written from the handler).
char g_current[4096] = "(none)";

void OnCrash(int sig)
{
    static const char kPrefix[] = "\nzav_fuzz_replay: crashed on input ";
    (void)!::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
    (void)!::write(STDERR_FILENO, g_current, std::strlen(g_current));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void Run(const FuzzTarget& target, const std::string& name, const std::string& bytes)
{
    std::snprintf(g_current, sizeof g_current, "%s", name.c_str());
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    target.one(data.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <target> <file or folder>...\n", argv[0]);
        return 2;
    }
    const FuzzTarget* target = nullptr;
    for (const FuzzTarget& t : kFuzzTargets)
        if (argv[1] == std::string(t.name)) target = &t;
    if (target == nullptr)
    {
        std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i)
    {
        const std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p))
        {
            std::vector<std::string> found;
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) found.push_back(e.path().string());
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        }
        else if (std::filesystem::is_regular_file(p))
        {
            files.push_back(p.string());
        }
        else
        {
            std::fprintf(stderr, "no input %s\n", argv[i]);
            return 2;
        }
    }
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, OnCrash);

    int fake_argc = 1;
    char** fake_argv = argv;
    if (target->init != nullptr) target->init(&fake_argc, &fake_argv);
    Run(*target, "(empty input)", "");
    for (const std::string& f : files)
    {
        std::ifstream in(f, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
        {
            std::fprintf(stderr, "cannot read %s\n", f.c_str());
            return 2;
        }
        Run(*target, f, bytes);
    }
    std::printf("fuzz_%s: %zu inputs replayed\n", target->name, files.size());
    return 0;
}
