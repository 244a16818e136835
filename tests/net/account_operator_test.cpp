// The account manager as an operator meets it: a node started with its
// console gets its answers over standard input, each written only after
// the node printed the prompt that reads it, and a peer on the Lan sees the
// default-account change.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"

namespace zavtest {

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Waits until the node printed `prompt` for the n-th time, then answers.
bool Answer(NodeProcess& node, const std::string& prompt, size_t n, const std::string& answer,
            std::chrono::seconds within = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (Count(node.Stdout(), prompt) < n) {
        if (std::chrono::steady_clock::now() > deadline || !node.Running()) return false;
        std::this_thread::sleep_for(50ms);
    }
    return node.Write(answer + "\n");
}

bool WaitCount(NodeProcess& node, const std::string& text, size_t n, std::chrono::seconds within = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (Count(node.Stdout(), text) < n) {
        if (std::chrono::steady_clock::now() > deadline || !node.Running()) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::set<std::string> KeyAddresses(const std::string& workdir) {
    std::set<std::string> out;
    DIR* dir = opendir((workdir + "/cert").c_str());
    if (!dir) return out;
    const std::string suffix = ".private";
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.insert(name.substr(0, name.size() - suffix.size()));
    }
    closedir(dir);
    return out;
}

// The id under which the node at `ip` lists the peer at `peer_ip`, read by
// a probe; empty when it does not list it.
std::string IdSeenBy(Network& net, const std::string& ip, const std::string& peer_ip) {
    const auto answers = net.Probe(ip);
    if (answers.empty() || !answers[0].answered) return {};
    for (const auto& [id, address] : answers[0].nodes)
        if (address == peer_ip) return id;
    return {};
}

}  // namespace

TEST(AccountOperator, NewDefaultAccountReachesThePeerAndItsKeyIsExported) {
    Network net;
    ASSERT_TRUE(net.ok());
    NodeProcess* b = net.StartNode({});
    ASSERT_TRUE(b);
    // B answers before A's one pass over its seeds runs.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto answers = net.Probe(b->ip());
            return !answers.empty() && answers[0].answered;
        },
        300ms))
        << b->Stderr();
    NodeProcess* a = net.StartNode({b->ip()}, "", nlohmann::json::object(), {"-m"});
    ASSERT_TRUE(a);

    // A registers with B under its first account.
    const auto registered = std::chrono::steady_clock::now() + 30s;
    std::string first_id;
    while (first_id.empty() && std::chrono::steady_clock::now() < registered) {
        first_id = IdSeenBy(net, b->ip(), a->ip());
        if (first_id.empty()) std::this_thread::sleep_for(300ms);
    }
    ASSERT_FALSE(first_id.empty()) << a->Stderr();
    ASSERT_EQ(KeyAddresses(a->workdir()), std::set<std::string>{first_id});

    const std::string choice = "Please input your choice: ";
    size_t prompts = 0;
    ASSERT_TRUE(Answer(*a, choice, ++prompts, "10"));  // main menu: account manager
    ASSERT_TRUE(Answer(*a, choice, ++prompts, "2"));   // add an account
    ASSERT_TRUE(Answer(*a, "Please enter the number of accounts to be generated: ", 1, "1"));
    ASSERT_TRUE(WaitCount(*a, "Successfully generated account ", 1)) << a->Stdout();
    ASSERT_TRUE(Answer(*a, choice, ++prompts, "0"));   // back to the main menu
    auto keys = KeyAddresses(a->workdir());
    keys.erase(first_id);
    ASSERT_EQ(keys.size(), 1u);
    const std::string second_id = *keys.begin();

    const size_t listed = Count(a->Stdout(), second_id);
    ASSERT_TRUE(Answer(*a, choice, ++prompts, "10"));  // the list now shows the new address
    ASSERT_TRUE(WaitCount(*a, choice, ++prompts));
    EXPECT_GT(Count(a->Stdout(), second_id), listed);
    ASSERT_TRUE(a->Write("1\n"));                      // set it as the default
    ASSERT_TRUE(Answer(*a, "Please enter the address you want to set :", 1, second_id));
    ASSERT_TRUE(WaitCount(*a, "Set Default account success", 1)) << a->Stdout();

    // B moves A's record to the new id.
    const auto moved = std::chrono::steady_clock::now() + 30s;
    std::string seen;
    while (std::chrono::steady_clock::now() < moved) {
        seen = IdSeenBy(net, b->ip(), a->ip());
        if (seen == second_id) break;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(seen, second_id) << b->Stderr();

    // Export of the new default account into A's working directory.
    ASSERT_TRUE(Answer(*a, choice, ++prompts, "5"));
    ASSERT_TRUE(Answer(*a, "please input the addr you want to export", 1, second_id));
    ASSERT_TRUE(WaitCount(*a, "You can also view above in file:", 1)) << a->Stdout();
    const std::string file = ReadFile(a->workdir() + "/account_private_key.txt");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 50);
    EXPECT_NE(file.find(second_id), std::string::npos);

    ASSERT_TRUE(Answer(*a, choice, ++prompts, "0"));
    ASSERT_TRUE(Answer(*a, choice, ++prompts, "0"));  // main menu: exit
    const auto status = a->Wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
}

}  // namespace zavtest
