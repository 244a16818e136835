// Diagnostics: an append-only text writer and a stopwatch that reports
// through it.
#pragma once

#include <cstdint>
#include <string>

enum class OUTTYPE { file = 0, screen = 1 };

// file: appends text and a line end to filename (created when missing);
// screen: writes them to standard output.
void write_tmplog(const std::string& text, OUTTYPE target, const std::string& filename);

class TimeReport {
public:
    TimeReport();
    // Starts the watch now.
    void Init();
    void End();
    // Stops the watch and appends "<title> <seconds, 6 decimals> second" to
    // the file "time_test".
    void Report();
    void Report(const std::string& title);

private:
    std::string title_;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
};
