// utils/console/: what the console menus draw with: colours (console),
// the ring list of menu entries (cycliclist) and QR codes (qrcode).
//
// ANSI colour sequences for the console menu and the coloured chain
// printers. Write color() before the coloured text and reset() after it.
#pragma once

#include <iostream>
#include <string>

enum ConsoleColor {
    kConsoleColor_Black = 0,
    kConsoleColor_Red = 1,
    kConsoleColor_Green = 2,
    kConsoleColor_Yellow = 3,
    kConsoleColor_Blue = 4,
    kConsoleColor_Magenta = 5,
    kConsoleColor_Cyan = 6,
    kConsoleColor_White = 7,
};

class ca_console {
public:
    ca_console(ConsoleColor foreground = kConsoleColor_White, ConsoleColor background = kConsoleColor_Black,
               bool highlight = false);
    void setColor(ConsoleColor foreground, ConsoleColor background, bool highlight);
    // "\033[<40+bg>;<30+fg>m", preceded by "\033[1m" when highlighted.
    std::string color() const;
    std::string reset() const { return "\033[0m"; }
    // Clears the screen.
    void clear() const;

private:
    std::string background_code_;
    std::string foreground_code_;
    bool highlight_ = false;
};

// The console reader every interactive command uses. An answer is one word:
// leading blanks and line ends are skipped and the word ends at the next
// blank or line end, so the rest of a line answers the next prompt. At the
// end of the input the answer is empty.
std::string ReadConsoleWord(std::istream& in = std::cin);
// A whole number answer; 0 when none could be read. After a failed read the
// stream is usable again and the rest of that line is discarded.
long long ReadConsoleNumber(std::istream& in = std::cin);
// The same, telling whether a number was read: false (value unchanged) at
// the end of the input or when the answer is no number.
bool ReadConsoleNumber(long long& value, std::istream& in = std::cin);
