// Runs a console command with the given answers on standard input and
// returns what it printed on standard output; both streams are restored.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

template <typename Fn>
std::string DriveConsole(const std::string& answers, Fn fn)
{
    std::istringstream in(answers);
    std::ostringstream out;
    auto* oldIn = std::cin.rdbuf(in.rdbuf());
    auto* oldOut = std::cout.rdbuf(out.rdbuf());
    std::cin.clear();
    fn();
    std::cin.rdbuf(oldIn);
    std::cout.rdbuf(oldOut);
    std::cin.clear();
    return out.str();
}
