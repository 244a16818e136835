/*
 * Builds ANSI escape sequences for coloured text and reads words or whole numbers from an input
 * stream.
 */
#include "utils/console/console.h"

#include <iostream>
#include <limits>

ca_console::ca_console(ConsoleColor foreground, ConsoleColor background, bool highlight) {
    setColor(foreground, background, highlight);
}

void ca_console::setColor(ConsoleColor foreground, ConsoleColor background, bool highlight) {
    // The ANSI codes are 40 to 47 for backgrounds and 30 to 37 for foregrounds, so red on black
    // gives "\033[40;31m".
    background_code_ = std::to_string(40 + static_cast<int>(background));
    foreground_code_ = std::to_string(30 + static_cast<int>(foreground));
    highlight_ = highlight;
}

std::string ca_console::color() const {
    std::string out = highlight_ ? "\033[1m" : "";
    return out + "\033[" + background_code_ + ";" + foreground_code_ + "m";
}

void ca_console::clear() const { std::cout << "\033[2J" << std::flush; }

std::string ReadConsoleWord(std::istream& in) {
    std::string word;
    if (!(in >> word)) return {};
    return word;
}

long long ReadConsoleNumber(std::istream& in) {
    long long value = 0;
    ReadConsoleNumber(value, in);
    return value;
}

bool ReadConsoleNumber(long long& value, std::istream& in) {
    // A failed extraction overwrites its target, so a local takes it and the caller's value
    // survives.
    long long read = 0;
    if (in >> read) {
        value = read;
        return true;
    }
    if (in.eof()) return false;
    // Clearing comes first, since ignore() extracts nothing from a stream in a failed state.
    in.clear();
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return false;
}
